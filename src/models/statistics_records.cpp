/*
 * Builds the dashboard's statistics structs from loosely typed maps. The fromMap functions share
 * three small readers, which differ in how they treat a gap: orZero turns it into 0, orNothing
 * keeps it as an empty optional, and integers gives an empty list.
 */
#include "models/statistics_records.h"

#include "utils/clock.h"

namespace {

QList<qint64> integers(const QVariant& value) {
    QList<qint64> out;
    for (const QVariant& v : value.toList()) out.append(v.toLongLong());
    return out;
}

qint64 orZero(const QVariantMap& map, const QString& key) {
    const QVariant v = map.value(key);
    return v.isNull() ? 0 : v.toLongLong();
}

std::optional<qint64> orNothing(const QVariantMap& map, const QString& key) {
    const QVariant v = map.value(key);
    if (v.isNull()) return std::nullopt;
    return v.toLongLong();
}

}  // namespace

FSRSStats FSRSStats::fromMap(const QVariantMap& map) {
    return {integers(map.value(QStringLiteral("stabilityBuckets"))),
            integers(map.value(QStringLiteral("difficultyCounts")))};
}

DailyWordStats DailyWordStats::fromMap(const QVariantMap& map) {
    // The values are matched to the fields by position, so their order must follow the
    // declarations in the struct.
    return {orZero(map, QStringLiteral("todayReviewCount")), orZero(map, QStringLiteral("todayNewCount")),
            orZero(map, QStringLiteral("todayRecallCount")), orZero(map, QStringLiteral("dueNewCount")),
            orZero(map, QStringLiteral("dueRecallCount"))};
}

DailyReviewSummary DailyReviewSummary::fromMap(const QVariantMap& map) {
    const QDate day = QDate::fromString(map.value(QStringLiteral("day")).toString(), Qt::ISODate);
    // orNothing lets a missing count stay distinct from a counted 0.
    return {day.isValid() ? day.startOfDay() : QDateTime::fromMSecsSinceEpoch(Clock::nowMs()),
            orNothing(map, QStringLiteral("total_reviews")), orNothing(map, QStringLiteral("new")),
            orNothing(map, QStringLiteral("recall")), orNothing(map, QStringLiteral("duration"))};
}
