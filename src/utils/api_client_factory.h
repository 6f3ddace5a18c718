#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

#include "utils/errors.h"

class QNetworkAccessManager;

// A request that got no HTTP response: refused or dropped connection, time-out, TLS failure,
// or (unless the request accepts every status) a status outside 200..299.
class NetworkError : public QuibbetError {
public:
    using QuibbetError::QuibbetError;
};

struct ApiResponse {
    int statusCode = 0;
    QByteArray body;
    QString text() const { return QString::fromUtf8(body); }
};

// A configured HTTP client for the cloud service.
class ApiClient {
public:
    ApiClient(QUrl baseUrl, std::chrono::milliseconds connectTimeout, std::chrono::milliseconds receiveTimeout);
    ~ApiClient();
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;

    const QUrl& baseUrl() const { return m_baseUrl; }

    // GET of the base URL followed by path. With acceptEveryStatus, any HTTP status is a response.
    QCoro::Task<ApiResponse> get(QString path, QList<QPair<QByteArray, QByteArray>> headers,
                                 bool acceptEveryStatus = false);

private:
    QUrl m_baseUrl;
    std::chrono::milliseconds m_connectTimeout;
    std::chrono::milliseconds m_receiveTimeout;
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

    // The cloud service origin, without a trailing slash.
    static QUrl cloudBaseUrl();
    // An empty URL restores the built-in one.
    static void setBaseUrlForTesting(QUrl url);
};
