#pragma once

// Whether a held player's playout has stalled: its device has asked for none
// of its audio for kStallMs, counted from when the player was taken or the
// device last asked, whichever came later. A start of playout in progress is
// never a stall: the grace runs from when a start was asked of a device that
// did not play (the keeper may still be busy with another start, capture's,
// on a slow server) through the start's beginning until its end, and for a
// start that worked kStartGraceMs longer (a sink that starts from idle may
// take its first blocks only after a couple of seconds: PulseAudio's null
// sink renders up to 2 s at a time while nothing plays into it).
//
// Times are nowMs values. Each event comes from one thread (the player's
// and the asks from the play scheduler, the requests from the render
// thread, the starts from the device keeper); the judgement may be asked on
// any.

#include <atomic>
#include <cstdint>

class PlayoutStall {
public:
    static constexpr int64_t kStallMs = 1500;
    static constexpr int64_t kStartGraceMs = 2500;

    void playerTaken(int64_t now) { playerSinceMs_ = now; }
    void deviceAsked(int64_t now);
    // A start asked for while the device does not play: the keeper makes
    // one, which answers this ask when it begins.
    void startAsked() { asks_.fetch_add(1); }
    void startBegins();
    void startEnds(int64_t now, bool worked);

    // How long the player has waited for the device, once that is a stall;
    // 0 while it is not.
    int64_t stalledFor(int64_t now) const;

private:
    std::atomic<int64_t> playerSinceMs_{0};
    std::atomic<int64_t> lastRequestMs_{0};
    std::atomic<bool> starting_{false};
    // Starts asked for, and how many of them a start (or the device asking
    // for audio) answered: an ask not yet answered is a start on its way.
    std::atomic<uint64_t> asks_{0};
    std::atomic<uint64_t> answered_{0};
    // Until when the last start's grace runs.
    std::atomic<int64_t> graceUntilMs_{INT64_MIN};
};
