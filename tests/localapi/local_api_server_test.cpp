/*
 * Checks the local API server over real loopback connections: which callers it answers, how it
 * treats bad bodies, how the settings start, stop and move it, and what card writes mean for sync,
 * for ratings and for a shutdown in the middle of a request. Requests go through the fixture's
 * send, curl or a bare socket, and their effects are read from the answer, the activity lines and
 * the database. The fixture shares the port, the fixed time and the recorded sync requests. As
 * send uses that port, a test that moves the server has to update it before sending again.
 */
#include <QHostAddress>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "local_api_fixture.h"
#include "models/flash_card.h"
#include "models/review_log.h"
#include "services/app_settings_service.h"

using test_support::await;
using test_support::HttpReply;

namespace {

// Counts in the database itself, so that a check that nothing was stored does not rely on an
// answer of the API.
qsizetype storedCards() { return await(DatabaseService::getAllCards()).size(); }

}  // namespace

// Who may call: local programs (no Origin), browser extensions and pages served from this
// machine. A web page and a rebinding DNS name are refused before anything runs.
TEST_F(LocalApiTest, CallersAreCheckedBeforeAnyRouteRuns) {
    struct Row {
        const char* name;
        QByteArray method;
        QString path;
        QByteArray body;
        QByteArray host;  // empty: the client's own
        QByteArray origin;  // empty: none
        int status;
        QString error;  // the refusal's text; empty when answered
    };
    // The Host header has to include the port: the bare loopback address is refused, while
    // localhost in capitals passes with it. An Origin of "null" counts as an origin that is
    // present and is refused, unlike a missing one. The look-alike row shows that the origin's
    // host is compared as a whole, not by how it begins.
    const Row rows[] = {
        {"foreign host", "GET", "/v1/groups", {}, "evil.example:" + QByteArray::number(port), {}, 403,
         "Host not allowed"},
        {"host without port", "GET", "/v1/groups", {}, "127.0.0.1", {}, 403, "Host not allowed"},
        {"localhost in capitals", "GET", "/v1/groups", {}, "LOCALHOST:" + QByteArray::number(port), {}, 200, ""},
        {"page searches", "GET", "/v1/cards/search?q=a", {}, {}, "https://example.org", 403, "Origin not allowed"},
        {"page posts a card", "POST", "/v1/cards/new", R"({"front":"x"})", {}, "https://example.org", 403,
         "Origin not allowed"},
        {"page preflight", "OPTIONS", "/v1/cards/new", {}, {}, "https://example.org", 403, "Origin not allowed"},
        {"sandboxed page", "POST", "/v1/cards/new", R"({"front":"x"})", {}, "null", 403, "Origin not allowed"},
        {"loopback look-alike", "GET", "/v1/groups", {}, {}, "http://localhost.evil.example", 403,
         "Origin not allowed"},
        {"chrome extension", "GET", "/v1/groups", {}, {}, "chrome-extension://abc", 200, ""},
        {"firefox extension", "GET", "/v1/groups", {}, {}, "moz-extension://x", 200, ""},
        {"local dev page", "GET", "/v1/groups", {}, {}, "http://localhost:5173", 200, ""},
        {"extension preflight", "OPTIONS", "/v1/cards/delete", {}, {}, "chrome-extension://abc", 200, ""},
        {"no origin", "GET", "/v1/groups", {}, {}, {}, 200, ""},
    };
    // Both clients run the same rows with the same expectations, so a result cannot depend on
    // headers that one of them adds or changes by itself.
    for (const bool viaCurl : {false, true}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (viaCurl ? " (curl)" : " (QNetworkAccessManager)"));
            test_support::RawHeaders headers;
            if (!r.host.isEmpty()) headers.append({"Host", r.host});
            if (!r.origin.isEmpty()) headers.append({"Origin", r.origin});
            const qsizetype linesBefore = mcpLines().size();
            HttpReply reply;
            if (viaCurl) {
                QStringList args{"-X", QString::fromLatin1(r.method)};
                for (const auto& [name, value] : headers) args << "-H" << QString::fromLatin1(name + ": " + value);
                if (!r.body.isEmpty()) args << "--data-binary" << QString::fromUtf8(r.body);
                reply = test_support::curlRequest(port, r.path, args);
            } else {
                reply = send(r.method, r.path, r.body, headers);
            }
            EXPECT_EQ(reply.status, r.status) << reply.body.toStdString();
            if (!r.error.isEmpty()) {
                EXPECT_EQ(reply.json(), (QJsonObject{{"error", r.error}}));
                // Without these headers a browser does not let the page read even the refusal, and
                // a preflight fails.
                EXPECT_EQ(reply.corsHeaders(), QStringList());
                // An unchanged number of activity lines shows that the request was turned away
                // before a route could log it.
                EXPECT_EQ(mcpLines().size(), linesBefore);
            } else if (!r.origin.isEmpty()) {
                // The answer names the caller's own origin instead of a wildcard. It therefore has
                // to vary by Origin, or a cache could hand the answer for one origin to another.
                EXPECT_EQ(reply.header("access-control-allow-origin").value_or(""), r.origin);
                EXPECT_EQ(reply.header("vary").value_or(""), "Origin");
                EXPECT_EQ(reply.header("access-control-allow-methods").value_or(""), "GET, POST, DELETE, OPTIONS");
                EXPECT_EQ(reply.header("access-control-allow-headers").value_or(""),
                          "Content-Type, Mcp-Protocol-Version, Mcp-Session-Id");
            } else {
                EXPECT_EQ(reply.corsHeaders(), QStringList());
            }
        }
    }
    // The rows that are answered only read or ask for a preflight, so after both rounds a stored
    // card could come only from a request that should have been refused.
    EXPECT_EQ(storedCards(), 0);
}

