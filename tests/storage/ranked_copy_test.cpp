#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "models/review_log.h"
#include "services/ranking_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "storage/global_config_service.h"
#include "storage/ranked_copy.h"
#include "storage/sqlite_database.h"
#include "support/async.h"
#include "support/kill_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

// A profile from before the `ranked` flag counts each of its logs as ranked when it was synced
// at the upgrade. The flag is copied after the profile is open, a range of logs a step; until
// then, and after, the ranking upload picks the logs the copy inside the upgrade picked, whatever
// is written to them meanwhile.
namespace {

using test_support::await;

const QString kUid = QStringLiteral("00000000");
const char* const kChildHome = "QUIBBET_RANKED_CHILD_HOME";
const char* const kChildMode = "QUIBBET_RANKED_CHILD_MODE";

QString logId(int i) { return QStringLiteral("log%1").arg(i, 5, 10, QLatin1Char('0')); }

// Log i: synced when i % 3 == 0, unsynced when 1, no value when 2.
QVariant syncedOf(int i) { return i % 3 == 0 ? QVariant(1) : i % 3 == 1 ? QVariant(0) : QVariant(); }

QString profilePath() {
    return await(AppPathProvider::instance().getProfileDirectory(kUid)) + QStringLiteral("/quibbet.db");
}

// Schema 19 as that version wrote it, with `logs` logs over a few days. With `staleRanked` the
// logs table already has a `ranked` column whose values say the opposite of `synced`: the
// upgrade's copy decides, not they.
void writeSchema19Profile(const QString& path, int logs, bool staleRanked) {
    SqliteDatabase db(path);
    db.transaction([&] {
        db.exec(QStringLiteral(
            "CREATE TABLE cards (id TEXT PRIMARY KEY, owner_id TEXT, front TEXT NOT NULL, back TEXT NOT NULL, "
            "group_id TEXT NOT NULL, reps INTEGER DEFAULT 0, stability REAL DEFAULT 0, difficulty REAL DEFAULT 2.5, "
            "elapsed_days INTEGER DEFAULT 0, scheduled_days INTEGER DEFAULT 0, lapses INTEGER DEFAULT 0, state "
            "INTEGER DEFAULT 0, next_review INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT "
            "NULL, last_review INTEGER, deleted_at INTEGER, synced INTEGER DEFAULT 0);"
            "CREATE TABLE groups (id TEXT PRIMARY KEY, owner_id INTEGER NOT NULL, name TEXT NOT NULL, deleted_at "
            "INTEGER, updated_at INTEGER NOT NULL, synced INTEGER DEFAULT 0);"
            "CREATE TABLE notifications (id INTEGER PRIMARY KEY, ver INTEGER NOT NULL DEFAULT 1, type TEXT NOT "
            "NULL DEFAULT 'NOTIFICATION', description TEXT, title TEXT NOT NULL DEFAULT '', body TEXT NOT NULL "
            "DEFAULT '', actiontype TEXT NOT NULL DEFAULT 'NONE', actionvalue TEXT, scheduled INTEGER NOT NULL, "
            "expires INTEGER, is_read INTEGER NOT NULL DEFAULT 0, is_user_deleted INTEGER NOT NULL DEFAULT 0, "
            "priority INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE users (id TEXT PRIMARY KEY, totalduration INTEGER DEFAULT 0, totalreviews INTEGER "
            "DEFAULT 0, updated_at INTEGER);"
            "INSERT INTO cards (id, owner_id, front, back, group_id, next_review, created_at, updated_at) VALUES "
            "('c1', '00000000', 'front', 'back', '00000000000000000000000000000000', 0, 1, 1);"
            "PRAGMA user_version = 19;"));
        db.exec(QStringLiteral("CREATE TABLE cardsrecord (id TEXT PRIMARY KEY, card_id TEXT NOT NULL, owner_id TEXT, "
                               "rating INTEGER NOT NULL, reviewed_at INTEGER NOT NULL, interval_before INTEGER NOT "
                               "NULL, interval_after INTEGER NOT NULL, state INTEGER DEFAULT 0, updated_at INTEGER "
                               "NOT NULL, duration INTEGER DEFAULT 0, synced INTEGER DEFAULT 0, is_new_card INTEGER "
                               "DEFAULT 0%1)")
                    .arg(staleRanked ? QStringLiteral(", ranked INTEGER DEFAULT 0") : QString()));
        SqliteStatement log(db, QStringLiteral("INSERT INTO cardsrecord (id, card_id, owner_id, rating, reviewed_at, "
                                               "interval_before, interval_after, updated_at, duration, synced, "
                                               "is_new_card) VALUES (?, 'c1', '00000000', 2, ?, 1, 3, 1, ?, ?, ?)"));
        for (int i = 0; i < logs; ++i) {
            log.bindAll({logId(i), 1'700'000'000'000LL + qint64(i % 5) * 86'400'000LL, i % 7, syncedOf(i), i % 4 == 0});
            log.step();
            log.reset();
        }
        if (staleRanked) db.exec(QStringLiteral("UPDATE cardsrecord SET ranked = 1 - COALESCE(synced, 0)"));
    });
}

template <typename F>
auto onDb(F job) {
    return await(DatabaseService::run(std::move(job)));
}

bool copyPending() {
    return onDb([](SqliteDatabase& db) { return RankedCopy::isPending(db); });
}

// What the ranking upload would send: its logs and its day buckets.
QString uploadSelection() {
    const RankingDeltas deltas = await(RankingService::collectDeltas());
    QStringList ids = deltas.logIds;
    ids.sort();
    QStringList buckets;
    for (const RankingDeltaBucket& bucket : deltas.buckets)
        buckets.append(QString::fromUtf8(QJsonDocument(bucket.toJson()).toJson(QJsonDocument::Compact)));
    return ids.join(QLatin1Char(',')) + QLatin1Char('|') + buckets.join(QLatin1Char(','));
}

QStringList storedUnranked() {
    return onDb([](SqliteDatabase& db) {
        QStringList ids;
        db.forEach(QStringLiteral("SELECT id FROM cardsrecord WHERE ranked = 0 ORDER BY id"), {},
                   [&ids](const SqliteStatement& row) { ids.append(row.text(0)); });
        return ids;
    });
}

bool bookkeepingLeft() {
    return onDb([](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name LIKE 'ranked_copy%'")).toLongLong();
    }) > 0;
}

ReviewLog storedLog(int i, bool synced) {
    return ReviewLog({.id = logId(i),
                      .cardId = QStringLiteral("c1"),
                      .ownerId = kUid,
                      .rating = 2,
                      .reviewedAt = 1'700'000'000'000LL + qint64(i % 5) * 86'400'000LL,
                      .intervalBefore = 1,
                      .intervalAfter = 3,
                      .updatedAt = 2,
                      .synced = synced,
                      .duration = i % 7,
                      .isNewCard = i % 4 == 0});
}

class RankedCopyTest : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override {
        FtsBackfill::holdForTesting(false);
        if (DatabaseService::isOpen()) await(DatabaseService::close());
        RankedCopy::setChunkSizeForTesting(50'000);
    }

