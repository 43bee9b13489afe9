#pragma once

// Builders of the packets a talk spurt sends (start, voice, end), as the
// outgoing side makes them: payload at its final place behind a 28-byte
// header with the session extension, fields filled and marked decoded; and
// the receiving side's view of them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/io_queue.h"
#include "transport/rtp_protocol.h"

namespace rtptest {

struct SpurtIds {
    uint32_t srcId = 7;
    uint32_t dstId = 9;
    uint8_t type = 1;
    uint32_t ssrc = 0x11223344;
};

// The 16-byte session heartbeat of a user.
inline std::vector<uint8_t> sessionHeartbeat(uint32_t uin) {
    return {0x1C,
            0x11,
            0,
            0,
            static_cast<uint8_t>(uin >> 24),
            static_cast<uint8_t>(uin >> 16),
            static_cast<uint8_t>(uin >> 8),
            static_cast<uint8_t>(uin),
            0,
            0,
            0,
            0x78,
            0,
            0,
            0,
            0x1C};
}

inline std::vector<uint8_t> sessionExtension(const SpurtIds& ids) {
    return {static_cast<uint8_t>(ids.srcId >> 24),
            static_cast<uint8_t>(ids.srcId >> 16),
            static_cast<uint8_t>(ids.srcId >> 8),
            static_cast<uint8_t>(ids.srcId),
            static_cast<uint8_t>(ids.dstId >> 24),
            static_cast<uint8_t>(ids.dstId >> 16),
            static_cast<uint8_t>(ids.dstId >> 8),
            static_cast<uint8_t>(ids.dstId),
            ids.type,
            0x21,
            0,
            0};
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

// Bytes from hex text; blanks between the digits are skipped.
inline std::string unhex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Takes the decoded RTP packets of one SSRC, as a heard spurt's queue does.
class SsrcMatcher final : public ExternalMatcher {
public:
    explicit SsrcMatcher(uint32_t ssrc) : ssrc_(ssrc) {}
    bool match(const std::shared_ptr<Transmittable>& item) override {
        auto* p = dynamic_cast<RTPObject*>(item->packet.get());
        return p && p->decoded && p->ssrc == ssrc_;
    }
    uint32_t ssrc() const { return ssrc_; }

private:
    const uint32_t ssrc_;
};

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
