#pragma once

// The talk spurt's SILK encoder: 8000 Hz mono 16-bit PCM, 200 ms packets
// (1600 samples) coded as two 100 ms SILK blocks in the payload framing of
// silk_framing.h.

#include <cstdint>
#include <memory>
#include <vector>

#include "media/base/silk_codec.h"
#include "voice/audio_codec.h"

struct SilkEncoderSettings {
    uint32_t sampleRate = 8000;
    uint32_t bitRate = 15000;  // not used: the SILK settings are fixed
    uint32_t samplesPerPacket = 1600;
};

class SilkEncoder : public AudioEncoder {
public:
    // Samples in one SILK frame (20 ms) and the most one SDK call takes
    // (five frames, 100 ms).
    static constexpr uint32_t kFrameSamples = 160;
    static constexpr uint32_t kMaxCallSamples = 5 * kFrameSamples;
    // Output bytes kept for one frame.
    static constexpr int64_t kBytesPerFrame = 100;

    explicit SilkEncoder(const SilkEncoderSettings& settings = SilkEncoderSettings(),
                         const SilkSetupCalls& sdk = SilkSetupCalls());
    ~SilkEncoder() override;

    // False when the SDK's size query or initialisation failed: the SDK is
    // then never called.
    bool ready() const { return ready_; }

    bool encode(AudPacketPtr packet) override;
    bool encodeRest(AudPacketPtr packet) override;

private:
    // Codes count samples (a whole number of frames) into packet as blocks
    // of at most kMaxCallSamples, then closes the payload.
    bool encodeSamples(const int16_t* pcm, uint32_t count, AudPacket& packet);

    SKP_SILK_SDK_EncControlStruct control_{};
    std::unique_ptr<uint8_t[]> state_;
    bool ready_ = false;
    // One packet's samples, taken out of the ring.
    std::vector<int16_t> pcm_;
};
