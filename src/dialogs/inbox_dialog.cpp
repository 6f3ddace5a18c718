/*
 * Shows the notification inbox as a dialog whose rows can be opened, marked read, selected and
 * deleted, with a second dialog for the details of one row. Data flows from NotificationService's
 * inboxNotifier through rebuild, which filters and sorts its value into m_items and copies that to
 * the model, and the delegate paints from the model's roles. Gestures flow back as row numbers:
 * the list view emits signals, the content looks the row up in m_items and writes through store,
 * which reloads the inbox afterwards. The selection lives in the content as ids, and updateHeader
 * hands it to the model, so a change of the selection or its mode has to be followed by that call.
 * Painting and hit testing share rowParts, so what is drawn and what can be clicked stay in the
 * same place.
 */
#include "dialogs/inbox_dialog.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QDebug>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cstdlib>

#include "l10n/app_localizations.h"
#include "services/notification_service.h"
#include "storage/database_service.h"
#include "utils/clock.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/card_markdown_view.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/progress_indicator.h"
#include "widgets/settings_dialog_frame.h"

namespace {

// Fixed height, which lets the view treat rows as uniform; the title line and two body lines have
// to fit in it, less 10 pixels above and below.
constexpr int kRowHeight = 88;
constexpr int kPadding = 12;
constexpr int kCheckSize = 22;
constexpr int kAvatarSize = 40;
constexpr int kDeleteSize = 32;
const QColor kRed(0xE5, 0x39, 0x35);

// Compared exactly, case included, with a notification's actiontype, both for the button's label
// and for opening the address.
const QString kUrlAction = QStringLiteral("URL");

// Starts above Qt::UserRole so that the values cannot collide with Qt's own roles. IdRole is what
// lets rebuild find the current notification again after the rows have changed.
enum Role { IdRole = Qt::UserRole + 1, ItemRole, SelectedRole, SelectionModeRole, TimeRole };

// Where the parts of a row are, left to right; mirrored for right-to-left.
struct RowParts {
    // A part that the current mode does not show stays a null rectangle: check outside selection
    // mode, remove inside it.
    QRect check, avatar, text, time, remove;
};

// Lays the parts out left to right and mirrors them at the end. A row 400 wide and 88 high at 0,0
// outside selection mode has its middle at y 43, the avatar at x 12 to 51, the delete button at
// 356 to 387 and the text from 64 to 347, 284 wide. In selection mode the check takes 12 to 33,
// the avatar moves to 44, and the text runs from 96 to 387.
RowParts rowParts(const QRect& row, bool selectionMode, Qt::LayoutDirection direction) {
    RowParts parts;
    int x = row.left() + kPadding;
    const int midY = row.center().y();
    if (selectionMode) {
        parts.check = QRect(x, midY - kCheckSize / 2, kCheckSize, kCheckSize);
        x += kCheckSize + 10;
    }
    parts.avatar = QRect(x, midY - kAvatarSize / 2, kAvatarSize, kAvatarSize);
    x += kAvatarSize + 12;
    int right = row.right() - kPadding;
    if (!selectionMode) {
        // QRect::right() is the last pixel inside the rectangle, hence the + 1 here and in the
        // text width below.
        parts.remove = QRect(right - kDeleteSize + 1, midY - kDeleteSize / 2, kDeleteSize, kDeleteSize);
        right -= kDeleteSize + 8;
    }
    // A row too narrow for its parts gives a text width of 0, not a negative one.
    parts.text = QRect(x, row.top() + 10, std::max(0, right - x + 1), row.height() - 20);
    // visualRect leaves left-to-right rectangles as they are and reflects the others within the
    // row, so the sums above need no second version.
    const auto mirror = [&](QRect& r) {
        if (!r.isNull()) r = QStyle::visualRect(direction, row, r);
    };
    mirror(parts.check);
    mirror(parts.avatar);
    mirror(parts.text);
    mirror(parts.remove);
    return parts;
}

// Up to `maxLines` lines of `text` in `width`, the last cut with an ellipsis when more is left.
QStringList elidedLines(const QString& text, const QFont& font, int width, int maxLines) {
    QString flat = text;
    // QTextLayout breaks lines at a line separator but not at a plain newline. One character
    // replaces one, so positions in the text stay the same.
    flat.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    const QFontMetrics metrics(font);
    while (lines.size() < maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        QString part = flat.mid(line.textStart(), line.textLength());
        // The last allowed line with text left over is cut from its start to the end of the whole
        // text, not to the end of the line, because elidedText adds the ellipsis only to text that
        // is too wide. With two lines and the second starting at character 30 of 100, characters
        // 30 to 99 are what gets shortened to the width.
        if (lines.size() == maxLines - 1 && line.textStart() + line.textLength() < flat.size()) {
            part = metrics.elidedText(flat.mid(line.textStart()).replace(QChar::LineSeparator, QLatin1Char(' ')),
                                      Qt::ElideRight, width);
        }
        part.replace(QChar::LineSeparator, QLatin1Char(' '));
        // The range of a line can include the space or separator it broke at; trimming removes
        // that before drawing.
        lines.append(part.trimmed());
    }
    layout.endLayout();
    return lines;
}

}  // namespace

// ---- Model ----

class InboxListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // Replaces the rows with a full reset, which makes the view forget its current index. rebuild
    // therefore reads the current row before this call and sets it again afterwards.
    void setState(const QList<NotificationItem>& items, const QSet<qint64>& selected, bool selectionMode) {
        beginResetModel();
        m_items = items;
        m_selected = selected;
        m_selectionMode = selectionMode;
        // One moment for the whole list, so that two rows are never measured against different
        // clocks. The relative times stand still until the next setState.
        m_now = Clock::nowMs();
        endResetModel();
    }
    // Repaints without a reset, so the current row and the scroll position survive ticking a row.
    void setSelection(const QSet<qint64>& selected, bool selectionMode) {
        m_selected = selected;
        m_selectionMode = selectionMode;
        // An empty model has no first and last index to report.
        if (!m_items.isEmpty()) emit dataChanged(index(0), index(int(m_items.size()) - 1));
    }

    // A flat list: a valid parent has no children.
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_items.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= m_items.size()) return {};
        const NotificationItem& item = m_items.at(index.row());
        switch (role) {
            case Qt::DisplayRole:
            case Qt::AccessibleTextRole:
                return item.title;
            case Qt::AccessibleDescriptionRole:
                return item.body;
            case IdRole:
                return item.id;
            case ItemRole:
                return QVariant::fromValue(item);
            case SelectedRole:
                return m_selected.contains(item.id);
            case SelectionModeRole:
                return m_selectionMode;
            // Formatted here and not in the delegate, since the moment it is measured against
            // belongs to the model.
            case TimeRole:
                return InboxDialogContent::formatTime(item.scheduled, m_now);
            default:
                return {};
        }
    }

private:
    QList<NotificationItem> m_items;
    QSet<qint64> m_selected;
    bool m_selectionMode = false;
    qint64 m_now = 0;
};

// ---- Delegate ----

namespace {

// Paints a row without keeping any state of its own: the notification and selection come from the
// model's roles, the swipe from the list view. It draws the buttons as pictures; clicks on them
// are worked out in InboxListView::mouseReleaseEvent with the same rowParts.
class InboxRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Has to give the same height for every row, because the view is set to uniform item sizes and
    // then relies on one measurement for the whole list.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), kRowHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const ColorRoles& roles = AppTheme::current();
        const auto item = index.data(ItemRole).value<NotificationItem>();
        const bool selected = index.data(SelectedRole).toBool();
        const bool selectionMode = index.data(SelectionModeRole).toBool();
        const auto* view = qobject_cast<const InboxListView*>(option.widget);
        // Zero for rows other than the one being swiped, and for a widget that is not an
        // InboxListView.
        const qreal offset = view && view->swipeRow() == index.row() ? view->swipeOffset() : 0;

        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect full = option.rect;
        if (offset != 0) {
            // Behind the row: red with a delete icon on the side it is uncovering.
            painter->fillRect(full, kRed);
            const QPixmap icon = AppIcons::pixmap(QStringLiteral("trash-2"), Qt::white, 24, painter->device()->devicePixelRatioF());
            // A negative offset has moved the row left and uncovers its right edge, so the icon
            // goes there. In a row from 0 to 399 it stands at x 355, or at 20 when the row moved
            // right.
            const int x = offset < 0 ? full.right() - 20 - 24 : full.left() + 20;
            painter->drawPixmap(QRect(x, full.center().y() - 12, 24, 24), icon);
        }
        // The content below is placed in the shifted rectangle and moves with the finger, while
        // the divider uses the unshifted one and stays.
        const QRect row = full.translated(int(offset), 0);
        QColor background = roles.surfaceContainerHigh;
        // Selection wins over hover. Both tints are laid over the opaque surface colour, so the
        // result also covers the red behind a swiped row.
        if (selected) background = AppTheme::over(QColor(roles.primary.red(), roles.primary.green(), roles.primary.blue(), 40), background);
        else if (option.state & QStyle::State_MouseOver) background = AppTheme::over(roles.hover, background);
        painter->fillRect(row, background);
        // The view's own focus is asked for as well, so the ring goes when the focus moves to
        // another widget.
        if (view && view->hasFocus() && (option.state & QStyle::State_HasFocus)) {
            painter->setPen(QPen(AppTheme::focusRingColor(background), 2));
            painter->drawRect(QRectF(row).adjusted(1, 1, -1, -1));
        }

