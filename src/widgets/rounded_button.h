#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

#include "widgets/app_theme.h"

// A flat button drawn by colour roles: a filled shape with its own radius per corner, an
// icon and, when given, a one-line label cut with an ellipsis (the full label is then its
// tooltip). The colours change while the pointer is over it and follow the theme.
class RoundedButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Colors {
        QColor ColorRoles::*background;
        QColor ColorRoles::*foreground;
        QColor ColorRoles::*hoverBackground;
        QColor ColorRoles::*hoverForeground;
    };
    // Radii of the top-left, top-right, bottom-right and bottom-left corners.
    struct Corners {
        qreal topLeft = 10, topRight = 10, bottomRight = 10, bottomLeft = 10;
    };

    RoundedButton(const QString& iconName, int iconSize, Colors colors, Corners corners, QWidget* parent = nullptr);

    void setIconName(const QString& name);
    QString iconName() const { return m_iconName; }
    // The label; plain text.
    void setLabel(const QString& label);
    QString label() const { return m_label; }
    // The label as drawn now (cut to the width).
    QString shownLabel() const;
    bool isHovered() const { return m_hovered; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRect labelRect() const;
    void updateTooltip();

    QString m_iconName;
    int m_iconSize;
    Colors m_colors;
    Corners m_corners;
    QString m_label;
    bool m_hovered = false;
};
