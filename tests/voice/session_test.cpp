// The session map and the voice session over a real endpoint manager and a
// real play scheduler, with fake capture and playout and a plain UDP socket
// as the media server.
#include "voice/session_map.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "media/sink/silk_file_writer.h"
#include "scheduler_fakes.h"
#include "spurt_fakes.h"
#include "support/event_log.h"
#include "support/temp_dir.h"
#include "transport/endpoint_manager.h"
#include "transport/rtp_packets.h"
#include "transport/timer_trigger.h"
#include "transport/udp_peer.h"
#include "voice/stream_play_scheduler.h"

namespace {

using namespace voice_test;

constexpr int32_t kOwn = 1001;

std::vector<uint8_t> bytes(const std::string& hex) {
    const std::string raw = rtptest::unhex(hex);
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

uint32_t ipValue(const std::string& dotted) {
    in_addr addr{};
    inet_pton(AF_INET, dotted.c_str(), &addr);
    return addr.s_addr;
}

TEST(SessionWire, HeartbeatIsTheSixteenSessionBytes) {
    const SessionHeartbeat beat("127.0.0.9", 30000, 12345, 120, 60, 60);
    EXPECT_EQ(beat.payload, bytes("1C 11 00 00 00 00 30 39 00 00 00 78 00 00 00 1C"));
    EXPECT_EQ(beat.payloadLength, 16u);
    EXPECT_EQ(beat.targetIp, "127.0.0.9");
    EXPECT_EQ(beat.targetPort, 30000);
    EXPECT_EQ(beat.value1, 60u);
    EXPECT_EQ(beat.value2, 60u);
    EXPECT_EQ(beat.uin, 12345u);
    // The second byte counts the sixth argument; the fourth is the word at 8.
    EXPECT_EQ(SessionHeartbeat("a", 1, 0xA1B2C3D4, 7, 0, 0).payload,
              bytes("1C 10 00 00 A1 B2 C3 D4 00 00 00 07 00 00 00 1C"));
}

TEST(SessionWire, ExtensionCarriesTheIdsAndTheType) {
    struct Case {
        uint32_t src, dst, type;
        const char* hex;
    };
    for (const Case& c : {Case{7, 9, 1, "00 00 00 07 00 00 00 09 01 21 00 00"},
                          Case{0xFFFFFFFF, 0x01020304, 0, "FF FF FF FF 01 02 03 04 00 21 00 00"},
                          Case{1, 2, 0x1FF, "00 00 00 01 00 00 00 02 FF 21 00 00"}}) {
        const auto ext = sessionExtension(c.src, c.dst, c.type);
        EXPECT_EQ(std::vector<uint8_t>(ext.begin(), ext.end()), bytes(c.hex)) << c.hex;
    }
}

TEST(SessionWire, MediaAddressTakesTheAddressInNetworkOrder) {
    const NetAddress address = mediaAddress(ipValue("127.1.2.3"), 30001);
    EXPECT_EQ(address.ip(), "127.1.2.3");
    EXPECT_EQ(address.port(), 30001);
}

class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scheduler.start(nullptr));
        hooks.uin = kOwn;
        map->setHooks(&hooks);
    }

    std::shared_ptr<Session> raise(int32_t sid, bool egross = false) {
        return map->raiseSession(sid, ipValue(media.address().ip()), media.address().port(), egross);
    }
    // The session's heartbeat, which also makes the socket its media peer.
    void beat(Session& session, uint32_t uin = kOwn) {
        session.start_HeartBeat(ipValue(media.address().ip()), media.address().port(), uin);
    }
    // The next datagram from the client that is not a heartbeat; none after
    // the wait.
    std::shared_ptr<RTPObject> nextPacket(NetAddress* from = nullptr) {
        std::string datagram;
        while (media.receive(&datagram, from)) {
            if (datagram.size() != 16) {
                return rtptest::received(datagram);
            }
        }
        return nullptr;
    }
    // Waits for the scheduler to finish two more cycles.
    bool cycles(uint64_t count = 2) {
        const uint64_t until = devices.cycles() + count;
        return eventually([&] { return devices.cycles() >= until; });
    }

    media_test::LogCapture logs;
    EndPointManager manager;
    UdpPeer media;
    FakeCapture capture{media_test::speechLike(8000, 3.0, 5), SIZE_MAX, 10};
    FakePlayout playout;
    FakeRecordMode devices;
    // The spurts' write time-outs tick here, not on the process-wide ticker,
    // whose thread would outlive the test.
    TimerTrigger trigger;
    StreamPlayScheduler scheduler{devices, 20};
    Journal journal;
    FakeHooks hooks{journal};
    std::shared_ptr<SessionMap> map = SessionMap::create(
        SessionContext{&manager, SourceContext{&capture, &playout, &scheduler, &trigger}});
};

