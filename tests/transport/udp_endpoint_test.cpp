// The endpoint's receive and send steps driven directly, with the clock and
// the random draw injected: the manager runs no thread, so the test plays
// the loop thread. Datagrams leave through real sockets on 127.0.0.1.
#include "transport/udp_endpoint.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"
#include "support/event_log.h"
#include "transport/endpoint_manager.h"
#include "transport/log_capture.h"
#include "transport/rtp_packets.h"
#include "transport/udp_peer.h"

using namespace rtptest;

namespace {

const SpurtIds kA{7, 9, 1, 0xA};
const SpurtIds kB{8, 9, 1, 0xB};

std::string heartbeatBytes(uint32_t uin) {
    const auto b = sessionHeartbeat(uin);
    return std::string(b.begin(), b.end());
}

EptHeartBeat heartbeatTo(const NetAddress& target, uint32_t uin = 12345) {
    return EptHeartBeat(target.ip(), target.port(), sessionHeartbeat(uin), 60, 60);
}

struct TriggerCall {
    uint32_t type, src, dst, ssrc;
    NetAddress from;
    const UdpEndPoint* endpoint;
};

std::vector<uint16_t> sequencesIn(IOQueue& q) {
    std::vector<uint16_t> out;
    while (auto item = q.ioq_read()) {
        out.push_back(static_cast<RTPObject*>(item->packet.get())->sequence);
    }
    return out;
}

class EndpointTest : public testing::Test {
protected:
    void SetUp() override {
        log.clear();
        ep = mgr.createEndpoint(server.address().port());
        ASSERT_NE(ep, nullptr);
        mgr.setIncomingTrigger([this](uint32_t type, uint32_t src, uint32_t dst, uint32_t ssrc,
                                      const NetAddress& from, const UdpEndPoint* endpoint) {
            calls.push_back({type, src, dst, ssrc, from, endpoint});
            if (onTrigger) {
                onTrigger(ssrc);
            }
        });
        ep->addHeartBeat(heartbeatTo(server.address()));
        ep->flush();
        std::string first;
        ASSERT_TRUE(server.receive(&first));
        ASSERT_EQ(first, heartbeatBytes(12345));
    }

    void deliver(const std::string& datagram, const NetAddress& from) {
        ep->onDatagram(nullptr, datagram.data(), datagram.size(), from);
    }
    void deliver(const std::string& datagram) { deliver(datagram, server.address()); }

    // Delivers one datagram a millisecond later and tells whether it counted
    // as media.
    bool countsAsMedia(const std::string& datagram, const NetAddress& from) {
        now += 1;
        deliver(datagram, from);
        return mgr.shared()->lastMediaMs == now;
    }

    // The talkers of a table's next row are new ones (a new press has a new
    // SSRC): what the endpoint kept of this row's spurts, their packets and
    // turns and what their queues took, is forgotten.
    void nextRow() { now += LetGoSpurts::kMemoryMs + 1; }

    // A heard spurt as the incoming trigger raises one: its queue with its
    // matcher.
    struct Heard {
        SsrcMatcher matcher;
        IOQueue queue;
    };
    // The trigger raises a spurt for every SSRC that refuses() does not
    // refuse, when the endpoint takes its queue; heard gets them in order.
    void raiseOnTrigger(std::vector<std::unique_ptr<Heard>>& heard,
                        std::function<bool(uint32_t)> refuses = {}) {
        onTrigger = [this, &heard, refuses](uint32_t ssrc) {
            if (refuses && refuses(ssrc)) {
                return;
            }
            auto h = std::unique_ptr<Heard>(
                new Heard{SsrcMatcher(ssrc), IOQueue(server.address(), &trigger)});
            h->queue.setMatcher(&h->matcher);
            if (ep->registerRecvQueue(&h->queue)) {
                heard.push_back(std::move(h));
            }
        };
    }

