/*
 * Turns the raw counts of a finished session into the percentages and short texts that the
 * completed view shows. sessionFigures does the arithmetic and hands its time spans to
 * durationText and nextReviewText, which can also be called alone. The functions keep no state,
 * and the current time comes in as an argument, so equal input gives equal output.
 */
#include "models/session_figures.h"

namespace {

constexpr qint64 kMinuteMs = 60'000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kDayMs = 24 * kHourMs;

}  // namespace

QString durationText(qint64 seconds) {
    const qint64 s = qMax<qint64>(0, seconds);
    if (s < 60) return QStringLiteral("%1s").arg(s);
    if (s < 3600) return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
    if (s < 86400) return QStringLiteral("%1h %2m").arg(s / 3600).arg(s % 3600 / 60);
    return QStringLiteral("%1d %2h").arg(s / 86400).arg(s % 86400 / 3600);
}

QString nextReviewText(std::optional<qint64> at, qint64 nowMs) {
    if (!at) return QStringLiteral("--");
    const qint64 d = *at - nowMs;
    if (d < kMinuteMs) return QStringLiteral("<1m");
    if (d < kHourMs) return QStringLiteral("%1m").arg(d / kMinuteMs);
    if (d < kDayMs) return QStringLiteral("%1h %2m").arg(d / kHourMs).arg(d % kHourMs / kMinuteMs);
    // This goes by distance, not by calendar day: 24 hours up to just under 48 read as Tomorrow,
    // and 49 hours give 2d.
    if (d < 2 * kDayMs) return QStringLiteral("Tomorrow");
    return QStringLiteral("%1d").arg(d / kDayMs);
}

SessionFigures sessionFigures(const SessionCounts& c, qint64 nowMs) {
    SessionFigures f;
    f.totalRatings = c.again + c.hard + c.good + c.easy;
    const qint64 passed = c.good + c.easy;
    // Rounded half up in whole numbers: 84.5 % is 85, not a float's guess.
    if (f.totalRatings > 0) f.accuracy = int((200 * passed + f.totalRatings) / (2 * qint64(f.totalRatings)));
    f.completion = c.reviewed > 0 ? int(qint64(c.reviewed) * 100 / (c.reviewed + c.skipped)) : 100;
    const qint64 seconds = qMax<qint64>(0, c.elapsedMs / 1000);
    f.sessionTime = durationText(seconds);
    const double average = c.reviewed > 0 ? double(seconds) / c.reviewed : 0.0;
    f.averageTime = QString::number(average, 'f', 1) + QLatin1Char('s');
    f.nextReview = nextReviewText(c.earliestNextReview, nowMs);
    // Without ratings the message stays none; otherwise the rounded accuracy decides, so 84.5 %
    // counts as 85 and earns high.
    if (f.totalRatings > 0) {
        f.message = f.accuracy < 60 ? SessionMessage::low : f.accuracy < 85 ? SessionMessage::mid : SessionMessage::high;
    }
    return f;
}
