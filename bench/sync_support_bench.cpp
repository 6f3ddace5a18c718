#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QRandomGenerator>

#include <memory>
#include <vector>

#include "bench_main.h"
#include "bench_profile.h"
#include "models/flash_card.h"
#include "models/fsrs_scheduler.h"
#include "models/review_log.h"
#include "storage/database_service.h"
#include "support/async.h"

// What a sync run does with large downloads: storing 100,000 review logs, and rebuilding the
// schedules of 100,000 cards from 1,000,000 review logs.

namespace {

constexpr int kCards = 100'000;
constexpr int kRatingsPerCard = 10;
constexpr int kDownloadedLogs = 100'000;
constexpr qint64 kStart = 1'600'000'000'000;

using bench_support::kTimeout;
using bench_support::Profile;
using bench_support::timeInFreshProfile;
using test_support::await;

QString cardId(int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); }

ReviewLog makeLog(int n, const QString& card, qint64 at, int rating) {
    return ReviewLog({.id = QStringLiteral("f%1").arg(n, 31, 16, QLatin1Char('0')),
                      .cardId = card,
                      .ownerId = QStringLiteral("00000000"),
                      .rating = rating,
                      .reviewedAt = at,
                      .intervalBefore = 3,
                      .intervalAfter = 8,
                      .updatedAt = at,
                      .synced = true,
                      .duration = 7,
                      .isNewCard = false,
                      .state = 2});
}

// Ratings as a learner gives them: mostly Good, some Again, Hard and Easy, each near the
// day the previous one scheduled.
struct History {
    std::vector<qint64> at;
    std::vector<int> rating;
};

History makeHistory(const FSRSScheduler& scheduler) {
    QRandomGenerator random(7);
    History h;
    h.at.reserve(kCards * kRatingsPerCard);
    h.rating.reserve(kCards * kRatingsPerCard);
    for (int i = 0; i < kCards; ++i) {
        Card card{.difficulty = 2.5};
        qint64 at = kStart + (i % 1000) * 3'600'000LL;
        for (int k = 0; k < kRatingsPerCard; ++k) {
            const int roll = static_cast<int>(random.bounded(100));
            const int rating = roll < 10 ? 0 : roll < 20 ? 1 : roll < 85 ? 2 : 3;
            if (k > 0) at = card.due + static_cast<qint64>(random.bounded(48)) * 3'600'000LL;
            card = scheduler.process(card, RatingUtil::fromIndex(rating), at);
            h.at.push_back(at);
            h.rating.push_back(rating);
        }
    }
    return h;
}

void BM_StoreDownloadedLogs(benchmark::State& state) {
    QList<ReviewLog> logs;
    logs.reserve(kDownloadedLogs);
    for (int i = 0; i < kDownloadedLogs; ++i) logs.append(makeLog(i, cardId(i % 10'000), kStart + i * 60'000LL, 2));
    timeInFreshProfile(state, [&] {
        await(DatabaseService::bulkUpsertLogs(logs), kTimeout);
        return DatabaseService::logsNotifier().value();
    });
    state.counters["logs"] = kDownloadedLogs;
}
BENCHMARK(BM_StoreDownloadedLogs)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 synced cards whose stored schedules are what their 1,000,000 logs give, read back
// from disk the way opening the profile reads them.
std::unique_ptr<Profile> profile;

void replayProfile() {
    if (profile) return;
    profile = std::make_unique<Profile>();
    const FSRSScheduler scheduler = FSRSScheduler::fromSettings();
    const History h = makeHistory(scheduler);
    QList<FlashCard> cards;
    QList<ReviewLog> logs;
    QStringList ids;
    cards.reserve(kCards);
    logs.reserve(kCards * kRatingsPerCard);
    for (int i = 0; i < kCards; ++i) {
        const QString id = cardId(i);
        Card card{.difficulty = 2.5, .due = h.at[static_cast<size_t>(i * kRatingsPerCard)]};
        for (int k = 0; k < kRatingsPerCard; ++k) {
            const size_t n = static_cast<size_t>(i * kRatingsPerCard + k);
            card = scheduler.process(card, RatingUtil::fromIndex(h.rating[n]), h.at[n]);
            logs.append(makeLog(static_cast<int>(n), id, h.at[n], h.rating[n]));
        }
        cards.append(FlashCard({.id = id,
                                .front = QStringLiteral("front of card %1").arg(i),
                                .back = QStringLiteral("back of card %1").arg(i),
                                .groupId = kDefaultGroupId,
                                .reps = card.reps,
                                .stability = card.stability,
                                .difficulty = card.difficulty,
                                .elapsedDays = card.elapsedDays,
                                .scheduledDays = card.scheduledDays,
                                .lapses = card.lapses,
                                .state = card.state,
                                .nextReview = card.due,
                                .createdAt = kStart,
                                .lastReview = card.lastReview}));
        ids.append(id);
    }
    await(DatabaseService::addCardsBulk(cards), kTimeout);
    await(DatabaseService::markCardsAsSynced(ids), kTimeout);
    await(DatabaseService::bulkUpsertLogs(logs), kTimeout);
    await(DatabaseService::close());
    bench_support::settleOnDisk();
    profile->open();
}

// The whole operation over settled cards: grouping the logs, replaying them, comparing.
void BM_ReplayAllCards(benchmark::State& state) {
    replayProfile();
    const qint64 before = DatabaseService::cardsNotifier().value();
    for (auto _ : state) await(DatabaseService::recalculateAllCardsFromLogs(std::nullopt), kTimeout);
    if (DatabaseService::cardsNotifier().value() != before) state.SkipWithError("settled cards were rewritten");
    state.counters["cards"] = kCards;
    state.counters["logs"] = kCards * kRatingsPerCard;
}
BENCHMARK(BM_ReplayAllCards)->Unit(benchmark::kMillisecond)->Iterations(5);

// The scheduler's share alone: 1,000,000 ratings through `process`, card by card.
void BM_SchedulerReplay(benchmark::State& state) {
    const FSRSScheduler scheduler = FSRSScheduler::fromSettings();
    const History h = makeHistory(scheduler);
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < kCards; ++i) {
            Card card{.difficulty = 2.5, .due = h.at[static_cast<size_t>(i * kRatingsPerCard)]};
            for (int k = 0; k < kRatingsPerCard; ++k) {
                const size_t n = static_cast<size_t>(i * kRatingsPerCard + k);
                card = scheduler.process(card, RatingUtil::fromIndex(h.rating[n]), h.at[n]);
            }
            sum += card.stability;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ratings"] = kCards * kRatingsPerCard;
}
BENCHMARK(BM_SchedulerReplay)->Unit(benchmark::kMillisecond)->Iterations(5);

// Cards deleted on another device, removed one call each from the 100,000-card profile
// (runs last: it shrinks the profile the replay uses). Every iteration, and every repetition,
// removes cards not removed before, each with its ten logs.
void BM_RemoveCardsPermanently(benchmark::State& state) {
    replayProfile();
    // A sync runs some time after opening, when the work opening hands the worker is done.
    DatabaseWorker::instance().waitForIdle();
    bench_support::releaseSetupMemory();
    constexpr int kRemoved = 100;
    static int next = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRemoved; ++i) await(DatabaseService::removeCardPermanently(cardId(next++)), kTimeout);
    }
    state.counters["cards"] = kRemoved;
}
BENCHMARK(BM_RemoveCardsPermanently)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        profile.reset();
    });
}
