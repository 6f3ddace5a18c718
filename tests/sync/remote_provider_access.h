/*
 * Passes calls straight on to RemoteProvider's statics, so that a test can make a client, run an
 * action under the retry rules, parse an answer, or send and read lists without going through a
 * whole operation.
 */
#pragma once

// The cloud client's private request frame that tests drive.
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

#include "sync/remote_provider.h"

class RemoteProviderTestAccess {
public:
    static std::unique_ptr<ApiClient> createClient() { return RemoteProvider::createClient(); }
    // Not a coroutine itself: it hands back the provider's own task, and the action moves on into
    // that call.
    static QCoro::Task<ApiResponse> performWithRetry(std::function<QCoro::Task<ApiResponse>(ApiClient&)> action) {
        return RemoteProvider::performWithRetry(std::move(action));
    }
    static QList<QJsonObject> parseJsonResponse(const ApiResponse& response) {
        return RemoteProvider::parseJsonResponse(response);
    }
    // With no extra headers given, the provider gets an empty set.
    static QCoro::Task<QList<QJsonObject>> sendInChunks(QString path, QList<QJsonObject> items,
                                                        ApiHeaders extraHeaders = {}) {
        return RemoteProvider::sendInChunks(std::move(path), std::move(items), std::move(extraHeaders));
    }
    static QCoro::Task<QList<QJsonObject>> getJsonList(QString path, RemoteProvider::Query query = {}) {
        return RemoteProvider::getJsonList(std::move(path), std::move(query));
    }
};
