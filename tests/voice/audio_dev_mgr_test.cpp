#include "voice/audio_dev_mgr.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_ring_buffer.h"
#include "media/log_capture.h"
#include "rtc_base/logging.h"
#include "voice/device_keeper.h"
#include "voice/stream_play_scheduler.h"
#include "media/media_test_util.h"
#include "scheduler_fakes.h"
#include "sound_server.h"

namespace {

using namespace voice_test;

constexpr int kBlock = AudioDevMgr::kBlockBytes;
constexpr int kBlockSamples = kBlock / 2;
constexpr AudioFormat kVoice{2, 1, 8000};

std::vector<uint8_t> bytesOf(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<int16_t> samplesOf(const uint8_t* data, size_t size) {
    std::vector<int16_t> samples(size / 2);
    std::memcpy(samples.data(), data, samples.size() * 2);
    return samples;
}

// A player that runs a script: on each feed it writes what its next step
// gives (possibly nothing) into the ring.
class ScriptedFeeder : public PCMFeeder {
public:
    using Step = std::function<std::vector<uint8_t>(uint64_t feedIndex, const ByteRingBuffer& ring)>;
    explicit ScriptedFeeder(Step step) : step_(std::move(step)) {}
    bool feed(ByteRingBuffer& ring) override {
        const std::vector<uint8_t> bytes = step_(feeds_.fetch_add(1), ring);
        if (!bytes.empty()) {
            ring.write(bytes.data(), bytes.size());
        }
        return true;
    }
    uint64_t feeds() const { return feeds_.load(); }

private:
    Step step_;
    std::atomic<uint64_t> feeds_{0};
};

// Plays samples 10 ms at a time, then nothing.
ScriptedFeeder::Step playing(std::vector<int16_t> samples) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(bytesOf(samples));
    auto at = std::make_shared<size_t>(0);
    return [bytes, at](uint64_t, const ByteRingBuffer&) {
        const size_t n = std::min<size_t>(kBlock, bytes->size() - *at);
        std::vector<uint8_t> out(bytes->begin() + *at, bytes->begin() + *at + n);
        *at += n;
        return out;
    };
}

// Keeps every block it is given; after close() any further block is a fault.
class CollectingConsumer : public PCMConsumer {
public:
    bool consume(std::shared_ptr<AudioFrame> frame) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            ++late_;
        }
        formats_.push_back(frame->format);
        sizes_.push_back(frame->size);
        const auto s = samplesOf(frame->data.get(), frame->size);
        samples_.insert(samples_.end(), s.begin(), s.end());
        return true;
    }
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    size_t blocks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizes_.size();
    }
    int late() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return late_;
    }
    std::vector<int16_t> samples() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }
    bool allVoiceBlocks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < sizes_.size(); ++i) {
            const AudioFormat& f = formats_[i];
            if (sizes_[i] != kBlock || f.bytes_per_sample != 2 || f.channels != 1 ||
                f.sample_rate != 8000) {
                return false;
            }
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    int late_ = 0;
    std::vector<AudioFormat> formats_;
    std::vector<uint64_t> sizes_;
    std::vector<int16_t> samples_;
};

// A fresh manager for every test, over the process's sound server.
class AudioDevMgrTest : public testing::Test {
protected:
    void SetUp() override {
        server_ = &soundServer();
        ASSERT_TRUE(server_->running());
        manager = std::make_unique<AudioDevMgr>(PlayoutAllowance::none());
        manager->setHooks(&hooks);
    }
    void TearDown() override {
        if (manager) {
            manager->stopRecord();
            manager->stopPlay();
            manager->releasePlayer();
        }
        manager.reset();
        server_->stopFeed();
    }

    // One block through the playout pull alone; empty for silence.
    std::vector<uint8_t> pull() {
        std::vector<uint8_t> block(kBlock, 0xAA);
        int32_t length = 0;
        const bool silence = manager->readPlayout(block.data(), &length);
        EXPECT_EQ(length, kBlock);
        if (silence) {
            EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; }));
            return {};
        }
        return block;
    }

    // The server hangs (stopped), and the player asks for playout: the
    // keeper's start waits on the server.
    void startPlayoutOnAHangingServer(PCMFeeder& feeder) {
        DeviceKeeper& keeper = manager->keeperForTest();
        ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
        ASSERT_TRUE(manager->aquirePlayer(&feeder));
        manager->startPlay();
        ASSERT_TRUE(eventually([&] { return keeper.callsStarted() > keeper.callsFinished(); }));
    }

    // The stopped server answers 2.2 s on (within a start's own waits):
    // whether the player was judged stalled meanwhile.
    bool stalledWhileTheServerAnswersIn2200Ms() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2200);
        bool stalled = false;
        while (std::chrono::steady_clock::now() < until) {
            stalled = stalled || manager->playerStalled();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(kill(server_->pid(), SIGCONT), 0);
        return stalled;
    }

    // Lets go of the player on the way out of a test, before the feeders
    // declared ahead of it: the render thread runs on after the test.
    struct PlayerHold {
        AudioDevMgr* manager;
        ~PlayerHold() {
            manager->stopPlay();
            manager->releasePlayer();
        }
    };

    PulseServer* server_ = nullptr;
    media_test::LogCapture logs;
    Journal journal;
    FakeHooks hooks{journal};
    std::unique_ptr<AudioDevMgr> manager;
};

