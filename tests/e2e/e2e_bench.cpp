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
//   again once its playout has started;
// - a listener whose sound server hangs (its process stopped): its talk
//   press to its start packet and its release to its end packet at the
//   relay, with the server up and while it hangs as two others talk to it;
//   the time its incoming trigger waits for the play scheduler meanwhile
//   (its log: the hand-over to the trigger until the scheduler takes the
//   spurt); and, around a 4 s hang in the middle of a heard spurt, how long
//   after the packet of its first word came the next spurt's first word is
//   played (a second after the held one ended, against a spurt before the
//   hang), with the device's target after.
// Each takes a minute or two: they run in real time.

#include <arpa/inet.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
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

double steadyMs() {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

enum class Packet { kStart, kVoice, kEnd };

// When the relay first passed on a packet of the speaker's of that kind at
// or after afterMs (steady clock), waiting for it; 0 when none came.
double relayed(MediaRelay& relay, uint32_t speaker, Packet kind, double afterMs) {
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
        for (const RelayRecord& r : relay.log()) {
            if (r.kind != "rtp" || r.to.empty() || r.mono < afterMs) {
                continue;
            }
            const auto p = rtptest::received(rtptest::unhex(r.hex));
            if (!p || speakerOf(*p) != speaker) {
                continue;
            }
            const Packet k = p->payloadType == 0 ? Packet::kStart
                             : p->marker         ? Packet::kEnd
                                                 : Packet::kVoice;
            if (k == kind) {
                return r.mono;
            }
        }
        pause(20);
    }
    return 0;
}

// The time of day a client's log line carries ("[HH:MM:SS.mmm]..."), in
// ms; -1 for any other line.
double logMs(const std::string& line) {
    int h = 0, m = 0, s = 0, ms = 0;
    if (std::sscanf(line.c_str(), "[%2d:%2d:%2d.%3d]", &h, &m, &s, &ms) != 4) {
        return -1;
    }
    return ((h * 60.0 + m) * 60.0 + s) * 1000.0 + ms;
}

// For each hand-over of a datagram to the incoming trigger from the mark on
// that reached the play scheduler: how long it waited for the scheduler.
std::vector<double> triggerWaits(const Peer& peer, size_t from) {
    std::vector<double> waits;
    double handedOver = -1;
    const std::vector<std::string> lines = peer.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find("UdpEndPoint may raise a incoming transaction") != std::string::npos) {
            handedOver = logMs(line);
        } else if (line.find("StreamPlayScheduler delegate incomging") != std::string::npos &&
                   handedOver >= 0) {
            waits.push_back(logMs(line) - handedOver);
            handedOver = -1;
        }
    }
    return waits;
}

// The device's target as the peer tells it, in ms; -1 when it does not.
double deviceTarget(Peer& peer) {
    const size_t mark = peer.mark();
    peer.command("device");
    const std::vector<std::string> lines = peer.lines();
    for (size_t i = mark; i < lines.size(); ++i) {
        unsigned target = 0;
        if (std::sscanf(lines[i].c_str(), "DEVICE target=%u", &target) == 1) {
            return target;
        }
    }
    return -1;
}

std::string talkingPage(uint32_t uin) {
    return "uschatStaus(" + std::to_string(uin) + ",1,1)";
}

