// Server pushes with their acknowledgements and page calls, dropped commands
// and malformed datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QMediaPlayer>
#include <QMediaPlaylist>

#include "media/log_capture.h"
#include "ptt/ptt_fixture.h"
#include "ptt/packet.h"
#include "protocal_msg_talkmeeting.pb.h"

namespace {

// A member-status item: a serialised NotifyGroupUserStatusReq in a CmdItem.
QJsonObject memberItem(uint32_t uin, uint32_t status) {
    ptt::NotifyGroupUserStatusReq item;
    item.set_uin(uin);
    item.set_status(status);
    item.set_gid(7);
    item.set_seq(1);
    std::string bytes;
    serializeBody(item, bytes);
    return QJsonObject{
        {"CmdId", 1},
        {"CmdBuf", QJsonObject{{"iLen", static_cast<int>(bytes.size())},
                               {"Buffer", QString(QByteArray::fromStdString(bytes).toBase64())}}}};
}

std::string datagram(uint32_t total, int headerLength, int version, uint32_t cmd,
                     const std::string& body) {
    PacketHeader h;
    h.length = total;
    h.cmd = cmd;
    std::string out;
    h.encode(out);
    out[4] = static_cast<char>(headerLength >> 8);
    out[5] = static_cast<char>(headerLength & 255);
    out[6] = static_cast<char>(version >> 8);
    out[7] = static_cast<char>(version & 255);
    return out + body;
}

}  // namespace

class Pushes : public SignedInTest {
protected:
    // Everything the client sent, pings left out.
    std::vector<Datagram> sent() {
        std::vector<Datagram> out;
        for (auto& d : standin->log()) {
            if (d.cmd != 17) out.push_back(d);
        }
        return out;
    }
};

TEST_F(Pushes, MemberStatusIsAcknowledgedWithItsSeq) {
    standin->push(22, {{"userStatus", QJsonObject{{"Count", 0}}}, {"seq", 41}});
    ASSERT_TRUE(waitSent(23));
    const auto ack = standin->received(23)[0];
    EXPECT_EQ(41, ack.fields.value("seq").toInt());
    EXPECT_EQ(1001, ack.fields.value("uin").toInt());
    EXPECT_EQ("0", ack.fields.value("BaseResponse").toObject().value("ErrMsg").toObject()
                       .value("String").toString());
    EXPECT_TRUE(page.isEmpty());
}

struct GroupStatusCase {
    const char* name;
    int count;
    QJsonArray items;
    QStringList calls;
};

void PrintTo(const GroupStatusCase& c, std::ostream* os) { *os << c.name; }

class GroupUserStatus : public Pushes, public ::testing::WithParamInterface<GroupStatusCase> {};

TEST_P(GroupUserStatus, NotifiesEachPresentItemAndAcknowledgesOnce) {
    const auto& c = GetParam();
    standin->push(1862, {{"userStatus", QJsonObject{{"Count", c.count}, {"List", c.items}}},
                         {"seq", 5}});
    ASSERT_TRUE(waitSent(1863));
    syncWithClient();
    EXPECT_EQ(c.calls, page);
    EXPECT_EQ(1u, standin->received(1863).size());
    EXPECT_EQ(5, standin->received(1863)[0].fields.value("seq").toInt());
}

INSTANTIATE_TEST_SUITE_P(
    Table, GroupUserStatus,
    ::testing::Values(
        GroupStatusCase{"CountExceedsItems", 3, {memberItem(1002, 1), memberItem(4294967295u, 0)},
                        {"usingroupStaus(1002,3,1)", "usingroupStaus(4294967295,3,0)"}},
        GroupStatusCase{"CountZero", 0, {memberItem(1002, 1)}, {}},
        GroupStatusCase{"CountBelowItems", 1, {memberItem(1002, 1), memberItem(1003, 1)},
                        {"usingroupStaus(1002,3,1)"}},
        GroupStatusCase{"ItemWithoutBuffer", 1, {QJsonObject{{"CmdId", 1}}},
                        {"usingroupStaus(0,3,0)"}}),
    [](const auto& info) { return info.param.name; });

