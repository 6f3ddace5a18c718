/*
 * Shows one status card at a time above the window's content. A show call finds the window through
 * the dialog host, removes the old card, inserts and places a new one, and may start a timer for
 * it; a tap, the timer, a language change or a newer message takes it away again. The card paints
 * itself and moves a separate shadow widget along with it. The service's current card, message
 * text and retranslation belong together, and removing a card clears the retranslation, so one has
 * to be set after its message is shown.
 */
#include "widgets/floating_snack_bar.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "l10n/localization_scope.h"
#include "utils/navigator_key.h"
#include "utils/timers.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"

namespace {

// Room for the shadow (black at 20 %, 8 below, blur 12) around the card's body.
constexpr int kShadowSide = 12, kShadowTop = 4, kShadowBottom = 20;
// The gap to the area's edges; half of it, 8, is the gap to a widget the card keeps clear of.
constexpr int kEdge = 16;
constexpr qreal kRadius = 14;
constexpr int kIconSize = 24;

const QColor kBlue600(30, 136, 229);
const QColor kBlueGrey600(84, 110, 122);

// The card's shadow (black at 20 %, 8 below, blur 12), drawn around the card's place. It
// takes no clicks: a control beside the card stays usable.
class CardShadow : public QWidget {
public:
    explicit CardShadow(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }
    void setOpacity(qreal opacity) {
        m_opacity = opacity;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(m_opacity);
        painter.setPen(Qt::NoPen);
        // Takes off the room that placeIn() added, which gives back the card's own rectangle.
        const QRectF body = QRectF(rect()).adjusted(kShadowSide, kShadowTop, -kShadowSide, -kShadowBottom);
        // Stacked, growing outlines.
        for (int spread = 12; spread >= 1; --spread) {
            painter.setBrush(QColor(0, 0, 0, 5));
            // The widest outline reaches 12 to each side, 12 - 8 = 4 above and 12 + 8 = 20 below,
            // exactly the room around the body. A larger spread or offset needs larger margins, or
            // the shadow is cut off.
            const QRectF r = body.translated(0, 8).adjusted(-spread, -spread, spread, spread);
            painter.drawRoundedRect(r, kRadius + spread, kRadius + spread);
        }
    }

private:
    qreal m_opacity = 0;
};

}  // namespace

// Places the message again when a widget it keeps clear of appears, moves or changes size.
class KeepClearWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    // Only listens: the base class's result lets the event go on to the watched widget.
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::Move:
            case QEvent::Resize:
                FloatingSnackBarService::instance().placeCurrent();
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }
};

TopSnackBarCard::TopSnackBarCard(const QString& message, SnackBarType type, std::function<void()> onClose,
                                 QWidget* parent)
    : QWidget(parent), m_type(type), m_onClose(std::move(onClose)) {
    setAccessibleName(message);
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    // A sibling of the card, so the parent may delete it first; the QPointer then turns null.
    // Being created later it would lie above the card, which showEvent() corrects.
    m_shadow = new CardShadow(parent);
    m_shadow->hide();
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(12);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(kIconSize, kIconSize);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    m_label = new QLabel(this);
    // Markup in a message is shown as it is written, not interpreted.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    m_label->setText(message);
    QFont font = m_label->font();
    font.setWeight(QFont::Medium);
    m_label->setFont(font);
    m_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(m_label, 1, Qt::AlignVCenter);
    updateColors();

    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0);
    setGraphicsEffect(effect);
    m_fadeIn = new QVariantAnimation(this);
    m_fadeIn->setDuration(200);
    m_fadeIn->setStartValue(0.0);
    m_fadeIn->setEndValue(1.0);
    // The opacity effect covers the card alone, so the shadow is given the same value at each
    // step.
    connect(m_fadeIn, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_opacity = value.toReal();
        if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect())) e->setOpacity(m_opacity);
        if (m_shadow) static_cast<CardShadow*>(m_shadow.data())->setOpacity(m_opacity);
    });
    connect(m_fadeIn, &QVariantAnimation::finished, this, [this] {
        m_opacity = 1;
        if (m_shadow) static_cast<CardShadow*>(m_shadow.data())->setOpacity(1);
        // Replacing the effect also deletes it, which is why the step handler above looks it up
        // anew each time instead of keeping a pointer.
        setGraphicsEffect(nullptr);  // drawn plainly once fully shown
    });
    m_fadeIn->start();
}

