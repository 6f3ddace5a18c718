/*
 * Gives the sign-in widget tests a clean process state, a running fake cloud service and a guest
 * profile for each test. The services are singletons that outlive a test, so they are reset both
 * before and after it. The base URL has to point at the fake service before the profile manager
 * starts. Tests then drive the widgets, wait with waitUntil() and can search the files on disk for
 * text that should not be there.
 */
#pragma once

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <chrono>
#include <functional>

#include "models/app_settings.h"
#include "services/activity_log.h"
#include "services/auth_service.h"
#include "services/profile_manager.h"
#include "services/storage_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/manual_timers.h"
#include "support/wait_until.h"
#include "support/widget_fixture.h"
#include "utils/api_client_factory.h"
#include "widgets/floating_snack_bar.h"

// A shown window, a fresh guest profile and the fake cloud service with one user.
class AuthWidgetTest : public WidgetTest {
protected:
    inline static const QString kGuest = QStringLiteral("00000000");
    inline static const QString kEmail = QStringLiteral("ann@example.org");
    inline static const QString kPassword = QStringLiteral("Old-pass-7x");

    void SetUp() override {
        WidgetTest::SetUp();
        resetServices();
        ASSERT_TRUE(cloud.start());
        ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
        AuthService::setTimeoutsForTesting(std::chrono::milliseconds(3000), std::chrono::milliseconds(500));
        uid = cloud.addUser(kEmail, kPassword, QStringLiteral("Ann"));
        test_support::await(ProfileManager::instance().init());
        FloatingSnackBarService::instance().setNavigator(host);
    }

    void TearDown() override {
        // The snack bar service lets go of the host before the window is destroyed, and the
        // deferred deletes run before the database closes and the singletons are reset.
        FloatingSnackBarService::instance().setNavigator(nullptr);
        window.reset();
        flushDeletes();
        test_support::await(DatabaseService::close());
        resetServices();
        ApiClientFactory::setBaseUrlForTesting({});
        WidgetTest::TearDown();
    }

    static void resetServices() {
        ProfileManager::instance().resetForTesting();
        StorageService::instance().resetForTesting();
        AppSettings::instance().resetForTesting();
        CloudLogger::instance().resetForTesting();
        AuthService::resetForTesting();
    }

    // Runs the event loop until `done` holds; with `timers`, steps them to each wait that
    // falls due meanwhile (a sign-in's retry pause, say).
    static bool waitUntil(const std::function<bool()>& done, ManualTimers* timers = nullptr, int timeoutMs = 8000) {
        return test_support::waitUntil(done, timeoutMs, [timers] {
            if (!timers) return;
            const QList<qint64> pending = timers->pendingMs();
            // Only waits above 1000 ms are stepped over: a first pending wait of 5000 advances the
            // timers by 5000 at once, one of 800 is left alone. Without manual timers this step
            // does nothing.
            if (!pending.isEmpty() && pending.first() > 1000) timers->advance(pending.first());
        });
    }

    QString user() const { return QString::number(uid); }

    // Every file under the temporary HOME that holds `secret` in UTF-8 or UTF-16.
    QStringList filesHolding(const QString& secret) const {
        QStringList found;
        QDirIterator it(home.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) continue;
            const QByteArray bytes = file.readAll();
            // A QString holds two bytes per UTF-16 unit, so eight units give sixteen bytes, in the
            // byte order of the machine and without a byte order mark.
            const QByteArray wide(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2);
            if (bytes.contains(secret.toUtf8()) || bytes.contains(wide)) found.append(path);
        }
        return found;
    }

    FakeCloudService cloud;
    qint64 uid = 0;
};
