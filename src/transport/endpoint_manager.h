#pragma once

// The process-wide owner of the voice endpoints: runs the voice engine's
// event loop on the thread "event_loop", maps each remote media port to its
// endpoint, and holds what the endpoints share (the media and heartbeat
// clocks, the incoming trigger).
//
// Endpoints are handed out by shared ownership; whichever thread drops the
// last reference, the endpoint is destroyed on "event_loop".

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "net/event_loop.h"
#include "transport/incoming_trigger.h"
#include "transport/udp_endpoint.h"

class EndPointManager {
public:
    // Messages on the command pair, one 4-byte host-order integer each.
    static constexpr int32_t kCommandStop = 1;
    static constexpr int32_t kCommandWake = 2;

    struct Options {
        std::function<int64_t()> now;   // default nowMs
        std::function<float()> random;  // default randomUnit
        // Without the thread nothing runs the loop: a test drives the
        // endpoints' loop-thread steps itself.
        bool startThread = true;
    };

    // The process-wide manager, created with "event_loop" on first use and
    // never destroyed.
    static EndPointManager* instance();

    explicit EndPointManager(Options options);
    EndPointManager() : EndPointManager(Options{}) {}
    // Not reached in the client. Stops and joins the loop, then destroys
    // the endpoints it still holds; nobody else may hold one any more.
    ~EndPointManager();
    EndPointManager(const EndPointManager&) = delete;
    EndPointManager& operator=(const EndPointManager&) = delete;

    // The endpoint for this remote port, new or existing; none (logged) when
    // its socket or wake pair cannot be made, or the loop is not running.
    std::shared_ptr<UdpEndPoint> createEndpoint(uint16_t port);
    // Removes the map entry holding this endpoint, if any.
    void releaseEndpoint(const std::shared_ptr<UdpEndPoint>& endpoint);
    // Writes a command; kCommandWake is written once for any number of
    // wakes before the loop takes it. Never blocks.
    void sendCommand(int32_t command);

    // Installed by the voice sessions; called on "event_loop".
    void setIncomingTrigger(IncomingTrigger trigger);
    void setIncomingGate(IncomingGate gate);

    EventLoop* loop() { return &loop_; }
    EndPointShared* shared() { return shared_.get(); }
    size_t endpointCount();

private:
    class HandOver;
    static void onCommand(EventLoop* loop, IoWatcher* watcher, int fd, int bits, void* self);
    void threadMain();

    EventLoop loop_;
    std::thread thread_;
    int commandPair_[2] = {-1, -1};
    IoWatcher* commandWatcher_ = nullptr;
    std::mutex lock_;
    std::map<uint16_t, std::shared_ptr<UdpEndPoint>> endpoints_;  // under lock_
    std::unique_ptr<EndPointShared> shared_;
    std::shared_ptr<HandOver> handOver_;
};
