/*
 * Writes and reads the 16-byte big-endian header: encode() lays the five fields out with htonl and
 * htons, and decode() reverses this from a buffer it consumes. A header then passes only with
 * header length 16, version 1, and a total length that covers the header.
 */
#include "ptt/packet_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

void PacketHeader::reset() {
    *this = PacketHeader{};
}

void PacketHeader::encode(std::string& out) const {
    uint8_t b[kSize];
    const uint32_t len = htonl(length);
    const uint16_t hl = htons(kHeaderLength);
    const uint16_t ver = htons(kVersion);
    const uint32_t c = htonl(cmd);
    const uint32_t s = htonl(seq);
    std::memcpy(b, &len, 4);
    std::memcpy(b + 4, &hl, 2);
    std::memcpy(b + 6, &ver, 2);
    std::memcpy(b + 8, &c, 4);
    std::memcpy(b + 12, &s, 4);
    out.append(reinterpret_cast<const char*>(b), kSize);
}

bool PacketHeader::decode(std::vector<uint8_t>& buf, size_t& pos) {
    const size_t left = pos < buf.size() ? buf.size() - pos : 0;
    const size_t n = std::min(kSize, left);
    uint8_t b[kSize] = {};
    if (n > 0) {
        std::memcpy(b, buf.data() + pos, n);
    }
    pos += n;
    // A buffer read to its end is emptied, so the next decode starts on fresh data; a short read
    // still consumes the bytes it took.
    if (pos >= buf.size()) {
        buf.clear();
        pos = 0;
    }
    if (n < kSize) {
        return false;
    }
    uint32_t len, c, s;
    uint16_t hl, ver;
    std::memcpy(&len, b, 4);
    std::memcpy(&hl, b + 4, 2);
    std::memcpy(&ver, b + 6, 2);
    std::memcpy(&c, b + 8, 4);
    std::memcpy(&s, b + 12, 4);
    length = ntohl(len);
    headerLength = ntohs(hl);
    version = ntohs(ver);
    cmd = ntohl(c);
    seq = ntohl(s);
    // E.g. length 20 passes with a 4-byte body, but length 12 fails, so bodyLength() never goes
    // below zero after a true return.
    return length >= headerLength && headerLength == kHeaderLength && version == kVersion;
}
