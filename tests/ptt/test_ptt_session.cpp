// Signing in, the heartbeat, group entry and the server's pushes, against the
// stand-in signalling server.
#include <QJsonArray>
#include <QJsonObject>

#include "ptt/ptt_fixture.h"

namespace {
// 127.0.0.1 as the server sends it: first octet in the low byte.
constexpr uint32_t kMediaIp = 0x0100007F;
const std::string kGroupRaise = "raise 1001 " + std::to_string(kMediaIp) + " 30000";

// A wait of the client seen between two datagrams: never shorter (less a
// little clock jitter), later only by scheduling and delivery delays.
void expectWait(double gapMs, double waitMs) {
    EXPECT_GE(gapMs, waitMs - 50) << "after a wait of " << waitMs << " ms";
    EXPECT_LE(gapMs, waitMs + 400) << "after a wait of " << waitMs << " ms";
}

QString sessionKeyOf(const Datagram& d) {
    // bytes fields arrive base64-encoded
    return QString::fromUtf8(QByteArray::fromBase64(
        d.fields.value("BaseRequest").toObject().value("SessionKey").toString().toLatin1()));
}
}  // namespace

TEST_F(PttServerTest, LoginSendsHangUpPingStatusThenEntersTheGroup) {
    server->I_InitializeOcx(1001, 7);
    ASSERT_TRUE(waitSent(545, 1, 8000));
    ASSERT_TRUE(waitPage("againGroup('Group 7',7)"));

    const auto log = standin->log();
    std::vector<int> order;
    for (const auto& d : log) {
        if (d.cmd != 17 || order.empty() || order.back() != 17) order.push_back(d.cmd);
    }
    // Pings may interleave later; the first steps come in this order.
    ASSERT_GE(order.size(), 7u);
    EXPECT_EQ((std::vector<int>{1028, 17, 769, 517, 20, 20, 545}),
              std::vector<int>(order.begin(), order.begin() + 7));

    const Datagram& hang = log[0];
    EXPECT_EQ(4294967295.0, hang.fields.value("uin").toDouble());
    EXPECT_EQ(2, hang.fields.value("action").toInt());
    const Datagram& ping = log[1];
    EXPECT_EQ(43, ping.len);
    EXPECT_EQ("0000002b0010000100000011000000000a120a013010e907180122030a01312a013030011a050801120131",
              ping.hex);

    const auto status = standin->received(769);
    ASSERT_EQ(1u, status.size());
    EXPECT_EQ(1, status[0].fields.value("status").toInt());
    EXPECT_EQ("0", status[0].fields.value("BaseRequest").toObject().value("ClientVersion")
                       .toObject().value("String").toString());
    expectWait(status[0].t - ping.t, 500);
    const auto info = standin->received(517);
    ASSERT_EQ(1u, info.size());
    expectWait(info[0].t - status[0].t, 500);
    // Requests after the ping reply carry its session key.
    EXPECT_EQ("sk-1", sessionKeyOf(info[0]));

    const auto actions = standin->received(20);
    ASSERT_EQ(2u, actions.size());
    EXPECT_EQ(4, actions[0].fields.value("cmd").toInt());
    EXPECT_EQ(3, actions[1].fields.value("cmd").toInt());
    EXPECT_EQ(7, actions[1].fields.value("GroupId").toInt());
    expectWait(actions[1].t - actions[0].t, 500);
    EXPECT_EQ(7, standin->received(545)[0].fields.value("GroupId").toInt());

    // The page hears of the group after the group's voice session is raised.
    const int back = page.indexOf("usingroupStaus(1001,1,2)");
    ASSERT_GE(back, 0);
    EXPECT_GT(page.indexOf("againGroup('Group 7',7)"), back);
    EXPECT_TRUE(voice.saw(kGroupRaise));
    EXPECT_TRUE(voice.saw("heartbeat " + std::to_string(kMediaIp) + " 30000 1001"));
    EXPECT_TRUE(voice.saw("talkback " + standin->address() + " 1001"));

    // The heartbeat goes on every second.
    ASSERT_TRUE(waitSent(17, 3, 4000));
    const auto pings = standin->received(17);
    expectWait(pings[2].t - pings[1].t, 1000);
    EXPECT_EQ(1u, page.count("againGroup('Group 7',7)"));
}

