#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "models/fsrs_scheduler.h"
#include "models/record_values.h"
#include "models/review_log.h"
#include "storage/app_path_provider.h"
#include "storage/database_detail.h"
#include "storage/database_service.h"
#include "storage/ranked_copy.h"
#include "storage/tuning.h"
#include "utils/clock.h"
#include "utils/off_main_thread.h"

using database_detail::ensureSameProfile;
using database_detail::CommitsWithoutFsync;
using database_detail::kSliceMs;

namespace {

const QString kGuestOwner = QString::fromLatin1(AppPathProvider::kGuestUid);
constexpr qsizetype kUploadBatch = 500;
// Replayed stability and difficulty this close to the stored ones leave the card alone.
constexpr double kScheduleTolerance = 0.001;
// The page cache a log index is built with, in KiB: SQLite's default.
constexpr qint64 kIndexSortRunKib = 2000;

// "<head>?,?,...)" over the ids. SQLite caps the parameters of one statement, so a long list
// takes several statements; the caller's transaction makes them act as one.
void executeForIds(SqliteDatabase& db, const QString& head, const QStringList& ids) {
    const qsizetype chunk = db.idsPerStatement(0);
    for (qsizetype from = 0; from < ids.size(); from += chunk) {
        const QStringList part = ids.mid(from, chunk);
        db.execute(head + SqliteDatabase::placeholders(part.size()) + QLatin1Char(')'), QVariantList(part.begin(), part.end()));
    }
}

QCoro::Task<void> updateIds(QString head, QStringList ids) {
    co_await DatabaseService::run([head, ids](SqliteDatabase& db) {
        db.transaction([&] { executeForIds(db, head, ids); });
    });
}

// A statement driven through SQLite's own calls, for loops over many rows.
using RawStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

RawStatement prepareRaw(SqliteDatabase& db, const QByteArray& sql) {
    sqlite3_stmt* raw = nullptr;
    if (const int rc = sqlite3_prepare_v2(db.handle(), sql.constData(), int(sql.size()), &raw, nullptr); rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        db.raise(rc);
    }
    return RawStatement(raw, sqlite3_finalize);
}

// One rating of the replay.
struct Rated {
    qint64 at;
    qint64 rating;
};

// The schedule a card's ratings give from a new card on, earliest rating first.
Card replay(const FSRSScheduler& scheduler, Rated* begin, Rated* end) {
    const auto earlier = [](const Rated& a, const Rated& b) { return a.at < b.at; };
    if (!std::is_sorted(begin, end, earlier)) std::stable_sort(begin, end, earlier);
    Card card{.difficulty = 2.5, .due = begin->at};
    for (const Rated* r = begin; r != end; ++r) {
        const Rating rating = RatingUtil::fromIndex(static_cast<int>(std::clamp<qint64>(r->rating, INT_MIN, INT_MAX)));
        card = scheduler.process(card, rating, r->at);
    }
    return card;
}

// The replay of one card: its schedule, or the failure of one of its ratings. No ratings,
// no schedule.
struct Replayed {
    std::optional<Card> card;
    std::exception_ptr error;
};

// Each selected card's logs, read in table order, replayed card by card on several threads;
// every card's result depends on its own ratings alone, so the split changes nothing.
std::vector<Replayed> replayFromTable(SqliteDatabase& db, const FSRSScheduler& scheduler,
                                      const QHash<QString, int>& slotOf, qsizetype slotCount) {
    std::vector<int> logSlot;
    std::vector<Rated> read;
    std::vector<qsizetype> start(static_cast<size_t>(slotCount) + 1, 0);
    // Card ids as SQLite holds them (UTF-8), so that a million rows need no text conversion.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view v) const { return std::hash<std::string_view>()(v); }
    };
    std::unordered_map<std::string, int, Hash, std::equal_to<>> slotOfUtf8;
    slotOfUtf8.reserve(static_cast<size_t>(slotOf.size()));
    for (auto it = slotOf.cbegin(); it != slotOf.cend(); ++it) slotOfUtf8.emplace(it.key().toStdString(), it.value());
    const RawStatement stmt = prepareRaw(db, "SELECT card_id, reviewed_at, rating FROM cardsrecord");
    sqlite3_stmt* const raw = stmt.get();
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        if (!text) continue;
        const auto it = slotOfUtf8.find(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(raw, 0))));
        if (it == slotOfUtf8.end()) continue;
        // Values as the log records read them: a row that is no log fails the replay.
        if (sqlite3_column_type(raw, 1) != SQLITE_INTEGER || sqlite3_column_type(raw, 2) != SQLITE_INTEGER)
            throw TypeError(QStringLiteral("Review log row holds a value of the wrong kind"));
        logSlot.push_back(it->second);
        read.push_back({sqlite3_column_int64(raw, 1), sqlite3_column_int64(raw, 2)});
        ++start[static_cast<size_t>(it->second) + 1];
    }
    if (rc != SQLITE_DONE) db.raise(rc);
    for (size_t s = 1; s < start.size(); ++s) start[s] += start[s - 1];
    std::vector<Rated> rated(read.size());
    {
        std::vector<qsizetype> next(start.begin(), start.end() - 1);
        for (size_t i = 0; i < read.size(); ++i) rated[static_cast<size_t>(next[static_cast<size_t>(logSlot[i])]++)] = read[i];
    }
    read = {};
    logSlot = {};

    std::vector<Replayed> out(static_cast<size_t>(slotCount));
    auto replayRange = [&](qsizetype from, qsizetype to) {
        for (qsizetype s = from; s < to; ++s) {
            const qsizetype a = start[static_cast<size_t>(s)];
            const qsizetype b = start[static_cast<size_t>(s) + 1];
            if (a == b) continue;
            try {
                out[static_cast<size_t>(s)].card = replay(scheduler, rated.data() + a, rated.data() + b);
            } catch (...) {
                out[static_cast<size_t>(s)].error = std::current_exception();
            }
        }
    };
    const qsizetype threads =
        std::clamp<qsizetype>(static_cast<qsizetype>(rated.size()) / 50'000, 1, std::max(1, QThread::idealThreadCount()));
    if (threads == 1) {
        replayRange(0, slotCount);
    } else {
        std::vector<std::thread> pool;
        const qsizetype per = (slotCount + threads - 1) / threads;
        for (qsizetype t = 0; t < threads; ++t)
            pool.emplace_back(replayRange, std::min(slotCount, t * per), std::min(slotCount, (t + 1) * per));
        for (std::thread& thread : pool) thread.join();
    }
    return out;
}

