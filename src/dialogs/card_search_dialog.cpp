/*
 * Searches the stored cards as the user types and lets them preview, edit, select and delete the
 * hits. An edit of the query starts a short timer, then a coroutine that fetches ranked ids and
 * their cards and hands them to the list model, provided no newer edit has raised the generation
 * counter. The list turns mouse events into taps on parts of a row and long presses, which the
 * dialog maps to actions. The selection and the mode flags belong to the dialog, and refresh()
 * pushes them to the widgets and the model after a change. Deletions reach the database first and
 * the rows afterwards.
 */
#include "dialogs/card_search_dialog.h"

#include <QAction>
#include <QApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "dialogs/card_edit_dialogs.h"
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
#include "widgets/card_row_painter.h"
#include "widgets/color_alpha.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/progress_indicator.h"

namespace {

struct ChipColors {
    QColor text, background;
};

ChipColors stabilityColors() {
    // On a dark theme the background is translucent, with an alpha of 64 out of 255, about a
    // quarter, so the row's fill shows through; on a light theme it is opaque.
    if (AppTheme::isDark()) return {QColor(0x80, 0xCB, 0xC4), QColor(0, 0x96, 0x88, 64)};
    return {QColor(0x00, 0x79, 0x6B), QColor(0xE0, 0xF2, 0xF1)};
}

ChipColors difficultyColors() {
    if (AppTheme::isDark()) return {QColor(0xFF, 0xCC, 0x80), QColor(0xFF, 0x98, 0x00, 64)};
    return {QColor(0xE6, 0x51, 0x00), QColor(0xFF, 0xF3, 0xE0)};
}

// The rows' look: compact, the chips filled.
CardRowPainter::Look rowLook() {
    // Built afresh from the current theme for painting and for layout alike. Both must use the
    // same measures, or a tap would be matched against areas other than the ones drawn.
    const ColorRoles& roles = AppTheme::current();
    return {.padding = 12,
            .gap = 4,
            .actionsGap = 4,
            .iconSize = 20,
            .iconHit = 28,
            .rowGap = CardSearchResultList::kRowGap,
            .radius = 8,
            .fill = roles.surfaceContainerLowest,
            .checkedTint = 0.4,
            .front = {14, QFont::Medium},
            .back = {12, std::nullopt},
            .chip = {11, QFont::Medium},
            .chipLetter = {},
            .backColor = roles.onSurfaceVariant};
}

CardRowPainter::Chip chip(const QString& text, const ChipColors& colors, bool yields = false) {
    return {.text = text,
            .letter = {},
            .color = colors.text,
            .fill = colors.background,
            .outline = {},
            .yields = yields};
}

QString figure(const char* prefix, double value) {
    // Fixed notation with one decimal, so "S " and 12.34 give "S 12.3", and large values do not
    // switch to an exponent.
    return QLatin1String(prefix) + QString::number(value, 'f', 1);
}

// The look of the select toggle: filled in select mode, half of that while hovered,
// otherwise a faint white.
ActionSquareButton::Look selectToggleLook(const ActionSquareButton& button, bool selectMode) {
    // The mode is passed in because the button does not hold it; the alpha of 13 out of 255 at the
    // end is about 5 percent.
    const ColorRoles& roles = AppTheme::current();
    if (selectMode) return {roles.primaryContainer, roles.onPrimaryContainer};
    if (button.isHovered()) return {scaledAlpha(roles.primaryContainer, 0.5), roles.onSurface};
    return {QColor(255, 255, 255, 13), roles.onSurfaceVariant};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Model

QString CardSearchResultsModel::flatten(const QString& side) {
    // Decoding comes first so that escaped breaks are flattened too. The pair of carriage return
    // and line feed is replaced before the single line feed: "a\r\nb" becomes "a b", while the
    // other order would leave a stray carriage return in the row.
    QString text = card_text::decodeLineBreaks(side);
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

int CardSearchResultsModel::rowCount(const QModelIndex& parent) const {
    // A flat list: the rows have no children, so a valid parent reports none.
    return parent.isValid() ? 0 : int(m_cards.size());
}

QVariant CardSearchResultsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_cards.size()) return {};
    const FlashCard& card = m_cards.at(index.row());
    switch (role) {
        case Qt::DisplayRole:
            // Served from the flattened texts that setCards() prepared, so painting a row does not
            // convert the card again.
            return m_fronts.at(index.row());
        case BackRole:
            return m_backs.at(index.row());
        case GroupRole:
            // Translated on each read rather than cached, so the name follows the current
            // language.
            return localizedGroupName(card.group(), AppLocalizations::of());
        case StabilityRole:
            return figure("S ", card.stability());
        case DifficultyRole:
            return figure("D ", card.difficulty());
        case SelectedRole:
            return m_selected.contains(card.id());
        case IdRole:
            return card.id();
        default:
            return {};
    }
}

void CardSearchResultsModel::setCards(QList<FlashCard> cards) {
    // The cards and the two text lists are parallel and indexed by the same row, so they are
    // rebuilt together inside the reset. A view must not see them with different lengths.
    beginResetModel();
    m_cards = std::move(cards);
    m_fronts.clear();
    m_backs.clear();
    for (const FlashCard& card : m_cards) {
        m_fronts.append(flatten(card.front()));
        m_backs.append(flatten(card.back()));
    }
    endResetModel();
}

bool CardSearchResultsModel::removeIds(const QSet<QString>& ids) {
    bool removed = false;
    // Runs from the last row up, so a removal does not shift rows still to be visited: with rows 1
    // and 2 to go, row 2 is taken out first and row 1 keeps its number. Rows are announced one at
    // a time, because the matches need not be adjacent.
    for (qsizetype row = m_cards.size() - 1; row >= 0; --row) {
        if (!ids.contains(m_cards.at(row).id())) continue;
        beginRemoveRows({}, int(row), int(row));
        m_cards.removeAt(row);
        m_fronts.removeAt(row);
        m_backs.removeAt(row);
        endRemoveRows();
        removed = true;
    }
    return removed;
}

void CardSearchResultsModel::setSelection(const QSet<QString>& selected, bool selectMode) {
    m_selected = selected;
    m_selectMode = selectMode;
    // All rows are announced, not just those whose selection changed, since the mode decides for
    // each row whether it has a check box. An empty model has no first or last index to report.
    if (!m_cards.isEmpty()) emit dataChanged(index(0), index(int(m_cards.size()) - 1));
}

// ---------------------------------------------------------------------------------------
// Row painting

CardRowPainter::Row CardSearchRowDelegate::row(const QModelIndex& index) {
    const ColorRoles& roles = AppTheme::current();
    // The mode is not offered as a role, so it is read from the model itself. With another kind of
    // model the cast gives null and the row gets no check box.
    const auto* model = qobject_cast<const CardSearchResultsModel*>(index.model());
    return {
        .front = index.data(Qt::DisplayRole).toString(),
        .back = index.data(CardSearchResultsModel::BackRole).toString(),
        // A long group name gives way to the text.
        .chips = {chip(index.data(CardSearchResultsModel::GroupRole).toString(),
                       {roles.primary, roles.primaryContainer}, true),
                  chip(index.data(CardSearchResultsModel::StabilityRole).toString(), stabilityColors()),
                  chip(index.data(CardSearchResultsModel::DifficultyRole).toString(), difficultyColors())},
        .checkBox = model && model->selectMode(),
        .checked = index.data(CardSearchResultsModel::SelectedRole).toBool(),
        .actions = true};
}

CardRowPainter::Geometry CardSearchRowDelegate::layout(const QRect& rect, const QModelIndex& index,
                                                       const QFont& font) {
    // Uses the same row content and look as paint(), which lets the list find out which drawn part
    // was hit.
    return CardRowPainter(rowLook()).layout(rect, row(index), font);
}

void CardSearchRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
    CardRowPainter(rowLook()).paint(painter, option.rect, row(index), option.font);
}

