#include <QCoro/QCoroTimer>
#include <QDeadlineTimer>
#include <QScopeGuard>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "models/review_log.h"
#include "storage/app_path_provider.h"
#include "storage/card_cache_growth.h"
#include "storage/database_detail.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "storage/media_service.h"
#include "storage/tuning.h"
#include "utils/clock.h"
#include "utils/off_main_thread.h"

using database_detail::ensureSameProfile;

namespace {

const QString kGuestOwner = QString::fromLatin1(AppPathProvider::kGuestUid);
constexpr qsizetype kBulkBatch = 500;

constexpr int kRowColumnCount = 18;

// Column `column` of the row form (the order of kCardColumns), handed to `to` as text,
// integer, real or null. The one place that knows which field goes where.
template <typename To>
void cardColumn(const FlashCard& card, int column, To& to) {
    const auto optional = [&to](const std::optional<qint64>& value) {
        if (value) {
            to.integer(*value);
        } else {
            to.null();
        }
    };
    switch (column) {
        case 0:
            to.text(card.id());
            break;
        case 1:
            if (card.ownerId()) {
                to.text(*card.ownerId());
            } else {
                to.null();
            }
            break;
        case 2:
            to.text(card.front());
            break;
        case 3:
            to.text(card.back());
            break;
        case 4:
            to.text(card.groupId());
            break;
        case 5:
            to.integer(card.reps());
            break;
        case 6:
            to.real(card.stability());
            break;
        case 7:
            to.real(card.difficulty());
            break;
        case 8:
            to.integer(card.elapsedDays());
            break;
        case 9:
            to.integer(card.scheduledDays());
            break;
        case 10:
            to.integer(card.lapses());
            break;
        case 11:
            to.integer(card.state());
            break;
        case 12:
            to.integer(card.nextReview());
            break;
        case 13:
            to.integer(card.createdAt());
            break;
        case 14:
            to.integer(card.updatedAt());
            break;
        case 15:
            optional(card.lastReview());
            break;
        case 16:
            optional(card.deletedAt());
            break;
        default:
            to.integer(card.synced() ? 1 : 0);
            break;
    }
}

// The row form, bound from `first` on in column order. Bound by type: a bulk write binds
// eighteen values for each of thousands of rows.
void bindCardRow(SqliteStatement& stmt, const FlashCard& card, int first = 1) {
    struct Binder {
        SqliteStatement& stmt;
        int index;
        void text(const QString& value) { stmt.bindText(index, value); }
        void integer(qint64 value) { stmt.bindInt64(index, value); }
        void real(double value) { stmt.bindDouble(index, value); }
        void null() { stmt.bindNull(index); }
    };
    for (int column = 0; column < kRowColumnCount; ++column) {
        Binder binder{stmt, first + column};
        cardColumn(card, column, binder);
    }
}

QString insertCardSql(ConflictAlgorithm conflict) {
    QStringList marks;
    for (int i = 0; i < kRowColumnCount; ++i) marks.append(QStringLiteral("?"));
    return QStringLiteral("INSERT OR %1 INTO cards (%2) VALUES (%3)")
        .arg(conflict == ConflictAlgorithm::replace ? QLatin1String("REPLACE") : QLatin1String("IGNORE"),
             QLatin1String(database_detail::kCardColumns), marks.join(QLatin1Char(',')));
}

QString updateCardSql() {
    QStringList sets;
    for (const QString& column : QString::fromLatin1(database_detail::kCardColumns).split(QStringLiteral(", ")))
        sets.append(column + QStringLiteral(" = ?"));
    return QStringLiteral("UPDATE cards SET %1 WHERE id = ?").arg(sets.join(QStringLiteral(", ")));
}

int changes(SqliteDatabase& db) { return sqlite3_changes(db.handle()); }

// A card to move: from the cache, or (not cached) looked up in the table by the worker.
struct MoveTarget {
    QString id;
    bool cached = false;
    QString front;
    QString back;
    bool live = true;
};

// Worker side of a move, inside the caller's transaction.
void moveRows(SqliteDatabase& db, FtsRowIndex& fts, const QList<MoveTarget>& targets, const QString& groupId,
              const QString& groupName, qint64 timeMs, bool ftsAvailable) {
    SqliteStatement update(db, QStringLiteral("UPDATE cards SET group_id = ?, updated_at = MAX(?, updated_at + 1), synced = 0 WHERE id = ?"));
    SqliteStatement lookup(db, QStringLiteral("SELECT front, back FROM cards WHERE id = ? AND deleted_at IS NULL"));
    struct Moved {
        QString id, front, back;
    };
    QStringList touched;
    QList<Moved> indexed;
    for (const MoveTarget& target : targets) {
        QString front = target.front;
        QString back = target.back;
        if (!target.cached) {
            lookup.reset();
            lookup.bind(1, target.id);
            if (!lookup.step()) continue;  // no such card
            front = lookup.text(0);
            back = lookup.text(1);
        }
        update.reset();
        update.bindAll({groupId, timeMs, target.id});
        update.step();
        touched.append(target.id);
        // The index holds live cards only.
        if (changes(db) > 0 && target.live) indexed.append({target.id, front, back});
    }
    if (!ftsAvailable) return;
    fts.remove(db, touched);
    for (const Moved& card : std::as_const(indexed)) fts.insert(db, card.id, card.front, card.back, groupName);
}

// Worker side of a soft delete, inside the caller's transaction.
void softDeleteRows(SqliteDatabase& db, FtsRowIndex& fts, const QStringList& ids, qint64 timeMs, bool ftsAvailable) {
    const qsizetype chunk = db.idsPerStatement(1);
    for (qsizetype from = 0; from < ids.size(); from += chunk) {
        const QStringList part = ids.mid(from, chunk);
        QVariantList params{timeMs};
        for (const QString& id : part) params.append(id);
        db.execute(QStringLiteral("UPDATE cards SET deleted_at = ?, synced = 0 WHERE id IN (%1)")
                       .arg(SqliteDatabase::placeholders(part.size())),
                   params);
    }
    if (ftsAvailable) fts.remove(db, ids);
}

// The cached copies of soft-deleted cards, once their rows are written.
void markDeletedInCache(CardCache& cache, const QStringList& ids, qint64 timeMs) {
    for (const QString& id : ids) {
        if (const FlashCard* cached = cache.find(id))
            cache.replace(cached->copyWith({.deletedAt = timeMs, .synced = false}));
    }
}

// The group's row marked deleted, inside the caller's transaction. The row is best effort:
// the cards' change goes ahead without it.
void markGroupRowDeleted(SqliteDatabase& db, const QString& uuid, qint64 timeMs) {
    try {
        db.execute(QStringLiteral("UPDATE groups SET deleted_at = ?, updated_at = MAX(?, updated_at + 1), synced = 0 WHERE id = ?"),
                   {timeMs, timeMs, uuid});
    } catch (const SqliteError&) {
        if (!db.inTransaction()) throw;
    }
}

// Both sides share one time budget for their web images, however many they name.
QCoro::Task<FlashCard> withLocalImages(FlashCard card, ImagePass pass) {
    const QString front = co_await MediaService::downloadMarkdownImages(card.front(), pass);
    const QString back = co_await MediaService::downloadMarkdownImages(card.back(), pass);
    co_return card.copyWith({.front = front, .back = back});
}

// Whether the downloader could find an image reference ("![...](...)") in the text.
bool mayNameImage(const QString& text) { return text.contains(QLatin1StringView("![")); }

using database_detail::PragmaWhileAlive;

// Cards written at once from which a write gets a larger page cache (up to the second bound),
// and its size in KiB. With SQLite's 2 MB the random ids of a large write into a large profile
// spill the id index's pages to the log before its commit and read them back.
constexpr qsizetype kCardsForLargeCache = 2000;
constexpr qsizetype kCardsForLargeCacheAtMost = 200'000;
constexpr int kLargeCacheKib = 64 * 1024;

// No automatic checkpoint while it lives: a run of bulk writes that do not wait for the disk
// would otherwise copy the log back (and wait for the disk) at most of its commits; the
// run's flush copies each page once.
struct NoAutoCheckpoint : PragmaWhileAlive {
    explicit NoAutoCheckpoint(SqliteDatabase& db) : PragmaWhileAlive(db, "wal_autocheckpoint", 0) {}
};

// Inserts or replaces the log's row; whether a row with its id existed before.
void writeLogRow(SqliteDatabase& db, const QVariantMap& row) {
    QVariantList params;
    for (const QString& key : ReviewLog::rowKeys()) params.append(row.value(key));
    db.execute(database_detail::upsertLogSql(), params);
}

}  // namespace

