#pragma once

#include <QMenu>
#include <QPointer>
#include <QWidget>

#include <array>

class ReviewButton;
class ReviewScreenState;

// What a speech range menu offers: the front, the back or both sides.
class SpeechRangeMenu : public QMenu {
    Q_OBJECT
public:
    SpeechRangeMenu(int current, QWidget* parent);

    // The row of `range` (0 front, 1 back, 2 both).
    QWidget* row(int range) const { return m_rows.at(range); }
    // Chooses `range` as a click on its row would.
    void choose(int range);

signals:
    void chosen(int range);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<QWidget*, 3> m_rows{};
};

// The row of speech controls at the top of the card: listen mode joined to its range tab,
// speak or stop, and auto-speak joined to its range tab. It reads the review state and calls
// its operations; each button shows its own hover look.
class ReviewSpeechRow : public QWidget {
    Q_OBJECT
public:
    enum class Control { listen, listenRange, speak, autoSpeak, autoSpeakRange };
    static constexpr int kWidth = 36 + 16 + 4 + 28 + 4 + 36 + 16;
    static constexpr int kHeight = 28;

    ReviewSpeechRow(ReviewScreenState* state, QWidget* parent);

    ReviewButton* control(Control control) const { return m_controls.at(int(control)); }
    // The range menu while it is open.
    SpeechRangeMenu* openMenu() const { return m_menu; }

    void refresh();

private:
    void openRangeMenu(Control tab);

    ReviewScreenState* m_state;
    std::array<ReviewButton*, 5> m_controls{};
    QPointer<SpeechRangeMenu> m_menu;
};
