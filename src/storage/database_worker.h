#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QtGlobal>

#include <exception>
#include <optional>
#include <type_traits>

// The one background thread that owns the profile's SQLite connection. Jobs run in the
// order they were handed over; a job's failure travels back as a value and is rethrown
// in the awaiting coroutine with its own type and text (Qt would flatten it otherwise).
class DatabaseWorker {
public:
    static DatabaseWorker& instance();

    template <typename R>
    struct Outcome {
        std::optional<R> value;
        std::exception_ptr error;
    };

    // Hands the job over at once; only the future is awaited.
    template <typename F>
    auto run(F job) -> QCoro::Task<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            return awaitVoid(QtConcurrent::run(&m_pool, [job = std::move(job)]() mutable -> std::exception_ptr {
                try {
                    job();
                    return nullptr;
                } catch (...) {
                    return std::current_exception();
                }
            }));
        } else {
            return awaitValue<R>(QtConcurrent::run(&m_pool, [job = std::move(job)]() mutable -> Outcome<R> {
                try {
                    return Outcome<R>{std::optional<R>(job()), nullptr};
                } catch (...) {
                    return Outcome<R>{std::nullopt, std::current_exception()};
                }
            }));
        }
    }

    // Hands over a job nobody waits for; it runs after the jobs handed over before it. Its
    // failure is only logged.
    template <typename F>
    void post(F job) {
        m_pool.start([job = std::move(job)]() mutable {
            try {
                job();
            } catch (const std::exception& e) {
                qWarning("[DatabaseWorker] %s", e.what());
            }
        });
    }

    // Blocks until every job handed over so far has finished.
    void waitForIdle();

private:
    DatabaseWorker();

    static QCoro::Task<void> awaitVoid(QFuture<std::exception_ptr> future) {
        std::exception_ptr error = co_await future;
        if (error) std::rethrow_exception(error);
    }

    template <typename R>
    static QCoro::Task<R> awaitValue(QFuture<Outcome<R>> future) {
        Outcome<R> outcome = co_await future;
        if (outcome.error) std::rethrow_exception(outcome.error);
        co_return std::move(*outcome.value);
    }

    QThreadPool m_pool;
};
