#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "sync/sync_service.h"

namespace {

using test_support::await;

constexpr int kCards = 100'000;
constexpr int kFiles = 20'000;

class InventoryEngine : public SyncService {
public:
    using SyncService::syncMediaInventory;
};

std::unique_ptr<QTemporaryDir> home;

// A synced guest profile whose cards each name one of kFiles files, all present.
void profile() {
    if (home) return;
    home = std::make_unique<QTemporaryDir>();
    const QString path = bench_support::emptyGuestDatabase(home->path());
    bench_support::fillCollection(path, kCards, 0, [](int i) {
        return QStringLiteral("[media:image:%1.jpg] question %2").arg(i % kFiles, 8, 10, QLatin1Char('0')).arg(i);
    });
    SqliteDatabase(path).execute(QStringLiteral("UPDATE cards SET synced = 1"));
    const QString uid = QString::fromLatin1(AppPathProvider::kGuestUid);
    await(DatabaseService::init(uid), bench_support::kTimeout);
    await(MediaService::instance().init(uid));
    const QString dir = await(MediaService::instance().getMediaDirectory()).value();
    for (int i = 0; i < kFiles; ++i) {
        QFile file(dir + QStringLiteral("/%1.jpg").arg(i, 8, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write the media files");
        file.write("jpg");
    }
    bench_support::settleOnDisk();
    bench_support::releaseSetupMemory();
}

// The media step of a run with nothing to fetch or send; its longest stretch (ms) without the
// event loop goes into a counter.
void BM_MediaInventoryNothingToDo(benchmark::State& state) {
    profile();
    InventoryEngine engine;
    qint64 longest = 0;
    qint64 idle = 0;
    for (auto _ : state) {
        longest = std::max(longest, bench_support::longestStretchMs([&] {
            await(engine.syncMediaInventory(CardRepository(), false, {}), bench_support::kTimeout);
        }));
        // The same probe over an idle event loop of about the same length.
        state.PauseTiming();
        idle = std::max(idle, bench_support::idleStretchMs(150));
        state.ResumeTiming();
    }
    if (!engine.mediaRetryCache().isEmpty()) state.SkipWithError("a file was missing");
    state.counters["ui_stretch_ms"] = static_cast<double>(longest);
    state.counters["idle_stretch_ms"] = static_cast<double>(idle);
}
BENCHMARK(BM_MediaInventoryNothingToDo)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        if (DatabaseService::isOpen()) await(DatabaseService::close());
    });
}
