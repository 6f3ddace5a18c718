#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>

class ReviewScreenState;
class QAbstractButton;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedLayout;

// A plain view of the review session: a progress indicator while the first queue loads, the
// current card's side (a click turns it), a skip button and the four rating buttons, and a
// short summary once the queue is finished. It only reads the session state and calls its
// operations.
class ReviewPlainPage : public QWidget {
    Q_OBJECT
public:
    ReviewPlainPage(ReviewScreenState* state, QWidget* parent = nullptr);

    QAbstractButton* ratingButton(int index) const;
    QAbstractButton* skipButton() const;
    QWidget* cardPanel() const;
    // The text the card panel shows now (empty when no card is shown).
    QString shownText() const { return m_shownText; }
    // 0 loading, 1 card, 2 finished.
    int shownPage() const;

    // Card sides store line breaks as real breaks, as backslash-n, or as <br> tags.
    static QString displayText(const QString& side);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void buildCard();
    void buildFinished();
    void retranslate();

    ReviewScreenState* m_state;
    QStackedLayout* m_stack;
    QFrame* m_card;
    QScrollArea* m_scroll;
    QPushButton* m_skip;
    std::array<QPushButton*, 4> m_ratingButtons{};
    QLabel* m_summary;
    QString m_shownText;
    QString m_shownKey;
};
