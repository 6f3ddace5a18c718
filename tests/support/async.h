#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

// Runs an event loop until a task finishes and hands back its value, rethrowing its
// exception after the loop has ended (QCoro::waitFor hangs when the task throws).
namespace test_support {

namespace detail {
struct Waiter {
    QEventLoop loop;
    // Owned, so the time-out goes with the wait: a one-shot timer per wait would stay
    // registered for its whole time-out and fire into whatever runs thousands of waits later.
    QTimer timeout;
    bool done = false;
    std::exception_ptr error;
};

// The waiter is shared: a task that outlives a timed-out wait must still find it.
template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<Waiter> waiter, std::shared_ptr<std::optional<T>> out) {
    try {
        out->emplace(co_await std::move(task));
    } catch (...) {
        waiter->error = std::current_exception();
    }
    waiter->done = true;
    waiter->loop.quit();
}

inline QCoro::Task<void> driveVoid(QCoro::Task<void> task, std::shared_ptr<Waiter> waiter) {
    try {
        co_await std::move(task);
    } catch (...) {
        waiter->error = std::current_exception();
    }
    waiter->done = true;
    waiter->loop.quit();
}

inline void runLoop(Waiter& waiter, int timeoutMs) {
    if (!waiter.done) {
        waiter.timeout.setSingleShot(true);
        QObject::connect(&waiter.timeout, &QTimer::timeout, &waiter.loop, &QEventLoop::quit);
        waiter.timeout.start(timeoutMs);
        waiter.loop.exec();
        waiter.timeout.stop();
    }
    if (!waiter.done) throw std::runtime_error("task did not finish in time");
    if (waiter.error) std::rethrow_exception(waiter.error);
}
}  // namespace detail

template <typename T>
T await(QCoro::Task<T> task, int timeoutMs = 30000) {
    auto waiter = std::make_shared<detail::Waiter>();
    auto out = std::make_shared<std::optional<T>>();
    auto driver = detail::drive(std::move(task), waiter, out);
    detail::runLoop(*waiter, timeoutMs);
    return std::move(**out);
}

inline void await(QCoro::Task<void> task, int timeoutMs = 30000) {
    auto waiter = std::make_shared<detail::Waiter>();
    auto driver = detail::driveVoid(std::move(task), waiter);
    detail::runLoop(*waiter, timeoutMs);
}

}  // namespace test_support
