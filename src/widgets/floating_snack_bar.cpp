#include "widgets/floating_snack_bar.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "utils/navigator_key.h"
#include "utils/timers.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"

namespace {

// Room for the shadow (black at 20 %, 8 below, blur 12) around the card's body.
constexpr int kShadowSide = 12, kShadowTop = 4, kShadowBottom = 20;
constexpr int kEdge = 16;
constexpr qreal kRadius = 14;
constexpr int kIconSize = 24;

const QColor kBlue600(30, 136, 229);
const QColor kBlueGrey600(84, 110, 122);

}  // namespace

TopSnackBarCard::TopSnackBarCard(const QString& message, SnackBarType type, std::function<void()> onClose,
                                 QWidget* parent)
    : QWidget(parent), m_type(type), m_onClose(std::move(onClose)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kShadowSide + 16, kShadowTop + 14, kShadowSide + 16, kShadowBottom + 14);
    row->setSpacing(12);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(kIconSize, kIconSize);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    m_label = new QLabel(this);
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
    connect(m_fadeIn, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_opacity = value.toReal();
        if (auto* e = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect())) e->setOpacity(m_opacity);
    });
    connect(m_fadeIn, &QVariantAnimation::finished, this, [this] {
        m_opacity = 1;
        setGraphicsEffect(nullptr);  // drawn plainly once fully shown
    });
    m_fadeIn->start();
}

QString TopSnackBarCard::text() const { return m_label->text(); }

void TopSnackBarCard::setText(const QString& text) {
    m_label->setText(text);
    if (parentWidget()) placeIn(parentWidget()->rect());
}

QRect TopSnackBarCard::bodyRect() const {
    return rect().adjusted(kShadowSide, kShadowTop, -kShadowSide, -kShadowBottom);
}

void TopSnackBarCard::placeIn(const QRect& area) {
    const int width = std::max(0, area.width() - 2 * kEdge) + 2 * kShadowSide;
    const int height = heightForWidth(width);
    setGeometry(area.left() + kEdge - kShadowSide, area.top() + kEdge - kShadowTop, width,
                height > 0 ? height : sizeHint().height());
}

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
    // A soft shadow from stacked, growing outlines.
    painter.setPen(Qt::NoPen);
    for (int spread = 12; spread >= 1; --spread) {
        painter.setBrush(QColor(0, 0, 0, 5));
        const QRectF r = body.translated(0, 8).adjusted(-spread, -spread, spread, spread);
        painter.drawRoundedRect(r, kRadius + spread, kRadius + spread);
    }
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

void FloatingSnackBarService::setNavigator(DialogHost* host) { m_navigator = host; }

void FloatingSnackBarService::setNavigatorKey(NavigatorKey* key) { m_navigatorKey = key; }

DialogHost* FloatingSnackBarService::navigator() const {
    if (m_navigator) return m_navigator;
    return m_navigatorKey ? qobject_cast<DialogHost*>(m_navigatorKey->currentState()) : nullptr;
}

QWidget* FloatingSnackBarService::overlay() const {
    DialogHost* host = navigator();
    return host ? host->window() : nullptr;
}

void FloatingSnackBarService::removeCurrent() {
    if (m_currentEntry) {
        m_currentEntry->hide();
        m_currentEntry->deleteLater();
    }
    m_currentEntry = nullptr;
}

TopSnackBarCard* FloatingSnackBarService::insert(QWidget* overlay, const QString& text, SnackBarType type) {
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
            if (m_followsCurrentMessage) m_currentMessage.reset();
        }
    });
    card->placeIn(overlay->rect());
    DialogHost* host = navigator();
    QObject::connect(host, &DialogHost::windowResized, card, [card, overlay] { card->placeIn(overlay->rect()); });
    host->addFloating(card);
    card->show();
    card->raise();
    m_currentEntry = card;
    return card;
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
    std::optional<qint64> lifetime = duration;
    if (!lifetime && kind == SnackBarType::success) lifetime = kSuccessMs;

    QWidget* window = overlay();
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
    m_followsCurrentMessage = false;
    expireAfter(insert(window, message, SnackBarType::success), kSuccessMs);
}

bool FloatingSnackBarService::updateMessage(const QString& message) {
    if (!m_currentEntry) return false;
    m_currentMessage = message;
    if (m_followsCurrentMessage) m_currentEntry->setText(message);
    return true;
}
