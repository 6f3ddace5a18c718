/*
 * Drives the group panel's data menu from the chosen entry to the final message, with file dialogs
 * faked, sync requests recorded and timers moved by hand. A menu-driven test queues its dialog
 * answer first, because choosing an entry can ask for a file at once; it then clicks through the
 * data hub and, for duplicates, the conflict question. The task lock is the shared state that
 * tells when a flow is over, so results are read after waiting for it to be idle. Outcomes are
 * checked in the snack bar message, the database, the written files and the recorded sync
 * requests. A small access class calls the panel's progress, summary and package export steps
 * directly.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>

#include "dialogs/card_conflict_dialog.h"
#include "dialogs/data_hub_dialog.h"
#include "exchange/import_export_service.h"
#include "exchange/package_archive.h"
#include "exchange/package_service.h"
#include "l10n/localization_scope.h"
#include "models/review_log.h"
#include "screens/data_menu_fixture.h"
#include "screens/data_menu_fixture.h"
#include "screens/group_management_screen.h"
#include "storage/app_path_provider.h"
#include "support/async.h"
#include "support/cards_widget_fixture.h"
#include "support/fake_file_dialogs.h"
#include "support/files.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "sync/sync_service.h"
#include "widgets/action_square_button.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/popup_menu.h"
#include "widgets/toggle_switch.h"

// The panel's private steps that a test cannot reach through the menu in reasonable time.
class DataMenuTestAccess {
public:
    // With true, the reports that follow read "Importing 200/200...", as the progress test below
    // expects.
    static void beginProgress(GroupManagementPanel* panel) { panel->beginProgress(true); }
    static void report(GroupManagementPanel* panel, qint64 current, qint64 total) {
        panel->reportProgress(current, total);
    }
    // The text comes from the catalogue in use at the time of the call, so the English strings
    // expected below hold only while the English locale is set.
    static QString summary(const ImportSummary& summary) {
        return GroupManagementPanel::importSummaryText(AppLocalizations::of(), summary);
    }
    // The data hub never answers an empty selection; the flow still has a rule for it.
    static QCoro::Task<void> exportZip(GroupManagementPanel* panel, QStringList selected) {
        // Hands back the panel's own task, so the caller has to await it before looking at the
        // message or the file. Everything but the selection is left empty or false.
        return panel->exportZipPackage(std::move(selected), QString(), false, false, QString(), QString());
    }
};

namespace {

using test_support::await;
using DB = DatabaseService;

// The order of the values is part of what is checked: four imports, then the four exports in the
// same order of formats.
TEST_F(DataMenuTest, MenuOffersImportsThenExportsAllEnabled) {
    PopupMenu* menu = panel->openDataMenu();
    const QStringList values = {"import_csv", "import_zip", "import_qbs", "import_anki",
                                "export_csv", "export_zip", "export_qbs", "export_anki_txt"};
    QStringList shown;
    for (const QVariant& value : menu->values()) shown << value.toString();
    EXPECT_EQ(shown, values);
    EXPECT_EQ(menu->rowText(QStringLiteral("import_csv")), "Import cards (csv)");
    EXPECT_EQ(menu->rowText(QStringLiteral("export_anki_txt")), "Export Anki (txt)");
    EXPECT_GE(menu->width(), 160);
    // The divider between imports and exports takes room (a widget with an empty size hint got none).
    const QList<QAction*> actions = menu->actions();
    // Eight rows and one divider make nine actions. The divider follows the four imports at
    // indexes 0 to 3, so it sits at index 4.
    ASSERT_EQ(actions.size(), 9);
    EXPECT_TRUE(actions.at(4)->text().isEmpty());
    EXPECT_GT(menu->actionGeometry(actions.at(4)).height(), 0);
    for (const QVariant& value : menu->values()) EXPECT_TRUE(menu->isRowEnabled(value.toString()));
    menu->close();
}

// Two cards are stored and the file brings 10 new ones plus the same two fronts. The preview
// therefore counts 12, the import adds 10 and skips 2, and the group ends at 2 + 10 = 12 cards.
TEST_F(DataMenuTest, CsvImportReportsSkipsAndAsksForOneSyncAfterTheRelease) {
    for (const char* front : {"dup a", "dup b"}) storeCard(QString::fromLatin1(front), "old");
    dialogs.answer(csvWithDuplicates(10, {"dup a", "dup b"}));
    // Setting up the panel and storing cards may already have caused recounts, so only growth from
    // this point on proves that the import triggered one.
    const int recountsBefore = panel->recountCount();
    choose(QStringLiteral("import_csv"));
    // The fixture's dialog hook noted the lock and the button while the file dialog was being
    // asked. Seeing importing here means the lock is taken before the user picks a file, not just
    // for the import itself.
    EXPECT_EQ(lockInDialog, TaskLockState::importing);
    EXPECT_FALSE(buttonEnabledInDialog);
    EXPECT_EQ(panel->dataButton()->look().background, ActionSquareButton::disabledLook().background);
    ASSERT_EQ(dialogs.calls().size(), 1);
    EXPECT_EQ(dialogs.calls()[0].filters, (QList<FileFilter>{{"CSV file", {"csv"}}}));
    DataHubDialog* preview = waitHub();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->cardsLabel()->text(), "Cards: 12");
    QTest::mouseClick(preview->importButton(), Qt::LeftButton);
    answerConflict(ImportConflictStrategy::skip);
    waitIdle();
    EXPECT_EQ(message(), "Imported 10 cards successfully! (Skip: 2)");
    EXPECT_EQ(DB::getCardsCountInGroup("Words"), 12);
    EXPECT_EQ(panel->row("Words")->countLabel()->text(), "12");
    EXPECT_GT(panel->recountCount(), recountsBefore);
    EXPECT_TRUE(panel->dataButton()->isEnabled());
    // Exactly one request for the whole import, not one per card or per batch.
    ASSERT_EQ(sync.requests.size(), 1);
    EXPECT_EQ(sync.requests[0].reason, SyncReason::manual);
    EXPECT_TRUE(sync.requests[0].force);
    // The recorder reads the lock at the moment of the request. A request made before the import
    // had let go would show importing here, and a real sync could then not take the lock.
    EXPECT_EQ(sync.requests[0].lockAtRequest, TaskLockState::idle);
}

// Closing the question is a cancel of the whole import, not a skip of the duplicate alone. The 4
// new cards and the 1 duplicate all count as skipped, giving 5, and only the card stored
// beforehand remains in the group.
TEST_F(DataMenuTest, ClosingTheDuplicateQuestionStoresNothing) {
    importUntilDuplicateQuestion(4);
    QTest::mouseClick(host->topPanel()->findChild<DialogTitleBar*>()->closeButton(), Qt::LeftButton);
    waitIdle();
    EXPECT_EQ(message(), "Imported 0 cards successfully! (Skip: 5)");
    EXPECT_EQ(DB::getCardsCountInGroup("Words"), 1);
}

TEST_F(DataMenuTest, ZipImportReportsCardsAndRecords) {
    QStringList ids;
    for (const char* front : {"uno", "dos", "tres"}) ids << storeCard(QString::fromLatin1(front), "x", "Spanish").id();
    // Spreads five logs over three cards as 2, 2 and 1, with review times one millisecond apart,
    // so the record count cannot be mistaken for the card count.
    for (int i = 0; i < 5; ++i) {
        await(DB::addReviewLog(ReviewLog({.cardId = ids[i % 3], .rating = 2, .reviewedAt = 1'700'000'000'000 + i,
                                          .intervalBefore = 1, .intervalAfter = 3, .duration = 7,
                                          .isNewCard = false})));
    }
    const QString zip = home.path() + QStringLiteral("/spanish.zip");
    // The package has to be written while the cards and logs are still stored. Clearing the store
    // afterwards makes all three cards new again, so the import runs through without a duplicate
    // question.
    ASSERT_TRUE(await(PackageService::exportPackage(true, {.savePath = zip})).has_value());
    await(DB::clearAllCardData());
    dialogs.answer(zip);
    choose(QStringLiteral("import_zip"));
    EXPECT_EQ(dialogs.calls()[0].filters, (QList<FileFilter>{{"ZIP package", {"zip"}}}));
    DataHubDialog* preview = waitHub();
    ASSERT_TRUE(preview && preview->logsSwitch());
    // A click toggles the switch, so it is clicked only when off; an unconditional click would
    // turn the logs off if they start out on.
    if (!preview->logsSwitch()->isChecked()) QTest::mouseClick(preview->logsSwitch(), Qt::LeftButton);
    QTest::mouseClick(preview->importButton(), Qt::LeftButton);
    waitIdle();
    EXPECT_EQ(message(), "Imported 3 cards successfully!, 5 records");
    EXPECT_EQ(await(DB::getAllLogs()).size(), 5);
    ASSERT_EQ(sync.requests.size(), 1);
    EXPECT_EQ(sync.requests[0].lockAtRequest, TaskLockState::idle);
}

// Only the ZIP import hands the panel's catalogue to its duplicate question, so that a copy
// lands in the copy group named in the language shown; a CSV import asks in English.
TEST_F(DataMenuTest, OnlyTheZipImportAsksAboutDuplicatesInTheLanguageShown) {
    struct Case {
        const char* name;
        bool zip;
        const char* copyGroup;
    };
    const Case cases[] = {{"zip", true, "Words_kopie"}, {"csv", false, "Words_copy"}};
    LocalizationScope& scope = LocalizationScope::instance();
    // The locale setting belongs to a singleton that outlives the test. An ASSERT leaves the
    // function early, so the old setting is put back by a destructor rather than by a last line
    // that might not be reached.
    struct Restore {
        LocalizationScope& scope;
        QString setting;
        ~Restore() { scope.setLocaleSetting(setting); }
    } restore{scope, scope.localeSetting()};
    scope.setLocaleSetting(QStringLiteral("de"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The zip round leaves the original card and its copy behind; without clearing, the csv
        // round would start from those instead of a single "dup".
        await(DB::clearAllCardData());
        storeCard("dup", "old");
        QString file = home.path() + QStringLiteral("/words.zip");
        if (c.zip) {
            // The store is not cleared after this export, so the packaged "dup" meets its own
            // original on import and raises the duplicate question.
            ASSERT_TRUE(await(PackageService::exportPackage(false, {.savePath = file})).has_value());
        } else {
            file = csvWithDuplicates(0, {"dup"});
        }
        dialogs.answer(file);
        choose(QString::fromLatin1(c.zip ? "import_zip" : "import_csv"));
        DataHubDialog* preview = waitHub();
        ASSERT_TRUE(preview);
        QTest::mouseClick(preview->importButton(), Qt::LeftButton);
        answerConflict(ImportConflictStrategy::copy);
        waitIdle();
        // The copy has to be in the group with the expected suffix: "Words_kopie" for the zip
        // round, "Words_copy" for the csv round, although German is set for both.
        EXPECT_EQ(DB::getCardsByGroup(QString::fromLatin1(c.copyGroup)).size(), 1);
    }
}

// Review logs of a package whose values are out of range are skipped, and the summary says
// how many, after the counts, as an error.
TEST_F(DataMenuTest, ZipImportTellsTheReviewLogsItSkipped) {
    const QString zip = home.path() + QStringLiteral("/ranges.zip");
    // Of the three logs only l1 is in range: l2 has an interval of -1 before the review and l3 a
    // state of 77. Both cards are valid, so the result is 2 cards, 1 record and 2 skipped logs.
    package_archive::write(
        zip, {{package_archive::kCardsCsv,
               {},
               "front,back,group,card_id\nuno,x,Spanish,c-uno\ndos,x,Spanish,c-dos\n"},
              {package_archive::kLogsCsv,
               {},
               "id,card_id,rating,reviewed_at,interval_before,interval_after,duration,is_new_card,state\n"
               "l1,c-uno,good,2024-03-05T14:07:09.000Z,1,3,7,0,2\n"
               "l2,c-uno,good,2024-03-06T14:07:09.000Z,-1,3,7,0,2\n"
               "l3,c-dos,good,2024-03-07T14:07:09.000Z,1,3,7,0,77\n"}});
    dialogs.answer(zip);
    choose(QStringLiteral("import_zip"));
    DataHubDialog* preview = waitHub();
    ASSERT_TRUE(preview && preview->logsSwitch());
    EXPECT_TRUE(preview->logsSwitch()->isChecked());
    QTest::mouseClick(preview->importButton(), Qt::LeftButton);
    waitIdle();
    ASSERT_TRUE(message());
    // A single record is worded "Records: 1", while larger counts read like "5 records". The
    // skipped logs follow on a line of their own and do not hide the success of the rest.
    EXPECT_EQ(
        message()->toStdString(),
        "Imported 2 cards successfully!, Records: 1\n"
        "Import error: 2 review logs were skipped: their values are out of range (a negative interval or "
        "duration, a state outside 0 to 3)");
    EXPECT_EQ(await(DB::getAllLogs()).size(), 1);
    // Jumps the fade-in to its end so that the screenshot shows the finished card and not a frame
    // halfway through the animation.
    if (TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry())
        card->fadeIn()->setCurrentTime(card->fadeIn()->duration());
    saveScreenshot(window.get(), QStringLiteral("zip_import_logs_skipped"));
}

// Each file is valid when the preview reads it and broken only afterwards, so the failure comes
// from the import step. The one card stored at the start must still be the only one in its group
// at the end.
TEST_F(DataMenuTest, FailedImportsSayImportErrorAndAskForNoSync) {
    storeCard("kept", "x");
    // An empty content stands for removing the file; otherwise the content overwrites it. The zip
    // case keeps the first bytes of a real archive with nothing usable behind them.
    const struct {
        const char* value;
        const char* file;
        QByteArray content;
    } cases[] = {
        // The file is damaged, or gone, between the preview and the import.
        {"import_zip", "package.zip", "PK\x03\x04 not really"},
        {"import_csv", "cards.csv", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        QString path;
        if (QString::fromLatin1(c.value) == "import_zip") {
            path = home.path() + QStringLiteral("/package.zip");
            ASSERT_TRUE(await(PackageService::exportPackage(false, {.savePath = path})).has_value());
        } else {
            path = write(QString::fromLatin1(c.file), "front,back\na,b\n");
        }
        dialogs.answer(path);
        choose(QString::fromLatin1(c.value));
        DataHubDialog* preview = waitHub();
        ASSERT_TRUE(preview);
        // This has to come after waitHub. Spoiling the file earlier would make the preview fail
        // and never reach the import button.
        if (c.content.isEmpty()) {
            QFile::remove(path);
        } else {
            test_support::writeAll(path, c.content);
        }
        QTest::mouseClick(preview->importButton(), Qt::LeftButton);
        waitIdle();
        ASSERT_TRUE(message());
        EXPECT_TRUE(message()->startsWith("Import error: ")) << message()->toStdString();
        EXPECT_FALSE(message()->contains("successfully"));
        EXPECT_TRUE(panel->dataButton()->isEnabled());
    }
    EXPECT_TRUE(sync.requests.isEmpty());
    EXPECT_EQ(DB::getCardsCountInGroup("Words"), 1);
}

// The wait for idle inside the loop is itself the check on the lock: a lock kept after the
// exception would let it time out. The next round also needs the lock free to get as far as its
// own dialog.
TEST_F(DataMenuTest, AFailingFileDialogIsReportedAndFreesTheLock) {
    // Replaces the fixture's hook, so the lock and button states are not recorded in this test;
    // the exception leaves straight from the dialog call.
    dialogs.onCall = [] { throw QuibbetError(QStringLiteral("no portal")); };
    const struct {
        const char* value;
        const char* text;
    } cases[] = {
        {"import_csv", "Import error: no portal"},
        {"import_zip", "Import error: no portal"},
        {"import_anki", "File picker is unavailable: no portal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        choose(QString::fromLatin1(c.value));
        waitIdle();
        EXPECT_EQ(message(), c.text);
    }
    EXPECT_TRUE(sync.requests.isEmpty());
}

TEST_F(DataMenuTest, AnActionWhileAnotherTaskHoldsTheLockOnlySaysSyncingPleaseWait) {
    // The lock is held by this object until it is released below, standing in for a sync that is
    // under way.
    TaskLock held = sync.tryAcquireLock(TaskLockState::syncing);
    ASSERT_TRUE(held);
    // The panel reacts to the lock change through the event loop, so the button is checked only
    // after events have been handled.
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel->dataButton()->isEnabled());
    EXPECT_EQ(panel->dataButton()->look().icon, ActionSquareButton::disabledLook().icon);
    for (const char* value : {"import_csv", "export_anki_txt"}) {
        // With a card in the store, the export has something to write, so the refusal can only
        // come from the lock and not from "No cards to export".
        storeCard("a", "b");
        // The fixture opens the menu through the panel and not by clicking the button, which is
        // how an action can be chosen while the button is disabled.
        choose(QString::fromLatin1(value));
        QCoreApplication::processEvents();
        EXPECT_EQ(message(), "Syncing, please wait");
        EXPECT_EQ(FloatingSnackBarService::instance().currentEntry()->type(), SnackBarType::error);
    }
    EXPECT_TRUE(dialogs.calls().isEmpty());
    // A refused action must leave the lock with its holder; releasing it here would let a second
    // task start beside the running one.
    EXPECT_EQ(sync.lockState(), TaskLockState::syncing);
    held.release();
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel->dataButton()->isEnabled());
    EXPECT_TRUE(sync.requests.isEmpty());
}

TEST_F(DataMenuTest, EveryCancelFreesTheLockAndAsksForNothing) {
    storeCard("a", "b");
    write(QStringLiteral("deck.txt"), "#deck:X\nq\ta\n");
    write(QStringLiteral("c.csv"), "front,back\nq,a\n");
    // The point at which the user backs out. It decides below whether a dialog answer is queued as
    // a cancel or the open hub is dismissed.
    enum class Close { fileDialog, hub, saveDialog };
    const struct {
        const char* value;
        const char* file;  // answer of the open dialog
        Close at;
        TaskLockState lock;
    } cases[] = {
        {"import_csv", nullptr, Close::fileDialog, TaskLockState::importing},
        {"import_csv", "c.csv", Close::hub, TaskLockState::importing},
        {"import_zip", nullptr, Close::fileDialog, TaskLockState::importing},
        {"import_anki", nullptr, Close::fileDialog, TaskLockState::importing},
        {"import_anki", "deck.txt", Close::hub, TaskLockState::importing},
        {"export_csv", nullptr, Close::hub, TaskLockState::exporting},
        {"export_zip", nullptr, Close::hub, TaskLockState::exporting},
        {"export_anki_txt", nullptr, Close::saveDialog, TaskLockState::exporting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " " + std::to_string(int(c.at)));
        // Reset in every round, since a value left from the round before could make the lock check
        // pass without a dialog having been asked.
        lockInDialog = TaskLockState::idle;
        const qsizetype callsBefore = dialogs.calls().size();
        if (c.file) dialogs.answer(home.path() + QLatin1Char('/') + QString::fromLatin1(c.file));
        // A cancel is queued for the save dialog too: the Anki export shows no hub, and the first
        // dialog it opens is the one for saving.
        if (c.at == Close::fileDialog || c.at == Close::saveDialog) dialogs.cancel();
        choose(QString::fromLatin1(c.value));
        if (c.at == Close::hub) {
            ASSERT_TRUE(waitHub());
            // Two of the exports reach the hub without a file dialog, so the hook recorded nothing
            // for them. The lock is therefore read live while the hub is open.
            EXPECT_EQ(sync.lockState(), c.lock);
            ASSERT_TRUE(host->dismissTop());
        }
        waitIdle();
        if (c.at != Close::hub) EXPECT_EQ(lockInDialog, c.lock);
        // A flow that opens a file dialog must have added a call. The exports dismissed at the hub
        // open none, so their bound is one lower: with 5 calls before and 5 after, 5 > 4 still
        // holds, while an import in the same place would need 6.
        EXPECT_GT(dialogs.calls().size(), c.at == Close::hub && !c.file ? callsBefore - 1 : callsBefore);
        EXPECT_TRUE(panel->dataButton()->isEnabled());
    }
    // After a cancelled save no processing message is left over and the working directory is gone.
    EXPECT_FALSE(FloatingSnackBarService::instance().currentEntry());
    EXPECT_FALSE(QDir(exportsDir()).exists());
    EXPECT_TRUE(sync.requests.isEmpty());
}

TEST_F(DataMenuTest, CsvExportOfTheTickedGroupsLandsWhereTheSaveDialogSays) {
    storeCard("hund", "dog", "German");
    storeCard("chat", "cat", "French");
    timers.advance(0);
    const QString target = home.path() + QStringLiteral("/out/cards.csv");
    QDir().mkpath(home.path() + QStringLiteral("/out"));
    dialogs.answer(target);
    choose(QStringLiteral("export_csv"));
    DataHubDialog* dialog = waitHub();
    ASSERT_TRUE(dialog && dialog->csvButton());
    // Holds both when the hub has no package button and when it has one that is hidden.
    EXPECT_FALSE(dialog->packageButton() && dialog->packageButton()->isVisible());
    // Only German stays ticked.
    for (int i = 0; i < dialog->groups().size(); ++i) {
        // The groups start out ticked, so a click on each of the others unticks it and leaves
        // German alone.
        if (dialog->groups()[i].name != "German") QTest::mouseClick(dialog->rowChecks()[i], Qt::LeftButton);
    }
    ASSERT_EQ(dialog->selectedGroupIds(), QStringList{"German"});
    QTest::mouseClick(dialog->csvButton(), Qt::LeftButton);
    waitIdle();
    EXPECT_EQ(message(), "Exported successfully to:\n" + target);
    const QByteArray written = test_support::readAll(target);
    // The file is read back to show that the selection reached the writer: the German card is in
    // it and the French one is not.
    EXPECT_TRUE(written.contains("hund"));
    EXPECT_FALSE(written.contains("chat"));
    const FakeFileDialogs::Call& save = dialogs.calls().last();
    EXPECT_TRUE(save.save);
    // The stamp in the name comes from the manual clock. That clock moves only when the test
    // advances it, so the same stamp can be worked out again after the export.
    EXPECT_EQ(save.suggestedName,
              "quibbet_export_" +
                  QDateTime::fromMSecsSinceEpoch(timers.nowMs()).toString(QStringLiteral("yyMMdd_HHmmss")) + ".csv");
    EXPECT_EQ(save.filters, (QList<FileFilter>{{"CSV", {"csv"}}}));
    // The working directory is removed after a successful save as well, not only after a cancel.
    EXPECT_FALSE(QDir(exportsDir()).exists());
    EXPECT_TRUE(sync.requests.isEmpty());
}

TEST_F(DataMenuTest, ExportsOfNothingSayNoCardsAndTouchNoDirectory) {
    // The group gives the hub a row to show although it holds no card, so this export is stopped
    // by the card count and not by an absent group.
    await(DB::addGroup("Empty"));
    for (const char* value : {"export_csv", "export_anki_txt"}) {
        SCOPED_TRACE(value);
        choose(QString::fromLatin1(value));
        // Only the CSV export passes through the hub; the Anki export decides right after the menu
        // choice.
        if (QString::fromLatin1(value) == "export_csv") {
            DataHubDialog* dialog = waitHub();
            ASSERT_TRUE(dialog);
            QTest::mouseClick(dialog->csvButton(), Qt::LeftButton);
        }
        waitIdle();
        EXPECT_EQ(message(), "No cards to export");
        EXPECT_FALSE(QDir(exportsDir()).exists());
    }
    EXPECT_TRUE(dialogs.calls().isEmpty());
}

// Alpha is created between the other two and has no cards, so it must get no deck line, while Beta
// stays ahead of Gamma.
TEST_F(DataMenuTest, AnkiExportLeavesOutEmptyGroupsInTheStoreOrder) {
    storeCard("b1", "x", "Beta");
    await(DB::addGroup("Alpha"));
    storeCard("g1", "x", "Gamma");
    const QString target = home.path() + QStringLiteral("/anki.txt");
    dialogs.answer(target);
    choose(QStringLiteral("export_anki_txt"));
    waitIdle();
    EXPECT_EQ(message(), "Exported successfully to:\n" + target);
    const QString text = QString::fromUtf8(test_support::readAll(target));
    EXPECT_FALSE(text.contains("#deck:Alpha"));
    EXPECT_LT(text.indexOf("#deck:Beta"), text.indexOf("#deck:Gamma"));
    // Needed beside the comparison above: indexOf gives -1 when the text is absent, and -1 would
    // also count as smaller than Gamma's position.
    EXPECT_GE(text.indexOf("#deck:Beta"), 0);
    EXPECT_EQ(dialogs.calls().last().suggestedName, "quibbet_anki_export.txt");
    EXPECT_EQ(dialogs.calls().last().filters, (QList<FileFilter>{{"Anki TXT", {"txt"}}}));
    EXPECT_TRUE(sync.requests.isEmpty());
}

TEST_F(DataMenuTest, ExportProgressTellsAnExport) {
    storeCard("a", "x", "One");
    dialogs.cancel();
    // Every message shown while the export runs; a cancelled save then ends the last one.
    QStringList seen;
    // An interval of 0 fires on every pass of the event loop, which lets the watch sample the
    // message while the export runs. The list is declared before the timer, so the reference held
    // by the lambda outlives it.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        // Only a change is noted, so a message that stays up for many passes appears once in the
        // list.
        const QString now = message().value_or(QString());
        if (!now.isEmpty() && (seen.isEmpty() || seen.last() != now)) seen << now;
    });
    watch.start(0);
    await(DataMenuTestAccess::exportZip(panel, {}));
    watch.stop();
    const QStringList progress = seen.filter(QStringLiteral("/100…"));
    // Without this check the loop below would pass on an empty list and prove nothing about the
    // wording.
    ASSERT_FALSE(progress.isEmpty()) << seen.join(" | ").toStdString();
    for (const QString& shown : progress) EXPECT_TRUE(shown.startsWith("Export package (zip) ")) << shown.toStdString();
    EXPECT_TRUE(seen.filter(QStringLiteral("Importing")).isEmpty()) << seen.join(" | ").toStdString();
    EXPECT_FALSE(message());
}

// An empty selection means every group and not none. The written package is analysed again to
// count both cards and find both groups.
TEST_F(DataMenuTest, ZipExportWithNothingTickedExportsEveryGroup) {
    storeCard("a", "x", "One");
    storeCard("b", "x", "Two");
    const QString target = home.path() + QStringLiteral("/all.zip");
    dialogs.answer(target);
    await(DataMenuTestAccess::exportZip(panel, {}));
    EXPECT_EQ(message(), "Exported successfully to:\n" + target);
    const std::optional<DataPackageReport> report = await(ImportExportService::analyzeFile(target));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->cards, 2);
    EXPECT_TRUE(report->groups.contains("One") && report->groups.contains("Two"));
    EXPECT_EQ(dialogs.calls().last().filters, (QList<FileFilter>{{"Zip", {"zip"}}}));
    EXPECT_FALSE(QDir(exportsDir()).exists());
}

TEST_F(DataMenuTest, AnkiImportShowsEveryDeckWithTheTotalAndImportsThemAll) {
    const struct {
        const char* name;
        QByteArray text;
        QStringList rows;
    } cases[] = {
        {"two decks", "#separator:tab\n#deck:Verbs\nir\tto go\n#deck:Nouns\ncasa\thouse\nperro\tdog\n",
         {"Verbs", "Nouns"}},
        {"no deck line", "#separator:tab\nsol\tsun\n", {"Default"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        await(DB::clearAllCardData());
        dialogs.answer(write(QStringLiteral("deck.txt"), c.text));
        choose(QStringLiteral("import_anki"));
        DataHubDialog* preview = waitHub();
        ASSERT_TRUE(preview);
        QStringList rows;
        // Each card line has exactly one tab between front and back, and the separator line spells
        // the word out, so the number of tabs is the number of cards: 3 in the first case, 1 in
        // the second.
        const qint64 total = c.text.count('\t');
        for (const DataHubGroupItem& item : preview->groups()) {
            rows << item.name;
            // A row shows the total of the file and not of its deck: Verbs and Nouns both say 3,
            // though they hold 1 and 2 cards.
            EXPECT_EQ(item.cards, total);
        }
        EXPECT_EQ(rows, c.rows);
        // Unticking a deck does not keep it out.
        if (preview->rowChecks().size() > 1) QTest::mouseClick(preview->rowChecks()[0], Qt::LeftButton);
        QTest::mouseClick(preview->importButton(), Qt::LeftButton);
        waitIdle();
        // One card has its own wording, "Imported cards successfully: 1"; three read "Imported 3
        // cards successfully!".
        EXPECT_EQ(message(), total == 1 ? QStringLiteral("Imported cards successfully: 1")
                                        : QStringLiteral("Imported %1 cards successfully!").arg(total));
        for (const QString& deck : c.rows) EXPECT_GE(DB::getCardsCountInGroup(deck), 1) << deck.toStdString();
    }
    // Unlike the CSV and ZIP imports, a successful Anki import asks for no sync.
    EXPECT_TRUE(sync.requests.isEmpty());
}

TEST_F(DataMenuTest, CsvPreviewWithNothingTickedCountsNoCards) {
    dialogs.answer(write(QStringLiteral("c.csv"), "front,back,group\na,b,G1\nc,d,G2\ne,f,G2\n"));
    choose(QStringLiteral("import_csv"));
    DataHubDialog* preview = waitHub();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->cardsLabel()->text(), "Cards: 3");
    for (QCheckBox* check : preview->rowChecks()) QTest::mouseClick(check, Qt::LeftButton);
    // The counts are worked out again after the clicks, so the test waits for the loading to end
    // and for the label to reach zero, not for the clicks alone.
    ASSERT_TRUE(waitFor([&] { return !preview->isLoading() && preview->cardsLabel()->text() == "Cards: 0"; }));
    // The open hub keeps the import waiting with the lock held; dismissing it ends the flow before
    // the fixture is torn down.
    ASSERT_TRUE(host->dismissTop());
    waitIdle();
}

TEST_F(DataMenuTest, AnImportOutlivesItsPanelFreesTheLockAndTellsItsOutcome) {
    // The duplicate question holds the import halfway; meanwhile the user leaves the section.
    importUntilDuplicateQuestion(3);
    // Turns null when the panel is destroyed, which proves below that the import really goes on
    // without it.
    QPointer<GroupManagementPanel> gone(panel);
    // Replacing the central widget gives up the old panel, and flushDeletes carries out the
    // pending deletion. The fixture's pointer is cleared in between because its dialog hook would
    // otherwise look at a deleted panel.
    window->setCentralWidget(new QWidget);
    panel = nullptr;
    flushDeletes();
    ASSERT_FALSE(gone);
    // The question is found through the host and not through the panel, so it can still be
    // answered after the panel is gone.
    answerConflict(ImportConflictStrategy::skip);
    waitIdle();
    // The 3 new cards join the one stored before, and the duplicate is skipped: 3 + 1 = 4.
    EXPECT_EQ(DB::getCardsCountInGroup("Words"), 4);
    // The summary replaces the progress message; no sync is asked for without the panel.
    ASSERT_TRUE(FloatingSnackBarService::instance().currentEntry());
    EXPECT_NE(FloatingSnackBarService::instance().currentEntry()->type(), SnackBarType::processing);
    EXPECT_TRUE(message().value_or(QString()).startsWith("Imported "))
        << message().value_or(QString()).toStdString();
    EXPECT_TRUE(sync.requests.isEmpty());
    // A new panel starts with a free data button.
    show();
    EXPECT_TRUE(panel->dataButton()->isEnabled());
}

TEST_F(DataMenuTest, ProgressRecountsAtMostTenTimesASecondAndShowsTheLastReport) {
    GroupManagementPanel::showSnackBar("Importing... Please keep the app in the foreground.", false, true);
    DataMenuTestAccess::beginProgress(panel);
    const int before = panel->recountCount();
    // 200 reports, 5 ms apart, cover exactly one second of the manual clock. Recounting on each
    // report would give 200 recounts instead of about ten.
    for (int i = 1; i <= 200; ++i) {
        DataMenuTestAccess::report(panel, i, 200);
        timers.advance(5);
    }
    // Gives a recount or message still held back by the limit the time to come through.
    timers.advance(100);
    // At ten a second the loop allows 10 recounts, and one more may follow in the extra 100 ms.
    // The lower bound of 10 shows that reports are thinned out and not dropped altogether.
    EXPECT_LE(panel->recountCount() - before, 11);
    EXPECT_GE(panel->recountCount() - before, 10);
    EXPECT_EQ(message(), "Importing 200/200... Please keep the app in the foreground.");
}

TEST_F(DataMenuTest, SummaryMessagesAndFileStamps) {
    // Parts with a count of zero are left out of the text, and exactly one added card or one
    // record changes the wording. In the last case 5 of 7 notes are listed and the closing line
    // counts the other 7 - 5 = 2.
    const struct {
        ImportSummary summary;
        const char* text;
    } cases[] = {
        {{.added = 10, .skipped = 2}, "Imported 10 cards successfully! (Skip: 2)"},
        {{.added = 3, .logsImported = 5}, "Imported 3 cards successfully!, 5 records"},
        {{.added = 0}, "Imported 0 cards successfully!"},
        {{.added = 1, .skipped = 1, .updated = 2, .copied = 3, .logsImported = 1},
         "Imported cards successfully: 1 (Skip: 1, Update: 2, Copy: 3), Records: 1"},
        // Rows passed over are named under the counts, the first five of them.
        {{.added = 2, .skipped = 1, .notes = {"Row 3: state 77 is not 0 to 3"}},
         "Imported 2 cards successfully! (Skip: 1)\nRow 3: state 77 is not 0 to 3"},
        {{.added = 0,
          .skipped = 7,
          .notes = {"Row 2: a", "Row 3: b", "Row 4: c", "Row 5: d", "Row 6: e", "Row 7: f", "Row 8: g"}},
         "Imported 0 cards successfully! (Skip: 7)\nRow 2: a\nRow 3: b\nRow 4: c\nRow 5: d\nRow 6: e\nSkip: "
         "2 …"},
    };
    for (const auto& c : cases) EXPECT_EQ(DataMenuTestAccess::summary(c.summary), c.text);
    const qint64 at = QDateTime(QDate(2025, 3, 3), QTime(9, 5, 7)).toMSecsSinceEpoch();
    // Moves the manual clock to 3 March 2025, 09:05:07 local time. The single digits show that
    // each part of the stamp is padded to two places.
    timers.advance(at - timers.nowMs());
    EXPECT_EQ(GroupManagementPanel::currentTimestamp(), "250303_090507");
}

TEST_F(DataMenuTest, Screenshots) {
    storeCard("hund", "dog", "German");
    storeCard("chat", "cat", "French");
    const Shot menuShots[] = {
        {"data_menu_light", false, {1024, 720}, "en"},
        {"data_menu_dark", true, {1024, 720}, "en"},
        {"data_menu_ar", false, {1024, 720}, "ar"},
    };
    for (const Shot& shot : menuShots) {
        // The look and language are applied before the menu is opened, so the menu is built with
        // them.
        applyShot(shot);
        PopupMenu* menu = panel->openDataMenu();
        QCoreApplication::processEvents();
        saveScreenshot(menu, QString::fromLatin1(shot.name));
        menu->close();
        // Clears away the closed menu before the next look is applied.
        flushDeletes();
    }
    applyShot({"", false, {1024, 720}, "en"});
    // The hover background, then the busy look.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    // The events are sent straight to the button, so the hover look does not depend on where the
    // real pointer is. The leave event below takes it off again before the disabled look is
    // captured.
    QCoreApplication::sendEvent(panel->dataButton(), &enter);
    saveScreenshot(panel->dataButton()->parentWidget(), QStringLiteral("data_button_hover"));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(panel->dataButton(), &leave);
    // Taking the lock is what turns the button to its busy look. It stays held through the
    // progress shots, as it would during a real import.
    TaskLock held = sync.tryAcquireLock(TaskLockState::importing);
    QCoreApplication::processEvents();
    saveScreenshot(panel->dataButton()->parentWidget(), QStringLiteral("data_button_disabled"));
    for (const Shot& shot : {Shot{"data_progress_narrow", false, {500, 760}, "en"},
                             Shot{"data_progress_wide", true, {1280, 800}, "en"}}) {
        applyShot(shot);
        GroupManagementPanel::showSnackBar("Importing... Please keep the app in the foreground.", false, true);
        TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry();
        ASSERT_TRUE(card);
        card->fadeIn()->setCurrentTime(card->fadeIn()->duration());
        DataMenuTestAccess::beginProgress(panel);
        DataMenuTestAccess::report(panel, 1500, 40000);
        // Passes the limit on progress updates, so that the report of 1500 out of 40000 is on the
        // card when the picture is taken.
        timers.advance(1000);
        QCoreApplication::processEvents();
        saveScreenshot(window.get(), QString::fromLatin1(shot.name));
    }
    held.release();
    applyShot({"", false, {1024, 720}, "en"});
}

}  // namespace
