#pragma once

#include <QColor>
#include <QFont>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>

#include <optional>

class QPainter;

// Lays out and paints one card as a list row: a rounded card (tinted when checked), a check
// box in select mode, the front over the back on one line each, a run of chips and the edit
// and delete symbols at the end. Every list of cards paints its rows with it; the lists
// differ only in their Look.
class CardRowPainter {
public:
    // A font of the list's own font at another pixel size; no weight keeps the list's.
    struct FontStyle {
        int pixelSize = 0;
        std::optional<QFont::Weight> weight;

        QFont on(const QFont& base) const;
    };

    struct Look {
        int padding = 0;
        // Between the two symbols and between two chips.
        int gap = 0;
        // Between the last chip and the edit symbol.
        int actionsGap = 0;
        int iconSize = 0;
        // The square around a symbol that takes its taps.
        int iconHit = 0;
        // Left free below each card.
        int rowGap = 0;
        qreal radius = 0;
        QColor fill;
        // The opacity of the primary container over a checked card.
        qreal checkedTint = 0;
        FontStyle front, back, chip, chipLetter;
        QColor backColor;
    };

    struct Chip {
        QString text;
        // Drawn small before the text in the letter font; none when empty.
        QString letter;
        QColor color, fill;
        // A hairline border, the chip then drawn just inside its box; none when invalid.
        QColor outline;
        // Narrows, its text cut, so that the sides keep a third of the row.
        bool yields = false;
    };

    struct Row {
        QString front, back;
        // Left to right.
        QList<Chip> chips;
        bool checkBox = false;
        bool checked = false;
        // The edit and delete symbols.
        bool actions = true;
    };

    // Where the parts of a row go; empty for a part the row does not show. `chips` follow
    // the row's chips.
    struct Geometry {
        QRect card, check, front, back, edit, remove;
        QList<QRect> chips;
    };

    explicit CardRowPainter(Look look) : m_look(std::move(look)) {}

    Geometry layout(const QRect& rect, const Row& row, const QFont& font) const;
    void paint(QPainter* painter, const QRect& rect, const Row& row, const QFont& font) const;
    // The full front or back under `pos` when it is cut, empty otherwise.
    QString cutTextAt(const QRect& rect, const Row& row, const QFont& font, const QPoint& pos) const;

private:
    QRect chipBefore(int right, int middle, const Chip& chip, const QFont& font) const;
    void paintChip(QPainter* painter, const QRect& rect, const Chip& chip, const QFont& font) const;
    static void paintCheckBox(QPainter* painter, const QRect& rect, bool checked);

    Look m_look;
};
