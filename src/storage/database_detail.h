#pragma once
// Helpers of the database files behind DatabaseService, private to this folder: code outside
// reaches the database through the service's operations.

#include <QByteArray>
#include <QString>
#include <QVariant>

#include "storage/database_service.h"
#include "storage/sqlite_database.h"
#include "storage/tuning.h"

namespace database_detail {

// The longest stretch a cache update keeps the window's thread before letting it answer.
inline constexpr qint64 kSliceMs = 5;

// Fails with the closed-profile error when the profile open at `generation` has been closed
// since: a write that awaited something must not land in another profile.
void ensureSameProfile(quint64 generation);
// The columns of a card row, in the order its readers and writers use.
inline constexpr const char* kCardColumns =
    "id, owner_id, front, back, group_id, reps, stability, difficulty, elapsed_days, scheduled_days, lapses, "
    "state, next_review, created_at, updated_at, last_review, deleted_at, synced";
bool variantIsInteger(const QVariant& v);
bool variantIsDouble(const QVariant& v);
// Ends a read of the card rows beside the worker, if one is under way, and waits for it.
QCoro::Task<void> stopCardReadBeside();
// Rows per connection of a read beside the worker, and the fewest read there (0: the defaults).
void setCardRowsPerReadPartForTesting(qsizetype rows);
// Writes a log's row form: a new row, or the row with its id replaced in place, so that the
// table keeps the order in which logs first arrived.
QString upsertLogSql();
// The same for logs rated elsewhere (pulled or imported): a new row counts as ranked. With
// `rows` above one, the statement takes that many logs' values one after another and writes
// them in that order, as as many single statements would.
QString upsertImportedLogSql(qsizetype rows = 1);
// Pulled logs inserted (insert-or-ignore, counted as ranked) in one transaction whose commit
// does not wait for the disk; answers the rows added and, with `added`, which logs were.
qsizetype insertPulledLogRows(SqliteDatabase& db, const QList<ReviewLog>& logs, QList<bool>* added = nullptr);
// The same inside the caller's transaction.
qsizetype insertPulledLogRowsInTransaction(SqliteDatabase& db, const QList<ReviewLog>& logs, QList<bool>* added = nullptr);
// A whole-number PRAGMA of the connection, and setting one.
qint64 pragmaValue(SqliteDatabase& db, const char* name);
void setPragma(SqliteDatabase& db, const char* name, qint64 value);
// A connection setting (a whole-number PRAGMA) changed while it lives, and set back after.
class PragmaWhileAlive {
public:
    // keep: only read and restored, for a tuning switched off.
    enum class Change { set, keep };
    PragmaWhileAlive(SqliteDatabase& db, const char* name, qint64 value, Change change = Change::set);
    ~PragmaWhileAlive();
    PragmaWhileAlive(const PragmaWhileAlive&) = delete;
    PragmaWhileAlive& operator=(const PragmaWhileAlive&) = delete;

private:
    SqliteDatabase& m_db;
    QByteArray m_name;
    qint64 m_old;
};
// Commits made while this lives do not wait for the disk. Only for writes a power cut may
// undo because they are redone: WAL frames reach the disk in order, so the next commit that
// does wait brings these along, and until then the service still holds what they apply.
class CommitsWithoutFsync : public PragmaWhileAlive {
public:
    // SQLite's NORMAL.
    static constexpr qint64 kNormal = 1;
    explicit CommitsWithoutFsync(SqliteDatabase& db)
        : PragmaWhileAlive(db, "synchronous", kNormal,
                           tuning::on(tuning::Knob::commitsWithoutFsync) ? Change::set : Change::keep) {}
};
}  // namespace database_detail
