/*
 * File, directory, text, time, random and packet-header helpers with no shared state except one
 * alternate signal stack per thread. getExeDir reads the executable's link under /proc and hands
 * the path to exeDirOf, and makeDirs creates each '/'-prefix of a path in turn. The signal stack
 * is owned by a thread_local holder whose destructor disables it at thread exit, and setThreadName
 * installs that stack before naming the thread. The RTP/RTCP probes only read fixed header bytes.
 */
#include "base/utils.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>

namespace {

// True when anything exists at path, including a plain file, so makeDirs then skips that level
// without creating it.
bool pathExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// The 0777 mode is reduced by the process umask; this fails when the entry exists or its parent is
// missing.
bool makeOneDir(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}

}  // namespace

namespace base_detail {

// Takes the path by value so it can be rewritten in place; "C:\\app\\bin.exe" becomes "C:/app/",
// and "tool" becomes "./".
std::string exeDirOf(std::string path) {
    for (char& c : path) {
        if (c == '\\') {
            c = '/';
        }
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return "./";
    }
    return path.substr(0, slash + 1);
}

}  // namespace base_detail

std::string getExeDir() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        // No /proc link, or any other readlink failure, falls back to the working directory.
        if (n < 0) {
            return "./";
        }
        // readlink neither NUL-terminates nor reports truncation, so only a count below the buffer
        // size is taken as complete; a 300-byte path fills 256 bytes, the buffer grows to 512,
        // then is cut to 300.
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            break;
        }
        // The path may have been cut: try again with more room.
        buffer.resize(buffer.size() * 2);
    }
    return base_detail::exeDirOf(buffer);
}

bool makeDirs(const std::string& rawPath) {
    // The path ends at its first NUL character.
    std::string path = rawPath.substr(0, rawPath.find('\0'));
    // "a/b/" becomes "a/b"; the loop then creates "a" if missing, and "a/b" is checked and made
    // below.
    if (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    // The first character never separates, so a leading '/' asks for no
    // empty directory. An intermediate failure shows up at the last level.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != '/') {
            continue;
        }
        const std::string prefix = path.substr(0, i);
        if (!pathExists(prefix)) {
            makeOneDir(prefix);
        }
    }
    // An empty or all-NUL path, or a lone "/" that the trim emptied, has no last directory.
    if (path.empty()) {
        return false;
    }
    if (pathExists(path)) {
        return true;
    }
    return makeOneDir(path);
}

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> fields;
    if (delimiter.empty()) {
        fields.push_back(text);
        return fields;
    }
    // "a,,b" split on "," gives "a", "", "b"; "a," gives "a", ""; an empty text gives one empty
    // field.
    size_t start = 0;
    for (;;) {
        const size_t hit = text.find(delimiter, start);
        if (hit == std::string::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, hit - start));
        // Skipping the whole delimiter keeps matches from overlapping: "aaa" split on "aa" gives
        // "" and "a".
        start = hit + delimiter.size();
    }
}

int64_t nowMs() {
    using namespace std::chrono;
    // Monotonic with an arbitrary origin, so values are only meaningful compared with each other.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string timeString(bool compact) {
    // Wall-clock time, unlike nowMs; localtime_r fills a local tm instead of a static one shared
    // by threads.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    std::ostringstream out;
    out << std::put_time(&local, compact ? "%Y%m%d%H%M%S" : "%Y:%m:%d %H:%M:%S");
    return out.str();
}

float randomUnit() {
    // Each call seeds a new engine, so concurrent callers share no generator state.
    std::random_device device;
    std::mt19937 generator(device());
    const double draw = std::generate_canonical<double, 53>(generator);
    // A draw just below 1 rounds up to 1.0f in single precision; keep the
    // result inside [0, 1) so that callers may use it to pick an index.
    const float value = static_cast<float>(draw);
    const float largestBelowOne = std::nextafter(1.0f, 0.0f);
    if (!(value < 1.0f)) {
        return largestBelowOne;
    }
    // generate_canonical yields values from 0 upward, so the lower clamp only guards the
    // conversion.
    return value < 0.0f ? 0.0f : value;
}

