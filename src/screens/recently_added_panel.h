#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QWidget>

#include "models/flash_card.h"

class AutoTooltipText;
class ProgressIndicator;
class QLabel;
class QToolButton;
class QVBoxLayout;

// One card of the recently-added panel: both sides on one line, the group and the edit
// and delete buttons. A click anywhere else on the row is a tap.
class RecentCardRow : public QWidget {
    Q_OBJECT
public:
    explicit RecentCardRow(const FlashCard& card, QWidget* parent = nullptr);

    const FlashCard& card() const { return m_card; }
    AutoTooltipText* frontText() const { return m_front; }
    AutoTooltipText* backText() const { return m_back; }
    QLabel* groupChip() const { return m_group; }
    QToolButton* editButton() const { return m_edit; }
    QToolButton* deleteButton() const { return m_delete; }

signals:
    void tapped();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    FlashCard m_card;
    bool m_pressed = false;
    AutoTooltipText* m_front = nullptr;
    AutoTooltipText* m_back = nullptr;
    QLabel* m_group = nullptr;
    QToolButton* m_edit = nullptr;
    QToolButton* m_delete = nullptr;
};

// The two cards created last, newest first, at the top of the group panel: a tap previews
// a card, the buttons edit or delete it (deleting asks nothing).
class RecentlyAddedPanel : public QWidget {
    Q_OBJECT
public:
    explicit RecentlyAddedPanel(QWidget* parent = nullptr);

    // A side on one line: every "<br>" and every line break a blank, media references in short
    // form, then trimmed.
    static QString oneLine(const QString& side);

    const QList<FlashCard>& cards() const { return m_cards; }
    bool isLoading() const { return m_isLoading; }
    QList<RecentCardRow*> rows() const;
    QLabel* emptyLabel() const { return m_empty; }

    // Reads the cards again; a later call overtakes one still under way.
    QCoro::Task<void> loadCards();
    QCoro::Task<void> deleteCard(FlashCard card);

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void openPreview(const FlashCard& card);
    void openEditor(const FlashCard& card);

    QList<FlashCard> m_cards;
    bool m_isLoading = true;
    quint64 m_loadGeneration = 0;

    QLabel* m_title = nullptr;
    ProgressIndicator* m_progress = nullptr;
    QLabel* m_empty = nullptr;
    QVBoxLayout* m_rows = nullptr;
};
