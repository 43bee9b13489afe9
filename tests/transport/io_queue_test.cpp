#include "transport/io_queue.h"

#include <gtest/gtest.h>


#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_names.h"
#include "transport/log_capture.h"
#include "transport/rtp_packets.h"
#include "transport/timer_trigger.h"

using namespace rtptest;

namespace {

const NetAddress kPeer("127.0.0.5", 30000);

std::shared_ptr<Transmittable> item(const std::shared_ptr<RTPObject>& p,
                                    const NetAddress& from = kPeer) {
    return std::make_shared<Transmittable>(from, p);
}

std::shared_ptr<Transmittable> voice(uint16_t seq, uint32_t ssrc = 1) {
    return item(voicePacket({7, 9, 1, ssrc}, seq, "ab"));
}

// Counts notifications and reads the queue in each one, as the system's
// observers do.
class ReadingObserver : public IOQObserver {
public:
    explicit ReadingObserver(IOQueue* q) : q_(q) {}
    void onQueueEvent() override {
        states.push_back(q_->state());
        sizes.push_back(q_->size());
    }
    std::vector<uint32_t> states;
    std::vector<size_t> sizes;

private:
    IOQueue* q_;
};

// A queue on a trigger that ticks only when the test says so.
class IOQueueTest : public testing::Test {
protected:
    void SetUp() override { log.clear(); }

