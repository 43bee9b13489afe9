#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>

namespace testing_support {

// One QApplication for the whole test binary, on the offscreen platform so no
// display is needed. It is never destroyed.
inline QApplication* qtApp() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char arg0[] = "ptt_test";
        static char* argv[] = {arg0, nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

// Processes events until pred holds or timeoutMs passes; returns pred().
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return pred();
}

// QCoreApplication::quit() outside exec() leaves a flag behind that makes every
// later event loop return at once; running exec() once clears it.
inline void clearPendingQuit() {
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

}  // namespace testing_support
