/*
 * Runs a private pulseaudio child in a fresh mkdtemp directory and drives it for tests. The
 * constructor makes the directory and calls start(), which writes a server.pa script from the
 * options, launches the daemon and polls the native socket until it accepts connections, then
 * opens the FIFO behind the pipe source for writing. writePipe and the feeder thread of startFeed
 * share that one descriptor, so stop() ends the feed before closing it. pactl runs through popen
 * against address(). MonitorRecorder runs parec into a raw file beside the server's own and reads
 * it back as samples on stop().
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared limit for the daemon's socket to answer and for parec's first recorded bytes.
constexpr auto kStartLimit = std::chrono::seconds(15);

// A file that cannot be opened yields an empty string, so a missing log prints as nothing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A successful connect is the readiness signal. The path is cut to sun_path minus one byte, so the
// zeroed address always keeps its terminating NUL. The probe socket is closed at once.
bool socketAnswers(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

// Single-quotes an argument for the shell.
std::string shellQuoted(const std::string& arg) {
    // Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    std::string quoted = "'";
    for (char c : arg) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Loops over partial writes and retries on EINTR. With SIGPIPE ignored, writing to a vanished
// reader returns an error and gives false rather than killing the test; a zero-byte write also
// gives false.
bool writeAll(int fd, const void* data, size_t bytes) {
    const auto* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = write(fd, p, bytes);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

PulseServer::PulseServer(PulseServerOptions options) : options_(std::move(options)) {
    // A write into the pipe source of a server that is gone must fail, not
    // end the test.
    signal(SIGPIPE, SIG_IGN);
    // mkdtemp fills the XXXXXX in place. On failure dir_ stays empty, start() is never reached
    // here, and later calls to it return false.
    std::string pattern = "/tmp/ptt-pulse-XXXXXX";
    if (mkdtemp(pattern.data())) {
        dir_ = pattern;
        for (const char* sub : {"/runtime", "/state", "/config"}) {
            mkdir((dir_ + sub).c_str(), 0700);
        }
        // Read by clients only after exportToEnvironment points PULSE_CLIENTCONFIG at it.
        std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
        // Its result is not kept; running() tells whether the server came up.
        start();
    }
}

PulseServer::~PulseServer() {
    stop();
    // Nothing was created when mkdtemp failed.
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

int PulseServer::pid() const {
    return process_ ? process_->pid() : 0;
}

std::string PulseServer::address() const {
    return "unix:" + dir_ + "/native";
}

void PulseServer::exportToEnvironment() const {
    // Overwrites any earlier value, so the last server exported wins for this process.
    setenv("PULSE_SERVER", address().c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
}

// Rewritten on every start(), so a restart uses the current options.
bool PulseServer::writeScript() const {
    std::ofstream script(dir_ + "/server.pa");
    script << "load-module module-null-sink sink_name=" << kSink << " rate=" << kRate
           << " channels=2";
    if (!options_.sinkDescription.empty()) {
        script << " sink_properties=\"device.description='" << options_.sinkDescription << "'\"";
    }
    script << "\n";
    if (options_.pipeSource) {
        script << "load-module module-pipe-source source_name=" << kPipeSource << " file=" << dir_
               << "/mic.fifo format=s16le rate=" << kRate << " channels=1\n";
    }
    if (options_.sineHz > 0) {
        script << "load-module module-sine-source source_name=" << kSineSource
               << " rate=" << kRate << " frequency=" << options_.sineHz << "\n";
    }
    if (options_.loopSource) {
        script << "load-module module-remap-source source_name=" << kLoopSource
               << " master=" << kMonitor << "\n";
    }
    script << "load-module module-suspend-on-idle timeout=0\n";
    // The socket comes last: once it answers, every device exists.
    script << "load-module module-native-protocol-unix socket=" << dir_
           << "/native auth-anonymous=1\n";
    // Example: empty defaultSource with pipeSource gives "mic"; empty with no pipe source writes
    // no set-default-source line.
    std::string defaultSource = options_.defaultSource;
    if (defaultSource.empty() && options_.pipeSource) {
        defaultSource = kPipeSource;
    }
    if (!defaultSource.empty()) {
        script << "set-default-source " << defaultSource << "\n";
    }
    // False when any write to the script failed.
    return static_cast<bool>(script);
}

bool PulseServer::start() {
    if (dir_.empty()) {
        return false;
    }
    // Already running: no second daemon is spawned.
    if (process_) {
        return true;
    }
    if (!writeScript()) {
        return false;
    }
    // env clears the session bus and display variables and points home, config, runtime and state
    // paths into dir_; -n skips the system script so only server.pa is loaded.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "/usr/bin/env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DISPLAY", "HOME=" + dir_,
            "XDG_CONFIG_HOME=" + dir_ + "/config", "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
            "PULSE_RUNTIME_PATH=" + dir_ + "/runtime", "PULSE_STATE_PATH=" + dir_ + "/state",
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
            "--system=no", "-n", "-F", dir_ + "/server.pa", "--realtime=no",
            "--high-priority=no", "--use-pid-file=no", "--log-target=stderr",
            "--log-level=notice"},
        dir_ + "/server.log");
    // Resetting process_ makes running() false again.
    if (!process_->started() || !waitUntilAnswering()) {
        std::cerr << "pulseaudio did not start; its log:\n"
                  << readFile(dir_ + "/server.log") << std::endl;
        process_.reset();
        return false;
    }
    if (options_.pipeSource) {
        // The server holds the pipe open for reading, so this does not block.
        pipe_ = open((dir_ + "/mic.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (pipe_ >= 0) {
            // Clearing O_NONBLOCK after the open makes later writes wait for room in a full pipe
            // instead of failing.
            fcntl(pipe_, F_SETFL, fcntl(pipe_, F_GETFL) & ~O_NONBLOCK);
        }
    }
    return true;
}

bool PulseServer::waitUntilAnswering() {
    const auto deadline = Clock::now() + kStartLimit;
    // Polls every 20 ms until kStartLimit.
    while (Clock::now() < deadline) {
        if (socketAnswers(dir_ + "/native")) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void PulseServer::stop() {
    // Joining the feeder first keeps it from writing to the descriptor after it is closed.
    stopFeed();
    if (pipe_ >= 0) {
        close(pipe_);
        pipe_ = -1;
    }
    process_.reset();
}

std::string PulseServer::pactl(const std::vector<std::string>& args, bool* ok) const {
    // Each argument is quoted so spaces and shell characters reach pactl unchanged; standard error
    // is dropped.
    std::string command = "pactl --server=" + shellQuoted(address());
    for (const auto& arg : args) {
        command += " " + shellQuoted(arg);
    }
    command += " 2>/dev/null";
    std::string output;
    FILE* out = popen(command.c_str(), "r");
    if (!out) {
        if (ok) {
            *ok = false;
        }
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), out)) > 0) {
        output.append(buffer, n);
    }
    // ok is true only when pactl exited normally with status 0.
    const int status = pclose(out);
    if (ok) {
        *ok = status == 0;
    }
    return output;
}

bool PulseServer::writePipe(const int16_t* samples, size_t count) {
    // count is in samples: one 480-sample block is 960 bytes.
    return pipe_ >= 0 && writeAll(pipe_, samples, count * sizeof(int16_t));
}

void PulseServer::startFeed(Generator generate, std::function<void(uint64_t)> written) {
    // Only one feeder thread runs at a time.
    stopFeed();
    feeding_ = true;
    feeder_ = std::thread([this, generate = std::move(generate), written = std::move(written)] {
        std::vector<int16_t> block(kFeedBlockSamples);
        const auto begin = Clock::now();
        for (uint64_t index = 0; feeding_; ++index) {
            // Block n is due at begin + 10n ms, an absolute schedule: a late block does not shift
            // later ones, and a feeder that fell behind writes without sleeping until it catches
            // up.
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * index));
            // Whatever the generator leaves untouched stays silence.
            std::fill(block.begin(), block.end(), 0);
            generate(block.data(), index);
            // A failed write (server gone) ends the thread; feeding_ stays set, but stopFeed still
            // joins it.
            if (!writePipe(block.data(), block.size())) {
                break;
            }
            if (written) {
                written(index);
            }
        }
    });
}

void PulseServer::stopFeed() {
    feeding_ = false;
    if (feeder_.joinable()) {
        feeder_.join();
    }
}

MonitorRecorder::MonitorRecorder(const PulseServer& server, std::string source, int channels)
    : path_(server.dir() + "/recording-" + source + ".raw") {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/parec", "--server=" + server.address(),
                                 "--device=" + source, "--format=s16le",
                                 "--rate=" + std::to_string(PulseServer::kRate),
                                 "--channels=" + std::to_string(channels), "--raw",
                                 "--latency-msec=10", path_},
        server.dir() + "/parec.log");
    // A source always delivers (a monitor delivers silence), so the first
    // bytes in the file tell that parec is connected and recording.
    const auto deadline = Clock::now() + kStartLimit;
    // Ends early when parec did not start; recording_ then stays false.
    while (process_->started() && Clock::now() < deadline) {
        std::error_code error;
        // On error file_size returns the largest value, which is also nonzero, so the error must
        // be checked too.
        if (std::filesystem::file_size(path_, error) > 0 && !error) {
            recording_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

size_t MonitorRecorder::recordedBytes() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(path_, error);
    // 0 until parec has created the file.
    return error ? 0 : static_cast<size_t>(size);
}

MonitorRecorder::~MonitorRecorder() {
    stop();
}

std::vector<int16_t> MonitorRecorder::stop() {
    // A second call, such as the destructor after an explicit stop(), returns nothing.
    if (!process_) {
        return {};
    }
    process_.reset();  // SIGTERM: parec writes out what it holds and ends
    const std::string bytes = readFile(path_);
    // An odd trailing byte is dropped: 7 bytes give 3 samples.
    std::vector<int16_t> samples(bytes.size() / sizeof(int16_t));
    std::copy_n(bytes.data(), samples.size() * sizeof(int16_t),
                reinterpret_cast<char*>(samples.data()));
    std::remove(path_.c_str());
    return samples;
}