QSize CardSearchRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // The same height for all rows, gap included. The list is set to uniform item sizes and
    // depends on this; a height that varied by card would misplace rows.
    return {0, CardSearchResultList::kRowHeight + CardSearchResultList::kRowGap};
}

// ---------------------------------------------------------------------------------------
// Result list

CardSearchResultList::CardSearchResultList(QWidget* parent) : QListView(parent) {
    setObjectName(QStringLiteral("searchResults"));
    setFrameShape(QFrame::NoFrame);
    // The view's own selection is off because selected cards are tracked by id in the dialog and
    // drawn through the model's selected role.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Clicks on rows leave the keyboard focus where it is, so typing in the query field can go on.
    setFocusPolicy(Qt::NoFocus);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUniformItemSizes(true);
    setItemDelegate(new CardSearchRowDelegate(this));
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    viewport()->setCursor(Qt::PointingHandCursor);
}

CardSearchResultList::RowParts CardSearchResultList::rowParts(const QModelIndex& index) const {
    // Computed from the row's current position in the viewport, so the rectangles are valid only
    // until the list scrolls or changes.
    const CardSearchRowDelegate::Geometry g = CardSearchRowDelegate::layout(visualRect(index), index, font());
    return {g.front, g.check, g.edit, g.remove};
}

