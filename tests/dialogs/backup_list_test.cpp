// The cloud backup list through the real sync engine and the fake cloud service: listing,
// a backup made with "Backup now" downloaded and imported again, downloads that fail or bring
// no package, and deletions the cloud answers in each way.

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <ctime>
#include <optional>

#include "dialogs/backup_list.h"
#include "dialogs/data_hub_dialog.h"
#include "support/scoped_env.h"
#include "sync/remote_provider.h"
#include "widgets/cloud_services_fixture.h"
#include "widgets/dialog_banner.h"
#include "widgets/toggle_switch.h"

namespace {

// TZ for one scope; the C library reads it again on the way in and out.
class LocalZone {
public:
    explicit LocalZone(const char* zone) : m_env(std::in_place, "TZ", QByteArray(zone)) { tzset(); }
    ~LocalZone() {
        m_env.reset();
        tzset();
    }

private:
    std::optional<ScopedEnv> m_env;
};

class BackupListCloudTest : public CloudServicesTest {
protected:
    void SetUp() override {
        CloudServicesTest::SetUp();
        signIn();
    }

    BackupListSection* openList() {
        dialog = open();
        if (!dialog) return nullptr;
        waitUntil([&] { return !dialog->backupList()->pending(); });
        return dialog->backupList();
    }

    QString backupPath(const QString& name) const { return QStringLiteral("backups/%1/%2").arg(uid).arg(name); }

    QStringList cloudBackups() const {
        QStringList paths;
        for (const QJsonValue& b : cloud.backups(uid)) paths << b.toObject().value(QStringLiteral("path")).toString();
        return paths;
    }

