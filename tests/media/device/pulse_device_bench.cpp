// Timing of the PulseAudio audio device module against a private server, on
// a quiet machine or with stress-ng keeping N cores busy:
//   build/release/tests/media/device/media_pulse_device_bench [--load=N]
// (one benchmark: --benchmark_filter=BM_PeriodicRenderStall, for instance).
// Every figure is in milliseconds unless its name says otherwise:
// - capture/playout jitter: how far each callback's period strays from
//   10 ms (p50, p99 of |period - 10 ms|);
// - capture latency: a tone step written into the pipe source to the first
//   capture callback that carries it;
// - stop: how long StopRecording takes while capture runs;
// - round trip: a click played by the module to the capture callback that
//   brings it back through the sink's monitor, with the total delay the
//   module reported for that block beside it, at the playout's starting
//   target (20 ms) and at a raised one (120 ms);
// - echo: speech played by the module and captured back through the sink's
//   monitor, with the device manager's processing in record mode 1 (the
//   played blocks as the echo canceller's far end, the captured ones with
//   the module's total delay): how far below the echo the residual is, in dB,
//   per window between two rebuilds of the echo canceller (from one second
//   after the rebuild), at both targets;
// - playout target: the target length over a minute of playout with the
//   client's latency policy (PlayoutLatencyPolicy): its mean and highest
//   value, how often it stepped down, and the underflows that raised it;
// - periodic render stall: the render callback stalls 25 ms once a second
//   (a machine that holds a 40 ms target but not 20 ms) for six minutes
//   with the client's latency policy: the underflows and the mean target in
//   each minute of the run (underflows_m1 ... m6, target_ms_m1 ... m6), the
//   seconds spent at each target (s_at_20ms ...) and how often it stepped
//   down;
// - server hang: the sound server stopped (SIGSTOP) for 1, 4 and 40 s
//   during playout, then resumed: the target before the hang, 0.5 s and 5 s
//   after the resumption and the highest it reached, the underflow
//   callbacks within a second of the resumption and in all from the hang
//   on, and the seconds until the target
//   was back where it was before the hang (s_back; -1: not within 300 s);
// - machine stalls: how late a 1 ms sleep of this process wakes, over 20 s
//   (p99, p999, the longest, and how many a minute came more than 30 ms
//   late): a machine that stalls its threads for tens of milliseconds
//   underflows the playout at any target below that, stall benchmark or
//   not, so read the playout target figures beside it;
// - idle playout CPU: this process's CPU time while it plays silence, in
//   per cent of one core, against PulseAudio's own pacat playing silence
//   with the same buffer settings (the server's CPU beside each).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "media/base/audio_frame.h"
#include "media/base/audio_resample.h"
#include "media/device/pulse_audio_device_module.h"
#include "media/filter/audio_processing.h"
#include "media/media_test_util.h"
#include "media/device/pulse_test_transport.h"
#include "support/background_load.h"
#include "support/child_process.h"
#include "support/percentile.h"
#include "support/pulse_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// |period - 10 ms| of consecutive callbacks, one per 10 ms block (a
// callback that came in the same burst as the previous one counts as 10 ms
// early).
std::vector<double> jitter(const std::vector<Clock::time_point>& times) {
    std::vector<double> out;
    for (size_t i = 1; i < times.size(); ++i) {
        out.push_back(std::abs(ms(times[i] - times[i - 1]) - 10.0));
    }
    return out;
}

void report(benchmark::State& state, const char* name, const std::vector<double>& values) {
    state.counters[std::string(name) + "_p50"] = percentile(values, 0.50);
    state.counters[std::string(name) + "_p99"] = percentile(values, 0.99);
}

struct Bench {
    explicit Bench(PulseServerOptions options, const PlayoutLatencyPolicy& latency = {})
        : server(std::move(options)) {
        adm = PulseAudioDeviceModule::create(server.address(), latency);
        adm->Init();
        adm->RegisterAudioCallback(&transport);
    }
    ~Bench() { adm->Terminate(); }
    bool startRecording(uint16_t index = 0) {
        return adm->SetRecordingDevice(index) == 0 && adm->InitRecording() == 0 &&
               adm->StartRecording() == 0;
    }
    bool startPlayout() {
        return adm->InitPlayout() == 0 && adm->StartPlayout() == 0;
    }
    PulseServer server;
    TestTransport transport;
    rtc::scoped_refptr<PulseAudioDeviceModule> adm;
};