// Whatever a client sends, it gets an answer with a JSON error, nothing is stored, and the
// server keeps answering.
TEST_F(LocalApiTest, BadBodiesAreRefusedAndTheServerKeepsRunning) {
    struct Row {
        const char* name;
        QString path;
        QByteArray body;
        QString error;  // empty: only that there is one
    };
    const Row rows[] = {
        {"broken JSON", "/v1/cards/new", "{bad", ""},
        {"a list", "/v1/cards/new", "[]", "Request body must be a JSON object"},
        {"a text where a list belongs", "/v1/cards/batch", R"({"cards":"front"})",
         "cards array is required and must not be empty"},
        {"empty body", "/v1/cards/new", "", ""},
        {"5 MB of text", "/v1/cards/new", QByteArray(5 * 1024 * 1024, 'a'), ""},
        {"invalid UTF-8", "/v1/cards/new", "{\"front\":\"\xff\xfe\"}", ""},
        {"form-encoded", "/v1/cards/new", "front=x&back=y", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each body is sent under a form type, so a row that reaches the JSON error also shows
        // that the declared type did not decide how the body was read.
        const HttpReply reply =
            send("POST", r.path, r.body, {{"Content-Type", "application/x-www-form-urlencoded"}});
        // The client's mistake: 400, not a failure of the server.
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
        const QString error = reply.json().value("error").toString();
        EXPECT_FALSE(error.isEmpty()) << reply.body.left(200).toStdString();
        if (!r.error.isEmpty()) EXPECT_EQ(error, r.error);
        // Checked within the loop, so the trace names the body that led to a stored card.
        EXPECT_EQ(storedCards(), 0);
        EXPECT_EQ(send("GET", "/v1/groups").status, 200);
    }
    // The declared type is no gate: JSON sent as a form is read as JSON.
    EXPECT_EQ(send("POST", "/v1/cards/new", R"({"front":"x"})", {{"Content-Type", "text/plain"}}).status, 200);
    EXPECT_EQ(storedCards(), 1);
}

// Two switches share one server. The extension switch gates the /v1 routes, the MCP switch gates
// /mcp, and the server listens as long as one of them is on. The steps build on each other, and
// each setting is awaited so that the server's state can be read right after it.
TEST_F(LocalApiTest, SwitchesGateTheirRequestsAndStopTheServer) {
    const test_support::RawHeaders extension{{"Origin", "chrome-extension://abc"}};

    await(AppSettingsService::setExtensionEnabled(false));
    ASSERT_TRUE(api().isRunning());
    HttpReply reply = send("GET", "/v1/groups");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Browser extension disabled");
    // Still 404 and not 403: the switch covers the extension's routes, not each path the server is
    // asked for.
    EXPECT_EQ(send("GET", "/").status, 404);
    // With the extension off, MCP requests go on working; a ping is answered with an empty result
    // object.
    EXPECT_EQ(send("POST", "/mcp", R"({"id":1,"method":"ping"})").json()["result"], QJsonObject());

    await(AppSettingsService::setExtensionEnabled(true));
    await(AppSettingsService::setMcpEnabled(false));
    reply = send("GET", "/mcp", {}, extension);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "MCP disabled");
    // The refused GET has no CORS headers, while the refused POST below has them, so an extension
    // can read the reason only from the POST.
    EXPECT_EQ(reply.corsHeaders(), QStringList());
    reply = send("POST", "/mcp", "{}", extension);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "MCP disabled");
    EXPECT_TRUE(reply.hasHeader("access-control-allow-origin"));
    reply = send("OPTIONS", "/mcp", {}, extension);
    // The preflight is answered even while MCP is off. If it failed, the browser would stop there
    // and the extension would not get to see the reason given to the POST.
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.isEmpty());
    EXPECT_TRUE(reply.hasHeader("access-control-allow-methods"));

    // Both off: nothing listens.
    await(AppSettingsService::setExtensionEnabled(false));
    EXPECT_FALSE(api().isRunning());
    reply = send("GET", "/v1/groups");
    // Status 0 stands for no HTTP answer at all; the error shows that the connection itself was
    // refused.
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.error, QNetworkReply::ConnectionRefusedError);

    await(AppSettingsService::setMcpEnabled(true));
    // One switch is enough to bring the server back, on the same port, as the next request shows.
    EXPECT_TRUE(api().isRunning());
    EXPECT_EQ(send("POST", "/mcp", R"({"id":1,"method":"ping"})").status, 200);

    // A new port moves the server.
    const int moved = test_support::freeLoopbackPort();
    await(AppSettingsService::setApiPort(moved));
    // The fixture's port is unchanged here, so send still calls the old one, and the refusal shows
    // that nothing listens there any more.
    EXPECT_EQ(send("GET", "/").error, QNetworkReply::ConnectionRefusedError);
    // The Host header has to name the new port, because the host check includes it. A 404 for the
    // root path is enough to show that the server answers.
    EXPECT_EQ(test_support::httpRequest(moved, "GET", "/", {}, {{"Host", "localhost:" + QByteArray::number(moved)}})
                  .status,
              404);

    // A taken port: the server stays stopped and says so.
    QTcpServer squatter;
    // Port 0 lets the system pick a free port. The squatter then holds it while the setting is
    // pointed at it.
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    await(AppSettingsService::setApiPort(squatter.serverPort()));
    EXPECT_FALSE(api().isRunning());
    // Starting by hand reports the failure through its result and does not move to some other
    // port.
    EXPECT_FALSE(await(api().start()));
    squatter.close();
    // Updates the fixture's port as well, so that send and the server agree again.
    port = test_support::freeLoopbackPort();
    await(AppSettingsService::setApiPort(port));
    EXPECT_TRUE(api().isRunning());
}

