/*
 * Builds the group manager: a header with totals, a bar of actions and a scrolling list with one
 * row for each group. The panel holds the names, pins, counts and selection; a row gets a copy
 * through setState() and reports clicks back by signals. Edits go to DatabaseService, after which
 * loadGroups() reads the names again, prunes the selection, recounts and refreshes rows and
 * buttons. Changes signalled by the database notifiers are gathered by scheduleRefresh() into one
 * queued refresh(). Operations that wait for a dialog or the database are coroutines, and they
 * check a QPointer to the panel before reloading it, since it may be gone by then.
 */
#include "screens/group_management_screen.h"

#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>

#include "dialogs/card_search_dialog.h"
#include "l10n/app_localizations.h"
#include "l10n/group_localization.h"
#include "screens/cards_management_screen.h"
#include "screens/recently_added_panel.h"
#include "storage/media_service.h"
#include "utils/errors.h"
#include "utils/timers.h"
#include "widgets/accessible_names.h"
#include "widgets/action_square_button.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/color_alpha.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/popup_menu.h"
#include "widgets/text_prompt_dialog.h"

namespace {

constexpr int kMargin = 10;
constexpr int kRowGap = 2;
constexpr int kListBottom = 10;
constexpr int kButtonIcon = 20;
constexpr int kSortMenuMinWidth = 160;
// These two are the answers the delete dialog closes with. deleteGroup() tests for kMove and
// deleteSelectedGroups() for kDelete, so a third choice would need a branch in both.
const QString kMove = QStringLiteral("move");
const QString kDelete = QStringLiteral("delete");
const QString kGroupIcon = QStringLiteral("folder");

// The button is made without a parent; adding it to the row's layout gives it one, and with it an
// owner.
QToolButton* rowButton(const char* name, const QString& toolTip) {
    auto* button = new QToolButton;
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    button->setIconSize({kButtonIcon, kButtonIcon});
    setToolTipAndName(button, toolTip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// What a menu value of the sort menu chooses.
std::optional<GroupSortBy> sortByFromName(const QString& name) {
    // The name is matched by putting the enum prefix back: "nameAsc" is compared as
    // "GroupSortBy.nameAsc". A name that fits none of the four orders gives nullopt, and
    // applySortValue() then keeps the current order.
    for (const GroupSortBy value :
         {GroupSortBy::nameAsc, GroupSortBy::nameDesc, GroupSortBy::modifiedDesc, GroupSortBy::modifiedAsc}) {
        if (groupSortByText(value) == QStringLiteral("GroupSortBy.") + name) return value;
    }
    return std::nullopt;
}

// A full-width outlined choice of the delete dialog.
QPushButton* deleteChoice(const QString& icon, const QString& text, const QColor& color, const char* name) {
    auto* button = new QPushButton(AppIcons::icon(icon, color, 18), text);
    button->setObjectName(QLatin1String(name));
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(44);
    // The border and the hover fill are weaker shades of the text colour, at 0.6 and 0.08. HexArgb
    // is needed for them, because the default QColor::name() drops the alpha and both would come
    // out solid.
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %2;"
                                         " border-radius: 10px; padding: 8px 12px; text-align: left; }"
                                         "QPushButton:hover { background: %3; }")
                              .arg(color.name(QColor::HexArgb), scaledAlpha(color, 0.6).name(QColor::HexArgb),
                                   scaledAlpha(color, 0.08).name(QColor::HexArgb)));
    return button;
}

}  // namespace

// Held in a std::function, so what a tap opens can be replaced by assignment. It must hold a
// target: onGroupTapped() calls it without a check, and an empty std::function throws.
std::function<void(QWidget*, const QString&)> GroupManagementPanel::openGroupCardList =
    [](QWidget* context, const QString& group) { showGroupManageDialog(context, group); };

// ---------------------------------------------------------------------------------------
// Group card

GroupCardRow::GroupCardRow(const QString& name, QWidget* parent) : QWidget(parent), m_name(name) {
    const AppLocalizations l10n = AppLocalizations::of();
    setObjectName(QStringLiteral("groupRow"));
    setCursor(Qt::PointingHandCursor);
    // Reachable from the keyboard: Enter or Space opens the group as a click does.
    setFocusPolicy(Qt::StrongFocus);
    // The localized name goes into what is shown and read aloud. m_name keeps the stored name,
    // which is the key the panel uses for counts, pins and selection.
    setAccessibleName(localizedGroupName(name, l10n));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 8, 6);
    row->setSpacing(8);

    m_icon = new QLabel;
    m_icon->setFixedSize(22, 22);
    row->addWidget(m_icon);
    m_check = new QCheckBox;
    m_check->setObjectName(QStringLiteral("groupCheck"));
    m_check->setCursor(Qt::PointingHandCursor);
    // setState() leaves visibility alone when only the count differs from the state the row
    // already holds, so a new row has to start out looking as it does outside multi-select mode.
    m_check->hide();
    // clicked() comes from the user alone, whereas toggled() would also fire for the setChecked()
    // in setState() and send the panel's own update back to it as a new toggle.
    connect(m_check, &QCheckBox::clicked, this, [this] { emit checkToggled(); });
    row->addWidget(m_check);

    m_title = new AutoTooltipText(localizedGroupName(name, l10n));
    m_title->setObjectName(QStringLiteral("groupTitle"));
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(20);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    // Ignored lets the name give way instead of widening the row: it takes the space the other
    // widgets leave and can shrink to 40 pixels. The list has no horizontal scroll bar to reach
    // anything pushed out.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_title->setMinimumWidth(40);
    row->addWidget(m_title, 1);

    m_countIcon = new QLabel;
    row->addWidget(m_countIcon);
    m_count = new QLabel(QStringLiteral("0"));
    m_count->setObjectName(QStringLiteral("groupCount"));
    m_count->setTextFormat(Qt::PlainText);
    QFont countFont = m_count->font();
    countFont.setPixelSize(14);
    countFont.setWeight(QFont::Medium);
    m_count->setFont(countFont);
    row->addWidget(m_count);
    row->addSpacing(4);

    const bool isDefault = name == DatabaseService::kDefaultGroupName;
    // The default group can be neither renamed nor deleted, so its row has no such buttons and
    // both pointers stay null. Code that uses them has to test first, as setState(), applyColors()
    // and updateRows() do.
    if (!isDefault) {
        m_rename = rowButton("renameGroupButton", l10n.renameGroup());
        row->addWidget(m_rename);
        m_delete = rowButton("deleteGroupButton", l10n.delete_());
        row->addWidget(m_delete);
    }
    m_pin = rowButton("pinGroupButton", l10n.pinGroup());
    row->addWidget(m_pin);
    // Has to come after the widgets are made: it writes to the labels and to m_pin without a null
    // check.
    applyColors();
}

