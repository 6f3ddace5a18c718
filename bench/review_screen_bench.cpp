#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>

#include "widget_bench_main.h"
#include "bench_profile.h"
#include "models/app_settings.h"
#include "screens/review_screen.h"
#include "screens/review_view.h"
#include "services/app_path_provider.h"
#include "services/global_config_service.h"
#include "services/review_session_recorder.h"
#include "services/statistics_cache.h"
#include "support/async.h"
#include "widgets/card_markdown_view.h"

// From the rating key to the next card's view built, on a profile of 100,000 cards whose
// fronts carry formulas (typeset before timing starts, as they are after the first frames).

namespace {

using test_support::await;

constexpr int kCards = 100'000;
const char* kFormulas[] = {"\\nabla \\cdot E = \\frac{\\rho}{\\varepsilon_0}", "a \\neq b", "\\int_0^1 x^2\\,dx",
                           "e^{i\\pi} + 1 = 0", "\\sum_{k=1}^{n} k"};

class Session {
public:
    Session() {
        bench_support::fillCollection(bench_support::emptyGuestDatabase(m_home.path()), kCards, 0, [](int i) {
            return QStringLiteral("Card %1\\nWhat is $%2$ here?").arg(i).arg(QString::fromLatin1(kFormulas[i % 5]));
        });
        await(DatabaseService::init(QStringLiteral("00000000")), bench_support::kTimeout);
        await(AppSettings::instance().init(true, QStringLiteral("00000000")));
        m_screen = new ReviewScreen(&m_recorder, &m_statistics, &m_tab, &m_group, &m_zen);
        m_screen->resize(1000, 720);
        m_screen->show();
        while (state()->isLoading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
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

    void settle() {
        while (view()->cardView() && view()->cardView()->waitingForMath()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        QCoreApplication::processEvents();
    }

private:
    QTemporaryDir m_home;
    ReviewSessionRecorder m_recorder;
    StatisticsCache m_statistics;
    Notifier<int> m_tab{0};
    Notifier<std::optional<QString>> m_group{std::nullopt};
    Notifier<bool> m_zen{false};
    ReviewScreen* m_screen = nullptr;
};

void BM_RatingKeyToNextCard(benchmark::State& benchState) {
    Session session;
    ReviewScreenState* state = session.state();
    QWidget* focus = state->focusNode();
    for (auto _ : benchState) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_C, Qt::NoModifier, QStringLiteral("c"));
        QCoreApplication::sendEvent(focus, &press);
        benchState.PauseTiming();
        if (session.view()->shownPage() != ReviewView::Page::card) {
            state->restartQueue();
            QCoreApplication::processEvents();
        }
        // Storing runs on between ratings, as it does while the user reads the next card.
        session.settle();
        benchState.ResumeTiming();
    }
    benchState.counters["queue"] = double(state->cards().size());
}
BENCHMARK(BM_RatingKeyToNextCard)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
