/*
 * Converts review logs between the struct, local database rows and the cloud's form. Both readers
 * gather their values into one Fields struct, and the constructor fills in an id or update time
 * that is still missing. The row reader is strict and insists on the rating and both intervals,
 * while the remote reader falls back to defaults for missing fields. The remote form is written by
 * adjusting the row form, so a change to the row's keys reaches the cloud too.
 */
#include "models/review_log.h"

#include "models/flash_card.h"
#include "utils/clock.h"
#include "utils/errors.h"

using namespace RecordValues;

namespace {

// strictInt reports a wrong kind itself; this adds the error for an absent or null entry, which
// would otherwise pass as nullopt.
qint64 requiredInt(const QVariantMap& row, const QString& key) {
    const std::optional<qint64> value = strictInt(entry(row, key), key);
    if (!value) throw TypeError(QStringLiteral("Missing required integer \"%1\"").arg(key));
    return *value;
}

}  // namespace

// A log built without an id gets a new one on each construction, and one without an update time is
// stamped with the current time. Reading the same incomplete row twice therefore gives two logs
// that differ.
ReviewLog::ReviewLog(Fields f)
    : m_id(f.id ? *f.id : generateId()),
      m_cardId(*f.cardId),
      m_ownerId(std::move(f.ownerId)),
      m_rating(*f.rating),
      m_reviewedAt(*f.reviewedAt),
      m_intervalBefore(*f.intervalBefore),
      m_intervalAfter(*f.intervalAfter),
      m_updatedAt(f.updatedAt ? *f.updatedAt : Clock::nowMs()),
      m_synced(f.synced),
      m_duration(*f.duration),
      m_isNewCard(*f.isNewCard),
      m_state(f.state) {}

QString ReviewLog::generateId() { return FlashCard::generateId(); }

// Names the same twelve keys that toMap writes; the two must change together.
const QStringList& ReviewLog::rowKeys() {
    static const QStringList keys{
        QStringLiteral("id"),
        QStringLiteral("card_id"),
        QStringLiteral("owner_id"),
        QStringLiteral("rating"),
        QStringLiteral("reviewed_at"),
        QStringLiteral("interval_before"),
        QStringLiteral("interval_after"),
        QStringLiteral("state"),
        QStringLiteral("updated_at"),
        QStringLiteral("duration"),
        QStringLiteral("synced"),
        QStringLiteral("is_new_card"),
    };
    return keys;
}

// The keys of toRemoteMap: the twelve of the row, less owner_id and synced, plus user_id, which
// makes eleven.
const QStringList& ReviewLog::remoteKeys() {
    static const QStringList keys{
        QStringLiteral("id"),          QStringLiteral("card_id"),         QStringLiteral("rating"),
        QStringLiteral("reviewed_at"), QStringLiteral("interval_before"), QStringLiteral("interval_after"),
        QStringLiteral("state"),       QStringLiteral("duration"),        QStringLiteral("is_new_card"),
        QStringLiteral("user_id"),     QStringLiteral("updated_at"),
    };
    return keys;
}

QVariantMap ReviewLog::toMap() const {
    return {
        {QStringLiteral("id"), m_id},
        {QStringLiteral("card_id"), m_cardId},
        {QStringLiteral("owner_id"), m_ownerId ? QVariant(*m_ownerId) : QVariant()},
        {QStringLiteral("rating"), m_rating},
        {QStringLiteral("reviewed_at"), m_reviewedAt},
        {QStringLiteral("interval_before"), m_intervalBefore},
        {QStringLiteral("interval_after"), m_intervalAfter},
        {QStringLiteral("state"), m_state},
        {QStringLiteral("updated_at"), m_updatedAt},
        {QStringLiteral("duration"), m_duration},
        {QStringLiteral("synced"), qint64(m_synced ? 1 : 0)},
        {QStringLiteral("is_new_card"), qint64(m_isNewCard ? 1 : 0)},
    };
}

