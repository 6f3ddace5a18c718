#pragma once

#include <QAbstractButton>
#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QWidget>

#include <optional>

#include "dialogs/card_search_dialog.h"
#include "models/card_list_order.h"
#include "models/flash_card.h"
#include "widgets/card_row_painter.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_host.h"
#include "widgets/popup_menu.h"

class ActionSquareButton;
class GroupManageContent;
class QAction;
class QLabel;
class QLineEdit;

// Opens the card list of the group stored under `groupName` on the window of `context` and
// returns at once; the list stays until its header's close button (or Escape) ends it.
// Answers the list, or none when `context` has no window with a dialog host.
GroupManageContent* showGroupManageDialog(QWidget* context, const QString& groupName);

// The cards of one page as rows: both sides on one line each and the two memory figures.
class GroupCardsPageModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { BackRole = Qt::UserRole + 1, StabilityRole, DifficultyRole, SelectedRole, IdRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    const QList<FlashCard>& cards() const { return m_cards; }
    void setCards(QList<FlashCard> cards);
    // `selected` belongs to the list and outlives the model's use of it.
    void setSelection(const OrderedIdSet* selected, bool selectionMode);
    bool selectionMode() const { return m_selectionMode; }

    // The front as one line: its lines trimmed, empty ones dropped, the rest joined by blanks;
    // the decoded front itself when nothing is left.
    static QString frontLine(const QString& front);
    // The back as one line: every line break one blank, nothing trimmed.
    static QString backLine(const QString& back);
    // A figure with exactly one decimal.
    static QString figure(double value);

private:
    QList<FlashCard> m_cards;
    QStringList m_fronts, m_backs;
    const OrderedIdSet* m_selected = nullptr;
    bool m_selectionMode = false;
};

// Paints one card row: check box (selection mode), front over back, and outside selection
// mode the S and D chips and the edit and delete symbols. A cut text shows in full as a tooltip.
class GroupCardRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int kRowHeight = 64;
    static constexpr int kRowGap = 6;

    using Geometry = CardRowPainter::Geometry;
    static Geometry layout(const QRect& rect, const QModelIndex& index, const QFont& font);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The full text of a cut front or back under `pos`, empty when nothing there is cut.
    static QString cutTextAt(const QRect& rect, const QModelIndex& index, const QFont& font,
                             const QPoint& pos);

private:
    static CardRowPainter::Row row(const QModelIndex& index);
};

// The rows of one page; taps and long presses as in the card search.
class GroupCardList : public CardSearchResultList {
    Q_OBJECT
public:
    explicit GroupCardList(QWidget* parent = nullptr);

protected:
    RowParts rowParts(const QModelIndex& index) const override;
};

// "1 / 3" on a small tinted box; a tap asks for a page to jump to.
class PageIndicator : public QAbstractButton {
    Q_OBJECT
public:
    explicit PageIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The card list of one group: 100 cards a page in one of eight orders, optionally narrowed
// by a search inside the group, with preview, edit, move and delete. It takes the group's
// cards and their order when it opens and again only after its own changes; of those it
// holds only what orders them, and reads the cards of the page it shows from the cache.
class GroupManageContent : public QWidget {
    Q_OBJECT
public:
    static constexpr qsizetype kPageSize = 100;
    static constexpr qint64 kSearchDebounceMs = 300;
    static constexpr qsizetype kSearchLimit = 10000;

    explicit GroupManageContent(const QString& groupName, QWidget* parent = nullptr);
    ~GroupManageContent() override;

    static DialogOptions options();
    static QString sortLabel(CardSortField field);

    const QString& groupName() const { return m_groupName; }

    // State.
    // How many cards the group holds, and how many of them the list shows (the search's).
    qsizetype cardCount() const { return m_allSource.size(); }
    qsizetype shownCount() const { return m_filteredOrder.size(); }
    // The ids of the shown cards in the shown order.
    QStringList shownIds() const;
    // The group's cards, and the shown ones, in the shown order, as the cache holds them now:
    // every card read, for small lists and tests.
    QList<FlashCard> allCards() const;
    QList<FlashCard> filteredCards() const;
    const QList<FlashCard>& currentPageCards() const;
    int currentPage() const { return m_currentPage; }
    int totalPages() const;
    CardSortOption sortOption() const { return m_sortOption; }
    bool isSelectionMode() const { return m_isSelectionMode; }
    // In the order they were selected.
    QStringList selectedIds() const { return m_selectedCardIds.ordered(); }
    bool isSearchVisible() const { return m_isSearchVisible; }
    const QStringList& targetGroups() const { return m_targetGroups; }
    std::optional<QString> targetGroup() const { return m_targetGroup; }