// A sync run can take minutes; card writes only start it.
TEST_F(LocalApiTest, CardWritesStartASyncWithoutWaitingForIt) {
    await(AppSettingsService::setAutoSyncEnabled(true));
    HttpReply reply = send("POST", "/v1/cards/new", R"({"front":"q","back":"a"})");
    EXPECT_EQ(reply.status, 200);
    // One write gives exactly one request, with a data change as its reason.
    EXPECT_EQ(sync.requests, QList<SyncReason>{SyncReason::dataChange});
    const QString id = reply.json()["id"].toString();
    EXPECT_EQ(send("POST", "/v1/cards/edit", QStringLiteral(R"({"id":"%1","back":"b"})").arg(id).toUtf8()).status, 200);
    EXPECT_EQ(send("DELETE", "/v1/cards/delete", QStringLiteral(R"({"id":"%1"})").arg(id).toUtf8()).status, 200);
    EXPECT_EQ(send("POST", "/v1/cards/batch", R"({"cards":[{"front":"1"},{"front":"2"}]})").status, 200);
    // New, edit, delete and batch make four. The batch holds two cards but asks once, otherwise
    // the count would be 5.
    EXPECT_EQ(sync.requests.size(), 4);
    // Group changes and reads request none.
    EXPECT_EQ(send("POST", "/v1/groups/new", R"({"name":"G"})").status, 200);
    EXPECT_EQ(send("GET", "/v1/cards/search").status, 200);
    EXPECT_EQ(sync.requests.size(), 4);

    await(AppSettingsService::setAutoSyncEnabled(false));
    EXPECT_EQ(send("POST", "/v1/cards/new", R"({"front":"r"})").status, 200);
    // With automatic sync switched off a card is still stored, but the count stays at 4.
    EXPECT_EQ(sync.requests.size(), 4);
}

