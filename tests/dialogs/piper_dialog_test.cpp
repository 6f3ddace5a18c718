/*
 * Drives the Piper settings dialog over a real settings database, stub commands and temporary
 * model folders. A test opens the dialog, fills its fields and presses a button, then compares
 * what the callback received, which rows the settings table holds and what TTSService keeps in its
 * static fields. Saving and rescanning end asynchronously, so press waits for the dialog's signal,
 * or for its destruction, before results are read. The database and TTSService are shared by the
 * whole process, so the fixture sets them up and clears them around each test.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "dialogs/fsrs_settings_dialog.h"
#include "dialogs/piper_dialog.h"
#include "l10n/localization_scope.h"
#include "services/tts_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/fake_file_dialogs.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/stub_commands.h"
#include "support/widget_fixture.h"

namespace {

using test_support::await;

// A failed open ends only this helper, because a fatal assertion returns from the function it
// stands in; the caller carries on. The file is flushed and closed when it goes out of scope, so
// the content is on disk on return.
void writeFile(const QString& path, const QByteArray& content = "model") {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

class PiperDialogTest : public WidgetTest {
public:
    void SetUp() override {
        WidgetTest::SetUp();
        TTSService::resetForTesting();
        await(DatabaseService::init(QStringLiteral("00000000")));
        // A piper installed on the machine must not answer in place of the stub, or the refusal
        // tests would depend on where they run.
        stubs.hideSystemCommands();
        piper = stubs.add(QStringLiteral("piper"), {.stdoutText = "1.2.0\n"});
        stubs.add(QStringLiteral("espeak"), {});
        models = models_.path();
        // Two models lie directly in the folder, one with its extension in capitals. The text file
        // and the model under sub are there to be left out of the list.
        writeFile(models + "/Voice.ONNX");
        writeFile(models + "/a.onnx");
        writeFile(models + "/a.onnx.json", R"({"speaker_id_map": {"x": 0, "y": 1, "z": 2}})");
        writeFile(models + "/notes.txt");
        ASSERT_TRUE(QDir(models).mkdir("sub"));
        writeFile(models + "/sub/b.onnx");
        emptyDir = empty_.path();
    }
    void TearDown() override {
        // The window goes first and its deferred deletions are run, so that no dialog is alive
        // when the database closes.
        window.reset();
        flushDeletes();
        await(DatabaseService::close());
        TTSService::resetForTesting();
        WidgetTest::TearDown();
    }

    // An argument left out stands for a path that was not configured. The callback counts its
    // calls and keeps the last arguments; the count runs on through a test, so a second accepted
    // save gives 2. It captures the fixture, which outlives the dialog because TearDown destroys
    // the window.
    PiperDialog* open(std::optional<QString> command = std::nullopt, std::optional<QString> dir = std::nullopt) {
        showPiperDialog(window.get(), std::move(command), std::move(dir),
                        [this](const QString& c, const std::optional<QString>& d) {
                            ++saved;
                            savedCommand = c;
                            savedDir = d;
                        });
        QCoreApplication::processEvents();
        return dialog();
    }
    // Looks the dialog up afresh on each call, so a null result after a save means that the save
    // was accepted and closed it.
    PiperDialog* dialog() const {
        QWidget* panel = host->topPanel();
        return panel ? panel->findChild<PiperDialog*>() : nullptr;
    }
    // Clicks a button and waits until its save or rescan ended.
    void press(QPushButton* button) {
        PiperDialog* d = dialog();
        bool ended = false;
        QObject::connect(d, &PiperDialog::actionEnded, [&ended] { ended = true; });
        // An accepted save destroys the dialog, which turns the guard null, so either event ends
        // the wait. The 20 s limit leaves room for the hanging command, which is given at least 9
        // s before it is refused.
        QPointer<PiperDialog> guard(d);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended || !guard; }, 20000));
        flushDeletes();
    }
    // Needs an open dialog. Both fields are overwritten, so the values the dialog was opened with
    // play no part in what is saved.
    void save(const QString& command, const QString& dir) {
        dialog()->commandField()->setText(command);
        dialog()->directoryField()->setText(dir);
        press(dialog()->saveButton());
    }
    // An empty result stands for a closed dialog as well as for one without a message.
    QString error() const { return dialog() && dialog()->errorMessage() ? *dialog()->errorMessage() : QString(); }
    // Reads the rows straight from the database, past the dialog and TTSService. A missing key
    // means that nothing was stored, which is different from a key stored with an empty value.
    QMap<QString, QString> table() {
        return await(DatabaseService::run([](SqliteDatabase& db) {
            QMap<QString, QString> rows;
            SqliteStatement select(db, QStringLiteral("SELECT key, value FROM settings WHERE key LIKE 'piper%'"));
            while (select.step()) rows.insert(select.text(0), select.text(1));
            return rows;
        }));
    }
    // The list is filled asynchronously. An empty folder looks the same as one still being read,
    // so use this only where models are expected; otherwise it waits the full 5 s and returns
    // false.
    bool waitForModels() {
        return QTest::qWaitFor([this] { return dialog() && !dialog()->shownModels().isEmpty(); }, 5000);
    }

    StubCommands stubs;
    QString piper;
    // These two objects own the folders and delete them with the fixture; models and emptyDir only
    // hold their paths.
    QTemporaryDir models_;
    QTemporaryDir empty_;
    QString models;
    QString emptyDir;
    int saved = 0;
    QString savedCommand;
    std::optional<QString> savedDir;
};

TEST_F(PiperDialogTest, ListsModelsDirectlyInsideSortedByCodeUnit) {
    // By code unit "V" (86) comes before "a" (97). A sort that ignored case would put a.onnx
    // first.
    EXPECT_EQ(await(PiperDialog::listPiperModels(models)), (QStringList{"Voice.ONNX", "a.onnx"}));
    EXPECT_TRUE(await(PiperDialog::listPiperModels(models + "/missing")).isEmpty());
    EXPECT_TRUE(await(PiperDialog::listPiperModels(emptyDir)).isEmpty());
    // Links are followed.
    ASSERT_TRUE(QFile::link(models + "/a.onnx", emptyDir + "/linked.onnx"));
    EXPECT_EQ(await(PiperDialog::listPiperModels(emptyDir)), QStringList{"linked.onnx"});

    PiperDialog* d = open(QStringLiteral("piper"), models);
    EXPECT_EQ(d->commandField()->text(), "piper");
    ASSERT_TRUE(waitForModels());
    EXPECT_EQ(d->shownModels(), (QStringList{"Voice.ONNX", "a.onnx"}));
    EXPECT_LE(d->modelList()->height(), PiperDialog::kModelListMaxHeight);
    EXPECT_NE(d->rescanButton(), nullptr);
}

TEST_F(PiperDialogTest, ModelRowFollowsTheDirectoryAtTheLastRebuild) {
    FakeFileDialogs files;
    // Without a configured directory there is no model row at all, so both accessors give null
    // rather than an empty list.
    PiperDialog* d = open();
    EXPECT_EQ(d->modelList(), nullptr);
    EXPECT_EQ(d->rescanButton(), nullptr);
    // Typing alone does not rebuild.
    d->directoryField()->setText(models);
    QCoreApplication::processEvents();
    EXPECT_EQ(d->modelList(), nullptr);

    // Browse starts at the field's directory and rebuilds with the choice.
    files.answer(models);
    QTest::mouseClick(d->directoryBrowseButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForModels());
    ASSERT_EQ(files.calls().size(), 1);
    EXPECT_TRUE(files.calls()[0].directory);
    EXPECT_EQ(files.calls()[0].startDirectory, models);

    // A directory that does not exist shows "No .onnx found".
    files.answer(models + "/missing");
    QTest::mouseClick(d->directoryBrowseButton(), Qt::LeftButton);
    // No model will turn up here, so waitForModels could only time out; a fixed pause gives the
    // rebuild its time instead.
    QTest::qWait(50);
    ASSERT_NE(d->modelList(), nullptr);
    EXPECT_TRUE(d->shownModels().isEmpty());
    EXPECT_EQ(d->modelList()->findChild<QLabel*>("noModels")->text(), "No .onnx found");

    // Browse for the command: a file without a type filter; a cancel changes nothing.
    files.answer("/opt/piper/piper");
    QTest::mouseClick(d->commandBrowseButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(d->commandField()->text(), "/opt/piper/piper");
    EXPECT_FALSE(files.calls().last().directory);
    EXPECT_TRUE(files.calls().last().filters.isEmpty());
    files.cancel();
    QTest::mouseClick(d->commandBrowseButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(d->commandField()->text(), "/opt/piper/piper");
}

TEST_F(PiperDialogTest, SaveStoresBothPathsAfterTheCheck) {
    open();
    // The blanks around the path must be gone in the callback, in the table and in TTSService
    // alike.
    save(QStringLiteral("  ") + piper + QStringLiteral("  "), models);
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(savedCommand, piper);
    EXPECT_EQ(savedDir, models);
    EXPECT_EQ(table(), (QMap<QString, QString>{{"piperCommandPath", piper}, {"piperModelDir", models}}));
    EXPECT_EQ(TTSService::piperCommandPath, piper);
    EXPECT_EQ(TTSService::piperModelDir, models);
    EXPECT_EQ(stubs.calls("piper").first().args, QStringList{"--version"});

    // A bare name is found on the search path.
    open();
    save(QStringLiteral("piper"), models);
    EXPECT_EQ(saved, 2);
    // The name is stored as typed, not as the path at which it was found.
    EXPECT_EQ(table().value("piperCommandPath"), "piper");
}

TEST_F(PiperDialogTest, RefusedCommandsStoreNothing) {
    struct Case {
        const char* name;
        StubCommands::Options stub;
        QString directory;  // "models", "empty", "" or a path
        QString message;
    };
    // Rows with a failing command name a good folder and rows with a bad folder use a working
    // command, so each message has one cause. Error output is trimmed, so "  boom\n" becomes
    // "boom"; 100000 characters are cut to 400 and an ellipsis; markup stays literal text. An exit
    // code of 0 is not enough without output, and output is not enough with an exit code of 1.
    const Case cases[] = {
        {"exit 0 without output", {}, "models", "Piper not found"},
        {"blank output", {.stdoutText = "  \n"}, "models", "Piper not found"},
        {"exit 1 with stderr", {.stdoutText = "1.2.0", .stderrText = "  boom\n", .exitCode = 1}, "models", "boom"},
        {"exit 1 without stderr", {.exitCode = 1}, "models", "Piper not found"},
        {"pages of stderr", {.stderrText = QByteArray(100000, 'e'), .exitCode = 2}, "models",
         QString(400, QLatin1Char('e')) + QStringLiteral("…")},
        {"markup on stderr", {.stderrText = "<img src=x>", .exitCode = 1}, "models", "<img src=x>"},
        {"no directory", {.stdoutText = "1.2.0"}, "", "No .onnx found"},
        {"no models", {.stdoutText = "1.2.0"}, "empty", "No .onnx found"},
        {"missing directory", {.stdoutText = "1.2.0"}, "missing", "No .onnx found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stubs.add(QStringLiteral("piper"), c.stub);
        // A key other than the three named ones, here the empty one, gives a null string and so a
        // blank directory field.
        const QString dir = c.directory == "models" ? models
                            : c.directory == "empty" ? emptyDir
                            : c.directory == "missing" ? models + "/missing"
                                                       : QString();
        open();
        save(QStringLiteral("piper"), dir);
        ASSERT_NE(dialog(), nullptr);
        EXPECT_EQ(error(), c.message);
        EXPECT_TRUE(dialog()->errorStrip()->isVisible());
        EXPECT_EQ(saved, 0);
        EXPECT_TRUE(table().isEmpty());
        // A refused save leaves the dialog open, so it is closed by hand to give the next row a
        // fresh one.
        host->dismissTop();
        flushDeletes();
    }
    // A command that cannot be started.
    stubs.remove(QStringLiteral("piper"));
    open();
    save(QStringLiteral("piper"), models);
    EXPECT_EQ(error(), "Piper not found");
    save(QStringLiteral("/nonexistent/piper"), models);
    EXPECT_EQ(error(), "Piper not found");
    EXPECT_TRUE(table().isEmpty());
}

TEST_F(PiperDialogTest, AHangingCommandIsRefusedAtTheTimeOut) {
    // The stub supplies a good version but does not exit for 60 s, so output alone must not pass
    // the check. The wait in press caps the test at 20 s, well before the stub would end by
    // itself.
    stubs.add(QStringLiteral("piper"), {.stdoutText = "1.2.0", .extraScript = QStringLiteral("sleep 60\n")});
    open();
    QElapsedTimer clock;
    clock.start();
    save(QStringLiteral("piper"), models);
    EXPECT_GE(clock.elapsed(), 9000);
    EXPECT_EQ(error(), "Piper not found");
    EXPECT_TRUE(table().isEmpty());
}

TEST_F(PiperDialogTest, EmptyFieldsStoreNone) {
    open(piper, models);
    save(QString(), models);
    EXPECT_EQ(saved, 1);
    EXPECT_TRUE(stubs.calls("piper").isEmpty()) << "an empty command is not run";
    EXPECT_EQ(savedCommand, "");
    EXPECT_EQ(table(), (QMap<QString, QString>{{"piperCommandPath", ""}, {"piperModelDir", models}}));

    // Both values are set beforehand so that the last two checks see them cleared, not merely
    // never set.
    TTSService::setPiperConfig(piper, models);
    open(piper, models);
    // Fields with only blanks count as empty. The callback then gets no directory at all, while
    // the table keeps both keys with empty values.
    save(QStringLiteral("   "), QStringLiteral(" "));
    EXPECT_EQ(saved, 2);
    EXPECT_EQ(savedDir, std::nullopt);
    EXPECT_EQ(table(), (QMap<QString, QString>{{"piperCommandPath", ""}, {"piperModelDir", ""}}));
    EXPECT_FALSE(TTSService::piperCommandPath.has_value());
    EXPECT_FALSE(TTSService::piperModelDir.has_value());
}

TEST_F(PiperDialogTest, RescanStoresWithoutCheckAndReportsTheVoices) {
    stubs.add(QStringLiteral("piper"), {.exitCode = 1});  // a broken command is not tested
    PiperDialog* d = open(QStringLiteral("piper"), models);
    ASSERT_NE(d->rescanButton(), nullptr);
    press(d->rescanButton());
    ASSERT_EQ(dialog(), d);
    // The config of a.onnx names three speakers and Voice.ONNX, which has no config, counts as one
    // voice: 3 + 1 = 4.
    EXPECT_EQ(d->successMessage(), QStringLiteral("Found 4 voices"));
    EXPECT_TRUE(d->successStrip()->isVisible());
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(table(), (QMap<QString, QString>{{"piperCommandPath", "piper"}, {"piperModelDir", models}}));
    ASSERT_TRUE(waitForModels());
}

TEST_F(PiperDialogTest, MessagesClearAfterThreeSecondsAndDieWithTheDialog) {
    // Must exist before the save that starts the message's timer, so that the three seconds pass
    // only through advance.
    ManualTimers timers;
    PiperDialog* d = open();
    save(QStringLiteral("piper"), QString());
    ASSERT_EQ(error(), "No .onnx found");
    timers.advance(2999);
    EXPECT_TRUE(d->errorStrip()->isVisible());
    timers.advance(1);
    EXPECT_FALSE(d->errorMessage().has_value());
    EXPECT_FALSE(d->errorStrip()->isVisible());

    save(QStringLiteral("piper"), QString());
    // A timer has to be pending before the dialog closes, or the empty list afterwards would prove
    // nothing.
    ASSERT_FALSE(timers.pendingMs().isEmpty());
    host->dismissTop();
    flushDeletes();
    EXPECT_EQ(dialog(), nullptr);
    EXPECT_TRUE(timers.pendingMs().isEmpty()) << "nothing left that touches the closed dialog";
    timers.advance(5000);
}

TEST_F(PiperDialogTest, MessagesNeverCoverTheFirstHeading) {
    stubs.add(QStringLiteral("piper"), {.exitCode = 1});
    PiperDialog* d = open(QStringLiteral("piper"), models);
    QLabel* heading = nullptr;
    for (QLabel* label : d->findChildren<QLabel*>()) {
        if (label->text() == AppLocalizations::of().piperCommandPath()) heading = label;
    }
    ASSERT_TRUE(heading);
    // Gives a widget's rectangle in the dialog's coordinates, so that widgets with different
    // parents can be compared. The widget must be a descendant of the dialog.
    auto inDialog = [d](QWidget* w) { return QRect(w->mapTo(d, QPoint(0, 0)), w->size()); };
    ASSERT_TRUE(waitForModels());
    // Rescan succeeds even with the broken command, and the save after it fails, which puts both
    // messages up together.
    press(d->rescanButton());
    save(QStringLiteral("piper"), emptyDir);  // an error over the success
    ASSERT_TRUE(d->errorStrip()->isVisible());
    ASSERT_TRUE(d->successStrip()->isVisible());
    // The layout may still be settling when the save ends, so the position is polled. From top to
    // bottom the order must be error, success, heading.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return inDialog(heading).top() > inDialog(d->successStrip()).bottom(); }));
    EXPECT_FALSE(inDialog(d->errorStrip()).intersects(inDialog(d->successStrip())));
    EXPECT_LT(inDialog(d->errorStrip()).bottom(), inDialog(d->successStrip()).top());
    saveScreenshot(window.get(), QStringLiteral("piper_two_messages"));
}

TEST_F(PiperDialogTest, Screenshots) {
    forEachDialogLook([&](const QString& look) {
        PiperDialog* d = open(QStringLiteral("piper"), models);
        ASSERT_TRUE(waitForModels());
        save(QStringLiteral("piper"), emptyDir);
        ASSERT_NE(dialog(), nullptr);
        // The save left the empty folder in the field, and a rescan works on the field's text;
        // without this line the picture would show no models.
        d->directoryField()->setText(models);
        press(d->rescanButton());
        ASSERT_TRUE(waitForModels());
        saveScreenshot(window.get(), QStringLiteral("piper_") + look);
        host->dismissTop();
        flushDeletes();
    });
}

}  // namespace
