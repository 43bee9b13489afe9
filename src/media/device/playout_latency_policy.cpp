/*
 * Keeps the playout target as a rung index above startMs. reset clamps the settings and forgets
 * what was learnt, onUnderflow climbs a rung and onCalmCheck descends one. Both first credit a
 * step down that has outlasted trialStretch. calmBefore_ holds the learnt wait before each rung.
 */
#include "media/device/playout_latency_policy.h"

#include <algorithm>

void PlayoutLatencyPolicy::reset(TimePoint now) {
    maxMs = std::clamp(maxMs, kMinTargetMs, kMaxTargetMs);
    startMs = std::clamp(startMs, kMinTargetMs, maxMs);
    stepMs = std::max(stepMs, kMinStepMs);
    calmStretch = std::max(calmStretch, std::chrono::milliseconds(0));
    maxCalmStretch = std::max(maxCalmStretch, calmStretch);
    // This is the highest whole rung: startMs 20, stepMs 40 and maxMs 200 give 180 / 40 = 4, so
    // the top target is 180.
    top_ = (maxMs - startMs) / stepMs;
    rung_ = 0;
    calmSince_ = now;
    raisedAt_.reset();
    steppedDownAt_.reset();
    calmBefore_.fill(calmStretch);
}

std::chrono::milliseconds PlayoutLatencyPolicy::calmBefore(uint32_t targetMs) const {
    // Targets below startMs map to rung 0, and those beyond the ladder map to top_.
    const size_t rung = (std::max(targetMs, startMs) - startMs) / stepMs;
    return calmBefore_[std::min(rung, top_)];
}

void PlayoutLatencyPolicy::endTrialThatHeld(TimePoint now) {
    if (steppedDownAt_ && now - *steppedDownAt_ >= trialStretch) {
        for (auto& wait : calmBefore_) {
            wait = std::max(wait / 2, calmStretch);
        }
        steppedDownAt_.reset();
    }
}

PlayoutLatencyPolicy::Change PlayoutLatencyPolicy::onUnderflow(TimePoint now) {
    endTrialThatHeld(now);
    calmSince_ = now;
    bool failed = false;
    if (steppedDownAt_) {
        // The failed step down landed on rung_, so only the wait before reaching that rung
        // doubles.
        calmBefore_[rung_] = std::min(calmBefore_[rung_] * 2, maxCalmStretch);
        steppedDownAt_.reset();
        failed = true;
    }
    if (raisedAt_ && now - *raisedAt_ < raiseHold) {
        return Change::kNone;  // the stall that raised it goes on
    }
    if (rung_ == top_) {
        return Change::kNone;
    }
    ++rung_;
    raisedAt_ = now;
    return failed ? Change::kRaisedAfterFailedStepDown : Change::kRaised;
}

PlayoutLatencyPolicy::Change PlayoutLatencyPolicy::onCalmCheck(TimePoint now) {
    endTrialThatHeld(now);
    if (rung_ == 0 || now - calmSince_ < calmBefore_[rung_ - 1]) {
        return Change::kNone;
    }
    --rung_;
    calmSince_ = now;
    raisedAt_.reset();
    steppedDownAt_ = now;
    return Change::kLowered;
}
