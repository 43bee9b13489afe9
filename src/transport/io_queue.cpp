/*
 * Implements a mutex-guarded packet queue. ioq_write checks the peer, the open write side and an
 * optional matcher. It then either closes the write side on a decoded end packet, or inserts the
 * item, dropping the oldest when a bound is set and placing it by the optional order. ioq_read
 * pops the front and turns the queue EIOQ_CLOSED once it is empty with writes closed. Every change
 * is made under lock_, and observers are told afterwards, without the lock, from a snapshot of
 * their list. WriteTimerCB, ticked by a TimerTrigger, closes the write side with reason TIMEOUT
 * after timeoutTicks_ ticks without a write.
 */
#include "transport/io_queue.h"

#include <algorithm>

#include "base/logger.h"

namespace {

// True only for an RTP packet that has been decoded and has its marker bit set; a null item, a
// missing packet or a non-RTP packet is never an end packet.
bool isEndPacket(const std::shared_ptr<Transmittable>& item) {
    const auto* rtp =
        item && item->packet ? dynamic_cast<const RTPObject*>(item->packet.get()) : nullptr;
    return rtp && rtp->decoded && rtp->marker;
}

}  // namespace

// Any value other than the two states yields EIOQ_UNKNOWN.
const char* ioqStateName(uint32_t state) {
    switch (state) {
        case EIOQ_READY:
            return "EIOQ_READY";
        case EIOQ_CLOSED:
            return "EIOQ_CLOSED";
        default:
            return "EIOQ_UNKNOWN";
    }
}

// The queue starts READY but not writable, so setWritable(true) must come before any write is
// accepted; observers_ starts as an empty list, so notifyObservers always has one to walk.
IOQueue::IOQueue(const NetAddress& peer, TimerTrigger* trigger)
    : peer_(peer),
      timerCb_(this),
      observers_(std::make_shared<const ObserverList>()),
      trigger_(trigger) {}

IOQueue::~IOQueue() {
    trigger()->unregisterWaiter(&timerCb_);
}

TimerTrigger* IOQueue::trigger() {
    // A queue built without a trigger asks for the process-wide one on each use, so that trigger
    // and its thread come into being only when a time-out is armed or the queue is destroyed.
    return trigger_ ? trigger_ : TimerTrigger::instance();
}

bool IOQueue::acceptsLocked(const std::shared_ptr<Transmittable>& item) {
    // For a receive queue, item->peer is the datagram's sender, so packets from any other address
    // are refused here before the matcher is consulted.
    if (!writable_ || !item || item->peer != peer_) {
        return false;
    }
    return !matcher_ || matcher_->match(item);
}

bool IOQueue::accepts(const std::shared_ptr<Transmittable>& item) {
    std::lock_guard<std::mutex> g(lock_);
    return acceptsLocked(item);
}

bool IOQueue::ioq_write(const std::shared_ptr<Transmittable>& item, bool skipEof) {
    bool eof = false;
    size_t firstDropAt = 0;  // the bound, when this write made the first drop
    {
        // The checks and the change are one step, so no close can slip in
        // between.
        std::lock_guard<std::mutex> g(lock_);
        if (!acceptsLocked(item)) {
            return false;
        }
        // The end packet itself is never queued; it only closes the write side, and the queue
        // turns CLOSED later, when a read finds it drained. skipEof lets a marker packet be queued
        // as ordinary data.
        if (!skipEof && isEndPacket(item)) {
            setCloseReasonLocked(EIOQ_REASON_EOF);
            eof = true;
        } else {
            // Marks activity, so the next WriteTimerCB tick restarts the time-out count instead of
            // advancing it.
            written_ = true;
            // With maxItems_ 3 and 3 items held, the oldest is popped before the insert, so the
            // size stays 3; dropped_ only grows, so firstDropAt is set, and the log line written,
            // once in the queue's life.
            if (maxItems_ > 0 && items_.size() >= maxItems_) {
                items_.pop_front();
                if (dropped_++ == 0) {
                    firstDropAt = maxItems_;
                }
            }
            auto at = items_.end();
            // Steps back while the new item sorts before its predecessor: with 10 12 13 queued, 11
            // passes 13 and 12 and lands after 10. Without an order, at stays at the end.
            while (order_ != nullptr && at != items_.begin() && order_(*item, **(at - 1))) {
                --at;
            }
            items_.insert(at, item);
        }
    }
    // Logging and notification come after the lock is released, so an observer may call back into
    // the queue.
    if (eof) {
        LOG(1) << "receive eof packer,  close ioq write";
    }
    if (firstDropAt > 0) {
        LOG(3) << "IOQueue full, oldest items dropped, bound=" << firstDropAt;
    }
    notifyObservers();
    return true;
}

std::shared_ptr<Transmittable> IOQueue::ioq_read() {
    std::shared_ptr<Transmittable> item;
    bool closed = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!items_.empty()) {
            item = std::move(items_.front());
            items_.pop_front();
        }
        // Only the read that empties the queue after the write side closed makes the transition;
        // the state check keeps later reads from logging or notifying again.
        if (state_ != EIOQ_CLOSED && items_.empty() && !writable_) {
            closed = setStateLocked(EIOQ_CLOSED);
        }
    }
    if (closed) {
        LOG(1) << "IOQueue::ioq_read()...close";
        // Only two states exist and CLOSED was excluded above, so the old state is READY.
        logStateChange(EIOQ_READY, EIOQ_CLOSED);
        notifyObservers();
    }
    return item;
}

