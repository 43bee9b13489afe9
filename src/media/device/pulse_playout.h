#pragma once

// The playout stream of the audio device module: 48000 Hz stereo 16-bit to
// one PulseAudio sink, filled in 10 ms blocks on the module's playout thread.
//
// The playout thread keeps the blocks of the next request ready; the
// stream's write callback (on the main loop thread) writes them at once and
// wakes the playout thread to prepare the following ones. So a request costs
// one wake-up of each thread, the playout thread never contends for the main
// loop lock, and the module's callback still runs with no lock held. Only a
// request that finds nothing ready (at the start, or after the playout thread
// was late) is written by the playout thread itself.
//
// The stream starts with a small target length; every underflow raises it by
// one step, so it settles at the smallest latency the machine sustains.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "media/device/pulse_stream.h"

class PulsePlayout : public PulseStream {
public:
    static constexpr size_t kChannels = 2;
    static constexpr size_t kBlockBytes = kBlockSamples * kChannels * sizeof(int16_t);
    static constexpr uint32_t kStartTargetMs = 20;
    static constexpr uint32_t kTargetStepMs = 20;
    static constexpr uint32_t kMaxTargetMs = 200;
    // The 0-255 volume scale of the callers; kMaxVolume is PulseAudio's
    // normal (unamplified) volume.
    static constexpr uint32_t kMaxVolume = 255;

    // Fills one block (kBlockSamples interleaved stereo samples), which
    // arrives zeroed.
    using BlockSource = std::function<void(int16_t* block)>;

    PulsePlayout(PulseMainLoop& loop, BlockSource source);
    ~PulsePlayout() override;

    // Connects a corked playback stream to the named sink (empty: the
    // server's default sink) at the current volume.
    bool open(const std::string& sink);
    // Starts playout; the source is asked for the first blocks on the
    // playout thread.
    bool start();

    // Sets the volume of this stream only (0-255, 255 = normal volume); it
    // applies at once when the stream is open and to every later open.
    bool setVolume(uint32_t volume);
    uint32_t volume() const { return volume_.load(); }

    // How long a block asked for now takes to reach the sink: the blocks
    // ready before it, the wait for the next request and the stream's
    // latency, in milliseconds.
    uint32_t delayMs() const { return delayMs_.load(); }
    int underflows() const { return underflows_.load(); }
    uint32_t targetMs() const { return targetMs_.load(); }

private:
    static constexpr size_t kBlockValues = kBlockSamples * kChannels;
    static constexpr size_t kMaxBlocks = kMaxTargetMs / 10;

    void installCallbacksLocked(pa_stream* stream, bool install) override;
    bool serve() override;
    void onUnderflowLocked();
    // Writes ready blocks while the stream takes them and notes what it
    // still wants (main loop lock held).
    void writeReadyLocked(pa_stream* stream);
    // The blocks to keep ready: one request's worth.
    size_t leadBlocks() const;

    BlockSource source_;
    // Blocks prepared by the playout thread, oldest at readyHead_. The
    // playout thread fills the slot after the last ready one without the
    // lock (nobody reads it before it counts) and then counts it under the
    // lock; the write callback takes blocks under the lock.
    std::mutex readyMutex_;
    std::vector<int16_t> ready_;
    size_t readyHead_ = 0;
    size_t readyCount_ = 0;
    // Bytes the stream asked for that found no block ready.
    std::atomic<size_t> owed_{0};
    std::atomic<uint32_t> volume_{kMaxVolume};
    std::atomic<uint32_t> delayMs_{0};
    std::atomic<int> underflows_{0};
    std::atomic<uint32_t> targetMs_{kStartTargetMs};
};

// The buffer attributes of a playback stream with the given target length.
pa_buffer_attr playoutBufferAttr(uint32_t targetMs);
