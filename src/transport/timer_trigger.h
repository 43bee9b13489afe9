#pragma once

// One thread ("global_timer") that ticks once a second over registered
// counters; it counts the write time-outs of the packet queues.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// A counter the trigger ticks. tick(count) returns 0 to reset the count, 1 to
// count on, 2 to be removed; anything else is logged and ignored. tick runs
// on the trigger's thread with the trigger's lock held: it may take a
// queue's lock (the trigger's lock always comes first), never the trigger's.
class TickCounter {
public:
    virtual int32_t tick(uint32_t count) = 0;

    uint32_t count = 0;  // kept by the trigger, under its lock

protected:
    ~TickCounter() = default;
};

class TimerTrigger {
public:
    static constexpr int64_t kTickMs = 1000;

    // The process-wide trigger, created with its thread on first use and
    // never destroyed.
    static TimerTrigger* instance();

    // A trigger of its own: with startThread false nothing ticks but
    // runPass(), which lets a test count ticks without waiting for them.
    explicit TimerTrigger(int64_t tickMs = kTickMs, bool startThread = true);
    // Stops and joins the thread (from the trigger's own thread this throws
    // the standard library's system error).
    ~TimerTrigger();
    TimerTrigger(const TimerTrigger&) = delete;
    TimerTrigger& operator=(const TimerTrigger&) = delete;

    // Appends the counter with its count as it is; one already listed only
    // has its count set back to 0.
    void registerWaiter(TickCounter* counter);
    // Removes the counter; once this returns no tick of it runs or will run.
    void unregisterWaiter(TickCounter* counter);

    // Milliseconds in ticks, rounded up: 1 -> 1, 1000 -> 1, 1001 -> 2.
    int32_t ticksFor(int64_t ms) const;

    // One pass over the waiters, as the thread runs it every tick.
    void runPass();

    size_t waiterCount();

private:
    void threadMain();

    std::vector<TickCounter*> waiters_;  // under lock_
    const int64_t tickMs_;
    bool running_ = true;  // under lock_
    std::mutex lock_;
    std::thread thread_;
    std::condition_variable wakeup_;
};
