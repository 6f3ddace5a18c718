#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/small_disk.h"
#include "utils/errors.h"
#include "utils/file_bytes.h"

namespace {

// A file that does not fit on the disk is refused, and what was there stays as it was: the
// write of a small file is buffered, so only a flush sees the full disk.
TEST(FileBytesTest, AFullDiskFailsTheWriteAndKeepsTheOldFile) {
    QTemporaryDir root;
    const QString dir = root.filePath(QStringLiteral("disk"));
    test_support::SmallDisk disk(dir, 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "this process may not mount a small file system";
    const QString path = dir + QStringLiteral("/chart.png");
    writeFileAtomically(path, "old");

    QFile filler(dir + QStringLiteral("/filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size()) {
    }
    filler.close();

    EXPECT_THROW(writeFileAtomically(path, QByteArray(100, 'n')), FileSystemError);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "old");
    EXPECT_EQ(QDir(dir).entryList(QDir::Files), (QStringList{"chart.png", "filler"}));
}

}  // namespace
