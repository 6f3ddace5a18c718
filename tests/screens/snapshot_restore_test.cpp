/*
 * Drives the restore of a .qbs snapshot through the Data menu, from the file dialog to the closing
 * message, against a fake cloud with one user. A signed-out restore goes from the preview straight
 * to the import. A signed-in one first asks for three marks and the password, wipes the cloud and
 * adopts its raised sync epoch, and requests a sync once the import has succeeded. The usual run
 * is startCloud, snapshotThenChange, confirmPreview and, when signed in, answerConfirmation, with
 * the results read after waitIdle. Session, base URL and timeouts are shared by the whole process,
 * so the fixture puts them back after a test.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QJsonObject>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <chrono>

#include "dialogs/restore_confirmation_dialog.h"
#include "exchange/import_export_service.h"
#include "exchange/package_archive.h"
#include "l10n/localization_scope.h"
#include "screens/data_menu_fixture.h"
#include "services/auth_service.h"
#include "support/fake_cloud_service.h"
#include "support/screenshot.h"
#include "sync/remote_provider.h"
#include "utils/api_client_factory.h"
#include "widgets/auth_fields.h"
#include "widgets/floating_snack_bar.h"

namespace {

using test_support::await;
using DB = DatabaseService;
using Fault = FakeCloudService::Fault;

// startCloud registers the fake user with this password, so typing anything else gets the wipe
// refused.
constexpr char kPassword[] = "pw-Ann-1";

// Adds the cloud and the steps of a restore to the Data menu fixture, which supplies the profile
// in `home`, the scripted file dialogs, the recorded sync requests and the panel host.
class SnapshotTest : public DataMenuTest {
public:
    // Held requests are let go first, so that nothing still waits on the fake cloud when the base
    // URL, timeouts and session are reset and the base fixture takes its own parts down.
    void TearDown() override {
        cloud.releaseHeld();
        ApiClientFactory::setBaseUrlForTesting({});
        RemoteProvider::restoreTimeouts();
        AuthService::resetForTesting();
        DataMenuTest::TearDown();
    }

    // The fake cloud with one user holding one card; `signIn` signs this device in.
    void startCloud(bool signIn) {
        // A gtest ASSERT returns from the function it stands in, which therefore has to be void;
        // the calling test is not ended by it.
        ASSERT_TRUE(cloud.start());
        ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
        // 1.5 s keeps the "no answer" case short, yet leaves room for the wipe that another test
        // delays by 600 ms.
        RemoteProvider::setTimeoutsForTesting(std::chrono::milliseconds(1500), std::chrono::milliseconds(1500));
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QString::fromLatin1(kPassword));
        // A wipe that goes through raises this to 5, so the tests tell from 4 or 5 whether the
        // cloud was wiped.
        cloud.user(uid)->syncEpoch = 4;
        // A single card makes the count telling: 1 means the cloud was left alone, 2 that the
        // restored cards took its place.
        cloud.putRawItem(uid, QStringLiteral("cards"),
                         QJsonObject{{"id", "cloud-card"}, {"front", "in the cloud"}, {"back", "b"}, {"updated_at", 1}});
        // The user and the card exist either way, so a signed-out test can still check that they
        // were not touched.
        if (signIn) {
            AuthService::setSessionToken(cloud.issueToken(uid));
            AuthService::setUser(QString::number(uid));
        }
    }

    // A snapshot of cards "one", "two" in "Snap" (one review log), then the profile changed to
    // hold "old a", "old b", "old c" in "Before" only.
    QString snapshotThenChange() {
        storeCard("one", "1", "Snap");
        storeCard("two", "2", "Snap");
        const QString dir = home.path() + QStringLiteral("/snapshots");
        // The export is awaited to its end before the profile is cleared; the file must hold "one"
        // and "two" and none of the later cards.
        const std::optional<QString> file =
            await(ImportExportService::exportSnapshotPackage("t", "", "", [](qsizetype, qsizetype) {}, dir, ""));
        EXPECT_TRUE(file);
        await(DB::clearAllCardData());
        for (const char* front : {"old a", "old b", "old c"}) storeCard(QString::fromLatin1(front), "x", "Before");
        // Marks the old cards as already uploaded. Only then does allUnsynced() turning true prove
        // that a restore changed the flags.
        execSql(QStringLiteral("UPDATE cards SET synced = 1"));
        // The statement above goes to the database directly, so the cache that fronts() and
        // allUnsynced() read is loaded anew.
        await(DB::loadCache());
        return file.value_or(QString());
    }

    // Sorted, so that comparisons do not depend on the order of the cache; cards marked as deleted
    // are left out.
    static QStringList fronts() {
        QStringList out;
        for (const FlashCard& card : DB::cardsCache()) {
            if (!card.deletedAt()) out << card.front();
        }
        out.sort();
        return out;
    }
    // Looks at deleted cards too, and is true for an empty cache, so the tests check fronts()
    // beside it.
    static bool allUnsynced() {
        for (const FlashCard& card : DB::cardsCache()) {
            if (card.synced()) return false;
        }
        return true;
    }
    // Counts over the whole log of this test's cloud; the comparison adds 0 or 1 per request.
    int wipeRequests() const {
        int count = 0;
        for (const auto& request : cloud.requestLog()) count += request.path == QLatin1String("/v1/u/wipe");
        return count;
    }

    // The restore up to the data hub's confirm.
    void confirmPreview(const QString& file) {
        // The answer is queued before the menu entry is chosen, because choosing it opens the file
        // dialog that takes the answer.
        dialogs.answer(file);
        choose(QStringLiteral("import_qbs"));
        DataHubDialog* preview = waitHub();
        ASSERT_TRUE(preview);
        ASSERT_TRUE(preview->acknowledgeBox());
        // The box is ticked before the click, and the button is asserted to be enabled, since a
        // click on a disabled button would do nothing and show up only later as a puzzling
        // timeout.
        preview->acknowledgeBox()->setChecked(true);
        ASSERT_TRUE(preview->importButton()->isEnabled());
        QTest::mouseClick(preview->importButton(), Qt::LeftButton);
    }
    // Looks once and does not wait, so it proves that no dialog came only when called after
    // waitIdle.
    RestoreConfirmationDialog* shownConfirmation() const {
        QWidget* top = host->topPanel();
        return top ? top->findChild<RestoreConfirmationDialog*>() : nullptr;
    }
    // The dialog comes some time after the preview is confirmed, so this polls for it. On a
    // timeout it records a failure and returns null, which callers must check.
    RestoreConfirmationDialog* waitConfirmation() {
        RestoreConfirmationDialog* dialog = nullptr;
        EXPECT_TRUE(waitFor([&] {
            QWidget* top = host->topPanel();
            return top && (dialog = top->findChild<RestoreConfirmationDialog*>());
        }));
        return dialog;
    }
    void answerConfirmation(const QString& password) {
        RestoreConfirmationDialog* dialog = waitConfirmation();
        ASSERT_TRUE(dialog);
        // The confirm button is enabled only with all three marks set and a password typed;
        // ConfirmNeedsEveryMarkAndAPassword covers the combinations.
        for (int i = 0; i < 3; ++i) dialog->mark(i)->setChecked(true);
        dialog->passwordField()->setText(password);
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    }

    void restoreSignedIn(bool firstEpochReadFails);

    FakeCloudService cloud;
    // Set by startCloud; it means nothing before that call.
    qint64 uid = 0;
};

TEST_F(SnapshotTest, SignedOutRestoreReplacesTheDataAsksNothingAndTouchesNoCloud) {
    startCloud(false);
    const QString file = snapshotThenChange();
    // Differs from the cloud's 4 on purpose: were the cloud's epoch adopted while signed out, the
    // 2 expected below would be gone.
    await(DB::setSetting(QStringLiteral("sync_epoch"), 2));
    confirmPreview(file);
    EXPECT_EQ(dialogs.calls().first().filters, (QList<FileFilter>{{"Snapshot (qbs) package", {"qbs"}}}));
    waitIdle();
    // Checked after the restore has ended, so a confirmation that came late would have been seen
    // or would have kept it from ending.
    EXPECT_FALSE(shownConfirmation());
    EXPECT_EQ(fronts(), (QStringList{"one", "two"}));
    // The cards replaced here were marked as synced; the restored ones must count as not yet
    // uploaded.
    EXPECT_TRUE(allUnsynced());
    EXPECT_EQ(DB::getSetting<qint64>(QStringLiteral("sync_epoch")), 2);
    EXPECT_EQ(wipeRequests(), 0);
    EXPECT_EQ(cloud.cards(uid).size(), 1);
    EXPECT_TRUE(sync.requests.isEmpty());
    EXPECT_FALSE(messageIsError());
}

// A signed-in restore that succeeds, the epoch read right after the wipe answering 500 or not.
void SnapshotTest::restoreSignedIn(bool firstEpochReadFails) {
    startCloud(true);
    const QString file = snapshotThenChange();
    // The device starts in step with the cloud at 4. The wipe raises the cloud to 5, and the
    // device has to follow, or its next sync would see a foreign epoch.
    await(DB::setSetting(QStringLiteral("sync_epoch"), 4));
    if (firstEpochReadFails) {
        Fault fault = Fault::answer(500);
        // Method and path narrow the fault to the epoch read, so that the wipe itself still gets
        // through. The checks below are the same with and without the fault: 5 must be stored.
        fault.method = "GET";
        fault.pathPrefix = QStringLiteral("/v1/u/me");
        cloud.addFault(fault);
    }
    // Lets the requested sync really run; the wait for two cards in the cloud depends on it. The
    // tests of failures leave this off and only look at the recorded requests.
    sync.runs = true;
    confirmPreview(file);
    answerConfirmation(QString::fromLatin1(kPassword));
    waitIdle();
    EXPECT_EQ(message(), "Snapshot restored, syncing to cloud...");
    EXPECT_EQ(wipeRequests(), 1);
    EXPECT_EQ(cloud.user(uid)->syncEpoch, 5);
    EXPECT_EQ(DB::getSetting<qint64>(QStringLiteral("sync_epoch")), 5);
    ASSERT_EQ(sync.requests.size(), 1);
    EXPECT_EQ(sync.requests[0].reason, SyncReason::manual);
    EXPECT_TRUE(sync.requests[0].force);
    // The restore has given up its task lock by the time it asks for the sync.
    EXPECT_EQ(sync.requests[0].lockAtRequest, TaskLockState::idle);
    // The sync uploads the restored cards and meets no conflict of this device's making.
    ASSERT_TRUE(waitFor([&] { return cloud.cards(uid).size() == 2 && idle(); }));
    EXPECT_EQ(sync.conflictNotifier().value(), SyncConflictState::none);
    EXPECT_EQ(fronts(), (QStringList{"one", "two"}));
}

TEST_F(SnapshotTest, SignedInRestoreWipesAdoptsTheNewEpochAndSyncsWithoutConflict) { restoreSignedIn(false); }

TEST_F(SnapshotTest, TheEpochIsStoredAlsoWhenItsFirstReadFails) { restoreSignedIn(true); }

// Whatever stops the wipe, the import must not begin: the old cards keep their flags, the cloud
// keeps its card and epoch 4, and no sync is requested. The cases can share one profile and one
// cloud just because each has to leave both as they were.
TEST_F(SnapshotTest, AWipeThatFailsChangesNeitherSide) {
    startCloud(true);
    const QString file = snapshotThenChange();
    // Only the first row types a wrong password, which the fake cloud refuses by itself; the
    // others type the right one and have the wipe disturbed by a fault.
    const struct {
        const char* name;
        QString password;
        std::optional<Fault> fault;
        const char* text;  // part of the error message
    } cases[] = {
        {"wrong password", "Wrong-pw-9", std::nullopt, "Incorrect password"},
        {"500", kPassword, Fault::answer(500), "500"},
        {"401", kPassword, Fault::answer(401), ""},
        // Every attempt: the network layer sends a request again once when its connection drops.
        {"dropped", kPassword, Fault::of(Fault::Kind::Drop, -1), ""},
        {"no answer", kPassword, Fault::of(Fault::Kind::Hold, -1), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new token for each case, so that nothing the 401 case does to the session carries over
        // into the next one.
        AuthService::setSessionToken(cloud.issueToken(uid));
        if (c.fault) {
            // Works on a copy narrowed to the wipe, so that other requests are answered as usual.
            Fault fault = *c.fault;
            fault.pathPrefix = QStringLiteral("/v1/u/wipe");
            cloud.addFault(fault);
        }
        confirmPreview(file);
        answerConfirmation(c.password);
        waitIdle();
        EXPECT_TRUE(messageIsError());
        EXPECT_TRUE(message().value_or(QString()).contains(QString::fromLatin1(c.text))) << message().value_or(QString()).toStdString();
        EXPECT_EQ(fronts(), (QStringList{"old a", "old b", "old c"}));
        // At least one old card is still marked as synced, so the failed restore did not queue the
        // profile for a new upload.
        EXPECT_FALSE(allUnsynced());
        EXPECT_EQ(cloud.cards(uid).size(), 1);
        EXPECT_EQ(cloud.user(uid)->syncEpoch, 4);
        EXPECT_TRUE(sync.requests.isEmpty());
        // Faults given -1 stay in force until cleared and would reach into the next case. They go
        // before the held request is released, so that no new one is held.
        cloud.clearFaults();
        cloud.releaseHeld();
    }
}

// A snapshot that cannot be restored has to be refused before the password is asked for, since
// after the wipe the cloud's copy is gone.
TEST_F(SnapshotTest, ABadSnapshotWipesNothing) {
    startCloud(true);
    snapshotThenChange();
    // Refused by the preview, and previewed but holding no card.
    const QString garbage = write(QStringLiteral("garbage.qbs"), "this is no archive");
    const QString noCard = home.path() + QStringLiteral("/no_card.qbs");
    // A readable archive with the right type but only a header line in its card list: it passes
    // the preview and is refused afterwards.
    package_archive::write(noCard, {{"quibbet.csv", {}, "front,back,group\n"}, {"quibbetmeta.md", {}, "# type: qbs\n"}});
    for (const QString& file : {garbage, noCard}) {
        SCOPED_TRACE(file.toStdString());
        dialogs.answer(file);
        choose(QStringLiteral("import_qbs"));
        // Only the second file reaches the preview. For the garbage the pointer stays null without
        // a wait, as waiting for a hub that never opens would fail the test.
        if (DataHubDialog* preview = file == noCard ? waitHub() : nullptr) {
            preview->acknowledgeBox()->setChecked(true);
            QTest::mouseClick(preview->importButton(), Qt::LeftButton);
        }
        waitIdle();
        EXPECT_TRUE(messageIsError());
        EXPECT_FALSE(shownConfirmation());
        EXPECT_EQ(wipeRequests(), 0);
        EXPECT_EQ(fronts(), (QStringList{"old a", "old b", "old c"}));
    }
}

// The wipe cannot be taken back, so a failed import must leave the old cards in place and ready to
// be uploaded again.
TEST_F(SnapshotTest, AnImportFailingAfterTheWipeKeepsTheOldDataUnsyncedUnderTheNewEpoch) {
    startCloud(true);
    const QString file = snapshotThenChange();
    // Makes the first card insert fail, which comes after the wipe. A TEMP trigger is seen only by
    // the connection that created it, so this relies on the import writing through that same
    // connection.
    execSql(QStringLiteral("CREATE TEMP TRIGGER refuse_cards BEFORE INSERT ON cards "
                           "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END"));
    confirmPreview(file);
    answerConfirmation(QString::fromLatin1(kPassword));
    waitIdle();
    execSql(QStringLiteral("DROP TRIGGER refuse_cards"));
    EXPECT_TRUE(messageIsError());
    EXPECT_TRUE(message().value_or(QString()).startsWith("Import error: Snapshot restore failed; your previous data was kept")) << message().value_or(QString()).toStdString();
    EXPECT_EQ(fronts(), (QStringList{"old a", "old b", "old c"}));
    // The cloud no longer holds these cards; left marked as synced, they would not be uploaded
    // again.
    EXPECT_TRUE(allUnsynced());
    EXPECT_EQ(cloud.user(uid)->syncEpoch, 5);
    EXPECT_EQ(DB::getSetting<qint64>(QStringLiteral("sync_epoch")), 5);
    EXPECT_TRUE(sync.requests.isEmpty());
}

// The progress message of a restore never outlives it: every branch replaces it with its outcome.
TEST_F(SnapshotTest, EveryRestoreBranchReplacesTheProgressMessageWithItsOutcome) {
    // Reads the message on screen at this moment; no message at all counts as not processing.
    const auto processing = [] {
        TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry();
        return card && card->type() == SnackBarType::processing;
    };
    const struct {
        const char* name;
        bool signedIn;
        bool failWipe;
        bool failImport;
        const char* outcome;  // the start of the message that ends the restore
        bool error;
    } cases[] = {
        {"signed out", false, false, false, "Imported 2 cards successfully!", false},
        {"signed out, import fails", false, false, true, "Import error: ", true},
        {"signed in", true, false, false, "Snapshot restored, syncing to cloud...", false},
        {"signed in, wipe fails", true, true, false, "Import error: ", true},
        {"signed in, import fails after the wipe", true, false, true, "Import error: ", true},
    };
    // One cloud serves all five cases, and each case sets its own session below.
    startCloud(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = snapshotThenChange();
        // Drops the session of the case before; without this a signed-out row would run signed in.
        AuthService::resetForTesting();
        if (c.signedIn) AuthService::setSessionToken(cloud.issueToken(uid));
        if (c.failWipe) {
            Fault fault = Fault::answer(500);
            fault.pathPrefix = QStringLiteral("/v1/u/wipe");
            cloud.addFault(fault);
        }
        if (c.failImport) {
            // Created after snapshotThenChange, whose own card inserts it would refuse as well.
            execSql(
                QStringLiteral("CREATE TEMP TRIGGER refuse_cards BEFORE INSERT ON cards "
                               "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END"));
        }
        bool sawProgress = false;
        confirmPreview(file);
        if (c.signedIn) answerConfirmation(QString::fromLatin1(kPassword));
        // The progress message may be up only briefly, so each poll looks for it before asking
        // whether the restore is done; a look after the wait would come too late.
        ASSERT_TRUE(waitFor([&] {
            sawProgress = sawProgress || processing();
            return idle();
        }));
        QCoreApplication::processEvents();
        // Has to go before the next case stores its cards.
        if (c.failImport) execSql(QStringLiteral("DROP TRIGGER refuse_cards"));
        EXPECT_TRUE(sawProgress);
        EXPECT_FALSE(processing());
        EXPECT_TRUE(message().value_or(QString()).startsWith(QString::fromUtf8(c.outcome)))
            << message().value_or(QString()).toStdString();
        EXPECT_EQ(messageIsError(), c.error);
        cloud.clearFaults();
        clearMessage();
        // Otherwise the next case's snapshot would also contain the cards left by this one.
        await(DB::clearAllCardData());
    }
}

// The user leaves the Cards section and changes the language while the restore runs: the
// outcome still replaces the progress message, in the new language.
TEST_F(SnapshotTest, TheOutcomeComesWithThePanelGoneAndInTheLanguageShownNow) {
    startCloud(true);
    const QString file = snapshotThenChange();
    // The delay holds the restore in its wipe for 600 ms, long enough to remove the panel and
    // switch the language, and stays below the 1500 ms timeout.
    Fault slowWipe = Fault::of(Fault::Kind::Delay);
    slowWipe.delayMs = 600;
    slowWipe.pathPrefix = QStringLiteral("/v1/u/wipe");
    cloud.addFault(slowWipe);
    confirmPreview(file);
    answerConfirmation(QString::fromLatin1(kPassword));
    ASSERT_TRUE(waitFor([] {
        TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry();
        return card && card->type() == SnackBarType::processing;
    }));
    EXPECT_EQ(message(), AppLocalizations::of().importing());

    window->setCentralWidget(new QWidget);  // the panel goes with the section
    // The fixture's pointer would dangle from here on.
    panel = nullptr;
    // A guard instead of a last statement, because a failing ASSERT leaves the test early and the
    // language is shared by the whole process.
    struct English {
        ~English() { LocalizationScope::instance().setLocaleSetting(QStringLiteral("en")); }
    } english;
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("de"));
    const AppLocalizations de = AppLocalizations::of();
    // Without this check, a switch that did not happen would compare English with English and
    // pass.
    ASSERT_EQ(de.localeName(), QStringLiteral("de"));
    // Still on screen, now in German.
    ASSERT_TRUE(FloatingSnackBarService::instance().currentEntry());
    EXPECT_EQ(FloatingSnackBarService::instance().currentEntry()->text(), de.importing());

    waitIdle();
    EXPECT_EQ(message(), de.qbsImportRestoring());
    EXPECT_FALSE(messageIsError());
    EXPECT_EQ(fronts(), (QStringList{"one", "two"}));
}

// The form is filled in completely, so that the cancel button alone decides that nothing is wiped
// or imported.
TEST_F(SnapshotTest, CancellingTheConfirmationChangesNothingAndFreesTheLock) {
    startCloud(true);
    const QString file = snapshotThenChange();
    confirmPreview(file);
    RestoreConfirmationDialog* dialog = waitConfirmation();
    ASSERT_TRUE(dialog);
    for (int i = 0; i < 3; ++i) dialog->mark(i)->setChecked(true);
    dialog->passwordField()->setText(QString::fromLatin1(kPassword));
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    waitIdle();
    EXPECT_EQ(wipeRequests(), 0);
    EXPECT_EQ(fronts(), (QStringList{"old a", "old b", "old c"}));
    EXPECT_TRUE(sync.requests.isEmpty());
}

TEST_F(SnapshotTest, ConfirmNeedsEveryMarkAndAPassword) {
    // Each mark is missing once with a password present. The last row shows that a single space
    // counts as a password: the text is not trimmed.
    const struct {
        bool marks[3];
        const char* password;
        bool enabled;
    } cases[] = {
        {{false, false, false}, "abc", false},  {{true, true, false}, "abc", false},
        {{true, false, true}, "abc", false},    {{false, true, true}, "abc", false},
        {{true, true, true}, "", false},        {{true, true, true}, "abc", true},
        {{true, true, true}, " ", true},
    };
    for (const auto& c : cases) {
        RestoreConfirmationDialog dialog;
        for (int i = 0; i < 3; ++i) dialog.mark(i)->setChecked(c.marks[i]);
        dialog.passwordField()->setText(QString::fromLatin1(c.password));
        EXPECT_EQ(dialog.confirmButton()->isEnabled(), c.enabled) << c.password;
    }
    // The eye shows the password only while held.
    RestoreConfirmationDialog dialog;
    dialog.show();
    dialog.passwordField()->setText("abc");
    EXPECT_FALSE(dialog.passwordField()->revealed());
    QTest::mousePress(dialog.passwordField()->eyeButton(), Qt::LeftButton);
    EXPECT_TRUE(dialog.passwordField()->revealed());
    QTest::mouseRelease(dialog.passwordField()->eyeButton(), Qt::LeftButton);
    EXPECT_FALSE(dialog.passwordField()->revealed());
}

// No session is set here, so the restore runs from the preview straight into the import.
TEST_F(SnapshotTest, ExportThenRestoreIntoAnEmptyProfileGivesTheSameCardsAndLogs) {
    storeCard("hund", "dog", "German");
    storeCard("chat", "cat", "French");
    const QString target = home.path() + QStringLiteral("/saved.qbs");
    dialogs.answer(target);
    choose(QStringLiteral("export_qbs"));
    DataHubDialog* hubDialog = waitHub();
    ASSERT_TRUE(hubDialog);
    ASSERT_TRUE(hubDialog->packageButton());
    QTest::mouseClick(hubDialog->packageButton(), Qt::LeftButton);
    waitIdle();
    EXPECT_EQ(message(), "Exported successfully to:\n" + target);
    // Looked at before confirmPreview opens a further file dialog and so adds a call after this
    // one.
    const FakeFileDialogs::Call& save = dialogs.calls().last();
    EXPECT_TRUE(save.suggestedName.startsWith("quibbet_snapshot_"));
    EXPECT_TRUE(save.suggestedName.endsWith(".qbs"));
    EXPECT_EQ(save.filters, (QList<FileFilter>{{"QBS", {"qbs"}}}));
    // The package went to the chosen path, and the default export folder was not even created.
    EXPECT_FALSE(QDir(exportsDir()).exists());
    // Emptied first, so that the cards found below can only come from the file.
    await(DB::clearAllCardData());
    confirmPreview(target);
    waitIdle();
    EXPECT_EQ(fronts(), (QStringList{"chat", "hund"}));
    EXPECT_EQ(DB::getCardsCountInGroup("German"), 1);
    EXPECT_EQ(DB::getCardsCountInGroup("French"), 1);
}

TEST_F(SnapshotTest, Screenshots) {
    const Shot shots[] = {
        {"restore_confirmation_light_wide", false, {1280, 800}, "en"},
        {"restore_confirmation_dark_narrow", true, {500, 760}, "en"},
        {"restore_confirmation_ar", false, {1024, 720}, "ar"},
    };
    for (const Shot& shot : shots) {
        applyShot(shot);
        auto answer = RestoreConfirmationDialog::show(panel);
        RestoreConfirmationDialog* dialog = waitConfirmation();
        ASSERT_TRUE(dialog);
        // One mark of three and a password: the picture shows the form half filled, with the
        // confirm button still disabled.
        dialog->mark(0)->setChecked(true);
        dialog->passwordField()->setText("secret");
        QCoreApplication::processEvents();
        saveScreenshot(window.get(), QString::fromLatin1(shot.name));
        host->dismissTop();
        // The dismissed dialog is really deleted before the next shot, whose waitConfirmation
        // could otherwise find the old one.
        flushDeletes();
    }
    // Puts back a light English window after the Arabic shot.
    applyShot({"", false, {1024, 720}, "en"});
}

}  // namespace
