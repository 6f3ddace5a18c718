/*
 * Drives the configuration dialog through real clicks and checks both what it shows and what it
 * leaves in the settings table and on disk. Tests open the dialog, queue an answer for the fake
 * file dialog if the action needs one, click a row, and then compare the message, the stored rows
 * and the files with a snapshot taken beforehand. Time comes from manual timers, so message
 * timeouts and file ages are set by the test. The sync lock is shared through the sync service, so
 * tests that take it hand it back before they end.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "dialogs/configuration_dialog.h"
#include "exchange/settings_import.h"
#include "l10n/localization_scope.h"
#include "services/app_settings_service.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "support/async.h"
#include "support/cards_widget_fixture.h"
#include "support/fake_file_dialogs.h"
#include "support/files.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/stub_commands.h"
#include "sync/sync_service.h"
#include "widgets/tap_row.h"

namespace {

using test_support::await;
using DB = DatabaseService;

// Fixture that adds fake file dialogs, stubbed commands and hand-driven timers to the card widget
// set-up. Tests share its helpers for opening the dialog, tapping a row and planting files.
class ConfigurationDialogTest : public CardsWidgetTest {
public:
    void SetUp() override {
        CardsWidgetTest::SetUp();
        stubs.hideSystemCommands();
    }

    // Shows the dialog in the host and returns it once it is found under the top panel. The result
    // is null if it does not appear in time: a helper that returns a value cannot use ASSERT, so
    // callers check the pointer themselves.
    ConfigurationDialog* open() {
        // Drops the map left by an earlier dialog, so a filled value means an import reported back
        // since this call.
        imported.reset();
        showConfigurationDialog(window.get(), [this](const QVariantMap& map) { imported = map; });
        ConfigurationDialog* dialog = nullptr;
        EXPECT_TRUE(waitFor([&] {
            QWidget* top = host->topPanel();
            return top && (dialog = top->findChild<ConfigurationDialog*>());
        }));
        return dialog;
    }
    // Taps the row and waits until its action set a message.
    static void tap(ConfigurationDialog* dialog, ConfigurationDialog::Action action) {
        // The spy must exist before the click, because an action may finish while the click is
        // still being handled. The count check below covers that case, and the wait covers a
        // signal that comes later.
        QSignalSpy finished(dialog, &ConfigurationDialog::actionFinished);
        QTest::mouseClick(dialog->row(action), Qt::LeftButton);
        // A failed ASSERT here only leaves this helper; the calling test goes on.
        ASSERT_TRUE(finished.count() > 0 || finished.wait(30000));
    }
    // Writes a file under the test's home directory and returns its full path, ready to be queued
    // as a file dialog answer. Cases that reuse a name such as bad.json replace the previous
    // content.
    QString write(const QString& name, const QByteArray& content) const {
        const QString path = home.path() + QLatin1Char('/') + name;
        test_support::writeAll(path, content);
        return path;
    }
    // Every stored setting, as the table holds it.
    static QMap<QString, QString> storedRows() {
        // Reads the table with plain SQL rather than through the settings service, so comparisons
        // see the encoded text of each row. The map sorts by key, so row order does not matter.
        return await(DB::run([](SqliteDatabase& db) {
            QMap<QString, QString> rows;
            db.forEach(QStringLiteral("SELECT key, value FROM settings"), {},
                       [&rows](const SqliteStatement& row) { rows.insert(row.text(0), row.text(1)); });
            return rows;
        }));
    }
    // An unreferenced media file of `bytes` bytes, old enough for the clean-up.
    QString orphan(const QString& name, qint64 bytes) {
        const QString dir = await(MediaService::instance().getMediaDirectory()).value();
        const QString path = dir + QLatin1Char('/') + name;
        test_support::writeAll(path, QByteArray(bytes, 'm'));
        // Qt can change a file's time only while the file is open, hence the open after the
        // content is already written.
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadWrite));
        // The age is counted from the manual timers' clock, which tests move: three days, or
        // 259,200,000 ms, before its current time.
        const QDateTime old = QDateTime::fromMSecsSinceEpoch(timers.nowMs() - 3LL * 24 * 60 * 60 * 1000);
        EXPECT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
        return path;
    }

    ManualTimers timers;
    FakeFileDialogs dialogs;
    StubCommands stubs;
    // Empty until the dialog's callback delivers an imported map.
    std::optional<QVariantMap> imported;
};

TEST_F(ConfigurationDialogTest, ExportThenImportLeavesEverySettingAsItWas) {
    await(DB::setSetting("themeMode", "dark"));
    await(DB::setSetting("locale", "de"));
    await(DB::setSetting("review_font_size", 30.0));
    await(DB::setSetting("fsrs_request_retention", 0.85));
    await(DB::setSetting("fsrs_new_cards_per_day", 25));
    await(DB::setSetting("colorful_mode", false));
    await(DB::setSetting("pinned_groups", QVariantList{"A", "B"}));
    await(DB::setSetting("sync_epoch", 7));
    await(AppSettingsService::init(true));
    // Taken after init, so any row that init itself writes is already part of the expected state.
    const QMap<QString, QString> before = storedRows();

    const QString target = home.path() + QStringLiteral("/mine.json");
    // The suggested export name is built from the clock, so it is moved to a fixed local time: 5
    // January 2026, 09:30:07 gives 20260105_093007.
    const qint64 at = QDateTime(QDate(2026, 1, 5), QTime(9, 30, 7)).toMSecsSinceEpoch();
    timers.advance(at - timers.nowMs());
    ConfigurationDialog* dialog = open();
    ASSERT_TRUE(dialog);
    // The answer has to be queued before the tap, since the action asks for the path while it
    // runs.
    dialogs.answer(target);
    tap(dialog, ConfigurationDialog::exportConfiguration);
    EXPECT_EQ(dialog->message(), "Exported successfully to:\n" + target);
    EXPECT_FALSE(dialog->messageIsError());
    EXPECT_EQ(dialogs.calls().last().suggestedName, "quibbet_config_20260105_093007.json");
    EXPECT_EQ(dialogs.calls().last().filters, (QList<FileFilter>{{"JSON", {"json"}}}));
    const QJsonObject file = QJsonDocument::fromJson(test_support::readAll(target)).object();
    EXPECT_EQ(file.value("themeMode").toString(), "dark");
    EXPECT_EQ(file.value("review_font_size").toDouble(), 30.0);
    // Sync bookkeeping stays out of the export. The full row comparison after the import therefore
    // also shows that a key absent from the file keeps its stored value.
    EXPECT_FALSE(file.contains("sync_epoch"));
    // The temporary copy is gone.
    EXPECT_TRUE(QDir::temp().entryList({"quibbet_config*"}, QDir::Dirs).isEmpty());

    // Changes some exported values, so the import has something to restore; without this the final
    // comparison would pass even if nothing were written.
    await(DB::setSetting("themeMode", "light"));
    await(DB::setSetting("review_font_size", 20.0));
    await(DB::setSetting("fsrs_new_cards_per_day", 99));
    dialogs.answer(target);
    tap(dialog, ConfigurationDialog::importConfiguration);
    EXPECT_EQ(dialog->message(), "Configuration imported successfully");
    EXPECT_EQ(storedRows(), before);
    // The running settings object must follow the import too, not just the table.
    EXPECT_EQ(AppSettings::instance().reviewFontSizeNotifier().value(), 30.0);
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->value("themeMode").toString(), "dark");
    EXPECT_EQ(imported->value("locale").toString(), "de");
}

TEST_F(ConfigurationDialogTest, AFileCannotResetSyncBookkeepingOrPlantACommand) {
    const QString piper = stubs.add(QStringLiteral("planted-piper"), {.stdoutText = "piper 1.2\n"});
    await(DB::setSetting("sync_epoch", 3));
    await(DB::setSetting("internal_uid", "u-1"));
    await(DB::setSetting("last_sync_timestamp", 1000));
    const QMap<QString, QString> before = storedRows();
    // Mixes keys an import must refuse with one unknown key it must accept, so the test can tell a
    // filtered import from one that was dropped as a whole.
    QJsonObject planted{{"sync_epoch", 0},
                        {"internal_uid", "someone"},
                        {"last_sync_timestamp", 0},
                        {"piperCommandPath", piper},
                        {"some_new_key", "kept"}};
    ConfigurationDialog* dialog = open();
    ASSERT_TRUE(dialog);
    dialogs.answer(write("planted.json", QJsonDocument(planted).toJson()));
    tap(dialog, ConfigurationDialog::importConfiguration);
    EXPECT_EQ(dialog->message(), "Configuration imported successfully");
    QMap<QString, QString> after = storedRows();
    // Taking the accepted key out leaves the rest to match the snapshot exactly. That covers the
    // three sync rows and also shows that no row was added for the command path.
    EXPECT_EQ(after.take("some_new_key"), "kept");
    EXPECT_EQ(after, before);
    EXPECT_FALSE(imported->contains("piperCommandPath"));
    // Gives a wrongly started command a moment to be recorded before the call list is checked.
    QTest::qWait(50);
    EXPECT_TRUE(stubs.calls(QStringLiteral("planted-piper")).isEmpty());
}

TEST_F(ConfigurationDialogTest, HostileFilesStoreNothing) {
    await(DB::setSetting("themeMode", "dark"));
    const QMap<QString, QString> before = storedRows();
    // Well-formed JSON of a little over 20 MB, so its size is the only ground for refusing it.
    QByteArray huge = "{\"themeMode\":\"light\",\"pad\":\"";
    huge += QByteArray(20 * 1024 * 1024, 'x');
    huge += "\"}";
    // Where a case carries a theme, it is light while the stored one is dark, so a partial import
    // would show up in the rows. A bare 42 is reported as invalid JSON, whereas an array is
    // reported as not being an object.
    const struct {
        const char* name;
        QByteArray content;
        const char* reason;  // part of the message
    } cases[] = {
        {"array", "[{\"themeMode\":\"light\"}]", "not a JSON object"},
        {"invalid JSON", "{\"themeMode\": \"light\",", "Invalid JSON"},
        {"too big", huge, "larger than 10 MB"},
        {"empty", "", "Invalid JSON"},
        {"scalar", "42", "Invalid JSON"},
    };
    ConfigurationDialog* dialog = open();
    ASSERT_TRUE(dialog);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.answer(write("bad.json", c.content));
        tap(dialog, ConfigurationDialog::importConfiguration);
        ASSERT_TRUE(dialog->message());
        EXPECT_TRUE(dialog->message()->startsWith("Import failed: ")) << dialog->message()->toStdString();
        EXPECT_TRUE(dialog->message()->contains(QLatin1String(c.reason))) << dialog->message()->toStdString();
        EXPECT_TRUE(dialog->messageIsError());
        EXPECT_EQ(storedRows(), before);
        // The dialog is opened once for the whole table, so this also covers the cases before it.
        EXPECT_FALSE(imported);
    }
}

// A value its setting would not load keeps the current one, and the message names it under
// the result; the rest of the file is imported. The listener switches are never taken.
TEST_F(ConfigurationDialogTest, ValuesASettingWouldNotLoadAreKeptAndNamed) {
    // Each content pairs one refused value with a valid theme change, so a case proves both that
    // the bad key was skipped and that the rest still went in.
    const struct {
        const char* name;
        QByteArray content;
        const char* key;  // the key whose stored row stays as it was
        const char* note;
    } cases[] = {
        {"weights", "{\"themeMode\":\"light\",\"fsrs_weights\":\"x\"}", "fsrs_weights",
         "fsrs_weights: \"x\" is not a list of valid weights; the current value was kept"},
        {"wrong type", "{\"themeMode\":\"light\",\"fsrs_new_cards_per_day\":\"many\"}",
         "fsrs_new_cards_per_day",
         "fsrs_new_cards_per_day: \"many\" is not a whole number; the current value was kept"},
        {"fraction", "{\"themeMode\":\"light\",\"tts_read_range\":1.5}", "tts_read_range",
         "tts_read_range: 1.5 is not a whole number; the current value was kept"},
        {"bool", "{\"themeMode\":\"light\",\"colorful_mode\":1}", "colorful_mode",
         "colorful_mode: 1 is not true or false; the current value was kept"},
        {"negative interval", "{\"themeMode\":\"light\",\"fsrs_maximum_interval\":-5}",
         "fsrs_maximum_interval", "fsrs_maximum_interval: -5 is not 1 to 36500; the current value was kept"},
        {"listener", "{\"themeMode\":\"light\",\"mcp_enabled\":true}", "mcp_enabled",
         "The local API and MCP switches were left as they were"},
    };
    ConfigurationDialog* dialog = open();
    ASSERT_TRUE(dialog);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case turned the theme light; going back to dark makes the change visible
        // again.
        await(DB::setSetting("themeMode", "dark"));
        // Gives the listener case a stored row that must survive the true in its file.
        await(DB::setSetting("mcp_enabled", false));
        const QString key = QLatin1String(c.key);
        const QMap<QString, QString> before = storedRows();
        dialogs.answer(write("partly.json", c.content));
        tap(dialog, ConfigurationDialog::importConfiguration);
        ASSERT_TRUE(dialog->message());
        EXPECT_EQ(*dialog->message(), "Configuration imported successfully\n" + QLatin1String(c.note));
        EXPECT_FALSE(dialog->messageIsError());
        EXPECT_EQ(storedRows().value("themeMode"), DB::encodeSettingValue(QStringLiteral("light")));
        const QMap<QString, QString> after = storedRows();
        // Presence is compared as well as value, because looking up a missing key yields an empty
        // string and would hide a row that was added or removed.
        EXPECT_EQ(after.contains(key), before.contains(key));
        EXPECT_EQ(after.value(key), before.value(key));
    }
}

TEST_F(ConfigurationDialogTest, CancelledDialogsShowNoMessage) {
    ConfigurationDialog* dialog = open();
    ASSERT_TRUE(dialog);
    for (auto action : {ConfigurationDialog::importConfiguration, ConfigurationDialog::exportConfiguration}) {
        dialogs.cancel();
        // Clicks directly instead of using tap, which fails unless the action reports that it
        // finished. A short fixed wait stands in for that signal.
        QTest::mouseClick(dialog->row(action), Qt::LeftButton);
        QTest::qWait(100);
        EXPECT_FALSE(dialog->message());
        EXPECT_FALSE(dialog->messageStrip()->isVisible());
    }
    // One call per action shows that both clicks really reached a file dialog; without it, the
    // missing messages would prove little.
    EXPECT_EQ(dialogs.calls().size(), 2);
}

TEST_F(ConfigurationDialogTest, CleanUpReportsTheFreedMegabytes) {
    // A megabyte is 1,048,576 bytes here: 1,572,864 bytes give 1.5, and 1,234,567 bytes give
    // 1.177, shown as 1.18. A whole number keeps one decimal, as in 0.0.
    EXPECT_EQ(ConfigurationDialog::cleanupText(0), "Cleanup complete, freed 0.0 MB");
    EXPECT_EQ(ConfigurationDialog::cleanupText(1572864), "Cleanup complete, freed 1.5 MB");
    EXPECT_EQ(ConfigurationDialog::cleanupText(1234567), "Cleanup complete, freed 1.18 MB");
    const FlashCard used = storeCard("[media:image:used.png]", "b");
    // Made by the same helper and so just as old as the orphans; only the card's reference to it
    // keeps it from being deleted.
    const QString kept = orphan("used.png", 1000);
    ConfigurationDialog* dialog = open();
    ASSERT_TRUE(dialog);
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {{0, "Cleanup complete, freed 0.0 MB"},
                 {1572864, "Cleanup complete, freed 1.5 MB"},
                 {1234567, "Cleanup complete, freed 1.18 MB"}};
    for (const auto& c : cases) {
        // The zero case plants no file and leaves the path empty. Each later orphan is gone after
        // its own pass, so the reported size is that of one file.
        const QString path = c.bytes ? orphan(QStringLiteral("orphan%1.png").arg(c.bytes), c.bytes) : QString();
        tap(dialog, ConfigurationDialog::cleanInvalidMedia);
        EXPECT_EQ(dialog->message(), c.text);
        EXPECT_FALSE(dialog->messageIsError());
        if (!path.isEmpty()) EXPECT_FALSE(QFile::exists(path));
        EXPECT_TRUE(QFile::exists(kept));
        // The clean-up must give the lock back after each run, or the next case would be refused.
        EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);
    }
}

TEST_F(ConfigurationDialogTest, CleanUpWhileASyncHoldsTheLockDeletesNothing) {
    const QString path = orphan("orphan.png", 4096);
    // Plays the part of a running sync. The orphan above is old and unreferenced, so the lock is
    // what saves it.
    TaskLock held = SyncService::instance().tryAcquireLock(TaskLockState::syncing);
    ASSERT_TRUE(held);
    ConfigurationDialog* dialog = open();
    ASSERT_TRUE(dialog);
    tap(dialog, ConfigurationDialog::cleanInvalidMedia);
    EXPECT_EQ(dialog->message(), AppLocalizations::of().subSyncingWait());
    EXPECT_TRUE(dialog->messageIsError());
    EXPECT_TRUE(QFile::exists(path));
    // The refused clean-up must not release a lock it does not own.
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::syncing);
    held.release();
}

TEST_F(ConfigurationDialogTest, ShrinkShowsASpinnerThenItsMessage) {
    storeCard("a", "b");
    ConfigurationDialog* dialog = open();
    ASSERT_TRUE(dialog);
    QSignalSpy finished(dialog, &ConfigurationDialog::actionFinished);
    QTest::mouseClick(dialog->row(ConfigurationDialog::optimizeDatabase), Qt::LeftButton);
    // Checked straight after the click, before waiting for the result, because the spinner is gone
    // once the work is done.
    ASSERT_TRUE(dialog->spinner());
    // The configuration dialog and the spinner on top of it.
    EXPECT_EQ(host->dialogCount(), 2);
    // Neither Escape nor a click beside it ends the spinner.
    QTest::keyClick(host->topPanel(), Qt::Key_Escape);
    EXPECT_EQ(host->dialogCount(), 2);
    ASSERT_TRUE(finished.count() > 0 || finished.wait(30000));
    EXPECT_EQ(dialog->message(), "Maintenance complete, database optimized");
    // The spinner may close a little after the finished signal, so its removal is waited for.
    EXPECT_TRUE(waitFor([&] { return host->dialogCount() == 1; }));
    EXPECT_FALSE(dialog->spinner());
}

// A message does not restart the countdown of the one before it. The first message appears at 0 ms
// and the second at 2000 ms; at 2999 ms text still shows, and at 3000 ms the first timer clears
// it, though the second message is just 1000 ms old.
TEST_F(ConfigurationDialogTest, EachMessageTimerClearsWhateverShows) {
    ConfigurationDialog* dialog = open();
    ASSERT_TRUE(dialog);
    tap(dialog, ConfigurationDialog::cleanInvalidMedia);
    EXPECT_TRUE(dialog->messageStrip()->isVisible());
    timers.advance(2000);
    TaskLock held = SyncService::instance().tryAcquireLock(TaskLockState::syncing);
    tap(dialog, ConfigurationDialog::cleanInvalidMedia);
    EXPECT_EQ(dialog->message(), AppLocalizations::of().subSyncingWait());
    timers.advance(999);
    EXPECT_TRUE(dialog->message());
    timers.advance(1);
    EXPECT_FALSE(dialog->message());
    EXPECT_FALSE(dialog->messageStrip()->isVisible());
    held.release();
}

TEST_F(ConfigurationDialogTest, AMessageNeverCoversTheFirstHeading) {
    // A wide and a narrow window, since the layout may differ between them.
    for (QSize size : {QSize(1280, 800), QSize(420, 700)}) {
        window->resize(size);
        ConfigurationDialog* dialog = open();
        ASSERT_TRUE(dialog);
        QLabel* heading = nullptr;
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->text() == AppLocalizations::of().configuration()) heading = label;
        }
        ASSERT_TRUE(heading);
        // Maps a widget's rectangle into dialog coordinates, so the strip and the heading can be
        // compared even if their parents differ.
        auto inDialog = [dialog](QWidget* w) { return QRect(w->mapTo(dialog, QPoint(0, 0)), w->size()); };
        const QRect before = inDialog(heading);
        tap(dialog, ConfigurationDialog::cleanInvalidMedia);
        // Waits until the heading has moved down, not just until the strip is visible; measuring
        // earlier could catch the layout halfway.
        ASSERT_TRUE(waitFor(
            [&] { return dialog->messageStrip()->isVisible() && inDialog(heading).top() > before.top(); }));
        const QRect strip = inDialog(dialog->messageStrip());
        EXPECT_FALSE(strip.intersects(inDialog(heading))) << size.width();
        EXPECT_GE(inDialog(heading).top(), strip.bottom()) << size.width();
        // Closes this dialog and carries out pending deletions, so the next size starts with a new
        // one.
        host->dismissTop();
        flushDeletes();
    }
}

// Saves pictures of the success, error and spinner states for each look. The images are not
// compared with anything here; the test fails only when a dialog or an action does not get
// through.
TEST_F(ConfigurationDialogTest, Screenshots) {
    const Shot shots[] = {
        {"light_wide", false, {1280, 800}, "en"},
        {"dark_narrow", true, {500, 760}, "en"},
        {"ar", false, {1024, 720}, "ar"},
    };
    for (const Shot& shot : shots) {
        applyShot(shot);
        const QString name = QString::fromLatin1(shot.name);
        ConfigurationDialog* dialog = open();
        ASSERT_TRUE(dialog);
        tap(dialog, ConfigurationDialog::cleanInvalidMedia);
        QCoreApplication::processEvents();
        saveScreenshot(window.get(), QStringLiteral("configuration_success_") + name);
        // Valid JSON but not an object, which is enough to bring up the error message.
        dialogs.answer(write("bad.json", "[1]"));
        tap(dialog, ConfigurationDialog::importConfiguration);
        QCoreApplication::processEvents();
        saveScreenshot(window.get(), QStringLiteral("configuration_error_") + name);
        // Clicked without tap, which would return only after the action had finished, too late to
        // picture the spinner.
        QTest::mouseClick(dialog->row(ConfigurationDialog::optimizeDatabase), Qt::LeftButton);
        saveScreenshot(window.get(), QStringLiteral("configuration_spinner_") + name);
        QSignalSpy finished(dialog, &ConfigurationDialog::actionFinished);
        ASSERT_TRUE(finished.wait(30000));
        // The spinner has to be gone first, or dismissing the top would hit it instead of the
        // configuration dialog.
        ASSERT_TRUE(waitFor([&] { return host->dialogCount() == 1; }));
        host->dismissTop();
        flushDeletes();
    }
    // Goes back to a plain English look, so the Arabic one from the last shot does not stay in
    // force.
    applyShot({"", false, {1024, 720}, "en"});
}

}  // namespace
