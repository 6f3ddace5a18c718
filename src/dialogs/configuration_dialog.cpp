/*
 * Builds the settings page for importing and exporting the configuration as JSON, clearing invalid
 * media and compacting the database. A tapped row goes through run(), which starts a coroutine for
 * its action; slow work is awaited there, and the outcome comes back through setMessage() as a
 * coloured strip above the boxes. The coroutines hold a QPointer to the dialog, because it can be
 * destroyed while they are suspended, and test it before touching members after an await. Message
 * text and error flag are shared state: setMessage() writes them, showMessage() and applyColors()
 * turn them into what is seen.
 */
#include "dialogs/configuration_dialog.h"

#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "exchange/import_export_service.h"
#include "exchange/settings_import.h"
#include "l10n/app_localizations.h"
#include "storage/database_service.h"
#include "storage/media_service.h"
#include "sync/sync_service.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"
#include "widgets/file_dialogs.h"
#include "widgets/progress_indicator.h"
#include "widgets/settings_dialog_frame.h"
#include "widgets/tap_row.h"

namespace {

const FileFilter kJsonFilter{QStringLiteral("JSON"), {QStringLiteral("json")}};

// The file's bytes, at most one past the import's limit: the check refuses a larger file
// without it being read whole.
QByteArray readConfigurationFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileSystemError(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    }
    // On a read error QFile::read can return fewer bytes or none, which looks the same as a short
    // file, so error() is asked before the bytes are trusted to be complete.
    const QByteArray bytes = file.read(SettingsImport::kMaxConfigurationBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        throw FileSystemError(QStringLiteral("Could not read %1: %2").arg(path, file.errorString()));
    }
    return bytes;
}

}  // namespace

