/*
 * Checks which sync requests lead to a run, and at what moment. The auto-sync setting, the
 * debounce after data changes, the periodic tick and a busy lock each have a say. Enabling
 * auto-sync requests a startup run and starts the tick, so tests interested in later runs clear
 * engine.runs after it. Time is driven by hand, which lets run times be compared to the
 * millisecond.
 */
#include <gtest/gtest.h>

#include "storage/database_service.h"
#include "support/async.h"
#include "sync_engine_fixture.h"
#include "utils/timers.h"

using test_support::await;

namespace {

class SyncRequestsTest : public SyncEngineTest {
protected:
    // The data-changed hook is static and would outlive this engine, so it is removed here before
    // the base fixture resets the settings.
    void TearDown() override {
        engine.disableAutoSync();
        SyncEngineTest::TearDown();
    }
    // Base members are built first, so this reads the clock with the manual timers already in
    // place.
    qint64 start = Clock::nowMs();
};

}  // namespace

// Of the ten combinations six run: all five reasons with auto-sync on, and manual alone with it
// off. Time stands still in this test, so each recorded run must carry start, along with the force
// flag as it was passed.
TEST_F(SyncRequestsTest, OnlyAManualRequestRunsWithAutoSyncOff) {
    const SyncReason all[] = {SyncReason::manual, SyncReason::dataChange, SyncReason::periodic, SyncReason::startup,
                              SyncReason::resume};
    for (const bool autoSync : {true, false}) {
        AppSettings::instance().autoSyncNotifier().setValue(autoSync);
        for (const SyncReason reason : all) {
            SCOPED_TRACE(toString(reason).toStdString() + (autoSync ? " on" : " off"));
            engine.runs.clear();
            const bool runs = autoSync || reason == SyncReason::manual;
            EXPECT_EQ(await(engine.requestSync(reason, true)), runs);
            EXPECT_EQ(engine.runs, (runs ? QList<ScriptedEngine::Run>{{reason, true, start}} : QList<ScriptedEngine::Run>{}));
        }
    }
}

