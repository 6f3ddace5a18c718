/*
 * Tests the HTTP client stack against a local TLS service, from address lookup and certificates to
 * redirects, retries, JSON reading and chunked sending. The fixture points the static settings of
 * ApiClientFactory, AuthService and RemoteProvider at that service, and TearDown puts them back,
 * as they outlive a single test. Requests go out through the client or the test access classes,
 * and the checks compare the outcome with the service's request log, which shows what really
 * arrived. Where retries are involved, runAdvancing steps manual timers, so waits between attempts
 * are recorded without being slept through. The last test uses no service.
 */
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>

#include <chrono>
#include <functional>

#include "auth_service_access.h"
#include "cloud_fixture.h"
#include "services/auth_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/manual_timers.h"
#include "sync/remote_provider.h"
#include "sync/remote_provider_access.h"
#include "utils/api_client_factory.h"
#include "utils/http_connection_factory.h"

using cloud_test::failureOf;
using cloud_test::runAdvancing;
using test_support::await;
using Fault = FakeCloudService::Fault;
using namespace std::chrono_literals;

namespace {

QHostAddress v4() { return QHostAddress(QStringLiteral("127.0.0.1")); }
QHostAddress v6() { return QHostAddress(QStringLiteral("::1")); }

// Names looked up in a table; an address literal stands for itself.
HttpConnectionFactory::Lookup tableLookup(QHash<QString, QList<QHostAddress>> table, int* anyCalls = nullptr) {
    return [table, anyCalls](QString host, QAbstractSocket::NetworkLayerProtocol family) -> QCoro::Task<QList<QHostAddress>> {
        // Only lookups for any family are counted, so IPv4 lookups made in the same attempt do not
        // add to the number.
        if (family == QAbstractSocket::AnyIPProtocol && anyCalls) ++*anyCalls;
        QList<QHostAddress> found = QHostAddress(host).isNull() ? table.value(host) : QList<QHostAddress>{QHostAddress(host)};
        if (family != QAbstractSocket::AnyIPProtocol) {
            found.removeIf([family](const QHostAddress& a) { return a.protocol() != family; });
        }
        co_return found;
    };
}

class CloudHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // If the start fails, the test body is skipped but TearDown still runs. The service has to
        // be up before baseUrl() is read below, since the URL carries the port it listens on.
        ASSERT_TRUE(cloud.start(FakeCloudService::Options{.tls = true}));
        // The service's certificate comes from a test authority that the system does not know;
        // adding it lets the tests keep certificate checking on.
        HttpConnectionFactory::setExtraCaCertificatesForTesting(QSslCertificate::fromData(FakeCloudService::caCertificatePem()));
        ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
        uid = cloud.addUser(QStringLiteral("ann@example.org"), QStringLiteral("pw-ann"));
        token = cloud.issueToken(uid);
        AuthService::resetForTesting();
        AuthService::setSessionToken(token);
        RemoteProvider::setTimeoutsForTesting(500ms, 500ms);
        AuthService::setTimeoutsForTesting(500ms, 500ms);
    }
    void TearDown() override {
        HttpConnectionFactory::setLookupForTesting({});
        HttpConnectionFactory::setExtraCaCertificatesForTesting({});
        ApiClientFactory::setBaseUrlForTesting({});
        RemoteProvider::restoreTimeouts();
        AuthService::resetForTesting();
    }

    int requestsTo(const FakeCloudService& service, const QString& path) const {
        int n = 0;
        for (const auto& r : service.requestLog()) n += r.path == path ? 1 : 0;
        return n;
    }

    FakeCloudService cloud;
    qint64 uid = 0;
    QString token;
};

}  // namespace

