/*
 * Builds the page where the user manages cloud storage, automatic sync and backups, along with the
 * helpers for figures, bars and the wipe confirmation. Figures from RemoteProvider land in
 * m_storage, and rebuild() turns them, the session state and the loading flags into one of four
 * storage views. The slow actions are coroutines: they keep a QPointer to the dialog and test it
 * after a wait before touching widgets. Clean-up and wipe also hold the sync service's task lock,
 * whose state followLock() mirrors in the buttons.
 */
#include "dialogs/cloud_services_dialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "dialogs/auth_dialog.h"
#include "dialogs/backup_list.h"
#include "models/app_settings.h"
#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "sync/remote_provider.h"
#include "sync/sync_service.h"
#include "utils/api_client_factory.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/cloud_failure.h"
#include "widgets/color_alpha.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_banner.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/flow_layout.h"
#include "widgets/progress_indicator.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/toggle_switch.h"

namespace {

const QString kBusy = QStringLiteral("Another task is running. Try again later.");
const QString kSyncEpochKey = QStringLiteral("sync_epoch");
const QColor kBlue(0x21, 0x96, 0xF3);
const QColor kOrange(0xFF, 0x98, 0x00);
const QColor kPurple(0x9C, 0x27, 0xB0);
const QColor kRed(0xE5, 0x39, 0x35);
constexpr int kCleanAttempts = 3;
constexpr double kBarRadius = 4;

// Read from the theme at each call rather than kept as a constant, so a later repaint picks up the
// theme then in force. The result is translucent: code that turns it into a style sheet colour has
// to keep the alpha.
QColor trackColor() { return withAlpha(AppTheme::current().onSurface, 0.10); }

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }

// The style is bound to the object name, so background and rounding stay on the box and do not
// cascade to the widgets inside it. The name therefore has to be usable as a style sheet selector,
// without blanks or punctuation.
QWidget* surfaceBox(const QString& name) {
    auto* box = new QWidget;
    box->setObjectName(name);
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 12px; }")
                           .arg(name, AppTheme::current().surfaceContainerHigh.name()));
    return box;
}

QLabel* heading(const QString& text) {
    QLabel* label = plainTextLabel(text);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QLabel* dimmedSmall(const QString& text) {
    QLabel* label = plainTextLabel(text);
    QFont font = label->font();
    font.setPixelSize(12);
    label->setFont(font);
    AppTheme::setTextColor(label, AppTheme::current().onSurfaceVariant);
    return label;
}

QHBoxLayout* bareRow() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    return row;
}

// Empties a layout but keeps the layout itself for refilling. Widgets go through deleteLater(),
// because a rebuild may run while one of them is still handling an event. For a nested layout the
// item and the layout are the same object, so its contents are cleared first and `delete item`
// then removes it.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        if (QLayout* inner = item->layout()) clearLayout(inner);
        delete item;
    }
}

// A legend entry: a small rounded square in the colour, then "<label>: <bytes>".
QWidget* buildStorageCaption(const QString& label, qint64 bytes, const QColor& color, QLabel** text) {
    auto* entry = new QWidget;
    QHBoxLayout* row = bareRow();
    entry->setLayout(row);
    row->setSpacing(4);
    auto* swatch = new QWidget;
    swatch->setFixedSize(10, 10);
    swatch->setAttribute(Qt::WA_StyledBackground);
    // The alpha has to be part of the colour name: the entry for free storage passes the
    // translucent track colour, which a plain name() would turn opaque.
    swatch->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;").arg(color.name(QColor::HexArgb)));
    row->addWidget(swatch);
    QLabel* caption = dimmedSmall(QStringLiteral("%1: %2").arg(label, formatStorageBytes(bytes)));
    row->addWidget(caption);
    // `text` may be null. Otherwise it receives the caption, which belongs to the returned entry
    // and dies with it, so a stored pointer must be reset when the entry is removed.
    if (text) *text = caption;
    return entry;
}

// The lock of a clean-up or a wipe; refused, the user is told that another task runs.
TaskLock takeWipingLock(SyncService& sync) {
    TaskLock lock = sync.tryAcquireLock(TaskLockState::wiping);
    if (!lock) showSnackBar(kBusy, true);
    return lock;
}

// Leaves the rounded clip set on the painter on purpose: whatever the caller fills afterwards is
// cut to the same rounded ends. It must therefore run before the coloured parts are painted.
void paintTrack(QPainter& painter, const QRectF& box) {
    QPainterPath clip;
    clip.addRoundedRect(box, kBarRadius, kBarRadius);
    painter.setClipPath(clip);
    painter.fillRect(box, trackColor());
}

}  // namespace

// ---- Figures ----

