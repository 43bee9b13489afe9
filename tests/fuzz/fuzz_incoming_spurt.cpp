// Fuzz target: the incoming packet path of a heard spurt. A run of datagrams
// from the media peer goes through the voice endpoint into the receive
// queue of an IncomingTransaction raised for it (as the session map does),
// and its feeder decodes them, walking the SILK payload framing, into the
// playout ring as the render thread pulls. Every datagram's bytes are also
// walked as a framed payload on their own. No loop runs: the target plays
// "event_loop", the render thread and the write time-out's ticker.
//
// Input: records of [control byte][length, 2 bytes little-endian][bytes].
// Control bits: 0 starts the heard spurt's track; 1 pulls one 10 ms block;
// 2 pulls until the ring is drained; 3 runs a tick of the write time-out;
// 4 lets the scheduler clean up (a finished spurt is stopped and deleted).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/logger.h"
#include "fuzz/datagram_records.h"
#include "transport/endpoint_manager.h"
#include "transport/rtp_packets.h"
#include "voice/incoming_transaction.h"
#include "voice/spurt_fakes.h"

namespace {

const NetAddress kPeer("127.0.0.1", 30000);

// The most the playout ring can hold: 100 ms, plus the most one payload
// decodes to.
constexpr uint64_t kRingBound =
    TransactionPCMFeeder::kRingLowBytes + SilkDecoder::kMaxBlocksPerPayload * 800 * 2;

struct Session {
    std::shared_ptr<UdpEndPoint> endpoint;
    SourceContext context;
    voice_test::FakePlayout* playout = nullptr;
    std::unique_ptr<IncomingTransaction> spurt;

    void raise(uint32_t ssrc, const NetAddress& from) {
        if (spurt || from != kPeer) {
            return;
        }
        auto made = std::make_unique<IncomingTransaction>(kPeer, endpoint, ssrc, 0, context);
        if (made->prepare()) {
            spurt = std::move(made);
        }
    }
    void pull() {
        playout->pull();
        if (playout->ringBytes() > kRingBound) {
            __builtin_trap();
        }
    }
    void cleanUp() {
        if (spurt && spurt->isReadyForDestroy()) {
            spurt->stopTrack();
            spurt->dispose();
            spurt.reset();
            // The loop's step after the slot was freed: a spurt that waited
            // is raised.
            endpoint->raiseWaiting();
        }
    }
};

// The framing walk over bytes alone: every block lies inside them.
void walk(const uint8_t* data, size_t size) {
    AudPacket packet;
    packet.data.assign(data, data + size);
    FramedBlock block;
    while (nextFramedBlock(packet, &block) == FramedStep::kBlock) {
        if (block.data < packet.data.data() ||
            block.data + block.length > packet.data.data() + packet.size()) {
            __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Logger::instance()->setThreshold(kLogOff);
        return true;
    }();
    (void)quiet;
    static TimerTrigger trigger(TimerTrigger::kTickMs, false);

    EndPointManager manager({{}, {}, false});
    voice_test::FakePlayout playout;
    Session session;
    session.endpoint = manager.createEndpoint(kPeer.port());
    if (!session.endpoint) {
        return 0;
    }
    session.context.playout = &playout;
    session.context.trigger = &trigger;
    session.playout = &playout;
    manager.setIncomingTrigger([&session](uint32_t, uint32_t, uint32_t, uint32_t ssrc,
                                          const NetAddress& from,
                                          const UdpEndPoint*) { session.raise(ssrc, from); });
    session.endpoint->addHeartBeat(
        EptHeartBeat(kPeer.ip(), kPeer.port(), rtptest::sessionHeartbeat(12345)));

    forEachDatagram(data, size, [&](uint8_t control, const char* datagram, size_t len) {
        walk(reinterpret_cast<const uint8_t*>(datagram), len);
        session.endpoint->onDatagram(nullptr, datagram, len, kPeer);
        if (session.spurt && (control & 0x01)) {
            session.spurt->startTrack();
        }
        if (control & 0x02) {
            session.pull();
        }
        if (control & 0x04) {
            for (int i = 0; i < 40 && playout.ringBytes() > 0; ++i) {
                session.pull();
            }
        }
        if (control & 0x08) {
            trigger.runPass();
        }
        if (control & 0x10) {
            session.cleanUp();
        }
    });
    // Played out to its end.
    if (session.spurt) {
        session.spurt->startTrack();
        for (int i = 0; i < 400 && session.spurt->state() != SPS_NO_MORE; ++i) {
            session.pull();
        }
    }
    session.spurt.reset();
    manager.setIncomingTrigger(nullptr);
    manager.releaseEndpoint(session.endpoint);
    session.endpoint.reset();
    return 0;
}
