/*
 * Draws a chart with a label band below it and turns mouse input into signals, with a bar chart
 * built on that base. The base divides the width into equal slots, paints the plot and then the
 * labels, and asks indexAt() which item lies under the pointer. The mouse handlers only emit; the
 * highlight moves when setTouchedIndex() is called. In the bar chart barRect() is the single
 * source of geometry for both painting and hit testing, so the entrance animation, which scales
 * the bar heights, changes both alike.
 */
#include "widgets/stat_chart.h"

#include <QApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "utils/timers.h"
#include "widgets/app_theme.h"

// ---- StatChart ----

StatChart::StatChart(QWidget* parent) : QWidget(parent) {
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void StatChart::setEntrance(QVariantAnimation* entrance) {
    if (entrance == m_entrance) return;
    // Without this the animation used before would go on causing repaints.
    disconnect(m_entranceConnection);
    m_entrance = entrance;
    if (entrance) {
        m_entranceConnection =
            connect(entrance, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }
    update();
}

qreal StatChart::entranceValue() const {
    // No animation means a fully shown chart, while one that has no value yet means nothing is
    // shown. The bounds keep an easing curve that overshoots from pushing the result outside 0 to
    // 1.
    if (!m_entrance) return 1.0;
    const QVariant value = m_entrance->currentValue();
    return value.isValid() ? qBound<qreal>(0, value.toReal(), 1) : 0.0;
}

void StatChart::setLabelBand(LabelBand band) {
    m_band = std::move(band);
    update();
}

void StatChart::setTouchedIndex(int index) {
    if (index == m_touched) return;
    m_touched = index;
    update();
}

// The band takes its height from the bottom: a chart 200 high with a band of 30 leaves a plot of
// 170. A band higher than the chart leaves 0.
QRectF StatChart::plotRect() const { return QRectF(0, 0, width(), qMax(0, height() - m_band.height)); }

qreal StatChart::positionCentre(int i) const {
    const int n = positionCount();
    if (n <= 0) return width() / 2.0;
    // With a width of 300 and 3 positions the centres lie at 50, 150 and 250. Without positions
    // the middle is returned, which avoids dividing by zero.
    return (i + 0.5) * width() / n;
}

void StatChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintPlot(painter);
    paintLabelBand(painter);
}

void StatChart::paintLabelBand(QPainter& painter) {
    if (!m_band.labelFor || m_band.height <= 0) return;
    QFont f = font();
    f.setPixelSize(m_band.fontPixelSize);
    painter.setFont(f);
    QColor color = AppTheme::current().onSurface;
    color.setAlphaF(float(m_band.opacity));
    painter.setPen(color);
    const qreal top = plotRect().bottom() + m_band.gap;
    const int n = positionCount();
    const qreal slot = n > 0 ? qreal(width()) / n : width();
    for (int i = 0; i < n; ++i) {
        const QString text = m_band.labelFor(i);
        if (text.isEmpty()) continue;
        // Wider than its slot the label may reach into its neighbours' room, never past the edges.
        const QRectF box(positionCentre(i) - slot, top, 2 * slot, height() - top);
        painter.drawText(box, Qt::AlignHCenter | Qt::AlignTop | Qt::TextDontClip, text);
    }
}

void StatChart::mouseMoveEvent(QMouseEvent* event) {
    // Once the pointer has gone far enough from the press point the gesture stays a drag until
    // release, even if the pointer comes back.
    if (m_pressed && !m_dragged &&
        (event->position() - m_pressAt).manhattanLength() >= QApplication::startDragDistance()) {
        m_dragged = true;
    }
    emit touched(indexAt(event->position()));
    QWidget::mouseMoveEvent(event);
}

void StatChart::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    m_pressed = true;
    m_dragged = false;
    m_longPressed = false;
    m_pressAt = event->position();
    // Stops a timer still waiting from an earlier press, which would otherwise mark this one as
    // long too early.
    delete m_longPressTimer.data();
    m_longPressTimer = Timers::singleShot(kLongPressMs, this, [this] {
        // Clearing the pointer once the timer has fired leaves nothing for the later deletes to
        // act on.
        m_longPressTimer.clear();
        m_longPressed = true;
    });
    emit touched(indexAt(event->position()));
    event->accept();
}

void StatChart::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_pressed) return QWidget::mouseReleaseEvent(event);
    m_pressed = false;
    delete m_longPressTimer.data();
    // A drag or long press ends with touchEnded(), a short click reports its item once more. The
    // flags are reset before emitting, so listeners meet a finished gesture.
    const bool ended = m_dragged || m_longPressed;
    m_dragged = m_longPressed = false;
    if (ended) {
        emit touchEnded();
    } else {
        emit touched(indexAt(event->position()));
    }
    event->accept();
}