bool sameSchedule(const FlashCard& stored, const Card& replayed) {
    return stored.state() == replayed.state &&
           std::abs(stored.stability() - replayed.stability) <= kScheduleTolerance &&
           std::abs(stored.difficulty() - replayed.difficulty) <= kScheduleTolerance &&
           stored.reps() == replayed.reps && stored.lapses() == replayed.lapses &&
           stored.elapsedDays() == replayed.elapsedDays && stored.scheduledDays() == replayed.scheduledDays &&
           stored.nextReview() == replayed.due && stored.lastReview() == replayed.lastReview;
}


// A log's values bound from parameter `first` on, in ReviewLog::rowKeys() order and as
// SqliteStatement::bind binds them (texts as UTF-8, an empty id as empty text), without a
// QVariant each.
void bindLogValues(SqliteDatabase& db, sqlite3_stmt* stmt, int first, const ReviewLog& log) {
    const auto check = [&db](int rc) {
        if (rc != SQLITE_OK) db.raise(rc);
    };
    const auto text = [&](int at, const QString& value) {
        const QByteArray utf8 = value.toUtf8();
        check(sqlite3_bind_text64(stmt, first + at, utf8.constData(), sqlite3_uint64(utf8.size()), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
    };
    const auto integer = [&](int at, qint64 value) { check(sqlite3_bind_int64(stmt, first + at, value)); };
    text(0, log.id());
    text(1, log.cardId());
    if (log.ownerId()) text(2, *log.ownerId());
    else check(sqlite3_bind_null(stmt, first + 2));
    integer(3, log.rating());
    integer(4, log.reviewedAt());
    integer(5, log.intervalBefore());
    integer(6, log.intervalAfter());
    integer(7, log.state());
    integer(8, log.updatedAt());
    integer(9, log.duration());
    integer(10, log.synced() ? 1 : 0);
    integer(11, log.isNewCard() ? 1 : 0);
}

// Logs per statement of a stored batch: SQLite sets a statement up and opens its cursors once
// per run, which for single rows costs about a third of storing them.
constexpr qsizetype kLogsPerStatement = 50;

// Stores the logs in their order through statements of several rows each.
void upsertLogRows(SqliteDatabase& db, const QList<ReviewLog>& logs) {
    const int values = int(ReviewLog::rowKeys().size());
    const qsizetype perRun = std::clamp<qsizetype>(db.idsPerStatement(0) / values, 1, kLogsPerStatement);
    std::optional<RawStatement> many;
    std::optional<RawStatement> one;
    for (qsizetype from = 0; from < logs.size();) {
        const qsizetype rows = logs.size() - from >= perRun ? perRun : 1;
        std::optional<RawStatement>& slot = rows == 1 ? one : many;
        if (!slot) slot.emplace(prepareRaw(db, database_detail::upsertImportedLogSql(rows).toUtf8()));
        sqlite3_stmt* const stmt = slot->get();
        sqlite3_reset(stmt);
        for (qsizetype r = 0; r < rows; ++r) bindLogValues(db, stmt, 1 + int(r) * values, logs.at(from + r));
        if (const int rc = sqlite3_step(stmt); rc != SQLITE_DONE) db.raise(rc);
        from += rows;
    }
}

// Pulled logs inserted as new rows counted as ranked, `rows` at once; a known id is left as it
// is. Answers the ids of the rows added.
QString pulledLogInsertSql(qsizetype rows) {
    const QString values = QLatin1Char('(') + SqliteDatabase::placeholders(ReviewLog::rowKeys().size()) + QStringLiteral(", 1)");
    return QStringLiteral("INSERT OR IGNORE INTO cardsrecord (%1, ranked) VALUES %2 RETURNING id")
        .arg(ReviewLog::rowKeys().join(QStringLiteral(", ")), QStringList(rows, values).join(QStringLiteral(", ")));
}

QString quotedName(QString name) {
    return QLatin1Char('"') + name.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
}

// A group row as the service sent it, checked.
struct RemoteGroup {
    QString id;
    QString name;
    qint64 time;
    bool live;
};

}  // namespace

// ---- What must be uploaded ----

QCoro::Task<QList<FlashCard>> DatabaseService::getUnsyncedCards() {
    const QString owner = s_currentUid.value_or(kGuestOwner);
    co_return co_await run([owner](SqliteDatabase& db) {
        return DatabaseService::readCards(db, QStringLiteral("synced = 0 AND owner_id = ?"), {owner}, {});
    });
}

QCoro::Task<QList<ReviewLog>> DatabaseService::getUnsyncedLogs() {
    if (!s_connection) co_return {};
    co_return co_await run([](SqliteDatabase& db) {
        // Unsynced is anything but 1. The rows flagged 0 come in table order from the flag's
        // index; rows holding something else (null, another number) are found through the
        // same index and merged in by their place in the table.
        QList<ReviewLog> logs = DatabaseService::readLogs(
            db, QStringLiteral("WHERE synced = 0 ORDER BY rowid LIMIT %1").arg(kUploadBatch));
        QList<qint64> rowids;
        db.forEach(QStringLiteral("SELECT rowid FROM cardsrecord WHERE synced = 0 ORDER BY rowid LIMIT %1").arg(kUploadBatch),
                   {}, [&rowids](const SqliteStatement& row) { rowids.append(row.int64(0)); });
        // One index range per piece; an ORDER BY here would make SQLite walk the whole table.
        QList<qint64> oddRowids;
        db.forEach(QStringLiteral("SELECT rowid FROM cardsrecord WHERE synced IS NULL OR synced < 0 OR (synced > 0 AND "
                                  "synced < 1) OR synced > 1"),
                   {}, [&oddRowids](const SqliteStatement& row) { oddRowids.append(row.int64(0)); });
        if (oddRowids.isEmpty()) return logs;
        std::sort(oddRowids.begin(), oddRowids.end());
        oddRowids.resize(std::min(oddRowids.size(), kUploadBatch));
        const QList<ReviewLog> odd = DatabaseService::readLogs(
            db, QStringLiteral("WHERE rowid IN (%1) ORDER BY rowid").arg(SqliteDatabase::placeholders(oddRowids.size())),
            QVariantList(oddRowids.begin(), oddRowids.end()));
        QList<ReviewLog> merged;
        qsizetype a = 0;
        qsizetype b = 0;
        while (merged.size() < kUploadBatch && (a < logs.size() || b < odd.size())) {
            const bool takeFirst = b >= odd.size() || (a < logs.size() && rowids.at(a) < oddRowids.at(b));
            merged.append(takeFirst ? logs.at(a++) : odd.at(b++));
        }
        return merged;
    });
}

QCoro::Task<QList<QVariantMap>> DatabaseService::getAllUnsyncedGroupsData() {
    if (!s_connection) co_return {};
    co_return co_await run([](SqliteDatabase& db) {
        QList<QVariantMap> out;
        db.forEach(QStringLiteral("SELECT id, name, deleted_at, updated_at FROM groups WHERE synced = 0"), {},
                   [&out](const SqliteStatement& row) {
                       out.append({{QStringLiteral("id"), row.value(0)},
                                   {QStringLiteral("name"), row.value(1)},
                                   {QStringLiteral("deleted_at"), row.value(2)},
                                   {QStringLiteral("updated_at"), row.value(3)}});
                   });
        return out;
    });
}

// ---- What the service accepted ----

QCoro::Task<void> DatabaseService::markCardsAsSynced(QStringList ids) {
    if (ids.isEmpty()) co_return;
    const quint64 gen = generation();
    co_await updateIds(QStringLiteral("UPDATE cards SET synced = 1 WHERE id IN ("), ids);
    ensureSameProfile(gen);
    CardCache& cache = mutableCards();
    for (const QString& id : std::as_const(ids)) {
        const FlashCard* card = cache.find(id);
        if (card && !card->synced()) cache.replace(card->copyWith({.synced = true}));
    }
}

QCoro::Task<qsizetype> DatabaseService::markUnchangedCardsAsSynced(QList<SyncStamp> stamps) {
    if (stamps.isEmpty()) co_return 0;
    const quint64 gen = generation();
    const QList<bool> marked = co_await runIn(gen, [stamps](SqliteDatabase& db) {
        QList<bool> out(stamps.size(), false);
        // A mark lost to a power cut only sends those cards once more.
        const CommitsWithoutFsync relaxed(db);
        db.transaction([&] {
            SqliteStatement update(db, QStringLiteral("UPDATE cards SET synced = 1 WHERE id = ? AND updated_at = ? "
                                                      "AND deleted_at IS NULL"));
            for (qsizetype i = 0; i < stamps.size(); ++i) {
                update.reset();
                update.bindAll({stamps.at(i).first, stamps.at(i).second});
                update.step();
                out[i] = sqlite3_changes(db.handle()) > 0;
            }
        });
        return out;
    });
    ensureSameProfile(gen);
    CardCache& cache = mutableCards();
    qsizetype count = 0;
    for (qsizetype i = 0; i < stamps.size(); ++i) {
        if (!marked.at(i)) continue;
        ++count;
        const FlashCard* card = cache.find(stamps.at(i).first);
        if (card && !card->synced() && !card->deletedAt() && card->updatedAt() == stamps.at(i).second)
            cache.replace(card->copyWith({.synced = true}));
    }
    co_return count;
}

QCoro::Task<void> DatabaseService::markLogsAsSynced(QStringList ids) {
    if (ids.isEmpty()) co_return;
    // A mark lost to a power cut only sends those logs once more; the service keeps one copy.
    co_await run([ids](SqliteDatabase& db) {
        const CommitsWithoutFsync relaxed(db);
        db.transaction([&] { executeForIds(db, QStringLiteral("UPDATE cardsrecord SET synced = 1 WHERE id IN ("), ids); });
    });
}

QCoro::Task<void> DatabaseService::markGroupsAsSyncedByUuids(QStringList uuids) {
    if (uuids.isEmpty()) co_return;
    const quint64 gen = generation();
    // The acknowledgement becomes the group's change time.
    const qint64 now = Clock::nowMs();
    co_await updateIds(QStringLiteral("UPDATE groups SET synced = 1, updated_at = %1 WHERE id IN (").arg(now), uuids);
    ensureSameProfile(gen);
    for (const QString& uuid : std::as_const(uuids)) {
        const auto name = s_groupUuidToName.constFind(uuid);
        if (name != s_groupUuidToName.constEnd()) s_groupUpdatedAt.insert(*name, now);
    }
}

QCoro::Task<qsizetype> DatabaseService::markUnchangedGroupsAsSynced(QList<SyncStamp> stamps) {
    if (stamps.isEmpty()) co_return 0;
    const quint64 gen = generation();
    const qint64 now = Clock::nowMs();
    const QList<bool> marked = co_await runIn(gen, [stamps, now](SqliteDatabase& db) {
        QList<bool> out(stamps.size(), false);
        db.transaction([&] {
            SqliteStatement update(db, QStringLiteral("UPDATE groups SET synced = 1, updated_at = MAX(?, updated_at) "
                                                      "WHERE id = ? AND updated_at = ?"));
            for (qsizetype i = 0; i < stamps.size(); ++i) {
                update.reset();
                update.bindAll({now, stamps.at(i).first, stamps.at(i).second});
                update.step();
                out[i] = sqlite3_changes(db.handle()) > 0;
            }
        });
        return out;
    });
    ensureSameProfile(gen);
    qsizetype count = 0;
    for (qsizetype i = 0; i < stamps.size(); ++i) {
        if (!marked.at(i)) continue;
        ++count;
        const auto name = s_groupUuidToName.constFind(stamps.at(i).first);
        if (name != s_groupUuidToName.constEnd())
            s_groupUpdatedAt.insert(*name, std::max(now, stamps.at(i).second));
    }
    co_return count;
}

qint64 DatabaseService::nextUpdatedAt(qint64 previous) { return std::max(Clock::nowMs(), previous + 1); }

QCoro::Task<void> DatabaseService::markLogsAsRanked(QStringList ids) {
    if (ids.isEmpty()) co_return;
    co_await updateIds(QStringLiteral("UPDATE cardsrecord SET ranked = 1 WHERE id IN ("), ids);
}

QCoro::Task<void> DatabaseService::markAllLogsRanked() {
    co_await run([](SqliteDatabase& db) {
        // Every log ends up ranked: a copy still under way has nothing left to decide.
        db.transaction([&db] {
            RankedCopy::abandon(db);
            // Only the rows still to change, found through the flag's index: rewriting a million
            // ranked rows at every sync run took a sixth of a second.
            db.execute(QStringLiteral(
                "UPDATE cardsrecord SET ranked = 1 WHERE ranked IS NULL OR ranked < 1 OR ranked > 1"));
        });
    });
}

// ---- What the service sent ----

QCoro::Task<void> DatabaseService::bulkUpsertCards(QList<FlashCard> cards) {
    co_await addCardsBulk(std::move(cards), ConflictAlgorithm::replace);
}

QCoro::Task<void> DatabaseService::bulkUpsertLogs(QList<ReviewLog> logs) {
    co_await DatabaseService::upsertLogBatch(std::move(logs), BulkDurability::waitForDisk);
}

QCoro::Task<void> DatabaseService::upsertLogBatch(QList<ReviewLog> logs, BulkDurability durability) {
    if (!logs.isEmpty()) {
        const quint64 gen = DatabaseService::generation();
        co_await DatabaseService::run([logs, durability](SqliteDatabase& db) {
            std::optional<CommitsWithoutFsync> relaxed;
            if (durability == BulkDurability::later) relaxed.emplace(db);
            db.transaction([&] { upsertLogRows(db, logs); });
        });
        ensureSameProfile(gen);
    }
    DatabaseService::logsNotifier().raise();
}

qsizetype database_detail::insertPulledLogRows(SqliteDatabase& db, const QList<ReviewLog>& logs, QList<bool>* added) {
    // Redone if a power cut undoes it: the cursor that skips these logs is stored later,
    // in a commit that waits for the disk and brings this one along.
    const CommitsWithoutFsync relaxed(db);
    qsizetype n = 0;
    db.transaction([&] { n = insertPulledLogRowsInTransaction(db, logs, added); });
    return n;
}

qsizetype database_detail::insertPulledLogRowsInTransaction(SqliteDatabase& db, const QList<ReviewLog>& logs,
                                                            QList<bool>* added) {
    qsizetype n = 0;
    if (added) added->fill(false, logs.size());
    const int values = int(ReviewLog::rowKeys().size());
    const qsizetype perRun = std::clamp<qsizetype>(db.idsPerStatement(0) / values, 1, kLogsPerStatement);
    // Statements of several rows, as for stored batches. The rows a statement added come back
    // by id, in no set order; a log left as it is (a known id, or one the page repeats) does not.
    std::optional<RawStatement> full;
    std::optional<RawStatement> rest;
    for (qsizetype from = 0; from < logs.size();) {
        const qsizetype rows = std::min(perRun, logs.size() - from);
        std::optional<RawStatement>& slot = rows == perRun ? full : rest;
        if (!slot) slot.emplace(prepareRaw(db, pulledLogInsertSql(rows).toUtf8()));
        sqlite3_stmt* const stmt = slot->get();
        sqlite3_reset(stmt);
        for (qsizetype r = 0; r < rows; ++r) bindLogValues(db, stmt, 1 + int(r) * values, logs.at(from + r));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            ++n;
            if (!added) continue;
            const QString id = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                                 sqlite3_column_bytes(stmt, 0));
            // The first of the page's logs with that id is the one stored.
            for (qsizetype i = from; i < from + rows; ++i) {
                if (!added->at(i) && logs.at(i).id() == id) {
                    (*added)[i] = true;
                    break;
                }
            }
        }
        if (rc != SQLITE_DONE) db.raise(rc);
        from += rows;
    }
    return n;
}

