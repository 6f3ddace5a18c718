#pragma once

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>

#include "models/tts_voice.h"
#include "utils/value_notifier.h"

class CommandProcess;

// Speech output through external programs: Piper (a WAV file from text, played by paplay)
// when it is configured and answers, else eSpeak. Static members only, shared by the whole
// process. No operation reports a failure: a missing or failing program means silence.
class TTSService {
public:
    TTSService() = delete;

    // --- State, process-wide.
    static inline bool piperAvailable = false;
    static inline bool espeakAvailable = false;
    // The Piper command (a path, or a name looked up on PATH) and the model directory.
    static inline std::optional<QString> piperCommandPath;
    static inline std::optional<QString> piperModelDir;
    // The chosen voice id; none = the default voice.
    static inline std::optional<QString> currentVoice;

    // True once a probe found an engine; tells its listeners when that changes.
    static Notifier<bool>& availabilityNotifier();

    // Starts both probes once per process; returns at once.
    static void init();
    // Each given value is trimmed and stored (empty = unset); none leaves a value as it is.
    // Piper is probed again.
    static void setPiperConfig(std::optional<QString> commandPath, std::optional<QString> modelDir);
    // The Piper voices of the model directory, or the eSpeak voices when there are none.
    static QCoro::Task<QList<TtsVoice>> getAvailableVoices();
    // Completes when the utterance has ended, failed or was stopped.
    static QCoro::Task<void> speak(QString text);
    // Ends the current playback and any synthesis still running; what they were speaking
    // never plays.
    static void stop();
    // True while some utterance has not completed yet.
    static bool speaking();
    // The text without Markdown decoration.
    static QString cleanText(const QString& text);
    // How long the Piper and eSpeak checks may run before they count as failed.
    static constexpr std::chrono::seconds probeTimeout{10};
    // The paths of the voice models (".onnx" in any case) directly inside `dir`, links
    // followed, in no particular order; none for a missing directory.
    static QStringList piperModelsIn(const QString& dir);
    // The language of an eSpeak voice as the voice list shows it: its English name and its code
    // ("Bashkir - ba", "English - en-gb"), or the code alone when the language is not known.
    static QString espeakLanguageText(const QString& code);

    // The private directory Piper writes its WAV files into.
    static QString workDirectory();

    // Back to the state of a fresh process (probes not started, nothing configured).
    static void resetForTesting();

private:
    friend class TTSServiceTestAccess;

    // --- Steps.
    static QCoro::Task<void> resolvePiperAvailability();
    static QCoro::Task<void> resolveEspeakAvailability();
    static QCoro::Task<void> speakWithPiperOrEspeak(QString text);
    static std::optional<QString> firstPiperModel();
    static QList<TtsVoice> getPiperVoices();
    static QList<TtsVoice> voicesFromPiperModel(const QString& path);
    static std::optional<QString> formatLanguage(const QJsonValue& language);
    static QCoro::Task<QList<TtsVoice>> getEspeakVoices();

    static QCoro::Task<void> speakWithEspeak(QString text, std::uint64_t generation);
    // Runs a playback program as the current process until it ends.
    static QCoro::Task<void> play(QString program, QStringList arguments);
    static void updateAvailability();

    static inline bool s_initialized = false;
    // The playback process speaking now (paplay or espeak).
    static inline CommandProcess* s_currentProcess = nullptr;
};
