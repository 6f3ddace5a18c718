/*
 * Tests the review heatmap, a grid of squares with one column per week and one square per day,
 * ending with today at the bottom right. The fixture fixes the clock, builds a calendar of a given
 * width from two maps (reviews and seconds, keyed by date and time) and points at squares with
 * synthetic mouse events. The tests then read back dates, colours, the hovered day and its label.
 * Theme, locale and clock are shared by the whole process, so they must be set before the calendar
 * or the expected values that depend on them are made.
 */
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QTest>

#include "services/profile_seed.h"
#include "support/widget_fixture.h"
#include "utils/clock.h"
#include "widgets/app_theme.h"
#include "widgets/color_alpha.h"
#include "widgets/heatmap_calendar.h"

namespace {

using Counts = QMap<QDateTime, qint64>;

QDateTime midnight(int y, int m, int d) { return QDate(y, m, d).startOfDay(); }

// Owns the calendar under test and keeps today at 7 March 2026, a Saturday, unless a test sets
// another day.
class HeatmapCalendarTest : public WidgetTest {
protected:
    void SetUp() override {
        WidgetTest::SetUp();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        setToday(QDate(2026, 3, 7));
    }
    void TearDown() override {
        // The calendar is also a child of the window, which deletes its children. It has to go
        // first, or it would be deleted twice.
        calendar.reset();
        Clock::setForTesting({});
        WidgetTest::TearDown();
    }

    void setToday(QDate day, QTime time = QTime(15, 30)) {
        const qint64 ms = QDateTime(day, time).toMSecsSinceEpoch();
        // The time is captured by value, so the clock stands still for the test and the grid can't
        // move on at midnight.
        Clock::setForTesting([ms] { return ms; });
    }

    // Replaces any earlier calendar. The width decides how many of the 53 possible weeks fit, and
    // the events are processed so that the layout is settled before a test reads it.
    HeatmapCalendar& make(int width, const Counts& counts = {}, const Counts& durations = {}) {
        calendar = std::make_unique<HeatmapCalendar>(53, window.get());
        calendar->setGeometry(0, 0, width, calendar->height());
        calendar->setData(counts, durations);
        calendar->show();
        QCoreApplication::processEvents();
        return *calendar;
    }

