#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "utils/api_client_factory.h"

// The cloud data client's request frame: data requests (a new client per attempt, every status
// handed back, transport failures retried) and base-URL requests (the default status check,
// retried once a second). The endpoints build on it.
class RemoteProvider {
public:
    RemoteProvider() = delete;

    using Action = std::function<QCoro::Task<ApiResponse>()>;
    using TokenAction = std::function<QCoro::Task<ApiResponse>(QString token)>;
    using ClientAction = std::function<QCoro::Task<ApiResponse>(ApiClient& client)>;

    // A data-request client: absolute URLs, every status accepted by the caller, a time-out
    // after a minute without progress (one hung request would hold a sync for ever).
    static std::unique_ptr<ApiClient> _createClient();
    static QCoro::Task<std::optional<QString>> _resolveAccessToken();
    // Runs action with the session token; "Missing access token" and nothing sent without one.
    static QCoro::Task<ApiResponse> _withAuth(TokenAction action);
    // Up to three attempts, 500 ms and 1,000 ms apart, while the failure is a network error.
    static QCoro::Task<ApiResponse> _retryOnNetworkError(Action action);
    static bool _isRetryableNetworkError(const std::exception& error);
    static bool _isRetryableNetworkError(const std::exception_ptr& error);
    // Up to three attempts, 1 s apart, each with a fresh token and a fresh base-URL client.
    static QCoro::Task<ApiResponse> _performWithRetry(ClientAction action);
    // The objects of a 2xx answer (an array of objects, one object, or nothing); otherwise
    // "Request failed: <status>[: <body>]".
    static QList<QJsonObject> _parseJsonResponse(const ApiResponse& response);
    static QCoro::Task<QList<QJsonObject>> _postJson(QString path, QList<QJsonObject> body, ApiHeaders extraHeaders = {});
    // Posts items in consecutive chunks of at most 500; the first failing chunk ends it.
    static QCoro::Task<QList<QJsonObject>> _sendInChunks(QString path, QList<QJsonObject> items, ApiHeaders extraHeaders = {});
    static QCoro::Task<QList<QJsonObject>> _getJsonList(QString path, QList<QPair<QString, QString>> query = {});

    static constexpr int kChunkSize = 500;

    // Tests: shorter time-outs (data requests, base-URL requests); nothing restores the defaults.
    static void setTimeoutsForTesting(std::chrono::milliseconds data, std::chrono::milliseconds baseUrl);
    static void restoreTimeouts();

private:
    static QByteArray bearer(const QString& token) { return "Bearer " + token.toUtf8(); }
};
