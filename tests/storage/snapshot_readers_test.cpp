#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "storage/snapshot_readers.h"
#include "storage/sqlite_database.h"

namespace {

qint64 count(SqliteDatabase& db) { return db.scalar(QStringLiteral("SELECT count(*) FROM t")).toLongLong(); }
qint64 lowest(SqliteDatabase& db) { return db.scalar(QStringLiteral("SELECT min(x) FROM t")).toLongLong(); }

// The lowest and highest rowid, with rows deleted at either end; nothing for an empty table.
TEST(SnapshotReadersTest, RowidRangeSpansTheRowsThere) {
    QTemporaryDir dir;
    SqliteDatabase db(dir.filePath(QStringLiteral("t.db")));
    db.exec(QStringLiteral("CREATE TABLE t (x)"));
    EXPECT_FALSE(snapshot_readers::rowidRange(db, "t").has_value());
    db.exec(
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
                       "INSERT INTO t (rowid, x) SELECT i * 3, i FROM n"));
    db.exec(QStringLiteral("DELETE FROM t WHERE rowid IN (3, 150)"));
    const auto range = snapshot_readers::rowidRange(db, "main.t");
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->low, 6);
    EXPECT_EQ(range->high, 147);
    db.exec(QStringLiteral("DELETE FROM t"));
    EXPECT_FALSE(snapshot_readers::rowidRange(db, "t").has_value());
}

// Every reader sees the file as it stood when they were opened, whatever the writer commits
// meanwhile, with the page cache asked for, and cannot write; readers opened later see it all.
TEST(SnapshotReadersTest, ReadersShareTheSnapshotOfTheirOpening) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.db"));
    SqliteDatabase writer(path);
    writer.exec(
        QStringLiteral("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3)"));
    std::vector<std::unique_ptr<SqliteDatabase>> readers = snapshot_readers::open(path, 3, 64);
    ASSERT_EQ(readers.size(), 3u);
    writer.exec(QStringLiteral("INSERT INTO t VALUES (4), (5); DELETE FROM t WHERE x = 1"));
    for (const auto& reader : readers) {
        EXPECT_EQ(count(*reader), 3);
        EXPECT_EQ(lowest(*reader), 1);
        EXPECT_EQ(reader->scalar(QStringLiteral("PRAGMA cache_size")).toLongLong(), -64);
        EXPECT_THROW(reader->exec(QStringLiteral("INSERT INTO t VALUES (6)")), SqliteError);
    }
    readers.clear();
    const auto later = snapshot_readers::open(path, 1, 512);
    EXPECT_EQ(count(*later.front()), 4);
    EXPECT_EQ(lowest(*later.front()), 2);
}

// A file that cannot be opened fails the whole, with SQLite's error.
TEST(SnapshotReadersTest, AFileThatCannotBeOpenedThrows) {
    QTemporaryDir dir;
    EXPECT_THROW(snapshot_readers::open(dir.filePath(QStringLiteral("missing.db")), 2, 64), SqliteError);
}

}  // namespace