// Every method and body kind reaches the service over TLS as HTTP/1.1 with the name in Host;
// the default status check hands back the status and body.
TEST_F(CloudHttpTest, EveryMethodAndBodyKindReachesTheService) {
    const auto client = ApiClientFactory::create();
    for (const QByteArray method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        SCOPED_TRACE(method.constData());
        ApiRequest request;
        request.headers = {{"X-Probe", "1"}};
        if (method != "GET") request.body = "body-" + method;
        // The service answers /nothing with 404; without this flag the status check would throw
        // and the checks on the log would not be reached.
        request.acceptEveryStatus = true;
        const ApiResponse response = await(client->send(method, QStringLiteral("/nothing"), request));
        EXPECT_EQ(response.statusCode, 404);
        const auto& logged = cloud.requestLog().last();
        EXPECT_EQ(logged.method, method);
        EXPECT_EQ(logged.body, method == "GET" ? QByteArray() : "body-" + method);
        EXPECT_TRUE(logged.tls);
        EXPECT_FALSE(logged.ipv6);
        EXPECT_EQ(logged.header("host"), QStringLiteral("localhost:%1").arg(cloud.port()).toLatin1());
        EXPECT_EQ(logged.header("x-probe"), QByteArray("1"));
    }

    ApiRequest form;
    form.acceptEveryStatus = true;
    form.multipart = [] {
        auto parts = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"nickname\""));
        part.setBody("Ann");
        parts->append(part);
        return parts;
    };
    await(client->send("PUT", QStringLiteral("/nothing"), form));
    EXPECT_TRUE(cloud.requestLog().last().header("content-type").value_or("").startsWith("multipart/form-data"));
    EXPECT_TRUE(cloud.requestLog().last().body.contains("Ann"));

    try {
        await(client->get(QStringLiteral("/nothing"), {}));
        FAIL() << "a 404 passed the default check";
    } catch (const HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_TRUE(e.body().contains("Not found"));
        EXPECT_EQ(e.kind(), NetworkError::Kind::badResponse);
    }
}

// The first IPv4 address wins; without one the first address; without any, a clear failure.
TEST_F(CloudHttpTest, AddressChoicePrefersIpv4) {
    // For dual the IPv6 address is listed first, so a choice by list order alone would return ::1
    // and fail the check.
    const QHash<QString, QList<QHostAddress>> table{
        {"dual", {v6(), v4()}}, {"six", {v6()}}, {"four", {v4()}}, {"none", {}}};
    const HttpConnectionFactory factory(tableLookup(table));
    EXPECT_EQ(await(factory.resolveAddress("dual")), v4());
    EXPECT_EQ(await(factory.resolveAddress("four")), v4());
    EXPECT_EQ(await(factory.resolveAddress("six")), v6());
    EXPECT_EQ(failureOf([&] { await(factory.resolveAddress("none")); }), "No address found for none");

    // An IPv4 lookup that fails is only noted; the lookup of any family still answers.
    const HttpConnectionFactory failingV4([](QString, QAbstractSocket::NetworkLayerProtocol family) -> QCoro::Task<QList<QHostAddress>> {
        if (family == QAbstractSocket::IPv4Protocol) throw NetworkError(QStringLiteral("resolver down"));
        co_return QList<QHostAddress>{v6()};
    });
    EXPECT_EQ(await(failingV4.resolveAddress("x")), v6());
    EXPECT_TRUE(HttpConnectionFactory::shouldUseSecureSocket(QUrl("https://a")));
    EXPECT_FALSE(HttpConnectionFactory::shouldUseSecureSocket(QUrl("http://a")));
    // With a proxy named, even an https URL gives false: the connection opened first is the one to
    // the proxy, not to the https host.
    EXPECT_FALSE(HttpConnectionFactory::shouldUseSecureSocket(QUrl("https://a"), QStringLiteral("proxy")));
}

// Through a dual-stack service: a dual-stack name reaches the IPv4 listener, an IPv6-only name
// the ::1 one, with the certificate still checked against the name.
TEST_F(CloudHttpTest, RequestsGoToTheChosenListener) {
    FakeCloudService dual;
    if (!dual.start(FakeCloudService::Options{.ipv6 = true, .tls = true})) GTEST_SKIP() << "no ::1 on this machine";
    const QString base = dual.baseUrl();
    for (const bool ipv6Only : {false, true}) {
        SCOPED_TRACE(ipv6Only ? "IPv6 only" : "dual stack");
        // Both rounds use the same URL with the name localhost, so only the lookup table decides
        // the listener. The dual-stack list puts ::1 first, which shows that the IPv4 address is
        // preferred and not just taken first.
        HttpConnectionFactory::setLookupForTesting(
            tableLookup({{"localhost", ipv6Only ? QList<QHostAddress>{v6()} : QList<QHostAddress>{v6(), v4()}}}));
        ApiClientFactory::Options options;
        options.baseUrl = QUrl(base);
        const auto client = ApiClientFactory::create(options);
        EXPECT_EQ(await(client->get(QStringLiteral("/nothing"), {}, true)).statusCode, 404);
        EXPECT_EQ(dual.requestLog().last().ipv6, ipv6Only);
        EXPECT_TRUE(dual.requestLog().last().tls);
    }
}