constexpr auto kRun = std::chrono::seconds(10);

void BM_CaptureJitter(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench(PulseServerOptions{});
        bench.server.startFeed([](int16_t* block, uint64_t) { block[0] = 1; });
        if (!bench.startRecording()) {
            state.SkipWithError("capture did not start");
            return;
        }
        std::this_thread::sleep_for(kRun);
        bench.adm->StopRecording();
        std::vector<Clock::time_point> times;
        for (const auto& c : bench.transport.captured()) {
            times.push_back(c.at);
        }
        report(state, "jitter_ms", jitter(times));
        state.counters["blocks"] = static_cast<double>(times.size());
    }
}
BENCHMARK(BM_CaptureJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlayoutJitter(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench(PulseServerOptions{});
        if (!bench.startPlayout()) {
            state.SkipWithError("playout did not start");
            return;
        }
        std::this_thread::sleep_for(kRun);
        bench.adm->StopPlayout();
        const auto times = bench.transport.playTimes();
        report(state, "jitter_ms", jitter(times));
        state.counters["blocks"] = static_cast<double>(times.size());
        state.counters["underruns"] = bench.adm->GetPlayoutUnderrunCount();
    }
}
BENCHMARK(BM_PlayoutJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

// A minute of playout with the client's latency policy, the target read
// every 100 ms.
void BM_PlayoutTarget(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench(PulseServerOptions{});
        if (!bench.startPlayout()) {
            state.SkipWithError("playout did not start");
            return;
        }
        std::vector<double> targets;
        int lowered = 0;
        uint32_t last = bench.adm->playoutTargetMs();
        for (int i = 0; i < 600; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const uint32_t now = bench.adm->playoutTargetMs();
            lowered += now < last;
            last = now;
            targets.push_back(now);
        }
        bench.adm->StopPlayout();
        double sum = 0;
        for (double t : targets) {
            sum += t;
        }
        state.counters["target_mean_ms"] = sum / static_cast<double>(targets.size());
        state.counters["target_max_ms"] = percentile(targets, 1.0);
        state.counters["steps_down"] = lowered;
        state.counters["underruns"] = bench.adm->GetPlayoutUnderrunCount();
    }
}
BENCHMARK(BM_PlayoutTarget)->Iterations(1)->Unit(benchmark::kMillisecond);

