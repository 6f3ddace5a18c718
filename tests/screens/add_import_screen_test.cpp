/*
 * Drives the screen for adding cards through real widgets, the card database and simulated input.
 * A test shows a fresh screen in the fixture's window, submits text and waits for the store to
 * finish, since the editor does not exist while a card is being stored. It then checks the
 * database, the floating message, the editor's text and the sync requests. Sync is replaced by a
 * recorder and delays are moved on by hand. Later tests cover duplicates, keyboard use, file
 * dialogs, layouts, search and screenshots.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include "dialogs/card_edit_dialogs.h"
#include "dialogs/card_search_dialog.h"
#include "l10n/localization_scope.h"
#include "screens/add_import_screen.h"
#include "screens/group_management_screen.h"
#include "screens/recently_added_panel.h"
#include "support/async.h"
#include "support/cards_widget_fixture.h"
#include "support/fake_file_dialogs.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "sync/sync_service.h"
#include "widgets/action_square_button.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/popup_menu.h"
#include "widgets/progress_indicator.h"
#include "widgets/rounded_button.h"

namespace {

using test_support::await;
using S = ImportConflictStrategy;

// Stands in for the sync service: it notes the reason for each request and reports success without
// syncing, so tests can count requests.
class RecordingSync : public SyncService {
public:
    QList<SyncReason> requests;
    QCoro::Task<bool> requestSync(SyncReason reason, bool) override {
        requests << reason;
        co_return true;
    }
};

class AddImportScreenTest : public CardsWidgetTest {
public:
    // The recorder is installed before a test can build a screen. Auto sync is switched off
    // because the settings are a shared instance, and a test that wants requests turns it on
    // itself.
    void SetUp() override {
        CardsWidgetTest::SetUp();
        SyncService::setInstanceForTesting(&sync);
        AppSettings::instance().autoSyncNotifier().setValue(false);
    }
    // The recorder is a member of this fixture, so the service pointer must be cleared before the
    // fixture is destroyed. That happens after the base class has torn down, so a request made
    // during teardown still finds a live object.
    void TearDown() override {
        screen = nullptr;
        CardsWidgetTest::TearDown();
        SyncService::setInstanceForTesting(nullptr);
        AppSettings::instance().autoSyncNotifier().setValue(false);
    }

    // Builds a new screen on each call and hands it to the window. Pointers to an earlier screen
    // or its editor must be fetched again afterwards.
    AddImportScreen* show(QSize size = {1024, 720}) {
        window->resize(size);
        screen = new AddImportScreen;
        window->setCentralWidget(screen);
        QCoreApplication::processEvents();  // the panel reports its groups
        return screen;
    }
    // Types the text, splits it after `frontLines` lines and submits.
    void submit(const QString& text, int frontLines = 1) {
        // The text goes in before the split index, because the index counts lines of that text.
        screen->editor()->replaceText(text);
        screen->editor()->setSplitLineIndex(frontLines);
        QTest::mouseClick(screen->editor()->submitButton(), Qt::LeftButton);
    }
    // Both conditions are needed: the editor is gone while a card is being stored, and tests use
    // it right after this call. The last round of events lets queued updates run before anything
    // is checked.
    void waitStored() {
        ASSERT_TRUE(waitFor([this] { return !screen->isLoading() && screen->editor(); }));
        QCoreApplication::processEvents();
    }

    // Timers move only when a test calls advance(), so message timeouts and the search delay need
    // no real waiting.
    ManualTimers timers;
    RecordingSync sync;
    AddImportScreen* screen = nullptr;
};

// The stored group must be set before show(), because the screen takes its starting group from it.
TEST_F(AddImportScreenTest, StoresInTheLastGroupAndAsksForASyncOnlyWithAutoSync) {
    await(DatabaseService::addGroup("Verbs"));
    await(DatabaseService::setLastSavedGroup("Verbs"));
    show();
    EXPECT_EQ(screen->selectedGroup(), "Verbs");
    EXPECT_EQ(screen->editor()->submitButton()->label(), "Save to Verbs");
    submit("Q\nA");
    // The click has only started the store. Until it ends, the screen reports loading and has no
    // editor, which is why waitStored() has to come before any further use of the editor.
    EXPECT_TRUE(screen->isLoading());
    EXPECT_FALSE(screen->editor());
    waitStored();
    const QList<FlashCard> stored = DatabaseService::getCardsByGroup("Verbs");
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].front(), "Q");
    EXPECT_EQ(stored[0].back(), "A");
    EXPECT_EQ(message(), "Card saved to Verbs");
    EXPECT_EQ(DatabaseService::getLastSavedGroup(), "Verbs");
    EXPECT_EQ(screen->editor()->text(), QString());
    // Auto sync is still off here, so saving has asked for nothing; the same steps with it on lead
    // to exactly one request below.
    EXPECT_TRUE(sync.requests.isEmpty());

    AppSettings::instance().autoSyncNotifier().setValue(true);
    submit("Q2\nA2");
    waitStored();
    EXPECT_EQ(sync.requests, QList<SyncReason>{SyncReason::dataChange});
}

TEST_F(AddImportScreenTest, WithoutAStoredGroupTheFirstGroupIsUsed) {
    show();
    EXPECT_EQ(screen->selectedGroup(), "Default");
    submit("front\nback");
    waitStored();
    EXPECT_EQ(DatabaseService::getCardsByGroup("Default").size(), 1);
    // The message uses the translated label of the default group, while the database keeps the
    // fixed name "Default".
    EXPECT_EQ(message(), "Card saved to " + AppLocalizations::of().defaultGroupLabel());
    EXPECT_EQ(DatabaseService::getLastSavedGroup(), "Default");
}

// One existing card is met by each possible answer in turn, followed by a failing store. The steps
// build on one another: each relies on the selected group, the stored group and the cards the
// previous one left.
TEST_F(AddImportScreenTest, DuplicateAnswersAndFailuresKeepWhatWasTyped) {
    await(DatabaseService::setLastSavedGroup("Words"));
    const FlashCard existing = storeCard("Haus", "house");
    show();
    AppSettings::instance().autoSyncNotifier().setValue(true);

    // Skip: nothing stored, the text comes back, the group goes back to the stored one.
    await(DatabaseService::setLastSavedGroup("Default"));
    // The front differs from "Haus" in case and outer spaces and still counts as a duplicate. What
    // comes back into the editor is the text as typed, spaces included.
    submit(" haus \nhome");
    answerConflict(S::skip);
    waitStored();
    EXPECT_EQ(message(), "Card skipped");
    EXPECT_EQ(DatabaseService::getCardsByGroup("Words").size(), 1);
    EXPECT_EQ(screen->editor()->text(), " haus \nhome");
    EXPECT_EQ(screen->selectedGroup(), "Default");
    EXPECT_EQ(DatabaseService::getLastSavedGroup(), "Default");
    EXPECT_TRUE(sync.requests.isEmpty());

    // Closed: nothing stored, no message, the group is stored and a sync requested.
    clearMessage();
    // The skip moved the selection to "Default", so the group with the duplicate has to be chosen
    // again.
    screen->editor()->onGroupSelected("Words");
    submit("Haus\nbuilding");
    answerConflict(std::nullopt);
    waitStored();
    EXPECT_FALSE(message());
    EXPECT_EQ(DatabaseService::getLastSavedGroup(), "Words");
    // Still only one request in total: the skip made none, and closing the question made this one
    // although no card was stored.
    EXPECT_EQ(sync.requests.size(), 1);
    EXPECT_EQ(screen->editor()->text(), "Haus\nbuilding");
    EXPECT_EQ(DatabaseService::getCardsByGroup("Words").size(), 1);

    // Overwrite: the same card takes the new back.
    submit("Haus\nbuilding");
    answerConflict(S::replace);
    waitStored();
    EXPECT_EQ(message(), "Card saved to Words");
    // Looking the card up by its old id shows that it was changed in place, not deleted and added
    // again.
    EXPECT_EQ(cached(existing.id())->back(), "building");
    EXPECT_EQ(DatabaseService::getCardsByGroup("Words").size(), 1);
    EXPECT_EQ(screen->editor()->text(), QString());

    // Copy: into the copy group, named by the message.
    submit("HAUS\ncopy");
    answerConflict(S::copy);
    waitStored();
    EXPECT_EQ(message(), "Card saved to Words_copy");
    ASSERT_EQ(DatabaseService::getCardsByGroup("Words_copy").size(), 1);
    EXPECT_EQ(DatabaseService::getCardsByGroup("Words_copy")[0].back(), "copy");
    // A second copy goes to a new copy group, and the message names that one.
    submit("haus\ncopy two");
    answerConflict(S::copy);
    waitStored();
    EXPECT_EQ(message(), "Card saved to Words_copy 1");
    ASSERT_EQ(DatabaseService::getCardsByGroup("Words_copy 1").size(), 1);

    // A store error: the message, the text is back, the group is not stored.
    await(DatabaseService::setLastSavedGroup("Words"));
    // The trigger makes SQLite refuse inserts into the cards table, and its text must reach the
    // message. A temporary trigger belongs to the database connection and disappears with it.
    // "Words" is stored as the last group beforehand, so that a failed save to "Other" can be seen
    // to leave it alone.
    execSql(
        QStringLiteral("CREATE TEMP TRIGGER refuse_insert BEFORE INSERT ON cards "
                       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
    await(DatabaseService::addGroup("Other"));
    screen->editor()->onGroupSelected("Other");
    // The front has two lines here, "Neu" and "zwei", so the check of the split index below shows
    // that the split comes back along with the text.
    submit("Neu\nzwei\nnew", 2);
    waitStored();
    EXPECT_TRUE(message()->startsWith("Error: ") && message()->contains("disk says no"))
        << message()->toStdString();
    EXPECT_TRUE(messageIsError());
    EXPECT_EQ(screen->editor()->text(), "Neu\nzwei\nnew");
    EXPECT_EQ(screen->editor()->splitIndex(), 2);
    EXPECT_EQ(DatabaseService::getLastSavedGroup(), "Words");
    EXPECT_TRUE(DatabaseService::getCardsByGroup("Other").isEmpty());
}

TEST_F(AddImportScreenTest, CardsAreAddedWithTheKeyboardAndSaveStaysClickableUnderAMessage) {
    await(DatabaseService::addGroup("Verbs"));
    await(DatabaseService::setLastSavedGroup("Verbs"));
    show();
    // Asks the screen for its editor on each call, because a save removes the editor and a pointer
    // kept from before would be stale.
    auto typing = [this] { return QApplication::focusWidget() == screen->editor()->textArea(); };
    ASSERT_TRUE(typing());
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        // Keys go to whichever widget has the focus, not to the editor by name, so a save that
        // loses the focus makes the next round fail.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Q%1").arg(i));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("A%1").arg(i));
        // Odd rounds save with Ctrl+Enter and the even one with Ctrl+S.
        QTest::keyClick(QApplication::focusWidget(), i % 2 ? Qt::Key_Return : Qt::Key_S, Qt::ControlModifier);
        waitStored();
        EXPECT_EQ(DatabaseService::getCardsByGroup("Verbs").size(), i);
        EXPECT_EQ(message(), "Card saved to Verbs");
        ASSERT_TRUE(typing());  // ready for the next card
    }

    // With the message still on screen, Save is what lies under the pointer at Save.
    TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry();
    // Without a visible message the click below would prove nothing about what the message covers.
    ASSERT_TRUE(card && card->isVisible());
    screen->editor()->replaceText("Q4\nA4");
    RoundedButton* save = screen->editor()->submitButton();
    const QPoint atSave = save->mapTo(window.get(), save->rect().center());
    // childAt() returns the topmost child at that point, so a message card that took up the
    // button's place would be returned instead of the button.
    QWidget* under = window->childAt(atSave);
    ASSERT_EQ(under, save);
    // The point is converted from window to widget coordinates, since mouseClick() expects the
    // latter.
    QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(window.get(), atSave));
    waitStored();
    EXPECT_EQ(DatabaseService::getCardsByGroup("Verbs").size(), 4);
}

// A picture from the image button's "Local image" file dialog, then Ctrl+Enter: the card is
// saved, and so are the plain cards after it; with the test's dialogs and with Qt's own. The
// media button is reached by mouse and by keyboard.
TEST_F(AddImportScreenTest, CtrlEnterSavesAfterTheLocalImageDialog) {
    const QString picture = home.path() + QStringLiteral("/dot.png");
    QImage dot(4, 4, QImage::Format_RGB32);
    dot.fill(Qt::red);
    ASSERT_TRUE(dot.save(picture));
    // Waits until a visible file dialog is among the top-level windows. EXPECT is used because
    // ASSERT returns without a value and so cannot stand in a function that returns a pointer;
    // callers check for null.
    const auto qtFileDialog = [] {
        QFileDialog* dialog = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* d = qobject_cast<QFileDialog*>(top); d && d->isVisible()) dialog = d;
            }
            return dialog != nullptr;
        }));
        return dialog;
    };
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        ASSERT_TRUE(QApplication::focusWidget());
        QTest::keyClick(QApplication::focusWidget(), k, modifiers);
    };
    // Counts the cards over all four rounds. Each round stores two, one with a picture and one
    // plain, so the count ends at 8, and it also keeps the fronts distinct.
    qsizetype stored = 0;
    for (const bool real : {false, true}) {
        for (const bool byKeyboard : {false, true}) {
            SCOPED_TRACE(std::string(real ? "QFileDialog" : "FakeFileDialogs") +
                         (byKeyboard ? ", keyboard" : ", mouse"));
            // The fake dialogs exist for one round only. When the optional stays empty, the screen
            // opens Qt's own dialog.
            std::optional<FakeFileDialogs> fake;
            if (!real) {
                fake.emplace();
                fake->answer(picture);
            }
            show();
            // Fronts of their own: a repeated one would ask about the duplicate.
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Which colour? %1").arg(stored));
            key(Qt::Key_Return);
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Red"));
            FastPasteEditor* editor = screen->editor();
            if (byKeyboard) {
                // Focus is given with the tab reason, as if the user had tabbed to the button, and
                // Space then presses it.
                editor->mediaButton()->setFocus(Qt::TabFocusReason);
                key(Qt::Key_Space);
            } else {
                QTest::mouseClick(editor->mediaButton(), Qt::LeftButton);
            }
            PopupMenu* menu = nullptr;
            // The menu may appear only after the click has been handled, so it is looked up again
            // on each try.
            ASSERT_TRUE(QTest::qWaitFor([&] {
                menu = editor->findChild<PopupMenu*>(QStringLiteral("mediaMenu"));
                return menu && menu->isVisible();
            }));
            ASSERT_TRUE(menu->choose(QStringLiteral("local")));
            if (real) {
                QFileDialog* dialog = qtFileDialog();
                ASSERT_TRUE(dialog);
                dialog->setDirectory(home.path());
                dialog->selectFile(picture);
                // accept() is protected in QFileDialog, so it is called by name through the
                // meta-object system.
                QMetaObject::invokeMethod(dialog, "accept");
            }
            // Choosing a picture does not change the text at once; the reference is added when the
            // import is done, so the wait allows up to five seconds.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return editor->text().contains(QStringLiteral("[media:image:")); }, 5000))
                << editor->text().toStdString();
            // Closed dialogs and menus that wait for deletion are removed first, so they cannot
            // influence the focus checks below.
            flushDeletes();
            // Offscreen, no window manager gives the window its activation back once the menu
            // and the dialog are gone; a desktop does, and the window's focus control gets the
            // keys: back in the editor, on the control that had it.
            if (!window->isActiveWindow()) {
                window->activateWindow();
                ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
            }
            ASSERT_TRUE(QApplication::focusWidget());
            EXPECT_TRUE(editor->isAncestorOf(QApplication::focusWidget()))
                << QApplication::focusWidget()->metaObject()->className();
            // After the keyboard route the focus must be back on the very button that opened the
            // menu, not just somewhere in the editor.
            if (byKeyboard) EXPECT_EQ(QApplication::focusWidget(), editor->mediaButton());
            key(Qt::Key_Return, Qt::ControlModifier);
            waitStored();
            // The macro evaluates its arguments once, so the counter goes up by one here, and the
            // next front uses the new number.
            EXPECT_EQ(DatabaseService::getCardsByGroup("Default").size(), ++stored);
            // A plain card after it.
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Plain %1").arg(stored));
            key(Qt::Key_Return);
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("card"));
            key(Qt::Key_Return, Qt::ControlModifier);
            waitStored();
            EXPECT_EQ(DatabaseService::getCardsByGroup("Default").size(), ++stored);
        }
    }
}

TEST_F(AddImportScreenTest, WideAndNarrowLayouts) {
    // At a width of 850 the height decides: 800 high is wide, 900 high is narrow. A width of 900
    // is wide even at 2000 high, and 849 is narrow at any height tested here.
    const struct {
        QSize size;
        bool wide;
    } cases[] = {{{850, 800}, true}, {{850, 900}, false}, {{900, 2000}, true}, {{849, 700}, false}};
    // The screen is shown once and then only resized, so the text has to survive each change
    // between the two layouts.
    show();
    screen->editor()->replaceText("kept\nacross layouts");
    for (const auto& c : cases) {
        window->resize(c.size);
        QCoreApplication::processEvents();
        SCOPED_TRACE(c.size.width());
        EXPECT_EQ(screen->isWideLayout(), c.wide) << c.size.height();
        EXPECT_EQ(AddImportScreen::isWideSize(c.size), c.wide);
        EXPECT_EQ(screen->editor()->text(), "kept\nacross layouts");
        if (c.wide) {
            const QWidget* panel = screen->groupPanel();
            // In the wide layout the panel starts at the top edge and fills the height, with one
            // pixel allowed for rounding.
            EXPECT_EQ(panel->mapTo(screen, QPoint()).y(), 0);
            EXPECT_GE(panel->height(), c.size.height() - 1);
        } else {
            // The editor takes the window height less 40 but never under 300: 900 gives 860 and
            // 700 gives 660.
            EXPECT_EQ(screen->editor()->height(), std::max(300, c.size.height() - 40));
        }
    }
    // Narrow and only 200 high: a 300-high editor in a page that scrolls.
    window->resize(600, 200);
    QCoreApplication::processEvents();
    ASSERT_FALSE(screen->isWideLayout());
    // 200 - 40 is 160, so the lower bound of 300 applies and the page has to scroll.
    EXPECT_EQ(screen->editor()->height(), 300);
    EXPECT_GT(screen->narrowScroll()->verticalScrollBar()->maximum(), 0);
    // The panel has the narrow form's cap.
    EXPECT_EQ(screen->groupPanel()->fields().listMaxHeight, 360);
}

TEST_F(AddImportScreenTest, QuickPasteReportsTheLines) {
    show();
    // The callback is called directly, so the test does not depend on the system clipboard. The
    // second argument tells whether the paste replaced the text, which changes the wording.
    const auto& paste = screen->editor()->fields().onQuickPaste;
    // Text of nothing but white space brings up no message.
    paste("  \n ", false);
    EXPECT_FALSE(FloatingSnackBarService::instance().currentEntry());
    paste("a\nb\nc", false);
    EXPECT_EQ(message(), "Pasted 3 lines");
    paste("a\nb", true);
    EXPECT_EQ(message(), "Overwrite paste 2 lines");
    // After one second of manual time the message must be gone.
    timers.advance(1000);
    EXPECT_FALSE(FloatingSnackBarService::instance().currentEntry());
}

// The recent cards' rows show media references as the card list does, not as stored.
TEST_F(AddImportScreenTest, RecentRowsShowMediaReferencesShort) {
    // In this literal "\\n" is a backslash followed by n, not a line break. Both that pair and
    // <br> become one space, while the backticks stay.
    EXPECT_EQ(RecentlyAddedPanel::oneLine("Antwort [media:image:pic.png]\\nmit [media:audio:a.mp3]"),
              "Antwort [image] mit [audio]");
    EXPECT_EQ(RecentlyAddedPanel::oneLine("`[media:image:x.png]`<br>plain"), "`[image]` plain");
}

// Write a card, find it through the search button, preview, edit and delete it.
TEST_F(AddImportScreenTest, NewUserRoundTrip) {
    show();
    submit("Mitochondrion\npowerhouse of the cell");
    waitStored();
    RecentlyAddedPanel* recent = screen->groupPanel()->recentlyAddedPanel();
    // The list of recent cards is refilled after the save, so it is polled until the new card
    // comes first.
    ASSERT_TRUE(waitFor([&] { return !recent->cards().isEmpty() && recent->cards().first().front() == "Mitochondrion"; }));
    QTest::mouseClick(static_cast<QAbstractButton*>(screen->groupPanel()->searchButton()), Qt::LeftButton);
    auto* search = host->topPanel()->findChild<CardSearchDialog*>();
    ASSERT_TRUE(search);
    QTest::keyClicks(search->queryField(), "mito");
    // The search starts only when typing has paused for this long, and the manual timers have to
    // be moved past it.
    timers.advance(CardSearchDialog::kDebounceMs);
    ASSERT_TRUE(waitFor([&] { return search->results().size() == 1; }));
    CardSearchResultList* list = search->resultList();
    // The list paints its rows itself, so the click is aimed at the rectangle it reports for the
    // body of row 0, which opens the preview.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->partRect(0, CardSearchResultList::Part::body).center());
    ASSERT_TRUE(
        waitFor([&] { return host->topPanel() && host->topPanel()->findChild<CardPreviewDialog*>(); }));
    QTest::mouseClick(host->topPanel()->findChild<CardPreviewDialog*>()->editButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return host->topPanel() && host->topPanel()->findChild<CardEditDialog*>(); }));
    FastPasteEditor* editor = host->topPanel()->findChild<CardEditDialog*>()->editor();
    editor->replaceText("Mitochondrion\nmakes ATP");
    QTest::mouseClick(editor->submitButton(), Qt::LeftButton);
    // Saving the edit must close the whole stack of dialogs, not just the top one.
    ASSERT_TRUE(waitFor([&] { return host->dialogCount() == 0; }));
    const QList<FlashCard> cards = DatabaseService::getCardsByGroup("Default");
    // Still one card, so the edit changed the existing one and did not add a second.
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(cards[0].back(), "makes ATP");

    QTest::mouseClick(static_cast<QAbstractButton*>(screen->groupPanel()->searchButton()), Qt::LeftButton);
    search = host->topPanel()->findChild<CardSearchDialog*>();
    // This word occurs only in the edited back, so finding it shows that the search works on the
    // new text.
    QTest::keyClicks(search->queryField(), "ATP");
    timers.advance(CardSearchDialog::kDebounceMs);
    ASSERT_TRUE(waitFor([&] { return search->results().size() == 1; }));
    list = search->resultList();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->partRect(0, CardSearchResultList::Part::remove).center());
    // Deleting leaves the search dialog open; its results must drop the card without a new query.
    ASSERT_TRUE(waitFor([&] { return search->results().isEmpty(); }));
    EXPECT_TRUE(DatabaseService::getCardsByGroup("Default").isEmpty());
    // Gone from the recently added cards as well.
    recent = screen->groupPanel()->recentlyAddedPanel();
    ASSERT_TRUE(waitFor([&] { return recent->cards().isEmpty(); }));
}

TEST_F(AddImportScreenTest, Screenshots) {
    const struct {
        const char* name;
        bool dark;
        QSize size;
        const char* locale;
    } shots[] = {{"light_wide", false, {1100, 720}, "en"},
                 {"dark_wide", true, {1100, 720}, "en"},
                 {"light_narrow", false, {480, 800}, "en"},
                 {"dark_narrow", true, {480, 800}, "en"},
                 {"ja_wide", false, {1100, 720}, "ja"}};
    // The scope is shared by the process, which is why the locale is put back to English after the
    // loop.
    LocalizationScope& scope = LocalizationScope::instance();
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.name);
        // Theme and language are set before show(), so the new screen is built with them.
        AppTheme::apply(shot.dark);
        scope.setLocaleSetting(shot.locale);
        show(shot.size);
        screen->editor()->replaceText(
            "What is the powerhouse of the cell?\nThe mitochondrion\nIt makes ATP.");
        // Removes the "saved" message left by the previous round, which would otherwise appear in
        // the picture.
        clearMessage();
        saveScreenshot(window.get(), QStringLiteral("add_screen_") + shot.name);
        // Only the narrow layout has a scroll area; in the wide one the panel is already in the
        // first picture.
        if (QScrollArea* scroll = screen->narrowScroll()) {
            // The group panel sits below the editor.
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            saveScreenshot(window.get(), QStringLiteral("add_screen_panel_") + shot.name);
        }
        // The shot's name makes each front unique, so no duplicate question interrupts the store.
        // The picture below is taken before waiting, while the progress indicator is still on
        // screen.
        submit(QStringLiteral("Storing %1\nthis card").arg(shot.name));
        EXPECT_TRUE(screen->progressIndicator()->isVisible());
        saveScreenshot(window.get(), QStringLiteral("add_screen_storing_") + shot.name);
        // The store has to finish before the next round replaces the screen it is running on.
        waitStored();
    }
    scope.setLocaleSetting("en");
}

}  // namespace