TEST_F(AudioDevMgrTest, OnePlayerHoldsTheDeviceUntilReleased) {
    ScriptedFeeder first([](uint64_t, const ByteRingBuffer&) { return std::vector<uint8_t>(kBlock, 1); });
    ScriptedFeeder second([](uint64_t, const ByteRingBuffer&) { return std::vector<uint8_t>(kBlock, 2); });
    ASSERT_TRUE(manager->aquirePlayer(&first));
    EXPECT_FALSE(manager->aquirePlayer(&second));
    EXPECT_TRUE(logs.records("error").find("AudioDevMgr aquirePlayer failed, device occupied !!!") !=
                std::string::npos);
    EXPECT_EQ(pull(), std::vector<uint8_t>(kBlock, 1));

    // Stopped: silence and the speak state 0, but the device stays taken.
    manager->stopPlay();
    EXPECT_TRUE(logs.has("AudioDevMgr::stopPlay"));
    EXPECT_TRUE(journal.has("speakState:0"));
    EXPECT_TRUE(pull().empty());
    EXPECT_FALSE(manager->aquirePlayer(&second));

    manager->releasePlayer();
    ASSERT_TRUE(manager->aquirePlayer(&second));
    EXPECT_EQ(pull(), std::vector<uint8_t>(kBlock, 2));
}

TEST_F(AudioDevMgrTest, PartialBlockWaitsInTheRingForTheRest) {
    std::vector<uint8_t> head(100), tail(60);
    for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(i + 1);
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(200 + i);
    ScriptedFeeder feeder([&](uint64_t index, const ByteRingBuffer&) {
        return index == 0 ? head : index == 1 ? tail : std::vector<uint8_t>{};
    });
    ASSERT_TRUE(manager->aquirePlayer(&feeder));
    EXPECT_TRUE(pull().empty());
    std::vector<uint8_t> expected = head;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(pull(), expected);
    EXPECT_TRUE(pull().empty());
}

TEST_F(AudioDevMgrTest, PlayerStartsWithAnEmptyRing) {
    ScriptedFeeder leftover([](uint64_t, const ByteRingBuffer&) { return std::vector<uint8_t>(100, 7); });
    ASSERT_TRUE(manager->aquirePlayer(&leftover));
    EXPECT_TRUE(pull().empty());
    manager->stopPlay();
    manager->releasePlayer();

    ScriptedFeeder next([](uint64_t, const ByteRingBuffer&) { return std::vector<uint8_t>(kBlock, 9); });
    ASSERT_TRUE(manager->aquirePlayer(&next));
    EXPECT_EQ(pull(), std::vector<uint8_t>(kBlock, 9));
}

// A render tick between taking the device and starting playout decodes the
// first packet; starting must not throw away what is left of it.
TEST_F(AudioDevMgrTest, FirstPacketPulledBeforeTheStartIsKept) {
    std::atomic<int64_t> ringAfterStart{-1};
    ScriptedFeeder feeder([&](uint64_t index, const ByteRingBuffer& ring) {
        if (index == 1) {
            ringAfterStart.store(static_cast<int64_t>(ring.size()));
        }
        return index == 0 ? std::vector<uint8_t>(3200, 5) : std::vector<uint8_t>{};
    });
    ASSERT_TRUE(manager->aquirePlayer(&feeder));
    EXPECT_EQ(pull(), std::vector<uint8_t>(kBlock, 5));
    manager->startPlay();
    EXPECT_TRUE(logs.has("AudioDevMgr::startPlay"));
    // The next pull (the test's or the device's) finds the rest of it.
    pull();
    ASSERT_TRUE(eventually([&] { return ringAfterStart.load() >= 0; }));
    EXPECT_EQ(ringAfterStart.load(), 3200 - kBlock);
    // The render thread runs on: it must let go of the feeder first.
    manager->stopPlay();
    manager->releasePlayer();
}

