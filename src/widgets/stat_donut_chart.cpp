/*
 * Sizes and paints the donut and finds the section under a point. The measures are computed from
 * the widget's width and height at each use, so a resize leaves nothing to update. Painting and
 * hit testing share ringOf and grownWeights, which keeps the touchable areas in step with the
 * drawn ones during the grow-in too. The animation acts through m_progress alone, and a show that
 * does not come from the window system restarts it from 0.
 */
#include "widgets/stat_donut_chart.h"

#include <QEasingCurve>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QtMath>

#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/tooltip_overlay.h"

namespace {

constexpr qreal kRegularSide = 200;
constexpr qreal kCentreRise = 6;

}  // namespace

// Only the shorter side counts. A 150 × 300 box is compact: side 123, ring 45.5, hole radius 33.2,
// while the font sizes of 13.5 and 9.2 are lifted to their lower bounds 14 and 10. From 200 on,
// each bounded measure sits at its upper limit.
DonutGeometry DonutGeometry::forSpace(qreal width, qreal height) {
    const qreal a = qMax<qreal>(0, qMin(width, height));
    DonutGeometry g;
    g.compact = a < kRegularSide;
    g.side = g.compact ? 0.82 * a : kRegularSide;
    const qreal b = g.side;
    g.ringWidth = qBound<qreal>(24, 0.37 * b, 64);
    g.holeRadius = qBound<qreal>(18, 0.27 * b, 48);
    g.percentFontSize = qBound<qreal>(14, (g.compact ? 0.11 : 0.13) * b, 20);
    g.captionFontSize = qBound<qreal>(10, (g.compact ? 0.075 : 0.09) * b, 15);
    return g;
}

StatDonutChart::StatDonutChart(QWidget* parent) : StatChart(parent) {
    LabelBand none;
    none.height = 0;
    setLabelBand(none);
}

void StatDonutChart::setSections(QList<DonutSection> sections) {
    if (sections == m_sections) return;
    m_sections = std::move(sections);
    update();
}

void StatDonutChart::setCentre(int percent, const QString& caption, const QString& infoText) {
    m_percent = percent;
    m_caption = caption;
    m_info = infoText;
    update();
}

QRectF StatDonutChart::donutRect() const {
    const qreal side = donutGeometry().side;
    return {(width() - side) / 2.0, (height() - side) / 2.0, side, side};
}

namespace {

// The ring as drawn: the outer edge stays inside the widget, so a ring wider than the room
// around the hole gets thinner instead of being cut off.
struct Ring {
    QPointF centre;
    qreal inner = 0, outer = 0;
};

Ring ringOf(const StatDonutChart& chart) {
    const DonutGeometry g = chart.donutGeometry();
    const qreal room = qMin(chart.width(), chart.height()) / 2.0;
    Ring ring;
    ring.centre = QPointF(chart.width() / 2.0, chart.height() / 2.0);
    ring.inner = g.holeRadius;
    // In a 200 × 200 widget, hole 48 plus ring 64 gives 112, so the outer edge is held at 100 and
    // the ring is 52 thick. The 4 pixels keep outer above inner when the room is smaller than the
    // hole.
    ring.outer = qMax(ring.inner + 4, qMin(g.holeRadius + g.ringWidth, room));
    return ring;
}

}  // namespace

// A percentage outside 0 to 100 is clamped for the arc alone; the text shows the number as it was
// set.
qreal StatDonutChart::percentArcFraction() const { return qBound(0, m_percent, 100) / 100.0; }

qreal StatDonutChart::percentArcRadius() const {
    const Ring ring = ringOf(*this);
    return ring.inner - kPercentArcWidth / 2 - 2;
}

QRectF StatDonutChart::infoIconRect() const {
    const DonutGeometry g = donutGeometry();
    const QPointF c(width() / 2.0, height() / 2.0 - kCentreRise);
    // Icon, percentage and caption stacked at line height 1.0.
    const qreal stack = kInfoIconSize + g.percentFontSize + g.captionFontSize;
    // In a 200 × 200 widget the stack is 14 + 20 + 15 = 49 high around y 94, so the icon starts at
    // 69.5. paintPlot hangs both texts from the icon's bottom edge.
    const qreal top = c.y() - stack / 2.0;
    return {c.x() - kInfoIconSize / 2.0, top, qreal(kInfoIconSize), qreal(kInfoIconSize)};
}

// The animation is created once and reused, so a replay adds no second connection. It is stopped
// first because start() does nothing while an animation is running.
void StatDonutChart::playGrowIn() {
    if (m_grow) m_grow->stop();
    if (!m_grow) {
        m_grow = new QVariantAnimation(this);
        m_grow->setStartValue(0.0);
        m_grow->setEndValue(1.0);
        m_grow->setDuration(kGrowMs);
        m_grow->setEasingCurve(QEasingCurve::OutCubic);
        connect(m_grow, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& value) { setGrowProgress(value.toReal()); });
    }
    setGrowProgress(0);
    m_grow->start();
}

// A running animation is not stopped here and its next tick replaces the value, so finishGrowIn
// stops it before setting 1.
void StatDonutChart::setGrowProgress(qreal t) {
    m_progress = qBound<qreal>(0, t, 1);
    update();
}

void StatDonutChart::finishGrowIn() {
    if (m_grow) m_grow->stop();
    setGrowProgress(1);
}

QList<qreal> StatDonutChart::grownWeights() const {
    QList<qreal> weights;
    qreal sum = 0;
    for (const DonutSection& section : m_sections) {
        weights << section.weight * m_progress;
        sum += section.weight;
    }
    if (m_progress < 1) weights << sum * (1 - m_progress);
    return weights;
}