TEST_F(PttServerTest, GroupNameNeverArrivesAfterFourTries) {
    standin->configure({{"group_name", ""}});
    server->I_InitializeOcx(1001, 7);
    ASSERT_TRUE(waitPage("againGroup('',0)", 9000));
    const auto info = standin->received(517);
    ASSERT_EQ(4u, info.size());
    expectWait(info[1].t - info[0].t, 500);
    expectWait(info[2].t - info[1].t, 1000);
    expectWait(info[3].t - info[2].t, 1500);
    EXPECT_TRUE(standin->received(20).empty());
}

TEST_F(PttServerTest, JoinNeverConfirmedIsResentOnceThenGivenUp) {
    standin->configure({{"join_media", false}});
    server->I_InitializeOcx(1001, 7);
    ASSERT_TRUE(waitPage("againGroup('',0)", 12000));
    const auto actions = standin->received(20);
    ASSERT_EQ(3u, actions.size());
    EXPECT_EQ(4, actions[0].fields.value("cmd").toInt());
    EXPECT_EQ(3, actions[1].fields.value("cmd").toInt());
    EXPECT_EQ(3, actions[2].fields.value("cmd").toInt());
    expectWait(actions[2].t - actions[1].t, 2000);
    EXPECT_TRUE(standin->received(545).empty());
    EXPECT_FALSE(server->callState().joinConfirmed);
}

TEST_F(PttServerTest, GroupNameReachesThePageExactly) {
    const QString name = "O'Brien \\ %1 %2 \"crew\"";
    standin->configure({{"group_name", name}});
    server->I_InitializeOcx(1001, 7);
    ASSERT_TRUE(waitSent(545, 1, 8000));
    ASSERT_TRUE(waitPage("againGroup('O\\'Brien \\\\ %1 %2 \\\"crew\\\"',7)"));
}

TEST_F(PttServerTest, GroupEntryIsNotLostToASpeakerChange) {
    server->I_InitializeOcx(1001, 7);
    // The entry's signal is still queued when a heard talk starts and
    // replaces the speak state.
    ASSERT_TRUE(waitHeld([&] { return !standin->received(545).empty(); }));
    std::thread eventLoop([&] { server->setSpeaker(1005, 1); });
    eventLoop.join();
    ASSERT_TRUE(waitPage("againGroup('Group 7',7)"));
    EXPECT_TRUE(pageHas("uschatStaus(1005,1,1)"));
    EXPECT_TRUE(voice.saw(kGroupRaise));
    syncWithClient();
    EXPECT_EQ(1, page.count("againGroup('Group 7',7)"));
}

TEST_F(PttServerTest, SecondLoginElsewhereStopsThePings) {
    signIn(1001, 7);
    voice.forget();
    reportLoginElsewhere(*standin, *server);
    ASSERT_TRUE(waitPage("multiLogined()"));
    ASSERT_TRUE(waitFor([&] { return voice.saw("release 1001"); }));
    EXPECT_FALSE(server->callState().hasSession);
    // The stop waited for a tick under way: every ping is sent, and has
    // reached the stand-in once a request sent after it has.
    syncWithClient();
    const size_t pings = standin->received(17).size();
    // Two heartbeat periods, and what the client sent in them.
    settle(2200);
    syncWithClient();
    EXPECT_EQ(pings, standin->received(17).size());

    // A talk press now starts nothing in the voice engine.
    voice.forget();
    server->m_record_insome();
    server->m_record_out();
    EXPECT_TRUE(voice.events().empty());
}

TEST_F(PttServerTest, LogoutSendsNothingAndStopsThePings) {
    signIn(1001, 7);
    standin->clear();
    server->logout();
    EXPECT_FALSE(server->callState().hasSession);
    // Two heartbeat periods, and what the client sent in them: only the
    // requests of the check itself.
    settle(2200);
    syncWithClient();
    EXPECT_EQ(commands(), (std::vector<int>{519, 23}));
}

// A sign-out while a group entry is under way, or before the GUI thread has
// carried out its return to the group, ends the login for good: no voice
// session comes back, the page hears nothing more of it, and neither a talk
// press nor the heartbeat sends anything.
struct SignOutCase {
    const char* name;
    bool joinConfirmed;  // signed out once the join was confirmed, else while it is awaited
    bool elsewhere;      // a ping reply reports a login elsewhere, else the page's logout
};

