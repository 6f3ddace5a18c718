#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "bench_main.h"
#include "large_collection.h"
#include "services/database_service.h"
#include "services/import_export_service.h"
#include "services/media_service.h"
#include "services/package_service.h"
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

// Peak resident memory since the last reset, in MB.
void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}
double peakMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

QString mediaDir() { return *await(MediaService::instance().getMediaDirectory()); }

// The first 1,000 cards each show a picture of their own.
void ensureMedia() {
    bench_support::Collection::ensure();
    static bool done = false;
    if (done) return;
    done = true;
    await(MediaService::instance().init(QStringLiteral("00000000")));
    const QString dir = mediaDir();
    QRandomGenerator random(53);
    QByteArray bytes(kMediaBytes, Qt::Uninitialized);
    for (int i = 0; i < kMedia; ++i) {
        for (char& c : bytes) c = char(random.generate());
        QFile file(dir + QStringLiteral("/%1.jpg").arg(i, 32, 10, QLatin1Char('0')));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
    }
    await(DatabaseService::run([](SqliteDatabase& db) {
        db.exec(QStringLiteral("UPDATE cards SET back = back || ' [media:image:' || printf('%032d', rowid - 1) || '.jpg]' "
                               "WHERE rowid <= 1000"));
        return true;
    }));
    await(DatabaseService::loadCache(), kTimeout);
}

QString& packagePath() {
    static QString path;
    return path;
}
QString& snapshotPath() {
    static QString path;
    return path;
}

void BM_PackageExport(benchmark::State& state) {
    ensureMedia();
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(outDir().filePath(QStringLiteral("all.zip")));
        bench_support::releaseSetupMemory();
        resetPeak();
        state.ResumeTiming();
        const auto path = await(PackageService::exportPackage(
                                    true, {.includeMedia = true, .savePath = outDir().filePath(QStringLiteral("all.zip"))}),
                                kTimeout);
        if (!path) state.SkipWithError("export failed");
        packagePath() = path.value_or(QString());
    }
    state.counters["peak_rss_mb"] = peakMb();
    state.counters["archive_mb"] = double(QFileInfo(packagePath()).size()) / 1048576.0;
}
BENCHMARK(BM_PackageExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PackageImport(benchmark::State& state) {
    ensureMedia();
    ImportSummary summary;
    for (auto _ : state) {
        state.PauseTiming();
        await(DatabaseService::clearAllCardData(), kTimeout);
        QDir(mediaDir()).removeRecursively();
        bench_support::releaseSetupMemory();
        resetPeak();
        state.ResumeTiming();
        summary = await(PackageService::importPackage(packagePath(), true, true), kTimeout);
    }
    state.counters["peak_rss_mb"] = peakMb();
    state.counters["cards"] = double(summary.added);
    state.counters["logs"] = double(summary.logsImported);
    state.counters["media"] = double(QDir(mediaDir()).entryList(QDir::Files).size());
}
BENCHMARK(BM_PackageImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SnapshotExport(benchmark::State& state) {
    ensureMedia();
    for (auto _ : state) {
        state.PauseTiming();
        bench_support::releaseSetupMemory();
        resetPeak();
        state.ResumeTiming();
        const auto file = await(ImportExportService::exportSnapshotPackage({}, {}, {}, {}, outDir().path(), {}), kTimeout);
        if (!file) state.SkipWithError("snapshot failed");
        snapshotPath() = file.value_or(QString());
    }
    state.counters["peak_rss_mb"] = peakMb();
}
BENCHMARK(BM_SnapshotExport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The restore with its copy of the database aside and its check of the file.
void BM_SnapshotRestore(benchmark::State& state) {
    ensureMedia();
    for (auto _ : state) {
        state.PauseTiming();
        bench_support::releaseSetupMemory();
        resetPeak();
        state.ResumeTiming();
        await(ImportExportService::restoreSnapshot(snapshotPath()), kTimeout);
    }
    state.counters["peak_rss_mb"] = peakMb();
    state.counters["cards"] = double(await(DatabaseService::getTotalCardsCount()));
}
BENCHMARK(BM_SnapshotRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { test_support::await(DatabaseService::close()); });
}
