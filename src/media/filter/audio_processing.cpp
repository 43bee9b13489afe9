/*
 * Keeps two WebRTC processing engines built from the configs below: apm_ handles echo cancellation
 * and gain control of captured audio and is fed the far-end audio, and agc_ handles gain control
 * of played audio. Captured frames are first resampled in place into format_ through a
 * process-wide buffer, then optionally cut into 10 ms blocks for apm_. Played buffers are cut into
 * the same blocks for one engine or the other. Every engine call and rebuild runs under lock_,
 * which the *Locked helpers expect to be held, and the constructor builds both engines before any
 * block arrives.
 */
#include "media/filter/audio_processing.h"

#include <algorithm>
#include <cstring>

#include "base/logger.h"
#include "base/utils.h"
#include "modules/audio_processing/include/audio_processing.h"

namespace {

// The one capture buffer of the process; only the capture thread uses it.
constexpr size_t kCaptureBufferSize = 1920;
uint8_t g_captureBuffer[kCaptureBufferSize];

// The converted capture block is 16-bit whatever the format says.
constexpr int kS16 = 1;
constexpr int kS16Bytes = 2;

// Turns on the echo canceller with its own high-pass filtering, turns off the separate high-pass
// filter and noise suppression, and turns on adaptive analog gain control.
webrtc::AudioProcessing::Config apmConfig() {
    webrtc::AudioProcessing::Config config;
    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    config.echo_canceller.enforce_high_pass_filtering = true;
    config.high_pass_filter.enabled = false;
    config.noise_suppression.enabled = false;
    config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
    config.noise_suppression.analyze_linear_aec_output_when_available = true;
    // Voice detection: this revision of the engine has no such setting.
    config.gain_controller1.enabled = true;
    config.gain_controller1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveAnalog;
    return config;
}

// Gain control only, with no echo canceller, so agc_ never needs a far-end stream.
webrtc::AudioProcessing::Config agcConfig() {
    webrtc::AudioProcessing::Config config;
    config.gain_controller1.enabled = true;
    config.gain_controller1.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveAnalog;
    return config;
}

}  // namespace

AudioProcessingFilter::AudioProcessingFilter(const AudioFormat& format, Clock clock)
    : format_(format), clock_(clock ? std::move(clock) : Clock(nowMs)) {
    std::lock_guard<std::mutex> guard(lock_);
    createApmLocked();
    createAgcLocked();
}

AudioProcessingFilter::~AudioProcessingFilter() = default;

// Replaces apm_ with a fresh engine, which drops the echo canceller's adapted state; the lock
// keeps this from happening in the middle of a ProcessStream call.
void AudioProcessingFilter::create_apm_module() {
    std::lock_guard<std::mutex> guard(lock_);
    createApmLocked();
}

void AudioProcessingFilter::create_agc_module() {
    std::lock_guard<std::mutex> guard(lock_);
    createAgcLocked();
}

void AudioProcessingFilter::createApmLocked() {
    LOG(kLogInfo) << "apm module init";
    apm_ = webrtc::AudioProcessingBuilder().Create();
    apm_->ApplyConfig(apmConfig());
}

void AudioProcessingFilter::createAgcLocked() {
    LOG(kLogInfo) << "agc module init";
    agc_ = webrtc::AudioProcessingBuilder().Create();
    agc_->ApplyConfig(agcConfig());
}

size_t AudioProcessingFilter::blockBytes() const {
    if (format_.sample_rate <= 0 || format_.channels <= 0) {
        return 0;
    }
    // Ten milliseconds is a hundredth of the rate, so 48000 Hz stereo gives 480 * 2 * 2 = 1920
    // bytes. An unset format gives zero, and processPlayed then refuses every block.
    return static_cast<size_t>(format_.sample_rate / 100) * format_.channels * kS16Bytes;
}

