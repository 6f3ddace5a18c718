/*
 * Draws the bar that restarts the review queue and the popup that picks the group to review. Both
 * take their figures from the plan snapshot of the review state, with a default one standing in
 * while there is none. A left press on the menu part passes through the event filter to
 * openGroupMenu(), which builds the rows afresh each time; a row's chosen signal closes the menu
 * and hands the value to the state. Nothing here listens to the state, so the owner has to call
 * refresh() after a change.
 */
#include "screens/review_start_control.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWidgetAction>

#include "l10n/count_text.h"
#include "l10n/group_localization.h"
#include "l10n/localization_scope.h"
#include "screens/review_button.h"
#include "screens/review_screen.h"
#include "storage/database_service.h"
#include "widgets/accessible_names.h"
#include "widgets/app_theme.h"
#include "widgets/color_alpha.h"

namespace {

// Travels through chosen() to selectReviewGroup() as a group name does; when reading the state
// back, an empty selectedGroup() marks the same choice.
const QString kAll = QStringLiteral("all");

// Both figures are written even when they are zero, unlike startLabel(), which drops a zero total.
QString countsText(const AppLocalizations& l10n, const GroupPlanCounts& counts) {
    return l10n.newCards() + QStringLiteral(": ") + QString::number(counts.newCount()) + QStringLiteral(", ") +
           l10n.recallCards() + QStringLiteral(": ") + QString::number(counts.reviewCount());
}

}  // namespace

// ---- GroupMenuRow ----

GroupMenuRow::GroupMenuRow(QString value, QString name, QString counts, bool current, int width, QWidget* parent)
    : QWidget(parent), m_value(std::move(value)), m_name(std::move(name)), m_counts(std::move(counts)),
      m_current(current) {
    setFixedSize(width, 32);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

// The one place where fonts, widths and cut texts are worked out, so painting and shownName() or
// shownCounts() cannot disagree. Nothing is cached: each call measures with the current font and
// width.
GroupMenuRow::Parts GroupMenuRow::parts() const {
    Parts out;
    out.nameFont = font();
    out.nameFont.setPixelSize(14);
    if (m_current) out.nameFont.setWeight(QFont::Bold);
    out.countsFont = font();
    out.countsFont.setPixelSize(12);
    // The counts keep at least half the row, and whatever a short name leaves; the name takes
    // the rest.
    const int inner = width() - 24;
    const QFontMetrics countsMetrics(out.countsFont);
    const QFontMetrics nameMetrics(out.nameFont);
    const int nameNeeds = nameMetrics.horizontalAdvance(m_name) + 12;
    // For a row 300 wide, inner is 276. A name measuring 100 needs 112, so counts measuring 150
    // fit uncut within the 164 left over, and the name gets 114. A name measuring 200 would leave
    // only 64, so the counts are held to half, 138, and the name is cut to 126.
    out.countsWidth = qMin(countsMetrics.horizontalAdvance(m_counts), qMax(inner / 2, inner - nameNeeds));
    out.counts = countsMetrics.elidedText(m_counts, Qt::ElideRight, out.countsWidth);
    out.nameRoom = inner - out.countsWidth - 12;
    out.name = nameMetrics.elidedText(m_name, Qt::ElideRight, qMax(0, out.nameRoom));
    return out;
}

QString GroupMenuRow::shownName() const { return parts().name; }

QString GroupMenuRow::shownCounts() const { return parts().counts; }

void GroupMenuRow::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    QPainter p(this);
    if (underMouse()) p.fillRect(rect(), roles.hover);
    const QColor nameColor = m_current ? roles.primary : roles.onSurface;
    const QColor countsColor = m_current ? roles.primary : withAlpha(roles.onSurface, 0.6);
    const Parts shown = parts();
    p.setFont(shown.nameFont);
    p.setPen(nameColor);
    p.drawText(QRect(12, 0, shown.nameRoom, height()), Qt::AlignVCenter | Qt::AlignLeft, shown.name);
    p.setFont(shown.countsFont);
    p.setPen(countsColor);
    p.drawText(QRect(width() - 12 - shown.countsWidth, 0, shown.countsWidth, height()),
               Qt::AlignVCenter | Qt::AlignRight, shown.counts);
}

// The choice falls on a left release still inside the row, so dragging off before letting go
// cancels it.
void GroupMenuRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit chosen(m_value);
}

// The hover fill depends on underMouse() at paint time, so entering and leaving only have to ask
// for a repaint.
void GroupMenuRow::enterEvent(QEnterEvent*) { update(); }

void GroupMenuRow::leaveEvent(QEvent*) { update(); }

// ---- ReviewStartControl ----

ReviewStartControl::ReviewStartControl(ReviewScreenState* state, QWidget* parent)
    : QWidget(parent), m_state(state), m_start(new ReviewButton(this)), m_menu(new ReviewButton(this)) {
    setObjectName(QStringLiteral("reviewStartControl"));
    setFixedHeight(40);
    m_start->setObjectName(QStringLiteral("reviewStartPart"));
    m_start->setRadii(10, 0);
    m_start->setIconName(QStringLiteral("play"), 18);
    QFont label = m_start->font();
    label.setPixelSize(14);
    label.setWeight(QFont::DemiBold);
    m_start->setFont(label);
    m_menu->setObjectName(QStringLiteral("reviewGroupMenuButton"));
    m_menu->setRadii(0, 10);
    m_menu->setIconName(QStringLiteral("chevron-down"), 20);
    m_menu->installEventFilter(this);

    connect(m_start, &ReviewButton::clicked, this, [this] {
        // Asked again at the click, because refresh() settled whether the part takes clicks only
        // as of its last run.
        if (!m_state->cards().isEmpty()) m_state->restartQueue();
    });
}

