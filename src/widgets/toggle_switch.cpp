/*
 * A checkable button that paints itself as a sliding switch in the current theme's colours.
 * QAbstractButton holds the checked state, and each repaint derives the fill, the outline and the
 * thumb's size and place from it.
 */
#include "widgets/toggle_switch.h"

#include <QPainter>
#include <QPainterPath>

#include "widgets/app_theme.h"

namespace {
constexpr int kWidth = 44;
constexpr int kHeight = 24;
constexpr int kThumbMargin = 3;
}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const { return {kWidth, kHeight}; }

bool ToggleSwitch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorRoles& roles = AppTheme::current();
    // Centres the fixed-size track if the widget is given more room than its size hint.
    const QRectF track = QRectF(0, 0, kWidth, kHeight).translated((width() - kWidth) / 2.0, (height() - kHeight) / 2.0);
    const bool on = isChecked();
    QColor fill = on ? roles.primary : roles.surfaceContainerHighest;
    QColor thumb = on ? roles.onPrimary : roles.outline;
    if (!isEnabled()) {
        fill.setAlphaF(0.38f);
        thumb.setAlphaF(0.38f);
    }
    QPainterPath path;
    path.addRoundedRect(track.adjusted(0.5, 0.5, -0.5, -0.5), kHeight / 2.0, kHeight / 2.0);
    painter.fillPath(path, fill);
    if (!on) {
        painter.setPen(QPen(roles.outline, 1.5));
        painter.drawPath(path);
    }
    if (hasFocus()) {
        painter.setPen(QPen(AppTheme::focusRingColor(roles.surface), 2));
        painter.drawRoundedRect(track.adjusted(-2, -2, 2, 2), kHeight / 2.0 + 2, kHeight / 2.0 + 2);
    }
    // On, the thumb is 24 - 6 = 18 wide; off, it shrinks to 14. With the track starting at 0, its
    // centre lies at 3 + 2 + 7 = 12 when off and at 44 - 3 - 9 = 32 when on, so 12 from the nearer
    // end both times.
    const qreal d = kHeight - 2 * kThumbMargin - (on ? 0 : 4);
    const qreal cx = on ? track.right() - kThumbMargin - d / 2 : track.left() + kThumbMargin + 2 + d / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(thumb);
    painter.drawEllipse(QPointF(cx, track.center().y()), d / 2, d / 2);
}
