#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "storage/database_detail.h"
#include "storage/database_service.h"
#include "storage/sqlite_database.h"

namespace {

using database_detail::CommitsWithoutFsync;
using database_detail::PragmaWhileAlive;

qint64 pragma(SqliteDatabase& db, const char* name) {
    return db.scalar(QStringLiteral("PRAGMA %1").arg(QLatin1String(name))).toLongLong();
}

// A setting reads as asked while the scope lives (raised: the higher of the two) and as it
// was once the scope ends.
TEST(PragmaWhileAliveTest, HoldsTheSettingForItsScopeOnly) {
    QTemporaryDir dir;
    SqliteDatabase db(dir.filePath(QStringLiteral("t.db")));
    constexpr qint64 mb = 1 << 20;
    const struct {
        const char* name;
        qint64 before;
        qint64 value;
        PragmaWhileAlive::Change change;
        qint64 during;
    } cases[] = {
        {"cache_size", -2000, -65536, PragmaWhileAlive::Change::set, -65536},
        {"cache_size", -65536, -2000, PragmaWhileAlive::Change::set, -2000},
        {"wal_autocheckpoint", 1000, 0, PragmaWhileAlive::Change::set, 0},
        {"mmap_size", 0, 64 * mb, PragmaWhileAlive::Change::set, 64 * mb},
        // A tuning switched off leaves the setting as it found it.
        {"cache_size", -2000, -65536, PragmaWhileAlive::Change::keep, -2000},
    };
    for (const auto& c : cases) {
        db.exec(QStringLiteral("PRAGMA %1=%2").arg(QLatin1String(c.name)).arg(c.before));
        ASSERT_EQ(pragma(db, c.name), c.before) << c.name;
        {
            const PragmaWhileAlive scope(db, c.name, c.value, c.change);
            EXPECT_EQ(pragma(db, c.name), c.during) << c.name << " " << c.value;
        }
        EXPECT_EQ(pragma(db, c.name), c.before) << c.name << " " << c.value;
    }
}

// Commits without waiting for the disk from any level, and the level it found afterwards.
TEST(PragmaWhileAliveTest, CommitsWithoutFsyncRestoresTheLevelItFound) {
    QTemporaryDir dir;
    SqliteDatabase db(dir.filePath(QStringLiteral("t.db")));
    for (const qint64 level : {0, 1, 2, 3}) {
        db.exec(QStringLiteral("PRAGMA synchronous=%1").arg(level));
        {
            const CommitsWithoutFsync relaxed(db);
            EXPECT_EQ(pragma(db, "synchronous"), 1) << level;
        }
        EXPECT_EQ(pragma(db, "synchronous"), level);
    }
}

}  // namespace
