/*
 * Drives a four-section scaffold by mouse, keyboard and notifiers, and checks which screen is
 * shown, which are destroyed and who is told. The fixture holds the notifiers and counters and
 * passes the notifiers to the scaffold by address, so a test can switch section either by clicking
 * an item or by writing selected, and read the result back from either side. Screens come from
 * factories that count their calls, which tells a kept screen from a rebuilt one. Calls to the
 * statistics handler and the destruction of old screens are deferred, so tests call flushDeletes()
 * before they expect either.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include "l10n/app_localizations.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "utils/value_notifier.h"
#include "widgets/app_icons.h"
#include "widgets/responsive_scaffold.h"

namespace {

class ScaffoldTest : public WidgetTest {
protected:
    // The four sections; each visit makes a new screen, counted per section.
    QList<NavigationSection> sections(bool emptyScreens = false) {
        const AppLocalizations l10n = AppLocalizations::of();
        // Labels and icons are paired by position, so both lists need the same order. That
        // position is also the number in the screen's name and the slot in made.
        const QStringList labels{l10n.statistics(), l10n.review(), l10n.cardsManagement(), l10n.settings()};
        const QStringList icons{AppIcons::statistics, AppIcons::review, AppIcons::cards, AppIcons::settings};
        QList<NavigationSection> result;
        for (int i = 0; i < 4; ++i) {
            // The factory runs after this loop has ended, so it must copy i; it also captures
            // this, so it may be called only while the fixture lives.
            result.append({labels[i], icons[i], [this, i, emptyScreens]() -> QWidget* {
                               ++made[i];
                               // Both arms convert to QWidget*. The plain widget draws no text,
                               // which leaves bare background for the screenshot test to sample.
                               auto* screen = emptyScreens ? new QWidget : new QLabel(QStringLiteral("screen %1").arg(i));
                               screen->setObjectName(QStringLiteral("screen%1").arg(i));
                               return screen;
                           }});
        }
        return result;
    }

    ResponsiveScaffold* makeScaffold(ScaffoldBadgeSources badges = {}, bool emptyScreens = false) {
        auto* scaffold = new ResponsiveScaffold(sections(emptyScreens), &selected, &zen, [this] { ++statsTaps; }, badges);
        window->setCentralWidget(scaffold);
        // Handles pending layout and show events, so that items have their geometry before a test
        // clicks or grabs them.
        QCoreApplication::processEvents();
        return scaffold;
    }

    void tap(ResponsiveScaffold* scaffold, int index) {
        // The click is delivered before mouseClick returns, so the selection can be checked at
        // once; deferred work still needs flushDeletes().
        QTest::mouseClick(scaffold->navItem(index), Qt::LeftButton);
    }

    Notifier<int> selected{0};
    Notifier<bool> zen{false};
    Notifier<bool> lockBusy{false};
    Notifier<int> unread{0};
    int statsTaps = 0;
    // Factory calls per section. The counts never go down, so a second visit to a section shows as
    // 2.
    int made[4] = {0, 0, 0, 0};
};

TEST_F(ScaffoldTest, StartsOnStatisticsWithoutCallingItsHandler) {
    auto* scaffold = makeScaffold();
    EXPECT_EQ(scaffold->selectedIndex(), 0);
    EXPECT_EQ(scaffold->currentScreen()->objectName(), "screen0");
    EXPECT_TRUE(scaffold->navItem(0)->isSelected());
    EXPECT_EQ(made[0], 1);
    EXPECT_EQ(made[1] + made[2] + made[3], 0);
    // Lets a deferred handler call run first; without this, a wrong call at start-up would not be
    // counted yet.
    flushDeletes();
    EXPECT_EQ(statsTaps, 0);
}

TEST_F(ScaffoldTest, SwitchingDestroysThePageLeftAndMakesTheChosenOneAfresh) {
    auto* scaffold = makeScaffold();
    // QPointer turns null when its object is destroyed, so it can be tested after the switch where
    // a raw pointer would dangle.
    QPointer<QWidget> statistics = scaffold->currentScreen();

    tap(scaffold, 1);
    flushDeletes();
    EXPECT_TRUE(statistics.isNull());
    EXPECT_EQ(scaffold->currentScreen()->objectName(), "screen1");
    EXPECT_EQ(selected.value(), 1);
    EXPECT_TRUE(scaffold->navItem(1)->isSelected());
    EXPECT_FALSE(scaffold->navItem(0)->isSelected());
    QPointer<QWidget> firstReview = scaffold->currentScreen();

    // Both switches happen before the deletes are flushed, so two old screens are waiting to be
    // destroyed at the same time.
    tap(scaffold, 2);
    tap(scaffold, 1);
    flushDeletes();
    EXPECT_TRUE(firstReview.isNull());
    EXPECT_EQ(made[1], 2);  // a new review screen, its queue loaded again
    EXPECT_EQ(made[2], 1);
    // Each screen here is a QLabel, so the count also fails if the window or scaffold gains a
    // QLabel of its own.
    EXPECT_EQ(window->findChildren<QLabel*>().size(), 1);  // only the shown screen exists
    EXPECT_EQ(statsTaps, 0);
}

TEST_F(ScaffoldTest, IndexWrittenFromOutsideIsClampedToTheSections) {
    auto* scaffold = makeScaffold();
    struct Case {
        int written;
        int shown;
        int statsTapsAfter;
    };
    // The cases run in order on one scaffold and the tap count is cumulative. Writing 7 is shown
    // as 3, the last section; -1 is shown as 0 and counts as an arrival at statistics (1); 2
    // leaves again, and 0 arrives a second time (2).
    const Case cases[] = {{1, 1, 0}, {7, 3, 0}, {-1, 0, 1}, {2, 2, 1}, {0, 0, 2}};
    for (const Case& c : cases) {
        selected.setValue(c.written);
        EXPECT_EQ(scaffold->selectedIndex(), c.shown) << "written " << c.written;
        // Checked before the flush: the new screen is in place as soon as setValue returns, and
        // only the handler call comes later.
        EXPECT_EQ(scaffold->currentScreen()->objectName(), QStringLiteral("screen%1").arg(c.shown));
        flushDeletes();
        EXPECT_EQ(statsTaps, c.statsTapsAfter) << "written " << c.written;
    }
}

TEST_F(ScaffoldTest, TappingStatisticsCallsItsHandlerOnceAfterTheEvent) {
    auto* scaffold = makeScaffold();
    tap(scaffold, 0);
    EXPECT_EQ(statsTaps, 0);  // not inside the tap itself
    flushDeletes();
    EXPECT_EQ(statsTaps, 1);
    EXPECT_EQ(made[0], 1);  // the shown screen stays

    // Coming back from another section also reaches the statistics once, not once for the
    // tap and again for the notifier.
    tap(scaffold, 3);
    tap(scaffold, 0);
    flushDeletes();
    EXPECT_EQ(statsTaps, 2);
    EXPECT_EQ(selected.value(), 0);
}

TEST_F(ScaffoldTest, ZenModeHidesTheBarAndBringsItBackWithItsSelection) {
    auto* scaffold = makeScaffold();
    tap(scaffold, 2);
    zen.setValue(true);
    EXPECT_FALSE(scaffold->bottomBar()->isVisible());
    EXPECT_EQ(scaffold->currentScreen()->objectName(), "screen2");
    zen.setValue(false);
    // isVisible() is true only if the ancestors are visible too, so this relies on the fixture's
    // window being shown.
    EXPECT_TRUE(scaffold->bottomBar()->isVisible());
    EXPECT_TRUE(scaffold->navItem(2)->isSelected());
    EXPECT_EQ(scaffold->selectedIndex(), 2);
    // Still one factory call: hiding and showing the bar must not rebuild the screen, which would
    // lose its state.
    EXPECT_EQ(made[2], 1);
}

TEST_F(ScaffoldTest, BadgesPulseWhileTheirNotifiersSaySo) {
    // The order of the sources matters: the first drives the item of section 2, the second that of
    // section 3.
    auto* scaffold = makeScaffold({&lockBusy, &unread});
    BottomNavItem* cards = scaffold->navItem(2);
    BottomNavItem* settings = scaffold->navItem(3);
    EXPECT_FALSE(cards->isPulsing());
    EXPECT_FALSE(settings->isPulsing());

    lockBusy.setValue(true);
    EXPECT_TRUE(cards->isPulsing());
    EXPECT_EQ(cards->pulseColor(), QColor(255, 152, 0));
    EXPECT_FALSE(settings->isPulsing());

    unread.setValue(2);
    EXPECT_TRUE(cards->isPulsing());
    EXPECT_TRUE(settings->isPulsing());
    EXPECT_EQ(settings->pulseColor(), QColor(244, 67, 54));
    for (int i : {0, 1}) EXPECT_FALSE(scaffold->navItem(i)->isPulsing());

    // The dot is drawn at the icon's upper right in the pulse colour.
    const QImage image = settings->grab().toImage();
    // dotRect() is in logical coordinates and pixelColor() wants device pixels, hence the scaling
    // below: at a ratio of 2, point (40, 10) is read at (80, 20).
    const QPoint dot = settings->dotRect().center().toPoint();
    // The limit lies well below the colour's red of 244, so a dot caught at less than full opacity
    // can still pass.
    EXPECT_GT(image.pixelColor(dot * image.devicePixelRatio()).red(), 150);

    lockBusy.setValue(false);
    EXPECT_FALSE(cards->isPulsing());
    EXPECT_TRUE(settings->isPulsing());
    unread.setValue(0);
    EXPECT_FALSE(settings->isPulsing());
    // Stopping resets the opacity to exactly 1.0, whatever phase the pulse had reached.
    EXPECT_DOUBLE_EQ(settings->pulseOpacity(), 1.0);
}

TEST_F(ScaffoldTest, HeldLockShowsNoPulseUntilItChangesWhileUnreadItemsShowAtOnce) {
    // Both values are set before the scaffold exists, so this tests what it reads at construction
    // rather than what it hears later.
    lockBusy.setValue(true);
    unread.setValue(1);
    auto* scaffold = makeScaffold({&lockBusy, &unread});
    EXPECT_FALSE(scaffold->navItem(2)->isPulsing());
    EXPECT_TRUE(scaffold->navItem(3)->isPulsing());
    // Going through false gives the scaffold a change to true to react to.
    lockBusy.setValue(false);
    lockBusy.setValue(true);
    EXPECT_TRUE(scaffold->navItem(2)->isPulsing());
}

TEST_F(ScaffoldTest, CurrentCardReachesEverySection) {
    auto* scaffold = makeScaffold();
    tap(scaffold, 1);
    CurrentCardProvider* provider = CurrentCardScope::of(scaffold->currentScreen());
    ASSERT_EQ(provider, scaffold->cardProvider());
    EXPECT_FALSE(provider->card().has_value());
    // The scope is found from widgets inside the scaffold; the window around it has no provider.
    EXPECT_EQ(CurrentCardScope::of(window.get()), nullptr);

    int notified = 0;
    QObject::connect(provider, &CurrentCardProvider::changed, [&notified] { ++notified; });
    const FlashCard card(
        FlashCard::Fields{.front = QStringLiteral("Q"), .back = QStringLiteral("A"), .groupId = kDefaultGroupId});
    provider->select(card);
    provider->select(card);  // the same card still tells the listeners
    EXPECT_EQ(notified, 2);
    tap(scaffold, 3);
    // The card outlives the switch of screens because the provider belongs to the scaffold, not to
    // a screen.
    EXPECT_EQ(CurrentCardScope::of(scaffold->currentScreen())->card()->front(), "Q");
    provider->select(std::nullopt);
    EXPECT_FALSE(provider->card().has_value());
}

// The bar without a mouse: Tab reaches it, the arrows move along it, Enter and Space open.
TEST_F(ScaffoldTest, TheBarWorksFromTheKeyboard) {
    auto* scaffold = makeScaffold();
    auto* field = new QLineEdit(scaffold->currentScreen());
    field->show();
    field->setFocus();
    // Focus may arrive only once the window system has activated the window, so wait for it; the
    // key presses below depend on it.
    ASSERT_TRUE(QTest::qWaitFor([field] { return field->hasFocus(); }));
    QTest::keyClick(field, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), scaffold->navItem(0));

    // Looks up the focused widget on each call, so a press goes wherever the previous one moved
    // the focus.
    const auto press = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
    press(Qt::Key_Right);
    EXPECT_EQ(QApplication::focusWidget(), scaffold->navItem(1));
    EXPECT_EQ(scaffold->selectedIndex(), 0);  // moving along the bar opens nothing
    press(Qt::Key_Return);
    EXPECT_EQ(scaffold->selectedIndex(), 1);
    EXPECT_EQ(selected.value(), 1);
    EXPECT_EQ(scaffold->currentScreen()->objectName(), "screen1");
    press(Qt::Key_End);
    EXPECT_EQ(QApplication::focusWidget(), scaffold->navItem(3));
    press(Qt::Key_Right);  // stays at the end
    EXPECT_EQ(QApplication::focusWidget(), scaffold->navItem(3));
    press(Qt::Key_Left);
    press(Qt::Key_Space);
    EXPECT_EQ(scaffold->selectedIndex(), 2);
    press(Qt::Key_Home);
    // Key_Enter is the keypad key and Key_Return the main one; both must open a section.
    press(Qt::Key_Enter);
    EXPECT_EQ(scaffold->selectedIndex(), 0);
    flushDeletes();
    EXPECT_EQ(statsTaps, 1);
    // Enter on the open section goes into it.
    auto* inside = new QLineEdit(scaffold->currentScreen());
    // A child made after its parent is shown stays hidden until show(), and a hidden widget cannot
    // take the focus.
    inside->show();
    press(Qt::Key_Return);
    EXPECT_EQ(QApplication::focusWidget(), inside);

    // A click opens a section but leaves the focus where it was.
    field = new QLineEdit(scaffold->currentScreen());
    field->show();
    field->setFocus();
    tap(scaffold, 1);
    // The screen left held the focus: it goes to the new screen, not onto the bar, where a ring
    // would mark a section that is not open.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(scaffold->navItem(i)->hasFocus()) << i;
    // isAncestorOf() is false for the widget itself, so focus on the screen needs the second test.
    EXPECT_TRUE(scaffold->currentScreen()->isAncestorOf(QApplication::focusWidget()) ||
                QApplication::focusWidget() == scaffold->currentScreen());
    // Focus on the bar itself follows the click, so its ring marks the open section.
    scaffold->navItem(0)->setFocus(Qt::TabFocusReason);
    tap(scaffold, 2);
    EXPECT_EQ(QApplication::focusWidget(), scaffold->navItem(2));

    // The focused item carries a visible ring in both themes.
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        BottomNavItem* item = scaffold->navItem(2);
        // Moves the focus away for the plain picture. Item 2 is the open section in both grabs, so
        // the ring is what should differ.
        scaffold->navItem(3)->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        const QImage plain = item->grab().toImage();
        item->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        const QImage ringed = item->grab().toImage();
        // Samples the ring at the middle of the top edge, 3 logical pixels down; it must differ
        // from the surface by more than 60 of 255 lightness steps.
        const QColor edge = ringed.pixelColor(QPoint(item->width() / 2, 3) * ringed.devicePixelRatio());
        EXPECT_NE(plain, ringed) << "dark " << dark;
        EXPECT_GT(std::abs(edge.lightness() - AppTheme::current().surface.lightness()), 60)
            << "dark " << dark << " " << edge.name().toStdString();
        saveScreenshot(window.get(), dark ? "scaffold_focus_dark" : "scaffold_focus_light");
    }
}

TEST_F(ScaffoldTest, EmptyScaffoldScreenshotsInLightAndDark) {
    auto* scaffold = makeScaffold({}, true);
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        const QString path = saveScreenshot(window.get(), dark ? "scaffold_dark" : "scaffold_light");
        const QImage image(path);
        // The checks below read pixels, so stop here if the screenshot could not be loaded back.
        ASSERT_FALSE(image.isNull());
        const ColorRoles& roles = AppTheme::current();
        // The page shows the surface; the selected item's box the primary container.
        const QColor page = image.pixelColor(image.width() / 2, image.height() / 3);
        EXPECT_LT(std::abs(page.lightness() - roles.surface.lightness()), 8) << "dark " << dark;
        BottomNavItem* item = scaffold->navItem(0);
        // A point 20 left of the item's middle and 24 down, mapped to window coordinates because
        // the screenshot covers the whole window.
        const QPoint inBox = item->mapTo(window.get(), QPoint(item->width() / 2 - 20, 24));
        const QColor box = image.pixelColor(inBox * image.devicePixelRatio());
        EXPECT_LT(std::abs(box.lightness() - roles.primaryContainer.lightness()), 8) << "dark " << dark;
    }
}

}  // namespace
