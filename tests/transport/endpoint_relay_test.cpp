// Endpoints on their own "event_loop" threads against the stand-in media
// relay on 127.0.0.x, which learns group membership from the stand-in
// signalling server.
#include <gtest/gtest.h>

#include <QJsonObject>
#include <QJsonValue>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/event_log.h"
#include "support/media_relay.h"
#include "support/signal_standin.h"
#include "transport/endpoint_manager.h"
#include "transport/log_capture.h"
#include "transport/rtp_packets.h"
#include "transport/udp_peer.h"
#include "transport/voice_client.h"

using namespace rtptest;
using voicetest::VoiceClient;

namespace {

constexpr uint32_t kGroup = 100;

// The bytes of a datagram without its send time (bytes 4-7).
std::string withoutTime(std::string datagram) {
    if (datagram.size() >= 8) {
        datagram.replace(4, 4, 4, '\0');
    }
    return datagram;
}

std::vector<std::string> voicePayloads(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back("voice-" + std::to_string(i) + std::string(static_cast<size_t>(i), 'x'));
    }
    return out;
}

// What a spurt looks like on the wire, up to the first end packet.
std::vector<std::string> expectedSpurt(const SpurtIds& ids, const std::vector<std::string>& voice,
                                       bool withStarts = true) {
    std::vector<std::string> out;
    uint16_t seq = 0;
    for (int i = 0; i < 3; ++i, ++seq) {
        if (withStarts) {
            out.push_back(withoutTime(wire(startPacket(ids, seq))));
        }
    }
    for (const auto& v : voice) {
        out.push_back(withoutTime(wire(voicePacket(ids, seq++, v))));
    }
    return out;
}

std::vector<std::string> withoutTimes(std::vector<std::string> datagrams) {
    for (auto& d : datagrams) {
        d = withoutTime(d);
    }
    return datagrams;
}

class RelayTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(signal.ready());
        ASSERT_TRUE(relay.ready());
        log.clear();
    }

    NetAddress media(uint16_t offset = 0) const {
        return NetAddress(relay.address(), static_cast<uint16_t>(relay.basePort() + offset));
    }

    // Until the relay has heard the client's heartbeat on that port.
    bool known(const VoiceClient& c, uint16_t offset = 0) {
        return eventually(
            [&] { return !relay.memberAddress(c.uin(), media(offset).port()).empty(); });
    }

    LogCapture& log = LogCapture::instance();
    SignalStandin signal;
    MediaRelay relay{signal.controlAddress()};
};

TEST_F(RelayTest, AGroupSpurtReachesEveryOtherMemberByteForByte) {
    signal.setMembers(kGroup, {1, 2, 3});
    VoiceClient a(1, media()), b(2, media()), c(3, media());
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    ASSERT_TRUE(known(a) && known(b) && known(c));

    const SpurtIds ids{1, kGroup, 1, 0x5151};
    const auto voice = voicePayloads(10);
    a.talk(ids, voice);
    const auto heardB = b.hearSpurt();
    const auto heardC = c.hearSpurt();
    EXPECT_EQ(withoutTimes(heardB), expectedSpurt(ids, voice));
    EXPECT_EQ(heardC, heardB);  // the very same datagrams

    ASSERT_EQ(b.heard().size(), 1u);  // the first start packet raised it
    EXPECT_EQ(b.heard()[0].src, 1u);
    EXPECT_EQ(b.heard()[0].dst, kGroup);
    EXPECT_EQ(b.heard()[0].type, 1u);
    EXPECT_EQ(b.heard()[0].ssrc, 0x5151u);
    EXPECT_EQ(b.heard()[0].from, media());
    // Nothing came back to the speaker.
    EXPECT_TRUE(a.heard().empty());
    EXPECT_EQ(a.endpoint().pendingCount(), 0u);
    // The end packets that followed the first one closed nothing new and
    // raised nothing.
    EXPECT_EQ(b.endpoint().pendingCount(), 0u);
    // Heartbeat replies were dropped before parsing, and heartbeats were
    // never relayed.
    EXPECT_FALSE(log.contains("]rtp protocol parse failed, rtp version=" + std::string(1, '\0')));
    EXPECT_EQ(log.count(", len=16"), 0u);
}

