// The Cards screen as the user meets it, on 100,000 cards and 1,000,000 review logs in which
// one group holds 50,000 cards: the group panel and the card list are real widgets in a shown
// window (off screen), and each case is timed until the result has been painted. Beside the
// wall time every case reports the longest stretch the window's thread went without its
// event loop (stretch_probe.h), which is what a user feels as a stall.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>

#include "bench_profile.h"
#include "exchange/text_service.h"
#include "screens/cards_management_screen.h"
#include "screens/group_management_screen.h"
#include "services/app_settings_service.h"
#include "storage/database_service.h"
#include "storage/sqlite_database.h"
#include "stretch_probe.h"
#include "support/async.h"
#include "widget_bench_main.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"
#include "widgets/floating_snack_bar.h"

namespace {

using test_support::await;

constexpr int kCards = 100'000;
constexpr int kLogs = 1'000'000;
constexpr int kLargeCount = 50'000;
constexpr int kMoved = 10'000;
const QString kLarge = QStringLiteral("Group 0");
const QString kTarget = QStringLiteral("Group 1");

QString groupId(int g) { return QStringLiteral("%1").arg(g + 1, 32, 10, QLatin1Char('0')); }

// The profile, written once per program: every even card joins "Group 0" (50,000 cards), the
// odd ones stay spread over the odd groups.
void ensureProfile() {
    static QTemporaryDir* home = [] {
        auto* dir = new QTemporaryDir;
        const QString path = bench_support::emptyGuestDatabase(dir->path());
        bench_support::fillCollection(path, kCards, kLogs);
        {
            SqliteDatabase db(path);
            db.execute(QStringLiteral("UPDATE cards SET group_id = ? WHERE (rowid - 1) % 2 = 0"), {groupId(0)});
        }
        bench_support::settleOnDisk();
        const QString uid = QString::fromLatin1(AppPathProvider::kGuestUid);
        await(DatabaseService::init(uid), bench_support::kTimeout);
        await(AppSettingsService::init(true, uid));
        bench_support::releaseSetupMemory();
        return dir;
    }();
    (void)home;
}

// Counts the paints a widget gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) : m_widget(widget) { widget->installEventFilter(this); }
    ~PaintCounter() override {
        if (m_widget) m_widget->removeEventFilter(this);
    }
    int paints() const { return m_paints; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_widget && event->type() == QEvent::Paint) ++m_paints;
        return false;
    }

private:
    QPointer<QWidget> m_widget;
    int m_paints = 0;
};

// Runs the event loop until `done` holds, looking every millisecond; false after `timeoutMs`.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 60'000) {
    if (done()) return true;
    QEventLoop loop;
    QTimer look;
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    look.start();
    loop.exec();
    return done();
}

