/*
 * Draws smooth lines over a grid with labels on three sides and runs two independent animations:
 * the move from old data to new (m_move) and the uncovering from the left (the clipper's
 * fraction). setData takes what is on screen as the start of a move, and drawnValue and drawnYMax
 * blend from there to the new data. Points, grid lines and side labels are all scaled by
 * drawnYMax, so they stay aligned during a move. Hit testing uses xAt alone and depends on neither
 * animation.
 */
#include "widgets/stat_line_chart.h"

#include <QEasingCurve>
#include <QLinearGradient>
#include <QPainter>

#include <cmath>

#include "widgets/app_icons.h"
#include "widgets/app_theme.h"

// For (0, 0), (10, 0), (20, 30) at 0.35 the reach is 3.5 and the slope at the middle point 1.5.
// The first stretch's second control point would get y = -5.25 and is held at 0, so the flat part
// stays flat. An empty list gives an empty path, and a single point a path with no stroke. The
// slope counts as 0 where the neighbours share an x.
QPainterPath smoothCurve(const QList<QPointF>& points, qreal smoothness) {
    QPainterPath path;
    if (points.isEmpty()) return path;
    path.moveTo(points.first());
    const int n = int(points.size());
    // The slope at point i, from its neighbours (one-sided at the ends).
    auto slope = [&](int i) {
        const QPointF& a = points[qMax(0, i - 1)];
        const QPointF& b = points[qMin(n - 1, i + 1)];
        const qreal dx = b.x() - a.x();
        return dx == 0 ? 0.0 : (b.y() - a.y()) / dx;
    };
    for (int i = 0; i + 1 < n; ++i) {
        const QPointF& p = points[i];
        const QPointF& q = points[i + 1];
        const qreal reach = (q.x() - p.x()) * smoothness;
        const qreal low = qMin(p.y(), q.y()), high = qMax(p.y(), q.y());
        const QPointF c1(p.x() + reach, qBound(low, p.y() + slope(i) * reach, high));
        const QPointF c2(q.x() - reach, qBound(low, q.y() - slope(i + 1) * reach, high));
        path.cubicTo(c1, c2, q);
    }
    return path;
}

QRectF HorizontalRevealClipper::getClip(const QSizeF& size) const {
    return {0, 0, size.width() * qBound<qreal>(0, fraction, 1), size.height()};
}

StatLineChart::StatLineChart(QWidget* parent) : StatChart(parent) {
    LabelBand none;
    none.height = 0;
    setLabelBand(none);
}

void StatLineChart::setData(QList<LineSeries> series, int count, qreal yMax, qreal gridStep) {
    yMax = yMax > 0 ? yMax : 1;
    if (series == m_series && count == m_count && yMax == m_yMax && gridStep == m_gridStep) return;
    // The move starts from what is drawn now; a change in the number of days or lines snaps.
    const bool move = m_count > 0 && count == m_count && series.size() == m_series.size();
    if (move) {
        QList<LineSeries> from = m_series;
        for (int s = 0; s < from.size(); ++s) {
            // drawnValue still reads m_from, m_series and m_move, so the start is collected in a
            // separate list before any of them changes. If a move from 10 to 20 is interrupted at
            // 15, the next one starts at 15 without a jump.
            for (int i = 0; i < from[s].values.size(); ++i) from[s].values[i] = drawnValue(s, i);
        }
        m_fromYMax = drawnYMax();
        m_from = std::move(from);
    }
    m_series = std::move(series);
    m_count = count;
    m_yMax = yMax;
    // Without a positive step the grid has one line, at 0, since the next would fall on the top.
    m_gridStep = gridStep > 0 ? gridStep : yMax;
    if (move) {
        if (!m_moveAnimation) {
            m_moveAnimation = new QVariantAnimation(this);
            m_moveAnimation->setStartValue(0.0);
            m_moveAnimation->setEndValue(1.0);
            m_moveAnimation->setDuration(kMoveMs);
            m_moveAnimation->setEasingCurve(QEasingCurve::InOutCubic);
            connect(m_moveAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
                m_move = value.toReal();
                update();
            });
        }
        m_moveAnimation->stop();
        m_move = 0;
        m_moveAnimation->start();
    } else {
        if (m_moveAnimation) m_moveAnimation->stop();
        m_move = 1;
    }
    update();
}