// The render callback stalls 25 ms once a second, on the playout thread,
// for state.range(0) minutes; target and underflows read every 100 ms.
void BM_PeriodicRenderStall(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench(PulseServerOptions{});
        bench.transport.playoutHook = [next = Clock::now() + std::chrono::seconds(1)]() mutable {
            const auto now = Clock::now();
            if (now >= next) {
                next = now + std::chrono::seconds(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        };
        if (!bench.startPlayout()) {
            state.SkipWithError("playout did not start");
            return;
        }
        constexpr auto kTick = std::chrono::milliseconds(100);
        constexpr int kTicksAMinute = 600;
        std::map<uint32_t, int> ticksAt;
        int lowered = 0;
        uint32_t last = bench.adm->playoutTargetMs();
        auto tick = Clock::now();
        for (int64_t minute = 1; minute <= state.range(0); ++minute) {
            const int before = bench.adm->GetPlayoutUnderrunCount();
            double sum = 0;
            for (int i = 0; i < kTicksAMinute; ++i) {
                tick += kTick;
                std::this_thread::sleep_until(tick);
                const uint32_t now = bench.adm->playoutTargetMs();
                lowered += now < last;
                last = now;
                sum += now;
                ++ticksAt[now];
            }
            const std::string m = "_m" + std::to_string(minute);
            state.counters["underflows" + m] = bench.adm->GetPlayoutUnderrunCount() - before;
            state.counters["target_ms" + m] = sum / kTicksAMinute;
        }
        bench.adm->StopPlayout();
        for (const auto& [target, ticks] : ticksAt) {
            state.counters["s_at_" + std::to_string(target) + "ms"] =
                ticks * std::chrono::duration<double>(kTick).count();
        }
        state.counters["steps_down"] = lowered;
        state.counters["underflows"] = bench.adm->GetPlayoutUnderrunCount();
    }
}
BENCHMARK(BM_PeriodicRenderStall)->Arg(6)->Iterations(1)->Unit(benchmark::kSecond);

// The server stopped for state.range(0) seconds once playout has gone 3 s
// without an underflow (or after a minute of waiting for that: calm_before
// 0), then resumed; the target read every 10 ms from the resumption until it
// is back where it was before the hang (for at least 5 s, at most 300 s).
void BM_ServerHang(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench(PulseServerOptions{});
        if (!bench.startPlayout()) {
            state.SkipWithError("playout did not start");
            return;
        }
        const auto settleUntil = Clock::now() + std::chrono::minutes(1);
        auto calmSince = Clock::now();
        while (Clock::now() - calmSince < std::chrono::seconds(3) && Clock::now() < settleUntil) {
            const int underflows = bench.adm->GetPlayoutUnderrunCount();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (bench.adm->GetPlayoutUnderrunCount() != underflows) {
                calmSince = Clock::now();
            }
        }
        state.counters["calm_before"] = Clock::now() - calmSince >= std::chrono::seconds(3);
        const uint32_t start = bench.adm->playoutTargetMs();
        const int before = bench.adm->GetPlayoutUnderrunCount();
        kill(bench.server.pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
        kill(bench.server.pid(), SIGCONT);
        const auto resumed = Clock::now();

        double at500ms = 0, at5s = 0, highest = 0, back = -1, burst = -1;
        bool rose = false;
        for (auto t = resumed; t - resumed < std::chrono::seconds(300);) {
            t += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(t);
            const auto since = Clock::now() - resumed;
            const uint32_t target = bench.adm->playoutTargetMs();
            highest = std::max<double>(highest, target);
            rose = rose || target > start;
            if (at500ms == 0 && since >= std::chrono::milliseconds(500)) {
                at500ms = target;
            }
            if (burst < 0 && since >= std::chrono::seconds(1)) {
                burst = bench.adm->GetPlayoutUnderrunCount() - before;
            }
            if (at5s == 0 && since >= std::chrono::seconds(5)) {
                at5s = target;
            }
            if (back < 0 && rose && target <= start) {
                back = std::chrono::duration<double>(since).count();
            }
            if (at5s != 0 && (back >= 0 || !rose)) {
                break;
            }
        }
        state.counters["target_ms_before"] = start;
        state.counters["target_ms_0.5s"] = at500ms;
        state.counters["target_ms_5s"] = at5s;
        state.counters["target_ms_max"] = highest;
        state.counters["underflows_1s"] = burst;
        state.counters["underflows"] = bench.adm->GetPlayoutUnderrunCount() - before;
        state.counters["s_back"] = rose ? back : 0;
        bench.adm->StopPlayout();
    }
}
BENCHMARK(BM_ServerHang)->Arg(1)->Arg(4)->Arg(40)->Iterations(1)->Unit(benchmark::kSecond);

// 1 ms sleeps for 20 s, and how late each woke.
void BM_MachineStalls(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<double> late;
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            late.push_back(ms(Clock::now() - t0) - 1.0);
        }
        state.counters["late_ms_p99"] = percentile(late, 0.99);
        state.counters["late_ms_p999"] = percentile(late, 0.999);
        state.counters["late_ms_max"] = percentile(late, 1.0);
        state.counters["over_30ms_a_min"] =
            3.0 * static_cast<double>(std::count_if(late.begin(), late.end(),
                                                    [](double l) { return l > 30; }));
    }
}
BENCHMARK(BM_MachineStalls)->Iterations(1)->Unit(benchmark::kSecond);

