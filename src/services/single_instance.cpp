#include "services/single_instance.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

QString SingleInstance::lockFilePath() { return QDir::tempPath() + QStringLiteral("/.quibbet.lock"); }

bool SingleInstance::ensure() {
    if (s_handle >= 0) return true;
    const QString path = lockFilePath();
    const QByteArray native = QFile::encodeName(path);
    // No truncation and no symbolic link followed: the temporary directory is shared by every
    // user. Not blocking either, so a FIFO planted under this name cannot stall the start.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    s_lockFile = path;
    s_handle = fd;
    return true;
}
