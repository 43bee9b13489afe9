#pragma once

// Logging switched on for the whole test process, with every record kept in
// memory so a test can look for the lines the code must write.

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/logger.h"
#include "support/temp_dir.h"

class LogCapture {
public:
    // Turns logging on at the first call (level 0 and up).
    static LogCapture& instance() {
        static LogCapture* capture = new LogCapture;
        return *capture;
    }

    void clear() {
        std::lock_guard<std::mutex> g(sink_->lines.first);
        sink_->lines.second.clear();
        sink_->threads.clear();
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(sink_->lines.first);
        return sink_->lines.second;
    }
    // Records whose text ends with text, at any level or at the given one
    // ("debug", "info", "error").
    size_t count(const std::string& text, const std::string& level = "") {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.size() >= text.size() &&
                   l.compare(l.size() - text.size(), text.size(), text) == 0 &&
                   (level.empty() || l.rfind(level + "|", 0) == 0);
        });
    }
    bool contains(const std::string& text, const std::string& level = "") {
        return count(text, level) > 0;
    }
    // Records holding part anywhere.
    size_t countContaining(const std::string& part) {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    }
    // The system id of the thread that wrote the last record ending with
    // text; 0 when there is none.
    size_t threadOf(const std::string& text) {
        std::lock_guard<std::mutex> g(sink_->lines.first);
        const auto& all = sink_->lines.second;
        for (size_t i = all.size(); i-- > 0;) {
            const std::string& l = all[i];
            if (l.size() >= text.size() &&
                l.compare(l.size() - text.size(), text.size(), text) == 0) {
                return sink_->threads[i];
            }
        }
        return 0;
    }

private:
    // "level|[file:line]text" per record, the level as spdlog names it
    // ("debug", "info", "error").
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::pair<std::mutex, std::vector<std::string>> lines;
        std::vector<size_t> threads;  // under lines.first, one per line

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            const auto level = spdlog::level::to_string_view(msg.level);
            std::string line = std::string(level.data(), level.size()) + "|" +
                               std::string(msg.payload.data(), msg.payload.size());
            std::lock_guard<std::mutex> g(lines.first);
            lines.second.push_back(std::move(line));
            threads.push_back(msg.thread_id);
        }
        void flush_() override {}
    };

    LogCapture() : sink_(std::make_shared<Sink>()) {
        // The log file's folder, for the rest of the process.
        static const TempDir logDir("ptt_log_");
        Logger::instance()->setThreshold(kLogDebug);
        if (!logDir.path().empty()) {
            Logger::instance()->init(logDir.path(), true);
        }
        // Under the registry's lock, which its periodic flush takes too.
        spdlog::apply_all([this](const std::shared_ptr<spdlog::logger>& logger) {
            if (logger->name() == "spdlog") {
                logger->sinks().clear();
                logger->sinks().push_back(sink_);
            }
        });
        // The voice engine's threads ("event_loop", "global_timer") are never
        // stopped; logging ends before spdlog is torn down at exit, so a late
        // record of theirs never meets a destroyed logger.
        std::atexit([] { Logger::instance()->setThreshold(kLogOff); });
    }

    std::shared_ptr<Sink> sink_;
};
