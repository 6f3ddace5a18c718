/*
 * Turns the bytes of a configuration file into key and value pairs ready to store. The size is
 * checked first, then the JSON syntax, then that the top level is an object. Each remaining entry
 * goes through checkedValue, which looks its key up in a fixed table of kinds and converts or
 * refuses the value. A refusal is an exception, so the caller gets either the whole list or none
 * of it.
 */
#include "services/settings_import.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>

#include "models/app_settings.h"
#include "utils/errors.h"

namespace {

// Selects the check and the stored type in checkedValue. A new kind needs its own case there,
// ending in a return or a refusal.
enum class Kind { boolean, integer, number, text, weights };

// The settings the program reads, by the kind it reads them as.
const QHash<QString, Kind>& knownKeys() {
    // Built once, on the first call. Callers compare an iterator from one call with the end from
    // another, which works only because both calls return the same table.
    static const QHash<QString, Kind> keys{
        {QStringLiteral("fsrs_fuzz_enabled"), Kind::boolean},
        {QStringLiteral("fsrs_load_balance"), Kind::boolean},
        {QStringLiteral("colorful_mode"), Kind::boolean},
        {QStringLiteral("auto_backup_enabled"), Kind::boolean},
        {QStringLiteral("auto_backup_default_applied"), Kind::boolean},
        {QStringLiteral("auto_sync_enabled"), Kind::boolean},
        {QStringLiteral("tts_auto_read"), Kind::boolean},
        {QStringLiteral("tts_listen_mode"), Kind::boolean},
        {QStringLiteral("ranking_enabled"), Kind::boolean},
        {QStringLiteral("reminder_enabled"), Kind::boolean},
        {QStringLiteral("local_api_enabled"), Kind::boolean},
        {QStringLiteral("extension_enabled"), Kind::boolean},
        {QStringLiteral("mcp_enabled"), Kind::boolean},
        {QStringLiteral("darkMode"), Kind::boolean},
        {QStringLiteral("fsrs_maximum_interval"), Kind::integer},
        {QStringLiteral("fsrs_new_cards_per_day"), Kind::integer},
        {QStringLiteral("fsrs_max_reviews_per_day"), Kind::integer},
        {QStringLiteral("fsrs_leech_threshold"), Kind::integer},
        {QStringLiteral("fsrs_leech_action"), Kind::integer},
        {QStringLiteral("tts_read_range"), Kind::integer},
        {QStringLiteral("tts_listen_read_range"), Kind::integer},
        {QStringLiteral("fsrs_request_retention"), Kind::number},
        {QStringLiteral("review_font_size"), Kind::number},
        {QStringLiteral("fsrs_weights"), Kind::weights},
        {QStringLiteral("themeMode"), Kind::text},
        {QStringLiteral("locale"), Kind::text},
        {QStringLiteral("ranking_nickname"), Kind::text},
        {QStringLiteral("reminder_days"), Kind::text},
        {QStringLiteral("reminder_time"), Kind::text},
        {QStringLiteral("api_port"), Kind::text},
        {QStringLiteral("ttsVoice"), Kind::text},
    };
    return keys;
}

// Never returns, which is why the cases in checkedValue can end with a call to it and not fall
// into the next kind.
[[noreturn]] void refuse(const QString& key, const char* expected) {
    throw TypeError(QStringLiteral("The value of \"%1\" is not %2").arg(key, QLatin1String(expected)));
}

// The value as the settings store keeps it; a known key's value converted to the kind the
// settings read (a whole number written as 30 for a decimal setting is still that decimal).
QVariant checkedValue(const QString& key, const QJsonValue& value) {
    const auto known = knownKeys().constFind(key);
    // A key outside the table has no kind to check against, so its value passes through as JSON
    // gave it.
    if (known == knownKeys().constEnd()) return value.toVariant();
    switch (*known) {
        case Kind::boolean:
            if (value.isBool()) return value.toBool();
            // Text is accepted in any letter case, so "True" becomes true. The number 1 and the
            // text "yes" are both refused.
            if (value.isString()) {
                const QString lower = value.toString().toLower();
                if (lower == u"true" || lower == u"false") return lower == u"true";
            }
            refuse(key, "true or false");
        case Kind::integer: {
            const double number = value.toDouble(std::nan(""));
            // JSON numbers arrive as doubles: 30 and 30.0 pass as 30, while 30.5 differs from its
            // truncated value 30 and is refused. The bound lies just below 2^53 (about 9.007e15),
            // so within it every whole number is exact and the cast below cannot overflow.
            if (!value.isDouble() || !std::isfinite(number) || number != std::trunc(number) ||
                std::fabs(number) > 9.0e15) {
                refuse(key, "a whole number");
            }
            return QVariant::fromValue<qlonglong>(qlonglong(number));
        }
        case Kind::number: {
            const double number = value.toDouble(std::nan(""));
            if (!value.isDouble() || !std::isfinite(number)) refuse(key, "a finite number");
            return number;
        }
        case Kind::weights: {
            const QVariant list = value.toVariant();
            // normalizeWeights serves only as a test here; the list is returned as it was written,
            // not in a normalized form.
            if (!value.isArray() || !AppSettings::normalizeWeights(list)) refuse(key, "a list of valid weights");
            return list;
        }
        case Kind::text:
            if (value.isString()) return value.toString();
            // A number is accepted for a text setting and stays a number, so an api_port written
            // as 8080 without quotes is not refused.
            if (value.isDouble() && std::isfinite(value.toDouble())) return value.toVariant();
            refuse(key, "a text");
    }
    return value.toVariant();
}

}  // namespace

QList<QPair<QString, QVariant>> SettingsImport::readConfiguration(const QByteArray& bytes) {
    // The limit itself is allowed: 10485760 bytes pass, one more is refused before any parsing.
    // The message divides the limit back to 10.
    if (bytes.size() > kMaxConfigurationBytes) {
        throw ArgumentError(QStringLiteral("The file is larger than %1 MB").arg(kMaxConfigurationBytes / (1024 * 1024)));
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        throw ArgumentError(QStringLiteral("Invalid JSON at offset %1: %2").arg(error.offset).arg(error.errorString()));
    }
    if (!document.isObject()) throw TypeError(QStringLiteral("The configuration is not a JSON object"));
    const QJsonObject object = document.object();
    QList<QPair<QString, QVariant>> entries;
    entries.reserve(object.size());
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // Skipped before the check, so a malformed value under one of these keys cannot make the
        // import fail.
        if (neverImported().contains(it.key())) continue;
        entries.append({it.key(), checkedValue(it.key(), it.value())});
    }
    return entries;
}
