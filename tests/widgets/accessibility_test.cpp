/*
 * Walks the application's window section by section and dialog by dialog, and checks what a screen
 * reader or a keyboard user gets from it. Helper functions collect controls without a name, tips
 * that miss the overlay bubble and controls whose focus cannot be seen; each find is described by
 * its chain of parents. The fixture fills a database with one group and three cards, starts the
 * window and offers the steps for opening, checking and closing a dialog. Its tests run once for
 * each language, while painted widgets are checked on their own in a plain test.
 */
#include <gtest/gtest.h>

#include <QPointer>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>

#include <memory>

#include "dialogs/data_hub_dialog.h"
#include "dialogs/import_preview.h"
#include "dialogs/inbox_dialog.h"
#include "dialogs/sync_log_dialog.h"
#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "models/flash_card.h"
#include "screens/my_app.h"
#include "screens/review_button.h"
#include "screens/review_end_views.h"
#include "screens/review_screen.h"
#include "screens/review_view.h"
#include "screens/settings_screen.h"
#include "services/activity_log.h"
#include "services/notification_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "sync/sync_service.h"
#include "utils/clock.h"
#include "utils/desktop_color_scheme.h"
#include "utils/navigator_key.h"
#include "widgets/app_style.h"
#include "widgets/app_theme.h"
#include "widgets/card_markdown_view.h"
#include "widgets/dialog_host.h"
#include "widgets/firework_animation.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/responsive_scaffold.h"
#include "widgets/stat_chart.h"
#include "widgets/stat_donut_chart.h"
#include "widgets/toggle_switch.h"
#include "widgets/tooltip_overlay.h"

using test_support::await;

namespace {

// Asks the interface that assistive technology is served from, not the widget's own properties. A
// widget without an interface gives an empty text and so counts as unnamed.
QString accessibleText(QWidget* widget, QAccessible::Text kind) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(kind) : QString();
}

// Class, object name and the chain of parents of a widget, to find it in the code.
QString describe(QWidget* widget) {
    // Goes from the widget outwards and stops after six levels, which keeps a failure message
    // readable.
    QStringList chain;
    for (QObject* o = widget; o && chain.size() < 6; o = o->parent()) {
        chain << QStringLiteral("%1(%2)").arg(QString::fromLatin1(o->metaObject()->className()), o->objectName());
    }
    return chain.join(QStringLiteral(" < "));
}

// Every shown control under `root` that takes focus or can be pressed, but has no name.
QStringList unnamedControls(QWidget* root) {
    QStringList out;
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    // findChildren() leaves out root itself, which may be a control too.
    widgets.prepend(root);
    for (QWidget* widget : widgets) {
        // Disabled controls too: a screen reader still lists them.
        if (!widget->isVisible()) continue;
        // Scroll bars are named by Qt's own bridge by their orientation and take no focus.
        if (qobject_cast<QScrollBar*>(widget)) continue;
        // A button counts even when the Tab key passes it by, since it can still be pressed.
        const bool pressable = qobject_cast<QAbstractButton*>(widget);
        // A test for one bit, which the strong and wheel focus policies contain as well; a widget
        // focused by click alone does not count.
        const bool focusable = widget->focusPolicy() & Qt::TabFocus;
        if (!pressable && !focusable) continue;
        if (accessibleText(widget, QAccessible::Name).trimmed().isEmpty()) out << describe(widget);
    }
    return out;
}

