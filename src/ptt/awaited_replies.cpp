#include "ptt/awaited_replies.h"

#include <algorithm>
#include <iterator>

bool AwaitedReplies::awaits(uint32_t cmd) {
    return std::find(std::begin(kRequests), std::end(kRequests), cmd) != std::end(kRequests);
}

AwaitedReplies::Count* AwaitedReplies::countOf(uint64_t login, uint32_t cmd) {
    const auto* kind = std::find(std::begin(kRequests), std::end(kRequests), cmd);
    if (login != login_ || kind == std::end(kRequests)) {
        return nullptr;
    }
    return &counts_[static_cast<size_t>(kind - std::begin(kRequests))];
}

void AwaitedReplies::asked(uint64_t login, uint32_t cmd) {
    if (login != login_) {
        login_ = login;
        counts_ = {};
    }
    if (Count* count = countOf(login, cmd)) {
        ++count->awaited;
    }
}

AwaitedReplies::Answer AwaitedReplies::answer(uint64_t login, uint32_t reply, bool final) {
    Count* count = countOf(login, reply - 1);
    if (!count) {
        return Answer::kNone;
    }
    size_t* taken;
    Answer answer;
    if (count->givenUp > 0) {
        taken = &count->givenUp;
        answer = Answer::kGivenUp;
    } else if (count->awaited > 0) {
        taken = &count->awaited;
        answer = Answer::kAwaited;
    } else {
        return Answer::kNone;
    }
    if (final) {
        --*taken;
    }
    return answer;
}

void AwaitedReplies::giveUp(uint64_t login, uint32_t cmd) {
    if (Count* count = countOf(login, cmd)) {
        count->givenUp += count->awaited;
        count->awaited = 0;
    }
}