QString formatStorageBytes(qint64 bytes) {
    // The largest unit is tested first, and the steps are 1024. 1,572,864 bytes reach the MB step
    // and give "1.5 MB", 2,048 give "2.0 KB", and 1,023 stay a whole number, "1023 B".
    constexpr qint64 kGb = 1'073'741'824, kMb = 1'048'576, kKb = 1024;
    if (bytes >= kGb) return oneDecimal(double(bytes) / kGb) + QStringLiteral(" GB");
    if (bytes >= kMb) return oneDecimal(double(bytes) / kMb) + QStringLiteral(" MB");
    if (bytes < kKb) return QString::number(bytes) + QStringLiteral(" B");
    return oneDecimal(double(bytes) / kKb) + QStringLiteral(" KB");
}

QString cardFigureText(qint64 cardCount, qint64 cardLimit, const AppLocalizations& l10n) {
    // A negative limit means unlimited, so no percentage is shown. A limit of 0 skips the division
    // and reads as 0 %. Otherwise 50 cards of 200 give "50 / 200 (25%)"; the last % sign in the
    // pattern is plain text, not a placeholder.
    if (cardLimit < 0) return QStringLiteral("%1 / %2").arg(cardCount).arg(l10n.fsrsUnlimited());
    const QString percent =
        cardLimit < 1 ? QStringLiteral("0") : QString::number(double(cardCount) / double(cardLimit) * 100.0, 'f', 0);
    return QStringLiteral("%1 / %2 (%3%)").arg(cardCount).arg(cardLimit).arg(percent);
}

// mediaBytes is left out of the sum: redundantBytes is already a share of the media, so adding the
// media total would count those bytes twice.
qint64 storageInUse(const StorageSummary& summary) {
    return summary.activeBytes + summary.redundantBytes + summary.backupBytes;
}

// Held at 0 when more is used than the quota allows, so neither the legend nor the bar ever gets a
// negative size.
qint64 freeStorage(const StorageSummary& summary) { return qMax<qint64>(0, summary.quotaBytes - storageInUse(summary)); }

// Unlike freeStorage(), the percentage is not capped: 1.5 GB used of a 1 GB quota reads "1.5 GB /
// 1.0 GB (150.0%)", which lets the user see by how much the quota is exceeded.
QString storageFigureText(const StorageSummary& summary) {
    const qint64 used = storageInUse(summary);
    const QString percent =
        summary.quotaBytes < 1 ? QStringLiteral("0") : oneDecimal(double(used) / double(summary.quotaBytes) * 100.0);
    return QStringLiteral("%1 / %2 (%3%)").arg(formatStorageBytes(used), formatStorageBytes(summary.quotaBytes), percent);
}

// ---- Bars ----

const QColor StorageBar::kActive = kBlue;
const QColor StorageBar::kRedundant = kOrange;
const QColor StorageBar::kBackup = kPurple;

StorageBar::StorageBar(StorageSummary summary, QWidget* parent) : QWidget(parent), m_summary(summary) {
    setObjectName(QStringLiteral("storageBar"));
    setFixedHeight(18);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Turns the byte counts into whole-number weights in thousandths of the quota. With a quota of
// 1,000,000 bytes, 250,000 active bytes weigh 250, and 300 redundant bytes round to 0 but are
// raised to 1 so that they stay visible. Empty parts are dropped. The weights need not add up to
// 1000, neither after this raising nor when the quota is exceeded.
QList<StorageSegment> StorageBar::segmentsOf(const StorageSummary& summary, const QColor& track) {
    const double total = summary.quotaBytes < 1 ? 1.0 : double(summary.quotaBytes);
    const StorageSegment candidates[] = {{summary.activeBytes, kBlue, 0},
                                         {summary.redundantBytes, kOrange, 0},
                                         {summary.backupBytes, kPurple, 0},
                                         {freeStorage(summary), track, 0}};
    QList<StorageSegment> out;
    for (StorageSegment segment : candidates) {
        if (segment.bytes <= 0) continue;
        segment.flex = qMax(1, int(std::lround(double(segment.bytes) / total * 1000.0)));
        out.append(segment);
    }
    return out;
}

QList<StorageSegment> StorageBar::segments() const { return segmentsOf(m_summary, trackColor()); }

void StorageBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    paintTrack(painter, box);
    const QList<StorageSegment> parts = segments();
    // Widths are shares of the actual weight sum, not of 1000, so the segments fill the bar
    // exactly. In a bar 500 px wide, a weight of 250 out of 1001 takes about 124.9 px. Without any
    // segment only the track remains, and the division by zero is avoided.
    int flexSum = 0;
    for (const StorageSegment& s : parts) flexSum += s.flex;
    if (flexSum == 0) return;
    qreal x = 0;
    for (const StorageSegment& s : parts) {
        const qreal w = box.width() * s.flex / flexSum;
        // The free part is recognised by its colour, which works because segments() handed in the
        // same trackColor(). It keeps its own faint alpha, while the opaque data colours are
        // softened to 0.9.
        const bool own = s.color != trackColor();
        painter.fillRect(QRectF(x, 0, w, box.height()), own ? withAlpha(s.color, 0.9) : s.color);
        x += w;
    }
}

