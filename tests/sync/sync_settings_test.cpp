/*
 * Checks how a sync run exchanges settings and global totals with the account, using a fake cloud
 * service and a real settings table. A case puts the local settings, the agreed record and the
 * fake's answers in place, runs sync(), then compares the PUT body, the stored settings,
 * AppSettings, the reminder count or the log lines. The record under kSettingsBaseKey carries
 * state from one run to the next: it holds the values both sides last agreed on and so decides
 * what counts as a local change. Within a run the settings are sent first and read back
 * afterwards.
 */
#include "sync_run_fixture.h"

#include <QJsonDocument>
#include <QTimer>

#include "models/app_settings.h"
#include "utils/start_task.h"

using test_support::await;

namespace {

const QString kMe = QStringLiteral("/v1/u/me");

QString text(const QJsonObject& object) { return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)); }

// The account record's answer with these group texts (a null member for none).
QByteArray meAnswer(const QJsonValue& fsrs, const QJsonValue& ui, const QJsonValue& reminder, bool success = true) {
    // The groups are JSON texts inside the JSON answer, not nested objects; QJsonValue::Null keeps
    // the member present with a null value.
    const QJsonObject user{{"id", 1001}, {"sync_epoch", 0}, {"settings_fsrs", fsrs}, {"settings_ui", ui}, {"settings_reminder", reminder}};
    return QJsonDocument(QJsonObject{{"success", success}, {"user", user}}).toJson(QJsonDocument::Compact);
}

// The second read of the account record (the first is the run's epoch check) answered so.
FakeCloudService::Fault settingsAnswer(QByteArray body, int status = 200) {
    FakeCloudService::Fault f = faultOn("GET", kMe, FakeCloudService::Fault::answer(status, std::move(body)));
    // One matching GET passes untouched before the fault applies, so the epoch check still gets
    // the fake's own answer.
    f.after = 1;
    return f;
}

QList<double> weights(double first) {
    QList<double> w = AppSettings::defaultFsrsWeights();
    w[0] = first;
    return w;
}

// The same numbers as variantWeights, in the form the request and answer carry; variantWeights
// gives the form the settings table takes.
QJsonArray jsonWeights(double first) {
    QJsonArray out;
    for (double v : weights(first)) out.append(v);
    return out;
}

QVariantList variantWeights(double first) {
    QVariantList out;
    for (double v : weights(first)) out.append(v);
    return out;
}

}  // namespace

class SyncSettingsTest : public SyncRunTest {
public:
    using SyncRunTest::cloud;
    using SyncRunTest::engine;
    using SyncRunTest::hasLineStarting;
    using SyncRunTest::scalar;
    using SyncRunTest::uid;

    // Every synced key removed, then the record seeded as agreeing on nothing: all values go.
    void freshSettings(bool withRecord = true) {
        // AppSettings is a singleton and the table outlives a row of the test, so both are
        // emptied; otherwise one case's values would count as local changes in the next.
        for (const SyncService::SettingsGroup& group : SyncService::syncedSettings()) {
            for (const QString& key : group.keys) await(DB::setSetting(key, QVariant()));
        }
        await(DB::setSetting("tts_listen_mode", QVariant()));
        // "{}" is a record with no agreed key, so a local value that is not a default goes out; an
        // absent record makes the run send nothing and adopt the service's values.
        await(DB::setSetting(SyncService::kSettingsBaseKey, withRecord ? QVariant(QStringLiteral("{}")) : QVariant()));
        AppSettings::instance().resetForTesting();
        engine.reminderRearms = 0;
        cloud.clearLog();
        cloud.clearFaults();
        lines.clear();
    }
    // The three group texts of the run's PUT, decoded; empty when nothing was sent.
    QMap<QString, QJsonObject> sentGroups() const {
        // Keyed by group name, so a later PUT in the log replaces an earlier one. A group sent as
        // "{}" still has its key here: isEmpty() tells that nothing was sent, while value() gives
        // an empty object for both a missing and an empty group.
        QMap<QString, QJsonObject> out;
        for (const auto& r : cloud.requestLog()) {
            if (r.method != "PUT" || r.path != kMe) continue;
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            for (auto it = body.begin(); it != body.end(); ++it)
                out.insert(it.key(), QJsonDocument::fromJson(it.value().toString().toUtf8()).object());
        }
        return out;
    }
    QVariant setting(const QString& key) { return DB::getSettingValue(key).value_or(QVariant()); }
    // Runs `act` once a request is held by the service, then lets it go.
    void whileHeld(std::function<void()> act) {
        // Polls at 5 ms intervals, because the request is held only after sync() has started, when
        // the test body can no longer act. The timer belongs to the engine, so it goes with it if
        // no request is held.
        auto* timer = new QTimer(&engine);
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, act] {
            if (cloud.heldCount() == 0) return;
            // Stopped before `act`, so a nested event loop inside it cannot fire the timer a
            // second time.
            timer->stop();
            act();
            cloud.releaseHeld();
            timer->deleteLater();
        });
        timer->start(5);
    }
};

