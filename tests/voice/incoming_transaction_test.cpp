// Heard spurts on a real endpoint whose loop-thread steps the test runs
// itself (datagrams handed in as the socket would), with a fake player side
// pulled block by block as the render thread does, and the write time-out's
// ticks run by hand.
#include "voice/incoming_transaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "scheduler_fakes.h"
#include "spurt_fakes.h"
#include "transport/endpoint_manager.h"
#include "transport/rtp_packets.h"
#include "transport/udp_peer.h"
#include "voice/stream_play_scheduler.h"

namespace {

using namespace voice_test;

const rtptest::SpurtIds kA{7, 9, 1, 0xA0A0};
const rtptest::SpurtIds kB{8, 9, 1, 0xB0B0};

class IncomingTransactionTest : public testing::Test {
protected:
    void SetUp() override {
        endpoint = manager.createEndpoint(media.address().port());
        ASSERT_NE(endpoint, nullptr);
        // The media peer: its packets may wait at the endpoint.
        endpoint->addHeartBeat(EptHeartBeat(media.address().ip(), media.address().port(),
                                            rtptest::sessionHeartbeat(12345)));
        context.playout = &playout;
        context.trigger = &trigger;
        payloads = encodeSpurt(speech);
    }

    std::unique_ptr<IncomingTransaction> newSpurt(uint32_t ssrc = kA.ssrc,
                                                  const SilkSetupCalls& sdk = SilkSetupCalls()) {
        return std::make_unique<IncomingTransaction>(media.address(), endpoint, ssrc, 0, context,
                                                     sdk);
    }

    void deliver(const std::shared_ptr<RTPObject>& packet) {
        const std::string bytes = rtptest::wire(packet);
        endpoint->onDatagram(nullptr, bytes.data(), bytes.size(), media.address());
    }
    // Start packets, the voice packets from payload first (sequence numbers
    // counting on), and the end packet when asked.
    void deliverSpurt(const rtptest::SpurtIds& ids, size_t first, size_t count, bool end) {
        uint16_t seq = 0;
        for (int i = 0; i < 3; ++i) {
            deliver(rtptest::startPacket(ids, seq++));
        }
        for (size_t i = first; i < first + count; ++i) {
            deliver(rtptest::voicePacket(ids, seq++, payloads[i]));
        }
        if (end) {
            deliver(rtptest::endPacket(ids, seq));
        }
    }

    // Pulls blocks until the spurt has run out (or a bound), keeping the
    // audio and the most the ring held.
    std::vector<int16_t> playOut(IncomingTransaction& spurt, size_t maxBlocks = 2000) {
        std::vector<int16_t> heard;
        for (size_t i = 0; i < maxBlocks && spurt.state() != SPS_NO_MORE; ++i) {
            const std::vector<int16_t> block = playout.pull();
            heard.insert(heard.end(), block.begin(), block.end());
            ringPeak = std::max(ringPeak, playout.ringBytes());
        }
        return heard;
    }

    // Pulls blocks while the spurt's queue holds packets, keeping the audio.
    std::vector<int16_t> playQueued(IncomingTransaction& spurt) {
        std::vector<int16_t> heard;
        while (spurt.recvQueue()->size() > 0) {
            const std::vector<int16_t> block = playout.pull();
            heard.insert(heard.end(), block.begin(), block.end());
        }
        return heard;
    }

