/*
 * Builds the content of a yes-or-no dialog, shows it through the host and hands the answer back to
 * the awaiting coroutine. The buttons close the dialog with a bool, which travels through the host
 * as a QVariant; a dialog closed in another way yields an empty optional. The card deletion
 * question fills in its fixed texts and width, then reduces these three outcomes to two.
 */
#include "widgets/confirm_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_button.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"

QCoro::Task<std::optional<bool>> askDestructiveQuestion(DialogHost* host, DestructiveQuestion question) {
    if (!host) co_return std::nullopt;
    const ColorRoles& roles = AppTheme::current();
    // Created without a parent: the dialog's panel adopts it when the host lays it out.
    auto* content = new QWidget;
    content->setObjectName(question.objectName);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(DialogTitleBar::withIcon(QStringLiteral("triangle-alert"), question.title,
                                               roles.errorContainer, roles.onErrorContainer, roles.error));
    auto* body = new QVBoxLayout;
    body->setContentsMargins(24, 20, 24, 20);
    body->setSpacing(0);
    auto* message = new QLabel(question.message);
    message->setObjectName(QStringLiteral("questionMessage"));
    // Markup characters in the message, such as those of a card's name, are shown as they are.
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    body->addWidget(message);
    body->addSpacing(24);

    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addStretch(1);
    auto* cancel = new QPushButton(question.cancelText);
    cancel->setObjectName(QStringLiteral("questionCancel"));
    cancel->setCursor(Qt::PointingHandCursor);
    cancel->setStyleSheet(outlinedButtonStyle());
    auto* confirm = new QPushButton(question.confirmText);
    confirm->setObjectName(QStringLiteral("questionConfirm"));
    confirm->setCursor(Qt::PointingHandCursor);
    // Focused when the question opens: Enter confirms, Escape cancels.
    confirm->setDefault(true);
    confirm->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                          " border-radius: 6px; padding: 8px 20px; font-weight: 600; }"
                                          "QPushButton:hover { background: %2; }")
                               .arg(QColor(0xD3, 0x2F, 0x2F).name(), QColor(0xB7, 0x1C, 0x1C).name()));
    row->addWidget(cancel);
    row->addWidget(confirm);
    row->addStretch(1);
    body->addLayout(row);
    column->addLayout(body);
    // close() climbs from the button through its parents to the dialog layer around it, so the
    // lambda needs no pointer to the host.
    QObject::connect(cancel, &QPushButton::clicked, cancel,
                     [cancel] { DialogHost::close(cancel, QVariant(false)); });
    QObject::connect(confirm, &QPushButton::clicked, confirm,
                     [confirm] { DialogHost::close(confirm, QVariant(true)); });

    DialogOptions options;
    options.maxWidth = question.maxWidth;
    // Resumes from a later turn of the event loop, when the dialog is already closed and its
    // widgets are deleted or about to be. Nothing below may touch them.
    const std::optional<QVariant> answer = co_await host->show(content, options);
    if (!answer) co_return std::nullopt;
    co_return answer->toBool();
}

// Overwrites the caller's button texts and width; title, message and object name stay the
// caller's.
QCoro::Task<bool> confirmCardDeletion(DialogHost* host, DestructiveQuestion question) {
    question.cancelText = AppLocalizations::of().cancel();
    question.confirmText = AppLocalizations::of().delete_();
    question.maxWidth = 450;
    const std::optional<bool> answer = co_await askDestructiveQuestion(host, std::move(question));
    // An empty optional does not equal true, so Escape or a missing host counts as not confirmed.
    co_return answer == true;
}
