// Cross-thread wake-up latency of an EventLoop through its loopback pair, and
// UDP round trips on loopback through two UdpSockets.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "net/event_loop.h"
#include "net/net_address.h"
#include "net/socket_util.h"
#include "net/udp_socket.h"

namespace {

int boundUdp() {
    const int fd = sock_udp(1);
    sock_bind(fd, "127.0.0.1", 0);
    sock_set_nonblock(fd, 1);
    return fd;
}

// A loop running on its own thread, stopped through its pair with 1.
class LoopThread {
public:
    LoopThread() {
        sock_pair(ends_);
        watcher_ = loop.newWatcher(&LoopThread::onCommand, this);
        loop.watch(watcher_, ends_[0], kIoRead);
    }
    ~LoopThread() {
        stopAndJoin();
        loop.freeWatcher(watcher_);
        sock_close(ends_[0]);
        sock_close(ends_[1]);
    }
    void start() {
        thread_ = std::thread([this] { loop.run(); });
    }
    void stopAndJoin() {
        if (thread_.joinable()) {
            send(1);
            thread_.join();
        }
    }
    void send(int32_t cmd) { sock_send(ends_[1], &cmd, sizeof(cmd)); }

    EventLoop loop;
    std::atomic<uint64_t> wakes{0};

private:
    static void onCommand(EventLoop* loop, IoWatcher*, int fd, int, void* self) {
        int32_t cmd = 0;
        if (sock_recv(fd, &cmd, sizeof(cmd)) != sizeof(cmd)) {
            return;
        }
        if (cmd == 1) {
            loop->stop();
        } else {
            static_cast<LoopThread*>(self)->wakes.fetch_add(1, std::memory_order_release);
        }
    }

    int ends_[2] = {-1, -1};
    IoWatcher* watcher_ = nullptr;
    std::thread thread_;
};

// Time from writing 2 into the pair until the loop thread has run the
// watcher callback for it.
void BM_PairWakeLatency(benchmark::State& state) {
    LoopThread lt;
    lt.start();
    uint64_t seen = 0;
    for (auto _ : state) {
        lt.send(2);
        ++seen;
        while (lt.wakes.load(std::memory_order_acquire) < seen) {
        }
    }
}
BENCHMARK(BM_PairWakeLatency)->UseRealTime();

class Echo : public sigslot::has_slots<> {
public:
    // The far socket sends every datagram back; the near one counts replies.
    void onFar(UdpSocket* s, const char* data, uint64_t len, const NetAddress& from) {
        s->sendTo(data, len, from);
    }
    void onNear(UdpSocket*, const char*, uint64_t, const NetAddress&) {
        replies.fetch_add(1, std::memory_order_release);
    }
    std::atomic<uint64_t> replies{0};
};

// One datagram of range(0) bytes out from the caller's thread and back,
// both sockets served by one loop thread.
void BM_UdpRoundTrip(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    LoopThread lt;
    Echo echo;
    UdpSocket nearSock(&lt.loop, boundUdp());
    UdpSocket farSock(&lt.loop, boundUdp());
    nearSock.signalRead.connect(&echo, &Echo::onNear);
    farSock.signalRead.connect(&echo, &Echo::onFar);
    const NetAddress far("127.0.0.1", sock_local_port(farSock.fd()));
    lt.start();
    std::string payload(size, 'p');
    uint64_t sent = 0;
    for (auto _ : state) {
        nearSock.sendTo(payload.data(), payload.size(), far);
        ++sent;
        while (echo.replies.load(std::memory_order_acquire) < sent) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
    lt.stopAndJoin();  // the sockets are destroyed while the loop does not run
}
BENCHMARK(BM_UdpRoundTrip)->Arg(64)->Arg(1472)->UseRealTime();

}  // namespace
