/*
 * Unit tests for the helpers in base/utils: executable paths, recursive directory creation, string
 * splitting, clock and random values, thread naming, file removal and RTP/RTCP header probing.
 * Most helpers are checked through gtest value-parameterized suites. Each case struct holds an
 * input and its expectation, a PrintTo overload gives the case a readable name, and
 * INSTANTIATE_TEST_SUITE_P feeds the cases to one TEST_P body. Filesystem tests work inside a
 * fresh TempDir.
 */
#include "base/utils.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

// True only when stat succeeds and the entry is a directory, so a missing path or a regular file
// both give false.
bool isDir(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}


struct ExeDirCase {
    const char* path;
    const char* expected;
};

// gtest calls this to print a parameter in test names and failures; without it the struct would be
// shown as raw bytes.
void PrintTo(const ExeDirCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

class ExeDirTest : public testing::TestWithParam<ExeDirCase> {};

TEST_P(ExeDirTest, KeepsTheDirectoryWithATrailingSlash) {
    EXPECT_EQ(base_detail::exeDirOf(GetParam().path), GetParam().expected);
}

// Backslashes become forward slashes, so "C:\\Apps\\Tool\\client" gives "C:/Apps/Tool/". A bare
// name with no separator gives "./", and a file at the root gives "/".
INSTANTIATE_TEST_SUITE_P(Paths, ExeDirTest,
                         testing::Values(ExeDirCase{"C:\\Apps\\Tool\\client", "C:/Apps/Tool/"},
                                         ExeDirCase{"/opt/ptt/bin/client", "/opt/ptt/bin/"},
                                         ExeDirCase{"/client", "/"}, ExeDirCase{"client", "./"}));

TEST(GetExeDirTest, NamesTheDirectoryOfThisTest) {
    const std::string dir = getExeDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.front(), '/');
    EXPECT_EQ(dir.back(), '/');
    EXPECT_TRUE(isDir(dir));
    // Passes only if the test binary is named base_utils_test, which proves the directory is the
    // one holding this executable.
    EXPECT_EQ(::access((dir + "base_utils_test").c_str(), X_OK), 0);
}

// Paths relative to a fresh directory; "expected" lists the directories
// that must exist afterwards.
struct MakeDirsCase {
    const char* name;
    const char* path;
    bool result;
    std::vector<std::string> expected;
};

void PrintTo(const MakeDirsCase& c, std::ostream* os) {
    *os << c.name;
}

class MakeDirsTest : public testing::TestWithParam<MakeDirsCase> {};

// Every case starts from a fresh base that already holds a directory "exists" and a regular file
// "file", which the AlreadyThere, FileCountsAsExisting and BelowAFile cases rely on.
TEST_P(MakeDirsTest, CreatesEveryMissingLevel) {
    const TempDir temp("ptt_utils_");
    const std::string base = temp.path();
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(::mkdir((base + "/exists").c_str(), 0777), 0);
    std::ofstream(base + "/file") << "x";

    const std::string path = GetParam().path;
    // The empty case is passed unchanged rather than as base + "/", so makeDirs really sees "" and
    // must return false.
    EXPECT_EQ(makeDirs(path.empty() ? path : base + "/" + path), GetParam().result);
    for (const std::string& dir : GetParam().expected) {
        EXPECT_TRUE(isDir(base + "/" + dir)) << dir;
    }
}

// "file" returns true although no directory is made, because an existing entry of any kind counts.
// "file/sub" fails because nothing can be created beneath a regular file. A backslash is part of a
// name, so "a\\b" makes a single directory. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Paths, MakeDirsTest,
    testing::Values(MakeDirsCase{"Nested", "a/b/c/", true, {"a", "a/b", "a/b/c"}},
                    MakeDirsCase{"NoTrailingSlash", "a/b", true, {"a", "a/b"}},
                    MakeDirsCase{"AlreadyThere", "exists/", true, {"exists"}},
                    MakeDirsCase{"BackslashDoesNotSplit", "a\\b", true, {"a\\b"}},
                    MakeDirsCase{"FileCountsAsExisting", "file", true, {}},
                    MakeDirsCase{"BelowAFile", "file/sub", false, {}},
                    MakeDirsCase{"Empty", "", false, {}}),
    [](const testing::TestParamInfo<MakeDirsCase>& info) { return std::string(info.param.name); });

TEST(MakeDirsTest, LongPathReachesItsLastLevel) {
    // Longer than any fixed working buffer of 1024 bytes.
    const TempDir temp("ptt_utils_");
    const std::string base = temp.path();
    std::string path = base;
    // Each step adds 16 characters, so the loop stops once the path passes 1100 characters.
    while (path.size() < 1100) {
        path += "/level0123456789";
    }
    EXPECT_TRUE(makeDirs(path + "/"));
    EXPECT_TRUE(isDir(path));
}

struct SplitCase {
    const char* text;
    const char* delimiter;
    std::vector<std::string> fields;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << '"' << c.text << "\" at \"" << c.delimiter << '"';
}

class SplitStringTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitStringTest, KeepsEmptyFields) {
    EXPECT_EQ(splitString(GetParam().text, GetParam().delimiter), GetParam().fields);
}

// Empty fields survive: "a;;b;" gives four fields, two of them empty, and "" gives one empty
// field. The delimiter "::" matches only as a whole, so "a:b" stays intact. An empty delimiter
// returns the text unsplit.
INSTANTIATE_TEST_SUITE_P(Texts, SplitStringTest,
                         testing::Values(SplitCase{"a;;b;", ";", {"a", "", "b", ""}},
                                         SplitCase{"1.2.3.4;5.6.7.8", ";", {"1.2.3.4", "5.6.7.8"}},
                                         SplitCase{"", ";", {""}}, SplitCase{";", ";", {"", ""}},
                                         SplitCase{"a:b::c", "::", {"a:b", "c"}},
                                         SplitCase{"abc", ";", {"abc"}},
                                         SplitCase{"a;b", "", {"a;b"}}));

