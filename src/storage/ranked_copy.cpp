#include "storage/ranked_copy.h"

#include <QStringList>

#include <algorithm>
#include <optional>

#include "storage/sqlite_database.h"

namespace {

// The copy's cursor: rowids above `after_rowid` up to `upto_rowid` are still to be copied.
// `ranked_copy_settled` holds the rowids of that range whose flag was settled out of turn.
QString stillToCopy(const char* rowid) {
    return QStringLiteral("%1 > (SELECT after_rowid FROM ranked_copy) AND %1 <= (SELECT upto_rowid FROM ranked_copy) "
                          "AND %1 NOT IN (SELECT log_rowid FROM ranked_copy_settled)")
        .arg(QLatin1String(rowid));
}

QStringList bookkeeping() {
    return {
        QStringLiteral("CREATE TABLE ranked_copy (after_rowid INTEGER NOT NULL, upto_rowid INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE ranked_copy_settled (log_rowid INTEGER PRIMARY KEY)"),
        // A log pushed (or reset) before its turn keeps the flag its `synced` gave at the upgrade.
        QStringLiteral("CREATE TRIGGER ranked_copy_on_synced AFTER UPDATE OF synced ON cardsrecord WHEN %1 BEGIN "
                       "INSERT INTO ranked_copy_settled (log_rowid) VALUES (OLD.rowid); "
                       "UPDATE cardsrecord SET ranked = COALESCE(OLD.synced, 0) WHERE rowid = OLD.rowid; END")
            .arg(stillToCopy("OLD.rowid")),
        // A log ranked before its turn (its upload went through) keeps what was written.
        QStringLiteral("CREATE TRIGGER ranked_copy_on_ranked AFTER UPDATE OF ranked ON cardsrecord WHEN %1 BEGIN "
                       "INSERT INTO ranked_copy_settled (log_rowid) VALUES (OLD.rowid); END")
            .arg(stillToCopy("OLD.rowid")),
        // A new log that takes the rowid of a removed one is no log of the upgrade.
        QStringLiteral("CREATE TRIGGER ranked_copy_on_insert AFTER INSERT ON cardsrecord WHEN %1 BEGIN "
                       "INSERT INTO ranked_copy_settled (log_rowid) VALUES (NEW.rowid); END")
            .arg(stillToCopy("NEW.rowid")),
    };
}

const char* const kDropBookkeeping[] = {
    "DROP TRIGGER IF EXISTS ranked_copy_on_synced",
    "DROP TRIGGER IF EXISTS ranked_copy_on_ranked",
    "DROP TRIGGER IF EXISTS ranked_copy_on_insert",
    "DROP TABLE IF EXISTS ranked_copy",
    "DROP TABLE IF EXISTS ranked_copy_settled",
};

qint64 s_chunkSize = 50'000;

struct Range {
    qint64 after = 0;
    qint64 upto = 0;
};

std::optional<Range> pendingRange(SqliteDatabase& db) {
    if (!RankedCopy::isPending(db)) return std::nullopt;
    std::optional<Range> range;
    db.forEach(QStringLiteral("SELECT after_rowid, upto_rowid FROM ranked_copy LIMIT 1"), {},
               [&range](const SqliteStatement& row) { range = Range{row.int64(0), row.int64(1)}; });
    return range;
}

void dropBookkeeping(SqliteDatabase& db) {
    for (const char* sql : kDropBookkeeping) db.exec(QString::fromLatin1(sql));
}

// Copies the rowids (after, end] and moves the cursor past them first, so that the triggers
// leave the copy's own writes alone.
void copyRange(SqliteDatabase& db, qint64 after, qint64 end) {
    // No kept figure reads the flag: the listeners need not hear of a million rewritten rows.
    const SqliteDatabase::UnheardChanges unheard(db);
    db.execute(QStringLiteral("UPDATE ranked_copy SET after_rowid = ?"), {end});
    db.execute(QStringLiteral("UPDATE cardsrecord SET ranked = COALESCE(synced, 0) WHERE rowid > ? AND rowid <= ? "
                              "AND ranked IS NOT COALESCE(synced, 0) "
                              "AND rowid NOT IN (SELECT log_rowid FROM ranked_copy_settled)"),
               {after, end});
}

}  // namespace

namespace RankedCopy {

void begin(SqliteDatabase& db) {
    const qint64 upto = db.scalar(QStringLiteral("SELECT max(rowid) FROM cardsrecord")).toLongLong();
    dropBookkeeping(db);
    if (upto <= 0) return;
    for (const QString& sql : bookkeeping()) db.exec(sql);
    db.execute(QStringLiteral("INSERT INTO ranked_copy (after_rowid, upto_rowid) VALUES (0, ?)"), {upto});
}

bool isPending(SqliteDatabase& db) {
    return db.scalar(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ranked_copy'"))
        .isValid();
}

QString rankedExpression(SqliteDatabase& db) {
    const std::optional<Range> range = pendingRange(db);
    if (!range) return QStringLiteral("ranked");
    // Whole numbers read from the profile: nothing from outside reaches the statement.
    return QStringLiteral("(CASE WHEN rowid > %1 AND rowid <= %2 AND rowid NOT IN (SELECT log_rowid FROM "
                          "ranked_copy_settled) THEN COALESCE(synced, 0) ELSE ranked END)")
        .arg(range->after)
        .arg(range->upto);
}

bool copyChunk(SqliteDatabase& db, qint64 logs) {
    bool done = false;
    db.transaction([&] {
        const std::optional<Range> range = pendingRange(db);
        if (range && range->after < range->upto) {
            const qint64 end = std::min(range->upto, range->after + std::max<qint64>(1, logs));
            copyRange(db, range->after, end);
            if (end < range->upto) return;
        }
        dropBookkeeping(db);
        done = true;
    });
    return done;
}

void finish(SqliteDatabase& db) {
    while (!copyChunk(db, kAllLogs)) {
    }
}

void abandon(SqliteDatabase& db) { dropBookkeeping(db); }

qint64 chunkSize() { return s_chunkSize; }
void setChunkSizeForTesting(qint64 logs) { s_chunkSize = logs; }

}  // namespace RankedCopy
