// The signalling client with the voice engine attached through
// VoiceEngineLink: the session map, endpoints and play scheduler are real,
// capture and playout are fakes, and a plain UDP socket is the media server
// the stand-in signalling server hands out.
#include "ptt/voice_engine_link.h"

#include <arpa/inet.h>

#include <QJsonObject>

#include <memory>
#include <thread>

#include "media/media_test_util.h"
#include "ptt/ptt_fixture.h"
#include "transport/endpoint_manager.h"
#include "transport/rtp_packets.h"
#include "transport/timer_trigger.h"
#include "transport/udp_peer.h"
#include "voice/scheduler_fakes.h"
#include "voice/session_map.h"
#include "voice/spurt_fakes.h"
#include "voice/stream_play_scheduler.h"

namespace {

using namespace voice_test;

class VoiceEngineLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        standin = std::make_unique<SignalStandin>(
            "{\"media_ip\": \"127.0.0.1\", \"media_port\": " +
            std::to_string(media.address().port()) + "}");
        ASSERT_TRUE(standin->ready());
        server = std::make_unique<PttServer>(QString::fromStdString(standin->address()), &link);
        server->setPageRunner([this](const QString& s) { page << s; });
    }
    void TearDown() override { server.reset(); }

    bool waitFor(const std::function<bool()>& pred, int ms = 8000) {
        return waitForEvents(pred, ms);
    }
    bool waitPage(const QString& call) {
        return waitFor([&] { return page.contains(call); });
    }
    // The next datagram at the media server that is no heartbeat.
    std::shared_ptr<RTPObject> nextPacket() {
        std::string datagram;
        while (media.receive(&datagram)) {
            if (datagram.size() != 16) {
                return rtptest::received(datagram);
            }
        }
        return nullptr;
    }
    // Signs in as 1001 to group 7 and waits for the group session's
    // heartbeat at the media server.
    void signIn() {
        server->I_InitializeOcx(1001, 7);
        ASSERT_TRUE(waitPage("againGroup('Group 7',7)"));
        std::string datagram;
        ASSERT_TRUE(media.receive(&datagram));
        EXPECT_EQ(rtptest::hex(datagram), "1c110000000003e9000000780000001c");
    }

    UdpPeer media;
    EndPointManager manager;
    // Speech for longer than any test talks, as a microphone gives.
    FakeCapture capture{media_test::speechLike(8000, 30.0, 5), SIZE_MAX, 10};
    FakePlayout playout;
    FakeRecordMode devices;
    // The spurts' write time-outs tick here, not on the process-wide ticker,
    // whose thread would outlive the test.
    TimerTrigger trigger;
    StreamPlayScheduler scheduler{devices, 20};
    std::shared_ptr<SessionMap> sessions = SessionMap::create(
        SessionContext{&manager, SourceContext{&capture, &playout, &scheduler, &trigger}});
    VoiceEngineLink link{sessions, scheduler, nullptr};
    std::unique_ptr<SignalStandin> standin;
    std::unique_ptr<PttServer> server;
    QStringList page;
};

// Signing in raises the group's voice session under the own id; a talk press
// sends a spurt to the group through it and the release ends it.
TEST_F(VoiceEngineLinkTest, TalkPressInTheGroupGoesOutThroughTheGroupSession) {
    signIn();
    ASSERT_NE(sessions->findSession(1001), nullptr);
    EXPECT_TRUE(server->callState().hasSession);

    server->m_record_insome();
    const auto start = nextPacket();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->payloadType, 0);
    EXPECT_EQ(std::vector<uint8_t>(start->extensionData, start->extensionData + 12),
              rtptest::sessionExtension({1001, 7, 1, start->ssrc}));
    ASSERT_TRUE(waitFor([&] { return capture.blocksFed() >= 20; }));
    server->m_record_out();
    int ends = 0;
    while (ends < 3) {
        const auto packet = nextPacket();
        ASSERT_NE(packet, nullptr) << "the spurt did not end";
        EXPECT_EQ(packet->ssrc, start->ssrc);
        ends += packet->marker;
    }
    EXPECT_TRUE(waitPage("uschatStaus(1001,1,1)"));
    EXPECT_TRUE(waitPage("uschatStaus(1001,1,0)"));
}

// A sign-out while the user talks ends the talk with the login: the spurt
// ends, and nothing more goes to the group's media server, even once the
// talk key is let go (there is no session left to end it through then).
struct TalkAtSignOut {
    const char* name;
    bool elsewhere;  // a ping reply reports a login elsewhere, else the page's logout
};

void PrintTo(const TalkAtSignOut& c, std::ostream* os) { *os << c.name; }

class TalkAtSignOutTest : public VoiceEngineLinkTest,
                          public ::testing::WithParamInterface<TalkAtSignOut> {};

