#pragma once

// Process-wide logging facade over spdlog.
//
// A statement reads
//     LOG(1) << "joined group " << groupId;
// The record takes its text only when its level reaches the logger's
// threshold; at the end of the statement the finished record is handed to the
// logger. Streamed values are plain text, never a format string. Below the
// threshold (logging off, as delivered) a statement costs one comparison: no
// record is built and the streamed values are not evaluated.

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace spdlog {
class logger;
}

// Build-time debug switch (CMake option PTT_DEBUG_MODE): logging on, the
// "local_test" region, page debugging.
#ifndef PTT_DEBUG_MODE
#define PTT_DEBUG_MODE 0
#endif
inline constexpr bool g_debugMode = PTT_DEBUG_MODE != 0;

// 0 debug, 1 info, 2 warn, 3 error; a threshold of 4 turns logging off.
using LogLevel = int;
inline constexpr LogLevel kLogDebug = 0;
inline constexpr LogLevel kLogInfo = 1;
inline constexpr LogLevel kLogWarn = 2;
inline constexpr LogLevel kLogError = 3;
inline constexpr LogLevel kLogOff = 4;

class Logger;

// The record of one log statement.
class LogStream {
public:
    // logger is null for a disabled record, which takes no text and
    // allocates nothing.
    LogStream(Logger* logger, int level, const char* path, int line);
    ~LogStream();

    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    // The record as an lvalue, so that every operator<< takes a temporary.
    LogStream& self() { return *this; }

    LogStream& operator<<(const std::string& value);

    template <typename T>
    LogStream& operator<<(const T& value) {
        if (logger_) {
            *text_ << value;
        }
        return *this;
    }

    bool enabled() const { return logger_ != nullptr; }

private:
    Logger* logger_;
    int level_;
    std::unique_ptr<std::ostringstream> text_;  // enabled records only
};

class Logger {
public:
    // Created on first use, never destroyed.
    static Logger* instance();

    // Sets up the file logger ("info.log" in dir) and, with debug, the console
    // logger. Does nothing and returns true when logging is off.
    bool init(const std::string& dir, bool debug);

    // A new record; it is enabled when enabled(level).
    LogStream stream(int level, const char* path, int line);
    bool enabled(int level) const { return level >= threshold(); }

    // Sends a finished record to the loggers and deletes the stream.
    void write(int level, std::ostringstream* text);

    static void logTo(spdlog::logger& logger, int level, const std::string& text);

    int threshold() const { return threshold_.load(std::memory_order_relaxed); }
    // Set at start-up, before other threads log.
    void setThreshold(int threshold) { threshold_.store(threshold, std::memory_order_relaxed); }

    ~Logger();

private:
    Logger() = default;

    std::atomic<int> threshold_{0};
    std::shared_ptr<spdlog::logger> fileLogger_;
    std::mutex mutex_;
    std::shared_ptr<spdlog::logger> consoleLogger_;
};

// The short source name of a record prefix: the part from "src/" on when the
// path holds "/src/", else the part after the last backslash or slash.
std::string shortFileName(const std::string& path);

// Creates one directory level when it does not exist; true when it exists
// afterwards.
bool ensureDir(const std::string& path);

// Makes both branches of the statement's conditional void; binds more
// loosely than <<, so the whole chain is streamed first.
struct LogStatementEnd {
    void operator&(LogStream&) const {}
};

#define PTT_LOG_AT(level, path, line)                 \
    !Logger::instance()->enabled(level) ? (void)0     \
        : LogStatementEnd() & Logger::instance()->stream((level), (path), (line)).self()

#define LOG(level) PTT_LOG_AT((level), __FILE__, __LINE__)
