#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>

#include "bounded_wait.h"
#include "services/math_typesetter.h"
#include "support/async.h"
#include "support/hostile_cards.h"
#include "widget_bench_main.h"
#include "widgets/card_markdown_view.h"

namespace {

// A card with five formulas, text, a table and a code block.
const char* kCard = R"(# Kinematics

Velocity $v = \frac{dx}{dt}$ and acceleration $a = \frac{dv}{dt}$.

$$
x(t) = x_0 + v_0 t + \frac{1}{2} a t^2
$$

| Quantity | Formula |
|---|---|
| energy | $E = \frac{1}{2} m v^2$ |
| momentum | $p = m v$ |

```
v = v0 + a * t
```)";

const char* kFormulas[] = {"v = \\frac{dx}{dt}", "a = \\frac{dv}{dt}", "x(t) = x_0 + v_0 t + \\frac{1}{2} a t^2",
                           "E = \\frac{1}{2} m v^2", "p = m v"};

// Engine load and first typesetting of five formulas on a fresh typesetter.
void BM_TypesetFiveFormulasCold(benchmark::State& state) {
    for (auto _ : state) {
        MathTypesetter typesetter;
        for (const char* tex : kFormulas) {
            MathRequest request;
            request.tex = QString::fromLatin1(tex);
            benchmark::DoNotOptimize(test_support::await(typesetter.typeset(request)));
        }
    }
}
BENCHMARK(BM_TypesetFiveFormulasCold)->Unit(benchmark::kMillisecond)->Iterations(3);

// Building, laying out and drawing the card once its formulas are cached (the next card of a
// review session whose images were typeset before).
void BM_RenderCachedCard(benchmark::State& state) {
    {
        CardMarkdownView warm(QString::fromUtf8(kCard));
        if (!bench_support::spinUntil([&warm] { return !warm.waitingForMath(); }, 60'000)) {
            state.SkipWithError("the formulas were not typeset");
            return;
        }
    }
    QPixmap target(600, 800);
    for (auto _ : state) {
        CardMarkdownView view(QString::fromUtf8(kCard));
        if (view.waitingForMath()) state.SkipWithError("formulas were not cached");
        view.resize(600, view.heightForWidth(600));
        view.render(&target);
    }
}
BENCHMARK(BM_RenderCachedCard)->Unit(benchmark::kMillisecond);

// Showing a hostile card side (see tests/support/hostile_cards.h) as the review page does:
// built, laid out in its scroll view, shown and drawn once. Formulas are typeset in the background
// and not waited for.
void BM_ShowHostileCard(benchmark::State& state, const char* name) {
    QString text;
    for (const auto& card : test_support::hostileCards())
        if (qstrcmp(card.name, name) == 0) text = card.text;
    for (auto _ : state) {
        test_support::ReviewLikeHost host(text);
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(host.panel.grab());
    }
}
// The slowest of them.
BENCHMARK_CAPTURE(BM_ShowHostileCard, image_brackets, "image_brackets")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShowHostileCard, table, "table")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ShowHostileCard, prose_with_prices, "prose_with_prices")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
