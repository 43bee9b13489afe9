#include "media/device/playout_latency_policy.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Policy = PlayoutLatencyPolicy;
using Change = PlayoutLatencyPolicy::Change;

const Policy::TimePoint kStart{std::chrono::hours(1)};

// --- the ladder -------------------------------------------------------------

// 'u': an underflow; 'c': a calm check. Each comes 20 s after the one before
// (past the hold and the calm stretch), so every underflow raises and every
// calm check lowers while the ladder lets them.
struct LadderCase {
    const char* name;
    uint32_t startMs, stepMs, maxMs;
    std::string events;
    std::vector<uint32_t> targets;  // after each event
};

void PrintTo(const LadderCase& c, std::ostream* os) {
    *os << c.name;
}

class PlayoutLatencyLadderTest : public testing::TestWithParam<LadderCase> {};

TEST_P(PlayoutLatencyLadderTest, MovesOneStepAtATimeBetweenStartAndTheTopRung) {
    const LadderCase& c = GetParam();
    Policy policy;
    policy.startMs = c.startMs;
    policy.stepMs = c.stepMs;
    policy.maxMs = c.maxMs;
    policy.reset(kStart);
    const uint32_t start = policy.targetMs();
    ASSERT_EQ(c.events.size(), c.targets.size());
    auto t = kStart;
    uint32_t before = start;
    for (size_t i = 0; i < c.events.size(); ++i) {
        t += 20s;
        const Change change = c.events[i] == 'u' ? policy.onUnderflow(t) : policy.onCalmCheck(t);
        const uint32_t target = policy.targetMs();
        EXPECT_EQ(target, c.targets[i]) << "after event " << i;
        EXPECT_GE(target, start) << "after event " << i;
        if (target > before) {
            EXPECT_EQ(change, Change::kRaised) << "after event " << i;
            EXPECT_EQ(target - before, policy.stepMs) << "after event " << i;
        } else if (target < before) {
            EXPECT_EQ(change, Change::kLowered) << "after event " << i;
            EXPECT_EQ(before - target, policy.stepMs) << "after event " << i;
        } else {
            EXPECT_EQ(change, Change::kNone) << "after event " << i;
        }
        before = target;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, PlayoutLatencyLadderTest,
    testing::Values(
        LadderCase{"defaults", 20, 20, 200, "uuuuuuuuuuucc",
                   {40, 60, 80, 100, 120, 140, 160, 180, 200, 200, 200, 180, 160}},
        // The top rung is the highest at or below maxMs; back down to start
        // and no further.
        LadderCase{"odd_step", 30, 25, 120, "uuuuucccccc",
                   {55, 80, 105, 105, 105, 80, 55, 30, 30, 30, 30}},
        LadderCase{"calm_at_start", 40, 20, 200, "ccuc", {40, 40, 60, 40}},
        // Out of range: start 20, step 10, top 200.
        LadderCase{"out_of_range", 5, 3, 500, "uucccc", {30, 40, 30, 20, 20, 20}},
        LadderCase{"start_above_max", 150, 20, 100, "uc", {100, 100}}),
    [](const testing::TestParamInfo<LadderCase>& info) { return info.param.name; });

// --- one stall, one raise ---------------------------------------------------

// A sound server that resumes after a hang sends a burst of underflows
// within tens of milliseconds: one raise. A later stall, past the hold,
// raises again; so does an underflow after a step down, however soon.
TEST(PlayoutLatencyPolicyTest, ABurstOfUnderflowsRaisesOnce) {
    Policy policy;
    policy.calmStretch = 400ms;
    policy.reset(kStart);
    EXPECT_EQ(policy.onUnderflow(kStart + 1s), Change::kRaised);
    for (const auto at : {1026ms, 1040ms, 1064ms, 1200ms, 1249ms}) {
        EXPECT_EQ(policy.onUnderflow(kStart + at), Change::kNone) << at.count();
    }
    EXPECT_EQ(policy.targetMs(), 40u);
    EXPECT_EQ(policy.onUnderflow(kStart + 1250ms), Change::kRaised);
    EXPECT_EQ(policy.targetMs(), 60u);
    // Calm from 1250 ms on: down at 1650 ms, and an underflow right after is
    // a stall of its own.
    EXPECT_EQ(policy.onCalmCheck(kStart + 1649ms), Change::kNone);
    EXPECT_EQ(policy.onCalmCheck(kStart + 1650ms), Change::kLowered);
    EXPECT_EQ(policy.onUnderflow(kStart + 1700ms), Change::kRaisedAfterFailedStepDown);
    EXPECT_EQ(policy.targetMs(), 60u);
}

// Underflows inside the hold still keep the stream from counting as calm.
TEST(PlayoutLatencyPolicyTest, UnderflowsInTheHoldPutOffTheStepDown) {
    Policy policy;
    policy.reset(kStart);
    policy.onUnderflow(kStart);
    policy.onUnderflow(kStart + 200ms);
    EXPECT_EQ(policy.onCalmCheck(kStart + 10s), Change::kNone);
    EXPECT_EQ(policy.onCalmCheck(kStart + 10200ms), Change::kLowered);
}

// --- a step down that fails -------------------------------------------------

// A machine that holds 40 ms but not 20 ms: a stall once a second underflows
// the stream whenever its target is 20 ms. Written to every 10 ms, which is
// when the calm check runs.
struct MarginalMachine {
    Policy policy;
    std::vector<double> dropouts;  // seconds of each underflow
    Policy::TimePoint now = kStart;

    explicit MarginalMachine(Policy settings = {}) : policy(settings) { policy.reset(kStart); }

    void run(std::chrono::seconds length, bool stalls = true) {
        const auto until = now + length;
        while (now < until) {
            now += 10ms;
            if (stalls && (now - kStart) % 1s == 0ms && policy.targetMs() < 40) {
                dropouts.push_back(std::chrono::duration<double>(now - kStart).count());
                policy.onUnderflow(now);
            }
            policy.onCalmCheck(now);
        }
    }
};

TEST(PlayoutLatencyPolicyTest, AFailedStepDownDoublesTheWaitBeforeTheNextUpToTheCap) {
    MarginalMachine machine;
    machine.run(20min);
    // Steps down after 10, 20, 40, 80, 160 s at 40 ms, then every 300 s.
    const std::vector<double> expected = {1, 12, 33, 74, 155, 316, 617, 918};
    EXPECT_EQ(machine.dropouts, expected);
    EXPECT_EQ(machine.policy.calmBefore(20), 300s);
    EXPECT_EQ(machine.policy.targetMs(), 40u);
}

// A step down that goes a trial stretch without an underflow has held: the
// wait before that rung halves, down to the calm stretch. An underflow after
// the trial is no failure of the step down.
TEST(PlayoutLatencyPolicyTest, AStepDownThatHoldsHalvesTheWaitAgain) {
    MarginalMachine machine;
    machine.run(80s);  // failed three times
    ASSERT_EQ(machine.policy.calmBefore(20), 80s);
    machine.run(90s, false);  // down at 154 s, 16 s on trial
    EXPECT_EQ(machine.policy.targetMs(), 20u);
    EXPECT_EQ(machine.policy.calmBefore(20), 80s);
    machine.run(50s, false);  // 66 s on trial
    EXPECT_EQ(machine.policy.calmBefore(20), 40s);

    machine.policy.onUnderflow(machine.now);
    EXPECT_EQ(machine.policy.calmBefore(20), 40s);
    machine.run(40s, false);
    EXPECT_EQ(machine.policy.targetMs(), 20u);
    machine.run(60s, false);
    EXPECT_EQ(machine.policy.calmBefore(20), 20s);
    machine.policy.onUnderflow(machine.now);
    machine.run(80s, false);
    EXPECT_EQ(machine.policy.calmBefore(20), 10s);
    machine.policy.onUnderflow(machine.now);
    machine.run(80s, false);
    EXPECT_EQ(machine.policy.calmBefore(20), 10s);
}

// What 20 ms learnt does not keep the stream at 60 ms after a stall there:
// 60 -> 40 waits the plain calm stretch. Once that step down has held for
// the trial stretch the machine has grown calmer, and every rung's wait
// halves, 20 ms's too.
TEST(PlayoutLatencyPolicyTest, EachRungWaitsItsOwnAndAStepDownThatHoldsRelaxesThemAll) {
    MarginalMachine machine;
    machine.run(80s);  // 20 ms waits 80 s now
    ASSERT_EQ(machine.policy.targetMs(), 40u);
    ASSERT_EQ(machine.policy.calmBefore(20), 80s);
    const auto stall = machine.now;
    EXPECT_EQ(machine.policy.onUnderflow(stall), Change::kRaised);
    EXPECT_EQ(machine.policy.targetMs(), 60u);
    EXPECT_EQ(machine.policy.onCalmCheck(stall + 10s), Change::kLowered);
    EXPECT_EQ(machine.policy.targetMs(), 40u);
    EXPECT_EQ(machine.policy.onCalmCheck(stall + 69s), Change::kNone);
    EXPECT_EQ(machine.policy.calmBefore(20), 80s);
    // 40 ms has held: 20 ms waits 40 s, and the stream has been calm 60 s.
    EXPECT_EQ(machine.policy.onCalmCheck(stall + 70s), Change::kLowered);
    EXPECT_EQ(machine.policy.targetMs(), 20u);
}

// reset forgets what was learnt.
TEST(PlayoutLatencyPolicyTest, ResetStartsAfresh) {
    MarginalMachine machine;
    machine.run(80s);
    ASSERT_GT(machine.policy.calmBefore(20), 10s);
    machine.policy.reset(machine.now);
    EXPECT_EQ(machine.policy.targetMs(), 20u);
    EXPECT_EQ(machine.policy.calmBefore(20), 10s);
    EXPECT_EQ(machine.policy.onUnderflow(machine.now), Change::kRaised);
}

}  // namespace