void BM_ListenerHangs(benchmark::State& state) {
    for (auto _ : state) {
        // Logging on: the listener's log times its trigger.
        TwoClients world(false, true);
        const std::vector<int16_t> sentence = speech();
        if (!world.problem().empty() || !world.signIn() || sentence.empty()) {
            state.SkipWithError(("no three clients: " + world.problem()).c_str());
            return;
        }
        TwoClients::Side& a = world.a;
        TwoClients::Side& b = world.b;  // the listener whose server hangs
        TwoClients::Side& c = world.c;
        int lost = 0;
        std::map<std::string, std::vector<double>> up, hung;
        auto pressAndRelease = [&](std::map<std::string, std::vector<double>>& into) {
            const double pressed = steadyMs();
            b.peer->send("press");
            const double start = relayed(*world.relay, b.uin, Packet::kStart, pressed);
            pause(800);
            const double released = steadyMs();
            b.peer->send("release");
            const double end = relayed(*world.relay, b.uin, Packet::kEnd, released);
            lost += start == 0 || end == 0;
            if (start > 0) {
                into["press_to_start"].push_back(start - pressed);
            }
            if (end > 0) {
                into["release_to_end"].push_back(end - released);
            }
        };
        for (int round = 0; round < 3; ++round) {
            pressAndRelease(up);
            pause(1000);
        }

        // Hung before its playout ever started: every start waits on it.
        // Two others talk to it, the second while the first is heard, and
        // it presses and lets go meanwhile.
        TwoClients::hangSound(b);
        const size_t hungFrom = b.peer->mark();
        for (int round = 0; round < 3; ++round) {
            TwoClients::startTalking(a, sentence);
            pause(300);
            TwoClients::startTalking(c, sentence);
            pause(200);
            pressAndRelease(hung);
            eventually([&] { return a.mic->done() && c.mic->done(); });
            a.peer->command("release");
            c.peer->command("release");
            pause(1500);
        }
        hung["trigger_wait"] = triggerWaits(*b.peer, hungFrom);
        TwoClients::continueSound(b);
        pause(2000);

        // A 4 s hang in the middle of a heard spurt: the next spurt, a
        // second after the held one ended, against one before the hang.
        std::vector<int16_t> longer = sentence;
        longer.insert(longer.end(), sentence.begin(), sentence.end());
        std::vector<double> before, after, targets;
        for (int round = 0; round < 3; ++round) {
            // From the packet of its first word at the listener to the
            // listener's speaker: wire to decode, the ring, the device.
            auto heardAfterItCame = [&](const std::string& name) {
                world.relay->clear();
                b.peer->command("trace");
                const TwoClients::Spurt spurt = TwoClients::talk(a, b, sentence);
                const std::string trace = b.peer->workDir() + "/trace-" + name + ".bin";
                b.peer->command("trace " + trace);
                const SpurtStages split = spurtStages(
                    sentence, a.mic->writtenAtMs(spurt.saidBlock), a.uin, world.relay->log(),
                    readPlayedBlocks(trace), TwoClients::firstHeardAtMs(b, spurt, sentence));
                return spurt.ok && split.complete ? split.wireToDecode + split.ring + split.device
                                                  : -1.0;
            };
            const double first = heardAfterItCame(std::to_string(round) + "-before");
            const size_t mark = b.peer->mark();
            TwoClients::startTalking(a, longer);
            b.peer->waitPage(talkingPage(a.uin), mark);
            pause(600);
            TwoClients::hangSound(b);
            pause(4000);
            TwoClients::continueSound(b);
            eventually([&] { return a.mic->done(); });
            pause(TwoClients::kTrailMs);
            const size_t released = b.peer->mark();
            a.peer->command("release");
            b.peer->waitPage(kPlayoutStopped, released);
            pause(1000);
            const double next = heardAfterItCame(std::to_string(round) + "-after");
            if (first < 0 || next < 0) {
                ++lost;
                continue;
            }
            before.push_back(first);
            after.push_back(next);
            targets.push_back(deviceTarget(*b.peer));
            pause(1000);
        }
        for (const auto& [name, values] : up) {
            report(state, name + "_up_ms", values);
        }
        for (const auto& [name, values] : hung) {
            report(state, name + "_hung_ms", values);
        }
        state.counters["trigger_waits"] = static_cast<double>(hung["trigger_wait"].size());
        report(state, "heard_after_came_before_hang_ms", before);
        report(state, "heard_after_came_after_hang_ms", after);
        report(state, "target_after_hang_ms", targets);
        state.counters["not_measured"] = lost;
    }
}
BENCHMARK(BM_ListenerHangs)->Iterations(1)->Unit(benchmark::kMillisecond);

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
