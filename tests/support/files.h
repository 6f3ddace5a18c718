/*
 * Reads and writes whole files for tests and reports a failed open as a test failure.
 */
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace test_support {

inline QByteArray readAll(const QString& path) {
    QFile file(path);
    // ASSERT needs a void function, so a failed open is reported here and an empty array is
    // returned.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

inline void writeAll(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

// The permission bits of a file (0600, 0644, ...).
inline int permissions(const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    return st.st_mode & 0777;
}

}  // namespace test_support
