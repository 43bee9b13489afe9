#include "net/event_loop.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

int64_t steadyNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Gives the poll event `event` for this cycle to at most
// kMaxDescriptorsPerSet of the watchers with `bit` in their interest: first
// to those polled in every cycle, then to the others in turn, in descriptor
// order from `turn` on and round again. `turn` moves past the last one given
// its turn, so the next cycle goes on from there. `fds` is in descriptor
// order, `watchers` beside it. Returns whether any was left out.
bool takeTurns(std::vector<pollfd>& fds, const std::vector<IoWatcher*>& watchers, int bit,
               short event, int& turn) {
    int room = EventLoop::kMaxDescriptorsPerSet;
    for (size_t i = 0; i < fds.size() && room > 0; ++i) {
        if (watchers[i]->everyCycle && (watchers[i]->events & bit)) {
            fds[i].events |= event;
            --room;
        }
    }
    const auto first = std::lower_bound(fds.begin(), fds.end(), turn,
                                        [](const pollfd& p, int fd) { return p.fd < fd; });
    const size_t start = static_cast<size_t>(first - fds.begin());
    for (size_t k = 0; k < fds.size(); ++k) {
        const size_t i = (start + k) % fds.size();
        if (!(watchers[i]->events & bit) || (fds[i].events & event)) {
            continue;
        }
        if (room == 0) {
            return true;
        }
        fds[i].events |= event;
        --room;
        turn = fds[i].fd + 1;
    }
    return false;
}

// How long a cycle that left watchers out waits at most, so that their turn
// comes however quiet the ones polled are.
constexpr int64_t kTurnWaitMs = 10;

}  // namespace

using Schedule = std::multimap<int64_t, LoopTimer*>;

struct EventLoop::State {
    std::atomic<bool> running{true};
    std::mutex lock;
    // In descriptor order, the order in which watchers take turns.
    std::map<int, IoWatcher*> active;             // loop thread only
    std::unordered_map<int, IoWatcher*> pending;  // under lock
    Schedule schedule;                            // under lock
    // The single schedule entry of each scheduled timer (under lock).
    std::unordered_map<LoopTimer*, Schedule::iterator> entryOf;
    // Timers taken out of the schedule by the running timer pass, which
    // frees those deleted meanwhile (under lock).
    std::unordered_set<LoopTimer*> passHeld;
    uint64_t nextSerial = 1;  // under lock

    // Scratch space of one poll, kept to avoid reallocating each cycle.
    std::vector<pollfd> fds;
    struct Ready {
        int fd;
        IoWatcher* watcher;
        uint64_t serial;
        int bits;
    };
    std::vector<IoWatcher*> polled;
    std::vector<Ready> ready;
    // Where the next cycle's turns begin, per interest (loop thread only).
    int readTurn = 0;
    int writeTurn = 0;

    void schedule_(LoopTimer* t, int64_t due) {
        auto old = entryOf.find(t);
        if (old != entryOf.end()) {
            schedule.erase(old->second);
        }
        entryOf[t] = schedule.emplace(due, t);
    }
    void unschedule(LoopTimer* t) {
        auto old = entryOf.find(t);
        if (old != entryOf.end()) {
            schedule.erase(old->second);
            entryOf.erase(old);
        }
    }
};

EventLoop::EventLoop() : d(std::make_unique<State>()) {}

EventLoop::~EventLoop() {
    // Timers ended with deleteTimer() belong to the loop; free those still
    // waiting for a pass. Live timers belong to their creators.
    for (auto& [due, timer] : d->schedule) {
        if (timer->deleted) {
            delete timer;
        }
    }
}

IoWatcher* EventLoop::newWatcher(IoCallback callback, void* userData) {
    auto* w = new IoWatcher;
    w->loop = this;
    w->callback = callback;
    w->userData = userData;
    std::lock_guard<std::mutex> g(d->lock);
    w->serial = d->nextSerial++;
    return w;
}

void EventLoop::watch(IoWatcher* watcher, int fd, int bits) {
    std::lock_guard<std::mutex> g(d->lock);
    watcher->fd = fd;
    watcher->events |= bits;
    d->pending[fd] = watcher;
}

