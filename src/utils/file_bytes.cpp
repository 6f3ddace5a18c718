#include "utils/file_bytes.h"

#include <QBuffer>
#include <QFile>
#include <QSaveFile>

#include <sys/stat.h>

#include "utils/errors.h"

void writeFileAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // Flushed before the commit: the commit does not see a failed last buffered write (a full
    // disk) and would put a short or empty file in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush() ||
        !file.commit()) {
        throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    }
}

QByteArray encodePng(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return {};
    return bytes;
}

bool isRegularFileNoFollow(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}
