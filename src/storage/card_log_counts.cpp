#include "storage/card_log_counts.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QSet>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "storage/database_detail.h"
#include "storage/database_service.h"
#include "storage/snapshot_readers.h"
#include "storage/sqlite_database.h"

namespace {

// Text as the table's own readers read it back; nothing when the bytes are not UTF-8 (two
// such ids could read back as one).
std::optional<QString> exactText(QByteArrayView bytes) {
    QString text = QString::fromUtf8(bytes);
    const QByteArray back = text.toUtf8();
    // An empty value may come without any bytes at all (a null pointer memcmp must not see).
    if (back.size() != bytes.size() ||
        (!bytes.isEmpty() && std::memcmp(back.constData(), bytes.data(), size_t(bytes.size())) != 0))
        return std::nullopt;
    return text;
}

// A value of a row that is text, read back exactly.
std::optional<QString> exactText(const SqliteStatement& stmt, int column) {
    if (!stmt.isText(column)) return std::nullopt;
    return exactText(stmt.bytes(column));
}

struct Versions {
    qint64 schema = -1;
    qint64 data = -1;
    bool operator==(const Versions&) const = default;
};

Versions versions(SqliteDatabase& db) {
    return {db.scalar(QStringLiteral("PRAGMA main.schema_version")).toLongLong(),
            db.scalar(QStringLiteral("PRAGMA main.data_version")).toLongLong()};
}

qint64 maxRowid(SqliteDatabase& db) {
    return db.scalar(QStringLiteral("SELECT coalesce(max(rowid), 0) FROM main.cardsrecord")).toLongLong();
}

// What the table's definition allows.
struct Shape {
    bool rowidTable = false;  // a table WITHOUT ROWID reports no changes
    bool indexed = false;     // a card's logs are found without a scan
    bool textIds = false;     // ids compare as the index orders them, as text
    bool nullableIds = true;
};

Shape shapeOf(SqliteDatabase& db) {
    Shape out;
    out.rowidTable =
        !db.scalar(QStringLiteral("SELECT 1 FROM pragma_table_list('cardsrecord') WHERE schema = 'main' AND wr = 0")).isNull();
    out.indexed = !db.scalar(QStringLiteral("SELECT 1 FROM pragma_index_list('cardsrecord', 'main') AS list "
                                            "JOIN pragma_index_info(list.name, 'main') AS info "
                                            "WHERE info.seqno = 0 AND info.name = 'card_id' AND list.partial = 0 "
                                            "AND (SELECT coll FROM pragma_index_xinfo(list.name, 'main') WHERE seqno = 0) = 'BINARY'"))
                      .isNull();
    const QList<QVariantMap> column =
        db.query(QStringLiteral("SELECT upper(type) AS type, \"notnull\" AS required FROM pragma_table_info('cardsrecord', 'main') "
                                "WHERE name = 'card_id'"));
    if (!column.isEmpty()) {
        out.textIds = column.first().value(QStringLiteral("type")).toString() == QLatin1String("TEXT") &&
                      db.scalar(QStringLiteral("PRAGMA main.encoding")).toString() == QLatin1String("UTF-8");
        out.nullableIds = column.first().value(QStringLiteral("required")).toLongLong() == 0;
    }
    return out;
}

// The logs of each id of one range, as a grouped count gives them, read back as the table's
// readers read the ids; an id read back like one before it takes its place.
struct Grouped {
    QHash<QString, qint64> ids;
    qint64 total = 0;
    qint64 groups = 0;
    // Every id reads back as itself, so the counts can be kept and caught up with.
    bool allExact = true;

    void add(bool text, QByteArrayView id, qint64 logs) {
        total += logs;
        ++groups;
        std::optional<QString> exact = text ? exactText(id) : std::nullopt;
        if (!exact) allExact = false;
        ids.insert(exact ? std::move(*exact) : QString::fromUtf8(id), logs);
    }
};

// The counts of the whole table as `SELECT card_id, count(*) ... GROUP BY card_id` gives them.
struct Whole {
    card_log_counts::Counts counts;
    qint64 total = 0;
    qint64 maxRowid = 0;
    bool allExact = true;
    qint64 groups = 0;

