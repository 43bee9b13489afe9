/*
 * Wraps the SILK SDK for a single direction chosen at construction. The two state builders ask the
 * SDK for the state size, allocate it zero-filled, initialise it and set the control fields,
 * returning null on any error so the codec stays not ready. encode and decode each reuse one
 * output buffer that only grows, hand the caller a pointer into it that stays valid until the next
 * call, and record the SDK's result, or kNoState, in last_error_.
 */
#include "media/base/silk_codec.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/logger.h"

namespace {

// The codec's own code for "no usable state": not one of the SDK's.
constexpr int kNoState = -1000;

}  // namespace

std::unique_ptr<uint8_t[]> silkEncoderState(const SilkSetupCalls& sdk,
                                            SKP_SILK_SDK_EncControlStruct* control) {
    // The control is zeroed first, so any field the setup leaves alone starts at zero.
    std::memset(control, 0, sizeof(*control));
    SKP_int32 size = 0;
    const int rc = sdk.get_encoder_size(&size);
    if (rc != 0 || size <= 0) {
        LOG(kLogError) << "silk get encoder status size error, errno =" << rc;
        return nullptr;
    }
    // The trailing () value-initialises, so the state starts all zero before init_encoder.
    std::unique_ptr<uint8_t[]> state(new uint8_t[size]());
    const int init = sdk.init_encoder(state.get(), control);
    if (init != 0) {
        LOG(kLogError) << "silk initial encoder error, errno = " << init;
        return nullptr;
    }
    // 8 kHz API and internal rate, 15000 bit/s, 10 percent expected packet loss and complexity 2,
    // written after init_encoder, which was handed the same control.
    control->API_sampleRate = 8000;
    control->maxInternalSampleRate = 8000;
    control->bitRate = 15000;
    control->packetLossPercentage = 10;
    control->complexity = 2;
    return state;
}

std::unique_ptr<uint8_t[]> silkDecoderState(const SilkSetupCalls& sdk,
                                            SKP_SILK_SDK_DecControlStruct* control) {
    std::memset(control, 0, sizeof(*control));
    SKP_int32 size = 0;
    const int rc = sdk.get_decoder_size(&size);
    if (rc != 0 || size <= 0) {
        LOG(kLogError) << "silk get decode3 status size error, errno =" << rc;
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> state(new uint8_t[size]());
    const int init = sdk.init_decoder(state.get());
    if (init != 0) {
        LOG(kLogError) << "silk initial decoder error, errno = " << init;
        return nullptr;
    }
    // The decoder's output rate, set after init_decoder.
    control->API_sampleRate = 8000;
    return state;
}

SilkCodec::SilkCodec(bool encoder, const SilkSetupCalls& sdk)
    : encoder_(encoder ? 1 : 0), dec_output_(new int16_t[8000]) {
    std::memset(&dec_control_, 0, sizeof(dec_control_));
    std::memset(&enc_control_, 0, sizeof(enc_control_));
    // Only the chosen direction's state is built; the other control stays zeroed.
    state_ = encoder_ ? silkEncoderState(sdk, &enc_control_) : silkDecoderState(sdk, &dec_control_);
    ready_ = state_ != nullptr;
}

SilkCodec::~SilkCodec() = default;

size_t SilkCodec::encode(const int16_t* pcm, size_t bytes, uint8_t** out) {
    if (!ready_ || !encoder_) {
        LOG(kLogError) << "silk encode refused, the codec has no encoder state";
        last_error_ = kNoState;
        return 0;
    }
    // Room for as many bytes as the PCM input; the buffer grows on demand and never shrinks.
    if (enc_capacity_ < bytes) {
        enc_output_.reset(new uint8_t[bytes]);
        enc_capacity_ = bytes;
    }
    // 320 bytes of 16-bit PCM give 160 samples, 20 ms at 8 kHz, and packetSize is set to the same
    // count.
    const int samples = static_cast<int>(std::min<size_t>(bytes / 2, INT_MAX));
    enc_control_.packetSize = samples;
    // In and out: the room offered, capped at SHRT_MAX for the SDK's 16-bit count, then the bytes
    // produced.
    SKP_int16 written = static_cast<SKP_int16>(std::min<uint64_t>(enc_capacity_, SHRT_MAX));
    const int rc =
        SKP_Silk_SDK_Encode(state_.get(), &enc_control_, pcm, samples, enc_output_.get(), &written);
    last_error_ = rc;
    if (rc != 0) {
        LOG(kLogError) << "silk encode failed, errno = " << rc;
        return 0;
    }
    *out = enc_output_.get();
    return written > 0 ? static_cast<size_t>(written) : 0;
}

size_t SilkCodec::decode(const uint8_t* payload, size_t bytes, int16_t** out) {
    if (!ready_ || encoder_) {
        LOG(kLogError) << "silk decode refused, the codec has no decoder state";
        last_error_ = kNoState;
        return 0;
    }
    // Checked before any buffer work and logged with the SDK's own too-large code.
    if (bytes > kSilkMaxPayloadBytes) {
        LOG(kLogError) << "SilkDecoder decode failed, errno = " << SKP_SILK_DEC_PAYLOAD_TOO_LARGE
                       << ", payload size = " << bytes;
        last_error_ = SKP_SILK_DEC_PAYLOAD_TOO_LARGE;
        return 0;
    }
    // Room for 20 samples per payload byte, so a 50-byte payload gets 1000 samples; it only grows.
    if (dec_capacity_ < 20 * bytes) {
        dec_output_.reset(new int16_t[20 * bytes]);
        dec_capacity_ = 20 * bytes;
    }
    // A short payload is copied into a zeroed buffer of kSilkMinReadBytes so the SDK may read that
    // far, while bytes still passes the true length.
    uint8_t padded[kSilkMinReadBytes] = {};
    if (bytes < kSilkMinReadBytes) {
        if (bytes > 0) {
            std::memcpy(padded, payload, bytes);
        }
        payload = padded;
    }
    last_error_ = 0;
    uint64_t decoded = 0;
    // One payload may carry several frames; each call appends one frame after the previous ones
    // for as long as the SDK reports more.
    do {
        // Never let the SDK write past the buffer, whatever the payload says.
        if (dec_capacity_ - decoded < kSilkMaxFrameSamples) {
            LOG(kLogError) << "SilkDecoder decode stopped, output buffer full at " << decoded;
            break;
        }
        SKP_int16 samples = 0;
        const int rc = SKP_Silk_SDK_Decode(state_.get(), &dec_control_, 0, payload,
                                           static_cast<int>(bytes), dec_output_.get() + decoded,
                                           &samples);
        if (rc != 0) {
            LOG(kLogError) << "SilkDecoder decode failed, errno = " << rc;
            last_error_ = rc;
            break;
        }
        // Counted in samples; a negative count adds nothing.
        decoded += samples > 0 ? static_cast<uint64_t>(samples) : 0;
    } while (dec_control_.moreInternalDecoderFrames);
    *out = dec_output_.get();
    // Samples times two gives bytes of 16-bit output; frames decoded before a failure or a full
    // buffer are still returned.
    return decoded * 2;
}
