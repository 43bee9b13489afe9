#pragma once

// How speech came through a talk spurt: each 200 ms window of what was said
// (8000 Hz) that carries sound is looked for in what was heard. Speech that
// came through whole is found window after window at one delay (a block more
// or less where a device caught up); a syllable clipped at the start shows as
// a first window not found.

#include <cstdint>
#include <ostream>
#include <vector>

struct Hearing {
    static constexpr size_t kWindow = 1600;
    static constexpr int kSlack = 240;  // 30 ms

    int windows = 0;     // windows with sound
    int inOrder = 0;     // found (correlation > 0.7) within kSlack of the median delay
    bool first = false;  // the first window is one of them
    int delay = 0;       // the median delay, in 8000 Hz samples

    double share() const { return windows > 0 ? static_cast<double>(inOrder) / windows : 0.0; }
};

Hearing hearing(const std::vector<int16_t>& said, const std::vector<int16_t>& heard);

std::ostream& operator<<(std::ostream& out, const Hearing& h);
