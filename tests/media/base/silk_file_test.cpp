/*
 * Checks SilkFile, which writes and reads a storage format of a 7-byte magic followed by blocks,
 * each a 6-byte big-endian header and its payload. The fixture gives every test a fresh temporary
 * directory, removed afterwards, and a LogCapture, because many checks compare the exact log
 * records SilkFile emits, including the one its destructor writes. Read cases check read_block
 * together with read_result, telling the clean end apart from bad headers and truncation. Write
 * cases check header packing, validation of block fields, calls made in the wrong mode, and loss
 * that only shows when the file closes.
 */
#include "media/base/silk_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/log_capture.h"
#include "media/media_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every readable file must start with these seven bytes, and SilkFile::magic() returns the same
// string.
const Bytes kMagic = {'#', '!', 'S', 'I', 'L', 'K', '\n'};

// a is taken by value, so the concatenation works on a copy and the operands stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A stepping pattern that wraps modulo 256, so a shifted, dropped or swapped payload byte shows up
// where a constant fill would hide it.
Bytes filled(size_t n, uint8_t start = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(start + i * 7);
    }
    return b;
}

// length is derived from the payload so the block is consistent; withLength breaks this on
// purpose.
SilkBlock makeBlock(int32_t spr, uint32_t value, const Bytes& payload) {
    SilkBlock block;
    block.spr = spr;
    block.value = value;
    block.length = static_cast<uint32_t>(payload.size());
    block.payload = payload;
    return block;
}

class SilkFileTest : public testing::Test {
protected:
    void SetUp() override { dir_ = media_test::makeTempDir("ptt_silk_file_"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The stream closes as the function returns, so the file is complete before any SilkFile opens
    // the returned path.
    std::string write(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }

    static Bytes read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), {});
    }

    // Declared before dir_ and alive for the whole test, so log records from SilkFile destructors
    // inside a test body are captured too.
    media_test::LogCapture log_;
    std::string dir_;
};

// The blocks cover every spr from 0 to 3, the shortest and longest payloads (1 and 8191 bytes) and
// a block value with all bits set.
TEST_F(SilkFileTest, WrittenBlocksReadBackByteForByte) {
    const std::vector<SilkBlock> blocks = {
        makeBlock(0, 0, filled(190)), makeBlock(3, 0xFFFFFFFFu, filled(8191, 3)),
        makeBlock(1, 0x01020304u, filled(1, 9)), makeBlock(2, 77, filled(300, 5))};
    const std::string file = path("round.silk");
    {
        SilkFile writer(file, true);
        ASSERT_TRUE(writer.is_writable());
        EXPECT_FALSE(writer.is_readable());
        for (const SilkBlock& b : blocks) {
            EXPECT_TRUE(writer.write_block(b));
        }
    }
    // The file as the format lays it out: one magic, then each block's header
    // (spr in the top three bits, the length below, the block value) and
    // payload, all big-endian.
    Bytes expected = kMagic;
    // The header packs spr into the top three bits of a 16-bit word above a 13-bit length: spr 3
    // with 8191 gives 0x6000 | 0x1FFF = 0x7FFF, spr 1 with length 1 gives 0x2001, and spr 2 with
    // 300 gives 0x4000 | 0x12C = 0x412C.
    expected = expected + Bytes{0x00, 0xBE, 0, 0, 0, 0} + blocks[0].payload;
    expected = expected + Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} + blocks[1].payload;
    expected = expected + Bytes{0x20, 0x01, 0x01, 0x02, 0x03, 0x04} + blocks[2].payload;
    expected = expected + Bytes{0x41, 0x2C, 0, 0, 0, 77} + blocks[3].payload;
    EXPECT_EQ(read(file), expected);

    SilkFile reader(file, false);
    ASSERT_TRUE(reader.is_readable());
    EXPECT_EQ(reader.format(), 1);
    SilkBlock got;
    for (const SilkBlock& b : blocks) {
        ASSERT_TRUE(reader.read_block(got));
        EXPECT_EQ(reader.read_result(), SRB_BLOCK);
        EXPECT_EQ(got.spr, b.spr);
        EXPECT_EQ(got.length, b.length);
        EXPECT_EQ(got.value, b.value);
        EXPECT_EQ(got.payload, b.payload);
    }
    // Running past the last block is the clean end: false, SRB_END and an info record.
    EXPECT_FALSE(reader.read_block(got));
    EXPECT_EQ(reader.read_result(), SRB_END);
    EXPECT_TRUE(log_.has(" read block ending"));
}

