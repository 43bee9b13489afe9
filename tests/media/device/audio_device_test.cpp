/*
 * Tests AudioDevice, which drives a PulseAudio device module on a dedicated device thread and
 * turns the module's capture and render callbacks into the recorded_data and need_play_data
 * signals. ScriptedModule wraps the real module. It makes chosen control calls fail and records
 * each call's text and calling thread. Listener stands in for the signal consumer, keeping
 * captured frames and supplying frames to play. The fixture's open builds the module against a
 * private test server, or an unreachable address when no devices are wanted. It initialises the
 * module on the device thread, then creates the AudioDevice and connects both signals, so open
 * must run before a test touches adm_ or device_.
 */
#include "media/device/audio_device.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/make_ref_counted.h"
#include "media/device/pulse_audio_device_module.h"
#include "media/device/pulse_test_transport.h"
#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "support/event_log.h"
#include "support/pulse_server.h"

namespace {

// Sample rate that recorded frames and rendered device blocks are checked against.
constexpr int kRate = 48000;

// Our PulseAudio module with chosen control calls failing; it notes every
// control call and the threads they came on.
class ScriptedModule : public PulseAudioDeviceModule {
public:
    explicit ScriptedModule(const std::string& server) : PulseAudioDeviceModule(server, {}) {}

    using PulseAudioDeviceModule::SetPlayoutDevice;

    // Matching uses only the name before any argument list, so failOn("SetRecordingDevice") fails
    // that call whatever its index.
    void failOn(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_.insert(call);
    }
    void clearFailures() {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_.clear();
    }
    // Returns a copy taken under the lock, so the test thread can compare it while the device
    // thread may still be appending.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::set<std::thread::id> threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    // Clears the recorded calls and threads but keeps the failing set.
    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        threads_.clear();
    }

    int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
        return run("RegisterAudioCallback",
                   [&] { return PulseAudioDeviceModule::RegisterAudioCallback(transport); });
    }
    int32_t SetRecordingDevice(uint16_t index) override {
        return run("SetRecordingDevice(" + std::to_string(index) + ")",
                   [&] { return PulseAudioDeviceModule::SetRecordingDevice(index); });
    }
    int32_t SetStereoRecording(bool enable) override {
        return run(std::string("SetStereoRecording(") + (enable ? "true)" : "false)"),
                   [&] { return PulseAudioDeviceModule::SetStereoRecording(enable); });
    }
    int32_t InitRecording() override {
        return run("InitRecording", [&] { return PulseAudioDeviceModule::InitRecording(); });
    }
    // Not recorded in calls(), only made to fail: failing it makes the query report false even
    // after a successful InitRecording. It is const, which is why mutex_ is mutable.
    bool RecordingIsInitialized() const override {
        return !fails("RecordingIsInitialized") && PulseAudioDeviceModule::RecordingIsInitialized();
    }
    int32_t StartRecording() override {
        return run("StartRecording", [&] { return PulseAudioDeviceModule::StartRecording(); });
    }
    int32_t StopRecording() override {
        return run("StopRecording", [&] { return PulseAudioDeviceModule::StopRecording(); });
    }
    // std::to_string on the enum prints its numeric value, which gives the "SetPlayoutDevice(-2)"
    // text the play test expects.
    int32_t SetPlayoutDevice(WindowsDeviceType device) override {
        return run("SetPlayoutDevice(" + std::to_string(device) + ")",
                   [&] { return PulseAudioDeviceModule::SetPlayoutDevice(device); });
    }
    int32_t InitPlayout() override {
        return run("InitPlayout", [&] { return PulseAudioDeviceModule::InitPlayout(); });
    }
    bool PlayoutIsInitialized() const override {
        return !fails("PlayoutIsInitialized") && PulseAudioDeviceModule::PlayoutIsInitialized();
    }
    int32_t SetSpeakerVolume(uint32_t volume) override {
        return run("SetSpeakerVolume(" + std::to_string(volume) + ")",
                   [&] { return PulseAudioDeviceModule::SetSpeakerVolume(volume); });
    }
    int32_t StartPlayout() override {
        return run("StartPlayout", [&] { return PulseAudioDeviceModule::StartPlayout(); });
    }
    int32_t StopPlayout() override {
        return run("StopPlayout", [&] { return PulseAudioDeviceModule::StopPlayout(); });
    }

