#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>

#include "storage/card_cache.h"
#include "storage/database_service.h"
#include "utils/clock.h"
#include "utils/natural_order.h"
#include "utils/start_task.h"

namespace {

// A stored list of names: a list value or its JSON text; nothing for anything else.
std::optional<QVariantList> storedList(const QString& key) {
    const auto stored = DatabaseService::getSettingValue(key);
    if (!stored) return std::nullopt;
    if (stored->typeId() == QMetaType::QVariantList || stored->typeId() == QMetaType::QStringList) return stored->toList();
    if (stored->typeId() != QMetaType::QString) return std::nullopt;
    const QVariant decoded = DatabaseService::decodeSettingValue(*stored);
    if (decoded.typeId() != QMetaType::QVariantList) return std::nullopt;
    return decoded.toList();
}

}  // namespace

QString DatabaseService::groupNameFor(const QString& groupId) {
    return s_groupUuidToName.value(groupId, kDefaultGroupName);
}

void DatabaseService::putGroup(const QString& name, const QString& uuid) {
    // A name points at one group: a later entry for a name replaces the earlier one. The
    // earlier group (a second live row of one name, from an older database or a sync) keeps
    // its uuid's name, so its cards are still shown under it rather than under "Default".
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

QCoro::Task<void> DatabaseService::loadGroupCache(GroupOrderWrite write) {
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
    const bool synced = syncGroupOrderWithActiveGroups();
    const bool withDefault = ensureDefaultGroupInOrder();
    if (synced || withDefault) {
        if (write == GroupOrderWrite::awaited) {
            co_await persistGroupOrder();
        } else {
            // Queued behind the dashboard's queries, it would hold up the cards for a second.
            startTask(QCoreApplication::instance(), persistGroupOrder());
        }
    }
    s_groupCacheLoaded = true;
}

QStringList DatabaseService::loadGroupOrderFromSettings() {
    const QVariantList list = storedList(QStringLiteral("group_order")).value_or(QVariantList());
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
        if (remaining.remove(name)) next.append(name);
    }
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
    co_await setSetting(QStringLiteral("group_order"), QVariantList(s_groupOrder.begin(), s_groupOrder.end()));
}

// ---- Group store ----

namespace {

QString orDefault(const QString& name) {
    const QString trimmed = name.trimmed();
    return trimmed.isEmpty() ? DatabaseService::kDefaultGroupName : trimmed;
}

const QString kInsertGroup = QStringLiteral(
    "INSERT INTO groups (id, owner_id, name, deleted_at, updated_at, synced) VALUES (?, 0, ?, NULL, ?, 0)");
const QString kReviveGroup = QStringLiteral("UPDATE groups SET deleted_at = NULL, updated_at = MAX(?, updated_at + 1), synced = 0 WHERE id = ?");

// A group row as a look-up finds it.
struct FoundGroup {
    QString id;
    bool deleted = false;
};

std::optional<FoundGroup> firstGroup(SqliteDatabase& db, const QString& where, const QVariantList& params) {
    std::optional<FoundGroup> found;
    SqliteStatement stmt(db, QStringLiteral("SELECT id, deleted_at FROM groups WHERE %1 LIMIT 1").arg(where));
    stmt.bindAll(params);
    if (stmt.step() && !stmt.isNull(0)) found = FoundGroup{stmt.value(0).toString(), !stmt.isNull(1)};
    return found;
}

QString orderText(const QStringList& names) {
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(names)).toJson(QJsonDocument::Compact));
}

}  // namespace

QString groupSortByText(GroupSortBy sortBy) {
    switch (sortBy) {
        case GroupSortBy::nameAsc:
            return QStringLiteral("GroupSortBy.nameAsc");
        case GroupSortBy::nameDesc:
            return QStringLiteral("GroupSortBy.nameDesc");
        case GroupSortBy::modifiedAsc:
            return QStringLiteral("GroupSortBy.modifiedAsc");
        case GroupSortBy::modifiedDesc:
            return QStringLiteral("GroupSortBy.modifiedDesc");
    }
    return {};
}

QString DatabaseService::generateGroupUuid() { return FlashCard::generateId(); }

