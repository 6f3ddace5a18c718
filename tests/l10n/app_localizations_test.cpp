/*
 * Checks the localized texts against the JSON data they come from, then the rules for filling in
 * values, writing numbers and choosing a catalogue. The raw JSON read from the resources and a
 * table of sample method calls serve as independent expectations, so a text is compared with its
 * source and not with another result of the same lookup. Later tests turn a setting or the
 * system's environment variables into a catalogue and watch the shared scope's change signal.
 * Those tests alter state of the whole process and put it back before they end. The last test runs
 * the generator script in its check mode.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>

#include <functional>
#include <limits>
#include <vector>

#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "utils/errors.h"

namespace {

// The order matters as well as the content: LocaleResolution compares this list element by element
// with the supported locales, so a new code must go in at the same position in both.
const QStringList kLocales = {"bn", "de", "en", "es", "fr", "hi", "id", "it", "ja",
                              "ko", "nl", "pl", "pt", "ru", "tr", "vi", "zh", "zh_TW"};

// Returns a locale's raw key-to-text object. The lookup before the open is needed for its side
// effect, since the resource path cannot be opened until the resources are registered. A file that
// does not open records a failure but does not stop the test; the caller then gets an empty object
// and its own checks fail too.
QJsonObject dataFile(const QString& locale) {
    lookupAppLocalizations(AppLocale(QStringLiteral("en")));  // registers the resources
    QFile file(QStringLiteral(":/l10n/%1.json").arg(locale));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << locale.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// One sample call of a method with placeholders. The expected values let the test fill the raw
// text by itself and compare that with what the call returns. They must contain no "{", because
// the test rejects a result that holds one.
struct MethodCall {
    L10nKey key;
    std::function<QString(const AppLocalizations&)> call;
    std::vector<std::pair<QString, QString>> expected;  // placeholder name, text put in its place
};

// The table is built on the first call and then shared, so the returned reference stays valid for
// the rest of the run.
const std::vector<MethodCall>& everyMethodCall() {
    static const std::vector<MethodCall> calls = {
#include "every_method_calls.inc"
    };
    return calls;
}

// Sets the variables the system locale is read from, and restores them afterwards.
class SystemLocaleEnv {
public:
    // A null argument unsets its variable, while "" leaves it set but empty; the tests use both.
    // The old value is read before the new one is written. Whether it was set is stored
    // separately, because qgetenv gives an empty array for an unset variable too.
    SystemLocaleEnv(const char* language, const char* lcAll, const char* lcMessages, const char* lang) {
        const char* values[] = {language, lcAll, lcMessages, lang};
        for (int i = 0; i < 4; ++i) {
            m_saved[i] = qgetenv(kNames[i]);
            m_wasSet[i] = qEnvironmentVariableIsSet(kNames[i]);
            if (values[i]) qputenv(kNames[i], values[i]);
            else qunsetenv(kNames[i]);
        }
    }
    ~SystemLocaleEnv() {
        for (int i = 0; i < 4; ++i) {
            if (m_wasSet[i]) qputenv(kNames[i], m_saved[i]);
            else qunsetenv(kNames[i]);
        }
    }

private:
    // The order must match that of the values array in the constructor, which pairs names and
    // arguments by index.
    static constexpr const char* kNames[4] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    QByteArray m_saved[4];
    bool m_wasSet[4] = {};
};

}  // namespace

TEST(AppLocalizations, EveryLocaleHasEveryKeyFromItsDataFile) {
    const QJsonObject english = dataFile(QStringLiteral("en"));
    const QJsonObject chinese = dataFile(QStringLiteral("zh"));
    // Equal size together with the presence of every name shows that the English file has exactly
    // the known keys, with none left over.
    ASSERT_EQ(english.size(), kL10nKeyCount);
    for (int i = 0; i < kL10nKeyCount; ++i) EXPECT_TRUE(english.contains(QLatin1String(kL10nKeyNames[i])));
    EXPECT_EQ(kL10nGetterCount + kL10nMethodCount, kL10nKeyCount);
    // Ties the sample table to the generated methods: adding or removing a method without changing
    // the table fails here.
    EXPECT_EQ(kL10nMethodCount, qsizetype(everyMethodCall().size()));

    for (const QString& code : kLocales) {
        SCOPED_TRACE(code.toStdString());
        const AppLocalizations l10n = lookupAppLocalizations(AppLocale::fromSetting(code));
        EXPECT_EQ(l10n.localeName(), code);
        const QJsonObject own = dataFile(code);
        // zh_TW may leave keys out, and its own file holds 489 of them. The other locales must
        // have the full number.
        EXPECT_EQ(own.size(), code == u"zh_TW" ? 489 : kL10nKeyCount);
        for (int i = 0; i < kL10nKeyCount; ++i) {
            const QString name = QLatin1String(kL10nKeyNames[i]);
            // A key that zh_TW lacks is expected to show the zh text. In any other locale a
            // missing key gives an undefined value, whose string is empty, so the checks below
            // fail instead of hiding the gap behind a fallback.
            const QJsonValue expected = own.contains(name) || code != u"zh_TW" ? own.value(name) : chinese.value(name);
            const QString text = l10n.text(static_cast<L10nKey>(i));
            EXPECT_FALSE(text.isEmpty()) << name.toStdString();
            EXPECT_EQ(text, expected.toString()) << name.toStdString();
        }
    }
}

TEST(AppLocalizations, EveryMethodFillsAllItsPlaceholdersInEveryLocale) {
    // Remembers which keys belong to methods, so that the second loop can treat the remaining ones
    // as plain texts.
    QSet<int> methodKeys;
    for (const MethodCall& method : everyMethodCall()) methodKeys.insert(int(method.key));
    for (const QString& code : kLocales) {
        const AppLocalizations l10n = lookupAppLocalizations(AppLocale::fromSetting(code));
        for (const MethodCall& method : everyMethodCall()) {
            const QString name = QLatin1String(kL10nKeyNames[int(method.key)]);
            SCOPED_TRACE((code + u' ' + name).toStdString());
            QString expected = l10n.text(method.key);
            for (const auto& [placeholder, value] : method.expected) {
                const QString braced = u'{' + placeholder + u'}';
                // Each placeholder must occur exactly once in every translation. A translation
                // that drops or misspells one would otherwise go unnoticed, because both the
                // expected text and the result would lack the value.
                EXPECT_EQ(expected.count(braced), 1);
                expected.replace(braced, value);
            }
            const QString result = method.call(l10n);
            EXPECT_EQ(result, expected);
            EXPECT_FALSE(result.contains(u'{'));
        }
        // Texts without a method are shown as they are, so a brace in one of them would reach the
        // user unfilled.
        for (int i = 0; i < kL10nKeyCount; ++i) {
            if (methodKeys.contains(i)) continue;
            EXPECT_FALSE(l10n.text(static_cast<L10nKey>(i)).contains(u'{')) << code.toStdString() << " " << kL10nKeyNames[i];
        }
    }
}

TEST(AppLocalizations, ExactTexts) {
    const AppLocalizations en = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    EXPECT_EQ(en.appTitle(), "quibbet");
    EXPECT_EQ(en.delete_(), "Delete");
    // The spaces at both ends belong to the text, since it joins two other pieces; trimming the
    // data would break this.
    EXPECT_EQ(en.signUpAgreementConjunction(), " and ");
    EXPECT_EQ(en.syncConflictMessage(),
              "Cloud data has been reset (possibly from another device restore).\nChoose how to proceed:");
    EXPECT_EQ(en.reminderBody(3, 5, 2), QString::fromUtf8("3 new, 5 recall \u00b7 ~2 min"));
    EXPECT_EQ(en.cardsMovedCount(12, QStringLiteral("Verbs")), "12 cards moved to Verbs");
    EXPECT_EQ(en.cleanInvalidMediaDone(1.5), "Cleanup complete, freed 1.5 MB");
    // A whole number keeps one decimal digit, so 2.0 does not become "2".
    EXPECT_EQ(en.cleanInvalidMediaDone(2.0), "Cleanup complete, freed 2.0 MB");
    EXPECT_EQ(en.downloadChromeExtensionTooltip(),
              "Download the extension zip, extract, then load as unpacked in chrome://extensions.");

    const AppLocalizations ja = lookupAppLocalizations(AppLocale(QStringLiteral("ja")));
    EXPECT_EQ(ja.signUpAgreementConjunction(), QString::fromUtf8(" および "));
    EXPECT_EQ(ja.signUpAgreementSuffix(), QString::fromUtf8("に同意したことになります。"));

    const AppLocalizations ru = lookupAppLocalizations(AppLocale(QStringLiteral("ru")));
    EXPECT_EQ(ru.settings(), QString::fromUtf8("Настройки"));
    EXPECT_EQ(ru.cardsMovedCount(4, QStringLiteral("X")), QString::fromUtf8("4 карточек перемещено в X"));

    const AppLocalizations zh = lookupAppLocalizations(AppLocale(QStringLiteral("zh")));
    EXPECT_EQ(zh.cardsMovedCount(4, QStringLiteral("X")), QString::fromUtf8("已将4张卡片移动到X"));
    const AppLocalizations tw = lookupAppLocalizations(AppLocale(QStringLiteral("zh"), QStringLiteral("TW")));
    EXPECT_EQ(tw.about(), QString::fromUtf8("關於"));
    EXPECT_EQ(tw.authResendInSeconds(QStringLiteral("30")), QString::fromUtf8("30秒後重新發送"));
    EXPECT_EQ(tw.allDoneForNow(), QString::fromUtf8("目前全部完成!"));  // not listed: the simplified text

    const AppLocalizations bn = lookupAppLocalizations(AppLocale(QStringLiteral("bn")));
    EXPECT_EQ(bn.about(), QString::fromUtf8("সম্পর্কে"));
    // The zero-width joiner U+200D cannot be seen in an editor, so it is built from its code. The
    // ranking texts need it between the first letter and the sign that follows; losing it in the
    // data changes how the word is drawn.
    const QString joiner(QChar(0x200D));
    EXPECT_EQ(bn.rankingTitle(), QString::fromUtf8("র") + joiner + QString::fromUtf8("্যাঙ্কিং"));
    for (const QString& text : {bn.rankingDeleted(), bn.rankingDisabled(), bn.rankingEmpty(), bn.rankingEnable(),
                                bn.rankingSettings(), bn.rankingTitle()}) {
        EXPECT_TRUE(text.contains(QString::fromUtf8("র") + joiner + QString::fromUtf8("্যা"))) << text.toStdString();
    }
}

TEST(AppLocalizations, ValuesAreInsertedOnceAndNeverExpandedAgain) {
    const AppLocalizations en = lookupAppLocalizations(AppLocale(QStringLiteral("en")));
    // The first value looks like the second placeholder. Filling the placeholders one after
    // another in the finished string would give "Renamed B to B". The next line swaps the roles,
    // so replacing in the opposite order is caught too, as "Renamed A to A".
    EXPECT_EQ(en.groupRenamed(QStringLiteral("{newName}"), QStringLiteral("B")), "Renamed {newName} to B");
    EXPECT_EQ(en.groupRenamed(QStringLiteral("A"), QStringLiteral("{oldName}")), "Renamed A to {oldName}");
    // "%1" would be taken as a marker by QString::arg, and "{count}" by a second pass over the
    // text; both must come through untouched. The wording does not change with the count, hence "1
    // cards".
    EXPECT_EQ(en.cardsMovedCount(1, QStringLiteral("50% %1 {count}")), "1 cards moved to 50% %1 {count}");
    EXPECT_EQ(en.errorWithDetails(QVariant(qint64(-12))), en.errorWithDetails(QStringLiteral("-12")));
}

TEST(AppLocalizations, TextFormsOfParameters) {
    struct DoubleCase {
        double value;
        const char* text;
    };
    // Doubles are written without an exponent, with at least one decimal digit and with enough
    // digits to tell neighbouring values apart: 0.1 + 0.2 needs 17 significant digits, and 1e21 is
    // written out in full. Negative zero keeps its sign.
    for (const DoubleCase& c : std::vector<DoubleCase>{{1.5, "1.5"},
                                                       {2.0, "2.0"},
                                                       {0.25, "0.25"},
                                                       {0.0, "0.0"},
                                                       {-0.0, "-0.0"},
                                                       {-3.0, "-3.0"},
                                                       {0.1 + 0.2, "0.30000000000000004"},
                                                       {1e21, "1000000000000000000000.0"},
                                                       {1e-7, "0.0000001"},
                                                       {std::numeric_limits<double>::infinity(), "Infinity"}}) {
        EXPECT_EQ(l10n::doubleText(c.value), c.text);
    }
    EXPECT_EQ(l10n::intText(1234567), "1234567");
    EXPECT_EQ(l10n::intText(-42), "-42");
    // The smallest 64-bit value has no positive counterpart, so code that negates first and then
    // writes the digits would overflow here.
    EXPECT_EQ(l10n::intText(std::numeric_limits<qint64>::min()), "-9223372036854775808");
    EXPECT_EQ(l10n::objectText(QStringLiteral("a %1 {b}")), "a %1 {b}");
    EXPECT_EQ(l10n::objectText(42), "42");
    EXPECT_EQ(l10n::objectText(qint64(-5000000000)), "-5000000000");
    EXPECT_EQ(l10n::objectText(2.0), "2.0");
    // 0.5 is exact in a float, so widening it to double adds no stray digits.
    EXPECT_EQ(l10n::objectText(0.5f), "0.5");
}

TEST(AppLocalizations, LocaleResolution) {
    struct Case {
        const char* setting;
        const char* catalogue;
    };
    // Resolution reduces a setting to a catalogue: a country is dropped unless it has its own
    // catalogue, so zh_HK gives zh but zh_TW stays. The old code "in" is read as "id". A language
    // without a catalogue, the C and POSIX locales and an empty setting end at English.
    for (const Case& c : std::vector<Case>{{"de", "de"},
                                           {"de_AT", "de"},
                                           {"in", "id"},
                                           {"in_ID", "id"},
                                           {"zh_TW", "zh_TW"},
                                           {"zh_CN", "zh"},
                                           {"zh", "zh"},
                                           {"zh_HK", "zh"},
                                           {"pt_BR", "pt"},
                                           {"en_GB", "en"},
                                           {"sv", "en"},
                                           {"iw", "en"},
                                           {"C", "en"},
                                           {"POSIX", "en"},
                                           {"", "en"}}) {
        EXPECT_EQ(LocalizationScope::resolve(QString::fromUtf8(c.setting)).localeName(), c.catalogue) << c.setting;
    }

    // The delegate is asked directly here, without the fallback to English. That is why "iw" is
    // unsupported, although resolve gave "en" for it above.
    const AppLocalizationsDelegate& delegate = AppLocalizations::delegate;
    EXPECT_TRUE(delegate.isSupported(AppLocale(QStringLiteral("in"))));
    EXPECT_TRUE(delegate.isSupported(AppLocale(QStringLiteral("zh"), QStringLiteral("TW"))));
    EXPECT_FALSE(delegate.isSupported(AppLocale(QStringLiteral("iw"))));
    EXPECT_FALSE(delegate.isSupported(AppLocale(QStringLiteral("C"))));
    EXPECT_FALSE(delegate.isSupported(AppLocale(QStringLiteral("DE"))));  // codes are case-sensitive

    // Only the country actually given selects traditional characters, not a script.
    EXPECT_EQ(delegate.load(AppLocale(QStringLiteral("zh"), {}, QStringLiteral("Hant"))).localeName(), "zh");
    EXPECT_EQ(delegate.load(AppLocale(QStringLiteral("zh"), QStringLiteral("TW"), QStringLiteral("Hant"))).localeName(),
              "zh_TW");

    const QList<AppLocale> supported = AppLocalizations::supportedLocales();
    QStringList names;
    for (const AppLocale& locale : supported) names << locale.toString();
    EXPECT_EQ(names, kLocales);
}

TEST(AppLocalizations, UnsupportedLocaleFailsWithItsCanonicalName) {
    // The message names the locale in canonical form, not as it was given: iw becomes he, mo
    // becomes ro and ZR becomes CD, while YU stays. A script stands between language and country.
    const struct {
        AppLocale locale;
        const char* shown;
    } cases[] = {{AppLocale(QStringLiteral("fa"), QStringLiteral("IR")), "fa_IR"},
                 {AppLocale(QStringLiteral("iw"), QStringLiteral("IL")), "he_IL"},
                 {AppLocale(QStringLiteral("sr"), QStringLiteral("YU"), QStringLiteral("Latn")), "sr_Latn_YU"},
                 {AppLocale(QStringLiteral("mo"), QStringLiteral("ZR")), "ro_CD"}};
    for (const auto& c : cases) {
        try {
            lookupAppLocalizations(c.locale);
            ADD_FAILURE() << c.shown;
        } catch (const ArgumentError& error) {
            // Compares just the start, because the message goes on after the locale name.
            EXPECT_TRUE(error.message().startsWith(
                QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". ").arg(c.shown)))
                << error.message().toStdString();
        }
    }
}

TEST(AppLocalizations, AutoFollowsTheSystemLocale) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        const char* catalogue;
    };
    // The rows fix the order of precedence: LC_ALL, then LC_MESSAGES, then LANG, with an empty
    // variable passed over like an unset one. LANGUAGE comes before LANG in the "ko:en" row, and
    // its first entry wins. LC_ALL set to C.UTF-8 still outranks a German LANG and so gives
    // English.
    for (const Case& c : std::vector<Case>{{nullptr, "de_AT.UTF-8", "fr_FR.UTF-8", "ja_JP.UTF-8", "de"},
                                           {"", "", "fr_FR.UTF-8", "ja_JP.UTF-8", "fr"},
                                           {nullptr, nullptr, nullptr, "zh_TW.UTF-8", "zh_TW"},
                                           {nullptr, nullptr, nullptr, "zh_CN.GB2312", "zh"},
                                           {nullptr, nullptr, nullptr, "zh", "zh"},
                                           {"ko:en", nullptr, nullptr, "de_DE.UTF-8", "ko"},
                                           {nullptr, nullptr, nullptr, "in_ID", "id"},
                                           {nullptr, nullptr, nullptr, "sv_SE.UTF-8", "en"},
                                           {nullptr, "C.UTF-8", nullptr, "de_DE.UTF-8", "en"},
                                           {nullptr, nullptr, nullptr, "POSIX", "en"},
                                           {nullptr, nullptr, nullptr, nullptr, "en"}}) {
        // Made anew for each row, so its destructor restores the real environment before the next
        // row sets its own.
        SystemLocaleEnv env(c.language, c.lcAll, c.lcMessages, c.lang);
        EXPECT_EQ(LocalizationScope::resolve(QStringLiteral("auto")).localeName(), c.catalogue) << c.lang;
    }
}

TEST(AppLocalizations, ScopeSignalsOnlyWhenTheCatalogueChanges) {
    LocalizationScope& scope = LocalizationScope::instance();
    // The scope is shared by the whole process, so its setting is kept here and put back at the
    // end. That happens after the inner block has restored the environment, so a saved "auto" is
    // resolved against the real system locale.
    const QString before = scope.localeSetting();
    {
        SystemLocaleEnv env(nullptr, nullptr, nullptr, "de_CH.UTF-8");
        // Set before the spy exists, so that the test starts from a known catalogue and this
        // change is not counted.
        scope.setLocaleSetting(QStringLiteral("en"));
        QSignalSpy changed(&scope, &LocalizationScope::changed);

        scope.setLocaleSetting(QStringLiteral("zh_TW"));
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(AppLocalizations::of().settings(), QString::fromUtf8("設定"));
        scope.setLocaleSetting(QStringLiteral("de"));
        scope.setLocaleSetting(QStringLiteral("auto"));  // the system's German: same texts
        // Two signals for three changes: zh_TW and de each load a new catalogue, while auto
        // resolves de_CH to the German one already in use. The setting itself still becomes
        // "auto".
        EXPECT_EQ(changed.count(), 2);
        EXPECT_EQ(scope.localeSetting(), "auto");
        EXPECT_EQ(AppLocalizations::of().settings(), "Einstellungen");
        scope.setLocaleSetting(QStringLiteral("sv"));
        // Swedish has no catalogue, but falling back from German to English is still a change, so
        // it signals.
        EXPECT_EQ(changed.count(), 3);
        EXPECT_EQ(AppLocalizations::of().localeName(), "en");
    }
    scope.setLocaleSetting(before);
}

TEST(AppLocalizations, GeneratedMembersMatchTheData) {
    const QString script = QStringLiteral(QUIBBET_SOURCE_DIR "/src/l10n/gen_app_localizations.py");
    ASSERT_TRUE(QFileInfo::exists(script)) << script.toStdString();
    QProcess generator;
    generator.start(QStringLiteral("python3"), {script, QStringLiteral("--check")});
    // Waits up to 60 seconds. The result is false when python3 cannot be started as well as on a
    // timeout, and the test then stops here.
    ASSERT_TRUE(generator.waitForFinished(60000));
    // Checked beside the exit code because that code has no meaning after a crash.
    EXPECT_EQ(generator.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(generator.exitCode(), 0) << generator.readAllStandardOutput().toStdString()
                                       << generator.readAllStandardError().toStdString();
}
