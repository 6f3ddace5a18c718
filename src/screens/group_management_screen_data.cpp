// The data menu of the group panel: card imports and exports under the sync engine's task lock.
#include <QDateTime>
#include <QDebug>
#include <QDir>

#include <algorithm>
#include <typeinfo>

#include "dialogs/card_conflict_dialog.h"
#include "dialogs/import_preview.h"
#include "dialogs/restore_confirmation_dialog.h"
#include "exchange/import_export_service.h"
#include "exchange/package_service.h"
#include "exchange/text_service.h"
#include "exchange/text_service_files.h"
#include "l10n/app_localizations.h"
#include "l10n/count_text.h"
#include "l10n/group_localization.h"
#include "screens/group_management_screen.h"
#include "services/auth_service.h"
#include "sync/remote_provider.h"
#include "sync/sync_service.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/accessible_names.h"
#include "widgets/action_square_button.h"
#include "widgets/file_dialogs.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/popup_menu.h"

namespace {

// The eight values tie the menu to the dispatcher: openDataMenu attaches one to each row, and
// handleDataManagementAction receives it back as a string and compares it with the same constants.
// A new row needs its constant in both places, because the dispatcher returns without a word for a
// value it does not know.
const QString kImportCsv = QStringLiteral("import_csv");
const QString kImportZip = QStringLiteral("import_zip");
const QString kImportQbs = QStringLiteral("import_qbs");
const QString kImportAnki = QStringLiteral("import_anki");
const QString kExportCsv = QStringLiteral("export_csv");
const QString kExportZip = QStringLiteral("export_zip");
const QString kExportQbs = QStringLiteral("export_qbs");
const QString kExportAnki = QStringLiteral("export_anki_txt");
// Stands in as the package author when the account has no nickname or an empty one, and is the
// author shown for Anki files.
const QString kAuthor = QStringLiteral("quibbet");
const QString kAnkiFileName = QStringLiteral("quibbet_anki_export.txt");
const QString kUnknownError = QStringLiteral("Unknown technical error");
constexpr int kDataMenuMinWidth = 160;
// A row's margins, icon and gap around its label.
constexpr int kDataMenuRowExtra = 12 + PopupMenu::kIconSize + 6 + 16 + 8;

// Every failure text of an import passes through here, so an exception without a message still
// gives the user a sentence instead of a blank after the error prefix.
QString importErrorText(const AppLocalizations& l10n, const QString& text) {
    return l10n.importError(text.isEmpty() ? kUnknownError : text);
}

// The report of the export dialog for the ticked groups (all of them with none ticked).
QCoro::Task<std::optional<DataPackageReport>> exportReport(QStringList allNames, bool useSelection,
                                                           DataPackageType type, QString author,
                                                           QStringList selected) {
    // With `useSelection` false, as for a snapshot, the ticks are ignored and `allNames` counts.
    // The parameters are taken by value because a coroutine keeps its own copies of them: the
    // caller's list may be gone by the time the estimate resumes this one.
    const QStringList names = useSelection && !selected.isEmpty() ? selected : allNames;
    // A store without groups has nothing to estimate for a zip, so the answer is an empty report
    // carrying only type and author. The other types go on to estimatePackage even with an empty
    // list.
    if (names.isEmpty() && type == DataPackageType::zip) {
        DataPackageReport empty;
        empty.packageType = DataPackageType::zip;
        empty.author = author;
        co_return empty;
    }
    co_return co_await ImportExportService::estimatePackage(author, names, type);
}

// An Anki file's report: every deck with the file's total, whatever is ticked.
QCoro::Task<std::optional<DataPackageReport>> ankiReport(QStringList names, qint64 cards) {
    // Nothing is awaited here. It is a coroutine only because the dialog's reportBuilder has to
    // return a task.
    DataPackageReport report;
    report.packageType = DataPackageType::txt;
    report.groups = names;
    report.cards = cards;
    report.author = kAuthor;
    co_return report;
}

// A free coroutine rather than a coroutine lambda: the groups and the path live in its own frame,
// whereas the captures of a lambda live in the lambda object and would have to outlast each
// suspension.
QCoro::Task<std::optional<QString>> ankiFile(QList<QPair<QString, QList<FlashCard>>> groups, QString path) {
    co_return co_await TextService::exportToAnkiTxt(std::move(groups), std::move(path));
}

}  // namespace

// ---- Button and menu ----

ActionSquareButton* GroupManagementPanel::buildDataButton() {
    // The look is worked out from isEnabled() on each call, so the lock only has to switch the
    // enabled flag and ask for a repaint. The button is created without a parent; whoever places
    // it in a layout gives it one.
    auto* button = new ActionSquareButton(QStringLiteral("database"), 18, [](const ActionSquareButton& b) {
        return b.isEnabled() ? ActionSquareButton::plainLook(b) : ActionSquareButton::disabledLook();
    });
    button->setObjectName(QStringLiteral("dataButton"));
    setToolTipAndName(button, AppLocalizations::of().data());
    // Any task holding the lock (a sync, a backup, another data action) disables it.
    Notifier<TaskLockState>& lockState = SyncService::instance().lockStateNotifier();
    // The notifier is held through a QPointer, so a call after the service's end reads no dead
    // object; with the notifier gone the button counts as enabled. Only `idle` enables it
    // otherwise.
    auto follow = [button, notifier = QPointer<Notifier<TaskLockState>>(&lockState)] {
        button->setEnabled(!notifier || notifier->value() == TaskLockState::idle);
        button->update();
    };
    // The signal tells later changes only, so the state at creation is read once by hand. Without
    // this call a panel built during a sync would show an enabled button until the lock next
    // changed.
    follow();
    // With the button as the context object, Qt drops the connection when the button is destroyed,
    // so `follow` never touches a deleted button.
    connect(&lockState, &ValueNotifier::changed, button, follow);
    connect(button, &QAbstractButton::clicked, this, [this] { openDataMenu(); });
    return button;
}