// Every tip under `root`, a widget's own or an item's from its view's model, that does not show
// in the overlay bubble.
QStringList tipsOutsideOverlay(QWidget* root) {
    QStringList out;
    // Sends the event that resting the mouse would cause, without the mouse or the delay.
    // sendEvent() returns after the event is handled, so the bubble can be looked at right away.
    // The overlay is hidden first, as a bubble left from the widget before would pass for this
    // one's.
    const auto tipShows = [](QWidget* widget, const QPoint& local) {
        TooltipOverlay::hideText();
        QHelpEvent help(QEvent::ToolTip, local, widget->mapToGlobal(local));
        QCoreApplication::sendEvent(widget, &help);
        // Qt's own tip window must stay closed: a tip shown there counts as outside the overlay.
        const bool shown = TooltipOverlay::shown() && !QToolTip::isVisible();
        TooltipOverlay::hideText();
        QToolTip::hideText();
        return shown;
    };
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisible()) continue;
        if (!widget->toolTip().isEmpty() && !tipShows(widget, widget->rect().center())) out << describe(widget);
        // An item view receives tip events on its viewport, so the items are checked when the loop
        // reaches the viewport, with the view as its parent.
        auto* view = qobject_cast<QAbstractItemView*>(widget->parentWidget());
        if (!view || view->viewport() != widget || !view->model()) continue;
        // Checks column 0 of the first 20 rows at most, which keeps long lists quick.
        for (int row = 0; row < std::min(view->model()->rowCount(view->rootIndex()), 20); ++row) {
            const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
            const QPoint centre = view->visualRect(index).center();
            // A row scrolled out of sight has its centre outside the viewport, where no mouse
            // could rest on it.
            if (index.data(Qt::ToolTipRole).toString().isEmpty() || !widget->rect().contains(centre)) continue;
            if (!tipShows(widget, centre)) out << QStringLiteral("row %1 of ").arg(row) + describe(view);
        }
    }
    return out;
}

// Every shown control under `root` that takes focus from the keyboard but looks the same with
// and without it. The dialog layer and the review screen's key receiver hold focus for their
// whole page; scroll areas show focus through the control inside them.
QStringList controlsWithoutVisibleFocus(QWidget* root, int& checked) {
    QStringList out;
    // Qt's styles draw a focus frame once the window knows that the keyboard moves the focus. The
    // attribute puts the window in that state without a press of Tab.
    root->window()->setAttribute(Qt::WA_KeyboardFocusChange);
    // Moving the focus adds and removes focus rings: a widget of the list may be gone.
    QList<QPointer<QWidget>> widgets;
    for (QWidget* widget : root->findChildren<QWidget*>()) widgets.append(widget);
    for (QWidget* widget : widgets) {
        // A null pointer here is a widget deleted while an earlier one was tried. Disabled
        // controls are left out, unlike in unnamedControls, because they cannot take the focus.
        if (!widget || !widget->isVisible() || !widget->isEnabled() || !(widget->focusPolicy() & Qt::TabFocus)) continue;
        if (widget->inherits("DialogLayer") || widget->objectName() == QLatin1String("reviewFocus") ||
            qobject_cast<QAbstractScrollArea*>(widget) || widget->width() == 0) {
            continue;
        }
        // Adds to the caller's count, so that a walk that compared nothing can be told from one
        // that found nothing wrong.
        ++checked;
        // The control may hold the focus already, and then both pictures would be the same. Events
        // run after each change of focus, so that whatever reacts to it can do so before the
        // picture is taken.
        widget->clearFocus();
        QCoreApplication::processEvents();
        const QImage without = widget->grab().toImage();
        // The reason matters: a widget may draw focus that came by Tab and leave out focus that
        // came by a click.
        widget->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        const QImage with = widget->grab().toImage();
        // A dialog's button shows its focus as a ring around it, outside its own picture.
        const DialogFocusRing* ring = DialogFocusRing::shown();
        // The ring has to belong to this very widget; one still standing around another control
        // does not count.
        const bool ringed = ring && ring->target() == widget && ring->isVisible();
        widget->clearFocus();
        // The pictures are compared pixel by pixel, so a change of any size counts as visible
        // focus.
        if (with == without && !ringed) out << describe(widget);
    }
    return out;
}

// Takes the place of the real sync service. A request succeeds at once and the conflict steps
// finish at once, so the window can call them and nothing goes out.
class RecordingSync : public SyncService {
public:
    void goActive() override {}
    void goIdle() override {}
    QCoro::Task<bool> requestSync(SyncReason, bool) override { co_return true; }
    QCoro::Task<void> resolveConflictCloud() override { co_return; }
    QCoro::Task<void> resolveConflictLocal() override { co_return; }
    QCoro::Task<void> cancelSyncConflict() override { co_return; }
};