    // The ranges in index order, beginning at `bounds`.
    Whole(const QStringList& bounds, QList<Grouped> parts) {
        QList<QHash<QString, qint64>> hashes;
        for (Grouped& part : parts) {
            total += part.total;
            groups += part.groups;
            allExact = allExact && part.allExact;
            hashes.append(std::move(part.ids));
        }
        if (allExact) {
            counts = card_log_counts::Counts(bounds, std::move(hashes));
            return;
        }
        // Ids that read back changed are found in no range: all go in one part, in index order.
        QHash<QString, qint64> one;
        for (const QHash<QString, qint64>& part : std::as_const(hashes)) {
            for (auto it = part.keyValueBegin(); it != part.keyValueEnd(); ++it) one.insert(it->first, it->second);
        }
        counts = card_log_counts::Counts({}, {std::move(one)});
    }

    bool keepable(const Shape& shape) const {
        return shape.rowidTable && shape.indexed && allExact && groups == counts.size();
    }
};

// Orders as UTF-8 bytes, and so as the index, order text: by code point. UTF-16 puts the
// surrogates of code points past U+FFFF below U+E000..U+FFFF.
int compareCodePoints(QStringView a, QStringView b) {
    const qsizetype common = std::min(a.size(), b.size());
    const char16_t* left = a.utf16();
    const char16_t* right = b.utf16();
    qsizetype i = 0;
    // Ids share long beginnings: four units at a time up to the first that differs.
    while (i + 4 <= common && std::memcmp(left + i, right + i, 4 * sizeof(char16_t)) == 0) i += 4;
    while (i < common && left[i] == right[i]) ++i;
    if (i == common) return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
    char16_t x = left[i];
    char16_t y = right[i];
    if (x >= 0xD800 && y >= 0xD800) {
        x = char16_t(x >= 0xE000 ? x - 0x800 : x + 0x2000);
        y = char16_t(y >= 0xE000 ? y - 0x800 : y + 0x2000);
    }
    return x < y ? -1 : 1;
}

int s_testParts = 0;
std::function<void()> s_beforeCounting;

// One count of the whole table on read-only connections of its own, each over a range of card
// ids, all reading the table as the worker's connection saw it when the count began.
class WholeCount {
public:
    // Opens the parts' connections on the worker's thread; nothing when the table is small or
    // cannot be split, or another connection committed meanwhile.
    static std::shared_ptr<WholeCount> start(SqliteDatabase& db, const Shape& shape, const Versions& before) {
        if (!shape.rowidTable || !shape.indexed || !shape.textIds) return nullptr;
        const char* file = sqlite3_db_filename(db.handle(), "main");
        if (!file || !*file) return nullptr;
        if (db.scalar(QStringLiteral("PRAGMA main.journal_mode")).toString() != QLatin1String("wal")) return nullptr;
        const auto [low, high] =
            snapshot_readers::rowidRange(db, "main.cardsrecord").value_or(snapshot_readers::RowidRange{});
        const int parts = s_testParts > 0 ? s_testParts : std::min(kMaxParts, QThread::idealThreadCount());
        if (parts < 2 || (s_testParts == 0 && high - low < kMinRowsSideBySide)) return nullptr;

        auto count = std::make_shared<WholeCount>();
        count->m_bounds = bounds(db, low, high, parts);
        if (count->m_bounds.isEmpty()) return nullptr;
        count->m_nullableIds = shape.nullableIds;
        count->m_shape = shape;
        count->m_maxRowid = high;
        count->m_versions = before;
        try {
            // Each page is read once: a small cache keeps the memory down.
            count->m_readers =
                snapshot_readers::open(QString::fromUtf8(file), int(count->m_bounds.size()) + 1, 512);
        } catch (const SqliteError& e) {
            qWarning("[card_log_counts] counting side by side failed to start: %s", e.what());
            return nullptr;
        }
        // No other connection committed while the parts began to read: all see what the
        // worker's connection sees.
        if (!(versions(db) == before)) return nullptr;
        const std::function<void()> hook = s_beforeCounting;
        count->m_future = QtConcurrent::run([count = count.get(), hook] { return count->run(hook); });
        return count;
    }

