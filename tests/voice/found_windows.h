#pragma once

// Where the windows of one recording lie in another, by correlation after
// aligning. Windows of what was said looked for in what was heard show
// speech lost, as silence or as a gap, as windows not found; windows of what
// was heard looked for in what was said show speech heard out of order or
// twice.

#include <cstdint>
#include <string>
#include <vector>

#include "media/media_test_util.h"

namespace voice_test {

struct FoundWindows {
    // Where each window that carries sound lies in the other recording, in
    // the order of the first; -1 when it was not found.
    std::vector<long> at;

    int found() const {
        int n = 0;
        for (long a : at) {
            n += a >= 0;
        }
        return n;
    }
    int withSound() const { return static_cast<int>(at.size()); }
    bool first() const { return !at.empty() && at.front() >= 0; }
    bool last() const { return !at.empty() && at.back() >= 0; }
    // Each window as found ('+') or not ('-'), for failure messages.
    std::string pattern() const {
        std::string out;
        for (long a : at) {
            out += a >= 0 ? '+' : '-';
        }
        return out;
    }
    // Each window found lies after the one found before it.
    bool inOrder() const {
        long before = -1;
        for (long a : at) {
            if (a < 0) {
                continue;
            }
            if (a <= before) {
                return false;
            }
            before = a;
        }
        return true;
    }
};

// The windows of from (window samples each) that carry sound, looked for in
// in.
inline FoundWindows windowsIn(const std::vector<int16_t>& from, const std::vector<int16_t>& in,
                              size_t window) {
    FoundWindows out;
    for (size_t at = 0; at + window <= from.size(); at += window) {
        const std::vector<int16_t> part(from.begin() + static_cast<long>(at),
                                        from.begin() + static_cast<long>(at + window));
        if (media_test::rms(part) < 300) {
            continue;
        }
        const media_test::Alignment a = media_test::align(part, in);
        out.at.push_back(a.correlation > 0.8 ? a.lag : -1);
    }
    return out;
}

}  // namespace voice_test