    TempHome home;
};

constexpr int kLogs = 30;

// The same writes on a profile copied as the upgrade used to (everything before the first
// write) and on one copied a few logs between them: after each, the upload's selection.
// `between` runs after every step.
QStringList runScenario(const std::function<void()>& between) {
    QStringList seen;
    const auto step = [&] {
        seen.append(uploadSelection());
        between();
    };
    step();
    // Pushed after the upgrade: one whose turn has come (1), ones still waiting (19, 23).
    await(DatabaseService::markLogsAsSynced({logId(1), logId(19), logId(23)}));
    step();
    // Uploaded: counted from now on.
    await(DatabaseService::markLogsAsRanked({logId(25), logId(4)}));
    step();
    // Written again by a sync: a synced one now unsynced, an unsynced one now synced.
    await(DatabaseService::bulkUpsertLogs({storedLog(9, false), storedLog(27, false), storedLog(28, true)}));
    step();
    // The last log removed and a new one in its rowid, written as synced but not counted; then
    // logs rated elsewhere (counted) and here.
    onDb([](SqliteDatabase& db) { db.execute(QStringLiteral("DELETE FROM cardsrecord WHERE id = ?"), {logId(kLogs - 1)}); });
    await(DatabaseService::addReviewLog(storedLog(900, true)));
    await(DatabaseService::bulkUpsertLogs({storedLog(901, true)}));
    await(DatabaseService::addReviewLog(storedLog(902, false)));
    step();
    await(DatabaseService::close());
    await(DatabaseService::init(kUid));
    step();
    await(DatabaseService::resetLogsSyncStatus());
    step();
    return seen;
}

}  // namespace

