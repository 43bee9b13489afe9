// Unexpected senders are logged once a minute each, and a crowd of them
// once a minute together.
#include "ptt/sender_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Verdict = SenderLog::Verdict;

NetAddress sender(int n) {
    return NetAddress("10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1), 4000);
}

TEST(SenderLog, EachSenderOnceAMinute) {
    SenderLog log;
    const NetAddress a("10.0.0.1", 4000);
    const NetAddress samePortOther("10.0.0.2", 4000);
    const NetAddress sameIpOtherPort("10.0.0.1", 4001);
    struct Step {
        const NetAddress* from;
        int64_t atMs;
        Verdict expected;
    };
    const Step steps[] = {
        {&a, 0, Verdict::kLog},
        {&a, 1, Verdict::kQuiet},
        {&samePortOther, 2, Verdict::kLog},
        {&sameIpOtherPort, 3, Verdict::kLog},
        {&a, 59999, Verdict::kQuiet},
        {&a, 60000, Verdict::kLog},
        {&a, 60001, Verdict::kQuiet},
        {&samePortOther, 60001, Verdict::kQuiet},
        {&samePortOther, 60002, Verdict::kLog},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.expected, log.note(*s.from, s.atMs)) << s.from->toString() << " at " << s.atMs;
    }
}

TEST(SenderLog, TooManySendersAreReportedTogetherAndForgottenAfterAMinute) {
    SenderLog log;
    const int kMax = static_cast<int>(SenderLog::kMaxSenders);
    for (int i = 0; i < kMax; ++i) {
        ASSERT_EQ(Verdict::kLog, log.note(sender(i), 1000 + i));
    }
    // The table is full of senders logged within the minute.
    EXPECT_EQ(Verdict::kOverflow, log.note(sender(kMax), 2000));
    EXPECT_EQ(Verdict::kQuiet, log.note(sender(kMax + 1), 2001));
    EXPECT_EQ(Verdict::kQuiet, log.note(sender(kMax), 30000));
    EXPECT_EQ(Verdict::kQuiet, log.note(sender(0), 30000));
    // A minute after the first one was logged, its place is free again; the
    // next one's only a millisecond later.
    EXPECT_EQ(Verdict::kLog, log.note(sender(kMax), 61000));
    EXPECT_EQ(Verdict::kQuiet, log.note(sender(kMax), 61001));
    EXPECT_EQ(Verdict::kQuiet, log.note(sender(kMax + 1), 61000));
    EXPECT_EQ(Verdict::kLog, log.note(sender(kMax + 1), 61001));
    // Full again: the crowd is reported again a minute after its last report.
    for (int i = kMax + 2; i < kMax + 70; ++i) {
        log.note(sender(i), 61500);
    }
    EXPECT_EQ(Verdict::kOverflow, log.note(sender(kMax + 80), 62000));
    EXPECT_EQ(Verdict::kQuiet, log.note(sender(kMax + 81), 62001));
}

}  // namespace