TEST_F(SessionTest, RaisingAnIdTwiceReturnsTheFirstSessionUnchanged) {
    const auto first = raise(kOwn);
    EXPECT_TRUE(logs.has("raiseSession - sid:1001, ip:127.0.0.1, port:" +
                         std::to_string(media.address().port()) + ", egross:0"));
    const auto second = raise(kOwn, true);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(logs.has("session already exist !!"));
    EXPECT_EQ(first->egrossId(), 0);
    EXPECT_EQ(map->findSession(kOwn), first);
    EXPECT_EQ(manager.endpointCount(), 1u);
    ASSERT_TRUE(cycles());
    EXPECT_TRUE(devices.modes().empty()) << "no engross was set";
}

TEST_F(SessionTest, ReleasingAnUnknownIdChangesNothing) {
    const auto session = raise(kOwn);
    EXPECT_EQ(map->releaseSession(5), 0);
    EXPECT_TRUE(logs.has("releaseSession  -- sid:5"));
    EXPECT_EQ(map->findSession(kOwn), session);
    EXPECT_FALSE(session->released());
    EXPECT_EQ(map->releaseSession(kOwn), 0);
    EXPECT_EQ(map->findSession(kOwn), nullptr);
    EXPECT_TRUE(session->released());
    EXPECT_EQ(session->endpoint(), nullptr);
    EXPECT_EQ(manager.endpointCount(), 0u);
}

TEST_F(SessionTest, AnEgrossSessionEngrossesTheSchedulerUntilReleased) {
    const auto session = raise(12345, true);
    EXPECT_EQ(session->egrossId(), 12345);
    ASSERT_TRUE(eventually([&] { return devices.modes() == std::vector<bool>{true}; }));
    map->releaseSession(12345);
    EXPECT_TRUE(eventually([&] { return devices.modes() == std::vector<bool>{true, false}; }));
}

// The signalling client may still hold a session it has released while a new
// one of the same id is raised: the old one's last holder undoes nothing of
// the new one, and the old one sets nothing up any more.
TEST_F(SessionTest, AReleasedSessionsLastHolderLeavesTheNewSessionAlone) {
    auto stale = raise(kOwn, true);
    ASSERT_TRUE(eventually([&] { return devices.modes() == std::vector<bool>{true}; }));
    map->releaseSession(kOwn);
    ASSERT_TRUE(eventually([&] { return devices.modes() == std::vector<bool>{true, false}; }));
    const auto fresh = raise(kOwn, true);
    ASSERT_NE(fresh, stale);
    ASSERT_TRUE(eventually([&] { return devices.modes() == std::vector<bool>{true, false, true}; }));

    logs.clear();
    stale->start_HeartBeat(ipValue(media.address().ip()), media.address().port(), 1111);
    stale->createSpeak(0x5EA1, kOwn, 7, 1);
    EXPECT_TRUE(logs.has("start_HeartBeat ignored, the session was released"));
    EXPECT_TRUE(logs.has("Session::create speak ignored, the session was released"));
    beat(*fresh, 2222);
    std::string datagram;
    ASSERT_TRUE(media.receive(&datagram));
    EXPECT_EQ(rtptest::hex(datagram), "1c110000000008ae000000780000001c");

    stale.reset();
    ASSERT_TRUE(cycles());
    EXPECT_EQ(devices.modes(), (std::vector<bool>{true, false, true}));
    EXPECT_EQ(manager.endpointCount(), 1u);
    EXPECT_NE(fresh->endpoint(), nullptr);
    // The fresh session's spurt goes out, nothing of the stale one's.
    fresh->createSpeak(0xF2E5, kOwn, 7, 1);
    const auto first = nextPacket();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ssrc, 0xF2E5u);
    fresh->stopSpeak();
}