// The parameter is the language code, which is stored as a setting before the window is built.
class AccessibilityTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The steps build on each other: the sync service is replaced before anything can ask for
        // a sync, the database is open before settings are written, and the group exists before
        // its id is looked up for the cards.
        SyncService::setInstanceForTesting(&sync);
        // The service is one object for the whole process, so a navigator set elsewhere is cleared
        // before the key is given.
        FloatingSnackBarService::instance().setNavigator(nullptr);
        FloatingSnackBarService::instance().setNavigatorKey(&navigatorKey());
        AppSettings::instance().autoSyncNotifier().setValue(false);
        await(DatabaseService::init(QStringLiteral("00000000")));
        await(DatabaseService::setSetting(QStringLiteral("themeMode"), QStringLiteral("light")));
        await(DatabaseService::setSetting(QStringLiteral("locale"), QString::fromLatin1(GetParam())));
        await(DatabaseService::addGroup(QStringLiteral("Verbs")));
        const QString groupId = await(DatabaseService::resolveGroupUuid(QStringLiteral("Verbs")));
        QList<FlashCard> cards;
        for (int i = 0; i < 3; ++i) {
            // The three cards give the review section its queue and the group's card list its
            // rows; a test below waits for exactly three.
            cards.append(FlashCard({.front = QStringLiteral("front %1").arg(i), .back = "back", .groupId = groupId}));
        }
        await(DatabaseService::addCardsBulk(cards));
    }

    void TearDown() override {
        // The window goes first, and flush() carries out its pending deletions while the database
        // and the replaced sync service are still there. Language and theme belong to the whole
        // process, so they are put back to English and light for whatever runs next.
        app.reset();
        flush();
        await(DatabaseService::close());
        SyncService::setInstanceForTesting(nullptr);
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        AppTheme::apply(false);
    }

    // processEvents() alone does not carry out deleteLater() when called outside an event loop, so
    // those deletions are sent by hand. Three rounds, because handling one event may post another;
    // the short wait then lets brief timers fire.
    static void flush() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        QTest::qWait(50);
    }

    MyApp& start() {
        // This color scheme has no bus behind it, so the desktop the test runs on has no say in
        // the theme.
        app = std::make_unique<MyApp>(&noDesktop);
        app->resize(1280, 900);
        app->show();
        // These are EXPECT and not ASSERT because ASSERT cannot be used in a function that returns
        // a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        // Widgets get the keyboard focus in the active window, so the focus checks depend on this.
        app->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(app.get()));
        flush();
        return *app;
    }

    void walkDialogOpenedBy(QWidget* control, const char* where);

    // Starts the program on the review section once its queue is loaded (null if it is not).
    ReviewScreen* openReview() {
        // The sections are numbered 0 statistics, 1 review, 2 cards and 3 settings.
        start().selectedIndexNotifier().setValue(1);
        flush();
        auto* screen = qobject_cast<ReviewScreen*>(app->scaffold()->currentScreen());
        if (!screen) return nullptr;
        // The queue may still be loading when the section comes up. A test that went on at once
        // could find no card, so the wait allows up to 3 seconds.
        const bool loaded =
            test_support::waitUntil([&] { return !screen->state()->isLoading() && screen->isVisible(); }, 3000);
        return loaded ? screen : nullptr;
    }

    void expectAllNamed(const char* where) {
        SCOPED_TRACE(where);
        flush();
        // Searches from the window and not from the top dialog, so what is still visible of the
        // page beneath is checked again.
        const QStringList unnamed = unnamedControls(app.get());
        EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(QLatin1Char('\n')).toStdString();
        // Every tip on the way shows in the one bubble.
        const QStringList tips = tipsOutsideOverlay(app.get());
        EXPECT_TRUE(tips.isEmpty()) << tips.join(QLatin1Char('\n')).toStdString();
    }

    // The focusable controls of the top dialog (else the window) each show focus.
    void expectVisibleFocus(const char* where) {
        SCOPED_TRACE(where);
        flush();
        QWidget* root = app->dialogHost()->dialogCount() ? app->dialogHost()->topPanel() : app.get();
        int checked = 0;
        const QStringList unseen = controlsWithoutVisibleFocus(root, checked);
        EXPECT_TRUE(unseen.isEmpty()) << unseen.join(QLatin1Char('\n')).toStdString();
    }

    // Members are destroyed in reverse order. The window therefore goes before the color scheme it
    // points to and before the sync service, and the temporary home goes last.
    TempHome home;
    ManualTimers timers;
    RecordingSync sync;
    DesktopColorScheme noDesktop{QDBusConnection(QStringLiteral("no-bus"))};
    std::unique_ptr<MyApp> app;
};

