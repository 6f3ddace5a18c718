#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <thread>

#include "storage/sqlite_database.h"
#include "storage/wal_write_gather.h"

namespace {

// A connection of its own (the system's default file layer unless the gathering one is in place).
struct Connection {
    explicit Connection(const QString& path) {
        EXPECT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
    }
    ~Connection() { sqlite3_close_v2(db); }
    int exec(const char* sql) const { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    qint64 scalar(const char* sql) const {
        sqlite3_stmt* stmt = nullptr;
        qint64 out = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            out = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return out;
    }
    QString text(const char* sql) const {
        sqlite3_stmt* stmt = nullptr;
        QString out;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return out;
    }
    sqlite3* db = nullptr;
};

class WalWriteGatherTest : public ::testing::Test {
protected:
    void SetUp() override {
        wal_write_gather::install();
        ASSERT_NE(wal_write_gather::installed(), nullptr);
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("gather.db"));
        Connection setup(path);
        ASSERT_EQ(setup.exec("PRAGMA journal_mode=WAL"), SQLITE_OK);
        ASSERT_EQ(setup.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL, w TEXT NOT NULL);"
                             "CREATE INDEX t_v ON t(v); CREATE INDEX t_w ON t(w)"),
                  SQLITE_OK);
    }
    QTemporaryDir dir;
    QString path;
};

// The checksum of every row, as one number: equal contents, equal sums.
constexpr const char* kContentSum = "SELECT count(*) * 1000003 + coalesce(sum(k * length(v) + length(w)), 0) FROM t";

