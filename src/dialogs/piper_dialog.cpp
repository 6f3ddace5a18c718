/*
 * Lets the user edit a speech command path and a model directory, checks both on saving, stores
 * them as settings and passes them to the speech service. The constructor builds the lasting
 * widgets; rebuild() then replaces the model row and shows or hides the message strips from
 * m_error and m_success. The button actions are static coroutines holding a QPointer to the
 * dialog, which can be destroyed while they wait, so they test it before touching the dialog
 * again. Model names are read off the main thread, and a result that arrives after a newer listing
 * has started is dropped.
 */
#include "dialogs/piper_dialog.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "dialogs/fsrs_settings_dialog.h"
#include "l10n/app_localizations.h"
#include "l10n/count_text.h"
#include "services/tts_service.h"
#include "storage/database_service.h"
#include "utils/command_runner.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/dialog_button.h"
#include "widgets/dialog_host.h"
#include "widgets/file_dialogs.h"
#include "widgets/settings_dialog_frame.h"

namespace {

QLabel* heading(const QString& text) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(14);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

QLineEdit* pathField(const QString& text, const QString& hint, const QString& name) {
    auto* field = new QLineEdit(text);
    field->setObjectName(name);
    field->setPlaceholderText(hint);
    field->setClearButtonEnabled(false);
    return field;
}

// Gives the saved callback no value for an empty directory; an empty command goes to it as an
// empty string.
std::optional<QString> noneWhenEmpty(const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// The check's error output as the message: a program may write pages of it.
constexpr int kMaxErrorChars = 400;
// The limit counts UTF-16 units after trimming: 400 pass unchanged, while 401 become the first
// 400, trimmed again, plus the ellipsis. Blank output gives an empty string, which save() takes as
// the sign to show its own message.
QString checkErrorText(const QByteArray& errorOutput) {
    const QString text = QString::fromUtf8(errorOutput).trimmed();
    if (text.size() <= kMaxErrorChars) return text;
    return text.left(kMaxErrorChars).trimmed() + QStringLiteral("…");
}

// An empty path goes to the settings as an invalid QVariant, not as an empty string.
QVariant settingValue(const QString& text) { return text.isEmpty() ? QVariant() : QVariant(text); }

// The two path settings, then the speech service's copy of them.
QCoro::Task<void> storePaths(QString command, QString directory) {
    // The paths are taken by value because the coroutine still needs them after these waits.
    co_await DatabaseService::setSetting(QStringLiteral("piperCommandPath"), settingValue(command));
    co_await DatabaseService::setSetting(QStringLiteral("piperModelDir"), settingValue(directory));
    // Reached only when both writes went through; an exception from either one skips this and goes
    // to the caller's catch.
    TTSService::setPiperConfig(command, directory);
}

}  // namespace

PiperDialog::PiperDialog(std::optional<QString> commandPath, std::optional<QString> modelDir, Saved onSaved,
                         QWidget* parent)
    : QWidget(parent), m_onSaved(std::move(onSaved)) {
    setObjectName(QStringLiteral("piperDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new FittingScrollArea(this);
    m_scroll = scroll;
    outer->addWidget(scroll);

    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);

    column->addWidget(heading(l10n.piperCommandPath()));
    auto* commandRow = new QHBoxLayout;
    commandRow->setSpacing(8);
    m_command = pathField(commandPath.value_or(QString()), l10n.piperCommandHint(), QStringLiteral("piperCommand"));
    m_command->setAccessibleName(l10n.piperCommandPath());
    commandRow->addWidget(m_command, 1);
    m_browseCommand = dialogButton(l10n.browse(), false);
    m_browseCommand->setObjectName(QStringLiteral("browseCommand"));
    commandRow->addWidget(m_browseCommand);
    column->addLayout(commandRow);
    column->addSpacing(12);

    column->addWidget(heading(l10n.piperModelDir()));
    auto* directoryRow = new QHBoxLayout;
    directoryRow->setSpacing(8);
    m_directory = pathField(modelDir.value_or(QString()), l10n.piperModelDirHint(), QStringLiteral("piperModelDir"));
    m_directory->setAccessibleName(l10n.piperModelDir());
    directoryRow->addWidget(m_directory, 1);
    m_browseDirectory = dialogButton(l10n.browse(), false);
    m_browseDirectory->setObjectName(QStringLiteral("browseDirectory"));
    directoryRow->addWidget(m_browseDirectory);
    column->addLayout(directoryRow);

    // Stays empty here and holds the place between the directory row and the buttons, where
    // rebuild() puts the model row.
    m_modelPanel = new QVBoxLayout;
    m_modelPanel->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_modelPanel);

    column->addSpacing(8);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_cancel = dialogButton(l10n.cancel(), false);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    buttons->addWidget(m_cancel);
    m_save = dialogButton(l10n.save(), true);
    m_save->setObjectName(QStringLiteral("save"));
    buttons->addWidget(m_save);
    column->addLayout(buttons);
    scroll->setWidget(page);

    // The messages sit above the page, the error over the success, and push it down while they
    // show: they never cover its first heading.
    auto* strips = new QVBoxLayout;
    strips->setContentsMargins(12, 8, 12, 0);
    strips->setSpacing(4);
    m_errorStrip = new FSRSMessageStrip(this);
    m_errorStrip->setObjectName(QStringLiteral("piperError"));
    m_successStrip = new FSRSMessageStrip(this);
    m_successStrip->setObjectName(QStringLiteral("piperSuccess"));
    strips->addWidget(m_errorStrip);
    strips->addWidget(m_successStrip);
    m_strips = strips;
    // The scroll area is already in the layout, so index 0 puts the strips above it.
    outer->insertLayout(0, strips);

    // Each coroutine takes this pointer by value, so its own copy lives in the coroutine frame and
    // reads as null once the dialog is gone.
    QPointer<PiperDialog> self(this);
    connect(m_browseCommand, &QPushButton::clicked, this, [this, self] { startTask(this, browseCommand(self)); });
    connect(m_browseDirectory, &QPushButton::clicked, this, [this, self] { startTask(this, browseDirectory(self)); });
    connect(m_save, &QPushButton::clicked, this, [this, self] { startTask(this, save(self)); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { DialogHost::close(this); });
    // Has to come last: it reads the directory field and uses the panel, the strips and the scroll
    // area made above.
    rebuild();
}

// An exception is logged and ends as an empty list, so save() refuses a failed listing with the
// same message as a directory without models.
QCoro::Task<QStringList> PiperDialog::listPiperModels(QString directory) {
    try {
        co_return co_await offMainThread([directory] {
            QStringList names;
            for (const QString& path : TTSService::piperModelsIn(directory)) {
                // Keeps what follows the last slash: "/v/amy.onnx" gives "amy.onnx". Without a
                // slash, lastIndexOf() returns -1 and mid(0) keeps the whole text.
                names.append(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
            }
            // Capitals therefore come before small letters: "Zoe.onnx" sorts ahead of "amy.onnx",
            // whatever the locale.
            std::sort(names.begin(), names.end());  // QString compares code units
            return names;
        });
    } catch (const std::exception& e) {
        qWarning().noquote() << "[PiperDialog] listing the models failed:" << errorText(e);
    }
    co_return QStringList();
}

// The exception stops here, so rescan() carries on with an empty list and reports a count of zero.
QCoro::Task<QList<TtsVoice>> PiperDialog::loadTtsVoices() {
    try {
        co_return co_await TTSService::getAvailableVoices();
    } catch (const std::exception& e) {
        qWarning().noquote() << "[PiperDialog] voice scan failed:" << errorText(e);
    }
    co_return QList<TtsVoice>();
}

// Runs at construction, after a browse and whenever a message appears or expires. Each run with a
// directory in the field also starts a new listing, so the names are read from disk again.
void PiperDialog::rebuild() {
    // The model row follows the directory field as it is now; typing alone does not rebuild.
    if (m_modelRow) {
        // Hidden at once because deleteLater() waits for the event loop, and the old row would
        // show beside the new one until then. Deletion is deferred since the rescan button inside
        // this row can be what led here.
        m_modelRow->hide();
        m_modelRow->deleteLater();
    }
    // The list and the rescan button are children of the old row and go with it, so their pointers
    // are cleared too; they stay null when the directory is empty.
    m_modelRow = nullptr;
    m_modelList = nullptr;
    m_rescan = nullptr;
    m_shownModels.clear();
    const QString directory = m_directory->text().trimmed();
    if (!directory.isEmpty()) {
        m_modelRow = new QWidget;
        auto* row = new QHBoxLayout(m_modelRow);
        row->setContentsMargins(0, 4, 0, 0);
        row->setSpacing(8);
        m_modelList = buildPiperModelList(directory);
        row->addWidget(m_modelList, 1);
        m_rescan = dialogButton(AppLocalizations::of().rescan(), false);
        m_rescan->setObjectName(QStringLiteral("rescan"));
        QPointer<PiperDialog> self(this);
        connect(m_rescan, &QPushButton::clicked, this, [this, self] { startTask(this, rescan(self)); });
        row->addWidget(m_rescan, 0, Qt::AlignTop);
        m_modelPanel->addWidget(m_modelRow);
    }

    m_errorStrip->setVisible(bool(m_error));
    if (m_error) m_errorStrip->setMessage(*m_error, true);
    m_successStrip->setVisible(bool(m_success));
    if (m_success) m_successStrip->setMessage(*m_success, false);
    // No gap above the page while no message shows.
    m_strips->setContentsMargins(12, m_error || m_success ? 8 : 0, 12, 0);
    refit();
}

void PiperDialog::refit() {
    // The dialog follows the content's new height once the page has laid itself out.
    QPointer<QScrollArea> scroll(m_scroll);
    // Queued so that the caller's changes are finished before the page is measured. The scroll
    // area is also the context object, so Qt drops the call if it is destroyed first.
    QMetaObject::invokeMethod(
        m_scroll,
        [scroll] {
            if (!scroll || !scroll->widget()) return;
            scroll->widget()->adjustSize();
            scroll->updateGeometry();
        },
        Qt::QueuedConnection);
}

// Returns at once with a box showing the line for no models; the names replace it when the listing
// ends.
QWidget* PiperDialog::buildPiperModelList(const QString& directory) {
    const ColorRoles& roles = AppTheme::current();
    auto* box = new QScrollArea;
    box->setObjectName(QStringLiteral("piperModels"));
    box->setWidgetResizable(true);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setMaximumHeight(kModelListMaxHeight);
    // The selector names this one box, because a bare border rule would also apply to the widgets
    // inside it.
    box->setStyleSheet(QStringLiteral("QScrollArea#piperModels { border: 1px solid %1; border-radius: 8px; }")
                           .arg(roles.outlineVariant.name()));
    box->viewport()->setAutoFillBackground(false);
    showModels(box, {});
    const int listing = ++m_listing;
    QPointer<PiperDialog> self(this);
    QPointer<QWidget> target(box);
    listPiperModels(directory).then([self, target, listing](const QStringList& names) {
        // The dialog may be closed, the box replaced, or a newer listing started by now. If
        // listing 1 finishes after listing 2 began, 1 differs from m_listing and its names are
        // dropped.
        if (!self || !target || listing != self->m_listing) return;
        self->showModels(target, names);
        // Set before the signal, so that a receiver calling shownModels() gets the new names.
        self->m_shownModels = names;
        emit self->modelsShown();
    });
    return box;
}

// The cast relies on the caller passing the QScrollArea made by buildPiperModelList(), which is
// kept elsewhere as a plain QWidget.
void PiperDialog::showModels(QWidget* boxWidget, const QStringList& names) {
    auto* box = static_cast<QScrollArea*>(boxWidget);
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(10, 8, 10, 8);
    column->setSpacing(2);
    if (names.isEmpty()) {
        auto* none = new QLabel;
        none->setTextFormat(Qt::PlainText);
        none->setText(AppLocalizations::of().ttsNoOnnxFound());
        none->setObjectName(QStringLiteral("noModels"));
        AppTheme::setTextColor(none, AppTheme::current().onSurfaceVariant);
        column->addWidget(none);
    }
    for (const QString& name : names) {
        auto* line = new AutoTooltipText(name, 1);
        line->setObjectName(QStringLiteral("model"));
        column->addWidget(line);
    }
    column->addStretch(1);
    // setWidget() would delete the previous content immediately; taking it out first allows a
    // deferred deletion.
    if (QWidget* old = box->takeWidget()) old->deleteLater();
    box->setWidget(inner);
    // The box grows with its content up to the maximum, with 2 pixels added for the border's top
    // and bottom: a hint of 60 gives 62, a hint of 200 gives 120.
    box->setMinimumHeight(std::min(kModelListMaxHeight, inner->sizeHint().height() + 2));
    refit();
}

// Errors and successes have separate texts and timers, so setting one leaves the other showing
// until its own time is up. Deleting the old timer matters when messages follow closely: one set 2
// s after another would otherwise vanish after 1 s.
void PiperDialog::setMessage(bool isError, const QString& text) {
    std::optional<QString>& message = isError ? m_error : m_success;
    QPointer<QObject>& timer = isError ? m_errorTimer : m_successTimer;
    message = text;
    // A new message gets its own three seconds; the timer dies with the dialog.
    delete timer;
    // The lambda captures the flag and picks the member again, as it runs long after this call has
    // returned.
    timer = Timers::singleShot(kMessageMs, this, [this, isError] {
        (isError ? m_error : m_success).reset();
        rebuild();
    });
    rebuild();
}

QCoro::Task<void> PiperDialog::browseCommand(QPointer<PiperDialog> self) {
    if (!self) co_return;
    const std::optional<QString> path =
        co_await FileDialogs::instance().openFile(AppLocalizations::of().piperCommandPath(), {});
    // Without a chosen path the field keeps its text.
    if (!self || !path || path->isEmpty()) co_return;
    self->m_command->setText(*path);
    // The command is not part of the model row, but this also picks up a directory typed since the
    // last rebuild.
    self->rebuild();
}

QCoro::Task<void> PiperDialog::browseDirectory(QPointer<PiperDialog> self) {
    if (!self) co_return;
    const QString start = self->m_directory->text().trimmed();
    const std::optional<QString> path =
        co_await FileDialogs::instance().chooseDirectory(AppLocalizations::of().piperModelDir(), start);
    if (!self || !path || path->isEmpty()) co_return;
    // Changes the field alone; the path is stored by a later save or rescan.
    self->m_directory->setText(*path);
    self->rebuild();
}

// Checks the command, then the directory, then stores, reports and closes; a refusal leaves the
// dialog open with nothing stored. Two empty fields pass and clear both settings, and a directory
// without a command needs only to contain models.
QCoro::Task<void> PiperDialog::save(QPointer<PiperDialog> self) {
    if (!self) co_return;
    const AppLocalizations l10n = AppLocalizations::of();
    const QString command = self->m_command->text().trimmed();
    const QString directory = self->m_directory->text().trimmed();
    // Capturing by reference works because self is a coroutine parameter and lives in the frame as
    // long as this lambda does.
    const auto refuse = [&self](const QString& message) {
        if (!self) return;
        self->setMessage(true, message);
        emit self->actionEnded();
    };

    if (!command.isEmpty()) {
        // Run directly, never through a shell; a command that hangs is killed and refused.
        CommandOptions options;
        options.timeout = TTSService::probeTimeout;
        const CommandResult result = co_await runCommand(command, {QStringLiteral("--version")}, options);
        if (!self) co_return;
        if (result.status == CommandResult::Status::NotStarted || result.status == CommandResult::Status::TimedOut) {
            refuse(l10n.piperNotFound());
            co_return;
        }
        // Exit status alone is not enough: a command that succeeds but prints nothing to its
        // standard output is refused as well. Its error output is shown if there is any.
        if (!result.succeeded() || QString::fromUtf8(result.output).trimmed().isEmpty()) {
            const QString errorOutput = checkErrorText(result.errorOutput);
            refuse(errorOutput.isEmpty() ? l10n.piperNotFound() : errorOutput);
            co_return;
        }
        // A command needs a model directory beside it, whereas a directory may be saved alone.
        if (directory.isEmpty()) {
            refuse(l10n.ttsNoOnnxFound());
            co_return;
        }
    }
    if (!directory.isEmpty()) {
        // Reads the directory afresh instead of using m_shownModels, which may belong to an older
        // text because typing does not rebuild the list.
        const QStringList models = co_await listPiperModels(directory);
        if (!self) co_return;
        if (models.isEmpty()) {
            refuse(l10n.ttsNoOnnxFound());
            co_return;
        }
    }
    try {
        co_await storePaths(command, directory);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[PiperDialog] storing the paths failed:" << errorText(e);
        refuse(errorText(e));
        co_return;
    }
    if (!self) co_return;
    if (self->m_onSaved) self->m_onSaved(command, noneWhenEmpty(directory));
    // The callback is the caller's code and may have destroyed the dialog.
    if (!self) co_return;
    // Sent before closing, while the dialog still exists to send it.
    emit self->actionEnded();
    DialogHost::close(self);
}

// Stores the fields without save()'s checks and without calling m_onSaved, then leaves the dialog
// open. The storing comes first so that the speech service has the new paths before it is asked
// for its voices.
QCoro::Task<void> PiperDialog::rescan(QPointer<PiperDialog> self) {
    if (!self) co_return;
    const QString command = self->m_command->text().trimmed();
    const QString directory = self->m_directory->text().trimmed();
    try {
        co_await storePaths(command, directory);
    } catch (const std::exception& e) {
        qWarning().noquote() << "[PiperDialog] storing the paths failed:" << errorText(e);
        if (self) {
            self->setMessage(true, errorText(e));
            emit self->actionEnded();
        }
        co_return;
    }
    const QList<TtsVoice> voices = co_await loadTtsVoices();
    // One test after both waits is enough, since loadTtsVoices() is static and does not touch the
    // dialog.
    if (!self) co_return;
    self->setMessage(false, countText(AppLocalizations::of(), L10nKey::piperScanResult, voices.size()));
    emit self->actionEnded();
}

void showPiperDialog(QWidget* context, std::optional<QString> commandPath, std::optional<QString> modelDir,
                     PiperDialog::Saved onSaved) {
    // Captures copies because this function does not wait for the dialog, and copies them again
    // into each PiperDialog, so the builder can run more than once.
    showCenteredDialog(context, [=](QWidget* dialogContext, const DialogRebuild&) {
        return buildDialogFrame(new PiperDialog(commandPath, modelDir, onSaved), dialogContext,
                                AppLocalizations::of().piperSettings());
    });
}
