/*
 * Tests the keyboard paths through the dialogs and the card editor, and how snack bar messages
 * share the window with the editor. Keys go to whatever has the focus, as they would for a user,
 * so a wrong starting focus or tab order makes a test fail. Dialogs are coroutines: a test starts
 * one, presses keys while it is suspended, and then awaits the task to read the result. Pastes
 * also finish later, so tests wait for them before they look at the text. Clipboard and snack bar
 * service are shared by the process, and the fixture clears both.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <functional>
#include <memory>

#include "dialogs/card_edit_dialogs.h"
#include "support/async.h"
#include "support/cards_widget_fixture.h"
#include "support/screenshot.h"
#include "widgets/confirm_dialog.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/paste_control.h"
#include "widgets/rounded_button.h"
#include "widgets/text_prompt_dialog.h"

using test_support::await;

namespace {

// How a dialog ended, written when its task finishes: "pending" until then.
using Outcome = std::shared_ptr<QString>;

// Tells three endings apart: true is the confirm button, false the cancel button, and an empty
// answer a dialog closed without choosing. The outcome is taken by value, so the coroutine keeps
// the string alive while it is suspended.
QCoro::Task<void> recordQuestion(DialogHost* host, Outcome out) {
    const std::optional<bool> answer = co_await askDestructiveQuestion(
        host, {.title = "Delete", .message = "Delete it?", .cancelText = "Cancel", .confirmText = "Delete",
               .objectName = "question"});
    *out = answer ? (*answer ? QStringLiteral("confirmed") : QStringLiteral("cancelled")) : QStringLiteral("none");
}

// Records the name exactly as the dialog returns it, so any trimming seen in the results was done
// by the dialog.
QCoro::Task<void> recordPrompt(DialogHost* host, Outcome out) {
    const std::optional<QString> name = co_await showTextPrompt(
        host, {.title = "New group", .label = "Name", .error = "Enter a name", .confirmText = "Add",
               .objectName = "prompt"});
    *out = name ? QStringLiteral("typed ") + *name : QStringLiteral("none");
}

// Adds the focus and key helpers and an editor page to the card fixture. The editor and the two
// fields exist only after showEditor() has been called.
class KeyboardTest : public CardsWidgetTest {
protected:
    void SetUp() override {
        CardsWidgetTest::SetUp();
        QGuiApplication::clipboard()->clear();
        // Showing a message replaces one that an earlier test may have left in the service;
        // clearing it then gives each test a start without a message.
        FloatingSnackBarService::instance().showSnackBar(QStringLiteral("start"));
        clearMessage();
    }
    void TearDown() override {
        // A paste carries on after the key press that began it, so it has to finish before the
        // clipboard is emptied and the fixture is taken down.
        ASSERT_TRUE(waitFor([] { return PasteControl::pastesRunning() == 0; }));
        QGuiApplication::clipboard()->clear();
        CardsWidgetTest::TearDown();
    }

    static QWidget* focused() { return QApplication::focusWidget(); }
    static std::string focusedName() {
        return (focused() ? focused()->objectName() : QStringLiteral("(none)")).toStdString();
    }
    // A key as the user presses it: to whatever has the focus.
    static void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        // The target is looked up at each call, so a key that moves the focus sends the next one
        // to the new widget. Processing the events lets dialogs open, close and move the focus
        // before the test goes on.
        QTest::keyClick(focused(), Qt::Key(key), modifiers);
        QCoreApplication::processEvents();
    }
    static void type(const QString& text) {
        QTest::keyClicks(focused(), text);
        QCoreApplication::processEvents();
    }

    // Puts a new page in the window with the editor between two plain fields. Each call replaces
    // the page, and with it the editor, before and after, so pointers taken from an earlier page
    // must not be used again.
    FastPasteEditor* showEditor() {
        editor = new FastPasteEditor({.frontController = &front,
                                      .backController = &back,
                                      .hint = QStringLiteral("hint"),
                                      .submitLabel = QStringLiteral("Save"),
                                      .onSubmit = [this] { ++submits; }});
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(16, 16, 16, 16);
        // Fields around the editor that focus can leave to.
        before = new QLineEdit;
        after = new QLineEdit;
        layout->addWidget(before);
        layout->addWidget(editor);
        layout->addWidget(after);
        window->setCentralWidget(page);
        // The page has to be laid out and shown before the focus is set, so that the text area can
        // really take it.
        QCoreApplication::processEvents();
        editor->setFocus();
        return editor;
    }

    // The editor is given the addresses of these two, so they live in the fixture and not in
    // showEditor(), where they would be gone on return.
    Notifier<QString> front, back;
    FastPasteEditor* editor = nullptr;
    QLineEdit* before = nullptr;
    QLineEdit* after = nullptr;
    int submits = 0;
};

// ---------------------------------------------------------------------------------------
// Dialogs

TEST_F(KeyboardTest, DialogsAnswerEnterAndEscapeFromWhereTheFocusStarts) {
    using Open = std::function<QCoro::Task<void>(DialogHost*, Outcome)>;
    // Both functions are put in the same std::function type, so that one table can hold cases for
    // either dialog.
    const Open question = recordQuestion, prompt = recordPrompt;
    const struct {
        const char* name;
        Open open;
        const char* focusStart;
        std::function<void()> keys;
        QString outcome;
    } cases[] = {
        {"question, Enter confirms", question, "questionConfirm", [] { press(Qt::Key_Return); }, "confirmed"},
        {"question, keypad Enter", question, "questionConfirm", [] { press(Qt::Key_Enter, Qt::KeypadModifier); },
         "confirmed"},
        {"question, Escape", question, "questionConfirm", [] { press(Qt::Key_Escape); }, "none"},
        {"question, back to cancel", question, "questionConfirm",
         [] {
             // Shift+Tab moves from confirm to cancel, and Enter then presses the button that has
             // the focus. The result is "cancelled", unlike Escape, which gives no answer at all.
             press(Qt::Key_Backtab, Qt::ShiftModifier);
             EXPECT_EQ(focusedName(), "questionCancel");
             press(Qt::Key_Return);
         },
         "cancelled"},
        {"prompt, Enter confirms", prompt, "promptField",
         [] {
             type("  Verbs ");
             press(Qt::Key_Return);
         },
         "typed Verbs"},
        {"prompt, Escape", prompt, "promptField",
         [] {
             type("Verbs");
             press(Qt::Key_Escape);
         },
         "none"},
        {"prompt, blank Enter stays", prompt, "promptField",
         [] {
             // The field is still empty, so Enter must leave the dialog open with the focus in
             // place and show the error. One typed letter is then enough for Enter to be accepted.
             press(Qt::Key_Return);
             EXPECT_EQ(focusedName(), "promptField");
             auto* error = focused()->parentWidget()->findChild<QLabel*>("promptError");
             // Leaves just this lambda when it fails; the loop below goes on to await the dialog.
             ASSERT_TRUE(error);
             EXPECT_TRUE(error->isVisible());
             type("x");
             press(Qt::Key_Enter, Qt::KeypadModifier);
         },
         "typed x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = std::make_shared<QString>(QStringLiteral("pending"));
        // The coroutine runs at once up to the point where it waits for an answer, so after the
        // events are processed the dialog is open and can take keys.
        auto task = c.open(host, out);
        QCoreApplication::processEvents();
        ASSERT_EQ(host->dialogCount(), 1);
        EXPECT_EQ(focusedName(), c.focusStart);
        c.keys();
        // The outcome is written when the coroutine resumes after the dialog has closed, so it
        // can't be read before the task is done.
        await(std::move(task));
        EXPECT_EQ(*out, c.outcome);
        EXPECT_EQ(host->dialogCount(), 0);
    }
}

TEST_F(KeyboardTest, EditDialogStartsInTheTextAndSavesFromTheKeyboard) {
    const FlashCard card = storeCard("front", "back");
    const struct {
        const char* name;
        std::function<void()> keys;
        bool saved;
    } cases[] = {
        {"Escape", [] { press(Qt::Key_Escape); }, false},
        {"Ctrl+Enter", [] { press(Qt::Key_Return, Qt::ControlModifier); }, true},
        {"Ctrl+keypad Enter", [] { press(Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier); }, true},
        {"Ctrl+S", [] { press(Qt::Key_S, Qt::ControlModifier); }, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int saves = 0;
        auto task = showEditCardDialog(window.get(), cached(card.id()).value(), [&saves] { ++saves; });
        QCoreApplication::processEvents();
        ASSERT_EQ(focusedName(), "fastPasteTextArea");
        // Moves the cursor to the very end, so that what is typed next becomes the end of the
        // card's back, where the check below looks for it.
        QTest::keyClick(focused(), Qt::Key_End, Qt::ControlModifier);
        // Each round types a new digit. The saved rounds turn "back" into "back2", "back23" and
        // "back234", so a digit saved earlier can't pass for the current one.
        const QString added = QString::number(++round);
        type(added);
        c.keys();
        await(std::move(task));
        EXPECT_EQ(host->dialogCount(), 0);
        EXPECT_EQ(saves, c.saved ? 1 : 0);
        // Read again after the dialog has closed, because card is the copy from before the edits.
        const QString stored = cached(card.id())->back();
        EXPECT_EQ(stored.endsWith(added), c.saved) << stored.toStdString();
    }
}

// ---------------------------------------------------------------------------------------
// The editor's keys

TEST_F(KeyboardTest, TabTypesWhileCtrlTabAndShiftTabLeaveTheText) {
    showEditor();
    ASSERT_EQ(focused(), editor->textArea());
    type("a");
    press(Qt::Key_Tab);
    EXPECT_EQ(editor->text().toStdString(), "a\t");
    EXPECT_EQ(focused(), editor->textArea());

    // Onwards from the text: submit, group, image, audio, paste, paste mode.
    const QList<QWidget*> order{editor->submitButton(), editor->groupButton(), editor->mediaButton(),
                                editor->audioButton(), editor->pasteControl()->pasteButton(),
                                editor->pasteControl()->modeButton()};
    // Plain Tab would type a tab in the text, so leaving takes Ctrl+Tab. From the submit button
    // on, plain Tab moves the focus as usual.
    press(Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(focused(), order[0]);
    for (qsizetype i = 1; i < order.size(); ++i) {
        press(Qt::Key_Tab);
        EXPECT_EQ(focused(), order[i]) << i;
    }
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), after);
    // Back into the editor and out again at its start; forwards in lands in the text.
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    // Going back from the field after the editor lands in the text and not on the last button, so
    // one key brings the user back to typing.
    EXPECT_EQ(focused(), editor->textArea());
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), before);
    press(Qt::Key_Tab);
    EXPECT_EQ(focused(), editor->textArea());
    // None of the moves in and out may have typed anything.
    EXPECT_EQ(editor->text().toStdString(), "a\t");

    // Every media button says what it does.
    for (QWidget* button : order.mid(1)) EXPECT_FALSE(button->toolTip().isEmpty()) << button->objectName().toStdString();
}

TEST_F(KeyboardTest, CtrlEnterAndCtrlSSubmitAndAnImageOnTheClipboardIsStoredByCtrlV) {
    showEditor();
    type("q");
    press(Qt::Key_Return);
    type("a");
    press(Qt::Key_Return, Qt::ControlModifier);
    press(Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(submits, 2);
    // Plain Enter put in the line break between q and a, while the two shortcuts submitted and
    // left the text as it was.
    EXPECT_EQ(editor->text(), "q\na");  // Ctrl+Enter adds no line

    // Plain text pastes as typed text at the cursor.
    QGuiApplication::clipboard()->setText(QStringLiteral("more"));
    press(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(editor->text(), "q\namore");
    // A text paste is silent; the message further down belongs to storing media.
    EXPECT_FALSE(message());

    // An image goes the paste button's way: stored as media, its reference after a line break.
    QImage image(6, 3, QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    QGuiApplication::clipboard()->setImage(image);
    press(Qt::Key_V, Qt::ControlModifier);
    // Storing the image goes on after the key press. The reference and the message are there once
    // no paste is running.
    ASSERT_TRUE(waitFor([] { return PasteControl::pastesRunning() == 0; }));
    const QStringList lines = editor->text().split(u'\n');
    // The lines are "q", "amore" and the reference, which has a line to itself although the cursor
    // was at the end of "amore".
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].startsWith("[media:image:")) << lines[2].toStdString();
    EXPECT_EQ(message(), "Media saved");
    const QString viaKeys = lines[2];

    // The paste button stores the same image under the same reference.
    editor->replaceText("x");
    // Starts from a known text while the clipboard still holds the same image, so the result can
    // be compared whole with the reference that Ctrl+V produced.
    QTest::mouseClick(editor->pasteControl()->pasteButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([this] { return !editor->pasteControl()->isPasting(); }));
    EXPECT_EQ(editor->text(), "x\n" + viaKeys);
}

// ---------------------------------------------------------------------------------------
// Messages beside the editor

TEST_F(KeyboardTest, MessagesStayClearOfTheToolbarSoSaveStaysClickable) {
    const struct {
        const char* name;
        QSize size;
        bool dark;
    } looks[] = {{"light_wide", {1280, 800}, false},
                 {"dark_wide", {1280, 800}, true},
                 {"light_narrow", {480, 760}, false},
                 {"dark_narrow", {480, 760}, true}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        applyLook(look.dark, look.size, "en");
        // The count belongs to the fixture and would otherwise carry over from the look before.
        submits = 0;
        showEditor();
        editor->replaceText("q\na");
        FloatingSnackBarService::instance().showSnackBar(
            QStringLiteral("Card saved to a group with a name long enough to wrap in a narrow window"));
        TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry();
        ASSERT_TRUE(card);
        // Jumps to the end of the 200 ms fade-in, so the screenshot shows the finished card
        // without waiting for it.
        card->fadeIn()->setCurrentTime(200);
        QCoreApplication::processEvents();
        // The toolbar lies deeper in the widget tree, so it is mapped to window coordinates before
        // it is compared with the card.
        const QRect toolbar(editor->toolbar()->mapTo(window.get(), QPoint(0, 0)), editor->toolbar()->size());
        EXPECT_FALSE(card->geometry().intersects(toolbar));
        EXPECT_TRUE(window->rect().contains(card->geometry()));
        saveScreenshot(window.get(), QStringLiteral("message_beside_editor_") + look.name);

        // What lies under the pointer at Save is Save, and a click there submits.
        RoundedButton* save = editor->submitButton();
        const QPoint atSave = save->mapTo(window.get(), save->rect().center());
        QWidget* under = window->childAt(atSave);
        // This is the check that nothing covers Save: mouseClick() sends its events straight to
        // the widget it is given and would reach the button even under a message.
        ASSERT_EQ(under, save);
        QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(window.get(), atSave));
        EXPECT_EQ(submits, 1);
        EXPECT_EQ(FloatingSnackBarService::instance().currentEntry(), card);  // still shown

        // The shadow's margin takes no clicks either.
        const QRect shadow = card->shadow()->geometry();
        // Looks 2 pixels inside the left edge of the shadow, at half the card's height. childAt()
        // passes over widgets that are transparent to the mouse, so a shadow that lets clicks
        // through isn't returned.
        EXPECT_NE(window->childAt(QPoint(shadow.left() + 2, card->geometry().center().y())), card->shadow());
        clearMessage();
    }

    // With a bar along the bottom (the navigation), the message goes just above the bar, so it
    // covers neither the toolbar nor the first lines of the text being typed.
    FloatingSnackBarService::instance().keepClearOf(after);
    // The field below the editor plays the part of the bottom bar. It comes from the last
    // showEditor() call, so this runs in the dark, narrow look.
    FloatingSnackBarService::instance().showSnackBar(QStringLiteral("Card saved"));
    TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry();
    ASSERT_TRUE(card);
    const QRect toolbar(editor->toolbar()->mapTo(window.get(), QPoint(0, 0)), editor->toolbar()->size());
    const QRect bar(after->mapTo(window.get(), QPoint(0, 0)), after->size());
    EXPECT_FALSE(card->geometry().intersects(toolbar));
    EXPECT_FALSE(card->geometry().intersects(bar));
    EXPECT_LT(card->geometry().bottom(), bar.top());
    // Together with the line above this bounds the gap: the card ends above the bar, but less than
    // 20 pixels from it.
    EXPECT_GT(card->geometry().bottom(), bar.top() - 20);
}

}  // namespace