    // Folders of downloaded backups still in the temporary directory.
    static QStringList downloadFolders() {
        return QDir(QDir::tempPath()).entryList({QStringLiteral("quibbet_backup_*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    static QString text(const QString& sql) {
        return test_support::await(DatabaseService::run([sql](SqliteDatabase& db) { return db.scalar(sql).toString(); }));
    }
    // Every live card with its group's name, and every review log, as one text each.
    static QString cardsText() {
        return text(QStringLiteral(
            "SELECT group_concat(x, '|') FROM (SELECT c.id || ',' || c.front || ',' || c.back || ',' || g.name AS x"
            " FROM cards c JOIN groups g ON g.id = c.group_id WHERE c.deleted_at IS NULL ORDER BY c.id)"));
    }
    static QString logsText() {
        return text(QStringLiteral("SELECT group_concat(x, '|') FROM (SELECT card_id || ',' || rating || ',' || reviewed_at"
                                   " || ',' || duration AS x FROM cardsrecord ORDER BY card_id, reviewed_at)"));
    }

    void confirmDeletion(BackupListSection* list, int row) {
        list->deleteButton(row)->click();
        flushDeletes();
        QPushButton* confirm = topButton(AppLocalizations::of().confirm());
        ASSERT_NE(confirm, nullptr);
        confirm->click();
    }

    CloudServicesDialog* dialog = nullptr;
};

TEST_F(BackupListCloudTest, ShowsTheSevenNewestOfTheServiceInLocalTime) {
    const LocalZone zone("America/New_York");
    // Nine backups, stored oldest first as the service keeps them, the newest at 23:30 UTC.
    const QDateTime newest(QDate(2024, 3, 5), QTime(23, 30, 0), Qt::UTC);
    for (int i = 8; i >= 0; --i) {
        cloud.putBackup(uid, backupPath(QStringLiteral("b%1.zip").arg(i)), "zip", newest.addDays(-i).toMSecsSinceEpoch());
    }
    BackupListSection* list = openList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->rowCount(), BackupListSection::kShown);
    EXPECT_EQ(list->timeLabel(0)->text(), QStringLiteral("2024-03-05 18:30:00"));
    EXPECT_EQ(list->timeLabel(6)->text(), QStringLiteral("2024-02-28 18:30:00"));
    for (int row = 0; row < list->rowCount(); ++row) EXPECT_TRUE(list->importButton(row)->isEnabled()) << row;
}

// A backup made here is the same profile again after a download and an import into an
// emptied profile; the manual sync that follows carries the cards to the service.
TEST_F(BackupListCloudTest, ABackupMadeHereImportsBackToTheSameCardsAndLogs) {
    addLocalCard(QStringLiteral("Katze"));
    addLocalCard(QStringLiteral("Maus"));
    addLocalCard(QStringLiteral("Hund"));
    const QList<FlashCard> cards = test_support::await(DatabaseService::getAllCards());
    ASSERT_EQ(cards.size(), 3);
    const qint64 day = 86'400'000;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < 3; ++i) {
        test_support::await(DatabaseService::addReviewLog(ReviewLog({.cardId = cards.at(i).id(), .rating = i + 1,
                                                                     .reviewedAt = now - (i + 1) * day, .intervalBefore = 0,
                                                                     .intervalAfter = 1, .duration = 20 + i,
                                                                     .isNewCard = true})));
    }
    const QString cardsBefore = cardsText();
    const QString logsBefore = logsText();
    ASSERT_EQ(cardsBefore.count(QLatin1Char('|')), 2);
    ASSERT_EQ(logsBefore.count(QLatin1Char('|')), 2);
    const QStringList foldersBefore = downloadFolders();

    // "Backup now" uploads the profile and the list shows it.
    CloudServicesDialog* shown = open();
    ASSERT_NE(shown, nullptr);
    dialog = shown;
    BackupListSection* list = dialog->backupList();
    QSignalSpy dialogDone(dialog, &CloudServicesDialog::actionFinished);
    dialog->backupNowButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !dialogDone.isEmpty(); }, nullptr, 20000));
    EXPECT_EQ(dialog->banner()->text(), AppLocalizations::of().backupUploaded());
    ASSERT_EQ(cloudBackups().size(), 1);
    ASSERT_TRUE(waitUntil([&] { return !list->pending() && list->rowCount() == 1; }));

    test_support::await(DatabaseService::clearAllCardData());
    ASSERT_EQ(localCards(), 0);
    ASSERT_TRUE(cloud.cards(uid).isEmpty());
    QSignalSpy finished(list, &BackupListSection::actionFinished);
    auto openHub = [&]() -> DataHubDialog* {
        list->importButton(0)->click();
        DataHubDialog* hub = nullptr;
        waitUntil([&] {
            hub = host->topPanel() ? host->topPanel()->findChild<DataHubDialog*>() : nullptr;
            return hub != nullptr;
        });
        return hub;
    };

    // Dismissing the preview changes nothing, says nothing and leaves no download behind.
    ASSERT_NE(openHub(), nullptr);
    const QString shownBefore = dialog->banner()->text();
    host->dismissTop();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }));
    // The upload's message may still be up, or have gone: nothing new.
    EXPECT_TRUE(dialog->banner()->text().isEmpty() || dialog->banner()->text() == shownBefore) << dialog->banner()->text().toStdString();
    EXPECT_EQ(localCards(), 0);
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);
    EXPECT_EQ(downloadFolders(), foldersBefore);

    // Confirmed with the review logs, which a backup holding them starts with.
    DataHubDialog* hub = openHub();
    ASSERT_NE(hub, nullptr);
    ASSERT_NE(hub->logsSwitch(), nullptr);
    ASSERT_TRUE(hub->logsSwitch()->isChecked());
    ASSERT_NE(hub->importButton(), nullptr);
    QTest::mouseClick(hub->importButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }, nullptr, 20000));
    EXPECT_EQ(dialog->banner()->text(), AppLocalizations::of().backupImported());
    EXPECT_FALSE(dialog->banner()->isError());
    EXPECT_EQ(cardsText().toStdString(), cardsBefore.toStdString());
    EXPECT_EQ(logsText().toStdString(), logsBefore.toStdString());
    EXPECT_EQ(downloadFolders(), foldersBefore);
    // Automatic sync is off: the cards reach the service through the manual sync alone.
    EXPECT_FALSE(AppSettings::instance().autoSyncEnabled());
    EXPECT_TRUE(waitUntil([&] { return cloud.cards(uid).size() == 3; }, nullptr, 20000));
    EXPECT_TRUE(waitUntil([&] { return SyncService::instance().lockState() == TaskLockState::idle; }));
}

