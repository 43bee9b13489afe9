// The server's replies name neither the user nor the request they answer: a
// reply is taken only by the login that asked for it, by its oldest request
// of the kind the user still awaits before one the user ended, and one that
// answers nothing the current login awaits changes nothing.
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ptt/ptt_fixture.h"

namespace {

constexpr double kMedia = 16777343;  // 127.0.0.1, first octet low

QJsonObject ret(int value) { return {{"Ret", value}}; }

QJsonObject callAnswer(int port) {
    return {{"BaseResponse", ret(0)}, {"mediaip", kMedia}, {"mediaport", port}};
}

QJsonObject callRefused() { return {{"BaseResponse", ret(-1)}}; }

QJsonObject groupCallAnswer(int gid, int port) {
    return {{"BaseResponse", ret(0)}, {"mediaip", kMedia}, {"mediaport", port}, {"gid", gid}};
}

QJsonObject loggedInElsewhere() {
    return {{"BaseResponse", QJsonObject{{"Ret", -4}, {"ErrMsg", QJsonObject{{"String", "x"}}}}}};
}

// The own id a datagram of a login's work carries; 0 for the others (the
// acknowledgements the client sends whoever is signed in, a hang-up).
int ownIdOf(const Datagram& d) {
    switch (d.cmd) {
        case 17: case 20: case 517: case 545: case 769: case 1024: case 1856: case 1860:
            return d.fields.value("BaseRequest").toObject().value("Uin").toInt();
        case 1028:  // the answer to a caller, not a hang-up
            return d.fields.value("action").toInt() == 1
                       ? d.fields.value("BaseRequest").toObject().value("Uin").toInt()
                       : 0;
        case 1031: return d.fields.value("uin").toInt();
        case 1859: return d.fields.value("uid").toInt();
        case 2083: return d.fields.value("recvuin").toInt();
        default: return 0;
    }
}

}  // namespace

class ReplyOfItsLogin : public PttServerTest {
protected:
    // The reply, read once the client has handled everything before it,
    // changes nothing: no voice session raised or released, nothing told to
    // the page, nothing sent (but the requests of the check itself), no
    // state of the login changed.
    // Besides, the client sends exactly sends (in that order).
    void expectReplyChangesNothing(int cmd, const QJsonObject& fields,
                                   const std::vector<int>& sends = {}) {
        syncWithClient();
        const auto before = server->callState();
        voice.forget();
        page.clear();
        standin->clear();
        standin->push(cmd, fields);
        syncWithClient();
        EXPECT_TRUE(voice.events().empty()) << voice.events().front();
        EXPECT_TRUE(page.isEmpty()) << page.join(" | ").toStdString();
        // The check's own requests, and what the reply made the client send
        // (in no fixed order with the check's).
        std::vector<int> sent = commandsBesidesPings();
        for (const int check : {519, 23}) {
            const auto at = std::find(sent.begin(), sent.end(), check);
            EXPECT_NE(sent.end(), at) << check << " of the check was not sent";
            if (at != sent.end()) sent.erase(at);
        }
        EXPECT_EQ(sends, sent);
        const auto after = server->callState();
        EXPECT_TRUE(after.signedIn);
        expectSameCall(before, after);
        EXPECT_EQ(before.currentGroupId, after.currentGroupId);
        EXPECT_EQ(before.groupName, after.groupName);
        EXPECT_EQ(before.sessionKey, after.sessionKey);
        EXPECT_EQ(before.joinConfirmed, after.joinConfirmed);
        EXPECT_EQ(before.hasSession, after.hasSession);
        EXPECT_EQ(before.groupMediaIp, after.groupMediaIp);
        EXPECT_EQ(before.groupMediaPort, after.groupMediaPort);
    }
};

// The first login (1001, group 7) asks something the server leaves
// unanswered; the page signs in as 1002 into group 8; once there, the
// answer to the first login comes. The second login awaits nothing of the
// kind (its pings stopped: "api_thread" is held), and the answer changes
// nothing of it: its talk goes on to group 8.
class EarlierLoginsReply;

