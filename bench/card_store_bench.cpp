#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <limits>
#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "bounded_wait.h"
#include "models/flash_card.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "storage/fts_row_index.h"
#include "support/async.h"
#include "vocabulary.h"

namespace {

constexpr int kCards = 100'000;
constexpr int kMoved = 10'000;

using bench_support::kTimeout;
using bench_support::Profile;
using bench_support::timeInFreshProfile;
using test_support::await;

using bench_support::Words;

QList<FlashCard> makeCards(int count, const QString& groupId, const QString& idPrefix) {
    Words words;
    QList<FlashCard> cards;
    cards.reserve(count);
    for (int i = 0; i < count; ++i) {
        cards.append(FlashCard({.id = idPrefix + QString::number(i),
                                .front = words.sentence(3, 8),
                                .back = words.sentence(8, 16),
                                .groupId = groupId}));
    }
    return cards;
}

// One profile of 100,000 cards in 20 groups, shared by the read and move benchmarks.
std::unique_ptr<Profile> profile;

Profile& largeProfile() {
    if (!profile) {
        profile = std::make_unique<Profile>();
        QList<FlashCard> all;
        for (int g = 0; g < 20; ++g) {
            const QString uuid = await(DatabaseService::getOrCreateGroup(QStringLiteral("Group %1").arg(g)));
            all += makeCards(kCards / 20, uuid, QStringLiteral("g%1-").arg(g));
        }
        await(DatabaseService::addCardsBulk(all), kTimeout);
    }
    return *profile;
}

// The time is until search finds the new cards, what the user waits for: the call has
// returned, the full-text rows it left for later are written and a search for a word of the
// last card answers that card. `returned_ms` is until the call returns (the mean of the runs).
void BM_BulkInsert(benchmark::State& state) {
    QList<FlashCard> cards = makeCards(kCards, kDefaultGroupId, QStringLiteral("c"));
    // A word of the last card that no other card holds: only the index can answer it.
    const QString marker = QStringLiteral("lastcardofthebulk");
    const FlashCard last = cards.last();
    cards.last() = FlashCard({.id = last.id(),
                              .front = last.front() + QLatin1Char(' ') + marker,
                              .back = last.back(),
                              .groupId = last.groupId()});
    FtsBackfill::setDeferredWriteSizeForTesting(FtsBackfill::kDeferredWriteSize);
    // Argument 0 turns off the write buffer the index is filled with (FTS5's own 1 MiB).
    FtsWriteBuffer::setEnabledForTesting(state.range(0) == 1);
    double returnedMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            Profile profile;
            QElapsedTimer clock;
            state.ResumeTiming();
            clock.start();
            await(DatabaseService::addCardsBulk(cards), kTimeout);
            returnedMs += double(clock.nsecsElapsed()) / 1e6;
            const bool found = bench_support::spinUntilSearchFinds(marker, last.id(), kTimeout);
            state.PauseTiming();
            benchmark::DoNotOptimize(DatabaseService::cardsCache().size());
            if (!found) state.SkipWithError("search did not find the last card");
        }
        state.ResumeTiming();
    }
    FtsBackfill::setDeferredWriteSizeForTesting(std::numeric_limits<qsizetype>::max());
    FtsWriteBuffer::setEnabledForTesting(true);
    state.SetLabel(state.range(0) == 1 ? "write buffer" : "no write buffer");
    state.counters["cards"] = kCards;
    state.counters["returned_ms"] = returnedMs / double(state.iterations());
}
BENCHMARK(BM_BulkInsert)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(0)->Iterations(2);

