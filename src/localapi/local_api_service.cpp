/*
 * Serves a small JSON API over loopback HTTP and starts, stops and moves its listener as the
 * settings change. A request enters serve(), which owns it until the answer is sent; handle()
 * checks the caller and adds cross-origin headers, and router() picks MCP or a row of the route
 * table. The route methods only unpack the body or query, call a shared logic operation and wrap
 * its result, so an operation reports trouble by throwing and router() turns that into a status.
 * m_server is set only while a listener is up, and m_startFailure keeps the reason when a start
 * fails.
 */
#include "localapi/local_api_service.h"

#include <QDebug>
#include <QTcpServer>

#include <algorithm>
#include <exception>

#include "l10n/app_localizations.h"
#include "models/app_settings.h"
#include "storage/database_service.h"
#include "utils/errors.h"
#include "utils/navigator_key.h"

using Method = QHttpServerRequest::Method;

namespace {

// Matched as prefixes, because the extension's id follows the scheme.
const QByteArray kExtensionSchemes[] = {"chrome-extension://", "moz-extension://", "safari-web-extension://"};
// Matched as a whole or followed by a colon and a port, never as bare prefixes: see
// originAllowed().
const QByteArray kLoopbackOrigins[] = {"http://127.0.0.1", "http://localhost", "http://[::1]"};
const QByteArray kLoopbackHosts[] = {"127.0.0.1", "localhost"};

// Checks the shape only: one to five ASCII digits. "8080" passes, while "" and "80.example" do
// not; the number is not held to the port range.
bool isPortText(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 5) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A query number: whole decimal digits; nothing when absent or unreadable.
std::optional<qint64> wholeNumber(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    bool ok = false;
    // Text such as "abc", "12.5" or "", and a number too large for 64 bits, clear `ok` and count
    // as absent. A sign is read, so "-5" gives -5; no range is applied here.
    const qint64 value = text->toLongLong(&ok, 10);
    if (!ok) return std::nullopt;
    return value;
}

// A client's mistake (bad JSON, a missing or wrong-typed field, an unknown name) is its
// own status; 500 stays for failures on this side.
int failureStatus(const std::exception_ptr& failure) {
    // An exception_ptr cannot be inspected directly, so it is thrown again and sorted by the
    // handler that catches it. A new error type that is the client's fault needs its own handler,
    // or it ends as 500.
    try {
        std::rethrow_exception(failure);
    } catch (const NotFoundError&) {
        return 404;
    } catch (const TypeError&) {
        return 400;
    } catch (const ArgumentError&) {
        return 400;
    } catch (...) {
        return 500;
    }
}

}  // namespace

LocalApiService& LocalApiService::instance() {
    // Created on first use and never deleted, so the reference stays valid until the process ends
    // and no destructor runs during static destruction.
    static LocalApiService* const service = new LocalApiService;
    return *service;
}

int LocalApiService::port() const { return AppSettings::instance().apiPort(); }

void LocalApiService::init() {
    // A second call would connect the listeners twice, and each change of a setting would then
    // start, stop or restart the server twice.
    if (m_initialized) return;
    m_initialized = true;
    AppSettings& settings = AppSettings::instance();
    // This class is no QObject, so m_listeners serves as the context object of both connections.
    QObject::connect(&settings.localApiEnabledNotifier(), &ValueNotifier::changed, &m_listeners, [this] {
        if (AppSettings::instance().localApiEnabled()) {
            // The task is dropped. start() awaits nothing, so it has finished when the call
            // returns, and a failure remains readable in m_startFailure.
            start();
        } else {
            stop();
        }
    });
    QObject::connect(&settings.apiPortNotifier(), &ValueNotifier::changed, &m_listeners, [this] {
        // With the API switched off a new port needs no action: the next start() reads it from the
        // settings.
        if (AppSettings::instance().localApiEnabled()) restart();
    });
}

