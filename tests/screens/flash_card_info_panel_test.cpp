/*
 * Selects cards through a shared provider and checks what the panel makes of them: two gauges, the
 * plain-text title, the next review time and the review history. The cards exist only in memory,
 * while the review logs go through the database and come back to the panel later. Tests that touch
 * the history therefore wait, either for a condition or for a fixed time. The fixture opens the
 * store and the settings before it builds the panel, and closes the store after the base
 * tear-down.
 */
#include "screens/flash_card_info_panel.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include "widgets/tooltip_overlay.h"

#include <ctime>

#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/responsive_scaffold.h"

using test_support::await;

namespace {

// Midnight UTC is handy here: a zone west of it shows the day before, a zone east of it the same
// day.
constexpr qint64 kDue = 1'736'467'200'000;  // 2025-01-10 00:00 UTC

class InfoPanelTest : public WidgetTest {
protected:
    void SetUp() override {
        WidgetTest::SetUp();
        await(DatabaseService::init(QStringLiteral("00000000")));
        await(AppSettingsService::init(true, QStringLiteral("00000000")));
        panel = new FlashCardInfoPanel;
        panel->setProvider(&provider);
        window->setCentralWidget(panel);
        window->resize(700, 720);
    }

    // The base class tears down first and the store is closed after it. The settings object is
    // shared by the whole process, so it is reset to keep one test's values out of the next.
    void TearDown() override {
        WidgetTest::TearDown();
        await(DatabaseService::close());
        AppSettings::instance().resetForTesting();
    }

    // Builds a card without storing it. The constructor call sets only the texts and the group,
    // and copyWith() adds the scheduling values. The fixed 12 days and kDue are what the tests
    // expect to read back in the interval and next review labels.
    FlashCard card(const QString& front, double stability, double difficulty) {
        FlashCard c({.front = front, .back = QStringLiteral("back"), .groupId = kDefaultGroupId});
        return c.copyWith({.stability = stability, .difficulty = difficulty, .scheduledDays = 12, .nextReview = kDue});
    }

    // Returns once the write has finished, though the panel may still show the old history at that
    // point. The interval of 4 is what each history row must show as "4d", and the duration is in
    // seconds.
    void addLog(const QString& cardId, qint64 rating, qint64 at, qint64 duration) {
        await(DatabaseService::addReviewLog(ReviewLog({.cardId = cardId, .rating = rating, .reviewedAt = at,
                                                       .intervalBefore = 0, .intervalAfter = 4,
                                                       .duration = duration, .isNewCard = false})));
    }

    // Gives the first descendant with that object name and type, or null. A label of another type
    // needs T spelled out, as the title does.
    template <typename T = QLabel>
    T* find(const QString& name) const {
        return panel->findChild<T*>(name);
    }
    QList<ArcGauge*> gauges() const { return panel->findChildren<ArcGauge*>(); }

