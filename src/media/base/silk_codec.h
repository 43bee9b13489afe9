#pragma once

// The SILK speech codec (fixed-point SDK) as an encoder or a decoder of
// 8000 Hz mono 16-bit PCM, with output buffers that grow and are reused.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "SKP_Silk_SDK_API.h"

// Limits of the SDK's decoder that every caller must keep to.
// It decodes no packet longer than this: it takes one as lost, and on a fresh
// decoder does not even report it.
inline constexpr size_t kSilkMaxPayloadBytes = 1024;
// Its range decoder reads the first four bytes of a payload whatever its
// length.
inline constexpr size_t kSilkMinReadBytes = 4;
// What one decode call can write: a 20 ms frame at its highest internal
// rate, before it is resampled to 8000 Hz.
inline constexpr uint64_t kSilkMaxFrameSamples = 24 * 20;

// The SDK's size queries and initialisations; a test can put failing ones in
// their place.
struct SilkSetupCalls {
    int (*get_encoder_size)(SKP_int32* bytes) = SKP_Silk_SDK_Get_Encoder_Size;
    int (*init_encoder)(void* state, SKP_SILK_SDK_EncControlStruct* control) =
        SKP_Silk_SDK_InitEncoder;
    int (*get_decoder_size)(SKP_int32* bytes) = SKP_Silk_SDK_Get_Decoder_Size;
    int (*init_decoder)(void* state) = SKP_Silk_SDK_InitDecoder;
};

// The SDK's encoder state, initialised, with control set for 8000 Hz speech
// at 15000 bit/s, 10 % packet loss and complexity 2 (in-band FEC and DTX off,
// as the initialisation leaves them; the packet size is set per call). None,
// logged, when the size query or the initialisation fails.
std::unique_ptr<uint8_t[]> silkEncoderState(const SilkSetupCalls& sdk,
                                            SKP_SILK_SDK_EncControlStruct* control);
// The SDK's decoder state, initialised, with control's output rate 8000 Hz.
// None, logged, when the size query or the initialisation fails.
std::unique_ptr<uint8_t[]> silkDecoderState(const SilkSetupCalls& sdk,
                                            SKP_SILK_SDK_DecControlStruct* control);

class SilkCodec {
public:
    explicit SilkCodec(bool encoder, const SilkSetupCalls& sdk = SilkSetupCalls());
    ~SilkCodec();

    SilkCodec(const SilkCodec&) = delete;
    SilkCodec& operator=(const SilkCodec&) = delete;

    // Encodes one packet of bytes bytes of PCM (20 to 100 ms: 320 to 1600
    // bytes). Returns the payload bytes, *out pointing at them, or 0 on
    // failure.
    size_t encode(const int16_t* pcm, size_t bytes, uint8_t** out);

    // Decodes one packet of bytes bytes. Returns the PCM bytes decoded (2 a
    // sample), *out pointing at them; on an SDK error, what was decoded
    // before it (possibly 0).
    size_t decode(const uint8_t* payload, size_t bytes, int16_t** out);

    // The SDK's error code of the last encode or decode (0: none), also set
    // when the codec has no usable state. Tells a packet the decoder rejected
    // part-way from a good one.
    int last_error() const { return last_error_; }

    // False when the SDK's size query or initialisation failed.
    bool ready() const { return ready_; }

private:
    int32_t encoder_;
    SKP_SILK_SDK_DecControlStruct dec_control_;
    SKP_SILK_SDK_EncControlStruct enc_control_;
    std::unique_ptr<uint8_t[]> state_;
    uint64_t dec_capacity_ = 8000;
    std::unique_ptr<int16_t[]> dec_output_;
    uint64_t enc_capacity_ = 0;
    std::unique_ptr<uint8_t[]> enc_output_;
    bool ready_ = false;
    int last_error_ = 0;
};
