/*
 * Tests TaskThread, one worker thread that runs posted tasks in order and fires LambdaTimer
 * callbacks. post queues a task; syncInvoke runs a task and returns its result or rethrows its
 * exception, and runs inline when called on the worker. createTimer, startTimer, stopTimer,
 * deleteTimer and addOneShot manage timers whose dueMs is read only on the worker. Tests hold the
 * worker on a shared_future to fix ordering, wait with eventually and kPatience, and record what
 * ran in an EventLog. Lifetime tests destroy the thread from another thread and check that the
 * stop drains queued tasks and wakes an idle worker.
 */
#include "base/task_thread.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/utils.h"
#include "support/event_log.h"

namespace {

using namespace std::chrono_literals;

class TaskThreadTest : public testing::Test {
protected:
    // Declared first, destroyed last: the worker may still write to it.
    EventLog log_;
    std::unique_ptr<TaskThread> thread_ = std::make_unique<TaskThread>();

    // The timer's dueMs, read on the worker.
    int64_t dueOf(LambdaTimer* timer) {
        // dueMs is read through syncInvoke so the read happens on the worker, where timers are
        // changed.
        return thread_->syncInvoke([timer] { return timer->dueMs; });
    }
};

TEST_F(TaskThreadTest, RunsPostedTasksInOrder) {
    std::vector<int> order;
    for (int i = 0; i < 200; ++i) {
        thread_->post([&order, i] { order.push_back(i); });
    }
    // The syncInvoke task is queued behind the 200 posts, so they have all run when it copies
    // order, and the copy is made on the worker that wrote it.
    const std::vector<int> seen = thread_->syncInvoke([&order] { return order; });
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(seen[i], i);
    }
}

TEST_F(TaskThreadTest, TaskPostedFromTheWorkerRunsAfterEarlierTasks) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The worker blocks until release, so "second" is already queued when this task posts "inner",
    // and FIFO order runs second before inner.
    thread_->post([&, released] {
        released.wait();
        thread_->post([&] { log_.add("inner"); });
        log_.add("first");
    });
    thread_->post([&] { log_.add("second"); });
    release.set_value();
    thread_->syncInvoke([] {});
    // The first round trip may be queued ahead of "inner"; the second is issued after the first
    // returns, when inner is already queued, so it surely runs after it.
    thread_->syncInvoke([] {});
    EXPECT_EQ(log_.events(), (std::vector<std::string>{"first", "second", "inner"}));
}