CardProgressBar::CardProgressBar(qint64 cardCount, qint64 cardLimit, QWidget* parent)
    : QWidget(parent), m_count(cardCount), m_limit(cardLimit) {
    setObjectName(QStringLiteral("cardProgressBar"));
    setFixedHeight(18);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// A limit below 1, which includes the negative value for unlimited, gives an empty bar instead of
// a division by zero or a negative width. Above the limit the bar stays full: 1,200 cards of 1,000
// give 1.0, not 1.2.
qreal CardProgressBar::fraction() const {
    if (m_limit < 1) return 0;
    return qBound(0.0, double(m_count) / double(m_limit), 1.0);
}

void CardProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    paintTrack(painter, box);
    painter.fillRect(QRectF(0, 0, box.width() * fraction(), box.height()), withAlpha(AppTheme::current().primary, 0.9));
}

// ---- Danger dialog ----

WipeDangerDialog::WipeDangerDialog(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("wipeDangerDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 16);
    column->setSpacing(10);
    auto* titleText = plainTextLabel(l10n.clearCloudCardDangerTitle());
    QFont bold = titleText->font();
    bold.setBold(true);
    titleText->setFont(bold);
    column->addWidget(new DialogTitleBar(titleText, roles.errorContainer, roles.onErrorContainer));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(20, 4, 20, 0);
    body->setSpacing(6);
    QLabel* actions = plainTextLabel(l10n.clearCloudCardActionsDesc());
    actions->setWordWrap(true);
    AppTheme::setTextColor(actions, roles.error);
    body->addWidget(actions);
    const QString texts[] = {l10n.clearCloudCardCheckCloud(), l10n.clearCloudCardCheckLocal(), l10n.clearCloudCardCheckAck()};
    for (int i = 0; i < 3; ++i) {
        m_boxes[i] = new QCheckBox(texts[i]);
        m_boxes[i]->setObjectName(QStringLiteral("wipeCheck%1").arg(i));
        connect(m_boxes[i], &QCheckBox::toggled, this, &WipeDangerDialog::refresh);
        body->addWidget(m_boxes[i]);
    }
    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("wipePassword"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(l10n.clearCloudCardPwdHint());
    body->addWidget(m_password);
    column->addLayout(body);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 6, 20, 0);
    m_cancel = new QPushButton(l10n.cancel());
    m_cancel->setObjectName(QStringLiteral("wipeCancel"));
    m_execute = new QPushButton(l10n.clearCloudCardExecute());
    m_execute->setObjectName(QStringLiteral("wipeExecute"));
    m_execute->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 8px; padding: 8px 14px; }"
                                            "QPushButton:disabled { background: %3; }")
                                 .arg(roles.error.name(), roles.onError.name(),
                                      withAlpha(roles.onSurface, 0.12).name(QColor::HexArgb)));
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_execute->setCursor(Qt::PointingHandCursor);
    connect(m_cancel, &QPushButton::clicked, this, [this] { DialogHost::close(this); });
    // Closes with the password as the dialog's answer. The field may still be empty, since the
    // button depends on the three boxes alone; wipeAllData() takes an empty password as a cancel.
    connect(m_execute, &QPushButton::clicked, this, [this] {
        if (!m_execute->isEnabled()) return;
        // The text as typed: a password may begin or end with blanks.
        DialogHost::close(this, QVariant(m_password->text()));
    });
    buttons->addWidget(m_cancel, 1);
    buttons->addWidget(m_execute, 1);
    column->addLayout(buttons);
    // Run once by hand because no box has been toggled yet: it makes the execute button start out
    // disabled.
    refresh();
}

// The field is a child and is still alive here, as Qt deletes children only in the base class
// destructor. Clearing it drops the typed password from the field before the field itself goes.
WipeDangerDialog::~WipeDangerDialog() { m_password->clear(); }

void WipeDangerDialog::refresh() {
    m_execute->setEnabled(m_boxes[0]->isChecked() && m_boxes[1]->isChecked() && m_boxes[2]->isChecked());
}

// ---- Dialog ----

