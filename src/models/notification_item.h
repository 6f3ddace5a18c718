#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <optional>

// One notification of the inbox: sent by the cloud service, kept as a row of the table
// `notifications`. Times are milliseconds since the epoch.
struct NotificationItem {
    static inline const QString kNotificationType = QStringLiteral("NOTIFICATION");
    static inline const QString kNoAction = QStringLiteral("NONE");

    qint64 id = 0;
    qint64 ver = 1;
    QString type = kNotificationType;
    std::optional<QString> description;
    QString title;
    QString body;
    QString actiontype = kNoAction;
    std::optional<QString> actionvalue;
    qint64 scheduled = 0;
    std::optional<qint64> expires;
    bool isRead = false;
    bool isUserDeleted = false;
    qint64 priority = 0;

    // A database row. TypeError when "id" is not an integer, or "ver" or "priority" is
    // present and not one.
    static NotificationItem fromMap(const QVariantMap& row);
    // An object of the cloud's list; `nowMs` stands in for a missing or unreadable
    // "scheduled". TypeError as fromMap.
    static NotificationItem fromRemoteMap(const QVariantMap& map, qint64 nowMs);

    // The row: the thirteen columns, `expires` null when none, the flags as 1 or 0.
    QVariantMap toLocalMap() const;
    QVariantMap toJson() const { return toLocalMap(); }
    static const QStringList& columns();

    bool operator==(const NotificationItem&) const = default;
};

Q_DECLARE_METATYPE(NotificationItem)