void StatChart::leaveEvent(QEvent* event) {
    // A release that comes after this counts as no gesture and goes to the base class.
    m_pressed = false;
    delete m_longPressTimer.data();
    emit left();
    QWidget::leaveEvent(event);
}

// ---- StatBarChart ----

qreal ChartBar::total() const {
    qreal sum = 0;
    for (const BarSegment& segment : segments) sum += segment.value;
    return sum;
}

StatBarChart::StatBarChart(QWidget* parent) : StatChart(parent) {}

void StatBarChart::setBars(QList<ChartBar> bars) {
    m_bars = std::move(bars);
    update();
}

void StatBarChart::setBarWidth(qreal width) {
    m_barWidth = width;
    update();
}

void StatBarChart::setCornerRadius(qreal radius) {
    m_radius = radius;
    update();
}

void StatBarChart::setYMax(qreal yMax) {
    // barRect() divides by this value, so zero, negative values and NaN are replaced by 1.
    m_yMax = yMax > 0 ? yMax : 1;
    update();
}

void StatBarChart::setHighlight(std::optional<BarFill> fill) {
    m_highlight = fill;
    update();
}

QRectF StatBarChart::barRect(int i) const {
    if (i < 0 || i >= m_bars.size()) return {};
    const qreal value = m_bars[i].total() * entranceValue();
    // Written this way round the test also rejects NaN. Empty and zero bars get no rectangle, so
    // they are neither drawn nor hit.
    if (!(value > 0)) return {};
    const QRectF plot = plotRect();
    // A total of 30 at entrance 0.5 with a maximum of 60 gives 15 / 60 = 0.25, or 50 in a plot 200
    // high. Totals above the maximum stop at the full height.
    const qreal h = qMin(value / m_yMax, 1.0) * plot.height();
    const qreal x = positionCentre(i) - m_barWidth / 2;
    return QRectF(x, plot.bottom() - h, m_barWidth, h);
}

BarFill StatBarChart::drawnFill(int i) const {
    if (i == touchedIndex() && m_highlight) return *m_highlight;
    if (i < 0 || i >= m_bars.size() || m_bars[i].segments.isEmpty()) return {};
    // For a stacked bar this is the lowest segment's fill.
    return m_bars[i].segments.first().fill;
}

int StatBarChart::indexAt(const QPointF& position) const {
    for (int i = 0; i < m_bars.size(); ++i) {
        const QRectF bar = barRect(i);
        if (bar.isEmpty()) continue;
        // The margin makes thin or low bars easier to hit. Where the margins of neighbours
        // overlap, the lower index wins.
        if (bar.adjusted(-kTouchSlop, -kTouchSlop, kTouchSlop, kTouchSlop).contains(position)) return i;
    }
    return -1;
}

namespace {

QBrush fillBrush(const BarFill& fill, const QRectF& rect) {
    // Equal colours need no gradient; otherwise it runs straight up the given rectangle, so each
    // stacked segment has its own full gradient.
    if (fill.bottom == fill.top) return fill.bottom;
    QLinearGradient gradient(rect.bottomLeft(), rect.topLeft());
    gradient.setColorAt(0, fill.bottom);
    gradient.setColorAt(1, fill.top);
    return gradient;
}

}  // namespace

void StatBarChart::paintPlot(QPainter& painter) {
    painter.setPen(Qt::NoPen);
    const qreal p = entranceValue();
    for (int i = 0; i < m_bars.size(); ++i) {
        const QRectF bar = barRect(i);
        if (bar.isEmpty()) continue;
        // A low bar cannot hold the full radius: at height 6 a radius of 10 becomes 3.
        const qreal radius = qMin(m_radius, qMin(bar.width(), bar.height()) / 2);
        QPainterPath shape;
        shape.addRoundedRect(bar, radius, radius);
        if (i == touchedIndex() && m_highlight) {
            painter.fillPath(shape, fillBrush(*m_highlight, bar));
            continue;
        }
        const QList<BarSegment>& segments = m_bars[i].segments;
        if (segments.size() == 1) {
            painter.fillPath(shape, fillBrush(segments.first().fill, bar));
            continue;
        }
        // Stacked: the segments share the rounded outline of the whole bar.
        painter.save();
        painter.setClipPath(shape);
        // Dividing the drawn height by the total keeps the proportions even when the bar was
        // capped. A bar 50 high with total 30 at entrance 0.5 has scale 50 / 15, so segments of 18
        // and 12 become 30 and 20 high. The divisor is above zero, since barRect() was not empty.
        const qreal scale = bar.height() / (m_bars[i].total() * p);
        qreal base = bar.bottom();
        for (const BarSegment& segment : segments) {
            const qreal h = segment.value * p * scale;
            if (h <= 0) continue;
            const QRectF part(bar.left(), base - h, bar.width(), h);
            painter.fillRect(part, fillBrush(segment.fill, part));
            base -= h;
        }
        // Lifts the clip, which would otherwise hide the bars that follow.
        painter.restore();
    }
}
