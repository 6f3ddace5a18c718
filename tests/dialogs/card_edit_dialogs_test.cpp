/*
 * Runs the card editor and the card preview on stored cards: text is put into the editor, divided
 * into front and back at a line index and submitted, and the result is read back through cached().
 * The task from open() stays pending while the editor is open, so a test types and submits first
 * and awaits the task last. A front that another card already has brings up the conflict dialog,
 * whose answer decides whether the editor closes and what is stored. `saves` counts the editor's
 * save callbacks, which tells a stored edit from a dialog that merely closed.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "dialogs/card_edit_dialogs.h"
#include "l10n/localization_scope.h"
#include "support/async.h"
#include "support/cards_widget_fixture.h"
#include "support/screenshot.h"
#include "widgets/card_markdown_view.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/rounded_button.h"

namespace {

using test_support::await;
using S = ImportConflictStrategy;

class CardEditDialogTest : public CardsWidgetTest {
public:
    // Null when no panel is open or the top one holds no editor, which lets tests check whether
    // the editor is still there.
    CardEditDialog* editDialog() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<CardEditDialog*>() : nullptr;
    }

    // Opens the editor of `card`; `saves` counts the calls of onSaved.
    QCoro::Task<void> open(const FlashCard& card) {
        auto task = showEditCardDialog(window.get(), card, [this] { ++saves; });
        QCoreApplication::processEvents();
        return task;
    }

    // The editor's text replaced as typed, the split after `frontLines` lines.
    void type(const QString& text, int frontLines) {
        FastPasteEditor* editor = editDialog()->editor();
        editor->replaceText(text);
        // Set after the text, because the index counts lines of the new text: "beta\nchanged" with
        // 1 gives the front "beta" and the back "changed".
        editor->setSplitLineIndex(frontLines);
    }
    // Does not wait for the outcome, so it also suits submits that leave the editor open or bring
    // up the conflict dialog.
    void submit() { QTest::mouseClick(editDialog()->editor()->submitButton(), Qt::LeftButton); }
    // Submits and waits until the editor has closed.
    void save(QCoro::Task<void>& task) {
        submit();
        await(std::move(task));
    }

    int saves = 0;
};

TEST_F(CardEditDialogTest, LineCountsAndInitialSplit) {
    // Breaks at the end do not count, blank lines between text do: "a\n\nb\n\n" has a, a blank
    // line and b, which makes 3. Empty text still counts as one line.
    const struct {
        const char* text;
        int count;
    } cases[] = {{"", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\n\nb\n\n", 3}, {"a\n\n", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(CardEditDialog::effectiveLineCountForText(c.text), c.count) << c.text;

    // A front of a and two breaks splits after its first line.
    auto task = open(storeCard("a\\n\\n", "back"));
    EXPECT_EQ(editDialog()->editor()->splitIndex(), 1);
    // The front's two breaks are kept and one more joins the sides, hence three before "back". The
    // split is still 1, since the blank lines at the end of the front are not counted.
    EXPECT_EQ(editDialog()->editor()->text(), "a\n\n\nback");
    host->dismissTop();
    await(std::move(task));
    EXPECT_EQ(saves, 0);
}

// How each side is stored again, by what the card held and what was typed.
TEST_F(CardEditDialogTest, LineBreaksAreWrittenBackInTheCardsOwnForm) {
    // In these literals "\\n" is a stored backslash and n, "\n" a real line break. The form is
    // chosen for the whole card: in the fourth case the front uses backslash-n, so the back's real
    // break is rewritten to match. The backslash-n in \nabla or inside a code span is no break and
    // must come back untouched. In the second case a split of 3 puts "added" on the front and
    // leaves "c" as the back.
    const struct {
        const char* front;
        const char* back;
        const char* typed;  // empty: saved unchanged
        int split;
        const char* storedFront;
        const char* storedBack;
        const char* shown;  // the editor's opening text
    } cases[] = {
        {"a\\nb", "c", "", 0, "a\\nb", "c", "a\nb\nc"},
        {"a\\nb", "c", "a\nb\nadded\nc", 3, "a\\nb\\nadded", "c", "a\nb\nc"},
        {"a\nb", "c\nd", "", 0, "a\nb", "c\nd", "a\nb\nc\nd"},
        {"a\\nb", "c\nd", "", 0, "a\\nb", "c\\nd", "a\nb\nc\nd"},
        {"$\\nabla f$", "`a\\nb`", "", 0, "$\\nabla f$", "`a\\nb`", "$\\nabla f$\n`a\\nb`"},
        {"Gradient\\nof f", "back", "Gradient\nof f\n$$\nx^2\n$$", 2, "Gradient\\nof f", "$$\\nx^2\\n$$",
         "Gradient\nof f\nback"},
    };
    QString lastId;
    int group = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.front);
        // A group each: equal fronts of two cases are no duplicates.
        const FlashCard card = storeCard(c.front, c.back, QStringLiteral("Case %1").arg(++group));
        lastId = card.id();
        auto task = open(card);
        EXPECT_EQ(editDialog()->editor()->text(), c.shown);
        // Without typed text both the text and the opening split stay as the editor set them,
        // which tests the round trip alone.
        if (*c.typed) type(c.typed, c.split);
        save(task);
        const FlashCard stored = cached(card.id()).value();
        EXPECT_EQ(stored.front(), c.storedFront);
        EXPECT_EQ(stored.back(), c.storedBack);
    }
    // Saving unchanged text calls the callback too, so there is one call for each case.
    EXPECT_EQ(saves, int(std::size(cases)));

    // The formula typed into a backslash-n card previews as one display formula.
    const FlashCard formula = cached(lastId).value();
    showCardPreviewDialog(window.get(), formula, {});
    auto* preview = host->topPanel()->findChild<CardPreviewDialog*>();
    EXPECT_EQ(preview->backView()->text(), "$$\nx^2\n$$");
    host->dismissTop();
}

TEST_F(CardEditDialogTest, GroupChangeMovesTheCardAndItsOwnFrontIsNoDuplicate) {
    const FlashCard card = storeCard("Hund", "dog");
    // Puts a card into "Animals" so that the group is there to be chosen below.
    storeCard("Katze", "cat", "Animals");

    // Only the back changes: the card's own front is no duplicate.
    auto task = open(card);
    type("Hund\na dog", 1);
    save(task);
    EXPECT_FALSE(conflictDialog());
    EXPECT_EQ(cached(card.id())->back(), "a dog");

    // Opened from the cache, because `card` still holds the back from before the first save.
    task = open(cached(card.id()).value());
    editDialog()->editor()->onGroupSelected("Animals");
    save(task);
    const FlashCard moved = cached(card.id()).value();
    EXPECT_EQ(moved.group(), "Animals");
    // The card carries both the group's name and its id, and a move has to change the two
    // together.
    EXPECT_EQ(moved.groupId(), DatabaseService::getGroupUuid("Animals"));
    EXPECT_EQ(saves, 2);
}

TEST_F(CardEditDialogTest, DuplicateAnswers) {
    // The scheduling values are set so that the copies below can be checked for them.
    const FlashCard edited = storeCard("alpha", "one", "Words",
                                       {.front = QString(),
                                        .back = QString(),
                                        .groupId = QString(),
                                        .reps = 4,
                                        .stability = 7.5,
                                        .state = 2});
    // Differs from the typed "beta" in case and outer spaces, so the conflict appears only if the
    // comparison ignores both.
    const FlashCard twin = storeCard(" BETA ", "two");

    // Closed without an answer: the editor stays with its text, nothing is stored.
    auto task = open(edited);
    type("beta\nchanged", 1);
    submit();
    answerConflict(std::nullopt);
    ASSERT_TRUE(waitFor([this] { return !conflictDialog(); }));
    // Lets a pending close of the editor happen first, so the next check cannot pass just because
    // the editor has not gone yet.
    QCoreApplication::processEvents();
    ASSERT_TRUE(editDialog());
    EXPECT_EQ(editDialog()->editor()->text(), "beta\nchanged");
    EXPECT_EQ(cached(edited.id())->front(), "alpha");

    // Skip closes the editor, nothing saved.
    submit();
    answerConflict(S::skip);
    await(std::move(task));
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(cached(edited.id())->front(), "alpha");

    // Copy: twice into fresh copy groups, scheduling kept, both originals unchanged.
    for (const char* group : {"Words_copy", "Words_copy 1"}) {
        // `edited` can be opened again as it is, since a copy leaves the original alone. The first
        // round takes "Words_copy", so the second has to move on to "Words_copy 1".
        task = open(edited);
        type("beta\ncopied", 1);
        submit();
        answerConflict(S::copy);
        await(std::move(task));
        const QList<FlashCard> copies = DatabaseService::getCardsByGroup(group);
        ASSERT_EQ(copies.size(), 1) << group;
        EXPECT_NE(copies[0].id(), edited.id());
        EXPECT_EQ(copies[0].front(), "beta");
        EXPECT_EQ(copies[0].reps(), 4);
        EXPECT_EQ(copies[0].stability(), 7.5);
        EXPECT_EQ(copies[0].state(), 2);
    }
    EXPECT_EQ(cached(edited.id())->front(), "alpha");
    EXPECT_TRUE(cached(twin.id()));

    // Replace whose update fails: both cards stay, the editor stays open with the error.
    execSql(QStringLiteral("CREATE TEMP TRIGGER refuse_update BEFORE UPDATE ON cards WHEN OLD.id = '%1' "
                           "BEGIN SELECT RAISE(ABORT, 'update refused'); END")
                .arg(edited.id()));
    // The trigger aborts updates of the edited card alone, so the replace fails at that write. The
    // twin must survive this, or the user would lose a card without getting the new text stored.
    task = open(edited);
    type("beta\nreplaced", 1);
    submit();
    answerConflict(S::replace);
    // Waits for the message and not for the task, which stays pending as long as the editor is
    // open.
    ASSERT_TRUE(waitFor([] { return message().has_value(); }));
    EXPECT_TRUE(message()->startsWith("Error: ") && message()->contains("update refused"))
        << message()->toStdString();
    EXPECT_TRUE(messageIsError());
    EXPECT_TRUE(editDialog());
    EXPECT_TRUE(cached(twin.id()));
    EXPECT_EQ(cached(edited.id())->front(), "alpha");

    // Once the update goes through, the duplicate goes.
    execSql(QStringLiteral("DROP TRIGGER refuse_update"));
    // The same editor is submitted again with the text it kept, and the conflict is asked anew.
    submit();
    answerConflict(S::replace);
    await(std::move(task));
    EXPECT_FALSE(cached(twin.id()));
    EXPECT_EQ(cached(edited.id())->front(), "beta");
    EXPECT_EQ(cached(edited.id())->back(), "replaced");
    // Two copies and the replace that went through; the closed question, the skip and the failed
    // replace add nothing.
    EXPECT_EQ(saves, 3);
}

TEST_F(CardEditDialogTest, MissingFrontKeepsTheDialogOpen) {
    const FlashCard card = storeCard("front", "back");
    auto task = open(card);
    // The editor's own check passes (a blank first line), the front side is empty.
    type("\nquestion\nanswer", 1);
    submit();
    QCoreApplication::processEvents();
    EXPECT_EQ(message(), "Please enter front text");
    EXPECT_TRUE(messageIsError());
    ASSERT_TRUE(editDialog());
    // The refused submit left the task pending, so the dialog is dismissed to end it.
    host->dismissTop();
    await(std::move(task));
    EXPECT_EQ(cached(card.id())->front(), "front");
    EXPECT_EQ(saves, 0);
}

TEST_F(CardEditDialogTest, PreviewShowsBothSidesAndHandsOverToEdit) {
    const FlashCard card = storeCard("one\\ntwo", "three");
    int edits = 0;
    showCardPreviewDialog(window.get(), card, [&] { ++edits; });
    auto* preview = host->topPanel()->findChild<CardPreviewDialog*>();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->frontView()->text(), "one\ntwo");
    EXPECT_EQ(preview->backView()->text(), "three");
    QWidget* front = preview->findChild<QWidget*>("previewFrontBox");
    QWidget* back = preview->findChild<QWidget*>("previewBackBox");
    // The front box gets 30 percent of the two heights together; the tolerance allows for rounding
    // to whole pixels.
    EXPECT_NEAR(double(front->height()) / (front->height() + back->height()), 0.3, 0.01);
    // QRect::bottom() is the last row inside the box, one less than y plus height. A front box
    // from 0 with height 100 has bottom 99, and a back box at 112 gives 112 - 99 - 1 = 12.
    EXPECT_EQ(back->y() - front->geometry().bottom() - 1, 12);
    QTest::mouseClick(preview->editButton(), Qt::LeftButton);
    EXPECT_EQ(edits, 1);
    ASSERT_TRUE(waitFor([this] { return host->dialogCount() == 0; }));
}

TEST_F(CardEditDialogTest, Screenshots) {
    const FlashCard card =
        storeCard("Gradient of $f(x, y) = x^2 + y^2$\\nat the origin",
                  "$$\\n\\nabla f = (2x, 2y)\\n$$\\nIt is **zero** there:\\n- a minimum\\n- `grad f = 0`");
    const Shot shots[] = {{"light_wide", false, {1024, 720}, "en"},
                 {"dark_narrow", true, {420, 700}, "en"},
                 {"ja_wide", false, {1024, 720}, "ja"}};
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        applyShot(shot);

        showCardPreviewDialog(window.get(), card, {});
        auto* preview = host->topPanel()->findChild<CardPreviewDialog*>();
        // Formulas are rendered after the preview opens, so a picture taken at once could lack
        // them.
        EXPECT_TRUE(waitFor([&] {
            return !preview->frontView()->waitingForMath() && !preview->backView()->waitingForMath();
        }));
        EXPECT_LE(host->topPanel()->width(), 1200);
        saveScreenshot(window.get(), QStringLiteral("card_preview_") + shot.name);
        host->dismissTop();
        // Handles what the dismissal left pending before the editor opens in the same host.
        QCoreApplication::processEvents();

        auto task = open(card);
        EXPECT_EQ(editDialog()->editor()->submitButton()->label(),
                  AppLocalizations::of().saveToGroup("Words"));
        EXPECT_GE(host->topPanel()->y(), 24);
        saveScreenshot(window.get(), QStringLiteral("card_edit_") + shot.name);
        host->dismissTop();
        await(std::move(task));
    }
    // The locale setting outlives the test, and the last shot left it at Japanese.
    LocalizationScope::instance().setLocaleSetting("en");
}

}  // namespace
