#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>

// Runs `job` on Qt's shared pool and awaits its value: for work on copies of its input that
// would stall the user interface (decoding, hashing, reading or writing large files) and
// touches nothing else. A failure comes back as a value (QtConcurrent would flatten it) and
// is rethrown here with its own type and text.
template <typename F>
auto offMainThread(F job) -> QCoro::Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    struct Outcome {
        std::optional<R> value;
        std::exception_ptr error;
    };
    Outcome outcome = co_await QtConcurrent::run([job = std::move(job)]() mutable -> Outcome {
        try {
            return Outcome{job(), nullptr};
        } catch (...) {
            return Outcome{std::nullopt, std::current_exception()};
        }
    });
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

// Frees a large value on Qt's shared pool: releasing a hundred thousand cards holds a thread
// for tens of milliseconds. The value must share nothing that is not thread-safe to release.
template <typename T>
void releaseOffMainThread(T value) {
    QThreadPool::globalInstance()->start([held = std::move(value)]() mutable { [[maybe_unused]] const T gone = std::move(held); });
}
