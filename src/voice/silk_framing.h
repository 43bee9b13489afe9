#pragma once

// The SILK blocks of a voice packet's payload. Each block is a 2-byte
// little-endian length n (never 0), the n bytes of one SILK packet, and a 0
// pad byte when the offset after them is odd, so that the next length starts
// at an even offset; a 2-byte 0 ends the payload. Any number of blocks may
// come before the terminator.
//
// Offsets are those of the packet's buffer: on the sending side the payload
// starts behind the RTP header (28 bytes, even), on the receiving side at 0,
// so the padding comes out the same.

#include <cstdint>

#include "voice/audio_codec.h"

// Writing, at packet.position:

// Bytes a block may take behind its length field (signed: size - position
// - 2); 0 or less leaves no room.
int64_t framedBlockRoom(const AudPacket& packet);
// Where the block's bytes go.
uint8_t* framedBlockData(AudPacket& packet);
// Puts the length field in front of the n bytes written at framedBlockData
// and moves the position past them and their pad byte. n is at most the
// room and not 0.
void commitFramedBlock(AudPacket& packet, uint16_t n);
// Writes the terminator; false, with nothing written, when fewer than 4
// bytes are left behind the position.
bool closeFramedPayload(AudPacket& packet);

// Reading, from packet.position:

enum class FramedStep {
    kBlock,  // a whole block lies inside the payload
    kEnd,    // the terminator
    kCut,    // a length field or a block runs past the payload, or there is
             // no terminator: nothing more can be read
};

struct FramedBlock {
    const uint8_t* data = nullptr;
    uint16_t length = 0;
};

// The next block; on kBlock and kEnd the position moves past what was read,
// on kCut it stays. Never reads outside packet.data.
FramedStep nextFramedBlock(AudPacket& packet, FramedBlock* block);