TEST_P(AccessibilityTest, EveryScreenAndDialogNamesItsControls) {
    MyApp& shown = start();
    // Shows that the window took up the theme stored in SetUp.
    ASSERT_FALSE(AppTheme::isDark());
    const char* sections[] = {"statistics", "review", "cards", "settings"};
    // Ends on the settings section, which the rest of the test needs as the current screen.
    for (int i = 0; i < 4; ++i) {
        shown.selectedIndexNotifier().setValue(i);
        expectAllNamed(sections[i]);
    }
    // Every settings row that opens a dialog.
    auto* settings = qobject_cast<SettingsScreen*>(shown.scaffold()->currentScreen());
    ASSERT_TRUE(settings);
    for (QAbstractButton* row : settings->findChildren<QAbstractButton*>()) {
        if (!row->isVisible() || !(row->focusPolicy() & Qt::TabFocus) || row->accessibleName().isEmpty()) continue;
        // The class is compared by name, which works without its header.
        if (!row->inherits("SettingTile")) continue;
        row->click();
        flush();
        // A click that opens no dialog leaves nothing to check.
        if (shown.dialogHost()->dialogCount() == 0) continue;
        expectAllNamed(row->accessibleName().toUtf8().constData());
        int checked = 0;
        const QStringList unseen = controlsWithoutVisibleFocus(shown.dialogHost()->topPanel(), checked);
        EXPECT_TRUE(unseen.isEmpty()) << unseen.join(QLatin1Char('\n')).toStdString();
        while (shown.dialogHost()->dismissTop()) flush();
    }
    // The profile header's sign-in dialog.
    walkDialogOpenedBy(settings->findChild<QWidget*>(QStringLiteral("profileSignIn")), "sign in");
}

// Opens the dialog a control opens, walks it and closes every dialog again.
void AccessibilityTest::walkDialogOpenedBy(QWidget* control, const char* where) {
    SCOPED_TRACE(where);
    ASSERT_TRUE(control) << where;
    // A mouse click at the centre works for a control of any class, while click() exists on
    // buttons alone.
    QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(control->width() / 2, control->height() / 2));
    // The dialog need not be open yet when the click returns. If it does not come, the ASSERT ends
    // this helper, not the test that called it, and the next control still gets its turn.
    ASSERT_TRUE(test_support::waitUntil([&] { return app->dialogHost()->dialogCount() > 0; }, 3000));
    expectAllNamed(where);
    expectVisibleFocus(where);
    while (app->dialogHost()->dismissTop()) flush();
}

TEST_P(AccessibilityTest, CardsSectionDialogsNameTheirControls) {
    MyApp& shown = start();
    shown.selectedIndexNotifier().setValue(2);
    flush();
    QWidget* screen = shown.scaffold()->currentScreen();
    walkDialogOpenedBy(screen->findChild<QWidget*>(QStringLiteral("newGroupButton")), "new group");
    walkDialogOpenedBy(screen->findChild<QWidget*>(QStringLiteral("searchButton")), "search");
    walkDialogOpenedBy(screen->findChild<QWidget*>(QStringLiteral("recentEdit")), "edit card");
    walkDialogOpenedBy(screen->findChild<QWidget*>(QStringLiteral("deleteGroupButton")), "delete group");
    walkDialogOpenedBy(screen->findChild<QWidget*>(QStringLiteral("renameGroupButton")), "rename group");
    // A group's card list, and the dialogs opened from it.
    QWidget* row = nullptr;
    // Group rows share one object name, so the right one is picked by its accessible name, which
    // is the group's name.
    for (QWidget* candidate : screen->findChildren<QWidget*>(QStringLiteral("groupRow"))) {
        if (candidate->accessibleName() == QStringLiteral("Verbs")) row = candidate;
    }
    ASSERT_TRUE(row);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(30, row->height() / 2));
    ASSERT_TRUE(test_support::waitUntil([&] { return shown.dialogHost()->dialogCount() == 1; }, 3000));
    // The dialog may still be filling when it first shows, so the check is repeated until no
    // control is unnamed or the time is up.
    ASSERT_TRUE(test_support::waitUntil([&] { return unnamedControls(app.get()).isEmpty(); }, 3000))
        << unnamedControls(app.get()).join(QLatin1Char('\n')).toStdString();
    // The card rows are named by the fronts they show.
    auto* cards = shown.dialogHost()->topPanel()->findChild<QAbstractItemView*>();
    ASSERT_TRUE(cards);
    // Waits for all three cards from SetUp, as names read earlier could miss rows.
    ASSERT_TRUE(test_support::waitUntil([&] { return cards->model() && cards->model()->rowCount() == 3; }, 3000));
    QStringList rowNames;
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(cards);
    // The rows are painted by the view and are no widgets of their own, so unnamedControls cannot
    // see them. The view's interface offers them as children.
    for (int i = 0; i < list->childCount(); ++i) rowNames << list->child(i)->text(QAccessible::Name);
    EXPECT_TRUE(rowNames.contains(QStringLiteral("front 1"))) << rowNames.join(u',').toStdString();
    while (shown.dialogHost()->dismissTop()) flush();
}

