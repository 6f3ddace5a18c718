/*
 * Pages, sorts, searches, edits, moves and deletes the cards of one group in a dialog. loadCards
 * keys the group's cached cards and sorts them into an order, a list of positions in those keys; a
 * page is a slice of that order, fetched by id into the row model and painted by the delegate. A
 * search swaps in a second set of keys with its own order, and showAllCards swaps back. Handlers
 * change the state first and then call rebuild, which brings rows and buttons into line. The
 * coroutines hold a QPointer and check it before touching the list again after a wait.
 */
#include "screens/cards_management_screen.h"
#include "widgets/tooltip_overlay.h"

#include <QAction>
#include <QCoro/QCoroTimer>
#include <QDebug>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

#include "dialogs/card_conflict_dialog.h"
#include "dialogs/card_edit_dialogs.h"
#include "exchange/text_service.h"
#include "l10n/app_localizations.h"
#include "l10n/count_text.h"
#include "l10n/group_localization.h"
#include "storage/database_service.h"
#include "utils/card_line_breaks.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/accessible_names.h"
#include "widgets/action_square_button.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/card_row_painter.h"
#include "widgets/color_alpha.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_button.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/popup_menu.h"

namespace {

// The rows' look: large type and roomy, the figures' chips lettered and outlined in their colour.
CardRowPainter::Look rowLook() {
    const ColorRoles& roles = AppTheme::current();
    return {.padding = 14,
            .gap = 6,
            .actionsGap = 12,
            .iconSize = 18,
            .iconHit = 30,
            .rowGap = GroupCardRowDelegate::kRowGap,
            .radius = 12,
            .fill = roles.surfaceContainerLow,
            .checkedTint = 0.5,
            .front = {16, QFont::DemiBold},
            .back = {13, QFont::Normal},
            .chip = {11, QFont::DemiBold},
            .chipLetter = {9, QFont::Bold},
            .backColor = scaledAlpha(roles.onSurface, 0.7)};
}

// The lighter shade goes with the dark theme and the darker one with the light theme. The theme is
// asked on each call, so a switch shows at the next paint.
QColor stabilityColor() { return AppTheme::isDark() ? QColor(0x4D, 0xB6, 0xAC) : QColor(0x00, 0x89, 0x7B); }
QColor difficultyColor() { return AppTheme::isDark() ? QColor(0xFF, 0xB7, 0x4D) : QColor(0xEF, 0x6C, 0x00); }

CardRowPainter::Chip figureChip(const QString& letter, const QString& figure, const QColor& color) {
    // Fill and outline are the chip's own colour at a tenth and three tenths of its alpha, so one
    // colour per figure is enough to fit the chip to either theme.
    return {.text = figure,
            .letter = letter,
            .color = color,
            .fill = scaledAlpha(color, 0.1),
            .outline = scaledAlpha(color, 0.3)};
}

// The look of a toolbar square: dimmed while disabled, tinted while hovered.
ActionSquareButton::Look toolbarLook(const ActionSquareButton& button, bool isDanger, bool active = false) {
    const ColorRoles& roles = AppTheme::current();
    const QColor icon = isDanger ? roles.error : roles.onSurfaceVariant;
    // The order of the tests is the precedence: disabled beats active, and active beats hovered.
    // An active button therefore looks the same with the pointer over it, and a disabled danger
    // button keeps its error colour, only fainter.
    if (!button.isEnabled()) return {scaledAlpha(roles.onSurface, 0.04), scaledAlpha(icon, 0.4)};
    if (active) return {roles.primaryContainer, roles.onPrimaryContainer};
    if (button.isHovered()) {
        return isDanger ? ActionSquareButton::Look{roles.errorContainer, roles.error}
                        : ActionSquareButton::Look{roles.primaryContainer, roles.onPrimaryContainer};
    }
    return {scaledAlpha(roles.onSurface, 0.05), icon};
}

QString sortIcon(CardSortField field) {
    switch (field) {
        case CardSortField::modified:
            return QStringLiteral("history");
        case CardSortField::name:
            return QStringLiteral("a-large-small");
        case CardSortField::stability:
            return QStringLiteral("shield");
        case CardSortField::difficulty:
            return QStringLiteral("gauge");
    }
    // Reached only by a value without a case above; the caller then gets an empty icon name.
    return {};
}

// The duplicate question of a move: skip, or replace whatever else is answered; nothing
// when it was closed without an answer.
QCoro::Task<std::optional<ImportConflictResult>> askMoveConflict(QPointer<QWidget> context, qsizetype count) {
    // With no duplicates, or with the list destroyed by the time the question comes up, no dialog
    // is shown. The answer is then the same as for a question closed without a choice.
    if (count <= 0 || !context) co_return std::nullopt;
    const auto choice = co_await ConflictDialog::show(context, count, false);
    if (!choice) co_return std::nullopt;
    co_return ImportConflictResult{*choice == ImportConflictStrategy::skip ? ImportConflictStrategy::skip
                                                                          : ImportConflictStrategy::replace};
}

// The content of a form dialog of the list: a header in the primary-container colours
// above `column`, which the caller fills.
QWidget* formDialog(const QString& objectName, const QString& title, QVBoxLayout*& column) {
    const ColorRoles& roles = AppTheme::current();
    // Made without a parent; the caller hands it on to DialogHost::show. `column` is an output: it
    // is this widget's own layout, with the header already in it, so whatever the caller adds
    // lands below the header.
    auto* content = new QWidget;
    content->setObjectName(objectName);
    column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new DialogTitleBar(title, roles.primaryContainer, roles.onPrimaryContainer));
    return content;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Rows

QString GroupCardsPageModel::frontLine(const QString& front) {
    // Decoding comes before the split, so that a line break written as an escape divides the text
    // just like a real one.
    const QString decoded = card_text::shortMediaRefs(CardEditDialog::decodeEscapedNewlines(front));
    QStringList kept;
    for (const QString& line : decoded.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) kept.append(trimmed);
    }
    // Blank lines are dropped and the others trimmed: the lines " a ", "" and "b" give "a b". When
    // nothing but blanks is left, the decoded text is returned as it is instead of an empty join.
    return kept.isEmpty() ? decoded : kept.join(QLatin1Char(' '));
}

