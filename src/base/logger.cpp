/*
 * Turns each LOG statement into a LogStream that collects a "[file:line]" prefix and the streamed
 * text. When the stream is destroyed at the end of the statement, it hands the text to
 * Logger::write. write forwards it to an asynchronous rotating file logger and, in debug mode, to
 * a console logger, both created by init. Records that arrive before init find no loggers and are
 * dropped.
 */
#include "base/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace {

constexpr size_t kQueueSize = 8192;
constexpr size_t kWorkerThreads = 1;
constexpr size_t kMaxFileSize = 33554432;  // 32 MiB
constexpr size_t kMaxFiles = 4;
constexpr int kInitRecordLine = 149;

}  // namespace

std::string shortFileName(const std::string& path) {
    if (path.size() >= 5) {
        // rfind takes the last "/src/", so "/home/a/src/base/logger.cpp" gives
        // "src/base/logger.cpp". Other paths lose everything up to the last backslash, then up to
        // the last slash: a\b/c.cpp gives b/c.cpp.
        const size_t src = path.rfind("/src/");
        if (src != std::string::npos) {
            return path.substr(src + 1);
        }
    }
    const size_t backslash = path.rfind('\\');
    if (backslash != std::string::npos) {
        return path.substr(backslash + 1);
    }
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        return path.substr(slash + 1);
    }
    return path;
}

bool ensureDir(const std::string& path) {
    // Any existing entry counts, even a plain file. mkdir creates only the last level, with 0777
    // masked by the process umask, so the parent must already exist.
    if (::access(path.c_str(), F_OK) == 0) {
        return true;
    }
    return ::mkdir(path.c_str(), 0777) == 0;
}

LogStream::LogStream(Logger* logger, int level, const char* path, int line)
    : logger_(logger),
      level_(level),
      text_(logger != nullptr ? std::make_unique<std::ostringstream>() : nullptr) {
    // Only enabled records build a prefix, and the text follows it directly, as in
    // [src/base/x.cpp:42]joined.
    if (logger_) {
        *text_ << '[' << shortFileName(path ? path : "") << ':' << line << ']';
    }
}

LogStream::~LogStream() {
    if (!logger_) {
        return;
    }
    try {
        // Ownership of the stream passes to write, which wraps it at once. The catch keeps the
        // destructor from throwing, which would terminate the process because destructors are
        // noexcept.
        logger_->write(level_, text_.release());
    } catch (...) {
        // A failed hand-over never reaches the statement.
    }
}

LogStream& LogStream::operator<<(const std::string& value) {
    if (logger_) {
        *text_ << value;
    }
    return *this;
}

Logger* Logger::instance() {
    // As a function-local static, the logger is created once even under concurrent first calls.
    static Logger* logger = new Logger;
    return logger;
}

LogStream Logger::stream(int level, const char* path, int line) {
    // Returning the non-copyable, non-movable LogStream by value relies on guaranteed copy
    // elision.
    return LogStream(enabled(level) ? this : nullptr, level, path, line);
}

void Logger::logTo(spdlog::logger& logger, int level, const std::string& text) {
    spdlog::level::level_enum spdLevel;
    switch (level) {
        case kLogDebug:
            spdLevel = spdlog::level::debug;
            break;
        case kLogInfo:
            spdLevel = spdlog::level::info;
            break;
        case kLogWarn:
            spdLevel = spdlog::level::warn;
            break;
        case kLogError:
            spdLevel = spdlog::level::err;
            break;
        // Any other level, including kLogOff, drops the record.
        default:
            return;
    }
    // The text goes in as the message itself, never as a format string.
    logger.log(spdlog::source_loc{}, spdLevel, spdlog::string_view_t(text));
}

void Logger::write(int level, std::ostringstream* rawText) {
    // Taking ownership first frees the stream on every return path, including an exception from
    // spdlog.
    std::unique_ptr<std::ostringstream> text(rawText);
    if (!text) {
        return;
    }
    // Before init both loggers are null, so the record is simply dropped.
    if (fileLogger_) {
        logTo(*fileLogger_, level, text->str());
    }
    if (consoleLogger_) {
        // Console records are serialised by mutex_ and flushed each time, so they appear
        // immediately.
        std::lock_guard<std::mutex> lock(mutex_);
        logTo(*consoleLogger_, level, text->str());
        consoleLogger_->flush();
    }
}

bool Logger::init(const std::string& dir, bool debug) {
    // With logging off, nothing is created and every later record finds no loggers.
    if (threshold() >= kLogOff) {
        return true;
    }
    try {
        // The pool must exist before the async logger, which takes it from spdlog::thread_pool().
        // It holds 8192 queued records served by one worker thread.
        spdlog::init_thread_pool(kQueueSize, kWorkerThreads);

        std::string logDir = dir;
        if (logDir.empty() || logDir.back() != '/') {
            logDir += '/';
        }
        if (!ensureDir(logDir)) {
            return false;
        }

        // Rotates info.log at 32 MiB and keeps 4 older files; false means the file is not rotated
        // on opening.
        auto fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            logDir + "info.log", kMaxFileSize, kMaxFiles, false);
        // overrun_oldest drops the oldest queued record when the queue is full, so a logging
        // thread never blocks on the file.
        fileLogger_ = std::make_shared<spdlog::async_logger>(
            "async_rotating_logger", std::move(fileSink), spdlog::thread_pool(),
            spdlog::async_overflow_policy::overrun_oldest);
        fileLogger_->set_pattern("[%=7l][%Y-%m-%d %H:%M:%S.%e]%v",
                                 spdlog::pattern_time_type::local);

        // Without debug, the file logger keeps spdlog's default level, info, so debug records are
        // filtered there.
        if (debug) {
            auto console = spdlog::stdout_color_mt("spdlog", spdlog::color_mode::automatic);
            console->set_level(spdlog::level::debug);
            console->set_pattern("[%H:%M:%S.%e][%^%=7l%$]%v");
            fileLogger_->set_level(spdlog::level::debug);
            // consoleLogger_ is set under the same mutex that write holds while using it.
            std::lock_guard<std::mutex> lock(mutex_);
            consoleLogger_ = std::move(console);
        }

        spdlog::flush_every(std::chrono::seconds(3));
    } catch (const std::exception&) {
        // A log file that cannot be opened leaves logging without a file;
        // the process goes on.
        return false;
    }

    // Goes through the macro, so it is written only when info reaches the threshold.
    PTT_LOG_AT(kLogInfo, __FILE__, kInitRecordLine) << "Logger init success!";
    return true;
}

Logger::~Logger() {
    // The file logger is flushed and released before spdlog::shutdown tears down the thread pool
    // it runs on.
    if (fileLogger_) {
        fileLogger_->flush();
        fileLogger_.reset();
    }
    spdlog::shutdown();
    consoleLogger_.reset();
}