        const RowParts parts = rowParts(row, selectionMode, option.direction);
        if (selectionMode) {
            if (selected) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(roles.primary);
                painter->drawEllipse(parts.check);
                // A margin of 4 on both sides leaves 14 of the 22 pixels, the size the icon is
                // asked for, so it is not scaled.
                painter->drawPixmap(parts.check.adjusted(4, 4, -4, -4),
                                    AppIcons::pixmap(QStringLiteral("check"), roles.onPrimary, kCheckSize - 8,
                                                     painter->device()->devicePixelRatioF()));
            } else {
                painter->setPen(QPen(roles.outline, 2));
                painter->setBrush(Qt::NoBrush);
                painter->drawEllipse(QRectF(parts.check).adjusted(1, 1, -1, -1));
            }
        }
        // The avatar: accent colours while unread, with a red dot.
        painter->setPen(Qt::NoPen);
        painter->setBrush(item.isRead ? roles.surfaceContainerHighest : roles.primaryContainer);
        painter->drawEllipse(parts.avatar);
        const int iconSize = 22;
        // The centre of an even-sized QRect is rounded down, which the - 1 makes up for. An avatar
        // from 12 to 51 has its centre at 31; the icon then runs from 21 to 42, with 9 pixels free
        // on either side.
        const QRect iconRect(parts.avatar.center() - QPoint(iconSize / 2 - 1, iconSize / 2 - 1), QSize(iconSize, iconSize));
        painter->drawPixmap(iconRect, AppIcons::pixmap(QStringLiteral("bell"),
                                                       item.isRead ? roles.onSurfaceVariant : roles.onPrimaryContainer,
                                                       iconSize, painter->device()->devicePixelRatioF()));
        if (!item.isRead) {
            painter->setBrush(kRed);
            // Outlining the dot in the row's background, tint included, sets it off from the
            // avatar it overlaps.
            painter->setPen(QPen(background, 1.5));
            painter->drawEllipse(QRectF(parts.avatar.right() - 9, parts.avatar.top() - 1, 10, 10));
        }

        // Title and time on the first line, the body on up to two below.
        QFont titleFont = option.font;
        titleFont.setPixelSize(15);
        titleFont.setWeight(item.isRead ? QFont::Normal : QFont::DemiBold);
        QFont smallFont = option.font;
        smallFont.setPixelSize(12);
        QFont bodyFont = option.font;
        bodyFont.setPixelSize(13);
        const QString time = index.data(TimeRole).toString();
        const QFontMetrics timeMetrics(smallFont);
        // Two spare pixels on top of the measured width; the time is drawn whole, and the title
        // gives up the room.
        const int timeWidth = timeMetrics.horizontalAdvance(time) + 2;
        const QFontMetrics titleMetrics(titleFont);
        const QRect text = parts.text;
        const int titleHeight = titleMetrics.height();
        // The title gets what the time leaves, less a gap of 8. In a text area 284 wide with a
        // time 50 wide that is 226 pixels; a time wider than the area gives 0.
        QRect titleRect(text.left(), text.top(), std::max(0, text.width() - timeWidth - 8), titleHeight);
        QRect timeRect(text.right() - timeWidth + 1, text.top(), timeWidth, titleHeight);
        // A second mirroring, this time inside the text area: rowParts has only moved that area as
        // a whole and knows nothing of title and time.
        titleRect = QStyle::visualRect(option.direction, text, titleRect);
        timeRect = QStyle::visualRect(option.direction, text, timeRect);
        const Qt::Alignment start = Qt::AlignLeft | Qt::AlignVCenter;
        painter->setFont(titleFont);
        painter->setPen(roles.onSurface);
        QString title = item.title;
        // The title has a single line, so a line break in it becomes a space before it is cut.
        title.replace(QLatin1Char('\n'), QLatin1Char(' '));
        // visualAlignment turns left into right for right-to-left rows, so the text starts at the
        // side the mirrored rectangle reads from.
        painter->drawText(titleRect, int(QStyle::visualAlignment(option.direction, start)),
                          titleMetrics.elidedText(title, Qt::ElideRight, titleRect.width()));
        painter->setFont(smallFont);
        painter->setPen(roles.onSurfaceVariant);
        painter->drawText(timeRect, int(QStyle::visualAlignment(option.direction, Qt::AlignRight | Qt::AlignVCenter)), time);
        painter->setFont(bodyFont);
        const QFontMetrics bodyMetrics(bodyFont);
        int y = text.top() + titleHeight + 4;
        for (const QString& line : elidedLines(item.body, bodyFont, text.width(), 2)) {
            painter->drawText(QRect(text.left(), y, text.width(), bodyMetrics.height()),
                              int(QStyle::visualAlignment(option.direction, start)), line);
            y += bodyMetrics.height();
        }

        if (!selectionMode) {
            // The picture is 20 pixels inside a 32 pixel button, so the area that takes the click
            // is larger than the icon.
            painter->drawPixmap(parts.remove.adjusted(6, 6, -6, -6),
                                AppIcons::pixmap(QStringLiteral("trash-2"), kRed, kDeleteSize - 12,
                                                 painter->device()->devicePixelRatioF()));
        }
        // A thin divider under every row but the last.
        if (index.row() + 1 < index.model()->rowCount()) {
            painter->setPen(QPen(roles.divider(), 1));
            // Half a pixel down puts the centre of the one pixel pen on the middle of the row's
            // last pixel line; with antialiasing on it would otherwise smear over two.
            painter->drawLine(QPointF(full.left() + kPadding, full.bottom() + 0.5), QPointF(full.right() - kPadding, full.bottom() + 0.5));
        }
        painter->restore();
    }
};

// The format is set before the text. A QLabel left to itself guesses whether text is rich, and a
// notification's title holding tags would then be rendered instead of shown as written.
QLabel* plainLabel(const QString& text) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// The button shows an icon alone, so the tip doubles as its accessible name.
QToolButton* headerButton(const QString& icon, const QString& tip, const QString& name) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(20, 20));
    button->setIcon(AppIcons::icon(icon, AppTheme::current().onSurfaceVariant, 20));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    return button;
}

}  // namespace

// ---- List view ----

InboxListView::InboxListView(QWidget* parent) : QListView(parent) {
    setObjectName(QStringLiteral("inboxList"));
    // The view keeps no selection. Ticked rows are held as ids by InboxDialogContent, which lets
    // them survive the model resets that would clear a selection of the view's own.
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Relies on the delegate's fixed row height; rows of differing heights would be laid out
    // wrongly with this on.
    setUniformItemSizes(true);
    setMouseTracking(true);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAttribute(Qt::WA_Hover);
    viewport()->setAutoFillBackground(false);
}

// Called on a new press, once the pointer has moved, and on release, so that a hold cannot be
// reported for a press that has become something else.
void InboxListView::cancelHold() {
    if (m_holdTimer) delete m_holdTimer.data();
}

// Starts a gesture that mouseMoveEvent classifies and mouseReleaseEvent finishes. The base class
// is not called, so QListView's own press handling does not mix with the swipe, hold and drag
// handled here. Other buttons than the left one are swallowed.
void InboxListView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    m_pressPos = event->position().toPoint();
    // -1 when the press lands below the last row; such a press can still pull or scroll, but has
    // no hold, swipe or click.
    m_pressRow = indexAt(m_pressPos).row();
    m_pressed = true;
    m_moved = false;
    m_held = false;
    m_pullSent = false;
    // An animation stopped before its end does not emit finished, so the reset of the swiped row
    // that springBack does there has to be done here.
    if (m_spring) m_spring->stop();
    m_swipeRow = -1;
    m_swipeOffset = 0;
    if (m_pressRow >= 0) setCurrentIndex(model()->index(m_pressRow, 0));
    cancelHold();
    if (m_pressRow >= 0) {
        // The callback keeps the row it was started for and compares it with the state at the time
        // it runs, so it does nothing once the press has ended, moved or begun on another row.
        const int row = m_pressRow;
        m_holdTimer = Timers::singleShot(kLongPressMs, this, [this, row] {
            if (!m_pressed || m_moved || m_pressRow != row) return;
            // Keeps the release that follows from counting as a click too, which would toggle the
            // same row right back.
            m_held = true;
            emit rowHeld(row);
        });
    }
    event->accept();
}

