// Store calls of the sync's pull: cards and review logs as the service sent them, and the
// schedules the run derives from pulled logs.

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include "models/review_log.h"
#include "storage/app_path_provider.h"
#include "storage/card_cache_growth.h"
#include "storage/database_detail.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "storage/sqlite_page_memory.h"
#include "storage/tuning.h"
#include "storage/wal_checkpointer.h"
#include "utils/off_main_thread.h"

using database_detail::CommitsWithoutFsync;
using database_detail::ensureSameProfile;
using database_detail::insertPulledLogRowsInTransaction;
using database_detail::pragmaValue;
using database_detail::setPragma;
using database_detail::kSliceMs;

namespace {

const QString kGuestOwner = QString::fromLatin1(AppPathProvider::kGuestUid);

const QStringList& cardColumns() {
    static const QStringList columns = QString::fromLatin1(database_detail::kCardColumns).split(QStringLiteral(", "));
    return columns;
}

// The row form in column order.
QVariantList cardValues(const FlashCard& card) {
    const QVariantMap map = card.toLocalMap();
    QVariantList values;
    values.reserve(cardColumns().size());
    for (const QString& column : cardColumns()) values.append(map.value(column));
    return values;
}

// Runs `sql`, whose %1 takes the placeholders of "id IN (%1)", over the ids in as few statements
// as SQLite allows, each row to `row`.
template <typename F>
void forEachOfIds(SqliteDatabase& db, const QString& sql, const QStringList& ids, F row) {
    const qsizetype chunk = db.idsPerStatement(0);
    for (qsizetype from = 0; from < ids.size(); from += chunk) {
        const QStringList part = ids.mid(from, chunk);
        db.forEach(sql.arg(SqliteDatabase::placeholders(part.size())), QVariantList(part.begin(), part.end()), row);
    }
}

// Which of the ids the review-log table holds.
QSet<QString> knownLogIds(SqliteDatabase& db, const QStringList& ids) {
    QSet<QString> out;
    forEachOfIds(db, QStringLiteral("SELECT id FROM cardsrecord WHERE id IN (%1)"), ids,
                 [&out](const SqliteStatement& row) { out.insert(row.text(0)); });
    return out;
}

// The updated_at of each of the ids that is a live card of the table, by id alone: "+" keeps
// SQLite off the deletion index, which nearly every row shares (no deletion), so walking it
// would read the whole table for each page.
QHash<QString, qint64> liveCardTimesIn(SqliteDatabase& db, const QStringList& ids) {
    QHash<QString, qint64> out;
    out.reserve(ids.size());
    forEachOfIds(db, QStringLiteral("SELECT id, updated_at FROM cards WHERE id IN (%1) AND +deleted_at IS NULL"), ids,
                 [&out](const SqliteStatement& row) { out.insert(row.text(0), row.int64(1)); });
    return out;
}

// Which of the ids are live cards of the table. Cards marked deleted are few (a card goes for
// good once the service has its deletion): when fewer than the ids, the ids are looked up in the
// id index alone and those cards taken out, so no card's row is read for a live card.
QSet<QString> liveCardIdsIn(SqliteDatabase& db, const QStringList& ids) {
    const qint64 deleted = db.scalar(QStringLiteral("SELECT count(*) FROM cards WHERE deleted_at IS NOT NULL")).toLongLong();
    if (deleted >= ids.size()) {
        const QHash<QString, qint64> live = liveCardTimesIn(db, ids);
        QSet<QString> out;
        out.reserve(live.size());
        for (auto it = live.keyBegin(); it != live.keyEnd(); ++it) out.insert(*it);
        return out;
    }
    QSet<QString> out;
    out.reserve(ids.size());
    // One statement stepped per id: no list of the ids for SQLite to sort, no id read back.
    SqliteStatement held(db, QStringLiteral("SELECT 1 FROM cards WHERE id = ?"));
    for (const QString& id : ids) {
        held.reset();
        held.bindText(1, id);
        if (held.step()) out.insert(id);
    }
    if (deleted > 0 && !out.isEmpty()) {
        // In the order of the deletion index, so that it is read rather than every card's row.
        db.forEach(QStringLiteral("SELECT id FROM cards WHERE deleted_at IS NOT NULL ORDER BY deleted_at"), {},
                   [&out](const SqliteStatement& row) { out.remove(row.text(0)); });
    }
    return out;
}

}  // namespace

