// The call state machine, talk control and broadcasts, against the stand-in
// signalling server.
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/utils.h"
#include "media/log_capture.h"
#include "ptt/download_limits.h"
#include "ptt/ptt_fixture.h"
#include "support/peak_memory.h"
#include "support/scoped_current_dir.h"
#include "support/test_http_server.h"
#include "update/fake_http_server.h"

namespace {
constexpr uint32_t kMediaIp = 0x0100007F;  // 127.0.0.1, first octet low
std::string raise(int port, bool engross) {
    return "raise 1001 " + std::to_string(kMediaIp) + " " + std::to_string(port) +
           (engross ? " engross" : "");
}
}  // namespace

class Calls : public SignedInTest {
protected:
    // Counts the broadcast fetches that ended: each ends with the download
    // manager's signal, after the client has handled it.
    void countFetches() {
        QObject::connect(server->findChild<QNetworkAccessManager*>(),
                         &QNetworkAccessManager::finished, [this] { ++fetched; });
    }
    int fetched = 0;

    // Back in group 7 after a call: voice session, page, fresh entry.
    void expectBackInGroup() {
        ASSERT_TRUE(waitPage("againGroup('Group 7',7)"));
        EXPECT_TRUE(pageHas("usingroupStaus(1001,1,2)"));
        EXPECT_TRUE(voice.saw(raise(30000, false)));
        const auto st = server->callState();
        EXPECT_FALSE(st.inCall);
        EXPECT_EQ(1, st.sessionType);
        EXPECT_TRUE(waitSent(517));
    }
};

TEST_F(Calls, OwnSingleCallFromPlacedToHungUp) {
    server->m_record_inone(1001, 1002);
    ASSERT_TRUE(waitSent(1024));
    const auto req = standin->received(1024)[0].fields;
    EXPECT_EQ(1002, req.value("uin").toInt());
    EXPECT_EQ(6, req.value("calltype").toInt());
    EXPECT_TRUE(req.contains("sampleRate") && req.contains("codec"));

    // 1025 with a media address: set up, not yet in the call.
    ASSERT_TRUE(waitFor([&] { return voice.saw(raise(30001, true)); }));
    auto st = server->callState();
    EXPECT_EQ(0, st.sessionType);
    EXPECT_FALSE(st.inCall);
    EXPECT_EQ(30001u, st.callMediaPort);

    // The peer's status push puts the client in the call.
    standin->push(1030, {{"uin", 1002}, {"status", 2}, {"seq", 4}});
    ASSERT_TRUE(waitSent(1031));
    EXPECT_EQ(4, standin->received(1031)[0].fields.value("seq").toInt());
    ASSERT_TRUE(waitPage("usingroupStaus(1002,2,2)"));
    EXPECT_TRUE(server->callState().inCall);
    EXPECT_EQ("1", server->m_canSpeak(0));

    // Talking in a single call: to the peer, type 0, no time limit.
    server->m_record_insome();
    EXPECT_TRUE(voice.saw("speak 1001 1002 0"));
    server->m_record_out();
    EXPECT_TRUE(voice.saw("stop speak"));

    server->m_hang(0, 0);
    ASSERT_TRUE(waitSent(1028));
    const auto hang = standin->received(1028)[0].fields;
    EXPECT_EQ(1002, hang.value("uin").toInt());
    EXPECT_EQ(2, hang.value("action").toInt());
    expectBackInGroup();
}

TEST_F(Calls, RefusedCallReturnsToTheGroup) {
    standin->configure({{"call_ret", 5}});
    server->m_record_inone(1001, 1002);
    ASSERT_TRUE(waitPage("usingroupStaus(1002,2,1)"));
    expectBackInGroup();
}

TEST_F(Calls, ReplyWithoutMediaAddressChangesNothing) {
    standin->configure({{"call_media", false}});
    server->m_record_inone(1001, 1002);
    ASSERT_TRUE(waitSent(1024));
    syncWithClient();
    EXPECT_TRUE(voice.events().empty());
    EXPECT_EQ(1, server->callState().sessionType);
    EXPECT_TRUE(page.isEmpty());
}

