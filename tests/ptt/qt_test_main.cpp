// Test main for code that needs a Qt application: the test body is the GUI
// thread.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
#if defined(__SANITIZE_THREAD__)
    // GStreamer, behind Qt's media player, locks in ways ThreadSanitizer
    // cannot follow; the alarm's player then runs without a media back end.
    QCoreApplication::setLibraryPaths({});
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