// Decides once per press between a swipe and a vertical drag, on the first move past the
// threshold, and keeps to that until the release. Without a press the event goes to the base
// class, which tracks the hover.
void InboxListView::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressed) {
        QListView::mouseMoveEvent(event);
        return;
    }
    const QPoint delta = event->position().toPoint() - m_pressPos;
    // A small tremble still counts as a click: a move of 5 and 2 pixels sums to 7 and is ignored,
    // 5 and 3 sums to 8 and starts a drag.
    if (!m_moved && delta.manhattanLength() < 8) return;
    if (!m_moved) {
        m_moved = true;
        cancelHold();
        // Sideways on a row: a swipe; anything else moves the list or pulls it.
        if (m_pressRow >= 0 && !m_held && std::abs(delta.x()) > std::abs(delta.y())) m_swipeRow = m_pressRow;
    }
    if (m_swipeRow >= 0) {
        // Only towards the start side; the other way the row stays put.
        const qreal dx = delta.x();
        // A move the other way gives 0 and not a stop, so the row follows again when the pointer
        // turns back within the same press.
        m_swipeOffset = towardsStart(dx) > 0 ? dx : 0;
        viewport()->update();
    } else {
        QScrollBar* bar = verticalScrollBar();
        if (bar->value() <= bar->minimum() && delta.y() > kPullDistance && !m_pullSent) {
            // One refresh per press, however far the pull goes on. The flag is cleared by the next
            // press.
            m_pullSent = true;
            emit pulled();
        } else if (delta.y() < 0 || bar->value() > bar->minimum()) {
            // An ordinary drag scrolls the list, as a finger would.
            const QPoint step = event->position().toPoint() - m_pressPos;
            // Dragging up 30 pixels makes the step -30 and raises the scroll value by 30, so the
            // content keeps up with the pointer.
            bar->setValue(bar->value() - step.y());
            // The next step is measured from here, or the distance so far would be scrolled again.
            // A downward drag at the top does not come through this branch, so its distance adds
            // up from the press until it is long enough for a pull.
            m_pressPos = event->position().toPoint();
        }
    }
    event->accept();
}

// Ends the gesture: a swipe deletes or springs back, and a press that neither moved nor was held
// becomes a click on the part of the row under the pointer.
void InboxListView::mouseReleaseEvent(QMouseEvent* event) {
    if (!m_pressed || event->button() != Qt::LeftButton) {
        event->accept();
        return;
    }
    m_pressed = false;
    cancelHold();
    const QPoint pos = event->position().toPoint();
    if (m_swipeRow >= 0) {
        const int row = m_swipeRow;
        const qreal width = visualRect(model()->index(row, 0)).width();
        // The distance is a share of the row's width, so it grows with the dialog. The width is 0
        // when the row has gone from the model during the swipe; without that check 0 would count
        // as far enough.
        if (towardsStart(m_swipeOffset) >= kSwipeShare * width && width > 0) {
            // Cleared before the signal, because its receiver rebuilds the list right away and the
            // row that moves up into this place would be painted shifted.
            m_swipeRow = -1;
            m_swipeOffset = 0;
            emit rowSwiped(row);
        } else {
            springBack();
        }
        event->accept();
        return;
    }
    // A click needs the press and the release on the same row with no drag or hold between them.
    if (m_moved || m_held || m_pressRow < 0 || indexAt(pos).row() != m_pressRow) {
        event->accept();
        return;
    }
    const QModelIndex index = model()->index(m_pressRow, 0);
    // Worked out from the current mode and direction exactly as the delegate does for painting. In
    // selection mode there is no delete button, and a press on the check counts as one on the row.
    const RowParts parts =
        rowParts(visualRect(index), index.data(SelectionModeRole).toBool(), layoutDirection());
    if (parts.avatar.contains(pos)) {
        emit avatarClicked(m_pressRow);
    } else if (!parts.remove.isNull() && parts.remove.contains(pos)) {
        emit deleteClicked(m_pressRow);
    } else {
        emit rowClicked(m_pressRow);
    }
    event->accept();
}

// Qt sends this event in place of the second press. Without treating it as one, m_pressed would
// stay false and the release after it would be ignored.
void InboxListView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A second click is a click of its own (select, deselect), not an edit.
    mousePressEvent(event);
}

// Brings a swipe that was too short back to 0 in 180 milliseconds. m_swipeRow stays set until the
// end, since the delegate shifts the row only while it matches; the finished handler then lets go
// of it.
void InboxListView::springBack() {
    if (m_spring) m_spring->stop();
    auto* spring = new QVariantAnimation(this);
    m_spring = spring;
    spring->setStartValue(m_swipeOffset);
    spring->setEndValue(0.0);
    spring->setDuration(180);
    spring->setEasingCurve(QEasingCurve::OutCubic);
    connect(spring, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_swipeOffset = v.toReal();
        viewport()->update();
    });
    connect(spring, &QVariantAnimation::finished, this, [this] {
        m_swipeRow = -1;
        m_swipeOffset = 0;
        viewport()->update();
    });
    // The animation deletes itself when it ends or is stopped, so a new one is made for each
    // return.
    spring->start(QAbstractAnimation::DeleteWhenStopped);
}

// Handles the keys that act on the current row before the base class sees them. They are accepted
// even when there is no current row, so they do not travel on to the dialog; the others keep
// QListView's navigation.
void InboxListView::keyPressEvent(QKeyEvent* event) {
    const int row = currentIndex().isValid() ? currentIndex().row() : -1;
    switch (event->key()) {
        case Qt::Key_F5:
            emit refreshRequested();
            event->accept();
            return;
        case Qt::Key_Delete:
            if (row >= 0) emit deleteRequested(row);
            event->accept();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            if (row >= 0) emit rowClicked(row);
            event->accept();
            return;
        default:
            break;
    }
    QListView::keyPressEvent(event);
}

