#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "models/flash_card.h"
#include "services/app_path_provider.h"
#include "services/database_service.h"
#include "services/global_config_service.h"
#include "support/async.h"
#include "utils/sqlite_database.h"

namespace {

constexpr int kCards = 100'000;
constexpr int kLogs = 1'000'000;

long peakResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

// A profile of 100,000 cards in 20 groups and 1,000,000 review logs, written once.
void buildCollection(const QString& dbPath) {
    SqliteDatabase db(dbPath);
    db.transaction([&] {
        db.exec(QStringLiteral(
            "CREATE TABLE cards (id TEXT PRIMARY KEY, owner_id TEXT, front TEXT NOT NULL, back TEXT NOT NULL, "
            "group_id TEXT NOT NULL, reps INTEGER DEFAULT 0, stability REAL DEFAULT 0, difficulty REAL DEFAULT 2.5, "
            "elapsed_days INTEGER DEFAULT 0, scheduled_days INTEGER DEFAULT 0, lapses INTEGER DEFAULT 0, state "
            "INTEGER DEFAULT 0, next_review INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT "
            "NULL, last_review INTEGER, deleted_at INTEGER, synced INTEGER DEFAULT 0);"
            "CREATE TABLE cardsrecord (id TEXT PRIMARY KEY, card_id TEXT NOT NULL, owner_id TEXT, rating INTEGER "
            "NOT NULL, reviewed_at INTEGER NOT NULL, interval_before INTEGER NOT NULL, interval_after INTEGER NOT "
            "NULL, state INTEGER DEFAULT 0, updated_at INTEGER NOT NULL, duration INTEGER DEFAULT 0, synced INTEGER "
            "DEFAULT 0, ranked INTEGER DEFAULT 0, is_new_card INTEGER DEFAULT 0);"
            "CREATE TABLE groups (id TEXT PRIMARY KEY, owner_id INTEGER NOT NULL, name TEXT NOT NULL, deleted_at "
            "INTEGER, updated_at INTEGER NOT NULL, synced INTEGER DEFAULT 0);"
            "PRAGMA user_version = 21;"));
        for (int g = 0; g < 20; ++g) {
            db.execute(QStringLiteral("INSERT INTO groups VALUES (?, 0, ?, NULL, 1, 0)"),
                       {QStringLiteral("%1").arg(g + 1, 32, 10, QLatin1Char('0')), QStringLiteral("Group %1").arg(g)});
        }
        SqliteStatement card(db, QStringLiteral(
                                     "INSERT INTO cards (id, owner_id, front, back, group_id, reps, stability, "
                                     "difficulty, state, next_review, created_at, updated_at, last_review, synced) "
                                     "VALUES (?, '00000000', ?, ?, ?, 3, 12.5, 5.1, 2, ?, ?, ?, ?, 1)"));
        for (int i = 0; i < kCards; ++i) {
            card.bindAll({QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')),
                          QStringLiteral("front of card %1 with some words").arg(i),
                          QStringLiteral("back of card %1, a longer answer with more words in it").arg(i),
                          QStringLiteral("%1").arg(i % 20 + 1, 32, 10, QLatin1Char('0')), 1700000000000LL + i,
                          1600000000000LL + i, 1650000000000LL + i, 1650000000000LL + i});
            card.step();
            card.reset();
        }
        SqliteStatement log(db, QStringLiteral(
                                    "INSERT INTO cardsrecord (id, card_id, owner_id, rating, reviewed_at, "
                                    "interval_before, interval_after, state, updated_at, duration, synced, "
                                    "is_new_card) VALUES (?, ?, '00000000', ?, ?, 3, 8, 2, ?, 7, 1, 0)"));
        for (int i = 0; i < kLogs; ++i) {
            log.bindAll({QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')),
                         QStringLiteral("%1").arg(i % kCards, 32, 16, QLatin1Char('0')), i % 4,
                         1600000000000LL + i * 1000LL, 1600000000000LL + i * 1000LL});
            log.step();
            log.reset();
        }
    });
}

void BM_OpenLargeProfile(benchmark::State& state) {
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    AppPathProvider::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
    const QString dir = test_support::await(AppPathProvider::instance().getProfileDirectory(QStringLiteral("00000000")));
    buildCollection(dir + QStringLiteral("/quibbet.db"));
    // The first open runs the upgrade (full-text back-fill); measure the opens after it.
    test_support::await(DatabaseService::init(QStringLiteral("00000000")), 600000);
    test_support::await(DatabaseService::close());
    for (auto _ : state) {
        test_support::await(DatabaseService::init(QStringLiteral("00000000")), 600000);
        state.PauseTiming();
        benchmark::DoNotOptimize(DatabaseService::cardsCache().size());
        test_support::await(DatabaseService::close());
        state.ResumeTiming();
    }
    state.counters["cards"] = kCards;
    state.counters["logs"] = kLogs;
    state.counters["peak_rss_MiB"] = static_cast<double>(peakResidentKiB()) / 1024.0;
}
BENCHMARK(BM_OpenLargeProfile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
