#include "voice/playout_stall.h"

#include <algorithm>

void PlayoutStall::startEnds(int64_t now, bool worked) {
    // A start that failed leaves nothing to wait for: the device does not
    // play.
    graceUntilMs_ = worked ? now + kStartGraceMs : now;
    starting_ = false;
}

int64_t PlayoutStall::stalledFor(int64_t now) const {
    if (starting_.load() || now <= graceUntilMs_.load()) {
        return 0;
    }
    const int64_t waited = now - std::max(playerSinceMs_.load(), lastRequestMs_.load());
    return waited > kStallMs ? waited : 0;
}
