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
        taken_ = any_ && ahead < kSpan ? taken_ << ahead : 0;
        taken_ |= 1;
        newest_ = seq;
        any_ = true;
        return;
    }
    taken_ |= uint64_t{1} << static_cast<uint16_t>(newest_ - seq);
}

void EndedSpurts::add(const SpurtKey& spurt, int64_t now) {
    if (ended_.size() >= kMax) {
        ended_.pop_front();
    }
    ended_.emplace_back(spurt, now);
}

bool EndedSpurts::contains(const SpurtKey& spurt, int64_t now) {
    while (!ended_.empty() && now - ended_.front().second > kMemoryMs) {
        ended_.pop_front();
    }
    for (const auto& e : ended_) {
        if (e.first == spurt) {
            return true;
        }
    }
    return false;
}
