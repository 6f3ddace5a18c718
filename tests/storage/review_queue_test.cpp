/*
 * Pins down how the daily queue and its summaries follow from cards, groups, settings and review
 * logs under a fixed clock. The tests seed cards and groups, call reload() so that the service
 * sees them, and then query DatabaseService; settings and logs written after the reload still
 * count in the next query. The queue takes reviews before new cards, goes round the groups in turn
 * and cuts both kinds by what is left of the daily quotas, while the plan summary counts reviews
 * without that limit.
 */
#include <gtest/gtest.h>

#include "services/profile_seed.h"
#include "storage/database_service_access.h"

using seed::localMs;
using test_support::await;

namespace {

QStringList ids(const QList<FlashCard>& cards) {
    QStringList out;
    for (const FlashCard& c : cards) out.append(c.id());
    return out;
}

class ReviewQueueTest : public seed::Profile {
protected:
    void SetUp() override {
        seed::Profile::SetUp();
        // The base fixture is set up first, then the clock is fixed at noon, so what is due does
        // not depend on when the suite runs.
        setNow(kNow);
    }

    // A due review card; `order` spreads the next reviews so the expected order is known.
    seed::Card review(const QString& id, const QString& group, int order = 0) {
        // The offset counts in milliseconds and a smaller one is due earlier. Cards stay due as
        // long as it is at most 100000.
        return {.id = id, .groupId = group, .state = 2, .reps = 3, .nextReview = kNow - 100000 + order, .createdAt = 1};
    }
    seed::Card fresh(const QString& id, const QString& group, int order = 0) {
        // New cards queue by creation, so here the offset goes into createdAt and they all share
        // one next review. Leaving out state and reps is what makes the card new.
        return {.id = id, .groupId = group, .nextReview = kNow - 5000, .createdAt = 1000 + order};
    }