TEST_F(Calls, IncomingCallIsTakenWhenIdleAndEndsWithThePeersStatus) {
    standin->push(1026, {{"uin", 1003}, {"mediaip", static_cast<double>(kMediaIp)},
                         {"mediaport", 30005}});
    ASSERT_TRUE(waitPage("client2PC(1003)"));
    const auto answer = standin->received(1028);
    ASSERT_EQ(1u, answer.size());
    EXPECT_EQ(1003, answer[0].fields.value("uin").toInt());
    EXPECT_EQ(1, answer[0].fields.value("action").toInt());
    EXPECT_TRUE(voice.saw(raise(30005, true)));
    EXPECT_TRUE(server->callState().inCall);

    // A second caller while in the call gets nothing at all.
    standin->clear();
    standin->push(1026, {{"uin", 1004}, {"mediaip", 1}, {"mediaport", 1}});
    syncWithClient();
    EXPECT_TRUE(standin->received(1028).empty());
    EXPECT_EQ(1003, server->callState().peerUin);

    // The peer hangs up: no acknowledgement, back to the group.
    standin->push(1030, {{"uin", 1003}, {"status", 0}, {"seq", 8}});
    ASSERT_TRUE(waitPage("usingroupStaus(1003,2,1)"));
    expectBackInGroup();
    EXPECT_TRUE(standin->received(1031).empty());
}

TEST_F(Calls, StatusPushWhileIdleIsAcknowledgedAndEntersTheCall) {
    standin->push(1030, {{"uin", 1002}, {"status", 0}, {"seq", 2}});
    ASSERT_TRUE(waitSent(1031));
    EXPECT_TRUE(server->callState().inCall);
    EXPECT_EQ(0, server->callState().sessionType);
}

TEST_F(Calls, OwnTemporaryGroupFromPlacedToClosed) {
    server->m_temp_group_call(1001, "1002;1003");
    ASSERT_TRUE(waitSent(1856));
    EXPECT_EQ("1001;1002;1003", standin->received(1856)[0]
                                    .fields.value("calleds").toObject().value("String").toString());
    ASSERT_TRUE(waitFor([&] { return voice.saw(raise(30002, false)); }));
    auto st = server->callState();
    EXPECT_TRUE(st.inCall);
    EXPECT_EQ(2, st.sessionType);
    EXPECT_EQ(900, st.callGroupId);
    EXPECT_EQ(1001, st.peerUin);

    // A second call while in one is not sent.
    standin->clear();
    server->m_temp_group_call(1001, "1009");
    server->m_record_inone(1001, 1009);
    syncApiThread();
    EXPECT_TRUE(standin->received(1856).empty());
    EXPECT_TRUE(standin->received(1024).empty());

    server->m_record_insome();
    EXPECT_TRUE(voice.saw("speak 1001 900 1"));
    server->m_record_out();

    voice.forget();
    server->m_temp_group_close(1001);
    ASSERT_TRUE(waitSent(1872));
    EXPECT_EQ(900, standin->received(1872)[0].fields.value("gid").toInt());
    EXPECT_FALSE(server->callState().inCall);
    EXPECT_EQ(2, server->callState().sessionType);
    EXPECT_TRUE(voice.events().empty()) << "closing leaves the voice session alone";
}

TEST_F(Calls, MemberListTooLongForOneDatagramIsRefused) {
    QString ids;
    for (int i = 0; i < 2000; ++i) ids += QString::number(100000 + i) + ";";  // ~14 kB
    server->m_temp_group_call(1001, ids);
    server->getUserGroupIDList();  // a marker sent after it
    ASSERT_TRUE(waitSent(519));
    EXPECT_TRUE(standin->received(1856).empty());
    EXPECT_FALSE(server->callState().inCall);
    // Never sent, it awaits no answer: closed, it leaves the next call its
    // own.
    server->m_temp_group_close(1001);
    server->m_temp_group_call(1001, "1002");
    ASSERT_TRUE(waitFor([&] { return voice.saw(raise(30002, false)); }));
    EXPECT_TRUE(server->callState().inCall);
}

