#pragma once

// The descriptors this process has open, to show that a call leaves none
// behind: a stdio stream left open holds one, and LeakSanitizer never
// reports such a stream (the C library keeps every open stream on a list of
// its own, so none is ever unreachable).

#include <cstddef>
#include <filesystem>

inline size_t openDescriptorCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}
