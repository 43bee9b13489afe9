#include "media/device/media_global.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/device/audio_device.h"
#include "media/device/pulse_test_transport.h"
#include "media/media_test_util.h"
#include "support/event_log.h"
#include "support/pulse_server.h"

namespace {

constexpr int kRate = 48000;

std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

bool hasSignalStack() {
    stack_t current{};
    return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

// The process's audio context over a private server that libpulse's default
// server points at.
class MediaGlobalTest : public testing::Test {
protected:
    void SetUp() override {
        PulseServerOptions options;
        options.loopSource = true;
        server_ = std::make_unique<PulseServer>(options);
        ASSERT_TRUE(server_->running());
        server_->exportToEnvironment();
    }

    std::unique_ptr<PulseServer> server_;
};

TEST_F(MediaGlobalTest, OneContextWithTheModuleOnTheDeviceThreadAndNamedWorkers) {
    MediaGlobal* global = MediaGlobal::instance();
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(MediaGlobal::instance(), global);
    ASSERT_NE(global->audio_device_module(), nullptr);
    EXPECT_TRUE(global->audio_device_module()->Initialized());
    webrtc::AudioDeviceModule::AudioLayer layer;
    global->audio_device_module()->ActiveAudioLayer(&layer);
    EXPECT_EQ(layer, webrtc::AudioDeviceModule::kLinuxPulseAudio);
    EXPECT_GT(global->audio_device_module()->PlayoutDevices(), 0);
    EXPECT_TRUE(global->device_thread()->BlockingCall(
        [global] { return global->device_thread()->IsCurrent(); }));
    EXPECT_EQ(global->handle_thread()->syncInvoke(threadName), "handle_thread");
    EXPECT_EQ(global->net_thread()->syncInvoke(threadName), "net_thread");
    // Every thread of the context has its own alternate signal stack, so
    // the crash dump is written even when one of them overflows its stack.
    EXPECT_TRUE(global->device_thread()->BlockingCall(hasSignalStack));
    EXPECT_TRUE(global->handle_thread()->syncInvoke(hasSignalStack));
    EXPECT_TRUE(global->net_thread()->syncInvoke(hasSignalStack));
}

// What AudioDevMgr will do: 8000 Hz mono 10 ms frames in, captured frames out.
class Voice : public sigslot::has_slots<sigslot::single_threaded> {
public:
    void onRecorded(AudioDevice*, AudioFramePtr frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto* s = reinterpret_cast<const int16_t*>(frame->data.get());
        captured_.insert(captured_.end(), s, s + frame->size / 2);
    }
    void onPlay(AudioDevice*, AudioFramePtr& out) {
        const int16_t* begin = tone_.data() + (played_++ * 80) % tone_.size();
        out = std::make_shared<AudioFrame>(AudioFormat{2, 1, 8000},
                                           reinterpret_cast<const uint8_t*>(begin), 160);
    }
    std::vector<int16_t> captured() {
        std::lock_guard<std::mutex> lock(mutex_);
        return captured_;
    }

private:
    std::mutex mutex_;
    std::vector<int16_t> captured_;
    const std::vector<int16_t> tone_ = media_test::tone(500, 8000, 1, 1.0, 0.3);
    size_t played_ = 0;  // render thread only
};

// Whether most 100 ms windows of samples (48000 Hz mono) from 100 ms on are
// the played tone: 500 Hz at half its level (FFmpeg's centre mix). Start-up
// underflows of a loaded machine leave gaps of silence in a window or two
// while the playout raises its target; that is the device settling, not
// the path this test is about, so the check holds for most windows.
testing::AssertionResult mostlyTheTone(const std::vector<int16_t>& samples) {
    const size_t window = kRate / 10;
    int windows = 0;
    int tone = 0;
    std::string seen;
    for (size_t at = window; at + window <= samples.size(); at += window) {
        const std::vector<int16_t> part(samples.begin() + static_cast<long>(at),
                                        samples.begin() + static_cast<long>(at + window));
        const double hz = media_test::dominantHz(part, kRate);
        const double level = media_test::rms(part);
        ++windows;
        tone += std::abs(hz - 500) <= 2 && std::abs(level - 0.3 * 32767 / 2) <= 0.3 * 32767 * 0.03;
        seen += " " + std::to_string(static_cast<int>(hz)) + " Hz/" +
                std::to_string(static_cast<int>(level));
    }
    if (windows >= 4 && tone * 2 > windows) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << tone << " of " << windows << " windows the tone:" << seen;
}

// The whole path over the context's module: 8000 Hz frames played reach the
// sink's monitor as the same tone at 48000 Hz stereo (3 dB lower in each
// channel: FFmpeg's centre mix), and the capture device (a plain source over
// that monitor, mixing both channels back to mono) hands the tone back as
// 10 ms frames.
TEST_F(MediaGlobalTest, AudioDevicePlaysAndCapturesThroughTheContextsModule) {
    ASSERT_EQ(server_->pactl({"set-default-source", PulseServer::kLoopSource}), "");
    AudioDevice device;
    Voice voice;
    device.recorded_data.connect(&voice, &Voice::onRecorded);
    device.need_play_data.connect(&voice, &Voice::onPlay);
    ASSERT_TRUE(device.start_play());
    MonitorRecorder recorder(*server_);
    ASSERT_TRUE(recorder.recording());
    ASSERT_TRUE(device.start_record());
    ASSERT_TRUE(eventually([&] { return voice.captured().size() >= 48000; }));
    device.stop_record();
    const auto heard = recorder.stop();

    const auto left = media_test::channelOf(heard, 2, 0);
    const size_t onset = media_test::firstAbove(left, 3000);
    ASSERT_LT(onset + kRate / 2, left.size());
    EXPECT_TRUE(mostlyTheTone(std::vector<int16_t>(left.begin() + static_cast<long>(onset),
                                                   left.end())));
    EXPECT_EQ(media_test::channelOf(heard, 2, 1), left);

    const auto captured = voice.captured();
    const size_t start = media_test::firstAbove(captured, 3000);
    ASSERT_LT(start + 24000, captured.size());
    EXPECT_TRUE(mostlyTheTone(std::vector<int16_t>(captured.begin() + static_cast<long>(start),
                                                   captured.end())));

    device.stop_play();
    device.need_play_data.disconnect_all();
    device.recorded_data.disconnect_all();
    MediaGlobal::instance()->device_thread()->BlockingCall(
        [] { MediaGlobal::instance()->audio_device_module()->RegisterAudioCallback(nullptr); });
}

}  // namespace
