#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "models/app_settings.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/deferred_cards.h"
#include "storage/snapshot_readers.h"
#include "utils/clock.h"
#include "utils/local_day.h"

// The dashboard's figures. Day windows start at local midnights of calendar dates; the
// rolling windows of the rating and hourly charts count back from now.

namespace {

constexpr qint64 kDayMs = 86'400'000;
constexpr qint64 kHourMs = 3'600'000;
constexpr int kHistoryDays = 14;

const QString kLocalDay = QStringLiteral("date(reviewed_at / 1000, 'unixepoch', 'localtime')");

// A row value of an unexpected kind fails the query.
QString dayAt(const SqliteStatement& row, int column) {
    if (row.isNull(column) || row.isNumber(column)) throw TypeError(QStringLiteral("Unexpected day value in statistics row"));
    return row.text(column);
}

qint64 intAt(const SqliteStatement& row, int column) {
    if (!row.isInteger(column)) throw TypeError(QStringLiteral("Unexpected count value in statistics row"));
    return row.int64(column);
}

// Rows of a query, and whether reading stopped at a failure; some figures keep what was read.
template <typename Row>
struct Partial {
    QList<Row> rows;
    bool failed = false;
};

template <typename Row, typename Read>
Partial<Row> readPartially(SqliteDatabase& db, const QString& sql, const QVariantList& params, Read read) {
    Partial<Row> out;
    try {
        db.forEach(sql, params, [&](const SqliteStatement& row) { out.rows.append(read(row)); });
    } catch (const std::exception&) {
        out.failed = true;
    }
    return out;
}

// The heatmap covers the year up to today; logs up to the end of tomorrow are sorted into
// days here, later ones (a clock ahead on another device) leave the day texts to SQLite.
constexpr int kHeatmapDays = 365 + 2;
constexpr int kMaxStreak = 366;

struct HeatmapDay {
    QString day;
    qint64 cards;
    qint64 duration;
};

// A set of byte strings that only counts: the bytes of each distinct string are kept once,
// found again through a table of hashes and offsets (linear probing, grown at half full).
class DistinctIds {
public:
    void insert(std::string_view id) {
        if ((m_count + 1) * 2 > m_slots.size()) grow();
        const quint64 hash = hashOf(id);
        const size_t mask = m_slots.size() - 1;
        for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            if (slot.hash == 0) {
                slot = {hash, m_bytes.size(), id.size()};
                m_bytes.append(id);
                ++m_count;
                return;
            }
            if (slot.hash == hash && std::string_view(m_bytes).substr(slot.offset, slot.size) == id) return;
        }
    }
    qint64 count() const { return static_cast<qint64>(m_count); }
    void clear() {
        if (m_count == 0) return;
        std::fill(m_slots.begin(), m_slots.end(), Slot{});
        m_bytes.clear();
        m_count = 0;
    }

private:
    struct Slot {
        quint64 hash = 0;  // never 0 for a used slot
        size_t offset = 0;
        size_t size = 0;
    };
    static quint64 hashOf(std::string_view id) { return qHashBits(id.data(), id.size(), 0) | 1; }
    void grow() {
        std::vector<Slot> old(std::max<size_t>(1024, m_slots.size() * 2));
        old.swap(m_slots);
        const size_t mask = m_slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.hash == 0) continue;
            size_t i = static_cast<size_t>(slot.hash) & mask;
            while (m_slots[i].hash != 0) i = (i + 1) & mask;
            m_slots[i] = slot;
        }
    }
    std::vector<Slot> m_slots;
    std::string m_bytes;
    size_t m_count = 0;
};

// Walks the logs reviewed from `from` on (no earlier than the window's first day) that match
// `filter`, in review-time order, handing `visit` each row, its day index and its time; the
// columns after reviewed_at are `columns`. False when a row holds something the grouping by
// SQLite's local date would read another way (a review time that is no integer or lies past
// the window) or when `visit` refuses a row: the caller then runs its grouping statement.
// With `until`, only the logs before it.
template <typename Visit>
bool walkLogDays(SqliteDatabase& db, const char* columns, const char* filter,
                 const LocalDay::Boundaries& days, qint64 from, Visit&& visit,
                 std::optional<qint64> until = std::nullopt) {
    const QByteArray sql = QByteArrayLiteral("SELECT reviewed_at, ") + columns +
                           QByteArrayLiteral(" FROM cardsrecord WHERE reviewed_at >= ? ") +
                           (until ? QByteArrayLiteral("AND reviewed_at < ? ") : QByteArray()) + filter +
                           QByteArrayLiteral(" ORDER BY reviewed_at");
    sqlite3_stmt* raw = nullptr;
    if (const int rc = sqlite3_prepare_v2(db.handle(), sql.constData(), int(sql.size()), &raw, nullptr);
        rc != SQLITE_OK)
        db.raise(rc);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    sqlite3_bind_int64(raw, 1, std::max(from, days.start(0)));
    if (until) sqlite3_bind_int64(raw, 2, *until);
    // Rows come in time order, so most fall in the day of the row before.
    int day = -1;
    qint64 dayStart = 0;
    qint64 dayEnd = 0;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        if (sqlite3_column_type(raw, 0) != SQLITE_INTEGER) return false;
        const qint64 ms = sqlite3_column_int64(raw, 0);
        if (ms < dayStart || ms >= dayEnd) {
            if (ms >= days.end()) return false;
            day = days.dayIndex(ms);
            dayStart = days.start(day);
            dayEnd = days.start(day + 1);
        }
        if (!visit(raw, day, ms)) return false;
    }
    if (rc != SQLITE_DONE) db.raise(rc);
    return true;
}

// A heatmap day's figures: distinct cards reviewed, summed duration.
struct HeatmapFigures {
    qint64 cards = 0;
    qint64 duration = 0;
};

// The heatmap's days from `fromDay` on, computed from the raw rows instead of grouping by
// SQLite's local date (a sort of every row for the distinct cards), into `byDay`. False when
// a row holds something this does not reproduce exactly (besides what the walk refuses: a
// card id that is no text, a duration that is no integer, a sum that overflows): the caller
// then runs the grouping statement itself.
// The days from `fromDay` up to `untilDay` (the last day onwards when null).
bool heatmapByDayStarts(SqliteDatabase& db, const LocalDay::Boundaries& days, int fromDay,
                        std::optional<int> untilDay, QList<HeatmapFigures>& byDay) {
    // Each day's rows are consecutive: its distinct card ids are counted in one small
    // open-addressed table, emptied for the next day.
    DistinctIds distinct;
    int current = -1;
    auto countCards = [&] {
        if (current < 0) return;
        byDay[current].cards = distinct.count();
        distinct.clear();
    };
    const bool walked = walkLogDays(
        db, "card_id, duration", "", days, days.start(fromDay),
        [&](sqlite3_stmt* row, int index, qint64) {
            const int durationType = sqlite3_column_type(row, 2);
            if (sqlite3_column_type(row, 1) != SQLITE_TEXT ||
                (durationType != SQLITE_NULL && durationType != SQLITE_INTEGER))
                return false;
            if (index != current) {
                countCards();
                current = index;
            }
            HeatmapFigures& day = byDay[index];
            if (durationType == SQLITE_INTEGER &&
                __builtin_add_overflow(day.duration, qint64(sqlite3_column_int64(row, 2)), &day.duration))
                return false;
            // The bytes as stored: asking for text would copy each id to end it with a zero.
            const char* id = static_cast<const char*>(sqlite3_column_blob(row, 1));
            distinct.insert(std::string_view(id, static_cast<size_t>(sqlite3_column_bytes(row, 1))));
            return true;
        },
        untilDay ? std::optional<qint64>(days.start(*untilDay)) : std::nullopt);
    if (!walked) return false;
    countCards();
    return true;
}

