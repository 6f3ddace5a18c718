#include "widgets/file_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QPointer>
#include <QStandardPaths>
#include <QTreeView>

#include <coroutine>
#include <algorithm>
#include <memory>

#include "utils/navigator_key.h"
#include "widgets/app_theme.h"
#include "widgets/color_alpha.h"
#include "widgets/dialog_host.h"

namespace {

FileDialogs* g_override = nullptr;

// The window the dialogs belong to: the root navigator's, else whatever window is active.
QWidget* mainWindow() {
    if (auto* host = qobject_cast<DialogHost*>(navigatorKey().currentState())) return host->window();
    return QApplication::activeWindow();
}

QStringList nameFilters(const QList<FileFilter>& filters) {
    QStringList out;
    for (const FileFilter& filter : filters) out << filter.nameFilter();
    return out;
}

}  // namespace

void fitQtFileDialog(QFileDialog* dialog) {
    // The desktop's own dialog (through the portal, where one runs) has its own look; these
    // only touch Qt's dialog, used where there is none.
    dialog->setPalette(QApplication::palette());
    QPalette palette = dialog->palette();
    const ColorRoles& roles = AppTheme::current();
    // A disabled "Open" still reads as a word.
    // Fusion shades button fills without their opacity: the disabled fill is given opaque.
    const QColor disabledFill = AppTheme::over(palette.color(QPalette::Disabled, QPalette::Button), roles.surface);
    palette.setColor(QPalette::Disabled, QPalette::Button, disabledFill);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText,
                     AppTheme::readableText(withAlpha(roles.onSurface, 0.6), disabledFill, AppTheme::kLargeContrast));
    dialog->setPalette(palette);
    dialog->resize(std::max(dialog->width(), 880), std::max(dialog->height(), 540));
    // The places list shows its names whole.
    if (auto* sidebar = dialog->findChild<QWidget*>(QStringLiteral("sidebar"))) sidebar->setMinimumWidth(170);
    for (QTreeView* view : dialog->findChildren<QTreeView*>()) {
        // The name column takes the room; size, type and date keep what they need.
        QHeaderView* header = view->header();
        if (header->count() == 0) continue;
        header->setStretchLastSection(false);
        header->setMinimumSectionSize(80);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column) {
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        }
    }
}

namespace {

QCoro::Task<std::optional<QString>> runFileDialog(QFileDialog* dialog) {
    QPointer<QFileDialog> guard(dialog);
    // The control that had the focus gets it back, so that its keys (Ctrl+Enter of the card
    // editor) work on; the window alone would hand it to its first control.
    const QPointer<QWidget> previous = focusInWindow(dialog->parentWidget());
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    fitQtFileDialog(dialog);
    dialog->open();
    const int result = co_await awaitDialogFinished(dialog);
    std::optional<QString> path;
    if (guard && result == QDialog::Accepted && !guard->selectedFiles().isEmpty()) {
        path = guard->selectedFiles().constFirst();
    }
    if (guard) {
        guard->hide();
        guard->deleteLater();
    }
    returnFocus(previous);
    co_return path;
}

}  // namespace

QString FileFilter::nameFilter() const {
    if (extensions.isEmpty()) return label + QStringLiteral(" (*)");
    QStringList patterns;
    for (const QString& extension : extensions) patterns << QStringLiteral("*.") + extension;
    return label + QStringLiteral(" (") + patterns.join(u' ') + u')';
}

FileDialogs& FileDialogs::instance() {
    static QtFileDialogs real;
    return g_override ? *g_override : real;
}

void FileDialogs::setInstanceForTesting(FileDialogs* dialogs) { g_override = dialogs; }

QCoro::Task<std::optional<QString>> QtFileDialogs::openFile(QString title, QList<FileFilter> filters) {
    auto* dialog = new QFileDialog(mainWindow(), title);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilters(nameFilters(filters));
    co_return co_await runFileDialog(dialog);
}

QCoro::Task<std::optional<QString>> QtFileDialogs::saveFile(QString title, QString suggestedName,
                                                            QList<FileFilter> filters) {
    auto* dialog = new QFileDialog(mainWindow(), title);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilters(nameFilters(filters));
    // A name typed without an extension gets the first type's, as readers of the file expect.
    if (!filters.isEmpty() && !filters.constFirst().extensions.isEmpty()) {
        dialog->setDefaultSuffix(filters.constFirst().extensions.constFirst());
    }
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty()) dialog->setDirectory(documents);
    dialog->selectFile(suggestedName);
    co_return co_await runFileDialog(dialog);
}

QCoro::Task<std::optional<QString>> QtFileDialogs::chooseDirectory(QString title, QString startDirectory) {
    auto* dialog = new QFileDialog(mainWindow(), title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    if (!startDirectory.isEmpty()) dialog->setDirectory(startDirectory);
    co_return co_await runFileDialog(dialog);
}

QCoro::Task<int> awaitDialogFinished(QDialog* dialog) {
    struct Awaiter {
        QPointer<QDialog> dialog;
        int result = QDialog::Rejected;

        bool await_ready() const noexcept { return !dialog; }
        void await_suspend(std::coroutine_handle<> handle) {
            // Resumed once, from the next turn of the event loop, whichever comes first.
            auto resumed = std::make_shared<bool>(false);
            auto resume = [this, handle, resumed](int code) {
                if (*resumed) return;
                *resumed = true;
                result = code;
                QMetaObject::invokeMethod(qApp, [handle] { handle.resume(); }, Qt::QueuedConnection);
            };
            QObject::connect(dialog, &QDialog::finished, qApp, [resume](int code) { resume(code); });
            QObject::connect(dialog, &QObject::destroyed, qApp, [resume] { resume(QDialog::Rejected); });
        }
        int await_resume() const noexcept { return result; }
    };
    co_return co_await Awaiter{dialog};
}
