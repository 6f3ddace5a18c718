#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class DialogHost;

// A destructive question: a red header with a warning symbol and the title (or a plain
// header), the message, and below it, centred, an outlined cancel button and a red confirm
// button.
struct DestructiveQuestion {
    QString title;
    QString message;
    QString cancelText;
    QString confirmText;
    QString objectName;  // of the dialog's content, for tests
    qreal maxWidth = 400;
    // False: a plain header in the primary-container colours, without the warning symbol.
    bool warningHeader = true;
};

// True for the confirm button, false for cancel, nothing when the dialog was closed otherwise.
QCoro::Task<std::optional<bool>> askDestructiveQuestion(DialogHost* host, DestructiveQuestion question);