// Whether the logs have an index that orders them by review time.
bool reviewTimeIndexed(SqliteDatabase& db) {
    return !db.scalar(
                  QStringLiteral("SELECT 1 FROM pragma_index_list('cardsrecord', 'main') AS list "
                                 "JOIN pragma_index_info(list.name, 'main') AS info "
                                 "WHERE info.seqno = 0 AND info.name = 'reviewed_at' AND list.partial = 0"))
                .isNull();
}

// Fewer logs than this are walked in one go: the read connections would cost more.
constexpr qint64 kMinLogsSideBySide = 60'000;

// The heatmap's days from `fromDay` on, the year split into a few runs of whole days, each
// walked at once on a read connection of its own (the first on `db`): the walk of a year of
// logs is the longest step of the dashboard's first load. Null when that cannot start (too few
// logs, a transaction open on `db`, a database without a file, another connection's commit
// meanwhile): the caller then walks the days itself. A part's failure fails the whole.
std::optional<bool> heatmapSideBySide(SqliteDatabase& db, const LocalDay::Boundaries& days, int fromDay,
                                      QList<HeatmapFigures>& byDay,
                                      const std::vector<std::function<void(SqliteDatabase&)>>& beside) {
    // Without an index on the review time (an upgraded profile before its indexes are built)
    // every part would read the whole table: the year is walked in one part, beside the jobs.
    const int parts = reviewTimeIndexed(db) ? std::min(4, QThread::idealThreadCount()) : 1;
    const int span = days.count() - fromDay;
    if ((parts < 2 && beside.empty()) || span < 2 * parts || !sqlite3_get_autocommit(db.handle()))
        return std::nullopt;
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file) return std::nullopt;
    const auto rowids = snapshot_readers::rowidRange(db, "cardsrecord");
    if (!rowids || rowids->high - rowids->low < kMinLogsSideBySide) return std::nullopt;
    auto versions = [&db] {
        return std::pair(db.scalar(QStringLiteral("PRAGMA main.schema_version")).toLongLong(),
                         db.scalar(QStringLiteral("PRAGMA main.data_version")).toLongLong());
    };
    const auto before = versions();
    std::vector<std::unique_ptr<SqliteDatabase>> readers;
    try {
        // Each page is read once: a small cache keeps the memory down.
        readers = snapshot_readers::open(QString::fromUtf8(file), parts - 1 + int(beside.size()), 512);
    } catch (const SqliteError& e) {
        qWarning("[statistics] the heatmap's parts failed to start: %s", e.what());
        return std::nullopt;
    }
    // No other connection committed while the readers began: all see what `db` sees.
    if (versions() != before) return std::nullopt;
    struct Part {
        int from = 0;
        std::optional<int> until;
        QList<HeatmapFigures> days;
        bool walked = false;
        std::exception_ptr error;
    };
    std::vector<Part> split(static_cast<size_t>(parts));
    for (int i = 0; i < parts; ++i) {
        split[size_t(i)].from = fromDay + span * i / parts;
        if (i + 1 < parts) split[size_t(i)].until = fromDay + span * (i + 1) / parts;
        split[size_t(i)].days = QList<HeatmapFigures>(days.count());
    }
    auto walk = [&days](SqliteDatabase& on, Part& part) {
        try {
            part.walked = heatmapByDayStarts(on, days, part.from, part.until, part.days);
        } catch (...) {
            part.error = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> threads;
        // The first readers are the jobs' beside, one each.
        const size_t first = beside.size();
        for (size_t job = 0; job < beside.size(); ++job) {
            threads.emplace_back([&run = beside[job], &reader = *readers[job]] {
                try {
                    run(reader);
                } catch (const std::exception& e) {
                    qWarning("[statistics] a read beside the heatmap failed: %s", e.what());
                } catch (...) {
                    qWarning("[statistics] a read beside the heatmap failed");
                }
            });
        }
        for (int i = 1; i < parts; ++i)
            threads.emplace_back([&walk, &part = split[size_t(i)],
                                  &reader = *readers[first + size_t(i - 1)]] { walk(reader, part); });
        walk(db, split[0]);
    }
    readers.clear();
    bool walked = true;
    for (const Part& part : split) {
        if (part.error) std::rethrow_exception(part.error);
        walked = walked && part.walked;
    }
    if (!walked) return false;
    for (const Part& part : split) {
        const int until = part.until.value_or(days.count());
        for (int day = part.from; day < until; ++day) byDay[day] = part.days[day];
    }
    return true;
}

// Figures of the logs kept on the worker between loads of the dashboard, for the connection
// of one open profile: the totals of the unsynced logs and the heatmap's days before today,
// which a day of ratings leaves as they are. SQLite reports every change of a log row (the
// update hook): an insert is read and added, any other change drops what is kept. A row
// replaced on conflict or a table emptied at once goes unreported, so the number of logs
// (or the highest rowid, when nothing was reported) is checked before anything kept is used.
class KeptLogFigures {
public:
    struct Totals {
        qint64 count = 0;
        qint64 duration = 0;
    };
    struct PastHeatmap {
        qint64 firstStart = 0;
        qint64 todayStart = 0;
        QList<HeatmapFigures> days;
    };

    // The figures kept for the database of profile `generation`, brought up to date.
    static KeptLogFigures& of(SqliteDatabase& db, quint64 generation) {
        static KeptLogFigures kept;
        if (kept.m_generation != generation || kept.m_handle != db.handle()) {
            kept.m_generation = generation;
            kept.m_handle = db.handle();
            db.setRowChangeListener(&kept, [](int op, const char* database, const char* table, qint64 rowid) {
                onChange(&kept, op, database, table, rowid);
            });
            kept.drop();
        }
        kept.catchUp(db);
        return kept;
    }

    std::optional<Totals> unsynced;
    std::optional<PastHeatmap> pastHeatmap;

    // Called after filling a figure from the table as it is now.
    // `logs`: the number of logs, when counted already on a reader that saw what `db` sees.
    void filled(SqliteDatabase& db, std::optional<qint64> logs = std::nullopt) {
        if (m_logCount >= 0) return;
        m_logCount = logs ? *logs : countLogs(db);
        m_maxRowid = maxRowid(db);
    }

private:
    static void onChange(void* self, int op, const char*, const char* table, sqlite3_int64 rowid) {
        if (std::strcmp(table, "cardsrecord") != 0) return;
        auto* kept = static_cast<KeptLogFigures*>(self);
        // Many rows at once (an import, a sync) are read again as a whole.
        if (op != SQLITE_INSERT || kept->m_inserted.size() >= kMaxInserted) {
            kept->m_dropped = true;
            kept->m_inserted.clear();
            return;
        }
        kept->m_inserted.insert(rowid);
    }

public:
    static qint64 countLogs(SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT count(*) FROM cardsrecord")).toLongLong();
    }

private:
    static QVariant maxRowid(SqliteDatabase& db) { return db.scalar(QStringLiteral("SELECT max(rowid) FROM cardsrecord")); }

    void drop() {
        unsynced.reset();
        pastHeatmap.reset();
        m_inserted.clear();
        m_dropped = false;
        m_logCount = -1;
        m_maxRowid = QVariant();
    }

