#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <limits>

#include "bench_main.h"
#include "large_collection.h"
#include "services/database_service.h"
#include "services/fts_backfill.h"
#include "services/text_service.h"
#include "support/async.h"
#include "support/wait_until.h"

// Imports of 100,000 rows into a profile of 100,000 cards: a cards CSV and an Anki text file,
// each with the counter longest_ui_stretch_ms, the longest time the user-interface thread did
// not get to run its event loop meanwhile.
namespace {

using bench_support::kTimeout;
using test_support::await;

constexpr int kRows = 100'000;

QTemporaryDir& outDir() {
    static QTemporaryDir dir;
    return dir;
}

QString writeFile(const QString& name, const QByteArray& bytes) {
    const QString path = outDir().filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// Ticks every millisecond on the event loop and keeps the longest gap between two ticks.
class StallWatch {
public:
    StallWatch() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
    }
    double longestMs() const { return double(m_longest) / 1e6; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

template <typename MakeFile>
void runImport(benchmark::State& state, MakeFile makeFile) {
    bench_support::Collection::ensure();
    // A profile of this size has its full-text index already; the one built for the benchmark
    // fills it on the worker after opening, which would compete with the import.
    test_support::waitUntil([] { return !FtsBackfill::isPending(); }, kTimeout);
    FtsBackfill::setDeferredWriteSizeForTesting(FtsBackfill::kDeferredWriteSize);
    double longest = 0;
    double indexMs = 0;
    ImportSummary summary;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = makeFile(round++);
        bench_support::releaseSetupMemory();
        QElapsedTimer clock;
        state.ResumeTiming();
        clock.start();
        StallWatch watch;
        summary = await(TextService::importFromPath(path, {.onConflictCheck = {},
                                                           .onProgress = [](qsizetype, qsizetype) {},
                                                           .selectedGroups = {}}),
                        kTimeout);
        longest = std::max(longest, watch.longestMs());
        // The full-text rows left for later are written before the next run starts.
        state.PauseTiming();
        if (!test_support::waitUntil([] { return !FtsBackfill::isPending(); }, kTimeout))
            state.SkipWithError("the full-text index was not completed");
        indexMs += double(clock.nsecsElapsed()) / 1e6;
        state.ResumeTiming();
    }
    FtsBackfill::setDeferredWriteSizeForTesting(std::numeric_limits<qsizetype>::max());
    state.counters["added"] = double(summary.added);
    state.counters["longest_ui_stretch_ms"] = longest;
    // Until the import's full-text rows are all written (the mean of the runs); the time is
    // until the import returns.
    state.counters["index_complete_ms"] = indexMs / double(state.iterations());
}

void BM_ImportCardsCsv(benchmark::State& state) {
    runImport(state, [](int round) {
        QByteArray text = "front,back,group\n";
        for (int i = 0; i < kRows; ++i) {
            text += "imported front " + QByteArray::number(i) + " with some words,imported back " +
                    QByteArray::number(i) + ",Imported " + QByteArray::number(round) + "\n";
        }
        return writeFile(QStringLiteral("cards.csv"), text);
    });
}
BENCHMARK(BM_ImportCardsCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ImportAnkiText(benchmark::State& state) {
    runImport(state, [](int round) {
        QByteArray text = "#separator:tab\n#html:true\n#notetype:Basic\n\n#deck:Anki " + QByteArray::number(round) + "\n";
        for (int i = 0; i < kRows; ++i) {
            text += "anki <b>front</b> " + QByteArray::number(i) + "\tanki back<br>" + QByteArray::number(i) + "\n";
        }
        return writeFile(QStringLiteral("notes.txt"), text);
    });
}
BENCHMARK(BM_ImportAnkiText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { test_support::await(DatabaseService::close()); });
}
