#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>

#include "widget_bench_main.h"
#include "bench_profile.h"
#include "models/flash_card.h"
#include "services/database_service.h"
#include "support/async.h"
#include "widgets/card_search_dialog.h"
#include "widgets/card_search_dialog_access.h"

namespace {

using test_support::await;

constexpr int kCards = 100'000;

// The search dialog over 100,000 cards: what runs once the debounce timer fires, from the
// store's search to the filled result list. Cards are numbered word lists, so "word1" is a
// prefix of a tenth of them and "word12345" names one.
void BM_SearchDialogQuery(benchmark::State& state) {
    static bench_support::Profile* profile = [] {
        auto* p = new bench_support::Profile;
        QList<FlashCard> cards;
        cards.reserve(kCards);
        for (int i = 0; i < kCards; ++i) {
            cards.append(
                FlashCard({.front = QStringLiteral("word%1 term%2 topic").arg(i).arg(i % 977),
                           .back = QStringLiteral("answer %1\\nsecond line of the back").arg(i % 4001),
                           .groupId = kDefaultGroupId}));
        }
        await(DatabaseService::addCardsBulk(cards), bench_support::kTimeout);
        return p;
    }();
    (void)profile;
    const QString queries[] = {QStringLiteral("word12345"), QStringLiteral("word1"), QStringLiteral("topic")};
    const QString query = queries[state.range(0)];
    CardSearchDialog dialog(nullptr);
    dialog.queryField()->setText(query);
    qsizetype rows = 0;
    for (auto _ : state) {
        await(CardSearchDialogTestAccess(&dialog).runSearch(dialog.queryGeneration()));
        rows = dialog.resultsModel()->rowCount();
    }
    state.SetLabel(query.toStdString());
    state.counters["rows"] = double(rows);
    if (rows == 0) state.SkipWithError("nothing found");
}
BENCHMARK(BM_SearchDialogQuery)->Unit(benchmark::kMillisecond)->DenseRange(0, 2);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