private:
    // Records the call and thread before deciding, so failed calls still show in calls(). A failed
    // call never invokes base, leaving the real module's state untouched, and returns -1.
    template <typename F>
    int32_t run(const std::string& call, F base) {
        {
            // Scoped so the lock is released before fails() takes it again; std::mutex is not
            // recursive.
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call);
            threads_.insert(std::this_thread::get_id());
        }
        // "SetRecordingDevice(0)" becomes "SetRecordingDevice"; with no '(' find gives npos and
        // substr keeps the whole string.
        const std::string name = call.substr(0, call.find('('));
        return fails(name) ? -1 : base();
    }
    bool fails(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failing_.count(name) > 0;
    }

    // One mutex guards all three containers, since the device thread writes them while the test
    // thread reads.
    mutable std::mutex mutex_;
    std::set<std::string> failing_;
    std::vector<std::string> calls_;
    std::set<std::thread::id> threads_;
};

// What AudioDevMgr does with the signals: keeps the captured frames and
// supplies the frames to play.
class Listener : public sigslot::has_slots<sigslot::single_threaded> {
public:
    // Locked because frames arrive on whatever thread emits recorded_data while the test thread
    // reads recorded().
    void onRecorded(AudioDevice*, AudioFramePtr frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        recorded_.push_back(std::move(frame));
    }
    // With no supplier set, out is left untouched.
    void onPlay(AudioDevice*, AudioFramePtr& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_) {
            out = next_();
        }
    }
    // Swapped under the same lock onPlay holds, so a render never sees a half-replaced supplier.
    void play(std::function<AudioFramePtr()> next) {
        std::lock_guard<std::mutex> lock(mutex_);
        next_ = std::move(next);
    }
    std::vector<AudioFramePtr> recorded() {
        std::lock_guard<std::mutex> lock(mutex_);
        return recorded_;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex_);
        recorded_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<AudioFramePtr> recorded_;
    std::function<AudioFramePtr()> next_;
};

// 10 ms frames of a tone in the voice engine's format, one after another.
std::function<AudioFramePtr()> toneFrames(double hz, int rate, double amplitude) {
    // Shared by every copy of the returned lambda; std::function may copy it.
    auto second = std::make_shared<std::vector<int16_t>>(
        media_test::tone(hz, rate, 1, 1.0, amplitude));
    // Held by pointer so the position advances across calls even in copies of the lambda.
    auto index = std::make_shared<size_t>(0);
    return [=] {
        // Samples per 10 ms: 480 at 48000 Hz, 80 at 8000 Hz.
        const size_t n = static_cast<size_t>(rate / 100);
        // Wraps modulo the buffer size, so the tone repeats from the start once the buffer is used
        // up.
        const int16_t* begin = second->data() + (*index * n) % second->size();
        ++*index;
        // Two-byte mono samples at rate, n * 2 bytes long.
        return std::make_shared<AudioFrame>(AudioFormat{2, 1, rate},
                                            reinterpret_cast<const uint8_t*>(begin), n * 2);
    };
}

// An AudioDevice over a scripted module on its own device thread; with a
// server (sine source, the default) or, without one, no devices at all.
class AudioDeviceTest : public testing::Test {
protected:
    // Started before open so Init and every module call can run on this thread.
    void SetUp() override {
        deviceThread_ = rtc::Thread::Create();
        deviceThread_->SetName("device_test", nullptr);
        deviceThread_->Start();
    }

