#pragma once

#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>

// A row that runs its action when clicked, or on Enter or Space while focused: a rounded
// tint while the pointer rests on it, an optional fill. Without an action it is a plain panel.
class TapRow : public QWidget {
    Q_OBJECT
public:
    explicit TapRow(std::function<void()> onTap = {}, QWidget* parent = nullptr);

    void setRadius(qreal radius);
    // Drawn under the row's children; none for a transparent row.
    void setFill(std::optional<QColor> fill);
    std::optional<QColor> fill() const { return m_fill; }
    bool tappable() const { return bool(m_onTap); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    std::function<void()> m_onTap;
    std::optional<QColor> m_fill;
    qreal m_radius = 8;
};
