/*
 * Checks the file-dialog layer at three levels: the awaitable that turns a dialog's end into a
 * result, the Qt-backed dialogs, and the fake that stands in for them. Tests of real dialogs start
 * a task, let the event loop run until a visible QFileDialog appears among the top-level widgets,
 * act on it, then await the task for the chosen path or nullopt. The fake is reached through
 * FileDialogs::instance() and serves only while its object is in scope, so those tests confine it
 * to a block.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QHeaderView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <QPointer>
#include <QTimer>

#include "support/async.h"
#include "support/fake_file_dialogs.h"
#include "support/screenshot.h"
#include "support/widget_fixture.h"
#include "widgets/app_theme.h"
#include "widgets/file_dialogs.h"

using test_support::await;

namespace {

class FileDialogsTest : public WidgetTest {};

TEST_F(FileDialogsTest, AwaitingADialogGivesItsResultAndEndsWhenItIsDestroyed) {
    const std::pair<const char*, std::function<void(QDialog*)>> ends[] = {
        {"accepted", [](QDialog* d) { d->accept(); }},
        {"rejected", [](QDialog* d) { d->reject(); }},
        {"destroyed", [](QDialog* d) { delete d; }},
    };
    // Matched to ends by index. A dialog deleted without ever finishing must still end the wait,
    // and it counts as Rejected.
    const int expected[] = {QDialog::Accepted, QDialog::Rejected, QDialog::Rejected};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(ends[i].first);
        auto* dialog = new QDialog(window.get());
        // Becomes null when the dialog is deleted, so the cleanup below deletes it after accept or
        // reject and does nothing in the destroyed case.
        QPointer<QDialog> guard(dialog);
        dialog->open();
        // A zero timer fires only once the event loop runs, which happens inside await, so the
        // wait is already in place when the dialog ends.
        QTimer::singleShot(0, window.get(), [dialog, end = ends[i].second] { end(dialog); });
        EXPECT_EQ(await(awaitDialogFinished(dialog), 5000), expected[i]);
        delete guard.data();
    }
}

TEST_F(FileDialogsTest, QtsOwnDialogTakesTheProgramsPaletteAndReadableColumns) {
    for (bool dark : {false, true}) {
        AppTheme::apply(dark);
        QtFileDialogs dialogs;
        auto task = dialogs.openFile(QStringLiteral("Open a deck"), {{QStringLiteral("Decks"), {QStringLiteral("csv")}}});
        QFileDialog* dialog = nullptr;
        // ASSERT rather than EXPECT, because everything after this dereferences the dialog.
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* d = qobject_cast<QFileDialog*>(top); d && d->isVisible()) dialog = d;
            }
            return dialog != nullptr;
        }));
        const ColorRoles& roles = AppTheme::current();
        EXPECT_EQ(dialog->palette().color(QPalette::Window), roles.surface);
        // Window comes from the theme's surface role, while Base has to match the application
        // palette.
        EXPECT_EQ(dialog->palette().color(QPalette::Base), QApplication::palette().color(QPalette::Base));
        EXPECT_GE(dialog->width(), 880);
        // The disabled "Open" (nothing chosen yet) reads on its disabled fill.
        const QPalette& p = dialog->palette();
        // The button colour is laid over the surface first, so contrast is measured against the
        // fill as it appears on screen.
        const QColor fill = AppTheme::over(p.color(QPalette::Disabled, QPalette::Button), roles.surface);
        EXPECT_GE(AppTheme::contrast(p.color(QPalette::Disabled, QPalette::ButtonText), fill), AppTheme::kLargeContrast);
        // The name column stretches; the others fit their contents.
        auto* tree = dialog->findChild<QTreeView*>();
        ASSERT_TRUE(tree);
        EXPECT_EQ(tree->header()->sectionResizeMode(0), QHeaderView::Stretch);
        EXPECT_EQ(tree->header()->sectionResizeMode(3), QHeaderView::ResizeToContents);
        saveScreenshot(dialog, dark ? QStringLiteral("file_dialog_dark") : QStringLiteral("file_dialog_light"));
        // Rejecting lets the pending task finish, and a dismissed dialog yields nullopt. This also
        // closes the light dialog before the dark pass searches for one.
        dialog->reject();
        EXPECT_EQ(await(std::move(task), 5000), std::nullopt);
    }
}

TEST_F(FileDialogsTest, FakeAnswersInOrderThenCancelsAndRecordsEveryCall) {
    const QList<FileFilter> audio{{QStringLiteral("Audio"), {QStringLiteral("mp3"), QStringLiteral("wav")}}};
    EXPECT_EQ(audio[0].nameFilter(), QStringLiteral("Audio (*.mp3 *.wav)"));
    // An empty extension list becomes the catch-all pattern (*).
    EXPECT_EQ((FileFilter{QStringLiteral("All"), {}}).nameFilter(), QStringLiteral("All (*)"));
    {
        FakeFileDialogs fake;
        EXPECT_EQ(&FileDialogs::instance(), &fake);
        // Replies are used up in call order, whichever method asks: the open takes the path, the
        // save takes the cancel, and the third call finds the queue empty.
        fake.answer(QStringLiteral("/tmp/a.mp3"));
        fake.cancel();
        FileDialogs& dialogs = FileDialogs::instance();
        EXPECT_EQ(await(dialogs.openFile(QStringLiteral("Pick"), audio)), QStringLiteral("/tmp/a.mp3"));
        EXPECT_EQ(await(dialogs.saveFile(QStringLiteral("Save"), QStringLiteral("x.csv"), {})), std::nullopt);
        EXPECT_EQ(await(dialogs.openFile(QStringLiteral("Again"), {})), std::nullopt);  // nothing queued
        ASSERT_EQ(fake.calls().size(), 3);
        EXPECT_FALSE(fake.calls()[0].save);
        EXPECT_EQ(fake.calls()[0].filters, audio);
        EXPECT_TRUE(fake.calls()[1].save);
        EXPECT_EQ(fake.calls()[1].title, QStringLiteral("Save"));
        EXPECT_EQ(fake.calls()[1].suggestedName, QStringLiteral("x.csv"));
    }
    // With the fake out of scope, instance() gives the Qt implementation again.
    EXPECT_NE(dynamic_cast<QtFileDialogs*>(&FileDialogs::instance()), nullptr);
}

// A name typed without an extension is saved under the first file type's; one with any
// extension is left as typed.
TEST_F(FileDialogsTest, SaveDialogAddsTheFirstTypesExtension) {
    QTemporaryDir dir;
    // With zip as the first type, "backup" gains .zip, but "notes.txt" keeps its own extension
    // even though it doesn't match the filter.
    const std::pair<const char*, const char*> names[] = {{"backup", "backup.zip"}, {"notes.txt", "notes.txt"}};
    for (const auto& [typed, saved] : names) {
        SCOPED_TRACE(typed);
        QtFileDialogs dialogs;
        auto task = dialogs.saveFile(QStringLiteral("Save"), QStringLiteral("x.zip"),
                                     {{QStringLiteral("ZIP Archive"), {QStringLiteral("zip")}}});
        QFileDialog* dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (auto* d = qobject_cast<QFileDialog*>(top); d && d->isVisible()) dialog = d;
            }
            return dialog != nullptr;
        }));
        EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("zip"));
        dialog->setDirectory(dir.path());
        // Replaces the suggested x.zip, as if the user had typed over it.
        dialog->selectFile(QString::fromLatin1(typed));
        // QFileDialog declares accept() protected, so the slot is invoked by name through the
        // meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
        EXPECT_EQ(await(std::move(task), 5000), dir.path() + QLatin1Char('/') + QString::fromLatin1(saved));
        flushDeletes();
    }
}

TEST_F(FileDialogsTest, ChooseDirectoryShowsDirectoriesFromTheStart) {
    QTemporaryDir start;
    {
        FakeFileDialogs fake;
        fake.answer(start.path());
        EXPECT_EQ(await(FileDialogs::instance().chooseDirectory(QStringLiteral("Models"), QStringLiteral("/x"))),
                  start.path());
        ASSERT_EQ(fake.calls().size(), 1);
        EXPECT_TRUE(fake.calls()[0].directory);
        EXPECT_EQ(fake.calls()[0].startDirectory, QStringLiteral("/x"));
    }
    // Starts as a mode other than the expected Directory, so the final check passes only if the
    // timer callback found a dialog.
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    QString shown;
    // Scheduled before the call because await holds this function until the dialog closes. The
    // callback runs inside that wait, which keeps the locals it captures by reference alive.
    QTimer::singleShot(50, window.get(), [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog || !dialog->isVisible()) continue;
            mode = dialog->fileMode();
            shown = dialog->directory().absolutePath();
            dialog->reject();
        }
    });
    EXPECT_EQ(await(FileDialogs::instance().chooseDirectory(QStringLiteral("Models"), start.path()), 10000),
              std::nullopt);
    EXPECT_EQ(mode, QFileDialog::Directory);
    EXPECT_EQ(shown, start.path());
}

}  // namespace
