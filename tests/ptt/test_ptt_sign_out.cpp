// A sign-out and a sign-in never wait on each other, and signed out the
// session says nothing: what a login started ends with it, and what a later
// login starts is its own.
#include <QJsonArray>
#include <QJsonObject>
#include <QMediaPlayer>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "protocal_msg_talkmeeting.pb.h"
#include "ptt/packet.h"
#include "ptt/ptt_fixture.h"
#include "support/scoped_current_dir.h"
#include "update/fake_http_server.h"

namespace {

constexpr uint32_t kMediaIp = 0x0100007F;  // 127.0.0.1, first octet low

int uinOf(const Datagram& d) {
    return d.fields.value("BaseRequest").toObject().value("Uin").toInt();
}

}  // namespace

class SignOutTest : public PttServerTest {};

// A login elsewhere is handled on the network thread; the page may sign in
// again before that thread has gone past the end of the login. Held there,
// the new login's follow-up runs and waits for replies that only the network
// thread reads: nothing may wait for it. The new login pings on, enters its
// group, and the page hears of no failed entry.
TEST_F(SignOutTest, ASignInDuringALoginElsewhereKeepsItsHeartbeatAndItsEntry) {
    signIn(1001, 7);
    server->setSeamForTest([this](PttServer::Seam where, int) {
        if (where == PttServer::Seam::kLoginEnded) {
            seamHold.wait();
        }
    });
    reportLoginElsewhere(*standin, *server);
    ASSERT_TRUE(waitHeld([&] { return seamHold.reached(); }));
    standin->clear();

    server->I_InitializeOcx(1002, 8);
    // The new login's follow-up has begun its group entry on "api_thread".
    ASSERT_TRUE(waitSent(517, 1, 8000));
    seamHold.open();

    const bool entered = waitPage("againGroup('Group 8',8)", 12000);
    EXPECT_TRUE(entered) << "page: " << page.join(" | ").toStdString();
    EXPECT_FALSE(pageHas("againGroup('',0)"));
    EXPECT_TRUE(pageHas("multiLogined()"));
    EXPECT_TRUE(server->callState().signedIn);
    EXPECT_TRUE(server->callState().hasSession);
    // The heartbeat runs on: two more ticks.
    syncApiThread();
    for (const auto& ping : standin->received(17)) {
        EXPECT_EQ(1002, uinOf(ping));
    }
}

// The client's end ends the login before it waits for "api_thread": a group
// entry under way there sends nothing more and stops waiting for replies,
// which no longer come once the network thread is gone.
TEST_F(SignOutTest, TheClientsEndEndsTheLoginBeforeItWaits) {
    standin->configure({{"join_media", false}});
    auto actions = std::make_shared<std::atomic<int>>(0);
    PttServer* client = server.get();
    server->setSeamForTest([client, actions](PttServer::Seam where, int cmd) {
        if (where != PttServer::Seam::kLoginRequest || cmd != 20 || ++*actions != 2) {
            return;
        }
        // The join, held until the end has begun (at most ten seconds).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (client->callState().signedIn && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    server->I_InitializeOcx(1001, 7);
    ASSERT_TRUE(waitHeld([&] { return actions->load() == 2; }));
    server.reset();
    const auto sent = standin->received(20);
    ASSERT_EQ(1u, sent.size()) << "the join went out during the client's end";
    EXPECT_EQ(4, sent[0].fields.value("cmd").toInt());
}

// Signed out, a talk press starts nothing, and the page hears nothing of a
// talk: not while the key is held, not when it is let go.
class SignedOutTalk : public SignOutTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SignedOutTalk, PressHeldStartsNothingAndTellsThePageNothing) {
    signIn(1001, 7);
    if (GetParam()) {
        reportLoginElsewhere(*standin, *server);
        ASSERT_TRUE(waitFor([&] { return !server->callState().signedIn; }));
    } else {
        server->logout();
    }
    syncWithClient();
    page.clear();
    voice.forget();

    server->m_record_insome();
    settle(50);
    EXPECT_TRUE(page.isEmpty()) << page.join(" | ").toStdString();
    EXPECT_EQ(0, server->speakTimerInterval());
    EXPECT_FALSE(voice.sawAny("speak"));

    server->m_record_out();
    // A talk limit that ran out (its slot run as the timer would).
    server->TimerSpeak();
    syncWithClient();
    EXPECT_TRUE(page.isEmpty()) << page.join(" | ").toStdString();
    EXPECT_TRUE(voice.events().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, SignedOutTalk, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "LoginElsewhere" : "Logout");
                         });

