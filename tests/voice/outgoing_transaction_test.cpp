// Talk spurts sent through a real endpoint (its own event loop thread) to a
// UDP socket standing for the media server. Capture is a fake that hands the
// consumer speech as fast as it takes it; the play scheduler drives the
// spurt as it does in the client.
#include "voice/outgoing_transaction.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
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

const rtptest::SpurtIds kIds{7, 9, 1, 0x5EED0001};

class OutgoingTransactionTest : public testing::Test {
protected:
    void SetUp() override {
        endpoint = manager.createEndpoint(server.address().port());
        ASSERT_NE(endpoint, nullptr);
        extension = rtptest::sessionExtension(kIds);
        params.ssrc = kIds.ssrc;
        params.extension = extension.data();
        params.extensionLength = extension.size();
        params.extensionProfile = 0;
        useCapture(SIZE_MAX);
        context.scheduler = &scheduler;
    }
    void TearDown() override { scheduler.stop(); }

    // Capture hands out at most limit blocks of the speech.
    void useCapture(size_t limit) {
        capture = std::make_unique<FakeCapture>(speech, limit);
        context.capture = capture.get();
    }

    OutgoingTransaction* newSpurt(const SilkSetupCalls& sdk = SilkSetupCalls()) {
        return new OutgoingTransaction(server.address(), endpoint, params, context, sdk);
    }

    // The next count datagrams the media server gets.
    std::vector<SentPacket> receive(size_t count) {
        std::vector<SentPacket> out;
        std::string bytes;
        while (out.size() < count && server.receive(&bytes)) {
            out.push_back(sentPacket(bytes));
        }
        return out;
    }
    // Whether anything more arrives (a short look, for what must not come).
    bool nothingMore() {
        std::string bytes;
        return !server.receive(&bytes, nullptr, 150);
    }
    bool deleted() { return logs.has("OutgoingTransaction::~OutgoingTransaction() "); }

    media_test::LogCapture logs;
    UdpPeer server;
    // Holds "event_loop" where a test says so; it outlives the loop's thread.
    Gate loopBusy;
    // What the play sources a test hands the scheduler did; it outlives the
    // scheduler, which deletes the sources still in its list.
    Journal journal;
    EndPointManager manager;
    std::shared_ptr<UdpEndPoint> endpoint;
    std::vector<uint8_t> extension;
    RTPSendParams params;
    const std::vector<int16_t> speech = media_test::speechLike(8000, 3.0, 17);
    std::unique_ptr<FakeCapture> capture;
    FakeRecordMode recordMode;
    StreamPlayScheduler scheduler{recordMode};
    SourceContext context;
};

// A press of blocks 10 ms blocks and its release, through the scheduler.
class SpurtThroughScheduler : public OutgoingTransactionTest {
protected:
    void talk(size_t blocks) {
        useCapture(blocks);
        ASSERT_TRUE(scheduler.start(nullptr));
        scheduler.setRecordSource(newSpurt());
        ASSERT_TRUE(eventually([&] { return capture->blocksFed() == blocks; }));
        scheduler.stopRecord();
    }
    // A press whose spurt records 100 ms, then a newer press replacing it.
    void pressTwice() {
        useCapture(10);
        ASSERT_TRUE(scheduler.start(nullptr));
        scheduler.setRecordSource(newSpurt());
        ASSERT_TRUE(eventually([&] { return capture->blocksFed() == 10; }));
        params.ssrc = kIds.ssrc + 1;
        scheduler.setRecordSource(newSpurt());
    }
};

