#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "utils/errors.h"

class QHttpMultiPart;
class QIODevice;
class QNetworkAccessManager;
class HttpConnectionFactory;

// A request that got no usable HTTP response: no address, refused or dropped connection,
// time-out, TLS failure, a refused redirect, or (unless the request accepts every status) a
// status outside 200..299. The message never holds a header or a body that was sent.
class NetworkError : public QuibbetError {
public:
    enum class Kind { refused, noAddress, timeout, tls, cancelled, redirectRefused, badResponse, other };

    explicit NetworkError(const QString& message, Kind kind = Kind::other) : QuibbetError(message), m_kind(kind) {}
    Kind kind() const { return m_kind; }
    // No answer came because of the connection (refused, reset, no address, time-out, TLS):
    // worth another attempt.
    bool isConnectionFailure() const {
        return m_kind == Kind::refused || m_kind == Kind::noAddress || m_kind == Kind::timeout || m_kind == Kind::tls;
    }

private:
    Kind m_kind;
};

// A status the request did not accept, with what the service said.
class HttpStatusError : public NetworkError {
public:
    HttpStatusError(int status, QByteArray body)
        : NetworkError(QStringLiteral("HTTP status %1").arg(status), Kind::badResponse), m_status(status), m_body(std::move(body)) {}
    HttpStatusError(int status, QByteArray body, const QString& message)
        : NetworkError(message, Kind::badResponse), m_status(status), m_body(std::move(body)) {}
    int status() const { return m_status; }
    const QByteArray& body() const { return m_body; }

private:
    int m_status;
    QByteArray m_body;
};

using ApiHeaders = QList<QPair<QByteArray, QByteArray>>;

struct ApiResponse {
    int statusCode = 0;
    QByteArray body;
    ApiHeaders headers;
    QString text() const { return QString::fromUtf8(body); }
    // Every value of the header (case-insensitive name), in the order received.
    QList<QByteArray> headerValues(QByteArrayView name) const {
        QList<QByteArray> values;
        for (const auto& [key, value] : headers) {
            if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) values.append(value);
        }
        return values;
    }
};

// What one request sends besides its method and address.
struct ApiRequest {
    ApiHeaders headers;
    QByteArray body;
    // Builds the multipart body afresh for every send (a redirect sends it again); replaces `body`.
    std::function<std::unique_ptr<QHttpMultiPart>()> multipart;
    bool acceptEveryStatus = false;
    // Without progress for this long the request ends with a time-out; none: the client's.
    std::optional<std::chrono::milliseconds> timeout;
};

// Takes the body of a 2xx answer piece by piece as it arrives; false breaks the transfer off.
using ApiBodySink = std::function<bool(QByteArrayView)>;
// Opens the body of a request afresh for every send (a redirect sends it again), so a large
// body goes out from its file instead of from memory; null when it cannot be opened.
using ApiBodySource = std::function<std::unique_ptr<QIODevice>()>;

// A configured HTTP client for the cloud service. Every request goes to the address that the
// connection factory picks, with TLS checked against the host name, HTTP/1.1 only, and
// redirects decided here (see send()).
class ApiClient {
public:
    ApiClient(QUrl baseUrl, std::chrono::milliseconds timeout, std::shared_ptr<HttpConnectionFactory> connections = {});
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    const QUrl& baseUrl() const { return m_baseUrl; }
    std::chrono::milliseconds timeout() const { return m_timeout; }
    // Sent with every request of this client, before the request's own headers.
    void setDefaultHeaders(ApiHeaders headers) { m_defaultHeaders = std::move(headers); }

    // GET of the base URL followed by path. With acceptEveryStatus, any HTTP status is a response.
    QCoro::Task<ApiResponse> get(QString path, ApiHeaders headers, bool acceptEveryStatus = false);

    // Any method; `target` is an absolute URL or a path after the base URL. Redirects: at most
    // 5; within the cloud origin every header goes along; to another origin only a GET is
    // followed, without "Authorization", and never from https to http; anything else fails
    // with "Redirect refused".
    QCoro::Task<ApiResponse> send(QByteArray method, QString target, ApiRequest request);
    // The same with a 2xx body streamed into `sink` instead of the response (which then has
    // none); a transfer broken off or cut short is a failure, whatever its status.
    QCoro::Task<ApiResponse> send(QByteArray method, QString target, ApiRequest request, ApiBodySink sink);
    // The same with the body read from `source` (replaces `body` and `multipart`).
    QCoro::Task<ApiResponse> send(QByteArray method, QString target, ApiRequest request, ApiBodySource source);

    QCoro::Task<ApiResponse> post(QString target, QByteArray body, ApiHeaders headers, bool acceptEveryStatus = false);
    QCoro::Task<ApiResponse> put(QString target, QByteArray body, ApiHeaders headers, bool acceptEveryStatus = false);
    QCoro::Task<ApiResponse> patch(QString target, QByteArray body, ApiHeaders headers, bool acceptEveryStatus = false);
    QCoro::Task<ApiResponse> del(QString target, QByteArray body, ApiHeaders headers, bool acceptEveryStatus = false);

private:
    QUrl absolute(const QString& target) const;
    QCoro::Task<ApiResponse> transfer(QByteArray method, QString target, ApiRequest request, ApiBodySink sink,
                                      ApiBodySource source);

    QUrl m_baseUrl;
    std::chrono::milliseconds m_timeout;
    ApiHeaders m_defaultHeaders;
    std::shared_ptr<HttpConnectionFactory> m_connections;
    std::unique_ptr<QNetworkAccessManager> m_manager;
};

struct ApiClientOptions {
    std::optional<QUrl> baseUrl;  // default: the cloud service base URL
    std::chrono::milliseconds connectTimeout{15000};
    std::chrono::milliseconds receiveTimeout{15000};
};

class ApiClientFactory {
public:
    ApiClientFactory() = delete;

    using Options = ApiClientOptions;

    static std::unique_ptr<ApiClient> create(Options options = {});

    // The cloud service origin, without a trailing slash: the one configured at start-up, else
    // the built-in one.
    static QUrl cloudBaseUrl();
    static QUrl builtInBaseUrl();
    // Reads QUIBBET_CLOUD_URL once, at start-up, and logs the address in use.
    static void configureFromEnvironment();
    // The address a configured value leads to: the value itself when it is an https origin or an
    // http origin on a loopback host, otherwise the built-in address, with one log line saying
    // why. An empty value is no configuration.
    static QUrl chooseBaseUrl(const QString& configured);
    // An empty URL restores the built-in one.
    static void setBaseUrlForTesting(QUrl url);

    // Shared by every client create() makes.
    static std::shared_ptr<HttpConnectionFactory> connectionFactory();
};

// The product's addresses: the support mail address and the web site, whose privacy and
// terms pages are the site with "/privacy" and "/terms".
namespace ProductLinks {
inline const QString supportEmail = QStringLiteral("support@quibbet.app");
inline const QString website = QStringLiteral("https://quibbet.app");
QString privacyPage();
QString termsPage();
}  // namespace ProductLinks
