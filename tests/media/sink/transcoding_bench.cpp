// SILK -> MP3 of a 60 s recording, side by side with Debian's lame encoding
// the same PCM (16000 Hz mono, the same bit rate) in the same run.
//
//   build/release/tests/media/sink/media_transcoding_bench
//
// Counters: realtime_x (seconds of recording converted per second),
// lame_realtime_x, and ratio_vs_lame (our time over lame's; 1.2 or less is the
// goal).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/media_test_util.h"
#include "media/mp3_check.h"
#include "media/sink/audio_transcoding.h"

namespace {

using namespace media_test;
using Clock = std::chrono::steady_clock;

constexpr double kSeconds = 60.0;
// The MP3 writer keeps the encoder's default rate for 16000 Hz mono.
constexpr int kBitRateKbps = 24;

struct Inputs {
    std::string dir, silk, pcm16k;
    bool ok = false;
};

const Inputs& inputs() {
    static Inputs in = [] {
        Inputs made;
        made.dir = makeTempDir("ptt_transcoding_bench_");
        made.silk = made.dir + "/recording.silk";
        made.pcm16k = made.dir + "/recording.pcm";
        if (!writeSilkFile(made.silk, speechLike(8000, kSeconds, 1))) {
            return made;
        }
        // lame encodes what our encoder gets: the decoded recording at 16000 Hz.
        const std::vector<int16_t> pcm = resampleMono(decodeSilkFile(made.silk), 8000, 16000);
        std::ofstream(made.pcm16k, std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()),
                   static_cast<std::streamsize>(pcm.size() * 2));
        made.ok = true;
        return made;
    }();
    return in;
}

bool runLame(const std::string& pcm, const std::string& mp3) {
    return runProgram({"lame", "--quiet", "-r", "-s", "16", "-m", "m", "--bitwidth", "16",
                       "--signed", "--little-endian", "--cbr", "-b", std::to_string(kBitRateKbps),
                       pcm, mp3});
}

void BM_SilkToMp3AgainstLame(benchmark::State& state) {
    const Inputs& in = inputs();
    if (!in.ok) {
        state.SkipWithError("cannot make the recording");
        return;
    }
    const std::string ours = in.dir + "/ours.mp3";
    const std::string theirs = in.dir + "/lame.mp3";
    AudioTranscoding transcoding;
    double oursTotal = 0;
    double lameTotal = 0;
    for (auto _ : state) {
        // Interleaved, so both see the same state of a shared machine.
        const auto t0 = Clock::now();
        const bool ok = transcoding.silk_to_mp3(in.silk, ours);
        const auto t1 = Clock::now();
        const bool lameOk = runLame(in.pcm16k, theirs);
        const auto t2 = Clock::now();
        if (!ok || !lameOk) {
            state.SkipWithError(ok ? "lame failed" : "silk_to_mp3 failed");
            return;
        }
        const double oursSec = std::chrono::duration<double>(t1 - t0).count();
        oursTotal += oursSec;
        lameTotal += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(oursSec);
    }
    const double n = static_cast<double>(state.iterations());
    const double kbps = std::filesystem::file_size(ours) * 8 / kSeconds / 1000;
    state.counters["realtime_x"] = kSeconds / (oursTotal / n);
    state.counters["lame_realtime_x"] = kSeconds / (lameTotal / n);
    state.counters["ratio_vs_lame"] = oursTotal / lameTotal;
    state.counters["kbps"] = kbps;
}

BENCHMARK(BM_SilkToMp3AgainstLame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(inputs().dir);
    return 0;
}
