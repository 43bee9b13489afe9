#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ptt/commands.h"

// The requests the current login has sent and not yet had answered, of the
// kinds whose replies the client acts on: the ping, the group action, the
// group information, the single call, the temporary-group call and the
// invitation's answer. The server's replies name neither the user nor the
// request (their sequence is 0), so a reply is known only as the answer to
// what the login asked: a login takes its replies of each kind in the order
// it sent the requests, and a reply it awaits nothing for is no answer of
// its. A request the login gave up still has its reply taken in turn, as its
// own, so the reply to a later request is not taken for it.
//
// Only the current login's requests are kept: those of an earlier one are
// forgotten with its first request. Not thread-safe: the owner guards it.
class AwaitedReplies {
public:
    enum class Answer {
        kNone,     // the login awaits no reply of this kind
        kAwaited,  // the answer to its oldest request of the kind
        kGivenUp,  // the answer to a request it gave up
    };

    // Whether the client awaits the reply to a request cmd.
    static bool awaits(uint32_t cmd);

    // A request cmd sent under login.
    void asked(uint64_t login, uint32_t cmd);
    // What a reply (the request's command + 1) read under login answers. A
    // final reply takes the request; one the server follows with more (a
    // call's answer without its media address) leaves it awaited.
    Answer answer(uint64_t login, uint32_t reply, bool final = true);
    // Gives up every request cmd of login awaited so far.
    void giveUp(uint64_t login, uint32_t cmd);

private:
    // Of each kind, the requests given up come first: they were sent before
    // the ones still awaited.
    struct Count {
        size_t givenUp = 0;
        size_t awaited = 0;
    };
    Count* countOf(uint64_t login, uint32_t cmd);

    static constexpr uint32_t kRequests[] = {PTT_PKT_PING_REQ,           PTT_PKT_USER_ACTION_REQ,
                                             PTT_PKT_GET_GROUP_INFO_REQ, PTT_CALL_USER_REQ,
                                             PTT_PKT_CALL_GROUP_USER_REQ,
                                             PTT_PKT_CALLED_GROUP_USER_ACTION_REQ};
    uint64_t login_ = 0;
    std::array<Count, std::size(kRequests)> counts_{};
};
