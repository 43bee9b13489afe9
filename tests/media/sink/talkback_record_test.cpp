// The talk-back recorder: its mixer sources, the mixed MP3 and SILK files
// (decoded by mpg123 and by our SILK codec), the catch-up with an injected
// clock, file names, and uploads to a local HTTP server on 127.0.0.1 that
// accepts, refuses or stalls.
#include "media/sink/talkback_record.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_thread.h"
#include "base/utils.h"
#include "media/base/silk_file.h"
#include "media/device/media_global.h"
#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "media/mp3_check.h"
#include "support/child_process.h"
#include "support/event_log.h"
#include "support/file_size_limit.h"
#include "support/open_watch.h"
#include "support/peak_memory.h"
#include "support/signal_standin.h"
#include "support/test_http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace media_test;

// Two-byte samples, one channel, 8000 Hz: the block cases below show the first field is bytes per
// sample, since {2, 1, 44100} gives 440 samples in 880 bytes.
constexpr AudioFormat kFormat{2, 1, 8000};
// At kFormat one block is 160 bytes, which is why every single-block feed passes kBlock * 2.
constexpr size_t kBlock = 80;  // samples of one 10 ms block

// Reads the whole file as raw bytes; a path that cannot be opened yields an empty string, because
// the stream iterator starts at its end.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Clamps the end to the vector's size and gives an empty vector when nothing is left, so a window
// past the decoded length never reads out of range: slice of 40000 samples from 36000 to 72000
// gives the last 4000.
std::vector<int16_t> slice(const std::vector<int16_t>& s, size_t from, size_t to) {
    to = std::min(to, s.size());
    return from < to ? std::vector<int16_t>(s.begin() + from, s.begin() + to)
                     : std::vector<int16_t>{};
}

// The compact local time of now + seconds, as recordings are named.
std::string stampIn(int seconds) {
    // Adding seconds lets a test take, in advance, the names that a start one or two seconds later
    // would use.
    const std::time_t t = std::time(nullptr) + seconds;
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    // Fourteen digits (year to second) plus the terminator fit the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
    return text;
}

// Creates path with text unless it exists; false when it existed.
bool createWith(const std::string& path, const std::string& text) {
    // Mode "wx" opens for writing only if the file does not yet exist, so an existing file is
    // neither truncated nor overwritten and the call fails instead.
    FILE* file = std::fopen(path.c_str(), "wx");
    if (file == nullptr) {
        return false;
    }
    std::fputs(text.c_str(), file);
    std::fclose(file);
    return true;
}

// Points at block number block of s; the byte count the caller then passes decides how far is
// read, e.g. old.size() * 2 from block 0 passes the whole tone in one feed.
const uint8_t* bytesOf(const std::vector<int16_t>& s, size_t block) {
    return reinterpret_cast<const uint8_t*>(s.data() + block * kBlock);
}

// A local HTTP server for the whole suite and the recorder's threads with no
// sound server behind the audio context (none is needed to record).
class TalkbackTest : public testing::Test {
protected:
    // Runs once for all tests of this fixture and of the fixtures derived from it. The server's
    // first output line is its port; if none comes in time, the port stays 0 and every test then
    // fails in SetUp instead of talking to nothing.
    static void SetUpTestSuite() {
        setenv("PULSE_SERVER", "unix:/nonexistent/ptt-talkback-test", 1);
        server_ =
            new ChildProcess({"/usr/bin/python3", PTT_HTTP_TEST_SERVER, "--until-killed"}, "");
        const std::string port = server_->firstLine(10000);
        port_ = port.empty() ? 0 : std::stoi(port);
    }
    // Releases the server started for the suite; nothing else in the suite uses server_
    // afterwards.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Every test starts with the server accepting, because a failed or stalling test may leave
    // another mode set. The trailing slash matters because the recorder's paths, and the tests'
    // own expected names, join dir directly with a file name.
    void SetUp() override {
        ASSERT_GT(port_, 0) << "the HTTP server did not start";
        setMode("accept");
        dir = makeTempDir("ptt_talkback_") + "/";
    }
    // The recorder goes before its directory: destroying it stops any recording and finishes its
    // files, which then can be removed.
    void TearDown() override {
        recorder.reset();
        fs::remove_all(dir);
    }

    // Recordings in the test's own directory, manual ticks and passes,
    // uploads to the test server, the fake clock.
    TalkbackSettings settings() {
        TalkbackSettings s;
        s.recordDir = dir;
        s.uploadHost = "127.0.0.1";
        s.uploadPort = port_;
        // The lambda reads the atomic at each call, so a test can move time between ticks while
        // the recorder reads it from handle_thread.
        s.clock = [this] { return clock.load(); };
        s.mixIntervalMs = 0;
        s.uploadIntervalMs = 0;
        return s;
    }
    // The new recorder is built before the old one is destroyed by the assignment, so two may
    // briefly share the directory.
    TalkbackRecord& make(AudioFormat format = kFormat) {
        recorder = std::make_unique<TalkbackRecord>(format, settings());
        return *recorder;
    }

