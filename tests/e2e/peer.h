#pragma once

// One headless client (ptt_peer) run as a child process of the test, with
// its own working directory and its own PulseAudio server: commands go to
// its standard input, and every line it writes is kept for the test to wait
// on.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ChildProcess;
class PulseServer;

class Peer {
public:
    // program: the peer's path; signalServer: the signalling server's
    // address; sound: its PulseAudio server; workDir: its current directory
    // (created when missing), where it writes info.log. quiet: it does not
    // log, as delivered.
    Peer(const std::string& program, const std::string& signalServer, const PulseServer& sound,
         const std::string& workDir, bool quiet = false);
    // Ends the process (SIGTERM, then SIGKILL).
    ~Peer();

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // It announced itself; its signalling port.
    bool ready() const { return port_ != 0; }
    uint16_t signallingPort() const { return port_; }
    pid_t pid() const;
    const std::string& workDir() const { return workDir_; }

    // Sends one command line without waiting.
    bool send(const std::string& command);
    // Sends one command and waits until the peer has run it.
    bool command(const std::string& command);
    // The STATE line of the command "state", after "STATE "; "" when none
    // came.
    std::string state();

    // Every line so far; a mark is a count of lines, to wait for what comes
    // after it.
    std::vector<std::string> lines() const;
    size_t mark() const;
    // Waits until a line from the mark on satisfies pred; its index, or -1
    // after the test's patience.
    long waitLine(const std::function<bool(const std::string&)>& pred, size_t from = 0);
    // Whether a line from the mark on satisfies pred, now.
    bool hasLine(const std::function<bool(const std::string&)>& pred, size_t from = 0) const;
    // Waits for "PAGE <script>" from the mark on.
    bool waitPage(const std::string& script, size_t from = 0);
    bool sawPage(const std::string& script, size_t from = 0) const;
    // Page lines from the mark on, without "PAGE ".
    std::vector<std::string> pages(size_t from = 0) const;

    // Its processor time so far (user + system), in seconds.
    double cpuSeconds() const;
    // The last lines it wrote and its error output, for failure messages.
    std::string logTail(size_t count = 60) const;

private:
    void readLines();

    std::string workDir_;
    std::unique_ptr<ChildProcess> process_;
    uint16_t port_ = 0;
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    std::atomic<bool> reading_{true};
    std::thread reader_;
};
