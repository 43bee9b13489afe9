/*
 * Implements webrtc::AudioDeviceModule over one PulseMainLoop shared by a PulseCapture and a
 * PulsePlayout stream. Each stream calls onCaptured or onPlayout on its own thread. These forward
 * the block to the transport registered last, and the capture side adds the playout delay for the
 * echo canceller. Control calls hold control_, so stream opens, starts and stops and the device
 * choice do not interleave. Device lists are queried from the server on each call.
 */
#include "media/device/pulse_audio_device_module.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/make_ref_counted.h"
#include "base/logger.h"

namespace {

// Bytes per sample frame as the transport expects them: one int16 per channel, so 2 for mono
// capture.
constexpr size_t kCaptureSampleBytes = sizeof(int16_t) * PulseCapture::kChannels;
constexpr size_t kPlayoutSampleBytes = sizeof(int16_t) * PulsePlayout::kChannels;

// Writes the description into name and the PulseAudio name into guid, skipping a null buffer; an
// index past the list gives -1.
int32_t copyDevice(const std::vector<PulseDevice>& devices, uint16_t index,
                   char name[webrtc::kAdmMaxDeviceNameSize], char guid[webrtc::kAdmMaxGuidSize]) {
    if (index >= devices.size()) {
        return -1;
    }
    if (name) {
        copyDeviceText(devices[index].description, name, webrtc::kAdmMaxDeviceNameSize);
    }
    if (guid) {
        copyDeviceText(devices[index].name, guid, webrtc::kAdmMaxGuidSize);
    }
    return 0;
}

int16_t deviceCount(const std::vector<PulseDevice>& devices) {
    // The interface counts in int16, so a longer list is reported as INT16_MAX.
    return static_cast<int16_t>(std::min<size_t>(devices.size(), INT16_MAX));
}

}  // namespace

