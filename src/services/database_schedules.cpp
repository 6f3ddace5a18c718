#include <sqlite3.h>

#include <QScopeGuard>

#include <algorithm>
#include <numeric>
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

// The first 8 bytes of an id read as one number, the first byte highest, so that numbers
// order as the bytes do; a shorter id is padded with zeros. Most ids differ within them, and
// comparing one number is cheaper than comparing text; equal numbers are compared in full.
template <typename Unit>
quint64 prefixOf(const Unit* units, qsizetype size) {
    quint64 out = 0;
    const qsizetype n = std::min<qsizetype>(size, 8);
    for (qsizetype i = 0; i < n; ++i) out |= quint64(quint8(units[i])) << (56 - 8 * i);
    return out;
}

// The positions of `schedules` sorted by id bytewise (the order of the table's id index):
// matched against the index in one pass, without a hash or an allocation per id. Ids are
// ASCII as the program makes them; their UTF-16 units then order as their stored UTF-8 bytes
// do, and they are compared where they are. Other ids are compared as UTF-8 copies.
class IdPositions {
public:
    struct Entry {
        quint64 prefix;
        qsizetype position;
    };

    // Empty when an id comes twice.
    static std::optional<IdPositions> of(const QList<CardSchedule>& schedules) {
        IdPositions out(schedules);
        out.m_ascii = std::all_of(schedules.cbegin(), schedules.cend(), [](const CardSchedule& s) {
            return std::all_of(s.id.cbegin(), s.id.cend(), [](QChar c) { return c.unicode() < 0x80; });
        });
        out.m_sorted.reserve(static_cast<size_t>(schedules.size()));
        if (!out.m_ascii) {
            out.m_ends.reserve(static_cast<size_t>(schedules.size()));
            for (const CardSchedule& s : schedules) {
                const QByteArray utf8 = s.id.toUtf8();
                out.m_utf8.append(utf8.constData(), static_cast<size_t>(utf8.size()));
                out.m_ends.push_back(out.m_utf8.size());
            }
        }
        for (qsizetype i = 0; i < schedules.size(); ++i) {
            if (out.m_ascii) {
                const QString& id = schedules.at(i).id;
                out.m_sorted.push_back({prefixOf(id.utf16(), id.size()), i});
            } else {
                const std::string_view id = out.utf8(i);
                out.m_sorted.push_back({prefixOf(id.data(), qsizetype(id.size())), i});
            }
        }
        std::sort(out.m_sorted.begin(), out.m_sorted.end(), [&out](const Entry& a, const Entry& b) {
            return a.prefix != b.prefix ? a.prefix < b.prefix : out.order(a.position, b.position) < 0;
        });
        const auto twice = std::adjacent_find(out.m_sorted.cbegin(), out.m_sorted.cend(), [&out](const Entry& a, const Entry& b) {
            return a.prefix == b.prefix && out.order(a.position, b.position) == 0;
        });
        if (twice != out.m_sorted.cend()) return std::nullopt;
        return out;
    }

    const std::vector<Entry>& sorted() const { return m_sorted; }

    // Below, at or above zero as the id of `entry` sorts before, as or after `stored`, whose
    // prefix is `storedPrefix`.
    int compare(const Entry& entry, QByteArrayView stored, quint64 storedPrefix) const {
        if (entry.prefix != storedPrefix) return entry.prefix < storedPrefix ? -1 : 1;
        if (m_ascii) return QStringView(m_schedules->at(entry.position).id).compare(QLatin1StringView(stored));
        return utf8(entry.position).compare(std::string_view(stored.data(), static_cast<size_t>(stored.size())));
    }

private:
    explicit IdPositions(const QList<CardSchedule>& schedules) : m_schedules(&schedules) {}

    std::string_view utf8(qsizetype position) const {
        const auto at = static_cast<size_t>(position);
        const size_t from = at ? m_ends[at - 1] : 0;
        return std::string_view(m_utf8).substr(from, m_ends[at] - from);
    }

    int order(qsizetype a, qsizetype b) const {
        if (m_ascii) return QStringView(m_schedules->at(a).id).compare(QStringView(m_schedules->at(b).id));
        return utf8(a).compare(utf8(b));
    }

    const QList<CardSchedule>* m_schedules;
    bool m_ascii = true;
    std::string m_utf8;           // ids not all ASCII: each in UTF-8, one after the other
    std::vector<size_t> m_ends;   // where each one ends
    std::vector<Entry> m_sorted;
};

// Rowid and schedule position of each card the schedules name, in table order. The cache
// lists cards in an order unrelated to their ids, so looking each one up by id reads the id
// index at random; in table order every page of the table is visited once. The ids come
// from the id index in its order (bytewise) and are merged with the sorted schedules.
std::vector<std::pair<qint64, qsizetype>> inTableOrder(SqliteDatabase& db, const IdPositions& positions) {
    std::vector<std::pair<qint64, qsizetype>> out;
    out.reserve(positions.sorted().size());
    SqliteStatement ids(db, QStringLiteral("SELECT id, rowid FROM cards ORDER BY id"));
    auto next = positions.sorted().cbegin();
    const auto end = positions.sorted().cend();
    while (next != end && ids.step()) {
        const QByteArrayView id = ids.bytes(0);
        const quint64 prefix = prefixOf(id.data(), id.size());
        int order = -1;
        while (next != end && (order = positions.compare(*next, id, prefix)) < 0) ++next;
        if (next != end && order == 0) out.emplace_back(ids.int64(1), (next++)->position);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void bindSchedule(SqliteStatement& update, const CardSchedule& s, qint64 now) {
    update.reset();
    update.bindDouble(1, s.stability);
    update.bindDouble(2, s.difficulty);
    update.bindInt64(3, s.scheduledDays);
    update.bindInt64(4, s.nextReview);
    update.bindInt64(5, now);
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
                    ? IdPositions::of(schedules)
                    : std::nullopt;
            if (positions) {
                SqliteStatement update(db, set + QStringLiteral("WHERE rowid = ? AND deleted_at IS NULL"));
                for (const auto& [rowid, i] : inTableOrder(db, *positions)) {
                    bindSchedule(update, schedules.at(i), now);
                    update.bindInt64(6, rowid);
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
            // The index builds read the rewritten table back from the log, through the default
            // page cache: a cache large enough to hold the table is fresh memory, and touching
            // it the first time costs more than reading the pages again.
            for (const auto& index : rebuild) db.exec(index.second);
        });
        return out;
    });
    // The profile was switched while the rows were written: this cache is another profile's.
    if (generation() != gen) throw StateError(kNotInitialized);
    const QList<bool>& written = result.rows;
    CardCache& cache = mutableCards();
    qsizetype count = 0;
    // Schedules made from the cache come in its order: each card is looked for first where
    // the one before it was found.
    qsizetype hint = 0;
    for (qsizetype i = 0; i < schedules.size(); ++i) {
        if (!written.at(i)) continue;
        ++count;
        const CardSchedule& s = schedules.at(i);
        const qsizetype at = cache.indexOf(s.id, hint);
        if (at < 0) continue;
        hint = at + 1;
        const FlashCard& card = cache.cards().at(at);
        cache.replaceAt(at, card.copyWith({
            .stability = s.stability,
            .difficulty = s.difficulty,
            .scheduledDays = s.scheduledDays,
            .nextReview = s.nextReview,
            .updatedAt = std::max(now, card.updatedAt() + 1),
            .synced = false,
        }));
    }
    if (count == 0) co_return 0;
    cardsNotifier().raise();
    notifyDataChanged();
    co_return count;
}
