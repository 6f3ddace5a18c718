#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

#include <functional>

// A square icon button of an action row (36 by 36, corner radius 8). Its colours come from
// a styler asked at every paint, so a caller can tint it by its own state (a mode, a
// selection) as well as by hover and enabled state. Disabled it shows the plain pointer.
class ActionSquareButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QColor background;
        QColor icon;
        QColor border{};  // a 1.5-px outline when valid
    };
    using Styler = std::function<Look(const ActionSquareButton& button)>;

    static constexpr int kSize = 36;
    static constexpr qreal kRadius = 8;

    ActionSquareButton(const QString& iconName, int iconSize, Styler styler, QWidget* parent = nullptr);

    // The look of the action rows: the surface until hovered, then the primary container.
    static Look plainLook(const ActionSquareButton& button);
    // The muted look of a button that does nothing now.
    static Look disabledLook();

    void setIconName(const QString& name);
    QString iconName() const { return m_iconName; }
    bool isHovered() const { return m_hovered; }
    Look look() const { return m_styler(*this); }

    QSize sizeHint() const override { return {kSize, kSize}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString m_iconName;
    int m_iconSize;
    Styler m_styler;
    bool m_hovered = false;
};
