#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QGraphicsEffect>
#include <QList>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>

#include <functional>
#include <optional>

#include "widgets/color_alpha.h"

class QLabel;
class QVBoxLayout;


// A gradient from the top-left to the bottom-right corner through its colours.
struct StatGradient {
    QList<QColor> colors;
    bool operator==(const StatGradient&) const = default;
};

// The entrance of a module: drawn at opacity t, scaled by 0.82 + 0.18 t about its centre and
// moved down by (1 - t) * 8. Installed only while the entrance runs.
class StatEntranceEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    using QGraphicsEffect::QGraphicsEffect;
    qreal progress() const { return m_progress; }
    void setProgress(qreal t);

protected:
    void draw(QPainter* painter) override;

private:
    qreal m_progress = 0;
};

// The lightly tinted panel every module sits in: the background, a one-pixel border in the
// on-surface colour at 8 % and corners of radius 16 that clip the content.
class GlassPanel : public QWidget {
    Q_OBJECT
public:
    explicit GlassPanel(QWidget* parent = nullptr);
    QColor background() const { return m_background; }
    void setBackground(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QColor m_background;
};

struct StatModuleOptions {
    bool animateChild = false;
    QString infoText;
    std::optional<QMargins> padding;  // 10 on every side when none
    QString title;
    QString titleIcon;
};

// One dashboard module: a glass panel tinted with the accent at 12 %, an optional title row
// (icon, title, information icon whose tooltip is the info text) and the body below it.
// Recolouring only repaints; the body stays.
class StatModule : public QWidget {
    Q_OBJECT
public:
    static constexpr int kEntranceMs = 1500;

    StatModule(const QColor& accent, QWidget* child, int height, const StatModuleOptions& options,
               QWidget* parent = nullptr);

    QColor accent() const { return m_accent; }
    void setAccent(const QColor& accent);
    // The whole gradient, for modules that draw with it.
    const StatGradient& gradient() const { return m_gradient; }
    void setGradient(const StatGradient& gradient);
    // The panel's tint: the accent at this opacity (0.12 unless set).
    void setTintOpacity(qreal opacity);
    // The accent at the tint's opacity: what the panel lays over the surface.
    QColor panelTint() const;

    QWidget* child() const { return m_child; }
    GlassPanel* panel() const { return m_panel; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* infoIcon() const { return m_info; }
    // The running entrance, none once it has ended (or when the module has none).
    QVariantAnimation* entrance() const { return m_entrance; }
    void finishEntrance();

signals:
    void accentChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
    void startEntrance();

    QColor m_accent;
    qreal m_tint = 0.12;
    StatGradient m_gradient;
    QString m_titleIcon;
    GlassPanel* m_panel;
    QWidget* m_child;
    QLabel* m_icon = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_info = nullptr;
    bool m_animate;
    bool m_entrancePlayed = false;
    QPointer<QVariantAnimation> m_entrance;
};

// A summary card: a click cursor, and entering it or a press anywhere on it (empty parts
// included) calls the trigger.
class StatCardWrapper : public QWidget {
    Q_OBJECT
public:
    StatCardWrapper(QWidget* card, std::function<void()> onTrigger, QWidget* parent = nullptr);
    QWidget* card() const { return m_card; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QWidget* m_card;
    std::function<void()> m_onTrigger;
};

// A legend entry: a filled circle of 8, a gap of 4 and the label at size 11.
class StatLegendDot : public QWidget {
    Q_OBJECT
public:
    StatLegendDot(const QColor& color, const QString& label, QWidget* parent = nullptr);
    QString label() const;

private:
    QLabel* m_label;
};

// The ranking and share buttons: 40 high, corner radius 10, a centred icon, a gap of 8 and a
// label at weight 600. Colours come from a function of (roles, hovered) and change over 150 ms.
class DashboardButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QColor background, foreground, border;
    };
    using LookFor = std::function<Look(bool hovered)>;

    DashboardButton(const QString& iconName, LookFor lookFor, QWidget* parent = nullptr);
    void setLabel(const QString& label);
    QString label() const { return m_label; }
    bool isHovered() const { return m_hovered; }
    // The look drawn now (between the old and new look while a change animates).
    Look currentLook() const;

    QSize sizeHint() const override;

signals:
    void hoverChanged(bool hovered);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void animateTo(bool hovered);

    QString m_iconName;
    LookFor m_lookFor;
    QString m_label;
    bool m_hovered = false;
    qreal m_blend = 0;  // 0 = normal look, 1 = hovered look
    QVariantAnimation* m_animation;
};

// Colour helpers of the dashboard.
namespace StatColors {
// The colour with its lightness raised by `amount`, at most 1.
QColor lighten(const QColor& color, qreal amount);
using ::withAlpha;
// The colour the fraction t of the way from a to b, channel by channel.
QColor mix(const QColor& a, const QColor& b, qreal t);
}  // namespace StatColors
