#pragma once

// Captures what the process logger writes, for tests that check log lines
// letter for letter. Logging is switched on once per process (into a
// temporary directory); the console logger's output is redirected into a
// buffer, one "level|[file:line]text" line per record.

#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/logger.h"
#include "media/media_test_util.h"

namespace media_test {

class LogCapture {
public:
    LogCapture() {
        static std::ostringstream* sink = start();
        buffer_ = sink;
        buffer_->str("");
    }

    std::string text() const {
        if (auto console = spdlog::get("spdlog")) {
            console->flush();
        }
        return buffer_->str();
    }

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

    void clear() { buffer_->str(""); }

private:
    static std::ostringstream* start() {
        auto* buffer = new std::ostringstream;
        Logger::instance()->setThreshold(kLogDebug);
        Logger::instance()->init(makeTempDir("ptt_media_log_"), true);
        if (auto console = spdlog::get("spdlog")) {
            auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*buffer);
            sink->set_pattern("%l|%v");
            console->sinks().clear();
            console->sinks().push_back(sink);
        }
        return buffer;
    }

    std::ostringstream* buffer_;
};

}  // namespace media_test
