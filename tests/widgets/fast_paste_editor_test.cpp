/*
 * Tests the editor that takes a whole card as one text and splits it at a line into front and
 * back. The fixture opens the database, settings and media services for the guest, hands the
 * editor its own front and back notifiers, and counts submits. Most tests put in a text with
 * setText(), click line numbers in the gutter, and then read the split index, the notifiers and
 * the status message. Two further fixtures add faked file choices for media and screenshots in
 * both themes. Since messages, theme and locale are shared by the program, tests clear or restore
 * them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "support/fake_file_dialogs.h"
#include "support/files.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "utils/card_text_limit.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/popup_menu.h"
#include "widgets/rounded_button.h"

using test_support::await;

namespace {

const QString kHint = QStringLiteral("Enter or paste content, then click a line number to divide the front and back.");

class FastPasteEditorTest : public WidgetTest {
protected:
    void SetUp() override {
        WidgetTest::SetUp();
        // The three services are started one after the other, each awaited, and all for the same
        // guest user, so they work on the same data.
        await(DatabaseService::init(AppPathProvider::kGuestUid));
        await(AppSettingsService::init(true, AppPathProvider::kGuestUid));
        await(MediaService::instance().init(AppPathProvider::kGuestUid));
        FloatingSnackBarService::instance().setNavigator(host);
        // No message left over from an earlier test.
        FloatingSnackBarService::instance().showSnackBar(QStringLiteral("start"));
        // The message just shown has replaced any older one, and a click closes it. Tests can then
        // take any message they see as their own.
        clearMessage();
        ASSERT_FALSE(message());
    }

    void TearDown() override {
        // The host is withdrawn before the base class takes the window down, and the database
        // closes only after the widgets are gone.
        FloatingSnackBarService::instance().setNavigator(nullptr);
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        WidgetTest::TearDown();
        await(DatabaseService::close());
        // These objects outlive a test, so they are reset for the next one, which initialises them
        // again.
        AppSettings::instance().resetForTesting();
        MediaService::instance().resetForTesting();
    }

    // The editor gets pointers to the fixture's notifiers, so tests read its output there. No
    // group is set, so the submit button shows the plain "Save".
    FastPasteEditor::Fields fields() {
        return {.frontController = &front,
                .backController = &back,
                .hint = kHint,
                .submitLabel = QStringLiteral("Save"),
                .onSubmit = [this] { ++submits; }};
    }

    // Setting a new central widget deletes the old one. A second call in a test therefore destroys
    // the earlier editor, and pointers into it must not be used again.
    FastPasteEditor* show(FastPasteEditor::Fields f) {
        editor = new FastPasteEditor(std::move(f));
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->addWidget(editor);
        window->setCentralWidget(page);
        QCoreApplication::processEvents();
        return editor;
    }
    FastPasteEditor* show() { return show(fields()); }

    // Replaces the text as a paste would and puts the cursor at `cursor` (the end when -1).
    void setText(const QString& text, int cursor = -1) {
        editor->replaceText(text);
        if (cursor >= 0) {
            QTextCursor c = editor->textArea()->textCursor();
            // Moves the cursor without keeping the anchor, so any selection is dropped as well.
            c.setPosition(cursor);
            editor->textArea()->setTextCursor(c);
        }
        QCoreApplication::processEvents();
    }

    // A click on the number of line n (1-based), at `row` rows below the line's top.
    void clickLine(int n, int row = 0) {
        SplitLineIndicator* gutter = editor->textArea()->gutter();
        // Brings the list of visible lines up to date with the text, so the click does not use
        // positions from an earlier layout.
        gutter->refresh();
        for (const VisibleLine& line : gutter->lines()) {
            if (line.index == n - 1) {
                const int rowHeight = editor->textArea()->fontMetrics().lineSpacing();
                // Aims at the middle of a row. With rows of 20 px, row 2 is hit 50 px below the
                // line's top, which is the third row.
                QTest::mouseClick(gutter, Qt::LeftButton, {}, QPoint(20, int(line.top) + rowHeight * row + rowHeight / 2));
                return;
            }
        }
        // Records the failure but does not stop the test, so the checks after the call still run
        // on the unchanged split.
        ADD_FAILURE() << "line " << n << " is not visible";
    }

    void typeKeys(const QString& keys) { QTest::keyClicks(editor->textArea(), keys); }
    void selectAll() { QTest::keyClick(editor->textArea(), Qt::Key_A, Qt::ControlModifier); }
    // Runs pending events after the key, so that the text and both sides can be read at once.
    void undo() {
        QTest::keyClick(editor->textArea(), Qt::Key_Z, Qt::ControlModifier);
        QCoreApplication::processEvents();
    }

    std::optional<QString> message() const { return FloatingSnackBarService::instance().currentMessage(); }
    bool messageIsError() const {
        TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry();
        // With no message on screen this is false, so checking for an error also checks that a
        // message is there.
        return card && card->type() == SnackBarType::error;
    }
    // Closes the message on screen, as a click on it does.
    void clearMessage() {
        // Does nothing when no message is shown, so it can be called before each step.
        if (TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry()) {
            QTest::mouseClick(card, Qt::LeftButton, {}, card->bodyRect().center());
        }
    }

    PopupMenu* openGroupMenu() {
        QTest::mouseClick(editor->groupButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        // The menu is found by its object name among the editor's children; the result is null if
        // none is open.
        return editor->findChild<PopupMenu*>(QStringLiteral("groupMenu"));
    }

    QString mediaDir() const { return await(MediaService::instance().getMediaDirectory()).value(); }

    // Written by the editor on each change. One test sets the front beforehand, to show that the
    // editor reads it for its first split.
    Notifier<QString> front, back;
    int submits = 0;
    // Owned by the window through the page; valid until the next show() or until the window goes.
    FastPasteEditor* editor = nullptr;
};

// ---------------------------------------------------------------------------------------
// Splitting

TEST_F(FastPasteEditorTest, DerivedLineCountsAndMaximumSplit) {
    // Empty lines at the end do not count, but a line holding a space does. "a\n\nb\n\n" counts
    // three lines, " \n \n" two. The largest split is one less than the count, so a line is left
    // for the back, but never below 1.
    const struct {
        const char* text;
        int effective;
        int maxSplit;
    } cases[] = {{"", 1, 1},         {"a", 1, 1},       {"a\n", 1, 1},     {"a\nb", 2, 1},
                 {"a\n\nb\n\n", 3, 2}, {"a\nb\nc", 3, 2}, {" \n \n", 2, 1}, {"\n\n", 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FastPasteEditor::effectiveLineCount(QString::fromUtf8(c.text)), c.effective);
        EXPECT_EQ(FastPasteEditor::maxSplitIndex(QString::fromUtf8(c.text)), c.maxSplit);
    }
}

TEST_F(FastPasteEditorTest, ClicksOnLineNumbersMoveTheSplit) {
    show();
    QList<int> moves;
    // Records each signal, so that the test can tell a move from a click that changes nothing.
    QObject::connect(editor, &FastPasteEditor::splitIndexChanged, [&moves](int index) { moves << index; });
    setText(QStringLiteral("a\nb\nc"));
    // A new text of several lines starts with only its first line in the front.
    EXPECT_EQ(editor->splitIndex(), 1);
    EXPECT_EQ(front.value(), QStringLiteral("a"));
    EXPECT_EQ(back.value(), QStringLiteral("b\nc"));
    clickLine(3);
    EXPECT_EQ(editor->splitIndex(), 2);
    EXPECT_EQ(front.value(), QStringLiteral("a\nb"));
    EXPECT_EQ(back.value(), QStringLiteral("c"));
    clickLine(1);
    EXPECT_EQ(editor->splitIndex(), 1);
    EXPECT_EQ(front.value(), QStringLiteral("a"));
    EXPECT_EQ(moves, (QList<int>{2, 1}));  // once for each move, not for the click on the current line

    // Trailing empty lines stay in the back; one line leaves the back empty.
    setText(QStringLiteral("a\nb\n\n"));
    clickLine(3);
    EXPECT_EQ(editor->splitIndex(), 1);
    EXPECT_EQ(front.value(), QStringLiteral("a"));
    EXPECT_EQ(back.value(), QStringLiteral("b\n\n"));
    setText(QStringLiteral("only line"));
    EXPECT_EQ(front.value(), QStringLiteral("only line"));
    EXPECT_EQ(back.value(), QString());
}

TEST_F(FastPasteEditorTest, TypingOverEverythingAndEmptyingResetTheSplit) {
    show();
    setText(QStringLiteral("a\nb\nc\nd\ne"));
    // Moves the split away from 1; otherwise the reset checked below could not be seen.
    clickLine(4);
    ASSERT_EQ(editor->splitIndex(), 3);
    selectAll();
    // The whole text is replaced by one line, where the old split of 3 is out of range and falls
    // back to 1.
    typeKeys(QStringLiteral("x"));
    EXPECT_EQ(editor->splitIndex(), 1);
    EXPECT_EQ(front.value(), QStringLiteral("x"));
    EXPECT_EQ(back.value(), QString());

    setText(QStringLiteral("a\nb\nc"));
    clickLine(3);
    QCoreApplication::processEvents();
    // Position and geometry are taken before the text is emptied, for comparison afterwards.
    const std::optional<qreal> drawn = editor->splitLineTop();
    // Makes sure there is a position at all, since two empty optionals would also compare as
    // equal.
    ASSERT_TRUE(drawn);
    const QRect glow = editor->textArea()->splitLine()->geometry();
    selectAll();
    QTest::keyClick(editor->textArea(), Qt::Key_Backspace);
    QCoreApplication::processEvents();
    EXPECT_EQ(editor->text(), QString());
    EXPECT_EQ(front.value(), QString());
    EXPECT_EQ(back.value(), QString());
    EXPECT_EQ(editor->splitIndex(), 1);
    EXPECT_EQ(editor->splitLineTop(), drawn);  // stays where it was drawn
    EXPECT_EQ(editor->textArea()->splitLine()->geometry(), glow);
    EXPECT_TRUE(editor->textArea()->splitLine()->isVisible());
}

TEST_F(FastPasteEditorTest, SplitLineSitsUnderTheLastFrontLineAndLetsClicksThrough) {
    show();
    setText(QStringLiteral("a\nb\nc\nd"));
    clickLine(3);
    QCoreApplication::processEvents();
    const VisibleLine second = editor->textArea()->gutter()->lines().at(1);
    ASSERT_TRUE(editor->splitLineTop());
    EXPECT_DOUBLE_EQ(*editor->splitLineTop(), second.top + second.height);
    // The line lies over the text, so mouse events have to pass through it to the area below.
    EXPECT_TRUE(editor->textArea()->splitLine()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(FastPasteEditorTest, WrappedLinesKeepOneNumberAndAClickOnAnyRowPicksTheLine) {
    // The narrow window makes the long line wrap; in a wide one it could take fewer rows than the
    // test needs.
    window->resize(360, 640);
    show();
    // 30 times 8 characters makes 240, all in one line of the text.
    const QString longLine = QStringLiteral("wrapped ").repeated(30);
    setText(QStringLiteral("a\nb\n") + longLine + QStringLiteral("\nd\ne"));
    QCoreApplication::processEvents();
    FastPasteTextArea* area = editor->textArea();
    const int rowHeight = area->fontMetrics().lineSpacing();
    const VisibleLine third = area->gutter()->lines().at(2);
    // The one pixel allows for rounding between the line's height and three times the font's line
    // spacing.
    ASSERT_GE(third.height, 3 * rowHeight - 1) << "the long line should wrap to three rows or more";
    // Its number stands on its first row.
    const qreal baseline = area->firstRowBaseline(2);
    // The baseline has to fall within the first of the line's rows, with two pixels to spare, and
    // not in the middle of the block.
    EXPECT_GT(baseline, third.top);
    EXPECT_LT(baseline, third.top + rowHeight + 2);

    clickLine(3, 2);  // third row of the wrapped line
    EXPECT_EQ(editor->splitIndex(), 2);
    EXPECT_EQ(front.value(), QStringLiteral("a\nb"));

    // Below the last line: nothing.
    const VisibleLine last = area->gutter()->lines().constLast();
    // Without free space below the last line, the click near the gutter's bottom edge would hit a
    // line and prove nothing.
    ASSERT_LT(last.top + last.height + 10, area->gutter()->height());
    QTest::mouseClick(area->gutter(), Qt::LeftButton, {}, QPoint(20, area->gutter()->height() - 4));
    EXPECT_EQ(editor->splitIndex(), 2);
}

// ---------------------------------------------------------------------------------------
// Submit, initial content, undo, insertion

TEST_F(FastPasteEditorTest, SubmitNeedsBothSides) {
    show();
    // Blank text has no side, and one line has no back. In the third text the split is set to 3,
    // but the check works on the trimmed "Q\nA". There it cuts at 2, so both lines go to the front
    // and the back is empty.
    const struct {
        const char* text;
        int clickLineNumber;  // 0: none
    } refused[] = {{"   ", 0}, {"one line", 0}, {"\n\nQ\nA", 4}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        setText(QString::fromUtf8(c.text));
        if (c.clickLineNumber) clickLine(c.clickLineNumber);
        // Clears the message of the case before, so that the one read below comes from this click.
        clearMessage();
        QTest::mouseClick(editor->submitButton(), Qt::LeftButton);
        EXPECT_EQ(message(), QStringLiteral("Please enter both front and back content"));
        EXPECT_TRUE(messageIsError());
        EXPECT_EQ(submits, 0);
    }
    EXPECT_EQ(editor->splitIndex(), 3);  // the last case: the check cuts "Q⏎A" at min(3, 2)

    setText(QStringLiteral("  Q \nA  "));
    clearMessage();
    QTest::mouseClick(editor->submitButton(), Qt::LeftButton);
    // Exactly one: the refused cases above have added nothing to the count.
    EXPECT_EQ(submits, 1);
    EXPECT_EQ(front.value(), QStringLiteral("  Q "));  // untrimmed
    EXPECT_EQ(back.value(), QStringLiteral("A  "));
    EXPECT_FALSE(message());
}

// Each side may hold 1 MiB of UTF-8 text, counted in bytes: up to it the card is saved,
// one byte more is refused with a message naming the limit.
TEST_F(FastPasteEditorTest, SubmitRefusesASideOverTheSizeLimit) {
    show();
    // Lines of two-byte letters, filled up to exactly `bytes` bytes of UTF-8.
    auto sideOf = [](qsizetype bytes) {
        // 999 letters of two bytes make 1998, and the line break is the last byte.
        const QString line = QString(999, QChar(0xE9)) + QLatin1Char('\n');  // 1999 bytes
        QString side;
        // Stops below 2000 bytes and not at 1999, so at least one byte is left for the filler and
        // the side does not end in a line break. 4000 bytes become two lines and "aa".
        while (bytes >= 1999 + 1) {
            side += line;
            bytes -= 1999;
        }
        return side + QString(bytes, QLatin1Char('a'));
    };
    // Checks the helper itself, since a size off by one would make the cases below meaningless.
    ASSERT_EQ(sideOf(kMaxCardSideBytes).toUtf8().size(), kMaxCardSideBytes);
    // The third text ends in a two-byte letter, so it passes the limit by one byte although its
    // last character begins below it. Counting characters instead of bytes would let it through.
    const struct {
        QString text;
        bool saved;
    } cases[] = {
        {"Q\n" + sideOf(kMaxCardSideBytes), true},
        {"Q\n" + sideOf(kMaxCardSideBytes + 1), false},
        {"Q\n" + sideOf(kMaxCardSideBytes - 1) + QChar(0xE9), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        // Counted afresh for each case, so that the expectation is simply 0 or 1.
        submits = 0;
        setText(c.text);
        clearMessage();
        QTest::mouseClick(editor->submitButton(), Qt::LeftButton);
        EXPECT_EQ(submits, c.saved ? 1 : 0);
        if (c.saved) {
            EXPECT_FALSE(message());
        } else {
            EXPECT_EQ(message(), QStringLiteral("Error: back is longer than the limit of 1 MiB of text"));
            EXPECT_TRUE(messageIsError());
        }
    }
    // The extra letter puts the front one byte over the limit, while the back is only "A".
    setText(QLatin1Char('a') + sideOf(kMaxCardSideBytes) + QStringLiteral("\nA"));
    // The largest split moves each line but the last into the front; the default of 1 would put
    // nearly all of the text in the back.
    editor->setSplitLineIndex(editor->maxSplitIndex(editor->text()));
    clearMessage();
    QTest::mouseClick(editor->submitButton(), Qt::LeftButton);
    EXPECT_EQ(submits, 0);
    EXPECT_EQ(message(), QStringLiteral("Error: front is longer than the limit of 1 MiB of text"));
}

TEST_F(FastPasteEditorTest, InitialContentFindsItsSplitAndReloadsOnANewText) {
    // With no split index given, the split is found from the front already set: its two lines
    // match the start of the text, so the split is 2.
    front.setValue(QStringLiteral("Q1\nQ2"));
    FastPasteEditor::Fields f = fields();
    f.initialText = QStringLiteral("Q1\nQ2\nA");
    show(f);
    EXPECT_EQ(editor->text(), QStringLiteral("Q1\nQ2\nA"));
    EXPECT_EQ(editor->splitIndex(), 2);
    EXPECT_EQ(back.value(), QStringLiteral("A"));

    f.initialText = QStringLiteral("one\ntwo\nthree");
    // Larger than three lines allow, so it is cut down to 2.
    f.initialSplitIndex = 9;
    editor->setFields(f);
    QCoreApplication::processEvents();
    EXPECT_EQ(editor->text(), QStringLiteral("one\ntwo\nthree"));
    EXPECT_EQ(editor->splitIndex(), 2);

    // An empty initial text does not clear the editor; what is there stays.
    f.initialText = QString();
    editor->setFields(f);
    QCoreApplication::processEvents();
    EXPECT_EQ(editor->text(), QStringLiteral("one\ntwo\nthree"));
}

TEST_F(FastPasteEditorTest, EachReplacementAndInsertionIsOneUndoStep) {
    FastPasteEditor::Fields f = fields();
    f.initialText = QStringLiteral("first");
    show(f);
    // Typing gives an undo step of its own, apart from the replacement that follows.
    typeKeys(QStringLiteral("!"));
    setText(QStringLiteral("second\ntext"));
    // The cursor stands at the end after the replacement, so the reference goes onto a new last
    // line.
    editor->insertMarkdown(QStringLiteral("[media:image:x.png]"));
    EXPECT_EQ(editor->text(), QStringLiteral("second\ntext\n[media:image:x.png]"));
    // The three undos take back the insertion, the replacement and the typed mark, in that order.
    undo();
    EXPECT_EQ(editor->text(), QStringLiteral("second\ntext"));
    undo();
    EXPECT_EQ(editor->text(), QStringLiteral("first!"));
    undo();
    EXPECT_EQ(editor->text(), QStringLiteral("first"));
    // The notifiers follow an undo as they follow typing.
    EXPECT_EQ(front.value(), QStringLiteral("first"));
}

TEST_F(FastPasteEditorTest, InsertionGoesToTheCursorAfterALineBreak) {
    show();
    // A line break is added before the insertion only when the cursor is not at the start of a
    // line, and none is added after it: "abc" at 2 becomes "ab\nXc". In "abc\nX" the X has index
    // 4, so the cursor must be at 5.
    const struct {
        const char* text;
        int cursor;
        const char* expected;
    } cases[] = {{"abc", 3, "abc\nX"}, {"", 0, "X"}, {"abc", 2, "ab\nXc"}, {"ab\n", 3, "ab\nX"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        setText(QString::fromUtf8(c.text), c.cursor);
        editor->insertMarkdown(QStringLiteral("X"));
        EXPECT_EQ(editor->text(), QString::fromUtf8(c.expected));
        // The cursor stands right after the inserted text.
        EXPECT_EQ(editor->textArea()->textCursor().position(), QString::fromUtf8(c.expected).indexOf(u'X') + 1);
    }
}

// ---------------------------------------------------------------------------------------
// Groups

TEST_F(FastPasteEditorTest, GroupMenuListsTheGroupsAndAStaleSelectionShowsTheFirst) {
    await(DatabaseService::addGroup(QStringLiteral("verbs")));
    await(DatabaseService::addGroup(QStringLiteral("Animals")));
    FastPasteEditor::Fields f = fields();
    // Names a group that does not exist, as when a remembered group has since been deleted.
    f.selectedGroup = QStringLiteral("Gone");
    QStringList changes;
    f.onGroupChanged = [&changes](const QString& name) { changes << name; };
    window->resize(760, 560);  // within the test screen, so the menu is not pushed aside
    show(f);
    const QStringList groups = DatabaseService::getGroups();
    // The two groups just added and the default one.
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(editor->shownGroup(), groups.first());
    // Showing the first group does not change the selection; the stale name stays until the user
    // chooses.
    EXPECT_EQ(editor->selectedGroupName(), QStringLiteral("Gone"));
    EXPECT_EQ(editor->submitButton()->label(), QStringLiteral("Save to ") + groups.first());

    PopupMenu* menu = openGroupMenu();
    ASSERT_TRUE(menu);
    QList<QVariant> expected;
    for (const QString& g : groups) expected << g;
    // The entry for a new group comes last, after the groups in the order the database gives them.
    expected << FastPasteEditor::kNewGroupValue;
    EXPECT_EQ(menu->values(), expected);
    EXPECT_TRUE(menu->isCurrent(groups.first()));
    // The row shows the translated label, while its value stays the stored name "Default".
    EXPECT_EQ(menu->rowText(QStringLiteral("Default")), AppLocalizations::of().defaultGroupLabel());
    EXPECT_EQ(menu->rowText(FastPasteEditor::kNewGroupValue), QStringLiteral("New group"));
    EXPECT_EQ(menu->width(), editor->submitRow()->width());
    // The menu opens at the lower left corner of the submit row. Its position is in screen
    // coordinates, so the row's is mapped to them.
    EXPECT_EQ(menu->pos(), editor->submitRow()->mapToGlobal(QPoint(0, editor->submitRow()->height())));

    QStringList signalled;
    QObject::connect(editor, &FastPasteEditor::selectedGroupChanged,
                     [&signalled](const QString& name) { signalled << name; });
    // A choice is reported twice, through the callback in the fields and through the signal, each
    // time with the stored name.
    menu->choose(QStringLiteral("Default"));
    EXPECT_EQ(editor->selectedGroupName(), QStringLiteral("Default"));
    EXPECT_EQ(changes, QStringList{QStringLiteral("Default")});
    EXPECT_EQ(signalled, changes);
    EXPECT_EQ(editor->submitButton()->label(),
              QStringLiteral("Save to ") + AppLocalizations::of().defaultGroupLabel());

    // Closed without a choice: nothing.
    menu = openGroupMenu();
    menu->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(changes.size(), 1);
}

TEST_F(FastPasteEditorTest, NewGroupIsTrimmedCreatedAndSelected) {
    FastPasteEditor::Fields f = fields();
    f.selectedGroup = QStringLiteral("Default");
    QStringList changes;
    f.onGroupChanged = [&changes](const QString& name) { changes << name; };
    show(f);
    // This row leads to a dialog in the host instead of selecting its own value as a group.
    openGroupMenu()->choose(FastPasteEditor::kNewGroupValue);
    QCoreApplication::processEvents();
    ASSERT_EQ(host->dialogCount(), 1);
    QWidget* dialog = host->topPanel()->findChild<QWidget*>(QStringLiteral("newGroupDialog"));
    ASSERT_TRUE(dialog);
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("promptField"));
    auto* error = dialog->findChild<QLabel*>(QStringLiteral("promptError"));
    auto* add = dialog->findChild<QPushButton*>(QStringLiteral("promptConfirm"));
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(add->text(), QStringLiteral("Add"));

    // The name is trimmed before it is checked, so blanks alone count as empty: the dialog stays
    // open and shows the error.
    QTest::keyClicks(field, QStringLiteral("   "));
    QTest::mouseClick(add, Qt::LeftButton);
    EXPECT_EQ(host->dialogCount(), 1);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("Please enter a group name"));
    saveScreenshot(window.get(), QStringLiteral("fast_paste_editor_new_group_dialog_error"));

    field->setText(QStringLiteral("  Verbs  "));
    QTest::mouseClick(add, Qt::LeftButton);
    // The group is created asynchronously, so the test waits up to half a second, ending as soon
    // as the callback comes.
    for (int i = 0; i < 50 && changes.isEmpty(); ++i) QTest::qWait(10);
    EXPECT_EQ(changes, QStringList{QStringLiteral("Verbs")});
    EXPECT_EQ(editor->selectedGroupName(), QStringLiteral("Verbs"));
    EXPECT_TRUE(DatabaseService::getGroups().contains(QStringLiteral("Verbs")));
    EXPECT_EQ(editor->submitButton()->label(), QStringLiteral("Save to Verbs"));
}

TEST_F(FastPasteEditorTest, FailingGroupCreationShowsTheErrorAndSelectsNothing) {
    FastPasteEditor::Fields f = fields();
    f.selectedGroup = QStringLiteral("Default");
    bool changed = false;
    f.onGroupChanged = [&changed](const QString&) { changed = true; };
    show(f);
    openGroupMenu()->choose(FastPasteEditor::kNewGroupValue);
    QCoreApplication::processEvents();
    // Closing the database while the dialog is open makes the creation fail. TearDown() closes it
    // again, so close() must bear a second call.
    await(DatabaseService::close());
    QWidget* dialog = host->topPanel();
    dialog->findChild<QLineEdit*>(QStringLiteral("promptField"))->setText(QStringLiteral("Nouns"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("promptConfirm")), Qt::LeftButton);
    // The error also arrives later, through the event loop; the wait ends as soon as a message
    // shows.
    for (int i = 0; i < 50 && !message(); ++i) QTest::qWait(10);
    EXPECT_EQ(message(), QStringLiteral("Error: Database not initialized. Call DatabaseService.init() first."));
    EXPECT_TRUE(messageIsError());
    EXPECT_FALSE(changed);
    EXPECT_EQ(editor->selectedGroupName(), QStringLiteral("Default"));
}

TEST_F(FastPasteEditorTest, SubmitLabelFollowsTheLocale) {
    FastPasteEditor::Fields f = fields();
    show(f);
    EXPECT_EQ(editor->submitButton()->label(), QStringLiteral("Save"));  // no group given
    f.selectedGroup = QStringLiteral("Default");
    // Giving new fields to the open editor is enough to change the label; it need not be built
    // again.
    editor->setFields(f);
    const AppLocalizations en = AppLocalizations::of();
    EXPECT_EQ(editor->submitButton()->label(), QStringLiteral("Save to ") + en.defaultGroupLabel());
    // Nothing is passed to the editor here: it has to change its texts by itself when the locale
    // does. TearDown() sets English again.
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("ja"));
    const AppLocalizations ja = AppLocalizations::of();
    EXPECT_EQ(editor->submitButton()->label(), ja.saveToGroup(ja.defaultGroupLabel()));
    EXPECT_EQ(editor->groupButton()->toolTip(), ja.selectGroupTooltip());
}

// ---------------------------------------------------------------------------------------
// Media

class FastPasteMediaTest : public FastPasteEditorTest {
protected:
    // Writes into the test's home directory and returns the full path, ready to be the answer of a
    // file dialog.
    QString file(const QString& name, const QByteArray& content) {
        const QString path = QDir(home.path()).filePath(name);
        test_support::writeAll(path, content);
        return path;
    }
    // Opens the menu, checks its rows and its place below the button, and picks a row. A failed
    // ASSERT leaves only this helper.
    void chooseImageMenu(const QString& value) {
        QTest::mouseClick(editor->mediaButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        auto* menu = editor->findChild<PopupMenu*>(QStringLiteral("mediaMenu"));
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu->values(), (QList<QVariant>{QStringLiteral("local"), QStringLiteral("url")}));
        EXPECT_EQ(menu->pos(), editor->mediaButton()->mapToGlobal(QPoint(0, editor->mediaButton()->height())));
        menu->choose(value);
    }
    // Runs the event loop until a status message shows.
    // Storing 100 MB of audio takes seconds on a loaded machine or under the sanitizers.
    std::optional<QString> waitForMessage() {
        // Waits up to 60 seconds. A message still on screen ends the wait at once, so the old one
        // has to be cleared first.
        for (int i = 0; i < 6000 && !message(); ++i) QTest::qWait(10);
        return message();
    }
    // The answer has to be set before the click that opens the dialog, since no user is there to
    // give it later.
    FakeFileDialogs dialogs;
};

TEST_F(FastPasteMediaTest, PickedImagesAreStoredAndTheirReferenceInsertedAfterALineBreak) {
    show();
    // A known extension is kept in lower case; an unknown or missing one becomes png.
    const struct {
        const char* name;
        const char* extension;
    } cases[] = {{"Photo.JPG", "jpg"}, {"scan.tiff", "png"}, {"noext", "png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has different bytes and so a different file name, which keeps one case from
        // passing on the file of another.
        const QByteArray bytes = QByteArray("image bytes of ") + c.name;
        dialogs.answer(file(QString::fromUtf8(c.name), bytes));
        setText(QStringLiteral("Q"));
        clearMessage();
        chooseImageMenu(QStringLiteral("local"));
        EXPECT_EQ(waitForMessage(), QStringLiteral("Media saved"));
        // The stored name is the MD5 of the contents in hex plus the extension. The bytes are
        // hashed as picked, so nothing is converted, not even the tiff stored as png.
        const QString name = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()) +
                             u'.' + QString::fromUtf8(c.extension);
        EXPECT_EQ(editor->text(), QStringLiteral("Q\n[media:image:") + name + u']');
        EXPECT_TRUE(QFileInfo::exists(QDir(mediaDir()).filePath(name)));
    }
    ASSERT_FALSE(dialogs.calls().isEmpty());
    // The picture was asked for with an open dialog and not a save dialog.
    EXPECT_FALSE(dialogs.calls().first().save);
}

TEST_F(FastPasteMediaTest, PickedAudioIsStoredUpToTheSizeLimit) {
    show();
    const QByteArray bytes("ID3 some sound");
    dialogs.answer(file(QStringLiteral("Song.MP3"), bytes));
    setText(QStringLiteral("Q"));
    QTest::mouseClick(editor->audioButton(), Qt::LeftButton);
    EXPECT_EQ(waitForMessage(), QStringLiteral("Media saved"));
    const QString name = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    EXPECT_EQ(editor->text(), QStringLiteral("Q\n[media:audio:") + name + QStringLiteral(".mp3]"));
    ASSERT_EQ(dialogs.calls().size(), 1);
    // The filters are compared as lists, so the order of the extensions counts too.
    const FileFilter audio{QStringLiteral("Audio"),
                           {QStringLiteral("mp3"), QStringLiteral("wav"), QStringLiteral("ogg"), QStringLiteral("m4a"),
                            QStringLiteral("aac"), QStringLiteral("flac"), QStringLiteral("wma")}};
    EXPECT_EQ(dialogs.calls().first().filters, QList<FileFilter>{audio});

    // Exactly the limit is accepted (a sparse file of zeros).
    const QString limit = QDir(home.path()).filePath(QStringLiteral("limit.wav"));
    {
        QFile f(limit);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Sets the size without writing data. The block then closes the file before it is picked.
        ASSERT_TRUE(f.resize(MediaService::kMaxAudioBytes));
    }
    dialogs.answer(limit);
    // With an empty text the reference goes in without a line break before it, so the text starts
    // with it.
    setText(QString());
    clearMessage();
    QTest::mouseClick(editor->audioButton(), Qt::LeftButton);
    EXPECT_EQ(waitForMessage(), QStringLiteral("Media saved"));
    EXPECT_TRUE(editor->text().startsWith(QStringLiteral("[media:audio:")));
    EXPECT_TRUE(editor->text().endsWith(QStringLiteral(".wav]")));
}

TEST_F(FastPasteMediaTest, AudioOverTheLimitIsRefusedWithoutBeingRead) {
    show();
    const QString big = QDir(home.path()).filePath(QStringLiteral("big.mp3"));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One byte more than the size accepted in the test above.
        ASSERT_TRUE(f.resize(MediaService::kMaxAudioBytes + 1));
        // An access time older than the change time: a read would move it forward.
        ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0)), QFileDevice::FileAccessTime));
    }
    // Taken after the file is closed, so that only what the editor does from here on could change
    // it.
    const QDateTime accessed = QFileInfo(big).lastRead();
    dialogs.answer(big);
    setText(QStringLiteral("Q"));
    QTest::mouseClick(editor->audioButton(), Qt::LeftButton);
    EXPECT_EQ(waitForMessage(), AppLocalizations::of().audioTooLarge());
    EXPECT_TRUE(messageIsError());
    EXPECT_EQ(editor->text(), QStringLiteral("Q"));
    EXPECT_EQ(QFileInfo(big).lastRead(), accessed);
    // A refused file must not leave a copy or a partial file in the media directory.
    EXPECT_TRUE(QDir(mediaDir()).isEmpty(QDir::Files));
}

TEST_F(FastPasteMediaTest, UnreadableFilesFailAndCancelDoesNothing) {
    show();
    setText(QStringLiteral("Q"));
    // A directory cannot be read as a file.
    for (int button = 0; button < 2; ++button) {
        SCOPED_TRACE(button);
        dialogs.answer(home.path());
        clearMessage();
        if (button == 0) {
            chooseImageMenu(QStringLiteral("local"));
        } else {
            QTest::mouseClick(editor->audioButton(), Qt::LeftButton);
        }
        EXPECT_EQ(waitForMessage(), QStringLiteral("Operation failed"));
        EXPECT_TRUE(messageIsError());
        EXPECT_EQ(editor->text(), QStringLiteral("Q"));
    }
    clearMessage();
    // Each pick gets its own cancel, set just before it.
    dialogs.cancel();
    QTest::mouseClick(editor->audioButton(), Qt::LeftButton);
    dialogs.cancel();
    chooseImageMenu(QStringLiteral("local"));
    // Nothing is expected to happen, so there is nothing to wait for; the pause gives a wrong late
    // message time to appear.
    QTest::qWait(50);
    EXPECT_FALSE(message());
    EXPECT_EQ(editor->text(), QStringLiteral("Q"));
}

TEST_F(FastPasteMediaTest, ImageAddressIsInsertedTrimmedAndABlankOneIsRefused) {
    show();
    setText(QStringLiteral("Q"));
    chooseImageMenu(QStringLiteral("url"));
    QCoreApplication::processEvents();
    QWidget* dialog = host->topPanel()->findChild<QWidget*>(QStringLiteral("imageUrlDialog"));
    ASSERT_TRUE(dialog);
    auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("promptField"));
    auto* confirm = dialog->findChild<QPushButton*>(QStringLiteral("promptConfirm"));
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(confirm->text(), QStringLiteral("Confirm"));
    // The field is still empty, so confirming is refused and the dialog stays open with its error.
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(host->dialogCount(), 1);
    EXPECT_TRUE(dialog->findChild<QLabel*>(QStringLiteral("promptError"))->isVisible());
    saveScreenshot(window.get(), QStringLiteral("fast_paste_editor_address_dialog_error"));

    QTest::keyClicks(field, QStringLiteral("  x  "));
    // Return in the field confirms just as the button does, and the blanks around the address are
    // dropped.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(waitForMessage(), QStringLiteral("Image URL inserted"));
    EXPECT_EQ(editor->text(), QStringLiteral("Q\n![image](x)"));

    // Closed without an address: nothing.
    chooseImageMenu(QStringLiteral("url"));
    QCoreApplication::processEvents();
    host->dismissTop();
    // Gives the closed dialog's empty result time to reach the editor before the text is checked.
    QTest::qWait(20);
    EXPECT_EQ(editor->text(), QStringLiteral("Q\n![image](x)"));
}

TEST_F(FastPasteMediaTest, ImageExtensionOfAFileName) {
    // Takes what follows the last dot, in lower case. A name without a dot is taken whole, so
    // "gif" counts as gif while "noext" is unknown and gives png. "trailing." has nothing after
    // its dot and gives png as well.
    const struct {
        const char* name;
        const char* ext;
    } cases[] = {{"Photo.JPG", "jpg"}, {"a.b.WebP", "webp"}, {"scan.tiff", "png"}, {"noext", "png"},
                 {"gif", "gif"},       {"trailing.", "png"}};
    for (const auto& c : cases) {
        EXPECT_EQ(FastPasteEditor::getExt(QString::fromUtf8(c.name)), QString::fromUtf8(c.ext)) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// Screenshots

class FastPasteScreenshotTest : public FastPasteEditorTest {
protected:
    // Takes four pictures for each name, two themes by two sizes. Afterwards the theme is light
    // again, but the window keeps the wide size.
    void shoot(const QString& name) {
        for (bool dark : {false, true}) {
            AppTheme::apply(dark);
            for (const auto& [size, sizeName] :
                 {std::pair{QSize(420, 560), QStringLiteral("narrow")}, std::pair{QSize(1024, 640), QStringLiteral("wide")}}) {
                window->resize(size);
                // The new size reaches the layout through events; without this the picture could
                // show the old one.
                QCoreApplication::processEvents();
                saveScreenshot(window.get(), QStringLiteral("fast_paste_editor_%1_%2_%3")
                                                 .arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                                      sizeName));
            }
        }
        AppTheme::apply(false);
    }
};

TEST_F(FastPasteScreenshotTest, EmptySplitAndLongGroupName) {
    const QString longName = QStringLiteral("A very long group name that cannot fit into the narrow submit button at all");
    await(DatabaseService::addGroup(longName));
    FastPasteEditor::Fields f = fields();
    f.selectedGroup = longName;
    show(f);
    shoot(QStringLiteral("empty"));

    setText(QStringLiteral("What is the capital of France, and which river runs through it on its way to the sea?\n"
                           "Paris\nThe Seine runs through Paris and reaches the English Channel at Le Havre after "
                           "flowing north-west through Normandy.\nfourth line"));
    clickLine(2);
    shoot(QStringLiteral("split"));

    // The pictures above left the window wide, so it is made narrow again to force the label to be
    // cut.
    window->resize(420, 560);
    QCoreApplication::processEvents();
    RoundedButton* submit = editor->submitButton();
    // label() keeps the full text and shownLabel() what fits; they differ only when the text was
    // cut. The tooltip then gives the full one.
    EXPECT_NE(submit->shownLabel(), submit->label());
    EXPECT_EQ(submit->toolTip(), plainToolTip(QStringLiteral("Save to ") + longName));
}

TEST_F(FastPasteScreenshotTest, MenusAndDialogs) {
    await(DatabaseService::addGroup(QStringLiteral("Verbs")));
    await(DatabaseService::addGroup(QStringLiteral("A group whose name is far too long for the menu row it is shown in")));
    FastPasteEditor::Fields f = fields();
    f.selectedGroup = QStringLiteral("Verbs");
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        const QString theme = dark ? QStringLiteral("dark") : QStringLiteral("light");
        window->resize(420, 560);
        // Builds a new editor for each theme, which replaces the one of the pass before, so the
        // menus are fetched anew as well.
        show(f);
        PopupMenu* menu = openGroupMenu();
        ASSERT_TRUE(menu);
        saveScreenshot(menu, QStringLiteral("fast_paste_editor_group_menu_") + theme);
        // Closed before the next button is clicked, since an open pop-up would take that click.
        menu->close();
        QTest::mouseClick(editor->mediaButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        menu = editor->findChild<PopupMenu*>(QStringLiteral("mediaMenu"));
        ASSERT_TRUE(menu);
        saveScreenshot(menu, QStringLiteral("fast_paste_editor_image_menu_") + theme);
        menu->choose(QStringLiteral("url"));
        QCoreApplication::processEvents();
        saveScreenshot(window.get(), QStringLiteral("fast_paste_editor_address_dialog_") + theme);
        host->dismissTop();
        // Lets the dismissed dialog finish before the next one opens, so that only the new one is
        // in the picture.
        QTest::qWait(20);
        openGroupMenu()->choose(FastPasteEditor::kNewGroupValue);
        QCoreApplication::processEvents();
        saveScreenshot(window.get(), QStringLiteral("fast_paste_editor_new_group_dialog_") + theme);
        host->dismissTop();
        QTest::qWait(20);
    }
    AppTheme::apply(false);

    LocalizationScope::instance().setLocaleSetting(QStringLiteral("ja"));
    FastPasteEditor::Fields ja = fields();
    // Read after the locale has changed, because fields() fills in the fixed English hint.
    ja.hint = AppLocalizations::of().fastPasteHint();
    ja.selectedGroup = QStringLiteral("Default");
    window->resize(420, 560);
    show(ja);
    saveScreenshot(window.get(), QStringLiteral("fast_paste_editor_empty_ja"));
    PopupMenu* menu = openGroupMenu();
    saveScreenshot(menu, QStringLiteral("fast_paste_editor_group_menu_ja"));
    menu->close();
}

}  // namespace
