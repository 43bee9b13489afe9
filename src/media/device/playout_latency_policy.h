#pragma once

// How the playout stream's target length follows the machine.
//
// The target moves on a ladder: startMs, startMs + stepMs, ... up to maxMs
// (the highest rung at or below it), one rung at a time, never below
// startMs.
// - An underflow raises it a rung. The underflows that come within
//   raiseHold of a raise (and before any step down) belong to the stall that
//   caused it and raise nothing more: a sound server that resumes after a
//   hang sends a burst of them.
// - After a calm stretch (no underflow and no change of the target) it steps
//   down a rung, so the stream settles at the smallest latency the machine
//   sustains now, not at the worst it ever saw.
// - A step down that underflows within trialStretch has failed: the calm
//   stretch before the next step down to that rung doubles, up to
//   maxCalmStretch. So a machine that holds one rung but not the one below
//   settles on the one it holds and tries the lower one ever more rarely,
//   instead of dropping out every calm stretch; what a lower rung learnt
//   does not slow the way back down to the rungs above it.
// - A step down that holds through trialStretch shows a calmer machine: the
//   calm stretch before every rung halves, down to calmStretch, so the
//   target comes back down from a busy spell in minutes, not a wait of
//   maxCalmStretch for each rung it climbed.
//
// The settings are set before the stream opens; the rule's state is driven
// by the stream (under its main loop lock) with the times of its underflows
// and writes, so it runs on any clock.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class PlayoutLatencyPolicy {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // Whatever the settings say, the target stays within these: at least
    // two blocks (one request of one block and one more waiting), at most
    // what the playout's ready blocks can serve; and a rung is at least
    // kMinStepMs.
    static constexpr uint32_t kMinTargetMs = 20;
    static constexpr uint32_t kMaxTargetMs = 200;
    static constexpr uint32_t kMinStepMs = 10;

    // Where a stream starts, and the floor it steps back down to.
    uint32_t startMs = 20;
    uint32_t stepMs = 20;
    uint32_t maxMs = 200;
    // The calm stretch before a step down to a rung that has not failed.
    std::chrono::milliseconds calmStretch{10000};
    // The longest a rung whose step downs failed is waited for.
    std::chrono::milliseconds maxCalmStretch{std::chrono::minutes(5)};
    // How long a step down must go without an underflow to have held.
    std::chrono::milliseconds trialStretch{std::chrono::minutes(1)};
    // Underflows this soon after a raise belong to the stall that raised it:
    // a resuming server's burst comes within tens of milliseconds. Longer
    // would leave a machine too busy for the raised target dropping out
    // until the hold ends.
    std::chrono::milliseconds raiseHold{250};

    enum class Change { kNone, kRaised, kRaisedAfterFailedStepDown, kLowered };

    // Brings the settings into range and starts at startMs at now, with
    // nothing learnt.
    void reset(TimePoint now);
    // An underflow at now: kNone, kRaised or kRaisedAfterFailedStepDown.
    Change onUnderflow(TimePoint now);
    // A look at now whether the stream has been calm long enough to step
    // down: kNone or kLowered.
    Change onCalmCheck(TimePoint now);

    uint32_t targetMs() const { return startMs + static_cast<uint32_t>(rung_) * stepMs; }
    // The calm stretch a step down to the rung of targetMs waits for now.
    std::chrono::milliseconds calmBefore(uint32_t targetMs) const;

private:
    static constexpr size_t kRungs = (kMaxTargetMs - kMinTargetMs) / kMinStepMs + 1;

    // Ends a trial that has lasted trialStretch: the step down held.
    void endTrialThatHeld(TimePoint now);

    size_t rung_ = 0;
    size_t top_ = 0;
    // Since when there was no underflow and no change of the target.
    TimePoint calmSince_{};
    // The last raise, while its hold may still run (no step down since).
    std::optional<TimePoint> raisedAt_;
    // The last step down, while it is on trial (no underflow or change
    // since).
    std::optional<TimePoint> steppedDownAt_;
    // The calm stretch before a step down to each rung.
    std::array<std::chrono::milliseconds, kRungs> calmBefore_{};
};