void IOQueue::asyncClose() {
    LOG(1) << "IOQueue::asyncClose";
    {
        std::lock_guard<std::mutex> g(lock_);
        state_ = EIOQ_CLOSED;
    }
    notifyObservers();
}

void IOQueue::setWriteTimeout(int32_t ms) {
    if (ms <= 0) {
        return;
    }
    TimerTrigger* t = trigger();
    {
        std::lock_guard<std::mutex> g(lock_);
        // ticksFor rounds up, so 2500 ms at 1000 ms ticks gives 3. Registering a counter that is
        // already listed only resets its count, so calling this again restarts the time-out.
        timeoutTicks_ = static_cast<uint32_t>(t->ticksFor(ms));
    }
    t->registerWaiter(&timerCb_);
}

void IOQueue::notifyObservers() {
    std::shared_ptr<const ObserverList> observers;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Only the pointer is copied under the lock; the list it names is never changed in place,
        // so walking it unlocked is unaffected by a concurrent add or remove.
        observers = observers_;
    }
    for (IOQObserver* o : *observers) {
        o->onQueueEvent();
    }
}

// Reaching CLOSED also closes the write side, so a closed queue accepts no further writes.
bool IOQueue::setStateLocked(uint32_t state) {
    if (state == state_) {
        return false;
    }
    state_ = state;
    if (state == EIOQ_CLOSED) {
        writable_ = false;
    }
    return true;
}

void IOQueue::logStateChange(uint32_t from, uint32_t to) {
    LOG(1) << "IOQueue set state from " << ioqStateName(from) << " to " << ioqStateName(to);
    if (to == EIOQ_CLOSED) {
        LOG(1) << "IOQueue close read and wirte , ending playing!";
    }
}

void IOQueue::setState(uint32_t state) {
    uint32_t old;
    bool changed;
    {
        std::lock_guard<std::mutex> g(lock_);
        old = state_;
        changed = setStateLocked(state);
    }
    if (changed) {
        logStateChange(old, state);
        notifyObservers();
    }
}

void IOQueue::setCloseReasonLocked(uint32_t reason) {
    closeReason_ = reason;
    // Only EOF and TIMEOUT close the write side; NONE or any other value is just recorded.
    if (reason == EIOQ_REASON_EOF || reason == EIOQ_REASON_TIMEOUT) {
        writable_ = false;
    }
}

void IOQueue::setCloseReason(uint32_t reason) {
    std::lock_guard<std::mutex> g(lock_);
    setCloseReasonLocked(reason);
}

void IOQueue::closeWrite() {
    std::lock_guard<std::mutex> g(lock_);
    writable_ = false;
}

void IOQueue::setWritable(bool writable) {
    std::lock_guard<std::mutex> g(lock_);
    writable_ = writable;
}

void IOQueue::setMaxItems(size_t maxItems) {
    std::lock_guard<std::mutex> g(lock_);
    maxItems_ = maxItems;
}

void IOQueue::setOrder(Order order) {
    std::lock_guard<std::mutex> g(lock_);
    order_ = order;
}

void IOQueue::setMatcher(ExternalMatcher* matcher) {
    std::lock_guard<std::mutex> g(lock_);
    matcher_ = matcher;
}

void IOQueue::addObserver(IOQObserver* observer) {
    std::lock_guard<std::mutex> g(lock_);
    // Copy-on-write: a new list replaces the old one, so a snapshot held by notifyObservers stays
    // valid.
    auto next = std::make_shared<ObserverList>(*observers_);
    next->push_back(observer);
    observers_ = std::move(next);
}

void IOQueue::removeObserver(IOQObserver* observer) {
    std::lock_guard<std::mutex> g(lock_);
    auto next = std::make_shared<ObserverList>(*observers_);
    // std::erase removes every occurrence, so an observer added twice goes with one call.
    std::erase(*next, observer);
    observers_ = std::move(next);
}

bool IOQueue::writable() {
    std::lock_guard<std::mutex> g(lock_);
    return writable_;
}

uint32_t IOQueue::state() {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

uint32_t IOQueue::closeReason() {
    std::lock_guard<std::mutex> g(lock_);
    return closeReason_;
}

size_t IOQueue::size() {
    std::lock_guard<std::mutex> g(lock_);
    return items_.size();
}

uint32_t IOQueue::timeoutTicks() {
    std::lock_guard<std::mutex> g(lock_);
    return timeoutTicks_;
}

// Runs on the trigger's thread under the trigger's lock, then takes the queue's lock. With
// timeoutTicks_ 3 and no writes, the ticks see counts 0, 1 and 2 and return 1; the tick that sees
// 3 times out. A write in between returns 0 and restarts from 0.
int32_t WriteTimerCB::tick(uint32_t count) {
    uint32_t ticks;
    {
        std::lock_guard<std::mutex> g(owner->lock_);
        if (!owner->writable_) {
            return 2;
        }
        if (owner->written_) {
            owner->written_ = false;
            return 0;
        }
        if (count < owner->timeoutTicks_) {
            return 1;
        }
        ticks = owner->timeoutTicks_;
        owner->setCloseReasonLocked(EIOQ_REASON_TIMEOUT);
        owner->writable_ = false;
    }
    LOG(3) << "IOQueue write timeout , count=" << ticks;
    // Observers run while the trigger's lock is still held, so one that calls into this trigger
    // would wait on that lock.
    owner->notifyObservers();
    return 2;
}