    CurrentCardProvider provider;
    FlashCardInfoPanel* panel = nullptr;
};

TEST_F(InfoPanelTest, ShowsNothingButAHintWithoutACard) {
    ASSERT_TRUE(find(QStringLiteral("infoEmpty")));
    EXPECT_EQ(find(QStringLiteral("infoEmpty"))->text(), QStringLiteral("No cards to review yet!"));
    EXPECT_TRUE(gauges().isEmpty());
}

TEST_F(InfoPanelTest, GaugesAreLimitedToTheirRanges) {
    struct Case {
        double stability, difficulty;
        QString stabilityText, difficultyText;
        double stabilityRatio, difficultyRatio;
    };
    // Stability is held to 0..100 and difficulty to 0..10, and the ratio is the held value divided
    // by the upper end. So 250 reads "100.0" with ratio 1, 7.5 gives 0.75, and -3 becomes "0.0"
    // with ratio 0.
    const Case cases[] = {
        {250, 10, QStringLiteral("100.0"), QStringLiteral("10.0"), 1, 1},
        {0, 7.5, QStringLiteral("0.0"), QStringLiteral("7.5"), 0, 0.75},
        {-3, -1, QStringLiteral("0.0"), QStringLiteral("0.0"), 0, 0},
    };
    for (const Case& c : cases) {
        provider.select(card(QStringLiteral("front"), c.stability, c.difficulty));
        // Fetched again after each selection, since the panel may have rebuilt its widgets. The
        // checks rely on the stability gauge coming first.
        const QList<ArcGauge*> g = gauges();
        ASSERT_EQ(g.size(), 2);
        EXPECT_EQ(g[0]->valueText(), c.stabilityText);
        EXPECT_DOUBLE_EQ(g[0]->ratio(), c.stabilityRatio);
        EXPECT_EQ(g[1]->valueText(), c.difficultyText);
        EXPECT_DOUBLE_EQ(g[1]->ratio(), c.difficultyRatio);
    }
    EXPECT_DOUBLE_EQ(ArcGaugePainter(0, Qt::red, Qt::gray).sweepDegrees(), 0);
    // The arc is a half circle, so the sweep is the ratio times 180 degrees: 0.75 gives 135.
    EXPECT_DOUBLE_EQ(ArcGaugePainter(0.75, Qt::red, Qt::gray).sweepDegrees(), 135);
    EXPECT_DOUBLE_EQ(ArcGaugePainter(1, Qt::red, Qt::gray).sweepDegrees(), 180);
}

TEST_F(InfoPanelTest, GaugesStackBelowSixHundredPixels) {
    provider.select(card(QStringLiteral("front"), 5, 5));
    // A second panel without a window around it, so resize() sets exactly the width under test. It
    // follows the same provider as the fixture's panel.
    FlashCardInfoPanel alone;
    alone.setProvider(&provider);
    alone.show();
    // The two widths on either side of the switch: 599 still stacks the gauges, 600 puts them side
    // by side.
    for (const auto& [width, wide] : {std::pair{599, false}, std::pair{600, true}}) {
        alone.resize(width, 600);
        QApplication::processEvents();
        EXPECT_EQ(alone.wideLayout(), wide) << width;
        const QList<ArcGauge*> g = alone.findChildren<ArcGauge*>();
        ASSERT_EQ(g.size(), 2);
        const QPoint a = g[0]->mapTo(&alone, QPoint());
        const QPoint b = g[1]->mapTo(&alone, QPoint());
        // Equal tops mean the gauges stand side by side, so this checks the real layout and not
        // just the flag.
        EXPECT_EQ(a.y() == b.y(), wide) << width;
    }
}

TEST_F(InfoPanelTest, HistoryListsEveryLogNewestFirst) {
    FlashCard shown = card(QStringLiteral("front"), 5, 5);
    provider.select(shown);
    QTest::qWait(100);  // the history is read from the store
    EXPECT_EQ(find(QStringLiteral("infoNoData"))->text(), QStringLiteral("No data"));
    EXPECT_EQ(find(QStringLiteral("infoInterval"))->text(), QStringLiteral("Interval: 12 days"));

    // Counting rebuilds shows more than the text does: one log of the shown card must cause
    // exactly one.
    const int buildsBefore = panel->buildCount();
    addLog(shown.id(), 3, 1000, 0);
    // A stored log of the shown card is shown as soon as it is read back; another card's is
    // not a reason to rebuild.
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->buildCount() == buildsBefore + 1; }, 5000));
    addLog(QStringLiteral("other"), 1, 1500, 5);
    // There is no event to wait for when nothing should happen, so a fixed pause gives an unwanted
    // rebuild time to show up.
    QTest::qWait(100);
    EXPECT_EQ(panel->buildCount(), buildsBefore + 1);
    // Stored out of time order on purpose. The times arrive as 1000, 3000, 2000, 4000, so neither
    // the order of storing nor its reverse passes for newest first.
    addLog(shown.id(), 0, 3000, 45);
    addLog(shown.id(), 7, 2000, 75);
    addLog(shown.id(), 2, 4000, 3700);
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel->findChildren<QWidget*>(QStringLiteral("infoLog")).size() == 4; },
                                5000));

    const QList<QWidget*> rows = panel->findChildren<QWidget*>(QStringLiteral("infoLog"));
    ASSERT_EQ(rows.size(), 4);
    struct Row {
        QString rating;
        QColor dot;
        QString duration;  // empty: no clock
    };
    // Rows for the times 4000, 3000, 2000 and 1000. 3700 s is 1 h 1 min 40 s and loses its
    // seconds, 75 s keeps them, and 0 s shows no duration. Rating 7 is none of the named ones and
    // falls back to the grey "Review Again".
    const Row expected[] = {
        {QStringLiteral("Good"), QColor(0x4C, 0xAF, 0x50), QStringLiteral("1h 1m")},
        {QStringLiteral("Again"), QColor(0xF4, 0x43, 0x36), QStringLiteral("45s")},
        {QStringLiteral("Review Again"), QColor(Qt::gray), QStringLiteral("1m 15s")},
        {QStringLiteral("Easy"), QColor(0x21, 0x96, 0xF3), QString()},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i]->findChild<QLabel*>(QStringLiteral("rating"))->text(), expected[i].rating);
        EXPECT_EQ(rows[i]->findChild<QLabel*>(QStringLiteral("dot"))->property("dotColor").value<QColor>(),
                  expected[i].dot);
        auto* duration = rows[i]->findChild<QLabel*>(QStringLiteral("duration"));
        EXPECT_EQ(duration ? duration->text() : QString(), expected[i].duration);
        // The clock must be there exactly when a duration is expected. The line above accepts a
        // missing label as well as an empty one.
        EXPECT_EQ(bool(rows[i]->findChild<QLabel*>(QStringLiteral("clock"))), !expected[i].duration.isEmpty());
        EXPECT_EQ(rows[i]->findChild<QLabel*>(QStringLiteral("intervalAfter"))->text(), QStringLiteral("4d"));
    }
    EXPECT_FALSE(find(QStringLiteral("infoNoData")));
}

