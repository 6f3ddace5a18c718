#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>

#include "bench_main.h"
#include "bench_profile.h"
#include "models/flash_card.h"
#include "models/review_log.h"
#include "older_profile.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "storage/global_config_service.h"
#include "storage/ranked_copy.h"
#include "storage/sqlite_database.h"
#include "stretch_probe.h"
#include "support/async.h"

// Opening a large profile, the first rating after it, and one card's history. The collection
// holds 100,000 cards and 1,000,000 review logs; QUIBBET_BENCH_SCALE=3 makes it three times
// as large.

namespace {

const int kScale = std::max(1, qEnvironmentVariableIntValue("QUIBBET_BENCH_SCALE"));
const int kCards = 100'000 * kScale;
const int kLogs = 1'000'000 * kScale;
constexpr int kTimeout = 600'000;
const QString kGuest = QStringLiteral("00000000");

using test_support::await;

long statusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    }
    return 0;
}
double peakMiB() { return static_cast<double>(statusKiB("VmHWM:")) / 1024.0; }
// Starts a new peak at the current resident size.
void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

QString cardId(int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); }

// The collection in 20 groups as a version before the full-text index left it.
void buildCollection(const QString& dbPath) { bench_support::writeOlderProfile(dbPath, kCards, kLogs); }

// One collection for the whole run, upgraded by a first open (its one-time work is not timed).
class Collection {
public:
    static void ensure() {
        static Collection collection;
        (void)collection;
    }

private:
    Collection() {
        qputenv("HOME", QFile::encodeName(m_home.path()));
        AppPathProvider::instance().resetForTesting();
        GlobalConfigService::instance().resetForTesting();
        const QString dir = await(AppPathProvider::instance().getProfileDirectory(kGuest));
        buildCollection(dir + QStringLiteral("/quibbet.db"));
        await(DatabaseService::init(kGuest), kTimeout);
        await(DatabaseService::close());
    }
    QTemporaryDir m_home;
};

void BM_OpenLargeProfile(benchmark::State& state) {
    Collection::ensure();
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeak();
        state.ResumeTiming();
        await(DatabaseService::init(kGuest), kTimeout);
        state.PauseTiming();
        peak = std::max(peak, peakMiB());
        benchmark::DoNotOptimize(DatabaseService::cardsCache().size());
        await(DatabaseService::close());
        state.ResumeTiming();
    }
    state.counters["cards"] = kCards;
    state.counters["logs"] = kLogs;
    state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_OpenLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(3);

// A rating as the review screen stores it: the card with its new schedule, then the log.
QCoro::Task<void> rate(int n) {
    const auto card = co_await DatabaseService::getCard(cardId(n));
    const qint64 now = 1'700'000'000'000LL + n * 1000LL;
    co_await DatabaseService::updateCard(card->copyWith({.reps = card->reps() + 1,
                                                         .stability = card->stability() * 1.5,
                                                         .scheduledDays = 9,
                                                         .nextReview = now + 9 * 86'400'000LL,
                                                         .lastReview = now}));
    co_await DatabaseService::addReviewLog(ReviewLog({.cardId = cardId(n),
                                                      .rating = 2,
                                                      .reviewedAt = now,
                                                      .intervalBefore = card->scheduledDays(),
                                                      .intervalAfter = 9,
                                                      .duration = 6,
                                                      .isNewCard = false,
                                                      .state = 2}));
}