    LogCapture& log = LogCapture::instance();
    // Ticks only when a test says so; the queues' write time-outs count on it.
    TimerTrigger trigger{TimerTrigger::kTickMs, false};
    int64_t now = 100000;
    float draw = 0.0f;
    EndPointManager mgr{{[this] { return now; }, [this] { return draw; }, false}};
    UdpPeer server;
    std::shared_ptr<UdpEndPoint> ep;
    std::vector<TriggerCall> calls;
    std::function<void(uint32_t)> onTrigger;
};

// An empty datagram from the media peer, sent as real traffic sends it,
// changes nothing: it never counts as media. A stranger's packet sent after it
// is the sign that the loop has dealt with it.
TEST_F(EndpointTest, AnEmptyDatagramChangesNothing) {
    UdpPeer stranger;
    std::thread loop([&] { mgr.loop()->run(); });
    const NetAddress to("127.0.0.1", ep->localPort());
    server.sendTo(to, "");
    stranger.sendTo(to, wire(voicePacket(kA, 1, "ab")));
    const std::string sign =
        "]UdpEndPoint drop datagram of a stranger, remoteaddr " + stranger.address().toString();
    EXPECT_TRUE(eventually([&] { return log.contains(sign); }));
    mgr.sendCommand(EndPointManager::kCommandStop);
    loop.join();
    EXPECT_EQ(mgr.shared()->lastMediaMs, 0);
    EXPECT_EQ(ep->pendingCount(), 0u);
    EXPECT_EQ(log.countContaining("]rtp protocol parse failed"), 0u);
}

// Which datagrams of a row count: repeats of an end packet are dropped, any
// other datagram passes, voice packets of 128 bytes included.
TEST_F(EndpointTest, RepeatedEndPacketsAreDroppedAndNothingElse) {
    const std::string end = wire(endPacket(kA, 10));
    const std::string endB = wire(endPacket(kB, 10));
    const std::string voice128 = wire(voicePacket(kA, 3, std::string(100, 'v')));
    const std::string junk20(20, '\x55');
    ASSERT_EQ(voice128.size(), 128u);
    const struct {
        const char* name;
        std::vector<std::string> row;
        std::vector<bool> counted;
    } cases[] = {
        {"three end packets", {end, end, end}, {true, false, false}},
        {"end, 20 bytes, end", {end, junk20, end}, {true, true, true}},
        {"three quiet voice packets", {voice128, voice128, voice128}, {true, true, true}},
        {"end packets of two spurts", {end, endB, end}, {true, true, true}},
    };
    for (const auto& c : cases) {
        deliver(junk20);  // nothing carried over from the case before
        for (size_t i = 0; i < c.row.size(); ++i) {
            EXPECT_EQ(countsAsMedia(c.row[i], server.address()), c.counted[i])
                << c.name << ", datagram " << i;
        }
    }
    // The same end packet from another sender is no repeat: it reaches the
    // stranger check.
    deliver(end);
    deliver(end, NetAddress("127.0.0.9", server.address().port()));
    EXPECT_TRUE(log.contains("]UdpEndPoint drop datagram of a stranger, remoteaddr 127.0.0.9:" +
                             std::to_string(server.address().port())));
}

TEST_F(EndpointTest, HeartbeatRepliesAreMatchedByPortAndDropped) {
    const std::string reply = "\x1f" + std::string(19, '\0');
    const uint16_t port = server.address().port();
    const std::string versionRefused =
        "]rtp protocol parse failed, rtp version=" + std::string(1, '\0');
    // From the target's port, whatever the address: dropped unparsed.
    deliver(reply);
    deliver(reply, NetAddress("127.0.0.77", port));
    EXPECT_FALSE(log.contains(versionRefused));
    // From another port it is a datagram like any other, refused by the
    // version check.
    deliver(reply, NetAddress("127.0.0.1", port + 1));
    EXPECT_TRUE(log.contains(versionRefused, "error"));
    EXPECT_FALSE(log.contains("]udp recv, remoteaddr 127.0.0.1:" + std::to_string(port + 1) +
                              ", len=20"));  // 20-byte datagrams are not logged
    deliver(std::string(21, '\x1f'));
    EXPECT_TRUE(
        log.contains("]udp recv, remoteaddr " + server.address().toString() + ", len=21", "debug"));
}

// Only the media peer's datagrams count as media, which holds the heartbeat
// back, also those that fail to parse; its heartbeat replies do not, and
// nobody else's datagrams ever do.
TEST_F(EndpointTest, OnlyTheMediaPeersDatagramsCountAsMedia) {
    const std::string reply = "\x1f" + std::string(19, '\0');
    const std::string voice = wire(voicePacket(kA, 1, "ab"));
    const uint16_t port = server.address().port();
    const struct {
        const char* name;
        std::string datagram;
        NetAddress from;
        bool counts;
    } cases[] = {
        {"voice from the media peer", voice, server.address(), true},
        {"the media peer's datagram that fails to parse", std::string(21, '\x1f'),
         server.address(), true},
        {"the heartbeat's reply", reply, server.address(), false},
        {"a reply from the peer's port on another address", reply, NetAddress("127.0.0.77", port),
         false},
        {"voice from a stranger", voice, NetAddress("127.0.0.9", 41000), false},
        {"voice from the peer's address on another port", voice,
         NetAddress("127.0.0.1", port + 1), false},
        {"voice from the peer's port on another address", voice, NetAddress("127.0.0.9", port),
         false},
        {"a stranger's datagram that fails to parse", std::string(21, '\x1f'),
         NetAddress("127.0.0.9", 41000), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(countsAsMedia(c.datagram, c.from), c.counts) << c.name;
    }
}

TEST_F(EndpointTest, APacketOfTheHeardSpurtGoesIntoItsQueueOnly) {
    IOQueue q(server.address(), &trigger);
    SsrcMatcher matcher(kA.ssrc);
    q.setMatcher(&matcher);
    ASSERT_TRUE(ep->registerRecvQueue(&q));
    deliver(wire(voicePacket(kA, 1, "ab")));
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(ep->pendingCount(), 0u);
    EXPECT_TRUE(calls.empty());
    ep->unregisterRecvQueue(&q);
    deliver(wire(voicePacket(kA, 2, "ab")));
    EXPECT_EQ(q.size(), 1u);  // an unregistered queue is never written again
}

// What an unmatched packet leads to: a hand-over, a place in pending, both
// or neither. An end packet waits with its spurt but never raises it.
TEST_F(EndpointTest, UnmatchedPacketsAreHandedOverOrKept) {
    auto noExtension = std::make_shared<RTPObject>(nullptr, 14);
    noExtension->payloadType = 96;
    noExtension->payloadLength = 2;
    noExtension->ssrc = 5;
    noExtension->decoded = true;
    auto shortExt = std::make_shared<RTPObject>(nullptr, 12 + 4 + 8 + 2);
    {
        const auto ext = sessionExtension(kA);
        shortExt->setExtension(0, ext.data(), 8);
        shortExt->payloadType = 96;
        shortExt->payloadLength = 2;
        shortExt->ssrc = kA.ssrc;
        shortExt->decoded = true;
    }
    const UdpPeer stranger("127.0.0.1");
    const struct {
        const char* name;
        std::string datagram;
        NetAddress from;
        bool handedOver;
        bool kept;
    } cases[] = {
        {"voice with the session extension", wire(voicePacket(kA, 1, "ab")), server.address(), true,
         true},
        {"start packet", wire(startPacket(kA, 0)), server.address(), true, true},
        {"no extension", wire(noExtension), server.address(), false, true},
        {"extension shorter than the session's", wire(shortExt), server.address(), false, true},
        {"end packet", wire(endPacket(kA, 9)), server.address(), false, true},
        {"from a stranger", wire(voicePacket(kA, 1, "ab")), stranger.address(), false, false},
        {"from the server's address on another port", wire(voicePacket(kA, 1, "ab")),
         NetAddress("127.0.0.1", server.address().port() + 1), false, false},
    };
    for (const auto& c : cases) {
        calls.clear();
        const size_t before = ep->pendingCount();
        deliver(c.datagram, c.from);
        EXPECT_EQ(calls.size(), c.handedOver ? 1u : 0u) << c.name;
        EXPECT_EQ(ep->pendingCount(), before + (c.kept ? 1 : 0)) << c.name;
    }
}

TEST_F(EndpointTest, TheHandOverNamesTheSpurtAndItsSender) {
    deliver(wire(voicePacket({0x80000001, 0xFFFFFFFE, 1, 0xDEADBEEF}, 1, "ab")));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, 1u);
    EXPECT_EQ(calls[0].src, 0x80000001u);
    EXPECT_EQ(calls[0].dst, 0xFFFFFFFEu);
    EXPECT_EQ(calls[0].ssrc, 0xDEADBEEFu);
    EXPECT_EQ(calls[0].from, server.address());
    EXPECT_EQ(calls[0].endpoint, ep.get());
    EXPECT_TRUE(log.contains(
        "]UdpEndPoint may raise a incoming transaction:  type=1 from=2147483649 to=4294967294 "
        "ssrc=3735928559",
        "info"));
}

// The hand-over registers a queue with its matcher installed: the packet
// that raised it and the pending packets of its spurt go in, in order;
// pending packets of another spurt stay out.
TEST_F(EndpointTest, TheRaisingPacketAndItsPendingPredecessorsOpenTheSpurt) {
    IOQueue q(server.address(), &trigger);
    SsrcMatcher matcher(kA.ssrc);
    q.setMatcher(&matcher);
    int refusals = 1;  // the first hand-over finds the slot taken
    onTrigger = [&](uint32_t ssrc) {
        if (ssrc == kA.ssrc && refusals-- <= 0) {
            EXPECT_TRUE(ep->registerRecvQueue(&q));
        }
    };
    deliver(wire(voicePacket(kB, 0, "b")));  // another spurt: stays pending
    deliver(wire(startPacket(kA, 0)));       // refused: pending
    deliver(wire(startPacket(kA, 1)));       // raises the spurt
    deliver(wire(voicePacket(kA, 2, "a")));
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(sequencesIn(q), (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(ep->pendingCount(), 1u);

    // An end packet of spurt B arriving now waits with B's packet and is
    // not handed over; the queue of spurt A is not closed by it.
    deliver(wire(endPacket(kB, 5)));
    EXPECT_TRUE(q.writable());
    EXPECT_EQ(ep->pendingCount(), 2u);
    EXPECT_EQ(calls.size(), 3u);
    deliver(wire(endPacket(kA, 3)));
    EXPECT_FALSE(q.writable());
    EXPECT_EQ(q.closeReason(), EIOQ_REASON_EOF);
    ep->unregisterRecvQueue(&q);
}

// A heard spurt's queue takes each sequence number once and holds its
// packets in order (across the 16-bit wrap): a repeat is dropped, a packet
// overtaken by a later one goes back to its place, one older than the last
// 64 taken is dropped, whether they arrive now or waited in pending.
TEST_F(EndpointTest, RepeatsAreDroppedAndOvertakenPacketsTakeTheirPlace) {
    const struct {
        const char* name;
        std::vector<uint16_t> arriving;
        std::vector<uint16_t> taken;
    } cases[] = {
        {"in order", {3, 4, 5}, {3, 4, 5}},
        {"repeated", {3, 3, 4, 4}, {3, 4}},
        {"overtaken", {4, 3, 5}, {3, 4, 5}},
        {"overtaken twice", {6, 4, 5, 3}, {3, 4, 5, 6}},
        {"overtaken and repeated", {5, 4, 5, 4}, {4, 5}},
        {"across the wrap", {65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
        {"overtaken across the wrap", {0, 65535, 1}, {65535, 0, 1}},
        {"the last 64 taken", {100, 37, 101}, {37, 100, 101}},
        {"older than them", {100, 36, 101}, {100, 101}},
    };
    for (bool waited : {false, true}) {
        for (const auto& c : cases) {
            IOQueue q(server.address(), &trigger);
            SsrcMatcher matcher(kA.ssrc);
            q.setMatcher(&matcher);
            if (!waited) {
                ASSERT_TRUE(ep->registerRecvQueue(&q));
            }
            for (uint16_t seq : c.arriving) {
                deliver(wire(voicePacket(kA, seq, "a")));
            }
            if (waited) {
                ASSERT_TRUE(ep->registerRecvQueue(&q));
            }
            EXPECT_EQ(sequencesIn(q), c.taken) << c.name << (waited ? ", waited" : "");
            EXPECT_EQ(ep->pendingCount(), 0u) << c.name << (waited ? ", waited" : "");
            ep->unregisterRecvQueue(&q);
            nextRow();
        }
    }
    EXPECT_TRUE(log.contains("]UdpEndPoint drop packet taken before or too late, ssrc=" +
                                 std::to_string(kA.ssrc) + ", seq=36",
                             "debug"));

    // Another spurt's packet between a packet and its repeat, which the
    // queue refuses, leaves what it took as it was.
    IOQueue q(server.address(), &trigger);
    SsrcMatcher matcher(kA.ssrc);
    q.setMatcher(&matcher);
    ASSERT_TRUE(ep->registerRecvQueue(&q));
    deliver(wire(voicePacket(kA, 3, "a")));
    deliver(wire(voicePacket(kB, 9, "b")));
    deliver(wire(voicePacket(kA, 3, "a")));
    EXPECT_EQ(sequencesIn(q), (std::vector<uint16_t>{3}));
    ep->unregisterRecvQueue(&q);
}

// Once the queue has taken its spurt's end packet, the spurt's late and
// repeated packets are dropped: they raise nothing and wait nowhere, also
// after the queue is gone, until the spurt is long forgotten. Another
// spurt is heard as ever.
TEST_F(EndpointTest, AnEndedSpurtsLatePacketsAreDropped) {
    IOQueue q(server.address(), &trigger);
    SsrcMatcher matcher(kA.ssrc);
    q.setMatcher(&matcher);
    ASSERT_TRUE(ep->registerRecvQueue(&q));
    deliver(wire(voicePacket(kA, 3, "a")));
    deliver(wire(endPacket(kA, 5)));
    ASSERT_EQ(q.closeReason(), EIOQ_REASON_EOF);
    const std::vector<std::string> late = {
        wire(voicePacket(kA, 4, "a")),  // overtaken by the end packet
        wire(startPacket(kA, 0)),      wire(endPacket(kA, 5)),  // repeats
        wire(voicePacket(kA, 6, "a")),
    };
    auto nothingWaitsOrIsRaised = [&](const char* when) {
        for (const auto& d : late) {
            deliver(d);
        }
        EXPECT_TRUE(calls.empty()) << when;
        EXPECT_EQ(ep->pendingCount(), 0u) << when;
    };
    nothingWaitsOrIsRaised("while its queue drains");
    EXPECT_EQ(q.size(), 1u);
    ep->unregisterRecvQueue(&q);
    ep->raiseWaiting();
    now += EndedSpurts::kMemoryMs;
    nothingWaitsOrIsRaised("after its queue is gone");
    EXPECT_TRUE(log.contains(
        "]UdpEndPoint drop packet of an ended spurt, ssrc=" + std::to_string(kA.ssrc) + ", seq=6",
        "debug"));

    deliver(wire(voicePacket(kB, 0, "b")));
    EXPECT_EQ(calls.size(), 1u);
    now += 1;
    deliver(wire(voicePacket(kA, 7, "a")));
    EXPECT_EQ(calls.size(), 2u) << "forgotten";
}

// A talker whose packets came while another spurt held the receive slot is
// raised from them once the slot is free, also when all of them came,
// its end packet included: its new queue takes them in order and is ended
// at once. While the slot is taken his packets only wait: none is handed
// over (the registration would be refused), and the wait is told once, not
// as an error. Nothing else is raised, and a loop pass without a freed slot
// raises nothing.
TEST_F(EndpointTest, AWaitingSpurtIsRaisedOnceTheSlotIsFree) {
    IOQueue first(server.address(), &trigger);
    SsrcMatcher matcherA(kA.ssrc);
    first.setMatcher(&matcherA);
    IOQueue waiting(server.address(), &trigger);
    SsrcMatcher matcherB(kB.ssrc);
    waiting.setMatcher(&matcherB);
    onTrigger = [&](uint32_t ssrc) {
        if (ssrc == kB.ssrc) {
            ep->registerRecvQueue(&waiting);
        }
    };
    ASSERT_TRUE(ep->registerRecvQueue(&first));
    deliver(wire(startPacket(kB, 0)));
    deliver(wire(voicePacket(kB, 1, "b")));
    deliver(wire(voicePacket(kB, 2, "b")));
    deliver(wire(endPacket(kB, 3)));
    ASSERT_EQ(ep->pendingCount(), 4u);
    EXPECT_TRUE(calls.empty()) << "nothing is handed over while the slot is taken";
    ep->raiseWaiting();
    EXPECT_TRUE(calls.empty()) << "nor raised";
    EXPECT_EQ(log.count("]UdpEndPoint spurt waits for the receive queue, ssrc=" +
                            std::to_string(kB.ssrc) + ", from " + server.address().toString(),
                        "info"),
              1u);
    EXPECT_EQ(log.countContaining("|error|"), 0u);

    ep->unregisterRecvQueue(&first);
    ep->raiseWaiting();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.back().ssrc, kB.ssrc);
    EXPECT_EQ(calls.back().src, kB.srcId);
    EXPECT_EQ(calls.back().from, server.address());
    EXPECT_EQ(waiting.closeReason(), EIOQ_REASON_EOF);
    EXPECT_EQ(sequencesIn(waiting), (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(ep->pendingCount(), 0u);
    ep->raiseWaiting();
    EXPECT_EQ(calls.size(), 1u);
    ep->unregisterRecvQueue(&waiting);
    ep->raiseWaiting();
    EXPECT_EQ(calls.size(), 1u) << "nothing waits";
}

// Two talkers waited while another spurt was heard. Once the slot is free
// the one who waited longest is raised; when the trigger does not raise him
// (it registers no queue), the next one is, and he waits on until that one
// is gone.
TEST_F(EndpointTest, WaitingSpurtsAreRaisedLongestWaitingFirstUntilOneIs) {
    const SpurtIds kC{6, 9, 1, 0xC};
    std::vector<std::unique_ptr<Heard>> heard;
    bool refuseB = false;
    raiseOnTrigger(heard, [&](uint32_t ssrc) { return refuseB && ssrc == kB.ssrc; });
    // Lets the heard spurt go and tells which spurts were handed over.
    auto slotFreed = [&] {
        ep->unregisterRecvQueue(&heard.back()->queue);
        calls.clear();
        ep->raiseWaiting();
        std::vector<uint32_t> handedOver;
        for (const TriggerCall& call : calls) {
            handedOver.push_back(call.ssrc);
        }
        return handedOver;
    };
    const struct {
        bool refuseB;
        std::vector<uint32_t> handedOver;
        uint32_t raised, next;
    } cases[] = {{false, {kB.ssrc}, kB.ssrc, kC.ssrc},
                 {true, {kB.ssrc, kC.ssrc}, kC.ssrc, kB.ssrc}};
    for (const auto& c : cases) {
        heard.clear();
        onTrigger(kA.ssrc);
        deliver(wire(voicePacket(kB, 10, "b")));
        deliver(wire(voicePacket(kC, 20, "c")));
        deliver(wire(voicePacket(kB, 11, "b")));
        deliver(wire(voicePacket(kC, 21, "c")));
        refuseB = c.refuseB;
        EXPECT_EQ(slotFreed(), c.handedOver) << "refuseB " << c.refuseB;
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard.back()->matcher.ssrc(), c.raised);
        EXPECT_EQ(heard.back()->queue.size(), 2u);
        EXPECT_EQ(ep->pendingCount(), 2u) << "the other one waits on";

        refuseB = false;
        EXPECT_EQ(slotFreed(), std::vector<uint32_t>{c.next});
        EXPECT_EQ(heard.back()->queue.size(), 2u);
        EXPECT_EQ(ep->pendingCount(), 0u);
        ep->unregisterRecvQueue(&heard.back()->queue);
        nextRow();
    }
}

// A new talker's packet handled after the heard spurt let the slot go and
// before the loop raised the talkers who waited for it takes his turn behind
// them: the one who waited is raised first, and the new one waits.
TEST_F(EndpointTest, ANewTalkerAfterTheSlotIsFreedWaitsBehindTheOlderWaiters) {
    const SpurtIds kC{6, 9, 1, 0xC};
    std::vector<std::unique_ptr<Heard>> heard;
    raiseOnTrigger(heard);
    onTrigger(kA.ssrc);
    deliver(wire(voicePacket(kB, 10, "b")));
    deliver(wire(voicePacket(kB, 11, "b")));
    ep->unregisterRecvQueue(&heard.back()->queue);
    deliver(wire(voicePacket(kC, 20, "c")));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard.back()->matcher.ssrc(), kB.ssrc) << "the new talker went first";
    EXPECT_EQ(heard.back()->queue.size(), 2u);
    EXPECT_EQ(ep->pendingCount(), 1u) << "the new talker waits";
    EXPECT_EQ(log.count("]UdpEndPoint spurt waits for the receive queue, ssrc=" +
                            std::to_string(kC.ssrc) + ", from " + server.address().toString(),
                        "info"),
              1u);
    ep->raiseWaiting();
    EXPECT_EQ(heard.size(), 2u) << "the loop's own pass raises nobody again";
    ep->unregisterRecvQueue(&heard.back()->queue);
    ep->raiseWaiting();
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard.back()->matcher.ssrc(), kC.ssrc);
    for (auto& h : heard) {
        ep->unregisterRecvQueue(&h->queue);
    }
}

// Waiting talkers are offered once for each time the slot is freed: one
// whom the trigger does not raise (it registers no queue) is not handed over
// again at every later pass of the loop, but when the slot is freed again.
TEST_F(EndpointTest, WaitingTalkersAreRaisedOnceEachTimeTheSlotIsFreed) {
    IOQueue first(server.address(), &trigger);
    SsrcMatcher matcherA(kA.ssrc);
    first.setMatcher(&matcherA);
    ASSERT_TRUE(ep->registerRecvQueue(&first));
    deliver(wire(voicePacket(kB, 10, "b")));
    deliver(wire(voicePacket(kB, 11, "b")));
    ep->unregisterRecvQueue(&first);
    ep->raiseWaiting();
    EXPECT_EQ(calls.size(), 1u);
    for (int pass = 0; pass < 3; ++pass) {
        ep->flush();
        ep->raiseWaiting();
    }
    EXPECT_EQ(calls.size(), 1u) << "handed over again without a freed slot";
    ASSERT_TRUE(ep->registerRecvQueue(&first));
    ep->unregisterRecvQueue(&first);
    ep->raiseWaiting();
    EXPECT_EQ(calls.size(), 2u);
}

// A talker who waited while the listener's device stalled keeps his turn
// once the device plays again: nobody is handed over while the gate says no
// (a heard spurt raised then would only stall again), a new talker's packet
// that comes first afterwards waits behind him, and one who has said all he
// had to say meanwhile is raised from what waited at the heartbeat's tick.
TEST_F(EndpointTest, TalkersWhoWaitedThroughADeviceStallKeepTheirTurn) {
    const SpurtIds kC{6, 9, 1, 0xC};
    const struct {
        const char* name;
        bool newTalkerComes;
    } cases[] = {{"ANewTalkerComesFirst", true}, {"NoPacketComesAfterTheStall", false}};
    bool stalled = false;
    mgr.setIncomingGate([&] { return !stalled; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Heard>> heard;
        // The trigger refuses as a heard spurt does on a stalled device.
        raiseOnTrigger(heard, [&](uint32_t) { return stalled; });
        onTrigger(kA.ssrc);
        deliver(wire(voicePacket(kB, 10, "b")));
        deliver(wire(voicePacket(kB, 11, "b")));
        // The device stalls: A's spurt ends while B waits.
        stalled = true;
        const size_t handedOver = calls.size();
        ep->unregisterRecvQueue(&heard.back()->queue);
        ep->raiseWaiting();
        deliver(wire(voicePacket(kB, 12, "b")));
        if (!c.newTalkerComes) {
            deliver(wire(endPacket(kB, 13)));  // B let go while the device stalled
        }
        ep->onHeartbeatTimer();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(calls.size(), handedOver) << "handed over while the gate said no";
        // The device asks for audio again.
        stalled = false;
        if (c.newTalkerComes) {
            deliver(wire(voicePacket(kC, 20, "c")));
        } else {
            ep->onHeartbeatTimer();
        }
        ASSERT_EQ(heard.size(), 2u) << "nobody was raised";
        EXPECT_EQ(heard.back()->matcher.ssrc(), kB.ssrc) << "B waited longest";
        onTrigger = {};
        for (auto& h : heard) {
            ep->unregisterRecvQueue(&h->queue);
        }
        ep->raiseWaiting();
        nextRow();
    }
    mgr.setIncomingGate({});
}

// Talkers who begin while the device stalls, with no spurt ended by it,
// wait too, and are raised in the order they came.
TEST_F(EndpointTest, TalkersWhoBeginWhileTheDeviceStallsAreRaisedInTheirOrder) {
    const SpurtIds kC{6, 9, 1, 0xC};
    bool stalled = true;
    mgr.setIncomingGate([&] { return !stalled; });
    std::vector<std::unique_ptr<Heard>> heard;
    raiseOnTrigger(heard, [&](uint32_t) { return stalled; });
    deliver(wire(voicePacket(kB, 10, "b")));
    deliver(wire(voicePacket(kC, 20, "c")));
    deliver(wire(voicePacket(kC, 21, "c")));
    deliver(wire(voicePacket(kB, 11, "b")));
    EXPECT_TRUE(calls.empty()) << "handed over while the gate said no";
    stalled = false;
    deliver(wire(voicePacket(kC, 22, "c")));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard.back()->matcher.ssrc(), kB.ssrc) << "B came first";
    EXPECT_EQ(sequencesIn(heard.back()->queue), (std::vector<uint16_t>{10, 11}));
    onTrigger = {};
    ep->unregisterRecvQueue(&heard.back()->queue);
    mgr.setIncomingGate({});
}

// Packets sent every 200 ms from from to to (ms), as a talker's.
std::vector<int64_t> every200ms(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t t = from; t <= to; t += 200) {
        out.push_back(t);
    }
    return out;
}

// Two talkers who begin while the listener's device stalls longer than
// packets are kept (kPendingMaxAgeMs) are raised in the order they began,
// with what is kept of the first: the second talker's oldest packet kept can
// be older than the first one's, whose older packets went first. A talker
// keeps his turn through a gap in his packets that took everything he sent
// before it while he talks on, and loses it when he has sent nothing for
// kWaitingTurnMs. The device plays again at the heartbeat's tick, or with
// the next packet, the other talker's.
TEST_F(EndpointTest, TalkersWhoWaitThroughALongStallAreRaisedInTheOrderTheyCame) {
    const struct {
        const char* name;
        std::vector<int64_t> a, b;  // when A's and B's packets come, ms into the stall
        int64_t playsAgain;
        bool aFirst;
    } cases[] = {
        {"A and B 150 ms apart, a 3.1 s stall", every200ms(0, 3000), every200ms(150, 2950), 3100,
         true},
        {"all A sent before a gap is gone, and he talks on",
         [] {
             auto a = every200ms(2600, 3000);
             a.insert(a.begin(), 0);
             return a;
         }(),
         every200ms(150, 2950), 3100, true},
        {"A silent for longer than his turn is kept",
         [] {
             auto a = every200ms(4200, 4600);
             a.insert(a.begin(), 0);
             return a;
         }(),
         every200ms(150, 4550), 4700, false},
    };
    bool stalled = true;
    mgr.setIncomingGate([&] { return !stalled; });
    uint32_t ssrc = 0x100;
    for (const auto& c : cases) {
        for (const bool byTick : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (byTick ? ", at the tick" : ", with a packet"));
            const SpurtIds a{7, 9, 1, ssrc++};
            const SpurtIds b{8, 9, 1, ssrc++};
            const int64_t start = now;
            struct Sent {
                int64_t at;
                const SpurtIds* talker;
                uint16_t seq;
            };
            std::vector<Sent> sent;
            for (size_t i = 0; i < c.a.size(); ++i) {
                sent.push_back({c.a[i], &a, static_cast<uint16_t>(i)});
            }
            for (size_t i = 0; i < c.b.size(); ++i) {
                sent.push_back({c.b[i], &b, static_cast<uint16_t>(i)});
            }
            std::stable_sort(sent.begin(), sent.end(),
                             [](const Sent& x, const Sent& y) { return x.at < y.at; });
            std::vector<std::unique_ptr<Heard>> heard;
            raiseOnTrigger(heard);
            calls.clear();
            stalled = true;
            for (const Sent& p : sent) {
                now = start + p.at;
                deliver(wire(voicePacket(*p.talker, p.seq, "v")));
            }
            ASSERT_TRUE(calls.empty()) << "handed over while the gate said no";

            now = start + c.playsAgain;
            stalled = false;
            const SpurtIds& first = c.aFirst ? a : b;
            const SpurtIds& other = c.aFirst ? b : a;
            if (byTick) {
                ep->onHeartbeatTimer();
            } else {
                deliver(wire(voicePacket(other, 999, "v")));
            }
            ASSERT_EQ(heard.size(), 1u) << "nobody was raised";
            EXPECT_EQ(heard[0]->matcher.ssrc(), first.ssrc) << "the other talker went first";
            // What was kept of him: his packets of the last kPendingMaxAgeMs.
            std::vector<uint16_t> kept;
            for (const Sent& p : sent) {
                if (p.talker == &first && c.playsAgain - p.at <= UdpEndPoint::kPendingMaxAgeMs) {
                    kept.push_back(p.seq);
                }
            }
            EXPECT_EQ(sequencesIn(heard[0]->queue), kept);

            onTrigger = {};
            ep->unregisterRecvQueue(&heard[0]->queue);
            ep->raiseWaiting();
            now += 10 * UdpEndPoint::kWaitingTurnMs;
        }
    }
    mgr.setIncomingGate({});
}

// A talker who was raised and let go while he talks on (his heard spurt
// ended as the device stalled again) waits anew, behind a talker who has
// waited since before he was let go: whether he was raised from his wait or
// directly by a packet of his (an earlier one was not raised and has gone
// from pending, while his turn was kept). Once his turn comes, what he said
// after he was let go is heard, and only that: a late copy of a packet his
// first queue took is not heard again.
TEST_F(EndpointTest, ATalkerLetGoWhileHeTalksOnWaitsBehindThoseWhoWaitedBefore) {
    const struct {
        const char* name;
        bool raisedDirectly;
        bool lateCopy;  // a copy of his last packet heard comes after he was let go
    } cases[] = {
        {"raised from his wait", false, false},
        {"raised directly", true, false},
        {"a late copy of a packet heard", false, true},
    };
    bool stalled = false;
    mgr.setIncomingGate([&] { return !stalled; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<Heard>> heard;
        bool refuseA = false;
        raiseOnTrigger(heard, [&](uint32_t ssrc) { return refuseA && ssrc == kA.ssrc; });
        const int64_t start = now;
        uint16_t seqA = 0;
        if (c.raisedDirectly) {
            // Not raised (the device did not play yet, as the trigger found).
            refuseA = true;
            deliver(wire(voicePacket(kA, seqA++, "a")));
            refuseA = false;
            now = start + UdpEndPoint::kPendingMaxAgeMs + 100;
            deliver(wire(voicePacket(kA, seqA++, "a")));
            ASSERT_EQ(heard.size(), 1u) << "A was not raised by his packet";
            now += 50;
            deliver(wire(voicePacket(kB, 0, "b")));
        } else {
            stalled = true;
            deliver(wire(voicePacket(kA, seqA++, "a")));
            now = start + 150;
            deliver(wire(voicePacket(kB, 0, "b")));
            now = start + 200;
            stalled = false;
            ep->onHeartbeatTimer();
            ASSERT_EQ(heard.size(), 1u);
        }
        ASSERT_EQ(heard[0]->matcher.ssrc(), kA.ssrc) << "A came first";
        const int64_t heardAt = now;
        now = heardAt + 200;
        const uint16_t lastHeard = seqA;
        deliver(wire(voicePacket(kA, lastHeard, "a")));
        now = heardAt + 300;
        stalled = true;
        ep->unregisterRecvQueue(&heard[0]->queue);
        now = heardAt + 400;
        if (c.lateCopy) {
            deliver(wire(voicePacket(kA, lastHeard, "a")));
        }
        deliver(wire(voicePacket(kA, ++seqA, "a")));
        now = heardAt + 500;
        stalled = false;
        ep->onHeartbeatTimer();
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard[1]->matcher.ssrc(), kB.ssrc) << "B waited longer";
        ep->unregisterRecvQueue(&heard[1]->queue);
        ep->raiseWaiting();
        ASSERT_EQ(heard.size(), 3u);
        EXPECT_EQ(heard[2]->matcher.ssrc(), kA.ssrc);
        if (c.lateCopy) {
            deliver(wire(voicePacket(kA, lastHeard, "a")));  // and once he is heard again
        }
        EXPECT_EQ(sequencesIn(heard[2]->queue), std::vector<uint16_t>{seqA})
            << "what A said after he was let go, once";
        onTrigger = {};
        ep->unregisterRecvQueue(&heard[2]->queue);
        ep->raiseWaiting();
        if (c.lateCopy) {
            // Let go again, with nobody waiting and the device playing.
            const size_t handedOver = calls.size();
            deliver(wire(voicePacket(kA, lastHeard, "a")));
            EXPECT_EQ(calls.size(), handedOver) << "a late copy raised him again";
            EXPECT_EQ(ep->pendingCount(), 0u);
        }
        nextRow();
    }
    mgr.setIncomingGate({});
}

// Once the session lets go of the endpoint (endReceiving), the heard spurt's
// queue is closed with what it holds, what waited is dropped, and nothing
// that comes afterwards is offered, kept or handed over: whether the release
// comes between two packets, while the loop handles a packet (it asks the
// gate before it hands one over), or while it hands over the talkers who
// waited (inside the trigger for the first of them).
TEST_F(EndpointTest, NothingIsOfferedKeptOrHandedOverOnceReceivingEnded) {
    const SpurtIds kC{6, 9, 1, 0xC};
    const SpurtIds kD{5, 9, 1, 0xD};
    enum class Release { kBetweenPackets, kInTheGate, kInTheTrigger };
    const struct {
        const char* name;
        bool slotFreed;  // the heard spurt let the slot go before the release
        Release release;
    } cases[] = {
        {"between two packets, a spurt heard", false, Release::kBetweenPackets},
        {"between two packets, the slot just freed", true, Release::kBetweenPackets},
        {"while the loop handles a packet", true, Release::kInTheGate},
        {"while the loop hands over the talkers who waited", true, Release::kInTheTrigger},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpPeer media;
        const auto endpoint = mgr.createEndpoint(media.address().port());
        ASSERT_NE(endpoint, nullptr);
        endpoint->addHeartBeat(heartbeatTo(media.address()));
        auto deliverTo = [&](const std::shared_ptr<RTPObject>& packet) {
            const std::string d = wire(packet);
            endpoint->onDatagram(nullptr, d.data(), d.size(), media.address());
        };
        bool ended = false;
        auto release = [&] {
            if (!ended) {
                ended = true;
                endpoint->endReceiving();
            }
        };
        size_t handedOverAfter = 0;
        std::vector<std::unique_ptr<Heard>> heard;
        onTrigger = [&](uint32_t ssrc) {
            if (ended) {
                ++handedOverAfter;
            }
            if (c.release == Release::kInTheTrigger && ssrc == kB.ssrc) {
                release();
                return;
            }
            auto h = std::unique_ptr<Heard>(
                new Heard{SsrcMatcher(ssrc), IOQueue(media.address(), &trigger)});
            h->queue.setMatcher(&h->matcher);
            if (endpoint->registerRecvQueue(&h->queue)) {
                heard.push_back(std::move(h));
            }
        };
        bool releaseDue = false;
        mgr.setIncomingGate([&] {
            if (releaseDue && c.release == Release::kInTheGate) {
                release();
            }
            return true;
        });
        deliverTo(voicePacket(kA, 1, "a"));
        deliverTo(voicePacket(kA, 2, "a"));
        deliverTo(voicePacket(kB, 10, "b"));
        deliverTo(voicePacket(kC, 20, "c"));
        ASSERT_EQ(heard.size(), 1u);
        IOQueue& queueA = heard[0]->queue;
        ASSERT_EQ(endpoint->pendingCount(), 2u);
        if (c.slotFreed) {
            endpoint->unregisterRecvQueue(&queueA);
        }
        releaseDue = true;
        if (c.release == Release::kBetweenPackets) {
            release();
        }
        // A new talker's packet, handled by the loop before its own pass.
        deliverTo(voicePacket(kD, 30, "d"));
        deliverTo(voicePacket(kA, 3, "a"));
        deliverTo(voicePacket(kB, 11, "b"));
        deliverTo(voicePacket(kC, 21, "c"));
        if (!c.slotFreed) {
            endpoint->unregisterRecvQueue(&queueA);
        }
        endpoint->raiseWaiting();
        endpoint->onHeartbeatTimer();

        ASSERT_TRUE(ended);
        EXPECT_EQ(handedOverAfter, 0u) << "handed over after the release";
        EXPECT_EQ(heard.size(), 1u);
        EXPECT_EQ(endpoint->pendingCount(), 0u) << "kept after the release";
        if (!c.slotFreed) {
            EXPECT_FALSE(queueA.writable());
            EXPECT_EQ(queueA.closeReason(), EIOQ_REASON_EOF);
        }
        EXPECT_EQ(sequencesIn(queueA), (std::vector<uint16_t>{1, 2})) << "offered after it";
        IOQueue late(media.address(), &trigger);
        EXPECT_FALSE(endpoint->registerRecvQueue(&late));
        onTrigger = {};
        mgr.setIncomingGate({});
        mgr.releaseEndpoint(endpoint);
    }
}

TEST_F(EndpointTest, OneReceiveQueueAtATime) {
    deliver(wire(voicePacket(kA, 0, "a")));
    IOQueue first(server.address(), &trigger);
    IOQueue second(server.address(), &trigger);
    SsrcMatcher other(kB.ssrc);
    first.setMatcher(&other);
    ASSERT_TRUE(ep->registerRecvQueue(&first));
    EXPECT_TRUE(first.writable());
    EXPECT_FALSE(ep->registerRecvQueue(&second));
    EXPECT_TRUE(log.contains("]udp register receive queue protocol already exist", "error"));
    EXPECT_FALSE(second.writable());
    EXPECT_EQ(ep->pendingCount(), 1u);

    ep->unregisterRecvQueue(&second);
    EXPECT_TRUE(log.contains("]udp unregister recvq not the same one", "error"));
    deliver(wire(voicePacket(kB, 0, "b")));
    EXPECT_EQ(first.size(), 1u);  // still registered
    ep->unregisterRecvQueue(&first);
    EXPECT_TRUE(ep->registerRecvQueue(&second));
    ep->unregisterRecvQueue(&second);
}

TEST_F(EndpointTest, PendingIsBoundedInCountAndAge) {
    for (int i = 0; i < 70; ++i) {
        deliver(wire(voicePacket(kA, static_cast<uint16_t>(i), "a")));
    }
    EXPECT_EQ(ep->pendingCount(), UdpEndPoint::kPendingMax);
    now += UdpEndPoint::kPendingMaxAgeMs + 1;
    deliver(wire(voicePacket(kA, 70, "a")));
    EXPECT_EQ(ep->pendingCount(), 1u);

    // A registration finds only what is young enough.
    now += UdpEndPoint::kPendingMaxAgeMs + 1;
    IOQueue q(server.address(), &trigger);
    ASSERT_TRUE(ep->registerRecvQueue(&q));
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(ep->pendingCount(), 0u);
    ep->unregisterRecvQueue(&q);
}

// A heard spurt's queue that nobody reads (its spurt waits behind a local
// file, or a flood) holds the newest packets up to its bound.
TEST_F(EndpointTest, TheReceiveQueueIsBounded) {
    IOQueue q(server.address(), &trigger);
    SsrcMatcher matcher(kA.ssrc);
    q.setMatcher(&matcher);
    ASSERT_TRUE(ep->registerRecvQueue(&q));
    const size_t sent = UdpEndPoint::kRecvQueueMax + 10;
    for (size_t i = 0; i < sent; ++i) {
        deliver(wire(voicePacket(kA, static_cast<uint16_t>(i), "a")));
    }
    EXPECT_EQ(q.size(), UdpEndPoint::kRecvQueueMax);
    EXPECT_EQ(sequencesIn(q).front(), 10);
    ep->unregisterRecvQueue(&q);
}

TEST_F(EndpointTest, OneSendQueueAtATimeAndARefusedOneTakesNothing) {
    IOQueue first(server.address(), &trigger);
    IOQueue second(server.address(), &trigger);
    EXPECT_TRUE(ep->registerSendQueue(&first));
    EXPECT_TRUE(first.writable());
    EXPECT_FALSE(ep->registerSendQueue(&second));
    EXPECT_TRUE(log.contains("]register send  ioq  already exist", "error"));
    EXPECT_FALSE(second.writable());

    // The refused queue's owner unregisters it: the registered one stays.
    ep->unregisterSendQueue(&second);
    EXPECT_TRUE(log.contains("]udp unregister sendq  not the same one", "error"));
    ASSERT_TRUE(first.ioq_write(
        std::make_shared<Transmittable>(server.address(), voicePacket(kA, 0, "x")), false));
    ep->flush();
    std::string got;
    ASSERT_TRUE(server.receive(&got));
    EXPECT_EQ(received(got)->sequence, 0);
    ep->unregisterSendQueue(&first);
}

// A send queue unregistered before the loop sent it (a replaced spurt's, its
// end packets just written) leaves what it holds to the endpoint: the next
// flush sends that first, then the next spurt's queue.
TEST_F(EndpointTest, AnUnregisteredSendQueueLeavesItsPacketsToTheEndpoint) {
    std::vector<uint16_t> sent;
    {
        IOQueue replaced(server.address(), &trigger);
        ASSERT_TRUE(ep->registerSendQueue(&replaced));
        for (uint16_t seq : {7, 8}) {
            ASSERT_TRUE(replaced.ioq_write(
                std::make_shared<Transmittable>(server.address(), endPacket(kA, seq)), true));
        }
        ep->unregisterSendQueue(&replaced);
    }
    IOQueue next(server.address(), &trigger);
    ASSERT_TRUE(ep->registerSendQueue(&next));
    ASSERT_TRUE(next.ioq_write(
        std::make_shared<Transmittable>(server.address(), startPacket(kB, 0)), true));
    ep->flush();
    std::string got;
    while (sent.size() < 3 && server.receive(&got)) {
        sent.push_back(received(got)->sequence);
    }
    EXPECT_EQ(sent, (std::vector<uint16_t>{7, 8, 0}));
    ep->unregisterSendQueue(&next);
}

// The same when the endpoint goes before the loop's next wake (the spurt
// that held its last reference was deleted): what it took over goes out
// before its socket closes. No loop runs here, so the last reference
// destroys it at once.
TEST_F(EndpointTest, AnEndpointDestroyedSendsWhatItTookOverFirst) {
    IOQueue replaced(server.address(), &trigger);
    ASSERT_TRUE(ep->registerSendQueue(&replaced));
    for (uint16_t seq : {7, 8, 9}) {
        ASSERT_TRUE(replaced.ioq_write(
            std::make_shared<Transmittable>(server.address(), endPacket(kA, seq)), true));
    }
    ep->unregisterSendQueue(&replaced);
    const uint16_t port = ep->localPort();
    mgr.releaseEndpoint(ep);
    ep.reset();
    ASSERT_TRUE(log.contains("]UdpEndPoint destroy, port:" + std::to_string(port)));
    std::vector<uint16_t> sent;
    std::string got;
    while (sent.size() < 3 && server.receive(&got)) {
        sent.push_back(received(got)->sequence);
    }
    EXPECT_EQ(sent, (std::vector<uint16_t>{7, 8, 9}));
}

// A wake sends raw datagrams first, then the send queue in order, each
// stamped with the send time; an item that cannot be encoded is dropped and
// the ones behind it still go.
TEST_F(EndpointTest, FlushSendsRawDatagramsThenTheQueue) {
    IOQueue q(server.address(), &trigger);
    ASSERT_TRUE(ep->registerSendQueue(&q));
    auto put = [&](const std::shared_ptr<RTPObject>& p, bool skipEof) {
        ASSERT_TRUE(q.ioq_write(std::make_shared<Transmittable>(server.address(), p), skipEof));
    };
    put(startPacket(kA, 0), true);
    auto bad = voicePacket(kA, 1, "bad");
    bad->payloadType = 72;
    put(bad, false);
    put(voicePacket(kA, 2, "ok"), false);
    auto end = endPacket(kA, 3);
    put(end, true);
    ep->sendRaw(server.address().ip(), server.address().port(), "raw!", 4);

    now = 200000;
    const uint32_t before = static_cast<uint32_t>(nowMs());
    ep->flush();
    const uint32_t after = static_cast<uint32_t>(nowMs());
    EXPECT_TRUE(log.contains("]UdpEndPoint: data encode failed", "error"));
    EXPECT_TRUE(log.contains("]send to " + server.address().toString() + ", len=4", "debug"));
    EXPECT_TRUE(log.contains("]send to " + server.address().toString() + ", len=128", "debug"));
    EXPECT_EQ(mgr.shared()->lastMediaMs, 200000);

    std::string got;
    ASSERT_TRUE(server.receive(&got));
    EXPECT_EQ(got, "raw!");
    std::vector<uint16_t> seqs;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(server.receive(&got)) << i;
        auto p = received(got);
        ASSERT_NE(p, nullptr);
        seqs.push_back(p->sequence);
        EXPECT_LE(p->timestamp - before, after - before);
    }
    EXPECT_EQ(seqs, (std::vector<uint16_t>{0, 2, 3}));
    EXPECT_EQ(got.size(), 128u);

