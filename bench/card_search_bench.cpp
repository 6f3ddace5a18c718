#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>

#include <algorithm>
#include <functional>

#include "bench_profile.h"
#include "bounded_wait.h"
#include "dialogs/card_search_dialog.h"
#include "dialogs/card_search_dialog_access.h"
#include "models/flash_card.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "vocabulary.h"
#include "widget_bench_main.h"
#include "widgets/dialog_host.h"

namespace {

using test_support::await;

constexpr int kCards = 100'000;

// 100,000 cards in 20 groups, with sides of the made-up vocabulary a real collection's word
// frequencies follow (the texts of the card store's benchmarks).
void ensureCollection() {
    static bench_support::Profile* profile = [] {
        auto* p = new bench_support::Profile;
        bench_support::Words words;
        QList<FlashCard> cards;
        cards.reserve(kCards);
        for (int g = 0; g < 20; ++g) {
            const QString uuid = await(DatabaseService::getOrCreateGroup(QStringLiteral("Group %1").arg(g)));
            for (int i = 0; i < kCards / 20; ++i) {
                cards.append(FlashCard({.front = words.front(), .back = words.back(), .groupId = uuid}));
            }
        }
        await(DatabaseService::addCardsBulk(cards), bench_support::kTimeout);
        // Searched through the index, as once its rows a bulk write leaves for later are written.
        if (!bench_support::spinUntil([] { return !FtsBackfill::isPending(); }, bench_support::kTimeout)) {
            qFatal("the full-text index was not filled in time");
        }
        return p;
    }();
    (void)profile;
}

// A rare word, a common word, and the two letters that start a large part of the words: what
// a user has typed when the first results come.
const QString kQueries[] = {bench_support::Words().word(2000), bench_support::Words().word(5),
                            QStringLiteral("qu")};

QCoro::Task<void> finishing(QCoro::Task<void> task, bool& done, QEventLoop& loop) {
    co_await std::move(task);
    done = true;
    loop.quit();
}

// Runs a search of the dialog to its end. Not through test_support::await: its time-out timer
// stays registered for 30 s after each wait, and the thousands of this benchmark would fire
// into the UI thread's turns of the benchmark after it.
void runSearchToEnd(CardSearchDialog& dialog) {
    bool done = false;
    QEventLoop loop;
    auto driver = finishing(CardSearchDialogTestAccess(&dialog).runSearch(dialog.queryGeneration()), done, loop);
    if (!done) loop.exec();
}

// The search dialog over 100,000 cards: what runs once the debounce timer fires, from the
// store's search to the filled result list (not painted), by the wall clock.
void BM_SearchDialogQuery(benchmark::State& state) {
    ensureCollection();
    const QString query = kQueries[state.range(0)];
    CardSearchDialog dialog(nullptr);
    dialog.queryField()->setText(query);
    qsizetype rows = 0;
    for (auto _ : state) {
        runSearchToEnd(dialog);
        rows = dialog.resultsModel()->rowCount();
    }
    state.SetLabel(query.toStdString());
    state.counters["rows"] = double(rows);
    if (rows == 0) state.SkipWithError("nothing found");
}
BENCHMARK(BM_SearchDialogQuery)->Unit(benchmark::kMillisecond)->DenseRange(0, 2);

// The UI thread's CPU time in each turn of its event loop: from one wait for events to the
// next (a waiting thread spends none).
class TurnClock {
public:
    TurnClock() {
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &m_context,
                         [this] { endTurn(); });
    }
    // Starts a new record with a turn from now.
    void restart() {
        m_turns.clear();
        m_start = bench_support::threadCpuMs();
    }
    // The number of the turn under way.
    qsizetype current() const { return m_turns.size(); }
    // The turns since restart, the one under way ended now.
    const QList<double>& turns() {
        endTurn();
        return m_turns;
    }

private:
    void endTurn() {
        const double now = bench_support::threadCpuMs();
        m_turns.append(now - m_start);
        m_start = now;
    }