// What a download that brings no package shows; each leaves the profile and the temporary
// directory as they were.
TEST_F(BackupListCloudTest, ADownloadWithoutAPackageImportsNothing) {
    addLocalCard(QStringLiteral("Katze"));
    const QString unreadable = QStringLiteral("Error: Unable to inspect package");
    struct Case {
        const char* name;
        QByteArray bytes;
        int status;  // the download's answer; 200 brings the bytes
        QString banner;
    };
    const QList<Case> cases = {
        {"not a zip", QByteArray("PK\x03\x04", 4) + QByteArray(" this is not a zip file at all"), 200, unreadable},
        {"empty", QByteArray(), 200, unreadable},
        {"text", QByteArray("<html>maintenance</html>"), 200, unreadable},
        // A failed download is logged by the engine and shows nothing.
        {"server error", QByteArray("zip"), 500, QString()},
        {"gone", QByteArray("zip"), 404, QString()},
    };
    const QStringList foldersBefore = downloadFolders();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.putBackup(uid, backupPath(QStringLiteral("b.zip")), c.bytes, QDateTime::currentMSecsSinceEpoch());
        BackupListSection* list = openList();
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->rowCount(), 1);
        // After the listing, which the same prefix would catch.
        if (c.status != 200) cloud.addFault(fault("GET", QStringLiteral("/v1/backup"), c.status, R"({"error":"no"})", 1));
        QSignalSpy finished(list, &BackupListSection::actionFinished);
        list->importButton(0)->click();
        ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
        // An unreadable download is refused with the reason after the catalogue's text.
        if (c.banner == unreadable) {
            EXPECT_TRUE(dialog->banner()->text().startsWith(unreadable + QStringLiteral(": ")))
                << dialog->banner()->text().toStdString();
        } else {
            EXPECT_EQ(dialog->banner()->text(), c.banner);
        }
        if (!c.banner.isEmpty()) EXPECT_TRUE(dialog->banner()->isError());
        EXPECT_EQ(host->dialogCount(), 1) << "no preview opened";
        EXPECT_EQ(localCards(), 1);
        EXPECT_EQ(downloadFolders(), foldersBefore);
        EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);
        host->dismissTop();
        flushDeletes();
        cloud.clearFaults();
        test_support::await(RemoteProvider::deleteBackup(backupPath(QStringLiteral("b.zip"))));
    }

    // A readable archive that holds no package: the preview opens on nothing, and confirming
    // it is an error, not an imported backup.
    cloud.putBackup(uid, backupPath(QStringLiteral("b.zip")), QByteArray::fromBase64("UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA=="),
                    QDateTime::currentMSecsSinceEpoch());
    BackupListSection* list = openList();
    ASSERT_NE(list, nullptr);
    QSignalSpy finished(list, &BackupListSection::actionFinished);
    list->importButton(0)->click();
    DataHubDialog* hub = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        hub = host->topPanel() ? host->topPanel()->findChild<DataHubDialog*>() : nullptr;
        return hub != nullptr || !finished.isEmpty();
    }));
    if (hub && hub->importButton() && hub->importButton()->isEnabled()) QTest::mouseClick(hub->importButton(), Qt::LeftButton);
    if (hub && finished.isEmpty() && host->topPanel()->findChild<DataHubDialog*>()) host->dismissTop();
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_TRUE(dialog->banner()->text().startsWith(QStringLiteral("Error: "))) << dialog->banner()->text().toStdString();
    EXPECT_EQ(localCards(), 1);
    EXPECT_EQ(downloadFolders(), foldersBefore);
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);

    // No sync followed any of them: the local card never reached the service.
    EXPECT_TRUE(cloud.cards(uid).isEmpty());
}

