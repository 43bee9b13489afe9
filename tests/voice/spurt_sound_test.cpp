// Talk spurts with the audio device manager over a private PulseAudio
// server: the microphone is its pipe source, the speaker its null sink, heard
// through the sink's monitor. Spurts go through the stand-in media relay on
// 127.0.0.x between endpoints of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "found_windows.h"
#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "media/mp3_check.h"
#include "spurt_client.h"
#include "spurt_fakes.h"
#include "support/media_relay.h"
#include "support/pulse_server.h"
#include "support/stall_watch.h"
#include "sound_server.h"
#include "support/temp_dir.h"
#include "transport/udp_peer.h"
#include "voice/audio_dev_mgr.h"
#include "voice/silk_file_stream_source.h"

namespace {

using namespace voice_test;

constexpr uint32_t kGroup = 9;

class SpurtSoundTest : public testing::Test {
protected:
    void SetUp() override {
        server = &soundServer();
        ASSERT_TRUE(server->running());
        ASSERT_TRUE(relay.ready());
        devices = std::make_unique<AudioDevMgr>();
        context.capture = devices.get();
        context.playout = devices.get();
    }
    void TearDown() override {
        server->stopFeed();
        devices.reset();
    }

    NetAddress media() const { return NetAddress(relay.address(), relay.basePort()); }
    bool known(uint32_t uin) {
        return eventually([&] { return !relay.memberAddress(uin, relay.basePort()).empty(); });
    }

    // Most 100 ms windows of what was said are heard, the first and the last
    // too. A loaded machine may drop a block here and there (the window
    // around it is then not found), so most, not all. Where the machine
    // held a thread up more than 10 ms while it played (the device keeps
    // 10-20 ms ahead at its start), only that it came through is judged: at
    // least half of it.
    void expectHeard(const FoundWindows& said) const {
        EXPECT_GE(said.withSound(), 12);
        if (!stalls.keptTime(playedFrom, playedTo)) {
            EXPECT_GE(said.found() * 2, said.withSound())
                << said.found() << " of " << said.withSound();
            return;
        }
        EXPECT_GE(said.found() * 10, said.withSound() * 8)
            << said.found() << " of " << said.withSound();
        EXPECT_TRUE(said.first()) << said.pattern();
        EXPECT_TRUE(said.last()) << said.pattern();
    }

    // What the sink played until done() held and the last audio the device
    // took had come out, channel 0 at 48 kHz.
    template <typename Done>
    std::vector<int16_t> listen(Done done) {
        MonitorRecorder recorder(*server);
        EXPECT_TRUE(recorder.recording());
        playedFrom = StallWatch::Clock::now();
        start();
        EXPECT_TRUE(eventually(done));
        // The device still holds what it took last: up to its largest target
        // and a request's worth of blocks, less than kDrainMs.
        const size_t at = recorder.recordedBytes();
        EXPECT_TRUE(eventually([&] { return recorder.recordedBytes() >= at + kDrainBytes; }));
        playedTo = StallWatch::Clock::now();
        return media_test::channelOf(recorder.stop(), 2, 0);
    }
    static constexpr size_t kDrainMs = 400;
    static constexpr size_t kDrainBytes = kDrainMs * PulseServer::kRate / 1000 * 2 * sizeof(int16_t);
    std::function<void()> start;
    StallWatch stalls{std::chrono::milliseconds(10)};
    StallWatch::Clock::time_point playedFrom;
    StallWatch::Clock::time_point playedTo;

