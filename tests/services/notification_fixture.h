/*
 * Gives notification tests a world they control step by step. SetUp resets the singletons, sets
 * the clock and connects daemon and service to the bus, but leaves init to the test, which may
 * first change the daemon or the stored rows. From there serve decides what the cloud answers and
 * signs in, sync fetches and waits for the desktop, and advancing the timers lets time pass.
 * Results are read from the database, the inbox notifier and the daemon.
 */
#pragma once

// A guest profile in a temporary HOME with the notification service on a private bus with the
// fake daemon, time driven by ManualTimers, and the fake cloud service serving notifications.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "services/notification_service.h"
#include "services/profile_seed.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/fake_desktop_portal.h"
#include "support/fake_notification_daemon.h"
#include "support/manual_timers.h"
#include "support/wait_until.h"
#include "utils/api_client_factory.h"

class NotificationServiceTestAccess {
public:
    // Entries with a null timer are left out, and the ids are sorted so that tests can compare
    // them with a fixed list.
    static QList<qint64> inboxTimerIds() {
        QList<qint64> ids;
        const auto& timers = NotificationService::instance().m_inboxTimers;
        for (auto it = timers.cbegin(); it != timers.cend(); ++it) {
            if (it.value()) ids.append(it.key());
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    static QObject* inboxTimer(qint64 id) { return NotificationService::instance().m_inboxTimers.value(id); }
    static int showsInFlight() { return NotificationService::instance().m_showsInFlight; }
};

namespace notification_test {

using test_support::await;
using namespace std::chrono_literals;

inline NotificationService& service() { return NotificationService::instance(); }

using test_support::waitUntil;

// Lets queued work (database replies, bus replies, started tasks) run.
inline void settle(int ms = 50) { waitUntil([] { return false; }, ms); }

// The flag stays false if the task throws. It must outlive the returned task, which callers keep
// in a variable while they poll.
inline QCoro::Task<void> markDone(QCoro::Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

inline QList<qint64> ids(const QList<NotificationItem>& items) {
    QList<qint64> out;
    for (const NotificationItem& item : items) out.append(item.id);
    return out;
}

class NotificationTest : public seed::Profile {
protected:
    // Milliseconds in 64 bits: 30 days are 2,592,000,000 ms, more than a 32-bit int holds.
    static constexpr qint64 kHour = 3600 * 1000;
    static constexpr qint64 kDay = 24 * kHour;

    explicit NotificationTest(const char* zone = "Europe/Berlin") : seed::Profile(zone) {}

    void SetUp() override {
        AuthService::resetForTesting();
        service().resetForTesting();
        seed::Profile::SetUp();
        startClockAt(seed::localMs(2024, 5, 15, 12, 0));
        await(AppSettingsService::init(true, QStringLiteral("00000000")));
        ASSERT_TRUE(bus.available());
        // Daemon and service get separate connections, so their calls really cross the bus.
        daemon = std::make_unique<FakeNotificationDaemon>(bus.connect());
        service().setBusForTesting(bus.connect());
        // Keeps tests with a server that does not answer short.
        service().setFetchTimeoutForTesting(500ms);
    }
    void TearDown() override {
        // The service lets go of its state before the daemon and the clock it works with are
        // destroyed.
        service().resetForTesting();
        AuthService::resetForTesting();
        ApiClientFactory::setBaseUrlForTesting({});
        daemon.reset();
        timers.reset();
        seed::Profile::TearDown();
    }

    // Replaces the timers, with the clock at `ms`.
    void startClockAt(qint64 ms) {
        // Destroyed first on purpose: assignment alone would build the new timers while the old
        // ones still exist.
        timers.reset();
        timers = std::make_unique<ManualTimers>(ms);
    }
    // Needs the manual timers; a test that drops them has to read Clock instead.
    qint64 now() const { return timers->nowMs(); }

    void initService() { await(service().init()); }

    // The fake cloud serves exactly these notifications to a signed-in user.
    void serve(const QJsonArray& items) {
        // The server starts on first use and keeps its port for later calls in the same test.
        if (cloud.port() == 0) {
            ASSERT_TRUE(cloud.start());
            ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
        }
        cloud.reset();
        const qint64 user = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-Ann-1"));
        AuthService::setSessionToken(cloud.issueToken(user));
        for (const QJsonValue& item : items) cloud.addNotification(item.toObject());
    }
    // A fetch and the desktop notifications it started.
    void sync() {
        // The fetch returns before its desktop notifications are answered, hence the second wait.
        // With a silent daemon that wait needs the clock moved, so such tests call
        // syncNotifications directly.
        await(service().syncNotifications());
        waitUntil([] { return NotificationServiceTestAccess::showsInFlight() == 0; });
    }

    static QJsonObject remote(qint64 id, qint64 scheduledMs, qint64 ver = 1) {
        return {{"id", id},
                {"ver", ver},
                {"title", QStringLiteral("Title %1").arg(id)},
                {"body", QStringLiteral("Body %1").arg(id)},
                {"scheduled", scheduledMs}};
    }

    QList<NotificationItem> rows() {
        return await(DatabaseService::getNotificationsOfType(DatabaseService::generation(), "NOTIFICATION"));
    }
    // Reads the database anew on each call, so it reflects the latest sync.
    std::optional<NotificationItem> row(qint64 id) {
        for (const NotificationItem& item : rows()) {
            if (item.id == id) return item;
        }
        return std::nullopt;
    }
    void putRow(const NotificationItem& item) {
        await(DatabaseService::putNotification(DatabaseService::generation(), item));
    }
    // What the user would see in the inbox, as opposed to rows, which also holds future and
    // deleted notifications.
    QList<qint64> listed() const { return ids(service().inboxNotifier().value()); }
    QStringList shownSummaries() const {
        QStringList out;
        for (const auto& shown : daemon->shown()) out.append(shown.summary);
        return out;
    }

    PrivateSessionBus bus;
    std::unique_ptr<FakeNotificationDaemon> daemon;
    std::unique_ptr<ManualTimers> timers;
    FakeCloudService cloud;
};

}  // namespace notification_test
