/*
 * Checks a bar chart's geometry, touch signals and fills, and the label box that floats above it.
 * The fixture uses round sizes so that each expected rectangle can be worked out by hand. Its
 * entrance animation is never started: tests set its time directly, and its value from 0 to 1
 * scales the bar heights that barRect() and indexAt() report. The box is a child of the host
 * rather than of the chart, so its expected positions add the chart's offset in the host.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "support/manual_timers.h"
#include "widgets/chart_label_box.h"
#include "widgets/stat_chart.h"

namespace {

// Three bars of 4, 0 and 2 in a 300 x 122 chart (a 100-high plot over the 22-high band).
struct BarFixture {
    BarFixture() {
        host.resize(400, 300);
        chart = new StatBarChart(&host);
        chart->setGeometry(50, 100, 300, 122);
        chart->setBarWidth(20);
        // With a plot 100 high and a maximum of 5, one unit is 20 high, so a value of 4 gives a
        // bar of 80.
        chart->setYMax(5);
        chart->setBars({{{{4, BarFill::solid(Qt::red)}}},
                        {{{0, BarFill::solid(Qt::red)}}},
                        {{{1, BarFill::solid(Qt::green)}, {1, BarFill::solid(Qt::blue)}}}});
        entrance.setStartValue(0.0);
        entrance.setEndValue(1.0);
        entrance.setDuration(1000);
        chart->setEntrance(&entrance);
        // Jumps to the end, so each test starts with fully grown bars.
        entrance.setCurrentTime(1000);
        host.show();
    }
    QWidget host;
    // Owned by host as its child, so the fixture does not delete it.
    StatBarChart* chart;
    QVariantAnimation entrance;
};

TEST(StatBarChart, BarsGrowIntoAFixedScaleAndAreTouchedWithASlop) {
    BarFixture f;
    EXPECT_EQ(f.chart->plotRect(), QRectF(0, 0, 300, 100));
    EXPECT_EQ(f.chart->barRect(0), QRectF(40, 20, 20, 80));  // slots of 100, centred
    EXPECT_TRUE(f.chart->barRect(1).isEmpty());              // nothing to draw, nothing to touch
    // Starts at 2 * 100 + 40 = 240; the stack of 1 + 1 is 40 high, so its top is at 60.
    EXPECT_EQ(f.chart->barRect(2), QRectF(240, 60, 20, 40));
    f.entrance.setCurrentTime(500);
    EXPECT_EQ(f.chart->barRect(0), QRectF(40, 60, 20, 40));  // half high on the same scale

    struct Case {
        QPointF at;
        int index;
    };
    // Still at half height: bar 0 covers x 40 to 60 and y 60 to 100. A point 3.5 outside (36.5 or
    // 103.5) hits, while 4.5 outside (35.5) misses. The empty bar has no slop around it either.
    const Case cases[] = {{{50, 80}, 0},   {{36.5, 57}, 0},  {{35.5, 80}, -1}, {{50, 15}, -1},
                          {{150, 99}, -1}, {{263.5, 90}, 2}, {{50, 103.5}, 0}};
    for (const Case& c : cases) EXPECT_EQ(f.chart->indexAt(c.at), c.index) << c.at.x() << "," << c.at.y();
    f.entrance.setCurrentTime(0);
    EXPECT_EQ(f.chart->indexAt({50, 99}), -1);
}

TEST(StatBarChart, PointerReportsTouchesEndsAndLeaving) {
    // Must exist before the chart is pressed, so that the long press runs on manual time.
    ManualTimers timers;
    BarFixture f;
    QSignalSpy touched(f.chart, &StatChart::touched), ended(f.chart, &StatChart::touchEnded),
        left(f.chart, &StatChart::left);
    QTest::mouseMove(f.chart, QPoint(50, 80));
    QTest::mouseMove(f.chart, QPoint(150, 80));
    ASSERT_EQ(touched.size(), 2);
    EXPECT_EQ(touched[0][0].toInt(), 0);
    // Moving over no bar is reported too, as -1, so a listener can clear its highlight.
    EXPECT_EQ(touched[1][0].toInt(), -1);

    // A click is a touch; a drag or a long press ends with touchEnded on the release.
    QTest::mouseClick(f.chart, Qt::LeftButton, {}, QPoint(250, 80));
    EXPECT_EQ(touched.last()[0].toInt(), 2);
    EXPECT_EQ(ended.size(), 0);
    QTest::mousePress(f.chart, Qt::LeftButton, {}, QPoint(50, 80));
    QTest::mouseMove(f.chart, QPoint(250, 80));
    QTest::mouseRelease(f.chart, Qt::LeftButton, {}, QPoint(250, 80));
    EXPECT_EQ(ended.size(), 1);
    QTest::mousePress(f.chart, Qt::LeftButton, {}, QPoint(50, 80));
    // Reaches the long-press time without moving, which turns the next release into an end instead
    // of a click.
    timers.advance(StatChart::kLongPressMs);
    QTest::mouseRelease(f.chart, Qt::LeftButton, {}, QPoint(50, 80));
    EXPECT_EQ(ended.size(), 2);

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(f.chart, &leave);
    EXPECT_EQ(left.size(), 1);
}

TEST(StatBarChart, TouchedBarTakesTheHighlight) {
    BarFixture f;
    const BarFill highlight{Qt::yellow, Qt::white};
    f.chart->setHighlight(highlight);
    EXPECT_EQ(f.chart->drawnFill(0), BarFill::solid(Qt::red));
    f.chart->setTouchedIndex(0);
    EXPECT_EQ(f.chart->drawnFill(0), highlight);
    const QImage image = f.chart->grab().toImage();
    // The highlight runs from yellow at the bottom to white at the top.
    EXPECT_LT(image.pixelColor(50, 98).blue(), 16);
    EXPECT_GT(image.pixelColor(50, 22).blue(), 240);
    // Segments stack upwards in the order given: green fills y 80 to 100 and blue 60 to 80.
    EXPECT_EQ(image.pixelColor(250, 70).rgb(), QColor(Qt::blue).rgb());  // upper segment of the stack
    EXPECT_EQ(image.pixelColor(250, 90).rgb(), QColor(Qt::green).rgb());
}

TEST(ChartLabelBox, SitsAboveItsChartAndInsideTheHost) {
    BarFixture f;
    ChartLabelBox box(&f.host);
    EXPECT_EQ(box.owner(), nullptr);
    const ChartLabel label{{{QStringLiteral("1M: "), Qt::cyan}, {QStringLiteral("12"), Qt::white}}, {}};
    EXPECT_EQ(label.text(), "1M: 12");
    box.present(label, f.chart, f.chart->labelAnchor());
    EXPECT_TRUE(box.isVisible());
    EXPECT_EQ(box.owner(), f.chart);
    EXPECT_EQ(box.y(), 100 - 42);
    // The chart's middle is at 50 + 300 / 2 = 200 in the host; the tolerance of 1 covers integer
    // rounding of the centre.
    EXPECT_NEAR(box.geometry().center().x(), 200, 1);

    // Near an edge it moves inside the host; a wide text stays whole.
    const ChartLabel wide = ChartLabel::plain(QString(40, QLatin1Char('W')));
    // This anchor would put the box beyond the host's top left, so it is moved back to the origin.
    box.present(wide, f.chart, {0, -200});
    EXPECT_EQ(box.pos(), QPoint(0, 0));
    EXPECT_EQ(box.width(), box.sizeHint().width());
    // An empty label hides the box instead of showing an empty frame.
    box.present(ChartLabel::plain({}), f.chart, {0, 0});
    EXPECT_FALSE(box.isVisible());
    box.present(label, f.chart, f.chart->labelAnchor());
    box.dismiss();
    EXPECT_EQ(box.owner(), nullptr);
}

}  // namespace