    // Mix ticks on "handle_thread", as the timer runs them.
    void ticks(int n) {
        // syncInvoke returns only after the ticks ran on handle_thread, so counters and files read
        // afterwards already reflect all n ticks.
        MediaGlobal::instance()->handle_thread()->syncInvoke([&] {
            for (int i = 0; i < n; ++i) {
                recorder->mix_tick();
            }
        });
    }
    // Blocks of near and far fed, then one tick each; pcm runs from block
    // first on.
    void record(const std::vector<int16_t>& nearPcm, const std::vector<int16_t>& farPcm,
                size_t first, size_t blocks) {
        // Each tick finds exactly one fresh block on each side, so neither source runs short and
        // mixes silence; both vectors are indexed by the same block number.
        for (size_t b = first; b < first + blocks; ++b) {
            recorder->feed_near(bytesOf(nearPcm, b), kBlock * 2);
            recorder->feed_far(bytesOf(farPcm, b), kBlock * 2);
            ticks(1);
        }
    }
    void pass() {
        // Runs one upload pass on net_thread and waits for it, so its deletions, failure counts
        // and log lines are visible on return.
        MediaGlobal::instance()->net_thread()->syncInvoke([&] { recorder->upload_tick(); });
    }
    // A recorder with settings s and one short recording, stopped and ready
    // for upload to the test server; false when it could not start.
    bool recordOneForUpload(const TalkbackSettings& s) {
        // Settings come from the caller, so a test can point uploads at another port or set a
        // stall limit before this recording is made.
        recorder = std::make_unique<TalkbackRecord>(kFormat, s);
        if (!recorder->start()) {
            return false;
        }
        // Twenty ticks with nothing fed make a 200 ms recording of silence.
        ticks(20);
        recorder->stop();
        // In the shown tests no pass uploads before this call, and after it uploads still reach
        // the settings' host and port, even when another address is given here.
        recorder->set_upload_server("", 0);
        return true;
    }
    // A short recording whose upload pass, on "net_thread", is now held
    // inside its first transfer by a server that does not answer; false
    // (with the server answering again) when the pass never got there.
    bool stallAnUpload() {
        if (!recordOneForUpload(settings())) {
            return false;
        }
        // The server now holds any upload open without answering.
        setMode("stall");
        // Posted, not invoked synchronously, because the pass blocks inside the stalled transfer
        // and would hold this thread too.
        MediaGlobal::instance()->net_thread()->post([this] { recorder->upload_tick(); });
        // The server lists a "stall " entry once a request has reached it, which proves the pass
        // is inside its first transfer.
        if (eventually([] { return serverGet("/uploads").find("stall ") != std::string::npos; })) {
            return true;
        }
        // On failure the server answers again, so the stalled pass can end and later tests are not
        // held.
        setMode("accept");
        return false;
    }

    static std::string serverGet(const std::string& path) {
        // A plain GET to the suite's server; its body is returned as a string and compared
        // directly.
        return httpRequest("127.0.0.1", port_, "GET", path, "");
    }
    static void setMode(const std::string& mode) {
        // A fatal assertion here returns only from setMode; the calling test goes on, with the
        // failure recorded.
        ASSERT_EQ(serverGet("/upload-mode/" + mode), "ok");
    }

    // Milliseconds of the fake clock; it starts far from zero, and tests that care about exact
    // times set it themselves before starting.
    std::atomic<int64_t> clock{1000000};
    std::string dir;
    std::unique_ptr<TalkbackRecord> recorder;
    // Collects log lines from construction on; tests query it with has and count and empty it with
    // clear between phases.
    LogCapture log;

    // Static inline members are shared by the suite and by every fixture derived from it, so all
    // tests use one server and one port.
    static inline ChildProcess* server_ = nullptr;
    static inline int port_ = 0;
};

// --- Mixer sources ---

struct BlockCase {
    // The source's format, the bytes one block must take, and the samples per channel it must
    // hold.
    AudioFormat format;
    int64_t blockBytes;
    size_t samples;
};

class TalkbackBlocks : public testing::TestWithParam<BlockCase> {};

