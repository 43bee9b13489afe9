#pragma once

// The microphone of a test's PulseAudio server: its pipe source is fed in
// real time with silence, and with what the test says when it says it. A
// listener keeps the source running all the time, as a real microphone
// delivers what is said now: a client that starts capture hears the present,
// not what waited in the pipe while nobody listened.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class ChildProcess;
class PulseServer;

class MicFeed {
public:
    explicit MicFeed(PulseServer& server);
    ~MicFeed();

    MicFeed(const MicFeed&) = delete;
    MicFeed& operator=(const MicFeed&) = delete;

    // 48000 Hz mono samples to be said from the next 10 ms block on, after
    // what is still being said; the block index at which they begin.
    uint64_t say(const std::vector<int16_t>& samples);
    // Whether everything said has gone into the pipe.
    bool done();
    // When block index went into the pipe, in ms of the steady clock (0 while
    // it has not).
    double writtenAtMs(uint64_t index);

private:
    PulseServer& server_;
    std::unique_ptr<ChildProcess> listener_;
    std::mutex lock_;
    std::vector<int16_t> pending_;  // what is still to be said
    size_t at_ = 0;                 // in pending_
    uint64_t next_ = 0;             // the block the feed produces next
    std::vector<double> written_;   // by block index
};
