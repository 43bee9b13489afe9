/*
 * Encodes 16-bit PCM held in ring_ into the framed SILK blocks of an outgoing packet, with in-band
 * FEC and DTX switched off. encode consumes exactly one packet of samples and refuses while less
 * is held. encodeRest flushes the tail, padding it to whole frames with silence, and empties the
 * ring. Both end in encodeSamples, which splits the samples into SDK calls of at most
 * kMaxCallSamples, commits each result as a framed block and closes the payload.
 */
#include "voice/silk_encoder.h"

#include <algorithm>

#include "base/logger.h"
#include "voice/silk_framing.h"

SilkEncoder::SilkEncoder(const SilkEncoderSettings& settings, const SilkSetupCalls& sdk)
    : AudioEncoder(kAudioFormatSilk, settings.sampleRate, settings.samplesPerPacket) {
    state_ = silkEncoderState(sdk, &control_);
    control_.useInBandFEC = 0;
    control_.useDTX = 0;
    ready_ = state_ != nullptr;
}

SilkEncoder::~SilkEncoder() = default;

bool SilkEncoder::encode(AudPacketPtr packet) {
    // Two bytes per sample: a packet of 320 samples needs 640 bytes.
    const uint64_t bytes = static_cast<uint64_t>(samplesPerPacket) * 2;
    if (!ready_) {
        LOG(3) << "silk encode refused, the encoder has no state";
        return false;
    }
    // Too little held: nothing is read, so the samples wait for a later call.
    if (ring_.size() < bytes) {
        return false;
    }
    pcm_.resize(samplesPerPacket);
    ring_.read(pcm_.data(), bytes);
    return encodeSamples(pcm_.data(), samplesPerPacket, *packet);
}

bool SilkEncoder::encodeRest(AudPacketPtr packet) {
    const uint64_t held = ring_.size();
    // Capped at one packet; an odd trailing byte is not counted, so 251 bytes held give 125
    // samples.
    const uint32_t samples = static_cast<uint32_t>(std::min<uint64_t>(held / 2, samplesPerPacket));
    if (!ready_ || samples == 0) {
        ring_.clear();
        return false;
    }
    // Whole frames, the missing part silence.
    const uint32_t frames = (samples + kFrameSamples - 1) / kFrameSamples;
    pcm_.assign(static_cast<size_t>(frames) * kFrameSamples, 0);
    ring_.read(pcm_.data(), static_cast<uint64_t>(samples) * 2);
    // Clearing drops anything beyond one packet and any odd byte.
    ring_.clear();
    return encodeSamples(pcm_.data(), frames * kFrameSamples, *packet);
}

bool SilkEncoder::encodeSamples(const int16_t* pcm, uint32_t count, AudPacket& packet) {
    bool result = true;
    uint32_t sum = 0;
    while (sum < count) {
        const uint32_t chunk = std::min(count - sum, kMaxCallSamples);
        // The room one chunk may need: its frames rounded up, times kBytesPerFrame.
        const int64_t need =
            static_cast<int64_t>((chunk + kFrameSamples - 1) / kFrameSamples) * kBytesPerFrame;
        const int64_t room = framedBlockRoom(packet);
        // On too little room the loop stops with result still true, keeping the blocks already
        // committed.
        if (room <= 0 || need > room) {
            LOG(3) << "silk encode, output packet has no enough buffer size=" << need;
            break;
        }
        control_.packetSize = static_cast<SKP_int>(chunk);
        // Passed in as the room offered and set by the SDK to the bytes it wrote.
        SKP_int16 written = static_cast<SKP_int16>(need);
        const int rc = SKP_Silk_SDK_Encode(state_.get(), &control_, pcm + sum,
                                           static_cast<SKP_int>(chunk), framedBlockData(packet),
                                           &written);
        if (rc != 0) {
            LOG(3) << "Silk encode failed, errno = " << rc;
            result = false;
            break;
        }
        // A block is never empty: a 0 length would read as the terminator.
        if (written > 0) {
            commitFramedBlock(packet, static_cast<uint16_t>(written));
        }
        sum += chunk;
    }
    // The payload is closed even after an SDK failure or a shortage of room, so blocks already
    // written are terminated.
    if (!closeFramedPayload(packet)) {
        LOG(3) << "silk close output packet failed";
        return false;
    }
    return result;
}