// Expected sizes: 7 + 6 + 190 = 203 after the first block, plus 6 + 20 for the second, with no
// second magic.
TEST_F(SilkFileTest, MagicIsWrittenOnceBeforeTheFirstBlock) {
    const std::string file = path("two.silk");
    SilkFile writer(file, true);
    ASSERT_TRUE(writer.write_block(makeBlock(0, 0, filled(190))));
    // fflush(nullptr) flushes every open C stdio output stream; the size checks rely on it
    // reaching the writer's buffered bytes while the writer is still open.
    std::fflush(nullptr);
    EXPECT_EQ(std::filesystem::file_size(file), 7u + 6 + 190);
    ASSERT_TRUE(writer.write_block(makeBlock(0, 0, filled(20))));
    std::fflush(nullptr);
    EXPECT_EQ(std::filesystem::file_size(file), 7u + 6 + 190 + 6 + 20);
}

// With no block written, not even the magic is written, yet closing still logs the save.
TEST_F(SilkFileTest, AWriterWithoutBlocksLeavesAnEmptyFileAndLogsTheSave) {
    const std::string file = path("empty.silk");
    { SilkFile writer(file, true); }
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_EQ(log_.records("info"), "Silk storage file saved !!\n");
}

TEST_F(SilkFileTest, MagicAloneOpensAndEndsAtOnce) {
    const std::string file = write("magic.silk", kMagic);
    {
        SilkFile reader(file, false);
        ASSERT_TRUE(reader.is_readable());
        EXPECT_FALSE(reader.is_writable());
        SilkBlock block;
        EXPECT_FALSE(reader.read_block(block));
        EXPECT_EQ(reader.read_result(), SRB_END);
    }
    // Records come in order of events: the magic match at open, the end on the first read, and the
    // save when the reader is destroyed.
    EXPECT_EQ(log_.records("info"),
              "match silk file\n read block ending\nSilk storage file saved !!\n");
    EXPECT_EQ(log_.records("error"), "");
}

struct RejectCase {
    const char* name;
    Bytes bytes;
};

void PrintTo(const RejectCase& c, std::ostream* os) {
    *os << c.name;
}

class SilkFileRejectTest : public SilkFileTest, public testing::WithParamInterface<RejectCase> {};

// Files that are not SILK storage files open as nothing: no reads, no writes.
TEST_P(SilkFileRejectTest, IsNotReadable) {
    const std::string file = write("f.silk", GetParam().bytes);
    SilkFile reader(file, false);
    EXPECT_FALSE(reader.is_readable());
    EXPECT_EQ(reader.format(), -1);
    EXPECT_EQ(log_.records("error"), "open file for read is not a silk format file, " + file +
                                         "\nopen silk file failed !!, path:" + file +
                                         ", mode:r\n");
    SilkBlock block;
    EXPECT_FALSE(reader.read_block(block));
    EXPECT_EQ(reader.read_result(), SRB_UNREADABLE);
    EXPECT_TRUE(log_.has("read block from unreadable file"));
    EXPECT_FALSE(reader.write_block(makeBlock(0, 0, filled(10))));
}