    QFuture<std::optional<Whole>> future() const { return m_future; }
    // The counts of the finished count in one part.
    card_log_counts::Counts joined() const { return m_joined.result(); }
    const Shape& shape() const { return m_shape; }
    qint64 maxRowid() const { return m_maxRowid; }
    const Versions& versionsAtStart() const { return m_versions; }

    void cancel() { m_cancelled.store(true, std::memory_order_relaxed); }

    ~WholeCount() {
        cancel();
        m_future.waitForFinished();
        m_joined.waitForFinished();
    }

private:
    static constexpr int kMaxParts = 4;
    static constexpr qint64 kMinRowsSideBySide = 50'000;
    static constexpr int kSamplesPerPart = 32;

    struct Part {
        Grouped rows;
        bool done = false;
    };

    // Ids that split the logs into about equal parts, from logs spread over the rowids.
    static QStringList bounds(SqliteDatabase& db, qint64 low, qint64 high, int parts) {
        QList<QByteArray> samples;
        SqliteStatement sample(db, QStringLiteral("SELECT card_id FROM main.cardsrecord WHERE rowid >= ? ORDER BY rowid LIMIT 1"));
        const int wanted = parts * kSamplesPerPart;
        for (int i = 0; i < wanted; ++i) {
            sample.reset();
            sample.bind(1, low + qint64(double(high - low) * i / wanted));
            if (!sample.step()) continue;
            if (const std::optional<QString> id = exactText(sample, 0)) samples.append(id->toUtf8());
        }
        // Ordered as the index orders text: byte by byte.
        std::sort(samples.begin(), samples.end());
        samples.erase(std::unique(samples.begin(), samples.end()), samples.end());
        QStringList out;
        for (int part = 1; part < parts; ++part) {
            const QByteArray& bound = samples.value(samples.size() * part / parts);
            if (bound.isEmpty()) continue;
            const QString id = QString::fromUtf8(bound);
            if (out.isEmpty() || out.last() != id) out.append(id);
        }
        return out;
    }

    std::optional<Whole> run(const std::function<void()>& hook) {
        if (hook) hook();
        QList<QFuture<Part>> others;
        for (qsizetype i = 1; i < qsizetype(m_readers.size()); ++i) {
            others.append(QtConcurrent::run([this, i] { return countPart(i); }));
        }
        QList<Part> parts{countPart(0)};
        for (QFuture<Part>& other : others) parts.append(other.result());
        // The snapshot is let go at once: it holds back checkpoints.
        m_readers.clear();
        QList<Grouped> grouped;
        for (Part& part : parts) {
            if (!part.done) return std::nullopt;
            grouped.append(std::move(part.rows));
        }
        parts.clear();
        Whole out(m_bounds, std::move(grouped));
        out.maxRowid = m_maxRowid;
        // Kept, the counts are looked up in every later report: in one table, found faster.
        // Joined on another thread while this report goes on with the parts.
        m_joined = QtConcurrent::run([parts = out.counts] { return card_log_counts::Counts({}, {parts.toHash()}); });
        return out;
    }

