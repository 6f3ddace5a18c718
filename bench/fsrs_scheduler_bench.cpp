#include <benchmark/benchmark.h>

#include "models/app_settings.h"
#include "models/fsrs_scheduler.h"

namespace {

constexpr qint64 kDay = 86'400'000;

// One card carried through a repeating mix of ratings, each given on its due date;
// the card starts over as new every 64 ratings so stabilities stay realistic.
void BM_ProcessMixedRatings(benchmark::State& state) {
    const FSRSScheduler scheduler(AppSettings::defaultFsrsWeights());
    constexpr Rating pattern[] = {Rating::good, Rating::good, Rating::hard, Rating::again, Rating::good,
                                  Rating::easy, Rating::good, Rating::again, Rating::hard, Rating::good};
    const Card fresh{2.5, 0, 0, 0, 0, 0, 0, std::nullopt, 20'522 * kDay};
    Card card = fresh;
    qint64 now = fresh.due;
    size_t i = 0;
    for (auto _ : state) {
        card = scheduler.process(card, pattern[i % std::size(pattern)], now);
        now = card.due;
        if (++i % 64 == 0) {
            card = fresh;
            now = fresh.due + static_cast<qint64>(i % 1000) * kDay;
        }
        benchmark::DoNotOptimize(card);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessMixedRatings);

}  // namespace

BENCHMARK_MAIN();
