/*
 * Starts timers through one shared factory slot: while it holds a function, singleShot and
 * periodic hand the request to it, and while it is empty they create a QTimer as a child of the
 * context. wait is built on singleShot and so follows the same choice. The slot is read at each
 * start, so replacing it leaves timers already running as they are.
 */
#include "utils/timers.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <memory>

namespace {
Timers::Factory& factory() {
    static Timers::Factory f;
    return f;
}
}  // namespace

namespace Timers {

namespace {
QTimer* startTimer(qint64 ms, QObject* context, bool periodic) {
    auto* timer = new QTimer(context);
    timer->setSingleShot(!periodic);
    // QTimer takes an int; the longest timers of the program (hours) fit easily.
    timer->setInterval(int(std::clamp<qint64>(ms, periodic ? 1 : 0, std::numeric_limits<int>::max())));
    timer->start();
    return timer;
}
}  // namespace

QObject* singleShot(qint64 ms, QObject* context, std::function<void()> fire) {
    Q_ASSERT(context);
    if (factory()) return factory()(ms, context, std::move(fire), false);
    QTimer* timer = startTimer(ms, context, false);
    QObject::connect(timer, &QTimer::timeout, context, [timer, fire = std::move(fire)] {
        // Queued before the call because fire may destroy the context and the timer with it, after
        // which this pointer would dangle.
        timer->deleteLater();
        fire();
    });
    return timer;
}

QObject* periodic(qint64 ms, QObject* context, std::function<void()> tick) {
    Q_ASSERT(context);
    if (factory()) return factory()(std::max<qint64>(1, ms), context, std::move(tick), true);
    QTimer* timer = startTimer(ms, context, true);
    QObject::connect(timer, &QTimer::timeout, context, std::move(tick));
    return timer;
}

QCoro::Task<void> wait(qint64 ms, QObject* context) {
    struct Done {
        QPromise<void> promise;
        bool finished = false;
        void finish() {
            // Firing and the timer's later destruction both come here; only the first ends the
            // wait.
            if (finished) return;
            finished = true;
            promise.finish();
        }
    };
    auto done = std::make_shared<Done>();
    done->promise.start();
    QFuture<void> future = done->promise.future();
    QObject* timer = singleShot(ms, context, [done] { done->finish(); });
    // Gone with its context (or after firing): either way the wait is over.
    QObject::connect(timer, &QObject::destroyed, [done] { done->finish(); });
    co_await future;
}

void setForTesting(Factory f) { factory() = std::move(f); }

}  // namespace Timers
