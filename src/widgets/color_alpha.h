#pragma once

#include <QColor>

// The colour with its opacity set to `alpha` (0 to 1).
inline QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

// The colour with its own opacity scaled by `factor`.
inline QColor scaledAlpha(QColor color, qreal factor) {
    color.setAlphaF(float(color.alphaF() * factor));
    return color;
}
