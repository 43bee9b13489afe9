/*
 * Wraps one SwrContext, built once by init from ResampleConfig and freed by the destructor.
 * output_samples and output_bytes size the output from the two rates alone, and convert asks the
 * converter for exactly that many samples in one call. resample instead takes the caller's
 * capacity and leaves whatever the converter keeps buffered for later calls or a final flush with
 * a null input.
 */
#include "media/base/audio_resample.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <climits>

AudioResample::AudioResample(const ResampleConfig& config) : config_(config) {}

AudioResample::~AudioResample() {
    // swr_free accepts a null context and sets the pointer to null.
    swr_free(&context_);
}

bool AudioResample::init() {
    if (context_ != nullptr) {
        return false;
    }
    AVChannelLayout outLayout;
    AVChannelLayout inLayout;
    // A count of 1 gives mono, 2 stereo; the layouts are released right after the context is set
    // up.
    av_channel_layout_default(&outLayout, config_.out_channels);
    av_channel_layout_default(&inLayout, config_.in_channels);
    const int rc = swr_alloc_set_opts2(
        &context_, &outLayout, static_cast<AVSampleFormat>(config_.out_fmt), config_.out_rate,
        &inLayout, static_cast<AVSampleFormat>(config_.in_fmt), config_.in_rate, 0, nullptr);
    av_channel_layout_uninit(&outLayout);
    av_channel_layout_uninit(&inLayout);
    if (rc < 0 || context_ == nullptr) {
        return false;
    }
    // A failed swr_init leaves context_ set, so a second init still returns false rather than
    // retrying.
    return swr_init(context_) >= 0;
}

int AudioResample::output_samples(int in_samples) const {
    if (in_samples <= 0 || config_.in_rate <= 0 || config_.out_rate <= 0) {
        return 0;
    }
    // Rounded up: 100 samples from 44100 to 8000 Hz give 18.14, so 19.
    const int64_t n = av_rescale_rnd(in_samples, config_.out_rate, config_.in_rate, AV_ROUND_UP);
    // A count that does not fit an int yields 0, which convert treats as nothing to do.
    return n > 0 && n <= INT_MAX ? static_cast<int>(n) : 0;
}

int AudioResample::output_bytes(int in_samples) const {
    const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(config_.out_fmt));
    if (bytes <= 0 || config_.out_channels <= 0) {
        return 0;
    }
    // Computed in 64 bits and rejected above INT_MAX: 19 samples of 2 bytes in 2 channels give 76.
    const int64_t total =
        static_cast<int64_t>(output_samples(in_samples)) * bytes * config_.out_channels;
    return total <= INT_MAX ? static_cast<int>(total) : 0;
}

int AudioResample::convert(const uint8_t* in, int in_samples, uint8_t* out) {
    if (context_ == nullptr) {
        return 0;
    }
    const int outSamples = output_samples(in_samples);
    const int outBytes = output_bytes(in_samples);
    if (outBytes == 0) {
        return 0;
    }
    uint8_t* outPlanes[1] = {out};
    const uint8_t* inPlanes[1] = {in};
    // One plane each way; the converter's own result is not used for the return value.
    swr_convert(context_, outPlanes, outSamples, inPlanes, in_samples);
    return outBytes;
}

int AudioResample::resample(const uint8_t* in, int in_samples, uint8_t* out, int out_capacity) {
    if (context_ == nullptr || out_capacity <= 0 || in_samples < 0) {
        return 0;
    }
    uint8_t* outPlanes[1] = {out};
    const uint8_t* inPlanes[1] = {in};
    const int got = swr_convert(context_, outPlanes, out_capacity, in ? inPlanes : nullptr,
                                in ? in_samples : 0);
    // A negative swr_convert error becomes 0.
    return got > 0 ? got : 0;
}
