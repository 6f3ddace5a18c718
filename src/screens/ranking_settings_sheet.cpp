/*
 * Lays out a switch, a nickname field with a counter, and Save and Delete buttons, and runs two
 * coroutines from them. The constructor copies the stored settings into the widgets; edits then
 * live in m_enabled and the field until save() hands them to AppSettingsService. setEnabledShown()
 * turns the switch state into layout, at the start as well as on a toggle. save() and deleteData()
 * are static and hold the sheet through a QPointer, because it can be closed while they wait.
 */
#include "screens/ranking_settings_sheet.h"

#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "services/ranking_service.h"
#include "utils/start_task.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_button.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/toggle_switch.h"

namespace {

const QColor kDeleteColor(0xE5, 0x39, 0x35);

QLabel* plainLabel(const QString& text, int pixelSize, bool wrap = false) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(wrap);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    return label;
}

QPushButton* iconButton(const QString& icon, const QString& text, const QColor& background, const QColor& foreground) {
    auto* button = new QPushButton(text);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(AppIcons::icon(icon, foreground, 18));
    button->setIconSize(QSize(18, 18));
    button->setMinimumHeight(40);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 20px;"
                       " padding: 8px 20px; font-weight: 600; }"
                       "QPushButton:hover { background: %3; }")
            .arg(background.name(), foreground.name(), background.darker(112).name()));
    return button;
}

}  // namespace

// Works on the locale's own pattern text: "dd/MM/yy" turns into "d/M/yyyy", so 7 March 2026 is
// written as "7/3/2026".
QString RankingSettingsSheet::numericDate(const QDate& date, const QLocale& locale) {
    // The short date's order and separators with a full year and no padded fields.
    QString pattern = locale.dateFormat(QLocale::ShortFormat);
    // Both year widths pass through a placeholder character first. Replacing "yy" by "yyyy"
    // directly would also match inside an existing "yyyy" and double it to eight letters.
    pattern.replace(QStringLiteral("yyyy"), QStringLiteral("\x01"));
    pattern.replace(QStringLiteral("yy"), QStringLiteral("\x01"));
    pattern.replace(QStringLiteral("\x01"), QStringLiteral("yyyy"));
    pattern.replace(QStringLiteral("dd"), QStringLiteral("d"));
    pattern.replace(QStringLiteral("MM"), QStringLiteral("M"));
    return locale.toString(date, pattern);
}

