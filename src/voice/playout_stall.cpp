#include "voice/playout_stall.h"

#include <algorithm>

void PlayoutStall::deviceAsked(int64_t now) {
    lastRequestMs_ = now;
    answered_ = asks_.load();
}

void PlayoutStall::startBegins() {
    answered_ = asks_.load();
    starting_ = true;
}

void PlayoutStall::startEnds(int64_t now, bool worked) {
    // A start that failed leaves nothing to wait for: the device does not
    // play. An ask made while this start was under way is answered by it.
    graceUntilMs_ = worked ? now + kStartGraceMs : now;
    answered_ = asks_.load();
    starting_ = false;
}

int64_t PlayoutStall::stalledFor(int64_t now) const {
    if (starting_.load() || answered_.load() < asks_.load() || now <= graceUntilMs_.load()) {
        return 0;
    }
    const int64_t waited = now - std::max(playerSinceMs_.load(), lastRequestMs_.load());
    return waited > kStallMs ? waited : 0;
}
