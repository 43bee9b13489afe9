#include "support/stall_watch.h"

#include <algorithm>
#include <iostream>

namespace {

constexpr auto kSleep = std::chrono::milliseconds(1);

}  // namespace

StallWatch::StallWatch(std::chrono::milliseconds late)
    : bound_(kSleep + late), watcher_([this] { watch(); }) {}

StallWatch::~StallWatch() {
    quit_ = true;
    watcher_.join();
}

void StallWatch::watch() {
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

bool StallWatch::keptTime(Clock::time_point from, Clock::time_point to) const {
    const double stall = worstWithin(from, to);
    if (stall > 0) {
        std::cout << "the machine stalled for " << stall
                  << " ms meanwhile: how it sounded is not judged" << std::endl;
    }
    return stall == 0;
}
