// Voice transport benchmarks (built, not run by ctest):
//   RTP parse, decode and encode per packet;
//   ioq_write to the datagram's arrival through "event_loop" (p50, p99);
//   CPU time and wake-ups of an idle "event_loop" with 8 endpoints whose
//   heartbeat timers run, beside a bare event loop with the same timers and
//   descriptors (the floor on this machine at this load).
//
//   build/release/tests/transport/transport_bench
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/utils.h"
#include "net/event_loop.h"
#include "net/socket_util.h"
#include "transport/endpoint_manager.h"
#include "transport/rtp_packets.h"
#include "transport/udp_peer.h"

using namespace rtptest;

namespace {

// A voice packet as a spurt sends it: two 100 ms SILK blocks of about 40
// bytes, framed.
std::string voicePayload() {
    std::string p;
    for (int block = 0; block < 2; ++block) {
        p += std::string("\x28\x00", 2) + std::string(40, 's');
    }
    return p + std::string("\x00\x00", 2);
}

const bool kQuiet = [] {
    Logger::instance()->setThreshold(kLogOff);
    return true;
}();

void BM_RtpParse(benchmark::State& state) {
    const std::string d = wire(voicePacket({}, 1, voicePayload()));
    RTPProtocol codec;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec.parse(reinterpret_cast<const uint8_t*>(d.data()),
                                             static_cast<uint32_t>(d.size())));
    }
}
BENCHMARK(BM_RtpParse);

// What the endpoint does with a received datagram: check, copy into a
// packet, decode.
void BM_RtpReceive(benchmark::State& state) {
    const std::string d = wire(voicePacket({}, 1, voicePayload()));
    const auto* data = reinterpret_cast<const uint8_t*>(d.data());
    RTPProtocol codec;
    for (auto _ : state) {
        if (!codec.parse(data, static_cast<uint32_t>(d.size()))) {
            state.SkipWithError("parse");
        }
        auto p = std::make_shared<RTPObject>(data, d.size());
        benchmark::DoNotOptimize(codec.decode(p, p->buffer.get(), d.size()));
    }
}
BENCHMARK(BM_RtpReceive);

// What the endpoint does before sending: encode in place and stamp.
void BM_RtpEncode(benchmark::State& state) {
    auto p = voicePacket({}, 1, voicePayload());
    RTPProtocol codec;
    for (auto _ : state) {
        p->encoded = false;
        benchmark::DoNotOptimize(codec.encode(p));
        p->stampSendTime();
    }
}
BENCHMARK(BM_RtpEncode);

// From ioq_write on this thread to the datagram's arrival at a socket on
// 127.0.0.1: the wake, "event_loop"'s flush, encode, stamp and sendto, and
// the loopback delivery.
void BM_IoqWriteToSendto(benchmark::State& state) {
    EndPointManager manager;
    UdpPeer server;
    auto ep = manager.createEndpoint(server.address().port());
    IOQueue q(server.address());
    ep->registerSendQueue(&q);
    std::vector<double> samples;
    std::string got;
    uint16_t seq = 0;
    for (auto _ : state) {
        auto item = std::make_shared<Transmittable>(server.address(),
                                                    voicePacket({}, seq++, voicePayload()));
        const auto t0 = std::chrono::steady_clock::now();
        q.ioq_write(item, false);
        if (!server.receive(&got)) {
            state.SkipWithError("no datagram");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        samples.push_back(s);
        state.SetIterationTime(s);
    }
    ep->unregisterSendQueue(&q);
    manager.releaseEndpoint(ep);
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] = samples[samples.size() / 2] * 1e6;
        state.counters["p99_us"] = samples[samples.size() * 99 / 100] * 1e6;
    }
}
BENCHMARK(BM_IoqWriteToSendto)->UseManualTime()->Iterations(20000);

// The "event_loop" thread's CPU time (ns) and voluntary context switches.
struct ThreadUse {
    double cpuNs = 0;
    double wakes = 0;
};

