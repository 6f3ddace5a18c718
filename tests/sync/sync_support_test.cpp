/*
 * Tests the DatabaseService calls a sync run leans on: reading unsynced rows and marking them,
 * storing downloads, removing cards and orphan logs, merging the service's groups, replaying
 * review logs into schedules, and wiping the profile. A test arranges data through the service or
 * raw SQL, makes the call, then compares what has to agree: the stored rows, the in-memory caches
 * with the search index, and the number of notifications raised. The fixture's `now` and its
 * counter baselines are shared state, so counts are reset just before the step they measure.
 */
#include "services/card_store_fixture.h"

#include <sqlite3.h>

#include <functional>

#include "models/fsrs_scheduler.h"
#include "models/review_log.h"

using test_support::await;

namespace {

using DB = DatabaseService;
constexpr qint64 kDay = 86'400'000;

QStringList logIds(const QList<ReviewLog>& logs) {
    QStringList out;
    for (const ReviewLog& log : logs) out.append(log.id());
    return out;
}

// The rating is an index from 0 to 3; 4 is out of range and used on purpose by a replay test. The
// update time equals the review time, so a mark that stamped the log with the clock would be seen.
ReviewLog makeLog(const QString& id, const QString& cardId, qint64 reviewedAt, qint64 rating = 2, bool synced = false) {
    return ReviewLog({.id = id,
                      .cardId = cardId,
                      .ownerId = QString("00000000"),
                      .rating = rating,
                      .reviewedAt = reviewedAt,
                      .intervalBefore = 0,
                      .intervalAfter = 1,
                      .updatedAt = reviewedAt,
                      .synced = synced,
                      .duration = 5,
                      .isNewCard = false});
}

// Turns the list result into void, so that getUnsyncedCards fits the array of refused calls in the
// closed-database test. The task is taken by value and so lives in this coroutine's frame until it
// ends.
QCoro::Task<void> discard(QCoro::Task<QList<FlashCard>> task) { co_await std::move(task); }

// The schedule the scheduler gives for these ratings, in the order given, from a new card.
Card scheduleOf(const QList<QPair<qint64, int>>& ratings) {
    // The list must not be empty and must be in time order, since nothing here sorts it. The
    // scheduler is built from the current settings, so a change to them between this call and a
    // replay would break the comparison.
    const FSRSScheduler scheduler = FSRSScheduler::fromSettings();
    Card card{.difficulty = 2.5, .due = ratings.first().first};
    for (const auto& [at, rating] : ratings) card = scheduler.process(card, RatingUtil::fromIndex(rating), at);
    return card;
}

class SyncSupportTest : public CardStoreTest {
public:
    // The notifier is static and its value carries over between tests, so the difference from the
    // baseline is what counts.
    qint64 logsRaised() const { return DB::logsNotifier().value() - logs0; }
    void resetAllCounts() {
        resetCounts();
        logs0 = DB::logsNotifier().value();
    }

    // Points into the cache itself, so the pointer is not to be kept across a call that changes
    // the cache; the replay test copies the card instead. Null means not cached. A soft-deleted
    // card that is not yet synced is still found.
    const FlashCard* cached(const QString& id) {
        for (const FlashCard& card : DB::cardsCache()) {
            if (card.id() == id) return &card;
        }
        return nullptr;
    }
    QList<ReviewLog> allLogs() { return await(DB::getAllLogs()); }
    std::optional<ReviewLog> storedLog(const QString& id) {
        for (const ReviewLog& log : allLogs()) {
            if (log.id() == id) return log;
        }
        return std::nullopt;
    }

    QVariant cell(const QString& sql, const QVariantList& params = {}) {
        return onDb([sql, params](SqliteDatabase& db) { return db.scalar(sql, params); });
    }
    // A null cell reads as 0, so a check against 0 does not show by itself that a value is there.
    qint64 count(const QString& sql, const QVariantList& params = {}) { return cell(sql, params).toLongLong(); }

    void addCards(const QList<FlashCard>& cards) { await(DB::addCardsBulk(cards)); }

    qint64 logs0 = DB::logsNotifier().value();
};

TEST_F(SyncSupportTest, UnsyncedLogsComeOutInUploadBatchesWithMarksBetween) {
    addCards({makeCard("front", "back", kDefaultGroupId, QString("c1"))});
    QList<ReviewLog> logs;
    // The times fall as i rises, so list order and time order are opposite: a batch sorted from
    // oldest to newest would fail the comparison below. i = 0, 13, 26 up to 1287 are synced, 100
    // of 1300, which leaves 1200.
    for (int i = 0; i < 1300; ++i) {
        // Every 13th log is already synced and never handed out.
        logs.append(makeLog(QString("l%1").arg(i, 4, 10, QChar('0')), "c1", now - i, 2, i % 13 == 0));
    }
    await(DB::bulkUpsertLogs(logs));
    QStringList unsyncedInOrder;
    for (const ReviewLog& log : logs) {
        if (!log.synced()) unsyncedInOrder.append(log.id());
    }
    ASSERT_EQ(unsyncedInOrder.size(), 1200);

    // Fewer parameters per statement than a batch holds: each mark takes several statements.
    onDb([](SqliteDatabase& db) { sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 120); });

    resetAllCounts();
    // A batch holds at most 500: 1200 gives 500, 500 and 200, and the last call finds nothing.
    // With the limit of 120 parameters, marking 500 ids needs at least five statements, as four
    // reach only 480.
    const qsizetype expected[] = {500, 500, 200, 0};
    qsizetype handedOut = 0;
    for (const qsizetype size : expected) {
        // A log stays in the queue until it is marked, so the next batch starts where the marked
        // one ended: in the third round `handedOut` is 1000 and the expected ids are mid(1000,
        // 200).
        const QList<ReviewLog> batch = await(DB::getUnsyncedLogs());
        ASSERT_EQ(batch.size(), size);
        EXPECT_EQ(logIds(batch), unsyncedInOrder.mid(handedOut, size));
        await(DB::markLogsAsSynced(logIds(batch)));
        handedOut += size;
        EXPECT_EQ(count("SELECT count(*) FROM cardsrecord WHERE synced = 0"), 1200 - handedOut);
    }
    EXPECT_EQ(logsRaised(), 0);
    // Marking keeps every other field, and the logs keep their order.
    EXPECT_EQ(storedLog("l0005")->updatedAt(), logs.at(5).updatedAt());
    EXPECT_EQ(logIds(allLogs()), logIds(logs));

