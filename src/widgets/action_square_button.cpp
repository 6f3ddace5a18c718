/*
 * Draws a square icon button that stores no colours: paintEvent asks look(), which runs the
 * caller's styler on the button, and the styler may read its hover and enabled state. The enter
 * and leave handlers flip the hover flag and request a repaint, which brings the new look. The
 * styler has to hold a callable before the first paint.
 */
#include "widgets/action_square_button.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>

#include "widgets/app_icons.h"
#include "widgets/app_theme.h"

ActionSquareButton::ActionSquareButton(const QString& iconName, int iconSize, Styler styler, QWidget* parent)
    : QAbstractButton(parent), m_iconName(iconName), m_iconSize(iconSize), m_styler(std::move(styler)) {
    setFixedSize(kSize, kSize);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the button but a click does not focus it, so clicking leaves no focus ring
    // behind.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

ActionSquareButton::Look ActionSquareButton::plainLook(const ActionSquareButton& button) {
    const ColorRoles& roles = AppTheme::current();
    if (button.isHovered() && button.isEnabled()) return {roles.primaryContainer, roles.onPrimaryContainer};
    return {roles.surfaceContainerHighest, roles.onSurfaceVariant};
}

ActionSquareButton::Look ActionSquareButton::disabledLook() {
    const ColorRoles& roles = AppTheme::current();
    QColor background = roles.onSurface;
    background.setAlphaF(0.06);
    QColor icon = roles.onSurface;
    icon.setAlphaF(0.38);
    return {background, icon};
}

void ActionSquareButton::setIconName(const QString& name) {
    m_iconName = name;
    update();
}

void ActionSquareButton::paintEvent(QPaintEvent*) {
    const Look colors = look();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
    painter.fillPath(path, colors.background);
    if (colors.border.isValid()) {
        painter.setPen(QPen(colors.border, 1.5));
        QPainterPath inner;
        // The outline is inset by half its 1.5 px pen so it stays inside the widget; the radius
        // shrinks with it, 8 to 7.25, to keep the corners concentric.
        inner.addRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), kRadius - 0.75, kRadius - 0.75);
        painter.drawPath(inner);
    }
    if (hasFocus()) AppTheme::paintFocusRing(painter, path, colors.background);
    const QPixmap icon = AppIcons::pixmap(m_iconName, colors.icon, m_iconSize, devicePixelRatioF());
    // Centred in logical pixels: a 20 px icon in the 36 px square starts at 8.
    painter.drawPixmap((width() - m_iconSize) / 2, (height() - m_iconSize) / 2, icon);
}

void ActionSquareButton::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ActionSquareButton::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ActionSquareButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange)
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QAbstractButton::changeEvent(event);
}
