// The SILK file writer, read back with SilkFile and decoded with SilkCodec.
#include "media/sink/silk_file_writer.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/base/silk_codec.h"
#include "media/base/silk_file.h"
#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "support/flaky_stream.h"

namespace {

namespace fs = std::filesystem;
using namespace media_test;

// Every block of a file, decoded one by one.
struct ReadBack {
    // blocks and pcm run in parallel, with one entry per block read, in file order.
    std::vector<SilkBlock> blocks;
    std::vector<std::vector<int16_t>> pcm;
    // This records why reading stopped: SRB_END for a clean end, or another result for a bad or
    // short file.
    SilkReadResult end = SRB_NONE;
};

ReadBack readBack(const std::string& path) {
    ReadBack r;
    SilkFile file(path, false);
    SilkCodec decoder(false);
    SilkBlock block;
    // Reading stops at the first block that read_block does not return, and read_result then tells
    // why.
    while (file.read_block(block)) {
        int16_t* out = nullptr;
        const size_t bytes = decoder.decode(block.payload.data(), block.length, &out);
        // decode reports bytes, so the block holds bytes / 2 samples. They are copied into r.pcm
        // before the next decode call.
        r.pcm.emplace_back(out, out + bytes / 2);
        r.blocks.push_back(block);
    }
    r.end = file.read_result();
    return r;
}

class SilkFileWriterTest : public testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir("ptt_silk_writer_");
        path = dir + "/out.silk";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Feeds pcm in pieces of piece bytes, then closes.
    void writeAll(const std::vector<int16_t>& pcm, size_t piece) {
        SilkFileWriter writer;
        ASSERT_TRUE(writer.open(path));
        const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
        // The last piece is shorter when the byte count is not a multiple of piece.
        for (size_t pos = 0; pos < pcm.size() * 2; pos += piece) {
            EXPECT_TRUE(writer.write(bytes + pos, std::min(piece, pcm.size() * 2 - pos)));
        }
        // The result of close is not checked here. Tests that call writeAll judge the file only
        // through readBack.
        writer.close();
    }

    std::string dir, path;
};

TEST_F(SilkFileWriterTest, WritesOneHundredMillisecondBlocksThatDecodeToTheInput) {
    const std::vector<int16_t> input = speechLike(8000, 2.0, 21);
    // 160 bytes are 80 samples, 10 ms at 8000 Hz.
    writeAll(input, 160);
    const ReadBack r = readBack(path);
    EXPECT_EQ(r.end, SRB_END);
    // 2 s is 16000 samples, and at 800 samples (100 ms) per block that makes 20 blocks.
    ASSERT_EQ(r.blocks.size(), 20u);
    std::vector<int16_t> decoded;
    for (size_t i = 0; i < r.blocks.size(); ++i) {
        EXPECT_EQ(r.blocks[i].spr, 0);
        EXPECT_EQ(r.blocks[i].value, 0u);
        EXPECT_EQ(r.pcm[i].size(), 800u);
        decoded.insert(decoded.end(), r.pcm[i].begin(), r.pcm[i].end());
    }
    // A lag of up to 200 samples allows for the codec's delay.
    const int lag = bestLag(input, decoded, 200);
    // The threshold is lower than the 0.9 used for MP3 because SILK at this rate reproduces the
    // waveform less closely.
    EXPECT_GT(correlationAt(input, decoded, lag), 0.7) << "lag " << lag;
}

struct CountCase {
    size_t calls;   // of 160 bytes each
    size_t blocks;  // in the closed file
};

class SilkFileWriterBlocks : public SilkFileWriterTest, public testing::WithParamInterface<CountCase> {};

TEST_P(SilkFileWriterBlocks, CloseAddsABlockOnlyForWhatIsPending) {
    const CountCase c = GetParam();
    const std::vector<int16_t> input = tone(700, 8000, 1, 1.0, 0.5);
    // calls·80 samples are written. For example, 5 calls give 400 samples, half a block, which
    // close makes into 1 block; 10 calls fill exactly 1 block; 11 calls give 880 samples, so 2
    // blocks; 0 calls give no block at all.
    writeAll(std::vector<int16_t>(input.begin(), input.begin() + c.calls * 80), 160);
    EXPECT_EQ(readBack(path).blocks.size(), c.blocks);
}

INSTANTIATE_TEST_SUITE_P(Calls, SilkFileWriterBlocks,
                         testing::Values(CountCase{5, 1}, CountCase{10, 1}, CountCase{11, 2},
                                         CountCase{20, 2}, CountCase{0, 0}),
                         [](const auto& info) {
                             return std::to_string(info.param.calls) + "_calls";
                         });

TEST_F(SilkFileWriterTest, TheLastBlockIsMadeUpWithSilence) {
    // Five calls of 160 bytes: 50 ms of tone, then 50 ms of zero bytes.
    const std::vector<int16_t> input = tone(700, 8000, 1, 1.0, 0.5);
    // 400 samples are exactly half of one 800-sample block.
    writeAll(std::vector<int16_t>(input.begin(), input.begin() + 400), 160);
    const ReadBack r = readBack(path);
    ASSERT_EQ(r.pcm.size(), 1u);
    ASSERT_EQ(r.pcm[0].size(), 800u);
    // Past the codec's own delay the second half is silent.
    EXPECT_GT(rms(r.pcm[0].data() + 100, 250), 3000);
    // Samples 600 to 799 fall in the zero padding close added.
    EXPECT_LT(rms(r.pcm[0].data() + 600, 200), 300);
}

