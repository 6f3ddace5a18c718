#include <sqlite3.h>

#include <QScopeGuard>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/database_service.h"
#include "utils/clock.h"

namespace {

// Below this many rows, keeping the indexes up to date row by row is the cheaper way.
constexpr qsizetype kRebuildIndexesAt = 5000;

// The page cache of a rewrite of most of the table, in KiB: the table's rewritten pages stay
// in memory for the index builds that read them, instead of being written to the log before
// the commit and read back from there five times.
constexpr int kLargeWriteCacheKib = 64 * 1024;

// Name and CREATE statement of each index of `cards` over the columns a schedule rewrites.
QList<QPair<QString, QString>> scheduleIndexes(SqliteDatabase& db) {
    QList<QPair<QString, QString>> out;
    db.forEach(QStringLiteral("SELECT DISTINCT l.name, m.sql FROM pragma_index_list('cards') AS l "
                              "JOIN pragma_index_info(l.name) AS i "
                              "JOIN sqlite_master AS m ON m.type = 'index' AND m.name = l.name "
                              "WHERE l.origin = 'c' AND m.sql IS NOT NULL AND i.name IN "
                              "('stability', 'difficulty', 'scheduled_days', 'next_review', 'updated_at', 'synced')"),
               {}, [&out](const SqliteStatement& row) { out.append({row.text(0), row.text(1)}); });
    return out;
}

// The ids of `schedules` in UTF-8, sorted bytewise (the order of the table's id index), each
// with its position in `schedules`: matched against the index in one pass, without a hash
// or an allocation per id.
struct IdPositions {
    std::string utf8;  // every id, one after the other
    std::vector<std::pair<std::string_view, qsizetype>> sorted;
};

// Empty when an id comes twice.
std::optional<IdPositions> positionsById(const QList<CardSchedule>& schedules) {
    IdPositions out;
    std::vector<size_t> ends;
    ends.reserve(static_cast<size_t>(schedules.size()));
    for (const CardSchedule& s : schedules) {
        out.utf8 += s.id.toUtf8().toStdString();
        ends.push_back(out.utf8.size());
    }
    out.sorted.reserve(ends.size());
    size_t from = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
        out.sorted.emplace_back(std::string_view(out.utf8).substr(from, ends[i] - from), static_cast<qsizetype>(i));
        from = ends[i];
    }
    std::sort(out.sorted.begin(), out.sorted.end());
    const auto twice = std::adjacent_find(out.sorted.begin(), out.sorted.end(),
                                          [](const auto& a, const auto& b) { return a.first == b.first; });
    if (twice != out.sorted.end()) return std::nullopt;
    return out;
}

