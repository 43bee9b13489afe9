#pragma once

// The connection of the audio device module to the PulseAudio server: one
// libpulse threaded main loop and its context.
//
// Every libpulse call outside a libpulse callback is made with the main loop
// locked (PulseMainLoop::Lock). Waits are bounded, so a server that is gone
// or hangs never hangs a caller: the context connects without autospawn and
// every wait ends after a time-out. A context that failed (the server went
// away) is replaced by a new one on the next connect().

#include <functional>
#include <string>
#include <vector>

struct pa_context;
struct pa_operation;
struct pa_threaded_mainloop;

// A source or sink of the server: its name (the device's GUID) and its
// human-readable description.
struct PulseDevice {
    std::string name;
    std::string description;
};

class PulseMainLoop {
public:
    // How long a connect or a server query may take before it is given up.
    static constexpr int kWaitMs = 3000;

    // server: a libpulse server string; empty for libpulse's default (the
    // PULSE_SERVER environment variable or the user's own server).
    explicit PulseMainLoop(std::string server = {});
    // Disconnects and stops the main loop thread.
    ~PulseMainLoop();

    PulseMainLoop(const PulseMainLoop&) = delete;
    PulseMainLoop& operator=(const PulseMainLoop&) = delete;

    // Starts the main loop thread (once); false when it cannot start.
    bool start();
    bool started() const { return loop_ != nullptr; }

    // True when the context is ready, connecting a new one first when there
    // is none or the old one failed. Call without the lock.
    bool connect();

    // Non-monitor sources, the server's default source first; empty without
    // a server. Call without the lock.
    std::vector<PulseDevice> sources();
    // Sinks, the server's default sink first.
    std::vector<PulseDevice> sinks();

    class Lock {
    public:
        explicit Lock(PulseMainLoop& loop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        PulseMainLoop& loop_;
    };

    // With the lock held: the context, or null before the first connect.
    pa_context* contextLocked() const { return context_; }
    // With the lock held: waits while done() is false, at most timeoutMs;
    // returns done(). libpulse callbacks wake the waiters with signal().
    bool waitLocked(const std::function<bool()>& done, int timeoutMs = kWaitMs);
    // With the lock held: waits for op to finish (at most kWaitMs; it is
    // cancelled after that) and unrefs it. False for a null or unfinished op.
    bool finishLocked(pa_operation* op);
    // Wakes every waitLocked; called from libpulse callbacks (main loop
    // thread, lock held).
    void signal();

private:
    bool contextReadyLocked() const;
    void dropContextLocked();
    std::vector<PulseDevice> listDevices(bool sinks);

    const std::string server_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};
