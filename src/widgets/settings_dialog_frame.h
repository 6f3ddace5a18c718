#pragma once

#include <QColor>
#include <QScrollArea>
#include <QSize>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "widgets/dialog_host.h"

// The shared frame of the settings dialogs: a centred, size-limited dialog on the window's
// dialog host, a title strip above the dialog's content, and the ways the dialogs report
// (floating messages) and open links (the desktop's handlers).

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

// A scroll area that reports the full height of its content, so that a dialog holding it is
// as high as the content up to its limit and scrolls beyond. Frameless, vertical only, and
// see-through, as every dialog page uses it.
class FittingScrollArea : public QScrollArea {
public:
    explicit FittingScrollArea(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    // Content that grows or shrinks (parts shown or hidden) resizes the dialog again.
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// A short message at the top of the window in place of any shown there: a success message
// that goes after 2 s, or with `isError` an error message that stays until dismissed.
void showSnackBar(const QString& message, bool isError = false);

// Hands an address to the desktop's handler; true when one took it.
using UrlOpener = std::function<bool(const QUrl&)>;
// The opener in use: QDesktopServices::openUrl unless a test installed its own (none goes
// back to it).
void setUrlOpenerForTesting(UrlOpener opener);

// Opens a web address (http, https) or a mail address (mailto) outside the program. Anything
// else, or an address no handler takes, does nothing and shows nothing. Callers need not wait.
QCoro::Task<void> launchURL(QString address);