// The shadow is not a child and would otherwise outlive the card; if the parent has already
// deleted it, this deletes null and does nothing.
TopSnackBarCard::~TopSnackBarCard() { delete m_shadow; }

void TopSnackBarCard::showEvent(QShowEvent* event) {
    if (m_shadow) {
        m_shadow->show();
        m_shadow->stackUnder(this);
    }
    QWidget::showEvent(event);
    // Screen readers announce the message as it appears.
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

void TopSnackBarCard::hideEvent(QHideEvent* event) {
    if (m_shadow) m_shadow->hide();
    QWidget::hideEvent(event);
}

QString TopSnackBarCard::text() const { return m_label->text(); }

// A longer or shorter text can wrap to another number of lines, so the card is placed again to get
// its new height.
void TopSnackBarCard::setText(const QString& text) {
    m_label->setText(text);
    setAccessibleName(text);
    FloatingSnackBarService::instance().placeCurrent();
}

void TopSnackBarCard::placeIn(const QRect& area, const QList<QRect>& keepClear) {
    const int width = std::max(0, area.width() - 2 * kEdge);
    // The height follows from the width because the label wraps. Without a height for that width,
    // the size hint's height is used.
    const int wanted = heightForWidth(width);
    const int height = wanted > 0 ? wanted : sizeHint().height();
    // Returns the first widget the body would overlap with its top edge at the given y, or null
    // when that place is free.
    const auto covers = [&keepClear, width, height, left = area.left() + kEdge](int top) -> const QRect* {
        const QRect body(left, top, width, height);
        for (const QRect& r : keepClear) {
            if (body.intersects(r)) return &r;
        }
        return nullptr;
    };
    int top = area.top() + kEdge;
    if (const QRect* covered = covers(top)) {
        // Just above what it would cover, at the bottom, or else just below what it covers.
        const int above = covered->top() - kEdge / 2 - height;
        // QRect::bottom() is the last row inside, hence the + 1. In an area 800 high from 0, a
        // card 52 high gets 800 - 16 - 52 = 732; a bar starting at 744 then pushes it up to 744 -
        // 8 - 52 = 684.
        int bottom = area.bottom() + 1 - kEdge - height;
        // A bar along the bottom edge (the navigation) pushes it up to just above the bar.
        if (const QRect* atBottom = covers(bottom)) bottom = atBottom->top() - kEdge / 2 - height;
        const int below = covered->bottom() + 1 + kEdge / 2;
        // Each place must fit within the area's margins and be free of all the widgets, not just
        // the one first hit. With a toolbar from 0 to 48, above is -60 and fails, so the bottom is
        // tried, then 56 below the toolbar. If none will do, the card stays at the top.
        if (above >= area.top() + kEdge && !covers(above)) {
            top = above;
        } else if (bottom >= area.top() + kEdge && !covers(bottom)) {
            top = bottom;
        } else if (below + height <= area.bottom() + 1 - kEdge && !covers(below)) {
            top = below;
        }
    }
    setGeometry(area.left() + kEdge, top, width, height);
    if (m_shadow) {
        m_shadow->setGeometry(geometry().adjusted(-kShadowSide, -kShadowTop, kShadowSide, kShadowBottom));
    }
}

// Runs at construction, once the icon and label exist, and again on each palette change. The new
// palette goes to the label only, so it does not set off the card's own changeEvent() again.
void TopSnackBarCard::updateColors() {
    const ColorRoles& roles = AppTheme::current();
    QColor text = roles.onSurface;
    QColor icon;
    QString iconName;
    switch (m_type) {
        case SnackBarType::success:
            icon = roles.primary;
            iconName = AppIcons::success;
            break;
        case SnackBarType::error:
            icon = roles.error;
            iconName = AppIcons::error;
            break;
        case SnackBarType::processing:
            icon = Qt::white;
            text = Qt::white;
            iconName = AppIcons::processing;
            break;
    }
    m_icon->setPixmap(AppIcons::pixmap(iconName, icon, kIconSize, devicePixelRatioF()));
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, text);
    m_label->setPalette(palette);
}

void TopSnackBarCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = bodyRect();
    painter.setPen(Qt::NoPen);
    QColor fill;
    switch (m_type) {
        case SnackBarType::success: fill = kBlue600; break;
        case SnackBarType::error: fill = AppTheme::current().errorContainer; break;
        case SnackBarType::processing: fill = kBlueGrey600; break;
    }
    painter.setBrush(fill);
    painter.drawRoundedRect(body, kRadius, kRadius);
}

void TopSnackBarCard::mousePressEvent(QMouseEvent* event) {
    m_pressPos = event->position().toPoint();
    event->accept();
}

// Only the vertical distance counts: pressed at y 20, a release at 30 still closes the card and
// one at 31 does not. A sideways drag therefore closes it too.
void TopSnackBarCard::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // A tap or an upward swipe closes the card; a drag downwards does not.
    if (event->position().toPoint().y() - m_pressPos.y() > 10) return;
    if (m_onClose) m_onClose();
}

void TopSnackBarCard::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) updateColors();
    QWidget::changeEvent(event);
}

FloatingSnackBarService& FloatingSnackBarService::instance() {
    static FloatingSnackBarService service;
    return service;
}

FloatingSnackBarService::FloatingSnackBarService() {
    // The service is no QObject, so the signal's sender also serves as the connection's context.
    QObject::connect(&LocalizationScope::instance(), &LocalizationScope::changed,
                     &LocalizationScope::instance(), [this] { onLanguageChanged(); });
}

void FloatingSnackBarService::onLanguageChanged() {
    if (!m_currentEntry) return;
    if (!m_retranslation) {
        removeCurrent();
        if (m_followsCurrentMessage) m_currentMessage.reset();
        return;
    }
    // The card is set directly, not through updateMessage(), which would drop the retranslation
    // needed for the next language change.
    const QString text = m_retranslation();
    if (m_followsCurrentMessage) m_currentMessage = text;
    m_currentEntry->setText(text);
}

// Does nothing without a card on screen.
void FloatingSnackBarService::setRetranslation(std::function<QString()> text) {
    if (m_currentEntry) m_retranslation = std::move(text);
}

void FloatingSnackBarService::endProcessing() {
    if (!m_currentEntry || m_currentEntry->type() != SnackBarType::processing) return;
    removeCurrent();
    if (m_followsCurrentMessage) m_currentMessage.reset();
}

void FloatingSnackBarService::setNavigator(DialogHost* host) { m_navigator = host; }

void FloatingSnackBarService::setNavigatorKey(NavigatorKey* key) { m_navigatorKey = key; }

// A host set directly wins over the key. The key is asked at each call, so a host installed or
// replaced later is found.
DialogHost* FloatingSnackBarService::navigator() const {
    if (m_navigator) return m_navigator;
    return m_navigatorKey ? qobject_cast<DialogHost*>(m_navigatorKey->currentState()) : nullptr;
}

QWidget* FloatingSnackBarService::overlay() const {
    DialogHost* host = navigator();
    return host ? host->window() : nullptr;
}

// Deletion is deferred because this can run while the card is still handling an event. The pointer
// is cleared by hand, as a QPointer turns null only on the actual deletion. The message text is
// left to the callers.
void FloatingSnackBarService::removeCurrent() {
    m_retranslation = nullptr;
    if (m_currentEntry) {
        m_currentEntry->hide();
        m_currentEntry->deleteLater();
    }
    m_currentEntry = nullptr;
}

