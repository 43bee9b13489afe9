/*
 * Drives the scheduler's single worker thread with fake play and record sources that write what
 * happens to them into a shared journal, and a fake record-mode device that counts cycles and can
 * hold the worker mid-cycle behind a gate. Each test hands sources over with delegateIncoming or
 * setRecordSource, wakes the worker with notify, waits with eventually, and then checks the
 * relative order of journal events and the logged text. cycle() gives a point after which a fresh
 * cycle is known to have run, and holdWorker/releaseWorker let several calls land between two
 * cycles. Parameterized suites map engross ids to record modes and check the talkback time-out at
 * its boundary.
 */
#include "voice/stream_play_scheduler.h"


#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scheduler_fakes.h"
#include "media/log_capture.h"
#include "support/thread_names.h"

namespace {

using namespace voice_test;

// Cycles run only when woken, so every cycle a test sees was caused by it.
constexpr int kNoIdleCycles = 3600 * 1000;

// True when the events appear in this relative order.
bool inOrder(const std::vector<std::string>& events, const std::vector<std::string>& wanted) {
    // Each wanted event is searched for from just past the previous match, so other events may
    // come between them. For example, {a, x, b} holds {a, b}, but {b, a} does not, because the
    // search for b starts after a. A name wanted twice must occur twice.
    auto it = events.begin();
    for (const std::string& w : wanted) {
        it = std::find(it, events.end(), w);
        if (it == events.end()) {
            return false;
        }
        ++it;
    }
    return true;
}

// Threads of this process with the worker's name (cut to the 15 characters
// the system keeps).
int schedulerThreads() {
    return threadsNamed("player_schedule");
}

class SchedulerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scheduler.start(&hooks));
    }

    // Returns once a whole cycle has run that began after the call.
    void cycle() {
        // One wake-up is not enough, because the first cycle counted may already have been running
        // when notify was called. With cycles() at 5, the method waits for 6, wakes the worker
        // again and waits for 7, and only the seventh cycle surely began after the call.
        const uint64_t before = device.cycles();
        scheduler.notify();
        ASSERT_TRUE(eventually([&] { return device.cycles() >= before + 1; }));
        scheduler.notify();
        ASSERT_TRUE(eventually([&] { return device.cycles() >= before + 2; }));
    }

    // Holds the worker in the record-mode part of a cycle, outside its
    // state lock, so that several calls land before the next cycle.
    void holdWorker() {
        // waitEntered makes sure the worker is inside the gate before the method returns. Without
        // it, the calls meant to pile up could land before the held cycle began and be handled by
        // it.
        device.gate.arm();
        scheduler.notify();
        ASSERT_TRUE(device.gate.waitEntered());
    }
    void releaseWorker() { device.gate.open(); }

    FakePlaySource* play(const std::string& name, int32_t tag = 0, bool preempt = false) {
        auto* source = new FakePlaySource(journal, name, tag);
        // No idle cycles run, so the worker only reacts to a source's change of state, such as
        // finish(), if the source wakes it through this callback.
        source->wake = [this] { scheduler.notify(); };
        EXPECT_TRUE(scheduler.delegateIncoming(source, preempt));
        return source;
    }
    // startOk is set before the hand-over: the worker may start the source
    // as soon as it has it.
    FakeRecordSource* press(const std::string& name, bool startOk = true) {
        auto* source = new FakeRecordSource(journal, name);
        source->startOk = startOk;
        source->wake = [this] { scheduler.notify(); };
        scheduler.setRecordSource(source);
        return source;
    }
    bool logged(const std::string& text) { return logs.has(text); }

    media_test::LogCapture logs;
    Journal journal;
    FakeRecordMode device;
    FakeHooks hooks{journal};
    // Declared last so it is destroyed first, while the device, hooks and journal it was given are
    // still alive.
    StreamPlayScheduler scheduler{device, kNoIdleCycles};
};

// B waits while A plays, and a whole cycle does not start it. Once A finishes, A is stopped and B
// started before A is disposed and deleted, all in one pass.
TEST_F(SchedulerTest, SecondSourceStartsInTheCycleTheFirstEnds) {
    FakePlaySource* first = play("A");
    play("B");
    ASSERT_TRUE(eventually([&] { return journal.has("start:A"); }));
    cycle();
    EXPECT_FALSE(journal.has("start:B"));
    EXPECT_TRUE(logged("StreamPlayScheduler delegate incomging"));

    first->finish();
    ASSERT_TRUE(eventually([&] { return journal.has("deleted:A"); }));
    EXPECT_TRUE(inOrder(journal.events(), {"stop:A", "start:B", "dispose:A", "deleted:A"}));
    EXPECT_TRUE(logged("stream track, is_engross:0, is_preemption:0, is_ready_for_destroy:1"));
    cycle();
    EXPECT_FALSE(journal.has("stop:B"));
}

