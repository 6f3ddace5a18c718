#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "widget_bench_main.h"
#include "large_collection.h"
#include "screens/statistics_screen.h"
#include "services/statistics_data.h"
#include "widgets/app_theme.h"

// A dashboard made from a filled cache for the large collection: built, laid out at
// 1280 x 800 and rendered once off screen.

namespace {

void BM_DashboardFromCache(benchmark::State& state) {
    bench_support::Collection::ensure();
    const StatisticsViewDataPtr data = test_support::await(StatisticsData::build(), 600000);
    AppTheme::apply(false);
    QImage image(1280, 800, QImage::Format_ARGB32_Premultiplied);
    StatisticsCache cache([data]() -> QCoro::Task<StatisticsViewDataPtr> { co_return data; });
    cache.preload();  // the build is ready at once: the cache is filled before the loop
    for (auto _ : state) {
        StatisticsScreen screen(&cache, [] {}, [](std::optional<QString>) {});
        screen.resize(1280, 800);
        screen.setAttribute(Qt::WA_DontShowOnScreen);
        screen.show();
        screen.render(&image);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_DashboardFromCache)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
