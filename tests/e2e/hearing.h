#pragma once

// How speech came through a talk spurt: each 200 ms window of what was said
// (8000 Hz), and the shorter one at its end, that carries sound is looked
// for in what was heard. Speech that
// came through is found window after window, each heard after the one
// before it (within a block where a device caught up). Its delay may grow, by
// up to the playout's 200 ms, as the playout runs dry and raises its
// buffering; it may fall where a lost packet let the next one play at once.
// A syllable clipped at the start shows as a first window not found, the
// last word cut as a last window not found; speech heard twice or out of
// order as windows heard before the one before them; audio dropped within
// the speech (a block of the playout skipped) as a delay that falls.

#include <cstdint>
#include <ostream>
#include <vector>

struct Hearing {
    static constexpr size_t kWindow = 1600;
    static constexpr size_t kShortestWindow = 400;  // the end's window, if this long
    static constexpr int kSlack = 240;           // 30 ms
    static constexpr int kMaxRise = 1600 + kSlack;  // the playout's 200 ms, and a block

    int windows = 0;     // windows with sound
    int inOrder = 0;     // found (correlation > found) in the longest run in order, each
                         // heard no earlier than kSlack before the end of the one
                         // before it, and none later than kMaxRise behind the first
    bool first = false;  // the first window is one of them
    bool last = false;   // and the last
    int delay = 0;       // the delay of the run's first window, in 8000 Hz samples
    int rise = 0;        // how far the delay rose above the first's along the run
    int fall = 0;        // the most it fell from one window of the run to the next

    // Each window with sound, in order: whether it is one of the run, and
    // where in what was heard it was (found) or would have been (placed by
    // the delay of the nearest window of the run before it, or after it).
    struct Window {
        size_t at = 0;      // where it starts in what was said
        size_t length = 0;
        bool inRun = false;
        int heardAt = 0;    // 8000 Hz samples into what was heard
    };
    std::vector<Window> each;

    double share() const { return windows > 0 ? static_cast<double>(inOrder) / windows : 0.0; }
};

// A window counts as found where it correlates best, above found: coded
// speech keeps its waveform to about 0.8-0.95 in each window. A window of
// speech may match another place of it nearly as well (a repeated sound):
// only the run in order counts.
inline constexpr double kFound = 0.7;
Hearing hearing(const std::vector<int16_t>& said, const std::vector<int16_t>& heard,
                double found = kFound);

std::ostream& operator<<(std::ostream& out, const Hearing& h);