// Steps of a 1 kHz tone (200 ms on, 300 ms off) in the pipe source.
void BM_CaptureLatency(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench(PulseServerOptions{});
        std::mutex mutex;
        std::vector<Clock::time_point> stepWritten;
        std::vector<Clock::time_point> stepHeard;
        bool inTone = false;
        constexpr uint64_t kCycle = 50;
        constexpr uint64_t kOn = 20;
        bench.server.startFeed(
            [](int16_t* block, uint64_t index) {
                if (index % kCycle < kOn && index >= kCycle) {
                    for (size_t i = 0; i < PulseServer::kFeedBlockSamples; ++i) {
                        block[i] = static_cast<int16_t>(
                            8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000));
                    }
                }
            },
            [&](uint64_t index) {
                if (index % kCycle == 0 && index >= kCycle) {
                    std::lock_guard<std::mutex> lock(mutex);
                    stepWritten.push_back(Clock::now());
                }
            });
        bench.transport.captureHook = [&] {};
        if (!bench.startRecording()) {
            state.SkipWithError("capture did not start");
            return;
        }
        // Watch the captured samples as they arrive.
        size_t seen = 0;
        const auto end = Clock::now() + kRun;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto captured = bench.transport.captured();
            const auto samples = bench.transport.capturedSamples();
            for (; seen < captured.size(); ++seen) {
                bool loud = false;
                for (size_t i = seen * 480; i < (seen + 1) * 480 && i < samples.size(); ++i) {
                    loud = loud || std::abs(samples[i]) > 1000;
                }
                if (loud && !inTone) {
                    stepHeard.push_back(captured[seen].at);
                }
                inTone = loud;
            }
        }
        bench.adm->StopRecording();
        bench.server.stopFeed();
        std::vector<double> latencies;
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < std::min(stepWritten.size(), stepHeard.size()); ++i) {
            latencies.push_back(ms(stepHeard[i] - stepWritten[i]));
        }
        report(state, "latency_ms", latencies);
        state.counters["steps"] = static_cast<double>(latencies.size());
    }
}
BENCHMARK(BM_CaptureLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// A playout that starts at targetMs and stays there.
PlayoutLatencyPolicy fixedTarget(uint32_t targetMs) {
    PlayoutLatencyPolicy policy;
    policy.startMs = targetMs;
    policy.maxMs = std::max(targetMs, policy.maxMs);
    policy.calmStretch = std::chrono::hours(1);
    return policy;
}

// A server whose default source brings back what its sink played.
PulseServerOptions loopedBack() {
    PulseServerOptions options;
    options.loopSource = true;
    options.defaultSource = PulseServer::kLoopSource;
    return options;
}

// Clicks of 10 ms every 500 ms, played by the module and captured back from
// "loop", the plain source over the sink's monitor.
void BM_RoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench(loopedBack(), fixedTarget(static_cast<uint32_t>(state.range(0))));
        std::mutex mutex;
        std::vector<Clock::time_point> clickPlayed;
        bench.transport.play([&](int16_t* block, size_t frames, size_t channels, uint64_t index) {
            if (index % 50 != 0 || index == 0) {
                return;
            }
            for (size_t i = 0; i < frames * channels; ++i) {
                block[i] = 12000;
            }
            std::lock_guard<std::mutex> lock(mutex);
            clickPlayed.push_back(Clock::now());
        });
        if (!bench.startPlayout() || !bench.startRecording()) {
            state.SkipWithError("streams did not start");
            return;
        }
        std::this_thread::sleep_for(kRun);
        bench.adm->StopRecording();
        bench.adm->StopPlayout();
        const auto captured = bench.transport.captured();
        const auto samples = bench.transport.capturedSamples();
        std::vector<Clock::time_point> clickHeard;
        std::vector<double> reported;
        bool inClick = false;
        for (size_t b = 0; b < captured.size(); ++b) {
            bool loud = false;
            for (size_t i = b * 480; i < (b + 1) * 480; ++i) {
                loud = loud || samples[i] > 6000;
            }
            if (loud && !inClick) {
                clickHeard.push_back(captured[b].at);
                reported.push_back(captured[b].delayMs);
            }
            inClick = loud;
        }
        std::vector<double> trips;
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < std::min(clickPlayed.size(), clickHeard.size()); ++i) {
            trips.push_back(ms(clickHeard[i] - clickPlayed[i]));
        }
        report(state, "round_trip_ms", trips);
        report(state, "reported_delay_ms", reported);
        state.counters["clicks"] = static_cast<double>(trips.size());
        state.counters["target_ms"] = bench.adm->playoutTargetMs();
    }
}
BENCHMARK(BM_RoundTrip)->Arg(20)->Arg(120)->Iterations(1)->Unit(benchmark::kMillisecond);

// The device manager's chain in record mode 1 over the module: every played
// block (8000 Hz mono, the far end) goes to the echo canceller before it is
// played; every captured block goes through it with the module's total
// delay. A second filter only converts the captured blocks, for the echo as
// it reached the microphone.
class EchoTransport : public webrtc::AudioTransport {
public:
    explicit EchoTransport(std::vector<int16_t> far)
        : far_(std::move(far)),
          toDevice_(ResampleConfig{1, 8000, 1, 2, 48000, 1}),
          echoFilter_(kVoice),
          plainFilter_(kVoice) {
        toDevice_.init();
    }

