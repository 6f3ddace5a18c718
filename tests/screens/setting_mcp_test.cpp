/*
 * Drives the integrations dialog with real clicks and keystrokes against a running local server
 * and an open database, then compares what the dialog shows with the stored settings and the
 * server's state. The fixture starts the server on a free loopback port and records links instead
 * of opening them. Settings, server, snack bar and locale are singletons shared by the tests, so
 * what a test changes has to be put back. Clicks on dialog buttons go through click(), which waits
 * for the stores they started before anything is checked.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTcpServer>
#include <QTest>

#include "l10n/localization_scope.h"
#include "localapi/local_api_service.h"
#include "models/app_settings.h"
#include "screens/setting_mcp.h"
#include "screens/settings_screen.h"
#include "services/app_settings_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/http_client.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "utils/api_client_factory.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/toggle_switch.h"

using test_support::await;

namespace {

class IntegrationsDialogTest : public WidgetTest {
public:
    // The order matters: settings are written once the database is open, and the free port is
    // stored before start() so that the server listens there.
    void SetUp() override {
        WidgetTest::SetUp();
        await(DatabaseService::init(QStringLiteral("00000000")));
        await(AppSettingsService::setExtensionEnabled(true));
        await(AppSettingsService::setMcpEnabled(true));
        api().init();
        port = test_support::freeLoopbackPort();
        await(AppSettingsService::setApiPort(port));
        ASSERT_TRUE(await(api().start()));
        FloatingSnackBarService::instance().setNavigator(host);
        // The opener captures this, so TearDown has to remove it before the fixture goes.
        setUrlOpenerForTesting([this](const QUrl& url) {
            opened.append(url.toString());
            return true;
        });
    }
    // Hooks that point into the fixture or its window are cleared before the window is destroyed.
    // The settings are written back while the database is still open, so close() comes after them.
    void TearDown() override {
        setUrlOpenerForTesting({});
        FloatingSnackBarService::instance().setNavigator(nullptr);
        window.reset();
        flushDeletes();
        await(AppSettingsService::setExtensionEnabled(true));
        await(AppSettingsService::setMcpEnabled(true));
        api().stop();
        await(DatabaseService::close());
        WidgetTest::TearDown();
    }

    static AppSettings& settings() { return AppSettings::instance(); }
    static LocalApiService& api() { return LocalApiService::instance(); }

    // Opens the dialog the way a user does: the Settings page's integrations row.
    IntegrationsDialog* openFromSettings() {
        // The central widget belongs to the window, which deletes the screen; a later call
        // replaces the earlier screen.
        auto* screen = new SettingsScreen(QStringLiteral("auto"), ThemeMode::light, {}, {});
        window->setCentralWidget(screen);
        QCoreApplication::processEvents();
        QTest::mouseClick(screen->integrationsTile(), Qt::LeftButton);
        QCoreApplication::processEvents();
        return dialog();
    }
    // Looked up afresh on each call. Gives null when no panel is open or the top one holds no
    // integrations dialog.
    IntegrationsDialog* dialog() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<IntegrationsDialog*>() : nullptr;
    }
    // Lets started stores finish and the dialog show their outcome.
    static void settle() {
        // The job itself does nothing; waiting for its turn is the point. The event pass
        // afterwards delivers what the finished stores have posted to the dialog.
        await(DatabaseService::run([](SqliteDatabase&) { return 0; }));
        QCoreApplication::processEvents();
    }
    // Key events pass the field's input limits, which setText() would bypass. Backspace on the
    // full selection empties the field, so an empty text leaves it blank. Nothing is saved until a
    // button is clicked.
    void typePort(const QString& text) {
        QLineEdit* field = dialog()->portField();
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }
    void click(QAbstractButton* button) {
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        settle();
    }

    // The port the server starts on; tests build their expected texts from it.
    int port = 0;
    // Addresses handed to the recording opener, in call order.
    QStringList opened;
};

// Comparing with this shows that the dialog uses the right client and port; the literal wording is
// checked in ChipsCopyAndDownloads.
QString snippetFor(int index, const QString& port) { return mcpConfigForPlatform(index, port); }

TEST_F(IntegrationsDialogTest, PortFieldFollowsTypingAndSaveTakesOnlyValidPorts) {
    IntegrationsDialog* d = openFromSettings();
    ASSERT_TRUE(d);
    const QString saved = QString::number(port);
    EXPECT_EQ(d->portText(), saved);
    EXPECT_EQ(d->statusLines()[0]->text(), "Running on port " + saved);

    // Client 0 is selected when the dialog opens, hence index 0 in the expected snippet.
    typePort("7000");
    // The snippet follows at once; focus and cursor stay in the field; the status keeps the saved port.
    EXPECT_EQ(d->shownSnippet(), snippetFor(0, "7000"));
    EXPECT_TRUE(d->portField()->hasFocus());
    EXPECT_EQ(d->portField()->cursorPosition(), 4);
    EXPECT_EQ(d->statusLines()[1]->text(), "Running on port " + saved);
    // Letters and a sixth digit do not get in.
    QTest::keyClicks(d->portField(), "a12");
    EXPECT_EQ(d->portText(), "70001");

    // One value below the range, one above it and an empty field: each time the stored port must
    // stay as it was.
    for (const QString& refused : {QString("0"), QString("70000"), QString()}) {
        typePort(refused);
        click(d->saveButton());
        EXPECT_EQ(settings().apiPort(), port) << refused.toStdString();
    }

    // The highest valid port. The request below goes to that port itself, so changing only the
    // setting and the label would not pass.
    typePort("65535");
    click(d->saveButton());
    EXPECT_EQ(settings().apiPort(), 65535);
    EXPECT_TRUE(api().isRunning());
    EXPECT_EQ(d->statusLines()[0]->text(), "Running on port 65535");
    EXPECT_EQ(test_support::httpRequest(65535, "GET", "/v1/groups").status, 200);

    // Restore stores the default port at once, with no click on Save.
    click(d->restoreButton());
    EXPECT_EQ(d->portText(), "6868");
    EXPECT_EQ(settings().apiPort(), 6868);
    EXPECT_EQ(d->shownSnippet(), snippetFor(0, "6868"));
}

// The server runs while at least one switch is on. From both on, turning the extension off changes
// nothing, turning MCP off as well stops it, and turning the extension on again starts it.
TEST_F(IntegrationsDialogTest, SwitchesShareOneServerStatus) {
    IntegrationsDialog* d = openFromSettings();
    EXPECT_TRUE(d->extensionSwitch()->isChecked());
    click(d->extensionSwitch());
    EXPECT_FALSE(settings().extensionEnabled());
    EXPECT_FALSE(d->extensionSwitch()->isChecked());
    // MCP still on: the one server keeps running, both lines stay green.
    for (LocalApiStatusLine* line : d->statusLines()) {
        EXPECT_TRUE(line->running());
        EXPECT_EQ(line->dotColor(), QColor(0x43, 0xA0, 0x47));
    }
    click(d->mcpSwitch());
    EXPECT_FALSE(settings().mcpEnabled());
    EXPECT_FALSE(api().isRunning());
    for (LocalApiStatusLine* line : d->statusLines()) {
        EXPECT_EQ(line->text(), "Server stopped");
        EXPECT_EQ(line->dotColor(), QColor(0xE5, 0x39, 0x35));
    }
    // The second status line reports a running server although the MCP switch is still off, since
    // the lines describe the server and not their switch.
    click(d->extensionSwitch());
    EXPECT_TRUE(api().isRunning());
    EXPECT_TRUE(d->statusLines()[1]->running());
}

// Qt takes a plain function as message handler, which cannot capture, so the target list is passed
// through this global. While it is null, messages are dropped.
QStringList* g_logLines = nullptr;
void collectLogLines(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (g_logLines) g_logLines->append(message);
}

// Another program holds the port: the dialog says so, the log has one line, the switches stay.
TEST_F(IntegrationsDialogTest, ATakenPortIsNamedAsTheReason) {
    IntegrationsDialog* d = openFromSettings();
    // Both switches have to go off to stop the server and release its port; otherwise listen()
    // below would fail.
    click(d->extensionSwitch());
    click(d->mcpSwitch());
    ASSERT_FALSE(api().isRunning());
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, quint16(port)));

    QStringList lines;
    // Set before the handler is installed and cleared after the previous one is back, so the
    // handler never writes to a list that has gone out of scope.
    g_logLines = &lines;
    const QtMessageHandler previous = qInstallMessageHandler(collectLogLines);
    // click() also waits for the stores, so the failed start and its log line fall within the
    // capture.
    click(d->mcpSwitch());
    qInstallMessageHandler(previous);
    g_logLines = nullptr;

    EXPECT_FALSE(api().isRunning());
    // A failed start does not undo the user's choice: the setting and the switch stay on while the
    // server is stopped.
    EXPECT_TRUE(settings().mcpEnabled());
    EXPECT_TRUE(d->mcpSwitch()->isChecked());
    EXPECT_FALSE(d->extensionSwitch()->isChecked());
    const QString reason = QStringLiteral("Server stopped: port %1 is in use by another program").arg(port);
    for (LocalApiStatusLine* line : d->statusLines()) {
        EXPECT_EQ(line->text(), reason);
        EXPECT_FALSE(line->running());
    }
    // Messages from other parts are allowed; only the server's own must number exactly one.
    const QStringList apiLines = lines.filter(QStringLiteral("[LocalApi]"));
    ASSERT_EQ(apiLines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(apiLines.first().contains(QString::number(port))) << apiLines.first().toStdString();
    saveScreenshot(window.get(), QStringLiteral("integrations_port_taken"));

    // Once the port is free, the next start serves and the reason goes.
    other.close();
    // This restart bypasses the dialog, so refresh() is called before its status is read.
    await(api().restart());
    d->refresh();
    EXPECT_TRUE(api().isRunning());
    EXPECT_EQ(d->statusLines()[0]->text(), QStringLiteral("Running on port %1").arg(port));
}

TEST_F(IntegrationsDialogTest, ChipsCopyAndDownloads) {
    IntegrationsDialog* d = openFromSettings();
    const QString p = QString::number(port);
    // Index 0 comes last because it is selected at opening; by then index 3 is selected, so the
    // click really changes something. Index 3 expects the same text as index 1, whose wording the
    // first row spells out.
    const struct {
        int index;
        const char* chip;
        const char* path;
        QString snippet;
    } clients[] = {
        {1, "Cursor", "~/.cursor/mcp.json",
         "{\n  \"mcp\": {\n    \"quibbet\": {\n      \"type\": \"remote\",\n      \"url\": \"http://127.0.0.1:" + p +
             "/mcp\",\n      \"enabled\": true\n    }\n  }\n}"},
        {2, "Codex", "~/.codex/config.toml", "[mcp_servers.quibbet]\nurl = \"http://127.0.0.1:" + p + "/mcp\""},
        {3, "OpenCode", "~/.config/opencode/opencode.json", snippetFor(1, p)},
        {0, "Claude", "~/.config/Claude/claude_desktop_config.json",
         "{\n  \"mcpServers\": {\n    \"quibbet\": {\n      \"url\": \"http://127.0.0.1:" + p + "/mcp\"\n    }\n  }\n}"},
    };
    for (const auto& c : clients) {
        SCOPED_TRACE(c.chip);
        QPushButton* chip = d->chip(c.index);
        EXPECT_EQ(chip->text(), c.chip);
        click(chip);
        EXPECT_EQ(d->selectedClient(), c.index);
        EXPECT_TRUE(chip->isChecked());
        EXPECT_EQ(d->pathLabel()->text(), c.path);
        EXPECT_EQ(d->shownSnippet(), c.snippet);
    }
    // Valid indexes run from 0 to 3; just outside either end the result is an empty string.
    EXPECT_EQ(mcpConfigForPlatform(4, p), "");
    EXPECT_EQ(mcpConfigPathForPlatform(-1), "");

    click(d->chip(2));
    // 7001 is typed but not saved, so the copied snippet must follow the field and not the stored
    // port.
    typePort("7001");
    click(d->copyButton());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), d->shownSnippet());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), snippetFor(2, "7001"));
    EXPECT_EQ(FloatingSnackBarService::instance().currentMessage(), "Copied!");

    click(d->chromeButton());
    click(d->userscriptButton());
    const QString base = ApiClientFactory::cloudBaseUrl().toString();
    // The whole list is compared, so exactly these two links may have been opened, in this order.
    EXPECT_EQ(opened, QStringList({base + "/d/quibbet.chrome.zip", base + "/d/quibbet.user.js"}));
    EXPECT_FALSE(d->chromeButton()->toolTip().isEmpty());
}

TEST_F(IntegrationsDialogTest, LaunchUrlAndSnackBar) {
    for (const char* address : {"https://example.org/x", "http://example.org", "mailto:a@example.org"}) {
        await(launchURL(address));
    }
    // None of these may reach the opener. The single comparison below covers both loops: the three
    // accepted addresses in order, and nothing added by the refused ones.
    for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "not an address", ""}) {
        await(launchURL(address));
    }
    EXPECT_EQ(opened, QStringList({"https://example.org/x", "http://example.org", "mailto:a@example.org"}));

    // A handler that refuses shows nothing.
    const auto before = FloatingSnackBarService::instance().currentMessage();
    // Replaces the recording opener, so later launches in this test no longer add to opened.
    setUrlOpenerForTesting([](const QUrl&) { return false; });
    await(launchURL("https://example.org/y"));
    EXPECT_EQ(FloatingSnackBarService::instance().currentMessage(), before);

    // Without the second argument the bar reports success; true makes it an error. The second
    // message replaces the first at once.
    showSnackBar("Saved");
    EXPECT_EQ(FloatingSnackBarService::instance().currentEntry()->type(), SnackBarType::success);
    showSnackBar("Broken", true);
    EXPECT_EQ(FloatingSnackBarService::instance().currentEntry()->type(), SnackBarType::error);
    EXPECT_EQ(FloatingSnackBarService::instance().currentMessage(), "Broken");
}

TEST_F(IntegrationsDialogTest, Screenshots) {
    // With bottom the dialog is scrolled down to the copy button before the picture; with stopped
    // both switches are turned off first.
    struct Shot {
        const char* name;
        bool dark;
        QSize size;
        const char* locale;
        bool bottom;
        bool stopped;
    };
    const Shot shots[] = {
        {"integrations_light_wide", false, {1280, 900}, "en", false, false},
        {"integrations_dark_wide", true, {1280, 900}, "en", false, false},
        {"integrations_light_narrow_stopped", false, {500, 800}, "en", false, true},
        {"integrations_dark_narrow_bottom", true, {500, 800}, "en", true, false},
        {"integrations_ja_narrow", false, {500, 800}, "ja", true, false},
        {"integrations_ja_wide_dark_stopped", true, {1280, 900}, "ja", false, true},
    };
    LocalizationScope& scope = LocalizationScope::instance();
    const QString before = scope.localeSetting();
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        // Theme, size and locale are applied before the dialog is opened, so it is built with
        // them.
        applyLook(shot.dark, shot.size, shot.locale);
        IntegrationsDialog* d = openFromSettings();
        ASSERT_TRUE(d);
        if (shot.stopped) {
            // A click toggles, so this stops the server only if both switches were on when the
            // dialog opened.
            click(d->extensionSwitch());
            click(d->mcpSwitch());
        }
        click(d->chip(3));
        QCoreApplication::processEvents();
        const QSizeF limit = *centeredDialogOptions(shot.size).fixedMaxSize;
        EXPECT_LE(host->topPanel()->width(), limit.width());
        EXPECT_LE(host->topPanel()->height(), limit.height());
        // Nothing is cut off: every wrapped text fits its label, every label its dialog.
        for (QLabel* label : d->findChildren<QLabel*>()) {
            // isVisibleTo() goes by hidden widgets and not by clipping, so labels scrolled out of
            // view are checked too.
            if (label->text().isEmpty() || !label->isVisibleTo(d)) continue;
            // heightForWidth() gives the height the wrapped text needs at the label's present
            // width; a smaller label would lose its last lines.
            if (label->wordWrap()) EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
            // Maps the label's right edge into the dialog: a label at x 20 and 400 wide ends at
            // 420, which must not exceed the dialog's width.
            EXPECT_LE(label->mapTo(d, QPoint(label->width(), 0)).x(), d->width()) << label->text().toStdString();
        }
        if (shot.bottom) {
            auto* scroll = d->findChild<QScrollArea*>();
            scroll->ensureWidgetVisible(d->copyButton());
        }
        saveScreenshot(window.get(), shot.name);
        // The old dialog has to be gone before the next round opens its own.
        host->dismissTop();
        flushDeletes();
        // Undoes the stopped shots, so that the next dialog opens with both switches on.
        await(AppSettingsService::setExtensionEnabled(true));
        await(AppSettingsService::setMcpEnabled(true));
    }
    // Locale and theme outlast the fixture's window, so the earlier locale and the light theme are
    // put back for later tests.
    scope.setLocaleSetting(before);
    AppTheme::apply(false);
}

}  // namespace
