#include "services/card_log_counts.h"

#include <QSet>

#include <sqlite3.h>

#include <cstring>
#include <optional>

#include "utils/sqlite_database.h"

namespace {

// A text value of a row read back as the table's own readers read it; nothing when it is no
// text or not UTF-8 (two such ids could read back as one).
std::optional<QString> exactText(const SqliteStatement& stmt, int column) {
    if (!stmt.isText(column)) return std::nullopt;
    const QByteArrayView view = stmt.bytes(column);
    const char* bytes = view.data();
    const auto size = int(view.size());
    QString text = QString::fromUtf8(bytes, size);
    const QByteArray back = text.toUtf8();
    if (back.size() != size || std::memcmp(back.constData(), bytes, size_t(size)) != 0) return std::nullopt;
    return text;
}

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
    QHash<QString, qint64> read(SqliteDatabase& db, quint64 generation) {
        sqlite3* handle = db.handle();
        // Counted inside a transaction, a later rollback would go unseen.
        if (!sqlite3_get_autocommit(handle)) return countAll(db).counts;
        // Every change since the last read was heard when the listener was in place all along.
        const bool heard = m_listening == handle;
        if (!heard) {
            db.setRowChangeListener(this, [this](int op, const char* database, const char* table, qint64 rowid) {
                onChange(op, database, table, rowid);
            });
            m_listening = handle;
        }
        const Versions now = versions(db);
        if (!m_kept || m_generation != generation || m_handle != handle || !heard || m_overflow ||
            !(now == m_versions) || !catchUp(db)) {
            forget();
            ++m_wholeCounts;
            Whole whole = countAll(db);
            m_counts = std::move(whole.counts);
            m_total = whole.total;
            m_maxRowid = whole.maxRowid;
            m_generation = generation;
            m_handle = handle;
            m_versions = now;
            m_kept = whole.keepable;
        }
        m_inserted.clear();
        return m_counts;
    }

    qint64 wholeCounts() const { return m_wholeCounts; }

    // The connection closes: what it said no longer counts.
    void closed() {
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

    struct Versions {
        qint64 schema = -1;
        qint64 data = -1;
        bool operator==(const Versions&) const = default;
    };

    struct Whole {
        QHash<QString, qint64> counts;
        qint64 total = 0;
        qint64 maxRowid = 0;
        // The table reports its changes, finds a card's logs without a scan, and every id
        // reads back as itself.
        bool keepable = false;
    };

    static Versions versions(SqliteDatabase& db) {
        return {db.scalar(QStringLiteral("PRAGMA main.schema_version")).toLongLong(),
                db.scalar(QStringLiteral("PRAGMA main.data_version")).toLongLong()};
    }

    static qint64 maxRowid(SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT coalesce(max(rowid), 0) FROM main.cardsrecord")).toLongLong();
    }

    static Whole countAll(SqliteDatabase& db) {
        Whole out;
        out.counts.reserve(qsizetype(1) << 17);
        bool allExact = true;
        qint64 groups = 0;
        SqliteStatement rows(db, QStringLiteral("SELECT card_id, count(*) FROM main.cardsrecord GROUP BY card_id"));
        while (rows.step()) {
            const qint64 logs = rows.int64(1);
            out.total += logs;
            ++groups;
            if (const std::optional<QString> id = exactText(rows, 0)) {
                out.counts.insert(*id, logs);
            } else {
                allExact = false;
                out.counts.insert(QString::fromUtf8(rows.bytes(0)),
                                  logs);
            }
        }
        // A table WITHOUT ROWID reports nothing.
        const bool rowidTable =
            !db.scalar(QStringLiteral("SELECT 1 FROM pragma_table_list('cardsrecord') WHERE schema = 'main' AND wr = 0")).isNull();
        const bool indexed = !db.scalar(QStringLiteral("SELECT 1 FROM pragma_index_list('cardsrecord', 'main') AS list "
                                                       "JOIN pragma_index_info(list.name, 'main') AS info "
                                                       "WHERE info.seqno = 0 AND info.name = 'card_id' AND list.partial = 0"))
                                  .isNull();
        out.keepable = rowidTable && indexed && allExact && groups == out.counts.size();
        if (out.keepable) out.maxRowid = maxRowid(db);
        return out;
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
        if (!m_kept || m_overflow) return;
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
    QHash<QString, qint64> m_counts;
    qint64 m_total = 0;  // logs in the table, as counted
    qint64 m_maxRowid = 0;
    QSet<qint64> m_inserted;
    qint64 m_wholeCounts = 0;
};

KeptCounts& kept() {
    static KeptCounts counts;
    return counts;
}

}  // namespace

QHash<QString, qint64> card_log_counts::of(SqliteDatabase& db, quint64 generation) { return kept().read(db, generation); }

void card_log_counts::forget() { kept().closed(); }

qint64 card_log_counts::wholeCounts() { return kept().wholeCounts(); }
