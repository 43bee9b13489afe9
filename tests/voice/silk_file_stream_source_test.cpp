// Local SILK file playback with a fake player side pulled block by block as
// the render thread does.
#include "voice/silk_file_stream_source.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "media/base/silk_codec.h"
#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "spurt_fakes.h"
#include "support/temp_dir.h"

namespace {

using namespace voice_test;

// A SILK storage file of one block per 100 ms of pcm; a block of junk bytes
// takes the place of block number junkAt when it is set.
std::string writeFile(const std::string& dir, const std::vector<int16_t>& pcm, int junkAt = -1) {
    // Each call writes to the same play.silk in the test's directory, so the refused-file cases
    // below overwrite or reuse this path rather than a fresh one.
    const std::string path = dir + "/play.silk";
    SilkFile file(path, true);
    SilkCodec encoder(true);
    // The loop takes 800-sample steps, so 2.0 s of 8 kHz speech (16000 samples) makes 20 blocks,
    // and a tail shorter than 800 samples is dropped.
    for (size_t at = 0, n = 0; at + 800 <= pcm.size(); at += 800, ++n) {
        SilkBlock block;
        if (static_cast<int>(n) == junkAt) {
            // The 1500 junk bytes are the payload size that BadBlockIsSkipped expects in the
            // decoder's failure log.
            block.payload.assign(1500, 0x77);
        } else {
            uint8_t* bytes = nullptr;
            // The 1600 passed here is the 800 samples counted as 16-bit bytes, the same doubling
            // SessionTest uses when it writes speech.size() * 2.
            const size_t size = encoder.encode(&pcm[at], 1600, &bytes);
            block.payload.assign(bytes, bytes + size);
        }
        // The block's length has to match its payload, which is either the junk or the encoder's
        // output.
        block.length = static_cast<uint32_t>(block.payload.size());
        EXPECT_TRUE(file.write_block(block));
    }
    return path;
}

class SilkFileStreamSourceTest : public testing::Test {
protected:
    void SetUp() override { context.playout = &playout; }

    std::vector<int16_t> playOut(SilkFileStreamSource& source) {
        std::vector<int16_t> heard;
        // Pulling stops once the source reports SPS_NO_MORE, and the 5000-pull cap ends the loop
        // if that state never comes.
        for (int i = 0; i < 5000 && source.state() != SPS_NO_MORE; ++i) {
            const std::vector<int16_t> block = playout.pull();
            heard.insert(heard.end(), block.begin(), block.end());
        }
        return heard;
    }

    media_test::LogCapture logs;
    FakePlayout playout;
    SourceContext context;
    const TempDir temp{"ptt_voice_file_"};
    const std::string dir = temp.path();
    const std::vector<int16_t> speech = media_test::speechLike(8000, 2.0, 31);
};

TEST_F(SilkFileStreamSourceTest, FilePlaysToItsEnd) {
    SilkFileStreamSource source(writeFile(dir, speech), context);
    EXPECT_TRUE(logs.has("SilkFileStreamSource , file format is 1"));
    ASSERT_TRUE(source.prepare());
    ASSERT_TRUE(source.isReady());
    ASSERT_TRUE(source.startTrack());
    EXPECT_EQ(source.state(), SPS_PLAYING);
    EXPECT_EQ(playout.starts.load(), 1);

    const std::vector<int16_t> heard = playOut(source);
    ASSERT_EQ(source.state(), SPS_NO_MORE);
    EXPECT_TRUE(source.isReadyForDestroy());
    EXPECT_EQ(logs.count("SilkFileStreamSource, play record audio file read block ending"), 1);
    EXPECT_TRUE(logs.has("cannot read any data from silk file"));
    // The whole file is heard, sample for sample in count: 20 blocks of 800 give 16000, the same
    // as speech.
    ASSERT_EQ(heard.size(), speech.size());
    // SILK is lossy and may delay the signal, so the check searches up to 200 samples of lag and
    // asks for correlation rather than equality.
    const int lag = media_test::bestLag(speech, heard, 200);
    EXPECT_GT(media_test::correlationAt(speech, heard, lag), 0.7);

    source.stopTrack();
    EXPECT_EQ(source.state(), SPS_PLAYED);
    EXPECT_EQ(playout.stops.load(), 1);
}

// A block the decoder refuses is logged; the file plays on.
TEST_F(SilkFileStreamSourceTest, BadBlockIsSkipped) {
    SilkFileStreamSource source(writeFile(dir, speech, 5), context);
    ASSERT_TRUE(source.startTrack());
    const std::vector<int16_t> heard = playOut(source);
    EXPECT_TRUE(logs.has("SilkFileStreamSource decode failed ret = 0, payload size = 1500"));
    // The junk block is dropped instead of played as silence, so 16000 - 800 = 15200 samples are
    // heard.
    EXPECT_EQ(heard.size(), speech.size() - 800);
}

// A device that asks for none of the file's audio ends it once its player
// has stalled; until then it plays on.
TEST_F(SilkFileStreamSourceTest, FileEndsWhenTheDeviceDoesNotPlay) {
    SilkFileStreamSource source(writeFile(dir, speech), context);
    ASSERT_TRUE(source.startTrack());
    // With the device still pulling, the playing file is not yet ready to be destroyed; setting
    // only the stall flag then makes it so.
    EXPECT_FALSE(source.isReadyForDestroy());
    playout.stalled = true;
    EXPECT_TRUE(source.isReadyForDestroy());
    EXPECT_TRUE(logs.has("SilkFileStreamSource ends, the device does not play"));
}

struct RefusedCase {
    const char* name;
    const char* content;  // nullptr: a SILK storage file
    bool missing;
    bool decoderFails;
    const char* logged;
};

// This gives gtest the case's name in place of a byte dump when it prints a parameter.
void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedFileTest : public SilkFileStreamSourceTest,
                        public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFileTest, NothingPlays) {
    const std::string path = dir + "/play.silk";
    if (GetParam().content) {
        std::ofstream(path) << GetParam().content;
    } else {
        writeFile(dir, speech);
    }
    SilkSetupCalls sdk;
    if (GetParam().decoderFails) {
        // With the decoder-size call failing, the source is refused even though the file itself is
        // valid SILK.
        sdk.get_decoder_size = [](SKP_int32*) { return -1; };
    }
    // The missing case names a path that nothing ever writes.
    SilkFileStreamSource source(GetParam().missing ? dir + "/none" : path, context, sdk);
    EXPECT_FALSE(source.prepare());
    EXPECT_FALSE(source.isReady());
    EXPECT_FALSE(source.startTrack());
    EXPECT_TRUE(logs.has(GetParam().logged)) << logs.text();
    EXPECT_EQ(playout.starts.load(), 0);
}

// The last argument turns each case's name into the instantiated test's name.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFileTest,
    testing::Values(
        RefusedCase{"Missing", nullptr, true, false,
                    "SilkFileStreamSource start track failed, initial failed : 0 0"},
        RefusedCase{"NotSilk", "#!AMR\n....", false, false,
                    "SilkFileStreamSource , file format is -1"},
        RefusedCase{"DecoderNotSetUp", nullptr, false, true,
                    "SilkFileStreamSource refused, silk decoder not initialised"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

}  // namespace