TEST_F(SchedulerTest, PreemptingSourceTakesTheDeviceInOneCycle) {
    play("spurt");
    ASSERT_TRUE(eventually([&] { return journal.has("start:spurt"); }));
    play("file", 0, true);
    ASSERT_TRUE(eventually([&] { return journal.has("deleted:spurt"); }));
    EXPECT_TRUE(inOrder(journal.events(),
                        {"stop:spurt", "start:file", "dispose:spurt", "deleted:spurt"}));
    EXPECT_TRUE(logged("stream track, is_engross:0, is_preemption:1, is_ready_for_destroy:0"));
    EXPECT_TRUE(logged("StreamPlayScheduler::maybe_preemption()"));
    cycle();
    EXPECT_FALSE(journal.has("stop:file"));
}

TEST_F(SchedulerTest, PreemptingMarkIsClearedWhenItsStartFails) {
    play("A");
    ASSERT_TRUE(eventually([&] { return journal.has("start:A"); }));
    // The preempting file, whose start will fail, and C both arrive while the worker is held, so
    // the next cycle stops A, fails on the file and starts C in the same pass.
    holdWorker();
    FakePlaySource* file = new FakePlaySource(journal, "file");
    file->startOk = false;
    ASSERT_TRUE(scheduler.delegateIncoming(file, true));
    play("C");
    releaseWorker();
    ASSERT_TRUE(eventually([&] { return journal.has("start:C"); }));
    EXPECT_TRUE(inOrder(journal.events(), {"stop:A", "startFailed:file", "start:C"}));
    EXPECT_TRUE(logged("StreamPlayScheduler::_maybe_start_track() start track failed !"));

    // A mark left behind would stop C in every later cycle.
    cycle();
    cycle();
    EXPECT_FALSE(journal.has("stop:C"));

    // The failed source stayed in the list and starts once the device is free.
    file->startOk = true;
    journal.clear();
    // stopPlay runs out C, and the file that failed before is still queued, so it takes the
    // device.
    scheduler.stopPlay();
    ASSERT_TRUE(eventually([&] { return journal.has("start:file"); }));
    EXPECT_TRUE(inOrder(journal.events(), {"stop:C", "start:file", "deleted:C"}));
}

TEST_F(SchedulerTest, EngrossKeepsForeignSourcesOut) {
    play("group");
    ASSERT_TRUE(eventually([&] { return journal.has("start:group"); }));
    // Engross id 77 throws out the playing group source. Afterwards only sources tagged 77 start:
    // "waiting", tagged 0, is logged as SPS_WAITING and kept until clearEngross.
    scheduler.setEngross(77);
    ASSERT_TRUE(eventually([&] { return journal.has("deleted:group"); }));
    EXPECT_TRUE(logged("stream track, is_engross:1, is_preemption:0, is_ready_for_destroy:0"));

    play("waiting", 0);
    FakePlaySource* call = play("call", 77);
    ASSERT_TRUE(eventually([&] { return journal.has("start:call"); }));
    EXPECT_TRUE(logged("StreamPlaySource not ready for play, state=SPS_WAITING"));
    call->finish();
    ASSERT_TRUE(eventually([&] { return journal.has("deleted:call"); }));
    cycle();
    EXPECT_FALSE(journal.has("start:waiting"));

    scheduler.clearEngross();
    ASSERT_TRUE(eventually([&] { return journal.has("start:waiting"); }));
    // The device is told of two changes: record mode on at setEngross and off at clearEngross.
    EXPECT_EQ(device.modes(), (std::vector<bool>{true, false}));
}

struct EngrossCase {
    const char* name;
    std::vector<int32_t> ids;
    std::vector<bool> modes;
};

