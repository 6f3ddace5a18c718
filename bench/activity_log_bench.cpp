#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "bench_main.h"
#include "services/activity_log.h"
#include "storage/app_path_provider.h"
#include "storage/global_config_service.h"
#include "support/async.h"

namespace {

// Loading the activity log at start, from a log of the given size in MiB: it reads only the
// tail the log keeps, so a huge log should cost what a small one does.
void BM_LoadActivityLog(benchmark::State& state) {
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    AppPathProvider::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
    const QString dir = test_support::await(AppPathProvider::instance().getProfileDirectory(QStringLiteral("00000000")));
    {
        QFile log(dir + QStringLiteral("/quibbet.log"));
        log.open(QIODevice::WriteOnly);
        const QByteArray line = "[2024-05-01 09:00:00] [SYNC] Sync completed: 12 cards, 30 logs " + QByteArray(40, 'x') + "\n";
        QByteArray block;
        while (block.size() < 1024 * 1024) block += line;
        for (int64_t i = 0; i < state.range(0); ++i) log.write(block);
    }
    CloudLogger& logger = CloudLogger::instance();
    for (auto _ : state) {
        logger.resetForTesting();
        test_support::await(logger.init());
        benchmark::DoNotOptimize(logger.entries().size());
    }
    logger.resetForTesting();
}
BENCHMARK(BM_LoadActivityLog)->Arg(1)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarks(argc, argv); }