ThreadUse eventLoopUse() {
    ThreadUse use;
    DIR* dir = opendir("/proc/self/task");
    while (dir) {
        dirent* e = readdir(dir);
        if (!e) {
            break;
        }
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name != "event_loop") {
            continue;
        }
        std::ifstream(task + "/schedstat") >> use.cpuNs;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                use.wakes = std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    if (dir) {
        closedir(dir);
    }
    return use;
}

// Measures the "event_loop" thread over seconds of sleep on this thread.
void measureIdle(benchmark::State& state, int64_t seconds, int timers) {
    for (auto _ : state) {
        const ThreadUse before = eventLoopUse();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const ThreadUse after = eventLoopUse();
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = (after.cpuNs - before.cpuNs) / (wall * 1e9) * 100.0;
        state.counters["wakes_per_s"] = (after.wakes - before.wakes) / wall;
        state.counters["timer_fires_per_s"] = timers * 1000.0 / UdpEndPoint::kHeartbeatTickMs;
    }
}

// The floor to compare with: a bare event loop named "event_loop" watching
// as many descriptors as 8 endpoints and the command pair (17), with 8
// empty 100 ms timers started the same way.
void BM_IdleBareLoopBaseline(benchmark::State& state) {
    EventLoop loop;
    std::vector<std::array<int, 2>> pairs(17);
    std::vector<IoWatcher*> watchers;
    for (auto& p : pairs) {
        sock_pair(p.data());
        watchers.push_back(loop.newWatcher(
            [](EventLoop*, IoWatcher*, int fd, int, void*) {
                char b[64];
                sock_recv(fd, b, sizeof b);
            },
            nullptr));
        loop.watch(watchers.back(), p[0], kIoRead);
    }
    std::vector<LoopTimer*> timers;
    std::thread thread([&] {
        setThreadName("event_loop");
        loop.run();
    });
    for (int i = 0; i < 8; ++i) {
        timers.push_back(loop.newTimer([](EventLoop*, LoopTimer*, void*) {}, nullptr, true));
        loop.startTimer(timers.back(), UdpEndPoint::kHeartbeatTickMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(1)));
    }
    const int32_t wake = 2;
    sock_send(pairs[0][1], &wake, sizeof wake);  // take up the timers
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    measureIdle(state, state.range(0), 8);
    LoopTimer* stop =
        loop.newTimer([](EventLoop* l, LoopTimer*, void*) { l->stop(); }, nullptr, false);
    loop.startTimer(stop, 0);
    sock_send(pairs[0][1], &wake, sizeof wake);
    thread.join();
    for (LoopTimer* t : timers) {
        loop.deleteTimer(t);
    }
    loop.deleteTimer(stop);
    for (size_t i = 0; i < pairs.size(); ++i) {
        loop.freeWatcher(watchers[i]);
        sock_close(pairs[i][0]);
        sock_close(pairs[i][1]);
    }
}
BENCHMARK(BM_IdleBareLoopBaseline)
    ->Args({10, 0})
    ->Args({10, 13})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 8 endpoints, each with its session heartbeat and 100 ms timer, no media:
// the share of a core "event_loop" uses and its wake-ups per second, beside
// the 80 timer fires per second. Arguments: seconds measured, and the
// milliseconds between the endpoints' creations (0: their timers fire in
// the same loop cycle; 13: each in a cycle of its own).
void BM_IdleEventLoop8Endpoints(benchmark::State& state) {
    EndPointManager manager;
    std::vector<std::unique_ptr<UdpPeer>> servers;
    std::vector<std::shared_ptr<UdpEndPoint>> endpoints;
    for (int i = 0; i < 8; ++i) {
        servers.push_back(std::make_unique<UdpPeer>());
        const NetAddress& s = servers.back()->address();
        endpoints.push_back(manager.createEndpoint(s.port()));
        endpoints.back()->addHeartBeat(
            EptHeartBeat(s.ip(), s.port(), sessionHeartbeat(static_cast<uint32_t>(i))));
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle
    measureIdle(state, state.range(0), 8);
    for (auto& ep : endpoints) {
        manager.releaseEndpoint(ep);
    }
}
BENCHMARK(BM_IdleEventLoop8Endpoints)
    ->Args({10, 0})
    ->Args({10, 13})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
