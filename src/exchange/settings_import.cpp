/*
 * Turns the bytes of a JSON configuration file into the settings to store and the notes on what
 * was left alone. readConfiguration parses the file, drops the keys an import must not touch and
 * hands each remaining value to checkedValue. That looks the key up in knownKeys and answers
 * either a converted value, which becomes an entry, or a Refused, whose reason becomes a note. A
 * bad value therefore costs just its own entry, while a file that is too large, malformed or no
 * object throws. Nothing is stored here: the caller gets the result.
 */
#include "exchange/settings_import.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>

#include <cmath>
#include <optional>
#include <variant>

#include "models/app_settings.h"
#include "utils/errors.h"

namespace {

// Selects the branch of checkedValue. A kind stands for a stored form as well as a JSON type: a
// port ends up as digits, and weekdays and clock times are strings with a checked pattern.
enum class Kind { boolean, integer, number, text, weights, port, names, clock, weekdays };

// How a setting the program reads is loaded: its kind and, for numbers, the range its setter
// keeps it in.
struct Rule {
    Kind kind;
    // Both ends are inclusive and are read for integer, number and port; the other kinds leave
    // them at 0, where they mean nothing.
    double low = 0;
    double high = 0;
};

// Built once, on the first call. A key missing here is not refused: checkedValue lets its value
// through unchecked, so a new setting needs a row here to have its kind and range enforced.
const QHash<QString, Rule>& knownKeys() {
    static const QHash<QString, Rule> keys{
        {QStringLiteral("fsrs_fuzz_enabled"), {Kind::boolean}},
        {QStringLiteral("fsrs_load_balance"), {Kind::boolean}},
        {QStringLiteral("colorful_mode"), {Kind::boolean}},
        {QStringLiteral("auto_backup_enabled"), {Kind::boolean}},
        {QStringLiteral("auto_backup_default_applied"), {Kind::boolean}},
        {QStringLiteral("auto_sync_enabled"), {Kind::boolean}},
        {QStringLiteral("tts_auto_read"), {Kind::boolean}},
        {QStringLiteral("tts_listen_mode"), {Kind::boolean}},
        {QStringLiteral("ranking_enabled"), {Kind::boolean}},
        {QStringLiteral("reminder_enabled"), {Kind::boolean}},
        {QStringLiteral("darkMode"), {Kind::boolean}},
        {QStringLiteral("fsrs_maximum_interval"), {Kind::integer, 1, AppSettings::maxIntervalLimit}},
        {QStringLiteral("fsrs_new_cards_per_day"), {Kind::integer, 0, 999}},
        {QStringLiteral("fsrs_max_reviews_per_day"), {Kind::integer, 0, 9999}},
        {QStringLiteral("fsrs_leech_threshold"), {Kind::integer, 3, 15}},
        {QStringLiteral("fsrs_leech_action"), {Kind::integer, 0, 1}},
        {QStringLiteral("tts_read_range"), {Kind::integer, 0, 2}},
        {QStringLiteral("tts_listen_read_range"), {Kind::integer, 0, 2}},
        {QStringLiteral("fsrs_request_retention"), {Kind::number, 0.7, 0.99}},
        {QStringLiteral("review_font_size"), {Kind::number, 12, 48}},
        {QStringLiteral("fsrs_weights"), {Kind::weights}},
        {QStringLiteral("themeMode"), {Kind::text}},
        {QStringLiteral("locale"), {Kind::text}},
        {QStringLiteral("ranking_nickname"), {Kind::text}},
        {QStringLiteral("reminder_days"), {Kind::weekdays}},
        {QStringLiteral("reminder_time"), {Kind::clock}},
        {QStringLiteral("api_port"), {Kind::port, 1, 65535}},
        {QStringLiteral("ttsVoice"), {Kind::text}},
        {QStringLiteral("group_order"), {Kind::names}},
        {QStringLiteral("pinned_groups"), {Kind::names}},
    };
    return keys;
}

// A value the setting would not load; its text says why.
struct Refused {
    QString reason;
};

QString shown(const QJsonValue& value) {
    QString text;
    if (value.isString()) {
        text = QLatin1Char('"') + value.toString() + QLatin1Char('"');
    } else if (value.isArray() || value.isObject()) {
        // Lists and objects are only named, since their contents could be long.
        text = value.isArray() ? QStringLiteral("a list") : QStringLiteral("an object");
    } else {
        // The scalar is wrapped in an array to be serialised, then the brackets are cut off: 42
        // becomes [42] and then 42.
        text = QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))
                   .mid(1)
                   .chopped(1);
    }
    // Keeps a note to one readable line. A string of 50 characters shows its opening quote, 39
    // characters and the ellipsis, without a closing quote.
    return text.size() > 40 ? text.left(40) + QStringLiteral("…") : text;
}