TEST_F(RelayTest, ACallSpurtReachesTheCalledUserOnly) {
    VoiceClient a(1, media(1)), b(2, media(1)), c(3, media(1));
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    ASSERT_TRUE(known(a, 1) && known(b, 1) && known(c, 1));

    const SpurtIds ids{1, 2, 0, 0x0C0C};
    const auto voice = voicePayloads(3);
    a.talk(ids, voice);
    EXPECT_EQ(withoutTimes(b.hearSpurt()), expectedSpurt(ids, voice));
    const std::string bAt = relay.memberAddress(2, media(1).port());
    for (const auto& r : relay.log()) {
        if (r.kind == "rtp") {
            EXPECT_EQ(r.to, std::vector<std::string>{bAt});
        }
    }
    EXPECT_TRUE(c.heard().empty());
}

// Datagrams from strangers raise nothing; hostile ones are logged and
// dropped; the next real spurt is heard as ever.
TEST_F(RelayTest, StrangersAndHostileDatagramsChangeNothing) {
    signal.setMembers(kGroup, {1, 2});
    VoiceClient a(1, media()), b(2, media());
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(known(a) && known(b));
    const uint16_t port = media().port();

    const SpurtIds fake{66, kGroup, 1, 0x6666};
    relay.inject("2", hex(wire(voicePacket(fake, 0, "fake"))), true, port);
    const struct {
        const char* name;
        std::string datagram;
        std::string line;
    } hostile[] = {
        {"short", unhex("9060000100"), "]rtp protocol parse failed, len=5"},
        {"version 1", unhex("40600001 00000000 00000001"),
         "]rtp protocol parse failed, rtp version=" + std::string(1, '\x01')},
        {"extension past the end", unhex("90600001 00000000 00000001 0000ffff"),
         "]rtp protocol parse failed, pktlen=16, pading=0, offset=262156"},
        {"CSRC count past the end", unhex("9f600001 00000000 00000001"),
         "]rtp protocol parse failed, extension header beyond packet, len=12, offset=72"},
        {"padding past the header", unhex("a0600001 00000000 00000001 ff"),
         "]rtp protocol parse failed, pktlen=13, pading=255, offset=12"},
        {"oversized", std::string(1500, '\x90'), ""},
    };
    for (const auto& h : hostile) {
        relay.inject("2", hex(h.datagram), false, port);
    }

    const SpurtIds ids{1, kGroup, 1, 0x1111};
    const auto voice = voicePayloads(2);
    a.talk(ids, voice);
    EXPECT_EQ(withoutTimes(b.hearSpurt()), expectedSpurt(ids, voice));
    for (const auto& h : hostile) {
        if (!h.line.empty()) {
            EXPECT_TRUE(log.contains(h.line, "error")) << h.name;
        }
    }
    ASSERT_EQ(b.heard().size(), 1u);
    EXPECT_EQ(b.heard()[0].ssrc, 0x1111u);
    EXPECT_EQ(log.countContaining("]UdpEndPoint drop datagram of a stranger, remoteaddr " +
                                  relay.address() + ":"),
              1u);
    EXPECT_EQ(b.endpoint().pendingCount(), 0u);
}

