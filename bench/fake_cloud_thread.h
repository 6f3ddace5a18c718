#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <QUrl>

#include <memory>

#include "services/auth_service.h"
#include "support/fake_cloud_service.h"
#include "utils/api_client_factory.h"

namespace bench_support {

// The fake service answers on a thread of its own, as a real one answers elsewhere: the
// program's thread is timed alone.
class FakeCloudThread {
public:
    FakeCloudThread() {
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ~FakeCloudThread() {
        onService([this] { m_cloud.reset(); });
        m_thread.quit();
        m_thread.wait();
    }
    FakeCloudThread(const FakeCloudThread&) = delete;
    FakeCloudThread& operator=(const FakeCloudThread&) = delete;

    // Runs `work` on the service's thread and waits for it.
    template <typename F>
    void onService(F work) {
        QMetaObject::invokeMethod(&m_context, std::move(work), Qt::BlockingQueuedConnection);
    }
    // A fresh service with one signed-in user; the user's id.
    qint64 fresh() {
        QString base;
        QString token;
        qint64 uid = 0;
        onService([&] {
            m_cloud = std::make_unique<FakeCloudService>();
            if (!m_cloud->start()) qFatal("fake cloud did not start");
            uid = m_cloud->addUser(QStringLiteral("bench@example.org"), QStringLiteral("pw"));
            base = m_cloud->baseUrl();
            token = m_cloud->issueToken(uid);
        });
        ApiClientFactory::setBaseUrlForTesting(QUrl(base));
        AuthService::setSessionToken(token);
        AuthService::setUser(QString::number(uid));
        return uid;
    }
    // The service itself, only to be used inside onService.
    FakeCloudService& service() { return *m_cloud; }

private:
    QThread m_thread;
    QObject m_context;
    std::unique_ptr<FakeCloudService> m_cloud;
};

}  // namespace bench_support
