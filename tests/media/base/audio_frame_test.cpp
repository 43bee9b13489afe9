/*
 * Exercises AudioFrame and AudioResample through their public members only. AudioFrame cases check
 * that samples per channel and duration come from the byte size by truncating division, and that
 * assign keeps the buffer when the new data fits. AudioResample cases check that a second init is
 * refused, that convert returns 0 without a converter, that output sizes are rounded up, and that
 * a tone keeps its pitch and level through a 48 kHz stereo to 8 kHz mono downmix. Each
 * parameterised suite pairs its case struct with a PrintTo so gtest reports a failing case by its
 * values.
 */
#include "media/base/audio_frame.h"
#include "media/base/audio_resample.h"

#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_test_util.h"

namespace {

// Expected results for one AudioFrame built from a format and a byte count; size is passed in,
// samples and duration are what the frame must derive.
struct DerivedCase {
    AudioFormat format;
    uint64_t size;
    uint64_t samples;
    uint64_t duration;
};

void PrintTo(const DerivedCase& c, std::ostream* os) {
    *os << c.size << " bytes of " << c.format.bytes_per_sample << "/" << c.format.channels << "/"
        << c.format.sample_rate;
}

class AudioFrameDerivedTest : public testing::TestWithParam<DerivedCase> {};

// Worked case: 160 bytes of 2-byte mono is 160 / (2 * 1) = 80 samples per channel, and 80 * 1000 /
// 8000 = 10 ms.
TEST_P(AudioFrameDerivedTest, DerivesSamplesAndDurationByTruncatingDivision) {
    const DerivedCase& c = GetParam();
    AudioFrame frame(c.format, c.size);
    EXPECT_EQ(frame.size, c.size);
    EXPECT_EQ(frame.samples_per_channel, c.samples);
    EXPECT_EQ(frame.duration_ms, c.duration);
    // Only the size constructor is checked for these defaults; the assign test below sets both and
    // expects them to survive.
    EXPECT_FALSE(frame.key_pressed);
    EXPECT_EQ(frame.total_delay_ms, 0u);
}

// Truncation shows in the duration as well: 158 bytes give 79 samples and 79 * 1000 / 8000 =
// 9.875, kept as 9 ms.
INSTANTIATE_TEST_SUITE_P(
    Formats, AudioFrameDerivedTest,
    testing::Values(DerivedCase{{2, 1, 8000}, 160, 80, 10},
                    // A trailing partial sample is dropped.
                    DerivedCase{{2, 1, 8000}, 161, 80, 10},
                    DerivedCase{{2, 1, 8000}, 158, 79, 9},
                    DerivedCase{{2, 2, 48000}, 1920, 480, 10},
                    DerivedCase{{2, 2, 44100}, 1764, 441, 10},
                    DerivedCase{{2, 1, 8000}, 0, 0, 0},
                    // Formats with a field that is not positive have no
                    // samples (and do not divide by zero).
                    DerivedCase{{2, 0, 8000}, 160, 0, 0},
                    DerivedCase{{0, 1, 8000}, 160, 0, 0},
                    DerivedCase{{2, 1, 0}, 160, 0, 0},
                    DerivedCase{{2, -1, 8000}, 160, 0, 0}));

// Four bytes of 2-byte mono make two samples, so the sample count confirms the format was taken
// along with the copied bytes.
TEST(AudioFrameTest, CopiesTheSourceBytes) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    AudioFrame frame({2, 1, 8000}, bytes, sizeof(bytes));
    EXPECT_EQ(std::memcmp(frame.data.get(), bytes, sizeof(bytes)), 0);
    EXPECT_EQ(frame.samples_per_channel, 2u);
}

