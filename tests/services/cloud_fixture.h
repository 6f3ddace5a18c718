#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <chrono>

#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "services/auth_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/manual_timers.h"
#include "sync/remote_provider.h"
#include "utils/api_client_factory.h"
#include "utils/errors.h"

namespace cloud_test {

// The fake cloud with one signed-in user, the client pointed at it with short time-outs; all
// undone when it goes.
class SignedInCloud {
public:
    explicit SignedInCloud(std::chrono::milliseconds timeout, const QString& email = QStringLiteral("ann@example.org"),
                           const QString& password = QStringLiteral("pw-ann")) {
        if (!cloud.start()) throw std::runtime_error("the fake cloud did not start");
        ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
        uid = cloud.addUser(email, password);
        AuthService::resetForTesting();
        signIn();
        RemoteProvider::setTimeoutsForTesting(timeout, timeout);
    }
    ~SignedInCloud() {
        cloud.releaseHeld();
        ApiClientFactory::setBaseUrlForTesting({});
        RemoteProvider::restoreTimeouts();
        AuthService::resetForTesting();
    }
    SignedInCloud(const SignedInCloud&) = delete;
    SignedInCloud& operator=(const SignedInCloud&) = delete;

    void signIn() { AuthService::setSessionToken(cloud.issueToken(uid)); }
    QString user() const { return QString::number(uid); }

    FakeCloudService cloud;
    qint64 uid = 0;
};

// Runs a task to its end while stepping the manual timers to each wait it starts; `waits`
// collects the length of every wait in order. Timers further off than maxStepMs (a watchdog)
// are left to run out on their own.
template <typename T>
T runAdvancing(QCoro::Task<T> task, ManualTimers& timers, QList<qint64>* waits = nullptr, int timeoutMs = 20000,
               qint64 maxStepMs = std::numeric_limits<qint64>::max()) {
    auto waiter = std::make_shared<test_support::detail::Waiter>();
    auto out = std::make_shared<std::optional<T>>();
    auto driver = test_support::detail::drive(std::move(task), waiter, out);
    QElapsedTimer clock;
    clock.start();
    while (!waiter->done && clock.elapsed() < timeoutMs) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
        const QList<qint64> pending = timers.pendingMs();
        if (!waiter->done && !pending.isEmpty() && pending.first() <= maxStepMs) {
            if (waits) waits->append(pending.first());
            timers.advance(pending.first());
        }
    }
    if (!waiter->done) throw std::runtime_error("task did not finish in time");
    if (waiter->error) std::rethrow_exception(waiter->error);
    return std::move(**out);
}

// The text of the failure a call ends with.
inline QString failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return errorText(e);
    }
    return QStringLiteral("(no failure)");
}

inline QCoro::Task<int> asValue(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return 0;
}

// Every debug, warning and critical line written while it lives.
class CapturedMessages {
public:
    CapturedMessages() { previous() = qInstallMessageHandler(&CapturedMessages::handle); lines().clear(); }
    ~CapturedMessages() { qInstallMessageHandler(previous()); }
    CapturedMessages(const CapturedMessages&) = delete;
    CapturedMessages& operator=(const CapturedMessages&) = delete;
    const QStringList& all() const { return lines(); }

private:
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) { lines().append(message); }
    static QStringList& lines() {
        static QStringList l;
        return l;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler h = nullptr;
        return h;
    }
};

}  // namespace cloud_test
