#include "media/device/pulse_audio_device_module.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media/device/pulse_capture.h"
#include "media/device/pulse_test_transport.h"
#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "support/event_log.h"
#include "support/pulse_server.h"
#include "support/stall_watch.h"
#include "media/media_test_util.h"

namespace {

constexpr int kRate = 48000;

// A module over the test's own server, with a recording transport.
class PulseModuleTest : public testing::Test {
protected:
    void open(PulseServerOptions options = {}, const PlayoutLatencyPolicy& latency = {}) {
        server_ = std::make_unique<PulseServer>(std::move(options));
        ASSERT_TRUE(server_->running());
        adm_ = PulseAudioDeviceModule::create(server_->address(), latency);
        ASSERT_EQ(adm_->Init(), 0);
        adm_->RegisterAudioCallback(&transport_);
    }

    // A server whose default source is a 440 Hz sine: capture always runs.
    void openWithSine() {
        PulseServerOptions options;
        options.sineHz = 440;
        options.defaultSource = PulseServer::kSineSource;
        open(options);
    }

    void TearDown() override {
        if (adm_) {
            adm_->Terminate();
        }
    }

    bool startRecording() {
        return adm_->SetRecordingDevice(0) == 0 && adm_->InitRecording() == 0 &&
               adm_->StartRecording() == 0;
    }

    bool startPlayout() {
        return adm_->SetPlayoutDevice(webrtc::AudioDeviceModule::kDefaultDevice) == 0 &&
               adm_->InitPlayout() == 0 && adm_->StartPlayout() == 0;
    }

    // The first sink input's line of pactl's listing that starts with key.
    std::string sinkInputField(const std::string& key) {
        std::istringstream in(server_->pactl({"list", "sink-inputs"}));
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(key);
            if (at != std::string::npos) {
                return line.substr(at + key.size());
            }
        }
        return "";
    }

    std::unique_ptr<PulseServer> server_;
    rtc::scoped_refptr<PulseAudioDeviceModule> adm_;
    TestTransport transport_;
};

// --- no server -------------------------------------------------------------

void expectNoDevicesAndFailingStarts(webrtc::AudioDeviceModule& adm) {
    EXPECT_EQ(adm.RecordingDevices(), 0);
    EXPECT_EQ(adm.PlayoutDevices(), 0);
    char name[webrtc::kAdmMaxDeviceNameSize];
    char guid[webrtc::kAdmMaxGuidSize];
    EXPECT_EQ(adm.RecordingDeviceName(0, name, guid), -1);
    EXPECT_EQ(adm.SetRecordingDevice(0), -1);
    EXPECT_NE(adm.InitRecording(), 0);
    EXPECT_FALSE(adm.RecordingIsInitialized());
    EXPECT_NE(adm.StartRecording(), 0);
    EXPECT_NE(adm.InitPlayout(), 0);
    EXPECT_NE(adm.StartPlayout(), 0);
    EXPECT_FALSE(adm.Recording());
    EXPECT_FALSE(adm.Playing());
    EXPECT_EQ(adm.StopRecording(), 0);
    EXPECT_EQ(adm.StopPlayout(), 0);
}

TEST(PulseModuleNoServerTest, NothingListensThereAreNoDevicesAndStartsFail) {
    auto adm = PulseAudioDeviceModule::create("unix:/tmp/ptt-no-such-dir/native");
    EXPECT_EQ(adm->Init(), -1);
    EXPECT_TRUE(adm->Initialized());
    expectNoDevicesAndFailingStarts(*adm);
}

// A socket that accepts connections but never answers: the connect gives up
// after its time-out instead of hanging.
TEST(PulseModuleNoServerTest, ServerThatNeverAnswersDoesNotHang) {
    std::string dir = "/tmp/ptt-mute-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/native";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 16), 0);

    auto adm = PulseAudioDeviceModule::create("unix:" + path);
    EXPECT_EQ(adm->Init(), -1);
    EXPECT_EQ(adm->RecordingDevices(), 0);
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// --- devices ---------------------------------------------------------------

struct DeviceCase {
    const char* defaultSource;
    const char* first;
    const char* second;
};

void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << "default " << c.defaultSource;
}