QCoro::Task<bool> LocalApiService::start() {
    // A running server counts as success even if the settings now name another port; only
    // restart() moves it.
    if (m_server) co_return true;
    const int wanted = port();
    // The callback drops the task serve() returns. The coroutine runs on by itself, with the
    // request and responder moved into its own frame.
    auto* server = new LocalApiHttpServer(
        [this](LocalApiRequest request, LocalApiResponder responder) { serve(std::move(request), std::move(responder)); },
        m_limits);
    if (!server->listenOnLoopback(wanted)) {
        // The error text is copied here because the server is deleted before it is logged and
        // stored. The kind stays `other` unless one of the two tests below matches.
        StartFailure failure{.port = wanted, .detail = server->listenErrorText()};
        if (server->listenError() == QAbstractSocket::AddressInUseError) failure.kind = StartFailure::Kind::portInUse;
        if (server->listenError() == QAbstractSocket::SocketAccessError)
            failure.kind = StartFailure::Kind::permissionDenied;
        delete server;
        qWarning().noquote() << QStringLiteral("[LocalApi] Not serving on 127.0.0.1:%1: %2").arg(wanted).arg(failure.detail);
        m_startFailure = std::move(failure);
        co_return false;
    }
    // Published only once the listener is up, so isRunning() is never true for a failed start. The
    // bound port is kept beside it for the Host check in handle().
    m_server = server;
    m_serverPort = wanted;
    m_startFailure.reset();
    co_return true;
}

std::optional<QString> LocalApiService::startFailureText(const AppLocalizations& l10n) const {
    if (!m_startFailure) return std::nullopt;
    const QString port = QString::number(m_startFailure->port);
    // Only the `other` kind leaves the switch and shows the system's own words; the two known
    // kinds have a localized sentence that names the port.
    switch (m_startFailure->kind) {
        case StartFailure::Kind::portInUse: return l10n.localApiPortInUse(port);
        case StartFailure::Kind::permissionDenied: return l10n.localApiPortDenied(port);
        case StartFailure::Kind::other: break;
    }
    return l10n.localApiStartFailed(m_startFailure->detail);
}

void LocalApiService::stop() {
    // Cleared before the early return below, so a stop after a failed start also forgets the
    // reason.
    m_startFailure.reset();
    endMcpSessions();
    // m_server is null before anything is torn down, so from here on isRunning() is false and a
    // start() builds a new server instead of finding the old one.
    LocalApiHttpServer* server = std::exchange(m_server, nullptr);
    if (!server) return;
    if (!server->dispatching()) {
        // Its listener and every connection go with it.
        delete server;
        return;
    }
    // Stopped from inside a request: stop listening now, let the call return first.
    server->closeListener();
    // The server is still on the call stack here, and deleting it at once would destroy it under
    // its own running call. The event loop deletes it later.
    server->deleteLater();
}

QCoro::Task<void> LocalApiService::restart() {
    // stop() closes the listener in both of its branches, so start() can bind the same port again
    // even while the old server awaits deletion.
    stop();
    if (AppSettings::instance().localApiEnabled()) co_await start();
}

// ---- Callers and envelopes ----

bool LocalApiService::hostAllowed(const QByteArray& host, int port) {
    // Compared without regard to case and with the exact port: on port 8080 "LocalHost:8080"
    // passes, while "localhost", "localhost:9000" and "example.com:8080" do not.
    const QByteArray lower = host.trimmed().toLower();
    const QByteArray suffix = ':' + QByteArray::number(port);
    for (const QByteArray& name : kLoopbackHosts) {
        if (lower == name + suffix) return true;
        // A Host without a port names port 80.
        if (port == 80 && lower == name) return true;
    }
    return false;
}

bool LocalApiService::originAllowed(const QByteArray& origin) {
    const QByteArray lower = origin.trimmed().toLower();
    for (const QByteArray& scheme : kExtensionSchemes) {
        // The size test rejects a bare scheme with no id after it.
        if (lower.startsWith(scheme) && lower.size() > scheme.size()) return true;
    }
    for (const QByteArray& base : kLoopbackOrigins) {
        if (lower == base) return true;
        if (lower.startsWith(base + ':') && isPortText(QByteArrayView(lower).sliced(base.size() + 1))) return true;
    }
    return false;
}

std::optional<LocalApiResponse> LocalApiService::checkCaller(const LocalApiRequest& request, int port) {
    // A request without a Host header is looked up as an empty name, matches nothing and gets 403.
    if (!hostAllowed(request.header("host").value_or(QByteArray()), port))
        return restError(403, QStringLiteral("Host not allowed"));
    // No Origin: a program, not a browser page.
    const auto origin = request.header("origin");
    // An Origin that is present must match. The literal "null" that browsers send for opaque
    // origins matches no entry and is refused.
    if (origin && !originAllowed(*origin)) return restError(403, QStringLiteral("Origin not allowed"));
    return std::nullopt;
}

