#pragma once

// The codec side of a talk spurt: one coded audio buffer (AudPacket) and the
// encoder and decoder interfaces that the SILK wrappers implement.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/byte_ring_buffer.h"

// The coded formats; SILK is the only one.
inline constexpr uint32_t kAudioFormatSilk = 1;

// One coded audio buffer, passed between the codec wrappers and the
// transactions.
struct AudPacket {
    // kAudioFormatSilk; set by the receiving side and checked by the
    // decoder. The sending side does not use it.
    uint32_t format = 0;
    // Sending: the whole RTP packet buffer, header room included.
    // Receiving: a received payload or one storage-file block.
    std::vector<uint8_t> data;
    // Sending: where the encoder writes the next block. Receiving: where the
    // decoder reads the next one.
    uint64_t position = 0;
    // Sending: nowMs when the packet was made; receiving: the RTP timestamp;
    // file playback: the storage block's value.
    uint64_t timestamp = 0;
    // Sending: the room kept in front of the payload for the RTP header.
    uint32_t headerOffset = 0;
    // True: data is a sequence of framed SILK blocks (an RTP payload);
    // false: one SILK packet (a storage-file block) or an outgoing buffer.
    bool framed = false;

    uint64_t size() const { return data.size(); }
};

using AudPacketPtr = std::shared_ptr<AudPacket>;

// Encodes PCM gathered in its ring (8000 Hz mono 16-bit) one packet of
// samplesPerPacket samples at a time. The ring and the encoder belong to the
// thread that feeds them.
class AudioEncoder {
public:
    AudioEncoder(uint32_t format, uint32_t sampleRate, uint32_t samplesPerPacket);
    virtual ~AudioEncoder();

    AudioEncoder(const AudioEncoder&) = delete;
    AudioEncoder& operator=(const AudioEncoder&) = delete;

    // Takes one packet's worth of PCM from the ring and writes it, coded,
    // into packet at its position. False when the ring holds less or coding
    // failed (the PCM it took is lost).
    virtual bool encode(AudPacketPtr packet) = 0;
    // Codes what is left in the ring (less than a packet) the same way,
    // padded with silence to whole codec frames. False when nothing is left
    // or coding failed; the ring is empty afterwards.
    virtual bool encodeRest(AudPacketPtr packet) = 0;

    // Appends PCM bytes to the ring; false when the ring refuses them (a
    // growing ring never does).
    bool enqueuePCM(const uint8_t* data, uint64_t size);
    // PCM bytes waiting in the ring.
    uint64_t pendingBytes() const { return ring_.size(); }

    const uint32_t format;
    const uint32_t sampleRate;
    const uint32_t samplesPerPacket;

protected:
    ByteRingBuffer ring_;
};

// Decodes coded packets into a PCM ring (8000 Hz mono 16-bit).
class AudioDecoder {
public:
    AudioDecoder() = default;
    virtual ~AudioDecoder() = default;

    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // Decodes packet from its position into ring; the samples written, 0 for
    // a failure.
    virtual uint64_t decode(AudPacketPtr packet, ByteRingBuffer& ring) = 0;

    const uint32_t format = kAudioFormatSilk;
    const uint32_t sampleRate = 8000;
};
