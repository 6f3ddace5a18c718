/*
 * Drives a real PasteControl inside a FastPasteEditor with mouse clicks and checks the editor
 * text, the messages, the stored cards and media, and the commands that were run. A paste can draw
 * on the Qt clipboard, on wl-paste or on xclip; the last two are stub scripts whose answers each
 * test chooses. A test prepares these sources, calls show() and then paste(), which returns once
 * the asynchronous work has ended. show() must come first, because the other helpers reach the
 * control through `editor`. Clipboard, command time-out, settings and locale are shared by the
 * whole process, so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "services/clipboard_service.h"
#include "storage/global_config_service.h"
#include "support/cards_widget_fixture.h"
#include "support/files.h"
#include "support/image_server.h"
#include "support/screenshot.h"
#include "support/stub_commands.h"
#include "utils/command_runner.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/paste_control.h"
#include "widgets/popup_menu.h"
#include "widgets/progress_indicator.h"
#include "widgets/rounded_button.h"

using test_support::await;

namespace {

// Encodes a small one-colour image in memory. Different colours give different bytes and so
// different MD5 names, which lets a test tell which image was stored.
QByteArray pngBytes(QColor color = Qt::red) {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens the string again. For example, a'b becomes 'a'\''b'.
QString shellQuoted(const QString& text) {
    QString quoted = text;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return u'\'' + quoted + u'\'';
}

// Fixture that owns the stub commands and the two text notifiers an editor is bound to. Tests
// start with both commands failing and the Qt clipboard cleared, so whatever a paste finds was put
// there by the test.
class PasteControlTest : public CardsWidgetTest {
protected:
    void SetUp() override {
        CardsWidgetTest::SetUp();
        await(GlobalConfigService::instance().init());
        // Short enough for the time-out cases, long enough for a stub on a busy machine.
        ClipboardService::setCommandTimeoutForTesting(std::chrono::milliseconds(4000));
        QGuiApplication::clipboard()->clear();
        // The machine's own wl-paste and xclip must not answer: every command is a stub.
        stubs.hideSystemCommands();
        // With no HTML and no image the script has no matching clause, so every request exits 1
        // and a paste falls back to the Qt clipboard until a test serves something else.
        serveHtml("wl-paste", std::nullopt);
        serveHtml("xclip", std::nullopt);
        // No message left over from an earlier test.
        FloatingSnackBarService::instance().showSnackBar(QStringLiteral("start"));
        clearMessage();
        ASSERT_FALSE(message());
    }

    // The wait comes first because a paste can outlive its editor; one still running would
    // otherwise see the time-out, the clipboard and the locale change under it. The locale is
    // reset because the screenshot test ends in another language.
    void TearDown() override {
        ASSERT_TRUE(waitFor([] { return PasteControl::pastesRunning() == 0; }));
        ClipboardService::setCommandTimeoutForTesting(ClipboardService::kCommandTimeout);
        QGuiApplication::clipboard()->clear();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        CardsWidgetTest::TearDown();
    }

    // A stub of `name` that prints the file of `html` for an HTML request (nothing given:
    // exits 1) and, for wl-paste, the PNG file of `image` for an image request.
    void serveHtml(const QString& name, const std::optional<QByteArray>& html,
                   const std::optional<QByteArray>& image = std::nullopt, const QString& htmlScript = {}) {
        // Clauses are tried in the order they are added, and the first one that exits wins. A
        // request that no clause ends falls through to exit code 1.
        QString script;
        if (html) {
            const QString file = QDir(home.path()).filePath(name + QStringLiteral(".html"));
            test_support::writeAll(file, *html);
            // "$*" joins all arguments into one string, so the same pattern matches both "--type
            // text/html" and "-selection clipboard -t text/html -o".
            script += QStringLiteral("case \"$*\" in *text/html*) cat %1; exit 0;; esac\n").arg(shellQuoted(file));
        }
        // `htmlScript` is shell code that goes in unquoted. It has to exit or exec by itself, or
        // the stub goes on to exit code 1, and it is reached only when `html` is not given, since
        // that clause exits first.
        if (!htmlScript.isEmpty()) script += QStringLiteral("case \"$*\" in *text/html*) %1;; esac\n").arg(htmlScript);
        if (image) {
            const QString file = QDir(home.path()).filePath(name + QStringLiteral(".png"));
            test_support::writeAll(file, *image);
            script += QStringLiteral("case \"$*\" in *image/png*) cat %1; exit 0;; esac\n").arg(shellQuoted(file));
        }
        stubs.add(name, {.exitCode = 1, .extraScript = script});
    }

    // Builds a fresh editor on its own page and makes it the current one. `front` and `back`
    // belong to the fixture, so successive editors are bound to the same two values. A `width` of
    // 0 keeps the window's present width.
    FastPasteEditor* show(std::function<void(const QString&, bool)> onQuickPaste = {}, int width = 0) {
        editor = new FastPasteEditor({.frontController = &front,
                                      .backController = &back,
                                      .hint = QStringLiteral("hint"),
                                      .submitLabel = QStringLiteral("Save"),
                                      .onQuickPaste = std::move(onQuickPaste),
                                      .onSubmit = [] {}});
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->addWidget(editor);
        window->setCentralWidget(page);
        if (width > 0) window->resize(width, window->height());
        // Lets pending layout and show events run, so that clicks and geometry checks meet a
        // laid-out editor.
        QCoreApplication::processEvents();
        return editor;
    }

    // Looked up on each call, so it follows the latest show(). It must not be called while
    // `editor` is null, which is the case before show() and after a test has deleted the editor.
    PasteControl* control() const { return editor->pasteControl(); }

    // A click on the paste button, then waits for the paste to end.
    void paste() {
        // The two waits look at different things: isPasting() is the state of this control, while
        // pastesRunning() is a static count that can be read without any control. A failed ASSERT
        // leaves only this helper, not the calling test.
        QTest::mouseClick(control()->pasteButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([this] { return !control()->isPasting(); }));
        ASSERT_TRUE(waitFor([] { return PasteControl::pastesRunning() == 0; }));
    }

    // Goes through the real menu, so the choice takes the same path as a user's. The enum's number
    // serves as the row value: append is 0, overwrite 1, overwriteAndSave 2. Pending deletes are
    // run at the end so that a later search for "pasteMenu" does not meet the old menu.
    void chooseMode(PasteMode mode) {
        QTest::mouseClick(control()->modeButton(), Qt::LeftButton);
        auto* menu = control()->findChild<PopupMenu*>(QStringLiteral("pasteMenu"));
        ASSERT_TRUE(menu);
        ASSERT_TRUE(menu->choose(int(mode)));
        flushDeletes();
    }

    // The name depends on the content alone: the MD5 of the bytes as 32 hex digits. The ending is
    // .jpg even for PNG data, as the tests in this file expect.
    QString mediaReference(const QByteArray& bytes) const {
        return QStringLiteral("[media:image:") +
               QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()) +
               QStringLiteral(".jpg]");
    }

    StubCommands stubs;
    Notifier<QString> front, back;
    // Not owned here: the page's layout makes the editor a child of the page. A test that deletes
    // the editor itself must also set this to null.
    FastPasteEditor* editor = nullptr;
};

// ---------------------------------------------------------------------------------------
// Modes

TEST_F(PasteControlTest, ModeComesFromTheStoreAndAChoiceIsStored) {
    // The row without a stored value has to come first, because nothing clears the setting between
    // rows. An unknown name such as "bogus" falls back to overwrite.
    const struct {
        std::optional<QString> stored;
        PasteMode mode;
        const char* icon;
    } cases[] = {{std::nullopt, PasteMode::overwrite, "clipboard-paste"},
                 {QStringLiteral("overwriteAndSave"), PasteMode::overwriteAndSave, "save"},
                 {QStringLiteral("append"), PasteMode::append, "clipboard-paste"},
                 {QStringLiteral("bogus"), PasteMode::overwrite, "clipboard-paste"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(missing)").toStdString());
        if (c.stored) await(GlobalConfigService::instance().setValue(PasteControl::kPasteModeKey, *c.stored));
        // A new editor for each row, so the check covers the mode a newly built control takes from
        // the store.
        show();
        EXPECT_EQ(control()->pasteMode(), c.mode);
        EXPECT_EQ(control()->pasteButton()->iconName(), QString::fromUtf8(c.icon));
    }

    // The menu marks the current mode; a choice is used at once and stored by name.
    QTest::mouseClick(control()->modeButton(), Qt::LeftButton);
    auto* menu = control()->findChild<PopupMenu*>(QStringLiteral("pasteMenu"));
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->values(), (QList<QVariant>{0, 1, 2}));
    EXPECT_EQ(menu->rowText(0), "Append paste");
    EXPECT_EQ(menu->rowText(1), "Overwrite paste");
    EXPECT_EQ(menu->rowText(2), "Overwrite paste & save");
    // The last row left "bogus" in the store, so the marked row is the fallback, overwrite, with
    // value 1.
    EXPECT_TRUE(menu->isCurrent(1));
    EXPECT_EQ(control()->modeButton()->toolTip(), "Paste options");
    menu->choose(2);
    EXPECT_EQ(control()->pasteMode(), PasteMode::overwriteAndSave);
    EXPECT_EQ(GlobalConfigService::instance().getValue(PasteControl::kPasteModeKey), "overwriteAndSave");
    chooseMode(PasteMode::append);
    EXPECT_EQ(GlobalConfigService::instance().getValue(PasteControl::kPasteModeKey), "append");
}

// ---------------------------------------------------------------------------------------
// Text

TEST_F(PasteControlTest, AppendAndOverwriteFillTheEditorAsOneUndoStep) {
    // Gets one entry for each successful paste, with the whole resulting text and whether it was
    // an overwrite. The three pastes below fill indexes 0, 1 and 2.
    QList<std::pair<QString, bool>> notified;
    show([&](const QString& text, bool isOverwrite) { notified.append({text, isOverwrite}); });
    QGuiApplication::clipboard()->setText("text");

    chooseMode(PasteMode::append);
    // Appending to an empty editor adds no line break; the second paste, onto "Q", puts one
    // between the old and the new text.
    paste();
    EXPECT_EQ(editor->text(), "text");
    editor->replaceText("Q");
    paste();
    EXPECT_EQ(editor->text(), "Q\ntext");
    EXPECT_EQ(message(), "Content appended");
    EXPECT_FALSE(messageIsError());
    // Index 1 is the second append. value() gives a default pair when the entry is missing, so a
    // lost callback fails the check and does not crash the test.
    EXPECT_EQ((notified.value(1)), (std::pair<QString, bool>{"Q\ntext", false}));

    clearMessage();
    chooseMode(PasteMode::overwrite);
    QGuiApplication::clipboard()->setText("new\ntext");
    paste();
    EXPECT_EQ(editor->text(), "new\ntext");
    EXPECT_EQ(front.value(), "new");
    EXPECT_EQ(notified.last(), (std::pair<QString, bool>{"new\ntext", true}));
    EXPECT_FALSE(message());
    // A single Ctrl+Z must bring back the whole former text, which holds only if the overwrite is
    // one undo step and not a clear followed by an insert.
    QTest::keyClick(editor->textArea(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(editor->text(), "Q\ntext");

    // Nothing on the clipboard: an error, and the text stays.
    QGuiApplication::clipboard()->setText("  \n ");
    // Text made only of spaces and line breaks counts as empty. The failed paste also calls no
    // callback, so the list stays at three entries.
    paste();
    EXPECT_EQ(message(), "Clipboard is empty");
    EXPECT_TRUE(messageIsError());
    EXPECT_EQ(editor->text(), "Q\ntext");
    EXPECT_EQ(notified.size(), 3);
}

// The entire text, apart from surrounding spaces, must be an http or https address; the scheme
// matches in either case and is kept as typed. Anything else goes in unchanged, including its
// outer spaces, as " a " shows.
TEST_F(PasteControlTest, OnlyALoneWebAddressBecomesAnImage) {
    show();
    const struct {
        const char* clipboard;
        const char* text;
    } cases[] = {{"  https://x/y.png ", "![img](https://x/y.png)"},
                 {"HTTP://x/y.png", "![img](HTTP://x/y.png)"},
                 {"ftp://x/y.png", "ftp://x/y.png"},
                 {"www.x.org", "www.x.org"},
                 {" a ", " a "},
                 {"https://x/y.png and words", "https://x/y.png and words"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clipboard);
        QGuiApplication::clipboard()->setText(QString::fromUtf8(c.clipboard));
        paste();
        EXPECT_EQ(editor->text(), QString::fromUtf8(c.text));
    }
}

// ---------------------------------------------------------------------------------------
// HTML

TEST_F(PasteControlTest, ClipboardHtmlBecomesMarkdown) {
    show();
    // Serves as a marker: when "plain" appears in the editor, the HTML was not used.
    QGuiApplication::clipboard()->setText("plain");
    // In the entity row, &lt;x&gt; decodes to <x>, which is then dropped like a tag, so "ab" is
    // left. In the last row the leading UTF-8 byte order mark must not reach the text.
    const struct {
        const char* html;
        const char* text;
    } cases[] = {{"<p>Q</p><p>A</p>", "Q\n\nA"},
                 {"<p><b>Q</b><br>A</p>", "**Q**\nA"},
                 {"<p><a href=\"u\">t</a></p>", "[t](u)"},
                 {"<p>a&lt;x&gt;b</p>", "ab"},
                 {"<p><blockquote>Q</blockquote></p>", "**Q"},
                 // Not converted: no image and no paragraph, so the plain text comes in.
                 {"<span>only</span><span>spans</span>", "plain"},
                 // Decoded by its meta charset.
                 {"<meta charset=\"ISO-8859-1\"><p>caf\xe9</p>", "café"},
                 {"\xef\xbb\xbf<p>\xc3\xa9t\xc3\xa9</p>", "été"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        // The bytes go to the stub unchanged, so the single byte E9 in the ISO-8859-1 row becomes
        // é only if the declared charset is used.
        serveHtml("wl-paste", QByteArray(c.html));
        paste();
        EXPECT_EQ(editor->text(), QString::fromUtf8(c.text));
    }
    // First the look for an image, then the HTML; xclip was never needed.
    ASSERT_GE(stubs.calls("wl-paste").size(), 2);
    // The first two calls belong to the first row's paste. Such a paste runs wl-paste twice, which
    // is what the call counts in the later tests rest on.
    EXPECT_EQ(stubs.calls("wl-paste")[0].args, (QStringList{"--type", "image/png"}));
    EXPECT_EQ(stubs.calls("wl-paste")[1].args, (QStringList{"--type", "text/html"}));
    // Holds for the row that falls back to plain text too: wl-paste did answer with HTML there, so
    // xclip is not asked even though that HTML is not converted.
    EXPECT_TRUE(stubs.calls("xclip").isEmpty());
}

// Four image sources take three ways: a download that works becomes a stored media reference, a
// failed download keeps its address as a Markdown image, and file: and data: sources are kept as
// written.
TEST_F(PasteControlTest, HtmlImagesAreDownloadedAndOtherSourcesNeverRead) {
    show();
    ImageServer server;
    server.allowDownloads();
    const QByteArray png = pngBytes(Qt::blue);
    server.route("/ok.png", ImageServer::Answer::ok("image/png", png));
    // The file exists and holds a valid image, so a kept link means it was not read, not that
    // reading failed. Its green differs from the server's blue, so the two also have different
    // hashes.
    const QString secret = QDir(home.path()).filePath("secret.png");
    test_support::writeAll(secret, pngBytes(Qt::green));
    const QString html = QStringLiteral("<p>Q</p><img src=\"%1\"><p>x <img src='%2'> y</p>"
                                        "<img src=\"file://%3\"><img src=\"data:image/png;base64,%4\">")
                             .arg(server.url("/ok.png"), server.url("/missing.png"), secret,
                                  QString::fromLatin1(pngBytes(Qt::green).toBase64()));
    serveHtml("wl-paste", html.toUtf8());
    paste();
    // All values are passed to one arg() call, which fills the placeholders in a single pass, so a
    // percent sign inside an address or path is not taken for another placeholder.
    const QString expected = QStringLiteral("Q\n\n%1x ![image](%2) y\n![image](file://%3)![image](data:image/png;base64,%4)")
                                 .arg(mediaReference(png), server.url("/missing.png"), secret,
                                      QString::fromLatin1(pngBytes(Qt::green).toBase64()));
    EXPECT_EQ(editor->text(), expected);
    // Each address is requested exactly once, so a failed download is not tried again.
    EXPECT_EQ(server.hits("/ok.png"), 1);
    EXPECT_EQ(server.hits("/missing.png"), 1);
    // Only the downloaded image was stored.
    const QStringList stored = QDir(await(MediaService::instance().getMediaDirectory()).value()).entryList(QDir::Files);
    EXPECT_EQ(stored.size(), 1);
}

// ---------------------------------------------------------------------------------------
// Commands

TEST_F(PasteControlTest, XclipAnswersWhenWlPasteCannot) {
    show();
    QGuiApplication::clipboard()->setText("plain");
    const QStringList xclipArgs{"-selection", "clipboard", "-t", "text/html", "-o"};
    // Each row makes wl-paste fail in another way for the HTML request, while its image request
    // still exits 1 at once. The sleeping stub is ended by the 4000 ms limit from SetUp; the last
    // row prints 3 + 104857600 bytes to go over the output limit.
    const struct {
        const char* name;
        std::function<void()> wlPaste;
    } cases[] = {
        {"missing", [this] { stubs.remove("wl-paste"); }},
        {"exits 1", [this] { serveHtml("wl-paste", std::nullopt); }},
        {"blank output", [this] { serveHtml("wl-paste", QByteArray(" \n\t ")); }},
        {"past the time-out", [this] { serveHtml("wl-paste", std::nullopt, std::nullopt, "exec sleep 30"); }},
        {"over the output cap",
         [this] { serveHtml("wl-paste", std::nullopt, std::nullopt, "printf '<p>'; head -c 104857600 /dev/zero; exit 0"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.wlPaste();
        serveHtml("xclip", QByteArray("<p>from xclip</p>"));
        // Calls add up over the rows, so the check compares with the count before the paste.
        // Exactly one more call also shows that xclip is asked for HTML only, not for an image
        // first.
        const qsizetype before = stubs.calls("xclip").size();
        paste();
        EXPECT_EQ(editor->text(), "from xclip");
        ASSERT_EQ(stubs.calls("xclip").size(), before + 1);
        EXPECT_EQ(stubs.calls("xclip").last().args, xclipArgs);

        // Both failing: the plain text.
        serveHtml("xclip", std::nullopt);
        paste();
        EXPECT_EQ(editor->text(), "plain");
    }
}

// ---------------------------------------------------------------------------------------
// Images

TEST_F(PasteControlTest, ClipboardImagesAreStoredAndInsertedAtTheCursor) {
    show();
    editor->replaceText("Q\nA");
    QTextCursor cursor = editor->textArea()->textCursor();
    // Position 1 lies between "Q" and the line break. The image has to stand on a line of its own,
    // so one break is added before it and the existing one serves after it.
    cursor.setPosition(1);
    editor->textArea()->setTextCursor(cursor);

    QImage image(6, 3, QImage::Format_ARGB32);
    image.fill(Qt::magenta);
    QGuiApplication::clipboard()->setImage(image);
    // The expected name comes from the bytes the service itself produces, so the test does not
    // depend on how the image is encoded.
    const QByteArray encoded = await(ClipboardService::imageBytes());
    ASSERT_FALSE(encoded.isEmpty());
    paste();
    EXPECT_EQ(editor->text(), "Q\n" + mediaReference(encoded) + "\nA");
    EXPECT_EQ(message(), "Media saved");
    EXPECT_FALSE(messageIsError());

    // None on the clipboard, but wl-paste has one.
    QGuiApplication::clipboard()->clear();
    const QByteArray png = pngBytes(Qt::cyan);
    // The reference checked below is the hash of these very bytes, so an image from wl-paste has
    // to be stored without being encoded again.
    serveHtml("wl-paste", std::nullopt, png);
    editor->replaceText("Q");
    clearMessage();
    paste();
    EXPECT_EQ(editor->text(), "Q\n" + mediaReference(png));
    EXPECT_EQ(message(), "Media saved");
    // mid(13) drops "[media:image:" and chopped(1) drops the closing bracket, which leaves the
    // file name, 32 hex digits and ".jpg".
    EXPECT_TRUE(QFileInfo::exists(QDir(await(MediaService::instance().getMediaDirectory()).value())
                                      .filePath(mediaReference(png).mid(13).chopped(1))));

    // No media directory: nothing can be stored.
    await(MediaService::instance().init(QString()));
    editor->replaceText("Q");
    clearMessage();
    paste();
    // A failed save inserts nothing, so the text never refers to a file that was not stored.
    EXPECT_EQ(editor->text(), "Q");
    EXPECT_EQ(message(), "Operation failed");
    EXPECT_TRUE(messageIsError());
}

TEST_F(PasteControlTest, ASecondClickWaitsAndAClosedEditorHearsNothing) {
    show();
    QGuiApplication::clipboard()->setText("plain");
    // The delay keeps the HTML request running long enough for a second click; the image request
    // before it still fails at once.
    serveHtml("wl-paste", std::nullopt, std::nullopt, "sleep 0.4; printf '<p>late</p>'; exit 0");
    QTest::mouseClick(control()->pasteButton(), Qt::LeftButton);
    // Two calls mean the image request is over and the HTML command has started, so the control is
    // in the middle of a paste.
    ASSERT_TRUE(waitFor([this] { return stubs.calls("wl-paste").size() == 2; }));
    EXPECT_TRUE(control()->isPasting());
    EXPECT_TRUE(control()->progress()->isVisible());
    EXPECT_EQ(control()->pasteButton()->iconName(), QString());
    QTest::mouseClick(control()->pasteButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([this] { return !control()->isPasting(); }));
    EXPECT_EQ(editor->text(), "late");
    // Still two calls: the click during the paste neither started another paste nor queued one.
    EXPECT_EQ(stubs.calls("wl-paste").size(), 2);
    EXPECT_FALSE(control()->progress()->isVisible());

    // The editor goes while the command runs.
    editor->replaceText("kept");
    QTest::mouseClick(control()->pasteButton(), Qt::LeftButton);
    // Two calls from the first paste and two from this one, so the editor is deleted while the
    // HTML command is running.
    ASSERT_TRUE(waitFor([this] { return stubs.calls("wl-paste").size() == 4; }));
    delete editor;
    editor = nullptr;
    // The control is gone, so only the static count can tell when the paste has ended. Its late
    // result must not show a message.
    ASSERT_TRUE(waitFor([] { return PasteControl::pastesRunning() == 0; }));
    EXPECT_FALSE(message()) << message()->toStdString();
}

// ---------------------------------------------------------------------------------------
// Paste and save

TEST_F(PasteControlTest, PasteAndSaveStoresACardOfTheSelectedGroup) {
    show();
    await(DatabaseService::addGroup("Words"));
    editor->onGroupSelected("Words");
    chooseMode(PasteMode::overwriteAndSave);
    int notified = 0;
    // Takes the current fields, replaces only the callback and hands them all back, so the editor
    // keeps its other settings. The counter is there to show that saving pastes do not call it.
    editor->setFields([&] {
        FastPasteEditor::Fields f = editor->fields();
        f.onQuickPaste = [&](const QString&, bool) { ++notified; };
        return f;
    }());

    // The first line becomes the front and the rest the back, after CRLF and lone CR have become
    // LF and the ends are trimmed. "  P\rB\n" turns into "P\nB", so front "P" and back "B"; a
    // single line gives an empty back.
    const struct {
        const char* clipboard;
        const char* front;
        const char* back;
    } cases[] = {{"Q\r\nA1\r\nA2", "Q", "A1\nA2"}, {"Q", "Q", ""}, {"  P\rB\n", "P", "B"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clipboard);
        QGuiApplication::clipboard()->setText(QString::fromUtf8(c.clipboard));
        clearMessage();
        paste();
        EXPECT_EQ(message(), "Auto-saved to Words group");
        const QList<FlashCard> cards = DatabaseService::getCardsByGroup("Words");
        // The group also holds the cards of earlier rows, so the new card is searched for and no
        // order is assumed.
        EXPECT_TRUE(std::any_of(cards.begin(), cards.end(), [&](const FlashCard& card) {
            return card.front() == QString::fromUtf8(c.front) && card.back() == QString::fromUtf8(c.back);
        }));
        // CRLF has to be replaced before the lone CR; the other way round each pair would turn
        // into two line breaks.
        EXPECT_EQ(editor->text(), QString::fromUtf8(c.clipboard).replace("\r\n", "\n").replace('\r', '\n').trimmed());
    }
    EXPECT_EQ(DatabaseService::getCardsByGroup("Words").size(), 3);
    EXPECT_EQ(DatabaseService::getLastSavedGroup(), "Words");
    EXPECT_EQ(notified, 0);

    // A store failure: the error, and the pasted text stays.
    execSql("CREATE TEMP TRIGGER refuse_insert BEFORE INSERT ON cards BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    QGuiApplication::clipboard()->setText("N\nB");
    clearMessage();
    paste();
    EXPECT_TRUE(message()->startsWith("Error: ") && message()->contains("disk says no")) << message()->toStdString();
    EXPECT_TRUE(messageIsError());
    EXPECT_EQ(editor->text(), "N\nB");
    // The aborted insert leaves the three cards saved above, one for each row.
    EXPECT_EQ(DatabaseService::getCardsByGroup("Words").size(), 3);
}

// ---------------------------------------------------------------------------------------
// Screens

TEST_F(PasteControlTest, Screenshots) {
    const struct {
        const char* name;
        bool dark;
        int width;
        const char* locale;
    } shots[] = {{"light_wide", false, 1024, "en"}, {"dark_narrow", true, 380, "en"}, {"zh_wide", false, 1024, "zh"}};
    LocalizationScope& scope = LocalizationScope::instance();
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.name);
        // Theme and language are set before show(), so each editor is built with them already in
        // force.
        AppTheme::apply(shot.dark);
        scope.setLocaleSetting(shot.locale);
        clearMessage();
        show({}, shot.width);
        editor->replaceText("Front\nBack");
        for (PasteMode mode : {PasteMode::append, PasteMode::overwrite, PasteMode::overwriteAndSave}) {
            control()->selectPasteMode(mode);
            QCoreApplication::processEvents();
            // The paste control must end left of the submit buttons in each mode, also in the 380
            // pixel window, where room is shortest.
            EXPECT_LE(control()->geometry().right(), editor->submitRow()->geometry().left());
            saveScreenshot(window.get(), QStringLiteral("paste_control_%1_%2").arg(shot.name, PasteControl::modeName(mode)));
        }
        PopupMenu* menu = control()->openPasteMenu();
        QCoreApplication::processEvents();
        // Compared in screen coordinates: the menu has to open at or below the control's lower
        // edge and not cover it.
        EXPECT_GE(menu->geometry().top(), control()->mapToGlobal(QPoint(0, control()->height())).y());
        for (int mode = 0; mode < 3; ++mode) {
            EXPECT_FALSE(menu->findChildren<AutoTooltipText*>()[mode]->isCut()) << "row " << mode;
        }
        saveScreenshot(menu, QStringLiteral("paste_control_%1_menu").arg(shot.name));
        menu->close();
        flushDeletes();

        // A command that hangs holds the control in its busy state for the picture. The 100 ms
        // wait below leaves time for painting and is far shorter than the 4000 ms limit that ends
        // the paste.
        serveHtml("wl-paste", std::nullopt, std::nullopt, "exec sleep 30");
        QTest::mouseClick(control()->pasteButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([this] { return control()->isPasting(); }));
        QTest::qWait(100);
        saveScreenshot(window.get(), QStringLiteral("paste_control_%1_pasting").arg(shot.name));
        // Ends at the time-out of the commands.
        ASSERT_TRUE(waitFor([] { return PasteControl::pastesRunning() == 0; }));
        serveHtml("wl-paste", std::nullopt);
    }
}

// ---------------------------------------------------------------------------------------
// The real commands on an X server

TEST_F(PasteControlTest, RealXclipOnAnXServerPastesHtml) {
    // With a path list given, findExecutable() looks only there and not in PATH, so it cannot
    // return one of the stubs.
    const QString xvfb = QStandardPaths::findExecutable("Xvfb", {"/usr/bin"});
    const QString xclip = QStandardPaths::findExecutable("xclip", {"/usr/bin"});
    if (xvfb.isEmpty() || xclip.isEmpty()) GTEST_SKIP() << "Xvfb or xclip is not installed";
    stubs.remove("wl-paste");
    stubs.remove("xclip");
    // Puts the real xclip where its stub was. wl-paste stays missing, so the paste has to get its
    // HTML through xclip.
    QFile::link(xclip, QDir(stubs.binDir()).filePath("xclip"));
    ClipboardService::setCommandTimeoutForTesting(std::chrono::seconds(5));

    // A display of our own, on a number no other server holds.
    int number = 90 + int(QCoreApplication::applicationPid() % 400);
    // The process id gives a start between 90 and 489, which keeps parallel runs apart. A number
    // counts as taken if either its socket or its lock file exists, and the search then moves up
    // by one.
    while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)) ||
           QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) {
        ++number;
    }
    const QString display = QStringLiteral(":%1").arg(number);
    CommandOptions quiet;
    quiet.captureOutput = false;
    CommandProcess server(xvfb, {display, "-nolisten", "tcp", "-screen", "0", "640x480x24"}, quiet);
    const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
    // Also ends when the server exits, so a machine where Xvfb cannot run leads to a skip right
    // away and not to a failed wait.
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(socket) || server.hasExited(); }));
    if (server.hasExited()) GTEST_SKIP() << "Xvfb could not start here";
    // Restores the variables in its destructor, so they come back even when a failed ASSERT leaves
    // the test early. qgetenv() returns a null array for an unset variable, which keeps "unset"
    // apart from "set but empty".
    struct Environment {
        QByteArray display = qgetenv("DISPLAY");
        QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
        ~Environment() {
            display.isNull() ? qunsetenv("DISPLAY") : qputenv("DISPLAY", display);
            if (!wayland.isNull()) qputenv("WAYLAND_DISPLAY", wayland);
        }
    } saved;
    qputenv("DISPLAY", display.toUtf8());
    qunsetenv("WAYLAND_DISPLAY");

    // As a user would: xclip -selection clipboard -t text/html -i page.html
    const QString page = QDir(home.path()).filePath("page.html");
    test_support::writeAll(page, "<meta charset=\"utf-8\"><p>Capital</p><p>Paris is the <b>capital</b> of "
                                 "<a href=\"https://en.example.org/France\">France</a>.</p>");
    // An X selection is served by the program that owns it, not stored by the server, so this
    // process has to stay alive until the paste has read it. -quiet keeps xclip in the foreground.
    CommandProcess owner(xclip, {"-quiet", "-selection", "clipboard", "-t", "text/html", "-i", page}, quiet);
    CommandOptions read;
    read.timeout = std::chrono::seconds(5);
    // The owner claims the selection some time after it starts, so a real read is repeated until
    // one succeeds; pasting earlier could find nothing.
    ASSERT_TRUE(waitFor([&] {
        return await(runCommand(xclip, {"-selection", "clipboard", "-t", "text/html", "-o"}, read)).succeeded();
    }));

    show();
    paste();
    EXPECT_EQ(editor->text(), "Capital\n\nParis is the **capital** of [France](https://en.example.org/France).");
}

}  // namespace
