/*
 * Times ImportExportService's analyzeFile on two archives and its selectionReport on the open
 * profile. The archives are built on first use and their paths kept, so later calls read the same
 * files. Both archive benchmarks go through preview, which also tracks memory and event-loop
 * stretches. The selection benchmarks differ in what precedes a timed report: nothing, dropping
 * the kept log counts, or adding one log. They share one profile, so an added log remains for
 * later reports.
 */
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "bench_main.h"
#include "exchange/import_export_service.h"
#include "exchange/package_archive.h"
#include "exchange/package_service.h"
#include "large_collection.h"
#include "storage/card_log_counts.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "support/async.h"

// The previews the data hub shows: a package of the large collection (100,000 cards,
// 1,000,000 review logs, 1,000 media files), a 1 GB package of media, and the selection report
// of every group of the profile. Counters: extra_mb, the most memory held beyond what the
// process held before the preview; longest_ui_ms, the longest time the window's thread went
// without reaching its event loop.
namespace {

using bench_support::kTimeout;
using test_support::await;

constexpr int kMedia = 1'000;
constexpr qint64 kMediaBytes = 20 * 1024;

QTemporaryDir& outDir() {
    // Created on first use and removed with its files when the process exits normally, so both
    // archives outlive the benchmark that built them.
    static QTemporaryDir dir;
    return dir;
}

void ensureMedia() { bench_support::Collection::ensureWithMedia(kMedia, kMediaBytes, 54); }

// Exports the profile once and returns the same path afterwards. A failed export gives an empty
// path, which preview reports as a skipped benchmark.
const QString& collectionPackage() {
    static const QString path = [] {
        ensureMedia();
        const QString target = outDir().filePath(QStringLiteral("collection.zip"));
        return await(PackageService::exportPackage(true, {.includeMedia = true, .savePath = target}), kTimeout)
            .value_or(QString());
    }();
    return path;
}

// 1,024 pictures of 1 MB each, stored as they are.
const QString& mediaPackage() {
    static const QString path = [] {
        const QString target = outDir().filePath(QStringLiteral("media.zip"));
        const QString source = outDir().filePath(QStringLiteral("one_mb.jpg"));
        QByteArray bytes(1 << 20, Qt::Uninitialized);
        // The fixed seed gives the same bytes on every run, and random bytes leave compression
        // nothing to gain.
        QRandomGenerator random(55);
        for (char& c : bytes) c = char(random.generate());
        QFile file(source);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        file.close();
        // The cards entry carries its bytes inline and has no source path; the media entries below
        // do the reverse.
        QList<package_archive::WriteEntry> entries{{package_archive::kCardsCsv, {}, "front,back\nq,a\n"}};
        // The one source file is stored under 1,024 names, media/0.jpg to media/1023.jpg, so 1 GiB
        // of entries needs only 1 MiB of source on disk.
        for (int i = 0; i < 1024; ++i) entries.append({QStringLiteral("media/%1.jpg").arg(i), source, {}});
        package_archive::write(target, entries);
        return target;
    }();
    return path;
}

// Analyzes the archive at path once per iteration. The memory and stretch counters keep the worst
// iteration, while the card, log and media counts come from the last report.
void preview(benchmark::State& state, const QString& path) {
    if (path.isEmpty()) {
        state.SkipWithError("no package");
        return;
    }
    std::optional<DataPackageReport> report;
    double extra = 0;
    qint64 longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The order matters: set-up memory is released before the base is read, and the peak is
        // reset after that. Otherwise memory used to build the archive could count as the
        // preview's. With a base of 300 MB and a peak of 340, extra becomes 40.
        bench_support::releaseSetupMemory();
        const double base = bench_support::residentMb();
        bench_support::resetPeakRss();
        state.ResumeTiming();
        longest = std::max(longest, bench_support::longestStretchMs(
                                        [&] { report = await(ImportExportService::analyzeFile(path), kTimeout); }));
        state.PauseTiming();
        extra = std::max(extra, bench_support::peakRssMb() - base);
        state.ResumeTiming();
        if (!report) state.SkipWithError("nothing previewed");
    }
    state.counters["extra_mb"] = extra;
    state.counters["longest_ui_ms"] = double(longest);
    if (report) {
        state.counters["cards"] = double(report->cards);
        state.counters["logs"] = double(report->logCount);
        state.counters["media"] = double(report->mediaCount);
    }
}