    QObject m_context;
    QList<double> m_turns;
    double m_start = 0;
};

// Runs the event loop for `ms`, or until `done` holds. The wake-up is precise and set again
// while time is left: a coarse timer may fire up to 5 % early, and a wait for events with no
// timer left ends only with the next event, which in a quiet window never comes.
void spin(int ms, const std::function<bool()>& done = {}) {
    QElapsedTimer clock;
    clock.start();
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    while (clock.elapsed() < ms && !(done && done())) {
        if (!deadline.isActive()) deadline.start(int(std::max<qint64>(1, ms - clock.elapsed())));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// Sees the paints of a widget.
class PaintWatch : public QObject {
public:
    std::function<void()> onPaint;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && onPaint) onPaint();
        return false;
    }
};

// A word typed into the search dialog of a shown window over 100,000 cards, a key every
// 120 ms, until its results are painted: the UI thread's time per update. Each key hides the
// list behind the progress indicator; the debounce runs out, the store searches on its worker
// and the results are listed and painted. Counters, the worst of the runs: the busiest turn of
// the UI thread's event loop (the longest it could not answer the user), its time from the
// results' arrival to their paint, and all of its time for the word.
void BM_SearchDialogTypingUiThread(benchmark::State& state) {
    ensureCollection();
    const QString word = kQueries[state.range(0)];
    QMainWindow window;
    window.resize(1024, 720);
    new DialogHost(&window);
    window.show();
    spin(200);
    CardSearchDialog* dialog = CardSearchDialog::showSearchDialog(&window);
    spin(400);

    TurnClock clock;
    qsizetype resultsTurn = -1;
    qsizetype paintTurn = -1;
    QObject::connect(dialog->resultsModel(), &QAbstractItemModel::modelAboutToBeReset, dialog, [&] {
        if (dialog->isSearching() && resultsTurn < 0) resultsTurn = clock.current();
    });
    PaintWatch watch;
    watch.onPaint = [&] {
        if (resultsTurn >= 0 && paintTurn < 0) paintTurn = clock.current();
    };
    dialog->resultList()->viewport()->installEventFilter(&watch);

    double busiest = 0;
    double resultsToPaint = 0;
    double wordCpu = 0;
    qsizetype rows = 0;
    for (auto _ : state) {
        // From an empty field with nothing pending.
        dialog->queryField()->selectAll();
        QKeyEvent erase(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
        QCoreApplication::sendEvent(dialog->queryField(), &erase);
        spin(CardSearchDialog::kDebounceMs + 100);
        resultsTurn = -1;
        paintTurn = -1;
        const double start = bench_support::threadCpuMs();
        clock.restart();
        for (const QChar c : word) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(dialog->queryField(), &press);
            spin(120);
        }
        spin(30'000, [&] { return paintTurn >= 0; });
        const QList<double>& turns = clock.turns();
        wordCpu = std::max(wordCpu, bench_support::threadCpuMs() - start);
        if (paintTurn < 0) {
            state.SkipWithError("results never painted");
            break;
        }
        double sum = 0;
        for (qsizetype i = resultsTurn; i <= paintTurn && i < turns.size(); ++i) sum += turns.at(i);
        resultsToPaint = std::max(resultsToPaint, sum);
        for (const double t : turns) busiest = std::max(busiest, t);
        rows = dialog->resultsModel()->rowCount();
    }
    state.SetLabel(word.toStdString());
    state.counters["rows"] = double(rows);
    state.counters["ui_busiest_turn_cpu_ms"] = busiest;
    state.counters["ui_results_to_paint_cpu_ms"] = resultsToPaint;
    state.counters["ui_word_cpu_ms"] = wordCpu;
    DialogHost::close(dialog);
    spin(300);
}
BENCHMARK(BM_SearchDialogTypingUiThread)->Unit(benchmark::kMillisecond)->DenseRange(0, 2)->Iterations(8);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
