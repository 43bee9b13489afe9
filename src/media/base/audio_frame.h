#pragma once

// One block of interleaved PCM with its format and the facts the audio device
// reports with a captured block. Frames travel between threads by shared
// pointer and are never copied.

#include <cstdint>
#include <memory>

// Interleaved PCM: bytes of one sample of one channel, channels, samples per
// second per channel.
struct AudioFormat {
    int32_t bytes_per_sample = 0;
    int32_t channels = 0;
    int32_t sample_rate = 0;
};

class AudioFrame {
public:
    // Room for size bytes; the content is undefined.
    AudioFrame(const AudioFormat& format, uint64_t size);
    // The same, then a copy of size bytes of src (when src is given).
    AudioFrame(const AudioFormat& format, const uint8_t* src, uint64_t size);
    ~AudioFrame();

    AudioFrame(const AudioFrame&) = delete;
    AudioFrame& operator=(const AudioFrame&) = delete;

    // Replaces format and data. The buffer is reallocated only when size
    // exceeds the current size; key_pressed and total_delay_ms stay.
    void assign(const AudioFormat& format, const uint8_t* src, uint64_t size);

    // samples_per_channel = size / channels / bytes_per_sample, duration_ms =
    // samples_per_channel * 1000 / sample_rate, unsigned and truncating. A
    // format with a field that is not positive has no samples.
    void update_derived();

    AudioFormat format;
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
    uint64_t duration_ms = 0;
    uint64_t samples_per_channel = 0;
    bool key_pressed = false;
    uint64_t total_delay_ms = 0;
};

using AudioFramePtr = std::shared_ptr<AudioFrame>;
