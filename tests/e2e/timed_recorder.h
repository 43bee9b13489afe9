#pragma once

// Records a source of a test's PulseAudio server (by default the sink's
// monitor, so: what the client played) as 48000 Hz mono, knowing on the
// steady clock when each sample was played, to measure delays against what
// a test fed in.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PulseServer;

class TimedRecorder {
public:
    static constexpr int kRate = 48000;

    explicit TimedRecorder(const PulseServer& server, const std::string& source = "out.monitor");
    ~TimedRecorder();

    TimedRecorder(const TimedRecorder&) = delete;
    TimedRecorder& operator=(const TimedRecorder&) = delete;

    // Whether it connected and records.
    bool recording() const { return recording_.load(); }
    // Everything recorded so far.
    std::vector<int16_t> samples() const;
    size_t size() const;
    // When sample index was played, in ms of the steady clock.
    double playedAtMs(size_t index) const;
    void stop();

private:
    void run(std::string server, std::string source);

    mutable std::mutex lock_;
    std::vector<int16_t> samples_;
    // When sample 0 was played, as each read estimates it (its time less
    // the stream's latency and the samples before); their median is taken.
    std::vector<double> origins_;
    std::atomic<bool> running_{true};
    std::atomic<bool> recording_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// Milliseconds of the steady clock, as TimedRecorder and MicFeed give them.
double steadyMs();