void copyDeviceText(const std::string& text, char* out, size_t size) {
    if (size == 0) {
        return;
    }
    // Keeps room for the terminating zero: a 300-byte text copied into 128 bytes keeps at most
    // 127.
    size_t length = std::min(text.size(), size - 1);
    // Only a cut text needs checking. text[length] is then the first byte left out; if it is a
    // continuation byte, the cut falls inside a character and that character's earlier bytes are
    // dropped too.
    if (length < text.size()) {
        // Back up over continuation bytes so no character is cut in half.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

rtc::scoped_refptr<PulseAudioDeviceModule> PulseAudioDeviceModule::create(
    const std::string& server, const PlayoutLatencyPolicy& latency) {
    return rtc::make_ref_counted<PulseAudioDeviceModule>(server, latency);
}

// Members are built in declaration order, so loop_ exists before capture_ and playout_ bind to it;
// the lambdas capture this and run on the streams' threads.
PulseAudioDeviceModule::PulseAudioDeviceModule(const std::string& server,
                                               const PlayoutLatencyPolicy& latency)
    : loop_(server),
      capture_(loop_, [this](const int16_t* block, uint32_t delayMs) { onCaptured(block, delayMs); }),
      playout_(loop_, [this](int16_t* block) { onPlayout(block); }, latency) {}

PulseAudioDeviceModule::~PulseAudioDeviceModule() {
    // Stops both streams first, so no block callback reaches onCaptured or onPlayout while members
    // are being destroyed.
    Terminate();
}

void PulseAudioDeviceModule::onCaptured(const int16_t* block, uint32_t delayMs) {
    // Loaded once per block, so one call sees one transport; with none registered the block is
    // dropped.
    webrtc::AudioTransport* transport = transport_.load();
    if (!transport) {
        return;
    }
    // The echo canceller needs the whole loop's delay, so playout's delay is added only while
    // playout runs: 30 ms of capture and 60 ms of playout report 90.
    const uint32_t totalDelayMs = delayMs + (playout_.running() ? playout_.delayMs() : 0);
    uint32_t newMicLevel = 0;
    // Clock drift and current microphone level are passed as 0, and the level the transport
    // proposes back is ignored, since no microphone volume is offered.
    transport->RecordedDataIsAvailable(block, PulseCapture::kBlockSamples, kCaptureSampleBytes,
                                       PulseCapture::kChannels, PulseCapture::kRate,
                                       totalDelayMs, 0, 0, false, newMicLevel);
}

void PulseAudioDeviceModule::onPlayout(int16_t* block) {
    webrtc::AudioTransport* transport = transport_.load();
    if (!transport) {
        return;
    }
    // The transport writes into block directly; the sample count and timestamps it returns are not
    // used.
    size_t samplesOut = 0;
    int64_t elapsedMs = 0;
    int64_t ntpMs = 0;
    transport->NeedMorePlayData(PulsePlayout::kBlockSamples, kPlayoutSampleBytes,
                                PulsePlayout::kChannels, PulsePlayout::kRate, block, samplesOut,
                                &elapsedMs, &ntpMs);
}

int32_t PulseAudioDeviceModule::ActiveAudioLayer(AudioLayer* audioLayer) const {
    *audioLayer = kLinuxPulseAudio;
    return 0;
}

int32_t PulseAudioDeviceModule::RegisterAudioCallback(webrtc::AudioTransport* audioCallback) {
    transport_ = audioCallback;
    return 0;
}

int32_t PulseAudioDeviceModule::Init() {
    std::lock_guard<std::mutex> lock(control_);
    if (!loop_.start()) {
        return -1;
    }
    // Set once the loop runs, even if no server answers; device queries and stream opens then
    // retry the connection themselves.
    initialized_ = true;
    return loop_.connect() ? 0 : -1;
}

int32_t PulseAudioDeviceModule::Terminate() {
    std::lock_guard<std::mutex> lock(control_);
    capture_.stop();
    playout_.stop();
    initialized_ = false;
    return 0;
}

bool PulseAudioDeviceModule::Initialized() const {
    return initialized_;
}

int16_t PulseAudioDeviceModule::PlayoutDevices() {
    // Each count is a fresh blocking query of the server, which also connects when no context is
    // ready.
    return deviceCount(loop_.sinks());
}

int16_t PulseAudioDeviceModule::RecordingDevices() {
    return deviceCount(loop_.sources());
}

int32_t PulseAudioDeviceModule::PlayoutDeviceName(uint16_t index,
                                                  char name[webrtc::kAdmMaxDeviceNameSize],
                                                  char guid[webrtc::kAdmMaxGuidSize]) {
    return copyDevice(loop_.sinks(), index, name, guid);
}

int32_t PulseAudioDeviceModule::RecordingDeviceName(uint16_t index,
                                                    char name[webrtc::kAdmMaxDeviceNameSize],
                                                    char guid[webrtc::kAdmMaxGuidSize]) {
    return copyDevice(loop_.sources(), index, name, guid);
}

int32_t PulseAudioDeviceModule::SetPlayoutDevice(uint16_t index) {
    // The list is fetched before taking control_, since the query blocks on the loop. The sink is
    // kept by name, so a later change of the list does not change which sink InitPlayout opens.
    const std::vector<PulseDevice> sinks = loop_.sinks();
    if (index >= sinks.size()) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(control_);
    playoutSink_ = sinks[index].name;
    return 0;
}

int32_t PulseAudioDeviceModule::SetPlayoutDevice(WindowsDeviceType) {
    std::lock_guard<std::mutex> lock(control_);
    playoutSink_.clear();
    return 0;
}

int32_t PulseAudioDeviceModule::SetRecordingDevice(uint16_t index) {
    // Only the index is kept, and InitRecording resolves it against a fresh list, so if the list
    // changes meanwhile it may name another source.
    if (index >= loop_.sources().size()) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(control_);
    recordingIndex_ = index;
    return 0;
}

int32_t PulseAudioDeviceModule::SetRecordingDevice(WindowsDeviceType) {
    std::lock_guard<std::mutex> lock(control_);
    // Index 0 is the server's default source when the server reports one, since listDevices puts
    // it first.
    recordingIndex_ = 0;
    return 0;
}

int32_t PulseAudioDeviceModule::PlayoutIsAvailable(bool* available) {
    *available = !loop_.sinks().empty();
    return 0;
}

int32_t PulseAudioDeviceModule::RecordingIsAvailable(bool* available) {
    *available = !loop_.sources().empty();
    return 0;
}

int32_t PulseAudioDeviceModule::InitPlayout() {
    std::lock_guard<std::mutex> lock(control_);
    // A running stream must be stopped first. An opened stream that is still connected is kept;
    // one whose server went away is stopped and opened again on playoutSink_.
    if (playout_.running()) {
        return -1;
    }
    if (playout_.initialized()) {
        if (playout_.alive()) {
            return 0;
        }
        playout_.stop();  // ended with its server: open anew
    }
    return playout_.open(playoutSink_) ? 0 : -1;
}

bool PulseAudioDeviceModule::PlayoutIsInitialized() const {
    return playout_.initialized();
}

int32_t PulseAudioDeviceModule::InitRecording() {
    std::lock_guard<std::mutex> lock(control_);
    if (capture_.running()) {
        return -1;
    }
    if (capture_.initialized()) {
        if (capture_.alive()) {
            return 0;
        }
        capture_.stop();
    }
    // A source that has vanished since the choice makes this fail with a log line.
    const std::vector<PulseDevice> sources = loop_.sources();
    if (recordingIndex_ >= sources.size()) {
        LOG(1) << "pulse: no capture device " << recordingIndex_;
        return -1;
    }
    return capture_.open(sources[recordingIndex_].name) ? 0 : -1;
}

bool PulseAudioDeviceModule::RecordingIsInitialized() const {
    return capture_.initialized();
}

int32_t PulseAudioDeviceModule::StartPlayout() {
    std::lock_guard<std::mutex> lock(control_);
    return playout_.start() ? 0 : -1;
}

int32_t PulseAudioDeviceModule::StopPlayout() {
    std::lock_guard<std::mutex> lock(control_);
    playout_.stop();
    return 0;
}

bool PulseAudioDeviceModule::Playing() const {
    return playout_.running();
}

int32_t PulseAudioDeviceModule::StartRecording() {
    std::lock_guard<std::mutex> lock(control_);
    return capture_.start() ? 0 : -1;
}

int32_t PulseAudioDeviceModule::StopRecording() {
    std::lock_guard<std::mutex> lock(control_);
    capture_.stop();
    return 0;
}

bool PulseAudioDeviceModule::Recording() const {
    return capture_.running();
}

int32_t PulseAudioDeviceModule::InitSpeaker() {
    // Speaker and microphone need no setup of their own: they succeed once Init has started the
    // loop, and they count as initialised together with their stream.
    return loop_.started() ? 0 : -1;
}

bool PulseAudioDeviceModule::SpeakerIsInitialized() const {
    return playout_.initialized();
}

int32_t PulseAudioDeviceModule::InitMicrophone() {
    return loop_.started() ? 0 : -1;
}

bool PulseAudioDeviceModule::MicrophoneIsInitialized() const {
    return capture_.initialized();
}

int32_t PulseAudioDeviceModule::SpeakerVolumeIsAvailable(bool* available) {
    *available = true;
    return 0;
}

int32_t PulseAudioDeviceModule::SetSpeakerVolume(uint32_t volume) {
    std::lock_guard<std::mutex> lock(control_);
    // Changes only our playback stream's volume, under control_ like the other stream operations.
    return playout_.setVolume(volume) ? 0 : -1;
}

int32_t PulseAudioDeviceModule::SpeakerVolume(uint32_t* volume) const {
    *volume = playout_.volume();
    return 0;
}

int32_t PulseAudioDeviceModule::MaxSpeakerVolume(uint32_t* maxVolume) const {
    *maxVolume = PulsePlayout::kMaxVolume;
    return 0;
}

int32_t PulseAudioDeviceModule::MinSpeakerVolume(uint32_t* minVolume) const {
    *minVolume = 0;
    return 0;
}

int32_t PulseAudioDeviceModule::MicrophoneVolumeIsAvailable(bool* available) {
    *available = false;
    return 0;
}

int32_t PulseAudioDeviceModule::SetMicrophoneVolume(uint32_t) {
    return -1;
}

int32_t PulseAudioDeviceModule::MicrophoneVolume(uint32_t*) const {
    return -1;
}

int32_t PulseAudioDeviceModule::MaxMicrophoneVolume(uint32_t*) const {
    return -1;
}

int32_t PulseAudioDeviceModule::MinMicrophoneVolume(uint32_t*) const {
    return -1;
}

int32_t PulseAudioDeviceModule::SpeakerMuteIsAvailable(bool* available) {
    *available = false;
    return 0;
}

int32_t PulseAudioDeviceModule::SetSpeakerMute(bool) {
    return -1;
}

int32_t PulseAudioDeviceModule::SpeakerMute(bool*) const {
    return -1;
}

int32_t PulseAudioDeviceModule::MicrophoneMuteIsAvailable(bool* available) {
    *available = false;
    return 0;
}

int32_t PulseAudioDeviceModule::SetMicrophoneMute(bool) {
    return -1;
}

int32_t PulseAudioDeviceModule::MicrophoneMute(bool*) const {
    return -1;
}

int32_t PulseAudioDeviceModule::StereoPlayoutIsAvailable(bool* available) const {
    *available = true;
    return 0;
}

int32_t PulseAudioDeviceModule::SetStereoPlayout(bool enable) {
    // Playout is stereo only, so asking for mono fails and asking for stereo changes nothing.
    return enable ? 0 : -1;
}

int32_t PulseAudioDeviceModule::StereoPlayout(bool* enabled) const {
    *enabled = true;
    return 0;
}

int32_t PulseAudioDeviceModule::StereoRecordingIsAvailable(bool* available) const {
    *available = false;
    return 0;
}

int32_t PulseAudioDeviceModule::SetStereoRecording(bool enable) {
    return enable ? -1 : 0;
}

int32_t PulseAudioDeviceModule::StereoRecording(bool* enabled) const {
    *enabled = false;
    return 0;
}

int32_t PulseAudioDeviceModule::PlayoutDelay(uint16_t* delayMS) const {
    *delayMS = static_cast<uint16_t>(std::min<uint32_t>(playout_.delayMs(), UINT16_MAX));
    return 0;
}

bool PulseAudioDeviceModule::BuiltInAECIsAvailable() const {
    return false;
}

bool PulseAudioDeviceModule::BuiltInAGCIsAvailable() const {
    return false;
}

bool PulseAudioDeviceModule::BuiltInNSIsAvailable() const {
    return false;
}

int32_t PulseAudioDeviceModule::EnableBuiltInAEC(bool) {
    return -1;
}

int32_t PulseAudioDeviceModule::EnableBuiltInAGC(bool) {
    return -1;
}

int32_t PulseAudioDeviceModule::EnableBuiltInNS(bool) {
    return -1;
}

int32_t PulseAudioDeviceModule::GetPlayoutUnderrunCount() const {
    return playout_.underflows();
}
