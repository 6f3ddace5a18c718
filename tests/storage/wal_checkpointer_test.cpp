#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <sqlite3.h>

#include <cstdio>

#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/sqlite_database.h"
#include "storage/wal_checkpointer.h"
#include "support/async.h"
#include "support/kill_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using test_support::await;
using test_support::waitUntil;

namespace {

const char* const kChildHome = "QUIBBET_CHECKPOINT_CHILD_HOME";
const QString kGuest = QString::fromLatin1(AppPathProvider::kGuestUid);

qint64 walSize(const QString& path) { return QFileInfo(path + QStringLiteral("-wal")).size(); }

// A writer as the worker's: WAL, no checkpoint of its own.
std::unique_ptr<SqliteDatabase> writerAt(const QString& path) {
    auto db = std::make_unique<SqliteDatabase>(path);
    db->exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    db->exec(QStringLiteral("CREATE TABLE IF NOT EXISTS rows (n INTEGER PRIMARY KEY, pad BLOB)"));
    return db;
}

// `count` commits of a few pages each.
void writeRows(SqliteDatabase& db, int from, int count) {
    for (int n = from; n < from + count; ++n)
        db.execute(QStringLiteral("INSERT INTO rows (n, pad) VALUES (?, zeroblob(6000))"), {n});
}

qint64 rowsIn(const QString& path) {
    SqliteDatabase db(path);
    return db.scalar(QStringLiteral("SELECT count(*) FROM rows")).toLongLong();
}

// A writer and its checkpointer on a fresh file: a log of 20 pages, a quiet spell of 30 ms.
struct WatchedFile {
    TempHome home;
    QString path = home.path() + QStringLiteral("/w.db");
    std::unique_ptr<SqliteDatabase> db = writerAt(path);
    WalCheckpointer checkpointer{path, 20, 30ms};
    WatchedFile() { checkpointer.watch(db->handle()); }
};

// The profile's file as the checkpointers of the tests below leave it: small log, short pause.
class ProfileCheckpointer : public ::testing::Test {
protected:
    void SetUp() override { WalCheckpointer::setForTesting(20, 30ms); }
    void TearDown() override {
        await(DatabaseService::close());
        WalCheckpointer::setForTesting(WalCheckpointer::kThresholdFrames, WalCheckpointer::kIdleDelay);
    }
    static QString profilePath() {
        return await(DatabaseService::run([](SqliteDatabase& db) { return db.path(); }));
    }
    static void insertRows(int from, int count) {
        await(DatabaseService::run([from, count](SqliteDatabase& db) {
            db.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS rows (n INTEGER PRIMARY KEY, pad BLOB)"));
            writeRows(db, from, count);
        }));
    }
};

}  // namespace

// Past the threshold the log is copied back beside the writer; once the writer is quiet the
// rest follows and the log is cut to nothing, with every row in the file itself.
TEST(WalCheckpointer, CopiesBackPastTheThresholdAndTruncatesWhenQuiet) {
    WatchedFile file;
    writeRows(*file.db, 0, 40);
    ASSERT_TRUE(waitUntil([&] { return file.checkpointer.copyBacks() >= 1; }));
    ASSERT_TRUE(waitUntil([&] { return file.checkpointer.truncations() >= 1 && walSize(file.path) == 0; }));
    // A reader of the file alone (no log) sees what was committed.
    SqliteDatabase fileOnly(QStringLiteral("file:%1?immutable=1").arg(file.path));
    EXPECT_EQ(fileOnly.scalar(QStringLiteral("SELECT count(*) FROM rows")).toLongLong(), 40);

    // Setting the connection's own checkpoint unhooks it; watching again hooks it back.
    sqlite3_wal_autocheckpoint(file.db->handle(), 0);
    file.checkpointer.watch(file.db->handle());
    const int truncated = file.checkpointer.truncations();
    writeRows(*file.db, 40, 5);
    EXPECT_GT(walSize(file.path), 0);
    EXPECT_TRUE(waitUntil([&] { return file.checkpointer.truncations() > truncated && walSize(file.path) == 0; }));
}

// A reader holding an old snapshot keeps the log from being cut: the writer goes on meanwhile
// without waiting, and the cut follows once the reader lets go.
TEST(WalCheckpointer, AReaderDelaysTheTruncationWithoutHoldingUpTheWriter) {
    WatchedFile file;
    writeRows(*file.db, 0, 3);
    SqliteDatabase reader(file.path);
    reader.exec(QStringLiteral("BEGIN"));
    EXPECT_EQ(reader.scalar(QStringLiteral("SELECT count(*) FROM rows")).toLongLong(), 3);
    writeRows(*file.db, 3, 60);
    // Several quiet spells pass: each attempt to cut the log gives way to the reader.
    ASSERT_TRUE(waitUntil([&] { return file.checkpointer.copyBacks() >= 1; }));
    QElapsedTimer quiet;
    quiet.start();
    waitUntil([&] { return quiet.elapsed() > 200; }, 1000);
    EXPECT_EQ(file.checkpointer.truncations(), 0);
    EXPECT_GT(walSize(file.path), 0);
    writeRows(*file.db, 63, 2);
    EXPECT_EQ(reader.scalar(QStringLiteral("SELECT count(*) FROM rows")).toLongLong(), 3);
    reader.exec(QStringLiteral("COMMIT"));
    EXPECT_TRUE(waitUntil([&] { return file.checkpointer.truncations() >= 1 && walSize(file.path) == 0; }));
    EXPECT_EQ(rowsIn(file.path), 65);
}

