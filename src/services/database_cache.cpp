#include <QDebug>

#include <algorithm>

#include "models/flash_card.h"
#include "models/review_log.h"
#include "services/database_service.h"
#include "services/database_log_rows.h"
#include "utils/huge_pages.h"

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
    return FlashCard({
        .id = row.value(0).toString(),
        .ownerId = row.isNull(1) ? std::nullopt : std::optional<QString>(shared(row.value(1).toString())),
        .front = row.isNull(2) ? QString() : row.text(2),
        .back = row.isNull(3) ? QString() : row.text(3),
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
    });
}

const char* const kLogColumns =
    "id, card_id, owner_id, rating, reviewed_at, interval_before, interval_after, state, updated_at, duration, "
    "synced, is_new_card";

ReviewLog readLog(const SqliteStatement& row, SharedTexts& owner) {
    if (!database_detail::isPlainLogRow(row)) return ReviewLog::fromMap(row.row());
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

namespace database_detail {

QLatin1String logColumns() { return QLatin1String(kLogColumns); }

bool isPlainLogRow(const SqliteStatement& row) {
    return !row.isNull(0) && !row.isNull(1) && row.isInteger(3) && row.isInteger(4) && timeOrNull(row, 4) &&
           row.isInteger(5) && row.isInteger(6) && intOrNull(row, 7) && !row.isNull(8) && timeOrNull(row, 8) &&
           intOrNull(row, 9) && row.isInteger(10) && intOrNull(row, 11);
}

QList<FlashCard> readCards(SqliteDatabase& db, const QString& where, const QVariantList& params,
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
    QString values = placeholders(keys.size());
    if (counted) {
        columns += QStringLiteral(", ranked");
        values += QStringLiteral(", 1");
    }
    QStringList groups(std::max<qsizetype>(1, rows), QLatin1Char('(') + values + QLatin1Char(')'));
    return QStringLiteral("INSERT INTO cardsrecord (%1) VALUES %2 ON CONFLICT(id) DO UPDATE SET %3")
        .arg(columns, groups.join(QStringLiteral(", ")), sets.join(QStringLiteral(", ")));
}

}  // namespace

QString upsertLogSql() { return upsertLogSqlWith(false); }

QString upsertImportedLogSql(qsizetype rows) { return upsertLogSqlWith(true, rows); }

QList<ReviewLog> readLogs(SqliteDatabase& db, const QString& tail, const QVariantList& params) {
    QList<ReviewLog> out;
    SharedTexts owner;
    db.forEach(QStringLiteral("SELECT %1 FROM cardsrecord %2").arg(QLatin1String(kLogColumns), tail), params,
               [&](const SqliteStatement& row) { appendReadable(out, row, "log", [&] { return readLog(row, owner); }); });
    return out;
}

}  // namespace database_detail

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

// Fills the card cache. Review logs are not read: their readers ask the table on the worker.
QCoro::Task<void> DatabaseService::loadCache() {
    co_await loadGroupCache();
    if (!s_connection) co_return;
    const quint64 generation = s_generation;
    const QHash<QString, QString> groupNames = s_groupUuidToName;
    struct Loaded {
        QList<FlashCard> cards;
        QHash<QString, qsizetype> index;
    };
    Loaded loaded = co_await runWithFts([groupNames](SqliteDatabase& db, FtsRowIndex& fts) {
        // The full-text row map goes with the cache: whoever wrote the index directly and
        // reloads the cache gets a map read afresh (on first use, so opening stays fast).
        fts.invalidate();
        Loaded out;
        const auto count = static_cast<qsizetype>(db.scalar(QStringLiteral("SELECT count(*) FROM cards")).toLongLong());
        // Room for the cards added while the profile is open, so that the first of them does
        // not move every card on the user-interface thread; pages not written cost nothing.
        out.cards.reserve(count + count / 4 + 64);
        adviseHugePages(out.cards.data(), static_cast<size_t>(out.cards.capacity()) * sizeof(FlashCard));
        SharedTexts shared;
        db.forEach(QStringLiteral("SELECT %1 FROM cards").arg(QLatin1String(kCardColumns)), {},
                   [&](const SqliteStatement& row) {
                       const bool deleted = !row.isNull(16);
                       const bool unsynced = row.isInteger(17) && row.int64(17) == 0;
                       // Live cards, and deleted ones whose deletion has not reached the cloud yet.
                       if (deleted && !unsynced) return;
                       appendReadable(out.cards, row, "card", [&] { return readCard(row, groupNames, shared); });
                   });
        // The id index is built here, off the user-interface thread, so the first rating
        // after opening finds its card at once.
        out.index.reserve(out.cards.capacity());
        for (qsizetype i = 0; i < out.cards.size(); ++i) out.index.insert(out.cards.at(i).id(), i);
        return out;
    });
    // Closed while the cards were read (the window closed during start-up): nothing to fill.
    if (generation != s_generation) co_return;
    cards().reset(std::move(loaded.cards), std::move(loaded.index));
}
