#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

#include "bench_main.h"
#include "large_collection.h"
#include "models/review_log.h"
#include "services/statistics_data.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "support/async.h"

// The due queue, the daily plan and the dashboard's statistics on a profile of 100,000 cards
// in 20 groups and 1,000,000 review logs spread over the three years before today: today's
// limits are not used up, so the queue is a full one (200 reviews and 50 new cards).

namespace {

using test_support::await;
using bench_support::Collection;

template <typename F>
void runTask(benchmark::State& state, F makeTask) {
    Collection::ensure();
    for (auto _ : state) {
        auto result = await(makeTask(), 600000);
        benchmark::DoNotOptimize(result);
    }
}

void BM_DueQueue(benchmark::State& state) {
    runTask(state, [] { return DatabaseService::getDueCards(); });
    const qsizetype queued = await(DatabaseService::getDueCards()).size();
    if (queued < 250) state.SkipWithError("the queue is not a full one");
    state.counters["cards"] = static_cast<double>(queued);
}
BENCHMARK(BM_DueQueue)->Unit(benchmark::kMillisecond);

void BM_DueQueueOneGroup(benchmark::State& state) {
    runTask(state, [] { return DatabaseService::getDueCards(QStringLiteral("Group 3")); });
    // An unknown name would answer at once with nothing: the group must bring a queue of its own.
    const qsizetype queued = await(DatabaseService::getDueCards(QStringLiteral("Group 3"))).size();
    if (queued == 0) state.SkipWithError("the group's queue is empty");
    state.counters["cards"] = static_cast<double>(queued);
}
BENCHMARK(BM_DueQueueOneGroup)->Unit(benchmark::kMillisecond);

void BM_GroupPlan(benchmark::State& state) {
    runTask(state, [] { return DatabaseService::getGroupPlanSnapshot(); });
}
BENCHMARK(BM_GroupPlan)->Unit(benchmark::kMillisecond);

void BM_TomorrowDueCount(benchmark::State& state) {
    Collection::ensure();
    for (auto _ : state) benchmark::DoNotOptimize(DatabaseService::getTomorrowDueCount());
}
BENCHMARK(BM_TomorrowDueCount)->Unit(benchmark::kMillisecond);

#define QUERY_BENCH(name)                                                        \
    void BM_##name(benchmark::State& state) {                                    \
        runTask(state, [] { return DatabaseService::name(); });                  \
    }                                                                            \
    BENCHMARK(BM_##name)->Unit(benchmark::kMillisecond)

QUERY_BENCH(getLiveDashboardStats);
QUERY_BENCH(getTodayDurationFromRecords);
QUERY_BENCH(getDailyWordStats);
QUERY_BENCH(fetchDailyNewCounts);
QUERY_BENCH(fetchDailyRecallCounts);
QUERY_BENCH(fetchDailyDurationCounts);
QUERY_BENCH(getDailyRatingDistribution);
QUERY_BENCH(getRatingDistribution);
QUERY_BENCH(getHourlyAccuracy);
QUERY_BENCH(fetchHeatmapData);
QUERY_BENCH(getMasteryDistribution);
QUERY_BENCH(getFSRSStats);
QUERY_BENCH(getFuturePlan);
QUERY_BENCH(getConsecutiveReviewStreak);
QUERY_BENCH(getDailyStats);

// The info panel's history of one card (its ten logs, newest first), card after card.
void BM_CardHistory(benchmark::State& state) {
    Collection::ensure();
    int next = 0;
    qsizetype read = 0;
    for (auto _ : state) {
        const QString cardId = QStringLiteral("%1").arg(next, 32, 16, QLatin1Char('0'));
        next = (next + 7919) % Collection::kCards;
        const auto logs = await(DatabaseService::getCardRecord(cardId));
        read = logs.size();
        benchmark::DoNotOptimize(logs);
    }
    state.counters["logs"] = double(read);
}
BENCHMARK(BM_CardHistory)->Unit(benchmark::kMicrosecond);

// What the dashboard loads at once: its statistics, today's review count and the plan.
QCoro::Task<int> dashboard() {
    co_await DatabaseService::getLiveDashboardStats();
    co_await DatabaseService::getDailyWordStats();
    co_await DatabaseService::fetchDailyNewCounts();
    co_await DatabaseService::fetchDailyRecallCounts();
    co_await DatabaseService::fetchDailyDurationCounts();
    co_await DatabaseService::getDailyRatingDistribution();
    co_await DatabaseService::getRatingDistribution();
    co_await DatabaseService::getHourlyAccuracy();
    co_await DatabaseService::fetchHeatmapData();
    co_await DatabaseService::getMasteryDistribution();
    co_await DatabaseService::getFSRSStats();
    co_await DatabaseService::getFuturePlan();
    co_await DatabaseService::getConsecutiveReviewStreak();
    co_await DatabaseService::getDailyStats();
    co_await DatabaseService::getTodayReviewCount();
    co_await DatabaseService::getGroupPlanSnapshot();
    co_return 0;
}

// Arg 1: every log unsynced, as on a guest profile.
void BM_WholeDashboard(benchmark::State& state) {
    Collection::ensure();
    const bool unsynced = state.range(0) == 1;
    auto setUnsynced = [](bool on) {
        await(DatabaseService::run([on](SqliteDatabase& db) {
                  db.execute(on ? QStringLiteral("UPDATE cardsrecord SET synced = 0")
                                : QStringLiteral("UPDATE cardsrecord SET synced = rowid % 10 <> 1"));
              }),
              600000);
    };
    if (unsynced) setUnsynced(true);
    runTask(state, [] { return dashboard(); });
    if (unsynced) setUnsynced(false);
    state.SetLabel(unsynced ? "all logs unsynced" : "one log in ten unsynced");
}
BENCHMARK(BM_WholeDashboard)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1);

