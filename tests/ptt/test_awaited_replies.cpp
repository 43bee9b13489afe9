// A reply is the answer to the oldest request of its kind that the login
// asked within the bound and still awaits; a request the user ended takes a
// reply only when none is awaited. Past the bound a request is forgotten,
// given up or not, so an answer that never came costs only its own request.
#include "ptt/awaited_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Answer = AwaitedReplies::Answer;
constexpr int64_t kBound = AwaitedReplies::kBoundMs;

enum class Op { kAsk, kAnswer, kAnswerNotFinal, kGiveUp };

struct Step {
    Op op;
    int64_t atMs;
    uint32_t cmd = PTT_CALL_USER_REQ;  // the request's command, also for an answer
    uint64_t login = 1;
    Answer expected = Answer::kNone;  // of an answer
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AwaitedRepliesTable : public ::testing::TestWithParam<Case> {};

TEST_P(AwaitedRepliesTable, AnswersInTurnWithinTheBound) {
    AwaitedReplies awaited;
    int n = 0;
    for (const Step& s : GetParam().steps) {
        ++n;
        switch (s.op) {
            case Op::kAsk:
                awaited.asked(s.login, s.cmd, s.atMs);
                break;
            case Op::kGiveUp:
                awaited.giveUp(s.login, s.cmd);
                break;
            case Op::kAnswer:
            case Op::kAnswerNotFinal:
                EXPECT_EQ(s.expected,
                          awaited.answer(s.login, s.cmd + 1, s.atMs, s.op == Op::kAnswer))
                    << "step " << n << " at " << s.atMs;
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AwaitedRepliesTable,
    ::testing::Values(
        Case{"InTheOrderAsked",
             {{Op::kAsk, 0},
              {Op::kAsk, 100},
              {Op::kAnswer, 200, PTT_CALL_USER_REQ, 1, Answer::kAwaited},
              {Op::kAnswer, 300, PTT_CALL_USER_REQ, 1, Answer::kAwaited},
              {Op::kAnswer, 400}}},
        Case{"EachKindApart",
             {{Op::kAsk, 0, PTT_PKT_PING_REQ},
              {Op::kAnswer, 100, PTT_CALL_USER_REQ},
              {Op::kAnswer, 100, PTT_PKT_CALL_GROUP_USER_REQ},
              {Op::kAnswer, 100, PTT_PKT_PING_REQ, 1, Answer::kAwaited}}},
        // Each give-up ends every request asked before it, and those still
        // awaited take the answers first.
        Case{"AnAwaitedRequestTakesTheAnswerBeforeTheGivenUpOnes",
             {{Op::kAsk, 0},
              {Op::kGiveUp, 50},
              {Op::kAsk, 100},
              {Op::kGiveUp, 150},
              {Op::kAsk, 200},
              {Op::kAnswer, 300, PTT_CALL_USER_REQ, 1, Answer::kAwaited},
              {Op::kAnswer, 400, PTT_CALL_USER_REQ, 1, Answer::kGivenUp},
              {Op::kAnswer, 500, PTT_CALL_USER_REQ, 1, Answer::kGivenUp},
              {Op::kAnswer, 600}}},
        Case{"AwaitedUpToTheBound",
             {{Op::kAsk, 0}, {Op::kAnswer, kBound, PTT_CALL_USER_REQ, 1, Answer::kAwaited}}},
        Case{"ForgottenPastTheBound", {{Op::kAsk, 0}, {Op::kAnswer, kBound + 1}}},
        // A late answer goes to the request still within its bound.
        Case{"ALateAnswerIsTakenByTheRequestWithinItsBound",
             {{Op::kAsk, 0},
              {Op::kAsk, 5000},
              {Op::kAnswer, kBound + 1, PTT_CALL_USER_REQ, 1, Answer::kAwaited},
              {Op::kAnswer, kBound + 2}}},
        Case{"SeveralForgottenAtOnce",
             {{Op::kAsk, 0},
              {Op::kAsk, 1},
              {Op::kAsk, 5000},
              {Op::kAnswer, kBound + 2, PTT_CALL_USER_REQ, 1, Answer::kAwaited},
              {Op::kAnswer, kBound + 3}}},
        Case{"GivenUpForgottenPastTheBound",
             {{Op::kAsk, 0},
              {Op::kGiveUp, 100},
              {Op::kAsk, kBound + 500},
              {Op::kAnswer, kBound + 600, PTT_CALL_USER_REQ, 1, Answer::kAwaited}}},
        // An answer the server follows with more leaves its request awaited,
        // counted from its sending, not from that answer.
        Case{"AnAnswerNotFinalKeepsItsRequestOnlyWithinTheBound",
             {{Op::kAsk, 0},
              {Op::kAnswerNotFinal, 9000, PTT_CALL_USER_REQ, 1, Answer::kAwaited},
              {Op::kAnswer, 9500, PTT_CALL_USER_REQ, 1, Answer::kAwaited},
              {Op::kAsk, 20000},
              {Op::kAnswerNotFinal, 29000, PTT_CALL_USER_REQ, 1, Answer::kAwaited},
              {Op::kAnswer, 30001}}},
        Case{"AnAnswerNotFinalOfAGivenUpRequestLeavesTheNextItsOwn",
             {{Op::kAsk, 0},
              {Op::kAnswerNotFinal, 9000, PTT_CALL_USER_REQ, 1, Answer::kAwaited},
              {Op::kGiveUp, 9500},
              {Op::kAnswerNotFinal, 9600, PTT_CALL_USER_REQ, 1, Answer::kGivenUp},
              {Op::kAsk, kBound + 500},
              {Op::kAnswer, kBound + 600, PTT_CALL_USER_REQ, 1, Answer::kAwaited}}},
        // Only the login asked under is answered, and only its requests
        // are given up; a request of the next login forgets the earlier's.
        Case{"OnlyTheLoginAskedUnder",
             {{Op::kAsk, 0, PTT_CALL_USER_REQ, 1},
              {Op::kAnswer, 100, PTT_CALL_USER_REQ, 2},
              {Op::kGiveUp, 150, PTT_CALL_USER_REQ, 2},
              {Op::kAnswer, 200, PTT_CALL_USER_REQ, 1, Answer::kAwaited},
              {Op::kAsk, 300, PTT_CALL_USER_REQ, 1},
              {Op::kAsk, 400, PTT_PKT_PING_REQ, 2},
              {Op::kAnswer, 500, PTT_CALL_USER_REQ, 1},
              {Op::kAnswer, 500, PTT_CALL_USER_REQ, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An hour of requests of every kind, none answered and every call given up:
// the record keeps only those sent within the bound.
TEST(AwaitedReplies, UnansweredForHoursKeepsOnlyWhatTheBoundAllows) {
    AwaitedReplies awaited;
    const uint32_t kinds[] = {PTT_PKT_PING_REQ,           PTT_PKT_USER_ACTION_REQ,
                              PTT_PKT_GET_GROUP_INFO_REQ, PTT_CALL_USER_REQ,
                              PTT_PKT_CALL_GROUP_USER_REQ, PTT_PKT_CALLED_GROUP_USER_ACTION_REQ};
    size_t most = 0;
    for (int64_t at = 0; at < 3600 * 1000; at += 100) {
        const uint32_t cmd = kinds[(at / 100) % std::size(kinds)];
        awaited.asked(1, cmd, at);
        if (cmd == PTT_CALL_USER_REQ) {
            awaited.giveUp(1, cmd);  // hung up before its answer
        }
        most = std::max(most, awaited.size());
    }
    // One request each 100 ms: 101 of them fall within 10 s.
    EXPECT_EQ(static_cast<size_t>(kBound / 100 + 1), most);
}

}  // namespace
