#pragma once

#include <QString>
#include <QtGlobal>

// The dashboard's short texts for lengths of time.
namespace DurationFormat {

// Whole seconds as the two largest units, whole-number division throughout:
// 90,061 -> "1d 1h", 3,600 -> "1h 0m", 60 -> "1m 0s", 59 -> "59s". Below 60 (negative values
// included) the seconds alone.
QString duration(qint64 seconds);

// The time spent on one card: from 60 seconds on in minutes, otherwise in seconds, with
// exactly one decimal: 7.5 -> "7.5s", 90 -> "1.5m", 59.96 -> "60.0s".
QString perCard(double seconds);

}  // namespace DurationFormat
