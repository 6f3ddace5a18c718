#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "support/fake_cloud_service.h"
#include "sync_devices_fixture.h"

// Devices of one user whose runs overlap, whose clocks disagree with the service's, or whose
// reads fail: what one device stores reaches the other, and a run that fails pushes nothing.
namespace {

using Fault = FakeCloudService::Fault;

class ConvergenceTest : public SyncDevicesFixture {
protected:
    struct Outcome {
        int exitCode = -1;
        QString error;
        QJsonObject profile;
    };

    // Starts a device on the real clock (the service's too, moved by its skew).
    void startLive(QProcess& process, const QString& home, const QStringList& steps) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("XDG_CACHE_HOME", home + "/.cache");
        env.insert("TMPDIR", home);
        process.setProcessEnvironment(env);
        process.start(
            QStringLiteral(QUIBBET_SYNC_DEVICE_PATH),
            QStringList{"--url", cloud.baseUrl(), "--token", token, "--user", QString::number(uid)} + steps);
    }

    Outcome finish(QProcess& process) {
        const bool done =
            test_support::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
        if (!done) {
            process.kill();
            process.waitForFinished();
        }
        EXPECT_TRUE(done);
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardError()),
                QJsonDocument::fromJson(process.readAllStandardOutput()).object()};
    }

    // Runs a device on the real clock; every step must succeed.
    QJsonObject live(const QString& home, const QStringList& steps) {
        QProcess process;
        startLive(process, home, steps);
        const Outcome out = finish(process);
        EXPECT_EQ(out.exitCode, 0) << out.error.toStdString();
        return out.profile;
    }

    Outcome liveOutcome(const QString& home, const QStringList& steps) {
        QProcess process;
        startLive(process, home, steps);
        return finish(process);
    }

    static QStringList logIdsOf(const QJsonObject& profile) {
        QStringList ids;
        for (const QJsonValue& l : profile.value("logs").toArray())
            ids.append(l.toObject().value("id").toString());
        return ids;
    }
    // The requests that change the service, from `from` on in the request log.
    QStringList writesFrom(qsizetype from) const {
        QStringList out;
        const auto& log = cloud.requestLog();
        for (qsizetype i = from; i < log.size(); ++i) {
            const auto& r = log.at(i);
            if (r.method != "GET" && !r.path.startsWith("/v1/u/"))
                out.append(QString::fromLatin1(r.method) + ' ' + r.path);
        }
        return out;
    }
};

}  // namespace

