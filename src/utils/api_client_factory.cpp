/*
 * Sends the program's HTTP requests and decides which service address they go to. The verb methods
 * and the send overloads all end in one transfer loop, which resolves the host itself, connects to
 * the numeric address while keeping the original name for the Host header and the certificate
 * check, and follows redirects by its own rules. No HTTP answer raises a NetworkError, and a
 * status outside 2xx raises an HttpStatusError unless the caller accepts every status. The service
 * address is the testing override if set, else the configured one, else the built-in one.
 * Configure it before creating clients, because a client keeps the address it was built with.
 */
#include "utils/api_client_factory.h"

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QHostAddress>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include <algorithm>

#include "utils/http_connection_factory.h"

namespace {

// Hops count from 0, so five redirects are followed and a sixth is refused; one call sends at most
// six requests.
constexpr int kMaxRedirects = 5;

struct LaterDeleter {
    void operator()(QObject* object) const { object->deleteLater(); }
};

// Returned by reference so that the same function reads and sets the address; an empty URL means
// none is set. The static is created on first use, which avoids any dependence on initialisation
// order.
QUrl& baseUrlOverride() {
    static QUrl url;
    return url;
}

QUrl& configuredBaseUrl() {
    static QUrl url;
    return url;
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Why a configured service address cannot be used; empty when it can.
QString refusalReason(const QUrl& url) {
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return QStringLiteral("not an absolute URL");
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return QStringLiteral("neither https nor http");
    // Credentials in the address would be sent and logged; a user part also hides the real host.
    if (!url.userInfo().isEmpty()) return QStringLiteral("it carries a user name");
    // A lone "/" is allowed because chooseBaseUrl keeps only the origin. A longer path would be
    // dropped there without notice, so it is refused instead.
    if (!url.path().isEmpty() && url.path() != QLatin1String("/")) return QStringLiteral("it has a path");
    if (url.hasQuery() || url.hasFragment()) return QStringLiteral("it has a query or fragment");
    // Plain http would carry sign-in codes and session tokens readable on the way.
    if (scheme == QLatin1String("http") && !isLoopbackHost(url.host()))
        return QStringLiteral("http is only for a loopback host");
    return {};
}

// Reduces Qt's error codes to the kinds callers tell apart. It is used when no status arrived, or
// when a streamed body broke off.
NetworkError::Kind kindOf(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProtocolFailure:
        return NetworkError::Kind::refused;
    case QNetworkReply::HostNotFoundError: return NetworkError::Kind::noAddress;
    case QNetworkReply::TimeoutError:
    // Our requests are never aborted by us, so a cancellation is the transfer time-out.
    case QNetworkReply::OperationCanceledError:
        return NetworkError::Kind::timeout;
    case QNetworkReply::SslHandshakeFailedError: return NetworkError::Kind::tls;
    default: return NetworkError::Kind::other;
    }
}

bool sameOrigin(const QUrl& a, const QUrl& b) {
    const int defaultA = a.scheme() == QLatin1String("https") ? 443 : 80;
    const int defaultB = b.scheme() == QLatin1String("https") ? 443 : 80;
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultA) == b.port(defaultB);
}

// QUrl::host gives an IPv6 address without brackets, so they are put back here. The port is added
// only if the URL names one: host ::1 with port 8080 becomes "[::1]:8080".
QByteArray hostHeader(const QUrl& url) {
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) host = '[' + host + ']';
    if (url.port() != -1) host += ':' + QByteArray::number(url.port());
    return host;
}

}  // namespace

// Without a shared connection factory the client makes its own, so m_connections is not null
// afterwards.
ApiClient::ApiClient(QUrl baseUrl, std::chrono::milliseconds timeout, std::shared_ptr<HttpConnectionFactory> connections)
    : m_baseUrl(std::move(baseUrl)),
      m_timeout(timeout),
      m_connections(connections ? std::move(connections) : std::make_shared<HttpConnectionFactory>()),
      m_manager(std::make_unique<QNetworkAccessManager>()) {}

ApiClient::~ApiClient() = default;

QUrl ApiClient::absolute(const QString& target) const {
    const QUrl url(target);
    if (url.isRelative()) return QUrl(m_baseUrl.toString(QUrl::StripTrailingSlash) + target);
    return url;
}

