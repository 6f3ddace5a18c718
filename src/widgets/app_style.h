#pragma once

#include <QProxyStyle>

// Fusion with the program's own scroll bars and focus ring: thin rounded scroll bars without
// arrows in the theme's colours, and a solid ring in the primary colour where Fusion draws
// its focus frame.
class AppStyle : public QProxyStyle {
    Q_OBJECT
public:
    AppStyle();

    static constexpr int kScrollBarExtent = 10;

    // The thumb's colour, at rest or under the pointer or pressed.
    static QColor thumbColor(bool active);

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};
