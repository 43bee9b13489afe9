#include "transport/heard_spurts.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

struct WindowCase {
    const char* name;
    std::vector<uint16_t> taken;  // in the order they came
    uint16_t offered;
    bool fresh;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.name;
}

class SequenceWindowTest : public testing::TestWithParam<WindowCase> {};

// A sequence number is taken once; a late one that was not taken is still
// taken while it is among the last 64, also across the 16-bit wrap.
TEST_P(SequenceWindowTest, TakesEachSequenceNumberOnceWhileItIsRecent) {
    const WindowCase& c = GetParam();
    SequenceWindow window;
    for (uint16_t seq : c.taken) {
        window.take(seq);
    }
    EXPECT_EQ(window.fresh(c.offered), c.fresh);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceWindowTest,
    testing::Values(WindowCase{"FirstOfAll", {}, 500, true},
                    WindowCase{"Newer", {10, 11}, 12, true},
                    WindowCase{"Repeat", {10, 11}, 11, false},
                    WindowCase{"RepeatOfAnOlder", {10, 11, 12}, 10, false},
                    WindowCase{"LateNotTaken", {10, 12}, 11, true},
                    WindowCase{"SixtyThreeBehind", {100, 163}, 100, false},
                    WindowCase{"SixtyThreeBehindNotTaken", {101, 163}, 100, true},
                    WindowCase{"SixtyFourBehind", {164}, 100, false},
                    WindowCase{"AcrossTheWrap", {65534, 65535, 0}, 1, true},
                    WindowCase{"RepeatAcrossTheWrap", {65534, 65535, 0}, 65535, false},
                    WindowCase{"LateAcrossTheWrap", {65534, 1}, 0, true},
                    WindowCase{"FarAheadForgetsTheRest", {10, 200}, 10, false}),
    [](const testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// The ended spurts remembered are bounded: the 33rd forgets the one that
// ended first, and only that one.
TEST(EndedSpurtsTest, TheThirtyThirdForgetsTheFirst) {
    EndedSpurts ended;
    const NetAddress peer("127.0.0.1", 30000);
    for (uint32_t ssrc = 1; ssrc <= 33; ++ssrc) {
        ended.add({peer, ssrc}, 1000);
    }
    EXPECT_FALSE(ended.contains({peer, 1}, 1000));
    for (uint32_t ssrc = 2; ssrc <= 33; ++ssrc) {
        EXPECT_TRUE(ended.contains({peer, ssrc}, 1000)) << ssrc;
    }
}

// A spurt is remembered kMemoryMs and no longer; the same SSRC from
// another sender is another spurt.
TEST(EndedSpurtsTest, RemembersASpurtForItsMemoryOnly) {
    EndedSpurts ended;
    const NetAddress peer("127.0.0.1", 30000);
    ended.add({peer, 7}, 1000);
    EXPECT_FALSE(ended.contains({NetAddress("127.0.0.1", 30001), 7}, 1000));
    EXPECT_TRUE(ended.contains({peer, 7}, 1000 + EndedSpurts::kMemoryMs));
    EXPECT_FALSE(ended.contains({peer, 7}, 1001 + EndedSpurts::kMemoryMs));
}

// A spurt let go again is remembered with what its queue took the last
// time, from then on.
TEST(LetGoSpurtsTest, RemembersWhatItsLastQueueTook) {
    LetGoSpurts letGo;
    const SpurtKey spurt{NetAddress("127.0.0.1", 30000), 7};
    SequenceWindow taken;
    taken.take(1);
    letGo.add(spurt, 1000, taken);
    taken.take(2);
    letGo.add(spurt, 2000, taken);
    const SequenceWindow* kept = letGo.find(spurt, 2000);
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(kept->fresh(2));
    EXPECT_TRUE(kept->fresh(3));
    EXPECT_NE(letGo.find(spurt, 2000 + LetGoSpurts::kMemoryMs), nullptr);
    EXPECT_EQ(letGo.find(spurt, 2001 + LetGoSpurts::kMemoryMs), nullptr);
}

}  // namespace
