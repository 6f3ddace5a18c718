/*
 * Speaks text through command-line programs and lists the voices they offer. speak() strips the
 * markup, then Piper writes a WAV file that paplay plays; when Piper is unavailable or fails,
 * espeak speaks the text directly. State is static and shared by coroutines that interleave at
 * each co_await, so code that has waited compares the number it took beforehand with s_generation
 * or a probe counter before it acts. The process pointers are borrowed from objects owned by
 * coroutine frames, and a coroutine clears one only while it still points at its own process.
 * init() starts the availability probes, and setPiperConfig() repeats Piper's.
 */
#include "services/tts_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <memory>

#include "utils/command_runner.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = TTSService::probeTimeout;
// A synthesis that runs longer ends as TimedOut, and the utterance goes to espeak instead.
constexpr auto kSynthesisTimeout = 60s;

void log(const QString& line) { qDebug().noquote() << line; }

// Raised by every utterance and by stop(): a step that finds it changed belongs to an
// utterance that was stopped or overtaken and must not make a sound.
std::uint64_t s_generation = 0;
// Raised by every probe: only the newest probe's answer is kept.
std::uint64_t s_piperProbe = 0;
std::uint64_t s_espeakProbe = 0;
// The Piper synthesis running now, if any.
CommandProcess* s_synthesis = nullptr;
// The availability probes running now, ended with the service's state.
CommandProcess* s_piperProbeProcess = nullptr;
CommandProcess* s_espeakProbeProcess = nullptr;
// Part of each WAV name, so two utterances begun in the same millisecond still get different
// files.
std::uint64_t s_fileCounter = 0;
// Number of speak() calls still in progress. A count rather than a flag, because an overtaken
// utterance may finish after the one that replaced it has begun.
int s_speaking = 0;

// Folds absent, empty and blank into "none", so callers need only test whether a value is present.
std::optional<QString> trimmedOrNone(const std::optional<QString>& value) {
    if (!value) return std::nullopt;
    const QString trimmed = value->trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

// Accepts null. The pointer is borrowed: nothing is deleted here, and the caller must clear or
// replace its own copy.
void endProcess(CommandProcess* process) {
    if (!process) return;
    if (process->running()) {
        process->terminate();
    } else {
        process->kill();  // still starting: it must not begin to play
    }
}

// Ignores case, so "A.ONNX" counts as a model, while its metadata file "A.ONNX.json" does not
// because only the ending is tested.
bool isPiperModelPath(const QString& path) { return path.toLower().endsWith(QLatin1String(".onnx")); }


// A JSON value as text; none for null and undefined.
std::optional<QString> jsonText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            return std::nullopt;
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Bool:
            return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        case QJsonValue::Double:
            // QString::number's default format drops a needless fraction, so the speaker number
            // 3.0 becomes "3", the form that goes into a voice id.
            return QString::number(value.toDouble());
        case QJsonValue::Array:
            return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        case QJsonValue::Object:
            return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return std::nullopt;
}

}  // namespace

Notifier<bool>& TTSService::availabilityNotifier() {
    static Notifier<bool> notifier(false);
    return notifier;
}

// One working engine is enough. Call this after changing either flag, since the notifier holds its
// own copy of the combined answer.
void TTSService::updateAvailability() { availabilityNotifier().setValue(piperAvailable || espeakAvailable); }

void TTSService::init() {
    // Repeated calls do nothing, so the quit handler is connected and the probes are started once.
    if (s_initialized) return;
    s_initialized = true;
    if (auto* app = QCoreApplication::instance()) {
        // Nothing keeps speaking once the program has ended.
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { stop(); });
    }
    // Neither task is awaited: QCoro tasks start running when called, and each probe stores its
    // answer when it finishes. init() therefore returns before availability is known.
    resolvePiperAvailability();
    resolveEspeakAvailability();
}

