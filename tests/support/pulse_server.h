#pragma once

// A private PulseAudio server for one test, started and stopped by the test.
//
// Each server has its own directory under /tmp (runtime, state and config
// directories, the native socket "native", its log "server.log"), so tests
// run in parallel never share one, and none touches the user's own server.
// It runs as root (CI) and as a normal user alike: no autospawn, no D-Bus, no
// idle exit. Idle devices are suspended, as on a desktop, so a new stream
// starts at once at the latency it asks for.
//
// Devices (all 48000 Hz):
// - sink "out" (module-null-sink, stereo): plays into nothing; what reaches
//   it is heard on its monitor source "out.monitor" (record with
//   MonitorRecorder);
// - source "mic" (module-pipe-source, mono s16le), the default source: the
//   test feeds it with writePipe or, paced in real time, with startFeed;
// - source "sine" (module-sine-source, mono, amplitude 0.5 of full scale)
//   when sineHz is set;
// - source "loop" when loopSource is set: a plain (non-monitor) source over
//   "out.monitor", so a capture device can hear what was played.
//
// Clients reach it with address(), or through libpulse's default server
// after exportToEnvironment().

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class ChildProcess;

struct PulseServerOptions {
    bool pipeSource = true;
    int sineHz = 0;  // 0: no sine source
    bool loopSource = false;
    // Empty: "mic" when there is a pipe source, else the server's choice.
    std::string defaultSource;
    // Description of the sink "out"; empty for the module's own.
    std::string sinkDescription;
};

class PulseServer {
public:
    static constexpr const char* kSink = "out";
    static constexpr const char* kMonitor = "out.monitor";
    static constexpr const char* kPipeSource = "mic";
    static constexpr const char* kSineSource = "sine";
    static constexpr const char* kLoopSource = "loop";
    static constexpr int kRate = 48000;
    static constexpr size_t kFeedBlockSamples = kRate / 100;

    // Creates the directory and starts the server (see start()).
    explicit PulseServer(PulseServerOptions options = {});
    // Stops the server and removes its directory.
    ~PulseServer();

    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server (again, on the same socket) and waits until it
    // answers; false (with its log printed) when it does not.
    bool start();
    // Stops the feed and the server (SIGTERM; clients see it go away).
    void stop();
    bool running() const { return process_ != nullptr; }
    // The server's process id; 0 when it does not run.
    int pid() const;

    // The libpulse server string, "unix:<dir>/native".
    std::string address() const;
    const std::string& dir() const { return dir_; }
    // Points libpulse's default server of this process at this server.
    void exportToEnvironment() const;

    // Runs pactl with the arguments against this server; its standard
    // output. ok (optional) tells whether it succeeded.
    std::string pactl(const std::vector<std::string>& args, bool* ok = nullptr) const;

    // Writes 48000 Hz mono samples into the pipe source at once.
    bool writePipe(const int16_t* samples, size_t count);
    // Feeds the pipe source in real time, one 10 ms block
    // (kFeedBlockSamples) at a time, until stopFeed: generate fills block
    // number index; written is called just after it went into the pipe.
    using Generator = std::function<void(int16_t* block, uint64_t index)>;
    void startFeed(Generator generate, std::function<void(uint64_t index)> written = {});
    void stopFeed();

private:
    bool writeScript() const;
    bool waitUntilAnswering();

    PulseServerOptions options_;
    std::string dir_;
    std::unique_ptr<ChildProcess> process_;
    int pipe_ = -1;
    std::thread feeder_;
    std::atomic<bool> feeding_{false};
};

// Records a source of the server (by default the sink's monitor) with parec
// from construction until stop(). The constructor returns once parec
// records; while no stream plays into the sink, that takes up to two seconds
// (the idle null sink renders in large blocks), so start it after playout
// has begun where the test allows.
class MonitorRecorder {
public:
    MonitorRecorder(const PulseServer& server, std::string source = PulseServer::kMonitor,
                    int channels = 2);
    ~MonitorRecorder();

    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Whether parec runs and has begun to record.
    bool recording() const { return recording_; }
    // How much it has recorded so far, in bytes.
    size_t recordedBytes() const;
    // Stops parec; everything it recorded, interleaved 16-bit at 48000 Hz.
    std::vector<int16_t> stop();

private:
    std::string path_;
    std::unique_ptr<ChildProcess> process_;
    bool recording_ = false;
};
