#include "models/flash_card.h"

#include <QUuid>

#include "utils/clock.h"

using namespace RecordValues;

namespace {

const QString kDefaultGroupName = QStringLiteral("Default");

QVariant nullable(const std::optional<qint64>& value) { return value ? QVariant(*value) : QVariant(); }

}  // namespace

FlashCard::FlashCard(Fields f)
    : m_id(f.id ? *f.id : generateId()),
      m_ownerId(std::move(f.ownerId)),
      m_front(*f.front),
      m_back(*f.back),
      m_groupId(*f.groupId),
      m_group(f.group ? *f.group : kDefaultGroupName),
      m_reps(f.reps),
      m_stability(f.stability),
      m_difficulty(f.difficulty),
      m_elapsedDays(f.elapsedDays),
      m_scheduledDays(f.scheduledDays),
      m_lapses(f.lapses),
      m_state(f.state),
      m_nextReview(f.nextReview ? *f.nextReview : Clock::nowMs()),
      m_createdAt(f.createdAt ? *f.createdAt : Clock::nowMs()),
      m_updatedAt(f.updatedAt ? *f.updatedAt : Clock::nowMs()),
      m_lastReview(f.lastReview),
      m_deletedAt(f.deletedAt),
      m_synced(f.synced) {}

FlashCard FlashCard::copyWith(const Changes& c) const {
    return FlashCard({
        .id = c.id.value_or(m_id),
        .ownerId = c.ownerId ? c.ownerId : m_ownerId,
        .front = c.front.value_or(m_front),
        .back = c.back.value_or(m_back),
        .groupId = c.groupId.value_or(m_groupId),
        .group = c.group.value_or(m_group),
        .reps = c.reps.value_or(m_reps),
        .stability = c.stability.value_or(m_stability),
        .difficulty = c.difficulty.value_or(m_difficulty),
        .elapsedDays = c.elapsedDays.value_or(m_elapsedDays),
        .scheduledDays = c.scheduledDays.value_or(m_scheduledDays),
        .lapses = c.lapses.value_or(m_lapses),
        .state = c.state.value_or(m_state),
        .nextReview = c.nextReview.value_or(m_nextReview),
        .createdAt = m_createdAt,
        .updatedAt = c.updatedAt.value_or(m_updatedAt),
        .lastReview = c.lastReview ? c.lastReview : m_lastReview,
        .deletedAt = c.deletedAt ? c.deletedAt : m_deletedAt,
        .synced = c.synced.value_or(m_synced),
    });
}

QString FlashCard::generateId() { return QUuid::createUuid().toString(QUuid::Id128); }

const QStringList& FlashCard::rowKeys() {
    static const QStringList keys{
        QStringLiteral("id"),           QStringLiteral("owner_id"),
        QStringLiteral("front"),        QStringLiteral("back"),
        QStringLiteral("group_id"),     QStringLiteral("reps"),
        QStringLiteral("stability"),    QStringLiteral("difficulty"),
        QStringLiteral("elapsed_days"), QStringLiteral("scheduled_days"),
        QStringLiteral("lapses"),       QStringLiteral("state"),
        QStringLiteral("next_review"),  QStringLiteral("created_at"),
        QStringLiteral("updated_at"),   QStringLiteral("last_review"),
        QStringLiteral("deleted_at"),   QStringLiteral("synced"),
    };
    return keys;
}

const QStringList& FlashCard::remoteKeys() {
    // The row's keys with the owner as user_id and without the local sync flag.
    static const QStringList keys = [] {
        QStringList k = rowKeys();
        k[k.indexOf(QStringLiteral("owner_id"))] = QStringLiteral("user_id");
        k.removeOne(QStringLiteral("synced"));
        return k;
    }();
    return keys;
}

