#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class DialogHost;

// A destructive question, one look for every deletion: a red header with a warning symbol
// and the title, the message, and below it, centred, an outlined cancel button and a red confirm
// button.
struct DestructiveQuestion {
    QString title;
    QString message;
    QString cancelText;
    QString confirmText;
    QString objectName;  // of the dialog's content, for tests
    qreal maxWidth = 400;
};

// True for the confirm button, false for cancel, nothing when the dialog was closed otherwise.
QCoro::Task<std::optional<bool>> askDestructiveQuestion(DialogHost* host, DestructiveQuestion question);

// The question asked before cards are deleted, wherever that happens: cancel and delete
// buttons. True only when the user chose delete.
QCoro::Task<bool> confirmCardDeletion(DialogHost* host, DestructiveQuestion question);
