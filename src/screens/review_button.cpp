/*
 * Implements a button that paints itself: a rounded box with a border, up to two icons and a
 * label. The setters store what to draw, and a change of look or hover state goes through
 * animateTo(), which fades from the look on screen to the new one. The animation itself just asks
 * for repaints, and paintEvent() takes the mixed state from current(). Presses and releases reach
 * QAbstractButton while m_takesClicks is set.
 */
#include "screens/review_button.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "widgets/app_icons.h"

namespace {

QColor mix(const QColor& a, const QColor& b, qreal t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// Runs clockwise from the top left; a sweep of -90 is a clockwise quarter. One radius serves both
// corners of a side, and 0 gives square ones. Radii are not limited here, so callers keep them
// within half the box.
QPainterPath roundedRect(const QRectF& r, qreal left, qreal right) {
    QPainterPath path;
    path.moveTo(r.left() + left, r.top());
    path.lineTo(r.right() - right, r.top());
    path.arcTo(QRectF(r.right() - 2 * right, r.top(), 2 * right, 2 * right), 90, -90);
    path.lineTo(r.right(), r.bottom() - right);
    path.arcTo(QRectF(r.right() - 2 * right, r.bottom() - 2 * right, 2 * right, 2 * right), 0, -90);
    path.lineTo(r.left() + left, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * left, 2 * left, 2 * left), 270, -90);
    path.lineTo(r.left(), r.top() + left);
    path.arcTo(QRectF(r.left(), r.top(), 2 * left, 2 * left), 180, -90);
    path.closeSubpath();
    return path;
}

}  // namespace

ReviewButton::ReviewButton(QWidget* parent) : QAbstractButton(parent), m_animation(new QVariantAnimation(this)) {
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    m_animation->setDuration(150);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void ReviewButton::setIconName(const QString& name, int size) {
    m_iconName = name;
    m_iconSize = size;
    update();
}

void ReviewButton::setSecondIconName(const QString& name) {
    if (name == m_secondIconName) return;
    m_secondIconName = name;
    update();
}

void ReviewButton::setRadii(qreal left, qreal right) {
    m_leftRadius = left;
    m_rightRadius = right;
    update();
}

// Halfway through a change, at 75 of 150 ms, a scale going from 1.0 to 1.2 reads 1.1. Once the
// animation stops, m_to applies in full.
ReviewButtonLook ReviewButton::current() const {
    if (m_animation->state() != QAbstractAnimation::Running) return m_to;
    const qreal t = m_animation->currentValue().toReal();
    return {mix(m_from.fill, m_to.fill, t), mix(m_from.foreground, m_to.foreground, t),
            mix(m_from.border, m_to.border, t), m_from.borderWidth + (m_to.borderWidth - m_from.borderWidth) * t,
            m_from.scale + (m_to.scale - m_from.scale) * t};
}

void ReviewButton::setLook(const ReviewButtonLook& look) { setLooks(look, look); }

void ReviewButton::setLooks(const ReviewButtonLook& normal, const ReviewButtonLook& hovered) {
    m_normal = normal;
    m_hoverLook = hovered;
    animateTo(showsHover() ? m_hoverLook : m_normal);
}

void ReviewButton::animateTo(const ReviewButtonLook& look) {
    if (look == m_to) return;
    // An invalid fill means that no look was set yet: the first one, like a change while hidden,
    // applies without a fade.
    const bool first = !m_to.fill.isValid();
    // current() depends on m_to and on the running animation, so it is read before either changes.
    // Turning back halfway thus starts from the look on screen and does not jump.
    m_from = current();
    m_to = look;
    m_animation->stop();
    if (!first && isVisible()) m_animation->start();
    update();
}

void ReviewButton::setTakesClicks(bool takes) {
    m_takesClicks = takes;
    setCursor(takes ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Before the first look is set there is nothing to fade to, hence the check on the fill.
    if (m_normal.fill.isValid()) animateTo(showsHover() ? m_hoverLook : m_normal);
}

QSize ReviewButton::sizeHint() const { return {28, 28}; }

void ReviewButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    m_hovered = true;
    if (m_normal.fill.isValid()) animateTo(showsHover() ? m_hoverLook : m_normal);
}

void ReviewButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    m_hovered = false;
    if (m_normal.fill.isValid()) animateTo(m_normal);
}

void ReviewButton::mousePressEvent(QMouseEvent* event) {
    if (!m_takesClicks) {
        event->accept();  // taken, so it does not turn the card either
        return;
    }
    QAbstractButton::mousePressEvent(event);
}

// QAbstractButton emits clicked() from the release, so holding back both press and release keeps
// the button silent.
void ReviewButton::mouseReleaseEvent(QMouseEvent* event) {
    if (!m_takesClicks) {
        event->accept();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void ReviewButton::paintEvent(QPaintEvent*) {
    const ReviewButtonLook look = current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    // Dividing by m_scaleRoom leaves space for looks that are scaled up: with a room of 1.25,
    // scale 1.25 fills the widget and scale 1.0 covers 80 % of it. The two translations keep the
    // centre in place.
    p.translate(centre);
    p.scale(look.scale / m_scaleRoom, look.scale / m_scaleRoom);
    p.translate(-centre);
    // A stroke lies half outside its path, so a 2 px border needs the box moved in by 1 px to
    // avoid being cut.
    const qreal inset = look.borderWidth / 2;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    const QPainterPath path = roundedRect(box, m_leftRadius, m_rightRadius);
    p.fillPath(path, look.fill);
    if (look.borderWidth > 0) p.strokePath(path, QPen(look.border, look.borderWidth));

    const QString label = text();
    const int padding = label.isEmpty() ? 0 : 10;
    constexpr int kIconGap = 2;
    const bool second = !m_iconName.isEmpty() && !m_secondIconName.isEmpty();
    const int iconWidth = m_iconName.isEmpty() ? 0 : second ? 2 * m_iconSize + kIconGap : m_iconSize;
    const int gap = iconWidth > 0 && !label.isEmpty() ? 8 : 0;
    const QFontMetrics metrics(font());
    // With a width of 120, two 20 px icons and a label, 120 - 20 - 42 - 8 leaves 50 px for the
    // text. A text 30 px wide makes the content 80, so the icons start at 20 and 42 and the text
    // at 70.
    const int room = width() - 2 * padding - iconWidth - gap;
    const QString shown = label.isEmpty() ? QString() : metrics.elidedText(label, Qt::ElideRight, qMax(0, room));
    const int contentWidth = iconWidth + gap + metrics.horizontalAdvance(shown);
    int x = (width() - contentWidth) / 2;
    if (iconWidth > 0) {
        p.drawPixmap(QRect(x, (height() - m_iconSize) / 2, m_iconSize, m_iconSize),
                     AppIcons::pixmap(m_iconName, look.foreground, m_iconSize, devicePixelRatioF()));
        if (second) {
            p.drawPixmap(QRect(x + m_iconSize + kIconGap, (height() - m_iconSize) / 2, m_iconSize, m_iconSize),
                         AppIcons::pixmap(m_secondIconName, look.foreground, m_iconSize, devicePixelRatioF()));
        }
        x += iconWidth + gap;
    }
    if (!shown.isEmpty()) {
        p.setPen(look.foreground);
        p.setFont(font());
        p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    }
}