class PulseModuleDeviceTest : public PulseModuleTest, public testing::WithParamInterface<DeviceCase> {};

TEST_P(PulseModuleDeviceTest, ListsSourcesDefaultFirstWithoutMonitorsAndCutsLongNames) {
    const std::string longDescription = "Speaker " + std::string(200, 'x');
    PulseServerOptions options;
    options.sineHz = 440;
    options.defaultSource = GetParam().defaultSource;
    options.sinkDescription = longDescription;
    open(options);

    // "mic", "sine"; the sink's monitor "out.monitor" is no capture device.
    ASSERT_EQ(adm_->RecordingDevices(), 2);
    char name[webrtc::kAdmMaxDeviceNameSize];
    char guid[webrtc::kAdmMaxGuidSize];
    ASSERT_EQ(adm_->RecordingDeviceName(0, name, guid), 0);
    EXPECT_STREQ(guid, GetParam().first);
    ASSERT_EQ(adm_->RecordingDeviceName(1, name, guid), 0);
    EXPECT_STREQ(guid, GetParam().second);
    EXPECT_EQ(adm_->RecordingDeviceName(2, name, guid), -1);

    ASSERT_EQ(adm_->PlayoutDevices(), 1);
    ASSERT_EQ(adm_->PlayoutDeviceName(0, name, guid), 0);
    EXPECT_STREQ(guid, "out");
    EXPECT_EQ(std::string(name), longDescription.substr(0, webrtc::kAdmMaxDeviceNameSize - 1));
    EXPECT_EQ(adm_->PlayoutDeviceName(1, name, guid), -1);
}

INSTANTIATE_TEST_SUITE_P(Defaults, PulseModuleDeviceTest,
                         testing::Values(DeviceCase{"mic", "mic", "sine"},
                                         DeviceCase{"sine", "sine", "mic"},
                                         // A monitor as the default source is
                                         // skipped; the server's order stands.
                                         DeviceCase{"out.monitor", "mic", "sine"}));

struct TextCase {
    std::string text;
    size_t size;
    std::string expected;
};

TEST(PulseModuleNameTest, CopiesTextCutAtCharacterBoundaries) {
    const std::string e = "\xC3\xA9";  // é, two bytes
    const TextCase cases[] = {
        {"mic", 8, "mic"},
        {"1234567", 8, "1234567"},
        {"12345678", 8, "1234567"},
        {"123456" + e, 8, "123456"},  // é would straddle the end
        {"12345" + e, 8, "12345" + e},
        {"", 8, ""},
    };
    for (const auto& c : cases) {
        char out[16];
        std::memset(out, 'z', sizeof(out));
        copyDeviceText(c.text, out, c.size);
        EXPECT_EQ(std::string(out), c.expected) << c.text;
        EXPECT_EQ(out[c.size], 'z') << "wrote past the buffer for " << c.text;
    }
}

// --- capture ---------------------------------------------------------------

struct ToneCase {
    const char* source;
    double hz;
    double amplitude;
};

void PrintTo(const ToneCase& c, std::ostream* os) {
    *os << c.source << " " << c.hz << " Hz";
}

class PulseModuleCaptureTest : public PulseModuleTest, public testing::WithParamInterface<ToneCase> {};

TEST_P(PulseModuleCaptureTest, CapturesToneAtItsFrequencyAndLevelInTenMillisecondBlocks) {
    const ToneCase tone = GetParam();
    PulseServerOptions options;
    options.sineHz = std::string(tone.source) == "sine" ? static_cast<int>(tone.hz) : 0;
    options.defaultSource = tone.source;
    open(options);
    // Whole periods in a second, so the tone loops without a seam.
    const auto second = media_test::tone(tone.hz, kRate, 1, 1.0, tone.amplitude);
    if (std::string(tone.source) == "mic") {
        server_->startFeed([&second](int16_t* block, uint64_t index) {
            const size_t n = PulseServer::kFeedBlockSamples;
            std::copy_n(second.begin() + static_cast<long>((index * n) % second.size()), n, block);
        });
    }
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(eventually([&] { return transport_.capturedBlocks() >= 60; }));
    EXPECT_EQ(adm_->StopRecording(), 0);
    server_->stopFeed();

    for (const auto& block : transport_.captured()) {
        ASSERT_EQ(block.samples, 480u);
        ASSERT_EQ(block.bytesPerFrame, 2u);
        ASSERT_EQ(block.channels, 1u);
        ASSERT_EQ(block.rate, 48000u);
    }
    // Skip the first blocks: a source may start with silence.
    const auto all = transport_.capturedSamples();
    ASSERT_GE(all.size(), 52u * 480);
    const std::vector<int16_t> samples(all.begin() + 20 * 480, all.begin() + 52 * 480);
    EXPECT_NEAR(media_test::dominantHz(samples, kRate), tone.hz, 2.0);
    EXPECT_NEAR(media_test::rms(samples), tone.amplitude * 32767 / std::sqrt(2.0),
                tone.amplitude * 32767 * 0.03);
}

