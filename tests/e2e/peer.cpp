/*
 * Runs one peer program as a child process and keeps its standard output as a growing list of
 * lines. The constructor starts the program through env in its work directory with PulseAudio
 * variables. It then waits up to 30 s for a READY line giving the signalling port, and hands
 * reading to a thread that appends each line under lock_. Callers take a mark, send a command and
 * wait for a line after it. Lines are only appended, so marks and indices stay valid.
 */
#include "e2e/peer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/event_log.h"
#include "support/pulse_server.h"

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares unequal, giving false.
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Peer::Peer(const std::string& program, const std::string& signalServer, const PulseServer& sound,
           const std::string& workDir, bool quiet)
    : workDir_(workDir) {
    // A write to a peer that has gone must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    std::error_code ignored;
    // An error creating the directory is ignored.
    std::filesystem::create_directories(workDir_, ignored);
    std::vector<std::string> argv{"/usr/bin/env", "-C", workDir_,
                                  "PULSE_SERVER=" + sound.address(),
                                  "PULSE_CLIENTCONFIG=" + sound.dir() + "/client.conf", program};
    if (quiet) {
        argv.push_back("--quiet");
    }
    argv.push_back(signalServer);
    process_ = std::make_unique<ChildProcess>(argv, workDir_ + "/stderr.log", true);
    // Its log lines come before.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Lines before READY are kept; if none comes within 30 s, port_ stays 0 and ready() reports
    // false.
    while (std::chrono::steady_clock::now() < deadline) {
        std::string line = process_->nextLine(1000);
        if (startsWith(line, "READY ")) {
            // "READY 5000" gives port 5000, from the text after the six-character prefix.
            port_ = static_cast<uint16_t>(std::stoi(line.substr(6)));
            break;
        }
        if (!line.empty()) {
            lines_.push_back(std::move(line));
        }
    }
    // The reader starts only after the startup loop, so lines_ needed no lock until here.
    reader_ = std::thread([this] { readLines(); });
}

Peer::~Peer() {
    // The reader reads the process's output: it ends (within one wait of
    // its read) before the process and its pipe go.
    reading_ = false;
    if (reader_.joinable()) {
        reader_.join();
    }
    process_.reset();
}

pid_t Peer::pid() const {
    return process_->pid();
}

void Peer::readLines() {
    // Kept beside its log for a failure's post-mortem (PTT_E2E_KEEP).
    std::ofstream copy(workDir_ + "/stdout.log");
    while (reading_ && process_->outputOpen()) {
        // The 100 ms wait bounds how long the destructor's join takes; empty results, whether
        // timeouts or blank lines, are skipped and never kept.
        std::string line = process_->nextLine(100);
        if (line.empty()) {
            continue;
        }
        copy << line << '\n';
        std::lock_guard<std::mutex> lock(lock_);
        lines_.push_back(std::move(line));
    }
}

bool Peer::send(const std::string& command) {
    return process_->writeInput(command + "\n");
}

bool Peer::command(const std::string& command) {
    // The mark is taken before sending, so a reply arriving before waitLine starts is still found;
    // it must equal "OK " followed by the exact command.
    const size_t from = mark();
    return send(command) &&
           waitLine([&](const std::string& line) { return line == "OK " + command; }, from) >= 0;
}

std::string Peer::state() {
    const size_t from = mark();
    if (!send("state")) {
        return "";
    }
    const long at = waitLine([](const std::string& line) { return startsWith(line, "STATE "); },
                             from);
    // The index from waitLine stays valid in the fresh copy, since lines are only appended.
    return at < 0 ? "" : lines()[static_cast<size_t>(at)].substr(6);
}

std::vector<std::string> Peer::lines() const {
    std::lock_guard<std::mutex> lock(lock_);
    return lines_;
}

size_t Peer::mark() const {
    std::lock_guard<std::mutex> lock(lock_);
    return lines_.size();
}

long Peer::waitLine(const std::function<bool(const std::string&)>& pred, size_t from) {
    long found = -1;
    // pred runs with lock_ held, so it must not call lines(), mark() or anything else taking
    // lock_; found stays -1 when eventually gives up.
    eventually([&] {
        std::lock_guard<std::mutex> lock(lock_);
        for (size_t i = from; i < lines_.size(); ++i) {
            if (pred(lines_[i])) {
                found = static_cast<long>(i);
                return true;
            }
        }
        return false;
    });
    return found;
}

bool Peer::hasLine(const std::function<bool(const std::string&)>& pred, size_t from) const {
    // Scans a snapshot, so lines arriving during the scan are not seen.
    const auto all = lines();
    for (size_t i = from; i < all.size(); ++i) {
        if (pred(all[i])) {
            return true;
        }
    }
    return false;
}

bool Peer::waitPage(const std::string& script, size_t from) {
    return waitLine([&](const std::string& line) { return line == "PAGE " + script; }, from) >= 0;
}

bool Peer::sawPage(const std::string& script, size_t from) const {
    return hasLine([&](const std::string& line) { return line == "PAGE " + script; }, from);
}

std::vector<std::string> Peer::pages(size_t from) const {
    std::vector<std::string> out;
    const auto all = lines();
    for (size_t i = from; i < all.size(); ++i) {
        if (startsWith(all[i], "PAGE ")) {
            out.push_back(all[i].substr(5));
        }
    }
    return out;
}

double Peer::cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks: count from its end.
    const size_t close = text.rfind(')');
    // A missing stat file gives empty text, and so 0.
    if (close == std::string::npos) {
        return 0;
    }
    // Skipping ") " starts the stream at field 3, the state.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3 on; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) {
            ticks += std::stod(field);
        }
    }
    // Ticks over clock ticks per second: 250 ticks at 100 per second is 2.5 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string Peer::logTail(size_t count) const {
    const auto all = lines();
    std::string text = "client in " + workDir_ + ", its last lines:\n";
    for (size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) {
        text += all[i] + "\n";
    }
    std::ifstream err(workDir_ + "/stderr.log");
    return text + "its error output:\n" +
           std::string((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
}
