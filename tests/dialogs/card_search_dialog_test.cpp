/*
 * Exercises the card search dialog with key and mouse events inside a test window and checks what
 * it lists, opens, selects and deletes. The debounce and the long press run on a manual clock that
 * moves only when a test advances it, while the card store answers in real time and has to be
 * waited for. A typical test stores cards, opens the dialog, types a query, lets it settle and
 * then compares the model, the selection or the host's open panels with the store. The last test
 * swaps the profile's database for one without a search index and follows a search before, during
 * and after the index is filled.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <QFile>

#include "dialogs/card_edit_dialogs.h"
#include "dialogs/card_search_dialog.h"
#include "dialogs/card_search_dialog_access.h"
#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "storage/sqlite_database.h"
#include "support/async.h"
#include "support/cards_widget_fixture.h"
#include "support/manual_timers.h"
#include "support/schema19.h"
#include "support/screenshot.h"
#include "widgets/action_square_button.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/progress_indicator.h"

namespace {

using test_support::await;
using Part = CardSearchResultList::Part;

// The helpers use the dialog pointer without a check, so openSearch has to come first, and again
// after a row action has closed the dialog.
class CardSearchDialogTest : public CardsWidgetTest {
public:
    // The pending events are processed so that showing, layout and focus are done on return; the
    // focus check in the first test depends on it.
    CardSearchDialog* openSearch() {
        dialog = CardSearchDialog::showSearchDialog(window.get());
        QCoreApplication::processEvents();
        return dialog;
    }
    // Keys arrive one by one at the cursor, so the text is added to what the field already holds
    // unless that is selected.
    void typeQuery(const QString& text) { QTest::keyClicks(dialog->queryField(), text); }
    // Lets the debounce run out and the search finish.
    void settle() {
        // The manual clock only starts the search; its result comes from the store in real time,
        // hence the polling wait. A failed assertion here leaves settle but not the test that
        // called it.
        timers.advance(CardSearchDialog::kDebounceMs);
        ASSERT_TRUE(waitFor([this] { return !dialog->isSearching(); }));
    }
    // Selecting the old text lets the first key replace it. Without that, "first" after "common"
    // would search for "commonfirst".
    void search(const QString& text) {
        dialog->queryField()->selectAll();
        typeQuery(text);
        settle();
    }
    // Reads the display text from the model, so it returns fronts as the list shows them, with
    // line breaks flattened, and not as they are stored.
    QStringList fronts() const {
        QStringList out;
        for (int row = 0; row < dialog->resultsModel()->rowCount(); ++row)
            out << dialog->resultsModel()->index(row).data().toString();
        return out;
    }
    // The row is scrolled into view first because the part's rectangle is used as a viewport
    // position, and a click outside the visible area would miss it.
    void click(int row, Part part) {
        CardSearchResultList* list = dialog->resultList();
        list->scrollTo(dialog->resultsModel()->index(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->partRect(row, part).center());
    }
    // The clock moves between press and release, so the release comes after the long press has
    // fired. This also lets tests see that the release is not taken as a tap. There is no
    // scrolling here, so the row must already be visible.
    void longPress(int row) {
        CardSearchResultList* list = dialog->resultList();
        const QPoint at = list->partRect(row, Part::body).center();
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, at);
        timers.advance(CardSearchResultList::kLongPressMs);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
    }

    ManualTimers timers;
    CardSearchDialog* dialog = nullptr;
};

// Four ways to end up without results come first: blank text, clearing before the debounce ends,
// clearing while the store is working, and a search for an outdated query. The last step shows
// that the current query still delivers.
TEST_F(CardSearchDialogTest, BlankQueriesAndQuickClearingSearchNothing) {
    storeCard("apple pie", "dessert");
    openSearch();
    EXPECT_EQ(dialog->emptyLabel()->text(), "Search cards...");
    EXPECT_EQ(QApplication::focusWidget(), dialog->queryField());

    // Spaces start no timer and no search, but the field is not empty, so the label changes from
    // the invitation to "No cards found".
    typeQuery("   ");
    EXPECT_FALSE(dialog->isSearching());
    EXPECT_TRUE(timers.pendingMs().isEmpty());
    EXPECT_TRUE(dialog->emptyLabel()->isVisible());
    EXPECT_EQ(dialog->emptyLabel()->text(), "No cards found");

    // Typed and cleared within the debounce: the search never runs.
    dialog->queryField()->clear();
    typeQuery("apple");
    EXPECT_TRUE(dialog->isSearching());
    EXPECT_TRUE(dialog->progressIndicator()->isVisible());
    // Stops one millisecond before the debounce ends, so the search is still waiting when the
    // query is cleared.
    timers.advance(CardSearchDialog::kDebounceMs - 1);
    ASSERT_TRUE(dialog->clearAction()->isVisible());
    dialog->clearAction()->trigger();
    EXPECT_TRUE(timers.pendingMs().isEmpty());
    // A full debounce passes once more: a timer that had survived the clearing would fire here and
    // start the search.
    timers.advance(CardSearchDialog::kDebounceMs);
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->results().isEmpty());
    EXPECT_FALSE(dialog->isSearching());
    EXPECT_EQ(dialog->emptyLabel()->text(), "Search cards...");

    // A search still running when the query is cleared leaves the list empty.
    typeQuery("apple");
    timers.advance(CardSearchDialog::kDebounceMs);  // the search starts and awaits the store
    dialog->clearAction()->trigger();
    // Waits in real time because the store does not follow the manual clock. Without the wait the
    // list could be empty merely because the answer had not arrived yet.
    QTest::qWait(200);
    EXPECT_TRUE(dialog->results().isEmpty());

    // A search started for an older query changes nothing once a newer one is typed.
    typeQuery("apple");
    // Calls the search directly with the generation before the current one. The debounce of the
    // text just typed is still pending, as the clock has not moved, so settle can run the valid
    // search afterwards.
    auto stale = CardSearchDialogTestAccess(dialog).runSearch(dialog->queryGeneration() - 1);
    await(std::move(stale));
    EXPECT_TRUE(dialog->results().isEmpty());
    settle();
    EXPECT_EQ(fronts(), QStringList{"apple pie"});
}

TEST_F(CardSearchDialogTest, ResultsAreRankedCappedAndShownOnOneLine) {
    QList<FlashCard> many;
    for (int i = 0; i < 130; ++i) {
        many.append(FlashCard(
            {.front = QStringLiteral("common %1").arg(i), .back = "b", .groupId = kDefaultGroupId}));
    }
    // All 130 cards share the word "common", which gives more matches than the limit lets through.
    await(DatabaseService::addCardsBulk(many));
    // The front holds a backslash followed by n, the back holds a true line break as well as that
    // typed form. Both kinds have to become a space, giving "first second" and "x y z".
    const FlashCard lines = storeCard("first\\nsecond", "x\ny\\nz", "Default");
    openSearch();
    // The field stays where it is, with many results, one, or none.
    const auto fieldAt = [this] {
        // The layout must be up to date before measuring. Window coordinates are used so that a
        // shift of the whole panel shows too, not just one of the field within it.
        QCoreApplication::processEvents();
        return dialog->queryField()->mapTo(window.get(), QPoint());
    };
    const QPoint field = fieldAt();
    search("common");
    EXPECT_EQ(fieldAt(), field);
    ASSERT_EQ(dialog->results().size(), CardSearchDialog::kLimit);
    // The same query put straight to the store gives the expected order, and the dialog must keep
    // it when it turns ids into cards.
    const QStringList ranked = await(DatabaseService::searchCardIds("common", CardSearchDialog::kLimit));
    QStringList shown;
    for (const FlashCard& card : dialog->results()) shown << card.id();
    EXPECT_EQ(shown, ranked);

    search("first");
    EXPECT_EQ(fieldAt(), field);
    ASSERT_EQ(dialog->results().size(), 1);
    const QModelIndex row = dialog->resultsModel()->index(0);
    EXPECT_EQ(row.data().toString(), "first second");
    EXPECT_EQ(row.data(CardSearchResultsModel::BackRole).toString(), "x y z");
    EXPECT_EQ(row.data(CardSearchResultsModel::GroupRole).toString(),
              AppLocalizations::of().defaultGroupLabel());
    // The card was stored without scheduling values, so these are the figures of a new card, shown
    // with one decimal.
    EXPECT_EQ(row.data(CardSearchResultsModel::StabilityRole).toString(), "S 0.0");
    EXPECT_EQ(row.data(CardSearchResultsModel::DifficultyRole).toString(), "D 2.5");
    // The \n that begins \nabla inside the formula must survive, while the one between "and" and
    // "more" is a line break and becomes a space.
    EXPECT_EQ(CardSearchResultsModel::flatten("$\\nabla f$ and\\nmore"), "$\\nabla f$ and more");
    EXPECT_EQ(lines.id(), dialog->results()[0].id());
}

TEST_F(CardSearchDialogTest, RowActions) {
    storeCard("term alpha", "one");
    storeCard("term beta", "two");
    openSearch();
    search("term");
    ASSERT_EQ(dialog->results().size(), 2);

    // Its delete symbol deletes at once.
    const QString gone = dialog->results()[0].id();
    click(0, Part::remove);
    ASSERT_TRUE(waitFor([&] { return dialog->results().size() == 1; }));
    EXPECT_FALSE(cached(gone));
    // Only the search itself is open, so no confirmation was shown for the single card.
    EXPECT_EQ(host->dialogCount(), 1);

    // A tap closes the search and opens the preview; closing that brings nothing back.
    const FlashCard left = dialog->results()[0];
    // The tap closes the search, so the dialog pointer is not used again until openSearch renews
    // it; the card needed for comparison was copied beforehand.
    click(0, Part::body);
    ASSERT_TRUE(
        waitFor([&] { return host->topPanel() && host->topPanel()->findChild<CardPreviewDialog*>(); }));
    EXPECT_EQ(host->dialogCount(), 1);
    QTest::mouseClick(host->topPanel()->findChild<CardPreviewDialog*>()->editButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return host->topPanel() && host->topPanel()->findChild<CardEditDialog*>(); }));
    // The editor joins front and back with a line break.
    EXPECT_EQ(host->topPanel()->findChild<CardEditDialog*>()->editor()->text(),
              left.front() + "\n" + left.back());
    // After the editor is dismissed no panel is left: neither the preview nor the search comes
    // back.
    host->dismissTop();
    ASSERT_TRUE(waitFor([&] { return host->dialogCount() == 0; }));

    // The edit symbol goes straight to the editor.
    openSearch();
    search("term");
    click(0, Part::edit);
    ASSERT_TRUE(waitFor([&] { return host->topPanel() && host->topPanel()->findChild<CardEditDialog*>(); }));
    EXPECT_EQ(host->dialogCount(), 1);
    host->dismissTop();
}

TEST_F(CardSearchDialogTest, SelectModeAndDeletingTheSelection) {
    // The order of the three matches is not assumed; later checks take ids from the rows.
    for (const char* front : {"pick one", "pick two", "pick three"}) storeCard(front, "x");
    openSearch();
    search("pick");
    ASSERT_EQ(dialog->results().size(), 3);
    EXPECT_FALSE(dialog->deleteButton()->isEnabled());
    EXPECT_EQ(dialog->selectToggle()->toolTip(), "Select group");

    // A long press starts select mode with that card; its release opens nothing.
    longPress(1);
    EXPECT_TRUE(dialog->isSelectMode());
    EXPECT_EQ(dialog->selectedIds(), QSet<QString>{dialog->results()[1].id()});
    EXPECT_EQ(host->dialogCount(), 1);
    EXPECT_EQ(dialog->selectToggle()->toolTip(), "Cancel");
    // Taking away the last selected card ends the mode.
    click(1, Part::check);
    EXPECT_FALSE(dialog->isSelectMode());

    // Select all with all three selected clears and ends the mode.
    QTest::mouseClick(dialog->selectToggle(), Qt::LeftButton);
    // The mode was entered by its button with nothing selected, so the first press selects three
    // and the second finds all of them selected and clears them.
    QTest::mouseClick(dialog->selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(dialog->selectedIds().size(), 3);
    QTest::mouseClick(dialog->selectAllButton(), Qt::LeftButton);
    EXPECT_TRUE(dialog->selectedIds().isEmpty());
    EXPECT_FALSE(dialog->isSelectMode());
    // With one of three selected it selects all (the counts alone do not decide).
    QTest::mouseClick(dialog->selectToggle(), Qt::LeftButton);
    // In select mode a tap on the body selects the card instead of opening its preview.
    click(0, Part::body);
    QTest::mouseClick(dialog->selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(dialog->selectedIds().size(), 3);

    // The confirmation: cancel keeps everything, delete removes all three.
    ASSERT_TRUE(dialog->deleteButton()->isEnabled());
    QTest::mouseClick(dialog->deleteButton(), Qt::LeftButton);
    QWidget* confirm = host->topPanel()->findChild<QWidget*>("deleteConfirm");
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->findChild<QLabel*>("questionMessage")->text(), "Delete 3 selected cards?");
    QTest::mouseClick(confirm->findChild<QPushButton*>("questionCancel"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return host->dialogCount() == 1; }));
    EXPECT_EQ(dialog->results().size(), 3);
    QTest::mouseClick(dialog->deleteButton(), Qt::LeftButton);
    // Looked up anew because the earlier pointer belonged to the question that was cancelled.
    confirm = host->topPanel()->findChild<QWidget*>("deleteConfirm");
    QTest::mouseClick(confirm->findChild<QPushButton*>("questionConfirm"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return dialog->results().isEmpty(); }));
    EXPECT_FALSE(dialog->isSelectMode());
    EXPECT_TRUE(DatabaseService::getCardsByGroup("Words").isEmpty());
}

TEST_F(CardSearchDialogTest, Screenshots) {
    const char* fronts[] = {"Photosynthesis\\nlight reactions", "Mitochondria", "Ribosome translation",
                            "Osmosis across a membrane with a rather long front text that is cut"};
    for (const char* front : fronts) {
        storeCard(front, "A short back text\\nwith a second line", "Biology",
                  {.front = QString(),
                   .back = QString(),
                   .groupId = QString(),
                   .stability = 12.34,
                   .difficulty = 5.5});
    }
    storeCard("Osmosis in Default", "water", "Default");
    const Shot shots[] = {{"light_wide", false, {1024, 720}, "en"},
                 {"dark_narrow", true, {420, 720}, "en"},
                 {"ja_wide", false, {1024, 720}, "ja"}};
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        applyShot(shot);
        openSearch();
        // The panel takes the window's width less 48 pixels: 976 of 1024 and 372 of 420.
        EXPECT_EQ(host->topPanel()->width(), shot.size.width() - 48);
        saveScreenshot(window.get(), QStringLiteral("card_search_empty_") + shot.name);
        // The four Biology backs begin with "A", so at least four cards match.
        search("a");
        ASSERT_GE(dialog->results().size(), 4);
        saveScreenshot(window.get(), QStringLiteral("card_search_results_") + shot.name);
        longPress(0);
        // The long press has already selected row 0, so this makes two selected cards for the next
        // picture.
        click(2, Part::check);
        saveScreenshot(window.get(), QStringLiteral("card_search_select_") + shot.name);
        QTest::mouseClick(dialog->deleteButton(), Qt::LeftButton);
        saveScreenshot(window.get(), QStringLiteral("card_search_delete_confirm_") + shot.name);
        host->dismissTop();
        // The first dismissal closes the question, the second the search, so the next look starts
        // without panels.
        host->dismissTop();
        ASSERT_TRUE(waitFor([&] { return host->dialogCount() == 0; }));
    }
    // The locale setting is shared by the whole process and the last shot leaves it at Japanese,
    // which would break English texts expected by later tests.
    LocalizationScope::instance().setLocaleSetting("en");
}

}  // namespace

namespace {

// A profile as a version before the full-text index left it: cards in one group, no index.
void writeProfileWithoutIndex(const QString& path, int cards) {
    // The write-ahead log and shared-memory files go too, since SQLite could otherwise apply
    // leftovers of the old database to the new one.
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + QString::fromLatin1(suffix));
    SqliteDatabase db(path);
    db.transaction([&] {
        db.exec(QString::fromLatin1(test_support::kSchema19Tables));
        // Marks the file as schema 19, in step with the tables just created, so that opening it
        // starts from that version.
        db.exec(QStringLiteral(
            "INSERT INTO groups VALUES ('00000000000000000000000000000001', 0, 'Words', NULL, 1, 0);"
            "PRAGMA user_version = 19;"));
        for (int i = 0; i < cards; ++i) {
            // Even numbers become "pear", odd ones "quince": card 7 has the id old0007 and the
            // front "quince word7". Half of an even number of cards therefore match "quince".
            db.execute(QStringLiteral("INSERT INTO cards (id, owner_id, front, back, group_id, next_review, "
                                      "created_at, updated_at) VALUES (?, '00000000', ?, 'back', "
                                      "'00000000000000000000000000000001', 0, 1, 1)"),
                       {QStringLiteral("old%1").arg(i, 4, 10, QLatin1Char('0')),
                        QStringLiteral("%1 word%2")
                            .arg(i % 2 ? QStringLiteral("quince") : QStringLiteral("pear"))
                            .arg(i)});
        }
    });
}

}  // namespace

// The first open of a profile from before the search index: the index is filled on the worker
// while the program is used. Meanwhile the search says so and answers by scanning the cards;
// cards can be added and the review queue read. Once filled, the note goes.
TEST_F(CardSearchDialogTest, OlderProfileSearchesByScanningWhileItsIndexIsBuilt) {
    const QString uid = QString::fromLatin1(AppPathProvider::kGuestUid);
    const QString path =
        await(AppPathProvider::instance().getProfileDirectory(uid)) + QStringLiteral("/quibbet.db");
    // The database has to be closed before its file is deleted and written again.
    await(DatabaseService::close());
    writeProfileWithoutIndex(path, 40);
    // Chunk size and hold are set before init, so the filling cannot finish before the checks.
    // Forty cards in chunks of eight make five chunks.
    FtsBackfill::setChunkSizeForTesting(8);
    FtsBackfill::holdForTesting(true);
    // Both settings are static and would carry over into later tests. The destructor resets them
    // even when a failed assertion leaves the test early.
    struct Restore {
        ~Restore() {
            FtsBackfill::holdForTesting(false);
            FtsBackfill::setChunkSizeForTesting(2000);
        }
    } restore;
    await(DatabaseService::init(uid));
    ASSERT_TRUE(FtsBackfill::isPending());

    openSearch();
    ASSERT_TRUE(dialog->indexNote()->isVisible());
    EXPECT_EQ(dialog->indexNote()->text(), AppLocalizations::of().searchIndexBuilding());
    search(QStringLiteral("quince"));
    // Of the cards 0 to 39 the twenty odd ones hold "quince".
    EXPECT_EQ(fronts().size(), 20);
    saveScreenshot(window.get(), QStringLiteral("card_search_index_being_built"));

    // Usable meanwhile: a card added is found, the card list and the review queue are read.
    storeCard(QStringLiteral("quince jam"), QStringLiteral("sweet"));
    EXPECT_EQ(await(DatabaseService::getAllCards()).size(), 41);
    EXPECT_FALSE(await(DatabaseService::getDueCards()).isEmpty());
    search(QStringLiteral("quince"));
    // The twenty old cards and the one just added, found while the index is still held back.
    EXPECT_EQ(fronts().size(), 21);

    // The hold is lifted before the work is resumed, and the dialog stays open so that its note
    // has to disappear by itself.
    FtsBackfill::holdForTesting(false);
    await(DatabaseService::resumeFtsCatchUp());
    ASSERT_TRUE(waitFor([] { return !FtsBackfill::isPending(); }));
    EXPECT_FALSE(dialog->indexNote()->isVisible());
    search(QStringLiteral("quince"));
    EXPECT_EQ(fronts().size(), 21);
    // Asks the index itself, because a scan would also give the dialog 21 results. The count shows
    // that the card added during the build is neither missing from the index nor entered twice.
    const qint64 indexed = await(DatabaseService::run([](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT count(*) FROM cards_fts WHERE cards_fts MATCH 'quince'"))
            .toLongLong();
    }));
    EXPECT_EQ(indexed, 21);
}
