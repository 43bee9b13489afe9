#include "media/device/media_global.h"

#include <pthread.h>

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
    const std::vector<int16_t> steady(left.begin() + static_cast<long>(onset) + 4800,
                                      left.begin() + static_cast<long>(onset) + kRate / 2);
    EXPECT_NEAR(media_test::dominantHz(steady, kRate), 500, 2);
    EXPECT_NEAR(media_test::rms(steady), 0.3 * 32767 / 2, 0.3 * 32767 * 0.03);
    EXPECT_EQ(media_test::channelOf(heard, 2, 1), left);

    const auto captured = voice.captured();
    const size_t start = media_test::firstAbove(captured, 3000);
    ASSERT_LT(start + 24000, captured.size());
    const std::vector<int16_t> back(captured.begin() + static_cast<long>(start) + 4800,
                                    captured.begin() + static_cast<long>(start) + 24000);
    EXPECT_NEAR(media_test::dominantHz(back, kRate), 500, 2);
    EXPECT_NEAR(media_test::rms(back), 0.3 * 32767 / 2, 0.3 * 32767 * 0.03);

    device.stop_play();
    device.need_play_data.disconnect_all();
    device.recorded_data.disconnect_all();
    MediaGlobal::instance()->device_thread()->BlockingCall(
        [] { MediaGlobal::instance()->audio_device_module()->RegisterAudioCallback(nullptr); });
}

}  // namespace
