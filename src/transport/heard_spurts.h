#pragma once

// What an endpoint remembers of the spurts it hears: the sequence numbers a
// heard spurt's queue took lately, the spurts that ended a short while ago
// and those whose queue was let go before they ended. None takes a lock: the
// endpoint uses them under its queue lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <variant>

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

// Spurts remembered a short while, each with what is kept of it: far longer
// than anything on the way reorders or repeats a packet (a new press has a
// new SSRC). At most kMax, the one remembered longest forgotten first.
template <typename Kept>
class SpurtMemory {
public:
    static constexpr int64_t kMemoryMs = 10000;
    static constexpr size_t kMax = 32;

    // Remembers the spurt from now on, in place of what was kept of it.
    void add(const SpurtKey& spurt, int64_t now, const Kept& kept = Kept{}) {
        forget(spurt);
        if (remembered_.size() >= kMax) {
            remembered_.pop_front();
        }
        remembered_.push_back(Remembered{spurt, kept, now});
    }
    // What is kept of the spurt, none when it is not remembered; forgets
    // what is older than kMemoryMs first.
    const Kept* find(const SpurtKey& spurt, int64_t now) {
        while (!remembered_.empty() && now - remembered_.front().at > kMemoryMs) {
            remembered_.pop_front();
        }
        for (const auto& r : remembered_) {
            if (r.spurt == spurt) {
                return &r.kept;
            }
        }
        return nullptr;
    }
    bool contains(const SpurtKey& spurt, int64_t now) { return find(spurt, now) != nullptr; }

private:
    struct Remembered {
        SpurtKey spurt;
        Kept kept;
        int64_t at;
    };
    void forget(const SpurtKey& spurt) {
        for (auto it = remembered_.begin(); it != remembered_.end(); ++it) {
            if (it->spurt == spurt) {
                remembered_.erase(it);
                return;
            }
        }
    }

    std::deque<Remembered> remembered_;
};

// The spurts whose end packet was taken a short while ago. Their late and
// repeated packets are dropped, so that none raises its spurt again.
using EndedSpurts = SpurtMemory<std::monostate>;

// The spurts whose queue was let go a short while ago while they may still
// send (their heard spurt ended by the scheduler or a time-out, not by their
// end packet), with the sequence numbers that queue took: a late copy of one
// of those raises the spurt nowhere and is not played again, and a queue
// that hears the spurt again goes on from them.
using LetGoSpurts = SpurtMemory<SequenceWindow>;
