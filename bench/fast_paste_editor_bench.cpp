/*
 * Measures a keystroke in a FastPasteEditor from the key event to the repainted gutter, with the
 * text split evenly between the front and back notifiers.
 */
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>

#include "utils/value_notifier.h"
#include "widget_bench_main.h"
#include "widgets/fast_paste_editor.h"

namespace {

// One typed character in a pasted text of 5,000 lines: both sides derived again and the
// line-number column painted.
void BM_KeystrokeInLongText(benchmark::State& state) {
    QStringList lines;
    for (int i = 0; i < 5000; ++i) lines << QStringLiteral("line %1 of a long pasted text with some words").arg(i);
    // Declared before the editor, which holds pointers to them, so they are destroyed after it.
    Notifier<QString> front, back;
    FastPasteEditor editor({.frontController = &front,
                            .backController = &back,
                            .hint = QStringLiteral("hint"),
                            .submitLabel = QStringLiteral("Save"),
                            .onSubmit = [] {}});
    editor.resize(900, 700);
    editor.show();
    editor.replaceText(lines.join(u'\n'));
    editor.setSplitLineIndex(2500);
    QCoreApplication::processEvents();
    FastPasteTextArea* area = editor.textArea();
    // Typing at the start lengthens the first line by one character per iteration and adds no
    // line.
    area->moveCursor(QTextCursor::Start);
    SplitLineIndicator* gutter = area->gutter();
    for (auto _ : state) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
        QCoreApplication::sendEvent(area, &press);
        // repaint() paints at once, inside the timed loop; update() would only schedule it.
        gutter->repaint();
        benchmark::DoNotOptimize(back.value().size());
    }
    // 2,500 front lines are joined by 2,499 newlines.
    if (front.value().count(u'\n') != 2499) state.SkipWithError("the split moved");
}
BENCHMARK(BM_KeystrokeInLongText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return runWidgetBenchmarks(argc, argv); }
