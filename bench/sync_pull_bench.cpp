#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "fake_cloud_thread.h"
#include "models/review_log.h"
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
#include "utils/openssl_exit.h"

// The sync's pull: a whole account into an empty profile, and one page of logs into a large one.
namespace {

using test_support::await;

constexpr qint64 kStart = 1'767'261'600'000;

std::unique_ptr<bench_support::FakeCloudThread> cloud;
std::unique_ptr<QTemporaryDir> home;

qint64 freshService() {
    if (!cloud) cloud = std::make_unique<bench_support::FakeCloudThread>();
    return cloud->fresh();
}

void openEmptyProfile() {
    home = std::make_unique<QTemporaryDir>();
    bench_support::emptyGuestDatabase(home->path());
    await(DatabaseService::init(QString::fromLatin1(AppPathProvider::kGuestUid)), bench_support::kTimeout);
    await(DatabaseService::setSetting(QStringLiteral("cardsrecord_sync_backfill_v1_done"), true));
    await(DatabaseService::setSetting(QStringLiteral("cardsrecord_sync_backfill_v2_done"), true));
}

void fillAccount(qint64 uid, int cards, int logs) {
    cloud->onService(
        [&] { bench_support::fillAccount(cloud->service(), uid, {.cards = cards, .logs = logs}); });
}

// A whole account of 100,000 cards and 1,000,000 review logs pulled into an empty profile: the
// first sync of a new device. With the longest stretch the thread went without its event loop.
void BM_PullWholeAccount(benchmark::State& state) {
    const int cards = bench_support::scaled(static_cast<int>(state.range(0)));
    const int logs = bench_support::scaled(static_cast<int>(state.range(1)));
    bench_support::StretchCounters stretches;
    bool ok = false;
    double cardsDone = 0;
    double logsDone = 0;
    double runDone = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const qint64 uid = freshService();
        fillAccount(uid, cards, logs);
        openEmptyProfile();
        bench_support::settleOnDisk();
        bench_support::releaseSetupMemory();
        SyncService engine;
        state.ResumeTiming();
        bench_support::StretchProbe probe;
        // When the cards and the logs were through: the rest is the run's work after the pull.
        QElapsedTimer clock;
        clock.start();
        // The write-ahead log's largest size, looked at after each step of the run.
        const QString wal = await(AppPathProvider::instance().getProfileDirectory(
                                QString::fromLatin1(AppPathProvider::kGuestUid))) +
                            QStringLiteral("/quibbet.db-wal");
        qint64 walPeak = 0;
        engine.setDiagnosticSinkForTesting([&](const QString& line) {
            probe.mark(line.left(80));
            if (qEnvironmentVariableIsSet("QUIBBET_BENCH_TRACE"))
                std::fprintf(stderr, "%8.1f %s\n", double(clock.nsecsElapsed()) / 1e6, qPrintable(line.left(100)));
            walPeak = std::max(walPeak, QFileInfo(wal).size());
            if (line.startsWith(QLatin1String("Total cards downloaded"))) cardsDone = double(clock.elapsed()) / 1000;
            if (line.startsWith(QLatin1String("Total logs downloaded"))) logsDone = double(clock.elapsed()) / 1000;
        });
        const bench_support::ThreadCpu cpu;
        stretches.add(bench_support::probeStretches(
            [&] { ok = await(engine.requestSync(SyncReason::manual), bench_support::kTimeout); }, probe));
        runDone = double(clock.elapsed()) / 1000;
        cpu.report("pull");
        state.counters["wal_peak_mb"] = double(walPeak) / (1 << 20);
        state.PauseTiming();
        if (DatabaseService::cardsCache().size() != cards) state.SkipWithError("cards missing");
        await(DatabaseService::close());
        home.reset();
        state.ResumeTiming();
    }
    if (!ok) state.SkipWithError("the run did not complete");
    stretches.report(state, "pull");
    // Seconds of the last run spent on each part.
    state.counters["cards_s"] = cardsDone;
    state.counters["logs_s"] = logsDone - cardsDone;
    state.counters["after_pull_s"] = runDone - logsDone;
}
BENCHMARK(BM_PullWholeAccount)->Args({10'000, 100'000})->Args({100'000, 1'000'000})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A sync with nothing new on either side, run by a new process of the program that opens the
// profile a whole account of 100,000 cards and 1,000,000 logs was pulled into: the sync a user
// waits for after each start. The process reports its figures on its standard output.
int syncChild(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    leaveOpenSslCleanUpToThreads();
    AppPathProvider::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
    ApiClientFactory::setBaseUrlForTesting(QUrl(qEnvironmentVariable("QUIBBET_SYNC_CHILD_URL")));
    AuthService::setSessionToken(qEnvironmentVariable("QUIBBET_SYNC_CHILD_TOKEN"));
    AuthService::setUser(qEnvironmentVariable("QUIBBET_SYNC_CHILD_UID"));
    QElapsedTimer clock;
    clock.start();
    await(DatabaseService::init(QString::fromLatin1(AppPathProvider::kGuestUid)), bench_support::kTimeout);
    const double openMs = double(clock.nsecsElapsed()) / 1e6;
    SyncService engine;
    bench_support::StretchProbe probe;
    const bool trace = qEnvironmentVariableIsSet("QUIBBET_BENCH_TRACE");
    engine.setDiagnosticSinkForTesting([&](const QString& line) {
        probe.mark(line.left(80));
        if (trace)
            std::fprintf(stderr, "%8.1f %s\n", double(clock.nsecsElapsed()) / 1e6,
                         qPrintable(line.left(100)));
    });
    bool ok = false;
    clock.restart();
    const bench_support::StretchReport stretch = bench_support::probeStretches(
        [&] { ok = await(engine.requestSync(SyncReason::manual), bench_support::kTimeout); }, probe);
    const double syncMs = double(clock.nsecsElapsed()) / 1e6;
    std::printf("open_ms=%.1f sync_ms=%.1f ok=%d stretch_ms=%.1f cards=%lld\n", openMs, syncMs, ok ? 1 : 0,
                stretch.longest.wallMs, static_cast<long long>(DatabaseService::cardsCache().size()));
    std::fprintf(stderr, "child: longest stretch %.1f ms after \"%s\"%s\n", stretch.longest.wallMs,
                 qPrintable(stretch.longest.after), qPrintable(engine.lastError().value_or(QString())));
    std::fflush(stdout);
    await(DatabaseService::close());
    return 0;
}

void BM_NoChangeSyncInNewProcess(benchmark::State& state) {
    const int cards = bench_support::scaled(100'000);
    const int logs = bench_support::scaled(1'000'000);
    const qint64 uid = freshService();
    fillAccount(uid, cards, logs);
    openEmptyProfile();
    {
        SyncService engine;
        if (!await(engine.requestSync(SyncReason::manual), bench_support::kTimeout)) {
            state.SkipWithError("the pull did not complete");
            return;
        }
    }
    await(DatabaseService::close());
    bench_support::settleOnDisk();
    QString url;
    QString token;
    cloud->onService([&] {
        url = cloud->service().baseUrl();
        token = cloud->service().issueToken(uid);
    });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUIBBET_SYNC_CHILD_URL"), url);
    env.insert(QStringLiteral("QUIBBET_SYNC_CHILD_TOKEN"), token);
    env.insert(QStringLiteral("QUIBBET_SYNC_CHILD_UID"), QString::number(uid));
    double worstStretch = 0;
    double openMs = 0;
    for (auto _ : state) {
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--sync-child")});
        // Bounded: a child that hangs is ended and the benchmark says so.
        if (!child.waitForFinished(300'000)) {
            child.kill();
            child.waitForFinished(5'000);
            state.SkipWithError("the new process did not finish");
            break;
        }
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        QHash<QString, double> figures;
        for (const QString& pair : out.simplified().split(QLatin1Char(' ')))
            figures.insert(pair.section(QLatin1Char('='), 0, 0),
                           pair.section(QLatin1Char('='), 1).toDouble());
        if (figures.value(QStringLiteral("ok")) != 1 || figures.value(QStringLiteral("cards")) != cards) {
            std::fprintf(stderr, "new process: %s\n", qPrintable(out));
            state.SkipWithError("the sync in the new process failed");
            break;
        }
        state.SetIterationTime(figures.value(QStringLiteral("sync_ms")) / 1000);
        worstStretch = std::max(worstStretch, figures.value(QStringLiteral("stretch_ms")));
        openMs = std::max(openMs, figures.value(QStringLiteral("open_ms")));
    }
    state.counters["ui_stretch_ms"] = worstStretch;
    state.counters["open_ms"] = openMs;
    home.reset();
}
BENCHMARK(BM_NoChangeSyncInNewProcess)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// A profile of 100,000 cards and 1,000,000 logs, opened. With `randomLogIds` the logs' ids are
// random, as those made by the program are; otherwise they count up.
void openLargeProfile(bool randomLogIds = false) {
    home = std::make_unique<QTemporaryDir>();
    const QString path = bench_support::emptyGuestDatabase(home->path());
    bench_support::fillCollection(path, 100'000, 1'000'000, {},
                                  randomLogIds ? [](int) { return ReviewLog::generateId(); } : std::function<QString(int)>());
    await(DatabaseService::init(QString::fromLatin1(AppPathProvider::kGuestUid)), bench_support::kTimeout);
    bench_support::settleOnDisk();
}

// One page of 500 new logs (known-id lookup and insert) into a profile of 1,000,000 logs.
void BM_LogPageIntoLargeProfile(benchmark::State& state) {
    openLargeProfile();
    int page = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QList<ReviewLog> logs;
        QStringList ids;
        for (int i = 0; i < 500; ++i) {
            const QString id = QStringLiteral("p%1-%2").arg(page).arg(i);
            ids.append(id);
            logs.append(ReviewLog({.id = id, .cardId = QStringLiteral("x%1").arg(i), .rating = 3, .reviewedAt = kStart + i,
                                   .intervalBefore = 0, .intervalAfter = 1, .synced = true, .duration = 4,
                                   .isNewCard = false}));
        }
        ++page;
        state.ResumeTiming();
        const QSet<QString> known = await(DatabaseService::existingLogIds(ids));
        if (!known.isEmpty()) state.SkipWithError("fresh ids reported as known");
        await(DatabaseService::insertPulledLogs(logs));
    }
    await(DatabaseService::close());
    home.reset();
}
BENCHMARK(BM_LogPageIntoLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Pages of 500 logs, log i of a page made by `log(page, i)`, each stored as the pull stores it
// (its checks and its write in one job on the worker) into a large profile.
template <typename MakeLog>
void storePulledPages(benchmark::State& state, bool randomLogIds, MakeLog log) {
    openLargeProfile(randomLogIds);
    // The pull holds it from its second page of logs on.
    std::optional<DatabaseService::PullPageCache> pageCache;
    int page = 0;
    double workerMs = 0;
    double firstMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (page == 1) pageCache.emplace();
        QList<ReviewLog> logs;
        for (int i = 0; i < 500; ++i) logs.append(log(page, i));
        ++page;
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        const DatabaseService::PulledLogs stored = await(DatabaseService::run([logs, &workerMs](SqliteDatabase& db) {
            const double start = bench_support::threadCpuMs();
            DatabaseService::PulledLogs out = DatabaseService::storePulledLogRows(db, logs);
            workerMs += bench_support::threadCpuMs() - start;
            return out;
        }));
        if (page == 1) firstMs = double(clock.nsecsElapsed()) / 1e6;
        if (stored.stored != logs.size()) state.SkipWithError("fresh logs not stored");
    }
    // The worker's CPU time per page: on a loaded machine the clock also counts waits for a core.
    state.counters["worker_cpu_ms"] = workerMs / double(state.iterations());
    // The first page, as a pull of one page stores it.
    state.counters["first_page_ms"] = firstMs;
    pageCache.reset();
    await(DatabaseService::close());
    home.reset();
}

// The same page as the pull stores it.
void BM_PulledLogPageIntoLargeProfile(benchmark::State& state) {
    storePulledPages(state, false, [](int page, int i) {
        // Cards the profile holds, spread over the table.
        const QString cardId = QStringLiteral("%1").arg((page * 500 + i) * 197 % 100'000, 32, 16, QLatin1Char('0'));
        return ReviewLog({.id = QStringLiteral("p%1-%2").arg(page).arg(i), .cardId = cardId, .rating = 3,
                          .reviewedAt = kStart + i, .intervalBefore = 0, .intervalAfter = 1, .synced = true,
                          .duration = 4, .isNewCard = false});
    });
}
BENCHMARK(BM_PulledLogPageIntoLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The same as real pages from another device: a profile whose logs have random ids and whose last
// 20 cards await their deletion's sync, and pages of logs with random ids, of live cards picked at
// random, reviewed over the last day one after another.
void BM_RealPulledLogPageIntoLargeProfile(benchmark::State& state) {
    QRandomGenerator pick(62);
    const qint64 dayAgo = QDateTime::currentMSecsSinceEpoch() - 86'400'000;
    constexpr int kLive = 100'000 - 20;
    storePulledPages(state, true, [&pick, dayAgo](int page, int i) {
        if (page == 0 && i == 0) {
            await(DatabaseService::run([](SqliteDatabase& db) {
                db.execute(QStringLiteral("UPDATE cards SET deleted_at = updated_at, synced = 0 WHERE rowid > ?"), {kLive});
            }));
        }
        const QString cardId = QStringLiteral("%1").arg(pick.bounded(kLive), 32, 16, QLatin1Char('0'));
        const qint64 reviewedAt = dayAgo + (page * 500 + i) * 7'000;
        // The service stamps a log when it stores it, a little after the review.
        return ReviewLog({.id = ReviewLog::generateId(), .cardId = cardId, .rating = pick.bounded(4),
                          .reviewedAt = reviewedAt, .intervalBefore = pick.bounded(30), .intervalAfter = pick.bounded(60),
                          .updatedAt = reviewedAt + 30'000, .synced = true, .duration = pick.bounded(20),
                          .isNewCard = i % 9 == 0, .state = 2});
    });
}
BENCHMARK(BM_RealPulledLogPageIntoLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && qstrcmp(argv[1], "--sync-child") == 0) return syncChild(argc, argv);
    return runBenchmarks(argc, argv, [] {
        if (DatabaseService::isOpen()) await(DatabaseService::close());
        cloud.reset();
    });
}
