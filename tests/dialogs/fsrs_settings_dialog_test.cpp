/*
 * Drives the scheduler settings dialog through its widgets and checks the outcome in the widgets,
 * in the AppSettings singleton and in the database tables. The base fixture starts from reset
 * settings and a freshly initialised database, and its helpers look the dialog up again in the
 * host's top panel on each call. Stores finish asynchronously, so tests settle or wait before they
 * read a table. Message time-outs run on manual timers and move when a test advances them. A
 * derived fixture seeds cards for the reschedule runs, and the last test takes screenshots in
 * several looks.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "dialogs/fsrs_settings_dialog.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "models/fsrs_weights_text.h"
#include "services/app_settings_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/app_style.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/toggle_switch.h"

namespace {

using test_support::await;
using D = FSRSSettingsDialog;

// Milliseconds in a day: 24 * 60 * 60 * 1000. Reschedule tests use it both to place last reviews
// in the past and to check that new due times fall on whole days.
constexpr qint64 kDay = 86'400'000;

// Owns the setup order shared by the tests here: reset the settings singleton, open the database,
// then load the settings from it. Widgets come and go through `window` and `host` of the base
// fixture.
class FSRSSettingsDialogTest : public WidgetTest {
public:
    void SetUp() override {
        WidgetTest::SetUp();
        AppSettings::instance().resetForTesting();
        // Pins the random source to a constant, so whatever AppSettings draws from it is the same
        // on each run. TearDown puts the empty source back, because the setting is static and
        // outlives the test.
        AppSettings::setRandomSourceForTesting([] { return 0.5; });
        await(DatabaseService::init(QStringLiteral("00000000")));
        await(AppSettingsService::init(true, QStringLiteral("00000000")));
    }
    void TearDown() override {
        // The window goes first, and its deferred deletions are flushed while the database is
        // still open, so no dialog is left alive when the service closes.
        window.reset();
        flushDeletes();
        await(DatabaseService::close());
        AppSettings::setRandomSourceForTesting({});
        AppSettings::instance().resetForTesting();
        WidgetTest::TearDown();
    }

    D* open() {
        showFSRSSettingsDialog(window.get());
        QCoreApplication::processEvents();
        return dialog();
    }
    // Searches the top panel alone, so the result is null when nothing is open or when another
    // panel, such as the confirmation, lies on top. The tests dereference it directly and
    // therefore answer a confirmation before they touch the dialog again.
    D* dialog() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<D*>() : nullptr;
    }
    QWidget* confirmation() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<QWidget*>("fsrsConfirmDialog") : nullptr;
    }
    // Lets every started store reach the table and its handler finish.
    static void settle() {
        // The job itself does nothing. Awaiting it serves as a barrier behind the stores already
        // started, and processing events afterwards runs what they posted back to the dialog.
        await(DatabaseService::run([](SqliteDatabase&) { return 0; }));
        QCoreApplication::processEvents();
    }
    // The settings table as stored.
    QMap<QString, QString> table() {
        // Returned as a map sorted by key, so two snapshots compare equal whenever their contents
        // do, whatever order the select yields the rows in.
        return await(DatabaseService::run([](SqliteDatabase& db) {
            QMap<QString, QString> rows;
            SqliteStatement select(db, QStringLiteral("SELECT key, value FROM settings"));
            while (select.step()) rows.insert(select.text(0), select.text(1));
            return rows;
        }));
    }
    // Takes a step index, not a setting value, and settles before returning so that the caller can
    // read the table at once.
    void moveSlider(D::Slider slider, int step) {
        dialog()->sliderTile(slider)->slider()->setValue(step);
        settle();
    }
    // A hidden strip reads as an empty string even if its label still holds old text, so comparing
    // with "" means that no message is showing.
    QString stripText() const { return dialog()->messageStrip()->isVisible() ? dialog()->messageStrip()->text() : QString(); }
    // Clicks 20 pixels from the left edge at half height, which hits the row itself however wide
    // the dialog has been laid out.
    void tap(QWidget* entry) { QTest::mouseClick(entry, Qt::LeftButton, {}, QPoint(20, entry->height() / 2)); }
    // Declining goes through the close button in the confirmation's header. The assertion ends
    // just this helper when no confirmation is open; the calling test runs on.
    void answer(bool confirm) {
        ASSERT_TRUE(confirmation());
        if (confirm) {
            QTest::mouseClick(confirmation()->findChild<QPushButton*>("confirmButton"), Qt::LeftButton);
        } else {
            QTest::mouseClick(confirmation()->findChild<QToolButton*>("dialogCloseButton"), Qt::LeftButton);
        }
        QCoreApplication::processEvents();
    }
    // Goes through the field and the button as a user would, so parsing, the message strip and the
    // store are all exercised. The field's previous text is replaced whole.
    void saveWeights(const QString& text) {
        dialog()->weightsField()->setPlainText(text);
        QTest::mouseClick(dialog()->saveWeightsButton(), Qt::LeftButton);
        settle();
    }
    // Waits (on the event loop) until the reschedule entry is usable again.
    void waitForReschedule() {
        // A run finishes through the event loop, so this spins it for up to 20 seconds rather than
        // blocking. Failing here returns from the helper, not from the test.
        ASSERT_TRUE(QTest::qWaitFor([this] { return !dialog()->rescheduleRunning(); }, 20000));
        settle();
    }

    // Time for the dialog's timers stands still unless a test calls advance(), which lets a test
    // check the last millisecond before a message disappears. As a member it exists before SetUp
    // and until after TearDown.
    ManualTimers timers;
};

// Builds a list of ascending positive weights in steps of one half: numbers(3) gives "0.5, 1,
// 1.5". Starting at 1 keeps zero out, since a zero weight is refused.
QString numbers(int count, const QString& separator = QStringLiteral(", ")) {
    QStringList parts;
    for (int i = 1; i <= count; ++i) parts.append(QString::number(i * 0.5));
    return parts.join(separator);
}

TEST_F(FSRSSettingsDialogTest, SlidersStoreTheirStepValuesAndShowThem) {
    AppSettings& s = AppSettings::instance();
    open();
    moveSlider(D::retention, 1);
    // Each retention step adds 0.29 / 28, about 0.01036, to 0.70. Step 1 is thus 0.71036, shown as
    // 71%, and step 14 is 0.70 + 0.145 = 0.845.
    EXPECT_NEAR(s.requestRetention(), 0.70 + 0.29 / 28, 1e-12);
    EXPECT_NEAR(s.requestRetention(), 0.71036, 1e-5);
    EXPECT_EQ(dialog()->sliderTile(D::retention)->valueLabel()->text(), "71%");
    moveSlider(D::retention, 14);
    EXPECT_NEAR(table()["fsrs_request_retention"].toDouble(), 0.845, 1e-12);

    // The 21 values are 1 + k * 36499 / 20, rounded to whole days. Step 1 is 1825.95 and becomes
    // 1826; step 10 is exactly 18250.5 and becomes 18251; step 11 is 20075.45 and becomes 20075,
    // which is why the spacing changes by one there.
    const int intervals[] = {1,     1826,  3651,  5476,  7301,  9126,  10951, 12776, 14601, 16426, 18251,
                             20075, 21900, 23725, 25550, 27375, 29200, 31025, 32850, 34675, 36500};
    for (int k = 0; k <= 20; ++k) {
        moveSlider(D::maximumInterval, k);
        EXPECT_EQ(s.maximumInterval(), intervals[k]) << k;
        EXPECT_EQ(table()["fsrs_maximum_interval"], QString::number(intervals[k]));
    }
    // The loop already ended on step 20; the top step is named again because its label reads
    // "Unlimited" although 36500 is what gets stored. One step lower shows plain days.
    moveSlider(D::maximumInterval, 20);
    EXPECT_EQ(dialog()->sliderTile(D::maximumInterval)->valueLabel()->text(), "Unlimited");
    moveSlider(D::maximumInterval, 19);
    EXPECT_EQ(dialog()->sliderTile(D::maximumInterval)->valueLabel()->text(), "34675 days");

    moveSlider(D::newCards, 20);
    EXPECT_EQ(table()["fsrs_new_cards_per_day"], "200");
    EXPECT_EQ(dialog()->sliderTile(D::newCards)->valueLabel()->text(), "200");
    moveSlider(D::maxReviews, 7);
    EXPECT_EQ(s.maxReviewsPerDay(), 140);
    // Step and value differ here: step 12 of the leech threshold stands for 15, just as step 7 of
    // the review limit above stands for 140.
    moveSlider(D::leechThreshold, 12);
    EXPECT_EQ(s.leechThreshold(), 15);
    EXPECT_EQ(dialog()->sliderTile(D::leechThreshold)->valueLabel()->text(), "15 times");

    // Switches and the drop-down store what the user picks.
    QTest::mouseClick(dialog()->fuzzSwitch(), Qt::LeftButton);
    QTest::mouseClick(dialog()->loadBalanceSwitch(), Qt::LeftButton);
    // Emits the combo box's activated signal directly. Qt sends that signal for a user's choice
    // and not for a programmatic index change, so this takes the path a real pick would take.
    dialog()->leechActionBox()->activated(0);
    settle();
    EXPECT_FALSE(s.fuzzEnabled());
    EXPECT_FALSE(s.loadBalance());
    EXPECT_EQ(s.leechAction(), LeechAction::suspend);
    EXPECT_EQ(table()["fsrs_leech_action"], "0");
    // Read back from the slider instead of written as 0.845, so the comparison of working copies
    // does not hinge on the last bits of a double.
    const double middle = dialog()->sliderTile(D::retention)->slider()->valueAt(14);
    // Collects what the steps above left behind, 34675 being step 19. The dialog's own copy and
    // one rebuilt from AppSettings must both match, which shows that the two did not drift apart.
    const FSRSWorkingCopy expected{middle, 34675, 200, 140, false, 15, LeechAction::suspend, false};
    EXPECT_EQ(dialog()->workingCopy(), expected);
    EXPECT_EQ(FSRSWorkingCopy::fromSettings(), expected);
}

TEST_F(FSRSSettingsDialogTest, OpeningAndClosingStoresNothingAndKeepsOutOfRangeValues) {
    // 500 new cards per day, as another device may have stored.
    await(DatabaseService::setSetting("fsrs_new_cards_per_day", 500));
    await(AppSettingsService::init(true, QStringLiteral("00000000")));
    const auto before = table();
    open();
    FSRSSliderTile* newCards = dialog()->sliderTile(D::newCards);
    EXPECT_EQ(newCards->valueLabel()->text(), "500");
    EXPECT_EQ(newCards->slider()->value(), 20);  // the handle at the right end
    EXPECT_EQ(dialog()->sliderTile(D::retention)->valueLabel()->text(), "90%");
    // (0.9 - 0.70) / (0.29 / 28) is 19.3, hence step 19, whose own value is about 0.8968. Writing
    // the handle's position back on opening would therefore alter the stored 0.9 even though the
    // label would still say 90%.
    EXPECT_EQ(dialog()->sliderTile(D::retention)->slider()->value(), 19);  // 0.9 lies nearest step 19
    EXPECT_TRUE(dialog()->fuzzSwitch()->isChecked());
    EXPECT_EQ(dialog()->leechActionBox()->currentText(), "Tag");
    EXPECT_EQ(dialog()->weightsField()->toPlainText(),
              FsrsWeightsText::format(AppSettings::defaultFsrsWeights()));
    EXPECT_TRUE(dialog()->weightsField()->toPlainText().startsWith("0.212, 1.2931, "));
    host->dismissTop();
    // Gives a store started by opening or closing the dialog the time to reach the table; without
    // it the comparison could pass too early.
    settle();
    EXPECT_EQ(table(), before);
    EXPECT_EQ(AppSettings::instance().newCardsPerDay(), 500);
}

TEST_F(FSRSSettingsDialogTest, ResetNeedsConfirmationAndLeavesTheWeights) {
    AppSettings& s = AppSettings::instance();
    // Moves settings off their defaults first, so that the checks after the reset can tell a
    // restored value from an untouched one. The threshold, review limit and load balancing stay as
    // they were.
    await(AppSettingsService::setRequestRetention(0.75));
    await(AppSettingsService::setMaximumInterval(100));
    await(AppSettingsService::setNewCardsPerDay(500));
    await(AppSettingsService::setFuzzEnabled(false));
    await(AppSettingsService::setLeechAction(LeechAction::suspend));
    QList<double> weights = AppSettings::defaultFsrsWeights();
    weights[0] = 2;
    await(AppSettingsService::setFsrsWeights(weights));
    open();
    // Unsaved text in the field. The reset must leave it alone, just as it leaves the stored
    // weights alone.
    dialog()->weightsField()->setPlainText("edited");

    // The header's close button and a click beside the confirmation change nothing.
    const auto before = table();
    tap(dialog()->resetEntry());
    answer(false);
    tap(dialog()->resetEntry());
    // The top panel is the confirmation at this moment, so its parent is the layer behind it. Four
    // pixels from the lower left corner lies outside the centred panel and counts as a click
    // beside it.
    QWidget* layer = host->topPanel()->parentWidget();
    QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(4, layer->height() - 4));
    settle();
    EXPECT_EQ(host->dialogCount(), 1);
    EXPECT_EQ(table(), before);

    tap(dialog()->resetEntry());
    EXPECT_EQ(confirmation()->findChild<QLabel*>("confirmTitle")->text(), "Confirm Reset");
    EXPECT_EQ(confirmation()->findChild<QLabel*>("confirmText")->text(),
              "This will restore all settings to default values.");
    answer(true);
    // The reset stores several values asynchronously; its message is the sign that it has
    // finished, so the table is read after that and not before.
    ASSERT_TRUE(QTest::qWaitFor([this] { return stripText() == "Reset to Defaults"; }, 20000));
    EXPECT_EQ(dialog()->workingCopy(), FSRSWorkingCopy::defaults());
    EXPECT_EQ(FSRSWorkingCopy::fromSettings(), FSRSWorkingCopy::defaults());
    const auto after = table();
    EXPECT_EQ(after["fsrs_request_retention"], "0.9");
    EXPECT_EQ(after["fsrs_maximum_interval"], "36500");
    EXPECT_EQ(after["fsrs_new_cards_per_day"], "50");
    EXPECT_EQ(after["fsrs_max_reviews_per_day"], "200");
    EXPECT_EQ(after["fsrs_fuzz_enabled"], "true");
    EXPECT_EQ(after["fsrs_leech_threshold"], "8");
    EXPECT_EQ(after["fsrs_leech_action"], "1");
    EXPECT_EQ(after["fsrs_load_balance"], "true");
    // The weights row is compared with the snapshot taken before the reset, as it holds the
    // altered first weight and not the defaults.
    EXPECT_EQ(after["fsrs_weights"], before["fsrs_weights"]);
    EXPECT_EQ(s.fsrsWeights(), weights);
    EXPECT_EQ(dialog()->weightsField()->toPlainText(), "edited");
    EXPECT_EQ(dialog()->sliderTile(D::maximumInterval)->valueLabel()->text(), "Unlimited");
    EXPECT_TRUE(dialog()->fuzzSwitch()->isChecked());

    EXPECT_EQ(stripText(), "Reset to Defaults");
    EXPECT_FALSE(dialog()->messageStrip()->isError());
    // The strip must still show one millisecond before its time is up and be gone on the last one.
    // Real time spent waiting above does not count, because the timers are manual.
    timers.advance(D::kMessageMs - 1);
    EXPECT_EQ(stripText(), "Reset to Defaults");
    timers.advance(1);
    EXPECT_EQ(stripText(), "");
}

// Reset to Defaults under the pointer and Reschedule All Cards focused: only the pointer's row is
// tinted, the focused one is ringed, so the two never look alike.
TEST_F(FSRSSettingsDialogTest, ActionRowsTellHoverFromFocus) {
    // Sums the differences of the three channels, so a limit of 12 allows four levels per channel
    // on average. Colours (10, 20, 30) and (12, 20, 25) are 7 apart.
    const auto distance = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        open();
        QWidget* focused = dialog()->rescheduleEntry();
        QWidget* hovered = dialog()->resetEntry();
        // Both rows are judged against one background colour below, which presumes that they lie
        // in the same container.
        ASSERT_EQ(focused->parentWidget(), hovered->parentWidget());
        focused->setFocus(Qt::TabFocusReason);
        // No real pointer is involved: the attribute is set by hand, and since changing an
        // attribute does not repaint, update() has to follow. It is cleared again at the end of
        // the pass.
        hovered->setAttribute(Qt::WA_UnderMouse);
        hovered->update();
        QCoreApplication::processEvents();
        ASSERT_TRUE(focused->hasFocus());
        // The rows must be scrolled into view before the grab, otherwise their pixels would not be
        // in the image.
        dialog()->findChild<QScrollArea*>()->ensureWidgetVisible(hovered);
        QCoreApplication::processEvents();
        const QImage image = window->grab().toImage();
        const qreal dpr = image.devicePixelRatio();
        // Maps a point of a row to the window and then to image pixels. With a device pixel ratio
        // of 2, window point (100, 5) is read at (200, 10).
        auto at = [&](QWidget* row, int x, int y) {
            const QPoint p = row->mapTo(window.get(), QPoint(x, y));
            return image.pixelColor(int(p.x() * dpr), int(p.y() * dpr));
        };
        const ColorRoles& roles = AppTheme::current();
        const QColor plain = roles.surfaceContainerLow;
        const QColor lit = AppTheme::over(roles.hover, plain);
        const QColor ring = AppTheme::focusRingColor(plain);
        // Samples at mid-width: one pixel below the top edge falls on the focus ring, five pixels
        // below it falls on the row's interior. The focused interior must match the plain surface,
        // which rules out a hover tint there.
        const int middle = focused->width() / 2;
        EXPECT_LT(distance(at(hovered, middle, 5), lit), 20) << at(hovered, middle, 5).name().toStdString();
        EXPECT_LT(distance(at(focused, middle, 1), ring), 60) << at(focused, middle, 1).name().toStdString();
        EXPECT_LT(distance(at(focused, middle, 5), plain), 12) << at(focused, middle, 5).name().toStdString();
        saveScreenshot(window.get(), dark ? QStringLiteral("fsrs_action_rows_hover_and_focus_dark")
                                          : QStringLiteral("fsrs_action_rows_hover_and_focus_light"));
        hovered->setAttribute(Qt::WA_UnderMouse, false);
        host->dismissTop();
        flushDeletes();
    }
}

TEST_F(FSRSSettingsDialogTest, WeightsAreSavedOnlyWhenAll21Read) {
    AppSettings& s = AppSettings::instance();
    open();
    const QList<double> defaults = AppSettings::defaultFsrsWeights();
    // Weights are numbered from zero, so the 21st entry is w20, the name that the messages below
    // use.
    QString w20zero = numbers(20) + ", 0";
    struct Row {
        QString text;
        QString message;
        bool error;
    };
    // Commas alone separate entries, so 21 numbers split by spaces count as none. Entries such as
    // "x" and "nan" are left out of the count, while "1e400" does count but exceeds a double's
    // range and fails the finite check instead.
    const Row rows[] = {
        {"1, 2, x, 3", "Must contain 21 weight values, current: 3", true},
        {numbers(21, " "), "Must contain 21 weight values, current: 0", true},
        {numbers(20) + ", nan", "Must contain 21 weight values, current: 20", true},
        {numbers(20) + ", 1e400", "Invalid format: Weight w20 must be a finite number", true},
        {w20zero, "Invalid format: Weight w20 must be greater than 0", true},
    };
    const auto before = table()["fsrs_weights"];
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        saveWeights(row.text);
        EXPECT_EQ(stripText(), row.message);
        EXPECT_TRUE(dialog()->messageStrip()->isError());
        EXPECT_EQ(s.fsrsWeights(), defaults);
        EXPECT_EQ(table()["fsrs_weights"], before);
        // A refused text stays in the field for correction; neither AppSettings nor the table may
        // have changed.
        EXPECT_EQ(dialog()->weightsField()->toPlainText(), row.text);
        // Lets the message expire before the next row, so a strip left over from this one cannot
        // satisfy the next check.
        timers.advance(D::kMessageMs);
        EXPECT_EQ(stripText(), "");
    }

    // 21 numbers and a trailing comma: saved, the text kept as written.
    const QString text = numbers(21) + ",";
    saveWeights(text);
    EXPECT_EQ(stripText(), "FSRS Weights saved");
    EXPECT_FALSE(dialog()->messageStrip()->isError());
    // Parsed without the trailing comma, which must make no difference to the weights that were
    // saved.
    EXPECT_EQ(s.fsrsWeights(), FsrsWeightsText::parse(numbers(21)));
    EXPECT_EQ(dialog()->weightsField()->toPlainText(), text);
    // A later message replaces it and has its own three seconds.
    timers.advance(2000);
    saveWeights("1");
    // This is 4000 ms after the first message and 2000 ms after the second. Had the first timer
    // kept running, it would have hidden the strip at 3000 ms; the second message is due to go
    // after another 1000 ms.
    timers.advance(2000);
    EXPECT_EQ(stripText(), "Must contain 21 weight values, current: 1");
    timers.advance(1000);
    EXPECT_EQ(stripText(), "");

    // Stored weights reopen in their shortest form: 2 reads "2.0".
    host->dismissTop();
    flushDeletes();
    open();
    EXPECT_TRUE(dialog()->weightsField()->toPlainText().startsWith("0.5, 1.0, 1.5, 2.0, "));

    // Reset-weights fills in the defaults but stores nothing.
    const auto saved = table();
    // The button fills the field and shows no message. Closing without saving must then leave the
    // stored weights as they were, which the comparison of table snapshots shows.
    QTest::mouseClick(dialog()->resetWeightsButton(), Qt::LeftButton);
    EXPECT_EQ(dialog()->resetWeightsButton()->toolTip(), "Reset to Defaults");
    EXPECT_EQ(dialog()->weightsField()->toPlainText(), FsrsWeightsText::format(defaults));
    EXPECT_EQ(stripText(), "");
    host->dismissTop();
    settle();
    EXPECT_EQ(table(), saved);
}

TEST_F(FSRSSettingsDialogTest, ClosingWithAMessageShownLeavesNoTimer) {
    open();
    saveWeights("1");
    // The message's time-out is the one timer pending. Destroying the dialog has to cancel it,
    // because a callback firing later would reach a deleted strip; the final advance checks that
    // nothing goes wrong.
    EXPECT_EQ(timers.pendingMs().size(), 1);
    host->dismissTop();
    flushDeletes();
    EXPECT_TRUE(timers.pendingMs().isEmpty());
    timers.advance(D::kMessageMs);
}

// Adds cards and a count of data-change notifications. The callback captures the fixture, so it is
// set after the base setup and cleared before the base teardown.
class FSRSRescheduleTest : public FSRSSettingsDialogTest {
public:
    void SetUp() override {
        FSRSSettingsDialogTest::SetUp();
        DatabaseService::dataChangedCallback = [this] { ++dataChanged; };
    }
    void TearDown() override {
        DatabaseService::dataChangedCallback = nullptr;
        FSRSSettingsDialogTest::TearDown();
    }
    // Takes pairs of id and state, where 0 is new, 1 learning, 2 review and 3 relearning. A new
    // card gets no repetitions, no stability and no last review; the others were last reviewed
    // four days ago, in line with their scheduled four days.
    void seed(QList<std::pair<QString, qint64>> cards) {
        QList<FlashCard> list;
        for (const auto& [id, state] : cards) {
            list.append(FlashCard({.id = id,
                                   .front = "front " + id,
                                   .back = "back",
                                   .groupId = kDefaultGroupId,
                                   .reps = state == 0 ? 0 : 3,
                                   .stability = state == 0 ? 0 : 4.0,
                                   .difficulty = 5,
                                   .elapsedDays = 2,
                                   .scheduledDays = 4,
                                   .lapses = state == 3 ? 1 : 0,
                                   .state = state,
                                   .nextReview = timers.nowMs(),
                                   .lastReview = state == 0 ? std::nullopt : std::optional<qint64>(timers.nowMs() - 4 * kDay)}));
        }
        await(DatabaseService::addCardsBulk(list));
    }
    // Returns all columns, so comparing two results detects a change in any of them. An unknown id
    // gives an empty map.
    QVariantMap row(const QString& id) {
        return await(DatabaseService::run([id](SqliteDatabase& db) {
            SqliteStatement select(db, QStringLiteral("SELECT * FROM cards WHERE id = ?"));
            select.bind(1, id);
            return select.step() ? select.row() : QVariantMap();
        }));
    }
    // Checks the title before confirming, so a tap that landed on the reset row would not be
    // answered with yes.
    void startReschedule() {
        tap(dialog()->rescheduleEntry());
        ASSERT_EQ(confirmation()->findChild<QLabel*>("confirmTitle")->text(), "Confirm Reschedule");
        answer(true);
    }
    int dataChanged = 0;
};

TEST_F(FSRSRescheduleTest, RunReportsItsCountAndTouchesOnlyReviewAndRelearningCards) {
    // The deleted card is otherwise an ordinary review card: if the run took it in, the reported
    // count would be 3 instead of 2.
    seed({{"new", 0}, {"learning", 1}, {"review", 2}, {"relearning", 3}, {"deleted", 2}});
    await(DatabaseService::deleteCard("deleted"));
    const QVariantMap untouched[] = {row("new"), row("learning"), row("deleted")};
    const QVariantMap relearning = row("relearning");
    open();

    // Answering no starts nothing.
    tap(dialog()->rescheduleEntry());
    answer(false);
    EXPECT_FALSE(dialog()->rescheduleRunning());

    // Seeding and deleting may have raised the counter already, so the check is relative. One run
    // has to send a single notification, not one per card.
    const int changesBefore = dataChanged;
    startReschedule();
    EXPECT_TRUE(dialog()->rescheduleRunning());
    EXPECT_FALSE(dialog()->rescheduleEntry()->isEnabled());
    waitForReschedule();
    EXPECT_TRUE(dialog()->rescheduleEntry()->isEnabled());
    EXPECT_EQ(stripText(), "Rescheduled 2 cards");
    EXPECT_FALSE(dialog()->messageStrip()->isError());
    EXPECT_EQ(dataChanged, changesBefore + 1);
    EXPECT_EQ(row("new"), untouched[0]);
    EXPECT_EQ(row("learning"), untouched[1]);
    EXPECT_EQ(row("deleted"), untouched[2]);
    const QVariantMap after = row("relearning");
    for (const char* kept : {"state", "lapses", "reps", "elapsed_days", "last_review", "front", "created_at"})
        EXPECT_EQ(after[kept], relearning[kept]) << kept;
    EXPECT_NE(after["next_review"], relearning["next_review"]);
    // The seeded due time was the current clock value; the new one is a multiple of a day in epoch
    // milliseconds, which is midnight UTC.
    EXPECT_EQ(after["next_review"].toLongLong() % kDay, 0);
    EXPECT_EQ(after["synced"], 0);
    timers.advance(D::kMessageMs);
    EXPECT_EQ(stripText(), "");
}

TEST_F(FSRSRescheduleTest, ReturnConfirmsTheRescheduleFromItsFocusedButton) {
    seed({{"a", 2}});
    open();
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        QCoreApplication::processEvents();
        tap(dialog()->rescheduleEntry());
        ASSERT_TRUE(confirmation());
        auto* confirm = confirmation()->findChild<QPushButton*>("confirmButton");
        ASSERT_TRUE(confirm);
        EXPECT_TRUE(confirm->isDefault());
        EXPECT_EQ(QApplication::focusWidget(), confirm);
        ASSERT_TRUE(DialogFocusRing::shown());
        EXPECT_EQ(DialogFocusRing::shown()->target(), confirm);
        EXPECT_TRUE(DialogFocusRing::shown()->isVisible());
        saveScreenshot(window.get(),
                       QStringLiteral("fsrs_confirm_reschedule_focus_") + (dark ? "dark" : "light"));
        // The light pass checks the look and the focus, then declines. Just the dark pass presses
        // Return, so one run takes place in this test.
        if (!dark) {
            answer(false);
            continue;
        }
        // Sent to whichever widget holds the focus instead of to the button by name, so a
        // misplaced focus makes the test fail.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCoreApplication::processEvents();
        EXPECT_FALSE(confirmation());
        // The focus stays off Reset to Defaults while the run disables its row, and comes back.
        EXPECT_TRUE(dialog()->rescheduleRunning());
        EXPECT_NE(QApplication::focusWidget(), dialog()->resetEntry());
        waitForReschedule();
        // A single card has its own wording; zero and two cards use the "Rescheduled 2 cards"
        // form.
        EXPECT_EQ(stripText(), "Rescheduled cards: 1");
        EXPECT_EQ(QApplication::focusWidget(), dialog()->rescheduleEntry());
    }
}

TEST_F(FSRSRescheduleTest, OnlyNewCardsGiveZero) {
    seed({{"a", 0}, {"b", 0}});
    open();
    startReschedule();
    waitForReschedule();
    EXPECT_EQ(stripText(), "Rescheduled 0 cards");
}

TEST_F(FSRSRescheduleTest, AFailedWriteChangesNothingAndShowsTheError) {
    seed({{"a", 2}, {"b", 3}});
    // The trigger aborts any update of a card with a recognisable text. SQLite keeps temporary
    // triggers per connection, so it takes effect because the run writes through the service's own
    // connection.
    await(DatabaseService::run([](SqliteDatabase& db) {
        db.execute("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON cards BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    }));
    const QVariantMap a = row("a");
    open();
    startReschedule();
    waitForReschedule();
    EXPECT_TRUE(stripText().startsWith("Error: ")) << stripText().toStdString();
    EXPECT_TRUE(stripText().contains("disk says no")) << stripText().toStdString();
    EXPECT_TRUE(dialog()->messageStrip()->isError());
    EXPECT_EQ(row("a"), a);
}

TEST_F(FSRSRescheduleTest, ClosingTheDialogMidRunStillStoresEveryCard) {
    QList<std::pair<QString, qint64>> cards;
    // The states alternate between 2 and 3, so all 5000 cards qualify for rescheduling and the
    // final count must reach that number.
    for (int i = 0; i < 5000; ++i) cards.append({QStringLiteral("c%1").arg(i), 2 + i % 2});
    seed(cards);
    open();
    // Read after seeding, so the next change of the notifier comes from the run. With the dialog
    // gone there is no message to wait for, and this value takes its place.
    const qint64 counter = DatabaseService::cardsNotifier().value();
    startReschedule();
    host->dismissTop();
    flushDeletes();
    EXPECT_EQ(host->dialogCount(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return DatabaseService::cardsNotifier().value() != counter; }, 20000));
    settle();
    const qint64 rewritten = await(DatabaseService::run([](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT count(*) FROM cards WHERE next_review % 86400000 = 0"))
            .toLongLong();
    }));
    EXPECT_EQ(rewritten, 5000);
}

TEST_F(FSRSSettingsDialogTest, Screenshots) {
    struct Shot {
        const char* name;
        bool dark;
        QSize size;
        const char* locale;
        int scroll;  // share of the way down, in percent
    };
    const Shot shots[] = {
        {"fsrs_settings_light_wide", false, {1280, 900}, "en", 0},
        {"fsrs_settings_light_wide_bottom", false, {1280, 900}, "en", 100},
        {"fsrs_settings_dark_narrow", true, {400, 760}, "en", 0},
        {"fsrs_settings_dark_narrow_middle", true, {400, 760}, "en", 55},
        {"fsrs_settings_ja_narrow", false, {400, 760}, "ja", 45},
        {"fsrs_settings_ja_wide", true, {1280, 900}, "ja", 0},
    };
    LocalizationScope& scope = LocalizationScope::instance();
    const QString before = scope.localeSetting();
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        applyLook(shot.dark, shot.size, shot.locale);
        open();
        QCoreApplication::processEvents();
        // Nothing is cut off: every wrapped text fits its label.
        for (QLabel* label : dialog()->findChildren<QLabel*>()) {
            if (label->text().isEmpty() || !label->wordWrap() || !label->isVisibleTo(dialog())) continue;
            // Asks the label how tall its text needs to be at its present width; a smaller actual
            // height would mean lost lines.
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        }
        QScrollBar* bar = dialog()->scrollArea()->verticalScrollBar();
        bar->setValue(bar->maximum() * shot.scroll / 100);
        saveScreenshot(window.get(), shot.name);
        host->dismissTop();
        flushDeletes();
    }
    scope.setLocaleSetting("en");
    AppTheme::apply(false);
    window->resize(1024, 720);
    QCoreApplication::processEvents();

    // The two strips and the confirmation.
    open();
    saveWeights("1, 2, x, 3");
    saveScreenshot(window.get(), "fsrs_settings_red_strip");
    // Removes the red message first, so the next picture shows the strip of the successful save
    // alone.
    timers.advance(D::kMessageMs);
    saveWeights(FsrsWeightsText::format(AppSettings::defaultFsrsWeights()));
    saveScreenshot(window.get(), "fsrs_settings_green_strip");
    tap(dialog()->resetEntry());
    saveScreenshot(window.get(), "fsrs_settings_confirmation");
    EXPECT_LE(confirmation()->parentWidget()->width(), 400);
    answer(false);
    AppTheme::apply(true);
    QCoreApplication::processEvents();
    tap(dialog()->rescheduleEntry());
    saveScreenshot(window.get(), "fsrs_settings_confirmation_dark");
    answer(false);
    scope.setLocaleSetting(before);
}

}  // namespace