CloudServicesDialog::CloudServicesDialog(std::function<void()> refresh, QWidget* parent)
    : QWidget(parent), m_sync(SyncService::instance()), m_refresh(std::move(refresh)) {
    setObjectName(QStringLiteral("cloudServicesDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();

    auto* column = new QVBoxLayout(addScrollingPage(this));
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(14);
    // The sections change their content as figures come and go: never squeeze them, scroll.
    column->setSizeConstraint(QLayout::SetMinAndMaxSize);

    // The box gets its empty layout here and keeps it for the life of the dialog. rebuildStorage()
    // clears and refills that layout, and casts it to QVBoxLayout, so the layout type must not
    // change on its own.
    m_storageBox = surfaceBox(QStringLiteral("storageSection"));
    new QVBoxLayout(m_storageBox);
    m_storageBox->layout()->setContentsMargins(14, 12, 14, 12);
    column->addWidget(m_storageBox);

    QWidget* services = surfaceBox(QStringLiteral("cloudServicesSection"));
    auto* servicesColumn = new QVBoxLayout(services);
    servicesColumn->setContentsMargins(14, 12, 14, 12);
    servicesColumn->setSpacing(10);
    servicesColumn->addWidget(heading(l10n.backupManagement()));
    // Builds one row and stores its switch in the member passed as `toggle`. Capturing the locals
    // by reference is fine because the lambda runs only inside this constructor; the click handler
    // below outlives it and therefore copies isAutoBackup.
    auto switchRow = [&](const QString& title, const QString& subtitle, ToggleSwitch*& toggle, bool isAutoBackup) {
        QHBoxLayout* row = bareRow();
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(plainTextLabel(title));
        QLabel* sub = dimmedSmall(subtitle);
        sub->setWordWrap(true);
        texts->addWidget(sub);
        row->addLayout(texts, 1);
        toggle = new ToggleSwitch;
        toggle->setObjectName(isAutoBackup ? QStringLiteral("autoBackupSwitch") : QStringLiteral("autoSyncSwitch"));
        // The switch draws no text: a screen reader takes its row's title.
        toggle->setAccessibleName(title);
        toggle->setAccessibleDescription(subtitle);
        // Connected to clicked, not toggled: refreshSwitches() calls setChecked(), which emits
        // toggled but never clicked. With toggled, each refresh from the settings would start
        // another round of saving.
        connect(toggle, &QAbstractButton::clicked, this,
                [this, isAutoBackup](bool value) { startTask(this, handleCloudToggle(value, isAutoBackup)); });
        row->addWidget(toggle, 0, Qt::AlignVCenter);
        servicesColumn->addLayout(row);
    };
    switchRow(l10n.autoSyncLabel(), l10n.syncAcrossDevices(), m_autoSync, false);
    switchRow(l10n.dailySnapshotLabel(), l10n.dailyBackupDesc(), m_autoBackup, true);

    QHBoxLayout* listHead = bareRow();
    listHead->addWidget(heading(l10n.backupList()));
    auto* info = new QLabel;
    info->setPixmap(AppIcons::pixmap(QStringLiteral("info"), roles.onSurfaceVariant, 16, devicePixelRatioF()));
    info->setToolTip(l10n.backupListTooltip());
    listHead->addWidget(info);
    listHead->addStretch(1);
    m_backupNow = new QPushButton(l10n.backupManualButton());
    m_backupNow->setObjectName(QStringLiteral("backupNow"));
    m_backupNow->setCursor(Qt::PointingHandCursor);
    m_backupNow->setIcon(QIcon(AppIcons::pixmap(QStringLiteral("database-backup"), Qt::white, 16, devicePixelRatioF())));
    m_backupNow->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 8px; padding: 6px 12px; }"
                                              "QPushButton:disabled { background: %2; color: %3; }")
                                   .arg(kBlue.name(), withAlpha(roles.onSurface, 0.12).name(QColor::HexArgb),
                                        withAlpha(roles.onSurface, 0.38).name(QColor::HexArgb)));
    connect(m_backupNow, &QPushButton::clicked, this, [this] { startTask(this, backupNow()); });
    listHead->addWidget(m_backupNow);
    servicesColumn->addLayout(listHead);

    // The section gets its way back to the dialog through these callbacks. They capture `this`,
    // which holds as long as the section lives as a child widget of this dialog.
    BackupListHost host;
    host.refreshBackups = [this] { refreshBackups(); };
    host.showBanner = [this](const QString& text, bool isError) { showBanner(text, isError); };
    host.closeDialog = [this] { DialogHost::close(this); };
    m_backupList = new BackupListSection(m_sync, host);
    servicesColumn->addWidget(m_backupList);
    column->addWidget(services);
    column->addStretch(1);

    // Floats over the top of the scrolling area.
    m_banner = new DialogBanner(true, this);

    connect(&m_sync.lockStateNotifier(), &ValueNotifier::changed, this, &CloudServicesDialog::followLock);
    connect(&AppSettings::instance().autoSyncNotifier(), &ValueNotifier::changed, this, &CloudServicesDialog::refreshSwitches);
    connect(&AppSettings::instance().autoBackupNotifier(), &ValueNotifier::changed, this,
            &CloudServicesDialog::refreshSwitches);
    // These two calls come last because they use what was built above without null checks: the
    // backup list, both switches, the backup button and the storage box. Anything moved below them
    // would be missing on the first pass.
    refreshBackups();
    rebuild();
}

void CloudServicesDialog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeBanner();
}

// Leaves 16 px free on both sides: a 500 px dialog gets a 468 px banner, and a very narrow one
// never goes below 100 px. The width is fixed before adjustSize() so that the height is worked out
// for that width. raise() keeps the banner above the scrolling page it overlaps.
void CloudServicesDialog::placeBanner() {
    const int w = width() - 32;
    m_banner->setFixedWidth(qMax(100, w));
    m_banner->adjustSize();
    m_banner->move(16, 8);
    m_banner->raise();
}

