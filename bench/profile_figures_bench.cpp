#include <benchmark/benchmark.h>

#include "bench_main.h"
#include "dialogs/profile_dialog.h"
#include "large_collection.h"

// The study figures the profile dialog opens with, for 100,000 cards and 1,000,000 review
// logs: first as a guest who never synced (every log counted), then with the logs synced,
// as a signed-in user's are (the service's totals plus nothing unsynced). Target: 100 ms.
namespace {

void measureFigures(benchmark::State& state) {
    ProfileFigures figures;
    for (auto _ : state) {
        figures = test_support::await(loadProfileFigures(), bench_support::kTimeout);
        benchmark::DoNotOptimize(figures);
    }
    state.counters["cards"] = double(figures.cards);
    state.counters["reviews"] = double(figures.reviews);
}

void BM_ProfileFiguresUnsyncedLogs(benchmark::State& state) {
    bench_support::Collection::ensure();
    measureFigures(state);
}
BENCHMARK(BM_ProfileFiguresUnsyncedLogs)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ProfileFiguresSyncedLogs(benchmark::State& state) {
    bench_support::Collection::ensure();
    test_support::await(DatabaseService::run([](SqliteDatabase& db) {
                            db.exec(QStringLiteral("UPDATE cardsrecord SET synced = 1"));
                            return true;
                        }),
                        bench_support::kTimeout);
    // Written behind the cache's back: open the profile again so the kept sums are read anew.
    test_support::await(DatabaseService::close());
    test_support::await(DatabaseService::init(QStringLiteral("00000000")), bench_support::kTimeout);
    measureFigures(state);
}
BENCHMARK(BM_ProfileFiguresSyncedLogs)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { test_support::await(DatabaseService::close()); });
}
