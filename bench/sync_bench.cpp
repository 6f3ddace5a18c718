#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "fake_cloud_thread.h"
#include "services/auth_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "stretch_probe.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "sync/sync_service.h"
#include "sync_account.h"
#include "utils/api_client_factory.h"
#include "utils/clock.h"
#include "utils/timers.h"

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

qsizetype storedLogs() {
    qsizetype n = 0;
    const qint64 uid = AuthService::userId()->toLongLong();
    cloud->onService([&] { n = cloud->service().logs(uid).size(); });
    return n;
}

qsizetype storedCards() {
    qsizetype n = 0;
    const qint64 uid = AuthService::userId()->toLongLong();
    cloud->onService([&] { n = cloud->service().cards(uid).size(); });
    return n;
}

// The guest profile of a fresh HOME filled with cards of everyday texts and logs with random
// ids; `synced` marks them all as sent and the one-time re-upload as done.
void profile(int cards, int logs, bool synced) {
    if (home && shownCards == cards && shownLogs == logs) return;
    if (home) await(DatabaseService::close());
    home = std::make_unique<QTemporaryDir>();
    const QString path = bench_support::emptyGuestDatabase(home->path());
    QRandomGenerator random(94);
    bench_support::fillCollection(
        path, cards, logs, [&random](int) { return bench_support::studyText(random, 2, 14); },
        [&random](int) { return bench_support::randomId(random); });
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

// While it lives, the sync's own pauses of up to a minute (the pace of review-log pushes: 20
// batches of 500 a minute) pass at once, the program's clock moving on by as much; longer
// timers (the task lock's watchdog) run as always. A push of a million logs is bound to wait
// 100 minutes that way: what is timed is the work beside those waits.
class SkippedPauses {
public:
    SkippedPauses() {
        Clock::setForTesting([this] { return QDateTime::currentMSecsSinceEpoch() + m_skippedMs; });
        Timers::setForTesting(
            [this](qint64 ms, QObject* context, std::function<void()> fire, bool periodic) -> QObject* {
                auto* timer = new QTimer(context);
                timer->setSingleShot(!periodic);
                const bool skip = !periodic && ms <= kLongestSkipped;
                if (skip) m_skippedMs += ms;
                timer->setInterval(skip ? 0 : int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
                QObject::connect(timer, &QTimer::timeout, context, [timer, periodic, fire = std::move(fire)] {
                    if (!periodic) timer->deleteLater();
                    fire();
                });
                timer->start();
                return timer;
            });
    }
    ~SkippedPauses() {
        Timers::setForTesting({});
        Clock::setForTesting({});
    }
    SkippedPauses(const SkippedPauses&) = delete;
    SkippedPauses& operator=(const SkippedPauses&) = delete;
    double skippedSeconds() const { return double(m_skippedMs) / 1000; }

private:
    static constexpr qint64 kLongestSkipped = 60'000;
    qint64 m_skippedMs = 0;
};

// One manual run to its end, with the stretches the thread went without its event loop.
bench_support::StretchReport timedRun(SyncService& engine, bool& ok) {
    bench_support::StretchProbe probe;
    engine.setDiagnosticSinkForTesting([&probe](const QString& line) { probe.mark(line.left(80)); });
    const bench_support::StretchReport report = bench_support::probeStretches(
        [&] { ok = await(engine.requestSync(SyncReason::manual), bench_support::kTimeout); }, probe);
    engine.setDiagnosticSinkForTesting({});
    return report;
}

// A first sync of 100,000 cards and 1,000,000 review logs: everything pushed to a fresh
// service, and read back by the run's pull.
void BM_FirstSync(benchmark::State& state) {
    const int cards = bench_support::scaled(100'000);
    const int logs = bench_support::scaled(1'000'000);
    bench_support::StretchCounters stretches;
    bool ok = false;
    double skipped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        home.reset();
        profile(cards, logs, false);
        freshService();
        SyncService engine;
        state.ResumeTiming();
        {
            const SkippedPauses pauses;
            const bench_support::ThreadCpu cpu;
            stretches.add(timedRun(engine, ok));
            cpu.report("first sync");
            skipped = pauses.skippedSeconds();
        }
        state.PauseTiming();
        if (storedCards() != cards) state.SkipWithError("cards missing");
        if (storedLogs() != logs) state.SkipWithError("logs missing");
        await(DatabaseService::close());
        home.reset();
        state.ResumeTiming();
    }
    if (!ok) state.SkipWithError("the run did not complete");
    stretches.report(state, "first sync");
    // The pauses of the log push's pace, which the run would have waited besides.
    state.counters["paced_s"] = skipped;
}
BENCHMARK(BM_FirstSync)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A periodic run with nothing to send at 100,000 cards and 1,000,000 review logs.
void BM_PeriodicRunNothingToDo(benchmark::State& state) {
    profile(bench_support::scaled(100'000), bench_support::scaled(1'000'000), true);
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
