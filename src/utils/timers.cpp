#include "utils/timers.h"

#include <QTimer>

#include <algorithm>
#include <limits>

namespace {
Timers::Factory& factory() {
    static Timers::Factory f;
    return f;
}
}  // namespace

namespace Timers {

QObject* singleShot(qint64 ms, QObject* context, std::function<void()> fire) {
    Q_ASSERT(context);
    if (factory()) return factory()(ms, context, std::move(fire));
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    // QTimer takes an int; the longest timers of the program (hours) fit easily.
    timer->setInterval(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
    QObject::connect(timer, &QTimer::timeout, context, [timer, fire = std::move(fire)] {
        timer->deleteLater();
        fire();
    });
    timer->start();
    return timer;
}

void setForTesting(Factory f) { factory() = std::move(f); }

}  // namespace Timers
