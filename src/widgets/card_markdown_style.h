#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

#include <array>

// The colours and sizes the card view draws with. Built from a palette for now; the
// application theme fills it from its colour roles.
struct CardMarkdownStyle {
    QFont font;                 // base style of everything (the theme's large body text)
    QColor text;                // on-surface
    QColor link;                // primary: links outside paragraphs and headings
    QColor divider;             // table borders
    QColor codeBackground;      // highest surface container: code blocks
    QColor mathError = QColor(0xFF, 0x98, 0x00);   // orange: a formula that cannot be typeset
    QColor buildError = QColor(0xF4, 0x43, 0x36);  // red: anything else that failed
    qreal errorPixelSize = 12;
    // h1 to h5; h6 keeps the base size.
    std::array<qreal, 5> headingPixelSizes{28, 24, 22, 16, 14};

    static CardMarkdownStyle fromPalette(const QPalette& palette, QFont base = QFont()) {
        CardMarkdownStyle style;
        base.setPixelSize(16);
        style.font = base;
        style.text = palette.color(QPalette::WindowText);
        style.link = palette.color(QPalette::Link);
        const QColor window = palette.color(QPalette::Window);
        auto mix = [](const QColor& a, const QColor& b, qreal t) {
            return QColor::fromRgbF(a.redF() * (1 - t) + b.redF() * t, a.greenF() * (1 - t) + b.greenF() * t,
                                    a.blueF() * (1 - t) + b.blueF() * t);
        };
        style.divider = mix(window, style.text, 0.2);
        style.codeBackground = mix(window, style.text, 0.08);
        return style;
    }

    qreal basePixelSize() const {
        return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
    }
};