QString GroupCardsPageModel::backLine(const QString& back) {
    // Unlike the front, lines are neither trimmed nor dropped, so an empty line between "a" and
    // "b" leaves two spaces between them. The pattern tries \r\n first; otherwise such a line end
    // would count as two breaks and add a space.
    return card_text::shortMediaRefs(CardEditDialog::decodeEscapedNewlines(back))
        .split(QRegularExpression(QStringLiteral("\r\n|\n|\r")))
        .join(QLatin1Char(' '));
}

// Fixed notation with one decimal, so 12 is written "12.0" and 2.34 "2.3"; large values do not
// turn into exponents.
QString GroupCardsPageModel::figure(double value) { return QString::number(value, 'f', 1); }

int GroupCardsPageModel::rowCount(const QModelIndex& parent) const {
    // A flat list: the rows hang under the invalid root index, and a row itself has no children.
    return parent.isValid() ? 0 : int(m_cards.size());
}

QVariant GroupCardsPageModel::data(const QModelIndex& index, int role) const {
    // A valid index may still have been made for a longer page, so its row is checked against the
    // present one.
    if (!index.isValid() || index.row() >= m_cards.size()) return {};
    const FlashCard& card = m_cards.at(index.row());
    switch (role) {
        case Qt::DisplayRole:
            return m_fronts.at(index.row());
        case BackRole:
            return m_backs.at(index.row());
        case StabilityRole:
            return figure(card.stability());
        case DifficultyRole:
            return figure(card.difficulty());
        case SelectedRole:
            // The set is looked up at the moment of the call, so the answer follows the owner's
            // selection; before setSelection has been called, no row counts as selected.
            return m_selected && m_selected->contains(card.id());
        case IdRole:
            return card.id();
        default:
            return {};
    }
}

void GroupCardsPageModel::setCards(QList<FlashCard> cards) {
    // The texts are worked out once here, because data() is asked for them again on each paint and
    // decoding and splitting would be repeated. m_fronts and m_backs must keep the length and
    // order of m_cards, since data() reads all of them with the same row.
    beginResetModel();
    m_cards = std::move(cards);
    m_fronts.clear();
    m_backs.clear();
    for (const FlashCard& card : std::as_const(m_cards)) {
        m_fronts.append(frontLine(card.front()));
        m_backs.append(backLine(card.back()));
    }
    endResetModel();
}

void GroupCardsPageModel::setSelection(const OrderedIdSet* selected, bool selectionMode) {
    // Keeps the address and not a copy, so the set has to stay alive as long as the model can be
    // asked for rows. The model does not notice changes in the set; whoever changes it calls this
    // again to have the rows repainted, which rebuild does.
    m_selected = selected;
    m_selectionMode = selectionMode;
    // An empty page has no first and last row to report. No roles are named, which to a view means
    // that all of them may have changed.
    if (!m_cards.isEmpty()) emit dataChanged(index(0), index(int(m_cards.size()) - 1));
}

CardRowPainter::Row GroupCardRowDelegate::row(const QModelIndex& index) {
    // The one place where a row's content is put together. Painting, hit testing and the tooltip
    // all start from it, so a part added here moves in all three together; building it separately
    // in one of them would let clicks miss what is drawn.
    CardRowPainter::Row row;
    row.front = index.data().toString();
    row.back = index.data(GroupCardsPageModel::BackRole).toString();
    row.checked = index.data(GroupCardsPageModel::SelectedRole).toBool();
    // The cast gives null for an index of some other model; the row then falls back to its actions
    // and chips, without a check box.
    const auto* model = qobject_cast<const GroupCardsPageModel*>(index.model());
    // Selecting, a row is only its check box and text.
    row.checkBox = model && model->selectionMode();
    row.actions = !row.checkBox;
    if (row.actions) {
        row.chips = {
            figureChip(QStringLiteral("S"), index.data(GroupCardsPageModel::StabilityRole).toString(),
                       stabilityColor()),
            figureChip(QStringLiteral("D"), index.data(GroupCardsPageModel::DifficultyRole).toString(),
                       difficultyColor())};
    }
    return row;
}

CardRowPainter::Geometry GroupCardRowDelegate::layout(const QRect& rect, const QModelIndex& index,
                                                      const QFont& font) {
    // Has to use the same look and the same row content as paint, or the rectangles returned here
    // would not lie over the drawn buttons.
    return CardRowPainter(rowLook()).layout(rect, row(index), font);
}

void GroupCardRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    CardRowPainter(rowLook()).paint(painter, option.rect, row(index), option.font);
}

QSize GroupCardRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // The gap to the next row is part of the height, through the same constant that rowLook gives
    // the painter. The width is left at 0, as the view stretches a row to its own width.
    return {0, kRowHeight + kRowGap};
}

QString GroupCardRowDelegate::cutTextAt(const QRect& rect, const QModelIndex& index, const QFont& font,
                                        const QPoint& pos) {
    return CardRowPainter(rowLook()).cutTextAt(rect, row(index), font, pos);
}

