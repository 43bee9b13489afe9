// A talk-back recorder attached to the device manager (nothing in the client
// creates one): started and stopped with the record mode, fed the processed
// microphone and the played far end, told the upload server, and its far
// end's silence ending the talk through the scheduler's time-out.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_thread.h"
#include "base/utils.h"
#include "media/device/media_global.h"
#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "media/mp3_check.h"
#include "media/sink/talkback_record.h"
#include "scheduler_fakes.h"
#include "sound_server.h"
#include "support/child_process.h"
#include "voice/audio_dev_mgr.h"
#include "voice/stream_play_scheduler.h"

namespace {

using namespace voice_test;
namespace fs = std::filesystem;

constexpr AudioFormat kVoice{2, 1, 8000};
constexpr size_t kBlock = AudioDevMgr::kBlockBytes;

class Consumer : public PCMConsumer {
public:
    bool consume(std::shared_ptr<AudioFrame>) override { return true; }
};

// Plays a tone 10 ms at a time.
class TonePlayer : public PCMFeeder {
public:
    explicit TonePlayer(std::vector<int16_t> pcm) : pcm_(std::move(pcm)) {}
    bool feed(ByteRingBuffer& ring) override {
        ring.write(pcm_.data() + (at_ % (pcm_.size() / 80)) * 80, kBlock);
        ++at_;
        return true;
    }

private:
    std::vector<int16_t> pcm_;
    size_t at_ = 0;
};

class TalkbackHooksTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(soundServer().running());
        // The directory name ends in a slash, the form that recordDir is given here.
        dir = media_test::makeTempDir("ptt_talkback_hooks_") + "/";
        // A zero port would mean the refusing listener never bound, so every later upload check
        // would be meaningless.
        ASSERT_GT(refusing.port(), 0);

        manager = std::make_unique<AudioDevMgr>(PlayoutAllowance::none());
        manager->setHooks(&hooks);
        TalkbackSettings settings;
        settings.recordDir = dir;
        settings.uploadHost = "127.0.0.1";
        settings.uploadPort = refusing.port();  // uploads are refused
        // Every time the recorder reads goes through clockOffset, so a test can shift its clock
        // back by a set number of milliseconds.
        settings.clock = [this] { return nowMs() + clockOffset.load(); };
        // Both intervals are zero; the tests drive mixing and uploading themselves by calling
        // mix_tick and upload_tick on the owning threads.
        settings.mixIntervalMs = 0;
        settings.uploadIntervalMs = 0;
        auto owned = std::make_unique<TalkbackRecord>(kVoice, settings);
        // The raw pointer is taken before ownership moves to the manager and stays valid until
        // manager.reset() in TearDown.
        recorder = owned.get();
        manager->attachTalkbackForTest(std::move(owned));
    }
    void TearDown() override {
        // The manager is null when an ASSERT in SetUp returns before creating it; gtest still runs
        // TearDown.
        if (manager) {
            manager->stopPlay();
            manager->releasePlayer();
            manager->stopRecord();
        }
        // The manager and the recorder it owns are destroyed before the directory holding their
        // files is removed.
        manager.reset();
        fs::remove_all(dir);
    }

    void tick() {
        // syncInvoke waits for the mix on the media handle thread, so each block is mixed before
        // the next exchange.
        MediaGlobal::instance()->handle_thread()->syncInvoke([this] { recorder->mix_tick(); });
    }

    std::string dir;
    RefusingPort refusing;
    // It is atomic because the clock lambda runs on the media and scheduler threads while the test
    // thread writes it.
    std::atomic<int64_t> clockOffset{0};
    media_test::LogCapture logs;
    Journal journal;
    FakeHooks hooks{journal};
    std::unique_ptr<AudioDevMgr> manager;
    TalkbackRecord* recorder = nullptr;
};

