#include "utils/number_format.h"

#include <charconv>
#include <cmath>

namespace NumberFormat {

QString shortestDouble(double value) {
    if (std::isnan(value)) return QStringLiteral("NaN");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    char buffer[64];
    const double magnitude = std::fabs(value);
    std::to_chars_result result{};
    // Plain notation between 1e-6 and 1e21, exponent notation outside.
    if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    } else {
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    }
    QString text = QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
    const qsizetype e = text.indexOf(QLatin1Char('e'));
    if (e >= 0) {
        // "1e+21" and "1e-7", without padding zeros in the exponent.
        QString mantissa = text.left(e);
        QString exponent = text.mid(e + 1);
        QChar sign = QLatin1Char('+');
        if (exponent.startsWith(QLatin1Char('-')) || exponent.startsWith(QLatin1Char('+'))) {
            sign = exponent.at(0);
            exponent.remove(0, 1);
        }
        while (exponent.size() > 1 && exponent.startsWith(QLatin1Char('0'))) exponent.remove(0, 1);
        return mantissa + QLatin1Char('e') + sign + exponent;
    }
    if (!text.contains(QLatin1Char('.'))) text += QStringLiteral(".0");
    if (text == QStringLiteral("-0.0")) return QStringLiteral("-0.0");
    return text;
}

}  // namespace NumberFormat
