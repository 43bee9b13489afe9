// SILK encode and decode of 8 kHz speech through SilkCodec, side by side with
// the SDK called directly; the capture and playout resamplers per 10 ms
// block. Counter x_realtime: seconds of audio coded per second of CPU.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/logger.h"
#include "media/base/audio_resample.h"
#include "media/base/silk_codec.h"
#include "media/media_test_util.h"
#include "SKP_Silk_SDK_API.h"

namespace {

constexpr int kPacketSamples = 800;  // 100 ms at 8000 Hz

// Ten seconds or more of speech at 8000 Hz: spoken by espeak-ng, or
// synthetic when it is missing.
const std::vector<int16_t>& speech() {
    static const std::vector<int16_t> pcm = [] {
        // Built once on first use and shared by every benchmark. The logger threshold is set to
        // off before any speech is produced.
        Logger::instance()->setThreshold(kLogOff);
        std::vector<int16_t> s = media_test::spokenAt8k(
            "Good morning everyone. This is the dispatcher speaking on the group channel. Please "
            "report your positions one by one, starting with the north team. Keep your messages "
            "short and clear, and wait for the tone before you talk. Thank you, over.");
        // 80000 samples is 10 s at 8000 Hz. An empty result from a missing espeak-ng, or a shorter
        // one, is replaced by 12 s of synthetic speech with seed 1, 96000 samples.
        if (s.size() < 80000) {
            s = media_test::speechLike(8000, 12.0, 1);
        }
        // Trims to whole packets so every read at i * kPacketSamples stays inside the vector.
        // 96000 samples stay 96000 (120 packets), while 90050 would become 89600 (112 packets).
        s.resize(s.size() / kPacketSamples * kPacketSamples);
        return s;
    }();
    return pcm;
}

size_t packets() {
    // The benchmarks wrap their packet index modulo this count, so after the last packet they
    // start again at packet 0.
    return speech().size() / kPacketSamples;
}

void setRate(benchmark::State& state) {
    // kIsRate divides the audio seconds coded, 0.1 per iteration, by the measured time.
    state.counters["x_realtime"] =
        benchmark::Counter(0.1 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SilkEncode_SilkCodec(benchmark::State& state) {
    const std::vector<int16_t>& pcm = speech();
    SilkCodec encoder(true);
    size_t i = 0;
    for (auto _ : state) {
        uint8_t* out = nullptr;
        // The size argument is in bytes: 800 samples of 2 bytes is 1600.
        benchmark::DoNotOptimize(encoder.encode(&pcm[i * kPacketSamples], kPacketSamples * 2, &out));
        i = (i + 1) % packets();
    }
    setRate(state);
}
BENCHMARK(BM_SilkEncode_SilkCodec);

void BM_SilkEncode_BareSdk(benchmark::State& state) {
    const std::vector<int16_t>& pcm = speech();
    SKP_int32 size = 0;
    SKP_Silk_SDK_Get_Encoder_Size(&size);
    // The encoder state is allocated at the size the SDK reports, zero-filled and owned for the
    // benchmark's lifetime.
    std::unique_ptr<uint8_t[]> encoderState(new uint8_t[size]());
    SKP_SILK_SDK_EncControlStruct control;
    std::memset(&control, 0, sizeof(control));
    // The fields set after InitEncoder take effect through the control struct passed to every
    // Encode call.
    SKP_Silk_SDK_InitEncoder(encoderState.get(), &control);
    control.API_sampleRate = 8000;
    control.maxInternalSampleRate = 8000;
    control.bitRate = 15000;
    control.packetLossPercentage = 10;
    control.complexity = 2;
    control.packetSize = kPacketSamples;
    std::vector<uint8_t> out(kPacketSamples * 2);
    size_t i = 0;
    for (auto _ : state) {
        // Reset every iteration, since Encode takes the buffer capacity in and writes the payload
        // length back.
        SKP_int16 bytes = static_cast<SKP_int16>(out.size());
        benchmark::DoNotOptimize(SKP_Silk_SDK_Encode(encoderState.get(), &control, &pcm[i * kPacketSamples],
                                                     kPacketSamples, out.data(), &bytes));
        i = (i + 1) % packets();
    }
    setRate(state);
}
BENCHMARK(BM_SilkEncode_BareSdk);

// The speech as 100 ms packets, encoded once.
const std::vector<std::vector<uint8_t>>& encodedSpeech() {
    // Every packet is encoded once, so the decode benchmarks time only decoding and both see
    // identical payloads. The n bytes at out are copied into a vector per packet.
    static const std::vector<std::vector<uint8_t>> all = [] {
        SilkCodec encoder(true);
        std::vector<std::vector<uint8_t>> p;
        for (size_t i = 0; i < packets(); ++i) {
            uint8_t* out = nullptr;
            const size_t n = encoder.encode(&speech()[i * kPacketSamples], kPacketSamples * 2, &out);
            p.emplace_back(out, out + n);
        }
        return p;
    }();
    return all;
}

void BM_SilkDecode_SilkCodec(benchmark::State& state) {
    const auto& encoded = encodedSpeech();
    SilkCodec decoder(false);
    size_t i = 0;
    for (auto _ : state) {
        int16_t* out = nullptr;
        benchmark::DoNotOptimize(decoder.decode(encoded[i].data(), encoded[i].size(), &out));
        i = (i + 1) % encoded.size();
    }
    setRate(state);
}
BENCHMARK(BM_SilkDecode_SilkCodec);

void BM_SilkDecode_BareSdk(benchmark::State& state) {
    const auto& encoded = encodedSpeech();
    SKP_int32 size = 0;
    SKP_Silk_SDK_Get_Decoder_Size(&size);
    std::unique_ptr<uint8_t[]> decoderState(new uint8_t[size]());
    SKP_Silk_SDK_InitDecoder(decoderState.get());
    SKP_SILK_SDK_DecControlStruct control;
    std::memset(&control, 0, sizeof(control));
    control.API_sampleRate = 8000;
    // Room for one second at 8000 Hz, ten times the 800 samples of one packet.
    std::vector<int16_t> out(8000);
    size_t i = 0;
    for (auto _ : state) {
        size_t decoded = 0;
        // One payload may hold several internal frames. Decode is called again on the same payload
        // while moreInternalDecoderFrames is set, each call writing at out + decoded. A non-zero
        // return abandons the packet.
        do {
            SKP_int16 samples = 0;
            if (SKP_Silk_SDK_Decode(decoderState.get(), &control, 0, encoded[i].data(),
                                    static_cast<int>(encoded[i].size()), out.data() + decoded,
                                    &samples) != 0) {
                break;
            }
            decoded += samples;
        } while (control.moreInternalDecoderFrames);
        benchmark::DoNotOptimize(decoded);
        i = (i + 1) % encoded.size();
    }
    setRate(state);
}
BENCHMARK(BM_SilkDecode_BareSdk);

// One 10 ms block through a resampler: capture (48 kHz stereo to the voice
// format) and playout (the voice format to 48 kHz stereo).
void resampleBlock(benchmark::State& state, ResampleConfig config) {
    AudioResample resampler(config);
    resampler.init();
    // A 10 ms block is rate / 100 frames: 480 at 48 kHz, 80 at 8 kHz.
    const int inSamples = config.in_rate / 100;
    // One second of a 440 Hz tone at 0.3 of full scale, the same on every input channel.
    const std::vector<int16_t> in =
        media_test::tone(440, config.in_rate, config.in_channels, 1.0, 0.3);
    std::vector<uint8_t> out(static_cast<size_t>(resampler.output_bytes(inSamples)));
    size_t pos = 0;
    const size_t blockSamples = static_cast<size_t>(inSamples) * config.in_channels;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            resampler.convert(reinterpret_cast<const uint8_t*>(&in[pos]), inSamples, out.data()));
        // Advances one block while another whole block fits after it, otherwise wraps to 0. For 48
        // kHz stereo (96000 samples, 960 per block), pos runs 0 to 95040 in 100 blocks, then
        // returns to 0.
        pos = pos + 2 * blockSamples <= in.size() ? pos + blockSamples : 0;
    }
    // Each iteration converts 10 ms of audio, hence 0.01 s per iteration.
    state.counters["x_realtime"] =
        benchmark::Counter(0.01 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(resampleBlock, capture_48k_stereo_to_8k_mono, ResampleConfig{2, 48000, 1, 1, 8000, 1});
BENCHMARK_CAPTURE(resampleBlock, playout_8k_mono_to_48k_stereo, ResampleConfig{1, 8000, 1, 2, 48000, 1});

}  // namespace

BENCHMARK_MAIN();
