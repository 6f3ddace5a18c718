/*
 * Draws a flat button by hand from one horizontal layout: side padding, icon, gap, label, side
 * padding. The size hints, labelRect() and the painting each work from these same measures, so a
 * change to the layout must reach all of them. Setters and hover events store state and ask for a
 * repaint, and paintEvent() then looks up the colours in the current theme. A new label or a new
 * width also decides again whether the label is cut and needs a tooltip.
 */
#include "widgets/rounded_button.h"
#include "widgets/app_theme.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>

#include "widgets/auto_tooltip_text.h"
#include "widgets/app_icons.h"

namespace {
constexpr int kLabelGap = 8;
constexpr int kSidePadding = 12;
}  // namespace

RoundedButton::RoundedButton(const QString& iconName, int iconSize, Colors colors, Corners corners, QWidget* parent)
    : QAbstractButton(parent), m_iconName(iconName), m_iconSize(iconSize), m_colors(colors), m_corners(corners) {
    setCursor(Qt::PointingHandCursor);
    // Tab can focus the button but a click cannot, so clicking leaves the keyboard focus where it
    // was.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

void RoundedButton::setIconName(const QString& name) {
    m_iconName = name;
    update();
}

void RoundedButton::setLabel(const QString& label) {
    m_label = label;
    setAccessibleName(label);
    // Both size hints depend on the label, so the layout has to ask for them again.
    updateGeometry();
    updateTooltip();
    update();
}

QRect RoundedButton::labelRect() const {
    if (m_label.isEmpty()) return {};
    // With an icon of 20 the label starts at 12 + 20 + 8 = 40, and a button 120 wide leaves it 120
    // - 40 - 12 = 68. A button too narrow for any label gets width 0, never a negative one.
    const int left = kSidePadding + m_iconSize + kLabelGap;
    return QRect(left, 0, qMax(0, width() - left - kSidePadding), height());
}

QString RoundedButton::shownLabel() const {
    return fontMetrics().elidedText(m_label, Qt::ElideRight, labelRect().width());
}

void RoundedButton::updateTooltip() {
    // A button without a label keeps the tooltip it was given.
    if (m_label.isEmpty()) return;
    setToolTip(shownLabel() != m_label ? plainToolTip(m_label) : QString());
}

QSize RoundedButton::sizeHint() const {
    if (m_label.isEmpty()) return {40, 40};
    // At this width labelRect() is just as wide as the text, so nothing is cut.
    return {kSidePadding * 2 + m_iconSize + kLabelGap + fontMetrics().horizontalAdvance(m_label), 40};
}

QSize RoundedButton::minimumSizeHint() const {
    if (m_label.isEmpty()) return {40, 40};
    // Room for three ellipsis widths in place of the text lets a layout squeeze the button;
    // shownLabel() then cuts the label.
    return {kSidePadding * 2 + m_iconSize + kLabelGap + fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, 40};
}

void RoundedButton::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    const QColor background = m_hovered ? roles.*m_colors.hoverBackground : roles.*m_colors.background;
    const QColor foreground = m_hovered ? roles.*m_colors.hoverForeground : roles.*m_colors.foreground;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // In floating point right() and bottom() are the true outer edges, whereas those of QRect lie
    // one pixel inside.
    const QRectF r = rect();
    QPainterPath path;
    path.moveTo(r.left() + m_corners.topLeft, r.top());
    path.lineTo(r.right() - m_corners.topRight, r.top());
    // The outline runs clockwise, hence the sweep of -90 at each corner. A radius of 0 gives a
    // square corner, since the line before already ends there.
    path.arcTo(QRectF(r.right() - 2 * m_corners.topRight, r.top(), 2 * m_corners.topRight, 2 * m_corners.topRight), 90,
               -90);
    path.lineTo(r.right(), r.bottom() - m_corners.bottomRight);
    path.arcTo(QRectF(r.right() - 2 * m_corners.bottomRight, r.bottom() - 2 * m_corners.bottomRight,
                      2 * m_corners.bottomRight, 2 * m_corners.bottomRight),
               0, -90);
    path.lineTo(r.left() + m_corners.bottomLeft, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * m_corners.bottomLeft, 2 * m_corners.bottomLeft,
                      2 * m_corners.bottomLeft),
               270, -90);
    path.lineTo(r.left(), r.top() + m_corners.topLeft);
    path.arcTo(QRectF(r.left(), r.top(), 2 * m_corners.topLeft, 2 * m_corners.topLeft), 180, -90);
    path.closeSubpath();
    painter.fillPath(path, background);
    if (hasFocus()) AppTheme::paintFocusRing(painter, path, background);

    const QPixmap icon = AppIcons::pixmap(m_iconName, foreground, m_iconSize, devicePixelRatioF());
    const int iconX = m_label.isEmpty() ? (width() - m_iconSize) / 2 : kSidePadding;
    painter.drawPixmap(iconX, (height() - m_iconSize) / 2, icon);
    if (!m_label.isEmpty()) {
        painter.setPen(foreground);
        painter.drawText(labelRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownLabel());
    }
}

void RoundedButton::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void RoundedButton::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void RoundedButton::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    // The width decides whether the label is cut, so the tooltip may have to come or go.
    updateTooltip();
}
