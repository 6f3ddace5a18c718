#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

class QVariantAnimation;

// Colours and scale of a review screen button; changes are animated over 150 ms.
struct ReviewButtonLook {
    QColor fill;
    QColor foreground;
    QColor border = Qt::transparent;
    qreal borderWidth = 0;
    qreal scale = 1;

    bool operator==(const ReviewButtonLook&) const = default;
};

// A painted button of the review screen: a rounded fill with an optional border, an icon
// and a one-line label cut with an ellipsis, centred. It never takes the keyboard focus and
// shows its hover look while the pointer is on it.
class ReviewButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ReviewButton(QWidget* parent = nullptr);

    void setIconName(const QString& name, int size = 16);
    // A second icon of the same size drawn right of the first; empty for none.
    void setSecondIconName(const QString& name);
    QString iconName() const { return m_iconName; }
    QString secondIconName() const { return m_secondIconName; }
    // Corner radii of the left and the right corners.
    void setRadii(qreal left, qreal right);
    // One look whether the pointer is on the button or not.
    void setLook(const ReviewButtonLook& look);
    // `hovered` is shown while the pointer is on the button and it takes clicks.
    void setLooks(const ReviewButtonLook& normal, const ReviewButtonLook& hovered);
    // The look shown, or being animated to.
    const ReviewButtonLook& look() const { return m_to; }
    // The pointer is on the button.
    bool isHovered() const { return m_hovered; }
    // The hover look is shown.
    bool showsHover() const { return m_hovered && m_takesClicks; }
    // While off, presses do nothing and the pointer stays an arrow.
    void setTakesClicks(bool takes);
    bool takesClicks() const { return m_takesClicks; }

    // The largest scale the button is drawn at: at scale 1 it keeps this much room around
    // itself, so a hover scale is never clipped by its own edges.
    void setScaleRoom(qreal room) { m_scaleRoom = room; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ReviewButtonLook current() const;
    void animateTo(const ReviewButtonLook& look);

    QString m_iconName;
    QString m_secondIconName;
    int m_iconSize = 16;
    qreal m_leftRadius = 4;
    qreal m_rightRadius = 4;
    bool m_takesClicks = true;
    qreal m_scaleRoom = 1;
    bool m_hovered = false;
    ReviewButtonLook m_normal;
    ReviewButtonLook m_hoverLook;
    ReviewButtonLook m_from;
    ReviewButtonLook m_to;
    QVariantAnimation* m_animation;
};
