/*
 * Tests NetAddress as a value type and the sock_* helpers against real kernel sockets on the
 * loopback. NetAddress compares and orders by its stored text and port, and converts to
 * sockaddr_in and in_addr, with unparsable text giving the zero address. Socket tests open real
 * descriptors, poll non-blocking calls in bounded loops because the helpers report would-block as
 * 0, and close every descriptor they open. hasFlag and intOption read flags and options back from
 * the kernel, so effects are checked and not just return codes.
 */
#include "net/socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "net/net_address.h"

namespace {

// ---- NetAddress

TEST(NetAddress, DefaultIsEmptyTextAndPortZero) {
    NetAddress a;
    EXPECT_EQ(a.ip(), "");
    EXPECT_EQ(a.port(), 0);
    EXPECT_EQ(a.toString(), ":0");
}

TEST(NetAddress, EqualityNeedsSameTextAndPort) {
    EXPECT_EQ(NetAddress("10.0.0.1", 5), NetAddress("10.0.0.1", 5));
    EXPECT_NE(NetAddress("10.0.0.1", 5), NetAddress("10.0.0.1", 6));
    EXPECT_NE(NetAddress("10.0.0.1", 5), NetAddress("10.0.0.01", 5));
}

TEST(NetAddress, OrderIsByTextThenPort) {
    struct Case {
        NetAddress a, b;
        bool less;
    };
    const Case cases[] = {
        {{"10.0.0.10", 1}, {"10.0.0.2", 1}, true},  // textual, not numeric
        {{"10.0.0.2", 1}, {"10.0.0.10", 1}, false},
        {{"10.0.0.1", 1}, {"10.0.0.10", 0}, true},  // a prefix comes first
        {{"1.1.1.1", 5}, {"1.1.1.1", 6}, true},
        {{"1.1.1.1", 6}, {"1.1.1.1", 5}, false},
        {{"1.1.1.1", 6}, {"1.1.1.1", 6}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a < c.b, c.less) << c.a.toString() << " < " << c.b.toString();
    }
    // The duplicate {"a", 1} is equivalent under operator<, so the set keeps 3 of the 4 entries.
    const std::set<NetAddress> set{{"b", 1}, {"a", 2}, {"a", 1}, {"a", 1}};
    EXPECT_EQ(set.size(), 3u);
}

TEST(NetAddress, ConvertsToAndFromThePlatformAddress) {
    const NetAddress a("192.0.2.7", 5000);
    EXPECT_EQ(a.toString(), "192.0.2.7:5000");
    const sockaddr_in sa = a.toSockaddr();
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sa.sin_port), 5000);
    // The four octets 192, 0, 2, 7 packed big-endian give 0xC0000207 in host order.
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0xC0000207u);
    EXPECT_EQ(NetAddress(sa), a);

    in_addr in{};
    EXPECT_EQ(a.toInAddr(&in), &in);
    EXPECT_EQ(in.s_addr, sa.sin_addr.s_addr);

    // A host name, a short or out-of-range dotted form and IPv6 text all give s_addr 0 rather than
    // an error.
    for (const char* bad : {"", "example.org", "1.2.3", "300.1.1.1", "::1"}) {
        EXPECT_EQ(NetAddress(bad, 1).toSockaddr().sin_addr.s_addr, 0u) << bad;
    }
}

// ---- helpers

bool hasFlag(int fd, int flag) {
    return (fcntl(fd, F_GETFL) & flag) != 0;
}

int intOption(int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof(v);
    // The getsockopt result is not checked; on failure v stays 0, which reads as the option being
    // off.
    getsockopt(fd, level, name, &v, &len);
    return v;
}