// Full-text search of the group panel (at most 100 ids) for a rare word, a common word,
// two words, and a two-letter prefix that matches a large part of the collection.
void fullTextSearch(benchmark::State& state) {
    DatabaseService::setFtsAvailableForTesting(true);
    Words words;
    const QString queries[] = {words.word(3000), words.word(5), words.word(5) + QLatin1Char(' ') + words.word(40),
                               words.word(0).left(2)};
    const QString query = queries[state.range(0)];
    QStringList found;
    for (auto _ : state) found = await(DatabaseService::searchCardIds(query, 100));
    // The ids and their order are the ones FTS5's own `ORDER BY rank` gives.
    const QString expression = DatabaseService::buildFtsQuery(query);
    const QStringList expected = await(DatabaseService::run([expression](SqliteDatabase& db) {
        QStringList ids;
        db.forEach(QStringLiteral("SELECT card_id FROM cards_fts WHERE cards_fts MATCH ? ORDER BY rank LIMIT 100"),
                   {expression}, [&ids](const SqliteStatement& row) { ids.append(row.text(0)); });
        return ids;
    }));
    if (found != expected) state.SkipWithError("ranking differs from ORDER BY rank");
    const qint64 matches = await(DatabaseService::run([expression](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT count(*) FROM cards_fts WHERE cards_fts MATCH ?"), {expression})
            .toLongLong();
    }));
    state.SetLabel(query.toStdString());
    state.counters["ids"] = static_cast<double>(found.size());
    state.counters["matches"] = static_cast<double>(matches);
}

// On the index as one bulk insert leaves it: merged into one segment.
void BM_FullTextSearchMergedIndex(benchmark::State& state) {
    largeProfile();
    fullTextSearch(state);
}
BENCHMARK(BM_FullTextSearchMergedIndex)->Unit(benchmark::kMillisecond)->DenseRange(0, 3);

// On the index as a user's use leaves it: after 500 cards added and 500 edited one at a time,
// each in a transaction of its own and so a segment of its own until FTS5 merges them.
void BM_FullTextSearchAfterSingleEdits(benchmark::State& state) {
    largeProfile();
    static const bool aged = [] {
        Words words;
        for (int i = 0; i < 500; ++i) {
            await(DatabaseService::addCard(FlashCard({.id = QStringLiteral("single-%1").arg(i),
                                                      .front = words.sentence(3, 8),
                                                      .back = words.sentence(8, 16),
                                                      .groupId = kDefaultGroupId})));
            const auto card = await(DatabaseService::getCard(QStringLiteral("g%1-%2").arg(i % 20).arg(i)));
            if (card) await(DatabaseService::updateCard(card->copyWith({.front = words.sentence(3, 8)})));
        }
        return true;
    }();
    (void)aged;
    fullTextSearch(state);
}
BENCHMARK(BM_FullTextSearchAfterSingleEdits)->Unit(benchmark::kMillisecond)->DenseRange(0, 3);

// Words that occur in the large profile's cards: the first word of the
// fronts of cards spread over the collection, each once, so that every search finds something.
QStringList occurringWords(int count) {
    QStringList out;
    QSet<QString> seen;
    const QList<FlashCard>& cards = DatabaseService::cardsCache();
    for (qsizetype i = 0; i < cards.size() && out.size() < count; i += 97) {
        const QString word = cards.at(i).front().section(QLatin1Char(' '), 0, 0);
        if (!word.isEmpty() && !seen.contains(word)) {
            seen.insert(word);
            out.append(word);
        }
    }
    return out;
}

