#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "exchange/text_service.h"
#include "exchange/text_service_access.h"
#include "models/flash_card.h"
#include "storage/database_service.h"
#include "support/async.h"

// Finding the duplicates of 10,000 incoming cards in a profile of 100,000 cards in 20
// groups, half of the incoming ones duplicating a stored card.
namespace {

constexpr int kCards = 100'000;
constexpr int kGroups = 20;
constexpr int kIncoming = 10'000;

using bench_support::kTimeout;
using bench_support::Profile;
using test_support::await;

QString front(int i) { return QStringLiteral("Front text number %1").arg(i); }

std::unique_ptr<Profile> profile;
QStringList groupIds;

void largeProfile() {
    if (profile) return;
    profile = std::make_unique<Profile>();
    QList<FlashCard> cards;
    cards.reserve(kCards);
    for (int g = 0; g < kGroups; ++g)
        groupIds.append(await(DatabaseService::getOrCreateGroup(QStringLiteral("Group %1").arg(g))));
    for (int i = 0; i < kCards; ++i) {
        cards.append(FlashCard({.id = QStringLiteral("c%1").arg(i),
                                .front = front(i),
                                .back = QStringLiteral("back"),
                                .groupId = groupIds.at(i % kGroups)}));
    }
    await(DatabaseService::addCardsBulk(cards), kTimeout);
}

// Even incoming rows duplicate a stored card (by id or by front in another case); odd ones nothing.
QList<CsvRowKey> incomingRows(bool withIds) {
    QList<CsvRowKey> rows;
    rows.reserve(kIncoming);
    for (int i = 0; i < kIncoming; ++i) {
        const int stored = i % 2 == 0 ? i * 5 : kCards + i;
        const int g = stored % kGroups;
        rows.append({withIds ? QStringLiteral("c%1").arg(stored) : QString(), front(stored).toUpper(),
                     QStringLiteral("Group %1").arg(g), groupIds.at(g)});
    }
    return rows;
}

void BM_DuplicateRows(benchmark::State& state) {
    largeProfile();
    const bool byId = state.range(0) == 1;
    const QList<CsvRowKey> rows = incomingRows(byId);
    qsizetype found = 0;
    for (auto _ : state) found = await(TextService::findDuplicateRows(rows), kTimeout).size();
    state.SetLabel(byId ? "by id" : "by group and front");
    state.counters["duplicates"] = static_cast<double>(found);
}
BENCHMARK(BM_DuplicateRows)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(0);

// The card-list form (content keys of the cards' groups), as the Anki text import uses it.
void BM_ContentConflictMap(benchmark::State& state) {
    largeProfile();
    QList<FlashCard> cards;
    for (const CsvRowKey& row : incomingRows(false))
        cards.append(FlashCard({.front = row.front, .back = QStringLiteral("b"), .groupId = row.groupId}));
    qsizetype found = 0;
    for (auto _ : state) found = await(TextServiceTestAccess::buildContentConflictMap(cards), kTimeout).size();
    state.counters["duplicates"] = static_cast<double>(found);
}
BENCHMARK(BM_ContentConflictMap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        profile.reset();
    });
}
