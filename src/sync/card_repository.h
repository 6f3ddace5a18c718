#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "models/flash_card.h"

// What a sync run asks of the cloud and the local store for cards and groups; the rest of the
// cloud it reaches through RemoteProvider directly.
class CardRepository {
public:
    CardRepository() = default;

    QCoro::Task<bool> mediaExists(QString fileNameOrRef) const;
    QCoro::Task<void> deleteRemoteCards(QStringList ids) const;
    QCoro::Task<void> deleteRemoteGroups(QStringList ids) const;
    QCoro::Task<void> pushGroups(QList<QJsonObject> groups) const;
    QCoro::Task<QList<QJsonObject>> fetchRemoteGroups(std::optional<QDateTime> since, QString ownerId) const;

    // The local side: the last sync time (ms) and the cards not yet sent.
    std::optional<qint64> getLastSyncTimestamp() const;
    QCoro::Task<QList<FlashCard>> getUnsyncedCards() const;
};
