/*
 * Times RankingService::dailyCardsRecordDeltas() against one shared profile in two states, told
 * apart by the ranked column of cardsrecord. Whichever benchmark runs first fills the profile and
 * the other reuses it. Both set ranked on the whole table before their loop, so neither depends on
 * the order they run in, and filling stays outside the timing. The logIds array of the answer then
 * shows whether the expected rows were read.
 */
#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonObject>

#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "services/ranking_service.h"
#include "storage/database_service.h"
#include "storage/sqlite_database.h"
#include "support/async.h"

// The ranking upload's read at the start of a sync run: 1,000,000 review logs over three
// years that were never counted (a profile's first upload), and the same logs all counted
// (every later run).

namespace {

constexpr int kLogs = 1'000'000;
constexpr qint64 kStart = 1'700'000'000'000;
// Three years of reviews, in time order, about 900 a day.
constexpr qint64 kStepMs = 3LL * 365 * 86'400'000 / kLogs;

using bench_support::kTimeout;
using bench_support::Profile;
using test_support::await;

std::unique_ptr<Profile> profile;

// Does nothing once the profile exists, so both benchmarks can call it, and either can be run
// alone through a filter.
void fillProfile() {
    if (profile) return;
    profile = std::make_unique<Profile>();
    await(DatabaseService::run([](SqliteDatabase& db) {
              // One transaction around the whole loop spares a commit for each of the million
              // rows.
              db.transaction([&] {
                  SqliteStatement insert(db, QStringLiteral("INSERT INTO cardsrecord (id, card_id, owner_id, rating, reviewed_at, "
                                                            "interval_before, interval_after, state, updated_at, duration, "
                                                            "synced, ranked, is_new_card) VALUES (?, ?, '00000000', 2, ?, 1, 3, 2, "
                                                            "?, ?, 1, 0, ?)"));
                  for (int i = 0; i < kLogs; ++i) {
                      const qint64 at = kStart + i * kStepMs;
                      // The statement is prepared once; it has to be reset before new values are
                      // bound for the next row.
                      insert.reset();
                      // Ids are the number as 32 hex digits, zero-padded. Log 100,005 belongs to
                      // card 5, so a card gets ten logs.
                      insert.bindAll({QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')),
                                      QStringLiteral("%1").arg(i % 100'000, 32, 16, QLatin1Char('0')), at, at, i % 40,
                                      i % 10 == 0 ? 1 : 0});
                      insert.step();
                  }
              });
          }),
          kTimeout);
}

void setAllRanked(int ranked) {
    await(DatabaseService::run([ranked](SqliteDatabase& db) {
              db.execute(QStringLiteral("UPDATE cardsrecord SET ranked = ?"), {ranked});
          }),
          kTimeout);
}

void BM_DeltasOfUncountedLogs(benchmark::State& state) {
    fillProfile();
    setAllRanked(0);
    qsizetype ids = 0;
    for (auto _ : state) {
        const QJsonObject out = await(RankingService::dailyCardsRecordDeltas(), kTimeout);
        ids = out.value(QStringLiteral("logIds")).toArray().size();
        benchmark::DoNotOptimize(out);
    }
    // Checks the count left by the last iteration; a partial read would otherwise pass as a fast
    // one.
    if (ids != kLogs) state.SkipWithError("not every log was read");
    state.counters["logs"] = kLogs;
}
BENCHMARK(BM_DeltasOfUncountedLogs)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DeltasWhenAllCounted(benchmark::State& state) {
    fillProfile();
    setAllRanked(1);
    for (auto _ : state) {
        const QJsonObject out = await(RankingService::dailyCardsRecordDeltas(), kTimeout);
        if (!out.value(QStringLiteral("logIds")).toArray().isEmpty()) state.SkipWithError("counted logs were read");
        benchmark::DoNotOptimize(out);
    }
    state.counters["logs"] = kLogs;
}
BENCHMARK(BM_DeltasWhenAllCounted)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { profile.reset(); });
}