    void catchUp(SqliteDatabase& db) {
        if (m_dropped || (!unsynced && !pastHeatmap)) {
            drop();
            return;
        }
        if (m_inserted.isEmpty()) {
            if (maxRowid(db) != m_maxRowid) drop();
            return;
        }
        const qint64 count = countLogs(db);
        if (count != m_logCount + m_inserted.size()) {
            drop();
            return;
        }
        SqliteStatement row(db, QStringLiteral("SELECT reviewed_at, synced = 0, duration FROM cardsrecord WHERE rowid = ?"));
        for (const qint64 rowid : std::as_const(m_inserted)) {
            row.reset();
            row.bind(1, rowid);
            if (!row.step()) {
                drop();
                return;
            }
            // A figure that SQLite's own reading would give another way is read anew.
            const bool integerTime = row.isInteger(0);
            if (pastHeatmap && (!integerTime || row.int64(0) < pastHeatmap->todayStart)) pastHeatmap.reset();
            if (unsynced && !row.isNull(1) && row.int64(1) == 1) {
                if (!row.isNull(2) && !row.isInteger(2)) {
                    unsynced.reset();
                } else {
                    ++unsynced->count;
                    if (!row.isNull(2) && __builtin_add_overflow(unsynced->duration, row.int64(2), &unsynced->duration))
                        unsynced.reset();
                }
            }
        }
        m_logCount = count;
        m_maxRowid = maxRowid(db);
        m_inserted.clear();
    }

    static constexpr qsizetype kMaxInserted = 10'000;
    quint64 m_generation = 0;
    sqlite3* m_handle = nullptr;
    QSet<qint64> m_inserted;
    bool m_dropped = false;
    qint64 m_logCount = -1;
    QVariant m_maxRowid;
};

// The count and summed duration of the logs not uploaded yet.
KeptLogFigures::Totals unsyncedTotals(SqliteDatabase& db) {
    KeptLogFigures::Totals totals;
    db.forEach(QStringLiteral("SELECT COUNT(*) as count, COALESCE(SUM(duration), 0) as total_dur FROM "
                              "cardsrecord WHERE synced = 0"),
               {}, [&totals](const SqliteStatement& row) {
                   totals = {intAt(row, 0), intAt(row, 1)};
               });
    return totals;
}

// The streak from index probes, one per day, walking back from the newest log. Null when
// the newest review time is no integer or lies past tomorrow: the caller then reads the
// day texts from SQLite.
std::optional<qint64> streakByDayStarts(SqliteDatabase& db, const LocalDay::Boundaries& window) {
    // The index orders numbers before texts and blobs, so the largest value tells whether
    // any review time is not a number.
    const QVariant newest = db.scalar(QStringLiteral("SELECT max(reviewed_at) FROM cardsrecord"));
    if (newest.isNull()) return 0;
    if (newest.typeId() != QMetaType::LongLong) return std::nullopt;
    const qint64 newestMs = newest.toLongLong();
    if (newestMs >= window.end()) return std::nullopt;
    if (newestMs < window.start(0)) return 0;
    const int newestDay = window.dayIndex(newestMs);
    // The window's day kMaxStreak is today.
    const int sinceNewest = kMaxStreak - newestDay;
    if (sinceNewest < -1 || sinceNewest > 1) return 0;
    SqliteStatement probe(db, QStringLiteral("SELECT 1 FROM cardsrecord WHERE reviewed_at >= ? AND reviewed_at < ? LIMIT 1"));
    qint64 streak = 1;
    for (int day = newestDay - 1; day >= 0 && streak < kMaxStreak; --day) {
        probe.bind(1, window.start(day));
        probe.bind(2, window.start(day + 1));
        const bool reviewed = probe.step();
        probe.reset();
        if (!reviewed) break;
        ++streak;
    }
    return streak;
}

QList<QDate> historyDays(QDate today) {
    QList<QDate> days;
    for (int i = 0; i < kHistoryDays; ++i) days.append(today.addDays(i - (kHistoryDays - 1)));
    return days;
}

QMap<QString, qint64> zeroFilled(QMap<QString, qint64> values, const QList<QDate>& days) {
    for (const QDate& d : days) {
        const QString text = LocalDay::dayText(d);
        if (!values.contains(text)) values.insert(text, 0);
    }
    return values;
}

QMap<qint64, qint64> zeroRatings() { return {{0, 0}, {1, 0}, {2, 0}, {3, 0}}; }

QVariantMap hourEntry(qint64 total, const QMap<qint64, qint64>& counts) {
    int dominant = -1;
    qint64 best = 0;
    for (qint64 r = 0; r <= 3; ++r) {
        if (counts.value(r) > best) {
            best = counts.value(r);
            dominant = static_cast<int>(r);
        }
    }
    if (total < 1) dominant = -1;
    const double accuracy =
        total < 1 ? 0.0 : static_cast<double>(counts.value(2) + counts.value(3)) / static_cast<double>(total);
    return {{QStringLiteral("total"), total},
            {QStringLiteral("accuracy"), accuracy},
            {QStringLiteral("dominantRating"), dominant},
            {QStringLiteral("ratingCounts"), QVariant::fromValue(counts)}};
}

QMap<int, QVariantMap> emptyHours() {
    QMap<int, QVariantMap> hours;
    for (int h = 0; h < 24; ++h) hours.insert(h, hourEntry(0, zeroRatings()));
    return hours;
}

QVariantList toVariantList(const QList<qint64>& values) {
    QVariantList out;
    for (qint64 v : values) out.append(v);
    return out;
}

QVariantMap fsrsStats(const QList<qint64>& stability, const QList<qint64>& difficulty) {
    return {{QStringLiteral("stabilityBuckets"), toVariantList(stability)},
            {QStringLiteral("difficultyCounts"), toVariantList(difficulty)}};
}

QVariantMap mastery(qint64 fresh, qint64 learning, qint64 young, qint64 mature) {
    return {{QStringLiteral("new"), fresh},
            {QStringLiteral("learning"), learning},
            {QStringLiteral("young"), young},
            {QStringLiteral("mature"), mature}};
}

QVariantMap wordStats(qint64 reviewed, qint64 fresh, qint64 recall, qint64 dueNew, qint64 dueRecall, qint64 seconds) {
    return {{QStringLiteral("todayReviewCount"), reviewed}, {QStringLiteral("todayNewCount"), fresh},
            {QStringLiteral("todayRecallCount"), recall},   {QStringLiteral("todayRecallLogs"), recall},
            {QStringLiteral("dueNewCount"), dueNew},        {QStringLiteral("dueRecallCount"), dueRecall},
            {QStringLiteral("todayDurationSeconds"), seconds}};
}

// The amount one log row adds to its day's figure; false for a value only SQLite's own
// reading reproduces.
using FigureRow = bool (*)(sqlite3_stmt* row, qint64& amount);

// One figure per local day since the window's first day, from the raw rows; null where the
// grouping statement must answer.
std::optional<QList<QPair<QString, qint64>>> dailyByDayStarts(SqliteDatabase& db,
                                                              const LocalDay::Boundaries& days,
                                                              const char* columns, const char* filter,
                                                              FigureRow figure) {
    struct Day {
        bool seen = false;
        qint64 value = 0;
    };
    QList<Day> byDay(days.count());
    const bool walked =
        walkLogDays(db, columns, filter, days, days.start(0), [&](sqlite3_stmt* row, int index, qint64) {
            qint64 amount = 0;
            if (!figure(row, amount)) return false;
            Day& day = byDay[index];
            day.seen = true;
            return !__builtin_add_overflow(day.value, amount, &day.value);
        });
    if (!walked) return std::nullopt;
    QList<QPair<QString, qint64>> out;
    for (int i = 0; i < byDay.size(); ++i) {
        if (byDay[i].seen) out.append({LocalDay::dayText(days.date(i)), byDay[i].value});
    }
    return out;
}

// The history days from `first` and tomorrow: a log dated later leaves the figure to SQLite.
// Built on the worker: each midnight is a time-zone conversion.
LocalDay::Boundaries historyWindow(QDate first) { return LocalDay::Boundaries(first, kHistoryDays + 1); }

