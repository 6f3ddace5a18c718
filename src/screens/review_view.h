#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>

class CardMarkdownView;
class FlashCardInfoPanel;
class OverlayTooltip;
class QLabel;
class QScrollArea;
class QStackedLayout;
class ReviewButton;
class ReviewCelebrationView;
class ReviewCompletedView;
class ReviewPanelFrame;
class ReviewScreenState;
class ReviewSpeechRow;
class ReviewStartControl;

// What the Review section shows, built from the session state: a progress indicator while
// the first queue loads, the card under review with its toolbar, rating row, start control
// and info-panel frame, the celebration and the completed-session view, or why the queue
// could not be loaded. It reads the state and calls the state's operations; the review keys
// reach the state through the focus node that holds this view.
class ReviewView : public QWidget {
    Q_OBJECT
public:
    enum class Page { loading, card, celebration, completed, failed };
    enum class Tool { edit, info, zen, skip, remove, keyboard, larger, smaller };

    ReviewView(ReviewScreenState* state, QWidget* parent = nullptr);

    Page shownPage() const;
    // The display text of the card shown (empty on the other pages).
    QString shownText() const { return m_shownText; }
    // The message shown when the queue could not be loaded.
    QLabel* loadFailureLabel() const { return m_loadFailure; }
    bool wideLayout() const { return m_wide; }

    ReviewButton* ratingButton(int index) const { return m_ratingButtons.at(index); }
    ReviewButton* toolButton(Tool tool) const { return m_tools.at(int(tool)); }
    OverlayTooltip* tooltipOf(Tool tool) const { return m_tooltips.at(int(tool)); }
    QLabel* fontSizeLabel() const { return m_fontSize; }
    // The speech controls; shown only while a speech engine is available.
    ReviewSpeechRow* speechRow() const { return m_speechRow; }
    QWidget* cardPanel() const;
    CardMarkdownView* cardView() const;
    // The frame of the card info panel (its content comes from the panel itself).
    QWidget* infoPanel() const;
    FlashCardInfoPanel* infoContent() const { return m_infoContent; }
    // The start control above the card, and the one of the completed view.
    ReviewStartControl* startControl() const { return m_startControl; }
    ReviewStartControl* completedStartControl() const;
    ReviewCompletedView* completedView() const { return m_completed; }
    // The celebration while it plays.
    ReviewCelebrationView* celebration() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    ReviewButton* addTool(Tool tool, const QString& icon, bool tooltipOnLeft);
    void retranslate();
    void refresh();
    void refreshCard();
    void layoutCardPage();
    void layoutCardPanel();
    bool speechRowShown() const;
    // Where the card's text goes inside the card panel.
    QRect textArea() const;

    ReviewScreenState* m_state = nullptr;
    QStackedLayout* m_stack = nullptr;
    QWidget* m_cardPage = nullptr;
    ReviewStartControl* m_startControl = nullptr;
    ReviewPanelFrame* m_cardPanel = nullptr;
    ReviewPanelFrame* m_infoPanel = nullptr;
    FlashCardInfoPanel* m_infoContent = nullptr;
    QScrollArea* m_scroll = nullptr;
    QPointer<CardMarkdownView> m_cardView;
    std::array<ReviewButton*, 8> m_tools{};
    std::array<OverlayTooltip*, 8> m_tooltips{};
    QLabel* m_fontSize = nullptr;
    QLabel* m_loadFailure = nullptr;
    ReviewSpeechRow* m_speechRow = nullptr;
    std::array<ReviewButton*, 4> m_ratingButtons{};
    QWidget* m_celebrationPage = nullptr;
    QPointer<ReviewCelebrationView> m_celebration;
    ReviewCompletedView* m_completed = nullptr;
    QString m_shownText;
    QString m_shownKey;
    bool m_wide = false;
};