    // With a server, the default source is the 440 Hz sine. Without one, the address points into a
    // nonexistent directory, so the module finds no devices.
    void open(bool withServer) {
        if (withServer) {
            PulseServerOptions options;
            options.sineHz = 440;
            options.defaultSource = PulseServer::kSineSource;
            server_ = std::make_unique<PulseServer>(options);
            ASSERT_TRUE(server_->running());
        }
        adm_ = rtc::make_ref_counted<ScriptedModule>(
            server_ ? server_->address() : std::string("unix:/tmp/ptt-no-such-dir/native"));
        // BlockingCall waits for Init to finish before the device is built on top of it.
        deviceThread_->BlockingCall([this] { adm_->Init(); });
        // Cleared after Init but before AudioDevice is built, so the capture holds the device's
        // own listing (checked in the first test) and none of Init's messages.
        log_.clear();
        device_ = std::make_unique<AudioDevice>(adm_.get(), deviceThread_.get());
        device_->recorded_data.connect(&listener_, &Listener::onRecorded);
        device_->need_play_data.connect(&listener_, &Listener::onPlay);
    }

    // The order matters. Streams stop first. The callback is unregistered on the device thread so
    // the module no longer calls into the AudioDevice about to be destroyed. Only then does the
    // module terminate. Without open, only the thread is stopped.
    void TearDown() override {
        if (device_) {
            device_->stop_record();
            device_->stop_play();
            deviceThread_->BlockingCall([this] { adm_->RegisterAudioCallback(nullptr); });
            device_.reset();
        }
        if (adm_) {
            deviceThread_->BlockingCall([this] { adm_->Terminate(); });
        }
        deviceThread_->Stop();
    }

    // True only when module calls were made and every one came on the device thread. An empty call
    // set gives false.
    bool onlyOnDeviceThread() {
        std::thread::id id;
        deviceThread_->BlockingCall([&] { id = std::this_thread::get_id(); });
        const auto threads = adm_->threads();
        return threads.size() == 1 && *threads.begin() == id;
    }

    media_test::LogCapture log_;
    std::unique_ptr<rtc::Thread> deviceThread_;
    std::unique_ptr<PulseServer> server_;
    rtc::scoped_refptr<ScriptedModule> adm_;
    std::unique_ptr<AudioDevice> device_;
    Listener listener_;
};

// --- construction, starts and stops ----------------------------------------

TEST_F(AudioDeviceTest, ConstructionLogsEveryDeviceAndRegistersOnTheDeviceThread) {
    open(true);
    char name[webrtc::kAdmMaxDeviceNameSize];
    char guid[webrtc::kAdmMaxGuidSize];
    // Asks the module for device 0's name to build the log line the device must have written.
    ASSERT_EQ(adm_->RecordingDeviceName(0, name, guid), 0);
    const std::string info = log_.records("info");
    EXPECT_NE(info.find(std::string("input device name: ") + name + " guid: sine\n"),
              std::string::npos)
        << info;
    // find and rfind differ only when the text occurs at least twice.
    EXPECT_NE(info.find(std::string("input device name: ")), info.rfind("input device name: "))
        << "two capture devices: the sine and the pipe source";
    ASSERT_EQ(adm_->PlayoutDeviceName(0, name, guid), 0);
    EXPECT_NE(info.find(std::string("_audio_device name: ") + name + " guid: out\n"),
              std::string::npos)
        << info;
    // RecordingDeviceName and PlayoutDeviceName are not scripted, so only the registration shows
    // up.
    EXPECT_EQ(adm_->calls(), std::vector<std::string>{"RegisterAudioCallback"});
    EXPECT_TRUE(onlyOnDeviceThread());
}