TEST_F(TalkbackHooksTest, RecordModeOneRecordsTheMicrophoneAndThePlayedFarEnd) {
    // Five seconds at 48 kHz gives 240000 samples, which is exactly enough for 500 blocks of 480,
    // the most any exchange here reaches.
    const std::vector<int16_t> mic = media_test::tone(440, 48000, 1, 5.0, 0.25);
    TonePlayer far(media_test::tone(1250, 8000, 1, 1.0, 0.15));
    Consumer consumer;
    manager->setComsumer(&consumer);
    ASSERT_TRUE(manager->aquirePlayer(&far));
    // One exchange is 10 ms: a 480-sample (960-byte) microphone frame, then one playout request
    // that pulls a block from far.
    auto exchange = [&](size_t block) {
        auto frame = std::make_shared<AudioFrame>(
            AudioFormat{2, 1, 48000}, reinterpret_cast<const uint8_t*>(mic.data() + block * 480),
            960);
        manager->onRecordedFrame(nullptr, frame);
        AudioFramePtr out;
        manager->onPlayoutRequest(nullptr, out);
    };

    // Whether the manager feeds a recording that the recorder makes on its
    // own while the record mode is 0: what it hears of blocks first on.
    auto heardInModeZero = [&](size_t first) {
        EXPECT_TRUE(recorder->start());
        for (size_t b = first; b < first + 100; ++b) {
            exchange(b);
            tick();
        }
        recorder->stop();
        const std::vector<int16_t> pcm = media_test::decodeSilkFile(recorder->silk_path());
        // A recording of 100 blocks of 10 ms lasts 1 s, which is 8000 samples at 8 kHz.
        EXPECT_GE(pcm.size(), 8000u);
        // An RMS under 30 counts as near silence, meaning no tone reached the file.
        return media_test::rms(pcm);
    };

    // Record mode 0: nothing is fed.
    EXPECT_LT(heardInModeZero(0), 30);

    manager->setRecordMode(true);
    EXPECT_TRUE(logs.has("talkback record start, recordfile:" + recorder->mp3_path()));
    for (size_t b = 100; b < 400; ++b) {
        exchange(b);
        tick();
    }
    manager->setRecordMode(false);
    // Blocks 100 to 399 are 300 blocks of 10 ms, so the log reports 3 seconds.
    EXPECT_TRUE(logs.has("talkback record stop, mixed file: " + recorder->mp3_path() +
                         ", total_record_time: 3 seconds"));
    const std::vector<int16_t> pcm = media_test::decodeSilkFile(recorder->silk_path());
    ASSERT_GE(pcm.size(), 24000u);
    // Samples 4000 to 20000 cover 0.5 s to 2.5 s, skipping the start and end of the recording.
    const std::vector<int16_t> middle(pcm.begin() + 4000, pcm.begin() + 20000);
    // The far end must keep its 0.15 amplitude, while the processed microphone only has to be
    // clearly present.
    EXPECT_NEAR(media_test::toneLevel(middle, 8000, 1250), 0.15, 0.05);
    EXPECT_GT(media_test::toneLevel(middle, 8000, 440), 0.05);
    EXPECT_TRUE(media_test::decodeMp3(recorder->mp3_path()).ok);

    // Back in record mode 0: blocks after the stop go nowhere.
    EXPECT_LT(heardInModeZero(400), 30);
}

TEST_F(TalkbackHooksTest, IdleTimeIsTheRecordersAndTheServerReachesIt) {
    EXPECT_EQ(manager->talkbackIdleMs(), 0);  // record mode 0

    // A recording counts the far end's silence from its start.
    manager->setRecordMode(true);
    EXPECT_GE(manager->talkbackIdleMs(), 0);
    EXPECT_LT(manager->talkbackIdleMs(), 30000);
    manager->setRecordMode(false);
    // With the clock moved 40 s back between the stop and the restart, the recorder must report at
    // least 40 s of far-end silence.
    clockOffset = -40000;
    manager->setRecordMode(true);
    EXPECT_GE(manager->talkbackIdleMs(), 40000);

    // Played audio is the far end speaking.
    clockOffset = 0;
    TonePlayer far(media_test::tone(1250, 8000, 1, 1.0, 0.15));
    ASSERT_TRUE(manager->aquirePlayer(&far));
    AudioFramePtr out;
    // A single playout request counts as the far end speaking and brings the idle time back under
    // 30 s.
    manager->onPlayoutRequest(nullptr, out);
    const int64_t idle = manager->talkbackIdleMs();
    EXPECT_GE(idle, 0);
    EXPECT_LT(idle, 30000);
    manager->setRecordMode(false);

    // The upload server comes through the manager.
    TaskThread* net = MediaGlobal::instance()->net_thread();
    net->syncInvoke([this] { recorder->upload_tick(); });
    // Before the manager passes on a server, an upload tick logs no upload failure.
    EXPECT_FALSE(logs.has("upload file failed"));
    manager->setTalkbackServer("10.1.2.3", 55);
    net->syncInvoke([this] { recorder->upload_tick(); });
    // After the server is set, the tick tries to upload the mp3 and logs the failure together with
    // its path.
    EXPECT_TRUE(logs.has("upload file failed, filepath: " + recorder->mp3_path() + ", error: "));
}

TEST_F(TalkbackHooksTest, SchedulerEndsATalkBackWhoseFarEndIsQuietFor30Seconds) {
    // The clock is 31 s behind, which is more than the 30000 ms limit the scheduler's time-out log
    // names.
    clockOffset = -31000;
    StreamPlayScheduler scheduler(*manager);
    ASSERT_TRUE(scheduler.start(&hooks));
    scheduler.setEngross(77);
    ASSERT_TRUE(eventually([&] { return journal.has("hangupState"); }));
    EXPECT_TRUE(logs.has("check talkback timeout,long time no update more than 30000ms"));
    const std::vector<std::string> events = journal.events();
    const std::vector<std::string> expected{"recordOut", "hang:0,0", "hangupState"};
    // std::search needs the three events to be adjacent and in this order.
    EXPECT_TRUE(std::search(events.begin(), events.end(), expected.begin(), expected.end()) !=
                events.end());
    EXPECT_TRUE(eventually(
        [&] { return logs.has("talkback record stop, mixed file: " + recorder->mp3_path()); }));
    EXPECT_EQ(manager->recordMode(), 0);
    // After the hang-up the record mode is back to 0, so the idle time reads 0 again.
    EXPECT_EQ(manager->talkbackIdleMs(), 0);
}

}  // namespace
