/*
 * Checks what the dashboard's panels show for known data: the focus clock, the mastery donut, the
 * trend card with its sign-in header, and the finished look in both themes. Most page tests fill
 * the view data by hand, so expected values can be worked out on paper; two seed cards and let the
 * page build its data itself. Loading keeps one order: drop the cache, serve the data, show or
 * reload, then finish the animations before measuring. The plain tests exercise donut geometry,
 * hit testing, the smooth curve and the dashed circle without a page. Session, nickname, avatar
 * cache and base address are shared by the process, so teardown clears them.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QVariantAnimation>

#include "screens/statistics_trend_card.h"
#include "services/auth_service.h"
#include "statistics_dashboard_fixture.h"
#include "statistics_state_access.h"
#include "support/image_server.h"
#include "widgets/app_theme.h"
#include "utils/api_client_factory.h"
#include "widgets/avatar_ring.h"
#include "widgets/color_alpha.h"
#include "widgets/chart_format.h"
#include "widgets/chart_label_box.h"
#include "widgets/heatmap_calendar.h"
#include "widgets/stat_donut_chart.h"
#include "widgets/stat_line_chart.h"

namespace {

// The coloured dots that open the labels; the tests use red for New and green for Young and Good.
const QString kRed = QStringLiteral("\U0001F534");
const QString kGreen = QStringLiteral("\U0001F7E2");

// Offset 0 is today and negative ones lie in the past. The daily maps are keyed by the exact first
// moment of a day, which startOfDay() gives even where a clock change removes midnight.
QDateTime dayAt(int offset) { return QDate::currentDate().addDays(offset).startOfDay(); }

// One hour in the shape hourlyAccuracy holds. Accuracy is a fraction from 0 to 1, and the counts
// are keyed by rating 0 to 3, where 0 is Again and 2 is Good. fromValue keeps the map's own type
// inside the variant.
QVariantMap hour(qint64 total, int dominant, double accuracy, QMap<qint64, qint64> counts) {
    return {{"total", total}, {"accuracy", accuracy}, {"dominantRating", dominant},
            {"ratingCounts", QVariant::fromValue(counts)}};
}

QMap<int, QVariantMap> quietHours() {
    QMap<int, QVariantMap> hours;
    // Hours without reviews still get an entry, with a total of 0 and -1 for no dominant rating,
    // so all 24 keys exist.
    for (int h = 0; h < 24; ++h) hours[h] = hour(0, -1, 0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}});
    return hours;
}

// 14 days ending today with the given new, recall and seconds per day (missing ones are 0).
StatisticsViewDataPtr trendData(QList<qint64> newCounts, QList<qint64> recall, QList<qint64> seconds) {
    auto data = std::make_shared<StatisticsViewData>();
    // Index 0 is 13 days ago and index 13 is today. With new counts {1, 2, 9} and recall {3, 4},
    // the third day has 9 new and 0 recalled, since QList::value gives 0 past the end.
    for (int i = 0; i < 14; ++i) {
        const QDateTime day = dayAt(i - 13);
        data->dailyNew[day] = newCounts.value(i);
        data->dailyRecall[day] = recall.value(i);
        data->dailyDuration[day] = seconds.value(i);
    }
    data->hourlyAccuracy = quietHours();
    data->streak = 4;
    return data;
}

QByteArray pngBytes() {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer has no file suffix to tell it from.
    image.save(&buffer, "PNG");
    return bytes;
}

class DashboardPanelsTest : public DashboardTest {
protected:
    void TearDown() override {
        // These are statics that would carry over into the next test, where a leftover session
        // would show the signed-in header.
        AuthService::setSessionToken(std::nullopt);
        AuthService::setUserNickname(std::nullopt);
        AvatarRing::clearCacheForTesting();
        ApiClientFactory::setBaseUrlForTesting({});
        DashboardTest::TearDown();
    }
    StatisticsScreen& showData(StatisticsViewDataPtr data, QSize size = {1280, 1000}) {
        // The cache goes first, or the page could show the data of an earlier load instead of what
        // is served here.
        cache->invalidate();
        serve(std::move(data));
        show(size);
        settle();
        return *screen;
    }
    // Ends the growth of both donuts and the reveal of the line chart. The heatmap's fade and the
    // entrance controller are not touched; a test that needs those finished does it itself.
    void settle() {
        for (StatDonutChart* donut : {page().masteryDonut, page().focusClock}) donut->finishGrowIn();
        chart()->finishAnimations();
        frame();
    }
    // Loads `data` again in the shown dashboard.
    void reloadWith(StatisticsViewDataPtr data) {
        // Unlike showData() this does not settle, so a test can look at the reveal while it is
        // still running. Tests that need the final drawing call finishAnimations() afterwards.
        cache->invalidate();
        serve(std::move(data));
        StatisticsScreenStateTestAccess(state()).loadStatistics();
        frame();
    }
    void waitForData() {
        // Waits up to 250 x 20 ms, or 5 s. It returns quietly when nothing came, so the caller has
        // to check viewData().
        for (int i = 0; i < 250 && !state().viewData(); ++i) QTest::qWait(20);
        frame();
    }
    StatTrendCard* card() { return page().trendBody; }
    StatLineChart* chart() { return card()->chart(); }
    QString shownLabel() {
        ChartLabelBox* box = page().labelBox;
        return box->isVisible() ? box->label().text() : QString();
    }
    QStringList rightLabels() {
        QStringList out;
        // The line at zero carries an icon instead of a number, so its label is taken as empty.
        for (const qreal v : chart()->gridValues()) out << (v == 0 ? QString() : chart()->rightAxis().label(v));
        return out;
    }
};

TEST_F(DashboardPanelsTest, FocusClockColoursHoursAndNamesTheirQuality) {
    auto data = std::make_shared<StatisticsViewData>(*trendData({1}, {1}, {}));
    QMap<int, QVariantMap> hours = quietHours();
    // A tie of Again and Good: the lower rating wins and is red.
    hours[3] = hour(4, 0, 0.5, {{0, 2}, {1, 0}, {2, 2}, {3, 0}});
    // 15 Good and 2 of the highest rating make 17 of 20, hence 0.85 and the 85% in the label.
    hours[23] = hour(20, 2, 0.85, {{0, 3}, {1, 0}, {2, 15}, {3, 2}});
    // Rating 9 does not exist. Such an hour must get the neutral grey and a label with two dashes,
    // even though it has reviews.
    hours[7] = hour(3, 9, 0.0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}});
    // The centre of the clock reads the current hour, so that one needs known data. It may fall on
    // an hour filled above and replace it, which is why checks on fixed hours are skipped when
    // they match.
    const int now = QTime::currentTime().hour();
    hours[now] = hour(3, 2, 2.0 / 3.0, {{0, 1}, {1, 0}, {2, 2}, {3, 0}});
    data->hourlyAccuracy = hours;
    showData(data);

    StatDonutChart* clock = page().focusClock;
    ASSERT_EQ(clock->sections().size(), 24);
    if (now != 3) EXPECT_EQ(clock->sections()[3].color, QColor(0xF44336));
    if (now != 7) EXPECT_EQ(clock->sections()[7].color, QColor(0xE0E0E0));
    // Hour 12 has no reviews, so its section stays at 12% opacity.
    if (now != 12) EXPECT_NEAR(clock->sections()[12].color.alphaF(), 0.12, 0.001);
    // 2 good of 3: the centre drops the fraction, the label rounds.
    EXPECT_EQ(clock->percent(), 66);
    // Only the end is compared, as the hours at the front depend on when the test runs.
    EXPECT_EQ(StatisticsScreenState::buildFocusLabel(hours, now).right(3), QStringLiteral("67%"));
    if (now != 23) {
        // The last hour of the day ends at 00:00, not at 24:00.
        EXPECT_EQ(StatisticsScreenState::buildFocusLabel(hours, 23), "23:00-00:00  " + kGreen + " Good  85%");
    }
    if (now != 7) {
        EXPECT_EQ(StatisticsScreenState::buildFocusLabel(hours, 7), QString::fromUtf8("07:00-08:00  ⚪ --  0%"));
    }
    EXPECT_EQ(StatisticsScreenState::buildFocusLabel(quietHours(), 23), QStringLiteral("23:00-00:00  -"));

    // Pointing at a section shows its label in the page's one label box.
    page().scroll->ensureWidgetVisible(clock, 0, 60);
    frame();
    const QPointF centre(clock->width() / 2.0, clock->height() / 2.0);
    // 8 px beyond the hole lies inside the coloured ring.
    const qreal radius = clock->donutGeometry().holeRadius + 8;
    // Hour 6 lies at three o'clock.
    QTest::mouseMove(clock, (centre + QPointF(radius, 7)).toPoint());
    frame();
    EXPECT_EQ(StatisticsScreenStateTestAccess(state()).touchedFocusHour(), 6);
    EXPECT_EQ(shownLabel(), StatisticsScreenState::buildFocusLabel(hours, 6));
    EXPECT_EQ(state().focusTooltipText(), shownLabel());
}

TEST_F(DashboardPanelsTest, EmptyClockIsFaintAndReadsZero) {
    // trendData() sets every hour quiet, so even the current hour has no accuracy to show.
    showData(trendData({1}, {}, {}));
    StatDonutChart* clock = page().focusClock;
    for (const DonutSection& section : clock->sections()) EXPECT_NEAR(section.color.alphaF(), 0.12, 0.001);
    EXPECT_EQ(clock->percent(), 0);
}

TEST_F(DashboardPanelsTest, MasteryDonutSlicesAndLabels) {
    // A slice with no cards still weighs 1 so that it can be seen and pointed at, while the
    // numbers use the true counts. For 100, 0, 120 and 180 the total is 400: young and mature make
    // 300, or 75%, and young alone is 30%. Without any cards all four weigh 1, the centre reads 0
    // and the label leaves out the share.
    struct Case {
        QMap<QString, qint64> mastery;
        QList<qreal> weights;
        int percent;
        int index;
        QString label;
    };
    const Case cases[] = {
        {{}, {1, 1, 1, 1}, 0, 0, kRed + " New: 0"},
        {{{"new", 100}, {"learning", 0}, {"young", 120}, {"mature", 180}},
         {100, 1, 120, 180},
         75,
         2,
         kGreen + " Young: 120 (30%)"},
        {{{"new", 100}, {"learning", 0}, {"young", 120}, {"mature", 180}},
         {100, 1, 120, 180},
         75,
         1,
         QString::fromUtf8("🟠 Learning: 0 (0%)")},
    };
    auto data = std::make_shared<StatisticsViewData>(*trendData({1}, {1}, {}));
    showData(data);
    for (const Case& c : cases) {
        // The panel is built directly from each set of counts; the page shown above only provides
        // a live state to call it on.
        StatDonutChart* donut = StatisticsScreenStateTestAccess(state()).buildMasteryPanel(c.mastery);
        QList<qreal> weights;
        for (const DonutSection& s : donut->sections()) weights << s.weight;
        EXPECT_EQ(weights, c.weights);
        EXPECT_EQ(donut->percent(), c.percent);
        EXPECT_EQ(StatisticsScreenState::buildMasteryLabel(c.mastery, c.index), c.label);
    }
}

TEST_F(DashboardPanelsTest, RelearningCardsCountAsMature) {
    // Through the real build: one card in each state and one relearning.
    QList<seed::Card> cards;
    // States and stabilities pair up by index. The two cards in state 2 differ only in stability:
    // 5 counts as young, 30 as mature. The last card, in state 3, counts as mature despite its
    // stability of 2.
    const int states[] = {0, 1, 2, 2, 3};
    const double stability[] = {0, 0.5, 5, 30, 2};
    for (int i = 0; i < 5; ++i) {
        seed::Card card;
        // Pads the number to 31 digits, so each id is unique and 32 characters long.
        card.id = QStringLiteral("m%1").arg(i, 31, 10, QLatin1Char('0'));
        card.state = states[i];
        card.stability = stability[i];
        card.reps = card.state == 0 ? 0 : 2;
        cards << card;
    }
    addCards(cards);
    reload();
    serve(nullptr);
    show({1280, 1000});
    waitForData();
    ASSERT_TRUE(state().viewData());
    const QMap<QString, qint64> m = state().viewData()->mastery;
    EXPECT_EQ(m.value("mature"), 2);
    EXPECT_EQ(m.value("young"), 1);
    // One young and two mature cards out of five are 60%.
    EXPECT_EQ(page().masteryDonut->percent(), 60);
}

TEST(DonutGeometryTest, RegularAndCompactSizes) {
    const DonutGeometry regular = DonutGeometry::forSpace(240, 240);
    EXPECT_FALSE(regular.compact);
    EXPECT_EQ(regular.side, 200);
    EXPECT_EQ(regular.ringWidth, 64);
    EXPECT_EQ(regular.holeRadius, 48);
    EXPECT_EQ(regular.percentFontSize, 20);
    EXPECT_EQ(regular.captionFontSize, 15);
    // The narrower way decides. Ring and hole are then fixed shares of the side: 0.37 x 123 =
    // 45.51 and 0.27 x 123 = 33.21.
    const DonutGeometry compact = DonutGeometry::forSpace(150, 300);
    EXPECT_TRUE(compact.compact);
    EXPECT_EQ(qRound(compact.side), 123);
    EXPECT_NEAR(compact.ringWidth, 0.37 * 123, 0.01);
    EXPECT_NEAR(compact.holeRadius, 0.27 * 123, 0.01);
    EXPECT_EQ(compact.percentFontSize, 14);
    EXPECT_EQ(compact.captionFontSize, 10);
    // The limits hold at the smallest sizes.
    const DonutGeometry tiny = DonutGeometry::forSpace(40, 40);
    // Plain shares of 40 px would give at most 14.8 and 10.8, so these two values are the lower
    // limits.
    EXPECT_EQ(tiny.ringWidth, 24);
    EXPECT_EQ(tiny.holeRadius, 18);
}

TEST(DonutChartTest, HalfGrownRingHitsOnlyTheFilledHalf) {
    StatDonutChart donut;
    donut.resize(240, 240);
    donut.setSections({{1, Qt::red}, {1, Qt::green}, {1, Qt::blue}, {1, Qt::yellow}});
    // Half growth squeezes all four equal sections into the first 180 degrees, 45 degrees each.
    // The point just above three o'clock lies at about 82 degrees and so belongs to section 1; at
    // full growth, with 90 degrees each, it would be in section 0.
    donut.setGrowProgress(0.5);
    const QPointF c(120, 120);
    // 20 px outside the hole's edge of 48, well within the ring.
    const qreal r = 48 + 20;
    EXPECT_EQ(donut.indexAt(c + QPointF(10, -r)), 0);  // just right of the top
    EXPECT_EQ(donut.indexAt(c + QPointF(r, -10)), 1);  // just above three o'clock
    EXPECT_EQ(donut.indexAt(c + QPointF(-r, 0)), -1);  // the unfilled half
    EXPECT_EQ(donut.indexAt(c + QPointF(-10, -r)), -1);
    EXPECT_EQ(donut.indexAt(c), -1);  // the hole
    donut.setGrowProgress(1);
    // Nine o'clock is 270 degrees, exactly where section 3 begins; a border belongs to the section
    // that starts there.
    EXPECT_EQ(donut.indexAt(c + QPointF(-r, 0)), 3);
}

TEST(SmoothCurveTest, StaysWithinTheRangeOfEveryStretch) {
    const QList<qreal> values{0, 10, 0, 0, 5};
    QList<QPointF> points;
    // Points are 50 px apart and one unit is 10 px, with y growing downwards: 10 lands at y 0, 5
    // at y 50 and 0 at y 100. An ordinary smooth curve would swing past the peak and below zero,
    // showing counts that do not exist.
    for (int i = 0; i < values.size(); ++i) points << QPointF(i * 50, 100 - values[i] * 10);
    const QPainterPath curve = smoothCurve(points);
    // Sample the curve: never below 0 (y 100) nor above 10 (y 0), flat between the two zeros.
    for (int k = 0; k <= 400; ++k) {
        // pointAtPercent goes by length along the path, so samples are not evenly spaced in x; the
        // stretch between the zeros is picked by its x instead.
        const QPointF p = curve.pointAtPercent(k / 400.0);
        EXPECT_GE(p.y(), -1e-6);
        EXPECT_LE(p.y(), 100 + 1e-6);
        if (p.x() > 100 && p.x() < 150) EXPECT_NEAR(p.y(), 100, 1e-6);
    }
}

// The painted runs met going once round the ring of radius `r` in `image` (a run crossing the
// starting angle counts once).
int runsAroundRing(const QImage& image, qreal r) {
    const QPointF centre(image.width() / 2.0, image.height() / 2.0);
    // One sample each tenth of a degree. At radius 68 that is over eight samples per pixel, so no
    // dash or gap is stepped over.
    constexpr int kSamples = 3600;
    QList<bool> painted;
    for (int i = 0; i < kSamples; ++i) {
        const qreal a = 2 * M_PI * i / kSamples;
        const QPointF at = centre + QPointF(r * std::cos(a), r * std::sin(a));
        const QPoint p(int(std::floor(at.x())), int(std::floor(at.y())));
        // Pixels at most half covered count as gap, which keeps soft edges from joining two
        // dashes.
        painted << (qAlpha(image.pixel(p)) > 128);
    }
    int runs = 0;
    // Counts each step from unpainted to painted. The index wraps round, so the first sample is
    // compared with the last and a dash across the start is not counted twice.
    for (int i = 0; i < kSamples; ++i) runs += painted[i] && !painted[(i + kSamples - 1) % kSamples];
    // A closed ring has no such step and would otherwise read as 0, the same as an empty one.
    if (runs == 0 && painted[0]) runs = 1;  // painted all round
    return runs;
}

TEST(DashedCircleTest, DashesFollowTheCircumference) {
    // Large enough to tell the dashes apart: a 4 px stroke at r = 68 takes floor(2 pi 68 / 6)
    // = 71 dashes of 4 px with 2 px gaps.
    const QSize size(140, 140);
    auto paintRing = [&](bool dashed) {
        QImage image(size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        if (dashed) {
            // The values after the colour are stroke width, dash length and gap.
            DashedCirclePainter{Qt::black, 4, 4, 2}.paint(painter, QSizeF(size));
        } else {
            painter.setPen(QPen(Qt::black, 4));
            // This rectangle has a radius of 68, so the 4 px stroke covers 66 to 70 and the
            // samples run along its middle, as for the dashed ring.
            painter.drawEllipse(QRectF(2, 2, 136, 136));
        }
        return image;
    };
    const QImage dashed = paintRing(true);
    EXPECT_EQ(runsAroundRing(dashed, 68), 71);
    // The centre and a point 40 px above it must be clear: the circle is a stroke without a fill.
    EXPECT_EQ(qAlpha(dashed.pixel(70, 70)), 0);
    EXPECT_EQ(qAlpha(dashed.pixel(70, 30)), 0);
    // The same check turns a solid ring down: it is one run.
    EXPECT_EQ(runsAroundRing(paintRing(false), 68), 1);
    // The 14-pixel legend mark still has its 6 dashes.
    QImage mark(14, 14, QImage::Format_ARGB32);
    mark.fill(Qt::transparent);
    QPainter painter(&mark);
    DashedCirclePainter{Qt::black, 2, 4, 2}.paint(painter, QSizeF(14, 14));
    painter.end();
    // At radius 6 the circumference is about 38 px, and 2 px gaps partly blur away under
    // antialiasing. Neighbouring dashes may then read as one, so fewer than 6 runs are accepted.
    EXPECT_GE(runsAroundRing(mark, 6), 4);
}

TEST_F(DashboardPanelsTest, TrendAxesAndDayLabels) {
    struct Case {
        const char* name;
        StatisticsViewDataPtr data;
        qreal yMax;
        QStringList left;
        QStringList right;
    };
    QList<qint64> forty(14, 0);
    forty[5] = 40;
    QList<qint64> seconds(14, 0);
    // The longest day, 1200 s, is level with the top tick of 40. Each tick of 10 therefore stands
    // for 300 s, which gives the right labels 5, 10, 15 and 20 minutes.
    seconds[2] = 1200;
    seconds[3] = 600;
    const Case cases[] = {
        {"small counts", trendData({1, 2, 9}, {3, 4}, {60}), 10.8, {"", "2", "4", "6", "8", "10"}, {}},
        {"no study time", trendData({1, 2, 9}, {3, 4}, {}), 10.8, {}, {"", "0s", "0s", "0s", "0s", "0s"}},
        // Ticks at 1, 2 or 5 times a power of ten, the top one reaching the largest count.
        {"E 40", trendData(forty, {}, seconds), 43.2, {"", "10", "20", "30", "40"},
         {"", "5m 0s", "10m 0s", "15m 0s", "20m 0s"}},
    };
    bool shown = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case opens the page and the later ones reload it in place. The void() gives
        // both branches the same type, since showData() returns a reference.
        shown ? reloadWith(c.data) : (showData(c.data), void());
        shown = true;
        chart()->finishAnimations();
        // In all three cases the axis ends at 1.08 times the top tick: 10.8 for 10 and 43.2 for
        // 40.
        EXPECT_NEAR(chart()->yMax(), c.yMax, 1e-9);
        QStringList left;
        for (const qreal v : chart()->gridValues()) left << (v == 0 ? QString() : chart()->leftAxis().label(v));
        // An empty list in a case means that side is not checked.
        if (!c.left.isEmpty()) EXPECT_EQ(left, c.left);
        if (!c.right.isEmpty()) EXPECT_EQ(rightLabels(), c.right);
        EXPECT_EQ(chart()->leftAxis().zeroIcon, QStringLiteral("hash"));
    }
    // E 40: a 600 s day is drawn at 20, the time line being the second series.
    const QRectF r = chart()->chartRect();
    EXPECT_NEAR(chart()->pointAt(1, 3).y(), r.bottom() - r.height() * 20 / 43.2, 1e-6);
    // No study time: the time line lies on the axis.
    reloadWith(trendData({1, 2, 9}, {3, 4}, {}));
    chart()->finishAnimations();
    ASSERT_EQ(chart()->series().size(), 3);
    EXPECT_EQ(chart()->pointAt(1, 5).y(), r.bottom());

    // The day label, across the top of the card.
    auto data = std::make_shared<StatisticsViewData>(*trendData({}, {}, {}));
    // Two days ago is index 11 of the 14, the one touched below. Its 270 s read as 4m 30s.
    data->dailyNew[dayAt(-2)] = 5;
    data->dailyRecall[dayAt(-2)] = 12;
    data->dailyDuration[dayAt(-2)] = 270;
    reloadWith(data);
    chart()->finishAnimations();
    page().scroll->ensureWidgetVisible(chart(), 0, 80);
    frame();
    // 9 px to the side of the day still counts as touching it.
    QTest::mouseMove(chart(), QPointF(chart()->xAt(11) + 9, chart()->height() / 2.0).toPoint());
    frame();
    EXPECT_EQ(StatisticsScreenStateTestAccess(state()).touchedTrendIndex(), 11);
    EXPECT_EQ(shownLabel(), ChartFormat::shortMonthDay(dayAt(-2).date()) + "  New: 5  Recall: 12  Duration: 4m 30s");
    saveScreenshot(screen.get(), QStringLiteral("statistics_trend_label"));
    // 11 px away across is no longer a touch.
    QTest::mouseMove(chart(), QPointF(chart()->xAt(11) + (chart()->xAt(12) - chart()->xAt(11)) / 2, 40).toPoint());
    frame();
    EXPECT_EQ(shownLabel(), QString());
}

TEST_F(DashboardPanelsTest, NoDaysShowsNoData) {
    auto data = std::make_shared<StatisticsViewData>();
    // Only the clock gets its hours. The daily maps stay empty, and that makes the trend card show
    // its message in place of the chart.
    data->hourlyAccuracy = quietHours();
    showData(data);
    EXPECT_TRUE(card()->noData()->isVisible());
    EXPECT_EQ(card()->noData()->text(), QStringLiteral("No data"));
    EXPECT_FALSE(chart()->isVisible());
}

TEST_F(DashboardPanelsTest, RevealReplaysOnlyWhenTheTotalsChange) {
    showData(trendData({1, 2}, {3}, {60}));
    // The key joins the number of days with the totals of new cards, recalls and seconds: 14 days,
    // 1 + 2 = 3, 3 and 60.
    EXPECT_EQ(chart()->revealKey(), QStringLiteral("14-3-3-60"));
    EXPECT_EQ(chart()->revealFraction(), 1.0);
    reloadWith(trendData({1, 2}, {3}, {60}));
    // Equal totals give an equal key, so the chart stays fully revealed without any call to finish
    // it.
    EXPECT_EQ(chart()->revealFraction(), 1.0);
    reloadWith(trendData({1, 2}, {3, 1}, {60}));
    EXPECT_EQ(chart()->revealKey(), QStringLiteral("14-3-4-60"));
    // The recall total went from 3 to 4, so the reveal starts over. It is caught early because
    // reloadWith() does not finish animations.
    EXPECT_LT(chart()->revealFraction(), 0.5);
}

TEST_F(DashboardPanelsTest, HeaderFollowsTheSignIn) {
    ImageServer server;
    server.route("/a/1", ImageServer::Answer::ok("image/png", pngBytes()));
    // Pictures load only from the cloud service: here, the image server stands in for it.
    ApiClientFactory::setBaseUrlForTesting(QUrl(server.url(QString())));
    // The streak is 0 so that the header is also checked to show a zero rather than nothing.
    auto signedIn = [&](const QString& path) {
        auto data = std::make_shared<StatisticsViewData>(*trendData({1}, {2}, {30}));
        data->avatarUrl = server.url(path);
        data->streak = 0;
        return data;
    };
    // Signed out: the streak alone, even with an address in the data.
    showData(signedIn("/a/1"));
    EXPECT_FALSE(card()->nickname()->isVisible());
    EXPECT_FALSE(card()->avatar()->isVisible());
    EXPECT_EQ(card()->streak()->text(), QStringLiteral("0"));

    AuthService::setSessionToken(QStringLiteral("token"));
    // The spy is connected before the reload, or a quick load could finish unseen.
    QSignalSpy loaded(card()->avatar(), &AvatarRing::loadFinished);
    reloadWith(signedIn("/a/1"));
    EXPECT_TRUE(card()->nickname()->isVisible());
    // This test sets a session but no nickname, and the header must still show a name.
    EXPECT_EQ(card()->nickname()->text(), QStringLiteral("quibbet"));
    // The load may already have ended inside reloadWith(); waiting alone would then sit out the
    // time for a second signal.
    ASSERT_TRUE(loaded.count() > 0 || loaded.wait(5000));
    EXPECT_TRUE(loaded.first().first().toBool());
    EXPECT_FALSE(card()->avatar()->image().isNull());
    saveScreenshot(card(), QStringLiteral("statistics_trend_signed_in"));

    // The same address again is not fetched again; a 404 leaves the ring empty, once.
    reloadWith(signedIn("/a/1"));
    // One hit in all also shows that the signed-out page did not ask for the picture.
    EXPECT_EQ(server.hits("/a/1"), 1);
    reloadWith(signedIn("/a/missing"));
    ASSERT_TRUE(loaded.count() > 1 || loaded.wait(5000));
    EXPECT_FALSE(loaded.last().first().toBool());
    // A failed load must also remove the picture of the address before.
    EXPECT_TRUE(card()->avatar()->image().isNull());
    // Repainting, hovering and reloading are each a chance to ask again; the count below must stay
    // at 1.
    card()->avatar()->update();
    QTest::mouseMove(card()->avatar(), QPoint(30, 30));
    reloadWith(signedIn("/a/missing"));
    frame();
    EXPECT_EQ(server.hits("/a/missing"), 1);
}

TEST_F(DashboardPanelsTest, PlainModeSharesTheTimeAndRecallColour) {
    showData(trendData({1, 2}, {3}, {60}));
    AppSettings::instance().colorfulModeNotifier().setValue(false);
    frame();
    // The list is read after frame(), once the page has taken in the changed mode.
    const QList<LineSeries>& lines = chart()->series();
    ASSERT_EQ(lines.size(), 3);
    // With one colour for both lines, only dashes and width tell them apart.
    EXPECT_EQ(lines[1].color, lines[2].color);
    EXPECT_NE(lines[1].dashes, lines[2].dashes);
    EXPECT_NE(lines[1].width, lines[2].width);
}

TEST_F(DashboardPanelsTest, Screenshots) {
    seedYear();
    AuthService::setSessionToken(QStringLiteral("token"));
    AuthService::setUserNickname(QStringLiteral("Mika"));
    struct Shot {
        const char* name;
        QSize size;
        bool dark;
        bool colourful;
        const char* locale;
    };
    // Pixels are read below at each module's place in the window, so the heights must be enough to
    // show the whole page without scrolling.
    const Shot shots[] = {
        {"statistics_panels_wide_light", {1280, 1700}, false, true, "en"},
        {"statistics_panels_wide_dark", {1280, 1700}, true, true, "en"},
        {"statistics_panels_plain", {1280, 1700}, false, false, "en"},
        {"statistics_panels_narrow", {400, 2900}, false, true, "en"},
        {"statistics_panels_narrow_dark_ja", {480, 2900}, true, true, "ja"},
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        AppTheme::apply(shot.dark);
        AppSettings::instance().colorfulModeNotifier().setValue(shot.colourful);
        LocalizationScope::instance().setLocaleSetting(QString::fromLatin1(shot.locale));
        // The old page goes before the next is built, so each shot starts fresh under its own
        // theme, mode and language.
        screen.reset();
        serve(nullptr);
        cache->invalidate();
        show(shot.size);
        waitForData();
        finishAnimations();
        state().chartEntranceController()->setCurrentTime(1500);
        settle();
        // The charts come in after the first frame and grow in again when shown.
        frame();
        settle();
        // The heatmap's squares fade in column by column.
        QVariantAnimation* squaresIn = page().heatmapCalendar->fadeIn();
        squaresIn->setCurrentTime(squaresIn->duration());
        frame();
        if (QStringLiteral("statistics_panels_narrow") == QLatin1String(shot.name)) {
            EXPECT_TRUE(page().masteryDonut->donutGeometry().compact);
        }
        const QImage image(saveScreenshot(screen.get(), QString::fromLatin1(shot.name)));
        ASSERT_FALSE(image.isNull());
        // What must be drawn: every chart filled with its data, grown in, and in view.
        EXPECT_TRUE(page().placeholders.isEmpty() || !page().placeholders.first()->isVisible());
        EXPECT_EQ(page().forecastChart->bars().size(), 14);
        EXPECT_EQ(page().ratingChart->bars().size(), 14);
        EXPECT_FALSE(page().stabilityChart->bars().isEmpty());
        EXPECT_FALSE(page().difficultyChart->bars().isEmpty());
        EXPECT_EQ(page().focusClock->sections().size(), 24);
        EXPECT_EQ(page().masteryDonut->sections().size(), 4);
        for (StatDonutChart* donut : {page().masteryDonut, page().focusClock}) {
            EXPECT_DOUBLE_EQ(donut->growProgress(), 1.0);
            EXPECT_TRUE(donut->isVisible());
        }
        EXPECT_FALSE(page().trendBody->chart()->gridValues().isEmpty());
        const ColorRoles& roles = AppTheme::current();
        for (StatModule* module : {page().mastery, page().focus, page().stability, page().difficulty,
                                   page().forecast, page().heatmap, page().ratingTrend}) {
            ASSERT_TRUE(module && module->isVisible());
            // Its title reads on its tinted panel (the ratio the light theme once missed).
            const QLabel* title = module->titleLabel();
            const QString name = title ? title->text() : module->objectName();
            // Works out the panel's fill on its own, as the accent at 12% over the surface colour;
            // all contrasts below are measured against it.
            const QColor panel = AppTheme::over(withAlpha(module->accent(), 0.12), roles.surface);
            if (title) {
                // 4.5 to 1 is the WCAG minimum for text of normal size.
                EXPECT_GE(AppTheme::contrast(title->palette().color(QPalette::WindowText), panel), 4.5)
                    << name.toStdString();
            }
            // Widget positions are in logical pixels and the image in device pixels, so every
            // coordinate is scaled by this ratio before a pixel is read.
            const qreal dpr = image.devicePixelRatio();
            if (module == page().heatmap) {
                // Each day with reviews is drawn as a mark that reads on the panel (3:1).
                HeatmapCalendar* calendar = page().heatmapCalendar;
                // A contrast of 1 means equal lightness, so the calendar must be working with the
                // same panel colour as this test.
                EXPECT_GE(AppTheme::contrast(calendar->panelColor(), panel), 0.99);
                EXPECT_LE(AppTheme::contrast(calendar->panelColor(), panel), 1.01);
                int marked = 0;
                for (int c = 0; c < calendar->weeks(); ++c) {
                    for (int r = 0; r < HeatmapCalendar::kRows; ++r) {
                        const QDate day = calendar->dateAt(c, r);
                        // Days still to come and days whose colour is not fully opaque are left
                        // out, so only solid marks are measured.
                        if (day > calendar->today() || calendar->colorFor(day).alpha() < 255) continue;
                        ++marked;
                        const QPoint at = calendar->mapTo(screen.get(), calendar->squareRect(c, r).center().toPoint());
                        const QColor drawn = image.pixelColor(int(at.x() * dpr), int(at.y() * dpr));
                        // The first check shows that the square was really painted in its colour,
                        // the second that it stands out. Limits of 1.1 and 2.95 leave a little
                        // room for rounding around 1 and 3.
                        EXPECT_LT(AppTheme::contrast(drawn, calendar->colorFor(day)), 1.1) << day.toString().toStdString();
                        EXPECT_GE(AppTheme::contrast(drawn, panel), 2.95) << day.toString().toStdString();
                    }
                }
                // Requires on average one marked day per week, so the checks above cannot pass by
                // having skipped every square.
                EXPECT_GE(marked, calendar->weeks()) << name.toStdString();
                continue;
            }
            // The chart area is not blank: the panel's middle holds more than its own fill.
            const QRect area(module->mapTo(screen.get(), QPoint(0, 0)), module->size());
            int differing = 0, total = 0;
            // Starts a quarter of the way down to stay below the title, keeps 8 px from the edges
            // and reads only every third pixel each way.
            for (int y = area.top() + area.height() / 4; y < area.bottom() - 8; y += 3) {
                for (int x = area.left() + 8; x < area.right() - 8; x += 3) {
                    const QColor c = image.pixelColor(int(x * dpr), int(y * dpr));
                    ++total;
                    // A contrast above 1.3 counts as something drawn; faint shading of the panel
                    // does not.
                    differing += AppTheme::contrast(c, panel) > 1.3;
                }
            }
            // More than 2% of the samples must differ: out of 6000, at least 121.
            EXPECT_GT(differing, total / 50) << name.toStdString();
        }
    }
    // The mode lives in a singleton that outlives this test, and one of the shots turned it off.
    AppSettings::instance().colorfulModeNotifier().setValue(true);
}

}  // namespace
