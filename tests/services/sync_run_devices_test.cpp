#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "support/fake_cloud_service.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

// Two devices of one user, each a sync_device process with a home of its own, against the fake.
namespace {

constexpr qint64 kNine = 1'767'258'000'000;  // 09:00
constexpr qint64 kMinute = 60'000;

class TwoDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cloud.start());
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        token = cloud.issueToken(uid);
    }

    // Runs the device in its home at the given time; its profile as it printed it.
    QJsonObject device(const QString& home, qint64 atMs, const QStringList& steps) {
        cloud.setClock(atMs);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("XDG_CACHE_HOME", home + "/.cache");
        env.insert("TMPDIR", home);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUIBBET_SYNC_DEVICE_PATH),
                      QStringList{"--url", cloud.baseUrl(), "--token", token, "--user", QString::number(uid), "--clock",
                                  QString::number(atMs)} +
                          steps);
        // The fake answers on this thread: the loop turns while the device works.
        const bool done = test_support::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
        if (!done) {
            process.kill();
            process.waitForFinished();
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    }

    static void copyHome(const QString& from, const QString& to) {
        QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString target = to + path.mid(from.size());
            if (it.fileInfo().isDir()) QDir().mkpath(target);
            else QFile::copy(path, target);
        }
    }

    static QJsonObject card(const QJsonObject& profile, const QString& id) {
        for (const QJsonValue& c : profile.value("cards").toArray()) {
            if (c.toObject().value("id").toString() == id) return c.toObject();
        }
        return {};
    }
    QJsonObject cloudCard(const QString& id) const {
        for (const QJsonValue& c : cloud.cards(uid)) {
            if (c.toObject().value("id").toString() == id) return c.toObject();
        }
        return {};
    }

    TempHome testHome;
    QTemporaryDir a, b;
    FakeCloudService cloud;
    qint64 uid = 0;
    QString token;
};

}  // namespace

// B holds what A synced; B deletes a card and a group, and A's next run removes them too.
TEST_F(TwoDevicesTest, DeletionsOfOneDeviceReachTheOther) {
    const QJsonObject first = device(a.path(), kNine,
                                     {"add-group", "Verbs", "add-card", "x", "ex", "one", "Default", "add-card", "v1",
                                      "go", "went", "Verbs", "add-card", "v2", "see", "saw", "Verbs", "rate", "x", "2",
                                      "sync"});
    ASSERT_EQ(first.value("cards").toArray().size(), 3);
    ASSERT_TRUE(card(first, "x").value("synced").toBool());
    ASSERT_EQ(cloud.cards(uid).size(), 3);
    copyHome(a.path(), b.path());

    device(b.path(), kNine + 5 * kMinute, {"delete-card", "x", "delete-group", "Verbs", "sync"});
    const QJsonObject after = device(a.path(), kNine + 10 * kMinute, {"sync"});
    EXPECT_TRUE(after.value("cards").toArray().isEmpty()) << QJsonDocument(after).toJson().toStdString();
    EXPECT_FALSE(after.value("groups").toArray().contains(QJsonValue("Verbs")));
    EXPECT_TRUE(after.value("logs").toArray().isEmpty());
    for (const QJsonValue& c : cloud.cards(uid)) EXPECT_FALSE(c.toObject().value("deleted_at").isNull());
}

// A changed a card offline at 10:00, B at 10:05 and synced: A's run leaves its copy unsynced
// and the service keeps B's.
TEST_F(TwoDevicesTest, TheServicesNewerCopyIsNotOverwritten) {
    device(a.path(), kNine, {"add-card", "c", "front", "first", "Default", "sync"});
    copyHome(a.path(), b.path());
    device(a.path(), kNine + 60 * kMinute, {"edit-card", "c", "from A"});
    device(b.path(), kNine + 65 * kMinute, {"edit-card", "c", "from B", "sync"});
    ASSERT_EQ(cloudCard("c").value("back").toString(), "from B");

    const QJsonObject after = device(a.path(), kNine + 70 * kMinute, {"sync"});
    EXPECT_EQ(card(after, "c").value("back").toString(), "from A");
    EXPECT_FALSE(card(after, "c").value("synced").toBool());
    EXPECT_EQ(cloudCard("c").value("back").toString(), "from B");
}
