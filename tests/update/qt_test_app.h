#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>

#include "support/temp_dir.h"

namespace testing_support {

// One QApplication for the whole test binary, on the offscreen platform so no
// display is needed. It is never destroyed.
inline QApplication* qtApp() {
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Qt's runtime folder is one of the test's own, gone at its exit;
        // without one Qt makes "runtime-<user>" in the temporary directory
        // and leaves it there.
        static const TempDir runtime("ptt_qt_runtime_");
        qputenv("XDG_RUNTIME_DIR", runtime.path().c_str());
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
