/*
 * Reads single typed values out of loosely typed records and parses ISO-8601 times. The readers
 * share one pattern: null gives nullopt, then the kind is checked, then the range, with errors
 * that name the key. Times given as text go through a hand-written parser that works in two
 * stages: it tries year lengths until the rest of the text fits the grammar, then checks the
 * calendar fields and computes milliseconds. Unparsable text gives nullopt there rather than an
 * exception.
 */
#include "models/record_values.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <algorithm>
#include <cmath>
#include <limits>

#include "models/iso_instant.h"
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

// Callers rule out null first, so the message describes a value that is really present.
[[noreturn]] void throwKind(const QVariant& value, const QString& key, const char* expected) {
    throw TypeError(QStringLiteral("Expected %1 for \"%2\" but got %3")
                        .arg(QLatin1String(expected), key, describeKind(value)));
}

qint64 integerValue(const QVariant& value, const QString& key) {
    // Only the unsigned 64-bit kinds can exceed qint64. They are compared while still unsigned,
    // because after the cast a value such as 2^63 would appear negative.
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
    // Counts years from March, so January and February belong to the year before and the leap day
    // becomes the last day of its year.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted by 399 to round down: year -1
    // gives era -1 and yoe 399, keeping yoe within 0..399.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const qint64 yoe = y - era * 400;
    // Day of the March-based year, from 0: 1 March gives 0, and 29 February gives (153 * 11 + 2) /
    // 5 + 28 = 365.
    const qint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the era is 4, yoe 369 and doe 135080, so
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The month must already be known to lie within 1..12, as it indexes the table.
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
    // Must come before the range test: NaN compares false with both bounds and would reach the
    // cast, whose result is then undefined.
    if (!std::isfinite(d)) throwKind(value, key, "a finite number");
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        throw RangeError(QStringLiteral("Number for \"%1\" is out of range: %2").arg(key).arg(d));
    }
    // The fraction is already gone, so 2.9 gives 2 and -2.9 gives -2.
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
    // An integer out of range throws, whereas a text naming an instant out of range gives nullopt
    // below. Digits held in a string are read as a date, not as milliseconds.
    if (isInteger(value)) return checkedInstant(integerValue(value, key), key);
    // A floating-point number's text is never a date; a QDateTime's text is ISO.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) return std::nullopt;
    return parseIsoInstant(value.toString());
}

namespace {

// A cursor over the text of a time; ASCII digits only.
struct IsoCursor {
    // The cursor points into the caller's text without owning it, so that text must outlive the
    // parse. Copying it is cheap, and the parser uses copies to try an optional part and give it
    // up without moving the original.
    const QChar* p;
    qsizetype n;
    qsizetype i = 0;

    bool at(char c) const { return i < n && p[i] == QLatin1Char(c); }
    bool take(char c) {
        if (!at(c)) return false;
        ++i;
        return true;
    }
    bool digitAt(qsizetype k) const { return k < n && p[k] >= QLatin1Char('0') && p[k] <= QLatin1Char('9'); }
    // Exactly two digits, or nothing taken.
    std::optional<int> twoDigits() {
        if (!digitAt(i) || !digitAt(i + 1)) return std::nullopt;
        const int v = (p[i].unicode() - '0') * 10 + (p[i + 1].unicode() - '0');
        i += 2;
        return v;
    }
};

struct IsoFields {
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    bool zoned = false;
    int offsetMinutes = 0;
};

// Everything after the year: "-?MM-?DD", then optionally a "T" or blank, the time of day
// (hours, minutes, seconds, each further part optional, colons optional), a fraction of
// the seconds after "." or ",", and "Z" or an offset (+hh, +hhmm, +hh:mm), each optionally
// after a blank. The whole text must be used.
bool readAfterYear(IsoCursor c, IsoFields& f) {
    c.take('-');
    const auto month = c.twoDigits();
    if (!month) return false;
    c.take('-');
    const auto day = c.twoDigits();
    if (!day) return false;
    f.month = *month;
    f.day = *day;
    if (c.i == c.n) return true;
    if (!c.take('T') && !c.take(' ')) return false;
    const auto hour = c.twoDigits();
    if (!hour) return false;
    f.hour = *hour;
    {
        // A trial copy: c moves on only if two digits follow the optional colon. In "10+02" the
        // hour thus stands alone and "+02" is left for the offset, while the colon in "10:" stays
        // unread and makes the text fail below.
        IsoCursor m = c;
        m.take(':');
        if (const auto minute = m.twoDigits()) {
            c = m;
            f.minute = *minute;
            IsoCursor s = c;
            s.take(':');
            if (const auto second = s.twoDigits()) {
                c = s;
                f.second = *second;
                // A separator without a digit after it is not taken, so "10:20:30." is rejected as
                // having text left over.
                if ((c.at('.') || c.at(',')) && c.digitAt(c.i + 1)) {
                    ++c.i;
                    int digits = 0;
                    while (c.digitAt(c.i)) {
                        // Digits beyond milliseconds are dropped: rounding toward minus infinity.
                        if (digits < 3) f.millis = f.millis * 10 + (c.p[c.i].unicode() - '0');
                        ++digits;
                        ++c.i;
                    }
                    // Pads a short fraction to milliseconds: ".5" is read as 5 with one digit,
                    // then becomes 50 and 500.
                    for (; digits < 3; ++digits) f.millis *= 10;
                }
            }
        }
    }
    if (c.i == c.n) return true;
    IsoCursor z = c;
    z.take(' ');
    if (z.take('Z') || z.take('z')) {
        f.zoned = true;
        return z.i == z.n;
    }
    // The sign has to be noted before take moves past it.
    const bool minus = z.at('-');
    if (!z.take('+') && !z.take('-')) return false;
    const auto offHours = z.twoDigits();
    if (!offHours) return false;
    int offMinutes = 0;
    if (z.i < z.n) {
        z.take(':');
        const auto m = z.twoDigits();
        if (!m) return false;
        offMinutes = *m;
    }
    if (z.i != z.n || *offHours > 23 || offMinutes > 59) return false;
    f.zoned = true;
    // The sign applies to hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
    f.offsetMinutes = (*offHours * 60 + offMinutes) * (minus ? -1 : 1);
    return true;
}

}  // namespace

