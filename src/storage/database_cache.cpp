#include <QCoro/QCoroFuture>
#include <QDebug>
#include <QFuture>
#include <QPromise>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "models/flash_card.h"
#include "models/review_log.h"
#include "storage/database_detail.h"
#include "storage/database_service.h"
#include "storage/huge_pages.h"
#include "storage/snapshot_readers.h"

using database_detail::kCardColumns;

namespace {

constexpr qint64 kMaxMs = 8'640'000'000'000'000LL;

CardCache& cards() {
    static CardCache cache;
    return cache;
}

// One copy of each text that many rows repeat (group ids, owners) instead of one per row.
class SharedTexts {
public:
    QString operator()(const QString& text) {
        if (text == m_last) return m_last;
        auto it = m_texts.constFind(text);
        if (it == m_texts.constEnd()) it = m_texts.insert(text);
        m_last = *it;
        return m_last;
    }

private:
    QSet<QString> m_texts;
    QString m_last;
};

bool intOrNull(const SqliteStatement& row, int column) { return row.isNull(column) || row.isInteger(column); }

bool timeOrNull(const SqliteStatement& row, int column) {
    if (row.isNull(column)) return true;
    if (!row.isInteger(column)) return false;
    const qint64 ms = row.int64(column);
    return ms >= -kMaxMs && ms <= kMaxMs;
}

std::optional<qint64> optionalInt(const SqliteStatement& row, int column) {
    if (row.isNull(column)) return std::nullopt;
    return row.int64(column);
}

// Reads one card row without building a map; rows holding values of an unexpected kind go
// through the strict map reader, which reports them.
FlashCard readCard(const SqliteStatement& row, const QHash<QString, QString>& groupNames, SharedTexts& shared) {
    const QString groupId = row.isNull(4) ? kDefaultGroupId : shared(row.value(4).toString());
    const auto groupIt = groupNames.constFind(groupId);
    const std::optional<QString> group =
        groupIt == groupNames.constEnd() ? std::nullopt : std::optional<QString>(*groupIt);
    const bool fast = !row.isNull(0) && intOrNull(row, 5) && (row.isNull(6) || row.isNumber(6)) &&
                      (row.isNull(7) || row.isNumber(7)) && intOrNull(row, 8) && intOrNull(row, 9) &&
                      intOrNull(row, 10) && intOrNull(row, 11) && timeOrNull(row, 12) && !row.isNull(13) &&
                      timeOrNull(row, 13) && timeOrNull(row, 14) && timeOrNull(row, 15) && timeOrNull(row, 16) &&
                      row.isInteger(17);
    if (!fast) return FlashCard::fromMap(row.row(), group);
    const qint64 createdAt = row.int64(13);
    // The sides go into the card as the bytes SQLite holds, without a detour through UTF-16.
    QByteArray front = row.isNull(2) ? QByteArray() : row.utf8(2);
    QByteArray back = row.isNull(3) ? QByteArray() : row.utf8(3);
    return FlashCard(
        {
            .id = row.value(0).toString(),
            .ownerId = row.isNull(1) ? std::nullopt : std::optional<QString>(shared(row.value(1).toString())),
            .front = QString(),
            .back = QString(),
            .groupId = groupId,
            .group = group,
            .reps = row.int64(5),
            .stability = row.isNull(6) ? 0.0 : row.real(6),
            .difficulty = row.isNull(7) ? 2.5 : row.real(7),
            .elapsedDays = row.int64(8),
            .scheduledDays = row.int64(9),
            .lapses = row.int64(10),
            .state = row.int64(11),
            .nextReview = row.isNull(12) ? 0 : row.int64(12),
            .createdAt = createdAt,
            .updatedAt = row.isNull(14) ? createdAt : row.int64(14),
            .lastReview = optionalInt(row, 15),
            .deletedAt = optionalInt(row, 16),
            .synced = row.int64(17) == 1,
        },
        std::move(front), std::move(back));
}

const char* const kLogColumns =
    "id, card_id, owner_id, rating, reviewed_at, interval_before, interval_after, state, updated_at, duration, "
    "synced, is_new_card";

ReviewLog readLog(const SqliteStatement& row, SharedTexts& owner) {
    if (!DatabaseService::isPlainLogRow(row)) return ReviewLog::fromMap(row.row());
    return ReviewLog({
        .id = row.value(0).toString(),
        .cardId = row.value(1).toString(),
        .ownerId = row.isNull(2) ? std::nullopt : std::optional<QString>(owner(row.text(2))),
        .rating = row.int64(3),
        .reviewedAt = row.int64(4),
        .intervalBefore = row.int64(5),
        .intervalAfter = row.int64(6),
        .updatedAt = row.int64(8),
        .synced = row.int64(10) == 1,
        .duration = row.isNull(9) ? 0 : row.int64(9),
        .isNewCard = !row.isNull(11) && row.int64(11) == 1,
        .state = row.isNull(7) ? 0 : row.int64(7),
    });
}

// Appends what `read` makes of the row. A row that cannot be read (a text where a number
// belongs, a time out of range) stays in its table untouched and is left out, with one
// warning naming it, so that one damaged row never keeps the profile from opening.
template <typename T, typename Read>
void appendReadable(QList<T>& out, const SqliteStatement& row, const char* table, Read read) {
    try {
        out.append(read());
    } catch (const QuibbetError& e) {
        qWarning().noquote() << QStringLiteral("[DB] %1 row %2 skipped: %3")
                                    .arg(QLatin1String(table), row.isNull(0) ? QStringLiteral("(no id)") : row.value(0).toString(),
                                         e.message());
    }
}

}  // namespace

