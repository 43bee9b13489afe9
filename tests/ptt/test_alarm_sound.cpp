// The generated alarm sound: a valid WAV that is loud and has two tones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

struct Pcm {
    int rate = 0;
    int channels = 0;
    int bits = 0;
    std::vector<int16_t> samples;
};

// Reads a canonical PCM WAV file; empty samples on anything else.
Pcm readWav(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Pcm pcm;
    // Needs the 12-byte RIFF/WAVE header; anything shorter or different yields an empty Pcm.
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) {
        return pcm;
    }
    // Copies bytes in host order, so sizes and fields read as WAV's little-endian only on a
    // little-endian host.
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        std::memcpy(&v, b.data() + at, 2);
        return v;
    };
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = u32(at + 4);
        // A chunk that runs past the file ends the scan.
        if (at + 8 + size > b.size()) break;
        if (!std::memcmp(b.data() + at, "fmt ", 4) && size >= 16) {
            pcm.channels = u16(at + 10);
            pcm.rate = static_cast<int>(u32(at + 12));
            pcm.bits = u16(at + 22);
        } else if (!std::memcmp(b.data() + at, "data", 4)) {
            // Two bytes per 16-bit sample; an odd trailing byte is dropped.
            pcm.samples.resize(size / 2);
            std::memcpy(pcm.samples.data(), b.data() + at + 8, pcm.samples.size() * 2);
        }
        // Chunks are padded to even length: a 17-byte chunk advances 8 + 17 + 1 = 26.
        at += 8 + size + (size & 1);
    }
    return pcm;
}

// Dominant frequency of a stretch, from its zero crossings.
double toneOf(const std::vector<int16_t>& s, size_t from, size_t n, int rate) {
    int crossings = 0;
    for (size_t i = from + 1; i < from + n; ++i) {
        if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    }
    // A tone crosses zero twice a period: 250 crossings in 1000 samples at 8000 Hz give 250 * 8000
    // / 2 / 1000 = 1000 Hz.
    return crossings * rate / 2.0 / static_cast<double>(n);
}

}  // namespace

TEST(AlarmSound, IsALoudTwoToneWav) {
    const Pcm pcm = readWav(PTT_ALARM_SOUND);
    ASSERT_EQ(1, pcm.channels);
    ASSERT_EQ(16, pcm.bits);
    ASSERT_GT(pcm.rate, 0);
    ASSERT_GE(pcm.samples.size(), static_cast<size_t>(pcm.rate) / 2) << "shorter than half a second";
    int peak = 0;
    for (int16_t v : pcm.samples) peak = std::max(peak, std::abs(static_cast<int>(v)));
    EXPECT_GT(peak, 32767 / 3);

    // The middle of the first and second quarter carry different tones.
    const size_t quarter = pcm.samples.size() / 4, probe = quarter / 2;
    // Each stretch is the middle half of its quarter: with 16000 samples, quarter 4000 and probe
    // 2000, the probes cover 1000..3000 and 5000..7000.
    const double first = toneOf(pcm.samples, probe / 2, probe, pcm.rate);
    const double second = toneOf(pcm.samples, quarter + probe / 2, probe, pcm.rate);
    EXPECT_GT(first, 300);
    EXPECT_GT(second, 300);
    EXPECT_GT(std::fabs(first - second), 100);
}