TEST_F(SilkFileWriterTest, MoreThanABlockInOneCallIsWrittenWhole) {
    const std::vector<int16_t> input = speechLike(8000, 1.0, 8);
    // 3200 bytes are 1600 samples, two blocks per call, so 1 s becomes 10 blocks.
    writeAll(input, 3200);
    EXPECT_EQ(readBack(path).blocks.size(), 10u);
}

TEST_F(SilkFileWriterTest, AFileThatCannotBeCreatedFailsOpen) {
    LogCapture log;
    SilkFileWriter writer;
    const std::string bad = dir + "/no such dir/x.silk";
    EXPECT_FALSE(writer.open(bad));
    EXPECT_TRUE(log.has("cannot open silk file to write, " + bad));
}

TEST_F(SilkFileWriterTest, AFullDiskFailsTheCloseAndTheNextFileIsWrittenWhole) {
    const std::string full = dir + "/full.silk";
    fs::create_symlink("/dev/full", full);
    const std::vector<int16_t> pcm = speechLike(8000, 1.0, 8);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    LogCapture log;
    SilkFileWriter writer;
    // Small enough to stay in the stream's buffer: the close finds out.
    ASSERT_TRUE(writer.open(full));
    // 1600 bytes are one block, which stays in the stream's buffer.
    EXPECT_TRUE(writer.write(bytes, 1600));
    // The failure surfaces only at the flush done by close.
    EXPECT_FALSE(writer.close());
    EXPECT_TRUE(log.has("Silk storage file save failed, the file is incomplete"));
    // Twenty seconds overflow the buffer: a block's write fails.
    ASSERT_TRUE(writer.open(full));
    for (int i = 0; i < 20; ++i) {
        // Results are ignored here. Only the close must report that the file is incomplete.
        writer.write(bytes, pcm.size() * 2);
    }
    EXPECT_FALSE(writer.close());

    // The writer is reused straight after two failed files.
    ASSERT_TRUE(writer.open(path));
    EXPECT_TRUE(writer.write(bytes, pcm.size() * 2));
    EXPECT_TRUE(writer.close());
    // Ten blocks show that the new file is whole and has no carried-over data.
    EXPECT_EQ(readBack(path).blocks.size(), 10u);
}

// A block that could not be written fails the close even when everything
// after it was, and the final flush with it: the file lacks that block.
TEST_F(SilkFileWriterTest, ABlockLostOnTheWayFailsTheCloseAlone) {
    const std::vector<int16_t> pcm = speechLike(8000, 0.3, 8);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    FlakyStream flaky;
    ASSERT_NE(flaky.stream(), nullptr);
    SilkFileWriter writer;
    ASSERT_TRUE(writer.open(UniqueFile(flaky.stream()), "flaky.silk"));
    EXPECT_TRUE(writer.write(bytes, 1600));
    flaky.failing = true;
    // While failing is set, this second block is lost.
    EXPECT_FALSE(writer.write(bytes + 1600, 1600));
    flaky.failing = false;
    // Later blocks reach the stream again.
    EXPECT_TRUE(writer.write(bytes + 3200, 1600));
    // close fails even though the final flush succeeded, because the file still lacks the lost
    // block.
    EXPECT_FALSE(writer.close());
    // More than the magic reached the stream, so the blocks around the lost one were written.
    EXPECT_GT(flaky.written.size(), SilkFile::magic().size());

    // The next file of the same writer starts without the failure.
    FlakyStream sound;
    ASSERT_NE(sound.stream(), nullptr);
    // A fresh stream on the same writer must not inherit the earlier failure.
    ASSERT_TRUE(writer.open(UniqueFile(sound.stream()), "sound.silk"));
    EXPECT_TRUE(writer.write(bytes, 1600));
    EXPECT_TRUE(writer.close());
}

TEST_F(SilkFileWriterTest, ANewFileOwesNothingToTheOneBefore) {
    // Silence after a loud file decodes as silence from its first block.
    const std::vector<int16_t> loud = tone(700, 8000, 1, 1.0, 0.5);
    const std::vector<int16_t> silence(8000, 0);
    SilkFileWriter writer;
    // The loud tone goes to loud.silk first, then the silence goes to path with the same writer.
    for (const auto* pcm : {&loud, &silence}) {
        ASSERT_TRUE(writer.open(pcm == &loud ? dir + "/loud.silk" : path));
        EXPECT_TRUE(writer.write(reinterpret_cast<const uint8_t*>(pcm->data()), pcm->size() * 2));
        EXPECT_TRUE(writer.close());
    }
    const ReadBack r = readBack(path);
    // 8000 samples make 10 blocks of 800.
    ASSERT_EQ(r.pcm.size(), 10u);
    // A near-silent first block shows that nothing from the loud file's encoding carried into the
    // new file.
    EXPECT_LT(rms(r.pcm[0]), 30);
}

TEST_F(SilkFileWriterTest, ASecondOpenStartsANewFile) {
    SilkFileWriter writer;
    const std::vector<int16_t> pcm(800, 1000);
    ASSERT_TRUE(writer.open(path));
    // Only one block's worth is written, and it is never closed explicitly.
    writer.write(reinterpret_cast<const uint8_t*>(pcm.data()), 1600);
    ASSERT_TRUE(writer.open(dir + "/second.silk"));
    writer.write(reinterpret_cast<const uint8_t*>(pcm.data()), 1600);
    writer.write(reinterpret_cast<const uint8_t*>(pcm.data()), 1600);
    writer.close();
    // The second open finished the first file with its pending block.
    EXPECT_EQ(readBack(path).blocks.size(), 1u);
    // Each file holds only its own blocks.
    EXPECT_EQ(readBack(dir + "/second.silk").blocks.size(), 2u);
}

}  // namespace