QLatin1String DatabaseService::logColumns() { return QLatin1String(kLogColumns); }

bool DatabaseService::isPlainLogRow(const SqliteStatement& row) {
    return !row.isNull(0) && !row.isNull(1) && row.isInteger(3) && row.isInteger(4) && timeOrNull(row, 4) &&
           row.isInteger(5) && row.isInteger(6) && intOrNull(row, 7) && !row.isNull(8) && timeOrNull(row, 8) &&
           intOrNull(row, 9) && row.isInteger(10) && intOrNull(row, 11);
}

QList<FlashCard> DatabaseService::readCards(SqliteDatabase& db, const QString& where, const QVariantList& params,
                                            const QHash<QString, QString>& groupNames) {
    QList<FlashCard> out;
    SharedTexts shared;
    db.forEach(QStringLiteral("SELECT %1 FROM cards WHERE %2").arg(QLatin1String(kCardColumns), where), params,
               [&](const SqliteStatement& row) {
                   appendReadable(out, row, "card", [&] { return readCard(row, groupNames, shared); });
               });
    return out;
}

namespace {

QString upsertLogSqlWith(bool counted, qsizetype rows = 1) {
    const QStringList& keys = ReviewLog::rowKeys();
    QStringList sets;
    for (const QString& key : keys) sets.append(QStringLiteral("%1 = excluded.%1").arg(key));
    // `ranked` is left out of the update: a log written again was counted, or not, already,
    // and resetting it would upload the same review a second time.
    QString columns = keys.join(QStringLiteral(", "));
    QString values = SqliteDatabase::placeholders(keys.size());
    if (counted) {
        columns += QStringLiteral(", ranked");
        values += QStringLiteral(", 1");
    }
    QStringList groups(std::max<qsizetype>(1, rows), QLatin1Char('(') + values + QLatin1Char(')'));
    return QStringLiteral("INSERT INTO cardsrecord (%1) VALUES %2 ON CONFLICT(id) DO UPDATE SET %3")
        .arg(columns, groups.join(QStringLiteral(", ")), sets.join(QStringLiteral(", ")));
}

}  // namespace

QString database_detail::upsertLogSql() { return upsertLogSqlWith(false); }