    // A wake with an empty queue still counts as media.
    now = 300000;
    ep->flush();
    EXPECT_EQ(mgr.shared()->lastMediaMs, 300000);
    ep->unregisterSendQueue(&q);
}

// However many notifications come, the wake pair never fills (a writer
// never blocks) and none is lost: first a flood while the loop is away, then
// threads notifying while it runs and drains the pair; a wake swallowed by a
// drain would leave the endpoint deaf to every later one, so one more packet
// written afterwards must still go out.
TEST_F(EndpointTest, WakesCoalesceAndNoneIsLost) {
    // Nothing but a wake may send: no heartbeat timer flushes behind it.
    ep->removeHeartBeat(server.address().ip(), server.address().port());
    IOQueue q(server.address(), &trigger);
    ASSERT_TRUE(ep->registerSendQueue(&q));
    for (int i = 0; i < 200000; ++i) {
        ep->onQueueEvent();
    }
    std::thread loop([&] { mgr.loop()->run(); });
    // Long enough for thousands of wakes and drains.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::vector<std::thread> notifiers;
    for (int t = 0; t < 4; ++t) {
        notifiers.emplace_back([&] {
            while (std::chrono::steady_clock::now() < until) {
                ep->onQueueEvent();
            }
        });
    }
    for (auto& t : notifiers) {
        t.join();
    }
    ASSERT_TRUE(q.ioq_write(
        std::make_shared<Transmittable>(server.address(), voicePacket(kA, 42, "x")), false));
    std::string got;
    const bool arrived = server.receive(&got);
    mgr.sendCommand(EndPointManager::kCommandStop);
    loop.join();
    ASSERT_TRUE(arrived) << "the last wake was lost";
    ASSERT_NE(received(got), nullptr);
    EXPECT_EQ(received(got)->sequence, 42);
    ep->unregisterSendQueue(&q);
}