// A block is rate / 1000 * 10 samples per channel with integer division: at 44100 Hz, 44 * 10 =
// 440 samples, 880 bytes at one channel; at 16000 Hz stereo, 160 samples times 2 channels times 2
// bytes = 640 bytes.
TEST_P(TalkbackBlocks, TenMillisecondsAfterDividingTheRateBy1000) {
    const BlockCase c = GetParam();
    EXPECT_EQ(TalkbackRecord::blockBytesOf(c.format), c.blockBytes);
    // The second argument is the byte capacity; 100000 holds any one block of these cases. A
    // source keeps nothing until reset(true) opens it.
    TalkbackRecord::MixerSourceImpl source(c.format, 100000);
    source.reset(true);
    std::vector<uint8_t> bytes(static_cast<size_t>(c.blockBytes));
    // Every byte differs from its neighbours, so a shifted, swapped or truncated copy fails the
    // memcmp below.
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    source.push(bytes.data(), bytes.size());
    webrtc::AudioFrame frame;
    // A full block is buffered, so the frame is normal and carries the pushed bytes unchanged.
    EXPECT_EQ(source.GetAudioFrameWithInfo(c.format.sample_rate, &frame),
              webrtc::AudioMixer::Source::AudioFrameInfo::kNormal);
    EXPECT_EQ(frame.samples_per_channel(), c.samples);
    EXPECT_EQ(frame.num_channels(), static_cast<size_t>(c.format.channels));
    ASSERT_FALSE(frame.muted());
    EXPECT_EQ(std::memcmp(frame.data(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(source.PreferredSampleRate(), c.format.sample_rate);
    EXPECT_EQ(source.Ssrc(), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, TalkbackBlocks,
                         testing::Values(BlockCase{{2, 1, 8000}, 160, 80},
                                         BlockCase{{2, 1, 44100}, 880, 440},
                                         BlockCase{{2, 2, 16000}, 640, 160}));

TEST(TalkbackSource, ShortBufferGivesSilenceAndKeepsItsBytesClosedSourceKeepsNothing) {
    // Capacity 1600 bytes is ten blocks of 160 at kFormat.
    TalkbackRecord::MixerSourceImpl source(kFormat, 1600);
    std::vector<int16_t> pcm(kBlock);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(100 + i);
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    webrtc::AudioFrame frame;

    // The source is still closed, so the bytes are dropped and the next frame is muted.
    source.push(bytes, 160);  // closed: dropped
    source.GetAudioFrameWithInfo(8000, &frame);
    EXPECT_TRUE(frame.muted());

    source.reset(true);
    // 100 bytes are less than one block: the frame is muted yet still 80 samples long, and the 100
    // bytes stay for the next frame.
    source.push(bytes, 100);
    source.GetAudioFrameWithInfo(8000, &frame);
    EXPECT_TRUE(frame.muted());
    EXPECT_EQ(frame.samples_per_channel(), kBlock);
    // 100 + 60 = 160 bytes now complete the block, so the frame carries pcm exactly as first
    // pushed.
    source.push(bytes + 100, 60);
    source.GetAudioFrameWithInfo(8000, &frame);
    ASSERT_FALSE(frame.muted());
    EXPECT_EQ(std::vector<int16_t>(frame.data(), frame.data() + kBlock), pcm);

    // Full (1600 bytes): the oldest bytes make room.
    for (int16_t b = 0; b < 12; ++b) {
        const std::vector<int16_t> block(kBlock, b);
        source.push(reinterpret_cast<const uint8_t*>(block.data()), 160);
    }
    source.GetAudioFrameWithInfo(8000, &frame);
    EXPECT_EQ(frame.data()[0], 2);
    EXPECT_EQ(frame.data()[kBlock - 1], 2);
}

// --- Recording ---

TEST_F(TalkbackTest, BothSidesAreMixedIntoBothFilesAtTheirLevels) {
    // Where the client records: under the executable's directory.
    TalkbackSettings s = settings();
    // An empty recordDir makes the recorder use the recording directory under the executable's
    // directory, outside the test's temp directory.
    s.recordDir.clear();
    recorder = std::make_unique<TalkbackRecord>(kFormat, s);
    const std::vector<int16_t> nearTone = tone(440, 8000, 1, 5.0, 0.25);
    const std::vector<int16_t> farTone = tone(1250, 8000, 1, 5.0, 0.15);
    ASSERT_TRUE(recorder->start());
    const std::string mp3 = recorder->mp3_path();
    const std::string silk = recorder->silk_path();
    // Removes both files when the test ends, even after a failed assertion returns early, since
    // TearDown only clears the temp directory.
    struct Remove {
        ~Remove() {
            fs::remove(a);
            fs::remove(b);
        }
        std::string a, b;
    } remove{mp3, silk};
    EXPECT_EQ(fs::path(mp3).parent_path().string() + "/", getExeDir() + "recording/");
    EXPECT_EQ(fs::path(mp3).filename().string().rfind("talkback_", 0), 0u);
    // The SILK file has the MP3 file's path with ".mp3" replaced by ".silk".
    EXPECT_EQ(silk, mp3.substr(0, mp3.size() - 4) + ".silk");
    EXPECT_TRUE(log.has("talkback record start, recordfile:" + mp3));

    // 500 blocks of 10 ms are the 5 seconds logged and the 5000 ms duration of each item.
    record(nearTone, farTone, 0, 500);
    recorder->stop();
    EXPECT_TRUE(log.has("talkback_record_stop"));
    EXPECT_TRUE(
        log.has("talkback record stop, mixed file: " + mp3 + ", total_record_time: 5 seconds"));
    const std::vector<UploadItem> items = recorder->upload_items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, mp3);
    EXPECT_EQ(items[1].path, silk);
    for (const UploadItem& item : items) {
        EXPECT_TRUE(item.ready);
        EXPECT_EQ(item.duration, 5000);
    }

    const DecodedMp3 decoded = decodeMp3(mp3);
    ASSERT_TRUE(decoded.ok);
    // The MP3 file decodes at 16000 Hz from 8000 Hz input; samples 8000 to 72000 there are 0.5 s
    // to 4.5 s, leaving out the first and last half second.
    ASSERT_EQ(decoded.rate, 16000);
    const std::vector<int16_t> mp3Mid = slice(decoded.samples, 8000, 72000);
    EXPECT_NEAR(toneLevel(mp3Mid, 16000, 440), 0.25, 0.03);
    EXPECT_NEAR(toneLevel(mp3Mid, 16000, 1250), 0.15, 0.03);
    // 800 Hz was fed by neither side, so its level stays near zero when the mix adds nothing of
    // its own.
    EXPECT_LT(toneLevel(mp3Mid, 16000, 800), 0.01);

    const std::vector<int16_t> silkPcm = decodeSilkFile(silk);
    // 40000 samples are 5 s at 8000 Hz; the slice is again 0.5 s to 4.5 s.
    ASSERT_GE(silkPcm.size(), 40000u);
    const std::vector<int16_t> silkMid = slice(silkPcm, 4000, 36000);
    EXPECT_NEAR(toneLevel(silkMid, 8000, 440), 0.25, 0.05);
    EXPECT_NEAR(toneLevel(silkMid, 8000, 1250), 0.15, 0.05);
    EXPECT_LT(toneLevel(silkMid, 8000, 800), 0.02);
}

TEST_F(TalkbackTest, AudioFedWhileIdleIsDroppedAndABacklogKeepsItsNewestAudio) {
    make();
    const std::vector<int16_t> old = tone(440, 8000, 1, 8.0, 0.3);
    const std::vector<int16_t> recent = tone(1250, 8000, 1, 2.0, 0.3);
    // Idle: nothing is kept, but the far end's time is.
    clock = 5000;
    // Even idle, feed_far returns the clock's time and last_far_ms keeps it, while the audio
    // itself is dropped.
    EXPECT_EQ(recorder->feed_far(bytesOf(old, 0), old.size() * 2), 5000);
    recorder->feed_near(bytesOf(old, 0), old.size() * 2);
    EXPECT_EQ(recorder->last_far_ms(), 5000);

    clock = 6000;
    ASSERT_TRUE(recorder->start());
    // start also takes the clock's time as the far side's last time.
    EXPECT_EQ(recorder->last_far_ms(), 6000);
    // One second of ticks with nothing fed: the first 8000 samples of the file are silence.
    ticks(100);
    // Ten seconds arrive at once: only the newest two are kept.
    recorder->feed_near(bytesOf(old, 0), old.size() * 2);
    recorder->feed_near(bytesOf(recent, 0), recent.size() * 2);
    ticks(200);
    recorder->stop();

    const std::vector<int16_t> pcm = decodeSilkFile(recorder->silk_path());
    ASSERT_GE(pcm.size(), 24000u);
    EXPECT_LT(rms(slice(pcm, 0, 8000)), 100);  // idle feeds: silence
    // Samples 8400 to 23600 are 1.05 s to 2.95 s, inside the 200 ticks that mix the kept backlog.
    const std::vector<int16_t> backlog = slice(pcm, 8400, 23600);
    EXPECT_NEAR(toneLevel(backlog, 8000, 1250), 0.3, 0.06);
    EXPECT_LT(toneLevel(backlog, 8000, 440), 0.02);
}

// --- Catch-up ---

struct CatchUpCase {
    // The case's name, printed by PrintTo and used as the test's name suffix.
    const char* name;
    std::vector<int64_t> lags;    // how late each check after the first comes
    std::vector<int64_t> extras;  // blocks mixed beyond the tick at each
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const CatchUpCase& c, std::ostream* os) {
    *os << c.name;
}

class TalkbackCatchUp : public TalkbackTest, public testing::WithParamInterface<CatchUpCase> {};

TEST_P(TalkbackCatchUp, MixesTheLagInWholeBlocksAndCarriesTheRest) {
    const CatchUpCase c = GetParam();
    make();
    clock = 0;
    ASSERT_TRUE(recorder->start());
    clock = 10;
    // Start at 0 and the first tick at 10: this tick mixes its one block and takes the time that
    // later checks measure from.
    ticks(1);  // the first check only takes the time
    EXPECT_EQ(recorder->mixed_blocks(), 1);
    int64_t expected = 1;
    for (size_t i = 0; i < c.lags.size(); ++i) {
        // 199 ticks without moving the clock, then the clock moves 2000 ms plus the lag and one
        // tick makes the check: 200 blocks plus the whole 10 ms blocks of lag. E.g. twice_25_late
        // mixes 2 extra blocks and carries 5 ms, then 25 + 5 = 30 gives 3; remainder_builds_up
        // reaches 12 ms only at the fourth check, hence one block there.
        ticks(199);
        clock += 2000 + c.lags[i];
        ticks(1);
        expected += 200 + c.extras[i];
        EXPECT_EQ(recorder->mixed_blocks(), expected) << "check " << i + 1;
    }
    recorder->stop();
    // Each check stands for 2 seconds of recording, e.g. 4 seconds for two checks.
    const int64_t seconds = 2 * static_cast<int64_t>(c.lags.size());
    EXPECT_TRUE(log.has(", total_record_time: " + std::to_string(seconds) + " seconds"));
    // No lag of these cases, even a full 2000 ms, is beyond the cap, so none is logged as falling
    // behind.
    EXPECT_FALSE(log.has("fell behind"));
}

INSTANTIATE_TEST_SUITE_P(
    Lags, TalkbackCatchUp,
    testing::Values(CatchUpCase{"on_time", {0, 0}, {0, 0}}, CatchUpCase{"ahead", {-30, 0}, {0, 0}},
                    CatchUpCase{"forty_late", {40}, {4}},
                    CatchUpCase{"twice_25_late", {25, 25}, {2, 3}},
                    CatchUpCase{"remainder_builds_up", {3, 3, 3, 3}, {0, 0, 0, 1}},
                    CatchUpCase{"a_full_period_late", {2000}, {200}}),
    [](const testing::TestParamInfo<CatchUpCase>& info) { return std::string(info.param.name); });

// 200 ticks after the first check leave 200 blocks; ten hours later one tick mixes its own block
// and only 200 more, the 2000 ms cap, and logs both the full lag and the part made up.
TEST_F(TalkbackTest, ALongStallIsMadeUpOnlyUpToACapAndLogged) {
    make();
    clock = 0;
    ASSERT_TRUE(recorder->start());
    clock = 10;
    ticks(200);
    clock += 2000 + 36000000;  // ten hours suspended
    ticks(1);
    EXPECT_EQ(recorder->mixed_blocks(), 201 + 200);
    EXPECT_TRUE(log.has("talkback record fell behind by 36000000 ms, making up only 2000 ms"));
    // The next check on time adds exactly 200 again: nothing of the capped lag is carried over.
    ticks(199);
    clock += 2000;
    ticks(1);
    EXPECT_EQ(recorder->mixed_blocks(), 401 + 200);
    recorder->stop();
}

// --- Starts, stops and file names ---

TEST_F(TalkbackTest, NewRecordingsNeverReuseTheNameOfAnExistingFile) {
    make();
    // Files that carry the names of this second and the next two, and a
    // second name of this second with only its SILK file taken.
    std::vector<std::string> existing;
    // The plain names of this second and the next two are taken, so whichever of them the starts
    // fall in, the plain name cannot be used.
    for (int s = 0; s < 3; ++s) {
        for (const char* ext : {".mp3", ".silk"}) {
            existing.push_back(dir + "talkback_" + stampIn(s) + ext);
        }
    }
    // Only the SILK file of the first suffixed name exists; its MP3 name must still be skipped,
    // since the pair must be new as a whole.
    const std::string silkOnly = dir + "talkback_" + stampIn(0) + "_1.silk";
    existing.push_back(silkOnly);
    for (const std::string& path : existing) {
        // createWith fails the test if any of these names already existed.
        ASSERT_TRUE(createWith(path, "earlier " + path));
    }

    const std::vector<int16_t> a = tone(440, 8000, 1, 1.0, 0.3);
    const std::vector<int16_t> silence(a.size(), 0);
    ASSERT_TRUE(recorder->start());
    const std::string first = recorder->mp3_path();
    record(a, silence, 0, 100);
    recorder->stop();
    // A second start in the same second must find yet another free name than the first.
    ASSERT_TRUE(recorder->start());  // a restart within the same second
    const std::string second = recorder->mp3_path();
    record(silence, silence, 0, 100);
    recorder->stop();

    EXPECT_NE(first, second);
    for (const std::string& path : existing) {
        EXPECT_NE(first, path);
        EXPECT_NE(second, path);
        // Each earlier file keeps its text: the recorder opened none of them for writing.
        EXPECT_EQ(readFile(path), "earlier " + path);
    }
    EXPECT_NE(first, silkOnly.substr(0, silkOnly.size() - 5) + ".mp3");
    std::string message;
    EXPECT_TRUE(mp3Matches(first, a, &message, 0.8)) << message;
    EXPECT_GT(toneLevel(decodeSilkFile(first.substr(0, first.size() - 4) + ".silk"), 8000, 440),
              0.2);
}

// Both files are written through the descriptors they were made with: each
// is opened once, when it is made, never again by its name, which could by
// then lead elsewhere.
TEST_F(TalkbackTest, FilesAreOpenedOnlyWhenTheyAreMade) {
    make();
    // Counts each open of a file in dir by file name from here on.
    OpenWatch watch(dir);
    ASSERT_TRUE(watch.valid());
    const std::vector<int16_t> a = tone(440, 8000, 1, 1.0, 0.3);
    ASSERT_TRUE(recorder->start());
    record(a, a, 0, 100);
    recorder->stop();
    const std::string mp3 = fs::path(recorder->mp3_path()).filename();
    const std::string silk = fs::path(recorder->silk_path()).filename();
    // Exactly one open for each of the two files, and none for any other name.
    EXPECT_EQ(watch.opens(), (std::map<std::string, int>{{mp3, 1}, {silk, 1}}));
    std::string message;
    EXPECT_TRUE(mp3Matches(recorder->mp3_path(), a, &message, 0.8)) << message;
    EXPECT_GT(toneLevel(decodeSilkFile(recorder->silk_path()), 8000, 440), 0.2);
}

TEST_F(TalkbackTest, StartWhileRecordingEndsTheRunningRecordingFirst) {
    make();
    ASSERT_TRUE(recorder->start());
    const std::string first = recorder->mp3_path();
    // Ten ticks are the 100 ms duration of the first recording's items.
    ticks(10);
    ASSERT_TRUE(recorder->start());
    const std::string second = recorder->mp3_path();
    EXPECT_TRUE(log.has("talkback record already start, force ending last record talkback task"));
    EXPECT_NE(first, second);
    const std::vector<UploadItem> items = recorder->upload_items();
    // Four items: the first recording's pair, ready, then the running recording's pair, not ready.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].path, first);
    EXPECT_TRUE(items[0].ready && items[1].ready);
    EXPECT_EQ(items[0].duration, 100);
    EXPECT_FALSE(items[2].ready || items[3].ready);
    EXPECT_EQ(items[2].path, second);

    recorder->stop();
    log.clear();
    // A second stop only logs that it is already stopped; it writes no summary and adds no items.
    recorder->stop();
    EXPECT_TRUE(log.has("talkback_record_stop"));
    EXPECT_TRUE(log.has("talkback record already stop"));
    EXPECT_FALSE(log.has("talkback record stop, mixed file"));
    EXPECT_EQ(recorder->upload_items().size(), 4u);
}

TEST_F(TalkbackTest, ARecordingStoppedBeforeItsFirstTickIsStillReadyForUpload) {
    make();
    ASSERT_TRUE(recorder->start());
    recorder->stop();
    EXPECT_TRUE(log.has("talkback record stop, mixed file: " + recorder->mp3_path() +
                        ", total_record_time: 0 seconds"));
    const std::vector<UploadItem> items = recorder->upload_items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].ready && items[1].ready);
    // With no tick the duration is 0, but the pair is still ready.
    EXPECT_EQ(items[0].duration, 0);
    recorder->set_upload_server("", 0);
    // The server accepts, so the pass uploads and deletes both files of the zero-length recording.
    pass();
    EXPECT_TRUE(recorder->upload_items().empty());
    EXPECT_FALSE(fs::exists(recorder->mp3_path()));
}

// Fills the process's descriptor table up to one free descriptor, for as
// long as it lives.
class OneFreeDescriptor {
public:
    OneFreeDescriptor() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        // The soft limit is lowered to at most 512 so that filling the table takes at most that
        // many opens.
        lower.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
        setrlimit(RLIMIT_NOFILE, &lower);
        for (;;) {
            // Opens until the table is full and open fails; closing the last one then leaves
            // exactly one free descriptor.
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            fds_.push_back(fd);
        }
        close(fds_.back());
        fds_.pop_back();
    }
    ~OneFreeDescriptor() {
        for (int fd : fds_) {
            close(fd);
        }
        // Every filler descriptor is closed before the saved limit is restored.
        setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fds_;
};

TEST_F(TalkbackTest, AFileThatCannotBeOpenedFailsTheStartAndLeavesNothing) {
    // The MP3 writer refuses 44100 Hz.
    make({2, 1, 44100});
    // The MP3 file cannot be made, so start fails and neither file nor upload item is left behind.
    EXPECT_FALSE(recorder->start());
    EXPECT_TRUE(log.has("cannot open file: " + recorder->mp3_path()));
    EXPECT_FALSE(fs::exists(recorder->mp3_path()));
    EXPECT_FALSE(fs::exists(recorder->silk_path()));
    EXPECT_TRUE(recorder->upload_items().empty());

    // The SILK file finds no descriptor once the MP3 file holds the last.
    make();
    log.clear();
    bool started = true;
    {
        // UndefinedBehaviorSanitizer checks the type of a polymorphic object
        // through a pipe the first time it meets it, which it could not do
        // with one descriptor left: it meets a SILK file here first.
        SilkFile seen(dir + "seen.silk", true);
        // The MP3 file takes the one free descriptor, so the SILK file finds none and the start
        // fails.
        OneFreeDescriptor full;
        started = recorder->start();
    }
    EXPECT_FALSE(started);
    EXPECT_TRUE(log.has("cannot open file:" + recorder->silk_path()));
    EXPECT_FALSE(fs::exists(recorder->mp3_path()));
    EXPECT_FALSE(fs::exists(recorder->silk_path()));
    EXPECT_TRUE(recorder->upload_items().empty());
    // A failed start leaves the recorder stopped, so stop only logs that it already is.
    recorder->stop();
    EXPECT_TRUE(log.has("talkback record already stop"));

    // The MP3 writer was closed: it opens again for the next recording.
    ASSERT_TRUE(recorder->start());
    // The next start, with descriptors free again, records and finishes a proper MP3 file.
    record(tone(440, 8000, 1, 1.0, 0.3), std::vector<int16_t>(8000, 0), 0, 100);
    recorder->stop();
    std::string message;
    EXPECT_TRUE(mp3Matches(recorder->mp3_path(), tone(440, 8000, 1, 1.0, 0.3), &message, 0.8))
        << message;
}

TEST_F(TalkbackTest, FilesThatCouldNotBeWrittenWholeAreKeptAndNeverUploaded) {
    make();
    // Uploads are enabled before recording, so only the file check keeps the cut files away from
    // the server.
    recorder->set_upload_server("", 0);
    const std::vector<int16_t> a = tone(440, 8000, 1, 3.0, 0.3);
    const std::string before = serverGet("/uploads");
    ASSERT_TRUE(recorder->start());
    const std::string cutMp3 = recorder->mp3_path();
    const std::string cutSilk = recorder->silk_path();
    {
        // Within this scope the file size limit keeps both files from being written whole; the
        // stop happens inside it.
        FileSizeLimit full(1000);
        record(a, a, 0, 300);
        recorder->stop();
    }
    for (const std::string& path : {cutMp3, cutSilk}) {
        EXPECT_TRUE(log.has("talkback record file incomplete, kept and not uploaded: " + path));
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    // Cut files are never listed for upload, and a pass sends nothing, so the server's list stays
    // as before.
    EXPECT_TRUE(recorder->upload_items().empty());
    pass();
    EXPECT_EQ(serverGet("/uploads"), before);

    // The next recording of the same recorder is written whole and uploaded.
    log.clear();
    ASSERT_TRUE(recorder->start());
    record(a, a, 0, 300);
    recorder->stop();
    const std::string mp3 = recorder->mp3_path();
    EXPECT_FALSE(log.has("talkback record file incomplete"));
    std::string message;
    EXPECT_TRUE(mp3Matches(mp3, slice(a, 0, 300 * kBlock), &message, 0.8)) << message;
    const std::string mp3Bytes = readFile(mp3);
    pass();
    EXPECT_TRUE(recorder->upload_items().empty());
    // The server lists each upload's data in hex, so this finds the whole second MP3 file among
    // the uploads.
    EXPECT_NE(serverGet("/uploads").find(hexOf(mp3Bytes)), std::string::npos);
    // The cut file is still kept after a successful pass.
    EXPECT_TRUE(fs::exists(cutMp3));
}

// --- Uploads ---

TEST_F(TalkbackTest, UploadsWaitForAServerThenPostEachFinishedFileAndDeleteIt) {
    setMode("accept");
    make();
    ASSERT_TRUE(recorder->start());
    record(tone(440, 8000, 1, 1.0, 0.3), tone(700, 8000, 1, 1.0, 0.2), 0, 100);
    recorder->stop();
    const std::string mp3 = recorder->mp3_path();
    const std::string silk = recorder->silk_path();
    const std::string mp3Bytes = readFile(mp3);
    const std::string silkBytes = readFile(silk);
    ASSERT_FALSE(mp3Bytes.empty());
    ASSERT_FALSE(silkBytes.empty());
    // A second recording is running; its files are not ready, and the pass below leaves them
    // alone.
    ASSERT_TRUE(recorder->start());  // still recording: never uploaded
    const std::string before = serverGet("/uploads");

    // Before set_upload_server, passes send nothing and count no failures.
    for (int i = 0; i < 5; ++i) {
        pass();
    }
    EXPECT_EQ(serverGet("/uploads"), before);
    EXPECT_FALSE(log.has("upload file failed"));
    for (const UploadItem& item : recorder->upload_items()) {
        EXPECT_EQ(item.failures, 0u);
    }

    // With the call made, one pass sends both finished files to the settings' server, whatever
    // address was given here.
    recorder->set_upload_server("10.9.8.7", 42);
    pass();
    const std::string sent = serverGet("/uploads").substr(before.size());
    // One line per upload, MP3 file first: the server's mode, the form field name, the file name
    // and the data in hex.
    EXPECT_EQ(sent, "accept name=crashReporter;filename=" + fs::path(mp3).filename().string() +
                        ";data=" + hexOf(mp3Bytes) + "\n" + "accept name=crashReporter;filename=" +
                        fs::path(silk).filename().string() + ";data=" + hexOf(silkBytes) + "\n");
    EXPECT_TRUE(
        log.has("upload file success, filepath: " + mp3 + ", reply: name=crashReporter;filename="));
    EXPECT_TRUE(log.has("upload file success, filepath: " + silk + ", reply: "));
    EXPECT_FALSE(fs::exists(mp3));
    EXPECT_FALSE(fs::exists(silk));
    const std::vector<UploadItem> items = recorder->upload_items();
    // Only the running recording's pair remains, and its MP3 file still exists.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, recorder->mp3_path());
    EXPECT_TRUE(fs::exists(recorder->mp3_path()));
    recorder->stop();
}

struct ReplyCase {
    // The reply mode set on the server, or "unreachable" for a port that refuses connections.
    const char* mode;  // the server's answer; "unreachable": no server
    // Whether one pass uploads and deletes the files; if not, the error text each failure logs.
    bool uploaded;
    const char* error;
};

// Lets gtest print a failing case by its server mode.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.mode;
}

class TalkbackReplies : public TalkbackTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(TalkbackReplies, OnlyA2xxReplyDeletesAFileFourFailuresDo) {
    const ReplyCase c = GetParam();
    // Kept for the whole test so its port refuses connections throughout.
    const RefusingPort refusing;
    TalkbackSettings s = settings();
    if (std::string(c.mode) == "unreachable") {
        ASSERT_GT(refusing.port(), 0);
        s.uploadPort = refusing.port();
    } else {
        setMode(c.mode);
    }
    ASSERT_TRUE(recordOneForUpload(s));
    const std::string mp3 = recorder->mp3_path();

    // A 2xx answer deletes the file in the first pass.
    pass();
    if (c.uploaded) {
        EXPECT_FALSE(fs::exists(mp3));
        EXPECT_TRUE(recorder->upload_items().empty());
    } else {
        // Otherwise each failing pass raises the count by one and keeps the file; the fourth
        // failure deletes it and drops the pair from the list, so four failures are logged.
        for (uint64_t failures = 1; failures <= 3; ++failures) {
            ASSERT_EQ(recorder->upload_items().size(), 2u);
            EXPECT_EQ(recorder->upload_items()[0].failures, failures);
            EXPECT_TRUE(fs::exists(mp3));
            pass();
        }
        EXPECT_FALSE(fs::exists(mp3));
        EXPECT_TRUE(recorder->upload_items().empty());
        EXPECT_EQ(log.count("upload file failed, filepath: " + mp3 + ", error: " + c.error), 4);
    }
    // The server accepts again for the tests that follow.
    setMode("accept");
}

INSTANTIATE_TEST_SUITE_P(Statuses, TalkbackReplies,
                         testing::Values(ReplyCase{"accept", true, ""}, ReplyCase{"204", true, ""},
                                         ReplyCase{"302", false, "HTTP 302"},
                                         ReplyCase{"500", false, "HTTP 500"},
                                         // The answer's limit is 64 KB, announced
                                         // or not; 2 MB, its length not announced.
                                         ReplyCase{"sized:65536", true, ""},
                                         ReplyCase{"unsized:65536", true, ""},
                                         ReplyCase{"sized:65537", false, "Maximum file size exceeded"},
                                         ReplyCase{"unsized:65537", false, "Maximum file size exceeded"},
                                         ReplyCase{"huge", false, "Maximum file size exceeded"},
                                         ReplyCase{"unreachable", false, "Couldn't connect"}));

// An upload whose reply never ends beneath its body fails, and what it
// carried stays for the next pass; the process's memory barely grows.
class TalkbackHostileReply : public TalkbackTest,
                             public testing::WithParamInterface<std::string> {};

TEST_P(TalkbackHostileReply, TheUploadFailsAndNothingIsLost) {
    // The recording is made with the server still accepting; only its upload meets the hostile
    // reply.
    ASSERT_TRUE(recordOneForUpload(settings()));
    const std::string mp3 = recorder->mp3_path();
    const std::string silk = recorder->silk_path();
    setMode("hostile:" + GetParam());
    testing_support::PeakMemory memory;
    ASSERT_TRUE(memory.start());
    std::atomic<bool> passed{false};
    // Posted, so this thread can watch memory and time while the pass runs.
    MediaGlobal::instance()->net_thread()->post([&] {
        recorder->upload_tick();
        passed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits until the pass ends, memory grows past the bound, or 120 s pass, so a runaway reply
    // cannot exhaust the machine or hang the suite.
    while (!passed && memory.grownKb() <= testing_support::kBoundedGrowthKb &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The server accepts again before any assertion can end the test, so the upload can finish and
    // later tests are not held.
    setMode("accept");
    EXPECT_LE(memory.grownKb(), testing_support::kBoundedGrowthKb) << "kB";
    ASSERT_TRUE(passed) << "the upload did not end";
    EXPECT_TRUE(log.has("upload file failed, filepath: " + mp3 + ", error: ")) << log.text();
    ASSERT_EQ(recorder->upload_items().size(), 2u);
    // Both files were tried once and kept, one failure each.
    for (const auto& item : recorder->upload_items()) {
        EXPECT_EQ(item.failures, 1u) << item.path;
        EXPECT_TRUE(fs::exists(item.path)) << item.path;
    }
    EXPECT_TRUE(fs::exists(mp3));
    EXPECT_TRUE(fs::exists(silk));
}

INSTANTIATE_TEST_SUITE_P(Replies, TalkbackHostileReply,
                         testing::ValuesIn(testing_support::hostileReplies()),
                         [](const auto& info) { return testing_support::hostileName(info.param); });

// An upload that stalls fails at the stall limit, and is tried again; one
// that keeps moving is never cut off: here its answer comes in pieces 100 ms
// apart over 4 s, more than two stall limits.
TEST_F(TalkbackTest, AnUploadEndsWhenItStallsNotWhileItMoves) {
    TalkbackSettings s = settings();
    // 1500 ms is the stall limit; the slow answer's 4 s are more than two of these limits.
    s.uploadStallLimitMs = 1500;
    ASSERT_TRUE(recordOneForUpload(s));
    const std::string mp3 = recorder->mp3_path();

    setMode("stall");
    MediaGlobal::instance()->net_thread()->post([this] { recorder->upload_tick(); });
    const bool failed = eventually([&] {
        return log.has("upload file failed, filepath: " + mp3 + ", error: Transfer stalled");
    });
    // Switching mode lets the server end the stalled request, so the pass can go on to the SILK
    // file.
    setMode("slow");  // the stalled transfer's server side ends too
    ASSERT_TRUE(failed);
    // An empty task run synchronously returns only after the posted pass has ended, as net_thread
    // runs its tasks in order.
    MediaGlobal::instance()->net_thread()->syncInvoke([] {});  // the pass has ended
    // (The SILK file's upload met either answer.)
    ASSERT_FALSE(recorder->upload_items().empty());
    EXPECT_EQ(recorder->upload_items()[0].path, mp3);
    EXPECT_EQ(recorder->upload_items()[0].failures, 1u);

    // The slow answer keeps moving for 4 s, longer than the limit, yet succeeds.
    pass();
    EXPECT_TRUE(log.has("upload file success, filepath: " + mp3 + ", reply: name=crashReporter;"));
    EXPECT_TRUE(recorder->upload_items().empty());
    EXPECT_FALSE(fs::exists(mp3));
}

TEST_F(TalkbackTest, AStalledUploadHoldsUpNeitherStartNorStop) {
    ASSERT_TRUE(stallAnUpload());
    const std::string firstMp3 = recorder->mp3_path();
    const std::string firstSilk = recorder->silk_path();
    // start and stop from another thread while net_thread is held inside the stalled transfer;
    // they must finish within 60 s.
    auto others = std::async(std::launch::async, [this] {
        const bool ok = recorder->start();
        recorder->stop();
        recorder->set_upload_server("", 0);
        return ok;
    });
    const bool finished = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Set before the assertions so the stalled transfer ends even when the test fails.
    setMode("accept");  // the stalled transfer ends without a reply
    ASSERT_TRUE(finished) << "start or stop waited for the upload";
    EXPECT_TRUE(others.get());
    MediaGlobal::instance()->net_thread()->syncInvoke([] {});  // the pass has ended

    EXPECT_TRUE(log.has("upload file failed, filepath: " + firstMp3 + ", error: "));
    // After the server accepted again, the same pass uploaded and deleted the first SILK file.
    EXPECT_FALSE(fs::exists(firstSilk));
    std::vector<UploadItem> items = recorder->upload_items();
    // The failed first MP3 file, then the second recording's pair.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].path, firstMp3);
    EXPECT_EQ(items[0].failures, 1u);
    EXPECT_TRUE(fs::exists(firstMp3));

    // One pass with the server accepting uploads and deletes all three files.
    pass();
    EXPECT_TRUE(recorder->upload_items().empty());
    EXPECT_FALSE(fs::exists(firstMp3));
    EXPECT_FALSE(fs::exists(recorder->mp3_path()));
}

TEST_F(TalkbackTest, ARecorderGoingAwayAbandonsAStalledUpload) {
    ASSERT_TRUE(stallAnUpload());
    const std::string mp3 = recorder->mp3_path();
    const std::string silk = recorder->silk_path();
    // Destroying the recorder from another thread must return within 60 s while its upload is
    // held.
    auto destroyed = std::async(std::launch::async, [this] { recorder.reset(); });
    const bool finished = destroyed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    setMode("accept");  // the stalled transfer ends without a reply
    ASSERT_TRUE(finished) << "destruction waited for the upload";
    // Neither the abandoned upload nor the one not tried counts as failed.
    EXPECT_FALSE(log.has("upload file failed"));
    EXPECT_TRUE(fs::exists(mp3));
    EXPECT_TRUE(fs::exists(silk));
}

// --- The recorder on its own timers ---

TEST_F(TalkbackTest, RecordsOnItsTimerWhileBothSidesFeedFromTheirThreads) {
    TalkbackSettings s = settings();
    // No fake clock: the recorder keeps its own time, and a 10 ms mix interval runs its own timer.
    s.clock = nullptr;
    s.mixIntervalMs = 10;
    recorder = std::make_unique<TalkbackRecord>(kFormat, s);
    const std::vector<int16_t> nearTone = tone(440, 8000, 1, 2.0, 0.25);
    const std::vector<int16_t> farTone = tone(1250, 8000, 1, 2.0, 0.15);
    // 20 blocks of each side are 200 ms fed before the feed threads start.
    constexpr size_t kCushion = 20;  // blocks fed at once, so late feeds leave no gaps
    ASSERT_TRUE(recorder->start());
    recorder->feed_near(bytesOf(nearTone, 0), kCushion * kBlock * 2);
    recorder->feed_far(bytesOf(farTone, 0), kCushion * kBlock * 2);
    const auto begin = std::chrono::steady_clock::now();
    auto feeder = [&](const std::vector<int16_t>& pcm, bool far) {
        for (size_t b = kCushion; b < pcm.size() / kBlock; ++b) {
            // Each feeder sends one block every 10 ms, starting at block 20 after the cushion.
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * (b - kCushion)));
            if (far) {
                recorder->feed_far(bytesOf(pcm, b), kBlock * 2);
            } else {
                recorder->feed_near(bytesOf(pcm, b), kBlock * 2);
            }
        }
    };
    // std::thread copies each tone, so each feeder reads from its own copy.
    std::thread nearThread(feeder, nearTone, false);
    std::thread farThread(feeder, farTone, true);
    nearThread.join();
    farThread.join();
    // 200 mixed blocks are 2 s of recording.
    ASSERT_TRUE(eventually([this] { return recorder->mixed_blocks() >= 200; }));
    const std::string silk = recorder->silk_path();
    const std::string mp3 = recorder->mp3_path();
    // Destruction stops the recording, so the summary is logged and both files are finished.
    recorder.reset();  // stops the recording and finishes its files
    EXPECT_TRUE(log.has("talkback record stop, mixed file: " + mp3));
    EXPECT_TRUE(decodeMp3(mp3).ok);

    // Both tones in most 100 ms windows of the first 1.8 s.
    const std::vector<int16_t> pcm = decodeSilkFile(silk);
    ASSERT_GE(pcm.size(), 16000u);
    int both = 0;
    // Eighteen windows of 800 samples are 100 ms each, covering the first 1.8 s.
    for (size_t w = 0; w < 18; ++w) {
        const std::vector<int16_t> window = slice(pcm, w * 800, (w + 1) * 800);
        // A window counts when each tone reaches more than half its level, 0.15 of 0.25 and 0.08
        // of 0.15.
        both += toneLevel(window, 8000, 440) > 0.15 && toneLevel(window, 8000, 1250) > 0.08;
    }
    // At least 12 of the 18 windows hold both tones.
    EXPECT_GE(both, 12);
}

}  // namespace