// Arguments are taken by value so that the suspended coroutine does not depend on objects of its
// caller. The request's body stays empty, so transfer sends none.
QCoro::Task<ApiResponse> ApiClient::get(QString path, ApiHeaders headers, bool acceptEveryStatus) {
    ApiRequest request;
    request.headers = std::move(headers);
    request.acceptEveryStatus = acceptEveryStatus;
    co_return co_await send("GET", std::move(path), std::move(request));
}

// The request is filled by position, here and in put, patch and del, so these calls depend on the
// order in which ApiRequest declares its fields.
QCoro::Task<ApiResponse> ApiClient::post(QString target, QByteArray body, ApiHeaders headers, bool acceptEveryStatus) {
    co_return co_await send("POST", std::move(target), ApiRequest{std::move(headers), std::move(body), {}, acceptEveryStatus, {}});
}

QCoro::Task<ApiResponse> ApiClient::put(QString target, QByteArray body, ApiHeaders headers, bool acceptEveryStatus) {
    co_return co_await send("PUT", std::move(target), ApiRequest{std::move(headers), std::move(body), {}, acceptEveryStatus, {}});
}

QCoro::Task<ApiResponse> ApiClient::patch(QString target, QByteArray body, ApiHeaders headers, bool acceptEveryStatus) {
    co_return co_await send("PATCH", std::move(target), ApiRequest{std::move(headers), std::move(body), {}, acceptEveryStatus, {}});
}

QCoro::Task<ApiResponse> ApiClient::del(QString target, QByteArray body, ApiHeaders headers, bool acceptEveryStatus) {
    co_return co_await send("DELETE", std::move(target), ApiRequest{std::move(headers), std::move(body), {}, acceptEveryStatus, {}});
}

// The sink type is named because a bare {} would fit both the sink and the source overload.
QCoro::Task<ApiResponse> ApiClient::send(QByteArray method, QString target, ApiRequest request) {
    co_return co_await send(std::move(method), std::move(target), std::move(request), ApiBodySink());
}

// The sink receives the body of a 2xx answer piece by piece, and the response then has an empty
// body. If the sink returns false, the transfer is aborted and ends in a NetworkError.
QCoro::Task<ApiResponse> ApiClient::send(QByteArray method, QString target, ApiRequest request, ApiBodySink sink) {
    co_return co_await transfer(std::move(method), std::move(target), std::move(request), std::move(sink), {});
}

// The source is a function and not a device because a redirect that keeps the body has to read it
// again from the start: it is called once for each request that carries the body.
QCoro::Task<ApiResponse> ApiClient::send(QByteArray method, QString target, ApiRequest request, ApiBodySource source) {
    co_return co_await transfer(std::move(method), std::move(target), std::move(request), {}, std::move(source));
}

