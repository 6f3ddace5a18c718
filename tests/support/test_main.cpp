#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>

#include "services/database_worker.h"

#ifdef QUIBBET_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv) {
    // OpenSSL (loaded for libzip's random temporary names) frees every thread's state in an
    // exit handler, while a pooled thread that used it can still be exiting and free its own
    // again. Its clean-up is left to the threads; the option only works before its first use.
    using InitCrypto = int (*)(std::uint64_t, const void*);
    constexpr std::uint64_t kNoExitHandler = 0x00080000;
    if (auto init = reinterpret_cast<InitCrypto>(dlsym(RTLD_DEFAULT, "OPENSSL_init_crypto"))) init(kNoExitHandler, nullptr);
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
