/*
 * Keeps the device's playout and capture as callers want them, on a thread of its own, so no
 * caller waits on the sound server. The want calls only note the wish under mutex_ and wake the
 * thread. run then calls step, which copies both wishes, calls the device without the lock, notes
 * the outcome and returns when to look again. Failed starts are retried after a growing wait, and
 * running ones are checked again every kWatch.
 */
#include "voice/device_keeper.h"

#include <algorithm>

#include "base/logger.h"
#include "base/utils.h"

DeviceKeeper::DeviceKeeper(KeptDevice& device, std::chrono::milliseconds retry)
    : device_(device), retry_(retry), thread_(&DeviceKeeper::run, this) {}

// join waits for a device call in progress to return; quit_ is checked only after step, so a
// running step finishes first.
DeviceKeeper::~DeviceKeeper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wakeup_.notify_one();
    thread_.join();
}

void DeviceKeeper::wantPlayout(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An unchanged wish wakes nobody, so repeated calls cost no extra step.
        if (playout_.wanted == on) {
            return;
        }
        playout_.wanted = on;
        woken_ = true;
    }
    wakeup_.notify_one();
}

void DeviceKeeper::wantCapture(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (capture_.wanted == on) {
            return;
        }
        capture_.wanted = on;
        woken_ = true;
    }
    wakeup_.notify_one();
}

int DeviceKeeper::playoutFailures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return playout_.failures;
}

int DeviceKeeper::captureFailures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capture_.failures;
}

// Each device call is counted here before it starts and in callsFinished after it returns; a gap
// between the two means a call still waits on the device.
uint64_t DeviceKeeper::callsStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callsStarted_;
}

uint64_t DeviceKeeper::callsFinished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return callsFinished_;
}

template <typename Call>
auto DeviceKeeper::call(Call&& c) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++callsStarted_;
    }
    // No lock of ours while the device may wait: wanting goes on meanwhile.
    const bool ok = c();
    std::lock_guard<std::mutex> lock(mutex_);
    ++callsFinished_;
    return ok;
}

void DeviceKeeper::run() {
    setThreadName("device_keeper");
    for (;;) {
        const Clock::time_point next = step();
        std::unique_lock<std::mutex> lock(mutex_);
        const auto ready = [this] { return woken_ || quit_; };
        if (next == Clock::time_point::max()) {
            wakeup_.wait(lock, ready);
        } else {
            wakeup_.wait_until(lock, next, ready);
        }
        // A want set while step ran left woken_ true, so the wait above returned at once and the
        // next step sees the new wish.
        woken_ = false;
        if (quit_) {
            return;
        }
    }
}

DeviceKeeper::Clock::time_point DeviceKeeper::step() {
    Want capture;
    Want playout;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        capture = capture_;
        playout = playout_;
    }
    // Capture that ended by itself while wanted (its sound server went
    // away) is started again like capture that never started.
    if (capture.wanted && Clock::now() >= capture.retryAt &&
        !(capture.on && device_.captureRunning())) {
        const bool ok = call([this] { return device_.startCapture(); });
        std::lock_guard<std::mutex> lock(mutex_);
        capture_.on = ok;
        noteStart(capture_, ok, "capture", Clock::now());
    } else if (!capture.wanted && capture.on) {
        call([this] {
            device_.stopCapture();
            return true;
        });
        std::lock_guard<std::mutex> lock(mutex_);
        capture_.on = false;
    }
    // Playout is only ever started here, never stopped: not wanting it only ends the restarts.
    if (playout.wanted && Clock::now() >= playout.retryAt && !device_.playoutRunning()) {
        const bool ok = call([this] { return device_.startPlayout(); });
        std::lock_guard<std::mutex> lock(mutex_);
        noteStart(playout_, ok, "playout", Clock::now());
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // max means nothing is wanted: the thread sleeps until a wish changes. Wanted playout is
    // looked at again after kWatch, or later if its retry is due later; running capture after
    // kWatch, failed capture at its retry time.
    Clock::time_point next = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    if (playout_.wanted) {
        next = std::max(now + kWatch, playout_.retryAt);
    }
    if (capture_.wanted) {
        next = std::min(next, capture_.on ? now + kWatch : std::max(now, capture_.retryAt));
    }
    return next;
}

void DeviceKeeper::noteStart(Want& want, bool ok, const char* what, Clock::time_point now) {
    if (ok) {
        if (want.failures > 0) {
            LOG(1) << "device_keeper: " << what << " started again after " << want.failures
                   << " failed starts";
        }
        want.failures = 0;
        // The epoch, so the next step's now >= retryAt always holds.
        want.retryAt = {};
        return;
    }
    ++want.failures;
    const auto wait = retryWait(retry_, want.failures);
    want.retryAt = now + wait;
    LOG(1) << "device_keeper: " << what << " did not start (" << want.failures
           << " in a row), tried again in " << wait.count() << " ms while wanted";
}

// Failures 1, 2 and 3 or more divide by 4, 2 and 1: with a 1000 ms period the waits are 250, 500
// and 1000 ms.
std::chrono::milliseconds DeviceKeeper::retryWait(std::chrono::milliseconds period, int failures) {
    // A server that was only restarting is back soon; one gone for good
    // costs a start a period.
    return period / (1 << (3 - std::clamp(failures, 1, 3)));
}
