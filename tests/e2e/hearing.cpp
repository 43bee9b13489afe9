/*
 * Scores how much of what was said came through in what was heard. The said signal is cut into
 * kWindow-sample windows, and each window with sound is located in the heard signal by
 * media_test::align. Windows correlating above found become Found entries. longestRun picks the
 * longest in-order chain of those entries, and hearing derives the counts, end flags, rise, fall
 * and each window's placement from that chain.
 */
#include "e2e/hearing.h"

#include <algorithm>
#include <cstdlib>

#include "media/media_test_util.h"

namespace {

// A located window: its index among all windows of the said signal, the sample of the heard signal
// where it matched best, and that lag minus where the window starts in the said signal.
struct Found {
    size_t window;
    int lag;  // where it was heard
    int delay;
};

// The longest run of found windows, in window order, each heard after the
// one before it (no earlier than kSlack before its end) and none delayed by
// more than kMaxRise beyond the run's first.
std::vector<Found> longestRun(const std::vector<Found>& found) {
    // best is replaced only by a strictly longer run, so among runs of equal length the one
    // starting earliest wins.
    std::vector<Found> best;
    for (size_t s = 0; s < found.size(); ++s) {
        const int high = found[s].delay + Hearing::kMaxRise;
        // length[i] and previous[i]: the longest run from s ending at i.
        std::vector<int> length(found.size(), 0);
        std::vector<long> previous(found.size(), -1);
        length[s] = 1;
        size_t end = s;
        for (size_t i = s + 1; i < found.size(); ++i) {
            // A window delayed beyond high keeps length 0, so the length[j] test below never
            // chains through it.
            if (found[i].delay > high) {
                continue;
            }
            for (size_t j = s; j < i; ++j) {
                // The next window may begin slightly before this one ends: after a window heard at
                // lag 4000, the next counts only from 4000 + 1600 - 240 = 5360 on.
                const int earliest =
                    found[j].lag + static_cast<int>(Hearing::kWindow) - Hearing::kSlack;
                if (length[j] > 0 && found[i].lag >= earliest &&
                    length[j] + 1 > length[i]) {
                    length[i] = length[j] + 1;
                    previous[i] = static_cast<long>(j);
                }
            }
            if (length[i] > length[end]) {
                end = i;
            }
        }
        if (static_cast<size_t>(length[end]) > best.size()) {
            std::vector<Found> run;
            // Follows previous back from end to s, whose previous is -1, then the reverse below
            // restores window order.
            for (long i = static_cast<long>(end); i >= 0; i = previous[static_cast<size_t>(i)]) {
                run.push_back(found[static_cast<size_t>(i)]);
            }
            std::reverse(run.begin(), run.end());
            best = std::move(run);
        }
    }
    return best;
}

}  // namespace

Hearing hearing(const std::vector<int16_t>& said, const std::vector<int16_t>& heard,
                double found) {
    std::vector<Found> located;
    Hearing result;
    std::vector<size_t> windowIndex;  // of each window with sound
    size_t index = 0;
    size_t lastWithSound = 0;
    // A tail shorter than kShortestWindow is dropped: with 3500 samples, windows start at 0 and
    // 1600, and 3200 + 400 > 3500 skips the 300-sample rest.
    for (size_t at = 0; at + Hearing::kShortestWindow <= said.size();
         at += Hearing::kWindow, ++index) {
        const size_t end = std::min(at + Hearing::kWindow, said.size());
        const std::vector<int16_t> window(said.begin() + static_cast<long>(at),
                                          said.begin() + static_cast<long>(end));
        // A quiet window is neither counted nor placed, but index still advances, so Found.window
        // stays its index among all windows.
        if (media_test::rms(window) < 300) {
            continue;
        }
        ++result.windows;
        lastWithSound = index;
        result.each.push_back({at, end - at, false, 0});
        windowIndex.push_back(index);
        const media_test::Alignment where = media_test::align(window, heard);
        if (where.correlation > found) {
            located.push_back({index, where.lag, where.lag - static_cast<int>(at)});
        }
    }
    const std::vector<Found> run = longestRun(located);
    if (run.empty()) {
        return result;
    }
    result.inOrder = static_cast<int>(run.size());
    // first asks whether the run starts at window index 0; last asks whether it ends at the last
    // window that had sound.
    result.first = run.front().window == 0;
    result.last = run.back().window == lastWithSound;
    result.delay = run.front().delay;
    for (size_t i = 0; i < run.size(); ++i) {
        // For a one-window run, rise and fall stay 0.
        result.rise = std::max(result.rise, run[i].delay - result.delay);
        if (i > 0) {
            result.fall = std::max(result.fall, run[i - 1].delay - run[i].delay);
        }
    }
    // Each window's place: its own in the run, else its nearest's delay.
    size_t next = 0;
    for (size_t w = 0; w < result.each.size(); ++w) {
        Hearing::Window& window = result.each[w];
        // With run windows 1 and 3, window 0 takes window 1's delay (next is still 0), window 2
        // takes window 1's as the run entry before it, and windows 1 and 3 keep their own.
        while (next < run.size() && run[next].window < windowIndex[w]) {
            ++next;
        }
        window.inRun = next < run.size() && run[next].window == windowIndex[w];
        const Found& near = window.inRun || next == 0 ? run[std::min(next, run.size() - 1)]
                                                     : run[next - 1];
        window.heardAt = static_cast<int>(window.at) + near.delay;
    }
    return result;
}

std::ostream& operator<<(std::ostream& out, const Hearing& h) {
    // Delays are in 8000 Hz samples, so dividing by 8 gives milliseconds: a delay of 2400 prints
    // as 300 ms.
    return out << h.inOrder << " of " << h.windows << " windows in order at " << h.delay / 8.0
               << " ms (rising " << h.rise / 8.0 << " ms, falling " << h.fall / 8.0
               << " ms at most), first "
               << (h.first ? "heard" : "missing") << ", last " << (h.last ? "heard" : "missing");
}
