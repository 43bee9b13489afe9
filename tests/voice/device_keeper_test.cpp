#include "voice/device_keeper.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/log_capture.h"
#include "scheduler_fakes.h"

namespace {

using namespace voice_test;
using namespace std::chrono_literals;

// A device whose calls succeed or fail as told, and can be held at a gate
// as a hanging sound server holds them. A start's outcome is the next of its
// script's ('W' works, 'F' fails), or the works flag once the script is done.
class FakeDevice : public KeptDevice {
public:
    using Clock = std::chrono::steady_clock;

    bool startPlayout() override {
        playoutGate.pass();
        playing = outcome(playoutScript, playoutStarts, playoutWorks, playoutTimes);
        return playing.load();
    }
    bool playoutRunning() override { return playing.load(); }
    bool startCapture() override {
        captureGate.pass();
        capturing = outcome(captureScript, captureStarts, captureWorks, captureTimes);
        return capturing.load();
    }
    bool captureRunning() override { return capturing.load(); }
    void stopCapture() override {
        captureStops.fetch_add(1);
        capturing = false;
    }

    // When each start of that side began.
    std::vector<Clock::time_point> startTimes(bool capture) {
        std::lock_guard<std::mutex> lock(mutex_);
        return capture ? captureTimes : playoutTimes;
    }

    Gate playoutGate;
    Gate captureGate;
    std::atomic<bool> playoutWorks{true};
    std::atomic<bool> captureWorks{true};
    std::string playoutScript;
    std::string captureScript;
    std::atomic<bool> playing{false};
    std::atomic<bool> capturing{false};
    std::atomic<int> playoutStarts{0};
    std::atomic<int> captureStarts{0};
    std::atomic<int> captureStops{0};

private:
    bool outcome(const std::string& script, std::atomic<int>& starts,
                 const std::atomic<bool>& works, std::vector<Clock::time_point>& times) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            times.push_back(Clock::now());
        }
        const auto n = static_cast<size_t>(starts.fetch_add(1));
        return n < script.size() ? script[n] == 'W' : works.load();
    }

    std::mutex mutex_;
    std::vector<Clock::time_point> playoutTimes;
    std::vector<Clock::time_point> captureTimes;
};

class DeviceKeeperTest : public testing::Test {
protected:
    // Lets the keeper take one more look: a capture start and stop, which
    // it makes at once. Every look also decides on playout.
    void lookOnce() {
        const uint64_t finished = keeper->callsFinished();
        keeper->wantCapture(true);
        ASSERT_TRUE(eventually([&] { return keeper->callsFinished() > finished; }));
        keeper->wantCapture(false);
        ASSERT_TRUE(eventually([&] { return keeper->callsFinished() > finished + 1; }));
    }

    media_test::LogCapture logs;
    FakeDevice device;
    std::unique_ptr<DeviceKeeper> keeper = std::make_unique<DeviceKeeper>(device);
};

// A start that hangs on the sound server holds only the keeper: whoever says
// what they want goes on at once, and what they wanted meanwhile is done
// once the start comes back.
TEST_F(DeviceKeeperTest, StartsThatHangHoldNobodyElse) {
    device.playoutGate.arm();
    keeper->wantPlayout(true);
    ASSERT_TRUE(device.playoutGate.waitEntered());
    // The device is stuck in its start: none of these may wait for it.
    keeper->wantCapture(true);
    keeper->wantCapture(false);
    keeper->wantCapture(true);
    keeper->wantPlayout(false);
    keeper->wantPlayout(true);
    EXPECT_EQ(keeper->callsFinished(), 0u);
    device.playoutGate.open();
    ASSERT_TRUE(eventually([&] { return device.capturing.load(); }));
    EXPECT_EQ(device.playoutStarts.load(), 1);
    EXPECT_EQ(device.captureStarts.load(), 1);
}

// Capture follows what is wanted, also when the want changes while a start
// hangs: the capture started meanwhile is stopped once the start is back.
TEST_F(DeviceKeeperTest, CaptureIsStoppedWhenNoLongerWantedEvenDuringItsStart) {
    keeper->wantCapture(true);
    ASSERT_TRUE(eventually([&] { return device.capturing.load(); }));
    keeper->wantCapture(false);
    ASSERT_TRUE(eventually([&] { return device.captureStops.load() == 1; }));

    device.captureGate.arm();
    keeper->wantCapture(true);
    ASSERT_TRUE(device.captureGate.waitEntered());
    keeper->wantCapture(false);
    device.captureGate.open();
    ASSERT_TRUE(eventually([&] { return device.captureStops.load() == 2; }));
    EXPECT_FALSE(device.capturing.load());
    EXPECT_EQ(device.captureStarts.load(), 2);
}

