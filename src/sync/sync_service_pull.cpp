// The run's pull: SyncService::syncDownstream with its group, card and review-log steps.

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QScopeGuard>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "models/record_values.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "storage/tuning.h"
#include "sync/remote_provider.h"
#include "sync/sync_service.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"

namespace {

// Pages of logs or cards stored between two copies of the write-ahead log into the database.
constexpr int kPagesPerLogCopyBack = 10;
// Log pages write fewer database pages each (their card index left for the end). The worker
// waits for each copy (a tenth of a second and more, whatever it copies), and the longer the
// spell between copies the more of the log id index's pages, written again and again, are
// copied once: the log grows to about 200 MB.
constexpr int kLogPagesPerCopyBack = 70;
int logPagesPerCopyBack() {
    return tuning::on(tuning::Knob::logPullCopyBack) ? kLogPagesPerCopyBack : kPagesPerLogCopyBack;
}

QString isoOrNever(std::optional<qint64> ms) {
    if (!ms) return QStringLiteral("never");
    return QDateTime::fromMSecsSinceEpoch(*ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

std::optional<QDateTime> asInstant(std::optional<qint64> ms) {
    if (!ms) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*ms);
}

// A JSON value as the record readers take it: whole numbers as integers.
QVariant recordValue(const QJsonValue& value) {
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (std::isfinite(d) && std::trunc(d) == d && std::abs(d) < 9.0e18) return QVariant::fromValue<qlonglong>(qint64(d));
        return d;
    }
    return value.toVariant();
}

QVariantMap recordMap(const QJsonObject& object) {
    QVariantMap map;
    for (auto it = object.begin(); it != object.end(); ++it) map.insert(it.key(), recordValue(it.value()));
    return map;
}

// The id of a remote object for diagnostic lines.
QString idOf(const QJsonObject& object) {
    const QJsonValue id = object.value(QStringLiteral("id"));
    if (id.isString()) return id.toString();
    if (id.isDouble()) return QString::number(qint64(id.toDouble()));
    return QStringLiteral("(no id)");
}

// A time the service sent, in milliseconds; none when absent or unreadable.
std::optional<qint64> remoteTime(const QJsonValue& value) {
    try {
        return RecordValues::looseInstant(recordValue(value), QStringLiteral("time"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isTextOrAbsent(const QJsonValue& value) { return value.isString() || value.isNull() || value.isUndefined(); }

// A card object read; throws with the reason when it cannot be stored.
FlashCard readRemoteCard(const QJsonObject& object) {
    const QJsonValue id = object.value(QStringLiteral("id"));
    if (!(id.isString() && !id.toString().isEmpty()) && !id.isDouble()) throw TypeError(QStringLiteral("no id"));
    for (const char* key : {"front", "back", "group_id"}) {
        if (!isTextOrAbsent(object.value(QLatin1String(key))))
            throw TypeError(QStringLiteral("\"%1\" is not a text").arg(QLatin1String(key)));
    }
    const FlashCard card = FlashCard::fromRemoteMap(recordMap(object));
    // Without its own time the card cannot be compared with the local copy.
    if (!remoteTime(object.value(QStringLiteral("updated_at")))) throw TypeError(QStringLiteral("unreadable \"updated_at\""));
    if (card.deletedAt()) return card;
    if (card.front().trimmed().isEmpty() && card.back().trimmed().isEmpty())
        throw ArgumentError(QStringLiteral("Card must have at least front text"));
    return card;
}

ReviewLog readRemoteLog(const QJsonObject& object) {
    const QJsonValue id = object.value(QStringLiteral("id"));
    if (!(id.isString() && !id.toString().isEmpty())) throw TypeError(QStringLiteral("no id"));
    const QJsonValue cardId = object.value(QStringLiteral("card_id"));
    if (!cardId.isString() || cardId.toString().isEmpty()) throw TypeError(QStringLiteral("no \"card_id\""));
    ReviewLog log = ReviewLog::fromRemoteMap(recordMap(object));
    // One rating the scheduler cannot replay would fail every later run of every device.
    if (log.rating() < 0 || log.rating() > 3)
        throw RangeError(QStringLiteral("rating %1 out of range").arg(log.rating()));
    return log;
}

// A page's objects read, in page order, and those that could not be: id and reason, for the
// diagnostic lines.
template <typename T>
struct ReadPage {
    QList<T> items;
    QList<std::pair<QString, QString>> skipped;
};

template <typename T>
ReadPage<T> readPage(const QList<QJsonObject>& page, T (*read)(const QJsonObject&)) {
    ReadPage<T> out;
    out.items.reserve(page.size());
    for (const QJsonObject& object : page) {
        try {
            out.items.append(read(object));
        } catch (const std::exception& e) {
            out.skipped.append({idOf(object), errorText(e)});
        }
    }
    return out;
}

// A page of cards as fetched, and as read beside the window's thread (a page of cards costs it
// many milliseconds).
struct CardPage {
    QList<QJsonObject> objects;
    ReadPage<FlashCard> read;
};

QCoro::Task<CardPage> fetchCardPage(std::optional<QString> lastId, std::optional<qint64> start,
                                    QString userId) {
    CardPage out;
    out.objects = co_await RemoteProvider::fetchCardsSince(lastId, asInstant(start), userId);
    if (!out.objects.isEmpty())
        out.read =
            co_await offMainThread([objects = out.objects] { return readPage(objects, readRemoteCard); });
    co_return out;
}

// A page of review logs as fetched, and the latest server time among them.
struct LogPage {
    QList<QJsonObject> objects;
    std::optional<qint64> latest;
};

// Only the latest time is taken here: the next page is asked for with it before this one is
// read (beside the worker) and stored, since each page waits for the one before.
QCoro::Task<LogPage> fetchLogPage(std::optional<qint64> since, QString userId) {
    LogPage out;
    out.objects = co_await RemoteProvider::fetchLogsSince(asInstant(since), userId);
    for (const QJsonObject& object : std::as_const(out.objects)) {
        const QJsonValue at = object.value(QStringLiteral("server_created_at"));
        if (!at.isDouble()) continue;
        const qint64 ms = static_cast<qint64>(at.toDouble());
        out.latest = std::max(out.latest.value_or(ms), ms);
    }
    co_return out;
}

// Store jobs of the log pull under way at once: the pages they wait for are held in memory.
constexpr std::size_t kLogStoresUnderWay = 32;

// Moves a pull cursor on inside the caller's transaction, so that it never names rows not
// stored with it; one already further on (a page read again in the overlap) stays.
void storeCursorIn(SqliteDatabase& db, const QString& key, qint64 latest) {
    const QVariant stored = db.scalar(QStringLiteral("SELECT value FROM settings WHERE key = ?"), {key});
    bool isNumber = false;
    const qint64 was = stored.toLongLong(&isNumber);
    if (isNumber && was >= latest) return;
    db.execute(QStringLiteral("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)"),
               {key, QString::number(latest)});
}

// What one store job of the log pull took and stored.
struct StoredLogPages {
    DatabaseService::PulledLogs logs;
    int pages = 0;
    // The latest service time among the pages that move the cursor on, stored with them.
    std::optional<qint64> cursor;
};

// Pages of logs read on the window's thread and waiting for the worker, in page order.
class LogPagesWaiting {
public:
    struct Page {
        QList<ReviewLog> logs;
        std::optional<qint64> latest;
    };

    void add(Page page) {
        const std::lock_guard lock(m_mutex);
        m_pages.append(std::move(page));
    }

    // On the worker: every page waiting, with the cursor `key` moved to their latest log, in
    // one transaction; the write-ahead log copied back every few pages.
    // After a job failed, the later ones store nothing: their cursor would pass its pages.
    StoredLogPages storeWaiting(SqliteDatabase& db, const QString& key, WalCheckpointer* beside) {
        QList<Page> pages;
        {
            const std::lock_guard lock(m_mutex);
            pages.swap(m_pages);
        }
        StoredLogPages out;
        out.pages = int(pages.size());
        if (m_failed) throw StateError(QStringLiteral("Review log pages were not stored"));
        if (pages.isEmpty()) return out;
        QList<ReviewLog> logs;
        logs.reserve(pages.size() * RemoteProvider::kPageSize);
        for (const Page& page : std::as_const(pages)) {
            logs.append(page.logs);
            if (page.latest) out.cursor = std::max(out.cursor.value_or(*page.latest), *page.latest);
        }
        pages = {};
        try {
            out.logs = DatabaseService::storePulledLogRows(db, logs, [&](SqliteDatabase& in) {
                if (out.cursor) storeCursorIn(in, key, *out.cursor);
            });
        } catch (...) {
            m_failed = true;
            throw;
        }
        m_pagesSinceCopyBack += out.pages;
        if (m_pagesSinceCopyBack >= logPagesPerCopyBack()) {
            m_pagesSinceCopyBack = 0;
            DatabaseService::copyBackWriteAheadLog(db, beside);
        }
        return out;
    }

private:
    std::mutex m_mutex;
    QList<Page> m_pages;
    // The worker's own.
    int m_pagesSinceCopyBack = 0;
    bool m_failed = false;
};

QCoro::Task<void> yieldToEventLoop() { co_await QCoro::sleepFor(std::chrono::milliseconds(0)); }

// A large pull into a profile that held few logs (a new device's first sync) stores its pages
// without the log table's index by card and builds it again at its end: its keys are random,
// and keeping it up made each page write about twice as many database pages as its rows need
// (the others take a page's logs at their ends; the one by log id stays, it keeps ids unique).
// The build is a job of its own with the write-ahead log copied back after it. A run that ends
// otherwise leaves it queued; a profile closed first gets the index back at its next open.
class LogIndexSuspension {
public:
    LogIndexSuspension() = default;
    LogIndexSuspension(const LogIndexSuspension&) = delete;
    LogIndexSuspension& operator=(const LogIndexSuspension&) = delete;
    ~LogIndexSuspension() { postBuilds(); }

    // Drops the index once the run has handed many logs to its store jobs and the table holds no
    // more than twice as many: a profile of its own large history keeps it. Its job runs after
    // theirs.
    QCoro::Task<void> consider(qsizetype pulled) {
        if (m_suspended || pulled < m_nextCheck || !tuning::on(tuning::Knob::logPullIndexSuspension))
            co_return;
        m_nextCheck = pulled * 2;
        const qsizetype most = pulled * 2;
        const quint64 generation = DatabaseService::generation();
        DatabaseService::SuspendedLogIndexes suspended =
            co_await DatabaseService::runIn(generation, [most](SqliteDatabase& db) {
                DatabaseService::SuspendedLogIndexes out;
                db.transaction([&] {
                    if (db.scalar(QStringLiteral("SELECT count(*) FROM cardsrecord")).toLongLong() > most)
                        return;
                    const QVariant sql = db.scalar(
                        QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?"),
                        {kRandomKeyIndex});
                    if (sql.isNull()) return;
                    db.exec(QStringLiteral("DROP INDEX ") + kRandomKeyIndex);
                    out.names.append(kRandomKeyIndex);
                    out.definitions.append(sql.toString());
                });
                return out;
            });
        suspended.generation = generation;
        if (!suspended.names.isEmpty()) m_suspended = std::move(suspended);
    }

    // Builds them again and waits for the builds.
    QCoro::Task<void> rebuild() {
        if (!m_suspended) co_return;
        const quint64 generation = m_suspended->generation;
        postBuilds();
        if (DatabaseService::isOpen() && DatabaseService::generation() == generation)
            co_await DatabaseService::runIn(generation, [](SqliteDatabase&) {});
    }

private:
    void postBuilds() {
        if (!m_suspended) return;
        const DatabaseService::SuspendedLogIndexes suspended = std::move(*m_suspended);
        m_suspended.reset();
        if (!DatabaseService::isOpen() || DatabaseService::generation() != suspended.generation) return;
        WalCheckpointer* const beside = DatabaseService::walCheckpointer();
        for (qsizetype i = 0; i < suspended.names.size(); ++i) {
            DatabaseService::postIn(suspended.generation, [name = suspended.names.at(i),
                                                           definition = suspended.definitions.at(i),
                                                           beside](SqliteDatabase& db) {
                try {
                    DatabaseService::buildLogIndex(db, name, definition);
                    DatabaseService::copyBackWriteAheadLog(db, beside);
                } catch (const std::exception& e) {
                    // The next open builds it.
                    qWarning().noquote() << QStringLiteral("[SyncService] Building %1 again failed: %2")
                                                .arg(name, errorText(e));
                }
            });
        }
    }

    // The one over random keys; the others take each page's logs at their ends.
    static inline const QString kRandomKeyIndex = QStringLiteral("idx_logs_card_id");
    std::optional<DatabaseService::SuspendedLogIndexes> m_suspended;
    qsizetype m_nextCheck = DatabaseService::kMinLogLoadWithoutIndexes;
};

}  // namespace

QCoro::Task<void> SyncService::advanceCursor(QString key, std::optional<qint64> latest) {
    if (!latest) co_return;
    // A page read again in the overlap before the cursor leaves it where it is.
    const std::optional<qint64> stored = DatabaseService::readSetting<qint64>(key);
    if (stored && *stored >= *latest) co_return;
    co_await DatabaseService::setSetting(key, QVariant::fromValue<qlonglong>(*latest));
}

void SyncService::holdPullPageCache() {
    if (!m_pullPageCache) m_pullPageCache = std::make_shared<DatabaseService::PullPageCache>();
}

QCoro::Task<void> SyncService::syncDownstream(CardRepository repository, QString userId) {
    // Held from the second page of cards or logs to the end of the pull.
    const auto endPageCache = qScopeGuard([this] { m_pullPageCache.reset(); });
    const std::optional<qint64> since = lastSyncTime();
    diagnostic(QStringLiteral("Last sync: ") + isoOrNever(since));
    co_await syncRemoteGroups(repository, userId, pullStart(kGroupsCursorKey));
    ensureRunCurrent();
    co_await syncRemoteCards(repository, userId, pullStart(kCardsCursorKey));
    ensureRunCurrent();
    // The log pull stores its cursor with its pages, and the settings this process holds learn
    // it at the end: a run that failed after storing pages left it in the table only.
    const std::optional<qint64> logsCursor = co_await DatabaseService::run([](SqliteDatabase& db) {
        bool isNumber = false;
        const qint64 ms =
            db.scalar(QStringLiteral("SELECT value FROM settings WHERE key = ?"), {kLogsCursorKey})
                .toLongLong(&isNumber);
        return isNumber ? std::optional<qint64>(ms) : std::nullopt;
    });
    ensureRunCurrent();
    co_await advanceCursor(kLogsCursorKey, logsCursor);
    ensureRunCurrent();
    co_await syncRemoteLogs(repository, userId, pullStart(kLogsCursorKey));
}

QCoro::Task<void> SyncService::syncRemoteGroups(CardRepository repository, QString userId, std::optional<qint64> since) {
    diagnostic(QStringLiteral("Fetching groups since %1...").arg(isoOrNever(since)));
    try {
        qsizetype total = 0;
        std::optional<qint64> start = since;
        for (;;) {
            const QList<QJsonObject> page = co_await repository.fetchRemoteGroups(asInstant(start), userId);
            requestDone();
            if (page.isEmpty()) break;
            // A group still unsynced here was changed while the run worked (its push came
            // first): the next run sends it, so the service's older row must not undo it.
            QSet<QString> unsynced;
            const QList<QVariantMap> unsyncedRows = co_await DatabaseService::getAllUnsyncedGroupsData();
            for (const QVariantMap& row : unsyncedRows) unsynced.insert(row.value(QStringLiteral("id")).toString());
            ensureRunCurrent();
            QList<QVariantMap> rows;
            rows.reserve(page.size());
            std::optional<qint64> latest;
            for (const QJsonObject& object : page) {
                if (const auto at = remoteTime(object.value(QStringLiteral("updated_at"))))
                    latest = std::max(latest.value_or(*at), *at);
                if (unsynced.contains(idOf(object))) continue;
                const QJsonValue name = object.value(QStringLiteral("name"));
                if (!name.isString() || name.toString().trimmed().isEmpty()) {
                    diagnostic(QStringLiteral("Skipped group %1: no name").arg(idOf(object)));
                    continue;
                }
                rows.append(recordMap(object));
            }
            co_await DatabaseService::upsertGroupsFromRemote(rows);
            ensureRunCurrent();
            co_await advanceCursor(kGroupsCursorKey, latest);
            ensureRunCurrent();
            total += rows.size();
            if (page.size() < RemoteProvider::kPageSize) break;
            // A full page goes on from its latest change; one that cannot move on has been read.
            if (!latest || (start && *latest <= *start)) break;
            start = latest;
        }
        if (total > 0) diagnostic(QStringLiteral("Downloaded %1 groups").arg(total));
    } catch (const std::exception& e) {
        failureLine(QStringLiteral("Pull groups FAILED: %1").arg(errorText(e)));
    }
}

QCoro::Task<void> SyncService::syncRemoteCards(CardRepository, QString userId, std::optional<qint64> since) {
    diagnostic(QStringLiteral("Fetching cards since %1...").arg(isoOrNever(since)));
    std::optional<QString> lastId;
    std::optional<qint64> start = since;
    qsizetype total = 0;
    int pagesSinceCopyBack = 0;
    // The next page is fetched and read while this one is stored; a run that stops meanwhile
    // leaves that read to end on its own.
    std::optional<QCoro::Task<CardPage>> ahead;
    for (;;) {
        CardPage fetched = ahead ? co_await std::move(*ahead) : co_await fetchCardPage(lastId, start, userId);
        ahead.reset();
        requestDone();
        const QList<QJsonObject> page = std::move(fetched.objects);
        if (page.isEmpty()) break;
        const ReadPage<FlashCard> read = std::move(fetched.read);
        if (page.size() >= RemoteProvider::kPageSize) {
            // Where the next page starts: after this page's last card.
            const QJsonObject& last = page.last();
            std::optional<qint64> latest;
            for (const QJsonObject& object : page) {
                if (const auto at = remoteTime(object.value(QStringLiteral("updated_at"))))
                    latest = std::max(latest.value_or(*at), *at);
            }
            lastId = idOf(last);
            if (const auto lastTime = remoteTime(last.value(QStringLiteral("updated_at"))))
                start = lastTime;
            else if (latest)
                start = latest;
            ahead.emplace(fetchCardPage(lastId, start, userId));
            holdPullPageCache();
        }
        for (const auto& [id, reason] : read.skipped) failureLine(QStringLiteral("Skipped card %1: %2").arg(id, reason));
        QList<FlashCard> live;
        QStringList liveIds;
        QStringList deletions;
        for (const FlashCard& card : read.items) {
            if (!card.deletedAt()) {
                liveIds.append(card.id());
                live.append(card);
            } else if (!deletions.contains(card.id())) {
                deletions.append(card.id());
            }
        }
        const QHash<QString, qint64> localTimes = co_await DatabaseService::liveCardTimes(liveIds);
        ensureRunCurrent();
        // A local copy that looks newer by this device's clock but holds no change of its own
        // (synced) is the service's copy compared across two clocks: the service's is taken.
        QStringList newerHere;
        for (const FlashCard& card : std::as_const(live)) {
            const auto local = localTimes.constFind(card.id());
            if (local != localTimes.constEnd() && *local > card.updatedAt()) newerHere.append(card.id());
        }
        QSet<QString> syncedNewerHere;
        for (const FlashCard& card : DatabaseService::getCachedCards(newerHere)) {
            if (card.synced()) syncedNewerHere.insert(card.id());
        }
        QList<FlashCard> taken;
        QList<DatabaseService::SyncStamp> same;
        for (const FlashCard& card : std::as_const(live)) {
            const auto local = localTimes.constFind(card.id());
            if (local == localTimes.constEnd() || *local < card.updatedAt() ||
                syncedNewerHere.contains(card.id())) {
                taken.append(card);
            } else if (*local == card.updatedAt()) {
                same.append({card.id(), card.updatedAt()});
            }
        }
        if (!taken.isEmpty()) {
            diagnostic(QStringLiteral("Downloading media for %1 cards...").arg(taken.size()));
            for (const FlashCard& card : std::as_const(taken)) {
                co_await downloadMediaReferences(card.front());
                ensureRunCurrent();
                co_await downloadMediaReferences(card.back());
                ensureRunCurrent();
            }
            // Compared with the stored row again inside the write: an edit made meanwhile stays.
            // A stored copy carries the schedule of the device that sent it, which may not
            // have had every review this profile holds: it is replayed from the logs here.
            // A full page has more after it: a large pull, whose added cards are indexed for
            // search in a few large steps rather than a segment per page.
            const QStringList written = co_await DatabaseService::storePulledCards(
                taken, page.size() >= RemoteProvider::kPageSize && tuning::on(tuning::Knob::pullIndexLater));
            ensureRunCurrent();
            for (const QString& id : written) m_affectedCardIds.insert(id);
        }
        for (const QString& id : std::as_const(deletions)) {
            co_await DatabaseService::removeCardPermanently(id);
            ensureRunCurrent();
        }
        total += page.size();
        diagnostic(QStringLiteral("Fetched %1 cards so far (upsert=%2, delete=%3)").arg(total).arg(taken.size()).arg(deletions.size()));
        // A local copy as new as the service's is the same card: synced, unless edited since.
        if (!same.isEmpty()) {
            co_await DatabaseService::markUnchangedCardsAsSynced(same);
            ensureRunCurrent();
        }
        // The page is stored: the next run goes on from its latest card.
        std::optional<qint64> latest;
        for (const QJsonObject& object : page) {
            if (const auto at = remoteTime(object.value(QStringLiteral("updated_at"))))
                latest = std::max(latest.value_or(*at), *at);
        }
        co_await advanceCursor(kCardsCursorKey, latest);
        ensureRunCurrent();
        if (page.size() < RemoteProvider::kPageSize) break;
        if (++pagesSinceCopyBack >= kPagesPerLogCopyBack) {
            pagesSinceCopyBack = 0;
            co_await DatabaseService::run([beside = DatabaseService::walCheckpointer()](SqliteDatabase& db) {
                DatabaseService::copyBackWriteAheadLog(db, beside);
            });
            ensureRunCurrent();
        }
        co_await yieldToEventLoop();
        ensureRunCurrent();
    }
    diagnostic(QStringLiteral("Total cards downloaded: %1").arg(total));
}

QCoro::Task<void> SyncService::downloadMediaReferences(QString text) {
    const QStringList refs = MediaService::extractMediaReferences(text);
    if (refs.isEmpty()) co_return;
    const std::optional<QString> directory = co_await MediaService::instance().getMediaDirectory();
    if (!directory) co_return;
    for (const QString& ref : refs) {
        const std::optional<QString> name = MediaService::fileNameFromRef(ref);
        if (!name) continue;
        const std::optional<QString> path = MediaService::mediaFilePath(*directory, *name);
        if (!path || QFileInfo::exists(*path)) continue;
        try {
            const std::optional<QString> file = co_await downloadMediaFile(*name);
            if (!file) qDebug().noquote() << QStringLiteral("[SyncService] Failed to download media %1: not available").arg(*name);
        } catch (const std::exception& e) {
            qDebug().noquote() << QStringLiteral("[SyncService] Failed to download media %1: %2").arg(*name, errorText(e));
        }
    }
}

QCoro::Task<std::optional<QString>> SyncService::downloadMediaFile(QString fileName) {
    co_return co_await MediaService::instance().downloadFromCloud(std::move(fileName));
}

QCoro::Task<void> SyncService::syncRemoteLogs(CardRepository repository, QString userId,
                                               std::optional<qint64> since) {
    std::optional<qint64> start = since;
    diagnostic(QStringLiteral("Fetching review logs since %1...").arg(isoOrNever(start)));
    qsizetype downloaded = 0;
    qsizetype skipped = 0;
    // The latest log of the pages stored so far: the stored cursor, which the settings this
    // process holds learn at the end.
    std::optional<qint64> storedCursor;
    // The next page is asked for while this one is read and stored; a run that stops meanwhile
    // leaves that read to end on its own.
    std::optional<QCoro::Task<LogPage>> ahead;
    bool pageBefore = false;
    // Logs of cards this profile does not hold: their card may have been stored on the
    // service after the card pull read (another device's run going on beside this one).
    QList<ReviewLog> waiting;
    // Pages read and not yet taken by a store job, and the jobs under way, oldest first. The
    // chain of page requests goes on while the worker stores (each request waits only for the
    // page before), and a job takes every page waiting when it runs: pages that queued up
    // behind a slow store (a copy of the write-ahead log) go in one transaction.
    const auto queue = std::make_shared<LogPagesWaiting>();
    struct Storing {
        QCoro::Task<StoredLogPages> task;
        QList<std::pair<QString, QString>> unread;
    };
    std::deque<Storing> storing;
    LogIndexSuspension indexes;
    WalCheckpointer* const beside = DatabaseService::walCheckpointer();
    // Takes in what the finished store jobs brought, oldest first, waiting for the oldest ones
    // until no more than `underWay` are left.
    auto stored = [&](std::size_t underWay) -> QCoro::Task<void> {
        while (!storing.empty() && (storing.size() > underWay || storing.front().task.isReady())) {
            Storing done = std::move(storing.front());
            storing.pop_front();
            const StoredLogPages result = co_await std::move(done.task);
            ensureRunCurrent();
            for (const auto& [id, reason] : done.unread)
                failureLine(QStringLiteral("Skipped review log %1: %2").arg(id, reason));
            if (result.pages == 0) continue;
            if (result.logs.stored > 0) DatabaseService::logsNotifier().raise();
            skipped += result.logs.skipped;
            downloaded += result.logs.stored;
            m_affectedCardIds.unite(result.logs.cardIds);
            if (waiting.size() + result.logs.ofCardsNotHeld.size() <= kLogsAwaitingCards)
                waiting.append(result.logs.ofCardsNotHeld);
            diagnostic(QStringLiteral("Downloaded %1 logs, skipped %2...").arg(downloaded).arg(skipped));
            if (result.cursor) storedCursor = result.cursor;
        }
    };
    // Logs handed to the store jobs so far: the index check goes after their jobs on the worker,
    // so it does not wait for their results to be taken in (a stalled page request would hold it).
    qsizetype handed = 0;
    for (;;) {
        LogPage page = ahead ? co_await std::move(*ahead) : co_await fetchLogPage(start, userId);
        ahead.reset();
        requestDone();
        if (page.objects.isEmpty()) break;
        if (pageBefore) holdPullPageCache();
        pageBefore = true;
        // A full page goes on from its latest log. One that cannot move on would leave the
        // logs after it unread for good: the run fails, so the stop is seen.
        const std::optional<qint64> latest = page.latest;
        const qsizetype count = page.objects.size();
        const bool full = count >= RemoteProvider::kPageSize;
        const bool stuck = full && (!latest || (start && *latest <= *start));
        if (full && !stuck) ahead.emplace(fetchLogPage(latest, userId));
        ReadPage<ReviewLog> read = co_await offMainThread(
            [objects = std::move(page.objects)] { return readPage(objects, readRemoteLog); });
        ensureRunCurrent();
        // Checked and stored in one job on the worker (the page was read beside it): under load
        // every hop between threads waits for a core, and a large pull has thousands of pages.
        // Logs are never updated by the pull: a known id is skipped. So is a log of a card this
        // profile no longer holds (deleted here or elsewhere): it would be an orphan.
        const bool movesOn = latest && (!start || *latest > *start);
        handed += read.items.size();
        queue->add({std::move(read.items), movesOn ? latest : std::nullopt});
        storing.push_back(Storing{DatabaseService::run([queue, beside](SqliteDatabase& db) {
                                      return queue->storeWaiting(db, kLogsCursorKey, beside);
                                  }),
                                  std::move(read.skipped)});
        co_await stored(tuning::on(tuning::Knob::logPullStores) ? kLogStoresUnderWay : 1);
        co_await indexes.consider(handed);
        ensureRunCurrent();
        if (stuck) {
            co_await stored(0);
            failureLine(QStringLiteral("Review log pull stuck: %1 logs share the service time %2")
                            .arg(count)
                            .arg(isoOrNever(latest)));
            throw StateError(
                QStringLiteral("Review log download stopped: more than %1 review logs share one service time")
                    .arg(RemoteProvider::kPageSize - 1));
        }
        if (!full) break;
        co_await yieldToEventLoop();
        ensureRunCurrent();
        start = latest;
    }
    co_await stored(0);
    co_await indexes.rebuild();
    ensureRunCurrent();
    if (!waiting.isEmpty()) {
        // The cards stored since the card pull read, then their logs; logs of cards still
        // unknown belong to cards deleted for good.
        diagnostic(
            QStringLiteral("%1 logs of cards not held: reading the cards again...").arg(waiting.size()));
        co_await syncRemoteCards(repository, userId, pullStart(kCardsCursorKey));
        ensureRunCurrent();
        const DatabaseService::PulledLogs late =
            co_await DatabaseService::run([waiting = std::move(waiting)](SqliteDatabase& db) {
                return DatabaseService::storePulledLogRows(db, waiting);
            });
        ensureRunCurrent();
        if (late.stored > 0) DatabaseService::logsNotifier().raise();
        downloaded += late.stored;
        skipped -= late.stored;
        m_affectedCardIds.unite(late.cardIds);
    }
    co_await advanceCursor(kLogsCursorKey, storedCursor);
    ensureRunCurrent();
    diagnostic(QStringLiteral("Total logs downloaded: %1, skipped: %2").arg(downloaded).arg(skipped));
}