HttpHeaders LocalApiService::corsHeaders(const LocalApiRequest& request, const HttpHeaders& extra) {
    HttpHeaders headers;
    const auto origin = request.header("origin");
    if (origin && originAllowed(*origin)) {
        // The caller's own origin is echoed instead of "*", so the answer differs by caller; Vary
        // tells caches not to reuse it for another origin.
        headers = {
            {"access-control-allow-origin", origin->trimmed()},
            {"vary", "Origin"},
            {"access-control-allow-methods", "GET, POST, DELETE, OPTIONS"},
            {"access-control-allow-headers", "Content-Type, Mcp-Protocol-Version, Mcp-Session-Id"},
        };
    }
    for (const auto& header : extra) {
        // Header names are case-insensitive, so an entry of `extra` replaces its namesake in place
        // instead of appearing twice.
        auto same = std::find_if(headers.begin(), headers.end(), [&header](const auto& h) {
            return h.first.compare(header.first, Qt::CaseInsensitive) == 0;
        });
        if (same != headers.end()) {
            same->second = header.second;
        } else {
            headers.append(header);
        }
    }
    return headers;
}

bool LocalApiService::isMcpPath(const LocalApiRequest& request) {
    // Exactly; a path that merely ends in it ("/v1/x/../../mcp") is no way in.
    return request.path() == QLatin1String("/mcp");
}

LocalApiResponse LocalApiService::restOk(const QJsonObject& map) { return LocalApiResponse::json(200, map); }

LocalApiResponse LocalApiService::restError(int status, const QString& message) {
    return LocalApiResponse::json(status, {{QStringLiteral("error"), message}});
}

// ---- Pipeline ----

QCoro::Task<void> LocalApiService::serve(LocalApiRequest request, LocalApiResponder responder) {
    std::optional<LocalApiResponse> response;
    // An answer to HEAD carries no body, or the connection's next answer would be misread.
    const bool head = request.method == Method::Head;
    try {
        // The responder is passed by reference: it lives in this frame, which outlasts the awaited
        // handle(), and a stream can take it over from there.
        response = co_await handle(std::move(request), responder);
    } catch (...) {
        // What no route caught: the plain answer of a server framework.
        response = LocalApiResponse::text(500, QStringLiteral("Internal Server Error"));
    }
    // A stream now owns the responder, so sending here would be a second answer on the same
    // connection.
    if (!response) co_return;
    // Only the body goes; status and headers stay as they were computed.
    if (head) response->body.clear();
    responder.send(*response);
}

QCoro::Task<std::optional<LocalApiResponse>> LocalApiService::handle(LocalApiRequest request,
                                                                       LocalApiResponder& responder) {
    // Before any route, stream or body work.
    if (auto refused = checkCaller(request, m_serverPort ? m_serverPort : port())) co_return refused;
    const bool mcpEnabled = AppSettings::instance().mcpEnabled();
    if (request.method == Method::Get && isMcpPath(request)) {
        // Outside the cross-origin layer: the stream sets its own headers, the refusal none.
        if (!mcpEnabled) co_return LocalApiResponse::text(403, QStringLiteral("MCP disabled"));
        co_return handleMcpSse(request, responder);
    }
    // Preflights are answered for every path before router() runs, so they succeed even while the
    // extension switch is off and the real request would get 403. Without an Origin the answer
    // carries no cross-origin headers.
    if (request.method == Method::Options) {
        LocalApiResponse preflight{200, corsHeaders(request), {}};
        co_return preflight;
    }
    LocalApiResponse response = co_await router(request);
    // Headers the response sets itself keep their values.
    HttpHeaders headers = response.headers;
    // Adds only what the response lacks, so a route can set one of these headers itself without it
    // being doubled.
    for (const auto& header : corsHeaders(request)) {
        if (!findHeader(headers, header.first)) headers.append(header);
    }
    response.headers = std::move(headers);
    co_return response;
}