// The comparison is made before m_state is overwritten, or no difference would be found. The count
// is written on each call, but the icons are rebuilt only when the pin, the selection or the mode
// changed, which keeps a recount of a long list cheap.
void GroupCardRow::setState(const State& state) {
    const bool looks = state.pinned != m_state.pinned || state.selected != m_state.selected ||
                       state.multiSelect != m_state.multiSelect;
    m_state = state;
    m_count->setText(QString::number(state.count));
    if (!looks) return;
    // Multi-select mode puts the check box in the place of the folder icon and hides the row's
    // buttons, so that a click on the row can only change the selection.
    m_icon->setVisible(!state.multiSelect);
    m_check->setVisible(state.multiSelect);
    m_check->setChecked(state.selected);
    for (QToolButton* button : {m_rename, m_delete, m_pin}) {
        if (button) button->setVisible(!state.multiSelect);
    }
    applyColors();
    // The tint of a selected row is drawn by paintEvent() and not by a child widget, so the row
    // itself must be repainted.
    update();
}

// The icons have their colour drawn into them, so a new theme or a changed pin means making them
// again. The device pixel ratio is passed along for the pixmaps to stay sharp on scaled screens.
void GroupCardRow::applyColors() {
    const ColorRoles& roles = AppTheme::current();
    const qreal dpr = devicePixelRatioF();
    m_icon->setPixmap(AppIcons::pixmap(kGroupIcon, roles.primary, 22, dpr));
    m_countIcon->setPixmap(AppIcons::pixmap(AppIcons::cards, roles.onSurfaceVariant, 14, dpr));
    AppTheme::setTextColor(m_title, roles.onSurface);
    AppTheme::setTextColor(m_count, roles.onSurfaceVariant);
    if (m_rename) m_rename->setIcon(AppIcons::icon(QStringLiteral("pencil"), roles.onSurfaceVariant, kButtonIcon));
    if (m_delete) m_delete->setIcon(AppIcons::icon(QStringLiteral("trash-2"), roles.error, kButtonIcon));
    m_pin->setIcon(
        AppIcons::icon(QStringLiteral("pin"), m_state.pinned ? roles.primary : roles.onSurfaceVariant, kButtonIcon));
}

void GroupCardRow::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(card, roles.surfaceContainerLow);
    // The tint is translucent and goes on top of the base fill, so the order of the two fills
    // matters.
    if (m_state.selected) painter.fillPath(card, scaledAlpha(roles.primaryContainer, 0.4));
    if (hasFocus()) {
        QPainterPath ring;
        // A pen is centred on its path, so 2 pixels of width reach 1 pixel to each side. Insetting
        // the path by 1 keeps the whole ring inside the widget, and the radius of 12 - 1 = 11
        // keeps it parallel to the card's corner.
        ring.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11, 11);
        painter.strokePath(ring, QPen(roles.primary, 2));
    }
}

void GroupCardRow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        emit tapped();
        return;
    }
    // The base class ignores keys it has no use for, which lets them travel on to the parent
    // widgets.
    QWidget::keyPressEvent(event);
}

void GroupCardRow::focusInEvent(QFocusEvent* event) {
    // The focus ring is part of paintEvent(), so gaining or losing focus needs a repaint.
    update();
    QWidget::focusInEvent(event);
}

void GroupCardRow::focusOutEvent(QFocusEvent* event) {
    update();
    QWidget::focusOutEvent(event);
}

// Deleting the timer is what keeps the long press from firing. With no timer there, this deletes
// null, which does nothing, so callers need no check.
void GroupCardRow::cancelLongPress() { delete m_longPressTimer.data(); }

// A left press starts the timer, and what happens first decides the outcome: the timer running out
// emits longPressed(), a release inside the row emits tapped(), and a drag stops the timer.
void GroupCardRow::mousePressEvent(QMouseEvent* event) {
    event->accept();
    cancelLongPress();
    m_longPressed = false;
    // Pressing another button while the left one is held clears m_pressed and stops the timer, so
    // the left release that follows is not taken for a tap.
    m_pressed = event->button() == Qt::LeftButton;
    m_pressPos = event->position().toPoint();
    if (!m_pressed) return;
    m_longPressTimer = Timers::singleShot(kLongPressMs, this, [this] {
        m_longPressed = true;
        emit longPressed();
    });
}

