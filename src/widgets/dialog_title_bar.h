#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QLabel;
class QToolButton;

// The 38-high header strip of every dialog: a centred title and a red close button that
// ends the dialog without a result, like Escape or a click beside the dialog.
class DialogTitleBar : public QWidget {
    Q_OBJECT
public:
    // A plain-text title.
    explicit DialogTitleBar(const QString& title, std::optional<QColor> backgroundColor = std::nullopt,
                            std::optional<QColor> foregroundColor = std::nullopt, qreal topRadius = 16,
                            QWidget* parent = nullptr);
    // Any title content (an icon and a text, ...); the bar takes it.
    explicit DialogTitleBar(QWidget* title, std::optional<QColor> backgroundColor = std::nullopt,
                            std::optional<QColor> foregroundColor = std::nullopt, qreal topRadius = 16,
                            QWidget* parent = nullptr);

    // A title of an icon and a plain-text label; the icon takes `iconColor`, else the
    // bar's foreground colour.
    static DialogTitleBar* withIcon(const QString& iconName, const QString& title,
                                    std::optional<QColor> backgroundColor = std::nullopt,
                                    std::optional<QColor> foregroundColor = std::nullopt,
                                    std::optional<QColor> iconColor = std::nullopt);

    static constexpr int kHeight = 38;
    static constexpr int kIconSize = 18;

    QWidget* title() const { return m_title; }
    // A further button left of the close button, in the close button's size.
    QToolButton* addButton(const QString& iconName, const QString& toolTip);
    QToolButton* closeButton() const { return m_close; }
    // The colours in use now (the defaults follow the theme).
    QColor backgroundColor() const;
    QColor foregroundColor() const;
    QColor closeIconColor() const;
    qreal topRadius() const { return m_topRadius; }

    // An icon for a title row, in the bar's foreground colour at the title's icon size.
    QPixmap titleIcon(const QString& name) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build(QWidget* title);
    void applyForeground();

    QWidget* m_title = nullptr;
    QHBoxLayout* m_row = nullptr;
    QToolButton* m_close = nullptr;
    std::optional<QColor> m_background, m_foreground;
    qreal m_topRadius;
};
