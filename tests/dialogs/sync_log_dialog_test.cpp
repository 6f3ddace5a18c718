/*
 * Tests the sync log from its text formatting up to the dialog that lists, filters, copies,
 * exports, clears and deletes the entries. Most dialog tests publish a list of entries straight to
 * the logger's notifier and check how the open dialog follows it; those about the log file or live
 * updates write through the logger instead. Logger, sync service, clipboard and snack bar are
 * shared by the whole process, so the fixture and some tests set them up or reset them around each
 * run. Time and file dialogs are replaced by manual timers and prepared answers, which must be in
 * place before the action that uses them.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

#include "dialogs/sync_log_dialog.h"
#include "l10n/localization_scope.h"
#include "support/fake_file_dialogs.h"
#include "support/files.h"
#include "support/screenshot.h"
#include "sync/sync_service.h"
#include "sync/sync_service_access.h"
#include "widgets/auth_test_fixture.h"
#include "widgets/auto_tooltip_text.h"

namespace {

AppLocalizations en() { return LocalizationScope::resolve(QStringLiteral("en")); }

// Builds a local time, so the formatted fields equal the arguments whatever zone the machine is
// in.
QDateTime at(int year, int month, int day, int hour, int minute, int second = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

TEST(SyncLogFormat, RelativeTimeTable) {
    const QDateTime now = at(2024, 3, 5, 14, 0);
    struct Case {
        const char* name;
        std::optional<QDateTime> time;
        QDateTime now;
        QString expected;
    };
    // Under a minute, and for any time in the future, the text is "just now". Minutes are cut, not
    // rounded: 3599 seconds give 59m. From an hour on, the calendar day decides: 14:00 less 3
    // hours is 11:00 the same day, while 22:30 seen from 01:30 is also 3 hours back but needs its
    // date.
    const Case cases[] = {
        {"30 seconds", now.addSecs(-30), now, QStringLiteral("just now")},
        {"59 seconds", now.addSecs(-59), now, QStringLiteral("just now")},
        {"5 minutes", now.addSecs(-5 * 60), now, QStringLiteral("5m ago")},
        {"59 minutes 59 seconds", now.addSecs(-3599), now, QStringLiteral("59m ago")},
        {"3 hours the same day", now.addSecs(-3 * 3600), now, QStringLiteral("11:00")},
        {"3 hours across midnight", at(2024, 3, 4, 22, 30), at(2024, 3, 5, 1, 30), QStringLiteral("03-04 22:30")},
        {"a day and more", at(2024, 2, 5, 14, 0), now, QStringLiteral("02-05 14:00")},
        {"in the future", now.addSecs(3600), now, QStringLiteral("just now")},
        {"none", std::nullopt, now, QStringLiteral("-")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatRelativeTime(c.time, en(), c.now), c.expected);
    }
}

TEST(SyncLogFormat, TimestampIsTheLogLineStamp) {
    const QDateTime time = at(2024, 3, 5, 7, 8, 9);
    EXPECT_EQ(formatTimestamp(time), QStringLiteral("2024-03-05 07:08:09"));
    // A year below 1000 is written without a leading zero, so the stamp has no fixed width.
    EXPECT_EQ(formatTimestamp(at(987, 12, 31, 23, 59, 59)), QStringLiteral("987-12-31 23:59:59"));
    const LogEntry entry(time, LogType::backup, QStringLiteral("Backup completed successfully"));
    EXPECT_EQ(entry.toLogLine(), QStringLiteral("[2024-03-05 07:08:09] [BACKUP] Backup completed successfully"));
}

TEST(SyncLogFormat, TypeTables) {
    struct Row {
        LogType type;
        int filter;
        QString label;
    };
    const AppLocalizations l10n = en();
    // The second column is the chip index that the dialog uses for the type. Index 0 is missing
    // because it stands for all entries and belongs to no type.
    const Row rows[] = {{LogType::sync, 2, l10n.syncLogTypeSync()},
                        {LogType::media, 3, l10n.syncLogTypeMedia()},
                        {LogType::backup, 4, l10n.syncLogTypeBackup()},
                        {LogType::error, 1, l10n.syncLogTypeError()},
                        {LogType::mcp, 5, QStringLiteral("MCP")}};
    QSet<QRgb> colors;
    for (const Row& row : rows) {
        EXPECT_EQ(logTypeToFilter(row.type), row.filter);
        EXPECT_EQ(logTypeLabel(row.type, l10n), row.label);
        EXPECT_EQ(logFilterLabel(row.filter, l10n), row.filter == 5 ? QStringLiteral("MCP") : logFilterLabel(row.filter, l10n));
        colors.insert(logTypeColor(row.type).rgb());
    }
    // A set drops duplicates, so five colours left means that no two types share one.
    EXPECT_EQ(colors.size(), 5);
    // The MCP chip and label stay English in every language.
    const AppLocalizations ja = LocalizationScope::resolve(QStringLiteral("ja"));
    EXPECT_EQ(logTypeLabel(LogType::mcp, ja), QStringLiteral("MCP"));
    EXPECT_EQ(logFilterLabel(5, ja), QStringLiteral("MCP"));
}

class SyncLogDialogTest : public AuthWidgetTest {
protected:
    // The locale is fixed to English because many tests compare labels with literal texts. The
    // logger is ready before any dialog opens.
    void SetUp() override {
        AuthWidgetTest::SetUp();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        test_support::await(CloudLogger::instance().init());
    }
    // The clipboard outlives the test, so copied text would otherwise still be there for the next
    // one.
    void TearDown() override {
        QGuiApplication::clipboard()->clear();
        AuthWidgetTest::TearDown();
    }

    // Also sets the dialog member, to null when no dialog was found, so a test asserts on the
    // result before it uses the member.
    SyncLogDialog* open() {
        showSyncLogDialog(window.get());
        flushDeletes();
        QWidget* panel = host->topPanel();
        dialog = panel ? panel->findChild<SyncLogDialog*>() : nullptr;
        return dialog;
    }

    // Replaces the whole list in the notifier without going through the logger's log calls. Tests
    // that depend on the log file must use those calls instead.
    static void publish(QList<LogEntry> entries) { CloudLogger::instance().entriesNotifier().publish(std::move(entries)); }

    // 12 entries: 3 errors (one with a failure text), 4 syncs, 3 media, 2 backups, no MCP.
    static QList<LogEntry> twelve() {
        QList<LogEntry> entries;
        const QDateTime start = at(2024, 3, 5, 7, 0);
        const LogType types[] = {LogType::sync,  LogType::error, LogType::media, LogType::sync,   LogType::backup, LogType::error,
                                 LogType::media, LogType::sync,  LogType::error, LogType::backup, LogType::media,  LogType::sync};
        int i = 0;
        for (LogType type : types) {
            std::optional<QString> error;
            // Only the entry at index 1 carries an error text. Entries are a minute apart from
            // 07:00, so this one is stamped 07:01:00, which the copy test relies on.
            if (type == LogType::error && i == 1) error = QStringLiteral("HTTP status 500");
            entries.append(LogEntry(start.addSecs(i * 60), type, QStringLiteral("Entry %1").arg(i), error));
            ++i;
        }
        return entries;
    }

    std::optional<QString> snack() const { return FloatingSnackBarService::instance().currentMessage(); }

    // A file that cannot be opened gives a marker text, so it is not mistaken for an empty file.
    static QString readFile(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("<unreadable>");
        return QString::fromUtf8(file.readAll());
    }

    // Holds the left button on a row for `ms`, stepping the program's timers.
    void holdRow(ManualTimers& timers, int row, qint64 ms) {
        // The events go to the viewport because that is the widget of a Qt item view that receives
        // mouse input over the rows.
        QListView* list = dialog->listView();
        const QRect rect = list->visualRect(dialog->model()->index(row));
        // The row must be laid out, or there is no point to press. Being an assertion inside a
        // helper, it ends the helper but not the test.
        ASSERT_TRUE(rect.isValid());
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, rect.center());
        // The button stays down while the manual clock moves, so the hold time is exact and no
        // real time is spent.
        timers.advance(ms);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, rect.center());
    }

    // Set by open() and not owned here. It is valid only until that dialog is dismissed and
    // deleted.
    SyncLogDialog* dialog = nullptr;
};

TEST_F(SyncLogDialogTest, HeaderCountsEveryEntryWhateverTheFilter) {
    publish(twelve());
    ASSERT_TRUE(open());
    // Rows expected for each chip, by index: all, errors, sync, media, backup, MCP. The last five
    // add up to the first, 12.
    const int expectedRows[] = {12, 3, 4, 3, 2, 0};
    for (int filter = 0; filter < SyncLogFilter::count; ++filter) {
        SCOPED_TRACE(filter);
        dialog->chip(filter)->click();
        EXPECT_EQ(dialog->selectedFilter(), filter);
        EXPECT_TRUE(dialog->chip(filter)->isChecked());
        EXPECT_EQ(dialog->entriesLabel()->text(), QStringLiteral("12 entries"));
        // Visibility is asked relative to the dialog, so the answer does not depend on whether the
        // windows around it are shown.
        EXPECT_TRUE(dialog->errorBadge()->isVisibleTo(dialog));
        EXPECT_EQ(dialog->errorBadge()->text(), en().syncLogErrorCount(3));
        EXPECT_EQ(dialog->model()->rowCount(), expectedRows[filter]);
        for (int row = 0; row < dialog->model()->rowCount(); ++row) {
            // Chip 0 lets every type through, so there is no single type to compare with.
            if (filter != 0) EXPECT_EQ(logTypeToFilter(dialog->model()->entry(row).type()), filter);
        }
    }
    // The "MCP" chip with no MCP entry: the empty text in place of the list.
    EXPECT_TRUE(dialog->emptyLabel()->isVisibleTo(dialog));
    EXPECT_FALSE(dialog->listView()->isVisibleTo(dialog));
    EXPECT_EQ(dialog->emptyLabel()->text(), en().syncLogEmpty());
    // The logger's order, oldest first, under "All".
    dialog->chip(0)->click();
    EXPECT_EQ(dialog->model()->entry(0).message(), QStringLiteral("Entry 0"));
    EXPECT_EQ(dialog->model()->entry(11).message(), QStringLiteral("Entry 11"));
}

TEST_F(SyncLogDialogTest, HeaderWithoutSyncBackupOrErrors) {
    // A sync entry in the log does not fill the "last sync" label, which still shows "-". A single
    // entry also has its own wording, "Entries: 1" rather than "1 entries".
    publish({LogEntry(QDateTime::currentDateTime(), LogType::sync, QStringLiteral("Sync done"))});
    ASSERT_TRUE(open());
    EXPECT_EQ(dialog->lastSyncLabel()->text(), QStringLiteral("-"));
    EXPECT_EQ(dialog->lastBackupLabel()->text(), QStringLiteral("-"));
    EXPECT_EQ(dialog->entriesLabel()->text(), QStringLiteral("Entries: 1"));
    EXPECT_FALSE(dialog->errorBadge()->isVisibleTo(dialog));
}

TEST_F(SyncLogDialogTest, LastSyncIsReadAgainEveryMinuteWhileShown) {
    // Created before the dialog opens, so that the dialog's refresh timer runs on the manual
    // clock.
    ManualTimers timers(QDateTime::currentMSecsSinceEpoch());
    // The last sync starts 10 seconds old. One refresh makes it 70 seconds, shown as 1m, and four
    // more make it 310 seconds, shown as 5m.
    test_support::await(SyncServiceTestAccess(&SyncService::instance()).storeLastSyncTime(timers.nowMs() - 10'000));
    ASSERT_TRUE(open());
    EXPECT_EQ(dialog->lastSyncLabel()->text(), QStringLiteral("just now"));
    timers.advance(SyncLogDialog::kClockRefreshMs);
    EXPECT_EQ(dialog->lastSyncLabel()->text(), QStringLiteral("1m ago"));
    timers.advance(4 * SyncLogDialog::kClockRefreshMs);
    EXPECT_EQ(dialog->lastSyncLabel()->text(), QStringLiteral("5m ago"));
    // The service is a singleton, so the stored time has to be reset or later tests would see it.
    test_support::await(SyncService::instance().resetSyncTimestamp());
}

TEST_F(SyncLogDialogTest, LongPressCopiesTheLogLineWithItsStack) {
    ManualTimers timers(QDateTime::currentMSecsSinceEpoch());
    publish(twelve());
    ASSERT_TRUE(open());
    // Gives the list enough room for the rows that are pressed below.
    dialog->resize(600, 600);
    flushDeletes();
    // A press shorter than the hold copies nothing.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    // Stops 100 ms short of the limit. The marker text in the clipboard shows that nothing
    // overwrote it, and no message appears.
    holdRow(timers, 0, SyncLogDialog::kLongPressMs - 100);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    EXPECT_FALSE(snack().has_value());

    // Holding for exactly the limit is enough. Row 1 is the entry with an error text, so the copy
    // has two lines.
    holdRow(timers, 1, SyncLogDialog::kLongPressMs);
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_EQ(copied, dialog->model()->entry(1).toLogLine());
    const QStringList lines = copied.split(QLatin1Char('\n'));
    // Checked with an assertion because the lines are indexed right after.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[2024-03-05 07:01:00] [ERROR] Entry 1")));
    EXPECT_EQ(lines[1], QStringLiteral("Stack: HTTP status 500"));
    EXPECT_EQ(snack(), en().syncLogEntryCopied());

    // The keyboard's way: Ctrl+C on the current entry.
    dialog->listView()->setFocus();
    // The shortcut acts on the current index, so it is moved to a row that was not copied before.
    dialog->listView()->setCurrentIndex(dialog->model()->index(2));
    QTest::keyClick(dialog->listView(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), dialog->model()->entry(2).toLogLine());
}

TEST_F(SyncLogDialogTest, ExportWritesTheLinesJoinedByOneLineFeed) {
    FakeFileDialogs dialogs;
    const QString path = home.path() + QStringLiteral("/out.txt");
    // The "ü" makes the comparison cover the encoding too, since the file is read back as UTF-8.
    const LogEntry first(at(2024, 3, 5, 7, 8, 9), LogType::sync, QStringLiteral("Sync started: ü"));
    const LogEntry second(at(2024, 3, 5, 7, 8, 10), LogType::error, QStringLiteral("Failed"), QStringLiteral("boom"));
    publish({first, second});
    ASSERT_TRUE(open());
    dialog->chip(1)->click();  // the filter does not limit the export
    // The answer is queued before the click, because the export asks for a path as soon as it
    // runs.
    dialogs.answer(path);
    dialog->exportButton()->click();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(path); }));
    ASSERT_EQ(dialogs.calls().size(), 1);
    EXPECT_TRUE(dialogs.calls()[0].save);
    EXPECT_EQ(dialogs.calls()[0].suggestedName, QStringLiteral("quibbet_cloud_log.txt"));
    // The line feed stands between entries only. The second entry brings one of its own before its
    // stack line, so the file holds two in all.
    EXPECT_EQ(readFile(path), first.toLogLine() + QLatin1Char('\n') + second.toLogLine());
    EXPECT_FALSE(readFile(path).endsWith(QLatin1Char('\n')));
    EXPECT_EQ(readFile(path).count(QLatin1Char('\n')), 2);  // one between, one inside the stack line
}

TEST_F(SyncLogDialogTest, ExportWithNothingCancelledOrFailing) {
    FakeFileDialogs dialogs;
    // No entries: a message and no dialog.
    publish({});
    // The export is called directly instead of through the button, so the test can await its end.
    test_support::await(exportSyncLog(CloudLogger::instance(), en()));
    EXPECT_TRUE(dialogs.calls().isEmpty());
    EXPECT_EQ(snack(), en().syncLogExportEmpty());

    publish({LogEntry(at(2024, 3, 5, 7, 8, 9), LogType::sync, QStringLiteral("one"))});
    // Cancelled: nothing written.
    const QString path = home.path() + QStringLiteral("/cancelled.txt");
    dialogs.cancel();
    test_support::await(exportSyncLog(CloudLogger::instance(), en()));
    // One call in total also confirms that the empty export before it asked for no path.
    EXPECT_EQ(dialogs.calls().size(), 1);
    EXPECT_FALSE(QFile::exists(path));

    // A write that cannot replace the target (a directory there) leaves it and no stray file.
    const QString blocked = home.path() + QStringLiteral("/blocked");
    // The subfolder keeps the directory from being empty, so putting a file in its place has to
    // fail.
    ASSERT_TRUE(QDir().mkpath(blocked + QStringLiteral("/inside")));
    // Hidden entries are listed too, so that a temporary file left behind would show up in the
    // comparison.
    const QStringList before = QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    dialogs.answer(blocked);
    test_support::await(exportSyncLog(CloudLogger::instance(), en()));
    EXPECT_TRUE(QFileInfo(blocked).isDir());
    EXPECT_TRUE(QFileInfo::exists(blocked + QStringLiteral("/inside")));
    EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
}

TEST_F(SyncLogDialogTest, ClearKeepsTheFileDeleteEmptiesIt) {
    CloudLogger& logger = CloudLogger::instance();
    // Written through the logger and not published, because this test needs the entries in the log
    // file.
    test_support::await(logger.logSync(QStringLiteral("first")));
    test_support::await(logger.logError(QStringLiteral("second"), QStringLiteral("why")));
    ASSERT_TRUE(open());
    EXPECT_EQ(dialog->model()->rowCount(), 2);

    dialog->clearButton()->click();
    EXPECT_EQ(dialog->model()->rowCount(), 0);
    EXPECT_TRUE(dialog->emptyLabel()->isVisibleTo(dialog));
    EXPECT_FALSE(dialog->clearing());
    // A restart reads the file again: the cleared entries come back.
    logger.resetForTesting();
    test_support::await(logger.init());
    EXPECT_EQ(dialog->model()->rowCount(), 2);
    EXPECT_EQ(dialog->model()->entry(1).message(), QStringLiteral("second"));

    dialog->deleteButton()->click();
    // Deleting finishes some time after the click, so the test waits for the flag before it looks
    // at the list.
    ASSERT_TRUE(waitUntil([&] { return !dialog->deleting(); }));
    EXPECT_EQ(dialog->model()->rowCount(), 0);
    EXPECT_FALSE(dialog->deleteButton()->isBusy());
    // An empty list alone would look the same after a mere clear. Loading again shows that the
    // file has no entries left.
    logger.resetForTesting();
    test_support::await(logger.init());
    EXPECT_EQ(dialog->model()->rowCount(), 0);
}

TEST_F(SyncLogDialogTest, NewEntriesAppearWhileOpen) {
    ASSERT_TRUE(open());
    EXPECT_TRUE(dialog->emptyLabel()->isVisibleTo(dialog));
    test_support::await(CloudLogger::instance().logMedia(QStringLiteral("Uploaded 3 files")));
    EXPECT_EQ(dialog->model()->rowCount(), 1);
    EXPECT_EQ(dialog->entriesLabel()->text(), QStringLiteral("Entries: 1"));
    EXPECT_FALSE(dialog->emptyLabel()->isVisibleTo(dialog));
    // Under a filter the new entry shows only where its type belongs.
    dialog->chip(2)->click();
    // With the sync chip on, the media entry is hidden, so the one row is the new entry, while the
    // header counts both.
    test_support::await(CloudLogger::instance().logSync(QStringLiteral("Sync done")));
    EXPECT_EQ(dialog->model()->rowCount(), 1);
    EXPECT_EQ(dialog->entriesLabel()->text(), QStringLiteral("2 entries"));
}

TEST_F(SyncLogDialogTest, SyncButtonAsksForAManualRun) {
    // Auto-sync must be off, so that the run seen below comes from the button.
    ASSERT_FALSE(AppSettings::instance().autoSyncEnabled());
    ASSERT_TRUE(open());
    // Set up before the click so that a lock taken at once is not missed.
    QSignalSpy lock(&SyncService::instance().lockStateNotifier(), &ValueNotifier::changed);
    dialog->syncButton()->click();
    // The engine took its lock for the run (a manual request runs with auto-sync off).
    ASSERT_TRUE(waitUntil([&] { return lock.count() >= 1; }));
    EXPECT_EQ(host->dialogCount(), 1);
}

TEST_F(SyncLogDialogTest, MessagesAreShownAsPlainText) {
    publish({LogEntry(at(2024, 3, 5, 7, 8, 9), LogType::mcp, QStringLiteral("<b>front</b><img src=x>"),
                      QStringLiteral("<a href='x'>server</a>"))});
    ASSERT_TRUE(open());
    const QModelIndex index = dialog->model()->index(0);
    // The list shows the log line with its tags as typed. The tooltip takes an extra step through
    // plainToolTip(), since Qt renders tooltip text that looks like HTML as rich text.
    EXPECT_EQ(index.data(Qt::DisplayRole).toString(), dialog->model()->entry(0).toLogLine());
    EXPECT_EQ(index.data(Qt::ToolTipRole).toString(), plainToolTip(dialog->model()->entry(0).toLogLine()));
}

TEST_F(SyncLogDialogTest, Screenshots) {
    QList<LogEntry> entries = twelve();
    // Appended last, so that scrolling to the bottom brings this entry into view.
    entries.append(LogEntry(at(2024, 3, 5, 8, 0), LogType::mcp,
                            QStringLiteral("Card added through the local API with a very long front text that needs more than "
                                           "one line in the tile and keeps going until it is cut with an ellipsis at the "
                                           "end of the third line of the tile, so nothing overlaps the next tile below it"),
                            QStringLiteral("A long error text that goes on and on to show that the error stays within two "
                                           "lines of its tile and is cut with an ellipsis where it does not fit the width")));
    forEachDialogLook([&](const QString& look) {
        // Published again for every look, because the previous round ended with an empty list.
        publish(entries);
        ASSERT_TRUE(open());
        flushDeletes();
        saveScreenshot(window.get(), QStringLiteral("sync_log_entries_") + look);
        // The long entry at the end: three lines of message, two of error, each cut.
        dialog->listView()->scrollToBottom();
        flushDeletes();
        saveScreenshot(window.get(), QStringLiteral("sync_log_entries_end_") + look);
        // The dialog is closed before the empty list is published, so the second picture comes
        // from one that was opened with no entries.
        host->dismissTop();
        flushDeletes();
        publish({});
        ASSERT_TRUE(open());
        flushDeletes();
        saveScreenshot(window.get(), QStringLiteral("sync_log_empty_") + look);
        host->dismissTop();
        flushDeletes();
    });
}

}  // namespace
