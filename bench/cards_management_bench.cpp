#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include "bench_profile.h"
#include "exchange/text_service.h"
#include "screens/cards_management_screen.h"
#include "storage/database_service.h"
#include "storage/sqlite_database.h"
#include "support/async.h"
#include "widget_bench_main.h"

namespace {

using test_support::await;

constexpr int kCards = 100'000;
constexpr int kMoved = 10'000;
const QString kLarge = QStringLiteral("Group 0");
// Two groups the moved cards travel between.
const QString kFrom = QStringLiteral("Group 2");
const QString kTo = QStringLiteral("Group 4");

// A profile of 100,000 cards in which "Group 0" holds 50,000 and "Group 2" 10,000; opened once.
void ensureProfile() {
    static QTemporaryDir* home = [] {
        auto* dir = new QTemporaryDir;
        const QString path = bench_support::emptyGuestDatabase(dir->path());
        bench_support::fillCollection(path, kCards, 0);
        {
            SqliteDatabase db(path);
            const auto groupId = [](int g) { return QStringLiteral("%1").arg(g + 1, 32, 10, QLatin1Char('0')); };
            // Card i was written as row i + 1 into group i % 20: every even card joins group 0,
            // and the first 10,000 odd ones group 2.
            db.execute(QStringLiteral("UPDATE cards SET group_id = ? WHERE (rowid - 1) % 2 = 0"), {groupId(0)});
            db.execute(QStringLiteral("UPDATE cards SET group_id = ? WHERE (rowid - 1) % 2 = 1 AND rowid <= ?"),
                       {groupId(2), 2 * kMoved});
        }
        await(DatabaseService::init(QString::fromLatin1(AppPathProvider::kGuestUid)), bench_support::kTimeout);
        return dir;
    }();
    (void)home;
}

// Opening the list of a 50,000-card group: its cards read, keyed and sorted, the first page built.
void BM_OpenLargeGroup(benchmark::State& state) {
    ensureProfile();
    // The first widget of the process loads fonts, style and icons; that is not the list's cost.
    { GroupManageContent warmUp(kFrom); }
    qsizetype shown = 0;
    for (auto _ : state) {
        GroupManageContent list(kLarge);
        shown = list.cardCount();
    }
    state.counters["cards"] = double(shown);
    if (shown != kCards / 2) state.SkipWithError("the group does not hold 50,000 cards");
}
BENCHMARK(BM_OpenLargeGroup)->Unit(benchmark::kMillisecond);

// Another order for the same 50,000 cards, by each key (each run flips the direction).
void BM_ResortLargeGroup(benchmark::State& state) {
    ensureProfile();
    const auto field = CardSortField(state.range(0));
    GroupManageContent list(kLarge);
    bool ascending = true;
    for (auto _ : state) {
        list.updateSortOption({field, ascending});
        ascending = !ascending;
    }
    state.SetLabel(cardSortFieldName(field).toStdString());
}
BENCHMARK(BM_ResortLargeGroup)->Unit(benchmark::kMillisecond)->DenseRange(0, 3);

// 10,000 selected cards moved from the list, its reload included, back and forth between
// two groups; against the same store call on its own.
void BM_MoveSelectedCards(benchmark::State& state) {
    ensureProfile();
    const bool fromList = state.range(0) == 1;
    bool forth = true;
    for (auto _ : state) {
        state.PauseTiming();
        const QString from = forth ? kFrom : kTo;
        const QString to = forth ? kTo : kFrom;
        GroupManageContent list(from);
        list.selectAll();
        const QStringList ids = list.selectedIds();
        state.ResumeTiming();
        if (fromList) {
            await(list.moveSelectedCards(to), bench_support::kTimeout);
        } else {
            benchmark::DoNotOptimize(await(TextService::moveCardsWithConflictHandling(ids, {}, to)));
        }
        state.PauseTiming();
        if (DatabaseService::getCardsCountInGroup(to) != kMoved) state.SkipWithError("not every card moved");
        forth = !forth;
        state.ResumeTiming();
    }
    state.SetLabel(fromList ? "from the list" : "store call alone");
    state.counters["cards"] = kMoved;
}
BENCHMARK(BM_MoveSelectedCards)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Iterations(4);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
