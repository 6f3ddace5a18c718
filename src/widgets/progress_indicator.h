#pragma once

#include <QColor>
#include <QWidget>

#include "widgets/app_theme.h"

class QVariantAnimation;

// A spinning arc in the primary colour: work is under way and its length is unknown.
class ProgressIndicator : public QWidget {
    Q_OBJECT
public:
    explicit ProgressIndicator(QWidget* parent = nullptr);

    // A smaller arc, for example inside a button: `side` square, the given stroke and colour role.
    void setLook(int side, qreal stroke, QColor ColorRoles::*color);

    QSize sizeHint() const override { return {m_side, m_side}; }
    QColor color() const { return AppTheme::current().*m_color; }
    QVariantAnimation* animation() const { return m_animation; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* m_animation;
    int m_side = 40;
    qreal m_stroke = 4;
    QColor ColorRoles::*m_color = &ColorRoles::primary;
};