// Playout that ends under a want (its sound server went away) is started
// again without being asked; once no longer wanted it is left as it is.
TEST_F(DeviceKeeperTest, WantedPlayoutThatEndsIsStartedAgain) {
    keeper->wantPlayout(true);
    ASSERT_TRUE(eventually([&] { return device.playing.load(); }));
    device.playing = false;
    ASSERT_TRUE(eventually([&] { return device.playoutStarts.load() == 2; }));
    EXPECT_TRUE(device.playing.load());

    keeper->wantPlayout(false);
    device.playing = false;
    for (int i = 0; i < 3; ++i) {
        lookOnce();
    }
    EXPECT_EQ(device.playoutStarts.load(), 2);
}

// A start that fails is not tried again before the retry period, however
// often someone wants it; and only while wanted. When it works again after
// failures, one line says so.
TEST_F(DeviceKeeperTest, FailedStartsAreTriedAgainAtTheRetryRateOnly) {
    keeper = std::make_unique<DeviceKeeper>(device, std::chrono::hours(1));
    device.playoutWorks = false;
    keeper->wantPlayout(true);
    ASSERT_TRUE(eventually([&] { return keeper->playoutFailures() == 1; }));
    for (int i = 0; i < 3; ++i) {
        keeper->wantPlayout(false);
        keeper->wantPlayout(true);
        lookOnce();
    }
    EXPECT_EQ(device.playoutStarts.load(), 1);

    keeper = std::make_unique<DeviceKeeper>(device, 20ms);
    keeper->wantPlayout(true);
    ASSERT_TRUE(eventually([&] { return keeper->playoutFailures() >= 2; }));
    device.playoutWorks = true;
    ASSERT_TRUE(eventually([&] { return device.playing.load(); }));
    ASSERT_TRUE(eventually([&] { return logs.has("playout started again after"); }));
    EXPECT_EQ(keeper->playoutFailures(), 0);
    EXPECT_EQ(logs.count("started again after"), 1);
    EXPECT_EQ(logs.records("error"), "");

    // Not wanted: a failed start is not tried again.
    keeper->wantPlayout(false);
    device.playoutWorks = false;
    device.playing = false;
    const int starts = device.playoutStarts.load();
    for (int i = 0; i < 3; ++i) {
        lookOnce();
    }
    EXPECT_EQ(device.playoutStarts.load(), starts);
}

// How a side of the device fares while wanted: the outcomes of its starts
// ('W' works, 'F' fails), and whether the first stream that runs ends by
// itself (its sound server went away) while still wanted.
struct KeptCase {
    const char* name;
    bool capture;
    std::string starts;
    bool firstEnds;
    // The waits the keeper gives for its retries, in order.
    std::vector<int> waitsMs;
};

void PrintTo(const KeptCase& c, std::ostream* os) {
    *os << c.name;
}

class KeptSideTest : public DeviceKeeperTest, public testing::WithParamInterface<KeptCase> {
protected:
    bool runs(bool capture) { return capture ? device.capturing.load() : device.playing.load(); }
    // The retry waits the keeper logged, in order.
    std::vector<int> loggedWaits(const char* side) {
        const std::string line = std::string("device_keeper: ") + side + " did not start (";
        const std::string wait = "tried again in ";
        const std::string text = logs.text();
        std::vector<int> waits;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            const size_t ms = text.find(wait, at);
            if (ms != std::string::npos && ms < text.find('\n', at)) {
                waits.push_back(std::stoi(text.substr(ms + wait.size())));
            }
        }
        return waits;
    }
};

