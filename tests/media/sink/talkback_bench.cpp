// Benchmarks of the talk-back recorder (built, not run by ctest):
// - BM_MixTick: one 10 ms tick, one block of each side fed, mixed and
//   written to both files (MP3 and SILK);
// - BM_RecordingCpuShare: the recorder on its own 10 ms timer for 10 s with
//   both sides fed every 10 ms from their own threads, as the capture and
//   render threads do; cpu_share_pct is the recorder's CPU time (mix thread
//   and the feed calls) per wall-clock time, in percent of one core.
//
// Run: build/release/tests/media/sink/media_talkback_bench

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/task_thread.h"
#include "media/device/media_global.h"
#include "media/media_test_util.h"
#include "media/sink/talkback_record.h"

namespace {

constexpr AudioFormat kVoice{2, 1, 8000};
constexpr size_t kBlockSamples = 80;

int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Speech {
    std::vector<int16_t> nearPcm = media_test::speechLike(8000, 10.0, 1);
    std::vector<int16_t> farPcm = media_test::speechLike(8000, 10.0, 2);
    const uint8_t* block(const std::vector<int16_t>& pcm, size_t i) const {
        const size_t blocks = pcm.size() / kBlockSamples;
        return reinterpret_cast<const uint8_t*>(pcm.data() + (i % blocks) * kBlockSamples);
    }
};

TalkbackSettings benchSettings(const std::string& dir, int64_t mixIntervalMs) {
    TalkbackSettings settings;
    settings.recordDir = dir;
    settings.mixIntervalMs = mixIntervalMs;
    settings.uploadIntervalMs = 0;
    return settings;
}

void BM_MixTick(benchmark::State& state) {
    const std::string dir = media_test::makeTempDir("ptt_talkback_bench_") + "/";
    const Speech speech;
    {
        TalkbackRecord recorder(kVoice, benchSettings(dir, 0));
        recorder.start();
        size_t i = 0;
        for (auto _ : state) {
            recorder.feed_near(speech.block(speech.nearPcm, i), kBlockSamples * 2);
            recorder.feed_far(speech.block(speech.farPcm, i), kBlockSamples * 2);
            recorder.mix_tick();
            ++i;
        }
        recorder.stop();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MixTick)->Unit(benchmark::kMicrosecond);

void BM_RecordingCpuShare(benchmark::State& state) {
    const std::string dir = media_test::makeTempDir("ptt_talkback_bench_") + "/";
    const Speech speech;
    TaskThread* handle = MediaGlobal::instance()->handle_thread();
    for (auto _ : state) {
        TalkbackRecord recorder(kVoice, benchSettings(dir, 10));
        std::atomic<int64_t> feedNs{0};
        const auto begin = std::chrono::steady_clock::now();
        const int64_t mixBefore = handle->syncInvoke(threadCpuNs);
        recorder.start();
        auto feeder = [&](bool far) {
            int64_t spent = 0;
            for (size_t b = 0; b < 1000; ++b) {
                std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * b));
                const int64_t t0 = threadCpuNs();
                if (far) {
                    recorder.feed_far(speech.block(speech.farPcm, b), kBlockSamples * 2);
                } else {
                    recorder.feed_near(speech.block(speech.nearPcm, b), kBlockSamples * 2);
                }
                spent += threadCpuNs() - t0;
            }
            feedNs += spent;
        };
        std::thread nearThread(feeder, false);
        std::thread farThread(feeder, true);
        nearThread.join();
        farThread.join();
        recorder.stop();
        const int64_t mixNs = handle->syncInvoke(threadCpuNs) - mixBefore;
        const double wallNs =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - begin)
                                    .count());
        state.counters["cpu_share_pct"] = 100.0 * static_cast<double>(mixNs + feedNs) / wallNs;
        state.counters["mixed_blocks"] = static_cast<double>(recorder.mixed_blocks());
        state.counters["us_per_block"] =
            static_cast<double>(mixNs) / 1000.0 / static_cast<double>(recorder.mixed_blocks());
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordingCpuShare)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // No sound is needed: the audio context finds no sound server.
    setenv("PULSE_SERVER", "unix:/nonexistent/ptt-talkback-bench", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
