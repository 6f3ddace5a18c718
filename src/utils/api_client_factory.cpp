#include "utils/api_client_factory.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace {

QUrl& baseUrlOverride() {
    static QUrl url;
    return url;
}

}  // namespace

ApiClient::ApiClient(QUrl baseUrl, std::chrono::milliseconds connectTimeout, std::chrono::milliseconds receiveTimeout)
    : m_baseUrl(std::move(baseUrl)),
      m_connectTimeout(connectTimeout),
      m_receiveTimeout(receiveTimeout),
      m_manager(std::make_unique<QNetworkAccessManager>()) {}

ApiClient::~ApiClient() = default;

QCoro::Task<ApiResponse> ApiClient::get(QString path, QList<QPair<QByteArray, QByteArray>> headers,
                                        bool acceptEveryStatus) {
    QNetworkRequest request(QUrl(m_baseUrl.toString(QUrl::StripTrailingSlash) + path));
    for (const auto& [name, value] : headers) request.setRawHeader(name, value);
    // Qt has one inactivity time-out covering both the connection and the wait for data.
    request.setTransferTimeout(static_cast<int>(std::max(m_connectTimeout, m_receiveTimeout).count()));

    std::unique_ptr<QNetworkReply> reply(m_manager->get(request));
    co_await reply.get();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No HTTP response at all. The message names the error only, never the headers.
        throw NetworkError(reply->errorString());
    }
    ApiResponse response{status.toInt(), reply->readAll()};
    if (!acceptEveryStatus && (response.statusCode < 200 || response.statusCode > 299)) {
        throw NetworkError(QStringLiteral("HTTP status %1").arg(response.statusCode));
    }
    co_return response;
}

std::unique_ptr<ApiClient> ApiClientFactory::create(Options options) {
    return std::make_unique<ApiClient>(options.baseUrl.value_or(cloudBaseUrl()), options.connectTimeout,
                                       options.receiveTimeout);
}

QUrl ApiClientFactory::cloudBaseUrl() {
    if (!baseUrlOverride().isEmpty()) return baseUrlOverride();
    return QUrl(QStringLiteral("https://api.quibbet.app"));
}

void ApiClientFactory::setBaseUrlForTesting(QUrl url) { baseUrlOverride() = std::move(url); }
