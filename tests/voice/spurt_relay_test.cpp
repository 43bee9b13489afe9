// Talk spurts between clients through the stand-in media relay on
// 127.0.0.x: each client has its own endpoint, event loop and scheduler; the
// speaker's capture is a fake that hands over speech in real time, the
// listener's playout a fake pulled every 10 ms by a render thread.
#include <gtest/gtest.h>

#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "found_windows.h"
#include "spurt_client.h"
#include "spurt_fakes.h"
#include "support/media_relay.h"

namespace {

using namespace voice_test;

constexpr uint32_t kGroup = 9;
constexpr uint32_t kSpeaker = 7;
constexpr uint32_t kListener = 8;
constexpr uint32_t kSecond = 6;

// The render thread of a fake playout: one pull every 10 ms.
class FakeRender {
public:
    explicit FakeRender(FakePlayout& playout) : playout_(playout) {
        thread_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            while (running_.load()) {
                const std::vector<int16_t> block = playout_.pull();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    heard_.insert(heard_.end(), block.begin(), block.end());
                }
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~FakeRender() {
        running_.store(false);
        thread_.join();
    }
    std::vector<int16_t> heard() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

private:
    FakePlayout& playout_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::vector<int16_t> heard_;
    std::thread thread_;
};

class SpurtRelayTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(relay.ready());
        speaker = std::make_unique<SpurtClient>(kSpeaker, media(), SourceContext{&capture, nullptr});
        SourceContext listening;
        listening.playout = &playout;
        listening.trigger = &trigger;
        listener = std::make_unique<SpurtClient>(kListener, media(), listening);
        ASSERT_TRUE(speaker->ok() && listener->ok());
        ASSERT_TRUE(known(kSpeaker) && known(kListener));
    }
    void TearDown() override {
        listener.reset();
        speaker.reset();
    }

    NetAddress media() const { return NetAddress(relay.address(), relay.basePort()); }
    bool known(uint32_t uin) {
        return eventually([&] { return !relay.memberAddress(uin, relay.basePort()).empty(); });
    }
    // RTP packets of the speaker the relay got, and those it passed on.
    size_t rtpPackets(bool passedOn) {
        size_t n = 0;
        for (const RelayRecord& r : relay.log()) {
            n += r.kind == "rtp" && (!passedOn || !r.to.empty());
        }
        return n;
    }

    // Talks blocks 10 ms blocks of speech and releases.
    void talk(size_t blocks, uint32_t ssrc) {
        speaker->press(kGroup, ssrc);
        ASSERT_TRUE(eventually([&] { return capture.blocksFed() == blocks; }));
        speaker->release();
    }

    // What was said in the first blocks 10 ms blocks of speech.
    static std::vector<int16_t> said(const std::vector<int16_t>& speech, size_t blocks) {
        return std::vector<int16_t>(speech.begin(),
                                    speech.begin() + static_cast<long>(blocks * kBlockSamples));
    }

    media_test::LogCapture logs;
    MediaRelay relay{"", R"({"groups": {"9": [6, 7, 8]}})"};
    const std::vector<int16_t> speech = media_test::speechLike(8000, 3.0, 41);
    FakeCapture capture{speech, 200, 10};
    FakePlayout playout;
    TimerTrigger trigger{1000, false};
    std::unique_ptr<SpurtClient> speaker;
    std::unique_ptr<SpurtClient> listener;
};

TEST_F(SpurtRelayTest, SpurtIsHeardAndEndsWithItsEndPackets) {
    FakeRender render(playout);
    talk(200, 0x1001);
    ASSERT_TRUE(eventually([&] { return listener->raised().size() == 1 && listener->idle(); }));
    EXPECT_EQ(listener->raised(), std::vector<uint32_t>{0x1001});
    EXPECT_EQ(playout.stops.load(), 1);
    EXPECT_TRUE(logs.has("receive eof packer,  close ioq write"));

    // Every 100 ms of what was said is heard, the first and the last too.
    const FoundWindows windows = windowsIn(said(speech, 200), render.heard(), 800);
    EXPECT_GE(windows.withSound(), 12);
    EXPECT_GE(windows.found() * 10, windows.withSound() * 9)
        << windows.found() << " of " << windows.withSound();
    EXPECT_TRUE(windows.first());
    EXPECT_TRUE(windows.last());
}

