#pragma once

// Keeps the sound card where the voice engine wants it, on a thread of its
// own ("device_keeper"). A start of capture or playout can wait seconds on a
// sound server that hangs (its connect and its streams' ready waits are
// bounded only by time-outs); here it holds nobody else up: the play
// scheduler, "event_loop" and the GUI thread only say what they want and go
// on.
//
// Playout, once wanted, is started, and started again whenever it ends
// under its player (its sound server went away); once not wanted it is left
// as it is (it plays silence) but not started again. Capture, once wanted,
// runs: it is started, started again whenever it ends by itself while still
// wanted, and stopped when no longer wanted. A start that fails is
// tried again a quarter of the retry period later, then half, then a whole
// period, and only while still wanted: a sound server gone for good costs
// one attempt a retry period, not one per heard packet.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// The device calls the keeper makes; each may wait on the sound server.
class KeptDevice {
public:
    virtual ~KeptDevice() = default;
    virtual bool startPlayout() = 0;
    // Whether playout runs now; must not wait.
    virtual bool playoutRunning() = 0;
    virtual bool startCapture() = 0;
    // Whether capture runs now; must not wait.
    virtual bool captureRunning() = 0;
    virtual void stopCapture() = 0;
};

class DeviceKeeper {
public:
    using Clock = std::chrono::steady_clock;
    // How soon a start that keeps failing is tried again.
    static constexpr std::chrono::milliseconds kRetry{1000};
    // How often wanted playout and capture are looked at, to start them
    // again when they ended by themselves.
    static constexpr std::chrono::milliseconds kWatch{200};

    explicit DeviceKeeper(KeptDevice& device, std::chrono::milliseconds retry = kRetry);
    // Waits for a device call in progress, then stops the thread; makes no
    // further call (what runs stays running).
    ~DeviceKeeper();

    DeviceKeeper(const DeviceKeeper&) = delete;
    DeviceKeeper& operator=(const DeviceKeeper&) = delete;

    // Never wait for the device.
    void wantPlayout(bool on);
    void wantCapture(bool on);

    // Failed starts since the last one that worked.
    int playoutFailures() const;
    int captureFailures() const;
    // Device calls made so far (started or finished): tests wait on these.
    uint64_t callsStarted() const;
    uint64_t callsFinished() const;

private:
    struct Want {
        bool wanted = false;
        bool on = false;  // capture only: started and not stopped since
        int failures = 0;
        Clock::time_point retryAt{};
    };

    void run();
    // One look at both; returns when to look again. Called without the lock.
    Clock::time_point step();
    // A start that failed or worked: the retry time, and the line that says
    // the device works again after failures.
    void noteStart(Want& want, bool ok, const char* what, Clock::time_point now);
    // How long after its failures-th failure in a row a start is tried
    // again: a quarter of the period after the first, half after the
    // second, then the whole period.
    static std::chrono::milliseconds retryWait(std::chrono::milliseconds period, int failures);
    template <typename Call>
    auto call(Call&& c);

    KeptDevice& device_;
    const std::chrono::milliseconds retry_;
    mutable std::mutex mutex_;
    std::condition_variable wakeup_;
    bool woken_ = false;
    bool quit_ = false;
    Want playout_;
    Want capture_;
    uint64_t callsStarted_ = 0;
    uint64_t callsFinished_ = 0;
    std::thread thread_;
};
