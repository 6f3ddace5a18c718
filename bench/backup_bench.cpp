// A cloud backup of a large profile: the shrink, the package and the upload to the fake service.

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "fake_cloud_thread.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "sync/sync_service.h"

namespace {

using test_support::await;

std::unique_ptr<QTemporaryDir> home;
std::unique_ptr<bench_support::FakeCloudThread> cloud;
qint64 uid = 0;

// The most CPU time (ms) the calling thread spent between two visits of its event loop while
// `work` ran: the window's own work, which a wait for a core on a loaded machine does not add to.
template <typename F>
double longestBusyMs(F work) {
    double longest = 0;
    double lastCpu = bench_support::threadCpuMs();
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const double cpu = bench_support::threadCpuMs();
        longest = std::max(longest, cpu - lastCpu);
        lastCpu = cpu;
    });
    ticker.start();
    work();
    return std::max(longest, bench_support::threadCpuMs() - lastCpu);
}

// "Backup now" of 100,000 cards and 1,000,000 review logs.
void BM_BackupNow(benchmark::State& state) {
    home = std::make_unique<QTemporaryDir>();
    const QString path = bench_support::emptyGuestDatabase(home->path());
    bench_support::fillCollection(path, 100'000, 1'000'000);
    await(DatabaseService::init(QString::fromLatin1(AppPathProvider::kGuestUid)), bench_support::kTimeout);
    cloud = std::make_unique<bench_support::FakeCloudThread>();
    uid = cloud->fresh();
    bench_support::settleOnDisk();
    bench_support::releaseSetupMemory();
    SyncService engine;
    qint64 longest = 0;
    double busy = 0;
    qint64 idle = 0;
    bool ok = true;
    bench_support::resetPeakRss();
    for (auto _ : state) {
        longest = std::max(longest, bench_support::longestStretchMs([&] {
            busy = std::max(busy, longestBusyMs([&] {
                ok = await(engine.exportAndUploadBackup(), bench_support::kTimeout) && ok;
            }));
        }));
        state.PauseTiming();
        idle = std::max(idle, bench_support::idleStretchMs(5000));
        state.ResumeTiming();
    }
    qsizetype stored = 0;
    cloud->onService([&] { stored = cloud->service().backups(uid).size(); });
    if (!ok || stored < 1) state.SkipWithError("the backup did not complete");
    state.counters["ui_stretch_ms"] = static_cast<double>(longest);
    state.counters["ui_busy_ms"] = busy;
    state.counters["idle_stretch_ms"] = static_cast<double>(idle);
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
