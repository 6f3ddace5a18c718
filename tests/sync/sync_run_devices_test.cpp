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

#include "storage/sqlite_database.h"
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

// Killed while a large first pull holds the log index by card dropped: the restarted device has
// the index back, and one run brings every log once.
TEST_F(TwoDevicesTest, KilledDuringALargeFirstPullTheLogIndexIsBack) {
    using Fault = FakeCloudService::Fault;
    const QString owner = QString::number(uid);
    constexpr int kCards = 40;
    constexpr int kLogs = 12'600;
    for (int c = 0; c < kCards; ++c) {
        cloud.putRawItem(uid, "cards",
                         QJsonObject{{"id", QStringLiteral("c%1").arg(c)},
                                     {"owner_id", owner},
                                     {"front", "f"},
                                     {"back", "b"},
                                     {"group_id", "00000000000000000000000000000000"},
                                     {"reps", 0},
                                     {"stability", 0.0},
                                     {"difficulty", 0.0},
                                     {"elapsed_days", 0},
                                     {"scheduled_days", 0},
                                     {"lapses", 0},
                                     {"state", 0},
                                     {"next_review", double(kNine)},
                                     {"created_at", double(kNine)},
                                     {"updated_at", double(kNine + c)},
                                     {"last_review", QJsonValue::Null},
                                     {"deleted_at", QJsonValue::Null}});
    }
    for (int i = 0; i < kLogs; ++i) {
        const double at = double(kNine - 1'000'000 + i);
        cloud.putRawItem(uid, "logs",
                         QJsonObject{{"id", QStringLiteral("l%1").arg(i)},
                                     {"card_id", QStringLiteral("c%1").arg(i % kCards)},
                                     {"owner_id", owner},
                                     {"rating", 2},
                                     {"review_at", at},
                                     {"interval_before", 0},
                                     {"interval_after", 1},
                                     {"state", 2},
                                     {"updated_at", at},
                                     {"duration", 3},
                                     {"is_new_card", 0},
                                     {"server_created_at", at}});
    }
    // Held past the page on which the pull has stored 10,000 logs.
    Fault hold = Fault::of(Fault::Kind::Hold);
    hold.method = "GET";
    hold.pathPrefix = "/v1/cardsrecord";
    hold.after = 23;
    cloud.addFault(hold);
    const QString home = a.path();
    QProcess process;
    start(process, home, kNine, {"sync"});
    ASSERT_TRUE(process.waitForStarted());
    ASSERT_TRUE(test_support::waitUntil([&] { return cloud.heldCount() == 1; }, 30000));
    const auto profileFile = [&home] {
        QString file;
        QDirIterator it(home, {"quibbet.db"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) file = it.next();
        return file;
    };
    const auto cardIndex = [&profileFile] {
        SqliteDatabase db(profileFile());
        return !db.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_logs_card_id'")
                    .isNull();
    };
    ASSERT_FALSE(profileFile().isEmpty());
    // Dropped once the pull has stored 10,000 logs, before the held page.
    EXPECT_TRUE(test_support::waitUntil([&] { return !cardIndex(); }, 60000));
    test_support::killHard(process);
    process.waitForFinished();
    cloud.clearFaults();
    cloud.releaseHeld();
    EXPECT_FALSE(cardIndex());

    const QJsonObject after = device(home, kNine + kMinute, {"sync"});
    EXPECT_EQ(after.value("integrity").toString(), "ok");
    QSet<QString> ids;
    for (const QJsonValue& l : after.value("logs").toArray()) ids.insert(l.toObject().value("id").toString());
    EXPECT_EQ(after.value("logs").toArray().size(), kLogs);
    EXPECT_EQ(ids.size(), kLogs);
    EXPECT_TRUE(cardIndex());
}