TEST_F(SyncSettingsTest, SettingsTable) {
    // `arrange` runs after freshSettings() and before the sync, `check` after it. The rows share
    // one cloud account and one database, so the loop below resets both sides first.
    struct Row {
        const char* name;
        std::function<void(SyncSettingsTest&)> arrange;
        std::function<void(SyncSettingsTest&)> check;
    };
    const QList<Row> rows = {
        {"only the keys that have values are sent, each group as a text",
         [](SyncSettingsTest&) {
             await(DB::setSetting("fsrs_weights", variantWeights(0.3)));
             await(DB::setSetting("auto_sync_enabled", true));
             await(DB::setSetting("reminder_time", "21:00"));
         },
         [](SyncSettingsTest& t) {
             const auto sent = t.sentGroups();
             EXPECT_EQ(sent.value("settings_fsrs"), QJsonObject({{"fsrs_weights", jsonWeights(0.3)}}));
             EXPECT_EQ(sent.value("settings_ui"), QJsonObject({{"auto_sync_enabled", true}}));
             EXPECT_EQ(sent.value("settings_reminder"), QJsonObject({{"reminder_time", "21:00"}}));
         }},
        {"the values a profile writes at its first load are no change and are not sent",
         [](SyncSettingsTest&) {
             // These equal the defaults, so they are not sent although the empty record holds none
             // of them; sent, a new device's defaults would overwrite the account's choices.
             await(DB::setSetting("reminder_time", "20:00"));
             await(DB::setSetting("reminder_enabled", true));
             await(DB::setSetting("reminder_days", "0,1,2,3,4,5,6"));
             await(DB::setSetting("auto_backup_enabled", false));
             await(DB::setSetting("fsrs_weights", [] {
                 QVariantList out;
                 for (const double w : AppSettings::defaultFsrsWeights()) out.append(w);
                 return out;
             }()));
         },
         [](SyncSettingsTest& t) { EXPECT_TRUE(t.sentGroups().isEmpty()); }},
        {"a group without values is sent as an empty object",
         [](SyncSettingsTest&) { await(DB::setSetting("fsrs_weights", variantWeights(0.3))); },
         [](SyncSettingsTest& t) {
             const auto sent = t.sentGroups();
             ASSERT_EQ(sent.size(), 3);
             EXPECT_EQ(sent.value("settings_ui"), QJsonObject());
             EXPECT_EQ(sent.value("settings_reminder"), QJsonObject());
         }},
        {"the service's 07:30 replaces the untouched 20:00, reloads and re-arms the reminders",
         [](SyncSettingsTest& t) {
             await(DB::setSetting("reminder_time", "20:00"));
             t.cloud.addFault(settingsAnswer(meAnswer(QJsonValue::Null, QJsonValue::Null, text({{"reminder_time", "07:30"}}))));
         },
         [](SyncSettingsTest& t) {
             EXPECT_EQ(t.setting("reminder_time").toString(), "07:30");
             EXPECT_EQ(AppSettings::instance().reminderTime(), "07:30");
             EXPECT_EQ(t.engine.reminderRearms, 1);
         }},
        {"a change made during the sync wins and nothing is reloaded",
         [](SyncSettingsTest& t) {
             await(DB::setSetting("reminder_time", "20:00"));
             // The second GET waits at the service, which opens the gap between the PUT and the
             // read-back in which the reminder time changes to 21:00.
             FakeCloudService::Fault hold = faultOn("GET", kMe, FakeCloudService::Fault::of(FakeCloudService::Fault::Kind::Hold));
             hold.after = 1;
             t.cloud.addFault(hold);
             t.whileHeld([&t] {
                 startTask(&t.engine, DB::setSetting("reminder_time", "21:00"));
                 // Another device wrote 07:30 after this one's PUT.
                 t.cloud.user(t.uid)->settingsReminder = text({{"reminder_time", "07:30"}});
             });
         },
         [](SyncSettingsTest& t) {
             // 21:00 no longer matches the 20:00 the run began with, so the service's 07:30 is not
             // adopted and the reminders are not armed again.
             EXPECT_EQ(t.setting("reminder_time").toString(), "21:00");
             EXPECT_EQ(t.engine.reminderRearms, 0);
         }},
        {"the service's copy of exactly the pushed weights writes nothing and reloads nothing",
         [](SyncSettingsTest&) {
             await(DB::setSetting("fsrs_weights", variantWeights(0.3)));
             // In the table but not yet in AppSettings: a reload would show it.
             await(DB::setSetting("fsrs_new_cards_per_day", 77));
         },
         [](SyncSettingsTest& t) {
             // 50 is what AppSettings gives after its reset; 77 here would mean it had read the
             // table again.
             EXPECT_EQ(AppSettings::instance().newCardsPerDay(), 50);
             EXPECT_EQ(t.setting("fsrs_new_cards_per_day").toLongLong(), 77);
         }},
        {"a key absent here but present in the service's group is adopted",
         [](SyncSettingsTest& t) {
             t.cloud.addFault(settingsAnswer(meAnswer(QJsonValue::Null, text({{"locale", "de"}}), QJsonValue::Null)));
         },
         [](SyncSettingsTest& t) {
             EXPECT_EQ(t.setting("locale").toString(), "de");
             EXPECT_EQ(t.engine.reminderRearms, 0);
         }},
        {"success false applies nothing",
         [](SyncSettingsTest& t) {
             t.cloud.addFault(settingsAnswer(meAnswer(QJsonValue::Null, text({{"locale", "de"}}), QJsonValue::Null, false)));
         },
         [](SyncSettingsTest& t) {
             // An absent key and a stored null both pass.
             EXPECT_FALSE(t.setting("locale").isValid() && !t.setting("locale").isNull());
         }},
        {"status 401 applies nothing",
         [](SyncSettingsTest& t) {
             t.cloud.addFault(settingsAnswer(meAnswer(QJsonValue::Null, text({{"locale", "de"}}), QJsonValue::Null), 401));
         },
         [](SyncSettingsTest& t) {
             EXPECT_FALSE(t.setting("locale").isValid() && !t.setting("locale").isNull());
         }},
        {"user null applies nothing",
         [](SyncSettingsTest& t) { t.cloud.addFault(settingsAnswer(R"({"success":true,"user":null})")); },
         [](SyncSettingsTest& t) { EXPECT_FALSE(t.hasLineStarting("Failed to sync settings")); }},
        {"a group text holding an array ends the step before the reminder group",
         [](SyncSettingsTest& t) {
             await(DB::setSetting("reminder_time", "20:00"));
             // The groups are taken in the order FSRS, UI, reminder: the null first group passes,
             // "[]" in the second raises the error, and the valid 07:30 is not reached. The run
             // itself still succeeds, as the loop below requires.
             t.cloud.addFault(settingsAnswer(meAnswer(QJsonValue::Null, "[]", text({{"reminder_time", "07:30"}}))));
         },
         [](SyncSettingsTest& t) {
             EXPECT_TRUE(t.hasLineStarting("Failed to sync settings: "));
             EXPECT_EQ(t.setting("reminder_time").toString(), "20:00");
             EXPECT_EQ(t.engine.reminderRearms, 0);
         }},
        {"a value of the wrong kind or failing the load rule leaves the local one",
         [](SyncSettingsTest& t) {
             await(DB::setSetting("fsrs_maximum_interval", 365));
             await(DB::setSetting("fsrs_weights", variantWeights(0.3)));
             await(DB::setSetting("colorful_mode", true));
             // Three ways to be unusable: text for a number, 20 weights in place of 21, and the
             // number 1 for a boolean. The local value stays in all three cases.
             QJsonArray twenty = jsonWeights(0.5);
             twenty.removeLast();
             t.cloud.addFault(settingsAnswer(meAnswer(text({{"fsrs_maximum_interval", "abc"}, {"fsrs_weights", twenty}}),
                                                      text({{"colorful_mode", 1}}), QJsonValue::Null)));
         },
         [](SyncSettingsTest& t) {
             EXPECT_EQ(t.setting("fsrs_maximum_interval").toLongLong(), 365);
             EXPECT_EQ(t.setting("fsrs_weights").toList().size(), 21);
             EXPECT_EQ(t.setting("colorful_mode").toBool(), true);
             EXPECT_TRUE(t.hasLineStarting("Settings: kept the local fsrs_maximum_interval"));
         }},
        {"listen mode is neither sent nor adopted",
         [](SyncSettingsTest& t) {
             await(DB::setSetting("tts_listen_mode", false));
             t.cloud.addFault(settingsAnswer(meAnswer(QJsonValue::Null, text({{"tts_listen_mode", true}}), QJsonValue::Null)));
         },
         [](SyncSettingsTest& t) {
             EXPECT_FALSE(t.sentGroups().value("settings_ui").contains("tts_listen_mode"));
             EXPECT_EQ(t.setting("tts_listen_mode").toBool(), false);
         }},
        {"without a record nothing is sent, the service's values are adopted and become the record",
         [](SyncSettingsTest& t) {
             // Run again, this time without the record; it also clears faults and the log, so it
             // has to come before the other arrangements.
             t.freshSettings(false);
             await(DB::setSetting("locale", "fr"));
             t.cloud.user(t.uid)->settingsUi = text({{"locale", "de"}});
         },
         [](SyncSettingsTest& t) {
             EXPECT_TRUE(t.sentGroups().isEmpty());
             EXPECT_EQ(t.setting("locale").toString(), "de");
             // The adopted value is written into the record, so the next run does not take "de"
             // for a local change.
             EXPECT_EQ(SyncService::parseJsonMap(t.setting(SyncService::kSettingsBaseKey)).value("locale"),
                       QJsonValue("de"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Texts an earlier case left on the account would otherwise be read back and adopted in
        // this one.
        cloud.user(uid)->settingsFsrs.clear();
        cloud.user(uid)->settingsUi.clear();
        cloud.user(uid)->settingsReminder.clear();
        freshSettings();
        row.arrange(*this);
        const std::optional<QString> failure = sync();
        // A settings problem is logged and does not fail the run, so this holds for the error
        // cases too.
        ASSERT_FALSE(failure.has_value()) << failure->toStdString();
        row.check(*this);
    }
}

TEST_F(SyncSettingsTest, OnlyValuesChangedSinceTheLastAgreementAreSent) {
    freshSettings();
    await(DB::setSetting("locale", "fr"));
    await(DB::setSetting("reminder_time", "20:00"));
    ASSERT_FALSE(sync().has_value());
    EXPECT_EQ(sentGroups().value("settings_ui"), QJsonObject({{"locale", "fr"}}));

    cloud.clearLog();
    await(DB::setSetting("reminder_time", "06:15"));
    ASSERT_FALSE(sync().has_value());
    const auto sent = sentGroups();
    // The reminder group carries the one changed key; the UI group is empty because "fr" was
    // agreed in the first run.
    EXPECT_EQ(sent.value("settings_reminder"), QJsonObject({{"reminder_time", "06:15"}}));
    EXPECT_EQ(sent.value("settings_ui"), QJsonObject());

    // Nothing changed: nothing is sent.
    cloud.clearLog();
    ASSERT_FALSE(sync().has_value());
    EXPECT_TRUE(sentGroups().isEmpty());
}

TEST_F(SyncSettingsTest, GlobalStatisticsTable) {
    struct Row {
        const char* name;
        QByteArray body;
        std::optional<std::pair<qint64, qint64>> stored;  // none: nothing written
    };
    // Answers of the service and the totals they leave: a missing count becomes 0, while a wrong
    // type refuses the whole answer, so the valid 2 reviews beside 1.5 are not written either.
    const QList<Row> rows = {
        {"both totals", R"({"totalduration":3600,"totalreviews":120})", std::pair<qint64, qint64>{3600, 120}},
        {"reviews absent", R"({"totalduration":50})", std::pair<qint64, qint64>{50, 0}},
        {"a real is refused", R"({"totalduration":1.5,"totalreviews":2})", std::nullopt},
        {"not json", "oops", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Emptied so that a count of 0 afterwards proves that nothing was written in this case.
        await(DB::run([](SqliteDatabase& db) { db.execute("DELETE FROM users"); }));
        cloud.addFault(faultOn("GET", "/v1/u/substatus", FakeCloudService::Fault::answer(200, row.body)));
        lines.clear();
        ASSERT_FALSE(sync().has_value());
        cloud.clearFaults();
        const QString id = signedIn.user();
        if (row.stored) {
            EXPECT_EQ(scalar("SELECT totalduration FROM users WHERE id = '" + id + "'"), row.stored->first);
            EXPECT_EQ(scalar("SELECT totalreviews FROM users WHERE id = '" + id + "'"), row.stored->second);
        } else {
            EXPECT_EQ(scalar("SELECT count(*) FROM users"), 0);
            EXPECT_TRUE(hasLineStarting("Failed to sync global stats: "));
        }
    }
}
