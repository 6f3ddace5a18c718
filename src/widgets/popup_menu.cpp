/*
 * Builds a pop-up menu from custom row widgets, each wrapped in a widget action so that QMenu
 * still does the layout, the keyboard handling and the closing. A click on a row, Enter on the
 * active row and choose() all end in the action's triggered signal, which closes the menu and then
 * emits chosen() with the row's value. The row list keeps value, text and action together and
 * answers the lookups by value. Rows are added first, then popupBelow() places and opens the menu;
 * it deletes itself once closed, so its pointer is good for one opening only.
 */
#include "widgets/popup_menu.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWidgetAction>

#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/dialog_host.h"

namespace {

// One row: highlighted while the pointer is over it or the keyboard stands on it.
class MenuRow : public QWidget {
public:
    MenuRow(QMenu* menu, QAction* action, const QString& iconName, const QString& text, bool current,
            const QString& trailingIconName)
        : QWidget(menu),
          m_menu(menu),
          m_action(action),
          m_iconName(iconName),
          m_trailingIconName(trailingIconName),
          m_current(current) {
        setFixedHeight(PopupMenu::kRowHeight);
        setMouseTracking(true);
        setAttribute(Qt::WA_Hover);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 0, 16, 0);
        row->setSpacing(6);
        m_icon = new QLabel;
        m_icon->setFixedSize(PopupMenu::kIconSize, PopupMenu::kIconSize);
        row->addWidget(m_icon);
        m_label = new AutoTooltipText(text, 1);
        // Takes the width the menu gives and cuts the text to it.
        m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // The Ignored policy takes the text's own width out of the layout, so this floor is what
        // the label asks for: the first 12 characters plus 4 px. A longer text therefore does not
        // widen the menu.
        m_label->setMinimumWidth(m_label->fontMetrics().horizontalAdvance(text.left(12)) + 4);
        QFont font = m_label->font();
        if (current) font.setWeight(QFont::DemiBold);
        m_label->setFont(font);
        row->addWidget(m_label, 1, Qt::AlignVCenter);
        if (!trailingIconName.isEmpty()) {
            m_trailingIcon = new QLabel;
            m_trailingIcon->setFixedSize(PopupMenu::kIconSize, PopupMenu::kIconSize);
            row->addWidget(m_trailingIcon);
        }
        // Comes after the icons and the label exist, since it writes to all of them.
        applyColors();
        // The highlight depends on the menu's active action, which the arrow keys change without
        // any event reaching the rows, so every row repaints when it moves.
        connect(menu, &QMenu::hovered, this, [this] { update(); });
    }

    // Icons are ready-coloured pixmaps, so a new colour means rendering them again. The palette is
    // set on the label and not on the row, which keeps changeEvent() from calling back into this
    // method.
    void applyColors() {
        const ColorRoles& roles = AppTheme::current();
        QColor color = m_current ? roles.primary : roles.onSurface;
        if (!isEnabled()) color.setAlphaF(0.38);
        m_icon->setPixmap(AppIcons::pixmap(m_iconName, color, PopupMenu::kIconSize, devicePixelRatioF()));
        if (m_trailingIcon) {
            m_trailingIcon->setPixmap(
                AppIcons::pixmap(m_trailingIconName, color, PopupMenu::kIconSize, devicePixelRatioF()));
        }
        QPalette palette = m_label->palette();
        palette.setColor(QPalette::WindowText, color);
        m_label->setPalette(palette);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!isEnabled() || (!underMouse() && m_menu->activeAction() != m_action)) return;
        QPainter painter(this);
        painter.fillRect(rect(), AppTheme::current().hover);
    }
    void enterEvent(QEnterEvent* event) override {
        // Pointer and keyboard share one active row, so Enter acts on the row last entered.
        m_menu->setActiveAction(m_action);
        QWidget::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        update();
        QWidget::leaveEvent(event);
    }
    // Accepting the press keeps it from passing up to QMenu and makes this row the receiver of the
    // release.
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A press dragged off the row and released outside chooses nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) m_action->trigger();
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange) applyColors();
        QWidget::changeEvent(event);
    }

private:
    QMenu* m_menu;
    QAction* m_action;
    QString m_iconName;
    QString m_trailingIconName;
    bool m_current;
    QLabel* m_icon;
    QLabel* m_trailingIcon = nullptr;
    AutoTooltipText* m_label;
};

class MenuDivider : public QWidget {
public:
    using QWidget::QWidget;
    // QMenu gives no room to a widget whose size hint is empty, and a plain widget's is.
    QSize sizeHint() const override { return {1, height()}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // In a divider 4 high the line lies at y = 2 and is 1 px thick.
        painter.fillRect(QRect(0, height() / 2, width(), 1), AppTheme::current().divider());
    }
};

}  // namespace

