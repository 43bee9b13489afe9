#pragma once

// Runs the calling thread's Qt events until a condition holds, for tests
// whose body is the GUI thread.

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

// Processes events until pred holds (true) or ms have passed (false).
inline bool waitForEvents(const std::function<bool()>& pred, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
