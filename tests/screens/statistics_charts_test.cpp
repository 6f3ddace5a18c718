/*
 * Tests the bar charts and summary cards of the statistics dashboard: their scales, colours and
 * day labels, and the one label box they share. Data is either prepared by hand and served to the
 * screen or computed by it from a seeded profile. showCharts loads it and takes the bars to full
 * height, pointAt moves the pointer over a bar, and the tests then read the chart, the label box
 * and the screen's state. These must agree, since touching one chart has to clear the selection in
 * another.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "statistics_dashboard_fixture.h"
#include "statistics_state_access.h"
#include "widgets/chart_format.h"
#include "widgets/chart_label_box.h"
#include "widgets/stat_chart.h"

namespace {

// The marks before the new and the recall count in a forecast label.
const QString kBlueDot = QStringLiteral("\U0001F535");
const QString kGreenDot = QStringLiteral("\U0001F7E2");

// The first moment of that day, which is not 00:00 in zones whose clocks skip midnight. It serves
// as the key of dailyRating.
QDateTime dayAt(int offset) { return QDate::currentDate().addDays(offset).startOfDay(); }

// Stability 5, 12, 0, 3, 0, 1; difficulty 1 to 5 cards under "2" to "6" and 7 under "10";
// a forecast with 6 reviews today and 3 new with 20 reviews on day 4; one rated day two days ago.
StatisticsViewDataPtr chartData() {
    auto data = std::make_shared<StatisticsViewData>();
    // The positions read New, 1M, 2M, 3M, 6M and 12M+, so the 12 belongs to "1M".
    data->fsrsStats.stabilityBuckets = {5, 12, 0, 3, 0, 1};
    // Index i is shown as i + 1: the 3 at index 3 gives "4: 3", the 7 at index 9 gives "10: 7".
    data->fsrsStats.difficultyCounts = {0, 1, 2, 3, 4, 5, 0, 0, 0, 7};
    QList<qint64> newCards(14, 0), reviewCards(14, 0);
    newCards[4] = 3;
    reviewCards[4] = 20;
    reviewCards[0] = 6;
    data->futurePlan = {{QStringLiteral("newCards"), newCards}, {QStringLiteral("reviewCards"), reviewCards}};
    // All 14 days get an entry, most of them zero. The chart puts day -13 at position 0, so the
    // day set next, -2, is bar 11.
    for (int i = -13; i <= 0; ++i) data->dailyRating[dayAt(i)] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    data->dailyRating[dayAt(-2)] = {{0, 2}, {1, 5}, {2, 30}, {3, 8}};
    return data;
}

class DashboardChartsTest : public DashboardTest {
protected:
    // The cache is emptied before the data is served, so that the screen cannot show an earlier
    // load. Growing to 1.0 skips the entrance animation, during which bars are still short. Null
    // data makes the screen compute its own from the profile, and the caller then has to wait for
    // it.
    StatisticsScreen& showCharts(StatisticsViewDataPtr data, QSize size = {1280, 900}) {
        cache->invalidate();
        serve(std::move(data));
        show(size);
        growCharts(1.0);
        return *screen;
    }
    // Sets the entrance animation to a point of its 1500 ms: 0.5 stands for 750 ms and half-high
    // bars.
    void growCharts(qreal progress) {
        state().chartEntranceController()->setCurrentTime(int(progress * 1500));
        frame();
    }
    // Looked up anew on each call, because tests drop the screen and build another, which would
    // leave a stored chart pointer dangling.
    StatBarChart* stability() { return page().stabilityChart; }
    StatBarChart* difficulty() { return page().difficultyChart; }
    StatBarChart* forecast() { return page().forecastChart; }
    StatBarChart* rating() { return page().ratingChart; }

    // Scrolls the chart into view, where the pointer can reach it.
    void reveal(StatBarChart* chart) {
        // The margin of 60 leaves room above the chart for the label, which sits 42 above its top.
        page().scroll->ensureWidgetVisible(chart, 0, 60);
        frame();
    }
    void pointAt(StatBarChart* chart, int bar) {
        reveal(chart);
        const QRectF rect = chart->barRect(bar);
        // Over the bar, or over the empty slot of a position without one.
        const QPointF at = rect.isEmpty()
                               ? QPointF(chart->positionCentre(bar), chart->plotRect().bottom() - 20)
                               : rect.center();
        QTest::mouseMove(chart, at.toPoint());
        frame();
    }
    // A hidden box counts as no label, whatever text it may still hold.
    QString shownLabel() {
        ChartLabelBox* box = page().labelBox;
        return box->isVisible() ? box->label().text() : QString();
    }
};

TEST_F(DashboardChartsTest, ForecastDaysAreCalendarDaysAcrossTheAutumnClockChange) {
    // Set before any date is turned into milliseconds below, since that conversion uses the local
    // zone.
    seed::ScopedTimeZone berlin("Europe/Berlin");
    // Saturday 24 October 2026 at noon, from the program's clock: that night the clocks go
    // back an hour, so Sunday lasts 25 hours.
    const QDate saturday(2026, 10, 24);
    setNow(QDateTime(saturday, QTime(12, 0)).toMSecsSinceEpoch());
    // The ratings in this data hang on the real date, but the forecast is a plain list by
    // position, so it follows the clock set above.
    showCharts(chartData());
    QStringList labels, expected;
    for (int i = 0; i < 14; ++i) {
        labels << forecast()->labelBand().labelFor(i);
        // Counted in hours it would go wrong: 48 hours after Saturday's midnight it is still
        // Sunday, 23:00, and "25" would appear twice. Calendar days give 26.
        expected << ChartFormat::dayTick(saturday.addDays(i), i == 0);
    }
    EXPECT_EQ(labels, expected);
    // Written out, so that a mistake in dayTick, which both lists above may share, is noticed.
    EXPECT_EQ(labels.mid(0, 4), (QStringList{"Oct 24", "25", "26", "27"}));
}

TEST_F(DashboardChartsTest, LabelsFollowThePointerOneAtATime) {
    showCharts(chartData());
    struct Case {
        StatBarChart* chart;
        int bar;
        QString label;
    };
    // The bars are positions, not days: the rating two days ago is 13 - 2 = 11, while the forecast
    // counts from today, so day 4 is bar 4.
    const Case cases[] = {
        {forecast(), 4, ChartFormat::shortMonthDay(dayAt(4).date()) + "  " + kBlueDot + "New:3  " + kGreenDot + "Recall:20"},
        {rating(), 11, ChartFormat::shortMonthDay(dayAt(-2).date()) + QString::fromUtf8("  🔴2  🟠5  🟢30  🔵8")},
        {stability(), 1, "1M: 12"},
        {difficulty(), 9, "10: 7"},
        {stability(), 5, "12M+: 1"},
    };
    ChartLabelBox* box = page().labelBox;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        pointAt(c.chart, c.bar);
        EXPECT_EQ(shownLabel(), c.label);
        EXPECT_EQ(box->owner(), c.chart);
        EXPECT_EQ(c.chart->touchedIndex(), c.bar);
        // 42 above the chart's top, centred on it, inside the page.
        const QRect chartRect(c.chart->mapTo(page().content, QPoint(0, 0)), c.chart->size());
        EXPECT_EQ(box->y(), chartRect.top() - 42);
        EXPECT_NEAR(box->geometry().center().x(), chartRect.center().x(), 1);
        EXPECT_TRUE(page().content->rect().contains(box->geometry()));
    }
    // The colon and the bucket take the bar's colour, the count is white.
    pointAt(stability(), 1);
    ASSERT_EQ(box->label().runs.size(), 2);
    EXPECT_EQ(box->label().runs[0].color, stability()->bars()[1].segments[0].fill.bottom);
    EXPECT_EQ(box->label().runs[1].color, QColor(Qt::white));

    // Moving on to another chart replaces the label and the other selection.
    pointAt(difficulty(), 3);
    EXPECT_EQ(shownLabel(), "4: 3");
    // Both the screen's state and the chart keep the touched bar, and both must be cleared when
    // the pointer goes to another chart.
    EXPECT_EQ(StatisticsScreenStateTestAccess(state()).touchedStabilityIndex(), -1);
    EXPECT_EQ(stability()->touchedIndex(), -1);
    pointAt(forecast(), 4);
    pointAt(rating(), 11);
    EXPECT_EQ(StatisticsScreenStateTestAccess(state()).touchedForecastIndex(), -1);
    EXPECT_EQ(box->owner(), rating());

    // A day without a bar shows nothing.
    pointAt(forecast(), 1);
    EXPECT_EQ(StatisticsScreenStateTestAccess(state()).touchedForecastIndex(), -1);
    EXPECT_EQ(shownLabel(), "");
    // Position 3 is ten days ago, which has an entry with four zeros but no bar.
    pointAt(rating(), 3);
    EXPECT_EQ(shownLabel(), "");

    // Half grown: half high, the label already gives the whole count.
    const qreal full = stability()->barRect(1).height();
    growCharts(0.5);
    EXPECT_NEAR(stability()->barRect(1).height(), full / 2, 0.01);
    pointAt(stability(), 1);
    EXPECT_EQ(shownLabel(), "1M: 12");

    // The end of a long press clears every label.
    ManualTimers longPress;
    // Read while the bars are half grown, so that the point lies on the bar as it is drawn now.
    const QPoint onBar = stability()->barRect(1).center().toPoint();
    QTest::mousePress(stability(), Qt::LeftButton, {}, onBar);
    longPress.advance(StatChart::kLongPressMs);
    QTest::mouseRelease(stability(), Qt::LeftButton, {}, onBar);
    frame();
    EXPECT_EQ(shownLabel(), "");
    EXPECT_EQ(StatisticsScreenStateTestAccess(state()).touchedStabilityIndex(), -1);
}

TEST_F(DashboardChartsTest, ScalesAndColours) {
    // With colourful mode off, the stability module takes the theme's primary colour, which the
    // checks below count on.
    AppSettings::instance().colorfulModeNotifier().setValue(false);
    // Nothing reviewed: zero bars on a 0 to 1 axis, every label still there.
    auto empty = std::make_shared<StatisticsViewData>();
    empty->fsrsStats = {QList<qint64>(6, 0), QList<qint64>(10, 0)};
    empty->futurePlan = {{QStringLiteral("newCards"), QList<qint64>(14, 0)},
                         {QStringLiteral("reviewCards"), QList<qint64>(14, 0)}};
    for (int i = -13; i <= 0; ++i) empty->dailyRating[dayAt(i)] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    showCharts(empty);
    for (StatBarChart* chart : {stability(), difficulty(), forecast(), rating()}) {
        SCOPED_TRACE(chart->objectName().toStdString());
        // A scale running up to the highest count would have no height here; the axis stops at 1
        // instead.
        EXPECT_EQ(chart->yMax(), 1.0);
        QStringList labels;
        for (int i = 0; i < chart->positionCount(); ++i) {
            EXPECT_TRUE(chart->barRect(i).isEmpty());
            labels << chart->labelBand().labelFor(i);
        }
        EXPECT_FALSE(labels.contains(QString()));
    }
    EXPECT_EQ(rating()->positionCount(), 14);
    EXPECT_EQ(forecast()->labelBand().labelFor(1), ChartFormat::dayTick(dayAt(1).date(), false));
    EXPECT_EQ(forecast()->labelBand().labelFor(0), ChartFormat::shortMonthDay(dayAt(0).date()));
    QStringList stabilityLabels;
    for (int i = 0; i < 6; ++i) stabilityLabels << stability()->labelBand().labelFor(i);
    EXPECT_EQ(stabilityLabels, (QStringList{"New", "1M", "2M", "3M", "6M", "12M+"}));
    EXPECT_EQ(difficulty()->labelBand().labelFor(9), "10");
    // The old screen goes before the next data is served; showCharts then builds a new one.
    screen.reset();

    // One rating in 14 days: the axis runs to 1.15 and the bar is one high.
    auto data = std::const_pointer_cast<StatisticsViewData>(chartData());
    for (auto& counts : data->dailyRating) counts = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    // Day -5 is position 13 - 5 = 8, and rating 1 is the second segment of the bar.
    data->dailyRating[dayAt(-5)][1] = 1;
    showCharts(data);
    EXPECT_DOUBLE_EQ(rating()->yMax(), 1.15);
    EXPECT_NEAR(rating()->barRect(8).height(), rating()->plotRect().height() / 1.15, 0.01);
    EXPECT_EQ(rating()->bars()[8].segments[1].fill.bottom, QColor(0xFFA726));
    // Day 4 stacks 3 new and 20 recall cards to 23, the highest bar, so the axis runs to 27.6.
    EXPECT_DOUBLE_EQ(forecast()->yMax(), 1.2 * 23);
    EXPECT_DOUBLE_EQ(stability()->yMax(), 13);

    // Stability bars darken from a light shade to the module's accent; the light end still
    // stands out from the panel as a chart mark must (lightness 0.85 would vanish on it).
    const QColor accent = page().stability->accent();
    EXPECT_EQ(accent, AppTheme::current().primary);
    const QColor lightEnd = stability()->bars().first().segments[0].fill.bottom;
    // The background the bars really stand on: their light end at 12 percent over the surface
    // colour.
    const QColor panel = AppTheme::over(StatColors::withAlpha(lightEnd, 0.12), AppTheme::current().surface);
    EXPECT_GE(AppTheme::contrast(lightEnd, panel), AppTheme::kLargeContrast);
    EXPECT_GT(lightEnd.toHsl().lightnessF(), accent.toHsl().lightnessF());
    // rgb() leaves the opacity out, so only the colour itself is compared.
    EXPECT_EQ(stability()->bars().last().segments[0].fill.bottom.rgb(), accent.rgb());
    EXPECT_NEAR(stability()->bars()[1].segments[0].fill.top.toHsl().lightnessF(),
                stability()->bars()[1].segments[0].fill.bottom.toHsl().lightnessF() + 0.15, 0.01);

    // The touched bar keeps the highlight until another chart shows its label.
    const BarFill own = stability()->drawnFill(3);
    pointAt(stability(), 3);
    const BarFill highlight = stability()->drawnFill(3);
    EXPECT_NE(highlight, own);
    EXPECT_EQ(highlight.bottom.rgb(), StatColors::lighten(StatColors::withAlpha(accent, 0.9), 0.15).rgb());
    pointAt(forecast(), 0);
    EXPECT_EQ(stability()->drawnFill(3), own);
}

TEST_F(DashboardChartsTest, SummaryCardsFromTheProfile) {
    const qint64 midnight = QDate::currentDate().startOfDay().toMSecsSinceEpoch();
    // Two days after today's midnight, past the end of today even if it lasts 25 hours. Cards a, b
    // and c are thus not upcoming, and only "due" is.
    const qint64 tomorrow = midnight + 2 * kDayMs;
    addCards({{QStringLiteral("a"), seed::Card{}.groupId, 2, 3, tomorrow},
              {QStringLiteral("b"), seed::Card{}.groupId, 2, 1, tomorrow},
              {QStringLiteral("c"), seed::Card{}.groupId, 2, 1, tomorrow},
              {QStringLiteral("due"), seed::Card{}.groupId, 0, 0, midnight - kDayMs}});
    // Card a rated three times today, b once; c five days ago.
    addLogs({{QStringLiteral("a"), midnight + 60'000, 2, true, 10},
             {QStringLiteral("a"), midnight + 120'000, 0, false, 20},
             {QStringLiteral("a"), midnight + 180'000, 2, false, 30},
             {QStringLiteral("b"), midnight + 240'000, 3, false, 15},
             {QStringLiteral("c"), midnight - 5 * kDayMs, 2, false, 25}});
    reload();
    showCharts(nullptr, {480, 900});
    // The figures are computed in the background, so this waits for up to about a second.
    for (int i = 0; i < 50 && !state().viewData(); ++i) QTest::qWait(20);
    ASSERT_NE(state().viewData(), nullptr);
    frame();
    const StatSummaryCard* today = page().todayBody;
    EXPECT_EQ(today->labels(), (QStringList{"Today completed", "Today upcoming", "Today average"}));
    EXPECT_EQ(today->figures(), (QList<StatFigure>{{"2", "New 1", "Recall 1"},  // a counts once
                                                   {"1", "New 1", "Recall 0"},
                                                   {"37.5s", "", "/card"}}));  // 75 s over 2 cards
    const StatSummaryCard* achievement = page().achievementBody;
    EXPECT_EQ(achievement->labels(),
              (QStringList{"Lifetime reviews", "Lifetime duration", "Lifetime average"}));
    // All five logs count here, 100 s is 1m 40s, and the average divides by the logs: 100 / 5 =
    // 20.0.
    EXPECT_EQ(achievement->figures(),
              (QList<StatFigure>{{"5", "", ""}, {"1m 40s", "", ""}, {"20.0s", "", "/card"}}));
    EXPECT_EQ(today->accent(), page().todayModule->accent());
    screen.reset();

    // Nothing ever reviewed.
    showCharts(plans({}), {480, 900});
    EXPECT_EQ(
        page().todayBody->figures(),
        (QList<StatFigure>{{"0", "New 0", "Recall 0"}, {"0", "New 0", "Recall 0"}, {"0s", "", "/card"}}));
    EXPECT_EQ(page().achievementBody->figures(),
              (QList<StatFigure>{{"0", "", ""}, {"0s", "", ""}, {"0s", "", "/card"}}));
    screen.reset();

    // A nine-digit lifetime shrinks to its column instead of being cut.
    auto big = std::make_shared<StatisticsViewData>();
    big->totalReview = 123'456'789;
    big->totalDuration = 987'654'321;
    showCharts(big, {480, 900});
    const StatSummaryCard* card = page().achievementBody;
    EXPECT_LT(card->figureScale(0), 1.0);
    // The tolerance of 0.01 only absorbs rounding in the scaling.
    for (int c = 0; c < 3; ++c) EXPECT_LE(card->drawnFigureWidth(c), card->columnWidth() + 0.01) << c;
    // The number stays complete: smaller, but neither shortened nor grouped.
    EXPECT_EQ(card->figures()[0].figure, "123456789");
    saveScreenshot(page().content, QStringLiteral("statistics_summary_big_narrow"));
}

TEST_F(DashboardChartsTest, PointerAcrossTheSeededChartsWithScreenshots) {
    seedYear();
    struct Case {
        const char* name;
        bool dark;
        int width;
        const char* locale;
        // An index into the list of charts built below, in the order given here.
        int chart;  // stability, difficulty, forecast, rating
        int bar;
    };
    const Case cases[] = {
        {"statistics_forecast_label_wide", false, 1280, "en", 2, 3},
        {"statistics_stability_label_narrow", true, 480, "en", 0, 5},
        {"statistics_rating_label_ja", false, 1280, "ja", 3, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppTheme::apply(c.dark);
        LocalizationScope::instance().setLocaleSetting(QString::fromLatin1(c.locale));
        // Comes after the theme and language are set and before the screen is shown, so that
        // nothing from the previous case is reused.
        cache->invalidate();
        serve(nullptr);
        show({c.width, 900});
        for (int i = 0; i < 50 && !state().viewData(); ++i) QTest::qWait(20);
        ASSERT_NE(state().viewData(), nullptr);
        finishAnimations();
        growCharts(1.0);

        // Across every chart: at most one label, always the chart's under the pointer.
        for (StatBarChart* chart : {stability(), difficulty(), forecast(), rating()}) {
            reveal(chart);
            for (int x = 0; x < chart->width(); x += 3) {
                QTest::mouseMove(chart, QPoint(x, int(chart->plotRect().bottom()) - 3));
                const int touched = chart->touchedIndex();
                // The position found by calculation and the one the pointer selected must agree,
                // and the label has to follow the move at once, without a frame() in between.
                ASSERT_EQ(chart->indexAt(QPointF(x, chart->plotRect().bottom() - 3)), touched);
                ASSERT_EQ(page().labelBox->isVisible(), touched >= 0);
                if (touched >= 0) ASSERT_EQ(page().labelBox->owner(), chart);
            }
        }
        StatBarChart* chart = QList<StatBarChart*>{stability(), difficulty(), forecast(), rating()}[c.chart];
        // On an empty slot pointAt would still move the pointer but no label would come, so the
        // seeded data must have a bar here.
        ASSERT_FALSE(chart->barRect(c.bar).isEmpty());
        pointAt(chart, c.bar);
        ASSERT_TRUE(page().labelBox->isVisible());
        EXPECT_TRUE(page().content->rect().contains(page().labelBox->geometry()));
        saveScreenshot(page().content, QString::fromLatin1(c.name));
        // The next case changes theme and language first, and then shows a new screen.
        screen.reset();
    }
}

}  // namespace
