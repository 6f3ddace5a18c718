// A cloud backup of a large profile: the shrink, the package and the upload to the fake service.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "services/app_path_provider.h"
#include "services/auth_service.h"
#include "services/database_service.h"
#include "services/sync_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "utils/api_client_factory.h"

namespace {

using test_support::await;

// The fake service lives on a thread of its own, so the program's thread is timed alone.
class CloudThread {
public:
    CloudThread() {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        QString base;
        QString token;
        on([&] {
            m_cloud = std::make_unique<FakeCloudService>();
            if (!m_cloud->start()) qFatal("fake cloud did not start");
            m_uid = m_cloud->addUser(QStringLiteral("bench@example.org"), QStringLiteral("pw"));
            base = m_cloud->baseUrl();
            token = m_cloud->issueToken(m_uid);
        });
        ApiClientFactory::setBaseUrlForTesting(QUrl(base));
        AuthService::setSessionToken(token);
        AuthService::setUser(QString::number(m_uid));
    }
    ~CloudThread() {
        on([this] { m_cloud.reset(); });
        m_thread.quit();
        m_thread.wait();
    }
    template <typename F>
    void on(F work) {
        QMetaObject::invokeMethod(&m_context, std::move(work), Qt::BlockingQueuedConnection);
    }
    qsizetype backups() {
        qsizetype n = 0;
        on([&] { n = m_cloud->backups(m_uid).size(); });
        return n;
    }

private:
    QThread m_thread;
    QObject m_context;
    std::unique_ptr<FakeCloudService> m_cloud;
    qint64 m_uid = 0;
};

std::unique_ptr<QTemporaryDir> home;
std::unique_ptr<CloudThread> cloud;

// "Backup now" of 100,000 cards and 1,000,000 review logs.
void BM_BackupNow(benchmark::State& state) {
    home = std::make_unique<QTemporaryDir>();
    const QString path = bench_support::emptyGuestDatabase(home->path());
    bench_support::fillCollection(path, 100'000, 1'000'000);
    await(DatabaseService::init(QString::fromLatin1(AppPathProvider::kGuestUid)), bench_support::kTimeout);
    cloud = std::make_unique<CloudThread>();
    bench_support::settleOnDisk();
    bench_support::releaseSetupMemory();
    SyncService engine;
    qint64 longest = 0;
    bool ok = true;
    bench_support::resetPeakRss();
    for (auto _ : state) {
        longest = std::max(longest, bench_support::longestStretchMs([&] {
            ok = await(engine.exportAndUploadBackup(), bench_support::kTimeout) && ok;
        }));
    }
    if (!ok || cloud->backups() < 1) state.SkipWithError("the backup did not complete");
    state.counters["ui_stretch_ms"] = static_cast<double>(longest);
    state.counters["peak_rss_mb"] = bench_support::peakRssMb();
}
BENCHMARK(BM_BackupNow)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        if (DatabaseService::isOpen()) await(DatabaseService::close());
        cloud.reset();
        home.reset();
    });
}
