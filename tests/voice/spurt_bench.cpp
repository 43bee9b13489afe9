// The cost of talk spurts with the audio device manager over a private
// PulseAudio server, logging off as delivered:
// - one talk spurt: capture, processing filter, SILK encoding and sending
//   through a real endpoint, as the process CPU it adds over the same
//   process with its microphone fed and nothing recorded;
// - one heard spurt: receiving on a real endpoint, decoding, gain control
//   and playout, over the same process playing silence;
// - the decoding of one packet on the render thread (the feeder call that
//   decodes it), its median and 99th percentile.
// Shares are of one core (1.0 = a whole core). Built, not run by ctest.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "media/media_test_util.h"
#include "spurt_client.h"
#include "spurt_fakes.h"
#include "support/percentile.h"
#include "support/pulse_server.h"
#include "transport/udp_peer.h"
#include "voice/audio_dev_mgr.h"

namespace {

using namespace voice_test;
using Clock = std::chrono::steady_clock;

constexpr auto kWindow = std::chrono::seconds(4);

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU seconds of the process's threads by thread name.
std::map<std::string, double> threadCpuSeconds() {
    std::map<std::string, double> out;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return out;
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        std::string stat;
        std::getline(std::ifstream(base + "/stat"), stat);
        // Fields after the name in parentheses; utime and stime are the
        // 14th and 15th of the line.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i >= 14) {
                ticks += std::stod(field);
            }
        }
        out[name] += ticks / tick;
    }
    closedir(dir);
    return out;
}

// Process CPU over kWindow, as a share of one core; the threads' shares go
// to the standard error, largest first.
double coreShareOverWindow(const char* what) {
    const auto threads0 = threadCpuSeconds();
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const double cpu = processCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<std::pair<double, std::string>> byThread;
    for (const auto& [name, seconds] : threadCpuSeconds()) {
        const auto before = threads0.find(name);
        const double delta = seconds - (before == threads0.end() ? 0 : before->second);
        if (delta > 0) {
            byThread.emplace_back(delta / wall, name);
        }
    }
    std::sort(byThread.rbegin(), byThread.rend());
    std::fprintf(stderr, "%s: %.4f of a core;", what, cpu / wall);
    for (const auto& [share, name] : byThread) {
        std::fprintf(stderr, " %s %.4f", name.c_str(), share);
    }
    std::fprintf(stderr, "\n");
    return cpu / wall;
}

// The sound server, fed with speech at its microphone all along, and the
// device manager over it; one for the whole run.
struct Sound {
    Sound() {
        Logger::instance()->setThreshold(kLogOff);
        server.exportToEnvironment();
        auto said = std::make_shared<const std::vector<int16_t>>(
            media_test::resampleMono(media_test::speechLike(8000, 3.0, 61), 8000,
                                     PulseServer::kRate));
        server.startFeed([said](int16_t* block, uint64_t index) {
            for (size_t i = 0; i < PulseServer::kFeedBlockSamples; ++i) {
                block[i] = (*said)[(index * PulseServer::kFeedBlockSamples + i) % said->size()];
            }
        });
        devices = std::make_unique<AudioDevMgr>();
    }
    static Sound& get() {
        static Sound* sound = new Sound;
        return *sound;
    }

    PulseServer server;
    std::unique_ptr<AudioDevMgr> devices;
};

