// SILK-to-MP3 and PCM-to-MP3 conversion, checked by decoding with mpg123.
#include "media/sink/audio_transcoding.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "media/mp3_check.h"
#include "media/sink/mp3_file_writer.h"
#include "media/sink/silk_file_writer.h"
#include "support/flaky_stream.h"
#include "support/open_descriptors.h"

namespace {

namespace fs = std::filesystem;
using namespace media_test;

std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// A block header: spr 0, length, block value 0.
std::string header(uint16_t length) {
    return std::string{static_cast<char>(length >> 8), static_cast<char>(length & 0xFF), 0, 0, 0, 0};
}

class AudioTranscodingTest : public testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir("ptt_transcoding_");
        silk = dir + "/in.silk";
        mp3 = dir + "/out.mp3";
        ASSERT_TRUE(writeSilkFile(silk, speechLike(8000, 3.0, 5)));
        bytes = readFile(silk);
        firstBlock = 6 + ((static_cast<uint8_t>(bytes[7]) & 0x1F) << 8 | static_cast<uint8_t>(bytes[8]));
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string dir, silk, mp3;
    std::string bytes;      // the good SILK file
    size_t firstBlock = 0;  // bytes of its first block, header included
    AudioTranscoding transcoding;
};

TEST_F(AudioTranscodingTest, SilkBecomesAnMp3OfWhatTheSilkDecoderHears) {
    ASSERT_TRUE(transcoding.silk_to_mp3(silk, mp3));
    std::string why;
    EXPECT_TRUE(mp3Matches(mp3, decodeSilkFile(silk), &why)) << why;
}

// The level of a 1000 Hz tone, one value per millisecond (a whole period).
std::vector<double> levelPerMs(const std::vector<int16_t>& pcm, int rate) {
    const size_t period = static_cast<size_t>(rate / 1000);
    std::vector<double> level;
    for (size_t at = 0; at + period <= pcm.size(); at += period) {
        level.push_back(rms(pcm.data() + at, period));
    }
    return level;
}

TEST_F(AudioTranscodingTest, AContinuousToneHasNoGapFromItsFirstToItsLastMillisecond) {
    ASSERT_TRUE(writeSilkFile(silk, tone(1000, 8000, 1, 1.0, 0.5)));
    ASSERT_TRUE(transcoding.silk_to_mp3(silk, mp3));
    // What the SILK decoder hears, against what mpg123 hears in the MP3, a
    // millisecond at a time; the MP3 is delayed by its encoder and decoder.
    const std::vector<int16_t> heard = decodeSilkFile(silk);
    const DecodedMp3 decoded = decodeMp3(mp3);
    ASSERT_TRUE(decoded.ok);
    // Aligned at the tone's onset (a tone matches itself a period later).
    const size_t lag = firstAbove(decoded.samples, 8000) - 2 * firstAbove(heard, 8000);
    const std::vector<double> expected = levelPerMs(heard, 8000);
    const std::vector<double> got = levelPerMs(
        std::vector<int16_t>(decoded.samples.begin() + lag, decoded.samples.end()), 16000);
    const double loud = *std::max_element(expected.begin(), expected.end());
    double worst = 10;
    size_t worstMs = 0;
    for (size_t ms = 0; ms < expected.size(); ++ms) {
        if (expected[ms] < loud / 2) {
            continue;  // the tone's onset in the SILK decoder
        }
        const double ratio = ms < got.size() ? got[ms] / expected[ms] : 0;
        if (ratio < worst) {
            worst = ratio;
            worstMs = ms;
        }
    }
    EXPECT_GT(worst, 0.7) << "at " << worstMs << " ms of " << expected.size() << ", lag " << lag;
}

TEST_F(AudioTranscodingTest, ABlockThatDoesNotDecodeInsideAnIntactFileIsSkipped) {
    // A payload larger than any SILK packet: the decoder refuses it whole.
    const std::string refused = header(2000) + std::string(2000, '\x55');
    writeFile(silk, bytes.substr(0, 7 + firstBlock) + refused + bytes.substr(7 + firstBlock));
    LogCapture log;
    ASSERT_TRUE(transcoding.silk_to_mp3(silk, mp3));
    EXPECT_EQ(log.count("silk decode error"), 1);
    std::string why;
    EXPECT_TRUE(mp3Matches(mp3, decodeSilkFile(silk), &why)) << why;
}