// Pointer identity against the first buffer tells reuse from reallocation; key_pressed and
// total_delay_ms are set first to show that assign replaces format, data and derived counts but
// not these two fields.
TEST(AudioFrameTest, AssignReusesTheBufferUnlessTheDataIsLarger) {
    std::vector<uint8_t> big(1920, 7);
    AudioFrame frame({2, 2, 48000}, big.data(), big.size());
    frame.key_pressed = true;
    frame.total_delay_ms = 42;
    const uint8_t* buffer = frame.data.get();

    std::vector<uint8_t> small(160, 9);
    frame.assign({2, 1, 8000}, small.data(), small.size());
    EXPECT_EQ(frame.data.get(), buffer);
    EXPECT_EQ(frame.size, 160u);
    EXPECT_EQ(frame.samples_per_channel, 80u);
    EXPECT_EQ(frame.duration_ms, 10u);
    EXPECT_EQ(frame.format.sample_rate, 8000);
    EXPECT_EQ(std::memcmp(frame.data.get(), small.data(), small.size()), 0);
    EXPECT_TRUE(frame.key_pressed);
    EXPECT_EQ(frame.total_delay_ms, 42u);

    // Equal size: still the same buffer. Larger than the current size: a new
    // one holding all of the new data.
    frame.assign({2, 1, 8000}, small.data(), small.size());
    EXPECT_EQ(frame.data.get(), buffer);
    std::vector<uint8_t> larger(320, 5);
    // 320 bytes of 2-byte mono at 8000 Hz give 160 samples, 20 ms.
    frame.assign({2, 1, 8000}, larger.data(), larger.size());
    EXPECT_EQ(frame.size, 320u);
    EXPECT_EQ(frame.duration_ms, 20u);
    EXPECT_EQ(std::memcmp(frame.data.get(), larger.data(), larger.size()), 0);
}

// 8000 Hz mono in, 48000 Hz mono out; 80 input samples become 480, 960 bytes at the output sample
// size these tests use.
constexpr ResampleConfig kUp8kTo48kMono{1, 8000, 1, 1, 48000, 1};

// The refused second init must not tear down the first converter, which the full 960-byte convert
// afterwards shows.
TEST(AudioResampleTest, InitTwiceKeepsTheFirstConverter) {
    AudioResample resampler(kUp8kTo48kMono);
    EXPECT_TRUE(resampler.init());
    EXPECT_FALSE(resampler.init());
    std::vector<int16_t> in(80, 1000);
    std::vector<uint8_t> out(960);
    EXPECT_EQ(resampler.convert(reinterpret_cast<const uint8_t*>(in.data()), 80, out.data()), 960);
}

// The 0xAA fill is a sentinel: it is still there only if convert wrote nothing into the output.
TEST(AudioResampleTest, WithoutAConverterConvertsNothing) {
    AudioResample resampler(kUp8kTo48kMono);
    std::vector<int16_t> in(80, 1000);
    std::vector<uint8_t> out(960, 0xAA);
    EXPECT_EQ(resampler.convert(reinterpret_cast<const uint8_t*>(in.data()), 80, out.data()), 0);
    EXPECT_EQ(out[0], 0xAA);
}

struct SizeCase {
    ResampleConfig config;
    int inSamples;
    int bytes;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.inSamples << " samples " << c.config.in_rate << "->" << c.config.out_rate << " x"
        << c.config.out_channels << " fmt " << c.config.out_fmt;
}

class AudioResampleSizeTest : public testing::TestWithParam<SizeCase> {};

// The returned size is the one asked for: samples rounded up, times the
// output sample size and channels.
TEST_P(AudioResampleSizeTest, ReturnsTheSizeAskedFor) {
    const SizeCase& c = GetParam();
    AudioResample resampler(c.config);
    ASSERT_TRUE(resampler.init());
    // Input is sized at 2 bytes per sample per input channel.
    std::vector<uint8_t> in(static_cast<size_t>(c.inSamples) * 2 * c.config.in_channels);
    // 16 bytes past the expected size keep the buffer large enough should convert write slightly
    // beyond its return value.
    std::vector<uint8_t> out(static_cast<size_t>(c.bytes) + 16);
    // output_bytes must predict exactly what convert then returns for the same input count.
    EXPECT_EQ(resampler.output_bytes(c.inSamples), c.bytes);
    EXPECT_EQ(resampler.convert(in.data(), c.inSamples, out.data()), c.bytes);
}