void GroupCardRow::mouseMoveEvent(QMouseEvent* event) {
    // Only the long press is called off; m_pressed stays set, so a release still inside the row
    // counts as a tap. The distance is the sum of both axes: with a drag distance of 10, moving 6
    // across and 4 down reaches it.
    if ((event->position().toPoint() - m_pressPos).manhattanLength() >= QApplication::startDragDistance()) {
        cancelLongPress();
    }
    event->accept();
}

void GroupCardRow::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    cancelLongPress();
    const bool pressed = std::exchange(m_pressed, false);
    // The release that ends a long press must not count as a tap too. The long press has just
    // selected the row, and a tap would toggle it off again and, with nothing else selected, leave
    // multi-select mode. Testing m_longPressed first also resets it on each release.
    if (std::exchange(m_longPressed, false) || !pressed || event->button() != Qt::LeftButton) return;
    // Dragging off the row before letting go abandons the tap.
    if (rect().contains(event->position().toPoint())) emit tapped();
}

void GroupCardRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The colours come from AppTheme and are written into icons and labels, so they do not follow
    // a palette change by themselves.
    if (event->type() == QEvent::PaletteChange) applyColors();
}

// ---------------------------------------------------------------------------------------
// Group list

GroupListArea::GroupListArea(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("groupList"));
    setAccessibleName(AppLocalizations::of().groupManagement());
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is there all the time keeps the rows at one width, whether or not the list is
    // long enough to scroll.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setAutoFillBackground(false);
}

void GroupListArea::setHeightCap(std::optional<int> cap) {
    m_cap = cap;
    // The cap enters the size hints, and the layout asks for those again only once it is told that
    // they changed.
    updateGeometry();
}

// The list asks for the height of its content, up to the cap. With a cap of 300, rows needing 180
// pixels give 180 and rows needing 500 give 300, the rest being reached by scrolling. Without a
// cap the full content height is returned.
QSize GroupListArea::sizeHint() const {
    const int content = widget() ? widget()->sizeHint().height() : 0;
    const int height = m_cap ? std::min(content, *m_cap) : content;
    return {QScrollArea::sizeHint().width(), height};
}

QSize GroupListArea::minimumSizeHint() const {
    // With a cap, the minimum equals the hint, so the layout cannot squeeze the list below its
    // rows or the cap. Without one it may shrink to nothing and scroll.
    if (m_cap) return {0, sizeHint().height()};
    return {0, 0};
}

// ---------------------------------------------------------------------------------------
// Panel

GroupManagementPanel::GroupManagementPanel(Fields fields, QWidget* parent)
    : QWidget(parent), m_fields(std::move(fields)) {
    setObjectName(QStringLiteral("groupPanel"));
    const AppLocalizations l10n = AppLocalizations::of();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    column->setSpacing(0);

    m_recent = new RecentlyAddedPanel;
    column->addWidget(m_recent);
    column->addSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    m_header = new QLabel(l10n.groupManagement());
    m_header->setTextFormat(Qt::PlainText);
    QFont headerFont = m_header->font();
    headerFont.setPixelSize(20);
    headerFont.setWeight(QFont::Medium);
    m_header->setFont(headerFont);
    header->addWidget(m_header);
    m_capsule = new QWidget;
    m_capsule->setObjectName(QStringLiteral("statCapsule"));
    // Makes the plain widget draw the background that applyColors() gives it by style sheet.
    m_capsule->setAttribute(Qt::WA_StyledBackground);
    auto* capsule = new QHBoxLayout(m_capsule);
    capsule->setContentsMargins(10, 4, 10, 4);
    capsule->setSpacing(4);
    m_cardIcon = new QLabel;
    m_totalLabel = new QLabel;
    m_totalLabel->setObjectName(QStringLiteral("cardTotal"));
    m_groupIcon = new QLabel;
    m_groupLabel = new QLabel;
    m_groupLabel->setObjectName(QStringLiteral("groupTotal"));
    for (QLabel* number : {m_totalLabel, m_groupLabel}) {
        number->setTextFormat(Qt::PlainText);
        QFont font = number->font();
        font.setBold(true);
        number->setFont(font);
    }
    capsule->addWidget(m_cardIcon);
    capsule->addWidget(m_totalLabel);
    capsule->addSpacing(12);
    capsule->addWidget(m_groupIcon);
    capsule->addWidget(m_groupLabel);
    header->addWidget(m_capsule);
    header->addStretch(1);
    column->addLayout(header);
    column->addSpacing(4);

    buildActionRow(column);
    column->addSpacing(6);

    m_list = new GroupListArea;
    m_listContent = new QWidget;
    m_listContent->setObjectName(QStringLiteral("groupListContent"));
    m_listContent->setAutoFillBackground(false);
    m_listLayout = new QVBoxLayout(m_listContent);
    m_listLayout->setContentsMargins(0, 0, 4, kListBottom);
    m_listLayout->setSpacing(kRowGap);
    m_empty = new QLabel;
    m_empty->setObjectName(QStringLiteral("groupListEmpty"));
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    m_empty->setMinimumHeight(80);
    // The label and the stretch stay at the end of the layout, as updateRows() inserts the rows
    // from index 0 on. The stretch takes up spare height, which keeps a short list at the top.
    m_listLayout->addWidget(m_empty);
    m_listLayout->addStretch(1);
    m_list->setWidget(m_listContent);
    column->addWidget(m_list, 1);

    // The first load must wait until the action row and the list exist, because loadGroups() goes
    // on to updateRows() and updateActions(), which write to both.
    loadGroups();
    loadStats();
    // A change of groups asks for the names to be read again, while a change of cards needs just
    // new counts.
    connect(&DatabaseService::groupsNotifier(), &ValueNotifier::changed, this, [this] { scheduleRefresh(true); });
    connect(&DatabaseService::cardsNotifier(), &ValueNotifier::changed, this, [this] { scheduleRefresh(false); });
    updateListForm();
    applyColors();
}

