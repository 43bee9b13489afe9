#pragma once

// The playout stream of the audio device module: 48000 Hz stereo 16-bit to
// one PulseAudio sink, filled in 10 ms blocks on the module's playout thread.
//
// The stream starts with a small target length; every underflow raises it by
// one step, so it settles at the smallest latency the machine sustains.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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

    // The stream's latency after the last write, in milliseconds.
    uint32_t delayMs() const { return delayMs_.load(); }
    int underflows() const { return underflows_.load(); }
    uint32_t targetMs() const { return targetMs_.load(); }

private:
    void installCallbacksLocked(pa_stream* stream, bool install) override;
    bool serve() override;
    void onUnderflowLocked();
    // Takes the stream's writable size and wakes the worker when a block
    // fits (main loop lock held).
    void noteWritableLocked(pa_stream* stream);

    BlockSource source_;
    // The blocks of one write; the playout thread's alone.
    std::vector<int16_t> buffer_;
    // Bytes the stream takes now, as last seen under the main loop lock.
    std::atomic<size_t> writable_{0};
    std::atomic<uint32_t> volume_{kMaxVolume};
    std::atomic<uint32_t> delayMs_{0};
    std::atomic<int> underflows_{0};
    std::atomic<uint32_t> targetMs_{kStartTargetMs};
};

// The buffer attributes of a playback stream with the given target length.
pa_buffer_attr playoutBufferAttr(uint32_t targetMs);
