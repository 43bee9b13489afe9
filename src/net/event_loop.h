#pragma once

#include <cstdint>
#include <memory>

class EventLoop;
struct IoWatcher;
struct LoopTimer;

// Ready and interest bits of a watched descriptor.
enum : int {
    kIoRead = 1,
    kIoWrite = 2,
};

// (loop, watcher, descriptor, ready bits, user data)
using IoCallback = void (*)(EventLoop*, IoWatcher*, int, int, void*);
// (loop, timer, argument)
using LoopTimerCallback = void (*)(EventLoop*, LoopTimer*, void*);

// Reactor over poll(): one thread calls run(); each cycle fires the due
// millisecond timers, waits for the watched descriptors and calls the
// callbacks of those that are ready.
//
// Threading: watch(), newTimer(), startTimer(), stopTimer() and deleteTimer()
// may be called from any thread; they do not wake the loop (owners that need
// promptness write into a sock_pair()). unwatch() and freeWatcher() are called
// on the loop thread, or while run() is not in progress; so is the
// destruction of anything a watcher's or timer's user data points to.
class EventLoop {
public:
    // At most this many descriptors per interest (read, write) in one cycle;
    // when more are watched they take turns, each cycle going on where the
    // last one stopped, and a cycle that leaves some out waits at most 10 ms.
    static constexpr int kMaxDescriptorsPerSet = 64;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // New watcher with descriptor -1 and no interest; not registered yet.
    IoWatcher* newWatcher(IoCallback callback, void* userData);
    // ORs bits into the watcher's interest and registers the descriptor for
    // the next cycle. A descriptor that already has another active watcher
    // keeps that one.
    void watch(IoWatcher* watcher, int fd, int bits);
    // Registers the read end of the owner's command pair, through which it
    // stops the loop: as watch(watcher, fd, kIoRead), and the descriptor is
    // polled in every cycle, however many others take turns beside it (it
    // takes one of the cycle's places).
    void watchCommandPair(IoWatcher* watcher, int fd);
    // Clears bits from the watcher's interest; the watcher stays registered.
    void unwatch(IoWatcher* watcher, int fd, int bits);
    // Unregisters the watcher and frees it.
    void freeWatcher(IoWatcher* watcher);

    // New timer: inactive, interval 0, not scheduled.
    LoopTimer* newTimer(LoopTimerCallback callback, void* arg, bool repeat);
    // Arms the timer to fire intervalMs from now (replacing any earlier due
    // time). A periodic timer then keeps its phase: next due = previous due +
    // interval.
    void startTimer(LoopTimer* timer, int64_t intervalMs);
    // Disarms the timer; it stays allocated.
    void stopTimer(LoopTimer* timer);
    // Ends the timer: it never fires again and the loop frees it. The caller's
    // pointer is invalid afterwards.
    void deleteTimer(LoopTimer* timer);

    // Runs cycles until stop(); returns after the cycle in which stop() was
    // called.
    void run();
    void stop();

private:
    struct State;
    int64_t processTimers(int64_t now);
    void poll(int64_t waitMs);
    void freeTimer(LoopTimer* timer);

    std::unique_ptr<State> d;
};

struct IoWatcher {
    EventLoop* loop = nullptr;
    IoCallback callback;
    void* userData = nullptr;
    int fd = -1;
    int events = 0;  // interest bits, guarded by the loop lock
    bool everyCycle = false;  // polled in every cycle (guarded by the loop lock)
    uint64_t serial = 0;
};

struct LoopTimer {
    EventLoop* loop = nullptr;
    LoopTimerCallback callback;
    void* arg = nullptr;
    uint8_t repeat = 0;
    uint8_t active = 0;
    uint8_t deleted = 0;
    int64_t interval = 0;
};
