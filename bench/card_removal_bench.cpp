// Cards deleted on another device and removed here for good, the way a sync run removes them:
// one call per card, each taking the card's review logs and full-text rows with it.

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <memory>

#include "bench_main.h"
#include "bench_profile.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/database_worker.h"
#include "storage/fts_row_index.h"
#include "stretch_probe.h"
#include "support/async.h"

namespace {

constexpr int kCards = 100'000;
constexpr int kLogs = 1'000'000;
constexpr int kRemoved = 100;

using bench_support::kTimeout;
using test_support::await;

std::unique_ptr<QTemporaryDir> home;

QString cardId(int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); }

// Cards a sync removes are anywhere in the table: a stride through it, never the same twice.
int removedCard(int n) { return static_cast<int>((static_cast<qint64>(n) * 7919) % kCards); }

void openProfile() {
    if (home) return;
    home = std::make_unique<QTemporaryDir>();
    const QString path = bench_support::emptyGuestDatabase(home->path());
    bench_support::fillCollection(path, kCards, kLogs);
    {
        // Every card in the full-text index, merged, as a bulk write leaves it.
        SqliteDatabase db(path);
        db.exec(QStringLiteral("INSERT INTO cards_fts (card_id, front_text, back_text, group_text) "
                               "SELECT c.id, c.front, c.back, g.name FROM cards c JOIN groups g ON g.id = c.group_id"));
        FtsRowIndex::mergeSegments(db);
    }
    bench_support::settleOnDisk();
    await(DatabaseService::init(QString::fromLatin1(AppPathProvider::kGuestUid)), kTimeout);
    // A sync runs some time after opening, when the work opening hands the worker is done.
    DatabaseWorker::instance().waitForIdle();
    bench_support::releaseSetupMemory();
}

qint64 count(const QString& sql) {
    return await(DatabaseService::run([sql](SqliteDatabase& db) { return db.scalar(sql).toLongLong(); }), kTimeout);
}

// 100 removals, timed until a screen showing the cards has them gone: the calls, the card
// list read in order as a screen reads it after the change, and whatever the calls left the
// worker to do before the screen's next query runs. Untimed after each run: copying the
// write-ahead log back into the database file, which the checkpointer does beside the
// removals and finishes after the last one (`copy_back_max_ms`; `until_copied_back_max_ms` adds it to the run's).
void BM_Remove100CardsUntilShown(benchmark::State& state) {
    openProfile();
    static int next = 0;
    bench_support::StretchProbe probe;
    bench_support::StretchCounters stretches;
    double firstMs = -1;
    double callsMs = 0;
    double copyBackMs = 0;
    double untilCopiedBackMs = 0;
    const qint64 logsBefore = count(QStringLiteral("SELECT count(*) FROM cardsrecord"));
    const int startedAt = next;
    for (auto _ : state) {
        QElapsedTimer timer;
        stretches.add(bench_support::probeStretches(
            [&] {
                timer.start();
                for (int i = 0; i < kRemoved; ++i)
                    await(DatabaseService::removeCardPermanently(cardId(removedCard(next++))), kTimeout);
                callsMs = std::max(callsMs, static_cast<double>(timer.nsecsElapsed()) / 1e6);
                benchmark::DoNotOptimize(DatabaseService::cardsCache().size());
                await(DatabaseService::run([](SqliteDatabase&) { return 0; }), kTimeout);
            },
            probe));
        const double shownMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (firstMs < 0) firstMs = shownMs;
        state.PauseTiming();
        QElapsedTimer copyBack;
        copyBack.start();
        if (WalCheckpointer* checkpointer = DatabaseService::walCheckpointer()) {
            checkpointer->requestCopyBack();
            checkpointer->waitUntilCopied(std::chrono::milliseconds(kTimeout));
        }
        copyBackMs = std::max(copyBackMs, static_cast<double>(copyBack.nsecsElapsed()) / 1e6);
        untilCopiedBackMs = std::max(untilCopiedBackMs, shownMs + static_cast<double>(copyBack.nsecsElapsed()) / 1e6);
        state.ResumeTiming();
    }
    const qint64 removed = next - startedAt;
    const qint64 cardsLeft = count(QStringLiteral("SELECT count(*) FROM cards"));
    const qint64 indexed = count(QStringLiteral("SELECT count(*) FROM cards_fts"));
    const qint64 logsGone = logsBefore - count(QStringLiteral("SELECT count(*) FROM cardsrecord"));
    if (DatabaseService::cardsCache().size() != kCards - next || cardsLeft != kCards - next || indexed != cardsLeft ||
        logsGone != removed * (kLogs / kCards))
        state.SkipWithError("the removed cards or their logs are still there");
    state.counters["cards"] = kRemoved;
    state.counters["logs_removed"] = static_cast<double>(logsGone);
    state.counters["first_ms"] = firstMs;
    state.counters["calls_max_ms"] = callsMs;
    state.counters["copy_back_max_ms"] = copyBackMs;
    state.counters["until_copied_back_max_ms"] = untilCopiedBackMs;
    stretches.report(state, "BM_Remove100CardsUntilShown");
}
BENCHMARK(BM_Remove100CardsUntilShown)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] {
        await(DatabaseService::close());
        home.reset();
    });
}
