#pragma once

// Builders of the packets a talk spurt sends (start, voice, end), as the
// outgoing side makes them: payload at its final place behind a 28-byte
// header with the session extension, fields filled and marked decoded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/rtp_protocol.h"

namespace rtptest {

struct SpurtIds {
    uint32_t srcId = 7;
    uint32_t dstId = 9;
    uint8_t type = 1;
    uint32_t ssrc = 0x11223344;
};

inline std::vector<uint8_t> sessionExtension(const SpurtIds& ids) {
    return {static_cast<uint8_t>(ids.srcId >> 24), static_cast<uint8_t>(ids.srcId >> 16),
            static_cast<uint8_t>(ids.srcId >> 8),  static_cast<uint8_t>(ids.srcId),
            static_cast<uint8_t>(ids.dstId >> 24), static_cast<uint8_t>(ids.dstId >> 16),
            static_cast<uint8_t>(ids.dstId >> 8),  static_cast<uint8_t>(ids.dstId),
            ids.type,                              0x21,
            0,                                     0};
}

inline std::shared_ptr<RTPObject> outgoing(const SpurtIds& ids, uint8_t payloadType, bool marker,
                                           const std::string& payload, uint16_t sequence,
                                           uint32_t timestamp = 0) {
    const RTPDescription desc{3, 0};
    const uint64_t header = RTPProtocol::headerLength(&desc);
    auto p = std::make_shared<RTPObject>(nullptr, header + payload.size());
    std::copy(payload.begin(), payload.end(), p->buffer.get() + header);
    p->payload = p->buffer.get() + header;
    p->payloadLength = payload.size();
    const auto ext = sessionExtension(ids);
    p->setExtension(0, ext.data(), ext.size());
    p->payloadType = payloadType;
    p->marker = marker;
    p->sequence = sequence;
    p->timestamp = timestamp;
    p->ssrc = ids.ssrc;
    p->decoded = true;
    return p;
}

inline std::shared_ptr<RTPObject> startPacket(const SpurtIds& ids, uint16_t seq) {
    return outgoing(ids, 0, false, "", seq);
}
inline std::shared_ptr<RTPObject> voicePacket(const SpurtIds& ids, uint16_t seq,
                                              const std::string& payload) {
    return outgoing(ids, 96, false, payload, seq);
}
inline std::shared_ptr<RTPObject> endPacket(const SpurtIds& ids, uint16_t seq) {
    return outgoing(ids, 96, true, std::string(100, '\0'), seq);
}

// The encoded datagram of a packet.
inline std::string wire(const std::shared_ptr<RTPObject>& p) {
    RTPProtocol codec;
    if (!p->encoded && !codec.encode(p)) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(p->buffer.get()), p->packetLength);
}

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// A received datagram decoded as the endpoint does it.
inline std::shared_ptr<RTPObject> received(const std::string& datagram) {
    RTPProtocol codec;
    const auto* data = reinterpret_cast<const uint8_t*>(datagram.data());
    if (!codec.parse(data, static_cast<uint32_t>(datagram.size()))) {
        return nullptr;
    }
    auto p = std::make_shared<RTPObject>(data, datagram.size());
    if (!codec.decode(p, p->buffer.get(), datagram.size())) {
        return nullptr;
    }
    return p;
}

}  // namespace rtptest
