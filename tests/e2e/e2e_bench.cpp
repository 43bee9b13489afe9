// The voice engine in the whole client, timed, on a quiet machine or with
// stress-ng keeping N cores busy:
//   build/release/tests/e2e/e2e_bench [--load=N]
// - talk press: m_record_insome on the GUI thread to the first start packet
//   at the media server (a UDP socket), in one process with the real engine
//   over a private PulseAudio server (p50, p95 in ms);
// - mouth to ear: speech fed into one headless client's microphone to the
//   same speech on the other's speaker, through the stand-in media relay
//   (p50, p95 in ms, one measure a talk spurt);
// - CPU in per cent of one core of a headless client process (as delivered:
//   no logging): idle while signed in with a group session and its
//   heartbeat, while it sends a talk spurt, while it hears one, and idle
//   again once its playout has started.
// Each takes a minute or two: they run in real time.

#include <arpa/inet.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "e2e/hearing.h"
#include "e2e/spurt_stages.h"
#include "e2e/two_clients.h"
#include "media/media_test_util.h"
#include "ptt/ptt_server.h"
#include "ptt/voice_engine_link.h"
#include "support/background_load.h"
#include "support/event_log.h"
#include "support/event_wait.h"
#include "support/percentile.h"
#include "support/pulse_server.h"
#include "support/signal_standin.h"
#include "transport/rtp_packets.h"
#include "transport/udp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