QString rangeText(const Rule& rule) { return QStringLiteral("%1 to %2").arg(rule.low).arg(rule.high); }

// A whole number written as a number or as its digits.
std::optional<qint64> wholeNumber(const QJsonValue& value) {
    // NaN marks "no number found": a bool, a list or text that does not parse keeps it and is
    // turned away by the finite check below.
    double number = std::nan("");
    if (value.isDouble()) {
        number = value.toDouble();
    } else if (value.isString()) {
        bool ok = false;
        const qint64 parsed = value.toString().trimmed().toLongLong(&ok);
        if (ok) return parsed;
    }
    // 9.0e15 lies just below 2^53, up to which a double holds each whole number exactly, so the
    // cast below loses nothing. Text has returned above and does not meet this bound.
    if (!std::isfinite(number) || number != std::trunc(number) || std::fabs(number) > 9.0e15)
        return std::nullopt;
    return qint64(number);
}

// The value as the settings store keeps it, converted to the kind the setting is read as (a
// whole number written as 30 for a decimal setting is still that decimal); Refused when the
// setting would not load it as it stands.
std::variant<QVariant, Refused> checkedValue(const QString& key, const QJsonValue& value) {
    const auto known = knownKeys().constFind(key);
    if (known == knownKeys().constEnd()) return value.toVariant();
    const Rule& rule = *known;
    // Joins the value and the expectation. With 1500 for fsrs_new_cards_per_day the reason reads
    // "1500 is not 0 to 999".
    const auto refuse = [&](const QString& expected) {
        return Refused{shown(value) + QStringLiteral(" is not ") + expected};
    };
    switch (rule.kind) {
        case Kind::boolean:
            if (value.isBool()) return value.toBool();
            if (value.isString()) {
                // The words are accepted in any letter case; the numbers 0 and 1 are refused.
                const QString lower = value.toString().toLower();
                if (lower == u"true" || lower == u"false") return lower == u"true";
            }
            return refuse(QStringLiteral("true or false"));
        case Kind::integer: {
            const double number = value.toDouble(std::nan(""));
            // 30 and 30.0 pass, 30.5 does not, and neither does the string "30": digits as text
            // are accepted for ports alone.
            if (!value.isDouble() || !std::isfinite(number) || number != std::trunc(number))
                return refuse(QStringLiteral("a whole number"));
            if (number < rule.low || number > rule.high) return refuse(rangeText(rule));
            return QVariant::fromValue<qlonglong>(qlonglong(number));
        }
        case Kind::number: {
            const double number = value.toDouble(std::nan(""));
            if (!value.isDouble() || !std::isfinite(number)) return refuse(QStringLiteral("a number"));
            if (number < rule.low || number > rule.high) return refuse(rangeText(rule));
            return number;
        }
        case Kind::weights: {
            const QVariant list = value.toVariant();
            // normalizeWeights serves as a yes or no here; the list goes on as the file wrote it.
            if (!value.isArray() || !AppSettings::normalizeWeights(list))
                return refuse(QStringLiteral("a list of valid weights"));
            return list;
        }
        case Kind::port: {
            const std::optional<qint64> port = wholeNumber(value);
            if (!port || *port < rule.low || *port > rule.high)
                return refuse(QStringLiteral("a port from 1 to 65535"));
            // Kept as its digits, the form the settings store it in.
            return QString::number(*port);
        }
        case Kind::names: {
            // A list, or its JSON text (the form pinned groups are stored in).
            const QJsonValue list =
                value.isString() ? QJsonDocument::fromJson(value.toString().toUtf8()).array() : value;
            // array() answers an empty list for text that holds no JSON array, so the text is
            // parsed again to tell that case from a real "[]".
            if (!list.isArray() ||
                (value.isString() && !QJsonDocument::fromJson(value.toString().toUtf8()).isArray()))
                return refuse(QStringLiteral("a list of group names"));
            QVariantList names;
            for (const QJsonValue& name : list.toArray()) {
                if (!name.isString()) return refuse(QStringLiteral("a list of group names"));
                names.append(name.toString());
            }
            // Text stays text, unchanged, so the setting gets back the form it was written in; a
            // real list goes on as a list of strings.
            if (value.isString()) return value.toString();
            return names;
        }
        case Kind::clock: {
            // Hours need two digits: 07:30 passes, 7:30 and 24:00 do not.
            static const QRegularExpression form(QStringLiteral("^([01][0-9]|2[0-3]):[0-5][0-9]$"));
            if (!value.isString() || !form.match(value.toString()).hasMatch())
                return refuse(QStringLiteral("a time such as 20:00"));
            return value.toString();
        }
        case Kind::weekdays: {
            const QString text = value.isString() ? value.toString() : QString();
            bool fine = value.isString();
            // Empty pieces are skipped, so an empty string passes as no days at all and "1,,3" as
            // two. "1, 3" passes too, as each piece is trimmed; "7" fails. The text is returned as
            // written.
            for (const QString& piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                bool ok = false;
                const int day = piece.trimmed().toInt(&ok);
                fine = fine && ok && day >= 0 && day <= 6;
            }
            if (!fine) return refuse(QStringLiteral("a list of weekdays from 0 to 6"));
            return text;
        }
        case Kind::text:
            if (value.isString()) return value.toString();
            // A number is let through for a text setting and stays a number in the result; true,
            // false, null and lists are refused.
            if (value.isDouble() && std::isfinite(value.toDouble())) return value.toVariant();
            return refuse(QStringLiteral("a text"));
    }
    // Each case above returns, so this is reached only by a kind outside the enumeration.
    return value.toVariant();
}

}  // namespace

