#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include "support/fake_cloud_service.h"
#include "support/kill_process.h"
#include "sync_devices_fixture.h"

// Two devices of one user, each a sync_device process with a home of its own, against the fake.
namespace {

constexpr qint64 kNine = 1'767'258'000'000;  // 09:00
constexpr qint64 kMinute = 60'000;

// Where a run is killed: while a request is held, or this long after the start.
struct KillPoint {
    const char* name;
    QByteArray method;
    QString path;
    int after;  // requests let through before the held one
    int killAtMs;
};

class TwoDevicesTest : public SyncDevicesFixture {
protected:
    void killRounds(const QList<KillPoint>& points);

    static void copyHome(const QString& from, const QString& to) {
        QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString target = to + path.mid(from.size());
            if (it.fileInfo().isDir()) QDir().mkpath(target);
            else QFile::copy(path, target);
        }
    }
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

// A changed a card offline at 10:00, B at 10:05 and synced: A's run does not send its copy
// over the service's newer one, and pulls B's.
TEST_F(TwoDevicesTest, TheServicesNewerCopyIsNotOverwritten) {
    device(a.path(), kNine, {"add-card", "c", "front", "first", "Default", "sync"});
    copyHome(a.path(), b.path());
    device(a.path(), kNine + 60 * kMinute, {"edit-card", "c", "from A"});
    device(b.path(), kNine + 65 * kMinute, {"edit-card", "c", "from B", "sync"});
    ASSERT_EQ(cloudCard("c").value("back").toString(), "from B");

    const QJsonObject after = device(a.path(), kNine + 70 * kMinute, {"sync"});
    EXPECT_EQ(card(after, "c").value("back").toString(), "from B");
    EXPECT_TRUE(card(after, "c").value("synced").toBool());
    EXPECT_EQ(cloudCard("c").value("back").toString(), "from B");
}

// A device killed at any moment of a run loses nothing: after a restart one run completes and
// the service holds each card and log once.
void TwoDevicesTest::killRounds(const QList<KillPoint>& points) {
    using Fault = FakeCloudService::Fault;
    for (qsizetype n = 0; n < points.size(); ++n) {
        const KillPoint& point = points.at(n);
        SCOPED_TRACE(point.name);
        cloud.reset();
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        token = cloud.issueToken(uid);
        const QString home = a.path() + QStringLiteral("/round%1").arg(n);
        QDir().mkpath(home);
        device(home, kNine, {"bulk", "601", "add-group", "Verbs", "delete-card", "b600"});

        if (!point.path.isEmpty()) {
            Fault hold = Fault::of(Fault::Kind::Hold);
            hold.method = point.method;
            hold.pathPrefix = point.path;
            hold.after = point.after;
            cloud.addFault(hold);
        }
        QProcess process;
        start(process, home, kNine + kMinute, {"sync"});
        ASSERT_TRUE(process.waitForStarted());
        if (!point.path.isEmpty()) {
            EXPECT_TRUE(test_support::waitUntil([&] { return cloud.heldCount() == 1; }, 20000));
        } else {
            test_support::waitUntil([] { return false; }, point.killAtMs);
        }
        test_support::killHard(process);
        process.waitForFinished();
        // The service still carries out what it was sent.
        cloud.clearFaults();
        cloud.releaseHeld();

        const QJsonObject after = device(home, kNine + 2 * kMinute, {"sync"});
        EXPECT_EQ(after.value("integrity").toString(), "ok");
        const QJsonArray cards = after.value("cards").toArray();
        EXPECT_EQ(cards.size(), 600);
        for (const QJsonValue& c : cards) EXPECT_TRUE(c.toObject().value("synced").toBool()) << c.toObject().value("id").toString().toStdString();
        const QJsonArray logs = after.value("logs").toArray();
        EXPECT_EQ(logs.size(), 600);
        for (const QJsonValue& l : logs) EXPECT_TRUE(l.toObject().value("synced").toBool());
        qsizetype live = 0;
        for (const QJsonValue& c : cloud.cards(uid)) live += c.toObject().value("deleted_at").isNull();
        EXPECT_EQ(live, 600);
        EXPECT_EQ(cloud.logs(uid).size(), 600);
    }
}

// Killed while a request of each step is with the service (the service still carries it out).
TEST_F(TwoDevicesTest, KilledDuringEachStepOneRunAfterRestartCompletes) {
    killRounds({
        {"epoch read", "GET", "/v1/u/me", 0, 0},
        {"tombstones", "GET", "/v1/cardstomb", 0, 0},
        {"group push", "POST", "/v1/groups", 0, 0},
        {"card deletion", "DELETE", "/v1/cards/batch", 0, 0},
        {"card batch 1", "POST", "/v1/cards", 0, 0},
        {"card batch 2", "POST", "/v1/cards", 1, 0},
        {"log batch 1", "POST", "/v1/cardsrecord", 0, 0},
        {"log batch 2", "POST", "/v1/cardsrecord", 1, 0},
    });
}

// Killed at moments in between, answers and their marks among them.
TEST_F(TwoDevicesTest, KilledAtAnyMomentOneRunAfterRestartCompletes) {
    killRounds({
        {"after 40 ms", {}, {}, 0, 40},
        {"after 120 ms", {}, {}, 0, 120},
        {"after 250 ms", {}, {}, 0, 250},
        {"after 500 ms", {}, {}, 0, 500},
    });
}