// An absent argument leaves that setting as it is, while a blank one clears it: passing "  " and
// nullopt removes the command and keeps the model directory. Piper is probed again either way.
void TTSService::setPiperConfig(std::optional<QString> commandPath, std::optional<QString> modelDir) {
    if (commandPath) piperCommandPath = trimmedOrNone(commandPath);
    if (modelDir) piperModelDir = trimmedOrNone(modelDir);
    resolvePiperAvailability();
}

QCoro::Task<void> TTSService::resolvePiperAvailability() {
    // Taken before any wait, so an older probe that finishes later sees a different counter and
    // drops its answer, even when this call starts no process.
    const std::uint64_t probe = ++s_piperProbe;
    bool available = false;
    // Copied because the static settings can be changed while the probe is suspended.
    const std::optional<QString> command = piperCommandPath;
    const std::optional<QString> dir = piperModelDir;
    if (command && dir && QDir(*dir).exists()) {
        CommandOptions options;
        options.timeout = kProbeTimeout;
        options.maxOutputBytes = 64 * 1024;
        // An older probe's answer would be dropped anyway.
        if (s_piperProbeProcess) s_piperProbeProcess->kill();
        CommandProcess process(*command, {QStringLiteral("--version")}, options);
        s_piperProbeProcess = &process;
        const CommandResult result = co_await process.exited();
        // A newer probe may have stored its own process here, and that pointer must survive. If it
        // is still ours it has to go, because the process ends with this coroutine's frame.
        if (s_piperProbeProcess == &process) s_piperProbeProcess = nullptr;
        // A clean exit alone is not enough: the program must also print something in answer to
        // --version.
        available = result.succeeded() && !result.output.trimmed().isEmpty();
    }
    if (probe != s_piperProbe) co_return;  // the configuration changed meanwhile
    piperAvailable = available;
    updateAvailability();
}

// Works like the Piper probe with its own counter, but asks `which` whether espeak is on PATH, so
// the exit code alone decides and espeak itself is not run.
QCoro::Task<void> TTSService::resolveEspeakAvailability() {
    const std::uint64_t probe = ++s_espeakProbe;
    CommandOptions options;
    options.timeout = kProbeTimeout;
    options.maxOutputBytes = 64 * 1024;
    if (s_espeakProbeProcess) s_espeakProbeProcess->kill();
    CommandProcess process(QStringLiteral("which"), {QStringLiteral("espeak")}, options);
    s_espeakProbeProcess = &process;
    const CommandResult result = co_await process.exited();
    if (s_espeakProbeProcess == &process) s_espeakProbeProcess = nullptr;
    if (probe != s_espeakProbe) co_return;
    espeakAvailable = result.status == CommandResult::Status::Exited && result.exitCode == 0;
    updateAvailability();
}

// Turns Markdown into speakable text; "## **Hund** (noun)" becomes "## Hund (noun)", then "Hund
// (noun)", then "Hund". The result can be empty, as for "(noun)".
QString TTSService::cleanText(const QString& text) {
    static const QRegularExpression bold(QStringLiteral(R"(\*\*(.+?)\*\*)"));
    static const QRegularExpression heading(QStringLiteral(R"(#+\s*)"));
    static const QRegularExpression link(QStringLiteral(R"(\[([^\]]+)\]\([^)]+\))"));
    static const QRegularExpression parenthesised(QStringLiteral(R"(\([^)]+\))"));
    static const QRegularExpression bracketed(QStringLiteral(R"(\[[^\]]+\])"));
    QString result = text;
    result.replace(bold, QStringLiteral("\\1"));
    result.replace(heading, QString());
    // Must come before the two removals below: "[dog](x)" becomes "dog" here, whereas they would
    // delete first "(x)" and then "[dog]", leaving nothing to say.
    result.replace(link, QStringLiteral("\\1"));
    result.replace(parenthesised, QString());
    result.replace(bracketed, QString());
    return result.trimmed();
}

