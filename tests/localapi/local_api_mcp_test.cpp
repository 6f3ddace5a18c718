/*
 * Exercises the local MCP endpoint over real HTTP on the loopback address, from raw bytes up to a
 * Node client built on the SDK. Requests are posted and answered in the response body, and when
 * they name a session the same answer is also expected on that session's event stream, which a
 * small raw-socket reader takes apart chunk by chunk. Server and test share one event loop, so
 * waits have to keep that loop running instead of blocking it. Most session checks use hand-driven
 * timers: a stream is opened first, then the clock is advanced, then the event is read.
 */
#include <QHostAddress>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <QtHttpServer/QHttpServer>

#include "local_api_fixture.h"
#include "localapi/local_api_mcp.h"
#include "models/flash_card.h"
#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "support/manual_timers.h"
#include "utils/api_client_factory.h"

using test_support::await;
using test_support::HttpReply;

namespace {

// A raw client of one event stream: the head as it arrived, then the chunked body taken
// apart chunk by chunk, so that every event can be checked as one whole chunk.
class EventStream {
public:
    // Sends the GET and returns once the response head is parsed, leaving any body bytes already
    // received in m_buffer. If no complete head comes within five seconds or the connection closes
    // first, status stays 0 and head stays empty, so a caller should check status before reading
    // events.
    EventStream(int port, const test_support::RawHeaders& headers = {}) {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { m_buffer += m_socket.readAll(); });
        m_socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        // This wait does not run the event loop, which is fine because the operating system
        // completes the connection for a listening socket. The answer does need the server's code
        // to run, hence qWaitFor further down.
        m_socket.waitForConnected(5000);
        QByteArray request = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                             "\r\nAccept: text/event-stream\r\n";
        // Extra headers are appended after the fixed ones, so passing Host or Accept here would
        // send that name twice.
        for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
        m_socket.write(request + "\r\n");
        (void)QTest::qWaitFor([this] { return m_buffer.contains("\r\n\r\n") || closed(); }, 5000);
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) return;
        // Splitting at the line feed leaves a carriage return at the end of each line; the
        // trimmed() calls below remove it from header values. In the first line, "HTTP/1.1 200 OK"
        // splits at spaces and value(1) gives "200"; a malformed line gives an empty value and so
        // status 0.
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        // Dropping the head and its four-byte terminator leaves the buffer starting at the size
        // line of the first chunk, which takeChunk() relies on.
        m_buffer.remove(0, end + 4);
        status = lines.first().split(' ').value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            head.headers.append({lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed()});
        }
        head.status = status;
    }

    // Describes the socket only: chunks received before the connection closed can still be waiting
    // in m_buffer.
    bool closed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    void close() { m_socket.abort(); }

    // The next chunk as it arrives; nothing when none comes (the stream ended or stays quiet).
    std::optional<QByteArray> nextEvent() {
        // The predicate itself consumes the chunk, so its result has to be kept out here; asking
        // takeChunk() again after the wait would return the following chunk and lose this one. The
        // second call is therefore made only when the wait ended with nothing, to pick up data
        // that came in with the close or at the timeout.
        std::optional<QByteArray> event;
        (void)QTest::qWaitFor([this, &event] { return (event = takeChunk()) || closed(); }, 5000);
        return event ? event : takeChunk();
    }
    // A chunk that has already arrived, without waiting.
    std::optional<QByteArray> pendingEvent() {
        // One pass over the event loop lets data that is ready reach m_buffer. The call then
        // returns the oldest unread chunk, so a test that expects silence must first have read the
        // earlier events.
        QCoreApplication::processEvents();
        return takeChunk();
    }
    // True once the body ended with its last chunk.
    bool finished() const { return m_finished; }

    int status = 0;
    HttpReply head;