TEST_F(SyncRequestsTest, ABurstOfChangesGivesOneSyncEightSecondsAfterTheLast) {
    engine.enableAutoSync();
    EXPECT_EQ(engine.reasons(), QList<SyncReason>{SyncReason::startup});
    EXPECT_TRUE(engine.autoSyncActive());
    engine.runs.clear();
    // The changes come 4.9 s apart, so each one restarts the 8 s debounce before it can end. The
    // last falls at 44.1 s and the loop ends at 49.0 s. Another 3'099 ms make 7'999 since that
    // change, still too early; the next millisecond brings the run.
    for (int i = 0; i < 10; ++i) {
        engine.triggerSync();
        timers.advance(4'900);
    }
    EXPECT_TRUE(engine.runs.isEmpty());
    // The loop advances once more after its last trigger, and that step is taken off again.
    const qint64 last = Clock::nowMs() - 4'900;
    timers.advance(3'099);
    EXPECT_TRUE(engine.runs.isEmpty());
    timers.advance(1);
    EXPECT_EQ(engine.runs, (QList<ScriptedEngine::Run>{{SyncReason::dataChange, false, last + SyncService::kDebounceMs}}));

    // The store's data-changed hook reaches the trigger too.
    engine.runs.clear();
    ASSERT_TRUE(DatabaseService::dataChangedCallback);
    DatabaseService::dataChangedCallback();
    timers.advance(SyncService::kDebounceMs);
    EXPECT_EQ(engine.reasons(), QList<SyncReason>{SyncReason::dataChange});
}

// Idle and off differ in the hook: idle leaves it set but ignores what arrives, off removes it.
// Neither may leave a debounce behind.
TEST_F(SyncRequestsTest, ChangesWhileIdleOrOffStartNothing) {
    engine.enableAutoSync();
    engine.runs.clear();
    engine.goIdle();
    EXPECT_FALSE(engine.autoSyncActive());
    ASSERT_TRUE(DatabaseService::dataChangedCallback);  // idle keeps the hook
    engine.triggerSync();
    DatabaseService::dataChangedCallback();
    EXPECT_TRUE(timers.pendingMs().isEmpty());  // no debounce and no tick

    engine.enableAutoSync();
    engine.triggerSync();  // pending when auto-sync goes off: cancelled with it
    engine.disableAutoSync();
    EXPECT_FALSE(DatabaseService::dataChangedCallback);
    engine.triggerSync();
    engine.runs.clear();
    // An hour is well beyond both the debounce and the tick, so a surviving timer would have
    // fired.
    timers.advance(3'600'000);
    EXPECT_TRUE(engine.runs.isEmpty());
}

TEST_F(SyncRequestsTest, TheTickSyncsUpTo300SecondsAfterActivityThenGoesIdle) {
    struct Row {
        qint64 lastChangeAtMs;  // after enableAutoSync; the ticks come at 180 s and 360 s
        bool idleAtSecondTick;
    };
    // At the second tick, 360'000 ms in, a change made at 60'000 is exactly 300'000 ms old and
    // still syncs. One made at 59'999 is 300'001 ms old, and the engine goes idle.
    for (const Row row : {Row{60'000, false}, Row{59'999, true}}) {
        SCOPED_TRACE(row.lastChangeAtMs);
        // Stops what the row before left running, so that both ticks are counted from t0.
        engine.disableAutoSync();
        const qint64 t0 = Clock::nowMs();
        engine.enableAutoSync();
        timers.advance(row.lastChangeAtMs);
        engine.triggerSync();
        engine.runs.clear();
        timers.advance(SyncService::kAutoSyncIntervalMs * 2 - row.lastChangeAtMs);
        // Runs themselves do not count as activity. If the debounced run at 67'999 ms or the tick
        // at 180'000 did, the second row would still be active at 360'000.
        QList<ScriptedEngine::Run> expected{{SyncReason::dataChange, false, t0 + row.lastChangeAtMs + 8'000},
                                            {SyncReason::periodic, false, t0 + 180'000}};
        if (!row.idleAtSecondTick) expected.append({SyncReason::periodic, false, t0 + 360'000});
        EXPECT_EQ(engine.runs, expected);
        EXPECT_EQ(engine.autoSyncActive(), !row.idleAtSecondTick);
        EXPECT_EQ(timers.pendingMs().isEmpty(), row.idleAtSecondTick);
    }
}

// The script throws on the periodic run, and the next tick has to come all the same.
TEST_F(SyncRequestsTest, AFailingPeriodicSyncKeepsTheTickGoing) {
    engine.script = [](ScriptedEngine&, SyncReason reason) -> QCoro::Task<bool> {
        if (reason == SyncReason::periodic) throw std::runtime_error("offline");
        co_return true;
    };
    engine.enableAutoSync();
    engine.runs.clear();
    timers.advance(SyncService::kAutoSyncIntervalMs);
    // Renews the activity time at 180'000 ms. Without it the second tick, 360'000 ms after
    // enabling, would be past the 300 s limit and go idle instead of syncing.
    engine.goActive();
    timers.advance(SyncService::kAutoSyncIntervalMs);
    EXPECT_EQ(engine.reasons(), (QList<SyncReason>{SyncReason::periodic, SyncReason::periodic}));
}

TEST_F(SyncRequestsTest, GoActiveOnlyRecordsTheTimeWhenOffOrAlreadyActive) {
    AppSettings::instance().autoSyncNotifier().setValue(false);
    engine.goActive();
    EXPECT_FALSE(engine.autoSyncActive());
    EXPECT_TRUE(timers.pendingMs().isEmpty());

    AppSettings::instance().autoSyncNotifier().setValue(true);
    engine.enableAutoSync();
    timers.advance(100'000);
    engine.goActive();  // already active: the tick keeps its schedule
    // 100'000 of the 180'000 ms interval have passed, which leaves 80'000; a restarted tick would
    // show 180'000.
    EXPECT_EQ(timers.pendingMs(), QList<qint64>{80'000});

    engine.goIdle();
    engine.runs.clear();
    engine.goActive();
    EXPECT_TRUE(engine.autoSyncActive());
    EXPECT_TRUE(engine.runs.isEmpty());  // the shell requests the resume sync itself
    EXPECT_EQ(timers.pendingMs(), QList<qint64>{SyncService::kAutoSyncIntervalMs});
    timers.advance(SyncService::kAutoSyncIntervalMs);
    EXPECT_EQ(engine.reasons(), QList<SyncReason>{SyncReason::periodic});
}

// No script is set, so the default run really tries for the lock and fails while the backup holds
// it. The same periodic request succeeds once the backup lets go.
TEST_F(SyncRequestsTest, ARequestDuringABackupIsRefusedLoudOnlyWhenManual) {
    TaskLock backup = engine.tryAcquireLock(TaskLockState::backingUp);
    EXPECT_FALSE(await(engine.requestSync(SyncReason::periodic)));
    EXPECT_FALSE(noticeCode());
    EXPECT_FALSE(await(engine.requestSync(SyncReason::manual)));
    EXPECT_EQ(noticeCode(), "taskBusy");
    EXPECT_EQ(engine.lockState(), TaskLockState::backingUp);
    engine.releaseLock(backup);
    EXPECT_TRUE(await(engine.requestSync(SyncReason::periodic)));
}

TEST_F(SyncRequestsTest, TheRealRunHoldsAndFreesTheLock) {
    // A plain SyncService, so the real run is used. It reports false here; the point is that the
    // lock is idle again afterwards and that no notice was raised.
    SyncService plain;
    EXPECT_FALSE(await(plain.requestSync(SyncReason::manual)));
    EXPECT_EQ(plain.lockState(), TaskLockState::idle);
    EXPECT_FALSE(plain.noticeNotifier().value());
}
