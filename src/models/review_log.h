#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

#include "models/record_values.h"

// One rating of one card. An immutable value; times are milliseconds since the epoch.
class ReviewLog {
public:
    // Construction fields in declaration order. An absent id is generated, an
    // absent updatedAt is now.
    struct Fields {
        std::optional<QString> id{};
        RecordValues::Required<QString> cardId;
        std::optional<QString> ownerId{};
        RecordValues::Required<qint64> rating;  // index of the Rating: 0 again .. 3 easy
        RecordValues::Required<qint64> reviewedAt;
        RecordValues::Required<qint64> intervalBefore;
        RecordValues::Required<qint64> intervalAfter;
        std::optional<qint64> updatedAt{};
        bool synced = false;
        RecordValues::Required<qint64> duration;  // seconds
        RecordValues::Required<bool> isNewCard;
        qint64 state = 0;
    };

    explicit ReviewLog(Fields fields);

    const QString& id() const { return m_id; }
    const QString& cardId() const { return m_cardId; }
    const std::optional<QString>& ownerId() const { return m_ownerId; }
    qint64 rating() const { return m_rating; }
    qint64 reviewedAt() const { return m_reviewedAt; }
    qint64 intervalBefore() const { return m_intervalBefore; }
    qint64 intervalAfter() const { return m_intervalAfter; }
    qint64 updatedAt() const { return m_updatedAt; }
    bool synced() const { return m_synced; }
    qint64 duration() const { return m_duration; }
    bool isNewCard() const { return m_isNewCard; }
    qint64 state() const { return m_state; }

    // 32 lower-case hex digits, made like FlashCard::generateId.
    static QString generateId();

    // Row form (also the JSON form); keys in rowKeys() order.
    QVariantMap toMap() const;
    QVariantMap toJson() const { return toMap(); }
    static const QStringList& rowKeys();

    // Strict row reader: TypeError for a wrong kind or a missing rating or
    // interval, RangeError for a time out of range.
    static ReviewLog fromMap(const QVariantMap& row);

    // Cloud form; keys in remoteKeys() order.
    QVariantMap toRemoteMap(const QString& userId) const;
    static const QStringList& remoteKeys();

    // Lenient reader of the cloud's form; the log is synced.
    static ReviewLog fromRemoteMap(const QVariantMap& map);

private:
    QString m_id;
    QString m_cardId;
    std::optional<QString> m_ownerId;
    qint64 m_rating;
    qint64 m_reviewedAt;
    qint64 m_intervalBefore;
    qint64 m_intervalAfter;
    qint64 m_updatedAt;
    bool m_synced;
    qint64 m_duration;
    bool m_isNewCard;
    qint64 m_state;
};
