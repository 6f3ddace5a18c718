#include <sqlite3.h>

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/database_detail.h"
#include "storage/database_service.h"
#include "storage/sqlite_page_memory.h"
#include "storage/tuning.h"
#include "utils/clock.h"
#include "utils/off_main_thread.h"

namespace {

using database_detail::ensureSameProfile;
using database_detail::kSliceMs;

// Below this many rows, keeping the indexes up to date row by row is the cheaper way.
constexpr qsizetype kRebuildIndexesAt = 5000;

// The page cache of a whole-table rewrite of `rows` cards: the table with sides as users
// write them, the indexes rebuilt and those dropped, read once. Beyond it pages spill to the
// log and are read back, slower but the same.
qint64 pageCacheKib(qint64 rows) { return std::clamp<qint64>(rows * 640 / 1024, 2048, 512 * 1024); }

// While it lives, the page memory of a rewrite of most of `rows` cards is touched beforehand
// on another thread (from its making on, beside the statements before the write).
class RewriteMemory {
public:
    RewriteMemory(bool large, qsizetype rows) : m_large(large) {
        if (m_large) sqlite_page_memory::reserve(pageCacheKib(rows) * 1024 / sqlite_page_memory::kMinPageBlock);
    }
    ~RewriteMemory() {
        if (m_large) sqlite_page_memory::releaseEmpty();
    }
    RewriteMemory(const RewriteMemory&) = delete;
    RewriteMemory& operator=(const RewriteMemory&) = delete;

private:
    const bool m_large;
};

// The columns a reschedule rewrites, and those a schedule derived from the logs rewrites.
constexpr const char* kRescheduledColumns = "'stability', 'difficulty', 'scheduled_days', 'next_review', 'updated_at', 'synced'";
constexpr const char* kDerivedColumns = "'reps', 'stability', 'difficulty', 'elapsed_days', 'scheduled_days', 'lapses', "
                                        "'state', 'next_review', 'last_review'";

// Name and CREATE statement of each index of `cards` over one of `columns` (a list of quoted
// names).
QList<QPair<QString, QString>> scheduleIndexes(SqliteDatabase& db, const char* columns) {
    QList<QPair<QString, QString>> out;
    db.forEach(QStringLiteral("SELECT DISTINCT l.name, m.sql FROM pragma_index_list('cards') AS l "
                              "JOIN pragma_index_info(l.name) AS i "
                              "JOIN sqlite_master AS m ON m.type = 'index' AND m.name = l.name "
                              "WHERE l.origin = 'c' AND m.sql IS NOT NULL AND i.name IN (%1)")
                   .arg(QLatin1String(columns)),
               {}, [&out](const SqliteStatement& row) { out.append({row.text(0), row.text(1)}); });
    return out;
}

// Drops the indexes while it lives and builds them again at its end, inside the caller's
// transaction; a failure before rolls the drop back with it.
class IndexesRebuiltAfter {
public:
    IndexesRebuiltAfter(SqliteDatabase& db, const char* columns) : m_db(db), m_indexes(scheduleIndexes(db, columns)) {
        // The dropped indexes' pages are taken again at once by their rebuilt selves: zeroing
        // each one first (secure delete) only writes them twice.
        const database_detail::PragmaWhileAlive reused(db, "secure_delete", 2);
        for (const auto& index : std::as_const(m_indexes)) db.exec(QStringLiteral("DROP INDEX \"%1\"").arg(index.first));
    }
    IndexesRebuiltAfter(const IndexesRebuiltAfter&) = delete;
    IndexesRebuiltAfter& operator=(const IndexesRebuiltAfter&) = delete;
    // Called at the end of the work; not from a destructor, as a build can fail.
    void rebuild() {
        for (const auto& index : std::as_const(m_indexes)) m_db.exec(index.second);
    }

private:
    SqliteDatabase& m_db;
    const QList<QPair<QString, QString>> m_indexes;
};

// The schedules by card id, read by the whole-table UPDATE through two SQL functions: the
// rows are visited in table order, each looked up by its id in a hash, with no read of the id
// index beforehand and no statement per row.
class ScheduleLookup {
public:
    // Empty when an id comes twice.
    static std::optional<ScheduleLookup> of(const QList<CardSchedule>& schedules) {
        ScheduleLookup out(schedules);
        out.m_ends.reserve(static_cast<size_t>(schedules.size()));
        for (const CardSchedule& s : schedules) {
            const QByteArray utf8 = s.id.toUtf8();
            out.m_ids.append(utf8.constData(), static_cast<size_t>(utf8.size()));
            out.m_ends.push_back(out.m_ids.size());
        }
        size_t capacity = 16;
        while (capacity < 2 * static_cast<size_t>(schedules.size())) capacity *= 2;
        out.m_slots.assign(capacity, -1);
        for (qsizetype i = 0; i < schedules.size(); ++i) {
            const std::string_view id = out.idAt(i);
            for (size_t at = out.slotOf(id);; at = (at + 1) & (capacity - 1)) {
                const qsizetype held = out.m_slots[at];
                if (held < 0) {
                    out.m_slots[at] = i;
                    break;
                }
                if (out.idAt(held) == id) return std::nullopt;
            }
        }
        out.m_written = QList<bool>(schedules.size(), false);
        return out;
    }

