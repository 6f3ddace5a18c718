#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

// The text form of the FSRS weights that the user copies and pastes.
namespace FsrsWeightsText {

// Each weight in its shortest form that reads back as the same double ("2.0" for a whole
// number), joined with ", ".
QString format(const QList<double>& weights);

// The pieces between commas that read as a decimal number (optional sign, digits with an
// optional fraction, optional exponent), in order; blanks around a piece are dropped and
// every other piece is skipped ("nan", "inf", "0x1p3", an empty piece). A number too large
// for a double reads as an infinity.
QList<double> parse(const QString& text);

// One piece read as such a number, or nothing.
std::optional<double> parseNumber(QStringView piece);

}  // namespace FsrsWeightsText