namespace database_detail {

qint64 pragmaValue(SqliteDatabase& db, const char* name) {
    return db.scalar(QStringLiteral("PRAGMA %1").arg(QLatin1String(name))).toLongLong();
}

void setPragma(SqliteDatabase& db, const char* name, qint64 value) {
    db.exec(QStringLiteral("PRAGMA %1=%2").arg(QLatin1String(name)).arg(value));
}

PragmaWhileAlive::PragmaWhileAlive(SqliteDatabase& db, const char* name, qint64 value, Change change)
    : m_db(db), m_name(name), m_old(pragmaValue(db, name)) {
    if (change == Change::set) setPragma(db, name, value);
}

PragmaWhileAlive::~PragmaWhileAlive() {
    const QByteArray restore = "PRAGMA " + m_name + '=' + QByteArray::number(m_old);
    sqlite3_exec(m_db.handle(), restore.constData(), nullptr, nullptr, nullptr);
}

}  // namespace database_detail

namespace {

// What a card takes from the open profile when it is saved; read on the main thread, so that
// cards can be prepared on other threads.
struct SaveContext {
    QString ownerId;
    QHash<QString, QString> groupNames;
    qint64 now = 0;
};

// `previousUpdatedAt` is the change time of the cached card with its id, or 0.
FlashCard preparedWith(const FlashCard& card, qint64 previousUpdatedAt, const SaveContext& context) {
    const QString groupId = card.groupId().isEmpty() ? kDefaultGroupId : card.groupId();
    const QString front = card.front().trimmed().normalized(QString::NormalizationForm_C);
    const QString back = card.back().trimmed().normalized(QString::NormalizationForm_C);
    if (front.isEmpty() && back.isEmpty()) throw ArgumentError(QStringLiteral("Card must have at least front text"));
    return card.copyWith({
        .id = card.id().isEmpty() ? FlashCard::generateId() : card.id(),
        .ownerId = context.ownerId,
        .front = front,
        .back = back,
        .groupId = groupId,
        .group = context.groupNames.value(groupId, DatabaseService::kDefaultGroupName),
        // A rewrite always moves the change time on, so a push can tell its row was left alone.
        .updatedAt = std::max(context.now, previousUpdatedAt + 1),
        .synced = false,
    });
}

}  // namespace

FlashCard DatabaseService::prepareForSave(const FlashCard& card) {
    const CardCache& cache = mutableCards();
    const FlashCard* previous = card.id().isEmpty() || cache.isEmpty() ? nullptr : cache.find(card.id());
    return preparedWith(card, previous ? previous->updatedAt() : 0,
                        {s_currentUid.value_or(kGuestOwner), s_groupUuidToName, Clock::nowMs()});
}

void DatabaseService::notifyDataChanged() {
    if (!syncInProgress && dataChangedCallback) dataChangedCallback();
}

// ---- Readers ----

QCoro::Task<QList<FlashCard>> DatabaseService::getAllCards() {
    if (!s_groupCacheLoaded) co_return {};
    const CardCache& cache = mutableCards();
    if (!cache.isEmpty()) {
        const QList<FlashCard>& cards = cache.cards();
        const auto firstDeleted =
            std::find_if(cards.cbegin(), cards.cend(), [](const FlashCard& card) { return card.deletedAt().has_value(); });
        // Without deleted cards the answer is the cache itself, shared rather than copied.
        if (firstDeleted == cards.cend()) co_return cards;
        QList<FlashCard> live;
        live.reserve(cache.size());
        live.append(cards.cbegin(), firstDeleted);
        for (auto it = firstDeleted; it != cards.cend(); ++it) {
            if (!it->deletedAt()) live.append(*it);
        }
        co_return live;
    }
    const QHash<QString, QString> names = s_groupUuidToName;
    co_return co_await run([names](SqliteDatabase& db) {
        return DatabaseService::readCards(db, QStringLiteral("deleted_at IS NULL"), {}, names);
    });
}

QCoro::Task<qsizetype> DatabaseService::getTotalCardsCount() { co_return (co_await getAllCards()).size(); }

QCoro::Task<std::optional<FlashCard>> DatabaseService::getCard(QString id) {
    const CardCache& cache = mutableCards();
    if (!cache.isEmpty()) {
        if (const FlashCard* card = cache.find(id)) co_return *card;
    }
    const QHash<QString, QString> names = s_groupUuidToName;
    const QList<FlashCard> rows = co_await run([names, id](SqliteDatabase& db) {
        return DatabaseService::readCards(db, QStringLiteral("id = ? AND deleted_at IS NULL"), {id}, names);
    });
    if (rows.isEmpty()) co_return std::nullopt;
    co_return rows.first();
}

QCoro::Task<QList<FlashCard>> DatabaseService::fetchCardsByIds(QStringList ids) {
    if (ids.isEmpty() || !s_connection) co_return {};
    const QHash<QString, QString> names = s_groupUuidToName;
    co_return co_await run([names, ids](SqliteDatabase& db) {
        QList<FlashCard> out;
        const qsizetype chunk = db.idsPerStatement(0);
        for (qsizetype from = 0; from < ids.size(); from += chunk) {
            const QStringList part = ids.mid(from, chunk);
            // "+" keeps SQLite on the primary key: with the deletion index it read the whole table.
            out += DatabaseService::readCards(
                db, QStringLiteral("id IN (%1) AND +deleted_at IS NULL").arg(SqliteDatabase::placeholders(part.size())),
                QVariantList(part.begin(), part.end()), names);
        }
        return out;
    });
}

QList<FlashCard> DatabaseService::getCardsByGroup(const QString& group) {
    QList<FlashCard> out;
    forEachCardInGroup(group, [&out](const FlashCard& card) { out.append(card); });
    return out;
}