TEST_F(SpurtThroughScheduler, OneSecondIsStartVoiceAndEndPacketsInSequence) {
    talk(100);
    const std::vector<SentPacket> sent = receive(11);
    ASSERT_EQ(sent.size(), 11u);
    ASSERT_TRUE(eventually([&] { return deleted(); }));
    // The local end marker (sequence 11) closed the queue and never left.
    EXPECT_TRUE(nothingMore());

    std::vector<std::vector<uint8_t>> voice;
    for (size_t i = 0; i < sent.size(); ++i) {
        const SentPacket& p = sent[i];
        ASSERT_TRUE(p.rtp) << i;
        EXPECT_EQ(p.rtp->sequence, i);
        EXPECT_EQ(p.rtp->ssrc, kIds.ssrc);
        EXPECT_EQ(p.extension(), extension);
        EXPECT_EQ(static_cast<uint8_t>(p.bytes[0]), 0x90) << "version 2, extension, no CSRC";
        if (i < 3) {
            EXPECT_EQ(p.bytes.size(), 28u);
            EXPECT_EQ(p.rtp->payloadType, 0);
            EXPECT_FALSE(p.rtp->marker);
        } else if (i < 8) {
            EXPECT_EQ(p.rtp->payloadType, 96);
            EXPECT_FALSE(p.rtp->marker);
            EXPECT_EQ(blocksIn(p.payload()), 2);
            EXPECT_LE(p.bytes.size(), 28u + 1400u);
            voice.push_back(p.payload());
        } else {
            EXPECT_EQ(p.bytes.size(), 128u);
            EXPECT_EQ(p.rtp->payloadType, 96);
            EXPECT_TRUE(p.rtp->marker);
            EXPECT_EQ(p.payload(), std::vector<uint8_t>(100, 0));
        }
    }

    // The payloads decode to the second that was captured.
    const std::vector<int16_t> heard = decodePayloads(voice);
    ASSERT_EQ(heard.size(), 8000u);
    const std::vector<int16_t> said(speech.begin(), speech.begin() + 8000);
    const int lag = media_test::bestLag(said, heard, 200);
    EXPECT_GT(media_test::correlationAt(said, heard, lag), 0.7);
}

// The last 50 ms go out in a shorter packet, made up to whole 20 ms frames.
TEST_F(SpurtThroughScheduler, LastStretchGoesOutInAShorterPacket) {
    talk(105);
    const std::vector<SentPacket> sent = receive(12);
    ASSERT_EQ(sent.size(), 12u);
    std::vector<std::vector<uint8_t>> voice;
    for (size_t i = 3; i < 9; ++i) {
        ASSERT_TRUE(sent[i].rtp);
        EXPECT_EQ(sent[i].rtp->sequence, i);
        EXPECT_EQ(sent[i].rtp->payloadType, 96);
        EXPECT_FALSE(sent[i].rtp->marker);
        voice.push_back(sent[i].payload());
    }
    EXPECT_EQ(blocksIn(voice.back()), 1);
    EXPECT_EQ(decodePayloads({voice.back()}).size(), 480u);
    EXPECT_EQ(decodePayloads(voice).size(), 8000u + 480u);
    for (size_t i = 9; i < 12; ++i) {
        EXPECT_EQ(sent[i].rtp->sequence, i);
        EXPECT_TRUE(sent[i].rtp->marker);
    }
    ASSERT_TRUE(eventually([&] { return deleted(); }));
    EXPECT_TRUE(nothingMore());
}

