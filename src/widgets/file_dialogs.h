#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class QDialog;
class QFileDialog;

// One entry of a file dialog's type list: "Audio" with mp3, wav, ... Extensions are given
// without the dot; none means every file.
struct FileFilter {
    QString label;
    QStringList extensions;

    // "Audio (*.mp3 *.wav)", the form QFileDialog reads.
    QString nameFilter() const;
    bool operator==(const FileFilter&) const = default;
};

// The platform's open-file, save-location and choose-directory dialogs. Screens go through instance(), which
// tests replace, so that no test has to answer a real dialog.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;

    // The chosen file, or nothing when the user cancelled.
    virtual QCoro::Task<std::optional<QString>> openFile(QString title, QList<FileFilter> filters) = 0;
    // The place chosen for a new file, or nothing when the user cancelled. `suggestedName`
    // is the file name offered at first.
    virtual QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName,
                                                         QList<FileFilter> filters) = 0;
    // The chosen directory, or nothing when the user cancelled. Starts in `startDirectory`
    // when it is not empty.
    virtual QCoro::Task<std::optional<QString>> chooseDirectory(QString title, QString startDirectory) = 0;

    // The dialogs in use: the real ones unless a test installed its own.
    static FileDialogs& instance();
    // Installs `dialogs` (not taken); none goes back to the real ones.
    static void setInstanceForTesting(FileDialogs* dialogs);
};

// QFileDialog on the main window, opened with open(), never exec(): the event loop keeps
// running and the caller awaits the answer.
class QtFileDialogs : public FileDialogs {
public:
    QCoro::Task<std::optional<QString>> openFile(QString title, QList<FileFilter> filters) override;
    QCoro::Task<std::optional<QString>> saveFile(QString title, QString suggestedName,
                                                 QList<FileFilter> filters) override;
    QCoro::Task<std::optional<QString>> chooseDirectory(QString title, QString startDirectory) override;
};

// Qt's own file dialog (where the desktop offers none) in the program's palette, with a
// readable disabled button and wide enough columns.
void fitQtFileDialog(QFileDialog* dialog);

// Awaits the end of a dialog opened with open(): its result code (QDialog::Accepted or
// Rejected), or Rejected when the dialog is destroyed first (its window went away).
QCoro::Task<int> awaitDialogFinished(QDialog* dialog);
