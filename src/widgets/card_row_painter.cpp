/*
 * Places and draws a card as one list row. The layout step turns the row's rectangle and font into
 * a box for each part, and both painting and the lookup of cut text run it anew, so the two agree
 * only when given the same rectangle, row and font. No geometry is kept between calls; the look is
 * the only state, and it is just read here. Space is given out from the right: symbols first, then
 * chips, and the two text lines get what remains.
 */
#include "widgets/card_row_painter.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/color_alpha.h"

namespace {

constexpr int kCheckSize = 18;
// Inside a chip, before and after its text.
constexpr int kChipPadding = 6;
// Between a chip's letter and its text.
constexpr int kLetterGap = 2;
// The narrowest a yielding chip gets.
constexpr int kYieldedChipWidth = 24;

}  // namespace

// Works on a copy of the list's font, so its family and other settings carry over. Qt needs a
// pixel size above 0.
QFont CardRowPainter::FontStyle::on(const QFont& base) const {
    QFont font = base;
    font.setPixelSize(pixelSize);
    if (weight) font.setWeight(*weight);
    return font;
}

// The chip ending at `right`, vertically centred on `middle`.
QRect CardRowPainter::chipBefore(int right, int middle, const Chip& chip, const QFont& font) const {
    const QFontMetrics metrics(m_look.chip.on(font));
    // A text 30 wide makes a chip of 42, or 51 with a letter when the letter font's 'S' is 7 wide
    // (42 + 7 + 2).
    int width = kChipPadding + metrics.horizontalAdvance(chip.text) + kChipPadding;
    // The letter's room is an 'S' wide whichever letter it is.
    if (!chip.letter.isEmpty()) {
        width += QFontMetrics(m_look.chipLetter.on(font)).horizontalAdvance(QLatin1Char('S')) + kLetterGap;
    }
    const int height = metrics.height() + 4;
    return QRect(right - width, middle - height / 2, width, height);
}

CardRowPainter::Geometry CardRowPainter::layout(const QRect& rect, const Row& row, const QFont& font) const {
    Geometry g;
    g.card = rect.adjusted(0, 0, 0, -m_look.rowGap);
    const int middle = g.card.center().y();
    // QRect::right() is the last pixel inside, so the + 1 makes `right` an exclusive edge: a card
    // 300 wide from x = 0 with a padding of 12 gives 288, and a box of width w then starts at
    // right - w.
    int right = g.card.right() + 1 - m_look.padding;
    const int hit = m_look.iconHit;
    if (row.actions) {
        g.remove = QRect(right - hit, middle - hit / 2, hit, hit);
        g.edit = QRect(g.remove.left() - m_look.gap - hit, middle - hit / 2, hit, hit);
        right = g.edit.left() - m_look.actionsGap;
    }
    g.chips.resize(row.chips.size());
    // Last to first, since a chip's place depends on the left edge of the one after it. The list
    // is sized beforehand so that its indexes match those of row.chips.
    for (qsizetype i = row.chips.size() - 1; i >= 0; --i) {
        QRect& chip = g.chips[i];
        chip = chipBefore(right, middle, row.chips.at(i), font);
        if (row.chips.at(i).yields) {
            const int minLeft = g.card.left() + g.card.width() / 3;
            // setLeft keeps the right edge, so the chip shrinks from the left. In a card 300 wide
            // from 0, minLeft is 100: a chip over 60 to 159 then starts at 100, while one ending
            // at 110 starts at 86, reaching into the first third to keep its minimum.
            if (chip.left() < minLeft) chip.setLeft(std::min(minLeft, chip.right() - kYieldedChipWidth));
        }
        right = chip.left() - m_look.gap;
    }
    if (!g.chips.isEmpty()) right = g.chips.first().left() - 2 * m_look.gap;

    int left = g.card.left() + m_look.padding;
    if (row.checkBox) {
        g.check = QRect(left, middle - kCheckSize / 2, kCheckSize, kCheckSize);
        left = g.check.right() + 1 + m_look.padding;
    }
    const int frontHeight = QFontMetrics(m_look.front.on(font)).height();
    const int backHeight = QFontMetrics(m_look.back.on(font)).height();
    const int top = middle - (frontHeight + 2 + backHeight) / 2;
    // A row too narrow for its chips and symbols gets text boxes of width 0 instead of negative
    // ones.
    const int width = std::max(0, right - left);
    g.front = QRect(left, top, width, frontHeight);
    g.back = QRect(left, top + frontHeight + 2, width, backHeight);
    return g;
}