QCoro::Task<void> TTSService::speak(QString text) {
    if (text.isEmpty()) co_return;
    const QString cleaned = cleanText(text);
    if (cleaned.isEmpty()) co_return;
    // Counting through a destructor keeps speaking() right on every way out of the coroutine,
    // exceptions included.
    struct Counted {
        Counted() { ++s_speaking; }
        ~Counted() { --s_speaking; }
    } counted;
    co_await speakWithPiperOrEspeak(cleaned);
}

bool TTSService::speaking() { return s_speaking > 0; }

void TTSService::stop() {
    // Raising the number is what stops an utterance between steps: ending the processes only wakes
    // its coroutine, which would otherwise go on to play the file or fall back to espeak.
    ++s_generation;
    endProcess(s_synthesis);
    s_synthesis = nullptr;
    endProcess(s_currentProcess);
    s_currentProcess = nullptr;
}

QString TTSService::workDirectory() {
    // Private to this process (mode 0700) and removed at exit; never a predictable name in
    // the shared temporary directory.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/quibbet-speech-XXXXXX"));
    // Empty when the directory could not be created. It is created once per run, on first use, so
    // a failure lasts until exit and Piper is passed over each time.
    return dir.isValid() ? dir.path() : QString();
}

// Runs one sound-making program to its end, cutting off the one before it. It does not look at
// s_generation, so callers must check that just before calling. Throws only if the program could
// not start; a non-zero exit code is ignored.
QCoro::Task<void> TTSService::play(QString program, QStringList arguments) {
    endProcess(s_currentProcess);
    CommandOptions options;
    options.captureOutput = false;  // standard input is closed as well
    CommandProcess process(program, arguments, options);
    s_currentProcess = &process;
    const CommandResult result = co_await process.exited();
    if (s_currentProcess == &process) s_currentProcess = nullptr;
    if (result.status == CommandResult::Status::NotStarted) throw std::runtime_error(result.error.toStdString());
}