// Inputs that convert to nothing: false, and no MP3 file is left.
struct BadSilkCase {
    const char* name;
    std::function<std::string(const std::string& good, size_t firstBlock)> make;
    const char* log;
};

void PrintTo(const BadSilkCase& c, std::ostream* os) { *os << c.name; }

class BadSilkInput : public AudioTranscodingTest, public testing::WithParamInterface<BadSilkCase> {};

TEST_P(BadSilkInput, FailsWithoutAnMp3File) {
    const BadSilkCase& c = GetParam();
    writeFile(silk, c.make(bytes, firstBlock));
    LogCapture log;
    EXPECT_FALSE(transcoding.silk_to_mp3(silk, mp3));
    EXPECT_FALSE(fs::exists(mp3));
    EXPECT_TRUE(log.has(c.log)) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadSilkInput,
    testing::Values(
        BadSilkCase{"NotSilk", [](const std::string& g, size_t) { return "#!SILK_" + g.substr(7); },
                    "silk file readable failed"},
        BadSilkCase{"Empty", [](const std::string&, size_t) { return std::string(); },
                    "silk file readable failed"},
        BadSilkCase{"MagicOnly", [](const std::string& g, size_t) { return g.substr(0, 7); },
                    "silk file holds no block that decodes"},
        BadSilkCase{"ShortPayload",
                    [](const std::string& g, size_t) { return g.substr(0, g.size() - 5); },
                    "silk file truncated after"},
        BadSilkCase{"CutInsideAHeader",
                    [](const std::string& g, size_t first) {
                        return g.substr(0, 7 + first) + g.substr(7 + first, 3);
                    },
                    "silk file truncated after 1 decoded blocks"},
        BadSilkCase{"ZeroLengthBlock",
                    [](const std::string& g, size_t first) {
                        return g.substr(0, 7 + first) + header(0) + g.substr(7 + first);
                    },
                    "silk file a bad block header after 1 decoded blocks"},
        BadSilkCase{"BadMode",
                    [](const std::string& g, size_t first) {
                        std::string d = g;
                        d[7 + first] = static_cast<char>(0x80);
                        return d;
                    },
                    "silk file a bad block header after 1 decoded blocks"},
        BadSilkCase{"NoBlockDecodes",
                    [](const std::string& g, size_t) {
                        return g.substr(0, 7) + header(2000) + std::string(2000, '\x55');
                    },
                    "silk file holds no block that decodes"}),
    [](const auto& info) { return std::string(info.param.name); });

UniqueFile openFile(const std::string& path, const char* mode) {
    return UniqueFile(std::fopen(path.c_str(), mode));
}

// Between streams the caller opened: the conversion reads the SILK stream
// from its start and writes the MP3 stream, wherever their names lead by
// now, and closes both.
TEST_F(AudioTranscodingTest, BetweenStreamsTheirNamesPlayNoPart) {
    UniqueFile in = openFile(silk, "rb");
    UniqueFile out = openFile(mp3, "w+b");
    ASSERT_TRUE(in && out);
    ASSERT_EQ(std::fseek(in.get(), 0, SEEK_END), 0);  // as a download leaves it
    const std::string victim = dir + "/victim";
    writeFile(victim, "someone else's");
    fs::rename(silk, dir + "/moved.silk");
    writeFile(silk, "not a recording");
    fs::rename(mp3, dir + "/moved.mp3");
    fs::create_symlink(victim, mp3);
    ASSERT_TRUE(transcoding.silk_to_mp3(std::move(in), std::move(out), "in.silk"));
    EXPECT_EQ(readFile(victim), "someone else's");
    std::string why;
    EXPECT_TRUE(mp3Matches(dir + "/moved.mp3", decodeSilkFile(dir + "/moved.silk"), &why)) << why;

    // A stream that holds no recording fails, and both are closed all the
    // same: no descriptor stays open.
    LogCapture log;
    const size_t descriptors = openDescriptorCount();
    EXPECT_FALSE(transcoding.silk_to_mp3(openFile(silk, "rb"), openFile(dir + "/none.mp3", "wb"),
                                         "in.silk"));
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_TRUE(log.has("silk file readable failed"));
    // A recording cut short fails once the MP3 stream is written.
    writeFile(dir + "/cut.silk", bytes.substr(0, bytes.size() - 5));
    EXPECT_FALSE(transcoding.silk_to_mp3(openFile(dir + "/cut.silk", "rb"),
                                         openFile(dir + "/cut.mp3", "wb"), "cut.silk"));
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_TRUE(log.has("silk file truncated after"));
    EXPECT_TRUE(log.has("mp3 file not completed: cut.silk"));
}

