/*
 * Builds a one-field form, shows it through the dialog host and suspends the coroutine until the
 * dialog ends. The confirm button's handler checks the trimmed text and closes the dialog with it
 * only when it passes. The awaited call then hands that text back as a QVariant, and a missing
 * result becomes an empty optional.
 */
#include "widgets/text_prompt_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/app_theme.h"
#include "widgets/dialog_button.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"

QCoro::Task<std::optional<QString>> showTextPrompt(DialogHost* host, TextPrompt prompt) {
    if (!host) co_return std::nullopt;
    const ColorRoles& roles = AppTheme::current();

    auto* content = new QWidget;
    content->setObjectName(prompt.objectName);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new DialogTitleBar(prompt.title, roles.primaryContainer, roles.onPrimaryContainer));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(20, 16, 20, 20);
    body->setSpacing(6);
    auto* label = new QLabel(prompt.label);
    // Keeps characters that look like markup in the caller's label from being rendered as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    body->addWidget(label);
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("promptField"));
    field->setPlaceholderText(prompt.hint);
    label->setBuddy(field);
    // Without a label the hint becomes the name that assistive tools announce.
    field->setAccessibleName(prompt.label.isEmpty() ? prompt.hint : prompt.label);
    field->setMinimumHeight(36);
    field->setText(prompt.initialText);
    body->addWidget(field);
    auto* error = new QLabel(prompt.error);
    error->setObjectName(QStringLiteral("promptError"));
    error->setTextFormat(Qt::PlainText);
    error->setWordWrap(true);
    QFont errorFont = error->font();
    errorFont.setPixelSize(12);
    error->setFont(errorFont);
    QPalette errorPalette = error->palette();
    errorPalette.setColor(QPalette::WindowText, QColor(Qt::red));
    error->setPalette(errorPalette);
    error->hide();
    body->addWidget(error);
    body->addSpacing(12);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton* confirm = dialogButton(prompt.confirmText, true);
    confirm->setObjectName(QStringLiteral("promptConfirm"));
    row->addWidget(confirm);
    body->addLayout(row);
    column->addLayout(body);

    // The validator and the blank error are copied in, as the handler runs while the coroutine is
    // suspended. Using the button as the connection's context drops the handler together with it.
    auto submit = [field, error, confirm, validate = prompt.validate, blankError = prompt.error] {
        const QString text = field->text().trimmed();
        if (validate) {
            // The validator is given an empty text too, so it must refuse blanks itself if they
            // are unwanted.
            const QString refusal = validate(text);
            if (!refusal.isEmpty()) {
                error->setText(refusal);
                error->show();
                return;
            }
        } else if (text.isEmpty()) {
            error->setText(blankError);
            error->show();
            return;
        }
        DialogHost::close(confirm, QVariant(text));
    };
    // Enter in the field presses the confirm button, the dialog's default.
    QObject::connect(confirm, &QPushButton::clicked, confirm, submit);

    const std::optional<QVariant> result = co_await host->show(content);
    if (!result) co_return std::nullopt;
    co_return result->toString();
}
