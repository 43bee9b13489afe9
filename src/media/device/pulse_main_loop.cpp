/*
 * Owns one libpulse threaded main loop and a context to the sound server, connected on demand, and
 * runs blocking server queries for caller threads. Code that touches the context holds Lock, the
 * loop's own lock. A waiting caller releases that lock inside pa_threaded_mainloop_wait until a
 * libpulse callback calls signal, then rechecks its condition. waitLocked bounds each wait with a
 * time event, finishLocked cancels an operation that outlives it, and connect replaces a failed
 * context. connect and the queries do nothing until start has succeeded.
 */
#include "media/device/pulse_main_loop.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/operation.h>
#include <pulse/rtclock.h>
#include <pulse/thread-mainloop.h>

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <utility>

#include "base/logger.h"
#include "base/utils.h"

namespace {

constexpr const char* kClientName = "ptt_client";

// libpulse callbacks get the PulseMainLoop as userdata; any context state change only wakes the
// waiters, which recheck the state themselves.
void onSignal(void* self) {
    static_cast<PulseMainLoop*>(self)->signal();
}

void onContextState(pa_context*, void* self) {
    onSignal(self);
}

// One synchronous device query: the server's defaults, then the list.
struct DeviceQuery {
    PulseMainLoop* loop = nullptr;
    bool done = false;
    std::string defaultName;
    std::vector<PulseDevice> devices;
};

void addDevice(DeviceQuery* query, const char* name, const char* description) {
    query->devices.push_back(PulseDevice{name ? name : "", description ? description : ""});
}

void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<DeviceQuery*>(userdata);
    // Any end of the list, normal or after an error, marks the query done and wakes the waiter;
    // finishLocked then judges whether the operation succeeded.
    if (eol != 0 || !info) {
        query->done = true;
        query->loop->signal();
        return;
    }
    // A monitor source is the echo of a sink, not a microphone.
    if (info->monitor_of_sink == PA_INVALID_INDEX) {
        addDevice(query, info->name, info->description);
    }
}

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<DeviceQuery*>(userdata);
    if (eol != 0 || !info) {
        query->done = true;
        query->loop->signal();
        return;
    }
    addDevice(query, info->name, info->description);
}

}  // namespace

PulseMainLoop::PulseMainLoop(std::string server) : server_(std::move(server)) {}

PulseMainLoop::~PulseMainLoop() {
    // Without a loop, start never succeeded and there is nothing to tear down.
    if (!loop_) {
        return;
    }
    {
        Lock lock(*this);
        dropContextLocked();
    }
    // Stopped only after the lock is released, since stopping waits for the loop thread, which may
    // need that lock.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool PulseMainLoop::start() {
    if (loop_) {
        return true;
    }
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (!loop) {
        LOG(3) << "pulse: cannot create the main loop";
        return false;
    }
    pa_threaded_mainloop_set_name(loop, "pulse_loop");
    loop_ = loop;
    if (pa_threaded_mainloop_start(loop) < 0) {
        LOG(3) << "pulse: cannot start the main loop";
        loop_ = nullptr;
        pa_threaded_mainloop_free(loop);
        return false;
    }
    // The loop's thread runs our callbacks: before any of them it gets a
    // signal stack of its own, and takes the signals of its own faults
    // again (libpulse blocks every signal on it, and a fault signal that is
    // blocked kills the process at once), so a crash in one of them still
    // writes its dump, even when it overflowed the stack.
    struct Started {
        PulseMainLoop* loop;
        bool done = false;
    } started{this};
    // The lock is taken before queuing, so the callback, which the loop thread runs while holding
    // the lock, cannot signal before this thread is waiting.
    Lock lock(*this);
    pa_mainloop_api_once(
        pa_threaded_mainloop_get_api(loop),
        [](pa_mainloop_api*, void* userdata) {
            useThreadSignalStack();
            sigset_t faults;
            sigemptyset(&faults);
            for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
                sigaddset(&faults, sig);
            }
            pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
            auto* s = static_cast<Started*>(userdata);
            s->done = true;
            s->loop->signal();
        },
        &started);
    // Waits on the flag rather than the first wakeup, since other signals on the loop also wake
    // this wait.
    while (!started.done) {
        pa_threaded_mainloop_wait(loop);
    }
    return true;
}

PulseMainLoop::Lock::Lock(PulseMainLoop& loop) : loop_(loop) {
    pa_threaded_mainloop_lock(loop_.loop_);
}

PulseMainLoop::Lock::~Lock() {
    pa_threaded_mainloop_unlock(loop_.loop_);
}

void PulseMainLoop::signal() {
    pa_threaded_mainloop_signal(loop_, 0);
}

