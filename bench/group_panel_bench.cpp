#include <benchmark/benchmark.h>

#include "bench_profile.h"
#include "models/flash_card.h"
#include "screens/group_management_screen.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "widget_bench_main.h"

namespace {

using test_support::await;

constexpr int kCards = 100'000;
constexpr int kGroups = 100;

// 100 groups sharing 100,000 cards.
void ensureCollection() {
    static bench_support::Profile* profile = [] {
        auto* p = new bench_support::Profile;
        QStringList uuids;
        for (int g = 0; g < kGroups; ++g) {
            uuids.append(await(DatabaseService::getOrCreateGroup(QStringLiteral("Group %1").arg(g))));
        }
        QList<FlashCard> cards;
        cards.reserve(kCards);
        for (int i = 0; i < kCards; ++i) {
            cards.append(FlashCard({.front = QStringLiteral("front %1").arg(i),
                                    .back = QStringLiteral("back %1").arg(i),
                                    .groupId = uuids.at(i % kGroups)}));
        }
        await(DatabaseService::addCardsBulk(cards), bench_support::kTimeout);
        return p;
    }();
    (void)profile;
}

// A card changed somewhere: every group's count and the total taken again and shown.
void BM_GroupPanelRecount(benchmark::State& state) {
    ensureCollection();
    GroupManagementPanel panel({});
    for (auto _ : state) panel.loadStats();
    state.counters["cards"] = double(panel.totalCardCount());
    if (panel.totalCardCount() != kCards) state.SkipWithError("cards missing");
}
BENCHMARK(BM_GroupPanelRecount)->Unit(benchmark::kMillisecond);

// The groups changed: the list read again with its counts, rows reordered and updated.
void BM_GroupPanelReload(benchmark::State& state) {
    ensureCollection();
    GroupManagementPanel panel({});
    for (auto _ : state) panel.loadGroups();
    state.counters["rows"] = double(panel.rows().size());
    if (panel.rows().size() != kGroups + 1) state.SkipWithError("rows missing");
}
BENCHMARK(BM_GroupPanelReload)->Unit(benchmark::kMillisecond);

// A new panel (after every stored card): 101 rows built with their counts.
void BM_GroupPanelBuild(benchmark::State& state) {
    ensureCollection();
    for (auto _ : state) {
        GroupManagementPanel panel({});
        benchmark::DoNotOptimize(panel.rows().size());
    }
}
BENCHMARK(BM_GroupPanelBuild)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