// What the relay repeats or swaps is taken once and in order: a repeat is
// dropped, a packet that came late goes back to its place. Lost start
// packets: the first voice packet raises the spurt. Swapped pairs: the
// later packet of each comes first and the earlier one goes before it; the
// spurt ends with the first end packet that arrives, so the last voice
// packet, which it overtook, is lost. The relay holds each first copy until
// its partner comes: with its default hold of 0.1 s, a copy that waited
// longer (the talker or the relay held up by the machine's load) went out
// alone, the pairs after it shifted by one, and the last voice packet came
// before the end packet and was rightly heard.
TEST_F(RelayTest, RepeatedAndOvertakenPacketsAreTakenOnceAndInOrder) {
    signal.setMembers(kGroup, {1, 2});
    VoiceClient a(1, media()), b(2, media());
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(known(a) && known(b));
    const struct {
        const char* name;
        QJsonObject faults;
        std::vector<uint16_t> heard;
    } cases[] = {
        {"start packets lost, every packet twice",
         {{"drop_burst", 3}, {"duplicate", true}, {"reorder", false}},
         {3, 4, 5, 6, 7, 8}},
        {"every two swapped",
         {{"duplicate", false}, {"reorder", true}, {"reorder_hold_ms", QJsonValue()}},
         {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    auto relayed = [&] {
        size_t n = 0;
        for (const auto& r : relay.log()) {
            n += r.kind == "rtp";
        }
        return n;
    };
    uint32_t ssrc = 0x2222;
    size_t sent = 0;
    for (const auto& c : cases) {
        relay.configure(c.faults);
        a.talk({1, kGroup, 1, ssrc++}, voicePayloads(6));
        std::vector<uint16_t> heard;
        for (const std::string& d : b.hearSpurt()) {
            heard.push_back(received(d)->sequence);
        }
        EXPECT_EQ(heard, c.heard) << c.name;
        // The next faults apply to the next spurt only.
        sent += 3 + 6 + 3;
        ASSERT_TRUE(eventually([&] { return relayed() == sent; }));
    }
    EXPECT_EQ(b.heard().size(), 2u);
    EXPECT_EQ(b.endpoint().pendingCount(), 0u);
}

TEST(EndPointManagerThread, EndpointsAreDestroyedOnEventLoop) {
    LogCapture& log = LogCapture::instance();
    log.clear();
    EndPointManager mgr;
    ASSERT_TRUE(eventually([&] { return log.threadOf("]event loop start") != 0; }));
    const size_t loopThread = log.threadOf("]event loop start");
    ASSERT_NE(loopThread, 0u);
    UdpPeer server;
    auto ep = mgr.createEndpoint(server.address().port());
    ASSERT_NE(ep, nullptr);
    const std::string line = "]UdpEndPoint destroy, port:" + std::to_string(ep->localPort());
    // A transaction on another thread still holds it when the session lets go.
    std::thread holder([held = ep]() mutable { held.reset(); });
    mgr.releaseEndpoint(ep);
    ep.reset();
    holder.join();
    EXPECT_TRUE(eventually([&] { return log.threadOf(line) != 0; }));
    EXPECT_EQ(log.threadOf(line), loopThread);
}

// The last reference may go inside the endpoint's own receive step (a
// session let go while its datagram is handed over): the endpoint finishes
// that step and is destroyed afterwards, still on "event_loop".
TEST(EndPointManagerThread, ALastReferenceDroppedInTheHandOverIsSafe) {
    LogCapture& log = LogCapture::instance();
    EndPointManager mgr;
    UdpPeer server;
    auto ep = mgr.createEndpoint(server.address().port());
    ASSERT_NE(ep, nullptr);
    ep->addHeartBeat(
        EptHeartBeat(server.address().ip(), server.address().port(), sessionHeartbeat(9)));
    const uint16_t port = ep->localPort();
    const std::string line = "]UdpEndPoint destroy, port:" + std::to_string(port);
    mgr.releaseEndpoint(ep);
    std::shared_ptr<UdpEndPoint> held = std::move(ep);  // touched on "event_loop" only now
    mgr.setIncomingTrigger([&held](uint32_t, uint32_t, uint32_t, uint32_t, const NetAddress&,
                                   const UdpEndPoint*) { held.reset(); });
    server.sendTo(NetAddress("127.0.0.1", port), wire(voicePacket({}, 0, "last")));
    EXPECT_TRUE(eventually([&] { return log.contains(line); }));
    mgr.setIncomingTrigger(nullptr);
}

TEST(EndPointManagerThread, TheProcessManagerRunsEventLoop) {
    LogCapture& log = LogCapture::instance();
    EndPointManager* mgr = EndPointManager::instance();
    EXPECT_EQ(mgr, EndPointManager::instance());
    UdpPeer server;
    auto ep = mgr->createEndpoint(server.address().port());
    ASSERT_NE(ep, nullptr);
    ep->sendRaw(server.address().ip(), server.address().port(), "hello", 5);
    std::string got;
    ASSERT_TRUE(server.receive(&got));
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(log.contains("]event loop start", "info"));
    // Destroyed on "event_loop"; waited for, so that nothing is left to
    // happen there while the test process ends.
    const std::string line = "]UdpEndPoint destroy, port:" + std::to_string(ep->localPort());
    mgr->releaseEndpoint(ep);
    ep.reset();
    EXPECT_TRUE(eventually([&] { return log.contains(line); }));
}

// Threads waking the manager's loop while it runs and drains its command
// pair lose no wake: a wake swallowed by a drain would leave the manager deaf
// to every later one, so an endpoint let go afterwards must still be
// destroyed on "event_loop".
TEST(EndPointManagerThread, WakesFromManyThreadsAreNeverLost) {
    LogCapture& log = LogCapture::instance();
    EndPointManager mgr;
    UdpPeer server;
    auto ep = mgr.createEndpoint(server.address().port());
    ASSERT_NE(ep, nullptr);
    // Long enough for thousands of wakes and drains.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::vector<std::thread> wakers;
    for (int t = 0; t < 4; ++t) {
        wakers.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                mgr.sendCommand(EndPointManager::kCommandWake);
            }
        });
    }
    for (auto& t : wakers) {
        t.join();
    }
    const std::string line = "]UdpEndPoint destroy, port:" + std::to_string(ep->localPort());
    mgr.releaseEndpoint(ep);
    ep.reset();
    EXPECT_TRUE(eventually([&] { return log.contains(line); })) << "the last wake was lost";
}

