#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class AutoTooltipText;
class FireworkAnimation;
class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QVBoxLayout;
class ReviewScreenState;
class ReviewStartControl;

// The three colours of one of the five session gradients, top-left to bottom-right.
std::array<QColor, 3> sessionGradient(int index);

// The section-filling celebration of a finished session: fireworks behind a title and the
// number of cards reviewed, then a 500 ms fade. It plays once per object; refresh() only
// retakes its texts.
class ReviewCelebrationView : public QWidget {
    Q_OBJECT
public:
    // `ended` is called once, after the fade.
    ReviewCelebrationView(ReviewScreenState* state, std::function<void()> ended, QWidget* parent = nullptr,
                          std::optional<quint32> seed = std::nullopt);

    void refresh();
    FireworkAnimation* firework() const { return m_firework; }
    QPropertyAnimation* fade() const { return m_fade; }
    QString title() const;
    QString subtitle() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void startFade();

    ReviewScreenState* m_state;
    std::function<void()> m_ended;
    FireworkAnimation* m_firework;
    QGraphicsOpacityEffect* m_opacity;
    QPropertyAnimation* m_fade;
    QLabel* m_title;
    QLabel* m_subtitle;
};

// The summary of the last finished session: the start control, the header with its message,
// the figures card, the outlook card and the bar of the ratings given.
class ReviewCompletedView : public QWidget {
    Q_OBJECT
public:
    ReviewCompletedView(ReviewScreenState* state, QWidget* parent = nullptr);

    // `reread`: the view has just been shown, so tomorrow's count is read again.
    void refresh(bool reread);
    ReviewStartControl* startControl() const { return m_startControl; }

    // One cell of the figures card, one item of the outlook card, one legend entry.
    static QWidget* statCell(const QString& icon, const QString& value, const QString& label);
    static QWidget* outlookItem(const QString& icon, const QString& label, const QString& value);
    static QWidget* dotLabel(const QColor& color, const QString& label);

private:
    QWidget* buildBody();

    ReviewScreenState* m_state;
    ReviewStartControl* m_startControl;
    QVBoxLayout* m_layout;
    QPointer<QWidget> m_body;
    qint64 m_tomorrowCount = 0;
};
