/*
 * Lists the cloud backups and runs the import or deletion started from a row. A new entry list
 * goes through rebuild(), which throws the column away and builds one of four views: sign-in line,
 * spinner, empty note or rows. The two actions are coroutines that can outlive the widget, so they
 * hold a guarded pointer and test it after a wait before touching members. Both take the sync
 * service's task lock, whose state in turn switches the row buttons through followLock(). Outcomes
 * go to the host's banner, and actionFinished marks the end of an action while the widget lives.
 */
#include "dialogs/backup_list.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/auth_dialog.h"
#include "dialogs/card_conflict_dialog.h"
#include "dialogs/data_hub_dialog.h"
#include "dialogs/import_preview.h"
#include "exchange/import_export_service.h"
#include "exchange/package_service.h"
#include "l10n/app_localizations.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/color_alpha.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_banner.h"
#include "widgets/dialog_host.h"
#include "widgets/progress_indicator.h"

namespace {

// Shown when tryAcquireLock() comes back empty; fixed English, not taken from the catalogue.
const QString kBusy = QStringLiteral("Another task is running. Try again later.");
const QColor kRed(0xE5, 0x39, 0x35);

// The button is returned without a parent and gets one from the layout it is put in; `owner` only
// lends its pixel ratio, so that the 14-pixel icon stays sharp on scaled screens.
QPushButton* smallTextButton(const QString& icon, const QString& text, const QColor& color, QWidget* owner) {
    auto* button = new QPushButton(text);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(QIcon(AppIcons::pixmap(icon, color, 14, owner->devicePixelRatioF())));
    // HexArgb keeps the 0.38 opacity of the disabled colour; the plain name() would drop the
    // alpha.
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 6px; font-size: 12px; }"
                                         "QPushButton:disabled { color: %2; }")
                              .arg(color.name(), withAlpha(AppTheme::current().onSurface, 0.38).name(QColor::HexArgb)));
    return button;
}

}  // namespace

// An invalid time gives "-". Otherwise the time is converted first: 08:15:02 UTC reads 09:15:02 in
// a zone one hour ahead.
QString formatBackupTime(const QDateTime& createdAt) {
    if (!createdAt.isValid()) return QStringLiteral("-");
    return createdAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

BackupListSection::BackupListSection(SyncService& sync, BackupListHost host, QWidget* parent)
    : QWidget(parent), m_sync(sync), m_host(std::move(host)), m_column(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("backupList"));
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(8);
    // The service is held by reference and must outlive the section. With `this` as receiver, Qt
    // drops the connection when the section is destroyed.
    connect(&m_sync.lockStateNotifier(), &ValueNotifier::changed, this, &BackupListSection::followLock);
    rebuild();
}

// Replaces the whole view, so label and button pointers fetched earlier through the accessors are
// stale after this call.
void BackupListSection::setEntries(std::optional<QList<BackupEntry>> entries) {
    m_entries = std::move(entries);
    rebuild();
}

// value() returns a default Row for an index out of range, so these three accessors give null
// there and also while no rows are shown.
QLabel* BackupListSection::timeLabel(int row) const { return m_rows.value(row).time; }
QPushButton* BackupListSection::importButton(int row) const { return m_rows.value(row).importButton; }
QPushButton* BackupListSection::deleteButton(int row) const { return m_rows.value(row).deleteButton; }