    int32_t RecordedDataIsAvailable(const void* audio, size_t samples, size_t bytesPerFrame,
                                    size_t channels, uint32_t rate, uint32_t delayMs, int32_t,
                                    uint32_t, bool, uint32_t&) override {
        const AudioFormat format{static_cast<int32_t>(bytesPerFrame / channels),
                                 static_cast<int32_t>(channels), static_cast<int32_t>(rate)};
        const auto* bytes = static_cast<const uint8_t*>(audio);
        auto echo = std::make_shared<AudioFrame>(format, bytes, samples * bytesPerFrame);
        auto plain = std::make_shared<AudioFrame>(format, bytes, samples * bytesPerFrame);
        echo->total_delay_ms = delayMs;
        echoFilter_.process_capture(echo, true);
        plainFilter_.process_capture(plain, false);
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_.push_back({Clock::now(), energy(*plain), energy(*echo)});
        return 0;
    }

    int32_t NeedMorePlayData(size_t samples, size_t, size_t, uint32_t, void* audio,
                             size_t& samplesOut, int64_t*, int64_t*) override {
        std::vector<int16_t> block(80);
        for (int16_t& s : block) {
            s = far_[at_++ % far_.size()];
        }
        auto* bytes = reinterpret_cast<uint8_t*>(block.data());
        echoFilter_.process_reverse(bytes, block.size() * 2);
        echoFilter_.process_render(bytes, block.size() * 2);
        // The filter rebuilds its echo canceller on its first far-end block
        // and after every 2510 ms of them.
        if (farBlocks_++ % 251 == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            rebuilds_.push_back(Clock::now());
        }
        toDevice_.convert(bytes, static_cast<int>(block.size()), static_cast<uint8_t*>(audio));
        samplesOut = samples * 2;
        return 0;
    }

    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

    // Residual echo below the echo, in dB, per window between two rebuilds
    // (from a second after the rebuild on).
    std::vector<double> attenuation() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<double> out;
        for (size_t w = 0; w + 1 < rebuilds_.size(); ++w) {
            double echo = 0, residual = 0;
            for (const Block& b : blocks_) {
                if (b.at >= rebuilds_[w] + std::chrono::seconds(1) && b.at < rebuilds_[w + 1]) {
                    echo += b.echo;
                    residual += b.residual;
                }
            }
            if (echo > 0) {
                out.push_back(10 * std::log10(echo / std::max(residual, 1.0)));
            }
        }
        return out;
    }

private:
    static constexpr AudioFormat kVoice{2, 1, 8000};
    struct Block {
        Clock::time_point at;
        double echo;
        double residual;
    };
    static double energy(const AudioFrame& frame) {
        const auto* s = reinterpret_cast<const int16_t*>(frame.data.get());
        double sum = 0;
        for (uint64_t i = 0; i < frame.size / 2; ++i) {
            sum += static_cast<double>(s[i]) * s[i];
        }
        return sum;
    }

    const std::vector<int16_t> far_;
    size_t at_ = 0;
    uint64_t farBlocks_ = 0;
    AudioResample toDevice_;
    AudioProcessingFilter echoFilter_;
    AudioProcessingFilter plainFilter_;
    std::mutex mutex_;
    std::vector<Block> blocks_;
    std::vector<Clock::time_point> rebuilds_;
};

