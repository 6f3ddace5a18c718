/*
 * Runs the program's timers on a clock moved by hand: the constructor diverts both hooks to this
 * object, timer requests become entries, and advance() fires them by due time. The returned
 * QObject is the handle; deleting it or its context cancels the timer. The destructor clears the
 * hooks, since they capture this object.
 */
#include "support/manual_timers.h"

#include <algorithm>

#include "utils/clock.h"
#include "utils/timers.h"

ManualTimers::ManualTimers(qint64 startMs) : m_now(startMs) {
    Clock::setForTesting([this] { return m_now; });
    Timers::setForTesting([this](qint64 ms, QObject* context, std::function<void()> fire, bool periodic) -> QObject* {
        auto* timer = new QObject(context);
        // A period of 0 would keep advance() firing at one instant for ever.
        ms = std::max<qint64>(periodic ? 1 : 0, ms);
        m_entries.append({timer, m_now + ms, periodic ? ms : 0, m_next++, std::move(fire)});
        return timer;
    });
}

ManualTimers::~ManualTimers() {
    Timers::setForTesting({});
    Clock::setForTesting({});
}

void ManualTimers::advance(qint64 ms) {
    const qint64 target = m_now + ms;
    for (;;) {
        m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return !e.timer; }),
                        m_entries.end());
        auto due = std::min_element(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
            return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.order < b.order;
        });
        if (due == m_entries.end() || due->dueMs > target) break;
        // Taken out before firing, as the callback may start timers and so change the list.
        Entry entry = *due;
        m_entries.erase(due);
        m_now = std::max(m_now, entry.dueMs);
        if (entry.periodMs == 0) {
            delete entry.timer.data();
            entry.fire();
            continue;
        }
        entry.fire();
        // Stopped by its own tick, or its context went: no further ticks.
        if (!entry.timer) continue;
        // Keeps its place among timers falling due at the same instant: the one started first fires first.
        entry.dueMs += entry.periodMs;
        // Counted from the due time: period 100 advanced by 250 fires at 100 and 200 and leaves
        // 50.
        m_entries.append(std::move(entry));
    }
    m_now = target;
}

QList<qint64> ManualTimers::pendingMs() const {
    QList<qint64> result;
    for (const Entry& e : m_entries) {
        if (e.timer) result.append(e.dueMs - m_now);
    }
    std::sort(result.begin(), result.end());
    return result;
}
