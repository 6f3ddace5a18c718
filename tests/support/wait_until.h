#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace test_support {

// Runs the event loop in short turns until `done` holds or the time is up; `betweenTurns`
// runs after each turn that did not end the wait. Answers whether `done` came to hold.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000,
                      const std::function<void()>& betweenTurns = {}) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
        if (betweenTurns && !done()) betweenTurns();
    }
    return done();
}

}  // namespace test_support