void BackupListSection::rebuild() {
    // takeAt() hands over the layout item but not its widget, so both are disposed of here.
    // deleteLater() keeps the widgets until control is back in the event loop, so a rebuild
    // reached from a button's own signal does not destroy that button under its handler.
    while (QLayoutItem* item = m_column->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    // The old widgets still exist at this point; forgetting them now keeps followLock() and the
    // accessors off them.
    m_rows.clear();
    m_signIn = nullptr;
    m_empty = nullptr;
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();

    // Tested before the pending state: signed out with no entries yet must show the sign-in line,
    // not a spinner.
    if (!AuthService::sessionToken()) {
        m_signIn = new QPushButton(l10n.signInToViewBackups());
        m_signIn->setObjectName(QStringLiteral("backupSignIn"));
        m_signIn->setFlat(true);
        m_signIn->setCursor(Qt::PointingHandCursor);
        m_signIn->setIcon(QIcon(AppIcons::pixmap(QStringLiteral("cloud"), roles.primary, 16, devicePixelRatioF())));
        m_signIn->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; text-align: left; padding: 6px; }")
                                    .arg(roles.primary.name()));
        connect(m_signIn, &QPushButton::clicked, this, [this] {
            // Read before closeDialog(), which may take this section with it; after that call only
            // the local `anchor` is used.
            QWidget* anchor = window();
            if (m_host.closeDialog) m_host.closeDialog();
            showAuthDialog(anchor);
        });
        m_column->addWidget(m_signIn);
        return;
    }
    // No value means the answer is still awaited; an empty list, handled next, means there are no
    // backups.
    if (!m_entries) {
        auto* spinner = new ProgressIndicator;
        m_column->addWidget(spinner, 0, Qt::AlignHCenter);
        return;
    }
    if (m_entries->isEmpty()) {
        m_empty = plainTextLabel(l10n.backupListEmpty());
        m_empty->setObjectName(QStringLiteral("backupListEmpty"));
        m_empty->setAlignment(Qt::AlignCenter);
        AppTheme::setTextColor(m_empty, roles.onSurfaceVariant);
        m_column->addWidget(m_empty);
        return;
    }
    // Takes the first seven in the order given, without sorting: of nine entries the last two are
    // left out, and three entries all stay. The order is up to the caller of setEntries().
    const QList<BackupEntry> shown = m_entries->mid(0, kShown);
    for (const BackupEntry& entry : shown) {
        auto* box = new QWidget;
        box->setObjectName(QStringLiteral("backupRow"));
        box->setAttribute(Qt::WA_StyledBackground);
        box->setStyleSheet(QStringLiteral("#backupRow { border: 1px solid %1; border-radius: 12px; }")
                               .arg(withAlpha(roles.outline, 0.3).name(QColor::HexArgb)));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(12, 6, 6, 6);
        Row built;
        built.entry = entry;
        built.time = plainTextLabel(formatBackupTime(entry.createdAt));
        QFont bold = built.time->font();
        bold.setBold(true);
        built.time->setFont(bold);
        row->addWidget(built.time, 1);
        auto* buttons = new QVBoxLayout;
        buttons->setSpacing(0);
        built.importButton = smallTextButton(QStringLiteral("download"), l10n.backupImportButton(), roles.primary, this);
        built.deleteButton = smallTextButton(QStringLiteral("trash-2"), l10n.delete_(), kRed, this);
        // Both handlers capture their own copy of the entry, because the loop's list is gone by
        // the time of a click.
        connect(built.importButton, &QPushButton::clicked, this, [this, entry] { startTask(this, importBackup(entry)); });
        connect(built.deleteButton, &QPushButton::clicked, this, [this, entry] { startTask(this, deleteBackup(entry)); });
        buttons->addWidget(built.importButton, 0, Qt::AlignRight);
        buttons->addWidget(built.deleteButton, 0, Qt::AlignRight);
        row->addLayout(buttons);
        m_column->addWidget(box);
        m_rows.append(built);
    }
    // New buttons start enabled, so rows built while a task is running have to be brought in line
    // with the lock at once.
    followLock();
}

// Runs on each change of the lock and after the rows are built. A state other than idle disables
// both buttons of each row, whichever task holds the lock.
void BackupListSection::followLock() {
    const bool idle = m_sync.lockStateNotifier().value() == TaskLockState::idle;
    for (const Row& row : std::as_const(m_rows)) {
        row.importButton->setEnabled(idle);
        row.deleteButton->setEnabled(idle);
    }
}