void CloudServicesDialog::showBanner(const QString& text, bool isError) {
    m_banner->showMessage(text, isError);
    placeBanner();
    delete m_bannerTimer;
    // A newer banner replaces this one's timer, and a timer never clears another text.
    m_bannerTimer = Timers::singleShot(kBannerMs, this, [this, text] {
        if (m_banner->text() == text) m_banner->clearMessage();
    });
}

// std::nullopt marks the list as not known yet, as opposed to an empty list, which loadBackups()
// hands over when there are no backups. Calling this again while a load is running is allowed: the
// older reply is then dropped.
void CloudServicesDialog::refreshBackups() {
    m_backupList->setEntries(std::nullopt);
    startTask(this, loadBackups());
}

QCoro::Task<void> CloudServicesDialog::loadBackups() {
    QPointer<CloudServicesDialog> self(this);
    // Numbers the requests so that only the newest reply is shown. If request 1 is still waiting
    // when request 2 starts, m_backupRequest is 2, and the late reply to request 1 no longer
    // matches and is ignored.
    const quint64 request = ++m_backupRequest;
    QList<BackupEntry> entries;
    try {
        entries = co_await m_sync.listBackups();
    } catch (const std::exception& e) {
        // A failed list reads as an empty one.
        qWarning().noquote() << QStringLiteral("[CloudServices] Backup list: %1").arg(errorText(e));
    }
    // The dialog has to be tested first: m_backupRequest is a member and must not be read once the
    // dialog is gone.
    if (!self || request != m_backupRequest) co_return;
    m_backupList->setEntries(entries);
}

// The storage section comes first because it creates new wipe and clean buttons; followLock() then
// gives them their enabled state and text. Without that last step a rebuild during a running task
// would leave them in their default, enabled state.
void CloudServicesDialog::rebuild() {
    rebuildStorage();
    refreshSwitches();
    followLock();
    // One fetch per opening: a failed one is not repeated on every rebuild.
    if (AuthService::sessionToken() && !m_storage && !m_storageLoading && !m_storageTried) {
        startTask(this, refreshStorage());
    }
}

void CloudServicesDialog::rebuildStorage() {
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();
    auto* column = static_cast<QVBoxLayout*>(m_storageBox->layout());
    clearLayout(column);
    // The widgets behind these pointers were just handed to deleteLater(). They are nulled before
    // any early return, since followLock() relies on null to tell that a view has no wipe or clean
    // button.
    m_stateLabel = m_cardText = m_storageText = nullptr;
    m_cardBar = nullptr;
    m_storageBar = nullptr;
    m_wipe = m_clean = m_signIn = nullptr;
    for (QLabel*& entry : m_legend) entry = nullptr;
    column->setSpacing(8);

    // The views are tested in a fixed order: signed out, loading, no figures, figures. A missing
    // session wins even when m_storage still holds figures from before, so they are not shown to a
    // signed-out user.
    if (!AuthService::sessionToken()) {
        m_storageView = StorageView::signedOut;
        m_signIn = new QPushButton(l10n.signInToViewStorage());
        m_signIn->setObjectName(QStringLiteral("storageSignIn"));
        m_signIn->setFlat(true);
        m_signIn->setCursor(Qt::PointingHandCursor);
        m_signIn->setIcon(QIcon(AppIcons::pixmap(QStringLiteral("hard-drive"), roles.primary, 18, devicePixelRatioF())));
        m_signIn->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; text-align: left; padding: 6px; }")
                                    .arg(roles.primary.name()));
        connect(m_signIn, &QPushButton::clicked, this, [this] {
            // The window is looked up while the dialog still belongs to it. The sign-in dialog
            // opens on that window, not on the dialog that is being closed.
            QWidget* anchor = window();
            DialogHost::close(this);
            showAuthDialog(anchor);
        });
        QHBoxLayout* row = bareRow();
        row->addWidget(m_signIn, 1);
        auto* chevron = new QLabel;
        chevron->setPixmap(AppIcons::pixmap(QStringLiteral("chevron-right"), roles.primary, 18, devicePixelRatioF()));
        row->addWidget(chevron);
        column->addLayout(row);
        return;
    }
    // Tested before the figures, so a refresh hides the old ones while it runs. m_storage is kept
    // meanwhile, and if the refresh fails, the next rebuild shows the earlier figures again.
    if (m_storageLoading) {
        m_storageView = StorageView::loading;
        QHBoxLayout* row = bareRow();
        row->addStretch(1);
        auto* spinner = new ProgressIndicator;
        spinner->setLook(18, 2, &ColorRoles::primary);
        row->addWidget(spinner);
        m_stateLabel = plainTextLabel(l10n.loadingStorageStats());
        row->addWidget(m_stateLabel);
        row->addStretch(1);
        column->addLayout(row);
        return;
    }
    if (!m_storage) {
        m_storageView = StorageView::notReady;
        m_stateLabel = plainTextLabel(l10n.storageNotReady());
        m_stateLabel->setAlignment(Qt::AlignCenter);
        AppTheme::setTextColor(m_stateLabel, roles.onSurfaceVariant);
        column->addWidget(m_stateLabel);
        return;
    }
    m_storageView = StorageView::figures;
    // From here on the section shows this one copy, so the texts, bars and legend agree with each
    // other.
    const StorageSummary s = *m_storage;

    QHBoxLayout* cardsHead = bareRow();
    cardsHead->addWidget(heading(l10n.cloudCards()), 1);
    m_wipe = new QPushButton(l10n.clearButton());
    m_wipe->setObjectName(QStringLiteral("wipeButton"));
    m_wipe->setCursor(Qt::PointingHandCursor);
    m_wipe->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %1; border-radius: 8px; padding: 3px 12px; "
                                         "background: transparent; } QPushButton:disabled { color: %2; border-color: %2; }")
                              .arg(kRed.name(), withAlpha(roles.onSurface, 0.38).name(QColor::HexArgb)));
    connect(m_wipe, &QPushButton::clicked, this, [this] { startTask(this, wipeAllData()); });
    cardsHead->addWidget(m_wipe);
    column->addLayout(cardsHead);
    m_cardText = plainTextLabel(cardFigureText(s.cardCount, s.cardLimit, l10n));
    m_cardText->setObjectName(QStringLiteral("cardFigures"));
    column->addWidget(m_cardText);
    m_cardBar = new CardProgressBar(s.cardCount, s.cardLimit);
    column->addWidget(m_cardBar);

    QHBoxLayout* storageHead = bareRow();
    storageHead->addWidget(heading(l10n.cloudStorage()), 1);
    m_clean = new QPushButton(l10n.clearButton());
    m_clean->setObjectName(QStringLiteral("cleanButton"));
    m_clean->setFlat(true);
    connect(m_clean, &QPushButton::clicked, this, [this] { startTask(this, clearUnusedMedia()); });
    storageHead->addWidget(m_clean);
    column->addLayout(storageHead);
    m_storageText = plainTextLabel(storageFigureText(s));
    m_storageText->setObjectName(QStringLiteral("storageFigures"));
    column->addWidget(m_storageText);
    m_storageBar = new StorageBar(s);
    column->addWidget(m_storageBar);

    auto* legend = new QWidget;
    auto* flow = new FlowLayout(legend, 12, 4);
    // The orange entry names all media while the orange segment is the redundant share.
    flow->addWidget(buildStorageCaption(l10n.storageMedia(), s.mediaBytes, kOrange, &m_legend[0]));
    flow->addWidget(buildStorageCaption(l10n.storageBackups(), s.backupBytes, kPurple, &m_legend[1]));
    flow->addWidget(buildStorageCaption(l10n.storageAvailable(), freeStorage(s), trackColor(), &m_legend[2]));
    column->addWidget(legend);
}

