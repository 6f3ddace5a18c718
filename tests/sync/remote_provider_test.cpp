/*
 * Runs RemoteProvider's operations against a fake cloud service for a signed-in user and checks
 * both ends: what the call returns or throws, and which requests the service logged. A test seeds
 * the service or queues an answer or fault for a path, awaits the operation and then reads the
 * request log. The log and the service's data run on through a test, so cases clear the log before
 * they count requests, and later steps may build on earlier ones. The tests go from chunks, pages
 * and query encoding to the reading of odd answers and the retry rules.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <functional>

#include "models/flash_card.h"
#include "models/review_log.h"
#include "services/auth_service.h"
#include "services/cloud_fixture.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/manual_timers.h"
#include "sync/remote_provider.h"
#include "utils/api_client_factory.h"

using cloud_test::asValue;
using cloud_test::failureOf;
using cloud_test::runAdvancing;
using test_support::await;
using Fault = FakeCloudService::Fault;
using namespace std::chrono_literals;

namespace {

// The group id that card() puts on its cards; no test here pushes a group under it.
const QString kGroup = QStringLiteral("00000000000000000000000000000000");

// The front text follows from the id. The update time, in milliseconds since the epoch, can be set
// because the paging test needs many cards with one known time.
FlashCard card(const QString& id, qint64 updatedAt = 1'700'000'000'000) {
    return FlashCard({.id = id, .front = QStringLiteral("front ") + id, .back = QStringLiteral("back"), .groupId = kGroup,
                      .updatedAt = updatedAt});
}

// Pads the number to five digits, so that ids sort as text in number order: c00002 comes before
// c00010. All n cards get the same update time.
QList<FlashCard> cards(int n, const QString& prefix = QStringLiteral("c"), qint64 updatedAt = 1'700'000'000'000) {
    QList<FlashCard> out;
    for (int i = 0; i < n; ++i) out.append(card(QStringLiteral("%1%2").arg(prefix).arg(i, 5, 10, QLatin1Char('0')), updatedAt));
    return out;
}

ReviewLog reviewLog(const QString& id, const QString& cardId) {
    return ReviewLog({.id = id, .cardId = cardId, .rating = 2, .reviewedAt = 1'700'000'000'000, .intervalBefore = 0,
                      .intervalAfter = 1, .duration = 4, .isNewCard = true});
}

// A live group in the service's JSON form, with deleted_at as an explicit null. A double holds
// millisecond times of this size exactly, since they lie far below 2^53.
QJsonObject group(const QString& id, qint64 updatedAt = 1'700'000'000'000) {
    return {{"id", id}, {"name", QStringLiteral("Group ") + id}, {"deleted_at", QJsonValue::Null}, {"updated_at", double(updatedAt)}};
}

// A set, so the order of the answer does not matter. Duplicates fall together, and an item without
// the key adds an empty id, which makes an exact comparison fail instead of passing unseen.
QSet<QString> idsOf(const QJsonArray& items, const char* key = "id") {
    QSet<QString> out;
    for (const QJsonValue& item : items) out.insert(item.toObject().value(QLatin1String(key)).toString());
    return out;
}

class RemoteProviderTest : public ::testing::Test {
protected:
    QString user() const { return QString::number(uid); }
    // Compares the whole path, so asking for /v1/cards leaves out /v1/cards/batch and
    // /v1/cardsrecord. The entries are copies and stay usable after the log is cleared.
    QList<FakeCloudService::LoggedRequest> sentTo(const QString& path) const {
        QList<FakeCloudService::LoggedRequest> out;
        for (const auto& r : cloud.requestLog()) {
            if (r.path == path) out.append(r);
        }
        return out;
    }
    // The number of objects in each JSON body sent to path (for `ids` objects, the ids).
    QList<qsizetype> bodySizes(const QString& path) const {
        QList<qsizetype> out;
        for (const auto& r : sentTo(path)) {
            const QJsonDocument doc = QJsonDocument::fromJson(r.body);
            // A body that is neither an array nor an object with ids counts as 0, so the list
            // still has one entry for each request.
            out.append(doc.isArray() ? doc.array().size() : doc.object().value("ids").toArray().size());
        }
        return out;
    }
    // Queues one canned answer for a path. `after` lets that many matching requests through first:
    // with after = 1 the first is served as usual and the second gets the answer.
    void answerOnce(const QString& path, int status, const QByteArray& body, int after = 0) {
        Fault f = Fault::answer(status, body);
        f.pathPrefix = path;
        f.after = after;
        cloud.addFault(f);
    }
    // One page of the card pull. Two nullopts ask for the first page; to read on, pass the id and
    // the update time of the last card already read.
    QList<QJsonObject> page(std::optional<QString> lastId, std::optional<QDateTime> since) {
        return await(RemoteProvider::fetchCardsSince(lastId, since, user()));
    }

    // Must stay above cloud and uid: members are initialised in the order of declaration, and both
    // of those read from it.
    cloud_test::SignedInCloud signedIn{500ms};
    FakeCloudService& cloud = signedIn.cloud;
    qint64 uid = signedIn.uid;
};

}  // namespace

TEST_F(RemoteProviderTest, AppendLogsSendsChunksOf500AndReadsTheAcceptedIds) {
    // The logs below all name card k, so it is pushed before them.
    await(RemoteProvider::upsertCards({card("k")}, user()));
    QList<ReviewLog> logs;
    for (int i = 0; i < 1201; ++i) logs.append(reviewLog(QStringLiteral("l%1").arg(i), "k"));
    const QSet<QString> accepted = await(RemoteProvider::appendLogs(logs, user()));
    // 1201 logs make 500 + 500 + 201. The returned set joins the ids of all three answers, so its
    // size shows that no chunk's answer was lost.
    EXPECT_EQ(bodySizes("/v1/cardsrecord"), (QList<qsizetype>{500, 500, 201}));
    EXPECT_EQ(accepted.size(), 1201);
    EXPECT_EQ(cloud.logs(uid).size(), 1201);

    // An answer to the logs x and y, and the ids that appendLogs must then report. Ids come from
    // the answer as they stand and are not matched with what was sent: the fourth row gives a and
    // b, while its null and its empty text drop out.
    struct Row {
        QByteArray answer;
        QSet<QString> accepted;
    };
    const QList<ReviewLog> two{reviewLog("x", "k"), reviewLog("y", "k")};
    const Row rows[] = {
        {"[{}]", {"x", "y"}},                                    // no key at all: every log
        {R"([{"accepted":"x"}])", {"x", "y"}},                  // not an array: skipped
        {R"([{"accepted":[]}])", {}},                           // an empty list: none
        {R"([{"accepted":["a",null,""]},{"accepted":["b"]}])", {"a", "b"}},
        {R"({"accepted":[7]})", {"7"}},                         // one object, a number as text
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer.constData());
        answerOnce("/v1/cardsrecord", 200, row.answer);
        EXPECT_EQ(await(RemoteProvider::appendLogs(two, user())), row.accepted);
    }
    cloud.clearLog();
    EXPECT_TRUE(await(RemoteProvider::appendLogs({}, user())).isEmpty());
    EXPECT_TRUE(cloud.requestLog().isEmpty());
}

// Card ids travel in JSON bodies of at most 60, while groups take one request each with the id in
// the query. Requests go out in order and a refusal ends the call, so what was sent before it has
// already been applied and the rest is never sent.
TEST_F(RemoteProviderTest, DeletionsGoInChunksAndStopAtTheFirstRefusal) {
    QStringList ids;
    for (int i = 0; i < 125; ++i) ids.append(QStringLiteral("d%1").arg(i));
    await(RemoteProvider::upsertCards(cards(3, "d"), user()));
    await(RemoteProvider::deleteRemoteCards(ids));
    EXPECT_EQ(bodySizes("/v1/cards/batch"), (QList<qsizetype>{60, 60, 5}));
    for (const auto& r : sentTo("/v1/cards/batch")) EXPECT_EQ(r.header("content-type"), "application/json");

    cloud.clearLog();
    // The first chunk passes and the second is refused, so two requests are logged and the last 5
    // ids stay unsent.
    answerOnce("/v1/cards/batch", 403, R"({"error":"no"})", /*after=*/1);
    EXPECT_EQ(failureOf([&] { await(RemoteProvider::deleteRemoteCards(ids)); }), "Failed to delete cards: 403");
    EXPECT_EQ(bodySizes("/v1/cards/batch"), (QList<qsizetype>{60, 60}));

    // Cards the service does not know (404) are gone either way.
    cloud.clearLog();
    // The switch is not turned off again, so it also holds for the group deletions further down.
    cloud.switches().notFoundOnUnknownDelete = true;
    await(RemoteProvider::deleteRemoteCards(ids));
    EXPECT_EQ(bodySizes("/v1/cards/batch"), (QList<qsizetype>{60, 60, 5}));

    // Groups: one request each; a 404 goes on, a 500 ends it.
    const QStringList groups{"g1", "g2", "g3"};
    // g2 is not pushed, which makes it the unknown group in the middle. The tombstone of g3 then
    // shows that the loop went on past it.
    await(RemoteProvider::pushGroups({group("g1"), group("g3")}));
    cloud.clearLog();
    await(RemoteProvider::deleteRemoteGroups(groups));
    ASSERT_EQ(sentTo("/v1/groups").size(), 3);
    EXPECT_EQ(sentTo("/v1/groups").at(1).query, "id=g2");
    EXPECT_EQ(idsOf(cloud.groupTombstones(uid), "group_id"), (QSet<QString>{"g1", "g3"}));

    cloud.clearLog();
    // Now the second group is refused: the message names g2, and g3 is not asked for, hence two
    // requests instead of three.
    answerOnce("/v1/groups", 500, "{}", /*after=*/1);
    EXPECT_EQ(failureOf([&] { await(RemoteProvider::deleteRemoteGroups(groups)); }), "Failed to delete group g2: 500");
    EXPECT_EQ(sentTo("/v1/groups").size(), 2);
}

