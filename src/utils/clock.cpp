#include "utils/clock.h"

#include <QDateTime>

namespace {
std::function<qint64()>& source() {
    static std::function<qint64()> s;
    return s;
}
}  // namespace

namespace Clock {

qint64 nowMs() {
    if (source()) return source()();
    return QDateTime::currentMSecsSinceEpoch();
}

void setForTesting(std::function<qint64()> s) { source() = std::move(s); }

}  // namespace Clock