// A few names checked against the catalogue: they follow the language.
TEST_P(AccessibilityTest, NamesComeFromTheCatalogue) {
    MyApp& shown = start();
    // Fetched after start(), when the stored language is in force; the names expected below have
    // to be in the language the window shows.
    const AppLocalizations l10n = AppLocalizations::of();
    shown.selectedIndexNotifier().setValue(0);
    flush();
    struct Case {
        const char* objectName;
        QString name;
    };
    const auto check = [&](const QList<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.objectName);
            auto* widget = app->findChild<QWidget*>(QString::fromLatin1(c.objectName));
            // Leaves this one call of check(), not the test, so the other groups of names are
            // still compared.
            ASSERT_TRUE(widget);
            EXPECT_EQ(accessibleText(widget, QAccessible::Name), c.name);
        }
    };
    check({{"groupDropdownTrigger", l10n.selectGroupTooltip()}, {"dashboardScroll", l10n.statistics()}});
    shown.selectedIndexNotifier().setValue(2);
    flush();
    check({{"newGroupButton", l10n.newGroup()},
           {"sortButton", l10n.sort()},
           {"searchButton", l10n.search()},
           {"groupList", l10n.groupManagement()},
           {"pinGroupButton", l10n.pinGroup()},
           {"recentEdit", l10n.edit()}});
    EXPECT_EQ(app->findChild<QWidget*>(QStringLiteral("newGroupButton"))->toolTip(), l10n.newGroup());

    // A dialog is announced as one, by its title; its close button says what it does.
    QTest::mouseClick(app->findChild<QWidget*>(QStringLiteral("newGroupButton")), Qt::LeftButton);
    ASSERT_TRUE(test_support::waitUntil([&] { return shown.dialogHost()->dialogCount() == 1; }, 3000));
    // The dialog role sits on the layer around the panel, hence the step up to the parent.
    QWidget* layer = shown.dialogHost()->topPanel()->parentWidget();
    QAccessibleInterface* dialog = QAccessible::queryAccessibleInterface(layer);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->role(), QAccessible::Dialog);
    EXPECT_EQ(dialog->text(QAccessible::Name), l10n.newGroup());
    check({{"dialogCloseButton", l10n.cancel()}});
    while (shown.dialogHost()->dismissTop()) flush();

    // Setting rows: one pressable control, the title its name, the subtitle its description.
    shown.selectedIndexNotifier().setValue(3);
    flush();
    QStringList rowNames;
    for (QAbstractButton* row : app->findChildren<QAbstractButton*>()) {
        if (!row->inherits("SettingTile") || !row->isVisible()) continue;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(row);
        EXPECT_EQ(iface->role(), QAccessible::Button);
        // The role alone is not enough: without a press action a screen reader could read the row
        // out but not trigger it.
        EXPECT_TRUE(iface->actionInterface() && iface->actionInterface()->actionNames().contains(
                                                    QAccessibleActionInterface::pressAction()));
        rowNames << iface->text(QAccessible::Name);
    }
    EXPECT_TRUE(rowNames.contains(l10n.language())) << rowNames.join(u',').toStdString();
    EXPECT_TRUE(rowNames.contains(l10n.fsrsSettings())) << rowNames.join(u',').toStdString();
    EXPECT_TRUE(rowNames.contains(l10n.about())) << rowNames.join(u',').toStdString();
}

