/*
 * Exercises the task lock: who may take it, how a holder lets go of it, and when the watchdog
 * takes it away. A TaskLock handle speaks only for its own holding, so a refused, released or
 * timed-out handle can do nothing to a later holder. Lock time moves through timers.advance(),
 * after which settle() lets the woken coroutines run on.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <stdexcept>

#include "services/cloud_fixture.h"
#include "support/async.h"
#include "sync_engine_fixture.h"
#include "sync_service_access.h"
#include "utils/start_task.h"
#include "utils/timers.h"

using cloud_test::CapturedMessages;

namespace {

// Lets coroutines resumed by fired timers run on.
void settle() {
    QEventLoop loop;
    // A plain Qt timer running in real time; timers.advance() does not drive it.
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

// One lock is followed through a refused second take, a release, a new holding by another task, a
// repeated release and a move, with the observer noting each change of state on the way.
TEST_F(SyncEngineTest, TheLockKeepsTasksApartAndFollowsItsHolder) {
    QList<TaskLockState> seen;
    QObject::connect(&engine.lockStateNotifier(), &ValueNotifier::changed, &engine,
                     [&] { seen.append(engine.lockStateNotifier().value()); });

    TaskLock sync = engine.tryAcquireLock(TaskLockState::syncing);
    ASSERT_TRUE(sync);
    EXPECT_TRUE(sync.isHeld());
    TaskLock import = engine.tryAcquireLock(TaskLockState::importing);
    EXPECT_FALSE(import);
    EXPECT_FALSE(import.isHeld());
    EXPECT_EQ(engine.lockState(), TaskLockState::syncing);
    // A refused take frees nothing when it goes.
    import = TaskLock();
    EXPECT_EQ(engine.lockState(), TaskLockState::syncing);

    engine.releaseLock(sync);
    EXPECT_FALSE(sync.isHeld());
    EXPECT_EQ(engine.lockState(), TaskLockState::idle);
    import = engine.tryAcquireLock(TaskLockState::importing);
    EXPECT_TRUE(import);
    // Releasing twice, or a released handle's destruction, leaves the next holding alone.
    engine.releaseLock(sync);
    EXPECT_EQ(engine.lockState(), TaskLockState::importing);
    {
        // The move passes the holding on, so import no longer holds anything and the closing brace
        // frees the lock through moved.
        TaskLock moved = std::move(import);
        EXPECT_FALSE(import.isHeld());
        EXPECT_TRUE(moved.isHeld());
    }
    EXPECT_EQ(engine.lockState(), TaskLockState::idle);
    // Just four entries: the refused take, the repeated release and the move must not notify.
    EXPECT_EQ(seen, (QList<TaskLockState>{TaskLockState::syncing, TaskLockState::idle, TaskLockState::importing,
                                          TaskLockState::idle}));
    // The type prefix is part of the text; the watchdog's log message contains this very string.
    EXPECT_EQ(toString(TaskLockState::backingUp), "TaskLockState.backingUp");
    EXPECT_EQ(toString(SyncReason::dataChange), "SyncReason.dataChange");
    EXPECT_EQ(toString(SyncConflictState::resolvedCloud), "SyncConflictState.resolvedCloud");
    EXPECT_EQ(toString(SyncStatus::error), "SyncStatus.error");
}

// Both coroutines wake at 0 ms and try for the lock in the same turn. The one started first gets
// it, so the state is exporting and taken is 1. The loser waits its 1000 ms as well, but its empty
// handle frees nothing at the end.
TEST_F(SyncEngineTest, TwoTakersInOneTurnGetOneLock) {
    int taken = 0;
    // The coroutines use the captures after their first suspension, so the lambda has to be a
    // named local that outlives them; a temporary closure would leave them dangling.
    auto taker = [&](TaskLockState state) -> QCoro::Task<void> {
        co_await Timers::wait(0, &engine);
        TaskLock lock = engine.tryAcquireLock(state);
        if (lock) ++taken;
        co_await Timers::wait(1000, &engine);
    };
    startTask(&engine, taker(TaskLockState::exporting));
    startTask(&engine, taker(TaskLockState::importing));
    timers.advance(0);
    settle();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(engine.lockState(), TaskLockState::exporting);
    timers.advance(1000);
    settle();
    EXPECT_EQ(engine.lockState(), TaskLockState::idle);
}

// The exception unwinds the coroutine and destroys its local TaskLock, which is what frees the
// lock. No explicit release is involved, and startTask hands the message to the error callback.
TEST_F(SyncEngineTest, AHolderThatFailsStillReleases) {
    auto failing = [&]() -> QCoro::Task<void> {
        TaskLock lock = engine.tryAcquireLock(TaskLockState::wiping);
        co_await Timers::wait(10, &engine);
        throw std::runtime_error("wipe failed");
    };
    QString failure;
    startTask(&engine, failing(), nullptr, [&](const QString& error) { failure = error; });
    // The lock is already held here, because the coroutine runs up to its first co_await within
    // startTask.
    EXPECT_EQ(engine.lockState(), TaskLockState::wiping);
    timers.advance(10);
    settle();
    EXPECT_EQ(failure, "wipe failed");
    EXPECT_EQ(engine.lockState(), TaskLockState::idle);
}

// The second argument of acquireLockInternal is the silent flag. Both later takes are refused, but
// only the one passing false posts the taskBusy notice, and the backup keeps its lock throughout.
TEST_F(SyncEngineTest, OnlyALoudInternalTakeTellsTheUserTheLockIsBusy) {
    SyncServiceTestAccess access(&engine);
    TaskLock backup = access.acquireLockInternal(TaskLockState::backingUp, true);
    ASSERT_TRUE(backup);
    EXPECT_FALSE(noticeCode());
    EXPECT_FALSE(access.acquireLockInternal(TaskLockState::syncing, true));
    EXPECT_FALSE(noticeCode());
    EXPECT_FALSE(access.acquireLockInternal(TaskLockState::syncing, false));
    EXPECT_EQ(noticeCode(), "taskBusy");
    EXPECT_EQ(engine.lockState(), TaskLockState::backingUp);
}

TEST_F(SyncEngineTest, TheWatchdogDropsASilentHolderWithoutLettingItFreeTheNextOne) {
    CapturedMessages messages;
    TaskLock stuck = engine.tryAcquireLock(TaskLockState::backingUp);
    // The limit is exact: at 899'999 ms the holder still has the lock, one millisecond later it
    // has lost it.
    timers.advance(SyncService::kLockTimeoutMs - 1);
    EXPECT_EQ(engine.lockState(), TaskLockState::backingUp);
    EXPECT_TRUE(stuck.isHeld());
    timers.advance(1);
    EXPECT_EQ(engine.lockState(), TaskLockState::idle);
    EXPECT_EQ(engine.lockStateNotifier().value(), TaskLockState::idle);
    EXPECT_FALSE(stuck.isHeld());
    EXPECT_TRUE(messages.all().contains(
        "[SyncService] Task lock timed out after 0:15:00.000000, forcing release. State was: TaskLockState.backingUp"))
        << messages.all().join('\n').toStdString();

    TaskLock next = engine.tryAcquireLock(TaskLockState::importing);
    ASSERT_TRUE(next);
    engine.releaseLock(stuck);  // the old holder ends late
    stuck.touch();
    EXPECT_EQ(engine.lockState(), TaskLockState::importing);
    EXPECT_TRUE(next.isHeld());
    // The new holding has its own full 900 s.
    timers.advance(SyncService::kLockTimeoutMs - 1);
    EXPECT_EQ(engine.lockState(), TaskLockState::importing);
    timers.advance(1);
    EXPECT_EQ(engine.lockState(), TaskLockState::idle);
}

// A sign of life restarts the watchdog in full. It comes at 899'000 ms, so the lock lasts until
// 1'799'000 ms instead of ending at 900'000. Progress messages and touch() must have the same
// effect, hence the two rounds.
TEST_F(SyncEngineTest, ProgressKeepsTheLockAnother900Seconds) {
    for (const bool byProgress : {true, false}) {
        SCOPED_TRACE(byProgress ? "progress" : "touch");
        TaskLock lock = engine.tryAcquireLock(TaskLockState::syncing);
        timers.advance(899'000);
        if (byProgress) {
            SyncServiceTestAccess(&engine).emitSyncProgress("Upstream done");
        } else {
            lock.touch();
        }
        timers.advance(899'999);
        EXPECT_TRUE(lock.isHeld());
        timers.advance(1);
        EXPECT_FALSE(lock.isHeld());
        EXPECT_EQ(engine.lockState(), TaskLockState::idle);
    }
    // Progress while nobody holds the lock starts no watchdog.
    SyncServiceTestAccess(&engine).emitSyncProgress("Stats...");
    // A watchdog started without a holder would show up as a pending timer.
    EXPECT_TRUE(timers.pendingMs().isEmpty());
}
