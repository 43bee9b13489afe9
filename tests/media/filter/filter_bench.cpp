// The processing filter per 10 ms block: a 48 kHz stereo capture block with
// echo control off and on (the far-end block of the same 10 ms fed outside
// the timing), and a played block through the far-end and gain-control paths.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/logger.h"
#include "media/filter/audio_processing.h"
#include "media/media_test_util.h"
#include "rtc_base/logging.h"

namespace {

struct Audio {
    std::vector<int16_t> mic = media_test::tone(500, 48000, 2, 5.0, 0.1);
    std::vector<int16_t> far = media_test::speechLike(8000, 5.0, 2);
    size_t blocks() const { return far.size() / 80; }
};

const Audio& audio() {
    static const Audio a = [] {
        Logger::instance()->setThreshold(kLogOff);
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        return Audio();
    }();
    return a;
}

void BM_FilterCapture(benchmark::State& state) {
    const bool echo = state.range(0) != 0;
    const Audio& a = audio();
    int64_t now = 1'000'000;
    AudioProcessingFilter filter({2, 1, 8000}, [&now] { return now; });
    auto frame = std::make_shared<AudioFrame>(AudioFormat{2, 2, 48000}, 1920);
    std::vector<int16_t> played(80);
    size_t k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        frame->assign({2, 2, 48000}, reinterpret_cast<const uint8_t*>(&a.mic[k * 960]), 1920);
        if (echo) {
            std::copy(a.far.begin() + k * 80, a.far.begin() + (k + 1) * 80, played.begin());
            filter.process_reverse(reinterpret_cast<uint8_t*>(played.data()), 160);
            now += 10;
        }
        k = (k + 1) % a.blocks();
        state.ResumeTiming();
        filter.process_capture(frame, echo);
    }
}
BENCHMARK(BM_FilterCapture)->ArgName("aec")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Far-end (apm module, with its rebuild every 251 blocks) and gain control
// (agc module) of one played block.
void BM_FilterPlayedBlock(benchmark::State& state) {
    const Audio& a = audio();
    int64_t now = 1'000'000;
    AudioProcessingFilter filter({2, 1, 8000}, [&now] { return now; });
    std::vector<int16_t> played(80);
    size_t k = 0;
    for (auto _ : state) {
        std::copy(a.far.begin() + k * 80, a.far.begin() + (k + 1) * 80, played.begin());
        filter.process_reverse(reinterpret_cast<uint8_t*>(played.data()), 160);
        filter.process_render(reinterpret_cast<uint8_t*>(played.data()), 160);
        now += 10;
        k = (k + 1) % a.blocks();
    }
}
BENCHMARK(BM_FilterPlayedBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