QCoro::Task<qsizetype> DatabaseService::insertPulledLogs(QList<ReviewLog> logs) {
    if (logs.isEmpty()) co_return 0;
    const quint64 gen = generation();
    const qsizetype added = co_await run([logs](SqliteDatabase& db) { return database_detail::insertPulledLogRows(db, logs); });
    ensureSameProfile(gen);
    if (added > 0) logsNotifier().raise();
    co_return added;
}

QCoro::Task<DatabaseService::SuspendedLogIndexes> DatabaseService::suspendLogIndexes(qsizetype incoming) {
    if (incoming < kMinLogLoadWithoutIndexes) co_return {};
    const quint64 gen = generation();
    SuspendedLogIndexes suspended = co_await run([incoming](SqliteDatabase& db) {
        SuspendedLogIndexes out;
        db.transaction([&] {
            if (db.scalar(QStringLiteral("SELECT count(*) FROM cardsrecord")).toLongLong() > incoming) return;
            db.forEach(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND "
                                      "tbl_name = 'cardsrecord' AND sql IS NOT NULL ORDER BY name"),
                       {}, [&](const SqliteStatement& row) {
                           out.names.append(row.text(0));
                           out.definitions.append(row.text(1));
                       });
            for (const QString& name : std::as_const(out.names)) db.exec(QStringLiteral("DROP INDEX ") + quotedName(name));
        });
        return out;
    });
    suspended.generation = gen;
    co_return suspended;
}