// The first rating after opening, then 99 more. Reported: wall and main-thread time of the
// first, the median and slowest of the later ones, and the peak resident size after opening
// and the 100 ratings.
void BM_FirstRatingAfterOpen(benchmark::State& state) {
    Collection::ensure();
    static int next = 0;
    double firstUi = 0;
    double firstWall = 0;
    QList<double> laterUi;
    QList<double> laterWall;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeak();
        await(DatabaseService::init(kGuest), kTimeout);
        QElapsedTimer wall;
        const double cpu0 = bench_support::threadCpuMs();
        wall.start();
        state.ResumeTiming();
        await(rate(next++), kTimeout);
        state.PauseTiming();
        firstWall = std::max(firstWall, wall.nsecsElapsed() / 1e6);
        firstUi = std::max(firstUi, bench_support::threadCpuMs() - cpu0);
        for (int i = 1; i < 100; ++i) {
            const double before = bench_support::threadCpuMs();
            wall.restart();
            await(rate(next++), kTimeout);
            laterWall.append(wall.nsecsElapsed() / 1e6);
            laterUi.append(bench_support::threadCpuMs() - before);
        }
        peak = std::max(peak, peakMiB());
        await(DatabaseService::close());
        state.ResumeTiming();
    }
    std::sort(laterUi.begin(), laterUi.end());
    std::sort(laterWall.begin(), laterWall.end());
    state.counters["first_ui_ms"] = firstUi;
    state.counters["first_wall_ms"] = firstWall;
    state.counters["later_ui_median_ms"] = laterUi.at(laterUi.size() / 2);
    state.counters["later_ui_max_ms"] = laterUi.last();
    state.counters["later_wall_median_ms"] = laterWall.at(laterWall.size() / 2);
    state.counters["later_wall_max_ms"] = laterWall.last();
    state.counters["peak_rss_MiB"] = peak;
}
BENCHMARK(BM_FirstRatingAfterOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

// The history of one card among the million logs (ten ratings each).
void BM_CardHistory(benchmark::State& state) {
    Collection::ensure();
    if (!DatabaseService::isOpen()) await(DatabaseService::init(kGuest), kTimeout);
    int n = 0;
    qsizetype found = 0;
    for (auto _ : state) {
        found = await(DatabaseService::getCardRecord(cardId(n++ % kCards))).size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["logs"] = static_cast<double>(found);
}
BENCHMARK(BM_CardHistory)->Unit(benchmark::kMillisecond);

// The first open of such a profile by this version, as its user meets it: how long until the
// window can be drawn (timed), then, while the full-text index is filled and the ranking flags
// are copied on the worker, how long a search and a one-row statement wait, the longest the
// window's thread goes without its event loop, and how long the filling takes. A fresh copy
// of the profile, under another user id, per iteration.
void BM_FirstOpenOfOlderProfileThenIndexFill(benchmark::State& state) {
    Collection::ensure();
    const QString uid = QStringLiteral("00000001");
    double fillMs = 0;
    double statementMaxMs = 0;
    QList<double> searches;
    bench_support::StretchCounters stretches;
    for (auto _ : state) {
        state.PauseTiming();
        const QString dir = await(AppPathProvider::instance().getProfileDirectory(uid));
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(dir + QStringLiteral("/quibbet.db") + suffix);
        buildCollection(dir + QStringLiteral("/quibbet.db"));
        ::sync();
        state.ResumeTiming();
        await(DatabaseService::init(uid), kTimeout);
        state.PauseTiming();
        QElapsedTimer fill;
        fill.start();
        QElapsedTimer step;
        int n = 0;
        const auto rankedCopyPending = [] {
            return await(DatabaseService::run([](SqliteDatabase& db) { return RankedCopy::isPending(db); }));
        };
        // The window's thread meanwhile: each of its turns is timed.
        bench_support::StretchProbe probe;
        stretches.add(bench_support::probeStretches(
            [&] {
                while (FtsBackfill::isPending() || rankedCopyPending()) {
                    step.restart();
                    if (n % 2 == 0) {
                        benchmark::DoNotOptimize(await(DatabaseService::searchCardIds(
                            QStringLiteral("card %1").arg(n * 37 % kCards), 50)));
                        searches.append(step.nsecsElapsed() / 1e6);
                    } else {
                        await(DatabaseService::run(
                            [](SqliteDatabase& db) { return db.scalar(QStringLiteral("SELECT 1")); }));
                        statementMaxMs = std::max(statementMaxMs, step.nsecsElapsed() / 1e6);
                    }
                    ++n;
                }
            },
            probe));
        fillMs = fill.nsecsElapsed() / 1e6;
        const qint64 indexed =
            await(DatabaseService::run([](SqliteDatabase& db) {
                return db.scalar(QStringLiteral("SELECT count(*) FROM cards_fts")).toLongLong();
            }));
        if (indexed != kCards) state.SkipWithError("the index is not complete");
        await(DatabaseService::close());
        state.ResumeTiming();
    }
    std::sort(searches.begin(), searches.end());
    state.counters["fill_ms"] = fillMs;
    state.counters["statement_wait_max_ms"] = statementMaxMs;
    state.counters["search_during_fill_median_ms"] = searches.isEmpty() ? 0 : searches.at(searches.size() / 2);
    stretches.report(state, "first open of an older profile, during the fill");
}
BENCHMARK(BM_FirstOpenOfOlderProfileThenIndexFill)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        if (DatabaseService::isOpen()) await(DatabaseService::close());
    });
}
