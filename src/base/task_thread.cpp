#include "base/task_thread.h"

#include <algorithm>
#include <chrono>

#include "base/utils.h"

namespace {

// The longest single sleep of an idle worker with an armed timer; a timer
// due further away is reached by sleeping again.
constexpr int64_t kMaxWaitMs = 24LL * 3600 * 1000;

// now + intervalMs, kept below the unarmed value.
int64_t dueAfter(int64_t now, int64_t intervalMs) {
    if (intervalMs > 0 && now > LambdaTimer::kUnarmed - 1 - intervalMs) {
        return LambdaTimer::kUnarmed - 1;
    }
    return now + intervalMs;
}

// Heap order: the entry with the smallest dueMs at the front.
bool dueLater(const std::unique_ptr<LambdaTimer>& a, const std::unique_ptr<LambdaTimer>& b) {
    return b->dueMs < a->dueMs;
}

}  // namespace

TaskThread::TaskThread() {
    thread_ = std::make_unique<std::thread>([this] { workerLoop(); });
}

TaskThread::~TaskThread() {
    {
        // Cleared under the queue lock: the worker tests the flag under the
        // same lock before it sleeps, so it cannot sleep through the stop.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        wakeup_.notify_one();
    }
    if (thread_ && thread_->joinable()) {
        thread_->join();
    }
    thread_.reset();
    timers_.clear();
    tasks_.clear();
}

void TaskThread::post(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    wakeup_.notify_one();
}

LambdaTimer* TaskThread::createTimer(Task callback) {
    return syncInvoke([this, &callback]() -> LambdaTimer* {
        std::lock_guard<std::mutex> lock(mutex_);
        auto timer = std::make_unique<LambdaTimer>();
        timer->id = nextTimerId_++;
        timer->callback = std::move(callback);
        timer->repeat = true;
        LambdaTimer* handle = timer.get();
        pushTimer(std::move(timer));
        wakeup_.notify_one();
        return handle;
    });
}

void TaskThread::startTimer(LambdaTimer* timer, int64_t intervalMs) {
    if (timer == nullptr) {
        return;
    }
    const int64_t id = timer->id;
    post([this, id, intervalMs] {
        std::lock_guard<std::mutex> lock(mutex_);
        rearm(id, intervalMs);
    });
}

void TaskThread::stopTimer(LambdaTimer* timer) {
    if (timer == nullptr) {
        return;
    }
    const int64_t id = timer->id;
    syncInvoke([this, id] {
        std::lock_guard<std::mutex> lock(mutex_);
        disarm(id);
    });
}

void TaskThread::deleteTimer(LambdaTimer* timer) {
    if (timer == nullptr) {
        return;
    }
    const int64_t id = timer->id;
    syncInvoke([this, id] {
        std::lock_guard<std::mutex> lock(mutex_);
        remove(id);
    });
}

void TaskThread::addOneShot(Task callback, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto timer = std::make_unique<LambdaTimer>();
    timer->id = nextTimerId_++;
    timer->intervalMs = delayMs;
    timer->dueMs = dueAfter(nowMs(), delayMs);
    timer->callback = std::move(callback);
    timer->repeat = false;
    pushTimer(std::move(timer));
    wakeup_.notify_one();
}

void TaskThread::pushTimer(TimerPtr timer) {
    timers_.push_back(std::move(timer));
    std::push_heap(timers_.begin(), timers_.end(), dueLater);
}

TaskThread::TimerPtr TaskThread::popTimer() {
    std::pop_heap(timers_.begin(), timers_.end(), dueLater);
    TimerPtr timer = std::move(timers_.back());
    timers_.pop_back();
    return timer;
}

void TaskThread::rearm(int64_t id, int64_t intervalMs) {
    std::vector<TimerPtr> entries;
    while (!timers_.empty()) {
        entries.push_back(popTimer());
    }
    for (TimerPtr& entry : entries) {
        if (entry->repeat && entry->id == id) {
            entry->intervalMs = intervalMs;
            entry->dueMs = dueAfter(nowMs(), intervalMs);
        }
        pushTimer(std::move(entry));
    }
}

void TaskThread::disarm(int64_t id) {
    for (TimerPtr& entry : timers_) {
        if (entry->repeat && entry->id == id) {
            entry->dueMs = LambdaTimer::kUnarmed;
        }
    }
    std::make_heap(timers_.begin(), timers_.end(), dueLater);
}

void TaskThread::remove(int64_t id) {
    std::vector<TimerPtr> entries;
    while (!timers_.empty()) {
        entries.push_back(popTimer());
    }
    for (TimerPtr& entry : entries) {
        if (entry->repeat && entry->id == id) {
            entry.reset();
            continue;
        }
        pushTimer(std::move(entry));
    }
}

void TaskThread::workerLoop() {
    workerId_ = std::this_thread::get_id();
    // A crash dump is written even when a task overflows this stack.
    useThreadSignalStack();
    while (running_) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The stop may have come while this thread waited for the lock: no
        // timer falls due once it has begun.
        if (!running_) {
            break;
        }

        // Timer pass: queue the callback of every due timer, at most once
        // per timer, and find how long to sleep until the next one.
        int64_t wait = 0;
        bool armed = false;
        std::vector<TimerPtr> fired;
        while (!timers_.empty()) {
            const int64_t now = nowMs();
            const LambdaTimer& front = *timers_.front();
            if (front.dueMs == LambdaTimer::kUnarmed) {
                // Only unarmed timers left: sleep until woken.
                break;
            }
            if (now < front.dueMs) {
                wait = front.dueMs - now;
                armed = true;
                break;
            }
            TimerPtr timer = popTimer();
            tasks_.push_back(timer->callback);
            if (timer->repeat) {
                // Counted from now: lateness is never caught up.
                timer->dueMs = dueAfter(now, timer->intervalMs);
                fired.push_back(std::move(timer));
            }
        }
        for (TimerPtr& timer : fired) {
            pushTimer(std::move(timer));
        }

        if (tasks_.empty()) {
            if (!running_) {
                break;
            }
            if (armed) {
                wakeup_.wait_for(lock, std::chrono::milliseconds(std::min(wait, kMaxWaitMs)));
            } else {
                wakeup_.wait(lock);
            }
            continue;
        }
        if (!running_) {
            break;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
    }
    drain();
}

void TaskThread::drain() {
    // Tasks queued before the stop still run, in order; timers no longer
    // fire. The lock is not held while a task runs, so a drained task that
    // posts to this thread does not deadlock.
    for (;;) {
        Task task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}