void DatabaseService::buildLogIndex(SqliteDatabase& db, const QString& name, const QString& definition) {
    const bool exists =
        !db.scalar(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?"), {name})
             .isNull();
    if (exists) return;
    // SQLite sorts an index's keys in runs as large as the page cache and merges them: with a
    // pull's 64 MiB cache one run takes twice as long as small runs, which its helper threads
    // sort side by side.
    using database_detail::PragmaWhileAlive;
    const PragmaWhileAlive::Change change =
        tuning::on(tuning::Knob::indexBuildRuns) ? PragmaWhileAlive::Change::set : PragmaWhileAlive::Change::keep;
    const PragmaWhileAlive runs(db, "cache_size", -kIndexSortRunKib, change);
    const PragmaWhileAlive helpers(db, "threads", std::clamp(QThread::idealThreadCount() - 1, 0, 4), change);
    db.exec(definition);
}

namespace {

void buildLogIndexesFrom(std::shared_ptr<const DatabaseService::SuspendedLogIndexes> suspended,
                         qsizetype next) {
    // A profile closed in the meantime gets its indexes back when it is opened again.
    if (next >= suspended->names.size() || suspended->generation != DatabaseService::generation() ||
        !DatabaseService::isOpen())
        return;
    DatabaseService::postIn(suspended->generation, [suspended, next](SqliteDatabase& db) {
        try {
            DatabaseService::buildLogIndex(db, suspended->names.at(next), suspended->definitions.at(next));
        } catch (const std::exception& e) {
            // Built at the next open, which finds it missing.
            qWarning("[DB] Building a log index again failed: %s", e.what());
        }
        // The next one is handed over from the main loop, behind the jobs that came meanwhile.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [suspended, next] { buildLogIndexesFrom(suspended, next + 1); },
            Qt::QueuedConnection);
    });
}

}  // namespace

