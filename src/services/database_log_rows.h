#pragma once
// Review-log rows beyond the service's own readers and writers: the log import's batches and
// the export's one-pass reader.

#include <QCoro/QCoroTask>
#include <QLatin1String>
#include <QList>

#include "models/review_log.h"
#include "services/database_service.h"

namespace database_detail {
// The columns readLogs selects, in its order.
QLatin1String logColumns();
// Whether readLogs takes the values of a row selected with logColumns() first as they are:
// no conversion, no failure.
bool isPlainLogRow(const SqliteStatement& row);
// DatabaseService::bulkUpsertLogs, whose commit does not wait for the disk with
// BulkDurability::later: a later one that does (or flushToDisk) brings it along.
QCoro::Task<void> upsertLogBatch(QList<ReviewLog> logs, BulkDurability durability);
// While it lives, pages of the database file are read through a memory map of its first
// kMappedBytes instead of a read call each: a pass over the whole log table (building an index,
// the export's search) makes tens of thousands of them, and on a busy machine they cost
// seconds over a million logs. The connection's own setting afterwards.
// Pages read through the map count as the program's resident memory, so the map is held to
// what keeps that within kResidentBudget, and left out when less than kMinMappedBytes fit.
class MappedReads {
public:
    static constexpr qint64 kMappedBytes = 256 << 20;
    static constexpr qint64 kResidentBudget = 256 << 20;
    static constexpr qint64 kMinMappedBytes = 32 << 20;
    // The size of the map while the program holds `residentBytes`; 0 for none.
    static qint64 mappedBytesFor(qint64 residentBytes);
    explicit MappedReads(SqliteDatabase& db);
    ~MappedReads();
    MappedReads(const MappedReads&) = delete;
    MappedReads& operator=(const MappedReads&) = delete;

private:
    SqliteDatabase& m_db;
    qint64 m_old;
};
}  // namespace database_detail