// A player that follows a script, one 10 ms block a feed while the ring is
// empty (as a heard spurt decodes only while the ring runs low): a positive
// step gives that many blocks of audio, a negative one that many feeds of
// nothing (the ring runs dry), then nothing for good.
ScriptedFeeder::Step blocksAndGaps(std::vector<int> script) {
    auto feeds = std::make_shared<std::vector<bool>>();
    for (int step : script) {
        feeds->insert(feeds->end(), static_cast<size_t>(std::abs(step)), step > 0);
    }
    auto at = std::make_shared<size_t>(0);
    return [feeds, at](uint64_t, const ByteRingBuffer& ring) {
        if (ring.size() >= static_cast<uint64_t>(kBlock)) {
            return std::vector<uint8_t>{};
        }
        const bool audio = *at < feeds->size() && (*feeds)[*at];
        ++*at;
        return audio ? std::vector<uint8_t>(kBlock, 3) : std::vector<uint8_t>{};
    };
}

// A new player's first audio waits the allowance in the ring before it is
// played: room for its next packets to come a little late.
TEST_F(AudioDevMgrTest, NewPlayersFirstAudioWaitsTheAllowance) {
    manager.reset();
    manager = std::make_unique<AudioDevMgr>(PlayoutAllowance{40, 10, 100, 3});
    ScriptedFeeder feeder([](uint64_t index, const ByteRingBuffer&) {
        return index == 0 ? std::vector<uint8_t>(3200, 5) : std::vector<uint8_t>{};
    });
    ASSERT_TRUE(manager->aquirePlayer(&feeder));
    // Four blocks of the device (40 ms) of silence, then the audio, which
    // plays on without waiting again.
    for (int block = 0; block < 4; ++block) {
        EXPECT_TRUE(pull().empty()) << block;
    }
    EXPECT_EQ(pull(), std::vector<uint8_t>(kBlock, 5));
    EXPECT_EQ(pull(), std::vector<uint8_t>(kBlock, 5));
}

struct GapCase {
    const char* name;
    std::vector<int> script;
    int32_t allowanceAfter;
};

void PrintTo(const GapCase& c, std::ostream* os) {
    *os << c.name;
}

class AllowanceGapTest : public AudioDevMgrTest, public testing::WithParamInterface<GapCase> {};