void DatabaseService::removeGroupFromMaps(const QString& name, const QString& uuid) {
    s_groupUuidToName.remove(uuid);
    if (s_groupNameToUuid.value(name) != uuid) return;
    s_groupNameToUuid.remove(name);
    s_groupNames.removeOne(name);
    // Another live group of the same name takes the name over.
    for (auto it = s_groupUuidToName.cbegin(); it != s_groupUuidToName.cend(); ++it) {
        if (it.value() == name) {
            putGroup(name, it.key());
            break;
        }
    }
}

QStringList DatabaseService::getGroups(GroupSortBy sortBy) {
    if (!s_groupCacheLoaded) return {kDefaultGroupName};
    QStringList names;
    for (const QString& name : std::as_const(s_groupNames)) {
        const auto it = s_groupNameToUuid.constFind(name);
        if (it != s_groupNameToUuid.constEnd() && !s_deletedGroupUuids.contains(*it)) names.append(name);
    }
    const QStringList pinned = getPinnedGroups();
    QStringList others;
    for (const QString& name : std::as_const(names)) {
        if (!pinned.contains(name)) others.append(name);
    }
    switch (sortBy) {
        case GroupSortBy::nameAsc:
        case GroupSortBy::nameDesc: {
            const bool asc = sortBy == GroupSortBy::nameAsc;
            const NaturalOrder natural;
            std::stable_sort(others.begin(), others.end(), [asc, &natural](const QString& a, const QString& b) {
                return asc ? natural(a, b) : natural(b, a);
            });
            break;
        }
        case GroupSortBy::modifiedAsc:
        case GroupSortBy::modifiedDesc: {
            const bool asc = sortBy == GroupSortBy::modifiedAsc;
            std::stable_sort(others.begin(), others.end(), [asc](const QString& a, const QString& b) {
                const qint64 ta = s_groupUpdatedAt.value(a, 0);
                const qint64 tb = s_groupUpdatedAt.value(b, 0);
                return asc ? ta < tb : tb < ta;
            });
            break;
        }
    }
    QStringList out;
    for (const QString& name : pinned) {
        if (names.contains(name)) out.append(name);
    }
    return out + others;
}

QStringList DatabaseService::getPinnedGroups() {
    const QVariantList list = storedList(QStringLiteral("pinned_groups")).value_or(QVariantList());
    QStringList out;
    for (const QVariant& v : std::as_const(list)) {
        if (v.typeId() != QMetaType::QString) return {};
        if (s_groupNameToUuid.contains(v.toString())) out.append(v.toString());
    }
    return out;
}

QCoro::Task<void> DatabaseService::setPinnedGroups(QStringList names) {
    QStringList live;
    for (const QString& name : std::as_const(names)) {
        if (s_groupNameToUuid.contains(name)) live.append(name);
    }
    co_await setSetting(QStringLiteral("pinned_groups"), orderText(live));
}

QCoro::Task<void> DatabaseService::togglePinnedGroup(QString name) {
    QStringList pinned = getPinnedGroups();
    if (!pinned.removeOne(name)) pinned.append(name);
    co_await setPinnedGroups(pinned);
}

std::optional<QString> DatabaseService::getGroupUuid(const QString& name) {
    const auto it = s_groupNameToUuid.constFind(name.trimmed());
    if (it == s_groupNameToUuid.constEnd()) return std::nullopt;
    return *it;
}

QString DatabaseService::getGroupNameByUuid(const QString& uuid) { return groupNameFor(uuid); }

QCoro::Task<QString> DatabaseService::resolveGroupUuid(QString name) {
    const QString target = orDefault(name);
    const auto it = s_groupNameToUuid.constFind(target);
    if (it != s_groupNameToUuid.constEnd()) co_return *it;
    co_return co_await getOrCreateGroup(target);
}

QCoro::Task<QString> DatabaseService::getOrCreateGroup(QString name) {
    const QString target = orDefault(name);
    if (const auto it = s_groupNameToUuid.constFind(target); it != s_groupNameToUuid.constEnd()) co_return *it;
    const qint64 now = Clock::nowMs();
    const QString fresh = target == kDefaultGroupName ? kDefaultGroupId : generateGroupUuid();
    struct Outcome {
        QString uuid;
        bool existed = false;
        bool revived = false;
    };
    // Look-up and write in one job, so two creations of one name cannot both insert.
    const Outcome outcome = co_await run([target, now, fresh](SqliteDatabase& db) {
        const auto found = firstGroup(db, QStringLiteral("name = ?"), {target});
        if (found) {
            if (found->deleted) db.execute(kReviveGroup, {now, found->id});
            return Outcome{found->id, true, found->deleted};
        }
        db.execute(kInsertGroup, {fresh, target, now});
        return Outcome{fresh, false, false};
    });
    if (outcome.revived) s_deletedGroupUuids.remove(outcome.uuid);
    putGroup(target, outcome.uuid);
    s_groupUpdatedAt.insert(target, now);
    if (outcome.existed) co_await appendGroupToOrder(target);
    groupsNotifier().raise();
    co_return outcome.uuid;
}

