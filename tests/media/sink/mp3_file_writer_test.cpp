// The MP3 writer, checked by decoding its files with mpg123.
#include "media/sink/mp3_file_writer.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "media/mp3_check.h"
#include "support/open_descriptors.h"

namespace {

namespace fs = std::filesystem;
using namespace media_test;

// ARemainderShortOfAChunk expects exactly this many extra decoded samples, and
// TheLastFrameIsPaddedWithSilence measures the tail up to the end of this frame.
constexpr size_t kFrame = 576;  // samples of one MP3 frame at 16000 Hz

// Each test gets its own temporary directory, and TearDown removes it with everything in it,
// including the symlinks to /dev/full that some tests create.
class Mp3FileWriterTest : public testing::Test {
protected:
    void SetUp() override { dir = makeTempDir("ptt_mp3_writer_"); }
    void TearDown() override { fs::remove_all(dir); }

    // Writes pcm in pieces of piece bytes and closes the writer.
    bool encode(const std::vector<int16_t>& pcm, int rate, const std::string& path,
                size_t piece = 1000) {
        Mp3FileWriter writer;
        if (!writer.open(rate, 1, path)) {
            return false;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
        // Two bytes per 16-bit sample. The last piece is whatever is left, so 2 samples written in
        // pieces of 3 bytes go out as 3 bytes and then 1, and one sample is split across two
        // writes.
        const size_t total = pcm.size() * 2;
        bool ok = true;
        for (size_t pos = 0; pos < total; pos += piece) {
            // The write comes before && ok, so every piece is still handed to the writer after an
            // earlier one has failed.
            ok = writer.write(bytes + pos, std::min(piece, total - pos)) && ok;
        }
        // close is evaluated first, so it runs even when a write failed. The result is true only
        // if every write and the close succeeded.
        return writer.close() && ok;
    }

    std::string dir;
};

struct RoundTripCase {
    int rate;
    size_t piece;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.rate << " Hz"; }

class Mp3RoundTrip : public Mp3FileWriterTest, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(Mp3RoundTrip, DecodesTo16kMonoThatMatchesTheInput) {
    const RoundTripCase c = GetParam();
    const std::vector<int16_t> input = speechLike(c.rate, 2.0, 7);
    const std::string path = dir + "/out.mp3";
    ASSERT_TRUE(encode(input, c.rate, path, c.piece));

