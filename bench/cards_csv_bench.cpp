#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <ctime>

#include "bench_main.h"
#include "exchange/text_service.h"
#include "large_collection.h"
#include "storage/database_service.h"
#include "support/async.h"

// The cards CSV of a profile of 100,000 cards and 1,000,000 review logs: exporting every card
// with its newest log, and reading such an export back.
namespace {

using bench_support::kTimeout;
using test_support::await;

// CPU time of the calling thread, in milliseconds.
double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

QTemporaryDir& outDir() {
    static QTemporaryDir dir;
    return dir;
}

QString exportPath() { return outDir().filePath(QStringLiteral("cards.csv")); }

// Wall time of the whole export, and the counter ui_thread_ms: the user-interface thread's
// own CPU time in it (the rest runs on workers while the window stays free).
void BM_ExportCards(benchmark::State& state) {
    bench_support::Collection::ensure();
    const QList<FlashCard> cards = await(DatabaseService::getAllCards(), kTimeout);
    double uiMs = 0;
    for (auto _ : state) {
        const double before = threadCpuMs();
        benchmark::DoNotOptimize(await(TextService::exportToCSV(cards, {.savePath = exportPath()}), kTimeout));
        uiMs = threadCpuMs() - before;
    }
    state.counters["cards"] = double(cards.size());
    state.counters["ui_thread_ms"] = uiMs;
    state.counters["bytes"] = double(QFile(exportPath()).size());
}
BENCHMARK(BM_ExportCards)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the export of BM_ExportCards on the reader's worker.
void BM_ReadExport(benchmark::State& state) {
    bench_support::Collection::ensure();
    if (!QFile::exists(exportPath())) {
        await(TextService::exportToCSV(await(DatabaseService::getAllCards(), kTimeout), {.savePath = exportPath()}),
              kTimeout);
    }
    QFile file(exportPath());
    file.open(QIODevice::ReadOnly);
    const QString text = QString::fromUtf8(file.readAll());
    qsizetype rows = 0;
    for (auto _ : state) {
        rows = await(TextService::parseCsvInBackground({.content = text}), kTimeout).size();
    }
    state.counters["rows"] = double(rows);
}
BENCHMARK(BM_ReadExport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { test_support::await(DatabaseService::close()); });
}
