// Talk spurts between two clients through the stand-in media relay on
// 127.0.0.x: each client has its own endpoint, event loop and scheduler; the
// speaker's capture is a fake that hands over speech in real time, the
// listener's playout a fake pulled every 10 ms by a render thread.
#include <gtest/gtest.h>

#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "spurt_client.h"
#include "spurt_fakes.h"
#include "support/media_relay.h"

namespace {

using namespace voice_test;

constexpr uint32_t kGroup = 9;
constexpr uint32_t kSpeaker = 7;
constexpr uint32_t kListener = 8;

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

    // Of the 100 ms windows of what was heard that carry sound, how many
    // are found in what was said.
    static int matchingWindows(const std::vector<int16_t>& heard, const std::vector<int16_t>& said,
                               int* compared) {
        *compared = 0;
        int matched = 0;
        for (size_t at = 0; at + 800 <= heard.size(); at += 800) {
            const std::vector<int16_t> part(heard.begin() + static_cast<long>(at),
                                            heard.begin() + static_cast<long>(at + 800));
            if (media_test::rms(part) < 300) {
                continue;
            }
            ++*compared;
            matched += media_test::align(part, said).correlation > 0.8;
        }
        return matched;
    }

    media_test::LogCapture logs;
    MediaRelay relay{"", R"({"groups": {"9": [7, 8]}})"};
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

    const std::vector<int16_t> heard = render.heard();
    EXPECT_GE(heard.size(), 16000u);
    int compared = 0;
    const int matched = matchingWindows(heard, speech, &compared);
    EXPECT_GE(compared, 12);
    EXPECT_GE(matched * 10, compared * 8) << matched << " of " << compared;
}

// One copy in ten lost and every two swapped: the spurt still plays, and
// still ends.
TEST_F(SpurtRelayTest, LossAndReorderingStillPlay) {
    relay.configure(QJsonObject{{"drop_rate", 0.1}, {"reorder", true}, {"seed", 5}});
    FakeRender render(playout);
    talk(200, 0x2002);
    ASSERT_TRUE(eventually([&] { return !listener->raised().empty() && listener->idle(); }));
    EXPECT_EQ(listener->raised().front(), 0x2002u);
    const std::vector<int16_t> heard = render.heard();
    int compared = 0;
    const int matched = matchingWindows(heard, speech, &compared);
    EXPECT_GE(compared, 8);
    EXPECT_GE(matched * 10, compared * 7) << matched << " of " << compared;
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