// Mirrors the task lock in the buttons. It runs on each change of the lock and after each rebuild,
// and may be called in any storage view, hence the null tests for the two buttons that exist only
// next to figures. The backup button is permanent, but it also waits for the dialog's own upload,
// whatever the lock says.
void CloudServicesDialog::followLock() {
    const AppLocalizations l10n = AppLocalizations::of();
    const bool idle = m_sync.lockStateNotifier().value() == TaskLockState::idle;
    if (m_wipe) m_wipe->setEnabled(idle);
    if (m_clean) {
        const bool enabled = idle && !m_storageLoading;
        m_clean->setEnabled(enabled);
        m_clean->setText(enabled ? l10n.clearButton() : l10n.syncingWait());
        m_clean->setCursor(enabled ? Qt::PointingHandCursor : Qt::ForbiddenCursor);
        m_clean->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 3px 8px; }")
                                   .arg(enabled ? kBlue.name() : QStringLiteral("grey")));
    }
    m_backupNow->setEnabled(idle && !m_backupRunning);
}

// The settings decide, not the switches. A click has already flipped the switch when its handler
// runs, so calling this after a refused change puts it back.
void CloudServicesDialog::refreshSwitches() {
    m_autoSync->setChecked(AppSettings::instance().autoSyncEnabled());
    m_autoBackup->setChecked(AppSettings::instance().autoBackupEnabled());
}

QCoro::Task<void> CloudServicesDialog::refreshStorage() {
    // A second call while a fetch is running returns at once; it neither waits for that fetch nor
    // emits storageChanged itself.
    if (m_storageLoading) co_return;
    QPointer<CloudServicesDialog> self(this);
    // Both flags must be set before rebuild(): that call checks them before it starts a fetch, and
    // would otherwise start this coroutine again from within itself.
    m_storageLoading = true;
    m_storageTried = true;
    rebuild();
    std::optional<StorageSummary> fetched;
    try {
        fetched = co_await RemoteProvider::fetchStorageSummary();
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[CloudServices] Storage figures: %1").arg(errorText(e));
    }
    if (!self) co_return;
    // Overwritten only by a successful fetch, so a failure leaves the last known figures in place.
    // The loading flag is cleared either way, before the rebuild that has to leave the loading
    // view.
    if (fetched) m_storage = fetched;
    m_storageLoading = false;
    rebuild();
    emit storageChanged();
}

