#include "exchange/text_service_files.h"

#include <QFileInfo>
#include <QSaveFile>

#include "exchange/package_archive.h"
#include "storage/app_path_provider.h"
#include "utils/errors.h"

namespace text_files {

QCoro::Task<QString> configDirPath(QString fileName) {
    co_return co_await AppPathProvider::instance().getRootDirectory() + QLatin1Char('/') + fileName;
}

StreamedFile::StreamedFile(QString path) : m_path(std::move(path)) {}

StreamedFile::~StreamedFile() = default;

void StreamedFile::fail() {
    const QString reason = m_file ? m_file->errorString() : QString();
    // A full disk is the user's to fix: named as such, as the package export names it. Looked
    // at before the unfinished file goes and gives its space back.
    const std::optional<QString> full = package_archive::fullDiskText(QFileInfo(m_path).absolutePath());
    m_file.reset();
    if (full) throw FileSystemError(*full);
    throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(m_path, reason));
}

void StreamedFile::write(const QByteArray& bytes) {
    if (!m_file) {
        m_file = std::make_unique<QSaveFile>(m_path);
        if (!m_file->open(QIODevice::WriteOnly)) fail();
    }
    if (m_file->write(bytes) != bytes.size()) fail();
}

void StreamedFile::commit() {
    if (!m_file) write({});
    // QSaveFile's commit does not see a failure of the last buffered write (the disk filled
    // then) and would put an empty or short file in place: flushed and checked first.
    if (!m_file->flush()) fail();
    if (!m_file->commit()) fail();
    m_file.reset();
}

void trimInPlace(QString& text) {
    qsizetype end = text.size();
    while (end > 0 && blank(text.at(end - 1))) --end;
    text.truncate(end);
    qsizetype begin = 0;
    while (begin < text.size() && blank(text.at(begin))) ++begin;
    if (begin > 0) text.remove(0, begin);
}

void normalizeBreaksInPlace(QString& text) {
    if (!text.contains(u'\r')) return;
    QChar* const data = text.data();
    const qsizetype n = text.size();
    qsizetype to = 0;
    for (qsizetype from = 0; from < n; ++from) {
        if (data[from] == u'\r') {
            data[to++] = u'\n';
            if (from + 1 < n && data[from + 1] == u'\n') ++from;
        } else {
            data[to++] = data[from];
        }
    }
    text.truncate(to);
}

}  // namespace text_files
