#pragma once

#include <QtGlobal>

#include <optional>

// A stopwatch on the program's clock (utils/clock.h), so tests can move time by hand.
// reset() keeps a running stopwatch running from zero.
class ReviewStopwatch {
public:
    void start();
    void stop();
    void reset();
    bool isRunning() const { return m_startedAt.has_value(); }
    qint64 elapsedMs() const;

private:
    qint64 m_stoppedMs = 0;  // time gathered up to the last stop or reset
    std::optional<qint64> m_startedAt;
};
