#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include "services/tts_service.h"
#include "support/async.h"
#include "support/stub_commands.h"
#include "tts_service_access.h"
#include "utils/command_runner.h"

using test_support::await;

namespace {

// Piper's stand-in writes what it read on standard input into the file given after -f, so
// the player's stand-in can tell which utterance it plays.
const QString kWriteWav = QStringLiteral(
    "out=''; prev=''; for a in \"$@\"; do [ \"$prev\" = -f ] && out=\"$a\"; prev=\"$a\"; done\n"
    "[ -n \"$out\" ] && cp \"$d/$i/stdin\" \"$out\"");
// The player's stand-in keeps what it was given to play, and whether only the owner may
// enter the file's directory.
const QString kRecordPlayed = QStringLiteral(
    "cat \"$1\" > \"$d/$i/played\"; stat -c %a \"$(dirname \"$1\")\" > \"$d/$i/mode\"");

// A file that can't be opened reads as empty, which callers rely on: a process id not yet written
// parses as 0, and a vanished /proc entry has no closing bracket.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class TtsServiceTest : public ::testing::Test {
protected:
    void SetUp() override { TTSService::resetForTesting(); }
    void TearDown() override { TTSService::resetForTesting(); }

    // A model directory and a Piper that answers its version probe.
    void setUpPiper(const QString& extraScript = kWriteWav) {
        piper = stubs.add(QStringLiteral("piper"),
                          {.stdoutText = "1.2.0\n", .readStdin = true, .extraScript = extraScript});
        stubs.add(QStringLiteral("paplay"), {.extraScript = kRecordPlayed});
        stubs.add(QStringLiteral("espeak"));
        TTSService::piperCommandPath = piper;
        TTSService::piperModelDir = models.path();
        // The probe is logged too: it is piper call 0, so the first utterance is call 1 and counts
        // of piper calls start from one.
        await(TTSServiceTestAccess::resolvePiperAvailability());
        ASSERT_TRUE(TTSService::piperAvailable);
    }

    QByteArray played(int call) const {
        return readFile(stubs.binDir() + QStringLiteral("/../calls/paplay/%1/played").arg(call));
    }

    StubCommands stubs;
    QTemporaryDir models;
    QString piper;
};