QCoro::Task<void> TTSService::speakWithPiperOrEspeak(QString text) {
    // Makes this the newest utterance. Every later step compares against this copy, so a stop() or
    // another speak() during a wait silences the rest of this one.
    const std::uint64_t generation = ++s_generation;
    // A synthesis still running belongs to an utterance this one overtakes: it would never play.
    endProcess(s_synthesis);
    s_synthesis = nullptr;

    const std::optional<QString> voice = currentVoice;
    // Configured means configured: with no command Piper is not used, whatever the voice.
    if (piperAvailable && piperCommandPath) {
        std::optional<QString> model;
        std::optional<QString> speaker;
        // Splits an id of the form built by voicesFromPiperModel(): "/m/a.onnx::3" gives the model
        // "/m/a.onnx" and the speaker "3". An id without "::" is taken whole as the model.
        if (voice && voice->contains(QLatin1String("::"))) {
            model = voice->left(voice->indexOf(QLatin1String("::")));
            speaker = voice->mid(voice->lastIndexOf(QLatin1String("::")) + 2);
        } else if (voice && !voice->isEmpty()) {
            model = *voice;
        } else {
            model = firstPiperModel();
        }
        if (!model) co_return;  // Piper without a model speaks nothing at all

        const QString command = *piperCommandPath;
        const QString dir = workDirectory();
        if (command.contains(QLatin1Char('/')) && !QFileInfo::exists(command)) {
            // An unrelated program of the same name on PATH must not stand in for it.
            log(QStringLiteral("[TTSService] Piper TTS failed: no program at ") + command);
        } else if (dir.isEmpty()) {
            log(QStringLiteral("[TTSService] Piper TTS failed: no private directory for the audio file"));
        } else {
            const QString file = QStringLiteral("%1/piper_%2_%3.wav")
                                     .arg(dir)
                                     .arg(QDateTime::currentMSecsSinceEpoch())
                                     .arg(++s_fileCounter);
            QStringList arguments{QStringLiteral("--model"), *model};
            if (speaker) arguments << QStringLiteral("--speaker") << *speaker;
            arguments << QStringLiteral("-f") << file;
            CommandOptions options;
            // The text travels on standard input as one newline-ended message, so it cannot be
            // mistaken for an option.
            options.input = text.toUtf8() + '\n';
            options.captureOutput = false;
            options.timeout = kSynthesisTimeout;
            // Held by pointer so that the finished process can be destroyed before playback, not
            // kept until this coroutine ends.
            auto synthesis = std::make_unique<CommandProcess>(command, arguments, options);
            s_synthesis = synthesis.get();
            const CommandResult result = co_await synthesis->exited();
            // An overtaking utterance may already have put its own synthesis here, which must not
            // be cleared.
            if (s_synthesis == synthesis.get()) s_synthesis = nullptr;
            synthesis.reset();
            // A file that is already gone is not an error, so this may run after a failed
            // synthesis or a second time after a failed playback.
            const auto removeFile = [&file] {
                QFile wav(file);
                if (wav.exists() && !wav.remove()) {
                    log(QStringLiteral("[TTSService] Failed to delete temp piper file: ") + wav.errorString());
                }
            };
            // Checked before the result is judged: a synthesis ended by stop() also looks like a
            // failure, and would otherwise be spoken by espeak.
            if (generation != s_generation) {
                removeFile();
                co_return;  // stopped or overtaken while synthesising
            }
            if (result.status == CommandResult::Status::NotStarted || result.status == CommandResult::Status::TimedOut) {
                log(QStringLiteral("[TTSService] Piper TTS failed: ") + result.error);
            } else if (result.succeeded() && QFile::exists(file)) {
                // co_await is not allowed inside a catch block, so the message is carried out and
                // the fallback to espeak runs after it.
                std::optional<QString> failure;
                try {
                    co_await play(QStringLiteral("paplay"), {file});
                } catch (const std::exception& e) {
                    failure = QString::fromStdString(e.what());
                }
                removeFile();
                // Playback started, so the utterance is done; going on would speak the text a
                // second time through espeak.
                if (!failure) co_return;
                log(QStringLiteral("[TTSService] Piper TTS failed: ") + *failure);
                // Playback gave time for stop() or a newer utterance, so the fallback needs a
                // fresh check.
                if (generation != s_generation) co_return;
            }
            // Also reached, with nothing logged, when Piper exits with an error or leaves no file.
            // Any partial file is removed before espeak takes over.
            removeFile();
        }
    }
    co_await speakWithEspeak(text, generation);
}

QCoro::Task<void> TTSService::speakWithEspeak(QString text, std::uint64_t generation) {
    if (generation != s_generation) co_return;
    QStringList arguments;
    const std::optional<QString> voice = currentVoice;
    // A Piper model path means nothing to espeak, so a fallback from Piper leaves out -v and
    // espeak uses its default voice.
    if (voice && !voice->isEmpty() && !voice->contains(QLatin1String(".onnx"))) {
        arguments << QStringLiteral("-v") << *voice;
    }
    // Whatever the card says is spoken, never taken as an option.
    arguments << QStringLiteral("--") << text;
    // espeak is the last resort, so a failure to start is logged here and does not reach the
    // caller of speak().
    try {
        co_await play(QStringLiteral("espeak"), arguments);
    } catch (const std::exception& e) {
        log(QStringLiteral("[TTSService] espeak TTS failed: ") + QString::fromStdString(e.what()));
    }
}

// Paths come in whatever order the file system gives; a caller that needs a stable order must sort
// them.
QStringList TTSService::piperModelsIn(const QString& dir) {
    QStringList paths;
    const QDir directory(dir);
    for (const QFileInfo& info : directory.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort)) {
        if (isPiperModelPath(info.filePath())) paths.append(info.filePath());
    }
    return paths;
}

std::optional<QString> TTSService::firstPiperModel() {
    if (!piperModelDir || !QDir(*piperModelDir).exists()) return std::nullopt;
    const QStringList models = piperModelsIn(*piperModelDir);
    if (models.isEmpty()) return std::nullopt;
    return models.first();
}

