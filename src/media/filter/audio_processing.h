#pragma once

// The speech-processing stage between the sound card and the voice engine:
// every captured block is brought to the voice engine's format and, on
// request, through the "apm module" (echo canceller and gain control, fed the
// far-end audio); every played block goes through the "agc module" (gain
// control only). Called from the audio device module's capture and render
// threads; one lock serialises every engine call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "api/scoped_refptr.h"
#include "media/base/audio_frame.h"
#include "media/base/audio_resample.h"

namespace webrtc {
class AudioProcessing;
}

class AudioProcessingFilter {
public:
    // Milliseconds of a monotonic clock; nowMs unless a test gives its own.
    using Clock = std::function<int64_t()>;

    explicit AudioProcessingFilter(const AudioFormat& format, Clock clock = {});
    ~AudioProcessingFilter();

    AudioProcessingFilter(const AudioProcessingFilter&) = delete;
    AudioProcessingFilter& operator=(const AudioProcessingFilter&) = delete;

    // Capture thread: converts the frame in place to the filter's format
    // (through the one 1920-byte capture buffer: longer blocks are cut with a
    // log line) and, with echo_control, runs it through the apm module.
    void process_capture(const AudioFramePtr& frame, bool echo_control);

    // Render thread: one played block of far-end audio for the echo
    // canceller, which is rebuilt after 2510 ms of continuous far-end audio
    // and after a far-end gap of more than 30000 ms. The block must be a
    // whole number of 10 ms in the filter's format; others are refused.
    void process_reverse(uint8_t* data, size_t size);

    // Render thread: gain control of one played block in place, silence
    // included; the same size rule as process_reverse.
    void process_render(uint8_t* data, size_t size);

    // The apm module alone on a frame in its own rate and channels (no
    // conversion).
    void process_frame(const AudioFramePtr& frame);

    // (Re)builds the apm module; the agc module.
    void create_apm_module();
    void create_agc_module();

private:
    void createApmLocked();
    void createAgcLocked();
    // The apm module's three calls on each whole 10 ms block of frame.
    void processCaptureLocked(AudioFrame& frame, int rate, int channels);
    // Bytes of one 10 ms block in the filter's format.
    size_t blockBytes() const;
    // A played block, 10 ms at a time under the lock: the far end through
    // the apm module with its rebuild rule, or gain control through the agc
    // module. Refused, with a log line, unless a whole number of 10 ms.
    void processPlayed(uint8_t* data, size_t size, bool far_end);

    AudioFormat format_;
    rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
    rtc::scoped_refptr<webrtc::AudioProcessing> agc_;
    std::unique_ptr<AudioResample> capture_resampler_;
    std::mutex lock_;
    int64_t far_end_ms_ = 0;
    int64_t last_far_end_time_ = 0;
    Clock clock_;
};
