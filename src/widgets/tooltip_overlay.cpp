#include "widgets/tooltip_overlay.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QToolTip>

namespace {

constexpr qreal kRadius = 6;
constexpr int kShadow = 3;  // room around a tooltip window for its shadow

QPointer<OverlayBubble>& current() {
    static QPointer<OverlayBubble> bubble;
    return bubble;
}

struct ModelTip {
    QString text;
    QRect area;  // the item or section, in the viewport's coordinates
};

// The tip an item view's model gives for the item or header section under `pos` of its
// viewport (a combo box's list included); empty when `viewport` is no item view's.
ModelTip modelToolTip(QWidget* viewport, const QPoint& pos) {
    if (auto* header = qobject_cast<QHeaderView*>(viewport->parentWidget()); header && header->viewport() == viewport) {
        const int section = header->logicalIndexAt(pos);
        if (section < 0 || !header->model()) return {};
        const int start = header->sectionViewportPosition(section);
        const int size = header->sectionSize(section);
        return {header->model()->headerData(section, header->orientation(), Qt::ToolTipRole).toString(),
                header->orientation() == Qt::Horizontal ? QRect(start, 0, size, viewport->height())
                                                        : QRect(0, start, viewport->width(), size)};
    }
    auto* view = qobject_cast<QAbstractItemView*>(viewport->parentWidget());
    if (!view || view->viewport() != viewport) return {};
    const QModelIndex index = view->indexAt(pos);
    return {index.data(Qt::ToolTipRole).toString(), view->visualRect(index)};
}

// Takes each ToolTip event that a widget would hand to QToolTip and shows the bubble instead;
// hides the bubble when its owner is left, clicked or typed into.
class TooltipFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::ToolTip: {
                auto* widget = qobject_cast<QWidget*>(watched);
                if (!widget) break;
                auto* help = static_cast<QHelpEvent*>(event);
                // An item's tip from its model would go to Qt's own tip through the view's
                // delegate. A view whose delegate paints its own tips (a cut text) gives its
                // model no tip role and answers the request itself through showText.
                if (const QString text = widget->toolTip(); !text.isEmpty()) {
                    TooltipOverlay::showText(help->globalPos(), text, widget);
                    return true;
                }
                const ModelTip tip = modelToolTip(widget, help->pos());
                if (tip.text.isEmpty()) break;
                TooltipOverlay::showText(help->globalPos(), tip.text, widget);
                if (OverlayBubble* bubble = current()) bubble->setProperty("itemArea", tip.area);
                return true;
            }
            case QEvent::MouseMove:
                // An item's tip goes when the pointer leaves the item, as Qt's own would.
                if (OverlayBubble* bubble = current(); bubble && bubble->property("owner").value<QObject*>() == watched) {
                    const QVariant area = bubble->property("itemArea");
                    if (area.isValid() && !area.toRect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
                        TooltipOverlay::hideText();
                    }
                }
                break;
            case QEvent::Leave:
            case QEvent::Hide:
            case QEvent::MouseButtonPress:
            case QEvent::KeyPress:
            case QEvent::Wheel:
                if (OverlayBubble* bubble = current(); bubble && bubble->property("owner").value<QObject*>() == watched) {
                    TooltipOverlay::hideText();
                }
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

OverlayBubble::OverlayBubble(QWidget* parent) : QLabel(parent, parent ? Qt::Widget : Qt::ToolTip | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("overlayTooltip"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_ShowWithoutActivating);
    const int room = parent ? 0 : kShadow;
    setContentsMargins(10 + room, 6 + room, 10 + room, 6 + room);
    QFont f = font();
    f.setPixelSize(12);
    f.setWeight(QFont::Medium);
    setFont(f);
    QPalette p = palette();
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Link, QColor(0x90, 0xCA, 0xF9));
    setPalette(p);
}

void OverlayBubble::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal room = isWindow() ? kShadow : 0;
        const QRectF box = QRectF(rect()).adjusted(room, room, -room, -room);
        if (room > 0) {
            // A soft edge below, as the shadow of the in-window bubble.
            for (int i = 1; i <= kShadow; ++i) {
                QPainterPath shade;
                shade.addRoundedRect(box.adjusted(-i / 2.0, 0, i / 2.0, i), kRadius + i, kRadius + i);
                painter.fillPath(shade, QColor(0, 0, 0, 18));
            }
        }
        QPainterPath path;
        path.addRoundedRect(box, kRadius, kRadius);
        painter.fillPath(path, Qt::black);
    }
    QLabel::paintEvent(event);
}

namespace TooltipOverlay {

void install() {
    if (!qApp || qApp->findChild<TooltipFilter*>(QStringLiteral("tooltipOverlayFilter"), Qt::FindDirectChildrenOnly)) {
        return;
    }
    auto* filter = new TooltipFilter(qApp);
    filter->setObjectName(QStringLiteral("tooltipOverlayFilter"));
    qApp->installEventFilter(filter);
    // Anything that still reaches Qt's own tip gets the same colours.
    QPalette tip = QToolTip::palette();
    tip.setColor(QPalette::ToolTipBase, Qt::black);
    tip.setColor(QPalette::ToolTipText, Qt::white);
    QToolTip::setPalette(tip);
}

void showText(const QPoint& globalPosition, const QString& text, QWidget* owner) {
    if (text.isEmpty()) {
        hideText();
        return;
    }
    OverlayBubble* bubble = current();
    if (!bubble) {
        bubble = new OverlayBubble;
        current() = bubble;
    }
    bubble->setProperty("owner", QVariant::fromValue<QObject*>(owner));
    bubble->setProperty("itemArea", QVariant());
    bubble->setTextFormat(Qt::AutoText);
    bubble->setWordWrap(false);
    bubble->setText(text);
    bubble->adjustSize();
    if (bubble->width() > 480) {
        bubble->setWordWrap(true);
        bubble->setFixedWidth(480);
        bubble->adjustSize();
    }
    // Below and right of the pointer, kept on its screen.
    QPoint at = globalPosition + QPoint(2, 18);
    if (const QScreen* screen = QGuiApplication::screenAt(globalPosition)) {
        const QRect room = screen->availableGeometry();
        if (at.x() + bubble->width() > room.right()) at.setX(room.right() - bubble->width());
        if (at.y() + bubble->height() > room.bottom()) at.setY(globalPosition.y() - 4 - bubble->height());
        at.setX(std::max(at.x(), room.left()));
        at.setY(std::max(at.y(), room.top()));
    }
    bubble->move(at);
    bubble->show();
    bubble->raise();
}

void hideText() {
    if (OverlayBubble* bubble = current()) {
        current() = nullptr;
        bubble->hide();
        bubble->deleteLater();
    }
}

OverlayBubble* shown() {
    OverlayBubble* bubble = current();
    return bubble && bubble->isVisible() ? bubble : nullptr;
}

}  // namespace TooltipOverlay
