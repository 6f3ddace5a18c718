// MediaService's cloud transfers, its failure counts and the clean-up of unreferenced files.

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <QSet>
#include <QStringDecoder>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "services/auth_service.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "sync/sync_service.h"
#include "utils/api_client_factory.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/file_bytes.h"
#include "utils/off_main_thread.h"
#include "utils/timers.h"

namespace {

void log(const QString& message) { qDebug().noquote() << QStringLiteral("[MediaService] ") + message; }

QByteArray bearer(const QString& token) { return "Bearer " + token.toUtf8(); }

// A name is one path segment of the address, whatever characters it holds.
QString segment(const QString& name) { return QString::fromLatin1(QUrl::toPercentEncoding(name)); }

// The name inside a quoted multipart header parameter: quotes and line breaks would end it.
QByteArray quotedParameter(const QString& name) {
    QByteArray out;
    for (const char c : name.toUtf8()) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out;
}

bool isRetryStatus(int status) { return status == 502 || status == 504; }

QCoro::Task<void> pause(qint64 ms) { co_await Timers::wait(ms, QCoreApplication::instance()); }

std::optional<QString> sessionToken() {
    const std::optional<QString> token = AuthService::sessionToken();
    if (!token || token->isEmpty()) return std::nullopt;
    return token;
}

// An entry of that name exists, whatever it is (a link is not followed).
bool entryExists(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The file a reference keeps during the clean-up: bracketed forms as fileNameFromRef reads
// them; "media" followed by any run of ":" and "/" names the rest (media/x.jpg too).
std::optional<QString> keptName(const QString& ref) {
    if (ref.startsWith(QLatin1Char('['))) return MediaService::cloudFileName(ref);
    if (!ref.startsWith(QLatin1String("media"))) return std::nullopt;
    qsizetype start = 5;
    while (start < ref.size() && (ref.at(start) == QLatin1Char(':') || ref.at(start) == QLatin1Char('/'))) ++start;
    if (start == 5) return std::nullopt;
    return ref.mid(start);
}

// Moves a complete download into place, replacing whatever had that name meanwhile.
void commitDownload(QTemporaryFile& file, const QString& path) {
    if (!file.flush() || ::fsync(file.handle()) != 0) {
        throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, file.errorString()));
    }
    if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()) != 0) {
        throw FileSystemError(QStringLiteral("Could not move the download to %1").arg(path));
    }
    file.setAutoRemove(false);
}

struct Sweep {
    QStringList orphans;
    qint64 freed = 0;
};

// Lists the directory (not recursively), picks the regular files no reference keeps and that
// are old enough, and deletes them one after the other.
Sweep sweep(const QString& directory, const QList<FlashCard>& cards, qint64 nowMs) {
    QSet<QString> kept;
    for (const FlashCard& card : cards) {
        for (const QString& side : {card.front(), card.back()}) {
            for (const QString& ref : MediaService::extractMediaReferences(side)) {
                if (const std::optional<QString> name = keptName(ref)) kept.insert(*name);
            }
        }
    }
    Sweep result;
    QStringList candidates;
    QDir dir(directory);
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                    QDir::Unsorted);
    if (!dir.exists()) log(QStringLiteral("Error scanning media directory: ") + directory + QStringLiteral(" is gone"));
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (!kept.contains(name)) candidates.append(name);
    }
    for (const QString& name : std::as_const(candidates)) {
        const QString path = directory + QLatin1Char('/') + name;
        QFileInfo info(path);
        // Checked right before deleting: a file written a moment ago belongs to work under way.
        const qint64 modified = info.lastModified().toMSecsSinceEpoch();
        if (!entryExists(path) || nowMs - modified < MediaService::kOrphanMinAgeMs) continue;
        result.orphans.append(name);
        const qint64 size = info.isSymLink() ? 0 : info.size();
        result.freed += size;
        QFile file(path);
        if (!file.remove()) log(QStringLiteral("Failed to delete local: %1 - %2").arg(name, file.errorString()));
    }
    return result;
}

}  // namespace