GroupManagementPanel::~GroupManagementPanel() = default;

void GroupManagementPanel::buildActionRow(QVBoxLayout* column) {
    const AppLocalizations l10n = AppLocalizations::of();
    auto* actions = new QHBoxLayout;
    actions->setSpacing(4);

    m_newGroup = new ActionSquareButton(QStringLiteral("folder-plus"), 18, &ActionSquareButton::plainLook);
    m_newGroup->setObjectName(QStringLiteral("newGroupButton"));
    setToolTipAndName(m_newGroup, l10n.newGroup());
    connect(m_newGroup, &QAbstractButton::clicked, this, [this] { createGroup(); });

    m_sort = new ActionSquareButton(QStringLiteral("arrow-up-down"), 18, &ActionSquareButton::plainLook);
    m_sort->setObjectName(QStringLiteral("sortButton"));
    setToolTipAndName(m_sort, l10n.sort());
    connect(m_sort, &QAbstractButton::clicked, this, [this] { openSortMenu(); });

    // The look is worked out from m_isMultiSelectMode whenever the button asks for it. Nothing
    // tells the button that the mode changed, so updateActions() has to call update() on it.
    m_multiSelect = new ActionSquareButton(QStringLiteral("list-checks"), 18, [this](const ActionSquareButton& b) {
        const ColorRoles& roles = AppTheme::current();
        if (m_isMultiSelectMode) return ActionSquareButton::Look{roles.primaryContainer, roles.onPrimaryContainer, roles.primary};
        return ActionSquareButton::plainLook(b);
    });
    m_multiSelect->setObjectName(QStringLiteral("multiSelectButton"));
    setToolTipAndName(m_multiSelect, l10n.selectGroupTooltip());
    connect(m_multiSelect, &QAbstractButton::clicked, this, [this] { setMultiSelectMode(!m_isMultiSelectMode); });

    m_selectAll = new ActionSquareButton(QStringLiteral("check-check"), 18, &ActionSquareButton::plainLook);
    m_selectAll->setObjectName(QStringLiteral("selectAllGroupsButton"));
    setToolTipAndName(m_selectAll, l10n.selectAll());
    connect(m_selectAll, &QAbstractButton::clicked, this, &GroupManagementPanel::selectAllGroups);

    m_deleteSelected = new ActionSquareButton(QStringLiteral("trash-2"), 18, [](const ActionSquareButton& b) {
        const ColorRoles& roles = AppTheme::current();
        // The disabled case is tested first, so hovering cannot make the button look usable.
        // updateActions() enables it while at least one group is selected.
        if (!b.isEnabled()) return ActionSquareButton::disabledLook();
        return ActionSquareButton::Look{b.isHovered() ? roles.errorContainer : scaledAlpha(roles.errorContainer, 0.5),
                                        roles.error};
    });
    m_deleteSelected->setObjectName(QStringLiteral("deleteSelectedGroupsButton"));
    setToolTipAndName(m_deleteSelected, l10n.delete_());
    connect(m_deleteSelected, &QAbstractButton::clicked, this, [this] { deleteSelectedGroups(); });

    m_search = CardSearchDialog::buildSearchButton(this);

    m_data = buildDataButton();

    for (ActionSquareButton* button :
         {m_newGroup, m_sort, m_multiSelect, m_selectAll, m_deleteSelected, m_search, m_data}) {
        actions->addWidget(button);
    }
    actions->addStretch(1);
    column->addLayout(actions);
}

// Lets the owner switch between the wide and the narrow form on a live panel, with the rows, the
// selection and the scroll area kept.
void GroupManagementPanel::setLayoutFields(bool isWide, std::optional<double> listMaxHeight) {
    m_fields.isWide = isWide;
    m_fields.listMaxHeight = listMaxHeight;
    updateListForm();
}

void GroupManagementPanel::updateListForm() {
    // The cast relies on the constructor installing a QVBoxLayout as the panel's layout.
    auto* column = static_cast<QVBoxLayout*>(layout());
    const bool wide = m_fields.isWide;
    // Wide: the list takes the height left over. Narrow: as tall as its rows, up to the cap.
    m_list->setHeightCap(wide ? std::nullopt
                              : std::optional<int>(int(m_fields.listMaxHeight.value_or(kDefaultListMaxHeight))));
    // Policy, stretch and cap have to change together. Fixed takes the height straight from
    // GroupListArea::sizeHint(), which the cap limits, and a stretch of 0 goes with it. Expanding
    // with a stretch of 1 hands the list the spare height instead.
    m_list->setSizePolicy(QSizePolicy::Preferred, wide ? QSizePolicy::Expanding : QSizePolicy::Fixed);
    column->setStretchFactor(m_list, wide ? 1 : 0);
}