INSTANTIATE_TEST_SUITE_P(Sources, PulseModuleCaptureTest,
                         testing::Values(ToneCase{"mic", 1000, 0.25}, ToneCase{"sine", 440, 0.5}));

TEST(PulseCaptureDelayTest, StreamLatencyPlusTheAudioQueuedBehindTheBlock) {
    struct Case {
        uint64_t latencyUs;
        size_t bytesBehind;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 0, 0},
        {20000, 0, 20},
        {20000, PulseCapture::kBlockBytes, 30},
        {5000, PulseCapture::kBlockBytes / 2, 10},
        {1500, PulseCapture::kBlockBytes * 3 + 96 * 2, 33},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(captureDelayMs(c.latencyUs, c.bytesBehind), c.expected)
            << c.latencyUs << " us, " << c.bytesBehind << " bytes";
    }
}

// Each block waits from its callback as long as the stream's latency after
// a write, less the block the stream plays through before the next one is
// asked for (10 ms less the 3 ms it is asked for ahead).
TEST(PulsePlayoutDelayTest, StreamLatencyLessTheBlockPlayedBeforeTheNextIsAskedFor) {
    struct Case {
        uint64_t latencyUs;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 0}, {5000, 0}, {7000, 0}, {20000, 13}, {120000, 113}, {127999, 120},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(playoutDelayMs(c.latencyUs), c.expected) << c.latencyUs << " us";
    }
}

