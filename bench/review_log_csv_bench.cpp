/*
 * Times TextService::importCardsrecordFromFile() on a generated CSV file and reports the rows
 * stored and the memory peak. The file and the set of known card ids are made before the timed
 * loop, both through cardId(), so that the ids match. The profile is opened and closed with the
 * timer paused, and the peak is reset just before the import and read right after it.
 */
#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include "bench_main.h"
#include "bench_profile.h"
#include "exchange/text_service.h"
#include "storage/database_service.h"
#include "support/async.h"

// Importing a review-log file of 1,000,000 lines (for 100,000 cards) into a fresh profile.
// Counter peak_rss_mb: the process's peak resident memory during the import.
namespace {

constexpr int kCards = 100'000;
constexpr int kLogs = 1'000'000;

using bench_support::kTimeout;
using test_support::await;

QString cardId(int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); }

// Made on first use and kept until the process exits, when the directory and the file in it are
// removed.
QTemporaryDir& dir() {
    static QTemporaryDir d;
    return d;
}

QString logFile() {
    const QString path = dir().filePath(QStringLiteral("cardsrecord.csv"));
    if (QFile::exists(path)) return path;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("id,card_id,rating,reviewed_at,interval_before,interval_after,duration,is_new_card,state\n");
    static const char* const words[] = {"again", "hard", "good", "easy"};
    QByteArray chunk;
    for (int i = 0; i < kLogs; ++i) {
        chunk += "\"" + QByteArray::number(i, 16).rightJustified(32, '0') + "\",\"" + cardId(i % kCards).toLatin1() +
                 "\"," + words[i % 4] + ",2024-03-05T14:07:09.000+01:00,3,8,12," + (i % 7 ? "0" : "1") + ",2\n";
        // Written out about a megabyte at a time, so the whole file is never held in memory.
        if (chunk.size() > (1 << 20)) {
            file.write(chunk);
            chunk.clear();
        }
    }
    file.write(chunk);
    return path;
}

// Resets the kernel's record of the peak resident memory, so the next reading covers only
// what follows.
void resetPeakRss() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

// The kernel gives the figure in kB: "VmHWM: 204800 kB" becomes 200. Returns 0 where the file or
// the line is absent.
double peakRssMb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    return 0;
}

void BM_ImportLogFile(benchmark::State& state) {
    const QString path = logFile();
    QSet<QString> known;
    known.reserve(kCards);
    for (int i = 0; i < kCards; ++i) known.insert(cardId(i));
    bench_support::releaseSetupMemory();
    qsizetype stored = 0;
    double peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            bench_support::Profile profile;
            resetPeakRss();
            state.ResumeTiming();
            stored = await(TextService::importCardsrecordFromFile(path, known), kTimeout);
            state.PauseTiming();
            peak = peakRssMb();
        }
        state.ResumeTiming();
    }
    state.counters["stored"] = double(stored);
    state.counters["peak_rss_mb"] = peak;
}
BENCHMARK(BM_ImportLogFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return runBenchmarks(argc, argv); }
