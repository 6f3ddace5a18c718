#pragma once

#include <QColor>
#include <QFont>

#include <array>

#include "widgets/app_theme.h"

// The colours and sizes the card view draws with.
struct CardMarkdownStyle {
    QFont font;                 // base style of everything (the theme's large body text)
    QColor text;                // on-surface
    QColor link;                // primary: links outside paragraphs and headings
    QColor divider;             // table borders
    QColor codeBackground;      // highest surface container: code blocks
    QColor scrollThumb;         // outline: the sideways scroll bar of code blocks
    QColor mathError = QColor(0xFF, 0x98, 0x00);   // orange: a formula that cannot be typeset
    QColor buildError = QColor(0xF4, 0x43, 0x36);  // red: anything else that failed
    qreal errorPixelSize = 12;
    // h1 to h5; h6 keeps the base size.
    std::array<qreal, 5> headingPixelSizes{28, 24, 22, 16, 14};

    // From the theme's roles: text on surface, links in primary, code on the highest surface.
    static CardMarkdownStyle fromTheme(const ColorRoles& roles, QFont base = QFont()) {
        CardMarkdownStyle style;
        base.setPixelSize(16);
        style.font = base;
        style.text = roles.onSurface;
        style.link = roles.primary;
        // The outline variant all but vanishes on the dark card fills.
        style.divider = roles.dark ? roles.outline : roles.divider();
        style.scrollThumb = roles.outline;
        style.codeBackground = roles.surfaceContainerHighest;
        return style;
    }

    qreal basePixelSize() const {
        return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
    }
};