bool PulseMainLoop::contextReadyLocked() const {
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseMainLoop::dropContextLocked() {
    if (!context_) {
        return;
    }
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

bool PulseMainLoop::waitLocked(const std::function<bool()>& done, int timeoutMs) {
    if (done()) {
        return true;
    }
    // A time event of the main loop ends the wait when nothing else does.
    struct Deadline {
        PulseMainLoop* loop;
        bool passed = false;
    } deadline{this};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* timer = nullptr;
    // The timer needs a context; without one there is no wait, and done is checked once.
    if (context_) {
        timer = pa_context_rttime_new(
            context_, pa_rtclock_now() + static_cast<pa_usec_t>(timeoutMs) * 1000,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
                auto* d = static_cast<Deadline*>(userdata);
                d->passed = true;
                d->loop->signal();
            },
            &deadline);
    }
    if (!timer) {
        return done();
    }
    while (!done() && !deadline.passed) {
        pa_threaded_mainloop_wait(loop_);
    }
    // Freed whether or not the deadline passed, before deadline goes out of scope while the timer
    // still points at it.
    api->time_free(timer);
    return done();
}

bool PulseMainLoop::finishLocked(pa_operation* op) {
    // A null operation means the request was never sent.
    if (!op) {
        return false;
    }
    const bool finished =
        waitLocked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Cancelled so that its callback cannot run later into the caller's stack data.
    if (!finished) {
        pa_operation_cancel(op);
    }
    // Only DONE counts: a cancelled or failed operation reports false.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

bool PulseMainLoop::connect() {
    if (!loop_) {
        return false;
    }
    Lock lock(*this);
    if (contextReadyLocked()) {
        return true;
    }
    // A context that another caller is connecting is waited for; one that
    // failed (or none) is replaced.
    if (!context_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        dropContextLocked();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
        if (!context_) {
            LOG(3) << "pulse: cannot create a context";
            return false;
        }
        pa_context_set_state_callback(context_, onContextState, this);
        // NOAUTOSPAWN keeps libpulse from starting a server when none runs; an empty server_
        // passes null for libpulse's default.
        if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(),
                               PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            LOG(1) << "pulse: no sound server: " << pa_strerror(pa_context_errno(context_));
            dropContextLocked();
            return false;
        }
    }
    // The wait ends on ready, on failure, or once the context is gone, bounded by waitLocked's
    // timeout.
    waitLocked([this] {
        return !context_ || pa_context_get_state(context_) == PA_CONTEXT_READY ||
               !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    });
    if (contextReadyLocked()) {
        return true;
    }
    if (context_) {
        const int error = pa_context_errno(context_);
        // An error code of 0 with the context not ready means the wait ran out.
        LOG(1) << "pulse: no sound server: "
               << (error != 0 ? pa_strerror(error) : "no answer in time");
        dropContextLocked();
    }
    return false;
}

std::vector<PulseDevice> PulseMainLoop::sources() {
    return listDevices(false);
}

std::vector<PulseDevice> PulseMainLoop::sinks() {
    return listDevices(true);
}

std::vector<PulseDevice> PulseMainLoop::listDevices(bool sinks) {
    // connect takes and releases the lock itself before this call takes it.
    if (!connect()) {
        return {};
    }
    Lock lock(*this);
    DeviceQuery query;
    query.loop = this;
    struct Defaults {
        DeviceQuery* query;
        bool sinks;
    } defaults{&query, sinks};
    // The default's name is fetched first, so the list that follows can put that device at the
    // front.
    pa_operation* info = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* server, void* userdata) {
            auto* d = static_cast<Defaults*>(userdata);
            if (server) {
                const char* name = d->sinks ? server->default_sink_name
                                            : server->default_source_name;
                d->query->defaultName = name ? name : "";
            }
            d->query->loop->signal();
        },
        &defaults);
    if (!finishLocked(info)) {
        return {};
    }
    pa_operation* list = sinks ? pa_context_get_sink_info_list(context_, onSinkInfo, &query)
                               : pa_context_get_source_info_list(context_, onSourceInfo, &query);
    // An unfinished list is never returned: both the operation's success and its end-of-list mark
    // are needed.
    if (!finishLocked(list) || !query.done) {
        return {};
    }
    // Moves the default device to index 0 and keeps the server's order for the rest: with [a, b,
    // c] and default c, the list becomes [c, a, b]. If no device matches, the list is left as it
    // is.
    std::stable_partition(query.devices.begin(), query.devices.end(),
                          [&](const PulseDevice& d) { return d.name == query.defaultName; });
    return std::move(query.devices);
}