QMenu* ReviewStartControl::groupMenu() const { return m_groupMenu; }

void ReviewStartControl::resizeEvent(QResizeEvent*) {
    // At width 300 the start part covers 0 to 260 and the menu square 260 to 300. Below 40 the
    // start part shrinks to nothing and the square stays at x 0.
    m_start->setGeometry(0, 0, qMax(0, width() - 40), 40);
    m_menu->setGeometry(qMax(0, width() - 40), 0, 40, 40);
}

bool ReviewStartControl::eventFilter(QObject* watched, QEvent* event) {
    // The menu opens on the press, not on the release.
    if (watched == m_menu && event->type() == QEvent::MouseButtonPress) {
        auto* press = static_cast<QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton) {
            // The press position is local to the button, while openGroupMenu() works in window
            // coordinates.
            openGroupMenu(m_menu->mapTo(window(), press->position().toPoint()));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

QString ReviewStartControl::currentGroupLabel(const AppLocalizations& l10n) const {
    return m_state->selectedGroup() ? localizedGroupName(*m_state->selectedGroup(), l10n) : l10n.allGroups();
}

QString ReviewStartControl::startLabel(const AppLocalizations& l10n) const {
    const GroupPlanSnapshot plan = m_state->planSnapshot().value_or(GroupPlanSnapshot{});
    const GroupPlanCounts counts = m_state->selectedGroup() ? plan.countsFor(*m_state->selectedGroup()) : plan.totals;
    const qint64 due = counts.newCount() + counts.reviewCount();
    const QString group = currentGroupLabel(l10n);
    // With 3 new and 4 review cards the group name is followed by the localized text for 7; with
    // nothing due the name stands alone.
    return due > 0 ? group + QStringLiteral(" · ") + countText(l10n, L10nKey::cardsToReview, due) : group;
}

int ReviewStartControl::groupMenuAnchorTop(int pressY) const {
    // A button without a size has no bottom edge to hang the menu from, so the press itself
    // serves. Otherwise a button whose bottom lies at window y 48 puts the menu at 52.
    if (m_menu->width() <= 0 || m_menu->height() <= 0) return pressY + 20;
    return m_menu->mapTo(window(), QPoint(0, m_menu->height())).y() + 4;
}

void ReviewStartControl::refresh() {
    const ColorRoles& roles = AppTheme::current();
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    const bool enabled = !m_state->cards().isEmpty();
    m_start->setText(startLabel(l10n));
    m_start->setTakesClicks(enabled);
    // A theme without valid container colours falls back to the primary pair, so hovering then
    // changes nothing.
    const QColor container = roles.primaryContainer.isValid() ? roles.primaryContainer : roles.primary;
    const QColor onContainer = roles.onPrimaryContainer.isValid() ? roles.onPrimaryContainer : roles.onPrimary;
    if (!enabled) {
        m_start->setLook({withAlpha(roles.onSurface, 0.12), withAlpha(roles.onSurface, 0.6)});
    } else {
        m_start->setLooks({roles.primary, roles.onPrimary}, {container, onContainer});
    }
    // The menu part keeps its live look with an empty queue, so that another group can still be
    // chosen.
    m_menu->setLooks({roles.primary, roles.onPrimary}, {container, onContainer});
    setToolTipAndName(m_menu, l10n.selectGroupTooltip());
}

void ReviewStartControl::openGroupMenu(QPoint pressInWindow) {
    if (m_groupMenu) m_groupMenu->close();
    const ColorRoles& roles = AppTheme::current();
    const AppLocalizations l10n = LocalizationScope::instance().localizations();
    const GroupPlanSnapshot plan = m_state->planSnapshot().value_or(GroupPlanSnapshot{});
    const int w = width();

    auto* menu = new QMenu(window());
    menu->setObjectName(QStringLiteral("reviewGroupMenu"));
    // Closing deletes the menu, and the QPointer in m_groupMenu then turns null, so groupMenu()
    // needs no clean-up code.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Rounded corners need a see-through window around the panel.
    menu->setWindowFlags(menu->windowFlags() | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    menu->setAttribute(Qt::WA_TranslucentBackground);
    menu->setStyleSheet(QStringLiteral("QMenu { background: %1; border-radius: 10px; padding: 4px 0; }")
                            .arg(roles.surface.name()));
    QStringList values{kAll};
    values += DatabaseService::getGroups();
    for (const QString& value : values) {
        const bool all = value == kAll;
        const QString name = all ? l10n.allGroups() : localizedGroupName(value, l10n);
        const GroupPlanCounts counts = all ? plan.totals : plan.countsFor(value);
        // With no group selected the first row is the marked one; otherwise the row whose value
        // equals the selection.
        const bool current = all ? !m_state->selectedGroup() : m_state->selectedGroup() == value;
        auto* row = new GroupMenuRow(value, name, countsText(l10n, counts), current, w, menu);
        auto* action = new QWidgetAction(menu);
        // The action takes ownership of the row, and the menu owns the action, so both go when the
        // menu is deleted.
        action->setDefaultWidget(row);
        menu->addAction(action);
        // The menu closes first; the choice then reloads the queue.
        connect(row, &GroupMenuRow::chosen, this, [this, menu](const QString& chosen) {
            menu->close();
            m_state->selectReviewGroup(chosen);
        });
    }
    m_groupMenu = menu;
    // The rows are as wide as this bar, so starting w to the left of the press puts the menu's
    // right edge near the pointer.
    const QPoint topLeft(pressInWindow.x() - w, groupMenuAnchorTop(pressInWindow.y()));
    // popup() returns at once; the choice arrives later through the rows' chosen signal.
    menu->popup(window()->mapToGlobal(topLeft));
}
