#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QDateTime>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "fake_cloud_thread.h"
#include "stretch_probe.h"
#include "models/review_log.h"
#include "services/app_path_provider.h"
#include "services/auth_service.h"
#include "services/database_log_rows.h"
#include "services/database_service.h"
#include "services/sync_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "utils/api_client_factory.h"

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

// The account another device filled: cards with a few logs each.
void fillOnService(FakeCloudService& service, qint64 uid, int cards, int logs) {
    for (int i = 0; i < cards; ++i) {
        const double at = double(kStart + i);
        service.putRawItem(uid, QStringLiteral("cards"),
                           QJsonObject{{"id", QStringLiteral("c%1").arg(i)}, {"owner_id", QString::number(uid)},
                                       {"front", QStringLiteral("front %1").arg(i)}, {"back", "back"},
                                       {"group_id", kDefaultGroupId}, {"reps", 0}, {"stability", 0.0}, {"difficulty", 2.5},
                                       {"elapsed_days", 0}, {"scheduled_days", 0}, {"lapses", 0}, {"state", 0},
                                       {"next_review", at}, {"created_at", at}, {"updated_at", at},
                                       {"last_review", QJsonValue::Null}, {"deleted_at", QJsonValue::Null}});
    }
    for (int i = 0; i < logs; ++i) {
        const double at = double(kStart + i);
        service.putRawItem(uid, QStringLiteral("logs"),
                           QJsonObject{{"id", QStringLiteral("l%1").arg(i)}, {"card_id", QStringLiteral("c%1").arg(i % cards)},
                                       {"owner_id", QString::number(uid)}, {"rating", 3}, {"review_at", at},
                                       {"interval_before", 0}, {"interval_after", 1}, {"state", 1}, {"updated_at", at},
                                       {"duration", 4}, {"is_new_card", 0}, {"server_created_at", at}});
    }
}

void fillAccount(qint64 uid, int cards, int logs) {
    cloud->onService([&] { fillOnService(cloud->service(), uid, cards, logs); });
}

void openEmptyProfile() {
    home = std::make_unique<QTemporaryDir>();
    bench_support::emptyGuestDatabase(home->path());
    await(DatabaseService::init(QString::fromLatin1(AppPathProvider::kGuestUid)), bench_support::kTimeout);
    await(DatabaseService::setSetting(QStringLiteral("cardsrecord_sync_backfill_v1_done"), true));
    await(DatabaseService::setSetting(QStringLiteral("cardsrecord_sync_backfill_v2_done"), true));
}

// A whole account of 100,000 cards and 1,000,000 review logs pulled into an empty profile,
// with the longest stretch the thread went without its event loop.
void BM_PullWholeAccount(benchmark::State& state) {
    const int cards = static_cast<int>(state.range(0));
    const int logs = static_cast<int>(state.range(1));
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
        SyncService engine;
        state.ResumeTiming();
        bench_support::StretchProbe probe;
        // When the cards and the logs were through: the rest is the run's work after the pull.
        QElapsedTimer clock;
        clock.start();
        engine.setDiagnosticSinkForTesting([&](const QString& line) {
            probe.mark(line.left(80));
            if (line.startsWith(QLatin1String("Total cards downloaded"))) cardsDone = double(clock.elapsed()) / 1000;
            if (line.startsWith(QLatin1String("Total logs downloaded"))) logsDone = double(clock.elapsed()) / 1000;
        });
        stretches.add(bench_support::probeStretches(
            [&] { ok = await(engine.requestSync(SyncReason::manual), bench_support::kTimeout); }, probe));
        runDone = double(clock.elapsed()) / 1000;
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
    std::optional<database_detail::PulledLogsPageCache> pageCache;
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
        const database_detail::PulledLogs stored = await(DatabaseService::run([logs, &workerMs](SqliteDatabase& db) {
            const double start = bench_support::threadCpuMs();
            database_detail::PulledLogs out = database_detail::storePulledLogRows(db, logs);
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
    return runBenchmarks(argc, argv, [] {
        if (DatabaseService::isOpen()) await(DatabaseService::close());
        cloud.reset();
    });
}
