/*
 * Starts one watcher thread in the constructor that loops in watch() until the destructor sets
 * quit_, appending each late wake-up's interval to stalls_ under mutex_; the queries read that
 * list under the same lock.
 */
#include "support/stall_watch.h"

#include <algorithm>
#include <iostream>

namespace {

constexpr auto kSleep = std::chrono::milliseconds(1);

}  // namespace

// watcher_ is declared last, so bound_, mutex_ and stalls_ exist before the thread starts.
// Example: late of 5 ms makes a wake-up more than 6 ms after the sleep began a stall.
StallWatch::StallWatch(std::chrono::milliseconds late)
    : bound_(kSleep + late), watcher_([this] { watch(); }) {}

StallWatch::~StallWatch() {
    // Waits at most about one sleep for the loop to notice.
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

std::vector<double> StallWatch::within(Clock::time_point from, Clock::time_point to,
                                       std::chrono::milliseconds margin) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> lengths;
    for (const auto& [begin, end] : stalls_) {
        // Counts any stall that overlaps the widened window, even partly.
        if (end >= from - margin && begin <= to + margin) {
            // The 1 ms sleep itself is subtracted: a sleep from 0 to 9 ms is an 8 ms stall.
            lengths.push_back(std::chrono::duration<double, std::milli>(end - begin - kSleep).count());
        }
    }
    return lengths;
}

double StallWatch::worstWithin(Clock::time_point from, Clock::time_point to,
                               std::chrono::milliseconds margin) const {
    const std::vector<double> lengths = within(from, to, margin);
    return lengths.empty() ? 0.0 : *std::max_element(lengths.begin(), lengths.end());
}

bool StallWatch::keptTime(Clock::time_point from, Clock::time_point to) const {
    const double stall = worstWithin(from, to);
    // No margin is applied here.
    if (stall > 0) {
        std::cout << "the machine stalled for " << stall
                  << " ms meanwhile: how it sounded is not judged" << std::endl;
    }
    return stall == 0;
}