QList<GroupCardRow*> GroupManagementPanel::rows() const {
    QList<GroupCardRow*> out;
    // Walks m_groups because that list has the order on screen; names without a row are left out.
    for (const QString& name : m_groups) {
        if (GroupCardRow* row = m_rows.value(name)) out.append(row);
    }
    return out;
}

// ---- Loading ----

void GroupManagementPanel::scheduleRefresh(bool groups) {
    // The flag is only ever raised here, so a change of cards after a change of groups cannot turn
    // the full reload into a recount. It is stored before the early returns below, so a change
    // that is deferred or joins a pending refresh is still remembered.
    m_groupsDirty = m_groupsDirty || groups;
    // An import writes many times: its throttled progress recounts meanwhile, and the end of
    // the flow reads the rest once.
    if (m_progressActive) {
        m_refreshDeferred = true;
        return;
    }
    if (m_refreshPending) return;
    // Until refresh() clears this flag, further changes queue nothing of their own.
    m_refreshPending = true;
    // A burst of changes in one turn of the event loop is read once.
    QMetaObject::invokeMethod(this, &GroupManagementPanel::refresh, Qt::QueuedConnection);
}

void GroupManagementPanel::refresh() {
    // Cleared before anything is read, so a change signalled during the reads can queue another
    // refresh and is not lost.
    m_refreshPending = false;
    // Either branch brings the counts up to date, as loadGroups() recounts as well. exchange()
    // reads and resets the flag in one step.
    if (std::exchange(m_groupsDirty, false)) {
        loadGroups();
    } else {
        loadStats();
    }
    // The recent cards follow deletes and edits made elsewhere (the card list, the search).
    m_recent->loadCards();
}

void GroupManagementPanel::recount() {
    ++m_recounts;
    DatabaseService::GroupCardCounts counts = DatabaseService::getGroupCardCounts();
    // Moving byName out leaves the separate total member intact for the next line.
    m_counts = std::move(counts.byName);
    m_totalCardCount = counts.total;
    m_totalLabel->setText(QString::number(m_totalCardCount));
}

// The order of steps matters: the names come first because the selection is checked against them,
// and the selection and counts must be settled before updateRows() and updateActions() show them.
// m_groups keeps the order the database returns for m_sortBy, and the rows follow it.
void GroupManagementPanel::loadGroups() {
    m_groups = DatabaseService::getGroups(m_sortBy);
    m_pinnedGroups = DatabaseService::getPinnedGroups();
    m_groupCount = m_groups.size();
    // A group that went away leaves the selection.
    for (qsizetype i = m_selectedGroups.size() - 1; i >= 0; --i) {
        // Going from the last index to the first means that a removal shifts only entries already
        // checked. With three selected and the middle one gone, index 2 is kept, 1 is removed and
        // 0 is still the first.
        if (!m_groups.contains(m_selectedGroups.at(i))) m_selectedGroups.removeAt(i);
    }
    recount();
    updateRows();
    updateActions();
    notifyGroupsChanged();
}

void GroupManagementPanel::loadStats() {
    recount();
    for (GroupCardRow* row : std::as_const(m_rows)) {
        // Each row's state is copied and only the count replaced, so setState() takes its short
        // way out. A group with no entry in m_counts shows 0.
        GroupCardRow::State state = row->state();
        state.count = m_counts.value(row->name());
        row->setState(state);
    }
}

void GroupManagementPanel::notifyGroupsChanged() {
    QPointer<GroupManagementPanel> self(this);
    // The callback is queued so that it runs after loadGroups() has finished. The first call comes
    // from the constructor, at a time when the owner does not yet have the finished panel.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self && self->m_fields.onGroupsChanged) self->m_fields.onGroupsChanged();
        },
        Qt::QueuedConnection);
}

// Brings the rows in line with m_groups in three passes: rows of vanished groups go, the remaining
// ones are taken out of the layout, and then all are inserted again in list order, with missing
// ones created on the way.
void GroupManagementPanel::updateRows() {
    const QSet<QString> listed(m_groups.cbegin(), m_groups.cend());
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (listed.contains(it.key())) {
            ++it;
            continue;
        }
        // Its own button may be what got here.
        it.value()->hide();
        it.value()->deleteLater();
        it = m_rows.erase(it);
    }
    // Rows are kept in place where they can be: only the order of the layout is redone.
    for (int i = m_listLayout->count() - 1; i >= 0; --i) {
        QLayoutItem* item = m_listLayout->itemAt(i);
        // takeAt() hands over the layout item, so it is deleted here; the row widget lives on.
        // Counting down keeps the indexes still to be visited valid. Rows waiting for
        // deleteLater() are taken out here too.
        if (qobject_cast<GroupCardRow*>(item->widget())) delete m_listLayout->takeAt(i);
    }
    int at = 0;
    for (const QString& name : std::as_const(m_groups)) {
        GroupCardRow* row = m_rows.value(name);
        if (!row) {
            row = new GroupCardRow(name, m_listContent);
            m_rows.insert(name, row);
            // The signals are connected once, when the row is made, and carry the name by value. A
            // row is therefore tied to its name: after a rename the old key is no longer listed,
            // and the group gets a new row.
            connect(row, &GroupCardRow::tapped, this, [this, name] { onGroupTapped(name); });
            connect(row, &GroupCardRow::longPressed, this, [this, name] { onGroupLongPressed(name); });
            connect(row, &GroupCardRow::checkToggled, this, [this, name] { toggleGroupSelection(name); });
            if (row->renameButton())
                connect(row->renameButton(), &QToolButton::clicked, this, [this, name] { renameGroup(name); });
            if (row->deleteButton())
                connect(row->deleteButton(), &QToolButton::clicked, this, [this, name] { deleteGroup(name); });
            connect(row->pinButton(), &QToolButton::clicked, this, [this, name] { pinGroup(name); });
        }
        row->setState({.pinned = m_pinnedGroups.contains(name),
                       .multiSelect = m_isMultiSelectMode,
                       .selected = m_selectedGroups.contains(name),
                       .count = m_counts.value(name)});
        // With two groups the rows land at 0 and 1, which pushes the empty label to 2 and the
        // stretch to 3.
        m_listLayout->insertWidget(at++, row);
        row->show();
    }
    m_empty->setVisible(m_groups.isEmpty());
    m_list->updateGeometry();
}