std::optional<qint64> parseIsoInstant(const QString& input) { return parseIsoInstant(QStringView(input)); }

std::optional<qint64> parseIsoInstant(QStringView input) {
    // Hand-written rather than a regular expression: it runs on worker threads and for every
    // time cell of large files.
    IsoCursor c{input.data(), input.size()};
    // Remembered here because the next line consumes the sign.
    const bool negative = c.at('-');
    if (!c.take('+')) c.take('-');
    qsizetype run = 0;
    while (c.digitAt(c.i + run)) ++run;
    // The year has 4 to 6 digits; without separators the longest year that leaves a valid
    // rest wins, as a greedy pattern would take it.
    for (qsizetype yearDigits = std::min<qsizetype>(run, 6); yearDigits >= 4; --yearDigits) {
        // Fresh fields for each attempt, as a failed one may have filled some of them.
        IsoFields f;
        IsoCursor rest = c;
        rest.i += yearDigits;
        // For "20240115", six year digits leave "15" and five leave "115", both too short for
        // month and day; four leave "0115", which fits. c itself stays at the start of the year
        // for the loop below.
        if (!readAfterYear(rest, f)) continue;
        qint64 year = 0;
        for (qsizetype k = 0; k < yearDigits; ++k) year = year * 10 + (c.p[c.i + k].unicode() - '0');
        if (negative) year = -year;
        // Once the shape fits, a bad field ends the parse instead of trying a shorter year. The
        // month tests come first so that daysInMonth is never called with a month outside its
        // table.
        if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysInMonth(year, f.month)) return std::nullopt;
        if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
        qint64 ms = 0;
        if (!f.zoned) {
            // No offset: a local wall-clock time. QDate has no year 0, so shift years before 1.
            const QDate date(static_cast<int>(year <= 0 ? year - 1 : year), f.month, f.day);
            // The result depends on the time zone of the machine, unlike a text with "Z" or an
            // offset.
            const QDateTime local(date, QTime(f.hour, f.minute, f.second, f.millis));
            if (!local.isValid()) return std::nullopt;
            ms = local.toMSecsSinceEpoch();
        } else {
            // The offset is subtracted because local time east of UTC runs ahead:
            // 1970-01-01T02:00+01:00 is 120 - 60 = 60 minutes, or 3,600,000 ms.
            ms = ((daysFromCivil(year, f.month, f.day) * 24 + f.hour) * 60 + f.minute - f.offsetMinutes) * 60'000 +
                 f.second * 1000 + f.millis;
        }
        // Six-digit years reach about 3.2e16 ms, which fits a qint64 but exceeds the limit for
        // instants, so the test can wait until the sum is complete.
        if (ms > kMaxInstantMs || ms < -kMaxInstantMs) return std::nullopt;
        return ms;
    }
    return std::nullopt;
}

}  // namespace RecordValues