void PrintTo(const EngrossCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordModeTest : public SchedulerTest, public testing::WithParamInterface<EngrossCase> {};

TEST_P(RecordModeTest, FollowsTheEngrossId) {
    // Each id gets its own cycle, so the worker sees every change. An entry is added whenever the
    // id differs from the one before. For example, 77, 78, 0 gives true, false, false, while 77
    // twice gives a single true.
    for (int32_t id : GetParam().ids) {
        scheduler.setEngross(id);
        cycle();
    }
    EXPECT_EQ(device.modes(), GetParam().modes);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, RecordModeTest,
    testing::Values(EngrossCase{"SetGivesOne", {77}, {true}},
                    EngrossCase{"ClearedGivesZero", {77, 0}, {true, false}},
                    EngrossCase{"OtherIdGivesZero", {77, 78}, {true, false}},
                    EngrossCase{"OtherIdThenClearedGivesZeroTwice", {77, 78, 0}, {true, false, false}},
                    EngrossCase{"SameIdAgainChangesNothing", {77, 77}, {true}}),
    [](const testing::TestParamInfo<EngrossCase>& info) { return info.param.name; });

// The worker only sees the id as it stands at the next cycle. Clearing and setting 77 again in
// between leaves it equal to the last one seen, so no mode is sent.
TEST_F(SchedulerTest, EngrossClearedAndSetAgainBetweenCyclesIsNoChange) {
    scheduler.setEngross(77);
    cycle();
    holdWorker();
    scheduler.clearEngross();
    scheduler.setEngross(77);
    releaseWorker();
    cycle();
    EXPECT_EQ(device.modes(), (std::vector<bool>{true}));
}

// A notify that arrives while the worker is held must not be lost. The only way a second cycle can
// follow the held one is this kept wake-up.
TEST_F(SchedulerTest, WakeUpDuringACycleStartsTheNextCycleAtOnce) {
    holdWorker();
    const uint64_t before = device.cycles();
    scheduler.notify();
    releaseWorker();
    // The held cycle ends (+1); only the kept wake-up can start another, as
    // no idle wait ends within the test.
    EXPECT_TRUE(eventually([&] { return device.cycles() >= before + 2; }));
}

TEST(SchedulerIdleTest, CyclesRunWithoutWakeUps) {
    FakeRecordMode device;
    // With a short idle value, the worker runs cycles on its own, without any notify.
    StreamPlayScheduler scheduler(device, 5);
    ASSERT_TRUE(scheduler.start(nullptr));
    EXPECT_TRUE(eventually([&] { return device.cycles() >= 3; }));
}

TEST_F(SchedulerTest, PressAndReleaseSendStartAndEndPackets) {
    press("R");
    ASSERT_TRUE(eventually([&] { return journal.has("start:R"); }));
    scheduler.stopRecord();
    // Capture stops at once, on the caller's thread.
    EXPECT_TRUE(journal.has("stop:R"));
    ASSERT_TRUE(eventually([&] { return journal.has("deleted:R"); }));
    EXPECT_EQ(journal.events(),
              (std::vector<std::string>{"prepare:R", "start:R", "stop:R", "dispose:R", "deleted:R"}));
    EXPECT_TRUE(logged("replace record source, new source will be used"));
}

// Press and release both land before the worker takes the press. The source is then never prepared
// or started, so no packets go out, and it is only deleted.
TEST_F(SchedulerTest, ReleaseBeforeThePressIsTakenSendsNothing) {
    holdWorker();
    press("R");
    scheduler.stopRecord();
    releaseWorker();
    cycle();
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"deleted:R"}));
}

// A pending press that is replaced before any cycle takes it is deleted without being prepared.
// Only the newer source S starts.
TEST_F(SchedulerTest, PressReplacingAPendingPressDeletesItUnsent) {
    holdWorker();
    press("R");
    press("S");
    releaseWorker();
    ASSERT_TRUE(eventually([&] { return journal.has("start:S"); }));
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"deleted:R", "prepare:S", "start:S"}));
}

// A replaced spurt whose start packets went out still sends its end packets,
// or listeners wait seconds for them and refuse the next spurt.
TEST_F(SchedulerTest, QuickReleaseAndPressEndsTheFirstSpurt) {
    press("R");
    ASSERT_TRUE(eventually([&] { return journal.has("start:R"); }));
    holdWorker();
    scheduler.stopRecord();
    press("S");
    releaseWorker();
    ASSERT_TRUE(eventually([&] { return journal.has("start:S"); }));
    EXPECT_TRUE(inOrder(journal.events(),
                        {"stop:R", "dispose:R", "deleted:R", "prepare:S", "start:S"}));
}

// A new press while R records must end R in full (stop, dispose, delete) before S is prepared.
TEST_F(SchedulerTest, PressWhileRecordingEndsTheFirstSpurt) {
    press("R");
    ASSERT_TRUE(eventually([&] { return journal.has("start:R"); }));
    press("S");
    ASSERT_TRUE(eventually([&] { return journal.has("start:S"); }));
    EXPECT_TRUE(inOrder(journal.events(),
                        {"stop:R", "dispose:R", "deleted:R", "prepare:S", "start:S"}));
    EXPECT_TRUE(logged("replace record source, old source will be disposed"));
}

// R was already stopped and disposed by stopRecord, so replacing it with S only deletes it. Each
// of stop and dispose shows once.
TEST_F(SchedulerTest, EndedSpurtIsNotEndedTwiceWhenReplaced) {
    press("R");
    ASSERT_TRUE(eventually([&] { return journal.has("start:R"); }));
    scheduler.stopRecord();
    ASSERT_TRUE(eventually([&] { return journal.has("dispose:R"); }));
    press("S");
    ASSERT_TRUE(eventually([&] { return journal.has("start:S"); }));
    const auto events = journal.events();
    EXPECT_EQ(journal.count("dispose:R"), 1u);
    EXPECT_EQ(journal.count("stop:R"), 1u);
    EXPECT_TRUE(inOrder(events, {"deleted:R", "prepare:S"}));
}