void GroupManagementPanel::updateActions() {
    m_groupLabel->setText(QString::number(m_groupCount));
    m_selectAll->setVisible(m_isMultiSelectMode);
    m_deleteSelected->setEnabled(!m_selectedGroups.isEmpty());
    m_multiSelect->update();
    m_deleteSelected->update();
}

// ---- Selection ----

void GroupManagementPanel::setMultiSelectMode(bool on) {
    m_isMultiSelectMode = on;
    // Leaving the mode drops the selection; otherwise the delete button would stay enabled for
    // groups no longer marked on screen.
    if (!on) m_selectedGroups.clear();
    updateRows();
    updateActions();
}

void GroupManagementPanel::toggleGroupSelection(const QString& name) {
    // removeOne() tells whether the name was selected, so it both tests and removes. Taking out
    // the last name ends the mode: with two selected, the first removal keeps it and the second
    // leaves it.
    if (m_selectedGroups.removeOne(name)) {
        if (m_selectedGroups.isEmpty()) m_isMultiSelectMode = false;
    } else {
        m_selectedGroups.append(name);
    }
    updateRows();
    updateActions();
}

void GroupManagementPanel::selectAllGroups() {
    // The button works as a switch: if everything is selected already, it clears the selection and
    // leaves the mode. all_of() is true for an empty list, so with no groups at all it also just
    // leaves the mode.
    const bool allSelected = std::all_of(m_groups.cbegin(), m_groups.cend(),
                                         [this](const QString& name) { return m_selectedGroups.contains(name); });
    if (allSelected) {
        setMultiSelectMode(false);
        return;
    }
    for (const QString& name : std::as_const(m_groups)) {
        if (!m_selectedGroups.contains(name)) m_selectedGroups.append(name);
    }
    updateRows();
    updateActions();
}

void GroupManagementPanel::onGroupTapped(const QString& name) {
    if (m_isMultiSelectMode) {
        toggleGroupSelection(name);
        return;
    }
    openGroupCardList(this, name);
    // Runs as soon as the call above returns; changes made after that come in through the
    // notifiers.
    loadGroups();
}

void GroupManagementPanel::onGroupLongPressed(const QString& name) {
    // The mode is set directly because toggleGroupSelection() redraws the rows and buttons anyway.
    // A long press on a row already selected takes it out again.
    if (!m_isMultiSelectMode) m_isMultiSelectMode = true;
    toggleGroupSelection(name);
}

// ---- Pinning and sorting ----

QCoro::Task<void> GroupManagementPanel::pinGroup(QString name) {
    // Taken before the first wait, as the panel may be destroyed while the database works. The
    // name is a by-value parameter for the same reason: the coroutine keeps its own copy when the
    // row and its lambda go away.
    QPointer<GroupManagementPanel> self(this);
    try {
        co_await DatabaseService::togglePinnedGroup(name);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[GroupPanel] pinning failed:" << errorText(e);
        co_return;
    }
    if (self) loadGroups();
}

PopupMenu* GroupManagementPanel::openSortMenu() {
    const AppLocalizations l10n = AppLocalizations::of();
    auto* menu = new PopupMenu(this);
    menu->setObjectName(QStringLiteral("groupSortMenu"));
    menu->setMinimumWidth(kSortMenuMinWidth);
    const struct {
        GroupSortBy value;
        QString key, label, direction;
    } items[] = {
        {GroupSortBy::nameAsc, QStringLiteral("case-sensitive"), l10n.sortByName(), QStringLiteral("arrow-up")},
        {GroupSortBy::nameDesc, QStringLiteral("case-sensitive"), l10n.sortByName(), QStringLiteral("arrow-down")},
        {GroupSortBy::modifiedDesc, QStringLiteral("clock"), l10n.sortByModified(), QStringLiteral("arrow-down")},
        {GroupSortBy::modifiedAsc, QStringLiteral("clock"), l10n.sortByModified(), QStringLiteral("arrow-up")},
    };
    for (const auto& item : items) {
        // Only the part after the dot is used, so "GroupSortBy.nameAsc" becomes "sort:nameAsc".
        // applySortValue() undoes this and must change along with it.
        const QString value = QStringLiteral("sort:") + groupSortByText(item.value).section(u'.', 1);
        menu->addRow(item.key, item.label, value, item.value == m_sortBy, item.direction);
    }
    QPointer<GroupManagementPanel> self(this);
    connect(menu, &PopupMenu::chosen, this, [self](const QVariant& value) {
        if (self) self->applySortValue(value.toString());
    });
    menu->popupBelow(m_sort);
    return menu;
}