void AudioProcessingFilter::process_capture(const AudioFramePtr& frame, bool echo_control) {
    if (!frame) {
        return;
    }
    const AudioFormat in = frame->format;
    // The resampler is rebuilt whenever the incoming rate or channel count differs from the ones
    // it was built for. Only this method uses it, so it is built and used without the lock.
    if (!capture_resampler_ || capture_resampler_->config().in_channels != in.channels ||
        capture_resampler_->config().in_rate != in.sample_rate) {
        if (capture_resampler_) {
            LOG(kLogError) << "resample config change, sample_rete:"
                           << capture_resampler_->config().in_rate << "->" << in.sample_rate
                           << ", channel_num:" << capture_resampler_->config().in_channels << "->"
                           << in.channels;
        }
        capture_resampler_ = std::make_unique<AudioResample>(ResampleConfig{
            in.channels, in.sample_rate, kS16, format_.channels, format_.sample_rate, kS16});
        capture_resampler_->init();
        LOG(kLogInfo) << "AudioResample init, conifguration show, sample_reate[" << in.sample_rate
                      << "->" << format_.sample_rate << "], channel[" << in.channels << "->"
                      << format_.channels << "]";
    }

    // The input is read as 16-bit interleaved, never past the frame's bytes.
    uint64_t samples = frame->samples_per_channel;
    if (in.channels > 0) {
        // Caps the count at what frame->size actually holds: 960 bytes of stereo allows at most
        // 960 / 2 / 2 = 240 samples per channel, even if samples_per_channel says more.
        samples = std::min<uint64_t>(samples, frame->size / in.channels / kS16Bytes);
    }
    // Bounded so that the cast to int keeps the value.
    int inSamples = static_cast<int>(std::min<uint64_t>(samples, INT32_MAX / 2));
    if (static_cast<size_t>(capture_resampler_->output_bytes(inSamples)) > kCaptureBufferSize) {
        const int asked = inSamples;
        while (inSamples > 0 &&
               static_cast<size_t>(capture_resampler_->output_bytes(inSamples)) > kCaptureBufferSize) {
            // Scales the count down by the ratio of the buffer size to the output it would
            // produce, repeating until the output fits. For example, if 960 samples would give
            // 3840 bytes, the next try is 960 * 1920 / 3840 = 480.
            inSamples = static_cast<int>(static_cast<int64_t>(inSamples) * kCaptureBufferSize /
                                         capture_resampler_->output_bytes(inSamples));
        }
        LOG(kLogError) << "capture block too long for the capture buffer, samples_per_channel:"
                       << asked << ", converted only:" << inSamples;
    }
    std::memset(g_captureBuffer, 0, kCaptureBufferSize);
    const int converted = capture_resampler_->convert(frame->data.get(), inSamples, g_captureBuffer);
    // The frame now carries format_ and the converted data, so echo control below runs in the
    // filter's format.
    frame->assign(format_, g_captureBuffer, static_cast<uint64_t>(converted));

    if (echo_control) {
        std::lock_guard<std::mutex> guard(lock_);
        processCaptureLocked(*frame, format_.sample_rate, format_.channels);
    }
}

void AudioProcessingFilter::processCaptureLocked(AudioFrame& frame, int rate, int channels) {
    if (rate <= 0 || channels <= 0) {
        return;
    }
    const size_t block = static_cast<size_t>(rate / 100) * channels * kS16Bytes;
    // At 16000 Hz mono a block is 320 bytes: a 640-byte frame is processed as two blocks, while a
    // 500-byte frame is skipped whole and left unprocessed.
    if (block == 0 || frame.size < block || frame.size % block != 0) {
        LOG(kLogError) << "echo control skipped a capture block of " << frame.size
                       << " bytes, not a whole number of 10 ms blocks of " << block;
        return;
    }
    const webrtc::StreamConfig config(rate, static_cast<size_t>(channels));
    for (size_t pos = 0; pos < frame.size; pos += block) {
        int16_t* samples = reinterpret_cast<int16_t*>(frame.data.get() + pos);
        // Delay and key state are set again before each block, and each ProcessStream call uses
        // the values set just ahead of it.
        apm_->set_stream_delay_ms(static_cast<int>(frame.total_delay_ms));
        apm_->set_stream_key_pressed(frame.key_pressed);
        apm_->ProcessStream(samples, config, config, samples);
    }
}

void AudioProcessingFilter::process_reverse(uint8_t* data, size_t size) {
    processPlayed(data, size, true);
}

void AudioProcessingFilter::process_render(uint8_t* data, size_t size) {
    processPlayed(data, size, false);
}

void AudioProcessingFilter::processPlayed(uint8_t* data, size_t size, bool far_end) {
    const size_t block = blockBytes();
    if (data == nullptr || block == 0 || size == 0 || size % block != 0) {
        LOG(kLogError) << (far_end ? "process_reverse" : "process_render") << " refused a block of "
                       << size << " bytes, not a whole number of 10 ms blocks of " << block;
        return;
    }
    // Refusal happens before the lock is taken. The block split uses format_, so played audio must
    // already be in the filter's format.
    const webrtc::StreamConfig config(format_.sample_rate, static_cast<size_t>(format_.channels));
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t pos = 0; pos < size; pos += block) {
        int16_t* samples = reinterpret_cast<int16_t*>(data + pos);
        if (!far_end) {
            // Played audio that is not far end goes only through agc_, which leaves the echo
            // canceller's state untouched.
            agc_->ProcessStream(samples, config, config, samples);
            continue;
        }
        apm_->ProcessReverseStream(samples, config, config, samples);
        const int64_t now = clock_();
        // A block that comes within 30000 ms of the previous far-end block adds 10 ms to the
        // count. Counting from zero, the 251st such block makes 2510 > 2500, which rebuilds apm_
        // and restarts the count.
        if (now - last_far_end_time_ <= 30000) {
            last_far_end_time_ = now;
            far_end_ms_ += 10;
            if (far_end_ms_ > 2500) {
                createApmLocked();
                far_end_ms_ = 0;
            }
        } else {
            // After a longer gap, apm_ is rebuilt at once and the time restarts, but far_end_ms_
            // keeps its count.
            createApmLocked();
            last_far_end_time_ = now;
        }
    }
}

void AudioProcessingFilter::process_frame(const AudioFramePtr& frame) {
    if (!frame) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Unlike process_capture, there is no conversion here: the frame's own rate and channels size
    // the blocks and the StreamConfig.
    processCaptureLocked(*frame, frame->format.sample_rate, frame->format.channels);
}
