/*
 * Matches each server reply to a request the current login sent, so a reply nobody awaits is
 * dropped and one for an ended request changes nothing. asked() queues a request under its kind,
 * answer() picks the request a reply serves and removes it when final, and giveUp() marks a whole
 * kind as ended. Both asked() and answer() first drop requests older than kBoundMs.
 */
#include "ptt/awaited_replies.h"

#include <algorithm>
#include <iterator>

bool AwaitedReplies::awaits(uint32_t cmd) {
    return std::find(std::begin(kRequests), std::end(kRequests), cmd) != std::end(kRequests);
}

AwaitedReplies::Kind* AwaitedReplies::kindOf(uint64_t login, uint32_t cmd) {
    const auto* kind = std::find(std::begin(kRequests), std::end(kRequests), cmd);
    if (login != login_ || kind == std::end(kRequests)) {
        return nullptr;
    }
    // kinds_ is indexed like kRequests, so the command's position in that table picks its queue.
    return &kinds_[static_cast<size_t>(kind - std::begin(kRequests))];
}

void AwaitedReplies::forgetPast(int64_t nowMs) {
    // Each kind is in the order sent, so its expired requests lead it.
    for (Kind& kind : kinds_) {
        // With the 10000 ms bound, a request sent at 1000 is still kept at 11000 and dropped from
        // 11001 on.
        while (!kind.empty() && nowMs - kind.front().sentMs > kBoundMs) {
            kind.pop_front();
        }
    }
}

void AwaitedReplies::asked(uint64_t login, uint32_t cmd, int64_t nowMs) {
    if (login != login_) {
        // A new login, seen only here, empties every queue before its first request is recorded.
        login_ = login;
        kinds_ = {};
    }
    forgetPast(nowMs);
    if (Kind* kind = kindOf(login, cmd)) {
        kind->push_back({nowMs, false});
    }
}

AwaitedReplies::Answer AwaitedReplies::answer(uint64_t login, uint32_t reply, int64_t nowMs,
                                              bool final) {
    // A reply's command is its request's plus one, so reply - 1 finds the queue.
    Kind* kind = kindOf(login, reply - 1);
    if (!kind) {
        return Answer::kNone;
    }
    forgetPast(nowMs);
    // An ended request yields to one the user still awaits.
    auto taker = std::find_if(kind->begin(), kind->end(),
                              [](const Request& request) { return !request.givenUp; });
    Answer answer = Answer::kAwaited;
    if (taker == kind->end()) {
        if (kind->empty()) {
            return Answer::kNone;
        }
        taker = kind->begin();
        answer = Answer::kGivenUp;
    }
    if (final) {
        kind->erase(taker);
    }
    return answer;
}

void AwaitedReplies::giveUp(uint64_t login, uint32_t cmd) {
    if (Kind* kind = kindOf(login, cmd)) {
        for (Request& request : *kind) {
            request.givenUp = true;
        }
    }
}

size_t AwaitedReplies::size() const {
    size_t kept = 0;
    for (const Kind& kind : kinds_) {
        kept += kind.size();
    }
    return kept;
}