    // Local times, so taken once the fixture has set the zone.
    const qint64 kNow = localMs(2024, 5, 15, 12, 0);
    const qint64 kMidnight = localMs(2024, 5, 15);
    static inline const QString kDefault = QStringLiteral("00000000000000000000000000000000");
};

TEST_F(ReviewQueueTest, RoundRobinPinnedGroupsFirstThenNamesIgnoringCase) {
    const QString beta = addGroup("beta");
    const QString alpha = addGroup("Alpha");
    const QString zeta = addGroup("zeta");
    addGroup("gone", 5);  // soft-deleted: no place in the order
    setSetting("pinned_groups", R"(["zeta"])");
    // The rows go in with a2 before a1 and n-a2 before n-a1, so insertion order cannot produce the
    // expected queue by chance. Among the new cards n-b is the oldest, yet it follows n-a1,
    // because the order of the groups decides within a round and age only within a group.
    addCards({review("b1", beta, 1), review("b2", beta, 2), review("a2", alpha, 2), review("a1", alpha, 1),
              review("z1", zeta), review("d1", kDefault), fresh("n-b", beta, 1), fresh("n-a2", alpha, 3),
              fresh("n-a1", alpha, 2)});
    reload();

    const QList<FlashCard> queue = await(DatabaseService::getDueCards());
    // Reviews first (each group's earliest next review first), then new cards (oldest first).
    EXPECT_EQ(ids(queue), (QStringList{"z1", "a1", "b1", "d1", "a2", "b2", "n-a1", "n-b", "n-a2"}));
    // Cards are seeded with a group id but come out of the queue with the group's name, in the
    // spelling it was stored with.
    EXPECT_EQ(queue[1].group(), "Alpha");
    EXPECT_EQ(queue[2].group(), "beta");
    EXPECT_EQ(await(DatabaseService::getDueCardsCount()), 9);

    // One group: only its cards, each carrying the group's own name.
    const QList<FlashCard> alphaOnly = await(DatabaseService::getDueCards(QString("Alpha")));
    EXPECT_EQ(ids(alphaOnly), (QStringList{"a1", "a2", "n-a1", "n-a2"}));
    for (const FlashCard& c : alphaOnly) EXPECT_EQ(c.group(), "Alpha");
    EXPECT_TRUE(await(DatabaseService::getDueCards(QString("no such group"))).isEmpty());
    // A blank name is looked up like any other and finds nothing; it does not fall back to the
    // queue of all groups.
    EXPECT_TRUE(await(DatabaseService::getDueCards(QString("  "))).isEmpty());
}

TEST_F(ReviewQueueTest, RoundRobinTakeStopsAtTheCountAndWhenAllListsRunOut) {
    auto card = [](const QString& id) { return FlashCard({.id = id, .front = "f", .back = "b", .groupId = "g"}); };
    const QHash<QString, QList<FlashCard>> lists{{"A", {card("a1"), card("a2"), card("a3")}}, {"B", {card("b1")}}};
    const QStringList order{"A", "missing", "B"};
    // The first round takes a1 and b1, passing over the name that has no list, and the second
    // reaches the count of 3 with a2. Asked for 10, the rounds go on with A alone after B is empty
    // and end at 4 cards.
    EXPECT_EQ(ids(DatabaseService::roundRobinTake(order, lists, 3)), (QStringList{"a1", "b1", "a2"}));
    EXPECT_EQ(ids(DatabaseService::roundRobinTake(order, lists, 10)), (QStringList{"a1", "b1", "a2", "a3"}));
    EXPECT_TRUE(DatabaseService::roundRobinTake(order, lists, 0).isEmpty());
    // A negative count can arise when today's work is greater than the quota, so it has to give an
    // empty list like zero.
    EXPECT_TRUE(DatabaseService::roundRobinTake(order, lists, -2).isEmpty());
    EXPECT_TRUE(DatabaseService::roundRobinTake({}, lists, 3).isEmpty());
}

TEST_F(ReviewQueueTest, DueUpToTheCurrentMillisecond) {
    // The cards sit on both sides of the limit: a next review equal to the clock is due, one a
    // millisecond later is not. The same limit holds for reviews and new cards.
    addCards({{.id = "now", .state = 2, .reps = 1, .nextReview = kNow},
              {.id = "later", .state = 2, .reps = 1, .nextReview = kNow + 1},
              {.id = "new-now", .nextReview = kNow},
              {.id = "new-later", .nextReview = kNow + 1},
              {.id = "deleted", .state = 2, .reps = 1, .nextReview = kNow - 1, .deletedAt = 7}});
    reload();
    EXPECT_EQ(ids(await(DatabaseService::getDueCards())), (QStringList{"now", "new-now"}));
    const GroupPlanSnapshot plan = await(DatabaseService::getGroupPlanSnapshot());
    // The first number counts new cards, the second reviews.
    EXPECT_EQ(plan.totals, GroupPlanCounts(1, 1));
}

TEST_F(ReviewQueueTest, TodaysCountsSpanLocalMidnightToMidnight) {
    addLogs({{.cardId = "x", .reviewedAt = kMidnight - 1},                     // yesterday
             {.cardId = "x", .reviewedAt = kMidnight},                         // first instant of today
             {.cardId = "n", .reviewedAt = kMidnight + 10, .isNewCard = true},  // a new card rated twice
             {.cardId = "n", .reviewedAt = kMidnight + 20, .isNewCard = true},
             {.cardId = "m", .reviewedAt = localMs(2024, 5, 16) - 1, .isNewCard = true},
             {.cardId = "x", .reviewedAt = localMs(2024, 5, 16)}});  // tomorrow
    // Ratings are counted by log row: the one at midnight, both of n and the one of m make 4. The
    // day includes its first millisecond and excludes that of the next day.
    EXPECT_EQ(await(DatabaseService::getTodayReviewCount()), 4);
    // Any time of the day gives that day's counts.
    const QDateTime evening = QDateTime::fromMSecsSinceEpoch(localMs(2024, 5, 15, 23, 59));
    EXPECT_EQ(await(DatabaseServiceTestAccess::todayReviewCount(evening)), 4);
    // New cards are counted once however often they were rated, so n's two rows and m's one give
    // 2.
    EXPECT_EQ(await(DatabaseServiceTestAccess::todayNewCount(evening)), 2);
}

TEST_F(ReviewQueueTest, QuotasLessTodaysWork) {
    const QString a = addGroup("A");
    const QString b = addGroup("B");
    addCards({review("a1", a, 1), review("a2", a, 2), review("a3", a, 3), review("b1", b, 1), fresh("na1", a, 1),
              fresh("na2", a, 2), fresh("nb1", b, 1)});
    reload();
    // One new card rated twice today: 2 off the review quota, 1 off the new quota.
    addLogs({{.cardId = "old", .reviewedAt = kMidnight + 5, .isNewCard = true},
             {.cardId = "old", .reviewedAt = kMidnight + 6, .isNewCard = true}});

    struct Case {
        const char* maxReviews;
        const char* newCards;
        QStringList expected;
    };
    // In the first case 5 - 2 leaves three reviews and 3 - 1 leaves two new cards, each dealt in
    // turn between A and B. In the second, 10 and 19 are left, more than there are cards, so
    // everything is queued. A quota of 0 means no cards of that kind, not an unlimited number.
    const Case cases[] = {
        {"5", "3", {"a1", "b1", "a2", "na1", "nb1"}},
        {"12", "20", {"a1", "b1", "a2", "a3", "na1", "nb1", "na2"}},
        {"0", "20", {"na1", "nb1", "na2"}},
        {"12", "0", {"a1", "b1", "a2", "a3"}},
        {"1", "1", {}},  // today's work already exceeds both: nothing, never a negative take
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.maxReviews) + "/" + c.newCards);
        // Only the settings change between the cases; cards and logs stay, so each query has to
        // work out the remaining quotas again.
        setSetting("fsrs_max_reviews_per_day", c.maxReviews);
        setSetting("fsrs_new_cards_per_day", c.newCards);
        EXPECT_EQ(ids(await(DatabaseService::getDueCards())), c.expected);
    }
}