RankingSettingsSheet::RankingSettingsSheet(std::function<void()> onSaved, QWidget* parent)
    : QWidget(parent), m_onSaved(std::move(onSaved)) {
    setObjectName(QStringLiteral("rankingSettingsSheet"));
    const AppSettings& settings = AppSettings::instance();
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    m_enabled = settings.rankingEnabled();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const QColor background = roles.primaryContainer.isValid() ? roles.primaryContainer : roles.primary;
    const QColor foreground = roles.onPrimaryContainer.isValid() ? roles.onPrimaryContainer : roles.onPrimary;
    outer->addWidget(new DialogTitleBar(l10n.rankingSettings(), background, foreground, 12));

    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(14);

    // The switch row.
    auto* switchRow = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* title = plainLabel(l10n.rankingEnable(), 16, true);
    texts->addWidget(title);
    QLabel* hint = plainLabel(l10n.rankingEnableHint(), 12, true);
    AppTheme::setTextColor(hint, roles.onSurfaceVariant);
    texts->addWidget(hint);
    switchRow->addLayout(texts, 1);
    m_switch = new ToggleSwitch;
    m_switch->setObjectName(QStringLiteral("rankingSwitch"));
    m_switch->setAccessibleName(l10n.rankingEnable());
    m_switch->setChecked(m_enabled);
    title->setBuddy(m_switch);
    // Connected after setChecked() because the handler reaches into m_nicknameBox and
    // m_saveColumn, which are still null at this point.
    connect(m_switch, &ToggleSwitch::toggled, this, [this](bool on) { setEnabledShown(on); });
    switchRow->addWidget(m_switch, 0, Qt::AlignVCenter);
    column->addLayout(switchRow);

    // The nickname field (while on) and the Save button.
    m_saveRow = new QWidget;
    auto* saveRow = new QHBoxLayout(m_saveRow);
    saveRow->setContentsMargins(0, 0, 0, 0);
    saveRow->setSpacing(12);
    m_nicknameBox = new QWidget;
    auto* field = new QVBoxLayout(m_nicknameBox);
    field->setContentsMargins(0, 0, 0, 0);
    field->setSpacing(4);
    QLabel* fieldLabel = plainLabel(l10n.rankingNickname(), 12);
    AppTheme::setTextColor(fieldLabel, roles.primary);
    field->addWidget(fieldLabel);
    m_nickname = new QLineEdit;
    m_nickname->setObjectName(QStringLiteral("rankingNicknameField"));
    m_nickname->setAccessibleName(l10n.rankingNickname());
    m_nickname->setPlaceholderText(l10n.rankingNicknameHint());
    m_nickname->setMaxLength(kMaxNickname);
    m_nickname->setText(settings.rankingNickname());
    m_nickname->setMinimumHeight(40);
    // Border plus padding is 11 px in both states (1 + 10 and 2 + 9), so the text does not shift
    // sideways when the field gets the focus.
    m_nickname->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 4px; padding: 0 10px;"
                                             " background: transparent; }"
                                             "QLineEdit:focus { border: 2px solid %2; padding: 0 9px; }")
                                  .arg(roles.outline.name(), roles.primary.name()));
    fieldLabel->setBuddy(m_nickname);
    field->addWidget(m_nickname);
    auto* under = new QHBoxLayout;
    QLabel* privacy = plainLabel(l10n.rankingPrivacyHint(), 12, true);
    AppTheme::setTextColor(privacy, roles.onSurfaceVariant);
    under->addWidget(privacy, 1);
    m_counter = plainLabel(QString(), 12);
    m_counter->setObjectName(QStringLiteral("rankingNicknameCounter"));
    AppTheme::setTextColor(m_counter, roles.onSurfaceVariant);
    under->addWidget(m_counter, 0, Qt::AlignTop);
    field->addLayout(under);
    connect(m_nickname, &QLineEdit::textChanged, this, [this] { updateCounter(); });
    // The text was set before the connection, so the first count has to be asked for here.
    updateCounter();
    saveRow->addWidget(m_nicknameBox, 1);

    m_save = iconButton(QStringLiteral("save"), l10n.save(), roles.primary, roles.onPrimary);
    m_save->setObjectName(QStringLiteral("rankingSaveButton"));
    connect(m_save, &QPushButton::clicked, this, [this] { startTask(this, save(this)); });
    // Beside the field, not its label.
    m_saveColumn = new QVBoxLayout;
    m_saveColumn->setContentsMargins(0, 0, 0, 0);
    m_saveColumn->setSpacing(0);
    // Pushes the button down by the label's height and the gap below it, for example 15 + 4 = 19
    // px. This spacer has to stay the first item of the column, since setEnabledShown() finds it
    // by index 0.
    m_saveColumn->addSpacing(fieldLabel->sizeHint().height() + field->spacing());
    m_saveColumn->addWidget(m_save);
    m_saveColumn->addStretch(1);
    saveRow->addLayout(m_saveColumn);
    column->addWidget(m_saveRow);

    m_delete = iconButton(QStringLiteral("trash-2"), l10n.rankingDeleteData(), kDeleteColor, QColor(Qt::white));
    m_delete->setObjectName(QStringLiteral("rankingDeleteButton"));
    connect(m_delete, &QPushButton::clicked, this, [this] { startTask(this, deleteData(this)); });
    column->addWidget(m_delete);

    // The time is converted to local before its date is taken: 23:30 UTC on 7 March is already 8
    // March one hour further east. Without a stored date m_lastUpload stays null.
    if (const std::optional<QDateTime>& last = settings.lastRankingUploadDate()) {
        const QLocale locale(l10n.localeName());
        m_lastUpload = plainLabel(l10n.rankingLastUpload() + QStringLiteral(": ") + numericDate(last->toLocalTime().date(), locale), 12);
        m_lastUpload->setObjectName(QStringLiteral("rankingLastUpload"));
        m_lastUpload->setAlignment(Qt::AlignCenter);
        AppTheme::setTextColor(m_lastUpload, roles.onSurfaceVariant);
        column->addWidget(m_lastUpload);
    }

    auto* scroll = new FittingScrollArea;
    scroll->setWidget(page);
    // Comes after setWidget(), as QScrollArea turns auto-fill on for the widget it is given and
    // the page would then paint its own background.
    page->setAutoFillBackground(false);
    outer->addWidget(scroll, 1);
    setEnabledShown(m_enabled);
}

