/*
 * Drives registered TickCounters from one thread. threadMain waits tickMs_ (or until woken) and
 * then calls runPass, which ticks each counter under lock_ and resets, advances or drops it by the
 * code it returns. Registration and removal take the same lock, so they never overlap a pass. The
 * destructor clears running_ and wakes the thread, so it leaves its loop before the join.
 */
#include "transport/timer_trigger.h"

#include <algorithm>
#include <chrono>

#include "base/logger.h"
#include "base/utils.h"

TimerTrigger* TimerTrigger::instance() {
    // Allocated once and never deleted, so its thread runs until the process ends; static
    // initialization makes concurrent first calls build only one.
    static TimerTrigger* trigger = new TimerTrigger();
    return trigger;
}

TimerTrigger::TimerTrigger(int64_t tickMs, bool startThread) : tickMs_(tickMs) {
    if (startThread) {
        thread_ = std::thread(&TimerTrigger::threadMain, this);
    }
}

TimerTrigger::~TimerTrigger() {
    {
        std::lock_guard<std::mutex> g(lock_);
        running_ = false;
    }
    wakeup_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TimerTrigger::threadMain() {
    setThreadName("global_timer");
    LOG(1) << "TimerTrigger start";
    std::unique_lock<std::mutex> g(lock_);
    while (running_) {
        // An early wake-up, whether spurious or from the destructor, ends the wait; running_ is
        // checked again before any pass.
        wakeup_.wait_for(g, std::chrono::milliseconds(tickMs_));
        if (!running_) {
            break;
        }
        // The lock is released here because runPass takes it itself; this also lets registration
        // happen between passes.
        g.unlock();
        runPass();
        g.lock();
    }
}

void TimerTrigger::runPass() {
    std::lock_guard<std::mutex> g(lock_);
    // A tick never touches the list (it may not take this lock), so the walk
    // can drop entries as it goes.
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        TickCounter* counter = *it;
        // The counter sees the count as it stood before this pass; the switch then sets the next
        // one.
        const int32_t result = counter->tick(counter->count);
        switch (result) {
            case 0:
                counter->count = 0;
                break;
            case 1:
                counter->count += 1;
                break;
            case 2:
                it = waiters_.erase(it);
                continue;
            // Unknown codes leave both the count and the entry unchanged.
            default:
                LOG(3) << "timer trigger counter return unknown value";
                break;
        }
        ++it;
    }
}

void TimerTrigger::registerWaiter(TickCounter* counter) {
    size_t left;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (std::find(waiters_.begin(), waiters_.end(), counter) != waiters_.end()) {
            counter->count = 0;
        } else {
            // A new counter keeps whatever count it carries; only a repeat registration zeroes it.
            waiters_.push_back(counter);
        }
        left = waiters_.size();
    }
    LOG(1) << "registerWaiter, left timer:" << left;
}

void TimerTrigger::unregisterWaiter(TickCounter* counter) {
    size_t left;
    {
        std::lock_guard<std::mutex> g(lock_);
        std::erase(waiters_, counter);
        left = waiters_.size();
    }
    LOG(1) << "unregisterWaiter, left timer :" << left;
}

int32_t TimerTrigger::ticksFor(int64_t ms) const {
    int64_t ticks = ms / tickMs_;
    if (ms % tickMs_ != 0) {
        ticks += 1;
    }
    return static_cast<int32_t>(ticks);
}

size_t TimerTrigger::waiterCount() {
    std::lock_guard<std::mutex> g(lock_);
    return waiters_.size();
}