void EventLoop::watchCommandPair(IoWatcher* watcher, int fd) {
    {
        std::lock_guard<std::mutex> g(d->lock);
        watcher->everyCycle = true;
    }
    watch(watcher, fd, kIoRead);
}

void EventLoop::unwatch(IoWatcher* watcher, int fd, int bits) {
    std::lock_guard<std::mutex> g(d->lock);
    watcher->events &= ~bits;
    d->active.try_emplace(fd, watcher);
}

void EventLoop::freeWatcher(IoWatcher* watcher) {
    if (!watcher) {
        return;
    }
    {
        // Drop every entry that still points at this watcher, whatever
        // descriptor it was registered under, so no map keeps a dangling
        // pointer; entries of other watchers stay.
        std::lock_guard<std::mutex> g(d->lock);
        std::erase_if(d->active, [watcher](const auto& e) { return e.second == watcher; });
        std::erase_if(d->pending, [watcher](const auto& e) { return e.second == watcher; });
    }
    delete watcher;
}

LoopTimer* EventLoop::newTimer(LoopTimerCallback callback, void* arg, bool repeat) {
    auto* t = new LoopTimer;
    t->loop = this;
    t->callback = callback;
    t->arg = arg;
    t->repeat = repeat ? 1 : 0;
    return t;
}

void EventLoop::startTimer(LoopTimer* timer, int64_t intervalMs) {
    const int64_t now = steadyNowMs();
    std::lock_guard<std::mutex> g(d->lock);
    timer->interval = intervalMs;
    timer->active = 1;
    d->schedule_(timer, now + intervalMs);
}

void EventLoop::stopTimer(LoopTimer* timer) {
    std::lock_guard<std::mutex> g(d->lock);
    timer->active = 0;
}

void EventLoop::deleteTimer(LoopTimer* timer) {
    if (!timer) {
        return;
    }
    bool freeNow = false;
    {
        std::lock_guard<std::mutex> g(d->lock);
        timer->deleted = 1;
        // A timer held by a running timer pass is freed by that pass; one
        // that nothing references any more (loop stopped, or never
        // scheduled) is freed here.
        const bool scheduled = d->entryOf.count(timer) != 0;
        if (!d->passHeld.count(timer) && (!d->running.load() || !scheduled)) {
            d->unschedule(timer);
            freeNow = true;
        }
    }
    if (freeNow) {
        freeTimer(timer);
    }
}

void EventLoop::freeTimer(LoopTimer* timer) {
    delete timer;
}

void EventLoop::run() {
    d->running = true;
    while (d->running.load()) {
        int64_t wait = -1;
        bool due = false;
        int64_t now = 0;
        {
            std::lock_guard<std::mutex> g(d->lock);
            if (!d->schedule.empty()) {
                now = steadyNowMs();
                const int64_t earliest = d->schedule.begin()->first;
                if (earliest > now) {
                    wait = earliest - now;
                } else {
                    due = true;
                }
            }
        }
        if (due) {
            wait = processTimers(now);
            if (!d->running.load()) {
                break;  // a timer stopped the loop: do not wait any more
            }
        }
        poll(wait);
    }
}

void EventLoop::stop() {
    d->running = false;
}