// The ring running dry inside a player's audio, and the audio coming back:
// a gap shorter than 10 blocks was a late packet, which came that much later
// than the player's audio before it had allowed for, and the player needed
// that much more (gaps add up: after one, everything plays that much
// later); a longer one was a lost packet, and the running dry at the end of
// the audio is no gap at all. The allowance is then what the player needed.
TEST_P(AllowanceGapTest, AllowanceGrowsByTheGapOfALatePacket) {
    const GapCase& c = GetParam();
    manager.reset();
    manager = std::make_unique<AudioDevMgr>(PlayoutAllowance{0, 0, 100, 3});
    ScriptedFeeder feeder(blocksAndGaps(c.script));
    ASSERT_TRUE(manager->aquirePlayer(&feeder));
    int steps = 0;
    for (int step : c.script) {
        steps += std::abs(step);
    }
    for (int i = 0; i < steps + 5; ++i) {
        pull();
    }
    manager->stopPlay();
    manager->releasePlayer();
    EXPECT_EQ(manager->playoutAllowanceMs(), c.allowanceAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, AllowanceGapTest,
    testing::Values(GapCase{"LatePacket", {5, -3, 5}, 30},
                    GapCase{"TwoLatePackets", {5, -2, 5, -4, 5}, 60},
                    GapCase{"LongestLateGap", {5, -9, 5}, 90},
                    GapCase{"LostPacket", {5, -10, 5}, 0},
                    GapCase{"EndOfTheAudio", {5, -3}, 0},
                    GapCase{"CappedAtTheMost", {5, -9, 5, -9, 5}, 100}),
    [](const testing::TestParamInfo<GapCase>& info) { return info.param.name; });

// A player whose 200 ms packets (20 blocks of audio each) come lateMs after
// their due time, counted from the first (-1: lost); like a heard spurt, it
// decodes one packet a feed, and only while the ring holds 100 ms or less.
// Each feed is one 10 ms tick of the device.
ScriptedFeeder::Step packetsComing(std::vector<int> lateMs) {
    auto next = std::make_shared<size_t>(0);
    return [lateMs, next](uint64_t tick, const ByteRingBuffer& ring) {
        while (*next < lateMs.size() && lateMs[*next] < 0) {
            ++*next;
        }
        if (*next >= lateMs.size() || ring.size() > 1600 ||
            tick < *next * 20 + static_cast<uint64_t>(lateMs[*next] / 10)) {
            return std::vector<uint8_t>{};
        }
        ++*next;
        return std::vector<uint8_t>(20 * kBlock, 4);
    };
}

struct RecentCase {
    const char* name;
    std::vector<std::vector<int>> players;  // each player's packets
    std::vector<int32_t> allowanceAfter;   // after each player
};

void PrintTo(const RecentCase& c, std::ostream* os) {
    *os << c.name;
}

class RecentPlayersTest : public AudioDevMgrTest, public testing::WithParamInterface<RecentCase> {};

// The allowance is the most that the last three players needed, rounded up to
// a block, from 10 to 100 ms: one late packet lifts it for the next three
// players only; a link whose packets are late every time keeps it where it
// needs it, with no dry run after the first; one on time lowers it to its
// floor; a lost packet asks for nothing.
TEST_P(RecentPlayersTest, AllowanceIsTheMostTheRecentPlayersNeeded) {
    const RecentCase& c = GetParam();
    manager.reset();
    manager = std::make_unique<AudioDevMgr>(PlayoutAllowance{20, 10, 100, 3});
    std::vector<int32_t> allowances;
    for (const std::vector<int>& packets : c.players) {
        ScriptedFeeder feeder(packetsComing(packets));
        ASSERT_TRUE(manager->aquirePlayer(&feeder));
        for (size_t tick = 0; tick < packets.size() * 20 + 40; ++tick) {
            pull();
        }
        manager->stopPlay();
        manager->releasePlayer();
        allowances.push_back(manager->playoutAllowanceMs());
    }
    EXPECT_EQ(allowances, c.allowanceAfter);
}

const std::vector<int> kOnTime{0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Players, RecentPlayersTest,
    testing::Values(
        RecentCase{"OnTimeLowersItToTheFloor", {kOnTime, kOnTime}, {10, 10}},
        RecentCase{"OneLatePacketLiftsItForThreePlayersOnly",
                   {kOnTime, {0, 0, 90, 0, 0}, kOnTime, kOnTime, kOnTime},
                   {10, 90, 90, 90, 10}},
        RecentCase{"LateEveryTimeKeepsWhatItNeeds",
                   {{0, 30, 0, 0}, {0, 30, 0, 0}, {0, 0, 30, 0}, {0, 30, 0, 0}, {0, 30, 0, 0}},
                   {30, 30, 30, 30, 30}},
        RecentCase{"LateGapsAddUpToTheMost", {{0, 90, 180, 180}}, {100}},
        RecentCase{"LostPacketAsksForNothing", {{0, -1, 0, 0}}, {10}},
        RecentCase{"OnePacketTellsNothing", {{0}, {0}}, {20, 20}}),
    [](const testing::TestParamInfo<RecentCase>& info) { return info.param.name; });

// Playout is started for a player without the starter waiting for it, and
// started again when it ended with its sound server, once the server is back,
// without another start: the player's spurt plays on.
TEST_F(AudioDevMgrTest, PlayoutOfAHeldPlayerIsStartedAgainWhenItsServerIsBack) {
    ScriptedFeeder feeder([](uint64_t, const ByteRingBuffer&) { return std::vector<uint8_t>{}; });
    const PlayerHold hold{manager.get()};
    ASSERT_TRUE(manager->aquirePlayer(&feeder));
    manager->startPlay();
    ASSERT_TRUE(eventually([&] { return manager->playoutRunning(); }));
    server_->stop();
    ASSERT_TRUE(eventually([&] { return !manager->playoutRunning(); }));
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(eventually([&] { return manager->playoutRunning(); }));
    const uint64_t feeds = feeder.feeds();
    EXPECT_TRUE(eventually([&] { return feeder.feeds() > feeds + 10; }));
    EXPECT_EQ(logs.count("AudioDevMgr::startPlay"), 1);
}

// Nothing the voice engine calls waits on a sound server that hangs: with
// the keeper stuck in a start (the server stopped, so the stream's ready
// wait runs to its time-out), a player and a recorder come and go at once.
TEST_F(AudioDevMgrTest, StartsAndStopsNeverWaitOnAHangingServer) {
    ScriptedFeeder feeder([](uint64_t, const ByteRingBuffer&) { return std::vector<uint8_t>{}; });
    CollectingConsumer consumer;
    const PlayerHold hold{manager.get()};
    DeviceKeeper& keeper = manager->keeperForTest();
    ASSERT_NO_FATAL_FAILURE(startPlayoutOnAHangingServer(feeder));
    const uint64_t finished = keeper.callsFinished();
    manager->setComsumer(&consumer);
    EXPECT_TRUE(manager->startRecord());
    manager->stopRecord();
    manager->stopPlay();
    manager->releasePlayer();
    ASSERT_TRUE(manager->aquirePlayer(&feeder));
    manager->startPlay();
    // The device thread logs the failed start before it runs anything queued
    // behind it: a call that waited for it returned after that line.
    EXPECT_FALSE(logs.has("InitSpeaker failed")) << "a call waited for the device";
    EXPECT_EQ(keeper.callsFinished(), finished) << "a call waited for the device";
    ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
    EXPECT_TRUE(eventually([&] { return manager->playoutRunning(); }));
}

// A server that answers the first start of playout only after 2.2 s (within
// the start's own waits): the player is not stalled while the start is under
// way, nor while the sink takes its first blocks after it, and plays.
TEST_F(AudioDevMgrTest, APlayerIsNotStalledWhileItsPlayoutStartIsUnderWay) {
    ScriptedFeeder feeder([](uint64_t, const ByteRingBuffer&) { return std::vector<uint8_t>{}; });
    const PlayerHold hold{manager.get()};
    ASSERT_NO_FATAL_FAILURE(startPlayoutOnAHangingServer(feeder));
    const bool stalled = stalledWhileTheServerAnswersIn2200Ms();
    EXPECT_FALSE(stalled) << "stalled during its start";
    ASSERT_TRUE(eventually([&] { return feeder.feeds() > 20; }));
    EXPECT_FALSE(manager->playerStalled());
    EXPECT_FALSE(logs.has("has asked for no audio"));
}

// The same server, slow to answer (2.2 s, within a start's own waits), while
// the talker presses: his capture start comes first on the keeper's thread,
// and the player who asks for playout meanwhile waits behind it. A start
// that has not begun yet because another is under way is no stall either.
TEST_F(AudioDevMgrTest, APlayerIsNotStalledWhileItsPlayoutStartWaitsBehindACaptureStart) {
    ScriptedFeeder feeder([](uint64_t, const ByteRingBuffer&) { return std::vector<uint8_t>{}; });
    CollectingConsumer consumer;
    struct RecordHold {
        AudioDevMgr* manager;
        ~RecordHold() { manager->stopRecord(); }
    } recordHold{manager.get()};
    const PlayerHold hold{manager.get()};
    DeviceKeeper& keeper = manager->keeperForTest();
    ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
    manager->setComsumer(&consumer);
    ASSERT_TRUE(manager->startRecord());
    ASSERT_TRUE(eventually([&] { return keeper.callsStarted() > keeper.callsFinished(); }));
    ASSERT_TRUE(manager->aquirePlayer(&feeder));
    manager->startPlay();
    const bool stalled = stalledWhileTheServerAnswersIn2200Ms();
    EXPECT_FALSE(stalled) << "stalled while its start waited behind the capture start";
    ASSERT_TRUE(eventually([&] { return feeder.feeds() > 20; }));
    EXPECT_FALSE(manager->deviceStalled());
}

// A sound server that hangs (stopped) asks a player for nothing: after
// kStallMs the player is stalled, and its source lets go of the device. One
// error line tells of it, however many players stall; one more line tells
// when the device asks again.
TEST_F(AudioDevMgrTest, PlayerOfAHangingServerStallsAndTheStallIsLoggedOnce) {
    ScriptedFeeder first([](uint64_t, const ByteRingBuffer&) { return std::vector<uint8_t>{}; });
    ScriptedFeeder second([](uint64_t, const ByteRingBuffer&) { return std::vector<uint8_t>{}; });
    const PlayerHold hold{manager.get()};
    ASSERT_TRUE(manager->aquirePlayer(&first));
    manager->startPlay();
    ASSERT_TRUE(eventually([&] { return first.feeds() > 20; }));
    EXPECT_FALSE(manager->playerStalled());

    ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
    EXPECT_FALSE(manager->deviceStalled());
    ASSERT_TRUE(eventually([&] { return manager->playerStalled(); }));
    manager->stopPlay();
    manager->releasePlayer();
    EXPECT_TRUE(manager->deviceStalled()) << "once released, the stall is forgotten";
    ASSERT_TRUE(manager->aquirePlayer(&second));
    manager->startPlay();
    ASSERT_TRUE(eventually([&] { return manager->playerStalled(); }));
    ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
    ASSERT_TRUE(eventually([&] { return second.feeds() > 20; }));
    EXPECT_FALSE(manager->playerStalled());
    EXPECT_FALSE(manager->deviceStalled());
    EXPECT_TRUE(logs.has("the sound device asks for audio again"));
    const std::string errors = logs.records("error");
    size_t stalls = 0;
    for (size_t at = errors.find("has asked for no audio"); at != std::string::npos;
         at = errors.find("has asked for no audio", at + 1)) {
        ++stalls;
    }
    EXPECT_EQ(stalls, 1u) << errors;
}

// A sound server gone for good: every heard spurt's player asks for
// playout, stalls and ends; the device is tried again at the keeper's rate,
// not once a player or a packet. The whole outage logs one error (the end
// of the playout stream) and, once the server is back, one line that says so.
TEST_F(AudioDevMgrTest, ServerGoneForGoodLogsOneErrorAndOneLineWhenBack) {
    ScriptedFeeder feeder([](uint64_t, const ByteRingBuffer&) { return std::vector<uint8_t>{}; });
    const PlayerHold hold{manager.get()};
    auto hear = [&] {
        ASSERT_TRUE(manager->aquirePlayer(&feeder));
        manager->startPlay();
        ASSERT_TRUE(eventually([&] { return manager->playerStalled(); }));
        manager->stopPlay();
        manager->releasePlayer();
    };
    ASSERT_TRUE(manager->aquirePlayer(&feeder));
    manager->startPlay();
    ASSERT_TRUE(eventually([&] { return manager->playoutRunning(); }));
    manager->stopPlay();
    manager->releasePlayer();
    logs.clear();
    server_->stop();
    const auto gone = std::chrono::steady_clock::now();
    for (int spurt = 0; spurt < 3; ++spurt) {
        hear();
    }
    // Three starts in the first second, then one a second at most.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - gone).count() + 1;
    const int failed = manager->keeperForTest().playoutFailures();
    EXPECT_GE(failed, 2);
    EXPECT_LE(failed, 3 + seconds) << "in " << seconds << " s";
    const std::string errors = logs.records("error");
    EXPECT_EQ(errors.rfind("pulse_playout: the stream ended: ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;

    // No spurt is raised while the device stalls, so nobody asks for
    // playout: it is kept wanted, and back with its server, without a player.
    EXPECT_TRUE(manager->deviceStalled());
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(eventually([&] { return !manager->deviceStalled(); }));
    ASSERT_TRUE(manager->aquirePlayer(&feeder));
    manager->startPlay();
    ASSERT_TRUE(eventually([&] { return feeder.feeds() > 20; }));
    EXPECT_EQ(logs.count("playout started again after"), 1);
    EXPECT_EQ(logs.records("error"), errors);
}

TEST_F(AudioDevMgrTest, WithoutAPlayerSilenceIsPlayed) {
    AudioFramePtr out;
    manager->onPlayoutRequest(nullptr, out);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size, static_cast<uint64_t>(kBlock));
    EXPECT_EQ(out->format.sample_rate, 8000);
    EXPECT_EQ(out->format.channels, 1);
    const auto samples = samplesOf(out->data.get(), out->size);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; }));
}