std::optional<QString> MediaService::cloudFileName(const QString& ref) {
    std::optional<QString> name = fileNameFromRef(ref);
    if (!name) return std::nullopt;
    qsizetype start = 0;
    while (start < name->size() && name->at(start) == QLatin1Char('/')) ++start;
    return name->mid(start);
}

// ---- Failure counts ----

void MediaService::recordSyncFailure(const QString& fileName) { syncFailures[fileName] = syncFailures.value(fileName, 0) + 1; }

void MediaService::clearSyncFailure(const QString& fileName) { syncFailures.remove(fileName); }

void MediaService::updateSyncFailures(const QHash<QString, int>& counts) { syncFailures = counts; }

// ---- Transfers ----

QCoro::Task<bool> MediaService::uploadToCloud(QString ref) {
    const std::optional<QString> name = cloudFileName(ref);
    if (!name) {
        log(QStringLiteral("Invalid media URI: ") + ref);
        co_return false;
    }
    const std::optional<QString> directory = co_await getMediaDirectory();
    if (!directory) {
        log(QStringLiteral("Media directory not available"));
        co_return false;
    }
    // Only a regular file of the directory itself: a link could name any file of the user's.
    const std::optional<QString> path = mediaFilePath(*directory, *name);
    if (!path || !isRegularFileNoFollow(*path)) {
        log(QStringLiteral("Local file not found: ") + *name);
        co_return false;
    }
    const std::optional<QString> token = sessionToken();
    if (!token) {
        log(QStringLiteral("No auth token available, skipping upload"));
        co_return false;
    }
    try {
        const QString fileName = *name;
        const QString filePath = *path;
        ApiResponse response;
        for (int attempt = 0;; ++attempt) {
            ApiRequest request;
            request.headers = {{"Authorization", bearer(*token)}};
            request.acceptEveryStatus = true;
            // Built afresh for every send; the file streams from disk.
            request.multipart = [fileName, filePath]() {
                auto form = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
                auto* file = new QFile(filePath, form.get());
                if (!file->open(QIODevice::ReadOnly)) {
                    throw FileSystemError(QStringLiteral("Could not read %1: %2").arg(fileName, file->errorString()));
                }
                QHttpPart filePart;
                filePart.setRawHeader("Content-Disposition",
                                      "form-data; name=\"file\"; filename=\"" + quotedParameter(fileName) + '"');
                filePart.setBodyDevice(file);
                form->append(filePart);
                QHttpPart namePart;
                namePart.setRawHeader("Content-Disposition", "form-data; name=\"filename\"");
                namePart.setBody(fileName.toUtf8());
                form->append(namePart);
                return form;
            };
            request.timeout = m_cloudTimeout;
            std::unique_ptr<ApiClient> client = ApiClientFactory::create();
            response = co_await client->send("POST", QStringLiteral("/v1/media"), std::move(request));
            if (!isRetryStatus(response.statusCode) || attempt >= kTransferRetries) break;
            log(QStringLiteral("Retry upload attempt %1...").arg(attempt + 1));
            co_await pause(kRetryDelayMs);
        }
        if (response.statusCode == 200 || response.statusCode == 201) {
            log(QStringLiteral("Uploaded to cloud: ") + fileName);
            co_return true;
        }
        const QString text = response.text().trimmed();
        qDebug().noquote() << QStringLiteral("============== [MediaService] Upload failed with status: %1 ==============")
                                  .arg(response.statusCode);
        if (!text.isEmpty()) {
            qDebug().noquote() << QStringLiteral("============== [MediaService] Upload error body: %1 ==============").arg(text);
        }
        QString message = QStringLiteral("Upload failed: %1").arg(response.statusCode);
        if (!text.isEmpty()) message += QStringLiteral(": ") + text;
        throw HttpStatusError(response.statusCode, response.body, message);
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("============== [MediaService] Cloud upload failed: %1 ==============").arg(errorText(e));
        throw;
    }
}

