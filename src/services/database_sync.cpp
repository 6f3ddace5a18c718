/*
 * Keeps the synced state of cards, review logs and groups, for upload and download, in both the
 * profile's SQLite tables and the in-memory caches. SQL runs on the database worker. A method that
 * changes both sides notes generation() first, awaits the SQL, calls ensureSameProfile() and only
 * then touches the cache, since the open profile can change during the wait; resetLogsSyncStatus
 * alone swaps its cache first. Notifiers are raised after the caches are up to date, so listeners
 * read the new state. Schedules can also be rebuilt here by replaying a card's ratings through the
 * scheduler.
 */
#include <QDebug>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <vector>

#include "models/record_values.h"
#include "models/review_log.h"
#include "services/app_path_provider.h"
#include "services/database_service.h"
#include "services/fsrs_scheduler.h"
#include "utils/clock.h"

using database_detail::idsPerStatement;
using database_detail::placeholders;
using database_detail::ensureSameProfile;

namespace {

// Stands in as the owner when no uid is set.
const QString kGuestOwner = QString::fromLatin1(AppPathProvider::kGuestUid);
// Most logs one getUnsyncedLogs call returns. With 1,200 waiting, the calls give 500, 500 and 200,
// provided each batch is marked synced before the next call.
constexpr qsizetype kUploadBatch = 500;
// Replayed stability and difficulty this close to the stored ones leave the card alone.
constexpr double kScheduleTolerance = 0.001;

// "<head>?,?,...)" over the ids. SQLite caps the parameters of one statement, so a long list
// takes several statements; the caller's transaction makes them act as one.
void executeForIds(SqliteDatabase& db, const QString& head, const QStringList& ids) {
    const qsizetype chunk = idsPerStatement(db, 0);
    // mid() stops at the end of the list, so the last part may be short: with a chunk of 999,
    // 2,000 ids run as 999, 999 and 2. An empty list runs no statement.
    for (qsizetype from = 0; from < ids.size(); from += chunk) {
        const QStringList part = ids.mid(from, chunk);
        db.execute(head + placeholders(part.size()) + QLatin1Char(')'), QVariantList(part.begin(), part.end()));
    }
}

// Serves deletes as well as updates: the head decides. Both parameters are taken by value because
// the coroutine outlives the call expression, and a reference to a caller's temporary would dangle
// after the first suspension.
QCoro::Task<void> updateIds(QString head, QStringList ids) {
    co_await DatabaseService::run([head, ids](SqliteDatabase& db) {
        db.transaction([&] { executeForIds(db, head, ids); });
    });
}

// Builds the copy field by field, so a field added to ReviewLog must be listed here too, or
// changing the flag would drop its value.
ReviewLog withSynced(const ReviewLog& log, bool synced) {
    return ReviewLog({
        .id = log.id(),
        .cardId = log.cardId(),
        .ownerId = log.ownerId(),
        .rating = log.rating(),
        .reviewedAt = log.reviewedAt(),
        .intervalBefore = log.intervalBefore(),
        .intervalAfter = log.intervalAfter(),
        .updatedAt = log.updatedAt(),
        .synced = synced,
        .duration = log.duration(),
        .isNewCard = log.isNewCard(),
        .state = log.state(),
    });
}

// One rating of the replay.
struct Rated {
    qint64 at;
    qint64 rating;
};

// The schedule a card's ratings give from a new card on, earliest rating first.
Card replay(const FSRSScheduler& scheduler, Rated* begin, Rated* end) {
    const auto earlier = [](const Rated& a, const Rated& b) { return a.at < b.at; };
    // Sorts the caller's array in place. The stable sort keeps ratings with equal times in the
    // order they came, so repeated replays of the same logs give the same schedule.
    if (!std::is_sorted(begin, end, earlier)) std::stable_sort(begin, end, earlier);
    // Reads the first rating, so the range must not be empty; the caller skips cards without logs.
    Card card{.difficulty = 2.5, .due = begin->at};
    for (const Rated* r = begin; r != end; ++r) {
        // The rating is 64 bits wide and fromIndex gets an int. A bare cast would turn 4294967299
        // into 3, a plausible rating; clamped, it becomes INT_MAX and stays out of range for
        // fromIndex to handle.
        const Rating rating = RatingUtil::fromIndex(static_cast<int>(std::clamp<qint64>(r->rating, INT_MIN, INT_MAX)));
        card = scheduler.process(card, rating, r->at);
    }
    return card;
}

bool sameSchedule(const FlashCard& stored, const Card& replayed) {
    return stored.state() == replayed.state &&
           std::abs(stored.stability() - replayed.stability) <= kScheduleTolerance &&
           std::abs(stored.difficulty() - replayed.difficulty) <= kScheduleTolerance &&
           stored.reps() == replayed.reps && stored.lapses() == replayed.lapses &&
           stored.elapsedDays() == replayed.elapsedDays && stored.scheduledDays() == replayed.scheduledDays &&
           stored.nextReview() == replayed.due && stored.lastReview() == replayed.lastReview;
}

// A group row as the service sent it, checked.
struct RemoteGroup {
    QString id;
    QString name;
    // The change time; for a deleted group it is also written as the deletion time.
    qint64 time;
    // False when the row came with a deletion time.
    bool live;
};

}  // namespace