// The archive is built while the argument is evaluated, before preview enters its loop, so the
// export is not timed.
void BM_PreviewCollectionPackage(benchmark::State& state) { preview(state, collectionPackage()); }
// Wall time is reported because the calling thread's CPU time would miss what it spends waiting in
// await.
BENCHMARK(BM_PreviewCollectionPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PreviewGigabyteOfMedia(benchmark::State& state) { preview(state, mediaPackage()); }
BENCHMARK(BM_PreviewGigabyteOfMedia)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SelectionReportOfAllGroups(benchmark::State& state) {
    ensureMedia();
    const QStringList groups = DatabaseService::getGroups();
    std::optional<DataPackageReport> report;
    qint64 longest = 0;
    for (auto _ : state) {
        // The report is awaited inside the probe, so the longest stretch covers the wait as well
        // as the call that starts the work.
        longest = std::max(longest, bench_support::longestStretchMs([&] {
            report = await(ImportExportService::selectionReport(groups, DataPackageType::zip, QStringLiteral("me")), kTimeout);
        }));
        if (!report) state.SkipWithError("no report");
    }
    state.counters["longest_ui_ms"] = double(longest);
    if (report) {
        state.counters["cards"] = double(report->cards);
        state.counters["media"] = double(report->mediaCount);
    }
}
BENCHMARK(BM_SelectionReportOfAllGroups)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same report when the per-card log counts are not kept yet: the first one of a session,
// or the first after a change of logs other than an insert (a sync's marks, a removal).
void BM_FirstSelectionReport(benchmark::State& state) {
    ensureMedia();
    const QStringList groups = DatabaseService::getGroups();
    for (auto _ : state) {
        state.PauseTiming();
        // Dropped before every iteration with the timer paused; otherwise only the first report
        // would have to build the counts and the later ones would find them kept.
        await(DatabaseService::run([](SqliteDatabase&) { card_log_counts::forget(); }));
        state.ResumeTiming();
        if (!await(ImportExportService::selectionReport(groups, DataPackageType::zip, QStringLiteral("me")), kTimeout))
            state.SkipWithError("no report");
    }
}
BENCHMARK(BM_FirstSelectionReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The report again after a card was reviewed in between: one log more.
void BM_SelectionReportAfterAReview(benchmark::State& state) {
    ensureMedia();
    const QStringList groups = DatabaseService::getGroups();
    // Needs a profile with at least one card, which ensureMedia has to provide first.
    const QString cardId = DatabaseService::cardsCache().first().id();
    qint64 at = 1'800'000'000'000;
    // An untimed first report gets the log counts in place, so the loop measures the step after
    // one new log and not the case of BM_FirstSelectionReport.
    await(ImportExportService::selectionReport(groups, DataPackageType::zip, QStringLiteral("me")), kTimeout);
    std::optional<DataPackageReport> report;
    for (auto _ : state) {
        state.PauseTiming();
        // The time is raised before use, so the logs get distinct times: 1,800,000,000,001, then
        // 1,800,000,000,002. They are not removed, so the logs counter, taken from the last
        // report, includes those of all iterations.
        await(DatabaseService::addReviewLog(ReviewLog({.cardId = cardId, .rating = 2, .reviewedAt = ++at, .intervalBefore = 1,
                                                       .intervalAfter = 3, .duration = 7, .isNewCard = false})));
        state.ResumeTiming();
        report = await(ImportExportService::selectionReport(groups, DataPackageType::zip, QStringLiteral("me")), kTimeout);
        if (!report) state.SkipWithError("no report");
    }
    if (report) state.counters["logs"] = double(report->logCount);
}
BENCHMARK(BM_SelectionReportAfterAReview)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { test_support::await(DatabaseService::close()); });
}
