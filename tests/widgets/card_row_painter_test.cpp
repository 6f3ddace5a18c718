/*
 * Checks how one card row is laid out and painted, without putting a widget on screen. Two helpers
 * build the Look and the chips. The first two tests call layout() and compare the rectangles it
 * returns, and the last one paints into images and compares their pixels. The application's font
 * is passed in each time, so the checks are written as relations between parts and not as fixed
 * text widths.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "widgets/card_row_painter.h"

namespace {

// The icon size is derived from the hit area: 30 gives an icon of 22, 28 one of 20. A hit area of
// 8 or less would leave no icon at all.
CardRowPainter::Look look(int padding, int gap, int actionsGap, int iconHit) {
    return {.padding = padding,
            .gap = gap,
            .actionsGap = actionsGap,
            .iconSize = iconHit - 8,
            .iconHit = iconHit,
            .rowGap = 4,
            .radius = 8,
            .fill = Qt::white,
            .checkedTint = 0.5,
            .front = {15, QFont::DemiBold},
            .back = {12, std::nullopt},
            .chip = {11, QFont::Medium},
            .chipLetter = {9, QFont::Bold},
            .backColor = Qt::gray};
}

// By default a chip has no letter and is firm, which means it keeps its width when the row gets
// tight.
CardRowPainter::Chip chip(const QString& text, const QString& letter = {}, bool yields = false) {
    return {.text = text,
            .letter = letter,
            .color = Qt::black,
            .fill = Qt::white,
            .outline = {},
            .yields = yields};
}

// Must stay wider than the widest row tested, 760 px. The tests on yielding need a text that
// cannot fit, both as a chip and as the front.
const QString kLongGroup =
    QStringLiteral("A group name far too long to be shown in full beside the text of its card, at any width");

// The hit areas of a row never overlap, so a tap reaches one part only.
TEST(CardRowPainterTest, PartsStayInTheCardInOrderWithoutOverlap) {
    struct Case {
        const char* name;
        CardRowPainter::Look look;
        CardRowPainter::Row row;
        int width;
    };
    const QList<CardRowPainter::Chip> figures{chip("1234.5", "S"), chip("10.0", "D")};
    // Only the first chip may yield; the two figures after it are firm, so the row has to find its
    // room by narrowing the name.
    const QList<CardRowPainter::Chip> named{chip(kLongGroup, {}, true), chip("S 1.3"), chip("D 5.0")};
    // Members a row does not name keep their defaults. The checks below read c.row and not the
    // case's name, so they follow whatever those defaults are.
    const QList<Case> cases{
        {"roomy with figures",
         look(14, 6, 12, 30),
         {.front = "Front", .back = "Back", .chips = figures},
         760},
        {"roomy selecting",
         look(14, 6, 12, 30),
         {.front = "Front", .back = "Back", .checkBox = true, .checked = true, .actions = false},
         420},
        {"compact with a group", look(12, 4, 4, 28), {.front = "Front", .back = "Back", .chips = named}, 420},
        {"compact selecting",
         look(12, 4, 4, 28),
         {.front = "Front", .back = "", .chips = named, .checkBox = true},
         760},
        {"no chips", look(12, 4, 4, 28), {.front = "Front", .back = "Back"}, 420},
    };
    const QFont font = QApplication::font();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rectangle starts away from the origin so that a layout which drops the offset is
        // caught.
        const QRect rect(10, 100, c.width, 64);
        const CardRowPainter::Geometry g = CardRowPainter(c.look).layout(rect, c.row, font);
        // The gap between rows is taken from the bottom: a row 64 high with a gap of 4 leaves a
        // card 60 high.
        EXPECT_EQ(g.card, rect.adjusted(0, 0, 0, -c.look.rowGap));
        EXPECT_EQ(g.check.isNull(), !c.row.checkBox);
        EXPECT_EQ(g.edit.isNull(), !c.row.actions);
        EXPECT_EQ(g.remove.isNull(), !c.row.actions);
        ASSERT_EQ(g.chips.size(), c.row.chips.size());
        EXPECT_EQ(g.back.left(), g.front.left());
        EXPECT_EQ(g.back.width(), g.front.width());
        // QRect::bottom() is the last row inside the rectangle, so front and back may touch but
        // not share a row.
        EXPECT_GT(g.back.top(), g.front.bottom());
        EXPECT_GT(g.front.width(), 0);

        // Filled in the expected order and not sorted, so two swapped parts fail below. The back
        // is left out because it shares the front's column.
        QList<QRect> leftToRight;
        if (c.row.checkBox) leftToRight << g.check;
        leftToRight << g.front << g.chips;
        if (c.row.actions) leftToRight << g.edit << g.remove;
        const QRect inner = g.card.adjusted(c.look.padding, 0, -c.look.padding, 0);
        const int middle = g.card.center().y();
        // Front and back are centred as one block. The halving drops a fraction, hence the
        // tolerance of one pixel.
        EXPECT_LE(std::abs((g.front.top() + g.back.bottom()) / 2 - middle), 1);
        for (qsizetype i = 0; i < leftToRight.size(); ++i) {
            const QRect& part = leftToRight.at(i);
            EXPECT_TRUE(inner.contains(part)) << i;
            // The front alone sits above the middle, as the upper half of the text block; every
            // other part is centred by itself.
            if (part != g.front) EXPECT_LE(std::abs(part.center().y() - middle), 1) << i;
            // right() is the last column inside a part, so one ending at 99 and the next starting
            // at 100 pass.
            if (i > 0) EXPECT_LT(leftToRight.at(i - 1).right(), part.left()) << i;
        }
        // The last part ends on the padding.
        EXPECT_EQ(leftToRight.last().right(), inner.right());
    }
}

// A long name narrows its chip down to a third of the card; one that may not yield takes
// the room of the text.
TEST(CardRowPainterTest, AYieldingChipLeavesTheTextAThirdOfTheCard) {
    const QFont font = QApplication::font();
    for (const int width : {420, 760}) {
        SCOPED_TRACE(width);
        const QRect rect(0, 0, width, 60);
        const CardRowPainter painter(look(12, 4, 4, 28));
        CardRowPainter::Row row{.front = kLongGroup, .back = "Back", .chips = {chip(kLongGroup, {}, true)}};
        const CardRowPainter::Geometry yielding = painter.layout(rect, row, font);
        // A third is 140 px for the 420 px row and 253 px for the 760 px row.
        EXPECT_GE(yielding.chips.first().left(), yielding.card.left() + yielding.card.width() / 3);
        EXPECT_GE(yielding.chips.first().width(), 24);
        // The text has at least that third less the padding on both sides: more than 116 px in the
        // 420 px row.
        EXPECT_GT(yielding.front.width(), yielding.card.width() / 3 - 2 * 12);

        // Only the yields flag changes here, so each difference from the first layout comes from
        // it.
        row.chips = {chip(kLongGroup)};
        const CardRowPainter::Geometry firm = painter.layout(rect, row, font);
        // Both chips end at the same right edge; the firm one grows to the left, into the text.
        EXPECT_EQ(firm.chips.first().right(), yielding.chips.first().right());
        EXPECT_GT(firm.chips.first().width(), yielding.chips.first().width());
        EXPECT_LT(firm.front.width(), yielding.front.width());
    }
}

// A yielding chip with room enough shows its whole name, as a firm one does ("Biology" once
// came out "Biolo…": the chip's width is rounded, the cut measured exactly).
TEST(CardRowPainterTest, AYieldingChipThatFitsIsNotCut) {
    const QFont font = QApplication::font();
    const CardRowPainter painter(look(12, 4, 4, 28));
    const QRect rect(0, 0, 760, 60);
    const auto render = [&](const QString& name, bool yields) {
        QImage image(rect.size(), QImage::Format_ARGB32);
        // A new QImage holds undefined pixels. Without the fill two equal paintings could still
        // compare as different.
        image.fill(Qt::white);
        QPainter p(&image);
        painter.paint(&p, rect, {.front = "Front", .back = "Back", .chips = {chip(name, {}, yields)}}, font);
        return image;
    };
    for (const char* name : {"Biology", "Grüße", "Chemistry", "日本語", "Wortschatz Kapitel 12", "i", "W"}) {
        SCOPED_TRACE(name);
        // Compares whole images: a name cut by even one letter changes pixels and fails.
        EXPECT_TRUE(render(QString::fromUtf8(name), true) == render(QString::fromUtf8(name), false));
    }
}

}  // namespace
