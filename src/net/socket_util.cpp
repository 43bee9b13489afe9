/*
 * Implements the socket wrappers on POSIX and Linux calls and folds their results into one
 * convention. Calls interrupted by a signal are retried through retryInterrupted, would-block
 * errors become 0 and other failures -1. makeIpv4 parses the IPv4 text, describe and writeText
 * render a peer into the caller's fixed-size buffers, and sock_pair builds a loopback pair from a
 * temporary listener. Every socket made here is opened with SOCK_CLOEXEC, so it does not pass to
 * programs started by exec.
 */
#include "net/socket_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Runs a socket call again for as long as a signal interrupts it.
template <typename Call>
auto retryInterrupted(Call call) {
    // decltype(call()) gives n the call's own result type: ssize_t for recv and send, int for
    // connect and accept4. The n < 0 test then fits both.
    decltype(call()) n;
    do {
        n = call();
    } while (n < 0 && errno == EINTR);
    return n;
}

bool wouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

bool on(int flag) {
    // Only the low byte counts: on(0x100) is false because 0x100 & 0xff is 0, while on(2) is true.
    return (flag & 0xff) != 0;
}

int setIntOption(int fd, int level, int name, int flag) {
    // setsockopt is handed an int, normalised to exactly 1 or 0.
    const int value = on(flag) ? 1 : 0;
    return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : -1;
}

bool makeIpv4(const std::string& ip, uint16_t port, sockaddr_in* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    // False when ip is not dotted IPv4 text, such as "::1" or a host name. The family and port are
    // filled in either way.
    return inet_pton(AF_INET, ip.c_str(), &addr->sin_addr) == 1;
}

void writeText(char* out, size_t size, const char* text) {
    if (out) {
        // strncpy leaves no terminator when text has size - 1 bytes or more, so the next line ends
        // the string. size must be at least 1.
        std::strncpy(out, text, size - 1);
        out[size - 1] = '\0';
    }
}

// The peer's dotted text and port of an IPv4 address.
void describe(const sockaddr_in& addr, char* ipOut, size_t ipSize, uint16_t* portOut) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
    writeText(ipOut, ipSize, text);
    if (portOut) {
        *portOut = ntohs(addr.sin_port);
    }
}

}  // namespace

int sock_startup() {
    return 0;
}

void sock_cleanup() {}

int sock_udp(int ipv4) {
    const int fd = socket(on(ipv4) ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? -1 : fd;
}

int sock_bind(int fd, const std::string& ip, uint16_t port) {
    sockaddr_in addr;
    if (!makeIpv4(ip, port, &addr)) {
        return -1;
    }
    return bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : -1;
}

int sock_close(int fd) {
    return close(fd);
}

int sock_set_nonblock(int fd, int flag) {
    int value = on(flag) ? 1 : 0;
    // FIONBIO takes an int: non-zero turns non-blocking mode on and 0 turns it off.
    ioctl(fd, FIONBIO, &value);
    return 0;
}

int sock_set_nodelay(int fd, int flag) {
    return setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, flag);
}

int sock_set_reuseaddr(int fd, int flag) {
    return setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, flag);
}

int sock_option_stub(int) {
    return -1;
}

uint16_t sock_local_port(int fd) {
    // sockaddr_storage is large enough for either an IPv4 or an IPv6 local address.
    sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return sock_addr_port(reinterpret_cast<const sockaddr*>(&addr));
}

uint16_t sock_addr_port(const sockaddr* addr) {
    // The family is checked before the cast, because the two structures keep the port at layouts
    // of their own.
    if (addr->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    }
    if (addr->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    }
    return 0;
}

int sock_peer(int fd, char* ipOut, uint16_t* portOut) {
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    // A peer of any family other than AF_INET is reported the same way as no peer.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET) {
        writeText(ipOut, 64, "?");
        if (portOut) {
            *portOut = 0;
        }
        return -1;
    }
    describe(addr, ipOut, 64, portOut);
    return 0;
}