TEST_F(AudioDeviceTest, RecordsToneInTenMillisecondFramesUntilStopped) {
    open(true);
    // Drops the registration made in open, so only the start's calls remain.
    adm_->forget();
    ASSERT_TRUE(device_->start_record());
    EXPECT_EQ(adm_->calls(), (std::vector<std::string>{"SetRecordingDevice(0)",
                                                      "SetStereoRecording(false)",
                                                      "InitRecording", "StartRecording"}));
    EXPECT_TRUE(onlyOnDeviceThread());
    EXPECT_TRUE(log_.has("mic start success"));

    // A second start is refused without touching the module.
    adm_->forget();
    EXPECT_FALSE(device_->start_record());
    EXPECT_TRUE(adm_->calls().empty());
    EXPECT_NE(log_.records("error").find("mic already start\n"), std::string::npos);

    // 60 frames of 10 ms: at least 600 ms of audio.
    ASSERT_TRUE(eventually([&] { return listener_.recorded().size() >= 60; }));
    device_->stop_record();
    EXPECT_EQ(adm_->calls(), std::vector<std::string>{"StopRecording"});
    EXPECT_NE(log_.records("info").find("audio device recording stop\n"), std::string::npos);
    const size_t atStop = listener_.recorded().size();

    std::vector<int16_t> samples;
    for (const auto& frame : listener_.recorded()) {
        ASSERT_EQ(frame->format.bytes_per_sample, 2);
        ASSERT_EQ(frame->format.channels, 1);
        ASSERT_EQ(frame->format.sample_rate, kRate);
        // 480 samples × 2 bytes = 960 bytes per 10 ms mono frame at 48000 Hz.
        ASSERT_EQ(frame->size, 960u);
        ASSERT_EQ(frame->duration_ms, 10u);
        const auto* s = reinterpret_cast<const int16_t*>(frame->data.get());
        samples.insert(samples.end(), s, s + 480);
    }
    // Skips the first 20 frames (200 ms, 20 × 480 samples) to judge only the steady signal.
    const std::vector<int16_t> steady(samples.begin() + 20 * 480, samples.end());
    EXPECT_NEAR(media_test::dominantHz(steady, kRate), 440, 2);
    // A sine at half of full scale has rms 0.5 × 32768 / √2 ≈ 11585; the tolerance is 3% of 16384
    // ≈ 492.
    EXPECT_NEAR(media_test::rms(steady), 0.5 * 32768 / std::sqrt(2.0), 0.5 * 32768 * 0.03);

    // Stopped means stopped: no frame after stop_record returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 50 ms after stop_record returned, the count must be unchanged.
    EXPECT_EQ(listener_.recorded().size(), atStop);
    // And it starts again.
    ASSERT_TRUE(device_->start_record());
    ASSERT_TRUE(eventually([&] { return listener_.recorded().size() > atStop; }));
}

// record picks the stream, failing is the call given to failOn, and log is the exact error text
// expected.
struct FailureCase {
    bool record;
    const char* failing;
    const char* log;
};

// Gives each instance a readable name in gtest output.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << (c.record ? "record, " : "play, ") << c.failing;
}

class AudioDeviceFailureTest : public AudioDeviceTest,
                               public testing::WithParamInterface<FailureCase> {};

// The first failure of a start in a row is an error; the same start failing
// again (its sound server still away) is only noted, so an outage logs one
// error however often the start is tried; once a start worked, the next
// failure is an error again.
TEST_P(AudioDeviceFailureTest, FailedStepIsLoggedAndTheStartCanBeRetried) {
    const FailureCase c = GetParam();
    open(true);
    auto start = [&] { return c.record ? device_->start_record() : device_->start_play(); };
    auto stop = [&] { c.record ? device_->stop_record() : device_->stop_play(); };
    adm_->failOn(c.failing);
    log_.clear();
    EXPECT_FALSE(start());
    // Exactly one error line, with nothing else at error level.
    EXPECT_EQ(log_.records("error"), std::string(c.log) + "\n");
    log_.clear();
    EXPECT_FALSE(start());
    EXPECT_FALSE(start());
    EXPECT_EQ(log_.records("error"), "");
    // The same text still appears twice, at a level other than error.
    EXPECT_EQ(log_.count(c.log), 2);
    adm_->clearFailures();
    EXPECT_TRUE(start()) << "the flag stayed clear, so a retry goes through";
    stop();
    // After a success, a new failure is logged as an error again.
    adm_->failOn(c.failing);
    log_.clear();
    EXPECT_FALSE(start());
    EXPECT_EQ(log_.records("error"), std::string(c.log) + "\n");
}

