#include "support/stall_watch.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

namespace {

constexpr auto kSleep = std::chrono::milliseconds(1);

}  // namespace

StallWatch::StallWatch(std::chrono::milliseconds late) : bound_(kSleep + late) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                cpus.push_back(cpu);
            }
        }
    }
    if (cpus.empty()) {
        cpus.push_back(-1);  // one watcher, wherever it runs
    }
    for (int cpu : cpus) {
        watchers_.emplace_back([this, cpu] { watch(cpu); });
    }
}

StallWatch::~StallWatch() {
    quit_ = true;
    for (std::thread& watcher : watchers_) {
        watcher.join();
    }
}

void StallWatch::watch(int cpu) {
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        // Unpinned, it still sees the stalls of whatever processor it is on.
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    }
    while (!quit_) {
        const auto before = Clock::now();
        std::this_thread::sleep_for(kSleep);
        const auto after = Clock::now();
        if (after - before > bound_) {
            std::lock_guard<std::mutex> lock(mutex_);
            stalls_.emplace_back(before, after);
        }
    }
}

double StallWatch::worstWithin(Clock::time_point from, Clock::time_point to,
                               std::chrono::milliseconds margin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    double worst = 0;
    for (const auto& [begin, end] : stalls_) {
        if (end >= from - margin && begin <= to + margin) {
            worst = std::max(worst,
                             std::chrono::duration<double, std::milli>(end - begin - kSleep).count());
        }
    }
    return worst;
}