// Method and path must both match exactly. A known path with another method therefore ends as 404,
// not 405. A new endpoint needs a row here and a member with the Route signature.
const LocalApiService::RouteEntry LocalApiService::kRoutes[] = {
    {Method::Get, "/v1/groups", &LocalApiService::routeGroups},
    {Method::Get, "/v1/groups/list", &LocalApiService::routeGroupsList},
    {Method::Post, "/v1/groups/new", &LocalApiService::routeGroupsNew},
    {Method::Post, "/v1/groups/delete", &LocalApiService::routeGroupsDelete},
    {Method::Post, "/v1/groups/rename", &LocalApiService::routeGroupsRename},
    {Method::Get, "/v1/groups/stats", &LocalApiService::routeGroupsStats},
    {Method::Post, "/v1/cards/new", &LocalApiService::routeCardsNew},
    {Method::Post, "/v1/cards/batch", &LocalApiService::routeCardsBatch},
    {Method::Delete, "/v1/cards/delete", &LocalApiService::routeCardsDelete},
    {Method::Get, "/v1/cards/search", &LocalApiService::routeCardsSearch},
    {Method::Post, "/v1/cards/edit", &LocalApiService::routeCardsEdit},
    {Method::Get, "/v1/cards/record", &LocalApiService::routeCardsRecord},
    {Method::Get, "/v1/cards/get", &LocalApiService::routeCardsGet},
    {Method::Get, "/v1/cards/due", &LocalApiService::routeCardsDue},
};

