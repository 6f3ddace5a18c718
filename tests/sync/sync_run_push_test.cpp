/*
 * Runs one sync per table row against the fake cloud service and checks what the push left in the
 * local profile, in the service and in the engine's diagnostic lines. A row pairs an arrange
 * function, run before the sync, with a check function that gets the failure text and the waits
 * spent on the manual clock. Gtest builds a new fixture for each row, so no row depends on an
 * earlier one. Two plain tests at the end follow tombstones: how they feed the push of the same
 * run, and from when they are asked for.
 */
#include "sync_run_fixture.h"

#include "sync/remote_provider.h"

using test_support::await;

namespace {

// Declared ahead because the row's functions take the test while the test class takes the row as
// its parameter.
class SyncPushTest;

// Each row sets up the profile and the service, runs one sync and checks what it left.
struct PushCase {
    // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::function<void(SyncPushTest&)> arrange;
    // An empty failure means the run returned without throwing. The waits are in milliseconds, in
    // the order they happened.
    std::function<void(SyncPushTest&, const std::optional<QString>& failure, const QList<qint64>& waits)> check;
};

// The rows' lambdas are not members of the fixture, so its protected names have to be made public
// here. A row that needs another helper needs another using line.
class SyncPushTest : public SyncRunTest, public ::testing::WithParamInterface<PushCase> {
public:
    // Reach the fixture's helpers from the rows.
    using SyncRunTest::addCards;
    using SyncRunTest::addLogs;
    using SyncRunTest::cloud;
    using SyncRunTest::engine;
    using SyncRunTest::hasLine;
    using SyncRunTest::lines;
    using SyncRunTest::noticeCode;
    using SyncRunTest::requests;
    using SyncRunTest::result;
    using SyncRunTest::sync;
    using SyncRunTest::uid;
    using SyncRunTest::unsyncedCards;
    using SyncRunTest::unsyncedLogs;
    using SyncRunTest::localCards;
    using SyncRunTest::localLogs;
    using SyncRunTest::cloudLiveCards;
    using SyncRunTest::scalar;
    using SyncRunTest::hasLineStarting;
};

// As a fault's path prefix this also matches kLogsPath, so a POST fault on it that is still active
// catches log pushes too.
const QString kCardsPath = QStringLiteral("/v1/cards");
const QString kLogsPath = QStringLiteral("/v1/cardsrecord");

// A card the profile holds as synced while the service never stored it.
void cardUnknownToService(SyncPushTest& t, const QString& id) {
    // addCards appends an index, so the id "lost" creates the card "lost0", the name the rows then
    // give to addLogs.
    t.addCards(1, id);
    // The canned 200 makes the engine mark the card as synced, while the service itself stores
    // nothing.
    FakeCloudService::Fault swallowed = FakeCloudService::Fault::answer(200, "[]");
    swallowed.method = "POST";
    swallowed.pathPrefix = kCardsPath;
    t.cloud.addFault(swallowed);
    // A failed ASSERT leaves only this helper. The row's arrange function would still go on.
    ASSERT_FALSE(t.sync().has_value());
    t.cloud.clearFaults();
    // The preparing run's requests and lines must not count in the row's own checks.
    t.cloud.clearLog();
    t.lines.clear();
}

const PushCase kCases[] = {
    {"batches_of_500",
     [](SyncPushTest& t) { t.addCards(1234); },
     [](SyncPushTest& t, const auto& failure, const auto&) {
         ASSERT_FALSE(failure.has_value()) << failure->toStdString();
         EXPECT_TRUE(t.result);
         EXPECT_TRUE(t.hasLine("Pushing chunk 1/3 (500 cards)..."));
         EXPECT_TRUE(t.hasLine("Pushing chunk 2/3 (500 cards)..."));
         // 1234 cards make 500 + 500 + 234.
         EXPECT_TRUE(t.hasLine("Pushing chunk 3/3 (234 cards)..."));
         EXPECT_TRUE(t.hasLine("Marked 234 cards as synced"));
         EXPECT_EQ(t.requests("POST", kCardsPath), 3);
         EXPECT_EQ(t.unsyncedCards(), 0);
         EXPECT_EQ(t.cloudLiveCards(), 1234);
         EXPECT_EQ(t.engine.mediaUploads.size(), 1234);
         EXPECT_EQ(t.engine.status(), SyncStatus::success);
         EXPECT_EQ(t.engine.syncCounter().value(), 1);
         EXPECT_TRUE(DatabaseService::getSetting<bool>("cardsrecord_sync_backfill_v1_done", false));
         EXPECT_TRUE(DatabaseService::getSetting<bool>("cardsrecord_sync_backfill_v2_done", false));
         EXPECT_TRUE(DatabaseService::lastSyncTimestamp().has_value());
     }},
    {"card_quota",
     [](SyncPushTest& t) {
         t.addCards(1234);
         // The first batch takes 500 of the 700 places. The second is refused whole, then retried
         // by hundreds: two fit (700 reached), the third is refused, hence the stop at 200/500.
         t.cloud.user(t.uid)->cardLimit = 700;
     },
     [](SyncPushTest& t, const auto& failure, const auto&) {
         ASSERT_FALSE(failure.has_value()) << failure->toStdString();
         // Meeting the card quota while pushing cards is not a failure: the run goes on to its
         // end, returns true and reports the stop through the flag, the notice and the last error.
         EXPECT_TRUE(t.result);
         EXPECT_EQ(t.engine.status(), SyncStatus::success);
         EXPECT_TRUE(t.engine.quotaStop());
         EXPECT_EQ(t.noticeCode(), "cardQuotaFull");
         EXPECT_EQ(t.engine.lastError(), SyncService::kCardQuotaText);
         EXPECT_TRUE(t.hasLine("Quota exceeded for batch 500, retrying with 100..."));
         EXPECT_TRUE(t.hasLine("Quota truly exhausted at sub-chunk 200/500"));
         // The third batch is tried and meets the quota at once.
         EXPECT_TRUE(t.hasLine("Pushing chunk 3/3 (234 cards)..."));
         EXPECT_TRUE(t.hasLine("Quota truly exhausted at sub-chunk 0/234"));
         EXPECT_EQ(t.unsyncedCards(), 1234 - 700);
         EXPECT_EQ(t.cloudLiveCards(), 700);
         // Media of the first batch only.
         EXPECT_EQ(t.engine.mediaUploads.size(), 500);
         EXPECT_TRUE(t.hasLineStarting("============== Sync completed with quota stop"));
     }},
    {"status_500_on_batch_2",
     [](SyncPushTest& t) {
         t.addCards(1234);
         FakeCloudService::Fault f = FakeCloudService::Fault::answer(500, R"({"error":"boom"})");
         f.method = "POST";
         f.pathPrefix = kCardsPath;
         // Lets the first matching request through, so the second batch is the one refused.
         f.after = 1;
         t.cloud.addFault(f);
     },
     [](SyncPushTest& t, const auto& failure, const auto&) {
         ASSERT_TRUE(failure.has_value());
         EXPECT_TRUE(failure->contains("500")) << failure->toStdString();
         EXPECT_EQ(t.engine.status(), SyncStatus::error);
         EXPECT_EQ(t.engine.lastError(), *failure);
         EXPECT_TRUE(t.hasLineStarting("Push FAILED: "));
         // 1234 - 500: a batch is marked as synced as soon as it is accepted, not at the end of
         // the run.
         EXPECT_EQ(t.unsyncedCards(), 734);
         // A failed run records no sync time.
         EXPECT_FALSE(DatabaseService::lastSyncTimestamp().has_value());
         // The next run completes, the service holding each card once.
         ASSERT_FALSE(t.sync().has_value());
         EXPECT_EQ(t.unsyncedCards(), 0);
         EXPECT_EQ(t.cloudLiveCards(), 1234);
         // The whole list, deleted cards included, is no longer than the live ones, so sending
         // again made no duplicates.
         EXPECT_EQ(t.cloud.cards(t.uid).size(), 1234);
     }},
    {"logs_partly_refused",
     [](SyncPushTest& t) {
         // This runs a sync of its own, so it must come before the row's other data, which would
         // otherwise be pushed with it.
         cardUnknownToService(t, "lost");
         t.addCards(1, "known");
         // 450 + 25 + 25 logs fill exactly one batch of 500.
         t.addLogs("known0", 450);
         t.addLogs("lost0", 25);
         t.addLogs("ghost", 25);  // no such card here
     },
     [](SyncPushTest& t, const auto& failure, const auto&) {
         ASSERT_FALSE(failure.has_value()) << failure->toStdString();
         // Logs whose card is missing here too (ghost) are dropped as orphans. Those of lost0
         // stay, because their card exists locally and may still reach the service.
         EXPECT_TRUE(t.hasLine("Server refused 50 logs (card missing in cloud): dropped 25 orphans, 25 stay queued"));
         EXPECT_TRUE(t.hasLine("Push OK: batch 500 logs (accepted=450, total=450)"));
         // The batch was full, so the next one (the 25 queued) was sent too.
         EXPECT_EQ(t.requests("POST", kLogsPath), 2);
         EXPECT_EQ(t.unsyncedLogs(), 25);
         // 500 less the 25 dropped orphans.
         EXPECT_EQ(t.localLogs(), 475);
         EXPECT_EQ(t.cloud.logs(t.uid).size(), 450);
         EXPECT_TRUE(t.hasLine("Total logs pushed: 450"));
     }},
    {"full_batch_nothing_accepted",
     [](SyncPushTest& t) {
         cardUnknownToService(t, "lost");
         t.addLogs("lost0", 600);
     },
     [](SyncPushTest& t, const auto& failure, const auto&) {
         ASSERT_FALSE(failure.has_value()) << failure->toStdString();
         // The batch was full but nothing in it was accepted, so asking for another would fetch
         // the same logs again without end. The push stops after one request.
         EXPECT_EQ(t.requests("POST", kLogsPath), 1);
         EXPECT_EQ(t.unsyncedLogs(), 600);
         EXPECT_TRUE(t.hasLine("Total logs pushed: 0"));
     }},
    {"log_pacing",
     [](SyncPushTest& t) {
         t.addCards(1, "k");
         t.addLogs("k0", 12'000);
     },
     [](SyncPushTest& t, const auto& failure, const auto& waits) {
         ASSERT_FALSE(failure.has_value()) << failure->toStdString();
         // 12,000 logs in batches of 500. Twenty go out at once, then after the wait the last
         // four.
         EXPECT_EQ(t.requests("POST", kLogsPath), 24);
         // The clock stands still between requests: the 21st push waits the whole minute.
         EXPECT_EQ(waits, QList<qint64>{60'000});
         EXPECT_TRUE(t.hasLine("Log push rate limit: waiting 60s..."));
         EXPECT_EQ(t.unsyncedLogs(), 0);
         EXPECT_EQ(t.cloud.logs(t.uid).size(), 12'000);
     }},
    {"rate_limited_three_times",
     [](SyncPushTest& t) {
         t.addCards(1, "k");
         t.addLogs("k0", 10);
         // The last argument is how many requests get this answer.
         FakeCloudService::Fault f = FakeCloudService::Fault::answer(429, R"({"error":"Too many requests"})", 3);
         f.method = "POST";
         f.pathPrefix = kLogsPath;
         t.cloud.addFault(f);
     },
     [](SyncPushTest& t, const auto& failure, const auto& waits) {
         ASSERT_TRUE(failure.has_value());
         // The first two refusals are each followed by a wait. The third ends the run, so there is
         // no third wait.
         EXPECT_EQ(waits, (QList<qint64>{60'000, 60'000}));
         EXPECT_TRUE(t.hasLine("cardsrecord rate limited, backing off 60s (attempt 1)..."));
         EXPECT_TRUE(t.hasLine("cardsrecord rate limited, backing off 60s (attempt 2)..."));
         EXPECT_TRUE(t.hasLineStarting("Push logs FAILED: "));
         EXPECT_EQ(t.engine.status(), SyncStatus::error);
         EXPECT_EQ(t.unsyncedLogs(), 10);
         // Cards go before logs, so the card was already accepted when the logs failed.
         EXPECT_EQ(t.unsyncedCards(), 0);
     }},
    {"rate_limited_twice_then_accepted",
     [](SyncPushTest& t) {
         t.addCards(1, "k");
         t.addLogs("k0", 10);
         // One refusal fewer than in the row above: the third attempt, in the same run, is
         // accepted.
         FakeCloudService::Fault f = FakeCloudService::Fault::answer(429, "{}", 2);
         f.method = "POST";
         f.pathPrefix = kLogsPath;
         t.cloud.addFault(f);
     },
     [](SyncPushTest& t, const auto& failure, const auto& waits) {
         ASSERT_FALSE(failure.has_value()) << failure->toStdString();
         EXPECT_EQ(waits, (QList<qint64>{60'000, 60'000}));
         EXPECT_EQ(t.unsyncedLogs(), 0);
     }},
    {"deletions_answered_404",
     [](SyncPushTest& t) {
         // The cards and the group deleted below were never sent, so the service knows none of
         // them and answers 404.
         t.cloud.switches().notFoundOnUnknownDelete = true;
         t.addCards(3, "gone");
         await(DatabaseService::deleteCards({"gone0", "gone1"}));
         await(DatabaseService::addGroup("Never sent"));
         await(DatabaseService::deleteGroup("Never sent"));
     },
     [](SyncPushTest& t, const auto& failure, const auto&) {
         ASSERT_FALSE(failure.has_value()) << failure->toStdString();
         // A 404 counts as done: one request each, no retry and no failure.
         EXPECT_EQ(t.requests("DELETE", "/v1/cards/batch"), 1);
         EXPECT_EQ(t.requests("DELETE", "/v1/groups"), 1);
         EXPECT_TRUE(t.hasLine("Delete OK: 2 cards removed"));
         EXPECT_TRUE(t.hasLine("Delete OK: 1 groups removed"));
         // Only gone2 is left. The deleted rows themselves are removed once the service has
         // answered.
         EXPECT_EQ(t.localCards(), 1);
         EXPECT_EQ(t.unsyncedCards(), 0);
         EXPECT_EQ(t.scalar("SELECT count(*) FROM groups WHERE synced = 0"), 0);
     }},
};

}  // namespace

TEST_P(SyncPushTest, Run) {
    GetParam().arrange(*this);
    QList<qint64> waits;
    const std::optional<QString> failure = sync(&waits);
    // Runs even if an ASSERT failed in arrange, since that returns only from the lambda.
    GetParam().check(*this, failure, waits);
}

INSTANTIATE_TEST_SUITE_P(Push, SyncPushTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PushCase>& info) { return std::string(info.param.name); });

// Another device deletes a group: the tombstone soft-deletes it here with its cards, and
// the same run sends those deletions on.
TEST_F(SyncRunTest, GroupTombstonePushesItsCardDeletionsInTheSameRun) {
    await(DB::addGroup("Verbs"));
    const QString verbs = *DB::getGroupUuid("Verbs");
    addCards(2, "v", verbs);
    addCards(1, "keep");
    // Everything must be synced first, so that the deletions sent later can only come from the
    // tombstone.
    ASSERT_FALSE(sync().has_value());
    ASSERT_EQ(cloudLiveCards(), 3);
    // Goes straight to the service and leaves the local profile as it was, like a deletion on
    // another device.
    await(RemoteProvider::deleteRemoteGroups({verbs}));
    cloud.clearLog();
    lines.clear();

    ASSERT_FALSE(sync().has_value());
    EXPECT_TRUE(hasLine("Received 0 card tombstones, 1 group tombstones"));
    // The service deleted the group alone (no card tombstones above), so these two deletions
    // originate here.
    EXPECT_TRUE(hasLine("Delete OK: 2 cards removed"));
    EXPECT_EQ(localCards(), 1);
    EXPECT_EQ(cloudLiveCards(), 1);
    EXPECT_FALSE(DB::getGroups().contains("Verbs"));
}

// The first run of a process asks for every tombstone; the next asks from the last sync.
TEST_F(SyncRunTest, TombstonesAreReadFromTheLastSyncOfThisProcess) {
    ASSERT_FALSE(sync().has_value());
    ASSERT_FALSE(sync().has_value());
    QStringList queries;
    for (const auto& r : cloud.requestLog()) {
        if (r.path == "/v1/cardstomb") queries << r.query;
    }
    // One read per run. The ASSERT also guards the indexing below.
    ASSERT_EQ(queries.size(), 2);
    EXPECT_FALSE(queries.at(0).contains("since")) << queries.at(0).toStdString();
    EXPECT_TRUE(queries.at(1).contains("since")) << queries.at(1).toStdString();
}