int StatDonutChart::indexAt(const QPointF& position) const {
    const Ring ring = ringOf(*this);
    const QPointF d = position - ring.centre;
    const qreal r = std::hypot(d.x(), d.y());
    if (r < ring.inner || r > ring.outer) return -1;
    // Degrees clockwise from the top.
    qreal angle = qRadiansToDegrees(std::atan2(d.x(), -d.y()));
    // atan2 gives negative angles for the left half: a point straight left of the centre yields
    // -90 and becomes 270.
    if (angle < 0) angle += 360;
    const QList<qreal> weights = grownWeights();
    qreal total = 0;
    for (const qreal w : weights) total += w;
    if (total <= 0) return -1;
    qreal start = 0;
    for (int i = 0; i < weights.size(); ++i) {
        const qreal end = start + weights[i] / total * 360;
        // A span includes its start but not its end, so a point on a border belongs to the later
        // section. The filler's index equals m_sections.size() and yields -1.
        if (angle >= start && angle < end && weights[i] > 0) return i < m_sections.size() ? i : -1;
        start = end;
    }
    return -1;
}

void StatDonutChart::paintPlot(QPainter& painter) {
    const Ring ring = ringOf(*this);
    const QList<qreal> weights = grownWeights();
    qreal total = 0;
    for (const qreal w : weights) total += w;
    if (total > 0) {
        const QRectF outer(ring.centre - QPointF(ring.outer, ring.outer), QSizeF(2 * ring.outer, 2 * ring.outer));
        const QRectF inner(ring.centre - QPointF(ring.inner, ring.inner), QSizeF(2 * ring.inner, 2 * ring.inner));
        painter.setPen(Qt::NoPen);
        qreal start = 0;
        // The loop ends before the filler, which stays unpainted although its weight counts in
        // total.
        for (int i = 0; i < m_sections.size() && i < weights.size(); ++i) {
            const qreal span = weights[i] / total * 360;
            if (span > 0) {
                // Qt counts degrees anticlockwise from three o'clock.
                QPainterPath path;
                path.arcMoveTo(outer, 90 - start);
                // A negative sweep runs clockwise. The path returns along the inner edge, and
                // arcTo adds the straight line that joins the two arcs.
                path.arcTo(outer, 90 - start, -span);
                path.arcTo(inner, 90 - start - span, span);
                path.closeSubpath();
                painter.setBrush(m_sections[i].color);
                painter.drawPath(path);
            }
            start += span;
        }
    }

    // The percentage as an arc just inside the ring, on a faint track: its span is the figure
    // in the middle, whatever the sections around it show.
    const ColorRoles& roles = AppTheme::current();
    const qreal arcRadius = percentArcRadius();
    if (arcRadius > 0) {
        const QRectF arcBox(ring.centre - QPointF(arcRadius, arcRadius), QSizeF(2 * arcRadius, 2 * arcRadius));
        QColor track = roles.onSurface;
        track.setAlphaF(0.12f);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(track, kPercentArcWidth, Qt::SolidLine, Qt::FlatCap));
        painter.drawEllipse(arcBox);
        // The arc is measured against the full turn, not the weights: 84 % at progress 0.5 spans
        // 151.2 degrees.
        const qreal span = percentArcFraction() * m_progress * 360;
        if (span > 0) {
            QPainterPath arc;
            arc.arcMoveTo(arcBox, 90);
            arc.arcTo(arcBox, 90, -span);
            painter.setPen(QPen(roles.primary, kPercentArcWidth, Qt::SolidLine, Qt::FlatCap));
            painter.drawPath(arc);
        }
    }

    // The centre: the information icon, the percentage and the caption.
    const DonutGeometry g = donutGeometry();
    const QColor onSurface = roles.onSurface;
    const QRectF icon = infoIconRect();
    const QColor iconColor = AppTheme::readableText(QColor(0x9E9E9E), roles.surface, AppTheme::kLargeContrast);
    painter.drawPixmap(icon.topLeft(),
                       AppIcons::pixmap(QStringLiteral("info"), iconColor, kInfoIconSize, devicePixelRatioF()));
    QFont f = font();
    f.setPixelSize(qRound(g.percentFontSize));
    f.setWeight(QFont::Bold);
    painter.setFont(f);
    painter.setPen(onSurface);
    const qreal w = 2 * ring.inner + 40;
    const QRectF percentBox(width() / 2.0 - w / 2, icon.bottom(), w, g.percentFontSize);
    painter.drawText(percentBox, Qt::AlignCenter | Qt::TextDontClip, QString::number(m_percent) + QLatin1Char('%'));
    f.setWeight(QFont::Normal);
    f.setPixelSize(qRound(g.captionFontSize));
    painter.setFont(f);
    painter.drawText(QRectF(percentBox.left(), percentBox.bottom(), w, g.captionFontSize),
                     Qt::AlignCenter | Qt::TextDontClip, m_caption);
}

void StatDonutChart::showEvent(QShowEvent* event) {
    StatChart::showEvent(event);
    // Grows in again each time it comes back, not when the window itself reappears.
    if (!event->spontaneous()) playGrowIn();
}

// A left press within 4 pixels of the icon ends here when there is an information text; other
// presses go on to the base class.
void StatDonutChart::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !m_info.isEmpty() &&
        infoIconRect().adjusted(-4, -4, 4, 4).contains(event->position())) {
        // The program's tooltip bubble, under the icon; it goes when the pointer leaves.
        const QRectF icon = infoIconRect();
        TooltipOverlay::showText(mapToGlobal(QPoint(qRound(icon.left()), qRound(icon.bottom()) - 12)), m_info, this);
        emit infoRequested();
        return;
    }
    StatChart::mousePressEvent(event);
}

void StatDonutChart::leaveEvent(QEvent* event) {
    StatChart::leaveEvent(event);
}