    void moveTo(QPointF at) {
        // The event goes straight to the calendar and leaves the real pointer where it is, so the
        // position must be in the calendar's own coordinates.
        QMouseEvent move(QEvent::MouseMove, at, calendar->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(calendar.get(), &move);
    }

    // Points at the square of `day`; false when the grid does not show it.
    bool pointAt(QDate day) {
        // Searches by date instead of computing the square, so a test can name a day without
        // knowing how many columns fit.
        for (int c = 0; c < calendar->weeks(); ++c) {
            for (int r = 0; r < 7; ++r) {
                if (calendar->dateAt(c, r) != day) continue;
                moveTo(calendar->squareRect(c, r).center());
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<HeatmapCalendar> calendar;
};

TEST_F(HeatmapCalendarTest, ColumnsEndWithTodayAtTheBottom) {
    struct Case {
        int width;
        int weeks;
    };
    // 43 and 44 pixels lie on either side of the step from one column to two. At 1000 pixels the
    // limit of 53 given in make() is reached.
    for (const Case& c : {Case{400, 22}, Case{1000, 53}, Case{43, 1}, Case{44, 2}}) {
        SCOPED_TRACE(c.width);
        make(c.width);
        EXPECT_EQ(calendar->weeks(), c.weeks);
        EXPECT_EQ(calendar->dateAt(c.weeks - 1, 6), QDate(2026, 3, 7));
        // The grid holds 7 * weeks days including today, hence the minus one: 22 weeks make 154
        // squares, and the first is 153 days back, on 5 October 2025.
        EXPECT_EQ(calendar->dateAt(0, 0), QDate(2026, 3, 7).addDays(-(7 * c.weeks - 1)));
        // Centred in the view.
        EXPECT_NEAR(calendar->gridRect().center().x(), c.width / 2.0, 0.5);
    }
    // The top row is the weekday after today's.
    EXPECT_EQ(calendar->dateAt(0, 0).dayOfWeek(), QDate(2026, 3, 8).dayOfWeek());
}

TEST_F(HeatmapCalendarTest, ColoursAndLabels) {
    const ColorRoles& roles = AppTheme::current();
    // No data: every square at 8 % on-surface, pointing gives zeros.
    make(400);
    QColor faint = roles.onSurface;
    faint.setAlphaF(0.08f);
    for (int r = 0; r < 7; ++r) EXPECT_EQ(calendar->colorFor(calendar->dateAt(3, r)), faint);
    ASSERT_TRUE(pointAt(QDate(2026, 3, 1)));
    EXPECT_EQ(calendar->labelText(), "2026-03-01  reviews: 0  time: 0s");

    // Against a busiest day of 10: the primary colour's hue, darker with more reviews; the
    // busiest day at lightness 0.3, the light end darkened until it reads on the light panel.
    const Counts counts{{midnight(2026, 3, 1), 10}, {midnight(2026, 3, 2), 5}, {midnight(2026, 3, 3), 1},
                        {midnight(2026, 3, 4), 2},  {midnight(2026, 3, 5), 3}, {midnight(2026, 3, 6), 4}};
    // The seconds are picked around the changes of unit, and the label shows at most the two
    // largest ones: 90061 is one day, one hour, one minute and one second, and reads "1d 1h". 5
    // and 6 March have reviews but no time.
    const Counts durations{{midnight(2026, 3, 1), 59},
                           {midnight(2026, 3, 2), 60},
                           {midnight(2026, 3, 3), 3600},
                           {midnight(2026, 3, 4), 90061}};
    make(400, counts, durations);
    EXPECT_EQ(calendar->maxCount(), 10);
    struct Case {
        QDate day;
        QString label;
    };
    const Case cases[] = {
        {QDate(2026, 3, 1), "2026-03-01  reviews: 10  time: 59s"},
        {QDate(2026, 3, 2), "2026-03-02  reviews: 5  time: 1m 0s"},
        {QDate(2026, 3, 3), "2026-03-03  reviews: 1  time: 1h 0m"},
        {QDate(2026, 3, 4), "2026-03-04  reviews: 2  time: 1d 1h"},
    };
    const QColor primary = roles.primary.toHsl();
    EXPECT_NEAR(calendar->colorFor(cases[0].day).toHsl().lightnessF(), 0.30, 0.002);
    const auto lightnessOf = [&](QDate day) { return calendar->colorFor(day).toHsl().lightnessF(); };
    // Compares the days by falling number of reviews, 10, 5, 2 and 1, which is why 4 March comes
    // before 3 March.
    EXPECT_LT(lightnessOf(QDate(2026, 3, 1)), lightnessOf(QDate(2026, 3, 2)));
    EXPECT_LT(lightnessOf(QDate(2026, 3, 2)), lightnessOf(QDate(2026, 3, 4)));
    EXPECT_LT(lightnessOf(QDate(2026, 3, 4)), lightnessOf(QDate(2026, 3, 3)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        const QColor color = calendar->colorFor(c.day).toHsl();
        EXPECT_GE(AppTheme::contrast(color, calendar->panelColor()), AppTheme::kLargeContrast);
        EXPECT_NEAR(color.hslHueF(), primary.hslHueF(), 0.003);
        EXPECT_NEAR(color.hslSaturationF(), primary.hslSaturationF(), 0.01);
        ASSERT_TRUE(pointAt(c.day));
        EXPECT_EQ(calendar->hoveredDate(), c.day);
        EXPECT_EQ(calendar->labelText(), c.label);
    }

    // Below the seventh row (on the month labels) and right of the last column: unchanged.
    const QRectF grid = calendar->gridRect();
    // The loop above left the pointer on 4 March. Neither of these two points is on a square, so
    // that day must stay selected.
    moveTo({grid.left() + 5, grid.bottom() + 5});
    moveTo({grid.right() + 3, grid.top() + 5});
    EXPECT_EQ(calendar->hoveredDate(), QDate(2026, 3, 4));
    // The same maps again keep the day; leaving clears it.
    calendar->setData(counts, durations);
    // Handing over data is no reason to drop the selection, so a refresh doesn't take the label
    // away under the pointer.
    EXPECT_EQ(calendar->hoveredDate(), QDate(2026, 3, 4));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(calendar.get(), &leave);
    EXPECT_EQ(calendar->hoveredDate(), std::nullopt);
    EXPECT_EQ(calendar->labelText(), "");

    // A press selects like hovering, and its release keeps the day.
    const QPoint onToday = calendar->squareRect(calendar->weeks() - 1, 6).center().toPoint();
    // The leave event cleared the day, so it is the press that selects today here.
    QTest::mouseClick(calendar.get(), Qt::LeftButton, {}, onToday);
    EXPECT_EQ(calendar->hoveredDate(), QDate(2026, 3, 7));
}

// Every square with reviews reads as a chart mark (3:1) on the panel behind it, in both themes
// and on the tinted panels of the dashboard; more reviews keep a darker shade.
TEST_F(HeatmapCalendarTest, SquaresWithReviewsStandOutInBothThemes) {
    Counts counts;
    // The squares 1, 4, 9 up to 400 rise with the day, so a later day must be darker than the one
    // before, even among the low counts, which lie close together against a maximum of 400.
    for (int day = 1; day <= 20; ++day) counts.insert(midnight(2026, 2, day), day * day);
    for (bool dark : {false, true}) {
        // The theme is switched before the roles, the tints and the calendar are made, so that all
        // of them belong to the same theme.
        AppTheme::apply(dark);
        const ColorRoles& roles = AppTheme::current();
        const QColor tints[] = {Qt::transparent, roles.primary, QColor(0xFB, 0x8C, 0x00), QColor(0x43, 0xA0, 0x47),
                                QColor(0xE5, 0x39, 0x35)};
        for (const QColor& accent : tints) {
            SCOPED_TRACE((QStringLiteral("%1 on %2").arg(dark ? "dark" : "light", accent.name(QColor::HexArgb))).toStdString());
            make(1000, counts);
            // A transparent accent stands for no tint and is passed on as it is; giving it an
            // alpha of 0.12 would turn it into a real tint.
            calendar->setPanelTint(accent.alpha() ? withAlpha(accent, 0.12) : accent);
            const QColor panel = calendar->panelColor();
            // Lies above the highest possible lightness of 1, so the first day passes the
            // comparison and sets the real starting value.
            double previous = 2;
            for (int day = 1; day <= 20; ++day) {
                const QColor square = calendar->colorFor(QDate(2026, 2, day));
                EXPECT_GE(AppTheme::contrast(square, panel), AppTheme::kLargeContrast) << day;
                EXPECT_LT(square.toHsl().lightnessF(), previous) << day;
                EXPECT_NEAR(square.toHsl().hslHueF(), roles.primary.toHsl().hslHueF(), 0.01) << day;
                previous = square.toHsl().lightnessF();
            }
            // Days without reviews stay the faint grid.
            EXPECT_LT(AppTheme::contrast(calendar->colorFor(QDate(2026, 3, 2)), panel), 1.5);
        }
    }
}

TEST_F(HeatmapCalendarTest, TwoKeysOnOneDay) {
    // The square takes the later key's value; the label reads the midnight key.
    const QDate day(2026, 3, 5);
    // One day gets 2 at midnight and 8 at 18:00. The maximum is 8, not the sum of 10, and the
    // square has the lightness of a busiest day, while the label shows the 2 stored at midnight.
    make(400, {{day.startOfDay(), 2}, {QDateTime(day, QTime(18, 0)), 8}}, {{day.startOfDay(), 30}});
    EXPECT_EQ(calendar->maxCount(), 8);
    EXPECT_NEAR(calendar->colorFor(day).toHsl().lightnessF(), 0.3, 0.002);
    ASSERT_TRUE(pointAt(day));
    EXPECT_EQ(calendar->labelText(), "2026-03-05  reviews: 2  time: 30s");
    // New maps are normalised again.
    calendar->setData({{day.startOfDay(), 4}}, {});
    // The pointer hasn't moved since, so the label of the hovered day has to follow the new maps
    // by itself. The time falls to 0s because the new map of durations is empty.
    EXPECT_EQ(calendar->maxCount(), 4);
    EXPECT_EQ(calendar->labelText(), "2026-03-05  reviews: 4  time: 0s");
}

TEST_F(HeatmapCalendarTest, DaylightSavingKeepsEveryDay) {
    // Must be in force before any key or calendar is made, since startOfDay() depends on the zone.
    // In Berlin 29 March 2026 has 23 hours and 25 October 2026 has 25, so a grid that stepped by
    // 24 hours would drift off midnight and could skip or repeat a date.
    seed::ScopedTimeZone berlin("Europe/Berlin");
    struct Case {
        QDate today;
        QDate change;  // the day the clocks move
        int month;     // labelled over the first of the month
    };
    for (const Case& c : {Case{QDate(2026, 4, 2), QDate(2026, 3, 29), 4}, Case{QDate(2026, 11, 5), QDate(2026, 10, 25), 11}}) {
        SCOPED_TRACE(c.today.toString(Qt::ISODate).toStdString());
        setToday(c.today);
        Counts counts, durations;
        // Takes the day before the change, the day itself and the day after, with different values
        // (11, 12, 13 reviews and 329, 330, 331 seconds), so a value that slipped to a
        // neighbouring day shows up in the label.
        for (int d = -1; d <= 1; ++d) {
            counts[c.change.addDays(d).startOfDay()] = 12 + d;
            durations[c.change.addDays(d).startOfDay()] = 330 + d;
        }
        make(1000, counts, durations);
        // One date per square, consecutive through the whole grid.
        for (int i = 1; i < 7 * calendar->weeks(); ++i) {
            // Runs down each column and on to the next: i = 7 compares the top of column 1 with
            // the bottom of column 0.
            ASSERT_EQ(calendar->dateAt(i / 7, i % 7), calendar->dateAt((i - 1) / 7, (i - 1) % 7).addDays(1)) << i;
        }
        for (int d = -1; d <= 1; ++d) {
            const QDate day = c.change.addDays(d);
            ASSERT_TRUE(pointAt(day));
            EXPECT_EQ(calendar->labelText(), QStringLiteral("%1  reviews: %2  time: %3")
                                                 .arg(day.toString(Qt::ISODate))
                                                 .arg(12 + d)
                                                 .arg(d == 1 ? "5m 31s" : d == 0 ? "5m 30s" : "5m 29s"));
        }
        const QDate first(c.today.year(), c.month, 1);
        // Stays at -1 if the grid doesn't show the first of the month, and then no label can match
        // it.
        int firstColumn = -1;
        for (int i = 0; i < 7 * calendar->weeks(); ++i) {
            if (calendar->dateAt(i / 7, i % 7) == first) firstColumn = i / 7;
        }
        bool labelled = false;
        for (const auto& [column, month] : calendar->monthLabels()) {
            // 53 weeks reach back more than a year, so a month can be on the grid twice: from 2
            // April 2026 the grid starts on 28 March 2025. The last label with this month decides
            // the result, and it has to sit over the column with this year's first of the month.
            if (month == c.month) labelled = column == firstColumn;
        }
        EXPECT_TRUE(labelled);
    }
}

}  // namespace
