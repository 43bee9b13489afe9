#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "net/net_address.h"

// Which unexpected senders have been logged lately, so that datagrams from
// one of them are logged once a minute, never once each. It remembers a
// bounded number of senders: once that many were logged within a minute,
// further new senders are reported together, once a minute.
class SenderLog {
public:
    static constexpr int64_t kQuietMs = 60000;
    static constexpr size_t kMaxSenders = 64;

    enum class Verdict {
        kLog,       // log this sender now
        kQuiet,     // logged within the last minute: nothing to log
        kOverflow,  // one sender too many: log that more senders are dropped
    };

    // What to log of a datagram from `from` at nowMs (a steady clock).
    Verdict note(const NetAddress& from, int64_t nowMs);

private:
    std::map<NetAddress, int64_t> loggedAtMs_;
    std::optional<int64_t> overflowLoggedAtMs_;
};
