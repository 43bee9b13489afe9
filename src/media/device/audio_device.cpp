/*
 * Connects a WebRTC audio device module to the rest of the program as its audio transport.
 * Construction reads the capture and playout device lists, which later only decide whether a start
 * may go on, and then registers this object with the module on the device thread. Each start and
 * stop runs its whole sequence on the device thread while the caller waits, so recording_,
 * playing_ and the failure counts are only touched there. Captured blocks leave through
 * recorded_data as new AudioFrame objects. For playout, need_play_data supplies a frame, which the
 * resampler from ensure_play_resampler writes into the module's zeroed buffer.
 */
#include "media/device/audio_device.h"

#include <algorithm>
#include <cstring>

#include "base/logger.h"
#include "media/device/media_global.h"

namespace {

// FFmpeg's signed 16-bit interleaved sample format.
constexpr int32_t kS16 = 1;

// The GUIDs of the module's devices, each logged as it is read.
template <typename Count, typename Name>
std::vector<std::string> readDevices(Count count, Name name, const char* label) {
    std::vector<std::string> guids;
    // The count is a signed 16-bit value, so a negative result from the module leaves the loop
    // unrun and the list empty.
    const int16_t n = count();
    for (int16_t i = 0; i < n; ++i) {
        // Zeroed so that an entry the module leaves unfilled is logged and stored as an empty
        // string.
        char deviceName[webrtc::kAdmMaxDeviceNameSize] = {};
        char guid[webrtc::kAdmMaxGuidSize] = {};
        name(static_cast<uint16_t>(i), deviceName, guid);
        LOG(1) << label << deviceName << " guid: " << guid;
        guids.emplace_back(guid);
    }
    return guids;
}

}  // namespace

AudioDevice::AudioDevice()
    : AudioDevice(MediaGlobal::instance()->audio_device_module(),
                  MediaGlobal::instance()->device_thread()) {}

AudioDevice::AudioDevice(webrtc::AudioDeviceModule* adm, rtc::Thread* deviceThread)
    : adm_(adm), deviceThread_(deviceThread) {
    captureDevices_ = readDevices(
        [this] { return adm_->RecordingDevices(); },
        [this](uint16_t i, char* name, char* guid) { adm_->RecordingDeviceName(i, name, guid); },
        "input device name: ");
    playoutDevices_ = readDevices(
        [this] { return adm_->PlayoutDevices(); },
        [this](uint16_t i, char* name, char* guid) { adm_->PlayoutDeviceName(i, name, guid); },
        "_audio_device name: ");
    // Registration comes last, after both lists exist; from then on the module may call back into
    // this object on its own threads.
    deviceThread_->BlockingCall([this] { adm_->RegisterAudioCallback(this); });
}

AudioDevice::~AudioDevice() {
    playResampler_.reset();
    need_play_data.disconnect_all();
    recorded_data.disconnect_all();
}

bool AudioDevice::start_record() {
    return deviceThread_->BlockingCall([this] { return startRecordOnDeviceThread(); });
}

bool AudioDevice::startRecordOnDeviceThread() {
    if (recording_) {
        // A start while recording_ is set is refused only when the module still records; otherwise
        // the ended stream is stopped and then opened again.
        if (!endedUnderUs(recording_, adm_->Recording(), recordFailures_,
                          "capture ended by the device, starting again")) {
            LOG(3) << "mic already start";
            return false;
        }
        // Resets the module's capture state so that InitRecording below starts from a stopped
        // stream.
        adm_->StopRecording();
    }
    const auto failed = [this](const char* what) { return startFailed(recordFailures_, what); };
    if (captureDevices_.empty()) {
        return failed(" audio device not found");
    }
    // Capture always uses the first device in the module's list.
    if (adm_->SetRecordingDevice(0) != 0) {
        return failed("SetRecordingDevice failed, mic_id: ");
    }
    adm_->SetStereoRecording(false);
    // Both are checked: a zero return with the module still not initialised also counts as a
    // failure.
    if (adm_->InitRecording() != 0 || !adm_->RecordingIsInitialized()) {
        return failed("InitRecording failed ");
    }
    if (adm_->StartRecording() != 0) {
        return failed("StartRecording failed ");
    }
    recording_ = true;
    // The run of failures ends here, so the next failure is logged as an error again.
    recordFailures_ = 0;
    LOG(1) << "mic start success";
    return true;
}

