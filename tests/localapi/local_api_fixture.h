#pragma once

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>

#include <chrono>

#include "localapi/local_api_service.h"
#include "models/app_settings.h"
#include "services/activity_log.h"
#include "services/app_settings_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/hold.h"
#include "support/http_client.h"
#include "support/temp_home.h"
#include "sync/sync_service.h"
#include "utils/clock.h"

// The private helpers of the service that tests compare answers with.
class LocalApiServiceTestAccess {
public:
    static QString isoTime(qint64 ms) { return LocalApiService::isoTime(ms); }
};

// A sync engine that records what it is asked and finishes no run while it lives; its end
// lets the waiting runs finish, so no suspended run is left behind.
class HangingSync : public SyncService {
public:
    QList<SyncReason> requests;
    QCoro::Task<bool> requestSync(SyncReason reason, bool) override {
        requests << reason;
        co_await m_hold.wait();
        co_return true;
    }

private:
    test_support::Hold m_hold;
};

// A guest profile in a temporary HOME, a fixed clock, the local API server running on a
// free port with both switches on and auto-sync off.
class LocalApiTest : public ::testing::Test {
public:
    void SetUp() override {
        Clock::setForTesting([this] { return now; });
        SyncService::setInstanceForTesting(&sync);
        CloudLogger::instance().resetForTesting();
        test_support::await(DatabaseService::init(QStringLiteral("00000000")));
        test_support::await(AppSettingsService::setAutoSyncEnabled(false));
        test_support::await(AppSettingsService::setExtensionEnabled(true));
        test_support::await(AppSettingsService::setMcpEnabled(true));
        api().init();
        port = test_support::freeLoopbackPort();
        // The port listener moves a running server; start covers a stopped one.
        test_support::await(AppSettingsService::setApiPort(port));
        ASSERT_TRUE(test_support::await(api().start()));
    }

    void TearDown() override {
        test_support::await(AppSettingsService::setExtensionEnabled(true));
        test_support::await(AppSettingsService::setMcpEnabled(true));
        api().stop();
        test_support::await(DatabaseService::close());
        SyncService::setInstanceForTesting(nullptr);
        Clock::setForTesting({});
    }

    static AppSettings& settings() { return AppSettings::instance(); }
    static LocalApiService& api() { return LocalApiService::instance(); }

    test_support::HttpReply send(const QByteArray& method, const QString& path, const QByteArray& body = {},
                                 const test_support::RawHeaders& headers = {}) const {
        return test_support::httpRequest(port, method, path, body, headers);
    }

    // The activity lines of the local API so far.
    static QStringList mcpLines() {
        QStringList lines;
        for (const LogEntry& entry : CloudLogger::instance().entries()) {
            if (entry.type() == LogType::mcp) lines.append(entry.message());
        }
        return lines;
    }
    // An activity line as the operations write it at the fixed time.
    QString logLine(const QString& text) const {
        return QLatin1Char('[') + LocalApiServiceTestAccess::isoTime(now) + QStringLiteral("] ") + text;
    }

    TempHome home;
    HangingSync sync;
    qint64 now = 1'750'000'000'000;
    int port = 0;
};
