/*
 * Builds a prompt that shows a card count, a tick box and two buttons, and hands the user's choice
 * back to an awaiting caller. Either button packs the choice and the tick box into one map and
 * closes the dialog through its host, and the static show() resumes with that map and turns it
 * into a GuestBackupAnswer. A dismissal brings no map and ends as nullopt, so callers can tell it
 * from Cancel. Colours are set apart from the layout so that they can be redone while the dialog
 * is open.
 */
#include "dialogs/guest_backup_dialog.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantMap>

#include "l10n/app_localizations.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_button.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/settings_dialog_frame.h"

namespace {

// answer() writes these keys and show() reads them. A key that did not match would not fail: the
// lookup would give an invalid QVariant, which reads as false.
const QString kBackupKey = QStringLiteral("backup");
const QString kDontPromptKey = QStringLiteral("dontPrompt");

}  // namespace

GuestBackupDialog::GuestBackupDialog(int guestCardCount, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("guestBackupDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(
        new DialogTitleBar(l10n.mergeGuestDataTitle(), roles.primaryContainer, roles.onPrimaryContainer));

    auto* body = new QWidget;
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(20, 16, 20, 20);
    rows->setSpacing(0);
    m_subtitle = new QLabel(l10n.mergeGuestDataSubtitle(guestCardCount));
    m_subtitle->setObjectName(QStringLiteral("guestBackupSubtitle"));
    m_subtitle->setTextFormat(Qt::PlainText);
    m_subtitle->setWordWrap(true);
    rows->addWidget(m_subtitle);
    rows->addSpacing(8);
    m_dontPrompt = new QCheckBox(l10n.guestBackupDontPromptAgain());
    m_dontPrompt->setObjectName(QStringLiteral("guestBackupDontPrompt"));
    m_dontPrompt->setCursor(Qt::PointingHandCursor);
    rows->addWidget(m_dontPrompt);
    rows->addSpacing(10);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    m_cancel = new QPushButton(l10n.cancel());
    m_cancel->setObjectName(QStringLiteral("guestBackupCancel"));
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_backup = new QPushButton(l10n.backup());
    m_backup->setObjectName(QStringLiteral("guestBackupBackup"));
    m_backup->setCursor(Qt::PointingHandCursor);
    m_backup->setDefault(true);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_backup);
    buttons->addStretch(1);
    rows->addLayout(buttons);

    auto* scroll = new FittingScrollArea;
    scroll->setWidget(body);
    body->setAutoFillBackground(false);  // setWidget turns it on, squaring the panel's corners
    // The title bar sits outside the scroll area, so it stays in view while the body scrolls. The
    // stretch gives the body the height left over.
    column->addWidget(scroll, 1);

    connect(m_cancel, &QPushButton::clicked, this, [this] { answer(false); });
    connect(m_backup, &QPushButton::clicked, this, [this] { answer(true); });
    // Must come after both buttons are created, because it dereferences them.
    applyColors();
}

void GuestBackupDialog::answer(bool backup) {
    // The tick box is sent with Cancel too: ticking it and pressing Cancel gives backup false and
    // dontPrompt true, not an empty answer.
    DialogHost::close(this, QVariantMap{{kBackupKey, backup}, {kDontPromptKey, m_dontPrompt->isChecked()}});
}

QCoro::Task<std::optional<GuestBackupAnswer>> GuestBackupDialog::show(DialogHost* host, int guestCardCount) {
    if (!host) co_return std::nullopt;
    DialogOptions options;
    options.maxWidth = 450;
    options.widthFactor = 0.9;
    options.radius = 16;
    const std::optional<QVariant> result =
        co_await host->show(new GuestBackupDialog(guestCardCount), options);
    if (!result) co_return std::nullopt;
    const QVariantMap map = result->toMap();
    co_return GuestBackupAnswer{map.value(kBackupKey).toBool(), map.value(kDontPromptKey).toBool()};
}

void GuestBackupDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The style sheets hold colours as fixed text, so they would keep the old theme's colours
    // unless rebuilt here.
    if (event->type() == QEvent::PaletteChange) applyColors();
}

void GuestBackupDialog::applyColors() {
    const ColorRoles& roles = AppTheme::current();
    m_cancel->setStyleSheet(outlinedButtonStyle());
    // The hover shade moves away from the base in the direction that suits the theme: an HSV value
    // of 200 becomes 230 in dark mode (times 1.15) and about 174 in light mode (divided by 1.15).
    m_backup->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                       " border-radius: 6px; padding: 8px 20px; font-weight: 600; }"
                       "QPushButton:hover { background: %3; }")
            .arg(roles.primary.name(), roles.onPrimary.name(),
                 (roles.dark ? roles.primary.lighter(115) : roles.primary.darker(115)).name()));
}