// A false RecordingIsInitialized gives the same message as a failing InitRecording, so the start
// checks both; PlayoutIsInitialized and InitPlayout likewise share "InitSpeaker failed ".
INSTANTIATE_TEST_SUITE_P(
    Steps, AudioDeviceFailureTest,
    testing::Values(FailureCase{true, "SetRecordingDevice", "SetRecordingDevice failed, mic_id: "},
                    FailureCase{true, "InitRecording", "InitRecording failed "},
                    FailureCase{true, "RecordingIsInitialized", "InitRecording failed "},
                    FailureCase{true, "StartRecording", "StartRecording failed "},
                    FailureCase{false, "SetPlayoutDevice", "SetPlayoutDevice failed"},
                    FailureCase{false, "InitPlayout", "InitSpeaker failed "},
                    FailureCase{false, "PlayoutIsInitialized", "InitSpeaker failed "},
                    FailureCase{false, "StartPlayout", "StartPlayout failed "}));

// A start succeeds even when SetStereoRecording or SetSpeakerVolume returns -1, so their results
// are not checked.
TEST_F(AudioDeviceTest, IgnoredResultsDoNotStopAStart) {
    open(true);
    adm_->failOn("SetStereoRecording");
    adm_->failOn("SetSpeakerVolume");
    EXPECT_TRUE(device_->start_record());
    EXPECT_TRUE(device_->start_play());
}

TEST_F(AudioDeviceTest, PlayStartsOnTheDefaultDeviceAtFullVolumeOnce) {
    open(true);
    adm_->forget();
    ASSERT_TRUE(device_->start_play());
    // Volume 255 is full volume; the calls come in this order and once each.
    EXPECT_EQ(adm_->calls(),
              (std::vector<std::string>{"SetPlayoutDevice(-2)", "InitPlayout",
                                        "SetSpeakerVolume(255)", "StartPlayout"}));
    EXPECT_TRUE(onlyOnDeviceThread());
    EXPECT_NE(log_.records("info").find("_audio_device start success\n"), std::string::npos);
    adm_->forget();
    // Unlike a second start_record, a second start_play is logged at info, not as an error.
    EXPECT_FALSE(device_->start_play());
    EXPECT_TRUE(adm_->calls().empty());
    EXPECT_NE(log_.records("info").find("player already start\n"), std::string::npos);
    EXPECT_EQ(log_.records("error"), "");
    device_->stop_play();
    EXPECT_EQ(adm_->calls(), std::vector<std::string>{"StopPlayout"});
    EXPECT_NE(log_.records("info").find("audio device stop play\n"), std::string::npos);
}