    Part countPart(qsizetype index) {
        Part out;
        SqliteDatabase& reader = *m_readers[size_t(index)];
        const qsizetype last = m_bounds.size();
        try {
            if (index == 0 && m_nullableIds) {
                // Ids that are null come first in the index and match no range.
                const qint64 nulls =
                    reader.scalar(QStringLiteral("SELECT count(*) FROM main.cardsrecord WHERE card_id IS NULL")).toLongLong();
                if (nulls > 0) out.rows.add(false, {}, nulls);
            }
            QString where;
            if (index > 0) where += QStringLiteral("card_id >= :from");
            if (index < last) where += QLatin1String(index > 0 ? " AND " : "") + QStringLiteral("card_id < :to");
            // The ids in index order, grouped here: SQLite's own grouping allocates for each
            // group under a lock all connections share, so parts side by side wait on each other.
            SqliteStatement rows(reader, QStringLiteral("SELECT card_id FROM main.cardsrecord WHERE %1 ORDER BY card_id").arg(where));
            int parameter = 1;
            if (index > 0) rows.bind(parameter++, m_bounds[index - 1]);
            if (index < last) rows.bind(parameter, m_bounds[index]);
            // Ids are equal, as GROUP BY compares text, when their type and bytes are.
            QByteArray id;
            bool idIsText = false;
            qint64 logs = 0;
            while (rows.step()) {
                if (m_cancelled.load(std::memory_order_relaxed)) return out;
                const bool text = rows.isText(0);
                const QByteArrayView bytes = rows.bytes(0);
                if (logs > 0 && text == idIsText && bytes.size() == id.size() &&
                    (bytes.isEmpty() || std::memcmp(bytes.data(), id.constData(), size_t(bytes.size())) == 0)) {
                    ++logs;
                    continue;
                }
                if (logs > 0) out.rows.add(idIsText, id, logs);
                id.resize(bytes.size());
                if (!bytes.isEmpty()) std::memcpy(id.data(), bytes.data(), size_t(bytes.size()));
                idIsText = text;
                logs = 1;
            }
            if (logs > 0) out.rows.add(idIsText, id, logs);
            out.done = true;
        } catch (const SqliteError& e) {
            qWarning("[card_log_counts] a part of the count failed: %s", e.what());
        }
        return out;
    }

    QStringList m_bounds;
    bool m_nullableIds = true;
    Shape m_shape;
    qint64 m_maxRowid = 0;
    Versions m_versions;
    std::vector<std::unique_ptr<SqliteDatabase>> m_readers;
    std::atomic<bool> m_cancelled = false;
    QFuture<std::optional<Whole>> m_future;
    QFuture<card_log_counts::Counts> m_joined;  // set before m_future finishes with a value
};

// The counts of one connection. SQLite reports each row it inserts, updates or deletes: the
// rows inserted since the last read are noted, and at the next read only their cards are
// counted again, from the table as it then stands (an insert rolled back leaves no row to
// read). Any other change of a log, or more inserts than are worth reading one by one, makes
// the next read count the whole table. What SQLite does not report cannot add a log: rows
// deleted on a REPLACE conflict or by emptying the table show in the number of logs (or, with
// no insert noted, in the highest rowid); another connection's commit moves the data version,
// a restore over the file the schema version.
class KeptCounts {
public:
    // The counts now, or a whole count under way on connections of its own.
    struct Reading {
        std::optional<card_log_counts::Counts> counts;
        std::shared_ptr<WholeCount> pending;
        // The pending count's result is the table as it stands now.
        bool pendingIsCurrent = false;
    };