// Worked case: 100 samples at 44100 Hz to 8000 Hz is 18.14, rounded up to 19 samples, times 2
// bytes and one channel gives 38.
INSTANTIATE_TEST_SUITE_P(
    Configs, AudioResampleSizeTest,
    testing::Values(SizeCase{{1, 8000, 1, 1, 48000, 1}, 80, 960},
                    SizeCase{{1, 8000, 1, 2, 48000, 1}, 80, 1920},
                    SizeCase{{2, 48000, 1, 1, 8000, 1}, 480, 160},
                    SizeCase{{2, 44100, 1, 1, 8000, 1}, 441, 160},
                    // 100 * 8000 / 44100 = 18.1..., rounded up.
                    SizeCase{{2, 44100, 1, 1, 8000, 1}, 100, 38},
                    SizeCase{{1, 8000, 1, 1, 16000, 6}, 800, 3200}));

// A failed init still leaves convert callable, and it then returns 0 bytes.
TEST(AudioResampleTest, RefusedConfigurationsConvertNoBytesOrTheAskedSize) {
    // A sample format FFmpeg does not know: the converter cannot be built.
    AudioResample badFormat({1, 8000, 99, 1, 8000, 1});
    EXPECT_FALSE(badFormat.init());
    // Rates that are not positive: nothing to ask for.
    AudioResample zeroRate({1, 0, 1, 1, 8000, 1});
    EXPECT_FALSE(zeroRate.init());
    std::vector<uint8_t> in(160);
    std::vector<uint8_t> out(160);
    EXPECT_EQ(zeroRate.convert(in.data(), 80, out.data()), 0);
    AudioResample noChannels({0, 8000, 1, 1, 8000, 1});
    EXPECT_FALSE(noChannels.init());
    EXPECT_EQ(noChannels.convert(in.data(), 80, out.data()), 0);
}

struct ToneCase {
    double hz;
    double amplitude;
};

void PrintTo(const ToneCase& c, std::ostream* os) {
    *os << c.hz << " Hz at " << c.amplitude;
}

class AudioResampleToneTest : public testing::TestWithParam<ToneCase> {};

// 48 kHz stereo to 8 kHz mono in 10 ms blocks, as the capture path converts:
// the tone keeps its frequency and its level.
TEST_P(AudioResampleToneTest, DownmixKeepsFrequencyAndLevel) {
    const ToneCase& c = GetParam();
    // One second of a 48 kHz stereo tone at the given peak amplitude.
    const std::vector<int16_t> in = media_test::tone(c.hz, 48000, 2, 1.0, c.amplitude);
    AudioResample resampler({2, 48000, 1, 1, 8000, 1});
    ASSERT_TRUE(resampler.init());
    std::vector<int16_t> out;
    int16_t block[80];
    // Each step takes 960 int16 values, 480 stereo frames or 10 ms, and must yield 80 mono samples
    // at 8 kHz, 160 bytes.
    for (size_t pos = 0; pos + 960 <= in.size(); pos += 960) {
        const int bytes = resampler.convert(reinterpret_cast<const uint8_t*>(&in[pos]), 480,
                                            reinterpret_cast<uint8_t*>(block));
        ASSERT_EQ(bytes, 160);
        out.insert(out.end(), block, block + 80);
    }
    // 100 blocks of 80 samples give exactly one second at 8 kHz.
    ASSERT_EQ(out.size(), 8000u);
    // Past the converter's start-up delay.
    const std::vector<int16_t> settled(out.begin() + 400, out.end());
    // A sine of peak A * 32767 has RMS peak / sqrt(2); at amplitude 0.5 that is about 11585, and
    // the output must be within 0.5 dB of it.
    const double inRms = c.amplitude * 32767 / std::sqrt(2.0);
    EXPECT_NEAR(media_test::dominantHz(settled, 8000), c.hz, 1.0);
    EXPECT_NEAR(20 * std::log10(media_test::rms(settled) / inRms), 0.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Tones, AudioResampleToneTest,
                         testing::Values(ToneCase{440, 0.5}, ToneCase{1000, 0.25},
                                         ToneCase{3000, 0.5}));

}  // namespace