TEST_F(ReviewQueueTest, UnknownGroupQueuesUnderDefaultAfterTheSeededGroups) {
    const QString a = addGroup("A");
    // Default is soft-deleted here, so it is not among the seeded names.
    onDb([](SqliteDatabase& db) { db.execute("UPDATE groups SET deleted_at = 1 WHERE name = 'Default'"); });
    // The two orphans carry a group id that no row in groups has.
    addCards({review("orphan1", "ffffffffffffffffffffffffffffffff", 1),
              review("orphan2", "ffffffffffffffffffffffffffffffff", 2), review("a1", a, 1), review("a2", a, 2)});
    reload();
    const QList<FlashCard> queue = await(DatabaseService::getDueCards());
    // orphan1 and a1 have the same next review, so it is the place of their groups that puts a1
    // first. Default joins the end of the order and then takes its turn in each round like a
    // seeded group.
    EXPECT_EQ(ids(queue), (QStringList{"a1", "orphan1", "a2", "orphan2"}));
    EXPECT_EQ(queue[1].group(), "Default");
    const GroupPlanSnapshot plan = await(DatabaseService::getGroupPlanSnapshot());
    EXPECT_EQ(plan.countsFor("Default"), GroupPlanCounts(0, 2));
}

TEST_F(ReviewQueueTest, PlanCountsInRowOrderWithoutReviewLimitWhileTheQueueObeysBoth) {
    const QString g[] = {addGroup("G0"), addGroup("G1"), addGroup("G2")};
    QList<seed::Card> cards;
    // 60 new cards, rows cycling over the groups, created newest first so that row order and
    // creation order disagree.
    for (int i = 0; i < 60; ++i) cards.append(fresh(QString("n%1").arg(i), g[i % 3], 100 - i));
    // Integer division puts the reviews in blocks, r0 to r99 in G0, r100 to r199 in G1 and the
    // rest in G2, each with a next review of its own.
    for (int i = 0; i < 300; ++i) cards.append(review(QString("r%1").arg(i), g[(i / 100)], i));
    // Its next review, one millisecond ago, is later than that of any other review, the last of
    // which lies 99701 ms back. That puts it at the end of G0's list.
    cards.append({.id = "learning", .groupId = g[0], .state = 1, .reps = 0, .nextReview = kNow - 1});
    addCards(cards);
    reload();
    setSetting("fsrs_new_cards_per_day", "50");
    setSetting("fsrs_max_reviews_per_day", "200");

    const GroupPlanSnapshot plan = await(DatabaseService::getGroupPlanSnapshot());
    // Rows n0..n49 take the allowance: 17, 17 and 16 of the groups; every review card counts.
    EXPECT_EQ(plan.totals, GroupPlanCounts(50, 300));
    ASSERT_EQ(plan.byGroup.size(), 3);
    EXPECT_EQ(plan.byGroup[0], qMakePair(QString("G0"), GroupPlanCounts(17, 100)));
    EXPECT_EQ(plan.byGroup[1], qMakePair(QString("G1"), GroupPlanCounts(17, 100)));
    EXPECT_EQ(plan.byGroup[2], qMakePair(QString("G2"), GroupPlanCounts(16, 100)));
    EXPECT_EQ(await(DatabaseService::getQuickDueSummary()),
              (QMap<QString, qint64>{{"new", 50}, {"recall", 300}}));

    // Of the 301 cards that could be queued as reviews, the daily limit lets 200 through, whereas
    // the plan above counted 300.
    const DueSnapshot snapshot = await(DatabaseServiceTestAccess::getDueSnapshot(std::nullopt));
    EXPECT_EQ(snapshot.reviewCards.size(), 200);
    // createdAt falls as the number rises, so the oldest cards are n57 in G0, n58 in G1 and n59 in
    // G2. n59 is the oldest of all but comes third, as its group does.
    ASSERT_EQ(snapshot.newCards.size(), 50);
    // Round-robin by creation: the oldest card of each group first.
    EXPECT_EQ(ids(snapshot.newCards.mid(0, 3)), (QStringList{"n57", "n58", "n59"}));
    // The unrated learning card (G0's latest review) is queued as a review card, though
    // counted by neither summary.
    const DueSnapshot g0 = await(DatabaseServiceTestAccess::getDueSnapshot(QString("G0")));
    // For one group alone the 100 reviews and the learning card stay below the limit of 200, so
    // none is cut off.
    ASSERT_EQ(g0.reviewCards.size(), 101);
    EXPECT_EQ(g0.reviewCards.last().id(), "learning");
}

