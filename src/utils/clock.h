#pragma once

#include <QtGlobal>
#include <functional>

// The one source of "now" for the whole program, replaceable in tests.
namespace Clock {

// Milliseconds since the epoch.
qint64 nowMs();

// Replaces the clock; an empty function restores the system clock.
void setForTesting(std::function<qint64()> source);

}  // namespace Clock