    // Controls.
    ActionSquareButton* previousPageButton() const { return m_previousButton; }
    PageIndicator* pageIndicator() const { return m_pageIndicator; }
    ActionSquareButton* nextPageButton() const { return m_nextButton; }
    ActionSquareButton* sortButton() const { return m_sortButton; }
    ActionSquareButton* selectionModeButton() const { return m_selectModeButton; }
    ActionSquareButton* selectAllButton() const { return m_selectAllButton; }
    ActionSquareButton* deleteSelectedButton() const { return m_deleteButton; }
    ActionSquareButton* moveButton() const { return m_moveButton; }
    ActionSquareButton* searchButton() const { return m_searchButton; }
    QWidget* searchBar() const { return m_searchBar; }
    QLineEdit* searchField() const { return m_searchController; }
    QAction* clearSearchAction() const { return m_clearAction; }
    ActionSquareButton* collapseButton() const { return m_collapseButton; }
    GroupCardList* cardList() const { return m_list; }
    GroupCardsPageModel* pageModel() const { return m_model; }
    QLabel* emptyLabel() const { return m_emptyLabel; }
    PopupMenu* sortMenu() const { return m_sortMenu; }

    // Operations.
    void loadCards();
    void updateSortOption(CardSortOption option);
    void changePage(int page);
    void toggleSearch();
    void toggleSelectionMode();
    void toggleSelection(const QString& cardId);
    void selectAll();
    // Makes `targetGroup` the move target and moves the selection there.
    QCoro::Task<void> moveSelectedCards(QString targetGroup);
    QCoro::Task<void> deleteSelectedCards();

private:
    friend class GroupManageContentTestAccess;

    void refreshTargets();
    QCoro::Task<void> showJumpToPageDialog();
    void showSortMenu();
    void filterCards(const QString& query);
    // The search the debounce runs for `query`; its result is dropped unless the field
    // still holds `query` and the list was not loaded again meanwhile.
    QCoro::Task<void> runSearch(QString query);
    void showCardPreview(const FlashCard& card);
    QCoro::Task<void> showEditDialog(FlashCard card);
    void showSnackBar(const QString& message);
    QCoro::Task<void> showMoveDialog();
    QCoro::Task<void> deleteCard(FlashCard card);
    // Brings the controls up to date; `rows` also refills the rows of the page.
    void rebuild(bool rows = true);
    void scrollToTop();
    // Every card of the group, on the first page.
    void showAllCards();
    void showSearchBar();
    void onTapped(int row, CardSearchResultList::Part part);
    void onLongPressed(int row);
    // Asks `question` (its buttons added here) and, on yes, deletes `ids` in one write; true
    // when they are gone and the list is still shown.
    QCoro::Task<bool> confirmAndDelete(DestructiveQuestion question, QStringList ids);
    ActionSquareButton* buildToolbarButton(const QString& iconName, const QString& toolTip, bool isDanger,
                                            const QString& objectName);

    QString m_groupName;
    QLineEdit* m_searchController = nullptr;
    OrderedIdSet m_selectedCardIds;
    QPointer<QObject> m_searchDebounce;
    // The keys of the group's cards in cache order, and of the search result likewise.
    SortableCardKeys m_allSource;
    SortableCardKeys m_filteredSource;
    bool m_isFiltered = false;
    // Positions in m_allSource in the shown order, and in the shown source (the search
    // result's while filtered, else the same as m_allOrder).
    QList<qsizetype> m_allOrder;
    QList<qsizetype> m_filteredOrder;
    const SortableCardKeys& shownSource() const { return m_isFiltered ? m_filteredSource : m_allSource; }
    // The cards of the shown order from `from`, at most `count`, read from the cache.
    QList<FlashCard> shownCards(qsizetype from, qsizetype count) const;
    bool m_isSelectionMode = false;
    std::optional<QString> m_targetGroup;
    QStringList m_targetGroups;
    int m_currentPage = 0;
    bool m_isSearchVisible = false;
    CardSortOption m_sortOption;
    quint64 m_loadGeneration = 0;

    ActionSquareButton* m_previousButton = nullptr;
    PageIndicator* m_pageIndicator = nullptr;
    ActionSquareButton* m_nextButton = nullptr;
    ActionSquareButton* m_sortButton = nullptr;
    ActionSquareButton* m_selectModeButton = nullptr;
    ActionSquareButton* m_selectAllButton = nullptr;
    ActionSquareButton* m_deleteButton = nullptr;
    ActionSquareButton* m_moveButton = nullptr;
    ActionSquareButton* m_searchButton = nullptr;
    QWidget* m_searchBar = nullptr;
    QAction* m_clearAction = nullptr;
    ActionSquareButton* m_collapseButton = nullptr;
    GroupCardsPageModel* m_model = nullptr;
    GroupCardList* m_list = nullptr;
    QLabel* m_emptyLabel = nullptr;
    QPointer<PopupMenu> m_sortMenu;
};