QCoro::Task<std::optional<QString>> MediaService::downloadFromCloud(QString fileName) {
    if (fileName.isEmpty()) co_return std::nullopt;
    // A name from a card or the cloud never reaches a path or an address unless it is one
    // plain file name.
    if (!isSafeMediaFileName(fileName)) {
        log(QStringLiteral("Unsafe media file name skipped: ") + fileName);
        co_return std::nullopt;
    }
    try {
        const std::optional<QString> directory = co_await getMediaDirectory();
        if (!directory) co_return std::nullopt;
        const std::optional<QString> path = mediaFilePath(*directory, fileName);
        if (!path) co_return std::nullopt;
        const QString name = QFileInfo(*path).fileName();
        if (entryExists(*path)) {
            log(QStringLiteral("File already exists locally: ") + name);
            co_return *path;
        }
        const std::optional<QString> token = sessionToken();
        if (!token) {
            log(QStringLiteral("No auth token available, skipping download"));
            co_return std::nullopt;
        }
        const QString target = QStringLiteral("/v1/media/download/") + segment(name);
        log(QStringLiteral("Downloading from: ") + ApiClientFactory::cloudBaseUrl().toString(QUrl::StripTrailingSlash) + target);
        const qint64 maxBytes = m_maxDownloadBytes;
        for (int attempt = 0;; ++attempt) {
            // Written to a temporary file of the directory and renamed into place only when
            // whole: a drop, a time-out or a kill never leaves a file that counts as present
            // (where the system allows, the temporary file has no name at all until then; a
            // named one left by a kill is an orphan for the clean-up). Its name is short, so
            // that a 255-byte media name still gets one.
            auto file = std::make_shared<QTemporaryFile>(*directory + QStringLiteral("/.download-XXXXXX"));
            if (!file->open()) {
                throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(name, file->errorString()));
            }
            auto written = std::make_shared<qint64>(0);
            ApiRequest request;
            request.headers = {{"Authorization", bearer(*token)}};
            request.acceptEveryStatus = true;
            request.timeout = m_cloudTimeout;
            ApiBodySink sink = [file, written, maxBytes](QByteArrayView piece) {
                *written += piece.size();
                if (*written > maxBytes) return false;
                return file->write(piece.data(), piece.size()) == piece.size();
            };
            std::unique_ptr<ApiClient> client = ApiClientFactory::create();
            std::optional<ApiResponse> response;
            try {
                response = co_await client->send("GET", target, std::move(request), std::move(sink));
            } catch (...) {
                if (*written > maxBytes) {
                    throw FileSystemError(QStringLiteral("%1 is larger than %2 bytes").arg(name).arg(maxBytes));
                }
                throw;
            }
            if (isRetryStatus(response->statusCode) && attempt < kTransferRetries) {
                log(QStringLiteral("Retry download attempt %1...").arg(attempt + 1));
                co_await pause(kRetryDelayMs);
                continue;
            }
            if (response->statusCode == 200) {
                commitDownload(*file, *path);
                log(QStringLiteral("Downloaded from cloud: ") + name);
                co_return *path;
            }
            log(QStringLiteral("Download failed with status: %1").arg(response->statusCode));
            if (response->statusCode == 403 && !downloadOverLimitNoticeSent) {
                QStringDecoder decoder(QStringDecoder::Utf8);
                const QString text = decoder(response->body);
                if (decoder.hasError()) throw TypeError(QStringLiteral("the refusal is not UTF-8 text"));
                if (text.contains(QStringLiteral("\"reason\":\"storage\""))) {
                    downloadOverLimitNoticeSent = true;
                    SyncService::instance().noticeNotifier().setValue(SyncNotice{QString(), true, QStringLiteral("downloadOverLimit")});
                }
            }
            co_return std::nullopt;
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("Cloud download failed: ") + errorText(e));
    }
    co_return std::nullopt;
}