// A wanted side of the device runs: a start that fails is tried again a
// quarter of the retry period later, then half, then every period, neither
// sooner nor much later; a stream that ends by itself is started again like
// one that never started; one line says when it works again after failures.
TEST_P(KeptSideTest, AWantedSideRunsAndItsFailedStartsAreRetriedOnSchedule) {
    const KeptCase& c = GetParam();
    const char* side = c.capture ? "capture" : "playout";
    (c.capture ? device.captureScript : device.playoutScript) = c.starts;
    if (c.capture) {
        keeper->wantCapture(true);
    } else {
        keeper->wantPlayout(true);
    }
    const std::atomic<int>& starts = c.capture ? device.captureStarts : device.playoutStarts;
    if (c.firstEnds) {
        const size_t firstWorks = c.starts.find('W');
        // The fake counts a start before its outcome is stored.
        ASSERT_TRUE(eventually(
            [&] { return starts.load() > static_cast<int>(firstWorks) && runs(c.capture); }));
        (c.capture ? device.capturing : device.playing) = false;
    }
    const int expected = static_cast<int>(c.starts.size());
    // The keeper has taken in the start that worked once it counts no
    // failures (after its line that says so).
    const auto failures = [&] {
        return c.capture ? keeper->captureFailures() : keeper->playoutFailures();
    };
    ASSERT_TRUE(eventually(
        [&] { return starts.load() >= expected && runs(c.capture) && failures() == 0; }));
    EXPECT_EQ(starts.load(), expected);
    EXPECT_EQ(loggedWaits(side), c.waitsMs);

    // Each retry came after its wait, and within the keeper's look after it.
    const std::vector<FakeDevice::Clock::time_point> times = device.startTimes(c.capture);
    const size_t firstRetry = times.size() - c.waitsMs.size();
    for (size_t i = 0; i < c.waitsMs.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
            times[firstRetry + i] - times[firstRetry + i - 1]);
        EXPECT_GE(gap.count(), c.waitsMs[i]) << "retry " << i + 1;
        EXPECT_LT(gap.count(), c.waitsMs[i] + 500) << "retry " << i + 1;
    }
    EXPECT_EQ(logs.count(std::string(side) + " started again after"), c.waitsMs.empty() ? 0 : 1);
    if (c.capture) {
        EXPECT_EQ(device.captureStops.load(), 0) << "no stop while wanted";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sides, KeptSideTest,
    testing::Values(
        KeptCase{"PlayoutFailsUntilItWorks", false, "FFFFFW", false, {250, 500, 1000, 1000, 1000}},
        KeptCase{"CaptureFailsUntilItWorks", true, "FFFFFW", false, {250, 500, 1000, 1000, 1000}},
        KeptCase{"PlayoutThatEndsIsStartedAgain", false, "WW", true, {}},
        KeptCase{"CaptureThatEndsIsStartedAgain", true, "WW", true, {}},
        KeptCase{"PlayoutEndsAndFailsUntilItsServerIsBack", false, "WFFW", true, {250, 500}},
        KeptCase{"CaptureEndsAndFailsUntilItsServerIsBack", true, "WFFW", true, {250, 500}}),
    [](const testing::TestParamInfo<KeptCase>& info) { return info.param.name; });

// Capture that ended by itself while the keeper was busy, released and
// pressed again before the keeper looked, runs again: the press finds it
// wanted and not running.
TEST_F(DeviceKeeperTest, CaptureThatEndedRunsAgainWhenPressedBeforeTheKeeperLooked) {
    keeper->wantCapture(true);
    ASSERT_TRUE(eventually([&] { return device.capturing.load(); }));
    device.playoutGate.arm();
    keeper->wantPlayout(true);
    ASSERT_TRUE(device.playoutGate.waitEntered());
    device.capturing = false;
    keeper->wantCapture(false);
    keeper->wantCapture(true);
    device.playoutGate.open();
    ASSERT_TRUE(eventually([&] { return device.capturing.load(); }));
    EXPECT_EQ(keeper->captureFailures(), 0);
}

// A capture start that failed started nothing: once no longer wanted there
// is nothing to stop, and it is not tried again.
TEST_F(DeviceKeeperTest, ACaptureStartThatFailedIsNeitherStoppedNorRetriedOnceNotWanted) {
    keeper = std::make_unique<DeviceKeeper>(device, std::chrono::hours(1));
    device.captureWorks = false;
    keeper->wantCapture(true);
    ASSERT_TRUE(eventually([&] { return keeper->captureFailures() == 1; }));
    keeper->wantCapture(false);
    // Playout decided after capture in the same look: by its start the
    // keeper has dealt with capture no longer wanted.
    keeper->wantPlayout(true);
    ASSERT_TRUE(eventually([&] { return device.playoutStarts.load() == 1; }));
    EXPECT_EQ(device.captureStops.load(), 0);
    EXPECT_EQ(device.captureStarts.load(), 1);
}

}  // namespace