    // The schedule of the card `id` (its stored UTF-8), or -1 when none names it.
    qsizetype find(std::string_view id) const {
        if (m_last >= 0 && idAt(m_last) == id) return m_last;
        for (size_t at = slotOf(id);; at = (at + 1) & (m_slots.size() - 1)) {
            const qsizetype held = m_slots[at];
            if (held < 0) return -1;
            if (idAt(held) == id) {
                m_last = held;
                return held;
            }
        }
    }

    // Registers the two functions on `db` while it lives:
    //   reschedule_row(id, deleted_at): 1 for a live card with a schedule, which then counts
    //     as written; 0 for any other row.
    //   reschedule_value(id, field): the card's new stability (0), difficulty (1), scheduled
    //     days (2) or next review (3).
    class Functions {
    public:
        Functions(SqliteDatabase& db, ScheduleLookup& lookup) : m_db(db) {
            constexpr int flags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
            if (sqlite3_create_function_v2(db.handle(), "reschedule_row", 2, flags, &lookup, &row, nullptr,
                                           nullptr, nullptr) != SQLITE_OK ||
                sqlite3_create_function_v2(db.handle(), "reschedule_value", 2, flags, &lookup, &value,
                                           nullptr, nullptr, nullptr) != SQLITE_OK) {
                remove();
                throw SqliteError(QString::fromUtf8(sqlite3_errmsg(db.handle())),
                                  sqlite3_errcode(db.handle()));
            }
        }
        ~Functions() { remove(); }
        Functions(const Functions&) = delete;
        Functions& operator=(const Functions&) = delete;

    private:
        void remove() {
            for (const char* name : {"reschedule_row", "reschedule_value"})
                sqlite3_create_function_v2(m_db.handle(), name, 2, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
        }
        SqliteDatabase& m_db;
    };

    const QList<bool>& written() const { return m_written; }

private:
    explicit ScheduleLookup(const QList<CardSchedule>& schedules) : m_schedules(&schedules) {}

    static std::string_view textOf(sqlite3_value* value) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        return text ? std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(value)))
                    : std::string_view();
    }

    static void row(sqlite3_context* context, int, sqlite3_value** args) {
        auto* self = static_cast<ScheduleLookup*>(sqlite3_user_data(context));
        if (sqlite3_value_type(args[1]) != SQLITE_NULL || sqlite3_value_type(args[0]) == SQLITE_NULL) {
            sqlite3_result_int(context, 0);
            return;
        }
        const qsizetype at = self->find(textOf(args[0]));
        if (at >= 0) self->m_written[at] = true;
        sqlite3_result_int(context, at >= 0 ? 1 : 0);
    }

    static void value(sqlite3_context* context, int, sqlite3_value** args) {
        const auto* self = static_cast<const ScheduleLookup*>(sqlite3_user_data(context));
        const qsizetype at = self->find(textOf(args[0]));
        if (at < 0) {
            sqlite3_result_error(context, "reschedule_value: no schedule for this card", -1);
            return;
        }
        const CardSchedule& s = self->m_schedules->at(at);
        switch (sqlite3_value_int(args[1])) {
            case 0:
                sqlite3_result_double(context, s.stability);
                break;
            case 1:
                sqlite3_result_double(context, s.difficulty);
                break;
            case 2:
                sqlite3_result_int64(context, s.scheduledDays);
                break;
            default:
                sqlite3_result_int64(context, s.nextReview);
                break;
        }
    }

    std::string_view idAt(qsizetype position) const {
        const auto at = static_cast<size_t>(position);
        const size_t from = at ? m_ends[at - 1] : 0;
        return std::string_view(m_ids).substr(from, m_ends[at] - from);
    }

    size_t slotOf(std::string_view id) const {
        return size_t(qHashBits(id.data(), id.size(), 0)) & (m_slots.size() - 1);
    }

    const QList<CardSchedule>* m_schedules;
    std::string m_ids;           // each id in UTF-8, one after the other
    std::vector<size_t> m_ends;  // where each one ends
    std::vector<qsizetype> m_slots;
    // The last one found: the five lookups of one row name the same card.
    mutable qsizetype m_last = -1;
    QList<bool> m_written;
};

// A copy of the card cache with the new schedules applied, made on another thread while the
// rows are written, and which schedules it expects to be written: those of live cached cards.
struct RescheduledCache {
    CardCache::Extension extension;
    QList<bool> expected;
    bool usable = true;  // false when an id comes twice: the loop below applies them in turn
};

