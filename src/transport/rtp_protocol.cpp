/*
 * Checks, decodes and encodes RTP headers over byte buffers. layoutOf is the one bounds check: it
 * finds where the CSRC list and extension end and how much padding there is, and reports the first
 * part that runs past the datagram. parse only turns that verdict into a log line. decode refuses
 * unless the verdict is clean, then fills an RTPObject's fields and points payload, extension and
 * CSRC list into the object's own copy of the bytes. encode validates the fields, writes the
 * big-endian header into the packet's buffer or a given destination, and sets packetLength.
 */
#include "transport/rtp_protocol.h"

#include <cstring>
#include <optional>

#include "base/logger.h"
#include "base/utils.h"

namespace {

constexpr int kRtpVersion = 2;

// Network byte order: the bytes 0x12 0x34 read as 0x1234.
uint16_t readBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t readBe32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void writeBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void writeBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Where the parts of a received datagram lie.
struct Layout {
    uint64_t headerEnd = 0;  // offset of the payload
    uint64_t padding = 0;
    bool extension = false;
    uint64_t extensionAt = 0;  // offset of the extension header
    uint32_t extensionWords = 0;
    uint32_t csrcs = 0;
};

enum class LayoutError { kNone, kShort, kVersion, kExtension, kPayload };

// The one reading of a header's bounds, shared by parse and decode, so that
// nothing is ever read beyond the datagram.
LayoutError layoutOf(const uint8_t* data, uint64_t length, Layout* out) {
    if (length < RTPProtocol::kFixedHeader) {
        return LayoutError::kShort;
    }
    // The top two bits of byte 0 hold the version.
    if ((data[0] >> 6) != kRtpVersion) {
        return LayoutError::kVersion;
    }
    Layout l;
    // The low four bits of byte 0 count the 4-byte CSRCs: byte 0 = 0x82 gives version 2, two CSRCs
    // and a header end of 20.
    l.csrcs = data[0] & 0x0F;
    l.headerEnd = RTPProtocol::kFixedHeader + 4ull * l.csrcs;
    // The extension header's second 16-bit word is its length in 32-bit words, excluding the
    // 4-byte header itself; with no CSRCs and 3 words, headerEnd goes 12 -> 16 -> 28.
    if (data[0] & 0x10) {
        if (l.headerEnd + 4 > length) {
            *out = l;
            return LayoutError::kExtension;
        }
        l.extension = true;
        l.extensionAt = l.headerEnd;
        l.extensionWords = readBe16(data + l.headerEnd + 2);
        l.headerEnd += 4 + 4ull * l.extensionWords;
    }
    // With the padding bit set, the datagram's last byte counts the padding bytes; length is at
    // least 12 here, so that read stays inside the datagram.
    l.padding = (data[0] & 0x20) ? data[length - 1] : 0;
    *out = l;
    // Header and padding must fit together; an empty payload passes.
    if (l.headerEnd + l.padding > length) {
        return LayoutError::kPayload;
    }
    return LayoutError::kNone;
}

}  // namespace

ProtoObject::~ProtoObject() = default;

RTPObject::RTPObject(const void* source, uint64_t length) {
    bufferSize = length;
    if (length > 0) {
        // A zero length leaves no buffer at all; without a source the zeroed bytes wait for a
        // builder to fill them.
        buffer = std::make_unique<uint8_t[]>(length);  // zeroed
        if (source) {
            std::memcpy(buffer.get(), source, length);
        }
    }
}

RTPObject::~RTPObject() = default;

void RTPObject::stampSendTime() {
    // In a packet encoded in place, bytes 4-7 are the header's timestamp, so the send time
    // replaces the timestamp encode wrote; a buffer under 8 bytes is left alone.
    if (bufferSize >= 8) {
        writeBe32(buffer.get() + 4, static_cast<uint32_t>(nowMs()));
    }
}

void RTPObject::setExtension(uint16_t profile, const uint8_t* data, uint64_t length) {
    // Only an owned copy is released; an extension that points into the buffer (from decode) is
    // just replaced. Null data or a zero length leaves no extension, though the profile is still
    // stored.
    dropOwnedExtension();
    extensionProfile = profile;
    if (data && length > 0) {
        extensionStore_.assign(data, data + length);
        extensionData = extensionStore_.data();
        extensionLength = length;
        extensionOwned = true;
        hasExtension = true;
    } else {
        hasExtension = false;
    }
}

