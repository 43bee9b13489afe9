#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The 16-byte big-endian header in front of every signalling message:
// total length, header length (16), version (1), command, sequence.
struct PacketHeader {
    static constexpr size_t kSize = 16;
    static constexpr uint16_t kHeaderLength = 16;
    static constexpr uint16_t kVersion = 1;

    uint32_t length = 0;
    uint16_t headerLength = 0;
    uint16_t version = kVersion;
    uint32_t cmd = 0;
    uint32_t seq = 0;

    void reset();
    uint32_t bodyLength() const { return length - headerLength; }

    // Appends the 16 wire bytes; header length and version are always the
    // constants, whatever the record holds.
    void encode(std::string& out) const;

    // Reads up to 16 bytes from buf at pos. Advances pos by the bytes read
    // or, when that reaches the end, empties buf and sets pos to 0. True
    // when a whole header was read and it passes the check.
    bool decode(std::vector<uint8_t>& buf, size_t& pos);
};
