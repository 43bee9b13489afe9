#pragma once

// The system's view of the sound card, over the audio device module of
// MediaGlobal.
//
// The module calls RecordedDataIsAvailable every 10 ms on its capture thread
// and NeedMorePlayData on its playout thread. A captured block goes out as an
// AudioFrame through recorded_data; the next frame to play comes in through
// need_play_data and is converted to the device's format (silence when no
// frame comes). Starts and stops run on the device thread; the caller waits.
// The device lists are read once, on the constructing thread, and only tell
// whether any device exists.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/base/audio_frame.h"
#include "media/base/audio_resample.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"

class AudioDevice : public webrtc::AudioTransport {
public:
    // Over MediaGlobal's module and device thread.
    AudioDevice();
    // Over the given module and device thread (neither owned).
    AudioDevice(webrtc::AudioDeviceModule* adm, rtc::Thread* deviceThread);

    int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples,
                                    size_t nBytesPerSample, size_t nChannels,
                                    uint32_t samplesPerSec, uint32_t totalDelayMS,
                                    int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                    uint32_t& newMicLevel) override;
    int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                             uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                             int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override;
    // Never called by the module in this configuration.
    void PullRenderData(int bits_per_sample, int sample_rate, size_t number_of_channels,
                        size_t number_of_frames, void* audio_data, int64_t* elapsed_time_ms,
                        int64_t* ntp_time_ms) override;
    // Releases the resampler, the lists and the signals; neither stops the
    // module nor unregisters from it.
    ~AudioDevice() override;

    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Capture on device 0, mono; false when refused or failed (logged: the
    // first failure in a row as an error, the next ones as notes). Capture
    // that ended by itself (its sound server went away) is started afresh.
    bool start_record();
    // Returns once no capture callback can run any more.
    void stop_record();
    // Playout on the default device; false when refused or failed (logged).
    bool start_play();
    void stop_play();
    // Whether the module plays now (false once its playout ended by itself,
    // when its sound server went away); any thread.
    bool is_playing() const { return adm_->Playing(); }
    // Whether the module captures now (false once its capture ended by
    // itself); any thread.
    bool is_recording() const { return adm_->Recording(); }

    // The playout resampler for frames of this format into a device of this
    // rate and channel count: built for the first frame, and built anew when
    // the frames' rate or channel count changes. Render thread only.
    void ensure_play_resampler(const AudioFormat& format, int deviceRate, int deviceChannels);

    // Emitted on the render thread; a listener stores the next frame to play.
    sigslot::signal_with_thread_policy<sigslot::single_threaded, AudioDevice*, AudioFramePtr&>
        need_play_data;
    // Emitted on the capture thread with each captured block.
    sigslot::signal_with_thread_policy<sigslot::single_threaded, AudioDevice*, AudioFramePtr>
        recorded_data;

private:
    bool startRecordOnDeviceThread();
    bool startPlayOnDeviceThread();
    // A start while started says the stream runs: false when the module
    // runs it indeed; true (logged with line, started cleared) when its
    // stream ended by itself, and the start goes on.
    static bool endedUnderUs(bool& started, bool runs, int& failures, const char* line);
    // Logs a failed step of a start; false.
    static bool startFailed(int& failures, const char* what);

    webrtc::AudioDeviceModule* adm_;
    rtc::Thread* deviceThread_;
    std::vector<std::string> captureDevices_;
    std::vector<std::string> playoutDevices_;
    // Touched on the device thread only; the failures are the starts that
    // failed in a row since the last that worked.
    bool recording_ = false;
    bool playing_ = false;
    int recordFailures_ = 0;
    int playFailures_ = 0;
    // The render thread's alone.
    std::unique_ptr<AudioResample> playResampler_;
};
