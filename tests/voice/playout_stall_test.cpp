#include "voice/playout_stall.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

// What happens to a player and its device, at a time in ms.
struct Event {
    enum Kind { kTaken, kAsked, kStartAsked, kStartBegins, kStartWorks, kStartFails } kind;
    int64_t at;
};

struct StallCase {
    const char* name;
    std::vector<Event> events;
    // When the judgement is asked, and whether the player has stalled then.
    std::vector<std::pair<int64_t, bool>> judged;
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class PlayoutStallTest : public testing::TestWithParam<StallCase> {};

// A player has stalled once its device has asked for none of its audio for
// 1.5 s since it was taken or the device last asked, never while a start of
// playout is asked for or under way, and not within 2.5 s after the end of
// one that worked.
TEST_P(PlayoutStallTest, StallsAfterTheBoundAndNeverDuringAStartOrItsGrace) {
    const StallCase& c = GetParam();
    PlayoutStall stall;
    size_t next = 0;
    for (const auto& [at, stalled] : c.judged) {
        for (; next < c.events.size() && c.events[next].at <= at; ++next) {
            const Event& e = c.events[next];
            switch (e.kind) {
                case Event::kTaken: stall.playerTaken(e.at); break;
                case Event::kAsked: stall.deviceAsked(e.at); break;
                case Event::kStartAsked: stall.startAsked(); break;
                case Event::kStartBegins: stall.startBegins(); break;
                case Event::kStartWorks: stall.startEnds(e.at, true); break;
                case Event::kStartFails: stall.startEnds(e.at, false); break;
            }
        }
        EXPECT_EQ(stall.stalledFor(at) > 0, stalled) << "at " << at;
    }
}

constexpr int64_t kStart = 100000;  // well after any start's grace

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayoutStallTest,
    testing::Values(
        StallCase{"FromTheDevicesLastRequest",
                  {{Event::kTaken, kStart}, {Event::kAsked, kStart + 3000}},
                  {{kStart + 4500, false}, {kStart + 4501, true}, {kStart + 5000, true}}},
        StallCase{"FromTheTakeWhenTheDeviceAskedBefore",
                  {{Event::kAsked, kStart}, {Event::kTaken, kStart + 3000}},
                  {{kStart + 4500, false}, {kStart + 4501, true}}},
        StallCase{"AStartUnderWayIsNeverAStall",
                  {{Event::kTaken, kStart}, {Event::kStartBegins, kStart}},
                  {{kStart + 1501, false}, {kStart + 2200, false}, {kStart + 60000, false}}},
        StallCase{"GraceRunsFromTheStartsBeginningToItsEndPlusTheGrace",
                  {{Event::kTaken, kStart}, {Event::kStartBegins, kStart},
                   {Event::kStartWorks, kStart + 2200}},
                  {{kStart + 1501, false}, {kStart + 4700, false}, {kStart + 4701, true}}},
        StallCase{"AQuickStartGivesTheGraceAfterIt",
                  {{Event::kTaken, kStart}, {Event::kStartBegins, kStart},
                   {Event::kStartWorks, kStart + 10}},
                  {{kStart + 2510, false}, {kStart + 2511, true}}},
        StallCase{"AFailedStartGivesNoGraceAfterIt",
                  {{Event::kTaken, kStart}, {Event::kStartBegins, kStart + 1000},
                   {Event::kStartFails, kStart + 1200}},
                  {{kStart + 1100, false}, {kStart + 1501, true}}},
        // The keeper busy with a capture start on a slow server: the
        // playout start asked for meanwhile begins after 2.2 s.
        StallCase{"AStartAskedForThatHasNotBegunIsNotAStall",
                  {{Event::kTaken, kStart}, {Event::kStartAsked, kStart},
                   {Event::kStartBegins, kStart + 2200}, {Event::kStartWorks, kStart + 2300}},
                  {{kStart + 1501, false}, {kStart + 2100, false}, {kStart + 4800, false},
                   {kStart + 4801, true}}},
        StallCase{"AnAskTheDeviceAnsweredIsNoLongerAwaited",
                  {{Event::kTaken, kStart}, {Event::kStartAsked, kStart},
                   {Event::kAsked, kStart + 10}},
                  {{kStart + 1510, false}, {kStart + 1511, true}}},
        StallCase{"AnAskAFailedStartAnsweredIsNoLongerAwaited",
                  {{Event::kTaken, kStart}, {Event::kStartAsked, kStart},
                   {Event::kStartBegins, kStart + 100}, {Event::kStartFails, kStart + 3100}},
                  {{kStart + 3100, false}, {kStart + 3101, true}}},
        StallCase{"ADeviceThatAsksIsNotStalled",
                  {{Event::kTaken, kStart}, {Event::kAsked, kStart + 1000},
                   {Event::kAsked, kStart + 2000}, {Event::kAsked, kStart + 3000}},
                  {{kStart + 1400, false}, {kStart + 2400, false}, {kStart + 3400, false}}}),
    [](const testing::TestParamInfo<StallCase>& info) { return info.param.name; });

}  // namespace
