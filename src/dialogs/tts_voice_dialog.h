#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include "models/tts_voice.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

// The content of the voice dialog: a search field, the automatic voice and one collapsible
// section per language. Choosing a row stores the voice and closes the dialog.
class TtsVoiceDialog : public QWidget {
    Q_OBJECT
public:
    // Scans again; a failed scan gives an empty list.
    using Refresh = std::function<QCoro::Task<QList<TtsVoice>>()>;

    // The language key of the voices without a language.
    static inline const QString kUnknownLanguage = QStringLiteral("__unknown_voice_lang");

    TtsVoiceDialog(QList<TtsVoice> voices, std::optional<QString> selectedVoice, bool isLoading, Refresh onRefresh,
                   std::function<void()> onChanged, QWidget* parent = nullptr);

    QLineEdit* searchField() const { return m_search; }
    QToolButton* refreshButton() const { return m_refresh; }
    QProgressBar* progressBar() const { return m_progress; }
    bool isLoading() const { return m_loading; }
    const QList<TtsVoice>& voices() const { return m_voices; }

    // Scans through the caller's refresh and shows its list.
    void refreshVoiceList();

    // The row widgets of the list as built now (tests find them by these names):
    // "autoVoiceRow", "voiceRow" (property "voiceId"), "voiceSection" (property "languageKey").
    static constexpr const char* kAutoRow = "autoVoiceRow";
    static constexpr const char* kVoiceRow = "voiceRow";
    static constexpr const char* kSection = "voiceSection";

signals:
    // The list was built again (a search, a scan, a section opened or closed).
    void listRebuilt();

private:
    void rebuildList();
    QWidget* buildVoiceList();
    QWidget* buildRow(const QString& title, const std::optional<QString>& subtitle, bool highlighted,
                      std::function<void()> onTap);
    void choose(std::optional<QString> voiceId);
    static QCoro::Task<void> scan(QPointer<TtsVoiceDialog> self);

    QList<TtsVoice> m_voices;
    std::optional<QString> m_selectedVoice;
    bool m_loading = false;
    int m_scansRunning = 0;
    Refresh m_onRefresh;
    std::function<void()> m_onChanged;
    // "tts_lang_" + language key -> opened.
    QHash<QString, bool> m_expanded;

    QLineEdit* m_search = nullptr;
    QToolButton* m_refresh = nullptr;
    QProgressBar* m_progress = nullptr;
    QScrollArea* m_scroll = nullptr;
    QLabel* m_empty = nullptr;
};

// Opens the voice dialog on the window of `context`; does not wait for it to close.
void showTtsVoiceDialog(QWidget* context, QList<TtsVoice> voices, std::optional<QString> selectedVoice,
                        bool isLoading, TtsVoiceDialog::Refresh onRefresh, std::function<void()> onChanged);