    media_test::LogCapture logs;
    UdpPeer media;
    EndPointManager manager{EndPointManager::Options{{}, {}, false}};
    std::shared_ptr<UdpEndPoint> endpoint;
    FakePlayout playout;
    TimerTrigger trigger{1000, false};
    SourceContext context;
    const std::vector<int16_t> speech = media_test::speechLike(8000, 2.0, 23);
    std::vector<std::string> payloads;
    uint64_t ringPeak = 0;
};

// One packet is decoded per 10 ms call, only while the ring holds 100 ms or
// less; after the end packet and the last sample the spurt is done.
TEST_F(IncomingTransactionTest, PlaysItsPacketsAndEndsAfterTheEndPacket) {
    auto spurt = newSpurt();
    ASSERT_TRUE(spurt->prepare());
    deliverSpurt(kA, 0, 5, true);
    EXPECT_EQ(spurt->recvQueue()->size(), 8u) << "start and voice packets; the end is not queued";
    EXPECT_EQ(spurt->recvQueue()->closeReason(), static_cast<uint32_t>(EIOQ_REASON_EOF));
    EXPECT_FALSE(spurt->isReadyForDestroy());

    ASSERT_TRUE(spurt->startTrack());
    EXPECT_EQ(spurt->state(), SPS_PLAYING);
    EXPECT_EQ(playout.starts.load(), 1);
    EXPECT_EQ(spurt->recvQueue()->timeoutTicks(), 2u);
    EXPECT_TRUE(logs.has("updatePlayState :SPS_WAITING -> SPS_PLAYING"));

    const std::vector<int16_t> heard = playOut(*spurt);
    ASSERT_EQ(spurt->state(), SPS_NO_MORE);
    EXPECT_EQ(logs.count("feed pcm no more data"), 1);
    EXPECT_TRUE(spurt->isReadyForDestroy());
    EXPECT_LE(ringPeak, 1600u + 3200u - 160u);
    ASSERT_EQ(heard.size(), 5u * 1600u);
    const std::vector<int16_t> said(speech.begin(), speech.begin() + 8000);
    const int lag = media_test::bestLag(said, heard, 200);
    EXPECT_GT(media_test::correlationAt(said, heard, lag), 0.7);

    spurt->stopTrack();
    EXPECT_EQ(spurt->state(), SPS_PLAYED);
    EXPECT_EQ(playout.stops.load(), 1);
    spurt->dispose();
    EXPECT_EQ(spurt->recvQueue()->state(), static_cast<uint32_t>(EIOQ_CLOSED));
    // The playout is free for the next one.
    auto next = newSpurt(kB.ssrc);
    EXPECT_TRUE(playout.aquirePlayer(next->feeder()));
}

// A packet that comes after a later one has played already has missed its
// turn: it is dropped, not played out of order.
TEST_F(IncomingTransactionTest, PacketAfterItsTurnIsDropped) {
    auto spurt = newSpurt();
    ASSERT_TRUE(spurt->prepare());
    deliver(rtptest::voicePacket(kA, 3, payloads[0]));
    deliver(rtptest::voicePacket(kA, 5, payloads[2]));
    ASSERT_TRUE(spurt->startTrack());
    std::vector<int16_t> heard = playQueued(*spurt);
    deliver(rtptest::voicePacket(kA, 4, payloads[1]));
    ASSERT_EQ(spurt->recvQueue()->size(), 1u) << "in time for the queue, but not to play";
    deliver(rtptest::endPacket(kA, 6));
    const std::vector<int16_t> rest = playOut(*spurt);
    heard.insert(heard.end(), rest.begin(), rest.end());
    EXPECT_TRUE(logs.has("IncomingTransaction drop packet after its turn, seq=4"));
    EXPECT_EQ(heard.size(), 2u * 1600u) << "two packets played, not three";
}

// The sequence numbers wrap at 65535: packets that arrive out of order
// around the wrap play in order, and none is dropped, also those that come
// after the wrap's first packets have played.
TEST_F(IncomingTransactionTest, PlaysInOrderAcrossTheSequenceWrap) {
    auto spurt = newSpurt();
    ASSERT_TRUE(spurt->prepare());
    deliver(rtptest::voicePacket(kA, 65534, payloads[0]));
    deliver(rtptest::voicePacket(kA, 0, payloads[2]));
    deliver(rtptest::voicePacket(kA, 65535, payloads[1]));
    ASSERT_TRUE(spurt->startTrack());
    std::vector<int16_t> heard = playQueued(*spurt);
    deliver(rtptest::voicePacket(kA, 2, payloads[4]));
    deliver(rtptest::voicePacket(kA, 1, payloads[3]));
    deliver(rtptest::endPacket(kA, 3));
    const std::vector<int16_t> rest = playOut(*spurt);
    heard.insert(heard.end(), rest.begin(), rest.end());
    EXPECT_FALSE(logs.has("IncomingTransaction drop packet after its turn"));
    ASSERT_EQ(heard.size(), 5u * 1600u) << "five packets played";
    const std::vector<int16_t> said(speech.begin(), speech.begin() + 5 * 1600);
    const int lag = media_test::bestLag(said, heard, 200);
    EXPECT_GT(media_test::correlationAt(said, heard, lag), 0.7) << "in order";
}

// Without end packets the spurt ends by the write time-out armed when it
// started: the tick after the last packet clears its mark, two more count,
// the next one fires.
TEST_F(IncomingTransactionTest, WriteTimeOutEndsASpurtWithoutEndPackets) {
    auto spurt = newSpurt();
    ASSERT_TRUE(spurt->prepare());
    deliverSpurt(kA, 0, 2, false);
    ASSERT_TRUE(spurt->startTrack());
    EXPECT_EQ(playOut(*spurt, 100).size(), 2u * 1600u);
    EXPECT_EQ(spurt->state(), SPS_PLAYING) << "the queue is still open";

    for (int tick = 1; tick <= 3; ++tick) {
        trigger.runPass();
        EXPECT_TRUE(spurt->recvQueue()->writable()) << tick;
    }
    trigger.runPass();
    EXPECT_TRUE(logs.has("IOQueue write timeout , count=2"));
    EXPECT_FALSE(spurt->isReadyForDestroy());
    playOut(*spurt, 1);
    EXPECT_EQ(spurt->state(), SPS_NO_MORE);
    EXPECT_EQ(spurt->recvQueue()->closeReason(), static_cast<uint32_t>(EIOQ_REASON_TIMEOUT));
    EXPECT_TRUE(spurt->isReadyForDestroy());
}

// The spurt that has played its last sample wakes the scheduler, which
// frees the playout and the endpoint at once instead of at its next idle
// cycle (here an hour away). Stopping the worker drops any wake-up it has not
// taken, so the worker, started again, runs a cycle only if the spurt's run-out
// woke it.
TEST_F(IncomingTransactionTest, RunningOutWakesTheScheduler) {
    FakeRecordMode recordMode;
    StreamPlayScheduler scheduler(recordMode, 3600 * 1000);
    context.scheduler = &scheduler;
    ASSERT_TRUE(scheduler.start(nullptr));
    auto* spurt = newSpurt().release();
    ASSERT_TRUE(scheduler.delegateIncoming(spurt, false));
    ASSERT_TRUE(eventually([&] { return playout.starts.load() == 1; }));
    deliverSpurt(kA, 0, 2, true);
    while (spurt->recvQueue()->state() != EIOQ_CLOSED) {
        playout.pull();
    }
    scheduler.stop();
    playOut(*spurt);
    ASSERT_EQ(spurt->state(), SPS_NO_MORE);
    ASSERT_TRUE(scheduler.start(nullptr));
    ASSERT_TRUE(eventually([&] { return playout.stops.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return newSpurt(kB.ssrc)->prepare(); })) << "the endpoint is free";
}

// A spurt run out by the scheduler (a stopped local file's path) is not
// finished while its queue is still open.
TEST_F(IncomingTransactionTest, NoMoreNeedsTheQueueEndedToo) {
    auto spurt = newSpurt();
    ASSERT_TRUE(spurt->prepare());
    deliverSpurt(kA, 0, 1, false);
    ASSERT_TRUE(spurt->startTrack());
    spurt->setState(SPS_NO_MORE);
    EXPECT_FALSE(spurt->isReadyForDestroy());
    deliver(rtptest::endPacket(kA, 4));
    EXPECT_FALSE(spurt->isReadyForDestroy()) << "packets still queued";
    while (spurt->recvQueue()->size() > 0) {
        playout.pull();
    }
    EXPECT_TRUE(spurt->isReadyForDestroy());
}

// The matcher is in place before the queue is registered: of what waits at
// the endpoint only the spurt's own packets move in.
TEST_F(IncomingTransactionTest, WaitingPacketsOfAnotherSpurtStayOut) {
    deliver(rtptest::voicePacket(kB, 3, payloads[0]));
    deliver(rtptest::voicePacket(kA, 3, payloads[1]));
    ASSERT_EQ(endpoint->pendingCount(), 2u);
    auto spurt = newSpurt(kA.ssrc);
    ASSERT_TRUE(spurt->prepare());
    ASSERT_EQ(spurt->recvQueue()->size(), 1u);
    EXPECT_EQ(endpoint->pendingCount(), 1u);
    deliver(rtptest::voicePacket(kB, 4, payloads[2]));
    deliver(rtptest::voicePacket(kA, 4, payloads[3]));
    EXPECT_EQ(spurt->recvQueue()->size(), 2u);
    while (auto item = spurt->recvQueue()->ioq_read()) {
        EXPECT_EQ(static_cast<RTPObject*>(item->packet.get())->ssrc, kA.ssrc);
    }
}

// The endpoint hears one spurt at a time: a second is refused and, deleted by
// its creator, leaves the first registered.
TEST_F(IncomingTransactionTest, SecondSpurtIsRefusedWhileOneIsHeard) {
    auto first = newSpurt(kA.ssrc);
    ASSERT_TRUE(first->prepare());
    auto second = newSpurt(kB.ssrc);
    EXPECT_FALSE(second->prepare());
    second.reset();
    EXPECT_FALSE(logs.has("udp unregister recvq not the same one"));
    deliver(rtptest::voicePacket(kA, 3, payloads[0]));
    EXPECT_EQ(first->recvQueue()->size(), 1u);
}

TEST_F(IncomingTransactionTest, DecoderNotSetUpRefusesTheSpurt) {
    SilkSetupCalls sdk;
    sdk.init_decoder = [](void*) { return -5; };
    auto spurt = newSpurt(kA.ssrc, sdk);
    EXPECT_FALSE(spurt->prepare());
    EXPECT_TRUE(logs.has("IncomingTransaction refused, silk decoder not initialised"));
    // The endpoint is free for the next one.
    EXPECT_TRUE(newSpurt(kB.ssrc)->prepare());
}

TEST_F(IncomingTransactionTest, StartFailsWhenNotWaitingOrThePlayoutIsTaken) {
    auto spurt = newSpurt();
    ASSERT_TRUE(spurt->prepare());
    struct Other : PCMFeeder {
        bool feed(ByteRingBuffer&) override { return false; }
    } other;
    ASSERT_TRUE(playout.aquirePlayer(&other));
    EXPECT_FALSE(spurt->startTrack());
    EXPECT_TRUE(logs.has("IncomingTransaction aquirePlayer failed"));
    EXPECT_EQ(spurt->state(), SPS_WAITING);
    playout.releasePlayer();
    ASSERT_TRUE(spurt->startTrack());
    EXPECT_FALSE(spurt->startTrack());
    EXPECT_TRUE(logs.has("IncomingTransaction can't start track, internal state=SPS_PLAYING"));
}

// A device that asks for none of a heard spurt's audio (its sound server is
// gone or hangs) ends the spurt once its player has stalled, so that the
// receive slot goes to the next one; until then the spurt plays on.
TEST_F(IncomingTransactionTest, SpurtEndsWhenTheDeviceDoesNotPlay) {
    auto spurt = newSpurt();
    ASSERT_TRUE(spurt->prepare());
    deliver(rtptest::voicePacket(kA, 3, payloads[0]));
    ASSERT_TRUE(spurt->startTrack());
    EXPECT_EQ(playout.starts.load(), 1);
    EXPECT_FALSE(spurt->isReadyForDestroy());
    EXPECT_FALSE(playout.pull().empty());
    playout.stalled = true;
    EXPECT_TRUE(spurt->isReadyForDestroy());
    EXPECT_TRUE(logs.has("IncomingTransaction ends, the device does not play"));
    spurt->stopTrack();
    EXPECT_FALSE(playout.playing());
}

// The device that stalled a spurt still asks for no audio: the talker's
// next packets raise no spurt (which would only stall and end again, each
// time announced and silenced) until the device plays again; they wait at
// the endpoint meanwhile and go into the spurt raised then.
TEST_F(IncomingTransactionTest, NoSpurtIsRaisedWhileTheDeviceStillDoesNotPlay) {
    auto spurt = newSpurt();
    ASSERT_TRUE(spurt->prepare());
    deliver(rtptest::voicePacket(kA, 3, payloads[0]));
    ASSERT_TRUE(spurt->startTrack());
    playout.stalled = true;
    ASSERT_TRUE(spurt->isReadyForDestroy());
    spurt->stopTrack();
    spurt.reset();

    deliver(rtptest::voicePacket(kA, 4, payloads[1]));
    auto again = newSpurt();
    EXPECT_FALSE(again->prepare());
    EXPECT_FALSE(endpoint->hasRecvQueue());
    EXPECT_EQ(endpoint->pendingCount(), 1u);
    playout.stalled = false;
    ASSERT_TRUE(again->prepare());
    EXPECT_EQ(again->recvQueue()->size(), 1u);
}

// A payload the decoder cannot use is logged and skipped; the next packet
// plays 10 ms later.
TEST_F(IncomingTransactionTest, UndecodablePacketIsSkipped) {
    auto spurt = newSpurt();
    ASSERT_TRUE(spurt->prepare());
    deliver(rtptest::voicePacket(kA, 3, std::string("\0\0\x01\x02", 4)));
    deliver(rtptest::voicePacket(kA, 4, payloads[0]));
    ASSERT_TRUE(spurt->startTrack());
    EXPECT_TRUE(playout.pull().empty());
    EXPECT_TRUE(logs.has("transaction feeder, decode ret=0 sid=3 silk size=4"));
    EXPECT_FALSE(playout.pull().empty());
}

}  // namespace
