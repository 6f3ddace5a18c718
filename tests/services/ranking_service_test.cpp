/*
 * Checks how reviews are summed by day and uploaded, how ranking files are fetched and how records
 * are deleted, all against a fake cloud service. An upload reads the log rows whose ranked flag is
 * 0, posts their daily sums and then sets the flag, so the tests compare the request log, the
 * totals held by the service and the flags in the database. Faults added to the fake produce
 * refusals, dropped connections and hangs. The clock stands at 09:00 on 10 March 2026, later than
 * the reviews that the tests store.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <memory>

#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "services/profile_seed.h"
#include "services/ranking_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "utils/api_client_factory.h"

namespace {

using test_support::await;
using namespace std::chrono_literals;
using Fault = FakeCloudService::Fault;

// A profile in Berlin (one hour east of UTC in March) with the fake cloud and a signed-in user.
class RankingServiceTest : public seed::Profile {
protected:
    RankingServiceTest() : seed::Profile("Europe/Berlin") {}

    void SetUp() override {
        // The base comes first because the steps below need the open database and the installed
        // clock.
        seed::Profile::SetUp();
        setNow(seed::localMs(2026, 3, 10, 9, 0));
        // A fatal failure here skips the test body, though TearDown still runs. The base URL is
        // read only after the start.
        ASSERT_TRUE(cloud.start());
        ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
        // Short, so that the cases with a held request end quickly.
        RankingService::setTimeoutForTesting(800ms);
        // Drops what an earlier test left in the session before this test's token is set.
        AuthService::resetForTesting();
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        AuthService::setSessionToken(cloud.issueToken(uid));
        await(AppSettingsService::init(true, QStringLiteral("00000000")));
    }
    void TearDown() override {
        // Lets go of requests still held by a fault before the settings they ran under are put
        // back.
        cloud.releaseHeld();
        RankingService::setTimeoutForTesting(std::nullopt);
        ApiClientFactory::setBaseUrlForTesting({});
        AuthService::resetForTesting();
        seed::Profile::TearDown();
    }

    // One log row as stored; `reviewedAt` and `duration` go in as given (number, text or null).
    void addLog(const QString& id, const QVariant& reviewedAt, const QVariant& duration = 5, bool isNew = false,
                int ranked = 0) {
        // Binding QVariants lets a test store text or NULL where a number is usual. The card id is
        // fixed at 'c1' and no card row is added. A `ranked` of 0 means still to be uploaded, 1
        // already counted.
        onDb([&](SqliteDatabase& db) {
            db.execute(QStringLiteral("INSERT INTO cardsrecord (id, card_id, owner_id, rating, reviewed_at, interval_before, "
                                      "interval_after, state, updated_at, duration, synced, ranked, is_new_card) "
                                      "VALUES (?, 'c1', '00000000', 2, ?, 0, 1, 2, 1, ?, 0, ?, ?)"),
                       {id, reviewedAt, duration, ranked, isNew ? 1 : 0});
        });
    }
    // Gives the marked ids as one sorted string such as "a,b,bad". With no marked row group_concat
    // yields NULL, which toString() turns into an empty string.
    QString rankedIds() {
        return onDb([](SqliteDatabase& db) {
                   return db.scalar(QStringLiteral(
                       "SELECT group_concat(id) FROM (SELECT id FROM cardsrecord WHERE ranked = 1 ORDER BY id)"));
               })
            .toString();
    }
    // Counts attempts since the last clearLog(), including those answered with an error.
    int uploads() const {
        int n = 0;
        for (const auto& r : cloud.requestLog()) n += r.method == "POST" && r.path == "/v1/u/dailystat" ? 1 : 0;
        return n;
    }
    // Searches from the newest request backwards, so other requests made after the upload don't
    // matter. Without an upload the object is empty.
    QJsonObject lastUpload() const {
        for (qsizetype i = cloud.requestLog().size() - 1; i >= 0; --i) {
            const auto& r = cloud.requestLog().at(i);
            if (r.method == "POST" && r.path == "/v1/u/dailystat") return QJsonDocument::fromJson(r.body).object();
        }
        return {};
    }
    // A local time in March 2026: ms(7, 23, 59) is 22:59 UTC on the 7th.
    static qint64 ms(int d, int h, int m) { return seed::localMs(2026, 3, d, h, m); }

    FakeCloudService cloud;
    qint64 uid = 0;
};

TEST_F(RankingServiceTest, DeltasBucketLogsByLocalDay) {
    struct Case {
        const char* name;
        QList<std::tuple<QString, QVariant, QVariant, bool>> logs;  // id, reviewed_at, duration, new
        QJsonArray deltas;
        QStringList ids;
    };
    // In these cases recall is the reviews minus the new cards: three reviews with one new card
    // give a recall of 2.
    const auto bucket = [](const char* date, int n, int r, int v, int d) {
        return QJsonObject{{"date", date}, {"newcards", n}, {"recall", r}, {"reviews", v}, {"duration", d}};
    };
    // The midnight pair falls at 22:59 and 23:01 UTC, both on the 7th, so grouping by UTC day
    // would wrongly merge it. The text with "Z" works the other way: 23:30 UTC is already 00:30 on
    // the 8th in Berlin, yet it counts for the 7th, the date written in the text. An empty
    // duration adds 0, hence 5 + 7 = 12.
    const QList<Case> cases{
        {"one day, one new card, durations 5, 7 and empty",
         {{"a", ms(7, 9, 0), 5, true}, {"b", ms(7, 10, 0), 7, false}, {"c", ms(7, 11, 0), QVariant(), false}},
         {bucket("2026-03-07", 1, 2, 3, 12)},
         {"a", "b", "c"}},
        {"23:59 and 00:01 local are two days, in order",
         {{"late", ms(8, 0, 1), 4, false}, {"early", ms(7, 23, 59), 3, false}},
         {bucket("2026-03-07", 0, 1, 1, 3), bucket("2026-03-08", 0, 1, 1, 4)},
         {"early", "late"}},
        {"an unreadable time counts in no bucket but is read",
         {{"ok", ms(7, 12, 0), 2, false}, {"bad", QStringLiteral("yesterday"), 9, false}},
         {bucket("2026-03-07", 0, 1, 1, 2)},
         {"bad", "ok"}},
        {"ISO text: a zone designator keeps UTC, none is local",
         {{"utc", QStringLiteral("2026-03-07T23:30:00Z"), 1, false},
          {"local", QStringLiteral("2026-03-07T23:30:00"), 1, false}},
         {bucket("2026-03-07", 0, 2, 2, 2)},
         {"local", "utc"}},
        {"no logs", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table, and "counted" is added again under the same id.
        onDb([](SqliteDatabase& db) { db.exec(QStringLiteral("DELETE FROM cardsrecord")); });
        for (const auto& [id, at, duration, isNew] : c.logs) addLog(id, at, duration, isNew);
        // Its values would show if it were read: the first case would give 2 new cards, 4 reviews
        // and a duration of 112.
        addLog(QStringLiteral("counted"), ms(7, 9, 30), 100, true, 1);  // never read again
        const QJsonObject out = await(RankingService::dailyCardsRecordDeltas());
        EXPECT_EQ(out.value("deltas").toArray(), c.deltas);
        QStringList ids;
        for (const QJsonValue& id : out.value("logIds").toArray()) ids.append(id.toString());
        // The expected ids are listed alphabetically, so the order in which the service returns
        // them is not tested.
        ids.sort();
        EXPECT_EQ(ids, c.ids);
    }
}

// Runs three uploads in a row, each depending on the flags and the nickname that the one before
// left behind.
TEST_F(RankingServiceTest, UploadSendsBucketsAndMarksWhatItRead) {
    addLog("a", ms(7, 9, 0), 5, true);
    addLog("b", ms(7, 10, 0), 7);
    addLog("bad", QStringLiteral("not a time"));
    EXPECT_TRUE(await(RankingService::uploadRanking()));
    const QJsonObject body = lastUpload();
    EXPECT_EQ(body.value("nickname").toString(), "quibbet");
    EXPECT_EQ(body.value("dailyCardsRecordDeltas").toArray(),
              (QJsonArray{QJsonObject{{"date", "2026-03-07"}, {"newcards", 1}, {"recall", 1}, {"reviews", 2}, {"duration", 12}}}));
    const auto& request = cloud.requestLog().last();
    EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer " + AuthService::sessionToken()->toUtf8());
    EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");
    // The unreadable one is counted too: it would never become readable.
    EXPECT_EQ(rankedIds(), "a,b,bad");
    EXPECT_EQ(AppSettings::instance().lastUploadedRankingNickname(), QString("quibbet"));
    // The clock says 09:00, but the stored value is local midnight: only the day is kept.
    EXPECT_EQ(AppSettings::instance().lastRankingUploadDate(), QDateTime(QDate(2026, 3, 10), QTime(0, 0)));
    EXPECT_EQ(cloud.dailyStats(uid).value("2026-03-07").toObject().value("reviews").toDouble(), 2);

    // Nothing new and the same nickname: no request.
    cloud.clearLog();
    // True here means that nothing was left to send. Clearing the log first makes the count below
    // cover this call alone.
    EXPECT_TRUE(await(RankingService::uploadRanking()));
    EXPECT_EQ(uploads(), 0);

    // A new nickname alone goes up with an empty list; blanks around it are dropped.
    await(AppSettingsService::setRankingNickname("  Ann  "));
    EXPECT_TRUE(await(RankingService::uploadRanking()));
    EXPECT_EQ(uploads(), 1);
    EXPECT_EQ(lastUpload(), (QJsonObject{{"nickname", "Ann"}, {"dailyCardsRecordDeltas", QJsonArray()}}));
}

// Three spaces trim to nothing, and an empty nickname falls back to the default.
TEST_F(RankingServiceTest, BlankNicknameIsSentAsTheDefault) {
    await(AppSettingsService::setRankingNickname("   "));
    addLog("a", ms(7, 9, 0));
    EXPECT_TRUE(await(RankingService::uploadRanking()));
    EXPECT_EQ(lastUpload().value("nickname").toString(), "quibbet");
}

// Here a false result still changes the database: the waiting rows are marked as if they had been
// sent, so switching the ranking on later does not publish them.
TEST_F(RankingServiceTest, RankingOffMarksEverythingAndSendsNothing) {
    addLog("a", ms(7, 9, 0));
    addLog("b", ms(8, 9, 0));
    await(AppSettingsService::setRankingEnabled(false));
    EXPECT_FALSE(await(RankingService::uploadRanking()));
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(rankedIds(), "a,b");
    // Switched on again, those reviews stay out.
    await(AppSettingsService::setRankingEnabled(true));
    // Nothing was uploaded, so no nickname is on record. Without this line the nickname alone
    // could cause a request and hide what is tested.
    await(AppSettingsService::setLastUploadedRankingNickname("quibbet"));
    EXPECT_TRUE(await(RankingService::uploadRanking()));
    EXPECT_EQ(uploads(), 0);
}

// Unlike with the ranking switched off, the rows stay unmarked and remain available for an upload
// after signing in.
TEST_F(RankingServiceTest, SignedOutSendsNothing) {
    addLog("a", ms(7, 9, 0));
    AuthService::setSessionToken(std::nullopt);
    EXPECT_FALSE(await(RankingService::uploadRanking()));
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(rankedIds(), "");
}

TEST_F(RankingServiceTest, FailedUploadsMarkNothingAndTheNextSendsTheSameLogsOnce) {
    struct Case {
        const char* name;
        Fault fault;
    };
    // 201 is in the list because a success status of another kind does not count as an accepted
    // upload.
    const QList<Case> cases{
        {"201", Fault::answer(201)},
        {"401", Fault::answer(401)},
        {"429", Fault::answer(429)},
        {"500", Fault::answer(500)},
        // Every attempt: the network layer sends a request again once when its connection drops.
        {"dropped connection", Fault::of(Fault::Kind::Drop, -1)},
        {"hang", Fault::of(Fault::Kind::Hold)},
    };
    // Every case gets its own day, log id and date, 1 to 6 March, so its total on the service can
    // be checked apart from the others.
    int day = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("log%1").arg(day);
        addLog(id, ms(day, 12, 0));
        // Copied because the case is const. The prefix limits the fault to the upload path.
        Fault fault = c.fault;
        fault.pathPrefix = QStringLiteral("/v1/u/dailystat");
        cloud.addFault(fault);
        // The wait is far longer than the 800 ms request timeout, so a hang ends through the
        // service's own timeout.
        EXPECT_FALSE(await(RankingService::uploadRanking(), 10000));
        // A hung request stays held: the service never saw it.
        EXPECT_FALSE(rankedIds().contains(id));
        // The dropped-connection fault applies to every attempt and would also break the retry
        // below.
        cloud.clearFaults();
        EXPECT_TRUE(await(RankingService::uploadRanking()));
        EXPECT_TRUE(rankedIds().contains(id));
        // Pads to two digits, so day 3 becomes "2026-03-03", the form used as key on the service.
        const QString date = QStringLiteral("2026-03-%1").arg(day, 2, 10, QLatin1Char('0'));
        // Once only, whatever the refused attempt did.
        EXPECT_EQ(cloud.dailyStats(uid).value(date).toObject().value("reviews").toDouble(), 1);
        ++day;
    }
}

// With the database closed the logs can't be read: the call returns false and sends no request.
TEST_F(RankingServiceTest, ClosedDatabaseFailsTheUploadQuietly) {
    await(DatabaseService::close());
    EXPECT_FALSE(await(RankingService::uploadRanking()));
    EXPECT_EQ(uploads(), 0);
    // Opened again so that TearDown finds the state it finds after other tests.
    await(DatabaseService::init(QStringLiteral("00000000")));
}

TEST_F(RankingServiceTest, RankingFilesReadIntoContainers) {
    // The fractions tell cutting from rounding: 12.9 must become 12 and 2.7 must become 2, where
    // rounding would give 13 and 3. The nickname is left out to bring in the default.
    const QByteArray item = R"({"user_id": 12.9, "avatar_url": "http://x/a.png", "newcards": 3, "recall": 2.7,
                                "reviews": 5, "duration": 65})";
    struct Case {
        const char* name;
        QByteArray file;
        qsizetype newcards, reviews;  // list sizes; -1: the empty container
    };
    // A missing list is merely empty and the others survive, but one wrong type, even inside a
    // single item, empties the whole container.
    const QList<Case> cases{
        {"lists under rankings", R"({"date": "2026-03-07", "period": "day", "rankings": {"newcards": [)" + item +
                                      R"(], "recall": [], "reviews": [)" + item + "," + item + R"(], "duration": []}})",
         1, 2},
        {"lists at the top level", R"({"newcards": [)" + item + R"(], "reviews": [)" + item + "," + item + "]}", 1, 2},
        {"no reviews list", R"({"rankings": {"newcards": [)" + item + "]}}", 1, 0},
        {"date as a number", R"({"date": 20260307, "newcards": [)" + item + "]}", -1, -1},
        {"a list that is not a list", R"({"newcards": {}})", -1, -1},
        {"an item that is not an object", R"({"newcards": [3]})", -1, -1},
        {"a number that is a text", R"({"newcards": [{"newcards": "3"}]})", -1, -1},
        {"a nickname that is a number", R"({"newcards": [{"nickname": 7}]})", -1, -1},
        {"not JSON", "<html>", -1, -1},
        {"a JSON list", "[]", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, whose name is "d" followed by the date asked for.
        cloud.setRankingFile("d2026-03-07.json", c.file);
        const RankingContainer out = await(RankingService::fetchDailyRanking("2026-03-07"));
        // The four lists exist even when the file was refused, so callers can look up a metric
        // without checking first.
        ASSERT_EQ(out.rankings.size(), 4);
        // Turns -1 into 0. A refused file and an absent list look alike here; the table keeps them
        // apart only for the reader.
        EXPECT_EQ(out.list("newcards").size(), std::max<qsizetype>(0, c.newcards));
        EXPECT_EQ(out.list("reviews").size(), std::max<qsizetype>(0, c.reviews));
        // first() may not be called on an empty list.
        if (c.newcards > 0) {
            const RankingItem& first = out.list("newcards").first();
            EXPECT_EQ(first.userId, 12);
            EXPECT_EQ(first.nickname, "quibbet");
            EXPECT_EQ(first.avatarUrl, "http://x/a.png");
            EXPECT_EQ(first.recall, 2);
            EXPECT_EQ(first.duration, 65);
        }
    }
    // Trimmed nicknames; blanks are the default.
    cloud.setRankingFile("m2026-03.json", R"({"recall": [{"nickname": "  Bo "}, {"nickname": "  "}]})");
    const RankingContainer month = await(RankingService::fetchMonthlyRanking("2026-03"));
    ASSERT_EQ(month.list("recall").size(), 2);
    EXPECT_EQ(month.list("recall").at(0).nickname, "Bo");
    EXPECT_EQ(month.list("recall").at(1).nickname, "quibbet");
    EXPECT_EQ(cloud.requestLog().last().path, "/r/m2026-03.json");
    // The session has a token, yet ranking files are requested without it.
    EXPECT_FALSE(cloud.requestLog().last().header("Authorization").has_value());
}

TEST_F(RankingServiceTest, FailedFetchesGiveTheEmptyContainer) {
    cloud.setRankingFile("y2026.json", R"({"newcards": [{"nickname": "Ann"}]})");
    // Shows that the file is served and read correctly, so the empty results below come from the
    // faults.
    EXPECT_EQ(await(RankingService::fetchYearlyRanking("2026")).list("newcards").size(), 1);
    struct Case {
        const char* name;
        Fault fault;
    };
    const QList<Case> cases{
        {"404", Fault::answer(404)},
        {"500", Fault::answer(500)},
        {"204", Fault::answer(204)},
        {"dropped", Fault::of(Fault::Kind::Drop, -1)},
        {"cut short", Fault::of(Fault::Kind::Cut)},
        {"hang", Fault::of(Fault::Kind::Hold)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.addFault(c.fault);
        const RankingContainer out = await(RankingService::fetchYearlyRanking("2026"), 10000);
        // Frees the held request of the "hang" case before the next fetch starts.
        cloud.releaseHeld();
        cloud.clearFaults();
        EXPECT_EQ(out.rankings.size(), 4);
        for (const QString& key : RankingContainer::metricKeys()) EXPECT_TRUE(out.list(key).isEmpty());
    }
    // Over the size cap: refused, not read.
    QByteArray huge = R"({"newcards": [)";
    const QByteArray entry = R"({"nickname": "Ann", "reviews": 1},)";
    while (huge.size() <= RankingService::kMaxFileBytes) huge += entry;
    // Each entry ends in a comma, so a last empty object closes the list as valid JSON. The
    // refusal is then due to the size and not to a parse error.
    huge += R"({}]})";
    cloud.setRankingFile("y2026.json", huge);
    EXPECT_TRUE(await(RankingService::fetchYearlyRanking("2026")).list("newcards").isEmpty());
}

TEST_F(RankingServiceTest, DeleteRecords) {
    addLog("a", ms(7, 9, 0));
    // Puts a record on the service first; otherwise the empty result after the deletion would
    // prove nothing.
    ASSERT_TRUE(await(RankingService::uploadRanking()));
    ASSERT_FALSE(cloud.dailyStats(uid).isEmpty());
    EXPECT_TRUE(await(RankingService::deleteRankingData()));
    EXPECT_TRUE(cloud.dailyStats(uid).isEmpty());
    EXPECT_EQ(cloud.requestLog().last().method, "DELETE");
    // Nothing to delete counts as deleted; other refusals do not.
    cloud.addFault(Fault::answer(404));
    EXPECT_TRUE(await(RankingService::deleteRankingData()));
    cloud.addFault(Fault::answer(500));
    EXPECT_FALSE(await(RankingService::deleteRankingData()));
    // Nothing local changes.
    EXPECT_EQ(rankedIds(), "a");
    // Emptied so that the check at the end shows that a signed-out deletion sends no request at
    // all.
    cloud.clearLog();
    AuthService::setSessionToken(std::nullopt);
    EXPECT_FALSE(await(RankingService::deleteRankingData()));
    EXPECT_TRUE(cloud.requestLog().isEmpty());
}

// Fields missing from the input are written out all the same, as 0 or as an empty text.
TEST_F(RankingServiceTest, JsonFormsRoundTrip) {
    const RankingDeltaBucket bucket{.date = "2026-03-07", .newcards = 1, .recall = 2, .reviews = 3, .duration = 4};
    EXPECT_EQ(bucket.toJson(), (QJsonObject{{"date", "2026-03-07"}, {"newcards", 1}, {"recall", 2}, {"reviews", 3}, {"duration", 4}}));
    const RankingItem item = RankingItem::fromJson(QJsonObject{{"user_id", 5}, {"nickname", "Ann"}, {"reviews", 9}});
    EXPECT_EQ(item.toJson(), (QJsonObject{{"user_id", 5}, {"nickname", "Ann"}, {"avatar_url", ""}, {"newcards", 0},
                                          {"recall", 0}, {"reviews", 9}, {"duration", 0}}));
    // The path is passed without a leading slash; the function puts one between it and the base
    // URL.
    EXPECT_EQ(RankingService::rankingUrl("r/d2026-03-07.json"), cloud.baseUrl() + "/r/d2026-03-07.json");
}

}  // namespace
