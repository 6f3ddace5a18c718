/*
 * Keeps the settings in an in-memory cache, s_settings, backed by text rows in the settings table.
 * Reads are answered from the cache, while loading decodes each row by the look of its text and
 * saving encodes the value back to text. A single save changes the cache first and then the table;
 * an import writes the table in one transaction before it touches the cache. The sync and backup
 * dates and the last saved group are thin accessors on the same cache.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>

#include "models/record_values.h"
#include "storage/app_settings_loader.h"
#include "storage/database_detail.h"
#include "storage/database_service.h"
#include "storage/settings_import_keys.h"
#include "utils/number_format.h"

namespace database_detail {

bool variantIsInteger(const QVariant& v) { return RecordValues::isInteger(v); }

bool variantIsDouble(const QVariant& v) {
    return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float;
}

}  // namespace database_detail

// An absent key and a stored null both come back as an invalid QVariant; contains() tells them
// apart.
QVariant SettingsCache::value(const QString& key) const { return m_index.value(key); }

// m_keys holds each key once, in the order first inserted, and m_index holds the values.
// Overwriting a value keeps the key's place, so the export order stays stable.
void SettingsCache::insert(const QString& key, const QVariant& value) {
    if (!m_index.contains(key)) m_keys.append(key);
    m_index.insert(key, value);
}

// The linear search through m_keys runs only when the index held the key. A key inserted again
// later goes to the end.
void SettingsCache::remove(const QString& key) {
    if (m_index.remove(key)) m_keys.removeOne(key);
}

void SettingsCache::clear() {
    m_keys.clear();
    m_index.clear();
}

namespace {

// JSON scalars decoded by hand: Qt's parser refuses a top-level scalar and reads "1.0" as
// an integer, but a stored "1.0" must come back as the double it was.
const QRegularExpression& jsonNumber() {
    // The JSON number grammar, anchored at both ends: "-3" and "1e5" match, while "007", "+5" and
    // ".5" do not and so stay text.
    static const QRegularExpression re(QStringLiteral(R"(^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?$)"));
    return re;
}

QVariant fromJsonValue(const QJsonValue& value);

QVariant fromJsonArray(const QJsonArray& array) {
    QVariantList list;
    list.reserve(array.size());
    for (const QJsonValue& v : array) list.append(fromJsonValue(v));
    return list;
}

// Converts recursively. Numbers inside arrays and objects take Qt's own reading; the hand-made
// number rule covers top-level values only.
QVariant fromJsonValue(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Array:
            return fromJsonArray(value.toArray());
        case QJsonValue::Object: {
            QVariantMap map;
            const QJsonObject object = value.toObject();
            for (auto it = object.begin(); it != object.end(); ++it)
                map.insert(it.key(), fromJsonValue(it.value()));
            return map;
        }
        // toVariant() would give a valid variant holding nullptr; an invalid one matches what a
        // top-level null decodes to.
        case QJsonValue::Null:
            return QVariant();
        default:
            return value.toVariant();
    }
}

// Containers are walked by hand so that a null at any depth becomes JSON null; other values are
// left to Qt's conversion.
QJsonValue toJsonValue(const QVariant& value) {
    if (value.isNull() || !value.isValid()) return QJsonValue::Null;
    switch (value.typeId()) {
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            QJsonArray array;
            for (const QVariant& v : value.toList()) array.append(toJsonValue(v));
            return array;
        }
        case QMetaType::QVariantMap: {
            QJsonObject object;
            const QVariantMap map = value.toMap();
            for (auto it = map.begin(); it != map.end(); ++it)
                object.insert(it.key(), toJsonValue(it.value()));
            return object;
        }
        default:
            return QJsonValue::fromVariant(value);
    }
}

}  // namespace

// The row carries no type, so the text alone decides: "42" gives an integer, "42.0" a double,
// "[1,2]" a list. Whatever fits no form comes back as the untouched text, surrounding spaces
// included.
QVariant DatabaseService::decodeSettingValue(const QVariant& stored) {
    if (stored.isNull() || !stored.isValid()) return QVariant();
    const QString text = stored.toString();
    const QString trimmed = text.trimmed();
    // Blank text keeps its spaces, and the return also guards front() below, which needs at least
    // one character.
    if (trimmed.isEmpty()) return text;
    if (trimmed == QLatin1String("true")) return true;
    if (trimmed == QLatin1String("false")) return false;
    if (trimmed == QLatin1String("null")) return QVariant();
    if (jsonNumber().match(trimmed).hasMatch()) {
        const bool integral = !trimmed.contains(QLatin1Char('.')) && !trimmed.contains(QLatin1Char('e')) &&
                              !trimmed.contains(QLatin1Char('E'));
        if (integral) {
            bool ok = false;
            // An integer beyond 64 bits fails here and falls through to the double:
            // 9223372036854775807 stays an integer, 9223372036854775808 does not.
            const qlonglong n = trimmed.toLongLong(&ok);
            if (ok) return n;
        }
        return trimmed.toDouble();
    }
    const QChar first = trimmed.front();
    if (first == QLatin1Char('"') || first == QLatin1Char('[') || first == QLatin1Char('{')) {
        // Wrapping in an array lets Qt's parser read a string scalar too.
        QJsonParseError error{};
        const QJsonDocument doc =
            QJsonDocument::fromJson((QLatin1Char('[') + trimmed + QLatin1Char(']')).toUtf8(), &error);
        // Exactly one element means the text was one JSON value. "[1],[2]" wraps to "[[1],[2]]",
        // which parses but has two elements, so it stays text.
        if (error.error == QJsonParseError::NoError && doc.isArray() && doc.array().size() == 1) {
            return fromJsonValue(doc.array().at(0));
        }
    }
    return text;
}

// The counterpart of decodeSettingValue: a new type handled here needs a text form that decodes
// back to it. Strings are written bare, without JSON quotes.
QString DatabaseService::encodeSettingValue(const QVariant& value) {
    if (value.isNull() || !value.isValid()) return QString();
    switch (value.typeId()) {
        case QMetaType::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QMetaType::Double:
        case QMetaType::Float:
            return NumberFormat::shortestDouble(value.toDouble());
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
            return QString::fromUtf8(
                QJsonDocument(toJsonValue(value).toArray()).toJson(QJsonDocument::Compact));
        case QMetaType::QVariantMap:
            return QString::fromUtf8(
                QJsonDocument(toJsonValue(value).toObject()).toJson(QJsonDocument::Compact));
        default:
            if (database_detail::variantIsInteger(value)) return QString::number(value.toLongLong());
            return value.toString();
    }
}

// nullopt means the key is not in the cache; a stored null comes back as an engaged optional
// holding an invalid QVariant, so callers may need to check both.
std::optional<QVariant> DatabaseService::getSettingValue(const QString& key) {
    if (!s_settings.contains(key)) return std::nullopt;
    return s_settings.value(key);
}

// The cache changes before the first suspension, so readers see the new value while the write is
// still pending. Without a connection the value lives in the cache only. The parameters are taken
// by value because the coroutine outlives the caller's expression.
QCoro::Task<void> DatabaseService::setSetting(QString key, QVariant value) {
    s_settings.insert(key, value);
    if (!s_connection) co_return;
    const QString text = encodeSettingValue(value);
    co_await run([key, text](SqliteDatabase& db) {
        db.execute(QStringLiteral("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)"), {key, text});
    });
}

QCoro::Task<void> DatabaseService::loadSettingsFromDatabase() {
    if (!s_connection) co_return;
    auto rows = co_await run([](SqliteDatabase& db) {
        QList<QPair<QString, QVariant>> out;
        db.forEach(QStringLiteral("SELECT key, value FROM settings"), {}, [&out](const SqliteStatement& row) {
            // A row without a key is skipped, while a null value is kept as an invalid QVariant,
            // distinct from empty text.
            if (row.isNull(0)) return;
            out.append({row.text(0), row.isNull(1) ? QVariant() : QVariant(row.text(1))});
        });
        return out;
    });
    // Built aside and moved in whole: if the read throws, the old cache stays, and keys that have
    // no row disappear from it on success.
    SettingsCache fresh;
    for (const auto& [key, stored] : rows) fresh.insert(key, decodeSettingValue(stored));
    s_settings = std::move(fresh);
}

// Applies in both directions: the export leaves these keys out too, so adding one here withholds
// it from both.
const QSet<QString>& SettingsImport::neverImported() {
    static const QSet<QString> keys{
        QStringLiteral("piperCommandPath"),
        QStringLiteral("piperModelDir"),
        QStringLiteral("sync_epoch"),
        QStringLiteral("last_sync_timestamp"),
        QStringLiteral("logs_pull_cursor_ms"),
        QStringLiteral("cards_pull_cursor_ms"),
        QStringLiteral("groups_pull_cursor_ms"),
        QStringLiteral("cardstomb_pull_cursor_ms"),
        QStringLiteral("groupstomb_pull_cursor_ms"),
        QStringLiteral("cardsrecord_sync_backfill_v1_done"),
        QStringLiteral("cardsrecord_sync_backfill_v2_done"),
        QStringLiteral("last_media_sync_time"),
        QStringLiteral("media_retry_cache"),
        QStringLiteral("last_backup_date"),
        QStringLiteral("last_self_heal_date"),
        QStringLiteral("ranking_last_upload_date"),
        QStringLiteral("ranking_last_uploaded_nickname"),
        QStringLiteral("internal_uid"),
        QStringLiteral("user_nickname"),
        QStringLiteral("settings_sync_base"),
    };
    return keys;
}

// Checked on import only; an exported list can still contain these keys.
const QSet<QString>& SettingsImport::listenerSwitches() {
    static const QSet<QString> keys{QStringLiteral("local_api_enabled"), QStringLiteral("extension_enabled"),
                                    QStringLiteral("mcp_enabled")};
    return keys;
}

// The map sorts by key; exportSettingsInOrder keeps the cache's insertion order.
QVariantMap DatabaseService::exportSettings() {
    QVariantMap out;
    for (const auto& [key, value] : exportSettingsInOrder()) out.insert(key, value);
    return out;
}

QList<QPair<QString, QVariant>> DatabaseService::exportSettingsInOrder() {
    QList<QPair<QString, QVariant>> out;
    for (const QString& key : s_settings.keys()) {
        if (!SettingsImport::neverImported().contains(key)) out.append({key, s_settings.value(key)});
    }
    return out;
}

// Drops the excluded keys, encodes the rest up front and writes them together. If a key appears
// twice, the later entry wins in both the table and the cache.
QCoro::Task<void> DatabaseService::importSettings(QList<QPair<QString, QVariant>> entries) {
    QList<QPair<QString, QVariant>> kept;
    QList<QPair<QString, QString>> rows;
    for (const auto& [key, value] : entries) {
        if (SettingsImport::neverImported().contains(key)) continue;
        // A file never starts a listener: only the user's own switch does.
        if (SettingsImport::listenerSwitches().contains(key)) continue;
        kept.append({key, value});
        rows.append({key, encodeSettingValue(value)});
    }
    // All of them or none: a failure halfway leaves no mix of two configurations.
    if (s_connection) {
        co_await run([rows](SqliteDatabase& db) {
            db.transaction([&db, &rows] {
                for (const auto& [key, text] : rows) {
                    db.execute(QStringLiteral("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)"),
                               {key, text});
                }
            });
        });
    }
    // Runs only once the transaction has succeeded: a throw above leaves the cache as it was, in
    // step with the table. The reload comes last so that the imported values are already cached.
    for (const auto& [key, value] : kept) s_settings.insert(key, value);
    co_await AppSettingsLoader::load(true);
}

// Entries are applied in key order, since a map has no other; the list overload does the filtering
// and writing.
QCoro::Task<void> DatabaseService::importSettings(QVariantMap entries) {
    QList<QPair<QString, QVariant>> ordered;
    for (auto it = entries.begin(); it != entries.end(); ++it) ordered.append({it.key(), it.value()});
    co_await importSettings(std::move(ordered));
}

// Accepts integer milliseconds or an ISO text, which the decoder leaves as a string because it is
// no JSON number. Other types, a double included, count as no timestamp.
std::optional<qint64> DatabaseService::lastSyncTimestamp() {
    if (!s_connection) return std::nullopt;
    const QVariant v = s_settings.value(QStringLiteral("last_sync_timestamp"));
    if (database_detail::variantIsInteger(v)) return v.toLongLong();
    if (v.typeId() == QMetaType::QString) return RecordValues::parseIsoInstant(v.toString());
    return std::nullopt;
}

// Unlike a plain setSetting, this leaves even the cache alone without a connection. The value is
// stored as qlonglong, the type an integer row decodes to.
QCoro::Task<void> DatabaseService::setLastSyncTimestamp(qint64 ms) {
    if (!s_connection) co_return;
    co_await setSetting(QStringLiteral("last_sync_timestamp"), QVariant::fromValue<qlonglong>(ms));
}

std::optional<qint64> DatabaseService::lastBackupDate() {
    if (!s_connection) return std::nullopt;
    const QVariant v = s_settings.value(QStringLiteral("last_backup_date"));
    if (database_detail::variantIsInteger(v)) return v.toLongLong();
    // A cleared date is saved as a null, which encodes to an empty string, so empty text means no
    // backup rather than a date to parse.
    if (v.typeId() == QMetaType::QString && !v.toString().isEmpty())
        return RecordValues::parseIsoInstant(v.toString());
    return std::nullopt;
}

QCoro::Task<void> DatabaseService::setLastBackupDate(std::optional<qint64> ms) {
    const QString key = QStringLiteral("last_backup_date");
    if (!ms) {
        s_settings.remove(key);
        // This puts the key back in the cache with a null value and overwrites the row, so the old
        // date does not return at the next load. Without a connection the key is simply absent;
        // lastBackupDate gives nullopt either way.
        if (s_connection) co_await setSetting(key, QVariant());
        co_return;
    }
    s_settings.insert(key, QVariant::fromValue<qlonglong>(*ms));
    if (s_connection) co_await setSetting(key, QVariant::fromValue<qlonglong>(*ms));
}

std::optional<QString> DatabaseService::getLastSavedGroup() {
    const auto v = getSettingValue(QStringLiteral("last_saved_group"));
    if (!v || v->isNull() || !v->isValid()) return std::nullopt;
    // A group named "12" is decoded as an integer after a reload; toString() turns it back into
    // the name.
    return v->toString();
}

QCoro::Task<void> DatabaseService::setLastSavedGroup(QString name) {
    co_await setSetting(QStringLiteral("last_saved_group"), name);
}