void GroupManagementPanel::applySortValue(const QString& value) {
    if (!value.startsWith(QStringLiteral("sort:"))) return;
    // Skips the five characters of "sort:", so "sort:nameAsc" is looked up as "nameAsc".
    const std::optional<GroupSortBy> sortBy = sortByFromName(value.mid(5));
    if (!sortBy) return;
    m_sortBy = *sortBy;
    loadGroups();
}

// ---- Messages ----

void GroupManagementPanel::showSnackBar(const QString& message, bool isError, bool isProcessing) {
    FloatingSnackBarService::instance().showSnackBar(message, std::nullopt, isError,
                                                     isProcessing ? SnackBarType::processing : SnackBarType::success);
}

QString GroupManagementPanel::formatBytes(qint64 bytes) {
    constexpr qint64 kKb = 1024;
    constexpr qint64 kMb = kKb * 1024;
    constexpr qint64 kGb = kMb * 1024;
    if (bytes < kKb) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < kMb) return QString::number(double(bytes) / kKb, 'f', 1) + QStringLiteral(" KB");
    if (bytes >= kGb) return QString::number(double(bytes) / kGb, 'f', 1) + QStringLiteral(" GB");
    return QString::number(double(bytes) / kMb, 'f', 1) + QStringLiteral(" MB");
}

// ---- Group operations ----

QCoro::Task<void> GroupManagementPanel::createGroup() {
    QPointer<GroupManagementPanel> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    const std::optional<QString> name = co_await showTextPrompt(
        DialogHost::forWidget(this),
        {.title = l10n.newGroup(),
         .label = l10n.enterGroupName(),
         .hint = QString(),
         .error = QString(),
         .confirmText = l10n.add(),
         .objectName = QStringLiteral("createGroupDialog"),
         .validate = [l10n](const QString& text) -> QString {
             if (text.isEmpty()) return l10n.enterGroupName();
             // Lower-casing refuses the reserved word in any spelling, such as "Default" or
             // "DEFAULT".
             if (text.toLower() == QStringLiteral("default")) return l10n.defaultGroupCannotDelete();
             return {};
         }});
    if (!name) co_return;
    try {
        co_await DatabaseService::addGroup(*name);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[GroupPanel] creating a group failed:" << errorText(e);
        co_return;
    }
    // The message goes through the shared snack bar service and uses none of the panel's members,
    // so it comes before the check; the reload does need the panel.
    showSnackBar(l10n.groupCreated(*name));
    if (self) loadGroups();
}

QCoro::Task<void> GroupManagementPanel::renameGroup(QString name) {
    QPointer<GroupManagementPanel> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    // The default group's row has no rename button, but the rule is kept here as well for any
    // other way of calling this.
    if (name == DatabaseService::kDefaultGroupName) {
        showSnackBar(l10n.defaultGroupCannotRename(), true);
        co_return;
    }
    const std::optional<QString> newName = co_await showTextPrompt(
        DialogHost::forWidget(this),
        {.title = l10n.renameGroup(),
         .label = l10n.renameGroupHint(),
         .hint = QString(),
         .error = QString(),
         .confirmText = l10n.renameGroup(),
         .objectName = QStringLiteral("renameGroupDialog"),
         .initialText = name,
         .validate = [l10n, name](const QString& text) -> QString {
             if (text.isEmpty()) return l10n.groupNameCannotBeEmpty();
             // Two live groups never share a name; case makes names different.
             if (text != name && DatabaseService::getGroups().contains(text)) return l10n.groupNameExists();
             return {};
         }});
    // Cancelling and confirming the unchanged name both end here, without a write or a message.
    // The validator lets the unchanged name through for that reason: it is not a clash with
    // itself.
    if (!newName || *newName == name) co_return;
    try {
        co_await DatabaseService::renameGroup(name, *newName);
    } catch (const ArgumentError& e) {
        // Another group took the name while the dialog was open.
        showSnackBar(e.message(), true);
        co_return;
    } catch (const std::exception& e) {
        // Unlike a name clash, this is written to the log alone, and the list stays as it was.
        qWarning().noquote() << "[GroupPanel] renaming a group failed:" << errorText(e);
        co_return;
    }
    showSnackBar(l10n.groupRenamed(localizedGroupName(name, l10n), localizedGroupName(*newName, l10n)));
    if (self) loadGroups();
}

QCoro::Task<std::optional<QString>> GroupManagementPanel::askDeleteChoice(QString title) {
    DialogHost* host = DialogHost::forWidget(this);
    // Without a host no question can be asked, and the callers read the empty result as a refusal.
    if (!host) co_return std::nullopt;
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("deleteGroupDialog"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new DialogTitleBar(title, roles.primaryContainer, roles.onPrimaryContainer));
    auto* body = new QVBoxLayout;
    body->setContentsMargins(10, 10, 10, 10);
    body->setSpacing(12);
    QPushButton* move =
        deleteChoice(QStringLiteral("folder-input"), l10n.deleteGroupMoveCards(), roles.primary, "deleteGroupMove");
    QPushButton* remove =
        deleteChoice(QStringLiteral("trash-2"), l10n.deleteGroupCompletely(), roles.error, "deleteGroupCompletely");
    body->addWidget(move);
    body->addWidget(remove);
    column->addLayout(body);
    // Each button is the context of its own connection and the lambda captures nothing of the
    // panel, so an answer can still close the dialog after the panel is gone.
    connect(move, &QPushButton::clicked, move, [move] { DialogHost::close(move, kMove); });
    connect(remove, &QPushButton::clicked, remove, [remove] { DialogHost::close(remove, kDelete); });
    const std::optional<QVariant> answer = co_await host->show(content);
    // A dialog closed without a choice carries no answer, which must not be mistaken for either
    // kind of deletion.
    if (!answer) co_return std::nullopt;
    co_return answer->toString();
}

