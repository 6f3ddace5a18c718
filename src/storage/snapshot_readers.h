#pragma once
// Read-only connections that read a table beside the database worker, in ranges of rows, all
// on one snapshot of the file.

#include <QString>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <vector>

#include "storage/sqlite_database.h"

namespace snapshot_readers {

struct RowidRange {
    qint64 low = 0;
    qint64 high = 0;
};

// The lowest and highest rowid of `table` on `db`; nothing when the table is empty.
std::optional<RowidRange> rowidRange(SqliteDatabase& db, const char* table);

// `count` read-only connections to the database file at `path`, each inside a read transaction
// that has read once: until it is closed, each sees the file as it stood then. Opened on the
// worker's thread between its jobs, they all see every write handed to it before, and none
// after. `cacheKib` is each one's page cache. Throws SqliteError when one cannot be opened.
std::vector<std::unique_ptr<SqliteDatabase>> open(const QString& path, int count, int cacheKib);

}  // namespace snapshot_readers
