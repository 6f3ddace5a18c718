#include "widgets/dialog_button.h"

#include <QPushButton>

QString dialogButtonStyle(bool filled) {
    return filled ? QStringLiteral(
                     "QPushButton { background: palette(highlight); color: palette(highlighted-text); border: none;"
                     " border-radius: 8px; padding: 10px 20px; font-weight: 600; }"
                     "QPushButton:hover { background: palette(link); }"
                     "QPushButton:focus { outline: none; border: 2px solid palette(highlighted-text);"
                     " padding: 8px 18px; }")
               : QStringLiteral(
                     "QPushButton { background: transparent; color: palette(link); border: none; border-radius: 8px;"
                     " padding: 10px 20px; font-weight: 600; }"
                     "QPushButton:hover { background: rgba(30, 136, 229, 77); }"
                     "QPushButton:focus { outline: none; border: 2px solid palette(link); padding: 8px 18px; }");
}

QString outlinedButtonStyle() {
    return QStringLiteral(
        "QPushButton { background: transparent; color: palette(text);"
        " border: 1px solid palette(mid); border-radius: 6px; padding: 8px 20px; }"
        "QPushButton:hover { background: palette(alternate-base); }"
        "QPushButton:focus { outline: none; border: 2px solid palette(highlight); padding: 7px 19px; }");
}

QPushButton* dialogButton(const QString& text, bool filled) {
    auto* button = new QPushButton(text);
    button->setCursor(Qt::PointingHandCursor);
    // The filled button is the dialog's answer: Enter presses it.
    button->setDefault(filled);
    button->setStyleSheet(dialogButtonStyle(filled));
    return button;
}
