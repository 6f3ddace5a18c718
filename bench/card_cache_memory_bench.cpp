#include <benchmark/benchmark.h>

#include <malloc.h>

#include <QTemporaryDir>

#include "bench_main.h"
#include "bench_profile.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "storage/fts_row_index.h"
#include "storage/sqlite_database.h"
#include "support/async.h"

// Heap bytes per card that an open profile of 100,000 cards keeps: the card cache (cards,
// sides, id index) once opened, and the full-text row map once the first card write has read
// it. Counted by the allocator (every arena and mapped block), so freed pages that stay
// resident are not in it; program_launch_bench has the resident figures.
namespace {

using test_support::await;

constexpr int kCards = 100'000;

// Heap bytes in use, in every arena and in blocks of their own.
double heapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// Card texts of ordinary length: a sentence on the front, a longer one on the back.
QString sentence(int card, int words) {
    QString out;
    for (int w = 0; w < words; ++w) {
        if (w > 0) out += QLatin1Char(' ');
        out += QStringLiteral("w%1").arg((card * 7919 + w * 104729) % 4000, 5, 36, QLatin1Char('k'));
    }
    return out;
}

void BM_OpenProfileHeldBytesPerCard(benchmark::State& state) {
    QTemporaryDir home;
    const QString db = bench_support::emptyGuestDatabase(home.path());
    bench_support::fillCollection(db, kCards, 0, [](int i) { return sentence(i, 3 + i % 6); });
    {
        // The cards are written straight into the table; their full-text rows too, as the
        // program's own writes leave them.
        SqliteDatabase direct(db);
        direct.exec(QStringLiteral("INSERT INTO cards_fts(card_id, front_text, back_text, group_text) "
                                   "SELECT c.id, c.front, c.back, coalesce(g.name, '') FROM cards c "
                                   "LEFT JOIN groups g ON g.id = c.group_id WHERE c.deleted_at IS NULL"));
    }
    // One open does the one-time work (the full-text index) before anything is counted.
    await(DatabaseService::init(QStringLiteral("00000000")), bench_support::kTimeout);
    while (FtsBackfill::isPending()) {
        await(DatabaseService::run([](SqliteDatabase& d) { return d.scalar(QStringLiteral("SELECT 1")); }));
    }
    await(DatabaseService::close());
    double cache = 0;
    double ftsMap = 0;
    for (auto _ : state) {
        bench_support::releaseSetupMemory();
        const double closed = heapBytes();
        await(DatabaseService::init(QStringLiteral("00000000")), bench_support::kTimeout);
        // What the open left running (counts, later indexes) has finished once the worker answers.
        await(DatabaseService::run([](SqliteDatabase& d) { return d.scalar(QStringLiteral("SELECT 1")); }));
        await(DatabaseService::runWithFts([](SqliteDatabase&, FtsRowIndex& fts) {
            fts.invalidate();
            return true;
        }));
        bench_support::releaseSetupMemory();
        const double open = heapBytes();
        await(DatabaseService::runWithFts([](SqliteDatabase& d, FtsRowIndex& fts) {
            fts.load(d);
            return true;
        }));
        const double withMap = heapBytes();
        cache = (open - closed) / kCards;
        ftsMap = (withMap - open) / kCards;
        await(DatabaseService::close());
    }
    state.counters["cards"] = kCards;
    state.counters["open_bytes_per_card"] = cache;
    state.counters["fts_map_bytes_per_card"] = ftsMap;
}
BENCHMARK(BM_OpenProfileHeldBytesPerCard)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { test_support::await(DatabaseService::close()); });
}
