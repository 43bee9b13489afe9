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

TEST_F(Pushes, DatagramFromAnotherSenderIsDispatched) {
    // The stand-in's control pushes come from its own socket; a fresh socket
    // stands in for any other host.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->localPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ptt::SosRecvRequest sos;
    sos.set_senduin(1006);
    std::string body;
    serializeBody(sos, body);
    const std::string d = datagram(16 + body.size(), 16, 1, 2082, body);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    EXPECT_TRUE(waitPage("sosCall(1006)"));
}