// Our part of a talk spurt per 10 ms block, without the device's own
// threads: the captured block (48 kHz mono, as the device delivers it)
// through the manager's filter to the spurt's consumer, every 20th block
// coded and sent by the endpoint. Process CPU per block; the share is of
// one core at one block every 10 ms.
void BM_CapturePathPerBlock(benchmark::State& state) {
    Sound& sound = Sound::get();
    UdpPeer mediaServer;
    EndPointManager manager;
    auto endpoint = manager.createEndpoint(mediaServer.address().port());
    const auto extension = rtptest::sessionExtension({7, 9, 1, 0xCA97});
    RTPSendParams params;
    params.ssrc = 0xCA97;
    params.extension = extension.data();
    params.extensionLength = extension.size();
    SourceContext context;
    OutgoingTransaction spurt(mediaServer.address(), endpoint, params, context);
    spurt.srsPrepare();
    const std::vector<int16_t> said =
        media_test::resampleMono(media_test::speechLike(8000, 3.0, 73), 8000, PulseServer::kRate);
    const size_t blockSamples = PulseServer::kRate / 100;
    sound.devices->setComsumer(spurt.consumer());
    size_t at = 0;
    for (auto _ : state) {
        auto frame = std::make_shared<AudioFrame>(
            AudioFormat{2, 1, PulseServer::kRate}, reinterpret_cast<const uint8_t*>(&said[at]),
            blockSamples * 2);
        sound.devices->onRecordedFrame(nullptr, frame);
        at = (at + blockSamples) % (said.size() - blockSamples);
    }
    sound.devices->setComsumer(nullptr);
    spurt.srsStopRecord();
    spurt.srsDispose();
    state.counters["share"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100,
                                                 benchmark::Counter::kIsRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_CapturePathPerBlock)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Our part of a heard spurt per 10 ms block, without the device's own
// threads: the manager's playout request, in which the spurt's feeder
// decodes one 200 ms packet every 20th block, then gain control. The
// packets wait in the receive queue as the endpoint put them there.
void BM_PlayoutPathPerBlock(benchmark::State& state) {
    Sound& sound = Sound::get();
    const NetAddress peer("127.0.0.1", 30000);
    const std::vector<std::string> payloads =
        encodeSpurt(media_test::speechLike(8000, 3.0, 79));
    const rtptest::SpurtIds ids{7, 9, 1, 0x91A7};
    IOQueue queue(peer);
    queue.setWritable(true);
    TransactionPCMFeeder feeder(std::make_unique<SilkDecoder>(), &queue, nullptr);
    sound.devices->aquirePlayer(&feeder);
    uint16_t seq = 0;
    auto refill = [&] {
        for (const std::string& payload : payloads) {
            auto packet =
                rtptest::received(rtptest::wire(rtptest::voicePacket(ids, seq++, payload)));
            queue.ioq_write(std::make_shared<Transmittable>(peer, packet), false);
        }
    };
    refill();
    for (auto _ : state) {
        if (queue.size() < 2) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        AudioFramePtr out;
        sound.devices->onPlayoutRequest(nullptr, out);
    }
    sound.devices->stopPlay();
    sound.devices->releasePlayer();
    state.counters["share"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100,
                                                 benchmark::Counter::kIsRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlayoutPathPerBlock)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_TalkSpurtCpu(benchmark::State& state) {
    Sound& sound = Sound::get();
    UdpPeer mediaServer;
    SourceContext context;
    context.capture = sound.devices.get();
    context.playout = sound.devices.get();
    SpurtClient speaker(7, mediaServer.address(), context);
    for (auto _ : state) {
        const double idle = coreShareOverWindow("idle");
        speaker.press(9, 0x7A1C);
        // The first voice packet: capture runs.
        std::string bytes;
        while (mediaServer.receive(&bytes) && bytes.size() <= 128) {
        }
        const double talking = coreShareOverWindow("talking");
        speaker.release();
        state.counters["idle_share"] = idle;
        state.counters["talking_share"] = talking;
        state.counters["spurt_share"] = talking - idle;
    }
}
BENCHMARK(BM_TalkSpurtCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HeardSpurtCpu(benchmark::State& state) {
    Sound& sound = Sound::get();
    UdpPeer mediaServer;
    SourceContext context;
    context.playout = sound.devices.get();
    SpurtClient listener(8, mediaServer.address(), context);
    const std::vector<std::string> payloads =
        encodeSpurt(media_test::speechLike(8000, 3.0, 67));
    const rtptest::SpurtIds ids{7, 9, 1, 0x4EA2};
    const NetAddress to("127.0.0.1", listener.endpoint().localPort());

    // Playout runs from its first start on: the idle process plays silence.
    sound.devices->startPlay();
    for (auto _ : state) {
        const double idle = coreShareOverWindow("playing silence");
        // One voice packet every 200 ms, as a speaker sends them, for two
        // windows' time.
        std::atomic<bool> talking{true};
        std::thread speaker([&] {
            uint16_t seq = 0;
            auto next = Clock::now();
            for (int i = 0; i < 3; ++i) {
                mediaServer.sendTo(to, rtptest::wire(rtptest::startPacket(ids, seq++)));
            }
            for (size_t i = 0; talking.load(); ++i) {
                mediaServer.sendTo(to, rtptest::wire(rtptest::voicePacket(
                                           ids, seq++, payloads[i % payloads.size()])));
                next += std::chrono::milliseconds(200);
                std::this_thread::sleep_until(next);
            }
            mediaServer.sendTo(to, rtptest::wire(rtptest::endPacket(ids, seq)));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double hearing = coreShareOverWindow("hearing");
        talking.store(false);
        speaker.join();
        state.counters["idle_share"] = idle;
        state.counters["hearing_share"] = hearing;
        state.counters["spurt_share"] = hearing - idle;
        state.counters["raised"] = static_cast<double>(listener.raised().size());
    }
}
BENCHMARK(BM_HeardSpurtCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// The feeder's call that decodes a packet, as the render thread makes it:
// a 200 ms voice packet (two 100 ms SILK blocks) into the playout ring.
void BM_DecodePerPacket(benchmark::State& state) {
    Logger::instance()->setThreshold(kLogOff);
    const NetAddress peer("127.0.0.1", 30000);
    const std::vector<std::string> payloads =
        encodeSpurt(media_test::speechLike(8000, 10.0, 71));
    const rtptest::SpurtIds ids{7, 9, 1, 0xDEC0};
    std::vector<double> micros;
    for (auto _ : state) {
        IOQueue queue(peer);
        queue.setWritable(true);
        SSRCMatcher matcher(ids.ssrc);
        queue.setMatcher(&matcher);
        uint16_t seq = 0;
        for (const std::string& payload : payloads) {
            auto packet = rtptest::received(rtptest::wire(rtptest::voicePacket(ids, seq++, payload)));
            queue.ioq_write(std::make_shared<Transmittable>(peer, packet), false);
        }
        TransactionPCMFeeder feeder(std::make_unique<SilkDecoder>(), &queue, nullptr);
        ByteRingBuffer ring;
        std::vector<uint8_t> block(160);
        while (queue.size() > 0) {
            const auto t0 = Clock::now();
            const bool decoded = feeder.feed(ring);
            const auto t1 = Clock::now();
            if (decoded) {
                micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
            while (ring.size() > TransactionPCMFeeder::kRingLowBytes) {
                ring.read(block.data(), block.size());
            }
        }
    }
    state.counters["packets"] = static_cast<double>(micros.size());
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["max_us"] = percentile(micros, 1.0);
}
BENCHMARK(BM_DecodePerPacket)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