// Packets lost, sent twice and held back to be swapped (the talker speaks
// five times faster than real time, so his packets come close enough to be
// swapped in pairs): the repeats are dropped and an overtaken packet takes
// its place, so every voice packet that came through plays once, in order,
// and the spurt still ends. Swapping stops before the release: an end
// packet that overtakes the last voice packet ends the spurt before it. The
// listener plays the spurt once all of it has come, so no packet's turn
// passes before its swapped partner arrives.
TEST_F(SpurtRelayTest, LossRepeatsAndReorderingPlayInOrderOnce) {
    relay.configure(
        QJsonObject{{"drop_rate", 0.1}, {"duplicate", true}, {"reorder", true}, {"seed", 5}});
    capture.setPace(2);
    speaker->press(kGroup, 0x2002);
    ASSERT_TRUE(eventually([&] { return capture.blocksFed() == 200; }));
    relay.configure(QJsonObject{{"reorder", false}});
    speaker->release();
    const std::string endCame = "udp recv, remoteaddr " + relay.address() + ":" +
                                std::to_string(relay.basePort()) + ", len=128";
    ASSERT_TRUE(eventually([&] { return logs.has(endCame); }));
    FakeRender render(playout);
    ASSERT_TRUE(eventually([&] { return !listener->raised().empty() && listener->idle(); }));
    EXPECT_EQ(listener->raised().front(), 0x2002u);
    const std::vector<int16_t> played = render.heard();
    const FoundWindows heard = windowsIn(played, said(speech, 200), 800);
    EXPECT_GE(heard.found(), 4);
    EXPECT_TRUE(heard.inOrder()) << "nothing twice, nothing out of order";

    // The voice packets that came through, by sequence number (marker and
    // payload type in the second byte); the first after the three start
    // packets carries the first 200 ms.
    std::set<uint16_t> cameThrough;
    for (const RelayRecord& r : relay.log()) {
        if (r.kind == "rtp" && !r.to.empty() && r.hex.size() >= 8 &&
            std::stoi(r.hex.substr(2, 2), nullptr, 16) == 96) {
            cameThrough.insert(static_cast<uint16_t>(std::stoi(r.hex.substr(4, 4), nullptr, 16)));
        }
    }
    ASSERT_GE(cameThrough.size(), 7u);
    long before = -1;
    for (uint16_t seq : cameThrough) {
        ASSERT_TRUE(seq >= 3 && seq <= 12) << seq;
        const auto first = speech.begin() + (seq - 3) * 1600;
        const FoundWindows windows =
            windowsIn(std::vector<int16_t>(first, first + 1600), played, 800);
        EXPECT_EQ(windows.found(), windows.withSound()) << "packet " << seq << " not played";
        for (long at : windows.at) {
            if (at >= 0) {
                EXPECT_GT(at, before) << "packet " << seq << " out of order";
                before = at;
            }
        }
    }
}

// A second talker presses while the first is heard and has said all, his
// end packets included, before the first is done: his packets wait at the
// listener's endpoint and raise his spurt once the first one's is gone, and
// he is heard whole, after the first. The listener's endpoint clock stands
// still, so what waits never ages out however slow the machine.
TEST_F(SpurtRelayTest, ATalkerWhoSpokeDuringAnotherIsHeardAfterIt) {
    listener.reset();
    SourceContext listening;
    listening.playout = &playout;
    listening.trigger = &trigger;
    listener = std::make_unique<SpurtClient>(kListener, media(), listening,
                                             [] { return int64_t{1000000}; });
    const std::vector<int16_t> secondSpeech = media_test::speechLike(8000, 1.0, 77);
    FakeCapture secondCapture{secondSpeech, 40, 10};
    SpurtClient second(kSecond, media(), SourceContext{&secondCapture, nullptr});
    ASSERT_TRUE(listener->ok() && second.ok());
    ASSERT_TRUE(known(kListener) && known(kSecond));
    FakeRender render(playout);

    speaker->press(kGroup, 0x4004);
    ASSERT_TRUE(eventually([&] { return listener->raised().size() == 1; }));
    second.press(kGroup, 0x5005);
    ASSERT_TRUE(eventually([&] { return secondCapture.blocksFed() == 40; }));
    second.release();
    ASSERT_TRUE(eventually([&] { return capture.blocksFed() == 100; }));
    EXPECT_FALSE(listener->idle()) << "the second talker had to wait";
    speaker->release();
    ASSERT_TRUE(eventually([&] { return listener->raised().size() == 2 && listener->idle(); }));
    EXPECT_EQ(listener->raised(), (std::vector<uint32_t>{0x4004, 0x5005}));

    const std::vector<int16_t> heard = render.heard();
    const FoundWindows first = windowsIn(said(speech, 100), heard, 800);
    const FoundWindows then = windowsIn(said(secondSpeech, 40), heard, 800);
    for (const FoundWindows* w : {&first, &then}) {
        EXPECT_GE(w->found() * 10, w->withSound() * 9) << w->found() << " of " << w->withSound();
        EXPECT_TRUE(w->first());
        EXPECT_TRUE(w->last());
    }
    EXPECT_LT(first.at.back(), then.at.front()) << "the second talker is heard after the first";
}

// The end packets never come: the write time-out ends the spurt. Its ticks
// are run here: the first after the last packet clears the mark, the fourth
// fires.
TEST_F(SpurtRelayTest, SpurtWithoutEndPacketsEndsByItsWriteTimeOut) {
    speaker->press(kGroup, 0x3003);
    ASSERT_TRUE(eventually([&] { return capture.blocksFed() == 200; }));
    // Three start packets and ten voice packets went through.
    ASSERT_TRUE(eventually([&] { return rtpPackets(true) == 13; }));
    relay.configure(QJsonObject{{"drop_burst", 3}});
    speaker->release();
    ASSERT_TRUE(eventually([&] { return rtpPackets(false) == 16; }));
    EXPECT_EQ(rtpPackets(true), 13u);

    FakeRender render(playout);
    ASSERT_TRUE(eventually([&] { return render.heard().size() >= 16000; }));
    EXPECT_FALSE(listener->idle());
    for (int tick = 0; tick < 4; ++tick) {
        trigger.runPass();
    }
    EXPECT_TRUE(logs.has("IOQueue write timeout , count=2"));
    ASSERT_TRUE(eventually([&] { return listener->idle(); }));
    EXPECT_TRUE(logs.has("feed pcm no more data"));
}

}  // namespace
