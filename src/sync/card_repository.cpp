/*
 * Forwards every call, the remote ones to RemoteProvider and the local ones to DatabaseService,
 * adding no state, checks or error handling, so an exception from either reaches the caller.
 */
#include "sync/card_repository.h"

#include "storage/database_service.h"
#include "sync/remote_provider.h"

// By value, as in the coroutines below: the frame owns the argument, while a reference could
// dangle across a suspension.
QCoro::Task<bool> CardRepository::mediaExists(QString fileNameOrRef) const {
    co_return co_await RemoteProvider::mediaExists(std::move(fileNameOrRef));
}

QCoro::Task<void> CardRepository::deleteRemoteCards(QStringList ids) const {
    co_await RemoteProvider::deleteRemoteCards(std::move(ids));
}

QCoro::Task<void> CardRepository::deleteRemoteGroups(QStringList ids) const {
    co_await RemoteProvider::deleteRemoteGroups(std::move(ids));
}

QCoro::Task<void> CardRepository::pushGroups(QList<QJsonObject> groups) const {
    co_await RemoteProvider::pushGroups(std::move(groups));
}

QCoro::Task<QList<QJsonObject>> CardRepository::fetchRemoteGroups(std::optional<QDateTime> since, QString ownerId) const {
    co_return co_await RemoteProvider::fetchGroupsSince(std::move(since), std::move(ownerId));
}

// Not a coroutine: the caller gets the value without awaiting, and nullopt passes through.
std::optional<qint64> CardRepository::getLastSyncTimestamp() const { return DatabaseService::lastSyncTimestamp(); }

QCoro::Task<QList<FlashCard>> CardRepository::getUnsyncedCards() const { co_return co_await DatabaseService::getUnsyncedCards(); }
