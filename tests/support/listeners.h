#pragma once

// Ports on 127.0.0.1 a client cannot reach: one with no listener, which
// refuses a connection, and one whose listener never takes it, where a
// connect can only time out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// A TCP socket bound to an ephemeral port on 127.0.0.1, and that address
// (-1 when none could be had).
inline int boundOnLoopback(sockaddr_in* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(address), length) != 0 ||
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(address), &length) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port that was free a moment ago and has no listener (0 when none could
// be had).
inline int portWithoutListener() {
    sockaddr_in address;
    const int fd = boundOnLoopback(&address);
    if (fd < 0) {
        return 0;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

// A listening socket whose queue of connections is full: the connections it
// has not accepted hold it, and a new one is never made.
class FullListener {
public:
    FullListener() {
        sockaddr_in address;
        fd_ = boundOnLoopback(&address);
        if (fd_ < 0 || ::listen(fd_, 0) != 0) {
            return;
        }
        for (int& filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        port_ = ntohs(address.sin_port);
    }
    ~FullListener() {
        for (int filler : fillers_) {
            ::close(filler);
        }
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int fillers_[2] = {-1, -1};
    int port_ = 0;
};

}  // namespace testing_support