TEST_P(RankedCopyTest, UploadPicksTheLogsTheUpgradesOwnCopyPickedBeforeDuringAndAfter) {
    const bool staleRanked = GetParam();
    FtsBackfill::holdForTesting(true);

    // As the upgrade used to: every log copied before anything else is written.
    writeSchema19Profile(profilePath(), kLogs, staleRanked);
    await(DatabaseService::init(kUid));
    ASSERT_TRUE(copyPending());
    onDb([](SqliteDatabase& db) { RankedCopy::finish(db); });
    QStringList unsyncedAtUpgrade;
    for (int i = 0; i < kLogs; ++i)
        if (syncedOf(i).toInt() == 0) unsyncedAtUpgrade.append(logId(i));
    EXPECT_EQ(storedUnranked(), unsyncedAtUpgrade);
    const QStringList copiedFirst = runScenario([] {});
    const QStringList finalUnranked = storedUnranked();
    await(DatabaseService::close());
    QFile::remove(profilePath());
    QFile::remove(profilePath() + QStringLiteral("-wal"));
    QFile::remove(profilePath() + QStringLiteral("-shm"));

    // A push after the upgrade leaves a log unranked; a sync's rewrite leaves the flag alone.
    ASSERT_EQ(copiedFirst.size(), 7);
    EXPECT_TRUE(copiedFirst[1].contains(logId(19)));
    EXPECT_TRUE(copiedFirst[1].contains(logId(23)));
    EXPECT_FALSE(copiedFirst[2].contains(logId(25)));
    EXPECT_FALSE(copiedFirst[3].contains(logId(9)));
    EXPECT_TRUE(copiedFirst[3].contains(logId(28)));
    EXPECT_TRUE(copiedFirst[4].contains(logId(900)));
    EXPECT_FALSE(copiedFirst[4].contains(logId(901)));
    EXPECT_TRUE(copiedFirst[4].contains(logId(902)));

    // Copied four logs between the writes, the rest after them.
    writeSchema19Profile(profilePath(), kLogs, staleRanked);
    await(DatabaseService::init(kUid));
    ASSERT_TRUE(copyPending());
    const QStringList copiedAlong =
        runScenario([] { onDb([](SqliteDatabase& db) { return RankedCopy::copyChunk(db, 4); }); });
    EXPECT_EQ(copiedAlong, copiedFirst);
    ASSERT_TRUE(copyPending());

    // Then on the worker as after any open, with the profile in use.
    RankedCopy::setChunkSizeForTesting(3);
    FtsBackfill::holdForTesting(false);
    ASSERT_TRUE(test_support::waitUntil([] { return !copyPending(); }, 20000));
    EXPECT_EQ(uploadSelection(), copiedFirst.last());
    EXPECT_EQ(storedUnranked(), finalUnranked);
    EXPECT_FALSE(bookkeepingLeft());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutAColumnAlready, RankedCopyTest, ::testing::Bool());