    Reading read(SqliteDatabase& db, quint64 generation, bool sideBySide) {
        sqlite3* handle = db.handle();
        // Counted inside a transaction, a later rollback would go unseen.
        if (!sqlite3_get_autocommit(handle)) return {countAll(db, shapeOf(db)).counts, nullptr, false};
        // Every change since the last read was heard when the listener was in place all along.
        const bool heard = m_listening == handle;
        if (!heard) {
            db.setRowChangeListener(this, [this](int op, const char* database, const char* table, qint64 rowid) {
                onChange(op, database, table, rowid);
            });
            m_listening = handle;
        }
        const Versions now = versions(db);
        if (m_pending) {
            if (sideBySide && !m_pending->future().isFinished()) {
                const bool unchanged = m_pendingGeneration == generation && m_pendingHandle == handle && heard &&
                                       !m_overflow && m_inserted.isEmpty() && now == m_pending->versionsAtStart() &&
                                       maxRowid(db) == m_pending->maxRowid();
                return {std::nullopt, m_pending, unchanged};
            }
            settlePending();
        }
        if (!m_kept || m_generation != generation || m_handle != handle || !heard || m_overflow ||
            !(now == m_versions) || !catchUp(db)) {
            forget();
            ++m_wholeCounts;
            const Shape shape = shapeOf(db);
            if (sideBySide) {
                if (std::shared_ptr<WholeCount> count = WholeCount::start(db, shape, now)) {
                    // Changes from here on are caught up with once the count is taken in.
                    m_pending = count;
                    m_pendingGeneration = generation;
                    m_pendingHandle = handle;
                    return {std::nullopt, std::move(count), true};
                }
            }
            keep(countAll(db, shape), shape, generation, handle, now);
        }
        m_inserted.clear();
        return {m_counts, nullptr, false};
    }

    qint64 wholeCounts() const { return m_wholeCounts; }

    // The connection closes: what it said no longer counts.
    void closed() {
        if (m_pending) {
            // Its connections close before this one.
            m_pending->cancel();
            m_pending->future().waitForFinished();
            m_pending.reset();
        }
        forget();
        m_listening = nullptr;
    }

    void forget() {
        m_kept = false;
        m_overflow = false;
        m_counts = {};
        m_inserted = {};
    }

private:
    static constexpr qsizetype kMaxInserted = 5'000;

    static Whole countAll(SqliteDatabase& db, const Shape& shape) {
        Grouped grouped;
        {
            SqliteStatement rows(db, QStringLiteral("SELECT card_id, count(*) FROM main.cardsrecord GROUP BY card_id"));
            while (rows.step()) grouped.add(rows.isText(0), rows.bytes(0), rows.int64(1));
        }
        Whole out({}, {std::move(grouped)});
        if (out.keepable(shape)) out.maxRowid = maxRowid(db);
        return out;
    }

    void keep(Whole whole, const Shape& shape, quint64 generation, sqlite3* handle, const Versions& at) {
        m_kept = whole.keepable(shape);
        m_counts = std::move(whole.counts);
        m_total = whole.total;
        m_maxRowid = whole.maxRowid;
        m_generation = generation;
        m_handle = handle;
        m_versions = at;
    }

    // Takes in a finished count (waiting for it if need be) as the counts of when it began;
    // what changed since was noted meanwhile.
    void settlePending() {
        const std::shared_ptr<WholeCount> count = std::exchange(m_pending, nullptr);
        std::optional<Whole> whole = count->future().result();
        if (!whole) {
            forget();
            return;
        }
        whole->counts = count->joined();
        keep(std::move(*whole), count->shape(), m_pendingGeneration, m_pendingHandle, count->versionsAtStart());
    }

    // Brings the counts up to the table; false when the whole table must be counted again.
    bool catchUp(SqliteDatabase& db) {
        if (m_inserted.isEmpty()) return maxRowid(db) == m_maxRowid;
        QSet<QString> cards;
        qint64 present = 0;
        {
            SqliteStatement row(db, QStringLiteral("SELECT card_id FROM main.cardsrecord WHERE rowid = ?"));
            for (const qint64 rowid : std::as_const(m_inserted)) {
                row.reset();
                row.bind(1, rowid);
                if (!row.step()) continue;
                const std::optional<QString> id = exactText(row, 0);
                if (!id) return false;
                ++present;
                cards.insert(*id);
            }
        }
        const qint64 total = db.scalar(QStringLiteral("SELECT count(*) FROM main.cardsrecord")).toLongLong();
        if (total != m_total + present) return false;
        SqliteStatement count(db, QStringLiteral("SELECT count(*) FROM main.cardsrecord WHERE card_id = ?"));
        for (const QString& id : std::as_const(cards)) {
            count.reset();
            count.bind(1, id);
            count.step();
            m_counts.insert(id, count.int64(0));
        }
        m_total = total;
        m_maxRowid = maxRowid(db);
        return true;
    }