// The manager's command pair is polled in every cycle, however many
// endpoints' descriptors take turns beside it: a stop is taken in the cycle
// it was sent in. A periodic 0 ms timer begins each cycle; it sends the stop
// in the first and counts any cycle begun after it.
TEST_F(EndpointTest, AStopIsTakenInTheCycleItIsSentInBesideAHundredEndpoints) {
    std::vector<std::shared_ptr<UdpEndPoint>> more;
    for (uint16_t port = 1; more.size() < 100; ++port) {
        if (port != server.address().port()) {
            more.push_back(mgr.createEndpoint(port));
            ASSERT_NE(more.back(), nullptr);
        }
    }
    struct Cycles {
        EndPointManager* mgr;
        bool sent = false;
        int late = 0;
    } cycles{&mgr};
    LoopTimer* t = mgr.loop()->newTimer(
        [](EventLoop* loop, LoopTimer*, void* arg) {
            auto* c = static_cast<Cycles*>(arg);
            if (c->sent) {
                ++c->late;
                loop->stop();
                return;
            }
            c->sent = true;
            c->mgr->sendCommand(EndPointManager::kCommandStop);
        },
        &cycles, true);
    mgr.loop()->startTimer(t, 0);
    for (int round = 0; round < 8; ++round) {
        cycles.sent = false;
        mgr.loop()->run();
    }
    EXPECT_EQ(cycles.late, 0);
    mgr.loop()->deleteTimer(t);
}

