/*
 * Turns lengths of time into short texts, choosing the unit by the size of the value.
 */
#include "utils/duration_format.h"

namespace DurationFormat {

QString duration(qint64 seconds) {
    constexpr qint64 day = 86'400, hour = 3'600, minute = 60;
    // 100,000 seconds give 1 day; of the remaining 13,600, 3 hours are shown and 2,800 seconds
    // dropped: "1d 3h".
    if (seconds >= day) return QStringLiteral("%1d %2h").arg(seconds / day).arg(seconds % day / hour);
    if (seconds >= hour) return QStringLiteral("%1h %2m").arg(seconds / hour).arg(seconds % hour / minute);
    if (seconds < minute) return QStringLiteral("%1s").arg(seconds);
    return QStringLiteral("%1m %2s").arg(seconds / minute).arg(seconds % minute);
}

QString perCard(double seconds) {
    if (seconds >= 60) return QString::number(seconds / 60, 'f', 1) + QLatin1Char('m');
    return QString::number(seconds, 'f', 1) + QLatin1Char('s');
}

}  // namespace DurationFormat