namespace {

// A new TCP socket and the IPv4 address ip:port; -1 when the text is not an
// IPv4 address or no socket can be made.
int tcpSocketFor(const std::string& ip, uint16_t port, sockaddr_in* addr) {
    if (!makeIpv4(ip, port, addr)) {
        return -1;
    }
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

}  // namespace

int sock_tcp_connect(const std::string& ip, uint16_t port, int nonblock) {
    sockaddr_in addr;
    const int fd = tcpSocketFor(ip, port, &addr);
    if (fd < 0) {
        return -1;
    }
    // Non-blocking mode is set before connect, so with nonblock set a connect that does not finish
    // at once (EINPROGRESS) gives rc != 0 and the socket is closed.
    sock_set_nonblock(fd, nonblock);
    sock_set_nodelay(fd, 1);
    const int rc = retryInterrupted(
        [&] { return connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)); });
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int sock_tcp_listen(const std::string& ip, uint16_t port) {
    sockaddr_in addr;
    const int fd = tcpSocketFor(ip, port, &addr);
    if (fd < 0) {
        return -1;
    }
    // Set before bind, so the port can be bound again while earlier connections on it remain in
    // TIME_WAIT.
    sock_set_reuseaddr(fd, 1);
    sock_set_nonblock(fd, 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 4095) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int sock_accept(int fd, char* ipOut, uint16_t* portOut) {
    sockaddr_in addr;
    socklen_t len;
    const int conn = retryInterrupted([&] {
        // len is reset on each try because accept4 overwrites it, and a retried call must again
        // offer the full size.
        len = sizeof(addr);
        return accept4(fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    });
    if (conn < 0) {
        return -1;
    }
    // A non-IPv4 peer still yields the descriptor, with "?" and port 0 as its description.
    if (addr.sin_family == AF_INET) {
        describe(addr, ipOut, 128, portOut);
    } else {
        writeText(ipOut, 128, "?");
        if (portOut) {
            *portOut = 0;
        }
    }
    return conn;
}

int sock_pair(int ends[2]) {
    ends[0] = ends[1] = -1;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listener < 0) {
        return -1;
    }
    sockaddr_in addr;
    sock_set_reuseaddr(listener, 1);
    sock_set_nonblock(listener, 1);
    // Port 0 lets the kernel choose a free loopback port, which is read back once the listener is
    // listening.
    if (!makeIpv4("127.0.0.1", 0, &addr) ||
        bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener, 4095) != 0) {
        close(listener);
        return -1;
    }
    // The listener is switched back to blocking before the writer connects, so the accept below
    // waits for the connection instead of failing with EAGAIN.
    sock_set_nonblock(listener, 0);
    const uint16_t port = sock_local_port(listener);

    int writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (writer >= 0) {
        sock_set_nodelay(writer, 1);
        // Reuses addr with the port the kernel chose, so the writer connects to this listener.
        makeIpv4("127.0.0.1", port, &addr);
        const int rc = retryInterrupted([&] {
            return connect(writer, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        });
        if (rc != 0) {
            close(writer);
            writer = -1;
        }
    }

    // Accept only when our own connection is waiting (the listener blocks),
    // and only that connection: another local process could have connected
    // to the port first.
    int reader = -1;
    if (writer >= 0) {
        sockaddr_in peer;
        socklen_t len;
        reader = retryInterrupted([&] {
            len = sizeof(peer);
            return accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        });
        // Only the port is compared: with the writer's local port at 51000, only a peer with
        // source port 51000 is kept.
        if (reader >= 0 &&
            (peer.sin_family != AF_INET || ntohs(peer.sin_port) != sock_local_port(writer))) {
            close(reader);
            reader = -1;
        }
    }
    // The listener is closed on every path past this point. Only the two connected ends survive.
    close(listener);
    if (reader < 0 || writer < 0) {
        if (reader >= 0) {
            close(reader);
        }
        if (writer >= 0) {
            close(writer);
        }
        return -1;
    }
    sock_set_nodelay(reader, 1);
    sock_set_nodelay(writer, 1);
    // The reader is non-blocking for the loop that polls it. The writer is blocking, so a 4-byte
    // write from another thread waits for room rather than returning 0.
    sock_set_nonblock(reader, 1);
    sock_set_nonblock(writer, 0);
    ends[0] = reader;
    ends[1] = writer;
    return 0;
}

namespace {

// A positive byte count as it is, 0 when the call would block, -1 for an
// error and for a zero count.
int countOrWouldBlock(ssize_t n) {
    if (n > 0) {
        return static_cast<int>(n);
    }
    // For recv, a count of 0 means the peer closed the stream. It becomes -1 so that it does not
    // look like the would-block 0. A send of len 0 is likewise -1.
    return n < 0 && wouldBlock(errno) ? 0 : -1;
}

}  // namespace

int sock_recv(int fd, void* buf, size_t size) {
    return countOrWouldBlock(retryInterrupted([&] { return recv(fd, buf, size, 0); }));
}

int sock_recvfrom(int fd, void* buf, size_t size, sockaddr* addr, socklen_t* addrLen) {
    // MSG_TRUNC reports the datagram's real length, so one that did not fit
    // is dropped rather than handed on cut short.
    const ssize_t n =
        retryInterrupted([&] { return recvfrom(fd, buf, size, MSG_TRUNC, addr, addrLen); });
    if (n < 0) {
        return wouldBlock(errno) ? 0 : -1;
    }
    // A 2000-byte datagram read into 1472 bytes returns n = 2000 because of MSG_TRUNC, so it gives
    // -1. The datagram has already left the socket queue.
    if (n == 0 || static_cast<size_t>(n) > size) {
        return -1;
    }
    return static_cast<int>(n);
}

int sock_send(int fd, const void* data, size_t len) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, giving -1, instead of raising
    // the signal.
    const ssize_t n = retryInterrupted([&] { return send(fd, data, len, MSG_NOSIGNAL); });
    if (n >= 0) {
        return static_cast<int>(n);
    }
    return wouldBlock(errno) ? 0 : -1;
}

int sock_sendto(int fd, const void* data, size_t len, const sockaddr* addr, socklen_t addrLen) {
    // Linux delivers datagrams for 0.0.0.0 to the local host; treat the
    // unspecified address as no destination.
    if (addr && addr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr == htonl(INADDR_ANY)) {
        // errno is set so that callers see a reason, as they would after a failed sendto.
        errno = EADDRNOTAVAIL;
        return -1;
    }
    return countOrWouldBlock(
        retryInterrupted([&] { return sendto(fd, data, len, MSG_NOSIGNAL, addr, addrLen); }));
}

int sock_read(int fd, void* buf, size_t size) {
    // No retry and no mapping: an interrupted call is -1 with EINTR, and 0 is the peer's close.
    return static_cast<int>(recv(fd, buf, size, 0));
}

int sock_write(int fd, const void* data, size_t len) {
    return static_cast<int>(send(fd, data, len, MSG_NOSIGNAL));
}