// What the alarm's player was told: to play (it reports the state, or
// without a media back end the missing service), and to stop.
struct PlayerWatch {
    bool toldToPlay = false;
    std::vector<QMediaPlayer::State> states;
    explicit PlayerWatch(const QMediaPlayer* player) {
        QObject::connect(player, &QMediaPlayer::stateChanged, [this](QMediaPlayer::State s) {
            states.push_back(s);
            toldToPlay = toldToPlay || s == QMediaPlayer::PlayingState;
        });
        QObject::connect(player, QOverload<QMediaPlayer::Error>::of(&QMediaPlayer::error),
                         [this](QMediaPlayer::Error e) {
                             toldToPlay = toldToPlay || e == QMediaPlayer::ServiceMissingError;
                         });
    }
};

TEST_F(Pushes, SosAlarmLoopsItsSoundUntilStoppedOrBackInTheGroup) {
    const QMediaPlayer* player = server->alarm();
    const QMediaPlaylist* list = player->playlist();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(1, list->mediaCount());
    EXPECT_EQ(QUrl("sos.wav"), list->media(0).request().url());
    EXPECT_EQ(QMediaPlaylist::CurrentItemInLoop, list->playbackMode());

    struct Stop {
        const char* name;
        std::function<void()> run;
    };
    const Stop stops[] = {{"m_StopPlayWarn", [&] { server->m_StopPlayWarn(); }},
                          {"resetSession", [&] { server->resetSession(); }}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        PlayerWatch watch(player);
        page.clear();
        standin->push(2082, {{"senduin", 1002}, {"time", 1700000000}});
        ASSERT_TRUE(waitPage("sosCall(1002)"));
        EXPECT_TRUE(server->alarmPlaying());
        EXPECT_TRUE(waitFor([&] { return watch.toldToPlay; })) << "the player never played";

        stop.run();
        EXPECT_TRUE(waitFor([&] { return !server->alarmPlaying(); }));
        EXPECT_EQ(QMediaPlayer::StoppedState, player->state());
        settle(50);
        EXPECT_EQ(QMediaPlayer::StoppedState, player->state());
    }
}

TEST_F(Pushes, SosOpensThePageThenSoundsTheAlarm) {
    standin->push(2082, {{"senduin", 1002},
                         {"sendname", QJsonObject{{"String", "B"}}},
                         {"lat", 4294967295.0},
                         {"lon", 113},
                         {"time", 1700000000}});
    ASSERT_TRUE(waitPage("sosCall(1002)"));
    EXPECT_EQ((QStringList{"Open_SOS(0,1700000000,1002,-1,113)", "sosCall(1002)"}), page);
    EXPECT_TRUE(server->alarmPlaying());
    // The acknowledgement leaves on the network thread, beside the page call.
    ASSERT_TRUE(waitSent(2083));
    const auto ack = standin->received(2083);
    ASSERT_EQ(1u, ack.size());
    EXPECT_EQ(1001, ack[0].fields.value("recvuin").toInt());

    server->m_StopPlayWarn();
    EXPECT_FALSE(server->alarmPlaying());
}

TEST_F(Pushes, RepliesTheClientDoesNotActOnAreDropped) {
    for (int cmd : {520, 546, 770, 1029, 1873, 99}) {
        standin->pushRaw(hexOf(datagram(16, 16, 1, cmd, "")));
    }
    standin->push(1030, {{"uin", 1002}, {"status", 2}, {"seq", 9}});
    ASSERT_TRUE(waitSent(1031));
    // Only the acknowledgement of the status push went out.
    const auto out = sent();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(1031, out[0].cmd);
}

TEST_F(Pushes, MalformedDatagramsAreDroppedAndTheClientGoesOn) {
    ptt::SosRecvRequest sos;
    sos.set_senduin(1005);
    std::string body;
    serializeBody(sos, body);
    const std::string good = datagram(16 + body.size(), 16, 1, 2082, body);
    standin->pushRaw(hexOf(good.substr(0, 15)));                       // 15 bytes
    standin->pushRaw(hexOf(datagram(10, 16, 1, 2082, "")));            // total below 16
    standin->pushRaw(hexOf(datagram(16 + body.size(), 16, 2, 2082, body)));   // version 2
    standin->pushRaw(hexOf(datagram(16 + body.size(), 20, 1, 2082, body)));   // header 20
    standin->pushRaw(hexOf(datagram(4000, 16, 1, 2082, body)));        // total past the end
    ASSERT_TRUE(waitPage("sosCall(1005)"));
    syncWithClient();
    // Only the last one was read, from the bytes it carries.
    EXPECT_EQ(1, page.count("sosCall(1005)"));
    EXPECT_EQ(1u, standin->received(2083).size());
}