TEST_F(BackupListCloudTest, DeletionsAsTheServiceAnswersThem) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString newer = backupPath(QStringLiteral("newer.zip"));
    const QString older = backupPath(QStringLiteral("older.zip"));
    cloud.putBackup(uid, older, "zip", now - 86'400'000);
    cloud.putBackup(uid, newer, "zip", now);
    test_support::await(DatabaseService::setLastBackupDate(now));
    BackupListSection* list = openList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->rowCount(), 2);
    const AppLocalizations l10n = AppLocalizations::of();
    QSignalSpy finished(list, &BackupListSection::actionFinished);

    // Refused by the service: an error, the backup and the date kept.
    for (int status : {500, 403}) {
        SCOPED_TRACE(status);
        cloud.addFault(fault("DELETE", QStringLiteral("/v1/backup"), status, R"({"error":"no"})", 1));
        const int before = int(finished.count());
        confirmDeletion(list, 0);
        ASSERT_TRUE(waitUntil([&] { return finished.count() == before + 1; }));
        EXPECT_EQ(dialog->banner()->text(), QStringLiteral("Error: Backup was not deleted"));
        EXPECT_TRUE(dialog->banner()->isError());
        EXPECT_TRUE(DatabaseService::lastBackupDate().has_value());
        EXPECT_EQ(cloudBackups(), (QStringList{older, newer}));
        EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);
    }

    // Already deleted by another device: the service answers 404, which counts as deleted.
    test_support::await(RemoteProvider::deleteBackup(newer));
    cloud.switches().notFoundOnUnknownDelete = true;
    confirmDeletion(list, 0);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 3; }));
    EXPECT_EQ(dialog->banner()->text(), l10n.backupDeleted());
    EXPECT_FALSE(dialog->banner()->isError());
    EXPECT_FALSE(DatabaseService::lastBackupDate().has_value());
    // The list is asked again and shows the other one.
    ASSERT_TRUE(waitUntil([&] { return !list->pending() && list->rowCount() == 1; }));

    // Deleted by this request: gone from the service and from the list.
    test_support::await(DatabaseService::setLastBackupDate(now));
    confirmDeletion(list, 0);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 4; }));
    EXPECT_EQ(dialog->banner()->text(), l10n.backupDeleted());
    EXPECT_TRUE(cloudBackups().isEmpty());
    EXPECT_FALSE(DatabaseService::lastBackupDate().has_value());
    ASSERT_TRUE(waitUntil([&] { return !list->pending() && list->emptyLabel() != nullptr; }));
    EXPECT_EQ(list->rowCount(), 0);
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);
}

TEST_F(BackupListCloudTest, ClosingWhileTheServiceDeletesKeepsTheDateAndSaysNothing) {
    const QString path = backupPath(QStringLiteral("only.zip"));
    cloud.putBackup(uid, path, "zip", QDateTime::currentMSecsSinceEpoch());
    test_support::await(DatabaseService::setLastBackupDate(1'700'000'000'000));
    BackupListSection* list = openList();
    ASSERT_NE(list, nullptr);
    FakeCloudService::Fault hold = FakeCloudService::Fault::of(FakeCloudService::Fault::Kind::Hold, 1);
    hold.method = "DELETE";
    hold.pathPrefix = QStringLiteral("/v1/backup");
    cloud.addFault(hold);
    confirmDeletion(list, 0);
    ASSERT_TRUE(waitUntil([&] { return cloud.heldCount() == 1; }));
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::wiping);
    // Whatever message an earlier step left up stays the only one.
    const QString shownBefore = snack();
    host->dismissTop();
    flushDeletes();
    ASSERT_EQ(host->dialogCount(), 0);
    // The held request goes through as it was sent.
    cloud.clearFaults();
    cloud.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return SyncService::instance().lockState() == TaskLockState::idle; }));
    EXPECT_TRUE(cloudBackups().isEmpty());
    EXPECT_EQ(DatabaseService::lastBackupDate(), std::optional<qint64>(1'700'000'000'000));
    EXPECT_EQ(snack(), shownBefore);
    EXPECT_NE(snack(), AppLocalizations::of().backupDeleted());
}

}  // namespace
