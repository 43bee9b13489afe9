#include "net/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/guarded_loop_test.h"
#include "net/socket_util.h"

namespace {

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A connected AF_UNIX stream pair; writing one byte into [1] makes [0]
// readable.
struct Channel {
    int fds[2] = {-1, -1};
    Channel() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~Channel() {
        close(fds[0]);
        close(fds[1]);
    }
    void signal() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
    int readEnd() const { return fds[0]; }
};

using EventLoopTest = GuardedLoopTest;

// Records every call of a watcher callback.
struct Calls {
    std::vector<int> fds;
    std::vector<int> bits;
    bool stopOnCall = true;
};

void recordCall(EventLoop* loop, IoWatcher*, int fd, int bits, void* data) {
    auto* calls = static_cast<Calls*>(data);
    calls->fds.push_back(fd);
    calls->bits.push_back(bits);
    if (calls->stopOnCall) {
        loop->stop();
    }
}

TEST_F(EventLoopTest, ReadyWatcherGetsLoopWatcherDescriptorBitsAndUserData) {
    Channel ch;
    struct Seen {
        EventLoop* loop = nullptr;
        IoWatcher* watcher = nullptr;
        int fd = -1, bits = 0;
    } seen;
    IoWatcher* w = loop.newWatcher(
        [](EventLoop* l, IoWatcher* wa, int fd, int bits, void* data) {
            *static_cast<Seen*>(data) = {l, wa, fd, bits};
            l->stop();
        },
        &seen);
    loop.watch(w, ch.readEnd(), kIoRead);
    ch.signal();
    loop.run();
    EXPECT_EQ(seen.loop, &loop);
    EXPECT_EQ(seen.watcher, w);
    EXPECT_EQ(seen.fd, ch.readEnd());
    EXPECT_EQ(seen.bits, kIoRead);
    loop.freeWatcher(w);
}

TEST_F(EventLoopTest, ReadAndWriteInterestAreReportedTogether) {
    Channel ch;
    Calls calls;
    IoWatcher* w = loop.newWatcher(&recordCall, &calls);
    loop.watch(w, ch.readEnd(), kIoRead);
    loop.watch(w, ch.readEnd(), kIoWrite);
    ch.signal();
    loop.run();
    ASSERT_EQ(calls.bits.size(), 1u);
    EXPECT_EQ(calls.bits[0], kIoRead | kIoWrite);
    loop.freeWatcher(w);
}

TEST_F(EventLoopTest, StopInCallbackStillRunsOtherReadyWatchersOfTheCycle) {
    Channel a, b, c;
    Calls calls;
    std::vector<IoWatcher*> ws;
    for (Channel* ch : {&a, &b, &c}) {
        IoWatcher* w = loop.newWatcher(&recordCall, &calls);
        loop.watch(w, ch->readEnd(), kIoRead);
        ch->signal();
        ws.push_back(w);
    }
    loop.run();
    EXPECT_EQ(calls.fds.size(), 3u);
    for (IoWatcher* w : ws) {
        loop.freeWatcher(w);
    }
}

TEST_F(EventLoopTest, WatchKeepsTheActiveWatcherOfADescriptor) {
    Channel ch;
    Calls first, second;
    IoWatcher* w1 = loop.newWatcher(&recordCall, &first);
    loop.watch(w1, ch.readEnd(), kIoRead);
    ch.signal();
    loop.run();  // w1 is active now
    ASSERT_EQ(first.fds.size(), 1u);

    IoWatcher* w2 = loop.newWatcher(&recordCall, &second);
    loop.watch(w2, ch.readEnd(), kIoRead);
    loop.run();  // the byte is still unread
    EXPECT_EQ(first.fds.size(), 2u);
    EXPECT_TRUE(second.fds.empty());
    loop.freeWatcher(w2);
    loop.freeWatcher(w1);
}

TEST_F(EventLoopTest, WatcherWithAllInterestClearedIsNeverReported) {
    Channel quiet, other;
    Calls quietCalls, otherCalls;
    IoWatcher* wq = loop.newWatcher(&recordCall, &quietCalls);
    IoWatcher* wo = loop.newWatcher(&recordCall, &otherCalls);
    loop.watch(wq, quiet.readEnd(), kIoRead | kIoWrite);
    loop.unwatch(wq, quiet.readEnd(), kIoRead | kIoWrite);
    loop.watch(wo, other.readEnd(), kIoRead);
    quiet.signal();
    other.signal();
    loop.run();
    EXPECT_TRUE(quietCalls.fds.empty());
    EXPECT_EQ(otherCalls.fds.size(), 1u);
    loop.freeWatcher(wq);
    loop.freeWatcher(wo);
}

// In one cycle; the 65th waits for its turn in the next (WatchersTakeTurns).
TEST_F(EventLoopTest, AtMost64DescriptorsPerInterestAreWatched) {
    constexpr int kCount = EventLoop::kMaxDescriptorsPerSet + 1;
    std::vector<Channel> chans(kCount);
    Calls calls;
    std::vector<IoWatcher*> ws;
    for (auto& ch : chans) {
        IoWatcher* w = loop.newWatcher(&recordCall, &calls);
        loop.watch(w, ch.readEnd(), kIoRead);
        ch.signal();
        ws.push_back(w);
    }
    loop.run();
    EXPECT_EQ(calls.fds.size(), static_cast<size_t>(EventLoop::kMaxDescriptorsPerSet));
    for (IoWatcher* w : ws) {
        loop.freeWatcher(w);
    }
}

// Numbers the loop's cycles: a periodic timer of 0 ms is due at every
// cycle's timer pass, so it fires once a cycle, before the poll. onCycle
// gets the number of the cycle beginning.
class CycleCounter {
public:
    CycleCounter(EventLoop& loop, std::function<void(EventLoop*, int)> onCycle)
        : loop_(loop), onCycle_(std::move(onCycle)) {
        timer_ = loop.newTimer(
            [](EventLoop* l, LoopTimer*, void* self) {
                auto* c = static_cast<CycleCounter*>(self);
                c->onCycle_(l, ++c->cycle_);
            },
            this, true);
        loop.startTimer(timer_, 0);
    }
    ~CycleCounter() { loop_.deleteTimer(timer_); }
    int cycle() const { return cycle_; }

private:
    EventLoop& loop_;
    std::function<void(EventLoop*, int)> onCycle_;
    LoopTimer* timer_ = nullptr;
    int cycle_ = 0;
};

// Watchers that stay ready, each noting the cycles it was called in.
struct Busy {
    const CycleCounter* cycles = nullptr;
    std::map<int, std::set<int>> calledIn;  // descriptor -> cycles
    std::map<int, int> callsIn;             // cycle -> calls
};

void noteBusy(EventLoop*, IoWatcher*, int fd, int, void* data) {
    auto* busy = static_cast<Busy*>(data);
    busy->calledIn[fd].insert(busy->cycles->cycle());
    ++busy->callsIn[busy->cycles->cycle()];
}

constexpr int kBusyWatchers = 100;
constexpr int kBusyCycles = 6;

// More watchers than a cycle polls take turns: each one that is ready is
// called within two cycles, the turns going round more than once.
class WatchersTakeTurns : public EventLoopTest, public ::testing::WithParamInterface<int> {};

TEST_P(WatchersTakeTurns, EachReadyOneIsCalledWithinTwoCycles) {
    const int interest = GetParam();
    std::vector<Channel> chans(kBusyWatchers);
    Busy busy;
    CycleCounter cycles(loop, [](EventLoop* l, int cycle) {
        if (cycle > kBusyCycles) {
            l->stop();  // before this cycle polls
        }
    });
    busy.cycles = &cycles;
    std::vector<IoWatcher*> ws;
    for (auto& ch : chans) {
        IoWatcher* w = loop.newWatcher(&noteBusy, &busy);
        loop.watch(w, ch.readEnd(), interest);
        ch.signal();  // readable, and writable all along
        ws.push_back(w);
    }
    loop.run();

    for (auto& [cycle, calls] : busy.callsIn) {
        EXPECT_LE(calls, EventLoop::kMaxDescriptorsPerSet) << "cycle " << cycle;
    }
    for (auto& ch : chans) {
        const std::set<int>& in = busy.calledIn[ch.readEnd()];
        for (int c = 1; c < kBusyCycles; ++c) {
            EXPECT_TRUE(in.count(c) || in.count(c + 1))
                << "descriptor " << ch.readEnd() << " called in neither cycle " << c << " nor "
                << c + 1;
        }
    }
    for (IoWatcher* w : ws) {
        loop.freeWatcher(w);
    }
}

INSTANTIATE_TEST_SUITE_P(Interest, WatchersTakeTurns, ::testing::Values(kIoRead, kIoWrite),
                         [](const auto& info) {
                             return std::string(info.param == kIoRead ? "Read" : "Write");
                         });

// The owner's command pair is polled in every cycle, in one of its places,
// however many others take turns: a command is taken in the cycle it was
// sent in, and the stop among them ends the loop.
TEST_F(EventLoopTest, CommandPairIsPolledInEveryCycleBesideAHundredBusyWatchers) {
    std::vector<Channel> chans(kBusyWatchers);
    int ends[2];
    ASSERT_EQ(sock_pair(ends), 0);
    struct Commands {
        const CycleCounter* cycles = nullptr;
        std::vector<int> takenIn;
    } commands;
    CycleCounter cycles(loop, [&ends](EventLoop* l, int cycle) {
        if (cycle > kBusyCycles) {
            l->stop();  // the stop sent in the last cycle was not taken
            return;
        }
        const int32_t cmd = cycle < kBusyCycles ? 2 : 1;
        ASSERT_EQ(sock_send(ends[1], &cmd, sizeof(cmd)), 4);
    });
    commands.cycles = &cycles;
    IoWatcher* command = loop.newWatcher(
        [](EventLoop* l, IoWatcher*, int fd, int, void* data) {
            auto* c = static_cast<Commands*>(data);
            int32_t cmd = 0;
            ASSERT_EQ(sock_recv(fd, &cmd, sizeof(cmd)), 4);
            c->takenIn.push_back(c->cycles->cycle());
            if (cmd == 1) {
                l->stop();
            }
        },
        &commands);
    loop.watchCommandPair(command, ends[0]);
    Busy busy;
    busy.cycles = &cycles;
    std::vector<IoWatcher*> ws;
    for (auto& ch : chans) {
        IoWatcher* w = loop.newWatcher(&noteBusy, &busy);
        loop.watch(w, ch.readEnd(), kIoRead);
        ch.signal();
        ws.push_back(w);
    }
    loop.run();

    EXPECT_EQ(commands.takenIn, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    for (auto& [cycle, calls] : busy.callsIn) {
        EXPECT_LE(calls, EventLoop::kMaxDescriptorsPerSet - 1) << "cycle " << cycle;
    }
    for (IoWatcher* w : ws) {
        loop.freeWatcher(w);
    }
    loop.freeWatcher(command);
    sock_close(ends[0]);
    sock_close(ends[1]);
}

// A watcher left out of a cycle gets its turn even while every watcher
// polled beside it stays quiet and no timer is due: the loop does not wait
// for ever on the ones it polls.
TEST_F(EventLoopTest, AWatcherLeftOutIsServedWhileThoseInTheCycleAreQuiet) {
    std::vector<Channel> chans(kBusyWatchers);
    Calls calls;
    std::vector<IoWatcher*> ws;
    for (auto& ch : chans) {
        IoWatcher* w = loop.newWatcher(&recordCall, &calls);
        loop.watch(w, ch.readEnd(), kIoRead);
        ws.push_back(w);
    }
    // The first cycle polls the lowest descriptors; the last is left out.
    chans.back().signal();
    loop.run();
    EXPECT_EQ(calls.fds, std::vector<int>{chans.back().readEnd()});
    for (IoWatcher* w : ws) {
        loop.freeWatcher(w);
    }
}

TEST_F(EventLoopTest, DescriptorAbove1024IsServed) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 1200) {
        if (lim.rlim_max < 1200) {
            GTEST_SKIP() << "descriptor limit too low";
        }
        lim.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    Channel ch;
    const int high = fcntl(ch.readEnd(), F_DUPFD_CLOEXEC, 1100);
    ASSERT_GE(high, 1100);
    Calls calls;
    IoWatcher* w = loop.newWatcher(&recordCall, &calls);
    loop.watch(w, high, kIoRead);
    ch.signal();
    loop.run();
    ASSERT_EQ(calls.fds.size(), 1u);
    EXPECT_EQ(calls.fds[0], high);
    loop.freeWatcher(w);
    close(high);
}

// Two ready watchers whose callbacks each free the other one (and
// themselves when asked): the dispatch must not call a freed watcher.
struct Pair {
    EventLoop* loop;
    IoWatcher* ws[2] = {nullptr, nullptr};
    int called = 0;
    bool freeSelf = false;
};

void freeOther(EventLoop* loop, IoWatcher* self, int, int, void* data) {
    auto* p = static_cast<Pair*>(data);
    ++p->called;
    const int me = p->ws[0] == self ? 0 : 1;
    if (p->ws[1 - me]) {
        loop->freeWatcher(p->ws[1 - me]);
        p->ws[1 - me] = nullptr;
    }
    if (p->freeSelf) {
        loop->freeWatcher(self);
        p->ws[me] = nullptr;
    }
    loop->stop();
}

class DispatchSurvivesFree : public EventLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DispatchSurvivesFree, CallbackFreeingAnotherReadyWatcher) {
    Channel a, b;
    Pair p{&loop};
    p.freeSelf = GetParam();
    p.ws[0] = loop.newWatcher(&freeOther, &p);
    p.ws[1] = loop.newWatcher(&freeOther, &p);
    loop.watch(p.ws[0], a.readEnd(), kIoRead);
    loop.watch(p.ws[1], b.readEnd(), kIoRead);
    a.signal();
    b.signal();
    loop.run();
    EXPECT_EQ(p.called, 1);
    for (IoWatcher* w : p.ws) {
        if (w) {
            loop.freeWatcher(w);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FreeSelfToo, DispatchSurvivesFree, ::testing::Bool());

// ---- timers

struct Fired {
    std::vector<int> order;
    std::vector<int64_t> at;
    int stopAfter = 0;
    int id = 0;
};

struct Tag {
    Fired* fired;
    int id;
};

void recordTimer(EventLoop* loop, LoopTimer*, void* arg) {
    auto* tag = static_cast<Tag*>(arg);
    tag->fired->order.push_back(tag->id);
    tag->fired->at.push_back(nowMs());
    if (static_cast<int>(tag->fired->order.size()) == tag->fired->stopAfter) {
        loop->stop();
    }
}

TEST_F(EventLoopTest, TimersWithTheSameIntervalFireInStartOrder) {
    Fired fired;
    fired.stopAfter = 8;
    std::vector<Tag> tags;
    for (int i = 0; i < 8; ++i) {
        tags.push_back({&fired, i});
    }
    std::vector<LoopTimer*> timers;
    for (auto& tag : tags) {
        timers.push_back(loop.newTimer(&recordTimer, &tag, false));
    }
    for (LoopTimer* t : timers) {
        loop.startTimer(t, 20);
    }
    loop.run();
    EXPECT_EQ(fired.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (LoopTimer* t : timers) {
        EXPECT_EQ(t->active, 0) << "a fired one-shot timer is disarmed";
        loop.deleteTimer(t);
    }
}

TEST_F(EventLoopTest, PeriodicTimerKeepsItsPhaseAfterAStall) {
    constexpr int64_t kInterval = 200;
    struct Data {
        std::vector<int64_t> at;
    } data;
    LoopTimer* t = loop.newTimer(
        [](EventLoop* l, LoopTimer*, void* arg) {
            auto* d = static_cast<Data*>(arg);
            d->at.push_back(nowMs());
            if (d->at.size() == 1) {
                // Block the loop for 3.5 intervals.
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
            }
            if (d->at.size() == 5) {
                l->stop();
            }
        },
        &data, true);
    const int64_t start = nowMs();
    loop.startTimer(t, kInterval);
    loop.run();
    ASSERT_EQ(data.at.size(), 5u);
    for (size_t k = 0; k < data.at.size(); ++k) {
        EXPECT_GE(data.at[k], start + static_cast<int64_t>(k + 1) * kInterval) << "fire " << k;
    }
    // Entries due at +400, +600 and +800 were missed during the stall and
    // fire in consecutive cycles; counted from "now" they would be 200 ms
    // apart.
    EXPECT_LT(data.at[3] - data.at[1], kInterval);
    loop.deleteTimer(t);
}

TEST_F(EventLoopTest, RestartingAScheduledTimerMovesItsSingleEntry) {
    Fired fired;
    Tag tag{&fired, 1};
    LoopTimer* t = loop.newTimer(&recordTimer, &tag, true);
    loop.startTimer(t, 10);
    loop.startTimer(t, 60000);  // replaces the 10 ms entry
    Tag endTag{&fired, 2};
    fired.stopAfter = 1;
    LoopTimer* end = loop.newTimer(&recordTimer, &endTag, false);
    loop.startTimer(end, 100);
    loop.run();
    EXPECT_EQ(fired.order, std::vector<int>{2});
    loop.deleteTimer(t);
    loop.deleteTimer(end);
}

TEST_F(EventLoopTest, StoppedAndDeletedTimersNeverFire) {
    Fired fired;
    Tag stoppedTag{&fired, 1}, deletedTag{&fired, 2}, endTag{&fired, 3};
    fired.stopAfter = 1;
    LoopTimer* stopped = loop.newTimer(&recordTimer, &stoppedTag, true);
    LoopTimer* deleted = loop.newTimer(&recordTimer, &deletedTag, true);
    LoopTimer* end = loop.newTimer(&recordTimer, &endTag, false);
    loop.startTimer(stopped, 5);
    loop.startTimer(deleted, 5);
    loop.startTimer(end, 50);
    loop.stopTimer(stopped);
    loop.deleteTimer(deleted);  // freed by the loop
    loop.run();
    EXPECT_EQ(fired.order, std::vector<int>{3});
    loop.deleteTimer(stopped);
    loop.deleteTimer(end);
}

// A callback that stops the loop and then deletes itself and a timer that is
// due later in the same pass: neither may be freed while the pass still holds
// them.
TEST_F(EventLoopTest, TimersDeletedDuringThePassAfterStopAreFreedSafely) {
    struct Data {
        LoopTimer* victim = nullptr;
        int victimCalls = 0;
    } data;
    LoopTimer* killer = loop.newTimer(
        [](EventLoop* l, LoopTimer* self, void* arg) {
            auto* d = static_cast<Data*>(arg);
            l->stop();
            l->deleteTimer(d->victim);
            l->deleteTimer(self);
        },
        &data, true);
    data.victim = loop.newTimer(
        [](EventLoop*, LoopTimer*, void* arg) { ++static_cast<Data*>(arg)->victimCalls; }, &data,
        true);
    loop.startTimer(killer, 5);
    loop.startTimer(data.victim, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // both due in the first pass
    loop.run();
    EXPECT_EQ(data.victimCalls, 0);
}

TEST_F(EventLoopTest, DeleteAfterStopFreesAtOnce) {
    LoopTimer* t = loop.newTimer([](EventLoop*, LoopTimer*, void*) {}, nullptr, true);
    loop.startTimer(t, 60000);
    loop.stop();
    loop.deleteTimer(t);  // LeakSanitizer reports it if it is kept
}

// A timer restarted and then deleted while a timer pass holds it must leave
// no entry behind in the schedule: the next pass would read the freed timer
// (AddressSanitizer reports it). The restart and deletion happen inside a
// slow callback, either in the callback itself or from another thread while
// the callback waits; the victim is the firing timer itself, a periodic
// timer that fired earlier in the same pass, or a timer still due later in
// the pass.
enum class Victim { Itself, FiredEarlier, DueLater };
struct RestartDeleteCase {
    const char* name;
    Victim victim;
    bool fromOtherThread;
};

class RestartThenDeleteInPass : public EventLoopTest,
                                public ::testing::WithParamInterface<RestartDeleteCase> {};

TEST_P(RestartThenDeleteInPass, LeavesNoScheduleEntryBehind) {
    const RestartDeleteCase c = GetParam();
    struct Data {
        EventLoop* loop = nullptr;
        LoopTimer* victim = nullptr;
        bool fromOtherThread = false;
        bool acted = false;
        std::atomic<int> victimCallsAfterDelete{0};
    } data;
    data.loop = &loop;
    data.fromOtherThread = c.fromOtherThread;

    auto restartAndDelete = [](Data* d) {
        d->loop->startTimer(d->victim, 1);
        d->loop->deleteTimer(d->victim);
    };
    struct Ctx {
        Data* d;
        void (*act)(Data*);
    } ctx{&data, restartAndDelete};

    // The slow periodic timer: on its first call it has the victim restarted
    // and deleted, itself or by another thread while it waits.
    LoopTimer* slow = loop.newTimer(
        [](EventLoop*, LoopTimer*, void* arg) {
            auto* x = static_cast<Ctx*>(arg);
            if (x->d->acted) {
                return;
            }
            x->d->acted = true;
            if (x->d->fromOtherThread) {
                std::thread other(x->act, x->d);
                other.join();  // the callback is still running meanwhile
            } else {
                x->act(x->d);
            }
        },
        &ctx, true);
    // Counts calls after the deletion: there must be none.
    auto countAfter = [](EventLoop*, LoopTimer*, void* arg) {
        auto* d = static_cast<Data*>(arg);
        if (d->acted) {
            ++d->victimCallsAfterDelete;
        }
    };
    LoopTimer* earlier = nullptr;
    LoopTimer* later = nullptr;
    switch (c.victim) {
        case Victim::Itself:
            data.victim = slow;
            break;
        case Victim::FiredEarlier:
            earlier = loop.newTimer(countAfter, &data, true);
            data.victim = earlier;
            break;
        case Victim::DueLater:
            later = loop.newTimer(countAfter, &data, true);
            data.victim = later;
            break;
    }
    // All due by the first pass, in this order: earlier, slow, later.
    if (earlier) {
        loop.startTimer(earlier, 1);
    }
    loop.startTimer(slow, 3);
    if (later) {
        loop.startTimer(later, 5);
    }
    Fired fired;
    fired.stopAfter = 1;
    Tag endTag{&fired, 1};
    LoopTimer* end = loop.newTimer(&recordTimer, &endTag, false);
    loop.startTimer(end, 60);  // a few more passes over the schedule first
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.run();

    EXPECT_TRUE(data.acted);
    EXPECT_EQ(data.victimCallsAfterDelete.load(), 0);
    if (data.victim != slow) {
        loop.deleteTimer(slow);
    }
    loop.deleteTimer(end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartThenDeleteInPass,
    ::testing::Values(RestartDeleteCase{"ItselfInItsCallback", Victim::Itself, false},
                      RestartDeleteCase{"ItselfFromOtherThread", Victim::Itself, true},
                      RestartDeleteCase{"FiredEarlierInCallback", Victim::FiredEarlier, false},
                      RestartDeleteCase{"FiredEarlierFromOtherThread", Victim::FiredEarlier, true},
                      RestartDeleteCase{"DueLaterInCallback", Victim::DueLater, false},
                      RestartDeleteCase{"DueLaterFromOtherThread", Victim::DueLater, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- threads

TEST(EventLoopThreaded, OtherThreadStopsTheLoopThroughAPair) {
    EventLoop loop;
    int ends[2];
    ASSERT_EQ(sock_pair(ends), 0);
    struct Data {
        std::vector<int> commands;
    } data;
    IoWatcher* w = loop.newWatcher(
        [](EventLoop* l, IoWatcher*, int fd, int, void* arg) {
            int32_t cmd = 0;
            if (sock_recv(fd, &cmd, sizeof(cmd)) == sizeof(cmd)) {
                static_cast<Data*>(arg)->commands.push_back(cmd);
                if (cmd == 1) {
                    l->stop();
                }
            }
        },
        &data);
    loop.watch(w, ends[0], kIoRead);
    std::atomic<bool> returned{false};
    std::thread runner([&] {
        loop.run();
        returned = true;
    });
    // A registration and a timer made from this thread while the loop runs.
    std::atomic<int> ticks{0};
    LoopTimer* t = loop.newTimer(
        [](EventLoop*, LoopTimer*, void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &ticks,
        true);
    loop.startTimer(t, 1);
    for (int32_t cmd : {2, 2}) {
        ASSERT_EQ(sock_send(ends[1], &cmd, sizeof(cmd)), 4);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ticks.load() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(ticks.load(), 3);
    loop.deleteTimer(t);
    const int32_t quit = 1;
    ASSERT_EQ(sock_send(ends[1], &quit, sizeof(quit)), 4);
    runner.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(data.commands, (std::vector<int>{2, 2, 1}));
    loop.freeWatcher(w);
    sock_close(ends[0]);
    sock_close(ends[1]);
}

// Several threads create, start, restart, stop and delete timers while the
// loop fires them (ThreadSanitizer and AddressSanitizer watch the
// bookkeeping); every thread leaves one periodic timer running, which the
// loop must keep firing afterwards.
TEST(EventLoopThreaded, TimersStartedStoppedAndDeletedFromManyThreads) {
    EventLoop loop;
    std::atomic<int> calls{0};
    std::thread runner([&] { loop.run(); });
    auto count = [](EventLoop*, LoopTimer*, void* arg) { ++*static_cast<std::atomic<int>*>(arg); };

    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    std::vector<LoopTimer*> survivors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                LoopTimer* t = loop.newTimer(count, &calls, r % 2 == 0);
                loop.startTimer(t, r % 3);
                if (r % 4 == 0) {
                    std::this_thread::yield();
                }
                if (r % 5 == 0) {
                    loop.stopTimer(t);
                }
                loop.startTimer(t, r % 2);
                loop.deleteTimer(t);
            }
            survivors[i] = loop.newTimer(count, &calls, true);
            loop.startTimer(survivors[i], 1);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const int before = calls.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() < before + 3 * kThreads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(calls.load(), before + 3 * kThreads);
    for (LoopTimer* t : survivors) {
        loop.deleteTimer(t);
    }
    loop.stop();  // the loop has no descriptor, so its next cycle sees it
    runner.join();
}

}  // namespace
