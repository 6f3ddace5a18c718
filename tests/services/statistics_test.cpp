/*
 * Checks the statistics queries of DatabaseService against profiles whose logs and cards are known
 * row by row. A test fixes the clock, writes rows through the seed helpers or raw SQL on the
 * database, awaits a query and compares the answer with figures worked out by hand or with what
 * SQLite's own grouping gives. The clock and the open profile are shared through the fixture, so a
 * change of either affects the queries after it. Figures about due cards need reload() after cards
 * are written, and closing and reopening the profile discards what earlier loads kept. Later tests
 * change the data step by step and load twice after each step, to catch kept figures that have
 * gone stale.
 */
#include <gtest/gtest.h>

#include <functional>

#include "models/review_log.h"
#include "models/statistics_records.h"
#include "models/statistics_view_data.h"
#include "profile_seed.h"
#include "services/statistics_data.h"

using test_support::await;

namespace {

// Pins the clock to one known afternoon and expresses test times as day offsets from it, so that
// the expected figures do not depend on when the tests run.
class StatisticsTest : public seed::Profile {
protected:
    // The base sets up the profile first, then the clock moves to 14:30. That leaves room on both
    // sides within today: at(0, 9) has passed and at(0, 20) is still to come.
    void SetUp() override {
        seed::Profile::SetUp();
        setNow(at(0, 14, 30));
    }

    // A local time `offset` days from today.
    qint64 at(int offset, int h = 0, int m = 0) const {
        // Goes through the calendar date instead of adding multiples of 24 hours, so the hour
        // stays right across month ends and clock changes. For example, at(-15, 9) is 09:00 on 30
        // April.
        const QDate d = kToday.addDays(offset);
        return seed::localMs(d.year(), d.month(), d.day(), h, m);
    }
    // Gives the key under which the daily maps store a day: day(-13) is "2024-05-02".
    static QString day(int offset) { return kToday.addDays(offset).toString("yyyy-MM-dd"); }

    void clearLogs() {
        // Without a WHERE clause SQLite may empty the table at once and report no single row as
        // deleted. A later test uses this as one of its kinds of change.
        onDb([](SqliteDatabase& db) { db.execute("DELETE FROM cardsrecord"); });
    }

    // The 14-day window therefore runs from 2 to 15 May. The heatmap's 365 days back reach 16 May
    // 2023, because 29 February lies in between.
    static inline const QDate kToday{2024, 5, 15};
};

// The 14 window days, oldest first, with the given values and 0 elsewhere.
QMap<QString, qint64> history(const QDate& today, const QMap<int, qint64>& values) {
    // The keys are ISO dates, so the map's text order is also date order.
    QMap<QString, qint64> out;
    // An offset missing from the values reads as 0. Offsets outside -13 to 0 are ignored, so a
    // caller that expects a day in the future inserts it afterwards.
    for (int i = -13; i <= 0; ++i) out.insert(today.addDays(i).toString("yyyy-MM-dd"), values.value(i));
    return out;
}

// The four regular ratings are present even when nothing was rated. A comparison with this map
// therefore fails on a missing key as well as on a wrong count.
const QMap<qint64, qint64> kNoRatings{{0, 0}, {1, 0}, {2, 0}, {3, 0}};

TEST_F(StatisticsTest, TotalsAndTodaysFigures) {
    // The cloud's totals at the last sync, plus the logs not uploaded since.
    onDb([](SqliteDatabase& db) {
        // Sets known cloud totals, 1000 seconds and 40 reviews, for the local user's row.
        db.execute("UPDATE users SET totalduration = 1000, totalreviews = 40 WHERE id = '00000000'");
    });
    addLogs({{.cardId = "c1", .reviewedAt = at(0, 9), .isNewCard = true, .duration = 5},
             {.cardId = "c1", .reviewedAt = at(0, 10), .duration = 6},
             {.cardId = "c1", .reviewedAt = at(0, 11), .duration = 7},
             {.cardId = "c2", .reviewedAt = at(0, 0), .duration = 3},
             {.cardId = "c3", .reviewedAt = at(-1, 23, 59), .isNewCard = true, .duration = 50},
             {.cardId = "c4", .reviewedAt = at(-3), .duration = 100, .synced = true}});
    // The unsynced logs give 5 + 6 + 7 + 3 + 50 = 71 seconds in five reviews. The log of c4 is
    // marked synced, so its 100 seconds are taken to be in the cloud's total already and must not
    // be counted twice.
    EXPECT_EQ(await(DatabaseService::getLiveDashboardStats()),
              (QVariantMap{{"totalDuration", 1000 + 71}, {"totalReview", 40 + 5}}));
    // 5 + 6 + 7 + 3 = 21. The log at exactly midnight belongs to today, the one at 23:59 the
    // evening before does not.
    EXPECT_EQ(await(DatabaseService::getTodayDurationFromRecords()), 21);

    // Due by today, from the cache: later today counts, tomorrow does not; an unrated
    // learning card counts nowhere.
    addCards({{.id = "new-later-today", .nextReview = at(0, 23, 59)},
              {.id = "new-overdue", .nextReview = at(-5)},
              {.id = "new-tomorrow", .nextReview = at(1)},
              {.id = "review", .state = 2, .reps = 4, .nextReview = at(0, 20)},
              {.id = "relearned-to-0", .state = 0, .reps = 2, .nextReview = at(-1)},
              {.id = "learning-unrated", .state = 1, .reps = 0, .nextReview = at(-1)},
              {.id = "deleted", .state = 2, .reps = 1, .nextReview = at(-1), .deletedAt = 1}});
    // The cards were written straight to the database, so the cache has to be read again before it
    // can answer what is due.
    reload();
    const QVariantMap today = await(DatabaseService::getDailyWordStats());
    // Two cards were reviewed today, c1 and c2. Since c1 was new today, its two later ratings do
    // not count as recall, which leaves c2 with one log. Among the due cards "relearned-to-0"
    // counts as recall despite its state 0, because it has been rated before, and the deleted card
    // is left out.
    EXPECT_EQ(today, (QVariantMap{{"todayReviewCount", 2},
                                  {"todayNewCount", 1},
                                  {"todayRecallCount", 1},
                                  {"todayRecallLogs", 1},
                                  {"dueNewCount", 2},
                                  {"dueRecallCount", 2},
                                  {"todayDurationSeconds", 21}}));
    const DailyWordStats record = DailyWordStats::fromMap(today);
    EXPECT_EQ(record.todayReviewCount, 2);
    EXPECT_EQ(record.dueRecallCount, 2);
    // A null value in the map becomes 0 in the record.
    EXPECT_EQ(DailyWordStats::fromMap({{"dueNewCount", QVariant()}}).dueNewCount, 0);

    // New cards already studied today use up the limit: 25 reviewed, limit 20, nothing due.
    QList<seed::Log> studied;
    for (int i = 0; i < 25; ++i) studied.append({.cardId = QString("s%1").arg(i), .reviewedAt = at(0, 8), .isNewCard = true});
    addLogs(studied);
    // Together with c1, 26 new cards were studied today. The two new cards from above are still
    // due, but the remainder of the limit stops at 0 and does not become -6.
    setSetting("fsrs_new_cards_per_day", "20");
    EXPECT_EQ(await(DatabaseService::getDailyWordStats()).value("dueNewCount"), 0);
}

TEST_F(StatisticsTest, FourteenDayHistoriesAreZeroFilled) {
    // With no logs at all the answer still has 14 days, each with 0.
    EXPECT_EQ(await(DatabaseService::fetchDailyNewCounts()), history(kToday, {}));

    addLogs({{.cardId = "a", .reviewedAt = at(-14, 23, 59), .isNewCard = true},  // before the window
             {.cardId = "a", .reviewedAt = at(-13), .rating = 0, .isNewCard = true, .duration = 4},
             {.cardId = "b", .reviewedAt = at(-13, 23, 59), .rating = 3, .duration = 6},
             {.cardId = "c", .reviewedAt = at(-2, 8), .rating = 3, .isNewCard = true, .duration = 1},
             {.cardId = "c", .reviewedAt = at(-2, 9), .rating = 3, .duration = 2},
             {.cardId = "d", .reviewedAt = at(0, 0), .rating = 7, .duration = 8},  // odd rating keeps its key
             {.cardId = "e", .reviewedAt = at(2), .isNewCard = true, .duration = 9}});  // dated in the future

    // The window begins at local midnight of day -13, which shuts out the log one minute earlier.
    // It has no upper end, so the log dated two days ahead adds a fifteenth key.
    QMap<QString, qint64> expectedNew = history(kToday, {{-13, 1}, {-2, 1}});
    expectedNew.insert(day(2), 1);
    EXPECT_EQ(await(DatabaseService::fetchDailyNewCounts()), expectedNew);
    EXPECT_EQ(await(DatabaseService::fetchDailyRecallCounts()), history(kToday, {{-13, 1}, {-2, 1}, {0, 1}}));
    // Durations are summed over new and recall logs alike: 4 + 6 on day -13, 1 + 2 on day -2 and 8
    // today.
    QMap<QString, qint64> expectedDuration = history(kToday, {{-13, 10}, {-2, 3}, {0, 8}});
    expectedDuration.insert(day(2), 9);
    EXPECT_EQ(await(DatabaseService::fetchDailyDurationCounts()), expectedDuration);

    const auto ratings = await(DatabaseService::getDailyRatingDistribution());
    // Unlike the count and duration maps, the ratings keep to exactly 14 days, and the log dated
    // in the future adds no key.
    ASSERT_EQ(ratings.size(), 14);
    // The keys here are the local start of the day as a date and time, not text.
    EXPECT_EQ(ratings.firstKey(), kToday.addDays(-13).startOfDay());
    EXPECT_EQ(ratings.lastKey(), kToday.startOfDay());
    EXPECT_EQ(ratings.value(kToday.addDays(-13).startOfDay()), (QMap<qint64, qint64>{{0, 1}, {1, 0}, {2, 0}, {3, 1}}));
    EXPECT_EQ(ratings.value(kToday.addDays(-2).startOfDay()), (QMap<qint64, qint64>{{0, 0}, {1, 0}, {2, 0}, {3, 2}}));
    // A rating outside 0 to 3 is neither dropped nor forced into a regular one: it gets a key of
    // its own beside the four zeros.
    EXPECT_EQ(ratings.value(kToday.startOfDay()), (QMap<qint64, qint64>{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {7, 1}}));
    EXPECT_EQ(ratings.value(kToday.addDays(-5).startOfDay()), kNoRatings);
}

// The dashboard reads the four histories in one walk over the days' logs: they equal what
// each figure reads alone, also where a row makes the walk give way to the statements.
TEST_F(StatisticsTest, TheFourHistoriesFromOneWalkEqualEachReadAlone) {
    // Ordinary rows that stay in place for each case, so that an odd row must not disturb the
    // figures of the days around it. The first lies one minute before the window.
    const QList<seed::Log> plain{
        {.cardId = "a", .reviewedAt = at(-14, 23, 59), .isNewCard = true},
        {.cardId = "a", .reviewedAt = at(-13), .rating = 0, .isNewCard = true, .duration = 4},
        {.cardId = "b", .reviewedAt = at(-13, 23, 59), .rating = 3, .duration = 6},
        {.cardId = "c", .reviewedAt = at(-2, 8), .rating = 3, .isNewCard = true, .duration = 1},
        {.cardId = "c", .reviewedAt = at(-2, 9), .rating = 3, .duration = 2},
        {.cardId = "d", .reviewedAt = at(0, 0), .rating = 7, .duration = 8}};
    // Values are bound as they come, which lets a row carry a text rating, a missing duration or a
    // fractional review time.
    const QString insert =
        "INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, interval_after, "
        "updated_at, "
        "duration, is_new_card) VALUES (?, 'x', ?, ?, 0, 0, 0, ?, ?)";
    // One odd row for each case. An invalid review time means that no row is added, which gives
    // the first case its plain logs.
    const struct {
        const char* what;
        QVariant rating, reviewedAt, duration, isNew;
    } cases[] = {
        {"plain logs only", {}, {}, {}, {}},
        {"no duration, no new flag", 2, at(-5, 10), QVariant(), QVariant()},
        {"a new flag of 2 counts as neither", 1, at(-5, 11), 3, 2},
        {"a new flag stored as a real", 1, at(-4), 3, 1.0},
        {"a rating stored as text", QStringLiteral("good"), at(-3), 3, 0},
        {"a duration stored as a real", 2, at(-3), 2.5, 0},
        {"a log dated tomorrow", 2, at(1, 9), 5, 1},
        {"a log dated in two days", 2, at(2, 9), 5, 1},
        {"a review time that is no integer", 2, double(at(-6)) + 0.5, 5, 0},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from an empty table, so an odd row of one case cannot influence the
        // next.
        clearLogs();
        addLogs(plain);
        if (c.reviewedAt.isValid()) {
            onDb([&](SqliteDatabase& db) {
                db.execute(insert,
                           {QStringLiteral("odd-%1").arg(++id), c.rating, c.reviewedAt, c.duration, c.isNew});
            });
        }
        // The expected side is the single queries, not fixed numbers. Agreement is all that is
        // shown here; the numbers themselves are pinned by the neighbouring tests.
        const DatabaseService::RecentDays together = await(DatabaseService::fetchRecentDays());
        EXPECT_EQ(together.dailyNew, await(DatabaseService::fetchDailyNewCounts()));
        EXPECT_EQ(together.dailyRecall, await(DatabaseService::fetchDailyRecallCounts()));
        EXPECT_EQ(together.dailyDuration, await(DatabaseService::fetchDailyDurationCounts()));
        EXPECT_EQ(together.dailyRating, await(DatabaseService::getDailyRatingDistribution()));
        // The two logs dated ahead must not lengthen the ratings either.
        EXPECT_EQ(together.dailyRating.size(), 14);
    }
}

TEST_F(StatisticsTest, RecentRatingsHourlyAccuracyAndHeatmap) {
    const qint64 now = at(0, 14, 30);
    // The rating window is measured in milliseconds back from now, not in calendar days. A log
    // exactly 14 times 86,400,000 ms old is still in, one millisecond more is out.
    addLogs({{.cardId = "a", .reviewedAt = now - 14 * 86400000LL - 1, .rating = 1},  // just outside 14 days
             {.cardId = "a", .reviewedAt = now - 14 * 86400000LL, .rating = 0},
             {.cardId = "b", .reviewedAt = at(-1, 9, 5), .rating = 0},
             {.cardId = "b", .reviewedAt = at(-1, 9, 10), .rating = 0},
             {.cardId = "c", .reviewedAt = at(-1, 9, 15), .rating = 0},
             {.cardId = "c", .reviewedAt = at(-2, 9, 20), .rating = 2},
             {.cardId = "d", .reviewedAt = at(-2, 9, 25), .rating = 2},
             {.cardId = "d", .reviewedAt = at(-2, 9, 30), .rating = 2},
             {.cardId = "e", .reviewedAt = at(0, 13), .rating = 1},
             {.cardId = "e", .reviewedAt = at(0, 13, 1), .rating = 3},
             {.cardId = "f", .reviewedAt = at(0, 13, 2), .rating = 3},
             {.cardId = "old", .reviewedAt = at(-365), .duration = 4},
             {.cardId = "older", .reviewedAt = at(-365) - 1, .duration = 4}});

    // Rating 0 comes from a, twice b and once c, rating 1 from e, rating 2 from c and twice d,
    // rating 3 from e and f. Counting the log just outside the window would make rating 1 a 2.
    EXPECT_EQ(await(DatabaseService::getRatingDistribution()),
              (QMap<qint64, qint64>{{0, 4}, {1, 1}, {2, 3}, {3, 2}}));

    const QMap<int, QVariantMap> hours = await(DatabaseService::getHourlyAccuracy());
    // Hours without logs are present too, so a chart can read all 24 without checking.
    ASSERT_EQ(hours.size(), 24);
    // The hour collects logs of different days: three from yesterday and three from the day
    // before.
    EXPECT_EQ(hours[9].value("total"), 6);
    EXPECT_DOUBLE_EQ(hours[9].value("accuracy").toDouble(), 0.5);
    EXPECT_EQ(hours[9].value("dominantRating"), 0);  // 3 Again and 3 Good: the lower rating wins
    EXPECT_EQ(hours[13].value("dominantRating"), 3);
    // Rating 1 does not count as a correct answer: of the ratings 1, 3 and 3 just the two 3s do.
    // In the same way hour 9 gives 3 of 6.
    EXPECT_DOUBLE_EQ(hours[13].value("accuracy").toDouble(), 2.0 / 3.0);
    using Ratings = QMap<qint64, qint64>;
    EXPECT_EQ(hours[13].value("ratingCounts").value<Ratings>(), (Ratings{{0, 0}, {1, 1}, {2, 0}, {3, 2}}));
    // An hour without logs has accuracy 0.0 instead of a division by zero, and -1 as dominant
    // rating, since 0 would be a real rating.
    EXPECT_EQ(hours[3].value("total"), 0);
    EXPECT_EQ(hours[3].value("accuracy").toDouble(), 0.0);
    EXPECT_EQ(hours[3].value("dominantRating"), -1);

    const auto heatmap = await(DatabaseService::fetchHeatmapData());
    // Counts different cards, not logs: card a has two logs on day -14 and counts once. Midnight
    // of day -365 is the first moment included, so the card rated one millisecond earlier is
    // missing.
    EXPECT_EQ(heatmap.value("cards"), (QMap<QString, qint64>{{day(-365), 1},
                                                              {day(-14), 1},
                                                              {day(-2), 2},
                                                              {day(-1), 2},
                                                              {day(0), 2}}));
    EXPECT_EQ(heatmap.value("duration").value(day(-365)), 4);
    // Three logs with no duration given add up to 30, so the seed's default is 10 seconds each.
    EXPECT_EQ(heatmap.value("duration").value(day(-1)), 30);
}

// Busy days: hundreds of cards a day, each rated more than once, with ids that differ only
// in their last characters; every day counts its own cards alone.
TEST_F(StatisticsTest, HeatmapCountsEachBusyDaysCardsOnce) {
    QList<seed::Log> logs;
    // 1500 logs over 700 ids: the first 100 ids occur three times and the rest twice, all within a
    // second and a half of the same morning. The ids are padded with zeros to 32 characters, so
    // they share a long common beginning.
    for (int i = 0; i < 1500; ++i) {
        const QString id = QString("%1").arg(i % 700, 32, 10, QChar('0'));
        logs.append({.cardId = id, .reviewedAt = at(-3, 8) + i, .duration = 1});
    }
    // The three ids used here also occur on the day before. They must count again, which fails if
    // cards already seen are carried over from one day to the next.
    for (int i = 0; i < 5; ++i) logs.append({.cardId = QString("%1").arg(i % 3, 32, 10, QChar('0')), .reviewedAt = at(-2, 8) + i});
    // An empty card id is still an id: two such logs on one day make one card.
    logs.append({.cardId = "", .reviewedAt = at(-1, 8)});
    logs.append({.cardId = "", .reviewedAt = at(-1, 9)});
    addLogs(logs);
    const auto heatmap = await(DatabaseService::fetchHeatmapData());
    EXPECT_EQ(heatmap.value("cards"), (QMap<QString, qint64>{{day(-3), 700}, {day(-2), 3}, {day(-1), 1}}));
    EXPECT_EQ(heatmap.value("duration").value(day(-3)), 1500);
}

TEST_F(StatisticsTest, MasteryAndFsrsDistributions) {
    // The values sit on both sides of each limit: 20.99 and 21 for mature, 29.99 and 30 for the
    // first stability bucket. The learning card has a high stability to show that its state
    // decides first.
    addCards({{.id = "new", .state = 0},
              {.id = "learning", .state = 1, .reps = 1, .stability = 400},
              {.id = "young", .state = 2, .reps = 1, .stability = 20.99, .difficulty = 0.3},
              {.id = "mature-21", .state = 2, .reps = 1, .stability = 21, .difficulty = 2.5},
              {.id = "relearning", .state = 3, .reps = 1, .stability = 2, .difficulty = 4.4},
              {.id = "s29", .state = 2, .reps = 1, .stability = 29.99, .difficulty = 4.5},
              {.id = "s30", .state = 2, .reps = 1, .stability = 30, .difficulty = 10},
              {.id = "s360", .state = 2, .reps = 1, .stability = 360, .difficulty = -1},
              // Soft-deleted: left out of the mastery and of the FSRS distributions.
              {.id = "gone", .state = 3, .reps = 1, .stability = 100, .difficulty = 1.2, .deletedAt = 5},
              {.id = "odd-state", .state = 9, .reps = 1}});
    // A stability of 20.99 is young and 21 is mature. Nine cards are not deleted, yet the four
    // figures add up to eight, so their sum must not be taken for the number of cards.
    EXPECT_EQ(await(DatabaseService::getMasteryDistribution()),
              (QVariantMap{{"new", 1}, {"learning", 1}, {"young", 1}, {"mature", 5}}));

    const FSRSStats stats = FSRSStats::fromMap(await(DatabaseService::getFSRSStats()));
    // The first bucket holds 2, 20.99, 21 and 29.99, the second holds 30 and the last 360. The
    // learning card's 400 is in no bucket, otherwise the last would be 2.
    EXPECT_EQ(stats.stabilityBuckets, (QList<qint64>{4, 1, 0, 0, 0, 1}));
    // Difficulty to the nearest whole number, within 1 to 10: 0.3 and -1 under "1", 2.5 under
    // "3", 4.4 under "4", 4.5 under "5", 10 under "10".
    EXPECT_EQ(stats.difficultyCounts, (QList<qint64>{2, 0, 1, 1, 1, 0, 0, 0, 0, 1}));
    // An empty map leaves the lists empty rather than filled with zeros, so a reader of the record
    // must not index into them unchecked.
    EXPECT_TRUE(FSRSStats::fromMap({}).stabilityBuckets.isEmpty());
}

TEST_F(StatisticsTest, DifficultyBucketsAreTheNearestWholeNumber) {
    // Each difficulty is paired with the whole number it should be shown under. The pairs 1.49 and
    // 1, and 4.5 and 5, show that halves go up and anything below goes down.
    const std::pair<double, int> cases[] = {{1.0, 1}, {1.49, 1}, {4.4, 4}, {4.5, 5}, {9.6, 10}};
    QList<seed::Card> cards;
    QList<qint64> expected(10, 0);
    for (const auto& [difficulty, label] : cases) {
        cards.append({.id = QString::number(difficulty), .state = 2, .reps = 1, .stability = 5, .difficulty = difficulty});
        // The label starts at 1 and the list at 0. The five cases give 2 under "1" and one each
        // under "4", "5" and "10".
        ++expected[label - 1];
    }
    // Its difficulty of 7 would show up in a bucket that none of the cases uses, so a deleted card
    // that slipped in is easy to spot.
    cards.append({.id = "deleted", .state = 2, .reps = 1, .stability = 5, .difficulty = 7, .deletedAt = 3});
    addCards(cards);
    const FSRSStats stats = FSRSStats::fromMap(await(DatabaseService::getFSRSStats()));
    EXPECT_EQ(stats.difficultyCounts, expected);
    // The five cards have a stability of 5, so they share the first bucket.
    EXPECT_EQ(stats.stabilityBuckets, (QList<qint64>{5, 0, 0, 0, 0, 0}));
}

TEST_F(StatisticsTest, ForecastCarriesWhatTheLimitsLeaveOut) {
    QList<seed::Card> cards;
    // All 120 are due today, far more than a day's limit, so the rest has to move on to later
    // days.
    for (int i = 0; i < 120; ++i) cards.append({.id = QString("n%1").arg(i), .nextReview = at(0, 1)});
    // A review overdue for 40 days is planned for today, the first entry of the list.
    cards.append({.id = "overdue", .state = 2, .reps = 1, .nextReview = at(-40)});
    // Day 13 is the last of the 14 planned days and counts until its end. The next card, due at
    // midnight of day 14, falls outside.
    cards.append({.id = "day13", .state = 2, .reps = 1, .nextReview = at(13, 23)});
    cards.append({.id = "day14", .state = 2, .reps = 1, .nextReview = at(14)});
    // A learning card never rated is planned as a review on its day, although the daily figures
    // count such a card nowhere.
    cards.append({.id = "day3", .state = 1, .reps = 0, .nextReview = at(3, 12)});
    cards.append({.id = "deleted", .state = 2, .reps = 1, .nextReview = at(2), .deletedAt = 9});
    addCards(cards);
    reload();
    QList<seed::Log> logs;
    // Ten new cards studied today use up part of today's limit, but not that of the following
    // days.
    for (int i = 0; i < 10; ++i) logs.append({.cardId = QString("x%1").arg(i), .reviewedAt = at(0, 9), .isNewCard = true});
    addLogs(logs);
    setSetting("fsrs_new_cards_per_day", "50");

    const QVariantMap plan = await(DatabaseService::getFuturePlan());
    // The limit of 50 less the ten studied leaves 40 for today, then come 50 and the last 30,
    // which makes 120 in total.
    QVariantList expectedNew{40, 50, 30};
    while (expectedNew.size() < 14) expectedNew.append(0);
    QVariantList expectedReview(14, 0);
    expectedReview[0] = 1;
    expectedReview[3] = 1;
    expectedReview[13] = 1;
    // Compares plain integers, so the test does not depend on the number type each QVariant
    // happens to hold.
    auto asInts = [](const QVariant& list) {
        QList<qint64> out;
        for (const QVariant& v : list.toList()) out.append(v.toLongLong());
        return out;
    };
    EXPECT_EQ(asInts(plan.value("newCards")), asInts(expectedNew));
    EXPECT_EQ(asInts(plan.value("reviewCards")), asInts(expectedReview));

    // Today's review limit is what today's ratings left of it.
    setSetting("fsrs_max_reviews_per_day", "10");
    // The ten logs above were all of new cards, yet they use up the review limit of 10. Nothing is
    // left today for the overdue card.
    EXPECT_EQ(asInts(await(DatabaseService::getFuturePlan()).value("reviewCards"))[0], 0);
}

TEST_F(StatisticsTest, StreakCountsConsecutiveLocalDays) {
    struct Case {
        QList<int> days;
        qint64 streak;
    };
    // 400 days in a row, while the answer is expected to stop at 366.
    QList<int> longRun;  // more days than the streak can hold
    for (int d = 0; d > -400; --d) longRun.append(d);
    // A run may end today, yesterday or tomorrow: {-1, -2, -3, -5} gives 3 although today has no
    // log yet. If the newest log is older than yesterday or two days ahead the streak is 0, even
    // when today has a log, as in {2, 0}.
    const Case cases[] = {
        {longRun, 366},
        {{}, 0},
        {{0, -1, -3}, 2},
        {{-2, -3}, 0},
        {{-1, -2, -3, -5}, 3},
        {{1, 0, -1}, 3},
        {{2, 0}, 0},
    };
    for (const Case& c : cases) {
        // Six days are enough to recognise a case and keep the 400-day run from flooding a failure
        // message.
        SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.days.begin(), c.days.begin() + std::min<qsizetype>(c.days.size(), 6))));
        clearLogs();
        QList<seed::Log> logs;
        for (int d : c.days) {
            // Two logs near the two ends of the same local day must count as one day, and neither
            // may slip into the day next to it.
            logs.append({.cardId = "a", .reviewedAt = at(d, 0, 5)});
            logs.append({.cardId = "b", .reviewedAt = at(d, 23)});
        }
        addLogs(logs);
        EXPECT_EQ(await(DatabaseService::getConsecutiveReviewStreak()), c.streak);
    }
}

TEST_F(StatisticsTest, RecentDaysNewestFirst) {
    addLogs({{.cardId = "a", .reviewedAt = at(-7, 12)},  // outside the seven days
             {.cardId = "a", .reviewedAt = at(-6, 12), .isNewCard = true},
             {.cardId = "a", .reviewedAt = at(-4, 12)},
             {.cardId = "a", .reviewedAt = at(-3, 12)},
             {.cardId = "a", .reviewedAt = at(-1, 12), .isNewCard = true, .duration = 4},
             {.cardId = "b", .reviewedAt = at(0, 9), .isNewCard = true, .duration = 5},
             {.cardId = "c", .reviewedAt = at(0, 10), .duration = 6}});
    // Neither new nor recall, though its time counts.
    onDb([this](SqliteDatabase& db) {
        db.execute("INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, interval_after, "
                   "updated_at, duration, is_new_card) VALUES ('odd', 'd', 2, ?, 0, 0, 0, 7, 2)",
                   {at(0, 11)});
    });
    // Five days within the window have logs, but the list ends after the newest three. Day -2 has
    // none and is skipped instead of being listed with zeros.
    const QVariantList stats = await(DatabaseService::getDailyStats()).value("stats").toList();
    ASSERT_EQ(stats.size(), 3);
    // The odd row with the flag 2 adds its 7 seconds to 5 + 6, giving 18. It is missing from
    // total_reviews, which is the sum of new and recall.
    EXPECT_EQ(stats[0].toMap(), (QVariantMap{{"day", day(0)},
                                             {"new", 1},
                                             {"recall", 1},
                                             {"total_reviews", 2},
                                             {"add", 0},
                                             {"duration", 18}}));
    EXPECT_EQ(stats[1].toMap().value("day"), day(-1));
    EXPECT_EQ(stats[2].toMap().value("day"), day(-3));
    const DailyReviewSummary summary = DailyReviewSummary::fromMap(stats[1].toMap());
    EXPECT_EQ(summary.date, kToday.addDays(-1).startOfDay());
    EXPECT_EQ(summary.newCount, 1);
    EXPECT_EQ(summary.duration, 4);
    // A day that cannot be parsed falls back to the current time, here the pinned 14:30.
    EXPECT_EQ(DailyReviewSummary::fromMap({{"day", "not a day"}}).date.toMSecsSinceEpoch(), at(0, 14, 30));
}

// What each query gives with no database open, and when its statements fail (here: the
// tables are gone). "throws" means the error reaches the caller.
TEST_F(StatisticsTest, ClosedDatabaseAndFailures) {
    // Brings results of different types to a QVariant, so that one table can hold and compare
    // them.
    auto v = [](const auto& value) { return QVariant::fromValue(value); };
    const QVariant zeros14 = v(history(kToday, {}));
    QMap<QDateTime, QMap<qint64, qint64>> noDailyRatings;
    // The empty answers are written out in full, because a query that hides its failure must still
    // give the shape its reader expects, with every day, hour or bucket present.
    for (int i = -13; i <= 0; ++i) noDailyRatings.insert(kToday.addDays(i).startOfDay(), kNoRatings);
    const QVariant noHeatmap = v(QMap<QString, QMap<QString, qint64>>{{"cards", {}}, {"duration", {}}});
    const QVariant noMastery = QVariantMap{{"new", 0}, {"learning", 0}, {"young", 0}, {"mature", 0}};
    const QVariant noFsrs = QVariantMap{{"stabilityBuckets", QVariantList(6, qint64(0))},
                                        {"difficultyCounts", QVariantList(10, qint64(0))}};
    const QVariant noStats = QVariantMap{{"stats", QVariantList()}};
    QMap<int, QVariantMap> emptyHours;
    for (int h = 0; h < 24; ++h)
        emptyHours.insert(h, {{"total", qint64(0)},
                              {"accuracy", 0.0},
                              {"dominantRating", -1},
                              {"ratingCounts", v(kNoRatings)}});
    const QVariant noWords = QVariantMap{{"todayReviewCount", 0}, {"todayNewCount", 0}, {"todayRecallCount", 0},
                                         {"todayRecallLogs", 0},  {"dueNewCount", 0},   {"dueRecallCount", 0},
                                         {"todayDurationSeconds", 0}};
    // Stands in the table for an exception. None of the real answers is this text, so the two
    // cannot be confused.
    const QVariant throws("throws");

    struct Row {
        const char* name;
        std::function<QVariant()> call;
        QVariant closed;
        QVariant failure;
    };
    // A query either answers with its empty shape or throws, and does the same in both situations.
    // The exception is getDailyWordStats, which gives zeros when closed but throws when its
    // statements fail.
    const Row rows[] = {
        {"getLiveDashboardStats", [&] { return v(await(DatabaseService::getLiveDashboardStats())); }, throws, throws},
        {"getTodayDurationFromRecords", [&] { return v(await(DatabaseService::getTodayDurationFromRecords())); },
         v(qint64(0)), v(qint64(0))},
        {"getDailyWordStats", [&] { return v(await(DatabaseService::getDailyWordStats())); }, noWords, throws},
        {"fetchDailyNewCounts", [&] { return v(await(DatabaseService::fetchDailyNewCounts())); }, zeros14, zeros14},
        {"fetchDailyRecallCounts", [&] { return v(await(DatabaseService::fetchDailyRecallCounts())); }, zeros14,
         zeros14},
        {"fetchDailyDurationCounts", [&] { return v(await(DatabaseService::fetchDailyDurationCounts())); }, zeros14,
         zeros14},
        {"getDailyRatingDistribution", [&] { return v(await(DatabaseService::getDailyRatingDistribution())); },
         v(noDailyRatings), v(noDailyRatings)},
        {"getRatingDistribution", [&] { return v(await(DatabaseService::getRatingDistribution())); }, v(kNoRatings),
         v(kNoRatings)},
        {"getHourlyAccuracy", [&] { return v(await(DatabaseService::getHourlyAccuracy())); }, v(emptyHours),
         v(emptyHours)},
        {"fetchHeatmapData", [&] { return v(await(DatabaseService::fetchHeatmapData())); }, noHeatmap, noHeatmap},
        {"getMasteryDistribution", [&] { return v(await(DatabaseService::getMasteryDistribution())); }, noMastery,
         noMastery},
        {"getFSRSStats", [&] { return v(await(DatabaseService::getFSRSStats())); }, noFsrs, noFsrs},
        {"getFuturePlan", [&] { return v(await(DatabaseService::getFuturePlan())); }, throws, throws},
        {"getConsecutiveReviewStreak", [&] { return v(await(DatabaseService::getConsecutiveReviewStreak())); },
         throws, throws},
        {"getDailyStats", [&] { return v(await(DatabaseService::getDailyStats())); }, noStats, noStats},
    };
    // Turns a QuibbetError into the marker. Any other exception passes through and fails the test,
    // so the kind of error is checked too.
    auto outcome = [](const Row& row) -> QVariant {
        try {
            return row.call();
        } catch (const QuibbetError&) {
            return QVariant("throws");
        }
    };

    // One card and one log exist before the tables go, so a zero in the answers comes from the
    // failure and not from an empty profile.
    addCards({{.id = "c", .state = 2, .reps = 1, .nextReview = at(0)}});
    addLogs({{.cardId = "c", .reviewedAt = at(0, 9)}});
    reload();
    onDb([](SqliteDatabase& db) {
        // Renaming keeps the database open and usable while statements that use the old names
        // fail.
        db.exec("ALTER TABLE cardsrecord RENAME TO cardsrecord_gone; ALTER TABLE cards RENAME TO cards_gone; "
                "ALTER TABLE users RENAME TO users_gone");
    });
    // Failing statements come first, since they need an open database. The closed state is tried
    // afterwards.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("failure: ") + row.name);
        EXPECT_EQ(outcome(row), row.failure);
    }
    await(DatabaseService::close());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("closed: ") + row.name);
        EXPECT_EQ(outcome(row), row.closed);
    }
    // With the database closed, the refusal carries the exact text.
    try {
        await(DatabaseService::getConsecutiveReviewStreak());
    } catch (const QuibbetError& e) {
        // The table above already demands that this query throws, so what remains to check is the
        // text.
        EXPECT_EQ(e.message(), DatabaseService::kNotInitialized);
    }
}

TEST_F(StatisticsTest, AFailingRowKeepsTheDaysReadBeforeIt) {
    addLogs({{.cardId = "a", .reviewedAt = at(-3, 12), .duration = 5}});
    // A fractional duration makes that day's sum no integer: a failure at that row.
    onDb([this](SqliteDatabase& db) {
        // The fractional row is newer than the whole one, so the failure comes after day -3 has
        // been read.
        db.execute("INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, interval_after, "
                   "updated_at, duration) VALUES ('frac', 'b', 2, ?, 0, 0, 0, 1.5)",
                   {at(-1, 12)});
    });
    // Day -3 keeps its 5, while the failing day -1 and the days after it show 0. The error itself
    // does not reach the caller.
    EXPECT_EQ(await(DatabaseService::fetchDailyDurationCounts()), history(kToday, {{-3, 5}}));
    EXPECT_EQ(await(DatabaseService::fetchHeatmapData()).value("duration"), (QMap<QString, qint64>{{day(-3), 5}}));
    // A lifetime total is one number with no sensible part to keep: 5 + 1.5 is no integer, so the
    // whole query fails.
    EXPECT_THROW(await(DatabaseService::getLiveDashboardStats()), QuibbetError);
}

// Around daylight-saving changes in Berlin, days are calendar days: the streak survives the
// 23-hour day and the chart days after the 25-hour day keep their own dates.
class BerlinStatisticsTest : public seed::Profile {
protected:
    // The zone goes to the base, since the profile's times and the day limits have to agree on it.
    BerlinStatisticsTest() : seed::Profile("Europe/Berlin") {}
};

TEST_F(BerlinStatisticsTest, DaysCrossDaylightSavingChanges) {
    using seed::localMs;
    // Berlin's clocks went forward on 31 March 2024, so the two weeks before this date contain a
    // day of 23 hours.
    setNow(localMs(2024, 4, 2, 12));
    // The second and third logs are one hour apart but on different local days. In UTC both fall
    // on 31 March, so grouping by UTC would merge them and leave a gap on 1 April.
    addLogs({{.cardId = "a", .reviewedAt = localMs(2024, 3, 30, 10), .isNewCard = true},
             {.cardId = "a", .reviewedAt = localMs(2024, 3, 31, 23, 30), .isNewCard = true},
             {.cardId = "a", .reviewedAt = localMs(2024, 4, 1, 0, 30), .isNewCard = true},
             {.cardId = "a", .reviewedAt = localMs(2024, 4, 2, 8), .isNewCard = true}});
    EXPECT_EQ(await(DatabaseService::getConsecutiveReviewStreak()), 4);
    EXPECT_EQ(await(DatabaseService::fetchHeatmapData()).value("cards"),
              (QMap<QString, qint64>{{"2024-03-30", 1}, {"2024-03-31", 1}, {"2024-04-01", 1}, {"2024-04-02", 1}}));
    const auto counts = await(DatabaseService::fetchDailyNewCounts());
    EXPECT_EQ(counts.value("2024-03-31"), 1);
    EXPECT_EQ(counts.value("2024-04-01"), 1);
    EXPECT_EQ(counts.size(), 14);

    // Now the window contains 27 October, a day of 25 hours. Stepping back 24 hours from midnight
    // of the 28th lands on 01:00 of the 27th, so keys found that way would miss the start of the
    // day.
    setNow(localMs(2024, 10, 29, 12));
    const auto ratings = await(DatabaseService::getDailyRatingDistribution());
    QList<QDateTime> expected;
    // Builds the expected keys from calendar dates, 16 to 29 October, each with its own midnight.
    for (int d = 16; d <= 29; ++d) expected.append(QDate(2024, 10, d).startOfDay());
    EXPECT_EQ(ratings.keys(), expected);
    EXPECT_EQ(await(DatabaseService::fetchDailyNewCounts()).keys().last(), "2024-10-29");
    EXPECT_EQ(await(DatabaseService::fetchDailyNewCounts()).size(), 14);
}

// The day and hour figures are read from the raw rows without SQLite's local-time grouping;
// on a month of logs every 37 minutes, across both daylight-saving changes and with odd flag,
// rating and duration values, they equal what the grouping statements answer.
TEST_F(BerlinStatisticsTest, RawRowReadingsEqualSQLiteGrouping) {
    using seed::localMs;
    // The times are stored in milliseconds while SQLite wants seconds. Its 'localtime' uses the C
    // library's zone, so the comparison needs that zone and Qt's to be the same.
    const QString localDay = "date(reviewed_at / 1000, 'unixepoch', 'localtime')";
    // Runs a statement with one lower time limit and copies the values of its rows, so they can be
    // compared after the statement has ended.
    auto grouped = [this](const QString& sql, qint64 from) {
        QList<QVariantList> rows;
        onDb([&](SqliteDatabase& db) {
            db.forEach(sql, {from}, [&](const SqliteStatement& row) {
                QVariantList values;
                for (int i = 0; i < row.columnCount(); ++i) values.append(row.value(i));
                rows.append(values);
            });
        });
        return rows;
    };
    // Each clock has one change within the days before it, in spring from 23 to 24 hours and in
    // autumn from 25 back to 24.
    for (const qint64 now : {localMs(2024, 4, 2, 12), localMs(2024, 10, 29, 12)}) {
        SCOPED_TRACE(QDateTime::fromMSecsSinceEpoch(now).toString().toStdString());
        setNow(now);
        onDb([now](SqliteDatabase& db) {
            db.execute("DELETE FROM cardsrecord");
            // New, recall, an unknown flag and no flag take turns. The last two must appear in the
            // durations and ratings but in neither of the counts.
            const QVariant newFlags[] = {0, 1, 2, QVariant()};
            int i = 0;
            // One transaction for the roughly 1,550 rows saves a commit for each of them.
            db.transaction([&] {
                // Starts 40 days back, beyond both the 14-day and the 30-day windows, so their
                // lower limits are tested with rows on either side.
                for (qint64 t = now - 40 * 86400000LL; t <= now; t += 37 * 60000LL, ++i) {
                    db.execute(
                        "INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, "
                        "interval_after, "
                        "updated_at, duration, is_new_card) VALUES (?, ?, ?, ?, 0, 0, 0, ?, ?)",
                        {QString::number(i), QString("c%1").arg(i % 50), i % 5, t + i % 1000,
                         i % 4 == 0 ? QVariant() : QVariant(i), newFlags[i % 4]});
                }
            });
        });
        const QDate today = QDateTime::fromMSecsSinceEpoch(now).date();
        const qint64 historyFrom = today.addDays(-13).startOfDay().toMSecsSinceEpoch();

        // Lays SQLite's answer over 14 zero days, because GROUP BY returns no row for a day
        // without logs. The second argument narrows the rows further and may be empty.
        auto daily = [&](const QString& select, const QString& where) {
            QMap<QString, qint64> out = history(today, {});
            for (const QVariantList& row :
                 grouped("SELECT " + localDay + ", " + select + " FROM cardsrecord WHERE reviewed_at >= ? " +
                             where + " GROUP BY 1",
                         historyFrom))
                out.insert(row[0].toString(), row[1].toLongLong());
            return out;
        };
        EXPECT_EQ(await(DatabaseService::fetchDailyNewCounts()), daily("COUNT(*)", "AND is_new_card = 1"));
        EXPECT_EQ(await(DatabaseService::fetchDailyRecallCounts()), daily("COUNT(*)", "AND is_new_card = 0"));
        EXPECT_EQ(await(DatabaseService::fetchDailyDurationCounts()),
                  daily("COALESCE(SUM(duration), 0)", ""));

        // The same filling for ratings: the regular four start at 0, and rating 4 adds its own key
        // where it occurs.
        QMap<QDateTime, QMap<qint64, qint64>> ratings;
        for (int d = -13; d <= 0; ++d) ratings.insert(today.addDays(d).startOfDay(), kNoRatings);
        for (const QVariantList& row :
             grouped("SELECT " + localDay +
                         ", rating, COUNT(*) FROM cardsrecord WHERE reviewed_at >= ? GROUP BY 1, 2",
                     historyFrom))
            ratings[QDate::fromString(row[0].toString(), "yyyy-MM-dd").startOfDay()][row[1].toLongLong()] =
                row[2].toLongLong();
        EXPECT_EQ(await(DatabaseService::getDailyRatingDistribution()), ratings);

        // Holds the total and the count by rating for each hour. This window is 30 times 24 hours
        // back from now, so unlike the daily ones it does not begin at midnight.
        QMap<int, QPair<qint64, QMap<qint64, qint64>>> hours;
        for (int h = 0; h < 24; ++h) hours.insert(h, {0, kNoRatings});
        for (const QVariantList& row :
             grouped("SELECT CAST(strftime('%H', reviewed_at / 1000, 'unixepoch', 'localtime') AS INTEGER), "
                     "rating, "
                     "COUNT(*) FROM cardsrecord WHERE reviewed_at >= ? GROUP BY 1, 2",
                     now - 30 * 86400000LL)) {
            // An hour comes back as one row for each rating, so the total is summed over the rows
            // while each rating is simply set.
            hours[row[0].toInt()].first += row[2].toLongLong();
            hours[row[0].toInt()].second[row[1].toLongLong()] = row[2].toLongLong();
        }
        const QMap<int, QVariantMap> hourly = await(DatabaseService::getHourlyAccuracy());
        for (int h = 0; h < 24; ++h) {
            SCOPED_TRACE(h);
            EXPECT_EQ(hourly[h].value("total").toLongLong(), hours[h].first);
            using Ratings = QMap<qint64, qint64>;
            EXPECT_EQ(hourly[h].value("ratingCounts").value<Ratings>(), hours[h].second);
        }

        // The heatmap's window is a year, so all 40 days of logs fall within it, including those
        // too old for the histories.
        QMap<QString, qint64> cards;
        QMap<QString, qint64> durations;
        for (const QVariantList& row : grouped("SELECT " + localDay +
                                                   ", COUNT(DISTINCT card_id), COALESCE(SUM(duration), 0) "
                                                   "FROM cardsrecord WHERE reviewed_at >= ? "
                                                   "GROUP BY 1",
                                               today.addDays(-365).startOfDay().toMSecsSinceEpoch())) {
            cards.insert(row[0].toString(), row[1].toLongLong());
            durations.insert(row[0].toString(), row[2].toLongLong());
        }
        const auto heatmap = await(DatabaseService::fetchHeatmapData());
        EXPECT_EQ(heatmap.value("cards"), cards);
        EXPECT_EQ(heatmap.value("duration"), durations);
    }
}

}  // namespace

// A year of logs with rowids far apart is walked in parts side by side, a run of whole days
// each: the heatmap equals what the grouping statement answers, also when a review time in
// the middle of the year is no integer and the walk gives way to the statement. The totals
// and card figures read beside the walk are those of the profile, and follow its changes.
TEST_F(StatisticsTest, HeatmapWalkedInPartsEqualsSQLiteGrouping) {
    // One young and one mature card, so the figures read beside the heatmap are not zero.
    addCards({{.id = "c1", .state = 2, .reps = 1, .stability = 10, .difficulty = 5},
              {.id = "c2", .state = 3, .reps = 1, .stability = 100, .difficulty = 7}});
    // Reads the expected heatmap straight from the current rows. It is called again after each
    // change, so the expectation is never an old one.
    auto grouped = [this] {
        QMap<QString, qint64> cards;
        QMap<QString, qint64> durations;
        onDb([&](SqliteDatabase& db) {
            db.forEach("SELECT date(reviewed_at / 1000, 'unixepoch', 'localtime'), COUNT(DISTINCT card_id), "
                       "COALESCE(SUM(duration), 0) FROM cardsrecord WHERE reviewed_at >= ? GROUP BY 1",
                       {kToday.addDays(-365).startOfDay().toMSecsSinceEpoch()}, [&](const SqliteStatement& row) {
                           cards.insert(row.text(0), row.int64(1));
                           durations.insert(row.text(0), row.int64(2));
                       });
        });
        return QMap<QString, QMap<QString, qint64>>{{"cards", cards}, {"duration", durations}};
    };
    onDb([this](SqliteDatabase& db) {
        db.transaction([&] {
            int i = 0;
            // Every 5 hours 17 minutes from 400 days ago to tomorrow; ids repeat within a day.
            for (qint64 t = at(-400); t < at(2); t += (5 * 60 + 17) * 60000LL, ++i) {
                // The rowid is given explicitly, 97 apart, so the range of rowids is far wider
                // than the number of rows.
                db.execute("INSERT INTO cardsrecord (rowid, id, card_id, rating, reviewed_at, interval_before, "
                           "interval_after, updated_at, duration) VALUES (?, ?, ?, 2, ?, 0, 0, 0, ?)",
                           {qint64(i) * 97, QString::number(i), QString("c%1").arg(i % 3), t, i % 7});
            }
        });
    });
    const auto written = grouped();
    // Guards the comparison: two empty maps would be equal too and prove nothing.
    ASSERT_GT(written.value("cards").size(), 300);
    // Reopening the profile discards figures kept earlier, so the heatmap has to be read from the
    // rows.
    await(DatabaseService::close());
    await(DatabaseService::init(QStringLiteral("00000000")));
    EXPECT_EQ(await(DatabaseService::fetchHeatmapData()), written);
    // None of these logs is synced and there are no cloud totals, so the lifetime totals are
    // simply the sum and count of the whole table.
    const auto totals = onDb([](SqliteDatabase& db) {
        return QVariantMap{{"totalDuration", db.scalar("SELECT sum(duration) FROM cardsrecord")},
                           {"totalReview", db.scalar("SELECT count(*) FROM cardsrecord")}};
    });
    EXPECT_EQ(await(DatabaseService::getLiveDashboardStats()), totals);
    EXPECT_EQ(await(DatabaseService::getMasteryDistribution()),
              (QVariantMap{{"new", 0}, {"learning", 0}, {"young", 1}, {"mature", 1}}));
    // From 10 to 40 the card crosses the limit of 21, so it has to move from young to mature
    // although the figures were just loaded.
    onDb([](SqliteDatabase& db) { db.execute("UPDATE cards SET stability = 40 WHERE id = 'c1'"); });
    EXPECT_EQ(await(DatabaseService::getMasteryDistribution()),
              (QVariantMap{{"new", 0}, {"learning", 0}, {"young", 0}, {"mature", 2}}));

    onDb([this](SqliteDatabase& db) {
        // Changes a single row, the first at or after day -180. Half a millisecond cannot be
        // stored as an integer, yet the row stays on the same day.
        db.execute("UPDATE cardsrecord SET reviewed_at = reviewed_at + 0.5 WHERE rowid = "
                   "(SELECT rowid FROM cardsrecord WHERE reviewed_at >= ? ORDER BY reviewed_at LIMIT 1)",
                   {at(-180)});
    });
    await(DatabaseService::close());
    await(DatabaseService::init(QStringLiteral("00000000")));
    EXPECT_EQ(await(DatabaseService::fetchHeatmapData()), grouped());

    // An upgraded profile whose indexes are still to be built: no index orders the logs by
    // review time, the year is walked in one part with the other reads still beside it.
    await(DatabaseService::close());
    await(DatabaseService::init(QStringLiteral("00000000")));
    onDb([](SqliteDatabase& db) {
        QStringList byTime;
        // Finds the indexes that have the review time as their first column by asking SQLite, so
        // the test does not depend on their names.
        db.forEach(
            "SELECT list.name FROM pragma_index_list('cardsrecord') AS list JOIN "
            "pragma_index_info(list.name) "
            "AS info WHERE info.seqno = 0 AND info.name = 'reviewed_at'",
            {}, [&](const SqliteStatement& row) { byTime.append(row.text(0)); });
        // If no such index existed, nothing would be dropped and the case below would test nothing
        // new.
        ASSERT_FALSE(byTime.isEmpty());
        // The names are collected first and the indexes dropped after the listing has ended, since
        // SQLite refuses to drop them while a statement is still reading.
        for (const QString& name : byTime) db.exec("DROP INDEX " + name);
    });
    EXPECT_EQ(await(DatabaseService::fetchHeatmapData()), grouped());
    EXPECT_EQ(await(DatabaseService::getLiveDashboardStats()), onDb([](SqliteDatabase& db) {
                  return QVariantMap{{"totalDuration", db.scalar("SELECT sum(duration) FROM cardsrecord")},
                                     {"totalReview", db.scalar("SELECT count(*) FROM cardsrecord")}};
              }));
}

