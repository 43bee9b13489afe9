/*
 * Records a PulseAudio source on a background thread in 10 ms reads and, at each read, estimates
 * when sample 0 was played. playedAtMs turns a sample index into steady-clock time from the median
 * of those estimates. The constructor waits for the first read or a failed connection. stop or the
 * destructor ends the loop and joins the thread.
 */
#include "e2e/timed_recorder.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "support/event_log.h"
#include "support/pulse_server.h"

namespace {

constexpr size_t kBlockSamples = TimedRecorder::kRate / 100;

}  // namespace

double steadyMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TimedRecorder::TimedRecorder(const PulseServer& server, const std::string& source) {
    thread_ = std::thread([this, address = server.address(), source] { run(address, source); });
    // Waits, through eventually, for the thread to record one block or to fail to connect.
    eventually([this] { return recording_.load() || failed_.load(); });
}

TimedRecorder::~TimedRecorder() {
    stop();
}

void TimedRecorder::stop() {
    running_ = false;
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TimedRecorder::run(std::string server, std::string source) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // A fragsize of one 10 ms block asks the server for block-sized reads; a maxlength of -1
    // leaves the buffer cap to the server.
    attr.fragsize = static_cast<uint32_t>(kBlockSamples * sizeof(int16_t));
    int error = 0;
    pa_simple* stream = pa_simple_new(server.c_str(), "e2e recorder", PA_STREAM_RECORD,
                                      source.c_str(), "record", &spec, nullptr, &attr, &error);
    if (stream == nullptr) {
        std::cerr << "TimedRecorder: " << pa_strerror(error) << std::endl;
        failed_ = true;
        return;
    }
    std::vector<int16_t> block(kBlockSamples);
    while (running_) {
        // running_ is checked only between reads, so stop() waits for the current blocking read to
        // return.
        if (pa_simple_read(stream, block.data(), block.size() * sizeof(int16_t), &error) < 0) {
            std::cerr << "TimedRecorder: " << pa_strerror(error) << std::endl;
            break;
        }
        const double now = steadyMs();
        const pa_usec_t latency = pa_simple_get_latency(stream, &error);
        std::lock_guard<std::mutex> lock(lock_);
        samples_.insert(samples_.end(), block.begin(), block.end());
        // The origin is the read time, less the latency in ms, less the duration of all samples so
        // far. For example, 4800 samples read at 1000 ms with 20 ms of latency give 1000-20-100 =
        // 880 ms.
        const double origin = now - static_cast<double>(latency) / 1000.0 -
                              static_cast<double>(samples_.size()) * 1000.0 / kRate;
        origins_.push_back(origin);
        recording_ = true;
    }
    pa_simple_free(stream);
}

std::vector<int16_t> TimedRecorder::samples() const {
    std::lock_guard<std::mutex> lock(lock_);
    return samples_;
}

size_t TimedRecorder::size() const {
    std::lock_guard<std::mutex> lock(lock_);
    return samples_.size();
}

double TimedRecorder::playedAtMs(size_t index) const {
    std::vector<double> origins;
    {
        std::lock_guard<std::mutex> lock(lock_);
        origins = origins_;
    }
    if (origins.empty()) {
        return 0;
    }
    // The median resists reads delayed by scheduling; with an even count, it takes the upper
    // middle element.
    std::nth_element(origins.begin(), origins.begin() + origins.size() / 2, origins.end());
    return origins[origins.size() / 2] + static_cast<double>(index) * 1000.0 / kRate;
}
