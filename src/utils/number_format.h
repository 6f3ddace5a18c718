#pragma once

#include <QString>

class QJsonValue;

namespace NumberFormat {

enum class Notation {
    // Exponent form outside 1e-6 .. 1e21: 1e21 -> "1e+21", 1e-7 -> "1e-7".
    automatic,
    // Always plain digits: 1e21 -> "1000000000000000000000.0".
    plain,
};

// The shortest decimal text that reads back as the same value, with a digit after the point
// when written without an exponent: 2.0 -> "2.0", 0.9 -> "0.9".
QString shortestDouble(double value, Notation notation = Notation::automatic);
// The same for a float, shortest as a float (0.1f -> "0.1").
QString shortestFloat(float value, Notation notation = Notation::automatic);

// The text form of a JSON value: a text as it is, true/false, integers without a fraction,
// other numbers shortest, arrays and objects as compact JSON, null (and undefined) "null".
QString jsonValueText(const QJsonValue& value);

}  // namespace NumberFormat