    media_test::LogCapture logs;
    PulseServer* server = nullptr;
    MediaRelay relay{"", R"({"groups": {"9": [7, 8]}})"};
    std::unique_ptr<AudioDevMgr> devices;
    SourceContext context;
    const std::vector<int16_t> speech = media_test::speechLike(8000, 3.0, 53);
};

// The microphone's speech leaves as a talk spurt: start, voice and end
// packets in sequence, with the spurt's SSRC and extension, whose SILK
// decodes to what was said.
TEST_F(SpurtSoundTest, CapturedSpurtArrivesThroughTheRelay) {
    auto said48 = std::make_shared<const std::vector<int16_t>>(
        media_test::resampleMono(speech, 8000, PulseServer::kRate));
    server->startFeed([said48](int16_t* block, uint64_t index) {
        for (size_t i = 0; i < PulseServer::kFeedBlockSamples; ++i) {
            block[i] = (*said48)[(index * PulseServer::kFeedBlockSamples + i) % said48->size()];
        }
    });
    SpurtClient speaker(7, media(), context);
    // The feed stops while capture still reads the pipe (a pipe nobody reads
    // would hold the feeder's write), also when the test ends early.
    struct FeedStop {
        PulseServer* server;
        ~FeedStop() { server->stopFeed(); }
    } feedStop{server};
    UdpPeer member;
    const auto beat = rtptest::sessionHeartbeat(8);
    member.sendTo(media(), std::string(beat.begin(), beat.end()));
    ASSERT_TRUE(speaker.ok());
    ASSERT_TRUE(known(7) && known(8));

    speaker.press(kGroup, 0xC0FFEE);
    std::vector<SentPacket> sent;
    std::string bytes;
    size_t voice = 0;
    int ends = 0;
    while (ends < 3 && member.receive(&bytes, nullptr, 20000)) {
        SentPacket p = sentPacket(bytes);
        if (!p.rtp) {
            continue;  // the heartbeat's reply
        }
        voice += p.rtp->payloadType == 96 && !p.rtp->marker;
        ends += p.rtp->marker;
        sent.push_back(std::move(p));
        if (voice == 10 && sent.size() == 13) {
            server->stopFeed();
            speaker.release();
        }
    }
    ASSERT_EQ(ends, 3);
    ASSERT_GE(voice, 10u);
    const auto extension = rtptest::sessionExtension({7, kGroup, 1, 0xC0FFEE});
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t i = 0; i < sent.size(); ++i) {
        const RTPObject& rtp = *sent[i].rtp;
        EXPECT_EQ(rtp.sequence, i);
        EXPECT_EQ(rtp.ssrc, 0xC0FFEEu);
        EXPECT_EQ(sent[i].extension(), extension);
        if (i < 3) {
            EXPECT_EQ(rtp.payloadType, 0);
            EXPECT_EQ(sent[i].bytes.size(), 28u);
        } else if (i + 3 < sent.size()) {
            EXPECT_EQ(rtp.payloadType, 96);
            const int blocks = blocksIn(sent[i].payload());
            EXPECT_TRUE(blocks == 2 || (blocks == 1 && i + 4 == sent.size())) << i;
            payloads.push_back(sent[i].payload());
        } else {
            EXPECT_TRUE(rtp.marker);
            EXPECT_EQ(sent[i].bytes.size(), 128u);
        }
    }
    // Where the looping feed was when capture started is unknown: what was
    // sent is looked for in the speech.
    const FoundWindows decoded = windowsIn(decodePayloads(payloads), speech, 800);
    EXPECT_GE(decoded.withSound(), 10);
    EXPECT_GE(decoded.found() * 10, decoded.withSound() * 7)
        << decoded.found() << " of " << decoded.withSound();
}

// A spurt sent into the relay by another client is heard on the speaker.
TEST_F(SpurtSoundTest, SpurtFromTheRelayIsHeardOnTheSink) {
    FakeCapture capture(speech, 200, 10);
    SpurtClient speaker(7, media(), SourceContext{&capture, nullptr});
    SpurtClient listener(8, media(), context);
    ASSERT_TRUE(speaker.ok() && listener.ok());
    ASSERT_TRUE(known(7) && known(8));

    start = [&] { speaker.press(kGroup, 0xD00D); };
    bool released = false;
    const std::vector<int16_t> heard = listen([&] {
        if (!released && capture.blocksFed() == 200) {
            speaker.release();
            released = true;
        }
        return listener.raised().size() == 1 && listener.idle();
    });
    EXPECT_TRUE(logs.has("AudioDevMgr::startPlay"));
    EXPECT_TRUE(logs.has("AudioDevMgr::stopPlay"));
    const std::vector<int16_t> said(speech.begin(), speech.begin() + 200 * kBlockSamples);
    expectHeard(windowsIn(media_test::resampleMono(said, 8000, PulseServer::kRate), heard,
                          PulseServer::kRate / 10));
}

// A downloaded broadcast plays to its end and its source is deleted.
TEST_F(SpurtSoundTest, LocalFilePlaysToItsEnd) {
    const TempDir temp("ptt_voice_play_");
    const std::string path = temp.path() + "/play.silk";
    ASSERT_TRUE(media_test::writeSilkFile(path, speech));
    StreamPlayScheduler scheduler(*devices);
    ASSERT_TRUE(scheduler.start(nullptr));
    context.scheduler = &scheduler;

    start = [&] {
        auto* file = new SilkFileStreamSource(path, context);
        if (!scheduler.delegateIncoming(file, true)) {
            delete file;
        }
    };
    const std::vector<int16_t> heard =
        listen([&] { return logs.has("is_ready_for_destroy:1"); });
    EXPECT_TRUE(logs.has("SilkFileStreamSource , file format is 1"));
    EXPECT_EQ(logs.count("SilkFileStreamSource, play record audio file read block ending"), 1);
    EXPECT_TRUE(logs.has("cannot read any data from silk file"));
    // The playout is free again.
    struct Nobody : PCMFeeder {
        bool feed(ByteRingBuffer&) override { return false; }
    } nobody;
    EXPECT_TRUE(eventually([&] { return devices->aquirePlayer(&nobody); }));
    devices->releasePlayer();

    expectHeard(windowsIn(media_test::resampleMono(speech, 8000, PulseServer::kRate), heard,
                          PulseServer::kRate / 10));
}

}  // namespace