PopupMenu* GroupManagementPanel::openDataMenu() {
    const AppLocalizations l10n = AppLocalizations::of();
    auto* menu = new PopupMenu(this);
    menu->setObjectName(QStringLiteral("dataMenu"));
    const QString csv = QStringLiteral("file-spreadsheet");
    const QString zip = QStringLiteral("package");
    const QString qbs = QStringLiteral("database-backup");
    const QString anki = QStringLiteral("file-text");
    menu->addRow(csv, l10n.importCsv(), kImportCsv);
    menu->addRow(zip, l10n.importZip(), kImportZip);
    menu->addRow(qbs, l10n.importSnapshot(), kImportQbs);
    menu->addRow(anki, l10n.importAnkiTxt(), kImportAnki);
    menu->addDivider();
    menu->addRow(csv, l10n.exportCsv(), kExportCsv);
    menu->addRow(zip, l10n.exportPackage(), kExportZip);
    menu->addRow(qbs, l10n.exportSnapshot(), kExportQbs);
    menu->addRow(anki, l10n.exportAnkiTxt(), kExportAnki);
    // At least 160 wide, and wide enough that no label is cut.
    int width = kDataMenuMinWidth;
    // The widest label decides. The fixed extra is 42 plus the icon size, so a label 130 pixels
    // wide already asks for more than 172 and beats the minimum of 160, while with short labels
    // the minimum stays.
    for (const QVariant& value : menu->values()) {
        width =
            std::max(width, menu->fontMetrics().horizontalAdvance(menu->rowText(value)) + kDataMenuRowExtra);
    }
    menu->setMinimumWidth(width);
    // The menu only reports the chosen value. The flow is a coroutine with dialogs and file work
    // in it, so it is started as a task here and the signal handler returns at once.
    connect(menu, &PopupMenu::chosen, this,
            [this](const QVariant& value) { startTask(this, handleDataManagementAction(value.toString())); });
    menu->popupBelow(m_data);
    return menu;
}

// ---- Dispatcher ----

QCoro::Task<void> GroupManagementPanel::handleDataManagementAction(QString value) {
    const AppLocalizations l10n = AppLocalizations::of();
    const bool isImport =
        value == kImportCsv || value == kImportZip || value == kImportQbs || value == kImportAnki;
    const bool isExport =
        value == kExportCsv || value == kExportZip || value == kExportQbs || value == kExportAnki;
    // Checked before the lock is tried, so an unknown value neither takes the lock nor shows a
    // message.
    if (!isImport && !isExport) co_return;
    // Held by this frame: every way out of the flow, and the end of a flow that outlived the
    // panel, frees it exactly once.
    TaskLock lock = SyncService::instance().tryAcquireLock(isImport ? TaskLockState::importing
                                                                    : TaskLockState::exporting);
    // The button is normally disabled while the lock is held, but a menu opened earlier can still
    // deliver a choice after another task took it. The user is then told to wait and nothing is
    // started.
    if (!lock) {
        showSnackBar(l10n.subSyncingWait(), true);
        co_return;
    }
    QPointer<GroupManagementPanel> self(this);
    bool wantsSync = false;
    std::optional<QString> failure;
    try {
        if (value == kImportCsv) {
            // Only the imports that return a bool can ask for a sync: true means that data came in
            // which should be uploaded. The Anki import and the exports return nothing and leave
            // `wantsSync` false.
            wantsSync = co_await importCardsFile(false);
        } else if (value == kImportZip) {
            wantsSync = co_await importCardsFile(true);
        } else if (value == kImportQbs) {
            wantsSync = co_await importSnapshot();
        } else if (value == kImportAnki) {
            co_await importAnkiTxt();
        } else if (value == kExportCsv) {
            co_await showExportDialog(DataHubExportTarget::packageZip, true, false);
        } else if (value == kExportZip) {
            co_await showExportDialog(DataHubExportTarget::packageZip, false, true);
        } else if (value == kExportQbs) {
            co_await showExportDialog(DataHubExportTarget::snapshot, false, true);
        } else {
            // The last branch stands for every export value not named above, at present only
            // kExportAnki. A new export value added to `isExport` needs its own branch before this
            // one, or it would run the Anki export.
            co_await exportAnkiTxt();
        }
    } catch (const std::exception& e) {
        // The failure is only recorded here and shown after the lock is released. Errors of the
        // CSV and ZIP imports do not get this far, as importCardsFile reports them itself; those
        // of a snapshot restore do.
        failure = errorText(e);
        qWarning().noquote() << QStringLiteral("[DataManagement] catch error: \"%1\" (%2)")
                                    .arg(*failure, QString::fromLatin1(typeid(e).name()));
    } catch (...) {
        // An exception of another type has no text to show. The empty string still counts as a
        // failure, since the optional is set, and importErrorText turns it into the unknown-error
        // text.
        failure = QString();
        qWarning("[DataManagement] catch error: \"\" (unknown)");
    }
    // Released by hand, ahead of the end of the frame, because a sync holds this same lock:
    // requesting one below while still holding it would set the two against each other.
    lock.release();
    if (failure) {
        // The outcome replaces the progress message also when the panel went away meanwhile,
        // in the language shown now.
        const AppLocalizations now = AppLocalizations::of();
        // A wrong password is recognised by the English words in the exception's text, not by its
        // type. Rewording that text where it is thrown would turn this message into the general
        // import error.
        showSnackBar(failure->contains(QLatin1String("Incorrect password")) ? now.incorrectPassword()
                                                                            : importErrorText(now, *failure),
                     true);
        co_return;
    }
    if (wantsSync) {
        SyncService& sync = SyncService::instance();
        // The sync is started on the service and not on the panel, because it concerns the whole
        // store and the panel may already be gone at this point. The lines since the lock was
        // released use no member of the panel for the same reason.
        startTask(&sync, sync.requestSync(SyncReason::manual, true));
    }
}

