#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>

#include "bench_profile.h"
#include "bounded_wait.h"
#include "screens/review_screen.h"
#include "screens/review_view.h"
#include "screens/statistics_cache.h"
#include "services/app_settings_service.h"
#include "services/review_session_recorder.h"
#include "storage/app_path_provider.h"
#include "storage/global_config_service.h"
#include "support/async.h"
#include "widget_bench_main.h"
#include "widgets/card_markdown_view.h"

// From the rating key to the next card painted, on a profile of 100,000 cards whose fronts
// carry formulas (typeset before timing starts, as they are after the first frames) and
// 1,000,000 review logs over three years.

namespace {

using test_support::await;

constexpr int kCards = 100'000;
constexpr int kLogs = 1'000'000;
// Bound on each wait: a run that goes wrong ends with an error instead of hanging.
constexpr int kWaitMs = 60'000;
const char* kFormulas[] = {"\\nabla \\cdot E = \\frac{\\rho}{\\varepsilon_0}", "a \\neq b", "\\int_0^1 x^2\\,dx",
                           "e^{i\\pi} + 1 = 0", "\\sum_{k=1}^{n} k"};

class Session {
public:
    Session() {
        bench_support::fillCollection(bench_support::emptyGuestDatabase(m_home.path()), kCards, kLogs,
                                      [](int i) {
                                          return QStringLiteral("Card %1\\nWhat is $%2$ here?")
                                              .arg(i)
                                              .arg(QString::fromLatin1(kFormulas[i % 5]));
                                      });
        bench_support::settleOnDisk();
        await(DatabaseService::init(QStringLiteral("00000000")), bench_support::kTimeout);
        await(AppSettingsService::init(true, QStringLiteral("00000000")));
        m_screen = new ReviewScreen(&m_recorder, &m_statistics, &m_tab, &m_group, &m_zen);
        m_screen->resize(1000, 720);
        m_screen->show();
        if (!bench_support::spinUntil([this] { return !state()->isLoading(); }, kWaitMs))
            m_failure = "the review queue did not load";
        // Every formula typeset once.
        for (int i = 0; i < 10 && i < state()->cards().size(); ++i) {
            settle();
            state()->onSkip();
        }
        state()->restartQueue();
        settle();
    }
    ~Session() {
        delete m_screen;
        // The last ratings are still being stored.
        QEventLoop wait;
        QTimer::singleShot(1000, &wait, &QEventLoop::quit);
        wait.exec();
        await(DatabaseService::close());
    }

    ReviewScreenState* state() const { return m_screen->state(); }
    ReviewView* view() const { return m_screen->view(); }

    // False when the card's formulas were not typeset in time.
    bool settle() {
        const bool typeset = bench_support::spinUntil(
            [this] { return !view()->cardView() || !view()->cardView()->waitingForMath(); }, kWaitMs);
        QCoreApplication::processEvents();
        if (!typeset) m_failure = "a card's formulas were not typeset";
        return typeset;
    }
    // Why the session cannot be timed; nothing when it can.
    const char* failure() const { return m_failure; }

private:
    QTemporaryDir m_home;
    ReviewSessionRecorder m_recorder;
    StatisticsCache m_statistics;
    Notifier<int> m_tab{0};
    Notifier<std::optional<QString>> m_group{std::nullopt};
    Notifier<bool> m_zen{false};
    ReviewScreen* m_screen = nullptr;
    const char* m_failure = nullptr;
};

// Waits for the first paint of a card view other than the one shown when armed, drawn with
// its formulas, or of another page (the end of the queue). The wait ends as soon as that paint
// is done: the window's repaint it is part of has run.
class NextCardPaint : public QObject {
public:
    explicit NextCardPaint(ReviewView* view) : m_view(view) { qApp->installEventFilter(this); }
    ~NextCardPaint() override { qApp->removeEventFilter(this); }

    void arm() {
        m_before = m_view->cardView();
        m_seen = false;
    }
    // False when nothing was painted within `timeoutMs`.
    bool wait(int timeoutMs) {
        if (m_seen) return true;
        QEventLoop loop;
        m_loop = &loop;
        QTimer end;
        end.setSingleShot(true);
        QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
        end.start(timeoutMs);
        loop.exec();
        m_loop = nullptr;
        return m_seen;
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || m_seen) return false;
        if (m_view->shownPage() != ReviewView::Page::card) {
            m_seen = m_view->isAncestorOf(qobject_cast<QWidget*>(watched));
        } else if (CardMarkdownView* shown = m_view->cardView();
                   shown && shown != m_before && !shown->waitingForMath()) {
            for (QObject* at = watched; at && !m_seen; at = at->parent()) m_seen = at == shown;
        }
        // Quits once this paint is over.
        if (m_seen && m_loop) m_loop->quit();
        return false;
    }

private:
    ReviewView* m_view;
    const CardMarkdownView* m_before = nullptr;
    bool m_seen = false;
    QEventLoop* m_loop = nullptr;
};

void BM_RatingKeyToNextCard(benchmark::State& benchState) {
    Session session;
    if (session.failure()) {
        benchState.SkipWithError(session.failure());
        return;
    }
    ReviewScreenState* state = session.state();
    QWidget* focus = state->focusNode();
    NextCardPaint paint(session.view());
    QElapsedTimer clock;
    double ratedMs = 0;
    for (auto _ : benchState) {
        paint.arm();
        clock.start();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::NoModifier, QStringLiteral("c"));
        QCoreApplication::sendEvent(focus, &press);
        ratedMs += double(clock.nsecsElapsed()) / 1e6;
        const bool painted = paint.wait(kWaitMs);
        benchState.PauseTiming();
        if (!painted) {
            benchState.SkipWithError("the next card was not painted");
            break;
        }
        if (session.view()->shownPage() != ReviewView::Page::card) {
            state->restartQueue();
            QCoreApplication::processEvents();
        }
        // Storing runs on between ratings, as it does while the user reads the next card.
        if (!session.settle()) {
            benchState.SkipWithError(session.failure());
            break;
        }
        benchState.ResumeTiming();
    }
    benchState.counters["queue"] = double(state->cards().size());
    // The mean time until the key's handling returned, the model changed: where the timing
    // used to end.
    benchState.counters["rated_ms"] = ratedMs / double(std::max<qint64>(1, benchState.iterations()));
}
BENCHMARK(BM_RatingKeyToNextCard)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
