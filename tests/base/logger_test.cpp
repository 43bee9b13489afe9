/*
 * Tests the Logger singleton, its LOG and PTT_LOG_AT record streams, and the helpers shortFileName
 * and ensureDir. The process-wide threshold decides whether a record is enabled, and
 * ThresholdGuard restores it after each test that changes it. A replaced global operator new
 * counts allocations, so a test can show that a disabled statement allocates nothing. LoggerOnTest
 * calls init once per process and redirects the console logger named "spdlog" into a string
 * stream, so later tests compare exact output.
 */
#include "base/logger.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "support/temp_dir.h"

// Every allocation through operator new in this test program is counted.
namespace {
// Atomic because allocations can happen on any thread.
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    ++g_allocations;
    // malloc(0) may return null, so a zero size is raised to 1 to keep operator new's non-null
    // result.
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// These deletes pair with the new above, which GCC cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced too, so sized deallocations also reach free for memory that malloc
// gave.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {


bool fileExists(const std::string& path) {
    // access with F_OK tests only existence, for files and directories alike.
    return ::access(path.c_str(), F_OK) == 0;
}

// Restores the process threshold after a test.
class ThresholdGuard {
public:
    // Saves the threshold at construction; declared first in a test, the guard restores it even
    // when an assertion returns early.
    ThresholdGuard() : saved_(Logger::instance()->threshold()) {}
    ~ThresholdGuard() { Logger::instance()->setThreshold(saved_); }

private:
    int saved_;
};

struct ShortNameCase {
    const char* path;
    const char* expected;
};

void PrintTo(const ShortNameCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

class ShortFileNameTest : public testing::TestWithParam<ShortNameCase> {};

TEST_P(ShortFileNameTest, FollowsTheSourceRule) {
    EXPECT_EQ(shortFileName(GetParam().path), GetParam().expected);
}

// The cases keep the part from the last "/src/" onward without its leading slash; otherwise they
// keep what follows the last backslash, if any, or else the last slash. "/a/src/b/src/c.cpp" gives
// "src/c.cpp" because the last "/src/" wins.
INSTANTIATE_TEST_SUITE_P(
    Paths, ShortFileNameTest,
    testing::Values(ShortNameCase{"/home/a/src/net/Udp", "src/net/Udp"},
                    ShortNameCase{"/src/base/logger.cpp", "src/base/logger.cpp"},
                    ShortNameCase{"/a/src/b/src/c.cpp", "src/c.cpp"},
                    ShortNameCase{"..\\..\\jni\\media\\Silk", "Silk"},
                    ShortNameCase{"dir/file", "file"}, ShortNameCase{"file.cpp", "file.cpp"},
                    ShortNameCase{"dir\\", ""}, ShortNameCase{"a\\b/c", "b/c"},
                    // Shorter than 5 characters: never matched against "/src/".
                    ShortNameCase{"/src", "src"}, ShortNameCase{"", ""}));

struct ThresholdCase {
    int threshold;
    int level;
    bool enabled;
};

void PrintTo(const ThresholdCase& c, std::ostream* os) {
    *os << "threshold " << c.threshold << ", level " << c.level;
}

class LoggerThresholdTest : public testing::TestWithParam<ThresholdCase> {};

// Every listed case agrees with a record being enabled exactly when its level is at least the
// threshold.
TEST_P(LoggerThresholdTest, EnablesRecordsAtOrAboveTheThreshold) {
    ThresholdGuard guard;
    Logger::instance()->setThreshold(GetParam().threshold);
    LogStream record = Logger::instance()->stream(GetParam().level, "/src/x.cpp", 7);
    EXPECT_EQ(record.enabled(), GetParam().enabled);
    record << "text " << 1;  // a disabled record takes and writes nothing
}

INSTANTIATE_TEST_SUITE_P(Levels, LoggerThresholdTest,
                         testing::Values(ThresholdCase{0, 0, true}, ThresholdCase{1, 0, false},
                                         ThresholdCase{1, 1, true}, ThresholdCase{3, 2, false},
                                         ThresholdCase{3, 3, true}, ThresholdCase{4, 3, false},
                                         ThresholdCase{4, 5, true}, ThresholdCase{4, 0, false}));

// Logging is off as delivered: a statement then costs no allocation, whatever
// it streams.
TEST(LoggerOffTest, DisabledStatementAllocatesNothing) {
    ThresholdGuard guard;
    Logger::instance()->setThreshold(kLogOff);
    const std::string text = "join";
    // The count starts after text is built, so only the two statements' allocations are measured.
    const long before = g_allocations.load();
    LOG(kLogError) << "group  action cmd:" << 3 << " " << text << ", groupid:" << 7L << 1.5;
    PTT_LOG_AT(kLogInfo, "/src/ptt/x.cpp", 3) << text;
    EXPECT_EQ(g_allocations.load() - before, 0);
}

TEST(LoggerOffTest, InitCreatesNothingWhenLoggingIsOff) {
    ThresholdGuard guard;
    Logger::instance()->setThreshold(kLogOff);
    const TempDir base("ptt_logger_");
    const std::string dir = base.path() + "/logs";
    // init still reports success while off, but creates neither the directory nor the console
    // logger.
    EXPECT_TRUE(Logger::instance()->init(dir, true));
    EXPECT_FALSE(fileExists(dir));
    EXPECT_EQ(spdlog::get("spdlog"), nullptr);
}

// Logging switched on with the debug flag, once per process: the console
// logger gets an extra sink that captures what it writes.
class LoggerOnTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        Logger::instance()->setThreshold(0);
        // The log file's folder, for the rest of the process.
        static const TempDir logDir("ptt_logger_");
        dir_ = new std::string(logDir.path());
        // Stdout is captured around init so that the first record, written before the sink swap,
        // can be checked.
        testing::internal::CaptureStdout();
        initResult_ = Logger::instance()->init(*dir_, true);
        firstOutput_ = new std::string(testing::internal::GetCapturedStdout());
        captured_ = new std::ostringstream;
        if (auto console = spdlog::get("spdlog")) {
            auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*captured_);
            // The pattern "%l|%v" reduces each record to its level name and message with no time,
            // so output compares exactly.
            sink->set_pattern("%l|%v");
            // Clearing the sinks first sends everything the console logger writes afterwards into
            // captured_ alone.
            console->sinks().clear();
            console->sinks().push_back(sink);
        }
    }

    void SetUp() override {
        // Each test starts with an empty capture and threshold 0, since tests such as
        // ThresholdOffSilencesEveryLevel change the threshold.
        captured_->str("");
        Logger::instance()->setThreshold(0);
    }

    static std::string captured() { return captured_->str(); }

    static inline bool initResult_ = false;
    static inline std::string* dir_ = nullptr;
    static inline std::string* firstOutput_ = nullptr;
    static inline std::ostringstream* captured_ = nullptr;
};

