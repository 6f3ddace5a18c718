#pragma once
// Review-log rows beyond the service's own readers and writers: the log import's batches, the
// export's one-pass reader and the page cache of the sync's log pull.

#include <QCoro/QCoroTask>
#include <QLatin1String>
#include <QList>

#include <memory>
#include <optional>

#include "models/review_log.h"
#include "storage/database_service.h"

namespace database_detail {
// The columns readLogs selects, in its order.
QLatin1String logColumns();
// Whether readLogs takes the values of a row selected with logColumns() first as they are:
// no conversion, no failure.
bool isPlainLogRow(const SqliteStatement& row);
// DatabaseService::bulkUpsertLogs, whose commit does not wait for the disk with
// BulkDurability::later: a later one that does (or flushToDisk) brings it along.
QCoro::Task<void> upsertLogBatch(QList<ReviewLog> logs, BulkDurability durability);
// DatabaseService::rebuildLogIndexes without waiting: one index per job on the worker, each
// handed over once the one before is built, so the screens' queries get through between them
// (over a million logs each takes about half a second). A profile closed first, or a program
// killed first, gets them back at its next open, which builds missing indexes.
void rebuildLogIndexesLater(DatabaseService::SuspendedLogIndexes suspended);
// Builds the log index `name` from its stored `definition` unless it exists: one built again
// meanwhile (by the open's check of missing indexes, or another run) stays.
void buildLogIndex(SqliteDatabase& db, const QString& name, const QString& definition);
// While one lives, the open profile keeps a larger page cache, set back when it ends (both on
// the worker, in turn with its other jobs). The pages of logs a pull stores one after another
// land on random pages of the same large indexes: with SQLite's default cache a page's write
// spills them before its commit and the next page reads them again, and a cache grown and
// shrunk again for each page gets its memory anew from the system every time (a fault per
// page of it). Growing it costs about as much as one page's spill, so a pull of one page
// goes without. Made and ended on the main thread.
class PulledLogsPageCache {
public:
    static constexpr int kCacheKib = 16 * 1024;
    PulledLogsPageCache();
    ~PulledLogsPageCache();
    PulledLogsPageCache(const PulledLogsPageCache&) = delete;
    PulledLogsPageCache& operator=(const PulledLogsPageCache&) = delete;

private:
    quint64 m_generation = 0;
    // The connection's own size, read and set back on the worker.
    std::shared_ptr<std::optional<qint64>> m_previous;
};
}  // namespace database_detail