// A talk press sends a spurt with the session extension to the media server;
// the release ends it, also when the session that created it is gone.
TEST_F(SessionTest, SpeakSendsTheSpurtAndStopSpeakEndsItWhicheverSessionIsAsked) {
    const auto session = raise(kOwn);
    beat(*session);
    session->createSpeak(0xC0DE, kOwn, 7, 1);
    EXPECT_TRUE(logs.has("Session::create speak net param, ssrc=49374, srcId=1001, dstId=7, sesstype=1"));
    NetAddress from;
    const auto start = nextPacket(&from);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->ssrc, 0xC0DEu);
    EXPECT_EQ(start->payloadType, 0);
    ASSERT_EQ(start->extensionLength, 12u);
    EXPECT_EQ(std::vector<uint8_t>(start->extensionData, start->extensionData + 12),
              bytes("00 00 03 E9 00 00 00 07 01 21 00 00"));
    EXPECT_EQ(from.port(), session->endpoint()->localPort());
    ASSERT_TRUE(eventually([&] { return capture.blocksFed() >= 40; }));

    map->releaseSession(kOwn);
    session->stopSpeak();
    int ends = 0;
    while (ends < 3) {
        const auto packet = nextPacket();
        ASSERT_NE(packet, nullptr) << "the spurt did not end";
        ends += packet->marker;
    }
}

// Voice from the media peer through the own session's endpoint raises a
// heard spurt in that session and names the speaker; the same from anyone
// else, through another endpoint, or with no own session, raises nothing.
TEST_F(SessionTest, IncomingTriggerRaisesAHeardSpurtOnlyFromTheOwnSessionsMediaServer) {
    const auto other = raise(2002);
    const auto otherEndpoint = other->endpoint();
    const NetAddress server = media.address();
    map->incoming_trigger(1, 7, 9, 0xAAAA, server, otherEndpoint.get());
    EXPECT_TRUE(logs.has("incoming_trigger, 1, 7, 9, 43690"));
    EXPECT_TRUE(logs.has("incoming_trigger failed, session not exist"));
    map->releaseSession(2002);

    const auto session = raise(kOwn);
    beat(*session);
    const UdpEndPoint* own = session->endpoint().get();
    map->incoming_trigger(1, 7, 9, 0xAAAA, NetAddress(server.ip(), server.port() + 1), own);
    map->incoming_trigger(1, 7, 9, 0xAAAA, NetAddress("127.0.0.2", server.port()), own);
    EXPECT_EQ(logs.count("is not the session's media server"), 2);
    // The released session's endpoint, which the talker's packets reach.
    map->incoming_trigger(1, 7, 9, 0xAAAA, server, otherEndpoint.get());
    EXPECT_TRUE(logs.has(
        "incoming_trigger dropped, ssrc=43690 came through an endpoint the session does not hold"));
    EXPECT_TRUE(journal.events().empty());

    // Over the wire: the endpoint hands the packet over, the spurt is
    // raised and plays.
    const rtptest::SpurtIds spurt{7, 9, 1, 0xAAAA};
    const std::string payload = encodeSpurt(media_test::speechLike(8000, 0.2, 3)).at(0);
    media.sendTo(NetAddress("127.0.0.1", session->endpoint()->localPort()),
                 rtptest::wire(rtptest::voicePacket(spurt, 1, payload)));
    ASSERT_TRUE(eventually([&] { return journal.has("speaker:7,1"); }));
    ASSERT_TRUE(eventually([&] { return playout.starts.load() == 1; }));

    // A second talker while the first is heard is refused.
    map->incoming_trigger(1, 8, 9, 0xBBBB, server, own);
    EXPECT_EQ(journal.events(), std::vector<std::string>{"speaker:7,1"});
}

