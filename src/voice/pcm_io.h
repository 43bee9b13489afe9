#pragma once

// The two sides of the audio device manager: the player it pulls playout
// audio from and the recorder it pushes captured audio to. Both exchange
// 8000 Hz mono 16-bit PCM.

#include <cstddef>
#include <cstdint>
#include <memory>

class AudioFrame;
class ByteRingBuffer;

// Pulled by the render thread every 10 ms, under the manager's lock: tops up
// the playout ring. The result is not used by the manager.
class PCMFeeder {
public:
    virtual ~PCMFeeder() = default;
    virtual bool feed(ByteRingBuffer& ring) = 0;
};

// Pushed by the capture thread with one processed 10 ms block. The result is
// not used by the manager.
class PCMConsumer {
public:
    virtual ~PCMConsumer() = default;
    virtual bool consume(std::shared_ptr<AudioFrame> frame) = 0;
};

// Sees every block the render thread plays (after gain control), with the
// playout ring's fill around the player's feed: how long decoded audio waits
// before it is played. For tests and benchmarks; the client installs none.
class PlayoutTap {
public:
    struct Block {
        const uint8_t* data;
        size_t bytes;
        uint64_t ringBeforeFeed;  // bytes in the ring when the player was asked
        uint64_t ringAfterFeed;   // and after it fed (before this block was taken)
        bool silence;             // not the player's audio
    };
    virtual ~PlayoutTap() = default;
    // On the render thread, with no lock of the manager held.
    virtual void onPlayed(const Block& block) = 0;
};
