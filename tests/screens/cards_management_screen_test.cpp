/*
 * Drives the card list dialog of a group with simulated clicks and keys and compares what it shows
 * with the card store. The fixture opens the dialog and keeps it in `list`, which the helpers act
 * on, so open() has to come before them. Search delay and long press run on hand-advanced timers,
 * while store work and dialogs opening or closing are awaited with waitFor. Further dialogs are
 * looked up by object name in the topmost panel of the host. Where nothing should happen, a test
 * lets a short real time pass or runs the pending events and then checks that the state is
 * unchanged.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include "widgets/tooltip_overlay.h"
#include <QHelpEvent>
#include <QApplication>

#include "dialogs/card_edit_dialogs.h"
#include "l10n/group_localization.h"
#include "l10n/localization_scope.h"
#include "screens/cards_management_access.h"
#include "screens/cards_management_screen.h"
#include "support/async.h"
#include "support/cards_widget_fixture.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "utils/natural_order.h"
#include "widgets/action_square_button.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/popup_menu.h"
#include "widgets/rounded_button.h"

namespace {

using test_support::await;
using Part = CardSearchResultList::Part;
using S = ImportConflictStrategy;

// Shared steps for the tests below. Rows are numbered within the shown page from 0, not within the
// whole group.
class GroupManageTest : public CardsWidgetTest {
public:
    // The callback is static and outlives a test, and one test stores a lambda that refers to a
    // local counter. It is cleared before the base class tears down, so that no later data change
    // can call into a finished test.
    void TearDown() override {
        DatabaseService::dataChangedCallback = {};
        CardsWidgetTest::TearDown();
    }

    // Points `list` at the newly opened dialog, so a test that opens several in turn always works
    // on the latest. The pending events are run before returning, because the helpers read row
    // rectangles that depend on a finished layout.
    GroupManageContent* open(const QString& group = QStringLiteral("Words")) {
        list = showGroupManageDialog(window.get(), group);
        QCoreApplication::processEvents();
        return list;
    }

    // `count` cards "card 000", "card 001", ... stored at once in `group`.
    static void fill(int count, const QString& group = QStringLiteral("Words"), const QString& prefix = "card") {
        // Cards refer to their group by id, so the name is turned into one first.
        const QString groupId = await(DatabaseService::resolveGroupUuid(group));
        QList<FlashCard> cards;
        for (int i = 0; i < count; ++i) {
            // The number is padded to three digits, so 7 becomes "card 007" and sorting by name
            // gives the order of creation.
            cards.append(FlashCard({.front = QStringLiteral("%1 %2").arg(prefix).arg(i, 3, 10, QLatin1Char('0')),
                                    .back = "back",
                                    .groupId = groupId}));
        }
        // Waiting for the write means a list opened or reloaded afterwards finds all the cards.
        await(DatabaseService::addCardsBulk(cards));
    }

    // Covers the current page only. filteredFronts() below covers the whole search result across
    // all pages, so the two differ once there are more than 100 hits.
    QStringList shownFronts() const {
        QStringList out;
        for (const FlashCard& card : list->currentPageCards()) out << card.front();
        return out;
    }
    QStringList filteredFronts() const {
        QStringList out;
        for (const FlashCard& card : list->filteredCards()) out << card.front();
        return out;
    }

    void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton); }
    // Scrolls first, because the part's rectangle is in viewport coordinates and a click for a row
    // outside the visible area would miss it.
    void clickRow(int row, Part part) {
        GroupCardList* view = list->cardList();
        view->scrollTo(list->pageModel()->index(row));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->partRect(row, part).center());
    }
    // Holds the button down while the manual clock moves on by the long press time, then releases
    // at the same point. It does not scroll, so the row has to be in view already.
    void longPress(int row) {
        GroupCardList* view = list->cardList();
        const QPoint at = view->partRect(row, Part::body).center();
        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, at);
        timers.advance(CardSearchResultList::kLongPressMs);
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, at);
    }
    // Replaces the whole text by typing over the selection. Empty text needs its own branch:
    // keyClicks with an empty string sends no key, so the old text would stay.
    void type(const QString& text) {
        list->searchField()->selectAll();
        if (text.isEmpty()) {
            QTest::keyClick(list->searchField(), Qt::Key_Backspace);
        } else {
            QTest::keyClicks(list->searchField(), text);
        }
    }
    // Lets the debounce run out and the search finish.
    void settleSearch(const QStringList& expected) {
        // `expected` is compared in order and over all pages. The ASSERT leaves only this helper
        // when it fails; a caller that must stop too wraps the call in ASSERT_NO_FATAL_FAILURE.
        timers.advance(GroupManageContent::kSearchDebounceMs);
        ASSERT_TRUE(waitFor([&] { return filteredFronts() == expected; })) << filteredFronts().join("|").toStdString();
    }

    // Gives null when no dialog is open or the topmost one has no such child, so it can be polled
    // in waitFor while a dialog is still on its way.
    template <typename T>
    T* topDialog(const char* name) const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    // Finds a child by name alone, for dialogs whose class does not matter to the test. Only the
    // topmost panel is searched, so a dialog covered by another one is not found.
    QWidget* dialog(const char* name) const {
        QWidget* panel = host->topPanel();
        if (!panel) return nullptr;
        for (QWidget* child : panel->findChildren<QWidget*>()) {
            if (child->objectName() == QLatin1String(name)) return child;
        }
        return nullptr;
    }
    // Waits for a question and clicks one of its buttons.
    void answer(const char* dialogName, const char* button) {
        // The question opens asynchronously after the click that asks for it, so it is awaited
        // before its button is looked up.
        ASSERT_TRUE(waitFor([&] { return dialog(dialogName) != nullptr; })) << dialogName;
        auto* target = dialog(dialogName)->findChild<QPushButton*>(QString::fromLatin1(button));
        ASSERT_TRUE(target) << button;
        click(target);
    }
    // Takes the name as the dialog shows it, which for the default group is the localized one.
    // Exactly one row has to match, otherwise the click could hit the wrong group.
    void chooseTarget(const QString& shown) {
        ASSERT_TRUE(waitFor([&] { return topDialog<QListWidget>("moveTargets") != nullptr; }));
        QListWidget* targets = topDialog<QListWidget>("moveTargets");
        const auto items = targets->findItems(shown, Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1) << shown.toStdString();
        // List items are not widgets, so the click goes to the viewport at the centre of the
        // item's rectangle.
        QTest::mouseClick(targets->viewport(), Qt::LeftButton, {}, targets->visualItemRect(items[0]).center());
    }

    // The delays of search and long press run out when a test calls advance(), not with real time.
    ManualTimers timers;
    // Null until open() sets it. After closing the dialog, a test opens a new one before it uses
    // this again.
    GroupManageContent* list = nullptr;
};

TEST_F(GroupManageTest, OpensTitledAboveTheWindowAndStaysOnAClickBeside) {
    fill(2, "Default");
    open("Default");
    QWidget* panel = host->topPanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->findChild<DialogTitleBar*>()->title()->property("text").toString(),
              localizedGroupName("Default", AppLocalizations::of()));
    // The panel leaves 48 pixels of the window's width free, which gives the test room to click
    // beside it.
    EXPECT_EQ(panel->width(), window->width() - 48);
    EXPECT_EQ(list->allCards().size(), 2);
    // The click is sent to whichever widget lies at that point of the window, as a real click
    // there would be.
    QTest::mouseClick(window->childAt(QPoint(5, 5)), Qt::LeftButton, {}, QPoint(5, 5));
    // That a dialog does not close cannot be polled for, so a little real time passes to let a
    // wrong close show itself.
    QTest::qWait(50);
    EXPECT_EQ(host->dialogCount(), 1);
    click(panel->findChild<DialogTitleBar*>()->closeButton());
    ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 0; }));
}

TEST_F(GroupManageTest, PagesOfAHundred) {
    // The borders of the page size: an empty group still counts as one page, 100 cards fill one
    // page exactly, and the 101st opens a second.
    const struct {
        int cards;
        const char* indicator;
        qsizetype firstPage;
        bool next;
    } cases[] = {{0, "1 / 1", 0, false}, {100, "1 / 1", 100, false}, {101, "1 / 2", 100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cards);
        const QString group = QStringLiteral("G%1").arg(c.cards);
        await(DatabaseService::resolveGroupUuid(group));
        fill(c.cards, group);
        open(group);
        EXPECT_EQ(list->pageIndicator()->text(), c.indicator);
        EXPECT_EQ(list->pageModel()->rowCount(), c.firstPage);
        EXPECT_FALSE(list->previousPageButton()->isEnabled());
        EXPECT_EQ(list->nextPageButton()->isEnabled(), c.next);
        // The label and the list replace each other: one of them is visible, depending on whether
        // there are cards.
        EXPECT_EQ(list->emptyLabel()->isVisible(), c.cards == 0);
        EXPECT_EQ(list->cardList()->isVisible(), c.cards > 0);
        if (c.cards == 0) EXPECT_EQ(list->emptyLabel()->text(), "No cards found");
        // Closing takes effect later, so the next case waits until the host is empty before it
        // opens its own dialog.
        host->dismissTop();
        ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 0; }));
    }

    // Page 2 of 101 holds one card and starts at the top of the list.
    open("G101");
    // Scrolls to the end first. Without a position above 0 here, the check for 0 after turning the
    // page would prove nothing.
    list->cardList()->verticalScrollBar()->setValue(list->cardList()->verticalScrollBar()->maximum());
    ASSERT_GT(list->cardList()->verticalScrollBar()->value(), 0);
    click(list->nextPageButton());
    EXPECT_EQ(list->currentPage(), 1);
    EXPECT_EQ(list->pageIndicator()->text(), "2 / 2");
    EXPECT_EQ(list->currentPageCards().size(), 1);
    EXPECT_EQ(list->cardList()->verticalScrollBar()->value(), 0);
    EXPECT_TRUE(list->previousPageButton()->isEnabled());
    EXPECT_FALSE(list->nextPageButton()->isEnabled());
    // The current order again keeps the page; another one goes back to page 1.
    list->updateSortOption({CardSortField::modified, false});
    EXPECT_EQ(list->currentPage(), 1);
    list->updateSortOption({CardSortField::name, true});
    EXPECT_EQ(list->currentPage(), 0);
    // With two pages the last index is 1, so a page number beyond the end is cut back to 1.
    list->changePage(7);
    EXPECT_EQ(list->currentPage(), 1);
    click(list->previousPageButton());
    EXPECT_EQ(list->currentPage(), 0);
}

// The list keeps only the keys of its cards and reads each page from the cache: every card
// still shows exactly once across the pages, in each of the eight orders, as a plain stable
// sort of the group's cards orders them.
TEST_F(GroupManageTest, EveryOrderShowsEveryCardOnceAcrossThePages) {
    const QString groupId = await(DatabaseService::resolveGroupUuid("Words"));
    QList<FlashCard> cards;
    // For i = 13 this gives "Word item 13", stability 6, difficulty 1 + 3 * 0.5 = 2.5 and change
    // time 1002. The remainders repeat within the 250 cards, so every key has ties.
    for (int i = 0; i < 250; ++i) {
        // Ties on every key, and fronts whose natural order differs from their code order.
        cards.append(FlashCard({.front = QStringLiteral("%1 item %2").arg(i % 3 ? "Word" : "word").arg(i % 40),
                                .back = "b",
                                .groupId = groupId,
                                .stability = double(i % 7),
                                .difficulty = 1 + (i % 5) * 0.5,
                                .updatedAt = 1000 + i % 11}));
    }
    await(DatabaseService::addCardsBulk(cards));
    // Cards of another group, which must not turn up in the count or on any page.
    fill(3, "Other");
    open();
    // The order in which the store returns the cards decides ties, so the expected lists are built
    // from this and not from `cards`.
    const QList<FlashCard> group = DatabaseService::getCardsByGroup("Words");
    ASSERT_EQ(group.size(), 250);
    EXPECT_EQ(list->cardCount(), 250);

    const NaturalOrder natural;
    for (const CardSortOption& option : CardSortOption::menuOrder()) {
        SCOPED_TRACE(option.value().toStdString());
        QList<FlashCard> expected = group;
        // A stable sort leaves cards with equal keys in the order the store gave them.
        std::stable_sort(expected.begin(), expected.end(), [&](const FlashCard& a, const FlashCard& b) {
            switch (option.field) {
                case CardSortField::modified:
                    return a.updatedAt() < b.updatedAt();
                case CardSortField::name:
                    return natural(a.front(), b.front());
                case CardSortField::stability:
                    return a.stability() < b.stability();
                case CardSortField::difficulty:
                    return a.difficulty() < b.difficulty();
            }
            return false;
        });
        // Descending is the ascending order turned round as a whole, ties included: two equal
        // cards A, B appear as B, A. Sorting with the comparison swapped would keep A, B and not
        // match the list.
        if (!option.ascending) std::reverse(expected.begin(), expected.end());
        QStringList expectedIds;
        for (const FlashCard& card : std::as_const(expected)) expectedIds << card.id();

        list->updateSortOption(option);
        QStringList paged;
        // Walks pages of 100, 100 and 50 cards and joins their ids. A card repeated or lost at a
        // page border makes the joined list differ from the expected one.
        for (int page = 0; page < list->totalPages(); ++page) {
            list->changePage(page);
            EXPECT_LE(list->pageModel()->rowCount(), GroupManageContent::kPageSize);
            for (const FlashCard& card : list->currentPageCards()) paged << card.id();
        }
        EXPECT_EQ(paged, expectedIds);
        EXPECT_EQ(list->shownIds(), expectedIds);
        EXPECT_EQ(list->shownCount(), 250);
    }

    // Select all takes every card of the group, not just the page.
    list->selectAll();
    EXPECT_EQ(list->selectedIds().size(), 250);
    // With everything selected already, the same call clears the selection.
    list->selectAll();
    EXPECT_TRUE(list->selectedIds().isEmpty());

    // A page shows its cards as the store holds them when it is shown; a card deleted
    // meanwhile elsewhere is left out of it.
    list->updateSortOption({CardSortField::modified, false});
    list->changePage(0);
    const QString edited = list->currentPageCards().at(0).id();
    const QString gone = list->currentPageCards().at(1).id();
    // Both changes go straight to the store, not through the list, so its stored keys still name
    // the deleted card.
    await(DatabaseService::updateCard(cached(edited)->copyWith({.back = "changed back"})));
    await(DatabaseService::deleteCard(gone));
    // Turning to another page and back makes the list read the cards of page 0 again.
    list->changePage(1);
    list->changePage(0);
    EXPECT_EQ(list->currentPageCards().at(0).back(), "changed back");
    // The gap is not filled from the next page: 100 keys with one card gone leave 99 rows.
    EXPECT_EQ(list->currentPageCards().size(), GroupManageContent::kPageSize - 1);
    for (const FlashCard& card : list->currentPageCards()) EXPECT_NE(card.id(), gone);
    // The first row still leads to its card despite the gap: the preview opens as a second dialog
    // above the list.
    clickRow(0, Part::body);
    EXPECT_TRUE(waitFor([this] { return host->dialogCount() == 2; }));
}

TEST_F(GroupManageTest, JumpDialogTakesOnlyAPageThatExists) {
    fill(101);
    open();
    click(list->pageIndicator());
    ASSERT_TRUE(waitFor([this] { return topDialog<QLineEdit>("jumpField") != nullptr; }));
    QLineEdit* field = topDialog<QLineEdit>("jumpField");
    EXPECT_EQ(field->placeholderText(), "1 - 2");
    ASSERT_TRUE(waitFor([field] { return field->hasFocus(); }));
    // With 101 cards only 1 and 2 are valid. The texts cover zero, a negative number, letters, one
    // page too many and an empty field, and each is tried with both the Return key and the Go
    // button.
    for (const char* refused : {"0", "-1", "ab", "3", ""}) {
        field->setText(QString::fromLatin1(refused));
        QTest::keyClick(field, Qt::Key_Return);
        click(dialog("jumpToPageDialog")->findChild<QPushButton*>("jumpGo"));
        // Lets a wrongly accepted jump take effect before the dialog count and the page are
        // checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(host->dialogCount(), 2) << refused;
        EXPECT_EQ(list->currentPage(), 0) << refused;
    }
    // Users count pages from 1 while currentPage() counts from 0, so "2" leads to page 1.
    field->setText("2");
    click(dialog("jumpToPageDialog")->findChild<QPushButton*>("jumpGo"));
    ASSERT_TRUE(waitFor([this] { return list->currentPage() == 1; }));
    EXPECT_EQ(host->dialogCount(), 1);

    // Enter acts as Go.
    click(list->pageIndicator());
    ASSERT_TRUE(waitFor([this] { return topDialog<QLineEdit>("jumpField") != nullptr; }));
    topDialog<QLineEdit>("jumpField")->setText("1");
    // Key_Enter is the key on the number pad, whereas the refused texts above were sent with
    // Key_Return.
    QTest::keyClick(topDialog<QLineEdit>("jumpField"), Qt::Key_Enter);
    ASSERT_TRUE(waitFor([this] { return list->currentPage() == 0; }));

    // Cancel and the close button change nothing.
    for (bool closeButton : {false, true}) {
        click(list->pageIndicator());
        ASSERT_TRUE(waitFor([this] { return topDialog<QLineEdit>("jumpField") != nullptr; }));
        // A valid page other than the current one, so that applying it by mistake would show up as
        // page 1.
        topDialog<QLineEdit>("jumpField")->setText("2");
        if (closeButton) {
            click(dialog("jumpToPageDialog")->findChild<DialogTitleBar*>()->closeButton());
        } else {
            answer("jumpToPageDialog", "jumpCancel");
        }
        ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 1; }));
        EXPECT_EQ(list->currentPage(), 0);
    }
}

TEST_F(GroupManageTest, SortMenuOffersEightOrders) {
    // The values tell a right order from a wrong one: as text, "10" would sort before "9" and
    // "9.5", and by character code "Banana" would come before "apple".
    storeCard("Banana", "b", "Words", {.front = QString(), .back = QString(), .groupId = QString(), .stability = 10, .difficulty = 1});
    storeCard("apple", "b", "Words", {.front = QString(), .back = QString(), .groupId = QString(), .stability = 9, .difficulty = 3});
    storeCard("cherry", "b", "Words", {.front = QString(), .back = QString(), .groupId = QString(), .stability = 9.5, .difficulty = 2});
    open();
    click(list->sortButton());
    ASSERT_TRUE(list->sortMenu());
    PopupMenu* menu = list->sortMenu();
    EXPECT_TRUE(menu->isVisible());
    QStringList texts;
    QStringList current;
    // The two directions of a field share one label, so the labels come in pairs and only the
    // value behind a row tells them apart.
    for (const QVariant& value : menu->values()) {
        texts << menu->rowText(value);
        if (menu->isCurrent(value)) current << value.toString();
    }
    // The order in force is marked: a new list starts on the latest change first.
    EXPECT_EQ(current, QStringList{"modified:false"});
    EXPECT_EQ(texts, QStringList({"Modified", "Modified", "Name", "Name", "Stability", "Stability", "Difficulty",
                                  "Difficulty"}));
    EXPECT_GE(menu->width(), 150);
    EXPECT_LE(menu->width(), 200);
    // The menu should open at the lower left corner of the button; horizontal and vertical offset
    // together may be at most 2 pixels.
    const QPoint below = list->sortButton()->mapToGlobal(QPoint(0, list->sortButton()->height()));
    EXPECT_LE((menu->pos() - below).manhattanLength(), 2);

    // A value is the field name and whether the order is ascending, so "stability:false" puts 10
    // first, then 9.5, then 9.
    const struct {
        const char* value;
        QStringList fronts;
    } cases[] = {{"name:true", {"apple", "Banana", "cherry"}},
                 {"name:false", {"cherry", "Banana", "apple"}},
                 {"stability:false", {"Banana", "cherry", "apple"}},
                 {"difficulty:true", {"Banana", "cherry", "apple"}}};
    for (const auto& c : cases) {
        click(list->sortButton());
        ASSERT_TRUE(list->sortMenu()->choose(QString::fromLatin1(c.value)));
        EXPECT_EQ(shownFronts(), c.fronts) << c.value;
        EXPECT_EQ(list->sortOption().value(), c.value);
        // Opened again to see that the mark has moved to the order just chosen.
        click(list->sortButton());
        EXPECT_TRUE(list->sortMenu()->isCurrent(QString::fromLatin1(c.value))) << c.value;
        list->sortMenu()->close();
    }
    // Closing the menu without a choice changes nothing.
    click(list->sortButton());
    list->sortMenu()->close();
    EXPECT_EQ(list->sortOption().value(), "difficulty:true");
}

TEST_F(GroupManageTest, SearchNarrowsToTheGroupAndClearingShowsAllAtOnce) {
    storeCard("apple pie", "x");
    storeCard("banana bread", "x");
    storeCard("apple tart", "x");
    // Matches the search text but belongs to another group, so it must not appear among the hits.
    storeCard("apple elsewhere", "x", "Other");
    open();
    EXPECT_FALSE(list->searchBar()->isVisible());
    click(list->searchButton());
    EXPECT_TRUE(list->searchBar()->isVisible());
    EXPECT_TRUE(list->searchField()->hasFocus());
    // The search button never hides the bar.
    click(list->searchButton());
    EXPECT_TRUE(list->isSearchVisible());

    QTest::keyClicks(list->searchField(), "apple");
    // Stops one millisecond short of the delay. The real wait after it would let a search started
    // too early finish, and all three cards must still be there.
    timers.advance(GroupManageContent::kSearchDebounceMs - 1);
    QTest::qWait(20);
    EXPECT_EQ(list->filteredCards().size(), 3);
    // The later stored card comes first, since a new list shows the latest change first and
    // searching keeps that order.
    settleSearch({"apple tart", "apple pie"});
    EXPECT_TRUE(list->clearSearchAction()->isVisible());

    // Clear button, deleting the last character, collapse: all cards at once.
    const auto clears = std::initializer_list<std::function<void()>>{
        [this] { list->clearSearchAction()->trigger(); },
        [this] {
            list->searchField()->selectAll();
            QTest::keyClick(list->searchField(), Qt::Key_Backspace);
        },
        [this] { click(list->collapseButton()); },
    };
    for (const auto& clear : clears) {
        // Typing needs the field to be visible, whichever way the previous round emptied it.
        if (!list->isSearchVisible()) click(list->searchButton());
        type("apple");
        settleSearch({"apple tart", "apple pie"});
        clear();
        // Checked without any waiting, because clearing has to take effect within the call itself
        // and not after the delay.
        EXPECT_EQ(list->filteredCards().size(), 3);
        EXPECT_TRUE(list->searchField()->text().isEmpty());
        // No delayed search may be left over, or it would run after the field was cleared.
        EXPECT_TRUE(timers.pendingMs().isEmpty());
    }
    EXPECT_FALSE(list->isSearchVisible());

    // No hit.
    click(list->searchButton());
    type("zebra");
    timers.advance(GroupManageContent::kSearchDebounceMs);
    ASSERT_TRUE(waitFor([this] { return list->emptyLabel()->isVisible(); }));
    EXPECT_EQ(list->emptyLabel()->text(), "No cards found");
    EXPECT_EQ(list->pageIndicator()->text(), "1 / 1");
}

TEST_F(GroupManageTest, ALateSearchNeverReplacesANewerStateOfTheField) {
    storeCard("apple pie", "x");
    storeCard("banana bread", "x");
    open();
    click(list->searchButton());
    type("banana");
    settleSearch({"banana bread"});
    // An earlier search for another text finishing now is dropped.
    await(GroupManageContentTestAccess(list).runSearch("apple"));
    EXPECT_EQ(filteredFronts(), QStringList{"banana bread"});

    // A search under way when the field is emptied or collapsed leaves all cards shown.
    for (bool collapse : {false, true}) {
        type("apple");
        timers.advance(GroupManageContent::kSearchDebounceMs);  // started, awaiting the store
        if (collapse) {
            click(list->collapseButton());
            // Brings the field back, since the typing that follows needs it.
            click(list->searchButton());
        } else {
            type("");
        }
        // Gives the search already started time to finish. If its result were still taken, one
        // card would be shown instead of two.
        QTest::qWait(100);
        EXPECT_EQ(list->filteredCards().size(), 2);
    }

    // A reload while a search is under way: the list shows all cards.
    type("apple");
    // The coroutine starts running when called, so the reload on the next line happens while it
    // waits for the store. The field still says "apple", so comparing the text alone would not
    // reject the result; the reload itself has to outdate it.
    auto pending = GroupManageContentTestAccess(list).runSearch("apple");
    list->loadCards();
    await(std::move(pending));
    EXPECT_EQ(list->filteredCards().size(), 2);
    EXPECT_EQ(list->searchField()->text(), "apple");
}

TEST_F(GroupManageTest, RowTextIsOneLinePerSide) {
    // "\\n" is a backslash followed by an n, "\n" a real line break; both become a space. Fronts
    // also lose outer spaces and empty lines, while backs only have breaks replaced, so " x \n\n
    // y" keeps four spaces between x and y. A front without any visible text stays as it is.
    const struct {
        const char* front;
        const char* back;
        const char* frontLine;
        const char* backLine;
    } cases[] = {
        {"a\\nb", "a\\nb", "a b", "a b"},
        {"a\nb", "a\nb", "a b", "a b"},
        {"  a  \n\n  b ", " x \n\n y", "a b", " x    y"},
        {" \n ", "", " \n ", ""},
        {"<b>x</b>", "<i>y</i>", "<b>x</b>", "<i>y</i>"},
        // Media references in their short form, on either side.
        {"Which bird?", "[media:image:9f2c1e7d.png]", "Which bird?", "[image]"},
        {"[media:audio:a.mp3]\\n  Say it", "Hear [media:audio:b.mp3] and [media:c.ogg]\\n[media:image:d.jpg]",
         "[audio] Say it", "Hear [audio] and [audio] [image]"},
        {"[media:image:x", "[media:] [media:video:e.mp4]", "[media:image:x", "[media:] [audio]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GroupCardsPageModel::frontLine(c.front), c.frontLine) << c.front;
        EXPECT_EQ(GroupCardsPageModel::backLine(c.back), c.backLine) << c.back;
    }
    // Figures always show one decimal, so a whole number reads 5.0.
    EXPECT_EQ(GroupCardsPageModel::figure(12.345), "12.3");
    EXPECT_EQ(GroupCardsPageModel::figure(5), "5.0");

    // About 400 characters, far more than the column can show, and with a space at the end, which
    // is why the comparison below uses the trimmed text.
    const QString longBack = "<i>y</i> " + QString("word ").repeated(80);
    storeCard("<b>x</b>", longBack, "Words",
              {.front = QString(), .back = QString(), .groupId = QString(), .stability = 12.345, .difficulty = 5});
    open();
    const QModelIndex row = list->pageModel()->index(0);
    EXPECT_EQ(row.data().toString(), "<b>x</b>");
    EXPECT_EQ(row.data(GroupCardsPageModel::StabilityRole).toString(), "12.3");
    EXPECT_EQ(row.data(GroupCardsPageModel::DifficultyRole).toString(), "5.0");
    // The cut back has its full text as a tooltip; the short front has none.
    const QRect rect = list->cardList()->visualRect(row);
    // Works out the columns from the row's rectangle and font, so that the centre of each side can
    // serve as the pointer position.
    const GroupCardRowDelegate::Geometry g = GroupCardRowDelegate::layout(rect, row, list->cardList()->font());
    EXPECT_EQ(GroupCardRowDelegate::cutTextAt(rect, row, list->cardList()->font(), g.back.center()),
              longBack.trimmed());
    EXPECT_TRUE(GroupCardRowDelegate::cutTextAt(rect, row, list->cardList()->font(), g.front.center()).isEmpty());
    // Shown as written, markup included.
    QWidget* viewport = list->cardList()->viewport();
    // Sending the event directly replaces hovering and its delay. It carries the position both
    // within the viewport and on the screen.
    QHelpEvent help(QEvent::ToolTip, g.back.center(), viewport->mapToGlobal(g.back.center()));
    QApplication::sendEvent(viewport, &help);
    ASSERT_TRUE((TooltipOverlay::shown() != nullptr));
    // The angle brackets arrive escaped, so the tooltip shows the tags as text and does not turn
    // "y" italic.
    EXPECT_TRUE(TooltipOverlay::shown()->text().contains("&lt;i&gt;y&lt;/i&gt; word word")) << TooltipOverlay::shown()->text().toStdString();
    // Hides the tooltip so that it is not still showing when the next test looks for one.
    TooltipOverlay::hideText();
}

TEST_F(GroupManageTest, MediaRowsShowShortReferences) {
    storeCard("Which bird sings this?", "[media:audio:3c1f9a2b7e.mp3]", "Words");
    storeCard("Name the bird", "[media:image:0a9d8e7f6c5b.png]\\nA robin", "Words");
    storeCard("Both [media:image:5e6f.webp]", "Plain back", "Words");
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        window->resize(900, 600);
        open();
        QStringList backs;
        QStringList fronts;
        for (int i = 0; i < list->pageModel()->rowCount({}); ++i) {
            const QModelIndex row = list->pageModel()->index(i);
            fronts << row.data().toString();
            backs << row.data(GroupCardsPageModel::BackRole).toString();
        }
        // Sorted to make the check independent of the row order, so fronts and backs no longer
        // pair up by index. "Plain back" comes first because "P" has a lower character code than
        // "[".
        backs.sort();
        fronts.sort();
        EXPECT_EQ(backs, QStringList({"Plain back", "[audio]", "[image] A robin"}));
        EXPECT_EQ(fronts, QStringList({"Both [image]", "Name the bird", "Which bird sings this?"}));
        saveScreenshot(window.get(), dark ? "group_cards_media_rows_dark" : "group_cards_media_rows_light");
        host->dismissTop();
        ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 0; }));
    }
}

TEST_F(GroupManageTest, SelectionModeAndSelectAll) {
    fill(250);
    open();
    // Entering the mode moves no button that was there: Delete and Move stay under the pointer.
    const QList<QWidget*> fixed{list->sortButton(), list->selectionModeButton(), list->deleteSelectedButton(),
                                list->moveButton()};
    const auto places = [&fixed] {
        QCoreApplication::processEvents();
        // Positions are taken relative to the window, so a shift of the surrounding bar would be
        // noticed as well.
        QList<QPoint> out;
        for (QWidget* w : fixed) out << w->mapTo(w->window(), QPoint());
        return out;
    };
    const QList<QPoint> outside = places();
    // A long press selects one card; un-ticking it leaves selection mode.
    longPress(0);
    EXPECT_EQ(places(), outside);
    EXPECT_TRUE(list->isSelectionMode());
    EXPECT_EQ(list->selectedIds().size(), 1);
    EXPECT_TRUE(list->selectAllButton()->isVisible());
    EXPECT_TRUE(list->moveButton()->isEnabled());
    // Rows have no edit part while selecting; its rectangle is null.
    EXPECT_TRUE(list->cardList()->partRect(0, Part::edit).isNull());
    // The card was the only one selected, so removing its tick empties the selection and ends the
    // mode.
    clickRow(0, Part::check);
    EXPECT_FALSE(list->isSelectionMode());
    EXPECT_TRUE(list->selectedIds().isEmpty());
    EXPECT_FALSE(list->deleteSelectedButton()->isEnabled());
    EXPECT_FALSE(list->selectAllButton()->isVisible());

    // Select all takes every card of every page; the confirmation names them all.
    click(list->selectionModeButton());
    EXPECT_TRUE(list->isSelectionMode());
    // While selecting, a click on the row's text ticks the card instead of opening the preview.
    // This card must not be counted twice by select all, so the total stays 250.
    clickRow(3, Part::body);
    click(list->selectAllButton());
    EXPECT_EQ(list->selectedIds().size(), 250);
    // Neither turning the page nor changing the order may lose part of the selection.
    list->changePage(2);
    list->updateSortOption({CardSortField::name, true});
    EXPECT_EQ(list->selectedIds().size(), 250);
    click(list->deleteSelectedButton());
    ASSERT_TRUE(waitFor([this] { return dialog("deleteSelectedConfirm") != nullptr; }));
    EXPECT_EQ(dialog("deleteSelectedConfirm")->findChild<DialogTitleBar*>()->backgroundColor(),
              AppTheme::current().errorContainer);
    EXPECT_EQ(dialog("deleteSelectedConfirm")->findChild<QLabel*>("questionMessage")->text(),
              "Delete 250 selected cards?");
    answer("deleteSelectedConfirm", "questionCancel");
    ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 1; }));
    EXPECT_EQ(list->allCards().size(), 250);
    click(list->selectAllButton());
    EXPECT_TRUE(list->selectedIds().isEmpty());
    EXPECT_FALSE(list->isSelectionMode());

    // Three shown and three others selected: select all adds the three shown.
    fill(3, "Words", "fruit");
    // The new cards were written to the store behind the list's back, so it has to read the group
    // again.
    list->loadCards();
    click(list->selectionModeButton());
    // The name order is still in force, so the first three rows are "card" cards and none of the
    // new "fruit" ones; an assertion below makes sure of it.
    for (int row = 0; row < 3; ++row) clickRow(row, Part::body);
    const QStringList others = list->selectedIds();
    click(list->searchButton());
    type("fruit");
    // Stops the test if the search did not settle, because the clicks below rely on exactly these
    // rows being shown.
    ASSERT_NO_FATAL_FAILURE(settleSearch({"fruit 000", "fruit 001", "fruit 002"}));
    ASSERT_TRUE(list->isSelectionMode());
    ASSERT_FALSE(others.contains(list->filteredCards()[0].id()));
    click(list->selectAllButton());
    EXPECT_EQ(list->selectedIds().size(), 6);
    // Ids are kept in the order of selection: the three picked by hand stay in front and the three
    // hits follow.
    EXPECT_EQ(list->selectedIds().mid(0, 3), others);
    // All shown cards are selected now, so the same button works the other way and ends the mode.
    click(list->selectAllButton());
    EXPECT_FALSE(list->isSelectionMode());
}

TEST_F(GroupManageTest, MoveWithDuplicates) {
    // One of the three cards has a twin in the target. Skipping moves the other two, replacing
    // moves all three, and no answer moves none.
    const struct {
        std::optional<S> answer;
        qsizetype moved;
        const char* message;
    } cases[] = {{S::skip, 2, "2 cards moved to Target"},
                 {S::replace, 3, "3 cards moved to Target"},
                 {std::nullopt, 0, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moved);
        // Removes the message of the previous case, which could otherwise satisfy the wait below
        // too early.
        clearMessage();
        const FlashCard a = storeCard("Alpha", "1");
        const FlashCard b = storeCard("beta", "2");
        const FlashCard g = storeCard("gamma", "3");
        // Counts as a duplicate of "Alpha" although case and outer spaces differ.
        const FlashCard twin = storeCard("  ALPHA ", "old", "Target");
        open();
        click(list->selectionModeButton());
        // Ticked in an order of their own, so that the check below can tell the order of ticking
        // from the order of the rows. The row of each card is found by its id.
        for (const FlashCard& card : {g, a, b}) {
            const auto row = std::find_if(list->currentPageCards().cbegin(), list->currentPageCards().cend(),
                                          [&](const FlashCard& shown) { return shown.id() == card.id(); });
            clickRow(int(row - list->currentPageCards().cbegin()), Part::check);
        }
        ASSERT_EQ(list->selectedIds(), QStringList({g.id(), a.id(), b.id()}));
        click(list->moveButton());
        ASSERT_TRUE(waitFor([this] { return topDialog<QListWidget>("moveTargets") != nullptr; }));
        QStringList shown;
        QListWidget* targets = topDialog<QListWidget>("moveTargets");
        for (int i = 0; i < targets->count(); ++i) shown << targets->item(i)->text();
        // The group the cards are already in is not offered as a target.
        EXPECT_FALSE(shown.contains("Words"));
        EXPECT_TRUE(shown.contains(localizedGroupName("Default", AppLocalizations::of())));
        chooseTarget("Target");
        ASSERT_TRUE(waitFor([this] { return conflictDialog() != nullptr; }));
        EXPECT_EQ(conflictDialog()->options().size(), 2);
        // Looks through all labels of the dialog for the text that reports one conflict.
        bool namesOne = false;
        for (QLabel* label : conflictDialog()->findChildren<QLabel*>())
            namesOne |= label->text() == ConflictDialog::message(1);
        EXPECT_TRUE(namesOne);
        answerConflict(c.answer);
        ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 1; }));
        if (c.message) {
            ASSERT_TRUE(waitFor([&] { return message() == c.message; }));
            EXPECT_TRUE(list->selectedIds().isEmpty());
            // After a move the selection is empty but the mode stays on, unlike after un-ticking
            // the last card by hand.
            EXPECT_TRUE(list->isSelectionMode());
            EXPECT_EQ(list->allCards().size(), 3 - c.moved);
        } else {
            // A cancelled move has no event to wait for, so some time passes before checking that
            // no message came and the selection is intact.
            QTest::qWait(50);
            EXPECT_FALSE(message());
            EXPECT_EQ(list->selectedIds().size(), 3);
        }
        // Skipping gives the twin plus two cards, 3 in all. Replacing removes the twin and adds
        // three, again 3, so the checks on the twin and on "Alpha" below tell the two apart.
        // Cancelling leaves 1.
        EXPECT_EQ(DatabaseService::getCardsByGroup("Target").size(), c.answer == S::replace ? 3 : 1 + c.moved);
        EXPECT_EQ(cached(twin.id()).has_value(), c.answer != S::replace);
        EXPECT_EQ(cached(a.id())->group(), c.answer == S::replace ? "Target" : "Words");
        // Start the next case from empty groups.
        await(DatabaseService::deleteCards({a.id(), b.id(), g.id(), twin.id()}));
        host->dismissTop();
        ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 0; }));
    }

    // The default group is named by its stored name in the message.
    const FlashCard card = storeCard("solo", "x");
    open();
    longPress(0);
    click(list->moveButton());
    // The dialog lists the localized name, while the message checked next uses the stored one.
    chooseTarget(localizedGroupName("Default", AppLocalizations::of()));
    ASSERT_TRUE(waitFor([] { return message() == QString("Cards moved to Default: 1"); }));
    EXPECT_EQ(cached(card.id())->group(), "Default");
    EXPECT_EQ(list->targetGroup(), std::nullopt);
}

TEST_F(GroupManageTest, DeleteAfterConfirmation) {
    const FlashCard card = storeCard("only", "x");
    open();
    // Cancel and the header's close button delete nothing.
    for (bool closeButton : {false, true}) {
        clickRow(0, Part::remove);
        ASSERT_TRUE(waitFor([this] { return dialog("deleteCardConfirm") != nullptr; }));
        // One danger look for every deletion, single or bulk.
        EXPECT_EQ(dialog("deleteCardConfirm")->findChild<DialogTitleBar*>()->backgroundColor(),
                  AppTheme::current().errorContainer);
        if (closeButton) {
            click(dialog("deleteCardConfirm")->findChild<DialogTitleBar*>()->closeButton());
        } else {
            answer("deleteCardConfirm", "questionCancel");
        }
        ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 1; }));
        EXPECT_TRUE(cached(card.id()));
    }
    clickRow(0, Part::remove);
    answer("deleteCardConfirm", "questionConfirm");
    ASSERT_TRUE(waitFor([] { return message() == QString("Deleted card"); }));
    EXPECT_FALSE(cached(card.id()));
    EXPECT_TRUE(list->emptyLabel()->isVisible());

    // 250 selected: one write for all of them.
    fill(250);
    // The cards were added directly to the store, so the list has to load them before they can be
    // selected.
    list->loadCards();
    int changed = 0;
    // Both counters are set up after the cards were stored, so they count the deletion alone. A
    // write per card would bring them to 250 instead of 1.
    DatabaseService::dataChangedCallback = [&changed] { ++changed; };
    int bumps = 0;
    QObject::connect(&DatabaseService::cardsNotifier(), &ValueNotifier::changed, list, [&bumps] { ++bumps; });
    click(list->selectionModeButton());
    click(list->selectAllButton());
    click(list->deleteSelectedButton());
    answer("deleteSelectedConfirm", "questionConfirm");
    ASSERT_TRUE(waitFor([] { return message() == QString("Deleted selected cards"); }));
    EXPECT_EQ(bumps, 1);
    EXPECT_EQ(changed, 1);
    EXPECT_TRUE(list->allCards().isEmpty());
    // Deleting the selection ends the mode, whereas moving it does not.
    EXPECT_FALSE(list->isSelectionMode());
    EXPECT_TRUE(DatabaseService::getCardsByGroup("Words").isEmpty());
}

TEST_F(GroupManageTest, PreviewAndEditFromARow) {
    // Together with the target card this makes 151 cards, hence a second page to turn to later.
    fill(150);
    const FlashCard target = storeCard("zz target", "old back");
    open();
    // Descending by name puts "zz target" in front of all "card" entries, in the first row of page
    // 0.
    list->updateSortOption({CardSortField::name, false});
    ASSERT_EQ(list->currentPageCards().first().id(), target.id());

    // A tap opens the preview; its edit button the editor.
    clickRow(0, Part::body);
    ASSERT_TRUE(waitFor([this] { return topDialog<CardPreviewDialog>("cardPreviewDialog") != nullptr; }));
    click(topDialog<CardPreviewDialog>("cardPreviewDialog")->editButton());
    ASSERT_TRUE(waitFor([this] { return host->topPanel()->findChild<CardEditDialog*>() != nullptr; }));
    host->dismissTop();
    ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 1; }));

    clickRow(0, Part::edit);
    ASSERT_TRUE(waitFor([this] { return host->topPanel()->findChild<CardEditDialog*>() != nullptr; }));
    CardEditDialog* editor = host->topPanel()->findChild<CardEditDialog*>();
    // The editor holds both sides in one text. Splitting at line index 1 makes the first line the
    // front and the second the back.
    editor->editor()->replaceText("zz target\nnew back");
    editor->editor()->setSplitLineIndex(1);
    // Turns the page underneath the open editor; after saving, the list has to be back on page 0,
    // where the edited card stands.
    list->changePage(1);
    click(editor->editor()->submitButton());
    ASSERT_TRUE(waitFor([] { return message() == QString("Save"); }));
    EXPECT_EQ(cached(target.id())->back(), "new back");
    EXPECT_EQ(list->currentPage(), 0);
    EXPECT_EQ(list->currentPageCards().first().back(), "new back");
}

TEST_F(GroupManageTest, Screenshots) {
    for (int i = 0; i < 12; ++i) {
        // Stability runs from 0 to 35.75, and difficulty from 1 to 9 before it starts again at 1
        // for the tenth card, so the figures in the pictures vary in width.
        storeCard(QStringLiteral("Card %1 with a front that can run long enough to be cut").arg(i),
                  "The back side\\nwith a second line", "Words",
                  {.front = QString(), .back = QString(), .groupId = QString(), .stability = 3.25 * i, .difficulty = double(1 + i % 9)});
    }
    // Makes sure the group exists, so the move dialog has one more target to show.
    await(DatabaseService::resolveGroupUuid("Animals"));
    const Shot shots[] = {{"light_wide", false, {1024, 720}, "en"},
                          {"dark_wide", true, {1024, 720}, "en"},
                          {"light_narrow", false, {420, 720}, "en"},
                          {"zh_wide", false, {1024, 720}, "zh"}};
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        // Applied before opening, so that the dialog is built with the shot's theme, size and
        // language.
        applyShot(shot);
        open();
        const QString suffix = QString::fromLatin1(shot.name);
        saveScreenshot(window.get(), "group_cards_page_" + suffix);
        click(list->sortButton());
        saveScreenshot(list->sortMenu(), "group_cards_sort_menu_" + suffix);
        list->sortMenu()->close();
        click(list->pageIndicator());
        ASSERT_TRUE(waitFor([this] { return topDialog<QLineEdit>("jumpField") != nullptr; }));
        saveScreenshot(window.get(), "group_cards_jump_" + suffix);
        host->dismissTop();
        // The long press starts selection mode with one card, and the tick on the next row makes
        // it two.
        longPress(1);
        clickRow(2, Part::check);
        saveScreenshot(window.get(), "group_cards_selection_" + suffix);
        click(list->moveButton());
        ASSERT_TRUE(waitFor([this] { return topDialog<QListWidget>("moveTargets") != nullptr; }));
        saveScreenshot(window.get(), "group_cards_move_" + suffix);
        host->dismissTop();
        click(list->deleteSelectedButton());
        ASSERT_TRUE(waitFor([this] { return dialog("deleteSelectedConfirm") != nullptr; }));
        saveScreenshot(window.get(), "group_cards_delete_selected_" + suffix);
        host->dismissTop();
        // Ends selection mode again, so that the next click can use the row's own remove button.
        click(list->selectionModeButton());
        clickRow(0, Part::remove);
        ASSERT_TRUE(waitFor([this] { return dialog("deleteCardConfirm") != nullptr; }));
        saveScreenshot(window.get(), "group_cards_delete_one_" + suffix);
        host->dismissTop();
        // Waits until the question is gone, so that the list is the topmost dialog again before
        // the search is opened.
        ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 1; }));
        click(list->searchButton());
        type("nothing-here");
        timers.advance(GroupManageContent::kSearchDebounceMs);
        ASSERT_TRUE(waitFor([this] { return list->emptyLabel()->isVisible(); }));
        saveScreenshot(window.get(), "group_cards_no_hit_" + suffix);
        host->dismissTop();
        ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 0; }));
    }
    // The setting lives in a shared instance and the last shot uses "zh", so English is restored
    // for the tests that follow.
    LocalizationScope::instance().setLocaleSetting("en");
}

}  // namespace