// Every write of the MP3 stream lands in its buffer and only the flush at
// the close reaches the file, and fails: the conversion has failed.
TEST_F(AudioTranscodingTest, AnMp3StreamWhoseCloseFailsFailsTheConversion) {
    FlakyStream mp3Stream(8 * 1024 * 1024);
    ASSERT_NE(mp3Stream.stream(), nullptr);
    mp3Stream.failing = true;
    LogCapture log;
    EXPECT_FALSE(transcoding.silk_to_mp3(openFile(silk, "rb"), UniqueFile(mp3Stream.stream()),
                                         "in.silk"));
    EXPECT_TRUE(log.has("mp3 file close failed, ")) << log.text();
    EXPECT_TRUE(log.has("mp3 file not completed: in.silk")) << log.text();
}

// A stream that is not there fails the call with its log line and closes
// whatever stream was handed over with it.
struct NoStreamCase {
    const char* name;
    std::function<bool(const std::string& silk, const std::string& dir)> call;
    const char* log;
};

void PrintTo(const NoStreamCase& c, std::ostream* os) { *os << c.name; }

class NoStream : public AudioTranscodingTest, public testing::WithParamInterface<NoStreamCase> {};

TEST_P(NoStream, FailsCleanly) {
    const NoStreamCase& c = GetParam();
    LogCapture log;
    const size_t descriptors = openDescriptorCount();
    EXPECT_FALSE(c.call(silk, dir));
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_TRUE(log.has(c.log)) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NoStream,
    testing::Values(
        NoStreamCase{"Mp3WriterOpen",
                     [](const std::string&, const std::string&) {
                         Mp3FileWriter writer;
                         const bool opened = writer.open(8000, 1, UniqueFile());
                         const uint8_t pcm[576] = {};
                         return opened || writer.write(pcm, sizeof pcm) || writer.close();
                     },
                     "cannot open mp3 file , no stream"},
        NoStreamCase{"SilkWriterOpen",
                     [](const std::string&, const std::string&) {
                         SilkFileWriter writer;
                         return writer.open(UniqueFile(), "none.silk");
                     },
                     "cannot open silk file to write, none.silk"},
        NoStreamCase{"ConversionWithoutSilk",
                     [](const std::string&, const std::string& dir) {
                         return AudioTranscoding().silk_to_mp3(
                             UniqueFile(), openFile(dir + "/out.mp3", "wb"), "none");
                     },
                     "silk file readable failed"},
        NoStreamCase{"ConversionWithoutMp3",
                     [](const std::string& silk, const std::string&) {
                         return AudioTranscoding().silk_to_mp3(openFile(silk, "rb"), UniqueFile(),
                                                               "in.silk");
                     },
                     "open mp3 file writer failed."}),
    [](const auto& info) { return std::string(info.param.name); });

// An encoder that fails once: a frame it refuses, or a packet it fails to
// give, is audio missing from the file, so the conversion fails and leaves
// no MP3 file, as a failed write does.
struct EncoderFailure {
    const char* name;
    bool refusesAFrame;  // else it fails to give a packet
    int atFrame;         // after so many frames; 0: at the end of the stream
    const char* log;
};

void PrintTo(const EncoderFailure& c, std::ostream* os) { *os << c.name; }

class FailingEncoder : public AudioTranscodingTest,
                       public testing::WithParamInterface<EncoderFailure> {
protected:
    // FFmpeg's steps, but for the one failure.
    Mp3FileWriter::EncoderSteps failingSteps() {
        const EncoderFailure c = GetParam();
        Mp3FileWriter::EncoderSteps steps;
        steps.sendFrame = [this, c](AVCodecContext* codec, const AVFrame* frame) {
            frame ? ++frames : ended = true;
            if (c.refusesAFrame && (c.atFrame == 0 ? !frame : frame && frames == c.atFrame)) {
                return AVERROR(EINVAL);
            }
            return avcodec_send_frame(codec, frame);
        };
        steps.receivePacket = [this, c](AVCodecContext* codec, AVPacket* packet) {
            if (!c.refusesAFrame && (c.atFrame == 0 ? ended : frames == c.atFrame && !failed)) {
                failed = true;
                return AVERROR(EINVAL);
            }
            return avcodec_receive_packet(codec, packet);
        };
        return steps;
    }
    void restart() {
        frames = 0;
        ended = false;
        failed = false;
    }

    int frames = 0;       // handed to the encoder
    bool ended = false;   // the end of the stream handed to it
    bool failed = false;  // a packet it failed to give
};