QVariantMap FlashCard::toLocalMap() const {
    return {
        {QStringLiteral("id"), m_id},
        {QStringLiteral("owner_id"), m_ownerId ? QVariant(*m_ownerId) : QVariant()},
        {QStringLiteral("front"), m_front},
        {QStringLiteral("back"), m_back},
        {QStringLiteral("group_id"), m_groupId},
        {QStringLiteral("reps"), m_reps},
        {QStringLiteral("stability"), m_stability},
        {QStringLiteral("difficulty"), m_difficulty},
        {QStringLiteral("elapsed_days"), m_elapsedDays},
        {QStringLiteral("scheduled_days"), m_scheduledDays},
        {QStringLiteral("lapses"), m_lapses},
        {QStringLiteral("state"), m_state},
        {QStringLiteral("next_review"), m_nextReview},
        {QStringLiteral("created_at"), m_createdAt},
        {QStringLiteral("updated_at"), m_updatedAt},
        {QStringLiteral("last_review"), nullable(m_lastReview)},
        {QStringLiteral("deleted_at"), nullable(m_deletedAt)},
        {QStringLiteral("synced"), qint64(m_synced ? 1 : 0)},
    };
}

FlashCard FlashCard::fromMap(const QVariantMap& row, const std::optional<QString>& group) {
    const auto value = [&row](const char* key) { return entry(row, QLatin1String(key)); };
    const auto integer = [&](const char* key) {
        return strictInt(value(key), QLatin1String(key)).value_or(0);
    };
    const std::optional<qint64> createdAt = strictInstant(value("created_at"), QStringLiteral("created_at"));
    std::optional<qint64> updatedAt = strictInstant(value("updated_at"), QStringLiteral("updated_at"));
    if (!updatedAt) updatedAt = createdAt;
    QString syncedKey = QStringLiteral("synced");
    if (isNull(entry(row, syncedKey))) syncedKey = QStringLiteral("is_synced");

    return FlashCard({
        .id = text(value("id")),
        .ownerId = text(value("owner_id")),
        .front = text(value("front")).value_or(QString()),
        .back = text(value("back")).value_or(QString()),
        .groupId = text(value("group_id")).value_or(kDefaultGroupId),
        .group = group,
        .reps = integer("reps"),
        .stability = number(value("stability"), QStringLiteral("stability")).value_or(0),
        .difficulty = number(value("difficulty"), QStringLiteral("difficulty")).value_or(2.5),
        .elapsedDays = integer("elapsed_days"),
        .scheduledDays = integer("scheduled_days"),
        .lapses = integer("lapses"),
        .state = integer("state"),
        // A row without a due time is due at once.
        .nextReview = strictInstant(value("next_review"), QStringLiteral("next_review")).value_or(0),
        .createdAt = createdAt,
        .updatedAt = updatedAt,
        .lastReview = strictInstant(value("last_review"), QStringLiteral("last_review")),
        .deletedAt = strictInstant(value("deleted_at"), QStringLiteral("deleted_at")),
        .synced = strictInt(entry(row, syncedKey), syncedKey).value_or(0) == 1,
    });
}

QVariantMap FlashCard::toRemoteMap(const QString& userId) const {
    // The row form with the owner replaced by the given user and without the local sync flag.
    QVariantMap map = toLocalMap();
    map.remove(QStringLiteral("owner_id"));
    map.remove(QStringLiteral("synced"));
    map.insert(QStringLiteral("user_id"), userId);
    return map;
}

FlashCard FlashCard::fromRemoteMap(const QVariantMap& map) {
    const auto value = [&map](const char* key) { return entry(map, QLatin1String(key)); };
    const auto counter = [&](const char* key) {
        return truncatedInt(value(key), QLatin1String(key)).value_or(0);
    };
    const auto time = [&](const char* key) { return looseInstant(value(key), QLatin1String(key)); };

    return FlashCard({
        .id = text(value("id")),
        .ownerId = text(value("owner_id")).value_or(QStringLiteral("0")),
        .front = text(value("front")).value_or(QString()),
        .back = text(value("back")).value_or(QString()),
        .groupId = text(value("group_id")).value_or(kDefaultGroupId),
        .group = std::nullopt,
        .reps = counter("reps"),
        .stability = number(value("stability"), QStringLiteral("stability")).value_or(0),
        .difficulty = number(value("difficulty"), QStringLiteral("difficulty")).value_or(2.5),
        .elapsedDays = counter("elapsed_days"),
        .scheduledDays = counter("scheduled_days"),
        .lapses = counter("lapses"),
        .state = counter("state"),
        .nextReview = time("next_review"),
        .createdAt = time("created_at"),
        .updatedAt = time("updated_at"),
        .lastReview = time("last_review"),
        .deletedAt = time("deleted_at"),
        .synced = true,
    });
}