// Hiding the box leaves the text in m_nickname untouched, so switching off and on again keeps what
// was typed, and save() stores it even while the switch is off.
void RankingSettingsSheet::setEnabledShown(bool enabled) {
    m_enabled = enabled;
    // Off: the Save button alone in the field's place.
    m_nicknameBox->setVisible(enabled);
    // The spacing that lines the button up with the field goes with the field.
    if (QLayoutItem* gap = m_saveColumn->itemAt(0); gap && gap->spacerItem()) {
        // The height is measured again from the label, the first item in the box; the 4 has to
        // match the spacing the constructor set on that layout.
        gap->spacerItem()->changeSize(0, enabled ? m_nicknameBox->layout()->itemAt(0)->sizeHint().height() + 4 : 0,
                                      QSizePolicy::Fixed, QSizePolicy::Fixed);
        // changeSize() does not tell the layout, which would go on using its cached size.
        m_saveColumn->invalidate();
    }
    // With the field hidden the column gets the stretch and Save widens over the row; while the
    // field shows, the field has the stretch and Save keeps its own width.
    if (auto* row = qobject_cast<QHBoxLayout*>(m_saveRow->layout())) row->setStretchFactor(m_saveColumn, enabled ? 0 : 1);
}

// Counts the raw text in UTF-16 units, blanks included, as the field's length limit does. save()
// trims, so "  Ann " shows 6/20 and is stored as "Ann".
void RankingSettingsSheet::updateCounter() {
    m_counter->setText(QStringLiteral("%1/%2").arg(m_nickname->text().size()).arg(kMaxNickname));
}

// The values are read before the first co_await, while the sheet still exists. Closing the sheet
// during the wait does not stop the storing, as self is checked after both calls. An exception
// from either call would skip the signal, the close and the callback.
QCoro::Task<void> RankingSettingsSheet::save(QPointer<RankingSettingsSheet> self) {
    const bool enabled = self->m_enabled;
    const QString nickname = self->m_nickname->text().trimmed();
    co_await AppSettingsService::setRankingEnabled(enabled);
    // A blank field keeps the nickname stored before.
    if (!nickname.isEmpty()) co_await AppSettingsService::setRankingNickname(nickname);
    if (!self) co_return;
    // Copied out first, because closing can destroy the sheet and m_onSaved with it.
    const std::function<void()> onSaved = self->m_onSaved;
    emit self->saveFinished();
    DialogHost::close(self);
    if (onSaved) onSaved();
}

// Acts at once, independent of Save, and leaves the sheet open. If the sheet was destroyed during
// the wait, neither the message nor the signal comes, though the request itself has run.
QCoro::Task<void> RankingSettingsSheet::deleteData(QPointer<RankingSettingsSheet> self) {
    const bool deleted = co_await RankingService::deleteRankingData();
    if (!self) co_return;
    const AppLocalizations l10n = AppLocalizations::of();
    FloatingSnackBarService::instance().showSnackBar(deleted ? l10n.rankingDeleted() : l10n.rankingDeleteFailed(),
                                                     std::nullopt, !deleted);
    emit self->deleteFinished(deleted);
}

void showRankingSettingsSheet(QWidget* context, std::function<void()> onSaved) {
    DialogHost* host = DialogHost::forWidget(context);
    if (!host) return;
    DialogOptions options;
    options.dismissible = true;
    options.maxWidth = 600;
    options.widthFactor = 0.92;
    options.maxHeightFactor = 0.9;
    options.radius = 12;
    host->open(new RankingSettingsSheet(std::move(onSaved)), options, nullptr);
}
