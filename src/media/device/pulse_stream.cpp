/*
 * Runs one PulseAudio stream with a worker thread. open creates the stream corked and waits,
 * bounded, for it to be ready; startWorker uncorks it and starts run. run alternates waitForWork,
 * which sleeps until a wake-up, dueAt or one second, with the subclass's serve until serve fails
 * or quit_ is set. stop sets quit_, wakes and joins the worker, then closes the stream under the
 * main loop lock. The state callback updates good_ and wakes both the main loop waiters and the
 * worker.
 */
#include "media/device/pulse_stream.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/operation.h>
#include <pulse/stream.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/logger.h"
#include "base/utils.h"
#include "media/device/pulse_main_loop.h"

namespace {

// A worker re-checks its stream at least this often, so a lost wake-up
// never stalls it.
constexpr auto kIdleWait = std::chrono::seconds(1);
// How often a running stream asks the server for timing data.
constexpr auto kTimingInterval = std::chrono::milliseconds(500);

const char* contextError(pa_stream* stream) {
    return pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
}

}  // namespace

PulseStream::PulseStream(PulseMainLoop& loop, const char* name) : loop_(loop), name_(name) {}

PulseStream::~PulseStream() {
    stop();
}

// Runs on the main loop thread. The signal ends open's waitLocked, and the wake lets the worker
// see through streamGood that the stream ended.
void PulseStream::onState(pa_stream* stream, void* self) {
    auto* owner = static_cast<PulseStream*>(self);
    owner->good_ = PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
    owner->loop_.signal();
    owner->wake();
}

// woken_ is set under the mutex, so a wake between the worker's predicate check and its wait is
// not lost.
void PulseStream::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    wakeup_.notify_one();
}

// Each wake-up is consumed once, because woken_ is cleared on return. The result is false only
// when quitting.
bool PulseStream::waitForWork() {
    const auto until = std::min(std::chrono::steady_clock::now() + kIdleWait, dueAt());
    std::unique_lock<std::mutex> lock(mutex_);
    wakeup_.wait_until(lock, until, [this] { return woken_ || quit_.load(); });
    woken_ = false;
    return !quit_.load();
}

bool PulseStream::open(const pa_sample_spec& spec,
                       const std::function<int(pa_stream*)>& connect) {
    // connect takes the main loop lock itself, so it runs before the lock below.
    if (!loop_.connect()) {
        return false;
    }
    PulseMainLoop::Lock lock(loop_);
    pa_stream* stream = pa_stream_new(loop_.contextLocked(), name_, &spec, nullptr);
    if (!stream) {
        LOG(1) << name_ << ": cannot create the stream: "
               << pa_strerror(pa_context_errno(loop_.contextLocked()));
        return false;
    }
    pa_stream_set_state_callback(stream, onState, this);
    installCallbacksLocked(stream, true);
    if (connect(stream) < 0) {
        LOG(1) << name_ << ": cannot connect the stream: " << contextError(stream);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return false;
    }
    // Bounded by kWaitMs. A stream still connecting after that is not READY and is closed below.
    loop_.waitLocked([stream] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    // Set before the check so that close can disconnect and release a stream that did not become
    // ready.
    stream_ = stream;
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        LOG(1) << name_ << ": the stream did not become ready: " << contextError(stream);
        close();
        return false;
    }
    opened_ = true;
    return true;
}

bool PulseStream::alive() {
    if (!opened_) {
        return false;
    }
    PulseMainLoop::Lock lock(loop_);
    return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

bool PulseStream::startWorker() {
    if (running_) {
        return true;
    }
    {
        PulseMainLoop::Lock lock(loop_);
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            LOG(3) << name_ << ": the stream is not ready";
            return false;
        }
        pa_operation* uncork = pa_stream_cork(stream_, 0, nullptr, nullptr);
        if (!uncork) {
            LOG(3) << name_ << ": cannot start the stream: " << contextError(stream_);
            return false;
        }
        pa_operation_unref(uncork);
        timingAskedAt_ = {};
    }
    // A worker whose serve returned false has cleared running_ but still needs joining.
    if (worker_.joinable()) {
        worker_.join();  // a worker that left on its own when its stream ended
    }
    quit_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Makes the first waitForWork return at once.
        woken_ = true;  // serve what is already there
    }
    running_ = true;
    try {
        worker_ = std::thread(&PulseStream::run, this);
    } catch (const std::system_error& e) {
        running_ = false;
        LOG(3) << name_ << ": cannot start the worker: " << e.what();
        return false;
    }
    return true;
}

void PulseStream::run() {
    setThreadName(name_);
    while (waitForWork()) {
        if (!serve()) {
            break;
        }
    }
    running_ = false;
}

void PulseStream::stop() {
    if (worker_.joinable()) {
        // Joining the calling thread itself would never return.
        if (worker_.get_id() == std::this_thread::get_id()) {
            LOG(3) << name_ << ": stop from the stream's own callback refused";
            return;
        }
        quit_ = true;
        wake();
        worker_.join();
    }
    running_ = false;
    quit_ = false;
    PulseMainLoop::Lock lock(loop_);
    close();
}

void PulseStream::close() {
    opened_ = false;
    good_ = false;
    if (!stream_) {
        return;
    }
    // All callbacks are removed before the disconnect, so none reaches this object afterwards.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    installCallbacksLocked(stream_, false);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

bool PulseStream::aliveLocked() {
    if (stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
        return true;
    }
    LOG(3) << name_ << ": the stream ended: "
           << (stream_ ? contextError(stream_) : "closed");
    return false;
}

bool PulseStream::latencyUsLocked(pa_stream* stream, uint64_t* latencyUs) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &usec, &negative) != 0) {
        return false;
    }
    *latencyUs = usec;
    return true;
}

void PulseStream::refreshTimingLocked(pa_stream* stream) {
    const auto now = std::chrono::steady_clock::now();
    // timingAskedAt_ starts at the clock's epoch, so the first call after startWorker always asks.
    // After that it asks at most every 500 ms.
    if (now - timingAskedAt_ < kTimingInterval) {
        return;
    }
    timingAskedAt_ = now;
    if (pa_operation* op = pa_stream_update_timing_info(stream, nullptr, nullptr)) {
        pa_operation_unref(op);
    }
}