private:
    // Takes one chunk off the front of the buffer: a hexadecimal size line, the data, then a line
    // break. For "d\r\n: keepalive\n\n\r\n" lineEnd is 1 and size is 13, so 1 + 2 + 13 + 2 = 18
    // bytes must be present; the 13 in the middle are returned and all 18 removed.
    std::optional<QByteArray> takeChunk() {
        const qsizetype lineEnd = m_buffer.indexOf("\r\n");
        if (lineEnd < 0) return std::nullopt;
        bool ok = false;
        const qsizetype size = m_buffer.left(lineEnd).toLongLong(&ok, 16);
        // A chunk that is still incomplete is left in the buffer untouched, so a later call can
        // try again once more bytes have arrived.
        if (!ok || m_buffer.size() < lineEnd + 2 + size + 2) return std::nullopt;
        const QByteArray data = m_buffer.mid(lineEnd + 2, size);
        m_buffer.remove(0, lineEnd + 2 + size + 2);
        // The closing chunk "0\r\n\r\n" is consumed but yields no event. The return value is the
        // same as for "nothing yet"; m_finished is what tells the two apart.
        if (size == 0) {
            m_finished = true;
            return std::nullopt;
        }
        return data;
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    bool m_finished = false;
};

// The JSON has to be compact, on a single line, because a line break would end the data field of
// the event.
QByteArray messageEvent(const QByteArray& json) { return "event: message\ndata: " + json + "\n\n"; }

// Returns an empty string when the event does not match, which callers check with isEmpty(). The
// pattern accepts a lower-case version 4 UUID: the third group starts with 4 and the fourth with
// 8, 9, a or b.
QString sessionIdOf(const QByteArray& endpointEvent) {
    static const QRegularExpression pattern(
        R"(^event: endpoint\ndata: /mcp\?session_id=([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\n\n$)");
    return pattern.match(QString::fromUtf8(endpointEvent)).captured(1);
}

// A missing tool gives a null value, whose further lookups yield undefined, so comparing a field
// with an expected text or object fails instead of crashing.
QJsonValue toolByName(const QJsonArray& tools, const QString& name) {
    for (const QJsonValue& tool : tools) {
        if (tool["name"] == name) return tool;
    }
    return {};
}

}  // namespace

// The server with the program's timers under the test's control.
class McpTest : public LocalApiTest {
public:
    // Without a session id the answer comes in the response body alone; with the id of an open
    // session it is also written to that session's stream.
    HttpReply post(const QByteArray& body, const QString& sessionId = {}) const {
        const QString path = sessionId.isEmpty() ? QStringLiteral("/mcp") : "/mcp?session_id=" + sessionId;
        return send("POST", path, body, {{"Content-Type", "application/json"}});
    }
    // The result of a request, or its error object.
    QJsonObject call(const QString& method, const QJsonObject& params = {}) const {
        // A fixed id is enough because each call waits for its own reply before the next is sent.
        const QJsonObject message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        const QJsonObject reply = post(QJsonDocument(message).toJson(QJsonDocument::Compact)).json();
        return reply.contains("error") ? reply["error"].toObject() : reply["result"].toObject();
    }
    // A tool's result decoded from its text, or the error object.
    QJsonObject tool(const QString& name, const QJsonObject& arguments) const {
        // A successful result carries its JSON as a string inside content[0].text, so it is
        // decoded a second time. Failures have no content and are passed on as they are, which
        // lets tests compare code and message directly.
        const QJsonObject result = call("tools/call", {{"name", name}, {"arguments", arguments}});
        if (!result.contains("content")) return result;
        return QJsonDocument::fromJson(result["content"][0]["text"].toString().toUtf8()).object();
    }
    // Opens a stream and lets its endpoint event arrive.
    QString openSession(EventStream& stream) {
        // The clock is shared by all timers of the test, so this also brings every other pending
        // timer closer by the same amount. An empty id is returned when no valid endpoint event
        // arrives.
        timers.advance(McpSession::kEndpointDelayMs);
        return sessionIdOf(stream.nextEvent().value_or(""));
    }

    ManualTimers timers{now};
};

