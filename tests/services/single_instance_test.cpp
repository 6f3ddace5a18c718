#include <gtest/gtest.h>

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "services/single_instance.h"
#include "support/temp_home.h"

TEST(SingleInstance, FailsWhileAnotherHandleHoldsTheLock) {
    TempHome home;
    const QByteArray path = QFile::encodeName(SingleInstance::lockFilePath());
    ASSERT_TRUE(path.startsWith(QFile::encodeName(home.tempPath())));
    const int other = ::open(path.constData(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(SingleInstance::ensure());
    ::close(other);
    EXPECT_TRUE(SingleInstance::ensure());
}