// ---- Shared steps ----

void GroupManagementPanel::showProcessingSnackBar(const QString& message) {
    // The message is shown as processing, not as an error. It stays until another message replaces
    // it or endProcessing() is called, which runExport does as soon as the building is over.
    showSnackBar(message, false, true);
    // The one fixed processing text follows a language change; any other ends with it.
    if (message == AppLocalizations::of().importing()) {
        FloatingSnackBarService::instance().setRetranslation(
            [] { return AppLocalizations::of().importing(); });
    }
}

// Starts a clean run: a pending report, the time of the last refresh and a waiting timer of an
// earlier flow are dropped, so the first report of the new flow is shown at once. Each call needs
// a resetBusyState() on every way out, or the panel would go on taking progress as if the flow
// still ran.
void GroupManagementPanel::beginProgress(bool showMessage, QString exportTitle) {
    m_progressActive = true;
    m_progressShowsMessage = showMessage;
    m_progressExportTitle = std::move(exportTitle);
    m_pendingProgress.reset();
    m_lastProgressMs.reset();
    delete m_progressTimer.data();
}

void GroupManagementPanel::resetBusyState() {
    // Cleared first, so that a report arriving late from the finished work is dropped by
    // reportProgress instead of bringing the progress message back over the outcome. Deleting the
    // timer then takes away a refresh that was still waiting; a null timer is fine for `delete`.
    m_progressActive = false;
    m_pendingProgress.reset();
    delete m_progressTimer.data();
    loadStats();
    // Store changes seen while the flow ran are read now, once.
    if (std::exchange(m_refreshDeferred, false)) scheduleRefresh(false);
}

// The services keep this function for as long as they work, which can be longer than the panel
// lives. The QPointer turns a report after the panel's end into a no-op.
std::function<void(qsizetype, qsizetype)> GroupManagementPanel::progressReporter() {
    QPointer<GroupManagementPanel> self(this);
    return [self](qsizetype current, qsizetype total) {
        if (self) self->reportProgress(current, total);
    };
}

void GroupManagementPanel::reportProgress(qint64 current, qint64 total) {
    if (!m_progressActive) return;
    m_pendingProgress = std::pair(current, total);
    // The timer shows whatever report is newest when it fires.
    if (m_progressTimer) return;
    // The wait is what is left of the interval since the last refresh. With one at 1000 ms, a
    // report at 1040 waits 1000 + 100 - 1040 = 60 ms and shows at 1100; a report at 1070 only
    // replaces the pending numbers. A report at 1150 gives -50 and is shown directly, as is the
    // first one, which has no predecessor.
    const qint64 wait = m_lastProgressMs ? *m_lastProgressMs + kProgressIntervalMs - Clock::nowMs() : 0;
    if (wait <= 0) {
        applyProgress();
        return;
    }
    m_progressTimer = Timers::singleShot(wait, this, [this] {
        // Cleared before the refresh, as a non-null pointer means that a refresh is still to come:
        // left set, it would make reportProgress only store the following reports and never show
        // them.
        m_progressTimer = nullptr;
        applyProgress();
    });
}

void GroupManagementPanel::applyProgress() {
    if (!m_progressActive || !m_pendingProgress) return;
    // Taking the pair out of the optional marks it as shown, so the same report is not applied
    // twice. The time is noted right after, and the next wait is counted from it.
    const auto [current, total] = *std::exchange(m_pendingProgress, std::nullopt);
    m_lastProgressMs = Clock::nowMs();
    loadStats();
    if (m_progressShowsMessage) {
        FloatingSnackBarService& messages = FloatingSnackBarService::instance();
        // For an export at card 3 of 10 the text is the title followed by " 3/10…". It is built
        // from the title stored by beginProgress, so it keeps the language in which the export
        // began.
        if (!m_progressExportTitle.isEmpty()) {
            // The catalogue has a progress text for imports only: an export shows its own title.
            messages.updateMessage(
                QStringLiteral("%1 %2/%3…").arg(m_progressExportTitle).arg(current).arg(total));
        } else if (messages.updateMessage(AppLocalizations::of().importingProgress(current, total))) {
            // The numbers are copied into the function, so a language change repeats the latest
            // progress text in the new language. It is set only when updateMessage reports
            // success, so that it is not attached to a message that is not the progress one.
            messages.setRetranslation([current = current, total = total] {
                return AppLocalizations::of().importingProgress(current, total);
            });
        }
    }
}