TEST(SocketUtil, PairCarriesFourByteCommands) {
    int ends[2] = {-1, -1};
    ASSERT_EQ(sock_pair(ends), 0);
    // Only ends[0], the reading end, is non-blocking; ends[1] stays blocking for the writer.
    EXPECT_TRUE(hasFlag(ends[0], O_NONBLOCK));
    EXPECT_FALSE(hasFlag(ends[1], O_NONBLOCK));
    EXPECT_NE(intOption(ends[0], IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(intOption(ends[1], IPPROTO_TCP, TCP_NODELAY), 0);

    int32_t buf = 0;
    // An empty non-blocking end returns 0, not -1, which is why the loop below spins while n is 0.
    EXPECT_EQ(sock_recv(ends[0], &buf, 4), 0) << "empty non-blocking end would block";
    for (int32_t cmd : {1, 2, 0, -7}) {
        ASSERT_EQ(sock_send(ends[1], &cmd, sizeof(cmd)), 4);
        int n = 0;
        while (n == 0) {
            n = sock_recv(ends[0], &buf, sizeof(buf));
        }
        ASSERT_EQ(n, 4);
        EXPECT_EQ(buf, cmd);
    }
    // Peer gone: reading reports -1, writing fails without SIGPIPE.
    sock_close(ends[0]);
    const int32_t cmd = 1;
    int rc = 0;
    // Sends can still land in the buffer until the reset comes back, so retry up to 100 times
    // until one fails; the test surviving shows no SIGPIPE was raised.
    for (int i = 0; i < 100 && rc >= 0; ++i) {
        rc = sock_send(ends[1], &cmd, sizeof(cmd));
    }
    EXPECT_EQ(rc, -1);
    sock_close(ends[1]);
}

TEST(SocketUtil, RecvOnClosedStreamIsAnError) {
    int ends[2];
    ASSERT_EQ(sock_pair(ends), 0);
    sock_close(ends[1]);
    char c;
    int n = 0;
    // A closed peer reads as -1, not 0, because 0 already means would-block.
    for (int i = 0; i < 100000 && n == 0; ++i) {
        n = sock_recv(ends[0], &c, 1);
    }
    EXPECT_EQ(n, -1);
    sock_close(ends[0]);
}

TEST(SocketUtil, UdpOptionsPortsAndPeers) {
    const int fd = sock_udp(1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sock_bind(fd, "not an ip", 0), -1);
    EXPECT_EQ(sock_bind(fd, "127.0.0.1", 0), 0);
    EXPECT_NE(sock_local_port(fd), 0);
    // 0x101 has low byte 1, so non-blocking is set; 0x100 has low byte 0, so it is cleared.
    EXPECT_EQ(sock_set_nonblock(fd, 0x101), 0);  // only the low byte counts
    EXPECT_TRUE(hasFlag(fd, O_NONBLOCK));
    EXPECT_EQ(sock_set_nonblock(fd, 0x100), 0);
    EXPECT_FALSE(hasFlag(fd, O_NONBLOCK));
    EXPECT_EQ(sock_set_nodelay(fd, 1), -1) << "TCP option on a UDP socket";
    EXPECT_EQ(sock_set_reuseaddr(fd, 1), 0);
    EXPECT_EQ(sock_option_stub(fd), -1);

    char ip[64];
    uint16_t port = 99;
    // An unconnected socket fails, and the outputs are still set to "?" and port 0; null outputs
    // are accepted too.
    EXPECT_EQ(sock_peer(fd, ip, &port), -1);
    EXPECT_STREQ(ip, "?");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(sock_peer(fd, nullptr, nullptr), -1);
    sock_close(fd);

    const int v6 = sock_udp(0);
    ASSERT_GE(v6, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    // A raw IPv6 bind to any address and port 0 checks that sock_local_port also reads AF_INET6
    // addresses.
    ASSERT_EQ(bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof(any6)), 0);
    EXPECT_NE(sock_local_port(v6), 0);
    sock_close(v6);

    sockaddr other{};
    other.sa_family = AF_UNIX;
    EXPECT_EQ(sock_addr_port(&other), 0);
}

TEST(SocketUtil, SendToReportsZeroBytesAndTheZeroAddressAsErrors) {
    const int rx = sock_udp(1);
    const int tx = sock_udp(1);
    ASSERT_EQ(sock_bind(rx, "127.0.0.1", 0), 0);
    sock_set_nonblock(rx, 1);
    sockaddr_in to = NetAddress("127.0.0.1", sock_local_port(rx)).toSockaddr();
    const auto* sa = reinterpret_cast<const sockaddr*>(&to);
    // A zero-length send is reported as -1 even though the kernel may still queue an empty
    // datagram.
    EXPECT_EQ(sock_sendto(tx, "", 0, sa, sizeof(to)), -1) << "0 bytes sent";
    EXPECT_EQ(sock_sendto(tx, "abc", 3, sa, sizeof(to)), 3);
    sockaddr_in zero = NetAddress("0.0.0.0", sock_local_port(rx)).toSockaddr();
    EXPECT_EQ(sock_sendto(tx, "abc", 3, reinterpret_cast<const sockaddr*>(&zero), sizeof(zero)),
              -1);

    char buf[16];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    int n = 0;
    // The empty datagram is an error for the reader, then "abc" arrives.
    std::string seen;
    // Results of 0 or less, from the empty datagram or would-block, are skipped until "abc" is
    // read.
    for (int i = 0; i < 100000 && seen.empty(); ++i) {
        n = sock_recvfrom(rx, buf, sizeof(buf), reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n > 0) {
            seen.assign(buf, n);
        }
    }
    EXPECT_EQ(seen, "abc");
    // Null address outputs are allowed, and an empty queue returns 0.
    EXPECT_EQ(sock_recvfrom(rx, buf, sizeof(buf), nullptr, nullptr), 0) << "would block";
    sock_close(rx);
    sock_close(tx);
}

TEST(SocketUtil, TcpListenConnectAcceptAndPeer) {
    const int listener = sock_tcp_listen("127.0.0.1", 0);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(hasFlag(listener, O_NONBLOCK));
    const uint16_t port = sock_local_port(listener);
    EXPECT_EQ(sock_tcp_listen("no address", 0), -1);

    const int client = sock_tcp_connect("127.0.0.1", port, 0);
    ASSERT_GE(client, 0);
    EXPECT_NE(intOption(client, IPPROTO_TCP, TCP_NODELAY), 0);
    char ip[128];
    uint16_t peerPort = 0;
    int conn = -1;
    // The listener is non-blocking, so accept is polled until the connection is ready; it fills in
    // the peer's text address and port.
    for (int i = 0; i < 100000 && conn < 0; ++i) {
        conn = sock_accept(listener, ip, &peerPort);
    }
    ASSERT_GE(conn, 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(peerPort, sock_local_port(client));

    char peerIp[64];
    uint16_t p = 0;
    EXPECT_EQ(sock_peer(client, peerIp, &p), 0);
    EXPECT_STREQ(peerIp, "127.0.0.1");
    EXPECT_EQ(p, port);

    EXPECT_EQ(sock_write(client, "hi", 2), 2);
    char buf[2];
    EXPECT_EQ(sock_read(conn, buf, 2), 2);
    sock_close(conn);
    sock_close(client);
    sock_close(listener);
    // Nothing listens there any more.
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", port, 0), -1);
}

}  // namespace