// One figure per local day since `from`: zero-filled over the window, the days read so far on
// a failure. `sql` groups by SQLite's local date; `figure` reads the same from `columns` of
// the rows that match `filter`.
QCoro::Task<QMap<QString, qint64>> dailyFigure(QString sql, const char* columns, const char* filter,
                                               FigureRow figure) {
    const QList<QDate> days = historyDays(LocalDay::today());
    if (!DatabaseService::isOpen()) co_return zeroFilled({}, days);
    const QDate first = days.first();
    QMap<QString, qint64> values;
    try {
        const auto read =
            co_await DatabaseService::run([sql, first, columns, filter, figure](SqliteDatabase& db) {
                const LocalDay::Boundaries window = historyWindow(first);
                if (auto fast = dailyByDayStarts(db, window, columns, filter, figure))
                    return Partial<QPair<QString, qint64>>{*fast};
                return readPartially<QPair<QString, qint64>>(
                    db, sql, {window.start(0)},
                    [](const SqliteStatement& row) { return qMakePair(dayAt(row, 0), intAt(row, 1)); });
            });
        for (const auto& [day, value] : read.rows) values.insert(day, value);
    } catch (const std::exception&) {
        // Nothing read: every day shows 0.
    }
    co_return zeroFilled(values, days);
}

// The mastery donut and the stability and difficulty bars: the dashboard asks for both one
// after the other, and each keeps its own failure, as its own statement would.
struct CardFigures {
    QList<qint64> mastery = QList<qint64>(4, 0);
    bool masteryFailed = false;
    QList<qint64> stability = QList<qint64>(6, 0);
    QList<qint64> difficulty = QList<qint64>(10, 0);
    bool fsrsFailed = false;
};

// What one card row adds to the figures, in 16 bits: the low byte the mastery (0 none, 1 a
// value the figure cannot read, 2 + its slice), the high byte the bars (0 none, 1 unreadable,
// 2 + stability bucket * 10 + difficulty bucket). kAbsent marks a rowid without a row.
using CardCode = quint16;
constexpr CardCode kAbsent = 0xFFFF;

// `live`, `state`, `stability` and `difficulty` are the columns from `first` on.
CardCode cardCode(sqlite3_stmt* row, int first) {
    if (sqlite3_column_int64(row, first) == 0) return 0;  // deleted
    const bool integerState = sqlite3_column_type(row, first + 1) == SQLITE_INTEGER;
    const qint64 state = integerState ? sqlite3_column_int64(row, first + 1) : -1;
    const int stabilityType = sqlite3_column_type(row, first + 2);
    const bool numericStability = stabilityType == SQLITE_INTEGER || stabilityType == SQLITE_FLOAT;
    int mastery = 0;
    if (!integerState || (state == 2 && !numericStability)) {
        mastery = 1;
    } else {
        switch (state) {
            case 0:
                mastery = 2;
                break;
            case 1:
                mastery = 3;
                break;
            case 2:
                mastery = sqlite3_column_double(row, first + 2) < 21 ? 4 : 5;
                break;
            case 3:
                mastery = 5;
                break;
            default:
                break;
        }
    }
    int fsrs = 0;
    if (state == 2 || state == 3) {
        const int difficultyType = sqlite3_column_type(row, first + 3);
        const double difficulty = sqlite3_column_double(row, first + 3);
        if (!numericStability || (difficultyType != SQLITE_INTEGER && difficultyType != SQLITE_FLOAT) ||
            std::isnan(difficulty)) {
            fsrs = 1;
        } else {
            static const double bounds[] = {30, 60, 90, 180, 360};
            const double stability = sqlite3_column_double(row, first + 2);
            int bucket = 5;
            for (int i = 0; i < 5; ++i) {
                if (stability < bounds[i]) {
                    bucket = i;
                    break;
                }
            }
            // The scheduler keeps difficulty within 1 to 10: one bucket per whole number.
            const int whole = static_cast<int>(std::clamp(std::round(difficulty), 1.0, 10.0)) - 1;
            fsrs = 2 + bucket * 10 + whole;
        }
    }
    return static_cast<CardCode>(mastery | (fsrs << 8));
}

// The card figures of the worker's connection, kept between loads of the dashboard with what
// each row added, so that after a rating only the changed rows are read again. SQLite reports
// each card row the connection inserts, updates or deletes; what it does not report (rows a
// REPLACE deletes, a table emptied at once) shows in the number of rows, another
// connection's commit in the data version, a restore over the file in the schema version.
// Inside a transaction nothing is kept: a rollback would go unseen.
class KeptCardFigures {
public:
    static CardFigures read(SqliteDatabase& db, quint64 generation) {
        return instance().figures(db, generation);
    }

    // Whether the next read of `db` reads every row.
    static bool wanted(SqliteDatabase& db, quint64 generation) {
        const KeptCardFigures& kept = instance();
        return !kept.m_kept || kept.m_overflow || kept.m_handle != db.handle() ||
               kept.m_generation != generation ||
               kept.m_schema != db.scalar(QStringLiteral("PRAGMA main.schema_version")).toLongLong() ||
               kept.m_data != db.scalar(QStringLiteral("PRAGMA main.data_version")).toLongLong();
    }
    // Every row read on `reader`, a connection that sees what the worker's sees, on a thread
    // of its own; taken in with adopt() on the worker.
    static std::unique_ptr<KeptCardFigures> readBeside(SqliteDatabase& reader) {
        std::unique_ptr<KeptCardFigures> read(new KeptCardFigures);
        read->readAll(reader, true);
        return read;
    }
    static void adopt(SqliteDatabase& db, quint64 generation, KeptCardFigures& read) {
        KeptCardFigures& kept = instance();
        if (!sqlite3_get_autocommit(db.handle())) return;
        kept.listen(db, generation);
        kept.forget();
        if (!read.m_kept) return;
        kept.m_codes = std::move(read.m_codes);
        kept.m_rows = read.m_rows;
        std::copy(std::begin(read.m_mastery), std::end(read.m_mastery), std::begin(kept.m_mastery));
        std::copy(std::begin(read.m_fsrs), std::end(read.m_fsrs), std::begin(kept.m_fsrs));
        kept.m_schema = db.scalar(QStringLiteral("PRAGMA main.schema_version")).toLongLong();
        kept.m_data = db.scalar(QStringLiteral("PRAGMA main.data_version")).toLongLong();
        kept.m_kept = true;
    }

private:
    static KeptCardFigures& instance() {
        static KeptCardFigures kept;
        return kept;
    }

    void listen(SqliteDatabase& db, quint64 generation) {
        if (m_handle == db.handle() && m_generation == generation) return;
        db.setRowChangeListener(this, [this](int, const char* database, const char* table, qint64 rowid) {
            onChange(database, table, rowid);
        });
        m_handle = db.handle();
        m_generation = generation;
        forget();
    }

    static constexpr qsizetype kMaxChanged = 5'000;
    static constexpr qint64 kMaxRowid = qint64(1) << 26;