TEST_F(Calls, InvitedIntoATemporaryGroupWhileIdle) {
    standin->push(1858, {{"gid", 901}, {"seq", 3}, {"caller", 1004},
                         {"uins", QJsonObject{{"String", "1004;1001"}}}});
    ASSERT_TRUE(waitSent(1859));
    const auto accept = standin->received(1860);
    ASSERT_EQ(1u, accept.size());
    EXPECT_EQ(1004, accept[0].fields.value("uin").toInt());
    EXPECT_EQ(1, accept[0].fields.value("action").toInt());
    EXPECT_EQ(901, accept[0].fields.value("gid").toInt());
    const auto ack = standin->received(1859)[0].fields;
    EXPECT_EQ(1001, ack.value("uid").toInt());
    EXPECT_EQ(3, ack.value("seq").toInt());
    EXPECT_EQ(901, ack.value("gid").toInt());

    // The stand-in answers 1860 with 1861: the call's voice session.
    ASSERT_TRUE(waitFor([&] { return voice.saw(raise(30003, false)); }));
    const auto st = server->callState();
    EXPECT_EQ(2, st.sessionType);
    EXPECT_EQ(901, st.callGroupId);
    EXPECT_FALSE(st.inCall);
    EXPECT_EQ("0", server->m_canSpeak(0));
    EXPECT_EQ("0", server->m_CHeckVideoStatus(5));

    server->m_record_insome();
    EXPECT_TRUE(voice.saw("speak 1001 901 1"));
}

TEST_F(Calls, InvitationDuringACallIsAcknowledgedButLeavesTheCallAlone) {
    standin->push(1026, {{"uin", 1003}, {"mediaip", static_cast<double>(kMediaIp)},
                         {"mediaport", 30005}});
    ASSERT_TRUE(waitPage("client2PC(1003)"));
    standin->clear();
    standin->push(1858, {{"gid", 902}, {"seq", 6}, {"caller", 1008}});
    ASSERT_TRUE(waitSent(1859));
    syncWithClient();
    EXPECT_TRUE(standin->received(1860).empty());
    const auto st = server->callState();
    EXPECT_EQ(1003, st.peerUin);
    EXPECT_EQ(-1, st.callGroupId);

    // Hang-up still goes to the call's peer.
    server->m_hang(0, 0);
    ASSERT_TRUE(waitSent(1028));
    EXPECT_EQ(1003, standin->received(1028)[0].fields.value("uin").toInt());
}

