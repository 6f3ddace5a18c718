#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <limits>

#include "bench_main.h"
#include "bounded_wait.h"
#include "exchange/text_service.h"
#include "large_collection.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "stretch_probe.h"
#include "support/async.h"
#include "support/wait_until.h"
#include "vocabulary.h"

// Imports of 100,000 rows into a profile of 100,000 cards: a cards CSV and an Anki text file,
// and files of 20,000 groups of one card each,
// each with the counter longest_ui_stretch_ms, the longest time the user-interface thread did
// not get to run its event loop meanwhile (its place and make-up go to stderr).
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

// With `findWord`, a word of the last row no other card holds (its round given by
// `findWord(round)`), each run lasts until search finds that card, what the user waits for
// after an import; `returned_ms` is then until the import returns. Without it, each run lasts
// until the import returns and `index_complete_ms` is until its full-text rows are written.
template <typename MakeFile>
void runImport(benchmark::State& state, const char* name, MakeFile makeFile,
               std::function<QString(int round)> findWord = {}) {
    bench_support::Collection::ensure();
    // A profile of this size has its full-text index already; the one built for the benchmark
    // fills it on the worker after opening, which would compete with the import.
    test_support::waitUntil([] { return !FtsBackfill::isPending(); }, kTimeout);
    FtsBackfill::setDeferredWriteSizeForTesting(FtsBackfill::kDeferredWriteSize);
    bench_support::StretchProbe probe;
    bench_support::StretchCounters stretches;
    double indexMs = 0;
    double returnedMs = 0;
    ImportSummary summary;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = makeFile(round++);
        bench_support::releaseSetupMemory();
        QElapsedTimer clock;
        state.ResumeTiming();
        clock.start();
        probe.mark(QStringLiteral("start"));
        stretches.add(bench_support::probeStretches(
            [&] {
                summary = await(
                    TextService::importFromPath(
                        path, {.onConflictCheck = {},
                               .onProgress =
                                   [&probe](qsizetype done, qsizetype total) {
                                       probe.mark(QStringLiteral("progress %1 of %2").arg(done).arg(total));
                                   },
                               .selectedGroups = {}}),
                    kTimeout);
            },
            probe));
        if (findWord) {
            returnedMs += double(clock.nsecsElapsed()) / 1e6;
            const bool found = bench_support::spinUntilSearchFinds(findWord(round - 1), {}, kTimeout);
            state.PauseTiming();
            if (!found) state.SkipWithError("search did not find the last row's card");
        } else {
            // The full-text rows left for later are written before the next run starts.
            state.PauseTiming();
            if (!bench_support::spinUntil([] { return !FtsBackfill::isPending(); }, kTimeout))
                state.SkipWithError("the full-text index was not completed");
            indexMs += double(clock.nsecsElapsed()) / 1e6;
        }
        state.ResumeTiming();
    }
    FtsBackfill::setDeferredWriteSizeForTesting(std::numeric_limits<qsizetype>::max());
    state.counters["added"] = double(summary.added);
    stretches.report(state, name);
    state.counters["longest_ui_stretch_ms"] = state.counters["ui_stretch_ms"];
    // The means of the runs.
    if (findWord) {
        state.counters["returned_ms"] = returnedMs / double(state.iterations());
    } else {
        state.counters["index_complete_ms"] = indexMs / double(state.iterations());
    }
}

// A word of the last row for each run, in letters: the index reads digits and letters in a
// run as one word.
QString lastRowWord(int round) { return QStringLiteral("lastrow") + QChar(u'a' + round % 26); }

// Rows as users write them: a short question and a longer answer from the 4,000-word
// vocabulary, which the index has many more words of to write than of numbered rows.
void BM_ImportCardsCsv(benchmark::State& state) {
    runImport(
        state, "csv",
        [](int round) {
            bench_support::Words words;
            QByteArray text = "front,back,group\n";
            for (int i = 0; i < kRows; ++i) {
                text += words.front().toUtf8() + " " + QByteArray::number(i) +
                        (i == kRows - 1 ? " " + lastRowWord(round).toUtf8() : QByteArray()) + "," +
                        words.back().toUtf8() + ",Imported " + QByteArray::number(round) + "\n";
            }
            return writeFile(QStringLiteral("cards.csv"), text);
        },
        lastRowWord);
}
BENCHMARK(BM_ImportCardsCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ImportAnkiText(benchmark::State& state) {
    runImport(state, "anki", [](int round) {
        QByteArray text =
            "#separator:tab\n#html:true\n#notetype:Basic\n\n#deck:Anki " + QByteArray::number(round) + "\n";
        for (int i = 0; i < kRows; ++i) {
            text += "anki <b>front</b> " + QByteArray::number(i) + "\tanki back<br>" + QByteArray::number(i) +
                    "\n";
        }
        return writeFile(QStringLiteral("notes.txt"), text);
    });
}
BENCHMARK(BM_ImportAnkiText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A file of 20,000 groups of one card each (about 586 KB): every group is new, so each run
// makes 20,000 groups besides the cards.
constexpr int kGroups = 20'000;

void BM_ImportManyGroupsCsv(benchmark::State& state) {
    runImport(state, "groups", [](int round) {
        QByteArray text = "front,back,group\n";
        for (int i = 0; i < kGroups; ++i) {
            text += "group front " + QByteArray::number(i) + ",group back " + QByteArray::number(i) +
                    ",Topic " + QByteArray::number(round) + "-" + QByteArray::number(i) + "\n";
        }
        return writeFile(QStringLiteral("groups.csv"), text);
    });
}
BENCHMARK(BM_ImportManyGroupsCsv)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ImportManyDecksAnki(benchmark::State& state) {
    runImport(state, "decks", [](int round) {
        QByteArray text = "#separator:tab\n#html:true\n";
        for (int i = 0; i < kGroups; ++i) {
            text += "#deck:Deck " + QByteArray::number(round) + "-" + QByteArray::number(i) +
                    "\nanki front " + QByteArray::number(i) + "\tback\n";
        }
        return writeFile(QStringLiteral("decks.txt"), text);
    });
}
BENCHMARK(BM_ImportManyDecksAnki)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    return runBenchmarks(argc, argv, [] { test_support::await(DatabaseService::close()); });
}