    bool fewGaps(qint64 rowids) const { return rowids <= 4 * m_rows + 65'536; }

    CardFigures figures(SqliteDatabase& db, quint64 generation) {
        sqlite3* handle = db.handle();
        if (!sqlite3_get_autocommit(handle)) {
            forget();
            m_handle = nullptr;
            return readAll(db, false);
        }
        listen(db, generation);
        const qint64 schema = db.scalar(QStringLiteral("PRAGMA main.schema_version")).toLongLong();
        const qint64 data = db.scalar(QStringLiteral("PRAGMA main.data_version")).toLongLong();
        if (!m_kept || m_overflow || schema != m_schema || data != m_data || !catchUp(db)) {
            forget();
            const CardFigures out = readAll(db, true);
            m_schema = schema;
            m_data = data;
            return out;
        }
        m_changed.clear();
        return toFigures();
    }

    void onChange(const char* database, const char* table, qint64 rowid) {
        if (!m_kept || m_overflow || std::strcmp(table, "cards") != 0 || std::strcmp(database, "main") != 0)
            return;
        if (m_changed.size() >= kMaxChanged) {
            m_overflow = true;
            m_changed.clear();
            return;
        }
        m_changed.insert(rowid);
    }

    void forget() {
        m_kept = false;
        m_overflow = false;
        m_changed.clear();
        m_codes.clear();
        m_codes.shrink_to_fit();
        m_rows = 0;
        std::fill(std::begin(m_mastery), std::end(m_mastery), 0);
        std::fill(std::begin(m_fsrs), std::end(m_fsrs), 0);
    }

    void add(CardCode code, int sign) {
        m_mastery[code & 0xFF] += sign;
        m_fsrs[code >> 8] += sign;
    }

    // Every card row; kept when `keep` and the rowids leave few gaps.
    CardFigures readAll(SqliteDatabase& db, bool keep) {
        static const QByteArray sql =
            QByteArrayLiteral("SELECT rowid, deleted_at IS NULL, state, stability, difficulty FROM cards");
        sqlite3_stmt* raw = nullptr;
        if (const int rc = sqlite3_prepare_v2(db.handle(), sql.constData(), int(sql.size()), &raw, nullptr);
            rc != SQLITE_OK)
            db.raise(rc);
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            const qint64 rowid = sqlite3_column_int64(raw, 0);
            const CardCode code = cardCode(raw, 1);
            add(code, 1);
            ++m_rows;
            if (!keep) continue;
            if (rowid < 0 || rowid >= kMaxRowid) {
                keep = false;
                continue;
            }
            if (rowid >= qint64(m_codes.size()))
                m_codes.resize(size_t(rowid) + 1 + m_codes.size() / 2, kAbsent);
            m_codes[size_t(rowid)] = code;
        }
        if (rc != SQLITE_DONE) db.raise(rc);
        const CardFigures out = toFigures();
        // Rowids far beyond the number of rows would make the kept table mostly gaps.
        if (keep && !fewGaps(qint64(m_codes.size()))) keep = false;
        if (keep) {
            m_kept = true;
        } else {
            forget();
        }
        return out;
    }

    // Reads the rows changed since the last read; false when the kept figures cannot follow.
    bool catchUp(SqliteDatabase& db) {
        if (!m_changed.isEmpty()) {
            static const QByteArray sql = QByteArrayLiteral(
                "SELECT deleted_at IS NULL, state, stability, difficulty FROM cards WHERE rowid = ?");
            sqlite3_stmt* raw = nullptr;
            if (const int rc =
                    sqlite3_prepare_v2(db.handle(), sql.constData(), int(sql.size()), &raw, nullptr);
                rc != SQLITE_OK)
                db.raise(rc);
            const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
            for (const qint64 rowid : std::as_const(m_changed)) {
                if (rowid < 0 || rowid >= kMaxRowid || !fewGaps(rowid)) return false;
                if (rowid >= qint64(m_codes.size()))
                    m_codes.resize(size_t(rowid) + 1 + m_codes.size() / 2, kAbsent);
                CardCode& kept = m_codes[size_t(rowid)];
                if (kept != kAbsent) {
                    add(kept, -1);
                    --m_rows;
                }
                sqlite3_reset(raw);
                sqlite3_bind_int64(raw, 1, rowid);
                const int rc = sqlite3_step(raw);
                if (rc == SQLITE_ROW) {
                    kept = cardCode(raw, 0);
                    add(kept, 1);
                    ++m_rows;
                } else if (rc == SQLITE_DONE) {
                    kept = kAbsent;
                } else {
                    db.raise(rc);
                }
            }
        }
        // Rows gone unreported leave the count behind.
        return db.scalar(QStringLiteral("SELECT count(*) FROM cards")).toLongLong() == m_rows;
    }

    CardFigures toFigures() const {
        CardFigures out;
        out.masteryFailed = m_mastery[1] > 0;
        for (int i = 0; i < 4; ++i) out.mastery[i] = m_mastery[2 + i];
        out.fsrsFailed = m_fsrs[1] > 0;
        for (int code = 2; code < 62; ++code) {
            out.stability[(code - 2) / 10] += m_fsrs[code];
            out.difficulty[(code - 2) % 10] += m_fsrs[code];
        }
        return out;
    }

    sqlite3* m_handle = nullptr;
    quint64 m_generation = 0;
    qint64 m_schema = -1;
    qint64 m_data = -1;
    bool m_kept = false;
    bool m_overflow = false;
    QSet<qint64> m_changed;
    std::vector<CardCode> m_codes;
    qint64 m_rows = 0;
    qint64 m_mastery[6] = {};
    qint64 m_fsrs[62] = {};
};

// Every log counts once.
bool countOne(sqlite3_stmt*, qint64& amount) {
    amount = 1;
    return true;
}

// Every log counts its duration; a null one adds nothing, as in SUM.
bool durationOf(sqlite3_stmt* row, qint64& amount) {
    switch (sqlite3_column_type(row, 1)) {
        case SQLITE_NULL:
            return true;
        case SQLITE_INTEGER:
            amount = sqlite3_column_int64(row, 1);
            return true;
        default:
            return false;
    }
}

}  // namespace

QCoro::Task<QVariantMap> DatabaseService::getLiveDashboardStats() {
    const QString uid = s_currentUid.value_or(QString::fromLatin1(AppPathProvider::kGuestUid));
    struct Totals {
        qint64 duration = 0;
        qint64 reviews = 0;
    };
    const quint64 profile = generation();
    const Totals totals = co_await run([uid, profile](SqliteDatabase& db) {
        Totals out;
        // The totals the cloud reported at the last sync, plus the logs not uploaded since.
        db.forEach(QStringLiteral("SELECT totalduration, totalreviews FROM users WHERE id = ?"), {uid},
                   [&out](const SqliteStatement& row) {
                       out.duration = row.isNull(0) ? 0 : intAt(row, 0);
                       out.reviews = row.isNull(1) ? 0 : intAt(row, 1);
                   });
        // With every log unsynced (a guest who never synced) counting them is a pass over a
        // million index entries; the sums are kept between loads.
        KeptLogFigures& kept = KeptLogFigures::of(db, profile);
        if (!kept.unsynced) {
            kept.unsynced = unsyncedTotals(db);
            kept.filled(db);
        }
        out.reviews += kept.unsynced->count;
        out.duration += kept.unsynced->duration;
        return out;
    });
    co_return QVariantMap{{QStringLiteral("totalDuration"), totals.duration},
                          {QStringLiteral("totalReview"), totals.reviews}};
}

QCoro::Task<qint64> DatabaseService::getTodayDurationFromRecords() {
    if (!isOpen()) co_return 0;
    const LocalDay::Window w = LocalDay::window(LocalDay::today());
    try {
        co_return co_await run([w](SqliteDatabase& db) {
            const QVariant v = db.scalar(QStringLiteral("SELECT COALESCE(SUM(duration), 0) as total_dur FROM cardsrecord "
                                                        "WHERE reviewed_at >= ? AND reviewed_at < ?"),
                                         {w.start, w.end});
            return v.isNull() ? 0 : v.toLongLong();
        });
    } catch (const std::exception&) {
        co_return 0;
    }
}