QCoro::Task<std::optional<QString>> GroupManagementPanel::pickDataFile(QString title, QStringList extensions,
                                                                       QString label) {
    co_return co_await FileDialogs::instance().openFile(title, {FileFilter{label, extensions}});
}

QCoro::Task<QString> GroupManagementPanel::prepareExportDir() {
    // Every export starts with an empty directory, so a file left by an interrupted run cannot be
    // mistaken for the new one. That is sound only because the task lock lets one export run at a
    // time. Both failures throw, and runExport shows them as an export error.
    const QString dir = co_await text_files::configDirPath(QStringLiteral("exports"));
    co_await offMainThread([dir] {
        QDir old(dir);
        if (old.exists() && !old.removeRecursively())
            throw FileSystemError(QStringLiteral("Could not empty ") + dir);
        if (!QDir().mkpath(dir)) throw FileSystemError(QStringLiteral("Could not create ") + dir);
        return true;
    });
    co_return dir;
}

QCoro::Task<void> GroupManagementPanel::cleanupExportDir() {
    // An exception is logged and goes no further: the export has had its outcome by now, and a
    // directory left behind must not turn it into a failure. The next prepareExportDir() empties
    // it anyway.
    try {
        const QString dir = co_await text_files::configDirPath(QStringLiteral("exports"));
        co_await offMainThread([dir] { return QDir(dir).removeRecursively(); });
    } catch (const std::exception& e) {
        qDebug().noquote() << "[DataManagement] export directory not removed:" << errorText(e);
    }
}

QString GroupManagementPanel::currentTimestamp() {
    // Hours run from 00 to 23 and every field has two digits, so 2:05:09 in the afternoon ends in
    // 140509. The moment comes from Clock, the same source that paces the progress.
    return QDateTime::fromMSecsSinceEpoch(Clock::nowMs()).toString(QStringLiteral("yyMMdd_HHmmss"));
}

// ---- Exports ----

