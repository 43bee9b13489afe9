#pragma once

// How far the process's memory rose at its peak since start(). In a plain
// build: the kernel's high-water mark of its resident memory (VmHWM), reset
// by start(), against the resident size (VmRSS) at that moment. Under
// AddressSanitizer, whose quarantine keeps freed memory resident (the more,
// the more a test frees), and ThreadSanitizer, whose shadow multiplies it,
// the resident size says little of what the process keeps: there the
// sanitizer's count of the heap in use is read instead, at each call, and
// its highest reading is the peak (a spike between two readings passes
// unseen; the plain build's high-water mark sees it).

#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PTT_PEAK_MEMORY_FROM_HEAP 1
#include <algorithm>
#include <cstddef>

// The sanitizer runtime's count of the bytes the program holds allocated.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testing_support {

// The most a transfer held to its limits may raise the process's peak: a
// few MB. Under a sanitizer, more (its allocator's own share of each
// allocation); either way far below what a reply let through takes within
// a second.
#ifdef PTT_PEAK_MEMORY_FROM_HEAP
inline constexpr long kBoundedGrowthKb = 32 * 1024;
#else
inline constexpr long kBoundedGrowthKb = 8 * 1024;
#endif

class PeakMemory {
public:
#ifdef PTT_PEAK_MEMORY_FROM_HEAP
    bool start() {
        startBytes_ = peakBytes_ = __sanitizer_get_current_allocated_bytes();
        return true;
    }
    // The highest rise read so far, in kB; reads it anew.
    long grownKb() const {
        peakBytes_ = std::max(peakBytes_, __sanitizer_get_current_allocated_bytes());
        return static_cast<long>((peakBytes_ - startBytes_) / 1024);
    }

private:
    size_t startBytes_ = 0;
    mutable size_t peakBytes_ = 0;
#else
    // Resets the high-water mark; false when the system does not let it.
    bool start() {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
        reset.close();
        startKb_ = field("VmRSS:");
        return static_cast<bool>(reset) && startKb_ > 0 && field("VmHWM:") <= startKb_ + 1024;
    }
    // The peak's rise since start(), in kB.
    long grownKb() const { return field("VmHWM:") - startKb_; }

private:
    static long field(const std::string& name) {
        std::ifstream status("/proc/self/status");
        std::string word;
        while (status >> word) {
            if (word == name) {
                long kb = 0;
                status >> kb;
                return kb;
            }
        }
        return -1;
    }

    long startKb_ = 0;
#endif
};

}  // namespace testing_support