QCoro::Task<QVariantMap> DatabaseService::getDailyWordStats() {
    if (!isOpen()) co_return wordStats(0, 0, 0, 0, 0, 0);
    const QDate today = LocalDay::today();
    const LocalDay::Window w = LocalDay::window(today);
    struct Row {
        QString cardId;
        bool isNew;
        qint64 reviewedAt;
    };
    const QList<Row> rows = co_await run([w](SqliteDatabase& db) {
        QList<Row> out;
        db.forEach(QStringLiteral("SELECT card_id, is_new_card, reviewed_at FROM cardsrecord "
                                  "WHERE reviewed_at >= ? AND reviewed_at < ? ORDER BY reviewed_at DESC"),
                   {w.start, w.end}, [&out](const SqliteStatement& row) {
                       out.append({row.value(0).toString(), row.isInteger(1) && row.int64(1) == 1, intAt(row, 2)});
                   });
        return out;
    });
    // One entry per card, marked new when any of its ratings today was of a new card.
    QHash<QString, bool> cardIsNew;
    for (const Row& row : rows) {
        if (row.reviewedAt < w.start || row.reviewedAt >= w.end) continue;
        auto it = cardIsNew.find(row.cardId);
        if (it == cardIsNew.end()) {
            cardIsNew.insert(row.cardId, row.isNew);
        } else if (row.isNew) {
            *it = true;
        }
    }
    qint64 todayNew = 0;
    for (bool isNew : std::as_const(cardIsNew)) todayNew += isNew ? 1 : 0;
    const qint64 todayReviewed = cardIsNew.size();

    qint64 left = static_cast<qint64>(AppSettings::instance().newCardsPerDay()) - todayNew;
    qint64 dueNew = 0;
    qint64 dueRecall = 0;
    const qint64 tomorrowStart = LocalDay::startMs(today.addDays(1));
    co_await DeferredCards::whenRead();
    for (const FlashCard& card : cardsCache()) {
        // Due on today's date or earlier.
        if (card.deletedAt() || card.nextReview() >= tomorrowStart) continue;
        if (card.reps() > 0) {
            ++dueRecall;
        } else if (card.state() == 0 && left > 0) {
            ++dueNew;
            --left;
        }
    }
    const qint64 seconds = co_await getTodayDurationFromRecords();
    co_return wordStats(todayReviewed, todayNew, todayReviewed - todayNew, dueNew, dueRecall, seconds);
}

QCoro::Task<QMap<QString, qint64>> DatabaseService::fetchDailyNewCounts() {
    return dailyFigure(QStringLiteral("SELECT %1 as day, COUNT(*) as count FROM cardsrecord "
                                      "WHERE reviewed_at >= ? AND is_new_card = 1 GROUP BY day")
                           .arg(kLocalDay),
                       "1", "AND is_new_card = 1", countOne);
}

QCoro::Task<QMap<QString, qint64>> DatabaseService::fetchDailyRecallCounts() {
    return dailyFigure(QStringLiteral("SELECT %1 as day, COUNT(*) as count FROM cardsrecord "
                                      "WHERE reviewed_at >= ? AND is_new_card = 0 GROUP BY day")
                           .arg(kLocalDay),
                       "1", "AND is_new_card = 0", countOne);
}

QCoro::Task<QMap<QString, qint64>> DatabaseService::fetchDailyDurationCounts() {
    return dailyFigure(
        QStringLiteral("SELECT %1 as day, COALESCE(SUM(duration), 0) as total FROM cardsrecord "
                       "WHERE reviewed_at >= ? GROUP BY day")
            .arg(kLocalDay),
        "duration", "", durationOf);
}

QCoro::Task<QMap<QDateTime, QMap<qint64, qint64>>> DatabaseService::getDailyRatingDistribution() {
    const QList<QDate> days = historyDays(LocalDay::today());
    QHash<QString, QMap<qint64, qint64>> byDay;
    if (isOpen()) {
        try {
            struct Row {
                QString day;
                qint64 rating;
                qint64 count;
            };
            const QDate first = days.first();
            const QList<Row> rows = co_await run([first](SqliteDatabase& db) {
                const LocalDay::Boundaries window = historyWindow(first);
                QList<Row> out;
                // From the raw rows first: per day, the count of each rating.
                QList<QMap<qint64, qint64>> counts(window.count());
                const bool walked = walkLogDays(db, "rating", "", window, window.start(0),
                                                [&counts](sqlite3_stmt* row, int day, qint64) {
                                                    if (sqlite3_column_type(row, 1) != SQLITE_INTEGER)
                                                        return false;
                                                    ++counts[day][sqlite3_column_int64(row, 1)];
                                                    return true;
                                                });
                if (walked) {
                    for (int day = 0; day < counts.size(); ++day) {
                        const QString text = LocalDay::dayText(window.date(day));
                        for (auto it = counts[day].cbegin(); it != counts[day].cend(); ++it)
                            out.append({text, it.key(), it.value()});
                    }
                    return out;
                }
                db.forEach(QStringLiteral("SELECT %1 as day, rating, COUNT(*) as count FROM cardsrecord "
                                          "WHERE reviewed_at >= ? GROUP BY day, rating ORDER BY day")
                               .arg(kLocalDay),
                           {window.start(0)}, [&out](const SqliteStatement& row) {
                               out.append({dayAt(row, 0), intAt(row, 1), intAt(row, 2)});
                           });
                return out;
            });
            for (const Row& row : rows) {
                auto it = byDay.find(row.day);
                if (it == byDay.end()) it = byDay.insert(row.day, zeroRatings());
                it->insert(row.rating, row.count);
            }
        } catch (const std::exception&) {
            byDay.clear();
        }
    }
    QMap<QDateTime, QMap<qint64, qint64>> result;
    for (const QDate& d : days)
        result.insert(d.startOfDay(), byDay.value(LocalDay::dayText(d), zeroRatings()));
    co_return result;
}

QCoro::Task<DatabaseService::RecentDays> DatabaseService::fetchRecentDays() {
    const QList<QDate> days = historyDays(LocalDay::today());
    struct Day {
        qint64 newCount = 0, recallCount = 0, duration = 0;
        bool anyNew = false, anyRecall = false, any = false;
        QMap<qint64, qint64> ratings;
    };
    struct Walk {
        QDate first;
        QList<Day> days;
    };
    std::optional<Walk> walk;
    if (isOpen()) {
        try {
            const QDate first = days.first();
            walk = co_await run([first](SqliteDatabase& db) -> std::optional<Walk> {
                const LocalDay::Boundaries window = historyWindow(first);
                Walk out{first, QList<Day>(window.count())};
                // Each figure's own walk refuses what this one refuses: any of them then asks
                // its grouping statement.
                const bool walked = walkLogDays(
                    db, "is_new_card, duration, rating", "", window, window.start(0),
                    [&out](sqlite3_stmt* row, int index, qint64) {
                        const int newType = sqlite3_column_type(row, 1);
                        const int durationType = sqlite3_column_type(row, 2);
                        if ((newType != SQLITE_NULL && newType != SQLITE_INTEGER) ||
                            (durationType != SQLITE_NULL && durationType != SQLITE_INTEGER) ||
                            sqlite3_column_type(row, 3) != SQLITE_INTEGER)
                            return false;
                        Day& day = out.days[index];
                        if (newType == SQLITE_INTEGER) {
                            const qint64 isNew = sqlite3_column_int64(row, 1);
                            if (isNew == 1) {
                                ++day.newCount;
                                day.anyNew = true;
                            } else if (isNew == 0) {
                                ++day.recallCount;
                                day.anyRecall = true;
                            }
                        }
                        day.any = true;
                        if (durationType == SQLITE_INTEGER &&
                            __builtin_add_overflow(day.duration, qint64(sqlite3_column_int64(row, 2)),
                                                   &day.duration))
                            return false;
                        ++day.ratings[sqlite3_column_int64(row, 3)];
                        return true;
                    });
                if (!walked) return std::nullopt;
                return out;
            });
        } catch (const std::exception&) {
            walk.reset();
        }
    }
    RecentDays out;
    if (!walk) {
        // Closed, or rows the walk does not read: each figure as it reads them alone.
        out.dailyNew = co_await fetchDailyNewCounts();
        out.dailyRecall = co_await fetchDailyRecallCounts();
        out.dailyDuration = co_await fetchDailyDurationCounts();
        out.dailyRating = co_await getDailyRatingDistribution();
        co_return out;
    }
    QHash<QString, QMap<qint64, qint64>> ratingsByDay;
    for (int i = 0; i < walk->days.size(); ++i) {
        const Day& day = walk->days[i];
        const QString text = LocalDay::dayText(walk->first.addDays(i));
        if (day.anyNew) out.dailyNew.insert(text, day.newCount);
        if (day.anyRecall) out.dailyRecall.insert(text, day.recallCount);
        if (!day.any) continue;
        out.dailyDuration.insert(text, day.duration);
        QMap<qint64, qint64> ratings = zeroRatings();
        for (auto it = day.ratings.cbegin(); it != day.ratings.cend(); ++it)
            ratings.insert(it.key(), it.value());
        ratingsByDay.insert(text, ratings);
    }
    out.dailyNew = zeroFilled(out.dailyNew, days);
    out.dailyRecall = zeroFilled(out.dailyRecall, days);
    out.dailyDuration = zeroFilled(out.dailyDuration, days);
    for (const QDate& d : days)
        out.dailyRating.insert(d.startOfDay(), ratingsByDay.value(LocalDay::dayText(d), zeroRatings()));
    co_return out;
}

