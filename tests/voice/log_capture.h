#pragma once

// Turns the process logger on once and keeps what it writes, so tests can
// check log texts letter for letter.

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/logger.h"

class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture* capture = new LogCapture;
        return *capture;
    }
    // Everything logged since the last clear, one record a line.
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_.str();
    }
    bool contains(const std::string& piece) { return text().find(piece) != std::string::npos; }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.str("");
    }

private:
    // Appends every formatted record to the capture under its lock.
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        explicit Sink(LogCapture& owner) : owner_(owner) {}

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.out_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
        }
        void flush_() override {}

    private:
        LogCapture& owner_;
    };

    LogCapture() {
        Logger::instance()->setThreshold(kLogDebug);
        testing::internal::CaptureStdout();
        Logger::instance()->init(testing::TempDir(), true);
        testing::internal::GetCapturedStdout();
        auto sink = std::make_shared<Sink>(*this);
        sink->set_pattern("%v");
        // Under the registry's lock, which its periodic flush holds too.
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
            if (logger->name() == "spdlog") {
                logger->sinks().clear();
                logger->sinks().push_back(sink);
            }
        });
    }

    std::mutex mutex_;
    std::ostringstream out_;
};
