/*
 * Converts notifications between variant maps and the struct, with one reader for database rows
 * and another for objects of the cloud's list. Both go through the same small helpers, which
 * supply a fallback for a missing field and let a wrong kind of integer surface as an error. They
 * differ in their times and flags: rows hold plain milliseconds and stored flags, while remote
 * times may also be text and the flags keep their defaults.
 */
#include "models/notification_item.h"

#include <QStringList>

#include "models/record_values.h"
#include "utils/errors.h"

namespace {

QVariant entry(const QVariantMap& map, const char* key) { return RecordValues::entry(map, QString::fromLatin1(key)); }

// The id is the one field without a fallback: strictInt throws for a wrong kind, and the check
// here turns an absent or null id into the same error type.
qint64 requiredId(const QVariantMap& map) {
    const auto id = RecordValues::strictInt(entry(map, "id"), QStringLiteral("id"));
    if (!id) throw TypeError(QStringLiteral("id must be an integer"));
    return *id;
}

// The fallback covers only an absent or null entry; a text or a double still throws from
// strictInt.
qint64 intOr(const QVariantMap& map, const char* key, qint64 fallback) {
    return RecordValues::strictInt(entry(map, key), QString::fromLatin1(key)).value_or(fallback);
}

QString textOr(const QVariantMap& map, const char* key, const QString& fallback) {
    return RecordValues::text(entry(map, key)).value_or(fallback);
}

// Keeps null apart from 0, which matters for expires: nullopt is written back as null by
// toLocalMap.
std::optional<qint64> storedMs(const QVariantMap& map, const char* key) {
    const QVariant value = entry(map, key);
    if (RecordValues::isNull(value)) return std::nullopt;
    return value.toLongLong();
}

// Server times: milliseconds or ISO-8601 text; anything unreadable (also an integer no instant
// can have) counts as missing.
std::optional<qint64> remoteMs(const QVariantMap& map, const char* key) {
    // Only an integer outside the range gets as far as the catch, since looseInstant already
    // returns nothing for unreadable text. One bad time therefore does not reject the whole
    // notification.
    try {
        return RecordValues::looseInstant(entry(map, key), QString::fromLatin1(key));
    } catch (const RangeError&) {
        return std::nullopt;
    }
}

}  // namespace

// These names must stay equal to the keys toLocalMap writes; a new column needs both, and a line
// in fromMap.
const QStringList& NotificationItem::columns() {
    static const QStringList keys{
        QStringLiteral("id"),         QStringLiteral("ver"),         QStringLiteral("type"),
        QStringLiteral("description"), QStringLiteral("title"),      QStringLiteral("body"),
        QStringLiteral("actiontype"), QStringLiteral("actionvalue"), QStringLiteral("scheduled"),
        QStringLiteral("expires"),    QStringLiteral("is_read"),     QStringLiteral("is_user_deleted"),
        QStringLiteral("priority")};
    return keys;
}

NotificationItem NotificationItem::fromMap(const QVariantMap& row) {
    NotificationItem item;
    item.id = requiredId(row);
    item.ver = intOr(row, "ver", 1);
    item.type = textOr(row, "type", kNotificationType);
    item.description = RecordValues::text(entry(row, "description"));
    item.title = textOr(row, "title", QString());
    item.body = textOr(row, "body", QString());
    item.actiontype = textOr(row, "actiontype", kNoAction);
    item.actionvalue = RecordValues::text(entry(row, "actionvalue"));
    item.scheduled = storedMs(row, "scheduled").value_or(0);
    item.expires = storedMs(row, "expires");
    item.isRead = entry(row, "is_read").toLongLong() == 1;
    item.isUserDeleted = entry(row, "is_user_deleted").toLongLong() == 1;
    item.priority = intOr(row, "priority", 0);
    return item;
}

NotificationItem NotificationItem::fromRemoteMap(const QVariantMap& map, qint64 nowMs) {
    // type, isRead and isUserDeleted are not read from the map, so a remote item starts as an
    // unread, undeleted item of the default type whatever the object says.
    NotificationItem item;
    item.id = requiredId(map);
    item.ver = intOr(map, "ver", 1);
    item.description = RecordValues::text(entry(map, "description"));
    item.title = textOr(map, "title", QString());
    item.body = textOr(map, "body", QString());
    item.actiontype = textOr(map, "actiontype", kNoAction);
    item.actionvalue = RecordValues::text(entry(map, "actionvalue"));
    item.scheduled = remoteMs(map, "scheduled").value_or(nowMs);
    item.expires = remoteMs(map, "expires");
    item.priority = intOr(map, "priority", 0);
    return item;
}

QVariantMap NotificationItem::toLocalMap() const {
    // A default QVariant is invalid, which the record readers count as null, so an absent optional
    // survives the round trip through fromMap.
    const auto orNull = [](const auto& value) { return value ? QVariant(*value) : QVariant(); };
    return {{QStringLiteral("id"), id},
            {QStringLiteral("ver"), ver},
            {QStringLiteral("type"), type},
            {QStringLiteral("description"), orNull(description)},
            {QStringLiteral("title"), title},
            {QStringLiteral("body"), body},
            {QStringLiteral("actiontype"), actiontype},
            {QStringLiteral("actionvalue"), orNull(actionvalue)},
            {QStringLiteral("scheduled"), scheduled},
            {QStringLiteral("expires"), orNull(expires)},
            {QStringLiteral("is_read"), isRead ? 1 : 0},
            {QStringLiteral("is_user_deleted"), isUserDeleted ? 1 : 0},
            {QStringLiteral("priority"), priority}};
}
