#include "net/tcp_traffic.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
// The system's own tcp_info: the C library's copy lacks the byte counts.
#include <linux/tcp.h>

#include <algorithm>
#include <cstddef>

int sock_tcp_traffic(int fd, uint64_t* received, uint64_t* acked) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return -1;
    }
    *received = info.tcpi_bytes_received;
    *acked = info.tcpi_bytes_acked;
    return 0;
}

uint64_t sock_identity(int fd) {
    // The socket's cookie: a 64-bit number the system never hands out twice.
    uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) == 0 && length == sizeof cookie &&
        cookie != 0) {
        return cookie;
    }
    // A system without cookies: the socket's inode, which no other socket
    // has while this one is open.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_ino);
}

void TcpTrafficSet::add(int fd) {
    remove(fd);  // a number seen before now names another socket
    const uint64_t identity = sock_identity(fd);
    if (identity != 0) {
        sockets_.push_back(Socket{fd, identity, 0, 0});
    }
}

void TcpTrafficSet::remove(int fd) {
    total();  // what it moved until now stays counted
    const auto gone = std::remove_if(sockets_.begin(), sockets_.end(),
                                     [fd](const Socket& s) { return s.fd == fd; });
    for (auto it = gone; it != sockets_.end(); ++it) {
        gone_ += it->moved;
        goneReceived_ += it->received;
    }
    sockets_.erase(gone, sockets_.end());
}

uint64_t TcpTrafficSet::total(uint64_t* received) {
    uint64_t total = gone_;
    uint64_t totalReceived = goneReceived_;
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        uint64_t in = 0;
        uint64_t acked = 0;
        // The counts are this socket's only when the number named it before
        // and after they were read.
        const bool same = sock_identity(it->fd) == it->identity &&
                          sock_tcp_traffic(it->fd, &in, &acked) == 0 &&
                          sock_identity(it->fd) == it->identity;
        if (!same) {
            gone_ += it->moved;
            goneReceived_ += it->received;
        } else {
            // A connection not yet made reads as nothing: never less than
            // before.
            it->moved = std::max(it->moved, in + acked);
            it->received = std::max(it->received, in);
        }
        total += it->moved;
        totalReceived += it->received;
        it = same ? it + 1 : sockets_.erase(it);
    }
    if (received) {
        *received = totalReceived;
    }
    return total;
}