void PrintTo(const SignOutCase& c, std::ostream* os) { *os << c.name; }

class SignOutRace : public PttServerTest, public ::testing::WithParamInterface<SignOutCase> {};

TEST_P(SignOutRace, EndsTheLoginForGood) {
    const SignOutCase& c = GetParam();
    if (!c.joinConfirmed) {
        standin->configure({{"join_media", false}});
    }
    server->I_InitializeOcx(1001, 7);
    // The GUI thread's events are held: what the entry posts to it waits.
    if (c.joinConfirmed) {
        ASSERT_TRUE(waitHeld([&] { return !standin->received(545).empty(); }));
    } else {
        ASSERT_TRUE(waitHeld([&] { return standin->received(20).size() >= 2; }));
    }
    voice.forget();
    // Where the join is awaited, its confirmation comes while the sign-out
    // is under way.
    std::thread confirm;
    if (!c.joinConfirmed) {
        confirm = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            standin->push(21, {{"BaseResponse", QJsonObject{{"Ret", 0}}},
                               {"cmd", 3},
                               {"GroupId", 7},
                               {"mediaip", static_cast<double>(kMediaIp)},
                               {"mediaport", 30000}});
        });
    }
    if (c.elsewhere) {
        reportLoginElsewhere(*standin, *server);
        ASSERT_TRUE(waitHeld([&] { return !server->callState().signedIn; }));
    } else {
        server->logout();
    }
    if (confirm.joinable()) {
        confirm.join();
    }
    settle(1000);
    syncWithClient();

    EXPECT_FALSE(voice.sawAny("raise")) << "a voice session came back";
    EXPECT_FALSE(voice.sawAny("heartbeat"));
    EXPECT_TRUE(voice.live().empty());
    EXPECT_FALSE(server->callState().hasSession);
    EXPECT_FALSE(pageHas("usingroupStaus(1001,1,2)"));
    EXPECT_FALSE(pageHas("againGroup('Group 7',7)"));
    EXPECT_EQ(c.elsewhere, pageHas("multiLogined()"));
    EXPECT_EQ(c.joinConfirmed ? 1u : 0u, standin->received(545).size());

    server->m_record_insome();
    server->m_record_out();
    EXPECT_FALSE(voice.sawAny("speak"));
    const size_t pings = standin->received(17).size();
    settle(1200);
    syncWithClient();
    EXPECT_EQ(pings, standin->received(17).size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignOutRace,
    ::testing::Values(SignOutCase{"LogoutWhileTheJoinIsAwaited", false, false},
                      SignOutCase{"LogoutBeforeTheReturnToTheGroup", true, false},
                      SignOutCase{"LoginElsewhereWhileTheJoinIsAwaited", false, true},
                      SignOutCase{"LoginElsewhereBeforeTheReturnToTheGroup", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The page may take another own id while a voice session runs: the session
// of the earlier id is released with the next change, not left beside the
// new one.
TEST_F(PttServerTest, ChangingTheOwnIdReleasesTheEarlierIdsSession) {
    signIn(1001, 7);
    ASSERT_EQ(1u, voice.live().count(1001));
    server->m_group_in(1002, 8);
    ASSERT_TRUE(waitPage("againGroup('Group 8',8)", 8000));
    const auto live = voice.live();
    EXPECT_EQ(1u, live.size());
    EXPECT_EQ(1u, live.count(1002));
    server->logout();
    EXPECT_TRUE(voice.live().empty());
}

// Replies the client accepts keep it signed in: ten minutes after the login
// it only pings, since the last accepted reply is recent.
TEST_F(PttServerTest, AcceptedRepliesKeepTheLoginPastTheInactivityLimit) {
    signIn(1001, 7);
    standin->clear();
    server->shiftClockForTest(590000);
    syncApiThread();
    server->shiftClockForTest(11000);
    syncApiThread();
    syncApiThread();
    EXPECT_TRUE(standin->received(1028).empty()) << "restarted though its replies were accepted";
    EXPECT_TRUE(standin->received(517).empty());
}

// The restart is due whatever the group; -1 is a group id like any other.
class Relogin : public PttServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(Relogin, AfterTenMinutesWithoutAcceptedReply) {
    const int group = GetParam();
    // "ok" replies keep neither the key nor the activity time.
    standin->configure({{"session_key", "ok"}});
    server->I_InitializeOcx(1001, group);
    ASSERT_TRUE(waitSent(545, 1, 8000)) << "group entry did not finish";
    ASSERT_TRUE(waitPage(
        QString("againGroup('Group %1',%2)").arg(static_cast<uint32_t>(group)).arg(group)));
    standin->clear();
    server->shiftClockForTest(590000);
    // Ticks on the shifted clock ping, and do not restart.
    syncApiThread();
    EXPECT_TRUE(standin->received(1028).empty()) << "restarted too early";
    server->shiftClockForTest(11000);
    ASSERT_TRUE(waitSent(1028, 1, 3000));
    ASSERT_TRUE(waitSent(517, 1, 3000));
    for (const auto& ping : standin->received(17)) {
        EXPECT_EQ("0", sessionKeyOf(ping));
    }
    // The new login enters the same group.
    EXPECT_EQ(static_cast<uint32_t>(group),
              static_cast<uint32_t>(standin->received(517)[0].fields.value("GroupId").toDouble()));
}

INSTANTIATE_TEST_SUITE_P(Groups, Relogin, ::testing::Values(7, -1), [](const auto& info) {
    return info.param < 0 ? std::string("GroupMinusOne") : "Group" + std::to_string(info.param);
});

TEST_F(PttServerTest, PendingJoinsCarryOutTheLaterOne) {
    signIn(1001, 7);
    standin->clear();
    // A quit keeps "api_thread" busy for at least 500 ms, so both joins
    // queue behind it and each reads the pending operation when it runs.
    server->m_group_out(1001, 7);
    ASSERT_TRUE(waitSent(517));
    EXPECT_EQ("1", server->m_group_in(1001, 7));
    EXPECT_EQ("1", server->m_group_in(1001, 8));
    ASSERT_TRUE(waitSent(545, 2, 15000));
    const auto info = standin->received(517);
    ASSERT_EQ(3u, info.size());
    EXPECT_EQ(7, info[0].fields.value("GroupId").toInt());  // the quit's
    EXPECT_EQ(8, info[1].fields.value("GroupId").toInt());
    EXPECT_EQ(8, info[2].fields.value("GroupId").toInt());
    EXPECT_EQ(8, server->callState().currentGroupId);
}

TEST_F(PttServerTest, QuitWithoutGroupInformationSendsNothing) {
    signIn(1001, 7);
    standin->configure({{"group_name", ""}});
    standin->clear();
    server->m_group_out(1001, 9);
    ASSERT_TRUE(waitPage("againGroup('',0)", 9000));
    EXPECT_TRUE(standin->received(20).empty());
    EXPECT_EQ(7, server->callState().currentGroupId);
}

TEST_F(PttServerTest, SimpleRequests) {
    server->getUserGroupIDList();
    server->setUserStatus(0);
    server->setDefaultgroud(12);
    ASSERT_TRUE(waitSent(545));
    EXPECT_EQ((std::vector<int>{519, 769, 545}), commands());
    EXPECT_EQ(0, standin->received(769)[0].fields.value("status").toInt(-1));
    // 520, the reply to 519, is dropped like every command the client does not act on.
}

struct PingCase {
    const char* name;
    const char* errMsg;
    int ret;
    bool keyChanges;
};

void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class PingReply : public PttServerTest, public ::testing::WithParamInterface<PingCase> {
    std::string standinConfig() const override { return R"({"silent": true})"; }
};

TEST_P(PingReply, SetsTheKeyOnlyWhenAccepted) {
    const PingCase& c = GetParam();
    server->I_InitializeOcx(1001, 7);
    ASSERT_TRUE(waitSent(17));
    standin->push(18, {{"BaseResponse", QJsonObject{{"Ret", c.ret},
                                                    {"ErrMsg", QJsonObject{{"String", c.errMsg}}}}}});
    if (c.keyChanges) {
        ASSERT_TRUE(waitFor([&] { return server->callState().sessionKey == c.errMsg; }));
    } else {
        syncWithClient();
        EXPECT_EQ("0", server->callState().sessionKey);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PingReply,
                         ::testing::Values(PingCase{"Ok", "ok", 0, false},
                                           PingCase{"NewKey", "abc", 0, true},
                                           PingCase{"Refused", "abc", -1, false}),
                         [](const auto& info) { return info.param.name; });
