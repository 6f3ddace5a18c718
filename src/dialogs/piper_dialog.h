#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

#include "models/tts_voice.h"

class FSRSMessageStrip;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// The content of the Piper dialog: the command and the model directory, checked before
// they are stored, and a rescan of the voices.
class PiperDialog : public QWidget {
    Q_OBJECT
public:
    // The saved command (possibly empty) and the model directory (none when empty).
    using Saved = std::function<void(const QString& command, const std::optional<QString>& modelDir)>;
    static constexpr qint64 kMessageMs = 3000;
    static constexpr int kModelListMaxHeight = 120;

    PiperDialog(std::optional<QString> commandPath, std::optional<QString> modelDir, Saved onSaved,
                QWidget* parent = nullptr);

    // The file names of the models (".onnx" in any case) directly inside `directory`, links
    // followed, sorted by code unit; empty for a missing directory or a failed listing.
    static QCoro::Task<QStringList> listPiperModels(QString directory);
    // The voices of the speech service; empty when its scan fails.
    static QCoro::Task<QList<TtsVoice>> loadTtsVoices();

    QLineEdit* commandField() const { return m_command; }
    QLineEdit* directoryField() const { return m_directory; }
    QPushButton* commandBrowseButton() const { return m_browseCommand; }
    QPushButton* directoryBrowseButton() const { return m_browseDirectory; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }
    // None while the directory field was empty at the last rebuild.
    QPushButton* rescanButton() const { return m_rescan; }
    // The names the model list shows now; empty while it reads or found nothing.
    QStringList shownModels() const { return m_shownModels; }
    // The box of the model list, none while the directory field was empty at the last rebuild.
    QWidget* modelList() const { return m_modelList; }
    std::optional<QString> successMessage() const { return m_success; }
    std::optional<QString> errorMessage() const { return m_error; }
    FSRSMessageStrip* successStrip() const { return m_successStrip; }
    FSRSMessageStrip* errorStrip() const { return m_errorStrip; }

signals:
    // The model list shows the result of its listing.
    void modelsShown();
    // A save or rescan ended (stored, refused, or the dialog closed on success).
    void actionEnded();

private:
    void rebuild();
    QWidget* buildPiperModelList(const QString& directory);
    void showModels(QWidget* box, const QStringList& names);
    void setMessage(bool isError, const QString& text);
    void refit();
    static QCoro::Task<void> browseCommand(QPointer<PiperDialog> self);
    static QCoro::Task<void> browseDirectory(QPointer<PiperDialog> self);
    static QCoro::Task<void> save(QPointer<PiperDialog> self);
    static QCoro::Task<void> rescan(QPointer<PiperDialog> self);

    Saved m_onSaved;
    std::optional<QString> m_success;
    std::optional<QString> m_error;
    QPointer<QObject> m_successTimer;
    QPointer<QObject> m_errorTimer;
    QStringList m_shownModels;
    int m_listing = 0;  // numbers the model list's readings; only the newest shows

    QLineEdit* m_command = nullptr;
    QLineEdit* m_directory = nullptr;
    QPushButton* m_browseCommand = nullptr;
    QPushButton* m_browseDirectory = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_rescan = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_modelRow = nullptr;
    QWidget* m_modelList = nullptr;
    QVBoxLayout* m_modelPanel = nullptr;
    FSRSMessageStrip* m_successStrip = nullptr;
    QVBoxLayout* m_strips = nullptr;
    FSRSMessageStrip* m_errorStrip = nullptr;
};

// Opens the Piper dialog on the window of `context`; does not wait for it to close.
void showPiperDialog(QWidget* context, std::optional<QString> commandPath, std::optional<QString> modelDir,
                     PiperDialog::Saved onSaved);