QCoro::Task<void> CloudServicesDialog::clearUnusedMedia() {
    QPointer<CloudServicesDialog> self(this);
    SyncService& sync = m_sync;
    // Copied out of the dialog, like the reference to the sync service, because the dialog may be
    // closed during a wait. The clean-up then goes on and still calls the refresh, without reading
    // a member of the deleted dialog.
    const std::function<void()> refresh = m_refresh;
    const AppLocalizations l10n = AppLocalizations::of();
    const std::optional<bool> answer = co_await askDestructiveQuestion(
        DialogHost::forWidget(this), {.title = l10n.clearStorageTitle(),
                                      .message = l10n.clearStorageBody(),
                                      .cancelText = l10n.cancel(),
                                      .confirmText = l10n.confirm(),
                                      .objectName = QStringLiteral("cleanQuestion"),
                                      .maxWidth = 400});
    if (!self || !answer || !*answer) {
        if (self) emit actionFinished();
        co_return;
    }
    // The lock is taken only after the question is answered, so an open question does not hold up
    // other tasks. The state may have changed by then, which is why a refusal is still possible
    // here.
    TaskLock lock = takeWipingLock(sync);
    if (!lock) {
        emit actionFinished();
        co_return;
    }
    try {
        if (refresh) refresh();
        showBanner(l10n.cleaningMedia(), false);
        rebuild();
        for (int attempt = 1; attempt <= kCleanAttempts; ++attempt) {
            try {
                const QJsonObject reply = co_await RemoteProvider::clearRedundantMedia();
                // Going through QVariant accepts a number as well as a numeric string. A missing
                // field becomes 0, and the user is then told that there was nothing unused to
                // delete.
                const qint64 count = reply.value(QStringLiteral("deleted_count")).toVariant().toLongLong();
                const qint64 bytes = reply.value(QStringLiteral("deleted_bytes")).toVariant().toLongLong();
                const QString message =
                    count < 1 ? l10n.storageCleanNoUnused() : l10n.storageCleanSuccess(QString::number(count), formatStorageBytes(bytes));
                if (self) showBanner(message, false);
                break;
            } catch (const std::exception& e) {
                if (self) {
                    showBanner(cloudFailureText(e, l10n, "CloudServices")
                                   .value_or(l10n.storageCleanFailed(errorText(e))),
                               true);
                }
                const auto* network = dynamic_cast<const NetworkError*>(&e);
                // Only a failed TLS handshake is worth another try.
                if (!network || network->kind() != NetworkError::Kind::tls || attempt == kCleanAttempts) break;
            }
            // Reached only after a TLS failure with a try left: 1 second after the first, 2
            // seconds after the second, while the third ends the loop. The wait stands outside the
            // handler because C++ forbids co_await inside a catch block. It is bound to the sync
            // service, not to the dialog.
            co_await Timers::wait(attempt == 1 ? 1000 : 2000, &sync);
        }
        // The new figures are fetched while the lock is still held, so the buttons stay disabled
        // until the section shows the result of the clean-up.
        if (self) co_await refreshStorage();
        if (refresh) refresh();
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[CloudServices] Clean-up: %1").arg(errorText(e));
    }
    // Reached after success and failure alike, since the handler above does not rethrow. The lock
    // is given back before actionFinished, so whoever reacts to that signal can start the next
    // task.
    lock.release();
    if (self) emit actionFinished();
}