// ---- Content ----

InboxDialogContent::InboxDialogContent(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("inboxDialog"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_titleLabel = plainLabel(QString());
    m_titleLabel->setObjectName(QStringLiteral("inboxTitle"));
    QFont titleFont = m_titleLabel->font();
    titleFont.setPixelSize(16);
    titleFont.setWeight(QFont::DemiBold);
    m_titleLabel->setFont(titleFont);
    m_titleBar = new DialogTitleBar(m_titleLabel, std::nullopt, std::nullopt, 16);
    column->addWidget(m_titleBar);

    m_stack = new QStackedWidget;
    // The empty page: a large icon and the text.
    auto* empty = new QWidget;
    empty->setObjectName(QStringLiteral("inboxEmpty"));
    // Focusable, so that F5 refreshes an empty inbox too.
    empty->setFocusPolicy(Qt::StrongFocus);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->addStretch(1);
    auto* emptyIcon = new QLabel;
    emptyIcon->setObjectName(QStringLiteral("emptyIcon"));
    emptyIcon->setAlignment(Qt::AlignCenter);
    emptyIcon->setPixmap(AppIcons::pixmap(QStringLiteral("inbox"), AppTheme::current().outline, 64, devicePixelRatioF()));
    emptyColumn->addWidget(emptyIcon);
    QLabel* emptyText = plainLabel(AppLocalizations::of().noNotifications());
    emptyText->setAlignment(Qt::AlignCenter);
    AppTheme::setTextColor(emptyText, AppTheme::current().onSurfaceVariant);
    emptyColumn->addWidget(emptyText);
    emptyColumn->addStretch(1);
    // The order in the stack matters: rebuild and showsEmpty take index 0 for the empty page and 1
    // for the list.
    m_stack->addWidget(empty);

    auto* listPage = new QWidget;
    auto* listColumn = new QVBoxLayout(listPage);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 6, 10, 6);
    header->setSpacing(4);
    m_counter = plainLabel(QString());
    m_counter->setObjectName(QStringLiteral("selectionCounter"));
    header->addWidget(m_counter);
    header->addStretch(1);
    m_selectButton = headerButton(QStringLiteral("list-checks"), QStringLiteral("Select"), QStringLiteral("selectButton"));
    m_selectButton->setCheckable(true);
    m_selectAllButton = headerButton(QStringLiteral("check-check"), QStringLiteral("Select all"), QStringLiteral("selectAllButton"));
    m_deleteButton = headerButton(QStringLiteral("trash-2"), QStringLiteral("Delete"), QStringLiteral("deleteSelectedButton"));
    header->addWidget(m_selectButton);
    header->addWidget(m_selectAllButton);
    header->addWidget(m_deleteButton);
    listColumn->addLayout(header);
    m_list = new InboxListView;
    m_list->setAccessibleName(AppLocalizations::of().inboxTitle());
    m_model = new InboxListModel(this);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new InboxRowDelegate(m_list));
    listColumn->addWidget(m_list, 1);
    m_stack->addWidget(listPage);
    column->addWidget(m_stack, 1);

    // A child of the dialog outside its layout, so that it floats over the list. That is why
    // placeRing has to position and raise it by hand.
    m_ring = new ProgressIndicator(this);
    m_ring->setObjectName(QStringLiteral("refreshRing"));
    m_ring->setLook(32, 3, &ColorRoles::primary);
    m_ring->hide();

    connect(m_selectButton, &QToolButton::clicked, this, [this] {
        // Switching the mode in either direction starts from an empty selection, so no ticks are
        // left over that the rows no longer show.
        if (!m_selectedIds.isEmpty()) m_selectedIds.clear();
        m_selectionMode = !m_selectionMode;
        updateHeader();
    });
    connect(m_selectAllButton, &QToolButton::clicked, this, [this] {
        // Comparing sizes is enough, because rebuild removes ids from the selection that have no
        // row. With everything ticked the button clears instead.
        if (m_selectedIds.size() == m_items.size()) {
            m_selectedIds.clear();
        } else {
            for (const NotificationItem& item : m_items) m_selectedIds.insert(item.id);
        }
        updateHeader();
    });
    connect(m_deleteButton, &QToolButton::clicked, this, [this] {
        if (!m_selectedIds.isEmpty()) deleteSelected();
    });
    connect(m_list, &InboxListView::rowClicked, this, &InboxDialogContent::onRowClicked);
    connect(m_list, &InboxListView::avatarClicked, this, &InboxDialogContent::onAvatarClicked);
    connect(m_list, &InboxListView::rowHeld, this, &InboxDialogContent::onRowHeld);
    // Shared by the button, the Delete key and the swipe. The row is checked against m_items
    // before it is used as an index.
    const auto deleteRow = [this](int row) {
        if (row >= 0 && row < m_items.size()) deleteItem(m_items.at(row));
    };
    connect(m_list, &InboxListView::deleteClicked, this, deleteRow);
    connect(m_list, &InboxListView::deleteRequested, this, deleteRow);
    connect(m_list, &InboxListView::rowSwiped, this, deleteRow);
    connect(m_list, &InboxListView::pulled, this, &InboxDialogContent::refresh);
    connect(m_list, &InboxListView::refreshRequested, this, &InboxDialogContent::refresh);

    // Connected before the first fetch starts, so its result is not missed. rebuild then shows
    // what the service already holds, and load(false) asks for newer data without the ring.
    connect(&NotificationService::instance().inboxNotifier(), &ValueNotifier::changed, this, &InboxDialogContent::rebuild);
    rebuild();
    load(false);
}