SettingsImport::Configuration SettingsImport::readConfiguration(const QByteArray& bytes) {
    // Checked before parsing, so that an oversized file is turned down without building its
    // document. A file of exactly the limit passes.
    if (bytes.size() > kMaxConfigurationBytes) {
        throw ArgumentError(
            QStringLiteral("The file is larger than %1 MB").arg(kMaxConfigurationBytes / (1024 * 1024)));
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError) {
        throw ArgumentError(
            QStringLiteral("Invalid JSON at offset %1: %2").arg(error.offset).arg(error.errorString()));
    }
    if (!document.isObject()) throw TypeError(QStringLiteral("The configuration is not a JSON object"));
    const QJsonObject object = document.object();
    Configuration out;
    out.entries.reserve(object.size());
    bool listeners = false;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // Dropped without a note, unlike the listener switches below. Both tests come before
        // checkedValue, so such a key is left out whatever its value.
        if (neverImported().contains(it.key())) continue;
        if (listenerSwitches().contains(it.key())) {
            listeners = true;
            continue;
        }
        std::variant<QVariant, Refused> checked = checkedValue(it.key(), it.value());
        if (const Refused* refused = std::get_if<Refused>(&checked)) {
            out.notes.append(
                QStringLiteral("%1: %2; the current value was kept").arg(it.key(), refused->reason));
            continue;
        }
        out.entries.append({it.key(), std::get<QVariant>(std::move(checked))});
    }
    // Added once after the loop, however many switches the file held.
    if (listeners) out.notes.append(QStringLiteral("The local API and MCP switches were left as they were"));
    return out;
}
