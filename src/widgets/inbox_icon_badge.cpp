#include "widgets/inbox_icon_badge.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "services/notification_service.h"
#include "utils/timers.h"
#include "widgets/app_icons.h"

namespace {

constexpr qreal kDot = 7;
constexpr qreal kBadgeOutside = 3;
constexpr qreal kRadius = 8;
// Room around the box for the badge, the ring and the swing.
constexpr int kMargin = 6;
const QColor kRed(0xF4, 0x43, 0x36);

}  // namespace

InboxIconWithBadge::InboxIconWithBadge(NotificationService* service, QWidget* parent)
    : QAbstractButton(parent),
      m_service(service ? service : &NotificationService::instance()),
      m_pulseCtrl(new QVariantAnimation(this)),
      m_shake(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("inboxIcon"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());

    m_pulseCtrl->setDuration(kPulseMs);
    m_pulseCtrl->setStartValue(0.0);
    m_pulseCtrl->setEndValue(1.0);
    connect(m_pulseCtrl, &QVariantAnimation::valueChanged, this, [this] { update(); });
    m_shake->setDuration(kShakeMs);
    m_shake->setStartValue(1.0);
    m_shake->setEndValue(0.0);
    m_shake->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_shake, &QVariantAnimation::valueChanged, this, [this] { update(); });

    updateBadge();
    connect(&m_service->inboxNotifier(), &ValueNotifier::changed, this, &InboxIconWithBadge::updateBadge);
    connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, &InboxIconWithBadge::refreshTexts);
    refreshTexts();
}

InboxIconWithBadge::~InboxIconWithBadge() {
    // The timer is a child and goes with the view; the animations stop with it.
    delete m_shakeTimer;
    m_pulseCtrl->stop();
    m_shake->stop();
}

QSize InboxIconWithBadge::sizeHint() const {
    const int box = kIconSize + 2 * kPadding;
    return {box + 2 * kMargin, box + 2 * kMargin};
}

void InboxIconWithBadge::refreshTexts() {
    const AppLocalizations l10n = AppLocalizations::of();
    setToolTip(l10n.inboxTitle());
    setAccessibleName(l10n.inboxTitle());
    setAccessibleDescription(m_unreadCount > 0 ? QString::number(m_unreadCount) : QString());
}

void InboxIconWithBadge::updateBadge() {
    if (!m_service) return;
    const QList<NotificationItem> items = m_service->inboxNotifier().value();
    const int count = int(std::count_if(items.begin(), items.end(), [](const NotificationItem& item) { return !item.isRead; }));
    if (count == m_unreadCount) return;
    m_unreadCount = count;
    refreshTexts();
    update();
    if (count > 0 && !m_shakeTimer) {
        shake();
        QPointer<InboxIconWithBadge> self(this);
        m_shakeTimer = Timers::periodic(kShakeEveryMs, this, [self] {
            if (self) self->shake();
        });
    } else if (count == 0) {
        delete m_shakeTimer;
        m_shakeTimer = nullptr;
        m_pulseCtrl->stop();
        m_pulseCtrl->setCurrentTime(0);
        m_shake->stop();
        m_shakeCount = 0;
        update();
    }
}

void InboxIconWithBadge::shake() {
    m_pulseCtrl->stop();
    m_pulseCtrl->start();
    ++m_shakeCount;
    m_shake->stop();
    m_shake->start();
    update();
}

qreal InboxIconWithBadge::ringDiameter() const {
    const qreal v = m_pulseCtrl->currentValue().toDouble();
    return v > 0 ? 14 * v + 4 : 0;
}

qreal InboxIconWithBadge::ringOpacity() const {
    const qreal v = m_pulseCtrl->currentValue().toDouble();
    return v > 0 ? qBound(0.0, (1 - v) * 0.35, 0.35) : 0;
}

qreal InboxIconWithBadge::shakeOffset() const {
    if (m_unreadCount <= 0 || m_shake->state() != QAbstractAnimation::Running) return 0;
    const qreal t = m_shake->currentValue().toDouble();
    return 3 * std::sin(t * 6 * M_PI);
}

void InboxIconWithBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(shakeOffset(), 0);
    const qreal side = kIconSize + 2 * kPadding;
    const QRectF box(kMargin, kMargin, side, side);
    QPainterPath shape;
    shape.addRoundedRect(box, kRadius, kRadius);
    QColor fill(255, 255, 255, int(255 * (underMouse() ? 0.25 : 0.15)));
    painter.fillPath(shape, fill);
    if (hasFocus()) {
        painter.setPen(QPen(QColor(255, 255, 255, 200), 1.5));
        painter.drawPath(shape);
    }
    painter.drawPixmap(QPointF(box.left() + kPadding, box.top() + kPadding),
                       AppIcons::pixmap(QStringLiteral("inbox"), Qt::white, kIconSize, devicePixelRatioF()));
    if (m_unreadCount <= 0) return;
    // The dot's corner sits 3 units outside the icon's top right corner.
    const QPointF iconTopRight(box.left() + kPadding + kIconSize, box.top() + kPadding);
    const QPointF centre(iconTopRight.x() + kBadgeOutside - kDot / 2, iconTopRight.y() - kBadgeOutside + kDot / 2);
    painter.setPen(Qt::NoPen);
    if (const qreal d = ringDiameter(); d > 0) {
        QColor ring = kRed;
        ring.setAlphaF(float(ringOpacity()));
        painter.setBrush(ring);
        painter.drawEllipse(centre, d / 2, d / 2);
    }
    painter.setBrush(kRed);
    painter.drawEllipse(centre, kDot / 2, kDot / 2);
}