TEST_F(WalWriteGatherTest, EveryWritePatternLeavesTheSameDatabaseAsTheSystemLayer) {
    // The same statements through the gathering layer and, in a second file, through the
    // system's own: small commits, a transaction larger than the page cache (pages spilled
    // to the log before the commit and read back), a rollback after a spill, pages written
    // twice in one transaction, and the log emptied and begun again in between.
    const QList<const char*> steps = {
        "INSERT INTO t VALUES (1, randomblob(10), 'a')",
        "BEGIN; WITH RECURSIVE c(x) AS (SELECT 2 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
        "INSERT INTO t SELECT x, zeroblob(200 + x % 300), printf('%08d', x * 7919 % 20000) FROM c; COMMIT",
        "BEGIN; UPDATE t SET w = w || 'x' WHERE k % 3 = 0; DELETE FROM t WHERE k % 5 = 0; ROLLBACK",
        "BEGIN; UPDATE t SET w = w || 'y' WHERE k % 7 = 0; UPDATE t SET w = w || 'z' WHERE k % 7 = 0; COMMIT",
        "PRAGMA wal_checkpoint(TRUNCATE)",
        "DELETE FROM t WHERE k % 11 = 0",
        "PRAGMA wal_checkpoint(PASSIVE)",
        "BEGIN; UPDATE t SET v = zeroblob(length(v) + 1) WHERE k % 2 = 0; COMMIT",
        "UPDATE t SET w = 'last' WHERE k = 1",
    };
    const QString plainPath = dir.filePath(QStringLiteral("plain.db"));
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open_v2(plainPath.toUtf8().constData(), &plain, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              sqlite3_vfs_find("unix") ? "unix" : nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(plain,
                           "PRAGMA journal_mode=WAL; CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB NOT NULL, "
                           "w TEXT NOT NULL); CREATE INDEX t_v ON t(v); CREATE INDEX t_w ON t(w)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
        Connection gathered(path);
        // A small page cache, so that the large transaction spills.
        ASSERT_EQ(gathered.exec("PRAGMA cache_size = 50; PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(plain, "PRAGMA cache_size = 50; PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        for (const char* step : steps) {
            // randomblob differs between the files; only the first row uses it, by length.
            ASSERT_EQ(gathered.exec(step), SQLITE_OK) << step << ": " << sqlite3_errmsg(gathered.db);
            ASSERT_EQ(sqlite3_exec(plain, step, nullptr, nullptr, nullptr), SQLITE_OK) << step;
        }
        EXPECT_EQ(gathered.text("PRAGMA integrity_check"), QStringLiteral("ok"));
    }
    Connection plainReader(plainPath);
    sqlite3_close_v2(plain);
    Connection reopened(path);
    EXPECT_EQ(reopened.text("PRAGMA integrity_check"), QStringLiteral("ok"));
    EXPECT_EQ(reopened.scalar(kContentSum), plainReader.scalar(kContentSum));
    EXPECT_EQ(reopened.scalar("SELECT count(*) FROM t"), 20000 - 20000 / 11);
}

TEST_F(WalWriteGatherTest, AnotherConnectionSeesEachCommitOnceItIsAcknowledged) {
    // A reader and a checkpointer on other threads, as the program has them: every commit
    // they see must be whole in the log, or the copy-back would write unwritten pages.
    Connection writer(path);
    ASSERT_EQ(writer.exec("PRAGMA wal_autocheckpoint = 0; PRAGMA synchronous = NORMAL"), SQLITE_OK);
    std::atomic<bool> done{false};
    std::atomic<int> checkpoints{0};
    std::thread copier([&] {
        Connection own(path);
        while (!done) {
            if (own.exec("PRAGMA wal_checkpoint(PASSIVE)") == SQLITE_OK) ++checkpoints;
            std::this_thread::yield();
        }
    });
    Connection reader(path);
    for (int round = 1; round <= 200; ++round) {
        const QByteArray insert =
            QByteArrayLiteral("BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 25) "
                              "INSERT INTO t SELECT ") +
            QByteArray::number(round * 100) + " + x, zeroblob(300 + x), printf('%06d', (x * 7919 + " +
            QByteArray::number(round) + ") % 99991) FROM c; COMMIT";
        ASSERT_EQ(writer.exec(insert.constData()), SQLITE_OK) << sqlite3_errmsg(writer.db);
        ASSERT_EQ(reader.scalar("SELECT count(*) FROM t INDEXED BY t_w WHERE w > ''"), round * 25);
        ASSERT_EQ(reader.scalar("SELECT sum(length(v)) FROM t INDEXED BY t_v"), round * (25 * 300 + 25 * 26 / 2));
    }
    done = true;
    copier.join();
    EXPECT_GT(checkpoints.load(), 0);
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), QStringLiteral("ok"));
}

// Runs `child` in a forked process that ends without closing anything, as a killed program does.
int killedAfter(const std::function<void()>& child) {
    const pid_t pid = fork();
    if (pid == 0) {
        child();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(WalWriteGatherTest, AProgramKilledAfterItsCommitsKeepsThemAndNoneOfItsOpenTransaction) {
    // Killed right after its last commit, and killed with a transaction open whose pages
    // were already spilled to the log.
    for (const bool openTransaction : {false, true}) {
        SCOPED_TRACE(openTransaction ? "open transaction" : "after the commits");
        Connection(path).exec("DELETE FROM t; PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_EQ(killedAfter([this, openTransaction] {
                      sqlite3* db = nullptr;
                      if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
                          _exit(2);
                      sqlite3_exec(db, "PRAGMA cache_size = 20; PRAGMA wal_autocheckpoint = 0; PRAGMA synchronous = OFF",
                                   nullptr, nullptr, nullptr);
                      for (int i = 0; i < 50; ++i) {
                          const QByteArray sql = "INSERT INTO t VALUES (" + QByteArray::number(i) +
                                                 ", zeroblob(500), 'kept" + QByteArray::number(i) + "')";
                          if (sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
                      }
                      if (openTransaction) {
                          sqlite3_exec(db,
                                       "BEGIN; WITH RECURSIVE c(x) AS (SELECT 1000 UNION ALL SELECT x + 1 FROM c "
                                       "WHERE x < 6000) INSERT INTO t SELECT x, zeroblob(400), printf('lost%d', x) FROM c",
                                       nullptr, nullptr, nullptr);
                      }
                      _exit(0);
                  }),
                  0);
        EXPECT_GT(QFile(path + QStringLiteral("-wal")).size(), 0);
        Connection reopened(path);
        EXPECT_EQ(reopened.text("PRAGMA integrity_check"), QStringLiteral("ok"));
        EXPECT_EQ(reopened.scalar("SELECT count(*) FROM t"), 50);
        EXPECT_EQ(reopened.scalar("SELECT count(*) FROM t WHERE w LIKE 'kept%'"), 50);
    }
}

TEST_F(WalWriteGatherTest, OnlyLogFilesAreGatheredAndTheProgramsConnectionsUseTheLayer) {
    SqliteDatabase program(path);
    // The program's connections use the default layer: the write gate, on top of this one.
    sqlite3_vfs* used = nullptr;
    ASSERT_EQ(sqlite3_file_control(program.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &used), SQLITE_OK);
    EXPECT_EQ(used, sqlite3_vfs_find(nullptr));
    EXPECT_STREQ(used->zName, "quibbet-write-gate");
    ASSERT_NE(wal_write_gather::installed(), nullptr);
    EXPECT_EQ(sqlite3_vfs_find("quibbet-gathered-log"), wal_write_gather::installed());
    // Through this layer alone, the database file itself is the system layer's own file, as in
    // a database opened through that layer; its log is the layer's.
    sqlite3* layered = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dir.filePath(QStringLiteral("layered.db")).toUtf8().constData(), &layered,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "quibbet-gathered-log"),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(layered, "PRAGMA journal_mode=WAL; CREATE TABLE t (k); INSERT INTO t VALUES (1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const QString otherPath = dir.filePath(QStringLiteral("system.db"));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(otherPath.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode=WAL; CREATE TABLE t (k)", nullptr, nullptr, nullptr), SQLITE_OK);
    auto fileOf = [](sqlite3* handle, int op) {
        sqlite3_file* file = nullptr;
        EXPECT_EQ(sqlite3_file_control(handle, "main", op, &file), SQLITE_OK);
        return file && file->pMethods ? file->pMethods : nullptr;
    };
    EXPECT_EQ(fileOf(layered, SQLITE_FCNTL_FILE_POINTER), fileOf(other, SQLITE_FCNTL_FILE_POINTER));
    ASSERT_NE(fileOf(layered, SQLITE_FCNTL_JOURNAL_POINTER), nullptr);
    EXPECT_NE(fileOf(layered, SQLITE_FCNTL_JOURNAL_POINTER), fileOf(other, SQLITE_FCNTL_JOURNAL_POINTER));
    sqlite3_close_v2(other);
    sqlite3_close_v2(layered);
}

}  // namespace
