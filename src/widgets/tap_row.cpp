/*
 * A widget that runs a stored callback on a finished left click or on Enter or Space, over a
 * rounded background that it paints itself. The constructor turns on the hand cursor, focus and
 * hover only when there is a callback; without one, presses, releases and keys go on to QWidget.
 * Enter, leave and focus events just ask for a repaint, and paintEvent reads the hover and focus
 * state afresh.
 */
#include "widgets/tap_row.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "widgets/app_theme.h"

TapRow::TapRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), m_onTap(std::move(onTap)) {
    if (m_onTap) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
    }
}

void TapRow::setRadius(qreal radius) {
    m_radius = radius;
    update();
}

void TapRow::setFill(std::optional<QColor> fill) {
    m_fill = fill;
    update();
}

void TapRow::paintEvent(QPaintEvent*) {
    // Keyboard focus tints the row just as the pointer does; a disabled row keeps its fill but
    // gets no tint.
    const bool hovered = m_onTap && isEnabled() && (underMouse() || hasFocus());
    if (!m_fill && !hovered) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
    if (m_fill) painter.fillPath(path, *m_fill);
    if (hovered) painter.fillPath(path, AppTheme::current().hover);
}

void TapRow::enterEvent(QEnterEvent* event) {
    update();
    QWidget::enterEvent(event);
}

void TapRow::leaveEvent(QEvent* event) {
    update();
    QWidget::leaveEvent(event);
}

void TapRow::mousePressEvent(QMouseEvent* event) {
    if (!m_onTap) return QWidget::mousePressEvent(event);
    // Accepting keeps the press from travelling on to the parent widget.
    event->accept();
}

void TapRow::mouseReleaseEvent(QMouseEvent* event) {
    if (!m_onTap) return QWidget::mouseReleaseEvent(event);
    event->accept();
    // The action may close the dialog holding the row: run it last.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) m_onTap();
}

void TapRow::keyPressEvent(QKeyEvent* event) {
    if (m_onTap && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
        m_onTap();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TapRow::focusInEvent(QFocusEvent* event) {
    update();
    QWidget::focusInEvent(event);
}

void TapRow::focusOutEvent(QFocusEvent* event) {
    update();
    QWidget::focusOutEvent(event);
}
