#pragma once

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QList>
#include <QListView>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStyledItemDelegate>
#include <QWidget>

#include "models/flash_card.h"
#include "widgets/card_row_painter.h"
#include "widgets/dialog_host.h"

class ActionSquareButton;
class ProgressIndicator;
class QAction;
class QLabel;
class QLineEdit;

// The cards found, as rows: each side on one line, the group's shown name and the two
// memory figures.
class CardSearchResultsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { BackRole = Qt::UserRole + 1, GroupRole, StabilityRole, DifficultyRole, SelectedRole, IdRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    const QList<FlashCard>& cards() const { return m_cards; }
    void setCards(QList<FlashCard> cards);
    // Drops every card of these ids; true when any was listed.
    bool removeIds(const QSet<QString>& ids);
    void setSelection(const QSet<QString>& selected, bool selectMode);
    bool selectMode() const { return m_selectMode; }

    // A side on one line: stored breaks decoded, then every line break one blank.
    static QString flatten(const QString& side);

private:
    QList<FlashCard> m_cards;
    QStringList m_fronts, m_backs;
    QSet<QString> m_selected;
    bool m_selectMode = false;
};

// The list of results. A click is reported with the part of the row it hit; a press held
// for half a second is a long press, and the release that ends it does nothing more.
class CardSearchResultList : public QListView {
    Q_OBJECT
public:
    enum class Part { body, check, edit, remove };
    static constexpr int kRowHeight = 56;
    static constexpr int kRowGap = 2;
    static constexpr qint64 kLongPressMs = 500;

    explicit CardSearchResultList(QWidget* parent = nullptr);

    // Where a part of a row is drawn, in the viewport's coordinates; empty when the row
    // does not show that part.
    QRect partRect(int row, Part part) const;
    Part partAt(int row, const QPoint& viewportPos) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void tapped(int row, CardSearchResultList::Part part);
    void longPressed(int row);

protected:
    // The parts of the row at `index`; a list with other rows answers for its own delegate.
    struct RowParts {
        QRect body, check, edit, remove;
    };
    virtual RowParts rowParts(const QModelIndex& index) const;

    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void cancelLongPress();

    int m_pressRow = -1;
    QPoint m_pressPos;
    bool m_longPressed = false;
    QPointer<QObject> m_longPressTimer;
};

// Paints one result row: check box (select mode), front over back, group, stability and
// difficulty chips, edit and delete symbols.
class CardSearchRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    using Geometry = CardRowPainter::Geometry;
    static Geometry layout(const QRect& rect, const QModelIndex& index, const QFont& font);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    static CardRowPainter::Row row(const QModelIndex& index);
};

// Searches all cards of the profile while the user types (300 ms after the last change,
// at most 100 cards, in the order of their rank) and lists them; a card opens in the
// preview or the editor, or is deleted, alone or with the others selected.
class CardSearchDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kDebounceMs = 300;
    static constexpr int kLimit = 100;

    // `context` stays behind when the dialog closes: the preview and the editor open on its
    // window.
    explicit CardSearchDialog(QWidget* context, QWidget* parent = nullptr);

    // The search square of the group panel's action row; a tap opens the dialog.
    static ActionSquareButton* buildSearchButton(QWidget* panel);
    // Opens the dialog on the window of `context` without waiting for it.
    static CardSearchDialog* showSearchDialog(QWidget* context);
    // A rounded query field with a search symbol in front and a clear symbol at its end
    // (hidden; `clearAction` receives it).
    static QLineEdit* buildQueryField(const QString& hint, QAction** clearAction);
    static DialogOptions options();

    QLineEdit* queryField() const { return m_queryController; }
    QAction* clearAction() const { return m_clearAction; }
    CardSearchResultList* resultList() const { return m_list; }
    CardSearchResultsModel* resultsModel() const { return m_model; }
    ActionSquareButton* selectToggle() const { return m_selectToggle; }
    ActionSquareButton* selectAllButton() const { return m_selectAll; }
    ActionSquareButton* deleteButton() const { return m_deleteButton; }
    QLabel* emptyLabel() const { return m_emptyLabel; }
    // Shown while the search index is still being filled and searches scan the cards.
    QLabel* indexNote() const { return m_indexNote; }
    ProgressIndicator* progressIndicator() const { return m_progress; }

    const QList<FlashCard>& results() const { return m_model->cards(); }
    bool isSearching() const { return m_isSearching; }
    bool isSelectMode() const { return m_isSelectMode; }
    const QSet<QString>& selectedIds() const { return m_selectedIds; }

    quint64 queryGeneration() const { return m_generation; }

private:
    friend class CardSearchDialogTestAccess;

    // What the debounce timer runs for the query generation it was started in.
    QCoro::Task<void> runSearch(quint64 generation);
    void onQueryEdited(const QString& text);
    void clearQuery();
    void cancelDebounce();
    void onTapped(int row, CardSearchResultList::Part part);
    void onLongPressed(int row);
    void toggleSelection(const QString& id);
    void setSelectMode(bool on);
    void selectAll();
    void openPreview(const FlashCard& card);
    void openEditor(const FlashCard& card);
    QCoro::Task<void> deleteOne(QString id);
    QCoro::Task<void> confirmDeleteSelected();
    void refresh();

    QPointer<QWidget> m_context;
    QLineEdit* m_queryController = nullptr;
    QAction* m_clearAction = nullptr;
    QPointer<QObject> m_debounceTimer;
    quint64 m_generation = 0;
    bool m_isSearching = false;
    bool m_isSelectMode = false;
    QSet<QString> m_selectedIds;

    CardSearchResultsModel* m_model = nullptr;
    CardSearchResultList* m_list = nullptr;
    ProgressIndicator* m_progress = nullptr;
    QLabel* m_emptyLabel = nullptr;
    QLabel* m_indexNote = nullptr;
    ActionSquareButton* m_selectToggle = nullptr;
    ActionSquareButton* m_selectAll = nullptr;
    ActionSquareButton* m_deleteButton = nullptr;
};
