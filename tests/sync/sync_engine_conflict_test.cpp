/*
 * Drives the three answers to a sync conflict (keep the local data, take the cloud's, cancel)
 * against a fake cloud and an open guest database, then reads back the epoch, the stored settings,
 * the notifier and the requested runs. The fixture scripts the engine so that a run is only
 * recorded, and puts the notifier on pending before a test starts. An answer starts its manual run
 * without awaiting it, so the tests call settleRuns() before they look at engine.runs. The last
 * two tests turn to the last sync time and to what a profile switch must leave behind.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "models/flash_card.h"
#include "models/review_log.h"
#include "services/account_fixture.h"
#include "services/cloud_fixture.h"
#include "services/profile_manager.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/temp_home.h"
#include "sync/remote_provider.h"
#include "sync_engine_fixture.h"
#include "sync_service_access.h"
#include "utils/api_client_factory.h"

using test_support::await;
using Fault = FakeCloudService::Fault;
using namespace std::chrono_literals;

namespace {

class SyncConflictTest : public ::testing::Test {
protected:
    void SetUp() override {
        await(DatabaseService::init(account_test::kGuest));
        // The conflict dialog's answers only follow a run that found the service ahead.
        engine.script = [](ScriptedEngine&, SyncReason) -> QCoro::Task<bool> { co_return true; };
        engine.conflictNotifier().setValue(SyncConflictState::pending);
    }
    void TearDown() override {
        // Requests caught by a Hold fault are let go first, while the database and the services
        // they may still reach are in place.
        cloud.releaseHeld();
        await(DatabaseService::close());
        account_test::resetServices();
    }

    // The argument is pasted into the SQL text, not bound, so a caller may add a WHERE clause, as
    // the groups check does. Pass fixed strings only.
    qint64 count(const QString& table) {
        return await(DatabaseService::run([table](SqliteDatabase& db) {
            return db.scalar(QStringLiteral("SELECT count(*) FROM ") + table).toLongLong();
        }));
    }
    // The tests rely on a key without a row coming back as an invalid QVariant, which tells "never
    // written" apart from a stored 0.
    QVariant stored(const QString& key) {
        return await(DatabaseService::run([key](SqliteDatabase& db) {
            return db.scalar(QStringLiteral("SELECT value FROM settings WHERE key = ?"), {key});
        }));
    }
    // Gives the profile one of each thing that taking the cloud data has to clear: an extra group,
    // a card, a review log and both sync cursors. A failing ASSERT in here leaves only this
    // helper, not the test that called it.
    void seed() {
        await(DatabaseService::addGroup(QStringLiteral("Verbs")));
        const FlashCard card({.id = QStringLiteral("k1"), .front = QStringLiteral("f"), .back = QStringLiteral("b"),
                              .groupId = kDefaultGroupId});
        await(DatabaseService::addCard(card));
        await(DatabaseService::addReviewLog(ReviewLog({.id = QStringLiteral("l1"), .cardId = QStringLiteral("k1"), .rating = 3,
                                                       .reviewedAt = 1'700'000'000'000, .intervalBefore = 0,
                                                       .intervalAfter = 1, .duration = 4, .isNewCard = true})));
        await(DatabaseService::setSetting(QStringLiteral("last_sync_timestamp"), QVariant::fromValue<qlonglong>(1'700'000'000'000)));
        await(DatabaseService::setSetting(QStringLiteral("logs_pull_cursor_ms"), QVariant::fromValue<qlonglong>(1'700'000'000'001)));
        ASSERT_EQ(count("cards"), 1);
        ASSERT_EQ(count("cardsrecord"), 1);
    }
    void settleRuns() {
        // The manual request of an answer is not awaited; give it its turn.
        QEventLoop loop;
        // This is 20 ms of real time; a run that needed longer would be missed by the checks that
        // follow.
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }

    TempHome home;
    cloud_test::SignedInCloud signedIn{300ms, account_test::kEmail, account_test::kPassword};
    // cloud and uid are taken from signedIn, so they must stay declared after it: members are
    // initialised in the order of declaration.
    FakeCloudService& cloud = signedIn.cloud;
    qint64 uid = signedIn.uid;
    ScriptedEngine engine;
};

}  // namespace

// The epoch goes from 0 to 1 to 2, and the service, the engine and the settings table must agree
// after each answer. The second round starts from resolvedLocal, not pending, so the answer works
// from that state as well.
TEST_F(SyncConflictTest, KeepingLocalDataRaisesTheEpochAndSyncs) {
    for (const qint64 expected : {1, 2}) {
        await(engine.resolveConflictLocal());
        settleRuns();
        EXPECT_EQ(cloud.user(uid)->syncEpoch, expected);
        EXPECT_EQ(engine.localSyncEpoch(), expected);
        EXPECT_EQ(stored("sync_epoch").toLongLong(), expected);
        EXPECT_EQ(engine.conflictNotifier().value(), SyncConflictState::resolvedLocal);
    }
    // runs is not cleared between the rounds, so one manual request from each of them is expected
    // here.
    EXPECT_EQ(engine.reasons(), (QList<SyncReason>{SyncReason::manual, SyncReason::manual}));
}

// The local epoch may rise only once the service has taken the new one. With the PUT failing in
// four ways, the conflict still counts as answered and the manual run is still requested, but the
// epoch stays at 0 on both sides.
TEST_F(SyncConflictTest, KeepingLocalDataWithTheServiceUnreachableStillAnswers) {
    struct Row {
        const char* name;
        Fault fault;
    };
    const Row rows[] = {
        {"500", Fault::answer(500, "{}", -1)},
        {"401", Fault::answer(401, R"({"error":"Unauthorized"})", -1)},
        {"dropped", Fault::of(Fault::Kind::Drop, -1)},
        {"hanging", Fault::of(Fault::Kind::Hold, -1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One fixture serves all the rows, so faults, runs and notifier are set back by hand.
        // Otherwise resolvedLocal left by the row before would satisfy the check, and the run list
        // would grow by one with each row.
        cloud.clearFaults();
        Fault fault = row.fault;
        // Only the PUT below this path is hit; requests with another method or path do not match
        // the fault.
        fault.method = "PUT";
        fault.pathPrefix = QStringLiteral("/v1/u/me");
        cloud.addFault(fault);
        engine.runs.clear();
        engine.conflictNotifier().setValue(SyncConflictState::pending);
        await(engine.resolveConflictLocal());
        settleRuns();
        EXPECT_EQ(engine.conflictNotifier().value(), SyncConflictState::resolvedLocal);
        EXPECT_EQ(engine.reasons(), QList<SyncReason>{SyncReason::manual});
        EXPECT_EQ(cloud.user(uid)->syncEpoch, 0);
        EXPECT_EQ(engine.localSyncEpoch(), 0);
        // A missing row would also read as 0 through toLongLong(), so validity is what proves that
        // nothing was written.
        EXPECT_FALSE(stored("sync_epoch").isValid());
        cloud.releaseHeld();
    }
}

// The epoch is set on the service alone, so the 7 found later in the engine and in the settings
// can only have been fetched by the answer.
TEST_F(SyncConflictTest, TakingTheCloudDataEmptiesTheProfileAndStoresTheServiceEpoch) {
    seed();
    cloud.user(uid)->syncEpoch = 7;
    await(engine.resolveConflictCloud());
    settleRuns();
    EXPECT_EQ(count("cards"), 0);
    EXPECT_EQ(count("cardsrecord"), 0);
    // The default group is left out of the count, so only groups added by the user have to be
    // gone.
    EXPECT_EQ(count(QStringLiteral("groups WHERE id <> '%1'").arg(kDefaultGroupId)), 0);
    // An empty string covers both a deleted row and a row whose value was blanked; either counts
    // as reset.
    EXPECT_TRUE(stored("last_sync_timestamp").toString().isEmpty());
    EXPECT_TRUE(stored("logs_pull_cursor_ms").toString().isEmpty());
    EXPECT_FALSE(engine.lastSyncTime());
    EXPECT_EQ(stored("sync_epoch").toLongLong(), 7);
    EXPECT_EQ(engine.localSyncEpoch(), 7);
    EXPECT_EQ(engine.conflictNotifier().value(), SyncConflictState::resolvedCloud);
    EXPECT_EQ(engine.reasons(), QList<SyncReason>{SyncReason::manual});
}

// The wipe does not depend on reading the epoch. When the GET fails, the cards still go, the
// conflict is resolved and the run requested, but the engine reports epoch 0 and no sync_epoch row
// exists.
TEST_F(SyncConflictTest, TakingTheCloudDataWithTheEpochUnreadableStillAnswers) {
    seed();
    cloud.user(uid)->syncEpoch = 7;
    Fault fault = Fault::answer(500, "{}", -1);
    fault.method = "GET";
    fault.pathPrefix = QStringLiteral("/v1/u/me");
    cloud.addFault(fault);
    await(engine.resolveConflictCloud());
    settleRuns();
    EXPECT_EQ(count("cards"), 0);
    EXPECT_EQ(engine.localSyncEpoch(), 0);
    EXPECT_FALSE(stored("sync_epoch").isValid());
    EXPECT_EQ(engine.conflictNotifier().value(), SyncConflictState::resolvedCloud);
    EXPECT_EQ(engine.reasons(), QList<SyncReason>{SyncReason::manual});
}

// With cardsrecord dropped, the wipe throws and the error reaches the caller. The card and the
// sync timestamp must survive it, the notifier must stay on pending so that the question can be
// answered again, and no run may start on a half-emptied profile.
TEST_F(SyncConflictTest, AFailingLocalWipeLeavesTheConflictPending) {
    seed();
    await(DatabaseService::run([](SqliteDatabase& db) { db.execute(QStringLiteral("DROP TABLE cardsrecord")); }));
    EXPECT_ANY_THROW(await(engine.resolveConflictCloud()));
    settleRuns();
    EXPECT_EQ(engine.conflictNotifier().value(), SyncConflictState::pending);
    EXPECT_EQ(count("cards"), 1);
    EXPECT_EQ(stored("last_sync_timestamp").toLongLong(), 1'700'000'000'000);
    EXPECT_TRUE(engine.runs.isEmpty());
}

// Three things have to go off together: the setting, the engine's active state and the database
// hook. A hook left in place would keep handing data changes to an engine that no longer syncs by
// itself.
TEST_F(SyncConflictTest, CancellingSwitchesAutoSyncOff) {
    AppSettings::instance().autoSyncNotifier().setValue(true);
    engine.enableAutoSync();
    await(engine.cancelSyncConflict());
    EXPECT_FALSE(AppSettings::instance().autoSyncEnabled());
    EXPECT_FALSE(engine.autoSyncActive());
    EXPECT_FALSE(DatabaseService::dataChangedCallback);
    EXPECT_EQ(engine.conflictNotifier().value(), SyncConflictState::cancelled);
}

// The first read finds nothing, yet the second sees the value seeded meanwhile, so an empty result
// must not be remembered. A time stored through the engine then replaces 1'700'000'000'000, and
// the reset clears it for good.
TEST_F(SyncConflictTest, LastSyncTimeComesFromMemoryThenTheStoreAndCanBeReset) {
    EXPECT_FALSE(engine.lastSyncTime());
    seed();
    EXPECT_EQ(engine.lastSyncTime(), 1'700'000'000'000);
    await(SyncServiceTestAccess(&engine).storeLastSyncTime(1'800'000'000'000));
    EXPECT_EQ(engine.lastSyncTime(), 1'800'000'000'000);
    await(engine.resetSyncTimestamp());
    EXPECT_FALSE(engine.lastSyncTime());
}

TEST_F(SyncConflictTest, AProfileSwitchForgetsThePreviousUsersSyncState) {
    // The guest database opened in SetUp is closed and the services are reset before
    // ProfileManager takes over opening databases, then the sign-in is repeated.
    await(DatabaseService::close());
    account_test::resetServices();
    signedIn.signIn();
    ProfileManager& profiles = ProfileManager::instance();
    await(profiles.init());
    await(profiles.switchTo(QStringLiteral("52")));
    // Profile 52 gets a time of its own before 51 gets a later one. After the switch back,
    // 1'750'000'000'000 proves a read from the store of 52, while 1'760'000'000'000 would be a
    // leftover of 51 in memory.
    await(DatabaseService::setLastSyncTimestamp(1'750'000'000'000));
    await(profiles.switchTo(QStringLiteral("51")));
    await(SyncServiceTestAccess(&engine).storeLastSyncTime(1'760'000'000'000));
    await(engine.resolveConflictLocal());
    settleRuns();
    ASSERT_EQ(engine.localSyncEpoch(), 1);
    AppSettings::instance().autoSyncNotifier().setValue(true);
    engine.enableAutoSync();
    // Leaves a debounce outstanding, so the switch happens with auto-sync busy and not at rest.
    engine.triggerSync();

    await(profiles.switchTo(QStringLiteral("52")));
    EXPECT_EQ(engine.lastSyncTime(), 1'750'000'000'000);
    EXPECT_EQ(engine.localSyncEpoch(), 0);
    EXPECT_EQ(engine.conflictNotifier().value(), SyncConflictState::none);
    // Takes the engine's hook out of DatabaseService before the fixture destroys the engine.
    engine.disableAutoSync();
}