struct RefusedCase {
    const char* name;
    bool queueTaken;
    bool encoderFails;
    const char* logged;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedSpurtTest : public OutgoingTransactionTest,
                         public testing::WithParamInterface<RefusedCase> {};

// A spurt that cannot go out sends nothing, opens no queue that nobody
// drains, never starts capture and is gone in the scheduler's next cycle.
TEST_P(RefusedSpurtTest, NothingIsSentAndTheSpurtEnds) {
    IOQueue other(server.address());
    if (GetParam().queueTaken) {
        ASSERT_TRUE(endpoint->registerSendQueue(&other));
    }
    SilkSetupCalls sdk;
    if (GetParam().encoderFails) {
        sdk.init_encoder = [](void*, SKP_SILK_SDK_EncControlStruct*) { return -7; };
    }
    ASSERT_TRUE(scheduler.start(nullptr));
    scheduler.setRecordSource(newSpurt(sdk));
    ASSERT_TRUE(eventually([&] { return deleted(); }));
    EXPECT_TRUE(logs.has(GetParam().logged)) << logs.text();
    EXPECT_TRUE(nothingMore());
    EXPECT_EQ(capture->blocksFed(), 0u);
    // The other queue was left as it was.
    EXPECT_FALSE(logs.has("udp unregister sendq"));
    if (GetParam().queueTaken) {
        endpoint->unregisterSendQueue(&other);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RefusedSpurtTest,
    testing::Values(RefusedCase{"QueueTaken", true, false,
                                "OutgoingTransaction refused, send queue not registered"},
                    RefusedCase{"EncoderNotSetUp", false, true,
                                "OutgoingTransaction refused, silk encoder not initialised"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A device that does not start leaves the spurt waiting; the scheduler tries
// again every cycle, and the release still ends it with its end packets.
TEST_F(OutgoingTransactionTest, FailedCaptureStartIsRetriedUntilTheRelease) {
    capture->startOk.store(false);
    ASSERT_TRUE(scheduler.start(nullptr));
    scheduler.setRecordSource(newSpurt());
    ASSERT_TRUE(eventually([&] { return logs.count("startRecord failed") >= 2; }));
    EXPECT_TRUE(logs.has("OutgoingTransaction srs update from SRS_INITIALED to SRS_WAITING"));
    EXPECT_FALSE(logs.has("to SRS_RECORING"));
    scheduler.stopRecord();
    const std::vector<SentPacket> sent = receive(6);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_TRUE(sent[5].rtp->marker);
    ASSERT_TRUE(eventually([&] { return deleted(); }));
}

// Stopping a spurt that has already sent its end packets sets it back to
// SRS_STOPING; disposing it again is refused by its closed queue and logged.
TEST_F(OutgoingTransactionTest, StopAfterTheEndSendsNothingMore) {
    useCapture(20);
    std::unique_ptr<OutgoingTransaction> spurt(newSpurt());
    spurt->srsPrepare();
    spurt->srsStartRecord();
    ASSERT_EQ(spurt->srsState(), SRS_RECORING);
    ASSERT_TRUE(eventually([&] { return capture->blocksFed() == 20; }));
    spurt->srsStopRecord();
    spurt->srsDispose();
    ASSERT_EQ(spurt->srsState(), SRS_STOPED);
    ASSERT_TRUE(eventually([&] { return spurt->srsIsClosed(); }));
    EXPECT_EQ(receive(3 + 1 + 3).size(), 7u);

    logs.clear();
    spurt->srsStopRecord();
    EXPECT_EQ(spurt->srsState(), SRS_STOPING);
    EXPECT_TRUE(logs.has("OutgoingTransaction srs update from SRS_STOPED to SRS_STOPING"));
    spurt->srsDispose();
    EXPECT_EQ(logs.count("transaction consume pcm, write to ioq failed"), 4);
    EXPECT_EQ(spurt->srsState(), SRS_STOPED);
    EXPECT_TRUE(spurt->srsIsClosed());
    EXPECT_TRUE(nothingMore());
}

// A spurt deleted right after its end packets, as a replaced one is, while
// "event_loop" is held up until the deletion is over (as it is when its
// incoming trigger waits for the scheduler's lock, which the deleting worker
// holds): what the loop has not sent yet is left to the endpoint and goes
// out once the loop is free.
TEST_F(OutgoingTransactionTest, DeletedSpurtLeavesWhatIsUnsentToTheEndpoint) {
    loopBusy.arm();
    LoopTimer* hold = manager.loop()->newTimer(
        [](EventLoop*, LoopTimer*, void* gate) { static_cast<Gate*>(gate)->pass(); }, &loopBusy,
        false);
    manager.loop()->startTimer(hold, 0);
    manager.sendCommand(EndPointManager::kCommandWake);
    ASSERT_TRUE(loopBusy.waitEntered());

    auto* spurt = newSpurt();
    spurt->srsPrepare();
    spurt->srsStopRecord();
    spurt->srsDispose();
    delete spurt;
    loopBusy.open();
    manager.loop()->deleteTimer(hold);
    const std::vector<SentPacket> sent = receive(6);
    ASSERT_EQ(sent.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(sent[i].rtp->sequence, i);
        EXPECT_EQ(sent[i].rtp->marker, i >= 3);
    }
}

// The same when the spurt held the endpoint's last reference (its session was
// released while it talked): the endpoint goes with the spurt, and the loop
// may destroy it before it comes to the endpoint's own wake. Here the loop,
// let go, stops without coming to the wake at all, and the endpoint is
// destroyed once it has stopped: what the endpoint took over still reaches
// the media server.
TEST_F(OutgoingTransactionTest, SpurtWithTheEndpointsLastReferenceStillSendsItsEnd) {
    auto own = std::make_unique<EndPointManager>();
    std::shared_ptr<UdpEndPoint> last = own->createEndpoint(server.address().port());
    ASSERT_NE(last, nullptr);
    loopBusy.arm();
    LoopTimer* hold = own->loop()->newTimer(
        [](EventLoop* loop, LoopTimer*, void* gate) {
            static_cast<Gate*>(gate)->pass();
            loop->stop();
        },
        &loopBusy, false);
    own->loop()->startTimer(hold, 0);
    own->sendCommand(EndPointManager::kCommandWake);
    ASSERT_TRUE(loopBusy.waitEntered());

    auto* spurt = new OutgoingTransaction(server.address(), last, params, context);
    spurt->srsPrepare();
    spurt->srsStopRecord();
    spurt->srsDispose();
    own->releaseEndpoint(last);
    last.reset();
    delete spurt;
    loopBusy.open();
    own->loop()->deleteTimer(hold);
    own.reset();
    const std::vector<SentPacket> sent = receive(6);
    ASSERT_EQ(sent.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(sent[i].rtp->sequence, i);
        EXPECT_EQ(sent[i].rtp->marker, i >= 3);
    }
}

// The same through the scheduler and the endpoint's incoming trigger: a
// newer press replaces a recording spurt, and the media server answers the
// old spurt's first end packet with another talker's packet, whose hand-over
// on "event_loop" waits for the scheduler's lock while the worker ends and
// deletes the old spurt. Its other end packets still go out, before the new
// spurt's start packets.
TEST_F(SpurtThroughScheduler, ReplacedSpurtsEndPacketsGoOutWhileTheLoopWaitsForTheScheduler) {
    manager.setIncomingTrigger(
        [&](uint32_t, uint32_t, uint32_t, uint32_t, const NetAddress&, const UdpEndPoint*) {
            auto* heard = new FakePlaySource(journal, "heard");
            if (!scheduler.delegateIncoming(heard, false)) {
                delete heard;
            }
        });
    endpoint->addHeartBeat(EptHeartBeat(server.address().ip(), server.address().port(),
                                        rtptest::sessionHeartbeat(7)));
    const NetAddress client("127.0.0.1", endpoint->localPort());
    std::vector<SentPacket> sent;
    std::thread media([&] {
        std::string bytes;
        int starts = 0;
        bool answered = false;
        while (starts < 3 && server.receive(&bytes)) {
            SentPacket p = sentPacket(bytes);
            if (!p.rtp) {
                continue;  // the heartbeat
            }
            if (p.rtp->marker && !answered) {
                server.sendTo(client, rtptest::wire(rtptest::voicePacket({8, 9, 1, 0xBEEF}, 0, "x")));
                answered = true;
            }
            starts += p.rtp->ssrc == kIds.ssrc + 1;
            sent.push_back(std::move(p));
        }
    });
    ASSERT_NO_FATAL_FAILURE(pressTwice());
    media.join();
    std::vector<uint16_t> ends;
    for (const SentPacket& p : sent) {
        if (p.rtp->ssrc == kIds.ssrc && p.rtp->marker) {
            ends.push_back(p.rtp->sequence);
        }
    }
    EXPECT_EQ(ends, (std::vector<uint16_t>{4, 5, 6}));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().rtp->ssrc, kIds.ssrc + 1);
    // The answer was handed over and, once the scheduler had the lock back,
    // started.
    EXPECT_TRUE(eventually([&] { return journal.has("start:heard"); }));
    scheduler.stopRecord();
    // The heard source goes before the journal it writes to.
    manager.setIncomingTrigger(nullptr);
    scheduler.stopPlay();
    EXPECT_TRUE(eventually([&] { return journal.has("deleted:heard"); }));
}

// A newer press replaces a recording spurt: the old one still ends, with its
// 100 ms of speech and its end packets, before the new one starts.
TEST_F(SpurtThroughScheduler, ReplacedSpurtEndsBeforeTheNextStarts) {
    ASSERT_NO_FATAL_FAILURE(pressTwice());
    std::vector<SentPacket> sent = receive(3 + 1 + 3 + 3);
    ASSERT_EQ(sent.size(), 10u);
    std::map<uint32_t, std::vector<uint16_t>> sequences;
    for (size_t i = 0; i < sent.size(); ++i) {
        sequences[sent[i].rtp->ssrc].push_back(sent[i].rtp->sequence);
        EXPECT_EQ(sent[i].rtp->ssrc, i < 7 ? kIds.ssrc : kIds.ssrc + 1) << i;
    }
    EXPECT_EQ(sequences[kIds.ssrc], (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(decodePayloads({sent[3].payload()}).size(), 800u);
    EXPECT_EQ(sequences[kIds.ssrc + 1], (std::vector<uint16_t>{0, 1, 2}));
    scheduler.stopRecord();
}

}  // namespace