void DatabaseService::forEachCardInGroup(const QString& group, const std::function<void(const FlashCard&)>& visit) {
    const QString uuid = s_groupNameToUuid.value(group, group);
    for (const FlashCard& card : cardsCache()) {
        if (card.groupId() == uuid && !card.deletedAt()) visit(card);
    }
}

QList<FlashCard> DatabaseService::getCachedCards(const QStringList& ids) {
    const CardCache& cache = mutableCards();
    if (cache.isEmpty()) return {};
    QList<FlashCard> out;
    out.reserve(ids.size());
    for (const QString& id : ids) {
        const FlashCard* card = cache.find(id);
        if (card && !card->deletedAt()) out.append(*card);
    }
    return out;
}

qsizetype DatabaseService::getCardsCountInGroup(const QString& group) {
    const QString uuid = s_groupNameToUuid.value(group, group);
    return std::count_if(cardsCache().cbegin(), cardsCache().cend(),
                         [&uuid](const FlashCard& c) { return c.groupId() == uuid && !c.deletedAt(); });
}

DatabaseService::GroupCardCounts DatabaseService::getGroupCardCounts() {
    // Cards of one group mostly share one group id text: it is looked up by its address, and
    // by its value only the first time an address is met (nothing changes the texts meanwhile).
    QHash<QString, qsizetype> slotById;
    QHash<const QChar*, qsizetype> slotByText;
    std::vector<qsizetype> perSlot;
    GroupCardCounts counts;
    for (const FlashCard& card : cardsCache()) {
        if (card.deletedAt()) continue;
        const QString& groupId = card.groupId();
        auto slot = slotByText.constFind(groupId.constData());
        if (slot == slotByText.constEnd()) {
            auto byId = slotById.constFind(groupId);
            if (byId == slotById.constEnd()) {
                byId = slotById.insert(groupId, qsizetype(perSlot.size()));
                perSlot.push_back(0);
            }
            slot = slotByText.insert(groupId.constData(), *byId);
        }
        ++perSlot[size_t(*slot)];
        ++counts.total;
    }
    counts.byName.reserve(s_groupNameToUuid.size());
    for (auto it = s_groupNameToUuid.cbegin(); it != s_groupNameToUuid.cend(); ++it) {
        const auto slot = slotById.constFind(it.value());
        counts.byName.insert(it.key(), slot == slotById.constEnd() ? 0 : perSlot[size_t(*slot)]);
    }
    return counts;
}

QCoro::Task<QList<FlashCard>> DatabaseService::getRecentAddedCards() {
    // The two newest in one pass: the panel asks after every change, and the cache is large.
    constexpr qsizetype kRecent = 2;
    std::array<const FlashCard*, kRecent> newest{};
    for (const FlashCard& card : cardsCache()) {
        if (card.deletedAt()) continue;
        for (qsizetype i = 0; i < kRecent; ++i) {
            if (!newest[i] || card.createdAt() > newest[i]->createdAt()) {
                std::move_backward(newest.begin() + i, newest.end() - 1, newest.end());
                newest[i] = &card;
                break;
            }
        }
    }
    QList<FlashCard> out;
    for (const FlashCard* card : newest) {
        if (card) out.append(*card);
    }
    co_return out;
}

QCoro::Task<QList<ReviewLog>> DatabaseService::getCardRecord(std::optional<QString> cardId, CardRecordFilter filter) {
    if (!s_connection) co_return {};
    QStringList conditions;
    QVariantList params;
    if (cardId) {
        conditions.append(QStringLiteral("card_id = ?"));
        params.append(*cardId);
    }
    if (filter.since) {
        conditions.append(QStringLiteral("reviewed_at >= ?"));
        params.append(*filter.since);
    }
    if (filter.until) {
        conditions.append(QStringLiteral("reviewed_at <= ?"));
        params.append(*filter.until);
    }
    QString tail = conditions.isEmpty() ? QString() : QStringLiteral("WHERE ") + conditions.join(QStringLiteral(" AND "));
    // Newest first; equal times keep table order.
    tail += QStringLiteral(" ORDER BY reviewed_at DESC, rowid");
    if (filter.limit) {
        tail += QStringLiteral(" LIMIT ?");
        params.append(std::max<qint64>(0, *filter.limit));
    }
    co_return co_await run([tail, params](SqliteDatabase& db) { return DatabaseService::readLogs(db, tail, params); });
}

QCoro::Task<QList<ReviewLog>> DatabaseService::getAllLogs() {
    if (!s_connection) co_return {};
    co_return co_await run([](SqliteDatabase& db) { return DatabaseService::readLogs(db, QStringLiteral("ORDER BY rowid")); });
}

// ---- Writers ----

QCoro::Task<void> DatabaseService::addCard(FlashCard card, std::optional<ImagePass> images) {
    // Taken before the images are awaited: the card belongs to the profile open now.
    const quint64 gen = generation();
    const FlashCard localised =
        co_await withLocalImages(std::move(card), images.value_or(MediaService::instance().imageDeadline()));
    ensureSameProfile(gen);
    const FlashCard prepared = prepareForSave(localised);
    const bool fts = s_ftsAvailable;
    co_await runWithFtsIn(gen, [prepared, fts](SqliteDatabase& db, FtsRowIndex& rows) {
        cardTransaction(db, rows, [&] {
            SqliteStatement insert(db, insertCardSql(ConflictAlgorithm::replace));
            bindCardRow(insert, prepared);
            insert.step();
            if (!fts) return;
            rows.remove(db, prepared.id());
            if (!prepared.deletedAt())
                rows.insert(db, prepared.id(), prepared.front(), prepared.back(), prepared.group());
        });
    });
    ensureSameProfile(gen);
    mutableCards().put(prepared);
    cardsNotifier().raise();
    notifyDataChanged();
}

namespace {

// The stored card with the writer's changes: each field the writer changed (compared with
// the copy it started from) comes from `prepared`, every other field from `stored`.
FlashCard mergeChanges(const FlashCard& stored, const FlashCard& base, const FlashCard& mine,
                       const FlashCard& prepared, const QHash<QString, QString>& groupNames) {
    auto pick = [&](auto field) {
        return std::invoke(field, mine) != std::invoke(field, base) ? std::invoke(field, prepared)
                                                                     : std::invoke(field, stored);
    };
    const QString groupId = pick(&FlashCard::groupId);
    return FlashCard({
        .id = stored.id(),
        .ownerId = prepared.ownerId(),
        .front = pick(&FlashCard::front),
        .back = pick(&FlashCard::back),
        .groupId = groupId,
        .group = groupNames.value(groupId, DatabaseService::kDefaultGroupName),
        .reps = pick(&FlashCard::reps),
        .stability = pick(&FlashCard::stability),
        .difficulty = pick(&FlashCard::difficulty),
        .elapsedDays = pick(&FlashCard::elapsedDays),
        .scheduledDays = pick(&FlashCard::scheduledDays),
        .lapses = pick(&FlashCard::lapses),
        .state = pick(&FlashCard::state),
        .nextReview = pick(&FlashCard::nextReview),
        .createdAt = stored.createdAt(),
        .updatedAt = std::max(prepared.updatedAt(), stored.updatedAt() + 1),
        .lastReview = pick(&FlashCard::lastReview),
        .deletedAt = pick(&FlashCard::deletedAt),
        .synced = false,
    });
}

}  // namespace