TEST_P(FailingEncoder, FailsTheConversionAndLeavesNoMp3) {
    AudioTranscoding failing(failingSteps());
    LogCapture log;
    EXPECT_FALSE(failing.silk_to_mp3(silk, mp3));
    EXPECT_FALSE(fs::exists(mp3));
    EXPECT_TRUE(log.has(GetParam().log)) << log.text();
    EXPECT_TRUE(log.has("mp3 file not completed, removed: " + mp3)) << log.text();

    // Between streams, the caller is told to discard the file.
    restart();
    const size_t descriptors = openDescriptorCount();
    EXPECT_FALSE(failing.silk_to_mp3(openFile(silk, "rb"), openFile(dir + "/s.mp3", "wb"),
                                     "in.silk"));
    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_TRUE(log.has("mp3 file not completed: in.silk")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailingEncoder,
    testing::Values(
        EncoderFailure{"RefusesAFrame", true, 10, "Error sending the frame to the encoder, "},
        EncoderFailure{"RefusesTheEndOfTheStream", true, 0,
                       "Error sending the frame to the encoder, "},
        EncoderFailure{"FailsToGiveAPacket", false, 10,
                       "error receive packet from the mp3encoder, "},
        EncoderFailure{"FailsToGiveAPacketWhenDrained", false, 0,
                       "error receive packet from the mp3encoder, "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioTranscodingTest, AMissingSilkFileCreatesNoMp3) {
    LogCapture log;
    EXPECT_FALSE(transcoding.silk_to_mp3(dir + "/missing.silk", mp3));
    EXPECT_TRUE(log.has("silk file readable failed"));
    EXPECT_FALSE(fs::exists(mp3));
}

TEST_F(AudioTranscodingTest, AnUnwritableMp3PathFailsBothConversions) {
    writeFile(dir + "/in.pcm", std::string(1000, '\0'));
    const std::string bad = dir + "/no such dir/out.mp3";
    LogCapture log;
    EXPECT_FALSE(transcoding.silk_to_mp3(silk, bad));
    EXPECT_FALSE(transcoding.pcm_to_mp3(dir + "/in.pcm", bad));
    EXPECT_EQ(log.count("cannot open mp3 file ," + bad), 2);
    EXPECT_EQ(log.count("open mp3 file writer failed."), 2);
}

TEST_F(AudioTranscodingTest, AFullDiskFailsAndRemovesThePartialMp3) {
    const std::string pcm = dir + "/in.pcm";
    const std::vector<int16_t> samples = speechLike(8000, 5.0, 9);
    writeFile(pcm, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
    for (const bool fromSilk : {true, false}) {
        fs::create_symlink("/dev/full", mp3);
        EXPECT_FALSE(fromSilk ? transcoding.silk_to_mp3(silk, mp3) : transcoding.pcm_to_mp3(pcm, mp3))
            << (fromSilk ? "silk" : "pcm");
        EXPECT_FALSE(fs::exists(fs::symlink_status(mp3)));
    }
}

TEST_F(AudioTranscodingTest, PcmBecomesAnMp3InPiecesOfAnyLength) {
    // 2500 bytes: pieces of 1024, 1024 and 452.
    for (const size_t n : {1250u, 24000u}) {
        const std::vector<int16_t> samples = speechLike(8000, n / 8000.0 + 0.1, 4);
        const std::vector<int16_t> pcm(samples.begin(), samples.begin() + n);
        const std::string path = dir + "/in.pcm";
        writeFile(path, std::string(reinterpret_cast<const char*>(pcm.data()), n * 2));
        LogCapture log;
        ASSERT_TRUE(transcoding.pcm_to_mp3(path, mp3));
        EXPECT_TRUE(log.has("read pcm file end, file:" + path));
        std::string why;
        EXPECT_TRUE(mp3Matches(mp3, pcm, &why, n > 2000 ? 0.9 : 0.5)) << n << ": " << why;
    }
}

TEST_F(AudioTranscodingTest, AMissingPcmFileCreatesNoMp3) {
    LogCapture log;
    EXPECT_FALSE(transcoding.pcm_to_mp3(dir + "/missing.pcm", mp3));
    EXPECT_TRUE(log.has("open pcm file failed, filename:" + dir + "/missing.pcm"));
    EXPECT_FALSE(fs::exists(mp3));
}

}  // namespace
