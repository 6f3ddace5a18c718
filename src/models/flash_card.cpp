#include "models/flash_card.h"

#include <algorithm>
#include <cstring>

#include "utils/clock.h"

using namespace RecordValues;

namespace {

const QString kDefaultGroupName = QStringLiteral("Default");

QVariant nullable(const std::optional<qint64>& value) { return value ? QVariant(*value) : QVariant(); }

using Place = FlashCard::Place;

// Two UTF-8 texts in one buffer of their joined length.
QByteArray joined(QByteArrayView first, QByteArrayView second) {
    QByteArray out(first.size() + second.size(), Qt::Uninitialized);
    if (!first.isEmpty()) memcpy(out.data(), first.data(), size_t(first.size()));
    if (!second.isEmpty()) memcpy(out.data() + first.size(), second.data(), size_t(second.size()));
    return out;
}

// The place with these texts, shared with the cards made before it on this thread: cards
// come in runs of a few groups, so a small table of recent places finds nearly all of them.
// Each hash picks a set of eight slots, so places whose hashes meet stay side by side (with
// one slot each, two such places replaced each other card by card: a place of its own for
// every other card); the oldest of a full set is replaced. Nothing grows.
QExplicitlySharedDataPointer<const Place> placeOf(const QString& groupId, const QString& group,
                                                  const std::optional<QString>& ownerId) {
    constexpr size_t kSets = 32;
    constexpr size_t kWays = 8;
    struct Slot {
        size_t hash = 0;
        QExplicitlySharedDataPointer<const Place> place;
    };
    thread_local Slot recent[kSets][kWays];
    const size_t hash = qHashMulti(0, groupId, group, ownerId.has_value(), ownerId.value_or(QString()));
    Slot* set = recent[hash % kSets];
    for (size_t i = 0; i < kWays; ++i) {
        const Place* held = set[i].place.data();
        if (held && set[i].hash == hash && held->groupId == groupId && held->group == group &&
            held->ownerId == ownerId)
            return set[i].place;
    }
    auto* place = new Place;
    place->groupId = groupId;
    place->group = group;
    place->ownerId = ownerId;
    std::move_backward(set, set + kWays - 1, set + kWays);
    set[0] = {hash, QExplicitlySharedDataPointer<const Place>(place)};
    return set[0].place;
}

}  // namespace

// The id sits in the padding after the flags; a card of a large collection is one of a
// million, so every eight bytes here are eight megabytes there.
static_assert(sizeof(FlashCard) <= 152);

FlashCard::FlashCard(Fields f)
    : m_place(placeOf(*f.groupId, f.group ? *f.group : kDefaultGroupName, f.ownerId)),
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
      m_lastReview(f.lastReview.value_or(0)),
      m_deletedAt(f.deletedAt.value_or(0)),
      m_frontSize(0),
      m_hasLastReview(f.lastReview.has_value()),
      m_hasDeletedAt(f.deletedAt.has_value()),
      m_synced(f.synced),
      m_id(f.id ? CardId(*f.id) : CardId::generate()) {
    setSides(*f.front, *f.back);
}

FlashCard::FlashCard(Fields fields, QByteArray frontUtf8, QByteArray backUtf8)
    : FlashCard(std::move(fields)) {
    m_sides = joined(frontUtf8, backUtf8);
    m_frontSize = quint32(frontUtf8.size());
}

void FlashCard::setSides(const QString& front, const QString& back) {
    // Each side encoded on its own, as it always was, then both copied into one buffer of
    // their exact length.
    const QByteArray frontUtf8 = front.toUtf8();
    m_sides = joined(frontUtf8, back.toUtf8());
    m_frontSize = quint32(frontUtf8.size());
}

FlashCard FlashCard::copyWith(const Changes& c) const {
    // A copy shares the texts that do not change instead of encoding them again.
    FlashCard out = *this;
    if (c.id) out.m_id = CardId(*c.id);
    if (c.front || c.back) out.setSides(c.front ? *c.front : front(), c.back ? *c.back : back());
    if (c.ownerId || c.groupId || c.group)
        out.m_place = placeOf(c.groupId.value_or(groupId()), c.group.value_or(group()),
                              c.ownerId ? c.ownerId : ownerId());
    if (c.reps) out.m_reps = *c.reps;
    if (c.stability) out.m_stability = *c.stability;
    if (c.difficulty) out.m_difficulty = *c.difficulty;
    if (c.elapsedDays) out.m_elapsedDays = *c.elapsedDays;
    if (c.scheduledDays) out.m_scheduledDays = *c.scheduledDays;
    if (c.lapses) out.m_lapses = *c.lapses;
    if (c.state) out.m_state = *c.state;
    if (c.nextReview) out.m_nextReview = *c.nextReview;
    if (c.updatedAt) out.m_updatedAt = *c.updatedAt;
    if (c.lastReview) {
        out.m_lastReview = *c.lastReview;
        out.m_hasLastReview = true;
    }
    if (c.deletedAt) {
        out.m_deletedAt = *c.deletedAt;
        out.m_hasDeletedAt = true;
    }
    if (c.synced) out.m_synced = *c.synced;
    return out;
}

QString FlashCard::generateId() { return CardId::generate().toString(); }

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
        {QStringLiteral("id"), m_id.toString()},
        {QStringLiteral("owner_id"), ownerId() ? QVariant(*ownerId()) : QVariant()},
        {QStringLiteral("front"), front()},
        {QStringLiteral("back"), back()},
        {QStringLiteral("group_id"), groupId()},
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
        {QStringLiteral("last_review"), nullable(lastReview())},
        {QStringLiteral("deleted_at"), nullable(deletedAt())},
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
