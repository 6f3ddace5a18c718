// The hourly automatic backup: the check enableAutoBackup makes at once, what each tick of its
// timer does through the fake service, and what stops the ticks or the backup a tick started.

#include "backup_fixture.h"
#include "support/wait_until.h"

namespace {

using test_support::await;
using test_support::waitUntil;

constexpr qint64 kHour = SyncService::kAutoBackupIntervalMs;

const QString kCalled = QStringLiteral("[SyncService] fullBackup called, auto=true");
const QString kSuccess = QStringLiteral("[SyncService] fullBackup: success");
const QString kDoneToday = QStringLiteral("[SyncService] fullBackup: already backed up today (local check)");
const QString kSignedOut = QStringLiteral("[SyncService] fullBackup: user not logged in");
const QString kBusy = QStringLiteral("[SyncService] fullBackup: another task in progress, returning false");
const QString kFailed = QStringLiteral("[SyncService] fullBackup error: ");
const QString kStopped =
    QStringLiteral("[SyncService] fullBackup error: Backup stopped: the profile was signed out or switched");

class AutoBackupTimerTest : public BackupTest {
protected:
    void TearDown() override {
        engine.disableAutoBackup();
        BackupTest::TearDown();
    }

    int count(const QString& start) const {
        int n = 0;
        for (const QString& l : lines) n += l.startsWith(start);
        return n;
    }
    // Waits until one more backup than `before` ended with the line starting with `outcome`
    // and the engine is free again; the client's short waits (a retry, a time-out) are stepped
    // through, the hourly tick is not.
    void awaitOutcome(const QString& outcome, int before) {
        const auto stepShortWaits = [this] {
            const QList<qint64> pending = timers.pendingMs();
            if (!pending.isEmpty() && pending.first() <= kMaxStepMs) advance(pending.first());
        };
        ASSERT_TRUE(waitUntil([&] { return count(outcome) > before && engine.lockState() == TaskLockState::idle; }, 20000,
                              stepShortWaits))
            << "no " << outcome.toStdString();
        EXPECT_EQ(count(outcome), before + 1) << outcome.toStdString();
    }
    void enableAndAwait(const QString& outcome) {
        const int before = count(outcome);
        engine.enableAutoBackup();
        awaitOutcome(outcome, before);
    }
    // One hour on: the tick fires and its backup ends with `outcome`.
    void tickAndAwait(const QString& outcome) {
        const int before = count(outcome);
        const int calls = count(kCalled);
        advance(kHour);
        EXPECT_EQ(count(kCalled), calls + 1);
        awaitOutcome(outcome, before);
    }
    // Hourly timers waiting (the client's time-outs and the lock's watchdog are shorter).
    int hourlyTimers() const {
        int n = 0;
        for (const qint64 left : timers.pendingMs()) n += left > SyncService::kMaxDriftMs * 15 && left <= kHour;
        return n;
    }
    // Hours until the next tick falls on another local day.
    int ticksToNextDay() const {
        const QString today = todayKey();
        int n = 1;
        while (QDateTime::fromMSecsSinceEpoch(timers.nowMs() + n * kHour).toString(QStringLiteral("yyyy-MM-dd")) == today) ++n;
        return n;
    }
};

TEST_F(AutoBackupTimerTest, BacksUpAtOnceThenChecksHourlyOncePerDay) {
    addCards(3);
    enableAndAwait(kSuccess);
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(storedDay(), todayKey());
    EXPECT_EQ(hourlyTimers(), 1);

    // Thirty hours: every tick checks; only the first tick of a new day backs up, the others
    // end at the local day check without a request.
    int newDays = 0;
    for (int hour = 1; hour <= 30; ++hour) {
        SCOPED_TRACE(hour);
        const std::optional<QString> before = storedDay();
        cloud.clearLog();
        const bool sameDay = QDateTime::fromMSecsSinceEpoch(timers.nowMs() + kHour).toString(QStringLiteral("yyyy-MM-dd")) == before;
        tickAndAwait(sameDay ? kDoneToday : kSuccess);
        if (sameDay) {
            EXPECT_TRUE(cloud.requestLog().isEmpty());
        } else {
            ++newDays;
            EXPECT_EQ(uploads(), 1);
            EXPECT_EQ(storedDay(), todayKey());
            EXPECT_TRUE(activity(QStringLiteral("Backup completed successfully")));
        }
        EXPECT_EQ(hourlyTimers(), 1);
    }
    EXPECT_GE(newDays, 1);
    EXPECT_LE(newDays, 2);
    EXPECT_EQ(count(kCalled), 31);
    EXPECT_EQ(cloud.backups(uid).size(), 1 + newDays);
    EXPECT_FALSE(engine.progressNotifier().value().has_value());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(AutoBackupTimerTest, EnablingAgainKeepsOneTimer) {
    addCards(2);
    enableAndAwait(kSuccess);
    enableAndAwait(kDoneToday);
    enableAndAwait(kDoneToday);
    EXPECT_EQ(hourlyTimers(), 1);
    // One tick, one check.
    tickAndAwait(kDoneToday);
    EXPECT_EQ(count(kCalled), 4);
    EXPECT_EQ(uploads(), 1);
}

TEST_F(AutoBackupTimerTest, DisableStopsTheTicksAndEnableStartsThemAgain) {
    addCards(2);
    enableAndAwait(kSuccess);
    engine.disableAutoBackup();
    EXPECT_EQ(hourlyTimers(), 0);
    engine.disableAutoBackup();

    // Two days without a check.
    cloud.clearLog();
    for (int hour = 0; hour < 48; ++hour) {
        advance(kHour);
    }
    EXPECT_EQ(count(kCalled), 1);
    EXPECT_TRUE(cloud.requestLog().isEmpty());
    EXPECT_NE(storedDay(), todayKey());

    // Switched on again: a backup at once (another day), then hourly again.
    enableAndAwait(kSuccess);
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(storedDay(), todayKey());
    EXPECT_EQ(hourlyTimers(), 1);
}

TEST_F(AutoBackupTimerTest, AFailedBackupIsTriedAgainAtTheNextTick) {
    addCards(2);
    const QList<std::pair<const char*, Fault>> faults{{"500", Fault::answer(500, {}, -1)},
                                                      {"drop", Fault::of(Fault::Kind::Drop, -1)},
                                                      {"hang", Fault::of(Fault::Kind::Hold, -1)},
                                                      {"quota", Fault::answer(413, R"({"reason":"storage"})", -1)}};
    for (const auto& [name, fault] : faults) {
        SCOPED_TRACE(name);
        // Another day, the timer off; its next tick still falls on the day of the failure.
        engine.disableAutoBackup();
        advance(kDay);
        while (ticksToNextDay() == 1) advance(kHour);
        CloudLogger::instance().clearMemory();
        cloud.clearLog();
        cloud.addFault(faultOn("POST", QStringLiteral("/v1/backup"), fault));
        enableAndAwait(kFailed);
        // A held upload stays held: the service never stores it.
        cloud.clearFaults();
        EXPECT_GE(uploads(), 1);
        EXPECT_NE(storedDay(), todayKey());
        EXPECT_TRUE(activity(QStringLiteral("Backup failed")));
        EXPECT_FALSE(engine.progressNotifier().value().has_value());
        EXPECT_EQ(hourlyTimers(), 1);

        cloud.clearLog();
        tickAndAwait(kSuccess);
        EXPECT_EQ(uploads(), 1);
        EXPECT_EQ(storedDay(), todayKey());
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

TEST_F(AutoBackupTimerTest, TicksWhileSignedOutSendNothingAndGoOnAfterSignIn) {
    addCards(2);
    enableAndAwait(kSuccess);
    AuthService::setSessionToken(std::nullopt);
    cloud.clearLog();
    // Into the next day: each tick ends at the sign-in check; the timer stays.
    const int ticks = ticksToNextDay();
    for (int i = 0; i < ticks; ++i) tickAndAwait(kSignedOut);
    EXPECT_TRUE(cloud.requestLog().isEmpty());
    EXPECT_EQ(hourlyTimers(), 1);
    EXPECT_NE(storedDay(), todayKey());

    signedIn.signIn();
    tickAndAwait(kSuccess);
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(storedDay(), todayKey());
}

TEST_F(AutoBackupTimerTest, ATickWhileTheLockIsTakenIsRefusedQuietly) {
    addCards(2);
    TaskLock lock = engine.tryAcquireLock(TaskLockState::syncing);
    ASSERT_TRUE(lock);
    int before = count(kBusy);
    engine.enableAutoBackup();
    ASSERT_TRUE(waitUntil([&] { return count(kBusy) > before; }, 20000));

    // The tick comes while a sync still holds the lock (touched, so its watchdog keeps it).
    before = count(kBusy);
    for (int i = 0; i < 6; ++i) {
        lock.touch();
        advance(kHour / 6);
    }
    ASSERT_TRUE(waitUntil([&] { return count(kBusy) > before; }, 20000));
    EXPECT_TRUE(lock.isHeld());
    EXPECT_EQ(engine.lockState(), TaskLockState::syncing);
    EXPECT_EQ(uploads(), 0);
    EXPECT_FALSE(noticeCode().has_value());
    EXPECT_FALSE(DB::lastBackupDate().has_value());

    lock.release();
    tickAndAwait(kSuccess);
    EXPECT_EQ(uploads(), 1);
}

TEST_F(AutoBackupTimerTest, SignOutOrSwitchStopsTheBackupATickStarted) {
    const qint64 other = cloud.addUser(QStringLiteral("bob@example.org"), QStringLiteral("pw-Bob-secret-1"));
    struct Case {
        const char* name;
        bool switchUser;
    };
    for (const Case c : {Case{"sign-out", false}, Case{"switch", true}}) {
        SCOPED_TRACE(c.name);
        // Ann's profile, open and signed in, on a day without a backup; her upload held by the
        // service.
        engine.disableAutoBackup();
        advance(kDay);
        AuthService::setUser(signedIn.user());
        signedIn.signIn();
        await(DB::close());
        await(DB::init(signedIn.user()));
        addCards(3);
        CloudLogger::instance().clearMemory();
        cloud.addFault(faultOn("POST", QStringLiteral("/v1/backup"), Fault::of(Fault::Kind::Hold)));
        const int stopped = count(kStopped);
        engine.enableAutoBackup();
        ASSERT_TRUE(waitUntil([&] { return cloud.heldCount() == 1; }, 20000));

        // The shell signs out to the guest profile, or switches to Bob's.
        const QString next = c.switchUser ? QString::number(other) : account_test::kGuest;
        if (c.switchUser) {
            AuthService::setUser(next);
            AuthService::setSessionToken(cloud.issueToken(other));
        } else {
            AuthService::setSessionToken(std::nullopt);
            AuthService::setUser(std::nullopt);
        }
        await(DB::close());
        await(DB::init(next));
        cloud.releaseHeld();
        awaitOutcome(kStopped, stopped);

        // Nothing of Ann's backup is recorded in the profile now open.
        EXPECT_NE(storedDay(), todayKey());
        EXPECT_FALSE(activity(QStringLiteral("Backup completed successfully")));
        EXPECT_FALSE(activity(QStringLiteral("Backup failed")));
        EXPECT_FALSE(engine.progressNotifier().value().has_value());
        EXPECT_TRUE(leftovers().isEmpty());
        EXPECT_EQ(hourlyTimers(), 1);

        // The timer goes on with the profile now open: Bob's cards go to Bob's account.
        cloud.clearLog();
        if (c.switchUser) {
            addCards(2, QStringLiteral("b"));
            tickAndAwait(kSuccess);
            EXPECT_EQ(cloud.backups(other).size(), 1);
            EXPECT_EQ(storedDay(), todayKey());
        } else {
            tickAndAwait(kSignedOut);
            EXPECT_TRUE(cloud.requestLog().isEmpty());
        }
    }
}

}  // namespace