QCoro::Task<QStringList> DatabaseService::storePulledCards(QList<FlashCard> cards, bool indexLater) {
    if (cards.isEmpty()) co_return {};
    const quint64 gen = generation();
    const QString owner = s_currentUid.value_or(kGuestOwner);
    QList<FlashCard> prepared;
    prepared.reserve(cards.size());
    QElapsedTimer slice;
    slice.start();
    for (const FlashCard& card : std::as_const(cards)) {
        // Normalising a page of texts takes a while: the window answers in between.
        if (slice.elapsed() >= kSliceMs) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            ensureSameProfile(gen);
            slice.restart();
        }
        const QString groupId = card.groupId().isEmpty() ? kDefaultGroupId : card.groupId();
        prepared.append(card.copyWith({
            .ownerId = owner,
            .front = card.front().trimmed().normalized(QString::NormalizationForm_C),
            .back = card.back().trimmed().normalized(QString::NormalizationForm_C),
            .groupId = groupId,
            .group = groupNameFor(groupId),
            .synced = true,
        }));
    }
    cards = {};
    const bool fts = s_ftsAvailable;
    const qsizetype updatedColumn = cardColumns().indexOf(QStringLiteral("updated_at"));
    const qsizetype syncedColumn = cardColumns().indexOf(QStringLiteral("synced"));
    // Past this SQLite picks rowids at random: the rows added are then no longer the ones above
    // the highest before, and each card's row is written here.
    constexpr qint64 kRowidsInOrder = qint64(1) << 62;
    // Which cards were written, and whether rows were left to the catch-up.
    using Written = std::pair<QList<bool>, bool>;
    QCoro::Task<Written> writing = runWithFtsIn(gen, [prepared, fts, updatedColumn, syncedColumn, indexLater](
                                                         SqliteDatabase& db, FtsRowIndex& rows) {
        QList<bool> out(prepared.size(), false);
        bool deferred = false;
        cardTransaction(db, rows, [&] {
            const qint64 rowidBefore =
                fts && indexLater
                    ? db.scalar(QStringLiteral("SELECT coalesce(max(rowid), 0) FROM cards")).toLongLong()
                    : kRowidsInOrder;
            // Rows added get rowids above the highest before; an updated row keeps its own.
            const bool addedLater = rowidBefore < kRowidsInOrder;
            QStringList sets;
            for (const QString& column : cardColumns()) sets.append(column + QStringLiteral(" = ?"));
            SqliteStatement stored(db, QStringLiteral("SELECT updated_at, deleted_at IS NOT NULL, synced FROM cards WHERE id = ?"));
            SqliteStatement insert(db, QStringLiteral("INSERT INTO cards (%1) VALUES (%2)")
                                           .arg(QLatin1String(database_detail::kCardColumns), SqliteDatabase::placeholders(cardColumns().size())));
            SqliteStatement update(db, QStringLiteral("UPDATE cards SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", "))));
            // The service's copy of a card this device sent differs from the row only in its
            // time (the service stamps what it stores): taking it changes that time and the
            // flag, and the search text stays as it is.
            QStringList same;
            for (const QString& column : cardColumns()) {
                if (column != QLatin1String("updated_at") && column != QLatin1String("synced"))
                    same.append(column + QStringLiteral(" IS ?"));
            }
            SqliteStatement restamp(db, QStringLiteral("UPDATE cards SET updated_at = ?, synced = ? WHERE id = ? AND %1")
                                            .arg(same.join(QStringLiteral(" AND "))));
            for (qsizetype i = 0; i < prepared.size(); ++i) {
                const FlashCard& card = prepared.at(i);
                stored.reset();
                stored.bindAll({card.id()});
                bool exists = false;
                bool keep = false;
                if (stored.step()) {
                    exists = true;
                    const qint64 localTime = stored.int64(0);
                    const bool synced = stored.int64(2) == 1;
                    const bool pendingDeletion = stored.int64(1) == 1 && !synced;
                    // Read here, inside the write: an edit stored while the pull fetched media
                    // or pages is newer than the service's copy and stays. A synced row holds
                    // no change of its own: one that is newer only by this device's clock
                    // yields to the service's copy.
                    keep = pendingDeletion || localTime == card.updatedAt() ||
                           (localTime > card.updatedAt() && !synced);
                }
                if (keep) continue;
                QVariantList values = cardValues(card);
                if (exists) {
                    QVariantList bound{card.updatedAt(), values.at(syncedColumn), card.id()};
                    for (qsizetype c = 0; c < values.size(); ++c) {
                        if (c != updatedColumn && c != syncedColumn) bound.append(values.at(c));
                    }
                    restamp.reset();
                    restamp.bindAll(bound);
                    restamp.step();
                    if (sqlite3_changes(db.handle()) > 0) {
                        out[i] = true;
                        continue;
                    }
                }
                SqliteStatement& write = exists ? update : insert;
                write.reset();
                if (exists) values.append(card.id());
                write.bindAll(values);
                write.step();
                out[i] = true;
                if (!fts) continue;
                if (addedLater && !exists) {
                    deferred = true;
                    continue;
                }
                rows.remove(db, card.id());
                rows.insert(db, card.id(), card.front(), card.back(), card.group());
            }
            if (deferred) FtsBackfill::recordPendingAfter(db, rowidBefore);
        });
        return Written{out, deferred};
    });
    CardCacheGrowth growth(mutableCards(), prepared.size());
    QList<bool> written;
    bool deferred = false;
    std::exception_ptr failure;
    try {
        std::tie(written, deferred) = co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await growth.finish([&failure, gen] { return !failure && generation() == gen ? &mutableCards() : nullptr; });
    if (failure) std::rethrow_exception(failure);
    ensureSameProfile(gen);
    // Searches scan the cache until the steps, held while pages keep coming, have written the rows.
    if (deferred) noteBulkCardWrite(gen, true, BulkDurability::later);
    QStringList ids;
    for (qsizetype i = 0; i < prepared.size(); ++i) {
        if (!written.at(i)) continue;
        mutableCards().put(prepared.at(i));
        ids.append(prepared.at(i).id());
    }
    if (!ids.isEmpty()) cardsNotifier().raise();
    co_return ids;
}

QCoro::Task<QSet<QString>> DatabaseService::existingLogIds(QStringList ids) {
    if (ids.isEmpty() || !s_connection) co_return {};
    co_return co_await run([ids](SqliteDatabase& db) { return knownLogIds(db, ids); });
}

QCoro::Task<QHash<QString, qint64>> DatabaseService::liveCardTimes(QStringList ids) {
    if (ids.isEmpty() || !s_connection) co_return {};
    co_return co_await run([ids](SqliteDatabase& db) { return liveCardTimesIn(db, ids); });
}

DatabaseService::PulledLogs DatabaseService::storePulledLogRows(
    SqliteDatabase& db, const QList<ReviewLog>& logs,
    const std::function<void(SqliteDatabase&)>& alsoInTransaction) {
    QStringList cardIds;
    cardIds.reserve(logs.size());
    for (const ReviewLog& log : logs) cardIds.append(log.cardId());
    std::sort(cardIds.begin(), cardIds.end());
    cardIds.erase(std::unique(cardIds.begin(), cardIds.end()), cardIds.end());
    PulledLogs out;
    QList<ReviewLog> ofHeldCards;
    QList<bool> added;
    // Redone if a power cut undoes it: the cursor that skips these logs is stored later,
    // in a commit that waits for the disk and brings this one along.
    const CommitsWithoutFsync relaxed(db);
    // The check and the insert in one transaction: one read of the log's header and index
    // instead of one per statement, and no card goes between them.
    db.transaction([&] {
        const QSet<QString> held = liveCardIdsIn(db, cardIds);
        ofHeldCards.reserve(logs.size());
        for (const ReviewLog& log : logs) {
            if (held.contains(log.cardId())) {
                ofHeldCards.append(log);
            } else {
                ++out.skipped;
                out.ofCardsNotHeld.append(log);
            }
        }
        if (alsoInTransaction) alsoInTransaction(db);
        if (ofHeldCards.isEmpty()) return;
        // A known id, or one the page repeats, is left as it is by the insert itself: a separate
        // look-up first read each id's index page once more (random ids spread them over the
        // whole index), a third of a page's time in a large profile.
        out.stored = insertPulledLogRowsInTransaction(db, ofHeldCards, &added);
    });
    out.skipped += ofHeldCards.size() - out.stored;
    for (qsizetype i = 0; i < ofHeldCards.size(); ++i) {
        if (added.at(i)) out.cardIds.insert(ofHeldCards.at(i).cardId());
    }
    return out;
}

void DatabaseService::copyBackWriteAheadLog(SqliteDatabase& db, WalCheckpointer* beside) {
    // Only one copy runs at a time: one under way beside the writer would refuse this one.
    if (beside) beside->waitUntilCopied(std::chrono::seconds(3));
    sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
}

DatabaseService::PullPageCache::PullPageCache() {
    if (!DatabaseService::isOpen() || !tuning::on(tuning::Knob::pullPageCache)) return;
    m_generation = DatabaseService::generation();
    m_previous = std::make_shared<std::optional<qint64>>();
    // The cache's pages come from memory touched meanwhile on another thread.
    sqlite_page_memory::reserve(std::size_t(kCacheKib) * 1024 / sqlite_page_memory::kMinPageBlock);
    DatabaseService::postIn(m_generation, [previous = m_previous](SqliteDatabase& db) {
        *previous = pragmaValue(db, "cache_size");
        setPragma(db, "cache_size", -kCacheKib);
    });
}

DatabaseService::PullPageCache::~PullPageCache() {
    if (!m_previous) return;
    // A profile closed meanwhile took its cache along.
    if (!DatabaseService::isOpen() || DatabaseService::generation() != m_generation) {
        sqlite_page_memory::releaseEmpty();
        return;
    }
    // After the job, or in its place when the profile closes first.
    struct ServingEnd {
        ~ServingEnd() { sqlite_page_memory::releaseEmpty(); }
    };
    DatabaseService::postIn(m_generation, [previous = m_previous, end = std::make_shared<ServingEnd>()](SqliteDatabase& db) {
        if (*previous) setPragma(db, "cache_size", **previous);
        // The pages kept would hold on to every chunk they are spread over: the cache starts
        // again from the file, which the system still has in memory.
        sqlite3_db_release_memory(db.handle());
    });
}