// Heartbeats after the first: only after 2 s without media, at least the
// random threshold (500-1500 ms) after the last heartbeat of any endpoint,
// and more than 1000 ms after this one's own last.
TEST_F(EndpointTest, HeartbeatTiming) {
    std::string got;
    auto timerSends = [&] {
        ep->onHeartbeatTimer();
        ep->flush();
        return server.receive(&got, nullptr, 0);
    };
    // Media has been idle from the start: the first timer step sends at once
    // (the heartbeat sent by addHeartBeat set no clock).
    now += 100;
    EXPECT_TRUE(timerSends());
    EXPECT_EQ(got, heartbeatBytes(12345));

    const struct {
        float draw;
        int64_t gapMs;  // to the next send, in 100 ms steps
    } cases[] = {{0.0f, 1100}, {0.55f, 1100}, {0.65f, 1200}, {0.999f, 1500}};
    for (const auto& c : cases) {
        draw = c.draw;
        int64_t waited = 0;
        do {
            now += 100;
            waited += 100;
        } while (!timerSends() && waited < 5000);
        EXPECT_EQ(waited, c.gapMs) << c.draw;
    }

    // Media within 2 s holds heartbeats back.
    draw = 0.0f;
    now += 100;
    deliver(std::string(30, '\0'));  // even one that fails to parse
    for (int step = 1; step < 20; ++step) {
        now += 100;
        EXPECT_FALSE(timerSends()) << step;
    }
    now += 100;
    EXPECT_TRUE(timerSends());
}

