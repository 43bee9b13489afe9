#include "voice/device_keeper.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "media/log_capture.h"
#include "scheduler_fakes.h"

namespace {

using namespace voice_test;
using namespace std::chrono_literals;

// A device whose calls succeed or fail as told, and can be held at a gate
// as a hanging sound server holds them.
class FakeDevice : public KeptDevice {
public:
    bool startPlayout() override {
        playoutGate.pass();
        playoutStarts.fetch_add(1);
        playing = playoutWorks.load();
        return playing.load();
    }
    bool playoutRunning() override { return playing.load(); }
    bool startCapture() override {
        captureGate.pass();
        captureStarts.fetch_add(1);
        capturing = captureWorks.load();
        return capturing.load();
    }
    void stopCapture() override {
        captureStops.fetch_add(1);
        capturing = false;
    }

    Gate playoutGate;
    Gate captureGate;
    std::atomic<bool> playoutWorks{true};
    std::atomic<bool> captureWorks{true};
    std::atomic<bool> playing{false};
    std::atomic<bool> capturing{false};
    std::atomic<int> playoutStarts{0};
    std::atomic<int> captureStarts{0};
    std::atomic<int> captureStops{0};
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

}  // namespace
