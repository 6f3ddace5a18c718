#pragma once

#include <QAbstractButton>
#include <QMenu>
#include <QString>
#include <QWidget>

#include <functional>

class AutoTooltipText;
class QLabel;

// One half of the start-review bar: filled with the primary colour (greyed while disabled),
// an icon and, when given, a centred semi-bold label cut with an ellipsis (the whole label is
// then the tooltip). `roundLeft`/`roundRight` pick the rounded ends, so two halves read as one.
class StartBarButton : public QAbstractButton {
    Q_OBJECT
public:
    StartBarButton(const QString& iconName, bool roundLeft, bool roundRight, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    QString label() const { return m_label; }
    QString shownLabel() const;
    void setHighlighted(bool highlighted);
    bool isHighlighted() const { return m_highlighted; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void hoverEntered();
    void hoverLeft();
    // A press, with its global position; the trigger opens its menu on it.
    void pressedAt(const QPoint& globalPosition);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QFont labelFont() const;
    QRect labelRect() const;
    void updateTooltip();

    QString m_iconName;
    bool m_roundLeft, m_roundRight;
    QString m_label;
    bool m_highlighted = false;
};

// The start-review control: the start button, taking all the width left of the square group
// trigger, both 40 high.
class StatsStartReviewControl : public QWidget {
    Q_OBJECT
public:
    explicit StatsStartReviewControl(QWidget* parent = nullptr);
    StartBarButton* startButton() const { return m_start; }
    StartBarButton* trigger() const { return m_trigger; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    StartBarButton* m_start;
    StartBarButton* m_trigger;
};

// One entry of the group menu: the label on the left (the selected entry in the primary colour
// and semi-bold) and the count line on the right; highlighted while the pointer is over it.
// A press anywhere on the row chooses its value.
class StatsGroupDropdownItem : public QWidget {
    Q_OBJECT
public:
    StatsGroupDropdownItem(const QString& value, const QString& label, bool isSelected, qint64 newCount,
                           qint64 reviewCount, const QString& countText, QWidget* parent = nullptr);

    const QString& value() const { return m_value; }
    QString label() const;
    bool isSelected() const { return m_isSelected; }
    QString countText() const;
    bool isHovered() const { return m_hovered; }
    bool represents(const QString& value) const { return value == m_value; }

signals:
    void chosen(const QString& value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void setHover(bool hovered);
    void applyColors();

    QString m_value;
    bool m_isSelected;
    AutoTooltipText* m_label;
    QLabel* m_counts;
    bool m_hovered = false;
};

// The menu of groups: a rounded panel of StatsGroupDropdownItem rows. Choosing a row emits
// chosen() and closes the menu; closing it any other way chooses nothing.
class StatsGroupMenu : public QMenu {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 44;
    explicit StatsGroupMenu(QWidget* parent = nullptr);
    void addItem(StatsGroupDropdownItem* item);
    QList<StatsGroupDropdownItem*> items() const { return m_items; }

signals:
    void chosen(const QString& value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<StatsGroupDropdownItem*> m_items;
};