QCoro::Task<void> DatabaseService::rebuildLogIndexes(SuspendedLogIndexes suspended) {
    // A profile closed in the meantime gets its indexes back when it is opened again.
    if (suspended.names.isEmpty() || suspended.generation != generation()) co_return;
    co_await runIn(suspended.generation, [suspended](SqliteDatabase& db) {
        db.transaction([&] {
            for (qsizetype i = 0; i < suspended.names.size(); ++i)
                DatabaseService::buildLogIndex(db, suspended.names.at(i), suspended.definitions.at(i));
        });
    });
}

void DatabaseService::rebuildLogIndexesLater(DatabaseService::SuspendedLogIndexes suspended) {
    if (suspended.names.isEmpty()) return;
    buildLogIndexesFrom(std::make_shared<const DatabaseService::SuspendedLogIndexes>(std::move(suspended)),
                        0);
}

QCoro::Task<void> DatabaseService::upsertGroupsFromRemote(QList<QVariantMap> rows) {
    using namespace RecordValues;
    if (rows.isEmpty()) co_return;
    const qint64 now = Clock::nowMs();
    // Rows are checked first and written together; a row that cannot be read is left out with
    // a diagnostic line, so one bad row cannot hold back every later group.
    QList<RemoteGroup> groups;
    for (const QVariantMap& row : std::as_const(rows)) {
        const QVariant id = entry(row, QStringLiteral("id"));
        const QVariant name = entry(row, QStringLiteral("name"));
        if (isNull(id) || isNull(name)) continue;
        const QString trimmed = name.toString().trimmed();
        if (trimmed.isEmpty()) continue;
        qint64 time = now;
        const QVariant updatedAt = entry(row, QStringLiteral("updated_at"));
        if (!isNull(updatedAt)) {
            if (isInteger(updatedAt)) {
                time = updatedAt.toLongLong();
            } else if (updatedAt.typeId() == QMetaType::QString) {
                time = parseIsoInstant(updatedAt.toString()).value_or(now);
            } else {
                qDebug().noquote() << QStringLiteral("[SYNC] Skipped group %1: \"updated_at\" must be an integer or a date-time text")
                                          .arg(id.toString());
                continue;
            }
        }
        groups.append({id.toString(), trimmed, time, isNull(entry(row, QStringLiteral("deleted_at")))});
    }
    // Names stay unique among live groups. Of two live groups of one name (made offline on two
    // devices), every device keeps the one with the lower id, whichever it saw first: a pulled
    // group that loses is not taken, and a local one that loses gives its cards to the pulled
    // one and is deleted as a deletion made here would be, so the service loses it too.
    QList<QPair<QString, QString>> folds;  // (losing local group, winning pulled group)
    {
        QHash<QString, QString> owner = s_groupNameToUuid;
        QHash<QString, QString> nameOf = s_groupUuidToName;
        QList<RemoteGroup> taken;
        taken.reserve(groups.size());
        for (const RemoteGroup& group : std::as_const(groups)) {
            const QString oldName = nameOf.value(group.id);
            const bool ownsOldName = !oldName.isEmpty() && owner.value(oldName) == group.id;
            if (!group.live) {
                if (ownsOldName) owner.remove(oldName);
                nameOf.remove(group.id);
                taken.append(group);
                continue;
            }
            const QString current = owner.value(group.name);
            const bool twin = !current.isEmpty() && current != group.id && current != kDefaultGroupId &&
                              group.id != kDefaultGroupId;
            if (twin && current < group.id) {
                qDebug().noquote() << QStringLiteral("[SYNC] Group %1 not taken: %2 bears its name \"%3\"")
                                          .arg(group.id, current, group.name);
                continue;
            }
            if (ownsOldName && oldName != group.name) owner.remove(oldName);
            if (twin) folds.append({current, group.id});
            owner.insert(group.name, group.id);
            nameOf.insert(group.id, group.name);
            taken.append(group);
        }
        groups = std::move(taken);
    }
    if (!groups.isEmpty()) {
        const quint64 gen = generation();
        co_await run([groups](SqliteDatabase& db) {
            db.transaction([&] {
                SqliteStatement live(db, QStringLiteral("INSERT OR REPLACE INTO groups (id, owner_id, name, deleted_at, "
                                                        "updated_at, synced) VALUES (?, 0, ?, NULL, ?, 1)"));
                SqliteStatement gone(
                    db, QStringLiteral("UPDATE groups SET deleted_at = ?, updated_at = ?, synced = 1 WHERE id = ?"));
                for (const RemoteGroup& group : groups) {
                    SqliteStatement& stmt = group.live ? live : gone;
                    stmt.reset();
                    stmt.bindAll(group.live ? QVariantList{group.id, group.name, group.time}
                                            : QVariantList{group.time, group.time, group.id});
                    stmt.step();
                }
            });
        });
        ensureSameProfile(gen);
        // The service's row wins over any local state of the group.
        bool orderChanged = false;
        for (const RemoteGroup& group : std::as_const(groups)) {
            if (group.live) {
                // A rename on another device: the old name no longer leads to this group.
                const QString oldName = s_groupUuidToName.value(group.id);
                if (!oldName.isEmpty() && oldName != group.name && s_groupNameToUuid.value(oldName) == group.id) {
                    s_groupNameToUuid.remove(oldName);
                    s_groupNames.removeOne(oldName);
                    s_groupUpdatedAt.remove(oldName);
                    const qsizetype at = s_groupOrder.indexOf(oldName);
                    if (at >= 0) {
                        if (s_groupOrder.contains(group.name)) s_groupOrder.removeAt(at);
                        else s_groupOrder[at] = group.name;
                        orderChanged = true;
                    }
                }
                putGroup(group.name, group.id);
                s_groupUpdatedAt.insert(group.name, group.time);
                s_deletedGroupUuids.remove(group.id);
                if (!s_groupOrder.contains(group.name)) {
                    s_groupOrder.append(group.name);
                    orderChanged = true;
                }
            } else {
                // The name goes with the group; another live group that bears it (the twin
                // this one was joined into) keeps it.
                const QString known = s_groupUuidToName.value(group.id);
                if (!known.isEmpty()) removeGroupFromMaps(known, group.id);
                const QString holder = s_groupNameToUuid.value(group.name);
                if ((holder.isEmpty() || holder == group.id) && s_groupNameToUuid.remove(group.name) > 0)
                    s_groupNames.removeOne(group.name);
                s_groupUuidToName.remove(group.id);
                s_deletedGroupUuids.insert(group.id);
            }
        }
        if (orderChanged) co_await persistGroupOrder();
    }
    for (const auto& fold : std::as_const(folds)) {
        const QString loser = fold.first;
        const QString winner = fold.second;
        const QString name = s_groupUuidToName.value(loser);
        QStringList ids;
        for (const FlashCard& card : cardsCache()) {
            if (card.groupId() == loser && !card.deletedAt()) ids.append(card.id());
        }
        const qint64 at = Clock::nowMs();
        if (!ids.isEmpty()) co_await moveCardsToGroupImpl(ids, winner, at);
        const quint64 gen = generation();
        co_await runIn(gen, [loser, at](SqliteDatabase& db) {
            db.execute(QStringLiteral("UPDATE groups SET deleted_at = ?, updated_at = MAX(?, updated_at + "
                                      "1), synced = 0 WHERE id = ?"),
                       {at, at, loser});
        });
        ensureSameProfile(gen);
        removeGroupFromMaps(name, loser);
        s_deletedGroupUuids.insert(loser);
        if (!name.isEmpty() && !s_groupNameToUuid.contains(name)) co_await removeGroupFromOrder(name);
        qDebug().noquote() << QStringLiteral("[SYNC] Group %1 \"%2\" joined into %3: %4 cards moved")
                                  .arg(loser, name, winner)
                                  .arg(ids.size());
    }
    groupsNotifier().raise();
}