QCoro::Task<QString> DatabaseService::getOrCreateGroupByName(QString name) {
    const QString target = orDefault(name);
    if (const auto it = s_groupNameToUuid.constFind(target); it != s_groupNameToUuid.constEnd()) co_return *it;
    const qint64 now = Clock::nowMs();
    const QString fresh = target == kDefaultGroupName ? kDefaultGroupId : generateGroupUuid();
    struct Outcome {
        QString uuid;
        enum { live, revived, created } kind;
    };
    const Outcome outcome = co_await run([target, now, fresh](SqliteDatabase& db) {
        if (const auto live = firstGroup(db, QStringLiteral("name = ? AND deleted_at IS NULL"), {target}))
            return Outcome{live->id, Outcome::live};
        if (const auto gone = firstGroup(db, QStringLiteral("name = ? AND deleted_at IS NOT NULL"), {target})) {
            db.execute(kReviveGroup, {now, gone->id});
            return Outcome{gone->id, Outcome::revived};
        }
        db.execute(kInsertGroup, {fresh, target, now});
        return Outcome{fresh, Outcome::created};
    });
    putGroup(target, outcome.uuid);
    if (outcome.kind == Outcome::live) co_return outcome.uuid;
    s_deletedGroupUuids.remove(outcome.uuid);
    if (outcome.kind == Outcome::created) groupsNotifier().raise();
    co_await appendGroupToOrder(target);
    co_return outcome.uuid;
}

QCoro::Task<bool> DatabaseService::groupNameExists(QString name) {
    if (s_groupNameToUuid.contains(name)) co_return true;
    co_return co_await run([name](SqliteDatabase& db) {
        return firstGroup(db, QStringLiteral("name = ? AND deleted_at IS NULL"), {name}).has_value();
    });
}

QCoro::Task<QString> DatabaseService::getOrCreateUniqueGroupByName(QString name) {
    const QString base = orDefault(name);
    QString candidate = base;
    for (int n = 1; co_await groupNameExists(candidate); ++n) candidate = base + QLatin1Char(' ') + QString::number(n);
    co_return co_await getOrCreateGroupByName(candidate);
}

QCoro::Task<void> DatabaseService::ensureGroupExists(QString uuid, QString name) {
    const QString target = orDefault(name);
    const qint64 now = Clock::nowMs();
    enum class Done { nothing, inserted, revived };
    const Done done = co_await run([uuid, target, now](SqliteDatabase& db) {
        const auto found = firstGroup(db, QStringLiteral("id = ?"), {uuid});
        if (!found) {
            db.execute(kInsertGroup, {uuid, target, now});
            return Done::inserted;
        }
        if (!found->deleted) return Done::nothing;
        db.execute(QStringLiteral("UPDATE groups SET deleted_at = NULL, updated_at = MAX(?, updated_at + 1), name = ?, synced = 0 "
                                  "WHERE id = ?"),
                   {now, target, uuid});
        return Done::revived;
    });
    if (done == Done::nothing) co_return;
    s_deletedGroupUuids.remove(uuid);
    putGroup(target, uuid);
    co_await appendGroupToOrder(target);
    groupsNotifier().raise();
}