QCoro::Task<void> CloudServicesDialog::wipeAllData() {
    QPointer<CloudServicesDialog> self(this);
    SyncService& sync = m_sync;
    const std::function<void()> refresh = m_refresh;
    const AppLocalizations l10n = AppLocalizations::of();
    DialogHost* host = DialogHost::forWidget(this);
    const std::optional<bool> warned = co_await askDestructiveQuestion(host, {.title = l10n.clearCardsWarningTitle(),
                                                                              .message = l10n.clearCardsWarningBody(),
                                                                              .cancelText = l10n.cancel(),
                                                                              .confirmText = l10n.confirm(),
                                                                              .objectName = QStringLiteral("wipeWarning"),
                                                                              .maxWidth = 450});
    if (!self || !warned || !*warned || !host) {
        if (self) emit actionFinished();
        co_return;
    }
    DialogOptions options;
    options.maxWidth = 450;
    options.widthFactor = 0.9;
    // The second of two hurdles: a plain warning comes first, then this dialog with its three
    // boxes and the password. Nothing has been changed or locked up to this point, so leaving
    // either one ends the action without effect.
    std::optional<QVariant> answer = co_await host->show(new WipeDangerDialog, options);
    QString password = answer ? answer->toString() : QString();
    // The variant may share its characters with `password`. Once it is dropped, and if no other
    // holder is left, fill() further down overwrites the characters in place instead of detaching
    // and blanking a fresh copy.
    answer.reset();
    if (!self || password.isEmpty()) {
        if (self) emit actionFinished();
        co_return;
    }
    TaskLock lock = takeWipingLock(sync);
    if (!lock) {
        emit actionFinished();
        co_return;
    }
    try {
        // Local data go only once the cloud has confirmed its own wipe.
        co_await RemoteProvider::wipeUserData(password);
        password.fill(QLatin1Char(' '));
        password.clear();
        // From here the dialog is no longer needed: the local wipe and the reset of the sync
        // timestamp run to the end even if it has been closed. An exception in either one skips
        // the rest and is reported as a failed wipe.
        co_await DatabaseService::clearAllCardData();
        co_await sync.resetSyncTimestamp();
        // The wipe moved the cloud to a new epoch; taking it here keeps this device from
        // asking itself whether to keep its (now empty) data.
        try {
            const qint64 epoch = co_await RemoteProvider::fetchSyncEpoch();
            co_await DatabaseService::setSetting(kSyncEpochKey, QVariant::fromValue<qlonglong>(epoch));
        } catch (const std::exception& e) {
            // Only logged, because the data are already gone on both sides at this point; the
            // success message below still appears.
            qWarning().noquote() << QStringLiteral("[CloudServices] Sync epoch after the wipe: %1").arg(errorText(e));
        }
        // The outcome is told by snack bar rather than by the dialog's banner, since the dialog
        // may have been closed in the meantime.
        showSnackBar(l10n.dataWipeSuccess());
        if (refresh) refresh();
        if (self) co_await refreshStorage();
    } catch (const std::exception& e) {
        // Needed a second time because wipeUserData() may throw before the password is blanked
        // above. If it was blanked already, the string is empty and both calls change nothing.
        password.fill(QLatin1Char(' '));
        password.clear();
        const QString text = errorText(e);
        // Tested before the general cloud failures, so a wrong password gets its own message even
        // if cloudFailureText() also had a text for the error.
        if (text.contains(QLatin1String("Incorrect password"))) {
            showSnackBar(l10n.incorrectPassword(), true);
        } else if (const std::optional<QString> failure = cloudFailureText(e, l10n, "CloudServices")) {
            showSnackBar(*failure, true);
        } else {
            showSnackBar(l10n.dataWipeFailed(text), true);
        }
    }
    lock.release();
    if (self) emit actionFinished();
}

QCoro::Task<void> CloudServicesDialog::backupNow() {
    QPointer<CloudServicesDialog> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    // Set before the upload starts, and followed at once by followLock(), so that a second click
    // cannot start another upload.
    m_backupRunning = true;
    followLock();
    try {
        const bool uploaded = co_await m_sync.exportAndUploadBackup();
        if (self) {
            if (uploaded) {
                refreshBackups();
                // The two failures differ: a `false` result gives the fixed text below, while an
                // exception gives the text of its cause. Neither reloads the list, as no new
                // backup is to be expected in it.
                showBanner(l10n.backupUploaded(), false);
            } else {
                showBanner(l10n.errorWithDetails(QStringLiteral("Backup was not uploaded")), true);
            }
        }
    } catch (const std::exception& e) {
        if (self)
            showBanner(
                cloudFailureText(e, l10n, "CloudServices").value_or(l10n.errorWithDetails(errorText(e))),
                true);
    }
    if (!self) co_return;
    // Also reached after an exception, so the button does not stay blocked. followLock() enables
    // it again only if no other task holds the lock.
    m_backupRunning = false;
    followLock();
    emit actionFinished();
}

QCoro::Task<void> CloudServicesDialog::handleCloudToggle(bool value, bool isAutoBackup) {
    QPointer<CloudServicesDialog> self(this);
    // Without a session nothing is saved. The click has already moved the switch, so
    // refreshSwitches() sets it back to the stored value while the banner gives the reason.
    if (!AuthService::sessionToken()) {
        showBanner(AppLocalizations::of().loginRequiredForCloud(), true);
        refreshSwitches();
        emit actionFinished();
        co_return;
    }
    if (!isAutoBackup) {
        co_await AppSettingsService::setAutoSyncEnabled(value);
        if (value) {
            m_sync.enableAutoSync();
        } else {
            m_sync.disableAutoSync();
        }
    } else {
        if (value) {
            m_sync.enableAutoBackup();
        } else {
            m_sync.disableAutoBackup();
        }
        co_await AppSettingsService::setAutoBackupEnabled(value);
    }
    if (!self) co_return;
    refreshSwitches();
    emit actionFinished();
}

// `refresh` is captured by value, since the builder may run after this function has returned. It
// ends up in m_refresh, which clean-up and wipe call so that the caller can update what it shows.
void showCloudServicesDialog(QWidget* context, std::function<void()> refresh) {
    showCenteredDialog(context, [refresh](QWidget* dialogContext, const DialogRebuild&) {
        return buildDialogFrame(new CloudServicesDialog(refresh), dialogContext, AppLocalizations::of().backupManagement());
    });
}