// The dashboard's one batch, all queries started together, as the statistics cache runs it.
// Arg 0: loaded again with nothing changed; 1: after one rating, as when the user comes back
// from reviewing; 2: the first load after opening the profile.
enum class BatchAfter { nothing, rating, opening };

void runBatch(benchmark::State& state) {
    Collection::ensure();
    const auto after = static_cast<BatchAfter>(state.range(0));
    static int rated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (after == BatchAfter::rating) {
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            await(DatabaseService::addReviewLog(ReviewLog({.cardId = QStringLiteral("%1").arg(rated++ % Collection::kCards, 32, 16, QLatin1Char('0')),
                                                           .rating = 2,
                                                           .reviewedAt = now,
                                                           .intervalBefore = 3,
                                                           .intervalAfter = 8,
                                                           .duration = 6,
                                                           .isNewCard = false})));
        } else if (after == BatchAfter::opening) {
            await(DatabaseService::close());
            await(DatabaseService::init(QStringLiteral("00000000")), 600000);
        }
        state.ResumeTiming();
        auto result = await(StatisticsData::build(), 600000);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(after == BatchAfter::nothing  ? "again, nothing changed"
                   : after == BatchAfter::rating ? "after a rating"
                                                 : "first after opening");
}

void BM_BuildStatisticsData(benchmark::State& state) { runBatch(state); }
BENCHMARK(BM_BuildStatisticsData)->Unit(benchmark::kMillisecond)->DenseRange(0, 2);

// The same for a guest who never synced: every log counts into the lifetime totals. Runs last,
// as it leaves the logs unsynced.
void BM_BuildStatisticsDataUnsynced(benchmark::State& state) {
    Collection::ensure();
    static bool unsynced = false;
    if (!unsynced) {
        await(DatabaseService::run([](SqliteDatabase& db) { db.execute(QStringLiteral("UPDATE cardsrecord SET synced = 0")); }),
              600000);
        unsynced = true;
    }
    runBatch(state);
}
BENCHMARK(BM_BuildStatisticsDataUnsynced)->Unit(benchmark::kMillisecond)->DenseRange(0, 2);

}  // namespace

int main(int argc, char** argv) { return runBenchmarks(argc, argv); }