TEST_P(AccessibilityTest, KeyboardFocusIsVisibleOnEveryControl) {
    MyApp& shown = start();
    // One count for all the sections and dialogs, compared with a minimum at the end.
    int checked = 0;
    // With a dialog open, focus stays inside it: only its controls can show it.
    const auto expectVisibleFocus = [&](const char* where) {
        SCOPED_TRACE(where);
        flush();
        QWidget* root = shown.dialogHost()->dialogCount() ? shown.dialogHost()->topPanel() : app.get();
        const QStringList unseen = controlsWithoutVisibleFocus(root, checked);
        EXPECT_TRUE(unseen.isEmpty()) << unseen.join(QLatin1Char('\n')).toStdString();
    };
    const char* sections[] = {"statistics", "review", "cards", "settings"};
    for (int i = 0; i < 4; ++i) {
        shown.selectedIndexNotifier().setValue(i);
        expectVisibleFocus(sections[i]);
        // The cards section alone goes on to the picture and the two dialogs.
        if (i != 2) continue;
        // How a focused group row looks, for a person to check.
        QWidget* row = app->findChild<QWidget*>(QStringLiteral("groupRow"));
        ASSERT_TRUE(row);
        // Focus is given as if by Tab and events are run before the picture, so that the focus
        // mark is on it.
        row->setFocus(Qt::TabFocusReason);
        flush();
        // The parent is pictured, which shows the row in its surroundings; the language in the
        // name keeps the two runs from overwriting each other.
        saveScreenshot(row->parentWidget(), QStringLiteral("accessibility_focused_group_row_%1").arg(QString::fromLatin1(GetParam())));
        row->clearFocus();
        for (const char* opener : {"newGroupButton", "searchButton"}) {
            QTest::mouseClick(app->findChild<QWidget*>(QString::fromLatin1(opener)), Qt::LeftButton);
            ASSERT_TRUE(test_support::waitUntil([&] { return shown.dialogHost()->dialogCount() == 1; }, 3000));
            expectVisibleFocus(opener);
            while (shown.dialogHost()->dismissTop()) flush();
        }
    }
    // If most controls were skipped, the walk would pass without having looked at anything. At
    // least 41 comparisons are required.
    EXPECT_GT(checked, 40);
}

// The end of a review session: the celebration, then the summary.
TEST_P(AccessibilityTest, ReviewEndViewsNameTheirControls) {
    ReviewScreen* screen = openReview();
    ASSERT_TRUE(screen);
    ReviewScreenState* state = screen->state();
    // Three cards need at least three ratings, and a card that comes back is rated again. The
    // limit of ten keeps a session that does not end from looping on; the ASSERT below then fails.
    for (int i = 0; i < 10 && screen->view()->shownPage() == ReviewView::Page::card; ++i) {
        await(state->onRating(Rating::good));
    }
    ASSERT_EQ(screen->view()->shownPage(), ReviewView::Page::celebration);
    expectAllNamed("celebration");
    ReviewCelebrationView* celebration = screen->view()->celebration();
    ASSERT_TRUE(celebration);
    // Moves the celebration to its end by hand instead of waiting for it: the firework to progress
    // 1 and the fade to 500 milliseconds. The summary page is then expected to follow by itself.
    celebration->firework()->setProgress(1);
    celebration->fade()->setCurrentTime(500);
    ASSERT_TRUE(test_support::waitUntil([&] { return screen->view()->shownPage() == ReviewView::Page::completed; }, 3000));
    flush();
    expectAllNamed("completed");
    expectVisibleFocus("completed");
    saveScreenshot(app.get(), QStringLiteral("accessibility_review_completed_%1").arg(QString::fromLatin1(GetParam())));
}

// The review screen with a card, and the dialogs its tools open: editing and deleting the card.
TEST_P(AccessibilityTest, ReviewDialogsNameTheirControls) {
    ReviewScreen* screen = openReview();
    ASSERT_TRUE(screen);
    // The tool buttons tried below belong to the card page, so the card has to be showing.
    ASSERT_EQ(screen->view()->shownPage(), ReviewView::Page::card);
    expectAllNamed("review card");
    const QList<QPair<ReviewView::Tool, const char*>> tools = {{ReviewView::Tool::edit, "edit card"},
                                                               {ReviewView::Tool::remove, "delete card"}};
    // Each dialog is dismissed after its walk, so the card is still there when the delete tool
    // gets its turn.
    for (const auto& [tool, where] : tools) walkDialogOpenedBy(screen->view()->toolButton(tool), where);
}