// The card as stored once its new schedule is written at `now`.
FlashCard rescheduled(const FlashCard& card, const CardSchedule& s, qint64 now) {
    return card.copyWith({
        .stability = s.stability,
        .difficulty = s.difficulty,
        .scheduledDays = s.scheduledDays,
        .nextReview = s.nextReview,
        .updatedAt = std::max(now, card.updatedAt() + 1),
        .synced = false,
    });
}

RescheduledCache rescheduledCopy(CardCache::Extension extension, const QList<CardSchedule>& schedules,
                                 qint64 now) {
    RescheduledCache out{std::move(extension), QList<bool>(schedules.size(), false)};
    CardCache::Storage& storage = out.extension.storage;
    CardIndex built;
    if (!storage.indexed) {
        built.reserve(storage.cards.size());
        for (qsizetype i = 0; i < storage.cards.size(); ++i)
            built.insert(storage.cards.at(i).cardId(), static_cast<quint32>(i));
    }
    const CardIndex& index = storage.indexed ? storage.index : built;
    QSet<QString> seen;
    seen.reserve(schedules.size());
    for (qsizetype i = 0; i < schedules.size(); ++i) {
        const CardSchedule& s = schedules.at(i);
        if (seen.contains(s.id)) {
            out.usable = false;
            break;
        }
        seen.insert(s.id);
        const auto it = index.constFind(CardId(s.id));
        if (it == index.constEnd() || storage.cards.at(*it).deletedAt()) continue;
        FlashCard& card = storage.cards[*it];
        card = rescheduled(card, s, now);
        ++out.extension.puts;
        out.expected[i] = true;
    }
    return out;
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
    // A large batch runs with a page cache that holds the rewritten table and its rebuilt
    // indexes.
    const RewriteMemory memory(schedules.size() >= kRebuildIndexesAt, std::max(schedules.size(), cardsCache().size()));
    // A large batch: the cache's copy takes the new schedules on another thread meanwhile,
    // instead of each card being copied here afterwards.
    std::optional<QCoro::Task<RescheduledCache>> copying;
    if (schedules.size() >= kRebuildIndexesAt) {
        copying.emplace(offMainThread([extension = mutableCards().extension(), schedules, now]() mutable {
            return rescheduledCopy(std::move(extension), schedules, now);
        }));
    }
    std::exception_ptr failure;
    Written result;
    try {
        result = co_await runIn(gen, [schedules, now](SqliteDatabase& db) {
            const qint64 rows = db.scalar(QStringLiteral("SELECT count(*) FROM cards")).toLongLong();
            const bool large = schedules.size() >= kRebuildIndexesAt && schedules.size() * 4 >= rows;
            std::optional<ScheduleLookup> lookup = large ? ScheduleLookup::of(schedules) : std::nullopt;
            if (!lookup) {
                Written out{QList<bool>(schedules.size(), false)};
                db.transaction([&] {
                    SqliteStatement update(
                        db,
                        QStringLiteral("UPDATE cards SET stability = ?, difficulty = ?, scheduled_days = ?, "
                                       "next_review = ?, updated_at = MAX(?, updated_at + 1), "
                                       "synced = 0 WHERE id = ? AND deleted_at IS NULL"));
                    for (qsizetype i = 0; i < schedules.size(); ++i) {
                        const CardSchedule& s = schedules.at(i);
                        update.reset();
                        update.bindDouble(1, s.stability);
                        update.bindDouble(2, s.difficulty);
                        update.bindInt64(3, s.scheduledDays);
                        update.bindInt64(4, s.nextReview);
                        update.bindInt64(5, now);
                        update.bind(6, s.id);
                        update.step();
                        out.rows[i] = sqlite3_changes(db.handle()) > 0;
                    }
                });
                return out;
            }
            {
                // Set back before the pages are let go: a smaller cache gives its surplus back.
                const database_detail::PragmaWhileAlive cache(db, "cache_size", -pageCacheKib(rows));
                db.transaction([&] {
                    // Rewriting most of the table: building the affected indexes again afterwards
                    // costs about a third of updating each of them at a random place for every row.
                    IndexesRebuiltAfter indexes(db, kRescheduledColumns);
                    // One pass over the table in its own order; every row's schedule is found by id.
                    const ScheduleLookup::Functions functions(db, *lookup);
                    SqliteStatement update(
                        db, QStringLiteral("UPDATE cards SET stability = reschedule_value(id, 0), "
                                           "difficulty = reschedule_value(id, 1), "
                                           "scheduled_days = reschedule_value(id, 2), "
                                           "next_review = reschedule_value(id, 3), "
                                           "updated_at = MAX(?, updated_at + 1), synced = 0 "
                                           "WHERE reschedule_row(id, deleted_at)"));
                    update.bindInt64(1, now);
                    update.step();
                    indexes.rebuild();
                });
            }
            // The pages the write went through are in the log and the file now.
            sqlite3_db_release_memory(db.handle());
            return Written{lookup->written()};
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // Awaited whatever the write did: it may not outlive what it resumes.
    std::optional<RescheduledCache> copied;
    if (copying) {
        try {
            copied = co_await std::move(*copying);
        } catch (...) {
            // The loop below applies the schedules instead.
        }
    }
    // What the cache lets go of, or the copy not taken, is freed away from this thread.
    const auto releaseCopy = qScopeGuard([&copied] {
        if (copied) releaseOffMainThread(std::move(copied->extension));
    });
    if (failure) std::rethrow_exception(failure);
    // The profile was switched while the rows were written: this cache is another profile's.
    if (generation() != gen) throw StateError(kNotInitialized);
    const QList<bool>& written = result.rows;
    CardCache& cache = mutableCards();
    if (copied && copied->usable && copied->expected == written && cache.adoptExtension(copied->extension)) {
        const auto count = std::count(written.cbegin(), written.cend(), true);
        if (count == 0) co_return 0;
        cardsNotifier().raise();
        notifyDataChanged();
        co_return count;
    }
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
        cache.replaceAt(at, rescheduled(cache.cards().at(at), s, now));
    }
    if (count == 0) co_return 0;
    cardsNotifier().raise();
    notifyDataChanged();
    co_return count;
}

QCoro::Task<void> DatabaseService::storeDerivedSchedules(QList<FlashCard> cards) {
    if (cards.isEmpty()) co_return;
    const quint64 gen = generation();
    // A large batch (a new device's first sync) runs with a page cache that holds the table and
    // the indexes rebuilt.
    const bool reserved = cards.size() >= kRebuildIndexesAt && tuning::on(tuning::Knob::derivedSchedulesAtOnce);
    const RewriteMemory memory(reserved, std::max(cards.size(), cardsCache().size()));
    const QList<bool> written = co_await runIn(gen, [cards, reserved](SqliteDatabase& db) {
        QList<bool> out(cards.size(), false);
        const qint64 rows = reserved ? db.scalar(QStringLiteral("SELECT count(*) FROM cards")).toLongLong() : 0;
        // Most of the table: its schedule indexes are built again after the rows, instead of
        // each being updated at a random place for every row.
        const bool large = reserved && cards.size() * 4 >= rows;
        {
            std::optional<database_detail::PragmaWhileAlive> cache;
            if (large) cache.emplace(db, "cache_size", -pageCacheKib(rows));
            db.transaction([&] {
                std::optional<IndexesRebuiltAfter> indexes;
                if (large) indexes.emplace(db, kDerivedColumns);
                SqliteStatement update(db, QStringLiteral(
                                               "UPDATE cards SET reps = ?, stability = ?, difficulty = ?, elapsed_days = ?, "
                                               "scheduled_days = ?, lapses = ?, state = ?, next_review = ?, last_review = ? "
                                               "WHERE id = ? AND updated_at = ? AND deleted_at IS NULL"));
                for (qsizetype i = 0; i < cards.size(); ++i) {
                    const FlashCard& c = cards.at(i);
                    update.reset();
                    update.bindAll({c.reps(), c.stability(), c.difficulty(), c.elapsedDays(), c.scheduledDays(), c.lapses(),
                                    c.state(), c.nextReview(), c.lastReview() ? QVariant(*c.lastReview()) : QVariant(), c.id(),
                                    c.updatedAt()});
                    update.step();
                    out[i] = sqlite3_changes(db.handle()) > 0;
                }
                if (indexes) indexes->rebuild();
            });
        }
        // The pages the write went through are in the log and the file now.
        if (large) sqlite3_db_release_memory(db.handle());
        return out;
    });
    ensureSameProfile(gen);
    bool any = false;
    QElapsedTimer slice;
    slice.start();
    for (qsizetype i = 0; i < cards.size(); ++i) {
        if (!written.at(i)) continue;
        // In slices, so the window keeps answering; an edit made in between shows in the
        // cached card's updated_at and stays.
        if (slice.elapsed() >= kSliceMs) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            ensureSameProfile(gen);
            slice.restart();
        }
        CardCache& cache = mutableCards();
        const FlashCard* cached = cache.find(cards.at(i).id());
        // The cache keeps an edit made meanwhile; the row did too (its updated_at moved on).
        if (cached && cached->updatedAt() == cards.at(i).updatedAt()) {
            cache.replace(cards.at(i).copyWith({.synced = cached->synced()}));
            any = true;
        }
    }
    if (any) cardsNotifier().raise();
    releaseOffMainThread(std::move(cards));
}
