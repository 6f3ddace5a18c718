/*
 * Builds a confirmation form that holds back a restore until three boxes are ticked and a password
 * is typed, then hands that password to the awaiting caller. The static show() puts the form on
 * the dialog host of the caller's window and suspends until the host delivers an answer. Each tick
 * or password edit runs through canConfirm(), which decides whether the confirm button is enabled
 * and is asked once more on the click. Colours are applied apart from the layout, so a palette
 * change can recolour the form without rebuilding it.
 */
#include "dialogs/restore_confirmation_dialog.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "widgets/app_theme.h"
#include "widgets/auth_fields.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/settings_dialog_frame.h"

RestoreConfirmationDialog::RestoreConfirmationDialog(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("restoreConfirmationDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title = new QLabel(l10n.qbsImportTitle());
    title->setObjectName(QStringLiteral("restoreTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* header = new DialogTitleBar(title, roles.errorContainer, roles.error);
    m_header = header;
    column->addWidget(header);

    auto* body = new QWidget;
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(20, 16, 20, 16);
    rows->setSpacing(6);
    auto* actions = new QLabel(l10n.qbsImportActionsDesc());
    actions->setObjectName(QStringLiteral("restoreActions"));
    actions->setTextFormat(Qt::PlainText);
    actions->setWordWrap(true);
    QFont semiBold = actions->font();
    semiBold.setWeight(QFont::DemiBold);
    actions->setFont(semiBold);
    rows->addWidget(actions);
    const QString markTexts[] = {l10n.qbsImportCheckCloud(), l10n.qbsImportCheckLocal(), l10n.qbsImportCheckAck()};
    for (int i = 0; i < 3; ++i) {
        auto* mark = new QCheckBox(markTexts[i]);
        mark->setObjectName(QStringLiteral("restoreMark%1").arg(i));
        mark->setCursor(Qt::PointingHandCursor);
        // The handler reads all three boxes and writes to m_confirm, so no box may be toggled
        // before the constructor has filled m_marks and created the button.
        connect(mark, &QCheckBox::toggled, this, [this] { refreshConfirm(); });
        m_marks[i] = mark;
        rows->addWidget(mark);
    }
    rows->addSpacing(8);
    m_password = new SecretField;
    m_password->setObjectName(QStringLiteral("restorePassword"));
    m_password->setPlaceholderText(l10n.qbsImportPasswordHint());
    m_password->setAccessibleName(l10n.qbsImportPasswordHint());
    connect(m_password, &QLineEdit::textChanged, this, [this] { refreshConfirm(); });
    rows->addWidget(m_password);
    rows->addSpacing(12);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_cancel = new QPushButton(l10n.cancel());
    m_cancel->setObjectName(QStringLiteral("restoreCancel"));
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_confirm = new QPushButton(l10n.qbsImportConfirm());
    m_confirm->setObjectName(QStringLiteral("restoreConfirm"));
    m_confirm->setCursor(Qt::PointingHandCursor);
    m_confirm->setDefault(true);
    buttons->addWidget(m_cancel, 1);
    buttons->addWidget(m_confirm, 1);
    rows->addLayout(buttons);
    auto* scroll = new FittingScrollArea;
    scroll->setWidget(body);
    body->setAutoFillBackground(false);  // setWidget turns it on, squaring the panel's corners
    column->addWidget(scroll, 1);

    connect(m_cancel, &QPushButton::clicked, this, [this] { DialogHost::close(this); });
    connect(m_confirm, &QPushButton::clicked, this, [this] {
        // The password travels as the dialog's answer, while the cancel button closes without a
        // value; show() tells the two apart.
        if (canConfirm()) DialogHost::close(this, QVariant(m_password->text()));
    });
    // Both calls need the finished form: applyColors() finds the restoreActions label by name and
    // styles both buttons, and refreshConfirm() starts the confirm button disabled, as no box is
    // ticked and the password is empty.
    applyColors();
    refreshConfirm();
}

QCoro::Task<std::optional<QString>> RestoreConfirmationDialog::show(QWidget* context) {
    // context is used only here, before the coroutine suspends. A missing host and a close without
    // an answer both end in nullopt, so the caller can't tell them apart.
    DialogHost* host = DialogHost::forWidget(context);
    if (!host) co_return std::nullopt;
    DialogOptions options;
    options.maxWidth = 450;
    options.widthFactor = 0.9;
    options.maxHeightFactor = 0.75;
    options.radius = 16;
    const std::optional<QVariant> answer = co_await host->show(new RestoreConfirmationDialog, options);
    if (!answer) co_return std::nullopt;
    co_return answer->toString();
}

bool RestoreConfirmationDialog::canConfirm() const {
    // The password is the account's current one: its form is the service's to judge.
    for (const QCheckBox* mark : m_marks) {
        if (!mark->isChecked()) return false;
    }
    // The text is not trimmed: a password of one blank counts as entered and is passed on
    // unchanged.
    return !m_password->text().isEmpty();
}

void RestoreConfirmationDialog::refreshConfirm() { m_confirm->setEnabled(canConfirm()); }

void RestoreConfirmationDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The colours are written into style sheets as fixed values, so after a theme switch they stay
    // stale until they are written again.
    if (event->type() == QEvent::PaletteChange) applyColors();
}

void RestoreConfirmationDialog::applyColors() {
    const ColorRoles& roles = AppTheme::current();
    findChild<QLabel*>(QStringLiteral("restoreActions"))
        ->setStyleSheet(QStringLiteral("color: %1;").arg(roles.error.name()));
    m_cancel->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: palette(text);"
                       " border: 1px solid palette(mid); border-radius: 6px; padding: 8px 16px; }"
                       "QPushButton:hover { background: palette(alternate-base); }"));
    QColor disabled = roles.onSurface;
    // The alpha survives only through name(QColor::HexArgb) below; plain name() gives #RRGGBB and
    // would turn the faint disabled look into a solid colour.
    disabled.setAlphaF(0.12);
    QColor disabledText = roles.onSurface;
    disabledText.setAlphaF(0.38);
    m_confirm->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                                            " border-radius: 6px; padding: 8px 16px; font-weight: 600; }"
                                            "QPushButton:hover { background: %3; }"
                                            "QPushButton:disabled { background: %4; color: %5; }")
                                 .arg(roles.error.name(), roles.onError.name(),
                                      roles.error.darker(115).name(), disabled.name(QColor::HexArgb),
                                      disabledText.name(QColor::HexArgb)));
}
