/*
 * Sends requests with the session token to the cloud and turns answers into JSON objects. The list
 * helpers build an absolute URL, run the token lookup and the request inside a retry loop, and
 * parse after the loop, so an error status throws without being sent again. _performWithRetry is
 * the other way in: it hands its action a client that already carries the base URL and the token.
 * Both loops make up to three attempts and repeat only connection failures. The time-outs are
 * shared values, read when a client is created.
 */
#include "services/remote_provider.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include "services/auth_service.h"
#include "utils/http_connection_factory.h"
#include "utils/timers.h"

namespace {

constexpr std::chrono::milliseconds kDataTimeout{60'000};
constexpr std::chrono::milliseconds kBaseUrlTimeout{10'000};

std::chrono::milliseconds& dataTimeout() {
    static std::chrono::milliseconds value = kDataTimeout;
    return value;
}

std::chrono::milliseconds& baseUrlTimeout() {
    static std::chrono::milliseconds value = kBaseUrlTimeout;
    return value;
}

QCoro::Task<void> pause(qint64 ms) { co_await Timers::wait(ms, QCoreApplication::instance()); }

QString missingToken() { return QStringLiteral("Missing access token"); }

}  // namespace

void RemoteProvider::setTimeoutsForTesting(std::chrono::milliseconds data, std::chrono::milliseconds baseUrl) {
    dataTimeout() = data;
    baseUrlTimeout() = baseUrl;
}

void RemoteProvider::restoreTimeouts() { setTimeoutsForTesting(kDataTimeout, kBaseUrlTimeout); }

std::unique_ptr<ApiClient> RemoteProvider::_createClient() {
    return std::make_unique<ApiClient>(QUrl(), dataTimeout(), std::make_shared<HttpConnectionFactory>());
}

QCoro::Task<std::optional<QString>> RemoteProvider::_resolveAccessToken() {
    co_return co_await AuthService::getSessionToken();
}

// The action is taken by value, so it and its captures live in this coroutine's frame until the
// request has finished; behind a reference, a caller's temporary lambda could be gone first.
QCoro::Task<ApiResponse> RemoteProvider::_withAuth(TokenAction action) {
    const std::optional<QString> token = co_await _resolveAccessToken();
    if (!token || token->isEmpty()) throw NetworkError(missingToken(), NetworkError::Kind::other);
    co_return co_await action(*token);
}

bool RemoteProvider::_isRetryableNetworkError(const std::exception& error) {
    const auto* network = dynamic_cast<const NetworkError*>(&error);
    return network && network->isConnectionFailure();
}

// Throwing the error again is how the type behind an exception_ptr is reached, so the pointer must
// hold an exception. One not derived from std::exception is not retried.
bool RemoteProvider::_isRetryableNetworkError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return _isRetryableNetworkError(e);
    } catch (...) {
        return false;
    }
}

QCoro::Task<ApiResponse> RemoteProvider::_retryOnNetworkError(Action action) {
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            co_return co_await action();
        } catch (...) {
            failure = std::current_exception();
        }
        // The failure is handled here because co_await is not allowed inside a catch block. The
        // wait grows from 500 ms to 1,000 ms, and the third failure leaves as the original
        // exception.
        if (attempt >= 3 || !_isRetryableNetworkError(failure)) std::rethrow_exception(failure);
        co_await pause(attempt * 500);
    }
}

QCoro::Task<ApiResponse> RemoteProvider::_performWithRetry(ClientAction action) {
    for (int attempt = 1;; ++attempt) {
        const std::optional<QString> token = co_await _resolveAccessToken();
        // This throw stands outside the try, so a missing token ends the call at once instead of
        // being tried again.
        if (!token || token->isEmpty()) throw NetworkError(missingToken(), NetworkError::Kind::other);
        std::exception_ptr failure;
        try {
            ApiClient client(ApiClientFactory::cloudBaseUrl(), baseUrlTimeout(), std::make_shared<HttpConnectionFactory>());
            // The client carries the token; the action adds only what its endpoint needs.
            client.setDefaultHeaders({{"Authorization", bearer(*token)}});
            // Awaiting inside the try keeps the client alive until the action is done. The client
            // is gone before the pause, so the action must not keep the reference.
            co_return co_await action(client);
        } catch (...) {
            failure = std::current_exception();
        }
        if (attempt >= 3 || !_isRetryableNetworkError(failure)) std::rethrow_exception(failure);
        co_await pause(1000);
    }
}

