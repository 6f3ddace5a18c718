#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <limits>

#include "bench_main.h"
#include "bounded_wait.h"
#include "exchange/import_export_service.h"
#include "exchange/package_service.h"
#include "large_collection.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "storage/media_service.h"
#include "support/async.h"

// Packages and snapshots of the large collection (100,000 cards, 1,000,000 review logs) with
// 1,000 media files of 200 KB: export, import, snapshot export and restore, each with the
// counter peak_rss_mb, the most memory the process held while it ran.
namespace {

using bench_support::kTimeout;
using test_support::await;

constexpr int kMedia = 1'000;
constexpr qint64 kMediaBytes = 200 * 1024;

QTemporaryDir& outDir() {
    static QTemporaryDir dir;
    return dir;
}

QString mediaDir() { return *await(MediaService::instance().getMediaDirectory()); }

void ensureMedia() { bench_support::Collection::ensureWithMedia(kMedia, kMediaBytes, 53); }

QString& packagePath() {
    static QString path;
    return path;
}
QString& snapshotPath() {
    static QString path;
    return path;
}

// Runs `work` once per iteration after `prepare`, timed alone, and records the peak memory.
template <typename Prepare, typename Work>
void measure(benchmark::State& state, Prepare prepare, Work work) {
    ensureMedia();
    for (auto _ : state) {
        state.PauseTiming();
        prepare();
        bench_support::releaseSetupMemory();
        bench_support::resetPeakRss();
        state.ResumeTiming();
        if (!work()) state.SkipWithError("failed");
    }
    state.counters["peak_rss_mb"] = bench_support::peakRssMb();
}

void BM_PackageExport(benchmark::State& state) {
    const QString target = outDir().filePath(QStringLiteral("all.zip"));
    measure(state, [&] { QFile::remove(target); },
            [&] {
                packagePath() = await(PackageService::exportPackage(true, {.includeMedia = true, .savePath = target}),
                                      kTimeout)
                                    .value_or(QString());
                return !packagePath().isEmpty();
            });
    state.counters["archive_mb"] = double(QFileInfo(packagePath()).size()) / 1048576.0;
}
BENCHMARK(BM_PackageExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

qint64 logIndexCount() {
    return await(DatabaseService::run([](SqliteDatabase& db) {
        return db
            .scalar(QStringLiteral(
                "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'cardsrecord'"))
            .toLongLong();
    }));
}

// Until search finds the imported cards through the index, what the user waits for, with the
// program's own size of a write whose full-text rows are left for later; `returned_ms` is
// until the import returns; `log_indexes_ms` until the log table's indexes, built again after
// it returns, are all there.
void BM_PackageImport(benchmark::State& state) {
    ImportSummary summary;
    double returnedMs = 0;
    double indexedMs = 0;
    ensureMedia();
    const qint64 logIndexes = logIndexCount();
    FtsBackfill::setDeferredWriteSizeForTesting(FtsBackfill::kDeferredWriteSize);
    measure(
        state,
        [] {
            await(DatabaseService::clearAllCardData(), kTimeout);
            QDir(mediaDir()).removeRecursively();
        },
        [&] {
            QElapsedTimer clock;
            clock.start();
            summary = await(PackageService::importPackage(packagePath(), true, true), kTimeout);
            returnedMs = double(clock.nsecsElapsed()) / 1e6;
            // Every card of the collection has this word.
            const bool found = summary.added > 0 &&
                               bench_support::spinUntilSearchFinds(QStringLiteral("front"), {}, kTimeout);
            state.PauseTiming();
            // The log table's indexes, built again after the import returns.
            const bool indexed =
                bench_support::spinUntil([logIndexes] { return logIndexCount() >= logIndexes; }, kTimeout);
            indexedMs = double(clock.nsecsElapsed()) / 1e6;
            state.ResumeTiming();
            return found && indexed;
        });
    FtsBackfill::setDeferredWriteSizeForTesting(std::numeric_limits<qsizetype>::max());
    state.counters["returned_ms"] = returnedMs;
    state.counters["log_indexes_ms"] = indexedMs;
    state.counters["cards"] = double(summary.added);
    state.counters["logs"] = double(summary.logsImported);
    state.counters["media"] = double(QDir(mediaDir()).entryList(QDir::Files).size());
}
BENCHMARK(BM_PackageImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SnapshotExport(benchmark::State& state) {
    measure(state, [] {}, [] {
        snapshotPath() = await(ImportExportService::exportSnapshotPackage({}, {}, {}, {}, outDir().path(), {}), kTimeout)
                             .value_or(QString());
        return !snapshotPath().isEmpty();
    });
}
BENCHMARK(BM_SnapshotExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The restore with its check of the file and its copy of the database aside.
void BM_SnapshotRestore(benchmark::State& state) {
    measure(state, [] {}, [] {
        await(ImportExportService::restoreSnapshot(snapshotPath()), kTimeout);
        return true;
    });
    state.counters["cards"] = double(await(DatabaseService::getTotalCardsCount()));
}
BENCHMARK(BM_SnapshotRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { test_support::await(DatabaseService::close()); });
}