int64_t EventLoop::processTimers(int64_t now) {
    Schedule taken;
    {
        std::lock_guard<std::mutex> g(d->lock);
        taken.swap(d->schedule);
        d->entryOf.clear();
        for (auto& entry : taken) {
            d->passHeld.insert(entry.second);
        }
    }
    std::vector<std::pair<int64_t, LoopTimer*>> back;
    back.reserve(taken.size());
    // A timer deleted while this pass holds it is freed by the pass; it may
    // have been started again before its deletion, so every branch that frees
    // one first drops its fresh schedule entry (under the lock).
    std::vector<LoopTimer*> toFree;

    for (auto& [due, t] : taken) {
        bool fire = false;
        {
            std::lock_guard<std::mutex> g(d->lock);
            if (t->deleted) {
                d->unschedule(t);  // restarted before it was deleted
                toFree.push_back(t);
                d->passHeld.erase(t);
            } else if (!t->active || d->entryOf.count(t)) {
                // Stopped, or restarted meanwhile (its new entry wins).
                d->passHeld.erase(t);
            } else if (due > now) {
                back.emplace_back(due, t);
            } else {
                fire = true;
            }
        }
        if (!fire) {
            continue;
        }
        t->callback(this, t, t->arg);
        std::lock_guard<std::mutex> g(d->lock);
        if (t->deleted) {
            d->unschedule(t);
            toFree.push_back(t);
        } else if (d->entryOf.count(t)) {
            // The callback (or another thread) started it again: keep that.
        } else if (!t->repeat) {
            t->active = 0;
        } else if (t->active) {
            back.emplace_back(due + t->interval, t);
            continue;
        }
        d->passHeld.erase(t);
    }

    int64_t wait = -1;
    {
        std::lock_guard<std::mutex> g(d->lock);
        for (auto& [due, t] : back) {
            if (t->deleted) {
                d->unschedule(t);
                toFree.push_back(t);
            } else if (!d->entryOf.count(t)) {
                d->entryOf[t] = d->schedule.emplace(due, t);
            }
            d->passHeld.erase(t);
        }
        if (!d->schedule.empty()) {
            wait = std::max<int64_t>(0, d->schedule.begin()->first - now);
        }
    }
    for (LoopTimer* t : toFree) {
        freeTimer(t);
    }
    return wait;
}

void EventLoop::poll(int64_t waitMs) {
    auto& fds = d->fds;
    auto& polled = d->polled;
    fds.clear();
    polled.clear();
    {
        std::lock_guard<std::mutex> g(d->lock);
        if (!d->pending.empty()) {
            for (auto& [fd, w] : d->pending) {
                d->active.try_emplace(fd, w);
            }
            d->pending.clear();
        }
        for (auto& [fd, w] : d->active) {
            if (w->events & (kIoRead | kIoWrite)) {
                fds.push_back(pollfd{fd, 0, 0});
                polled.push_back(w);
            }
        }
        const bool readsLeft = takeTurns(fds, polled, kIoRead, POLLIN, d->readTurn);
        const bool writesLeft = takeTurns(fds, polled, kIoWrite, POLLOUT, d->writeTurn);
        if ((readsLeft || writesLeft) && (waitMs < 0 || waitMs > kTurnWaitMs)) {
            waitMs = kTurnWaitMs;
        }
    }
    // Only those given a turn are polled.
    size_t taking = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].events) {
            fds[taking] = fds[i];
            polled[taking] = polled[i];
            ++taking;
        }
    }
    fds.resize(taking);
    polled.resize(taking);
    if (fds.empty() && waitMs < 0) {
        // Nothing could ever end the wait: the cycle ends at once, as the
        // platform's select() does with empty sets.
        return;
    }
    const int timeout = waitMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(waitMs, INT_MAX));
    const int n = ::poll(fds.data(), fds.size(), timeout);
    if (n <= 0) {
        return;
    }

    // Snapshot the ready set: callbacks may free or re-register any watcher,
    // their own included, so each one is looked up again before its call.
    auto& ready = d->ready;
    ready.clear();
    for (size_t i = 0; i < fds.size(); ++i) {
        const short re = fds[i].revents;
        if (!re || (re & POLLNVAL)) {
            continue;
        }
        int bits = 0;
        if ((fds[i].events & POLLIN) && (re & (POLLIN | POLLHUP | POLLERR))) {
            bits |= kIoRead;
        }
        if ((fds[i].events & POLLOUT) && (re & (POLLOUT | POLLHUP | POLLERR))) {
            bits |= kIoWrite;
        }
        if (bits) {
            ready.push_back({fds[i].fd, polled[i], polled[i]->serial, bits});
        }
    }
    for (const auto& r : ready) {
        auto it = d->active.find(r.fd);
        if (it == d->active.end() || it->second != r.watcher || r.watcher->serial != r.serial) {
            continue;
        }
        IoWatcher* w = r.watcher;
        int bits;
        {
            std::lock_guard<std::mutex> g(d->lock);
            bits = r.bits & w->events;
        }
        if (bits) {
            w->callback(this, w, r.fd, bits, w->userData);
        }
    }
}
