#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class TapRow;

// The settings screen's "Configuration & Data" dialog: import and export of the profile's
// settings as JSON, the clean-up of media no card uses and the database shrink. Results show
// in a strip over the top of the content for 3 s.
class ConfigurationDialog : public QWidget {
    Q_OBJECT
public:
    enum Action { importConfiguration, exportConfiguration, cleanInvalidMedia, optimizeDatabase, actionCount };

    explicit ConfigurationDialog(std::function<void(QVariantMap)> onImported, QWidget* parent = nullptr);

    static constexpr int kMessageMs = 3000;

    TapRow* row(Action action) const { return m_rows[action]; }
    QWidget* messageStrip() const { return m_strip; }
    std::optional<QString> message() const { return m_message; }
    bool messageIsError() const { return m_isError; }
    // The open modal spinner of the shrink, or none.
    QWidget* spinner() const { return m_spinner; }

    // The dialog's file name for a configuration written at `ms` (local time).
    static QString configurationFileName(qint64 ms);
    // "Cleanup complete, freed 1.18 MB" for the bytes a clean-up freed.
    static QString cleanupText(qint64 freedBytes);

signals:
    // An action ended and set its message (tests wait for it).
    void actionFinished();

protected:
    void changeEvent(QEvent* event) override;

private:
    void run(Action action);
    QCoro::Task<void> importConfigurationFile();
    QCoro::Task<void> exportConfigurationFile();
    QCoro::Task<void> cleanMedia();
    QCoro::Task<void> shrinkDatabase();
    void setMessage(const QString& text, bool isError);
    void showMessage();
    void applyColors();

    std::function<void(QVariantMap)> m_onImported;
    TapRow* m_rows[actionCount] = {};
    QWidget* m_strip = nullptr;
    QLabel* m_stripIcon = nullptr;
    QLabel* m_stripText = nullptr;
    QList<QLabel*> m_boxTitles;
    QList<QWidget*> m_boxes;
    std::optional<QString> m_message;
    bool m_isError = false;
    QPointer<QWidget> m_spinner;
};

// Opens the dialog in the centred settings frame; `onImported` gets the imported settings
// after a successful import.
void showConfigurationDialog(QWidget* context, std::function<void(QVariantMap)> onImported);