    void onChange(int op, const char* schema, const char* table, qint64 rowid) {
        if ((!m_kept && !m_pending) || m_overflow) return;
        if (std::strcmp(table, "cardsrecord") != 0 || std::strcmp(schema, "main") != 0) return;
        if (op != SQLITE_INSERT || m_inserted.size() >= kMaxInserted) {
            m_overflow = true;
            m_inserted = {};
            return;
        }
        m_inserted.insert(rowid);
    }

    bool m_kept = false;
    bool m_overflow = false;  // a change that is not an insert, or too many inserts
    quint64 m_generation = 0;
    sqlite3* m_handle = nullptr;
    sqlite3* m_listening = nullptr;  // the connection this listens to
    Versions m_versions;
    card_log_counts::Counts m_counts;
    qint64 m_total = 0;  // logs in the table, as counted
    qint64 m_maxRowid = 0;
    QSet<qint64> m_inserted;
    qint64 m_wholeCounts = 0;
    std::shared_ptr<WholeCount> m_pending;
    quint64 m_pendingGeneration = 0;
    sqlite3* m_pendingHandle = nullptr;
};

KeptCounts& kept() {
    static KeptCounts counts;
    return counts;
}

}  // namespace

qsizetype card_log_counts::Counts::partOf(const QString& id) const {
    qsizetype part = 0;
    while (part < m_bounds.size() && compareCodePoints(id, m_bounds[part]) >= 0) ++part;
    return part;
}

qint64 card_log_counts::Counts::value(const QString& id) const {
    if (m_parts.isEmpty()) return 0;
    return m_parts[partOf(id)].value(id);
}

qsizetype card_log_counts::Counts::size() const {
    qsizetype out = 0;
    for (const QHash<QString, qint64>& part : m_parts) out += part.size();
    return out;
}

QHash<QString, qint64> card_log_counts::Counts::toHash() const {
    QHash<QString, qint64> out;
    out.reserve(size());
    for (const QHash<QString, qint64>& part : m_parts) {
        for (auto it = part.keyValueBegin(); it != part.keyValueEnd(); ++it) out.insert(it->first, it->second);
    }
    return out;
}

void card_log_counts::Counts::insert(const QString& id, qint64 logs) {
    if (m_parts.isEmpty()) m_parts.append(QHash<QString, qint64>());
    m_parts[partOf(id)].insert(id, logs);
}

card_log_counts::Counts card_log_counts::of(SqliteDatabase& db, quint64 generation) {
    return *kept().read(db, generation, false).counts;
}

QCoro::Task<card_log_counts::Counts> card_log_counts::current() {
    const quint64 generation = DatabaseService::generation();
    bool sideBySide = true;
    for (;;) {
        KeptCounts::Reading reading = co_await DatabaseService::runIn(
            generation, [generation, sideBySide](SqliteDatabase& db) { return kept().read(db, generation, sideBySide); });
        if (reading.counts) co_return std::move(*reading.counts);
        std::optional<Whole> whole = co_await reading.pending->future();
        // A close while the parts counted may have come after they were done: the counts
        // belong to a profile that is gone.
        database_detail::ensureSameProfile(generation);
        if (whole && reading.pendingIsCurrent) co_return std::move(whole->counts);
        // The table changed while it was counted, or the count failed: caught up with, or
        // counted again, on the worker.
        sideBySide = false;
    }
}

void card_log_counts::forget() { kept().closed(); }

qint64 card_log_counts::wholeCounts() { return kept().wholeCounts(); }

void card_log_counts::setSideBySideForTesting(int parts, std::function<void()> beforeCounting) {
    s_testParts = parts;
    s_beforeCounting = std::move(beforeCounting);
}