// A name with no address fails after three data attempts 500 and 1,000 ms apart.
TEST_F(CloudHttpTest, NoAddressIsRetriedThenReported) {
    int anyLookups = 0;
    // An empty table knows no name, so each attempt ends at the lookup. Each of the three attempts
    // asks once for any family, which gives the count of 3, and the two gaps between them give the
    // waits 500 and 1,000.
    HttpConnectionFactory::setLookupForTesting(tableLookup({}, &anyLookups));
    ManualTimers timers;
    QList<qint64> waits;
    const QString failure = failureOf([&] { runAdvancing(RemoteProviderTestAccess::getJsonList("/v1/cards"), timers, &waits); });
    EXPECT_EQ(failure, "No address found for localhost");
    EXPECT_EQ(anyLookups, 3);
    EXPECT_EQ(waits, (QList<qint64>{500, 1000}));
    EXPECT_TRUE(cloud.requestLog().isEmpty());
}

// A certificate for another name is a TLS failure; the handler never sees the request.
TEST_F(CloudHttpTest, CertificateForAnotherNameIsRefused) {
    FakeCloudService other;
    ASSERT_TRUE(other.start(FakeCloudService::Options{.tls = true, .otherNameCertificate = true}));
    ApiClientFactory::Options options;
    options.baseUrl = QUrl(other.baseUrl());
    const auto client = ApiClientFactory::create(options);
    try {
        await(client->get(QStringLiteral("/v1/u/me"), {{"Authorization", "Bearer " + token.toLatin1()}}, true));
        FAIL() << "the wrong certificate was accepted";
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.kind(), NetworkError::Kind::tls);
        // The request carried the token in a header, and error text may end up in a log or on
        // screen, so the message must not repeat it.
        EXPECT_FALSE(e.message().contains(token));
    }
    EXPECT_TRUE(other.requestLog().isEmpty());
}

// Redirects within the service keep every header; elsewhere only a GET follows, without the
// token, and never down to http; a loop ends.
TEST_F(CloudHttpTest, RedirectsFollowTheOriginRules) {
    FakeCloudService second;
    ASSERT_TRUE(second.start(FakeCloudService::Options{.tls = true}));
    const QByteArray elsewhere = QStringLiteral("https://127.0.0.1:%1/v1/u/mcphints").arg(second.port()).toLatin1();
    // Queues a redirect for one method on /v1/moved. With times at 1 it is used up by a single
    // request, so each step below sets its own; with -1 it stays until the faults are cleared.
    auto redirect = [&](const QByteArray& method, const QByteArray& location, int status = 307, int times = 1) {
        Fault f = Fault::answer(status, {}, times);
        f.method = method;
        f.pathPrefix = QStringLiteral("/v1/moved");
        f.headers = {{"Location", location}};
        cloud.addFault(f);
    };
    const ApiHeaders auth{{"Authorization", "Bearer " + token.toLatin1()}};
    const auto client = RemoteProviderTestAccess::createClient();
    const QString moved = cloud.baseUrl() + QStringLiteral("/v1/moved");

    redirect("GET", elsewhere);
    // The 401 comes from the second service: the GET did follow, but arrived without the token.
    EXPECT_EQ(await(client->get(moved, auth, true)).statusCode, 401);
    ASSERT_EQ(second.requestLog().size(), 1);
    EXPECT_FALSE(second.requestLog().last().header("authorization").has_value());

    redirect("POST", elsewhere);
    EXPECT_EQ(failureOf([&] { await(client->post(moved, "[]", auth, true)); }), "Redirect refused");
    EXPECT_EQ(second.requestLog().size(), 1);

    // Same origin: the POST goes again with its body and its token.
    redirect("POST", "/v1/cards");
    EXPECT_EQ(await(client->post(moved, "[]", auth + ApiHeaders{{"Content-Type", "application/json"}}, true)).statusCode, 200);
    EXPECT_EQ(cloud.requestLog().last().path, "/v1/cards");
    EXPECT_EQ(cloud.requestLog().last().method, "POST");
    EXPECT_EQ(cloud.requestLog().last().body, "[]");
    EXPECT_TRUE(cloud.requestLog().last().header("authorization").has_value());

    // Same host and port as the redirect that was followed above, so the scheme alone is what gets
    // it refused.
    redirect("GET", QStringLiteral("http://127.0.0.1:%1/v1/u/mcphints").arg(second.port()).toLatin1());
    EXPECT_EQ(failureOf([&] { await(client->get(moved, auth, true)); }), "Redirect refused");

    redirect("GET", "/v1/moved", 302, -1);
    EXPECT_EQ(failureOf([&] { await(client->get(moved, auth, true)); }), "Redirect refused");
    // The loop accounts for 6, the first request and five redirects followed before the client
    // gives up. The other 4 are the earlier GET, POST, POST and GET, each of which hit /v1/moved
    // once.
    EXPECT_EQ(requestsTo(cloud, "/v1/moved"), 6 + 4);
    cloud.clearFaults();
}