// A VACUUM may renumber rowids: maintenance and the package export's VACUUM copy what is left first.
TEST(RankedCopyMaintenance, VacuumFinishesTheCopyFirst) {
    const std::vector<std::pair<const char*, std::function<QCoro::Task<void>()>>> vacuums{
        {"maintenance", [] { return DatabaseService::performDatabaseMaintenance(); }},
        {"vacuum", [] { return DatabaseService::vacuum(); }},
    };
    for (const auto& [name, vacuum] : vacuums) {
        TempHome home;
        FtsBackfill::holdForTesting(true);
        writeSchema19Profile(profilePath(), 40, false);
        await(DatabaseService::init(kUid));
        ASSERT_TRUE(copyPending()) << name;
        await(DatabaseService::markLogsAsSynced({logId(31)}));
        const QString before = uploadSelection();
        await(vacuum());
        EXPECT_FALSE(copyPending()) << name;
        EXPECT_FALSE(bookkeepingLeft()) << name;
        EXPECT_EQ(uploadSelection(), before) << name;
        EXPECT_TRUE(storedUnranked().contains(logId(31))) << name;
        FtsBackfill::holdForTesting(false);
        await(DatabaseService::close());
    }
}

namespace {

constexpr int kChildLogs = 20'000;

}  // namespace

// Not a test of its own: the process the crash test starts and kills. "held" pushes a log and
// stops before any copying; "running" pushes one, then copies on the worker, a few logs a step,
// until killed.
TEST(RankedCopyCrash, ChildCopiesUntilKilled) {
    const QByteArray home = qgetenv(kChildHome);
    if (home.isEmpty()) GTEST_SKIP() << "started only by RankedCopyCrash.KillNineMidCopyThenReopenCompletesIt";
    qputenv("HOME", home);
    AppPathProvider::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
    FtsBackfill::holdForTesting(true);
    RankedCopy::setChunkSizeForTesting(5);
    await(DatabaseService::init(kUid));
    onDb([](SqliteDatabase& db) { return RankedCopy::copyChunk(db, 100); });
    await(DatabaseService::markLogsAsSynced({logId(kChildLogs - 1)}));
    if (qgetenv(kChildMode) == "running") {
        FtsBackfill::holdForTesting(false);
        test_support::waitUntil([] {
            return onDb([](SqliteDatabase& db) {
                       return db.scalar(QStringLiteral("SELECT after_rowid FROM ranked_copy")).toLongLong();
                   }) > 200;
        });
    }
    std::fputs("copying\n", stdout);
    std::fflush(stdout);
    for (;;) QThread::sleep(1);
}

TEST(RankedCopyCrash, KillNineMidCopyThenReopenCompletesIt) {
    for (const char* mode : {"held", "running"}) {
        SCOPED_TRACE(mode);
        TempHome home;
        writeSchema19Profile(profilePath(), kChildLogs, false);
        QProcess child;
        std::string errors;
        ASSERT_TRUE(test_support::startChildUntil(
            child, QStringLiteral("RankedCopyCrash.ChildCopiesUntilKilled"),
            {{kChildHome, home.path()}, {kChildMode, QString::fromLatin1(mode)}}, "copying\n", &errors))
            << errors;
        test_support::killHard(child);
        ASSERT_TRUE(child.waitForFinished(10000));

        {
            SqliteDatabase db(profilePath());
            EXPECT_EQ(db.scalar("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
            const qint64 after = db.scalar("SELECT after_rowid FROM ranked_copy").toLongLong();
            EXPECT_GE(after, 100);
            EXPECT_LT(after, kChildLogs);
        }

        await(DatabaseService::init(kUid));
        ASSERT_TRUE(test_support::waitUntil([] { return !copyPending(); }, 60000));
        QStringList expected;
        for (int i = 0; i < kChildLogs; ++i)
            if (syncedOf(i).toInt() == 0) expected.append(logId(i));
        ASSERT_TRUE(expected.contains(logId(kChildLogs - 1)));
        EXPECT_EQ(storedUnranked(), expected);
        EXPECT_FALSE(bookkeepingLeft());
        await(DatabaseService::close());
    }
}
