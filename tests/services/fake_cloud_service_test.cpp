/*
 * Drives a fake cloud service over real local connections and compares what comes back with what
 * the service holds. Most tests share a fixture that starts a service and gives it one user and a
 * token; its helpers build bodies and headers, send the request and return the reply. State is
 * then checked twice, through further requests and through the service's own accessors. The
 * service's clock is set by the tests, so stored times, code expiry and caps can be checked to the
 * millisecond. The listener and TLS tests start their own services with other options, and the
 * last test runs the service as a separate process.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTimer>

#include <functional>

#include "support/fake_cloud_service.h"
#include "support/http_client.h"

using test_support::HttpReply;
using test_support::RawHeaders;
using Fault = FakeCloudService::Fault;
using Header = QPair<QByteArray, QByteArray>;

namespace {

// A JSON document holds a list or an object at its top, so every value that is not a list goes
// through toObject(). A bare number or text would therefore be sent as "{}".
QByteArray compact(const QJsonValue& v) {
    return v.isArray() ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact) : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
}

// A body that does not parse gives an empty object here, and toArray() on that gives an empty
// list. A broken answer thus shows up as a wrong size or an undefined element in the caller's
// check, not as a crash.
QJsonValue parsed(const HttpReply& r) {
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// Gives an empty text when the body has no "error" text, so a comparison with an expected reason
// fails plainly and the isEmpty() check in the strict-input test means something.
QString errorOf(const HttpReply& r) { return r.json().value(QStringLiteral("error")).toString(); }

// A multipart/form-data body as a client library writes it.
QByteArray multipart(const QList<std::tuple<QByteArray, QByteArray, QByteArray>>& parts, QByteArray* contentType) {
    // The boundary is fixed, so no part's bytes may contain it, or the body would be split in the
    // wrong place. The same text has to reach the Content-Type header, which is why the caller
    // gets it back through contentType.
    const QByteArray boundary = "----fakecloudboundary";
    QByteArray body;
    for (const auto& [name, fileName, bytes] : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        // An empty file name marks a plain form field, and only file parts carry a filename
        // attribute. In {"filename", {}, "ab12.jpg"} the last item is thus the field's value, not
        // a file's content.
        if (!fileName.isEmpty()) body += "; filename=\"" + fileName + "\"";
        // The blank line ends the part's headers. The line break after the bytes belongs to the
        // next delimiter and not to the content, so "JPEGBYTES" arrives as 9 bytes, a figure the
        // storage check relies on.
        body += "\r\n\r\n" + bytes + "\r\n";
    }
    // The two dashes after the boundary mark the end of the whole form; without them a reader
    // would expect another part.
    body += "--" + boundary + "--\r\n";
    *contentType = "multipart/form-data; boundary=" + boundary;
    return body;
}

// GoogleTest builds a new fixture for each test, so every test begins with its own service, user
// and token, and faults, switches or clock settings never carry over to the next one.
class FakeCloudTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // service that did not start.
        ASSERT_TRUE(cloud.start());
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"), QStringLiteral("Ann"));
        // The token is issued by the service object directly, so tests that are not about signing
        // in do not depend on the sign-in endpoint.
        token = cloud.issueToken(uid);
    }

    RawHeaders auth(const QString& t) const { return {{"Authorization", "Bearer " + t.toLatin1()}}; }
    // Sends just the headers it is given and adds no authorisation, which lets tests call as a
    // stranger, with a malformed header or without a content type. The other request helpers build
    // on it.
    HttpReply raw(const QByteArray& method, const QString& path, const QByteArray& body = {}, RawHeaders headers = {}) {
        return test_support::httpRequest(cloud.port(), method, path, body, headers);
    }
    HttpReply get(const QString& path) { return raw("GET", path, {}, auth(token)); }
    // An empty `as` means the fixture's token, read at the time of the call. A test that gets a
    // new token can assign it to the member, and later get() and send() calls use it.
    HttpReply send(const QByteArray& method, const QString& path, const QJsonValue& body, const QString& as = {}) {
        RawHeaders headers = auth(as.isEmpty() ? token : as);
        headers.append(Header{"Content-Type", "application/json"});
        return raw(method, path, compact(body), headers);
    }
    // The content type has to be the one multipart() wrote, as it names the boundary. The profile
    // form goes out as PUT and every other path as POST, so a new form endpoint with another
    // method needs a change here.
    HttpReply sendForm(const QString& path, const QList<std::tuple<QByteArray, QByteArray, QByteArray>>& parts) {
        QByteArray type;
        const QByteArray body = multipart(parts, &type);
        RawHeaders headers = auth(token);
        headers.append(Header{"Content-Type", type});
        return raw(path == QLatin1String("/v1/u/me") ? "PUT" : "POST", path, body, headers);
    }

    // A full card that the service accepts; tests for refusals start from it and spoil one key.
    // The owner is the fixture's user, written as text, whatever token the card is later sent
    // with. Times are milliseconds since 1970, far below 2^53, so a JSON double holds them
    // exactly.
    QJsonObject card(const QString& id, const QString& front = QStringLiteral("front"), qint64 updatedAt = 1700000000000) const {
        return {{"id", id},
                {"user_id", QString::number(uid)},
                {"front", front},
                {"back", "back"},
                {"group_id", QString(32, QLatin1Char('0'))},
                {"reps", 1},
                {"stability", 2.5},
                {"difficulty", 5.0},
                {"elapsed_days", 0},
                {"scheduled_days", 1},
                {"lapses", 0},
                {"state", 2},
                {"next_review", 1700086400000.0},
                {"created_at", 1699990000000.0},
                {"updated_at", static_cast<double>(updatedAt)},
                {"last_review", QJsonValue::Null},
                {"deleted_at", QJsonValue::Null}};
    }
    // A full review log for one card. Its duration of 7 is the figure the substatus step expects
    // back as the total, so changing it here changes that expectation too.
    QJsonObject log(const QString& id, const QString& cardId) const {
        return {{"id", id},          {"card_id", cardId},       {"rating", 2},    {"reviewed_at", 1700000000000.0},
                {"interval_before", 0}, {"interval_after", 1}, {"state", 1},     {"duration", 7},
                {"is_new_card", 1},  {"user_id", QString::number(uid)}, {"updated_at", 1700000000000.0}};
    }
    // Sends in batches of 500, the largest the service takes: 1200 cards go out as 500, 500 and
    // 200. Ids are padded to five digits, as in "card-00042", so that their order as text equals
    // their order as numbers. A failed assertion here leaves this helper alone; the calling test
    // goes on.
    void pushCards(int count, const QString& prefix) {
        for (int start = 0; start < count; start += 500) {
            QJsonArray batch;
            for (int i = start; i < std::min(count, start + 500); ++i) batch.append(card(QStringLiteral("%1%2").arg(prefix).arg(i, 5, 10, QLatin1Char('0'))));
            ASSERT_EQ(send("POST", QStringLiteral("/v1/cards"), batch).status, 200);
        }
    }
    QString owner() const { return QString::number(uid); }

    FakeCloudService cloud;
    qint64 uid = 0;
    QString token;
};

}  // namespace

// Every data endpoint answers the bodies the program sends with the shapes it reads.
TEST_F(FakeCloudTest, DataEndpointsSpeakTheApi) {
    // 1800000000000 is 2027-01-15 08:00:00 UTC. The clock is not moved during this test, so each
    // time the service stamps is this one, and the backup's name and dates can be written out in
    // the expectations.
    cloud.setClock(1800000000000);
    const QString o = owner();
    // One request with its expected status. The call is a function, so building the table sends
    // nothing; requests go out one by one in the loop. A null check means that only the status and
    // the Date header are tested.
    struct Step {
        const char* name;
        std::function<HttpReply()> call;
        int status;
        std::function<void(const HttpReply&)> check;
    };
    // The order matters, since steps use what earlier ones stored. The logs need card c1, the
    // tombstones need the deletion before them, and clearing media needs both the redundant mark
    // and c1 still alive, whose front names ab12.jpg.
    const Step steps[] = {
        {"push cards", [&] { return send("POST", "/v1/cards", QJsonArray{card("c1", "[media:image:ab12.jpg]"), card("c2")}); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(r.body, "[]"); }},
        {"read cards: owner_id, updated_at of storing", [&] { return get("/v1/cards?owner_id=" + o + "&limit=500"); }, 200,
         [&](const HttpReply& r) {
             // The card was sent with updated_at 1700000000000 and reads back with the service's
             // clock, while created_at keeps the client's value. The owner is sent as user_id and
             // read as owner_id.
             const QJsonArray a = parsed(r).toArray();
             ASSERT_EQ(a.size(), 2);
             EXPECT_EQ(a[0]["owner_id"].toString(), o);
             EXPECT_FALSE(a[0].toObject().contains("user_id"));
             EXPECT_EQ(a[0]["updated_at"].toDouble(), 1800000000000.0);
             EXPECT_EQ(a[0]["created_at"].toDouble(), 1699990000000.0);
         }},
        {"push groups", [&] {
             // The group is sent with updated_at 1, yet the next step finds it with
             // since=1800000000000. That works only because the service stores its own time in
             // place of the client's.
             return send("POST", "/v1/groups", QJsonArray{QJsonObject{{"id", QString(32, 'a')}, {"name", "Verbs"}, {"deleted_at", QJsonValue::Null}, {"updated_at", 1.0}}});
         }, 200, nullptr},
        {"read groups", [&] { return get("/v1/groups?owner_id=" + o + "&limit=500&since=1800000000000"); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(parsed(r).toArray().at(0)["name"].toString(), "Verbs"); }},
        {"push logs: accepted ids", [&] { return send("POST", "/v1/cardsrecord", QJsonArray{log("l1", "c1"), log("l2", "unknown-card")}); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(parsed(r).toArray(), (QJsonArray{QJsonObject{{"accepted", QJsonArray{"l1"}}}})); }},
        {"push logs again: accepted unchanged", [&] { return send("POST", "/v1/cardsrecord", QJsonArray{log("l1", "c1")}); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(parsed(r).toArray().at(0)["accepted"].toArray(), QJsonArray{"l1"}); }},
        {"read logs: owner_id, review_at, server_created_at", [&] { return get("/v1/cardsrecord?owner_id=" + o + "&limit=500"); }, 200,
         [&](const HttpReply& r) {
             // One log is left after three were pushed: l2 named an unknown card and was not
             // accepted, and the second push of l1 was accepted without adding a second copy.
             const QJsonArray a = parsed(r).toArray();
             ASSERT_EQ(a.size(), 1);
             EXPECT_EQ(a[0]["owner_id"].toString(), o);
             EXPECT_EQ(a[0]["review_at"].toDouble(), 1700000000000.0);
             EXPECT_EQ(a[0]["server_created_at"].toDouble(), 1800000000000.0);
         }},
        {"substatus sums stored logs", [&] { return get("/v1/u/substatus"); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(r.json(), (QJsonObject{{"totalduration", 7}, {"totalreviews", 1}})); }},
        {"delete cards", [&] { return send("DELETE", "/v1/cards/batch", QJsonObject{{"ids", QJsonArray{"c2", "never-stored"}}}); }, 200, nullptr},
        {"card tombstones", [&] { return get("/v1/cardstomb?owner_id=" + o + "&limit=500&since=0"); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(parsed(r).toArray(), (QJsonArray{QJsonObject{{"card_id", "c2"}, {"deleted_at", 1800000000000.0}}})); }},
        {"deleted cards are still read", [&] { return get("/v1/cards?owner_id=" + o + "&limit=500&since=1800000000000"); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(parsed(r).toArray().at(1)["deleted_at"].toDouble(), 1800000000000.0); }},
        {"delete group", [&] { return raw("DELETE", "/v1/groups?id=" + QString(32, 'a'), {}, auth(token)); }, 200, nullptr},
        {"group tombstones", [&] { return get("/v1/groupstomb?owner_id=" + o + "&limit=500"); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(parsed(r).toArray().at(0)["group_id"].toString(), QString(32, 'a')); }},
        {"upload media", [&] { return sendForm("/v1/media", {{"file", "ab12.jpg", "JPEGBYTES"}, {"filename", {}, "ab12.jpg"}}); }, 200, nullptr},
        {"media exists by checksum", [&] { return get("/v1/media/exists?checksum=ab12"); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(parsed(r).toArray(), (QJsonArray{QJsonObject{{"exists", true}}})); }},
        {"download media", [&] { return get("/v1/media/download/ab12.jpg"); }, 200, [](const HttpReply& r) { EXPECT_EQ(r.body, "JPEGBYTES"); }},
        {"mark redundant", [&] { return send("PATCH", "/v1/media", QJsonObject{{"ids", QJsonArray{"ab12.jpg"}}}); }, 200, nullptr},
        {"a redundant file does not exist", [&] { return get("/v1/media/exists?checksum=ab12"); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(parsed(r).toArray().at(0)["exists"], false); }},
        {"clearing keeps a file a live card names", [&] { return raw("DELETE", "/v1/media", {}, auth(token)); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(r.json(), (QJsonObject{{"deleted_count", 0}, {"deleted_bytes", 0}})); }},
        {"storage figures", [&] { return get("/v1/u/space"); }, 200,
         [](const HttpReply& r) {
             // The 9 bytes are those of "JPEGBYTES", now marked redundant but not removed. The
             // card count is 1 because c2 was deleted and only c1 is live. No card limit was set
             // for this user, which reads as -1.
             EXPECT_EQ(r.json().value("redundant_bytes").toInt(), 9);
             EXPECT_EQ(r.json().value("card_count").toInt(), 1);
             EXPECT_EQ(r.json().value("card_limit").toInt(), -1);
         }},
        {"upload backup", [&] { return raw("POST", "/v1/backup", "PK\x03\x04zip", auth(token) + RawHeaders{{"Content-Type", "application/zip"}}); }, 200, nullptr},
        {"list backups", [&] { return raw("GET", "/v1/backups", {}, auth(token)); }, 200,
         [&](const HttpReply& r) {
             // Path, name and creation time all come from the clock set at the top. The size is 7:
             // P, K, two bytes written as escapes, then z, i and p. The second escape ends before
             // the z, which is not a hex digit.
             const QJsonObject b = parsed(r).toArray().at(0).toObject();
             EXPECT_EQ(b["path"].toString(), QStringLiteral("backups/%1/20270115T080000Z.zip").arg(uid));
             EXPECT_EQ(b["display_name"].toString(), "20270115T080000Z.zip");
             EXPECT_EQ(b["size"].toInt(), 7);
             EXPECT_EQ(b["created_at"].toString(), "2027-01-15T08:00:00Z");
         }},
        {"download backup", [&] { return get(QStringLiteral("/v1/backup?path=backups/%1/20270115T080000Z.zip").arg(uid)); }, 200,
         [](const HttpReply& r) { EXPECT_EQ(r.body, QByteArray("PK\x03\x04zip")); }},
        {"another user's backup is not found", [&] { return get("/v1/backup?path=backups/9/20270115T080000Z.zip"); }, 404, nullptr},
        {"delete backup", [&] { return raw("DELETE", QStringLiteral("/v1/backup?path=backups/%1/20270115T080000Z.zip").arg(uid), {}, auth(token)); }, 200, nullptr},
        {"daily statistics", [&] {
             // These figures are used again after the loop, where the ranking files for this day
             // and its month are read: 3 reviews under the nickname "ann" and a duration of 12.
             return send("POST", "/v1/u/dailystat", QJsonObject{{"nickname", "ann"}, {"dailyCardsRecordDeltas", QJsonArray{QJsonObject{{"date", "2027-01-15"}, {"newcards", 1}, {"recall", 2}, {"reviews", 3}, {"duration", 12}}}}});
         }, 200, nullptr},
        {"mcp hints", [&] { return get("/v1/u/mcphints"); }, 200, [](const HttpReply& r) { EXPECT_EQ(r.json().value("hints").toObject()["search"].toString(), "Use tags"); }},
        {"notifications", [&] { return get("/v1/notifications"); }, 200, [](const HttpReply& r) { EXPECT_EQ(parsed(r).toArray().at(0)["id"].toInt(), 7); }},
    };
    // Setting these after the table is early enough, because no step runs before the loop below.
    cloud.setMcpHints({{"search", "Use tags"}});
    cloud.addNotification({{"id", 7}, {"title", "Hello"}, {"body", "News"}, {"scheduled", 1800000000000.0}});
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const HttpReply r = step.call();
        // A wrong status is recorded without ending the test, so later steps still run; a failure
        // early in the table can therefore cause more further down. The body is printed to show
        // the service's own reason.
        EXPECT_EQ(r.status, step.status) << r.body.toStdString();
        EXPECT_TRUE(r.hasHeader("Date"));
        if (step.check) step.check(r);
    }
    // The ranking file comes from the daily statistics, without authorisation.
    const HttpReply day = raw("GET", "/r/d2027-01-15.json");
    // The checks below read into the rankings, so the test ends here when the file was not served.
    ASSERT_EQ(day.status, 200);
    const QJsonObject first = day.json().value("rankings").toObject()["reviews"].toArray().at(0).toObject();
    EXPECT_EQ(first["user_id"].toInteger(), uid);
    EXPECT_EQ(first["nickname"].toString(), "ann");
    EXPECT_EQ(first["avatar_url"].toString(), "");
    // Only one day was reported in January 2027, so the month's duration equals that day's 12. A
    // day with no statistics has no file and answers 404.
    EXPECT_EQ(raw("GET", "/r/m2027-01.json").json().value("rankings").toObject()["duration"].toArray().at(0)["duration"].toInt(), 12);
    EXPECT_EQ(raw("GET", "/r/d2027-01-16.json").status, 404);
    // A file set by hand is served byte for byte, so a test can supply ranking content of any
    // shape without reporting statistics first.
    cloud.setRankingFile(QStringLiteral("y2027.json"), "{\"raw\":true}");
    EXPECT_EQ(raw("GET", "/r/y2027.json").body, "{\"raw\":true}");
}

// The account resource: the profile form replaces the profile and moves updated_at; JSON
// writes merge settings member by member and store the epoch.
TEST_F(FakeCloudTest, AccountResourceReadsAndWrites) {
    cloud.setClock(1800000000000);
    HttpReply me = get("/v1/u/me");
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.json().value("success"), true);
    EXPECT_EQ(me.json().value("server_time").toDouble(), 1800000000000.0);
    EXPECT_EQ(me.json().value("user")["id"].toInteger(), uid);
    EXPECT_EQ(me.json().value("user")["nickname"].toString(), "Ann");
    EXPECT_EQ(me.json().value("user")["sync_epoch"].toInt(), 0);

    // Moving the clock makes the form's write visible: updated_at has to become 1800000005000,
    // which differs from the time the test began with.
    cloud.advanceClock(5000);
    // 204800 bytes is 200 times 1024, the largest avatar accepted here; the same form with one
    // byte more is answered with 413 below. The nickname is left out on purpose, to show that the
    // form replaces the whole profile.
    const HttpReply form = sendForm("/v1/u/me", {{"language", {}, "pt"}, {"timezone", {}, "UTC-3"}, {"avatar", "avatar.jpg", QByteArray(204800, 'j')}});
    ASSERT_EQ(form.status, 200) << form.body.toStdString();
    EXPECT_EQ(form.json().value("updated_at").toDouble(), 1800000005000.0);
    me = get("/v1/u/me");
    EXPECT_TRUE(me.json().value("user")["nickname"].isNull()) << "absent nickname = none";
    EXPECT_EQ(me.json().value("user")["language"].toString(), "pt");
    EXPECT_EQ(me.json().value("updated_at").toDouble(), 1800000005000.0);
    EXPECT_EQ(raw("GET", QStringLiteral("/a/%1").arg(uid)).body.size(), 204800);
    EXPECT_EQ(raw("GET", "/a/999").status, 404);
    EXPECT_EQ(sendForm("/v1/u/me", {{"avatar", "avatar.jpg", QByteArray(204801, 'j')}}).status, 413);

    // The clock now stands at 1800000010000. If a JSON write touched updated_at, the later check
    // for 1800000005000 would fail; without this step the two cases would look the same.
    cloud.advanceClock(5000);
    ASSERT_EQ(send("PUT", "/v1/u/me", QJsonObject{{"settings_ui", "{\"locale\":\"pt\",\"colorful_mode\":true}"}, {"sync_epoch", 4}}).status, 200);
    // settings_ui is text that itself holds JSON. This second write names only the locale, so
    // colorful_mode must survive from the first, and sync_epoch, which is absent here, must stay
    // 4.
    ASSERT_EQ(send("PUT", "/v1/u/me", QJsonObject{{"settings_ui", "{\"locale\":\"de\"}"}, {"language", "de"}}).status, 200);
    me = get("/v1/u/me");
    // The text is parsed before it is compared, so the order of the members in it does not matter.
    EXPECT_EQ(QJsonDocument::fromJson(me.json().value("user")["settings_ui"].toString().toUtf8()).object(),
              (QJsonObject{{"locale", "de"}, {"colorful_mode", true}}));
    EXPECT_EQ(me.json().value("user")["sync_epoch"].toInt(), 4);
    EXPECT_EQ(me.json().value("updated_at").toDouble(), 1800000005000.0) << "JSON writes leave updated_at";
    // The epoch has to be a whole number, and a settings text has to hold an object: "[]" is valid
    // JSON but has no members to merge.
    EXPECT_EQ(send("PUT", "/v1/u/me", QJsonObject{{"sync_epoch", 1.5}}).status, 400);
    EXPECT_EQ(send("PUT", "/v1/u/me", QJsonObject{{"settings_fsrs", "[]"}}).status, 400);

    // The wipe: a wrong password is refused; then the epoch moves and card data goes.
    pushCards(3, QStringLiteral("w"));
    // The file is put straight into the service. After the wipe it is still listed while the cards
    // are gone, so the wipe covers card data and does not drop stored files.
    cloud.putMedia(uid, QStringLiteral("f00d.png"), "png");
    const HttpReply wrong = send("POST", "/v1/u/wipe", QJsonObject{{"password", "nope"}});
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(errorOf(wrong), "Incorrect password");
    ASSERT_EQ(send("POST", "/v1/u/wipe", QJsonObject{{"password", "pw-ann"}}).status, 200);
    // The epoch was set to 4 above, and the wipe raises it by one. The refused attempt did not
    // move it, or this would read 6.
    EXPECT_EQ(get("/v1/u/me").json().value("user")["sync_epoch"].toInt(), 5);
    EXPECT_TRUE(cloud.cards(uid).isEmpty());
    EXPECT_EQ(cloud.mediaNames(uid, true), QStringList{"f00d.png"});
}

// Malformed input is refused with a clear error and changes nothing.
TEST_F(FakeCloudTest, StrictInputIsRefused) {
    // Each bad item differs from a valid one in a single point, so the refusal can be put down to
    // that point. A new row should keep to this, or it may pass for another reason.
    QJsonObject missing = card("m");
    missing.remove("lapses");
    QJsonObject wrongKind = card("k");
    wrongKind["reps"] = "1";
    QJsonObject realCount = card("r");
    realCount["state"] = 1.5;
    QJsonObject otherOwner = card("o");
    otherOwner["user_id"] = "9";
    QJsonArray tooMany;
    // Both lists are one item over what the service takes. 500 cards a push are accepted in
    // pushCards(), and 60 ids a deletion in the tombstone test.
    for (int i = 0; i < 501; ++i) tooMany.append(card(QString::number(i)));
    QJsonArray manyIds;
    for (int i = 0; i < 61; ++i) manyIds.append(QString::number(i));
    QJsonObject badLog = log("l", "c");
    badLog.remove("duration");
    // A request and the status it must get. An empty contentType means that no such header is sent
    // at all, which is the case the first row tests.
    struct Row {
        const char* name;
        QByteArray method;
        QString path;
        QByteArray body;
        QByteArray contentType;
        int status;
    };
    // Percent-encoded names test the decoded text: "a%2Fb.jpg" travels as one path segment but
    // decodes to a name with a slash. The owner 9 is not the fixture's user, so reading with the
    // user's own token but another owner_id is a bad request.
    const Row rows[] = {
        {"no content type", "POST", "/v1/cards", compact(QJsonArray{card("a")}), "", 415},
        {"text content type", "POST", "/v1/cards", compact(QJsonArray{card("a")}), "text/plain", 415},
        {"not JSON", "POST", "/v1/cards", "[{", "application/json", 400},
        {"an object, not a list", "POST", "/v1/cards", compact(card("a")), "application/json", 400},
        {"missing key", "POST", "/v1/cards", compact(QJsonArray{missing}), "application/json", 400},
        {"text count", "POST", "/v1/cards", compact(QJsonArray{wrongKind}), "application/json", 400},
        {"real state", "POST", "/v1/cards", compact(QJsonArray{realCount}), "application/json", 400},
        {"another owner", "POST", "/v1/cards", compact(QJsonArray{otherOwner}), "application/json", 400},
        {"501 cards", "POST", "/v1/cards", compact(tooMany), "application/json", 400},
        {"61 ids", "DELETE", "/v1/cards/batch", compact(QJsonObject{{"ids", manyIds}}), "application/json", 400},
        {"log missing a key", "POST", "/v1/cardsrecord", compact(QJsonArray{badLog}), "application/json", 400},
        {"read for another owner", "GET", "/v1/cards?owner_id=9&limit=500", {}, "", 400},
        {"since not a number", "GET", "/v1/cards?owner_id=" + owner() + "&since=yesterday", {}, "", 400},
        {"media name with a slash", "GET", "/v1/media/download/a%2Fb.jpg", {}, "", 400},
        {"media name with NUL", "GET", "/v1/media/download/a%00.jpg", {}, "", 400},
        {"media name with a backslash", "GET", "/v1/media/download/a%5Cb.jpg", {}, "", 400},
        {"media name of 256 bytes", "GET", "/v1/media/download/" + QString(256, 'x'), {}, "", 400},
        {"unknown path", "GET", "/v1/nothing", {}, "", 404},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawHeaders headers = auth(token);
        if (!row.contentType.isEmpty()) headers.append(Header{"Content-Type", row.contentType});
        const HttpReply r = raw(row.method, row.path, row.body, headers);
        EXPECT_EQ(r.status, row.status) << r.body.toStdString();
        if (r.status >= 400) EXPECT_FALSE(errorOf(r).isEmpty());
    }
    // Checked once after all rows: a row that stored even one card or log before it was refused
    // would show here.
    EXPECT_TRUE(cloud.cards(uid).isEmpty());
    EXPECT_TRUE(cloud.logs(uid).isEmpty());
    // Dot segments as sent (the network library would resolve them first).
    for (const char* dots : {"/v1/media/%2E%2E", "/v1/media/.", "/v1/media/download/%2e"}) {
        // curl also tidies dot segments unless told not to, hence --path-as-is. Without it the
        // service would get a different path, and the check would no longer be about these names.
        const HttpReply r = test_support::curlRequest(cloud.port(), QString::fromLatin1(dots),
                                                      {"--path-as-is", "-X", "DELETE", "-H", "Authorization: Bearer " + token});
        EXPECT_EQ(r.status, 400) << dots;
    }

    // A name kept exactly, and "+" in a query read as a blank.
    cloud.putMedia(uid, QStringLiteral("a b+c.jpg"), "x");
    // In a path, %20 stands for the blank and %2B for a plus sign that belongs to the name. The
    // exists check further down takes the name without its extension, so "d+e" has to match "d
    // e.png".
    EXPECT_EQ(get("/v1/media/download/a%20b%2Bc.jpg").body, "x");
    cloud.putMedia(uid, QStringLiteral("d e.png"), "y");
    EXPECT_EQ(parsed(get("/v1/media/exists?checksum=d+e")).toArray().at(0)["exists"], true);
}

// Who may call: no, unknown or revoked tokens are 401; banned users 403 "Account suspended".
TEST_F(FakeCloudTest, TokensAndBans) {
    EXPECT_EQ(raw("GET", "/v1/u/me").status, 401);
    EXPECT_EQ(raw("GET", "/v1/u/me", {}, auth("forged")).status, 401);
    EXPECT_EQ(raw("GET", "/v1/u/me", {}, {{"Authorization", token.toLatin1()}}).status, 401) << "Bearer is required";
    // A user can hold several tokens at once. Signing out with the second one must leave the
    // fixture's token working, as the check with get() shows.
    const QString second = cloud.issueToken(uid);
    EXPECT_EQ(raw("POST", "/v1/u/signout", {}, auth(second)).status, 200);
    EXPECT_EQ(raw("GET", "/v1/u/me", {}, auth(second)).status, 401);
    EXPECT_EQ(get("/v1/u/me").status, 200) << "signing out ends only that token";

    const qint64 bob = cloud.addUser(QStringLiteral("bob@example.org"), QStringLiteral("pw-bob"));
    // card() always writes the fixture's user as owner, so sending it with the other user's token
    // makes owner and caller disagree.
    EXPECT_EQ(send("POST", "/v1/cards", QJsonArray{card("c")}, cloud.issueToken(bob)).status, 400) << "Ann's card under Bob's token";
    // user() gives access to the service's own record, so the change counts from the next request
    // on. The token stays known, which is why the answer is 403 and not 401. Sign-in refuses the
    // same user with a different text, "user_banned".
    cloud.user(uid)->banned = true;
    const HttpReply banned = get("/v1/u/me");
    EXPECT_EQ(banned.status, 403);
    EXPECT_EQ(errorOf(banned), "Account suspended");
    const HttpReply signIn = raw("POST", "/v1/u/signin", R"({"email":"ann@example.org","password":"pw-ann"})", {{"Content-Type", "application/json"}});
    EXPECT_EQ(signIn.status, 403);
    EXPECT_EQ(errorOf(signIn), "user_banned");
}

// Sign-in, sign-up and resets with the codes the service hands to the test.
TEST_F(FakeCloudTest, SignInSignUpAndCodes) {
    cloud.setClock(1800000000000);
    const RawHeaders json{{"Content-Type", "application/json"}};
    // Sends JSON without authorisation unless the caller adds it through extra. That difference
    // picks the route for resetpw: an address and later a code when signed out, the current
    // password when signed in.
    auto post = [&](const QString& path, const QJsonObject& body, const RawHeaders& extra = {}) { return raw("POST", path, compact(body), json + extra); };

    const HttpReply signIn = post("/v1/u/signin", {{"email", "ann@example.org"}, {"password", "pw-ann"}});
    ASSERT_EQ(signIn.status, 200);
    EXPECT_EQ(signIn.json().value("user")["id"].toInteger(), uid);
    EXPECT_EQ(signIn.json().value("user")["email"].toString(), "ann@example.org");
    EXPECT_EQ(raw("GET", "/v1/u/me", {}, auth(signIn.json().value("token").toString())).status, 200);
    const HttpReply wrong = post("/v1/u/signin", {{"email", "ann@example.org"}, {"password", "nope"}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(errorOf(wrong), "invalid_credentials");

    // Sign-up: a code, resent too soon refused, expired after 10 minutes, used once.
    EXPECT_EQ(errorOf(post("/v1/u/signup", {{"email", "ann@example.org"}})), "email_exists");
    ASSERT_EQ(post("/v1/u/signup", {{"email", "cy@example.org"}}).status, 200);
    // lastCode() takes the place of reading the mail: it returns the newest code the service made
    // for that address.
    const QString firstCode = cloud.lastCode(QStringLiteral("cy@example.org"));
    EXPECT_EQ(firstCode.size(), 6);
    const HttpReply soon = post("/v1/u/signup", {{"email", "cy@example.org"}});
    EXPECT_EQ(soon.status, 429);
    EXPECT_EQ(errorOf(soon), "over_email_send_rate_limit");
    // One millisecond past ten minutes is enough for the code to expire. The same step also ends
    // the wait for a new code, so the sign-up that follows is accepted.
    cloud.advanceClock(10 * 60 * 1000 + 1);
    EXPECT_EQ(errorOf(post("/v1/u/verify", {{"email", "cy@example.org"}, {"otp", firstCode}, {"password", "pw-cy"}})), "otp_expired");
    ASSERT_EQ(post("/v1/u/signup", {{"email", "cy@example.org"}}).status, 200);
    const QString code = cloud.lastCode(QStringLiteral("cy@example.org"));
    // The wrong code must differ from the real one, so "111111" is used if the service happened to
    // draw "000000". The failed attempt does not use up the real code, which still works on the
    // next line.
    EXPECT_EQ(errorOf(post("/v1/u/verify", {{"email", "cy@example.org"}, {"otp", "000000" == code ? "111111" : "000000"}, {"password", "pw-cy"}})), "invalid_otp");
    const HttpReply verified = post("/v1/u/verify", {{"email", "cy@example.org"}, {"otp", code}, {"password", "pw-cy"}});
    ASSERT_EQ(verified.status, 200);
    EXPECT_FALSE(verified.json().value("token").toString().isEmpty());
    EXPECT_EQ(errorOf(post("/v1/u/verify", {{"email", "cy@example.org"}, {"otp", code}, {"password", "pw-cy"}})), "invalid_otp") << "single use";

    // A reset by code revokes every token of the user.
    ASSERT_EQ(post("/v1/u/resetpw", {{"email", "ann@example.org"}}).status, 200);
    EXPECT_EQ(errorOf(post("/v1/u/resetpw", {{"email", "nobody@example.org"}})), "user_not_found");
    // With an address alone the endpoint sends a code; with the code and a password it sets the
    // password. The old token then gets 401, so the test signs in again and stores the new token
    // for the calls that follow.
    ASSERT_EQ(post("/v1/u/resetpw", {{"email", "ann@example.org"}, {"otp", cloud.lastCode("ann@example.org")}, {"password", "pw-new"}}).status, 200);
    EXPECT_EQ(get("/v1/u/me").status, 401);
    token = post("/v1/u/signin", {{"email", "ann@example.org"}, {"password", "pw-new"}}).json().value("token").toString();

    // Signed-in changes: password, e-mail, account deletion.
    EXPECT_EQ(errorOf(post("/v1/u/resetpw", {{"currentPassword", "x"}, {"newPassword", "y"}}, auth(token))), "Incorrect current password");
    // Unlike the reset by code, this change leaves the caller's token valid; the requests after it
    // go on using the same one.
    ASSERT_EQ(post("/v1/u/resetpw", {{"currentPassword", "pw-new"}, {"newPassword", "pw-2"}}, auth(token)).status, 200);
    // This address belongs to the account made by the verified sign-up above, so the order of
    // these two parts matters.
    EXPECT_EQ(errorOf(post("/v1/u/resetem", {{"newEmail", "cy@example.org"}, {"currentPassword", "pw-2"}}, auth(token))), "email_taken");
    ASSERT_EQ(post("/v1/u/resetem", {{"newEmail", "ann2@example.org"}, {"currentPassword", "pw-2"}}, auth(token)).status, 200);
    // Changing the address takes two requests: the first, with the password, sends a code to the
    // new address, and the second, with that code, makes the change.
    ASSERT_EQ(post("/v1/u/resetem", {{"newEmail", "ann2@example.org"}, {"otp", cloud.lastCode("ann2@example.org")}}, auth(token)).status, 200);
    EXPECT_EQ(get("/v1/u/me").json().value("user")["email"].toString(), "ann2@example.org");
    EXPECT_EQ(errorOf(post("/v1/u/deleteac", {{"password", "x"}}, auth(token))), "Incorrect password");
    const HttpReply sent = post("/v1/u/deleteac", {{"password", "pw-2"}}, auth(token));
    EXPECT_EQ(sent.json(), (QJsonObject{{"status", "otp_sent"}}));
    // The password is right, but the clock has not moved since the first request, so another code
    // is refused. The one already sent stays usable and finishes the deletion below.
    EXPECT_EQ(errorOf(post("/v1/u/deleteac", {{"password", "pw-2"}}, auth(token))), "Please wait 60s");
    ASSERT_EQ(post("/v1/u/deleteac", {{"password", "pw-2"}, {"otp", cloud.lastCode("ann2@example.org")}}, auth(token)).status, 200);
    EXPECT_EQ(get("/v1/u/me").status, 401);
    // Once the account is gone, user() returns a null pointer, so code that calls it has to be
    // sure the user still exists.
    EXPECT_EQ(cloud.user(uid), nullptr);
}

// 1,200 cards stored at one instant come back in pages of 500, each card once, by (since, last_id).
TEST_F(FakeCloudTest, CardPagesContinueAfterTheLastId) {
    // With the clock standing still, all 1200 cards get the same updated_at. The time alone cannot
    // tell where a page ended, so paging depends on the last id.
    cloud.setClock(1800000000000);
    pushCards(1200, QStringLiteral("card-"));
    QSet<QString> seen;
    QList<int> sizes;
    QString query = QStringLiteral("/v1/cards?owner_id=%1&limit=500").arg(uid);
    while (true) {
        const QJsonArray page = parsed(get(query)).toArray();
        sizes.append(page.size());
        // The whole page is checked before any of it is added, so this finds ids repeated from
        // earlier pages. An id repeated within one page would show in the final count, since the
        // set would then hold fewer than 1200.
        for (const QJsonValue& c : page) EXPECT_FALSE(seen.contains(c["id"].toString())) << c["id"].toString().toStdString();
        for (const QJsonValue& c : page) seen.insert(c["id"].toString());
        // A page with fewer than 500 cards is the last one. With 1200 cards that is the third
        // page, with 200.
        if (page.size() < 500) break;
        const QJsonObject last = page.last().toObject();
        // The time is turned into a whole number first; put into the text as a double, it would
        // come out in exponent form, like 1.8e+12.
        query = QStringLiteral("/v1/cards?owner_id=%1&limit=500&since=%2&last_id=%3")
                    .arg(uid).arg(static_cast<qint64>(last["updated_at"].toDouble())).arg(last["id"].toString());
    }
    EXPECT_EQ(sizes, (QList<int>{500, 500, 200}));
    EXPECT_EQ(seen.size(), 1200);
    // The limit is clamped to a page.
    EXPECT_EQ(parsed(get(QStringLiteral("/v1/cards?owner_id=%1&limit=5000").arg(uid))).toArray().size(), 500);
}

// What the service writes reads back as the values it stored, whatever their texts and numbers.
TEST_F(FakeCloudTest, AnswersCarryStoredValuesUnchanged) {
    const QString texts[] = {
        QStringLiteral("quote \" and backslash \\ and slash /"),
        QStringLiteral("line\nbreak\r\ttab"),
        QString(QChar(1)) + QChar(0x1f) + QStringLiteral("controls") + QChar(0x7f),
        QStringLiteral("Königsberg ≈ → ∑ 日本語 ") + QString::fromUtf8("\xF0\x9F\x98\x80"),
        QStringLiteral("\\u0041 is not A"),
        QString(),
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so both sides compare its rounded
    // value 9007199254740992. The sum 0.1 + 0.2 needs 17 digits to read back equal. For -0.0 the
    // comparison does not see the sign, as -0.0 equals 0.0.
    const double numbers[] = {0.0,   -0.0,     2.5, -1e-7, 1e21, 9007199254740993.0, 1767261600000.0,
                              -42.0, 0.1 + 0.2};
    for (int i = 0; i < int(std::size(texts)); ++i) {
        QJsonObject item = card(QStringLiteral("t%1").arg(i), texts[i] + QStringLiteral("!"));
        item.insert("owner_id", owner());
        item.insert("back", texts[i]);
        // With six texts and nine numbers, stability takes entries 0 to 5 and difficulty entries 3
        // to 8, so together they use every number. If either list changes length, check that this
        // still holds.
        item.insert("stability", numbers[i % std::size(numbers)]);
        item.insert("difficulty", numbers[(i + 3) % std::size(numbers)]);
        // Each item is one millisecond later than the one before, so the page comes back in the
        // order of the loop; the checks below compare by position.
        item.insert("updated_at", 1700000000000.0 + i);
        item.insert("nested", QJsonObject{{"list", QJsonArray{true, false, QJsonValue::Null, texts[i]}}});
        // The item goes into the service without a POST, so it keeps its own updated_at and the
        // extra nested member instead of passing through the push endpoint.
        cloud.putRawItem(uid, "cards", item);
    }
    const QJsonArray page = parsed(get(QStringLiteral("/v1/cards?owner_id=%1&limit=500").arg(uid))).toArray();
    ASSERT_EQ(page.size(), qsizetype(std::size(texts)));
    for (int i = 0; i < int(std::size(texts)); ++i) {
        SCOPED_TRACE(i);
        const QJsonObject got = page.at(i).toObject();
        EXPECT_EQ(got["front"].toString(), texts[i] + QStringLiteral("!"));
        EXPECT_EQ(got["back"].toString(), texts[i]);
        EXPECT_EQ(got["stability"].toDouble(), numbers[i % std::size(numbers)]);
        EXPECT_EQ(got["difficulty"].toDouble(), numbers[(i + 3) % std::size(numbers)]);
        EXPECT_EQ(got["nested"].toObject(),
                  (QJsonObject{{"list", QJsonArray{true, false, QJsonValue::Null, texts[i]}}}));
    }
}

// 600 tombstones of one instant: `since` is inclusive, so reading on from the page's last time
// gives the same page again; a reader must move on by time, not stop after a full page.
TEST_F(FakeCloudTest, TombstoneReadsAreInclusive) {
    cloud.setClock(1800000000000);
    pushCards(600, QStringLiteral("t"));
    // Deleting one second after storing gives the tombstones a time of their own, 1800000001000,
    // which cannot be confused with the time of the push.
    cloud.advanceClock(1000);
    // Deletions take at most 60 ids, so this makes ten requests. The ids are built with the same
    // padding as in pushCards(); a different width would name cards that were never stored.
    for (int start = 0; start < 600; start += 60) {
        QJsonArray ids;
        for (int i = start; i < start + 60; ++i) ids.append(QStringLiteral("t%1").arg(i, 5, 10, QLatin1Char('0')));
        ASSERT_EQ(send("DELETE", "/v1/cards/batch", QJsonObject{{"ids", ids}}).status, 200);
    }
    const QString first = QStringLiteral("/v1/cardstomb?owner_id=%1&limit=500&since=0").arg(uid);
    const QJsonArray page = parsed(get(first)).toArray();
    ASSERT_EQ(page.size(), 500);
    const qint64 lastTime = static_cast<qint64>(page.last()["deleted_at"].toDouble());
    EXPECT_EQ(lastTime, 1800000001000);
    const QJsonArray again = parsed(get(QStringLiteral("/v1/cardstomb?owner_id=%1&limit=500&since=%2").arg(uid).arg(lastTime))).toArray();
    // Same time, same list, same order: this read has no last id to go on from. All 600 tombstones
    // carry this one time, so asking from a millisecond later gives an empty list.
    EXPECT_EQ(again, page);
    EXPECT_TRUE(parsed(get(QStringLiteral("/v1/cardstomb?owner_id=%1&limit=500&since=%2").arg(uid).arg(lastTime + 1))).toArray().isEmpty());
}

// Switches: times as ISO text, the client's updated_at kept (older edits need X-Force), 404 for
// unknown deletions, and a cap on review-log pushes.
TEST_F(FakeCloudTest, SwitchesChangeWhatTheServiceDoes) {
    cloud.setClock(1800000000000);
    // switches() hands out the live settings, so a change applies from the next request. Each part
    // of this test depends on the switches set before it.
    cloud.switches().isoTimes = true;
    pushCards(1, QStringLiteral("iso"));
    const QJsonObject read = parsed(get(QStringLiteral("/v1/cards?owner_id=%1").arg(uid))).toArray().at(0).toObject();
    EXPECT_EQ(read["updated_at"].toString(), "2027-01-15T08:00:00.000Z");
    // Only real times become text; a time that is null stays null.
    EXPECT_TRUE(read["last_review"].isNull());
    EXPECT_EQ(get("/v1/u/me").json().value("server_time").toString(), "2027-01-15T08:00:00.000Z");
    cloud.switches().isoTimes = false;

    cloud.switches().keepClientUpdatedAt = true;
    ASSERT_EQ(send("POST", "/v1/cards", QJsonArray{card("k", "new", 2000)}).status, 200);
    // The older card is answered with 200 like the newer one, so the status does not tell whether
    // the edit was taken. The stored front has to be read to see that "new" was kept.
    ASSERT_EQ(send("POST", "/v1/cards", QJsonArray{card("k", "old", 1000)}).status, 200);
    // Looks the card up by id in the service's own store, since the card from the first part is
    // there as well. It returns an empty text when no card "k" exists, which fails the comparison.
    auto front = [&] {
        for (const QJsonValue& c : cloud.cards(uid)) {
            if (c["id"] == "k") return c["front"].toString();
        }
        return QString();
    };
    EXPECT_EQ(front(), "new");
    // The same older card is sent again with X-Force, which makes the service take it although its
    // updated_at of 1000 is behind the stored 2000.
    RawHeaders forced = auth(token) + RawHeaders{{"Content-Type", "application/json"}, {"X-Force", "1"}};
    ASSERT_EQ(raw("POST", "/v1/cards", compact(QJsonArray{card("k", "old", 1000)}), forced).status, 200);
    EXPECT_EQ(front(), "old");

    // Without the switch, deleting something unknown succeeds, so these two lines show the default
    // before the same kind of request gets 404.
    EXPECT_EQ(send("DELETE", "/v1/cards/batch", QJsonObject{{"ids", QJsonArray{"never"}}}).status, 200);
    EXPECT_EQ(raw("DELETE", "/v1/media/never.png", {}, auth(token)).status, 200);
    cloud.switches().notFoundOnUnknownDelete = true;
    EXPECT_EQ(send("DELETE", "/v1/cards/batch", QJsonObject{{"ids", QJsonArray{"never"}}}).status, 404);
    EXPECT_EQ(raw("DELETE", "/v1/groups?id=never", {}, auth(token)).status, 404);
    EXPECT_EQ(raw("DELETE", "/v1/media/never.png", {}, auth(token)).status, 404);
    EXPECT_EQ(raw("DELETE", QStringLiteral("/v1/backup?path=backups/%1/x.zip").arg(uid), {}, auth(token)).status, 404);

    // Two pushes pass and the third, at the same instant, gets 429. Moving the clock on by a full
    // 60000 ms lets the same log through.
    cloud.switches().logPushesPerMinute = 2;
    EXPECT_EQ(send("POST", "/v1/cardsrecord", QJsonArray{log("a", "k")}).status, 200);
    EXPECT_EQ(send("POST", "/v1/cardsrecord", QJsonArray{log("b", "k")}).status, 200);
    const HttpReply capped = send("POST", "/v1/cardsrecord", QJsonArray{log("c", "k")});
    EXPECT_EQ(capped.status, 429);
    EXPECT_EQ(errorOf(capped), "Too many requests");
    cloud.advanceClock(60000);
    EXPECT_EQ(send("POST", "/v1/cardsrecord", QJsonArray{log("c", "k")}).status, 200);

    // The clock and its skew reach the Date header.
    cloud.setClock(1800000000000);
    // 60001 ms before 08:00:00 is 07:58:59.999, and the header has whole seconds, so it reads
    // 07:58:59. The clock is set again first because the cap check above moved it.
    cloud.setSkew(-60001);
    EXPECT_EQ(get("/v1/u/me").header("Date").value_or(""), "Fri, 15 Jan 2027 07:58:59 GMT");
}

// Quotas refuse with 403 and a reason the program recognises.
TEST_F(FakeCloudTest, QuotasRefuseWithAReason) {
    cloud.user(uid)->cardLimit = 2;
    const HttpReply over = send("POST", "/v1/cards", QJsonArray{card("a"), card("b"), card("c")});
    EXPECT_EQ(over.status, 403);
    EXPECT_TRUE(over.body.contains("\"reason\":\"cards\"")) << over.body.toStdString();
    EXPECT_TRUE(cloud.cards(uid).isEmpty()) << "the whole batch is refused";
    // Reaching the limit exactly is allowed; only going past it is refused. That nothing was kept
    // from the refused batch is what leaves room for these two.
    EXPECT_EQ(send("POST", "/v1/cards", QJsonArray{card("a"), card("b")}).status, 200);

    // The first file takes 6 of the 10 bytes, and a second of 6 would make 12. The backup of 5
    // bytes would make 11, so it is refused as well: backups count towards the same quota as
    // media.
    cloud.user(uid)->storageQuota = 10;
    EXPECT_EQ(sendForm("/v1/media", {{"file", "aa.jpg", "123456"}, {"filename", {}, "aa.jpg"}}).status, 200);
    const HttpReply full = sendForm("/v1/media", {{"file", "bb.jpg", "123456"}, {"filename", {}, "bb.jpg"}});
    EXPECT_EQ(full.status, 403);
    EXPECT_TRUE(full.body.contains("\"reason\":\"storage\""));
    EXPECT_EQ(raw("POST", "/v1/backup", "12345", auth(token)).status, 403);

    // The first download uses 6 of the 8 bytes allowed, and the second would bring the total to
    // 12. The reason is "storage" here too, so a client cannot tell this limit from the quota by
    // that field.
    cloud.user(uid)->downloadLimit = 8;
    EXPECT_EQ(get("/v1/media/download/aa.jpg").status, 200);
    const HttpReply limited = get("/v1/media/download/aa.jpg");
    EXPECT_EQ(limited.status, 403);
    EXPECT_TRUE(limited.body.contains("\"reason\":\"storage\""));
}

// A fault list: 502 twice, then the service answers; after K successes; delays answer late.
TEST_F(FakeCloudTest, StatusFaultsCountTheirRequests) {
    cloud.addFault(Fault::answer(502, "bad gateway", 2));
    EXPECT_EQ(get("/v1/u/me").status, 502);
    EXPECT_EQ(get("/v1/u/me").status, 502);
    EXPECT_EQ(get("/v1/u/me").status, 200);

    Fault oops = Fault::answer(500, "oops ");
    oops.method = "POST";
    oops.pathPrefix = QStringLiteral("/v1/cards");
    // Only requests that match both method and path count towards `after`. The GET below does not
    // use up the free request, so the first POST still passes and the second one gets the fault.
    oops.after = 1;
    cloud.addFault(oops);
    EXPECT_EQ(get("/v1/u/me").status, 200) << "another method and path";
    EXPECT_EQ(send("POST", "/v1/cards", QJsonArray{card("a")}).status, 200) << "one success first";
    const HttpReply failed = send("POST", "/v1/cards", QJsonArray{card("b")});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "oops ");
    EXPECT_EQ(cloud.cards(uid).size(), 1) << "a faulted request never reaches the service";

    // A count of -1 keeps the fault in place until clearFaults() is called.
    Fault until = Fault::answer(401, "{}", -1);
    cloud.addFault(until);
    EXPECT_EQ(get("/v1/u/me").status, 401);
    EXPECT_EQ(get("/v1/u/me").status, 401);
    cloud.clearFaults();
    EXPECT_EQ(get("/v1/u/me").status, 200);

    Fault slow = Fault::of(Fault::Kind::Delay);
    slow.delayMs = 300;
    cloud.addFault(slow);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(get("/v1/u/me").status, 200);
    // The delayed request is still answered normally with 200; only its time changes. This is real
    // elapsed time, not the service's clock.
    EXPECT_GE(clock.elapsed(), 300);
    // Faulted requests are logged too: three around the 502s, three for the prefixed fault, three
    // around the 401s and the delayed one make ten.
    EXPECT_EQ(cloud.requestLog().size(), 10);
}

// Dropped and cut answers reach a client as network errors; a held one at the client's time-out.
TEST_F(FakeCloudTest, BrokenConnectionsAreNetworkErrors) {
    // The client library resends once on a connection that closes before any answer.
    cloud.addFault(Fault::of(Fault::Kind::Drop, -1));
    HttpReply dropped = get("/v1/u/me");
    // Status 0 means that no HTTP answer arrived. The fault has no end count because a single drop
    // would be hidden by the automatic resend.
    EXPECT_EQ(dropped.status, 0);
    EXPECT_NE(dropped.error, QNetworkReply::NoError);
    cloud.clearFaults();

    cloud.addFault(Fault::of(Fault::Kind::Cut, -1));
    const HttpReply cut = get("/v1/u/me");
    EXPECT_NE(cut.error, QNetworkReply::NoError);
    cloud.clearFaults();

    // The request is taken in but not answered, so the client gives up after its own limit of 300
    // ms. Until it is released nothing is stored, as the empty card list shows.
    Fault hold = Fault::of(Fault::Kind::Hold);
    hold.pathPrefix = QStringLiteral("/v1/cards");
    cloud.addFault(hold);
    const HttpReply held = test_support::httpRequest(cloud.port(), "POST", "/v1/cards", compact(QJsonArray{card("h")}),
                                                     auth(token) + RawHeaders{{"Content-Type", "application/json"}}, 300);
    EXPECT_EQ(held.status, 0);
    EXPECT_NE(held.error, QNetworkReply::NoError);
    EXPECT_EQ(cloud.heldCount(), 1);
    EXPECT_TRUE(cloud.cards(uid).isEmpty());
    // Released after the client left: handled all the same.
    cloud.releaseHeld();
    // The card is there as soon as releaseHeld() returns, so a client that saw a time-out may
    // still find its write applied.
    EXPECT_EQ(cloud.cards(uid).size(), 1);
}

// Stopping with held connections closes them: the waiting client gets an error at once.
TEST_F(FakeCloudTest, StopClosesHeldConnections) {
    cloud.addFault(Fault::of(Fault::Kind::Hold, -1));
    // The timer can fire only while this thread runs an event loop, which here happens during the
    // blocking request below. It therefore has to be set before that call.
    QTimer::singleShot(200, [this] { cloud.stop(); });
    QElapsedTimer clock;
    clock.start();
    // The client would wait 10 seconds by itself. Ending in less than 5 shows that stop() closed
    // the connection and not the time-out.
    const HttpReply r = test_support::httpRequest(cloud.port(), "GET", "/v1/u/me", {}, auth(token), 10000);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(cloud.heldCount(), 0);
}

// The log tells IPv4 from IPv6 and plain from TLS; TLS serves the test CA's certificate.
TEST(FakeCloudListeners, LogTellsIpv6FromIpv4) {
    FakeCloudService cloud;
    // A failed start is taken as a machine without an IPv6 loopback address, and the test is
    // skipped instead of failing.
    if (!cloud.start({.ipv6 = true})) GTEST_SKIP() << "no ::1 on this machine";
    test_support::httpRequestUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/v1/u/me").arg(cloud.port())), "GET");
    test_support::httpRequestUrl(QUrl(QStringLiteral("http://[::1]:%1/v1/u/me").arg(cloud.port())), "GET");
    // Neither request carries a token and their answers are not looked at; requests are logged
    // whether or not the caller is authorised.
    ASSERT_EQ(cloud.requestLog().size(), 2);
    EXPECT_FALSE(cloud.requestLog().at(0).ipv6);
    EXPECT_TRUE(cloud.requestLog().at(1).ipv6);
    EXPECT_FALSE(cloud.requestLog().at(1).tls);
}

TEST(FakeCloudListeners, TlsServesTheTestCertificate) {
    FakeCloudService cloud;
    ASSERT_TRUE(cloud.start({.tls = true}));
    const QUrl url(cloud.baseUrl() + QStringLiteral("/v1/u/me"));
    EXPECT_EQ(url.scheme(), "https");
    // Untrusted first: the client keeps a verified connection open for the next request.
    const HttpReply untrusted = test_support::httpRequestUrl(url, "GET");
    // No extra certificate is given here, so the client does not trust the service and ends the
    // handshake. No HTTP request is made, which is why the log later holds just one entry.
    EXPECT_EQ(untrusted.error, QNetworkReply::SslHandshakeFailedError);
    const HttpReply trusted = test_support::httpRequestUrl(url, "GET", {}, {}, 15000, FakeCloudService::caCertificatePem());
    // 401 is the wanted answer: the request has no token, and getting any status at all proves
    // that the handshake passed and the service replied over TLS.
    EXPECT_EQ(trusted.status, 401);
    ASSERT_EQ(cloud.requestLog().size(), 1);
    EXPECT_TRUE(cloud.requestLog().at(0).tls);

    FakeCloudService other;
    ASSERT_TRUE(other.start({.tls = true, .otherNameCertificate = true}));
    // The test CA is trusted in this call, unlike in the first one above, so the handshake fails
    // for a reason other than an unknown issuer.
    const HttpReply wrongName = test_support::httpRequestUrl(QUrl(other.baseUrl() + QStringLiteral("/v1/u/me")), "GET", {}, {}, 15000,
                                                            FakeCloudService::caCertificatePem());
    EXPECT_EQ(wrongName.error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_TRUE(other.requestLog().isEmpty()) << "nothing reaches the handler";
}

// The program form, scripted over /_fake/ only.
TEST(FakeCloudProgram, IsScriptedOverControlPaths) {
    QProcess program;
    program.start(QStringLiteral(QUIBBET_FAKE_CLOUD_PATH), {});
    ASSERT_TRUE(program.waitForReadyRead(10000));
    // The program announces its port as its first line, such as "port 40123". Nothing can be sent
    // before that is read, and mid(5) skips the word and the blank.
    const QByteArray line = program.readLine().trimmed();
    ASSERT_TRUE(line.startsWith("port ")) << line.toStdString();
    const int port = line.mid(5).toInt();
    // Adds the JSON content type to every call, including those without a body, and uses the port
    // by value. All that follows goes over HTTP, since the service object lives in another
    // process.
    auto call = [port](const QByteArray& method, const QString& path, const QByteArray& body = {}, RawHeaders headers = {}) {
        headers.append(Header{"Content-Type", "application/json"});
        return test_support::httpRequest(port, method, path, body, headers);
    };
    const HttpReply created = call("POST", "/_fake/users", R"({"email":"dee@example.org","password":"pw"})");
    ASSERT_EQ(created.status, 200);
    // The reply to creating a user holds both its id and a token, so the script can call the API
    // at once without signing in.
    const QString id = QString::number(created.json().value("id").toInteger());
    const RawHeaders bearer{{"Authorization", "Bearer " + created.json().value("token").toString().toLatin1()}};
    EXPECT_EQ(call("PUT", "/_fake/clock", R"({"now":1800000000000})").json().value("now").toDouble(), 1800000000000.0);
    // The fault is limited to one request: the first call to the account resource gets 504 and the
    // same call right after it is answered by the service with the clock just set.
    EXPECT_EQ(call("POST", "/_fake/faults", R"({"kind":"status","status":504,"path":"/v1/u/me","times":1})").status, 200);
    EXPECT_EQ(call("GET", "/v1/u/me", {}, bearer).status, 504);
    EXPECT_EQ(call("GET", "/v1/u/me", {}, bearer).json().value("server_time").toDouble(), 1800000000000.0);
    EXPECT_EQ(call("POST", "/v1/u/signup", R"({"email":"eve@example.org"})").status, 200);
    EXPECT_EQ(call("GET", "/_fake/code?email=eve@example.org").json().value("code").toString().size(), 6);
    EXPECT_EQ(call("PATCH", "/_fake/users?user=" + id, R"({"banned":true})").status, 200);
    EXPECT_EQ(call("GET", "/v1/u/me", {}, bearer).status, 403);
    EXPECT_EQ(call("GET", "/_fake/items?user=" + id + "&kind=cards").body, "[]");
    const QJsonArray logged = QJsonDocument::fromJson(call("GET", "/_fake/log").body).array();
    // The four are the 504, the successful read, the sign-up and the read refused after the ban. A
    // new /v1/ call above this line changes the count.
    ASSERT_EQ(logged.size(), 4) << "control requests are not logged";
    EXPECT_EQ(logged.at(0)["path"].toString(), "/v1/u/me");
    // Header names are logged in lower case, although the request was sent with "Authorization".
    EXPECT_EQ(logged.at(0)["headers"]["authorization"].toString().left(7), "Bearer ");
    EXPECT_EQ(call("POST", "/_fake/reset").status, 200);
    // The answer was 403 while the banned user existed. After the reset it is 401, as the token is
    // no longer known.
    EXPECT_EQ(call("GET", "/v1/u/me", {}, bearer).status, 401);
    // The program does not end by itself here, so it is killed, and the wait lets the process
    // finish before the object goes away.
    program.kill();
    program.waitForFinished(5000);
}