// A hand-over held inside the trigger while its session is released and a
// new session to the same media server is raised raises nothing in the new
// session, whose endpoint never gets that talker's packets: no speaker is
// named and the receive slot stays free, so the next talker is heard whole.
TEST_F(SessionTest, AHandOverHeldInTheTriggerAcrossAReleaseAndARaiseRaisesNothing) {
    const auto stale = raise(kOwn);
    beat(*stale);
    const NetAddress staleClient("127.0.0.1", stale->endpoint()->localPort());
    // The map's own hand-over, held at its start while the gate is armed.
    const auto inTrigger = std::make_shared<Gate>();
    const auto handedOver = std::make_shared<std::atomic<int>>(0);
    manager.setIncomingTrigger([inTrigger, handedOver, sessions = std::weak_ptr<SessionMap>(map)](
                                   uint32_t type, uint32_t src, uint32_t dst, uint32_t ssrc,
                                   const NetAddress& from, const UdpEndPoint* endpoint) {
        inTrigger->pass();
        if (auto held = sessions.lock()) {
            held->incoming_trigger(type, src, dst, ssrc, from, endpoint);
        }
        handedOver->fetch_add(1);
    });
    const std::vector<std::string> payloads = encodeSpurt(media_test::speechLike(8000, 1.0, 3));
    ASSERT_EQ(payloads.size(), 5u);
    inTrigger->arm();
    media.sendTo(staleClient,
                 rtptest::wire(rtptest::voicePacket({7, 9, 1, 0xAAAA}, 1, payloads.at(0))));
    ASSERT_TRUE(inTrigger->waitEntered());
    map->releaseSession(kOwn);
    const auto fresh = raise(kOwn);
    beat(*fresh);
    ASSERT_NE(fresh->endpoint(), nullptr);
    inTrigger->open();
    ASSERT_TRUE(eventually([&] { return handedOver->load() == 1; }));
    EXPECT_TRUE(journal.events().empty()) << "a speaker who is never heard was named";
    EXPECT_FALSE(fresh->endpoint()->hasRecvQueue());

    // The next talker, through the new session's endpoint.
    const NetAddress client("127.0.0.1", fresh->endpoint()->localPort());
    const rtptest::SpurtIds next{8, 9, 1, 0xBBBB};
    std::vector<std::vector<uint8_t>> said;
    for (size_t i = 0; i < payloads.size(); ++i) {
        media.sendTo(client, rtptest::wire(rtptest::voicePacket(next, static_cast<uint16_t>(i + 1),
                                                                payloads[i])));
        said.emplace_back(payloads[i].begin(), payloads[i].end());
    }
    media.sendTo(client, rtptest::wire(rtptest::endPacket(next, 6)));
    ASSERT_TRUE(eventually([&] { return playout.starts.load() == 1; }));
    std::vector<int16_t> heard;
    ASSERT_TRUE(eventually([&] {
        const std::vector<int16_t> block = playout.pull();
        heard.insert(heard.end(), block.begin(), block.end());
        return playout.stops.load() == 1;
    }));
    EXPECT_EQ(journal.events(), std::vector<std::string>{"speaker:8,1"});
    EXPECT_EQ(heard, decodePayloads(said)) << "the next talker is not heard whole";
}