TEST_F(TaskThreadTest, RunAndWaitReturnsResultsAndRethrows) {
    EXPECT_EQ(thread_->syncInvoke([] { return 42; }), 42);
    EXPECT_TRUE(thread_->syncInvoke([this] { return thread_->isWorkerThread(); }));
    EXPECT_FALSE(thread_->isWorkerThread());
    // The exception thrown on the worker is carried back to the caller of syncInvoke.
    EXPECT_THROW(thread_->syncInvoke([]() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // The worker goes on after the exception.
    EXPECT_EQ(thread_->syncInvoke([] { return std::string("alive"); }), "alive");
}

TEST_F(TaskThreadTest, RunAndWaitOnTheWorkerRunsInline) {
    // Queued behind the running task, the inner call would never return.
    auto done = std::async(std::launch::async, [this] {
        return thread_->syncInvoke([this] {
            log_.add("outer");
            const int inner = thread_->syncInvoke([this] {
                log_.add("inner");
                return 7;
            });
            log_.add("after");
            return inner;
        });
    });
    // Running on an async thread with a kPatience wait turns a deadlock into a failure instead of
    // a hung test.
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(done.get(), 7);
    EXPECT_EQ(log_.events(), (std::vector<std::string>{"outer", "inner", "after"}));
}

TEST_F(TaskThreadTest, TimerNeverStartedNeverFires) {
    LambdaTimer* idle = thread_->createTimer([this] { log_.add("idle"); });
    LambdaTimer* ticking = thread_->createTimer([this] { log_.add("tick"); });
    thread_->startTimer(ticking, 1);
    // ticking fires every 1 ms, and waiting for five firings gives idle many worker passes in
    // which it must stay silent.
    ASSERT_TRUE(eventually([&] { return log_.count("tick") >= 5; }));
    EXPECT_EQ(log_.count("idle"), 0u);
    // A timer that was never started keeps dueMs at kUnarmed.
    EXPECT_EQ(dueOf(idle), LambdaTimer::kUnarmed);
    // Ids are given in creation order, one apart.
    EXPECT_EQ(idle->id + 1, ticking->id);
}

TEST_F(TaskThreadTest, TimersFireInOrderOfDueTime) {
    LambdaTimer* slow = thread_->createTimer([this] { log_.add("slow"); });
    LambdaTimer* fast = thread_->createTimer([this] { log_.add("fast"); });
    thread_->startTimer(slow, 300);
    // slow is started first but falls due later, so fast fires first regardless of start order.
    thread_->startTimer(fast, 30);
    ASSERT_TRUE(eventually([&] { return log_.count("slow") >= 1; }));
    EXPECT_EQ(log_.events().front(), "fast");
}

TEST_F(TaskThreadTest, RepeatIsCountedFromTheFiringSoLatenessIsNotCaughtUp) {
    constexpr int64_t kInterval = 20;
    // Written on the worker only: the re-armed due time seen by each
    // firing, and the moment a long task ended.
    std::vector<int64_t> dues;
    // -1 marks that the blocking task has not ended yet.
    int64_t blockEnd = -1;
    size_t firingsBeforeEnd = 0;
    LambdaTimer* timer = nullptr;
    timer = thread_->createTimer([&] { dues.push_back(timer->dueMs); });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    thread_->startTimer(timer, kInterval);
    thread_->post([&, released] {
        released.wait();
        blockEnd = nowMs();
        firingsBeforeEnd = dues.size();
    });
    // Keep the worker busy for several intervals.
    std::this_thread::sleep_for(std::chrono::milliseconds(kInterval * 8));
    release.set_value();
    ASSERT_TRUE(eventually(
        [&] { return thread_->syncInvoke([&] { return dues.size() >= firingsBeforeEnd + 3; }); }));
    thread_->stopTimer(timer);
    thread_->syncInvoke([&] {
        ASSERT_GT(blockEnd, 0);
        // The first firing after the long task is re-armed from that moment:
        // no burst of missed firings, and every later one is a period apart.
        EXPECT_GE(dues[firingsBeforeEnd], blockEnd + kInterval);
        for (size_t i = firingsBeforeEnd + 1; i < dues.size(); ++i) {
            EXPECT_GE(dues[i] - dues[i - 1], kInterval) << "firing " << i;
        }
    });
}

TEST_F(TaskThreadTest, ZeroIntervalFiresEveryPassWithoutStarvingTasks) {
    std::atomic<int> fired{0};
    LambdaTimer* timer = thread_->createTimer([&fired] { ++fired; });
    thread_->startTimer(timer, 0);
    ASSERT_TRUE(eventually([&] { return fired >= 3; }));
    // Interval 0 is due on every pass; this result shows queued tasks still get a turn between
    // firings.
    EXPECT_EQ(thread_->syncInvoke([] { return 5; }), 5);
    thread_->stopTimer(timer);
}

TEST_F(TaskThreadTest, StopDisarmsAndStartRearms) {
    LambdaTimer* a = thread_->createTimer([this] { log_.add("a"); });
    LambdaTimer* b = thread_->createTimer([this] { log_.add("b"); });
    thread_->startTimer(a, 1);
    // An hour-long interval keeps b armed but never due during the test.
    thread_->startTimer(b, 3600 * 1000);
    ASSERT_TRUE(eventually([&] { return log_.count("a") >= 2; }));

    // Stopping the far timer leaves the near one firing.
    thread_->stopTimer(b);
    const size_t before = log_.count("a");
    ASSERT_TRUE(eventually([&] { return log_.count("a") >= before + 3; }));
    EXPECT_EQ(dueOf(b), LambdaTimer::kUnarmed);

    // Stopped: no further firing once the queue has drained.
    thread_->stopTimer(a);
    // Drains any firing of a queued before the stop, so the count taken next is final.
    thread_->syncInvoke([] {});
    const size_t stopped = log_.count("a");
    EXPECT_EQ(dueOf(a), LambdaTimer::kUnarmed);
    thread_->startTimer(b, 1);
    ASSERT_TRUE(eventually([&] { return log_.count("b") >= 3; }));
    EXPECT_EQ(log_.count("a"), stopped);

    // Started again with a new interval, counted from the start.
    const int64_t startedAt = nowMs();
    thread_->startTimer(a, 3600 * 1000);
    const int64_t due = dueOf(a);
    EXPECT_GE(due, startedAt + 3600 * 1000);
    // The due time lies between the two nowMs readings plus the interval, so it is counted from
    // startTimer.
    EXPECT_LE(due, nowMs() + 3600 * 1000);
}

TEST_F(TaskThreadTest, DeleteLeavesTheOtherTimersUnchanged) {
    std::vector<LambdaTimer*> timers;
    for (int i = 1; i <= 3; ++i) {
        timers.push_back(thread_->createTimer([] {}));
        // Intervals of 1, 2 and 3 hours keep all three timers armed but quiet.
        thread_->startTimer(timers.back(), i * 3600 * 1000);
    }
    const int64_t firstDue = dueOf(timers[0]);
    const int64_t lastDue = dueOf(timers[2]);
    // Deleting the middle timer must leave its neighbours' due times intact and the worker
    // responsive.
    thread_->deleteTimer(timers[1]);
    EXPECT_EQ(dueOf(timers[0]), firstDue);
    EXPECT_EQ(dueOf(timers[2]), lastDue);
    EXPECT_EQ(thread_->syncInvoke([] { return 1; }), 1);
}

TEST_F(TaskThreadTest, StartQueuedBeforeDeleteFindsNoTimer) {
    LambdaTimer* other = thread_->createTimer([this] { log_.add("other"); });
    // On the worker, startTimer is queued while deleteTimer runs at once, so the queued start
    // later finds no timer and "doomed" never fires.
    thread_->syncInvoke([this] {
        LambdaTimer* doomed = thread_->createTimer([this] { log_.add("doomed"); });
        thread_->startTimer(doomed, 0);  // queued behind this task
        thread_->deleteTimer(doomed);    // runs inline, now
    });
    thread_->startTimer(other, 1);
    ASSERT_TRUE(eventually([&] { return log_.count("other") >= 3; }));
    EXPECT_EQ(log_.count("doomed"), 0u);
}

TEST_F(TaskThreadTest, CallbackQueuedBeforeStopStillRuns) {
    LambdaTimer* timer = thread_->createTimer([this] { log_.add("fired"); });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The held worker keeps the start and the empty post queued in order, so the timer falls due
    // before stopTimer can reach it.
    thread_->post([released] { released.wait(); });
    thread_->startTimer(timer, 0);
    thread_->post([] {});  // the timer falls due in the pass before this task
    release.set_value();
    thread_->stopTimer(timer);
    thread_->syncInvoke([] {});
    EXPECT_GE(log_.count("fired"), 1u);
}

TEST_F(TaskThreadTest, OneShotFiresOnce) {
    // Due in 5 ms; the 1 ms ticker afterwards gives it many passes in which to fire again.
    thread_->addOneShot([this] { log_.add("once"); }, 5);
    LambdaTimer* tick = thread_->createTimer([this] { log_.add("tick"); });
    ASSERT_TRUE(eventually([&] { return log_.count("once") == 1; }));
    thread_->startTimer(tick, 1);
    ASSERT_TRUE(eventually([&] { return log_.count("tick") >= 5; }));
    EXPECT_EQ(log_.count("once"), 1u);
}

TEST_F(TaskThreadTest, OneShotsFromManyThreadsAllFire) {
    std::atomic<int> fired{0};
    LambdaTimer* timer = thread_->createTimer([] {});
    thread_->startTimer(timer, 1);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Delays of 0, 1 and 2 ms from four threads make 200 one-shots in all, mixed with
                // every thread stopping and restarting a shared timer.
                thread_->addOneShot([&fired] { ++fired; }, i % 3);
                if (i % 10 == 0) {
                    thread_->stopTimer(timer);
                    thread_->startTimer(timer, 1);
                }
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    EXPECT_TRUE(eventually([&] { return fired == 200; }));
}

TEST(TaskThreadLifetimeTest, StopRunsQueuedTasksInOrder) {
    auto thread = std::make_unique<TaskThread>();
    std::vector<int> order;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    thread->post([released] { released.wait(); });
    for (int i = 0; i < 10; ++i) {
        thread->post([&order, i] { order.push_back(i); });
    }
    TaskThread* raw = thread.get();
    // Destruction runs on another thread because it blocks until the worker has finished.
    auto destroyed = std::async(std::launch::async, [&thread] { thread.reset(); });
    // Released once the destructor has begun to stop the worker.
    ASSERT_TRUE(eventually([raw] { return raw->stopping(); }));
    release.set_value();
    ASSERT_EQ(destroyed.wait_for(kPatience), std::future_status::ready);
    // The ten tasks queued behind the held one all ran, in order, before destruction finished.
    ASSERT_EQ(order.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(TaskThreadLifetimeTest, DrainedTaskMayPostToItsThread) {
    auto thread = std::make_unique<TaskThread>();
    TaskThread* raw = thread.get();
    std::atomic<bool> innerRan{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    thread->post([released] { released.wait(); });
    // This task posts while the thread is already stopping, and that post must still run before
    // destruction completes.
    thread->post([raw, &innerRan] { raw->post([&innerRan] { innerRan = true; }); });
    auto destroyed = std::async(std::launch::async, [&thread] { thread.reset(); });
    ASSERT_TRUE(eventually([raw] { return raw->stopping(); }));
    release.set_value();
    ASSERT_EQ(destroyed.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(innerRan);
}

// A timer falls due when its pass copies its callback into the queue; that
// never happens once the stop has begun. The callback's copy notes whether
// the thread was stopping then. A busy zero-interval timer makes the worker
// pass its timers again and again while it is being stopped.
TEST(TaskThreadLifetimeTest, NoTimerFallsDueOnceStopping) {
    struct Probe {
        std::shared_ptr<std::atomic<TaskThread*>> thread;
        std::shared_ptr<std::atomic<int>> lateCopies;
        Probe(std::shared_ptr<std::atomic<TaskThread*>> t, std::shared_ptr<std::atomic<int>> l)
            : thread(std::move(t)), lateCopies(std::move(l)) {}
        // Copies made before the handle is filled, or while the thread is not stopping, go
        // uncounted.
        Probe(const Probe& other) : thread(other.thread), lateCopies(other.lateCopies) {
            TaskThread* t = thread->load();
            if (t != nullptr && t->stopping()) {
                ++*lateCopies;
            }
        }
        void operator()() const {}
    };
    auto lateCopies = std::make_shared<std::atomic<int>>(0);
    // The race depends on timing, so it is tried up to 300 times and stops at the first late copy.
    for (int round = 0; round < 300 && lateCopies->load() == 0; ++round) {
        auto thread = std::make_unique<TaskThread>();
        auto handle = std::make_shared<std::atomic<TaskThread*>>(nullptr);
        LambdaTimer* timer = thread->createTimer(Probe(handle, lateCopies));
        // The handle is filled only after createTimer, so copies made while creating the timer are
        // never counted.
        handle->store(thread.get());
        thread->startTimer(timer, 0);
        thread->syncInvoke([] {});  // firing now
        thread.reset();
    }
    EXPECT_EQ(lateCopies->load(), 0) << "a timer fell due while its thread was stopping";
}

struct IdleCase {
    const char* name;
    int timers;       // timers created
    int64_t startMs;  // interval they are started with, 0 for not started
};

void PrintTo(const IdleCase& c, std::ostream* os) {
    *os << c.name;
}

class TaskThreadIdleStopTest : public testing::TestWithParam<IdleCase> {};

// An idle worker sleeps until it is woken; the stop must wake it (no
// lost wake-up, no endless wait behind an unarmed or far timer).
TEST_P(TaskThreadIdleStopTest, StopJoinsPromptly) {
    // Half the rounds make a round trip first, so the stop arrives both before and after the
    // worker goes to sleep.
    for (int round = 0; round < 100; ++round) {
        auto thread = std::make_unique<TaskThread>();
        for (int i = 0; i < GetParam().timers; ++i) {
            LambdaTimer* timer = thread->createTimer([] {});
            if (GetParam().startMs > 0) {
                thread->startTimer(timer, GetParam().startMs);
            }
        }
        if (round % 2 == 0) {
            thread->syncInvoke([] {});  // worker surely asleep or about to be
        }
        auto destroyed = std::async(std::launch::async, [&thread] { thread.reset(); });
        ASSERT_EQ(destroyed.wait_for(kPatience), std::future_status::ready) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, TaskThreadIdleStopTest,
                         testing::Values(IdleCase{"NoTimers", 0, 0},
                                         IdleCase{"UnarmedTimers", 3, 0},
                                         IdleCase{"FarTimer", 1, 3600 * 1000},
                                         IdleCase{"HugeInterval", 1, LambdaTimer::kUnarmed - 1}),
                         [](const testing::TestParamInfo<IdleCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
