#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>

class CardMarkdownView;
class OverlayTooltip;
class QLabel;
class QScrollArea;
class QStackedLayout;
class ReviewButton;
class ReviewPanelFrame;
class ReviewScreenState;
class ReviewStartControl;

// What the Review section shows, built from the session state: a progress indicator while
// the first queue loads, the card under review with its toolbar, rating row, start control
// and info-panel frame, the celebration and the completed-session view. It reads the state,
// sets only the hover flags and calls the state's operations; the review keys reach the
// state through the focus node that holds this view.
class ReviewView : public QWidget {
    Q_OBJECT
public:
    enum class Page { loading, card, celebration, completed };
    enum class Tool { edit, info, zen, skip, remove, keyboard, larger, smaller };

    ReviewView(ReviewScreenState* state, QWidget* parent = nullptr);

    Page shownPage() const;
    // The display text of the card shown (empty on the other pages).
    QString shownText() const { return m_shownText; }
    bool wideLayout() const { return m_wide; }

    ReviewButton* ratingButton(int index) const { return m_ratingButtons.at(index); }
    ReviewButton* toolButton(Tool tool) const { return m_tools.at(int(tool)); }
    OverlayTooltip* tooltipOf(Tool tool) const { return m_tooltips.at(int(tool)); }
    QLabel* fontSizeLabel() const { return m_fontSize; }
    QWidget* cardPanel() const;
    CardMarkdownView* cardView() const;
    // The frame of the card info panel (its content comes from the panel itself).
    QWidget* infoPanel() const;
    // The start control above the card, and the one of the completed view.
    ReviewStartControl* startControl() const { return m_startControl; }
    ReviewStartControl* completedStartControl() const { return m_completedStartControl; }
    QLabel* completedSummary() const { return m_summary; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    ReviewButton* addTool(Tool tool, const QString& icon, bool tooltipOnLeft);
    void retranslate();
    void refresh();
    void refreshCard();
    void refreshCompleted();
    void layoutCardPage();
    void layoutCardPanel();

    ReviewScreenState* m_state;
    QStackedLayout* m_stack;
    QWidget* m_cardPage;
    ReviewStartControl* m_startControl;
    ReviewPanelFrame* m_cardPanel;
    ReviewPanelFrame* m_infoPanel;
    QScrollArea* m_scroll;
    QPointer<CardMarkdownView> m_cardView;
    std::array<ReviewButton*, 8> m_tools{};
    std::array<OverlayTooltip*, 8> m_tooltips{};
    QLabel* m_fontSize;
    std::array<ReviewButton*, 4> m_ratingButtons{};
    ReviewStartControl* m_completedStartControl;
    QLabel* m_summary;
    QString m_shownText;
    QString m_shownKey;
    bool m_wide = false;
    bool m_celebrationEnding = false;
};
