#include "shell/crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ptt {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 128;
constexpr std::size_t kAltStackSize = 64 * 1024;

// The alternate stack lives for the whole process.
alignas(16) char g_altStack[kAltStackSize];
volatile sig_atomic_t g_handling = 0;

// Everything below runs inside the signal handler: only async-signal-safe
// calls (open, write, close, signal, raise, backtrace_symbols_fd) and no
// allocation.

void writeText(int fd, const char* text) {
    std::size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        if (n <= 0) {
            return;
        }
        text += n;
        len -= static_cast<std::size_t>(n);
    }
}

void writeDecimal(int fd, long value) {
    char buf[24];
    char* p = buf + sizeof(buf);
    *--p = '\0';
    bool negative = value < 0;
    unsigned long v =
        negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative) {
        *--p = '-';
    }
    writeText(fd, p);
}

void writeHex(int fd, std::uintptr_t value) {
    char buf[2 + 2 * sizeof(value) + 1];
    char* p = buf + sizeof(buf);
    *--p = '\0';
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    *--p = 'x';
    *--p = '0';
    writeText(fd, p);
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "unknown";
    }
}

void writeDump(int sig, const siginfo_t* info) {
    int fd = ::open("crash.dmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    writeText(fd, "signal: ");
    writeDecimal(fd, sig);
    writeText(fd, " (");
    writeText(fd, signalName(sig));
    writeText(fd, ")\ncode: ");
    writeDecimal(fd, info != nullptr ? info->si_code : 0);
    writeText(fd, "\nfault address: ");
    writeHex(fd, info != nullptr ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
    writeText(fd, "\npid: ");
    writeDecimal(fd, static_cast<long>(::getpid()));
    writeText(fd, "\nbacktrace:\n");
    void* frames[kMaxFrames];
    int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
}

void onFatalSignal(int sig, siginfo_t* info, void* /*context*/) {
    // A second fatal signal while the dump is written (or in another thread)
    // goes straight to the default action.
    if (g_handling == 0) {
        g_handling = 1;
        writeDump(sig, info);
    }
    // Let the default action run: the signal is blocked while this handler
    // runs, so the raised copy is delivered as soon as it returns; a fault
    // that repeats on return meets the default action as well.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

bool installCrashDumpHandler() {
    // backtrace() loads its unwinder on first use, which is not safe inside a
    // signal handler: do it now.
    void* warmUp[1];
    ::backtrace(warmUp, 1);

    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof(g_altStack);
    stack.ss_flags = 0;
    bool ok = ::sigaltstack(&stack, nullptr) == 0;

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kFatalSignals) {
        if (::sigaction(sig, &action, nullptr) != 0) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace ptt
