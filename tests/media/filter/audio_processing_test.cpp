#include "media/filter/audio_processing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/base/audio_resample.h"
#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "rtc_base/logging.h"

// Allocations through operator new on the calling thread while counting
// (the sanitizers bring their own operator new: not counted there).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PTT_COUNT_NEW 0
#else
#define PTT_COUNT_NEW 1
thread_local bool t_countNew = false;
thread_local long t_newCount = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    if (t_countNew) {
        ++t_newCount;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
#endif

namespace {

constexpr AudioFormat kVoice{2, 1, 8000};
constexpr size_t kBlockBytes = 160;
constexpr size_t kBlockSamples = 80;

// The filter's clock, moved by the test; any thread may read it.
struct FakeClock {
    std::atomic<int64_t> now{5'000'000};
    AudioProcessingFilter::Clock clock() {
        return [this] { return now.load(); };
    }
};

AudioFramePtr frameOf(const std::vector<int16_t>& samples, const AudioFormat& format) {
    return std::make_shared<AudioFrame>(format, reinterpret_cast<const uint8_t*>(samples.data()),
                                        samples.size() * 2);
}

std::vector<int16_t> samplesOf(const AudioFrame& frame) {
    const int16_t* p = reinterpret_cast<const int16_t*>(frame.data.get());
    return std::vector<int16_t>(p, p + frame.size / 2);
}

class AudioProcessingFilterTest : public testing::Test {
protected:
    static void SetUpTestSuite() { rtc::LogMessage::LogToDebug(rtc::LS_NONE); }

    // One far-end block, then the clock moves on by stepMs.
    void feedFar(AudioProcessingFilter& filter, int64_t stepMs = 10) {
        std::vector<int16_t> block(kBlockSamples, 1000);
        filter.process_reverse(reinterpret_cast<uint8_t*>(block.data()), kBlockBytes);
        clock_.now += stepMs;
    }

    int rebuilds() const { return log_.count("apm module init"); }

    FakeClock clock_;
    media_test::LogCapture log_;
};

TEST_F(AudioProcessingFilterTest, ConstructionBuildsBothEngines) {
    AudioProcessingFilter filter(kVoice, clock_.clock());
    EXPECT_EQ(log_.records("info"), "apm module init\nagc module init\n");
}

// A 10 ms capture block of 48 kHz stereo becomes 80 samples of 8 kHz mono,
// keeping what the device reported with it; without echo control it is only
// converted.
TEST_F(AudioProcessingFilterTest, CaptureBlockIsBroughtToTheVoiceFormat) {
    AudioProcessingFilter filter(kVoice, clock_.clock());
    log_.clear();
    const std::vector<int16_t> in = media_test::tone(440, 48000, 2, 0.05, 0.5);
    AudioResample reference({2, 48000, 1, 1, 8000, 1});
    ASSERT_TRUE(reference.init());
    for (size_t pos = 0; pos < in.size(); pos += 960) {
        const std::vector<int16_t> block(in.begin() + pos, in.begin() + pos + 960);
        AudioFramePtr frame = frameOf(block, {2, 2, 48000});
        ASSERT_EQ(frame->size, 1920u);
        frame->key_pressed = true;
        frame->total_delay_ms = 37;
        filter.process_capture(frame, false);
        EXPECT_EQ(frame->size, 160u);
        EXPECT_EQ(frame->samples_per_channel, 80u);
        EXPECT_EQ(frame->duration_ms, 10u);
        EXPECT_EQ(frame->format.bytes_per_sample, 2);
        EXPECT_EQ(frame->format.channels, 1);
        EXPECT_EQ(frame->format.sample_rate, 8000);
        EXPECT_TRUE(frame->key_pressed);
        EXPECT_EQ(frame->total_delay_ms, 37u);
        std::vector<int16_t> expected(80);
        reference.convert(reinterpret_cast<const uint8_t*>(block.data()), 480,
                          reinterpret_cast<uint8_t*>(expected.data()));
        EXPECT_EQ(samplesOf(*frame), expected);
    }
    EXPECT_EQ(log_.records("info"),
              "AudioResample init, conifguration show, sample_reate[48000->8000], channel[2->1]\n");
    EXPECT_EQ(log_.records("error"), "");
}

TEST_F(AudioProcessingFilterTest, ANewCaptureFormatRebuildsTheResampler) {
    AudioProcessingFilter filter(kVoice, clock_.clock());
    log_.clear();
    filter.process_capture(frameOf(std::vector<int16_t>(960), {2, 2, 48000}), false);
    filter.process_capture(frameOf(std::vector<int16_t>(960), {2, 2, 48000}), false);
    AudioFramePtr frame = frameOf(std::vector<int16_t>(441, 300), {2, 1, 44100});
    filter.process_capture(frame, false);
    EXPECT_EQ(frame->size, 160u);
    EXPECT_EQ(log_.records("error"), "resample config change, sample_rete:48000->44100, channel_num:2->1\n");
    EXPECT_EQ(log_.count("AudioResample init, conifguration show, sample_reate[44100->8000], channel[1->1]"), 1);
    EXPECT_EQ(log_.count("AudioResample init"), 2);
}

// Captured samples are read as 16-bit whatever the format says, and never
// past the bytes the frame holds.
TEST_F(AudioProcessingFilterTest, CaptureReadsNoMoreThanTheFrameHolds) {
    AudioProcessingFilter filter(kVoice, clock_.clock());
    AudioFramePtr frame = frameOf(std::vector<int16_t>(80, 700), {1, 1, 8000});
    ASSERT_EQ(frame->samples_per_channel, 160u);
    filter.process_capture(frame, false);
    EXPECT_EQ(frame->size, 160u);
}

// The capture buffer holds 1920 bytes (120 ms of the voice format): a longer
// block is cut there, with a log line, never written past.
TEST_F(AudioProcessingFilterTest, ACaptureBlockTooLongForTheBufferIsCut) {
    AudioProcessingFilter filter(kVoice, clock_.clock());
    const std::vector<int16_t> in = media_test::tone(440, 48000, 2, 0.2, 0.5);
    for (bool echo : {false, true}) {
        AudioFramePtr frame = frameOf(in, {2, 2, 48000});
        filter.process_capture(frame, echo);
        EXPECT_EQ(frame->size, 1920u);
        EXPECT_EQ(frame->duration_ms, 120u);
    }
    EXPECT_EQ(log_.count("capture block too long for the capture buffer, samples_per_channel:9600, "
                         "converted only:5760"), 2);
    EXPECT_FALSE(log_.has("echo control skipped"));
}

// The echo canceller reads 10 ms at a time: a shorter captured block is
// converted but not handed to it.
TEST_F(AudioProcessingFilterTest, EchoControlSkipsACaptureBlockShorterThan10Ms) {
    AudioProcessingFilter filter(kVoice, clock_.clock());
    AudioFramePtr frame = frameOf(std::vector<int16_t>(40, 500), kVoice);
    filter.process_capture(frame, true);
    EXPECT_EQ(frame->size, 80u);
    EXPECT_EQ(log_.count("echo control skipped a capture block of 80 bytes, not a whole number of "
                         "10 ms blocks of 160"), 1);
}

struct RenderSizeCase {
    size_t bytes;
    bool accepted;
};

class AudioProcessingRenderSizeTest : public AudioProcessingFilterTest,
                                      public testing::WithParamInterface<RenderSizeCase> {};

// Far-end and playout blocks are whole 10 ms blocks; anything else is
// refused, never read past. Two blocks at once count as two.
TEST_P(AudioProcessingRenderSizeTest, TakesOnlyWhole10MsBlocks) {
    const RenderSizeCase& c = GetParam();
    AudioProcessingFilter filter(kVoice, clock_.clock());
    feedFar(filter);  // the first far-end block rebuilds (the gap since 0)
    log_.clear();
    std::unique_ptr<uint8_t[]> block(new uint8_t[std::max<size_t>(c.bytes, 1)]());
    filter.process_render(block.get(), c.bytes);
    // 250 blocks of far-end audio in all: a 251st rebuilds the apm module.
    for (int i = 0; i < 125; ++i) {
        filter.process_reverse(block.get(), c.bytes);
        clock_.now += 10;
    }
    const int refusals = log_.count("process_reverse refused a block of " + std::to_string(c.bytes) +
                                    " bytes, not a whole number of 10 ms blocks of 160");
    EXPECT_EQ(refusals, c.accepted ? 0 : 125);
    EXPECT_EQ(log_.count("process_render refused a block of"), c.accepted ? 0 : 1);
    if (c.accepted) {
        for (int i = 0; i < 250 - 125 * static_cast<int>(c.bytes / kBlockBytes); ++i) {
            feedFar(filter);
        }
        EXPECT_EQ(rebuilds(), 0);
        feedFar(filter);
        EXPECT_EQ(rebuilds(), 1);
    }
    EXPECT_EQ(rebuilds(), c.accepted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, AudioProcessingRenderSizeTest,
                         testing::Values(RenderSizeCase{160, true}, RenderSizeCase{320, true},
                                         RenderSizeCase{0, false}, RenderSizeCase{80, false},
                                         RenderSizeCase{159, false}, RenderSizeCase{161, false},
                                         RenderSizeCase{240, false}));

TEST_F(AudioProcessingFilterTest, NullBlocksAreRefused) {
    AudioProcessingFilter filter(kVoice, clock_.clock());
    filter.process_reverse(nullptr, 160);
    filter.process_render(nullptr, 160);
    EXPECT_EQ(log_.count("refused a block of 160 bytes"), 2);
}

// Continuous far-end audio rebuilds the apm module on every 251st block,
// after 2510 ms (the count must pass 2500).
TEST_F(AudioProcessingFilterTest, ContinuousFarEndRebuildsOnThe251stBlock) {
    AudioProcessingFilter filter(kVoice, clock_.clock());
    feedFar(filter);  // the first block of the process comes after a gap since 0
    log_.clear();
    for (int i = 0; i < 250; ++i) {
        feedFar(filter);
    }
    EXPECT_EQ(rebuilds(), 0);
    feedFar(filter);
    EXPECT_EQ(rebuilds(), 1);
    for (int i = 0; i < 250; ++i) {
        feedFar(filter);
    }
    EXPECT_EQ(rebuilds(), 1);
    feedFar(filter);
    EXPECT_EQ(rebuilds(), 2);
}

// A pause of 30000 ms still counts as continuous; 30001 ms rebuilds on the
// next block without resetting the far-end count.
TEST_F(AudioProcessingFilterTest, AFarEndGapOfMoreThan30sRebuildsWithoutResettingTheCount) {
    AudioProcessingFilter filter(kVoice, clock_.clock());
    feedFar(filter);
    log_.clear();
    for (int i = 0; i < 99; ++i) {
        feedFar(filter);
    }
    feedFar(filter, 30000);  // 100 blocks counted: 1000 ms
    feedFar(filter, 30001);  // after a 30000 ms pause: continuous, 1010 ms
    EXPECT_EQ(rebuilds(), 0);
    feedFar(filter);  // after 30001 ms: rebuilt, the count stays at 1010 ms
    EXPECT_EQ(rebuilds(), 1);
    for (int i = 0; i < 149; ++i) {
        feedFar(filter);  // up to 2500 ms
    }
    EXPECT_EQ(rebuilds(), 1);
    feedFar(filter);  // 2510 ms
    EXPECT_EQ(rebuilds(), 2);
}

TEST_F(AudioProcessingFilterTest, ProcessFrameTakesTheFramesOwnFormat) {
    AudioProcessingFilter filter(kVoice, clock_.clock());
    AudioFramePtr wide = frameOf(media_test::tone(300, 16000, 1, 0.01, 0.3), {2, 1, 16000});
    filter.process_frame(wide);
    EXPECT_EQ(wide->size, 320u);
    AudioFramePtr shortFrame = frameOf(std::vector<int16_t>(50), {2, 1, 16000});
    filter.process_frame(shortFrame);
    EXPECT_EQ(log_.count("echo control skipped a capture block of 100 bytes"), 1);
}

#if PTT_COUNT_NEW
long allocationsDuring(const std::function<void()>& work) {
    t_newCount = 0;
    t_countNew = true;
    work();
    t_countNew = false;
    return t_newCount;
}
#endif

// The real-time paths allocate nothing after the first block: the capture
// buffer is static and the frame's buffer is reused.
TEST_F(AudioProcessingFilterTest, RealTimePathsAllocateNothingAfterTheFirstBlock) {
#if !PTT_COUNT_NEW
    GTEST_SKIP() << "allocations are counted in the build without sanitizers";
#else
    AudioProcessingFilter filter(kVoice, clock_.clock());
    const std::vector<int16_t> mic = media_test::tone(500, 48000, 2, 1.0, 0.1);
    const std::vector<int16_t> far = media_test::speechLike(8000, 1.0, 4);
    std::vector<AudioFramePtr> frames;
    for (size_t pos = 0; pos + 960 <= mic.size(); pos += 960) {
        frames.push_back(frameOf(std::vector<int16_t>(mic.begin() + pos, mic.begin() + pos + 960), {2, 2, 48000}));
    }
    std::vector<int16_t> block(kBlockSamples);
    auto render = [&](size_t k) {
        std::copy(far.begin() + k * kBlockSamples, far.begin() + (k + 1) * kBlockSamples, block.begin());
        filter.process_reverse(reinterpret_cast<uint8_t*>(block.data()), kBlockBytes);
        filter.process_render(reinterpret_cast<uint8_t*>(block.data()), kBlockBytes);
        clock_.now += 10;
    };
    // The first blocks: the capture resampler, and the engines' first use
    // (the first far-end block of the process rebuilds the apm module).
    for (size_t k = 0; k < 2; ++k) {
        render(k);
        filter.process_capture(frames[k], true);
    }
    EXPECT_EQ(allocationsDuring([&] {
        for (size_t k = 2; k < 50; ++k) {
            filter.process_capture(frames[k], false);
        }
    }), 0);
    // Far-end blocks between two rebuilds. The engines' own processing of
    // played blocks (process_render) and of echo-controlled captured blocks
    // is WebRTC's: its gain control's voice activity detector grows buffers
    // now and then, so those calls are not counted.
    long farEnd = 0;
    for (size_t k = 50; k < 100; ++k) {
        std::copy(far.begin() + k * kBlockSamples, far.begin() + (k + 1) * kBlockSamples, block.begin());
        farEnd += allocationsDuring([&] { filter.process_reverse(reinterpret_cast<uint8_t*>(block.data()), kBlockBytes); });
        filter.process_render(reinterpret_cast<uint8_t*>(block.data()), kBlockBytes);
        clock_.now += 10;
        filter.process_capture(frames[k], true);
    }
    EXPECT_EQ(farEnd, 0);
#endif
}

// Echo measurement. The far end's speech goes out through a simulated echo
// path (delay, attenuation, a reflection, a little noise) into the
// microphone; the filter gets the far end as played blocks and the
// microphone as captured blocks, 10 ms at a time.
struct EchoRun {
    std::vector<double> micEnergy;   // per block: what reached the microphone
    std::vector<double> outEnergy;   // per block: what the filter let through
    std::vector<int16_t> out;
    std::vector<size_t> rebuildBlocks;
};

constexpr int kEchoDelayMs = 60;
constexpr double kEchoGain = 0.5;  // -6 dB
constexpr double kNoiseRms = 30;   // about -61 dBFS
constexpr size_t kConvergeBlocks = 100;  // one second
constexpr size_t kWindowBlocks = 251;  // between two rebuilds

const std::vector<int16_t>& farSpeech() {
    static const std::vector<int16_t> speech = media_test::spokenAt8k(
        "Good morning everyone. This is the dispatcher speaking on the group channel. Please report "
        "your positions one by one, starting with the north team. Keep your messages short and "
        "clear, and wait for the tone before you talk. Thank you, over.");
    return speech;
}

const std::vector<int16_t>& nearSpeech() {
    static const std::vector<int16_t> speech = media_test::spokenAt8k(
        "Copy that, north team here. We are at the old bridge and moving east along the river "
        "road. Two vehicles and four people, everybody is fine. We will call again at noon, when "
        "we reach the camp. Over and out.",
        "en+f3");
    return speech;
}

EchoRun runEchoPath(AudioProcessingFilter& filter, FakeClock& clock, media_test::LogCapture& log,
                    const std::vector<int16_t>& far, const std::vector<int16_t>* near) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0, kNoiseRms);
    const long delay = kEchoDelayMs * 8;
    const size_t blocks = far.size() / kBlockSamples;
    EchoRun run;
    int seen = log.count("apm module init");
    for (size_t k = 0; k < blocks; ++k) {
        std::vector<int16_t> played(far.begin() + k * kBlockSamples, far.begin() + (k + 1) * kBlockSamples);
        filter.process_reverse(reinterpret_cast<uint8_t*>(played.data()), kBlockBytes);
        filter.process_render(reinterpret_cast<uint8_t*>(played.data()), kBlockBytes);
        const int now = log.count("apm module init");
        if (now != seen) {
            run.rebuildBlocks.push_back(k);
            seen = now;
        }
        std::vector<int16_t> mic(kBlockSamples);
        double energy = 0;
        for (size_t i = 0; i < kBlockSamples; ++i) {
            const long n = static_cast<long>(k * kBlockSamples + i) - delay;
            double v = noise(rng);
            if (n >= 0) {
                v += kEchoGain * far[n] + (n >= 12 ? 0.3 * kEchoGain * far[n - 12] : 0.0);
            }
            energy += v * v;
            const size_t j = k * kBlockSamples + i;
            if (near != nullptr && j < near->size()) {
                v += (*near)[j];
            }
            mic[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
        }
        AudioFramePtr frame = frameOf(mic, kVoice);
        frame->total_delay_ms = 40;  // what a device would report, near the true delay
        filter.process_capture(frame, true);
        const std::vector<int16_t> out = samplesOf(*frame);
        run.micEnergy.push_back(energy);
        run.outEnergy.push_back(media_test::rms(out) * media_test::rms(out) * kBlockSamples);
        run.out.insert(run.out.end(), out.begin(), out.end());
        clock.now += 10;
    }
    return run;
}

// The measured part of each window between two rebuilds: from one second
// after the rebuild to the next.
std::vector<std::pair<size_t, size_t>> measuredWindows(const EchoRun& run, size_t blocks) {
    std::vector<std::pair<size_t, size_t>> windows;
    for (size_t i = 0; i < run.rebuildBlocks.size(); ++i) {
        const size_t start = run.rebuildBlocks[i];
        const size_t end = i + 1 < run.rebuildBlocks.size() ? run.rebuildBlocks[i + 1] : blocks;
        if (end - start == kWindowBlocks) {
            windows.emplace_back(start + kConvergeBlocks, end);
        }
    }
    return windows;
}

TEST_F(AudioProcessingFilterTest, ResidualEchoIsAtLeast10DbBelowTheEchoInEveryWindow) {
    const std::vector<int16_t>& far = farSpeech();
    ASSERT_GT(far.size(), 8u * 8000) << "espeak-ng must be installed (scripts/setup.sh)";
    AudioProcessingFilter filter(kVoice, clock_.clock());
    const EchoRun run = runEchoPath(filter, clock_, log_, far, nullptr);
    const auto windows = measuredWindows(run, far.size() / kBlockSamples);
    ASSERT_GE(windows.size(), 3u);
    for (size_t w = 0; w < windows.size(); ++w) {
        double echo = 0, residual = 0;
        for (size_t k = windows[w].first; k < windows[w].second; ++k) {
            echo += run.micEnergy[k];
            residual += run.outEnergy[k];
        }
        const double erle = 10 * std::log10(echo / std::max(residual, 1.0));
        std::cout << "[ figures  ] window " << w << " (blocks " << windows[w].first << "-"
                  << windows[w].second << "): residual echo " << erle << " dB below the echo\n";
        EXPECT_GE(erle, 10.0) << "window " << w;
    }
}

// Near-end speech over the echo: the filter lets the talker through. Its
// level and its envelope (10 ms levels) are compared, not the waveform, which
// the engine's high-pass filter and gain control reshape.
TEST_F(AudioProcessingFilterTest, DoubleTalkKeepsTheNearEndSpeech) {
    const std::vector<int16_t>& far = farSpeech();
    const std::vector<int16_t>& near = nearSpeech();
    ASSERT_GT(near.size(), 8u * 8000) << "espeak-ng must be installed (scripts/setup.sh)";
    AudioProcessingFilter filter(kVoice, clock_.clock());
    const EchoRun run = runEchoPath(filter, clock_, log_, far, &near);
    const auto windows = measuredWindows(run, far.size() / kBlockSamples);
    ASSERT_GE(windows.size(), 3u);
    const double active = 0.01 * 32767;  // -40 dBFS
    for (size_t w = 0; w < windows.size(); ++w) {
        std::vector<int16_t> nearEnvelope, outEnvelope;
        double nearEnergy = 0, outEnergy = 0;
        for (size_t k = windows[w].first; k < windows[w].second; ++k) {
            if (k * kBlockSamples + kBlockSamples > near.size()) {
                break;
            }
            const double nearRms = media_test::rms(&near[k * kBlockSamples], kBlockSamples);
            const double outRms = media_test::rms(&run.out[k * kBlockSamples], kBlockSamples);
            nearEnvelope.push_back(static_cast<int16_t>(nearRms));
            outEnvelope.push_back(static_cast<int16_t>(std::min(outRms, 32767.0)));
            if (nearRms > active) {
                nearEnergy += nearRms * nearRms;
                outEnergy += outRms * outRms;
            }
        }
        if (nearEnergy == 0) {
            continue;
        }
        const double kept = 10 * std::log10(outEnergy / nearEnergy);
        const double envelope = media_test::correlationAt(nearEnvelope, outEnvelope, 0);
        std::cout << "[ figures  ] window " << w << ": near-end speech level " << kept
                  << " dB, envelope correlation " << envelope << "\n";
        EXPECT_GT(kept, -6.0) << "window " << w;
        EXPECT_GT(envelope, 0.7) << "window " << w;
    }
}

// The capture and render threads at once, with rebuilds: one lock over the
// engines and the counters.
TEST_F(AudioProcessingFilterTest, CaptureAndRenderThreadsShareTheEngines) {
    AudioProcessingFilter filter(kVoice, clock_.clock());
    const std::vector<int16_t> far = media_test::speechLike(8000, 6.0, 4);
    const std::vector<int16_t> mic = media_test::tone(500, 48000, 2, 6.0, 0.1);
    std::thread render([&] {
        for (size_t k = 0; k + 1 < far.size() / kBlockSamples; ++k) {
            std::vector<int16_t> block(far.begin() + k * kBlockSamples, far.begin() + (k + 1) * kBlockSamples);
            filter.process_reverse(reinterpret_cast<uint8_t*>(block.data()), kBlockBytes);
            filter.process_render(reinterpret_cast<uint8_t*>(block.data()), kBlockBytes);
            clock_.now += 10;
        }
    });
    size_t converted = 0;
    for (size_t pos = 0; pos + 960 <= mic.size(); pos += 960) {
        AudioFramePtr frame =
            frameOf(std::vector<int16_t>(mic.begin() + pos, mic.begin() + pos + 960), {2, 2, 48000});
        filter.process_capture(frame, true);
        converted += frame->size == kBlockBytes ? 1 : 0;
    }
    render.join();
    EXPECT_EQ(converted, mic.size() / 960);
    EXPECT_EQ(rebuilds(), 1 + 1 + static_cast<int>((far.size() / kBlockSamples - 2) / 251));
}

}  // namespace