TEST_F(ReviewQueueTest, TomorrowCountsByLocalDateFromTheCache) {
    const qint64 tomorrow = localMs(2024, 5, 16);
    addCards({{.id = "new-tomorrow", .nextReview = tomorrow + 3600000},
              {.id = "review-tomorrow-late", .state = 2, .reps = 1, .nextReview = localMs(2024, 5, 16, 23, 59)},
              {.id = "new-today", .nextReview = kNow + 1000},
              {.id = "review-overdue", .state = 2, .reps = 1, .nextReview = localMs(2024, 5, 1)},
              {.id = "review-later-today", .state = 3, .reps = 1, .nextReview = kNow + 1000},
              {.id = "after-tomorrow", .state = 2, .reps = 1, .nextReview = localMs(2024, 5, 17)},
              // Deleted but not yet synced: still in the cache, never counted.
              {.id = "deleted", .state = 2, .reps = 1, .nextReview = tomorrow, .deletedAt = 3}});
    reload();
    // Seven entries show that the deleted card did reach the cache, so the count below has to
    // leave it out by itself.
    ASSERT_EQ(DatabaseService::cardsCache().size(), 7);
    EXPECT_EQ(DatabaseService::getTomorrowDueCount(), 4);
}

TEST_F(ReviewQueueTest, ClosedDatabaseRefusesEveryQueueOperationButTomorrowsCount) {
    await(DatabaseService::close());
    // Passes only if the call throws QuibbetError with the message for a database that is not
    // open. An exception of another type leaves the lambda and fails the test.
    auto expectRefused = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const QuibbetError& e) {
            EXPECT_EQ(e.message(), DatabaseService::kNotInitialized);
        }
    };
    expectRefused([] { await(DatabaseService::getDueCards()); });
    expectRefused([] { await(DatabaseService::getDueCardsCount()); });
    expectRefused([] { await(DatabaseService::getTodayReviewCount()); });
    expectRefused([] { await(DatabaseService::getGroupPlanSnapshot()); });
    expectRefused([] { await(DatabaseService::getQuickDueSummary()); });
    // This count is read directly, without await, and answers 0 after closing instead of throwing.
    EXPECT_EQ(DatabaseService::getTomorrowDueCount(), 0);
}

// On the spring-forward day in Berlin the day has 23 hours: tomorrow and today's window
// still end at the next local midnight.
class BerlinQueueTest : public seed::Profile {
protected:
    BerlinQueueTest() : seed::Profile("Europe/Berlin") {}
};

TEST_F(BerlinQueueTest, DaylightSavingDayEndsAtTheNextLocalMidnight) {
    setNow(localMs(2024, 3, 31, 10, 0));
    // Makes sure that the zone is in force; in a zone without the clock change the day would have
    // 24 hours and the checks below would prove nothing.
    EXPECT_EQ(localMs(2024, 4, 1) - localMs(2024, 3, 31), 23 * 3600 * 1000LL);
    addCards({{.id = "new-tomorrow", .nextReview = localMs(2024, 4, 1, 0, 30)}});
    // A window of a fixed 24 hours from midnight would end at 01:00 on 1 April and wrongly take in
    // the second log, giving 2. The card due at 00:30 guards the start of tomorrow in the same
    // way.
    addLogs({{.cardId = "x", .reviewedAt = localMs(2024, 3, 31, 23, 30)},
             {.cardId = "x", .reviewedAt = localMs(2024, 4, 1, 0, 30)}});
    reload();
    EXPECT_EQ(DatabaseService::getTomorrowDueCount(), 1);
    EXPECT_EQ(await(DatabaseService::getTodayReviewCount()), 1);
}

}  // namespace
