/*
 * Decides whether a datagram's sender gets logged by keeping each logged sender's last log time,
 * plus the time of the last overflow notice once the table is full.
 */
#include "ptt/sender_log.h"

SenderLog::Verdict SenderLog::note(const NetAddress& from, int64_t nowMs) {
    const auto known = loggedAtMs_.find(from);
    if (known != loggedAtMs_.end()) {
        if (nowMs - known->second < kQuietMs) {
            return Verdict::kQuiet;
        }
        known->second = nowMs;
        return Verdict::kLog;
    }
    // A full table first drops senders quiet for a whole minute; only when none of them goes is
    // the new sender refused and reported as overflow.
    if (loggedAtMs_.size() >= kMaxSenders) {
        for (auto it = loggedAtMs_.begin(); it != loggedAtMs_.end();) {
            it = nowMs - it->second >= kQuietMs ? loggedAtMs_.erase(it) : std::next(it);
        }
    }
    if (loggedAtMs_.size() >= kMaxSenders) {
        if (overflowLoggedAtMs_ && nowMs - *overflowLoggedAtMs_ < kQuietMs) {
            return Verdict::kQuiet;
        }
        overflowLoggedAtMs_ = nowMs;
        return Verdict::kOverflow;
    }
    loggedAtMs_.emplace(from, nowMs);
    return Verdict::kLog;
}