// Rowid and schedule position of each card the schedules name, in table order. The cache
// lists cards in an order unrelated to their ids, so looking each one up by id reads the id
// index at random; in table order every page of the table is visited once. The ids come
// from the id index in its order (bytewise, as std::string_view compares) and are merged
// with the sorted schedules.
std::vector<std::pair<qint64, qsizetype>> inTableOrder(SqliteDatabase& db, const IdPositions& positions) {
    std::vector<std::pair<qint64, qsizetype>> out;
    out.reserve(positions.sorted.size());
    SqliteStatement ids(db, QStringLiteral("SELECT id, rowid FROM cards ORDER BY id"));
    auto next = positions.sorted.cbegin();
    const auto end = positions.sorted.cend();
    while (next != end && ids.step()) {
        const QByteArrayView bytes = ids.bytes(0);
        const std::string_view id(bytes.data(), static_cast<size_t>(bytes.size()));
        while (next != end && next->first < id) ++next;
        if (next != end && next->first == id) out.emplace_back(ids.int64(1), (next++)->second);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void bindSchedule(SqliteStatement& update, const CardSchedule& s, qint64 now) {
    update.reset();
    update.bind(1, s.stability);
    update.bind(2, s.difficulty);
    update.bind(3, qint64(s.scheduledDays));
    update.bind(4, s.nextReview);
    update.bind(5, now);
}

}  // namespace

QCoro::Task<qsizetype> DatabaseService::updateCardSchedules(QList<CardSchedule> schedules) {
    if (schedules.isEmpty()) co_return 0;
    const quint64 gen = generation();
    const qint64 now = Clock::nowMs();
    // Copying the rewrite from the log back into the file is the checkpointer's, beside the
    // statements that follow.
    struct Written {
        QList<bool> rows;
    };
    const Written result = co_await runIn(gen, [schedules, now](SqliteDatabase& db) {
        Written out{QList<bool>(schedules.size(), false)};
        const qint64 rows = db.scalar(QStringLiteral("SELECT count(*) FROM cards")).toLongLong();
        const bool large = schedules.size() >= kRebuildIndexesAt && schedules.size() * 4 >= rows;
        db.transaction([&] {
            // Rewriting most of the table: building the affected indexes again afterwards costs
            // about a third of updating each of them at a random place for every row.
            QList<QPair<QString, QString>> rebuild;
            if (large) {
                rebuild = scheduleIndexes(db);
                // The dropped indexes' pages are taken again at once by their rebuilt selves:
                // zeroing each one first (secure delete) only writes them twice.
                const database_detail::PragmaWhileAlive reused(db, "secure_delete", 2);
                for (const auto& index : rebuild) db.exec(QStringLiteral("DROP INDEX \"%1\"").arg(index.first));
            }
            const QString set = QStringLiteral("UPDATE cards SET stability = ?, difficulty = ?, scheduled_days = ?, "
                                               "next_review = ?, updated_at = MAX(?, updated_at + 1), synced = 0 ");
            // The ids are read back as stored, which is UTF-8 unless the file says otherwise.
            const std::optional<IdPositions> positions =
                large && db.scalar(QStringLiteral("PRAGMA encoding")).toString() == QLatin1String("UTF-8")
                    ? positionsById(schedules)
                    : std::nullopt;
            if (positions) {
                SqliteStatement update(db, set + QStringLiteral("WHERE rowid = ? AND deleted_at IS NULL"));
                for (const auto& [rowid, i] : inTableOrder(db, *positions)) {
                    bindSchedule(update, schedules.at(i), now);
                    update.bind(6, rowid);
                    update.step();
                    out.rows[i] = sqlite3_changes(db.handle()) > 0;
                }
            } else {
                SqliteStatement update(db, set + QStringLiteral("WHERE id = ? AND deleted_at IS NULL"));
                for (qsizetype i = 0; i < schedules.size(); ++i) {
                    bindSchedule(update, schedules.at(i), now);
                    update.bind(6, schedules.at(i).id);
                    update.step();
                    out.rows[i] = sqlite3_changes(db.handle()) > 0;
                }
            }
            std::optional<database_detail::PragmaWhileAlive> cache;
            if (!rebuild.isEmpty()) cache.emplace(db, "cache_size", -kLargeWriteCacheKib);
            for (const auto& index : rebuild) db.exec(index.second);
        });
        return out;
    });
    // The profile was switched while the rows were written: this cache is another profile's.
    if (generation() != gen) throw StateError(kNotInitialized);
    const QList<bool>& written = result.rows;
    CardCache& cache = mutableCards();
    qsizetype count = 0;
    for (qsizetype i = 0; i < schedules.size(); ++i) {
        if (!written.at(i)) continue;
        ++count;
        const CardSchedule& s = schedules.at(i);
        if (const FlashCard* card = cache.find(s.id)) {
            cache.replace(card->copyWith({
                .stability = s.stability,
                .difficulty = s.difficulty,
                .scheduledDays = s.scheduledDays,
                .nextReview = s.nextReview,
                .updatedAt = std::max(now, card->updatedAt() + 1),
                .synced = false,
            }));
        }
    }
    if (count == 0) co_return 0;
    cardsNotifier().raise();
    notifyDataChanged();
    co_return count;
}