// A call raised on the network thread while the GUI thread returns to the
// group: the release, raise and store of each happen as one step, so the
// session stored is the one the voice engine holds, and a talk press never
// goes to a session already released.
TEST_F(Calls, ConcurrentRaisesLeaveTheStoredSessionTheLiveOne) {
    std::atomic<bool> inCallRaise{false};
    voice.setAfterRaise([&](uint16_t port) {
        if (port == 30001) {
            inCallRaise = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    standin->push(1026, {{"uin", 1002}, {"mediaip", static_cast<double>(kMediaIp)},
                         {"mediaport", 30001}});
    ASSERT_TRUE(waitHeld([&] { return inCallRaise.load(); }));
    server->resetSession();
    syncWithClient();
    voice.setAfterRaise(nullptr);

    server->m_record_insome();
    server->m_record_out();
    const auto live = voice.live();
    ASSERT_EQ(1u, live.size());
    EXPECT_EQ(live.at(1001), voice.lastSpeakSession())
        << "the talk press went to a session already released";
    // The return to the group came last.
    EXPECT_EQ(30000, voice.portOf(live.at(1001)));
}

TEST_F(Calls, HangUpOutsideACallOnlySendsTheRequest) {
    server->m_hang(0, 0);
    ASSERT_TRUE(waitSent(1028));
    syncWithClient();
    EXPECT_EQ(4294967295.0, standin->received(1028)[0].fields.value("uin").toDouble());
    EXPECT_TRUE(voice.events().empty());
    EXPECT_TRUE(page.isEmpty());
    // Closing a temporary group never set up sends its id -1.
    server->m_temp_group_close(1001);
    ASSERT_TRUE(waitSent(1872));
    EXPECT_EQ(4294967295.0, standin->received(1872)[0].fields.value("gid").toDouble());
}

TEST_F(Calls, GroupTalkPressIsLimitedByTheSpeakTimer) {
    const int64_t before = nowMs();
    server->m_record_insome();
    const int64_t after = nowMs();
    EXPECT_EQ("uschatStaus(1001,1,1)", page.value(0));
    EXPECT_TRUE(voice.saw("speak 1001 7 1"));
    EXPECT_GE(voice.lastSsrc, static_cast<uint32_t>(before & 0xFFFFFFFF));
    EXPECT_LE(voice.lastSsrc, static_cast<uint32_t>(after & 0xFFFFFFFF));

    // The limit expires (the timer's slot, run as the timer would).
    server->TimerSpeak();
    ASSERT_TRUE(waitPage("uschatStaus(1001,1,0)"));
    EXPECT_TRUE(voice.saw("stop speak"));

    // The later release finds the timer stopped and tells the page again.
    page.clear();
    server->m_record_out();
    ASSERT_TRUE(waitPage("uschatStaus(1001,1,0)"));
}

// A talk press is limited to 60000 ms unless the session is a single call;
// the release stops the limit.
struct SpeakLimitCase {
    const char* name;
    int sessionType;
    int limitMs;
};

void PrintTo(const SpeakLimitCase& c, std::ostream* os) { *os << c.name; }

class SpeakLimit : public Calls, public ::testing::WithParamInterface<SpeakLimitCase> {};

TEST_P(SpeakLimit, PressStartsItUnlessSingleCallAndReleaseStopsIt) {
    const SpeakLimitCase& c = GetParam();
    if (c.sessionType == 0) {
        server->m_record_inone(1001, 1002);  // 1025 makes it a single call
    } else if (c.sessionType == 2) {
        server->m_temp_group_call(1001, "1002");  // 1857 makes it a temporary group
    }
    ASSERT_TRUE(waitFor([&] { return server->callState().sessionType == c.sessionType; }));
    EXPECT_EQ(0, server->speakTimerInterval());

    server->m_record_insome();
    EXPECT_EQ(c.limitMs, server->speakTimerInterval());
    server->m_record_out();
    EXPECT_EQ(0, server->speakTimerInterval());
}

INSTANTIATE_TEST_SUITE_P(SessionTypes, SpeakLimit,
                         ::testing::Values(SpeakLimitCase{"SingleCall", 0, 0},
                                           SpeakLimitCase{"Group", 1, 60000},
                                           SpeakLimitCase{"TemporaryGroup", 2, 60000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Calls, ReleaseFromAnotherThreadRunsOnTheGuiThread) {
    QThread* gui = QThread::currentThread();
    QThread* ranOn = nullptr;
    server->setPageRunner([&](const QString& s) {
        page << s;
        ranOn = QThread::currentThread();
    });
    std::thread other([&] { server->m_record_out(); });
    other.join();
    ASSERT_TRUE(waitPage("uschatStaus(1001,1,0)"));
    EXPECT_EQ(gui, ranOn);
}

TEST_F(Calls, SpeakerNotifications) {
    server->setSpeaker(1005, 1);
    ASSERT_TRUE(waitPage("uschatStaus(1005,1,1)"));
    server->setSpeaker(1005, 0);
    ASSERT_TRUE(waitPage("uschatStaus(0,1,0)"));
    // An unknown state tells the page nothing; a known one after it is the
    // sentinel, handled once the unknown one was.
    page.clear();
    server->setSpeaker(1005, 7);
    QCoreApplication::sendPostedEvents();
    server->setSpeaker(1005, 1);
    ASSERT_TRUE(waitPage("uschatStaus(1005,1,1)"));
    EXPECT_EQ(page, QStringList{"uschatStaus(1005,1,1)"});
}

TEST_F(Calls, SpeakStateAloneKeepsTheSpeaker) {
    server->setSpeaker(1005, 1);
    ASSERT_TRUE(waitPage("uschatStaus(1005,1,1)"));
    page.clear();
    server->setSpeakState(0);
    ASSERT_TRUE(waitPage("uschatStaus(0,1,0)"));
    page.clear();
    server->setSpeakState(1);
    ASSERT_TRUE(waitPage("uschatStaus(1005,1,1)"));
}

// A one-reply HTTP server on 127.0.0.1 for broadcast downloads.
class OneShotHttp : public QObject {
public:
    OneShotHttp(int status, QByteArray body) : status_(status), body_(std::move(body)) {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* s = server_.nextPendingConnection();
            connect(s, &QTcpSocket::readyRead, s, [this, s] {
                s->readAll();
                s->write("HTTP/1.1 " + QByteArray::number(status_) + " X\r\nContent-Length: " +
                         QByteArray::number(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                         body_);
                s->disconnectFromHost();
            });
        });
    }
    QString url() const { return QString("http://127.0.0.1:%1/b.silk").arg(server_.serverPort()); }

private:
    QTcpServer server_;
    int status_;
    QByteArray body_;
};

TEST_F(Calls, BroadcastIsFetchedIntoPlaySilkThenPlayed) {
    ScopedCurrentDir dir;
    ASSERT_TRUE(dir.isValid());

    countFetches();
    OneShotHttp ok(200, "#!SILK\nfirst");
    server->m_broad_play(ok.url(), "1");
    ASSERT_TRUE(waitFor([&] { return voice.saw("play play.silk"); }));
    QFile f("play.silk");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ("#!SILK\nfirst", f.readAll());
    f.close();

    // A failed fetch plays nothing and leaves the earlier file as it was.
    voice.forget();
    OneShotHttp missing(404, "not here");
    server->m_broad_play(missing.url(), "1");
    ASSERT_TRUE(waitFor([&] { return fetched == 2; }));
    EXPECT_FALSE(voice.saw("play play.silk"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ("#!SILK\nfirst", f.readAll());

    server->m_broad_play_stop("x");
    EXPECT_TRUE(voice.saw("stop play"));
}

// What a broadcast URL may name: http or https only. Qt's manager would also
// read a local file, a resource of the program or data the URL carries.
TEST_F(Calls, BroadcastTakesOnlyHttpUrls) {
    ScopedCurrentDir dir;
    ASSERT_TRUE(dir.isValid());
    countFetches();
    QFile secret("secret.silk");
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("#!SILK\nsecret");
    secret.close();
    for (const QString& url :
         {QUrl::fromLocalFile(QDir::current().filePath("secret.silk")).toString(),
          QString("qrc:/ip.png"), QString("data:application/octet-stream;base64,IyFTSUxLCg=="),
          QString("ftp://127.0.0.1/b.silk"), QString("http:///b.silk"), QString("b.silk"),
          QString()}) {
        SCOPED_TRACE(url.toStdString());
        server->m_broad_play(url, "1");
    }
    settle(200);
    EXPECT_EQ(0, fetched);
    EXPECT_FALSE(QFile::exists("play.silk"));
    EXPECT_FALSE(voice.sawAny("play"));
}

// Only a broadcast fetched whole plays; anything else leaves the file that
// was there as it was.
struct BroadcastCase {
    const char* name;
    std::function<testing_support::FakeHttpServer::Response()> response;
    // What the log says of it, when the row is about that.
    const char* why = nullptr;
};

void PrintTo(const BroadcastCase& c, std::ostream* os) { *os << c.name; }

// Calls whose log lines are read: logging is switched on before the
// client's threads run (switching it on replaces the logger they write to).
class LoggedCalls : public Calls {
protected:
    void SetUp() override {
        media_test::LogCapture start;
        Calls::SetUp();
    }
};

class BroadcastRefused : public LoggedCalls,
                         public ::testing::WithParamInterface<BroadcastCase> {};

TEST_P(BroadcastRefused, PlaysNothingAndKeepsTheEarlierFile) {
    ScopedCurrentDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile earlier("play.silk");
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("#!SILK\nearlier");
    earlier.close();
    countFetches();
    testing_support::FakeHttpServer http;
    http.route("/b.silk", GetParam().response());
    media_test::LogCapture log;

    server->m_broad_play(http.base() + "/b.silk", "1");
    ASSERT_TRUE(waitFor([&] { return fetched == 1; }));
    settle(50);
    EXPECT_FALSE(voice.sawAny("play"));
    if (GetParam().why) {
        EXPECT_TRUE(log.has(GetParam().why)) << log.text();
    }
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ("#!SILK\nearlier", earlier.readAll());
    EXPECT_EQ(QStringList{"play.silk"}, QDir::current().entryList(QDir::Files));
}

testing_support::FakeHttpServer::Response reply(int status, QByteArray body) {
    return testing_support::FakeHttpServer::Response(status, std::move(body));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BroadcastRefused,
    ::testing::Values(
        BroadcastCase{"NotFound", [] { return reply(404, "missing"); }},
        BroadcastCase{"Redirect", [] { return reply(302, "#!SILK\nredirect body"); }},
        BroadcastCase{"MultipleChoices", [] { return reply(300, "#!SILK\nchoices"); }},
        BroadcastCase{"RedirectToAFile",
                      [] {
                          auto r = reply(302, "");
                          r.headers.push_back({"Location", "file:///etc/hostname"});
                          return r;
                      }},
        BroadcastCase{"CutShort",
                      [] {
                          auto r = reply(200, "#!SILK\n" + QByteArray(5000, 'x'));
                          r.sendOnly = 2000;
                          return r;
                      }},
        BroadcastCase{"AnnouncedOverTheCap",
                      [] {
                          auto r = reply(200, "#!SILK\nshort");
                          r.announce = kMaxRecordingBytes + 1;
                          return r;
                      }},
        // The client asks for no range: only 200 and 203 bring the whole
        // broadcast. Other successes bring a part, nothing, or something
        // else than the broadcast.
        BroadcastCase{"PartialContent",
                      [] {
                          auto r = reply(206, "#!SILK\nfirst part");
                          r.headers.push_back({"Content-Range", "bytes 0-16/5000"});
                          return r;
                      },
                      "not played: HTTP status 206"},
        BroadcastCase{"NoContent", [] { return reply(204, ""); },
                      "not played: HTTP status 204"},
        BroadcastCase{"ResetContent", [] { return reply(205, ""); },
                      "not played: HTTP status 205"},
        BroadcastCase{"Created", [] { return reply(201, "#!SILK\ncreated"); },
                      "not played: HTTP status 201"},
        BroadcastCase{"Accepted", [] { return reply(202, "#!SILK\naccepted"); },
                      "not played: HTTP status 202"},
        BroadcastCase{"InstanceManipulationUsed", [] { return reply(226, "#!SILK\ndelta"); },
                      "not played: HTTP status 226"},
        BroadcastCase{"UnknownSuccess", [] { return reply(299, "#!SILK\nunknown"); },
                      "not played: HTTP status 299"}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy that passes the broadcast on as it got it says so with 203: the
// body is the whole broadcast all the same.
TEST_F(Calls, ABroadcastPassedOnByAProxyPlays) {
    ScopedCurrentDir dir;
    ASSERT_TRUE(dir.isValid());
    testing_support::FakeHttpServer http;
    http.route("/b.silk", reply(203, "#!SILK\nby a proxy"));
    server->m_broad_play(http.base() + "/b.silk", "1");
    ASSERT_TRUE(waitFor([&] { return voice.saw("play play.silk"); }));
    QFile file("play.silk");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ("#!SILK\nby a proxy", file.readAll());
}

// The HTTP test server of the network tests, started once for the process.
const testing_support::TestHttpServer& slowServer() {
    static const testing_support::TestHttpServer server;
    return server;
}

// How the server's trickles ended, one line each: "done" or "cut".
std::string trickles() { return slowServer().get("/trickles"); }

// A broadcast the page stops while it is still on its way ends there: its
// fetch is cut, nothing of it plays, and the earlier file stays. A broadcast
// asked for after the stop plays.
TEST_F(LoggedCalls, ABroadcastStoppedWhileItIsFetchedNeverPlays) {
    ScopedCurrentDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(slowServer().ok()) << "the HTTP server did not start";
    QFile earlier("play.silk");
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("#!SILK\nearlier");
    earlier.close();
    countFetches();
    const std::string before = trickles();
    media_test::LogCapture log;

    // 60 bytes, one every 50 ms: three seconds on its way.
    server->m_broad_play(QString::fromStdString(slowServer().base() + "/trickle/60/b.silk"), "1");
    // Stopped with some of it come, or none yet: either way still on its way.
    settle(300);
    server->m_broad_play_stop("x");
    EXPECT_TRUE(voice.saw("stop play"));
    std::string outcome;
    EXPECT_TRUE(waitFor(
        [&] {
            outcome = trickles().substr(before.size());
            return !outcome.empty();
        },
        10000));
    EXPECT_EQ("cut\n", outcome) << "the fetch went on after the stop";
    ASSERT_TRUE(waitFor([&] { return fetched == 1; }));
    settle(50);
    EXPECT_FALSE(voice.saw("play play.silk"));
    EXPECT_TRUE(log.has("not played: stopped while it was fetched")) << log.text();
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ("#!SILK\nearlier", earlier.readAll());
    earlier.close();
    EXPECT_EQ(QStringList{"play.silk"}, QDir::current().entryList(QDir::Files | QDir::Hidden));

    voice.forget();
    testing_support::FakeHttpServer http;
    http.route("/b.silk", reply(200, "#!SILK\nafter the stop"));
    server->m_broad_play(http.base() + "/b.silk", "1");
    ASSERT_TRUE(waitFor([&] { return voice.saw("play play.silk"); }));
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ("#!SILK\nafter the stop", earlier.readAll());
}

// A broadcast whose reply never ends beneath its body ends unplayed, the
// earlier file kept, with the process's memory barely grown.
class BroadcastHostile : public Calls, public ::testing::WithParamInterface<std::string> {};

TEST_P(BroadcastHostile, EndsUnplayedAndKeepsTheEarlierFile) {
    static const testing_support::TestHttpServer http;
    ASSERT_TRUE(http.ok()) << "the HTTP server did not start";
    ScopedCurrentDir dir;
    ASSERT_TRUE(dir.isValid());
    countFetches();
    // What the process makes once (a transfer's thread, libcurl's and Qt's
    // first use) is not what is measured.
    server->m_broad_play(QString::fromStdString(http.base() + "/file/20/b.silk"), "1");
    ASSERT_TRUE(waitFor([&] { return fetched == 1; }, 60000));
    voice.forget();
    QFile earlier("play.silk");
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly | QIODevice::Truncate));
    earlier.write("#!SILK\nearlier");
    earlier.close();
    testing_support::PeakMemory memory;
    ASSERT_TRUE(memory.start());

    server->m_broad_play(QString::fromStdString(http.base() + "/hostile/" + GetParam() + "/b.silk"),
                         "1");
    const bool ended = waitFor(
        [&] { return fetched == 2 || memory.grownKb() > testing_support::kBoundedGrowthKb; },
        120000);
    EXPECT_LE(memory.grownKb(), testing_support::kBoundedGrowthKb) << "kB";
    ASSERT_TRUE(ended);
    ASSERT_EQ(fetched, 2) << "the download did not end";
    settle(50);
    EXPECT_FALSE(voice.sawAny("play"));
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ("#!SILK\nearlier", earlier.readAll());
    EXPECT_EQ(QStringList{"play.silk"}, QDir::current().entryList(QDir::Files));
}

INSTANTIATE_TEST_SUITE_P(Replies, BroadcastHostile,
                         ::testing::ValuesIn(testing_support::hostileReplies()),
                         [](const auto& info) { return testing_support::hostileName(info.param); });

// Signed out, the client is silent: a broadcast is not fetched, and one
// fetched for a login that ended meanwhile does not play.
TEST_F(Calls, BroadcastNeedsTheLoginItWasAskedFor) {
    ScopedCurrentDir dir;
    ASSERT_TRUE(dir.isValid());
    countFetches();
    testing_support::FakeHttpServer http;
    auto slow = reply(200, "#!SILK\nslow");
    slow.delayMs = 500;
    http.route("/b.silk", slow);

    server->m_broad_play(http.base() + "/b.silk", "1");
    server->logout();
    ASSERT_TRUE(waitFor([&] { return fetched == 1; }));
    server->m_broad_play(http.base() + "/b.silk", "1");
    settle(800);
    EXPECT_EQ(1, fetched);
    EXPECT_EQ(1, http.count("/b.silk"));
    EXPECT_FALSE(voice.sawAny("play "));
}


// A call still under way when its login ends (a sign-out, a login elsewhere,
// or a sign-in over it) ends with it: the next login, as whoever and into
// whatever group, never carries out the earlier login's return to its group.
struct CallAtSignOut {
    const char* name;
    bool signOut;    // the login ends first, else the page signs in again over it
    bool elsewhere;  // a ping reply reports a login elsewhere, else the page's logout
};

void PrintTo(const CallAtSignOut& c, std::ostream* os) { *os << c.name; }

class CallLeftAtSignOut : public Calls, public ::testing::WithParamInterface<CallAtSignOut> {};

TEST_P(CallLeftAtSignOut, IsNotReturnedFromUnderTheNextLogin) {
    standin->push(1026, {{"uin", 1003}, {"mediaip", static_cast<double>(kMediaIp)},
                         {"mediaport", 30005}});
    ASSERT_TRUE(waitPage("client2PC(1003)"));
    ASSERT_TRUE(server->callState().inCall);
    if (!GetParam().signOut) {
        // Signed in again over the login with the call.
    } else if (GetParam().elsewhere) {
        reportLoginElsewhere(*standin, *server);
        ASSERT_TRUE(waitFor([&] { return !server->callState().signedIn; }));
    } else {
        server->logout();
    }
    settle(200);
    standin->clear();
    page.clear();
    voice.forget();

    server->I_InitializeOcx(1002, 8);
    const bool entered = waitPage("againGroup('Group 8',8)", 12000);
    syncWithClient();
    EXPECT_TRUE(entered) << "page: " << page.join(" | ").toStdString();

    // The new login's requests: from its first ping on. Signed in over it,
    // the earlier login still hangs up and begins its return to group 7
    // before the new one begins; nothing of that goes out after.
    const auto log = standin->log();
    auto first = std::find_if(log.begin(), log.end(), [](const Datagram& d) {
        return d.cmd == 17 &&
               d.fields.value("BaseRequest").toObject().value("Uin").toInt() == 1002;
    });
    ASSERT_NE(first, log.end()) << "the new login never pinged";
    for (auto d = first; d != log.end(); ++d) {
        if (d->cmd == 20) {
            EXPECT_NE(7, d->fields.value("GroupId").toInt()) << "the new login acted on group 7";
        }
        if (d->cmd == 517) {
            EXPECT_NE(7, d->fields.value("GroupId").toInt()) << "the new login asked about group 7";
        }
        EXPECT_EQ(1002, d->fields.value("BaseRequest").toObject().value("Uin").toInt(1002))
            << "a request of the earlier login after the new one began: " << d->cmd;
    }
    if (GetParam().signOut) {
        // (Signed in over it, the earlier login returns to its group before
        // it ends, and may tell the page.)
        EXPECT_FALSE(pageHas("againGroup('Group 7',7)"));
    }
    EXPECT_EQ(8, server->callState().currentGroupId);
}

INSTANTIATE_TEST_SUITE_P(Table, CallLeftAtSignOut,
                         ::testing::Values(CallAtSignOut{"Logout", true, false},
                                           CallAtSignOut{"LoginElsewhere", true, true},
                                           CallAtSignOut{"SignInOverIt", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });
