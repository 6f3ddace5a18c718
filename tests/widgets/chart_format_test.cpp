/*
 * Checks the axis steps and date and number texts of the charts, and the arc of the donut chart.
 * The format checks call plain functions with fixed locales, so the machine's own locale plays no
 * part. The donut check renders the widget into an image and probes single pixels on the arc, with
 * arcPainted() turning a fraction of a turn into a pixel.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QtMath>

#include <cmath>

#include "widgets/app_theme.h"
#include "widgets/chart_format.h"
#include "widgets/stat_donut_chart.h"

namespace {

TEST(ChartFormatTest, TicksAreNiceStepsThatReachTheMaximum) {
    struct Case {
        double maximum, step, top;
    };
    // The top is the first multiple of the step that reaches the maximum: 13 with steps of 5 gives
    // 15, 99,999 with steps of 20,000 gives 100,000. A maximum of 0 still gives 1, so the axis
    // never has zero height.
    for (const Case& c : {Case{7, 2, 8}, Case{13, 5, 15}, Case{10, 2, 10}, Case{1000, 200, 1000},
                          Case{99'999, 20'000, 100'000}, Case{1, 1, 1}, Case{0, 1, 1}, Case{3, 1, 3}}) {
        EXPECT_EQ(ChartFormat::niceStep(c.maximum), c.step) << c.maximum;
        EXPECT_EQ(ChartFormat::niceTop(c.maximum), c.top) << c.maximum;
        // 1, 2 or 5 times a power of ten.
        const double mantissa = c.step / std::pow(10.0, std::floor(std::log10(c.step)));
        // For 20,000 the logarithm is about 4.3, its floor 4, and 20,000 / 10^4 leaves 2.
        EXPECT_TRUE(mantissa == 1 || mantissa == 2 || mantissa == 5) << c.maximum;
        EXPECT_GE(ChartFormat::niceTop(c.maximum), c.maximum);
        // No axis gets more than five steps; 10 in steps of 2 just reaches that.
        EXPECT_LE(ChartFormat::niceTop(c.maximum) / c.step, 5);
    }
}

TEST(ChartFormatTest, MonthsDaysAndCountsFollowTheLocale) {
    const QDate date(2026, 12, 15);
    const QLocale en(QLocale::English, QLocale::UnitedStates), de(QLocale::German, QLocale::Germany),
        ja(QLocale::Japanese, QLocale::Japan);
    EXPECT_EQ(ChartFormat::shortMonth(12, en), QStringLiteral("Dec"));
    // Only the first three letters are compared, so a dot after the abbreviation does not matter
    // here.
    EXPECT_EQ(ChartFormat::shortMonth(12, de).left(3), QStringLiteral("Dez"));
    EXPECT_EQ(ChartFormat::shortMonth(12, ja), QStringLiteral("12月"));
    EXPECT_EQ(ChartFormat::shortMonthDay(date, en), QStringLiteral("Dec 15"));
    EXPECT_EQ(ChartFormat::shortMonthDay(date, de), QStringLiteral("15. Dez."));
    EXPECT_EQ(ChartFormat::shortMonthDay(date, ja), QStringLiteral("12月15日"));
    // The first day shown and each first of a month name the month; the others give the day.
    EXPECT_EQ(ChartFormat::dayTick(date, true, en), QStringLiteral("Dec 15"));
    EXPECT_EQ(ChartFormat::dayTick(date, false, en), QStringLiteral("15"));
    // The flag for the first day shown is false, yet the month is named because the day is the
    // first of its month.
    EXPECT_EQ(ChartFormat::dayTick(QDate(2027, 1, 1), false, de), QStringLiteral("1. Jan."));
    EXPECT_EQ(ChartFormat::count(100000, en), QStringLiteral("100,000"));
    EXPECT_EQ(ChartFormat::count(100000, de), QStringLiteral("100.000"));
    EXPECT_EQ(ChartFormat::count(999, en), QStringLiteral("999"));
    EXPECT_EQ(ChartFormat::count(-1234567, en), QStringLiteral("-1,234,567"));
}

// Whether the pixel on the percentage arc at `fraction` of a turn (clockwise from the top) is
// drawn in the primary colour.
bool arcPainted(const StatDonutChart& donut, const QImage& image, double fraction) {
    // Zero is at the top and y grows downwards, hence sine for x and minus cosine for y. A
    // fraction of 0.25 lands straight to the right of the centre.
    const double angle = fraction * 2 * M_PI;
    const double r = donut.percentArcRadius();
    const QPointF p(donut.width() / 2.0 + r * std::sin(angle), donut.height() / 2.0 - r * std::cos(angle));
    const QColor c = image.pixelColor(p.toPoint());
    const QColor primary = AppTheme::current().primary;
    // The summed difference of the three channels leaves room for smoothed edges while still
    // telling the primary colour from the grey sections.
    return std::abs(c.red() - primary.red()) + std::abs(c.green() - primary.green()) +
               std::abs(c.blue() - primary.blue()) < 60;
}

TEST(ChartFormatTest, DonutArcCoversItsPercentage) {
    // The theme is shared by the whole program, so it is set here; primary and surface would
    // otherwise depend on the test before.
    AppTheme::apply(false);
    for (int percent : {84, 25, 0, 100}) {
        StatDonutChart donut;
        donut.resize(240, 240);
        // 24 equal sections, as the focus clock has: they no longer stand for the figure.
        QList<DonutSection> sections;
        for (int h = 0; h < 24; ++h) sections << DonutSection{1, QColor(0x9E, 0x9E, 0x9E)};
        donut.setSections(sections);
        donut.setCentre(percent, QStringLiteral("Quality"), QString());
        // The checks are for the fully grown arc, whose fraction is the percentage itself.
        donut.setGrowProgress(1);
        EXPECT_DOUBLE_EQ(donut.percentArcFraction(), percent / 100.0);
        QImage image(donut.size(), QImage::Format_ARGB32);
        image.fill(AppTheme::current().surface);
        donut.render(&image);
        const double f = percent / 100.0;
        // The probes keep 0.03 of a turn away from the arc's end, where the edge is blurred. For
        // 84 the points 0.02 and 0.81 must be painted, 0.87 and 0.98 not. For 0 only the unpainted
        // probes run, for 100 only the painted ones.
        if (f >= 0.05) {
            EXPECT_TRUE(arcPainted(donut, image, 0.02)) << percent;
            EXPECT_TRUE(arcPainted(donut, image, f - 0.03)) << percent;
        }
        if (f <= 0.95) EXPECT_FALSE(arcPainted(donut, image, f + 0.03)) << percent;
        if (f <= 0.9) EXPECT_FALSE(arcPainted(donut, image, 0.98)) << percent;
    }
}

}  // namespace
