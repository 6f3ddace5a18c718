// The run's media steps: uploads with pushed cards, the redundant-media report and the media
// inventory at the end of every run.

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <vector>

#include "services/auth_service.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "sync/sync_service.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/file_bytes.h"
#include "utils/off_main_thread.h"
#include "utils/timers.h"

namespace {

const QString kLastMediaSyncKey = QStringLiteral("last_media_sync_time");
const QString kRetryCacheKey = QStringLiteral("media_retry_cache");

void console(const QString& line) { qDebug().noquote() << QStringLiteral("[SyncService] ") + line; }

bool isBadRequest(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpStatusError& e) {
        return e.status() == 400;
    } catch (...) {
        return false;
    }
}

// A failure count as stored: a whole number, or text that reads as one; anything else is 0.
int storedCount(const QJsonValue& value) {
    if (value.isDouble()) {
        const double d = value.toDouble();
        return d == std::floor(d) && d > 0 && d < 1e9 ? int(d) : 0;
    }
    if (value.isString()) {
        bool good = false;
        const int n = value.toString().trimmed().toInt(&good);
        return good && n > 0 ? n : 0;
    }
    return 0;
}

}  // namespace

namespace {

// Ends the name of a "media:" reference: white space as the expression's \s reads it with
// Unicode properties (U+180E included), ")" and "]".
bool endsPlainName(QChar c) {
    return c == u')' || c == u']' || c.isSpace() || c.unicode() == 0x180E;
}

// Calls `found` with the file name of every media reference of the text, as
// extractMediaReferences finds them and cloudFileName reads them, without running either
// expression: the inventory reads every card of the profile. A reference without a safe file
// name is dropped; its raw text is no file name and must never become a path or an address.
template <typename F>
void forEachReferencedName(QStringView text, F&& found) {
    static constexpr QStringView kMedia = u"media";
    const qsizetype n = text.size();
    const auto take = [&found](QStringView raw) {
        const QString name = raw.toString();
        if (!MediaService::isSafeMediaFileName(name)) return;
        qsizetype start = 0;
        while (start < name.size() && name.at(start) == u'/') ++start;
        if (start < name.size()) found(start == 0 ? name : name.mid(start));
    };
    qsizetype from = 0;
    while (from < n) {
        const qsizetype p = text.indexOf(kMedia, from);
        if (p < 0) return;
        const qsizetype sep = p + 5;
        // "[media:image:NAME]", "[media:audio:NAME]" or "[media:NAME]", up to the first "]".
        if (p > from && text.at(p - 1) == u'[' && sep < n && text.at(sep) == u':') {
            const QStringView kind = text.mid(sep + 1, 6);
            if (kind == u"image:" || kind == u"audio:") {
                const qsizetype close = text.indexOf(u']', sep + 7);
                if (close > sep + 7) {
                    take(text.mid(sep + 7, close - sep - 7));
                    from = close + 1;
                    continue;
                }
            }
            const qsizetype close = text.indexOf(u']', sep + 1);
            if (close > sep + 1) {
                take(text.mid(sep + 1, close - sep - 1));
                from = close + 1;
                continue;
            }
        }
        // "media" and one or two of ":" and "/", then a name up to white space, ")" or "]";
        // only the "media:" forms name a file.
        if (sep + 1 < n && (text.at(sep) == u':' || text.at(sep) == u'/') && !endsPlainName(text.at(sep + 1))) {
            qsizetype end = sep + 1;
            while (end < n && !endsPlainName(text.at(end))) ++end;
            if (text.at(sep) == u':') take(text.mid(sep + 1, end - sep - 1));
            from = end;
            continue;
        }
        from = p + 1;
    }
}

// The cards whose references count: the live cards. Taken from the card cache without walking
// it here (a large collection would hold the event loop); `skipDeleted` tells the pool to drop
// the deleted ones as it reads.
struct CardSnapshot {
    QList<FlashCard> cards;
    bool skipDeleted = false;
};

QCoro::Task<CardSnapshot> liveCards() {
    if (DatabaseService::groupCacheLoaded() && !DatabaseService::cardsCache().isEmpty()) {
        co_return CardSnapshot{DatabaseService::cardsCache(), true};
    }
    co_return CardSnapshot{co_await DatabaseService::getAllCards(), false};
}

// Runs `scan(card, names)` over the cards in slices and merges what the slices found. Called on
// the pool: the slices' threads are started from there, not from the event loop, and the
// calling thread takes the first slice itself.
template <typename Scan>
QSet<QString> scanInSlices(const CardSnapshot& snapshot, const Scan& scan) {
    const QList<FlashCard>& cards = snapshot.cards;
    const bool skipDeleted = snapshot.skipDeleted;
    const auto slice = [&cards, skipDeleted, &scan](qsizetype start, qsizetype end) {
        QSet<QString> names;
        for (qsizetype i = start; i < end; ++i) {
            if (skipDeleted && cards[i].deletedAt()) continue;
            scan(cards[i], names);
        }
        return names;
    };
    // One core is left to the event loop.
    const qsizetype slices = std::max(1, std::min(QThread::idealThreadCount() - 1, int(cards.size() / 5000) + 1));
    const qsizetype per = (cards.size() + slices - 1) / slices;
    QList<QFuture<QSet<QString>>> others;
    for (qsizetype start = per; start < cards.size(); start += per) {
        others.append(QtConcurrent::run(slice, start, std::min(cards.size(), start + per)));
    }
    QSet<QString> names = slice(0, std::min(cards.size(), per));
    for (QFuture<QSet<QString>>& other : others) names.unite(other.result());
    return names;
}

// The names of the regular files directly inside the directory, read without a stat per file
// where the system tells the type.
QSet<QString> filesIn(const QString& directory) {
    QSet<QString> names;
    const QByteArray path = QFile::encodeName(directory);
    DIR* dir = ::opendir(path.constData());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            regular = ::lstat((path + '/' + entry->d_name).constData(), &st) == 0 && S_ISREG(st.st_mode);
        }
        if (regular) names.insert(QFile::decodeName(entry->d_name));
    }
    ::closedir(dir);
    return names;
}