    // Unknown ids change nothing; an empty list needs no database at all.
    await(DB::markLogsAsSynced({"nope"}));
    await(DB::markCardsAsSynced({"nope"}));
    EXPECT_EQ(allLogs().size(), 1300);
    // With the database closed, an empty list returns without an error, while a single id throws
    // StateError. Closing also drops the lowered parameter limit, which belongs to the connection.
    await(DB::close());
    await(DB::markLogsAsSynced({}));
    await(DB::markCardsAsSynced({}));
    EXPECT_THROW(await(DB::markLogsAsSynced({"l0001"})), StateError);
    open();
}

TEST_F(SyncSupportTest, UnsyncedCardsAndGroupsAndTheirMarks) {
    const QString verbs = await(DB::getOrCreateGroup("Verbs"));
    // One card to upload, one that gets soft-deleted and one that gets marked: the deletion has to
    // be uploaded too, so "gone" is expected in the list and "done" is not.
    addCards({makeCard("live", "b", verbs, QString("live")), makeCard("gone", "b", kDefaultGroupId, QString("gone")),
              makeCard("done", "b", kDefaultGroupId, QString("done"))});
    await(DB::markCardsAsSynced({"done"}));
    await(DB::deleteCard("gone"));
    // A row of another owner, and a synced row the cache does not hold.
    onDb([](SqliteDatabase& db) {
        // Written past the service with synced = 0, so the cache knows neither row. "hidden" has
        // this owner's id and is reported as unsynced; "other" belongs to owner 42 and is left
        // out.
        db.execute("INSERT INTO cards (id, owner_id, front, back, group_id, next_review, created_at, updated_at, synced) "
                   "VALUES ('other', '42', 'f', 'b', ?, 0, 0, 0, 0), ('hidden', '00000000', 'f', 'b', ?, 0, 0, 0, 0)",
                   {kDefaultGroupId, kDefaultGroupId});
    });

    QStringList unsynced;
    for (const FlashCard& card : await(DB::getUnsyncedCards())) {
        unsynced.append(card.id());
        // Read without group names.
        EXPECT_EQ(card.group(), "Default");
    }
    unsynced.sort();
    EXPECT_EQ(unsynced, (QStringList{"gone", "hidden", "live"}));

    // A row without a cached card: only the row changes.
    resetAllCounts();
    await(DB::markCardsAsSynced({"hidden", "live"}));
    EXPECT_EQ(count("SELECT synced FROM cards WHERE id = 'hidden'"), 1);
    EXPECT_EQ(cached("hidden"), nullptr);
    EXPECT_TRUE(cached("live")->synced());
    // The mark leaves the card's own time alone; a new time would look like an edit.
    EXPECT_EQ(cached("live")->updatedAt(), now);
    EXPECT_EQ(cardsRaised(), 0);
    EXPECT_EQ(callbacks, 0);

    const QList<QVariantMap> groups = await(DB::getAllUnsyncedGroupsData());
    ASSERT_EQ(groups.size(), 2);  // "Default" and "Verbs", both new
    for (const QVariantMap& group : groups) {
        EXPECT_EQ(group.keys(), (QStringList{"deleted_at", "id", "name", "updated_at"}));
        EXPECT_TRUE(group.value("deleted_at").isNull());
    }
    // The clock moves so that the stamp shows: marking a group writes the time of the mark to the
    // row and the cache, unlike marking a card. The unknown id in the list is ignored.
    now += 5000;
    await(DB::markGroupsAsSyncedByUuids({verbs, "unknown"}));
    EXPECT_EQ(count("SELECT updated_at FROM groups WHERE id = ?", {verbs}), now);
    EXPECT_EQ(count("SELECT synced FROM groups WHERE id = ?", {verbs}), 1);
    EXPECT_EQ(DB::groupUpdatedAt().value("Verbs"), now);
    EXPECT_EQ(groupsRaised(), 0);
    ASSERT_EQ(await(DB::getAllUnsyncedGroupsData()).size(), 1);

    // The three resets.
    await(DB::resetAllSyncStatus());
    EXPECT_EQ(count("SELECT count(*) FROM cards WHERE synced = 1"), 0);
    for (const FlashCard& card : DB::cardsCache()) EXPECT_FALSE(card.synced()) << card.id().toStdString();
    await(DB::resetGroupsSyncStatus());
    EXPECT_EQ(count("SELECT count(*) FROM groups WHERE synced = 1"), 0);
    await(DB::bulkUpsertLogs({makeLog("a", "live", now, 2, true), makeLog("b", "live", now, 3, true)}));
    await(DB::resetLogsSyncStatus());
    EXPECT_EQ(count("SELECT count(*) FROM cardsrecord WHERE synced = 1"), 0);
    EXPECT_FALSE(storedLog("a")->synced());
    EXPECT_FALSE(storedLog("b")->synced());
    EXPECT_EQ(cardsRaised(), 0);
    EXPECT_EQ(logsRaised(), 1);  // the upsert only
}