TEST_F(McpTest, StreamCarriesEndpointKeepAliveAndEveryReply) {
    EventStream stream(port);
    ASSERT_EQ(stream.status, 200);
    EXPECT_EQ(stream.head.header("content-type"), "text/event-stream");
    EXPECT_EQ(stream.head.header("transfer-encoding"), "chunked");
    EXPECT_EQ(stream.head.header("cache-control"), "no-cache");
    EXPECT_EQ(stream.head.header("x-accel-buffering"), "no");
    EXPECT_FALSE(stream.head.hasHeader("content-length"));
    EXPECT_EQ(stream.head.corsHeaders(), QStringList());  // no Origin, no cross-origin headers

    // Opening a stream arms two timers at once: the endpoint event after 500 ms and the first
    // keep-alive after 15000 ms.
    EXPECT_EQ(timers.pendingMs(), (QList<qint64>{500, 15000}));
    // Checks the exact edge: nothing at 499 ms, the endpoint event one millisecond later.
    timers.advance(499);
    EXPECT_FALSE(stream.pendingEvent());
    timers.advance(1);
    const QString id = sessionIdOf(stream.nextEvent().value_or(""));
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(api().mcpSessionIds(), QStringList{id});
    // The keep-alive counts from the opening of the stream, not from the endpoint event: 15000 -
    // 500 = 14500 ms remain.
    EXPECT_EQ(timers.pendingMs(), QList<qint64>{14500});
    timers.advance(14500);
    EXPECT_EQ(stream.nextEvent(), ": keepalive\n\n");
    // After firing, the keep-alive is armed again with its full interval.
    EXPECT_EQ(timers.pendingMs(), QList<qint64>{15000});

    struct Row {
        const char* name;
        QByteArray body;
        QByteArray reply;  // empty: 202 with an empty body and nothing on the stream
    };
    // Replies are compared byte for byte, with keys in the alphabetical order in which QJsonObject
    // writes them. What makes a message a request is the presence of an id, not its value, so
    // "id":null is answered. Note the error ids: a missing method is answered with a null id even
    // though 3 was sent, while a method of the wrong type keeps the 3.
    const Row rows[] = {
        {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
        // Without an id nothing is answered, whatever is wrong with the rest; nothing runs.
        {"notification with params a list", R"({"method":"tools/list","params":[1]})", ""},
        {"notification with method not a text", R"({"method":5,"params":"x"})", ""},
        {"notification of a tool call", R"({"method":"tools/call","params":{"name":"cards_get","arguments":{"id":"x"}}})", ""},
        {"notification of an unknown method", R"({"method":"foo/bar"})", ""},
        {"not JSON", "{oops", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"empty body", "", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"a list", "[1]", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {"no method", R"({"id":3})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {"method not a text", R"({"id":3,"method":5})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})"},
        {"text id", R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
        {"null id", R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {"unknown method", R"({"id":7,"method":"foo/bar"})",
         R"({"error":{"code":-32601,"message":"Method not found: foo/bar"},"id":7,"jsonrpc":"2.0"})"},
        {"params a list", R"({"id":8,"method":"tools/list","params":[1]})",
         R"({"error":{"code":-32602,"message":"Invalid params"},"id":8,"jsonrpc":"2.0"})"},
        {"tool name not a text", R"({"id":9,"method":"tools/call","params":{"name":5}})",
         R"({"error":{"code":-32602,"message":"Invalid params"},"id":9,"jsonrpc":"2.0"})"},
        {"arguments a text", R"({"id":10,"method":"tools/call","params":{"name":"cards_get","arguments":"x"}})",
         R"({"error":{"code":-32602,"message":"Invalid params"},"id":10,"jsonrpc":"2.0"})"},
        {"unknown tool", R"({"id":11,"method":"tools/call","params":{"name":"nope"}})",
         R"({"error":{"code":-32601,"message":"Tool not found: nope"},"id":11,"jsonrpc":"2.0"})"},
        {"tool without id", R"({"id":12,"method":"tools/call","params":{"name":"cards_get"}})",
         R"({"error":{"code":-32603,"message":"id is required"},"id":12,"jsonrpc":"2.0"})"},
        {"initialize", R"({"id":13,"method":"initialize","params":null})",
         R"({"id":13,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
         R"("protocolVersion":"2024-11-05","serverInfo":{"name":"quibbet","version":"1.0.0"}}})"},
    };
    // All rows share one open stream, so their order matters: an event wrongly sent for a
    // notification would be read as the reply of the next answered row and fail there.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const HttpReply reply = post(r.body, id);
        if (r.reply.isEmpty()) {
            EXPECT_EQ(reply.status, 202);
            EXPECT_TRUE(reply.body.isEmpty());
            continue;
        }
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_EQ(reply.body, r.reply);
        // The same text as the stream's next event: nothing else came before it.
        EXPECT_EQ(stream.nextEvent(), messageEvent(r.reply));
    }
    EXPECT_FALSE(stream.pendingEvent());
    // The tool call without an id and the two calls with invalid params leave no line. A call is
    // logged once its params are accepted, even when the tool then fails.
    EXPECT_EQ(mcpLines().filter("] MCP tool call: ").size(), 2);  // the unknown tool and cards_get
}

TEST_F(McpTest, ToolListFollowsTheCatalogueAndItsHints) {
    const QStringList order{"cards_new",    "cards_batch", "cards_search", "cards_edit",    "cards_delete",
                            "cards_record", "cards_get",   "cards_due",    "groups_list",   "groups_new",
                            "groups_delete", "groups_rename", "groups_stats"};
    // Asks the server afresh each time, so changed hints show up in the next list.
    const auto listed = [this] { return call("tools/list")["tools"].toArray(); };
    QJsonArray tools = listed();
    QStringList names;
    for (const QJsonValue& tool : tools) names.append(tool["name"].toString());
    EXPECT_EQ(names, order);
    // Tools that take no arguments have no "required" key at all, whereas those below, whose
    // arguments are all optional, have an empty list.
    for (const char* name : {"groups_list", "groups_stats"}) {
        EXPECT_FALSE(toolByName(tools, name)["inputSchema"].toObject().contains("required")) << name;
        EXPECT_EQ(toolByName(tools, name)["inputSchema"]["properties"], QJsonObject()) << name;
    }
    for (const char* name : {"cards_record", "cards_due"})
        EXPECT_EQ(toolByName(tools, name)["inputSchema"]["required"], QJsonArray()) << name;
    EXPECT_EQ(toolByName(tools, "cards_new")["inputSchema"]["required"], (QJsonArray{"front", "back"}));
    EXPECT_EQ(toolByName(tools, "cards_batch")["inputSchema"]["properties"]["cards"]["items"]["required"],
              QJsonArray{"front"});
    EXPECT_TRUE(toolByName(tools, "cards_record")["description"].toString().contains("stability (FSRS, days)"));
    const QString defaultQuery = toolByName(tools, "cards_search")["inputSchema"]["properties"]["query"]["description"]
                                     .toString();
    EXPECT_TRUE(defaultQuery.startsWith("Extract 2-3 specific technical keywords"));

    // Hints of a signed-in user, as the cloud service sends them.
    QHttpServer cloud;
    // Keys name either a tool or "tool.argument". The empty text for cards_get checks that a blank
    // hint leaves the built-in description in place.
    cloud.route("/v1/u/mcphints", [] {
        return QHttpServerResponse(
            QJsonObject{{"hints", QJsonObject{{"cards_search.query", "Use one word."}, {"cards_get", ""}}}});
    });
    // Port 0 lets the system pick a free port; listen() returns the one chosen, or 0 on failure.
    const quint16 cloudPort = cloud.listen(QHostAddress::LocalHost, 0);
    ASSERT_NE(cloudPort, 0);
    ApiClientFactory::setBaseUrlForTesting(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(cloudPort)));
    AuthService::setSessionToken(QStringLiteral("token"));
    await(AppSettingsService::fetchMcpHints());
    tools = listed();
    EXPECT_EQ(toolByName(tools, "cards_search")["inputSchema"]["properties"]["query"]["description"], "Use one word.");
    EXPECT_TRUE(toolByName(tools, "cards_get")["description"].toString().startsWith("Get a single card by ID"));

    AuthService::setSessionToken(std::nullopt);
    await(AppSettingsService::fetchMcpHints());  // signed out: the hints are gone
    ApiClientFactory::setBaseUrlForTesting({});
    EXPECT_EQ(toolByName(listed(), "cards_search")["inputSchema"]["properties"]["query"]["description"], defaultQuery);
}

TEST_F(McpTest, ToolsRunTheOperationsAndReadTheirArguments) {
    const QString id = tool("cards_new", {{"front", "MCP question"}, {"back", "answer"}, {"group", "MCP"}})["id"].toString();
    ASSERT_FALSE(id.isEmpty());
    // Six cards match "topic", so the limits below show as a count of either 5 or 6.
    for (int i = 0; i < 6; ++i) tool("cards_new", {{"front", QStringLiteral("topic %1").arg(i)}});

    // A fractional limit loses its fraction (5.7 gives 5), null counts as not given, and a number
    // far beyond the integer range still returns all six. A text is refused even if it holds
    // digits.
    EXPECT_EQ(tool("cards_search", {{"query", "topic"}, {"limit", 5.7}})["cards"].toArray().size(), 5);
    EXPECT_EQ(tool("cards_search", {{"query", "topic"}, {"limit", QJsonValue()}})["cards"].toArray().size(), 6);
    EXPECT_EQ(tool("cards_search", {{"query", "topic"}, {"limit", 1e300}})["cards"].toArray().size(), 6);
    EXPECT_EQ(tool("cards_search", {{"query", "topic"}, {"limit", "5"}}),
              (QJsonObject{{"code", -32603}, {"message", "limit must be a number"}}));
    EXPECT_EQ(tool("cards_record", {{"since", true}})["message"], "since must be a number");

    // Only the back is sent; the group checked below must come through the edit unchanged.
    EXPECT_EQ(tool("cards_edit", {{"id", id}, {"back", "new answer"}}), (QJsonObject{{"status", "ok"}}));
    const QJsonObject card = tool("cards_get", {{"id", id}})["card"].toObject();
    EXPECT_EQ(card["back"], "new answer");
    EXPECT_EQ(card["group"], "MCP");
    EXPECT_EQ(tool("cards_get", {{"id", "missing"}})["message"], "Card not found: missing");

    struct Row {
        const char* name;
        QJsonObject arguments;
        QString message;  // the failure's text
    };
    // Text made of blanks counts as empty, but the message depends on the tool: cards_edit says
    // "cannot be empty", groups_new says "is required".
    const Row failures[] = {
        {"cards_new", {{"back", "no front"}}, "front is required"},
        {"cards_edit", {{"id", id}, {"front", "  "}}, "front cannot be empty"},
        {"groups_new", {{"name", " "}}, "name is required"},
        {"groups_delete", {{"name", "Default"}}, "Cannot delete default group"},
        {"groups_rename", {{"oldName", "MCP"}}, "newName is required"},
        {"groups_rename", {{"newName", "X"}}, "oldName is required"},
    };
    for (const Row& r : failures) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tool(r.name, r.arguments), (QJsonObject{{"code", -32603}, {"message", r.message}}));
    }

    EXPECT_EQ(tool("groups_new", {{"name", " Physics "}})["name"], "Physics");
    EXPECT_TRUE(tool("groups_list", {})["groups"].toArray().contains("Physics"));
    EXPECT_EQ(tool("groups_rename", {{"oldName", "Physics"}, {"newName", "Chemistry"}}), (QJsonObject{{"status", "ok"}}));
    // Groups without cards are counted too: Chemistry has none, yet both lists must have the same
    // length.
    EXPECT_EQ(tool("groups_stats", {})["groups"].toArray().size(), tool("groups_list", {})["groups"].toArray().size());
    // A card that was just created is due at once. The "topic" cards were added without a group
    // and must not appear here.
    EXPECT_EQ(tool("cards_due", {{"group", "MCP"}})["cards"].toArray().size(), 1);

    // The result text is the compact JSON of the tool's result.
    const QJsonObject deleted = call("tools/call", {{"name", "cards_delete"}, {"arguments", QJsonObject{{"id", id}}}});
    EXPECT_EQ(deleted, (QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", R"({"status":"ok"})"}}}}}));
    // Deleting only marks the card: the row can still be read and carries its deletion time.
    EXPECT_TRUE(await(DatabaseService::getCard(id))->deletedAt().has_value());
    EXPECT_TRUE(mcpLines().contains(logLine("MCP tool call: cards_delete")));
    // A name cannot start a line of its own in the activity log.
    tool("evil\n[2020-01-01T00:00:00.000] forged", {});
    // The expected text is a raw literal, so its \n is a backslash and an n, while the name sent
    // above holds a real line break.
    EXPECT_TRUE(mcpLines().contains(logLine(R"(MCP tool call: evil\n[2020-01-01T00:00:00.000] forged)")));
}

TEST_F(McpTest, SessionsEndWithTheirClientAndWithTheServer) {
    // The client goes away: its session and timers with it.
    {
        EventStream stream(port);
        const QString id = openSession(stream);
        ASSERT_FALSE(id.isEmpty());
        stream.close();
        // The server learns of the lost connection through the event loop, so the session
        // disappears a little later and has to be waited for.
        ASSERT_TRUE(QTest::qWaitFor([] { return api().mcpSessionIds().isEmpty(); }, 5000));
        EXPECT_EQ(timers.pendingMs(), QList<qint64>());
        // Still answered, in the body only.
        EXPECT_EQ(post(R"({"id":1,"method":"ping"})", id).body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
    }

    // The server stops: every stream ends, and a restart starts with none.
    EventStream first(port);
    EventStream second(port);
    ASSERT_EQ(api().mcpSessionIds().size(), 2);
    // Both streams were opened at the same manual time, so one step sends both endpoint events.
    // They are read here so that the check after the stop would notice any further event.
    timers.advance(McpSession::kEndpointDelayMs);
    ASSERT_TRUE(first.nextEvent());
    ASSERT_TRUE(second.nextEvent());
    api().stop();
    EXPECT_TRUE(api().mcpSessionIds().isEmpty());
    EXPECT_EQ(timers.pendingMs(), QList<qint64>());
    for (EventStream* stream : {&first, &second}) {
        // The sessions are gone as soon as stop() returns, but the clients see their sockets close
        // only once the loop has run.
        EXPECT_TRUE(QTest::qWaitFor([stream] { return stream->closed(); }, 5000));
        EXPECT_FALSE(stream->pendingEvent());
    }
    ASSERT_TRUE(await(api().start()));
    EXPECT_TRUE(api().mcpSessionIds().isEmpty());
    EventStream third(port);
    EXPECT_EQ(api().mcpSessionIds().size(), 1);
}

TEST_F(McpTest, RefusedStreamsOpenNoSession) {
    struct Row {
        const char* name;
        test_support::RawHeaders headers;
        bool mcpEnabled;
        QByteArray body;
    };
    const Row rows[] = {
        {"web page", {{"Origin", "https://example.org"}}, true, R"({"error":"Origin not allowed"})"},
        {"foreign host", {{"Host", "evil.example:" + QByteArray::number(port)}}, true, R"({"error":"Host not allowed"})"},
        {"switched off", {}, false, "MCP disabled"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The first two rows keep MCP enabled, so their refusal can come only from the header
        // under test.
        await(AppSettingsService::setMcpEnabled(r.mcpEnabled));
        const HttpReply reply = send("GET", "/mcp", {}, r.headers);
        EXPECT_EQ(reply.status, 403);
        // The status is 403 in all three cases, so the body is what tells the reasons apart; the
        // switched-off answer is plain text, not JSON.
        EXPECT_EQ(reply.body, r.body);
        EXPECT_TRUE(api().mcpSessionIds().isEmpty());
        EXPECT_EQ(timers.pendingMs(), QList<qint64>());
    }
    // An allowed origin is named in place of a wildcard.
    await(AppSettingsService::setMcpEnabled(true));
    EventStream stream(port, {{"Origin", "chrome-extension://abc"}});
    EXPECT_EQ(stream.head.header("access-control-allow-origin"), "chrome-extension://abc");
}

// The official SDK client over both transports, on real timers, as an AI client uses it.
TEST_F(LocalApiTest, SdkClientWorksOverBothTransports) {
    for (const char* kindName : {"sse", "streamable"}) {
        SCOPED_TRACE(kindName);
        const QString kind = QString::fromLatin1(kindName);
        // The transport's name makes the card text differ between the two rounds, so the check on
        // foundIds can expect exactly the card of this round.
        const QString front = "Capital of France? (" + kind + ")";
        QProcess node;
        node.setWorkingDirectory(QStringLiteral(QUIBBET_MCP_CLIENT_DIR));
        node.start(QStringLiteral("node"), {QStringLiteral("client.mjs"),
                                            QStringLiteral("http://127.0.0.1:%1/mcp").arg(port), kind, front});
        // The server answers on this loop: the script is never waited for blockingly.
        ASSERT_TRUE(QTest::qWaitFor([&node] { return node.state() == QProcess::NotRunning; }, 60000));
        const QByteArray errors = node.readAllStandardError();
        ASSERT_EQ(node.exitCode(), 0) << errors.toStdString();
        // The script reports everything it saw as one JSON object on standard output; anything
        // else there would leave this object empty and fail the checks below.
        const QJsonObject seen = QJsonDocument::fromJson(node.readAllStandardOutput()).object();

        EXPECT_EQ(seen["server"]["name"], "quibbet");
        const QJsonArray tools = seen["tools"].toArray();
        // An assertion, not an expectation, because the lookups by index up to 12 depend on it.
        ASSERT_EQ(tools.size(), 13);
        EXPECT_EQ(tools[0]["name"], "cards_new");
        EXPECT_EQ(tools[12]["name"], "groups_stats");
        // Compared with JSON null, which is not the same as a missing key: Qt reads that as
        // undefined. The script therefore has to write null for a tool without "required", and an
        // empty list for one whose arguments are all optional.
        EXPECT_EQ(toolByName(tools, "groups_list")["required"], QJsonValue());
        EXPECT_EQ(toolByName(tools, "groups_stats")["required"], QJsonValue());
        EXPECT_EQ(toolByName(tools, "cards_record")["required"], QJsonArray());
        EXPECT_EQ(toolByName(tools, "cards_due")["required"], QJsonArray());
        const QString id = seen["created"]["id"].toString();
        EXPECT_EQ(seen["foundIds"], QJsonArray{id});
        EXPECT_EQ(seen["edited"], (QJsonObject{{"status", "ok"}}));
        EXPECT_EQ(seen["ping"], QJsonObject());
        EXPECT_EQ(seen["unknownTool"]["code"], -32601);

        // Reads the database directly, so the edit is confirmed in storage and not just in the
        // client's own report.
        const std::optional<FlashCard> card = await(DatabaseService::getCard(id));
        ASSERT_TRUE(card.has_value());
        EXPECT_EQ(card->front(), front);
        EXPECT_EQ(card->back(), "edited back");
        EXPECT_EQ(DatabaseService::groupNameFor(card->groupId()), "MCP");
        // Its streams went with it.
        EXPECT_TRUE(QTest::qWaitFor([] { return api().mcpSessionIds().isEmpty(); }, 5000));
    }
}