size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Everything at once under the sanitizers: a writer filling the send queue,
// heartbeats added and removed, endpoints created and dropped from other
// threads, while "event_loop" sends and receives.
TEST(EndPointManagerThread, SendersHeartbeatsAndReleasesRaceSafely) {
    EndPointManager mgr;
    UdpPeer server;
    UdpPeer sink;
    auto ep = mgr.createEndpoint(server.address().port());
    ASSERT_NE(ep, nullptr);
    TimerTrigger trigger(TimerTrigger::kTickMs, false);
    IOQueue q(server.address(), &trigger);
    ASSERT_TRUE(ep->registerSendQueue(&q));
    const size_t descriptors = openDescriptors();

    constexpr int kPackets = 2000;
    std::atomic<int> got{0};
    std::atomic<bool> done{false};
    // The reader gives up when nothing comes for a while: packets left in the
    // queue by a lost wake of the loop.
    std::atomic<bool> readerEnded{false};
    std::thread reader([&] {
        std::string d;
        while (got < kPackets && server.receive(&d)) {
            ++got;
        }
        readerEnded = true;
    });
    std::thread writer([&] {
        for (int i = 0; i < kPackets && !readerEnded; ++i) {
            q.ioq_write(std::make_shared<Transmittable>(
                            server.address(), voicePacket({}, static_cast<uint16_t>(i), "pcm")),
                        false);
            while (i - got > 200 && !readerEnded) {
                std::this_thread::yield();  // keep within the reader's buffer
            }
        }
    });
    // Each added heartbeat is sent at once: they go to the sink, so that the
    // flood cannot crowd the counted packets out of the server's buffer.
    std::thread beats([&] {
        while (!done) {
            ep->addHeartBeat(
                EptHeartBeat(sink.address().ip(), sink.address().port(), sessionHeartbeat(5)));
            ep->removeHeartBeat(sink.address().ip(), sink.address().port());
        }
    });
    std::thread churn([&] {
        // A few only: endpoints dropped faster than the loop destroys them
        // would take it past the descriptors it polls.
        for (uint16_t p = 41000; p < 41020 && !done; ++p) {
            if (auto other = mgr.createEndpoint(p)) {
                other->sendRaw(sink.address().ip(), sink.address().port(), "x", 1);
                mgr.releaseEndpoint(other);
            }
        }
    });
    writer.join();
    reader.join();
    done = true;
    beats.join();
    churn.join();
    EXPECT_EQ(got, kPackets) << "packets were left in the send queue";
    // Every endpoint dropped from another thread is destroyed on the loop,
    // its socket and wake pair closed.
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }))
        << openDescriptors() << " descriptors open, " << descriptors << " before";
    ep->unregisterSendQueue(&q);
}

}  // namespace
