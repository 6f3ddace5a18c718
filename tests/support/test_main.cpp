#include <gtest/gtest.h>

#include "storage/database_worker.h"
#include "utils/openssl_exit.h"

#ifdef QUIBBET_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    leaveOpenSslCleanUpToThreads();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The built program (for tests that start it) and where tests leave screenshots.
    if (qEnvironmentVariableIsEmpty("QUIBBET_BINARY")) qputenv("QUIBBET_BINARY", QUIBBET_BINARY_PATH);
    if (qEnvironmentVariableIsEmpty("QUIBBET_TEST_OUTPUT_DIR")) qputenv("QUIBBET_TEST_OUTPUT_DIR", QUIBBET_TEST_OUTPUT_PATH);
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // A test may end while the database worker still runs a job it started (a profile opened
    // after a sign-in, say); it finishes before the program's statics are destroyed.
    DatabaseWorker::instance().waitForIdle();
    return status;
}
