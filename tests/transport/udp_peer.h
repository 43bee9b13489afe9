#pragma once

// A plain UDP socket on a loopback address, standing for a media server or
// a stranger in endpoint tests.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/net_address.h"
#include "net/socket_util.h"

class UdpPeer {
public:
    explicit UdpPeer(const std::string& ip = "127.0.0.1") {
        fd_ = sock_udp(1);
        sock_bind(fd_, ip, 0);
        // Room for bursts of test traffic (forced: tests run as root in CI).
        const int size = 4 << 20;
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        address_ = NetAddress(ip, sock_local_port(fd_));
    }
    ~UdpPeer() { sock_close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    const NetAddress& address() const { return address_; }

    void sendTo(const NetAddress& to, const std::string& bytes) {
        const sockaddr_in addr = to.toSockaddr();
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
                 sizeof addr);
    }

    // The next datagram, or false when none comes within waitMs (a bound for
    // a broken test, not a measurement).
    bool receive(std::string* bytes, NetAddress* from = nullptr, int waitMs = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) {
            return false;
        }
        char buf[2048];
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        const ssize_t n =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&addr), &len);
        if (n < 0) {
            return false;
        }
        bytes->assign(buf, static_cast<size_t>(n));
        if (from) {
            *from = NetAddress(addr);
        }
        return true;
    }

private:
    int fd_ = -1;
    NetAddress address_;
};