// ---- Removing cards and logs ----

QCoro::Task<qsizetype> DatabaseService::pruneOrphanLogs(QStringList ids) {
    if (ids.isEmpty() || !s_connection) co_return 0;
    const quint64 gen = generation();
    // The card of each given log that has a row.
    const QList<QPair<QString, QString>> known = co_await run([ids](SqliteDatabase& db) {
        QList<QPair<QString, QString>> out;
        const qsizetype chunk = db.idsPerStatement(0);
        for (qsizetype from = 0; from < ids.size(); from += chunk) {
            const QStringList part = ids.mid(from, chunk);
            db.forEach(QStringLiteral("SELECT id, card_id FROM cardsrecord WHERE id IN (%1)").arg(SqliteDatabase::placeholders(part.size())),
                       QVariantList(part.begin(), part.end()),
                       [&out](const SqliteStatement& row) { out.append({row.value(0).toString(), row.value(1).toString()}); });
        }
        return out;
    });
    ensureSameProfile(gen);
    // Only logs whose card is gone from the cache; the others stay queued for upload.
    const CardCache& cards = mutableCards();
    QSet<QString> orphans;
    for (const auto& [id, card] : known) {
        if (!cards.find(card)) orphans.insert(id);
    }
    if (orphans.isEmpty()) co_return 0;
    co_await updateIds(QStringLiteral("DELETE FROM cardsrecord WHERE id IN ("), QStringList(orphans.begin(), orphans.end()));
    ensureSameProfile(gen);
    logsNotifier().raise();
    qDebug().noquote() << QStringLiteral("[DatabaseService] Pruned %1 orphan review logs").arg(orphans.size());
    co_return orphans.size();
}

