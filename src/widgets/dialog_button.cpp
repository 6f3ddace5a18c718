#include "widgets/dialog_button.h"

#include <QPushButton>

// No focus look of their own: in a dialog the focus ring is drawn around them (DialogFocusRing).
QString dialogButtonStyle(bool filled) {
    return filled ? QStringLiteral(
                     "QPushButton { background: palette(highlight); color: palette(highlighted-text); border: none;"
                     " border-radius: 8px; padding: 10px 20px; font-weight: 600; }"
                     "QPushButton:hover { background: palette(link); }")
               : QStringLiteral(
                     "QPushButton { background: transparent; color: palette(link); border: none; border-radius: 8px;"
                     " padding: 10px 20px; font-weight: 600; }"
                     "QPushButton:hover { background: rgba(30, 136, 229, 77); }");
}

QString outlinedButtonStyle() {
    return QStringLiteral(
        "QPushButton { background: transparent; color: palette(text);"
        " border: 1px solid palette(mid); border-radius: 6px; padding: 8px 20px; }"
        "QPushButton:hover { background: palette(alternate-base); }");
}

QPushButton* dialogButton(const QString& text, bool filled) {
    auto* button = new QPushButton(text);
    button->setCursor(Qt::PointingHandCursor);
    // The filled button is the dialog's answer: Enter presses it.
    button->setDefault(filled);
    button->setStyleSheet(dialogButtonStyle(filled));
    return button;
}
