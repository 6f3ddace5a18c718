/*
 * Drives the group management panel with clicks, key presses and menu choices and compares what it
 * shows with the database. The fixture swaps the static hook that opens a group's card list for a
 * recorder and moves time by hand for long presses and change times. Creating, renaming and
 * deleting are coroutines: a test starts one, answers or dismisses its dialog, then waits for the
 * task to end. Changes in the store reach the panel through the event loop, so tests process
 * events or wait for a condition before reading the rows.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "dialogs/card_edit_dialogs.h"
#include "l10n/localization_scope.h"
#include "screens/cards_management_screen.h"
#include "screens/group_management_screen.h"
#include "screens/recently_added_panel.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "support/cards_widget_fixture.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "utils/clock.h"
#include "widgets/action_square_button.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/popup_menu.h"

namespace {

using test_support::await;
using DB = DatabaseService;

// No panel exists after SetUp(). Each test prepares its groups and then calls show(), or calls
// show() first when it wants to watch the changes arrive.
class GroupPanelTest : public CardsWidgetTest {
public:
    void SetUp() override {
        CardsWidgetTest::SetUp();
        realOpen = GroupManagementPanel::openGroupCardList;
        // The hook is static and its replacement captures this fixture, so TearDown() has to put
        // the real one back before the fixture is gone.
        GroupManagementPanel::openGroupCardList = [this](QWidget*, const QString& group) { opened << group; };
    }
    void TearDown() override {
        GroupManagementPanel::openGroupCardList = realOpen;
        panel = nullptr;
        CardsWidgetTest::TearDown();
    }

    // Can be called again in the same test. The window takes ownership of the new panel and
    // deletes the old one, so row and button pointers taken earlier must not be used after it.
    GroupManagementPanel* show(bool wide = true) {
        panel = new GroupManagementPanel({.isWide = wide, .onGroupsChanged = [this] { ++groupsChanged; }});
        window->setCentralWidget(panel);
        QCoreApplication::processEvents();
        return panel;
    }
    // Waits for the write, then looks the group up by name. value() throws if the group is not
    // there.
    static QString addGroup(const QString& name) {
        await(DB::addGroup(name));
        return DB::getGroupUuid(name).value();
    }
    QStringList rowNames() const {
        QStringList out;
        for (GroupCardRow* row : panel->rows()) out << row->name();
        return out;
    }
    void tap(GroupCardRow* row) { QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(30, row->height() / 2)); }
    // Time moves by hand between press and release, so the hold reaches the long press limit
    // without a real delay. The release follows afterwards, which lets a test see whether it is
    // also taken for a tap.
    void longPress(GroupCardRow* row) {
        const QPoint at(30, row->height() / 2);
        QTest::mousePress(row, Qt::LeftButton, {}, at);
        timers.advance(GroupCardRow::kLongPressMs);
        QTest::mouseRelease(row, Qt::LeftButton, {}, at);
    }
    // The open dialog's content with this object name, or none.
    QWidget* dialog(const char* name) const {
        QWidget* top = host->topPanel();
        return top ? top->findChild<QWidget*>(QLatin1String(name)) : nullptr;
    }
    // Types into the open name dialog and presses its button.
    // Confirms with the button, or with Enter in the field.
    void confirmName(const char* dialogName, const QString& text, bool byEnter = false) {
        QWidget* content = dialog(dialogName);
        // A failed assertion in a helper returns from the helper only; the test itself goes on.
        ASSERT_TRUE(content) << dialogName;
        auto* field = content->findChild<QLineEdit*>(QStringLiteral("promptField"));
        field->setText(text);
        if (byEnter) {
            // keyClick() delivers the key to the field whether or not it has the focus. A user's
            // Enter goes to the focused widget, so the focus is checked separately.
            EXPECT_TRUE(field->hasFocus());
            QTest::keyClick(field, Qt::Key_Return);
        } else {
            QTest::mouseClick(content->findChild<QPushButton*>(QStringLiteral("promptConfirm")), Qt::LeftButton);
        }
    }
    // A hidden label counts as no error even if it still holds a text. The dialog must be open,
    // since the result of the lookup is used directly.
    QString dialogError(const char* dialogName) const {
        auto* error = dialog(dialogName)->findChild<QLabel*>(QStringLiteral("promptError"));
        return error->isVisible() ? error->text() : QString();
    }
    // The dialog may appear only after the click has been handled, so this waits for it. The
    // choice is the object name of the button to press.
    void answerDelete(const char* choice) {
        ASSERT_TRUE(waitFor([this] { return dialog("deleteGroupDialog") != nullptr; }));
        QTest::mouseClick(dialog("deleteGroupDialog")->findChild<QPushButton*>(QLatin1String(choice)),
                          Qt::LeftButton);
    }
    // Waits until the operation has run to its end.
    template <typename T>
    void finish(QCoro::Task<T>& task) {
        ASSERT_TRUE(waitFor([&] { return task.isReady(); }));
        QCoreApplication::processEvents();
    }

    std::function<void(QWidget*, const QString&)> realOpen;
    ManualTimers timers;
    GroupManagementPanel* panel = nullptr;
    QStringList opened;
    int groupsChanged = 0;
};

TEST_F(GroupPanelTest, PinnedGroupsLeadUnderEverySort) {
    for (const char* name : {"Beta", "alpha", "zeta", "mu"}) {
        // A second passes before each group, so their change times all differ: Beta is the oldest,
        // then alpha, zeta and mu.
        timers.advance(1000);
        addGroup(name);
    }
    // Created this way, a group has no recorded change time.
    await(DB::getOrCreateGroupByName("old"));
    ASSERT_FALSE(DB::groupUpdatedAt().contains("old"));
    // The order of pinning matters: zeta before mu is how they must stay at the top, whatever the
    // sort.
    await(DB::togglePinnedGroup("zeta"));
    await(DB::togglePinnedGroup("mu"));
    show();
    EXPECT_EQ(panel->sortBy(), GroupSortBy::nameAsc);
    // The four groups added above, "old" and the built-in "Default".
    EXPECT_EQ(panel->groupTotalLabel()->text(), "6");
    const struct {
        const char* value;
        QStringList order;
    } cases[] = {
        {"sort:nameAsc", {"zeta", "mu", "alpha", "Beta", "Default", "old"}},
        {"sort:nameDesc", {"zeta", "mu", "old", "Default", "Beta", "alpha"}},
        {"sort:modifiedDesc", {"zeta", "mu", "alpha", "Beta", "Default", "old"}},
        {"sort:modifiedAsc", {"zeta", "mu", "old", "Default", "Beta", "alpha"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        PopupMenu* menu = panel->openSortMenu();
        ASSERT_EQ(menu->values().size(), 4);
        ASSERT_TRUE(menu->choose(QString(c.value)));
        EXPECT_EQ(rowNames(), c.order);
        // Opened a second time only to see that the menu marks the sort just chosen.
        PopupMenu* again = panel->openSortMenu();
        EXPECT_TRUE(again->isCurrent(QString(c.value)));
        again->close();
        QCoreApplication::processEvents();
    }
    // Pins show on the rows; "Default" can be pinned but not renamed or deleted.
    EXPECT_TRUE(panel->row("zeta")->state().pinned);
    EXPECT_FALSE(panel->row("alpha")->state().pinned);
    EXPECT_FALSE(panel->row("Default")->renameButton());
    EXPECT_FALSE(panel->row("Default")->deleteButton());
    QTest::mouseClick(panel->row("Default")->pinButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return panel->pinnedGroups().contains("Default"); }));
    // A newly pinned group joins after the ones already pinned, although "Default" sorts before
    // both by name.
    EXPECT_EQ(rowNames().mid(0, 3), (QStringList{"zeta", "mu", "Default"}));
    // A new panel starts by name, ascending.
    show();
    // The sort belongs to the panel and starts afresh, while the pins come from the store and
    // survive.
    EXPECT_EQ(panel->sortBy(), GroupSortBy::nameAsc);
    EXPECT_EQ(rowNames(), (QStringList{"zeta", "mu", "Default", "alpha", "Beta", "old"}));
    EXPECT_GE(groupsChanged, 1);
}

TEST_F(GroupPanelTest, BeforeTheStoreIsLoadedThereIsOnlyDefault) {
    // The store is closed before the panel is built, so the panel has nothing to read groups or
    // cards from.
    await(DB::close());
    show();
    EXPECT_EQ(panel->groups(), QStringList{"Default"});
    EXPECT_EQ(panel->groupTotalLabel()->text(), "1");
    EXPECT_EQ(panel->cardTotalLabel()->text(), "0");
    panel = nullptr;
    // Replaces the panel before the store opens again. The store was open when the test began, so
    // it is left open too.
    window->setCentralWidget(new QWidget);
    await(DB::init(AppPathProvider::kGuestUid));
}

TEST_F(GroupPanelTest, MultiSelectMode) {
    addGroup("A");
    addGroup("B");
    show();
    // A long press enters the mode with that group; the release opens nothing.
    longPress(panel->row("A"));
    EXPECT_TRUE(panel->isMultiSelectMode());
    EXPECT_EQ(panel->selectedGroups(), QStringList{"A"});
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(panel->row("A")->checkBox()->isVisible());
    EXPECT_FALSE(panel->row("A")->pinButton()->isVisible());
    EXPECT_TRUE(panel->selectAllButton()->isVisible());
    EXPECT_TRUE(panel->deleteSelectedButton()->isEnabled());
    // Taps and the check box toggle; unticking the last leaves the mode.
    tap(panel->row("B"));
    QTest::mouseClick(panel->row("A")->checkBox(), Qt::LeftButton);
    EXPECT_EQ(panel->selectedGroups(), QStringList{"B"});
    // In this mode a long press toggles like a tap. B is the last group selected, so taking it out
    // ends the mode.
    longPress(panel->row("B"));
    EXPECT_FALSE(panel->isMultiSelectMode());
    EXPECT_TRUE(panel->selectedGroups().isEmpty());
    EXPECT_FALSE(panel->deleteSelectedButton()->isEnabled());
    EXPECT_FALSE(panel->selectAllButton()->isVisible());

    // The mode button starts with nothing; select all takes every group, then clears.
    QTest::mouseClick(panel->multiSelectButton(), Qt::LeftButton);
    EXPECT_TRUE(panel->isMultiSelectMode());
    EXPECT_TRUE(panel->selectedGroups().isEmpty());
    QTest::mouseClick(panel->selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(panel->selectedGroups(), (QStringList{"A", "B", "Default"}));
    EXPECT_TRUE(panel->row("Default")->state().selected);
    // With everything selected the same button clears the selection, and an empty selection ends
    // the mode here as well.
    QTest::mouseClick(panel->selectAllButton(), Qt::LeftButton);
    EXPECT_FALSE(panel->isMultiSelectMode());
    EXPECT_TRUE(panel->selectedGroups().isEmpty());

    // A selected group deleted elsewhere leaves the selection: select all then selects all.
    QTest::mouseClick(panel->multiSelectButton(), Qt::LeftButton);
    tap(panel->row("A"));
    tap(panel->row("B"));
    // If B stayed in the selection it would hold two names, as many as the groups left, A and
    // "Default". A comparison by number would then take it for a full selection and clear it.
    await(DB::deleteGroup("B"));
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->selectedGroups(), QStringList{"A"});
    QTest::mouseClick(panel->selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(panel->selectedGroups(), (QStringList{"A", "Default"}));

    // Only "Default" selected: delete selected does nothing at all.
    tap(panel->row("A"));
    auto task = panel->deleteSelectedGroups();
    finish(task);
    EXPECT_EQ(host->dialogCount(), 0);
    EXPECT_EQ(panel->selectedGroups(), QStringList{"Default"});
    EXPECT_TRUE(panel->isMultiSelectMode());

    // Outside the mode a tap opens the group's card list.
    QTest::mouseClick(panel->multiSelectButton(), Qt::LeftButton);
    tap(panel->row("A"));
    EXPECT_EQ(opened, QStringList{"A"});
    // The recorder has done its part. With the real hook back, the same tap must open the actual
    // card list.
    GroupManagementPanel::openGroupCardList = realOpen;
    tap(panel->row("A"));
    ASSERT_TRUE(waitFor([this] { return host->topPanel() && host->topPanel()->findChild<GroupManageContent*>(); }));
    host->dismissTop();
    QCoreApplication::processEvents();
}

TEST_F(GroupPanelTest, NameDialogs) {
    addGroup("A");
    addGroup("B");
    show();
    const AppLocalizations l10n = AppLocalizations::of();
    const QString exists = "A group with this name already exists";
    // The cases run in order on the same groups: X from the first stays for the others, and the
    // last turns A into "a". Typed names are trimmed, so " A " is no change and closes without a
    // message. Creating "A" again reports success but adds no group. Changing only the case is a
    // real rename, not a clash with itself.
    const struct {
        const char* what;
        bool create;
        QString typed;
        QString error;    // the dialog stays open showing it
        QString message;  // after the dialog closed; empty: none
        QStringList groups;
    } cases[] = {
        {"create trims", true, "  X  ", {}, "Created group: X", {"A", "B", "Default", "X"}},
        {"create default", true, " DEFAULT ", l10n.defaultGroupCannotDelete(), {}, {"A", "B", "Default", "X"}},
        {"create empty", true, "   ", l10n.enterGroupName(), {}, {"A", "B", "Default", "X"}},
        {"create existing", true, "A", {}, "Created group: A", {"A", "B", "Default", "X"}},
        {"rename same", false, " A ", {}, {}, {"A", "B", "Default", "X"}},
        {"rename empty", false, " ", l10n.groupNameCannotBeEmpty(), {}, {"A", "B", "Default", "X"}},
        {"rename taken", false, "B", exists, {}, {"A", "B", "Default", "X"}},
        {"rename default", false, "Default", exists, {}, {"A", "B", "Default", "X"}},
        {"rename case", false, "a", {}, "Renamed A to a", {"a", "B", "Default", "X"}},
    };
    bool byEnter = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Alternates between the two ways to confirm: the first case uses Enter, the second the
        // button, and so on.
        byEnter = !byEnter;
        clearMessage();
        const char* name = c.create ? "createGroupDialog" : "renameGroupDialog";
        // The coroutine runs at once up to its first wait, so the dialog is already open on the
        // next line. Renames take the first group in the list, which is A in all of these cases.
        auto task = c.create ? panel->createGroup() : panel->renameGroup(panel->groups().value(0));
        ASSERT_TRUE(dialog(name));
        if (!c.create) {
            EXPECT_EQ(dialog(name)->findChild<QLineEdit*>("promptField")->text(), panel->groups().value(0));
        }
        confirmName(name, c.typed, byEnter);
        if (!c.error.isEmpty()) {
            ASSERT_TRUE(dialog(name));
            EXPECT_EQ(dialogError(name), c.error);
            // A refused name keeps the dialog open and the task waiting. Dismissing it lets the
            // task end without a change.
            host->dismissTop();
        }
        finish(task);
        EXPECT_EQ(host->dialogCount(), 0);
        EXPECT_EQ(message().value_or(QString()), c.message);
        EXPECT_EQ(panel->groups(), c.groups);
    }
    // "Default" is never renamed nor deleted.
    auto rename = panel->renameGroup("Default");
    finish(rename);
    EXPECT_EQ(message(), l10n.defaultGroupCannotRename());
    EXPECT_TRUE(messageIsError());
    auto remove = panel->deleteGroup("Default");
    finish(remove);
    EXPECT_EQ(message(), l10n.defaultGroupCannotDelete());
    EXPECT_EQ(host->dialogCount(), 0);
}

TEST_F(GroupPanelTest, DeletingGroups) {
    MediaService& media = MediaService::instance();
    // Storing a card under a group name also brings the group into being, which the loop below
    // relies on for H and B.
    const auto fill = [](const QString& group, int cards) {
        for (int i = 0; i < cards; ++i) storeCard(QStringLiteral("%1 %2").arg(group).arg(i), "back", group);
    };
    fill("A", 2);
    fill("G", 3);
    show();
    const struct {
        const char* what;
        QStringList groups;  // one: through its row's button; several: selected
        const char* choice;
        // Size of the file left for the clean-up. It is written only for complete deletion, so the
        // cases that move cards ignore it.
        qint64 freed;
        QString message;
    } cases[] = {
        {"move one", {"A"}, "deleteGroupMove", 2048, "Deleted group A"},
        {"delete one", {"G"}, "deleteGroupCompletely", 0, "Completely deleted group G and 3 cards"},
        {"delete one, media freed", {"H"}, "deleteGroupCompletely", 2048, "Cleaned up 2.0 KB"},
        {"move several", {"A", "B"}, "deleteGroupMove", 2048, "Deleted group A, B"},
        {"delete several", {"A", "B"}, "deleteGroupCompletely", 0, "Deleted group A, B"},
        {"delete several, media freed", {"A", "B"}, "deleteGroupCompletely", 2048, "Deleted group A, B 2.0 KB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& group : c.groups) {
            // Earlier cases delete the groups that later ones name again. A missing group is
            // refilled with one card; A and G start with two and three.
            if (!DB::getGroupUuid(group)) fill(group, 1);
        }
        QCoreApplication::processEvents();
        // A file no card names, old enough for the clean-up to take.
        if (c.freed > 0 && QByteArray(c.choice) == "deleteGroupCompletely") {
            const QString dir = test_support::await(media.getMediaDirectory()).value();
            // The replacement of spaces applies to the file name alone, not to the directory put
            // in front of it.
            QFile orphan(dir + QStringLiteral("/orphan-%1.bin").arg(c.what).replace(QLatin1Char(' '), QLatin1Char('-')));
            ASSERT_TRUE(orphan.open(QIODevice::WriteOnly));
            orphan.write(QByteArray(int(c.freed), 'x'));
            // Written out before the time is set, because a write left until close() would make
            // the file look new again.
            orphan.flush();
            // Twice the minimum age, counted from the application's own clock, puts the file
            // clearly past the limit.
            orphan.setFileTime(QDateTime::fromMSecsSinceEpoch(Clock::nowMs() - 2 * MediaService::kOrphanMinAgeMs),
                               QFileDevice::FileModificationTime);
            orphan.close();
        }
        clearMessage();
        // Both counts are taken before the click, since the groups cannot be counted once they are
        // deleted.
        const qsizetype defaultBefore = DB::getCardsCountInGroup("Default");
        qsizetype moved = 0;
        for (const QString& group : c.groups) moved += DB::getCardsCountInGroup(group);
        // One group goes through the delete button of its row, several through selection, so both
        // ways to the dialog are used.
        if (c.groups.size() == 1) {
            QTest::mouseClick(panel->row(c.groups[0])->deleteButton(), Qt::LeftButton);
        } else {
            QTest::mouseClick(panel->multiSelectButton(), Qt::LeftButton);
            for (const QString& group : c.groups) tap(panel->row(group));
            QTest::mouseClick(panel->deleteSelectedButton(), Qt::LeftButton);
        }
        answerDelete(c.choice);
        // The message has to match exactly, so waiting for it also shows which result was
        // reported. A timeout prints the message that was there instead.
        ASSERT_TRUE(waitFor([&] { return message() == c.message; })) << message().value_or("none").toStdString();
        QCoreApplication::processEvents();
        for (const QString& group : c.groups) EXPECT_FALSE(panel->groups().contains(group));
        const bool move = QByteArray(c.choice) == "deleteGroupMove";
        // Moving adds all cards of the deleted groups to "Default"; in the first case A brings
        // two. Complete deletion leaves the count as it was.
        EXPECT_EQ(DB::getCardsCountInGroup("Default"), defaultBefore + (move ? moved : 0));
        EXPECT_EQ(panel->row("Default")->state().count, DB::getCardsCountInGroup("Default"));
        EXPECT_FALSE(panel->isMultiSelectMode());
    }
    // Closing the dialog changes nothing.
    fill("K", 1);
    QCoreApplication::processEvents();
    auto task = panel->deleteGroup("K");
    ASSERT_TRUE(dialog("deleteGroupDialog"));
    clearMessage();
    host->dismissTop();
    finish(task);
    EXPECT_TRUE(panel->groups().contains("K"));
    EXPECT_FALSE(message());
}

TEST_F(GroupPanelTest, FormatBytes) {
    // The unit is chosen from the byte count before rounding. So 1048575, one byte short of a
    // megabyte, is still in KB and rounds up to 1024.0. The last case needs LL because 5 << 30
    // does not fit in an int.
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {{0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KB"},
                 {2048, "2.0 KB"},     {1048575, "1024.0 KB"},    {1048576, "1.0 MB"},
                 {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {5LL << 30, "5.0 GB"}};
    for (const auto& c : cases) EXPECT_EQ(GroupManagementPanel::formatBytes(c.bytes), c.text) << c.bytes;
}

TEST_F(GroupPanelTest, CountsFollowCardChangesOncePerTurn) {
    const QString a = addGroup("A");
    addGroup("B");
    show();
    // Nothing tells the panel directly about the stored cards; the new counts must reach its rows
    // through notifications.
    const FlashCard first = storeCard("one", "1", "A");
    storeCard("two", "2", "A");
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->row("A")->state().count, 2);
    EXPECT_EQ(panel->row("A")->countLabel()->text(), "2");
    EXPECT_EQ(panel->cardTotalLabel()->text(), "2");
    // Moved (as the card list does) and deleted.
    await(DB::moveCardsToGroupImpl({first.id()}, DB::getGroupUuid("B").value(), timers.nowMs()));
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->row("A")->state().count, 1);
    EXPECT_EQ(panel->row("B")->state().count, 1);
    await(DB::deleteCard(first.id()));
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->row("B")->state().count, 0);
    // Two cards were stored and one deleted, so only "two" in A is left.
    EXPECT_EQ(panel->totalCardCount(), 1);
    // A burst of notifications in one turn is one recount.
    const int before = panel->recountCount();
    const int changedBefore = groupsChanged;
    for (int i = 0; i < 1000; ++i) DB::cardsNotifier().raise();
    QCoreApplication::processEvents();
    // The second pass would run a recount queued during the first, so a hidden extra one would
    // still be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->recountCount(), before + 1);
    // Card changes alone do not reload the groups (the editor keeps its picked group).
    EXPECT_EQ(groupsChanged, changedBefore);
    (void)a;
}

TEST_F(GroupPanelTest, RecentlyAddedCards) {
    show();
    RecentlyAddedPanel* recent = panel->recentlyAddedPanel();
    ASSERT_TRUE(waitFor([&] { return !recent->isLoading(); }));
    EXPECT_TRUE(recent->emptyLabel()->isVisible());
    EXPECT_EQ(recent->emptyLabel()->text(), "No data");
    const FlashCard oldest = storeCard("oldest", "x", "Default");
    // The pauses give the three cards different times, so the newest-first order is certain.
    timers.advance(1000);
    const FlashCard middle = storeCard("a<br>b\nc", "line<br>two\r\nthree", "Words");
    timers.advance(1000);
    // A break stored as backslash and n reads as one, like in the card list.
    const FlashCard newest = storeCard("Photosynthesis light reactions\\nin plants", "y", "Words");
    QCoreApplication::processEvents();
    // Three cards exist but only the two newest get a row.
    ASSERT_TRUE(waitFor([&] { return recent->rows().size() == 2; }));
    EXPECT_EQ(recent->rows()[0]->card().id(), newest.id());
    EXPECT_EQ(recent->rows()[0]->frontText()->text(), "Photosynthesis light reactions in plants");
    // With room in the row the front is shown whole; in a narrow row it is cut at the row's width.
    QCoreApplication::processEvents();
    AutoTooltipText* front = recent->rows()[0]->frontText();
    // The size hint is the width the whole text needs, so a label at least that wide has nothing
    // to cut.
    EXPECT_GE(front->width(), front->sizeHint().width());
    EXPECT_FALSE(front->isCut());
    window->resize(360, window->height());
    QCoreApplication::processEvents();
    EXPECT_LT(front->width(), front->sizeHint().width());
    EXPECT_TRUE(front->isCut());
    // The front gets more than a third and at most three fifths of its row: in a row of 300
    // pixels, more than 100 and up to 180.
    EXPECT_LE(front->width(), recent->rows()[0]->width() * 3 / 5);
    EXPECT_GT(front->width(), recent->rows()[0]->width() / 3);
    window->resize(1024, window->height());
    QCoreApplication::processEvents();
    // Line break tags and real line breaks each turn into one space, and a carriage return with
    // its newline counts as a single break.
    EXPECT_EQ(recent->rows()[1]->frontText()->text(), "a b c");
    EXPECT_EQ(recent->rows()[1]->backText()->text(), "line two three");
    EXPECT_EQ(recent->rows()[1]->groupChip()->text(), "Words");
    // Deleting asks nothing; the next card moves up.
    QTest::mouseClick(recent->rows()[0]->deleteButton(), Qt::LeftButton);
    // Reads the list afresh on every call, so the wait below sees each change. It compares order
    // as well as content.
    const auto ids = [recent] {
        QStringList out;
        for (const FlashCard& card : recent->cards()) out << card.id();
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return ids() == QStringList{middle.id(), oldest.id()}; }));
    EXPECT_EQ(host->dialogCount(), 0);
    // A card deleted elsewhere leaves the list too.
    await(DB::deleteCard(middle.id()));
    ASSERT_TRUE(waitFor([&] { return recent->cards().size() == 1; }));
    // A tap previews; the preview's edit opens the editor.
    QTest::mouseClick(recent->rows()[0], Qt::LeftButton, {}, QPoint(4, recent->rows()[0]->height() / 2));
    ASSERT_TRUE(waitFor([&] { return host->topPanel() && host->topPanel()->findChild<CardPreviewDialog*>(); }));
    QTest::mouseClick(host->topPanel()->findChild<CardPreviewDialog*>()->editButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return host->topPanel() && host->topPanel()->findChild<CardEditDialog*>(); }));
    host->dismissTop();
    // Removes the last card, after which the hint for an empty list has to come back.
    await(DB::deleteCard(oldest.id()));
    ASSERT_TRUE(waitFor([&] { return recent->cards().isEmpty() && recent->emptyLabel()->isVisible(); }));
}

TEST_F(GroupPanelTest, NamesShowLiterallyAndLongOnesAreCut) {
    const QString markup = "<b>x</b>";
    // Eight repeats of 21 characters without the final space, 167 in all, too long for a row's
    // title.
    const QString longName = QString("very long group name ").repeated(8).trimmed();
    addGroup(markup);
    addGroup(longName);
    storeCard("front", "back", markup);
    show();
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->row(markup)->title()->text(), markup);
    EXPECT_EQ(panel->recentlyAddedPanel()->rows().value(0)->groupChip()->text(), markup);
    // A Qt label left to guess the format could take the name for markup and show a bold x. Plain
    // text rules that out.
    EXPECT_EQ(panel->recentlyAddedPanel()->rows().value(0)->groupChip()->textFormat(), Qt::PlainText);
    AutoTooltipText* title = panel->row(longName)->title();
    EXPECT_TRUE(title->isCut());
    EXPECT_EQ(title->fullTextTooltip(), longName);
    auto task = panel->deleteGroup(markup);
    ASSERT_TRUE(dialog("deleteGroupDialog"));
    EXPECT_TRUE(dialog("deleteGroupDialog")->findChild<DialogTitleBar*>());
    answerDelete("deleteGroupMove");
    finish(task);
    // The name must also come through unchanged in the message, tags included.
    EXPECT_EQ(message(), "Deleted group " + markup);
}

// Walks the panel through its typical states for pictures. Each dialog is dismissed and its task
// finished before the next one opens, so no picture shows a leftover.
TEST_F(GroupPanelTest, Screenshots) {
    for (const char* name : {"Vocabulary", "Chemistry", "Verbs"}) addGroup(name);
    storeCard("What is the powerhouse of the cell?", "The mitochondrion", "Chemistry");
    storeCard("das Haus", "the house", "Vocabulary");
    await(DB::togglePinnedGroup("Verbs"));
    window->resize(560, 760);
    show();
    saveScreenshot(window.get(), "group_panel_wide");
    QTest::mouseClick(panel->multiSelectButton(), Qt::LeftButton);
    tap(panel->row("Chemistry"));
    saveScreenshot(window.get(), "group_panel_multi_select");
    QTest::mouseClick(panel->multiSelectButton(), Qt::LeftButton);
    PopupMenu* menu = panel->openSortMenu();
    QCoreApplication::processEvents();
    saveScreenshot(menu, "group_panel_sort_menu");
    menu->close();

    auto create = panel->createGroup();
    // "default" is refused whatever its case, which puts the dialog into its error state for the
    // picture.
    confirmName("createGroupDialog", "default");
    saveScreenshot(window.get(), "group_panel_create_dialog_error");
    host->dismissTop();
    finish(create);
    auto rename = panel->renameGroup("Verbs");
    // The name of another group is refused as taken, so the rename dialog stays open with its
    // error.
    confirmName("renameGroupDialog", "Chemistry");
    saveScreenshot(window.get(), "group_panel_rename_dialog_error");
    host->dismissTop();
    finish(rename);
    auto remove = panel->deleteGroup("Vocabulary");
    QCoreApplication::processEvents();
    saveScreenshot(window.get(), "group_panel_delete_dialog");
    host->dismissTop();
    finish(remove);
}

}  // namespace