QCoro::Task<LocalApiResponse> LocalApiService::router(LocalApiRequest request) {
    const AppSettings& settings = AppSettings::instance();
    const QString path = request.path();
    // MCP comes before the extension check because it has a switch of its own: either can be off
    // while the other serves. Methods other than GET and POST fall through to the 404 at the end.
    if (isMcpPath(request)) {
        if (request.method == Method::Get) {
            if (!settings.mcpEnabled()) co_return LocalApiResponse::text(403, QStringLiteral("MCP disabled"));
            co_return LocalApiResponse::text(404, QStringLiteral("Not found."));
        }
        if (request.method == Method::Post) {
            if (!settings.mcpEnabled()) co_return LocalApiResponse::text(403, QStringLiteral("MCP disabled"));
            co_return co_await handleMcpPost(request);
        }
    }
    // Tested before the table, so with the extension off even an unknown /v1/ path gets 403 rather
    // than 404.
    if (!settings.extensionEnabled() && path.startsWith(QLatin1String("/v1/")))
        co_return LocalApiResponse::text(403, QStringLiteral("Browser extension disabled"));
    for (const RouteEntry& route : kRoutes) {
        if (route.method != request.method || path != QLatin1String(route.path)) continue;
        std::optional<LocalApiResponse> answer;
        std::exception_ptr failure;
        try {
            // The handler takes the request by reference. That holds across its suspensions
            // because this frame keeps the request until the awaited handler has ended.
            answer = co_await (this->*route.handler)(request);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_return restError(failureStatus(failure), errorText(failure));
        // Without a failure the handler has returned, so `answer` holds a value here.
        co_return std::move(*answer);
    }
    co_return LocalApiResponse::text(404, QStringLiteral("Not found."));
}

// ---- Routes ----

QCoro::Task<LocalApiResponse> LocalApiService::routeGroups(const LocalApiRequest&) {
    // Answers straight from the store's group list, without awaiting logicGroupsList() as the
    // /list route does.
    co_return restOk({{QStringLiteral("groups"), QJsonArray::fromStringList(DatabaseService::getGroups())}});
}

QCoro::Task<LocalApiResponse> LocalApiService::routeGroupsList(const LocalApiRequest&) {
    const QStringList groups = co_await logicGroupsList();
    co_return restOk({{QStringLiteral("groups"), QJsonArray::fromStringList(groups)}});
}

QCoro::Task<LocalApiResponse> LocalApiService::routeGroupsNew(const LocalApiRequest& request) {
    // An absent, null or blank name all end as the empty string and get the 400 below. A name of
    // another JSON type throws TypeError from textValue(), which router() also turns into 400. The
    // trimmed name is the one stored and returned.
    const QString name = textValue(jsonBody(request.body), QStringLiteral("name")).value_or(QString()).trimmed();
    if (name.isEmpty()) co_return restError(400, QStringLiteral("name is required"));
    const QString uuid = co_await logicGroupsNew(name);
    co_return restOk({{QStringLiteral("uuid"), uuid}, {QStringLiteral("name"), name}});
}

QCoro::Task<LocalApiResponse> LocalApiService::routeGroupsDelete(const LocalApiRequest& request) {
    const QString name = textValue(jsonBody(request.body), QStringLiteral("name")).value_or(QString()).trimmed();
    if (name.isEmpty()) co_return restError(400, QStringLiteral("name is required"));
    co_await logicGroupsDelete(name);
    co_return restOk({{QStringLiteral("status"), QStringLiteral("ok")}});
}

QCoro::Task<LocalApiResponse> LocalApiService::routeGroupsRename(const LocalApiRequest& request) {
    const QJsonObject body = jsonBody(request.body);
    const QString oldName = textValue(body, QStringLiteral("oldName")).value_or(QString()).trimmed();
    const QString newName = textValue(body, QStringLiteral("newName")).value_or(QString()).trimmed();
    // Checked in this order, so a body lacking both names is told about oldName first.
    if (oldName.isEmpty()) co_return restError(400, QStringLiteral("oldName is required"));
    if (newName.isEmpty()) co_return restError(400, QStringLiteral("newName is required"));
    co_await logicGroupsRename(oldName, newName);
    co_return restOk({{QStringLiteral("status"), QStringLiteral("ok")}});
}

QCoro::Task<LocalApiResponse> LocalApiService::routeGroupsStats(const LocalApiRequest&) {
    const QJsonArray groups = co_await logicGroupsStats();
    co_return restOk({{QStringLiteral("groups"), groups}});
}

QCoro::Task<LocalApiResponse> LocalApiService::routeCardsNew(const LocalApiRequest& request) {
    // The whole body goes to the operation shared with the MCP tools, which checks the fields; its
    // result object is the answer itself, not nested under a key.
    const QJsonObject result = co_await logicCardsNew(jsonBody(request.body));
    co_return restOk(result);
}

QCoro::Task<LocalApiResponse> LocalApiService::routeCardsBatch(const LocalApiRequest& request) {
    const QJsonObject result = co_await logicCardsNewBatch(jsonBody(request.body));
    co_return restOk(result);
}

QCoro::Task<LocalApiResponse> LocalApiService::routeCardsDelete(const LocalApiRequest& request) {
    // The arguments come from the JSON body, although the method is DELETE.
    co_await logicCardsDelete(jsonBody(request.body));
    co_return restOk({{QStringLiteral("status"), QStringLiteral("ok")}});
}

QCoro::Task<LocalApiResponse> LocalApiService::routeCardsSearch(const LocalApiRequest& request) {
    const QString query = request.queryValue(QStringLiteral("q")).value_or(QString());
    // An absent or unreadable limit becomes 50, while "0" or "-1" is readable and goes on as
    // given. The group stays optional, so the operation can tell an absent one from an empty one.
    const qint64 limit = wholeNumber(request.queryValue(QStringLiteral("limit"))).value_or(50);
    const QJsonArray cards = co_await logicCardsSearch(query, request.queryValue(QStringLiteral("group")), limit);
    co_return restOk({{QStringLiteral("cards"), cards}});
}

QCoro::Task<LocalApiResponse> LocalApiService::routeCardsEdit(const LocalApiRequest& request) {
    co_await logicCardsEdit(jsonBody(request.body));
    co_return restOk({{QStringLiteral("status"), QStringLiteral("ok")}});
}

QCoro::Task<LocalApiResponse> LocalApiService::routeCardsRecord(const LocalApiRequest& request) {
    // An unreadable bound is the same as none: "since=abc" leaves that side open as if it had not
    // been sent, and does not give a 400.
    const QJsonArray records = co_await logicCardsRecord(
        request.queryValue(QStringLiteral("id")), wholeNumber(request.queryValue(QStringLiteral("limit"))).value_or(20),
        wholeNumber(request.queryValue(QStringLiteral("since"))),
        wholeNumber(request.queryValue(QStringLiteral("until"))));
    co_return restOk({{QStringLiteral("records"), records}});
}

QCoro::Task<LocalApiResponse> LocalApiService::routeCardsGet(const LocalApiRequest& request) {
    const QString id = request.queryValue(QStringLiteral("id")).value_or(QString());
    if (id.isEmpty()) co_return restError(400, QStringLiteral("id is required"));
    const std::optional<QJsonObject> card = co_await logicCardsGet(id);
    // An unknown id is an empty result rather than an exception, so this route sets the 404
    // itself.
    if (!card) co_return restError(404, QStringLiteral("Card not found"));
    co_return restOk({{QStringLiteral("card"), *card}});
}

QCoro::Task<LocalApiResponse> LocalApiService::routeCardsDue(const LocalApiRequest& request) {
    const QJsonArray cards = co_await logicCardsDue(request.queryValue(QStringLiteral("group")));
    co_return restOk({{QStringLiteral("cards"), cards}});
}