// Each request style against each fault: how often it is sent, the waits between, the end.
TEST_F(CloudHttpTest, FaultTablePerStyle) {
    // The values index the paths array below, so both must keep the same order.
    enum class Style { data, baseUrl, signIn };
    struct Row {
        Style style;
        Fault fault;
        // The exact number of requests, except for Drop faults, where it is a lower bound.
        int minRequests;
        QList<qint64> waits;
        QString outcome;  // a status for the styles that hand one back, else the failure's text
    };
    auto hold = Fault::of(Fault::Kind::Hold, -1);
    auto drop = Fault::of(Fault::Kind::Drop, -1);
    // Faults without a repeat count apply to one request. A wrong retry in such a row would meet
    // the service's normal answer, and so change the outcome as well as the count. The data style
    // puts the trimmed body in its message, so "oops " ends as oops, and an empty body drops the
    // second colon. Its waits double from 500 to 1,000, while the other two styles wait the same
    // time twice.
    const Row rows[] = {
        {Style::data, Fault::answer(500, "oops "), 1, {}, "Request failed: 500: oops"},
        {Style::data, Fault::answer(500, ""), 1, {}, "Request failed: 500"},
        {Style::data, Fault::answer(401, R"({"error":"Unauthorized"})"), 1, {}, R"(Request failed: 401: {"error":"Unauthorized"})"},
        {Style::data, Fault::answer(429, "slow down"), 1, {}, "Request failed: 429: slow down"},
        {Style::data, drop, 3, {500, 1000}, "kind refused"},
        {Style::data, hold, 3, {500, 1000}, "kind timeout"},
        {Style::baseUrl, Fault::answer(404, "{}"), 1, {}, "HTTP status 404"},
        {Style::baseUrl, Fault::answer(500, "{}"), 1, {}, "HTTP status 500"},
        {Style::baseUrl, Fault::answer(401, "{}"), 1, {}, "HTTP status 401"},
        {Style::baseUrl, Fault::answer(429, "{}"), 1, {}, "HTTP status 429"},
        {Style::baseUrl, drop, 3, {1000, 1000}, "kind refused"},
        {Style::baseUrl, hold, 3, {1000, 1000}, "kind timeout"},
        {Style::signIn, Fault::answer(503, R"({"error":"Server error"})", -1), 3, {2000, 2000}, "503"},
        {Style::signIn, Fault::answer(500, R"({"error":"oops"})", -1), 1, {}, "500"},
        {Style::signIn, Fault::answer(401, "{}"), 1, {}, "401"},
        {Style::signIn, Fault::answer(429, "{}"), 1, {}, "429"},
        {Style::signIn, drop, 3, {2000, 2000}, "kind refused"},
        {Style::signIn, hold, 3, {2000, 2000}, "kind timeout"},
    };
    const char* paths[] = {"/v1/cards", "/v1/u/me", "/v1/u/signin"};
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(index++);
        const QString path = QString::fromLatin1(paths[static_cast<int>(row.style)]);
        cloud.clearFaults();
        cloud.clearLog();
        Fault fault = row.fault;
        fault.pathPrefix = path;
        cloud.addFault(fault);
        // Request timeouts are real timers: short where the row waits for one, long elsewhere so
        // a slow (sanitized) TLS exchange is not read as a timeout.
        const auto limit = row.fault.kind == Fault::Kind::Hold ? 500ms : 10'000ms;
        RemoteProvider::setTimeoutsForTesting(limit, limit);
        AuthService::setTimeoutsForTesting(limit, limit);
        ManualTimers timers;
        QList<qint64> waits;
        // Stays empty when a data or baseUrl call ends without a failure, and as no row expects an
        // empty text, that fails the check.
        QString outcome;
        try {
            switch (row.style) {
            case Style::data: runAdvancing(RemoteProviderTestAccess::getJsonList(path), timers, &waits); break;
            case Style::baseUrl:
                runAdvancing(RemoteProviderTestAccess::performWithRetry([path](ApiClient& client) { return client.get(path, {}); }), timers, &waits);
                break;
            case Style::signIn:
                // Sign-in hands back the last response instead of throwing on its status, so a 503
                // that lasts through three attempts comes out as the number 503.
                outcome = QString::number(runAdvancing(AuthServiceTestAccess::postWithRetry(cloud.baseUrl() + path, R"({"email":"a","password":"b"})", {}),
                                                       timers, &waits)
                                              .statusCode);
                break;
            }
        } catch (const NetworkError& e) {
            // Refused and timed-out connections are compared by kind, so the rows do not depend on
            // the wording of the socket layer; other failures are compared by message.
            outcome = e.kind() == NetworkError::Kind::refused   ? QStringLiteral("kind refused")
                      : e.kind() == NetworkError::Kind::timeout ? QStringLiteral("kind timeout")
                                                                : e.message();
        }
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_EQ(waits, row.waits);
        // Qt itself sends once more when a kept-alive connection drops.
        if (row.fault.kind == Fault::Kind::Drop) {
            EXPECT_GE(requestsTo(cloud, path), row.minRequests);
        } else {
            EXPECT_EQ(requestsTo(cloud, path), row.minRequests);
        }
        // The call passes no authorization header itself, so the client must have added the
        // session's token. The second condition is there because last() needs a non-empty list.
        if (row.style == Style::baseUrl && !cloud.requestLog().isEmpty()) {
            EXPECT_EQ(cloud.requestLog().last().header("authorization"), "Bearer " + token.toLatin1());
        }
        cloud.clearFaults();
        cloud.releaseHeld();
    }
}

