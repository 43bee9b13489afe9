#pragma once

// The two sides of the audio device manager: the player it pulls playout
// audio from and the recorder it pushes captured audio to. Both exchange
// 8000 Hz mono 16-bit PCM.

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