// The lifetime totals (the cloud's totals plus the unsynced logs) and the heatmap, loaded
// again after each kind of change to the logs, equal what the plain statements read then:
// what is kept between loads never outlives a change.
TEST_F(StatisticsTest, TotalsAndHeatmapFollowEveryChangeOfTheLogs) {
    // The cloud's totals plus the unsynced logs, from plain statements. A missing user row or null
    // total counts as 0.
    auto expectedTotals = [this] {
        return onDb([](SqliteDatabase& db) {
            const qint64 reviews = db.scalar("SELECT COALESCE(totalreviews, 0) FROM users WHERE id = '00000000'").toLongLong() +
                                   db.scalar("SELECT COUNT(*) FROM cardsrecord WHERE synced = 0").toLongLong();
            const qint64 duration =
                db.scalar("SELECT COALESCE(totalduration, 0) FROM users WHERE id = '00000000'").toLongLong() +
                db.scalar("SELECT COALESCE(SUM(duration), 0) FROM cardsrecord WHERE synced = 0").toLongLong();
            return QVariantMap{{"totalDuration", duration}, {"totalReview", reviews}};
        });
    };
    auto expectedHeatmap = [this] {
        // Stays tied to the fixed date even in the last step, where the clock has moved on a day.
        // The oldest log written here is from day -200, so that one day makes no difference.
        const qint64 from = at(-365);
        return onDb([from](SqliteDatabase& db) {
            QMap<QString, qint64> cards;
            QMap<QString, qint64> duration;
            db.forEach("SELECT date(reviewed_at / 1000, 'unixepoch', 'localtime') AS day, COUNT(DISTINCT card_id), "
                       "COALESCE(SUM(duration), 0) FROM cardsrecord WHERE reviewed_at >= ? GROUP BY day",
                       {from}, [&](const SqliteStatement& row) {
                           cards.insert(row.text(0), row.int64(1));
                           duration.insert(row.text(0), row.int64(2));
                       });
            return QMap<QString, QMap<QString, qint64>>{{"cards", cards}, {"duration", duration}};
        });
    };
    const QString insertLog =
        "INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, interval_after, updated_at, "
        "duration, synced) VALUES (?, ?, 2, ?, 0, 0, 0, ?, ?)";
    // The steps build on each other: each changes what the earlier ones left, so their order
    // matters.
    const struct Step {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"logs over the year", [&] {
             // Three unsynced logs bring 30 + 6 + 7 = 43 seconds to the totals. The synced one
             // shows in the heatmap alone, with its 5 seconds on day -3.
             addLogs({{.cardId = "c1", .reviewedAt = at(-200, 9), .duration = 30},
                      {.cardId = "c1", .reviewedAt = at(-3, 9), .duration = 5, .synced = true},
                      {.cardId = "c2", .reviewedAt = at(-3, 10), .duration = 6},
                      {.cardId = "c2", .reviewedAt = at(0, 8), .duration = 7}});
         }},
        {"a rating today", [&] {
             // Goes through the service's own way of storing a rating, where most other steps
             // write behind its back with SQL.
             await(DatabaseService::addReviewLog(ReviewLog({.cardId = "c3",
                                                                 .rating = 3,
                                                                 .reviewedAt = at(0, 14),
                                                                 .intervalBefore = 0,
                                                                 .intervalAfter = 1,
                                                                 .duration = 9,
                                                                 .isNewCard = true})));
         }},
        {"a synced log of an earlier day", [&] {
             // Already synced, so the heatmap changes while the totals must stay as they are.
             onDb([&](SqliteDatabase& db) { db.execute(insertLog, {"x1", "c4", at(-10, 12), 11, 1}); });
         }},
        {"an unsynced log of an earlier day", [&] {
             onDb([&](SqliteDatabase& db) { db.execute(insertLog, {"x2", "c4", at(-11, 12), 12, 0}); });
         }},
        {"logs marked synced", [&] {
             // The opposite case: the totals lose the 6 + 7 seconds of c2 and the heatmap stays
             // the same.
             onDb([](SqliteDatabase& db) { db.execute("UPDATE cardsrecord SET synced = 1 WHERE card_id = 'c2'"); });
         }},
        {"a log replaced on conflict", [&] {
             onDb([&](SqliteDatabase& db) {
                 // The log x2 moves from day -11 to today, from card c4 to c5 and from 12 to 40
                 // seconds. Both days have to be corrected, although SQLite does not report the
                 // row that was replaced.
                 db.execute(QString(insertLog).replace("INSERT", "INSERT OR REPLACE"), {"x2", "c5", at(0, 9), 40, 0});
             });
         }},
        {"a log deleted", [&] {
             // A synced log goes, so one day vanishes from the heatmap and the totals do not move.
             onDb([](SqliteDatabase& db) { db.execute("DELETE FROM cardsrecord WHERE id = 'x1'"); });
         }},
        {"new totals from the cloud", [&] {
             // No log changes here, just the user's row, and the totals must still follow it.
             await(DatabaseService::updateUserStats("00000000", 5000, 300));
         }},
        {"every log unsynced", [&] {
             onDb([](SqliteDatabase& db) { db.execute("UPDATE cardsrecord SET synced = 0"); });
         }},
        {"the logs emptied at once", [&] { clearLogs(); }},
        {"one log after emptying", [&] {
             onDb([&](SqliteDatabase& db) { db.execute(insertLog, {"y1", "c6", at(-1, 7), 3, 0}); });
         }},
        {"a rating undone by a failed write", [&] {
             // The insert succeeds inside the transaction and is then rolled back by the
             // exception. Its 8 seconds must not remain in figures that were updated while it was
             // there.
             EXPECT_ANY_THROW(onDb([&](SqliteDatabase& db) {
                 db.transaction([&] {
                     db.execute(insertLog, {"z1", "c7", at(-2, 7), 8, 0});
                     throw std::runtime_error("failed");
                 });
             }));
         }},
        {"the next day", [&] { setNow(at(1, 9)); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(await(DatabaseService::getLiveDashboardStats()), expectedTotals());
        EXPECT_EQ(await(DatabaseService::fetchHeatmapData()), expectedHeatmap());
        // A second load with nothing changed reads what was kept.
        EXPECT_EQ(await(DatabaseService::getLiveDashboardStats()), expectedTotals());
        EXPECT_EQ(await(DatabaseService::fetchHeatmapData()), expectedHeatmap());
    }
}

// "Lifetime reviews" and "Lifetime duration" of the dashboard: the cloud's totals of the last
// sync plus every log not uploaded since, read by the dashboard's batch right after the profile
// is opened and again from what that load kept, also with 100,000 logs never uploaded.
TEST_F(StatisticsTest, LifetimeTotalsAreTheCloudTotalsPlusTheLogsNotUploaded) {
    // Whether a totals row exists is kept apart from its values, so that a missing row and a row
    // with nulls are both tried. The last case gives 400 + 60,000 reviews and 9,000 + 180,000
    // seconds.
    const struct Case {
        const char* what;
        bool row;
        QVariant cloudDuration;
        QVariant cloudReviews;
        int unsynced;
        int synced;
    } cases[] = {
        {"no totals row, no logs", false, {}, {}, 0, 0},
        {"a guest who never synced", false, {}, {}, 100'000, 0},
        {"a zero totals row, every log unsynced", true, 0, 0, 100'000, 0},
        {"null totals", true, QVariant(), QVariant(), 5, 7},
        {"the cloud's totals, every log uploaded", true, 9'000, 400, 0, 1'000},
        {"the cloud's totals and logs since", true, 9'000, 400, 60'000, 40'000},
    };
    constexpr qint64 kLogSeconds = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        onDb([&](SqliteDatabase& db) {
            // Clearing and filling happen in one transaction, which keeps 100,000 inserts to a
            // single commit.
            db.transaction([&] {
                db.execute("DELETE FROM cardsrecord");
                db.execute("DELETE FROM users");
                if (c.row) {
                    db.execute("INSERT INTO users (id, totalduration, totalreviews) VALUES ('00000000', ?, ?)",
                               {c.cloudDuration, c.cloudReviews});
                }
                // The recursive part counts from 1 to the given number, so SQLite makes the rows
                // itself. The prefixes "u" and "s" keep the ids of unsynced and synced logs apart.
                const QString insert =
                    "INSERT INTO cardsrecord (id, card_id, owner_id, rating, reviewed_at, interval_before, "
                    "interval_after, updated_at, duration, synced) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                    "SELECT i + 1 FROM n WHERE i < ?) SELECT ? || i, 'c' || (i % 50), '00000000', 2, ?, 0, 0, 0, ?, ? "
                    "FROM n";
                // The guard is needed because the recursion starts with one row in any case: a
                // count of 0 would still insert one log.
                if (c.unsynced > 0) db.execute(insert, {c.unsynced, "u", at(-2, 9), kLogSeconds, 0});
                if (c.synced > 0) db.execute(insert, {c.synced, "s", at(-3, 9), kLogSeconds, 1});
            });
        });
        // As at a launch: nothing kept from an earlier load.
        await(DatabaseService::close());
        await(DatabaseService::init(QStringLiteral("00000000")));
        // Null and absent totals turn into 0 here. The synced logs are left out on purpose, since
        // the cloud's total is meant to contain them.
        const qint64 reviews = c.cloudReviews.toLongLong() + c.unsynced;
        const qint64 duration = c.cloudDuration.toLongLong() + c.unsynced * kLogSeconds;
        for (const char* load : {"first load", "second load"}) {
            SCOPED_TRACE(load);
            // Loads through the dashboard's own batch rather than the single query, so the path
            // that the page uses is the one checked.
            const StatisticsViewDataPtr data = await(StatisticsData::build());
            ASSERT_TRUE(data);
            EXPECT_EQ(data->totalReview, reviews);
            EXPECT_EQ(data->totalDuration, duration);
        }
    }
}

// The mastery donut and the FSRS bars come from one pass over the cards, kept between loads:
// loaded again after each change they follow it, also after changes SQLite does not report
// one by one, and a row only one of them cannot read fails that one alone.
TEST_F(StatisticsTest, MasteryAndFsrsFollowCardChangesAndFailApart) {
    addCards({{.id = "c1", .state = 2, .reps = 1, .stability = 10, .difficulty = 5},
              {.id = "c2", .state = 3, .reps = 1, .stability = 100, .difficulty = 7}});
    const QVariantMap noMastery{{"new", 0}, {"learning", 0}, {"young", 0}, {"mature", 0}};
    // One statement for each step, applied to the cards as the step before left them, with the
    // figures expected afterwards. Stability 10 falls in the first bucket, 40 in the second and
    // 100 in the fourth.
    const struct Step {
        const char* what;
        // An empty text means that the step changes nothing and checks the cards as first written.
        const char* sql;
        // Differs from the FSRS lists when a row is unreadable: a stability 'x' zeroes those lists
        // and leaves the mastery alone, while a state 'odd' zeroes the mastery. In that second
        // step c2 still has its bad stability, but the lists leave it out and show c1.
        QVariantMap mastery;
        QList<qint64> stability;
        QList<qint64> difficulty;
    } steps[] = {
        {"as written", "", {{"new", 0}, {"learning", 0}, {"young", 1}, {"mature", 1}}, {1, 0, 0, 1, 0, 0},
         {0, 0, 0, 0, 1, 0, 1, 0, 0, 0}},
        {"a stability grown", "UPDATE cards SET stability = 40 WHERE id = 'c1'",
         {{"new", 0}, {"learning", 0}, {"young", 0}, {"mature", 2}}, {0, 1, 0, 1, 0, 0},
         {0, 0, 0, 0, 1, 0, 1, 0, 0, 0}},
        {"a stability that is no number", "UPDATE cards SET stability = 'x' WHERE id = 'c2'",
         {{"new", 0}, {"learning", 0}, {"young", 0}, {"mature", 2}}, {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a state that is no number", "UPDATE cards SET state = 'odd' WHERE id = 'c2'", noMastery,
         {0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"a card removed", "DELETE FROM cards WHERE id = 'c2'",
         {{"new", 0}, {"learning", 0}, {"young", 0}, {"mature", 1}}, {0, 1, 0, 0, 0, 0},
         {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"a card added",
         "INSERT INTO cards (id, front, back, group_id, state, reps, stability, difficulty, next_review, "
         "created_at, updated_at) VALUES ('c3', 'f', 'b', 'g', 3, 1, 100, 7, 0, 0, 0)",
         {{"new", 0}, {"learning", 0}, {"young", 0}, {"mature", 2}}, {0, 1, 0, 1, 0, 0},
         {0, 0, 0, 0, 1, 0, 1, 0, 0, 0}},
        // SQLite does not report the row a REPLACE deletes.
        {"a card replaced by a new one of the same id",
         "INSERT OR REPLACE INTO cards (id, front, back, group_id, state, stability, difficulty, next_review, "
         "created_at, updated_at) VALUES ('c3', 'f', 'b', 'g', 0, 0, 2.5, 0, 0, 0)",
         {{"new", 1}, {"learning", 0}, {"young", 0}, {"mature", 1}}, {0, 1, 0, 0, 0, 0},
         {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        // Nor the rows of a table emptied at once.
        {"every card removed at once", "DELETE FROM cards", noMastery, {0, 0, 0, 0, 0, 0},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Writes straight to the database without telling the service, so the kept figures have to
        // notice the change by themselves.
        if (*step.sql) onDb([&step](SqliteDatabase& db) { db.execute(QString::fromLatin1(step.sql)); });
        // The first round reads after the change, the second with nothing changed, where the kept
        // figures must give the same answer. This holds for the failing steps as well.
        for (int load = 0; load < 2; ++load) {
            EXPECT_EQ(await(DatabaseService::getMasteryDistribution()), step.mastery);
            const FSRSStats stats = FSRSStats::fromMap(await(DatabaseService::getFSRSStats()));
            EXPECT_EQ(stats.stabilityBuckets, step.stability);
            EXPECT_EQ(stats.difficultyCounts, step.difficulty);
        }
    }
}