// The names live cards reference that have no file in the directory, sorted. All of it runs
// on the pool; each slice keeps only the names it does not find in the directory, so nothing
// large is built or merged when little is missing.
QCoro::Task<QStringList> missingReferencedFiles(QString directory) {
    CardSnapshot snapshot = co_await liveCards();
    co_return co_await offMainThread([directory, snapshot = std::move(snapshot)]() mutable {
        const QSet<QString> present = filesIn(directory);
        const QSet<QString> missing = scanInSlices(snapshot, [&present](const FlashCard& card, QSet<QString>& names) {
            const auto keep = [&present, &names](const QString& name) {
                if (!present.contains(name)) names.insert(name);
            };
            forEachReferencedName(card.front(), keep);
            forEachReferencedName(card.back(), keep);
        });
        QStringList out(missing.cbegin(), missing.cend());
        out.sort();
        // The card list is let go here too, should the cache have moved on meanwhile.
        snapshot = {};
        return out;
    });
}

bool hasReferencedFile(const FlashCard& card) {
    bool any = false;
    const auto mark = [&any](const QString&) { any = true; };
    forEachReferencedName(card.front(), mark);
    if (!any) forEachReferencedName(card.back(), mark);
    return any;
}

}  // namespace

QSet<QString> SyncService::extractReferencedFiles(const QString& text) {
    QSet<QString> names;
    forEachReferencedName(text, [&names](const QString& name) { names.insert(name); });
    return names;
}

QCoro::Task<QSet<QString>> SyncService::collectReferencedMediaFiles() {
    CardSnapshot snapshot = co_await liveCards();
    co_return co_await offMainThread([snapshot = std::move(snapshot)]() mutable {
        QSet<QString> names = scanInSlices(snapshot, [](const FlashCard& card, QSet<QString>& found) {
            const auto add = [&found](const QString& name) { found.insert(name); };
            forEachReferencedName(card.front(), add);
            forEachReferencedName(card.back(), add);
        });
        snapshot = {};
        return names;
    });
}