TEST_P(TalkAtSignOutTest, EndsTheSpurt) {
    signIn();
    server->m_record_insome();
    const auto start = nextPacket();
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(waitFor([&] { return capture.blocksFed() >= 20; }));
    if (GetParam().elsewhere) {
        reportLoginElsewhere(*standin, *server);
        ASSERT_TRUE(waitFor([&] { return !server->callState().signedIn; }));
    } else {
        server->logout();
    }
    server->m_record_out();
    // The spurt's end (its three marker packets), then silence. A spurt
    // still going after the sign-out sends a voice packet every 20 ms.
    int ends = 0;
    int after = 0;
    std::string datagram;
    while (media.receive(&datagram, nullptr, 1500)) {
        if (datagram.size() == 16) {
            continue;
        }
        const auto packet = rtptest::received(datagram);
        ends += packet && packet->marker;
        if (ends >= 3 || ++after > 100) {
            break;
        }
    }
    EXPECT_EQ(3, ends) << after << " voice packets after the sign-out and no end";
    EXPECT_FALSE(media.receive(&datagram, nullptr, 1500)) << "still sending after the sign-out";
}

INSTANTIATE_TEST_SUITE_P(Table, TalkAtSignOutTest,
                         ::testing::Values(TalkAtSignOut{"Logout", false},
                                           TalkAtSignOut{"LoginElsewhere", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sign-out while a talker of the group is heard ends the hearing: what
// the media server still sends of that spurt afterwards is not played.
TEST_F(VoiceEngineLinkTest, HeardSpurtEndsWithTheSignOut) {
    signIn();
    const auto session = sessions->findSession(1001);
    ASSERT_NE(session, nullptr);
    const NetAddress client("127.0.0.1", session->endpoint()->localPort());
    const auto payloads = encodeSpurt(media_test::speechLike(8000, 8.0, 3));
    ASSERT_GE(payloads.size(), 30u);
    uint16_t seq = 1;
    for (int i = 0; i < 5; ++i) {
        media.sendTo(client, rtptest::wire(rtptest::voicePacket({1005, 7, 1, 0xBEEF}, seq,
                                                                payloads[seq - 1])));
        ++seq;
    }
    ASSERT_TRUE(waitFor([&] { return playout.playing(); }));
    server->logout();
    // The talker goes on; the client signed out hears none of it.
    size_t heardBlocks = 0;
    while (seq <= 30) {
        media.sendTo(client, rtptest::wire(rtptest::voicePacket({1005, 7, 1, 0xBEEF}, seq,
                                                                payloads[seq - 1])));
        ++seq;
        for (int pulls = 0; pulls < 20; ++pulls) {
            heardBlocks += playout.pull().empty() ? 0 : 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_FALSE(playout.playing()) << "the heard spurt still plays after the sign-out";
    EXPECT_LT(heardBlocks, 100u) << heardBlocks << " blocks of 10 ms heard after the sign-out";
}

// A voice packet from the media server starts a heard spurt, and the page
// learns its speaker; signing in as another user releases the old user's
// session.
TEST_F(VoiceEngineLinkTest, HeardSpurtNamesItsSpeakerOnThePage) {
    signIn();
    const auto session = sessions->findSession(1001);
    ASSERT_NE(session, nullptr);
    const std::string payload = encodeSpurt(media_test::speechLike(8000, 0.2, 3)).at(0);
    media.sendTo(NetAddress("127.0.0.1", session->endpoint()->localPort()),
                 rtptest::wire(rtptest::voicePacket({1005, 7, 1, 0xBEEF}, 1, payload)));
    EXPECT_TRUE(waitPage("uschatStaus(1005,1,1)"));
    EXPECT_TRUE(waitFor([&] { return playout.starts.load() == 1; }));

    server->I_InitializeOcx(1002, 7);
    EXPECT_EQ(sessions->findSession(1001), nullptr);
    EXPECT_TRUE(session->released());
}

// The engine's upward calls reach the client from the engine's threads, and
// nothing once the client has stopped the scheduler.
TEST_F(VoiceEngineLinkTest, HooksReachTheClientUntilItStops) {
    signIn();
    page.clear();
    std::thread([&] {
        link.setSpeakState(0);
        link.recordOut();
        link.hangupState();
    }).join();
    EXPECT_TRUE(waitPage("uschatStaus(0,1,0)"));
    EXPECT_TRUE(waitPage("uschatStaus(1001,1,0)"));
    EXPECT_TRUE(waitPage("usingroupStaus(-1,2,1)"));
    EXPECT_EQ(link.ownUin(), 1001u);
    const auto session = sessions->findSession(1001);
    ASSERT_NE(session, nullptr);
    const auto endpoint = session->endpoint();

    server.reset();
    link.setSpeaker(1005, 1);
    link.setSpeakState(0);
    link.hang(0, 0);
    // No session is found for heard spurts any more.
    sessions->incoming_trigger(1, 1005, 7, 1, media.address(), endpoint.get());
    EXPECT_EQ(playout.starts.load(), 0);
}

}  // namespace