// The compact form must be 14 digits only. The long form must be 19 characters with ':' at indexes
// 4, 7, 13 and 16 and a space at 10.
TEST(TimeStringTest, HasTheCompactAndTheLongForm) {
    const std::string compact = timeString(true);
    ASSERT_EQ(compact.size(), 14u);
    for (char c : compact) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << compact;
    }
    const std::string full = timeString(false);
    ASSERT_EQ(full.size(), 19u) << full;
    EXPECT_EQ(full[4], ':');
    EXPECT_EQ(full[7], ':');
    EXPECT_EQ(full[10], ' ');
    EXPECT_EQ(full[13], ':');
    EXPECT_EQ(full[16], ':');
}

// Equal consecutive readings are allowed; only a decrease fails.
TEST(NowMsTest, NeverGoesBack) {
    int64_t last = nowMs();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = nowMs();
        ASSERT_GE(now, last);
        last = now;
    }
}

// The interval is half-open: 0 may occur, 1 must not.
TEST(RandomUnitTest, StaysInTheUnitInterval) {
    for (int i = 0; i < 2000; ++i) {
        const float value = randomUnit();
        ASSERT_GE(value, 0.0f);
        ASSERT_LT(value, 1.0f);
    }
}

// The name is set and read on a separate thread so the test runner's thread keeps its own name.
// The kernel caps names at 16 bytes including the terminator, so the 16-character
// "player_scheduler" comes back as "player_schedule".
TEST(SetThreadNameTest, NamesTheCallingThreadAndCutsLongNames) {
    auto nameOf = [](const char* name) {
        std::string result;
        std::thread worker([&] {
            setThreadName(name);
            char buffer[32] = {};
            ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
            result = buffer;
        });
        worker.join();
        return result;
    };
    EXPECT_EQ(nameOf("api_thread"), "api_thread");
    EXPECT_EQ(nameOf("player_scheduler"), "player_schedule");
}

// Zero on success; removing the same path a second time must report a nonzero failure.
TEST(RemoveFileTest, ReportsSuccessAndFailure) {
    const TempDir temp("ptt_utils_");
    const std::string path = temp.path() + "/f";
    std::ofstream(path) << "x";
    EXPECT_EQ(removeFile(path), 0);
    EXPECT_NE(removeFile(path), 0);
}

// hasSsrc and ssrc give what rtcpSsrcOf should return for the datagram.
struct ProbeCase {
    const char* name;
    std::vector<uint8_t> datagram;
    bool rtp;
    bool rtcp;
    bool hasSsrc;
    uint32_t ssrc;
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.name;
}

class RtpProbeTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(RtpProbeTest, ClassifiesHeaders) {
    const auto& d = GetParam().datagram;
    EXPECT_EQ(isRtpDatagram(d.data(), d.size()), GetParam().rtp);
    EXPECT_EQ(isRtcpDatagram(d.data(), d.size()), GetParam().rtcp);
    uint32_t ssrc = 0;
    EXPECT_EQ(rtcpSsrcOf(d.data(), d.size(), &ssrc), GetParam().hasSsrc);
    if (GetParam().hasSsrc) {
        EXPECT_EQ(ssrc, GetParam().ssrc);
    }
}

// 0x80 sets RTP version 2, while 0x40 is version 1 and is not RTP. The 11-byte ShortRtp is too
// short for an RTP header, yet rtcpSsrcOf still reads 1 from bytes 4-7. SevenBytes is still
// classed as RTCP but has no SSRC. Packet type 202 yields no SSRC.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, RtpProbeTest,
    testing::Values(
        ProbeCase{"RtpWithMarker", {0x80, 128, 0, 7, 0, 0, 0, 1, 0, 0, 0, 9}, true, false, true, 1},
        ProbeCase{"RtcpSenderReport", {0x80, 200, 0, 6, 1, 2, 3, 4}, false, true, true, 0x01020304},
        ProbeCase{"RtcpSdes", {0x81, 202, 0, 6, 1, 2, 3, 4}, false, true, false, 0},
        ProbeCase{"ShortRtp", {0x80, 96, 0, 7, 0, 0, 0, 1, 0, 0, 0}, false, false, true, 1},
        ProbeCase{"SevenBytes", {0x80, 200, 0, 6, 1, 2, 3}, false, true, false, 0},
        ProbeCase{"WrongVersion", {0x40, 96, 0, 7, 0, 0, 0, 1, 0, 0, 0, 9}, false, false, true, 1}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST(RtpProbeTest, ReadsTypeSequenceAndSsrc) {
    // rtcpTypeOf returns the whole second byte 0xE0. The sequence is read big-endian from bytes
    // 2-3 as 0x1234, and the SSRC from bytes 8-11. A 3-byte length, a null packet or a null output
    // pointer each give false.
    const uint8_t packet[12] = {0x80, 0xE0, 0x12, 0x34, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF};
    int type = 0;
    EXPECT_TRUE(rtcpTypeOf(packet, sizeof packet, &type));
    EXPECT_EQ(type, 0xE0);
    EXPECT_FALSE(rtcpTypeOf(packet, 3, &type));
    EXPECT_FALSE(rtcpTypeOf(nullptr, 12, &type));
    EXPECT_FALSE(rtcpTypeOf(packet, 12, nullptr));
    EXPECT_EQ(rtpSequenceOf(packet), 0x1234);
    EXPECT_EQ(rtpSsrcOf(packet), 0xDEADBEEFu);
}

}  // namespace