// Divisions round down: 59,999 ms is still "just now", 60,000 ms is 1 minute, 90 minutes is 1
// hour, and from 24 hours on the local date and time are shown. A time ahead of nowMs gives a
// negative difference and also reads "just now".
QString InboxDialogContent::formatTime(qint64 scheduledMs, qint64 nowMs) {
    const AppLocalizations l10n = AppLocalizations::of();
    const qint64 diff = nowMs - scheduledMs;
    constexpr qint64 kMinute = 60'000;
    if (diff < kMinute) return l10n.justNow();
    if (diff < 60 * kMinute) return l10n.minutesAgo(diff / kMinute);
    if (diff < 24 * 60 * kMinute) return l10n.hoursAgo(diff / (60 * kMinute));
    return QDateTime::fromMSecsSinceEpoch(scheduledMs).toString(QStringLiteral("M/d HH:mm"));
}

// Local time with the year, which the short form in the list leaves out.
QString InboxDialogContent::detailTime(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy/MM/dd HH:mm"));
}

// Asks for a host as well as the scheme, so a bare scheme with nothing behind it is refused.
// Blanks around the address are forgiven; characters that strict parsing does not allow are not.
bool InboxDialogContent::isWebAddress(const QString& address) {
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

QString InboxDialogContent::titleText() const { return m_titleLabel->text(); }
QString InboxDialogContent::counterText() const { return m_counter->text(); }
bool InboxDialogContent::showsEmpty() const { return m_stack->currentIndex() == 0; }

// In the coordinates of the list's viewport, as visualRect gives them.
QRect InboxDialogContent::rowRect(int row) const { return m_list->visualRect(m_model->index(row, 0)); }
// Uses rowParts with the mode of the moment, so the result moves when selection mode is switched.
QRect InboxDialogContent::avatarRect(int row) const {
    return rowParts(rowRect(row), m_selectionMode, m_list->layoutDirection()).avatar;
}
QRect InboxDialogContent::deleteRect(int row) const {
    return rowParts(rowRect(row), m_selectionMode, m_list->layoutDirection()).remove;
}

// Makes m_items, the model, the title and the header from the notifier's value. It runs when the
// notifier changes and when store hides rows or shows them again, and it keeps the selection, the
// current row and the focus where it can.
void InboxDialogContent::rebuild() {
    const QList<NotificationItem> all = NotificationService::instance().inboxNotifier().value();
    const qint64 now = Clock::nowMs();
    QList<NotificationItem> items;
    int unread = 0;
    for (const NotificationItem& item : all) {
        // A notification scheduled for later is neither listed nor counted. Nothing here waits for
        // its time, so it appears with the first rebuild after it.
        if (item.scheduled > now) continue;
        if (!item.isRead) ++unread;
        if (!m_hiddenIds.contains(item.id)) items.append(item);
    }
    // Higher priority first, then the newer one: priority 2 from yesterday stands above priority 1
    // from today. The stable sort leaves equal ones in the order of the source.
    std::stable_sort(items.begin(), items.end(), [](const NotificationItem& a, const NotificationItem& b) {
        return a.priority != b.priority ? a.priority > b.priority : a.scheduled > b.scheduled;
    });
    // Rows are keyed by id: the selection and the current row follow their notifications.
    const QModelIndex current = m_list->currentIndex();
    // Read before setState, whose reset drops the current index.
    const qint64 currentId = current.isValid() ? current.data(IdRole).toLongLong() : -1;
    const int currentRow = current.isValid() ? current.row() : -1;
    QSet<qint64> present;
    for (const NotificationItem& item : items) present.insert(item.id);
    // Forgets ticks on rows that are gone or hidden, so the counter cannot exceed the number of
    // rows and the delete button does not act on something unseen.
    m_selectedIds.intersect(present);
    // Changed together with the model a few lines on; both must hold the same order, because the
    // view's signals carry row numbers that index m_items.
    m_items = items;
    const QString title = AppLocalizations::of().inboxTitle();
    m_titleLabel->setText(unread > 0 ? QStringLiteral("%1(%2)").arg(title).arg(unread) : title);
    m_model->setState(m_items, m_selectedIds, m_selectionMode);
    // Laid out now, so that the rows have their places at once (the view would wait a turn).
    m_list->doItemsLayout();
    // The current row stays on its notification; when that went, on the row that took its place.
    int nextRow = currentRow >= 0 ? std::min<int>(currentRow, int(m_items.size()) - 1) : -1;
    // An id that is found again overrides the guess above. If the last of four rows, row 3, was
    // deleted, the guess stands and is min(3, 2) = 2; with no rows left it is -1 and nothing is
    // set.
    for (int row = 0; row < m_items.size(); ++row) {
        if (m_items.at(row).id == currentId) nextRow = row;
    }
    if (nextRow >= 0) m_list->setCurrentIndex(m_model->index(nextRow, 0));
    // Asked before the page is switched, because hiding the list takes the focus from it.
    const bool listHadFocus = m_list->hasFocus();
    m_stack->setCurrentIndex(m_items.isEmpty() ? 0 : 1);
    // Moves the focus on to the empty page, so F5 goes on working after the last row has been
    // deleted.
    if (listHadFocus && m_items.isEmpty()) m_stack->currentWidget()->setFocus(Qt::OtherFocusReason);
    updateHeader();
    emit rebuilt();
}

// Brings the counter, the buttons and the ticks in the rows in line with m_selectedIds and
// m_selectionMode. With two of five rows ticked the counter reads 2/5.
void InboxDialogContent::updateHeader() {
    const ColorRoles& roles = AppTheme::current();
    m_counter->setText(QStringLiteral("%1/%2").arg(m_selectedIds.size()).arg(m_items.size()));
    AppTheme::setTextColor(m_counter, m_selectedIds.isEmpty() ? roles.onSurfaceVariant : roles.primary);
    m_selectButton->setChecked(m_selectionMode);
    m_selectButton->setIcon(AppIcons::icon(QStringLiteral("list-checks"),
                                           m_selectionMode ? roles.primary : roles.onSurfaceVariant, 20));
    m_selectAllButton->setVisible(m_selectionMode);
    // An empty list also has equal counts, 0 and 0, and must not offer to deselect.
    const QString allTip = !m_items.isEmpty() && m_selectedIds.size() == m_items.size() ? QStringLiteral("Deselect all")
                                                                                       : QStringLiteral("Select all");
    m_selectAllButton->setToolTip(allTip);
    m_selectAllButton->setAccessibleName(allTip);
    m_deleteButton->setEnabled(!m_selectedIds.isEmpty());
    m_deleteButton->setIcon(AppIcons::icon(QStringLiteral("trash-2"),
                                           m_selectedIds.isEmpty() ? roles.outlineVariant : kRed, 20));
    m_model->setSelection(m_selectedIds, m_selectionMode);
}

void InboxDialogContent::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Text colour and icons are set with the colours of the moment, so a palette change needs them
    // set again.
    if (event->type() == QEvent::PaletteChange && m_counter) updateHeader();
}

