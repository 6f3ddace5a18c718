/*
 * Reads cloud storage figures from a JSON map whose numbers may come as integers, doubles or text.
 * fromJson passes each field through parseValue, which picks a conversion by the stored type. The
 * helpers for doubles and text stay inside the signed 64-bit range by clamping, and what cannot be
 * read ends as 0, so a bad field does not stop the others.
 */
#include "models/storage_summary.h"

#include <cmath>
#include <limits>

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();
constexpr qint64 kMin = std::numeric_limits<qint64>::min();

// An integer literal: optional sign, then decimal digits or 0x and hex digits.
// Overlong literals are clamped to the 64-bit range.
qint64 parseIntegerText(const QString& input) {
    const QString s = input.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    int base = 10;
    if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // A lone sign or a bare 0x has no digits and gives 0.
    if (i >= s.size()) return 0;

    // Magnitude limit: 2^63 for negative values, 2^63 - 1 for positive ones.
    const quint64 limit = negative ? quint64(kMax) + 1 : quint64(kMax);
    quint64 magnitude = 0;
    bool saturated = false;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        if (digit < 0) return 0;
        // The scan goes on after the limit is reached, because a later character that is no digit
        // must still turn the result into 0.
        if (saturated) continue;
        // Tested before multiplying, so the product cannot wrap. For positive decimals,
        // 922337203685477580 may still take a 7 but not an 8.
        if (magnitude > (limit - quint64(digit)) / quint64(base)) {
            saturated = true;
            magnitude = limit;
        } else {
            magnitude = magnitude * quint64(base) + quint64(digit);
        }
    }
    // 2^63 does not fit in a positive qint64, so kMin is returned directly instead of negating.
    if (negative) return magnitude == quint64(kMax) + 1 ? kMin : -qint64(magnitude);
    return qint64(magnitude);
}

qint64 truncateDouble(double d) {
    if (std::isnan(d)) return 0;
    d = std::trunc(d);
    // The bound is 2^63 because kMax has no exact double; infinities are caught by these two tests
    // as well.
    if (d >= 9223372036854775808.0) return kMax;
    if (d < -9223372036854775808.0) return kMin;
    return qint64(d);
}

}  // namespace

StorageSummary StorageSummary::fromJson(const QVariantMap& json) {
    const auto field = [&json](const char* key) { return parseValue(json.value(QLatin1String(key))); };
    return StorageSummary{
        .activeBytes = field("active_bytes"),
        .redundantBytes = field("redundant_bytes"),
        .backupBytes = field("backup_bytes"),
        .quotaBytes = field("quota_bytes"),
        .mediaBytes = field("media_bytes"),
        .cardCount = field("card_count"),
        .cardLimit = field("card_limit"),
    };
}

qint64 StorageSummary::parseValue(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return 0;
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::Long:
        case QMetaType::Short:
        case QMetaType::SChar:
        case QMetaType::UInt:
        case QMetaType::UShort:
        case QMetaType::UChar:
            return value.toLongLong();
        case QMetaType::ULongLong:
        case QMetaType::ULong: {
            const qulonglong u = value.toULongLong();
            return u > quint64(kMax) ? kMax : qint64(u);
        }
        case QMetaType::Double:
        case QMetaType::Float:
            return truncateDouble(value.toDouble());
        case QMetaType::QString:
            return parseIntegerText(value.toString());
        default:
            return 0;
    }
}
