#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "fake_cloud_thread.h"
#include "stretch_probe.h"
#include "services/app_path_provider.h"
#include "services/auth_service.h"
#include "services/database_service.h"
#include "services/global_config_service.h"
#include "services/sync_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "utils/api_client_factory.h"

namespace {

using test_support::await;

std::unique_ptr<bench_support::FakeCloudThread> cloud;
std::unique_ptr<QTemporaryDir> home;
int shownCards = 0;
int shownLogs = 0;

void freshService() {
    if (!cloud) cloud = std::make_unique<bench_support::FakeCloudThread>();
    cloud->fresh();
}

qsizetype storedCards() {
    qsizetype n = 0;
    const qint64 uid = AuthService::userId()->toLongLong();
    cloud->onService([&] { n = cloud->service().cards(uid).size(); });
    return n;
}

// The guest profile of a fresh HOME filled with cards and logs; `synced` marks them all as sent
// and the one-time re-upload as done.
void profile(int cards, int logs, bool synced) {
    if (home && shownCards == cards && shownLogs == logs) return;
    if (home) await(DatabaseService::close());
    home = std::make_unique<QTemporaryDir>();
    const QString path = bench_support::emptyGuestDatabase(home->path());
    bench_support::fillCollection(path, cards, logs);
    {
        SqliteDatabase db(path);
        const int flag = synced ? 1 : 0;
        db.execute(QStringLiteral("UPDATE cards SET synced = ?"), {flag});
        db.execute(QStringLiteral("UPDATE cardsrecord SET synced = ?"), {flag});
        db.execute(QStringLiteral("UPDATE groups SET synced = ?"), {flag});
    }
    await(DatabaseService::init(QString::fromLatin1(AppPathProvider::kGuestUid)), bench_support::kTimeout);
    if (synced) {
        await(DatabaseService::setSetting(QStringLiteral("cardsrecord_sync_backfill_v1_done"), true));
        await(DatabaseService::setSetting(QStringLiteral("cardsrecord_sync_backfill_v2_done"), true));
    }
    shownCards = cards;
    shownLogs = logs;
    bench_support::settleOnDisk();
    bench_support::releaseSetupMemory();
}

// One manual run to its end, with the stretches the thread went without its event loop.
bench_support::StretchReport timedRun(SyncService& engine, bool& ok) {
    bench_support::StretchProbe probe;
    engine.setDiagnosticSinkForTesting([&probe](const QString& line) { probe.mark(line.left(80)); });
    const bench_support::StretchReport report = bench_support::probeStretches(
        [&] { ok = await(engine.requestSync(SyncReason::manual), bench_support::kTimeout); }, probe);
    engine.setDiagnosticSinkForTesting({});
    return report;
}

// A first sync of 100,000 cards and 10,000 review logs: everything pushed to a fresh service.
void BM_FirstSync(benchmark::State& state) {
    bench_support::StretchCounters stretches;
    bool ok = false;
    for (auto _ : state) {
        state.PauseTiming();
        home.reset();
        profile(100'000, 10'000, false);
        freshService();
        SyncService engine;
        state.ResumeTiming();
        stretches.add(timedRun(engine, ok));
        state.PauseTiming();
        if (storedCards() != 100'000) state.SkipWithError("cards missing");
        await(DatabaseService::close());
        home.reset();
        state.ResumeTiming();
    }
    if (!ok) state.SkipWithError("the run did not complete");
    stretches.report(state, "first sync");
}
BENCHMARK(BM_FirstSync)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A periodic run with nothing to send at 100,000 cards and 1,000,000 review logs.
void BM_PeriodicRunNothingToDo(benchmark::State& state) {
    profile(100'000, 1'000'000, true);
    freshService();
    SyncService engine;
    bool ok = false;
    timedRun(engine, ok);  // warm-up: the first run reads from a day before the last sync
    bench_support::StretchCounters stretches;
    for (auto _ : state) stretches.add(timedRun(engine, ok));
    if (!ok) state.SkipWithError("the run did not complete");
    stretches.report(state, "periodic run");
}
BENCHMARK(BM_PeriodicRunNothingToDo)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        if (DatabaseService::isOpen()) await(DatabaseService::close());
        cloud.reset();
    });
}