QCoro::Task<void> DatabaseService::removeCardPermanently(QString id) {
    const quint64 gen = generation();
    const bool fts = s_ftsAvailable;
    // The number of log rows deleted: the log cache mirrors the table, so none means no walk.
    const int deletedLogs = co_await runWithFts([id, fts](SqliteDatabase& db, FtsRowIndex& rows) {
        int n = 0;
        // The service reported the card deleted and keeps doing so until the sync that asks
        // for this moves on, in a later synced commit.
        const CommitsWithoutFsync relaxed(db);
        cardTransaction(db, rows, [&] {
            n = db.execute(QStringLiteral("DELETE FROM cardsrecord WHERE card_id = ?"), {id});
            db.execute(QStringLiteral("DELETE FROM cards WHERE id = ?"), {id});
            if (fts) rows.remove(db, id);
        });
        return n;
    });
    ensureSameProfile(gen);
    mutableCards().remove({id});
    if (deletedLogs > 0) logsNotifier().raise();
    cardsNotifier().raise();
}

// ---- Rebuilding schedules from the review logs ----

QCoro::Task<void> DatabaseService::recalculateAllCardsFromLogs(std::optional<QSet<QString>> cardIds) {
    // Nothing to replay with no profile open.
    if (!s_connection) co_return;
    const FSRSScheduler scheduler = FSRSScheduler::fromSettings();
    const quint64 gen = generation();

    // The selected live cards in table order, each replayed from the logs in the table. The
    // worker picks them: walking a large cache here would hold this thread up.
    // Only the cards with ratings come back, in selection order: most cards of a large
    // collection have none, and handing a result for each over would hold this thread up.
    struct Replay {
        QStringList ids;
        // Shared, not copied: the hand-over from the worker copies what it carries.
        QList<Replayed> results;
    };
    Replay replayed = co_await run([scheduler, cardIds = std::move(cardIds)](SqliteDatabase& db) {
        QStringList selected;
        QHash<QString, int> slotOf;
        db.forEach(QStringLiteral("SELECT id FROM cards WHERE deleted_at IS NULL"), {},
                   [&](const SqliteStatement& row) {
                       const QString id = row.text(0);
                       if ((cardIds && !cardIds->contains(id)) || slotOf.contains(id)) return;
                       slotOf.insert(id, static_cast<int>(selected.size()));
                       selected.append(id);
                   });
        Replay out;
        if (selected.isEmpty()) return out;
        std::vector<Replayed> all = replayFromTable(db, scheduler, slotOf, selected.size());
        for (size_t s = 0; s < all.size(); ++s) {
            if (!all[s].card && !all[s].error) continue;
            out.ids.append(selected.at(static_cast<qsizetype>(s)));
            out.results.push_back(std::move(all[s]));
        }
        return out;
    });
    ensureSameProfile(gen);

    // A schedule derived from the logs is no edit: each card keeps its updated_at and synced
    // state, so devices that hold the same logs and copy agree on which copy is newer.
    // Room for all at once: growing a list of 100,000 cards moves it in one go, 100 ms.
    QList<FlashCard> rewrites;
    rewrites.reserve(replayed.ids.size());
    QElapsedTimer slice;
    slice.start();
    for (qsizetype s = 0; s < replayed.ids.size(); ++s) {
        // A large collection is compared in slices, so the window keeps answering. A card
        // edited or removed meanwhile is left out here or by the write's own check.
        if (slice.elapsed() >= kSliceMs) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            ensureSameProfile(gen);
            slice.restart();
        }
        const Replayed& result = replayed.results.at(s);
        if (result.error) {
            // The cards before the bad rating keep their new schedules.
            co_await storeDerivedSchedules(std::move(rewrites));
            std::rethrow_exception(result.error);
        }
        if (!result.card) continue;
        const Card& schedule = *result.card;
        const FlashCard* card = mutableCards().find(replayed.ids.at(s));
        if (!card || card->deletedAt() || sameSchedule(*card, schedule)) continue;
        rewrites.append(card->copyWith({
            .reps = schedule.reps,
            .stability = schedule.stability,
            .difficulty = schedule.difficulty,
            .elapsedDays = schedule.elapsedDays,
            .scheduledDays = schedule.scheduledDays,
            .lapses = schedule.lapses,
            .state = schedule.state,
            .nextReview = schedule.due,
            .lastReview = schedule.lastReview,
        }));
    }
    ensureSameProfile(gen);
    co_await storeDerivedSchedules(std::move(rewrites));
    releaseOffMainThread(std::move(replayed));
}

