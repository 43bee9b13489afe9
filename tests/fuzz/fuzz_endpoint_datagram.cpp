// Fuzz target: the voice endpoint's receive path (repeat rule, heartbeat
// replies, RTP check, queue matching, sequence order, ended spurts, hand-over,
// pending list and the raise of a waiting spurt once the slot is free) fed a
// run of datagrams from the media peer and from strangers, with a session
// above it that opens a receive queue for each spurt it is handed, as the
// voice sessions do. No loop runs: the target plays "event_loop".
//
// Input: records of [control byte][length, 2 bytes little-endian][bytes].
// Control bits 0-1 pick the sender (media peer, stranger, the peer's address
// on another port, the peer's port on another address); bit 2 moves the
// clock on by a second; bit 3 reads the receive queue (and lets an ended
// spurt go); bit 4 lets the current spurt go at once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/logger.h"
#include "fuzz/datagram_records.h"
#include "transport/endpoint_manager.h"
#include "transport/rtp_packets.h"

namespace {

const NetAddress kPeer("127.0.0.1", 30000);
const NetAddress kSenders[4] = {kPeer, NetAddress("127.0.0.9", 41000),
                                NetAddress("127.0.0.1", 30001), NetAddress("127.0.0.9", 30000)};

// The session above: one heard spurt at a time.
struct Session {
    UdpEndPoint* endpoint = nullptr;
    TimerTrigger* trigger = nullptr;
    const int64_t* now = nullptr;
    std::unique_ptr<rtptest::SsrcMatcher> matcher;
    std::unique_ptr<IOQueue> queue;
    // The sequence numbers read from the queue.
    std::set<uint16_t> read;
    // Where the numbers read have gone, unwrapped from the first one read.
    // They are compared on a circle of 65536: once they spread over half of
    // it (only a hostile peer jumps so far within a spurt), a number can come
    // round again and "after" is no longer an order, so from there on only
    // what gets in is checked, not repeats or order.
    std::optional<uint16_t> lastRead;
    int64_t position = 0, lowest = 0, highest = 0;
    bool roundTheCircle = false;
    // When the queue was last seen without its end packet: no later than the
    // endpoint took it.
    int64_t openSeen = 0;
    // The last spurt ended by its end packet, and openSeen then.
    std::optional<std::pair<uint32_t, int64_t>> ended;

    void raise(uint32_t ssrc, const NetAddress& from) {
        if (ended && ended->first == ssrc && *now - ended->second <= EndedSpurts::kMemoryMs) {
            __builtin_trap();  // an ended spurt raised again
        }
        if (queue) {
            __builtin_trap();  // handed over while a heard spurt holds the slot
        }
        if (from != kPeer) {
            return;
        }
        matcher = std::make_unique<rtptest::SsrcMatcher>(ssrc);
        queue = std::make_unique<IOQueue>(kPeer, trigger);
        queue->setMatcher(matcher.get());
        read.clear();
        lastRead.reset();
        position = lowest = highest = 0;
        roundTheCircle = false;
        openSeen = *now;
        if (!endpoint->registerRecvQueue(queue.get())) {
            __builtin_trap();  // the slot was free
        }
    }
    void drain() {
        if (!queue) {
            return;
        }
        if (queue->size() > UdpEndPoint::kRecvQueueMax) {
            __builtin_trap();
        }
        if (queue->closeReason() != EIOQ_REASON_EOF) {
            openSeen = *now;
        }
        // What the queue holds at once is in order (a late packet in its
        // place, in front of what came after it); nothing is taken twice.
        std::optional<uint16_t> previous;
        while (auto item = queue->ioq_read()) {
            auto* p = dynamic_cast<RTPObject*>(item->packet.get());
            if (!p || p->ssrc != matcher->ssrc() || item->peer != kPeer || p->marker) {
                __builtin_trap();  // only the spurt's own packets get in
            }
            if (lastRead) {
                position += static_cast<int16_t>(static_cast<uint16_t>(p->sequence - *lastRead));
                lowest = std::min(lowest, position);
                highest = std::max(highest, position);
                roundTheCircle = roundTheCircle || highest - lowest >= 32768 - 64;
            }
            lastRead = p->sequence;
            if (!roundTheCircle && (!read.insert(p->sequence).second ||
                                    (previous && !sequenceAfter(p->sequence, *previous)))) {
                __builtin_trap();  // nothing repeated, and in order
            }
            previous = p->sequence;
        }
        if (queue->state() == EIOQ_CLOSED) {
            end();
        }
    }
    void end() {
        if (queue) {
            if (queue->closeReason() == EIOQ_REASON_EOF) {
                ended.emplace(matcher->ssrc(), openSeen);
            }
            endpoint->unregisterRecvQueue(queue.get());
            queue.reset();
            matcher.reset();
            // The loop's step after the slot was freed.
            endpoint->raiseWaiting();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Logger::instance()->setThreshold(kLogOff);
        return true;
    }();
    (void)quiet;
    static TimerTrigger trigger(TimerTrigger::kTickMs, false);

    int64_t now = 1000000;
    EndPointManager manager({[&now] { return now; }, [] { return 0.5f; }, false});
    auto endpoint = manager.createEndpoint(kPeer.port());
    if (!endpoint) {
        return 0;
    }
    Session session;
    session.endpoint = endpoint.get();
    session.trigger = &trigger;
    session.now = &now;
    manager.setIncomingTrigger([&session](uint32_t, uint32_t, uint32_t, uint32_t ssrc,
                                          const NetAddress& from,
                                          const UdpEndPoint*) { session.raise(ssrc, from); });
    endpoint->addHeartBeat(
        EptHeartBeat(kPeer.ip(), kPeer.port(), rtptest::sessionHeartbeat(12345)));

    forEachDatagram(data, size, [&](uint8_t control, const char* datagram, size_t len) {
        if (control & 0x04) {
            now += 1000;
        }
        endpoint->onDatagram(nullptr, datagram, len, kSenders[control & 0x03]);
        if (endpoint->pendingCount() > UdpEndPoint::kPendingMax) {
            __builtin_trap();
        }
        if (control & 0x08) {
            session.drain();
        }
        if (control & 0x10) {
            session.end();
        }
    });
    session.drain();
    session.end();
    manager.setIncomingTrigger(nullptr);
    manager.releaseEndpoint(endpoint);
    return 0;
}
