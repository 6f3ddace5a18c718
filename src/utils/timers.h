#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QtGlobal>

#include <functional>

// One-shot and periodic timers that tests can drive without waiting: every timer of the program that a
// test needs to step through is started here, and tests replace the backend (see
// tests/support/manual_timers.h) together with Clock.
namespace Timers {

// The timer object: a child of `context`, so it is gone (and never fires) once the context
// is destroyed; deleting it cancels the timer. `periodic` timers fire every `ms` until then.
using Factory = std::function<QObject*(qint64 ms, QObject* context, std::function<void()> fire, bool periodic)>;

// Calls `fire` once after `ms` milliseconds unless `context` (or the returned object) was
// destroyed first.
QObject* singleShot(qint64 ms, QObject* context, std::function<void()> fire);

// Calls `tick` every `ms` milliseconds (at least 1) until the returned object or `context`
// is destroyed.
QObject* periodic(qint64 ms, QObject* context, std::function<void()> tick);

// Completes after `ms` milliseconds, or as soon as `context` is destroyed, so a coroutine
// waiting here is never left suspended for good. The waiter checks what still holds.
QCoro::Task<void> wait(qint64 ms, QObject* context);

// Replaces the backend; an empty function restores real QTimers.
void setForTesting(Factory factory);

}  // namespace Timers
