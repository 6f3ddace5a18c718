#pragma once

#include <QDateTime>
#include <QList>
#include <QVariantMap>

#include <optional>

// The FSRS distributions of the dashboard, built from DatabaseService::getFSRSStats.
struct FSRSStats {
    QList<qint64> stabilityBuckets;  // six counts
    QList<qint64> difficultyCounts;  // ten counts

    // Each element read as an integer; a missing list gives an empty one.
    static FSRSStats fromMap(const QVariantMap& map);
};

// Today's figures, built from DatabaseService::getDailyWordStats.
struct DailyWordStats {
    qint64 todayReviewCount = 0;
    qint64 todayNewCount = 0;
    qint64 todayRecallCount = 0;
    qint64 dueNewCount = 0;
    qint64 dueRecallCount = 0;

    // Each field from the key of its name; 0 when absent or null.
    static DailyWordStats fromMap(const QVariantMap& map);
};

// One recent day, built from an entry of DatabaseService::getDailyStats.
struct DailyReviewSummary {
    QDateTime date;
    std::optional<qint64> totalReviews;
    std::optional<qint64> newCount;
    std::optional<qint64> recallCount;
    std::optional<qint64> duration;  // seconds

    // "day" taken as local midnight (now when it does not parse), "total_reviews", "new",
    // "recall" and "duration".
    static DailyReviewSummary fromMap(const QVariantMap& map);
};
