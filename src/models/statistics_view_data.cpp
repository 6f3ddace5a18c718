/*
 * Regroups counts keyed by day text under local midnights, trying a plain date before a date-time.
 */
#include "models/statistics_view_data.h"

#include <QDate>
#include <QTime>

QMap<QDateTime, qint64> convertToDateTimeMap(const std::optional<QMap<QString, qint64>>& map) {
    QMap<QDateTime, qint64> result;
    if (!map) return result;
    for (auto it = map->constBegin(); it != map->constEnd(); ++it) {
        QDate date = QDate::fromString(it.key(), Qt::ISODate);
        if (!date.isValid()) {
            const QDateTime time = QDateTime::fromString(it.key(), Qt::ISODateWithMs);
            if (!time.isValid()) continue;
            date = time.date();
        }
        // A missing day starts at 0 here, so 3 and 2 for one date end as 5.
        result[date.startOfDay()] += it.value();
    }
    return result;
}