QRect CardSearchResultList::partRect(int row, Part part) const {
    const QModelIndex index = model() ? model()->index(row, 0) : QModelIndex();
    // A missing model or a row out of range gives an empty rectangle, which contains no point.
    if (!index.isValid()) return {};
    const RowParts parts = rowParts(index);
    switch (part) {
        case Part::body:
            return parts.body;
        case Part::check:
            return parts.check;
        case Part::edit:
            return parts.edit;
        case Part::remove:
            return parts.remove;
    }
    return {};
}

CardSearchResultList::Part CardSearchResultList::partAt(int row, const QPoint& viewportPos) const {
    // Only the check box and the two action buttons are tested; a hit elsewhere in the row, on the
    // chips for instance, counts as the body.
    for (const Part part : {Part::check, Part::edit, Part::remove}) {
        if (partRect(row, part).contains(viewportPos)) return part;
    }
    return Part::body;
}

QSize CardSearchResultList::sizeHint() const {
    const int rows = model() ? model()->rowCount() : 0;
    // Asks for the height of all rows together, so the wish grows with the number of hits, while
    // the minimum below is a single row. The view does not announce a changed wish by itself,
    // which is why refresh() calls updateGeometry().
    return {400, rows * (kRowHeight + kRowGap)};
}

QSize CardSearchResultList::minimumSizeHint() const { return {200, kRowHeight}; }

// Deleting a null pointer does nothing, so this can be called whether or not a press is pending.
void CardSearchResultList::cancelLongPress() { delete m_longPressTimer.data(); }

void CardSearchResultList::mousePressEvent(QMouseEvent* event) {
    event->accept();
    cancelLongPress();
    m_longPressed = false;
    // Another button, or a press below the last row, leaves -1 here, which stops both the long
    // press and the tap on release.
    m_pressRow = event->button() == Qt::LeftButton ? indexAt(event->position().toPoint()).row() : -1;
    m_pressPos = event->position().toPoint();
    if (m_pressRow < 0) return;
    const int row = m_pressRow;
    // The row is captured by value, as m_pressRow may have changed by the time the timer fires.
    // The flag is set before the signal so that the release that follows is not taken as a tap.
    m_longPressTimer = Timers::singleShot(kLongPressMs, this, [this, row] {
        m_longPressed = true;
        emit longPressed(row);
    });
}

void CardSearchResultList::mouseMoveEvent(QMouseEvent* event) {
    // The distance is the sum of both directions: with a drag distance of 10, a move of 6 across
    // and 5 down makes 11 and cancels. Only the long press is dropped; a release on the same row
    // still counts as a tap.
    if ((event->position().toPoint() - m_pressPos).manhattanLength() >= QApplication::startDragDistance()) {
        cancelLongPress();
    }
    QListView::mouseMoveEvent(event);
}

void CardSearchResultList::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    cancelLongPress();
    // Reads the pressed row and resets it in one step, so that each press yields at most one tap.
    const int pressed = std::exchange(m_pressRow, -1);
    if (event->button() != Qt::LeftButton || std::exchange(m_longPressed, false) || pressed < 0) return;
    const QPoint pos = event->position().toPoint();
    // A press on one row and a release on another is no tap. Which part was meant is decided by
    // the release position.
    if (indexAt(pos).row() != pressed) return;
    // Comes last, because the receiver may close the dialog that holds this list.
    emit tapped(pressed, partAt(pressed, pos));
}

void CardSearchResultList::mouseDoubleClickEvent(QMouseEvent* event) {
    // A second click is a second tap.
    mousePressEvent(event);
}

