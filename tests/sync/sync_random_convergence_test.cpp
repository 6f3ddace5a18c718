/*
 * Replays a seeded random history on devices that share one account, then requires them to agree.
 * runSeed picks a device, randomChanges invents steps from the profile that device last printed,
 * and the process runs alone, overlapped or with a fault; finishDevice stores the new profile for
 * the next pick. The service, the id counters and the history are shared by all devices of a seed.
 * Faults are cleared after the run they were meant for, so none leaks into a later one. Sync-only
 * rounds follow until nothing moves, and checkConverged compares the stored profiles with the
 * service's rows.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <random>

#include "support/fake_cloud_service.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

// Two or three devices of one user, each a sync_device process, take random steps against the
// fake service: cards added, edited, deleted and rated, groups added, renamed and deleted,
// synced and device-local settings changed, runs that overlap, requests that fail, a service
// clock 50 s off. After quiet rounds every device and the service hold the same things.
namespace {

using Fault = FakeCloudService::Fault;

const QString kDefault = QStringLiteral("Default");
// With only four names for all devices, two devices can create or rename to the same name without
// knowing of each other, so a run has to cope with name clashes.
const QStringList kGroupNames{"Verbs", "Nouns", "Idioms", "Travel"};
// Must end up equal on every device, whereas kLocalKey below must keep each device's own value.
const QStringList kSyncedKeys{"fsrs_new_cards_per_day", "reminder_time", "colorful_mode"};
const QString kLocalKey = QStringLiteral("review_font_size");

struct Device {
    // Only the path; the directory belongs to runSeed's homes and lasts as long as they do.
    QString home;
    // The last JSON object the process printed, empty before the first run. Both the making of
    // steps and the final checks read it, not the device's database.
    QJsonObject profile;
    QString localSetting;  // the value of the device-local key this device set last
};

// What a device holds, as the steps see it while they are made up.
struct View {
    QMap<QString, QString> cardGroups;  // live card id -> group name
    QStringList groups;
};

class RandomConvergenceTest : public ::testing::TestWithParam<unsigned> {
protected:
    // A failed start ends SetUp with a fatal failure, and GoogleTest then skips the test body, so
    // no device is started without a service.
    void SetUp() override {
        ASSERT_TRUE(cloud.start());
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        token = cloud.issueToken(uid);
    }

    // Starts the process and returns without waiting, which lets a second device run meanwhile;
    // each call needs a matching finishDevice. The home, config, data, cache and temp paths all
    // lie under the device's own directory, so devices share no files and a later run finds what
    // an earlier one stored.
    void startDevice(QProcess& process, const Device& device, const QStringList& steps) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", device.home);
        env.insert("XDG_CONFIG_HOME", device.home + "/.config");
        env.insert("XDG_DATA_HOME", device.home + "/.local/share");
        env.insert("XDG_CACHE_HOME", device.home + "/.cache");
        env.insert("TMPDIR", device.home);
        process.setProcessEnvironment(env);
        process.start(
            QStringLiteral(QUIBBET_SYNC_DEVICE_PATH),
            QStringList{"--url", cloud.baseUrl(), "--token", token, "--user", QString::number(uid)} + steps);
    }

    // Waits for the device and keeps what it printed; the exit status.
    int finishDevice(QProcess& process, Device& device) {
        // A run gets 90 seconds. One that hangs is killed and reaped so its output can still be
        // read, and the non-fatal check lets runSeed go on to print the history.
        const bool done =
            test_support::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 90000);
        if (!done) {
            process.kill();
            process.waitForFinished();
        }
        EXPECT_TRUE(done);
        const QJsonObject out = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
        // Output that is no JSON object parses to an empty one. The previous profile then stays,
        // so the next steps are made from the last known state and not from an empty device.
        if (!out.isEmpty()) device.profile = out;
        const QString error = QString::fromUtf8(process.readAllStandardError()).trimmed();
        // A non-zero exit goes into the history and is not a failure here, since a run with a
        // fault may well end so. Callers that need success check the returned status themselves.
        if (process.exitCode() != 0)
            history.append(QStringLiteral("    (exit %1: %2)").arg(process.exitCode()).arg(error.right(200)));
        return process.exitCode();
    }

    int run(Device& device, const QStringList& steps) {
        QProcess process;
        startDevice(process, device, steps);
        return finishDevice(process, device);
    }

    static View viewOf(const Device& device) {
        View view;
        for (const QJsonValue& c : device.profile.value("cards").toArray()) {
            const QJsonObject card = c.toObject();
            // A card can stay in the profile marked as deleted; leaving it out keeps later steps
            // from editing or rating it.
            if (!card.value("deleted").toBool())
                view.cardGroups.insert(card.value("id").toString(), card.value("group").toString());
        }
        for (const QJsonValue& g : device.profile.value("groups").toArray()) view.groups.append(g.toString());
        // Default is put in when the profile lacks it, so a card can be added even on a device
        // with no other group.
        if (!view.groups.contains(kDefault)) view.groups.append(kDefault);
        return view;
    }

    // One to three local changes on the device, as sync_device steps.
    QStringList randomChanges(std::mt19937& rng, Device& device) {
        // The view is a working copy that follows each step as it is made up, since the process
        // runs the whole batch later. After "delete-card c3" a second change in the same batch can
        // no longer pick c3.
        View view = viewOf(device);
        QStringList steps;
        // The list must not be empty, or the remainder would divide by zero; the branches below
        // test for that before they pick.
        const auto pick = [&rng](const QStringList& from) { return from.at(int(rng() % from.size())); };
        const int changes = 1 + int(rng() % 3);
        for (int i = 0; i < changes; ++i) {
            // One roll chooses the change, and a branch whose lists are empty passes the roll on.
            // With all four names taken, a roll of 68 skips add-group and rename-group and deletes
            // a group; a roll of 72 on a device with only Default falls through to a synced
            // setting.
            const int r = int(rng() % 100);
            const QStringList cards = view.cardGroups.keys();
            QStringList ownGroups = view.groups;
            // Default is never renamed or deleted.
            ownGroups.removeAll(kDefault);
            QStringList freeNames;
            for (const QString& name : kGroupNames) {
                if (!view.groups.contains(name)) freeNames.append(name);
            }
            // Also taken when the device has no live card, whatever the roll, so the edit, delete
            // and rate branches have one to pick.
            if (r < 25 || cards.isEmpty()) {
                const QString id = QStringLiteral("c%1").arg(++nextCard);
                const QString group = pick(view.groups);
                steps << "add-card" << id << "front " + id << "back " + id << group;
                view.cardGroups.insert(id, group);
            } else if (r < 42) {
                steps << "edit-card" << pick(cards) << QStringLiteral("edit %1").arg(++nextEdit);
            } else if (r < 50) {
                const QString id = pick(cards);
                steps << "delete-card" << id;
                view.cardGroups.remove(id);
            } else if (r < 66) {
                steps << "rate" << pick(cards) << QString::number(rng() % 4);
            } else if (r < 71 && !freeNames.isEmpty()) {
                const QString name = pick(freeNames);
                steps << "add-group" << name;
                view.groups.append(name);
            } else if (r < 75 && !ownGroups.isEmpty() && !freeNames.isEmpty()) {
                const QString from = pick(ownGroups);
                const QString to = pick(freeNames);
                steps << "rename-group" << from << to;
                view.groups.replace(view.groups.indexOf(from), to);
                // Cards follow the rename in the view. Otherwise, deleting the renamed group later
                // in the batch would leave its cards behind as targets for edits.
                for (auto it = view.cardGroups.begin(); it != view.cardGroups.end(); ++it) {
                    if (it.value() == from) it.value() = to;
                }
            } else if (r < 78 && !ownGroups.isEmpty()) {
                const QString name = pick(ownGroups);
                steps << "delete-group" << name;
                view.groups.removeAll(name);
                // Deleting a group takes its cards along, so they leave the view too. erase
                // returns the next entry, which keeps the iterator valid.
                for (auto it = view.cardGroups.begin(); it != view.cardGroups.end();) {
                    it = it.value() == name ? view.cardGroups.erase(it) : std::next(it);
                }
            } else if (r < 88) {
                const QString key = pick(kSyncedKeys);
                QString value;
                // Values are written as JSON text, so the time carries its own quotes. Draws of 2
                // and 5 give "08:05": the hour is 6 to 9 and both parts are padded to two digits.
                if (key == "fsrs_new_cards_per_day")
                    value = QString::number(10 + rng() % 50);
                else if (key == "reminder_time")
                    value = QStringLiteral("\"%1:%2\"")
                                .arg(6 + rng() % 4, 2, 10, QChar('0'))
                                .arg(rng() % 60, 2, 10, QChar('0'));
                else
                    value = rng() % 2 ? "true" : "false";
                steps << "set-setting" << key << value;
            } else {
                // Noted when the step is made, before the device runs it. The final check thus
                // expects a local setting to be stored even if the sync after it fails.
                device.localSetting = QString::number(20 + rng() % 20);
                steps << "set-setting" << kLocalKey << device.localSetting;
            }
        }
        return steps;
    }

    // Picks a request and a way for it to fail: an error answer, a dropped one or a cut one. With
    // after at 1 the first matching request passes and the second is hit, so a run may end without
    // meeting its fault.
    static Fault randomFault(std::mt19937& rng) {
        static const QList<QPair<QByteArray, QString>> targets{
            {"GET", "/v1/cards"},        {"POST", "/v1/cards"},         {"GET", "/v1/cardsrecord"},
            {"POST", "/v1/cardsrecord"}, {"GET", "/v1/groups"},         {"POST", "/v1/groups"},
            {"GET", "/v1/cardstomb"},    {"DELETE", "/v1/cards/batch"}, {"GET", "/v1/u/me"},
            {"PUT", "/v1/u/me"},         {"GET", "/v1/groupstomb"},
        };
        const auto& [method, path] = targets.at(int(rng() % targets.size()));
        Fault fault;
        switch (rng() % 3) {
            case 0:
                fault = Fault::answer(502, R"({"error":"bad gateway"})");
                break;
            case 1:
                fault = Fault::of(Fault::Kind::Drop);
                break;
            default:
                fault = Fault::of(Fault::Kind::Cut);
                break;
        }
        fault.method = method;
        fault.pathPrefix = path;
        fault.after = int(rng() % 2);
        return fault;
    }

    void runSeed(unsigned seed);
    void checkConverged(const QList<Device>& devices);

    TempHome testHome;
    FakeCloudService cloud;
    qint64 uid = 0;
    QString token;
    // Counted across all devices, so ids never clash: if A adds c1, B's next card is c2. Edit
    // texts are unique too, which makes a device left with another edit show up in the comparison.
    int nextCard = 0;
    int nextEdit = 0;
    QStringList history;
};

void RandomConvergenceTest::runSeed(unsigned seed) {
    // All choices draw from this one generator. Adding, removing or reordering a draw shifts the
    // later ones, and the listed seeds then play different histories.
    std::mt19937 rng(seed);
    history = {QStringLiteral("seed %1").arg(seed)};
    // Odd seeds get three devices, even ones two, and the remainder by 3 sets the clock. Seed 13
    // gives three devices and +50,000 ms, seed 14 two and -50,000 ms, seed 114 two and no skew.
    const int deviceCount = 2 + int(seed % 2);
    const qint64 skew = seed % 3 == 0 ? 0 : (seed % 3 == 1 ? 50'000 : -50'000);
    cloud.setSkew(skew);
    history.append(QStringLiteral("%1 devices, service clock %2 ms off").arg(deviceCount).arg(skew));
    // Keeps the temporary directories alive until the end of the seed; destroying one would remove
    // that device's home between runs.
    std::vector<std::unique_ptr<QTemporaryDir>> homes;
    QList<Device> devices;
    for (int d = 0; d < deviceCount; ++d) {
        homes.push_back(std::make_unique<QTemporaryDir>());
        devices.append(Device{homes.back()->path(), {}, {}});
    }
    const auto name = [](int d) { return QString(QChar('A' + d)); };
    // Each device signs in and syncs once, as a new device does.
    for (int d = 0; d < deviceCount; ++d) {
        history.append(name(d) + ": init-settings sync");
        EXPECT_EQ(run(devices[d], {"init-settings", "sync"}), 0);
    }

    constexpr int kSteps = 24;
    for (int step = 0; step < kSteps; ++step) {
        const int d = int(rng() % deviceCount);
        QStringList steps = randomChanges(rng, devices[d]);
        // Of 100 rolls, 20 only change things locally, 20 overlap two devices, 20 meet a fault and
        // 40 sync undisturbed.
        const int mode = int(rng() % 100);
        if (mode < 20) {
            // Local changes only.
            history.append(name(d) + ": " + steps.join(' '));
            // Without a sync these changes pile up on the device and go out with a later run.
            run(devices[d], steps);
        } else if (mode < 40 && deviceCount > 1) {
            // Overlap: d's run waits in its review-log pull while another device changes and syncs.
            const int e = (d + 1 + int(rng() % (deviceCount - 1))) % deviceCount;
            Fault hold = Fault::of(Fault::Kind::Hold);
            hold.method = "GET";
            hold.pathPrefix = "/v1/cardsrecord";
            cloud.addFault(hold);
            history.append(name(d) + " (held in its log pull): " + steps.join(' ') + " sync");
            QProcess held;
            startDevice(held, devices[d], steps + QStringList{"sync"});
            // The run may also end before it reaches its log pull; waiting for either keeps such a
            // run from using up the 30 seconds.
            const bool waiting = test_support::waitUntil(
                [&] { return cloud.heldCount() == 1 || held.state() == QProcess::NotRunning; }, 30000);
            EXPECT_TRUE(waiting);
            // Takes the hold away before e starts, or e's own log pull would be held as well. The
            // request already held stays so until releaseHeld.
            cloud.clearFaults();
            const QStringList other = randomChanges(rng, devices[e]) + QStringList{"sync"};
            history.append("  meanwhile " + name(e) + ": " + other.join(' '));
            run(devices[e], other);
            // Must come before finishDevice, which would otherwise wait for a process that is
            // itself waiting for its answer.
            cloud.releaseHeld();
            finishDevice(held, devices[d]);
        } else if (mode < 60) {
            const Fault fault = randomFault(rng);
            cloud.addFault(fault);
            static const QStringList kinds{"status 502", "drop", "cut"};
            history.append(name(d) + ": " + steps.join(' ') +
                           QStringLiteral(" sync   [%1 on %2 %3, after %4]")
                               .arg(kinds.value(int(fault.kind), "hold"))
                               .arg(QString::fromLatin1(fault.method), fault.pathPrefix)
                               .arg(fault.after));
            // The exit status is ignored, as the fault may make the run fail. What it left half
            // done has to be made good by later runs.
            run(devices[d], steps + QStringList{"sync"});
            cloud.clearFaults();
        } else {
            history.append(name(d) + ": " + steps.join(' ') + " sync");
            run(devices[d], steps + QStringList{"sync"});
        }
    }

    // Quiet rounds until a whole round changes no card, log, group or synced setting.
    cloud.clearFaults();
    // Reduces a profile to what must settle, so other fields, such as the device-local setting,
    // can't keep the rounds going.
    const auto held = [](const QJsonObject& profile) {
        QJsonObject settings;
        for (const QString& key : kSyncedKeys)
            settings.insert(key, profile.value("settings").toObject().value(key));
        return QJsonObject{{"cards", profile.value("cards")},
                           {"logs", profile.value("logs")},
                           {"groups", profile.value("groups")},
                           {"settings", settings}};
    };
    QList<QJsonObject> before;
    // One round isn't enough: A syncs before B, so what B sends in round 1 reaches A only in round
    // 2. Two equal rounds in a row end the loop, and after five the checks run on whatever state
    // was reached.
    for (int round = 0; round < 5; ++round) {
        history.append(QStringLiteral("quiet round %1").arg(round + 1));
        QList<QJsonObject> after;
        for (int d = 0; d < deviceCount; ++d) {
            EXPECT_EQ(run(devices[d], {"sync"}), 0) << name(d).toStdString();
            after.append(held(devices[d].profile));
        }
        if (round > 0 && after == before) break;
        before = after;
    }
    checkConverged(devices);
    if (HasFailure() || qEnvironmentVariableIsSet("QUIBBET_SHOW_SYNC_STEPS")) {
        std::fprintf(stderr, "Steps:\n%s\n", qPrintable(history.join('\n')));
        std::fprintf(stderr, "Service groups: %s\n",
                     QJsonDocument(cloud.groups(uid)).toJson(QJsonDocument::Compact).constData());
        for (int d = 0; d < deviceCount; ++d)
            std::fprintf(stderr, "%s groups: %s\n", qPrintable(name(d)),
                         QJsonDocument(devices[d].profile.value("group_rows").toArray())
                             .toJson(QJsonDocument::Compact)
                             .constData());
    }
}

void RandomConvergenceTest::checkConverged(const QList<Device>& devices) {
    // The service's live groups and cards, by name.
    QHash<QString, QString> groupNames;
    QSet<QString> serviceGroups;
    for (const QJsonValue& g : cloud.groups(uid)) {
        const QJsonObject group = g.toObject();
        // Live rows need an explicit null here. A missing field is undefined in Qt's JSON, not
        // null, and the row would be passed over as deleted.
        if (!group.value("deleted_at").isNull()) continue;
        groupNames.insert(group.value("id").toString(), group.value("name").toString());
        if (group.value("name").toString() != kDefault) serviceGroups.insert(group.value("name").toString());
    }
    // Compares distinct names with live rows, Default left out of both. Two live groups called
    // Verbs give a set of 1 against 2 rows and fail.
    EXPECT_EQ(serviceGroups.size(), groupNames.size() - groupNames.keys(kDefault).size())
        << "a group name twice among live groups";
    QMap<QString, QString> serviceCards;  // id -> "front|back|group"
    for (const QJsonValue& c : cloud.cards(uid)) {
        const QJsonObject card = c.toObject();
        if (!card.value("deleted_at").isNull()) continue;
        // A card whose group_id matches no live group counts as being in Default, and the devices
        // must show it there.
        serviceCards.insert(card.value("id").toString(),
                            card.value("front").toString() + '|' + card.value("back").toString() + '|' +
                                groupNames.value(card.value("group_id").toString(), kDefault));
    }
    QSet<QString> serviceLogs;
    for (const QJsonValue& l : cloud.logs(uid)) {
        const QJsonObject log = l.toObject();
        // Logs of cards no longer live are left out, so a device that still holds the logs of a
        // deleted card fails the comparison below.
        if (serviceCards.contains(log.value("card_id").toString()))
            serviceLogs.insert(log.value("id").toString());
    }
    QMap<QString, QString> syncedSettings;
    for (qsizetype d = 0; d < devices.size(); ++d) {
        SCOPED_TRACE(QString(QChar(int('A' + d))).toStdString());
        const QJsonObject& profile = devices.at(d).profile;
        QMap<QString, QString> cards;
        QHash<QString, int> reps;
        for (const QJsonValue& c : profile.value("cards").toArray()) {
            const QJsonObject card = c.toObject();
            // A deletion mark or an unsynced card at this point means that the quiet rounds left
            // something unsent.
            EXPECT_FALSE(card.value("deleted").toBool()) << card.value("id").toString().toStdString();
            EXPECT_TRUE(card.value("synced").toBool()) << card.value("id").toString().toStdString();
            cards.insert(card.value("id").toString(), card.value("front").toString() + '|' +
                                                          card.value("back").toString() + '|' +
                                                          card.value("group").toString());
            reps.insert(card.value("id").toString(), card.value("reps").toInt());
        }
        EXPECT_EQ(cards, serviceCards);
        QSet<QString> logs;
        QHash<QString, int> logsPerCard;
        for (const QJsonValue& l : profile.value("logs").toArray()) {
            const QJsonObject log = l.toObject();
            // Tested before the insert, because the set would swallow a repeated id and still
            // equal the service's.
            EXPECT_FALSE(logs.contains(log.value("id").toString()))
                << "log twice: " << log.value("id").toString().toStdString();
            logs.insert(log.value("id").toString());
            EXPECT_TRUE(log.value("synced").toBool());
            ++logsPerCard[log.value("card_id").toString()];
        }
        EXPECT_EQ(logs, serviceLogs);
        // The review count must match the logs held. If two devices each rate a card once, both
        // must end with reps 2 and two logs; a card without logs reads as 0 and needs reps 0.
        for (auto it = reps.cbegin(); it != reps.cend(); ++it)
            EXPECT_EQ(it.value(), logsPerCard.value(it.key())) << "reps of " << it.key().toStdString();
        QSet<QString> groups;
        for (const QJsonValue& g : profile.value("groups").toArray()) {
            if (g.toString() != kDefault) groups.insert(g.toString());
        }
        EXPECT_EQ(groups, serviceGroups);
        const QJsonObject settings = profile.value("settings").toObject();
        for (const QString& key : kSyncedKeys) {
            // The first device sets the reference and the others are compared with it; the
            // service's own copy of the settings isn't looked at.
            if (d == 0)
                syncedSettings.insert(key, settings.value(key).toString());
            else
                EXPECT_EQ(settings.value(key).toString(), syncedSettings.value(key)) << key.toStdString();
        }
        // Must still be the value this device set last; another device's font size arriving
        // through a sync would show here.
        EXPECT_EQ(settings.value(kLocalKey).toString(), devices.at(d).localSetting);
    }
}

}  // namespace

// A fixed set of seeds, each a test of its own; a failing one prints its steps.
TEST_P(RandomConvergenceTest, DevicesAndServiceConvergeAfterRandomSteps) { runSeed(GetParam()); }

// Two and three devices, the service's clock 50 s behind, with the devices' and 50 s ahead; 101
// and 114 once found faults.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomConvergenceTest, ::testing::Values(11u, 13u, 14u, 16u, 101u, 114u));
