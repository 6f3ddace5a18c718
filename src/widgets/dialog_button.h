#pragma once

#include <QString>

class QPushButton;

// The text button of a dialog: filled in the primary colour, or flat with a primary text.
// Its colours come from the palette, so it follows theme changes while open. The filled one
// is the dialog's default button.
QPushButton* dialogButton(const QString& text, bool filled);
// The style sheet of those buttons, for buttons of other classes.
QString dialogButtonStyle(bool filled);
// The outlined (secondary) button of a question's button row, corner radius 6.
QString outlinedButtonStyle();
