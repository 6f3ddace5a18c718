/*
 * Holds one long conversation with the local API: each row of a table sends a request, and the
 * loop below checks its status, its body and the activity line it adds. Rows build on one another,
 * because cards and groups made early are edited, renamed, counted and deleted later, and ids
 * travel forward through placeholders. Two review logs are written straight to the database when
 * the first row that asks for them comes up. Moving or adding a row can therefore change the
 * counts and names expected further down.
 */
#include <QJsonArray>
#include <QRegularExpression>

#include <functional>

#include "local_api_fixture.h"
#include "models/review_log.h"

using test_support::await;

namespace {

// Uses the service's own time format, so the expected card JSON cannot differ from the answer in
// formatting alone.
QString iso(qint64 ms) { return LocalApiServiceTestAccess::isoTime(ms); }

}  // namespace

// The routes' edge cases in one running conversation: each row is one request, its answer
// and the activity line it writes ("" for none). "{name}" stands for a value an earlier row
// kept with `keep` ("name=key" of its JSON answer).
TEST_F(LocalApiTest, RoutesAnswerWithTheirStatusBodyAndActivityLine) {
    // Path and body are filled with kept values before sending, expected and log before comparing.
    // The last two members have defaults, so a row may end after its log text.
    struct Row {
        const char* method;
        QString path;
        QByteArray body;
        int status;
        QString expected;  // JSON (compared as JSON) or plain text; empty: not compared
        QString log;
        QString keep = {};
        std::function<void(const QJsonObject&)> check = {};
    };
    const QString t = iso(now);
    // A batch sent without a group gets one named after the current time. The fixture's fixed
    // clock makes that name predictable, and the later search and stats rows use it.
    const QString batchGroup = QStringLiteral("batch_%1").arg(now);
    // One character more than an activity line shows of a front: 61 letters are logged as 60
    // followed by three dots.
    const QString long61 = QString(61, QLatin1Char('x'));
    // The front and back were sent with blanks around them and come back trimmed. One arg call
    // fills all three places of %1, because a new card is due at the moment it is created; the id
    // placeholder stays in the text until fill replaces it.
    const QString cardHello = QStringLiteral(
        R"({"card":{"id":"{hello}","front":"hello","back":"world","group":"Default","state":0,"reps":0,"lapses":0,)"
        R"("stability":0,"difficulty":2.5,"elapsedDays":0,"scheduledDays":0,"nextReview":"%1","lastReview":null,)"
        R"("createdAt":"%1","updatedAt":"%1"}})")
                                  .arg(t);
    // The numbers in the stats row follow from the rows before it. The 61-letter card stays in
    // Default, which gives 1. The hello card is moved to Lang, where the two-line card already is,
    // and Lang is renamed to Words, which gives 2. The batch stores two of its four entries, which
    // gives 2 for its group.
    const Row rows[] = {
        {"GET", "/v1/groups", {}, 200, R"({"groups":["Default"]})", ""},
        {"POST", "/v1/cards/new", R"({"front":"  hello  ","back":"  world  "})", 200, "",
         R"(cards_new: front="hello")", "hello=id"},
        {"GET", "/v1/cards/get?id={hello}", {}, 200, cardHello, "cards_get: id={hello}"},
        {"POST", "/v1/cards/new", R"({"front":"   ","back":"x"})", 400, R"({"error":"front is required"})",
         R"(cards_new: front="")"},
        {"POST", "/v1/cards/new", QByteArray(R"({"front":")") + long61.toUtf8() + R"("})", 200, "",
         QStringLiteral(R"(cards_new: front="%1...")").arg(long61.left(60))},
        {"POST", "/v1/cards/new", R"({"front":"two\r\nlines","back":"5","group":" Lang "})", 200, "",
         R"(cards_new: front="two\r\nlines")", "lang=id"},
        {"GET", "/v1/cards/get?id={lang}", {}, 200, "", "cards_get: id={lang}", "",
         [](const QJsonObject& o) {
             // The group was sent as " Lang " and is stored trimmed. The card itself brought the
             // group into being; no row had asked for it before.
             EXPECT_EQ(o["card"]["group"].toString(), "Lang");
             EXPECT_EQ(o["card"]["back"].toString(), "5");
         }},
        {"GET", "/v1/groups/list", {}, 200, R"({"groups":["Default","Lang"]})", "groups_list"},
        {"POST", "/v1/groups/new", R"({"name":" Lang "})", 200, "", R"(groups_new: name="Lang")", "",
         [](const QJsonObject& o) {
             EXPECT_EQ(o["name"].toString(), "Lang");
             // Lang already exists at this point, so the request is answered with the uuid the
             // database holds. The question mark replaces a missing group, so that two empty texts
             // cannot pass as equal.
             EXPECT_EQ(o["uuid"].toString(), DatabaseService::getGroupUuid("Lang").value_or("?"));
         }},
        {"POST", "/v1/groups/new", R"({"name":"  "})", 400, R"({"error":"name is required"})", ""},
        {"POST", "/v1/cards/batch", R"({"cards":[{"front":"b1"},5,{"front":"b3","back":"x"},{"back":"no front"}]})",
         200, "", QStringLiteral("cards_batch: count=4, group=%1").arg(batchGroup), "",
         [](const QJsonObject& o) {
             // Bad entries fail one by one and do not stop the rest: the bare number at index 1
             // and the entry without a front at index 3 are reported, the other two are stored.
             // Indexes start at zero in the list as sent, and the activity line counts all 4 sent
             // entries.
             EXPECT_EQ(o["count"].toInt(), 2);
             EXPECT_EQ(o["ids"].toArray().size(), 2);
             EXPECT_EQ(o["errors"].toArray(),
                       QJsonDocument::fromJson(R"([{"index":1,"error":"invalid card entry"},)"
                                               R"({"index":3,"error":"front is required"}])")
                           .array());
         }},
        {"POST", "/v1/cards/batch", R"({"cards":[]})", 400,
         R"({"error":"cards array is required and must not be empty"})", ""},
        {"POST", "/v1/cards/batch", R"({"group":"G"})", 400,
         R"({"error":"cards array is required and must not be empty"})", ""},
        {"GET", "/v1/cards/search?q=HELLO&limit=abc", {}, 200, "", R"(cards_search: query="HELLO", group=null, limit=50)",
         "", [](const QJsonObject& o) { EXPECT_EQ(o["cards"].toArray().size(), 1); }},
        {"GET", "/v1/cards/search?q=&group=" + batchGroup, {}, 200, "",
         QStringLiteral(R"(cards_search: query="", group=%1, limit=50)").arg(batchGroup), "",
         [](const QJsonObject& o) { EXPECT_EQ(o["cards"].toArray().size(), 2); }},
        {"GET", "/v1/cards/search?limit=0", {}, 200, R"({"cards":[]})",
         R"(cards_search: query="", group=null, limit=0)"},
        {"GET", "/v1/cards/get", {}, 400, R"({"error":"id is required"})", ""},
        {"GET", "/v1/cards/get?id=nope", {}, 404, R"({"error":"Card not found"})", "cards_get: id=nope"},
        {"POST", "/v1/cards/edit", R"({"id":"{hello}","front":" "})", 400, R"({"error":"front cannot be empty"})",
         "cards_edit: id={hello}"},
        {"POST", "/v1/cards/edit", R"({"id":"nope"})", 404, R"({"error":"Card not found: nope"})", "cards_edit: id=nope"},
        {"POST", "/v1/cards/edit", R"({"front":"x"})", 400, R"({"error":"id is required"})", "cards_edit: id="},
        {"POST", "/v1/cards/edit", R"({"id":"{hello}","front":"hello2","group":"Lang"})", 200,
         R"({"status":"ok"})", "cards_edit: id={hello}"},
        {"DELETE", "/v1/cards/delete", R"({"id":"nope"})", 200, R"({"status":"ok"})", "cards_delete: id=nope"},
        {"DELETE", "/v1/cards/delete", R"({})", 400, R"({"error":"id is required"})", "cards_delete: id="},
        {"POST", "/v1/groups/rename", R"({"oldName":"Default","newName":"X"})", 400,
         R"({"error":"Cannot rename default group"})", R"(groups_rename: old="Default", new="X")"},
        {"POST", "/v1/groups/rename", R"({"newName":"X"})", 400, R"({"error":"oldName is required"})", ""},
        {"POST", "/v1/groups/rename", R"({"oldName":"Lang"})", 400, R"({"error":"newName is required"})", ""},
        {"POST", "/v1/groups/rename", R"({"oldName":"Lang","newName":"Default"})", 400,
         R"({"error":"A group named \"Default\" already exists"})", R"(groups_rename: old="Lang", new="Default")"},
        {"POST", "/v1/groups/rename", R"({"oldName":"Lang","newName":" Words "})", 200, R"({"status":"ok"})",
         R"(groups_rename: old="Lang", new="Words")"},
        {"POST", "/v1/groups/delete", R"({"name":"Default"})", 400, R"({"error":"Cannot delete default group"})",
         R"(groups_delete: name="Default")"},
        {"POST", "/v1/groups/delete", R"({"name":"nothing"})", 404, R"({"error":"Group not found: nothing"})",
         R"(groups_delete: name="nothing")"},
        // Every card was made at the fixed now: due, none overdue.
        {"GET", "/v1/groups/stats", {}, 200,
         QStringLiteral(R"({"groups":[)"
                        R"({"name":"%1","total":2,"new":2,"learning":0,"review":0,"relearning":0,"due":2,"overdue":0},)"
                        R"({"name":"Default","total":1,"new":1,"learning":0,"review":0,"relearning":0,"due":1,"overdue":0},)"
                        R"({"name":"Words","total":2,"new":2,"learning":0,"review":0,"relearning":0,"due":2,"overdue":0}]})")
             .arg(batchGroup),
         "groups_stats"},
        {"GET", "/v1/cards/record?since=1000&until=1000", {}, 200, "", "cards_record: id=null, limit=20, since=1000, until=1000",
         "", [](const QJsonObject& o) {
             const QJsonArray records = o["records"].toArray();
             // Both bounds are 1000 and both are inclusive: the log reviewed at 1000 is found, the
             // one at 900 is left out.
             ASSERT_EQ(records.size(), 1);
             EXPECT_EQ(records[0]["rating"].toInt(), 2);
             // Front and group are read from the card as it is now, after the edit and the rename;
             // the log itself was stored with neither.
             EXPECT_EQ(records[0]["front"].toString(), "hello2");
             EXPECT_EQ(records[0]["group"].toString(), "Words");
         }},
        {"GET", "/v1/cards/record?id=gone&limit=x", {}, 200, "", "cards_record: id=gone, limit=20, since=null, until=null",
         "", [](const QJsonObject& o) {
             const QJsonArray records = o["records"].toArray();
             ASSERT_EQ(records.size(), 1);
             // A log whose card does not exist is still listed, but its front key is left out
             // rather than sent empty.
             EXPECT_FALSE(records[0].toObject().contains("front"));
         }},
        {"GET", "/v1/cards/due?group=Words", {}, 200, "", "cards_due: group=Words", "",
         [](const QJsonObject& o) {
             const QJsonArray cards = o["cards"].toArray();
             ASSERT_EQ(cards.size(), 2);
             // Due cards are sent in a shorter form than the single card answer, which does have
             // createdAt.
             EXPECT_FALSE(cards[0].toObject().contains("createdAt"));
         }},
        // A deleted card is gone to callers, though its row waits for the sync.
        {"POST", "/v1/cards/new", R"({"front":"doomed"})", 200, "", R"(cards_new: front="doomed")", "doomed=id"},
        {"DELETE", "/v1/cards/delete", R"({"id":"{doomed}"})", 200, R"({"status":"ok"})", "cards_delete: id={doomed}"},
        {"GET", "/v1/cards/get?id={doomed}", {}, 404, R"({"error":"Card not found"})", "cards_get: id={doomed}"},
        {"GET", "/v1/groups/", {}, 404, "Not found.", ""},
        {"GET", "/", {}, 404, "Not found.", ""},
        {"DELETE", "/mcp", {}, 404, "Not found.", ""},
        {"POST", "/mcp", "{}", 200, R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})",
         ""},
        {"PUT", "/v1/cards/new", "{}", 404, "Not found.", ""},
        {"POST", "/v1/cards/new", "[]", 400, R"({"error":"Request body must be a JSON object"})", ""},
    };

    // Review logs: one of the card, one of a card that no longer exists.
    QHash<QString, QString> kept;
    // Works on its own copy of the text, so the table stays unchanged. Only names already kept are
    // replaced, and ordinary JSON braces pass through because what follows them is not a kept
    // name. The map is captured by reference, so ids added by later rows are seen.
    auto fill = [&kept](QString text) {
        for (auto it = kept.cbegin(); it != kept.cend(); ++it) text.replace('{' + it.key() + '}', it.value());
        return text;
    };
    int row = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(QStringLiteral("row %1: %2 %3").arg(row++).arg(r.method, r.path).toStdString());
        // The first log needs the id of the hello card, which is known only once that row has run.
        // Just one path in the table starts this way, so the logs are added a single time.
        if (r.path.startsWith("/v1/cards/record?since")) {
            await(DatabaseService::addReviewLog(
                ReviewLog({.cardId = kept["hello"], .rating = 2, .reviewedAt = 1000, .intervalBefore = 0, .intervalAfter = 3,
                       .duration = 4, .isNewCard = true})));
            await(DatabaseService::addReviewLog(ReviewLog({.cardId = "gone", .rating = 0, .reviewedAt = 900, .intervalBefore = 0, .intervalAfter = 1,
                       .duration = 2, .isNewCard = true})));
        }
        // Counted before sending, so that the lines read afterwards can be cut down to those of
        // this request.
        const qsizetype linesBefore = mcpLines().size();
        const test_support::HttpReply reply = send(r.method, fill(r.path), fill(QString::fromUtf8(r.body)).toUtf8());
        EXPECT_EQ(reply.status, r.status) << reply.body.toStdString();
        // Expected text that starts with a brace is compared as parsed JSON, so the order of keys
        // does not matter, and the content type has to match too. Other text, such as the 404
        // answer, is compared as it stands.
        if (r.expected.startsWith('{')) {
            EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
            EXPECT_EQ(reply.json(), QJsonDocument::fromJson(fill(r.expected).toUtf8()).object()) << reply.body.toStdString();
        } else if (!r.expected.isEmpty()) {
            EXPECT_EQ(QString::fromUtf8(reply.body), r.expected);
        }
        if (r.check) r.check(reply.json());
        const QStringList lines = mcpLines().mid(linesBefore);
        // An empty log text is a demand, not a gap: the request must not write any line. Otherwise
        // the whole list is compared, so a second line would fail as well.
        if (r.log.isEmpty()) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join('|').toStdString();
        } else {
            EXPECT_EQ(lines, QStringList{logLine(fill(r.log))});
        }
        if (!r.keep.isEmpty()) {
            // "hello=id" splits into the placeholder's name and the key to read. If the answer
            // lacks the key, an empty text is kept and the rows that use the name fail.
            const QStringList pair = r.keep.split('=');
            kept.insert(pair[0], reply.json()[pair[1]].toString());
        }
    }
    // The activity lines reach the profile's log file too.
    QFile file(home.path() + "/.local/share/app.quibbet/00000000/quibbet.log");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The line break of the front is written as the four characters \r\n, which keeps each
    // activity on one line of the file.
    EXPECT_TRUE(file.readAll().contains(("[MCP] " + logLine(R"(cards_new: front="two\r\nlines")")).toUtf8()));
}