// Reached when the focused child did not take the key, such as the empty page. The list handles F5
// itself and reports it through refreshRequested.
void InboxDialogContent::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F5) {
        refresh();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void InboxDialogContent::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeRing();
}

// Centres the ring across the dialog, a fixed distance below the title bar: 32 wide in a dialog of
// 500 it starts at 234. Called on resize and whenever the ring is shown.
void InboxDialogContent::placeRing() {
    const QSize size = m_ring->sizeHint();
    const int top = m_titleBar->height() + 48;
    m_ring->setGeometry((width() - size.width()) / 2, top, size.width(), size.height());
    m_ring->raise();
}

void InboxDialogContent::refresh() { load(true); }

void InboxDialogContent::setRefreshing(bool on) {
    m_refreshing = on;
    m_ring->setVisible(on);
    if (on) placeRing();
}

// Starts a sync and leaves its result to the notifier, whose change triggers rebuild. The ring,
// and the guard that goes with it, belong to fetches the user asked for; the silent first one does
// not hold those up.
void InboxDialogContent::load(bool withRing) {
    if (withRing) {
        // One fetch at a time from here; the ring shows until it ends.
        if (m_refreshing) return;
        setRefreshing(true);
    }
    startTask(
        this, NotificationService::instance().syncNotifications(),
        [this, withRing] {
            if (withRing) setRefreshing(false);
        },
        [this, withRing](const QString&) {
            // A failure has to clear the flag too, or no later refresh would get past the check
            // above. The rows already shown stay.
            if (withRing) setRefreshing(false);
        });
}

// The header is updated here, and through it the model, so callers have nothing more to do.
void InboxDialogContent::toggleSelected(qint64 id) {
    if (m_selectedIds.contains(id)) {
        m_selectedIds.remove(id);
    } else {
        m_selectedIds.insert(id);
    }
    updateHeader();
}

void InboxDialogContent::onRowClicked(int row) {
    if (row < 0 || row >= m_items.size()) return;
    if (m_selectionMode) {
        toggleSelected(m_items.at(row).id);
    } else {
        showDetail(m_items.at(row));
    }
}

// The avatar is a shortcut for read and unread, but in selection mode it ticks the row like the
// rest of it.
void InboxDialogContent::onAvatarClicked(int row) {
    if (row < 0 || row >= m_items.size()) return;
    if (m_selectionMode) {
        toggleSelected(m_items.at(row).id);
    } else {
        toggleRead(m_items.at(row));
    }
}

// A hold outside selection mode switches it on with this row ticked. Inside it, a hold does what a
// click does.
void InboxDialogContent::onRowHeld(int row) {
    if (row < 0 || row >= m_items.size()) return;
    if (!m_selectionMode) {
        m_selectionMode = true;
        m_selectedIds.insert(m_items.at(row).id);
        updateHeader();
        return;
    }
    toggleSelected(m_items.at(row).id);
}

namespace {

// Waits for the write before reloading, so the reload reads the changed data. The operation is
// taken by value and so lives in the coroutine's frame while it is suspended. If the write throws,
// the reload is skipped and the error goes on to the caller.
QCoro::Task<void> storeThenReload(QCoro::Task<void> operation) {
    co_await std::move(operation);
    co_await NotificationService::instance().loadLocalInbox();
}

}  // namespace

// Runs a database write behind the user's back: rows in `hidden` vanish at once, before the write
// has finished. The list is captured by copy because the callbacks run after this call has
// returned.
void InboxDialogContent::store(QCoro::Task<void> operation, QList<qint64> hidden, std::function<void()> onDone) {
    for (qint64 id : hidden) m_hiddenIds.insert(id);
    if (!hidden.isEmpty()) rebuild();
    startTask(
        this, storeThenReload(std::move(operation)),
        [this, hidden, onDone] {
            // No rebuild here, unlike on failure: by now the reload has been awaited, and a change
            // of the inbox arrives through the notifier.
            for (qint64 id : hidden) m_hiddenIds.remove(id);
            if (onDone) onDone();
        },
        [this, hidden](const QString& error) {
            // The write did not happen, so the hidden rows come back into the list. They return
            // without their ticks, since rebuild dropped those when it hid them.
            qWarning().noquote() << QStringLiteral("[InboxDialog] store failed: %1").arg(error);
            for (qint64 id : hidden) m_hiddenIds.remove(id);
            rebuild();
        });
}

// The id is copied into the arguments before store runs. store rebuilds m_items, and `item` may be
// an element of it, so it must not be read after that call.
void InboxDialogContent::deleteItem(const NotificationItem& item) {
    m_selectedIds.remove(item.id);
    store(DatabaseService::markNotificationsDeleted(DatabaseService::generation(), {item.id}), {item.id});
}