QCoro::Task<void> GroupManagementPanel::runExport(ExportBuilder build, QString noFileError,
                                                  std::function<QString()> suggestedName, FileFilter filter,
                                                  QString title) {
    // The frame common to all four exports: empty the directory, build the file there, hand it to
    // the user through a save dialog, remove the directory. The panel may go away at any co_await,
    // so its members are touched only after a check of `self`, while the messages go through
    // static calls.
    QPointer<GroupManagementPanel> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    std::optional<QString> file;
    std::optional<QString> failure;
    try {
        const QString dir = co_await prepareExportDir();
        if (self) {
            loadStats();
            beginProgress(true, title);
        }
        showProcessingSnackBar(title + QStringLiteral("…"));
        // Shared between this frame and the callback, because the builder may keep the callback
        // longer than the call. The reason is read only after the build has ended without a file.
        auto reason = std::make_shared<QString>();
        file = co_await build(dir, [reason](QString why) { *reason = std::move(why); });
        // A builder that returns no file without throwing is reported only if the caller gave a
        // text for it; CSV and Anki pass an empty one and end silently. With a reason the message
        // reads "text: reason", without one just the text.
        if (!file && !noFileError.isEmpty())
            failure = reason->isEmpty() ? noFileError : noFileError + QStringLiteral(": ") + *reason;
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    // The building is over: its progress message goes, the outcome or the save dialog follows.
    FloatingSnackBarService::instance().endProcessing();
    // No file also covers an exception from the directory or the builder, since `file` is assigned
    // only when the build returns. The directory is removed on this way out too.
    if (!file) {
        if (self) resetBusyState();
        if (failure) showSnackBar(AppLocalizations::of().exportError(*failure), true);
        co_await cleanupExportDir();
        co_return;
    }
    // The busy state ends before the save dialog opens, so the counts and any postponed refresh do
    // not wait for the user to pick a place.
    if (self) resetBusyState();
    // The export is the user's even when the panel went away meanwhile: the save dialog and
    // the messages belong to the window.
    std::exception_ptr escaped;
    try {
        // The name is asked for only now, after the build, so a suggestion with a timestamp tells
        // the time of saving. The built file stays in the export directory until this returns,
        // which is why the cleanup must come after it.
        co_await ImportExportService::deliverFile(
            [l10n](const QString& error) { showSnackBar(l10n.exportError(error), true); },
            [l10n](const QString& path) { showSnackBar(l10n.exportedToPath(path)); }, *file, QString(),
            suggestedName(), filter.extensions,
            [title, filter](QString suggested, QStringList) {
                return FileDialogs::instance().saveFile(title, suggested, {filter});
            });
    } catch (...) {
        // C++ allows no co_await inside a catch handler, so the exception is kept, the directory
        // removed below, and the exception then thrown again for handleDataManagementAction to
        // show.
        escaped = std::current_exception();
    }
    co_await cleanupExportDir();
    if (escaped) std::rethrow_exception(escaped);
}

QCoro::Task<void> GroupManagementPanel::showExportDialog(DataHubExportTarget target, bool showCsvButton,
                                                         bool showPackageButton) {
    QPointer<GroupManagementPanel> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    const QStringList names = DatabaseService::getGroups();
    const bool snapshot = target == DataHubExportTarget::snapshot;
    DataHubDialogConfig config;
    config.mode = DataHubMode::exportData;
    // A snapshot always takes the whole store, so it offers no groups to tick. For the other
    // targets every group starts ticked, with its stored name as the key and the localized one for
    // display.
    if (!snapshot) {
        for (const QString& name : names) {
            config.groups.append(
                {name, localizedGroupName(name, l10n), DatabaseService::getCardsCountInGroup(name), true});
        }
    }
    const std::optional<QString> nickname = AuthService::userNickname();
    config.author = nickname && !nickname->isEmpty() ? *nickname : kAuthor;
    config.exportTarget = target;
    config.showCsvButton = showCsvButton;
    config.showPackageButton = showPackageButton;
    // Media and study logs can be chosen only for the zip package: the CSV form hides the package
    // button, and a snapshot has no such choice.
    config.canIncludeMedia = config.canIncludeLogs = showPackageButton && !snapshot;
    // With the arguments handleDataManagementAction passes, (true, false) gives csv, (false, true)
    // gives zip, and the snapshot target gives qbs whatever the buttons are.
    const DataPackageType type = snapshot                              ? DataPackageType::qbs
                                 : showCsvButton && !showPackageButton ? DataPackageType::csv
                                                                       : DataPackageType::zip;
    config.reportBuilder = [names, snapshot, type, author = config.author](QStringList selected) {
        return exportReport(names, !snapshot, type, author, std::move(selected));
    };
    // Copied out before `config` is moved into the dialog, because exportFullPack needs the author
    // afterwards and a moved-from config no longer holds it dependably.
    const QString author = config.author;
    const std::optional<DataHubDialogResult> result = co_await DataHubDialog::show(this, std::move(config));
    // The exports below are members of the panel and begin by using it, so they are not started
    // once it is gone, even if the user confirmed the dialog.
    if (!result || !self) co_return;
    switch (result->action) {
        case DataHubAction::exportCsv:
            co_await exportSelectedCsv(result->selectedGroups);
            break;
        case DataHubAction::exportZip:
            co_await exportZipPackage(result->selectedGroups, result->description, result->includeLogs,
                                      result->includeMedia, result->language, result->source);
            break;
        case DataHubAction::exportQbs:
            co_await exportFullPack(author, result->description, result->language, result->source);
            break;
        case DataHubAction::importConfirm:
            break;
    }
}

QCoro::Task<void> GroupManagementPanel::exportSelectedCsv(QStringList selected) {
    const AppLocalizations l10n = AppLocalizations::of();
    // An empty selection means all groups here, the same rule exportReport follows, so the file
    // matches what the dialog's report counted.
    const QStringList names = selected.isEmpty() ? DatabaseService::getGroups() : selected;
    QList<FlashCard> cards;
    for (const QString& name : names) cards += DatabaseService::getCardsByGroup(name);
    if (cards.isEmpty()) {
        showSnackBar(l10n.noCardsToExport(), true);
        co_return;
    }
    const QString fileName = QStringLiteral("quibbet_export_") + currentTimestamp() + QStringLiteral(".csv");
    auto progress = progressReporter();
    co_await runExport(
        [cards, fileName, progress](QString dir, std::function<void(QString)>) {
            return TextService::exportToCSV(cards, {.fileName = fileName,
                                                    .onProgress = progress,
                                                    .savePath = dir + QLatin1Char('/') + fileName});
        },
        QString(), [fileName] { return fileName; },
        FileFilter{QStringLiteral("CSV"), {QStringLiteral("csv")}}, l10n.exportCsv());
}

QCoro::Task<void> GroupManagementPanel::exportZipPackage(QStringList selected, QString description,
                                                         bool includeLogs, bool includeMedia,
                                                         QString language, QString source) {
    const AppLocalizations l10n = AppLocalizations::of();
    const QStringList names = selected.isEmpty() ? DatabaseService::getGroups() : selected;
    if (names.isEmpty()) {
        showSnackBar(l10n.noGroupsSelected(), true);
        co_return;
    }
    const QString fileName = QStringLiteral("quibbet_package_") + currentTimestamp() + QStringLiteral(".zip");
    // The save path stays empty at first because the directory is known only once runExport has
    // prepared it; the builder fills it in.
    PackageExportOptions options{.groupIds = names,
                                 .includeMedia = includeMedia,
                                 .description = description,
                                 .language = language,
                                 .source = source,
                                 .savePath = std::nullopt,
                                 .onProgress = progressReporter()};
    co_await runExport(
        [options, fileName, includeLogs](QString dir, std::function<void(QString)> onFailure) {
            // The captured options are const inside the lambda, so the path and the failure
            // callback go into a copy. Through that callback runExport learns why no package was
            // built and adds the reason to its message.
            PackageExportOptions withPath = options;
            withPath.savePath = dir + QLatin1Char('/') + fileName;
            withPath.onFailure = std::move(onFailure);
            return PackageService::exportPackage(includeLogs, std::move(withPath));
        },
        l10n.failedToBuildPackage(),
        [] { return QStringLiteral("quibbet_package_") + currentTimestamp() + QStringLiteral(".zip"); },
        FileFilter{QStringLiteral("Zip"), {QStringLiteral("zip")}}, l10n.exportPackage());
}

QCoro::Task<void> GroupManagementPanel::exportAnkiTxt() {
    const AppLocalizations l10n = AppLocalizations::of();
    QList<QPair<QString, QList<FlashCard>>> groups;
    for (const QString& name : DatabaseService::getGroups()) {
        QList<FlashCard> cards = DatabaseService::getCardsByGroup(name);
        // Groups without cards are left out, so the file gets no empty deck; if none remains, the
        // user is told that there is nothing to export and no directory is touched.
        if (!cards.isEmpty()) groups.append({name, std::move(cards)});
    }
    if (groups.isEmpty()) {
        showSnackBar(l10n.noCardsToExport(), true);
        co_return;
    }
    co_await runExport(
        [groups](QString dir, std::function<void(QString)>) {
            return ankiFile(groups, dir + QLatin1Char('/') + kAnkiFileName);
        },
        QString(), [] { return kAnkiFileName; },
        FileFilter{QStringLiteral("Anki TXT"), {QStringLiteral("txt")}}, l10n.exportAnkiTxt());
}

QCoro::Task<void> GroupManagementPanel::exportFullPack(QString author, QString description, QString language,
                                                       QString source) {
    const AppLocalizations l10n = AppLocalizations::of();
    auto progress = progressReporter();
    co_await runExport(
        [=](QString dir, std::function<void(QString)>) {
            // Unlike the other builders this one passes the directory and not a file path: the
            // service picks the file's name there and returns the path. The name suggested to the
            // user is made separately below.
            return ImportExportService::exportSnapshotPackage(author, description, language, progress, dir,
                                                              source);
        },
        l10n.failedToBuildSnapshot(),
        [] { return QStringLiteral("quibbet_snapshot_") + currentTimestamp() + QStringLiteral(".qbs"); },
        FileFilter{QStringLiteral("QBS"), {QStringLiteral("qbs")}}, l10n.exportSnapshot());
}

// ---- Snapshot restore ----

namespace {

// The cloud copy is gone but the restore kept the data from before: marked unsynced with the
// wiped account's epoch, the next sync uploads it rather than meeting a conflict.
QCoro::Task<void> keepLocalAfterWipe(std::optional<qint64> epoch) {
    // Failures end here with a warning: the caller is about to rethrow the error that stopped the
    // restore, and a second one must not take its place.
    try {
        co_await DatabaseService::resetAllSyncStatus();
        // The epoch is fetched again only if the caller could not read it right after the wipe. If
        // this fails too, the cards are already marked unsynced and only the stored epoch stays as
        // it was.
        if (!epoch) epoch = co_await RemoteProvider::fetchSyncEpoch();
        if (epoch) co_await DatabaseService::setSetting(QStringLiteral("sync_epoch"), *epoch);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[DataManagement] keeping the local data after the wipe:" << errorText(e);
    }
}

}  // namespace

QCoro::Task<bool> GroupManagementPanel::importSnapshot() {
    QPointer<GroupManagementPanel> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    const std::optional<QString> file = co_await pickDataFile(l10n.importSnapshot(), {QStringLiteral("qbs")},
                                                              QStringLiteral("Snapshot (qbs) package"));
    if (!file || !self) co_return false;
    const std::optional<DataHubDialogResult> result = co_await showImportPreview(*file);
    if (!result || result->action != DataHubAction::importConfirm || !self) co_return false;
    // A file the restore would refuse is refused before anything is wiped.
    co_await ImportExportService::checkSnapshot(*file);
    if (!self) co_return false;

    // Taken while the panel surely exists: it may go during the wipe (the user leaves the
    // section), and the reporter then stays quiet.
    const std::function<void(qsizetype, qsizetype)> progress = progressReporter();
    bool wiped = false;
    PackageImportSummary restored;
    std::optional<qint64> epoch;
    std::exception_ptr failure;
    try {
        // Only a signed-in user has a cloud copy to wipe, and has to give the password for it.
        // Cancelling the dialog or leaving the password empty returns before beginProgress(), with
        // nothing changed. Signed out, the restore starts directly.
        if (AuthService::sessionToken()) {
            std::optional<QString> password = co_await RestoreConfirmationDialog::show(this);
            if (!password || password->isEmpty() || !self) co_return false;
            loadStats();
            beginProgress(true);
            showProcessingSnackBar(l10n.importing());
            // The password is moved out of the local variable into the call, so this frame does
            // not keep it through the long restore that follows.
            co_await RemoteProvider::wipeUserData(std::exchange(password, std::nullopt).value());
            // Set only after the wipe has returned. From here on a failed restore leaves the local
            // data as the only copy, and the failure path below has to prepare it for upload.
            wiped = true;
            // This device made the new epoch: adopting it now spares the next sync a conflict.
            try {
                // Failing to read the epoch must not stop the restore, as the cloud data is
                // already gone: the error is logged and `epoch` stays empty. The restore is given
                // the fetching function as well.
                epoch = co_await RemoteProvider::fetchSyncEpoch();
            } catch (const std::exception& e) {
                qDebug().noquote() << "[DataManagement] epoch after the wipe not read:" << errorText(e);
            }
        } else {
            loadStats();
            beginProgress(true);
            showProcessingSnackBar(l10n.importing());
        }
        restored = co_await ImportExportService::restoreSnapshot(*file, progress, epoch, &RemoteProvider::fetchSyncEpoch);
    } catch (...) {
        // Kept and handled outside the catch block, since the repair after a wipe has to co_await,
        // which a handler may not do.
        failure = std::current_exception();
    }
    if (failure) {
        if (self) resetBusyState();
        // This runs even with the panel gone, because it is about the data and not the view. The
        // list is reloaded after it, and the original error then goes on to the dispatcher.
        if (wiped) co_await keepLocalAfterWipe(epoch);
        if (self) loadGroups();
        std::rethrow_exception(failure);
    }
    if (self) resetBusyState();
    // The restored cards are marked unsynced, so that a later sync uploads them; signed in, that
    // sync is requested as soon as this returns true.
    co_await DatabaseService::resetAllSyncStatus();
    if (self) loadGroups();
    // The outcome replaces the progress message, also when the panel went away meanwhile; what
    // the snapshot could not bring back (media names too long to store) is said after it.
    const AppLocalizations now = AppLocalizations::of();
    QStringList outcome;
    for (const QString& problem : restored.problems()) outcome << importErrorText(now, problem);
    const bool signedIn = AuthService::sessionToken().has_value();
    if (signedIn) {
        outcome.prepend(now.qbsImportRestoring());
    } else {
        qsizetype restoredCards = 0;
        // Counted from the store after the restore, without the cards that carry a deletion mark:
        // of 10 cards with 3 deleted, the message tells 7.
        for (const FlashCard& card : DatabaseService::cardsCache()) restoredCards += card.deletedAt() ? 0 : 1;
        outcome.prepend(countText(now, L10nKey::importedCards, restoredCards));
    }
    // The main line comes first and each problem adds one, so more than one line means that
    // something was lost and the message is shown as an error. Two problems give three lines.
    showSnackBar(outcome.join(QLatin1Char('\n')), outcome.size() > 1);
    co_return signedIn;
}

// ---- Imports ----

QCoro::Task<std::optional<DataHubDialogResult>> GroupManagementPanel::showImportPreview(QString file) {
    // The leading `::` names the free function. Without it the call would find this member of the
    // same name, which hides the free one.
    co_return co_await ::showImportPreview(this, std::move(file), ImportPreviewCaller::groupPanel);
}

QCoro::Task<bool> GroupManagementPanel::importCardsFile(bool zip) {
    QPointer<GroupManagementPanel> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    try {
        const std::optional<QString> file =
            zip ? co_await pickDataFile(l10n.importZip(), {QStringLiteral("zip")},
                                        QStringLiteral("ZIP package"))
                : co_await pickDataFile(l10n.importCsv(), {QStringLiteral("csv")},
                                        QStringLiteral("CSV file"));
        // A cancelled file dialog or preview returns false without a message. `self` is checked
        // after each wait, before the panel is used again as parent or for its members.
        if (!file || !self) co_return false;
        const std::optional<DataHubDialogResult> result = co_await showImportPreview(*file);
        if (!result || result->action != DataHubAction::importConfirm) co_return false;
        if (!self) co_return false;
        loadStats();
        beginProgress(true);
        showProcessingSnackBar(l10n.importing());
        PackageImportSummary summary;
        if (zip) {
            summary = co_await PackageService::importPackage(
                *file, result->includeLogs, result->includeMedia,
                {.selectedGroups = result->selectedGroups,
                 .onConflictCheck = ConflictDialog::createCheckCallback(this),
                 .onProgress = progressReporter(),
                 .conflictLocalizations = l10n});
        } else {
            // The CSV service returns only the common part of the summary, so it is assigned to
            // that base part and the package's own fields keep their defaults. Both kinds of file
            // can then share showPackageOutcome.
            static_cast<ImportSummary&>(summary) = co_await TextService::importFromPath(
                *file, {.onConflictCheck = ConflictDialog::createCheckCallback(this),
                        .onProgress = progressReporter(),
                        .selectedGroups = result->selectedGroups});
        }
        // The import is complete: the summary replaces the progress message even with the panel
        // gone; then no sync follows.
        if (!self) {
            showPackageOutcome(AppLocalizations::of(), summary);
            co_return false;
        }
        // The busy state ends before the summary is shown, so a waiting progress refresh can no
        // longer write over it.
        resetBusyState();
        showPackageOutcome(AppLocalizations::of(), summary);
        loadGroups();
        co_return true;
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        qWarning().noquote() << QStringLiteral("[IMPORT_DEBUG] %1 import error: \"%2\"")
                                    .arg(zip ? QStringLiteral("ZIP") : QStringLiteral("CSV"), text);
        // Errors of the picker or the preview land here too, before any progress began; the reset
        // then does little more than reload the counts. Since the error is shown here and false
        // returned, the dispatcher neither repeats it nor requests a sync.
        if (self) resetBusyState();
        showSnackBar(importErrorText(AppLocalizations::of(), text), true);
    }
    co_return false;
}

QString GroupManagementPanel::importSummaryText(const AppLocalizations& l10n, const ImportSummary& summary) {
    // The added cards lead, and the other counts follow in brackets only when above zero: 12
    // added, 2 skipped and 1 updated give the text for 12 with the skip and update texts after it.
    // With none of them the brackets are left out.
    QStringList parts;
    if (summary.skipped > 0) parts << l10n.importSummarySkip(summary.skipped);
    if (summary.updated > 0) parts << l10n.importSummaryUpdate(summary.updated);
    if (summary.copied > 0) parts << l10n.importSummaryCopy(summary.copied);
    QString message = countText(l10n, L10nKey::importedCards, summary.added);
    if (!parts.isEmpty())
        message += QStringLiteral(" (") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
    if (summary.logsImported >= 1)
        message += QStringLiteral(", ") + countText(l10n, L10nKey::importSummaryLogs, summary.logsImported);
    // The rows passed over and why, the first few of them: the user can mend those rows.
    constexpr qsizetype kNotesShown = 5;
    // With 7 notes the first 5 get a line each, and the closing line tells the remaining 7 - 5 =
    // 2. With 5 or fewer there is no closing line.
    for (qsizetype i = 0; i < std::min(summary.notes.size(), kNotesShown); ++i)
        message += u'\n' + summary.notes.at(i);
    if (summary.notes.size() > kNotesShown)
        message += QStringLiteral("\n") + l10n.importSummarySkip(summary.notes.size() - kNotesShown) +
                   QStringLiteral(" …");
    return message;
}

void GroupManagementPanel::showImportSummary(const AppLocalizations& l10n, const ImportSummary& summary) {
    showSnackBar(importSummaryText(l10n, summary));
}

void GroupManagementPanel::showPackageOutcome(const AppLocalizations& l10n, const PackageImportSummary& summary) {
    // What the package could not bring is said after the counts, as an error.
    const QStringList problems = summary.problems();
    if (problems.isEmpty()) {
        showImportSummary(l10n, summary);
        return;
    }
    QStringList lines{importSummaryText(l10n, summary)};
    for (const QString& problem : problems) lines << importErrorText(l10n, problem);
    showSnackBar(lines.join(QLatin1Char('\n')), true);
}

QCoro::Task<void> GroupManagementPanel::importAnkiTxt() {
    QPointer<GroupManagementPanel> self(this);
    // No path means that the user cancelled or that pickAnkiTxtPath has already shown why the
    // picker failed, so nothing more is said here.
    const std::optional<QString> path = co_await pickAnkiTxtPath();
    if (!path || !self) co_return;
    const std::optional<DataHubDialogResult> result = co_await showAnkiImportPreview(*path);
    if (!result || result->action != DataHubAction::importConfirm || !self) co_return;
    co_await importAnkiFromPath(*path);
}

QCoro::Task<std::optional<QString>> GroupManagementPanel::pickAnkiTxtPath() {
    QPointer<GroupManagementPanel> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    try {
        // A failure of the picker is caught here and shown as such, whereas one from pickDataFile
        // goes on to its caller and is reported as an import error.
        co_return co_await FileDialogs::instance().openFile(
            l10n.importAnkiTxt(), {FileFilter{QStringLiteral("TXT"), {QStringLiteral("txt")}}});
    } catch (const std::exception& e) {
        if (self) showSnackBar(l10n.filePickerUnavailable(errorText(e)), true);
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<DataHubDialogResult>> GroupManagementPanel::showAnkiImportPreview(QString file) {
    QPointer<GroupManagementPanel> self(this);
    const ImportExportService::Inspection inspected = co_await ImportExportService::inspectFile(file);
    const std::optional<DataPackageReport>& report = inspected.report;
    // Without a report there is nothing to preview. The reason is shown and the empty result ends
    // the flow just as a cancelled dialog does.
    if (!report) {
        showSnackBar(unableToInspectText(inspected.failure), true);
        co_return std::nullopt;
    }
    // A file that names no deck is shown as one row for the default group, so the preview is never
    // without a row.
    const QStringList names =
        report->groups.isEmpty() ? QStringList{DatabaseService::kDefaultGroupName} : report->groups;
    if (!self) co_return std::nullopt;
    DataHubDialogConfig config;
    config.mode = DataHubMode::importData;
    // The report holds one total for the file and no count per deck, so each row shows that total:
    // with 2 decks and 30 cards both rows say 30.
    for (const QString& name : names) config.groups.append({name, name, report->cards, true});
    config.author = kAuthor;
    config.exportTarget = DataHubExportTarget::packageZip;
    config.showCsvButton = false;
    config.showPackageButton = false;
    config.reportBuilder = [names, cards = report->cards](QStringList) { return ankiReport(names, cards); };
    co_return co_await DataHubDialog::show(this, std::move(config));
}

QCoro::Task<void> GroupManagementPanel::importAnkiFromPath(QString path) {
    QPointer<GroupManagementPanel> self(this);
    loadStats();
    // Reports refresh the card counts as they come, but no progress text is shown for this import.
    beginProgress(false);
    try {
        // Every deck is imported, whatever was ticked in the preview.
        const QString content = co_await offMainThread([path] { return TextService::readUtf8File(path); });
        // Reading is done off the main thread and the panel may go away meanwhile. The conflict
        // dialogs need it as their parent, so in that case nothing is imported.
        if (self) {
            const ImportSummary summary = co_await TextService::importFromAnkiTxt(
                content, ConflictDialog::createCheckCallback(this), progressReporter());
            showImportSummary(AppLocalizations::of(), summary);
            if (self) loadGroups();
        }
    } catch (const std::exception& e) {
        showSnackBar(importErrorText(AppLocalizations::of(), errorText(e)), true);
    }
    // Placed after the try block so that success and failure both end the busy state.
    if (self) resetBusyState();
}
