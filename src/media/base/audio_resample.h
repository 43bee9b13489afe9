#pragma once

// Conversion between sample rates, channel counts and sample formats over
// libswresample.

#include <cstdint>

struct SwrContext;

// Sample formats are FFmpeg's AVSampleFormat values: 1 is signed 16-bit
// interleaved, 6 signed 16-bit planar.
struct ResampleConfig {
    int32_t in_channels = 0;
    int32_t in_rate = 0;
    int32_t in_fmt = 0;
    int32_t out_channels = 0;
    int32_t out_rate = 0;
    int32_t out_fmt = 0;
};

class AudioResample {
public:
    explicit AudioResample(const ResampleConfig& config);
    ~AudioResample();

    AudioResample(const AudioResample&) = delete;
    AudioResample& operator=(const AudioResample&) = delete;

    // Builds the converter. False when it was built already (the first one
    // stays) or when FFmpeg refuses the configuration.
    bool init();

    // Converts in_samples samples per channel from in into out and returns
    // output_bytes(in_samples): the size asked of the converter, which out
    // must have room for, whatever the converter delivered. 0 without a
    // converter.
    int convert(const uint8_t* in, int in_samples, uint8_t* out);

    // Converts in_samples samples per channel from in into out (interleaved
    // or one plane), which has room for out_capacity samples per channel,
    // and returns the samples per channel delivered (0 on failure). What
    // does not fit, and what the converter holds back for its filter, comes
    // with later calls; in null (with in_samples 0) takes out what it still
    // holds at the end of a stream.
    int resample(const uint8_t* in, int in_samples, uint8_t* out, int out_capacity);

    // The bytes convert() returns for in_samples samples per channel:
    // in_samples * out_rate / in_rate rounded up, times the output sample
    // size and channels. 0 for a configuration without positive rates and
    // channels.
    int output_bytes(int in_samples) const;

    const ResampleConfig& config() const { return config_; }

private:
    int output_samples(int in_samples) const;

    ResampleConfig config_;
    SwrContext* context_ = nullptr;
};
