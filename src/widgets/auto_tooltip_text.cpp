/*
 * Draws plain text in a limited number of lines and offers the full text as a tooltip when some
 * was cut. layoutFor() does all the breaking and eliding; painting, isCut() and the hover code go
 * through it with the current width, so what is drawn and what is reported agree. Its result is
 * not cached, so a change of text, font or width leaves nothing stale. Entering the widget starts
 * a timer if the text is cut, leaving or pressing cancels it, and the cut is checked again when it
 * fires.
 */
#include "widgets/auto_tooltip_text.h"
#include "widgets/tooltip_overlay.h"

#include <QEnterEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QTextOption>

#include <cmath>

#include "utils/timers.h"

// The text is escaped and then wrapped in markup of our own, so "a<b" becomes "a&lt;b" and shows
// as typed, while pre-wrap keeps its line breaks and runs of spaces. An empty text stays empty,
// without the markup that would make it look like a tooltip.
QString plainToolTip(const QString& text) {
    if (text.isEmpty()) return {};
    return QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(text.toHtmlEscaped());
}

AutoTooltipText::AutoTooltipText(const QString& text, int maxLines, QWidget* parent)
    : QWidget(parent), m_text(text), m_maxLines(std::max(1, maxLines)) {
    // The height is held at sizeHint(), so setters that can alter it call updateGeometry().
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void AutoTooltipText::setText(const QString& text) {
    if (text == m_text) return;
    m_text = text;
    updateGeometry();
    update();
}

void AutoTooltipText::setMaxLines(int maxLines) {
    m_maxLines = std::max(1, maxLines);
    updateGeometry();
    update();
}

AutoTooltipText::Layout AutoTooltipText::layoutFor(int width) const {
    Layout result;
    const QFontMetrics metrics = fontMetrics();
    // Without a width there is nothing to fit into: the whole text comes back as one line and
    // counts as not cut.
    if (m_maxLines == 1 || width <= 0) {
        QString line = m_text;
        line.replace(QLatin1Char('\n'), QChar::LineSeparator);
        result.cut = width > 0 && metrics.horizontalAdvance(line) > width;
        result.lines << (width > 0 ? metrics.elidedText(line, Qt::ElideRight, width) : line);
        return result;
    }
    QString text = m_text;
    // QTextLayout starts a new line at a line separator but not at '\n'. The swap is one character
    // for one, so positions stay the same.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<QPair<int, int>> ranges;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // Only ranges are kept at first, since whether the text is cut is known only once all its
        // lines are counted. With m_maxLines 2 and five ranges, the first line shows its own range
        // and the second starts at its range and takes in all the rest.
        ranges.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    result.cut = ranges.size() > m_maxLines;
    for (int i = 0; i < std::min<qsizetype>(m_maxLines, ranges.size()); ++i) {
        const bool last = i == m_maxLines - 1 && result.cut;
        QString line = last ? text.mid(ranges[i].first) : text.mid(ranges[i].first, ranges[i].second);
        // A separator left in would break the line again when it is painted.
        line.remove(QChar::LineSeparator);
        // With the breaks removed, the rest may fit the width, and elidedText() would then add no
        // ellipsis; the one appended here still marks the cut.
        if (last) {
            // The last shown line carries the rest of the text up to the ellipsis.
            line = metrics.elidedText(line + QStringLiteral("\u2026"), Qt::ElideRight, width);
        }
        // Drops the space at which a line wrapped, which would shift centred or right-aligned
        // text.
        result.lines << line.trimmed();
    }
    return result;
}

bool AutoTooltipText::isCut() const { return layoutFor(width()).cut; }

QStringList AutoTooltipText::shownLines() const { return layoutFor(width()).lines; }

QSize AutoTooltipText::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    // Counts written lines, not wrapped ones, as the width is not known here: "a\nb\nc" with
    // m_maxLines 2 gives min(2, 3) = 2.
    const int lines = std::max<qsizetype>(1, std::min<qsizetype>(m_maxLines, m_text.count(QLatin1Char('\n')) + 1));
    // Rounded up: eliding measures in fractions, and a hint a fraction short cuts the text.
    const QFontMetricsF exact(font());
    qreal widest = 0;
    for (const QString& line : m_text.split(QLatin1Char('\n'))) widest = std::max(widest, exact.horizontalAdvance(line));
    // A widest line of 80.3 gives 81 + 1 = 82.
    return {int(std::ceil(widest)) + 1, metrics.height() * lines};
}

// Lets a layout squeeze the label to any width; the text is then elided.
QSize AutoTooltipText::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void AutoTooltipText::setAlignment(Qt::Alignment alignment) {
    m_alignment = alignment & Qt::AlignHorizontal_Mask;
    update();
}

void AutoTooltipText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics = fontMetrics();
    // Resolved to a fixed side from the window's direction, so that the text direction set below
    // does not swap left and right again.
    QTextOption option(QStyle::visualAlignment(layoutDirection(), m_alignment) | Qt::AlignVCenter);
    option.setWrapMode(QTextOption::NoWrap);
    // In the text's own direction, so the ellipsis follows the words it cuts: a left-to-right
    // name in a right-to-left window would show it at its start.
    option.setTextDirection(m_text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    int y = 0;
    for (const QString& line : shownLines()) {
        painter.drawText(QRectF(0, y, width(), metrics.height()), line, option);
        y += metrics.height();
    }
}

void AutoTooltipText::enterEvent(QEnterEvent* event) {
    // Leaves at most one timer pending, however often the pointer enters.
    cancelHover();
    if (isCut()) m_hoverTimer = Timers::singleShot(kHoverDelayMs, this, [this] { showTooltip(); });
    QWidget::enterEvent(event);
}

void AutoTooltipText::leaveEvent(QEvent* event) {
    cancelHover();
    TooltipOverlay::hideText();
    QWidget::leaveEvent(event);
}

void AutoTooltipText::mousePressEvent(QMouseEvent* event) {
    // Taps and long presses do not open the tooltip.
    cancelHover();
    QWidget::mousePressEvent(event);
}

bool AutoTooltipText::event(QEvent* event) {
    // The full text shows only after the hover delay, not on Qt's own tooltip request.
    if (event->type() == QEvent::ToolTip) return true;
    return QWidget::event(event);
}

// The QPointer turns null when the timer object is gone, and deleting null does nothing, so this
// may be called with no timer pending.
void AutoTooltipText::cancelHover() { delete m_hoverTimer.data(); }

void AutoTooltipText::showTooltip() {
    // The text or the width may have changed during the delay.
    if (!isCut()) return;
    TooltipOverlay::showText(mapToGlobal(QPoint(0, height())), plainToolTip(m_text), this);
}