QList<QJsonObject> RemoteProvider::_parseJsonResponse(const ApiResponse& response) {
    const QByteArray body = response.body.trimmed();
    if (response.statusCode < 200 || response.statusCode > 299) {
        QString message = QStringLiteral("Request failed: %1").arg(response.statusCode);
        if (!body.isEmpty()) message += QStringLiteral(": ") + QString::fromUtf8(body);
        throw NetworkError(message, NetworkError::Kind::badResponse);
    }
    if (body.isEmpty()) return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        // Scalars are valid JSON that QJsonDocument refuses; they read as nothing.
        const QJsonDocument wrapped = QJsonDocument::fromJson('[' + body + ']');
        // A body of 5 becomes [5], one element, and reads as nothing; 1,2 becomes two elements and
        // is refused.
        if (wrapped.isArray() && wrapped.array().size() == 1) return {};
        throw TypeError(QStringLiteral("Invalid JSON in the answer: ") + error.errorString());
    }
    if (document.isObject()) return {document.object()};
    QList<QJsonObject> out;
    for (const QJsonValue& value : document.array()) {
        if (!value.isObject()) throw TypeError(QStringLiteral("The answer holds a list element that is not an object"));
        out.append(value.toObject());
    }
    return out;
}

QCoro::Task<QList<QJsonObject>> RemoteProvider::_postJson(QString path, QList<QJsonObject> body, ApiHeaders extraHeaders) {
    QJsonArray array;
    for (const QJsonObject& item : body) array.append(item);
    const QByteArray payload = QJsonDocument(array).toJson(QJsonDocument::Compact);
    const QString url = ApiClientFactory::cloudBaseUrl().toString(QUrl::StripTrailingSlash) + path;
    // The token lookup sits inside the retried action, so each attempt asks for the token anew,
    // while the URL and payload stay the same.
    const ApiResponse response = co_await _retryOnNetworkError([url, payload, extraHeaders]() -> QCoro::Task<ApiResponse> {
        co_return co_await _withAuth([url, payload, extraHeaders](QString token) -> QCoro::Task<ApiResponse> {
            ApiHeaders headers{{"Authorization", bearer(token)}, {"Content-Type", "application/json"}};
            for (const auto& extra : extraHeaders) {
                // An extra header replaces one of the same name in any letter case: content-type
                // takes the place of Content-Type instead of being sent beside it.
                headers.removeIf([&](const auto& h) { return h.first.compare(extra.first, Qt::CaseInsensitive) == 0; });
                headers.append(extra);
            }
            const auto client = _createClient();
            co_return co_await client->post(url, payload, headers, /*acceptEveryStatus=*/true);
        });
    });
    co_return _parseJsonResponse(response);
}

QCoro::Task<QList<QJsonObject>> RemoteProvider::_sendInChunks(QString path, QList<QJsonObject> items, ApiHeaders extraHeaders) {
    QList<QJsonObject> out;
    // 1,200 items go out as 500, 500 and 200, one after the other; an empty list sends nothing.
    // When a chunk throws, the earlier ones are already posted and their answers are not returned.
    for (qsizetype start = 0; start < items.size(); start += kChunkSize) {
        out.append(co_await _postJson(path, items.mid(start, kChunkSize), extraHeaders));
    }
    co_return out;
}

QCoro::Task<QList<QJsonObject>> RemoteProvider::_getJsonList(QString path, QList<QPair<QString, QString>> query) {
    QString target = ApiClientFactory::cloudBaseUrl().toString(QUrl::StripTrailingSlash) + path;
    QStringList pairs;
    // Encoded by hand: a '+' left in a query reads as a blank on the other side.
    for (const auto& [key, value] : query) {
        // A value of a b+c is sent as a%20b%2Bc.
        pairs.append(QString::fromLatin1(QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value)));
    }
    if (!pairs.isEmpty()) target += QLatin1Char('?') + pairs.join(QLatin1Char('&'));
    const ApiResponse response = co_await _retryOnNetworkError([target]() -> QCoro::Task<ApiResponse> {
        co_return co_await _withAuth([target](QString token) -> QCoro::Task<ApiResponse> {
            const auto client = _createClient();
            co_return co_await client->get(target, {{"Authorization", bearer(token)}}, /*acceptEveryStatus=*/true);
        });
    });
    co_return _parseJsonResponse(response);
}