// Each round of the loop is one request. It ends by returning a response, by throwing, or by
// moving on to a redirect target with the method, body and headers adjusted for it.
QCoro::Task<ApiResponse> ApiClient::transfer(QByteArray method, QString target, ApiRequest request, ApiBodySink sink,
                                             ApiBodySource source) {
    // Redirects may keep every header only within the cloud service's own origin.
    const QUrl trusted = m_baseUrl.isEmpty() ? ApiClientFactory::cloudBaseUrl() : m_baseUrl;
    // Held locally so that the factory lives at least as long as this transfer.
    const std::shared_ptr<HttpConnectionFactory> connections = m_connections;
    const auto timeout = request.timeout.value_or(m_timeout);
    QUrl url = absolute(target);
    // The request's own headers come after the defaults, and setRawHeader replaces a header of the
    // same name, so the request's value wins.
    ApiHeaders headers = m_defaultHeaders;
    headers.append(request.headers);
    bool withBody = !request.body.isEmpty() || request.multipart || source;
    for (int hop = 0;; ++hop) {
        // Done again on each hop, since a redirect may lead to another host. The address goes only
        // into the wire URL; url keeps the name, which later steps need.
        const QHostAddress address = co_await connections->resolveAddress(url.host());
        QUrl wire = url;
        wire.setHost(address.toString());
        QNetworkRequest wireRequest(wire);
        wireRequest.setRawHeader("Host", hostHeader(url));
        // Set after Host, so a Host entry in the list would replace the one computed above.
        for (const auto& [name, value] : headers) wireRequest.setRawHeader(name, value);
        wireRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        // Qt must hand redirects back and not follow them, or the origin, scheme and hop checks
        // below would be skipped.
        wireRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Counts inactivity: a transfer that keeps moving is never cut.
        wireRequest.setTransferTimeout(static_cast<int>(timeout.count()));
        // The wire URL holds a numeric address, so the certificate has to be matched against the
        // host name given here.
        if (HttpConnectionFactory::shouldUseSecureSocket(url)) {
            wireRequest.setSslConfiguration(HttpConnectionFactory::sslConfiguration());
            wireRequest.setPeerVerifyName(url.host());
        }

        std::unique_ptr<QIODevice> device;
        // Only one kind of body is sent: a source goes before a multipart, and a multipart before
        // plain bytes. After a 303 withBody is false and none of them is used.
        if (source && withBody) {
            device = source();
            if (!device) throw FileSystemError(QStringLiteral("Could not read the body to send"));
        }
        std::unique_ptr<QHttpMultiPart> multipart =
            !device && request.multipart && withBody ? request.multipart() : nullptr;
        // Deleted later: the reply may still be inside its own signal when the await resumes.
        std::unique_ptr<QNetworkReply, LaterDeleter> reply(
            device      ? m_manager->sendCustomRequest(wireRequest, method, device.get())
            : multipart ? m_manager->sendCustomRequest(wireRequest, method, multipart.get())
                        : m_manager->sendCustomRequest(wireRequest, method, withBody ? request.body : QByteArray()));
        // The body must live as long as the reply reads it.
        if (multipart) multipart.release()->setParent(reply.get());
        if (device) device.release()->setParent(reply.get());
        QString sinkRefusal;
        QObject streaming;  // ends the connection below with this hop
        // Only 2xx answers go to the sink. The body of a redirect or an error stays in the reply,
        // so error text does not end up in the caller's output.
        const auto isStreamed = [&reply] {
            const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            return code >= 200 && code <= 299;
        };
        // Runs on each readyRead and once more after the reply has finished. The first test keeps
        // later pieces from a sink that has already refused one.
        const auto feed = [&] {
            if (!sinkRefusal.isEmpty() || !isStreamed()) return;
            const QByteArray piece = reply->readAll();
            if (!piece.isEmpty() && !sink(piece)) {
                sinkRefusal = QStringLiteral("The answer was refused while it arrived");
                // Not from inside the reply's own signal: the abort finishes the reply.
                QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
            }
        };
        if (sink) {
            // Bounded, so that a large answer waits in the socket instead of in memory.
            reply->setReadBufferSize(1024 * 1024);
            QObject::connect(reply.get(), &QIODevice::readyRead, &streaming, feed);
        }
        co_await reply.get();
        // Resumed inside the reply's finished signal: step out of it first, so a caller that
        // drops the client (and with it the reply) on our answer never deletes a sender mid-signal.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));

        // Checked before anything else because the abort leaves an error of its own on the reply,
        // which would hide the real reason.
        if (!sinkRefusal.isEmpty()) throw NetworkError(sinkRefusal, NetworkError::Kind::badResponse);
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status means that no HTTP answer came at all. An error status is an answer and is
        // dealt with further down.
        if (!status.isValid()) throw NetworkError(reply->errorString(), kindOf(reply->error()));
        const int code = status.toInt();
        const QByteArray location = reply->rawHeader("Location");
        // A redirect status without a Location is treated as an ordinary answer.
        if ((code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && !location.isEmpty()) {
            if (hop >= kMaxRedirects) throw NetworkError(QStringLiteral("Redirect refused"), NetworkError::Kind::redirectRefused);
            // Resolved against the named URL and not the wire URL, so a relative Location such as
            // "/v2" keeps the host name.
            const QUrl next = url.resolved(QUrl::fromEncoded(location));
            // Both ends of the hop must lie in the trusted origin. A hop back from elsewhere does
            // not count as trusted, and headers removed earlier are not restored.
            const bool nextTrusted = sameOrigin(next, trusted) && sameOrigin(url, trusted);
            if (next.scheme() != QLatin1String("https") && next.scheme() != QLatin1String("http")) {
                throw NetworkError(QStringLiteral("Redirect refused"), NetworkError::Kind::redirectRefused);
            }
            if (url.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https")) {
                throw NetworkError(QStringLiteral("Redirect refused"), NetworkError::Kind::redirectRefused);
            }
            // A 303 turns the request into a GET without a body, so it may go on to another
            // origin. The other codes keep method and body: a PUT answered with 307 to another
            // host is refused below.
            if (code == 303) {
                method = "GET";
                withBody = false;
            }
            if (!nextTrusted) {
                // Elsewhere: only a plain read goes along, and never with the user's token.
                if (method != "GET" || withBody) {
                    throw NetworkError(QStringLiteral("Redirect refused"), NetworkError::Kind::redirectRefused);
                }
                headers.removeIf([](const auto& header) {
                    return header.first.compare("Authorization", Qt::CaseInsensitive) == 0 ||
                           header.first.compare("Cookie", Qt::CaseInsensitive) == 0;
                });
            }
            url = next;
            continue;
        }
        if (sink && isStreamed()) {
            // Picks up what was still buffered when the reply finished; without this the end of
            // the body could be missing.
            feed();
            if (!sinkRefusal.isEmpty()) throw NetworkError(sinkRefusal, NetworkError::Kind::badResponse);
            // A streamed body cut short is no answer, even with its status already in.
            if (reply->error() != QNetworkReply::NoError) throw NetworkError(reply->errorString(), kindOf(reply->error()));
        }
        ApiResponse response{code, sink && isStreamed() ? QByteArray() : reply->readAll(), reply->rawHeaderPairs()};
        if (!request.acceptEveryStatus && (code < 200 || code > 299)) throw HttpStatusError(code, response.body);
        co_return response;
    }
}

// The client takes a single inactivity limit, so the longer of the two options is used: 10 s to
// connect and 30 s to receive would give 30 s for both.
std::unique_ptr<ApiClient> ApiClientFactory::create(Options options) {
    return std::make_unique<ApiClient>(options.baseUrl.value_or(cloudBaseUrl()),
                                       std::max(options.connectTimeout, options.receiveTimeout), connectionFactory());
}

// Every client made by create shares this one factory, and it lives until the program ends.
std::shared_ptr<HttpConnectionFactory> ApiClientFactory::connectionFactory() {
    static const auto factory = std::make_shared<HttpConnectionFactory>();
    return factory;
}

QUrl ApiClientFactory::cloudBaseUrl() {
    if (!baseUrlOverride().isEmpty()) return baseUrlOverride();
    if (!configuredBaseUrl().isEmpty()) return configuredBaseUrl();
    return builtInBaseUrl();
}

QUrl ApiClientFactory::builtInBaseUrl() { return QUrl(QStringLiteral("https://api.quibbet.app")); }

QUrl ApiClientFactory::chooseBaseUrl(const QString& configured) {
    const QString value = configured.trimmed();
    if (value.isEmpty()) return builtInBaseUrl();
    const QUrl url(value, QUrl::StrictMode);
    const QString reason = refusalReason(url);
    if (!reason.isEmpty()) {
        // The value is not echoed: it may hold a password.
        qWarning().noquote()
            << QStringLiteral("[ApiClientFactory] QUIBBET_CLOUD_URL refused (%1); using the built-in address")
                   .arg(reason);
        return builtInBaseUrl();
    }
    // An origin only: "https://host/" and "https://host" are the same address.
    QUrl origin = url;
    origin.setPath(QString());
    return origin;
}

// An unset variable reads as empty and selects the built-in address. The chosen address can be
// logged because refusalReason turns away any that carries a user name or password.
void ApiClientFactory::configureFromEnvironment() {
    configuredBaseUrl() = chooseBaseUrl(qEnvironmentVariable("QUIBBET_CLOUD_URL"));
    qInfo().noquote() << QStringLiteral("[ApiClientFactory] cloud service at ") +
                             configuredBaseUrl().toString();
}

// Takes precedence over the configured address until it is set to an empty URL, which removes it.
void ApiClientFactory::setBaseUrlForTesting(QUrl url) { baseUrlOverride() = std::move(url); }

// The added path brings its own slash, so website must end without one; the same holds for the
// terms page.
QString ProductLinks::privacyPage() { return website + QStringLiteral("/privacy"); }
QString ProductLinks::termsPage() { return website + QStringLiteral("/terms"); }
