#pragma once

// One PulseAudio stream of the audio device module with its worker thread.
//
// The stream is created corked (open) and uncorked when the worker starts
// (startWorker). libpulse callbacks on the main loop thread only wake the
// worker; the worker serves the stream (moves audio between it and the
// module's callbacks) with neither the main loop lock nor any other lock of
// the module held while it calls out. stop() returns only after the worker
// has left its loop, so no callback of the worker runs afterwards.
//
// Control operations (open, startWorker, stop) come from one thread at a
// time; running() and initialized() may be read from any thread.

#include <pulse/def.h>
#include <pulse/sample.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct pa_stream;
class PulseMainLoop;

class PulseStream {
public:
    // Both streams run at 48000 Hz, 16-bit, in blocks of 10 ms.
    static constexpr uint32_t kRate = 48000;
    static constexpr size_t kBlockSamples = kRate / 100;

    virtual ~PulseStream();

    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Opened and not closed; the stream may have ended since.
    bool initialized() const { return opened_.load(); }
    // The worker serves a live stream.
    bool running() const { return running_.load(); }
    // Opened, and the stream is still connected to the server.
    bool alive();

    // Stops the worker (returns once it has left its loop) and closes the
    // stream. Must not run on the worker itself.
    void stop();

protected:
    PulseStream(PulseMainLoop& loop, const char* name);

    // Creates the stream with spec, corked, connects it with connect (which
    // returns the result of pa_stream_connect_record/playback) and waits
    // until it is ready. Call without the main loop lock.
    bool open(const pa_sample_spec& spec, const std::function<int(pa_stream*)>& connect);
    // Uncorks the stream and starts the worker; waits for neither.
    bool startWorker();

    // Installs (or, with install false, removes) the stream's data
    // callbacks; main loop lock held.
    virtual void installCallbacksLocked(pa_stream* stream, bool install) = 0;
    // One round of the worker after a wake-up or at its due time, with no
    // lock held on entry; false when the stream has ended.
    virtual bool serve() = 0;
    // When the worker is to serve again without a wake-up (read by the
    // worker before it waits); the default: only after a wake-up (or the
    // idle re-check).
    virtual std::chrono::steady_clock::time_point dueAt() const {
        return std::chrono::steady_clock::time_point::max();
    }

    // With the main loop lock: whether the stream is ready; logs the end of
    // a stream that is not.
    bool aliveLocked();
    // With the main loop lock: the stream's latency in microseconds (its
    // magnitude: a monitor stream may report a negative one); false when
    // libpulse has no timing data yet.
    bool latencyUsLocked(pa_stream* stream, uint64_t* latencyUs);
    // With the main loop lock: asks the server for fresh timing data when
    // the last was asked for long enough ago; libpulse interpolates in
    // between. (libpulse's automatic updates would ask after every write,
    // a round trip per block.)
    void refreshTimingLocked(pa_stream* stream);
    // Whether the stream is still connected, as its last state change said;
    // readable without the main loop lock.
    bool streamGood() const { return good_.load(); }
    // Wakes the worker; safe from libpulse callbacks.
    void wake();
    bool quitting() const { return quit_.load(); }

    PulseMainLoop& loop_;
    // Set by open and cleared by stop on the control thread; the worker
    // reads it only while it runs. Used with the main loop lock.
    pa_stream* stream_ = nullptr;
    const char* const name_;

private:
    void run();
    void close();
    bool waitForWork();
    static void onState(pa_stream* stream, void* self);

    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wakeup_;
    bool woken_ = false;
    std::atomic<bool> quit_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> opened_{false};
    std::atomic<bool> good_{false};
    // When timing data was last asked for; used with the main loop lock.
    std::chrono::steady_clock::time_point timingAskedAt_{};
};
