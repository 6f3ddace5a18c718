#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

class DialogHost;

// A form dialog asking for one line of text: the header with the title, a labelled field
// (focused at once), and a confirm button at the right, which Enter presses. Confirming a blank text shows
// `error` in red below the field and keeps the dialog open.
struct TextPrompt {
    QString title;
    QString label;
    QString hint;  // placeholder of the empty field
    QString error;
    QString confirmText;
    QString objectName;  // of the dialog's content, for tests
    QString initialText{};
    // Asked with the trimmed text in place of the blank check: an error text keeps the
    // dialog open showing it, an empty one confirms.
    std::function<QString(const QString& trimmed)> validate{};
};

// The trimmed text, or nothing when the dialog was closed otherwise.
QCoro::Task<std::optional<QString>> showTextPrompt(DialogHost* host, TextPrompt prompt);