// open(false): the module has no devices at all.
TEST_F(AudioDeviceTest, WithoutDevicesTheStartsFailAndStopsOnlyLog) {
    open(false);
    adm_->forget();
    EXPECT_FALSE(device_->start_record());
    EXPECT_FALSE(device_->start_play());
    const std::string errors = log_.records("error");
    EXPECT_NE(errors.find(" audio device not found\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find(" audio output device not found\n"), std::string::npos) << errors;
    device_->stop_record();
    // Both starts failed before making any scripted call, and the stop called nothing either.
    EXPECT_TRUE(adm_->calls().empty()) << "nothing was initialised, so nothing is stopped";
    EXPECT_NE(log_.records("info").find("audio device recording stop\n"), std::string::npos);
}

// A stream of the device, as its starts and the module see it.
struct EndedStream {
    const char* name;
    bool (AudioDevice::*start)();
    // A pointer to a member of the base interface, applied through adm_.get() to the
    // ScriptedModule.
    bool (webrtc::AudioDeviceModule::*runs)() const;
    const char* warning;
};

void PrintTo(const EndedStream& c, std::ostream* os) {
    *os << c.name;
}

class StreamEndedTest : public AudioDeviceTest, public testing::WithParamInterface<EndedStream> {};

// The sound server goes away under a running stream, which the device never
// stopped: its next start is not refused as one already running, and once
// the server is back it brings the stream back. The starts that fail while
// the server is away belong to the outage the module logged.
TEST_P(StreamEndedTest, StreamEndedByAGoneServerStartsAgain) {
    const EndedStream& c = GetParam();
    open(true);
    // The supplier returns empty frames, so the playout has a source without a tone.
    listener_.play([] { return AudioFramePtr(); });
    ASSERT_TRUE((device_.get()->*c.start)());
    server_->stop();
    // Waits until the module itself reports the stream as no longer running.
    ASSERT_TRUE(eventually([&] { return !(adm_.get()->*c.runs)(); }));
    log_.clear();
    EXPECT_FALSE((device_.get()->*c.start)());
    EXPECT_FALSE((device_.get()->*c.start)());
    // These failures stay out of the error level, unlike a first failure in
    // AudioDeviceFailureTest.
    EXPECT_EQ(log_.records("error"), "");
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE((device_.get()->*c.start)());
    // The restart notes exactly once that the stream had been ended by the device.
    EXPECT_EQ(log_.count(c.warning), 1);
    EXPECT_FALSE(log_.has("already start"));
    EXPECT_TRUE((adm_.get()->*c.runs)());
}

// The last argument names the instances "Playout" and "Capture".
INSTANTIATE_TEST_SUITE_P(
    Streams, StreamEndedTest,
    testing::Values(EndedStream{"Playout", &AudioDevice::start_play,
                                &webrtc::AudioDeviceModule::Playing,
                                "playout ended by the device, starting again"},
                    EndedStream{"Capture", &AudioDevice::start_record,
                                &webrtc::AudioDeviceModule::Recording,
                                "capture ended by the device, starting again"}),
    [](const testing::TestParamInfo<EndedStream>& info) { return info.param.name; });

// --- the callbacks ---------------------------------------------------------

TEST_F(AudioDeviceTest, CapturedBlockBecomesAFrameWithTheModulesFacts) {
    // No server and no started stream: the callback is driven by hand.
    open(false);
    // 480 stereo frames of interleaved samples, each sample set to its index so the copy can be
    // compared byte for byte.
    std::vector<int16_t> block(480 * 2);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<int16_t>(i);
    }
    uint32_t newLevel = 7;
    // Following the WebRTC AudioTransport order: 480 samples per channel, 4 bytes per stereo
    // sample, 2 channels, 48000 Hz, 37 ms total delay, clock drift 0, mic level 0, key pressed.
    EXPECT_EQ(device_->RecordedDataIsAvailable(block.data(), 480, 4, 2, 48000, 37, 0, 0, true,
                                               newLevel),
              0);
    const auto frames = listener_.recorded();
    ASSERT_EQ(frames.size(), 1u);
    const AudioFrame& f = *frames[0];
    EXPECT_EQ(f.format.bytes_per_sample, 2);
    EXPECT_EQ(f.format.channels, 2);
    EXPECT_EQ(f.format.sample_rate, 48000);
    // 480 frames × 4 bytes = 1920 bytes.
    EXPECT_EQ(f.size, 1920u);
    EXPECT_EQ(f.duration_ms, 10u);
    EXPECT_TRUE(f.key_pressed);
    EXPECT_EQ(f.total_delay_ms, 37u);
    EXPECT_EQ(std::memcmp(f.data.get(), block.data(), 1920), 0);
    // The device must leave the requested mic level unchanged.
    EXPECT_EQ(newLevel, 7u);
}

// Renders blocks of a 48000 Hz stereo device from the listener's frames,
// the module's buffer prefilled with a pattern that must not survive.
struct Render {
    static constexpr int16_t kStale = 0x5A5A;
    // Each block's 960 interleaved values appended in order.
    std::vector<int16_t> out;  // every block, interleaved
    // Set once any value inside a block still holds kStale.
    bool staleLeft = false;

    void blocks(AudioDevice& device, int count) {
        for (int b = 0; b < count; ++b) {
            // 960 values for one 10 ms stereo block plus 16 guard values after it.
            std::vector<int16_t> buffer(960 + 16, kStale);
            size_t written = 0;
            int64_t elapsed = 0;
            int64_t ntp = 0;
            // Requests 480 frames of 4 bytes, 2 channels, 48000 Hz.
            ASSERT_EQ(device.NeedMorePlayData(480, 4, 2, 48000, buffer.data(), written, &elapsed,
                                              &ntp),
                      0);
            // written counts int16 values: 480 frames × 2 channels.
            ASSERT_EQ(written, 960u);
            // The guard values must still hold kStale.
            for (size_t i = 960; i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], kStale) << "written past the device block";
            }
            for (size_t i = 0; i < 960; ++i) {
                staleLeft = staleLeft || buffer[i] == kStale;
            }
            out.insert(out.end(), buffer.begin(), buffer.begin() + 960);
        }
    }
};

