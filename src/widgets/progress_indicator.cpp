/*
 * Draws an endless spinning arc: a looping animation runs from 0 to 1 every 1.4 seconds, each step
 * requests a repaint, and the paint derives the arc's angle and length from the current value.
 */
#include "widgets/progress_indicator.h"

#include <QPainter>
#include <QVariantAnimation>

#include "widgets/app_theme.h"

ProgressIndicator::ProgressIndicator(QWidget* parent)
    : QWidget(parent), m_animation(new QVariantAnimation(this)) {
    setFixedSize(40, 40);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(1400);
    m_animation->setLoopCount(-1);
    connect(m_animation, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    m_animation->start();
}

void ProgressIndicator::setLook(int side, qreal stroke, QColor ColorRoles::*color) {
    m_side = side;
    m_stroke = stroke;
    m_color = color;
    setFixedSize(side, side);
    update();
}

void ProgressIndicator::paintEvent(QPaintEvent*) {
    const qreal t = m_animation->currentValue().toReal();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = m_stroke;
    const QRectF box = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    painter.setPen(QPen(AppTheme::current().*m_color, stroke, Qt::SolidLine, Qt::RoundCap));
    // The arc turns once per cycle while its length swells and shrinks.
    const qreal span = 40 + 220 * (t < 0.5 ? t * 2 : (1 - t) * 2);
    // Angles are in sixteenths of a degree and negative ones run clockwise. At t = 0.25 the span
    // is 40 + 220 * 0.5 = 150 degrees and the start -180. Both ends of the cycle give 40 degrees
    // at the same angle, so the loop shows no jump.
    painter.drawArc(box, int(-t * 360 * 16 * 2), int(span * 16));
}
