/*
 * Owns one heap buffer of PCM and keeps samples_per_channel and duration_ms in step with format
 * and size; both constructors and assign end in update_derived.
 */
#include "media/base/audio_frame.h"

#include <cstring>

AudioFrame::AudioFrame(const AudioFormat& format, uint64_t size)
    : format(format), data(new uint8_t[size]), size(size) {
    update_derived();
}

AudioFrame::AudioFrame(const AudioFormat& format, const uint8_t* src, uint64_t size)
    : AudioFrame(format, size) {
    if (src != nullptr && size > 0) {
        std::memcpy(data.get(), src, size);
    }
}

AudioFrame::~AudioFrame() = default;

void AudioFrame::assign(const AudioFormat& newFormat, const uint8_t* src, uint64_t newSize) {
    // A smaller or equal size keeps the current buffer, so repeated assigns of same-sized blocks
    // allocate nothing.
    if (newSize > size) {
        data.reset(new uint8_t[newSize]);
    }
    format = newFormat;
    size = newSize;
    // memmove allows src to overlap this buffer; src equal to data needs no copy.
    if (src != nullptr && newSize > 0 && src != data.get()) {
        std::memmove(data.get(), src, newSize);
    }
    update_derived();
}

void AudioFrame::update_derived() {
    // A format of zero or negative fields would divide by zero.
    if (format.channels <= 0 || format.bytes_per_sample <= 0 || format.sample_rate <= 0) {
        samples_per_channel = 0;
        duration_ms = 0;
        return;
    }
    samples_per_channel = size / static_cast<uint64_t>(format.channels) /
                          static_cast<uint64_t>(format.bytes_per_sample);
    // 3840 bytes of 2 channels at 2 bytes and 48000 Hz give 960 samples per channel and 20 ms.
    duration_ms = samples_per_channel * 1000 / static_cast<uint64_t>(format.sample_rate);
}
