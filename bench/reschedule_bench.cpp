#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUuid>

#include <algorithm>

#include "bench_main.h"
#include "bench_profile.h"
#include "models/app_settings.h"
#include "services/card_rescheduler.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "vocabulary.h"

namespace {

constexpr int kCards = 100'000;
constexpr int kLogs = 1'000'000;
constexpr qint64 kDay = 86'400'000;
constexpr qint64 kNow = 1'760'000'000'000;

using bench_support::kTimeout;
using test_support::await;

// Ids as the program makes them: random, so the table's order is not the order of its id index.
QStringList cardIds() {
    QStringList ids;
    ids.reserve(kCards);
    const QUuid space = QUuid::fromString(QLatin1StringView("{6ba7b811-9dad-11d1-80b4-00c04fd430c8}"));
    for (int i = 0; i < kCards; ++i) ids.append(QUuid::createUuidV5(space, QString::number(i)).toString(QUuid::Id128));
    return ids;
}

// 100,000 cards in review and relearning with ten review logs each, their sides written as a
// user writes them, stored as rows and loaded the way opening a profile does.
void fill() {
    const QStringList ids = cardIds();
    QStringList fronts;
    QStringList backs;
    bench_support::Words words;
    for (int i = 0; i < kCards; ++i) {
        fronts.append(words.front());
        backs.append(words.back());
    }
    await(DatabaseService::run([&ids, &fronts, &backs](SqliteDatabase& db) {
        db.transaction([&] {
            SqliteStatement card(db, QStringLiteral(
                "INSERT INTO cards (id, owner_id, front, back, group_id, reps, stability, difficulty, elapsed_days, "
                "scheduled_days, lapses, state, next_review, created_at, updated_at, last_review, synced) "
                "VALUES (?, '00000000', ?, ?, '00000000000000000000000000000000', 10, ?, ?, 5, ?, ?, "
                "?, ?, ?, ?, ?, 1)"));
            for (int i = 0; i < kCards; ++i) {
                const qint64 last = kNow - (1 + i % 60) * kDay;
                card.reset();
                card.bindAll({ids.at(i), fronts.at(i), backs.at(i), 1.0 + i % 300,
                              1.0 + (i % 90) / 10.0, qint64(1 + i % 300), qint64(i % 4), qint64(2 + i % 2),
                              last + (1 + i % 300) * kDay, last, last, last});
                card.step();
            }
            SqliteStatement log(db, QStringLiteral(
                "INSERT INTO cardsrecord (id, card_id, owner_id, rating, reviewed_at, interval_before, interval_after, "
                "state, updated_at, duration, synced, is_new_card) VALUES (?, ?, '00000000', ?, ?, 1, 2, 2, ?, 8, 1, 0)"));
            for (int i = 0; i < kLogs; ++i) {
                const qint64 at = kNow - (i % 700) * kDay;
                log.reset();
                log.bindAll({QStringLiteral("log%1").arg(i), ids.at(i % kCards), qint64(i % 4), at, at});
                log.step();
            }
        });
        return 0;
    }), kTimeout);
    // Copied back into the file and on the disk, as a profile long in use is.
    if (WalCheckpointer* checkpointer = DatabaseService::walCheckpointer()) {
        checkpointer->requestCopyBack();
        checkpointer->waitUntilCopied(std::chrono::milliseconds(kTimeout));
    }
    bench_support::settleOnDisk();
    await(DatabaseService::loadCache(), kTimeout);
}

// Computing the new schedules and writing them in one transaction, until the next statement of
// any screen can run. `caller_ms` is the part the caller itself waits for. Copying the rewritten
// pages from the write-ahead log back into the database file runs beside later statements, on
// the checkpointer's thread; `until_copied_back_max_ms` times the whole until it is done too.
void BM_RescheduleAllAndCopyBack(benchmark::State& state) {
    bench_support::Profile profile;
    fill();
    AppSettings::instance().resetForTesting();
    qsizetype count = 0;
    // The first run meets a cold page cache and fresh memory, as a user's one reschedule does.
    double firstMs = -1;
    double callerMs = 0;
    double untilCopiedBackMs = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        count = await(CardRescheduler::rescheduleAll(), kTimeout);
        callerMs = std::max(callerMs, static_cast<double>(timer.nsecsElapsed()) / 1e6);
        // The worker runs its jobs in order: this one starts once whatever the write left it is done.
        await(DatabaseService::run([](SqliteDatabase&) { return 0; }), kTimeout);
        if (firstMs < 0) firstMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        // The copy-back runs beside the next statements; timed until it is done.
        if (WalCheckpointer* checkpointer = DatabaseService::walCheckpointer())
            checkpointer->waitUntilCopied(std::chrono::milliseconds(kTimeout));
        untilCopiedBackMs = std::max(untilCopiedBackMs, static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    state.counters["cards"] = static_cast<double>(count);
    state.counters["first_ms"] = firstMs;
    state.counters["caller_max_ms"] = callerMs;
    state.counters["until_copied_back_max_ms"] = untilCopiedBackMs;
    state.counters["logs"] = static_cast<double>(await(DatabaseService::getAllLogs(), kTimeout).size());
}
BENCHMARK(BM_RescheduleAllAndCopyBack)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return runBenchmarks(argc, argv); }