void RTPObject::setCsrcList(const uint32_t* list, uint32_t count) {
    // With a null list or a zero count, a list pointing into the buffer (from decode) stays as it
    // was; only an owned copy is cleared.
    dropOwnedCsrcList();
    if (list && count > 0) {
        csrcStore_.assign(list, list + count);
        csrcList = csrcStore_.data();
        csrcCount = count;
        csrcOwned = true;
    }
}

void RTPObject::dropOwnedExtension() {
    if (extensionOwned) {
        extensionStore_.clear();
        // shrink_to_fit gives the storage back, not just the length.
        extensionStore_.shrink_to_fit();
        extensionData = nullptr;
        extensionLength = 0;
        extensionOwned = false;
    }
}

void RTPObject::dropOwnedCsrcList() {
    if (csrcOwned) {
        csrcStore_.clear();
        csrcStore_.shrink_to_fit();
        csrcList = nullptr;
        csrcCount = 0;
        csrcOwned = false;
    }
}

bool RTPProtocol::parse(const uint8_t* data, uint32_t length) {
    // Only null data is refused here; every other check and its log line comes from the layout's
    // verdict.
    if (!data) {
        LOG(3) << "rtp protocol parse failed, len=" << length;
        return false;
    }
    Layout l;
    switch (layoutOf(data, length, &l)) {
        case LayoutError::kNone:
            return true;
        case LayoutError::kShort:
            LOG(3) << "rtp protocol parse failed, len=" << length;
            return false;
        case LayoutError::kVersion:
            // The version goes out as one character, as it always has.
            LOG(3) << "rtp protocol parse failed, rtp version=" << static_cast<char>(data[0] >> 6);
            return false;
        case LayoutError::kExtension:
            LOG(3) << "rtp protocol parse failed, extension header beyond packet, len=" << length
                   << ", offset=" << l.headerEnd;
            return false;
        case LayoutError::kPayload:
            LOG(3) << "rtp protocol parse failed, pktlen=" << length << ", pading=" << l.padding
                   << ", offset=" << l.headerEnd;
            return false;
    }
    return false;
}

bool RTPProtocol::decode(std::shared_ptr<ProtoObject> packet, const uint8_t* data,
                         uint64_t length) {
    auto* rtp = dynamic_cast<RTPObject*>(packet.get());
    Layout l;
    // bufferSize must cover length because the pointers set below apply offsets measured on data
    // to the object's buffer. Every refusal returns before any field is written.
    if (!rtp || !data || length < kFixedHeader || rtp->bufferSize < length ||
        layoutOf(data, length, &l) != LayoutError::kNone) {
        LOG(3) << "rtp protocol decode failed, len=%d" << length;
        return false;
    }
    rtp->payloadType = data[1] & 0x7F;
    // In byte 1, the marker is the top bit and the payload type the low seven bits.
    rtp->marker = (data[1] & 0x80) != 0;
    rtp->ssrc = readBe32(data + 8);
    rtp->sequence = readBe16(data + 2);
    rtp->timestamp = readBe32(data + 4);

    uint8_t* buf = rtp->buffer.get();
    if (buf) {
        rtp->payload = buf + l.headerEnd;
        // Header and trailing padding are excluded: a 172-byte datagram with a 28-byte header and
        // 4 padding bytes gives 140.
        rtp->payloadLength = length - l.headerEnd - l.padding;
    }
    if (l.extension) {
        // An owned extension copy is released before the fields are repointed into the buffer. A
        // datagram without the extension bit leaves the packet's extension fields as they were.
        rtp->dropOwnedExtension();
        // An extension header with zero words is treated as no extension.
        if (l.extensionWords == 0) {
            rtp->hasExtension = false;
        } else {
            rtp->hasExtension = true;
            rtp->extensionProfile = readBe16(data + l.extensionAt);
            rtp->extensionLength = 4ull * l.extensionWords;
            rtp->extensionData = buf + l.extensionAt + 4;
        }
    }
    rtp->dropOwnedCsrcList();
    rtp->csrcCount = l.csrcs;
    // The entries stay in wire (big-endian) order, which is the order encode copies back.
    rtp->csrcList = l.csrcs ? reinterpret_cast<const uint32_t*>(buf + kFixedHeader) : nullptr;
    rtp->decoded = true;
    return true;
}

