#pragma once

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "models/flash_card.h"
#include "utils/value_notifier.h"

class QSequentialAnimationGroup;
class QVariantAnimation;
class QVBoxLayout;

// One main section: its bar label and icon, and how to make its screen (anew on every visit).
struct NavigationSection {
    QString label;
    QString icon;  // an AppIcons name
    std::function<QWidget*()> screen;
};

// What the bar's badges follow. The sync engine's task lock (busy while it is not idle) and
// the notification inbox (its unread count) plug in here; an absent source never pulses.
struct ScaffoldBadgeSources {
    Notifier<bool>* lockBusy = nullptr;
    Notifier<int>* unreadInboxCount = nullptr;
};

// The review screen's current card, readable from every section.
class CurrentCardProvider : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const std::optional<FlashCard>& card() const { return m_card; }
    // Stores the card (none when the queue is finished) and always tells the listeners.
    void select(std::optional<FlashCard> card);

signals:
    void changed();

private:
    std::optional<FlashCard> m_card;
};

namespace CurrentCardScope {
// The provider of the scaffold that `widget` lies in, or none; connect to its changed().
CurrentCardProvider* of(const QWidget* widget);
}  // namespace CurrentCardScope

// One item of the bottom bar: a rounded box around the section icon, its label below, and
// a pulsing dot while the section is busy (orange) or holds unread items (red). Tab reaches
// the items (a click does not take the focus from the screen); the arrow keys move along the
// bar and Enter or Space opens the focused section.
class BottomNavItem : public QAbstractButton {
    Q_OBJECT
public:
    BottomNavItem(const QString& label, const QString& icon, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    void setIconName(const QString& icon);
    void setState(bool selected, bool busy, bool unread);

    bool isSelected() const { return m_selected; }
    bool isBusy() const { return m_busy; }
    bool hasUnread() const { return m_unread; }
    bool shouldPulse() const { return m_busy || m_unread; }
    bool isPulsing() const;
    QColor pulseColor() const;
    // The dot's opacity now (0.3 ... 1.0).
    qreal pulseOpacity() const { return m_pulse; }
    // The dot's rectangle, for tests that look at the drawn item.
    QRectF dotRect() const;

    QSize sizeHint() const override;

signals:
    // Left/Right (or Home/End) pressed on the focused item: the focus should go `step` items
    // on (a large step means to the end).
    void focusStepRequested(int step);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QColor targetBoxColor() const;
    void animateBox();
    QRectF boxRect() const;
    QRectF iconRect() const;

    QString m_label, m_icon;
    bool m_selected = false, m_busy = false, m_unread = false, m_hovered = false;
    QColor m_boxColor{Qt::transparent};
    QVariantAnimation* m_boxAnimation;
    QSequentialAnimationGroup* m_pulseAnimation;
    qreal m_pulse = 1.0;
};

// The frame of the four main sections: the selected section's screen above a bottom
// navigation bar, the same at every window size. Only the selected screen exists: a switch
// discards the screen left and makes the chosen one anew.
class ResponsiveScaffold : public QWidget {
    Q_OBJECT
public:
    ResponsiveScaffold(QList<NavigationSection> sections, Notifier<int>* selectedIndexNotifier,
                       Notifier<bool>* zenModeNotifier, std::function<void()> onStatsTabTapped,
                       ScaffoldBadgeSources badges = {}, QWidget* parent = nullptr);
    ~ResponsiveScaffold() override;

    // New labels and icons (a language change); the shown screen stays, later visits use
    // the new factories.
    void setSections(QList<NavigationSection> sections);
    // The shown section's screen made again by its factory.
    void reloadSection();
    // Follows other notifiers, adopting the new index.
    void setNotifiers(Notifier<int>* selectedIndexNotifier, Notifier<bool>* zenModeNotifier);
    void setBadgeSources(ScaffoldBadgeSources badges);

    int selectedIndex() const { return m_selectedIndex; }
    QWidget* currentScreen() const { return m_page; }
    QWidget* bottomBar() const { return m_bar; }
    BottomNavItem* navItem(int index) const;
    CurrentCardProvider* cardProvider() const { return m_cardProvider; }

private:
    int normalizeIndex(int index) const;
    void updateSelectedIndex(int index);
    void syncSelectedIndexFromNotifier(bool rebuild = true);
    void notifyStatsTabTapped();
    void onLockStateChanged();
    void onInboxChanged();
    void handleZenModeChange();
    void showSection(int index);
    void rebuildBar();
    void refreshItems();
    void listenToNotifiers();
    void moveItemFocus(BottomNavItem* from, int step);
    // The first control of the shown screen that Tab would reach takes the focus.
    void focusIntoScreen();

    CurrentCardProvider* m_cardProvider;
    int m_selectedIndex = 0;
    bool m_isLockBusy = false;
    int m_unreadInboxCount = 0;

    QList<NavigationSection> m_sections;
    QPointer<Notifier<int>> m_selectedIndexNotifier;
    QPointer<Notifier<bool>> m_zenModeNotifier;
    std::function<void()> m_onStatsTabTapped;
    QPointer<Notifier<bool>> m_lockBusy;
    QPointer<Notifier<int>> m_unreadInbox;
    QList<QMetaObject::Connection> m_notifierConnections;
    QList<QMetaObject::Connection> m_badgeConnections;

    QVBoxLayout* m_body;
    QPointer<QWidget> m_page;
    QWidget* m_bar;
    QList<BottomNavItem*> m_items;
};
