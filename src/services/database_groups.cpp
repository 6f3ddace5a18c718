/*
 * Keeps the groups in memory as two maps, name to uuid and uuid to name, beside the set of deleted
 * uuids and the order of the group names. A load reads the groups table through run, refills the
 * maps by way of putGroup, then takes the stored order and fits it to the live groups. The order
 * is written back only if that changed it. These members are static state of the service, so a
 * load replaces what every caller sees.
 */
#include <QJsonArray>
#include <QJsonDocument>

#include "services/database_service.h"
#include "utils/clock.h"

QString DatabaseService::groupNameFor(const QString& groupId) {
    // An id that is not in the map, such as that of a group loaded as deleted, gives the default
    // name.
    return s_groupUuidToName.value(groupId, kDefaultGroupName);
}

void DatabaseService::putGroup(const QString& name, const QString& uuid) {
    // Names are unique among live groups: a later entry for a name replaces the earlier one.
    const auto previous = s_groupNameToUuid.constFind(name);
    // Must come before the insert below, which overwrites the old uuid: with "A" at u1 and then
    // put at u2, u1 would otherwise go on resolving to "A".
    if (previous != s_groupNameToUuid.constEnd() && *previous != uuid) s_groupUuidToName.remove(*previous);
    if (!s_groupNameToUuid.contains(name)) s_groupNames.append(name);
    s_groupNameToUuid.insert(name, uuid);
    s_groupUuidToName.insert(uuid, name);
}

void DatabaseService::clearGroupMaps() {
    s_groupNameToUuid = {};
    s_groupUuidToName = {};
    s_groupNames = {};
    s_deletedGroupUuids = {};
    s_groupCacheLoaded = false;
}

// Inserts the row only when none has the default id, as not yet synced, and enters the group in
// the maps either way.
QCoro::Task<void> DatabaseService::ensureDefaultGroup() {
    const qint64 now = Clock::nowMs();
    co_await run([now](SqliteDatabase& db) {
        const QString& id = kDefaultGroupId;
        if (db.scalar(QStringLiteral("SELECT id FROM groups WHERE id = ?"), {id}).isValid()) return;
        db.execute(QStringLiteral("INSERT INTO groups (id, owner_id, name, deleted_at, updated_at, synced) "
                                  "VALUES (?, 0, ?, NULL, ?, 0)"),
                   {id, kDefaultGroupName, now});
    });
    putGroup(kDefaultGroupName, kDefaultGroupId);
}

QCoro::Task<void> DatabaseService::loadGroupCache() {
    if (!s_connection) co_return;
    struct GroupRow {
        QString id;
        QString name;
        bool deleted;
        std::optional<qint64> updatedAt;
    };
    const QList<GroupRow> rows = co_await run([](SqliteDatabase& db) {
        QList<GroupRow> out;
        db.forEach(QStringLiteral("SELECT id, name, deleted_at, updated_at FROM groups"), {},
                   [&out](const SqliteStatement& row) {
                       if (row.isNull(0) || row.isNull(1)) return;
                       out.append({row.value(0).toString(), row.value(1).toString(), !row.isNull(2),
                                   row.isInteger(3) ? std::optional<qint64>(row.int64(3)) : std::nullopt});
                   });
        return out;
    });
    // Cleared only once the rows are here, so the old maps stay readable during the wait. Nothing
    // suspends between here and the refilled order, so no other coroutine on this thread meets
    // half-filled maps.
    clearGroupMaps();
    s_groupUpdatedAt = {};
    for (const GroupRow& row : rows) {
        if (row.deleted) {
            s_deletedGroupUuids.insert(row.id);
            continue;
        }
        putGroup(row.name, row.id);
        if (row.updatedAt) s_groupUpdatedAt.insert(row.name, *row.updatedAt);
    }
    s_groupOrder = loadGroupOrderFromSettings();
    // Needs the maps filled above. Both results are stored before they are tested, since calling
    // the second inside the || would skip it whenever the first is true.
    const bool synced = syncGroupOrderWithActiveGroups();
    const bool withDefault = ensureDefaultGroupInOrder();
    if (synced || withDefault) co_await persistGroupOrder();
    s_groupCacheLoaded = true;
}

QStringList DatabaseService::loadGroupOrderFromSettings() {
    const auto stored = getSettingValue(QStringLiteral("group_order"));
    if (!stored) return {};
    QVariantList list;
    // A list is taken as it is, while text is decoded first; entries that are not strings are
    // dropped.
    if (stored->typeId() == QMetaType::QVariantList || stored->typeId() == QMetaType::QStringList) {
        list = stored->toList();
    } else if (stored->typeId() == QMetaType::QString) {
        const QVariant decoded = decodeSettingValue(*stored);
        if (decoded.typeId() != QMetaType::QVariantList) return {};
        list = decoded.toList();
    } else {
        return {};
    }
    QStringList order;
    for (const QVariant& v : list) {
        if (v.typeId() == QMetaType::QString) order.append(v.toString());
    }
    return order;
}

bool DatabaseService::syncGroupOrderWithActiveGroups() {
    QSet<QString> remaining;
    for (auto it = s_groupNameToUuid.constBegin(); it != s_groupNameToUuid.constEnd(); ++it) {
        if (!s_deletedGroupUuids.contains(it.value())) remaining.insert(it.key());
    }
    QStringList next;
    for (const QString& name : std::as_const(s_groupOrder)) {
        // remove succeeds once per live name, which drops unknown and repeated names: order B, X,
        // B with live groups A and B gives B, then A from the rest.
        if (remaining.remove(name)) next.append(name);
    }
    // A set has no fixed order, so the names left over are sorted to come out the same on each
    // load.
    QStringList rest(remaining.begin(), remaining.end());
    // Plain code-unit comparison: upper case sorts before lower case.
    std::sort(rest.begin(), rest.end(), [](const QString& a, const QString& b) { return a < b; });
    next += rest;
    if (next == s_groupOrder) return false;
    s_groupOrder = next;
    return true;
}

bool DatabaseService::ensureDefaultGroupInOrder() {
    const auto it = s_groupNameToUuid.constFind(kDefaultGroupName);
    if (it == s_groupNameToUuid.constEnd() || s_deletedGroupUuids.contains(*it)) return false;
    if (s_groupOrder.contains(kDefaultGroupName)) return false;
    s_groupOrder.prepend(kDefaultGroupName);
    return true;
}

QCoro::Task<void> DatabaseService::persistGroupOrder() {
    const QString text =
        QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(s_groupOrder)).toJson(QJsonDocument::Compact));
    // Copied before the wait, so that the cached list matches the text written even if the order
    // changes meanwhile.
    const QStringList order = s_groupOrder;
    co_await setSetting(QStringLiteral("group_order"), text);
    s_settings.insert(QStringLiteral("group_order"), QVariant(QVariantList(order.begin(), order.end())));
}