// The dialogs opened from the signed-in profile header and from the data menu: the sync log,
// the inbox and the data hub, each with rows to name.
TEST_P(AccessibilityTest, LogInboxAndDataHubDialogsNameTheirControls) {
    MyApp& shown = start();
    shown.selectedIndexNotifier().setValue(3);
    flush();

    await(CloudLogger::instance().init());
    // Entries are published straight to the notifier, so the log has rows without a sync. One is
    // ordinary and one is an error, as the two kinds may be shown differently.
    CloudLogger::instance().entriesNotifier().publish(
        {LogEntry(QDateTime::currentDateTime(), LogType::sync, QStringLiteral("Sync done")),
         LogEntry(QDateTime::currentDateTime(), LogType::error, QStringLiteral("Upload failed: timed out"))});
    showSyncLogDialog(app.get());
    ASSERT_TRUE(test_support::waitUntil([&] { return shown.dialogHost()->dialogCount() == 1; }, 3000));
    expectAllNamed("sync log");
    expectVisibleFocus("sync log");
    while (shown.dialogHost()->dismissTop()) flush();

    NotificationItem item;
    item.id = 7;
    item.title = QStringLiteral("New features");
    item.body = QStringLiteral("Read what changed.");
    // A minute in the past, so the message is already due when the inbox is loaded.
    item.scheduled = Clock::nowMs() - 60'000;
    // The message goes into the database first and is then read into the service, so the dialog
    // gets it by way of the stored inbox.
    await(DatabaseService::putNotification(DatabaseService::generation(), item));
    await(NotificationService::instance().loadLocalInbox());
    showInboxDialog(app.get());
    ASSERT_TRUE(test_support::waitUntil([&] { return shown.dialogHost()->dialogCount() == 1; }, 3000));
    auto* inbox = shown.dialogHost()->topPanel()->findChild<InboxDialogContent*>();
    ASSERT_TRUE(inbox);
    // Waits for the one message, since the row checks below would mean little on an empty list.
    ASSERT_TRUE(test_support::waitUntil([&] { return inbox->items().size() == 1; }, 3000));
    expectAllNamed("inbox");
    expectVisibleFocus("inbox");
    // A notification's row is named by its title.
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(inbox->listView());
    ASSERT_TRUE(list && list->childCount() > 0);
    // Compared with contains, as the name may hold more than the title.
    EXPECT_TRUE(list->child(0)->text(QAccessible::Name).contains(item.title)) << list->child(0)->text(QAccessible::Name).toStdString();
    while (shown.dialogHost()->dismissTop()) flush();

    DataPackageReport report;
    report.groups = {QStringLiteral("Verbs"), QStringLiteral("Nouns")};
    report.cards = 20;
    // The counts agree with the total above: 12 and 8 make 20.
    report.groupCardCounts = {{QStringLiteral("Verbs"), 12}, {QStringLiteral("Nouns"), 8}};
    DataHubDialogConfig exportGroups;
    exportGroups.groups = importPreviewRows(report);
    exportGroups.canIncludeMedia = exportGroups.canIncludeLogs = true;
    // Answers with the same report whichever groups are chosen. The captured report lives in the
    // lambda and not in the coroutine, so the lambda must outlive the task it returns.
    exportGroups.reportBuilder = [report](QStringList) -> QCoro::Task<std::optional<DataPackageReport>> { co_return report; };
    const QList<QPair<const char*, DataHubDialogConfig>> hubs = {
        {"data hub export", exportGroups}, {"data hub import", importPreviewConfig(report, ImportPreviewCaller::groupPanel)}};
    for (const auto& [where, config] : hubs) {
        // The task is kept while the dialog is open and awaited after it has been dismissed;
        // awaiting it here would hold up the walk.
        auto result = DataHubDialog::show(app.get(), config);
        ASSERT_TRUE(test_support::waitUntil([&] { return shown.dialogHost()->dialogCount() == 1; }, 3000));
        QTest::qWait(260);  // the height animation
        expectAllNamed(where);
        expectVisibleFocus(where);
        while (shown.dialogHost()->dismissTop()) flush();
        await(std::move(result));
    }
}