TEST_F(EndpointTest, EveryTenthTimerSendIsLogged) {
    const std::string line = "]send group hb to " + server.address().toString();
    for (int i = 1; i <= 20; ++i) {
        now += 1100;
        ep->onHeartbeatTimer();
        EXPECT_EQ(log.count(line, "info"), static_cast<size_t>(i / 10)) << i;
    }
}

// The heartbeat clock is shared: another endpoint's heartbeat holds this
// one's back.
TEST_F(EndpointTest, AnotherEndpointsHeartbeatCounts) {
    UdpPeer other;
    auto ep2 = mgr.createEndpoint(other.address().port());
    ep2->addHeartBeat(heartbeatTo(other.address()));
    now += 1100;
    ep2->onHeartbeatTimer();
    EXPECT_EQ(mgr.shared()->lastHeartbeatMs, now);
    ep->onHeartbeatTimer();  // 0 ms since ep2's: held back
    EXPECT_EQ(mgr.shared()->lastHeartbeatMs, now);
    ep->flush();
    std::string got;
    EXPECT_FALSE(server.receive(&got, nullptr, 0));
    now += 500;
    ep->onHeartbeatTimer();
    ep->flush();
    EXPECT_TRUE(server.receive(&got, nullptr, 0));
}

TEST_F(EndpointTest, AddingAndRemovingHeartbeats) {
    std::string got;
    ep->addHeartBeat(heartbeatTo(server.address(), 999));
    EXPECT_TRUE(log.contains(
        "]UdpEndPoint add heartbeat failed, same remote ip and port heartbeat exist !!!", "error"));
    ep->flush();
    EXPECT_FALSE(server.receive(&got, nullptr, 0));

    UdpPeer other;
    ep->addHeartBeat(heartbeatTo(other.address(), 777));
    ep->flush();
    ASSERT_TRUE(other.receive(&got));
    EXPECT_EQ(got, heartbeatBytes(777));
    // The new target is the media peer now: the old server is a stranger.
    deliver(wire(voicePacket(kA, 0, "a")));
    EXPECT_TRUE(calls.empty());

    log.clear();
    ep->removeHeartBeat(server.address().ip(), server.address().port());
    EXPECT_TRUE(log.contains("]removeHeartBeat UdpEndPoint remoteIp =127.0.0.1, remotePort =" +
                                 std::to_string(server.address().port()),
                             "info"));
    now += 5000;
    ep->onHeartbeatTimer();
    ep->flush();
    ASSERT_TRUE(other.receive(&got, nullptr, 0));  // still installed

    ep->removeHeartBeat(other.address().ip(), other.address().port());
    ep->removeHeartBeat(other.address().ip(), other.address().port());  // none left: logs only
    EXPECT_EQ(log.count("]removeHeartBeat UdpEndPoint remoteIp =127.0.0.1, remotePort =" +
                            std::to_string(other.address().port()),
                        "info"),
              2u);
    now += 5000;
    ep->onHeartbeatTimer();
    ep->flush();
    EXPECT_FALSE(other.receive(&got, nullptr, 0));
}

