/*
 * Checks the cloud services dialog: its storage figures, its switches, its clean-up and wipe
 * actions, and its list of backups. The first tests work on plain figures; the others open the
 * dialog against a fake cloud service or against an in-memory engine that takes the place of the
 * sync service. Actions run asynchronously, so tests put a spy on actionFinished, trigger a
 * button, confirm the question and wait for the signal before they look at banner, requests and
 * data. Many end by checking that the shared task lock is idle again, since a lock left behind
 * would disable the actions that need it.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>

#include "dialogs/backup_list.h"
#include "dialogs/cloud_services_dialog.h"
#include "dialogs/data_hub_dialog.h"
#include "exchange/package_service.h"
#include "l10n/localization_scope.h"
#include "support/scoped_env.h"
#include "support/screenshot.h"
#include "sync/sync_service.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/cloud_services_fixture.h"
#include "widgets/dialog_banner.h"
#include "widgets/toggle_switch.h"

namespace {

// Media is the sum of active and redundant bytes, while backups are counted apart from it. A card
// limit of -1 means unlimited.
StorageSummary summary(qint64 active, qint64 redundant, qint64 backups, qint64 quota, qint64 cards = 0, qint64 limit = -1) {
    StorageSummary s;
    s.activeBytes = active;
    s.redundantBytes = redundant;
    s.backupBytes = backups;
    s.quotaBytes = quota;
    s.mediaBytes = active + redundant;
    s.cardCount = cards;
    s.cardLimit = limit;
    return s;
}

TEST(CloudServicesFiguresTest, FormatsBytes) {
    // The cases sit on the unit borders: 1023 is still whole bytes, 1024 becomes "1.0 KB". From
    // there on one decimal is shown, so 1536 / 1024 gives "1.5 KB".
    const QList<QPair<qint64, QString>> cases = {{0, "0 B"},           {512, "512 B"},          {1023, "1023 B"},
                                                 {1024, "1.0 KB"},     {1536, "1.5 KB"},        {1048576, "1.0 MB"},
                                                 {1572864, "1.5 MB"},  {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatStorageBytes(bytes), text) << bytes;
}

TEST(CloudServicesFiguresTest, CardAndStorageTextsAndBars) {
    const AppLocalizations en = LocalizationScope::resolve(QStringLiteral("en"));
    // A negative limit has no percentage, and a limit of 0 gives 0% instead of a division by zero.
    // The bar follows the same rules and stops at 1.0 when 2000 cards exceed a limit of 1000.
    EXPECT_EQ(cardFigureText(120, -1, en), QStringLiteral("120 / Unlimited"));
    EXPECT_EQ(cardFigureText(120, 0, en), QStringLiteral("120 / 0 (0%)"));
    EXPECT_EQ(cardFigureText(0, 1000, en), QStringLiteral("0 / 1000 (0%)"));
    EXPECT_EQ(cardFigureText(250, 1000, en), QStringLiteral("250 / 1000 (25%)"));
    EXPECT_EQ(CardProgressBar(120, -1).fraction(), 0.0);
    EXPECT_EQ(CardProgressBar(120, 0).fraction(), 0.0);
    EXPECT_EQ(CardProgressBar(250, 1000).fraction(), 0.25);
    EXPECT_EQ(CardProgressBar(2000, 1000).fraction(), 1.0);

    const QColor track(1, 2, 3);
    // 1.5 MB of 100 MB.
    const StorageSummary used = summary(1048576, 524288, 0, 104857600);
    // Active and redundant bytes together are 1572864, which is 1.5% of 104857600.
    EXPECT_EQ(storageFigureText(used), QStringLiteral("1.5 MB / 100.0 MB (1.5%)"));
    const QList<StorageSegment> parts = StorageBar::segmentsOf(used, track);
    ASSERT_EQ(parts.size(), 3);
    // The last number is the share in thousandths of the quota: 1% gives 10, 0.5% gives 5 and the
    // free rest 985, together 1000. Backups are 0 bytes here and get no segment.
    EXPECT_EQ(parts[0], (StorageSegment{1048576, StorageBar::kActive, 10}));
    EXPECT_EQ(parts[1], (StorageSegment{524288, StorageBar::kRedundant, 5}));
    EXPECT_EQ(parts[2], (StorageSegment{104857600 - 1572864, track, 985}));

    // A tiny share still gets a sliver.
    EXPECT_EQ(StorageBar::segmentsOf(summary(10, 0, 0, 104857600), track).first().flex, 1);

    // Over the quota: nothing free, no free segment.
    const StorageSummary over = summary(800, 100, 300, 1000);
    EXPECT_EQ(freeStorage(over), 0);
    // 800 + 100 + 300 are 1200 bytes, or 1.17 KB, shown as "1.2 KB". The quota of 1000 stays in
    // bytes because it is below 1024, and the percentage is not capped at 100.
    EXPECT_EQ(storageFigureText(over), QStringLiteral("1.2 KB / 1000 B (120.0%)"));
    const QList<StorageSegment> overParts = StorageBar::segmentsOf(over, track);
    ASSERT_EQ(overParts.size(), 3);
    EXPECT_EQ(overParts.last().color, StorageBar::kBackup);

    // All zeros: an empty track.
    EXPECT_TRUE(StorageBar::segmentsOf(summary(0, 0, 0, 0), track).isEmpty());
    EXPECT_EQ(storageFigureText(summary(0, 0, 0, 0)), QStringLiteral("0 B / 0 B (0%)"));
    // No quota but data: the total counts as 1 byte.
    EXPECT_EQ(StorageBar::segmentsOf(summary(5, 0, 0, 0), track).first().flex, 5000);
}

// An engine that answers the backup calls from memory and records what the dialogs ask for.
class BackupEngine : public SyncService {
public:
    // Owns the temporary directory of one download and removes it when the last shared pointer to
    // it goes. Tests look for that directory afterwards to see whether the dialog has let go of
    // the backup.
    class Download : public DownloadedBackup {
    public:
        Download(QString dir, QString file) : m_dir(std::move(dir)), m_file(std::move(file)) {}
        ~Download() override { QDir(m_dir).removeRecursively(); }
        QString filePath() const override { return m_file; }

    private:
        QString m_dir, m_file;
    };

    QCoro::Task<QList<BackupEntry>> listBackups() override {
        // Counts the calls, so a test can tell whether the list was fetched again after an action.
        ++listed;
        // A copy: QCoro's return_value moves from what it is given.
        co_return QList<BackupEntry>(entries);
    }
    QCoro::Task<std::shared_ptr<DownloadedBackup>> downloadBackup(QString path) override {
        downloaded.append(path);
        // The running number gives every download its own directory, and the path is recorded so
        // that tests can check its removal.
        const QString dir = QDir::tempPath() + QStringLiteral("/qb-backup-test-%1").arg(++downloads);
        QDir().mkpath(dir);
        downloadDirs.append(dir);
        const QString file = dir + QStringLiteral("/backup.zip");
        QFile out(file);
        if (out.open(QIODevice::WriteOnly)) out.write(zipBytes);
        // Closed before the path is handed out, so that the reader finds all bytes written.
        out.close();
        co_return std::make_shared<Download>(dir, file);
    }
    // While holdDelete is set the coroutine looks again every 10 ms, which lets a test act in the
    // middle of a deletion. The result flag is read after the hold, and a refusal leaves the
    // entries as they are. The path is taken by value and so stays valid across the waits.
    QCoro::Task<bool> deleteBackup(QString path) override {
        while (holdDelete) co_await Timers::wait(10, this);
        if (!deleteResult) co_return false;
        entries.removeIf([&](const BackupEntry& e) { return e.path == path; });
        co_return true;
    }
    QCoro::Task<bool> exportAndUploadBackup() override { co_return uploadResult; }
    QCoro::Task<bool> requestSync(SyncReason reason, bool force) override {
        // Notes the lock state at the moment of the request, which shows whether the caller had
        // already given up its own lock.
        syncRequests.append({reason, force, lockStateNotifier().value()});
        co_return true;
    }
    // Records what the setting holds at the time of the call, so the order of storing and starting
    // can be read from the text.
    void enableAutoSync() override { order.append(QStringLiteral("enableAutoSync stored=%1").arg(AppSettings::instance().autoSyncEnabled())); }
    void disableAutoSync() override { order.append(QStringLiteral("disableAutoSync")); }
    void enableAutoBackup() override {
        order.append(QStringLiteral("enableAutoBackup stored=%1").arg(AppSettings::instance().autoBackupEnabled()));
    }
    void disableAutoBackup() override { order.append(QStringLiteral("disableAutoBackup")); }

    // One recorded sync request, with the lock state seen when it was made.
    struct SyncRequest {
        SyncReason reason;
        bool force;
        TaskLockState lockAtRequest;
    };
    // Serves as the cloud's content: listing returns a copy of it and a successful deletion
    // removes from it.
    QList<BackupEntry> entries;
    QByteArray zipBytes;
    bool deleteResult = true;
    // Has to be set before the deletion is confirmed and cleared again later, or the deletion
    // never ends.
    bool holdDelete = false;
    bool uploadResult = true;
    int listed = 0;
    int downloads = 0;
    QStringList downloaded, downloadDirs, order;
    QList<SyncRequest> syncRequests;
};

TEST_F(CloudServicesTest, SignedOutTheSwitchesSpringBackAndEverythingInvitesToSignIn) {
    CloudServicesDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->storageView(), CloudServicesDialog::StorageView::signedOut);
    ASSERT_NE(dialog->backupList()->signInLine(), nullptr);
    // Switching is asynchronous, so the signal marks the moment when the switch has sprung back
    // and the banner is set.
    QSignalSpy finished(dialog, &CloudServicesDialog::actionFinished);
    for (ToggleSwitch* toggle : {dialog->autoSyncSwitch(), dialog->autoBackupSwitch()}) {
        QTest::mouseClick(toggle, Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
        // Emptied between the switches so that the second one waits for its own signal and not for
        // the one already recorded.
        finished.clear();
        EXPECT_FALSE(toggle->isChecked());
        EXPECT_EQ(dialog->banner()->text(), AppLocalizations::of().loginRequiredForCloud());
        EXPECT_TRUE(dialog->banner()->isError());
    }
    EXPECT_FALSE(AppSettings::instance().autoSyncEnabled());
    EXPECT_FALSE(AppSettings::instance().autoBackupEnabled());
    // Signed out, the dialog does not even ask the service for storage figures.
    EXPECT_EQ(requestsTo("GET", QStringLiteral("/v1/u/space")), 0);

    // The sign-in row closes this dialog and opens the sign-in.
    dialog->signInRow()->click();
    flushDeletes();
    ASSERT_EQ(host->dialogCount(), 1);
    // One panel is open and it is not this dialog, so the sign-in has replaced it instead of lying
    // on top.
    EXPECT_EQ(host->topPanel()->findChild<CloudServicesDialog*>(), nullptr);
}

TEST_F(CloudServicesTest, AFailedStorageFetchIsAskedOncePerOpening) {
    signIn();
    cloud.addFault(fault("GET", QStringLiteral("/v1/u/space"), 500, R"({"error":"down"})"));
    CloudServicesDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitUntil([&] { return dialog->storageView() == CloudServicesDialog::StorageView::notReady; }));
    // The number is taken once the dialog has given up, and is not fixed to one because a single
    // fetch may send more than one request.
    const int asked = requestsTo("GET", QStringLiteral("/v1/u/space"));
    EXPECT_GE(asked, 1);
    // Gives an automatic new attempt time to show itself; the count must stay the same.
    QTest::qWait(600);
    EXPECT_EQ(requestsTo("GET", QStringLiteral("/v1/u/space")), asked);
    EXPECT_EQ(dialog->storageView(), CloudServicesDialog::StorageView::notReady);
    EXPECT_EQ(dialog->storageStateLabel()->text(), AppLocalizations::of().storageNotReady());

    // The next explicit refresh asks again and shows the figures.
    cloud.clearFaults();
    // The fault is gone by now, but the view changes only because of this explicit refresh.
    test_support::await(dialog->refreshStorage());
    EXPECT_EQ(dialog->storageView(), CloudServicesDialog::StorageView::figures);
}

TEST_F(CloudServicesTest, FiguresOfTheService) {
    signIn();
    // Limits and media are put in place before the dialog opens, because it fetches its figures on
    // opening.
    cloud.user(uid)->cardLimit = 1000;
    cloud.user(uid)->storageQuota = 104857600;
    cloud.putMedia(uid, QStringLiteral("a.png"), QByteArray(1572864, 'x'));
    CloudServicesDialog* dialog = openWithFigures();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->cardText()->text(), QStringLiteral("0 / 1000 (0%)"));
    EXPECT_EQ(dialog->storageText()->text(), QStringLiteral("1.5 MB / 100.0 MB (1.5%)"));
    EXPECT_EQ(dialog->legendLabel(0)->text(), QStringLiteral("Media: 1.5 MB"));
    // 100 MB less 1.5 MB of media.
    EXPECT_EQ(dialog->legendLabel(2)->text(), QStringLiteral("Available: 98.5 MB"));
    // One segment for the media and one for the free space; parts with 0 bytes are left out.
    EXPECT_EQ(dialog->storageBar()->segments().size(), 2);
    EXPECT_TRUE(dialog->wipeButton()->isEnabled());
    EXPECT_TRUE(dialog->cleanButton()->isEnabled());
    EXPECT_EQ(dialog->cleanButton()->text(), AppLocalizations::of().clearButton());
}

TEST_F(CloudServicesTest, ACleanUpReplyWithoutACountCleansNothing) {
    signIn();
    CloudServicesDialog* dialog = openWithFigures();
    ASSERT_NE(dialog, nullptr);
    // The reply is a success but its object is empty. A missing count has to be read as nothing
    // cleaned, with a normal banner and no error.
    cloud.addFault(fault("DELETE", QStringLiteral("/v1/media"), 200, "{}", 1));
    QSignalSpy finished(dialog, &CloudServicesDialog::actionFinished);
    dialog->cleanButton()->click();
    flushDeletes();
    QPushButton* confirm = topButton(AppLocalizations::of().confirm());
    ASSERT_NE(confirm, nullptr);
    confirm->click();
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(dialog->banner()->text(), AppLocalizations::of().storageCleanNoUnused());
    EXPECT_FALSE(dialog->banner()->isError());
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);
    // The storage is read on opening and again after the clean-up.
    EXPECT_GE(refreshes, 2);
    EXPECT_EQ(dialog->storageView(), CloudServicesDialog::StorageView::figures);
}

TEST_F(CloudServicesTest, ACleanUpFailureIsShownAndOnlyATlsFailureIsTriedAgain) {
    signIn();
    CloudServicesDialog* dialog = openWithFigures();
    ASSERT_NE(dialog, nullptr);
    // The fault covers one request, so a second attempt would succeed and show a different banner.
    cloud.addFault(fault("DELETE", QStringLiteral("/v1/media"), 500, R"({"error":"broken"})", 1));
    QSignalSpy finished(dialog, &CloudServicesDialog::actionFinished);
    dialog->cleanButton()->click();
    flushDeletes();
    ASSERT_NE(topButton(AppLocalizations::of().confirm()), nullptr);
    topButton(AppLocalizations::of().confirm())->click();
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    // A failing service reads as one; its own words stay in the log.
    EXPECT_EQ(dialog->banner()->text(), AppLocalizations::of().errorServerTryAgain());
    EXPECT_TRUE(dialog->banner()->isError());
    // Exactly one request: an answer with status 500 is not tried again.
    EXPECT_EQ(requestsTo("DELETE", QStringLiteral("/v1/media")), 1);
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);
}

TEST_F(CloudServicesTest, TheWipeNeedsThreeTicksAndTheRightPassword) {
    signIn();
    addLocalCard(QStringLiteral("Hund"));
    // The cloud gets a card of its own beside the local one, so each side has one card and can be
    // checked separately.
    cloud.putRawItem(uid, QStringLiteral("cards"),
                     QJsonObject{{QStringLiteral("id"), QStringLiteral("c1")}, {QStringLiteral("front"), QStringLiteral("x")}});
    CloudServicesDialog* dialog = openWithFigures();
    ASSERT_NE(dialog, nullptr);
    const AppLocalizations l10n = AppLocalizations::of();
    QSignalSpy finished(dialog, &CloudServicesDialog::actionFinished);

    // Goes from the wipe button through the first question to the danger dialog. It returns null
    // when a step does not appear, and the caller asserts on that, because gtest's fatal
    // assertions cannot be used in a function that returns a value.
    auto reachDanger = [&]() -> WipeDangerDialog* {
        dialog->wipeButton()->click();
        flushDeletes();
        QPushButton* confirm = topButton(l10n.confirm());
        if (!confirm) return nullptr;
        confirm->click();
        flushDeletes();
        waitUntil([&] { return host->topPanel() && host->topPanel()->findChild<WipeDangerDialog*>(); }, nullptr, 2000);
        return host->topPanel() ? host->topPanel()->findChild<WipeDangerDialog*>() : nullptr;
    };

    // Execute stays off until every box is ticked; an empty password ends the wipe quietly.
    WipeDangerDialog* danger = reachDanger();
    ASSERT_NE(danger, nullptr);
    EXPECT_EQ(danger->passwordField()->echoMode(), QLineEdit::Password);
    for (int i = 0; i < 3; ++i) {
        // Checked before each tick, so the button is seen disabled with zero, one and two boxes
        // ticked.
        EXPECT_FALSE(danger->executeButton()->isEnabled());
        danger->box(i)->setChecked(true);
    }
    EXPECT_TRUE(danger->executeButton()->isEnabled());
    danger->executeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    finished.clear();
    // With the password left empty the action still reports its end, but nothing is sent to the
    // service.
    EXPECT_EQ(requestsTo("POST", QStringLiteral("/v1/u/wipe")), 0);

    // A wrong password: the message, both sides untouched.
    danger = reachDanger();
    ASSERT_NE(danger, nullptr);
    for (int i = 0; i < 3; ++i) danger->box(i)->setChecked(true);
    danger->passwordField()->setText(QStringLiteral("wrong-one"));
    danger->executeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    finished.clear();
    EXPECT_EQ(snack(), l10n.incorrectPassword());
    EXPECT_EQ(localCards(), 1);
    EXPECT_EQ(cloud.cards(uid).size(), 1);
    // The lock must be free after the refusal, or the next attempt could not start.
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);

    // The right one empties both and takes the service's new epoch.
    danger = reachDanger();
    ASSERT_NE(danger, nullptr);
    for (int i = 0; i < 3; ++i) danger->box(i)->setChecked(true);
    danger->passwordField()->setText(kPassword);
    danger->executeButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(snack(), l10n.dataWipeSuccess());
    EXPECT_EQ(localCards(), 0);
    EXPECT_EQ(cloud.cards(uid).size(), 0);
    // The default of -1 makes the comparison fail if no epoch was stored, and the next check rules
    // out that both sides are merely 0.
    EXPECT_EQ(DatabaseService::getSetting<qint64>(QStringLiteral("sync_epoch"), -1), cloud.user(uid)->syncEpoch);
    EXPECT_GT(cloud.user(uid)->syncEpoch, 0);
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);
    // The password is nowhere on disk.
    EXPECT_TRUE(filesHolding(kPassword).isEmpty());

    // The next sync of this device meets no conflict.
    test_support::await(SyncService::instance().requestSync(SyncReason::manual, true));
    EXPECT_EQ(SyncService::instance().conflictNotifier().value(), SyncConflictState::none);
}

TEST_F(CloudServicesTest, ALockHeldElsewhereDisablesEveryActionAndALateConfirmationOnlySaysSo) {
    signIn();
    CloudServicesDialog* dialog = openWithFigures();
    ASSERT_NE(dialog, nullptr);
    const AppLocalizations l10n = AppLocalizations::of();
    {
        // The lock lasts until the end of this block. Its release alone has to bring the buttons
        // back, without reopening the dialog.
        TaskLock sync = SyncService::instance().tryAcquireLock(TaskLockState::syncing);
        ASSERT_TRUE(sync);
        EXPECT_FALSE(dialog->wipeButton()->isEnabled());
        EXPECT_FALSE(dialog->cleanButton()->isEnabled());
        EXPECT_EQ(dialog->cleanButton()->text(), l10n.syncingWait());
        EXPECT_FALSE(dialog->backupNowButton()->isEnabled());
    }
    EXPECT_TRUE(dialog->wipeButton()->isEnabled());
    EXPECT_TRUE(dialog->cleanButton()->isEnabled());
    EXPECT_TRUE(dialog->backupNowButton()->isEnabled());

    // The lock is taken while the question is open.
    QSignalSpy finished(dialog, &CloudServicesDialog::actionFinished);
    dialog->cleanButton()->click();
    flushDeletes();
    QPushButton* confirm = topButton(l10n.confirm());
    ASSERT_NE(confirm, nullptr);
    // Taken after the question has opened, so disabled buttons can no longer stop the action. It
    // has to try for the lock itself after the confirmation and give up when that fails.
    TaskLock sync = SyncService::instance().tryAcquireLock(TaskLockState::syncing);
    confirm->click();
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(snack(), QStringLiteral("Another task is running. Try again later."));
    EXPECT_EQ(requestsTo("DELETE", QStringLiteral("/v1/media")), 0);
    // The refusal appears as a snack message, so the dialog's own banner stays empty.
    EXPECT_TRUE(dialog->banner()->text().isEmpty());
    // Released by hand because the idle check follows in the same scope.
    sync.release();
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);
}

TEST_F(CloudServicesTest, SwitchesStoreAndStartInTheirOrder) {
    signIn();
    BackupEngine engine;
    // The engine is installed before the dialog opens, so the dialog's calls reach it from the
    // start.
    SyncService::setInstanceForTesting(&engine);
    CloudServicesDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    QSignalSpy finished(dialog, &CloudServicesDialog::actionFinished);
    QTest::mouseClick(dialog->autoSyncSwitch(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    QTest::mouseClick(dialog->autoBackupSwitch(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }));
    // The two switches differ: auto sync is stored before it is started, so the engine sees 1,
    // while auto backup is started before it is stored, so it sees 0. Both settings are on in the
    // end.
    EXPECT_EQ(engine.order, (QStringList{QStringLiteral("enableAutoSync stored=1"), QStringLiteral("enableAutoBackup stored=0")}));
    EXPECT_TRUE(AppSettings::instance().autoSyncEnabled());
    EXPECT_TRUE(AppSettings::instance().autoBackupEnabled());
    EXPECT_TRUE(dialog->autoSyncSwitch()->isChecked());
    EXPECT_TRUE(dialog->autoBackupSwitch()->isChecked());
}

TEST_F(CloudServicesTest, BackupNowReportsWhetherItUploaded) {
    signIn();
    BackupEngine engine;
    SyncService::setInstanceForTesting(&engine);
    CloudServicesDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    QSignalSpy finished(dialog, &CloudServicesDialog::actionFinished);
    const int listedBefore = engine.listed;
    dialog->backupNowButton()->click();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(dialog->banner()->text(), AppLocalizations::of().backupUploaded());
    // A successful upload fetches the backup list again so that the new backup can appear.
    EXPECT_GT(engine.listed, listedBefore);
    engine.uploadResult = false;
    dialog->backupNowButton()->click();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }));
    EXPECT_EQ(dialog->banner()->text(), QStringLiteral("Error: Backup was not uploaded"));
    // A failed upload must also end the running state, or the button would stay disabled.
    EXPECT_FALSE(dialog->backupRunning());
    EXPECT_TRUE(dialog->backupNowButton()->isEnabled());
}

TEST_F(CloudServicesTest, TwoBannersWithinThreeSecondsKeepTheSecond) {
    signIn();
    CloudServicesDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    // Created after the dialog is open, so that opening runs on normal time and the banners on the
    // manual clock.
    ManualTimers timers;
    dialog->showBanner(QStringLiteral("first"), false);
    timers.advance(2000);
    dialog->showBanner(QStringLiteral("second"), true);
    // The clock is at 3500 ms: the first banner's three seconds are over, but they must not take
    // down the second, which was shown at 2000 and lasts until 5000.
    timers.advance(1500);
    EXPECT_EQ(dialog->banner()->text(), QStringLiteral("second"));
    // At 5100 ms the second banner's own time has passed.
    timers.advance(1600);
    EXPECT_TRUE(dialog->banner()->text().isEmpty());
}

TEST_F(CloudServicesTest, StorageStatesAndTheDangerDialogScreenshots) {
    // Signed out.
    CloudServicesDialog* dialog = open();
    ASSERT_NE(dialog, nullptr);
    saveScreenshot(window.get(), QStringLiteral("cloud_services_signed_out"));
    host->dismissTop();
    flushDeletes();
    signIn();
    // Loading: the figures are held back by the service.
    FakeCloudService::Fault hold = FakeCloudService::Fault::of(FakeCloudService::Fault::Kind::Hold, 1);
    hold.pathPrefix = QStringLiteral("/v1/u/space");
    cloud.addFault(hold);
    dialog = open();
    ASSERT_NE(dialog, nullptr);
    // Waits until the request has reached the service, so the state shown is that of a fetch under
    // way.
    ASSERT_TRUE(waitUntil([&] { return cloud.heldCount() == 1; }));
    EXPECT_EQ(dialog->storageView(), CloudServicesDialog::StorageView::loading);
    saveScreenshot(window.get(), QStringLiteral("cloud_services_loading"));
    host->dismissTop();
    flushDeletes();
    // The faults are cleared before the held request is let go, so the fetches that follow are
    // answered normally.
    cloud.clearFaults();
    cloud.releaseHeld();
    // Not ready.
    cloud.addFault(fault("GET", QStringLiteral("/v1/u/space"), 500, "{}"));
    dialog = open();
    ASSERT_TRUE(waitUntil([&] { return dialog->storageView() == CloudServicesDialog::StorageView::notReady; }));
    saveScreenshot(window.get(), QStringLiteral("cloud_services_not_ready"));
    host->dismissTop();
    flushDeletes();
    cloud.clearFaults();
    // Figures, in every look, and the danger dialog.
    cloud.user(uid)->cardLimit = 1000;
    cloud.user(uid)->storageQuota = 104857600;
    cloud.putMedia(uid, QStringLiteral("a.png"), QByteArray(3 * 1048576, 'x'));
    forEachDialogLook([&](const QString& look) {
        CloudServicesDialog* shown = openWithFigures();
        ASSERT_NE(shown, nullptr);
        saveScreenshot(window.get(), QStringLiteral("cloud_services_figures_") + look);
        // Showing a dialog is a task that runs as long as the dialog is open, so it is started and
        // not awaited; waiting for it here would block before the picture is taken.
        startTask(window.get(), host->show(new WipeDangerDialog, DialogOptions{.maxWidth = 450}));
        flushDeletes();
        saveScreenshot(window.get(), QStringLiteral("cloud_services_danger_") + look);
        host->dismissTop();
        // The danger dialog goes first, then the services dialog, so that the next look opens on
        // an empty host.
        host->dismissTop();
        flushDeletes();
    });
}

// ---- Backup list ----

class BackupListTest : public CloudServicesTest {
protected:
    // The base set-up builds what signIn needs, so it runs first. The engine takes over last,
    // before a test opens the dialog.
    void SetUp() override {
        CloudServicesTest::SetUp();
        signIn();
        SyncService::setInstanceForTesting(&engine);
    }

    // Returns once the listing is no longer pending, so rows can be read at once. Entries must be
    // in the engine before the call.
    BackupListSection* openList() {
        dialog = open();
        if (!dialog) return nullptr;
        waitUntil([&] { return !dialog->backupList()->pending(); });
        return dialog->backupList();
    }

    // The number only makes the path distinct; the time is what a row displays.
    static BackupEntry entry(int n, const QDateTime& at) { return {QStringLiteral("backups/1/b%1.zip").arg(n), at}; }

    // A member of the fixture and not a local, so it outlives the test body and the dialog calls
    // started there.
    BackupEngine engine;
    CloudServicesDialog* dialog = nullptr;
};

TEST_F(BackupListTest, ShowsTheSevenNewestInLocalTime) {
    ScopedEnv tz("TZ", "Asia/Tokyo");
    // The C library caches the time zone, so changing the variable has no sure effect until tzset
    // reads it again.
    tzset();
    const QDateTime newest(QDate(2024, 3, 5), QTime(23, 30, 0), Qt::UTC);
    for (int i = 0; i < 9; ++i) engine.entries.append(entry(i, newest.addDays(-i)));
    BackupListSection* list = openList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->rowCount(), 7);
    // 23:30 UTC is 08:30 the next day in Tokyo, nine hours ahead, so both date and hour show
    // whether local time is used.
    EXPECT_EQ(list->timeLabel(0)->text(), QStringLiteral("2024-03-06 08:30:00"));
    // Six days before 5 March 2024 is 28 February, and the nine hours lead to the 29th, as 2024 is
    // a leap year. The two oldest of the nine entries are not shown.
    EXPECT_EQ(list->timeLabel(6)->text(), QStringLiteral("2024-02-29 08:30:00"));

    // The rows follow the lock.
    TaskLock sync = engine.tryAcquireLock(TaskLockState::syncing);
    // Row 3 serves as a sample for the rows; its buttons change while the list stays open.
    EXPECT_FALSE(list->importButton(3)->isEnabled());
    EXPECT_FALSE(list->deleteButton(3)->isEnabled());
    sync.release();
    EXPECT_TRUE(list->importButton(3)->isEnabled());
    saveScreenshot(window.get(), QStringLiteral("cloud_backup_list"));
}

TEST_F(BackupListTest, AnEmptyListSaysSo) {
    BackupListSection* list = openList();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->emptyLabel(), nullptr);
    EXPECT_EQ(list->emptyLabel()->text(), AppLocalizations::of().backupListEmpty());
}

TEST_F(BackupListTest, AConfirmedImportLandsItsCardsThenAManualSyncFollows) {
    addLocalCard(QStringLiteral("Katze"));
    addLocalCard(QStringLiteral("Maus"));
    // A package exported from the two cards becomes the backup's content, so the import reads the
    // program's own format.
    const std::optional<QString> zip = test_support::await(PackageService::exportPackage(false));
    ASSERT_TRUE(zip.has_value());
    QFile file(*zip);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    engine.zipBytes = file.readAll();
    // The local cards are removed after the export, so the two found at the end can only have come
    // from the import.
    test_support::await(DatabaseService::clearAllCardData());
    ASSERT_EQ(localCards(), 0);
    engine.entries = {entry(1, QDateTime::currentDateTimeUtc())};

    BackupListSection* list = openList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->rowCount(), 1);
    QSignalSpy finished(list, &BackupListSection::actionFinished);
    list->importButton(0)->click();
    DataHubDialog* hub = nullptr;
    // The import first downloads and inspects the backup, and the hub opens afterwards. The
    // condition stores the pointer as soon as it appears.
    ASSERT_TRUE(waitUntil([&] {
        hub = host->topPanel() ? host->topPanel()->findChild<DataHubDialog*>() : nullptr;
        return hub != nullptr;
    }));
    ASSERT_NE(hub->importButton(), nullptr);
    QTest::mouseClick(hub->importButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(localCards(), 2);
    ASSERT_EQ(engine.syncRequests.size(), 1);
    EXPECT_EQ(engine.syncRequests.first().reason, SyncReason::manual);
    EXPECT_TRUE(engine.syncRequests.first().force);
    // The import has to release its lock before it asks for the sync, which needs the lock for
    // itself.
    EXPECT_EQ(engine.syncRequests.first().lockAtRequest, TaskLockState::idle);
    EXPECT_EQ(dialog->banner()->text(), AppLocalizations::of().backupImported());
    // The downloaded file is kept no longer than the import needs it.
    EXPECT_FALSE(QDir(engine.downloadDirs.first()).exists());
}

TEST_F(BackupListTest, ACorruptBackupIsRefusedAndLeavesNothingBehind) {
    addLocalCard(QStringLiteral("Katze"));
    // The first four bytes are the signature of a ZIP entry, so the file looks like an archive at
    // its start but has no archive structure behind it.
    engine.zipBytes = QByteArray("PK\x03\x04", 4) + QByteArray(" this is not a zip file at all");
    engine.entries = {entry(1, QDateTime::currentDateTimeUtc())};
    BackupListSection* list = openList();
    ASSERT_NE(list, nullptr);
    QSignalSpy finished(list, &BackupListSection::actionFinished);
    list->importButton(0)->click();
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(dialog->banner()->text(),
              QStringLiteral("Error: Unable to inspect package: The file is not a ZIP archive"));
    EXPECT_TRUE(dialog->banner()->isError());
    EXPECT_EQ(localCards(), 1);
    // A sync follows only an import that succeeded.
    EXPECT_TRUE(engine.syncRequests.isEmpty());
    ASSERT_EQ(engine.downloadDirs.size(), 1);
    EXPECT_FALSE(QDir(engine.downloadDirs.first()).exists());
    EXPECT_EQ(engine.lockState(), TaskLockState::idle);
}

TEST_F(BackupListTest, DeletionClearsTheDateOnlyWhenTheCloudDeleted) {
    engine.entries = {entry(1, QDateTime::currentDateTimeUtc()), entry(2, QDateTime::currentDateTimeUtc().addDays(-1))};
    // A known date is stored first, so that keeping and clearing it can be told apart.
    test_support::await(DatabaseService::setLastBackupDate(1'700'000'000'000));
    BackupListSection* list = openList();
    ASSERT_NE(list, nullptr);
    const AppLocalizations l10n = AppLocalizations::of();
    QSignalSpy finished(list, &BackupListSection::actionFinished);

    // The assertion inside leaves only this lambda; the wait for actionFinished after the call
    // then fails the test.
    auto confirmDeletion = [&](int row) {
        list->deleteButton(row)->click();
        flushDeletes();
        QPushButton* confirm = topButton(l10n.confirm());
        ASSERT_NE(confirm, nullptr);
        confirm->click();
    };

    // Refused by the cloud: an error, the date kept.
    ASSERT_EQ(list->rowCount(), 2);
    engine.deleteResult = false;
    confirmDeletion(0);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    EXPECT_TRUE(dialog->banner()->isError());
    EXPECT_TRUE(dialog->banner()->text().startsWith(QStringLiteral("Error: ")));
    EXPECT_TRUE(DatabaseService::lastBackupDate().has_value());
    // The banner text is added to the failure message to show which error was reported.
    EXPECT_EQ(engine.entries.size(), 2) << dialog->banner()->text().toStdString();

    // Deleted: gone from the list, the date cleared.
    engine.deleteResult = true;
    confirmDeletion(0);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }));
    EXPECT_EQ(dialog->banner()->text(), l10n.backupDeleted());
    EXPECT_FALSE(DatabaseService::lastBackupDate().has_value());
    // The list loads again after the action has ended, so the wait needs both conditions: loading
    // finished and one row left.
    ASSERT_TRUE(waitUntil([&] { return !list->pending() && list->rowCount() == 1; }));
    EXPECT_EQ(engine.lockState(), TaskLockState::idle);
}

TEST_F(BackupListTest, ClosingMidDeletionDeletesButKeepsTheDate) {
    engine.entries = {entry(1, QDateTime::currentDateTimeUtc())};
    test_support::await(DatabaseService::setLastBackupDate(1'700'000'000'000));
    BackupListSection* list = openList();
    ASSERT_NE(list, nullptr);
    // Set before the click, so the deletion cannot finish before the dialog is closed.
    engine.holdDelete = true;
    list->deleteButton(0)->click();
    flushDeletes();
    QPushButton* confirm = topButton(AppLocalizations::of().confirm());
    ASSERT_NE(confirm, nullptr);
    confirm->click();
    // The lock shows that the deletion is under way; closing the dialog earlier would not test an
    // interruption.
    ASSERT_TRUE(waitUntil([&] { return engine.lockState() == TaskLockState::wiping; }));
    host->dismissTop();
    flushDeletes();
    // The deletion now goes on without its dialog and still has to remove the entry and free the
    // lock.
    engine.holdDelete = false;
    ASSERT_TRUE(waitUntil([&] { return engine.entries.isEmpty() && engine.lockState() == TaskLockState::idle; }));
    // Leaves time for steps that follow the deletion, so that a late clearing of the date would be
    // noticed.
    QTest::qWait(50);
    // The date is cleared by the part of the action that belongs to the dialog, and that is gone.
    EXPECT_TRUE(DatabaseService::lastBackupDate().has_value());
}

TEST_F(BackupListTest, Screenshots) {
    const QDateTime newest(QDate(2024, 3, 5), QTime(9, 15, 2), Qt::UTC);
    for (int i = 0; i < 3; ++i) engine.entries.append(entry(i, newest.addDays(-i)));
    forEachDialogLook([&](const QString& look) {
        ASSERT_NE(openList(), nullptr);
        // openList waits for the backups only; the storage figures arrive separately and could
        // still be loading in the picture.
        waitUntil([&] { return dialog->storageView() != CloudServicesDialog::StorageView::loading; });
        saveScreenshot(window.get(), QStringLiteral("cloud_services_") + look);
        // Closed at the end of each look, so that the next one opens a new dialog in its own
        // style.
        host->dismissTop();
        flushDeletes();
    });
}

}  // namespace
