#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

#include "models/review_plan.h"
#include "models/statistics_records.h"

// One snapshot of the profile's study history, as every dashboard module draws it. Built once
// per load and shared, never changed, by the statistics cache and the dashboards.
// Day keys are local midnights.
struct StatisticsViewData {
    QMap<QDateTime, qint64> dailyNew;
    QMap<QDateTime, qint64> dailyRecall;
    QMap<QDateTime, qint64> dailyDuration;  // seconds
    qint64 streak = 0;
    DailyWordStats wordStats;
    FSRSStats fsrsStats;
    QMap<QDateTime, qint64> heatmapCards;
    QMap<QDateTime, qint64> heatmapDuration;  // seconds
    QList<QPair<QString, GroupPlanCounts>> groupPlans;  // in the order the groups were met
    GroupPlanCounts totalPlan;
    qint64 todayDuration = 0;  // seconds
    qint64 totalDuration = 0;  // seconds, all time
    qint64 totalReview = 0;
    QMap<QDateTime, QMap<qint64, qint64>> dailyRating;  // rating 0-3 -> count
    QMap<QString, qint64> mastery;                      // "new", "learning", "young", "mature"
    QMap<int, QVariantMap> hourlyAccuracy;              // hour 0-23
    QMap<QString, QList<qint64>> futurePlan;            // "newCards", "reviewCards": 14 days
    std::optional<QString> avatarUrl;                   // absent while signed out
};

using StatisticsViewDataPtr = std::shared_ptr<const StatisticsViewData>;

// Day texts ("yyyy-MM-dd" or a date-time) to local midnights; entries of one date are summed,
// keys that are not dates are skipped.
QMap<QDateTime, qint64> convertToDateTimeMap(const std::optional<QMap<QString, qint64>>& map);