// ---------------------------------------------------------------------------------------
// Dialog

ActionSquareButton* CardSearchDialog::buildSearchButton(QWidget* panel) {
    auto* button = new ActionSquareButton(QStringLiteral("search"), 18, &ActionSquareButton::plainLook);
    button->setObjectName(QStringLiteral("searchButton"));
    setToolTipAndName(button, AppLocalizations::of().search());
    // The panel may be destroyed before the button is clicked; the guarded pointer turns null then
    // and the button itself serves as the context.
    QPointer<QWidget> context(panel);
    QObject::connect(button, &QAbstractButton::clicked, button,
                     [context, button] { showSearchDialog(context ? context.data() : button); });
    return button;
}

CardSearchDialog* CardSearchDialog::showSearchDialog(QWidget* context) {
    DialogHost* host = DialogHost::forWidget(context);
    if (!host) return nullptr;
    // The host's window is kept as the context, not the widget that asked, because preview and
    // editor are opened from it after this dialog has closed.
    auto* dialog = new CardSearchDialog(host->window());
    // Whatever ends the dialog, its pending search and its field go with its content.
    host->open(dialog, options(), {});
    dialog->m_queryController->setFocus(Qt::OtherFocusReason);
    return dialog;
}

QLineEdit* CardSearchDialog::buildQueryField(const QString& hint, QAction** clearAction) {
    const ColorRoles& roles = AppTheme::current();
    auto* field = new QLineEdit;
    field->setPlaceholderText(hint);
    field->setMinimumHeight(36);
    // Border and padding add up to the same in both states, 1 + 2 and 2 + 1 pixels vertically, 1 +
    // 6 and 2 + 5 horizontally, so the text does not jump when the field gains focus.
    field->setStyleSheet(
        QStringLiteral("QLineEdit { border: 1px solid palette(mid); border-radius: 8px; padding: 2px 6px;"
                       " background: transparent; }"
                       "QLineEdit:focus { border: 2px solid palette(highlight); padding: 1px 5px; }"));
    field->setAccessibleName(hint);
    field->addAction(AppIcons::icon(QStringLiteral("search"), roles.onSurfaceVariant, 18), QLineEdit::LeadingPosition)
        ->setText(AppLocalizations::of().search());
    QAction* clear =
        field->addAction(AppIcons::icon(QStringLiteral("x"), roles.onSurfaceVariant, 18), QLineEdit::TrailingPosition);
    clear->setText(AppLocalizations::of().clearButton());
    clear->setVisible(false);
    // The field owns the action; the caller may pass null if it does not need to show or hide it.
    if (clearAction) *clearAction = clear;
    return field;
}

DialogOptions CardSearchDialog::options() {
    DialogOptions options;
    options.maxWidth = QWIDGETSIZE_MAX;
    options.widthFactor = 1;
    options.maxHeightFactor = 1;
    options.edgeMargin = 24;
    // At the top: the query field stays where it is while the results come and go.
    options.verticalAlignment = -1;
    return options;
}