TEST_F(LoggerOnTest, InitCreatesTheLogFileAndWritesTheFirstRecord) {
    ASSERT_TRUE(initResult_);
    EXPECT_TRUE(fileExists(*dir_ + "/info.log"));
    // "[hh:mm:ss.mmm]" and then the centred level, the prefix and the text.
    const std::string& out = *firstOutput_;
    const std::string rest = "[ info  ][src/base/logger.cpp:149]Logger init success!\n";
    // The first 14 characters are the time stamp, with brackets at 0 and 13 and separators at 3, 6
    // and 9.
    ASSERT_EQ(out.size(), 14 + rest.size()) << out;
    EXPECT_EQ(out[0], '[');
    EXPECT_EQ(out[3], ':');
    EXPECT_EQ(out[6], ':');
    EXPECT_EQ(out[9], '.');
    EXPECT_EQ(out[13], ']');
    EXPECT_EQ(out.substr(14), rest);
}

TEST_F(LoggerOnTest, RecordCarriesThePrefixAndTheTextVerbatim) {
    // __LINE__ + 1 is the line of the LOG statement below, which the prefix must report.
    const int line = __LINE__ + 1;
    LOG(1) << "group {} " << 42 << std::string(" {0}");
    // The braces and "{0}" come out unchanged, so the text is not treated as a format string.
    EXPECT_EQ(captured(), "info|[logger_test.cpp:" + std::to_string(line) + "]group {} 42 {0}\n");
}

struct LevelCase {
    int level;
    const char* expected;  // what the console receives, empty for nothing
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << "level " << c.level;
}

class LoggerLevelTest : public LoggerOnTest, public testing::WithParamInterface<LevelCase> {};

TEST_P(LoggerLevelTest, MapsLevelsToTheLoggersLevels) {
    PTT_LOG_AT(GetParam().level, "/src/ptt/x.cpp", 3) << "t";
    EXPECT_EQ(captured(), GetParam().expected);
}

// Levels 0 to 3 map to debug, info, warning and error, while 5 and -1 write nothing even at
// threshold 0.
INSTANTIATE_TEST_SUITE_P(Levels, LoggerLevelTest,
                         testing::Values(LevelCase{0, "debug|[src/ptt/x.cpp:3]t\n"},
                                         LevelCase{1, "info|[src/ptt/x.cpp:3]t\n"},
                                         LevelCase{2, "warning|[src/ptt/x.cpp:3]t\n"},
                                         LevelCase{3, "error|[src/ptt/x.cpp:3]t\n"},
                                         LevelCase{5, ""}, LevelCase{-1, ""}));

TEST_F(LoggerOnTest, ThresholdOffSilencesEveryLevel) {
    Logger::instance()->setThreshold(kLogOff);
    for (int level = 0; level <= 3; ++level) {
        LOG(level) << "silent";
    }
    Logger::instance()->setThreshold(0);
    EXPECT_EQ(captured(), "");
}

TEST(LoggerDirTest, EnsureDirCreatesOneLevelOnly) {
    const TempDir temp("ptt_logger_");
    const std::string base = temp.path();
    EXPECT_TRUE(ensureDir(base));
    EXPECT_TRUE(ensureDir(base + "/one"));
    EXPECT_TRUE(fileExists(base + "/one"));
    // ensureDir succeeds on an existing directory and creates a missing last level, but fails when
    // a parent is also missing.
    EXPECT_FALSE(ensureDir(base + "/two/three"));
}

}  // namespace