// Stopping while a copy is under way ends the thread (twice is harmless); the writer's
// close then copies the rest back and removes the log, as without a checkpointer.
TEST(WalCheckpointer, StopsMidCopyAndTheWritersCloseFinishesTheJob) {
    TempHome home;
    const QString path = home.path() + QStringLiteral("/w.db");
    {
        auto db = writerAt(path);
        WalCheckpointer checkpointer(path, 1'000'000, 1h);
        checkpointer.watch(db->handle());
        writeRows(*db, 0, 300);
        checkpointer.requestCopyBack();
        checkpointer.stop();
        checkpointer.stop();
        EXPECT_TRUE(checkpointer.waitUntilCopied(1s));
        // Commits after the stop still work; no checkpointer copies them.
        writeRows(*db, 300, 1);
    }
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral("-wal")));
    EXPECT_EQ(rowsIn(path), 301);
}

// The open profile's writes go through its checkpointer, and closing or switching the
// profile stops it and leaves the file whole with no log beside it.
TEST_F(ProfileCheckpointer, CloseAndSwitchStopItAndLeaveNoLog) {
    TempHome home;
    await(DatabaseService::init(kGuest));
    const QString first = profilePath();
    WalCheckpointer* checkpointer = DatabaseService::walCheckpointer();
    ASSERT_NE(checkpointer, nullptr);
    insertRows(0, 40);
    ASSERT_TRUE(waitUntil([&] { return checkpointer->copyBacks() >= 1; }));
    // A copy requested right before the switch: the switch waits for or stops it.
    insertRows(40, 40);
    checkpointer->requestCopyBack();
    await(DatabaseService::init(QStringLiteral("12345678")));
    EXPECT_NE(DatabaseService::walCheckpointer(), checkpointer);
    EXPECT_FALSE(QFileInfo::exists(first + QStringLiteral("-wal")));
    EXPECT_EQ(rowsIn(first), 80);

    const QString second = profilePath();
    insertRows(0, 5);
    await(DatabaseService::close());
    EXPECT_EQ(DatabaseService::walCheckpointer(), nullptr);
    EXPECT_FALSE(QFileInfo::exists(second + QStringLiteral("-wal")));
    EXPECT_EQ(rowsIn(second), 5);
    // Opened again, the profile writes and copies back as before.
    await(DatabaseService::init(kGuest));
    insertRows(80, 40);
    EXPECT_TRUE(waitUntil([] { return DatabaseService::walCheckpointer()->truncations() >= 1; }));
    EXPECT_EQ(walSize(first), 0);
    EXPECT_EQ(rowsIn(first), 120);
}

// Started by the test below only: commits rows for ever, saying after each how many are in.
TEST_F(ProfileCheckpointer, ChildCommitsUntilKilled) {
    if (qgetenv(kChildHome).isEmpty()) GTEST_SKIP() << "started only by KillNineLosesNoCommit";
    qputenv("HOME", qgetenv(kChildHome));
    AppPathProvider::instance().resetForTesting();
    await(DatabaseService::init(kGuest), 120000);
    for (int n = 0;; n += 3) {
        insertRows(n, 3);
        std::printf("committed %d copied %d\n", n + 3, DatabaseService::walCheckpointer()->copyBacks());
        std::fflush(stdout);
    }
}

// Killed with SIGKILL in the middle of commits and copy-backs, the profile opens whole
// with every commit it reported.
TEST(WalCheckpointerKill, KillNineLosesNoCommit) {
    TempHome home;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildHome), home.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ProfileCheckpointer.ChildCommitsUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(10000));
    QByteArray output;
    int committed = 0;
    int copied = 0;
    while (copied < 3 && child.state() == QProcess::Running) {
        if (!child.waitForReadyRead(60000)) break;
        output += child.readAllStandardOutput();
        const qsizetype end = output.lastIndexOf('\n');
        const qsizetype start = output.lastIndexOf("committed", end);
        if (start < 0 || end < start) continue;
        std::sscanf(output.mid(start, end - start).constData(), "committed %d copied %d", &committed, &copied);
    }
    test_support::killHard(child);
    ASSERT_TRUE(child.waitForFinished(10000));
    ASSERT_GE(copied, 3) << child.readAllStandardError().toStdString();

    await(DatabaseService::init(kGuest));
    const auto [rows, check] = await(DatabaseService::run([](SqliteDatabase& db) {
        return std::pair(db.scalar(QStringLiteral("SELECT count(*) FROM rows")).toLongLong(),
                         db.scalar(QStringLiteral("PRAGMA integrity_check")).toString());
    }));
    await(DatabaseService::close());
    EXPECT_GE(rows, committed);
    EXPECT_EQ(check, QStringLiteral("ok"));
}