QCoro::Task<QHash<QString, QString>> DatabaseService::resolveGroupsByName(QList<GroupByName> groups) {
    enum class Kind { live, revived, created, left };
    struct Wanted {
        QString given;
        QString target;
        std::optional<QString> id;  // set for a group made under the file's own id
        QString fresh;
    };
    struct Outcome {
        QString id;
        Kind kind = Kind::live;
    };
    QHash<QString, QString> out;
    QList<Wanted> wanted;
    QSet<QString> seen;
    for (const GroupByName& group : std::as_const(groups)) {
        if (seen.contains(group.name)) continue;
        seen.insert(group.name);
        const QString target = orDefault(group.name);
        const bool byId = group.id && group.id->size() == 36;
        if (!byId) {
            if (const auto it = s_groupNameToUuid.constFind(target); it != s_groupNameToUuid.constEnd()) {
                out.insert(group.name, *it);
                continue;
            }
        }
        wanted.append({group.name, target, byId ? group.id : std::nullopt,
                       target == kDefaultGroupName ? kDefaultGroupId : generateGroupUuid()});
    }
    if (wanted.isEmpty()) co_return out;
    const qint64 now = Clock::nowMs();
    // Look-up and writes in one job, so that nothing else creates one of these names between.
    const QList<Outcome> outcomes = co_await run([wanted, now](SqliteDatabase& db) {
        QStringList names;
        QStringList ids;
        for (const Wanted& w : wanted) (w.id ? ids : names).append(w.id ? *w.id : w.target);
        // The first row of a name in table order, a live one before a deleted one.
        QHash<QString, QString> liveByName;
        QHash<QString, QString> goneByName;
        QHash<QString, bool> deletedById;
        const qsizetype per = db.idsPerStatement(0);
        for (qsizetype from = 0; from < names.size(); from += per) {
            const QStringList part = names.mid(from, per);
            db.forEach(
                QStringLiteral("SELECT id, name, deleted_at FROM groups WHERE name IN (%1) ORDER BY rowid")
                    .arg(SqliteDatabase::placeholders(part.size())),
                QVariantList(part.cbegin(), part.cend()), [&](const SqliteStatement& row) {
                    if (row.isNull(0) || row.isNull(1)) return;
                    QHash<QString, QString>& into = row.isNull(2) ? liveByName : goneByName;
                    const QString name = row.text(1);
                    if (!into.contains(name)) into.insert(name, row.text(0));
                });
        }
        for (qsizetype from = 0; from < ids.size(); from += per) {
            const QStringList part = ids.mid(from, per);
            db.forEach(QStringLiteral("SELECT id, deleted_at FROM groups WHERE id IN (%1)")
                           .arg(SqliteDatabase::placeholders(part.size())),
                       QVariantList(part.cbegin(), part.cend()),
                       [&](const SqliteStatement& row) { deletedById.insert(row.text(0), !row.isNull(1)); });
        }
        QList<Outcome> done;
        done.reserve(wanted.size());
        db.transaction([&] {
            SqliteStatement insert(db, kInsertGroup);
            SqliteStatement revive(db, kReviveGroup);
            SqliteStatement reviveNamed(
                db, QStringLiteral("UPDATE groups SET deleted_at = NULL, updated_at = MAX(?, "
                                   "updated_at + 1), name = ?, synced = 0 WHERE id = ?"));
            const auto step = [](SqliteStatement& stmt, const QVariantList& values) {
                stmt.reset();
                stmt.bindAll(values);
                stmt.step();
            };
            for (const Wanted& w : wanted) {
                if (w.id) {
                    const auto found = deletedById.constFind(*w.id);
                    Kind kind = Kind::left;
                    if (found == deletedById.constEnd()) {
                        step(insert, {*w.id, w.target, now});
                        kind = Kind::created;
                    } else if (*found) {
                        step(reviveNamed, {now, w.target, *w.id});
                        kind = Kind::revived;
                    }
                    if (kind != Kind::left) {
                        deletedById.insert(*w.id, false);
                        liveByName.insert(w.target, *w.id);
                    }
                    done.append({*w.id, kind});
                    continue;
                }
                if (const auto live = liveByName.constFind(w.target); live != liveByName.constEnd()) {
                    done.append({*live, Kind::live});
                } else if (const auto gone = goneByName.constFind(w.target); gone != goneByName.constEnd()) {
                    step(revive, {now, *gone});
                    liveByName.insert(w.target, *gone);
                    done.append({*gone, Kind::revived});
                } else {
                    step(insert, {w.fresh, w.target, now});
                    liveByName.insert(w.target, w.fresh);
                    done.append({w.fresh, Kind::created});
                }
            }
        });
        return done;
    });
    bool announce = false;
    QStringList made;
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const Wanted& w = wanted.at(i);
        const Outcome& outcome = outcomes.at(i);
        out.insert(w.given, outcome.id);
        if (outcome.kind == Kind::left) continue;
        putGroup(w.target, outcome.id);
        if (outcome.kind == Kind::live) continue;
        s_deletedGroupUuids.remove(outcome.id);
        made.append(w.target);
        // A group found by name and revived is not announced, as getOrCreateGroupByName does.
        if (w.id || outcome.kind == Kind::created) announce = true;
    }
    co_await appendGroupsToOrder(made);
    if (announce) groupsNotifier().raise();
    co_return out;
}