QCoro::Task<void> GroupManagementPanel::deleteGroup(QString name) {
    QPointer<GroupManagementPanel> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    if (name == DatabaseService::kDefaultGroupName) {
        showSnackBar(l10n.defaultGroupCannotDelete(), true);
        co_return;
    }
    const QString shown = localizedGroupName(name, l10n);
    const std::optional<QString> answer = co_await askDeleteChoice(l10n.deleteGroupTitle(shown));
    // A panel that went away while the question was open counts as a refusal, and nothing is
    // deleted.
    if (!answer || !self) co_return;
    try {
        // This branch returns before the media clean-up, which follows only a complete deletion.
        if (*answer == kMove) {
            co_await DatabaseService::deleteGroup(name);
            showSnackBar(l10n.groupDeleted(shown));
            if (self) loadGroups();
            co_return;
        }
        const qsizetype count = co_await DatabaseService::deleteGroupCompletely(name);
        showSnackBar(l10n.groupCompletelyDeleted(shown, count));
        // The list is reloaded before the clean-up starts, so the group disappears without waiting
        // for it. If the clean-up then fails, the deletion stands and its message has already been
        // shown.
        if (self) loadGroups();
        const qint64 freed = co_await MediaService::instance().deleteInvalidMedia();
        if (freed > 0) showSnackBar(l10n.cleanInvalidMediaDone2(formatBytes(freed)));
    } catch (const std::exception& e) {
        qWarning().noquote() << "[GroupPanel] deleting a group failed:" << errorText(e);
    }
}

QCoro::Task<void> GroupManagementPanel::deleteSelectedGroups() {
    QPointer<GroupManagementPanel> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    QStringList names;
    QStringList shown;
    // The names are copied because a refresh may prune m_selectedGroups while this coroutine
    // waits. The default group is passed over, though "select all" can include it; if it was the
    // only one selected, no question is asked.
    for (const QString& name : std::as_const(m_selectedGroups)) {
        if (name == DatabaseService::kDefaultGroupName) continue;
        names.append(name);
        shown.append(localizedGroupName(name, l10n));
    }
    if (names.isEmpty()) co_return;
    const QString joined = shown.join(QStringLiteral(", "));
    const std::optional<QString> answer = co_await askDeleteChoice(l10n.deleteGroupTitle(joined));
    if (!answer || !self) co_return;
    const bool completely = *answer == kDelete;
    try {
        // The groups are deleted one after the other, each waited for, so the first failure stops
        // the rest.
        for (const QString& name : std::as_const(names)) {
            if (completely) {
                co_await DatabaseService::deleteGroupCompletely(name);
            } else {
                co_await DatabaseService::deleteGroup(name);
            }
        }
    } catch (const std::exception& e) {
        // The groups done so far stay deleted; the selection stays for another try.
        qWarning().noquote() << "[GroupPanel] deleting groups failed:" << errorText(e);
        co_return;
    }
    if (self) {
        // loadGroups() removes only vanished groups from the selection, so a selected default
        // group would stay in it without this. Both members are reset before the reload, which
        // passes them on to the rows.
        m_selectedGroups.clear();
        m_isMultiSelectMode = false;
        loadGroups();
    }
    // A single message is shown at the end, with the freed space added when there is any: 1536
    // bytes append " 1.5 KB".
    QString message = l10n.groupDeleted(joined);
    if (completely) {
        try {
            const qint64 freed = co_await MediaService::instance().deleteInvalidMedia();
            if (freed >= 1) message += QLatin1Char(' ') + formatBytes(freed);
        } catch (const std::exception& e) {
            qWarning().noquote() << "[GroupPanel] media clean-up failed:" << errorText(e);
            co_return;
        }
    }
    showSnackBar(message);
}

void GroupManagementPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyColors();
}

void GroupManagementPanel::applyColors() {
    const ColorRoles& roles = AppTheme::current();
    const qreal dpr = devicePixelRatioF();
    AppTheme::setTextColor(m_header, roles.onSurface);
    AppTheme::setTextColor(m_empty, roles.onSurfaceVariant);
    // The constructor creates the label without text, so the empty list has nothing to say until
    // this has run.
    m_empty->setText(AppLocalizations::of().groupManagementEmptyState());
    m_cardIcon->setPixmap(AppIcons::pixmap(AppIcons::cards, roles.primary, 16, dpr));
    m_groupIcon->setPixmap(AppIcons::pixmap(kGroupIcon, roles.primary, 16, dpr));
    AppTheme::setTextColor(m_totalLabel, roles.primary);
    AppTheme::setTextColor(m_groupLabel, roles.primary);
    // The selector names the capsule itself, which keeps the background and the rounding off the
    // labels inside it.
    m_capsule->setStyleSheet(QStringLiteral("#statCapsule { background: %1; border-radius: 14px; }")
                                 .arg(roles.surfaceContainerHigh.name(QColor::HexArgb)));
}
