// The measure the end-to-end scenarios judge speech by: what came through,
// in order, with the delay a playout may add as it catches up.

#include "e2e/hearing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "media/media_test_util.h"

namespace {

using Samples = std::vector<int16_t>;

constexpr int kMs = 8;  // samples per millisecond at 8000 Hz

// 3.1 seconds of noise: every 200 ms window, and the 100 ms at the end, is
// found in one place only.
const Samples& said() {
    static const Samples samples = media_test::noise(7, 3000, 3100 * kMs);
    return samples;
}

Samples silence(int ms) { return Samples(static_cast<size_t>(ms * kMs), 0); }

Samples part(int fromMs, int toMs) {
    return Samples(said().begin() + fromMs * kMs, said().begin() + toMs * kMs);
}

Samples operator+(Samples a, const Samples& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct HearingCase {
    std::string name;
    Samples heard;
    int inOrder;  // of the 16 windows
    bool first;
    bool last;
    int riseMs;
    int fallMs = 0;
};

void PrintTo(const HearingCase& c, std::ostream* out) { *out << c.name; }

class HearingTest : public testing::TestWithParam<HearingCase> {};

TEST_P(HearingTest, CountsWhatCameThroughInOrder) {
    const HearingCase& c = GetParam();
    const Hearing h = hearing(said(), c.heard);
    EXPECT_EQ(h.windows, 16);
    EXPECT_EQ(h.inOrder, c.inOrder) << h;
    EXPECT_EQ(h.first, c.first) << h;
    EXPECT_EQ(h.last, c.last) << h;
    EXPECT_EQ(h.rise, c.riseMs * kMs) << h;
    EXPECT_EQ(h.fall, c.fallMs * kMs) << h;
    // Every window is placed where it was heard, or would have been.
    ASSERT_EQ(h.each.size(), 16u);
    EXPECT_EQ(std::count_if(h.each.begin(), h.each.end(), [](const auto& w) { return w.inRun; }),
              c.inOrder);
    for (size_t i = 1; i < h.each.size(); ++i) {
        EXPECT_GE(h.each[i].heardAt, h.each[i - 1].heardAt) << "window " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spurts, HearingTest,
    testing::Values(
        HearingCase{"Whole", silence(300) + said(), 16, true, true, 0},
        // Two underflows, each a 60 ms gap the delay keeps from then on: a
        // window straddling each gap is not found, the rest are in order.
        HearingCase{"PlayoutRanDryTwice",
                    silence(300) + part(0, 1100) + silence(60) + part(1100, 2100) + silence(60) +
                        part(2100, 3100),
                    14, true, true, 120},
        // A packet lost while the next one waited: it plays at once, the
        // delay falls by the lost stretch and everything else is in order.
        HearingCase{"LostWhileTheNextWaited", silence(300) + part(0, 1000) + part(1200, 3100), 15,
                    true, true, 0, 200},
        // One 10 ms block of the playout skipped each second: every window is
        // still found (a window that straddles a skip is found by its longer
        // part), but the delay falls by a block each time.
        HearingCase{"ABlockSkippedEachSecond",
                    silence(300) + part(0, 1010) + part(1020, 2010) + part(2020, 3100), 16, true,
                    true, 0, 10},
        // One 200 ms packet played twice: every window is still found in
        // order, both ends heard, no fall; only the rise tells (which the
        // repeated-packets scenario judges only when no stall crossed its
        // whole spurt).
        HearingCase{"APacketPlayedTwice",
                    silence(300) + part(0, 1200) + part(1000, 1200) + part(1200, 3100), 16,
                    true, true, 200},
        HearingCase{"StartClipped", silence(300) + silence(200) + part(200, 3100), 15, false, true,
                    0},
        // The last word cut: the short window at the end is not found.
        HearingCase{"EndClipped", silence(300) + part(0, 3000) + silence(100), 15, true, false, 0},
        HearingCase{"MiddleLost", silence(300) + part(0, 1000) + silence(1000) + part(2000, 3100),
                    11, true, true, 0},
        // Heard in the wrong order: only the longer stretch counts.
        HearingCase{"HalvesSwapped", silence(300) + part(1800, 3100) + part(0, 1800), 9, true,
                    false, 0},
        // A delay that grew past what the playout may add is not in order.
        HearingCase{"DelayGrewTooFar",
                    silence(300) + part(0, 2000) + silence(400) + part(2000, 3100), 10, true,
                    false, 0}),
    [](const testing::TestParamInfo<HearingCase>& info) { return info.param.name; });

}  // namespace