TEST_F(EndpointTest, EndpointsAreKeyedByRemotePort) {
    EXPECT_EQ(mgr.createEndpoint(server.address().port()), ep);
    EXPECT_TRUE(log.contains("]EndPointManager creat endpoint already exist", "error"));
    EXPECT_EQ(mgr.endpointCount(), 1u);
    auto other = mgr.createEndpoint(static_cast<uint16_t>(server.address().port() + 1));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, ep);
    EXPECT_TRUE(log.contains("]EndPointManager create udp endpoint, size:2", "info"));
    EXPECT_TRUE(log.contains("]Create udp socket bind port: " + std::to_string(other->localPort()),
                             "info"));

    mgr.releaseEndpoint(nullptr);
    EXPECT_EQ(mgr.endpointCount(), 2u);
    mgr.releaseEndpoint(other);
    mgr.releaseEndpoint(other);
    EXPECT_EQ(mgr.endpointCount(), 1u);
    EXPECT_FALSE(log.contains("]UdpEndPoint destroy, port:" + std::to_string(other->localPort())));
    const uint16_t port = other->localPort();
    other.reset();  // the last reference: no loop runs, so it goes here
    EXPECT_TRUE(log.contains("]UdpEndPoint destroy, port:" + std::to_string(port), "info"));
}

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

// Without room for its socket, or for its wake pair, there is no endpoint
// at all, and nothing is left open.
TEST_F(EndpointTest, AnEndpointThatCannotBeMadeIsNone) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const struct {
        int room;
        const char* line;
    } cases[] = {{0, "]Create udp socket failed"}, {1, "]Create udp endpoint wake pair failed"}};
    for (const auto& c : cases) {
        log.clear();
        const int before = openDescriptors();
        const int lowest = open("/dev/null", O_RDONLY);
        close(lowest);
        rlimit tight = old;
        tight.rlim_cur = static_cast<rlim_t>(lowest + c.room);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        auto none = mgr.createEndpoint(40000);
        setrlimit(RLIMIT_NOFILE, &old);
        EXPECT_EQ(none, nullptr) << c.line;
        EXPECT_TRUE(log.contains(c.line, "error")) << c.line;
        EXPECT_TRUE(
            log.contains("]EndPointManager create udp endpoint failed, port:40000", "error"));
        EXPECT_EQ(openDescriptors(), before) << c.line;
        EXPECT_EQ(mgr.endpointCount(), 1u);
    }
}

}  // namespace