CardSearchDialog::CardSearchDialog(QWidget* context, QWidget* parent) : QWidget(parent), m_context(context) {
    setObjectName(QStringLiteral("cardSearchDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new DialogTitleBar(l10n.search(), roles.primaryContainer, roles.onPrimaryContainer));

    auto* controls = new QHBoxLayout;
    controls->setContentsMargins(12, 12, 12, 12);
    controls->setSpacing(0);
    m_queryController = buildQueryField(l10n.searchCardsHint(), &m_clearAction);
    m_queryController->setObjectName(QStringLiteral("searchQuery"));
    m_clearAction->setObjectName(QStringLiteral("clearQuery"));
    connect(m_clearAction, &QAction::triggered, this, &CardSearchDialog::clearQuery);
    // textEdited is emitted for the user's edits only, not for changes made by code, so
    // clearQuery() can empty the field without starting onQueryEdited().
    connect(m_queryController, &QLineEdit::textEdited, this, &CardSearchDialog::onQueryEdited);
    controls->addWidget(m_queryController, 1);
    controls->addSpacing(12);

    // The look is worked out from m_isSelectMode when the button paints, so a change of the mode
    // needs an update() call, which refresh() makes.
    m_selectToggle = new ActionSquareButton(
        QStringLiteral("list-checks"), 20,
        [this](const ActionSquareButton& b) { return selectToggleLook(b, m_isSelectMode); });
    m_selectToggle->setObjectName(QStringLiteral("selectToggle"));
    connect(m_selectToggle, &QAbstractButton::clicked, this, [this] { setSelectMode(!m_isSelectMode); });
    controls->addWidget(m_selectToggle);
    m_selectAll = new ActionSquareButton(QStringLiteral("check-check"), 20, &ActionSquareButton::plainLook);
    m_selectAll->setObjectName(QStringLiteral("selectAllButton"));
    setToolTipAndName(m_selectAll, l10n.selectAll());
    connect(m_selectAll, &QAbstractButton::clicked, this, &CardSearchDialog::selectAll);
    controls->addSpacing(4);
    controls->addWidget(m_selectAll);
    controls->addSpacing(4);
    m_deleteButton = new ActionSquareButton(QStringLiteral("trash-2"), 20, [](const ActionSquareButton& b) {
        const ColorRoles& r = AppTheme::current();
        if (!b.isEnabled()) return ActionSquareButton::disabledLook();
        return ActionSquareButton::Look{b.isHovered() ? r.errorContainer : scaledAlpha(r.errorContainer, 0.5),
                                        r.error};
    });
    m_deleteButton->setObjectName(QStringLiteral("deleteSelectedButton"));
    setToolTipAndName(m_deleteButton, l10n.delete_());
    connect(m_deleteButton, &QAbstractButton::clicked, this, [this] { startTask(this, confirmDeleteSelected()); });
    controls->addWidget(m_deleteButton);
    column->addLayout(controls);

    m_indexNote = new QLabel(l10n.searchIndexBuilding());
    m_indexNote->setObjectName(QStringLiteral("searchIndexNote"));
    m_indexNote->setTextFormat(Qt::PlainText);
    m_indexNote->setWordWrap(true);
    m_indexNote->setContentsMargins(12, 0, 12, 8);
    QPalette noteColors = m_indexNote->palette();
    noteColors.setColor(QPalette::WindowText, roles.onSurfaceVariant);
    m_indexNote->setPalette(noteColors);
    column->addWidget(m_indexNote);
    const auto showIndexNote = [this] { m_indexNote->setVisible(DatabaseService::searchIndexPending().value()); };
    // Called once by hand for the current state, since the signal reports later changes only. The
    // label is the connection's context object, which ends the connection with the label.
    showIndexNote();
    connect(&DatabaseService::searchIndexPending(), &ValueNotifier::changed, m_indexNote, showIndexNote);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(12, 0, 12, 12);
    body->setSpacing(0);
    // Indicator, empty label and list share this area; the conditions in refresh() show exactly
    // one of them at a time.
    m_progress = new ProgressIndicator;
    body->addWidget(m_progress, 0, Qt::AlignCenter);
    m_emptyLabel = new QLabel;
    m_emptyLabel->setObjectName(QStringLiteral("searchEmpty"));
    m_emptyLabel->setTextFormat(Qt::PlainText);
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    m_emptyLabel->setMinimumHeight(120);
    QPalette muted = m_emptyLabel->palette();
    muted.setColor(QPalette::WindowText, roles.onSurfaceVariant);
    m_emptyLabel->setPalette(muted);
    body->addWidget(m_emptyLabel);
    m_model = new CardSearchResultsModel(this);
    m_list = new CardSearchResultList;
    m_list->setModel(m_model);
    connect(m_list, &CardSearchResultList::tapped, this, &CardSearchDialog::onTapped);
    connect(m_list, &CardSearchResultList::longPressed, this, &CardSearchDialog::onLongPressed);
    body->addWidget(m_list, 1);
    column->addLayout(body, 1);
    // Must come last: it reads the model and sets up the widgets created above, giving them their
    // first visibility, texts and enabled state.
    refresh();
}

// Derives the widgets' state from the query text, the flags, the selected ids and the row count.
// Methods that change one of these call it afterwards, and calling it again without a change is
// harmless.
void CardSearchDialog::refresh() {
    const AppLocalizations l10n = AppLocalizations::of();
    const bool hasText = !m_queryController->text().isEmpty();
    m_clearAction->setVisible(hasText);
    m_progress->setVisible(m_isSearching);
    // The same 120 pixels as the empty label's minimum, so the dialog keeps its height when one
    // replaces the other.
    m_progress->setMinimumHeight(m_isSearching ? 120 : 0);
    const bool empty = m_model->rowCount() == 0;
    m_emptyLabel->setVisible(!m_isSearching && empty);
    m_emptyLabel->setText(hasText ? l10n.noCardsFound() : l10n.searchCardsHint());
    m_list->setVisible(!m_isSearching && !empty);
    m_list->updateGeometry();
    setToolTipAndName(m_selectToggle, m_isSelectMode ? l10n.cancel() : l10n.selectGroupTooltip());
    m_selectAll->setVisible(m_isSelectMode);
    m_deleteButton->setEnabled(!m_selectedIds.isEmpty());
    m_model->setSelection(m_selectedIds, m_isSelectMode);
    // Repaints the buttons whose look is computed from dialog state while painting.
    m_selectToggle->update();
    m_deleteButton->update();
}

// Does nothing if no timer is pending, as deleting null has no effect.
void CardSearchDialog::cancelDebounce() { delete m_debounceTimer.data(); }

void CardSearchDialog::onQueryEdited(const QString& text) {
    cancelDebounce();
    // A search still running for an earlier text will find its generation gone.
    const quint64 generation = ++m_generation;
    // A query of blanks counts as none: the hits are cleared at once and no search is started.
    if (text.trimmed().isEmpty()) {
        m_model->setCards({});
        m_isSearching = false;
        refresh();
        return;
    }
    // Set before the delay, so the indicator replaces the old hits with the first keystroke rather
    // than when the search begins.
    m_isSearching = true;
    refresh();
    // Each edit replaces the timer of the one before. Typing "cat" quickly from a fresh dialog
    // makes the generations 1, 2 and 3, and only the timer carrying 3 survives to search.
    m_debounceTimer = Timers::singleShot(kDebounceMs, this, [this, generation] { startTask(this, runSearch(generation)); });
}

void CardSearchDialog::clearQuery() {
    cancelDebounce();
    // Outdates a search that is already running, which stopping the timer cannot do; its late
    // result would otherwise fill the emptied dialog.
    ++m_generation;
    m_queryController->clear();
    m_model->setCards({});
    m_isSearching = false;
    refresh();
}

QCoro::Task<void> CardSearchDialog::runSearch(quint64 generation) {
    QPointer<CardSearchDialog> self(this);
    // Read before the first wait, while the dialog is certain to exist.
    const QString query = m_queryController->text().trimmed();
    QList<FlashCard> found;
    try {
        const QStringList ids = co_await DatabaseService::searchCardIds(query, kLimit);
        found = co_await DatabaseService::fetchCardsByIds(ids);
        // The store returns them in no particular order; the ranking is kept.
        QHash<CardId, qsizetype> rank;
        // Maps each id to its place in the ranking. For the ids k7 and k2 the ranks are 0 and 1,
        // so cards fetched as k2, k7 are sorted to k7, k2.
        for (qsizetype i = 0; i < ids.size(); ++i) rank.insert(CardId(ids.at(i)), i);
        std::sort(found.begin(), found.end(), [&rank](const FlashCard& a, const FlashCard& b) {
            return rank.value(a.cardId()) < rank.value(b.cardId());
        });
    } catch (const std::exception& e) {
        // The indicator stays until the query changes again.
        qWarning().noquote() << "[CardSearch] search failed:" << errorText(e);
        co_return;
    }
    // The pointer is tested first, because m_generation may only be read while the dialog lives. A
    // result for an outdated text is dropped without touching the indicator, which belongs to the
    // newer edit.
    if (!self || generation != m_generation) co_return;
    m_model->setCards(std::move(found));
    m_isSearching = false;
    refresh();
}

void CardSearchDialog::onTapped(int row, CardSearchResultList::Part part) {
    if (row < 0 || row >= results().size()) return;
    // A copy, because the actions below close the dialog or change the model the card comes from.
    const FlashCard card = results().at(row);
    switch (part) {
        case CardSearchResultList::Part::edit:
            openEditor(card);
            return;
        case CardSearchResultList::Part::remove:
            startTask(this, deleteOne(card.id()));
            return;
        case CardSearchResultList::Part::check:
        case CardSearchResultList::Part::body:
            // In select mode the whole row works as a check box; outside it the body opens the
            // preview.
            if (m_isSelectMode) {
                toggleSelection(card.id());
            } else {
                openPreview(card);
            }
            return;
    }
}

void CardSearchDialog::onLongPressed(int row) {
    // In select mode a long press has no effect. The list swallows the release after a long press,
    // so the card selected here is not toggled off again straight away.
    if (m_isSelectMode || row < 0 || row >= results().size()) return;
    m_isSelectMode = true;
    m_selectedIds.insert(results().at(row).id());
    refresh();
}

void CardSearchDialog::toggleSelection(const QString& id) {
    if (m_selectedIds.remove(id)) {
        // Deselecting the last card also leaves select mode.
        if (m_selectedIds.isEmpty()) m_isSelectMode = false;
    } else {
        m_selectedIds.insert(id);
    }
    refresh();
}

void CardSearchDialog::setSelectMode(bool on) {
    m_isSelectMode = on;
    // Leaving the mode always empties the selection, so the delete button is disabled by the
    // refresh that follows.
    if (!on) m_selectedIds.clear();
    refresh();
}

void CardSearchDialog::selectAll() {
    // Works as a toggle: if all hits are selected already, it leaves select mode. That is also the
    // outcome for an empty list, where all_of is true.
    const bool allSelected = std::all_of(results().cbegin(), results().cend(), [this](const FlashCard& card) {
        return m_selectedIds.contains(card.id());
    });
    if (allSelected) {
        setSelectMode(false);
        return;
    }
    for (const FlashCard& card : results()) m_selectedIds.insert(card.id());
    refresh();
}

void CardSearchDialog::openPreview(const FlashCard& card) {
    // Copied out before the dialog is closed, since m_context goes with it. The callback holds a
    // guarded pointer too, as the window may be gone by the time the preview's edit button is
    // pressed.
    QPointer<QWidget> context = m_context;
    DialogHost::close(this);
    showCardPreviewDialog(context, card, [context, card] { showEditCardDialog(context, card); });
}

void CardSearchDialog::openEditor(const FlashCard& card) {
    QPointer<QWidget> context = m_context;
    DialogHost::close(this);
    // The returned task is not kept. A QCoro task starts running when it is called and goes on
    // after its handle is dropped.
    showEditCardDialog(context, card);
}

QCoro::Task<void> CardSearchDialog::deleteOne(QString id) {
    // The id is a by-value parameter and lives in the coroutine frame, so it remains valid after
    // the caller's card has gone.
    QPointer<CardSearchDialog> self(this);
    try {
        co_await DatabaseService::deleteCard(id);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[CardSearch] delete failed:" << errorText(e);
        // The row stays when the database refuses, so the list keeps showing a card that still
        // exists.
        co_return;
    }
    if (!self) co_return;
    m_model->removeIds({id});
    // The selection has to forget the id as well, or the delete button would stay enabled for a
    // card that is gone.
    m_selectedIds.remove(id);
    refresh();
}

QCoro::Task<void> CardSearchDialog::confirmDeleteSelected() {
    if (m_selectedIds.isEmpty()) co_return;
    QPointer<CardSearchDialog> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    const std::optional<bool> answer = co_await askDestructiveQuestion(
        DialogHost::forWidget(this),
        {.title = l10n.deleteSelected(),
         .message = countText(l10n, L10nKey::deleteSelectedConfirm, m_selectedIds.size()),
         .cancelText = l10n.cancel(),
         .confirmText = l10n.delete_(),
         .objectName = QStringLiteral("deleteConfirm")});
    // Covers a refusal and a question closed without an answer alike, since an empty optional is
    // not equal to true.
    if (!self || answer != true) co_return;
    // A copy taken after the answer: the rows removed below are then the very ones sent to the
    // database, even if the selection changes during the wait.
    const QSet<QString> ids = m_selectedIds;
    try {
        co_await DatabaseService::deleteCards(QStringList(ids.cbegin(), ids.cend()));
    } catch (const std::exception& e) {
        qWarning().noquote() << "[CardSearch] delete failed:" << errorText(e);
        co_return;
    }
    if (!self) co_return;
    m_model->removeIds(ids);
    // Empties the selection, leaves select mode and refreshes, so no separate refresh() is needed.
    setSelectMode(false);
}