// ---- Resets and wipe ----

QCoro::Task<void> DatabaseService::resetLogsSyncStatus() {
    // Nothing to do with no database open, as with no logs. Rows already unsynced are left
    // alone: rewriting a million of them and their flag's indexes takes seconds.
    if (!s_connection) co_return;
    co_await run([](SqliteDatabase& db) { db.execute(QStringLiteral("UPDATE cardsrecord SET synced = 0 WHERE synced IS NOT 0")); });
}

QCoro::Task<void> DatabaseService::resetAllSyncStatus() {
    const quint64 gen = generation();
    co_await run([](SqliteDatabase& db) { db.execute(QStringLiteral("UPDATE cards SET synced = 0 WHERE synced IS NOT 0")); });
    ensureSameProfile(gen);
    // Only the cached cards still marked synced change, in place and in slices: rebuilding the
    // whole cache would copy every card and drop its id index and search text on this thread.
    QStringList synced;
    for (const FlashCard& card : cardsCache()) {
        if (card.synced()) synced.append(card.id());
    }
    QElapsedTimer slice;
    slice.start();
    for (const QString& id : std::as_const(synced)) {
        if (slice.elapsed() >= kSliceMs) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            ensureSameProfile(gen);
            slice.restart();
        }
        // Looked up again: the card may have changed or gone while the loop let others run.
        const FlashCard* card = mutableCards().find(id);
        if (card && card->synced()) mutableCards().replace(card->copyWith({.synced = false}));
    }
}

QCoro::Task<void> DatabaseService::resetGroupsSyncStatus() {
    co_await run([](SqliteDatabase& db) { db.execute(QStringLiteral("UPDATE groups SET synced = 0 WHERE synced IS NOT 0")); });
}

QCoro::Task<void> DatabaseService::clearAllCardData() {
    const quint64 gen = generation();
    const bool fts = s_ftsAvailable;
    const qint64 now = Clock::nowMs();
    co_await runWithFts([fts, now](SqliteDatabase& db, FtsRowIndex& rows) {
        cardTransaction(db, rows, [&] {
            db.execute(QStringLiteral("DELETE FROM cardsrecord"));
            db.execute(QStringLiteral("DELETE FROM groups"));
            db.execute(QStringLiteral("DELETE FROM cards"));
            if (fts) db.execute(QStringLiteral("DELETE FROM cards_fts"));
            db.execute(QStringLiteral("INSERT INTO groups (id, owner_id, name, deleted_at, updated_at, synced) "
                                      "VALUES (?, 0, ?, NULL, ?, 0)"),
                       {kDefaultGroupId, kDefaultGroupName, now});
        });
        rows.invalidate();
    });
    ensureSameProfile(gen);
    clearCaches();
    s_groupNameToUuid = {{kDefaultGroupName, kDefaultGroupId}};
    s_groupUuidToName = {{kDefaultGroupId, kDefaultGroupName}};
    s_groupNames = {kDefaultGroupName};
    s_deletedGroupUuids = {};
    s_groupUpdatedAt = {};
    s_groupOrder = {kDefaultGroupName};
    co_await persistGroupOrder();
    co_await loadCache();
    cardsNotifier().raise();
    logsNotifier().raise();
    groupsNotifier().raise();
}

// ---- Totals kept by the service ----

QCoro::Task<void> DatabaseService::updateUserStats(QString uid, qint64 totalDuration, qint64 totalReviews) {
    co_await run([uid, totalDuration, totalReviews](SqliteDatabase& db) {
        db.execute(QStringLiteral("INSERT OR IGNORE INTO users (id, totalduration, totalreviews) VALUES (?, 0, 0)"),
                   {uid});
        db.execute(QStringLiteral("UPDATE users SET totalduration = ?, totalreviews = ? WHERE id = ?"),
                   {totalDuration, totalReviews, uid});
    });
}