QCoro::Task<QMap<qint64, qint64>> DatabaseService::getRatingDistribution() {
    if (!isOpen()) co_return zeroRatings();
    const qint64 from = Clock::nowMs() - kHistoryDays * kDayMs;
    try {
        co_return co_await run([from](SqliteDatabase& db) {
            QMap<qint64, qint64> counts = zeroRatings();
            db.forEach(QStringLiteral("SELECT rating, COUNT(*) as count FROM cardsrecord WHERE reviewed_at >= ? "
                                      "GROUP BY rating"),
                       {from}, [&counts](const SqliteStatement& row) { counts.insert(intAt(row, 0), intAt(row, 1)); });
            return counts;
        });
    } catch (const std::exception&) {
        co_return zeroRatings();
    }
}

QCoro::Task<QMap<int, QVariantMap>> DatabaseService::getHourlyAccuracy() {
    if (!isOpen()) co_return emptyHours();
    const qint64 from = Clock::nowMs() - 30 * kDayMs;
    struct Hour {
        qint64 total = 0;
        QMap<qint64, qint64> counts = zeroRatings();
    };
    try {
        // The days from the one holding `from` to tomorrow.
        const QDate first = QDateTime::fromMSecsSinceEpoch(from).date();
        const int dayCount = static_cast<int>(first.daysTo(LocalDay::today())) + 2;
        const QList<Hour> hours = co_await run([from, first, dayCount](SqliteDatabase& db) {
            const LocalDay::Boundaries days(first, dayCount);
            QList<Hour> out(24);
            // From the raw rows first: a 24-hour day's hours run on from its midnight; on a day
            // with a clock change the hour is the local time's.
            const bool walked = walkLogDays(
                db, "rating", "", days, from, [&out, &days](sqlite3_stmt* row, int day, qint64 ms) {
                    if (sqlite3_column_type(row, 1) != SQLITE_INTEGER) return false;
                    const qint64 start = days.start(day);
                    const int hour = days.start(day + 1) - start == kDayMs
                                         ? static_cast<int>((ms - start) / kHourMs)
                                         : QDateTime::fromMSecsSinceEpoch(ms).time().hour();
                    Hour& h = out[hour];
                    ++h.total;
                    ++h.counts[sqlite3_column_int64(row, 1)];
                    return true;
                });
            if (walked) return out;
            out = QList<Hour>(24);
            db.forEach(
                QStringLiteral("SELECT CAST(strftime('%H', reviewed_at / 1000, 'unixepoch', 'localtime') AS "
                               "INTEGER) as hour, rating, COUNT(*) as count FROM cardsrecord "
                               "WHERE reviewed_at >= ? GROUP BY hour, rating ORDER BY hour"),
                {from}, [&out](const SqliteStatement& row) {
                    const qint64 hour = intAt(row, 0);
                    if (hour < 0 || hour > 23) throw RangeError(QStringLiteral("Hour out of range"));
                    Hour& h = out[hour];
                    const qint64 count = intAt(row, 2);
                    h.total += count;
                    h.counts.insert(intAt(row, 1), count);
                });
            return out;
        });
        QMap<int, QVariantMap> result;
        for (int h = 0; h < 24; ++h) result.insert(h, hourEntry(hours[h].total, hours[h].counts));
        co_return result;
    } catch (const std::exception&) {
        co_return emptyHours();
    }
}

QCoro::Task<QMap<QString, QMap<QString, qint64>>> DatabaseService::fetchHeatmapData() {
    QMap<QString, qint64> cards;
    QMap<QString, qint64> duration;
    if (isOpen()) {
        const QDate first = LocalDay::today().addDays(-365);
        const quint64 profile = generation();
        try {
            const auto read = co_await run([first, profile](SqliteDatabase& db) {
                const LocalDay::Boundaries days(first, kHeatmapDays);
                // The window's day 365 is today: the days before it are kept between loads.
                constexpr int kToday = kHeatmapDays - 2;
                KeptLogFigures& kept = KeptLogFigures::of(db, profile);
                const bool pastKept = kept.pastHeatmap && kept.pastHeatmap->firstStart == days.start(0) &&
                                      kept.pastHeatmap->todayStart == days.start(kToday);
                QList<HeatmapFigures> byDay(days.count());
                const int fromDay = pastKept ? kToday : 0;
                std::optional<bool> walked;
                // The number of logs when counted beside the walk.
                std::optional<qint64> logs;
                if (!pastKept) {
                    // The other long reads of a first load go beside the walk, each on a reader
                    // of its own: the card figures, and the unsynced totals with the number of
                    // logs that the kept figures are checked against.
                    std::optional<KeptLogFigures::Totals> totals;
                    std::unique_ptr<KeptCardFigures> cards;
                    std::vector<std::function<void(SqliteDatabase&)>> beside;
                    if (KeptCardFigures::wanted(db, profile))
                        beside.emplace_back([&cards](SqliteDatabase& reader) {
                            cards = KeptCardFigures::readBeside(reader);
                        });
                    if (!kept.unsynced) {
                        beside.emplace_back([&totals, &logs](SqliteDatabase& reader) {
                            logs = KeptLogFigures::countLogs(reader);
                            totals = unsyncedTotals(reader);
                        });
                    }
                    walked = heatmapSideBySide(db, days, fromDay, byDay, beside);
                    if (cards) KeptCardFigures::adopt(db, profile, *cards);
                    if (totals && !kept.unsynced) {
                        kept.unsynced = totals;
                        kept.filled(db, logs);
                    }
                }
                if (!walked) walked = heatmapByDayStarts(db, days, fromDay, std::nullopt, byDay);
                if (*walked) {
                    if (pastKept) {
                        std::copy(kept.pastHeatmap->days.cbegin(), kept.pastHeatmap->days.cend(), byDay.begin());
                    } else {
                        kept.pastHeatmap = KeptLogFigures::PastHeatmap{days.start(0), days.start(kToday),
                                                                       byDay.mid(0, kToday)};
                        kept.filled(db, logs);
                    }
                    Partial<HeatmapDay> out;
                    for (int i = 0; i < byDay.size(); ++i) {
                        if (byDay[i].cards > 0)
                            out.rows.append({LocalDay::dayText(days.date(i)), byDay[i].cards, byDay[i].duration});
                    }
                    return out;
                }
                kept.pastHeatmap.reset();
                return readPartially<HeatmapDay>(
                    db,
                    QStringLiteral("SELECT %1 as day, COUNT(DISTINCT card_id) as card_count, COALESCE(SUM(duration), "
                                   "0) as total_duration FROM cardsrecord WHERE reviewed_at >= ? GROUP BY day")
                        .arg(kLocalDay),
                    {days.start(0)},
                    [](const SqliteStatement& row) { return HeatmapDay{dayAt(row, 0), intAt(row, 1), intAt(row, 2)}; });
            });
            for (const HeatmapDay& row : read.rows) {
                cards.insert(row.day, row.cards);
                duration.insert(row.day, row.duration);
            }
        } catch (const std::exception&) {
            // Nothing read.
        }
    }
    co_return QMap<QString, QMap<QString, qint64>>{{QStringLiteral("cards"), cards},
                                                   {QStringLiteral("duration"), duration}};
}

