/*
 * Converts an IPv4 peer between its dotted text and port and the system's sockaddr_in, and gives
 * it equality and an ordering. The text is stored as given and is parsed only when a socket
 * address is built.
 */
#include "net/net_address.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

NetAddress::NetAddress(std::string ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}

NetAddress::NetAddress(const sockaddr_in& addr) : port_(ntohs(addr.sin_port)) {
    char text[INET_ADDRSTRLEN] = {};
    // When inet_ntop fails, the text stays empty while the port is still taken from addr.
    if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text))) {
        ip_ = text;
    }
}

bool NetAddress::operator==(const NetAddress& other) const {
    return port_ == other.port_ && ip_ == other.ip_;
}

bool NetAddress::operator<(const NetAddress& other) const {
    const int c = ip_.compare(other.ip_);
    if (c != 0) {
        return c < 0;
    }
    return port_ < other.port_;
}

sockaddr_in NetAddress::toSockaddr() const {
    sockaddr_in addr;
    // Zeroing clears sin_zero and every other byte the fields below do not set.
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    toInAddr(&addr.sin_addr);
    return addr;
}

in_addr* NetAddress::toInAddr(in_addr* out) const {
    if (inet_pton(AF_INET, ip_.c_str(), out) != 1) {
        out->s_addr = 0;
    }
    return out;
}

std::string NetAddress::toString() const {
    return ip_ + ":" + std::to_string(port_);
}