// The review screen stores a rating from the copy it loaded the queue with; an API edit of
// the same card may land before or after it. Both changes survive.
TEST_F(LocalApiTest, RatingAndApiEditOfOneCardBothSurvive) {
    for (const bool ratingFirst : {true, false}) {
        SCOPED_TRACE(ratingFirst ? "rating first" : "edit first");
        const QString id =
            send("POST", "/v1/cards/new", R"({"front":"old front","back":"back"})").json()["id"].toString();
        // Read before either change, so it stands for the copy in the review queue and keeps the
        // old front in both rounds.
        const FlashCard windowCopy = *await(DatabaseService::getCard(id));
        // Changes the scheduling fields only. The rated card still carries the old front, so
        // storing it as a whole after the edit would undo the edit; this is why the store is also
        // given the copy the rating started from.
        const FlashCard rated = windowCopy.copyWith({.reps = 1,
                                                     .stability = 3.5,
                                                     .difficulty = 5.25,
                                                     .scheduledDays = 3,
                                                     .state = 2,
                                                     .nextReview = now + 3 * 86'400'000,
                                                     .lastReview = now});
        const ReviewLog log({.cardId = id, .rating = 2, .reviewedAt = now, .intervalBefore = 0, .intervalAfter = 3,
                             .duration = 5, .isNewCard = true});
        const QByteArray edit = QStringLiteral(R"({"id":"%1","front":"new front"})").arg(id).toUtf8();
        // As the review screen stores a rating.
        if (ratingFirst) {
            await(DatabaseService::storeReviewOutcome(rated, log, windowCopy));
            ASSERT_EQ(send("POST", "/v1/cards/edit", edit).status, 200);
        } else {
            ASSERT_EQ(send("POST", "/v1/cards/edit", edit).status, 200);
            await(DatabaseService::storeReviewOutcome(rated, log, windowCopy));
        }
        // The first pass may be served from memory. The second closes and reopens the same
        // profile, which shows that the combined card also reached the disk.
        for (const bool fromDisk : {false, true}) {
            SCOPED_TRACE(fromDisk ? "after reopening" : "cached");
            if (fromDisk) {
                await(DatabaseService::close());
                await(DatabaseService::init(QStringLiteral("00000000")));
            }
            const FlashCard stored = *await(DatabaseService::getCard(id));
            EXPECT_EQ(stored.front(), "new front");
            EXPECT_EQ(stored.back(), "back");
            EXPECT_EQ(stored.reps(), 1);
            EXPECT_EQ(stored.state(), 2);
            EXPECT_DOUBLE_EQ(stored.stability(), 3.5);
            // Three times 86,400,000 milliseconds, that is three days after now, in line with the
            // 3 scheduled days.
            EXPECT_EQ(stored.nextReview(), now + 3 * 86'400'000);
            EXPECT_EQ(stored.lastReview(), now);
            // The card has to count as not yet synced in either order, as both changes are still
            // local.
            EXPECT_FALSE(stored.synced());
            // The rating is logged once; the edit must neither drop that entry nor add another.
            EXPECT_EQ(await(DatabaseService::getCardRecord(id)).size(), 1);
        }
        // The search sees the new front.
        EXPECT_TRUE(await(DatabaseService::searchCardIds("new front", 10)).contains(id));
        // The old words have to leave the search, not just be joined by the new ones. The check
        // asks for this id because the first round's card is still stored during the second.
        EXPECT_FALSE(await(DatabaseService::searchCardIds("old front", 10)).contains(id));
    }
}

// Turning the server off while a card is being stored cuts the connection; the card is
// stored all the same and the next start serves again.
TEST_F(LocalApiTest, StoppingDuringARequestCutsItsConnectionOnly) {
    // A bare socket lets the test go on while its request is still open, which it needs in order
    // to stop the server in between.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(client.waitForConnected(5000));
    const QByteArray body = R"({"front":"mid-flight"})";
    // The request is written by hand, so it has to carry the port in Host to pass the host check,
    // and a length equal to the body's for the server to know where the body ends.
    client.write("POST /v1/cards/new HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                 "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    // The activity line is written before the store is awaited.
    ASSERT_TRUE(QTest::qWaitFor([] { return mcpLines().size() == 1; }, 5000));
    // The route has begun by now but has not answered. Stopping before the activity line appeared
    // could cut the request off before any work was started.
    api().stop();
    // The wait runs the event loop, which the client's socket needs to notice that the connection
    // was closed.
    EXPECT_TRUE(QTest::qWaitFor([&client] { return client.state() == QAbstractSocket::UnconnectedState; }, 5000));
    // The client sees no success although the card gets stored, so a broken connection does not
    // mean that a write failed.
    EXPECT_FALSE(client.readAll().contains("200 OK"));
    // Polled with a time limit, because the store may finish only after the connection is gone.
    EXPECT_TRUE(QTest::qWaitFor([] { return storedCards() == 1; }, 5000));
    ASSERT_TRUE(await(api().start()));
    EXPECT_EQ(send("GET", "/v1/groups").status, 200);
}