TEST_F(TtsServiceTest, CleanTextDropsDecorationLinksAndAsides) {
    // A link keeps its label and loses its target, while a bracket without a target goes entirely:
    // dropping [country] leaves the spaces on both sides, hence the two in "Capital of  is". The
    // backslash and n in the sixth row are two characters, not a line break, and pass through with
    // the double braces untouched.
    const std::pair<QString, QString> cases[] = {
        {"**Paris** is the [capital](notes.md) (of France)", "Paris is the capital"},
        {"(see note)", ""},
        {"## Title\nline #tag", "Title\nline tag"},
        {"a **b** c **d**", "a b c d"},
        {"Capital of [country] is [...]", "Capital of  is"},
        {"line1\\nline2 {{c1::x}}", "line1\\nline2 {{c1::x}}"},
        {"  spaced  ", "spaced"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(TTSService::cleanText(text), expected) << text.toStdString();
}

TEST_F(TtsServiceTest, ProbesDecideWhichEnginesAreAvailable) {
    struct Case {
        const char* name;
        StubCommands::Options piper;
        bool modelDirExists;
        bool available;
    };
    // A yes needs exit code 0, output that is not blank and an existing model directory; the last
    // three rows break one of these each.
    const Case cases[] = {
        {"answers with a version", {.stdoutText = "1.2.0\n"}, true, true},
        {"answers with nothing", {.stdoutText = " \n"}, true, false},
        {"fails", {.stdoutText = "1.2.0", .exitCode = 1}, true, false},
        {"model directory missing", {.stdoutText = "1.2.0"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTSService::piperCommandPath = stubs.add(QStringLiteral("piper"), c.piper);
        TTSService::piperModelDir = c.modelDirExists ? models.path() : models.path() + QStringLiteral("/gone");
        await(TTSServiceTestAccess::resolvePiperAvailability());
        EXPECT_EQ(TTSService::piperAvailable, c.available);
        stubs.remove(QStringLiteral("piper"));
    }

    // Blanks unset the command; the directory given as none stays.
    stubs.add(QStringLiteral("piper"), {.stdoutText = "1.2.0"});
    TTSService::piperCommandPath = QStringLiteral("piper");  // a name looked up on PATH
    TTSService::piperModelDir = models.path();
    await(TTSServiceTestAccess::resolvePiperAvailability());
    ASSERT_TRUE(TTSService::piperAvailable);
    // Blank text and nullopt mean different things here: the first clears the command, the second
    // leaves the directory as it is. Nothing is awaited before the checks, so availability must
    // already have dropped when the call returns.
    TTSService::setPiperConfig(QStringLiteral("   "), std::nullopt);
    EXPECT_FALSE(TTSService::piperCommandPath.has_value());
    EXPECT_EQ(TTSService::piperModelDir, models.path());
    EXPECT_FALSE(TTSService::piperAvailable);

    // eSpeak counts when `which espeak` says so; the notifier tells the screen.
    stubs.hideSystemCommands();
    bool told = false;
    QObject context;
    QObject::connect(&TTSService::availabilityNotifier(), &ValueNotifier::changed, &context, [&] { told = true; });
    stubs.add(QStringLiteral("which"), {.exitCode = 0});
    TTSService::init();
    EXPECT_TRUE(QTest::qWaitFor([] { return TTSService::espeakAvailable; }));
    EXPECT_TRUE(told);
    EXPECT_TRUE(TTSService::availabilityNotifier().value());
    EXPECT_EQ(stubs.calls(QStringLiteral("which")).value(0).args, QStringList{QStringLiteral("espeak")});
    stubs.add(QStringLiteral("which"), {.exitCode = 1});
    await(TTSServiceTestAccess::resolveEspeakAvailability());
    EXPECT_FALSE(TTSService::espeakAvailable);
    stubs.remove(QStringLiteral("which"));
    // Set by hand so that the false below can only come from the probe, whose `which` can no
    // longer be started.
    TTSService::espeakAvailable = true;
    await(TTSServiceTestAccess::resolveEspeakAvailability());
    EXPECT_FALSE(TTSService::espeakAvailable);
    EXPECT_FALSE(TTSService::availabilityNotifier().value());
}

TEST_F(TtsServiceTest, VoicesComeFromModelsInNameOrderElseFromEspeak) {
    const auto write = [&](const QString& name, const QByteArray& content) {
        QFile file(models.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    };
    // Listing two speakers out of number order shows that the voices follow the speaker number:
    // amy is 0 and comes before zed, who is 1.
    write(QStringLiteral("b.onnx"), "model");
    write(QStringLiteral("b.onnx.json"), R"({"speaker_id_map": {"zed": 1, "amy": 0},
        "language": {"name_native": "English", "name_english": "English", "code": "en_US", "country_english": ""},
        "name": "libri"})");
    write(QStringLiteral("a.onnx"), "model");
    write(QStringLiteral("a.onnx.json"), "{broken");
    write(QStringLiteral("c.ONNX"), "model");
    write(QStringLiteral("c.ONNX.json"), R"({"name": "Cee", "language": "de"})");
    write(QStringLiteral("notes.txt"), "not a model");
    TTSService::piperModelDir = models.path();

    const QList<TtsVoice> voices = await(TTSService::getAvailableVoices());
    ASSERT_EQ(voices.size(), 4);
    const QString dir = models.path() + QLatin1Char('/');
    EXPECT_EQ(voices[0].id, dir + "a.onnx");
    EXPECT_EQ(voices[0].displayName, "a.onnx");  // a broken sidecar gives no metadata
    EXPECT_FALSE(voices[0].language.has_value());
    EXPECT_EQ(voices[1].id, dir + "b.onnx::0");
    EXPECT_EQ(voices[1].displayName, QString::fromUtf8("b.onnx • amy"));
    EXPECT_EQ(voices[1].language, "English - English - en_US");
    EXPECT_EQ(voices[1].name, "libri");
    EXPECT_EQ(voices[2].id, dir + "b.onnx::1");
    EXPECT_EQ(voices[3].id, dir + "c.ONNX");
    EXPECT_EQ(voices[3].displayName, "Cee (c.ONNX)");
    EXPECT_EQ(voices[3].language, "de");

    // Without models: the voices eSpeak lists, header and short lines skipped.
    TTSService::piperModelDir = models.path() + QStringLiteral("/none");
    stubs.add(QStringLiteral("espeak"),
              {.stdoutText = "Pty Language       Age/Gender VoiceName          File                 Other Languages\n"
                             " 5  af              --/M      Afrikaans          gmw/af\n"
                             "\n"
                             " 5  en-gb           --/M      English_(Great_Britain) gmw/en\n"
                             " odd line\n"});
    const QList<TtsVoice> espeak = await(TTSService::getAvailableVoices());
    ASSERT_EQ(espeak.size(), 2);
    EXPECT_EQ(espeak[0].id, "Afrikaans");
    EXPECT_EQ(espeak[0].displayName, "Afrikaans");
    EXPECT_EQ(espeak[0].language, "Afrikaans - af");
    EXPECT_EQ(espeak[1].language, "English - en-gb");
    EXPECT_FALSE(espeak[0].name.has_value());
    EXPECT_EQ(espeak[1].id, "English_(Great_Britain)");
    EXPECT_EQ(stubs.calls(QStringLiteral("espeak")).value(0).args, QStringList{QStringLiteral("--voices")});

    stubs.add(QStringLiteral("espeak"), {.stdoutText = " 5  af  --/M  Afrikaans  gmw/af\n", .exitCode = 1});
    EXPECT_TRUE(await(TTSService::getAvailableVoices()).isEmpty());
}

// The part before the hyphen is looked up and the whole code is kept after the name: zh-yue gives
// Chinese from zh. Where that part is unknown (art, qq) or empty (-x), the code comes back
// unchanged, with no separator added.
TEST(TtsLanguageText, EspeakCodesReadAsLanguageNames) {
    const struct {
        const char* code;
        const char* text;
    } cases[] = {
        {"ba", "Bashkir - ba"},
        {"an", "Aragonese - an"},
        {"en-gb", "English - en-gb"},
        {"zh-yue", "Chinese - zh-yue"},
        {"grc", "Ancient Greek - grc"},
        {"art-lfn", "art-lfn"},
        {"qq", "qq"},
        {"", ""},
        {"-x", "-x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TTSService::espeakLanguageText(QString::fromLatin1(c.code)), QString::fromLatin1(c.text))
            << c.code;
    }
}

TEST_F(TtsServiceTest, PiperSpeaksThroughPaplayFromAPrivateFileThatIsThenGone) {
    setUpPiper();
    TTSService::currentVoice = QStringLiteral("/m/a.onnx::3");
    await(TTSService::speak(QStringLiteral("**text**")));

    const auto synth = stubs.calls(QStringLiteral("piper"));
    ASSERT_EQ(synth.size(), 2);  // the probe, then the utterance
    EXPECT_EQ(synth[0].args, QStringList{QStringLiteral("--version")});
    const QStringList args = synth[1].args;
    ASSERT_EQ(args.size(), 6);
    EXPECT_EQ(args.mid(0, 5), (QStringList{"--model", "/m/a.onnx", "--speaker", "3", "-f"}));
    const QString wav = args[5];
    EXPECT_EQ(QFileInfo(wav).absolutePath(), TTSService::workDirectory());
    EXPECT_TRUE(wav.endsWith(QLatin1String(".wav")));
    EXPECT_EQ(synth[1].stdinData, "text\n");
    const auto playback = stubs.calls(QStringLiteral("paplay"));
    ASSERT_EQ(playback.size(), 1);
    EXPECT_EQ(playback[0].args, QStringList{wav});
    EXPECT_EQ(played(0), "text\n");
    EXPECT_EQ(readFile(stubs.binDir() + "/../calls/paplay/0/mode").trimmed(), "700");
    EXPECT_FALSE(QFile::exists(wav));
    EXPECT_TRUE(stubs.calls(QStringLiteral("espeak")).isEmpty());

    // Two utterances never share a file name.
    await(TTSService::speak(QStringLiteral("again")));
    EXPECT_NE(stubs.calls(QStringLiteral("piper")).value(2).args.value(5), wav);
}

TEST_F(TtsServiceTest, FailedOrUnusablePiperFallsBackToEspeak) {
    // The probe passes one argument, --version, so $# is 1 and the script carries on; a synthesis
    // passes at least --model, its path, -f and the wav path, so $# is 4 or more and it exits with
    // 1.
    setUpPiper(QStringLiteral("[ $# -gt 1 ] && exit 1"));  // the synthesis fails, the probe does not
    // A Piper voice is not an eSpeak voice: eSpeak takes its default.
    TTSService::currentVoice = QStringLiteral("/m/a.onnx");
    await(TTSService::speak(QStringLiteral("text")));
    TTSService::currentVoice = QStringLiteral("Afrikaans");
    await(TTSService::speak(QStringLiteral("text")));
    // A side that looks like an option is still spoken, never obeyed.
    await(TTSService::speak(QStringLiteral("-wnotes.wav")));
    auto espeak = stubs.calls(QStringLiteral("espeak"));
    ASSERT_EQ(espeak.size(), 3);
    EXPECT_EQ(espeak[0].args, (QStringList{"--", "text"}));
    EXPECT_EQ(espeak[1].args, (QStringList{"-v", "Afrikaans", "--", "text"}));
    EXPECT_EQ(espeak[2].args, (QStringList{"-v", "Afrikaans", "--", "-wnotes.wav"}));
    EXPECT_TRUE(stubs.calls(QStringLiteral("paplay")).isEmpty());
    EXPECT_TRUE(QDir(TTSService::workDirectory()).isEmpty());

    // The configured Piper went away after its probe: a `piper` elsewhere on PATH does not
    // stand in for it.
    StubCommands elsewhere;
    elsewhere.add(QStringLiteral("piper"), {.readStdin = true, .extraScript = kWriteWav});
    // No probe runs after this, so piperAvailable stays true and speak finds out for itself that
    // the command is gone.
    QFile::remove(piper);
    const qsizetype before = stubs.calls(QStringLiteral("piper")).size();
    TTSService::currentVoice = QStringLiteral("/m/a.onnx");
    await(TTSService::speak(QStringLiteral("after")));
    EXPECT_TRUE(elsewhere.calls(QStringLiteral("piper")).isEmpty());
    EXPECT_EQ(stubs.calls(QStringLiteral("piper")).size(), before);
    espeak = stubs.calls(QStringLiteral("espeak"));
    ASSERT_EQ(espeak.size(), 4);
    EXPECT_EQ(espeak[3].args, (QStringList{"--", "after"}));
}

TEST_F(TtsServiceTest, NothingIsSpokenWithoutAModelOrWithoutAnyEngine) {
    // Piper answers but there is no model and no voice: silence, not eSpeak.
    setUpPiper();
    await(TTSService::speak(QStringLiteral("text")));
    EXPECT_EQ(stubs.calls(QStringLiteral("piper")).size(), 1);  // the probe only
    EXPECT_TRUE(stubs.calls(QStringLiteral("espeak")).isEmpty());
    // A text that cleans to nothing starts nothing.
    TTSService::currentVoice = QStringLiteral("Afrikaans");
    await(TTSService::speak(QStringLiteral("(see note)")));
    await(TTSService::speak(QString()));
    EXPECT_EQ(stubs.calls(QStringLiteral("piper")).size(), 1);
    EXPECT_TRUE(stubs.calls(QStringLiteral("espeak")).isEmpty());

    // Neither engine: the attempt is logged and speak still completes.
    TTSService::resetForTesting();
    StubCommands none;
    none.hideSystemCommands();
    // Static because a message handler is a plain function pointer, so its lambda can't capture;
    // being static, the list keeps old entries when the test is repeated and has to be cleared.
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { messages.append(message); });
    await(TTSService::speak(QStringLiteral("text")));
    // Put back before the assertions, which may return early and would otherwise leave the handler
    // installed for later tests.
    qInstallMessageHandler(previous);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(QLatin1String("[TTSService] espeak TTS failed: "))) << messages[0].toStdString();
}

TEST_F(TtsServiceTest, AStoppedOrOvertakenSynthesisNeverPlays) {
    // Piper takes a while; the utterance is stopped (or overtaken) meanwhile.
    setUpPiper(QStringLiteral("if grep -q slow \"$d/$i/stdin\"; then sleep 2; fi\n") + kWriteWav);
    TTSService::currentVoice = QStringLiteral("/m/a.onnx");
    // The count includes the probe, so 2 stands for the first utterance and 3 for the second.
    // Waiting for the logged call makes sure that the synthesis has begun before it is
    // interrupted.
    const auto synthStarted = [&](int count) {
        return QTest::qWaitFor([&] { return stubs.calls(QStringLiteral("piper")).size() == count; });
    };

    QCoro::Task<void> stopped = TTSService::speak(QStringLiteral("slow one"));
    ASSERT_TRUE(synthStarted(2));
    TTSService::stop();
    await(std::move(stopped));

    QCoro::Task<void> overtaken = TTSService::speak(QStringLiteral("slow two"));
    ASSERT_TRUE(synthStarted(3));
    await(TTSService::speak(QStringLiteral("quick")));
    await(std::move(overtaken));

    const auto playback = stubs.calls(QStringLiteral("paplay"));
    ASSERT_EQ(playback.size(), 1);
    EXPECT_EQ(played(0), "quick\n");
    // An interrupted synthesis must not count as a failed one, which would send the text to
    // eSpeak.
    EXPECT_TRUE(stubs.calls(QStringLiteral("espeak")).isEmpty());
    EXPECT_TRUE(QDir(TTSService::workDirectory()).isEmpty());
}

TEST_F(TtsServiceTest, StopEndsThePlaybackAndANewUtteranceReplacesIt) {
    StubCommands local;
    // exec turns the shell into the sleep itself, so ending the process that was started ends the
    // sleep and leaves no child behind.
    local.add(QStringLiteral("espeak"), {.extraScript = "exec sleep 30"});
    const auto running = [&](int count) {
        return QTest::qWaitFor([&] { return local.calls(QStringLiteral("espeak")).size() == count; });
    };
    QCoro::Task<void> first = TTSService::speak(QStringLiteral("one"));
    ASSERT_TRUE(running(1));
    // The log shows that the command began; this waits until the service also holds it as its
    // running process, the one the next speak has to end.
    ASSERT_TRUE(QTest::qWaitFor([] {
        CommandProcess* process = TTSServiceTestAccess::currentProcess();
        return process && process->running();
    }));
    QCoro::Task<void> second = TTSService::speak(QStringLiteral("two"));
    await(std::move(first), 10000);  // ended by the second
    ASSERT_TRUE(running(2));
    TTSService::stop();
    await(std::move(second), 10000);
    EXPECT_EQ(TTSServiceTestAccess::currentProcess(), nullptr);
}

}  // namespace

namespace {

TEST_F(TtsServiceTest, ProbesStillRunningEndWithTheServiceState) {
    // Each probe stand-in writes its process id, then blocks.
    const QString recordPid = QStringLiteral("echo $$ > \"%1/$(basename \"$0\").pid\"; exec sleep 30").arg(models.path());
    // The script logs $$ and then execs, which keeps the process id, so the number on file is that
    // of the sleep itself.
    stubs.add(QStringLiteral("which"), {.extraScript = recordPid});
    piper = stubs.add(QStringLiteral("piper"), {.extraScript = recordPid});
    TTSService::piperCommandPath = piper;
    TTSService::piperModelDir = models.path();
    TTSService::init();
    QList<pid_t> pids;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            pids.clear();
            for (const char* name : {"which", "piper"}) {
                const pid_t pid = pid_t(readFile(models.filePath(QLatin1String(name) + ".pid")).trimmed().toInt());
                if (pid > 0) pids.append(pid);
            }
            return pids.size() == 2;
        },
        5000));
    TTSService::resetForTesting();
    // A process has ended when its /proc entry is gone or when its state is Z, killed but not yet
    // collected by its parent. The state follows the bracketed command name, which may hold
    // brackets itself, hence the search for the last one: in "123 (sleep) S" it is at 10 and the
    // state at 12.
    const auto ended = [](pid_t pid) {
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const qsizetype close = stat.lastIndexOf(')');
        return close < 0 || stat.mid(close + 2, 1) == "Z";
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::all_of(pids.begin(), pids.end(), ended); }, 3000));
}

}  // namespace
