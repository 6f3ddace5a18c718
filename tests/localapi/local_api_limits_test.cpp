// What a hostile or broken local client can cost the server: every request is read within
// its limits, answered with a clear status, and nothing it carried is stored.

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

#include "local_api_fixture.h"
#include "utils/card_text_limit.h"

using test_support::await;

namespace {

qsizetype storedCards() { return await(DatabaseService::getAllCards()).size(); }

// A connection that writes raw bytes and collects whatever comes back.
struct RawClient {
    explicit RawClient(int port) {
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        // The event loop runs meanwhile, so the server takes each connection as it comes.
        connected = QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }
    void write(const QByteArray& bytes) {
        socket.write(bytes);
        socket.flush();
    }
    // Everything received until the server closes, or `ms` passed.
    bool waitClosed(int ms = 5000) {
        const bool closed = QTest::qWaitFor(
            [this] {
                received += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            ms);
        received += socket.readAll();
        return closed;
    }
    bool waitFor(const QByteArray& text, int ms = 5000) {
        return QTest::qWaitFor(
            [&] {
                received += socket.readAll();
                return received.contains(text);
            },
            ms);
    }
    int status() const {
        if (!received.startsWith("HTTP/1.1 ")) return 0;
        return received.mid(9, 3).toInt();
    }

    QTcpSocket socket;
    QByteArray received;
    bool connected = false;
};

}  // namespace

class LocalApiLimitsTest : public LocalApiTest {
public:
    QByteArray host() const { return "Host: 127.0.0.1:" + QByteArray::number(port) + "\r\n"; }
    // Restarts the server with short timeouts, so the waits of a test stay short.
    void restartWithLimits(const LocalApiLimits& limits) {
        api().stop();
        api().setLimitsForTesting(limits);
        ASSERT_TRUE(await(api().start()));
    }
    void TearDown() override {
        api().setLimitsForTesting({});
        LocalApiTest::TearDown();
    }
};

// Framing the server cannot trust, and bodies over the cap: each is refused from its head
// alone (no body byte is sent), the connection closes, and nothing is stored.
TEST_F(LocalApiLimitsTest, MalformedOrOversizedRequestsAreRefusedAndClosed) {
    struct Row {
        const char* name;
        QByteArray head;  // after the request line and Host
        QByteArray body;
        int status;
    };
    const Row rows[] = {
        {"20 MB content-length", "Content-Length: 20971520\r\n", {}, 413},
        {"20 MB declared chunk", "Transfer-Encoding: chunked\r\n", "1400000\r\n", 413},
        {"two content-lengths", "Content-Length: 5\r\nContent-Length: 5\r\n", R"({"a"})", 400},
        {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\n{\"a\"}\r\n0\r\n\r\n", 400},
        {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n", 400},
        {"negative chunk size", "Transfer-Encoding: chunked\r\n", "-5\r\nhello\r\n", 400},
        {"chunk without its line end", "Transfer-Encoding: chunked\r\n", "2\r\nabcdef\r\n", 400},
        {"two hosts", "Host: evil.example\r\nContent-Length: 2\r\n", "{}", 400},
        {"non-numeric length", "Content-Length: 1e3\r\n", {}, 400},
        {"folded header", "Content-Length: 2\r\n X-Folded: yes\r\n", "{}", 400},
        {"other transfer coding", "Transfer-Encoding: gzip\r\n", {}, 501},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(port);
        ASSERT_TRUE(client.connected);
        client.write("POST /v1/cards/new HTTP/1.1\r\n" + host() + row.head + "\r\n" + row.body);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(client.status(), row.status) << client.received.constData();
        EXPECT_TRUE(client.received.contains("connection: close"));
    }
    EXPECT_EQ(storedCards(), 0);
    EXPECT_EQ(send("GET", "/v1/groups").status, 200);
}

// A client that sends its whole oversized body without waiting (as a browser's fetch does)
// still reads the 413: the server drops what follows instead of resetting the connection.
TEST_F(LocalApiLimitsTest, AClientStillSendingReadsTheRefusal) {
    LocalApiLimits limits;
    limits.maxBodyBytes = 64 * 1024;
    restartWithLimits(limits);
    const QByteArray body(4 * 1024 * 1024, 'x');
    const struct {
        const char* name;
        QByteArray head;
        QByteArray body;
    } rows[] = {
        {"declared length", "Content-Length: " + QByteArray::number(body.size()) + "\r\n", body},
        {"chunked", "Transfer-Encoding: chunked\r\n", QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawClient client(port);
        client.write("POST /v1/cards/new HTTP/1.1\r\n" + host() + row.head + "\r\n" + row.body);
        EXPECT_TRUE(client.waitClosed());
        EXPECT_EQ(client.status(), 413);
    }
    EXPECT_EQ(storedCards(), 0);
}

// A chunked body is counted while it arrives: the chunk that passes the cap gets 413.
TEST_F(LocalApiLimitsTest, ChunkedBodyIsCutAtTheCap) {
    LocalApiLimits limits;
    limits.maxBodyBytes = 64 * 1024;
    restartWithLimits(limits);
    RawClient client(port);
    client.write("POST /v1/cards/new HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n");
    const QByteArray chunk(16 * 1024, 'x');
    for (int i = 0; i < 5 && client.socket.state() == QAbstractSocket::ConnectedState; ++i)
        client.write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.status(), 413);
    EXPECT_EQ(storedCards(), 0);

    // Under the cap the same framing is read whole and served.
    RawClient fine(port);
    const QByteArray body = R"({"front":"chunked card"})";
    fine.write("POST /v1/cards/new HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
               "5\r\n" + body.left(5) + "\r\n" + QByteArray::number(body.size() - 5, 16) + ";ext=1\r\n" + body.mid(5) +
               "\r\n0\r\n\r\n");
    EXPECT_TRUE(fine.waitClosed());
    EXPECT_EQ(fine.status(), 200) << fine.received.constData();
    EXPECT_EQ(storedCards(), 1);
}

// Slow clients: a head sent a byte at a time, a body that stops, a keep-alive connection left
// idle. Each is closed when its time is up; the head and body get 408 first.
TEST_F(LocalApiLimitsTest, SlowClientsAreClosedWhenTheirTimeIsUp) {
    LocalApiLimits limits;
    limits.headTimeoutMs = 600;
    limits.bodyTimeoutMs = 600;
    limits.idleTimeoutMs = 600;
    restartWithLimits(limits);

    RawClient dripping(port);
    const QByteArray request = "GET /v1/groups HTTP/1.1\r\n" + host() + "\r\n";
    QElapsedTimer clock;
    clock.start();
    for (qsizetype i = 0; i < request.size() && dripping.socket.state() == QAbstractSocket::ConnectedState; ++i) {
        dripping.write(request.mid(i, 1));
        QTest::qWait(100);
    }
    EXPECT_TRUE(dripping.waitClosed());
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(dripping.status(), 408);

    RawClient stalled(port);
    stalled.write("POST /v1/cards/new HTTP/1.1\r\n" + host() + "Content-Length: 100\r\n\r\n{\"front\":");
    EXPECT_TRUE(stalled.waitClosed());
    EXPECT_EQ(stalled.status(), 408);

    RawClient idle(port);
    idle.write(request);
    ASSERT_TRUE(idle.waitFor("\"groups\""));
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_EQ(storedCards(), 0);
}

// At most 64 connections at once; the next one gets 503 and is closed, and a place that
// frees up is taken again.
TEST_F(LocalApiLimitsTest, ConnectionsOverTheCapGet503) {
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < 64; ++i) {
        open.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(open.back()->connected);
        open.back()->write("GET /v1/gro");
    }
    // Every one of them taken by the server before the next arrives.
    QTest::qWait(200);
    RawClient extra(port);
    ASSERT_TRUE(extra.connected);
    EXPECT_TRUE(extra.waitClosed()) << extra.received.constData() << " state " << int(extra.socket.state()) << " error "
                                    << extra.socket.errorString().toStdString();
    EXPECT_EQ(extra.status(), 503);
    for (const auto& client : open) EXPECT_EQ(client->socket.state(), QAbstractSocket::ConnectedState);

    open.front()->socket.abort();
    open.erase(open.begin());
    QTest::qWait(100);
    EXPECT_EQ(send("GET", "/v1/groups").status, 200);
}

// One connection serves its requests in turn; "Connection: close" ends it after the answer.
TEST_F(LocalApiLimitsTest, KeepAliveAndConnectionClose) {
    RawClient client(port);
    const QByteArray get = "GET /v1/groups HTTP/1.1\r\n" + host();
    // Two requests in one write: both answered, in order.
    client.write(get + "\r\n" + get + "Connection: close\r\n\r\n");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(client.received.count("HTTP/1.1 200 OK"), 2);
    EXPECT_TRUE(client.received.endsWith("]}"));

    // A body announced with Expect: 100-continue is asked for.
    RawClient expecting(port);
    const QByteArray body = R"({"name":"Expected"})";
    expecting.write("POST /v1/groups/new HTTP/1.1\r\n" + host() + "Expect: 100-continue\r\nConnection: close\r\n" +
                    "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n");
    ASSERT_TRUE(expecting.waitFor("100 Continue"));
    expecting.write(body);
    EXPECT_TRUE(expecting.waitClosed());
    EXPECT_TRUE(expecting.received.contains("200 OK"));
    EXPECT_TRUE(DatabaseService::getGroups().contains("Expected"));
}

// Client mistakes in otherwise well-formed requests: 400 (or 404 for a name that does not
// exist) with a message naming the field, and nothing stored or changed.
TEST_F(LocalApiLimitsTest, WrongFieldsAreClientErrors) {
    await(DatabaseService::resolveGroupUuid(QStringLiteral("Kept")));
    const QString longSide(kMaxCardSideBytes + 1, QLatin1Char('a'));
    struct Row {
        QByteArray method;
        QString path;
        QByteArray body;
        int status;
        QString error;  // empty: only the status is checked
    };
    const Row rows[] = {
        {"POST", "/v1/cards/new", R"({"front":{"a":1}})", 400, "front must be a string"},
        {"POST", "/v1/cards/new", R"({"front":"x","back":[1]})", 400, "back must be a string"},
        {"POST", "/v1/cards/new", R"({"front":"x","group":7})", 400, "group must be a string"},
        {"POST", "/v1/cards/new", R"({"front":"a\u0000b"})", 400, "front must not contain NUL characters"},
        {"POST", "/v1/cards/new", "{\"front\":\"" + longSide.toUtf8() + "\"}", 400,
         "front is longer than the limit of 1 MiB of text"},
        {"POST", "/v1/cards/new", "{\"front\":\"x\",\"back\":\"" + longSide.toUtf8() + "\"}", 400,
         "back is longer than the limit of 1 MiB of text"},
        {"POST", "/v1/cards/new", "{not json", 400, ""},
        {"POST", "/v1/cards/new", "[]", 400, "Request body must be a JSON object"},
        {"POST", "/v1/groups/new", R"({"name":true})", 400, "name must be a string"},
        {"POST", "/v1/groups/new", R"({"name":"a\u0000"})", 400, "name must not contain NUL characters"},
        {"POST", "/v1/groups/rename", R"({"oldName":"Missing","newName":"Other"})", 404, "Group not found: Missing"},
        {"POST", "/v1/groups/rename", R"({"oldName":"Kept","newName":5})", 400, "newName must be a string"},
        {"POST", "/v1/groups/delete", R"({"name":"Missing"})", 404, "Group not found: Missing"},
        {"POST", "/v1/cards/edit", R"({"id":"nope"})", 404, "Card not found: nope"},
        {"GET", "/v1/x/mcp", {}, 404, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE((row.method + ' ' + row.path.left(60)).toStdString());
        const test_support::HttpReply reply = send(row.method, row.path, row.body);
        EXPECT_EQ(reply.status, row.status) << reply.body.left(200).constData();
        if (!row.error.isEmpty()) EXPECT_EQ(reply.json().value("error").toString(), row.error);
    }
    // Only the exact path is the MCP endpoint; sent raw, as a client library would normalize it.
    RawClient dotted(port);
    const QByteArray ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    dotted.write("POST /v1/cards/new/../../mcp HTTP/1.1\r\n" + host() + "Connection: close\r\nContent-Length: " +
                 QByteArray::number(ping.size()) + "\r\n\r\n" + ping);
    EXPECT_TRUE(dotted.waitClosed());
    EXPECT_EQ(dotted.status(), 404);
    EXPECT_EQ(storedCards(), 0);
    EXPECT_EQ(DatabaseService::getGroups(), (QStringList{"Default", "Kept"}));
}