struct EarlierReplyCase {
    const char* name;
    int request;
    std::function<void(EarlierLoginsReply&)> ask;
    int reply;
    QJsonObject fields;
};

void PrintTo(const EarlierReplyCase& c, std::ostream* os) { *os << c.name; }

class EarlierLoginsReply : public ReplyOfItsLogin,
                           public ::testing::WithParamInterface<EarlierReplyCase> {
public:
    using PttServerTest::server;
    using PttServerTest::standin;
};

TEST_P(EarlierLoginsReply, ChangesNothingOfTheNextLogin) {
    const EarlierReplyCase& c = GetParam();
    signIn(1001, 7);
    standin->configure({{"unanswered", QJsonArray{c.request}}});
    const size_t asked = standin->received(c.request).size();
    c.ask(*this);
    ASSERT_TRUE(waitSent(c.request, asked + 1));
    standin->configure({{"unanswered", QJsonArray{}}});
    standin->clear();
    page.clear();

    server->I_InitializeOcx(1002, 8);
    ASSERT_TRUE(waitPage("againGroup('Group 8',8)", 12000)) << page.join(" | ").toStdString();
    holdApiThread();
    expectReplyChangesNothing(c.reply, c.fields);

    voice.forget();
    server->m_record_insome();
    EXPECT_TRUE(voice.saw("speak 1002 8 1"));
    server->m_record_out();
}

