#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QListView>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>

#include "models/notification_item.h"

class QLabel;
class QStackedWidget;
class QToolButton;
class DialogTitleBar;
class InboxListModel;
class ProgressIndicator;
class QVariantAnimation;

// The inbox list: rows are dragged sideways to delete, the list is pulled down past its top to
// refresh, and a row held for 500 ms starts the selection. F5 refreshes, Delete deletes the
// current row, Enter opens it.
class InboxListView : public QListView {
    Q_OBJECT
public:
    explicit InboxListView(QWidget* parent = nullptr);

    static constexpr int kPullDistance = 60;
    static constexpr qreal kSwipeShare = 0.4;
    static constexpr qint64 kLongPressMs = 500;

    // The row being dragged sideways and how far (negative: towards the left).
    int swipeRow() const { return m_swipeRow; }
    qreal swipeOffset() const { return m_swipeOffset; }

signals:
    void rowClicked(int row);
    void avatarClicked(int row);
    void deleteClicked(int row);
    void rowHeld(int row);
    void rowSwiped(int row);
    void activated(int row);
    void pulled();
    void refreshRequested();
    void deleteRequested(int row);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Drags from the end side towards the start side: leftwards unless right to left.
    qreal towardsStart(qreal dx) const { return isRightToLeft() ? dx : -dx; }
    void springBack();
    void cancelHold();

    QPoint m_pressPos;
    int m_pressRow = -1;
    bool m_pressed = false;
    bool m_moved = false;
    bool m_held = false;
    bool m_pullSent = false;
    int m_swipeRow = -1;
    qreal m_swipeOffset = 0;
    QPointer<QObject> m_holdTimer;
    QPointer<QVariantAnimation> m_spring;
};

// The inbox dialog's content: the title with the unread count, the header row of the
// selection, and the list of the visible notifications (highest priority first, then newest).
class InboxDialogContent : public QWidget {
    Q_OBJECT
public:
    explicit InboxDialogContent(QWidget* parent = nullptr);

    // "Just now", "5 min ago", "3 h ago", or month/day and time ("3/7 09:05").
    static QString formatTime(qint64 scheduledMs, qint64 nowMs);
    // "2025/03/07 09:05".
    static QString detailTime(qint64 ms);
    // Only web addresses leave the program from the inbox.
    static bool isWebAddress(const QString& address);

    const QList<NotificationItem>& items() const { return m_items; }
    QSet<qint64> selectedIds() const { return m_selectedIds; }
    bool selectionMode() const { return m_selectionMode; }
    bool refreshing() const { return m_refreshing; }
    QString titleText() const;
    QString counterText() const;
    bool showsEmpty() const;

    InboxListView* listView() const { return m_list; }
    QToolButton* selectionButton() const { return m_selectButton; }
    QToolButton* selectAllButton() const { return m_selectAllButton; }
    QToolButton* deleteSelectedButton() const { return m_deleteButton; }
    ProgressIndicator* ring() const { return m_ring; }
    // The areas of a row the pointer acts on, in the list's viewport.
    QRect rowRect(int row) const;
    QRect avatarRect(int row) const;
    QRect deleteRect(int row) const;

    // Runs a fetch with the progress ring (the list pulled down, F5).
    void refresh();

signals:
    // The list was rebuilt from the inbox.
    void rebuilt();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuild();
    void load(bool withRing);
    void setRefreshing(bool on);
    void updateHeader();
    void toggleSelected(qint64 id);
    void onRowClicked(int row);
    void onAvatarClicked(int row);
    void onRowHeld(int row);
    void deleteItem(const NotificationItem& item);
    void deleteSelected();
    void toggleRead(const NotificationItem& item);
    void markRead(const NotificationItem& item);
    void showDetail(const NotificationItem& item);
    void handleAction(const NotificationItem& item);
    // Runs a store operation, then reloads the inbox; `hidden` rows stay out of the list
    // meanwhile and come back when the operation fails.
    void store(QCoro::Task<void> operation, QList<qint64> hidden, std::function<void()> onDone = nullptr);
    void placeRing();

    QList<NotificationItem> m_items;
    QSet<qint64> m_selectedIds;
    QSet<qint64> m_hiddenIds;
    bool m_selectionMode = false;
    bool m_refreshing = false;

    DialogTitleBar* m_titleBar = nullptr;
    QLabel* m_titleLabel = nullptr;
    QStackedWidget* m_stack = nullptr;
    QLabel* m_counter = nullptr;
    QToolButton* m_selectButton = nullptr;
    QToolButton* m_selectAllButton = nullptr;
    QToolButton* m_deleteButton = nullptr;
    InboxListView* m_list = nullptr;
    InboxListModel* m_model = nullptr;
    ProgressIndicator* m_ring = nullptr;
};

// Opens the inbox over the window of `parent` and fetches the notifications; returns at once.
void showInboxDialog(QWidget* parent);