// Builds the boxes first, then the message strip, and colours everything at the end. The widgets
// are created without colours or icon pixmaps; applyColors() supplies both, so it has to run after
// the boxes, rows and strip exist.
ConfigurationDialog::ConfigurationDialog(std::function<void(QVariantMap)> onImported, QWidget* parent)
    : QWidget(parent), m_onImported(std::move(onImported)) {
    setObjectName(QStringLiteral("configurationDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget;
    page->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(16);
    struct RowText {
        Action action;
        QString icon;
        QString title;
    };
    // Adds one titled box with a row per entry and registers the frame, heading and rows in the
    // member lists that applyColors() walks. A box built without this helper would stay
    // uncoloured.
    auto box = [&](const QString& title, std::initializer_list<RowText> rows) {
        auto* frame = new QWidget;
        frame->setObjectName(QStringLiteral("configurationBox"));
        frame->setAttribute(Qt::WA_StyledBackground);
        auto* lines = new QVBoxLayout(frame);
        lines->setContentsMargins(8, 12, 8, 8);
        lines->setSpacing(2);
        auto* heading = new QLabel(title);
        heading->setTextFormat(Qt::PlainText);
        heading->setContentsMargins(8, 0, 8, 4);
        QFont font = heading->font();
        font.setWeight(QFont::DemiBold);
        heading->setFont(font);
        m_boxTitles.append(heading);
        lines->addWidget(heading);
        for (const RowText& text : rows) {
            // The action is copied into the handler because `text` belongs to the initializer
            // list, which is gone by the time the row is tapped.
            auto* row = new TapRow([this, action = text.action] { run(action); });
            row->setObjectName(QStringLiteral("configurationRow%1").arg(int(text.action)));
            row->setRadius(8);
            row->setAccessibleName(text.title);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(8, 10, 8, 10);
            line->setSpacing(12);
            auto* icon = new QLabel;
            icon->setObjectName(QStringLiteral("icon"));
            icon->setFixedSize(22, 22);
            // The icon name is kept as a property on the label, so the pixmap can be drawn again
            // in a new colour whenever the theme changes.
            icon->setProperty("iconName", text.icon);
            line->addWidget(icon);
            auto* label = new QLabel(text.title);
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            line->addWidget(label, 1);
            m_rows[text.action] = row;
            lines->addWidget(row);
        }
        m_boxes.append(frame);
        column->addWidget(frame);
    };
    box(l10n.configuration(),
        {{importConfiguration, QStringLiteral("folder-input"), l10n.importConfiguration()},
         {exportConfiguration, QStringLiteral("share-2"), l10n.exportConfiguration()}});
    box(l10n.dataCleanup(), {{cleanInvalidMedia, QStringLiteral("sparkles"), l10n.cleanInvalidMedia()},
                             {optimizeDatabase, QStringLiteral("gauge"), l10n.optimizeDatabase()}});
    // The stretch takes up spare height, so the boxes stay at the top instead of spreading out.
    column->addStretch(1);
    auto* scroll = new FittingScrollArea;
    scroll->setWidget(page);
    // Repeated on purpose: QScrollArea::setWidget switches autoFillBackground on for the widget it
    // takes, which would paint over the dialog's own background.
    page->setAutoFillBackground(false);
    outer->addWidget(scroll);

    m_strip = new QWidget(this);
    m_strip->setObjectName(QStringLiteral("configurationMessage"));
    m_strip->setAttribute(Qt::WA_StyledBackground);
    auto* stripLine = new QHBoxLayout(m_strip);
    stripLine->setContentsMargins(12, 8, 12, 8);
    stripLine->setSpacing(8);
    m_stripIcon = new QLabel;
    m_stripIcon->setFixedSize(18, 18);
    stripLine->addWidget(m_stripIcon, 0, Qt::AlignVCenter);
    m_stripText = new QLabel;
    m_stripText->setObjectName(QStringLiteral("configurationMessageText"));
    // Messages can contain paths and error texts. As plain text, characters such as < appear
    // literally and the line breaks between import notes are kept.
    m_stripText->setTextFormat(Qt::PlainText);
    m_stripText->setWordWrap(true);
    stripLine->addWidget(m_stripText, 1);
    m_strip->hide();
    // Above the boxes, pushing them down while it shows: it never covers the first heading.
    outer->insertWidget(0, m_strip);
    applyColors();
}

// Formats the time in the local time zone, with fixed-width fields from year to second, so names
// sort by time. 5 March 2024, 09:07:02 gives quibbet_config_20240305_090702.json.
QString ConfigurationDialog::configurationFileName(qint64 ms) {
    return QStringLiteral("quibbet_config_") +
           QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyyMMdd_HHmmss")) +
           QStringLiteral(".json");
}

// Converts bytes to mebibytes rounded to two decimals: 1572864 bytes give 1.5, 1000000 bytes give
// 0.95, and 5000 bytes round down to 0.
QString ConfigurationDialog::cleanupText(qint64 freedBytes) {
    const double mebibytes = std::round(double(freedBytes) / 1048576.0 * 100.0) / 100.0;
    return AppLocalizations::of().cleanInvalidMediaDone(mebibytes);
}

void ConfigurationDialog::run(Action action) {
    // Every row takes taps at all times, also while an action runs.
    switch (action) {
        case importConfiguration:
            startTask(this, importConfigurationFile());
            break;
        case exportConfiguration:
            startTask(this, exportConfigurationFile());
            break;
        case cleanInvalidMedia:
            startTask(this, cleanMedia());
            break;
        case optimizeDatabase:
            startTask(this, shrinkDatabase());
            break;
        // Marks the end of the enum and has no row; the case is listed so the switch covers it.
        case actionCount:
            break;
    }
}

QCoro::Task<void> ConfigurationDialog::importConfigurationFile() {
    QPointer<ConfigurationDialog> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    // Copied into the coroutine frame before the first await, so the opener is still told about
    // imported settings when the dialog was closed in the meantime.
    std::function<void(QVariantMap)> onImported = m_onImported;
    try {
        const std::optional<QString> path =
            co_await FileDialogs::instance().openFile(l10n.importConfiguration(), {kJsonFilter});
        // Without a chosen path the import ends quietly: no message is shown and actionFinished is
        // not emitted.
        if (!path) co_return;
        // Checked whole before anything is stored: a bad file changes no setting.
        SettingsImport::Configuration read = co_await offMainThread(
            [path = *path] { return SettingsImport::readConfiguration(readConfigurationFile(path)); });
        QVariantMap imported;
        // The map for the callback has to be filled before the next statement moves the entries
        // away.
        for (const auto& [key, value] : read.entries) imported.insert(key, value);
        co_await DatabaseService::importSettings(std::move(read.entries));
        if (onImported) onImported(imported);
        // Values left as they were are named under the result, so none is dropped unseen.
        QString message = l10n.configurationImported();
        for (const QString& note : std::as_const(read.notes)) message += u'\n' + note;
        if (self) self->setMessage(message, false);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[Configuration] import failed:" << errorText(e);
        if (self) self->setMessage(l10n.importFailed(errorText(e)), true);
    }
}

QCoro::Task<void> ConfigurationDialog::exportConfigurationFile() {
    QPointer<ConfigurationDialog> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    try {
        QJsonObject object;
        for (const auto& [key, value] : DatabaseService::exportSettingsInOrder()) {
            object.insert(key, QJsonValue::fromVariant(value));
        }
        const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
        const QString name = configurationFileName(Clock::nowMs());
        // Removed with this frame, once the copy was saved or the save given up.
        QTemporaryDir directory(QDir::tempPath() + QStringLiteral("/quibbet_configXXXXXX"));
        if (!directory.isValid()) {
            throw FileSystemError(QStringLiteral("Could not create a temporary directory: ") +
                                  directory.errorString());
        }
        // The file inside the temporary directory already bears the final name, the same one that
        // is suggested for saving.
        const QString file = directory.filePath(name);
        co_await offMainThread([file, json] {
            QFile out(file);
            // A short write counts as a failure too, and the explicit flush brings out errors of
            // buffered data, such as a full disk, here, where they can still be thrown; the
            // destructor would swallow them.
            if (!out.open(QIODevice::WriteOnly) || out.write(json) != json.size() || !out.flush()) {
                throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(file, out.errorString()));
            }
            return true;
        });
        // The outcome arrives through the two callbacks, the first for an error and the second for
        // the saved path. Awaiting the delivery also keeps the temporary directory, and the file
        // in it, alive until it is done.
        co_await ImportExportService::deliverFile(
            [self, l10n](const QString& error) {
                if (self) self->setMessage(l10n.exportFailed(error), true);
            },
            [self, l10n](const QString& path) {
                if (self) self->setMessage(l10n.exportedToPath(path), false);
            },
            file, l10n.configurationExported(), name, kJsonFilter.extensions,
            [title = l10n.exportConfiguration()](QString suggested, QStringList) {
                return FileDialogs::instance().saveFile(title, suggested, {kJsonFilter});
            });
    } catch (const std::exception& e) {
        qWarning().noquote() << "[Configuration] export failed:" << errorText(e);
        if (self) self->setMessage(l10n.exportFailed(errorText(e)), true);
    }
}

QCoro::Task<void> ConfigurationDialog::cleanMedia() {
    QPointer<ConfigurationDialog> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    // Kept apart from syncs, imports and restores, which add files the sweep would not know.
    TaskLock lock = SyncService::instance().tryAcquireLock(TaskLockState::wiping);
    // The lock is tried, not waited for: if it is taken, the user is told to wait and nothing is
    // deleted. No await has happened yet, so members can be used directly here.
    if (!lock) {
        setMessage(l10n.subSyncingWait(), true);
        co_return;
    }
    try {
        const qint64 freed = co_await MediaService::instance().deleteInvalidMediaHolding(lock);
        // Released before the message is set, because setMessage() emits actionFinished and a
        // listener may want the lock straight away. The failure path keeps the same order.
        lock.release();
        if (self) self->setMessage(cleanupText(freed), false);
    } catch (const std::exception& e) {
        lock.release();
        qWarning().noquote() << "[Configuration] media clean-up failed:" << errorText(e);
        if (self) self->setMessage(l10n.importFailed(errorText(e)), true);
    }
}

QCoro::Task<void> ConfigurationDialog::shrinkDatabase() {
    QPointer<ConfigurationDialog> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    auto* spinnerBox = new QWidget;
    spinnerBox->setObjectName(QStringLiteral("configurationSpinner"));
    auto* centre = new QVBoxLayout(spinnerBox);
    centre->setContentsMargins(24, 24, 24, 24);
    auto* spinner = new ProgressIndicator;
    spinner->setLook(40, 4, &ColorRoles::primary);
    centre->addWidget(spinner, 0, Qt::AlignCenter);
    m_spinner = spinnerBox;
    DialogOptions options;
    // Neither a click outside nor Escape closes the spinner; it stays until the maintenance has
    // ended and the code below closes it.
    options.dismissible = false;
    options.escapeCloses = false;
    options.maxWidth = 96;
    options.radius = 16;
    if (DialogHost* host = DialogHost::forWidget(this))
        host->open(spinnerBox, options, [](std::optional<QVariant>) {});
    // The error is carried out of the catch block so that success and failure share the same
    // ending: close the spinner, then show the message.
    std::optional<QString> failure;
    try {
        co_await DatabaseService::performDatabaseMaintenance();
    } catch (const std::exception& e) {
        failure = errorText(e);
        qWarning().noquote() << "[Configuration] database shrink failed:" << *failure;
    }
    if (!self) co_return;
    if (self->m_spinner) DialogHost::close(self->m_spinner);
    self->m_spinner = nullptr;
    self->setMessage(failure ? l10n.importFailed(*failure) : l10n.databaseMaintenanceDone(), bool(failure));
}

// The common end of the actions. The text and flag are stored before showMessage() reads them, and
// the signal comes last, so listeners find the strip already up to date.
void ConfigurationDialog::setMessage(const QString& text, bool isError) {
    m_message = text;
    m_isError = isError;
    showMessage();
    // Each message's timer clears whatever message shows when it fires.
    Timers::singleShot(kMessageMs, this, [this] {
        m_message.reset();
        showMessage();
    });
    emit actionFinished();
}

void ConfigurationDialog::showMessage() {
    if (!m_message) {
        // A hidden widget takes no room in the layout, so the boxes move back up.
        m_strip->hide();
        return;
    }
    m_stripText->setText(*m_message);
    // Coloured before it is shown, as the previous message may have been of the other kind.
    applyColors();
    m_strip->show();
}

void ConfigurationDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Style sheets and pixmaps hold fixed colours and do not follow the palette by themselves, so
    // they are made anew when it changes.
    if (event->type() == QEvent::PaletteChange) applyColors();
}

