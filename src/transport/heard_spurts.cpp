/*
 * Keeps the window of taken sequence numbers as a 64-bit mask behind the newest number.
 */
#include "transport/heard_spurts.h"

bool SequenceWindow::fresh(uint16_t seq) const {
    if (!any_ || sequenceAfter(seq, newest_)) {
        return true;
    }
    const uint16_t behind = static_cast<uint16_t>(newest_ - seq);
    return behind < kSpan && (taken_ & (uint64_t{1} << behind)) == 0;
}

void SequenceWindow::take(uint16_t seq) {
    if (!any_ || sequenceAfter(seq, newest_)) {
        const uint16_t ahead = static_cast<uint16_t>(seq - newest_);
        // Example: with newest 100, taking 103 gives ahead 3, so the mask shifts left 3 and bit 0
        // marks 103. Across the wrap, 65535 then 2 also gives ahead 3. A jump of 64 or more clears
        // the mask.
        taken_ = any_ && ahead < kSpan ? taken_ << ahead : 0;
        taken_ |= 1;
        newest_ = seq;
        any_ = true;
        return;
    }
    taken_ |= uint64_t{1} << static_cast<uint16_t>(newest_ - seq);
}