TEST_F(RemoteProviderTest, RequestShapes) {
    // X-Force on every chunk only when forced.
    const QList<FlashCard> sent = cards(501);
    // 501 cards are one more than a chunk holds, so each call makes two requests: pushes 0 and 1
    // are the forced ones, 2 and 3 the plain ones.
    await(RemoteProvider::upsertCards(sent, user(), /*force=*/true));
    await(RemoteProvider::upsertCards(sent, user()));
    const auto pushes = sentTo("/v1/cards");
    ASSERT_EQ(pushes.size(), 4);
    EXPECT_EQ(pushes.at(0).header("x-force"), "1");
    EXPECT_EQ(pushes.at(1).header("x-force"), "1");
    EXPECT_FALSE(pushes.at(2).header("x-force"));
    EXPECT_FALSE(pushes.at(3).header("x-force"));
    EXPECT_EQ(bodySizes("/v1/cards"), (QList<qsizetype>{500, 1, 500, 1}));
    // The body is the card's cloud form for this user.
    const QJsonObject first = QJsonDocument::fromJson(pushes.at(0).body).array().first().toObject();
    // Compared as compact text. QJsonObject keeps its keys sorted, so the order in which
    // toRemoteMap fills its map cannot matter.
    EXPECT_EQ(QJsonDocument(first).toJson(QJsonDocument::Compact),
              QJsonDocument(QJsonObject::fromVariantMap(sent.first().toRemoteMap(user()))).toJson(QJsonDocument::Compact));

    // List reads: owner and limit always, since and last id only when given.
    cloud.clearLog();
    page(std::nullopt, std::nullopt);
    page(QStringLiteral("c00007"), QDateTime::fromMSecsSinceEpoch(1234));
    await(RemoteProvider::fetchLogsSince(QDateTime::fromMSecsSinceEpoch(99), user()));
    await(RemoteProvider::fetchGroupsSince(std::nullopt, user()));
    await(RemoteProvider::fetchCardTombstones(std::nullopt, user()));
    await(RemoteProvider::fetchGroupTombstones(QDateTime::fromMSecsSinceEpoch(5), user()));
    await(RemoteProvider::listBackups());
    QStringList queries;
    for (const auto& r : cloud.requestLog()) queries.append(r.method + " " + r.path + "?" + r.query);
    const QString owner = "owner_id=" + user() + "&limit=500";
    // The query is compared as one text, so the order of the parameters counts too: owner_id,
    // limit, since, last_id. Times go out as milliseconds since the epoch. The backup list sends
    // no query, which leaves the bare question mark added above.
    EXPECT_EQ(queries, (QStringList{"GET /v1/cards?" + owner, "GET /v1/cards?" + owner + "&since=1234&last_id=c00007",
                                    "GET /v1/cardsrecord?" + owner + "&since=99", "GET /v1/groups?" + owner,
                                    "GET /v1/cardstomb?" + owner, "GET /v1/groupstomb?" + owner + "&since=5", "GET /v1/backups?"}));
    // Reads carry the session token but no content type, as they have no body.
    for (const auto& r : cloud.requestLog()) {
        EXPECT_EQ(r.header("authorization"), "Bearer " + AuthService::sessionToken()->toLatin1());
        EXPECT_FALSE(r.header("content-type"));
    }

    // Nothing sent for nothing to send.
    cloud.clearLog();
    EXPECT_TRUE(await(RemoteProvider::upsertCards({}, user())).isEmpty());
    await(RemoteProvider::pushGroups({}));
    await(RemoteProvider::deleteRemoteCards({}));
    await(RemoteProvider::deleteRemoteGroups({}));
    await(RemoteProvider::uploadBackup({}));
    EXPECT_TRUE(cloud.requestLog().isEmpty());
}

