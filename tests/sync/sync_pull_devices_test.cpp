/*
 * Plays sync scenarios between separate device homes that share one fake cloud, and compares the
 * profiles the devices report as JSON. A device() call names the home, the time at which it runs
 * and the commands to carry out in order. What a device remembers from one call to the next lives
 * in its home, so the order and times of the calls decide who is ahead of whom. Cards, logs and
 * settings are covered, including edits that collide.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "sync_devices_fixture.h"

// Two devices of one user, each a sync_device process with a home of its own: what one pulls
// from the other, and whether both end with the same copy.
namespace {

constexpr qint64 kTen = 1'767'261'600'000;  // 10:00
constexpr qint64 kMinute = 60'000;

class PullDevicesTest : public SyncDevicesFixture {
protected:
    static QString back(const QJsonObject& profile, const QString& id) { return card(profile, id).value("back").toString(); }
};

}  // namespace

TEST_F(PullDevicesTest, NewCardsGroupsAndLogsArriveWithTheirSchedules) {
    // Three ratings in all, one for v and two for x, so the cards end with different histories and
    // B must receive three logs.
    const QJsonObject onA = device(a.path(), kTen,
                                   {"add-group", "Verbs", "add-card", "v", "go", "went", "Verbs", "add-card", "x", "ex", "one",
                                    "Default", "rate", "v", "3", "rate", "x", "1", "rate", "x", "3", "sync"});
    const QJsonObject onB = device(b.path(), kTen + kMinute, {"sync"});
    ASSERT_EQ(onB.value("cards").toArray().size(), 2) << QJsonDocument(onB).toJson().toStdString();
    EXPECT_TRUE(onB.value("groups").toArray().contains(QJsonValue("Verbs")));
    EXPECT_EQ(card(onB, "v").value("group").toString(), "Verbs");
    for (const char* id : {"v", "x"}) {
        // Compared with A's own value instead of a fixed number: the schedule has to arrive as A
        // computed it.
        EXPECT_EQ(card(onB, id).value("reps"), card(onA, id).value("reps")) << id;
        // The service's copy, as the service stamped it.
        for (const QJsonValue& c : cloud.cards(uid)) {
            // JSON numbers are doubles, which hold millisecond times exactly, so plain equality is
            // enough.
            if (c.toObject().value("id").toString() == id)
                EXPECT_EQ(card(onB, id).value("updated_at").toDouble(), c.toObject().value("updated_at").toDouble()) << id;
        }
        EXPECT_TRUE(card(onB, id).value("synced").toBool()) << id;
    }
    EXPECT_EQ(onB.value("logs").toArray().size(), 3);
    for (const QJsonValue& log : onB.value("logs").toArray()) EXPECT_TRUE(log.toObject().value("synced").toBool());
}

// B edits offline at 10:00, A pulls the old copy at 10:05, B syncs at 10:10: A's next run
// takes B's edit.
TEST_F(PullDevicesTest, AnOfflineEditReachesTheDeviceThatPulledTheOldCopy) {
    // A creates the card at 09:00 and B fetches it at 09:01, so both start from the same copy.
    device(a.path(), kTen - 60 * kMinute, {"add-card", "c", "front", "old", "Default", "sync"});
    device(b.path(), kTen - 59 * kMinute, {"sync"});
    device(b.path(), kTen, {"edit-card", "c", "from B"});
    // This pull at 10:05 is later than B's edit at 10:00, which the service has not seen yet. If A
    // later asked only for edits made after its last pull, it would miss this one for good.
    EXPECT_EQ(back(device(a.path(), kTen + 5 * kMinute, {"sync"}), "c"), "old");
    device(b.path(), kTen + 10 * kMinute, {"sync"});
    const QJsonObject onA = device(a.path(), kTen + 15 * kMinute, {"sync"});
    EXPECT_EQ(back(onA, "c"), "from B");
    EXPECT_TRUE(card(onA, "c").value("synced").toBool());
}

// Both edit one card offline, A at 10:00 and B at 10:01; whatever order they sync in, they end
// with the same text.
TEST_F(PullDevicesTest, ConvergenceTable) {
    struct Row {
        const char* name;
        bool aFirst;
        bool checkFails;  // the server-newer check's page answered 500
        const char* expected;  // nullptr: either, as long as both agree
    };
    // While the check works, the device that syncs first wins, not the later edit: in "A first"
    // the text of A stays although B edited a minute after it. With the check failing no winner is
    // promised, only agreement.
    const QList<Row> rows = {
        {"A first", true, false, "from A"},
        {"B first", false, false, "from B"},
        {"A first, check fails", true, true, nullptr},
        {"B first, check fails", false, true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows must not see each other's data, so the cloud is reset, the user and token are
        // issued again and both homes are new.
        cloud.reset();
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        token = cloud.issueToken(uid);
        QTemporaryDir homeA, homeB;
        device(homeA.path(), kTen - 60 * kMinute, {"add-card", "c", "front", "old", "Default", "sync"});
        device(homeB.path(), kTen - 59 * kMinute, {"sync"});
        device(homeA.path(), kTen, {"edit-card", "c", "from A"});
        device(homeB.path(), kTen + kMinute, {"edit-card", "c", "from B"});
        // The check is a run's first card read, after its tombstone read (same prefix).
        const auto failCheck = [&] {
            if (!row.checkFails) return;
            // Drops a fault the previous device may not have used up, so that two never add up.
            cloud.clearFaults();
            FakeCloudService::Fault f = FakeCloudService::Fault::answer(500, "{}", 1);
            f.method = "GET";
            f.pathPrefix = "/v1/cards";
            // Lets the first matching GET, the tombstone read, pass and hits the one after it.
            f.after = 1;
            cloud.addFault(f);
        };
        const QString first = row.aFirst ? homeA.path() : homeB.path();
        const QString second = row.aFirst ? homeB.path() : homeA.path();
        qint64 at = kTen + 5 * kMinute;
        QJsonObject last[2];
        // The syncs alternate at 10:05, 10:06, 10:07 and 10:08, and faults are planted in the
        // first round only. The second round gives both devices an undisturbed run in which to
        // recover.
        for (int round = 0; round < 2; ++round) {
            if (round == 0) failCheck();
            last[0] = device(first, at, {"sync"});
            at += kMinute;
            if (round == 0) failCheck();
            last[1] = device(second, at, {"sync"});
            at += kMinute;
            cloud.clearFaults();
        }
        // The second device ran last and may have pushed something, so the first syncs once more
        // at 10:09 before the two are compared.
        last[0] = device(first, at, {"sync"});
        // last is ordered by who synced first, so it is mapped back to A and B here.
        const QJsonObject& onA = row.aFirst ? last[0] : last[1];
        const QJsonObject& onB = row.aFirst ? last[1] : last[0];
        EXPECT_EQ(back(onA, "c"), back(onB, "c"));
        if (row.expected) EXPECT_EQ(back(onA, "c"), row.expected);
    }
}

TEST_F(PullDevicesTest, SettingsChangedOnEachDeviceReachTheOtherAndNothingReverts) {
    // Both have agreed with the account once before the changes.
    for (int round = 0; round < 2; ++round) {
        device(a.path(), kTen + round * kMinute, {"sync"});
        device(b.path(), kTen + round * kMinute + 30'000, {"sync"});
    }
    const QString weights = "[0.5,1.2931,2.3065,8.2956,6.4133,0.8334,3.0194,0.001,1.8722,0.1666,0.796,1.4835,0.0614,"
                            "0.2629,1.6483,0.6014,1.8729,0.5425,0.0912,0.0658,0.1542]";
    device(a.path(), kTen + 10 * kMinute, {"set-setting", "reminder_time", "\"07:30\"", "set-setting", "fsrs_weights", weights});
    device(b.path(), kTen + 10 * kMinute, {"set-setting", "locale", "\"de\""});
    QJsonObject onA, onB;
    // One round is not enough: A syncs at 10:20, before B pushes its locale at 10:21, and can only
    // pick it up at 10:22. The second round also shows that neither device puts an old value back.
    for (int round = 0; round < 2; ++round) {
        onA = device(a.path(), kTen + (20 + 2 * round) * kMinute, {"sync"});
        onB = device(b.path(), kTen + (21 + 2 * round) * kMinute, {"sync"});
    }
    for (const QJsonObject* profile : {&onA, &onB}) {
        const QJsonObject settings = profile->value("settings").toObject();
        EXPECT_EQ(settings.value("reminder_time").toString(), "07:30");
        EXPECT_EQ(settings.value("locale").toString(), "de");
        // Only the start of the list is compared, so a different spelling of the later numbers
        // would not matter.
        EXPECT_TRUE(settings.value("fsrs_weights").toString().startsWith("[0.5,")) << settings.value("fsrs_weights").toString().toStdString();
    }
}

TEST_F(PullDevicesTest, PulledLogsCountAsRanked) {
    device(a.path(), kTen, {"add-card", "c", "front", "back", "Default", "rate", "c", "3", "rate", "c", "3", "rate", "c", "2", "sync"});
    device(b.path(), kTen + kMinute, {"sync"});
    // With no commands this run just reports the profile, so the flags are read from what B has
    // stored and not from the run that pulled the logs.
    const QJsonObject onB = device(b.path(), kTen + 2 * kMinute, {});
    ASSERT_EQ(onB.value("logs").toArray().size(), 3);
    for (const QJsonValue& log : onB.value("logs").toArray()) EXPECT_TRUE(log.toObject().value("ranked").toBool());
}