ReviewLog ReviewLog::fromMap(const QVariantMap& row) {
    const auto value = [&row](const char* key) { return entry(row, QLatin1String(key)); };
    // Absent or null counts as 0, but a value of another kind still throws.
    const auto integer = [&](const char* key) {
        return strictInt(value(key), QLatin1String(key)).value_or(0);
    };
    QString reviewedKey = QStringLiteral("reviewed_at");
    // The alternative key is used when the first is null as well as when it is absent. The chosen
    // name is kept in a variable so that an error names the key that was actually read.
    if (isNull(entry(row, reviewedKey))) reviewedKey = QStringLiteral("reviewedAt");
    QString syncedKey = QStringLiteral("synced");
    if (isNull(entry(row, syncedKey))) syncedKey = QStringLiteral("is_synced");

    // Only a stored 1 sets the two flags; any other integer, or a missing one, reads as false.
    return ReviewLog({
        .id = text(value("id")),
        .cardId = text(value("card_id")).value_or(QString()),
        .ownerId = text(value("owner_id")),
        .rating = requiredInt(row, QStringLiteral("rating")),
        .reviewedAt = strictInstant(entry(row, reviewedKey), reviewedKey).value_or(0),
        .intervalBefore = requiredInt(row, QStringLiteral("interval_before")),
        .intervalAfter = requiredInt(row, QStringLiteral("interval_after")),
        .updatedAt = strictInstant(value("updated_at"), QStringLiteral("updated_at")),
        .synced = strictInt(entry(row, syncedKey), syncedKey).value_or(0) == 1,
        .duration = integer("duration"),
        .isNewCard = integer("is_new_card") == 1,
        .state = integer("state"),
    });
}

QVariantMap ReviewLog::toRemoteMap(const QString& userId) const {
    // The row form with the owner replaced by the given user and without the local sync flag.
    QVariantMap map = toMap();
    // map is a separate copy made by toMap, so removing keys leaves the log itself as it was.
    map.remove(QStringLiteral("owner_id"));
    map.remove(QStringLiteral("synced"));
    map.insert(QStringLiteral("user_id"), userId);
    return map;
}

ReviewLog ReviewLog::fromRemoteMap(const QVariantMap& map) {
    const auto value = [&map](const char* key) { return entry(map, QLatin1String(key)); };
    const auto integer = [&](const char* key) {
        return strictInt(value(key), QLatin1String(key)).value_or(0);
    };
    QVariant reviewValue = value("review_at");
    QString reviewKey = QStringLiteral("review_at");
    // Only a null or absent review_at leads to reviewed_at, the key toRemoteMap writes. A
    // review_at text that does not parse does not: looseInstant gives nullopt for it and the log
    // is dated now. An integer outside the range of instants throws.
    if (isNull(reviewValue)) {
        reviewValue = value("reviewed_at");
        reviewKey = QStringLiteral("reviewed_at");
    }
    // A log without a usable review time is dated when it is read.
    const qint64 reviewedAt = looseInstant(reviewValue, reviewKey).value_or(Clock::nowMs());

    // The rating may arrive as a double, so 3.0 is read as 3, and a missing one becomes 0. A
    // missing update time takes the review time, so the constructor's own clock fallback does not
    // apply here. The log counts as synced because it was read from the remote form.
    return ReviewLog({
        .id = text(value("id")),
        .cardId = text(value("card_id")).value_or(QString()),
        .ownerId = text(value("owner_id")).value_or(QStringLiteral("0")),
        .rating = truncatedInt(value("rating"), QStringLiteral("rating")).value_or(0),
        .reviewedAt = reviewedAt,
        .intervalBefore = integer("interval_before"),
        .intervalAfter = integer("interval_after"),
        .updatedAt = looseInstant(value("updated_at"), QStringLiteral("updated_at")).value_or(reviewedAt),
        .synced = true,
        .duration = integer("duration"),
        .isNewCard = integer("is_new_card") == 1,
        .state = integer("state"),
    });
}