TEST_F(AudioDeviceTest, WithoutAFramePlaysZerosOverTheWholeBlock) {
    open(false);
    Render render;
    // No supplier is set, so the device must fill every block with silence.
    render.blocks(*device_, 3);
    EXPECT_FALSE(render.staleLeft);
    EXPECT_EQ(media_test::rms(render.out), 0);
}

struct PlayCase {
    int firstRate;
    int laterRate;
    // Length of each later frame in seconds, 0.01 or 0.02.
    double laterSeconds;  // per frame
};

void PrintTo(const PlayCase& c, std::ostream* os) {
    *os << c.firstRate << " Hz then " << c.laterRate << " Hz frames of " << c.laterSeconds * 1000
        << " ms";
}

class AudioDevicePlayTest : public AudioDeviceTest, public testing::WithParamInterface<PlayCase> {};

// Mono frames become the same tone in both channels of the 48000 Hz device,
// also after the frames change rate or grow longer than a block.
TEST_P(AudioDevicePlayTest, FramesBecomeTheToneInEveryChannelOfTheDeviceBlock) {
    const PlayCase c = GetParam();
    open(false);
    listener_.play(toneFrames(1000, c.firstRate, 0.25));
    Render render;
    // 20 blocks: 200 ms of the first rate.
    render.blocks(*device_, 20);
    EXPECT_FALSE(render.staleLeft) << "the first block keeps what the buffer held";

    const auto later = media_test::tone(1000, c.laterRate, 1, 1.0, 0.25);
    // Samples per later frame: 8000 × 0.01 = 80, 16000 × 0.01 = 160, 8000 × 0.02 = 160.
    const size_t n = static_cast<size_t>(c.laterRate * c.laterSeconds);
    size_t index = 0;
    // Captures later, n and index by reference; they outlive the renders, which all run
    // synchronously in this test body.
    listener_.play([&] {
        const int16_t* begin = later.data() + (index++ * n) % later.size();
        return std::make_shared<AudioFrame>(AudioFormat{2, 1, c.laterRate},
                                            reinterpret_cast<const uint8_t*>(begin), n * 2);
    });
    // Marks where the output after the change begins.
    const size_t before = render.out.size();
    render.blocks(*device_, 40);
    // The steady part after the change: 1000 Hz, the same in both channels,
    // each 3 dB below the mono frames (FFmpeg's centre mix into stereo).
    const std::vector<int16_t> after(render.out.begin() + static_cast<long>(before) + 10 * 960,
                                     render.out.end());
    // De-interleaves channel 0 and channel 1 of the stereo output for comparison.
    const auto left = media_test::channelOf(after, 2, 0);
    const auto right = media_test::channelOf(after, 2, 1);
    EXPECT_EQ(left, right);
    EXPECT_NEAR(media_test::dominantHz(left, kRate), 1000, 3);
    // A mono sine of amplitude 0.25 has rms 0.25 × 32767 / √2; 3 dB lower (÷√2) gives 0.25 × 32767
    // / 2 ≈ 4096, with a tolerance of about 246.
    EXPECT_NEAR(media_test::rms(left), 0.25 * 32767 / 2, 0.25 * 32767 * 0.03);
}

INSTANTIATE_TEST_SUITE_P(Frames, AudioDevicePlayTest,
                         testing::Values(PlayCase{8000, 8000, 0.01},
                                         PlayCase{8000, 16000, 0.01},
                                         PlayCase{16000, 8000, 0.01},
                                         // 20 ms frames: only the block's 10 ms is
                                         // played, every other 10 ms is lost, so the
                                         // tone still holds its frequency.
                                         PlayCase{8000, 8000, 0.02}));

}  // namespace