TEST_F(AudioDevMgrTest, RecordModeIsLoggedEvenWhenUnchanged) {
    manager->setRecordMode(true);
    manager->setRecordMode(true);
    manager->setRecordMode(false);
    const std::string info = logs.records("info");
    EXPECT_NE(info.find("record mode changed, 0->1\n"), std::string::npos);
    EXPECT_NE(info.find("record mode changed, 1->1\n"), std::string::npos);
    EXPECT_NE(info.find("record mode changed, 1->0\n"), std::string::npos);
    EXPECT_EQ(manager->recordMode(), 0);
    // No talk-back recorder: it never reports idle time.
    manager->setRecordMode(true);
    EXPECT_EQ(manager->talkbackIdleMs(), 0);
}

TEST_F(AudioDevMgrTest, ConstructionSwitchesWebRtcLoggingOff) {
    manager.reset();
    rtc::LogMessage::LogToDebug(rtc::LS_INFO);
    manager = std::make_unique<AudioDevMgr>(PlayoutAllowance::none());
    EXPECT_EQ(rtc::LogMessage::GetLogToDebug(), rtc::LS_NONE);
}

// The scheduler sets the record mode as the engross id comes and goes.
TEST_F(AudioDevMgrTest, RecordModeFollowsTheSchedulersEngrossId) {
    StreamPlayScheduler scheduler(*manager);
    ASSERT_TRUE(scheduler.start(nullptr));
    scheduler.setEngross(12345);
    EXPECT_TRUE(eventually([&] { return manager->recordMode() == 1; }));
    scheduler.clearEngross();
    EXPECT_TRUE(eventually([&] { return manager->recordMode() == 0; }));
    // Logged once the mode is set: the scheduler's thread may not be there
    // yet when the mode is seen.
    EXPECT_TRUE(eventually([&] { return logs.has("record mode changed, 1->0"); }));
}