bool RTPProtocol::encode(const std::shared_ptr<ProtoObject>& packet, uint8_t* dest,
                         uint64_t destLength) {
    if (!packet) {
        LOG(3) << "rtp encode failed, obj is null";
        return false;
    }
    // With no destination or a zero length, the header goes into the packet's own buffer, in front
    // of the payload the builder placed there.
    const bool inPlace = !dest || destLength == 0;
    uint8_t* target = inPlace ? packet->buffer.get() : dest;
    const uint64_t targetLength = inPlace ? packet->bufferSize : destLength;
    if (!target || targetLength < kFixedHeader) {
        LOG(3) << "rtp encode failed,  pktlen=%d" << packet->bufferSize;
        return false;
    }
    auto* rtp = dynamic_cast<RTPObject*>(packet.get());
    if (!rtp) {
        return false;
    }
    if (!rtp->decoded) {
        LOG(3) << "rtp encode failed, obj is not decoded";
        return false;
    }
    // The CSRC count has only four bits in byte 0, so more than 15 cannot be written.
    if (rtp->csrcCount > kMaxCsrcs) {
        return false;
    }
    // Payload types above 127 do not fit the seven bits; 72 and 73 are refused as well.
    if (rtp->payloadType > 127 || rtp->payloadType == 72 || rtp->payloadType == 73) {
        LOG(3) << "RtpProtocol encode rtp with invalid payloadtype = "
               << static_cast<char>(rtp->payloadType);
        return false;
    }
    // The extension must be whole 32-bit words, and their count must fit the 16-bit length field.
    if ((rtp->csrcCount > 0 && !rtp->csrcList) ||
        (rtp->hasExtension &&
         ((rtp->extensionLength > 0 && !rtp->extensionData) || rtp->extensionLength % 4 != 0 ||
          rtp->extensionLength / 4 > 0xFFFF))) {
        LOG(3) << "rtp encode failed, inconsistent csrc list or extension";
        return false;
    }
    // With no CSRCs and a 12-byte extension: 12 + 4 + 12 = 28 bytes.
    uint64_t header = kFixedHeader + 4ull * rtp->csrcCount;
    if (rtp->hasExtension) {
        header += 4 + rtp->extensionLength;
    }
    // In place, the payload lies behind the header and must end inside the
    // buffer, or the datagram would be read past its end.
    if (targetLength < header || (inPlace && rtp->payloadLength > targetLength - header)) {
        LOG(3) << "rtp encode failed,  pktlen=%d" << packet->bufferSize;
        return false;
    }

    // The padding bit is never set on output.
    target[0] =
        static_cast<uint8_t>((kRtpVersion << 6) | (rtp->hasExtension ? 0x10 : 0) | rtp->csrcCount);
    target[1] = static_cast<uint8_t>((rtp->marker ? 0x80 : 0) | rtp->payloadType);
    writeBe16(target + 2, rtp->sequence);
    writeBe32(target + 4, rtp->timestamp);
    writeBe32(target + 8, rtp->ssrc);
    if (rtp->csrcCount > 0) {
        // In place, the source may be the target itself (a decoded list sits at the same offset),
        // which memmove allows.
        std::memmove(target + kFixedHeader, rtp->csrcList, 4ull * rtp->csrcCount);
    }
    if (rtp->hasExtension) {
        uint8_t* ext = target + kFixedHeader + 4ull * rtp->csrcCount;
        writeBe16(ext, rtp->extensionProfile);
        writeBe16(ext + 2, static_cast<uint16_t>(rtp->extensionLength / 4));
        if (rtp->extensionLength > 0) {
            std::memmove(ext + 4, rtp->extensionData, rtp->extensionLength);
        }
    }
    rtp->encoded = true;
    if (header + rtp->payloadLength != 0) {
        // Counts from the start of the target: a 28-byte header and a 160-byte payload give 188.
        rtp->packetLength = header + rtp->payloadLength;
    }
    return true;
}

uint64_t RTPProtocol::headerLength(const RTPDescription* description) {
    if (!description) {
        return kFixedHeader;
    }
    uint64_t length = kFixedHeader + 4ull * description->csrcCount;
    if (description->extensionWords != 0) {
        length += 4 + 4ull * description->extensionWords;
    }
    return length;
}