QCoro::Task<bool> MediaService::deleteFromCloud(QString fileName) {
    if (fileName.isEmpty()) co_return false;
    const std::optional<QString> token = sessionToken();
    if (!token) co_return false;
    if (!isSafeMediaFileName(fileName)) {
        log(QStringLiteral("Unsafe media file name skipped: ") + fileName);
        co_return false;
    }
    try {
        QString name = fileName;
        while (name.startsWith(QLatin1Char('/'))) name.remove(0, 1);
        ApiRequest request;
        request.headers = {{"Authorization", bearer(*token)}};
        request.acceptEveryStatus = true;
        request.timeout = m_cloudTimeout;
        std::unique_ptr<ApiClient> client = ApiClientFactory::create();
        const ApiResponse response = co_await client->send("DELETE", QStringLiteral("/v1/media/") + segment(name), std::move(request));
        // Gone either way.
        co_return response.statusCode == 200 || response.statusCode == 404;
    } catch (const std::exception& e) {
        log(QStringLiteral("Cloud delete failed: ") + errorText(e));
    }
    co_return false;
}

QCoro::Task<void> MediaService::reportRedundantToCloud(QStringList fileNames, QString token) {
    for (qsizetype offset = 0; offset < fileNames.size(); offset += kRedundantBatch) {
        const QJsonObject body{{QStringLiteral("ids"), QJsonArray::fromStringList(fileNames.mid(offset, kRedundantBatch))}};
        ApiRequest request;
        request.headers = {{"Authorization", bearer(token)}, {"Content-Type", "application/json"}};
        request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        std::unique_ptr<ApiClient> client = ApiClientFactory::create();
        co_await client->send("PATCH", QStringLiteral("/v1/media"), std::move(request));
    }
}

// ---- Clean-up ----

QCoro::Task<qint64> MediaService::deleteInvalidMedia() {
    // Kept apart from syncs, imports, restores and wipes, which add cards and files the card
    // set read below would not know yet.
    TaskLock lock = SyncService::instance().tryAcquireLock(TaskLockState::wiping);
    if (!lock) {
        log(QStringLiteral("Clean-up skipped: another task is running"));
        co_return 0;
    }
    co_return co_await deleteInvalidMediaHolding(lock);
}

QCoro::Task<qint64> MediaService::deleteInvalidMediaHolding(TaskLock& lock) {
    if (!lock.isHeld()) {
        log(QStringLiteral("Clean-up skipped: the task lock is not held"));
        co_return 0;
    }
    // Without the caches every card would look absent and every file unreferenced.
    if (!DatabaseService::groupCacheLoaded()) {
        log(QStringLiteral("Clean-up skipped: the card store is not loaded"));
        co_return 0;
    }
    const std::optional<QString> directory = co_await getMediaDirectory();
    if (!directory) co_return 0;
    const QList<FlashCard> cards = co_await DatabaseService::getAllCards();
    lock.touch();
    const qint64 now = Clock::nowMs();
    const Sweep swept = co_await offMainThread([dir = *directory, cards, now] { return sweep(dir, cards, now); });
    if (swept.orphans.isEmpty()) co_return 0;
    lock.touch();
    // Names are content digests: another device's card may use the same file, so the service,
    // which holds every device's cards, decides what goes.
    if (const std::optional<QString> token = sessionToken()) {
        try {
            co_await reportRedundantToCloud(swept.orphans, *token);
        } catch (const std::exception& e) {
            log(QStringLiteral("Failed to report redundant media: ") + errorText(e));
        }
    }
    resolveCache.clear();
    log(QStringLiteral("Cleaned %1 orphaned files").arg(swept.orphans.size()));
    co_return swept.freed;
}
