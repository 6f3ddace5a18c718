#pragma once

#include <QString>

class SqliteDatabase;

// Upgrading to the `ranked` flag counts each log as ranked when it was synced at the upgrade.
// Copying that flag over a million logs takes seconds, so the upgrade only records which logs
// it applies to (those up to the highest rowid then) and the worker copies it after the window
// is shown, a range of rowids per step. Until then the logs still to be copied count by their
// `synced` value, and a log whose `synced` changes meanwhile has its flag settled first by a
// trigger, so a push never ranks it. Worker side unless said otherwise.
namespace RankedCopy {

// Inside the upgrade's transaction: records the copy for every log there is now.
void begin(SqliteDatabase& db);
bool isPending(SqliteDatabase& db);
// The value a log's `ranked` has for every reader, pending copy or not: use it in place of
// the column (`WHERE <expression> = 0`).
QString rankedExpression(SqliteDatabase& db);
// Copies the flag of up to `logs` rowids in one transaction. True once nothing is left (the
// bookkeeping is dropped in the step that copies the last range).
bool copyChunk(SqliteDatabase& db, qint64 logs);
inline constexpr qint64 kAllLogs = qint64(1) << 62;
// Copies whatever is left in one go.
void finish(SqliteDatabase& db);
// Drops the copy unfinished: for a writer that sets every log's flag itself.
void abandon(SqliteDatabase& db);

// Rowids per step (main thread).
qint64 chunkSize();
void setChunkSizeForTesting(qint64 logs);

}  // namespace RankedCopy