// A's run waits in its review-log pull while B changes and adds cards and syncs: A's next run
// brings all of it, whatever the service's clock says.
TEST_F(ConvergenceTest, WhatAnotherDeviceStoresDuringARunArrivesWithTheNext) {
    struct Row {
        const char* name;
        qint64 skewMs;
    };
    const QList<Row> rows{{"service clock with the devices'", 0},
                          {"service 30 s behind", -30'000},
                          {"service 30 s ahead", 30'000}};
    for (qsizetype n = 0; n < rows.size(); ++n) {
        const Row& row = rows.at(n);
        SCOPED_TRACE(row.name);
        cloud.reset();
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        token = cloud.issueToken(uid);
        cloud.setSkew(row.skewMs);
        const QString homeA = a.path() + QStringLiteral("/overlap%1").arg(n);
        const QString homeB = b.path() + QStringLiteral("/overlap%1").arg(n);
        QDir().mkpath(homeA);
        QDir().mkpath(homeB);
        live(homeA, {"add-card", "x", "ex", "one", "Default", "rate", "x", "3", "sync"});
        ASSERT_EQ(card(live(homeB, {"sync"}), "x").value("back").toString(), "one");

        Fault hold = Fault::of(Fault::Kind::Hold);
        hold.method = "GET";
        hold.pathPrefix = "/v1/cardsrecord";
        cloud.addFault(hold);
        QProcess runA;
        startLive(runA, homeA, {"sync"});
        ASSERT_TRUE(test_support::waitUntil([&] { return cloud.heldCount() == 1; }, 20000));
        live(homeB,
             {"edit-card", "x", "from B", "add-card", "n", "en", "new", "Default", "rate", "n", "2", "sync"});
        // A's run ends well after B's changes were stored.
        test_support::waitUntil([] { return false; }, 1200);
        cloud.releaseHeld();
        const Outcome heldRun = finish(runA);
        ASSERT_EQ(heldRun.exitCode, 0) << heldRun.error.toStdString();

        const QJsonObject after = live(homeA, {"sync"});
        EXPECT_EQ(card(after, "x").value("back").toString(), "from B");
        EXPECT_EQ(card(after, "n").value("back").toString(), "new");
        EXPECT_EQ(card(after, "n").value("reps").toInt(), 1);
        EXPECT_EQ(after.value("logs").toArray().size(), 2) << QJsonDocument(after).toJson().toStdString();
    }
}

// Two devices that sync within seconds of each other while the service's clock is 30 s off:
// each one's new card, edit and review reach the other.
TEST_F(ConvergenceTest, ClockSkewWithinTheAllowedDriftLosesNothing) {
    const QList<qint64> skews{-30'000, 30'000};
    for (qsizetype n = 0; n < skews.size(); ++n) {
        SCOPED_TRACE(skews.at(n));
        cloud.reset();
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        token = cloud.issueToken(uid);
        cloud.setSkew(skews.at(n));
        const QString homeA = a.path() + QStringLiteral("/skew%1").arg(n);
        const QString homeB = b.path() + QStringLiteral("/skew%1").arg(n);
        QDir().mkpath(homeA);
        QDir().mkpath(homeB);
        live(homeA, {"add-card", "c", "see", "first", "Default", "sync"});
        live(homeB, {"sync"});
        live(homeA, {"edit-card", "c", "edited on A", "add-card", "n", "en", "from A", "Default", "rate", "n",
                     "3", "sync"});
        live(homeB, {"add-card", "m", "em", "from B", "Default", "rate", "m", "1", "sync"});
        const QJsonObject atB = live(homeB, {"sync"});
        const QJsonObject atA = live(homeA, {"sync"});
        for (const QJsonObject& profile : {atA, atB}) {
            EXPECT_EQ(card(profile, "c").value("back").toString(), "edited on A");
            EXPECT_EQ(card(profile, "n").value("reps").toInt(), 1);
            EXPECT_EQ(card(profile, "m").value("reps").toInt(), 1);
            EXPECT_EQ(profile.value("logs").toArray().size(), 2);
        }
    }
}

// A failed read of the deletion records ends the run before anything is pushed, so a card
// deleted on A is not sent back as live by B; the next run completes and removes it on B.
TEST_F(ConvergenceTest, AFailedTombstoneReadEndsTheRunBeforeThePush) {
    const QStringList paths{"/v1/cardstomb", "/v1/groupstomb"};
    for (qsizetype n = 0; n < paths.size(); ++n) {
        SCOPED_TRACE(paths.at(n).toStdString());
        cloud.reset();
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        token = cloud.issueToken(uid);
        const QString homeA = a.path() + QStringLiteral("/tomb%1").arg(n);
        const QString homeB = b.path() + QStringLiteral("/tomb%1").arg(n);
        QDir().mkpath(homeA);
        QDir().mkpath(homeB);
        live(homeA, {"add-group", "Verbs", "add-card", "x", "ex", "one", "Default", "add-card", "v", "go",
                     "went", "Verbs", "sync"});
        live(homeB, {"sync"});
        live(homeA, {"delete-card", "x", "delete-group", "Verbs", "sync"});

        Fault refused = Fault::answer(502, R"({"error":"bad gateway"})");
        refused.method = "GET";
        refused.pathPrefix = paths.at(n);
        cloud.addFault(refused);
        const qsizetype from = cloud.requestLog().size();
        const Outcome failed = liveOutcome(
            homeB, {"edit-card", "x", "edited on B", "add-card", "w", "we", "new", "Verbs", "sync"});
        EXPECT_NE(failed.exitCode, 0);
        EXPECT_TRUE(writesFrom(from).isEmpty()) << writesFrom(from).join(", ").toStdString();

        const QJsonObject atB = live(homeB, {"sync"});
        EXPECT_TRUE(card(atB, "x").isEmpty());
        EXPECT_FALSE(atB.value("groups").toArray().contains(QJsonValue("Verbs")));
        EXPECT_FALSE(cloudCard("x").value("deleted_at").isNull());
        const QJsonObject atA = live(homeA, {"sync"});
        EXPECT_TRUE(card(atA, "x").isEmpty());
        QStringList liveIds;
        for (const QJsonValue& c : cloud.cards(uid)) {
            if (c.toObject().value("deleted_at").isNull())
                liveIds.append(c.toObject().value("id").toString());
        }
        QStringList idsA;
        for (const QJsonValue& c : atA.value("cards").toArray())
            idsA.append(c.toObject().value("id").toString());
        QStringList idsB;
        for (const QJsonValue& c : atB.value("cards").toArray())
            idsB.append(c.toObject().value("id").toString());
        liveIds.sort();
        idsA.sort();
        idsB.sort();
        EXPECT_EQ(idsA, liveIds);
        EXPECT_EQ(idsB, liveIds);
    }
}

// 2,000 reviewed cards pushed as four requests of 500 logs: a new device receives every log and
// keeps every card's review. An older service that gave each request's logs one time leaves a
// page the pull cannot move past: the run fails and says so instead of stopping silently.
TEST_F(ConvergenceTest, TwoThousandLogsOnFourPushesAllArrive) {
    live(a.path(), {"bulk", "2000", "sync"});
    QSet<qint64> stamps;
    for (const QJsonValue& l : cloud.logs(uid))
        stamps.insert(qint64(l.toObject().value("server_created_at").toDouble()));
    EXPECT_EQ(stamps.size(), 2000);

    const QJsonObject fresh = live(b.path(), {"sync"});
    EXPECT_EQ(fresh.value("logs").toArray().size(), 2000);
    qsizetype reviewed = 0;
    for (const QJsonValue& c : fresh.value("cards").toArray())
        reviewed += c.toObject().value("reps").toInt() == 1;
    EXPECT_EQ(reviewed, 2000);

    // The same history as an older service stamped it: one time per request.
    const qint64 older = cloud.addUser(QStringLiteral("old@example.org"), QStringLiteral("pw-old"));
    const QJsonArray logs = cloud.logs(uid);
    const QJsonArray cards = cloud.cards(uid);
    for (const QJsonValue& c : cards) {
        QJsonObject item = c.toObject();
        item.insert("owner_id", QString::number(older));
        cloud.putRawItem(older, "cards", item);
    }
    for (qsizetype i = 0; i < logs.size(); ++i) {
        QJsonObject item = logs.at(i).toObject();
        item.insert("owner_id", QString::number(older));
        item.insert("server_created_at", double(1'767'258'000'000 + (i / 500) * 1000));
        cloud.putRawItem(older, "logs", item);
    }
    uid = older;
    token = cloud.issueToken(older);
    QTemporaryDir third;
    const Outcome stuck = liveOutcome(third.path(), {"sync"});
    EXPECT_NE(stuck.exitCode, 0);
    EXPECT_TRUE(stuck.error.contains("share one service time")) << stuck.error.toStdString();
}

// A changes one synced setting and B another after both first synced; in either order of
// their next runs both changes end on both devices. The defaults each profile wrote when it was
// first loaded are no change and never overwrite the other device's choice. A device-local
// setting stays where it was set.
TEST_F(ConvergenceTest, SettingsChangedOnTwoDevicesBothArriveInEitherOrder) {
    const QList<bool> bFirst{true, false};
    for (qsizetype n = 0; n < bFirst.size(); ++n) {
        SCOPED_TRACE(bFirst.at(n) ? "B syncs first" : "A syncs first");
        cloud.reset();
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        token = cloud.issueToken(uid);
        const QString homeA = a.path() + QStringLiteral("/settings%1").arg(n);
        const QString homeB = b.path() + QStringLiteral("/settings%1").arg(n);
        QDir().mkpath(homeA);
        QDir().mkpath(homeB);
        live(homeA, {"init-settings", "sync"});
        live(homeB, {"init-settings", "sync"});
        live(homeA, {"set-setting", "fsrs_new_cards_per_day", "35", "set-setting", "review_font_size", "40"});
        live(homeB, {"set-setting", "reminder_time", "\"07:30\""});
        if (bFirst.at(n)) {
            live(homeB, {"sync"});
            live(homeA, {"sync"});
        } else {
            live(homeA, {"sync"});
            live(homeB, {"sync"});
        }
        const QJsonObject atB = live(homeB, {"sync"}).value("settings").toObject();
        const QJsonObject atA = live(homeA, {"sync"}).value("settings").toObject();
        for (const QJsonObject& settings : {atA, atB}) {
            EXPECT_EQ(settings.value("fsrs_new_cards_per_day").toString(), "35");
            EXPECT_EQ(settings.value("reminder_time").toString(), "07:30");
        }
        EXPECT_EQ(atA.value("review_font_size").toString(), "40");
        EXPECT_FALSE(atB.contains("review_font_size"));
        const QJsonObject reminder =
            QJsonDocument::fromJson(cloud.user(uid)->settingsReminder.toUtf8()).object();
        EXPECT_EQ(reminder.value("reminder_time").toString(), "07:30");
    }
}

// The same group name made offline on both devices ends as one live group on both devices and
// the service, holding both devices' cards, whichever device synced first; deleting it then
// removes it everywhere.
TEST_F(ConvergenceTest, OneGroupNameMadeOnTwoDevicesBecomesOneGroup) {
    const QList<bool> bFirst{false, true};
    for (qsizetype n = 0; n < bFirst.size(); ++n) {
        SCOPED_TRACE(bFirst.at(n) ? "B syncs first" : "A syncs first");
        cloud.reset();
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        token = cloud.issueToken(uid);
        const QString homeA = a.path() + QStringLiteral("/twin%1").arg(n);
        const QString homeB = b.path() + QStringLiteral("/twin%1").arg(n);
        QDir().mkpath(homeA);
        QDir().mkpath(homeB);
        live(homeA, {"add-group", "Verbs", "add-card", "a1", "go", "went", "Verbs"});
        live(homeB, {"add-group", "Verbs", "add-card", "b1", "see", "saw", "Verbs"});
        const QString first = bFirst.at(n) ? homeB : homeA;
        const QString second = bFirst.at(n) ? homeA : homeB;
        live(first, {"sync"});
        live(second, {"sync"});
        // Quiet rounds until nothing moves.
        QJsonObject atA, atB;
        for (int round = 0; round < 3; ++round) {
            atA = live(homeA, {"sync"});
            atB = live(homeB, {"sync"});
        }
        const auto liveVerbs = [this] {
            QStringList ids;
            for (const QJsonValue& g : cloud.groups(uid)) {
                const QJsonObject group = g.toObject();
                if (group.value("deleted_at").isNull() && group.value("name").toString() == "Verbs")
                    ids.append(group.value("id").toString());
            }
            return ids;
        };
        ASSERT_EQ(liveVerbs().size(), 1);
        for (const QJsonObject& profile : {atA, atB}) {
            EXPECT_EQ(card(profile, "a1").value("group").toString(), "Verbs");
            EXPECT_EQ(card(profile, "b1").value("group").toString(), "Verbs");
        }
        for (const QString& id : {QStringLiteral("a1"), QStringLiteral("b1")})
            EXPECT_EQ(cloudCard(id).value("group_id").toString(), liveVerbs().value(0));

        live(homeA, {"delete-group", "Verbs", "sync"});
        atB = live(homeB, {"sync"});
        EXPECT_FALSE(atB.value("groups").toArray().contains(QJsonValue("Verbs")));
        EXPECT_TRUE(liveVerbs().isEmpty());
    }
}

// Every run fetches the inbox; a failing fetch leaves the run successful.
TEST_F(ConvergenceTest, ASyncRunFetchesTheInboxAndItsFailureDoesNotFailTheRun) {
    cloud.addNotification(QJsonObject{{"id", 7}, {"ver", 1}, {"title", "Welcome"}, {"body", "Hello"}});
    const QJsonObject first = live(a.path(), {"sync"});
    ASSERT_EQ(first.value("notifications").toArray().size(), 1);
    EXPECT_EQ(first.value("notifications").toArray().at(0).toObject().value("title").toString(), "Welcome");

    for (const Fault& fault : {Fault::answer(502, R"({"error":"bad gateway"})"), Fault::of(Fault::Kind::Drop),
                               Fault::of(Fault::Kind::Cut)}) {
        Fault f = fault;
        f.method = "GET";
        f.pathPrefix = "/v1/notifications";
        f.times = -1;
        cloud.addFault(f);
        const qsizetype from = cloud.requestLog().size();
        const Outcome out =
            liveOutcome(a.path(), {"add-card", QStringLiteral("n%1").arg(from), "f", "b", "Default", "sync"});
        cloud.clearFaults();
        EXPECT_EQ(out.exitCode, 0) << out.error.toStdString();
        bool asked = false;
        for (qsizetype i = from; i < cloud.requestLog().size(); ++i)
            asked |= cloud.requestLog().at(i).path == "/v1/notifications";
        EXPECT_TRUE(asked);
        EXPECT_EQ(out.profile.value("notifications").toArray().size(), 1);
    }
}
