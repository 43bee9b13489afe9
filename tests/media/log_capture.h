#pragma once

// Captures what the process logger writes, for tests that check log lines
// letter for letter. Logging is switched on once per process (into a
// temporary directory); the console logger's output is redirected into a
// buffer, one "level|[file:line]text" line per record. Any thread may log
// while a test reads.

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/logger.h"
#include "media/media_test_util.h"
#include "support/temp_dir.h"

namespace media_test {

class LogCapture {
public:
    LogCapture() {
        static Buffer* buffer = start();
        buffer_ = buffer;
        buffer_->clear();
    }

    std::string text() const { return buffer_->text(); }

    // Records whose text (after the "[file:line]" prefix) contains part.
    int count(const std::string& part) const {
        std::istringstream lines(text());
        std::string line;
        int n = 0;
        while (std::getline(lines, line)) {
            const size_t prefixEnd = line.find(']');
            if (prefixEnd != std::string::npos && line.find(part, prefixEnd + 1) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

    bool has(const std::string& part) const { return count(part) > 0; }

    // The text of each record at level ("info", "error", ...), prefixes cut.
    std::string records(const std::string& level) const {
        std::istringstream lines(text());
        std::string line;
        std::string out;
        while (std::getline(lines, line)) {
            const size_t bar = line.find('|');
            const size_t prefixEnd = line.find(']');
            if (bar != std::string::npos && prefixEnd != std::string::npos &&
                line.compare(0, bar, level) == 0) {
                out += line.substr(prefixEnd + 1) + "\n";
            }
        }
        return out;
    }

    void clear() { buffer_->clear(); }

private:
    // The formatted records, written and read under one lock.
    class Buffer {
    public:
        void append(const char* data, size_t size) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(data, size);
        }
        std::string text() {
            std::lock_guard<std::mutex> lock(mutex_);
            return text_;
        }
        void clear() {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.clear();
        }

    private:
        std::mutex mutex_;
        std::string text_;
    };

    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        explicit Sink(Buffer* buffer) : buffer_(buffer) {}

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            buffer_->append(formatted.data(), formatted.size());
        }
        void flush_() override {}

    private:
        Buffer* buffer_;
    };

    static Buffer* start() {
        auto* buffer = new Buffer;
        Logger::instance()->setThreshold(kLogDebug);
        // The log file's folder, for the rest of the process.
        static const TempDir logDir("ptt_media_log_");
        Logger::instance()->init(logDir.path(), true);
        auto sink = std::make_shared<Sink>(buffer);
        sink->set_pattern("%l|%v");
        // Under the registry's lock, which its periodic flush takes too.
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
            if (logger->name() == "spdlog") {
                logger->sinks().clear();
                logger->sinks().push_back(sink);
            }
        });
        return buffer;
    }

    Buffer* buffer_;
};

}  // namespace media_test
