#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "ptt/commands.h"

// The requests the current login has sent and not yet had answered, of the
// kinds whose replies the client acts on: the ping, the group action, the
// group information, the single call, the temporary-group call and the
// invitation's answer. The server's replies name neither the user nor the
// request (their sequence is 0), so a reply is known only as the answer to
// what the login asked, and a reply it awaits nothing for is no answer of
// its. Which of its requests of a kind takes a reply changes nothing of what
// the reply sets up; what matters is that a request the user ended (a call
// hung up, a temporary group closed) never swallows the answer the user
// still awaits. So a reply is taken by the oldest request of its kind still
// awaited, and by a request given up only when none is awaited: it then
// changes nothing.
//
// A request is kept for kBoundMs from its sending, and then forgotten,
// given up or not: an answer that never comes (lost on the way, or never
// sent) costs only its own request, never the answers of the later ones.
// The record keeps only the requests sent within the bound.
//
// What remains: a reply that comes after the user ended its request and
// placed another of its kind sets up the new one with what it names, and a
// late copy of a reply, within the bound, takes the place of the next reply
// of its kind.
//
// Only the current login's requests are kept: those of an earlier one are
// forgotten with its first request. Times are the caller's monotonic
// milliseconds. Not thread-safe: the owner guards it.
class AwaitedReplies {
public:
    // The server answers at once, so a real answer comes within a round
    // trip; the longest the client itself looks for one is a group entry,
    // whose waits all end within 9.5 s of its first request. An answer later
    // than 10 s serves no request, and the bound need not be longer.
    static constexpr int64_t kBoundMs = 10000;

    enum class Answer {
        kNone,     // the login awaits no reply of this kind
        kAwaited,  // the answer to its oldest request of the kind still awaited
        kGivenUp,  // none is awaited: the answer to a request it gave up
    };

    // Whether the client awaits the reply to a request cmd.
    static bool awaits(uint32_t cmd);

    // A request cmd sent under login at nowMs.
    void asked(uint64_t login, uint32_t cmd, int64_t nowMs);
    // What a reply (the request's command + 1) read under login at nowMs
    // answers: of the requests of its kind sent within the bound, the
    // oldest still awaited, else the oldest given up. A final reply takes
    // the request; one the server follows with more (a call's answer
    // without its media address) leaves it kept, still only until its
    // bound.
    Answer answer(uint64_t login, uint32_t reply, int64_t nowMs, bool final = true);
    // Gives up every request cmd of login awaited so far.
    void giveUp(uint64_t login, uint32_t cmd);
    // The requests kept, of every kind.
    size_t size() const;

private:
    // In the order sent: the requests given up come first, as each give-up
    // takes every request sent before it.
    struct Request {
        int64_t sentMs;
        bool givenUp;
    };
    using Kind = std::deque<Request>;
    Kind* kindOf(uint64_t login, uint32_t cmd);
    void forgetPast(int64_t nowMs);

    static constexpr uint32_t kRequests[] = {PTT_PKT_PING_REQ,           PTT_PKT_USER_ACTION_REQ,
                                             PTT_PKT_GET_GROUP_INFO_REQ, PTT_CALL_USER_REQ,
                                             PTT_PKT_CALL_GROUP_USER_REQ,
                                             PTT_PKT_CALLED_GROUP_USER_ACTION_REQ};
    uint64_t login_ = 0;
    std::array<Kind, std::size(kRequests)> kinds_{};
};
