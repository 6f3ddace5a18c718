#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDebug>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/errors.h"

// The one way to start asynchronous work from a QObject without awaiting it:
//
//     startTask(this, DatabaseService::getDueCards(group),
//               [this](QList<FlashCard> cards) { installQueue(std::move(cards)); },
//               [this](const QString& error) { showLoadFailure(error); });
//
// The callbacks run only while `context` exists; once it is gone both are dropped. A failure
// that no error callback takes (none given, or the context gone) is logged with qWarning and
// the context's class as origin, so nothing fails silently. The error callback takes the
// failure's text (const QString&) or the exception itself (std::exception_ptr). Pass nullptr
// for a callback that is not needed.
namespace start_task_detail {

template <typename F>
constexpr bool kGiven = !std::is_same_v<std::decay_t<F>, std::nullptr_t>;

inline void warn(const QByteArray& origin, const char* what, const std::exception_ptr& failure) {
    qWarning().noquote() << QStringLiteral("[%1] %2: %3")
                                .arg(QString::fromLatin1(origin), QString::fromLatin1(what), errorText(failure));
}

// A callback that throws is logged like an unhandled failure: it has nobody to report to.
template <typename F, typename... Args>
void invokeLogged(const QByteArray& origin, F& callback, Args&&... args) {
    try {
        callback(std::forward<Args>(args)...);
    } catch (...) {
        warn(origin, "a task's callback failed", std::current_exception());
    }
}

template <typename T, typename OnValue, typename OnError>
QCoro::Task<void> run(QPointer<QObject> context, QByteArray origin, QCoro::Task<T> task, OnValue onValue,
                      OnError onError) {
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            value.emplace(true);
        } else {
            value.emplace(co_await std::move(task));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if constexpr (kGiven<OnError>) {
            if (context) {
                if constexpr (std::is_invocable_v<OnError&, const QString&>) {
                    invokeLogged(origin, onError, errorText(failure));
                } else {
                    invokeLogged(origin, onError, failure);
                }
                co_return;
            }
        }
        warn(origin, "a task failed", failure);
        co_return;
    }
    if constexpr (kGiven<OnValue>) {
        if (!context) co_return;
        if constexpr (std::is_void_v<T>) {
            invokeLogged(origin, onValue);
        } else {
            invokeLogged(origin, onValue, std::move(*value));
        }
    }
}

}  // namespace start_task_detail

template <typename T, typename OnValue = std::nullptr_t, typename OnError = std::nullptr_t>
void startTask(QObject* context, QCoro::Task<T> task, OnValue onValue = nullptr, OnError onError = nullptr) {
    Q_ASSERT(context);
    QByteArray origin = context ? QByteArray(context->metaObject()->className()) : QByteArrayLiteral("Task");
    // The coroutine keeps itself alive until the task ends; its own body never throws.
    start_task_detail::run<T>(QPointer<QObject>(context), std::move(origin), std::move(task), std::move(onValue),
                              std::move(onError));
}
