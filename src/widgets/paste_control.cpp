#include "widgets/paste_control.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>

#include "l10n/app_localizations.h"
#include "l10n/group_localization.h"
#include "l10n/localization_scope.h"
#include "models/flash_card.h"
#include "services/clipboard_service.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/media_service.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "widgets/accessible_names.h"
#include "widgets/app_theme.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/popup_menu.h"
#include "widgets/progress_indicator.h"
#include "widgets/rounded_button.h"

namespace {

int runningPastes = 0;

// Counts a paste for as long as its coroutine lives.
struct RunningPaste {
    RunningPaste() { ++runningPastes; }
    ~RunningPaste() { --runningPastes; }
    RunningPaste(const RunningPaste&) = delete;
    RunningPaste& operator=(const RunningPaste&) = delete;
};

// The thin rule between the paste button and the mode arrow, on the control's colour.
class PasteDivider : public QWidget {
public:
    PasteDivider() { setFixedSize(1, FastPasteEditor::kToolbarHeight); }

protected:
    void paintEvent(QPaintEvent*) override {
        const ColorRoles& roles = AppTheme::current();
        QPainter painter(this);
        painter.fillRect(rect(), roles.primary);
        QColor rule = roles.onPrimary;
        rule.setAlphaF(0.3);
        painter.fillRect(QRect(0, (height() - 20) / 2, 1, 20), rule);
    }
};

QString modeIcon(PasteMode mode) {
    // Store-at-once shows the submit button's icon.
    return mode == PasteMode::overwriteAndSave ? QStringLiteral("save") : QStringLiteral("clipboard-paste");
}

// "\r\n" and lone "\r" as "\n".
QString withUnixLineBreaks(QString text) {
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

}  // namespace

PasteControl::PasteControl(FastPasteEditor* editor) : QWidget(editor), m_editor(editor) {
    setObjectName(QStringLiteral("pasteControl"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_pasteButton = new RoundedButton(
        modeIcon(m_pasteMode), 20,
        {&ColorRoles::primary, &ColorRoles::onPrimary, &ColorRoles::primary, &ColorRoles::onSurface},
        {.topLeft = 10, .topRight = 0, .bottomRight = 0, .bottomLeft = 10});
    m_pasteButton->setObjectName(QStringLiteral("pasteButton"));
    m_pasteButton->setFixedSize(36, FastPasteEditor::kToolbarHeight);
    connect(m_pasteButton, &QAbstractButton::clicked, this, [this] { startTask(this, handlePaste()); });
    row->addWidget(m_pasteButton);
    m_progress = new ProgressIndicator(m_pasteButton);
    m_progress->setLook(18, 2, &ColorRoles::onPrimary);
    m_progress->move((36 - 18) / 2, (FastPasteEditor::kToolbarHeight - 18) / 2);
    m_progress->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_progress->hide();
    row->addWidget(new PasteDivider);
    m_modeButton = new RoundedButton(
        QStringLiteral("chevron-down"), 20,
        {&ColorRoles::primary, &ColorRoles::onPrimary, &ColorRoles::primaryContainer, &ColorRoles::onPrimaryContainer},
        {.topLeft = 0, .topRight = 10, .bottomRight = 10, .bottomLeft = 0});
    m_modeButton->setObjectName(QStringLiteral("pasteModeButton"));
    m_modeButton->setFixedSize(28, FastPasteEditor::kToolbarHeight);
    connect(m_modeButton, &QAbstractButton::clicked, this, [this] { openPasteMenu(); });
    row->addWidget(m_modeButton);
    setFixedSize(sizeHint());

    connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, &PasteControl::retranslate);
    retranslate();
    loadPasteMode();
}

PasteControl::~PasteControl() = default;

int PasteControl::pastesRunning() { return runningPastes; }

QString PasteControl::modeName(PasteMode mode) {
    switch (mode) {
        case PasteMode::append:
            return QStringLiteral("append");
        case PasteMode::overwrite:
            return QStringLiteral("overwrite");
        case PasteMode::overwriteAndSave:
            return QStringLiteral("overwriteAndSave");
    }
    return QStringLiteral("overwrite");
}

std::optional<PasteMode> PasteControl::modeFromName(const QString& name) {
    for (PasteMode mode : {PasteMode::append, PasteMode::overwrite, PasteMode::overwriteAndSave}) {
        if (modeName(mode) == name) return mode;
    }
    return std::nullopt;
}

void PasteControl::retranslate() {
    setToolTipAndName(m_modeButton, AppLocalizations::of().pasteOptions());
    updateLook();
}

void PasteControl::updateLook() {
    m_pasteButton->setIconName(m_isPasting ? QString() : modeIcon(m_pasteMode));
    // The button does what its mode says.
    const AppLocalizations l10n = AppLocalizations::of();
    switch (m_pasteMode) {
        case PasteMode::append: setToolTipAndName(m_pasteButton, l10n.appendPaste()); break;
        case PasteMode::overwrite: setToolTipAndName(m_pasteButton, l10n.overwritePaste()); break;
        case PasteMode::overwriteAndSave: setToolTipAndName(m_pasteButton, l10n.overwritePasteAndSave()); break;
    }
    m_progress->setVisible(m_isPasting);
}

void PasteControl::setPasting(bool pasting) {
    if (m_isPasting == pasting) return;
    m_isPasting = pasting;
    updateLook();
    emit pastingChanged(pasting);
}

// --- the mode ----------------------------------------------------------------------------

void PasteControl::loadPasteMode() {
    const std::optional<QString> stored = GlobalConfigService::instance().getValue(kPasteModeKey);
    if (const std::optional<PasteMode> mode = stored ? modeFromName(*stored) : std::nullopt) {
        m_pasteMode = *mode;
        updateLook();
    }
}

void PasteControl::selectPasteMode(PasteMode mode) {
    m_pasteMode = mode;
    updateLook();
    // Not being able to remember the mode does not stop it from being used now.
    startTask(
        this,
        [](QString name) -> QCoro::Task<void> {
            co_await GlobalConfigService::instance().setValue(kPasteModeKey, name);
        }(modeName(mode)),
        nullptr,
        [](const QString& error) { qWarning().noquote() << "[PasteControl] The paste mode was not stored:" << error; });
}

PopupMenu* PasteControl::openPasteMenu() {
    const AppLocalizations l10n = AppLocalizations::of();
    auto* menu = new PopupMenu(this);
    menu->setObjectName(QStringLiteral("pasteMenu"));
    const struct {
        PasteMode mode;
        QString text;
    } rows[] = {{PasteMode::append, l10n.appendPaste()},
                {PasteMode::overwrite, l10n.overwritePaste()},
                {PasteMode::overwriteAndSave, l10n.overwritePasteAndSave()}};
    // Wide enough for the longest text in bold (the current row's weight), within the window.
    QFont bold = menu->font();
    bold.setWeight(QFont::DemiBold);
    int widest = 0;
    for (const auto& row : rows) {
        menu->addRow(modeIcon(row.mode), row.text, int(row.mode), row.mode == m_pasteMode);
        widest = qMax(widest, QFontMetrics(bold).horizontalAdvance(row.text));
    }
    const int width = qMin(widest + 12 + PopupMenu::kIconSize + 6 + 16 + 8, window()->width() - 16);
    connect(menu, &PopupMenu::chosen, this,
            [this](const QVariant& value) { selectPasteMode(static_cast<PasteMode>(value.toInt())); });
    menu->popupBelow(m_modeButton, width);
    return menu;
}

// --- pasting -----------------------------------------------------------------------------

QCoro::Task<void> PasteControl::handlePaste() {
    if (m_isPasting) co_return;
    const RunningPaste running;
    QPointer<PasteControl> self(this);
    const PasteMode mode = m_pasteMode;
    // The look for an image runs a command: the paste counts as running from the click on,
    // so that a second click meanwhile is ignored.
    setPasting(true);
    if (mode != PasteMode::overwriteAndSave) {
        bool image = false;
        try {
            image = co_await ClipboardService::detectClipboardImage();
        } catch (const std::exception& e) {
            qWarning().noquote() << "[PasteControl] Looking for a clipboard image failed:" << errorText(e);
        }
        if (!self) co_return;
        if (image) {
            co_await smartPasteImage();
            co_return;
        }
    }
    co_await pasteText(mode);
}

QCoro::Task<void> PasteControl::pasteImage() {
    if (m_isPasting) co_return;
    const RunningPaste running;
    setPasting(true);
    co_await smartPasteImage();
}

QCoro::Task<void> PasteControl::smartPasteImage() {
    QPointer<PasteControl> self(this);
    MediaService& media = MediaService::instance();
    std::optional<QString> reference;
    try {
        QByteArray bytes = co_await ClipboardService::imageBytes();
        if (!bytes.isEmpty()) reference = co_await media.saveImage(std::move(bytes), QStringLiteral("png"));
    } catch (const std::exception& e) {
        qWarning().noquote() << "[PasteControl] Storing the clipboard image failed:" << errorText(e);
    }
    if (!reference) {
        try {
            std::optional<QByteArray> bytes = co_await ClipboardService::fetchImageViaCommandLine();
            if (bytes) reference = co_await media.saveImage(std::move(*bytes), QStringLiteral("png"));
        } catch (const std::exception& e) {
            qWarning().noquote() << "[PasteControl] Storing the wl-paste image failed:" << errorText(e);
        }
    }
    if (!self) co_return;
    const AppLocalizations l10n = AppLocalizations::of();
    bool failed = false;
    try {
        if (reference) {
            m_editor->insertMarkdown(*reference);
            m_editor->showStatusSnackBar(l10n.mediaSaved());
        } else {
            // Once more, for an image that arrived on the clipboard meanwhile.
            bool inserted = false;
            QByteArray bytes = co_await ClipboardService::imageBytes();
            if (!bytes.isEmpty()) {
                const std::optional<QString> again = co_await media.saveImage(std::move(bytes), QStringLiteral("png"));
                if (again && self) {
                    m_editor->insertMarkdown(*again);
                    inserted = true;
                }
            }
            if (!self) co_return;
            if (inserted) {
                m_editor->showStatusSnackBar(l10n.mediaSaved());
            } else {
                m_editor->showStatusSnackBar(l10n.operationFailed(), true);
            }
        }
    } catch (const std::exception& e) {
        qWarning().noquote() << "[PasteControl] Image paste failed:" << errorText(e);
        failed = true;
    }
    if (!self) co_return;
    if (failed) m_editor->showStatusSnackBar(l10n.pasteFailed(), true);
    setPasting(false);
}

QCoro::Task<void> PasteControl::pasteText(PasteMode mode) {
    QPointer<PasteControl> self(this);
    QString text;
    try {
        text = co_await ClipboardService::prepareClipboardMarkdown();
    } catch (const std::exception& e) {
        qWarning().noquote() << "[PasteControl] Reading the clipboard failed:" << errorText(e);
    }
    if (!self) co_return;
    setPasting(false);
    const AppLocalizations l10n = AppLocalizations::of();
    if (text.isEmpty()) {
        m_editor->showStatusSnackBar(l10n.clipboardEmpty(), true);
        co_return;
    }
    switch (mode) {
        case PasteMode::overwrite:
            applyQuickPasteText(text, true);
            break;
        case PasteMode::append: {
            const QString current = m_editor->text();
            applyQuickPasteText(current.isEmpty() ? text : current + u'\n' + text, false);
            m_editor->showStatusSnackBar(l10n.contentAppended());
            break;
        }
        case PasteMode::overwriteAndSave:
            co_await autoSaveFromClipboard(text);
            break;
    }
}

void PasteControl::applyQuickPasteText(const QString& text, bool isOverwrite, bool notify) {
    m_editor->replaceText(text);
    const auto& onQuickPaste = m_editor->fields().onQuickPaste;
    if (notify && !text.isEmpty() && onQuickPaste) onQuickPaste(text, isOverwrite);
}

QCoro::Task<void> PasteControl::autoSaveFromClipboard(QString text) {
    QPointer<PasteControl> self(this);
    const AppLocalizations l10n = AppLocalizations::of();
    text = withUnixLineBreaks(std::move(text)).trimmed();
    if (text.isEmpty()) {
        m_editor->showStatusSnackBar(l10n.clipboardEmpty(), true);
        co_return;
    }
    applyQuickPasteText(text, false, false);
    // The first line is the front, the rest the back; the editor's split plays no part.
    const qsizetype firstBreak = text.indexOf(u'\n');
    const QString front = firstBreak < 0 ? text : text.left(firstBreak);
    const QString back = firstBreak < 0 ? QString() : text.mid(firstBreak + 1);
    const QString group = m_editor->selectedGroupName();
    std::optional<QString> failure;
    try {
        const QString groupId = co_await DatabaseService::resolveGroupUuid(group);
        co_await DatabaseService::addCard(FlashCard({.front = front, .back = back, .groupId = groupId}));
        co_await DatabaseService::setLastSavedGroup(group);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) co_return;
    if (failure) {
        m_editor->showStatusSnackBar(l10n.errorWithDetails(*failure), true);
    } else {
        m_editor->showStatusSnackBar(l10n.autoSavedToGroup(localizedGroupName(group, l10n)));
    }
}
