#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <functional>

// Replaces the program's clock and its timers (utils/timers.h) for the life of the object:
// time stands still until advance() moves it, firing every timer that falls due on the way,
// in order (a periodic timer at every period it passes). Timers whose context was destroyed
// never fire.
class ManualTimers {
public:
    explicit ManualTimers(qint64 startMs = 1'700'000'000'000);
    ~ManualTimers();
    ManualTimers(const ManualTimers&) = delete;
    ManualTimers& operator=(const ManualTimers&) = delete;

    qint64 nowMs() const { return m_now; }
    void advance(qint64 ms);

    // Live timers, with the milliseconds left until each fires, soonest first.
    QList<qint64> pendingMs() const;

private:
    struct Entry {
        QPointer<QObject> timer;
        qint64 dueMs;
        qint64 periodMs;  // 0 for a one-shot timer
        quint64 order;
        std::function<void()> fire;
    };
    qint64 m_now;
    quint64 m_next = 0;
    QList<Entry> m_entries;
};