void report(benchmark::State& state, const std::string& name, const std::vector<double>& values) {
    state.counters[name + "_p50"] = percentile(values, 0.50);
    state.counters[name + "_p95"] = percentile(values, 0.95);
    state.counters[name + "_max"] = percentile(values, 1.0);
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The next datagram at the media server that is a packet of a spurt (not a
// heartbeat); none after the wait.
std::shared_ptr<RTPObject> nextPacket(UdpPeer& media) {
    std::string datagram;
    while (media.receive(&datagram)) {
        if (datagram.size() != 16) {
            return rtptest::received(datagram);
        }
    }
    return nullptr;
}

// In this process: the client with the process-wide voice engine, signed in
// to a group whose media server is a plain socket.
void BM_TalkPressToStartPacket(benchmark::State& state) {
    for (auto _ : state) {
        PulseServer sound;
        sound.exportToEnvironment();
        UdpPeer media;
        SignalStandin signal("{\"media_ip\": \"127.0.0.1\", \"media_port\": " +
                             std::to_string(media.address().port()) + "}");
        if (!sound.running() || !signal.ready()) {
            state.SkipWithError("the sound server or the stand-in did not start");
            return;
        }
        auto* voice = new VoiceEngineLink;  // process-wide, like the engine
        PttServer server(QString::fromStdString(signal.address()), voice);
        server.I_InitializeOcx(1001, 7);
        std::string datagram;
        // The group session is raised on the GUI thread.
        if (!waitForEvents([&] { return media.receive(&datagram, nullptr, 0); }, 20000)) {
            state.SkipWithError("no group session");
            return;
        }
        std::vector<double> latencies;
        for (int press = 0; press < state.range(0); ++press) {
            const auto pressed = Clock::now();
            server.m_record_insome();
            const auto start = nextPacket(media);
            const auto arrived = Clock::now();
            if (!start || start->payloadType != 0) {
                state.SkipWithError("no start packet");
                return;
            }
            latencies.push_back(std::chrono::duration<double, std::milli>(arrived - pressed).count());
            waitForEvents([] { return false; }, 300);
            server.m_record_out();
            for (int ends = 0; ends < 3;) {
                const auto packet = nextPacket(media);
                if (!packet) {
                    state.SkipWithError("the spurt did not end");
                    return;
                }
                ends += packet->marker;
            }
            waitForEvents([] { return false; }, 200);
        }
        report(state, "press_to_start_ms", latencies);
    }
}
BENCHMARK(BM_TalkPressToStartPacket)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);

std::vector<int16_t> speech() {
    return spokenSpeech("Hello everybody, this is a talk spurt to the whole group.");
}

// One sentence a spurt, the delay taken where its windows are found, and
// the first word's delay split into its stages (see spurt_stages.h); the
// listener's playout device: its target and reported delay when the word was
// played, and its underflows.
void BM_MouthToEar(benchmark::State& state) {
    for (auto _ : state) {
        const bool verbose = std::getenv("PTT_E2E_VERBOSE") != nullptr;
        TwoClients world(!verbose);
        const std::vector<int16_t> said = speech();
        if (!world.problem().empty() || !world.signIn() || said.empty()) {
            state.SkipWithError(("no two clients: " + world.problem()).c_str());
            return;
        }
        if (verbose) {
            std::cerr << "working directory " << world.dir << std::endl;
        }
        std::vector<double> delays;
        std::map<std::string, std::vector<double>> stages;
        std::map<std::string, int> missing;
        int clipped = 0;
        int underflows = 0;
        int dryBlocks = 0;
        for (int spurt = 0; spurt < state.range(0); ++spurt) {
            TwoClients::Side& speaker = spurt % 2 == 0 ? world.a : world.b;
            TwoClients::Side& listener = spurt % 2 == 0 ? world.b : world.a;
            world.relay->clear();
            listener.peer->command("trace");
            const TwoClients::Spurt done = TwoClients::talk(speaker, listener, said);
            const std::string tracePath = listener.peer->workDir() + "/trace-" +
                                          std::to_string(spurt) + ".bin";
            listener.peer->command("trace " + tracePath);
            const std::vector<int16_t> heardAudio = TwoClients::heard(listener, done);
            const Hearing got = hearing(said, heardAudio);
            if (!done.ok || got.share() < 0.5) {
                state.SkipWithError("a spurt did not come through");
                return;
            }
            clipped += !got.first;
            delays.push_back(TwoClients::mouthToEarMs(speaker, listener, done, got.delay));

            const SpurtStages split = spurtStages(
                said, speaker.mic->writtenAtMs(done.saidBlock), speaker.uin, world.relay->log(),
                readPlayedBlocks(tracePath),
                TwoClients::firstHeardAtMs(listener, done, said));
            underflows += split.underflows;
            dryBlocks += split.dryBlocks;
            stages["latest_arrival"].push_back(split.latestArrival);
            if (!split.missing.empty()) {
                ++missing[split.missing];
            }
            if (split.complete) {
                stages["capture_to_wire"].push_back(split.captureToWire);
                stages["capture_excess"].push_back(split.captureToWire - split.packetAudio);
                stages["relay"].push_back(split.relay);
                stages["wire_to_decode"].push_back(split.wireToDecode);
                stages["ring"].push_back(split.ring);
                stages["device"].push_back(split.device);
                stages["device_target"].push_back(split.targetMs);
                stages["device_reported"].push_back(split.reportedDelayMs);
                stages["allowance"].push_back(split.allowanceMs);
                stages["first_word"].push_back(split.total());
            }
            if (verbose) {
                std::cerr << "spurt " << spurt << ": " << got << "; " << split << std::endl;
            }
            pause(500);
        }
        report(state, "mouth_to_ear_ms", delays);
        for (const auto& [name, values] : stages) {
            state.counters[name + "_p50"] = percentile(values, 0.50);
            state.counters[name + "_p95"] = percentile(values, 0.95);
        }
        state.counters["first_window_missing"] = clipped;
        for (const auto& [why, count] : missing) {
            std::string name = "first_" + why;
            std::replace(name.begin(), name.end(), ' ', '_');
            state.counters[name] = count;
        }
        state.counters["underflows"] = underflows;
        state.counters["dry_blocks"] = dryBlocks;
    }
}
BENCHMARK(BM_MouthToEar)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

// Per cent of one core a process used over a stretch of time.
class CpuMeter {
public:
    explicit CpuMeter(const Peer& peer) : peer_(peer), cpu_(peer.cpuSeconds()), at_(Clock::now()) {}
    double percent() const {
        const double wall = std::chrono::duration<double>(Clock::now() - at_).count();
        return 100.0 * (peer_.cpuSeconds() - cpu_) / wall;
    }

private:
    const Peer& peer_;
    const double cpu_;
    const Clock::time_point at_;
};

void BM_ClientCpu(benchmark::State& state) {
    for (auto _ : state) {
        TwoClients world(true);
        if (!world.problem().empty() || !world.signIn()) {
            state.SkipWithError(("no two clients: " + world.problem()).c_str());
            return;
        }
        pause(2000);
        {
            CpuMeter a(*world.a.peer);
            CpuMeter b(*world.b.peer);
            pause(20000);
            state.counters["idle_signed_in_pct"] = std::max(a.percent(), b.percent());
        }
        // Ten seconds of talk, the sentence said over and over.
        std::vector<int16_t> said;
        const std::vector<int16_t> sentence = speech();
        while (said.size() < 8000 * 10) {
            said.insert(said.end(), sentence.begin(), sentence.end());
        }
        world.a.peer->command("press");
        pause(1000);
        CpuMeter talking(*world.a.peer);
        CpuMeter hearing(*world.b.peer);
        world.a.mic->say(media_test::resampleMono(said, 8000, TimedRecorder::kRate));
        eventually([&] { return world.a.mic->done(); });
        state.counters["talk_spurt_pct"] = talking.percent();
        state.counters["heard_spurt_pct"] = hearing.percent();
        const size_t mark = world.b.peer->mark();
        world.a.peer->command("release");
        world.b.peer->waitPage(kPlayoutStopped, mark);
        pause(2000);
        // The playout device keeps running once it has played.
        CpuMeter after(*world.b.peer);
        pause(20000);
        state.counters["idle_after_heard_pct"] = after.percent();
    }
}
BENCHMARK(BM_ClientCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    auto load = std::make_unique<BackgroundLoad>(BackgroundLoad::takeArgument(&argc, argv));
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Ended here: the process ends below without destructors, and the load's
    // workers would outlive it.
    load.reset();
    benchmark::Shutdown();
    // The process-wide voice engine is never stopped.
    std::fflush(nullptr);
    std::_Exit(0);
}
