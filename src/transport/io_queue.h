#pragma once

// The thread-safe hand-over of voice packets between a talk spurt and the
// UDP endpoint: a send queue is filled by the outgoing spurt and drained by
// "event_loop"; a receive queue is filled by "event_loop" and drained by the
// render thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "net/net_address.h"
#include "transport/rtp_protocol.h"
#include "transport/timer_trigger.h"

class IOQueue;

// Told after every accepted write, every close of the write side and every
// change to EIOQ_CLOSED. Always called without the queue's lock held, so an
// observer may read the queue; it must not destroy it.
class IOQObserver {
public:
    virtual ~IOQObserver() = default;
    virtual void onQueueEvent() = 0;
    virtual void onQueueIdle() {}
};

// The acceptance test a queue applies to each item after the peer check
// (for instance one SSRC). Called with the queue's lock held.
class ExternalMatcher {
public:
    virtual bool match(const std::shared_ptr<Transmittable>& item) = 0;

protected:
    ~ExternalMatcher() = default;
};

// The write time-out counter of one queue.
class WriteTimerCB : public TickCounter {
public:
    explicit WriteTimerCB(IOQueue* owner) : owner(owner) {}
    int32_t tick(uint32_t count) override;

    IOQueue* const owner;
};

enum : uint32_t {
    EIOQ_READY = 0,
    EIOQ_CLOSED = 1,
};

enum : uint32_t {
    EIOQ_REASON_NONE = 0,
    EIOQ_REASON_EOF = 1,      // an end packet arrived
    EIOQ_REASON_TIMEOUT = 2,  // nothing was written for too long
};

const char* ioqStateName(uint32_t state);

class IOQueue {
public:
    // trigger: the one that counts the write time-out; none means the
    // process-wide TimerTrigger::instance(), taken when first needed.
    explicit IOQueue(const NetAddress& peer, TimerTrigger* trigger = nullptr);
    // Unregisters the write timer first, so no tick reaches a destroyed
    // queue; observers are not told. Every other user must be done with it.
    virtual ~IOQueue();
    IOQueue(const IOQueue&) = delete;
    IOQueue& operator=(const IOQueue&) = delete;

    // Open write side, same peer, and the matcher (if any) accepts it.
    bool accepts(const std::shared_ptr<Transmittable>& item);
    // Adds an item. A decoded RTP end packet (marker set) written without
    // skipEof closes the write side instead (close reason 1) and is not
    // queued. False when the write side is closed or the item is not
    // accepted.
    bool ioq_write(const std::shared_ptr<Transmittable>& item, bool skipEof);
    // The oldest item, or none. The read that finds the queue empty with its
    // write side closed turns it EIOQ_CLOSED.
    std::shared_ptr<Transmittable> ioq_read();
    // The owner ends the queue: EIOQ_CLOSED, write side untouched.
    void asyncClose();
    // Arms the write time-out (rounded up to whole ticks); 0 or less does
    // nothing.
    void setWriteTimeout(int32_t ms);
    void notifyObservers();
    void setState(uint32_t state);
    // 1 and 2 also close the write side.
    void setCloseReason(uint32_t reason);
    void closeWrite();

    // Opens (or closes) the write side.
    void setWritable(bool writable);
    // The most items the queue holds: a write beyond it drops the oldest
    // item (the first drop is logged). 0, as constructed: no bound.
    void setMaxItems(size_t maxItems);
    // Whether item a is to be read before item b. With an order, a write
    // goes in front of the items not yet read that it comes before (a late
    // packet takes its place); without one (as constructed), at the end.
    using Order = bool (*)(const Transmittable& a, const Transmittable& b);
    void setOrder(Order order);
    // Installed before the queue is registered with an endpoint, so that
    // nothing of another spurt gets in. Not owned.
    void setMatcher(ExternalMatcher* matcher);
    void addObserver(IOQObserver* observer);
    void removeObserver(IOQObserver* observer);

    const NetAddress& peer() const { return peer_; }
    bool writable();
    uint32_t state();
    uint32_t closeReason();
    size_t size();
    uint32_t timeoutTicks();

private:
    friend class WriteTimerCB;
    using ObserverList = std::vector<IOQObserver*>;

    // Callers hold lock_.
    bool acceptsLocked(const std::shared_ptr<Transmittable>& item);
    void setCloseReasonLocked(uint32_t reason);
    // Returns true when the state changed.
    bool setStateLocked(uint32_t state);
    void logStateChange(uint32_t from, uint32_t to);
    TimerTrigger* trigger();

    const NetAddress peer_;
    bool writable_ = false;
    uint32_t closeReason_ = EIOQ_REASON_NONE;
    uint32_t state_ = EIOQ_READY;
    WriteTimerCB timerCb_;
    bool written_ = false;
    uint32_t timeoutTicks_ = 0;
    ExternalMatcher* matcher_ = nullptr;
    std::deque<std::shared_ptr<Transmittable>> items_;
    size_t maxItems_ = 0;
    uint64_t dropped_ = 0;
    Order order_ = nullptr;
    std::mutex lock_;
    // Replaced, never changed in place, so a notification walks a snapshot
    // taken under the lock and calls the observers without it.
    std::shared_ptr<const ObserverList> observers_;
    TimerTrigger* trigger_;
};