QCoro::Task<QVariantMap> DatabaseService::getMasteryDistribution() {
    if (!isOpen()) co_return mastery(0, 0, 0, 0);
    const quint64 profile = generation();
    try {
        const QList<qint64> counts = co_await run([profile](SqliteDatabase& db) {
            const CardFigures figures = KeptCardFigures::read(db, profile);
            if (figures.masteryFailed) throw TypeError(QStringLiteral("Unexpected value in the card rows"));
            return figures.mastery;
        });
        co_return mastery(counts[0], counts[1], counts[2], counts[3]);
    } catch (const std::exception&) {
        co_return mastery(0, 0, 0, 0);
    }
}

QCoro::Task<QVariantMap> DatabaseService::getFSRSStats() {
    const QList<qint64> noStability(6, 0);
    const QList<qint64> noDifficulty(10, 0);
    if (!isOpen()) co_return fsrsStats(noStability, noDifficulty);
    const quint64 profile = generation();
    try {
        const auto counts = co_await run([profile](SqliteDatabase& db) {
            const CardFigures figures = KeptCardFigures::read(db, profile);
            if (figures.fsrsFailed) throw TypeError(QStringLiteral("Unexpected value in the card rows"));
            return qMakePair(figures.stability, figures.difficulty);
        });
        co_return fsrsStats(counts.first, counts.second);
    } catch (const std::exception&) {
        co_return fsrsStats(noStability, noDifficulty);
    }
}

QCoro::Task<QVariantMap> DatabaseService::getFuturePlan() {
    const QDate today = LocalDay::today();
    QList<qint64> dueNew(kHistoryDays, 0);
    QList<qint64> dueReview(kHistoryDays, 0);
    // The cache holds every live card, so the forecast needs no pass over the card rows.
    const LocalDay::Boundaries window(today, kHistoryDays);
    const QDateTime midnight = today.startOfDay();
    const qint64 reviewedToday = co_await todayReviewCount(midnight);
    const qint64 newToday = co_await todayNewCount(midnight);
    co_await DeferredCards::whenRead();
    for (const FlashCard& card : cardsCache()) {
        if (card.deletedAt()) continue;
        // Overdue cards count today.
        const int d = std::max(0, window.dayIndex(card.nextReview()));
        if (d >= kHistoryDays) continue;
        ++(card.state() == 0 && card.reps() == 0 ? dueNew : dueReview)[d];
    }
    const qint64 maxReviews = AppSettings::instance().maxReviewsPerDay();
    const qint64 maxNew = AppSettings::instance().newCardsPerDay();
    // What a day's limit leaves out moves on to the next day.
    qint64 reviewCarry = 0;
    qint64 newCarry = 0;
    QList<qint64> reviewFigures;
    QList<qint64> newFigures;
    for (int i = 0; i < kHistoryDays; ++i) {
        const qint64 reviewLimit = i == 0 ? std::max<qint64>(0, maxReviews - reviewedToday) : maxReviews;
        const qint64 newLimit = i == 0 ? std::max<qint64>(0, maxNew - newToday) : maxNew;
        const qint64 reviews = std::min(dueReview[i] + reviewCarry, reviewLimit);
        reviewCarry = dueReview[i] + reviewCarry - reviews;
        const qint64 fresh = std::min(dueNew[i] + newCarry, newLimit);
        newCarry = dueNew[i] + newCarry - fresh;
        reviewFigures.append(reviews);
        newFigures.append(fresh);
    }
    co_return QVariantMap{{QStringLiteral("newCards"), toVariantList(newFigures)},
                          {QStringLiteral("reviewCards"), toVariantList(reviewFigures)}};
}

QCoro::Task<qint64> DatabaseService::getConsecutiveReviewStreak() {
    // A streak that counts must reach yesterday or later and holds at most 366 days, so no day
    // before today - 366 can be part of it: only the logs since then are read.
    const QDate today = LocalDay::today();
    const QDate first = today.addDays(-kMaxStreak);
    const std::optional<qint64> fast = co_await run([first](SqliteDatabase& db) {
        return streakByDayStarts(db, LocalDay::Boundaries(first, kMaxStreak + 2));
    });
    if (fast) co_return *fast;
    const qint64 from = LocalDay::startMs(first);
    const QStringList texts = co_await run([from](SqliteDatabase& db) {
        QStringList out;
        db.forEach(QStringLiteral("SELECT DISTINCT %1 AS day FROM cardsrecord WHERE reviewed_at >= ? ORDER BY day DESC "
                                  "LIMIT 366")
                       .arg(kLocalDay),
                   {from}, [&out](const SqliteStatement& row) { out.append(dayAt(row, 0)); });
        return out;
    });
    QList<QDate> days;
    for (const QString& text : texts) {
        const QDate d = QDate::fromString(text, Qt::ISODate);
        if (d.isValid()) days.append(d);
    }
    if (days.isEmpty()) co_return 0;
    // Calendar days: a 23- or 25-hour day between two review days is still one day.
    const qint64 sinceNewest = days.first().daysTo(today);
    if (sinceNewest < -1 || sinceNewest > 1) co_return 0;
    qint64 streak = 1;
    for (qsizetype i = 1; i < days.size(); ++i) {
        if (days[i].daysTo(days[i - 1]) != 1) break;
        ++streak;
    }
    co_return streak;
}

QCoro::Task<QVariantMap> DatabaseService::getDailyStats() {
    QVariantList stats;
    if (isOpen()) {
        const qint64 from = LocalDay::startMs(LocalDay::today().addDays(-6));
        try {
            stats = co_await run([from](SqliteDatabase& db) {
                QVariantList out;
                db.forEach(QStringLiteral("SELECT %1 as day, SUM(CASE WHEN is_new_card = 1 THEN 1 ELSE 0 END) as "
                                          "new_count, SUM(CASE WHEN is_new_card = 0 THEN 1 ELSE 0 END) as recall_count, "
                                          "COALESCE(SUM(duration), 0) as total_duration FROM cardsrecord WHERE "
                                          "reviewed_at >= ? GROUP BY day ORDER BY day DESC LIMIT ?")
                               .arg(kLocalDay),
                           {from, 3}, [&out](const SqliteStatement& row) {
                               const qint64 fresh = intAt(row, 1);
                               const qint64 recall = intAt(row, 2);
                               out.append(QVariantMap{{QStringLiteral("day"), dayAt(row, 0)},
                                                      {QStringLiteral("new"), fresh},
                                                      {QStringLiteral("recall"), recall},
                                                      {QStringLiteral("total_reviews"), fresh + recall},
                                                      {QStringLiteral("add"), 0},
                                                      {QStringLiteral("duration"), intAt(row, 3)}});
                           });
                return out;
            });
        } catch (const std::exception&) {
            stats.clear();
        }
    }
    co_return QVariantMap{{QStringLiteral("stats"), stats}};
}
