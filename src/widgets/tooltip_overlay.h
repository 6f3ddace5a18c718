#pragma once

#include <QLabel>
#include <QPoint>
#include <QString>

// The one tooltip look of the program: white text on a black rounded bubble with a soft
// shadow. OverlayTooltip places it inside a window; TooltipOverlay shows it for every
// widget's toolTip() in place of Qt's own tip.
class OverlayBubble : public QLabel {
    Q_OBJECT
public:
    // A bubble inside `parent`, or a window of its own (a tooltip window) without one.
    explicit OverlayBubble(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

namespace TooltipOverlay {

// Routes every tooltip request of the application to the bubble. Called by AppTheme::apply;
// further calls do nothing.
void install();

// Shows `text` (plain or rich, as QToolTip takes it) under the pointer at `globalPosition` for
// `owner`; it goes when the pointer leaves the owner, on a click or a key, or with the owner.
void showText(const QPoint& globalPosition, const QString& text, QWidget* owner);
void hideText();

// The bubble while one is shown (else null).
OverlayBubble* shown();

}  // namespace TooltipOverlay