// After StopRecording returns no capture callback runs, over several start
// and stop cycles with a callback slow enough to be caught in the act.
TEST_F(PulseModuleTest, NoCaptureCallbackAfterStopRecordingReturns) {
    openWithSine();
    // The hook outlives the test body until TearDown stops the streams, so
    // what it touches is shared with it rather than left on this stack.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    transport_.captureHook = [stopped, late] {
        if (*stopped) {
            ++*late;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    for (int cycle = 0; cycle < 8; ++cycle) {
        transport_.reset();
        *stopped = false;
        ASSERT_TRUE(startRecording()) << cycle;
        ASSERT_TRUE(eventually([&] { return transport_.capturedBlocks() >= 3; })) << cycle;
        EXPECT_EQ(adm_->StopRecording(), 0);
        *stopped = true;
        EXPECT_FALSE(adm_->Recording());
        EXPECT_FALSE(adm_->RecordingIsInitialized());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(late->load(), 0) << "cycle " << cycle;
    }
}

// Callbacks take locks that callers of the starts may hold: the starts must
// return without waiting for a callback.
TEST_F(PulseModuleTest, StartsReturnWhileCallbacksAreBlocked) {
    openWithSine();
    // Shared with the hooks: the streams still run after the test body ends.
    auto gate = std::make_shared<std::mutex>();
    transport_.captureHook = [gate] { std::lock_guard<std::mutex> hold(*gate); };
    transport_.playoutHook = [gate] { std::lock_guard<std::mutex> hold(*gate); };

    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    gate->lock();
    std::thread starter([&] {
        startRecording();
        startPlayout();
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(doneMutex);
        const bool returned =
            doneChanged.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
        EXPECT_TRUE(returned) << "a start waited for a blocked callback";
    }
    gate->unlock();
    starter.join();
    EXPECT_TRUE(adm_->Recording());
    EXPECT_TRUE(adm_->Playing());
    ASSERT_TRUE(eventually([&] { return transport_.capturedBlocks() > 0; }));
    ASSERT_TRUE(eventually([&] { return transport_.playedBlocks() > 0; }));
}

// --- playout ---------------------------------------------------------------

// Noise in both channels (different in each) played through the module is
// what the sink's monitor hears, sample for sample, at normal volume.
TEST_F(PulseModuleTest, PlayoutReachesTheSinkMonitorUnchanged) {
    open();
    const auto noiseLeft = media_test::noise(1, 0.3, kRate * 4);
    const auto noiseRight = media_test::noise(2, 0.3, kRate * 4);
    transport_.play([&](int16_t* block, size_t frames, size_t channels, uint64_t index) {
        for (size_t i = 0; i < frames; ++i) {
            const size_t n = (index * frames + i) % noiseLeft.size();
            block[i * channels] = noiseLeft[n];
            block[i * channels + 1] = noiseRight[n];
        }
    });
    ASSERT_TRUE(startPlayout());
    MonitorRecorder recorder(*server_);
    ASSERT_TRUE(recorder.recording());
    const uint64_t start = transport_.playedBlocks();
    ASSERT_TRUE(eventually([&] { return transport_.playedBlocks() >= start + 60; }));
    const auto recorded = recorder.stop();
    const int underflows = adm_->GetPlayoutUnderrunCount();
    const uint32_t target = adm_->playoutTargetMs();
    adm_->StopPlayout();

    const auto played = transport_.played();
    const auto playedLeft = media_test::channelOf(played, 2, 0);
    const auto playedRight = media_test::channelOf(played, 2, 1);
    const auto heardLeft = media_test::channelOf(recorded, 2, 0);
    const auto heardRight = media_test::channelOf(recorded, 2, 1);
    const size_t onset = media_test::firstAbove(heardLeft, 1000);
    ASSERT_LT(onset + 6000, heardLeft.size());

    // 100 ms windows of what the monitor heard once playout ran; an
    // underflow on a loaded machine may put a gap of silence into one, so the
    // checks hold for the best of them.
    struct Window {
        std::vector<int16_t> left, right;
        media_test::Alignment a;
    };
    Window best;
    for (size_t at = onset + 1000; at + 4800 <= heardLeft.size(); at += 4800) {
        Window w;
        w.left.assign(heardLeft.begin() + static_cast<long>(at),
                      heardLeft.begin() + static_cast<long>(at + 4800));
        w.right.assign(heardRight.begin() + static_cast<long>(at),
                       heardRight.begin() + static_cast<long>(at + 4800));
        w.a = media_test::align(w.left, playedLeft);
        if (w.a.correlation > best.a.correlation) {
            best = std::move(w);
        }
    }
    EXPECT_GT(best.a.correlation, 0.999)
        << underflows << " underflows, target " << target << " ms at the end";
    EXPECT_GT(media_test::correlationAt(best.right, playedRight, best.a.lag), 0.999);
    // The channels are not swapped.
    EXPECT_LT(std::abs(media_test::correlationAt(best.left, playedRight, best.a.lag)), 0.1);
    // Normal volume: the same level.
    ASSERT_GE(best.a.lag, 0);
    ASSERT_LE(static_cast<size_t>(best.a.lag) + best.left.size(), playedLeft.size());
    const std::vector<int16_t> source(
        playedLeft.begin() + best.a.lag,
        playedLeft.begin() + best.a.lag + static_cast<long>(best.left.size()));
    EXPECT_NEAR(media_test::rms(best.left) / media_test::rms(source), 1.0, 0.01);
}

TEST_F(PulseModuleTest, StreamsAskForTensOfMillisecondsOfBuffer) {
    openWithSine();
    ASSERT_TRUE(startPlayout());
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(eventually([&] { return transport_.playedBlocks() > 10; }));
    const std::string sinkInput = server_->pactl({"list", "sink-inputs"});
    const std::string sourceOutput = server_->pactl({"list", "source-outputs"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(sinkInput, m, std::regex("Buffer Latency: (\\d+) usec")))
        << sinkInput;
    // PulseAudio's default would be about two seconds.
    EXPECT_LE(std::stol(m[1]), 250000);
    ASSERT_TRUE(std::regex_search(sourceOutput, m, std::regex("Buffer Latency: (\\d+) usec")))
        << sourceOutput;
    EXPECT_LE(std::stol(m[1]), 250000);
    uint16_t delay = 0;
    EXPECT_EQ(adm_->PlayoutDelay(&delay), 0);
    EXPECT_LE(delay, 250);
}

struct VolumeCase {
    uint32_t volume;
    int32_t result;
    const char* shown;  // pactl's view of the sink input's volume
};

TEST_F(PulseModuleTest, SpeakerVolumeSetsOurStreamOnlyWith255AsNormal) {
    open();
    ASSERT_TRUE(startPlayout());
    const VolumeCase cases[] = {
        {128, 0, "front-left: 32896 /  50%"},
        {255, 0, "front-left: 65536 / 100%"},
        {0, 0, "front-left: 0 /   0%"},
        {256, -1, "front-left: 0 /   0%"},  // refused, unchanged
    };
    for (const auto& c : cases) {
        EXPECT_EQ(adm_->SetSpeakerVolume(c.volume), c.result) << c.volume;
        EXPECT_NE(sinkInputField("Volume: ").find(c.shown), std::string::npos)
            << c.volume << ": " << sinkInputField("Volume: ");
    }
    uint32_t volume = 1;
    EXPECT_EQ(adm_->SpeakerVolume(&volume), 0);
    EXPECT_EQ(volume, 0u);
    uint32_t maxVolume = 0;
    EXPECT_EQ(adm_->MaxSpeakerVolume(&maxVolume), 0);
    EXPECT_EQ(maxVolume, 255u);
    // The sink itself stays at its normal volume.
    EXPECT_NE(server_->pactl({"list", "sinks"}).find("front-left: 65536 / 100%"),
              std::string::npos);
}

// An underflow raises the target by a step; a calm stretch after it lowers
// it again to where it started, and playout goes on throughout. (A machine
// that stalls now and then may fail a step down; here that does not make
// the next one wait longer.)
TEST_F(PulseModuleTest, UnderflowRaisesTheTargetAndACalmStretchLowersItAgain) {
    PlayoutLatencyPolicy latency;
    latency.calmStretch = std::chrono::milliseconds(400);
    latency.maxCalmStretch = latency.calmStretch;
    open({}, latency);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    transport_.playoutHook = [calls, stalled] {
        if (++*calls == 20) {
            *stalled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
        }
    };
    ASSERT_TRUE(startPlayout());
    EXPECT_EQ(adm_->playoutTargetMs(), latency.startMs);
    EXPECT_EQ(adm_->playoutStreamTargetMs(), latency.startMs);
    // (The machine may underflow the stream before the stall comes.)
    ASSERT_TRUE(eventually([&] { return stalled->load(); }));
    ASSERT_TRUE(eventually([&] { return adm_->GetPlayoutUnderrunCount() > 0; }));
    // The stream itself follows the target both ways, as the server holds it.
    ASSERT_TRUE(eventually([&] { return adm_->playoutStreamTargetMs() > latency.startMs; }));
    ASSERT_TRUE(eventually([&] { return adm_->playoutTargetMs() == latency.startMs; }));
    ASSERT_TRUE(eventually([&] { return adm_->playoutStreamTargetMs() == latency.startMs; }));
    const uint64_t before = transport_.playedBlocks();
    ASSERT_TRUE(eventually([&] { return transport_.playedBlocks() > before + 20; }));
    EXPECT_TRUE(adm_->Playing());
}

// A sound server that hangs and resumes sends a burst of underflow
// callbacks as it catches up: the target rises one step for all of them. A
// 4 s hang mostly brings two to ten, now and then only one (a quarter of the
// hangs under AddressSanitizer), which shows nothing: the hang is repeated
// until one brings a burst.
TEST_F(PulseModuleTest, UnderflowsOfOneServerHangRaiseTheTargetOnce) {
    PlayoutLatencyPolicy latency;
    latency.calmStretch = std::chrono::hours(1);
    // Longer than the default, so a loaded machine's own next underflow
    // cannot come after it while the test still looks; shorter than the
    // hang, so a raise before the hang does not hold the burst's.
    latency.raiseHold = std::chrono::seconds(3);
    open({}, latency);
    ASSERT_TRUE(startPlayout());
    ASSERT_TRUE(eventually([&] { return transport_.playedBlocks() > 20; }));

    int burst = 0;
    for (int hang = 1; hang <= 5 && burst < 2; ++hang) {
        ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::seconds(4));
        // Whatever the server sent before it stopped has been taken in by
        // now (a loaded machine's start may have raised the target).
        const uint32_t before = adm_->playoutTargetMs();
        const int underflows = adm_->GetPlayoutUnderrunCount();
        ASSERT_EQ(kill(server_->pid(), SIGCONT), 0);
        ASSERT_TRUE(eventually([&] { return adm_->GetPlayoutUnderrunCount() > underflows; }))
            << "hang " << hang << " brought no underflow";
        const uint64_t resumed = transport_.playedBlocks();
        ASSERT_TRUE(eventually([&] { return transport_.playedBlocks() > resumed + 50; }));
        burst = adm_->GetPlayoutUnderrunCount() - underflows;
        EXPECT_EQ(adm_->playoutTargetMs(), before + latency.stepMs)
            << "hang " << hang << ": " << burst << " underflows";
    }
    EXPECT_GE(burst, 2) << "no hang brought more than one underflow";
    EXPECT_TRUE(adm_->Playing());
}

// At a raised target a request takes several blocks; they are asked for one
// at a time as they will play, not all at once: each waits as long from its
// callback to the speaker, and that is the delay the module reports (a click
// comes back through the sink's monitor as late as reported, give or take
// the capture's own couple of milliseconds and a block). Timed from the
// click's first sample within the captured block (the reported capture delay
// is that of the block's last sample), a click comes back as late as
// reported within a couple of milliseconds, while the machine lets the
// threads keep time (a busy one delays some clicks either way): 7 ms too
// much or too little reported would show. A click whose way out and back an
// underflow or a stall of the machine crossed is not judged.
TEST_F(PulseModuleTest, BlocksAreAskedForAtThePaceTheyPlayAndTheirDelayIsReported) {
    PlayoutLatencyPolicy latency;
    latency.startMs = 120;
    latency.calmStretch = std::chrono::hours(1);
    PulseServerOptions options;
    options.loopSource = true;
    options.defaultSource = PulseServer::kLoopSource;
    open(options, latency);
    transport_.play([](int16_t* block, size_t frames, size_t channels, uint64_t index) {
        if (index % 50 == 25) {
            std::fill(block, block + frames * channels, 12000);
        }
    });
    // The underflows so far at each block asked for and each block captured
    // (shared with the callbacks, which a failed assertion leaves running
    // until the module goes).
    struct UnderflowMarks {
        std::mutex mutex;
        std::vector<int> atPlay, atCapture;
    };
    auto marks = std::make_shared<UnderflowMarks>();
    PulseAudioDeviceModule* adm = adm_.get();
    transport_.playoutHook = [marks, adm] {
        std::lock_guard<std::mutex> lock(marks->mutex);
        marks->atPlay.push_back(adm->GetPlayoutUnderrunCount());
    };
    transport_.captureHook = [marks, adm] {
        std::lock_guard<std::mutex> lock(marks->mutex);
        marks->atCapture.push_back(adm->GetPlayoutUnderrunCount());
    };
    // A wake-up more than 15 ms late is a stall: the most by which the checks
    // below let a click's delay be off (a busy machine's scheduling wakes
    // threads a few milliseconds late all the time). A sink that catches up
    // after one plays what was queued sooner than it would have, and a
    // capture that comes late reports more delay.
    StallWatch stalls(std::chrono::milliseconds(15));
    ASSERT_TRUE(startPlayout());
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(eventually([&] { return transport_.playedBlocks() > 900; }));
    adm_->StopRecording();
    adm_->StopPlayout();
    std::lock_guard<std::mutex> lock(marks->mutex);
    const std::vector<int>& underflowsAtPlay = marks->atPlay;
    const std::vector<int>& underflowsAtCapture = marks->atCapture;

    // Blocks asked for within 2 ms of the one before: a burst.
    const auto times = transport_.playTimes();
    int bursts = 0;
    for (size_t i = 1; i < times.size(); ++i) {
        bursts += times[i] - times[i - 1] < std::chrono::milliseconds(2);
    }
    EXPECT_LT(bursts * 4, static_cast<int>(times.size())) << bursts << " of " << times.size();

    // Each click from the moment it was asked for to the captured block
    // that brings it back, against the delay reported with that block.
    const auto captured = transport_.captured();
    const auto samples = transport_.capturedSamples();
    std::vector<double> errors;
    std::vector<double> fromOnset;
    size_t click = 25;
    bool inClick = false;
    for (size_t b = 0; b < captured.size() && click < times.size(); ++b) {
        const auto begin = samples.begin() + static_cast<long>(b * 480);
        const auto onset = std::find_if(begin, begin + 480, [](int16_t v) { return v > 6000; });
        const bool loud = onset != begin + 480;
        if (loud && !inClick &&
            (underflowsAtPlay[click] != underflowsAtCapture[b] ||
             stalls.stalledWithin(times[click], captured[b].at, std::chrono::milliseconds(20)))) {
            click += 50;
        } else if (loud && !inClick) {
            const double trip = std::chrono::duration<double, std::milli>(captured[b].at -
                                                                          times[click])
                                    .count();
            errors.push_back(std::abs(trip - captured[b].delayMs));
            const double afterOnsetMs = static_cast<double>(begin + 480 - onset) / 48.0;
            fromOnset.push_back(std::abs(trip - afterOnsetMs - captured[b].delayMs));
            click += 50;
        }
        inClick = loud;
    }
    ASSERT_GE(errors.size(), 2u) << "the machine was too busy to tell";
    std::ostringstream judged;
    for (size_t i = 0; i < errors.size(); ++i) {
        judged << " " << errors[i] << "/" << fromOnset[i];
    }
    std::nth_element(errors.begin(), errors.begin() + errors.size() / 2, errors.end());
    EXPECT_LT(errors[errors.size() / 2], 15.0)
        << "errors/from onset (ms):" << judged.str() << "; " << adm_->GetPlayoutUnderrunCount()
        << " underflows";
    EXPECT_LT(*std::min_element(fromOnset.begin(), fromOnset.end()), 3.5);
}

// --- the server goes away and comes back ------------------------------------

TEST_F(PulseModuleTest, ServerGoneEndsStreamsAndALaterStartWorksWhenItIsBack) {
    // Logging is switched on before any stream runs that could log.
    media_test::LogCapture log;
    openWithSine();
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(startPlayout());
    ASSERT_TRUE(eventually([&] { return transport_.capturedBlocks() > 5; }));

    log.clear();
    server_->stop();
    ASSERT_TRUE(eventually([&] { return !adm_->Recording() && !adm_->Playing(); }));
    // Each stream tells why it ended.
    EXPECT_TRUE(log.has("pulse_capture: the stream ended: ")) << log.text();
    EXPECT_TRUE(log.has("pulse_playout: the stream ended: ")) << log.text();
    EXPECT_EQ(adm_->StopRecording(), 0);
    EXPECT_EQ(adm_->StopPlayout(), 0);
    expectNoDevicesAndFailingStarts(*adm_);

    ASSERT_TRUE(server_->start());
    transport_.reset();
    EXPECT_EQ(adm_->RecordingDevices(), 2);
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(startPlayout());
    ASSERT_TRUE(eventually([&] { return transport_.capturedBlocks() > 5; }));
    ASSERT_TRUE(eventually([&] { return transport_.playedBlocks() > 5; }));
}

// A server that goes away under a stream that is initialised but not yet
// started: the next initialisation opens a fresh one.
TEST_F(PulseModuleTest, InitialisedStreamOfAGoneServerIsOpenedAnew) {
    openWithSine();
    ASSERT_EQ(adm_->InitRecording(), 0);
    server_->stop();
    // Once a query fails, libpulse has seen the server go.
    ASSERT_TRUE(eventually([&] { return adm_->RecordingDevices() == 0; }));
    ASSERT_TRUE(server_->start());
    EXPECT_EQ(adm_->StartRecording(), -1);
    ASSERT_EQ(adm_->InitRecording(), 0);
    ASSERT_EQ(adm_->StartRecording(), 0);
    ASSERT_TRUE(eventually([&] { return transport_.capturedBlocks() > 5; }));
}

}  // namespace