namespace {

// The alternate signal stack of one thread; switched off before it is freed
// at the thread's end.
struct ThreadSignalStack {
    std::unique_ptr<char[]> memory;

    ~ThreadSignalStack() {
        if (memory) {
            // With SS_DISABLE the kernel ignores ss_sp and ss_size, so a zeroed stack_t is enough.
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
    }
};

// Destroyed at the owning thread's exit on that thread, which is where sigaltstack must be called
// for it.
thread_local ThreadSignalStack t_signalStack;

// Room for the crash-dump handler with its backtrace.
constexpr size_t kSignalStackSize = 64 * 1024;

}  // namespace

bool useThreadSignalStack() {
    stack_t current{};
    // An active stack, whether installed here or elsewhere, is kept, and no new memory is taken.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
        return true;
    }
    // SIGSTKSZ is a system minimum, so the larger of the two sizes is used.
    const size_t size = std::max<size_t>(kSignalStackSize, SIGSTKSZ);
    auto memory = std::make_unique<char[]>(size);
    stack_t stack{};
    stack.ss_sp = memory.get();
    stack.ss_size = size;
    // On failure the memory is freed with the local owner and the thread stays without a stack.
    if (::sigaltstack(&stack, nullptr) != 0) {
        return false;
    }
    // Ownership moves only after the kernel accepted the stack, so the destructor disables only a
    // stack installed here.
    t_signalStack.memory = std::move(memory);
    return true;
}

void setThreadName(const char* name) {
    // Runs before the null check, so even a call without a name gives the thread its stack.
    useThreadSignalStack();
    if (name == nullptr) {
        return;
    }
    // Linux allows 15 characters plus the terminating NUL; longer names
    // ("player_scheduler") are cut rather than refused.
    char shortName[16] = {};
    std::snprintf(shortName, sizeof shortName, "%s", name);
    ::pthread_setname_np(::pthread_self(), shortName);
}

int removeFile(const std::string& path) {
    // std::remove also deletes an empty directory on POSIX; nonzero means failure.
    return std::remove(path.c_str());
}

bool isRtcpDatagram(const uint8_t* data, size_t length) {
    if (data == nullptr || length < 4) {
        return false;
    }
    // The top two bits are the version, which must be 2.
    if ((data[0] & 0xC0) != 0x80) {
        return false;
    }
    // With the marker bit masked off, RTCP packet types 192 to 223 fall in 64 to 95; a second byte
    // of 0xC8 (200) gives 72, so RTCP.
    const int type = data[1] & 0x7F;
    return type >= 64 && type <= 95;
}

bool isRtpDatagram(const uint8_t* data, size_t length) {
    if (data == nullptr || length < 12) {
        return false;
    }
    if ((data[0] & 0xC0) != 0x80) {
        return false;
    }
    const int type = data[1] & 0x7F;
    // The same test inverted, over at least the 12-byte fixed header: a second byte of 0x60 gives
    // 96, so RTP.
    return type < 64 || type > 95;
}

bool rtcpTypeOf(const uint8_t* data, size_t length, int* type) {
    if (data == nullptr || length < 4 || type == nullptr) {
        return false;
    }
    *type = data[1];
    return true;
}

bool rtcpSsrcOf(const uint8_t* data, size_t length, uint32_t* ssrc) {
    // A packet whose type byte is 202 gives no SSRC; otherwise it is read from bytes 4 to 7,
    // big-endian.
    if (data == nullptr || length < 8 || ssrc == nullptr || data[1] == 202) {
        return false;
    }
    *ssrc = (uint32_t{data[4]} << 24) | (uint32_t{data[5]} << 16) | (uint32_t{data[6]} << 8) |
            uint32_t{data[7]};
    return true;
}

uint16_t rtpSequenceOf(const uint8_t* data) {
    // No length or null check: the caller must supply at least 4 bytes, for example after
    // isRtpDatagram.
    return static_cast<uint16_t>((data[2] << 8) | data[3]);
}

uint32_t rtpSsrcOf(const uint8_t* data) {
    // Bytes 8 to 11, big-endian, so data must hold the 12-byte fixed header.
    return (uint32_t{data[8]} << 24) | (uint32_t{data[9]} << 16) | (uint32_t{data[10]} << 8) |
           uint32_t{data[11]};
}