TEST_F(InfoPanelTest, TimesAreShownInLocalTime) {
    const QByteArray saved = qgetenv("TZ");
    // In January New York is five hours behind UTC and Tokyo nine ahead, so midnight UTC is 19:00
    // the day before and 09:00 the same day.
    for (const auto& [zone, text] : {std::pair{"America/New_York", "2025-01-09 19:00"},
                                     std::pair{"Asia/Tokyo", "2025-01-10 09:00"}}) {
        qputenv("TZ", zone);
        // Makes the C library read the changed variable. The check below does not stop the test on
        // a mismatch, so the old zone is still restored.
        tzset();
        EXPECT_EQ(FlashCardInfoPanel::timeText(kDue), QString::fromLatin1(text)) << zone;
    }
    // qgetenv() gives an empty array for an unset variable too, so an empty value is restored by
    // unsetting it.
    if (saved.isEmpty()) {
        qunsetenv("TZ");
    } else {
        qputenv("TZ", saved);
    }
    tzset();
    provider.select(card(QStringLiteral("front"), 5, 5));
    EXPECT_EQ(find(QStringLiteral("infoNextReview"))->text(),
              QStringLiteral("Next review: ") + FlashCardInfoPanel::timeText(kDue));
}

// The title reads as the card does, not as its source.
TEST_F(InfoPanelTest, TheTitleShowsThePlainTextOfTheFront) {
    // The doubled backslash before n in the heading case is a stored backslash and letter, which
    // reads as a line break and so becomes a space. Formulas lose their dollar signs but keep
    // their source, and an asterisk standing between spaces is kept as text.
    const struct {
        const char* front;
        const char* title;
    } cases[] = {
        {"**Bold** and *italic* `code`", "Bold and italic code"},
        {"# Heading\\nsecond line", "Heading second line"},
        {"Energy $E = mc^2$ holds", "Energy E = mc^2 holds"},
        {"$$\n\\frac{a_1}{b_2}\n$$", "\\frac{a_1}{b_2}"},
        {"[a link](https://example.com) here", "a link here"},
        {"- one\n- two", "one two"},
        {"Gradient $\\nabla f$", "Gradient \\nabla f"},
        {"5 * 3 = 15", "5 * 3 = 15"},
    };
    for (const auto& c : cases) {
        const QString front = QString::fromUtf8(c.front);
        EXPECT_EQ(FlashCardInfoPanel::titleText(front), QString::fromUtf8(c.title)) << c.front;
    }
    provider.select(card(QStringLiteral("**Capital** of $x^2$"), 5, 5));
    EXPECT_EQ(find<AutoTooltipText>(QStringLiteral("infoTitle"))->text(), QStringLiteral("Capital of x^2"));
}

TEST_F(InfoPanelTest, LongFrontsStayOnOneLineAndTheExplanationOpensOnClick) {
    const QString front = QStringLiteral("A long first line of a card front that cannot fit\nand a second line");
    provider.select(card(front, 42.5, 3.2));
    panel->resize(320, 600);
    QApplication::processEvents();
    auto* title = find<AutoTooltipText>(QStringLiteral("infoTitle"));
    ASSERT_TRUE(title);
    // The front has a line break of its own, yet only one line may show. What is left out has to
    // be reachable through the tooltip.
    EXPECT_EQ(title->shownLines().size(), 1);
    EXPECT_TRUE(title->isCut());
    EXPECT_TRUE(title->fullTextTooltip().startsWith(QStringLiteral("A long first line")));

    auto* info = panel->findChild<QWidget*>(QStringLiteral("stabilityBlock"))->findChild<QToolButton*>();
    ASSERT_TRUE(info);
    QTest::mouseClick(info, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([] { return (TooltipOverlay::shown() != nullptr); }));
    EXPECT_EQ(TooltipOverlay::shown()->text(), LocalizationScope::instance().localizations().memoryStabilityInfo());
    TooltipOverlay::hideText();

    // One log for each of the three days before the due time: rating 0 three days before with no
    // duration, rating 1 two days before with 30 s, rating 2 one day before with 60 s.
    for (int i = 0; i < 3; ++i) addLog(provider.card()->id(), i, kDue - 86'400'000 * (3 - i), 30 * i);
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        // One width on each side of the 600 pixel switch, so both gauge layouts are pictured.
        for (int width : {320, 700}) {
            window->resize(width, 560);
            QApplication::processEvents();
            saveScreenshot(window.get(), QStringLiteral("info_panel_%1_%2").arg(theme).arg(width));
        }
    }
    // The theme belongs to the whole application, so it is set back to light for the tests that
    // follow.
    AppTheme::apply(false);
}

}  // namespace