// Feeds responses straight to the parser, without the network. A single object counts as a list of
// one, while an empty body and a bare value such as 5 or null give an empty list. Broken JSON, a
// list element that is not an object and a failing status throw.
TEST_F(CloudHttpTest, JsonListReading) {
    struct Row {
        int status;
        QByteArray body;
        int count;  // -1: fails
        QString failure;
    };
    const Row rows[] = {
        {200, "", 0, {}},
        {200, "  {}  ", 1, {}},
        {200, "[]", 0, {}},
        {200, R"([{"a":1},{"b":2}])", 2, {}},
        {200, "5", 0, {}},
        {204, "null", 0, {}},
        {200, "[1]", -1, "The answer holds a list element that is not an object"},
        {200, "x", -1, "Invalid JSON"},
        {200, R"([{"a":1})", -1, "Invalid JSON"},
        {500, " oops \n", -1, "Request failed: 500: oops"},
        {404, "", -1, "Request failed: 404"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body.constData());
        try {
            const auto items = RemoteProviderTestAccess::parseJsonResponse(ApiResponse{row.status, row.body, {}});
            // A row with count -1 that does not throw fails here, as no size equals -1; the check
            // in the handler covers the opposite case, a throw where a list was expected.
            EXPECT_EQ(items.size(), row.count);
        } catch (const QuibbetError& e) {
            EXPECT_EQ(row.count, -1);
            EXPECT_TRUE(e.message().startsWith(row.failure)) << e.message().toStdString();
        }
    }
}

