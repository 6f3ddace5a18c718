#pragma once

#include <QDir>
#include <QFile>
#include <QString>

#include <sys/mount.h>

namespace test_support {

// A file system of its own of `bytes` at `directory` (made when missing) for the life of the
// object: a disk that fills while the rest of HOME and the temporary directory do not. Only
// where this process may mount one (mounted() says).
class SmallDisk {
public:
    SmallDisk(const QString& directory, qint64 bytes) : m_path(directory) {
        QDir().mkpath(directory);
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        m_mounted = ::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                            options.constData()) == 0;
    }
    ~SmallDisk() {
        if (m_mounted) ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return m_mounted; }

private:
    QString m_path;
    bool m_mounted = false;
};

}  // namespace test_support