TEST_F(SchedulerTest, FailedRecordStartIsRetriedEveryCycle) {
    // A source whose start fails is kept and tried again on later cycles. Two cycles give at least
    // two failures, and it starts on the first cycle after startOk turns true.
    FakeRecordSource* spurt = press("R", false);
    cycle();
    cycle();
    EXPECT_GE(journal.count("startFailed:R"), 2u);
    EXPECT_FALSE(journal.has("start:R"));
    spurt->startOk = true;
    cycle();
    EXPECT_TRUE(journal.has("start:R"));
}

struct TimeoutCase {
    const char* name;
    int64_t idleMs;
    bool fires;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.name;
}

class TalkbackTimeoutTest : public SchedulerTest, public testing::WithParamInterface<TimeoutCase> {};

// The limit is strict: 30000 ms idle keeps talking, and 30001 ms hangs up. When it fires,
// recordOut comes once and runs before the source is stopped, hung up, disposed and deleted, and
// the record mode goes off.
TEST_P(TalkbackTimeoutTest, HangsUpOutsideTheStateLock) {
    scheduler.setEngross(77);
    press("R");
    ASSERT_TRUE(eventually([&] { return journal.has("start:R"); }));
    // Leaving the talk ends in stopRecord, which takes the state lock.
    hooks.onRecordOut = [this] { scheduler.stopRecord(); };
    device.idleMs = GetParam().idleMs;
    cycle();
    if (!GetParam().fires) {
        EXPECT_FALSE(journal.has("recordOut"));
        EXPECT_EQ(device.modes(), (std::vector<bool>{true}));
        return;
    }
    ASSERT_TRUE(eventually([&] { return journal.has("deleted:R"); }));
    EXPECT_TRUE(inOrder(journal.events(), {"recordOut", "stop:R", "hang:0,0", "hangupState",
                                           "dispose:R", "deleted:R"}));
    EXPECT_EQ(journal.count("recordOut"), 1u);
    EXPECT_EQ(device.modes(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(logged("check talkback timeout,long time no update more than 30000ms"));
}

INSTANTIATE_TEST_SUITE_P(IdleTimes, TalkbackTimeoutTest,
                         testing::Values(TimeoutCase{"AtTheLimit", 30000, false},
                                         TimeoutCase{"PastTheLimit", 30001, true}),
                         [](const testing::TestParamInfo<TimeoutCase>& info) {
                             return info.param.name;
                         });

TEST_F(SchedulerTest, StopPlayRunsOutTheCurrentTrackOnly) {
    // stopPlay with nothing playing does nothing, and a cycle later the journal is still empty.
    scheduler.stopPlay();
    cycle();
    EXPECT_TRUE(journal.events().empty());

    play("file");
    ASSERT_TRUE(eventually([&] { return journal.has("start:file"); }));
    // stopPlay ends the track that is playing: it is stopped, disposed and deleted.
    scheduler.stopPlay();
    ASSERT_TRUE(eventually([&] { return journal.has("deleted:file"); }));
    EXPECT_TRUE(inOrder(journal.events(), {"stop:file", "dispose:file", "deleted:file"}));
}

TEST_F(SchedulerTest, RefusedSourceStaysWithTheCaller) {
    auto source = std::make_unique<FakePlaySource>(journal, "bad");
    source->prepareOk = false;
    // A source whose prepare fails is refused and stays owned by the caller. It is never started,
    // and the single "deleted:bad" shows that only the unique_ptr deleted it.
    EXPECT_FALSE(scheduler.delegateIncoming(source.get(), false));
    cycle();
    EXPECT_FALSE(journal.has("start:bad"));
    source.reset();
    EXPECT_EQ(journal.count("deleted:bad"), 1u);
}

// A second start call also returns true but adds no thread, so one worker named "player_schedule"
// runs until the scheduler leaves its scope.
TEST(SchedulerStartTest, StartTwiceRunsOneNamedWorker) {
    FakeRecordMode device;
    {
        StreamPlayScheduler scheduler(device, kNoIdleCycles);
        EXPECT_TRUE(scheduler.start(nullptr));
        EXPECT_TRUE(scheduler.start(nullptr));
        EXPECT_TRUE(eventually([] { return schedulerThreads() == 1; }));
        EXPECT_EQ(schedulerThreads(), 1);
    }
    // The worker is joined by now, but the kernel reaps a joined thread
    // a moment after the join returns, so its task entry may linger.
    EXPECT_TRUE(eventually([] { return schedulerThreads() == 0; }));
}

}  // namespace