QCoro::Task<FlashCard> DatabaseService::updateCard(FlashCard card) {
    co_return co_await saveCard(std::move(card), std::nullopt, std::nullopt);
}

QCoro::Task<FlashCard> DatabaseService::updateCard(FlashCard card, FlashCard base,
                                                   std::optional<ImagePass> images) {
    co_return co_await saveCard(std::move(card), std::nullopt, std::move(base), std::move(images));
}

QCoro::Task<FlashCard> DatabaseService::storeReviewOutcome(FlashCard card, ReviewLog log, std::optional<FlashCard> base) {
    co_return co_await saveCard(std::move(card), std::move(log), std::move(base));
}

QCoro::Task<FlashCard> DatabaseService::saveCard(FlashCard card, std::optional<ReviewLog> log,
                                                 std::optional<FlashCard> base,
                                                 std::optional<ImagePass> images) {
    const quint64 gen = generation();
    const QString oldId = card.id();
    const FlashCard mine = card;
    const FlashCard localised =
        co_await withLocalImages(std::move(card), images.value_or(MediaService::instance().imageDeadline()));
    ensureSameProfile(gen);
    const FlashCard prepared = prepareForSave(localised);
    const QHash<QString, QString> names = s_groupUuidToName;
    const bool fts = s_ftsAvailable;
    const std::optional<QVariantMap> logRow = log ? std::optional<QVariantMap>(log->toMap()) : std::nullopt;
    struct Written {
        FlashCard card;
    };
    const Written written = co_await runWithFtsIn(
        gen, [prepared, mine, base, names, oldId, fts, logRow](SqliteDatabase& db, FtsRowIndex& rows) {
            Written out{prepared};
            cardTransaction(db, rows, [&] {
                FlashCard saved = prepared;
                if (base) {
                    // Against the row as stored now: only what this writer changed replaces it.
                    const QList<FlashCard> found =
                        DatabaseService::readCards(db, QStringLiteral("id = ?"), {base->id()}, names);
                    if (!found.isEmpty()) saved = mergeChanges(found.first(), *base, mine, prepared, names);
                    if (saved.front().isEmpty() && saved.back().isEmpty())
                        throw ArgumentError(QStringLiteral("Card must have at least front text"));
                }
                const QString& newId = saved.id();
                if (newId != oldId) db.execute(QStringLiteral("DELETE FROM cards WHERE id = ?"), {newId});
                SqliteStatement update(db, updateCardSql());
                bindCardRow(update, saved);
                update.bind(kRowColumnCount + 1, oldId);
                update.step();
                const bool changed = changes(db) > 0;
                if (logRow) writeLogRow(db, *logRow);
                out.card = saved;
                if (!fts) return;
                rows.remove(db, oldId);
                if (newId != oldId) rows.remove(db, newId);
                // Only a card that has a row, and is live, has a full-text row.
                if (changed && !saved.deletedAt()) rows.insert(db, newId, saved.front(), saved.back(), saved.group());
            });
            return out;
        });
    ensureSameProfile(gen);
    mutableCards().replace(oldId, written.card);
    cardsNotifier().raise();
    notifyDataChanged();
    if (log) logsNotifier().raise();
    co_return written.card;
}

QCoro::Task<void> DatabaseService::deleteCard(QString id) {
    const qint64 now = Clock::nowMs();
    const bool fts = s_ftsAvailable;
    co_await runWithFts([id, now, fts](SqliteDatabase& db, FtsRowIndex& rows) {
        cardTransaction(db, rows, [&] {
            db.execute(QStringLiteral("UPDATE cards SET deleted_at = ?, synced = 0 WHERE id = ?"), {now, id});
            if (fts) rows.remove(db, id);
        });
    });
    markDeletedInCache(mutableCards(), {id}, now);
    cardsNotifier().raise();
    notifyDataChanged();
}

QCoro::Task<void> DatabaseService::deleteCards(QStringList ids) {
    if (ids.isEmpty()) co_return;
    const qint64 now = Clock::nowMs();
    const bool fts = s_ftsAvailable;
    co_await runWithFts([ids, now, fts](SqliteDatabase& db, FtsRowIndex& rows) {
        cardTransaction(db, rows, [&] { softDeleteRows(db, rows, ids, now, fts); });
    });
    markDeletedInCache(mutableCards(), ids, now);
    cardsNotifier().raise();
    notifyDataChanged();
}

