/*
 * Paints three labelled figures side by side without child widgets. New content is stored and a
 * repaint requested; painting then derives the whole layout from the current size and the font
 * metrics, so no positions are kept that could go stale. Sizes are measured at full scale and
 * fitted through the painter's transform, and the public width and scale queries use the same
 * helpers as the painting.
 */
#include "screens/statistics_summary_card.h"

#include <QFontMetricsF>
#include <QPainter>

#include "widgets/app_theme.h"

namespace {
constexpr int kLabelPx = 14;
constexpr int kFigurePx = 32;
constexpr int kSmallPx = 12;
constexpr qreal kRowGap = 2;
constexpr qreal kFigureGap = 2;  // between the figure and its small lines
constexpr qreal kSmallGap = 4;   // between the two small lines

QColor onSurfaceAt(qreal opacity) {
    QColor color = AppTheme::current().onSurface;
    color.setAlphaF(float(opacity));
    return color;
}
}  // namespace

StatSummaryCard::StatSummaryCard(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statSummaryCard"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void StatSummaryCard::setContent(const QStringList& labels, const QList<StatFigure>& figures,
                                 const QColor& accent) {
    // Unchanged content returns before the repaint, so callers may pass the same values
    // repeatedly.
    if (labels == m_labels && figures == m_figures && accent == m_accent) return;
    m_labels = labels;
    m_figures = figures;
    m_accent = accent;
    update();
}

QFont StatSummaryCard::labelFont() const {
    QFont f = font();
    f.setPixelSize(kLabelPx);
    f.setWeight(QFont::Medium);
    return f;
}

QFont StatSummaryCard::figureFont() const {
    QFont f = font();
    f.setPixelSize(kFigurePx);
    f.setWeight(QFont::Bold);
    return f;
}

QFont StatSummaryCard::smallFont() const {
    QFont f = font();
    f.setPixelSize(kSmallPx);
    return f;
}

qreal StatSummaryCard::columnWidth() const {
    // Two dividers of 8 pixels come off before the split: a width of 316 gives (316 - 16) / 3 =
    // 100 per column. A card narrower than its dividers yields 0, not a negative width.
    return qMax<qreal>(0, (width() - (kColumns - 1) * kDividerWidth) / qreal(kColumns));
}

qreal StatSummaryCard::naturalFigureWidth(int column) const {
    // A column without a figure measures 0, which figureScale() then turns into a scale of 1.
    if (column < 0 || column >= m_figures.size()) return 0;
    const StatFigure& f = m_figures[column];
    const QFontMetricsF small(smallFont());
    // The small lines are stacked, so only the wider one counts. If both are empty, the gap beside
    // the figure is dropped as well.
    const qreal smallWidth =
        qMax(small.horizontalAdvance(f.firstLine), small.horizontalAdvance(f.secondLine));
    return QFontMetricsF(figureFont()).horizontalAdvance(f.figure) +
           (smallWidth > 0 ? kFigureGap + smallWidth : 0);
}

qreal StatSummaryCard::figureScale(int column) const {
    const qreal natural = naturalFigureWidth(column);
    // A group 125 wide in a column of 100 is drawn at 0.8; one that is 80 wide stays at 1.
    return natural > columnWidth() && natural > 0 ? columnWidth() / natural : 1.0;
}

qreal StatSummaryCard::drawnFigureWidth(int column) const {
    return naturalFigureWidth(column) * figureScale(column);
}

void StatSummaryCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QFontMetricsF labelMetrics(labelFont()), figureMetrics(figureFont()), smallMetrics(smallFont());
    const qreal labelHeight = labelMetrics.ascent() + labelMetrics.descent();
    const qreal figureHeight = figureMetrics.ascent() + figureMetrics.descent();
    // Centres the label row and the values row as one block. All columns share these heights, so
    // their baselines line up even where a figure has been shrunk.
    const qreal top = (height() - labelHeight - kRowGap - figureHeight) / 2;
    const qreal valuesTop = top + labelHeight + kRowGap;
    const qreal column = columnWidth();

    for (int c = 0; c < kColumns; ++c) {
        // With columns of 100 the left edges are 0, 108 and 216, and the first divider falls at
        // 104.
        const qreal left = c * (column + kDividerWidth);
        if (c > 0) {
            // The divider: a 1-pixel line in the middle of its 8-pixel gap, in each row.
            const qreal x = left - kDividerWidth / 2.0;
            painter.setPen(QPen(QColor(0, 0, 0, 34), 1));
            painter.drawLine(QPointF(x, top), QPointF(x, top + labelHeight));
            painter.drawLine(QPointF(x, valuesTop), QPointF(x, valuesTop + figureHeight));
        }
        if (c < m_labels.size()) {
            // A label wider than its column shrinks like the figures do.
            QFont f = labelFont();
            // The origin moves to the bottom centre of the label row before scaling, so a shrunk
            // label stays centred and keeps resting on the bottom of its row.
            const qreal natural = labelMetrics.horizontalAdvance(m_labels[c]);
            const qreal scale = natural > column && natural > 0 ? column / natural : 1.0;
            painter.save();
            painter.translate(left + column / 2, top + labelHeight);
            painter.scale(scale, scale);
            painter.setFont(f);
            painter.setPen(onSurfaceAt(0.7));
            painter.drawText(QPointF(-natural / 2, -labelMetrics.descent()), m_labels[c]);
            painter.restore();
        }
        // This test comes after the label, so a column with a label but no figure still shows the
        // label.
        if (c >= m_figures.size()) continue;
        const StatFigure& figure = m_figures[c];
        const qreal scale = figureScale(c);
        const qreal natural = naturalFigureWidth(c);
        painter.save();
        // The group sits at the bottom of the values row, centred in its column.
        painter.translate(left + column / 2, valuesTop + figureHeight);
        painter.scale(scale, scale);
        // Offsets from here on are in unscaled units; the transform shrinks the figure, the gap
        // and the small lines together.
        const qreal x0 = -natural / 2;
        const qreal figureBaseline = -figureMetrics.descent();
        painter.setFont(figureFont());
        painter.setPen(m_accent);
        painter.drawText(QPointF(x0, figureBaseline), figure.figure);
        const qreal smallX = x0 + figureMetrics.horizontalAdvance(figure.figure) + kFigureGap;
        painter.setFont(smallFont());
        painter.setPen(onSurfaceAt(0.6));
        // With a first line the small column's bottom meets the figure's bottom; alone, the
        // second line shares the figure's baseline.
        const qreal secondBaseline = figure.firstLine.isEmpty() ? figureBaseline : -smallMetrics.descent();
        if (!figure.secondLine.isEmpty())
            painter.drawText(QPointF(smallX, secondBaseline), figure.secondLine);
        // The first line is placed upwards from the second. With an ascent of 11 and a descent of
        // 3 it sits 11 + 3 + 4 = 18 higher; with no second line it takes that line's place.
        if (!figure.firstLine.isEmpty()) {
            const qreal firstBaseline =
                secondBaseline - (figure.secondLine.isEmpty()
                                      ? 0
                                      : smallMetrics.ascent() + smallMetrics.descent() + kSmallGap);
            painter.drawText(QPointF(smallX, firstBaseline), figure.firstLine);
        }
        // Undoes the shift and the scale, which would otherwise add up in the next column.
        painter.restore();
    }
}
