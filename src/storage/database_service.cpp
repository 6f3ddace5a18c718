#include "storage/database_service.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "storage/app_path_provider.h"
#include "storage/app_settings_loader.h"
#include "storage/card_log_counts.h"
#include "storage/database_detail.h"
#include "storage/deferred_cards.h"
#include "storage/file_write_gate.h"
#include "storage/fts_backfill.h"
#include "storage/global_config_service.h"
#include "storage/open_check.h"
#include "storage/ranked_copy.h"
#include "storage/restore_copy.h"
#include "storage/tuning.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/start_task.h"

namespace {

const char* const kCardsSchema[] = {
    "CREATE TABLE IF NOT EXISTS cards ("
    "id TEXT PRIMARY KEY, owner_id TEXT, front TEXT NOT NULL, back TEXT NOT NULL, group_id TEXT NOT NULL, "
    "reps INTEGER DEFAULT 0, stability REAL DEFAULT 0, difficulty REAL DEFAULT 2.5, "
    "elapsed_days INTEGER DEFAULT 0, scheduled_days INTEGER DEFAULT 0, lapses INTEGER DEFAULT 0, "
    "state INTEGER DEFAULT 0, next_review INTEGER NOT NULL, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, last_review INTEGER, deleted_at INTEGER, synced INTEGER DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_cards_group ON cards(group_id)",
    "CREATE INDEX IF NOT EXISTS idx_cards_next_review ON cards(next_review)",
    "CREATE INDEX IF NOT EXISTS idx_cards_state ON cards(state)",
    "CREATE INDEX IF NOT EXISTS idx_cards_updated_at ON cards(updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_cards_deleted_at ON cards(deleted_at)",
    "CREATE INDEX IF NOT EXISTS idx_cards_synced ON cards(synced)",
    "CREATE INDEX IF NOT EXISTS idx_cards_owner_synced ON cards(owner_id, synced)",
    "CREATE INDEX IF NOT EXISTS idx_cards_group_deleted ON cards(group_id, deleted_at)",
};

const char* const kRankedIndex = "CREATE INDEX IF NOT EXISTS idx_logs_ranked ON cardsrecord(ranked)";
const char* const kLogsSchema[] = {
    "CREATE TABLE IF NOT EXISTS cardsrecord ("
    "id TEXT PRIMARY KEY, card_id TEXT NOT NULL, owner_id TEXT, rating INTEGER NOT NULL, "
    "reviewed_at INTEGER NOT NULL, interval_before INTEGER NOT NULL, interval_after INTEGER NOT NULL, "
    "state INTEGER DEFAULT 0, updated_at INTEGER NOT NULL, duration INTEGER DEFAULT 0, "
    "synced INTEGER DEFAULT 0, ranked INTEGER DEFAULT 0, is_new_card INTEGER DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_logs_card_id ON cardsrecord(card_id)",
    "CREATE INDEX IF NOT EXISTS idx_logs_reviewed_at ON cardsrecord(reviewed_at)",
    "CREATE INDEX IF NOT EXISTS idx_logs_synced ON cardsrecord(synced)",
    kRankedIndex,
    "CREATE INDEX IF NOT EXISTS idx_logs_updated_at ON cardsrecord(updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_logs_owner_synced ON cardsrecord(owner_id, synced)",
};

const char* const kGroupsSchema[] = {
    "CREATE TABLE IF NOT EXISTS groups ("
    "id TEXT PRIMARY KEY, owner_id INTEGER NOT NULL, name TEXT NOT NULL, deleted_at INTEGER, "
    "updated_at INTEGER NOT NULL, synced INTEGER DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_groups_owner ON groups(owner_id, updated_at)",
    "CREATE INDEX IF NOT EXISTS idx_groups_synced ON groups(synced)",
    "CREATE INDEX IF NOT EXISTS idx_groups_deleted ON groups(deleted_at)",
};

const char* const kNotificationSchema[] = {
    "CREATE TABLE IF NOT EXISTS notifications ("
    "id INTEGER PRIMARY KEY, ver INTEGER NOT NULL DEFAULT 1, type TEXT NOT NULL DEFAULT 'NOTIFICATION', "
    "description TEXT, title TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '', "
    "actiontype TEXT NOT NULL DEFAULT 'NONE', actionvalue TEXT, scheduled INTEGER NOT NULL, expires INTEGER, "
    "is_read INTEGER NOT NULL DEFAULT 0, is_user_deleted INTEGER NOT NULL DEFAULT 0, "
    "priority INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS idx_notifications_type_deleted_scheduled "
    "ON notifications(type, is_user_deleted, scheduled)",
};

const char* const kUsersSchema =
    "CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, totalduration INTEGER DEFAULT 0, "
    "totalreviews INTEGER DEFAULT 0, updated_at INTEGER)";
const char* const kSettingsSchema = "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)";
// The prefix indexes let one- and two-syllable prefixes ("qu*") be answered from the index
// instead of by walking every term that starts with them.
const char* const kFtsOptions = "tokenize='unicode61', prefix='2 3'";
const char* const kFtsSchema =
    "CREATE VIRTUAL TABLE IF NOT EXISTS cards_fts USING fts5("
    "card_id UNINDEXED, front_text, back_text, group_text, tokenize='unicode61', prefix='2 3')";
// While present, the index is still being filled from the cards after an upgrade: its row
// holds the id of the last card filled in.
const char* const kFtsBackfillCursorSchema = "CREATE TABLE IF NOT EXISTS fts_backfill (after_id TEXT NOT NULL)";
const char* const kFtsBackfillChunk =
    "SELECT c.id, c.front, c.back, COALESCE(g.name, '') FROM cards c "
    "LEFT JOIN groups g ON g.id = c.group_id WHERE c.id > ? AND c.deleted_at IS NULL ORDER BY c.id LIMIT ?";
// Cards whose full-text rows a large write left for later, in the order written; the table
// is dropped once they are all indexed.
const char* const kFtsPendingSchema = "CREATE TABLE IF NOT EXISTS fts_pending (card_id TEXT NOT NULL)";
const char* const kFtsPendingChunk = "SELECT rowid, card_id FROM fts_pending ORDER BY rowid LIMIT ?";
// The indexed texts of the live cards recorded up to a pending row, as they are stored now:
// the group as the card store names it (a live group's name, else "Default"). `+deleted_at`
// keeps the planner from walking every live card by that index instead of looking up these.
const char* const kFtsCardsPending =
    "SELECT c.id, c.front, c.back, COALESCE((SELECT g.name FROM groups g WHERE g.id = c.group_id AND "
    "g.deleted_at IS NULL AND g.name IS NOT NULL), 'Default') FROM cards c "
    "WHERE c.id IN (SELECT card_id FROM fts_pending WHERE rowid <= ?) AND +c.deleted_at IS NULL";
// Card rows a large write left, by rowid: those above `after_rowid` up to `last_rowid`. The
// steps read them in rowid order, a range rather than each card looked up by its random id,
// and the write records one row instead of an id per card.
const char* const kFtsPendingRowsSchema =
    "CREATE TABLE IF NOT EXISTS fts_pending_rows (after_rowid INTEGER NOT NULL, last_rowid INTEGER NOT NULL)";
// The indexed texts of the live cards stored in a range of rowids, as kFtsCardsPending.
const char* const kFtsCardsInRows =
    "SELECT c.id, c.front, c.back, COALESCE((SELECT g.name FROM groups g WHERE g.id = c.group_id AND "
    "g.deleted_at IS NULL AND g.name IS NOT NULL), 'Default') FROM cards c "
    "WHERE c.rowid > ? AND c.rowid <= ? AND +c.deleted_at IS NULL ORDER BY c.rowid";
// FTS5's memory for the rows of one step of pending cards: enough to write a step as one
// segment with room to spare (about 7 MiB for 20,000 cards of a few dozen words).
constexpr qint64 kFtsPendingBufferBytes = 32 * 1024 * 1024;
// The index rebuilt from the cards as the card store writes it: the name of a live group,
// else "Default".
const char* const kFtsRebuild =
    "INSERT INTO cards_fts (card_id, front_text, back_text, group_text) "
    "SELECT c.id, c.front, c.back, COALESCE((SELECT g.name FROM groups g WHERE g.id = c.group_id AND "
    "g.deleted_at IS NULL AND g.name IS NOT NULL), 'Default') FROM cards c "
    "WHERE c.deleted_at IS NULL";

template <size_t N>
void execAll(SqliteDatabase& db, const char* const (&statements)[N]) {
    for (const char* sql : statements) db.exec(QString::fromLatin1(sql));
}

bool tableExists(SqliteDatabase& db, const QString& table) {
    return db.scalar(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name=?"), {table})
        .isValid();
}

bool columnExists(SqliteDatabase& db, const QString& table, const QString& column) {
    // The table name is bound, never spliced into the statement.
    const QVariant found = db.scalar(
        QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE lower(name) = lower(?)"), {table, column});
    return found.isValid();
}

// Schema work of one open, run inside the opening transaction. Full-text failures only turn
// the index off; they never abort opening.
struct SchemaOutcome {
    bool ftsAvailable = true;
    // Index statements left for after the open.
    QStringList laterIndexes;
};

void createFtsSchema(SqliteDatabase& db, SchemaOutcome& outcome) {
    try {
        db.exec(QString::fromLatin1(kFtsSchema));
    } catch (const SqliteError& e) {
        qDebug().noquote() << "[DB] FTS5 not available, falling back to LIKE search: " + e.message();
        outcome.ftsAvailable = false;
    }
}

void onCreate(SqliteDatabase& db, SchemaOutcome& outcome) {
    execAll(db, kCardsSchema);
    execAll(db, kLogsSchema);
    execAll(db, kGroupsSchema);
    createFtsSchema(db, outcome);
    execAll(db, kNotificationSchema);
    db.exec(QString::fromLatin1(kUsersSchema));
    db.exec(QString::fromLatin1(kSettingsSchema));
}

// Tables a profile of this schema has, for one whose upgrades never made them (written by
// other means): without them every reminder and inbox read fails.
void ensureTables(SqliteDatabase& db) {
    if (!tableExists(db, QStringLiteral("notifications"))) execAll(db, kNotificationSchema);
    if (!tableExists(db, QStringLiteral("users"))) db.exec(QString::fromLatin1(kUsersSchema));
}

// Creates an index, unless it is missing over a large table: built over a million logs an
// index takes seconds, so its statement is left for after the open (createIndexesLater) and
// the window is shown first.
void createIndexOrDefer(SqliteDatabase& db, const QString& sql, QStringList& later) {
    constexpr qint64 kLargeTable = 20'000;
    static const QRegularExpression createIndex(QStringLiteral("^CREATE INDEX IF NOT EXISTS (\\w+) ON (\\w+)"));
    const QRegularExpressionMatch match = createIndex.match(sql);
    // The table name comes from the statements above, never from outside.
    if (match.hasMatch() &&
        !db.scalar(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?"), {match.captured(1)})
             .isValid() &&
        db.scalar(QStringLiteral("SELECT max(rowid) FROM %1").arg(match.captured(2))).toLongLong() > kLargeTable) {
        later.append(sql);
    } else {
        db.exec(sql);
    }
}

void onUpgrade(SqliteDatabase& db, int oldVersion, SchemaOutcome& outcome) {
    auto addColumnIfMissing = [&db](const char* table, const char* column, const char* sql) {
        if (!columnExists(db, QString::fromLatin1(table), QString::fromLatin1(column))) {
            db.exec(QString::fromLatin1(sql));
        }
    };
    if (oldVersion < 10) {
        execAll(db, kGroupsSchema);
        addColumnIfMissing("cards", "group_id",
                           "ALTER TABLE cards ADD COLUMN group_id TEXT NOT NULL DEFAULT "
                           "'00000000000000000000000000000000'");
    }
    if (oldVersion < 11) {
        addColumnIfMissing("groups", "synced", "ALTER TABLE groups ADD COLUMN synced INTEGER DEFAULT 0");
    }
    if (oldVersion < 12) {
        addColumnIfMissing("cardsrecord", "duration", "ALTER TABLE cardsrecord ADD COLUMN duration INTEGER DEFAULT 0");
        addColumnIfMissing("cardsrecord", "synced", "ALTER TABLE cardsrecord ADD COLUMN synced INTEGER DEFAULT 0");
    }
    if (oldVersion < 13) {
        if (columnExists(db, QStringLiteral("cards"), QStringLiteral("user_id"))) {
            db.exec(QStringLiteral("ALTER TABLE cards RENAME COLUMN user_id TO owner_id"));
        }
        addColumnIfMissing("cardsrecord", "owner_id", "ALTER TABLE cardsrecord ADD COLUMN owner_id TEXT DEFAULT '0'");
    }
    if (oldVersion < 14) {
        if (!tableExists(db, QStringLiteral("users"))) db.exec(QString::fromLatin1(kUsersSchema));
    }
    if (oldVersion < 15) {
        if (!tableExists(db, QStringLiteral("users"))) db.exec(QString::fromLatin1(kUsersSchema));
        if (columnExists(db, QStringLiteral("cardsrecord"), QStringLiteral("reviewed_at"))) {
            db.exec(QStringLiteral(
                "CREATE INDEX IF NOT EXISTS idx_cardsrecord_reviewed_at ON cardsrecord (reviewed_at)"));
        }
    }
    if (oldVersion < 16) {
        addColumnIfMissing("cardsrecord", "is_new_card",
                           "ALTER TABLE cardsrecord ADD COLUMN is_new_card INTEGER DEFAULT 0");
    }
    if (oldVersion < 17) execAll(db, kNotificationSchema);
    if (oldVersion < 18) {
        if (tableExists(db, QStringLiteral("local_notifications")) &&
            !tableExists(db, QStringLiteral("notifications"))) {
            db.exec(QStringLiteral("ALTER TABLE local_notifications RENAME TO notifications"));
        }
        execAll(db, kNotificationSchema);
    }
    if (oldVersion < 19) {
        const char* const renames[][3] = {
            {"action_type", "actiontype", "ALTER TABLE notifications RENAME COLUMN action_type TO actiontype"},
            {"action_value", "actionvalue", "ALTER TABLE notifications RENAME COLUMN action_value TO actionvalue"},
            {"scheduled_at", "scheduled", "ALTER TABLE notifications RENAME COLUMN scheduled_at TO scheduled"},
            {"expires_at", "expires", "ALTER TABLE notifications RENAME COLUMN expires_at TO expires"},
        };
        for (const auto& r : renames) {
            if (columnExists(db, QStringLiteral("notifications"), QString::fromLatin1(r[0]))) {
                db.exec(QString::fromLatin1(r[2]));
            }
        }
        execAll(db, kNotificationSchema);
    }
    if (oldVersion < 20) {
        createFtsSchema(db, outcome);
        // Filling the index takes many seconds at 100,000 cards: it runs after the window is
        // shown, in chunks, from the cursor kept here (see backfillFtsChunk).
        if (outcome.ftsAvailable) {
            db.exec(QString::fromLatin1(kFtsBackfillCursorSchema));
            db.exec(QStringLiteral("INSERT INTO fts_backfill (after_id) VALUES ('')"));
        }
    }
    auto index = [&db, &outcome](const char* sql) { createIndexOrDefer(db, QString::fromLatin1(sql), outcome.laterIndexes); };
    if (oldVersion < 21) {
        index(kCardsSchema[7]);
        index(kCardsSchema[8]);
        index(kLogsSchema[6]);
        index(kGroupsSchema[3]);
    }
    if (oldVersion < 22) {
        addColumnIfMissing("cardsrecord", "ranked", "ALTER TABLE cardsrecord ADD COLUMN ranked INTEGER DEFAULT 0");
        // Each log counts as ranked when it is synced now; the flag is copied after the window
        // is shown (seconds over a million logs), and read as `synced` until then.
        RankedCopy::begin(db);
        index(kRankedIndex);
    }
}

// Covering indexes of the statistics: the dashboard's sums and counts read them alone,
// never the wide log rows.
const char* const kStatisticsIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_logs_synced_duration ON cardsrecord(synced, duration)",
    "CREATE INDEX IF NOT EXISTS idx_logs_reviewed_cover ON cardsrecord(reviewed_at, is_new_card, rating, duration, "
    "card_id)",
};
// One index serves the mastery counts (live cards) and the stability and difficulty bars
// (live cards of two states); every extra one is kept up at each rating and reschedule.
const char* const kCardStatisticsIndexes[] = {
    "DROP INDEX IF EXISTS idx_cards_state_cover",
    "DROP INDEX IF EXISTS idx_cards_deleted_state",
    "DROP INDEX IF EXISTS idx_cards_live_fsrs_cover",
    "CREATE INDEX IF NOT EXISTS idx_cards_live_cover ON cards(deleted_at, state, stability, difficulty)",
};

// Runs `steps` as one unit inside the opening transaction: a failure undoes them alone.
template <typename F>
void inSavepoint(SqliteDatabase& db, F steps) {
    db.exec(QStringLiteral("SAVEPOINT fts_rebuild"));
    try {
        steps();
        db.exec(QStringLiteral("RELEASE fts_rebuild"));
    } catch (...) {
        db.exec(QStringLiteral("ROLLBACK TO fts_rebuild"));
        db.exec(QStringLiteral("RELEASE fts_rebuild"));
        throw;
    }
}

// The full-text table is derived data: one created with other options (an older version's)
// is built again. Its rows are carried over with their rowids, so that matches of equal
// rank keep their order; when they cannot be read, the index is rebuilt from the cards.
// A failure of both only turns the index off.
void ensureFtsDefinition(SqliteDatabase& db, SchemaOutcome& outcome) {
    if (!outcome.ftsAvailable) return;
    const QString sql =
        db.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE type='table' AND name='cards_fts'")).toString();
    if (sql.isEmpty() || sql.contains(QLatin1String(kFtsOptions))) return;
    const QString create =
        QString::fromLatin1(kFtsSchema).replace(QLatin1String("cards_fts"), QLatin1String("cards_fts_new"));
    try {
        inSavepoint(db, [&] {
            db.exec(create);
            db.exec(QStringLiteral("INSERT INTO cards_fts_new (rowid, card_id, front_text, back_text, group_text) "
                                   "SELECT rowid, card_id, front_text, back_text, group_text FROM cards_fts"));
            db.exec(QStringLiteral("DROP TABLE cards_fts"));
            db.exec(QStringLiteral("ALTER TABLE cards_fts_new RENAME TO cards_fts"));
            FtsRowIndex::mergeSegments(db);
        });
        return;
    } catch (const SqliteError& e) {
        qDebug().noquote() << "[DB] FTS5 rows could not be carried over, rebuilding from the cards: " + e.message();
    }
    try {
        inSavepoint(db, [&] {
            db.exec(QStringLiteral("DROP TABLE IF EXISTS cards_fts"));
            db.exec(QString::fromLatin1(kFtsSchema));
            db.exec(QString::fromLatin1(kFtsRebuild));
            FtsRowIndex::mergeSegments(db);
        });
    } catch (const SqliteError& e) {
        qDebug().noquote() << "[DB] FTS5 rebuild failed: " + e.message();
        outcome.ftsAvailable = false;
    }
}

// Indexes the queries rely on; created at every open so upgraded databases are as fast as new ones.
QStringList indexStatements(SqliteDatabase& db) {
    QStringList out;
    auto add = [&out](const char* const* begin, const char* const* end) {
        for (auto it = begin; it != end; ++it) out.append(QString::fromLatin1(*it));
    };
    if (tableExists(db, QStringLiteral("cards")) && columnExists(db, QStringLiteral("cards"), QStringLiteral("owner_id"))) {
        add(std::begin(kCardsSchema) + 1, std::end(kCardsSchema));
        add(std::begin(kCardStatisticsIndexes), std::end(kCardStatisticsIndexes));
    }
    if (tableExists(db, QStringLiteral("cardsrecord")) &&
        columnExists(db, QStringLiteral("cardsrecord"), QStringLiteral("ranked")) &&
        columnExists(db, QStringLiteral("cardsrecord"), QStringLiteral("owner_id"))) {
        add(std::begin(kLogsSchema) + 1, std::end(kLogsSchema));
        if (columnExists(db, QStringLiteral("cardsrecord"), QStringLiteral("is_new_card")) &&
            columnExists(db, QStringLiteral("cardsrecord"), QStringLiteral("duration")))
            add(std::begin(kStatisticsIndexes), std::end(kStatisticsIndexes));
    }
    if (tableExists(db, QStringLiteral("groups"))) add(std::begin(kGroupsSchema) + 1, std::end(kGroupsSchema));
    if (tableExists(db, QStringLiteral("notifications")) &&
        columnExists(db, QStringLiteral("notifications"), QStringLiteral("scheduled")))
        out.append(QString::fromLatin1(kNotificationSchema[1]));
    return out;
}

void ensureIndexes(SqliteDatabase& db, QStringList& later) {
    for (const QString& sql : indexStatements(db)) createIndexOrDefer(db, sql, later);
}

template <typename Connection>
void createIndexesLater(std::shared_ptr<Connection> connection, const QStringList& statements);

// What an SQLite failure while opening says about the file, or nothing when it says nothing
// the user could act on.
std::optional<DatabaseOpenError::Kind> openFailureKind(int code) {
    switch (code & 0xff) {
    case SQLITE_NOTADB: return DatabaseOpenError::Kind::notADatabase;
    case SQLITE_CORRUPT: return DatabaseOpenError::Kind::damaged;
    case SQLITE_READONLY:
    case SQLITE_PERM: return DatabaseOpenError::Kind::readOnly;
    case SQLITE_CANTOPEN: return DatabaseOpenError::Kind::cannotOpen;
    case SQLITE_FULL: return DatabaseOpenError::Kind::diskFull;
    // Another program holds the file: the message names it like the other failures.
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return DatabaseOpenError::Kind::cannotOpen;
    default: return std::nullopt;
    }
}

// A clean close records the file's identity, size and times in the user's cache (the profile's
// own folder stays as the user's data alone). A file that still matches was whole when it was
// closed and has not been touched since, so the next open need not read every page of it again
// (seconds for a large profile); any change, a log left by a killed program included, brings
// the full check back.
QString cleanCloseMarkPath(const QString& path) {
    const QByteArray key =
        QCryptographicHash::hash(QFileInfo(path).absoluteFilePath().toUtf8(), QCryptographicHash::Sha1).toHex();
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/app.quibbet/closed-cleanly/") + QString::fromLatin1(key);
}

QByteArray fileStamp(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return QByteArray::number(qulonglong(st.st_dev)) + ' ' + QByteArray::number(qulonglong(st.st_ino)) + ' ' +
           QByteArray::number(qint64(st.st_size)) + ' ' + QByteArray::number(qint64(st.st_mtim.tv_sec)) + '.' +
           QByteArray::number(qint64(st.st_mtim.tv_nsec)) + ' ' + QByteArray::number(qint64(st.st_ctim.tv_sec)) + '.' +
           QByteArray::number(qint64(st.st_ctim.tv_nsec));
}

void markCleanClose(const QString& path) {
    if (path.isEmpty() || QFileInfo(path + QStringLiteral("-wal")).size() > 0) return;
    // Not known to be whole: a check still running or failed.
    if (file_write_gate::state(path) != file_write_gate::State::open) return;
    const QByteArray stamp = fileStamp(path);
    if (stamp.isEmpty()) return;
    QFile mark(cleanCloseMarkPath(path));
    if (!QDir().mkpath(QFileInfo(mark).absolutePath())) return;
    if (mark.open(QIODevice::WriteOnly | QIODevice::Truncate)) mark.write(stamp);
}

// True when the file is as a clean close left it. The mark is used once: the open that
// follows writes to the file.
bool unchangedSinceCleanClose(const QString& path) {
    QFile mark(cleanCloseMarkPath(path));
    if (!mark.exists()) return false;
    const QByteArray recorded = mark.open(QIODevice::ReadOnly) ? mark.readAll() : QByteArray();
    mark.close();
    QFile::remove(mark.fileName());
    return !recorded.isEmpty() && QFileInfo(path + QStringLiteral("-wal")).size() == 0 && recorded == fileStamp(path);
}

// Reads an existing database without writing a byte to it, its -wal or its -shm (no
// recovery, no locks, no read marks) and fails with SQLITE_CORRUPT when its pages do not
// hold together. Runs before anything could write, or beside start-up while the write gate
// holds every write: a damaged file stays as it was for the user to save.
bool logHoldsFrames(const QString& path) { return QFileInfo(path + QStringLiteral("-wal")).size() > 0; }

// `withLog`: whether the log held frames when the file was last written by someone else.
void checkWholeFile(const QString& path, bool withLog) {
    // A log left by a program that was killed may hold a checkpoint cut short: the file alone
    // is then half old, half new, and whole only with the log replayed. Both are checked as
    // copies, the log replayed there, so neither original is written.
    QString checked = path;
    std::unique_ptr<QTemporaryDir> copies;
    const QString wal = path + QStringLiteral("-wal");
    if (withLog) {
        copies = std::make_unique<QTemporaryDir>(path + QStringLiteral("-check-XXXXXX"));
        checked = copies->filePath(QStringLiteral("db"));
        if (!copies->isValid() || !QFile::copy(path, checked) || !QFile::copy(wal, checked + QStringLiteral("-wal"))) {
            return;  // no room for the copies: opening replays the log as always
        }
    }
    QUrl uri = QUrl::fromLocalFile(checked);
    if (!copies) uri.setQuery(QStringLiteral("immutable=1"));
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(uri.toString(QUrl::FullyEncoded).toUtf8().constData(), &db,
                                   (copies ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_URI |
                                       SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    const auto fail = [&db](int code) {
        const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(code));
        sqlite3_close_v2(db);
        throw SqliteError(message, code);
    };
    if (rc != SQLITE_OK) fail(rc);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_stmt* stmt = nullptr;
    // Each page is read about once: a small cache does, and the memory is not the window's.
    sqlite3_exec(db, "PRAGMA cache_size = -512", nullptr, nullptr, nullptr);
    int step = sqlite3_prepare_v2(db, "PRAGMA quick_check(20)", -1, &stmt, nullptr);
    if (step != SQLITE_OK) fail(step);
    QStringList problems;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const QString line = QString::fromUtf8(text ? text : "");
        if (line != QLatin1String("ok")) problems.append(line);
    }
    sqlite3_finalize(stmt);
    if (step != SQLITE_DONE) fail(step);
    sqlite3_close_v2(db);
    if (!problems.isEmpty())
        throw SqliteError(QStringLiteral("database disk image is malformed (") + problems.first() + QLatin1Char(')'),
                          SQLITE_CORRUPT);
}

bool wholeFileCheckNeeded(const QString& path) {
    return QFileInfo(path).isFile() && !unchangedSinceCleanClose(path);
}

void checkBeforeWriting(const QString& path) {
    // This open checks the file itself; a gate an earlier check left is of no use now.
    file_write_gate::forget(path);
    if (wholeFileCheckNeeded(path)) checkWholeFile(path, logHoldsFrames(path));
}

// The whole-file check that start-up leaves running beside the window (main thread state).
struct BesideCheck {
    quint64 generation = 0;
    bool running = false;
    bool finished = false;
    std::exception_ptr failure;
    // The open has returned: a failure from now on closes the profile; before, the open fails.
    bool opened = false;
};
BesideCheck s_besideCheck;

Notifier<int>& besideCheckChanges() {
    static Notifier<int> changes(0);
    return changes;
}

std::atomic<bool> s_besideCheckHeldForTesting{false};

QThreadPool& besideCheckPool() {
    static QThreadPool pool;
    pool.setMaxThreadCount(1);
    return pool;
}

std::exception_ptr asOpenError(std::exception_ptr failure, const QString& path) {
    try {
        std::rethrow_exception(failure);
    } catch (const SqliteError& e) {
        if (const auto kind = openFailureKind(e.code()))
            return std::make_exception_ptr(DatabaseOpenError(*kind, path, e.message()));
    } catch (...) {
    }
    return failure;
}

void takeBesideVerdict(quint64 generation, std::exception_ptr failure) {
    const bool opened = s_besideCheck.generation == generation && s_besideCheck.opened;
    s_besideCheck = BesideCheck{generation, false, true, failure, opened};
    if (failure) {
        qDebug().noquote() << QStringLiteral("[DB] The whole-file check failed: ") + errorText(failure);
        if (opened && DatabaseService::generation() == generation && DatabaseService::isOpen()) {
            // Nothing more of the damaged file is shown or written.
            startTask(qApp, DatabaseService::close());
        }
    }
    besideCheckChanges().setValue(besideCheckChanges().value() + 1);
}

// The file whose log start-up may grow while the check runs: it was empty when the check
// began, so a refused file gets back exactly what it had by removing the log. Worker thread.
QString s_startUpLog;

// Any thread, before anything could write to the file: from now on every write to it waits
// until the check on a thread of its own has passed, and fails when it did not.
void launchBesideCheck(const QString& path, quint64 generation) {
    file_write_gate::hold(path);
    const bool withLog = logHoldsFrames(path);
    // An upgrade's first writes need not wait for the window: they go to the log alone.
    if (!withLog && tuning::on(tuning::Knob::startUpLogOnly)) {
        file_write_gate::letLogGrow(path, true);
        s_startUpLog = path;
    }
    besideCheckPool().start([path, generation, withLog] {
        std::exception_ptr failure;
        try {
            checkWholeFile(path, withLog);
        } catch (...) {
            failure = asOpenError(std::current_exception(), path);
        }
        while (s_besideCheckHeldForTesting.load()) QThread::msleep(5);
        file_write_gate::release(path, !failure);
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        QMetaObject::invokeMethod(
            app, [generation, failure] { takeBesideVerdict(generation, failure); }, Qt::QueuedConnection);
    });
}

}  // namespace

namespace OpenCheck {

bool pending() { return s_besideCheck.running && s_besideCheck.generation == DatabaseService::generation(); }

QCoro::Task<void> verdict() {
    const quint64 generation = DatabaseService::generation();
    while (s_besideCheck.generation == generation && s_besideCheck.running)
        co_await qCoro(&besideCheckChanges(), &ValueNotifier::changed);
    if (s_besideCheck.generation == generation && s_besideCheck.failure)
        std::rethrow_exception(s_besideCheck.failure);
}

void endStartUpWrites() {
    DatabaseWorker::instance().post([] {
        if (!s_startUpLog.isEmpty()) file_write_gate::letLogGrow(s_startUpLog, false);
    });
}

void holdForTesting(bool held) { s_besideCheckHeldForTesting.store(held); }

std::exception_ptr lastFailure() { return s_besideCheck.failure; }

}  // namespace OpenCheck

namespace {

// Upgrade back-fill: up to `cards` live cards after the cursor get their rows. False once
// the cursor has passed the last card.
bool backfillAfterCursor(SqliteDatabase& db, FtsRowIndex& fts, int cards) {
    const QVariant after = db.scalar(QStringLiteral("SELECT after_id FROM fts_backfill LIMIT 1"));
    if (!after.isValid()) return false;
    struct Row {
        QString id, front, back, group;
    };
    QList<Row> rows;
    db.forEach(QString::fromLatin1(kFtsBackfillChunk), {after, cards}, [&rows](const SqliteStatement& row) {
        rows.append({row.text(0), row.text(1), row.text(2), row.text(3)});
    });
    if (rows.isEmpty()) return false;
    // A card written since the upgrade has its row already: it is written again,
    // from the same card row, so that no card has two.
    for (const Row& row : std::as_const(rows)) {
        fts.remove(db, row.id);
        fts.insert(db, row.id, row.front, row.back, row.group);
    }
    db.execute(QStringLiteral("UPDATE fts_backfill SET after_id = ?"), {rows.last().id});
    return true;
}

// No automatic merge of the index's segments while it lives (FTS5 merges after a write once
// four segments of a size are there): the steps of a catch-up each leave one segment, and
// their merging, done by the later steps, made those twice as slow. The segments are merged
// in bounded steps once the catch-up is done. Set back as it was, also when not stored.
class FtsAutomergeOff {
public:
    explicit FtsAutomergeOff(SqliteDatabase& db) : m_db(db) {
        if (!m_on) return;
        m_stored = db.scalar(QStringLiteral("SELECT v FROM cards_fts_config WHERE k = 'automerge'"));
        db.exec(QStringLiteral("INSERT INTO cards_fts(cards_fts, rank) VALUES('automerge', 0)"));
    }
    ~FtsAutomergeOff() {
        if (!m_on) return;
        // A transaction that failed is rolled back with the setting.
        const QByteArray restore = m_stored.isValid() && !m_stored.isNull()
                                       ? "INSERT INTO cards_fts(cards_fts, rank) VALUES('automerge', " +
                                             QByteArray::number(m_stored.toLongLong()) + ")"
                                       : QByteArray(
                                             "INSERT INTO cards_fts(cards_fts, rank) VALUES('automerge', 4);"
                                             "DELETE FROM cards_fts_config WHERE k = 'automerge'");
        sqlite3_exec(m_db.handle(), restore.constData(), nullptr, nullptr, nullptr);
    }
    FtsAutomergeOff(const FtsAutomergeOff&) = delete;
    FtsAutomergeOff& operator=(const FtsAutomergeOff&) = delete;

private:
    SqliteDatabase& m_db;
    const bool m_on = tuning::on(tuning::Knob::catchUpAutomergeOff);
    QVariant m_stored;
};

// Cards a large write left: up to `cards` recorded ids get their rows from the card as it is
// stored now, so an edit, move or deletion since the write is what the index holds. False
// once none is left after it.
bool indexPendingCards(SqliteDatabase& db, FtsRowIndex& fts, qsizetype cards) {
    qint64 last = 0;
    qsizetype read = 0;
    QStringList ids;
    QSet<QString> seen;
    db.forEach(QString::fromLatin1(kFtsPendingChunk), {cards}, [&](const SqliteStatement& row) {
        ++read;
        last = row.int64(0);
        const QString id = row.text(1);
        if (!seen.contains(id)) {
            seen.insert(id);
            ids.append(id);
        }
    });
    if (read == 0) return false;
    seen = {};
    // Every old row first: FTS5 flushes its pending rows whenever an earlier rowid is touched.
    fts.remove(db, ids);
    ids = {};
    // One segment for the step rather than dozens to merge.
    const FtsWriteBuffer buffer(db, kFtsPendingBufferBytes);
    const FtsAutomergeOff separateSegments(db);
    fts.insertSelected(db, QString::fromLatin1(kFtsCardsPending), {last});
    db.execute(QStringLiteral("DELETE FROM fts_pending WHERE rowid <= ?"), {last});
    return read == cards;
}

// The same for cards recorded by their rows: up to `cards` of the first range, from their
// stored rows. A card stored again since (a new rowid) is in the range of that write, or was
// indexed by it; one whose rowid came back to the range is indexed again, its old row removed
// first. False once no range is left after it.
bool indexPendingRows(SqliteDatabase& db, FtsRowIndex& fts, qsizetype cards) {
    qint64 range = 0;
    qint64 after = 0;
    qint64 last = -1;
    db.forEach(
        QStringLiteral("SELECT rowid, after_rowid, last_rowid FROM fts_pending_rows ORDER BY rowid LIMIT 1"),
        {}, [&](const SqliteStatement& row) {
            range = row.int64(0);
            after = row.int64(1);
            last = row.int64(2);
        });
    if (last < 0) return false;
    qint64 upto = after;
    qsizetype read = 0;
    QStringList ids;
    QStringList live;  // the ids of the rows written below, in their order
    db.forEach(
        QStringLiteral("SELECT rowid, id, deleted_at IS NULL FROM cards WHERE rowid > ? AND rowid <= ? "
                       "ORDER BY rowid LIMIT ?"),
        {after, last, cards}, [&](const SqliteStatement& row) {
            ++read;
            upto = row.int64(0);
            ids.append(row.text(1));
            if (row.int64(2) != 0) live.append(ids.last());
        });
    if (read < cards) upto = last;
    fts.remove(db, ids);
    ids = {};
    {
        const FtsWriteBuffer buffer(db, kFtsPendingBufferBytes);
        const FtsAutomergeOff separateSegments(db);
        fts.insertSelected(db, QString::fromLatin1(kFtsCardsInRows), {after, upto}, &live);
    }
    if (upto >= last) {
        db.execute(QStringLiteral("DELETE FROM fts_pending_rows WHERE rowid = ?"), {range});
        return db.scalar(QStringLiteral("SELECT EXISTS (SELECT 1 FROM fts_pending_rows)")).toBool();
    }
    db.execute(QStringLiteral("UPDATE fts_pending_rows SET after_rowid = ? WHERE rowid = ?"), {upto, range});
    return true;
}

bool ftsCatchUpLeft(SqliteDatabase& db) {
    return tableExists(db, QStringLiteral("fts_backfill")) ||
           tableExists(db, QStringLiteral("fts_pending")) ||
           tableExists(db, QStringLiteral("fts_pending_rows"));
}

// One step of filling the index: the upgrade's cursor first, then the cards large writes
// left. The last step drops the bookkeeping tables. True once done.
bool backfillFtsChunk(SqliteDatabase& db, FtsRowIndex& fts, int cards, qsizetype pendingCards) {
    bool done = false;
    try {
        db.transaction([&] {
            if (tableExists(db, QStringLiteral("fts_backfill"))) {
                if (backfillAfterCursor(db, fts, cards)) return;
                db.exec(QStringLiteral("DROP TABLE fts_backfill"));
            }
            if (tableExists(db, QStringLiteral("fts_pending"))) {
                if (indexPendingCards(db, fts, pendingCards)) return;
                db.exec(QStringLiteral("DROP TABLE fts_pending"));
            }
            if (tableExists(db, QStringLiteral("fts_pending_rows"))) {
                if (indexPendingRows(db, fts, pendingCards)) return;
                db.exec(QStringLiteral("DROP TABLE fts_pending_rows"));
            }
            done = true;
        });
    } catch (...) {
        fts.invalidate();
        throw;
    }
    return done;
}

// The profile whose filling is under way (0: none), so that one chain of steps runs at a time.
quint64 s_catchUpGeneration = 0;
// The latest merge of the index's segments; an older one stops at its next step. A filling
// that starts ends the merge under way and starts its own once done.
quint64 s_mergeRun = 0;
// A run of writes (an import) that is not done yet: the steps wait for it rather than
// interleave with its writes. A run left unfinished stops holding them after a while.
bool s_writeRunOpen = false;
QElapsedTimer s_writeRunClock;
constexpr qint64 kWriteRunHoldMs = 2000;
constexpr int kWriteRunPollMs = 50;

bool s_heldForTesting = false;

// Start-up holds the work left for later until the first screen has its data, for a while
// at most: each of its steps would come before that screen's next query on the worker.
bool s_backgroundHeld = false;
QElapsedTimer s_backgroundHeldClock;
constexpr qint64 kBackgroundHoldMs = 5000;

bool writeRunHolds() {
    if (s_heldForTesting) return true;
    if (s_backgroundHeld && s_backgroundHeldClock.elapsed() < kBackgroundHoldMs) return true;
    return s_writeRunOpen && s_writeRunClock.isValid() && s_writeRunClock.elapsed() < kWriteRunHoldMs;
}

// Hands `step` to the worker, a job at a time, until it returns true (done) or throws (its
// `what` is logged); `finished` then runs on the main thread with whether it was done. Each
// round happens only while the profile of `generation` is still open. `makeStep` builds the
// round's job on the main thread, where the settings it reads live.
template <typename Connection, typename MakeStep, typename Finished>
void continueInSteps(std::shared_ptr<Connection> connection, quint64 generation, const char* what, MakeStep makeStep,
                     Finished finished) {
    if (generation != DatabaseService::generation()) return;
    if (writeRunHolds()) {
        QTimer::singleShot(kWriteRunPollMs, QCoreApplication::instance(), [connection, generation, what, makeStep, finished] {
            continueInSteps(connection, generation, what, makeStep, finished);
        });
        return;
    }
    DatabaseWorker::instance().post([connection, generation, what, makeStep, finished, step = makeStep()] {
        if (connection->closed()) return;
        bool done = false;
        bool failed = false;
        try {
            done = step(*connection);
        } catch (const std::exception& e) {
            // The next open carries on from what is recorded.
            qDebug().noquote() << QString::fromLatin1(what) + QString::fromUtf8(e.what());
            failed = true;
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [connection, generation, what, makeStep, finished, done, failed] {
                if (generation != DatabaseService::generation()) return;
                if (done || failed) {
                    finished(done);
                } else {
                    continueInSteps(connection, generation, what, makeStep, finished);
                }
            },
            Qt::QueuedConnection);
    });
}

// Pages written per step of the merge after a filling: a few dozen milliseconds.
constexpr int kFtsMergePages = 500;

// The filling leaves a segment per step beside the ones before. Searches read every segment,
// so they are merged into one, as a bulk write leaves the index, in steps that searches and
// other work get between. Searches answer from the index meanwhile.
template <typename Connection>
void mergeFtsLater(std::shared_ptr<Connection> connection, quint64 generation) {
    const quint64 run = ++s_mergeRun;
    continueInSteps(
        std::move(connection), generation, "[DB] Merging the full-text index failed: ",
        [run] {
            return [superseded = run != s_mergeRun](Connection& c) {
                return superseded || FtsRowIndex::mergeSegmentsStep(c.database(), kFtsMergePages);
            };
        },
        [](bool) {});
}

// The next step of the filling; searches keep to the cached cards until it is done.
template <typename Connection>
void continueFtsBackfill(std::shared_ptr<Connection> connection, quint64 generation) {
    continueInSteps(
        connection, generation, "[DB] FTS5 insert during migration failed: ",
        [] {
            return [cards = FtsBackfill::chunkSize(), pending = FtsBackfill::pendingChunkSize()](
                       Connection& c) { return backfillFtsChunk(c.database(), c.ftsRows(), cards, pending); };
        },
        [connection, generation](bool done) {
            s_catchUpGeneration = 0;
            if (!done) return;
            FtsBackfill::pending().setValue(false);
            mergeFtsLater(connection, generation);
        });
}

// One step of the `ranked` copy. The flag's index is built once the copy is done: kept up at
// every copied log it would double the copy's cost.
bool copyRankedChunk(SqliteDatabase& db, qint64 logs) {
    if (!RankedCopy::copyChunk(db, logs)) return false;
    db.exec(QString::fromLatin1(kRankedIndex));
    return true;
}

// The profile whose `ranked` copy is under way (0: none).
quint64 s_rankedCopyGeneration = 0;

template <typename Connection>
void startRankedCopy(std::shared_ptr<Connection> connection, quint64 generation) {
    if (s_rankedCopyGeneration == generation) return;
    s_rankedCopyGeneration = generation;
    continueInSteps(
        std::move(connection), generation, "[DB] Copying the ranked flags failed: ",
        [] { return [logs = RankedCopy::chunkSize()](Connection& c) { return copyRankedChunk(c.database(), logs); }; },
        [](bool) { s_rankedCopyGeneration = 0; });
}

// One statement per step (an index over a million logs takes a second), so that the queries
// of the screens get through between them.
template <typename Connection>
void createIndexesLater(std::shared_ptr<Connection> connection, const QStringList& statements) {
    if (statements.isEmpty()) return;
    auto next = std::make_shared<qsizetype>(0);
    continueInSteps(
        std::move(connection), DatabaseService::generation(), "[DB] Creating an index failed: ",
        [statements, next] {
            const QString sql = statements.at((*next)++);
            const bool last = *next >= statements.size();
            return [sql, last](Connection& c) {
                c.database().exec(sql);
                return last;
            };
        },
        [](bool) {});
}

template <typename Connection>
void startFtsBackfill(std::shared_ptr<Connection> connection, quint64 generation) {
    if (s_catchUpGeneration == generation) return;
    s_catchUpGeneration = generation;
    continueFtsBackfill(std::move(connection), generation);
}

}  // namespace

namespace FtsBackfill {

Notifier<bool>& pending() {
    static Notifier<bool> notifier(false);
    return notifier;
}

namespace {
int s_chunkSize = 2000;
}

int chunkSize() { return s_chunkSize; }
void setChunkSizeForTesting(int cards) { s_chunkSize = cards; }

namespace {
qsizetype s_pendingChunkSize = kPendingChunkSize;
}

qsizetype pendingChunkSize() { return s_pendingChunkSize; }
void setPendingChunkSizeForTesting(qsizetype cards) { s_pendingChunkSize = cards; }

namespace {
// Below this, writing the rows at once costs less than the bookkeeping.
qsizetype s_deferredWriteSize = kDeferredWriteSize;
}

qsizetype deferredWriteSize() {
    return tuning::on(tuning::Knob::bulkIndexLater) ? s_deferredWriteSize
                                                    : std::numeric_limits<qsizetype>::max();
}
void setDeferredWriteSizeForTesting(qsizetype cards) { s_deferredWriteSize = cards; }

void holdForTesting(bool held) { s_heldForTesting = held; }

void holdWhileStarting(bool held) {
    s_backgroundHeld = held;
    if (held) s_backgroundHeldClock.restart();
}

void recordPending(SqliteDatabase& db, const QStringList& cardIds) {
    db.exec(QString::fromLatin1(kFtsPendingSchema));
    SqliteStatement insert(db, QStringLiteral("INSERT INTO fts_pending (card_id) VALUES (?)"));
    for (const QString& id : cardIds) {
        insert.reset();
        insert.bind(1, id);
        insert.step();
    }
}

void recordPendingAfter(SqliteDatabase& db, qint64 rowid) {
    const qint64 last = db.scalar(QStringLiteral("SELECT coalesce(max(rowid), 0) FROM cards")).toLongLong();
    if (last <= rowid) return;
    db.exec(QString::fromLatin1(kFtsPendingRowsSchema));
    // The writes of an import follow one another: each extends the range of the one before.
    db.execute(QStringLiteral("UPDATE fts_pending_rows SET last_rowid = ? WHERE last_rowid = ?"),
               {last, rowid});
    if (sqlite3_changes(db.handle()) > 0) return;
    db.execute(QStringLiteral("INSERT INTO fts_pending_rows (after_rowid, last_rowid) VALUES (?, ?)"),
               {rowid, last});
}

}  // namespace FtsBackfill

void DatabaseService::noteBulkCardWrite(quint64 generation, bool indexLeft, BulkDurability durability) {
    s_writeRunOpen = durability == BulkDurability::later;
    if (s_writeRunOpen) s_writeRunClock.restart();
    if (!indexLeft || generation != s_generation || !s_connection) return;
    FtsBackfill::pending().setValue(true);
    startFtsBackfill(s_connection, generation);
}

QCoro::Task<void> DatabaseService::resumeFtsCatchUp() {
    if (!s_ftsAvailable) co_return;
    const quint64 gen = generation();
    const bool waiting = co_await run([](SqliteDatabase& db) { return ftsCatchUpLeft(db); });
    if (!waiting || gen != s_generation || !s_connection) co_return;
    FtsBackfill::pending().setValue(true);
    startFtsBackfill(s_connection, gen);
}

DatabaseService::Connection::Connection(std::unique_ptr<SqliteDatabase> db)
    : m_db(std::move(db)),
      m_checkpointer(WalCheckpointer::forProfile(m_db->path())) {
    m_checkpointer->watch(m_db->handle());
}

SqliteDatabase& DatabaseService::Connection::database() {
    if (m_closed.load() || !m_db) throw StateError(kNotInitialized);
    // Setting the connection's automatic checkpoint (a bulk write does) unhooks the checkpointer.
    m_checkpointer->watch(m_db->handle());
    return *m_db;
}

void DatabaseService::Connection::closeOnWorker() {
    m_closed.store(true);
    m_checkpointer->stop();
    m_fts.invalidate();
    card_log_counts::forget();
    const QString path = m_db ? m_db->path() : QString();
    m_db.reset();
    if (!path.isEmpty() && path == s_startUpLog) {
        // Refused: only start-up wrote to the log, and the file is left as it was found.
        if (file_write_gate::state(path) == file_write_gate::State::refused)
            QFile::remove(path + QStringLiteral("-wal"));
        s_startUpLog.clear();
    }
    markCleanClose(path);
}

std::shared_ptr<DatabaseService::Connection> DatabaseService::connectionFor(quint64 generation) {
    if (!s_connection || generation != s_generation) throw StateError(kNotInitialized);
    return s_connection;
}

void database_detail::ensureSameProfile(quint64 generation) {
    if (DatabaseService::generation() != generation) throw StateError(DatabaseService::kNotInitialized);
}

bool DatabaseService::isOpen() { return static_cast<bool>(s_connection); }

WalCheckpointer* DatabaseService::walCheckpointer() { return s_connection ? &s_connection->checkpointer() : nullptr; }

namespace {

// The uid that start-up opens without its cards (DeferredCards::openWithoutCards).
std::optional<QString> s_openWithoutCardsUid;
// While the open profile's cards are left out: what the open does once they are read.
bool s_cardsDeferred = false;
std::function<void()> s_afterDeferredCards;

// True from an open without the cards until they are in the cache (or the profile closed).
Notifier<bool>& cardsUnread() {
    static Notifier<bool> unread(false);
    return unread;
}

}  // namespace

QCoro::Task<void> DeferredCards::openWithoutCards(QString uid) {
    s_openWithoutCardsUid = uid;
    std::exception_ptr failure;
    try {
        co_await DatabaseService::init(uid);
    } catch (...) {
        failure = std::current_exception();
    }
    s_openWithoutCardsUid.reset();
    if (failure) std::rethrow_exception(failure);
}

bool DeferredCards::pending() { return s_cardsDeferred; }

QCoro::Task<void> DeferredCards::whenRead() {
    while (cardsUnread().value()) co_await qCoro(&cardsUnread(), &ValueNotifier::changed);
}

QCoro::Task<void> DeferredCards::load() {
    if (!std::exchange(s_cardsDeferred, false)) co_return;
    const std::function<void()> after = std::exchange(s_afterDeferredCards, {});
    const quint64 generation = DatabaseService::generation();
    std::exception_ptr failure;
    try {
        // Nothing writes the cards before they are read: the worker goes on beside the read.
        co_await DatabaseService::loadCache(DatabaseService::CardRead::besideWorker);
    } catch (...) {
        failure = std::current_exception();
    }
    if (generation == DatabaseService::generation()) cardsUnread().setValue(false);
    if (failure) std::rethrow_exception(failure);
    if (generation == DatabaseService::generation() && DatabaseService::isOpen()) after();
}

QCoro::Task<void> DatabaseService::init(QString uid) {
    co_await GlobalConfigService::instance().init();
    if (s_connection && s_currentUid == uid) {
        // Asked for again with its cards left out by start-up: whoever asks now needs them.
        if (s_openWithoutCardsUid != uid) co_await DeferredCards::load();
        co_return;
    }
    co_await initForUid(uid);
}

QCoro::Task<void> DatabaseService::initForUid(QString uid) {
    if (s_connection) co_await close();
    s_currentUid = uid;
    const QString dir = co_await AppPathProvider::instance().getProfileDirectory(uid);
    const QString path = dir + QStringLiteral("/quibbet.db");
    std::exception_ptr failure;
    try {
        co_await openAndLoad(uid, path);
    } catch (const SqliteError& e) {
        const auto kind = openFailureKind(e.code());
        if (!kind) throw;
        failure = std::make_exception_ptr(DatabaseOpenError(*kind, path, e.message()));
    }
    if (failure) {
        // Nothing of a half-opened profile stays in use.
        co_await close();
        s_currentUid = uid;
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> DatabaseService::openAndLoad(QString uid, QString path) {
    const bool probeFts = s_ftsAvailable;
    const bool withoutCards = s_openWithoutCardsUid == uid;

    struct Opened {
        std::shared_ptr<Connection> connection;
        bool ftsAvailable;
        bool ftsBackfillPending;
        bool rankedCopyPending;
        QStringList laterIndexes;
        bool checkBeside;
    };
    const quint64 generation = s_generation;
    Opened opened = co_await DatabaseWorker::instance().run([path, probeFts, withoutCards,
                                                             generation]() -> Opened {
        bool checkBeside = false;
        if (withoutCards) {
            // Start-up: the window need not wait for every page to be read.
            file_write_gate::forget(path);
            checkBeside = wholeFileCheckNeeded(path);
            if (checkBeside) launchBesideCheck(path, generation);
        } else {
            checkBeforeWriting(path);
        }
        auto db = std::make_unique<SqliteDatabase>(path);
        db->exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        // Until the connection's checkpointer takes over (an upgrade may write much).
        db->exec(QStringLiteral("PRAGMA wal_autocheckpoint=4000"));
        // A snapshot restore cut short leaves the data from before it beside the file.
        restore_copy::recoverInterrupted(*db);
        SchemaOutcome outcome;
        outcome.ftsAvailable = probeFts;
        db->transaction([&] {
            const int version = static_cast<int>(db->scalar(QStringLiteral("PRAGMA user_version")).toLongLong());
            if (version == 0) {
                onCreate(*db, outcome);
            } else if (version < kSchemaVersion) {
                onUpgrade(*db, version, outcome);
            }
            if (version > 0 && version <= kSchemaVersion) ensureTables(*db);
            if (version <= kSchemaVersion) {
                ensureIndexes(*db, outcome.laterIndexes);
                ensureFtsDefinition(*db, outcome);
            }
            if (version != kSchemaVersion) {
                db->exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
            }
        });
        if (outcome.ftsAvailable) {
            try {
                db->scalar(QStringLiteral("SELECT count(*) FROM cards_fts LIMIT 1"));
            } catch (const SqliteError&) {
                outcome.ftsAvailable = false;
            }
        }
        db->exec(QString::fromLatin1(kSettingsSchema));
        const bool backfill = outcome.ftsAvailable && ftsCatchUpLeft(*db);
        const bool rankedCopy = RankedCopy::isPending(*db);
        if (rankedCopy) outcome.laterIndexes.removeAll(QString::fromLatin1(kRankedIndex));
        return Opened{std::make_shared<Connection>(std::move(db)),
                      outcome.ftsAvailable,
                      backfill,
                      rankedCopy,
                      outcome.laterIndexes,
                      checkBeside};
    });
    if (opened.checkBeside && !(s_besideCheck.generation == generation && s_besideCheck.finished))
        s_besideCheck = BesideCheck{generation, true, false, nullptr, false};
    s_connection = opened.connection;
    if (!opened.ftsAvailable) s_ftsAvailable = false;
    FtsBackfill::pending().setValue(opened.ftsBackfillPending);

    co_await loadSettingsFromDatabase();
    co_await AppSettingsLoader::load(true, uid);
    co_await ensureDefaultGroup();
    try {
        const QString statsUid = s_currentUid.value_or(QString::fromLatin1(AppPathProvider::kGuestUid));
        const qint64 now = Clock::nowMs();
        co_await run([statsUid, now](SqliteDatabase& db) {
            db.execute(QStringLiteral("INSERT OR IGNORE INTO users (id, totalduration, totalreviews, updated_at) "
                                      "VALUES (?, 0, 0, ?)"),
                       {statsUid, now});
        });
    } catch (const std::exception&) {
        // The totals row is a convenience; a failure here must not block opening.
    }
    auto afterCards = [connection = s_connection, generation = s_generation, laterIndexes = opened.laterIndexes,
                       rankedCopy = opened.rankedCopyPending] {
        createIndexesLater(connection, laterIndexes);
        if (rankedCopy) startRankedCopy(connection, generation);
        if (s_ftsAvailable && FtsBackfill::isPending()) {
            startFtsBackfill(connection, generation);
        } else if (s_ftsAvailable) {
            // Every card write needs the full-text map; read it while the first screen is shown,
            // not in the first write (a tenth of a second at 100,000 cards).
            DatabaseWorker::instance().post([connection] {
                if (!connection->closed()) connection->ftsRows().load(connection->database());
            });
        }
    };
    if (withoutCards) {
        if (s_besideCheck.generation == generation && s_besideCheck.failure) {
            // The check ended while the profile opened: its failure is the open's.
            const std::exception_ptr failure = s_besideCheck.failure;
            co_await close();
            s_currentUid = uid;
            std::rethrow_exception(failure);
        }
        if (s_besideCheck.generation == generation) s_besideCheck.opened = true;
        s_cardsDeferred = true;
        cardsUnread().setValue(true);
        s_afterDeferredCards = std::move(afterCards);
        co_return;
    }
    // Loading the card cache loads the group cache first, so names are known.
    co_await loadCache();
    afterCards();
}

QCoro::Task<void> DatabaseService::close() {
    auto connection = std::move(s_connection);
    s_connection.reset();
    ++s_generation;
    FtsBackfill::pending().setValue(false);
    s_cardsDeferred = false;
    s_afterDeferredCards = {};
    cardsUnread().setValue(false);
    clearCaches();
    clearGroupMaps();
    s_currentUid.reset();
    // A read of the card rows beside the worker ends first, so that the writer's close is
    // the file's last and leaves it clean.
    co_await database_detail::stopCardReadBeside();
    if (connection) {
        co_await DatabaseWorker::instance().run([connection] { connection->closeOnWorker(); });
    }
}

namespace {

void vacuumOnWorker(SqliteDatabase& db, bool truncateLogFirst) {
    // The copy keeps its place by rowid, which a VACUUM may renumber.
    while (!copyRankedChunk(db, RankedCopy::kAllLogs)) {
    }
    if (truncateLogFirst) db.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    db.exec(QStringLiteral("VACUUM"));
}

}  // namespace

QCoro::Task<void> DatabaseService::performDatabaseMaintenance() {
    if (!s_connection) co_return;
    co_await run([](SqliteDatabase& db) { vacuumOnWorker(db, true); });
}

QCoro::Task<void> DatabaseService::vacuum() {
    co_await run([](SqliteDatabase& db) { vacuumOnWorker(db, false); });
}

// Start-up's view of the open, and the readers' of copies still under way: the parts behind
// them stay inside this folder.
QCoro::Task<void> DatabaseService::openWithoutCards(QString uid) { return DeferredCards::openWithoutCards(std::move(uid)); }
bool DatabaseService::cardsPending() { return DeferredCards::pending(); }
QCoro::Task<void> DatabaseService::loadDeferredCards() { return DeferredCards::load(); }
bool DatabaseService::fileCheckPending() { return OpenCheck::pending(); }
QCoro::Task<void> DatabaseService::fileCheckVerdict() { return OpenCheck::verdict(); }
void DatabaseService::endStartUpWrites() { OpenCheck::endStartUpWrites(); }
std::exception_ptr DatabaseService::lastFileCheckFailure() { return OpenCheck::lastFailure(); }
Notifier<bool>& DatabaseService::searchIndexPending() { return FtsBackfill::pending(); }
void DatabaseService::holdLaterWorkWhileStarting(bool held) { FtsBackfill::holdWhileStarting(held); }
QString DatabaseService::rankedExpression(SqliteDatabase& db) { return RankedCopy::rankedExpression(db); }
QCoro::Task<DatabaseService::LogCounts> DatabaseService::logCountsPerCard() { return card_log_counts::current(); }