// The label functions are kept and called during later paints, so whatever they capture must stay
// valid that long.
void StatLineChart::setAxes(SideAxis left, SideAxis right, std::function<QString(int)> bottom) {
    m_left = std::move(left);
    m_right = std::move(right);
    m_bottom = std::move(bottom);
    update();
}

QList<qreal> StatLineChart::gridValues() const {
    QList<qreal> values;
    if (m_gridStep <= 0) return values;
    // A maximum of 10 with step 2.5 gives 0, 2.5, 5 and 7.5. The small tolerance keeps a product
    // that rounds to just under the maximum from adding a line at the top, and the cap limits a
    // tiny step to 1000 lines.
    for (int k = 0; k * m_gridStep < m_yMax - 1e-9 && k < 1000; ++k) values << k * m_gridStep;
    return values;
}

void StatLineChart::setRevealKey(const QString& key) {
    // m_revealed makes the first call play whatever its key is; before that call the chart is
    // fully uncovered.
    if (m_revealed && key == m_revealKey) return;
    m_revealed = true;
    m_revealKey = key;
    if (!m_revealAnimation) {
        m_revealAnimation = new QVariantAnimation(this);
        m_revealAnimation->setStartValue(0.0);
        m_revealAnimation->setEndValue(1.0);
        m_revealAnimation->setDuration(kRevealMs);
        m_revealAnimation->setEasingCurve(QEasingCurve::OutCubic);
        connect(m_revealAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            m_clipper.fraction = value.toReal();
            update();
        });
    }
    m_revealAnimation->stop();
    m_clipper.fraction = 0;
    m_revealAnimation->start();
    update();
}

void StatLineChart::finishAnimations() {
    // Stopping an animation leaves its last value in place, so the end values are set by hand
    // below.
    if (m_moveAnimation) m_moveAnimation->stop();
    if (m_revealAnimation) m_revealAnimation->stop();
    m_move = 1;
    m_clipper.fraction = 1;
    update();
}

bool StatLineChart::isMoving() const {
    return m_moveAnimation && m_moveAnimation->state() == QAbstractAnimation::Running;
}

// With both side bands 48 wide, a 400 × 200 widget gives a plot from x 56 to 344 and y 6 to 172.
// The minimum of 1 keeps the size positive in a widget too small for its bands.
QRectF StatLineChart::chartRect() const {
    const qreal left = m_left.width + kAxisGap;
    const qreal right = m_right.width + kAxisGap;
    return QRectF(left, 6, qMax<qreal>(1, width() - left - right), qMax<qreal>(1, height() - kBottomBand - 6));
}

qreal StatLineChart::drawnValue(int series, int i) const {
    // value() gives 0 for an index that does not exist, so a series shorter than the count
    // continues at 0.
    const qreal to = m_series.value(series).values.value(i);
    if (m_move >= 1 || series >= m_from.size()) return to;
    const qreal from = m_from[series].values.value(i);
    return from + (to - from) * m_move;
}

qreal StatLineChart::drawnYMax() const { return m_move >= 1 ? m_yMax : m_fromYMax + (m_yMax - m_fromYMax) * m_move; }

qreal StatLineChart::xAt(int i) const {
    const QRectF r = chartRect();
    // A single point stands in the middle, which also avoids dividing by 0. Otherwise the first
    // and last points lie on the plot's edges: 7 points over 288 pixels are 48 apart.
    if (m_count <= 1) return r.center().x();
    return r.left() + r.width() * i / (m_count - 1);
}

QPointF StatLineChart::pointAt(int series, int i) const {
    const QRectF r = chartRect();
    const qreal top = drawnYMax();
    // A value outside the scale is drawn on the nearer edge of the plot. The top is above 0
    // because setData replaces any other maximum with 1.
    const qreal value = qBound<qreal>(0, drawnValue(series, i), top);
    return {xAt(i), r.bottom() - r.height() * value / top};
}

int StatLineChart::indexAt(const QPointF& position) const {
    for (int i = 0; i < m_count; ++i) {
        // The first match wins, so where points are less than 20 pixels apart the lower index
        // takes the overlap.
        if (std::abs(position.x() - xAt(i)) <= kTouchDistance) return i;
    }
    return -1;
}

QPointF StatLineChart::labelAnchor() const {
    if (!m_anchor) return StatChart::labelAnchor();
    // mapFrom requires the anchor to be an ancestor of this chart. A deleted anchor reads as null
    // and falls back to the base position above.
    return mapFrom(m_anchor, QPointF(m_anchor->width() / 2.0, 0));
}