QCoro::Task<bool> SyncService::uploadCardMedia(FlashCard card, CardRepository repository) {
    QStringList refs = MediaService::extractMediaReferences(card.front());
    refs += MediaService::extractMediaReferences(card.back());
    if (refs.isEmpty()) co_return true;
    const std::optional<QString> directory = co_await MediaService::instance().getMediaDirectory();
    if (!directory) co_return false;

    struct Candidate {
        QString name;
        QString ref;
    };
    QList<Candidate> candidates;
    QSet<QString> seen;
    for (const QString& ref : std::as_const(refs)) {
        const std::optional<QString> name = MediaService::cloudFileName(ref);
        if (!name || seen.contains(*name)) continue;
        const std::optional<QString> path = MediaService::mediaFilePath(*directory, *name);
        // Nothing to upload for a file this device does not have; a link is never read.
        if (!path || !isRegularFileNoFollow(*path)) continue;
        seen.insert(*name);
        candidates.append({*name, ref});
    }
    if (candidates.isEmpty()) co_return true;

    // All checks run together; the first failure (other than a refused name) ends the card.
    std::vector<QCoro::Task<bool>> checks;
    for (const Candidate& c : std::as_const(candidates)) checks.push_back(repository.mediaExists(c.name));
    QList<Candidate> missing;
    std::exception_ptr checkFailure;
    bool refusedName = false;
    for (size_t i = 0; i < checks.size(); ++i) {
        try {
            if (!co_await std::move(checks[i])) missing.append(candidates[qsizetype(i)]);
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            // One odd name the service will not take must not fail every run.
            if (isBadRequest(failure)) {
                console(QStringLiteral("Media check refused for %1: %2").arg(candidates[qsizetype(i)].name, errorText(failure)));
                refusedName = true;
            } else if (!checkFailure) {
                checkFailure = failure;
            }
        }
    }
    if (checkFailure) std::rethrow_exception(checkFailure);
    if (missing.isEmpty()) co_return !refusedName;

    std::vector<QCoro::Task<bool>> uploads;
    for (const Candidate& c : std::as_const(missing)) uploads.push_back(MediaService::instance().uploadToCloud(c.ref));
    bool result = !refusedName;
    for (size_t i = 0; i < uploads.size(); ++i) {
        try {
            if (!co_await std::move(uploads[i])) result = false;
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            result = false;
            console(QStringLiteral("Failed to upload media %1: %2").arg(missing[qsizetype(i)].name, errorText(failure)));
            if (isQuotaExceededError(failure)) {
                m_lastError = kStorageQuotaText;
                m_quotaStop = true;
                m_noticeNotifier.setValue(SyncNotice{{}, true, QStringLiteral("storageQuotaFull")});
            }
        }
    }
    co_return result;
}

QCoro::Task<void> SyncService::markRemoteMediaAsRedundant(QStringList files) {
    QStringList names;
    QSet<QString> seen;
    for (const QString& file : std::as_const(files)) {
        // The push hands over references; plain names are taken as they are.
        std::optional<QString> name = MediaService::cloudFileName(file);
        if (!name && !file.startsWith(QLatin1Char('[')) && !file.startsWith(QLatin1String("media")) &&
            MediaService::isSafeMediaFileName(file)) {
            name = file;
        }
        if (name && !seen.contains(*name)) {
            seen.insert(*name);
            names.append(*name);
        }
    }
    if (names.isEmpty()) co_return;
    const std::optional<QString> token = AuthService::sessionToken();
    if (!token || token->isEmpty()) {
        console(QStringLiteral("Failed to mark redundant images: missing session token"));
        co_return;
    }
    try {
        co_await MediaService::instance().reportRedundantToCloud(names, *token);
        console(QStringLiteral("Marked redundant images successfully: %1 images").arg(names.size()));
    } catch (const std::exception& e) {
        console(QStringLiteral("Failed to mark redundant images: ") + errorText(e));
    }
}

QCoro::Task<void> SyncService::ensureMediaSyncMetaLoaded() {
    if (m_mediaMetaLoaded) co_return;
    const qint64 last = DatabaseService::getSetting<qint64>(kLastMediaSyncKey, 0);
    if (last > 0) m_lastMediaSyncTime = last;
    m_mediaRetryCache.clear();
    QHash<QString, int> counts;
    if (const std::optional<QVariant> stored = DatabaseService::getSettingValue(kRetryCacheKey)) {
        QJsonObject object;
        try {
            object = parseJsonMap(*stored);
        } catch (const std::exception& e) {
            console(QStringLiteral("Unreadable media retry counts dropped: ") + errorText(e));
        }
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (const int n = storedCount(it.value()); n > 0) {
                m_mediaRetryCache.insert(it.key(), n);
                counts.insert(it.key(), n);
            }
        }
        MediaService::instance().updateSyncFailures(counts);
    }
    m_mediaMetaLoaded = true;
}