void AudioDevice::stop_record() {
    deviceThread_->BlockingCall([this] {
        recording_ = false;
        if (adm_->RecordingIsInitialized()) {
            adm_->StopRecording();
        }
        LOG(1) << "audio device recording stop";
    });
}

bool AudioDevice::start_play() {
    return deviceThread_->BlockingCall([this] { return startPlayOnDeviceThread(); });
}

bool AudioDevice::startPlayOnDeviceThread() {
    if (playing_) {
        if (!endedUnderUs(playing_, adm_->Playing(), playFailures_,
                          "playout ended by the device, starting again")) {
            LOG(1) << "player already start";
            return false;
        }
        adm_->StopPlayout();
    }
    const auto failed = [this](const char* what) { return startFailed(playFailures_, what); };
    if (playoutDevices_.empty()) {
        return failed(" audio output device not found");
    }
    if (adm_->SetPlayoutDevice(webrtc::AudioDeviceModule::kDefaultDevice) != 0) {
        return failed("SetPlayoutDevice failed");
    }
    if (adm_->InitPlayout() != 0 || !adm_->PlayoutIsInitialized()) {
        return failed("InitSpeaker failed ");
    }
    // The volume call's result is not checked, so a failure there does not stop playout from
    // starting.
    adm_->SetSpeakerVolume(255);
    if (adm_->StartPlayout() != 0) {
        return failed("StartPlayout failed ");
    }
    playing_ = true;
    playFailures_ = 0;
    LOG(1) << "_audio_device start success";
    return true;
}

bool AudioDevice::endedUnderUs(bool& started, bool runs, int& failures, const char* line) {
    if (runs) {
        return false;
    }
    // The module's stream ended under us (its sound server went away, which
    // the module logged): it is started afresh rather than refused, or left
    // silent, for good. A start that fails now is part of that outage.
    LOG(2) << line;
    started = false;
    // At least 1, so a failed start right after this logs as a note. Example: failures goes from 0
    // to 1, then a failed InitRecording logs at level 1 and makes it 2.
    failures = std::max(failures, 1);
    return true;
}

bool AudioDevice::startFailed(int& failures, const char* what) {
    // The first failure in a row is an error; the same start failing again
    // while its sound server stays away is only noted, so that an outage
    // logs one error however long it lasts.
    const int level = failures == 0 ? 3 : 1;
    ++failures;
    LOG(level) << what;
    return false;
}

void AudioDevice::stop_play() {
    deviceThread_->BlockingCall([this] {
        playing_ = false;
        if (adm_->PlayoutIsInitialized()) {
            adm_->StopPlayout();
        }
        LOG(1) << "audio device stop play";
    });
}

int32_t AudioDevice::RecordedDataIsAvailable(const void* audioSamples, size_t nSamples,
                                             size_t nBytesPerSample, size_t nChannels,
                                             uint32_t samplesPerSec, uint32_t totalDelayMS,
                                             int32_t, uint32_t, bool keyPressed, uint32_t&) {
    if (nChannels == 0) {
        // With zero channels the division below would fail, so the block is dropped and success is
        // still returned.
        return 0;  // no format to describe the block with
    }
    // The module's bytes per sample span all channels, so the width of one channel is the
    // quotient. Example: 16-bit stereo at 48000 Hz gives nBytesPerSample 4 and a width of 2, and
    // 480 samples per 10 ms make 1920 bytes.
    const AudioFormat format{static_cast<int32_t>(nBytesPerSample / nChannels),
                             static_cast<int32_t>(nChannels), static_cast<int32_t>(samplesPerSec)};
    auto frame = std::make_shared<AudioFrame>(format, static_cast<const uint8_t*>(audioSamples),
                                              nSamples * nBytesPerSample);
    frame->key_pressed = keyPressed;
    frame->total_delay_ms = totalDelayMS;
    // Emitted on the module's capture thread; the connected listeners run before this returns.
    recorded_data(this, frame);
    return 0;
}

