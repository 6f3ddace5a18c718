#pragma once

#include <QByteArray>
#include <QSharedData>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

#include "models/card_id.h"
#include "models/record_values.h"

// The id of the group "Default".
inline const QString kDefaultGroupId = QStringLiteral("00000000000000000000000000000000");

// One card. An immutable value: a change is a new card (copyWith or the constructor).
// Times are milliseconds since the epoch.
class FlashCard {
public:
    // Construction fields in declaration order. An absent id is generated, an
    // absent group is "Default", absent nextReview/createdAt/updatedAt are now.
    struct Fields {
        std::optional<QString> id{};
        std::optional<QString> ownerId{};
        RecordValues::Required<QString> front;
        RecordValues::Required<QString> back;
        RecordValues::Required<QString> groupId;
        std::optional<QString> group{};
        qint64 reps = 0;
        double stability = 0;
        double difficulty = 2.5;
        qint64 elapsedDays = 0;
        qint64 scheduledDays = 0;
        qint64 lapses = 0;
        qint64 state = 0;
        std::optional<qint64> nextReview{};
        std::optional<qint64> createdAt{};
        std::optional<qint64> updatedAt{};
        std::optional<qint64> lastReview{};
        std::optional<qint64> deletedAt{};
        bool synced = false;
    };

    // Replacements for copyWith: an absent field keeps the card's value, so
    // ownerId, lastReview and deletedAt can be set here but never cleared.
    struct Changes {
        std::optional<QString> id{};
        std::optional<QString> ownerId{};
        std::optional<QString> front{};
        std::optional<QString> back{};
        std::optional<QString> groupId{};
        std::optional<QString> group{};
        std::optional<qint64> reps{};
        std::optional<double> stability{};
        std::optional<double> difficulty{};
        std::optional<qint64> elapsedDays{};
        std::optional<qint64> scheduledDays{};
        std::optional<qint64> lapses{};
        std::optional<qint64> state{};
        std::optional<qint64> nextReview{};
        std::optional<qint64> updatedAt{};
        std::optional<qint64> lastReview{};
        std::optional<qint64> deletedAt{};
        std::optional<bool> synced{};
    };

    explicit FlashCard(Fields fields);
    // The same with the sides given as UTF-8, as SQLite hands them over; the fields' front and
    // back are not read.
    FlashCard(Fields fields, QByteArray frontUtf8, QByteArray backUtf8);

    // The id's text, made afresh on each call: bind it to a value, not a reference that
    // outlives the statement. cardId() compares and hashes without making it.
    QString id() const { return m_id.toString(); }
    const CardId& cardId() const { return m_id; }
    const std::optional<QString>& ownerId() const { return m_place->ownerId; }
    QString front() const { return side(0, m_frontSize); }
    QString back() const { return side(m_frontSize, m_sides.size() - m_frontSize); }
    const QString& groupId() const { return m_place->groupId; }
    const QString& group() const { return m_place->group; }
    qint64 reps() const { return m_reps; }
    double stability() const { return m_stability; }
    double difficulty() const { return m_difficulty; }
    qint64 elapsedDays() const { return m_elapsedDays; }
    qint64 scheduledDays() const { return m_scheduledDays; }
    qint64 lapses() const { return m_lapses; }
    qint64 state() const { return m_state; }
    qint64 nextReview() const { return m_nextReview; }
    qint64 createdAt() const { return m_createdAt; }
    qint64 updatedAt() const { return m_updatedAt; }
    std::optional<qint64> lastReview() const {
        return m_hasLastReview ? std::optional<qint64>(m_lastReview) : std::nullopt;
    }
    std::optional<qint64> deletedAt() const {
        return m_hasDeletedAt ? std::optional<qint64>(m_deletedAt) : std::nullopt;
    }
    bool synced() const { return m_synced; }

    FlashCard copyWith(const Changes& changes) const;

    // 32 lower-case hex digits of a random version-4 UUID, no dashes.
    static QString generateId();

    // Row form (also the JSON form); keys in rowKeys() order.
    QVariantMap toLocalMap() const;
    QVariantMap toJson() const { return toLocalMap(); }
    static const QStringList& rowKeys();

    // Strict row reader: TypeError for a wrong kind, RangeError for a time out of range.
    // The group name is not in the row; null gives "Default".
    static FlashCard fromMap(const QVariantMap& row, const std::optional<QString>& group = std::nullopt);

    // Cloud form; keys in remoteKeys() order.
    QVariantMap toRemoteMap(const QString& userId) const;
    static const QStringList& remoteKeys();

    // Lenient reader of the cloud's form; the card is synced and in "Default".
    static FlashCard fromRemoteMap(const QVariantMap& map);

    // Where a card belongs. Cards of one group and owner share one, so a cache of every card
    // holds these texts once, not three string handles per card.
    struct Place : QSharedData {
        QString groupId;
        QString group;
        std::optional<QString> ownerId;
    };

private:
    QString side(qsizetype from, qsizetype size) const {
        return size == 0 ? QString() : QString::fromUtf8(m_sides.constData() + from, size);
    }
    void setSides(const QString& front, const QString& back);

    // Front then back as UTF-8, in one buffer of their exact length: a cache of every card
    // holds them in half the bytes of UTF-16, and in one block of memory, not two.
    QByteArray m_sides;
    QExplicitlySharedDataPointer<const Place> m_place;
    qint64 m_reps;
    double m_stability;
    double m_difficulty;
    qint64 m_elapsedDays;
    qint64 m_scheduledDays;
    qint64 m_lapses;
    qint64 m_state;
    qint64 m_nextReview;
    qint64 m_createdAt;
    qint64 m_updatedAt;
    qint64 m_lastReview;  // meaningful when m_hasLastReview
    qint64 m_deletedAt;   // meaningful when m_hasDeletedAt
    quint32 m_frontSize;  // bytes of the front in m_sides
    bool m_hasLastReview;
    bool m_hasDeletedAt;
    bool m_synced;
    // Last: byte-aligned, it fills the padding after the flags.
    CardId m_id;
};

// Nothing in a card points into the card itself, so a list moves cards by their bytes: the
// cache of a large collection grows in place instead of moving each card on the UI thread.
Q_DECLARE_TYPEINFO(FlashCard, Q_RELOCATABLE_TYPE);
