#pragma once

// The benchmarks' percentiles: the value at rank fraction * count (0 to 1)
// of the sorted values, the largest for 1; not a number when there are none.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(fraction * static_cast<double>(values.size()));
    return values[std::min(values.size() - 1, rank)];
}
