#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "widgets/dialog_host.h"

// The shared frame of the settings dialogs: a centred, size-limited dialog on the window's
// dialog host, and a title strip above the dialog's content.

// Builds the content again from the builder; the content widget is replaced.
using DialogRebuild = std::function<void()>;
// Gets the dialog's own context (a widget inside the dialog that stays while it is open:
// DialogHost::close on it ends the dialog) and the rebuild function; returns the content.
using DialogContentBuilder = std::function<QWidget*(QWidget* dialogContext, const DialogRebuild& rebuild)>;

// The limits of a centred dialog in a window of this size: at most min(0.9 W, 600) wide
// and 0.75 H high, kept while it is open, and a little above the middle (-56 / H).
DialogOptions centeredDialogOptions(QSize windowSize);

// Opens the dialog on the host of `context`'s window, dismissible by a click beside it or
// Escape; does not wait for it to close. Does nothing when the window has no host.
void showCenteredDialog(QWidget* context, DialogContentBuilder builder);

struct DialogFrameOptions {
    // Shown in place of the title text; the frame takes it.
    QWidget* titleWidget = nullptr;
    // The colour of the title strip's text and icons.
    std::optional<QColor> appBarForegroundColor = std::nullopt;
};

// A column of the 38-high title strip (whose close button ends the dialog) and `content`,
// which takes the remaining height and shrinks to it, so that tall content scrolls (or is
// cut) inside itself and the strip stays.
QWidget* buildDialogFrame(QWidget* content, QWidget* context, const QString& title,
                          const DialogFrameOptions& options = {});
