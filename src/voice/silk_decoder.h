#pragma once

// The SILK decoder of heard spurts and local files: 8000 Hz mono 16-bit,
// from the framed blocks of an RTP payload or from one storage-file block.

#include <cstdint>
#include <memory>

#include "media/base/silk_codec.h"
#include "voice/audio_codec.h"

class SilkDecoder : public AudioDecoder {
public:
    // Room for 120 ms at 8000 Hz; one SDK call writes one 20 ms frame.
    static constexpr uint32_t kOutputSamples = 8000 * 120 / 1000;
    static_assert(kOutputSamples >= kSilkMaxFrameSamples);
    // A SILK packet holds at most five frames, so one block takes at most
    // five SDK calls.
    static constexpr int kMaxCallsPerBlock = 5;
    // The most blocks decoded from one payload (one second of speech, where
    // a voice packet carries two): a hostile payload of many tiny blocks
    // cannot hold the render thread.
    static constexpr int kMaxBlocksPerPayload = 10;

    explicit SilkDecoder(const SilkSetupCalls& sdk = SilkSetupCalls());
    ~SilkDecoder() override;

    // False when the SDK's size query or initialisation failed: the SDK is
    // then never called and every decode returns 0.
    bool ready() const { return ready_; }

    // Framed: every block from the position up to the terminator (a block
    // or length field running past the payload ends the walk, logged).
    // Unframed: the whole data as one SILK packet. The samples written.
    uint64_t decode(AudPacketPtr packet, ByteRingBuffer& ring) override;

private:
    // One SILK packet of n bytes into the ring; false when the ring refused
    // the samples.
    bool decodeBlock(const uint8_t* data, uint64_t n, ByteRingBuffer& ring, uint64_t* samples);

    SKP_SILK_SDK_DecControlStruct control_{};
    std::unique_ptr<uint8_t[]> state_;
    std::unique_ptr<int16_t[]> output_;
    bool ready_ = false;
};