TEST_F(RemoteProviderTest, MediaPresenceAsksByChecksum) {
    cloud.putMedia(uid, "abc.png", "png bytes");
    cloud.putMedia(uid, "0a1b.jpg", "jpg bytes");
    // The checksum is the file name up to its first dot, once the folder or the media wrapper is
    // off: media/abc.def.png asks for abc. If nothing stands before the dot, as in .png, the file
    // is reported absent without a request.
    struct Row {
        QString name;
        std::optional<QString> checksum;  // none: nothing asked
        bool exists;
    };
    const Row rows[] = {
        {"media/abc.def.png", "abc", true},
        {"[media:image:0a1b.jpg]", "0a1b", true},
        {"media:0a1b.jpg", "0a1b", true},
        {"zzz.png", "zzz", false},
        {"a+b&c.png", "a%2Bb%26c", false},
        {".png", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        cloud.clearLog();
        EXPECT_EQ(await(RemoteProvider::mediaExists(row.name)), row.exists);
        if (!row.checksum) {
            EXPECT_TRUE(cloud.requestLog().isEmpty());
            continue;
        }
        ASSERT_EQ(cloud.requestLog().size(), 1);
        // The query is logged as it was sent, so a+b&c has to show up as a%2Bb%26c. A bare & would
        // end the value after b.
        EXPECT_EQ(cloud.requestLog().first().query, "checksum=" + *row.checksum);
    }
    // The text "yes" does not pass for true, and an empty list means that the file is absent.
    answerOnce("/v1/media/exists", 200, R"([{"exists":"yes"}])");
    EXPECT_FALSE(await(RemoteProvider::mediaExists("abc.png")));
    answerOnce("/v1/media/exists", 200, "[]");
    EXPECT_FALSE(await(RemoteProvider::mediaExists("abc.png")));
}

TEST_F(RemoteProviderTest, ServerClockAndSyncEpoch) {
    const qint64 newYear2030 = QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    cloud.setClock(newYear2030 + 1234);
    EXPECT_EQ(await(RemoteProvider::fetchServerTimeMs()), newYear2030 + 1234);
    // A fraction of a millisecond is cut off, not rounded: 5.9 gives 5.
    answerOnce("/v1/u/me", 200, R"({"server_time":5.9})");
    EXPECT_EQ(await(RemoteProvider::fetchServerTimeMs()), 5);
    // Without server_time the Date header (whole seconds) tells the time.
    for (const QByteArray& body : {QByteArray("{}"), QByteArray(R"({"server_time":"12"})"), QByteArray("not json")}) {
        SCOPED_TRACE(body.constData());
        answerOnce("/v1/u/me", 200, body);
        // The clock stands 1234 ms past the new year and the header drops the 234. A server_time
        // given as text, like "12", counts as missing and leads here as well.
        EXPECT_EQ(await(RemoteProvider::fetchServerTimeMs()), newYear2030 + 1000);
    }
    // The body has no server_time, so the time would have to come from the Date header, and with
    // this one the call must fail rather than return a time. Its message is left open: failureOf
    // gives "(no failure)" when nothing is thrown.
    Fault twoDates = Fault::answer(200, "{}");
    twoDates.pathPrefix = "/v1/u/me";
    twoDates.headers = {{"Date", "Wed, 02 Jan 2030 00:00:00 GMT"}};
    cloud.addFault(twoDates);
    EXPECT_NE(failureOf([] { await(RemoteProvider::fetchServerTimeMs()); }), "(no failure)");

    // Midnight on 1 January 2030 in GMT must come back exactly. A day that does not exist, an
    // unknown month name, an ISO date and an empty text give no value instead of a guess.
    EXPECT_EQ(RemoteProvider::parseHttpDate("Tue, 01 Jan 2030 00:00:00 GMT"), newYear2030);
    for (const QByteArray& bad : {QByteArray("Tue, 31 Feb 2030 00:00:00 GMT"), QByteArray("Tue, 01 Foo 2030 00:00:00 GMT"),
                                 QByteArray("2030-01-01T00:00:00Z"), QByteArray("")}) {
        EXPECT_FALSE(RemoteProvider::parseHttpDate(bad)) << bad.constData();
    }

    // The epoch: the fake's own, a real truncated, anything else 0; the update is an integer.
    cloud.clearLog();
    await(RemoteProvider::updateSyncEpoch(41));
    EXPECT_EQ(cloud.user(uid)->syncEpoch, 41);
    EXPECT_EQ(await(RemoteProvider::fetchSyncEpoch()), 41);
    // The log was cleared just before the update, so its first entry is the PUT. The number must
    // be written as 41, without a fraction.
    EXPECT_EQ(cloud.requestLog().first().body, R"({"sync_epoch":41})");
    struct Row {
        QByteArray body;
        qint64 epoch;
    };
    // Fractions are cut towards zero: -2.5 gives -2, where rounding down would give -3. An
    // unreadable answer gives 0 without a failure, so a caller cannot tell it from a real epoch of
    // 0.
    const Row rows[] = {{R"({"user":{"sync_epoch":3.9}})", 3}, {R"({"user":{"sync_epoch":-2.5}})", -2}, {R"({"user":null})", 0},
                        {R"({"user":{"sync_epoch":"7"}})", 0}, {R"({"user":{}})", 0}, {"[1]", 0}, {"", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body.constData());
        answerOnce("/v1/u/me", 200, row.body);
        EXPECT_EQ(await(RemoteProvider::fetchSyncEpoch()), row.epoch);
    }
}

// The pull's way through 1,200 cards that share one update time: (since, last id) pages.
TEST_F(RemoteProviderTest, CardsWithOneUpdateTimeReadBackPageByPage) {
    // The pages below are meant to be split by id alone, so the cards must come back with the one
    // update time they were pushed with.
    cloud.switches().keepClientUpdatedAt = true;
    await(RemoteProvider::upsertCards(cards(1200, "p", 1'750'000'000'000), user()));
    QSet<QString> seen;
    QList<qsizetype> sizes;
    std::optional<QString> lastId;
    std::optional<QDateTime> since;
    // The bound ends the test if the cursor ever stops moving on; three rounds are enough when it
    // works.
    for (int guard = 0; guard < 10; ++guard) {
        const QList<QJsonObject> items = page(lastId, since);
        sizes.append(items.size());
        for (const QJsonObject& item : items) seen.insert(FlashCard::fromRemoteMap(item.toVariantMap()).id());
        // A page that is not full is the last one. 1200 cards give 500, 500 and 200, so the third
        // page ends the loop; a total of exactly 1000 would take a third, empty page to find the
        // end.
        if (items.size() < RemoteProvider::kPageSize) break;
        const FlashCard last = FlashCard::fromRemoteMap(items.last().toVariantMap());
        // Id and time have to move on together. All cards share one time, so the time alone could
        // not tell the 500 already read from the 700 still to come.
        lastId = last.id();
        since = QDateTime::fromMSecsSinceEpoch(last.updatedAt());
    }
    EXPECT_EQ(sizes, (QList<qsizetype>{500, 500, 200}));
    // The pages add up to 1200 items, and 1200 different ids among them mean that none came twice
    // and none was left out.
    EXPECT_EQ(seen.size(), 1200);
}

TEST_F(RemoteProviderTest, BackupsAndStorageFigures) {
    QByteArray third("PK third");
    // The zero byte is appended because a QByteArray made from a literal ends at the first one.
    // This backup's size enters the storage sum below, so a body cut short at the zero would show
    // there.
    third.append('\0').append('\xff');
    const QList<QByteArray> zips{QByteArray("PK\x03\x04 first"), QByteArray(300, 'b'), third};
    for (const QByteArray& zip : zips) {
        await(RemoteProvider::uploadBackup(zip));
        cloud.advanceClock(1000);
    }
    EXPECT_EQ(sentTo("/v1/backup").first().header("content-type"), "application/zip");
    const QList<QJsonObject> listed = await(RemoteProvider::listBackups());
    ASSERT_EQ(listed.size(), 3);
    // The middle one of three is the second upload whether the list runs from old to new or from
    // new to old.
    const QString second = listed.at(1).value("path").toString();
    EXPECT_EQ(await(RemoteProvider::downloadBackup(second)), zips.at(1));
    await(RemoteProvider::deleteBackup(second));
    EXPECT_EQ(await(RemoteProvider::listBackups()).size(), 2);
    await(RemoteProvider::deleteBackup(second));  // gone already: no failure
    EXPECT_EQ(failureOf([&] { await(RemoteProvider::downloadBackup(second)); }), "Failed to download backup: 404");

    // The service's text is trimmed and put after the status. With an empty body the message ends
    // at the status, without a trailing colon.
    answerOnce("/v1/backup", 413, " too big \n");
    EXPECT_EQ(failureOf([] { await(RemoteProvider::uploadBackup("zip")); }), "Upload failed: 413: too big");
    answerOnce("/v1/backup", 500, "");
    EXPECT_EQ(failureOf([] { await(RemoteProvider::uploadBackup("zip")); }), "Upload failed: 500");
    answerOnce("/v1/backup", 403, "{}");
    EXPECT_EQ(failureOf([&] { await(RemoteProvider::deleteBackup(second)); }), "Failed to delete backup: 403");

    cloud.putMedia(uid, "m.png", QByteArray(40, 'm'));
    cloud.user(uid)->storageQuota = 5000;
    cloud.user(uid)->cardLimit = 300;
    await(RemoteProvider::upsertCards(cards(2), user()));
    const StorageSummary s = await(RemoteProvider::fetchStorageSummary());
    EXPECT_EQ(s.activeBytes, 40);
    EXPECT_EQ(s.mediaBytes, 40);
    // The second backup was deleted above, so the first and the third make up the sum.
    EXPECT_EQ(s.backupBytes, zips.at(0).size() + zips.at(2).size());
    EXPECT_EQ(s.quotaBytes, 5000);
    EXPECT_EQ(s.cardCount, 2);
    EXPECT_EQ(s.cardLimit, 300);
    // This reader is more lenient than the one for the sync epoch: the text "12" counts as 12,
    // where the epoch reads "7" as 0. The fraction of -1.7 is cut to -1.
    answerOnce("/v1/u/space", 200, R"({"card_count":"12","card_limit":-1.7})");
    const StorageSummary loose = await(RemoteProvider::fetchStorageSummary());
    EXPECT_EQ(loose.cardCount, 12);
    EXPECT_EQ(loose.cardLimit, -1);
    // Without a JSON object there are no figures to show, so the call fails instead of returning a
    // summary of zeros.
    for (const QByteArray& body : {QByteArray("[]"), QByteArray("nope"), QByteArray("")}) {
        answerOnce("/v1/u/space", 200, body);
        EXPECT_EQ(failureOf([] { await(RemoteProvider::fetchStorageSummary()); }), "Unexpected storage payload") << body.constData();
    }
}

// Ids from imports may hold any text; each one must reach the service as it is.
TEST_F(RemoteProviderTest, IdsWithReservedCharactersSurviveEveryRoute) {
    // Most of these hold characters with a meaning of their own in a URL. h%20i must keep its
    // percent sign: decoded once too often, it would come back as "h i".
    const QStringList odd{"a+b", "c&d=e", "f/g", "h%20i", "j k", "é", "#x?"};
    QList<FlashCard> oddCards;
    QList<QJsonObject> oddGroups;
    for (const QString& id : odd) {
        oddCards.append(card(id));
        oddGroups.append(group(id));
    }
    await(RemoteProvider::upsertCards(oddCards, user()));
    await(RemoteProvider::pushGroups(oddGroups));
    QSet<QString> found;
    for (const QJsonObject& item : page(std::nullopt, std::nullopt)) found.insert(item.value("id").toString());
    EXPECT_EQ(found, QSet<QString>(odd.begin(), odd.end()));
    // Paging on from an odd id reads on after it.
    const QList<QJsonObject> first = page(std::nullopt, std::nullopt);
    // The first card's own id and time serve as the cursor. That card is left out and the other
    // six follow; an id changed on its way into the query could start the page at the wrong place.
    const QList<QJsonObject> after = page(first.first().value("id").toString(),
                                          QDateTime::fromMSecsSinceEpoch(qint64(first.first().value("updated_at").toDouble())));
    EXPECT_EQ(after.size(), odd.size() - 1);

    await(RemoteProvider::deleteRemoteCards(odd));
    // Card ids went out in a JSON body, but a group id is part of the query, so this call puts the
    // encoding to the test.
    await(RemoteProvider::deleteRemoteGroups(odd));
    EXPECT_EQ(idsOf(cloud.cardTombstones(uid), "card_id"), QSet<QString>(odd.begin(), odd.end()));
    EXPECT_EQ(idsOf(cloud.groupTombstones(uid), "group_id"), QSet<QString>(odd.begin(), odd.end()));
    QSet<QString> tombs;
    for (const QJsonObject& t : await(RemoteProvider::fetchCardTombstones(std::nullopt, user()))) tombs.insert(t.value("card_id").toString());
    EXPECT_EQ(tombs, QSet<QString>(odd.begin(), odd.end()));
    // An owner id is a query value like any other.
    EXPECT_EQ(failureOf([] { await(RemoteProvider::fetchGroupsSince(std::nullopt, "1&owner_id=2")); }),
              R"(Request failed: 400: {"error":"owner_id does not match"})");
}

TEST_F(RemoteProviderTest, WipeAndRedundantMedia) {
    await(RemoteProvider::upsertCards(cards(3), user()));
    cloud.putMedia(uid, "m.png", "x");
    // Noted before the wipe, because a successful wipe raises the epoch by one.
    const qint64 epoch = cloud.user(uid)->syncEpoch;
    // A refused password must leave the data alone: the three cards are still there afterwards.
    EXPECT_EQ(failureOf([] { await(RemoteProvider::wipeUserData("wrong")); }), "Incorrect password");
    EXPECT_EQ(cloud.cards(uid).size(), 3);
    await(RemoteProvider::wipeUserData("pw-ann"));
    EXPECT_TRUE(cloud.cards(uid).isEmpty());
    EXPECT_EQ(await(RemoteProvider::fetchSyncEpoch()), epoch + 1);
    EXPECT_EQ(sentTo("/v1/u/wipe").last().body, R"({"password":"pw-ann"})");
    EXPECT_EQ(sentTo("/v1/u/wipe").last().header("content-type"), "application/json");

    struct Row {
        int status;
        QByteArray body;
        QString failure;
    };
    // The service's own error text is shown when the body has one. A body without it, or one that
    // is not JSON at all, falls back to the status.
    const Row rows[] = {{204, "", "(no failure)"}, {403, R"({"error":"Incorrect password"})", "Incorrect password"},
                        {500, "{}", "Wipe failed: 500"}, {502, "<html>bad gateway</html>", "Wipe failed: 502"}};
    for (const Row& row : rows) {
        answerOnce("/v1/u/wipe", row.status, row.body);
        EXPECT_EQ(failureOf([] { await(RemoteProvider::wipeUserData("pw-ann")); }), row.failure) << row.status;
    }

    // m.png was stored before the wipe with one byte, and no card refers to it, so one file and
    // one byte are cleared.
    const QJsonObject cleared = await(RemoteProvider::clearRedundantMedia());
    EXPECT_EQ(cleared.value("deleted_count").toInt(), 1);
    EXPECT_EQ(cleared.value("deleted_bytes").toInt(), 1);
    // An array is not the expected object, and it reads as an empty object, not as a failure.
    answerOnce("/v1/media", 200, "[1]");
    EXPECT_EQ(await(RemoteProvider::clearRedundantMedia()), QJsonObject());
}

// Every operation under the service's failures: its own text or a network error, within the
// time-out, retried only where the request style says so.
TEST_F(RemoteProviderTest, FailureModes) {
    // One operation with the request it makes and the way it fails. The method is needed beside
    // the path, since operations share paths: /v1/cards is both read and written, and /v1/u/me
    // serves three of them.
    struct Op {
        const char* name;
        QByteArray method;
        QString path;
        // Operations return different types; asValue turns each into a task of int, so that one
        // table can hold them all.
        std::function<QCoro::Task<int>()> run;
        // After a connection failure DataRetried waits 500 and then 1000 ms, BaseUrl 1000 ms
        // twice, and both make three attempts. DataOnce is sent once. An HTTP status ends the call
        // at the first answer in all three styles.
        enum Style { DataRetried, DataOnce, BaseUrl } style;
        QString statusText;  // %1: the status; empty: "Request failed: <status>: <body>"
    };
    const QString me = user();
    // The inner lambdas are coroutines and take the user id as a parameter, not as a capture.
    // Captures live in the lambda object, a temporary that is gone once the call returns, while
    // parameters are copied into the coroutine's frame and last as long as the task.
    const QList<Op> ops{
        {"upsertCards", "POST", "/v1/cards", [me] { return asValue([](QString u) -> QCoro::Task<void> { co_await RemoteProvider::upsertCards(cards(2), u); }(me)); }, Op::DataRetried, {}},
        {"fetchCardsSince", "GET", "/v1/cards", [me] { return asValue([](QString u) -> QCoro::Task<void> { co_await RemoteProvider::fetchCardsSince(std::nullopt, std::nullopt, u); }(me)); }, Op::DataRetried, {}},
        {"fetchLogsSince", "GET", "/v1/cardsrecord", [me] { return asValue([](QString u) -> QCoro::Task<void> { co_await RemoteProvider::fetchLogsSince(std::nullopt, u); }(me)); }, Op::DataRetried, {}},
        {"appendLogs", "POST", "/v1/cardsrecord", [me] { return asValue([](QString u) -> QCoro::Task<void> { co_await RemoteProvider::appendLogs({reviewLog("l", "c")}, u); }(me)); }, Op::DataRetried, {}},
        {"pushGroups", "POST", "/v1/groups", [] { return asValue(RemoteProvider::pushGroups({group("g")})); }, Op::DataRetried, {}},
        {"fetchGroupTombstones", "GET", "/v1/groupstomb", [me] { return asValue([](QString u) -> QCoro::Task<void> { co_await RemoteProvider::fetchGroupTombstones(std::nullopt, u); }(me)); }, Op::DataRetried, {}},
        {"mediaExists", "GET", "/v1/media/exists", [] { return asValue([]() -> QCoro::Task<void> { co_await RemoteProvider::mediaExists("abc.png"); }()); }, Op::DataRetried, {}},
        {"listBackups", "GET", "/v1/backups", [] { return asValue([]() -> QCoro::Task<void> { co_await RemoteProvider::listBackups(); }()); }, Op::DataRetried, {}},
        {"deleteRemoteCards", "DELETE", "/v1/cards/batch", [] { return asValue(RemoteProvider::deleteRemoteCards({"a"})); }, Op::DataOnce, "Failed to delete cards: %1"},
        {"deleteRemoteGroups", "DELETE", "/v1/groups", [] { return asValue(RemoteProvider::deleteRemoteGroups({"a"})); }, Op::DataOnce, "Failed to delete group a: %1"},
        {"uploadBackup", "POST", "/v1/backup", [] { return asValue(RemoteProvider::uploadBackup("zip")); }, Op::DataOnce, "Upload failed: %1: {\"error\":\"fault\"}"},
        {"downloadBackup", "GET", "/v1/backup", [] { return asValue([]() -> QCoro::Task<void> { co_await RemoteProvider::downloadBackup("p"); }()); }, Op::DataOnce, "Failed to download backup: %1"},
        {"deleteBackup", "DELETE", "/v1/backup", [] { return asValue(RemoteProvider::deleteBackup("p")); }, Op::DataOnce, "Failed to delete backup: %1"},
        {"wipeUserData", "POST", "/v1/u/wipe", [] { return asValue(RemoteProvider::wipeUserData("pw-ann")); }, Op::DataOnce, "fault"},
        {"fetchStorageSummary", "GET", "/v1/u/space", [] { return asValue([]() -> QCoro::Task<void> { co_await RemoteProvider::fetchStorageSummary(); }()); }, Op::BaseUrl, "HTTP status %1"},
        {"fetchServerTimeMs", "GET", "/v1/u/me", [] { return asValue([]() -> QCoro::Task<void> { co_await RemoteProvider::fetchServerTimeMs(); }()); }, Op::BaseUrl, "HTTP status %1"},
        {"fetchSyncEpoch", "GET", "/v1/u/me", [] { return asValue([]() -> QCoro::Task<void> { co_await RemoteProvider::fetchSyncEpoch(); }()); }, Op::BaseUrl, "HTTP status %1"},
        {"updateSyncEpoch", "PUT", "/v1/u/me", [] { return asValue(RemoteProvider::updateSyncEpoch(3)); }, Op::BaseUrl, "HTTP status %1"},
        {"clearRedundantMedia", "DELETE", "/v1/media", [] { return asValue([]() -> QCoro::Task<void> { co_await RemoteProvider::clearRedundantMedia(); }()); }, Op::BaseUrl, "HTTP status %1"},
    };
    ManualTimers timers;  // the waits between attempts pass at once
    for (const Op& op : ops) {
        for (const int status : {500, 401, 429}) {
            SCOPED_TRACE(QStringLiteral("%1 answered %2").arg(QLatin1String(op.name)).arg(status).toStdString());
            cloud.clearLog();
            // The -1 keeps the fault in place until clearFaults, so a second attempt would meet
            // the same answer and show in the count below.
            Fault f = Fault::answer(status, R"({"error":"fault"})", -1);
            f.method = op.method;
            f.pathPrefix = op.path;
            cloud.addFault(f);
            // An empty statusText stands for the common message with status and body. A text
            // without %1, like that of wipeUserData, is the service's own error and is used as it
            // is, because arg() would find no place to fill.
            const QString expected = op.statusText.isEmpty() ? QStringLiteral("Request failed: %1: {\"error\":\"fault\"}").arg(status)
                                     : op.statusText.contains("%1") ? op.statusText.arg(status)
                                                                    : op.statusText;
            EXPECT_EQ(failureOf([&] { runAdvancing(op.run(), timers); }), expected);
            // One request, although the fault would have answered more: an answer with a status is
            // final, even a 500 or a 429.
            EXPECT_EQ(sentTo(op.path).size(), 1);
            cloud.clearFaults();
        }
        for (const auto kind : {Fault::Kind::Drop, Fault::Kind::Hold}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(QLatin1String(op.name), kind == Fault::Kind::Drop ? "dropped" : "held").toStdString());
            cloud.clearLog();
            Fault f = Fault::of(kind, -1);
            f.method = op.method;
            f.pathPrefix = op.path;
            cloud.addFault(f);
            QList<qint64> waits;
            try {
                runAdvancing(op.run(), timers, &waits, 10000);
                ADD_FAILURE() << "no failure";
            } catch (const NetworkError& e) {
                // A dropped connection and a held request both have to end as a connection
                // failure. An exception of another type is not caught here and fails the test.
                EXPECT_TRUE(e.isConnectionFailure()) << errorText(e).toStdString();
            }
            const bool retried = op.style != Op::DataOnce;
            const qsizetype attempts = retried ? 3 : 1;
            // Qt itself sends once more when a kept-alive connection drops.
            EXPECT_GE(sentTo(op.path).size(), attempts);
            // Three attempts may thus show as 3 to 6 dropped requests, and one attempt as 1 or 2.
            // A held request is not sent again by Qt, so there the count must be exact.
            EXPECT_LE(sentTo(op.path).size(), kind == Fault::Kind::Drop ? 2 * attempts : attempts);
            // Three attempts have two pauses between them, and an operation sent once has none.
            const QList<qint64> expectedWaits = !retried ? QList<qint64>() : op.style == Op::BaseUrl ? QList<qint64>{1000, 1000} : QList<qint64>{500, 1000};
            EXPECT_EQ(waits, expectedWaits);
            cloud.clearFaults();
        }
    }
    // Signed out: nothing is sent.
    AuthService::setSessionToken(std::nullopt);
    // The faults are cleared and the token is gone, so the failure has to come from the check for
    // a token, before a request is made.
    cloud.clearLog();
    for (const Op& op : ops) {
        EXPECT_EQ(failureOf([&] { runAdvancing(op.run(), timers); }), "Missing access token") << op.name;
    }
    EXPECT_TRUE(cloud.requestLog().isEmpty());
}