// The substring search over the cached cards: the fallback without full-text index, the path
// of every CJK query and of searches while the index is filled. The first search after the
// cards were loaded builds their search text (on a worker); later ones reuse it. Every query is
// a word of the collection, upper-cased (the search ignores case). Counters: the ids of the
// emptiest answer (never 0: each query occurs), and the main thread's CPU time per search,
// median and worst.
void substringSearch(benchmark::State& state, bool first) {
    largeProfile();
    DatabaseService::setFtsAvailableForTesting(false);
    const QStringList queries = occurringWords(1000);
    qsizetype next = 0;
    qsizetype fewest = -1;
    QList<double> ui;
    for (auto _ : state) {
        if (first) {
            state.PauseTiming();
            await(DatabaseService::loadCache(), kTimeout);
            bench_support::releaseSetupMemory();
            state.ResumeTiming();
        }
        // After a load the same word is a new search; in steady state each run asks another.
        const QString query = queries.at(first ? 0 : next++ % queries.size()).toUpper();
        const double cpu = bench_support::threadCpuMs();
        const qsizetype found = await(DatabaseService::searchCardIds(query, 100)).size();
        ui.append(bench_support::threadCpuMs() - cpu);
        fewest = fewest < 0 ? found : std::min(fewest, found);
    }
    DatabaseService::setFtsAvailableForTesting(true);
    if (fewest == 0) state.SkipWithError("a word of the collection was not found");
    std::sort(ui.begin(), ui.end());
    state.counters["ids_fewest"] = static_cast<double>(fewest);
    state.counters["ui_thread_median_ms"] = ui.isEmpty() ? 0 : ui.at(ui.size() / 2);
    state.counters["ui_thread_max_ms"] = ui.isEmpty() ? 0 : ui.last();
}

void BM_SubstringSearchFirstAfterLoad(benchmark::State& state) { substringSearch(state, true); }
BENCHMARK(BM_SubstringSearchFirstAfterLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SubstringSearchSteady(benchmark::State& state) { substringSearch(state, false); }
BENCHMARK(BM_SubstringSearchSteady)->Unit(benchmark::kMillisecond);

void BM_LocalApiSearch(benchmark::State& state) {
    largeProfile();
    Words words;
    const QString query = words.word(5);
    qsizetype found = 0;
    for (auto _ : state) found = await(DatabaseService::searchCards(query, QString(), 50)).size();
    state.counters["cards"] = static_cast<double>(found);
}
BENCHMARK(BM_LocalApiSearch)->Unit(benchmark::kMillisecond);

// 10,000 cards of one group moved to another, back and forth.
void BM_MoveCards(benchmark::State& state) {
    largeProfile();
    const QString from = *DatabaseService::getGroupUuid(QStringLiteral("Group 0"));
    const QString to = *DatabaseService::getGroupUuid(QStringLiteral("Group 1"));
    QStringList ids;
    for (int i = 0; i < kMoved / 2; ++i) ids << QStringLiteral("g0-%1").arg(i) << QStringLiteral("g1-%1").arg(i);
    bool forth = true;
    for (auto _ : state) {
        await(DatabaseService::moveCardsToGroupImpl(ids, forth ? to : from, 1700000000000LL), kTimeout);
        forth = !forth;
    }
    state.counters["cards"] = kMoved;
}
BENCHMARK(BM_MoveCards)->Unit(benchmark::kMillisecond)->Iterations(4);

// Deleting a group of 10,000 cards: `deleteGroup` moves them to "Default",
// `deleteGroupCompletely` soft-deletes them. Each run fills a new group first (not timed).
void BM_DeleteGroup(benchmark::State& state) {
    largeProfile();
    const bool completely = state.range(0) == 1;
    // Across repetitions too: a group name used before would find its cards' rows taken.
    static int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString name = QStringLiteral("Doomed %1 %2").arg(completely).arg(round++);
        const QString uuid = await(DatabaseService::getOrCreateGroup(name));
        await(DatabaseService::addCardsBulk(makeCards(kMoved, uuid, name + QLatin1Char('-'))), kTimeout);
        state.ResumeTiming();
        if (completely) {
            benchmark::DoNotOptimize(await(DatabaseService::deleteGroupCompletely(name), kTimeout));
        } else {
            await(DatabaseService::deleteGroup(name), kTimeout);
        }
    }
    state.SetLabel(completely ? "deleteGroupCompletely" : "deleteGroup");
    state.counters["cards"] = kMoved;
}
BENCHMARK(BM_DeleteGroup)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        profile.reset();
    });
}
