#pragma once

// Our own WebRTC audio device module over PulseAudio, in place of the
// platform's default one (the WebRTC we build with has only a dummy one on
// Linux).
//
// Capture: 48000 Hz mono from a source; device 0 is the server's default
// source, and monitor sources (the echo of a sink) are not offered. Playout:
// 48000 Hz stereo to the default sink or a chosen one. The registered
// webrtc::AudioTransport is called every 10 ms on the module's capture and
// playout threads, never with a lock of the module held; the capture call
// carries the total delay (capture plus playout) for the echo canceller.
//
// Without a sound server nothing hangs: Init reports -1, there are no
// devices and the stream initialisations fail. A server that goes away ends
// the running streams with a log line; the next device query or stream
// initialisation connects again.
//
// Device names are cut to fit WebRTC's 128-byte buffers. The device GUID is
// the PulseAudio source or sink name. The speaker volume (0-255, 255 the
// normal volume) is the volume of our own playback stream only.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"
#include "media/device/pulse_capture.h"
#include "media/device/pulse_main_loop.h"
#include "media/device/pulse_playout.h"

class PulseAudioDeviceModule : public webrtc::AudioDeviceModule {
public:
    // server: a libpulse server string; empty for libpulse's default.
    // latency: how the playout's target length follows the machine.
    static rtc::scoped_refptr<PulseAudioDeviceModule> create(
        const std::string& server = {}, const PlayoutLatencyPolicy& latency = {});

    int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
    // Set only while neither stream runs.
    int32_t RegisterAudioCallback(webrtc::AudioTransport* audioCallback) override;

    int32_t Init() override;
    int32_t Terminate() override;
    bool Initialized() const override;

    int16_t PlayoutDevices() override;
    int16_t RecordingDevices() override;
    int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override;
    int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                                char guid[webrtc::kAdmMaxGuidSize]) override;

    int32_t SetPlayoutDevice(uint16_t index) override;
    int32_t SetPlayoutDevice(WindowsDeviceType device) override;
    int32_t SetRecordingDevice(uint16_t index) override;
    int32_t SetRecordingDevice(WindowsDeviceType device) override;

    int32_t PlayoutIsAvailable(bool* available) override;
    int32_t InitPlayout() override;
    bool PlayoutIsInitialized() const override;
    int32_t RecordingIsAvailable(bool* available) override;
    int32_t InitRecording() override;
    bool RecordingIsInitialized() const override;

    // The starts never wait for a callback. StopRecording and StopPlayout
    // return once no callback of that stream can run any more.
    int32_t StartPlayout() override;
    int32_t StopPlayout() override;
    bool Playing() const override;
    int32_t StartRecording() override;
    int32_t StopRecording() override;
    bool Recording() const override;

    int32_t InitSpeaker() override;
    bool SpeakerIsInitialized() const override;
    int32_t InitMicrophone() override;
    bool MicrophoneIsInitialized() const override;

    int32_t SpeakerVolumeIsAvailable(bool* available) override;
    int32_t SetSpeakerVolume(uint32_t volume) override;
    int32_t SpeakerVolume(uint32_t* volume) const override;
    int32_t MaxSpeakerVolume(uint32_t* maxVolume) const override;
    int32_t MinSpeakerVolume(uint32_t* minVolume) const override;

    // The microphone's volume and both mutes are not ours to change.
    int32_t MicrophoneVolumeIsAvailable(bool* available) override;
    int32_t SetMicrophoneVolume(uint32_t volume) override;
    int32_t MicrophoneVolume(uint32_t* volume) const override;
    int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const override;
    int32_t MinMicrophoneVolume(uint32_t* minVolume) const override;
    int32_t SpeakerMuteIsAvailable(bool* available) override;
    int32_t SetSpeakerMute(bool enable) override;
    int32_t SpeakerMute(bool* enabled) const override;
    int32_t MicrophoneMuteIsAvailable(bool* available) override;
    int32_t SetMicrophoneMute(bool enable) override;
    int32_t MicrophoneMute(bool* enabled) const override;

    // Playout is always stereo, capture always mono.
    int32_t StereoPlayoutIsAvailable(bool* available) const override;
    int32_t SetStereoPlayout(bool enable) override;
    int32_t StereoPlayout(bool* enabled) const override;
    int32_t StereoRecordingIsAvailable(bool* available) const override;
    int32_t SetStereoRecording(bool enable) override;
    int32_t StereoRecording(bool* enabled) const override;

    int32_t PlayoutDelay(uint16_t* delayMS) const override;

    bool BuiltInAECIsAvailable() const override;
    bool BuiltInAGCIsAvailable() const override;
    bool BuiltInNSIsAvailable() const override;
    int32_t EnableBuiltInAEC(bool enable) override;
    int32_t EnableBuiltInAGC(bool enable) override;
    int32_t EnableBuiltInNS(bool enable) override;

    // Underflows of the playout stream since it was last initialised.
    int32_t GetPlayoutUnderrunCount() const override;
    // The playout stream's target length now, in ms.
    uint32_t playoutTargetMs() const { return playout_.targetMs(); }
    // The target length the server holds the playout stream to now, in ms
    // (0 without a stream).
    uint32_t playoutStreamTargetMs() { return playout_.streamTargetMs(); }

protected:
    PulseAudioDeviceModule(const std::string& server, const PlayoutLatencyPolicy& latency);
    ~PulseAudioDeviceModule() override;

private:
    void onCaptured(const int16_t* block, uint32_t delayMs);
    void onPlayout(int16_t* block);

    PulseMainLoop loop_;
    std::atomic<webrtc::AudioTransport*> transport_{nullptr};
    std::atomic<bool> initialized_{false};
    // Serialises the control operations and guards the device choice.
    mutable std::mutex control_;
    uint16_t recordingIndex_ = 0;
    std::string playoutSink_;  // empty: the server's default sink
    PulseCapture capture_;
    PulsePlayout playout_;
};

// Copies text into one of WebRTC's device name buffers (size bytes with the
// terminating zero), cut at a character boundary of UTF-8 when too long.
void copyDeviceText(const std::string& text, char* out, size_t size);
