#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QVariantAnimation>

#include "widget_bench_main.h"
#include "large_collection.h"
#include "screens/statistics_module.h"
#include "screens/statistics_screen.h"
#include "services/statistics_data.h"
#include "widgets/app_theme.h"

// A dashboard made from a filled cache for the large collection, at 1280 x 800 off screen:
// built and laid out, then, with its entrance animations run to their end (not timed), its
// charts drawn in full. Drawn at the animations' start the charts would still be empty.

namespace {

void BM_DashboardBuildThenSettledPaint(benchmark::State& state) {
    bench_support::Collection::ensure();
    const StatisticsViewDataPtr data = test_support::await(StatisticsData::build(), 600000);
    AppTheme::apply(false);
    QImage image(1280, 800, QImage::Format_ARGB32_Premultiplied);
    StatisticsCache cache([data]() -> QCoro::Task<StatisticsViewDataPtr> { co_return data; });
    cache.preload();  // the build is ready at once: the cache is filled before the loop
    double buildMs = 0;
    double paintMs = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        StatisticsScreen screen(&cache, [] {}, [](std::optional<QString>) {});
        screen.resize(1280, 800);
        screen.setAttribute(Qt::WA_DontShowOnScreen);
        screen.show();
        // The frame after the first, at which the content is made visible.
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
        buildMs += timer.nsecsElapsed() / 1e6;
        state.PauseTiming();
        StatisticsScreenState* screenState = screen.state();
        if (QVariantAnimation* entrance = screenState->chartEntranceController())
            entrance->setCurrentTime(entrance->duration());
        if (screenState->page().fadeAnimation)
            screenState->page().fadeAnimation->setCurrentTime(screenState->page().fadeAnimation->duration());
        for (StatModule* module : screen.findChildren<StatModule*>()) module->finishEntrance();
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
        state.ResumeTiming();
        timer.restart();
        screen.render(&image);
        paintMs += timer.nsecsElapsed() / 1e6;
        benchmark::DoNotOptimize(image.bits());
        state.PauseTiming();
        if (!screenState->viewData()) state.SkipWithError("the dashboard shows no data");
        state.ResumeTiming();
    }
    state.counters["build_ms"] = benchmark::Counter(buildMs, benchmark::Counter::kAvgIterations);
    state.counters["paint_ms"] = benchmark::Counter(paintMs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DashboardBuildThenSettledPaint)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
