#include "models/record_values.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QTime>
#include <cmath>
#include <limits>

#include "utils/errors.h"

namespace RecordValues {

namespace {

QString describeKind(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::QString:
        case QMetaType::QChar:
        case QMetaType::QByteArray:
            return QStringLiteral("a text");
        case QMetaType::Double:
        case QMetaType::Float:
            return QStringLiteral("a double");
        case QMetaType::Bool:
            return QStringLiteral("a boolean");
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
            return QStringLiteral("a list");
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash:
            return QStringLiteral("a map");
        default:
            return QStringLiteral("a value of type %1").arg(QString::fromLatin1(value.typeName()));
    }
}

[[noreturn]] void throwKind(const QVariant& value, const QString& key, const char* expected) {
    throw TypeError(QStringLiteral("Expected %1 for \"%2\" but got %3")
                        .arg(QLatin1String(expected), key, describeKind(value)));
}

qint64 integerValue(const QVariant& value, const QString& key) {
    if (value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::ULong) {
        const qulonglong u = value.toULongLong();
        if (u > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) {
            throw RangeError(QStringLiteral("Integer for \"%1\" is out of range: %2").arg(key).arg(u));
        }
        return static_cast<qint64>(u);
    }
    return value.toLongLong();
}

qint64 checkedInstant(qint64 ms, const QString& key) {
    if (ms > kMaxInstantMs || ms < -kMaxInstantMs) {
        throw RangeError(QStringLiteral("Time value for \"%1\" is out of range: %2").arg(key).arg(ms));
    }
    return ms;
}

// Days from 1970-01-01 to a proleptic Gregorian date; year 0 is 1 BC.
qint64 daysFromCivil(qint64 y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysInMonth(qint64 y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

bool isNull(const QVariant& value) { return !value.isValid() || value.isNull(); }

bool isInteger(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::SChar:
        case QMetaType::UChar:
            return true;
        default:
            return false;
    }
}

bool isNumber(const QVariant& value) {
    return isInteger(value) || value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

QVariant entry(const QVariantMap& map, const QString& key) {
    const auto it = map.constFind(key);
    return it == map.constEnd() ? QVariant() : it.value();
}

std::optional<QString> text(const QVariant& value) {
    if (isNull(value)) return std::nullopt;
    return value.toString();
}

std::optional<qint64> strictInt(const QVariant& value, const QString& key) {
    if (isNull(value)) return std::nullopt;
    if (!isInteger(value)) throwKind(value, key, "an integer");
    return integerValue(value, key);
}

std::optional<qint64> truncatedInt(const QVariant& value, const QString& key) {
    if (isNull(value)) return std::nullopt;
    if (isInteger(value)) return integerValue(value, key);
    if (!isNumber(value)) throwKind(value, key, "a number");
    const double d = std::trunc(value.toDouble());
    if (!std::isfinite(d)) throwKind(value, key, "a finite number");
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        throw RangeError(QStringLiteral("Number for \"%1\" is out of range: %2").arg(key).arg(d));
    }
    return static_cast<qint64>(d);
}

std::optional<double> number(const QVariant& value, const QString& key) {
    if (isNull(value)) return std::nullopt;
    if (!isNumber(value)) throwKind(value, key, "a number");
    return value.toDouble();
}

std::optional<qint64> strictInstant(const QVariant& value, const QString& key) {
    if (isNull(value)) return std::nullopt;
    if (!isInteger(value)) throwKind(value, key, "integer milliseconds");
    return checkedInstant(integerValue(value, key), key);
}

std::optional<qint64> looseInstant(const QVariant& value, const QString& key) {
    if (isNull(value)) return std::nullopt;
    if (isInteger(value)) return checkedInstant(integerValue(value, key), key);
    // A floating-point number's text is never a date; a QDateTime's text is ISO.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) return std::nullopt;
    return parseIsoInstant(value.toString());
}

std::optional<qint64> parseIsoInstant(const QString& input) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d))"
                       R"((?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
                       R"(( ?[zZ]| ?([+-])(\d\d)(?::?(\d\d))?)?)?$)"));
    const QRegularExpressionMatch m = pattern.match(input);
    if (!m.hasMatch()) return std::nullopt;

    const qint64 year = m.captured(1).toLongLong();
    const int month = m.captured(2).toInt();
    const int day = m.captured(3).toInt();
    const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
    const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
    const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
    const int millis = m.captured(7).isEmpty() ? 0 : m.captured(7).left(3).leftJustified(3, u'0').toInt();
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

    qint64 ms = 0;
    if (m.captured(8).isEmpty()) {
        // No offset: a local wall-clock time. QDate has no year 0, so shift years before 1.
        const QDate date(static_cast<int>(year <= 0 ? year - 1 : year), month, day);
        const QDateTime local(date, QTime(hour, minute, second, millis));
        if (!local.isValid()) return std::nullopt;
        ms = local.toMSecsSinceEpoch();
    } else {
        qint64 offsetMinutes = 0;
        if (!m.captured(9).isEmpty()) {
            const int offHours = m.captured(10).toInt();
            const int offMinutes = m.captured(11).isEmpty() ? 0 : m.captured(11).toInt();
            if (offHours > 23 || offMinutes > 59) return std::nullopt;
            offsetMinutes = (offHours * 60 + offMinutes) * (m.captured(9) == u"-" ? -1 : 1);
        }
        ms = ((daysFromCivil(year, month, day) * 24 + hour) * 60 + minute - offsetMinutes) * 60'000 +
             second * 1000 + millis;
    }
    if (ms > kMaxInstantMs || ms < -kMaxInstantMs) return std::nullopt;
    return ms;
}

}  // namespace RecordValues