TopSnackBarCard* FloatingSnackBarService::insert(QWidget* overlay, const QString& text, SnackBarType type) {
    // The close handler needs a pointer to the card, so the card is made without one and gets it
    // below.
    auto* card = new TopSnackBarCard(text, type, {}, overlay);
    QPointer<TopSnackBarCard> self(card);
    // Closing by the user: only the card on screen resets the service.
    card->setOnClose([this, self] {
        if (!self) return;
        const bool current = self == m_currentEntry;
        self->hide();
        self->deleteLater();
        if (current) {
            m_currentEntry = nullptr;
            m_retranslation = nullptr;
            if (m_followsCurrentMessage) m_currentMessage.reset();
        }
    });
    m_currentEntry = card;
    // Needs the current card set, and gives it its geometry before it is first shown.
    placeCurrent();
    DialogHost* host = navigator();
    // Tied to the card, so the connection ends with it. The host is not null here: both callers
    // have already obtained a window from it.
    QObject::connect(host, &DialogHost::windowResized, card, [this] { placeCurrent(); });
    host->addFloating(card->shadow());
    host->addFloating(card);
    card->show();
    card->raise();
    return card;
}

void FloatingSnackBarService::keepClearOf(QWidget* widget) {
    // Entries of destroyed widgets have turned null and are dropped here, so the list does not
    // keep growing.
    m_keepClear.removeAll(nullptr);
    if (!widget || m_keepClear.contains(widget)) return;
    if (!m_keepClearWatcher) m_keepClearWatcher = new KeepClearWatcher(qApp);
    m_keepClear.append(widget);
    widget->installEventFilter(m_keepClearWatcher);
}

void FloatingSnackBarService::placeCurrent() {
    if (!m_currentEntry) return;
    QWidget* window = m_currentEntry->parentWidget();
    if (!window) return;
    QList<QRect> keepClear;
    for (const QPointer<QWidget>& widget : std::as_const(m_keepClear)) {
        // Skips widgets that are destroyed, hidden or in another window; mapTo() needs the target
        // to be an ancestor of the widget.
        if (!widget || !widget->isVisible() || widget->window() != window->window()) continue;
        keepClear.append(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()));
    }
    m_currentEntry->placeIn(window->rect(), keepClear);
}

void FloatingSnackBarService::expireAfter(TopSnackBarCard* entry, qint64 ms) {
    // The timer dies with its card, and a card that was replaced meanwhile is left alone.
    Timers::singleShot(ms, entry, [this, entry] {
        if (m_currentEntry == entry) removeCurrent();
    });
}

void FloatingSnackBarService::showSnackBar(const QString& message, std::optional<qint64> duration, bool isError,
                                           SnackBarType type) {
    const SnackBarType kind = isError ? SnackBarType::error : type;
    // A given duration holds for every kind, so an error with 5000 goes after 5 s. Without one,
    // success gets 2000 ms, processing its long limit, and an error no timer.
    std::optional<qint64> lifetime = duration;
    if (!lifetime && kind == SnackBarType::success) lifetime = kSuccessMs;

    QWidget* window = overlay();
    // The old card goes even when there is no window for a new one; showSuccess() leaves it in
    // that case.
    removeCurrent();
    if (!window) return;

    m_currentMessage = message;
    m_followsCurrentMessage = true;
    auto* card = insert(window, message, kind);
    if (lifetime) {
        expireAfter(card, *lifetime);
    } else if (kind == SnackBarType::processing) {
        expireAfter(card, kProcessingMs);
    }
}

void FloatingSnackBarService::showSuccess(const QString& message) {
    QWidget* window = overlay();
    if (!window) return;
    removeCurrent();
    // Detaches the card from the shared message: updateMessage() then stores its text but leaves
    // this card's wording alone.
    m_followsCurrentMessage = false;
    expireAfter(insert(window, message, SnackBarType::success), kSuccessMs);
}

bool FloatingSnackBarService::updateMessage(const QString& message) {
    if (!m_currentEntry) return false;
    // The old retranslation would bring back the replaced text at the next language change.
    m_retranslation = nullptr;
    m_currentMessage = message;
    if (m_followsCurrentMessage) m_currentEntry->setText(message);
    return true;
}
