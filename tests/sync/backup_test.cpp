// Cloud backups through the fake service: the once-a-day rules, the storage check, retention,
// the backup list, download and deletion, and what a failed request leaves behind.

#include <QSignalSpy>

#include "backup_fixture.h"
#include "exchange/package_service.h"
#include "sync_service_access.h"

namespace {

using Fault = FakeCloudService::Fault;

}  // namespace

// Drives the backup calls of the sync engine against a fake service and judges them by what the
// service received, which day the database stored and which temporary files remain. Two ways in
// are compared: backup(true), the automatic one, which may decide that today is already covered,
// and exportAndUploadBackup, which uploads on request even if today has a backup. Time comes from
// a clock that the tests move with advance, so a new day needs no waiting. Upload and request
// counts run from the last clearLog, so a test clears the log before it counts afresh. Stored
// backups, accounts and faults outlive that call.
TEST_F(BackupTest, SecondAutomaticBackupOfTheDaySendsNothing) {
    addCards(3);
    EXPECT_TRUE(backup(true));
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(storedDay(), todayKey());
    EXPECT_EQ(engine.lastBackupDate(), todayKey());
    EXPECT_TRUE(activity(QStringLiteral("Backup completed successfully")));

    cloud.clearLog();
    advance(3 * 3'600'000);
    // Three hours can cross midnight, depending on where the clock starts. The same-day
    // expectations hold only while the day key is unchanged, so they are skipped otherwise.
    if (todayKey() == storedDay()) {
        EXPECT_FALSE(backup(true));
        EXPECT_TRUE(cloud.requestLog().isEmpty());
        EXPECT_TRUE(hasLine(QStringLiteral("[SyncService] fullBackup: already backed up today (local check)")));
    }
    // The next day backs up again.
    advance(kDay);
    EXPECT_TRUE(backup(true));
    // Counted since clearLog above: the refused attempt adds nothing and the next day's backup
    // adds one.
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(engine.lockState(), TaskLockState::idle);
    EXPECT_FALSE(engine.progressNotifier().value().has_value());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(BackupTest, BackupNowTwiceUploadsTwice) {
    // Both runs fall on the same day, yet neither is skipped: the day rule does not apply to this
    // call.
    addCards(2);
    EXPECT_TRUE(run(engine.exportAndUploadBackup()));
    EXPECT_TRUE(run(engine.exportAndUploadBackup()));
    EXPECT_EQ(uploads(), 2);
    EXPECT_EQ(cloud.backups(uid).size(), 2);
}

TEST_F(BackupTest, AnotherDevicesBackupTodayCountsForThisOne) {
    addCards(2);
    // With yesterday stored, the local day check cannot end the backup, so the answer has to come
    // from the service's list.
    test_support::await(DB::setLastBackupDate(timers.nowMs() - kDay));
    cloud.putBackup(uid, QStringLiteral("backups/other/today.zip"), "zip", timers.nowMs() - 60'000);
    EXPECT_FALSE(backup(true));
    EXPECT_EQ(uploads(), 0);
    // The day is stored although nothing was uploaded, so a later automatic backup today can stop
    // at the local check.
    EXPECT_EQ(storedDay(), todayKey());
    EXPECT_TRUE(hasLine(QStringLiteral("[SyncService] fullBackup: cloud already has today's backup, skipping")));

    // A manual backup does not ask.
    EXPECT_TRUE(run(engine.exportAndUploadBackup()));
    EXPECT_EQ(uploads(), 1);
}

TEST_F(BackupTest, StorageQuotaAndItsNotice) {
    addCards(2);
    // Counts how often the quota notice is raised over several refused backups. The notifier can
    // also change to empty or to another code, so the value is tested before it counts.
    const auto quotaNotices = [this](bool automatic, int times) {
        int notices = 0;
        const auto connection = QObject::connect(&engine.noticeNotifier(), &SyncNoticeNotifier::changed, [&] {
            if (engine.noticeNotifier().value() && engine.noticeNotifier().value()->code == QStringLiteral("storageQuotaFull")) ++notices;
        });
        for (int i = 0; i < times; ++i) EXPECT_FALSE(backup(automatic, true));
        // The lambda holds a reference to the local counter, so the connection must end before
        // this function returns.
        QObject::disconnect(connection);
        return notices;
    };
    // Quota 0: no limit.
    cloud.user(uid)->storageQuota = 0;
    cloud.putMedia(uid, QStringLiteral("a.png"), QByteArray(100, 'a'));
    EXPECT_TRUE(run(engine.exportAndUploadBackup()));
    EXPECT_EQ(uploads(), 1);

    // Active + backup bytes exactly at the quota stops it before the lock.
    const qint64 used = 100 + cloud.backupBytes(uid, cloudPaths().first()).size();
    // The total is the 100 bytes of a.png plus the size of the one stored backup. A quota equal to
    // that sum already refuses, so the comparison includes equality.
    cloud.user(uid)->storageQuota = used;
    cloud.clearLog();
    // Two automatic attempts on one day raise one notice, while two manual attempts raise two: the
    // person who asked gets an answer each time.
    EXPECT_EQ(quotaNotices(true, 2), 1);
    EXPECT_EQ(quotaNotices(false, 2), 2);
    EXPECT_EQ(uploads(), 0);
    EXPECT_TRUE(hasLine(QStringLiteral("[SyncService] fullBackup: storage quota exceeded")));
    // Another day, another automatic notice.
    advance(kDay);
    EXPECT_EQ(quotaNotices(true, 1), 1);

    // One byte of room: the check lets it go; the service refuses the upload itself.
    cloud.user(uid)->storageQuota = used + 1;
    // Emptied first, so that the code read below must come from this attempt and not from the
    // refusals before it.
    engine.noticeNotifier().setValue(std::nullopt);
    EXPECT_FALSE(run(engine.exportAndUploadBackup()));
    // The refused request still counts as an upload, since the count is of requests sent and not
    // of backups stored.
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(engine.lastError(), QStringLiteral("Storage quota exceeded"));
    EXPECT_EQ(noticeCode(), QStringLiteral("storageQuotaFull"));
}

TEST_F(BackupTest, ProfileWithoutLiveCardsCountsAsBackedUp) {
    addCards(1);
    // The only card is deleted, so the export has nothing to pack and yields no path. That counts
    // as success: the day is stored without a request.
    test_support::await(DB::deleteCard(QStringLiteral("c0")));
    EXPECT_TRUE(backup(true));
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(storedDay(), todayKey());
    EXPECT_TRUE(activity(QStringLiteral("Backup completed successfully")));
    EXPECT_TRUE(hasLine(QStringLiteral("[SyncService] createAndUploadBackup: backupPath is null")));
    EXPECT_TRUE(leftovers().isEmpty());
}

// Old backups plus the new one are cut to seven. With 6 old ones the total is 7 and nothing goes;
// with 7 it is 8 and one goes; with 9 it is 10 and three go.
TEST_F(BackupTest, RetentionKeepsTheSevenNewest) {
    addCards(2);
    struct Case {
        int before;
        int deleted;
    };
    for (const Case c : {Case{6, 0}, Case{7, 1}, Case{9, 3}}) {
        SCOPED_TRACE(c.before);
        // The reset drops the account along with its backups, so the user is created again and the
        // new id is put into the fixture and the session before anything is uploaded.
        cloud.reset();
        uid = cloud.addUser(account_test::kEmail, account_test::kPassword);
        signedIn.uid = uid;
        signedIn.signIn();
        AuthService::setUser(signedIn.user());
        cloud.setClock(timers.nowMs());
        QStringList older;
        // Backup i is i + 1 days old, so a higher number means an older backup and even old-0 is
        // older than the one uploaded below.
        for (int i = 0; i < c.before; ++i) {
            older << QStringLiteral("backups/%1/old-%2.zip").arg(uid).arg(i);
            // Listed out of order: the oldest is the last one put.
            cloud.putBackup(uid, older.last(), "zip", timers.nowMs() - (i + 1) * kDay);
        }
        EXPECT_TRUE(run(engine.exportAndUploadBackup()));
        const QStringList left = cloudPaths();
        EXPECT_EQ(left.size(), std::min(c.before + 1, 7));
        for (int i = 0; i < c.before; ++i) {
            // The survivors are the low numbers. With 9 old backups and 3 deleted, old-0 to old-5
            // stay and old-6 to old-8 go; the six and the new one make seven.
            EXPECT_EQ(left.contains(older.at(i)), i < c.before - c.deleted) << older.at(i).toStdString();
        }
        EXPECT_EQ(requests("DELETE", QStringLiteral("/v1/backup")), c.deleted);
    }
    // Comes from the case with 7 old backups: the new one makes 8, which meets the logged limit of
    // 8, so one is deleted and seven stay.
    EXPECT_TRUE(hasLine(QStringLiteral("[SyncService] enforceBackupRetention: found 8 backups, max retention=8")));
}

TEST_F(BackupTest, BackupList) {
    const qint64 now = timers.nowMs();
    // Put in neither ascending nor descending order, so the order checked below has to come from
    // sorting.
    cloud.putBackup(uid, QStringLiteral("two-days.zip"), "a", now - 2 * kDay);
    cloud.putBackup(uid, QStringLiteral("no-time.zip"), "b", std::nullopt);
    cloud.putBackup(uid, QStringLiteral("yesterday.zip"), "c", now - kDay);
    const QList<BackupEntry> list = run(engine.listBackups());
    ASSERT_EQ(list.size(), 3);
    // Without a time it sorts as created now: newest.
    EXPECT_EQ(list.at(0).path, QStringLiteral("no-time.zip"));
    EXPECT_FALSE(list.at(0).createdAt.isValid());
    EXPECT_EQ(list.at(1).path, QStringLiteral("yesterday.zip"));
    // Times arrive in whole seconds, so the expected value drops the milliseconds: 1,234,567 would
    // become 1,234,000.
    EXPECT_EQ(list.at(1).createdAt.toMSecsSinceEpoch(), (now - kDay) / 1000 * 1000);
    EXPECT_EQ(list.at(2).path, QStringLiteral("two-days.zip"));

    // A timeless entry is no backup of today: the automatic one still runs.
    addCards(1);
    // Moves the stored day back so that the local check passes and the service's list decides.
    // That list holds an entry without a time and two from earlier days, none of which counts for
    // today.
    test_support::await(DB::setLastBackupDate(now - kDay));
    EXPECT_TRUE(backup(true));
    EXPECT_EQ(uploads(), 1);

    // Both spellings of the time, and the entry reader alone.
    const BackupEntry camel = SyncServiceTestAccess::buildBackupEntryFromJson(
        QJsonObject{{"path", "p"}, {"createdAt", "2026-03-07T10:00:00Z"}, {"created_at", "2020-01-01T00:00:00Z"}});
    // When both spellings are present, createdAt wins over created_at: the result is the 2026
    // time, not the 2020 one.
    EXPECT_EQ(camel.createdAt, QDateTime(QDate(2026, 3, 7), QTime(10, 0), Qt::UTC));
    // A text that is no date gives an invalid time and a missing path gives an empty one; neither
    // makes the reader fail.
    EXPECT_FALSE(SyncServiceTestAccess::buildBackupEntryFromJson(QJsonObject{{"createdAt", "yesterday"}}).createdAt.isValid());
    EXPECT_TRUE(SyncServiceTestAccess::buildBackupEntryFromJson(QJsonObject{{"createdAt", 5}}).path.isEmpty());

    // Signed out: nothing asked.
    cloud.clearLog();
    AuthService::setSessionToken(std::nullopt);
    EXPECT_TRUE(run(engine.listBackups()).isEmpty());
    EXPECT_FALSE(backup(true, true));
    EXPECT_TRUE(cloud.requestLog().isEmpty());
}

TEST_F(BackupTest, DownloadAndDelete) {
    const QByteArray zip(300'000, 'z');
    cloud.putBackup(uid, QStringLiteral("u/2026-03-07.zip"), zip, timers.nowMs());
    {
        // The returned object owns the temporary folder. The inner block ends its life, which is
        // what removes the file and the folder.
        const std::shared_ptr<DownloadedBackup> got = run(engine.downloadBackup(QStringLiteral("u/2026-03-07.zip")));
        ASSERT_TRUE(got);
        EXPECT_EQ(QFileInfo(got->filePath()).fileName(), QStringLiteral("2026-03-07.zip"));
        QFile file(got->filePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 bytes.
        EXPECT_TRUE(file.readAll() == zip);
        EXPECT_EQ(leftovers().size(), 1);
    }
    // Released: the folder is gone.
    EXPECT_TRUE(leftovers().isEmpty());

    // Names the service gives are kept only as one plain file name.
    for (const char* path : {"", ".", "..", "a/..", "x/", "a\\b"}) {
        SCOPED_TRACE(path);
        cloud.putBackup(uid, QString::fromUtf8(path), "zip", timers.nowMs());
        const std::shared_ptr<DownloadedBackup> got = run(engine.downloadBackup(QString::fromUtf8(path)));
        ASSERT_TRUE(got);
        EXPECT_EQ(QFileInfo(got->filePath()).fileName(), QStringLiteral("backup.zip"));
        // The prefix is 15 characters long. Finding it on the parent folder shows that the file
        // sits directly in the temporary folder, even for a path such as "a/..".
        EXPECT_EQ(QFileInfo(got->filePath()).dir().dirName().left(15), QStringLiteral("quibbet_backup_"));
    }
    EXPECT_TRUE(leftovers().isEmpty());

    // Unknown: none, and no folder left.
    EXPECT_FALSE(run(engine.downloadBackup(QStringLiteral("u/missing.zip"))));
    EXPECT_TRUE(leftovers().isEmpty());

    EXPECT_TRUE(run(engine.deleteBackup(QStringLiteral("u/2026-03-07.zip"))));
    EXPECT_FALSE(cloudPaths().contains(QStringLiteral("u/2026-03-07.zip")));
    // Already gone: a 404 counts as deleted.
    cloud.switches().notFoundOnUnknownDelete = true;
    EXPECT_TRUE(run(engine.deleteBackup(QStringLiteral("u/2026-03-07.zip"))));
}

// Every backup request failing in each way the network can.
TEST_F(BackupTest, FailuresLeaveNothingBehindAndTheNextBackupWorks) {
    addCards(3);
    struct Way {
        const char* name;
        Fault fault;
    };
    // The count of -1 keeps a fault active until clearFaults, so a repeated request meets it
    // again.
    const QList<Way> ways{{"401", Fault::answer(401, R"({"error":"expired"})", -1)},
                          {"429", Fault::answer(429, R"({"error":"slow down"})", -1)},
                          {"500", Fault::answer(500, {}, -1)},
                          {"drop", Fault::of(Fault::Kind::Drop, -1)},
                          {"hang", Fault::of(Fault::Kind::Hold, -1)}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Storage check: the backup goes on.
        cloud.clearFaults();
        cloud.clearLog();
        cloud.addFault(faultOn("GET", QStringLiteral("/v1/u/space"), way.fault));
        EXPECT_TRUE(run(engine.exportAndUploadBackup()));
        EXPECT_EQ(uploads(), 1);
        // The "hang" way leaves a request held by the service. It is let go after each step so
        // that it does not linger into the next one.
        cloud.releaseHeld();

        // Upload: false, an activity entry, the day unchanged, nothing left.
        cloud.clearFaults();
        // The backup just made has stored today. Emptying the day lets the check below show that a
        // failed upload does not write it.
        test_support::await(DB::setLastBackupDate(std::nullopt));
        CloudLogger::instance().clearMemory();
        cloud.addFault(faultOn("POST", QStringLiteral("/v1/backup"), way.fault));
        EXPECT_FALSE(run(engine.exportAndUploadBackup()));
        EXPECT_FALSE(DB::lastBackupDate().has_value());
        EXPECT_TRUE(activity(QStringLiteral("Backup failed")));
        EXPECT_EQ(engine.lockState(), TaskLockState::idle);
        EXPECT_FALSE(engine.progressNotifier().value().has_value());
        EXPECT_TRUE(leftovers().isEmpty());
        cloud.releaseHeld();

        // The list in the retention: the backup still counts.
        cloud.clearFaults();
        cloud.addFault(faultOn("GET", QStringLiteral("/v1/backups"), way.fault));
        // Retention runs after the upload, so a failing list costs only the tidying up and not the
        // result. The direct call to listBackups gives an empty list for the same fault.
        EXPECT_TRUE(run(engine.exportAndUploadBackup()));
        EXPECT_TRUE(run(engine.listBackups()).isEmpty());
        cloud.releaseHeld();

        // Download and delete: none and false.
        cloud.clearFaults();
        // This backup is used again once the faults are gone, so the failed deletion must have
        // left it in place.
        const QString path = cloudPaths().last();
        cloud.addFault(faultOn("GET", QStringLiteral("/v1/backup"), way.fault));
        EXPECT_FALSE(run(engine.downloadBackup(path)));
        EXPECT_TRUE(leftovers().isEmpty());
        cloud.releaseHeld();
        cloud.clearFaults();
        cloud.addFault(faultOn("DELETE", QStringLiteral("/v1/backup"), way.fault));
        EXPECT_FALSE(run(engine.deleteBackup(path)));
        cloud.releaseHeld();

        // All clear: the next backup works.
        cloud.clearFaults();
        EXPECT_TRUE(run(engine.exportAndUploadBackup()));
        EXPECT_TRUE(run(engine.downloadBackup(path)));
        EXPECT_TRUE(run(engine.deleteBackup(path)));
        EXPECT_EQ(engine.lockState(), TaskLockState::idle);
    }
}

TEST_F(BackupTest, BackupNowImportsIntoAFreshProfileAsTheSource) {
    addCards(40);
    // Picks c0, c3 and so on up to c39, which is 14 cards with 4 logs each.
    for (int i = 0; i < 40; i += 3) addLogs(QStringLiteral("c%1").arg(i), 4);
    // Rated cards carry a schedule worth comparing.
    QList<FlashCard> rated;
    for (const FlashCard& card : DB::cardsCache()) {
        // Takes the ids that end in an odd digit, 20 of the 40 cards, so scheduled and new cards
        // both go through the backup.
        if (card.id().back().digitValue() % 2 == 1) {
            rated.append(card.copyWith({.reps = 3, .stability = 4.25, .difficulty = 5.5, .scheduledDays = 4, .state = 2}));
        }
    }
    test_support::await(DB::bulkUpsertCards(rated));
    // Joins the live cards into one string, ordered by id, so two profiles compare as plain text
    // whatever order their rows are stored in.
    const QString cardsSql = QStringLiteral(
        "SELECT group_concat(x, '|') FROM (SELECT id || ',' || front || ',' || back || ',' || reps || ',' || stability || ',' ||"
        " difficulty || ',' || state || ',' || scheduled_days AS x FROM cards WHERE deleted_at IS NULL ORDER BY id)");
    const QString logsSql = QStringLiteral(
        "SELECT group_concat(x, '|') FROM (SELECT card_id || ',' || rating || ',' || reviewed_at AS x FROM cardsrecord"
        " ORDER BY card_id, reviewed_at)");
    // Reads from whichever profile is open at the time, so the same queries serve the source now
    // and the fresh profile after DB::init.
    const auto text = [](const QString& sql) {
        return test_support::await(DB::run([sql](SqliteDatabase& db) { return db.scalar(sql).toString(); }));
    };
    const QString cards = text(cardsSql);
    const QString logs = text(logsSql);
    // Two empty texts would be equal, so the comparison at the end means something only if there
    // are logs to begin with.
    ASSERT_FALSE(logs.isEmpty());

    EXPECT_TRUE(run(engine.exportAndUploadBackup()));
    // Must stay held until the import is done, because releasing it deletes the package file.
    const std::shared_ptr<DownloadedBackup> file = run(engine.downloadBackup(cloudPaths().first()));
    ASSERT_TRUE(file);

    test_support::await(DB::init(QStringLiteral("777001")));
    // Shows that the other profile starts empty, so the cards compared below can only have come
    // from the package.
    EXPECT_EQ(text(QStringLiteral("SELECT count(*) FROM cards")), QStringLiteral("0"));
    const ImportSummary summary = test_support::await(PackageService::importPackage(file->filePath(), true, false));
    EXPECT_EQ(summary.logsImported, 14 * 4);
    EXPECT_EQ(text(cardsSql).toStdString(), cards.toStdString());
    EXPECT_EQ(text(logsSql).toStdString(), logs.toStdString());
}
