#pragma once

// What an endpoint remembers of the spurts it hears: the sequence numbers a
// heard spurt's queue took lately, and the spurts that ended a short while
// ago. Neither takes a lock: the endpoint uses both under its queue lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "net/net_address.h"

// A spurt as an endpoint tells it apart: its sender and its SSRC.
struct SpurtKey {
    NetAddress peer;
    uint32_t ssrc = 0;
    bool operator==(const SpurtKey& other) const = default;
};

// Whether RTP sequence number a comes after b, across the 16-bit wrap.
inline bool sequenceAfter(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b)) > 0;
}

// The sequence numbers a heard spurt's queue took lately: the newest and
// which of the 63 before it. A packet is taken once; a late one that was not
// is still taken (its queue puts it in its place, and the spurt drops it if
// its turn to play has passed), unless it is older than all of them.
class SequenceWindow {
public:
    // Whether a packet with seq is to be taken.
    bool fresh(uint16_t seq) const;
    // Notes that it was.
    void take(uint16_t seq);

private:
    static constexpr uint16_t kSpan = 64;
    bool any_ = false;
    uint16_t newest_ = 0;
    uint64_t taken_ = 0;  // bit i: newest_ - i was taken
};

// The spurts whose end packet was taken a short while ago. Their late and
// repeated packets are dropped, so that none raises its spurt again.
class EndedSpurts {
public:
    // Far longer than anything on the way reorders or repeats a packet; the
    // sender's end packet made the spurt final, and a new press has a new
    // SSRC.
    static constexpr int64_t kMemoryMs = 10000;
    static constexpr size_t kMax = 32;

    void add(const SpurtKey& spurt, int64_t now);
    // Forgets what is older than kMemoryMs first.
    bool contains(const SpurtKey& spurt, int64_t now);

private:
    std::deque<std::pair<SpurtKey, int64_t>> ended_;
};
