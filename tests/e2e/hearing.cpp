#include "e2e/hearing.h"

#include <algorithm>
#include <cstdlib>

#include "media/media_test_util.h"

Hearing hearing(const std::vector<int16_t>& said, const std::vector<int16_t>& heard) {
    struct Found {
        bool matched;
        int delay;
    };
    std::vector<Found> found;
    Hearing result;
    for (size_t at = 0; at + Hearing::kWindow <= said.size(); at += Hearing::kWindow) {
        const std::vector<int16_t> window(said.begin() + static_cast<long>(at),
                                          said.begin() + static_cast<long>(at + Hearing::kWindow));
        if (media_test::rms(window) < 300) {
            found.push_back({false, 0});
            continue;
        }
        ++result.windows;
        const media_test::Alignment where = media_test::align(window, heard);
        found.push_back({where.correlation > 0.7, where.lag - static_cast<int>(at)});
    }
    std::vector<int> delays;
    for (const Found& f : found) {
        if (f.matched) {
            delays.push_back(f.delay);
        }
    }
    if (delays.empty()) {
        return result;
    }
    std::nth_element(delays.begin(), delays.begin() + static_cast<long>(delays.size() / 2),
                     delays.end());
    result.delay = delays[delays.size() / 2];
    for (size_t i = 0; i < found.size(); ++i) {
        const bool inOrder =
            found[i].matched && std::abs(found[i].delay - result.delay) <= Hearing::kSlack;
        result.inOrder += inOrder;
        if (i == 0) {
            result.first = inOrder;
        }
    }
    return result;
}

std::ostream& operator<<(std::ostream& out, const Hearing& h) {
    return out << h.inOrder << " of " << h.windows << " windows in order at " << h.delay / 8.0
               << " ms, first " << (h.first ? "heard" : "missing");
}