// The lists are not merged: espeak is asked only when no Piper model is found. Whether the Piper
// command itself works is not considered here.
QCoro::Task<QList<TtsVoice>> TTSService::getAvailableVoices() {
    log(QStringLiteral("TTS: Linux voices scan, piperDir=") + piperModelDir.value_or(QString()));
    QList<TtsVoice> voices = getPiperVoices();
    if (voices.isEmpty()) voices = co_await getEspeakVoices();
    co_return voices;
}

QList<TtsVoice> TTSService::getPiperVoices() {
    log(QStringLiteral("TTS: Piper modelDir=") + piperModelDir.value_or(QString()));
    QList<TtsVoice> voices;
    if (!piperModelDir || !QDir(*piperModelDir).exists()) return voices;
    QStringList models = piperModelsIn(*piperModelDir);
    log(QStringLiteral("TTS: Piper models in dir=%1").arg(models.size()));
    std::sort(models.begin(), models.end());  // QString compares code units
    for (const QString& path : models) {
        const QList<TtsVoice> ofModel = voicesFromPiperModel(path);
        log(QStringLiteral("TTS: Piper model=%1 voices=%2").arg(QFileInfo(path).fileName()).arg(ofModel.size()));
        voices += ofModel;
    }
    return voices;
}

// Reads the metadata beside the model, "a.onnx.json" for "a.onnx". It yields one voice per
// speaker, or a single voice for the whole model when no speakers are listed. Missing, blank or
// unreadable metadata still gives that single voice, named after the file.
QList<TtsVoice> TTSService::voicesFromPiperModel(const QString& path) {
    const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    QJsonObject meta;
    bool loaded = false;
    QFile sidecar(path + QStringLiteral(".json"));
    if (sidecar.exists()) {
        if (!sidecar.open(QIODevice::ReadOnly)) {
            log(QStringLiteral("[TTSService] Piper meta read failed: ") + sidecar.errorString());
        } else {
            const QByteArray content = sidecar.readAll();
            if (!content.trimmed().isEmpty()) {
                QJsonParseError error;
                const QJsonDocument document = QJsonDocument::fromJson(content, &error);
                if (error.error != QJsonParseError::NoError) {
                    log(QStringLiteral("[TTSService] Piper meta read failed: ") + error.errorString());
                } else if (!document.isObject()) {
                    log(QStringLiteral("[TTSService] Piper meta read failed: not a JSON object"));
                } else {
                    meta = document.object();
                    loaded = true;
                }
            }
        }
    }
    log(QStringLiteral("TTS: Piper meta for %1 loaded=%2").arg(fileName, loaded ? QStringLiteral("true") : QStringLiteral("false")));

    // Without metadata the object is empty, so this and the name below come out as none.
    const std::optional<QString> language = formatLanguage(meta.value(QStringLiteral("language")));
    const std::optional<QString> name = jsonText(meta.value(QStringLiteral("name")));
    QList<TtsVoice> voices;
    const QJsonValue speakers = meta.value(QStringLiteral("speaker_id_map"));
    if (speakers.isObject() && !speakers.toObject().isEmpty()) {
        // In speaker-number order, the order Piper's own files list them in.
        QList<std::pair<QString, QString>> entries;
        const QJsonObject map = speakers.toObject();
        for (auto it = map.begin(); it != map.end(); ++it) {
            entries.append({it.key(), jsonText(it.value()).value_or(QString())});
        }
        // Compares as numbers, so "2" precedes "10", and puts entries without a numeric id last.
        // With amy 2, bob 0 and zed 1 the order is bob, zed, amy. Being stable, the sort leaves
        // ties in the object's key order.
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            bool aNumber = false;
            bool bNumber = false;
            const double aValue = a.second.toDouble(&aNumber);
            const double bValue = b.second.toDouble(&bNumber);
            if (aNumber && bNumber) return aValue < bValue;
            return aNumber && !bNumber;
        });
        for (const auto& [speakerName, number] : entries) {
            // The "::" and number are taken apart again by speakWithPiperOrEspeak(), so both
            // places must keep the same separator.
            voices.append({path + QStringLiteral("::") + number, fileName + QStringLiteral(" • ") + speakerName,
                           language, name});
        }
        return voices;
    }
    // The file name stays visible so that models sharing a name can be told apart: "Amy (a.onnx)",
    // or just "a.onnx" without a name.
    const QString displayName =
        name && !name->isEmpty() ? *name + QStringLiteral(" (") + fileName + QLatin1Char(')') : fileName;
    voices.append({path, displayName, language, name});
    log(QStringLiteral("TTS: Piper model %1 fallback voice=1").arg(fileName));
    return voices;
}