TEST_F(AudioDevMgrTest, CapturedAudioWithoutAConsumerIsDroppedUnprocessed) {
    const auto tone = media_test::tone(1000, 48000, 2, 0.01, 0.3);
    auto frame = std::make_shared<AudioFrame>(AudioFormat{2, 2, 48000},
                                              reinterpret_cast<const uint8_t*>(tone.data()),
                                              tone.size() * 2);
    manager->onRecordedFrame(nullptr, frame);
    EXPECT_EQ(frame->format.sample_rate, 48000);
    EXPECT_EQ(frame->size, tone.size() * 2);
    EXPECT_EQ(std::memcmp(frame->data.get(), tone.data(), frame->size), 0);
}

TEST_F(AudioDevMgrTest, RecordingNeedsAConsumerAndStartsOnce) {
    EXPECT_FALSE(manager->startRecord());
    EXPECT_NE(logs.records("error").find("not set _comsumer\n"), std::string::npos);
    CollectingConsumer consumer;
    manager->setComsumer(&consumer);
    ASSERT_TRUE(manager->startRecord());
    EXPECT_FALSE(manager->startRecord());
    EXPECT_NE(logs.records("error").find("wavein aleady start\n"), std::string::npos);
    manager->stopRecord();
    EXPECT_TRUE(logs.has("AudioDevMgr::stopRecord"));
}