    const DecodedMp3 mp3 = decodeMp3(path);
    ASSERT_TRUE(mp3.ok);
    EXPECT_EQ(mp3.rate, 16000);
    EXPECT_EQ(mp3.channels, 1);
    // The reference is at 16000 Hz because the decoded MP3 is checked as 16000 Hz mono for both
    // input rates.
    const std::vector<int16_t> expected = c.rate == 16000 ? input : resampleMono(input, c.rate, 16000);
    // For example, 2.0 s at 8000 Hz is 16000 samples, which become 32000 at 16000 Hz.
    const size_t inputAt16k = input.size() * 16000 / c.rate;
    EXPECT_GE(mp3.samples.size(), inputAt16k);
    EXPECT_LE(mp3.samples.size(), inputAt16k + kMp3Slack);
    // The decoded stream starts late by the encoder's and decoder's delay, so the alignment is
    // searched only within kMp3Slack.
    const int lag = bestLag(expected, mp3.samples, static_cast<int>(kMp3Slack));
    EXPECT_GT(correlationAt(expected, mp3.samples, lag), 0.9) << "lag " << lag;
}

// Pieces of 3 bytes split every other sample across two write calls.
INSTANTIATE_TEST_SUITE_P(Inputs, Mp3RoundTrip,
                         testing::Values(RoundTripCase{8000, 1000}, RoundTripCase{8000, 3},
                                         RoundTripCase{16000, 1024}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz_pieces_of_" +
                                    std::to_string(info.param.piece);
                         });

TEST_F(Mp3FileWriterTest, ARemainderShortOfAChunkBecomesOneMoreFrameAtClose) {
    // At 8000 Hz a chunk is 288 samples, one frame of 576 at 16000 Hz.
    std::vector<int16_t> exact = tone(440, 8000, 1, 1.0, 0.5);
    // Exactly 20 chunks, so nothing is pending at close. oneMore adds a single sample past them.
    exact.resize(288 * 20);
    std::vector<int16_t> oneMore = exact;
    oneMore.push_back(1000);
    ASSERT_TRUE(encode(exact, 8000, dir + "/exact.mp3"));
    ASSERT_TRUE(encode(oneMore, 8000, dir + "/more.mp3"));
    const DecodedMp3 a = decodeMp3(dir + "/exact.mp3");
    const DecodedMp3 b = decodeMp3(dir + "/more.mp3");
    ASSERT_TRUE(a.ok && b.ok);
    // One leftover sample still costs a whole decoded frame.
    EXPECT_EQ(b.samples.size(), a.samples.size() + kFrame);
}

TEST_F(Mp3FileWriterTest, TheLastFrameIsPaddedWithSilence) {
    // A loud sweep that stops 10 samples into the last chunk: the rest of
    // the last frame must not repeat the frame before it. A sweep never
    // repeats itself, so the alignment below is unambiguous.
    const size_t n = 288 * 10 + 10;
    std::vector<int16_t> input(n);
    for (size_t i = 0; i < n; ++i) {
        // The instantaneous frequency, 200 + 2800·t/span, rises linearly from 200 Hz at the start
        // to 3000 Hz at the end.
        const double t = i / 8000.0;
        const double span = n / 8000.0;
        input[i] = static_cast<int16_t>(
            20000 * std::sin(2 * M_PI * (200 * t + (3000 - 200) * t * t / (2 * span))));
    }
    const std::string path = dir + "/tail.mp3";
    ASSERT_TRUE(encode(input, 8000, path));
    const DecodedMp3 mp3 = decodeMp3(path);
    ASSERT_TRUE(mp3.ok);
    const std::vector<int16_t> expected = resampleMono(input, 8000, 16000);
    const int lag = bestLag(expected, mp3.samples, static_cast<int>(kMp3Slack));
    // The input ends this far into the decoded stream: the lag plus the input length doubled by
    // upsampling, for example lag + 2890·2 = lag + 5780.
    const size_t end = static_cast<size_t>(lag) + input.size() * 2;
    // Past the end of the input, up to the end of the last frame.
    const size_t from = end + 200;
    // The last chunk starts at sample 2880 at 8000 Hz, which is 5760 at 16000 Hz, so its frame
    // ends at 5760 + 576, that is end − 20 + kFrame. The tail window starts 200 samples past the
    // end of the input to skip the encoder's ringing.
    const size_t to = end - 20 + kFrame;
    // Without this check, rms would read past the decoded samples.
    ASSERT_LE(to, mp3.samples.size());
    const double tail = rms(mp3.samples.data() + from, to - from);
    // The encoder's noise after a hard stop stays some 20 dB down; a repeated
    // frame would be as loud as the sweep.
    EXPECT_LT(tail, 0.25 * rms(expected)) << "lag " << lag;
}

struct FormatCase {
    int rate;
    int channels;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.rate << "/" << c.channels; }

class Mp3RefusedFormat : public Mp3FileWriterTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(Mp3RefusedFormat, IsRefusedAtOpenWithoutAFile) {
    const FormatCase c = GetParam();
    LogCapture log;
    Mp3FileWriter writer;
    const std::string path = dir + "/refused.mp3";
    // The format is refused before any file is created, as the next line checks.
    EXPECT_FALSE(writer.open(c.rate, c.channels, path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(log.has("mp3 writer input not supported, sampleRate:" + std::to_string(c.rate) +
                        ", channels:" + std::to_string(c.channels)));
    // After a refused open the writer is not open, so close also fails.
    EXPECT_FALSE(writer.close());
    // A stream handed over is closed all the same: no descriptor stays open.
    const size_t descriptors = openDescriptorCount();
    UniqueFile stream(std::tmpfile());
    ASSERT_NE(stream, nullptr);
    // The stream overload takes the stream and must close it when it refuses, or the descriptor
    // count would grow by one.
    EXPECT_FALSE(writer.open(c.rate, c.channels, std::move(stream)));
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// The list covers stereo, rates the writer refuses, zero and negative values. Names use the index
// because a negative rate would put a minus sign in the test name, which gtest does not allow.
INSTANTIATE_TEST_SUITE_P(Formats, Mp3RefusedFormat,
                         testing::Values(FormatCase{8000, 2}, FormatCase{16000, 2},
                                         FormatCase{44100, 1}, FormatCase{11025, 1},
                                         FormatCase{32000, 1}, FormatCase{0, 1},
                                         FormatCase{-8000, 1}, FormatCase{8000, 0},
                                         FormatCase{8000, -1}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Mp3FileWriterTest, OpenLogsTheInputAndAnUnwritablePathFails) {
    LogCapture log;
    {
        Mp3FileWriter writer;
        ASSERT_TRUE(writer.open(8000, 1, dir + "/ok.mp3"));
        EXPECT_TRUE(writer.close());
    }
    // The line is logged at open, with the rate and channel count the writer was given.
    EXPECT_TRUE(log.has("mp3 codec opened, sampleRate:8000, channels:1"));

    const std::string bad = dir + "/no such dir/x.mp3";
    Mp3FileWriter writer;
    EXPECT_FALSE(writer.open(8000, 1, bad));
    EXPECT_TRUE(log.has("cannot open mp3 file ," + bad));
    EXPECT_FALSE(fs::exists(bad));
}

// A writer that is not open refuses writes and a close, with a log line,
// and touches no file: never opened, closed, or after an open that failed.
TEST_F(Mp3FileWriterTest, AWriterThatIsNotOpenFailsWriteAndCloseCleanly) {
    const std::vector<int16_t> pcm = speechLike(8000, 1.0, 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    const size_t size = pcm.size() * 2;
    LogCapture log;
    Mp3FileWriter writer;
    // Never opened: both the write and the close are refused.
    EXPECT_FALSE(writer.write(bytes, size));
    EXPECT_FALSE(writer.close());

    const std::string path = dir + "/a.mp3";
    ASSERT_TRUE(writer.open(8000, 1, path));
    EXPECT_TRUE(writer.write(bytes, size));
    EXPECT_TRUE(writer.close());
    const auto written = fs::file_size(path);
    // After a successful close, the writer counts as not open again.
    EXPECT_FALSE(writer.write(bytes, size));
    EXPECT_FALSE(writer.close());
    // An unchanged size shows that the refused write and close reached nothing.
    EXPECT_EQ(fs::file_size(path), written);

    // Each round starts from an open writer, so it shows that a failed open, whether to an
    // unwritable path or at a refused rate, still leaves the writer not open.
    for (const auto& [rate, target] : {std::pair{8000, dir + "/no such dir/b.mp3"},
                                       std::pair{44100, dir + "/c.mp3"}}) {
        ASSERT_TRUE(writer.open(8000, 1, dir + "/d.mp3"));
        EXPECT_FALSE(writer.open(rate, 1, target)) << target;
        EXPECT_FALSE(writer.write(bytes, size)) << target;
        EXPECT_FALSE(writer.close()) << target;
    }
    // Four states each see one refused write and one refused close: never opened, closed, and the
    // two failed reopens. The line is expected once per state.
    EXPECT_EQ(log.count("mp3 write failed, the writer is not open"), 4);
}

TEST_F(Mp3FileWriterTest, AFullDiskFailsTheWriteAndTheClose) {
    const std::string path = dir + "/full.mp3";
    // Every write to /dev/full fails, so it stands in for a disk with no space left.
    fs::create_symlink("/dev/full", path);
    LogCapture log;
    {
        // More MP3 data than the stream buffers: a write reports the failure.
        Mp3FileWriter writer;
        ASSERT_TRUE(writer.open(8000, 1, path));
        const std::vector<int16_t> pcm = speechLike(8000, 5.0, 3);
        // Five seconds of audio give more MP3 data than the stream buffers, so a flush fails
        // during the write itself.
        EXPECT_FALSE(writer.write(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2));
        EXPECT_TRUE(log.has("mp3 file write failed, "));
        EXPECT_FALSE(writer.close());
    }
    // A file whose every packet fits the stream's buffer fails at close.
    EXPECT_FALSE(encode(std::vector<int16_t>(100, 0), 8000, path));
    EXPECT_TRUE(log.has("mp3 file close failed, "));
}

TEST_F(Mp3FileWriterTest, AWriterOpenedAgainAfterAFailedFileWritesTheNextOneWhole) {
    const std::string full = dir + "/full.mp3";
    fs::create_symlink("/dev/full", full);
    const std::vector<int16_t> pcm = speechLike(8000, 3.0, 5);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    Mp3FileWriter writer;
    ASSERT_TRUE(writer.open(8000, 1, full));
    EXPECT_FALSE(writer.write(bytes, pcm.size() * 2));
    EXPECT_FALSE(writer.close());

    const std::string good = dir + "/good.mp3";
    // The same writer is reused after the failed close.
    ASSERT_TRUE(writer.open(8000, 1, good));
    EXPECT_TRUE(writer.write(bytes, pcm.size() * 2));
    EXPECT_TRUE(writer.close());
    std::string why;
    // A whole, matching file shows that neither the failure nor leftover samples carried over.
    EXPECT_TRUE(mp3Matches(good, pcm, &why)) << why;
}

}  // namespace
