/*
 * Adds up running time across starts and stops: finished stretches sit in m_stoppedMs, the current
 * one is measured from m_startedAt.
 */
#include "screens/review_stopwatch.h"

#include <algorithm>

#include "utils/clock.h"

void ReviewStopwatch::start() {
    if (!m_startedAt) m_startedAt = Clock::nowMs();
}

void ReviewStopwatch::stop() {
    if (!m_startedAt) return;
    // Read before the start time is cleared, or the running stretch would be lost.
    m_stoppedMs = elapsedMs();
    m_startedAt.reset();
}

void ReviewStopwatch::reset() {
    m_stoppedMs = 0;
    if (m_startedAt) m_startedAt = Clock::nowMs();
}

qint64 ReviewStopwatch::elapsedMs() const {
    if (!m_startedAt) return m_stoppedMs;
    // A clock set back must not make the time negative.
    return m_stoppedMs + std::max<qint64>(0, Clock::nowMs() - *m_startedAt);
}