QCoro::Task<void> DatabaseService::addGroup(QString name) { co_await getOrCreateGroup(std::move(name)); }

QCoro::Task<void> DatabaseService::renameGroup(QString oldName, QString newName) {
    if (oldName == kDefaultGroupName || !s_groupNameToUuid.contains(oldName)) co_return;
    const QString uuid = s_groupNameToUuid.value(oldName);
    // Names are unique among live groups: taking another group's name would hide that group.
    const auto holder = s_groupNameToUuid.constFind(newName);
    if (holder != s_groupNameToUuid.constEnd() && *holder != uuid && !s_deletedGroupUuids.contains(*holder))
        throw ArgumentError(QStringLiteral("A group named \"%1\" already exists").arg(newName));
    const qint64 now = Clock::nowMs();
    const bool fts = s_ftsAvailable;
    // The row and the full-text rows of the group's live cards change together.
    co_await runWithFts([uuid, newName, now, fts](SqliteDatabase& db, FtsRowIndex& rows) {
        cardTransaction(db, rows, [&] {
            db.execute(QStringLiteral("UPDATE groups SET name = ?, updated_at = MAX(?, updated_at + 1), synced = 0 WHERE id = ?"),
                       {newName, now, uuid});
            if (!fts) return;
            struct Side {
                QString id, front, back;
            };
            QList<Side> cards;
            db.forEach(QStringLiteral("SELECT id, front, back FROM cards WHERE group_id = ? AND deleted_at IS NULL"),
                       {uuid}, [&cards](const SqliteStatement& row) {
                           cards.append({row.text(0), row.text(1), row.text(2)});
                       });
            QStringList ids;
            for (const Side& card : std::as_const(cards)) ids.append(card.id);
            rows.remove(db, ids);
            for (const Side& card : std::as_const(cards)) rows.insert(db, card.id, card.front, card.back, newName);
        });
    });
    // Cached cards carry their group's name: the card list, the editor and the recent cards
    // read it from there, and an edit saved with the old name would bring the old group back.
    CardCache& cache = mutableCards();
    QList<FlashCard> renamed;
    for (const FlashCard& card : cache.cards()) {
        if (card.groupId() == uuid && card.group() != newName) renamed.append(card.copyWith({.group = newName}));
    }
    for (const FlashCard& card : std::as_const(renamed)) cache.replace(card);
    removeGroupFromMaps(oldName, uuid);
    putGroup(newName, uuid);
    s_groupUpdatedAt.remove(oldName);
    s_groupUpdatedAt.insert(newName, now);
    co_await renameGroupInOrder(oldName, newName);
    groupsNotifier().raise();
}

QCoro::Task<void> DatabaseService::appendGroupToOrder(QString name) {
    if (s_groupOrder.contains(name)) co_return;
    s_groupOrder.append(name);
    co_await persistGroupOrder();
}

QCoro::Task<void> DatabaseService::appendGroupsToOrder(QStringList names) {
    QSet<QString> listed(s_groupOrder.cbegin(), s_groupOrder.cend());
    bool changed = false;
    for (const QString& name : std::as_const(names)) {
        if (listed.contains(name)) continue;
        listed.insert(name);
        s_groupOrder.append(name);
        changed = true;
    }
    if (changed) co_await persistGroupOrder();
}

QCoro::Task<void> DatabaseService::removeGroupFromOrder(QString name) {
    if (s_groupOrder.removeOne(name)) co_await persistGroupOrder();
}

QCoro::Task<void> DatabaseService::renameGroupInOrder(QString oldName, QString newName) {
    const qsizetype at = s_groupOrder.indexOf(oldName);
    // The old name stays in the order while another group still bears it.
    if (at >= 0 && !s_groupNameToUuid.contains(oldName)) {
        s_groupOrder[at] = newName;
    } else if (!s_groupOrder.contains(newName)) {
        s_groupOrder.append(newName);
    }
    co_await persistGroupOrder();
}