// 48000 Hz mono tone blocks for the pipe source.
PulseServer::Generator toneBlocks(double hz) {
    return [hz](int16_t* block, uint64_t index) {
        for (size_t i = 0; i < PulseServer::kFeedBlockSamples; ++i) {
            const double t = static_cast<double>(index * PulseServer::kFeedBlockSamples + i) /
                             PulseServer::kRate;
            block[i] = static_cast<int16_t>(std::lround(0.3 * 32767 * std::sin(2 * M_PI * hz * t)));
        }
    };
}

TEST_F(AudioDevMgrTest, MicrophoneBlocksReachTheConsumerInTheVoiceFormat) {
    // Shared with the feed, which runs on past the end of this test.
    auto written = std::make_shared<std::atomic<uint64_t>>(0);
    server_->startFeed(toneBlocks(1000), [written](uint64_t index) { written->store(index + 1); });
    CollectingConsumer consumer;
    manager->setComsumer(&consumer);
    ASSERT_TRUE(manager->startRecord());
    ASSERT_TRUE(eventually([&] { return consumer.blocks() >= 60; }));
    manager->stopRecord();
    consumer.close();

    // Capture went on at the source: nothing more may reach the consumer.
    const uint64_t atStop = written->load();
    ASSERT_TRUE(eventually([&] { return written->load() >= atStop + 20; }));
    EXPECT_EQ(consumer.late(), 0);
    EXPECT_TRUE(consumer.allVoiceBlocks());
    std::vector<int16_t> samples = consumer.samples();
    samples.erase(samples.begin(), samples.begin() + 20 * kBlockSamples);
    EXPECT_NEAR(media_test::dominantHz(samples, 8000), 1000, 10);
}

// The device's capture stops on the keeper's thread some time after
// stopRecord; a block it still delivers meanwhile reaches nobody.
TEST_F(AudioDevMgrTest, NoBlockReachesAConsumerOnceStopRecordReturned) {
    CollectingConsumer consumer;
    manager->setComsumer(&consumer);
    ASSERT_TRUE(manager->startRecord());
    manager->stopRecord();
    consumer.close();
    const auto tone = media_test::tone(1000, 48000, 1, 0.01, 0.3);
    manager->onRecordedFrame(nullptr, std::make_shared<AudioFrame>(
                                          AudioFormat{2, 1, 48000},
                                          reinterpret_cast<const uint8_t*>(tone.data()),
                                          tone.size() * 2));
    EXPECT_EQ(consumer.late(), 0);
    EXPECT_EQ(consumer.blocks(), 0u);
}

TEST_F(AudioDevMgrTest, ReplacedConsumerGetsNoFurtherBlock) {
    server_->startFeed(toneBlocks(500));
    CollectingConsumer first, second;
    manager->setComsumer(&first);
    ASSERT_TRUE(manager->startRecord());
    ASSERT_TRUE(eventually([&] { return first.blocks() >= 10; }));
    manager->setComsumer(&second);
    first.close();
    ASSERT_TRUE(eventually([&] { return second.blocks() >= 20; }));
    manager->stopRecord();
    EXPECT_EQ(first.late(), 0);
}

TEST_F(AudioDevMgrTest, PlayerIsHeardOnTheSink) {
    const std::vector<int16_t> speech = media_test::speechLike(8000, 3.0, 5);
    ScriptedFeeder feeder(playing(speech));
    ASSERT_TRUE(manager->aquirePlayer(&feeder));
    manager->startPlay();
    MonitorRecorder recorder(*server_);
    ASSERT_TRUE(recorder.recording());
    const uint64_t blocks = speech.size() / kBlockSamples;
    ASSERT_TRUE(eventually([&] { return feeder.feeds() >= blocks + 30; }));
    const std::vector<int16_t> heard = media_test::channelOf(recorder.stop(), 2, 0);
    manager->stopPlay();
    manager->releasePlayer();

    // Windows of 100 ms of what the sink played, each found in what was sent
    // (gain control shapes the level, not the waveform within a window). A
    // loaded machine may drop a block here and there: most windows match.
    const std::vector<int16_t> sent = media_test::resampleMono(speech, 8000, PulseServer::kRate);
    const size_t window = PulseServer::kRate / 10;
    const size_t onset = media_test::firstAbove(heard, 500);
    int compared = 0;
    int matched = 0;
    for (size_t at = onset + window; at + window <= heard.size() && compared < 8; at += window * 2) {
        const std::vector<int16_t> part(heard.begin() + static_cast<long>(at),
                                        heard.begin() + static_cast<long>(at + window));
        if (media_test::rms(part) < 300) {
            continue;
        }
        ++compared;
        if (media_test::align(part, sent).correlation > 0.9) {
            ++matched;
        }
    }
    EXPECT_GE(compared, 4);
    EXPECT_GE(matched * 2, compared) << matched << " of " << compared << " windows matched";
}

