#pragma once

#include <QString>

class QWidget;

// Gives an icon-only control its tooltip and, from the same text, its accessible name, so
// the two cannot drift apart. The tooltip shows the text as written (never as markup).
void setToolTipAndName(QWidget* widget, const QString& text);

// Names a pressable row by its title and describes it by its subtitle (none = no description).
void nameRow(QWidget* row, const QString& title, const QString& subtitle = {});

// The title shown in the title bar of a dialog's content, or empty.
QString dialogTitleOf(const QWidget* dialog);
