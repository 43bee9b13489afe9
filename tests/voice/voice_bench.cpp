// The play scheduler's responsiveness and idle cost: the time from a wake-up
// (a talk press, a packet that starts a spurt) to the start of the cycle that
// acts on it, and the CPU its idle 500 ms cycle takes.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "scheduler_fakes.h"
#include "support/percentile.h"
#include "voice/stream_play_scheduler.h"

namespace {

using namespace voice_test;
using Clock = std::chrono::steady_clock;

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Logging is off in the delivered configuration.
void loggingOff() {
    Logger::instance()->setThreshold(kLogOff);
}

// Wake-up sent while the worker sleeps, to the top of the cycle it starts:
// the record part reads the current spurt's state first.
void BM_WakeToCycleStart(benchmark::State& state) {
    loggingOff();
    Journal journal;
    FakeRecordMode device;
    StreamPlayScheduler scheduler(device);
    scheduler.start(nullptr);

    std::atomic<int64_t> cycleStartNs{0};
    auto* spurt = new FakeRecordSource(journal, "spurt");
    spurt->onState = [&] {
        cycleStartNs.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    };
    scheduler.setRecordSource(spurt);
    eventually([&] { return journal.has("start:spurt"); });

    std::vector<double> micros;
    for (auto _ : state) {
        // Let the worker finish its cycle and fall asleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        cycleStartNs.store(0, std::memory_order_relaxed);
        const int64_t sent = Clock::now().time_since_epoch().count();
        scheduler.notify();
        int64_t started = 0;
        while ((started = cycleStartNs.load(std::memory_order_acquire)) == 0) {
        }
        const double us = (started - sent) / 1e3;
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["max_us"] = percentile(micros, 1.0);
}
BENCHMARK(BM_WakeToCycleStart)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Baseline on the same machine: a bare thread waiting on a condition
// variable, woken the same way, to the moment it runs again. What the
// scheduler adds is the difference.
void BM_BareConditionWake(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable wakeup;
    bool pending = false;
    bool running = true;
    std::atomic<int64_t> wokeNs{0};
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (running) {
            wakeup.wait_for(lock, std::chrono::milliseconds(500), [&] { return pending || !running; });
            if (pending) {
                pending = false;
                wokeNs.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
            }
        }
    });

    std::vector<double> micros;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        wokeNs.store(0, std::memory_order_relaxed);
        const int64_t sent = Clock::now().time_since_epoch().count();
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = true;
        }
        wakeup.notify_one();
        int64_t woke = 0;
        while ((woke = wokeNs.load(std::memory_order_acquire)) == 0) {
        }
        const double us = (woke - sent) / 1e3;
        micros.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
    wakeup.notify_one();
    waiter.join();
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["max_us"] = percentile(micros, 1.0);
}
BENCHMARK(BM_BareConditionWake)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// CPU of the process while only the idle scheduler runs, as a share of one
// core: its 500 ms cycle with nothing to play or record.
void BM_IdleSchedulerCpu(benchmark::State& state) {
    loggingOff();
    FakeRecordMode device;
    StreamPlayScheduler scheduler(device);
    scheduler.start(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto wall = std::chrono::seconds(state.range(0));
    double cpu = 0;
    uint64_t cycles = 0;
    for (auto _ : state) {
        const uint64_t cyclesBefore = device.cycles();
        const double before = processCpuSeconds();
        std::this_thread::sleep_for(wall);
        cpu = processCpuSeconds() - before;
        cycles = device.cycles() - cyclesBefore;
    }
    state.counters["cycles"] = static_cast<double>(cycles);
    state.counters["cpu_us_per_cycle"] = cycles ? cpu * 1e6 / cycles : 0;
    state.counters["pct_of_core"] = 100.0 * cpu / static_cast<double>(wall.count());
}
BENCHMARK(BM_IdleSchedulerCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