bool GroupCardRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
    // Other help events, such as What's This, and the empty space below the rows are left to the
    // base class.
    if (event->type() != QEvent::ToolTip || !index.isValid()) {
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    // Empty when the text under the pointer is not cut short. A tooltip from a neighbouring row or
    // column may still be open then, so it is taken down instead of left standing.
    const QString text = cutTextAt(option.rect, index, option.font, event->pos());
    if (text.isEmpty()) {
        TooltipOverlay::hideText();
    } else {
        TooltipOverlay::showText(event->globalPos(), plainToolTip(text), view);
    }
    // Handled even when there was nothing to show, so that the view does not go on to look for a
    // tooltip of its own.
    return true;
}

GroupCardList::GroupCardList(QWidget* parent) : CardSearchResultList(parent) {
    setObjectName(QStringLiteral("groupCardList"));
    // A view does not own its delegate and does not delete the one it gives up. The old one is
    // deleted only after the new one is set, so the view at no moment points to a deleted
    // delegate.
    QAbstractItemDelegate* previous = itemDelegate();
    setItemDelegate(new GroupCardRowDelegate(this));
    delete previous;
    // Keeps the rows equally wide on full and on short pages; a bar that came and went would shift
    // the buttons at the right edge while paging.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

CardSearchResultList::RowParts GroupCardList::rowParts(const QModelIndex& index) const {
    // Measured with the list's own font, which the paint option starts from as well, so the parts
    // handed to the click handling match what the delegate drew.
    const GroupCardRowDelegate::Geometry g = GroupCardRowDelegate::layout(visualRect(index), index, font());
    return {g.front, g.check, g.edit, g.remove};
}

// ---------------------------------------------------------------------------------------
// Page indicator

PageIndicator::PageIndicator(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("pageIndicator"));
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it, while a click leaves the focus where it was, for example in the search
    // field.
    setFocusPolicy(Qt::TabFocus);
    QFont font = this->font();
    font.setWeight(QFont::DemiBold);
    setFont(font);
}

QSize PageIndicator::sizeHint() const {
    // The width follows the text with 10 to spare on each side, so a change from "9 / 12" to "10 /
    // 12" needs a new layout; rebuild asks for one after setting the text.
    return {fontMetrics().horizontalAdvance(text()) + 20, ActionSquareButton::kSize - 6};
}

void PageIndicator::paintEvent(QPaintEvent*) {
    const ColorRoles& roles = AppTheme::current();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, roles.primaryContainer);
    if (hasFocus()) AppTheme::paintFocusRing(painter, path, roles.primaryContainer);
    painter.setPen(roles.onPrimaryContainer);
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---------------------------------------------------------------------------------------
// The list

GroupManageContent* showGroupManageDialog(QWidget* context, const QString& groupName) {
    DialogHost* host = DialogHost::forWidget(context);
    // Without a host there is nowhere to open the dialog, and nothing has been created yet that
    // would need deleting. Callers have to expect the null.
    if (!host) return nullptr;
    auto* frame = new QWidget;
    frame->setObjectName(QStringLiteral("groupManageDialog"));
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new DialogTitleBar(localizedGroupName(groupName, AppLocalizations::of()), std::nullopt,
                                         std::nullopt, 16));
    // The content gets the name as stored, because the database is asked with it; the title bar
    // alone shows the localized one.
    auto* content = new GroupManageContent(groupName);
    column->addWidget(content, 1);
    // Whatever ends the dialog, the pending search and the rows go with it.
    host->open(frame, GroupManageContent::options(), {});
    return content;
}

DialogOptions GroupManageContent::options() {
    DialogOptions options;
    options.dismissible = false;
    // Qt's largest widget size, so in effect no limit: the width is left to the factor and the
    // margin below.
    options.maxWidth = QWIDGETSIZE_MAX;
    options.widthFactor = 1;
    options.maxHeightFactor = 1;
    options.fillHeight = true;
    options.edgeMargin = 24;
    options.radius = 12;
    return options;
}

QString GroupManageContent::sortLabel(CardSortField field) {
    const AppLocalizations l10n = AppLocalizations::of();
    switch (field) {
        case CardSortField::modified:
            return l10n.sortByModified();
        case CardSortField::name:
            return l10n.sortByName();
        case CardSortField::stability:
            return QStringLiteral("Stability");
        case CardSortField::difficulty:
            return QStringLiteral("Difficulty");
    }
    return {};
}

ActionSquareButton* GroupManageContent::buildToolbarButton(const QString& iconName, const QString& toolTip,
                                                            bool isDanger, const QString& objectName) {
    // The look is a callback and not a fixed value, because it depends on the button's enabled and
    // hovered state and on the theme at the time of drawing. `isDanger` is captured by value since
    // the callback outlives this call.
    auto* button = new ActionSquareButton(
        iconName, 18, [isDanger](const ActionSquareButton& b) { return toolbarLook(b, isDanger); });
    button->setObjectName(objectName);
    setToolTipAndName(button, toolTip);
    return button;
}

