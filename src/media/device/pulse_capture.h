#pragma once

// The capture stream of the audio device module: 48000 Hz mono 16-bit from
// one PulseAudio source, handed on in exact 10 ms blocks on the module's
// capture thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/device/pulse_stream.h"

class PulseCapture : public PulseStream {
public:
    static constexpr size_t kChannels = 1;
    static constexpr size_t kBlockBytes = kBlockSamples * kChannels * sizeof(int16_t);

    // Gets each block (kBlockSamples samples) with its delay: how long ago
    // its first sample entered the source, in milliseconds.
    using BlockSink = std::function<void(const int16_t* block, uint32_t delayMs)>;

    PulseCapture(PulseMainLoop& loop, BlockSink sink);
    ~PulseCapture() override;

    // Connects a corked record stream to the named source.
    bool open(const std::string& source);
    // Starts capture; the sink gets the first block on the capture thread.
    bool start();

private:
    void installCallbacksLocked(pa_stream* stream, bool install) override;
    bool serve() override;
    // Moves whatever the stream holds into pending_; false when it ended.
    bool readAvailable(uint64_t* latencyUs);

    BlockSink sink_;
    // Captured bytes not yet handed on; the capture thread's alone.
    std::vector<uint8_t> pending_;
};

// The delay of a captured block: the stream's latency (what the server still
// holds, and the source's own latency) plus the audio captured after the
// block that the module already holds (bytesBehind of 48000 Hz mono 16-bit).
uint32_t captureDelayMs(uint64_t streamLatencyUs, size_t bytesBehind);
