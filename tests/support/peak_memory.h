#pragma once

// How far the process's resident memory rose at its peak since start():
// the kernel's high-water mark (VmHWM), reset by start(), against the
// resident size (VmRSS) at that moment.

#include <fstream>
#include <string>

namespace testing_support {

// The most a transfer held to its limits may raise the process's peak: a
// few MB. Under AddressSanitizer, whose quarantine keeps freed memory
// resident (the other threads' too), and ThreadSanitizer, whose shadow
// multiplies it, more; either way far below what a reply let through
// takes within a second.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr long kBoundedGrowthKb = 32 * 1024;
#else
inline constexpr long kBoundedGrowthKb = 8 * 1024;
#endif

class PeakMemory {
public:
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
};

}  // namespace testing_support
