/*
 * Writes and reads the length-prefixed SILK blocks of a packet payload, always at packet.position.
 * A writer asks framedBlockRoom, fills framedBlockData, commits the length with commitFramedBlock,
 * and finishes with closeFramedPayload. A reader calls nextFramedBlock until kEnd or kCut.
 */
#include "voice/silk_framing.h"

namespace {

constexpr uint64_t kLengthField = 2;

}  // namespace

int64_t framedBlockRoom(const AudPacket& packet) {
    // Signed, so a position within 2 bytes of the end gives a room of 0 or less instead of
    // wrapping to a huge value.
    return static_cast<int64_t>(packet.size()) - static_cast<int64_t>(packet.position) -
           static_cast<int64_t>(kLengthField);
}

uint8_t* framedBlockData(AudPacket& packet) {
    return packet.data.data() + packet.position + kLengthField;
}

void commitFramedBlock(AudPacket& packet, uint16_t n) {
    uint8_t* at = packet.data.data() + packet.position;
    at[0] = static_cast<uint8_t>(n & 0xFF);
    at[1] = static_cast<uint8_t>(n >> 8);
    packet.position += kLengthField + n;
    // Example: position 28 with n 5 reaches 35, which is odd, so a 0 pad goes at 35 and the
    // position becomes 36.
    if (packet.position % 2 != 0) {
        // The pad byte is written only inside the buffer, but the position advances either way.
        if (packet.position < packet.size()) {
            packet.data[packet.position] = 0;
        }
        packet.position += 1;
    }
}

bool closeFramedPayload(AudPacket& packet) {
    if (framedBlockRoom(packet) < static_cast<int64_t>(kLengthField)) {
        return false;
    }
    packet.data[packet.position] = 0;
    packet.data[packet.position + 1] = 0;
    packet.position += kLengthField;
    return true;
}

FramedStep nextFramedBlock(AudPacket& packet, FramedBlock* block) {
    const uint64_t size = packet.size();
    const uint64_t at = packet.position;
    if (at >= size || size - at < kLengthField) {
        return FramedStep::kCut;
    }
    const uint8_t* p = packet.data.data() + at;
    const uint16_t n = static_cast<uint16_t>(p[0] | (p[1] << 8));
    if (n == 0) {
        packet.position = at + kLengthField;
        return FramedStep::kEnd;
    }
    if (n > size - at - kLengthField) {
        return FramedStep::kCut;
    }
    block->data = p + kLengthField;
    block->length = n;
    packet.position = at + kLengthField + n;
    if (packet.position % 2 != 0) {
        packet.position += 1;
    }
    return FramedStep::kBlock;
}