// A new rating starts with ranked = 0 and markLogsAsRanked sets it; writing a log again has to
// carry the existing flag over instead of setting a fresh one. "a" shows this for a ranked log,
// "b" for an unranked one, and "d" is a log first seen in a bulk upsert.
TEST_F(SyncSupportTest, RankedFlagsFollowTheRankingUploadAndSurviveRewrites) {
    addCards({makeCard("front", "back", kDefaultGroupId, QString("c1"))});
    // Ratings of this device start uncounted.
    for (const char* id : {"a", "b", "c"}) await(DB::addReviewLog(makeLog(id, "c1", now)));
    // The inner query sorts the ids before they are joined. With no ranked row group_concat gives
    // NULL, which reads as an empty string.
    const auto rankedIds = [this] {
        return cell("SELECT group_concat(id) FROM (SELECT id FROM cardsrecord WHERE ranked = 1 ORDER BY id)").toString();
    };
    EXPECT_EQ(rankedIds(), "");
    await(DB::markLogsAsRanked({"a", "nope"}));
    EXPECT_EQ(rankedIds(), "a");
    // Written again, a log keeps its flag either way: counted once, and never lost.
    await(DB::addReviewLog(makeLog("a", "c1", now, 3)));
    await(DB::addReviewLog(makeLog("b", "c1", now, 3)));
    await(DB::bulkUpsertLogs({makeLog("b", "c1", now, 4)}));
    EXPECT_EQ(rankedIds(), "a");
    // Imported logs were not rated here: they arrive counted.
    await(DB::bulkUpsertLogs({makeLog("d", "c1", now)}));
    EXPECT_EQ(rankedIds(), "a,d");
    await(DB::markAllLogsRanked());
    EXPECT_EQ(rankedIds(), "a,b,c,d");
    await(DB::addReviewLog(makeLog("c", "c1", now, 1)));
    EXPECT_EQ(rankedIds(), "a,b,c,d");
}