namespace {

// From this many cards a bulk write prepares them on several threads, and the cache takes
// them on a worker while their rows are written: done here, both cost the window a
// noticeable stall and keep the database worker waiting.
constexpr qsizetype kCardsPreparedElsewhere = 2000;
constexpr qsizetype kPrepareThreads = 4;
// A run's writes prepared while an earlier one is stored use fewer threads: the database
// worker and the cache's own work need cores meanwhile.
constexpr qsizetype kPrepareThreadsBehind = 2;
// Cached change times looked up on the main loop between two yields: a few milliseconds.
constexpr qsizetype kLookupsPerYield = 5000;

// Prepares `cards` as prepareForSave would, on `threads` threads. The change times of cards
// saved before come from `previous` (one per card, 0 for none) when given, else from
// `cached`, a copy of the cache with its index.
QCoro::Task<QList<FlashCard>> prepareOnWorkers(QList<FlashCard> cards, const CardCache::Storage& cached,
                                               SaveContext context, QList<qint64> previous = {},
                                               qsizetype threads = kPrepareThreads) {
    const qsizetype slice = (cards.size() + threads - 1) / threads;
    std::vector<QCoro::Task<QList<FlashCard>>> parts;
    for (qsizetype from = 0; from < cards.size(); from += slice) {
        const qsizetype to = std::min(cards.size(), from + slice);
        parts.push_back(offMainThread([cards, list = cached.cards, index = cached.index, previous, context, from,
                                       to]() mutable {
            QList<FlashCard> out;
            out.reserve(to - from);
            for (qsizetype i = from; i < to; ++i) {
                const FlashCard& card = std::as_const(cards).at(i);
                if (!previous.isEmpty()) {
                    out.append(preparedWith(card, previous.at(i), context));
                    continue;
                }
                const auto it = card.cardId().isEmpty() ? index.constEnd() : index.constFind(card.cardId());
                out.append(preparedWith(card, it == index.constEnd() ? 0 : list.at(*it).updatedAt(), context));
            }
            // Let go of the cache before the result is handed over: a copy still shared
            // when the cards are put would make the cache copy itself on the main thread.
            list = {};
            index = {};
            return out;
        }));
    }
    // Every part is awaited, also after one failed: none may outlive what it resumes.
    std::vector<QList<FlashCard>> done;
    std::exception_ptr failure;
    for (QCoro::Task<QList<FlashCard>>& part : parts) {
        try {
            done.push_back(co_await std::move(part));
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    // Joined on a worker, where the cards as given are also let go of: the cards are held
    // in the list itself, so the joined list is fresh memory as large as all of them, which
    // the window's thread would stall on touching.
    co_return co_await offMainThread([done = std::move(done), cards = std::move(cards)]() mutable {
        QList<FlashCard> prepared;
        prepared.reserve(cards.size());
        for (QList<FlashCard>& part : done) {
            for (FlashCard& card : part) prepared.append(std::move(card));
        }
        done = {};
        cards = {};
        return prepared;
    });
}

// Positions of the cards from `from` to `to` whose front or back may name an image.
QList<qsizetype> cardsNamingImages(const QList<FlashCard>& cards, qsizetype from, qsizetype to) {
    QList<qsizetype> out;
    for (qsizetype i = from; i < to; ++i) {
        if (mayNameImage(cards.at(i).front()) || mayNameImage(cards.at(i).back())) out.append(i);
    }
    return out;
}

// The same for the whole list; a long one is looked through on several threads, away from
// the window's: every side is decoded to be searched, a twentieth of a second at 100,000 cards.
QCoro::Task<QList<qsizetype>> cardsNamingImages(const QList<FlashCard>& cards) {
    if (cards.size() < kCardsPreparedElsewhere) co_return cardsNamingImages(cards, 0, cards.size());
    const qsizetype slice = (cards.size() + kPrepareThreads - 1) / kPrepareThreads;
    std::vector<QCoro::Task<QList<qsizetype>>> parts;
    for (qsizetype from = 0; from < cards.size(); from += slice) {
        parts.push_back(offMainThread([cards, from, to = std::min(cards.size(), from + slice)] {
            return cardsNamingImages(cards, from, to);
        }));
    }
    // Every part is awaited, also after one failed: none may outlive what it resumes.
    QList<qsizetype> out;
    std::exception_ptr failure;
    for (QCoro::Task<QList<qsizetype>>& part : parts) {
        try {
            out += co_await std::move(part);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    co_return out;
}

// The cards with their web images fetched into the profile, within one budget for them all.
QCoro::Task<QList<FlashCard>> withBulkImages(QList<FlashCard> cards, quint64 gen,
                                             std::shared_ptr<FailedImageHosts> failedImageHosts) {
    const QDeadlineTimer deadline = MediaService::instance().imageDeadline();
    // Most imported sides name no image: those skip the download pass and its coroutine.
    const QList<qsizetype> naming = co_await cardsNamingImages(cards);
    ensureSameProfile(gen);
    // Keep the interface responsive while a large import is prepared: a yield after so many
    // cards sent for their images.
    qsizetype sinceYield = 0;
    for (const qsizetype i : naming) {
        FlashCard localised =
            co_await withLocalImages(cards.at(i), ImagePass(deadline, {}, failedImageHosts));
        ensureSameProfile(gen);
        cards[i] = std::move(localised);
        if (++sinceYield == kBulkBatch) {
            sinceYield = 0;
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            ensureSameProfile(gen);
        }
    }
    co_return cards;
}

// The cards of a bulk write inserted by one statement, each row's values read through a SQL
// function: a statement per row opens every index of the table again and looks for its
// place from the root, ten times per card; one statement keeps its cursors where the last
// row went, and rows that follow in key order are put there at once.
class CardRowsSource {
public:
    explicit CardRowsSource(const QList<FlashCard>& cards) : m_cards(cards) {
        m_utf8Ids.reserve(cards.size());
        for (const FlashCard& card : cards) m_utf8Ids.append(card.id().toUtf8());
    }

    // Inserts every card with the conflict rule; which of them were written.
    QList<bool> insertAll(SqliteDatabase& db, ConflictAlgorithm conflict) {
        QList<bool> out(m_cards.size(), false);
        if (m_cards.isEmpty()) return out;
        constexpr int flags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
        if (sqlite3_create_function_v2(db.handle(), "bulk_card_field", 2, flags, this, &field, nullptr,
                                       nullptr, nullptr) != SQLITE_OK)
            throw SqliteError(QString::fromUtf8(sqlite3_errmsg(db.handle())), sqlite3_errcode(db.handle()));
        const auto unregister = qScopeGuard([&db] {
            sqlite3_create_function_v2(db.handle(), "bulk_card_field", 2, SQLITE_UTF8, nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
        });
        QStringList values;
        for (int k = 0; k < kRowColumnCount; ++k)
            values.append(QStringLiteral("bulk_card_field(i, %1)").arg(k));
        // The rows come back in the order they were stored, so each id is matched with the
        // next card of the list that has it: a card ignored (its id stored already, or given
        // twice) is passed over, a card given twice and replaced is counted both times.
        SqliteStatement insert(
            db,
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
                           "INSERT OR %1 INTO cards (%2) SELECT %3 FROM n RETURNING id")
                .arg(conflict == ConflictAlgorithm::replace ? QLatin1String("REPLACE")
                                                            : QLatin1String("IGNORE"),
                     QLatin1String(database_detail::kCardColumns), values.join(QStringLiteral(", "))));
        insert.bindInt64(1, m_cards.size());
        qsizetype next = 0;
        while (insert.step()) {
            const QByteArrayView id = insert.bytes(0);
            while (next < m_cards.size() && m_utf8Ids.at(next) != id) ++next;
            if (next < m_cards.size()) out[next++] = true;
        }
        return out;
    }

private:
    static void field(sqlite3_context* context, int, sqlite3_value** args) {
        auto* self = static_cast<CardRowsSource*>(sqlite3_user_data(context));
        const qint64 i = sqlite3_value_int64(args[0]);
        if (i < 0 || i >= self->m_cards.size()) {
            sqlite3_result_error(context, "bulk_card_field: no such card", -1);
            return;
        }
        const int column = sqlite3_value_int(args[1]);
        if (column == 0) {
            // The id as already encoded, for the statement's RETURNING to be matched against.
            const QByteArray& utf8 = self->m_utf8Ids.at(i);
            sqlite3_result_text64(context, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                                  SQLITE_STATIC, SQLITE_UTF8);
            return;
        }
        struct Result {
            sqlite3_context* context;
            void text(const QString& value) {
                const QByteArray utf8 = value.toUtf8();
                sqlite3_result_text64(context, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                                      SQLITE_TRANSIENT, SQLITE_UTF8);
            }
            void integer(qint64 value) { sqlite3_result_int64(context, value); }
            void real(double value) { sqlite3_result_double(context, value); }
            void null() { sqlite3_result_null(context); }
        } result{context};
        cardColumn(self->m_cards.at(i), column, result);
    }

    const QList<FlashCard>& m_cards;
    // The ids as stored.
    QList<QByteArray> m_utf8Ids;
};

// Worker side of a bulk write: which of the cards were written.
QList<bool> writeBulkRows(SqliteDatabase& db, FtsRowIndex& rows, const QList<FlashCard>& prepared,
                          ConflictAlgorithm conflictAlgorithm, bool fts, bool indexLater, BulkDurability durability) {
    QList<bool> out(prepared.size(), false);
    std::optional<database_detail::CommitsWithoutFsync> relaxed;
    std::optional<NoAutoCheckpoint> noCheckpoint;
    if (durability == BulkDurability::later) relaxed.emplace(db);
    // A write that leaves its full-text rows for later leaves the copy-back of the log
    // to the first commit of that catch-up too: the caller waits for neither. Its own
    // commit still waits for the log to reach the disk.
    if ((durability == BulkDurability::later || indexLater) && tuning::on(tuning::Knob::bulkNoAutocheckpoint))
        noCheckpoint.emplace(db);
    // The connection's own size (and memory) comes back when the write ends.
    std::optional<PragmaWhileAlive> cache;
    if (prepared.size() >= kCardsForLargeCache && prepared.size() <= kCardsForLargeCacheAtMost &&
        tuning::on(tuning::Knob::largerPageCache))
        cache.emplace(db, "cache_size", -kLargeCacheKib);
    cardTransaction(db, rows, [&] {
        // Every row this write stores gets a rowid above the highest before it (a replaced
        // row is deleted and stored anew), so those rows are the cards to index later. Past
        // this SQLite picks rowids at random, and the ids are recorded one by one.
        constexpr qint64 kRowidsInOrder = qint64(1) << 62;
        const qint64 rowidBefore =
            indexLater ? db.scalar(QStringLiteral("SELECT coalesce(max(rowid), 0) FROM cards")).toLongLong()
                       : 0;
        const bool byRowid =
            indexLater && rowidBefore < kRowidsInOrder && tuning::on(tuning::Knob::pendingRowRanges);
        out = CardRowsSource(prepared).insertAll(db, conflictAlgorithm);
        QStringList replaced;
        if (!byRowid) {
            for (qsizetype i = 0; i < prepared.size(); ++i) {
                if (out[i]) replaced.append(prepared.at(i).id());
            }
        }
        if (!fts) return;
        if (byRowid) {
            FtsBackfill::recordPendingAfter(db, rowidBefore);
            return;
        }
        if (indexLater) {
            FtsBackfill::recordPending(db, replaced);
            return;
        }
        rows.remove(db, replaced);
        // A card written twice in the list keeps the full-text row of its last version only.
        QSet<QString> indexed;
        QList<qsizetype> fresh;
        for (qsizetype i = prepared.size() - 1; i >= 0; --i) {
            if (out[i] && !indexed.contains(prepared.at(i).id())) {
                indexed.insert(prepared.at(i).id());
                fresh.append(i);
            }
        }
        for (auto it = fresh.crbegin(); it != fresh.crend(); ++it) {
            const FlashCard& card = prepared.at(*it);
            if (!card.deletedAt()) rows.insert(db, card.id(), card.front(), card.back(), card.group());
        }
    });
    return out;
}

}  // namespace

QCoro::Task<QList<qint64>> DatabaseService::cachedChangeTimes(QList<FlashCard> cards, quint64 gen) {
    QList<qint64> previous(cards.size(), 0);
    for (qsizetype i = 0; i < cards.size(); ++i) {
        const CardCache& cache = mutableCards();
        const CardId& id = cards.at(i).cardId();
        if (!id.isEmpty() && !cache.isEmpty()) {
            if (const FlashCard* cached = cache.find(id)) previous[i] = cached->updatedAt();
        }
        if ((i + 1) % kLookupsPerYield == 0) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            ensureSameProfile(gen);
        }
    }
    co_return previous;
}

QCoro::Task<void> DatabaseService::putWrittenCards(quint64 gen, QList<FlashCard> prepared, QList<bool> written) {
    for (qsizetype i = 0; i < prepared.size(); ++i) {
        if (written.at(i)) mutableCards().put(prepared.at(i));
        // A write of many cards hands them to the cache in slices, so the window keeps
        // drawing; a profile closed meanwhile has its own cache, which is left alone.
        if ((i + 1) % kBulkBatch == 0 && i + 1 < prepared.size()) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            if (generation() != gen) co_return;
        }
    }
    // The cache holds its own copies: the list, as large as the cards, is let go of elsewhere.
    releaseOffMainThread(std::move(prepared));
}

QCoro::Task<void> DatabaseService::addCardsBulk(QList<FlashCard> cards, ConflictAlgorithm conflictAlgorithm,
                                                std::shared_ptr<FailedImageHosts> failedImageHosts,
                                                BulkDurability durability) {
    if (cards.isEmpty()) co_return;
    const quint64 gen = generation();
    // One budget for the web images of the whole insert.
    cards = co_await withBulkImages(std::move(cards), gen, std::move(failedImageHosts));
    QList<FlashCard> prepared;
    // Many cards: the cache's copy that takes them on a worker while they are written. The
    // copy costs a pass over the whole cache, so only when it is no larger than the write;
    // a smaller write into a large cache prepares and puts its cards here, in slices.
    std::optional<CardCache::Extension> extension;
    if (cards.size() >= kCardsPreparedElsewhere && mutableCards().size() <= cards.size()) {
        CardCache::Extension cached = mutableCards().extension();
        if (!cached.storage.indexed && cached.baseSize > 0) {
            // The look-ups of cards saved before need the index: built on the copy.
            cached = co_await offMainThread([held = std::move(cached), extra = cards.size()]() mutable {
                CardCache::grow(held.storage, extra);
                return std::move(held);
            });
        }
        prepared = co_await prepareOnWorkers(std::exchange(cards, {}), cached.storage,
                                             {s_currentUid.value_or(kGuestOwner), s_groupUuidToName, Clock::nowMs()});
        ensureSameProfile(gen);
        extension = std::move(cached);
    } else if (cards.size() >= kCardsPreparedElsewhere) {
        // Into a larger cache: the change times of cards saved before are looked up here,
        // a quick pass, and the cards prepared on several threads.
        QList<qint64> previous = co_await cachedChangeTimes(cards, gen);
        prepared = co_await prepareOnWorkers(std::exchange(cards, {}), CardCache::Storage{},
                                             {s_currentUid.value_or(kGuestOwner), s_groupUuidToName, Clock::nowMs()},
                                             std::move(previous));
        ensureSameProfile(gen);
    } else {
        prepared.reserve(cards.size());
        for (qsizetype i = 0; i < cards.size(); ++i) {
            prepared.append(prepareForSave(cards.at(i)));
            if ((i + 1) % kBulkBatch == 0) {
                co_await QCoro::sleepFor(std::chrono::milliseconds(0));
                ensureSameProfile(gen);
            }
        }
        cards = {};
    }
    const bool fts = s_ftsAvailable;
    // A large write stores its cards and leaves their full-text rows to the worker's later
    // steps; searches scan the cached cards meanwhile.
    const bool indexLater = fts && prepared.size() >= FtsBackfill::deferredWriteSize();
    std::optional<QCoro::Task<CardCache::Extension>> extending;
    std::optional<CardCacheGrowth> growing;
    if (extension) {
        extending.emplace(offMainThread([held = std::move(*extension), prepared]() mutable {
            CardCache::extend(held, prepared);
            return std::move(held);
        }));
    } else {
        // A large cache gets its room for these cards on a worker while they are written.
        growing.emplace(mutableCards(), prepared.size());
    }
    // Which cards were written: with the ignore rule a card whose id already has a row is
    // not, and the cache keeps the stored version instead of one the table does not hold.
    QList<bool> written;
    std::exception_ptr failure;
    try {
        written = co_await runWithFtsIn(gen, [prepared, conflictAlgorithm, fts, indexLater, durability](
                                                 SqliteDatabase& db, FtsRowIndex& rows) {
            return writeBulkRows(db, rows, prepared, conflictAlgorithm, fts, indexLater, durability);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    noteBulkCardWrite(gen, indexLater && !failure, durability);
    if (extending) {
        CardCache::Extension extended = co_await std::move(*extending);
        // Taken when every card was written: otherwise each is put below, or not.
        const bool whole = !failure && std::all_of(written.cbegin(), written.cend(), [](bool w) { return w; });
        const bool taken = whole && generation() == gen && mutableCards().adoptExtension(extended);
        // What is left (the old storage, or the copy not taken) is freed on a worker.
        releaseOffMainThread(std::move(extended));
        if (taken) {
            cardsNotifier().raise();
            co_return;
        }
    }
    if (growing) {
        co_await growing->finish([&failure, gen] { return !failure && generation() == gen ? &mutableCards() : nullptr; });
    }
    if (failure) std::rethrow_exception(failure);
    ensureSameProfile(gen);
    co_await putWrittenCards(gen, std::move(prepared), std::move(written));
    if (generation() != gen) co_return;
    cardsNotifier().raise();
}

// ---- Runs of bulk writes ----

// Caches smaller than this get a run's room at its start, on the main loop.
constexpr qsizetype kRoomMadeHereBelow = 10'000;

namespace {

// Stands for a completion already over that failed: the write behind it stores nothing.
QCoro::Task<void> failedBefore(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
    co_return;
}

}  // namespace

struct DatabaseService::BulkWriteRun::State {
    quint64 gen = 0;
    std::shared_ptr<FailedImageHosts> failedImageHosts;
    // Set by the worker when a write fails: the writes queued behind it then store nothing.
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    // The run's first failure, once seen here.
    std::exception_ptr failure;
    // The latest change time given so far: the next write's cards come after it.
    qint64 lastStamp = 0;
    // Room made in the cache for the whole run, taken before the first write is cached.
    std::optional<CardCacheGrowth> reserving;
    // The last write's completion: each completion waits for the one before it.
    std::optional<QCoro::Task<void>> tail;
    qsizetype pending = 0;  // writes added and not yet completed
};

struct DatabaseService::BulkWriteRun::Write {
    QList<FlashCard> prepared;
    std::optional<QCoro::Task<QList<bool>>> writing;  // none for an empty write
    bool indexLater = false;
    BulkDurability durability = BulkDurability::waitForDisk;
    std::function<void()> onStored;
};

DatabaseService::BulkWriteRun::BulkWriteRun(std::shared_ptr<FailedImageHosts> failedImageHosts,
                                            qsizetype expectedCards)
    : m_state(std::make_shared<State>()) {
    m_state->gen = generation();
    m_state->failedImageHosts = std::move(failedImageHosts);
    if (expectedCards <= 0) return;
    // A small cache gets the room for the whole run here (a large one, elsewhere): growing it
    // write by write would double it, the old copy held beside the new each time.
    if (CardCache& cache = mutableCards(); cache.size() < kRoomMadeHereBelow) {
        CardCache::Storage room = cache.extension().storage;
        CardCache::grow(room, expectedCards);
        cache.adopt(room);
    }
    m_state->reserving.emplace(mutableCards(), expectedCards);
}

// A run dropped unfinished leaves its writes to complete on their own.
DatabaseService::BulkWriteRun::~BulkWriteRun() = default;

QCoro::Task<void> DatabaseService::BulkWriteRun::add(QList<FlashCard> cards, ConflictAlgorithm conflictAlgorithm,
                                                     BulkDurability durability, std::function<void()> onStored) {
    const std::shared_ptr<State> state = m_state;
    if (state->failure) std::rethrow_exception(state->failure);
    const quint64 gen = state->gen;
    std::optional<Write> write;
    try {
        ensureSameProfile(gen);
        if (!cards.isEmpty()) {
            cards = co_await withBulkImages(std::move(cards), gen, state->failedImageHosts);
            QList<qint64> previous = co_await cachedChangeTimes(cards, gen);
            // Later than every change time the run gave before: a card written again by a
            // later write of the run gets a later time, whatever the cache holds yet.
            const qint64 now = std::max(Clock::nowMs(), state->lastStamp + 1);
            QList<FlashCard> prepared = co_await prepareOnWorkers(
                std::exchange(cards, {}), CardCache::Storage{}, {s_currentUid.value_or(kGuestOwner), s_groupUuidToName, now},
                std::move(previous), state->pending > 0 ? kPrepareThreadsBehind : kPrepareThreads);
            ensureSameProfile(gen);
            for (const FlashCard& card : std::as_const(prepared)) state->lastStamp = std::max(state->lastStamp, card.updatedAt());
            const bool fts = s_ftsAvailable;
            const bool indexLater = fts && prepared.size() >= FtsBackfill::deferredWriteSize();
            QCoro::Task<QList<bool>> writing = runWithFtsIn(
                gen, [prepared, conflictAlgorithm, fts, indexLater, durability,
                      stopped = state->stopped](SqliteDatabase& db, FtsRowIndex& rows) {
                    if (stopped->load()) throw StateError(QStringLiteral("An earlier write of the run failed"));
                    try {
                        return writeBulkRows(db, rows, prepared, conflictAlgorithm, fts, indexLater, durability);
                    } catch (...) {
                        stopped->store(true);
                        throw;
                    }
                });
            write.emplace(Write{std::move(prepared), std::move(writing), indexLater, durability, std::move(onStored)});
        }
    } catch (...) {
        // The writes queued before are still stored whole; none is queued after.
        state->failure = std::current_exception();
        throw;
    }
    if (!write) write.emplace(Write{{}, std::nullopt, false, durability, std::move(onStored)});
    ++state->pending;
    // The database stores more slowly than the caller prepares: writes queued far ahead would
    // hold their cards twice, queued and cached. This one is queued on the worker already, so
    // waiting for the one before it leaves the worker no gap.
    std::exception_ptr before;
    if (std::optional<QCoro::Task<void>> previous = std::exchange(state->tail, std::nullopt)) {
        try {
            co_await std::move(*previous);
        } catch (...) {
            before = std::current_exception();
            if (!state->failure) state->failure = before;
        }
    }
    state->tail.emplace(
        complete(before ? std::optional<QCoro::Task<void>>(failedBefore(before)) : std::nullopt, state,
                 std::move(*write)));
    if (before) std::rethrow_exception(before);
}

QCoro::Task<void> DatabaseService::BulkWriteRun::complete(std::optional<QCoro::Task<void>> before,
                                                          std::shared_ptr<State> state, Write write) {
    const quint64 gen = state->gen;
    std::exception_ptr failure;
    if (before) {
        try {
            co_await std::move(*before);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    const bool writes = write.writing.has_value();
    // The cache's room for the run, once the writes before are cached; then for this write,
    // made on a worker while its rows are written (none when the run's room suffices).
    if (state->reserving) {
        CardCacheGrowth reserved = std::move(*state->reserving);
        state->reserving.reset();
        co_await reserved.finish([&failure, gen] { return !failure && generation() == gen ? &mutableCards() : nullptr; });
    }
    std::optional<CardCacheGrowth> growing;
    if (writes && !failure && generation() == gen) growing.emplace(mutableCards(), write.prepared.size());
    QList<bool> written;
    if (writes) {
        // Awaited also after a failure before it: the write must not outlive the run.
        try {
            written = co_await std::move(*write.writing);
            noteBulkCardWrite(gen, write.indexLater && !failure, write.durability);
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
                noteBulkCardWrite(gen, false, write.durability);
            }
        }
    }
    if (growing) {
        co_await growing->finish([&failure, gen] { return !failure && generation() == gen ? &mutableCards() : nullptr; });
    }
    --state->pending;
    if (failure) {
        if (!state->failure) state->failure = failure;
        std::rethrow_exception(failure);
    }
    ensureSameProfile(gen);
    if (writes) {
        co_await putWrittenCards(gen, std::move(write.prepared), std::move(written));
        ensureSameProfile(gen);
        cardsNotifier().raise();
    }
    if (write.onStored) write.onStored();
}

QCoro::Task<void> DatabaseService::BulkWriteRun::finish(std::exception_ptr failure) {
    const std::shared_ptr<State> state = m_state;
    if (state->tail) {
        std::optional<QCoro::Task<void>> tail = std::exchange(state->tail, std::nullopt);
        try {
            co_await std::move(*tail);
        } catch (...) {
            if (!state->failure) state->failure = std::current_exception();
        }
    }
    if (state->reserving) {
        CardCacheGrowth reserved = std::move(*state->reserving);
        state->reserving.reset();
        const quint64 gen = state->gen;
        co_await reserved.finish([gen] { return generation() == gen ? &mutableCards() : nullptr; });
    }
    if (failure) std::rethrow_exception(failure);
    if (state->failure) std::rethrow_exception(state->failure);
}

QCoro::Task<void> DatabaseService::flushToDisk() {
    // The run of writes is over: the index's later steps need not wait for it.
    noteBulkCardWrite(generation(), false, BulkDurability::waitForDisk);
    // A checkpoint waits for the log, with the commits that did not, before it copies it back.
    co_await run([](SqliteDatabase& db) { db.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")); });
}

QCoro::Task<qsizetype> DatabaseService::moveCardsToGroup(QStringList ids) {
    if (ids.isEmpty()) co_return 0;
    const QString defaultUuid = co_await getOrCreateGroup(kDefaultGroupName);
    co_return co_await moveCardsToGroupImpl(std::move(ids), defaultUuid, Clock::nowMs());
}

namespace {

QList<MoveTarget> moveTargets(const CardCache& cache, const QStringList& ids) {
    QList<MoveTarget> targets;
    targets.reserve(ids.size());
    for (const QString& id : ids) {
        const FlashCard* card = cache.isEmpty() ? nullptr : cache.find(id);
        if (card) {
            targets.append({id, true, card->front(), card->back(), !card->deletedAt()});
        } else {
            targets.append({id, false, {}, {}, true});
        }
    }
    return targets;
}

void applyMove(CardCache& cache, const QList<MoveTarget>& targets, const QString& groupId, const QString& groupName,
               qint64 timeMs) {
    for (const MoveTarget& target : targets) {
        if (const FlashCard* card = cache.find(target.id)) {
            cache.replace(card->copyWith({.groupId = groupId,
                                          .group = groupName,
                                          .updatedAt = std::max(timeMs, card->updatedAt() + 1),
                                          .synced = false}));
        }
    }
}

}  // namespace

QCoro::Task<qsizetype> DatabaseService::moveCardsToGroupImpl(QStringList ids, QString targetGroupUuid, qint64 timeMs) {
    const QList<MoveTarget> targets = moveTargets(mutableCards(), ids);
    const QString groupName = groupNameFor(targetGroupUuid);
    const bool fts = s_ftsAvailable;
    if (!targets.isEmpty()) {
        co_await runWithFts([targets, targetGroupUuid, groupName, timeMs, fts](SqliteDatabase& db, FtsRowIndex& rows) {
            cardTransaction(db, rows,
                            [&] { moveRows(db, rows, targets, targetGroupUuid, groupName, timeMs, fts); });
        });
    }
    applyMove(mutableCards(), targets, targetGroupUuid, groupName, timeMs);
    cardsNotifier().raise();
    notifyDataChanged();
    co_return ids.size();
}

QCoro::Task<void> DatabaseService::addReviewLog(ReviewLog log) {
    const quint64 gen = generation();
    const QVariantMap row = log.toMap();
    co_await runIn(gen, [row](SqliteDatabase& db) { writeLogRow(db, row); });
    ensureSameProfile(gen);
    logsNotifier().raise();
}

// ---- Group deletes (they move or delete the group's cards) ----

QCoro::Task<void> DatabaseService::deleteGroup(QString name) {
    if (name == kDefaultGroupName || !s_groupNameToUuid.contains(name)) co_return;
    const QString uuid = s_groupNameToUuid.value(name);
    const qint64 now = Clock::nowMs();
    QStringList ids;
    for (const FlashCard& card : cardsCache()) {
        if (card.groupId() == uuid) ids.append(card.id());
    }
    QString defaultUuid;
    if (!ids.isEmpty()) defaultUuid = co_await getOrCreateGroup(kDefaultGroupName);
    const QString defaultName = groupNameFor(defaultUuid);
    const QList<MoveTarget> targets = moveTargets(mutableCards(), ids);
    if (s_connection) {
        const bool fts = s_ftsAvailable;
        co_await runWithFts([=](SqliteDatabase& db, FtsRowIndex& rows) {
            cardTransaction(db, rows, [&] {
                markGroupRowDeleted(db, uuid, now);
                moveRows(db, rows, targets, defaultUuid, defaultName, now, fts);
            });
        });
    } else if (!ids.isEmpty()) {
        throw StateError(kNotInitialized);
    }
    if (!ids.isEmpty()) {
        applyMove(mutableCards(), targets, defaultUuid, defaultName, now);
        cardsNotifier().raise();
        notifyDataChanged();
    }
    removeGroupFromMaps(name, uuid);
    s_deletedGroupUuids.insert(uuid);
    if (!s_groupNameToUuid.contains(name)) co_await removeGroupFromOrder(name);
    groupsNotifier().raise();
}

QCoro::Task<qsizetype> DatabaseService::deleteGroupCompletely(QString uuidOrName) {
    if (uuidOrName == kDefaultGroupName || uuidOrName == kDefaultGroupId) co_return 0;
    QString uuid = uuidOrName;
    if (!s_groupUuidToName.contains(uuid)) {
        const auto found = getGroupUuid(uuidOrName);
        if (!found || *found == kDefaultGroupId) co_return 0;
        uuid = *found;
    }
    const qint64 now = Clock::nowMs();
    QStringList ids;
    for (const FlashCard& card : getCardsByGroup(uuid)) ids.append(card.id());
    if (s_connection) {
        const bool fts = s_ftsAvailable;
        co_await runWithFts([=](SqliteDatabase& db, FtsRowIndex& rows) {
            cardTransaction(db, rows, [&] {
                softDeleteRows(db, rows, ids, now, fts);
                markGroupRowDeleted(db, uuid, now);
            });
        });
    } else if (!ids.isEmpty()) {
        throw StateError(kNotInitialized);
    }
    markDeletedInCache(mutableCards(), ids, now);
    const auto name = s_groupUuidToName.constFind(uuid);
    if (name != s_groupUuidToName.constEnd()) {
        const QString groupName = *name;
        removeGroupFromMaps(groupName, uuid);
        if (!s_groupNameToUuid.contains(groupName)) co_await removeGroupFromOrder(groupName);
    }
    s_groupUuidToName.remove(uuid);
    s_deletedGroupUuids.insert(uuid);
    groupsNotifier().raise();
    cardsNotifier().raise();
    if (!ids.isEmpty()) notifyDataChanged();
    co_return ids.size();
}
