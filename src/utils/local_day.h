#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include "utils/clock.h"

// Calendar days in local time. Day boundaries are the local midnights of the dates, never
// steps of 24 hours: around a daylight-saving change a day lasts 23 or 25 hours.
namespace LocalDay {

// The current local date.
inline QDate today() { return QDateTime::fromMSecsSinceEpoch(Clock::nowMs()).date(); }

// The local date an instant falls on.
inline QDate dateOf(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).date(); }

// Local midnight of the date (the first valid time when midnight itself was skipped).
inline qint64 startMs(QDate date) { return date.startOfDay().toMSecsSinceEpoch(); }

// [start, end) of the date in milliseconds.
struct Window {
    qint64 start;
    qint64 end;
};
inline Window window(QDate date) { return {startMs(date), startMs(date.addDays(1))}; }

// year-month-day with zero-filled month and day, as SQLite's date() writes it.
inline QString dayText(QDate date) { return date.toString(QStringLiteral("yyyy-MM-dd")); }

}  // namespace LocalDay