// Datagrams of the commands a stranger would use: to sign the user out, to
// sound the alarm, to open a voice session towards an address of its own
// choosing, and to steer the next talk press.
std::string fromStranger(uint32_t cmd) {
    std::string body;
    constexpr uint32_t kStrangerMedia = 0x0900000A;  // 10.0.0.9
    switch (cmd) {
        case 18: {
            ptt::PingResponse m;
            m.mutable_baseresponse()->set_ret(-4);
            m.mutable_baseresponse()->mutable_errmsg()->set_string("x");
            serializeBody(m, body);
            break;
        }
        case 2082: {
            ptt::SosRecvRequest m;
            m.set_senduin(1006);
            serializeBody(m, body);
            break;
        }
        case 1026: {
            ptt::UserCalledNotifyReq m;
            m.set_uin(1006);
            m.set_mediaip(kStrangerMedia);
            m.set_mediaport(40000);
            serializeBody(m, body);
            break;
        }
        case 1857: {
            ptt::CallGroupUserRep m;
            m.mutable_baseresponse()->set_ret(0);
            m.set_mediaip(kStrangerMedia);
            m.set_mediaport(40000);
            m.set_gid(901);
            serializeBody(m, body);
            break;
        }
        case 1030: {
            ptt::NotifyUserStatusReq m;
            m.set_uin(1006);
            m.set_status(2);
            m.set_seq(3);
            serializeBody(m, body);
            break;
        }
    }
    return datagram(16 + body.size(), 16, 1, cmd, body);
}

// Sends one datagram to the client from a socket of its own on ip.
void sendFrom(const std::string& ip, uint16_t port, const std::string& d, int times) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &from.sin_addr);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < times; ++i) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
}

struct StrangerCase {
    const char* name;
    uint32_t cmd;
};

void PrintTo(const StrangerCase& c, std::ostream* os) { *os << c.name; }

class Strangers : public Pushes, public ::testing::WithParamInterface<StrangerCase> {
protected:
    // Logging is switched on before the client's threads run.
    void SetUp() override {
        logs_ = std::make_unique<media_test::LogCapture>();
        Pushes::SetUp();
        logs_->clear();
    }
    std::unique_ptr<media_test::LogCapture> logs_;
};

// Only the signalling server speaks for itself: a datagram from any other
// address or port changes nothing, and each such sender is logged once.
TEST_P(Strangers, AreNotObeyed) {
    const auto before = server->callState();
    const std::string d = fromStranger(GetParam().cmd);
    // The server's own address on another port, and another address.
    const std::string otherIp = standin->address() == "127.0.0.1" ? "127.0.0.2" : "127.0.0.1";
    for (const std::string& ip : {standin->address(), otherIp}) {
        sendFrom(ip, server->localPort(), d, 3);
    }
    syncWithClient();
    settle(100);

    const auto after = server->callState();
    EXPECT_TRUE(after.signedIn);
    EXPECT_TRUE(after.hasSession);
    expectSameCall(before, after);
    EXPECT_TRUE(voice.events().empty());
    EXPECT_TRUE(page.isEmpty()) << page.join(' ').toStdString();
    for (const auto& out : sent()) {
        EXPECT_TRUE(out.cmd == 519 || out.cmd == 23) << "sent " << out.cmd;
    }
    EXPECT_FALSE(server->alarmPlaying());
    // One line for each sender, not one for each datagram.
    EXPECT_EQ(2, logs_->count("dropped: not the signalling server"));
    EXPECT_EQ(1, logs_->count("datagrams from " + otherIp + ":"));
}

