#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>

#include <algorithm>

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

// Sorts instants into the local days from `first` on, without a time-zone conversion per
// instant: the boundaries are the days' local midnights, computed once.
class Boundaries {
public:
    // `days` days from `first`; the last boundary is the midnight after them.
    Boundaries(QDate first, int days) : m_first(first) {
        m_starts.reserve(days + 1);
        for (int i = 0; i <= days; ++i) m_starts.append(startMs(first.addDays(i)));
    }
    int count() const { return static_cast<int>(m_starts.size()) - 1; }
    QDate date(int i) const { return m_first.addDays(i); }
    qint64 start(int i) const { return m_starts.at(i); }
    // The midnight after the last day.
    qint64 end() const { return m_starts.last(); }
    // Days from `first` to the local date of ms: negative before it, `days` or more after.
    int dayIndex(qint64 ms) const {
        if (ms < m_starts.first()) return -1;
        const auto it = std::upper_bound(m_starts.cbegin(), m_starts.cend(), ms);
        return static_cast<int>(it - m_starts.cbegin()) - 1;
    }

private:
    QDate m_first;
    QList<qint64> m_starts;
};

// year-month-day with zero-filled month and day, as SQLite's date() writes it.
inline QString dayText(QDate date) { return date.toString(QStringLiteral("yyyy-MM-dd")); }

}  // namespace LocalDay