void InboxDialogContent::deleteSelected() {
    // A copy, because store hides these rows first and the rebuild takes their ids out of
    // m_selectedIds.
    const QList<qint64> ids(m_selectedIds.begin(), m_selectedIds.end());
    // The selection empties once the rows are gone; selection mode stays on.
    store(DatabaseService::markNotificationsDeleted(DatabaseService::generation(), ids), ids, [this] {
        m_selectedIds.clear();
        updateHeader();
    });
}

// Hides nothing, so the row keeps its old look until the write and the reload are through.
void InboxDialogContent::toggleRead(const NotificationItem& item) {
    store(DatabaseService::setNotificationRead(DatabaseService::generation(), item.id, !item.isRead), {});
}

void InboxDialogContent::markRead(const NotificationItem& item) {
    // Opening a notification that was read before costs no write and no reload.
    if (item.isRead) return;
    store(DatabaseService::setNotificationRead(DatabaseService::generation(), item.id, true), {});
}

// Opens the notification in a dialog of its own on the same host and marks it read on the way.
// Without a host it is marked read but nothing is shown.
void InboxDialogContent::showDetail(const NotificationItem& item) {
    markRead(item);
    DialogHost* host = DialogHost::forWidget(this);
    if (!host) return;
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();

    auto* detail = new QWidget;
    detail->setObjectName(QStringLiteral("inboxDetail"));
    auto* column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QLabel* title = plainLabel(item.title);
    title->setObjectName(QStringLiteral("detailTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(16);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setMinimumWidth(0);
    // With the width hint ignored, a long title cannot force the dialog wider than its options
    // allow.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(new DialogTitleBar(title, std::nullopt, std::nullopt, 16));

    auto* page = new QWidget;
    auto* pageColumn = new QVBoxLayout(page);
    pageColumn->setContentsMargins(20, 16, 20, 20);
    pageColumn->setSpacing(14);
    auto* body = new CardMarkdownView(item.body);
    body->setObjectName(QStringLiteral("detailBody"));
    // Text from the service is to be read: its links open nothing.
    body->setLinksInert(true);
    pageColumn->addWidget(body);

    auto* dates = new QHBoxLayout;
    dates->setSpacing(6);
    // Captures by reference, which is fine for a helper called only within this method.
    const auto addDate = [&](const QString& icon, const QString& text, const QString& name) {
        auto* iconLabel = new QLabel;
        iconLabel->setPixmap(AppIcons::pixmap(icon, roles.onSurfaceVariant, 16, devicePixelRatioF()));
        dates->addWidget(iconLabel);
        QLabel* label = plainLabel(text);
        label->setObjectName(name);
        AppTheme::setTextColor(label, roles.onSurfaceVariant);
        dates->addWidget(label);
    };
    addDate(QStringLiteral("clock"), detailTime(item.scheduled), QStringLiteral("detailScheduled"));
    if (item.expires) {
        dates->addSpacing(16);
        addDate(QStringLiteral("calendar-x"), detailTime(*item.expires), QStringLiteral("detailExpires"));
    }
    dates->addStretch(1);
    pageColumn->addLayout(dates);

    // The button needs both an action type and a value that is not empty, so that handleAction has
    // something to work with.
    if (item.actiontype != NotificationItem::kNoAction && item.actionvalue && !item.actionvalue->isEmpty()) {
        const bool isUrl = item.actiontype == kUrlAction;
        auto* action = new QPushButton(isUrl ? l10n.openLink() : l10n.goTo());
        action->setObjectName(QStringLiteral("detailAction"));
        action->setAccessibleName(action->text());
        action->setIcon(AppIcons::icon(isUrl ? QStringLiteral("external-link") : QStringLiteral("chevron-right"),
                                       roles.onPrimary, 18));
        action->setCursor(Qt::PointingHandCursor);
        action->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 20px;"
                                             " padding: 10px 20px; font-weight: 600; }")
                                  .arg(roles.primary.name(), roles.onPrimary.name()));
        // The click closes the detail before the action runs, and the inbox may be gone by then,
        // so it is held by a guarded pointer and checked. The notification is captured by copy,
        // because m_items can be replaced while the detail is open.
        QPointer<InboxDialogContent> self(this);
        connect(action, &QPushButton::clicked, detail, [self, detail, item] {
            DialogHost::close(detail);
            if (self) self->handleAction(item);
        });
        pageColumn->addWidget(action);
    }
    pageColumn->addStretch(1);
    // Holds the body, the dates and the button, so a long text scrolls while the title bar above
    // it stays.
    auto* scroll = new FittingScrollArea;
    scroll->setWidget(page);
    page->setAutoFillBackground(false);
    column->addWidget(scroll, 1);

    DialogOptions options;
    options.dismissible = true;
    options.maxWidth = 500;
    options.widthFactor = 0.85;
    options.maxHeightFactor = 0.7;
    options.radius = 16;
    host->open(detail, options, nullptr);
}

// Runs after the detail has closed. A URL action whose value is not a web address does nothing,
// and says nothing.
void InboxDialogContent::handleAction(const NotificationItem& item) {
    if (!item.actionvalue) return;
    if (item.actiontype == kUrlAction) {
        // launchURL also takes mail addresses; the inbox opens only web pages.
        if (isWebAddress(*item.actionvalue)) startTask(this, launchURL(*item.actionvalue));
    }
    // No named routes exist: an in-app route closes the detail and goes nowhere.
}

// Does nothing when no dialog host is found for the parent. The content fills itself in its
// constructor, so rows already known are there when the dialog opens.
void showInboxDialog(QWidget* parent) {
    DialogHost* host = DialogHost::forWidget(parent);
    if (!host) return;
    const DialogOptions options = tallListDialogOptions(host->window()->size());
    auto* content = new InboxDialogContent;
    host->open(content, options, nullptr);
    // Puts the keyboard on the list, so the arrow keys, Enter and Delete work without a click
    // first.
    content->listView()->setFocus(Qt::OtherFocusReason);
}