QString database_detail::upsertImportedLogSql(qsizetype rows) { return upsertLogSqlWith(true, rows); }

QList<ReviewLog> DatabaseService::readLogs(SqliteDatabase& db, const QString& tail, const QVariantList& params) {
    QList<ReviewLog> out;
    SharedTexts owner;
    db.forEach(QStringLiteral("SELECT %1 FROM cardsrecord %2").arg(QLatin1String(kLogColumns), tail), params,
               [&](const SqliteStatement& row) { appendReadable(out, row, "log", [&] { return readLog(row, owner); }); });
    return out;
}

const QList<FlashCard>& DatabaseService::cardsCache() { return cards().cards(); }
CardCache& DatabaseService::mutableCards() { return cards(); }

CounterNotifier& DatabaseService::cardsNotifier() {
    static CounterNotifier notifier;
    return notifier;
}

CounterNotifier& DatabaseService::logsNotifier() {
    static CounterNotifier notifier;
    return notifier;
}

CounterNotifier& DatabaseService::groupsNotifier() {
    static CounterNotifier notifier;
    return notifier;
}

void DatabaseService::clearCaches() { cards().clear(); }

namespace {

struct LoadedCards {
    QList<FlashCard> cards;
    CardIndex index;
};

// Appends the cache's cards among `db`'s rows, in rowid order from rowid `from` (inclusive) to
// `to` (exclusive) where given, to `out`. A set `stop` ends the read.
void readCacheRows(SqliteDatabase& db, QList<FlashCard>& out, const QHash<QString, QString>& groupNames,
                   std::optional<qint64> from = std::nullopt, std::optional<qint64> to = std::nullopt,
                   const std::atomic<bool>* stop = nullptr) {
    SharedTexts shared;
    QString sql = QStringLiteral("SELECT %1 FROM cards").arg(QLatin1String(kCardColumns));
    QStringList conditions;
    QVariantList params;
    if (from) {
        conditions.append(QStringLiteral("rowid >= ?"));
        params.append(*from);
    }
    if (to) {
        conditions.append(QStringLiteral("rowid < ?"));
        params.append(*to);
    }
    if (!conditions.isEmpty()) sql += QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    db.forEach(sql, params, [&](const SqliteStatement& row) {
        if (stop && stop->load(std::memory_order_relaxed)) throw StateError(DatabaseService::kNotInitialized);
        const bool deleted = !row.isNull(16);
        const bool unsynced = row.isInteger(17) && row.int64(17) == 0;
        // Live cards, and deleted ones whose deletion has not reached the cloud yet.
        if (deleted && !unsynced) return;
        appendReadable(out, row, "card", [&] { return readCard(row, groupNames, shared); });
    });
}

// Room for the cards added while the profile is open, so that the first of them does not
// move every card on the user-interface thread; pages not written cost nothing.
QList<FlashCard> cacheList(qsizetype count) {
    QList<FlashCard> cards;
    cards.reserve(count + count / 4 + 64);
    adviseHugePages(cards.data(), static_cast<size_t>(cards.capacity()) * sizeof(FlashCard));
    return cards;
}

// The id index is built off the user-interface thread, so the first rating after opening
// finds its card at once.
LoadedCards indexed(QList<FlashCard> cards) {
    LoadedCards out;
    out.cards = std::move(cards);
    out.index.reserve(out.cards.capacity());
    for (qsizetype i = 0; i < out.cards.size(); ++i) out.index.insert(out.cards.at(i).cardId(), i);
    return out;
}

qsizetype cardRowCount(SqliteDatabase& db) {
    return static_cast<qsizetype>(db.scalar(QStringLiteral("SELECT count(*) FROM cards")).toLongLong());
}

LoadedCards readOnWorker(SqliteDatabase& db, const QHash<QString, QString>& groupNames) {
    QList<FlashCard> cards = cacheList(cardRowCount(db));
    readCacheRows(db, cards, groupNames);
    return indexed(std::move(cards));
}

// Read-only connections whose read transactions began in the worker's turn: they see every
// write handed to the worker before, and none after. Each reads one range of rowids, the
// ranges in order; one connection reads the whole table where it is small.
struct CardSnapshot {
    std::vector<std::unique_ptr<SqliteDatabase>> readers;
    // Bounds between the readers' ranges (one fewer than the readers).
    QList<qint64> bounds;
    qsizetype count = 0;
    std::atomic<bool> stop{false};
    // What the read gave, filled before its future finishes.
    std::optional<LoadedCards> loaded;
    std::exception_ptr error;
};

// Below this many rows per part one connection reads them.
constexpr qsizetype kRowsPerPart = 50'000;
qsizetype s_rowsPerPart = kRowsPerPart;
constexpr int kMaxParts = 4;
// Below this many rows the worker reads them: they take less time than the dashboard's
// queries, and another connection and thread would cost more memory than they save.
constexpr qsizetype kMinRowsBeside = 20'000;
qsizetype s_minRowsBeside = kMinRowsBeside;

// Null where a second connection would not read beside the writer (no write-ahead log), is
// not worth it or cannot be had: the rows are then read on the worker.
std::shared_ptr<CardSnapshot> beginCardSnapshot(SqliteDatabase& db) {
    if (db.scalar(QStringLiteral("PRAGMA journal_mode")).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        return nullptr;
    const qsizetype count = cardRowCount(db);
    if (count < s_minRowsBeside) return nullptr;
    try {
        auto snapshot = std::make_shared<CardSnapshot>();
        snapshot->count = count;
        const int parts = static_cast<int>(
            std::clamp<qsizetype>(snapshot->count / s_rowsPerPart, 1, std::min(kMaxParts, QThread::idealThreadCount())));
        if (parts > 1) {
            const auto rowids =
                snapshot_readers::rowidRange(db, "cards").value_or(snapshot_readers::RowidRange{});
            const qint64 span = rowids.high - rowids.low + 1;
            for (int i = 1; i < parts; ++i) snapshot->bounds.append(rowids.low + span / parts * i);
        }
        // Each page is read once. The cache's pages are freed between the cards' texts in the
        // reading thread's heap, where they stay: a few pages are enough.
        snapshot->readers = snapshot_readers::open(db.path(), parts, 64);
        return snapshot;
    } catch (const SqliteError& e) {
        qWarning().noquote() << QStringLiteral("[DB] Reading the cards on the worker: %1").arg(e.message());
        return nullptr;
    }
}

// Reads the snapshot's ranges side by side and joins them in order; the connections are
// closed here, not on the user-interface thread.
void readBeside(CardSnapshot& snapshot, const QHash<QString, QString>& groupNames) {
    const qsizetype parts = static_cast<qsizetype>(snapshot.readers.size());
    std::vector<QList<FlashCard>> lists(static_cast<size_t>(parts));
    std::vector<std::exception_ptr> errors(static_cast<size_t>(parts));
    auto readPart = [&](qsizetype i) {
        try {
            const std::optional<qint64> from = i > 0 ? std::optional<qint64>(snapshot.bounds.at(i - 1)) : std::nullopt;
            const std::optional<qint64> to = i < parts - 1 ? std::optional<qint64>(snapshot.bounds.at(i)) : std::nullopt;
            readCacheRows(*snapshot.readers[i], lists[i], groupNames, from, to, &snapshot.stop);
        } catch (...) {
            errors[i] = std::current_exception();
        }
        snapshot.readers[i].reset();
    };
    lists[0] = cacheList(snapshot.count);
    for (qsizetype i = 1; i < parts; ++i) lists[i].reserve(snapshot.count / parts + 64);
    std::vector<std::thread> others;
    for (qsizetype i = 1; i < parts; ++i) others.emplace_back(readPart, i);
    readPart(0);
    for (std::thread& other : others) other.join();
    for (const std::exception_ptr& error : errors) {
        if (error) {
            snapshot.error = error;
            return;
        }
    }
    QList<FlashCard>& cards = lists[0];
    for (qsizetype i = 1; i < parts; ++i) {
        for (FlashCard& card : lists[i]) cards.append(std::move(card));
        lists[i] = {};
    }
    snapshot.loaded = indexed(std::move(cards));
}

// The read beside the worker under way (main thread only): its connections, and what
// finishes once they are closed.
std::shared_ptr<CardSnapshot> s_snapshotBeside;
QFuture<void> s_besideDone;

// Marks a read beside the worker as under way for its lifetime.
class BesideRead {
public:
    BesideRead() {
        m_promise.start();
        s_besideDone = m_promise.future();
    }
    ~BesideRead() { m_promise.finish(); }
    BesideRead(const BesideRead&) = delete;
    BesideRead& operator=(const BesideRead&) = delete;

private:
    QPromise<void> m_promise;
};

}  // namespace

void database_detail::setCardRowsPerReadPartForTesting(qsizetype rows) {
    s_rowsPerPart = rows > 0 ? rows : kRowsPerPart;
    s_minRowsBeside = rows > 0 ? rows : kMinRowsBeside;
}

QCoro::Task<void> database_detail::stopCardReadBeside() {
    if (s_snapshotBeside) s_snapshotBeside->stop.store(true);
    QFuture<void> done = s_besideDone;
    if (!done.isFinished()) co_await done;
}

// Fills the card cache. Review logs are not read: their readers ask the table on the worker.
QCoro::Task<void> DatabaseService::loadCache(CardRead read) {
    if (read == CardRead::onWorker) {
        co_await loadGroupCache();
        if (!s_connection) co_return;
        const quint64 loadedGeneration = s_generation;
        const QHash<QString, QString> groupNames = s_groupUuidToName;
        LoadedCards loaded = co_await runWithFts([groupNames](SqliteDatabase& db, FtsRowIndex& fts) {
            // The full-text row map goes with the cache: whoever wrote the index directly and
            // reloads the cache gets a map read afresh (on first use, so opening stays fast).
            fts.invalidate();
            return readOnWorker(db, groupNames);
        });
        // Closed while the cards were read (the window closed during start-up): nothing to fill.
        if (loadedGeneration != s_generation) co_return;
        cards().reset(std::move(loaded.cards), std::move(loaded.index));
        co_return;
    }
    if (!s_connection) co_return;
    const quint64 generation = s_generation;
    // Before the connections below, so that it ends after they are closed.
    const BesideRead under;
    // The snapshot is taken before the groups are read, so that both are handed to the worker
    // before whatever the caller hands over next.
    auto beginning = runWithFts([](SqliteDatabase& db, FtsRowIndex& fts) {
        fts.invalidate();
        return beginCardSnapshot(db);
    });
    std::exception_ptr failure;
    try {
        co_await loadGroupCache(GroupOrderWrite::queued);
    } catch (...) {
        failure = std::current_exception();
    }
    std::shared_ptr<CardSnapshot> snapshot = co_await beginning;
    if (failure) std::rethrow_exception(failure);
    if (!s_connection || generation != s_generation) co_return;
    const QHash<QString, QString> groupNames = s_groupUuidToName;
    LoadedCards loaded;
    if (snapshot) {
        s_snapshotBeside = snapshot;
        co_await QtConcurrent::run([snapshot, groupNames] { readBeside(*snapshot, groupNames); });
        if (s_snapshotBeside == snapshot) s_snapshotBeside.reset();
        if (generation != s_generation) co_return;
        if (snapshot->error) std::rethrow_exception(snapshot->error);
        loaded = std::move(*snapshot->loaded);
    } else {
        loaded = co_await run([groupNames](SqliteDatabase& db) { return readOnWorker(db, groupNames); });
    }
    if (generation != s_generation) co_return;
    cards().reset(std::move(loaded.cards), std::move(loaded.index));
}
