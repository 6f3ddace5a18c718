#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/single_instance.h"
#include "support/temp_home.h"

namespace {

// Takes the lock the way another running instance would.
int holdLock(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(SingleInstance, FailsWhileAnotherHandleHoldsTheLock) {
    TempHome home;
    const QString path = SingleInstance::lockFilePath();
    ASSERT_TRUE(path.startsWith(home.tempPath()));

    // Something other than a regular file under the lock's name is refused without waiting.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0666), 0);
    EXPECT_FALSE(SingleInstance::ensure());
    ASSERT_TRUE(QFile::remove(path));

    QFile existing(path);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("keep");
    existing.close();

    const int other = holdLock(path);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(SingleInstance::ensure());
    ::close(other);
    EXPECT_TRUE(SingleInstance::ensure());
    EXPECT_EQ(QFile(path).size(), 4) << "the lock file is not emptied";
}

TEST(SingleInstance, SecondInstanceOfTheProgramStartsAnyway) {
    const QString binary = qEnvironmentVariable("QUIBBET_BINARY");
    if (binary.isEmpty()) GTEST_SKIP() << "QUIBBET_BINARY is not set";
    TempHome home;
    const int other = holdLock(home.tempPath() + QStringLiteral("/.quibbet.lock"));
    ASSERT_GE(other, 0);

    QProcess program;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(binary, {});
    ASSERT_TRUE(program.waitForStarted());
    QByteArray output;
    const QByteArray expected = "[main] SingleInstance lock failed, continuing anyway";
    QElapsedTimer waited;
    waited.start();
    while (!output.contains(expected) && program.state() == QProcess::Running && waited.elapsed() < 60000) {
        program.waitForReadyRead(200);
        output += program.readAll();
    }
    EXPECT_TRUE(output.contains(expected)) << output.toStdString();
    // Still running a moment later: it went on to show its window.
    program.waitForFinished(1000);
    EXPECT_EQ(program.state(), QProcess::Running) << (output + program.readAll()).toStdString();

    program.kill();
    program.waitForFinished();
    ::close(other);
}