// Downloads, inspects, previews, locks and imports, in that order. The entry is taken by value
// because the coroutine goes on after its caller has returned.
QCoro::Task<void> BackupListSection::importBackup(BackupEntry entry) {
    QPointer<BackupListSection> self(this);
    // Kept as a local so that the sync request after the import does not go through `this`, which
    // may be gone by then.
    SyncService& sync = m_sync;
    const AppLocalizations l10n = AppLocalizations::of();
    // Drops the message when the section is gone or the host gave no banner function, so callers
    // need no test of their own.
    auto banner = [self, l10n](const QString& text, bool isError) {
        if (self && self->m_host.showBanner) self->m_host.showBanner(text, isError);
    };
    try {
        // The temporary folder of the download goes when this holder does, whatever happens.
        const std::shared_ptr<DownloadedBackup> file = co_await sync.downloadBackup(entry.path);
        // Without a file the action ends with no banner; the signal still goes out if the section
        // is alive.
        if (!file || !self) {
            if (self) emit actionFinished();
            co_return;
        }
        const ImportExportService::Inspection inspected =
            co_await ImportExportService::inspectFile(file->filePath());
        const std::optional<DataPackageReport>& report = inspected.report;
        if (!self) co_return;
        if (!report) {
            // A failure text "bad header" gives "Unable to inspect package: bad header"; an empty
            // one leaves the sentence without a colon.
            const QString why =
                inspected.failure.isEmpty() ? QString() : QStringLiteral(": ") + inspected.failure;
            banner(l10n.errorWithDetails(QStringLiteral("Unable to inspect package") + why), true);
            emit actionFinished();
            co_return;
        }
        const std::optional<DataHubDialogResult> choice =
            co_await DataHubDialog::show(this, importPreviewConfig(*report, ImportPreviewCaller::cloudBackup));
        if (!self) co_return;
        // Closing the preview and leaving it by another action both count as a refusal; nothing
        // has been locked or imported yet.
        if (!choice || choice->action != DataHubAction::importConfirm) {
            emit actionFinished();
            co_return;
        }
        // Taken only now, so that the lock is not held while the user studies the preview. Another
        // task may have started in the meantime, hence the test.
        TaskLock lock = sync.tryAcquireLock(TaskLockState::importing);
        if (!lock) {
            banner(kBusy, true);
            emit actionFinished();
            co_return;
        }
        PackageImportOptions options;
        options.selectedGroups = choice->selectedGroups;
        options.onConflictCheck = ConflictDialog::createCheckCallback(this);
        options.conflictLocalizations = l10n;
        PackageImportSummary summary;
        // Frees the lock on a failure before the error travels on to the outer handler, which
        // reports it.
        try {
            summary = co_await PackageService::importPackage(file->filePath(), choice->includeLogs,
                                                             choice->includeMedia, options);
        } catch (...) {
            lock.release();
            throw;
        }
        lock.release();
        // Only after the release, so that the run can take the lock.
        startTask(&sync, sync.requestSync(SyncReason::manual, true));
        // Tested after the sync request, so closing the list during the import costs only the
        // banner and not the sync.
        if (!self) co_return;
        // What the backup could not bring is said after it, as an error.
        QStringList lines{l10n.backupImported()};
        for (const QString& problem : summary.problems()) lines << l10n.errorWithDetails(problem);
        // Two problems make three lines and an error banner; none leaves the single success line
        // as a plain message.
        banner(lines.join(QLatin1Char('\n')), lines.size() > 1);
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[BackupList] Import failed: %1").arg(errorText(e));
        banner(l10n.errorWithDetails(errorText(e)), true);
    }
    // Reached after success and after a caught failure; the early exits above emit the signal
    // themselves.
    if (self) emit actionFinished();
}

QCoro::Task<void> BackupListSection::deleteBackup(BackupEntry entry) {
    QPointer<BackupListSection> self(this);
    SyncService& sync = m_sync;
    const AppLocalizations l10n = AppLocalizations::of();
    const std::optional<bool> answer = co_await askDestructiveQuestion(
        DialogHost::forWidget(this), {.title = l10n.delete_(),
                                      .message = l10n.backupDeleteConfirm(),
                                      .cancelText = l10n.cancel(),
                                      .confirmText = l10n.confirm(),
                                      .objectName = QStringLiteral("backupDeleteQuestion"),
                                      .maxWidth = 400});
    if (!self) co_return;
    // A question closed without an answer counts as a no.
    if (!answer || !*answer) {
        emit actionFinished();
        co_return;
    }
    // Asked for after the confirmation, so an open question does not block other tasks.
    TaskLock lock = sync.tryAcquireLock(TaskLockState::wiping);
    if (!lock) {
        m_host.showBanner(kBusy, true);
        emit actionFinished();
        co_return;
    }
    try {
        const bool deleted = co_await sync.deleteBackup(entry.path);
        // Closed meanwhile: the date stays, nobody is told.
        if (!self) co_return;
        // A refusal by the service comes back as false and an error as an exception; the two get
        // different messages, and neither touches the stored backup date.
        if (!deleted) {
            m_host.showBanner(l10n.errorWithDetails(QStringLiteral("Backup was not deleted")), true);
        } else {
            // The daily check must not count a backup as made today any more.
            co_await DatabaseService::setLastBackupDate(std::nullopt);
            // Tested again because the section can be closed while the date is being written; the
            // date is cleared either way.
            if (self) {
                if (m_host.refreshBackups) m_host.refreshBackups();
                m_host.showBanner(l10n.backupDeleted(), false);
            }
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("[BackupList] Deletion failed: %1").arg(errorText(e));
        if (self) m_host.showBanner(l10n.errorWithDetails(errorText(e)), true);
    }
    lock.release();
    // Comes after the release, so whoever waits for the signal does not find the lock still held
    // by this deletion.
    if (self) emit actionFinished();
}