// Answers no service should give: a clear failure or a defined value, never a crash.
TEST_F(RemoteProviderTest, HostileAnswers) {
    // Ten mebibytes that are not JSON: a big body must end in the same plain failure as a small
    // one.
    const QByteArray huge(10 * 1024 * 1024, 'x');
    struct Row {
        QByteArray body;
        QString failure;  // empty: a list of that many objects
        int objects;
    };
    // A single object counts as a list of one, and a bare number as an empty list. One element
    // that is not an object spoils the whole answer: the good card before the 2 is not returned on
    // its own.
    const Row rows[] = {
        {R"({"id":"1","reps":3.5,"updated_at":"12"})", {}, 1},
        {R"([{"id":"1"},2])", "The answer holds a list element that is not an object", 0},
        {R"([[{"id":"1"}]])", "The answer holds a list element that is not an object", 0},
        {"this is not json", "Invalid JSON in the answer", 0},
        {huge, "Invalid JSON in the answer", 0},
        {"42", {}, 0},
    };
    for (const Row& row : rows) {
        // The cut keeps the huge body out of the trace.
        SCOPED_TRACE(row.body.left(60).constData());
        answerOnce("/v1/cards", 200, row.body);
        try {
            const QList<QJsonObject> items = page(std::nullopt, std::nullopt);
            EXPECT_TRUE(row.failure.isEmpty());
            EXPECT_EQ(items.size(), row.objects);
            // The pull reads what came with its lenient reader.
            for (const QJsonObject& item : items) EXPECT_EQ(FlashCard::fromRemoteMap(item.toVariantMap()).id(), "1");
        } catch (const std::exception& e) {
            EXPECT_TRUE(errorText(e).startsWith(row.failure)) << errorText(e).toStdString();
            // Each text starts with the empty text, so the check above would also pass for a row
            // that expects a list. This one makes an unexpected failure count.
            EXPECT_FALSE(row.failure.isEmpty());
        }
    }
    // One object of numbers as texts is a page of one; the pull's reader refuses it clearly.
    answerOnce("/v1/cards", 200, R"({"id":"1","reps":"3","stability":"x"})");
    const QList<QJsonObject> texts = page(std::nullopt, std::nullopt);
    ASSERT_EQ(texts.size(), 1);
    // The page itself was read without complaint; the refusal comes from the card reader. Its
    // wording is left open, but it must say something.
    const QString refusal = failureOf([&] { FlashCard::fromRemoteMap(texts.first().toVariantMap()); });
    EXPECT_NE(refusal, "(no failure)");
    EXPECT_FALSE(refusal.isEmpty());

    // The same body has two outcomes: the epoch falls back to 0, while the storage figures have no
    // such default and fail.
    answerOnce("/v1/u/me", 200, huge);
    EXPECT_EQ(await(RemoteProvider::fetchSyncEpoch()), 0);
    answerOnce("/v1/u/space", 200, huge);
    EXPECT_EQ(failureOf([] { await(RemoteProvider::fetchStorageSummary()); }), "Unexpected storage payload");
    // The accepted key is there, so the rule that an answer without it accepts all logs does not
    // apply. None of these elements names l, and l must not be reported as accepted.
    answerOnce("/v1/cardsrecord", 200, R"([{"accepted":[{"a":1},[2],true,3.5]}])");
    const QSet<QString> accepted = await(RemoteProvider::appendLogs({reviewLog("l", "c")}, user()));
    EXPECT_FALSE(accepted.contains("l"));
}