    LogCapture& log = LogCapture::instance();
    TimerTrigger trigger{TimerTrigger::kTickMs, false};
    IOQueue q{kPeer, &trigger};
};

TEST_F(IOQueueTest, RefusesWritesUntilOpened) {
    EXPECT_FALSE(q.ioq_write(voice(0), false));
    q.setWritable(true);
    EXPECT_TRUE(q.ioq_write(voice(0), false));
    EXPECT_EQ(q.size(), 1u);
    EXPECT_TRUE(log.lines().empty());  // a refusal writes no line
}

TEST_F(IOQueueTest, ReadingAnUnopenedEmptyQueueClosesIt) {
    ReadingObserver obs(&q);
    q.addObserver(&obs);
    EXPECT_EQ(q.ioq_read(), nullptr);
    EXPECT_EQ(q.state(), EIOQ_CLOSED);
    EXPECT_TRUE(log.contains("]IOQueue::ioq_read()...close", "info"));
    EXPECT_TRUE(log.contains("]IOQueue set state from EIOQ_READY to EIOQ_CLOSED", "info"));
    EXPECT_TRUE(log.contains("]IOQueue close read and wirte , ending playing!", "info"));
    EXPECT_EQ(obs.states, std::vector<uint32_t>{EIOQ_CLOSED});
    // Closed is final, and a second read does not close it again.
    log.clear();
    EXPECT_EQ(q.ioq_read(), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(IOQueueTest, ItemsComeOutInOrderAndTheLastReadClosesAfterTheWriteSideDid) {
    q.setWritable(true);
    for (uint16_t s = 0; s < 3; ++s) {
        ASSERT_TRUE(q.ioq_write(voice(s), false));
    }
    q.closeWrite();
    for (uint16_t s = 0; s < 3; ++s) {
        auto got = q.ioq_read();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(static_cast<RTPObject*>(got->packet.get())->sequence, s);
    }
    EXPECT_EQ(q.state(), EIOQ_CLOSED);
}

// A bounded queue keeps the newest items: each write beyond the bound drops
// the oldest, and only the first drop is logged.
TEST_F(IOQueueTest, ABoundedQueueDropsItsOldestItems) {
    q.setWritable(true);
    q.setMaxItems(3);
    for (uint16_t s = 0; s < 6; ++s) {
        ASSERT_TRUE(q.ioq_write(voice(s), false));
        EXPECT_LE(q.size(), 3u);
    }
    EXPECT_EQ(log.count("]IOQueue full, oldest items dropped, bound=3", "error"), 1u);
    std::vector<uint16_t> left;
    while (auto got = q.ioq_read()) {
        left.push_back(static_cast<RTPObject*>(got->packet.get())->sequence);
    }
    EXPECT_EQ(left, (std::vector<uint16_t>{3, 4, 5}));
}

TEST_F(IOQueueTest, EndPacketClosesTheWriteSideUnlessSkipped) {
    ReadingObserver obs(&q);
    q.addObserver(&obs);
    q.setWritable(true);
    auto end = received(wire(endPacket({7, 9, 1, 1}, 4)));
    ASSERT_NE(end, nullptr);

    EXPECT_TRUE(q.ioq_write(item(end), true));  // control packet: queued
    EXPECT_EQ(q.size(), 1u);
    EXPECT_TRUE(q.writable());

    EXPECT_TRUE(q.ioq_write(item(end), false));
    EXPECT_EQ(q.size(), 1u);  // not queued
    EXPECT_FALSE(q.writable());
    EXPECT_EQ(q.closeReason(), EIOQ_REASON_EOF);
    EXPECT_EQ(q.state(), EIOQ_READY);
    EXPECT_TRUE(log.contains("]receive eof packer,  close ioq write", "info"));
    EXPECT_EQ(obs.states.size(), 2u);
    EXPECT_FALSE(q.ioq_write(voice(5), false));
}

TEST_F(IOQueueTest, OtherPeersAndUnmatchedItemsAreRefused) {
    q.setWritable(true);
    EXPECT_FALSE(q.ioq_write(item(voicePacket({}, 0, "a"), NetAddress("127.0.0.5", 30001)), false));
    EXPECT_FALSE(
        q.ioq_write(item(voicePacket({}, 0, "a"), NetAddress("127.0.0.50", 30000)), false));
    EXPECT_FALSE(q.ioq_write(nullptr, false));
    EXPECT_TRUE(q.accepts(voice(0, 5)));

    SsrcMatcher matcher(5);
    q.setMatcher(&matcher);
    EXPECT_FALSE(q.accepts(voice(0, 6)));
    EXPECT_FALSE(q.ioq_write(voice(0, 6), false));
    EXPECT_TRUE(q.ioq_write(voice(0, 5), false));
    EXPECT_EQ(q.size(), 1u);
}

TEST_F(IOQueueTest, AsyncCloseEndsTheQueueButKeepsAnOpenWriteSide) {
    ReadingObserver obs(&q);
    q.addObserver(&obs);
    q.setWritable(true);
    q.asyncClose();
    EXPECT_EQ(q.state(), EIOQ_CLOSED);
    EXPECT_TRUE(log.contains("]IOQueue::asyncClose", "info"));
    EXPECT_FALSE(log.contains("]IOQueue set state from EIOQ_READY to EIOQ_CLOSED"));
    EXPECT_TRUE(q.ioq_write(voice(1), false));
    q.closeWrite();
    log.clear();
    EXPECT_NE(q.ioq_read(), nullptr);
    EXPECT_EQ(q.ioq_read(), nullptr);
    EXPECT_FALSE(log.contains("]IOQueue::ioq_read()...close"));
    EXPECT_EQ(obs.states, (std::vector<uint32_t>{EIOQ_CLOSED, EIOQ_CLOSED}));
}

// Observers are told after the queue's lock is released: one that reads the
// queue in its notification sees the write it was told about.
TEST_F(IOQueueTest, ObserversReadTheQueueTheyAreToldAbout) {
    ReadingObserver obs(&q);
    q.addObserver(&obs);
    q.setWritable(true);
    std::thread writer([&] {
        q.ioq_write(voice(0), false);
        q.ioq_write(voice(1), false);
        q.setState(EIOQ_CLOSED);
    });
    writer.join();
    EXPECT_EQ(obs.sizes, (std::vector<size_t>{1, 2, 2}));
    EXPECT_EQ(obs.states, (std::vector<uint32_t>{EIOQ_READY, EIOQ_READY, EIOQ_CLOSED}));

    q.removeObserver(&obs);
    q.setState(EIOQ_READY);
    EXPECT_EQ(obs.states.size(), 3u);
}

TEST_F(IOQueueTest, SetWriteTimeoutRoundsUpToTicksAndZeroDoesNothing) {
    q.setWriteTimeout(0);
    q.setWriteTimeout(-5);
    EXPECT_EQ(trigger.waiterCount(), 0u);
    EXPECT_EQ(q.timeoutTicks(), 0u);
    q.setWriteTimeout(2000);
    EXPECT_EQ(q.timeoutTicks(), 2u);
    EXPECT_EQ(trigger.waiterCount(), 1u);
    EXPECT_TRUE(log.contains("]registerWaiter, left timer:1", "info"));
    q.setWriteTimeout(2001);
    EXPECT_EQ(q.timeoutTicks(), 3u);
    EXPECT_EQ(trigger.waiterCount(), 1u);
}

TEST(TimerTriggerTicks, TicksForRoundsUp) {
    TimerTrigger t(TimerTrigger::kTickMs, false);
    const struct {
        int64_t ms;
        int32_t ticks;
    } cases[] = {{1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {2000, 2}, {2500, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(t.ticksFor(c.ms), c.ticks) << c.ms;
    }
}

// The time-out, counted in passes of the trigger. Packets every 200 ms stop
// at t; passes come once a second: the first after the last packet only
// clears the mark, the next two count, the fourth fires (3 to 4 s after t).
TEST_F(IOQueueTest, WriteTimeoutFiresOnTheFourthPassAfterTheLastPacket) {
    ReadingObserver obs(&q);
    q.addObserver(&obs);
    q.setWritable(true);
    q.setWriteTimeout(2000);
    for (int pass = 0; pass < 5; ++pass) {
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(q.ioq_write(voice(static_cast<uint16_t>(pass * 5 + i)), false));
        }
        trigger.runPass();
        EXPECT_TRUE(q.writable()) << pass;
    }
    // The loop's last pass was the first after the last packet.
    obs.states.clear();
    for (int pass = 2; pass <= 3; ++pass) {
        trigger.runPass();
        EXPECT_TRUE(q.writable()) << pass;
    }
    EXPECT_TRUE(obs.states.empty());
    trigger.runPass();
    EXPECT_FALSE(q.writable());
    EXPECT_EQ(q.closeReason(), EIOQ_REASON_TIMEOUT);
    EXPECT_EQ(obs.states.size(), 1u);
    EXPECT_TRUE(log.contains("]IOQueue write timeout , count=2", "error"));
    EXPECT_EQ(trigger.waiterCount(), 0u);
    // The queued packets are still read, then the queue closes.
    EXPECT_EQ(q.size(), 25u);
}

TEST_F(IOQueueTest, WithoutAnyWriteTheTimeoutFiresOnTheThirdPass) {
    q.setWritable(true);
    q.setWriteTimeout(2000);
    trigger.runPass();
    trigger.runPass();
    EXPECT_TRUE(q.writable());
    trigger.runPass();
    EXPECT_FALSE(q.writable());
    EXPECT_EQ(q.closeReason(), EIOQ_REASON_TIMEOUT);
}

TEST_F(IOQueueTest, AClosedQueueLeavesTheTriggerAtItsNextPass) {
    q.setWritable(true);
    q.setWriteTimeout(2000);
    q.closeWrite();
    trigger.runPass();
    EXPECT_EQ(trigger.waiterCount(), 0u);
    EXPECT_EQ(q.closeReason(), EIOQ_REASON_NONE);
    log.clear();
    { IOQueue other(kPeer, &trigger); }
    EXPECT_TRUE(log.contains("]unregisterWaiter, left timer :0", "info"));
}

TEST_F(IOQueueTest, RegisteringAgainResetsTheCount) {
    q.setWritable(true);
    q.setWriteTimeout(2000);
    trigger.runPass();
    trigger.runPass();  // count 2: the next pass would fire
    q.setWriteTimeout(2000);
    EXPECT_EQ(trigger.waiterCount(), 1u);
    trigger.runPass();
    trigger.runPass();
    EXPECT_TRUE(q.writable());
    trigger.runPass();
    EXPECT_FALSE(q.writable());
}

TEST(TimerTriggerPass, UnknownResultIsLoggedAndTheCounterKept) {
    LogCapture& log = LogCapture::instance();
    struct Odd : TickCounter {
        int32_t tick(uint32_t) override { return 7; }
    } odd;
    TimerTrigger t(TimerTrigger::kTickMs, false);
    t.registerWaiter(&odd);
    log.clear();
    t.runPass();
    EXPECT_TRUE(log.contains("]timer trigger counter return unknown value", "error"));
    EXPECT_EQ(t.waiterCount(), 1u);
    EXPECT_EQ(odd.count, 0u);
    t.unregisterWaiter(&odd);
}

bool threadNamed(const std::string& name) {
    return threadsNamed(name) > 0;
}

TEST(TimerTriggerInstance, DestroyingAQueueStartsTheProcessTrigger) {
    LogCapture& log = LogCapture::instance();
    ASSERT_FALSE(threadNamed("global_timer"));
    { IOQueue q(kPeer); }
    // The thread names itself first thing; wait for that, not for a time.
    while (!log.contains("]TimerTrigger start", "info")) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(threadNamed("global_timer"));
    EXPECT_EQ(TimerTrigger::instance(), TimerTrigger::instance());
}

// The real thread: a short tick, a writer, a reader and the time-out.
TEST(IOQueueThreaded, WritersReaderAndTimeoutAgree) {
    TimerTrigger trigger(2, true);
    // Outlives the queue, whose destruction waits for a tick telling it.
    struct Waker : IOQObserver {
        std::mutex m;
        std::condition_variable cv;
        void onQueueEvent() override { cv.notify_all(); }
    } waker;
    IOQueue q(kPeer, &trigger);
    q.addObserver(&waker);
    q.setWritable(true);
    q.setWriteTimeout(20);

    constexpr int kItems = 2000;
    std::thread writer([&] {
        for (int i = 0; i < kItems; ++i) {
            q.ioq_write(voice(static_cast<uint16_t>(i)), false);
        }
    });
    std::vector<int> seen;
    while (true) {
        auto got = q.ioq_read();
        if (got) {
            seen.push_back(static_cast<RTPObject*>(got->packet.get())->sequence);
            continue;
        }
        if (q.state() == EIOQ_CLOSED) {
            break;
        }
        std::unique_lock<std::mutex> g(waker.m);
        waker.cv.wait_for(g, std::chrono::milliseconds(5));
    }
    writer.join();
    // Every item accepted before the time-out came out, in order.
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i], static_cast<int>(i));
    }
    EXPECT_EQ(q.closeReason(), EIOQ_REASON_TIMEOUT);
}

}  // namespace