void BM_EchoThroughTheDevice(benchmark::State& state) {
    for (auto _ : state) {
        const std::vector<int16_t> far = media_test::spokenAt8k(
            "Good morning everyone. This is the dispatcher speaking on the group channel. Please "
            "report your positions one by one, starting with the north team. Keep your messages "
            "short and clear, and wait for the tone before you talk. Thank you, over.");
        if (far.empty()) {
            state.SkipWithError("espeak-ng did not speak");
            return;
        }
        Bench bench(loopedBack(), fixedTarget(static_cast<uint32_t>(state.range(0))));
        EchoTransport echo(far);
        bench.adm->RegisterAudioCallback(&echo);
        if (!bench.startPlayout() || !bench.startRecording()) {
            state.SkipWithError("streams did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(20));
        bench.adm->StopRecording();
        bench.adm->StopPlayout();
        const std::vector<double> db = echo.attenuation();
        state.counters["attenuation_db_p50"] = percentile(db, 0.5);
        state.counters["attenuation_db_min"] = percentile(db, 0.0);
        state.counters["windows"] = static_cast<double>(db.size());
        state.counters["target_ms"] = bench.adm->playoutTargetMs();
        state.counters["underruns"] = bench.adm->GetPlayoutUnderrunCount();
    }
}
BENCHMARK(BM_EchoThroughTheDevice)->Arg(20)->Arg(120)->Iterations(1)->Unit(benchmark::kMillisecond);

// How long StopRecording takes (the GUI thread waits for it at every talk
// release): capture started and stopped again and again.
void BM_StopRecording(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench(PulseServerOptions{});
        bench.server.startFeed([](int16_t* block, uint64_t) { block[0] = 1; });
        std::vector<double> stops;
        for (int cycle = 0; cycle < 50; ++cycle) {
            bench.transport.reset();
            if (!bench.startRecording()) {
                state.SkipWithError("capture did not start");
                return;
            }
            while (bench.transport.capturedBlocks() < 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const auto t0 = Clock::now();
            bench.adm->StopRecording();
            stops.push_back(ms(Clock::now() - t0));
        }
        report(state, "stop_ms", stops);
    }
}
BENCHMARK(BM_StopRecording)->Iterations(1)->Unit(benchmark::kMillisecond);

// Seconds a process has run on a CPU, all its threads, from their
// schedstat (nanoseconds).
double cpuSeconds(const std::string& pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        double ns = 0;
        if (stat >> ns) {
            total += ns;
        }
    }
    return total / 1e9;
}

// Per cent of one core that each task used over kRun.
std::vector<double> cpuPercent(const std::vector<std::string>& tasks) {
    std::vector<double> before;
    for (const auto& t : tasks) {
        before.push_back(cpuSeconds(t));
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kRun);
    const double wall = ms(Clock::now() - t0) / 1000;
    std::vector<double> out;
    for (size_t i = 0; i < tasks.size(); ++i) {
        out.push_back(100 * (cpuSeconds(tasks[i]) - before[i]) / wall);
    }
    return out;
}

// Playout of silence that never stops, as in the client: this process's
// CPU (the module's main loop and playout threads), then, as the baseline,
// PulseAudio's own pacat playing silence with the same buffer settings
// (20 ms target, 10 ms requests) to the same server.
// Plays silence and keeps nothing, as AudioDevice does without a frame.
class SilentTransport : public webrtc::AudioTransport {
public:
    int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t,
                                    int32_t, uint32_t, bool, uint32_t&) override {
        return 0;
    }
    int32_t NeedMorePlayData(size_t samples, size_t bytesPerFrame, size_t channels, uint32_t,
                             void* audio, size_t& samplesOut, int64_t*, int64_t*) override {
        std::memset(audio, 0, samples * bytesPerFrame);
        samplesOut = samples * channels;
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

void BM_IdlePlayoutCpu(benchmark::State& state) {
    for (auto _ : state) {
        Bench bench(PulseServerOptions{});
        SilentTransport silent;
        bench.adm->RegisterAudioCallback(&silent);
        const std::string server = std::to_string(bench.server.pid());
        if (!bench.startPlayout()) {
            state.SkipWithError("playout did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // settle
        const auto ours = cpuPercent({std::to_string(getpid()), server});
        bench.adm->StopPlayout();
        state.counters["client_cpu_percent"] = ours[0];
        state.counters["server_cpu_percent"] = ours[1];
        state.counters["underruns"] = bench.adm->GetPlayoutUnderrunCount();

        ChildProcess pacat({"/usr/bin/pacat", "--server=" + bench.server.address(), "--raw",
                            "--format=s16le", "--rate=48000", "--channels=2",
                            "--latency-msec=20", "--process-time-msec=10", "/dev/zero"},
                           "");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto baseline = cpuPercent({std::to_string(pacat.pid()), server});
        state.counters["pacat_cpu_percent"] = baseline[0];
        state.counters["pacat_server_cpu_percent"] = baseline[1];
        state.counters["client_to_pacat"] = ours[0] / baseline[0];
    }
}
BENCHMARK(BM_IdlePlayoutCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const BackgroundLoad load(BackgroundLoad::takeArgument(&argc, argv));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