struct FarEndCase {
    const char* name;
    bool recordMode;
    int playerBytes;  // per feed; -1: no player
    bool fed;
};

void PrintTo(const FarEndCase& c, std::ostream* os) {
    *os << c.name;
}

class FarEndTest : public AudioDevMgrTest, public testing::WithParamInterface<FarEndCase> {};

// A fresh filter rebuilds its echo canceller on the first far-end block it is
// fed (its previous one is "long ago"), which tells whether a block was fed.
TEST_P(FarEndTest, EchoCancellerHearsOnlyPlayedAudioInRecordMode1) {
    const FarEndCase& c = GetParam();
    manager->setRecordMode(c.recordMode);
    ScriptedFeeder feeder([&](uint64_t, const ByteRingBuffer&) {
        return std::vector<uint8_t>(static_cast<size_t>(std::max(c.playerBytes, 0)), 0x40);
    });
    if (c.playerBytes >= 0) {
        ASSERT_TRUE(manager->aquirePlayer(&feeder));
    }
    const int before = logs.count("apm module init");
    AudioFramePtr out;
    manager->onPlayoutRequest(nullptr, out);
    ASSERT_TRUE(out);
    EXPECT_EQ(logs.count("apm module init") - before, c.fed ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, FarEndTest,
    testing::Values(FarEndCase{"AudioInMode1", true, kBlock, true},
                    FarEndCase{"AudioInMode0", false, kBlock, false},
                    FarEndCase{"NoPlayerInMode1", true, -1, false},
                    FarEndCase{"TooLittleAudioInMode1", true, kBlock / 2, false}),
    [](const testing::TestParamInfo<FarEndCase>& info) { return info.param.name; });

// The microphone hears the speaker 60 ms late at half the level. Played and
// captured blocks go through the manager directly, one after the other.
class EchoControlTest : public AudioDevMgrTest, public testing::WithParamInterface<bool> {};

TEST_P(EchoControlTest, EchoIsRemovedOnlyInRecordMode1) {
    const bool recordMode = GetParam();
    manager->setRecordMode(recordMode);
    const std::vector<int16_t> far = media_test::speechLike(8000, 2.4, 3);
    ScriptedFeeder feeder(playing(far));
    CollectingConsumer consumer;
    ASSERT_TRUE(manager->aquirePlayer(&feeder));
    manager->setComsumer(&consumer);

    const size_t blocks = far.size() / kBlockSamples;
    const size_t delay = 60 * 8;
    std::vector<int16_t> played, echo;
    const std::vector<int16_t> hiss = media_test::noise(7, 0.001, far.size());
    for (size_t k = 0; k < blocks; ++k) {
        AudioFramePtr out;
        manager->onPlayoutRequest(nullptr, out);
        ASSERT_TRUE(out);
        const auto block = samplesOf(out->data.get(), out->size);
        played.insert(played.end(), block.begin(), block.end());
        std::vector<int16_t> mic(kBlockSamples);
        for (size_t i = 0; i < mic.size(); ++i) {
            const size_t n = k * kBlockSamples + i;
            const int v = (n >= delay ? played[n - delay] / 2 : 0) + hiss[n];
            mic[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
        }
        echo.insert(echo.end(), mic.begin(), mic.end());
        auto frame = std::make_shared<AudioFrame>(kVoice, reinterpret_cast<const uint8_t*>(mic.data()),
                                                  static_cast<uint64_t>(kBlock));
        frame->total_delay_ms = 40;
        manager->onRecordedFrame(nullptr, frame);
    }

    // From one second on, when the canceller has settled.
    const size_t from = 100 * kBlockSamples;
    const std::vector<int16_t> out = consumer.samples();
    ASSERT_EQ(out.size(), echo.size());
    const double echoRms = media_test::rms(echo.data() + from, echo.size() - from);
    const double outRms = media_test::rms(out.data() + from, out.size() - from);
    const double reductionDb = 20 * std::log10(echoRms / std::max(outRms, 1.0));
    if (recordMode) {
        EXPECT_GT(reductionDb, 6.0);
    } else {
        EXPECT_LT(std::abs(reductionDb), 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(RecordModes, EchoControlTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Mode1" : "Mode0";
                         });

}  // namespace
