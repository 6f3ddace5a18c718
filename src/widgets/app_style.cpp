#include "widgets/app_style.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QStyleOption>
#include <QToolButton>

#include "widgets/app_theme.h"

namespace {

void paintRing(QPainter* painter, const QRectF& rect, qreal radius, const QColor& fill) {
    QPainterPath shape;
    shape.addRoundedRect(rect, radius, radius);
    AppTheme::paintFocusRing(*painter, shape, fill);
}

// A check box that reads on any fill: an outline in the subdued text colour (at least 3:1
// on the surfaces), filled in the primary colour with a tick when ticked.
void drawCheckBox(const QStyleOption* option, QPainter* painter) {
    const ColorRoles& roles = AppTheme::current();
    const bool enabled = option->state & QStyle::State_Enabled;
    const bool on = option->state & QStyle::State_On;
    const bool partial = option->state & QStyle::State_NoChange;
    const bool hovered = enabled && (option->state & QStyle::State_MouseOver);
    QColor off = roles.onSurface;
    off.setAlphaF(0.38f);
    // The box keeps 3 px around it for the focus ring.
    const qreal side = qMin(option->rect.width(), option->rect.height()) - 6;
    const QRectF box(QPointF(option->rect.x() + (option->rect.width() - side) / 2.0,
                             option->rect.y() + (option->rect.height() - side) / 2.0),
                     QSizeF(side, side));
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (option->state & QStyle::State_HasFocus) {
        painter->setPen(QPen(AppTheme::focusRingColor(roles.surface), 1.5));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(box.adjusted(-2.25, -2.25, 2.25, 2.25), 4, 4);
    }
    if (on || partial) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(enabled ? roles.primary : off);
        painter->drawRoundedRect(box, 3, 3);
        QPen mark(enabled ? roles.onPrimary : roles.surface, qMax<qreal>(1.5, side / 8));
        mark.setCapStyle(Qt::RoundCap);
        mark.setJoinStyle(Qt::RoundJoin);
        painter->setPen(mark);
        painter->setBrush(Qt::NoBrush);
        if (partial) {
            painter->drawLine(QPointF(box.left() + side * 0.25, box.center().y()),
                              QPointF(box.right() - side * 0.25, box.center().y()));
        } else {
            const QPointF tick[] = {{box.left() + side * 0.22, box.top() + side * 0.52},
                                    {box.left() + side * 0.42, box.top() + side * 0.72},
                                    {box.left() + side * 0.78, box.top() + side * 0.30}};
            painter->drawPolyline(tick, 3);
        }
    } else {
        painter->setPen(QPen(!enabled ? off : hovered ? roles.onSurface : roles.onSurfaceVariant, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(box.adjusted(1, 1, -1, -1), 2, 2);
    }
    painter->restore();
}

}  // namespace

AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
    setObjectName(QStringLiteral("appStyle"));
}

QColor AppStyle::thumbColor(bool active) {
    QColor color = AppTheme::current().onSurfaceVariant;
    color.setAlphaF(active ? 0.7f : 0.45f);
    return color;
}

int AppStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    switch (metric) {
        case PM_ScrollBarExtent:
            return kScrollBarExtent;
        case PM_ScrollBarSliderMin:
            return 24;
        case PM_IndicatorWidth:
        case PM_IndicatorHeight:
            return 20;  // a 14 px box and room for its focus ring
        default:
            return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

QRect AppStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                               const QWidget* widget) const {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar) return QProxyStyle::subControlRect(control, option, sub, widget);
    const QRect r = bar->rect;
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const int length = horizontal ? r.width() : r.height();
    const qint64 range = qint64(bar->maximum) - bar->minimum;
    int thumb = length;
    if (range > 0) {
        thumb = int(qint64(length) * bar->pageStep / (range + bar->pageStep));
        thumb = qBound(qMin(length, pixelMetric(PM_ScrollBarSliderMin, option, widget)), thumb, length);
    }
    const int start =
        sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition, length - thumb, bar->upsideDown);
    auto span = [&](int from, int size) {
        return horizontal ? QRect(r.x() + from, r.y(), size, r.height()) : QRect(r.x(), r.y() + from, r.width(), size);
    };
    QRect out;
    switch (sub) {
        case SC_ScrollBarAddLine:
        case SC_ScrollBarSubLine:
        case SC_ScrollBarFirst:
        case SC_ScrollBarLast:
            return {};  // no arrow buttons
        case SC_ScrollBarGroove:
            out = r;
            break;
        case SC_ScrollBarSlider:
            out = span(start, thumb);
            break;
        case SC_ScrollBarSubPage:
            out = span(0, start);
            break;
        case SC_ScrollBarAddPage:
            out = span(start + thumb, length - start - thumb);
            break;
        default:
            return QProxyStyle::subControlRect(control, option, sub, widget);
    }
    return visualRect(bar->direction, r, out);
}

void AppStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                  const QWidget* widget) const {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control == CC_ScrollBar && bar) {
        // A transparent track and a rounded thumb 6 px thick, thicker under the pointer.
        const bool active = (bar->activeSubControls & SC_ScrollBarSlider) &&
                            (bar->state & (State_MouseOver | State_Sunken));
        QRectF thumb = subControlRect(control, option, SC_ScrollBarSlider, widget);
        const qreal inset = active ? 1.5 : 2.5;
        thumb = bar->orientation == Qt::Horizontal ? thumb.adjusted(1, inset, -1, -inset)
                                                   : thumb.adjusted(inset, 1, -inset, -1);
        if (bar->maximum > bar->minimum && thumb.isValid()) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(thumbColor(active));
            const qreal radius = qMin(thumb.width(), thumb.height()) / 2;
            painter->drawRoundedRect(thumb, radius, radius);
            painter->restore();
        }
        return;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (control == CC_ToolButton && (option->state & State_HasFocus) &&
        (option->state & State_KeyboardFocusChange) && !isDialogButton(widget)) {
        paintRing(painter, QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 4, AppTheme::current().surface);
    }
}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    if (element == PE_IndicatorCheckBox) {
        drawCheckBox(option, painter);
        return;
    }
    if (element == PE_FrameFocusRect) {
        // A dialog's buttons are ringed from outside (DialogFocusRing), a check box around its
        // box: nothing around their label.
        if (isDialogButton(widget) || qobject_cast<const QCheckBox*>(widget)) return;
        // A solid ring instead of the dotted or faint frame.
        paintRing(painter, QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 4, AppTheme::current().surface);
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void AppStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const {
    QProxyStyle::drawControl(element, option, painter, widget);
    // A dialog's buttons get their ring from DialogFocusRing, outside them.
    if (element == CE_PushButtonBevel && (option->state & State_HasFocus) && !isDialogButton(widget)) {
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        const bool primary = button && (button->features & QStyleOptionButton::DefaultButton);
        paintRing(painter, QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 3,
                  primary ? AppTheme::current().primary : AppTheme::current().surfaceContainerHigh);
    }
}

// ---- DialogFocusRing ----

namespace {

QPointer<DialogFocusRing>& shownRing() {
    static QPointer<DialogFocusRing> ring;
    return ring;
}

}  // namespace

bool isDialogButton(const QWidget* widget) {
    if (!qobject_cast<const QPushButton*>(widget) && !qobject_cast<const QToolButton*>(widget)) return false;
    // A window of its own (QDialog) or a panel over the main window.
    if (qobject_cast<const QDialog*>(widget->window())) return true;
    for (const QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        if (w->inherits("DialogLayer")) return true;
    }
    return false;
}

void DialogFocusRing::install() {
    static bool installed = false;
    if (installed || !qApp) return;
    installed = true;
    QObject::connect(qApp, &QApplication::focusChanged, qApp, [](QWidget*, QWidget* now) { follow(now); });
}

DialogFocusRing* DialogFocusRing::shown() { return shownRing(); }

void DialogFocusRing::follow(QWidget* now) {
    QPointer<DialogFocusRing>& ring = shownRing();
    if (ring && ring->m_target == now) return;
    // Later: whoever walks the widgets while the focus moves may hold the old ring.
    if (ring) {
        ring->hide();
        ring->deleteLater();
        ring = nullptr;
    }
    // A click that focuses a button shows no ring; the keyboard and a dialog's first focus do.
    if (QApplication::mouseButtons() != Qt::NoButton) return;
    if (now && isDialogButton(now) && now->parentWidget()) ring = new DialogFocusRing(now);
}

DialogFocusRing::DialogFocusRing(QWidget* target) : QWidget(target->parentWidget()), m_target(target) {
    setObjectName(QStringLiteral("dialogFocusRing"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // The radius of the button's own corners, where its style sheet gives one.
    static const QRegularExpression radius(QStringLiteral(R"(border-radius:\s*(\d+)px)"));
    const QRegularExpressionMatch match = radius.match(target->styleSheet());
    m_radius = match.hasMatch() ? match.captured(1).toDouble() : 4;
    target->installEventFilter(this);
    connect(target, &QObject::destroyed, this, &QObject::deleteLater);
    place();
}

bool DialogFocusRing::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_target) {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::ZOrderChange:
            case QEvent::ParentChange:
                place();
                break;
            default:
                break;
        }
    } else if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
        place();  // a box between the button and the ring's holder
    }
    return QWidget::eventFilter(watched, event);
}

void DialogFocusRing::place() {
    if (!m_target || !m_target->parentWidget()) {
        hide();
        return;
    }
    // A button flush with its box's edge would have its ring cut there: the ring goes up to
    // the first box around it that holds it whole, up to the dialog itself.
    QWidget* holder = m_target->parentWidget();
    QRect ring = m_target->geometry().adjusted(-kMargin, -kMargin, kMargin, kMargin);
    QList<QWidget*> between;
    while (!holder->rect().contains(ring) && !holder->isWindow() && !holder->inherits("DialogLayer") &&
           holder->parentWidget()) {
        between.append(holder);
        ring.translate(holder->pos());
        holder = holder->parentWidget();
    }
    for (const QPointer<QWidget>& box : std::as_const(m_between)) {
        if (box && !between.contains(box.data())) box->removeEventFilter(this);
    }
    m_between.clear();
    for (QWidget* box : between) {
        box->installEventFilter(this);
        m_between.append(box);
    }
    if (parentWidget() != holder) setParent(holder);
    setGeometry(ring);
    // Below the button where they share a box: its face stays on top. Higher up, above the
    // boxes between, which the ring's line does not cross (it lies outside the button).
    if (holder == m_target->parentWidget()) {
        stackUnder(m_target);
    } else {
        raise();
    }
    setVisible(m_target->isVisible());
}

void DialogFocusRing::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppTheme::focusRingColor(roles.surface), 2));
    painter.setBrush(Qt::NoBrush);
    const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
    // A style sheet draws square corners where its radius is more than half the button.
    const qreal own = m_target && 2 * m_radius > qMin(m_target->width(), m_target->height()) ? 0 : m_radius;
    const qreal r = qMin(own + kMargin - 1, qMin(ring.width(), ring.height()) / 2);
    painter.drawRoundedRect(ring, r, r);
}
