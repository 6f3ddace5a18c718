/*
 * Gathers the dashboard's figures from many database queries into one shared record. build starts
 * the queries together, then awaits them one by one through collect, which notes a failure and
 * lets the remaining awaits go on. Only when all have finished is a noted error thrown again;
 * otherwise the answers are converted and packed. The converters read a missing value as zero or
 * an empty list, but throw on one of the wrong type.
 */
#include "services/statistics_data.h"

#include <exception>

#include "services/auth_service.h"
#include "storage/database_service.h"
#include "utils/errors.h"

namespace {

// Awaits a started query, keeping its value and remembering the first failure.
template <typename T>
QCoro::Task<T> collect(QCoro::Task<T>& task, std::exception_ptr& firstError) {
    try {
        co_return co_await task;
    } catch (...) {
        // First in the order of awaiting, not in time: if the mastery and streak queries both
        // fail, the mastery error is kept, even if the streak failed sooner.
        if (!firstError) firstError = std::current_exception();
        // A placeholder that lets the caller go on to its next await. build never packs it, since
        // it rethrows the noted error first.
        co_return T{};
    }
}

// Null or missing reads as 0, and text holding digits is converted, so "12" gives 12 while "abc"
// throws. The name in `what` appears only in the error message.
qint64 toInteger(const QVariant& value, const char* what) {
    if (!value.isValid() || value.isNull()) return 0;
    bool ok = false;
    const qint64 number = value.toLongLong(&ok);
    if (!ok) throw TypeError(QStringLiteral("%1 is not an integer").arg(QLatin1String(what)));
    return number;
}

QList<qint64> toIntegerList(const QVariant& value, const char* what) {
    QList<qint64> list;
    if (!value.isValid() || value.isNull()) return list;
    if (!value.canConvert<QVariantList>()) {
        throw TypeError(QStringLiteral("%1 is not a list").arg(QLatin1String(what)));
    }
    // A null element becomes 0 and is not dropped, so later elements keep their positions: 3,
    // null, 5 gives 3, 0, 5.
    for (const QVariant& element : value.toList()) list << toInteger(element, what);
    return list;
}

}  // namespace

namespace StatisticsData {

QCoro::Task<StatisticsViewDataPtr> build() {
    const QString avatarUrl = AuthService::avatarUrl();

    // Every query is on its way to the database worker before the first answer is awaited.
    // The heatmap first: on a first load its walk reads the other long figures beside it.
    auto heatmap = DatabaseService::fetchHeatmapData();
    auto recentDays = DatabaseService::fetchRecentDays();
    auto wordStats = DatabaseService::getDailyWordStats();
    auto fsrsStats = DatabaseService::getFSRSStats();
    auto mastery = DatabaseService::getMasteryDistribution();
    auto hourly = DatabaseService::getHourlyAccuracy();
    auto futurePlan = DatabaseService::getFuturePlan();
    auto groupPlan = DatabaseService::getGroupPlanSnapshot();
    auto todayDuration = DatabaseService::getTodayDurationFromRecords();
    auto liveStats = DatabaseService::getLiveDashboardStats();
    auto streak = DatabaseService::getConsecutiveReviewStreak();

    std::exception_ptr error;
    const auto recent = co_await collect(recentDays, error);
    const auto wordStatsMap = co_await collect(wordStats, error);
    const auto fsrsStatsMap = co_await collect(fsrsStats, error);
    const auto heatmapMap = co_await collect(heatmap, error);
    const auto masteryMap = co_await collect(mastery, error);
    const auto hourlyMap = co_await collect(hourly, error);
    const auto futurePlanMap = co_await collect(futurePlan, error);
    const auto groupPlanSnapshot = co_await collect(groupPlan, error);
    const auto todayDurationValue = co_await collect(todayDuration, error);
    QVariantMap liveStatsMap;
    // Not passed through collect, which would note the error and make the whole build fail. On
    // failure the map stays empty.
    try {
        liveStatsMap = co_await liveStats;
    } catch (...) {
        // Lifetime totals are a nicety: without them the dashboard still shows the rest.
    }
    const auto streakValue = co_await collect(streak, error);
    // Placed after the last await, so no query is still running when the error leaves, and before
    // packing, so placeholders never reach the record.
    if (error) std::rethrow_exception(error);

    auto data = std::make_shared<StatisticsViewData>();
    data->dailyNew = convertToDateTimeMap(recent.dailyNew);
    data->dailyRecall = convertToDateTimeMap(recent.dailyRecall);
    data->dailyDuration = convertToDateTimeMap(recent.dailyDuration);
    data->wordStats = DailyWordStats::fromMap(wordStatsMap);
    data->fsrsStats = FSRSStats::fromMap(fsrsStatsMap);
    data->heatmapCards = convertToDateTimeMap(heatmapMap.value(QStringLiteral("cards")));
    data->heatmapDuration = convertToDateTimeMap(heatmapMap.value(QStringLiteral("duration")));
    data->groupPlans = groupPlanSnapshot.byGroup;
    data->totalPlan = groupPlanSnapshot.totals;
    data->todayDuration = todayDurationValue;
    data->streak = streakValue;
    // With an empty map the lookup yields an invalid value, which toInteger turns into 0. A total
    // that is present but not an integer still fails the build.
    data->totalDuration = toInteger(liveStatsMap.value(QStringLiteral("totalDuration")), "totalDuration");
    data->totalReview = toInteger(liveStatsMap.value(QStringLiteral("totalReview")), "totalReview");
    data->dailyRating = recent.dailyRating;
    for (auto it = masteryMap.constBegin(); it != masteryMap.constEnd(); ++it) {
        data->mastery.insert(it.key(), toInteger(it.value(), "mastery"));
    }
    data->hourlyAccuracy = hourlyMap;
    for (auto it = futurePlanMap.constBegin(); it != futurePlanMap.constEnd(); ++it) {
        data->futurePlan.insert(it.key(), toIntegerList(it.value(), "futurePlan"));
    }
    // With no avatar address, the record's field keeps its initial value.
    if (!avatarUrl.isEmpty()) data->avatarUrl = avatarUrl;
    co_return data;
}

}  // namespace StatisticsData
