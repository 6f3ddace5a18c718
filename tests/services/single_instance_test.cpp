/*
 * Checks the rule that one data directory has one running instance, first inside the test process
 * and then with the real program. The in-process tests ask SingleInstance for its paths and call
 * ensure() while a second descriptor, a FIFO or nobody occupies the lock file. The last two tests
 * start the binary named by QUIBBET_BINARY, read its merged output for known log lines, and are
 * skipped when that variable is empty. A TempHome is created before the first lock path is asked
 * for, because the path follows the home directory and XDG_RUNTIME_DIR.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/single_instance.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

// Takes the lock the way another running instance would.
int holdLock(const QString& path) {
    // flock() locks belong to the open file description, so a separate open() conflicts with the
    // one made by ensure() even within one process. O_CREAT covers a missing file, and without
    // O_TRUNC an existing one keeps its content.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a taken lock an immediate failure instead of a test that hangs.
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and must close it, which also releases the lock. A negative
    // value means that the file could not be opened or was already locked.
    return fd;
}

}  // namespace

// The lock belongs to the data directory, not to TMPDIR: in the runtime directory under a
// name made from the data directory, else inside the data directory.
TEST(SingleInstance, LockIsKeyedByTheDataDirectory) {
    TempHome home;
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", {});
        SingleInstance::lockFilePath();  // makes the data directory
        // canonicalPath() is empty for a directory that does not exist, so the assertion below
        // also proves that asking for the path created it. It resolves symbolic links as well,
        // which matters when the temporary home lies behind one.
        const QString dataDir = QDir(home.path() + QStringLiteral("/.local/share/app.quibbet")).canonicalPath();
        ASSERT_FALSE(dataDir.isEmpty());
        EXPECT_EQ(SingleInstance::lockFilePath(), dataDir + QStringLiteral("/.instance.lock"));
        qputenv("TMPDIR", "/nonexistent-elsewhere");
        EXPECT_EQ(SingleInstance::lockFilePath(), dataDir + QStringLiteral("/.instance.lock"));
    }
    const QString runtimeDir = home.path() + QStringLiteral("/run");
    ASSERT_TRUE(QDir().mkpath(runtimeDir));
    ScopedEnv runtime("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir));
    const QString inRuntime = SingleInstance::lockFilePath();
    EXPECT_TRUE(inRuntime.startsWith(runtimeDir + QStringLiteral("/quibbet-"))) << inRuntime.toStdString();
    // The socket has to lie beside the lock, so that both follow the same choice of directory.
    EXPECT_EQ(QFileInfo(SingleInstance::socketPath()).dir(), QFileInfo(inRuntime).dir());
    // Another data directory has its own lock.
    TempHome other;
    // XDG_RUNTIME_DIR is still the same here, so the difference can come only from the part of the
    // name made from the data directory.
    EXPECT_NE(SingleInstance::lockFilePath(), inRuntime);
}

TEST(SingleInstance, FailsWhileAnotherHandleHoldsTheLock) {
    TempHome home;
    const QString path = SingleInstance::lockFilePath();
    ASSERT_FALSE(path.isEmpty());

    // Something other than a regular file under the lock's name is refused without waiting.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
    EXPECT_FALSE(SingleInstance::ensure());
    ASSERT_TRUE(QFile::remove(path));

    // These four bytes are what the size check at the end looks for.
    QFile existing(path);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep");
    existing.close();

    const int other = holdLock(path);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(SingleInstance::ensure());
    ::close(other);
    // The descriptor just closed was the sole holder, so the lock is free again although the file
    // still exists.
    EXPECT_TRUE(SingleInstance::ensure());
    EXPECT_EQ(QFile(path).size(), 4) << "the lock file is not emptied";
}

// The lock is held here without any instance answering behind it, so the program can neither take
// the lock nor hand over to anyone. It must log that and carry on.
TEST(SingleInstance, SecondInstanceOfTheProgramStartsAnyway) {
    const QString binary = qEnvironmentVariable("QUIBBET_BINARY");
    if (binary.isEmpty()) GTEST_SKIP() << "QUIBBET_BINARY is not set";
    TempHome home;
    const int other = holdLock(SingleInstance::lockFilePath());
    ASSERT_GE(other, 0);

    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(binary, {});
    ASSERT_TRUE(program.waitForStarted());
    QByteArray output;
    const QByteArray expected = "[main] SingleInstance lock failed, continuing anyway";
    QElapsedTimer waited;
    waited.start();
    // Output arrives in pieces and the line may be split between two reads, so the pieces are
    // collected and searched together. The loop also ends when the program exits or after 60
    // seconds.
    while (!output.contains(expected) && program.state() == QProcess::Running && waited.elapsed() < 60000) {
        program.waitForReadyRead(200);
        output += program.readAll();
    }
    EXPECT_TRUE(output.contains(expected)) << output.toStdString();
    // Still running a moment later: it went on to show its window.
    program.waitForFinished(1000);
    EXPECT_EQ(program.state(), QProcess::Running) << (output + program.readAll()).toStdString();

    program.kill();
    // Waits for the killed child to be gone before its QProcess is destroyed and the lock
    // released.
    program.waitForFinished();
    ::close(other);
}

// Two starts on one HOME with different TMPDIRs: the second hands over to the first and
// ends with status 0.
TEST(SingleInstance, SecondStartWithAnotherTmpdirHandsOver) {
    const QString binary = qEnvironmentVariable("QUIBBET_BINARY");
    if (binary.isEmpty()) GTEST_SKIP() << "QUIBBET_BINARY is not set";
    TempHome home;
    QProcess first;
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(binary, {});
    ASSERT_TRUE(first.waitForStarted());
    QByteArray output;
    QElapsedTimer waited;
    waited.start();
    // The second start must wait for this line. Started earlier, it could win the race for the
    // lock and the roles would be swapped.
    while (!output.contains("[main] SingleInstance OK") && first.state() == QProcess::Running &&
           waited.elapsed() < 60000) {
        first.waitForReadyRead(200);
        output += first.readAll();
    }
    ASSERT_TRUE(output.contains("[main] SingleInstance OK")) << output.toStdString();

    const QString otherTmp = home.path() + QStringLiteral("/other-tmp");
    ASSERT_TRUE(QDir().mkpath(otherTmp));
    // A copy of the test's own environment keeps the HOME in use, so TMPDIR is the one thing that
    // differs between the two starts.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), otherTmp);
    QProcess second;
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(binary, {});
    ASSERT_TRUE(second.waitForStarted());
    const bool ended = second.waitForFinished(20000);
    const QByteArray secondOutput = second.readAll();
    EXPECT_TRUE(ended) << secondOutput.toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << secondOutput.toStdString();
    EXPECT_TRUE(secondOutput.contains("Another instance is running")) << secondOutput.toStdString();
    // Reached with the second program still running only when it failed to hand over in 20
    // seconds. The expectations above do not abort the test, so both processes are still cleaned
    // up.
    if (!ended) second.kill();
    second.waitForFinished();
    first.kill();
    first.waitForFinished();
}