// Font and pen are the caller's, so paintPlot sets both before it calls this.
void StatLineChart::paintSideAxis(QPainter& painter, const SideAxis& axis, const QRectF& band) {
    const QRectF r = chartRect();
    const qreal top = drawnYMax();
    for (const qreal value : gridValues()) {
        const qreal y = r.bottom() - r.height() * value / top;
        const QRectF box(band.left(), y - 10, band.width(), 20);
        if (value == 0 && !axis.zeroIcon.isEmpty()) {
            const QPixmap icon = AppIcons::pixmap(axis.zeroIcon, axis.iconColor, kIconSize, devicePixelRatioF());
            painter.drawPixmap(QPointF(box.center().x() - kIconSize / 2.0, y - kIconSize / 2.0), icon);
        } else if (axis.label) {
            painter.drawText(box, Qt::AlignCenter | Qt::TextDontClip, axis.label(value));
        }
    }
}

void StatLineChart::paintPlot(QPainter& painter) {
    painter.save();
    // The clip spans the whole widget, so grid and labels are uncovered together with the lines.
    painter.setClipRect(m_clipper.getClip(size()));
    const QRectF r = chartRect();
    const ColorRoles& theme = AppTheme::current();
    const qreal top = drawnYMax();

    // The grid: horizontal lines only.
    QColor grid = theme.onSurface;
    grid.setAlphaF(0.1f);
    painter.setPen(QPen(grid, 1));
    for (const qreal value : gridValues()) {
        const qreal y = r.bottom() - r.height() * value / top;
        painter.drawLine(QPointF(r.left(), y), QPointF(r.right(), y));
    }

    // The labels.
    QColor text = theme.onSurface;
    text.setAlphaF(theme.dark ? 0.9f : 0.8f);
    QFont f = font();
    f.setPixelSize(11);
    painter.setFont(f);
    painter.setPen(text);
    paintSideAxis(painter, m_left, QRectF(0, 0, m_left.width, height()));
    paintSideAxis(painter, m_right, QRectF(width() - m_right.width, 0, m_right.width, height()));
    if (m_bottom) {
        // Each label is centred on its point in a slot as wide as the distance between points.
        const qreal slot = m_count > 1 ? r.width() / (m_count - 1) : r.width();
        for (int i = 0; i < m_count; ++i) {
            const QString label = m_bottom(i);
            if (label.isEmpty()) continue;
            painter.drawText(QRectF(xAt(i) - slot / 2, r.bottom() + kAxisGap, slot, 16),
                             Qt::AlignHCenter | Qt::AlignTop | Qt::TextDontClip, label);
        }
    }

    // The lines, in order, each with its dots.
    for (int s = 0; s < m_series.size(); ++s) {
        const LineSeries& line = m_series[s];
        QList<QPointF> points;
        for (int i = 0; i < m_count; ++i) points << pointAt(s, i);
        if (points.isEmpty()) continue;
        const QPainterPath curve = smoothCurve(points);
        if (line.area) {
            // The area is the curve closed down to the baseline. It is painted first so that the
            // line and its dots lie on top.
            QPainterPath area = curve;
            area.lineTo(points.last().x(), r.bottom());
            area.lineTo(points.first().x(), r.bottom());
            area.closeSubpath();
            QLinearGradient fill(0, r.top(), 0, r.bottom());
            QColor upper = line.color;
            upper.setAlphaF(line.color.alphaF() * 0.25f);
            QColor lower = line.color;
            lower.setAlphaF(0);
            fill.setColorAt(0, upper);
            fill.setColorAt(1, lower);
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawPath(area);
        }
        QPen pen(line.color, line.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        if (!line.dashes.isEmpty()) {
            // Qt counts dash patterns in pen widths.
            QList<qreal> pattern;
            // At width 2, lengths of 6 and 4 pixels become 3 and 2.
            for (const qreal length : line.dashes) pattern << length / line.width;
            pen.setDashPattern(pattern);
        }
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(curve);
        painter.setPen(Qt::NoPen);
        painter.setBrush(line.color);
        for (const QPointF& point : std::as_const(points)) painter.drawEllipse(point, kDotRadius, kDotRadius);
    }
    painter.restore();
}