void CardRowPainter::paint(QPainter* painter, const QRect& rect, const Row& row, const QFont& font) const {
    const ColorRoles& roles = AppTheme::current();
    const Geometry g = layout(rect, row, font);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(g.card), m_look.radius, m_look.radius);
    painter->fillPath(card, m_look.fill);
    // Goes over the fill and under everything else. It depends on `checked` alone, not on whether
    // the check box is shown.
    if (row.checked) painter->fillPath(card, scaledAlpha(roles.primaryContainer, m_look.checkedTint));

    if (row.checkBox) paintCheckBox(painter, g.check, row.checked);

    const QFont front = m_look.front.on(font);
    painter->setFont(front);
    painter->setPen(roles.onSurface);
    painter->drawText(g.front, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      QFontMetrics(front).elidedText(row.front, Qt::ElideRight, g.front.width()));
    const QFont back = m_look.back.on(font);
    painter->setFont(back);
    painter->setPen(m_look.backColor);
    painter->drawText(g.back, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      QFontMetrics(back).elidedText(row.back, Qt::ElideRight, g.back.width()));

    for (qsizetype i = 0; i < row.chips.size(); ++i) paintChip(painter, g.chips.at(i), row.chips.at(i), font);

    if (row.actions) {
        const int size = m_look.iconSize;
        const qreal dpr = painter->device()->devicePixelRatioF();
        // QRect::center() rounds down for even sizes, hence the + 1: in a hit square 40 wide from
        // 0 the centre is 19, and a symbol of 20 covers 10 to 29, leaving 10 free on both sides.
        const auto centred = [size](const QRect& hit) {
            return QRect(hit.center().x() - size / 2 + 1, hit.center().y() - size / 2 + 1, size, size);
        };
        painter->drawPixmap(centred(g.edit),
                            AppIcons::pixmap(QStringLiteral("pencil"), roles.primary, size, dpr));
        painter->drawPixmap(centred(g.remove),
                            AppIcons::pixmap(QStringLiteral("trash-2"), roles.error, size, dpr));
    }
    painter->restore();
}

void CardRowPainter::paintChip(QPainter* painter, const QRect& rect, const Chip& chip,
                               const QFont& font) const {
    QPainterPath path;
    // A hairline on the box's edge would be cut in half.
    const qreal inset = chip.outline.isValid() ? 0.25 : 0;
    path.addRoundedRect(QRectF(rect).adjusted(inset, inset, -inset, -inset), 4, 4);
    painter->fillPath(path, chip.fill);
    if (chip.outline.isValid()) {
        painter->setPen(QPen(chip.outline, 0.5));
        painter->drawPath(path);
    }
    // Set after the outline is drawn, whose pen would otherwise colour the text.
    painter->setPen(chip.color);
    const QFont textFont = m_look.chip.on(font);
    if (chip.letter.isEmpty()) {
        painter->setFont(textFont);
        // The chip was sized from the whole-pixel advance, which can fall short of the exact
        // width elidedText measures: cut only a chip that was narrowed.
        const QFontMetrics metrics(textFont);
        const int room = rect.width() - 2 * kChipPadding;
        const QString text = chip.yields && metrics.horizontalAdvance(chip.text) > room
                                 ? metrics.elidedText(chip.text, Qt::ElideRight, room)
                                 : chip.text;
        painter->drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, text);
        return;
    }
    const QFont letterFont = m_look.chipLetter.on(font);
    // Measured from the letter itself, so the text follows it at kLetterGap; chipBefore reserved
    // the width of an 'S' instead.
    const int letterWidth = QFontMetrics(letterFont).horizontalAdvance(chip.letter);
    QRect letterRect = rect.adjusted(kChipPadding, 0, 0, 0);
    letterRect.setWidth(letterWidth);
    painter->setFont(letterFont);
    painter->drawText(letterRect, Qt::AlignLeft | Qt::AlignVCenter, chip.letter);
    painter->setFont(textFont);
    painter->drawText(rect.adjusted(kChipPadding + letterWidth + kLetterGap, 0, 0, 0),
                      Qt::AlignLeft | Qt::AlignVCenter, chip.text);
}

void CardRowPainter::paintCheckBox(QPainter* painter, const QRect& rect, bool checked) {
    const ColorRoles& roles = AppTheme::current();
    QPainterPath box;
    // The path lies 1 inside `rect`, so the 2 wide stroke of the empty box reaches just to its
    // edge. The check symbol takes the same inset: 16 in a box of 18.
    box.addRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 3, 3);
    if (checked) {
        painter->fillPath(box, roles.primary);
        painter->drawPixmap(rect.adjusted(1, 1, -1, -1),
                            AppIcons::pixmap(QStringLiteral("check"), roles.onPrimary, rect.width() - 2,
                                             painter->device()->devicePixelRatioF()));
    } else {
        painter->setPen(QPen(roles.onSurfaceVariant, 2));
        painter->drawPath(box);
    }
}

QString CardRowPainter::cutTextAt(const QRect& rect, const Row& row, const QFont& font,
                                  const QPoint& pos) const {
    // A position on a chip, on a symbol or in the 2 pixels between the text lines matches neither
    // box and gives an empty string.
    const Geometry g = layout(rect, row, font);
    const auto cut = [](const QString& text, const QFont& textFont, int width) {
        return QFontMetrics(textFont).horizontalAdvance(text) > width ? text : QString();
    };
    if (g.front.contains(pos)) return cut(row.front, m_look.front.on(font), g.front.width());
    if (g.back.contains(pos)) return cut(row.back, m_look.back.on(font), g.back.width());
    return {};
}