// The rejects are an empty file, the magic without its final line feed, a carriage return in place
// of it, and a RIFF/WAVE header.
INSTANTIATE_TEST_SUITE_P(
    Files, SilkFileRejectTest,
    testing::Values(RejectCase{"Empty", {}}, RejectCase{"SixMagicBytes", Bytes(kMagic.begin(), kMagic.end() - 1)},
                    RejectCase{"NoLineFeed", Bytes{'#', '!', 'S', 'I', 'L', 'K', '\r', 0, 0x10}},
                    RejectCase{"OtherFormat", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}}),
    [](const testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

struct DamageCase {
    const char* name;
    Bytes bytes;
    int goodBlocks;
    SilkReadResult result;
    const char* logged;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class SilkFileDamageTest : public SilkFileTest, public testing::WithParamInterface<DamageCase> {};

// Corrupt and truncated files: the good blocks before the damage are read,
// then reading stops with a result that is not the clean end.
TEST_P(SilkFileDamageTest, StopsWithTheDamageTold) {
    const DamageCase& c = GetParam();
    SilkFile reader(write("f.silk", c.bytes), false);
    ASSERT_TRUE(reader.is_readable());
    SilkBlock block;
    int good = 0;
    while (reader.read_block(block)) {
        ++good;
    }
    EXPECT_EQ(good, c.goodBlocks);
    EXPECT_EQ(reader.read_result(), c.result);
    EXPECT_TRUE(log_.has(c.logged)) << log_.text();
}

// Header 0x00 0x05 is spr 0 and a 5-byte length; the block value is 1.
const Bytes kGoodBlock = Bytes{0x00, 0x05, 0, 0, 0, 1} + filled(5);

// ZeroLength is a length of 0; 0x80 gives spr 4 and 0xE0 spr 7, both above 3; 0x7FFF claims 8191
// bytes with 10 present; 0x64 claims 100 with 50 present; HeaderCut leaves 3 of the 6 header
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Files, SilkFileDamageTest,
    testing::Values(
        DamageCase{"GoodThenEnd", kMagic + kGoodBlock + kGoodBlock, 2, SRB_END, " read block ending"},
        DamageCase{"ZeroLength", kMagic + kGoodBlock + Bytes{0, 0, 0, 0, 0, 0, 1}, 1, SRB_BAD_HEADER,
                   " read block octets = 0"},
        DamageCase{"TopBitSet", kMagic + Bytes{0x80, 0x05, 0, 0, 0, 0} + filled(5), 0, SRB_BAD_HEADER,
                   " read block mode invalid"},
        DamageCase{"SprSeven", kMagic + Bytes{0xE0, 0x01, 0, 0, 0, 0, 1}, 0, SRB_BAD_HEADER,
                   " read block mode invalid"},
        DamageCase{"LongestClaimedShortPayload", kMagic + Bytes{0x7F, 0xFF, 0, 0, 0, 0} + filled(10), 0,
                   SRB_TRUNCATED, " read block, read payload failed"},
        DamageCase{"PayloadCut", kMagic + kGoodBlock + Bytes{0x00, 0x64, 0, 0, 0, 0} + filled(50), 1,
                   SRB_TRUNCATED, " read block, read payload failed"},
        DamageCase{"HeaderCut", kMagic + kGoodBlock + Bytes{0x00, 0x05, 0}, 1, SRB_TRUNCATED,
                   " read block header truncated, bytes=3"}),
    [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// 0x7FFF is the largest header: spr 3 and length 8191.
TEST_F(SilkFileTest, LongestBlockHeaderAnnouncesSprThreeAnd8191Bytes) {
    SilkFile reader(write("f.silk", kMagic + Bytes{0x7F, 0xFF, 0, 0, 0, 9} + filled(8191)), false);
    SilkBlock block;
    ASSERT_TRUE(reader.read_block(block));
    EXPECT_EQ(block.spr, 3);
    EXPECT_EQ(block.length, 8191u);
    EXPECT_EQ(block.value, 9u);
    EXPECT_EQ(block.payload, filled(8191));
}

struct BadWriteCase {
    const char* name;
    SilkBlock block;
    const char* logged;
};

void PrintTo(const BadWriteCase& c, std::ostream* os) {
    *os << c.name;
}

class SilkFileBadWriteTest : public SilkFileTest, public testing::WithParamInterface<BadWriteCase> {};

// A rejected block writes nothing at all, not even the magic, so the file stays empty.
TEST_P(SilkFileBadWriteTest, WritesNothing) {
    const std::string file = path("w.silk");
    {
        SilkFile writer(file, true);
        EXPECT_FALSE(writer.write_block(GetParam().block));
    }
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_EQ(log_.records("error"), GetParam().logged);
}

SilkBlock withLength(SilkBlock block, uint32_t length) {
    block.length = length;
    return block;
}

// Writes require spr from 0 to 3, length from 1 to 8191, and a length no larger than the payload
// it comes with.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SilkFileBadWriteTest,
    testing::Values(
        BadWriteCase{"SprFour", makeBlock(4, 0, filled(190)), " write block failed, invalid parameter, spr=4, len=190\n"},
        BadWriteCase{"SprNegative", makeBlock(-1, 0, filled(190)), " write block failed, invalid parameter, spr=-1, len=190\n"},
        BadWriteCase{"LengthZero", makeBlock(0, 0, {}), " write block failed, invalid parameter, spr=0, len=0\n"},
        BadWriteCase{"Length8192", makeBlock(0, 0, filled(8192)), " write block failed, invalid parameter, spr=0, len=8192\n"},
        // A length beyond the payload it comes with is never read past.
        BadWriteCase{"LengthBeyondPayload", withLength(makeBlock(0, 0, filled(10)), 190),
                     " write block failed, invalid parameter, spr=0, len=190\n"}),
    [](const testing::TestParamInfo<BadWriteCase>& info) { return info.param.name; });

TEST_F(SilkFileTest, WrongModeCallsFail) {
    const std::string file = write("magic.silk", kMagic + kGoodBlock);
    SilkFile reader(file, false);
    // Clears the records from opening, so the write on a reader is shown to fail without logging
    // anything.
    log_.clear();
    EXPECT_FALSE(reader.write_block(makeBlock(0, 0, filled(10))));
    EXPECT_EQ(log_.text(), "");
    // set_format is refused on a reader; on the writer below only format 1 is accepted.
    EXPECT_FALSE(reader.set_format(1));

    SilkFile writer(path("w.silk"), true);
    SilkBlock block;
    EXPECT_FALSE(writer.read_block(block));
    EXPECT_EQ(writer.read_result(), SRB_UNREADABLE);
    EXPECT_EQ(log_.records("error"), "read block from unreadable file\n");
    EXPECT_FALSE(writer.set_format(2));
    EXPECT_TRUE(writer.set_format(1));
    EXPECT_EQ(writer.format(), 1);
    // Rewinding is for reading: a writer never goes back over its blocks.
    ASSERT_TRUE(writer.write_block(makeBlock(0, 0, filled(10))));
    // The refused rewind leaves the position unchanged, so the next block is appended: 7 + 2 * (6
    // + 10) = 39 bytes.
    EXPECT_FALSE(writer.rewind());
    ASSERT_TRUE(writer.write_block(makeBlock(0, 0, filled(10))));
    std::fflush(nullptr);
    EXPECT_EQ(std::filesystem::file_size(path("w.silk")), 7u + 2 * (6 + 10));
}

TEST_F(SilkFileTest, FilesThatCannotBeOpenedAreLogged) {
    const std::string missing = path("missing.silk");
    SilkFile reader(missing, false);
    EXPECT_FALSE(reader.is_readable());
    const std::string unwritable = path("no/such/dir.silk");
    SilkFile writer(unwritable, true);
    EXPECT_FALSE(writer.is_writable());
    EXPECT_FALSE(writer.write_block(makeBlock(0, 0, filled(10))));
    // Both opening failures are logged in order, each with its path and mode.
    EXPECT_EQ(log_.records("error"), "open silk file failed !!, path:" + missing +
                                         ", mode:r\nopen silk file failed !!, path:" +
                                         unwritable + ", mode:w\n");
}

// Rewind goes back past the magic to the first block, which is read again with its value and
// payload intact.
TEST_F(SilkFileTest, RewindReadsFromTheFirstBlockAgain) {
    SilkFile reader(write("f.silk", kMagic + kGoodBlock + Bytes{0x00, 0x01, 0, 0, 0, 2, 0x55}), false);
    SilkBlock block;
    ASSERT_TRUE(reader.read_block(block));
    ASSERT_TRUE(reader.read_block(block));
    EXPECT_EQ(block.value, 2u);
    ASSERT_TRUE(reader.rewind());
    ASSERT_TRUE(reader.read_block(block));
    EXPECT_EQ(block.value, 1u);
    EXPECT_EQ(block.payload, filled(5));
    EXPECT_EQ(SilkFile::magic(), "#!SILK\n");
}

// A full disk shows when the buffered blocks go out: the loss is logged.
TEST_F(SilkFileTest, AFullDiskIsLoggedWhenTheFileCloses) {
    {
        // /dev/full accepts the open and the buffered write; the no-space failure appears only
        // when the bytes are flushed as the writer is destroyed.
        SilkFile writer("/dev/full", true);
        ASSERT_TRUE(writer.is_writable());
        EXPECT_TRUE(writer.write_block(makeBlock(0, 0, filled(100))));
    }
    EXPECT_TRUE(log_.has("Silk storage file save failed"));
}

}  // namespace