// What a login started is not heard once it has ended: by a logout, a login
// elsewhere, or a sign-in over it (as 1002 into group 8). Each case sets
// something under way under the first login (1001, group 7), the login ends,
// and the case then looks for it.
enum class Ending { kLogout, kElsewhere, kSignInOver };

class EndedLogin;

struct EndedLoginCase {
    const char* name;
    Ending ending;
    std::function<void(EndedLogin&)> underWay;
    std::function<void(EndedLogin&)> unheard;
};

void PrintTo(const EndedLoginCase& c, std::ostream* os) { *os << c.name; }

class EndedLogin : public SignOutTest, public ::testing::WithParamInterface<EndedLoginCase> {
public:
    void end(Ending ending) {
        switch (ending) {
            case Ending::kLogout:
                server->logout();
                break;
            case Ending::kElsewhere:
                reportLoginElsewhere(*standin, *server);
                ASSERT_TRUE(waitHeld([&] { return !server->callState().signedIn; }));
                break;
            case Ending::kSignInOver:
                server->I_InitializeOcx(1002, 8);
                break;
        }
    }
    // The sign-in over the first login has entered its group.
    void expectSecondLoginEntered() {
        const bool entered = waitPage("againGroup('Group 8',8)", 12000);
        EXPECT_TRUE(entered) << "page: " << page.join(" | ").toStdString();
        syncWithClient();
    }
    // A hang-up of the first login, held on its way while the page signed
    // in over it, goes on: the second login enters its group, its page is
    // not told of the hang-up, and it stays in group 8 (a group entry the
    // hang-up asked for would run on "api_thread").
    void expectHangUpUnheard(const QString& hangUp) {
        seamHold.open();
        expectSecondLoginEntered();
        drainApiThread();
        syncWithClient();
        EXPECT_FALSE(pageHas(hangUp)) << page.join(" | ").toStdString();
        EXPECT_EQ(8, server->callState().currentGroupId);
    }
    // A broadcast at http->base() + "/b.silk", fetched into a folder of the
    // test's own.
    void serveBroadcast() {
        dir = std::make_unique<ScopedCurrentDir>();
        ASSERT_TRUE(dir->isValid());
        http = std::make_unique<testing_support::FakeHttpServer>();
        http->route("/b.silk", testing_support::FakeHttpServer::Response(200, "#!SILK\nb"));
    }
    // Counts the broadcast fetches that ended (the client has handled each).
    void countFetches() {
        QObject::connect(server->findChild<QNetworkAccessManager*>(),
                         &QNetworkAccessManager::finished, [this] { ++fetched; });
    }

    using PttServerTest::holdAt;
    using PttServerTest::page;
    using PttServerTest::pageHas;
    using PttServerTest::seamHold;
    using PttServerTest::server;
    using PttServerTest::signIn;
    using PttServerTest::standin;
    using PttServerTest::syncWithClient;
    using PttServerTest::voice;
    using PttServerTest::waitFor;
    using PttServerTest::waitHeld;
    using PttServerTest::waitPage;
    using PttServerTest::waitSent;
    using PttServerTest::apiHold;
    using PttServerTest::drainApiThread;
    using PttServerTest::holdApiThread;

    int fetched = 0;
    std::unique_ptr<ScopedCurrentDir> dir;
    std::unique_ptr<testing_support::FakeHttpServer> http;
};

TEST_P(EndedLogin, IsNotHeardOfAfterwards) {
    const EndedLoginCase& c = GetParam();
    c.underWay(*this);
    if (HasFatalFailure()) return;
    end(c.ending);
    if (HasFatalFailure()) return;
    c.unheard(*this);
}

// The first login's SOS alarm sounds.
void sosAlarmSounds(EndedLogin& t) {
    t.signIn(1001, 7);
    t.standin->push(2082, {{"senduin", 1002}, {"time", 1700000000}});
    ASSERT_TRUE(t.waitPage("sosCall(1002)"));
    ASSERT_TRUE(t.server->alarmPlaying());
}