QCoro::Task<void> SyncService::persistMediaSyncState() {
    if (m_lastMediaSyncTime) co_await DatabaseService::setSetting(kLastMediaSyncKey, *m_lastMediaSyncTime);
    QJsonObject counts;
    for (auto it = m_mediaRetryCache.constBegin(); it != m_mediaRetryCache.constEnd(); ++it) counts.insert(it.key(), it.value());
    co_await DatabaseService::setSetting(kRetryCacheKey, QString::fromUtf8(QJsonDocument(counts).toJson(QJsonDocument::Compact)));
}

QCoro::Task<void> SyncService::processMediaQueue(QList<MediaManifestEntry> entries,
                                                  std::function<QCoro::Task<bool>(MediaManifestEntry)> action) {
    const auto handle = [this, action](MediaManifestEntry entry) -> QCoro::Task<void> {
        const QString name = entry.fileName();
        const int failures = m_mediaRetryCache.value(name, 0);
        if (failures >= kMediaFailureBudget) co_return;
        bool ok = false;
        try {
            ok = co_await action(entry);
        } catch (const std::exception& e) {
            console(QStringLiteral("Media action error: ") + errorText(e));
        }
        if (ok) {
            m_mediaRetryCache.remove(name);
            MediaService::instance().clearSyncFailure(name);
        } else {
            m_mediaRetryCache.insert(name, failures + 1);
            MediaService::instance().recordSyncFailure(name);
        }
    };
    for (qsizetype start = 0; start < entries.size(); start += kMediaGroup) {
        // Tasks start at once: the group's entries run together.
        std::vector<QCoro::Task<void>> group;
        for (qsizetype i = start; i < std::min(entries.size(), start + kMediaGroup); ++i) group.push_back(handle(entries[i]));
        for (QCoro::Task<void>& task : group) co_await std::move(task);
        if (m_run) requestDone();
        co_await Timers::wait(kMediaGroupPauseMs, this);
        if (m_run) ensureRunCurrent();
    }
}

QCoro::Task<void> SyncService::syncMediaInventory(CardRepository repository, bool automatic,
                                                   std::function<void(int, int)> progress) {
    co_await ensureMediaSyncMetaLoaded();
    if (automatic && m_lastMediaSyncTime && Clock::nowMs() - *m_lastMediaSyncTime < kMediaSkipMs) co_return;
    const std::optional<QString> directory = co_await MediaService::instance().getMediaDirectory();
    if (!directory) co_return;

    const QList<FlashCard> unsynced = co_await DatabaseService::getUnsyncedCards();
    QList<FlashCard> withMedia;
    for (const FlashCard& card : unsynced) {
        if (hasReferencedFile(card)) withMedia.append(card);
    }
    for (qsizetype i = 0; i < withMedia.size(); ++i) {
        co_await uploadCardMedia(withMedia[i], repository);
        if (m_run) requestDone();
        if (progress) progress(int(i + 1), int(withMedia.size()));
    }

    const QStringList missing = co_await missingReferencedFiles(*directory);
    if (m_run) ensureRunCurrent();
    QList<MediaManifestEntry> queue;
    queue.reserve(missing.size());
    for (const QString& name : missing) queue.append(MediaManifestEntry(name, 0));

    const int offset = int(unsynced.size());
    const int total = offset + int(queue.size());
    auto downloads = std::make_shared<int>(0);
    co_await processMediaQueue(queue, [progress, downloads, offset, total](MediaManifestEntry entry) -> QCoro::Task<bool> {
        const std::optional<QString> file = co_await MediaService::instance().downloadFromCloud(entry.fileName());
        ++*downloads;
        if (progress) progress(offset + *downloads, total);
        co_return file.has_value();
    });

    m_lastMediaSyncTime = Clock::nowMs();
    co_await persistMediaSyncState();
}