INSTANTIATE_TEST_SUITE_P(Table, Strangers,
                         ::testing::Values(StrangerCase{"LoggedInElsewhere", 18},
                                           StrangerCase{"SosAlarm", 2082},
                                           StrangerCase{"IncomingCall", 1026},
                                           StrangerCase{"TemporaryGroupSetUp", 1857},
                                           StrangerCase{"PeerStatus", 1030}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SignedOutCase {
    const char* name;
    int cmd;
    QJsonObject fields;
};

void PrintTo(const SignedOutCase& c, std::ostream* os) { *os << c.name; }

class SignedOutPushes : public Pushes, public ::testing::WithParamInterface<SignedOutCase> {
protected:
    // Nothing started since the call state was before: no call, alarm or
    // voice session, no answer (only the requests of syncWithClient),
    // nothing for the page.
    void expectNothingStarted(const PttServer::CallState& before) {
        const auto st = server->callState();
        EXPECT_FALSE(st.inCall);
        EXPECT_FALSE(st.hasSession);
        EXPECT_EQ("0", server->m_canSpeak(0));
        expectSameCall(before, st);
        EXPECT_EQ(before.currentGroupId, st.currentGroupId);
        EXPECT_FALSE(voice.sawAny("raise"));
        EXPECT_TRUE(page.isEmpty()) << page.join(' ').toStdString();
        EXPECT_EQ((std::vector<int>{519, 23}), commandsBesidesPings());
        EXPECT_FALSE(server->alarmPlaying());
    }
};

// Signed out, the server's own pushes and replies start nothing: no call,
// alarm or voice session, no answer, nothing for the page. What a sign-in
// needs is still taken.
TEST_P(SignedOutPushes, StartNothing) {
    const SignedOutCase& c = GetParam();
    server->logout();
    const auto before = server->callState();
    voice.forget();
    standin->clear();
    page.clear();
    standin->push(c.cmd, c.fields);
    standin->push(18, {{"BaseResponse", QJsonObject{{"Ret", 0},
                                                    {"ErrMsg", QJsonObject{{"String", "sk-9"}}}}}});
    ASSERT_TRUE(waitFor([&] { return server->callState().sessionKey == "sk-9"; }));
    syncWithClient();
    settle(100);
    expectNothingStarted(before);
}

// The same push or reply, come while signed in and handled once the page
// has logged out: its test that the login lasts and its effect are one
// step, so it starts nothing either.
TEST_P(SignedOutPushes, ComingAsTheLoginEndsStartNothing) {
    const SignedOutCase& c = GetParam();
    holdAt(PttServer::Seam::kDispatch, c.cmd);
    standin->push(c.cmd, c.fields);
    ASSERT_TRUE(waitHeld([&] { return seamHold.reached(); }));
    server->logout();
    const auto before = server->callState();
    voice.forget();
    standin->clear();
    page.clear();
    seamHold.open();
    syncWithClient();
    expectNothingStarted(before);
}

constexpr double kMedia = 16777343;  // 127.0.0.1, first octet low

INSTANTIATE_TEST_SUITE_P(
    Table, SignedOutPushes,
    ::testing::Values(
        SignedOutCase{"CallReply", 1025,
                      {{"BaseResponse", QJsonObject{{"Ret", 0}}}, {"mediaip", kMedia},
                       {"mediaport", 30001}}},
        SignedOutCase{"RefusedCallReply", 1025, {{"BaseResponse", QJsonObject{{"Ret", -1}}}}},
        SignedOutCase{"IncomingCall", 1026,
                      {{"uin", 1002}, {"mediaip", kMedia}, {"mediaport", 30001}}},
        SignedOutCase{"PeerStatus", 1030, {{"uin", 1002}, {"status", 2}, {"seq", 4}}},
        SignedOutCase{"TemporaryGroupSetUp", 1857,
                      {{"BaseResponse", QJsonObject{{"Ret", 0}}}, {"mediaip", kMedia},
                       {"mediaport", 30002}, {"gid", 900}}},
        SignedOutCase{"TemporaryGroupInvitation", 1858,
                      {{"gid", 900}, {"seq", 6}, {"caller", 1002}}},
        SignedOutCase{"TemporaryGroupAnswer", 1861,
                      {{"mediaip", kMedia}, {"mediaport", 30003}, {"gid", 900}, {"action", 1}}},
        SignedOutCase{"SosAlarm", 2082, {{"senduin", 1002}, {"time", 1700000000}}}),
    [](const auto& info) { return std::string(info.param.name); });
