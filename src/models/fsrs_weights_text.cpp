/*
 * Turns a list of weights into comma-separated text and back. Reading splits at the commas and
 * tests each piece against a pattern before converting it, so a rejected piece leaves no gap and
 * later values move up one place.
 */
#include "models/fsrs_weights_text.h"

#include <QRegularExpression>
#include <QStringList>

#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "utils/number_format.h"

namespace FsrsWeightsText {

QString format(const QList<double>& weights) {
    QStringList parts;
    parts.reserve(weights.size());
    for (double w : weights) parts.append(NumberFormat::shortestDouble(w));
    return parts.join(QStringLiteral(", "));
}

std::optional<double> parseNumber(QStringView piece) {
    static const QRegularExpression decimal(QRegularExpression::anchoredPattern(
        QStringLiteral("[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?")));
    const QStringView trimmed = piece.trimmed();
    if (!decimal.match(trimmed).hasMatch()) return std::nullopt;
    // The C locale's decimal point whatever the user's locale; overflow gives an infinity,
    // underflow zero, as IEEE rounding would.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // The pattern admits only ASCII characters, so the conversion to Latin-1 loses nothing, and
    // strtod_l consumes the whole piece without an end pointer to check.
    const QByteArray latin = trimmed.toLatin1();
    return strtod_l(latin.constData(), nullptr, cLocale);
}

QList<double> parse(const QString& text) {
    QList<double> values;
    for (const QStringView piece : QStringView(text).split(QLatin1Char(','))) {
        if (const auto value = parseNumber(piece)) values.append(*value);
    }
    return values;
}

}  // namespace FsrsWeightsText
