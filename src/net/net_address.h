#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

// IPv4 address and port of a peer. Ordered by the address text first (so
// "10.0.0.10" sorts before "10.0.0.2"), then by port.
class NetAddress {
public:
    NetAddress() = default;
    NetAddress(std::string ip, uint16_t port);
    explicit NetAddress(const sockaddr_in& addr);

    const std::string& ip() const { return ip_; }
    uint16_t port() const { return port_; }

    bool operator==(const NetAddress& other) const;
    bool operator!=(const NetAddress& other) const { return !(*this == other); }
    bool operator<(const NetAddress& other) const;

    // AF_INET address; 0.0.0.0 when the text is not an IPv4 address.
    sockaddr_in toSockaddr() const;
    // Parses the text into *out (0.0.0.0 when it is not IPv4); returns out.
    in_addr* toInAddr(in_addr* out) const;
    // "ip:port"
    std::string toString() const;

private:
    std::string ip_;
    uint16_t port_ = 0;
};
