#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// The counts of one finished review session, as the completed view reads them.
struct SessionCounts {
    int reviewed = 0;
    int again = 0;
    int hard = 0;
    int good = 0;
    int easy = 0;
    int skipped = 0;
    qint64 elapsedMs = 0;
    // The earliest next review among the rated cards, in milliseconds since the epoch.
    std::optional<qint64> earliestNextReview;
};

// Which summary message a session earns by its accuracy.
enum class SessionMessage { none, low, mid, high };

// What the completed view shows, derived from the counts.
struct SessionFigures {
    int totalRatings = 0;
    int accuracy = 0;    // per cent of Good and Easy, rounded
    int completion = 0;  // per cent of the cards seen that were rated, cut
    QString sessionTime;
    QString averageTime;
    QString nextReview;
    SessionMessage message = SessionMessage::none;
};

// "45s", "1m 15s", "1h 1m", "1d 1h": whole parts, cut, never rounded.
QString durationText(qint64 seconds);

// How far away `at` is from `nowMs`: "--" when unset, "<1m" when under a minute (or
// already past), then minutes, hours and minutes, "Tomorrow", and whole days.
QString nextReviewText(std::optional<qint64> at, qint64 nowMs);

SessionFigures sessionFigures(const SessionCounts& counts, qint64 nowMs);