// The Cards screen's group panel in a shown 1280 x 800 window with its dialog host.
struct Screen {
    Screen() {
        AppTheme::apply(false);
        window = std::make_unique<QMainWindow>();
        window->resize(1280, 800);
        host = new DialogHost(window.get());
        panel = new GroupManagementPanel({.isWide = true});
        window->setCentralWidget(panel);
        window->show();
        spinUntil([this] { return window->windowHandle() && window->windowHandle()->isExposed(); });
        FloatingSnackBarService::instance().setNavigator(host);
        settle();
    }
    ~Screen() {
        FloatingSnackBarService::instance().setNavigator(nullptr);
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    // Lets queued refreshes and paints run.
    static void settle() {
        QElapsedTimer timer;
        timer.start();
        spinUntil([&timer] { return timer.elapsed() >= 50; });
    }
    GroupManageContent* openList() const {
        QWidget* top = host->topPanel();
        return top ? top->findChild<GroupManageContent*>() : nullptr;
    }
    void closeList() const {
        if (GroupManageContent* list = openList()) DialogHost::close(list);
        spinUntil([this] { return host->dialogCount() == 0; });
        settle();
    }
    // A tap on the group's row, as the user opens its card list.
    void tapGroup(const QString& name) const { emit panel->row(name)->tapped(); }

    std::unique_ptr<QMainWindow> window;
    DialogHost* host = nullptr;
    GroupManagementPanel* panel = nullptr;
};

// A tap on the 50,000-card group until its card list shows its first page: the group's cards
// read, keyed and sorted, the page built and painted.
void BM_CardListOfLargeGroupTapToPainted(benchmark::State& state) {
    ensureProfile();
    Screen screen;
    // The first list of the process loads fonts and icons; that is not the list's cost.
    screen.tapGroup(QStringLiteral("Group 3"));
    Screen::settle();
    screen.closeList();
    bench_support::StretchProbe probe;
    bench_support::StretchCounters stretches;
    qsizetype shown = 0;
    for (auto _ : state) {
        GroupManageContent* list = nullptr;
        std::unique_ptr<PaintCounter> paints;
        QElapsedTimer timer;
        timer.start();
        stretches.add(bench_support::probeStretches(
            [&] {
                probe.mark(QStringLiteral("tap"));
                screen.tapGroup(kLarge);
                probe.mark(QStringLiteral("tapped"));
                list = screen.openList();
                if (!list) return;
                paints = std::make_unique<PaintCounter>(list->cardList()->viewport());
                spinUntil([&] { return list->pageModel()->rowCount() > 0 && paints->paints() > 0; });
                probe.mark(QStringLiteral("painted"));
            },
            probe));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        state.PauseTiming();
        shown = list ? list->cardCount() : 0;
        paints.reset();
        screen.closeList();
        state.ResumeTiming();
    }
    state.counters["cards"] = double(shown);
    stretches.report(state, "tap to painted");
    if (shown != kLargeCount) state.SkipWithError("the list does not hold 50,000 cards");
}
BENCHMARK(BM_CardListOfLargeGroupTapToPainted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// 10,000 selected cards of the open 50,000-card list moved to another group, until the list
// shows the 40,000 left and the group panel the new counts, both painted. Each run's cards
// are put back untimed.
void BM_MoveTenThousandFromLargeListToPainted(benchmark::State& state) {
    ensureProfile();
    Screen screen;
    bench_support::StretchProbe probe;
    bench_support::StretchCounters stretches;
    qsizetype left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        screen.tapGroup(kLarge);
        GroupManageContent* list = screen.openList();
        spinUntil([&] { return list->cardCount() == kLargeCount; });
        const QStringList ids = list->shownIds().mid(0, kMoved);
        for (const QString& id : std::as_const(ids)) list->toggleSelection(id);
        Screen::settle();
        GroupCardRow* largeRow = screen.panel->row(kLarge);
        GroupCardRow* targetRow = screen.panel->row(kTarget);
        const qsizetype targetBefore = targetRow->state().count;
        PaintCounter listPaints(list->cardList()->viewport());
        PaintCounter panelPaints(largeRow);
        bool moved = false;
        state.ResumeTiming();

        QElapsedTimer timer;
        timer.start();
        stretches.add(bench_support::probeStretches(
            [&] {
                probe.mark(QStringLiteral("move"));
                QCoro::Task<void> move = list->moveSelectedCards(kTarget);
                probe.mark(QStringLiteral("move started"));
                const int listBefore = listPaints.paints();
                const int panelBefore = panelPaints.paints();
                spinUntil([&] {
                    return list->cardCount() == kLargeCount - kMoved && listPaints.paints() > listBefore &&
                           largeRow->state().count == kLargeCount - kMoved &&
                           targetRow->state().count == targetBefore + kMoved && panelPaints.paints() > panelBefore;
                });
                probe.mark(QStringLiteral("painted"));
                moved = true;
                await(std::move(move));
            },
            probe));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);

        state.PauseTiming();
        left = list->cardCount();
        if (!moved) state.SkipWithError("the move did not show");
        screen.closeList();
        await(TextService::moveCardsWithConflictHandling(ids, {}, kLarge), bench_support::kTimeout);
        Screen::settle();
        state.ResumeTiming();
    }
    state.counters["left"] = double(left);
    stretches.report(state, "move to painted");
    if (left != kLargeCount - kMoved) state.SkipWithError("the list does not show the cards left");
}
BENCHMARK(BM_MoveTenThousandFromLargeListToPainted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

// One card edited elsewhere (its group changed): the group panel recounts, reads the recent
// cards again and paints the new counts. Reports the window thread's CPU time for it.
void BM_GroupPanelUpdateAfterOneChangeToPainted(benchmark::State& state) {
    ensureProfile();
    Screen screen;
    const QString movedId = DatabaseService::getCardsByGroup(QStringLiteral("Group 5")).first().id();
    bench_support::StretchProbe probe;
    bench_support::StretchCounters stretches;
    double uiCpuMs = 0;
    double worstUiCpuMs = 0;
    bool there = false;
    for (auto _ : state) {
        state.PauseTiming();
        const QString to = there ? QStringLiteral("Group 5") : QStringLiteral("Group 7");
        GroupCardRow* row = screen.panel->row(to);
        const qsizetype expected = row->state().count + 1;
        PaintCounter paints(row);
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        double cpu = 0;
        stretches.add(bench_support::probeStretches(
            [&] {
                const double before = bench_support::threadCpuMs();
                QCoro::Task<qsizetype> move = TextService::moveCardsWithConflictHandling({movedId}, {}, to);
                spinUntil([&] { return row->state().count == expected && paints.paints() > 0; });
                cpu = bench_support::threadCpuMs() - before;
                await(std::move(move));
            },
            probe));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        uiCpuMs += cpu;
        worstUiCpuMs = std::max(worstUiCpuMs, cpu);
        there = !there;
    }
    state.counters["ui_cpu_ms"] = benchmark::Counter(uiCpuMs, benchmark::Counter::kAvgIterations);
    state.counters["ui_cpu_worst_ms"] = worstUiCpuMs;
    stretches.report(state, "panel update");
}
BENCHMARK(BM_GroupPanelUpdateAfterOneChangeToPainted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// The Cards screen's group panel built and shown until its rows are painted.
void BM_GroupPanelBuildToPainted(benchmark::State& state) {
    ensureProfile();
    { Screen warmUp; }
    bench_support::StretchProbe probe;
    bench_support::StretchCounters stretches;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        std::unique_ptr<QMainWindow> window;
        stretches.add(bench_support::probeStretches(
            [&] {
                window = std::make_unique<QMainWindow>();
                window->resize(1280, 800);
                auto* panel = new GroupManagementPanel({.isWide = true});
                window->setCentralWidget(panel);
                PaintCounter paints(panel->row(kLarge));
                window->show();
                spinUntil([&] { return paints.paints() > 0; });
            },
            probe));
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        state.PauseTiming();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    stretches.report(state, "panel build");
}
BENCHMARK(BM_GroupPanelBuildToPainted)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    return runWidgetBenchmarks(argc, argv, [] { test_support::await(DatabaseService::close()); });
}