void ConfigurationDialog::applyColors() {
    const ColorRoles& roles = AppTheme::current();
    const qreal dpr = devicePixelRatioF();
    for (QWidget* frame : m_boxes) {
        // The selector names the box, so its background and rounded corners are not passed on to
        // the labels and rows inside.
        frame->setStyleSheet(QStringLiteral("#configurationBox { background: %1; border-radius: 12px; }")
                                 .arg(roles.surfaceContainerLow.name()));
    }
    for (QLabel* title : m_boxTitles)
        title->setStyleSheet(QStringLiteral("color: %1;").arg(roles.primary.name()));
    for (TapRow* row : m_rows) {
        // An action without a row leaves its slot null.
        if (!row) continue;
        // Finds the label by the object name given in the constructor. The result is used without
        // a null check, so a row must keep a label called "icon".
        auto* icon = row->findChild<QLabel*>(QStringLiteral("icon"));
        icon->setPixmap(AppIcons::pixmap(icon->property("iconName").toString(), roles.primary, 22, dpr));
    }
    // Red for errors and green for success, both fixed: the white text and icon have to stay
    // readable in whatever theme is active.
    const QColor fill = m_isError ? QColor(0xD3, 0x2F, 0x2F) : QColor(0x2E, 0x7D, 0x32);
    m_strip->setStyleSheet(
        QStringLiteral("#configurationMessage { background: %1; } QLabel { color: white; }")
            .arg(fill.name()));
    m_stripIcon->setPixmap(
        AppIcons::pixmap(m_isError ? AppIcons::error : AppIcons::success, Qt::white, 18, dpr));
}

// The builder keeps its own copy of the callback and hands it to the dialog, so it does not depend
// on the caller's variables.
void showConfigurationDialog(QWidget* context, std::function<void(QVariantMap)> onImported) {
    showCenteredDialog(context, [onImported](QWidget* dialogContext, const DialogRebuild&) {
        return buildDialogFrame(new ConfigurationDialog(onImported), dialogContext,
                                AppLocalizations::of().configuration());
    });
}
