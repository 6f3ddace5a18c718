/*
 * Turns numbers and JSON values into text that does not depend on the locale. Both number
 * functions share one template, so a float is shortened at its own precision and not as the double
 * it would widen to. std::to_chars finds the digits, and the code after it only adjusts the
 * exponent or adds a fraction.
 */
#include "utils/number_format.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <array>
#include <charconv>
#include <cmath>

namespace NumberFormat {

namespace {

template <typename T>
QString shortest(T value, Notation notation) {
    if (std::isnan(value)) return QStringLiteral("NaN");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    // Fixed notation needs at most 1 + 309 integer digits or 1 + 325 fraction digits.
    std::array<char, 400> buffer;
    const T magnitude = std::fabs(value);
    // Zero is named because it lies below the lower bound. That bound is inclusive and the upper
    // one exclusive: 1e-6 gives "0.000001", 1e21 gives "1e+21".
    const bool plain = notation == Notation::plain || magnitude == 0 || (magnitude >= T(1e-6) && magnitude < T(1e21));
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      plain ? std::chars_format::fixed : std::chars_format::scientific);
    QString text = QString::fromLatin1(buffer.data(), static_cast<qsizetype>(result.ptr - buffer.data()));
    const qsizetype e = text.indexOf(QLatin1Char('e'));
    if (e >= 0) {
        // "1e+21" and "1e-7", without padding zeros in the exponent.
        QString exponent = text.mid(e + 1);
        // std::to_chars writes at least two exponent digits: 1e-7 arrives as "1e-07", the sign is
        // taken off, "07" shrinks to "7" and the parts are joined again.
        QChar sign = QLatin1Char('+');
        if (exponent.startsWith(QLatin1Char('-')) || exponent.startsWith(QLatin1Char('+'))) {
            sign = exponent.at(0);
            exponent.remove(0, 1);
        }
        while (exponent.size() > 1 && exponent.startsWith(QLatin1Char('0'))) exponent.remove(0, 1);
        return text.left(e) + QLatin1Char('e') + sign + exponent;
    }
    // Fixed notation writes 2.0 as "2", which becomes "2.0" here.
    if (!text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
    return text;
}

}  // namespace

QString shortestDouble(double value, Notation notation) { return shortest(value, notation); }

QString shortestFloat(float value, Notation notation) { return shortest(value, notation); }

QString jsonValueText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Double: {
            // Up to 2^53 a double holds every integer exactly and the cast fits: 3.0 gives "3",
            // while 1e17 goes on to shortestDouble and gives "100000000000000000.0".
            const double d = value.toDouble();
            // Integers (versions, timestamps) keep their digits without a fraction.
            if (std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) return QString::number(static_cast<qint64>(d));
            return shortestDouble(d);
        }
        case QJsonValue::Array:
            return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        case QJsonValue::Object:
            return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        default:
            return QStringLiteral("null");
    }
}

}  // namespace NumberFormat