PopupMenu::PopupMenu(QWidget* parent) : QMenu(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    // Without frame and system shadow, and with a translucent background, the corners outside the
    // rounded panel stay clear.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    setContentsMargins(0, 4, 0, 4);
}

void PopupMenu::showEvent(QShowEvent* event) {
    // Noted before the base class handles the show. The pointer is guarded, so it becomes null if
    // that widget is deleted while the menu is open.
    m_returnFocus = focusInWindow(parentWidget());
    QMenu::showEvent(event);
}

void PopupMenu::hideEvent(QHideEvent* event) {
    QMenu::hideEvent(event);
    returnFocus(m_returnFocus);
}

void PopupMenu::paintEvent(QPaintEvent*) {
    // Every row is a widget of its own; the menu draws only its rounded panel.
    const ColorRoles& roles = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(roles.outlineVariant, 1));
    painter.setBrush(roles.surfaceContainer);
    // The half-pixel inset puts the 1-px outline on whole pixels and inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

void PopupMenu::addRow(const QString& iconName, const QString& text, const QVariant& value, bool current,
                       const QString& trailingIconName) {
    auto* action = new QWidgetAction(this);
    action->setText(text);
    action->setDefaultWidget(new MenuRow(this, action, iconName, text, current, trailingIconName));
    connect(action, &QAction::triggered, this, [this, value] {
        // Closing first lets hideEvent() return the focus before listeners run, so a listener that
        // moves the focus has the last word. Deletion on close is deferred to the event loop, so
        // the menu is still alive for the emit.
        close();
        emit chosen(value);
    });
    addAction(action);
    m_rows.append({action, value, text, current});
}

void PopupMenu::addDivider() {
    auto* action = new QWidgetAction(this);
    auto* divider = new MenuDivider(this);
    // The height is fixed before the action joins the menu, because sizeHint() reports the current
    // height.
    divider->setFixedHeight(4);
    action->setDefaultWidget(divider);
    // Disabled, a divider cannot be triggered; it is also left out of m_rows, so the lookups by
    // value do not see it.
    action->setEnabled(false);
    addAction(action);
}

void PopupMenu::popupBelow(QWidget* anchor, int width) {
    if (width > 0) setFixedWidth(width);
    QPoint position = anchor->mapToGlobal(QPoint(0, anchor->height()));
    if (QScreen* screen = anchor->screen()) {
        // Keep the whole menu on the screen: above the anchor when it does not fit below.
        const QRect available = screen->availableGeometry();
        const QSize size = sizeHint();
        // With a screen bottom of 1079, an anchor at y = 1000 that is 32 high and a menu 150 high,
        // 1032 + 150 passes the edge, so the menu opens at 1000 - 150 = 850.
        if (position.y() + size.height() > available.bottom()) {
            position.setY(qMax(available.top(), anchor->mapToGlobal(QPoint(0, 0)).y() - size.height()));
        }
        // The inner qMax keeps the upper bound from falling below the lower one when the menu is
        // wider than the screen; the left edge then wins.
        position.setX(qBound(available.left(), position.x(), qMax(available.left(), available.right() - size.width())));
    }
    popup(position);
}

QList<QVariant> PopupMenu::values() const {
    QList<QVariant> out;
    for (const Row& row : m_rows) out << row.value;
    return out;
}

QString PopupMenu::rowText(const QVariant& value) const {
    for (const Row& row : m_rows) {
        if (row.value == value) return row.text;
    }
    return {};
}

bool PopupMenu::isCurrent(const QVariant& value) const {
    for (const Row& row : m_rows) {
        if (row.value == value) return row.current;
    }
    return false;
}

void PopupMenu::setRowEnabled(const QVariant& value, bool enabled) {
    for (const Row& row : std::as_const(m_rows)) {
        // Goes on after a match, so rows sharing a value change together, while the lookups answer
        // for the first one.
        if (row.value != value) continue;
        row.action->setEnabled(enabled);
        // The action's state blocks triggering; the widget's state stops its mouse events and
        // makes the row redraw itself muted.
        if (QWidget* widget = row.action->defaultWidget()) widget->setEnabled(enabled);
    }
}

bool PopupMenu::isRowEnabled(const QVariant& value) const {
    for (const Row& row : m_rows) {
        if (row.value == value) return row.action->isEnabled();
    }
    return false;
}

// True means that a row holds the value. A disabled one is found too, but its trigger emits
// nothing.
bool PopupMenu::choose(const QVariant& value) {
    for (const Row& row : m_rows) {
        if (row.value == value) {
            row.action->trigger();
            return true;
        }
    }
    return false;
}
