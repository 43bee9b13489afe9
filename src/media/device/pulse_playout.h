#pragma once

// The playout stream of the audio device module: 48000 Hz stereo 16-bit to
// one PulseAudio sink, filled in 10 ms blocks on the module's playout thread.
//
// The playout thread keeps the blocks of the next request ready; the
// stream's write callback (on the main loop thread) writes them at once, and
// the playout thread prepares the following ones on a beat of its own,
// which each request sets. So the playout thread never contends for the
// main loop lock on the way of a request, and the module's callback still
// runs with no lock held. Only a request that finds too few blocks ready (at
// the start, or after the playout thread was late) wakes the playout thread,
// which answers it itself.
//
// The next request's blocks are asked for one every 10 ms from the last
// request on, each kRenderLead before the stream plays through the block in
// front of it, not all at once: every block then waits the same time from its
// callback to the speaker (the stream's latency as it stands after a write,
// less what the block would have waited in the stream anyway), which is the
// delay reported for the echo canceller, and the blocks (the far end the echo
// canceller hears) come at the pace they play. A block that is not ready in
// time is written by the playout thread as soon as it is.
//
// The target length follows the machine (PlayoutLatencyPolicy): it starts
// small, rises a step on an underflow and steps back down after a calm
// stretch, so the stream settles at the smallest latency the machine
// sustains now, not at the worst it ever saw.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "media/device/playout_latency_policy.h"
#include "media/device/pulse_stream.h"

class PulsePlayout : public PulseStream {
public:
    static constexpr size_t kChannels = 2;
    static constexpr size_t kBlockBytes = kBlockSamples * kChannels * sizeof(int16_t);
    // How long before it is due a block is asked for.
    static constexpr std::chrono::milliseconds kRenderLead{3};
    // The 0-255 volume scale of the callers; kMaxVolume is PulseAudio's
    // normal (unamplified) volume.
    static constexpr uint32_t kMaxVolume = 255;

    // Fills one block (kBlockSamples interleaved stereo samples), which
    // arrives zeroed.
    using BlockSource = std::function<void(int16_t* block)>;

    PulsePlayout(PulseMainLoop& loop, BlockSource source, PlayoutLatencyPolicy policy = {});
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

    // How long a block takes from its callback to the sink, in ms (see the
    // pacing above), as the last write left the stream.
    uint32_t delayMs() const { return delayMs_.load(); }
    int underflows() const { return underflows_.load(); }
    uint32_t targetMs() const { return targetMs_.load(); }
    // The target length the server holds the open stream to now, in ms; 0
    // when no stream is open.
    uint32_t streamTargetMs();

private:
    static constexpr size_t kBlockValues = kBlockSamples * kChannels;
    static constexpr size_t kMaxBlocks = PlayoutLatencyPolicy::kMaxTargetMs / 10;

    using Clock = std::chrono::steady_clock;

    void installCallbacksLocked(pa_stream* stream, bool install) override;
    bool serve() override;
    Clock::time_point dueAt() const override;
    void onUnderflowLocked(pa_stream* stream);
    // Gives the stream the policy's target length (main loop lock held).
    void applyTargetLocked(pa_stream* stream);
    // Steps the target down after a calm stretch (main loop lock held).
    void lowerTargetWhenCalmLocked(pa_stream* stream, Clock::time_point now);
    // Asks the source for one block into the next free slot.
    void renderOne();
    size_t readyCount();
    // Writes ready blocks while the stream takes them and notes what it
    // still wants (main loop lock held).
    void writeReadyLocked(pa_stream* stream);
    // The blocks to keep ready: one request's worth.
    size_t leadBlocks() const;

    BlockSource source_;
    // Its state is the main loop lock's; targetMs_ tells its target to
    // other threads.
    PlayoutLatencyPolicy policy_;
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
    // When the stream last took blocks (write callback), and the playout
    // thread's pacing from there: the request it paces for and when its next
    // block is due.
    std::atomic<Clock::rep> requestAt_{0};
    Clock::rep pacedFor_ = 0;
    Clock::time_point nextBlockAt_{};
    // When the playout thread is next due to serve; its own.
    Clock::time_point due_ = Clock::time_point::max();
    std::atomic<uint32_t> volume_{kMaxVolume};
    std::atomic<uint32_t> delayMs_{0};
    std::atomic<int> underflows_{0};
    std::atomic<uint32_t> targetMs_;
};

// The buffer attributes of a playback stream with the given target length.
pa_buffer_attr playoutBufferAttr(uint32_t targetMs);

// The delay of a played block, from its callback to the sink, with the
// stream's latency as a write left it: that latency less the block the
// stream plays through before the next one is asked for (see the pacing
// above).
uint32_t playoutDelayMs(uint64_t streamLatencyUs);
