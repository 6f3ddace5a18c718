#pragma once

#include <QString>

#include "utils/errors.h"

// The longest side a card may have, in bytes of UTF-8: every path that writes card text
// (the local API, the editors, imports) refuses more, so no stored card can stall the
// window when it is searched, listed or shown.
inline constexpr qsizetype kMaxCardSideBytes = 1024 * 1024;

inline bool cardSideTooLong(const QString& text) {
    // Up to three UTF-8 bytes per UTF-16 unit; count exactly only near the limit.
    if (text.size() * 3 <= kMaxCardSideBytes) return false;
    return text.toUtf8().size() > kMaxCardSideBytes;
}

// Throws an ArgumentError naming the side and the limit.
inline void checkCardSide(const QString& side, const QString& text) {
    if (cardSideTooLong(text)) throw ArgumentError(side + QStringLiteral(" is longer than the limit of 1 MiB of text"));
}
