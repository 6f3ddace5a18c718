#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include "bench_main.h"
#include "bench_profile.h"
#include "exchange/import_export_service.h"
#include "exchange/text_service.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "support/async.h"

// Memory of a cards CSV import of 1,000,000 rows into a fresh profile: the counters
// peak_rss_mb (the process's peak resident memory during the import), rss_before_mb (resident
// memory before it), file_mb and peak_growth_per_file_mb, the growth of the peak over the
// memory before, per megabyte of file.
namespace {

using bench_support::kTimeout;
using test_support::await;

constexpr int kRows = 1'000'000;

// Written in pieces: the file is never held in memory here.
QString writeRows(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write("front,back,group\n");
    QByteArray piece;
    for (int i = 0; i < kRows; ++i) {
        piece += "front of card " + QByteArray::number(i) + ",its back " + QByteArray::number(i) + ",Group " +
                 QByteArray::number(i % 20) + "\n";
        if (piece.size() > (1 << 20)) {
            file.write(piece);
            piece.clear();
        }
    }
    file.write(piece);
    return path;
}

// Runs `work` on the file of kRows rows, in a fresh profile each run, and reports the
// memory counters; `work` runs timed and `after` untimed, once the peak is taken.
template <typename Work, typename After>
void measureMemory(benchmark::State& state, Work work, After after) {
    QTemporaryDir dir;
    const QString path = writeRows(dir.filePath(QStringLiteral("cards.csv")));
    const double fileMb = double(QFile(path).size()) / (1024.0 * 1024.0);
    double before = 0;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh profile each run, so every run stores the same rows as new cards.
        bench_support::Profile profile;
        bench_support::releaseSetupMemory();
        before = bench_support::residentMb();
        bench_support::resetPeakRss();
        state.ResumeTiming();
        work(path);
        peak = bench_support::peakRssMb();
        state.PauseTiming();
        after();
        state.ResumeTiming();
    }
    state.counters["file_mb"] = fileMb;
    state.counters["rss_before_mb"] = before;
    state.counters["peak_rss_mb"] = peak;
    state.counters["peak_growth_per_file_mb"] = (peak - before) / fileMb;
}

void BM_ImportMillionRowsMemory(benchmark::State& state) {
    ImportSummary summary;
    double after = 0;
    // The program's own size of a write whose full-text rows are left for later.
    FtsBackfill::setDeferredWriteSizeForTesting(FtsBackfill::kDeferredWriteSize);
    measureMemory(
        state,
        [&](const QString& path) {
            summary = await(TextService::importFromPath(path, {.onConflictCheck = {},
                                                               .onProgress = [](qsizetype, qsizetype) {},
                                                               .selectedGroups = {}}),
                            kTimeout);
        },
        [&] {
            bench_support::releaseSetupMemory();
            after = bench_support::residentMb();
        });
    state.counters["added"] = double(summary.added);
    // What stays once the import is over: mostly the cache of the cards now in the profile.
    state.counters["rss_after_mb"] = after;
}
BENCHMARK(BM_ImportMillionRowsMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The data hub's preview of the same file: what the user waits for before choosing groups,
// and the memory it takes.
void BM_PreviewMillionRowsMemory(benchmark::State& state) {
    qint64 cards = 0;
    measureMemory(
        state,
        [&](const QString& path) {
            const std::optional<DataPackageReport> report =
                await(ImportExportService::analyzeFile(path), kTimeout);
            cards = report ? report->cards : -1;
        },
        [] {});
    state.counters["cards"] = double(cards);
}
BENCHMARK(BM_PreviewMillionRowsMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { test_support::await(DatabaseService::close()); });
}
