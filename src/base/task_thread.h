#pragma once

// One worker thread with a first-in-first-out task queue and a heap of
// timers. Other threads post closures or run a callable on the worker and
// wait for its result; a timer that falls due queues a copy of its callback
// as an ordinary task.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// One timer of a TaskThread; owned by the thread's heap.
struct LambdaTimer {
    // dueMs of a timer that is not armed: never falls due.
    static constexpr int64_t kUnarmed = std::numeric_limits<int64_t>::max();

    int64_t id = 0;
    int64_t intervalMs = 0;
    int64_t dueMs = kUnarmed;
    std::function<void()> callback;
    bool repeat = true;
};

class TaskThread {
public:
    using Task = std::function<void()>;

    // Starts the worker; throws std::system_error when it cannot start.
    TaskThread();
    // Stops the worker, which first runs every task still queued, and joins
    // it. Must not run on the worker itself.
    ~TaskThread();

    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // Queues a task and returns at once. Tasks must not throw.
    void post(Task task);

    // Runs the callable on the worker and returns its result; an exception
    // of the callable is rethrown here. On the worker itself it runs inline.
    template <typename F>
    auto syncInvoke(F&& callable) -> std::invoke_result_t<std::decay_t<F>&> {
        using Result = std::invoke_result_t<std::decay_t<F>&>;
        if (isWorkerThread()) {
            return callable();
        }
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(callable));
        std::future<Result> result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

    // A repeating timer, not armed until started. The heap keeps ownership;
    // the pointer stays valid until deleteTimer or the thread's destruction.
    LambdaTimer* createTimer(Task callback);
    // Arms the timer (again) to fall due intervalMs from now and every
    // intervalMs after each firing. Does not wait.
    void startTimer(LambdaTimer* timer, int64_t intervalMs);
    // Disarms the timer; a callback already queued still runs.
    void stopTimer(LambdaTimer* timer);
    // Removes and destroys the timer; the pointer is invalid afterwards.
    void deleteTimer(LambdaTimer* timer);
    // A timer that fires once, delayMs from now.
    void addOneShot(Task callback, int64_t delayMs);

    bool isWorkerThread() const { return std::this_thread::get_id() == workerId_.load(); }
    // True once the destructor has begun to stop the worker: from then on
    // no timer falls due, and the tasks still queued run before it ends.
    bool stopping() const { return !running_.load(); }

private:
    using TimerPtr = std::unique_ptr<LambdaTimer>;

    void workerLoop();
    void drain();
    // The following change the heap; the caller holds mutex_.
    void pushTimer(TimerPtr timer);
    TimerPtr popTimer();
    void rearm(int64_t id, int64_t intervalMs);
    void disarm(int64_t id);
    void remove(int64_t id);

    std::unique_ptr<std::thread> thread_;
    std::atomic<std::thread::id> workerId_{};
    std::mutex mutex_;
    std::condition_variable wakeup_;
    std::atomic<bool> running_{true};
    std::deque<Task> tasks_;
    std::vector<TimerPtr> timers_;
    int64_t nextTimerId_ = 0;
};
