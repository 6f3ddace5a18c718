#include <sqlite3.h>

#include <QScopeGuard>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "services/database_service.h"
#include "utils/clock.h"

namespace {

// Below this many rows, keeping the indexes up to date row by row is the cheaper way.
constexpr qsizetype kRebuildIndexesAt = 5000;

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

// The position in `schedules` of each id, by its UTF-8 form, so that ids read from the
// table are matched without making a string of each.
struct IdPositions {
    std::vector<QByteArray> utf8;
    std::unordered_map<std::string_view, qsizetype> at;
};

// Empty when an id comes twice.
std::optional<IdPositions> positionsById(const QList<CardSchedule>& schedules) {
    IdPositions out;
    out.utf8.reserve(static_cast<size_t>(schedules.size()));
    out.at.reserve(static_cast<size_t>(schedules.size()));
    for (qsizetype i = 0; i < schedules.size(); ++i) {
        const QByteArray& id = out.utf8.emplace_back(schedules.at(i).id.toUtf8());
        if (!out.at.emplace(std::string_view(id.constData(), static_cast<size_t>(id.size())), i).second) return std::nullopt;
    }
    return out;
}

// Rowid and schedule position of each card the schedules name, in table order. The cache
// lists cards in an order unrelated to their ids, so looking each one up by id reads the id
// index at random; in table order every page of the table is visited once.
std::vector<std::pair<qint64, qsizetype>> inTableOrder(SqliteDatabase& db, const IdPositions& positions) {
    std::vector<std::pair<qint64, qsizetype>> out;
    out.reserve(positions.utf8.size());
    SqliteStatement ids(db, QStringLiteral("SELECT id, rowid FROM cards"));
    while (ids.step()) {
        const QByteArrayView id = ids.bytes(0);
        const auto at = positions.at.find(std::string_view(id.data(), static_cast<size_t>(id.size())));
        if (at != positions.at.end()) out.emplace_back(ids.int64(1), at->second);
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
