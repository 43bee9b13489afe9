#pragma once

// Notes the spells in which the machine held threads up: one watcher thread
// sleeps 1 ms at a time, and a wake-up later than the bound is a stall, from
// the sleep's start to the wake-up (a watcher pinned to every processor woke
// so often that it broke up the playout it watched). A test whose check
// needs the machine to keep time (sound that must play without a gap, a
// delay within a few milliseconds) judges only what no stall crossed.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class StallWatch {
public:
    using Clock = std::chrono::steady_clock;

    // A wake-up more than late after its 1 ms sleep is a stall.
    explicit StallWatch(std::chrono::milliseconds late);
    ~StallWatch();

    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // The length of each stall that fell within [from - margin,
    // to + margin], in ms.
    std::vector<double> within(Clock::time_point from, Clock::time_point to,
                               std::chrono::milliseconds margin = {}) const;
    // The longest of them; 0 when none did.
    double worstWithin(Clock::time_point from, Clock::time_point to,
                       std::chrono::milliseconds margin = {}) const;
    bool stalledWithin(Clock::time_point from, Clock::time_point to,
                       std::chrono::milliseconds margin = {}) const {
        return worstWithin(from, to, margin) > 0;
    }
    // Whether no stall fell within [from, to]; when one did, says so on
    // standard output: how it sounded is not judged.
    bool keptTime(Clock::time_point from, Clock::time_point to) const;

private:
    void watch();

    const Clock::duration bound_;
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> stalls_;
    std::atomic<bool> quit_{false};
    std::thread watcher_;
};
