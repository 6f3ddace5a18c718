#pragma once

#include <QAbstractButton>
#include <QPointer>

class NotificationService;
class QVariantAnimation;

// The header's inbox icon. While an inbox item is unread a red dot sits on its corner, a ring
// pulses out of the dot and the icon shakes sideways, at once and then every 3 seconds. The
// button only shows this; whoever places it decides what a click opens.
class InboxIconWithBadge : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int kIconSize = 18;
    static constexpr int kPadding = 6;
    static constexpr int kPulseMs = 800;
    static constexpr int kShakeMs = 400;
    static constexpr qint64 kShakeEveryMs = 3000;

    explicit InboxIconWithBadge(NotificationService* service = nullptr, QWidget* parent = nullptr);
    ~InboxIconWithBadge() override;

    int unreadCount() const { return m_unreadCount; }
    int shakeCount() const { return m_shakeCount; }
    bool shakeTimerRunning() const { return !m_shakeTimer.isNull(); }
    // Pulse value 0..1 (the ring's size and fade) and shake value 1..0 (eased out).
    QVariantAnimation* pulseAnimation() const { return m_pulseCtrl; }
    QVariantAnimation* shakeAnimation() const { return m_shake; }
    // The ring's diameter and opacity at the current pulse value; no ring at 0.
    qreal ringDiameter() const;
    qreal ringOpacity() const;
    // How far the icon is moved sideways now.
    qreal shakeOffset() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateBadge();
    void shake();
    void refreshTexts();

    QPointer<NotificationService> m_service;
    int m_unreadCount = 0;
    int m_shakeCount = 0;
    QVariantAnimation* m_pulseCtrl;
    QVariantAnimation* m_shake;
    QPointer<QObject> m_shakeTimer;
};