// Painted views say what they show; status messages are alerts.
TEST(PaintedViewsAccessibility, SayWhatTheyShow) {
    const QStringList days{"Mon", "Tue", "Wed"};
    StatBarChart bars;
    // A bar's number is the sum of its segments: the last bar has 2 and 5, so Wednesday is
    // described as 7. A bar of 0 is still named.
    bars.setBars({ChartBar{{BarSegment{3, {}}}}, ChartBar{{BarSegment{0, {}}}}, ChartBar{{BarSegment{2, {}}, BarSegment{5, {}}}}});
    StatChart::LabelBand band;
    // Refers to days, which is declared before the chart and so outlives it. An index past the end
    // gives an empty label.
    band.labelFor = [&](int i) { return days.value(i); };
    bars.setLabelBand(band);
    QAccessibleInterface* chart = QAccessible::queryAccessibleInterface(&bars);
    ASSERT_TRUE(chart);
    EXPECT_EQ(chart->role(), QAccessible::Chart);
    EXPECT_EQ(chart->text(QAccessible::Description), "Mon 3, Tue 0, Wed 7");
    // The interface fetched before is asked again, so the description has to follow the new bars.
    // A whole value is written without decimals, while 1.5 keeps its own.
    bars.setBars({ChartBar{{BarSegment{1.5, {}}}}});
    EXPECT_EQ(chart->text(QAccessible::Description), "Mon 1.5");

    StatDonutChart donut;
    // The description is put together from the number and the label; the empty third text leaves
    // no trace in it.
    donut.setCentre(84, QStringLiteral("Retention"), QString());
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&donut)->text(QAccessible::Description), "84% Retention");

    // A switch reports whether it is on.
    ToggleSwitch toggle;
    toggle.setAccessibleName(QStringLiteral("Random Fuzz"));
    QAccessibleInterface* switchIface = QAccessible::queryAccessibleInterface(&toggle);
    EXPECT_TRUE(switchIface->state().checkable);
    EXPECT_FALSE(switchIface->state().checked);
    toggle.setChecked(true);
    EXPECT_TRUE(switchIface->state().checked);
    // Either role is accepted, as the checked state tested above is what tells the user about the
    // switch.
    EXPECT_TRUE(switchIface->role() == QAccessible::CheckBox || switchIface->role() == QAccessible::Button)
        << int(switchIface->role());

    CardMarkdownView card(QStringLiteral("# Title\n\n**bold** and *plain* <b>text</b>"));
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(&card);
    EXPECT_EQ(view->role(), QAccessible::Document);
    // The description is the text as a reader sees it: heading, bold and italic marks are gone,
    // and so are the HTML tags.
    const QString shown = view->text(QAccessible::Description);
    EXPECT_TRUE(shown.contains("Title")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("bold and plain")) << shown.toStdString();
}

TEST_P(AccessibilityTest, StatusMessagesAreAlertsAndChartsDescribeThemselves) {
    MyApp& shown = start();
    flush();
    for (StatChart* chart : app->findChildren<StatChart*>()) {
        // Charts that are not on show are passed over, so this covers the section the window
        // starts on.
        if (!chart->isVisible()) continue;
        SCOPED_TRACE(describe(chart).toStdString());
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(chart);
        EXPECT_EQ(iface->role(), QAccessible::Chart);
        EXPECT_FALSE(iface->text(QAccessible::Description).isEmpty());
    }
    FloatingSnackBarService::instance().showSnackBar(QStringLiteral("Saved"));
    flush();
    TopSnackBarCard* card = nullptr;
    // The assignment inside the condition keeps the card that was found for the checks below; the
    // snack bar may take a moment to appear.
    ASSERT_TRUE(test_support::waitUntil([&] { return (card = shown.findChild<TopSnackBarCard*>()) != nullptr; }));
    QAccessibleInterface* alert = QAccessible::queryAccessibleInterface(card);
    EXPECT_EQ(alert->role(), QAccessible::AlertMessage);
    EXPECT_EQ(alert->text(QAccessible::Name), "Saved");
}

// Runs each TEST_P above twice, in English and in Japanese, so a name that stayed in one language
// fails the comparison with the catalogue in the other.
INSTANTIATE_TEST_SUITE_P(Locales, AccessibilityTest, ::testing::Values("en", "ja"));

}  // namespace