// ---- What must be uploaded ----

QCoro::Task<QList<FlashCard>> DatabaseService::getUnsyncedCards() {
    // Read before the worker is involved, so the lambda carries its own copy and does not touch
    // the service's static state. The condition does not test deleted_at, so it holds back no
    // deleted card whose change is still to be uploaded.
    const QString owner = s_currentUid.value_or(kGuestOwner);
    co_return co_await run([owner](SqliteDatabase& db) {
        return database_detail::readCards(db, QStringLiteral("synced = 0 AND owner_id = ?"), {owner}, {});
    });
}

// Reads the cache, not the table, and takes logs in cache order. Until markLogsAsSynced has run
// for a batch, another call returns the same logs again.
QCoro::Task<QList<ReviewLog>> DatabaseService::getUnsyncedLogs() {
    QList<ReviewLog> out;
    for (const ReviewLog& log : logsCache()) {
        if (log.synced()) continue;
        out.append(log);
        if (out.size() == kUploadBatch) break;
    }
    co_return out;
}

QCoro::Task<QList<QVariantMap>> DatabaseService::getAllUnsyncedGroupsData() {
    // Without an open connection there is nothing to ask, and the caller gets an empty list
    // instead of an error.
    if (!s_connection) co_return {};
    co_return co_await run([](SqliteDatabase& db) {
        QList<QVariantMap> out;
        // Deleted groups are included, with their deleted_at, so that a deletion reaches the
        // service as well.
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
        // An id may have left the cache during the wait, and a card already marked needs no new
        // copy.
        if (card && !card->synced()) cache.replace(card->copyWith({.synced = true}));
    }
}

QCoro::Task<void> DatabaseService::markLogsAsSynced(QStringList ids) {
    if (ids.isEmpty()) co_return;
    const quint64 gen = generation();
    co_await updateIds(QStringLiteral("UPDATE cardsrecord SET synced = 1 WHERE id IN ("), ids);
    ensureSameProfile(gen);
    LogCache& cache = mutableLogs();
    for (const QString& id : std::as_const(ids)) {
        const ReviewLog* log = cache.find(id);
        // The cache holds whole logs, so changing the flag means replacing the entry with a
        // rebuilt copy.
        if (log && !log->synced()) cache.replace(withSynced(*log, true));
    }
}

QCoro::Task<void> DatabaseService::markGroupsAsSyncedByUuids(QStringList uuids) {
    if (uuids.isEmpty()) co_return;
    const quint64 gen = generation();
    // The acknowledgement becomes the group's change time.
    const qint64 now = Clock::nowMs();
    // The time is written into the SQL text because updateIds binds nothing but the ids; being a
    // number, it needs no quoting. The same value goes into s_groupUpdatedAt below, so row and
    // cache agree.
    co_await updateIds(QStringLiteral("UPDATE groups SET synced = 1, updated_at = %1 WHERE id IN (").arg(now), uuids);
    ensureSameProfile(gen);
    for (const QString& uuid : std::as_const(uuids)) {
        // The change times are kept by name, so the uuid is translated first. A uuid the map does
        // not know has only its row updated.
        const auto name = s_groupUuidToName.constFind(uuid);
        if (name != s_groupUuidToName.constEnd()) s_groupUpdatedAt.insert(*name, now);
    }
}

QCoro::Task<void> DatabaseService::markLogsAsRanked(QStringList ids) {
    if (ids.isEmpty()) co_return;
    // The cached logs carry no ranked flag.
    co_await updateIds(QStringLiteral("UPDATE cardsrecord SET ranked = 1 WHERE id IN ("), ids);
}

// Has no WHERE clause: logs not yet uploaded are flagged too.
QCoro::Task<void> DatabaseService::markAllLogsRanked() {
    co_await run([](SqliteDatabase& db) { db.execute(QStringLiteral("UPDATE cardsrecord SET ranked = 1")); });
}

// ---- What the service sent ----

QCoro::Task<void> DatabaseService::bulkUpsertCards(QList<FlashCard> cards) {
    co_await addCardsBulk(std::move(cards), ConflictAlgorithm::replace);
}

// Writes the rows in one transaction, then the cache, then tells the listeners. An empty list
// skips the writing but still raises the notifier.
QCoro::Task<void> DatabaseService::bulkUpsertLogs(QList<ReviewLog> logs) {
    if (!logs.isEmpty()) {
        const quint64 gen = generation();
        // Whether each id already had a row: only those need a look-up in the cache.
        const QList<bool> existed = co_await run([logs](SqliteDatabase& db) {
            QList<bool> out(logs.size(), false);
            // This one list gives both the column order and the binding order of the insert, which
            // keeps values and columns matched.
            const QStringList& keys = ReviewLog::rowKeys();
            SqliteStatement exists(db, QStringLiteral("SELECT 1 FROM cardsrecord WHERE id = ?"));
            SqliteStatement insert(db, QStringLiteral("INSERT OR REPLACE INTO cardsrecord (%1) VALUES (%2)")
                                           .arg(keys.join(QStringLiteral(", ")), placeholders(keys.size())));
            db.transaction([&] {
                for (qsizetype i = 0; i < logs.size(); ++i) {
                    const QVariantMap row = logs.at(i).toMap();
                    exists.reset();
                    exists.bind(1, logs.at(i).id());
                    // Must come before the insert, after which every id would have a row. If a new
                    // id appears twice in the list, the first gives false and the second true, so
                    // the second put replaces the first entry instead of adding another.
                    out[i] = exists.step();
                    insert.reset();
                    // SQLite numbers parameters from 1, so key 0 goes to parameter 1.
                    for (qsizetype k = 0; k < keys.size(); ++k) insert.bind(static_cast<int>(k + 1), row.value(keys.at(k)));
                    insert.step();
                }
            });
            return out;
        });
        ensureSameProfile(gen);
        LogCache& cache = mutableLogs();
        for (qsizetype i = 0; i < logs.size(); ++i) cache.put(logs.at(i), existed.at(i));
    }
    logsNotifier().raise();
}

QCoro::Task<void> DatabaseService::upsertGroupsFromRemote(QList<QVariantMap> rows) {
    using namespace RecordValues;
    if (rows.isEmpty()) co_return;
    const qint64 now = Clock::nowMs();
    // Rows are checked first and written together; a row that cannot be read stops the list
    // there, and the rows before it are still applied.
    QList<RemoteGroup> groups;
    // Held back instead of thrown at once, so that the rows already accepted can be written first;
    // it is rethrown after the database and the maps are updated.
    std::exception_ptr failure;
    for (const QVariantMap& row : std::as_const(rows)) {
        const QVariant id = entry(row, QStringLiteral("id"));
        const QVariant name = entry(row, QStringLiteral("name"));
        // A row without an id or a name is passed over and does not stop the list.
        if (isNull(id) || isNull(name)) continue;
        const QString trimmed = name.toString().trimmed();
        // Names are stored trimmed: " Verbs " becomes "Verbs", and a name of spaces alone is
        // skipped like a missing one.
        if (trimmed.isEmpty()) continue;
        // The fallback for a missing or null time and for text that parseIsoInstant cannot read.
        // An integer is taken as it is; any other type ends the loop with an error.
        qint64 time = now;
        const QVariant updatedAt = entry(row, QStringLiteral("updated_at"));
        if (!isNull(updatedAt)) {
            if (isInteger(updatedAt)) {
                time = updatedAt.toLongLong();
            } else if (updatedAt.typeId() == QMetaType::QString) {
                time = parseIsoInstant(updatedAt.toString()).value_or(now);
            } else {
                failure = std::make_exception_ptr(
                    TypeError(QStringLiteral("Group \"updated_at\" must be an integer or a date-time text")));
                break;
            }
        }
        groups.append({id.toString(), trimmed, time, isNull(entry(row, QStringLiteral("deleted_at")))});
    }
    if (!groups.isEmpty()) {
        const quint64 gen = generation();
        co_await run([groups](SqliteDatabase& db) {
            db.transaction([&] {
                // Writes deleted_at as NULL, so a group deleted here comes back when the service
                // sends it as live.
                SqliteStatement live(db, QStringLiteral("INSERT OR REPLACE INTO groups (id, owner_id, name, deleted_at, "
                                                        "updated_at, synced) VALUES (?, 0, ?, NULL, ?, 1)"));
                // An update only: a deletion for a group this profile never had matches no row and
                // adds none.
                SqliteStatement gone(
                    db, QStringLiteral("UPDATE groups SET deleted_at = ?, updated_at = ?, synced = 1 WHERE id = ?"));
                for (const RemoteGroup& group : groups) {
                    SqliteStatement& stmt = group.live ? live : gone;
                    stmt.reset();
                    // The values follow the placeholders of the chosen statement: id, name, time
                    // for a live group, but deletion time, change time, id for a deleted one.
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
                putGroup(group.name, group.id);
                s_deletedGroupUuids.remove(group.id);
                // A known name keeps its place in the user's order; a new one goes to the end. The
                // order is saved once after the loop, and only if something was added.
                if (!s_groupOrder.contains(group.name)) {
                    s_groupOrder.append(group.name);
                    orderChanged = true;
                }
            } else {
                if (s_groupNameToUuid.remove(group.name) > 0) s_groupNames.removeOne(group.name);
                s_groupUuidToName.remove(group.id);
                s_deletedGroupUuids.insert(group.id);
            }
        }
        if (orderChanged) co_await persistGroupOrder();
    }
    if (failure) std::rethrow_exception(failure);
    groupsNotifier().raise();
}

// ---- Removing cards and logs ----

QCoro::Task<qsizetype> DatabaseService::pruneOrphanLogs(QStringList ids) {
    if (ids.isEmpty()) co_return 0;
    LogCache& logs = mutableLogs();
    // The card is looked up without testing its deletion mark, so a card still cached as deleted
    // keeps its logs.
    const CardCache& cards = mutableCards();
    // Only logs whose card is gone from the cache; the others stay queued for upload.
    QSet<QString> orphans;
    // Ids not in the log cache are ignored, and the set drops repeats, so the returned count is of
    // distinct logs.
    for (const QString& id : std::as_const(ids)) {
        const ReviewLog* log = logs.find(id);
        if (log && !cards.find(log->cardId())) orphans.insert(id);
    }
    if (orphans.isEmpty()) co_return 0;
    const quint64 gen = generation();
    co_await updateIds(QStringLiteral("DELETE FROM cardsrecord WHERE id IN ("), QStringList(orphans.begin(), orphans.end()));
    ensureSameProfile(gen);
    mutableLogs().removeIf([&orphans](const ReviewLog& log) { return orphans.contains(log.id()); });
    logsNotifier().raise();
    qDebug().noquote() << QStringLiteral("[DatabaseService] Pruned %1 orphan review logs").arg(orphans.size());
    co_return orphans.size();
}

QCoro::Task<void> DatabaseService::removeCardPermanently(QString id) {
    const quint64 gen = generation();
    // Copied here so that the worker does not read the service's static flag.
    const bool fts = s_ftsAvailable;
    // The number of log rows deleted: the log cache mirrors the table, so none means no walk.
    const int deletedLogs = co_await runWithFts([id, fts](SqliteDatabase& db, FtsRowIndex& rows) {
        int n = 0;
        // Logs, card and full-text rows go in one transaction, so a failure cannot leave logs or
        // search hits for a card that is gone.
        cardTransaction(db, rows, [&] {
            n = db.execute(QStringLiteral("DELETE FROM cardsrecord WHERE card_id = ?"), {id});
            db.execute(QStringLiteral("DELETE FROM cards WHERE id = ?"), {id});
            if (fts) rows.remove(db, id);
        });
        return n;
    });
    ensureSameProfile(gen);
    mutableCards().remove({id});
    const QStringView card(id);
    const qsizetype logs = deletedLogs == 0 ? 0 : mutableLogs().removeIf([card](const ReviewLog& log) {
        return QStringView(log.cardId()) == card;
    });
    // Log listeners are told only if a cached log went; card listeners are told in any case.
    if (logs > 0) logsNotifier().raise();
    cardsNotifier().raise();
}

// ---- Rebuilding schedules from the review logs ----

QCoro::Task<void> DatabaseService::recalculateAllCardsFromLogs(std::optional<QSet<QString>> cardIds) {
    const FSRSScheduler scheduler = FSRSScheduler::fromSettings();
    const quint64 gen = generation();

    // The selected live cards in cache order, each with a slot for its ratings.
    QStringList selected;
    QHash<QString, int> slotOf;
    slotOf.reserve(cardIds ? cardIds->size() : cardsCache().size());
    for (const FlashCard& card : cardsCache()) {
        // Skipping a repeated id keeps slot numbers equal to positions in `selected`, on which the
        // arrays below rely.
        if (card.deletedAt() || (cardIds && !cardIds->contains(card.id())) || slotOf.contains(card.id())) continue;
        slotOf.insert(card.id(), static_cast<int>(selected.size()));
        selected.append(card.id());
    }
    if (selected.isEmpty()) co_return;

    // Each card's ratings side by side, found with one pass over the log cache.
    const QList<ReviewLog>& logs = logsCache();
    // Remembers each log's slot, -1 for a card not selected, so the second pass needs no hash
    // look-up.
    std::vector<int> logSlot(static_cast<size_t>(logs.size()));
    std::vector<qsizetype> start(static_cast<size_t>(selected.size()) + 1, 0);
    for (qsizetype i = 0; i < logs.size(); ++i) {
        const auto it = slotOf.constFind(logs.at(i).cardId());
        const int slot = it == slotOf.constEnd() ? -1 : *it;
        logSlot[static_cast<size_t>(i)] = slot;
        // Counts go one place to the right, so that the running sum below turns them into start
        // positions.
        if (slot >= 0) ++start[static_cast<size_t>(slot) + 1];
    }
    // For three cards with 2, 0 and 3 logs, start goes from 0, 2, 0, 3 to 0, 2, 2, 5. Card s owns
    // the ratings from start[s] up to, not including, start[s + 1]; the second card's range, 2 to
    // 2, is empty.
    for (size_t s = 1; s < start.size(); ++s) start[s] += start[s - 1];
    std::vector<Rated> rated(static_cast<size_t>(start.back()));
    {
        // A moving copy of the start positions; `start` itself must stay intact for the replay
        // loop. The ratings are copied out of the log cache before the first await, so later cache
        // changes cannot disturb them.
        std::vector<qsizetype> next(start.begin(), start.end() - 1);
        for (qsizetype i = 0; i < logs.size(); ++i) {
            const int slot = logSlot[static_cast<size_t>(i)];
            if (slot < 0) continue;
            rated[static_cast<size_t>(next[static_cast<size_t>(slot)]++)] = {logs.at(i).reviewedAt(), logs.at(i).rating()};
        }
    }
    logSlot = {};

    // Cards that were synced and are rewritten here end synced again with their new schedule.
    // A synced card the replay leaves alone already has that state in its row and the cache.
    QStringList resync;
    for (qsizetype s = 0; s < selected.size(); ++s) {
        const qsizetype from = start[static_cast<size_t>(s)];
        const qsizetype to = start[static_cast<size_t>(s) + 1];
        // A card without logs keeps its stored schedule, as there is nothing to replay.
        if (from == to) continue;
        const Card replayed = replay(scheduler, rated.data() + from, rated.data() + to);
        ensureSameProfile(gen);
        // Read again: earlier rewrites awaited the worker, and the card may have changed since.
        const FlashCard* card = mutableCards().find(selected.at(s));
        if (!card || card->deletedAt() || sameSchedule(*card, replayed)) continue;
        // Noted before the await, after which the pointer into the cache can no longer be relied
        // on. A card with changes still to upload is left out of `resync`, so those changes stay
        // queued.
        const bool wasSynced = card->synced();
        FlashCard rewritten = card->copyWith({
            .reps = replayed.reps,
            .stability = replayed.stability,
            .difficulty = replayed.difficulty,
            .elapsedDays = replayed.elapsedDays,
            .scheduledDays = replayed.scheduledDays,
            .lapses = replayed.lapses,
            .state = replayed.state,
            .nextReview = replayed.due,
            .lastReview = replayed.lastReview,
        });
        co_await updateCard(std::move(rewritten));
        if (wasSynced) resync.append(selected.at(s));
    }
    ensureSameProfile(gen);
    if (!resync.isEmpty()) co_await markCardsAsSynced(resync);
}

// ---- Resets and wipe ----

QCoro::Task<void> DatabaseService::resetLogsSyncStatus() {
    LogCache& cache = mutableLogs();
    if (cache.logs().isEmpty()) co_return;
    QList<ReviewLog> unsynced;
    QStringList ids;
    unsynced.reserve(cache.logs().size());
    ids.reserve(cache.logs().size());
    for (const ReviewLog& log : cache.logs()) {
        // Each log's id is collected, even if the cache already has it unsynced, so the table ends
        // up matching the cache.
        unsynced.append(log.synced() ? withSynced(log, false) : log);
        ids.append(log.id());
    }
    // The cache goes first: a failing statement leaves the rows flagged until the next open.
    cache.reset(std::move(unsynced));
    co_await updateIds(QStringLiteral("UPDATE cardsrecord SET synced = 0 WHERE id IN ("), ids);
}

// Covers cards only; logs and groups have resets of their own. The table is updated in one
// statement and the cache replaced as a whole.
QCoro::Task<void> DatabaseService::resetAllSyncStatus() {
    const quint64 gen = generation();
    co_await run([](SqliteDatabase& db) { db.execute(QStringLiteral("UPDATE cards SET synced = 0")); });
    ensureSameProfile(gen);
    QList<FlashCard> unsynced;
    unsynced.reserve(cardsCache().size());
    for (const FlashCard& card : cardsCache()) unsynced.append(card.synced() ? card.copyWith({.synced = false}) : card);
    mutableCards().reset(std::move(unsynced));
}

// Needs no cache step, because getAllUnsyncedGroupsData reads the flag from the table.
QCoro::Task<void> DatabaseService::resetGroupsSyncStatus() {
    co_await run([](SqliteDatabase& db) { db.execute(QStringLiteral("UPDATE groups SET synced = 0")); });
}

QCoro::Task<void> DatabaseService::clearAllCardData() {
    const quint64 gen = generation();
    const bool fts = s_ftsAvailable;
    const qint64 now = Clock::nowMs();
    co_await runWithFts([fts, now](SqliteDatabase& db, FtsRowIndex& rows) {
        // The default group is put back in the transaction that empties the tables, so the profile
        // is never stored without it. Its synced = 0 queues it for the next group upload.
        cardTransaction(db, rows, [&] {
            db.execute(QStringLiteral("DELETE FROM cardsrecord"));
            db.execute(QStringLiteral("DELETE FROM groups"));
            db.execute(QStringLiteral("DELETE FROM cards"));
            if (fts) db.execute(QStringLiteral("DELETE FROM cards_fts"));
            db.execute(QStringLiteral("INSERT INTO groups (id, owner_id, name, deleted_at, updated_at, synced) "
                                      "VALUES (?, 0, ?, NULL, ?, 0)"),
                       {kDefaultGroupId, kDefaultGroupName, now});
        });
        // The index rows were deleted by plain SQL, so the row map still lists rowids that are
        // gone and has to be read anew.
        rows.invalidate();
    });
    ensureSameProfile(gen);
    clearCaches();
    // The group state is set by hand to match the single row just inserted, then the order is
    // saved and the caches are loaded, all before any listener is told.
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
        // Makes sure the row exists, since the update below would silently change nothing for an
        // unknown uid. The update then sets the totals and does not add to them: a stored 300 and
        // a given 120 leave 120.
        db.execute(QStringLiteral("INSERT OR IGNORE INTO users (id, totalduration, totalreviews) VALUES (?, 0, 0)"),
                   {uid});
        db.execute(QStringLiteral("UPDATE users SET totalduration = ?, totalreviews = ? WHERE id = ?"),
                   {totalDuration, totalReviews, uid});
    });
}
