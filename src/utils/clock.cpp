#include "utils/clock.h"

#include <QDateTime>

#include <optional>

namespace {
std::function<qint64()>& source() {
    static std::function<qint64()> s;
    return s;
}

// End-to-end tests start the whole program at a chosen local moment (QUIBBET_TEST_CLOCK_START,
// e.g. "2024-05-15T20:00:40"); the clock then runs on at its usual pace. Read once, and only
// where it is set.
std::optional<qint64> startOffsetMs() {
    static const std::optional<qint64> offset = []() -> std::optional<qint64> {
        const QString value = qEnvironmentVariable("QUIBBET_TEST_CLOCK_START");
        if (value.isEmpty()) return std::nullopt;
        const QDateTime at = QDateTime::fromString(value, Qt::ISODate);
        if (!at.isValid()) return std::nullopt;
        return at.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch();
    }();
    return offset;
}
}  // namespace

namespace Clock {

qint64 nowMs() {
    if (source()) return source()();
    if (const std::optional<qint64> offset = startOffsetMs())
        return QDateTime::currentMSecsSinceEpoch() + *offset;
    return QDateTime::currentMSecsSinceEpoch();
}

void setForTesting(std::function<qint64()> s) { source() = std::move(s); }

}  // namespace Clock
