#pragma once

#include <QPointer>
#include <QProxyStyle>
#include <QWidget>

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

// The focus ring of the button that has the keyboard focus inside an open dialog: a 2 px ring
// drawn 2 px outside the button, so it shows on every fill a button's style sheet gives it and
// never looks like the pointer-over tint, which changes the fill only. It shows for focus
// that the keyboard or the dialog itself moved (dialogs focus their default button as they
// open), not for a button focused by a click.
class DialogFocusRing : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMargin = 4;

    // Follows the application's focus from now on; once per application, later calls do nothing.
    static void install();
    // The ring while one shows, for tests.
    static DialogFocusRing* shown();

    QWidget* target() const { return m_target; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    explicit DialogFocusRing(QWidget* target);
    static void follow(QWidget* now);
    void place();

    QPointer<QWidget> m_target;
    QList<QPointer<QWidget>> m_between;  // the boxes between the button and the ring's holder
    qreal m_radius = 8;
};

// True for a push or tool button of a dialog: inside an in-window dialog panel or a QDialog.
bool isDialogButton(const QWidget* widget);