INSTANTIATE_TEST_SUITE_P(
    Table, EarlierLoginsReply,
    ::testing::Values(
        // 1001 calls 1003; the call rings unanswered.
        EarlierReplyCase{"CallAnswered", 1024,
                         [](EarlierLoginsReply& t) { t.server->m_record_inone(1001, 1003); }, 1025,
                         callAnswer(30001)},
        EarlierReplyCase{"CallRefused", 1024,
                         [](EarlierLoginsReply& t) { t.server->m_record_inone(1001, 1003); }, 1025,
                         callRefused()},
        EarlierReplyCase{"LoggedInElsewhere", 17, [](EarlierLoginsReply& t) { t.server->Heartbeat(); },
                         18, loggedInElsewhere()},
        EarlierReplyCase{"SessionKey", 17, [](EarlierLoginsReply& t) { t.server->Heartbeat(); }, 18,
                         {{"BaseResponse",
                           QJsonObject{{"Ret", 0}, {"ErrMsg", QJsonObject{{"String", "sk-1001"}}}}}}},
        // The page joins group 7 again.
        EarlierReplyCase{"JoinConfirmed", 20,
                         [](EarlierLoginsReply& t) { t.server->GroupAction(3, 7); }, 21,
                         {{"BaseResponse", ret(0)},
                          {"cmd", 3},
                          {"GroupId", 7},
                          {"mediaip", kMedia},
                          {"mediaport", 30077}}},
        EarlierReplyCase{"GroupInformation", 517,
                         [](EarlierLoginsReply& t) { t.server->getGroupinfo(7); }, 518,
                         {{"BaseResponse", ret(0)},
                          {"GroupId", 7},
                          {"GroupName", QJsonObject{{"String", "Group 7"}}}}},
        EarlierReplyCase{"TemporaryGroupSetUp", 1856,
                         [](EarlierLoginsReply& t) { t.server->m_temp_group_call(1001, "1003"); },
                         1857, groupCallAnswer(900, 30002)},
        // 1004 invites 1001 into a temporary group; 1001 takes it.
        EarlierReplyCase{
            "InvitationTaken", 1860,
            [](EarlierLoginsReply& t) {
                t.standin->push(1858, {{"gid", 901}, {"seq", 3}, {"caller", 1004}});
            },
            1861,
            {{"mediaip", kMedia}, {"mediaport", 30003}, {"gid", 901}, {"action", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// "Logged in elsewhere" of the first login's ping, read before the page
// signs in as 1002 and handled after: the second login goes on into its
// group, and the page is not told of a login elsewhere.
TEST_F(ReplyOfItsLogin, ALoginElsewhereOfTheEarlierLoginHandledAfterASignInLeavesTheNextOne) {
    signIn(1001, 7);
    // No tick pings from here on: the only reply reporting a login
    // elsewhere answers the page's ping below.
    holdApiThread();
    syncWithClient();
    holdAt(PttServer::Seam::kDispatch, 18);
    reportLoginElsewhere(*standin, *server);
    ASSERT_TRUE(waitHeld([&] { return seamHold.reached(); }));
    page.clear();

    server->I_InitializeOcx(1002, 8);
    seamHold.open();
    apiHold.open();
    const bool entered = waitPage("againGroup('Group 8',8)", 12000);
    EXPECT_TRUE(entered) << page.join(" | ").toStdString();
    syncWithClient();
    EXPECT_TRUE(server->callState().signedIn);
    EXPECT_FALSE(pageHas("multiLogined()"));
}

class ReplyInItsLogin : public ReplyOfItsLogin {
protected:
    void SetUp() override {
        ReplyOfItsLogin::SetUp();
        signIn(1001, 7);
        standin->configure({{"unanswered", QJsonArray{1024}}});
        standin->clear();
        page.clear();
        voice.forget();
    }
    std::string callRaise(int port) { return groupRaise(port) + " engross"; }
    std::string groupRaise(int port) {
        return "raise 1001 " + std::to_string(static_cast<uint32_t>(kMedia)) + " " +
               std::to_string(port);
    }
    // The gids of the temporary groups the client has closed on the server,
    // from the from-th close on.
    std::vector<int> closedGroups(size_t from = 0) {
        std::vector<int> gids;
        const auto closes = standin->received(1872);
        for (size_t i = from; i < closes.size(); ++i) {
            gids.push_back(closes[i].fields.value("gid").toInt());
        }
        return gids;
    }
};

// A call hung up before its answer came is over: its answer is taken as
// that call's and changes nothing, whether it sets the call up or refuses
// it.
class AnswerOfAHungUpCall : public ReplyInItsLogin,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(AnswerOfAHungUpCall, ChangesNothing) {
    server->m_record_inone(1001, 1003);
    ASSERT_TRUE(waitSent(1024));
    server->m_hang(0, 0);
    ASSERT_TRUE(waitSent(1028));
    expectReplyChangesNothing(1025, GetParam() ? callAnswer(30001) : callRefused());
}

INSTANTIATE_TEST_SUITE_P(Table, AnswerOfAHungUpCall, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "SetUp" : "Refused");
                         });

// Two calls placed and each hung up before its answer came: neither answer
// raises anything, whichever call it answers. The same with two temporary
// groups closed, whose answers close the groups they name.
class TwoCallsEndedBeforeTheirAnswers : public ReplyInItsLogin,
                                        public ::testing::WithParamInterface<bool> {};

TEST_P(TwoCallsEndedBeforeTheirAnswers, RaiseNothing) {
    const bool group = GetParam();
    standin->configure({{"unanswered", QJsonArray{1024, 1856}}});
    for (const size_t placed : {1u, 2u}) {
        const int callee = 1002 + static_cast<int>(placed);
        if (group) {
            server->m_temp_group_call(1001, QString::number(callee));
            ASSERT_TRUE(waitSent(1856, placed));
            server->m_temp_group_close(1001);
        } else {
            server->m_record_inone(1001, callee);
            ASSERT_TRUE(waitSent(1024, placed));
            server->m_hang(0, 0);
        }
        server->shiftClockForTest(2000);
    }
    ASSERT_TRUE(waitSent(group ? 1872 : 1028, 2));
    for (const int gid : {900, 901}) {
        if (group) {
            expectReplyChangesNothing(1857, groupCallAnswer(gid, 30002), {1872});
            // What the check sends is all the log holds after it.
            EXPECT_EQ(std::vector<int>{gid}, closedGroups());
        } else {
            expectReplyChangesNothing(1025, callAnswer(30000 + gid));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TwoCallsEndedBeforeTheirAnswers, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "TemporaryGroups" : "SingleCalls");
                         });

// A call hung up (or a temporary group closed) before its answer came,
// whose answer was lost, and placed again within the bound: the answer that
// comes is the redial's own and sets it up, round after round. No group the
// client is in is closed by it. The same when the server answered the first
// call only without a media address.
struct RedialCase {
    const char* name;
    bool group;
    bool answeredWithoutAMediaAddress;
};

void PrintTo(const RedialCase& c, std::ostream* os) {
    *os << c.name;
}

class ARedialAfterALostAnswer : public ReplyInItsLogin,
                                public ::testing::WithParamInterface<RedialCase> {};

TEST_P(ARedialAfterALostAnswer, IsSetUpByItsOwnAnswer) {
    const RedialCase& c = GetParam();
    const int request = c.group ? 1856 : 1024;
    standin->configure({{"unanswered", QJsonArray{request}}});
    auto place = [&] {
        const size_t placed = standin->received(request).size();
        if (c.group) {
            server->m_temp_group_call(1001, "1003");
        } else {
            server->m_record_inone(1001, 1003);
        }
        ASSERT_TRUE(waitSent(request, placed + 1));
    };
    auto end = [&] {
        if (c.group) {
            server->m_temp_group_close(1001);
        } else {
            server->m_hang(0, 0);
        }
    };
    for (int round = 1; round <= 3 && !HasFailure(); ++round) {
        place();
        if (c.answeredWithoutAMediaAddress) {
            standin->push(1025, {{"BaseResponse", ret(0)}});
            syncWithClient();
        }
        end();
        server->shiftClockForTest(3000);
        place();
        syncWithClient();
        const size_t closes = standin->received(1872).size();
        const int port = 30000 + round;
        const int gid = 900 + round;
        standin->push(c.group ? 1857 : 1025,
                      c.group ? groupCallAnswer(gid, port) : callAnswer(port));
        ASSERT_TRUE(waitFor([&] {
            return voice.saw(c.group ? groupRaise(port) : callRaise(port));
        })) << "round "
            << round;
        syncWithClient();
        const auto st = server->callState();
        if (c.group) {
            EXPECT_TRUE(st.inCall);
            EXPECT_EQ(2, st.sessionType);
            EXPECT_EQ(gid, st.callGroupId);
        } else {
            EXPECT_EQ(0, st.sessionType);
            EXPECT_EQ(1003, st.peerUin);
        }
        EXPECT_EQ(std::vector<int>{}, closedGroups(closes)) << "round " << round;
        end();
        server->shiftClockForTest(3000);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ARedialAfterALostAnswer,
                         ::testing::Values(RedialCase{"CallNeverAnswered", false, false},
                                           RedialCase{"CallAnsweredWithoutAMediaAddress", false,
                                                      true},
                                           RedialCase{"TemporaryGroupNeverAnswered", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// An answer without a media address leaves the call waiting: the answer
// after it sets the call up.
TEST_F(ReplyInItsLogin, ACallAnsweredWithoutAMediaAddressWaitsForItsNextAnswer) {
    server->m_record_inone(1001, 1003);
    ASSERT_TRUE(waitSent(1024));
    standin->push(1025, {{"BaseResponse", ret(0)}});
    syncWithClient();
    EXPECT_FALSE(voice.sawAny("raise"));
    EXPECT_EQ(1, server->callState().sessionType);

    standin->push(1025, callAnswer(30001));
    ASSERT_TRUE(waitFor([&] { return voice.saw(callRaise(30001)); }));
    EXPECT_EQ(0, server->callState().sessionType);
}

// A call whose answer never came, hung up, is forgotten once its bound has
// passed: the calls placed after it are set up by their own answers, one
// after another. The same when the server answered it only without a media
// address, at once or late within the bound (counted from its sending, not
// from that answer).
struct ForgottenCallCase {
    const char* name;
    int notFinalAfterMs;  // when its answer without a media address came; -1: none came
};

void PrintTo(const ForgottenCallCase& c, std::ostream* os) { *os << c.name; }

class ACallHungUpUnanswered : public ReplyInItsLogin,
                              public ::testing::WithParamInterface<ForgottenCallCase> {};

TEST_P(ACallHungUpUnanswered, LeavesTheCallsPlacedPastItsBoundTheirAnswers) {
    const int notFinalAfter = GetParam().notFinalAfterMs;
    server->m_record_inone(1001, 1003);
    ASSERT_TRUE(waitSent(1024));
    if (notFinalAfter >= 0) {
        server->shiftClockForTest(notFinalAfter);
        standin->push(1025, {{"BaseResponse", ret(0)}});
        syncWithClient();
    }
    server->m_hang(0, 0);
    ASSERT_TRUE(waitSent(1028));
    server->shiftClockForTest(AwaitedReplies::kBoundMs + 1000 - std::max(notFinalAfter, 0));

    for (const int callee : {1004, 1005}) {
        const int port = 30000 + callee;
        server->m_record_inone(1001, callee);
        ASSERT_TRUE(waitFor([&] {
            const auto calls = standin->received(1024);
            return calls.back().fields.value("uin").toInt() == callee;
        }));
        standin->push(1025, callAnswer(port));
        ASSERT_TRUE(waitFor([&] { return voice.saw(callRaise(port)); })) << "the call to " << callee;
        EXPECT_EQ(0, server->callState().sessionType);
        EXPECT_EQ(callee, server->callState().peerUin);
        server->m_hang(0, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ACallHungUpUnanswered,
                         ::testing::Values(ForgottenCallCase{"NeverAnswered", -1},
                                           ForgottenCallCase{"AnsweredWithoutAMediaAddress", 0},
                                           ForgottenCallCase{"AnsweredWithoutAMediaAddressLate",
                                                             9000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A temporary-group call closed before its answer came, with nothing placed
// since: that answer opens nothing (no voice session, no call, nothing told
// to the page) and, when it sets a group up, closes the group it names on
// the server. The call placed again takes the answer after it.
struct ClosedGroupAnswerCase {
    const char* name;
    QJsonObject answer;
    std::vector<int> closed;  // the gids the client closes on the server for it
};

void PrintTo(const ClosedGroupAnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class ATemporaryGroupClosedBeforeItsAnswer
    : public ReplyInItsLogin,
      public ::testing::WithParamInterface<ClosedGroupAnswerCase> {};

TEST_P(ATemporaryGroupClosedBeforeItsAnswer, StaysClosed) {
    const ClosedGroupAnswerCase& c = GetParam();
    standin->configure({{"unanswered", QJsonArray{1856}}});
    server->m_temp_group_call(1001, "1003");
    ASSERT_TRUE(waitSent(1856));
    server->m_temp_group_close(1001);
    ASSERT_TRUE(waitSent(1872));

    // What the check sends is all the log holds after it.
    expectReplyChangesNothing(1857, c.answer,
                              c.closed.empty() ? std::vector<int>{} : std::vector<int>{1872});
    EXPECT_EQ(c.closed, closedGroups());
    for (const auto& close : standin->received(1872)) {
        EXPECT_EQ(1001, close.fields.value("BaseRequest").toObject().value("Uin").toInt());
    }

    server->m_temp_group_call(1001, "1004");
    ASSERT_TRUE(waitSent(1856));
    standin->push(1857, groupCallAnswer(901, 30003));
    ASSERT_TRUE(waitFor([&] { return voice.saw(groupRaise(30003)); }));
    const auto st = server->callState();
    EXPECT_TRUE(st.inCall);
    EXPECT_EQ(2, st.sessionType);
    EXPECT_EQ(901, st.callGroupId);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ATemporaryGroupClosedBeforeItsAnswer,
    ::testing::Values(
        ClosedGroupAnswerCase{"SetUp", groupCallAnswer(900, 30002), {900}},
        ClosedGroupAnswerCase{
            "Refused", {{"BaseResponse", ret(-1)}, {"gid", 900}, {"mediaip", kMedia}}, {}},
        ClosedGroupAnswerCase{"WithoutAGroup",
                              {{"BaseResponse", ret(0)}, {"mediaip", kMedia}, {"mediaport", 30002}},
                              {}},
        ClosedGroupAnswerCase{"RefusedWithoutAGroup", {{"BaseResponse", ret(-1)}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Closed, placed again, and both answers name the same group (a server may
// give an id again): the client ends in that group's call, and does not
// close it on the server.
TEST_F(ReplyInItsLogin, ATemporaryGroupClosedAndPlacedAgainWithBothAnswersNamingOneGroup) {
    standin->configure({{"unanswered", QJsonArray{1856}}});
    server->m_temp_group_call(1001, "1003");
    ASSERT_TRUE(waitSent(1856));
    server->m_temp_group_close(1001);
    server->m_temp_group_call(1001, "1003");
    ASSERT_TRUE(waitSent(1856, 2));
    syncWithClient();
    const size_t closes = standin->received(1872).size();

    standin->push(1857, groupCallAnswer(900, 30002));
    ASSERT_TRUE(waitFor([&] { return voice.saw(groupRaise(30002)); }));
    syncWithClient();
    EXPECT_EQ(std::vector<int>{}, closedGroups(closes));
    expectReplyChangesNothing(1857, groupCallAnswer(900, 30002));
    const auto st = server->callState();
    EXPECT_TRUE(st.inCall);
    EXPECT_EQ(900, st.callGroupId);
}

// A temporary group closed once set up and placed again is set up each time.
TEST_F(ReplyInItsLogin, ATemporaryGroupClosedAndPlacedAgainIsSetUpEachTime) {
    const std::string raise = groupRaise(30002);
    for (int round = 1; round <= 3; ++round) {
        server->m_temp_group_call(1001, "1003");
        ASSERT_TRUE(waitFor([&] { return server->callState().inCall; })) << "round " << round;
        const auto raised = voice.events();
        EXPECT_EQ(round, std::count(raised.begin(), raised.end(), raise));
        server->m_temp_group_close(1001);
        ASSERT_TRUE(waitSent(1872, static_cast<size_t>(round)));
        EXPECT_FALSE(server->callState().inCall);
    }
}

// "Logged in elsewhere" ends the login only as the answer to a ping within
// its bound: past it, the ping is forgotten and the report changes nothing.
class ALoginElsewhere : public ReplyOfItsLogin, public ::testing::WithParamInterface<bool> {};

TEST_P(ALoginElsewhere, EndsTheLoginOnlyAsTheAnswerToAPingWithinItsBound) {
    const bool pastTheBound = GetParam();
    signIn(1001, 7);
    // No tick pings: the only ping awaited is the page's below.
    holdApiThread();
    syncWithClient();
    standin->configure({{"unanswered", QJsonArray{17}}});
    const size_t pings = standin->received(17).size();
    server->Heartbeat();
    ASSERT_TRUE(waitSent(17, pings + 1));
    if (pastTheBound) {
        server->shiftClockForTest(AwaitedReplies::kBoundMs + 1);
        expectReplyChangesNothing(18, loggedInElsewhere());
    } else {
        standin->push(18, loggedInElsewhere());
        ASSERT_TRUE(waitPage("multiLogined()"));
        EXPECT_FALSE(server->callState().signedIn);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ALoginElsewhere, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "PastTheBound" : "WithinTheBound");
                         });

// Sign-ins and sign-outs one after another, as fast as the page makes them,
// while calls are placed and answered (refused at times, some just before a
// sign-in), pings answered (those of 1009 with a login elsewhere) and pushes
// come. Every request of a login's work goes out as its user and before the
// next login begins; nothing is told to the page while signed out, nor of a
// call of an earlier login; only the logins of 1009 end by a reply, and the
// page is told so once for each.
TEST_F(ReplyOfItsLogin, AStormOfSignInsAndSignOutsLeavesEachLoginItsOwn) {
    standin->configure({{"ping_ret_of", QJsonObject{{"1009", -4}}}});
    std::mt19937 random(46);
    int current = 0;          // the user signed in as, as the page knows it; 0 signed out
    std::vector<int> logins;  // the users signed in as, in order
    // Whom the current login called (3000 on), and every caller pushed (4000
    // on): the peers a hang-up may name.
    std::set<int> peers;
    int elsewhere = 0;        // the logins of 1009
    int told = 0;             // "multiLogined()" run in the page
    std::vector<std::string> faults;
    const QRegularExpression hungUp(R"(usingroupStaus\((-?\d+),2,1\))");
    server->setPageRunner([&](const QString& s) {
        page << s;
        const auto call = hungUp.match(s);
        if (s == "multiLogined()") {
            ++told;
            if (current != 1009) {
                faults.push_back("a login elsewhere told to " + std::to_string(current));
            }
        } else if (current == 0) {
            faults.push_back("told while signed out: " + s.toStdString());
        } else if (call.hasMatch() && peers.count(call.captured(1).toInt()) == 0) {
            faults.push_back("told of a call of another login: " + s.toStdString());
        }
    });
    // Marks the end of a login in what the client sends: its requests all
    // went out before.
    auto signedOut = [&] {
        current = 0;
        server->getUserGroupIDList();
    };
    auto signIn = [&] {
        int uin;
        do {
            uin = random() % 6 == 0 ? 1009 : 1001 + static_cast<int>(random() % 4);
        } while (!logins.empty() && uin == logins.back());
        server->I_InitializeOcx(uin, uin - 1000);
        logins.push_back(uin);
        current = uin;
        peers.erase(peers.begin(), peers.lower_bound(4000));
        if (uin == 1009) {
            // Ended by its own ping's answer; everything the server sent
            // before is handled, so no report of it is read by a later login.
            ++elsewhere;
            EXPECT_TRUE(waitFor([&] { return told == elsewhere; })) << "1009 went on";
            signedOut();
            syncWithClient();
        }
    };
    auto call = [&](int callee) {
        peers.insert(callee);
        server->m_record_inone(current, callee);
        server->singalCall(current, callee);
    };
    for (int round = 0; round < 100 && !HasFailure(); ++round) {
        if (current != 0) {
            ASSERT_TRUE(server->callState().signedIn) << "the login of " << current
                                                      << " was ended by a reply";
        }
        const unsigned pick = random() % 16;
        if (current == 0 || pick < 2) {
            signIn();
        } else if (pick == 2) {
            server->logout();
            signedOut();
        } else if (pick < 6) {
            call(3000 + round);
        } else if (pick == 6) {
            // Its answer comes as the next login has begun.
            call(3000 + round);
            signIn();
        } else if (pick == 7) {
            standin->configure({{"call_ret", random() % 2 == 0 ? 0 : -1}});
        } else if (pick == 8) {
            server->m_hang(0, 0);
        } else if (pick == 9) {
            peers.insert(4000 + round);
            standin->push(1026, {{"uin", 4000 + round}, {"mediaip", kMedia}, {"mediaport", 30005}});
        } else if (pick == 10) {
            standin->push(2082, {{"senduin", 4000 + round}, {"time", 1700000000}});
        } else if (pick == 11) {
            standin->push(random() % 2 == 0 ? 22 : 1862,
                          {{"userStatus", QJsonObject{{"Count", 0}}}, {"seq", round}});
        } else if (pick < 15) {
            server->Heartbeat();
        } else {
            // Long enough for pings, a group entry, a pending call.
            settle(700);
        }
        settle(static_cast<int>(random() % 50));
    }
    server->logout();
    signedOut();
    drainApiThread();
    syncWithClient();
    settle(300);
    syncWithClient();

    EXPECT_EQ(elsewhere, told);
    // Each datagram of a login's work carries its user: the user of the
    // login it went out in, or of the next, which then has begun. After a
    // sign-out's mark, only the next login's.
    int login = -1;
    bool ended = true;
    for (const Datagram& d : standin->log()) {
        if (d.cmd == 519) {
            ended = true;
            continue;
        }
        const int uin = ownIdOf(d);
        if (uin == 0 || (!ended && uin == logins[static_cast<size_t>(login)])) {
            continue;
        }
        if (static_cast<size_t>(login + 1) < logins.size() &&
            uin == logins[static_cast<size_t>(login + 1)]) {
            ++login;
            ended = false;
            continue;
        }
        faults.push_back("request " + std::to_string(d.cmd) + " as " + std::to_string(uin) +
                         (ended ? " while signed out"
                                : " in the login of " +
                                      std::to_string(logins[static_cast<size_t>(login)])));
    }
    EXPECT_EQ(static_cast<int>(logins.size()) - 1, login) << "a login sent nothing";
    for (const auto& fault : faults) {
        ADD_FAILURE() << fault;
    }
}
