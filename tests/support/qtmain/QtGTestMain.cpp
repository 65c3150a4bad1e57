// GoogleTest entry point for tests that need a QApplication (widgets, painting, queued calls).
#include <QApplication>
#include <gtest/gtest.h>

#ifdef KELVO_WINDOW_TESTS
#include "KelvoWorkers.h"
#endif

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                    : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
#ifdef KELVO_WINDOW_TESTS
    // A window's worker may still be in a call: the process ends as the client's does.
    return kelvo::FinishProcess(result);
#else
    return result;
#endif
}
