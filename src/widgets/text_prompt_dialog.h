#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class DialogHost;

// A form dialog asking for one line of text: the header with the title, a labelled field
// (focused at once), and a confirm button at the right. Confirming a blank text shows
// `error` in red below the field and keeps the dialog open.
struct TextPrompt {
    QString title;
    QString label;
    QString hint;  // placeholder of the empty field
    QString error;
    QString confirmText;
    QString objectName;  // of the dialog's content, for tests
};

// The trimmed text, or nothing when the dialog was closed otherwise.
QCoro::Task<std::optional<QString>> showTextPrompt(DialogHost* host, TextPrompt prompt);
