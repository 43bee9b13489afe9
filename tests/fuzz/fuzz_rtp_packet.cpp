// Fuzz target: the RTP check and decode of a received datagram, then the
// encode of what was decoded, which must give the same header back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/logger.h"
#include "transport/rtp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Logger::instance()->setThreshold(kLogOff);
        return true;
    }();
    (void)quiet;
    RTPProtocol codec;
    const bool parsed = codec.parse(data, static_cast<uint32_t>(size));
    auto packet = std::make_shared<RTPObject>(data, size);
    const bool decoded = codec.decode(packet, packet->buffer.get(), size);
    if (parsed != decoded) {
        __builtin_trap();  // parse and decode must agree on what is valid
    }
    if (!decoded) {
        return 0;
    }
    // Everything decoding points at lies inside the packet.
    const uint8_t* begin = packet->buffer.get();
    const uint8_t* end = begin + packet->bufferSize;
    if (packet->payload < begin || packet->payload + packet->payloadLength > end ||
        (packet->hasExtension && (packet->extensionData < begin ||
                                  packet->extensionData + packet->extensionLength > end)) ||
        (packet->csrcCount &&
         reinterpret_cast<const uint8_t*>(packet->csrcList + packet->csrcCount) > end)) {
        __builtin_trap();
    }
    // Re-encoding in place keeps the datagram's header (the padding bit
    // aside, which encoding never sets) whenever the payload still lies right
    // behind it (not so after an extension of no words, which encodes as
    // none).
    std::unique_ptr<uint8_t[]> before(new uint8_t[size]);
    std::memcpy(before.get(), begin, size);
    if (codec.encode(packet)) {
        if (packet->packetLength > packet->bufferSize) {
            __builtin_trap();
        }
        const uint64_t header = packet->packetLength - packet->payloadLength;
        if (packet->payload == begin + header &&
            (((before[0] & ~0x20) != packet->buffer[0]) ||
             std::memcmp(before.get() + 1, packet->buffer.get() + 1, header - 1) != 0)) {
            __builtin_trap();
        }
        packet->stampSendTime();
    }
    return 0;
}
