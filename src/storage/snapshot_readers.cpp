#include "storage/snapshot_readers.h"

namespace snapshot_readers {

std::optional<RowidRange> rowidRange(SqliteDatabase& db, const char* table) {
    // Two statements: SQLite answers a lone min() or max() from the end of the table, both in
    // one statement by reading all of it.
    const QVariant low = db.scalar(QStringLiteral("SELECT min(rowid) FROM %1").arg(QLatin1String(table)));
    const QVariant high = db.scalar(QStringLiteral("SELECT max(rowid) FROM %1").arg(QLatin1String(table)));
    if (low.isNull()) return std::nullopt;
    return RowidRange{low.toLongLong(), high.toLongLong()};
}

std::vector<std::unique_ptr<SqliteDatabase>> open(const QString& path, int count, int cacheKib) {
    std::vector<std::unique_ptr<SqliteDatabase>> readers;
    for (int i = 0; i < count; ++i) {
        auto reader = std::make_unique<SqliteDatabase>(path, SqliteDatabase::Access::readOnly);
        reader->exec(QStringLiteral("PRAGMA cache_size = -%1; BEGIN").arg(cacheKib));
        // The first read fixes what the transaction sees.
        reader->scalar(QStringLiteral("SELECT count(*) FROM main.sqlite_schema"));
        readers.push_back(std::move(reader));
    }
    return readers;
}

}  // namespace snapshot_readers