GroupManageContent::GroupManageContent(const QString& groupName, QWidget* parent)
    : QWidget(parent), m_groupName(groupName) {
    setObjectName(QStringLiteral("groupManageContent"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(10);

    auto* toolbar = new QHBoxLayout;
    toolbar->setSpacing(6);
    // Gets no tooltip here: its accessible name depends on the current page and is set in rebuild.
    // The same goes for the next button.
    m_previousButton = buildToolbarButton(QStringLiteral("chevron-left"), {}, false, QStringLiteral("previousPage"));
    connect(m_previousButton, &QAbstractButton::clicked, this, [this] { changePage(m_currentPage - 1); });
    toolbar->addWidget(m_previousButton);
    m_pageIndicator = new PageIndicator;
    setToolTipAndName(m_pageIndicator, l10n.tapToJumpPage());
    connect(m_pageIndicator, &QAbstractButton::clicked, this, [this] { startTask(this, showJumpToPageDialog()); });
    toolbar->addWidget(m_pageIndicator);
    m_nextButton = buildToolbarButton(QStringLiteral("chevron-right"), {}, false, QStringLiteral("nextPage"));
    connect(m_nextButton, &QAbstractButton::clicked, this, [this] { changePage(m_currentPage + 1); });
    toolbar->addWidget(m_nextButton);
    toolbar->addSpacing(6);
    m_sortButton = buildToolbarButton(QStringLiteral("arrow-up-down"), l10n.sort(), false, QStringLiteral("sortButton"));
    connect(m_sortButton, &QAbstractButton::clicked, this, &GroupManageContent::showSortMenu);
    toolbar->addWidget(m_sortButton);
    // Not made with buildToolbarButton, because its look also depends on m_isSelectionMode, which
    // the callback reads afresh through `this` at each drawing.
    m_selectModeButton = new ActionSquareButton(QStringLiteral("list-checks"), 18, [this](const ActionSquareButton& b) {
        return toolbarLook(b, false, m_isSelectionMode);
    });
    m_selectModeButton->setObjectName(QStringLiteral("selectionModeButton"));
    setToolTipAndName(m_selectModeButton, l10n.selectGroupTooltip());
    connect(m_selectModeButton, &QAbstractButton::clicked, this, &GroupManageContent::toggleSelectionMode);
    toolbar->addWidget(m_selectModeButton);
    m_deleteButton =
        buildToolbarButton(QStringLiteral("trash-2"), l10n.deleteSelected(), true, QStringLiteral("deleteSelectedButton"));
    connect(m_deleteButton, &QAbstractButton::clicked, this, [this] { startTask(this, deleteSelectedCards()); });
    toolbar->addWidget(m_deleteButton);
    m_moveButton =
        buildToolbarButton(QStringLiteral("folder-input"), l10n.moveToGroup(), false, QStringLiteral("moveButton"));
    connect(m_moveButton, &QAbstractButton::clicked, this, [this] { startTask(this, showMoveDialog()); });
    toolbar->addWidget(m_moveButton);
    m_searchButton =
        buildToolbarButton(QStringLiteral("search"), l10n.searchCardsHint(), false, QStringLiteral("searchButton"));
    connect(m_searchButton, &QAbstractButton::clicked, this, &GroupManageContent::showSearchBar);
    toolbar->addWidget(m_searchButton);
    // Last, so that showing it in select mode moves no other button under the pointer.
    m_selectAllButton =
        buildToolbarButton(QStringLiteral("check-check"), l10n.selectAll(), false, QStringLiteral("selectAllButton"));
    connect(m_selectAllButton, &QAbstractButton::clicked, this, &GroupManageContent::selectAll);
    toolbar->addWidget(m_selectAllButton);
    toolbar->addStretch(1);
    column->addLayout(toolbar);

    m_searchBar = new QWidget;
    m_searchBar->setObjectName(QStringLiteral("searchBar"));
    auto* bar = new QHBoxLayout(m_searchBar);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(8);
    // Also fills m_clearAction, so it must run before the action is named and connected below.
    m_searchController = CardSearchDialog::buildQueryField(l10n.searchCardsHint(), &m_clearAction);
    m_searchController->setObjectName(QStringLiteral("searchField"));
    m_clearAction->setObjectName(QStringLiteral("clearSearch"));
    connect(m_clearAction, &QAction::triggered, this, [this] {
        // QLineEdit::clear does not emit textEdited, so the filter has to be told separately.
        // toggleSearch does the same.
        m_searchController->clear();
        filterCards({});
    });
    // textEdited and not textChanged: it reports only what the user types, so clearing the field
    // in code does not start a second round of filtering.
    connect(m_searchController, &QLineEdit::textEdited, this, &GroupManageContent::filterCards);
    bar->addWidget(m_searchController, 1);
    m_collapseButton =
        buildToolbarButton(QStringLiteral("chevron-up"), l10n.collapse(), false, QStringLiteral("collapseSearch"));
    connect(m_collapseButton, &QAbstractButton::clicked, this, &GroupManageContent::toggleSearch);
    bar->addWidget(m_collapseButton);
    column->addWidget(m_searchBar);

    m_emptyLabel = new QLabel(l10n.noCardsFound());
    m_emptyLabel->setObjectName(QStringLiteral("noCardsFound"));
    m_emptyLabel->setTextFormat(Qt::PlainText);
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    QPalette muted = m_emptyLabel->palette();
    muted.setColor(QPalette::WindowText, roles.onSurfaceVariant);
    m_emptyLabel->setPalette(muted);
    // The label and the list take the same stretch in the column and rebuild shows one or the
    // other, so the free space goes to whichever is visible.
    column->addWidget(m_emptyLabel, 1);
    m_model = new GroupCardsPageModel(this);
    m_list = new GroupCardList;
    m_list->setModel(m_model);
    connect(m_list, &CardSearchResultList::tapped, this, &GroupManageContent::onTapped);
    connect(m_list, &CardSearchResultList::longPressed, this, &GroupManageContent::onLongPressed);
    column->addWidget(m_list, 1);

    // Has to stay last: it ends in rebuild, which touches the buttons, the search bar, the label,
    // the model and the list made above.
    loadCards();
}

GroupManageContent::~GroupManageContent() = default;

int GroupManageContent::totalPages() const {
    // Rounds up. If a page held 20 cards, 40 would give 59 / 20 = 2 pages and 41 would give 60 /
    // 20 = 3. No cards give 0, which is raised to 1, so there is always a page to stand on and "1
    // / 1" to show.
    const qsizetype pages = (shownCount() + kPageSize - 1) / kPageSize;
    return int(std::max<qsizetype>(1, pages));
}

QList<FlashCard> GroupManageContent::shownCards(qsizetype from, qsizetype count) const {
    const SortableCardKeys& source = shownSource();
    QStringList ids;
    // The slice is cut at the end of the list: with 45 cards, asking for 20 from position 40 gives
    // 5. A start beyond the end gives a negative length, which the reserve below raises to 0 and
    // the loop treats as nothing to do.
    const qsizetype to = std::min(shownCount(), from + count);
    ids.reserve(std::max<qsizetype>(0, to - from));
    for (qsizetype i = from; i < to; ++i) ids.append(source.at(m_filteredOrder.at(i)).id.toString());
    return DatabaseService::getCachedCards(ids);
}

QStringList GroupManageContent::shownIds() const {
    // The ids of all pages in their shown order, not just the current page; selectAll relies on
    // that. No cards are fetched for it.
    const SortableCardKeys& source = shownSource();
    QStringList ids;
    ids.reserve(shownCount());
    for (const qsizetype position : m_filteredOrder) ids.append(source.at(position).id.toString());
    return ids;
}

QList<FlashCard> GroupManageContent::allCards() const {
    // The whole group in the current sort order, whether or not a search is on.
    QStringList ids;
    ids.reserve(m_allOrder.size());
    for (const qsizetype position : m_allOrder) ids.append(m_allSource.at(position).id.toString());
    return DatabaseService::getCachedCards(ids);
}

QList<FlashCard> GroupManageContent::filteredCards() const { return shownCards(0, shownCount()); }

const QList<FlashCard>& GroupManageContent::currentPageCards() const { return m_model->cards(); }

void GroupManageContent::rebuild(bool rows) {
    // Without `rows` the page's cards stay as they are, which is enough when only the selection or
    // the search bar changed and spares fetching them and resetting the view. With it,
    // m_currentPage must already fit the new order, as the slice is cut from it here.
    if (rows) m_model->setCards(shownCards(qsizetype(m_currentPage) * kPageSize, kPageSize));
    const bool empty = m_model->rowCount() == 0;
    // Comes after setCards, and runs without new rows too: this call is what makes the rows show a
    // changed selection or mode.
    m_model->setSelection(&m_selectedCardIds, m_isSelectionMode);
    m_list->setVisible(!empty);
    m_emptyLabel->setVisible(empty);
    m_previousButton->setEnabled(m_currentPage >= 1);
    m_nextButton->setEnabled(m_currentPage < totalPages() - 1);
    m_pageIndicator->setText(QStringLiteral("%1 / %2").arg(m_currentPage + 1).arg(totalPages()));
    // The catalogue has no words for the arrows: each is named by the page it turns to, as the
    // indicator between them writes it.
    const int pages = std::max(1, totalPages());
    // Pages count from 0 inside and from 1 in the text. On page 3 of 5 m_currentPage is 2, so this
    // arrow is "2 / 5" and the next one "4 / 5". At either end the bounds name the page already
    // shown: "1 / 5" on the first, "5 / 5" on the last.
    m_previousButton->setAccessibleName(QStringLiteral("%1 / %2").arg(std::max(1, m_currentPage)).arg(pages));
    m_nextButton->setAccessibleName(QStringLiteral("%1 / %2").arg(std::min(pages, m_currentPage + 2)).arg(pages));
    m_pageIndicator->updateGeometry();
    m_selectAllButton->setVisible(m_isSelectionMode);
    m_deleteButton->setEnabled(!m_selectedCardIds.isEmpty());
    m_moveButton->setEnabled(!m_selectedCardIds.isEmpty());
    m_searchBar->setVisible(m_isSearchVisible);
    m_clearAction->setVisible(!m_searchController->text().isEmpty());
    // Its tint follows m_isSelectionMode, a change the button cannot notice by itself.
    m_selectModeButton->update();
}

void GroupManageContent::scrollToTop() { m_list->scrollToTop(); }

void GroupManageContent::loadCards() {
    // Marks results of searches still under way as out of date: runSearch notes the number at its
    // start and drops its find when it has moved on.
    ++m_loadGeneration;
    // The cache does not change while this runs: its cards are found first and keyed once.
    std::vector<const FlashCard*> cards;
    DatabaseService::forEachCardInGroup(m_groupName, [&cards](const FlashCard& card) { cards.push_back(&card); });
    QList<CardListKeys> keys;
    keys.reserve(qsizetype(cards.size()));
    for (const FlashCard* card : cards) keys.append(CardListKeys::of(*card));
    m_allSource = SortableCardKeys(std::move(keys));
    m_allOrder = m_allSource.order(m_sortOption);
    showAllCards();
    refreshTargets();
}

void GroupManageContent::showAllCards() {
    // Nothing is sorted or queried here. m_allOrder is kept in the current sort option even during
    // a search, so leaving the search is just a copy of it. The page goes back to 0 before
    // rebuild, because the old page may lie beyond the end of this list.
    m_filteredSource = {};
    m_isFiltered = false;
    m_filteredOrder = m_allOrder;
    m_currentPage = 0;
    rebuild();
    scrollToTop();
}

void GroupManageContent::refreshTargets() {
    // The group being shown is no target for its own cards. A remembered target that has since
    // been deleted or renamed is forgotten with it.
    m_targetGroups = DatabaseService::getGroups();
    m_targetGroups.removeAll(m_groupName);
    if (m_targetGroup && !m_targetGroups.contains(*m_targetGroup)) m_targetGroup.reset();
}

void GroupManageContent::updateSortOption(CardSortOption option) {
    // Choosing the option already in use changes nothing, and so does not throw the user back to
    // the first page.
    if (option == m_sortOption) return;
    m_sortOption = option;
    // The full order is sorted anew even while a search is shown, because showAllCards takes it
    // over without sorting.
    m_allOrder = m_allSource.order(option);
    m_filteredOrder = m_isFiltered ? m_filteredSource.order(option) : m_allOrder;
    m_currentPage = 0;
    rebuild();
    scrollToTop();
}

void GroupManageContent::changePage(int page) {
    // Callers may ask for a page out of range: the arrows just add or subtract 1, and the jump
    // dialog checked its answer against the page count at its opening, which may have shrunk.
    // totalPages is at least 1, so the upper bound does not fall below the lower, as std::clamp
    // requires.
    page = std::clamp(page, 0, totalPages() - 1);
    if (page == m_currentPage) return;
    m_currentPage = page;
    rebuild();
    scrollToTop();
}

void GroupManageContent::showSortMenu() {
    if (!m_sortButton->isVisible()) return;
    auto* menu = new PopupMenu(this);
    menu->setObjectName(QStringLiteral("sortMenu"));
    for (const CardSortOption& option : CardSortOption::menuOrder()) {
        // Each row carries the option as a value, which the handler below turns back into an
        // option; a value that is not recognised leaves the order alone.
        menu->addRow(sortIcon(option.field), sortLabel(option.field), option.value(), option == m_sortOption,
                     option.ascending ? QStringLiteral("arrow-up") : QStringLiteral("arrow-down"));
    }
    connect(menu, &PopupMenu::chosen, this, [this](const QVariant& value) {
        if (const auto option = CardSortOption::fromValue(value.toString())) updateSortOption(*option);
    });
    m_sortMenu = menu;
    menu->popupBelow(m_sortButton, 180);
}

QCoro::Task<void> GroupManageContent::showJumpToPageDialog() {
    DialogHost* host = DialogHost::forWidget(this);
    if (!host) co_return;
    QPointer<GroupManageContent> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    // Taken once, so that the range in the placeholder and the one `submit` checks agree even if
    // the list changes while the dialog is open.
    const int pages = totalPages();
    QVBoxLayout* column = nullptr;
    QWidget* content = formDialog(QStringLiteral("jumpToPageDialog"), l10n.jumpTo(), column);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(24, 20, 24, 20);
    body->setSpacing(20);
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("jumpField"));
    field->setPlaceholderText(QStringLiteral("1 - %1").arg(pages));
    field->setInputMethodHints(Qt::ImhDigitsOnly);
    field->setMinimumHeight(36);
    body->addWidget(field);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addStretch(1);
    QPushButton* cancel = dialogButton(l10n.cancel(), false);
    cancel->setObjectName(QStringLiteral("jumpCancel"));
    QPushButton* go = dialogButton(l10n.go(), true);
    go->setObjectName(QStringLiteral("jumpGo"));
    row->addWidget(cancel);
    row->addWidget(go);
    body->addLayout(row);
    column->addLayout(body);
    connect(cancel, &QPushButton::clicked, cancel, [cancel] { DialogHost::close(cancel); });
    const auto submit = [field, pages] {
        bool ok = false;
        // Empty text and anything that is not a number fail here, and the dialog then stays open
        // with the text untouched. With 5 pages, "3" closes it with the value 2, counted from 0,
        // while "0" and "6" do nothing.
        const int page = field->text().trimmed().toInt(&ok);
        if (!ok || page < 1 || page > pages) return;
        DialogHost::close(field, QVariant(page - 1));
    };
    // Enter in the field presses Go, the dialog's default.
    connect(go, &QPushButton::clicked, field, submit);
    // Queued, because the field is not on screen yet: the dialog is shown only further down, and
    // the call runs once the event loop is reached again.
    QMetaObject::invokeMethod(field, [field] { field->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);

    DialogOptions options;
    options.widthFactor = 0.95;
    const std::optional<QVariant> result = co_await host->show(content, options);
    // The list may have been destroyed while the dialog was open, so `self` is tested before any
    // member is used.
    if (!self || !result) co_return;
    changePage(result->toInt());
}

void GroupManageContent::showSearchBar() {
    if (m_isSearchVisible) return;
    m_isSearchVisible = true;
    // Shows the bar before the field in it is given the focus. The rows are the same, so they are
    // not fetched again.
    rebuild(false);
    m_searchController->setFocus(Qt::OtherFocusReason);
}

void GroupManageContent::toggleSearch() {
    // Flipped before filterCards runs, since that ends in a rebuild which already reads the new
    // value. Closing the bar also ends the search, so no filter stays in force without its text in
    // view.
    m_isSearchVisible = !m_isSearchVisible;
    if (!m_isSearchVisible) {
        m_searchController->clear();
        filterCards({});
    }
    rebuild(false);
    if (m_isSearchVisible) m_searchController->setFocus(Qt::OtherFocusReason);
}

void GroupManageContent::filterCards(const QString& query) {
    // A search still waiting is dropped with its timer, so quick typing of "a" and then "ab"
    // searches only for "ab". One that is already running cannot be stopped this way; runSearch
    // discards its result. Deleting null is harmless when nothing is waiting.
    delete m_searchDebounce.data();
    // Going back to the full list needs no database query and so happens without the delay.
    if (query.isEmpty()) {
        showAllCards();
        return;
    }
    m_clearAction->setVisible(true);
    m_searchDebounce = Timers::singleShot(kSearchDebounceMs, this, [this, query] { startTask(this, runSearch(query)); });
}

QCoro::Task<void> GroupManageContent::runSearch(QString query) {
    QPointer<GroupManageContent> self(this);
    // The query is held by value and the load number noted now, because the text and the list may
    // both change during the waits below.
    const quint64 load = m_loadGeneration;
    QList<FlashCard> found;
    // Only this group's cards: a group that is gone finds nothing rather than every group's.
    if (const std::optional<QString> groupId = DatabaseService::getGroupUuid(m_groupName)) {
        try {
            const QStringList ids = co_await DatabaseService::searchCardIds(query, kSearchLimit, *groupId);
            found = co_await DatabaseService::fetchCardsByIds(ids);
        } catch (const std::exception& e) {
            qWarning().noquote() << "[GroupManage] search failed:" << errorText(e);
            // A failed search leaves the list as it was, instead of showing it as having no
            // matches.
            co_return;
        }
    }
    // Drops an answer that came too late: the list is gone, the field holds another text (the find
    // for "a" arriving after "ab" was typed), or the cards were loaded again meanwhile. `self` is
    // tested first, since the other two read members.
    if (!self || m_searchController->text() != query || load != m_loadGeneration) co_return;
    // Equal keys keep the cache order, as in the unfiltered list.
    QHash<CardId, qsizetype> position;
    for (qsizetype i = 0; i < found.size(); ++i) position.insert(found.at(i).cardId(), i);
    QList<CardListKeys> ordered;
    ordered.reserve(found.size());
    // Walks the group's own keys and picks out the found cards, erasing each one taken. If the
    // group holds A, B, C and the search found C, X, A, this gives A, C and leaves X in the map
    // for the loop below.
    for (const CardListKeys& keys : m_allSource.keys()) {
        const auto it = position.constFind(keys.id);
        if (it == position.constEnd()) continue;
        ordered.append(CardListKeys::of(found.at(*it)));
        position.erase(it);
    }
    // Whatever is still in the map was found but is not among the loaded keys; it goes to the end
    // in the order of the search.
    for (const FlashCard& card : std::as_const(found)) {
        if (position.contains(card.cardId())) ordered.append(CardListKeys::of(card));
    }
    // Source, flag and order change together without a wait in between, because the positions in
    // an order have meaning only for the source it was made from.
    m_filteredSource = SortableCardKeys(std::move(ordered));
    m_isFiltered = true;
    m_filteredOrder = m_filteredSource.order(m_sortOption);
    m_currentPage = 0;
    rebuild();
    scrollToTop();
}

void GroupManageContent::showCardPreview(const FlashCard& card) {
    QPointer<GroupManageContent> self(this);
    // The callback keeps its own copy of the card and a guarded pointer, so it does nothing if the
    // list is gone by the time it is called.
    showCardPreviewDialog(this, card, [self, card] {
        if (self) startTask(self, self->showEditDialog(card));
    });
}

QCoro::Task<void> GroupManageContent::showEditDialog(FlashCard card) {
    QPointer<GroupManageContent> self(this);
    co_await showEditCardDialog(this, card, [self] {
        if (!self) return;
        // Reads the cards again, as the edit may have changed their sort keys. This also goes back
        // to the first page of the unfiltered list.
        self->loadCards();
        self->showSnackBar(AppLocalizations::of().save());
    });
}

void GroupManageContent::showSnackBar(const QString& message) {
    FloatingSnackBarService::instance().showSnackBar(message, std::nullopt, false);
}

void GroupManageContent::onTapped(int row, CardSearchResultList::Part part) {
    const QList<FlashCard>& cards = m_model->cards();
    if (row < 0 || row >= cards.size()) return;
    // A copy, because the handlers below can lead to a reload, which replaces the list that
    // `cards` refers to.
    const FlashCard card = cards.at(row);
    // While selecting, a tap anywhere on the row toggles it, whichever part was hit, as the row
    // has no actions then.
    if (m_isSelectionMode) {
        toggleSelection(card.id());
        return;
    }
    switch (part) {
        case CardSearchResultList::Part::edit:
            startTask(this, showEditDialog(card));
            return;
        case CardSearchResultList::Part::remove:
            startTask(this, deleteCard(card));
            return;
        case CardSearchResultList::Part::check:
        case CardSearchResultList::Part::body:
            showCardPreview(card);
            return;
    }
}

void GroupManageContent::onLongPressed(int row) {
    const QList<FlashCard>& cards = m_model->cards();
    // Needs no selection mode to be on: toggleSelection turns it on with the first card, so a long
    // press is a way into it.
    if (row >= 0 && row < cards.size()) toggleSelection(cards.at(row).id());
}

// ---------------------------------------------------------------------------------------
// Selection, move and delete

void GroupManageContent::toggleSelectionMode() {
    // Leaving the mode drops the selection with it, so that delete and move cannot act on cards no
    // longer shown as checked. Entering starts with nothing selected.
    if (m_isSelectionMode) {
        m_selectedCardIds.clear();
        m_isSelectionMode = false;
    } else {
        m_isSelectionMode = true;
    }
    rebuild(false);
}

void GroupManageContent::toggleSelection(const QString& cardId) {
    if (!m_selectedCardIds.remove(cardId)) m_selectedCardIds.insert(cardId);
    // The mode follows the set, so unchecking the last card ends it. Outside the mode the set is
    // empty: each place that turns the mode off clears the set or, as here, has found it empty.
    m_isSelectionMode = !m_selectedCardIds.isEmpty();
    rebuild(false);
}

void GroupManageContent::selectAll() {
    // Complete only when every shown card is in it: a selection of the same size that
    // holds other cards is not.
    const QStringList shown = shownIds();
    // std::all_of is true for an empty list, hence the last condition. With nothing shown but
    // cards selected earlier, the selection is not complete and is kept; with nothing shown and
    // nothing selected, the mode ends.
    const bool complete = std::all_of(shown.cbegin(), shown.cend(),
                                      [this](const QString& id) { return m_selectedCardIds.contains(id); }) &&
                          (!shown.isEmpty() || m_selectedCardIds.isEmpty());
    if (complete) {
        m_selectedCardIds.clear();
        m_isSelectionMode = false;
    } else {
        // Adds to the selection instead of replacing it, so cards picked before a search stay
        // selected while the found ones join them.
        for (const QString& id : shown) m_selectedCardIds.insert(id);
        m_isSelectionMode = true;
    }
    rebuild(false);
}

QCoro::Task<void> GroupManageContent::showMoveDialog() {
    DialogHost* host = DialogHost::forWidget(this);
    if (!host || m_selectedCardIds.isEmpty()) co_return;
    QPointer<GroupManageContent> self(this);
    // Groups may have been added, renamed or removed since the cards were loaded, so the targets
    // are read again for each opening.
    refreshTargets();
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    QVBoxLayout* column = nullptr;
    QWidget* content = formDialog(QStringLiteral("moveToGroupDialog"), l10n.moveToGroup(), column);
    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("moveTargets"));
    list->setFrameShape(QFrame::NoFrame);
    // A click is itself the choice, so no row is marked as selected; itemClicked is emitted all
    // the same.
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setFocusPolicy(Qt::NoFocus);
    list->viewport()->setCursor(Qt::PointingHandCursor);
    list->setStyleSheet(QStringLiteral("QListWidget { background: transparent; }"
                                       "QListWidget::item { padding: 10px 16px; border-radius: 8px; }"
                                       "QListWidget::item:hover { background: %1; }")
                            .arg(scaledAlpha(roles.primaryContainer, 0.6).name(QColor::HexArgb)));
    for (const QString& name : std::as_const(m_targetGroups)) {
        auto* item = new QListWidgetItem(AppIcons::icon(QStringLiteral("folder"), roles.primary, 18),
                                         localizedGroupName(name, l10n));
        // The row shows the localized name but hands back the stored one, which is what the move
        // needs.
        item->setData(Qt::UserRole, name);
        list->addItem(item);
    }
    // As tall as its groups, scrolling once the dialog reaches its height limit.
    list->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    connect(list, &QListWidget::itemClicked, list,
            [list](QListWidgetItem* item) { DialogHost::close(list, item->data(Qt::UserRole)); });
    auto* body = new QVBoxLayout;
    body->setContentsMargins(8, 8, 8, 8);
    body->addWidget(list);
    column->addLayout(body, 1);

    const std::optional<QVariant> result = co_await host->show(content, {});
    if (!self || !result) co_return;
    co_await moveSelectedCards(result->toString());
}

QCoro::Task<void> GroupManageContent::moveSelectedCards(QString target) {
    // Remembered before the checks and forgotten again only after a successful move, or by
    // refreshTargets when the group is gone.
    m_targetGroup = target;
    if (target == m_groupName || m_selectedCardIds.isEmpty()) co_return;
    QPointer<GroupManageContent> self(this);
    QPointer<QWidget> context(this);
    // Runs only when the service asks about duplicates, which may be after the list has closed;
    // the guarded pointer is passed on so that the question is then not shown.
    const OnConflictCheck onConflict = [context](qsizetype count, AppLocalizations) {
        return askMoveConflict(context, count);
    };
    qsizetype moved = 0;
    try {
        moved = co_await TextService::moveCardsWithConflictHandling(m_selectedCardIds.ordered(), onConflict, target);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[GroupManage] move failed:" << errorText(e);
        co_return;
    }
    // When nothing was moved, the selection stays as it is and no message appears, so the user can
    // try again.
    if (!self || moved == 0) co_return;
    // The store's own follow-up (the cache, the counts) ran in this turn; the list is read
    // again in the next, so that the window draws in between.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // The pause gave the event loop a turn, in which the list may have been destroyed, so the
    // earlier check no longer holds.
    if (!self) co_return;
    m_selectedCardIds.clear();
    m_targetGroup.reset();
    loadCards();
    showSnackBar(countText(AppLocalizations::of(), L10nKey::cardsMovedCount, moved, {{u"group", target}}));
}

QCoro::Task<bool> GroupManageContent::confirmAndDelete(DestructiveQuestion question, QStringList ids) {
    // True only if the user agreed, the deletion went through and the list still exists, which are
    // the conditions for a caller to go on using its members. A refusal and a logged failure look
    // the same to it.
    QPointer<GroupManageContent> self(this);
    const bool confirmed = co_await confirmCardDeletion(DialogHost::forWidget(this), std::move(question));
    if (!self || !confirmed) co_return false;
    try {
        // One transaction, one counter bump and one data-changed call for all of them.
        co_await DatabaseService::deleteCards(ids);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[GroupManage] delete failed:" << errorText(e);
        co_return false;
    }
    // The cards are deleted even if the list closed meanwhile; false then just keeps the caller
    // away from it.
    co_return bool(self);
}

QCoro::Task<void> GroupManageContent::deleteCard(FlashCard card) {
    QPointer<GroupManageContent> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    const bool deleted = co_await confirmAndDelete({.title = l10n.delete_(),
                                                     .message = l10n.deleteCardConfirm(),
                                                     .objectName = QStringLiteral("deleteCardConfirm")},
                                                    {card.id()});
    if (!self || !deleted) co_return;
    // The selection needs no clearing here: the row's delete action is reached only outside
    // selection mode, where the set is empty.
    loadCards();
    showSnackBar(l10n.deletedCard());
}

QCoro::Task<void> GroupManageContent::deleteSelectedCards() {
    if (m_selectedCardIds.isEmpty()) co_return;
    QPointer<GroupManageContent> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    // The count in the question and the ids to delete are both taken before the dialog opens, so
    // exactly the cards the user was asked about are deleted.
    const bool deleted = co_await confirmAndDelete(
        {.title = l10n.deleteSelected(),
         .message = countText(l10n, L10nKey::deleteSelectedConfirm, m_selectedCardIds.size()),
         .objectName = QStringLiteral("deleteSelectedConfirm")},
        m_selectedCardIds.ordered());
    if (!self || !deleted) co_return;
    // Cleared before the reload, because rebuild reads the set and the mode to check the rows and
    // to enable the delete and move buttons; ids of deleted cards would keep both enabled.
    m_selectedCardIds.clear();
    m_isSelectionMode = false;
    loadCards();
    showSnackBar(l10n.deletedSelectedCards());
}