void alarmStopped(EndedLogin& t) {
    t.syncWithClient();
    EXPECT_FALSE(t.server->alarmPlaying());
    EXPECT_EQ(QMediaPlayer::StoppedState, t.server->alarm()->state());
}

// The first login's broadcast plays.
void broadcastPlays(EndedLogin& t) {
    t.signIn(1001, 7);
    t.serveBroadcast();
    ASSERT_FALSE(t.HasFatalFailure());
    t.server->m_broad_play(t.http->base() + "/b.silk", "1");
    ASSERT_TRUE(t.waitFor([&] { return t.voice.saw("play play.silk"); }));
    t.voice.forget();
}

void playbackStopped(EndedLogin& t) {
    t.syncWithClient();
    EXPECT_TRUE(t.voice.saw("stop play"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndedLogin,
    ::testing::Values(
        // The SOS alarm stops.
        EndedLoginCase{"SosAlarm", Ending::kElsewhere, sosAlarmSounds, alarmStopped},
        // Also when the next login never gets into its group (its return to
        // the group would stop the alarm too).
        EndedLoginCase{"SosAlarmAtASignInOverIt", Ending::kSignInOver,
                       [](EndedLogin& t) {
                           sosAlarmSounds(t);
                           t.standin->configure({{"join_media", false}});
                       },
                       alarmStopped},
        // The 60 s talk limit of a press still held stops.
        EndedLoginCase{
            "SpeakTimer", Ending::kLogout,
            [](EndedLogin& t) {
                t.signIn(1001, 7);
                t.server->m_record_insome();
                ASSERT_EQ(60000, t.server->speakTimerInterval());
            },
            [](EndedLogin& t) {
                t.syncWithClient();
                EXPECT_EQ(0, t.server->speakTimerInterval());
            }},
        // The sign-in's follow-up, queued behind other work on "api_thread"
        // when the logout comes, sends nothing once it runs.
        EndedLoginCase{
            "FollowUp", Ending::kLogout,
            [](EndedLogin& t) {
                t.holdApiThread();
                t.server->I_InitializeOcx(1001, 7);
                ASSERT_TRUE(t.waitSent(17));
            },
            [](EndedLogin& t) {
                t.apiHold.open();
                t.drainApiThread();
                t.syncWithClient();
                EXPECT_TRUE(t.standin->received(769).empty()) << "status sent after the logout";
                EXPECT_TRUE(t.standin->received(517).empty());
            }},
        // A page call queued for the GUI thread under the login is dropped.
        EndedLoginCase{
            "QueuedPageCall", Ending::kLogout,
            [](EndedLogin& t) {
                t.signIn(1001, 7);
                t.page.clear();
                ptt::NotifyGroupUserStatusReq item;
                item.set_uin(1003);
                item.set_status(1);
                std::string bytes;
                serializeBody(item, bytes);
                const QJsonObject listed{
                    {"CmdId", 1},
                    {"CmdBuf",
                     QJsonObject{{"iLen", static_cast<int>(bytes.size())},
                                 {"Buffer", QString(QByteArray::fromStdString(bytes).toBase64())}}}};
                t.standin->push(1862,
                                {{"userStatus", QJsonObject{{"Count", 1}, {"List", QJsonArray{listed}}}},
                                 {"seq", 5}});
                // Acknowledged once the page call is queued; the GUI thread
                // has not run it.
                ASSERT_TRUE(t.waitHeld([&] { return !t.standin->received(1863).empty(); }));
            },
            [](EndedLogin& t) {
                t.syncWithClient();
                EXPECT_FALSE(t.page.contains("usingroupStaus(1003,3,1)"))
                    << t.page.join(" | ").toStdString();
            }},
        // A group entry confirmed under the first login, whose return to the
        // group the GUI thread has not carried out yet, is not returned to
        // under the second: only the second login's own entry is.
        EndedLoginCase{
            "ConfirmedEntry", Ending::kSignInOver,
            [](EndedLogin& t) {
                t.server->I_InitializeOcx(1001, 7);
                ASSERT_TRUE(t.waitHeld([&] { return !t.standin->received(545).empty(); }));
            },
            [](EndedLogin& t) {
                t.expectSecondLoginEntered();
                EXPECT_EQ(1, t.page.count("usingroupStaus(1002,1,2)"))
                    << t.page.join(" | ").toStdString();
                EXPECT_EQ(1, t.page.filter("againGroup(").size()) << t.page.join(" | ").toStdString();
                int raised = 0;
                for (const auto& e : t.voice.events()) raised += e.rfind("raise 1002", 0) == 0;
                EXPECT_EQ(1, raised);
            }},
        // A broadcast fetched under the first login does not play under the
        // second.
        EndedLoginCase{
            "Broadcast", Ending::kSignInOver,
            [](EndedLogin& t) {
                t.signIn(1001, 7);
                t.serveBroadcast();
                ASSERT_FALSE(t.HasFatalFailure());
                t.countFetches();
                t.voice.forget();
                t.server->m_broad_play(t.http->base() + "/b.silk", "1");
            },
            [](EndedLogin& t) {
                ASSERT_TRUE(t.waitFor([&] { return t.fetched == 1; }));
                t.syncWithClient();
                EXPECT_FALSE(t.voice.sawAny("play ")) << "played under the next login";
            }},
        // A broadcast that plays stops.
        EndedLoginCase{"BroadcastPlaying", Ending::kElsewhere, broadcastPlays, playbackStopped},
        EndedLoginCase{"BroadcastPlayingAtASignInOverIt", Ending::kSignInOver, broadcastPlays,
                       playbackStopped},
        // The end of a login, held on its way while the page signs in again,
        // leaves the next login's talk limit running: it stops only what the
        // logins before it started.
        EndedLoginCase{"TalkLimitOfTheNextLogin", Ending::kElsewhere,
                       [](EndedLogin& t) {
                           t.signIn(1001, 7);
                           t.holdAt(PttServer::Seam::kLoginEnded, 0);
                       },
                       [](EndedLogin& t) {
                           t.server->I_InitializeOcx(1002, 8);
                           t.server->m_record_insome();
                           ASSERT_EQ(60000, t.server->speakTimerInterval());
                           t.seamHold.open();
                           t.syncWithClient();
                           EXPECT_EQ(60000, t.server->speakTimerInterval());
                       }},
        // The refusal of a call the first login placed, handled once the
        // second login has begun, changes nothing of the second: it is not
        // told of a hang-up and enters its group once, as 1002 into group 8.
        EndedLoginCase{
            "RefusedCallOfTheEndedLogin", Ending::kSignInOver,
            [](EndedLogin& t) {
                t.signIn(1001, 7);
                t.standin->configure({{"call_ret", -1}});
                t.holdAt(PttServer::Seam::kDispatch, 1025);
                t.server->m_record_inone(1001, 1002);
                ASSERT_TRUE(t.waitHeld([&] { return t.seamHold.reached(); }));
                t.page.clear();
            },
            [](EndedLogin& t) {
                t.expectHangUpUnheard("usingroupStaus(1002,2,1)");
                // From the second login's first ping on, everything went out
                // as 1002 and for group 8, and the group was entered once.
                const auto log = t.standin->log();
                auto d = std::find_if(log.begin(), log.end(), [](const Datagram& x) {
                    return x.cmd == 17 && uinOf(x) == 1002;
                });
                ASSERT_NE(d, log.end()) << "the second login never pinged";
                int entries = 0;
                for (; d != log.end(); ++d) {
                    EXPECT_EQ(1002,
                              d->fields.value("BaseRequest").toObject().value("Uin").toInt(1002))
                        << d->cmd;
                    if (d->cmd == 20 || d->cmd == 517 || d->cmd == 545) {
                        EXPECT_EQ(8, d->fields.value("GroupId").toInt()) << d->cmd;
                    }
                    entries += d->cmd == 545;
                }
                EXPECT_EQ(1, entries) << "the group was entered again";
            }},
        // The group information the first login asked for, held on its way
        // to the handler while the login ends, names no group afterwards.
        EndedLoginCase{
            "GroupInformationHeldAtALogout", Ending::kLogout,
            [](EndedLogin& t) {
                t.signIn(1001, 7);
                t.standin->configure({{"group_name", "Late {gid}"}});
                t.holdAt(PttServer::Seam::kDispatch, 518);
                t.server->getGroupinfo(7);
                ASSERT_TRUE(t.waitHeld([&] { return t.seamHold.reached(); }));
            },
            [](EndedLogin& t) {
                t.seamHold.open();
                t.syncWithClient();
                EXPECT_EQ(QString("Group 7"), t.server->callState().groupName);
            }},
        // A request of the first login's follow-up, held on its way out while
        // the second login begins, goes nowhere.
        EndedLoginCase{
            "RequestOnItsWay", Ending::kSignInOver,
            [](EndedLogin& t) {
                auto first = std::make_shared<std::atomic<bool>>(true);
                t.server->setSeamForTest([&t, first](PttServer::Seam where, int cmd) {
                    if (where == PttServer::Seam::kLoginRequest && cmd == 769 && first->exchange(false)) {
                        t.seamHold.wait();
                    }
                });
                t.server->I_InitializeOcx(1001, 7);
                ASSERT_TRUE(t.waitHeld([&] { return t.seamHold.reached(); }));
            },
            [](EndedLogin& t) {
                t.seamHold.open();
                t.expectSecondLoginEntered();
                const auto status = t.standin->received(769);
                ASSERT_EQ(1u, status.size());
                EXPECT_EQ(1002, uinOf(status[0])) << "the first login's status went out";
            }},
        // A caller of the first login, held on his way to the handler while
        // the page signs in over it, is not the second login's: its peer and
        // call address stay as they were, and it is neither answered nor
        // told to the page.
        EndedLoginCase{
            "CallerHeldAtASignInOverIt", Ending::kSignInOver,
            [](EndedLogin& t) {
                t.signIn(1001, 7);
                t.holdAt(PttServer::Seam::kDispatch, 1026);
                t.standin->push(1026, {{"uin", 1003},
                                       {"mediaip", static_cast<double>(kMediaIp)},
                                       {"mediaport", 30005}});
                ASSERT_TRUE(t.waitHeld([&] { return t.seamHold.reached(); }));
            },
            [](EndedLogin& t) {
                t.seamHold.open();
                t.expectSecondLoginEntered();
                const auto st = t.server->callState();
                EXPECT_FALSE(st.inCall);
                EXPECT_EQ(-1, st.peerUin);
                EXPECT_NE(30005u, st.callMediaPort);
                EXPECT_FALSE(t.pageHas("client2PC(1003)"));
                for (const auto& answer : t.standin->received(1028)) {
                    EXPECT_EQ(2, answer.fields.value("action").toInt()) << "the caller was taken";
                }
            }},
        // The peer's hang-up of the first login's call, held once it has
        // ended the call while the page signs in over the login: the second
        // login's page is not told of that hang-up, and it returns to no
        // group of the first.
        EndedLoginCase{
            "PeersHangUpHeldAtASignInOverIt", Ending::kSignInOver,
            [](EndedLogin& t) {
                t.signIn(1001, 7);
                t.standin->push(1026, {{"uin", 1003},
                                       {"mediaip", static_cast<double>(kMediaIp)},
                                       {"mediaport", 30005}});
                ASSERT_TRUE(t.waitPage("client2PC(1003)"));
                t.holdAt(PttServer::Seam::kHangUp, 1);
                t.standin->push(1030, {{"uin", 1003}, {"status", 0}, {"seq", 8}});
                ASSERT_TRUE(t.waitHeld([&] { return t.seamHold.reached(); }));
                t.page.clear();
            },
            [](EndedLogin& t) {
                t.expectHangUpUnheard("usingroupStaus(1003,2,1)");
                EXPECT_FALSE(t.pageHas("againGroup('Group 7',7)"));
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// The page hangs up a call while it signs in again as 1002 into group 8: the
// sign-in comes once the hang-up has found its login lasting, before the
// hang-up asks to enter its group again (here, as the hang-up tells the page
// it is back in its group). The hang-up's return belongs to the login that
// ended: the new login stays 1002 in group 8 and enters only that group.
TEST_F(SignOutTest, AHangUpRacingASignInLeavesTheNewLoginItsUserAndGroup) {
    signIn(1001, 7);
    standin->push(1026, {{"uin", 1003}, {"mediaip", 16777343.0}, {"mediaport", 30005}});
    ASSERT_TRUE(waitPage("client2PC(1003)"));
    auto signedInAgain = std::make_shared<bool>(false);
    PttServer* client = server.get();
    server->setPageRunner([this, client, signedInAgain](const QString& s) {
        page << s;
        if (s == "usingroupStaus(1001,1,2)" && !*signedInAgain) {
            *signedInAgain = true;
            client->I_InitializeOcx(1002, 8);
        }
    });
    server->m_hang(0, 0);
    ASSERT_TRUE(*signedInAgain);

    const bool entered = waitPage("againGroup('Group 8',8)", 12000);
    EXPECT_TRUE(entered) << "page: " << page.join(" | ").toStdString();
    // A group entry asked for by the hang-up would run on "api_thread".
    drainApiThread();
    syncWithClient();
    EXPECT_EQ(8, server->callState().currentGroupId);
    const auto log = standin->log();
    auto d = std::find_if(log.begin(), log.end(),
                          [](const Datagram& x) { return x.cmd == 17 && uinOf(x) == 1002; });
    ASSERT_NE(d, log.end()) << "the new login never pinged";
    for (; d != log.end(); ++d) {
        EXPECT_EQ(1002, d->fields.value("BaseRequest").toObject().value("Uin").toInt(1002))
            << d->cmd;
        if (d->cmd == 20 || d->cmd == 517 || d->cmd == 545) {
            EXPECT_EQ(8, d->fields.value("GroupId").toInt()) << d->cmd;
        }
    }
}

// A call taken by a login that a sign-in is about to end: the sign-in has
// hung up the call before (and returns to the group), the push of a new
// caller comes while the earlier login still lasts. The call ends with its
// login, as at a sign-out: the new login is in no call.
TEST_F(SignOutTest, ACallTakenAsASignInBeginsEndsWithTheLoginItCameUnder) {
    signIn(1001, 7);
    standin->push(1026, {{"uin", 1003}, {"mediaip", 16777343.0}, {"mediaport", 30005}});
    ASSERT_TRUE(waitPage("client2PC(1003)"));
    std::atomic<bool> pushed{false};
    // The sign-in's hang-up raises the group's session again: the next
    // caller comes then, and is answered under the earlier login.
    voice.setAfterRaise([&](uint16_t) {
        if (pushed.exchange(true)) {
            return;
        }
        const size_t answered = standin->received(1028).size();
        standin->push(1026, {{"uin", 1004}, {"mediaip", 16777343.0}, {"mediaport", 30007}});
        EXPECT_TRUE(waitHeld([&] { return standin->received(1028).size() > answered; }))
            << "the second call was not answered";
    });
    server->I_InitializeOcx(1002, 8);
    voice.setAfterRaise(nullptr);
    ASSERT_TRUE(pushed);
    const auto answers = standin->received(1028);
    ASSERT_EQ(1, answers.back().fields.value("action").toInt()) << "the second call was not taken";
    ASSERT_EQ(1004, answers.back().fields.value("uin").toInt());

    syncWithClient();
    EXPECT_FALSE(server->callState().inCall);
    EXPECT_EQ(QStringLiteral("0"), server->m_canSpeak(0));
}

// A heartbeat tick while a sign-in over a login is under way pings as the
// user of whichever login it pings for: a ping under the new login's number
// goes out as the new user. The sign-in is held at the release of the
// earlier user's voice session, once the login number has changed.
TEST_F(SignOutTest, ATickDuringASignInOverALoginPingsAsTheNewUser) {
    signIn(1001, 7);
    size_t from = 0;
    std::atomic<bool> held{false};
    voice.setAfterRelease([&](uint32_t uin) {
        if (uin != 1001 || held.exchange(true)) {
            return;
        }
        // Whatever "api_thread" was doing is done, and what it sent has
        // reached the stand-in: every tick from here on reads the new number.
        auto done = std::make_shared<std::atomic<bool>>(false);
        server->postToApiThreadForTest([done] { *done = true; });
        EXPECT_TRUE(waitHeld([&] { return done->load(); }));
        const size_t lists = standin->received(519).size();
        server->getUserGroupIDList();
        EXPECT_TRUE(waitHeld([&] { return standin->received(519).size() > lists; }));
        from = standin->received(17).size();
        EXPECT_TRUE(waitHeld([&] { return standin->received(17).size() > from; }))
            << "no tick while the sign-in was held";
    });
    server->I_InitializeOcx(1002, 8);
    voice.setAfterRelease(nullptr);
    ASSERT_TRUE(held);
    const auto pings = standin->received(17);
    ASSERT_GT(pings.size(), from);
    for (size_t i = from; i < pings.size(); ++i) {
        EXPECT_EQ(1002, uinOf(pings[i])) << "ping " << i;
    }
}

// A request of a login's own work, held on its way out while the login ends,
// goes nowhere: each is sent under the number of the login it belongs to.
class RequestOnItsWay;

struct RequestCase {
    const char* name;
    int cmd;
    // Signed in as 1001 into group 7 first, before the request is held.
    bool signedIn;
    // Sets the work going that sends the request (on whichever thread it
    // runs): the first of its command from here on.
    std::function<void(RequestOnItsWay&)> start;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestOnItsWay : public SignOutTest, public ::testing::WithParamInterface<RequestCase> {
public:
    void TearDown() override {
        seamHold.open();
        if (signingIn.joinable()) {
            signingIn.join();
        }
        SignOutTest::TearDown();
    }

    using PttServerTest::server;
    using PttServerTest::signIn;
    using PttServerTest::standin;

    // A sign-in on a thread of its own: its ping is sent where it runs.
    std::thread signingIn;
};

TEST_P(RequestOnItsWay, GoesNowhereOnceItsLoginEnded) {
    const RequestCase& c = GetParam();
    if (c.signedIn) {
        signIn(1001, 7);
    }
    holdAt(PttServer::Seam::kLoginRequest, c.cmd);
    // Everything sent before has reached the stand-in; from here on none
    // of the command goes out.
    syncWithClient();
    const size_t before = standin->received(c.cmd).size();
    c.start(*this);
    ASSERT_TRUE(waitHeld([&] { return seamHold.reached(); }))
        << "request " << c.cmd << " went out without the number of its login";

    server->logout();
    seamHold.open();
    if (signingIn.joinable()) {
        signingIn.join();
    }
    drainApiThread();
    syncWithClient();
    EXPECT_EQ(before, standin->received(c.cmd).size())
        << "sent without its login's number, or after its login ended";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestOnItsWay,
    ::testing::Values(RequestCase{"SignInPing", 17, false,
                                  [](RequestOnItsWay& t) {
                                      t.signingIn =
                                          std::thread([&t] { t.server->I_InitializeOcx(1001, 7); });
                                  }},
                      // The heartbeat's next tick.
                      RequestCase{"TickPing", 17, true, [](RequestOnItsWay&) {}},
                      RequestCase{"GroupInfo", 517, false,
                                  [](RequestOnItsWay& t) { t.server->I_InitializeOcx(1001, 7); }},
                      RequestCase{"DefaultGroup", 545, false,
                                  [](RequestOnItsWay& t) { t.server->I_InitializeOcx(1001, 7); }},
                      RequestCase{
                          "PendingSingleCall", 1024, true,
                          [](RequestOnItsWay& t) { t.server->m_record_inone(1001, 1002); }},
                      // The client's answers to the server's pushes.
                      RequestCase{"IncomingCallTaken", 1028, true,
                                  [](RequestOnItsWay& t) {
                                      t.standin->push(1026, {{"uin", 1003},
                                                             {"mediaip", static_cast<double>(kMediaIp)},
                                                             {"mediaport", 30005}});
                                  }},
                      RequestCase{"PeerStatusAcknowledged", 1031, true,
                                  [](RequestOnItsWay& t) {
                                      t.standin->push(1030, {{"uin", 1003}, {"status", 2}, {"seq", 4}});
                                  }},
                      RequestCase{"InvitationTaken", 1860, true,
                                  [](RequestOnItsWay& t) {
                                      t.standin->push(1858, {{"gid", 901}, {"seq", 3}, {"caller", 1004}});
                                  }},
                      RequestCase{"InvitationAcknowledged", 1859, true,
                                  [](RequestOnItsWay& t) {
                                      t.standin->push(1858, {{"gid", 901}, {"seq", 3}, {"caller", 1004}});
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {
// Whether the thread tid of this process sleeps (blocked, on a lock among
// other things).
bool threadSleeps(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The state follows the name, which is in parentheses.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'S' || stat[close + 2] == 'D');
}
}  // namespace

// A request that found its login lasting goes out before the login can end:
// its test and its send are one step against a sign-out. A sign-out that
// comes meanwhile waits for the send.
TEST_F(SignOutTest, ARequestThatFoundItsLoginLastingGoesOutBeforeItEnds) {
    signIn(1001, 7);
    // A heartbeat tick's ping, held once it found its login lasting.
    auto signedInAtSend = std::make_shared<std::atomic<bool>>(false);
    auto first = std::make_shared<std::atomic<bool>>(true);
    PttServer* client = server.get();
    server->setSeamForTest([this, client, first, signedInAtSend](PttServer::Seam where, int cmd) {
        if (where == PttServer::Seam::kLoginRequestSend && cmd == 17 && first->exchange(false)) {
            seamHold.wait();
            *signedInAtSend = client->callState().signedIn;
        }
    });
    ASSERT_TRUE(waitHeld([&] { return seamHold.reached(); }));

    std::atomic<pid_t> ending{0};
    std::thread signOut([&] {
        ending = static_cast<pid_t>(syscall(SYS_gettid));
        server->logout();
    });
    // The sign-out has ended the login, or it waits.
    EXPECT_TRUE(waitHeld(
        [&] { return !server->callState().signedIn || (ending != 0 && threadSleeps(ending)); }));
    seamHold.open();
    signOut.join();
    EXPECT_TRUE(*signedInAtSend) << "the login ended between the request's test and its send";
    EXPECT_FALSE(server->callState().signedIn);
}

// A request tests its login once it holds loginGate_, not before: one that
// waits for the gate behind a sign-out goes nowhere once the sign-out has
// ended its login. A heartbeat tick's ping holds the gate at its send; a
// sign-out comes and waits for the gate, then an SOS acknowledgement of the
// same login on the network thread. The gate's waiters take it in the order
// they came (as the kernel wakes them), so the sign-out ends the login
// before the acknowledgement looks at it.
TEST_F(SignOutTest, ARequestWaitingForTheGateBehindASignOutGoesNowhere) {
    signIn(1001, 7);
    auto first = std::make_shared<std::atomic<bool>>(true);
    auto acknowledging = std::make_shared<std::atomic<pid_t>>(0);
    // Whether the login lasted as the acknowledgement went out; -1: not sent.
    auto lastedAtSend = std::make_shared<std::atomic<int>>(-1);
    PttServer* client = server.get();
    server->setSeamForTest([this, client, first, acknowledging, lastedAtSend](
                               PttServer::Seam where, int cmd) {
        if (where == PttServer::Seam::kLoginRequestSend && cmd == 17 && first->exchange(false)) {
            seamHold.wait();
        } else if (where == PttServer::Seam::kLoginRequest && cmd == 2083) {
            *acknowledging = static_cast<pid_t>(syscall(SYS_gettid));
        } else if (where == PttServer::Seam::kLoginRequestSend && cmd == 2083) {
            *lastedAtSend = client->callState().signedIn ? 1 : 0;
        }
    });
    ASSERT_TRUE(waitHeld([&] { return seamHold.reached(); }));

    std::atomic<pid_t> ending{0};
    std::thread signOut([&] {
        ending = static_cast<pid_t>(syscall(SYS_gettid));
        server->logout();
    });
    const bool signOutWaits = waitHeld([&] { return ending != 0 && threadSleeps(ending); });
    standin->push(2082, {{"senduin", 1002}, {"time", 1700000000}});
    const bool acknowledgementWaits = waitHeld([&] {
        const pid_t tid = *acknowledging;
        return tid != 0 && threadSleeps(tid);
    });
    seamHold.open();
    signOut.join();
    ASSERT_TRUE(signOutWaits);
    ASSERT_TRUE(acknowledgementWaits);
    syncWithClient();
    EXPECT_NE(0, lastedAtSend->load()) << "the acknowledgement went out once its login had ended";
    EXPECT_FALSE(server->callState().signedIn);
}