// A second talker who said all, his end packet included, while the first
// was heard: once the first spurt is gone the endpoint raises his from what
// waited, and the client is told who speaks now.
TEST_F(SessionTest, ATalkerWhoWaitedIsRaisedAndAnnouncedWhenTheFirstIsGone) {
    const auto session = raise(kOwn);
    beat(*session);
    const NetAddress client("127.0.0.1", session->endpoint()->localPort());
    const std::vector<std::string> payloads = encodeSpurt(media_test::speechLike(8000, 0.4, 3));
    const rtptest::SpurtIds first{7, 9, 1, 0xAAAA};
    const rtptest::SpurtIds second{8, 9, 1, 0xBBBB};
    media.sendTo(client, rtptest::wire(rtptest::voicePacket(first, 3, payloads.at(0))));
    ASSERT_TRUE(eventually([&] { return playout.starts.load() == 1; }));
    media.sendTo(client, rtptest::wire(rtptest::voicePacket(second, 3, payloads.at(1))));
    media.sendTo(client, rtptest::wire(rtptest::endPacket(second, 4)));
    media.sendTo(client, rtptest::wire(rtptest::endPacket(first, 4)));
    ASSERT_TRUE(eventually([&] {
        playout.pull();
        return journal.has("speaker:8,1");
    }));
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"speaker:7,1", "speaker:8,1"}));
    ASSERT_TRUE(eventually([&] { return playout.starts.load() == 2; }));
}

// A talker who comes while the device asks for no audio is not raised (his
// spurt would only stall again): he waits at the endpoint, and is raised and
// announced once the device plays again, with nothing more sent by him.
TEST_F(SessionTest, ATalkerWhoComesWhileTheDeviceStallsIsRaisedOnceItPlaysAgain) {
    const auto session = raise(kOwn);
    beat(*session);
    const NetAddress client("127.0.0.1", session->endpoint()->localPort());
    const std::vector<std::string> payloads = encodeSpurt(media_test::speechLike(8000, 0.4, 3));
    const rtptest::SpurtIds talker{7, 9, 1, 0xAAAA};
    playout.stalled = true;
    media.sendTo(client, rtptest::wire(rtptest::voicePacket(talker, 3, payloads.at(0))));
    media.sendTo(client, rtptest::wire(rtptest::endPacket(talker, 4)));
    ASSERT_TRUE(eventually(
        [&] { return logs.has("UdpEndPoint spurt waits for the receive queue, ssrc=43690"); }));
    EXPECT_FALSE(logs.has("incoming_trigger, ")) << "raised while the device stalled";
    playout.stalled = false;
    ASSERT_TRUE(eventually([&] { return journal.has("speaker:7,1"); }));
    EXPECT_TRUE(eventually([&] { return playout.starts.load() == 1; }));
}

TEST_F(SessionTest, LocalFilePlaysPreemptingAndStops) {
    const TempDir temp("ptt_session_");
    const std::string dir = temp.path();
    // Not a SILK storage file: refused, nothing plays, nothing is left.
    {
        std::ofstream(dir + "/junk.silk") << "not a silk file";
    }
    map->playLocalFile(dir + "/junk.silk");
    map->playLocalFile(dir + "/missing.silk");
    ASSERT_TRUE(cycles());
    EXPECT_EQ(playout.starts.load(), 0);

    SilkFileWriter writer;
    ASSERT_TRUE(writer.open(dir + "/play.silk"));
    const auto speech = media_test::speechLike(8000, 2.0, 9);
    ASSERT_TRUE(writer.write(reinterpret_cast<const uint8_t*>(speech.data()), speech.size() * 2));
    writer.close();
    map->playLocalFile(dir + "/play.silk");
    ASSERT_TRUE(eventually([&] { return playout.starts.load() == 1; }));
    EXPECT_EQ(map->stopPlayLocalFile(), 0);
    EXPECT_TRUE(logs.has("stopPlayLocalFile -"));
    // Run out, the file's source is stopped and the playout let go.
    EXPECT_TRUE(eventually([&] { return playout.stops.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return !playout.playing(); }));
}

}  // namespace
