// A backup killed while it shrinks the database or uploads leaves a whole database, and the
// next start backs up.

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include "support/kill_process.h"
#include "support/wait_until.h"
#include "sync_devices_fixture.h"

namespace {

class BackupKill : public SyncDevicesFixture {
protected:
    static constexpr qint64 kAt = 1'780'000'000'000;
    static constexpr int kCards = 30'000;

    bool seen(const QByteArray& method, const QString& path) const {
        for (const auto& r : cloud.requestLog()) {
            if (r.method == method && r.path == path) return true;
        }
        return false;
    }

    // After the kill: every card and log is there and the database is whole; then a backup.
    void checkNextStart() {
        const QJsonObject profile = device(a.path(), kAt, {});
        EXPECT_EQ(profile.value("integrity").toString(), QStringLiteral("ok"));
        EXPECT_EQ(profile.value("cards").toArray().size(), kCards);
        EXPECT_EQ(profile.value("logs").toArray().size(), kCards);
        device(a.path(), kAt, {"backup"});
        EXPECT_EQ(cloud.backups(uid).size(), 1);
        EXPECT_TRUE(QDir(a.path()).entryList({QStringLiteral("quibbet_upload_*")}, QDir::Dirs).size() <= 1);
    }
};

}  // namespace

TEST_F(BackupKill, KilledWhileShrinking) {
    device(a.path(), kAt, {"bulk", QString::number(kCards)});
    QProcess process;
    start(process, a.path(), kAt, {"backup"});
    // The storage check is the last request before the shrink.
    ASSERT_TRUE(test_support::waitUntil([&] { return seen("GET", QStringLiteral("/v1/u/space")); }, 60000));
    test_support::waitUntil([] { return false; }, 30);
    test_support::killHard(process);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_FALSE(seen("POST", QStringLiteral("/v1/backup")));
    checkNextStart();
}

TEST_F(BackupKill, KilledWhileUploading) {
    device(a.path(), kAt, {"bulk", QString::number(kCards)});
    FakeCloudService::Fault hold = FakeCloudService::Fault::of(FakeCloudService::Fault::Kind::Hold);
    hold.method = "POST";
    hold.pathPrefix = QStringLiteral("/v1/backup");
    cloud.addFault(hold);
    QProcess process;
    start(process, a.path(), kAt, {"backup"});
    ASSERT_TRUE(test_support::waitUntil([&] { return cloud.heldCount() == 1; }, 60000));
    test_support::killHard(process);
    ASSERT_TRUE(process.waitForFinished(10000));
    cloud.clearFaults();
    checkNextStart();
}