// Plain values are passed through as text. An object is joined from the keys that are filled, in
// this order: "Deutsch", "German" and "de_DE" give "Deutsch - German - de_DE". None if all are
// missing or empty.
std::optional<QString> TTSService::formatLanguage(const QJsonValue& language) {
    if (!language.isObject()) return jsonText(language);
    const QJsonObject object = language.toObject();
    QStringList parts;
    for (const char* key : {"name_native", "name_english", "code", "country_english"}) {
        const std::optional<QString> text = jsonText(object.value(QLatin1String(key)));
        if (text && !text->isEmpty()) parts.append(*text);
    }
    if (parts.isEmpty()) return std::nullopt;
    return parts.join(QStringLiteral(" - "));
}

QString TTSService::espeakLanguageText(const QString& code) {
    // "en-gb", "zh-yue": the language is the part before the first "-".
    const QString base = code.section(QLatin1Char('-'), 0, 0);
    const QLocale::Language language = QLocale::codeToLanguage(base, QLocale::AnyLanguageCode);
    // A code Qt does not know is shown unchanged; a known one gets the language in front, so
    // "en-gb" becomes "English - en-gb".
    if (base.isEmpty() || language == QLocale::AnyLanguage || language == QLocale::C) return code;
    return QLocale::languageToString(language) + QStringLiteral(" - ") + code;
}

// Reads the table printed by espeak --voices. An empty list means either that the command failed
// or that no row could be read.
QCoro::Task<QList<TtsVoice>> TTSService::getEspeakVoices() {
    QList<TtsVoice> voices;
    CommandOptions options;
    options.timeout = kProbeTimeout;
    const CommandResult result = co_await runCommand(QStringLiteral("espeak"), {QStringLiteral("--voices")}, options);
    if (!result.succeeded()) co_return voices;
    static const QRegularExpression blanks(QStringLiteral(R"(\s+)"));
    for (const QString& raw : QString::fromUtf8(result.output).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        // Skips the heading row, which starts with "Pty".
        if (line.isEmpty() || line.startsWith(QLatin1String("Pty"))) continue;
        const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
        if (fields.size() < 4) continue;
        // For the row "5 en-gb M english en/en", field 3, "english", serves as both id and display
        // name, and field 1, "en-gb", gives the language. Rows with fewer than four fields were
        // dropped above, which keeps these indexes in range.
        voices.append({fields.at(3), fields.at(3), espeakLanguageText(fields.at(1)), std::nullopt});
    }
    co_return voices;
}

void TTSService::resetForTesting() {
    stop();
    // Probes still in flight belong to the state being dropped.
    for (CommandProcess* probe : {s_piperProbeProcess, s_espeakProbeProcess}) {
        if (probe) probe->kill();
    }
    s_piperProbeProcess = nullptr;
    s_espeakProbeProcess = nullptr;
    // Killing a probe still lets its coroutine resume later; the raised counters make it drop its
    // answer instead of overwriting the flags cleared below.
    ++s_piperProbe;
    ++s_espeakProbe;
    s_initialized = false;
    piperAvailable = false;
    espeakAvailable = false;
    piperCommandPath.reset();
    piperModelDir.reset();
    currentVoice.reset();
    availabilityNotifier().setValue(false);
}
