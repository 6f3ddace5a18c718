/*
 * Builds the statistics from a seeded profile database and compares them with figures worked out
 * by hand. Each fixture test pins the clock with setNow, seeds what it needs, awaits
 * StatisticsData::build and inspects the result. Clock and signed-in user have to be in place
 * before the build, since the day windows and the avatar URL follow from them.
 */
#include <gtest/gtest.h>

#include "models/statistics_view_data.h"
#include "profile_seed.h"
#include "services/auth_service.h"
#include "services/statistics_data.h"
#include "utils/errors.h"

using test_support::await;

namespace {

// With 15 May as today the keys run from 2 May to 15 May: 14 local midnights, each mapped to 0.
QMap<QDateTime, qint64> zeroDays(const QDate& today) {
    QMap<QDateTime, qint64> days;
    for (int i = -13; i <= 0; ++i) days.insert(today.addDays(i).startOfDay(), 0);
    return days;
}

class StatisticsViewDataTest : public seed::Profile {
protected:
    // The signed-in user is static state that outlives the fixture object, so it is cleared here
    // to keep it from leaking into the next test.
    void TearDown() override {
        AuthService::setUser(std::nullopt);
        seed::Profile::TearDown();
    }
    static inline const QDate kToday{2024, 5, 15};
};

TEST(ConvertToDateTimeMap, SumsOneDateAndSkipsWhatIsNoDate) {
    // Both 14 May keys land on the same midnight, giving 2 + 3 = 5, while 7 and 9 drop out with
    // their dateless keys.
    const QMap<QString, qint64> input{{"2024-05-14", 2}, {"2024-05-14T22:30:00", 3}, {"2024-05-15", 1},
                                      {"total", 7}, {"", 9}};
    const QMap<QDateTime, qint64> expected{{QDate(2024, 5, 14).startOfDay(), 5}, {QDate(2024, 5, 15).startOfDay(), 1}};
    EXPECT_EQ(convertToDateTimeMap(input), expected);
    EXPECT_TRUE(convertToDateTimeMap(std::nullopt).isEmpty());
}

TEST_F(StatisticsViewDataTest, EmptyProfileGivesZeroFilledFigures) {
    setNow(seed::localMs(2024, 5, 15, 14, 30));
    const StatisticsViewDataPtr data = await(StatisticsData::build());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->dailyNew, zeroDays(kToday));
    EXPECT_EQ(data->dailyRecall, zeroDays(kToday));
    EXPECT_EQ(data->dailyDuration, zeroDays(kToday));
    // The size check is fatal because the loop below would pass without testing anything on an
    // empty map.
    ASSERT_EQ(data->dailyRating.size(), 14);
    for (const auto& ratings : data->dailyRating) {
        EXPECT_EQ(ratings, (QMap<qint64, qint64>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
    }
    ASSERT_EQ(data->hourlyAccuracy.size(), 24);
    for (const auto& hour : data->hourlyAccuracy) EXPECT_EQ(hour.value("total").toLongLong(), 0);
    EXPECT_EQ(data->futurePlan.value("newCards"), QList<qint64>(14, 0));
    EXPECT_EQ(data->futurePlan.value("reviewCards"), QList<qint64>(14, 0));
    EXPECT_EQ(data->fsrsStats.stabilityBuckets, QList<qint64>(6, 0));
    EXPECT_EQ(data->fsrsStats.difficultyCounts, QList<qint64>(10, 0));
    EXPECT_TRUE(data->heatmapCards.isEmpty());
    EXPECT_TRUE(data->heatmapDuration.isEmpty());
    EXPECT_EQ(data->streak, 0);
    EXPECT_TRUE(data->groupPlans.isEmpty());
    EXPECT_EQ(data->totalPlan, GroupPlanCounts());
    EXPECT_EQ(data->totalDuration, 0);
    EXPECT_FALSE(data->avatarUrl.has_value());
}

TEST_F(StatisticsViewDataTest, SeededProfileAndFailingLifetimeTotals) {
    const qint64 now = seed::localMs(2024, 5, 15, 14, 30);
    setNow(now);
    const QString verbs = addGroup("Verbs");
    addCards({{.id = "a", .groupId = verbs, .state = 2, .reps = 3, .nextReview = now - 1000, .stability = 40},
              {.id = "b", .state = 0, .nextReview = now - 1000}});
    // One review on each of two consecutive days gives a streak of 2; durations add up to 12 + 8 =
    // 20, of which only 12 belong to today.
    addLogs({{.cardId = "a", .reviewedAt = seed::localMs(2024, 5, 15, 9), .rating = 3, .isNewCard = true, .duration = 12},
             {.cardId = "a", .reviewedAt = seed::localMs(2024, 5, 14, 9), .rating = 0, .duration = 8}});
    reload();
    AuthService::setUser(QStringLiteral("u1"), 42);

    StatisticsViewDataPtr data = await(StatisticsData::build());
    EXPECT_EQ(data->dailyNew.value(kToday.startOfDay()), 1);
    EXPECT_EQ(data->dailyRecall.value(kToday.addDays(-1).startOfDay()), 1);
    EXPECT_EQ(data->todayDuration, 12);
    EXPECT_EQ(data->streak, 2);
    EXPECT_EQ(data->totalReview, 2);
    EXPECT_EQ(data->totalDuration, 20);
    EXPECT_EQ(data->totalPlan, GroupPlanCounts(1, 1));
    ASSERT_EQ(data->groupPlans.size(), 2);
    // Summing both buckets keeps the check independent of the stability at which a card turns
    // mature.
    EXPECT_EQ(data->mastery.value("young") + data->mastery.value("mature"), 1);
    EXPECT_EQ(data->mastery.value("new"), 1);
    ASSERT_TRUE(data->avatarUrl.has_value());
    EXPECT_TRUE(data->avatarUrl->endsWith("/a/u1?v=42")) << data->avatarUrl->toStdString();

    // Without the lifetime totals the rest still arrives.
    onDb([](SqliteDatabase& db) { db.execute("DROP TABLE users"); });
    data = await(StatisticsData::build());
    EXPECT_EQ(data->totalDuration, 0);
    EXPECT_EQ(data->totalReview, 0);
    EXPECT_EQ(data->streak, 2);
}

TEST_F(StatisticsViewDataTest, NoOpenDatabaseFailsTheBuild) {
    await(DatabaseService::close());
    EXPECT_THROW(await(StatisticsData::build()), QuibbetError);
    // EXPECT_THROW does not end the test, so the database is reopened for teardown even when the
    // expectation fails.
    await(DatabaseService::init(QStringLiteral("00000000")));
}

class BerlinViewDataTest : public seed::Profile {
protected:
    BerlinViewDataTest() : seed::Profile("Europe/Berlin") {}
};

TEST_F(BerlinViewDataTest, FourteenDaysAreLocalMidnightsAcrossTheClockChange) {
    setNow(seed::localMs(2026, 4, 2, 12));
    const StatisticsViewDataPtr data = await(StatisticsData::build());
    QList<QDateTime> expected;
    // Stepping by calendar date matters here: 29 March 2026 has only 23 hours in Berlin, so going
    // back 24 hours from midnight on 30 March would give 23:00 on 28 March and miss the 29 March
    // key.
    for (QDate d(2026, 3, 20); d <= QDate(2026, 4, 2); d = d.addDays(1)) expected << d.startOfDay();
    EXPECT_EQ(data->dailyNew.keys(), expected);
    EXPECT_TRUE(data->dailyNew.contains(QDate(2026, 3, 29).startOfDay()));
    EXPECT_EQ(data->dailyRating.keys(), expected);
}

}  // namespace
