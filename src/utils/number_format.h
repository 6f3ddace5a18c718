#pragma once

#include <QString>

namespace NumberFormat {

// The shortest decimal text that reads back as the same double, always with a digit after
// the point when it is written without an exponent: 2.0 -> "2.0", 0.9 -> "0.9", 1e21 -> "1e+21".
QString shortestDouble(double value);

}  // namespace NumberFormat