TEST_F(SyncSupportTest, DownloadedCardsAndLogsReplaceRowsCacheAndIndex) {
    addCards({makeCard("old front", "old back", kDefaultGroupId, QString("c1")),
              makeCard("other", "card", kDefaultGroupId, QString("c2"))});
    const QString verbs = await(DB::getOrCreateGroup("Verbs"));
    resetAllCounts();
    // The blanks around " new front " are trimmed before storage, and a card naming an unknown
    // group is still accepted. Both cards go in with one notification, and `callbacks` stays at 0.
    now += 1000;
    await(DB::bulkUpsertCards({makeCard(" new front ", "new back", verbs, QString("c1")),
                               makeCard("fresh", "card", "no-such-group", QString("c3"))}));
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(count("SELECT count(*) FROM cards"), 3);
    EXPECT_EQ(cell("SELECT front FROM cards WHERE id = 'c1'").toString(), "new front");
    ASSERT_TRUE(cached("c1"));
    EXPECT_EQ(cached("c1")->front(), "new front");
    EXPECT_EQ(cached("c1")->group(), "Verbs");
    EXPECT_EQ(DB::cardsCache().size(), 3);
    EXPECT_EQ(ftsRows("c1"), 1);
    EXPECT_TRUE(search("old").isEmpty());
    EXPECT_EQ(search("new"), QStringList{"c1"});
    EXPECT_EQ(search("verbs"), QStringList{"c1"});
    EXPECT_EQ(search("fresh"), QStringList{"c3"});

    // Logs: one replaced, one new; the replaced one keeps its place, the new one comes last.
    await(DB::bulkUpsertLogs({makeLog("a", "c1", now - kDay), makeLog("b", "c1", now - kDay)}));
    resetAllCounts();
    // Rating 0 is a real rating, so it has to replace the 2 stored before and not be taken for a
    // missing value.
    await(DB::bulkUpsertLogs({makeLog("b", "c1", now, 0, true), makeLog("c", "c2", now, 3, true)}));
    EXPECT_EQ(logsRaised(), 1);
    EXPECT_EQ(logIds(allLogs()), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(storedLog("b")->rating(), 0);
    EXPECT_TRUE(storedLog("b")->synced());
    EXPECT_EQ(count("SELECT rating FROM cardsrecord WHERE id = 'b'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM cardsrecord"), 3);

    // An empty download still tells the listeners, and writes nothing.
    resetAllCounts();
    await(DB::bulkUpsertLogs({}));
    await(DB::bulkUpsertCards({}));
    EXPECT_EQ(logsRaised(), 1);
    EXPECT_EQ(cardsRaised(), 0);
    EXPECT_EQ(count("SELECT count(*) FROM cardsrecord"), 3);
}

TEST_F(SyncSupportTest, RemovingCardsForGoodAndPruningOrphanLogs) {
    // Four cards for four outcomes: "keep" has a log and stays, "drop" goes with two logs, "bare"
    // has none, and "soft" is deleted but cached. o1 and o2 belong to a card that does not exist.
    addCards({makeCard("keep", "b", kDefaultGroupId, QString("keep")), makeCard("drop", "b", kDefaultGroupId, QString("drop")),
              makeCard("bare", "b", kDefaultGroupId, QString("bare")), makeCard("soft", "b", kDefaultGroupId, QString("soft"))});
    await(DB::deleteCard("soft"));  // soft-deleted, not yet synced: still cached
    await(DB::bulkUpsertLogs({makeLog("k1", "keep", now), makeLog("d1", "drop", now), makeLog("d2", "drop", now),
                              makeLog("s1", "soft", now), makeLog("o1", "missing", now), makeLog("o2", "missing", now)}));

    await(DB::markLogsAsSynced({"k1"}));
    // Without the full-text index the search uses text held next to the cache. Running it before
    // the removal makes sure that text exists, so that the same search afterwards would expose a
    // copy that had not been brought up to date.
    DB::setFtsAvailableForTesting(false);
    EXPECT_EQ(search("bare"), QStringList{"bare"});  // the cache now keeps lower-cased sides too
    DB::setFtsAvailableForTesting(true);

    resetAllCounts();
    await(DB::removeCardPermanently("drop"));
    EXPECT_EQ(count("SELECT count(*) FROM cards WHERE id = 'drop'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM cardsrecord WHERE card_id = 'drop'"), 0);
    EXPECT_EQ(ftsRows("drop"), 0);
    EXPECT_EQ(cached("drop"), nullptr);
    // d1 and d2 went with their card, and one notification covers both; the orphans of "missing"
    // stay until they are pruned.
    EXPECT_EQ(logIds(allLogs()), (QStringList{"k1", "s1", "o1", "o2"}));
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(logsRaised(), 1);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(search("keep"), QStringList{"keep"});
    // Substring searches and look-ups by id still find the right cards and logs.
    DB::setFtsAvailableForTesting(false);
    EXPECT_EQ(search("bare"), QStringList{"bare"});
    DB::setFtsAvailableForTesting(true);
    await(DB::markCardsAsSynced({"bare"}));
    EXPECT_TRUE(cached("bare")->synced());
    EXPECT_FALSE(cached("keep")->synced());
    await(DB::markLogsAsSynced({"o1"}));
    EXPECT_TRUE(storedLog("o1")->synced());
    EXPECT_FALSE(storedLog("o2")->synced());
    EXPECT_FALSE(storedLog("s1")->synced());

    // A card without logs raises only the card counter.
    resetAllCounts();
    await(DB::removeCardPermanently("bare"));
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(logsRaised(), 0);
    // Removals commit without an fsync of their own; every later commit waits for the disk
    // again, also after a removal that failed.
    EXPECT_EQ(count("PRAGMA synchronous"), 2);
    // Renaming the table makes the removal fail inside SQLite. The name is put back before the
    // checks, which then show the setting at 2 (FULL) again and the log of "keep" still there, so
    // the failed removal took nothing with it.
    onDb([](SqliteDatabase& db) { db.exec("ALTER TABLE cards RENAME TO cards_gone"); });
    EXPECT_THROW(await(DB::removeCardPermanently("keep")), QuibbetError);
    onDb([](SqliteDatabase& db) { db.exec("ALTER TABLE cards_gone RENAME TO cards"); });
    EXPECT_EQ(count("PRAGMA synchronous"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM cardsrecord WHERE card_id = 'keep'"), 1);

    // Logs whose card is still cached (live or soft-deleted) stay queued; unknown ids are ignored.
    resetAllCounts();
    EXPECT_EQ(await(DB::pruneOrphanLogs({"k1", "s1", "nope"})), 0);
    EXPECT_EQ(logsRaised(), 0);
    // k1 still has its card, and o2 is listed twice but counted once, so the result is 2.
    EXPECT_EQ(await(DB::pruneOrphanLogs({"k1", "o1", "o2", "o2"})), 2);
    EXPECT_EQ(logsRaised(), 1);
    EXPECT_EQ(logIds(allLogs()), (QStringList{"k1", "s1"}));
    EXPECT_EQ(count("SELECT count(*) FROM cardsrecord"), 2);
}

// ---- Groups sent by the service ----

struct GroupCase {
    // Also becomes part of the test's name, so it must be unique and hold just letters, digits or
    // underscores.
    const char* name;
    std::function<void(SyncSupportTest&)> run;
};

// GoogleTest finds this by argument-dependent look-up and prints the name; without it a failure
// would show the raw bytes of the struct.
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class RemoteGroupTest : public SyncSupportTest, public ::testing::WithParamInterface<GroupCase> {};

// A row of "r", which sorts after the hex digits: a group with this id is the higher of two twins
// when the local id is made of hex digits.
const QString kRemote = QStringLiteral("rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr");

// A case calls upsertGroupsFromRemote with one list of rows, after giving the group a local past
// where it needs one. The rules they pin down: the id identifies a group, the name is a second key
// that two live groups cannot share, and a row that cannot be used does not stop the rest.
const GroupCase kGroupCases[] = {
    {"LiveRowIsStoredSyncedAndListed",
     [](SyncSupportTest& t) {
         // The name is trimmed, the service's time is kept, and the group arrives synced, so it is
         // not uploaded again.
         await(DB::upsertGroupsFromRemote({{{"id", kRemote}, {"name", "  Nouns "}, {"updated_at", 1234}}}));
         EXPECT_EQ(t.count("SELECT synced FROM groups WHERE id = ?", {kRemote}), 1);
         EXPECT_EQ(t.count("SELECT updated_at FROM groups WHERE id = ?", {kRemote}), 1234);
         EXPECT_EQ(DB::getGroupUuid("Nouns"), kRemote);
         EXPECT_EQ(DB::groupOrder(), (QStringList{"Default", "Nouns"}));
         EXPECT_TRUE(DB::getGroups().contains("Nouns"));
         EXPECT_EQ(t.groupsRaised(), 1);
     }},
    {"TextTimesAreParsedOrReplacedByNow",
     [](SyncSupportTest& t) {
         await(DB::upsertGroupsFromRemote({{{"id", "g1"}, {"name", "A"}, {"updated_at", "2024-01-02T03:04:05.678Z"}},
                                           {{"id", "g2"}, {"name", "B"}, {"updated_at", "yesterday"}}}));
         // 2024-01-02 begins at 1704153600 s; 3 h 4 min 5 s add 11045 s, and .678 gives
         // 1704164645678 ms. Text that cannot be read as a time falls back to the clock.
         EXPECT_EQ(t.count("SELECT updated_at FROM groups WHERE id = 'g1'"), 1704164645678);
         EXPECT_EQ(t.count("SELECT updated_at FROM groups WHERE id = 'g2'"), t.now);
     }},
    {"UnusableRowsAreSkipped",
     [](SyncSupportTest& t) {
         await(DB::upsertGroupsFromRemote({{{"id", "g1"}, {"name", " \t "}},
                                           {{"name", "No id"}},
                                           {{"id", "g3"}, {"name", QVariant()}}}));
         EXPECT_EQ(t.count("SELECT count(*) FROM groups"), 1);
         EXPECT_EQ(t.groupsRaised(), 1);  // the list was not empty
     }},
    // The deleted row of another device's group of the same name (a twin joined into this
    // one) leaves the name with the live group that bears it.
    {"DeletedRowForAnUnknownGroupLeavesTheNameToTheLiveGroup",
     [](SyncSupportTest& t) {
         const QString local = await(DB::getOrCreateGroup("Verbs"));
         t.resetCounts();
         await(DB::upsertGroupsFromRemote({{{"id", kRemote}, {"name", "Verbs"}, {"deleted_at", "2024-01-01"}}}));
         // The id goes into the deleted set without a row of its own, and the name still leads to
         // the local group.
         EXPECT_EQ(t.count("SELECT count(*) FROM groups WHERE id = ?", {kRemote}), 0);
         EXPECT_EQ(DB::getGroupUuid("Verbs"), local);
         EXPECT_TRUE(DB::deletedGroupUuids().contains(kRemote));
         EXPECT_EQ(t.count("SELECT count(*) FROM groups WHERE id = ? AND deleted_at IS NULL", {local}), 1);
         EXPECT_EQ(t.groupsRaised(), 1);
     }},
    // Two live groups of one name: every device keeps the one with the lower id.
    {"ALiveTwinWithALowerIdTakesTheLocalGroupsCards",
     [](SyncSupportTest& t) {
         const QString local = await(DB::getOrCreateGroup("Verbs"));
         await(
             DB::bulkUpsertCards({FlashCard({.id = "v1", .front = "go", .back = "went", .groupId = local})}));
         // Set to synced by hand, so that synced = 0 further down can come from the merge alone.
         await(DB::run([](SqliteDatabase& db) { db.execute("UPDATE cards SET synced = 1"); }));
         const QString lower = QStringLiteral("00000000000000000000000000000001");
         await(DB::upsertGroupsFromRemote({{{"id", lower}, {"name", "Verbs"}, {"updated_at", 5}}}));
         EXPECT_EQ(DB::getGroupUuid("Verbs"), lower);
         // The group with the higher id is soft-deleted and queued, and so is the moved card: v1
         // now points to the lower id, and both changes still have to reach the service.
         EXPECT_EQ(
             t.count("SELECT count(*) FROM groups WHERE id = ? AND deleted_at IS NOT NULL AND synced = 0",
                     {local}),
             1);
         EXPECT_EQ(
             t.count("SELECT count(*) FROM cards WHERE id = 'v1' AND group_id = ? AND synced = 0", {lower}),
             1);
         EXPECT_EQ(DB::getGroups().count("Verbs"), 1);
         EXPECT_TRUE(DB::deletedGroupUuids().contains(local));
     }},
    {"ALiveTwinWithAHigherIdIsNotTaken",
     [](SyncSupportTest& t) {
         const QString local = await(DB::getOrCreateGroup("Verbs"));
         await(DB::upsertGroupsFromRemote({{{"id", kRemote}, {"name", "Verbs"}, {"updated_at", 5}}}));
         EXPECT_EQ(DB::getGroupUuid("Verbs"), local);
         // The row is dropped without a trace in the table; the local group, having the lower id,
         // keeps the name.
         EXPECT_EQ(t.count("SELECT count(*) FROM groups WHERE id = ?", {kRemote}), 0);
         EXPECT_EQ(t.count("SELECT count(*) FROM groups WHERE id = ? AND deleted_at IS NULL", {local}), 1);
     }},
    {"DeletedRowDeletesTheLocalGroup",
     [](SyncSupportTest& t) {
         const QString local = await(DB::getOrCreateGroup("Verbs"));
         t.now += 1000;
         await(DB::upsertGroupsFromRemote({{{"id", local}, {"name", "Verbs"}, {"deleted_at", 1}}}));
         // What counts is that deleted_at is set: the 1 in the row is not stored, the local clock
         // is. synced is 1, as the service already knows of the deletion.
         EXPECT_EQ(t.count("SELECT deleted_at FROM groups WHERE id = ?", {local}), t.now);
         EXPECT_EQ(t.count("SELECT updated_at FROM groups WHERE id = ?", {local}), t.now);
         EXPECT_EQ(t.count("SELECT synced FROM groups WHERE id = ?", {local}), 1);
         EXPECT_FALSE(DB::getGroups().contains("Verbs"));
         EXPECT_EQ(DB::getGroupNameByUuid(local), "Default");
     }},
    {"LiveRowRevivesAGroupHeldAsDeleted",
     [](SyncSupportTest& t) {
         const QString local = await(DB::getOrCreateGroup("Verbs"));
         await(DB::deleteGroup("Verbs"));
         ASSERT_FALSE(DB::getGroups().contains("Verbs"));
         await(DB::upsertGroupsFromRemote({{{"id", local}, {"name", "Verbs"}, {"deleted_at", QVariant()}}}));
         EXPECT_TRUE(DB::getGroups().contains("Verbs"));
         EXPECT_FALSE(DB::deletedGroupUuids().contains(local));
         EXPECT_TRUE(DB::groupOrder().contains("Verbs"));
         EXPECT_EQ(t.count("SELECT count(*) FROM groups WHERE id = ? AND deleted_at IS NULL AND synced = 1", {local}), 1);
     }},
    {"ServiceRowOverwritesAnUnsyncedRename",
     [](SyncSupportTest& t) {
         const QString local = await(DB::getOrCreateGroup("Verbs"));
         await(DB::renameGroup("Verbs", "Local name"));
         // The row carries the time 5 and still replaces the rename, which had not been uploaded.
         await(DB::upsertGroupsFromRemote({{{"id", local}, {"name", "Cloud name"}, {"updated_at", 5}}}));
         EXPECT_EQ(t.cell("SELECT name FROM groups WHERE id = ?", {local}).toString(), "Cloud name");
         EXPECT_EQ(DB::getGroupNameByUuid(local), "Cloud name");
         EXPECT_EQ(DB::getGroupUuid("Cloud name"), local);
     }},
    {"BadTimeSkipsOnlyThatRow",
     [](SyncSupportTest& t) {
         // A real number as time spoils its row, unlike the unreadable text above that falls back
         // to the clock; a row with no time at all is accepted.
         await(DB::upsertGroupsFromRemote({{{"id", "g1"}, {"name", "First"}},
                                           {{"id", "g2"}, {"name", "Second"}, {"updated_at", 1.5}},
                                           {{"id", "g3"}, {"name", "Third"}}}));
         EXPECT_EQ(DB::getGroupUuid("First"), QString("g1"));
         EXPECT_EQ(DB::getGroupUuid("Third"), QString("g3"));
         EXPECT_EQ(t.count("SELECT count(*) FROM groups WHERE id = 'g2'"), 0);
         EXPECT_EQ(t.groupsRaised(), 1);
     }},
};

TEST_P(RemoteGroupTest, Upsert) {
    // Counted from here, so a case that creates a local group first has that in its count unless
    // it resets again.
    resetAllCounts();
    GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteGroupTest, ::testing::ValuesIn(kGroupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Replay of the review logs ----

TEST_F(SyncSupportTest, ReplayWritesExactlyTheSchedulersOutput) {
    const qint64 t0 = now - 40 * kDay;
    const QList<QPair<qint64, int>> ratingsA = {{t0, 2}, {t0 + 3 * kDay, 0}, {t0 + 4 * kDay, 2}, {t0 + 20 * kDay, 3}};
    const Card expectedA = scheduleOf(ratingsA);
    const Card expectedB = scheduleOf({{t0 + kDay, 1}});
    // "near" already holds its replayed schedule, off by 0.0005 in stability and difficulty.
    const Card expectedNear = scheduleOf({{t0, 2}, {t0 + 5 * kDay, 2}});
    const FlashCard near = makeCard("near", "b", kDefaultGroupId, QString("near"))
                               .copyWith({.reps = expectedNear.reps,
                                          .stability = expectedNear.stability + 0.0005,
                                          .difficulty = expectedNear.difficulty - 0.0005,
                                          .elapsedDays = expectedNear.elapsedDays,
                                          .scheduledDays = expectedNear.scheduledDays,
                                          .lapses = expectedNear.lapses,
                                          .state = expectedNear.state,
                                          .nextReview = expectedNear.due,
                                          .lastReview = expectedNear.lastReview});
    addCards({makeCard("a", "b", kDefaultGroupId, QString("a")), makeCard("b", "b", kDefaultGroupId, QString("b")),
              near, makeCard("bare", "b", kDefaultGroupId, QString("bare")),
              makeCard("dead", "b", kDefaultGroupId, QString("dead"))});
    // "a" is marked synced and "b" is not, so the checks below can show that the replay keeps
    // either state.
    await(DB::markCardsAsSynced({"a", "near", "bare"}));
    await(DB::deleteCard("dead"));
    // Logs out of time order, interleaved across cards.
    await(DB::bulkUpsertLogs({makeLog("a4", "a", t0 + 20 * kDay, 3), makeLog("b1", "b", t0 + kDay, 1),
                              makeLog("a2", "a", t0 + 3 * kDay, 0), makeLog("a1", "a", t0, 2),
                              makeLog("n2", "near", t0 + 5 * kDay, 2), makeLog("a3", "a", t0 + 4 * kDay, 2),
                              makeLog("n1", "near", t0, 2), makeLog("d1", "dead", t0, 3)}));
    const FlashCard deadBefore = *cached("dead");
    const FlashCard nearBefore = *cached("near");
    // The cards were written at the old `now`; with the clock 1000 ms on, a replay that stamped
    // the time would leave `written` and not `written - 1000`.
    const qint64 written = now + 1000;
    now = written;

    resetAllCounts();
    DB::syncInProgress = true;
    await(DB::recalculateAllCardsFromLogs(std::nullopt));
    DB::syncInProgress = false;

    // EXPECT_DOUBLE_EQ allows 4 units in the last place, far less than the 0.0005 that "near" is
    // off, so a rewritten card must hold the scheduler's own result.
    const auto expectSchedule = [](const FlashCard& card, const Card& expected) {
        EXPECT_EQ(card.state(), expected.state);
        EXPECT_DOUBLE_EQ(card.stability(), expected.stability);
        EXPECT_DOUBLE_EQ(card.difficulty(), expected.difficulty);
        EXPECT_EQ(card.reps(), expected.reps);
        EXPECT_EQ(card.lapses(), expected.lapses);
        EXPECT_EQ(card.elapsedDays(), expected.elapsedDays);
        EXPECT_EQ(card.scheduledDays(), expected.scheduledDays);
        EXPECT_EQ(card.nextReview(), expected.due);
        EXPECT_EQ(card.lastReview(), expected.lastReview);
    };
    // The stored row and the cache agree with the scheduler.
    const FlashCard a = *await(DB::getCard("a"));
    expectSchedule(a, expectedA);
    expectSchedule(*cached("b"), expectedB);
    const auto stored = await(DB::fetchCardsByIds({"a"}));
    ASSERT_EQ(stored.size(), 1);
    expectSchedule(stored.first(), expectedA);
    // A derived schedule is no edit: the time and the synced state stay as they were.
    EXPECT_TRUE(a.synced());
    EXPECT_EQ(a.updatedAt(), written - 1000);
    EXPECT_EQ(count("SELECT synced FROM cards WHERE id = 'a'"), 1);
    EXPECT_FALSE(cached("b")->synced());
    // Within the tolerance, without logs, or deleted: not written.
    EXPECT_EQ(cached("near")->updatedAt(), nearBefore.updatedAt());
    EXPECT_DOUBLE_EQ(cached("near")->stability(), nearBefore.stability());
    EXPECT_TRUE(cached("near")->synced());
    EXPECT_EQ(cached("bare")->updatedAt(), written - 1000);
    EXPECT_EQ(cached("dead")->updatedAt(), deadBefore.updatedAt());
    // Its log d1 is in the table, but a soft-deleted card is left out of the replay.
    EXPECT_EQ(cached("dead")->reps(), 0);
    // The rewrites are written together: listeners hear of them once.
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(callbacks, 0);

    // A set selects only its cards; a second run over settled cards writes nothing.
    resetAllCounts();
    await(DB::bulkUpsertLogs({makeLog("b2", "b", t0 + 9 * kDay, 2)}));
    // "a" already holds its schedule, so nothing is written, and "b" keeps 1 rep although b2 has
    // just arrived; the second set takes in "b", and its two logs give 2.
    await(DB::recalculateAllCardsFromLogs(QSet<QString>{"a"}));
    EXPECT_EQ(cardsRaised(), 0);
    EXPECT_EQ(cached("b")->reps(), 1);
    await(DB::recalculateAllCardsFromLogs(QSet<QString>{"b", "dead"}));
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(cached("b")->reps(), 2);
    EXPECT_EQ(cached("dead")->reps(), 0);
}

TEST_F(SyncSupportTest, ReplayStopsAtABadRatingAndKeepsTheEarlierRewrites) {
    const qint64 t0 = now - 10 * kDay;
    // The cards are replayed in this order, so "first" is done, "broken" stops the run and "last"
    // is not reached.
    addCards({makeCard("first", "b", kDefaultGroupId, QString("first")),
              makeCard("broken", "b", kDefaultGroupId, QString("broken")),
              makeCard("last", "b", kDefaultGroupId, QString("last"))});
    await(DB::markCardsAsSynced({"first", "broken", "last"}));
    // b2 carries rating 4, one past the highest index. b1 before it is valid, yet its result is
    // not kept: a card is written with the whole of its history or not at all.
    await(DB::bulkUpsertLogs({makeLog("f1", "first", t0, 2), makeLog("b1", "broken", t0, 2),
                              makeLog("b2", "broken", t0 + kDay, 4), makeLog("l1", "last", t0, 2)}));
    resetAllCounts();
    EXPECT_THROW(await(DB::recalculateAllCardsFromLogs(std::nullopt)), RangeError);
    // Written, with its synced state kept.
    EXPECT_EQ(cached("first")->reps(), 1);
    EXPECT_EQ(count("SELECT reps FROM cards WHERE id = 'first'"), 1);
    EXPECT_TRUE(cached("first")->synced());
    EXPECT_EQ(count("SELECT synced FROM cards WHERE id = 'first'"), 1);
    // The broken card and those after it are as they were.
    for (const char* id : {"broken", "last"}) {
        EXPECT_EQ(cached(id)->reps(), 0) << id;
        EXPECT_TRUE(cached(id)->synced()) << id;
    }
    // The notification for "first" is raised even though the call ends in an exception; without it
    // listeners would miss the write.
    EXPECT_EQ(cardsRaised(), 1);
}

// Most of the table replayed at once (a new device's first sync): the schedule indexes are built
// again after the rows. The rows, the cache and the indexes answer as with a few cards, and
// the connection keeps its own page cache.
TEST_F(SyncSupportTest, ReplayOfMostOfTheTableRebuildsItsIndexesAndWritesTheSame) {
    const qint64 t0 = now - 60 * kDay;
    // Name and SQL text together, so that an index rebuilt in another form would be noticed.
    // Indexes SQLite makes for itself have no SQL and are left out.
    const auto indexes = [this] {
        return onDb([](SqliteDatabase& db) {
            QStringList out;
            db.forEach(QStringLiteral("SELECT name || ' ' || sql FROM sqlite_master WHERE type = 'index' AND "
                                      "tbl_name = 'cards' AND sql IS NOT NULL ORDER BY name"),
                       {}, [&out](const SqliteStatement& row) { out.append(row.text(0)); });
            return out;
        });
    };
    const QStringList indexesBefore = indexes();
    const qint64 cacheBefore = count("PRAGMA cache_size");
    constexpr int kCards = 6000;
    QList<FlashCard> cards;
    QList<ReviewLog> logs;
    for (int i = 0; i < kCards; ++i) {
        const QString id = QStringLiteral("c%1").arg(i, 5, 10, QChar('0'));
        cards.append(makeCard(QStringLiteral("front %1").arg(i), "b", kDefaultGroupId, id));
        // The rating runs from 0 to 3 by i % 4, and cards whose number divides by 3 get a second
        // log nine days later: 6000 cards, 8000 logs.
        logs.append(makeLog(id + "-1", id, t0 + i, i % 4));
        if (i % 3 == 0) logs.append(makeLog(id + "-2", id, t0 + 9 * kDay + i, 2));
    }
    // One card without logs keeps its schedule.
    cards.append(makeCard("bare", "b", kDefaultGroupId, QString("bare")));
    addCards(cards);
    await(DB::bulkUpsertLogs(logs));

    await(DB::recalculateAllCardsFromLogs(std::nullopt));

    EXPECT_EQ(indexes(), indexesBefore);
    EXPECT_EQ(cell("PRAGMA integrity_check").toString(), "ok");
    EXPECT_EQ(count("PRAGMA cache_size"), cacheBefore);
    // Cards 0 to 3 cover the four ratings, 0 and 3 with a second log; 2998 and 5999 lie near the
    // middle and at the end and have one log.
    for (const int i : {0, 1, 2, 3, 2998, kCards - 1}) {
        const QString id = QStringLiteral("c%1").arg(i, 5, 10, QChar('0'));
        QList<QPair<qint64, int>> ratings{{t0 + i, i % 4}};
        if (i % 3 == 0) ratings.append({t0 + 9 * kDay + i, 2});
        const Card expected = scheduleOf(ratings);
        const QList<FlashCard> rows = await(DB::fetchCardsByIds({id}));
        ASSERT_EQ(rows.size(), 1) << i;
        const FlashCard& stored = rows.first();
        EXPECT_EQ(stored.reps(), expected.reps) << i;
        EXPECT_EQ(stored.state(), expected.state) << i;
        EXPECT_DOUBLE_EQ(stored.stability(), expected.stability) << i;
        EXPECT_EQ(stored.nextReview(), expected.due) << i;
        EXPECT_EQ(cached(id)->nextReview(), expected.due) << i;
    }
    EXPECT_EQ(cached("bare")->reps(), 0);
    // The rebuilt indexes find what the rows hold.
    qint64 dueBefore = 0;
    qint64 learning = 0;
    const qint64 cut = t0 + 20 * kDay;
    // Counted from the cache, which does not use SQLite's indexes. The queries below name an index
    // with INDEXED BY, so they fail or differ if it is missing or does not match the rows.
    for (const FlashCard& card : DB::cardsCache()) {
        if (card.nextReview() <= cut) ++dueBefore;
        if (card.state() == 1) ++learning;
    }
    EXPECT_EQ(count("SELECT count(*) FROM cards INDEXED BY idx_cards_next_review WHERE next_review <= ?", {cut}),
              dueBefore);
    EXPECT_EQ(count("SELECT count(*) FROM cards INDEXED BY idx_cards_state WHERE state = 1"), learning);
    EXPECT_EQ(count("SELECT count(*) FROM cards WHERE reps > 0"), kCards);
}

// ---- Wipe ----

TEST_F(SyncSupportTest, ClearAllCardDataLeavesOnlyDefault) {
    const QString verbs = await(DB::getOrCreateGroup("Verbs"));
    await(DB::setPinnedGroups({"Verbs"}));
    addCards({makeCard("alpha", "b", verbs, QString("c1")), makeCard("beta", "b", kDefaultGroupId, QString("c2"))});
    // "Default" is marked synced so that synced = 0 after the wipe shows a new or reset row.
    await(DB::markGroupsAsSyncedByUuids({kDefaultGroupId}));
    await(DB::bulkUpsertLogs({makeLog("l1", "c1", now)}));
    await(DB::updateUserStats("00000000", 120, 7));
    // The pinned list still names "Verbs" after the wipe: it is a setting, and the call leaves it
    // alone.
    const QVariant pinned = cell("SELECT value FROM settings WHERE key = 'pinned_groups'");

    resetAllCounts();
    await(DB::clearAllCardData());
    EXPECT_EQ(count("SELECT count(*) FROM cards"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM cardsrecord"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM cards_fts"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM groups"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM groups WHERE id = ? AND name = 'Default' AND synced = 0 AND "
                    "deleted_at IS NULL",
                    {kDefaultGroupId}),
              1);
    EXPECT_TRUE(DB::cardsCache().isEmpty());
    EXPECT_TRUE(allLogs().isEmpty());
    EXPECT_EQ(DB::getGroups(), QStringList{"Default"});
    EXPECT_EQ(DB::groupOrder(), QStringList{"Default"});
    EXPECT_TRUE(DB::deletedGroupUuids().isEmpty());
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(logsRaised(), 1);
    EXPECT_EQ(groupsRaised(), 1);
    EXPECT_TRUE(search("alpha").isEmpty());
    // Totals and settings other than the order stay.
    EXPECT_EQ(count("SELECT totalreviews FROM users WHERE id = '00000000'"), 7);
    EXPECT_EQ(cell("SELECT value FROM settings WHERE key = 'pinned_groups'"), pinned);
    EXPECT_EQ(cell("SELECT value FROM settings WHERE key = 'group_order'").toString(), "[\"Default\"]");

    // The profile works on afterwards and reopens in the same state.
    addCards({makeCard("gamma", "b", kDefaultGroupId, QString("c3"))});
    EXPECT_EQ(search("gamma"), QStringList{"c3"});
    // Reads the profile from the database again, so rows left behind while the caches were cleared
    // would show here.
    reopen();
    EXPECT_EQ(DB::cardsCache().size(), 1);
    EXPECT_EQ(DB::getGroups(), QStringList{"Default"});
}

TEST_F(SyncSupportTest, UserTotalsAreCreatedThenOverwritten) {
    await(DB::updateUserStats("42", 100, 3));
    // The values replace the old ones, giving 250 and 9, and are not added up to 350 and 12.
    await(DB::updateUserStats("42", 250, 9));
    EXPECT_EQ(count("SELECT totalduration FROM users WHERE id = '42'"), 250);
    EXPECT_EQ(count("SELECT totalreviews FROM users WHERE id = '42'"), 9);
}

// With no database open: readers of the caches answer empty, writers refuse.
TEST_F(SyncSupportTest, ClosedDatabase) {
    await(DB::close());
    resetAllCounts();
    EXPECT_TRUE(await(DB::getUnsyncedLogs()).isEmpty());
    EXPECT_TRUE(await(DB::getAllUnsyncedGroupsData()).isEmpty());
    EXPECT_EQ(await(DB::pruneOrphanLogs({"x"})), 0);
    await(DB::recalculateAllCardsFromLogs(std::nullopt));
    await(DB::resetLogsSyncStatus());
    // The empty list writes nothing but still notifies, hence the count of 1; the non-empty one
    // further down is refused.
    await(DB::bulkUpsertLogs({}));
    EXPECT_EQ(logsRaised(), 1);
    // Functions and not tasks, so a call starts inside the try block, whether it throws at once or
    // when awaited.
    const std::function<QCoro::Task<void>()> refused[] = {
        [] { return discard(DB::getUnsyncedCards()); },
        [] { return DB::markGroupsAsSyncedByUuids({"g"}); },
        [] { return DB::markLogsAsRanked({"x"}); },
        [] { return DB::markAllLogsRanked(); },
        [] { return DB::bulkUpsertLogs({makeLog("x", "c", 0)}); },
        [] { return DB::upsertGroupsFromRemote({{{"id", "g"}, {"name", "G"}}}); },
        [] { return DB::removeCardPermanently("x"); },
        [] { return DB::resetAllSyncStatus(); },
        [] { return DB::resetGroupsSyncStatus(); },
        [] { return DB::clearAllCardData(); },
        [] { return DB::updateUserStats("42", 1, 1); },
    };
    for (const auto& call : refused) {
        try {
            await(call());
            ADD_FAILURE() << "accepted with no database open";
        } catch (const StateError& e) {
            EXPECT_EQ(e.message(), DB::kNotInitialized);
        }
    }
    EXPECT_EQ(logsRaised(), 1);
    EXPECT_EQ(groupsRaised(), 0);
    open();
}

}  // namespace
