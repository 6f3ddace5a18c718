#include "widgets/app_style.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

#include "widgets/app_theme.h"

namespace {

void paintRing(QPainter* painter, const QRectF& rect, qreal radius, const QColor& fill) {
    QPainterPath shape;
    shape.addRoundedRect(rect, radius, radius);
    AppTheme::paintFocusRing(*painter, shape, fill);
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
    if (control == CC_ToolButton && (option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange)) {
        paintRing(painter, QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 4, AppTheme::current().surface);
    }
}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    if (element == PE_FrameFocusRect) {
        // A solid ring instead of the dotted or faint frame.
        paintRing(painter, QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 4, AppTheme::current().surface);
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void AppStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const {
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element == CE_PushButtonBevel && (option->state & State_HasFocus)) {
        const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        const bool primary = button && (button->features & QStyleOptionButton::DefaultButton);
        paintRing(painter, QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 3,
                  primary ? AppTheme::current().primary : AppTheme::current().surfaceContainerHigh);
    }
}