// Lists go in chunks of 500 in order; the first failing chunk ends it, earlier ones stay sent.
TEST_F(CloudHttpTest, ChunksAndMissingToken) {
    Fault answer = Fault::answer(200, R"([{"ok":1}])", -1);
    answer.pathPrefix = QStringLiteral("/v1/chunk");
    cloud.addFault(answer);
    QList<QJsonObject> items;
    for (int i = 0; i < 1001; ++i) items.append(QJsonObject{{"i", i}});
    // 1,001 items make chunks of 500, 500 and 1. Each chunk is answered with a list of one object,
    // and the lists are joined, so the result has 3 entries, not 1,001.
    EXPECT_EQ(await(RemoteProviderTestAccess::sendInChunks("/v1/chunk", items, {{"X-Extra", "1"}})).size(), 3);
    ASSERT_EQ(cloud.requestLog().size(), 3);
    QList<qsizetype> sizes;
    for (const auto& r : cloud.requestLog()) sizes.append(QJsonDocument::fromJson(r.body).array().size());
    EXPECT_EQ(sizes, (QList<qsizetype>{500, 500, 1}));
    EXPECT_EQ(QJsonDocument::fromJson(cloud.requestLog()[1].body).array().first()["i"].toInt(), 500);
    EXPECT_EQ(cloud.requestLog()[0].header("x-extra"), QByteArray("1"));
    EXPECT_EQ(cloud.requestLog()[0].header("content-type"), QByteArray("application/json"));

    cloud.clearFaults();
    cloud.clearLog();
    // Faults on the same path are used in the order they were added: this one answers the first
    // chunk and is spent, the second answers from then on. The failure at chunk 2 means the last
    // item is not sent, hence 2 requests.
    Fault first = Fault::answer(200, "[]");
    first.pathPrefix = QStringLiteral("/v1/chunk");
    cloud.addFault(first);
    Fault second = Fault::answer(500, "down", -1);
    second.pathPrefix = QStringLiteral("/v1/chunk");
    cloud.addFault(second);
    EXPECT_EQ(failureOf([&] { await(RemoteProviderTestAccess::sendInChunks("/v1/chunk", items)); }), "Request failed: 500: down");
    EXPECT_EQ(cloud.requestLog().size(), 2);

    cloud.clearLog();
    // Without a token both request styles fail before they send anything, so the log stays empty.
    AuthService::setSessionToken(std::nullopt);
    EXPECT_EQ(failureOf([&] { await(RemoteProviderTestAccess::getJsonList("/v1/cards")); }), "Missing access token");
    EXPECT_EQ(failureOf([&] {
                  await(RemoteProviderTestAccess::performWithRetry([](ApiClient& c) { return c.get(QStringLiteral("/v1/u/me"), {}); }));
              }),
              "Missing access token");
    EXPECT_TRUE(cloud.requestLog().isEmpty());
}

// Which failures each policy tries again.
TEST(CloudRetryRules, FailureKinds) {
    using Kind = NetworkError::Kind;
    struct Row {
        std::function<void()> raise;
        bool data;
        bool account;
    };
    // None of the statuses here is retried for data, not even 503. For the account a 503 is
    // retried, and a 500 only when the body says Server error, so the 500 with an empty object is
    // not. A plain QuibbetError is retried by the account rule on the strength of its text, here
    // Connection refused.
    const Row rows[] = {
        {[] { throw NetworkError("x", Kind::refused); }, true, true},
        {[] { throw NetworkError("x", Kind::noAddress); }, true, true},
        {[] { throw NetworkError("x", Kind::timeout); }, true, true},
        {[] { throw NetworkError("x", Kind::tls); }, true, true},
        {[] { throw NetworkError("x", Kind::cancelled); }, false, false},
        {[] { throw NetworkError("Redirect refused", Kind::redirectRefused); }, false, false},
        {[] { throw HttpStatusError(503, "{}"); }, false, true},
        {[] { throw HttpStatusError(500, R"({"error":"Server error"})"); }, false, true},
        {[] { throw HttpStatusError(500, "{}"); }, false, false},
        {[] { throw HttpStatusError(404, "{}"); }, false, false},
        {[] { throw TypeError("bad answer"); }, false, false},
        {[] { throw QuibbetError("Connection refused by peer"); }, false, true},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(index++);
        try {
            row.raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(RemoteProvider::isRetryableNetworkError(e), row.data);
            EXPECT_EQ(AuthService::isRetryableAuthError(e), row.account);
        }
    }
}
