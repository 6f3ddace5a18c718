/*
 * Drives the statistics dashboard through its real widgets to check two things: saving the page as
 * a PNG, and the day label over the heatmap. Each test serves view data, shows the page at a set
 * size and jumps its animations to their end, because sizes, pixels and label positions hold still
 * only then. Sharing asks the fake dialogs for a path and writes into a temporary directory; the
 * outcome is read back from the floating message service. That service is a singleton, so its host
 * is set for each dashboard and dropped again in teardown.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

#include "statistics_dashboard_fixture.h"
#include "statistics_state_access.h"
#include "support/fake_file_dialogs.h"
#include "utils/local_day.h"
#include "widgets/chart_label_box.h"
#include "widgets/dialog_host.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/heatmap_calendar.h"
#include "widgets/stat_donut_chart.h"
#include "widgets/stat_line_chart.h"
#include "screens/statistics_trend_card.h"

namespace {

// Files larger than `bytes` cannot be written while it lives (the write fails, no signal).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The old limits are read first, since the destructor puts them back and the hard limit is
        // reused below.
        getrlimit(RLIMIT_FSIZE, &m_saved);
        // By default SIGXFSZ ends the process; ignored, it lets the oversized write return an
        // error that the code under test can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. Keeping the hard one means the old value can be restored
        // without extra rights.
        const rlimit limit{bytes, m_saved.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // The limit is lifted before the signal gets its default action back, so no write in
        // between can end the process.
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, SIG_DFL);
    }

private:
    rlimit m_saved{};
};

// Some days of the last months with counts and times.
StatisticsViewDataPtr heatmapData() {
    auto data = std::make_shared<StatisticsViewData>(*plans({{QStringLiteral("Verbs"), GroupPlanCounts(3, 4)}}));
    const QDate today = LocalDay::today();
    // Every other day is filled, the odd ones stay empty. Counts run from 1 to 9 with as many
    // minutes: d = 0 (today) gives 1 card and 60 s, d = 8 gives 9 cards and 540 s, d = 10 gives 2
    // cards and 120 s. The day label test relies on today's values.
    for (int d = 0; d < 200; d += 2) {
        data->heatmapCards[today.addDays(-d).startOfDay()] = 1 + d % 9;
        data->heatmapDuration[today.addDays(-d).startOfDay()] = 60 * (1 + d % 9);
    }
    return data;
}

class DashboardShareTest : public DashboardTest {
protected:
    void SetUp() override {
        DashboardTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // directory to save into.
        ASSERT_TRUE(output.isValid());
    }
    void TearDown() override {
        // The service outlives the test, so it lets go of the host before the base class takes the
        // page down.
        FloatingSnackBarService::instance().setNavigator(nullptr);
        DashboardTest::TearDown();
    }

    // The dashboard with its heatmap, and a host for the floating messages.
    void showDashboard(StatisticsViewDataPtr data, QSize size) {
        serve(std::move(data));
        show(size);
        // Served data must be there as soon as show() returns. A failed ASSERT leaves only this
        // helper, not the test that called it.
        ASSERT_NE(state().viewData(), nullptr);
        settle();
        FloatingSnackBarService::instance().setNavigator(new DialogHost(screen.get()));
    }
    // Every module fully drawn: entrances, grown charts and the heatmap's fade.
    void settle() {
        finishAnimations();
        state().chartEntranceController()->setCurrentTime(1500);
        for (StatDonutChart* donut : {page().masteryDonut, page().focusClock}) donut->finishGrowIn();
        page().trendBody->chart()->finishAnimations();
        // Jumping to the full duration gives the squares their final colours without waiting.
        heatmap()->fadeIn()->setCurrentTime(heatmap()->fadeIn()->duration());
        frame();
    }
    void share() { test_support::await(StatisticsScreenStateTestAccess(state()).shareDashboardScreenshot()); }
    HeatmapCalendar* heatmap() { return page().heatmapCalendar; }
    // No message and an empty one both read as an empty string; messageCard() tells them apart.
    QString message() { return FloatingSnackBarService::instance().currentMessage().value_or(QString()); }
    TopSnackBarCard* messageCard() { return FloatingSnackBarService::instance().currentEntry(); }
    QString pathIn(const QString& name) { return QDir(output.path()).filePath(name); }

    FakeFileDialogs dialogs;
    QTemporaryDir output;
};

TEST_F(DashboardShareTest, PictureOfTheWholeDashboardAtTheChosenPath) {
    // The clock is set before sharing because the suggested file name is made from it: 7 March
    // 2026, 09:05:03 becomes 260307_090503.
    setNow(seed::localMs(2026, 3, 7, 9, 5, 3));
    showDashboard(heatmapData(), {800, 700});
    QWidget* content = page().content;
    const QSize shown = content->size();
    // The captured height lacks the start control and the two buttons (narrow: 80).
    struct Case {
        bool scrolledDown;
        QString name;
    };
    for (const Case& c : {Case{false, "top.png"}, Case{true, "bottom.png"}}) {
        SCOPED_TRACE(c.name.toStdString());
        QScrollBar* bar = page().scroll->verticalScrollBar();
        // Sharing from both ends of the scroll range must give the same picture size, as the whole
        // page is captured and not just the visible part.
        bar->setValue(c.scrolledDown ? bar->maximum() : 0);
        // Each flag starts at the opposite of what is expected, so the checks fail if the callback
        // never runs.
        bool controlShown = false, shareEnabled = true, capturing = true;
        // Samples the page while the dialog is being asked for: the controls are already back, but
        // the share button is still disabled. It captures locals of this round, so each round sets
        // it anew.
        dialogs.onCall = [&] {
            controlShown = page().startControl->isVisible() && page().share->isVisible();
            shareEnabled = page().share->isEnabled();
            capturing = state().isCapturing();
        };
        dialogs.answer(pathIn(c.name));
        share();

        ASSERT_FALSE(dialogs.calls().isEmpty());
        const FakeFileDialogs::Call& call = dialogs.calls().last();
        EXPECT_TRUE(call.save);
        EXPECT_EQ(call.suggestedName, "quibbet_statistics_260307_090503.png");
        EXPECT_EQ(call.filters, (QList<FileFilter>{{"PNG Image", {"png"}}}));
        EXPECT_TRUE(controlShown);
        EXPECT_FALSE(shareEnabled);
        EXPECT_FALSE(capturing);

        const QImage picture(pathIn(c.name), "PNG");
        ASSERT_FALSE(picture.isNull());
        // The page is drawn at double size with 30 px of margin on each side. A page of 800 x 2000
        // would give 1660 x 3900.
        EXPECT_EQ(picture.size(), QSize(2 * shown.width() + 60, 2 * (shown.height() - 80) + 60));
        // A dark margin, also in the corner just outside the rounded capture; the page inside.
        for (const QPoint at : {QPoint(31, 31), QPoint(5, picture.height() / 2), QPoint(picture.width() - 3, 3)}) {
            EXPECT_LT(qGray(picture.pixel(at)), 70) << at.x() << "," << at.y();
        }
        EXPECT_EQ(picture.pixelColor(30 + 8, 30 + 120), content->palette().color(QPalette::Window));
        EXPECT_EQ(message(), "Saved to: " + pathIn(c.name));
        EXPECT_TRUE(page().share->isEnabled());
        // Capturing must leave the page at the size it had before.
        EXPECT_EQ(content->size(), shown);
    }
    // The saved picture goes next to the screenshots, to be looked at.
    const QDir screenshots = QFileInfo(saveScreenshot(page().content, "statistics_share_shown")).dir();
    // QFile::copy does not overwrite, so a picture from an earlier run has to go first.
    QFile::remove(screenshots.filePath("statistics_share_saved.png"));
    QFile::copy(pathIn("top.png"), screenshots.filePath("statistics_share_saved.png"));
    setNow(seed::localMs(2000, 1, 2, 3, 4, 5));
    EXPECT_EQ(StatisticsScreenState::timestampedName(), "quibbet_statistics_000102_030405");
}

TEST_F(DashboardShareTest, CancelFailuresAndDoubleClicks) {
    showDashboard(heatmapData(), {480, 800});
    // Cancelled: nothing written, nothing said.
    dialogs.cancel();
    share();
    EXPECT_EQ(dialogs.calls().size(), 1);
    EXPECT_TRUE(QDir(output.path()).isEmpty());
    EXPECT_EQ(messageCard(), nullptr);
    EXPECT_TRUE(page().share->isEnabled());

    // A missing directory: the error, with the control back.
    dialogs.answer(pathIn("missing/picture.png"));
    share();
    EXPECT_EQ(message(), "An error occurred");
    ASSERT_NE(messageCard(), nullptr);
    EXPECT_EQ(messageCard()->type(), SnackBarType::error);
    EXPECT_FALSE(state().isCapturing());
    EXPECT_TRUE(page().startControl->isVisible());
    EXPECT_TRUE(QDir(output.path()).isEmpty());

    // A write that fails halfway leaves the file that was there as it was.
    {
        // The inner scope closes the file, which puts its text on disk before the share tries to
        // replace it.
        QFile old(pathIn("old.png"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old picture");
    }
    // Replaces the error left by the previous failure, so the message read below can only come
    // from this run.
    StatisticsScreenStateTestAccess(state()).showSnackBar("-");
    dialogs.answer(pathIn("old.png"));
    {
        // The braces keep the limit to the share alone; it applies to the whole process.
        FileSizeLimit limit(4096);
        share();
    }
    EXPECT_EQ(message(), "An error occurred");
    QFile old(pathIn("old.png"));
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "old picture");
    // Nothing else may stay in the directory, such as a half-written temporary file.
    EXPECT_EQ(QDir(output.path()).entryList(QDir::Files), QStringList{"old.png"});

    // Two quick clicks: one run, one dialog; the button is back once it ends.
    const int before = int(dialogs.calls().size());
    page().scroll->ensureWidgetVisible(page().share);
    frame();
    QTest::mouseClick(page().share, Qt::LeftButton);
    QTest::mouseClick(page().share, Qt::LeftButton);
    // Waits up to 500 x 10 ms for the run to finish and stops as soon as the button is enabled.
    for (int i = 0; i < 500 && !page().share->isEnabled(); ++i) QTest::qWait(10);
    EXPECT_TRUE(page().share->isEnabled());
    EXPECT_EQ(dialogs.calls().size(), before + 1);
}

TEST_F(DashboardShareTest, DayLabelOverTheHeatmap) {
    showDashboard(heatmapData(), {1280, 900});
    HeatmapCalendar* calendar = heatmap();
    // The 80 px margin leaves room above the calendar, where the label appears.
    page().scroll->ensureWidgetVisible(calendar, 0, 80);
    frame();
    const int last = calendar->weeks() - 1;
    // Row 6 of the last column must be today's square, which heatmapData() gave 1 card and 60 s.
    QTest::mouseMove(calendar, calendar->squareRect(last, 6).center().toPoint());
    frame();
    ChartLabelBox* box = page().labelBox;
    ASSERT_TRUE(box->isVisible());
    const QDate today = LocalDay::today();
    EXPECT_EQ(box->label().text(), today.toString(Qt::ISODate) + "  reviews: 1  time: 1m 0s");
    // The label box is placed in the page's coordinates, so the calendar's rectangle is mapped
    // there before comparing.
    const QRect rect(calendar->mapTo(page().content, QPoint(0, 0)), calendar->size());
    EXPECT_EQ(box->y(), rect.top() - 42);
    EXPECT_NEAR(box->geometry().center().x(), rect.center().x(), 1);
    // Leaving takes the label away.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(calendar, &leave);
    frame();
    EXPECT_FALSE(box->isVisible());
}

TEST_F(DashboardShareTest, ScreenshotsWithTheHeatmap) {
    seedYear();
    struct Case {
        const char* name;
        bool dark;
        bool colorful;
        int width;
        const char* locale;
        bool label;
    };
    const Case cases[] = {
        {"statistics_heatmap_light_wide", false, false, 1280, "en", true},
        {"statistics_heatmap_dark_narrow", true, true, 480, "en", false},
        {"statistics_heatmap_dark_wide", true, false, 1280, "en", true},
        {"statistics_heatmap_light_narrow_ja", false, true, 480, "ja", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppTheme::apply(c.dark);
        AppSettings::instance().colorfulModeNotifier().setValue(c.colorful);
        LocalizationScope::instance().setLocaleSetting(QString::fromLatin1(c.locale));
        // Without this the page could show data cached for the case before.
        cache->invalidate();
        serve(nullptr);
        show({c.width, 900});
        // With nullptr served the page builds its data from the seeded cards, which takes time;
        // this waits up to a second.
        for (int i = 0; i < 50 && !state().viewData(); ++i) QTest::qWait(20);
        ASSERT_NE(state().viewData(), nullptr);
        settle();
        if (c.label) {
            page().scroll->ensureWidgetVisible(heatmap(), 0, 80);
            frame();
            // From somewhere else: the cursor may still be on this spot from the case before.
            QTest::mouseMove(heatmap(), QPoint(1, 1));
            QTest::mouseMove(heatmap(), heatmap()->squareRect(heatmap()->weeks() - 3, 2).center().toPoint());
            frame();
            ASSERT_TRUE(page().labelBox->isVisible());
            EXPECT_TRUE(page().content->rect().contains(page().labelBox->geometry()));
        }
        saveScreenshot(page().content, QString::fromLatin1(c.name));
        // The next case must build a new page under its own theme, mode and language.
        screen.reset();
    }
    AppSettings::instance().colorfulModeNotifier().setValue(false);
}

}  // namespace
