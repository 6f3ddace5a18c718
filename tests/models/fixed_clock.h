#pragma once

#include <memory>

#include "utils/clock.h"

// Replaces the program's clock for the lifetime of the object. Each reading
// advances by step, so separate readings can be told apart.
class FixedClock {
public:
    explicit FixedClock(qint64 start, qint64 step = 0) : m_next(std::make_shared<qint64>(start)) {
        Clock::setForTesting([next = m_next, step] {
            const qint64 now = *next;
            *next += step;
            return now;
        });
    }
    ~FixedClock() { Clock::setForTesting({}); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

private:
    std::shared_ptr<qint64> m_next;
};