void AudioDevice::ensure_play_resampler(const AudioFormat& format, int deviceRate,
                                        int deviceChannels) {
    // The resampler is kept only when all four values match; a change in any one, such as frames
    // switching from 16000 to 8000 Hz, builds a new one.
    if (playResampler_) {
        const ResampleConfig& current = playResampler_->config();
        if (current.in_channels == format.channels && current.in_rate == format.sample_rate &&
            current.out_channels == deviceChannels && current.out_rate == deviceRate) {
            return;
        }
        LOG(1) << "playout resampler rebuilt for " << format.sample_rate << " Hz, "
               << format.channels << " channels";
    }
    // Both sides use 16-bit interleaved samples; only channel counts and rates differ.
    playResampler_ = std::make_unique<AudioResample>(ResampleConfig{
        format.channels, format.sample_rate, kS16, deviceChannels, deviceRate, kS16});
    playResampler_->init();
}

int32_t AudioDevice::NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                                      uint32_t samplesPerSec, void* audioSamples,
                                      size_t& nSamplesOut, int64_t*, int64_t*) {
    // Zeroed first: whatever the conversion does not write is silence, not
    // what the module's buffer held before.
    const size_t blockBytes = nSamples * nBytesPerSample;
    auto* out = static_cast<uint8_t*>(audioSamples);
    std::memset(out, 0, blockBytes);
    // The full block is reported, as a count over all channels, whether or not a frame is
    // converted into it.
    nSamplesOut = nSamples * nChannels;

    AudioFramePtr frame;
    need_play_data(this, frame);
    // With no frame, or with a device sample width other than 16 bits per channel, the block stays
    // silent.
    if (!frame || !frame->data || nBytesPerSample != nChannels * sizeof(int16_t)) {
        return 0;
    }
    ensure_play_resampler(frame->format, static_cast<int>(samplesPerSec),
                          static_cast<int>(nChannels));
    // The input is read as 16-bit samples, never past the frame's bytes, and
    // never more of it than fills the block: a frame longer than 10 ms is cut.
    const ResampleConfig& config = playResampler_->config();
    // Guards the division just below; such a configuration plays silence.
    if (config.in_channels <= 0 || config.in_rate <= 0) {
        return 0;
    }
    // The number of input samples per channel in the frame, at 2 bytes each.
    const uint64_t inFrame = frame->size / (static_cast<uint64_t>(config.in_channels) * 2);
    // The number of input samples per channel that span this block. Example: a 48000 Hz block of
    // 480 samples with 8000 Hz frames gives 80, so a 20 ms frame of 160 supplies only 80 of them.
    const uint64_t inBlock = static_cast<uint64_t>(nSamples) *
                             static_cast<uint64_t>(config.in_rate) /
                             std::max<uint64_t>(samplesPerSec, 1);
    int inSamples = static_cast<int>(std::min(inFrame, inBlock));
    // Lowers the count one input sample at a time until the resampler's reported output for that
    // many fits in the block's bytes.
    while (inSamples > 0 &&
           static_cast<size_t>(playResampler_->output_bytes(inSamples)) > blockBytes) {
        --inSamples;
    }
    if (inSamples > 0) {
        playResampler_->convert(frame->data.get(), inSamples, out);
    }
    return 0;
}

void AudioDevice::PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) {}
