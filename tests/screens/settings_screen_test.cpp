/*
 * Drives the settings page, its language and theme dialogs and the helpers that turn locale keys
 * and time offsets into text, checking both what is shown and what reaches the settings database.
 * Fixture tests host the page in one of two ways: alone in the test window with callbacks that
 * only record its requests, or inside the real MyApp, where a choice is applied and stored.
 * Dialogs are looked up in whichever host is in use. Database work and scans end later than the
 * click that starts them, so tests wait before they check stored values or rows.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "dialogs/configuration_dialog.h"
#include "dialogs/piper_dialog.h"
#include "dialogs/tts_voice_dialog.h"
#include "exchange/settings_import.h"
#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "screens/my_app.h"
#include "screens/setting_general.h"
#include "screens/settings_screen.h"
#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "services/tts_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/fake_file_dialogs.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/screenshot.h"
#include "support/stub_commands.h"
#include "support/widget_fixture.h"
#include "utils/desktop_color_scheme.h"
#include "widgets/app_theme.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/dialog_host.h"
#include "widgets/responsive_scaffold.h"
#include "widgets/tap_row.h"
#include "widgets/toggle_switch.h"

using test_support::await;

namespace {

using Pair = std::pair<QString, QString>;

// Holds what the page reports during one test: theme and language requests from a lone page, and
// the language updates meant for the account. app stays null until shell() is called, and that is
// how the dialog helpers tell the two set-ups apart.
class SettingsScreenTest : public WidgetTest {
public:
    // The order matters: the language is fixed to English because most expected texts are English,
    // system commands are hidden before any page can start a voice scan, and the database is
    // opened before the settings service that is initialised next to it.
    void SetUp() override {
        WidgetTest::SetUp();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        stubs.hideSystemCommands();
        TTSService::resetForTesting();
        AppSettings::instance().resetForTesting();
        await(DatabaseService::init(QStringLiteral("00000000")));
        await(AppSettingsService::init(true, QStringLiteral("00000000")));
        // The observer captures this fixture, so TearDown has to clear it before the fixture is
        // destroyed.
        AuthService::setLanguageUpdateObserverForTesting([this](QString language, QString timezone) {
            accountUpdates.append({language, timezone});
        });
    }
    // The widgets go first, deferred deletions included, while the database and services they use
    // are still there. Only then is the observer dropped, the database closed and the process-wide
    // state put back, so the next test does not inherit a language or a setting.
    void TearDown() override {
        app.reset();
        window.reset();
        flushDeletes();
        AuthService::setLanguageUpdateObserverForTesting({});
        await(DatabaseService::close());
        TTSService::resetForTesting();
        AppSettings::instance().resetForTesting();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        WidgetTest::TearDown();
    }

    // A page in the test window with callbacks that record what it asks of the shell.
    SettingsScreen* page(const QString& key = QStringLiteral("auto"), ThemeMode mode = ThemeMode::light) {
        // Each recorded language request is the pair (locale key, language key). The two differ
        // for the automatic choice: with a German system the pair is ("de_DE", "auto").
        auto* screen = new SettingsScreen(
            key, mode, [this](ThemeMode m) { themeCalls.append(m); },
            [this](AppLocale locale, QString k) { localeCalls.append({localeKeyFromLocale(locale), k}); });
        // The window takes ownership of the page, so tests must not delete it while they still use
        // the window's content.
        window->setCentralWidget(screen);
        QCoreApplication::processEvents();
        return screen;
    }
    // The real shell, showing its Settings section.
    SettingsScreen* shell() {
        // The shell is given a colour scheme source without a bus connection, so the theme of the
        // machine running the test has no say in the result.
        app = std::make_unique<MyApp>(&noDesktop);
        app->show();
        // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. The
        // wait for an active window matters to tests that send keys to the focus widget, which
        // exists only in an active window.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        app->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(app.get()));
        // Section 3 is Settings. The cast below gives null if another screen is shown, so callers
        // check the result before using it.
        app->selectedIndexNotifier().setValue(3);
        QCoreApplication::processEvents();
        return qobject_cast<SettingsScreen*>(app->scaffold()->currentScreen());
    }
    // Once shell() has run, dialogs open in the app's own host and no longer in the fixture's.
    DialogHost* shownHost() const { return app ? app->dialogHost() : host; }
    template <typename T>
    T* dialog() const {
        // Null when no dialog is open or when the top one holds no T. Only the top panel is
        // searched, so a dialog covered by another is not found.
        QWidget* panel = shownHost()->topPanel();
        return panel ? panel->findChild<T*>() : nullptr;
    }
    // Queues a job that does nothing and waits for it, so writes queued earlier are done when it
    // returns. Events are handled afterwards, so that the page can react to what those writes
    // reported.
    static void settle() {
        await(DatabaseService::run([](SqliteDatabase&) { return 0; }));
        QCoreApplication::processEvents();
    }
    // Reads the table itself and not the settings objects, so it shows what was really written. A
    // key without a row reads as empty text, which tests use as "never stored".
    QString stored(const QString& key) {
        return await(DatabaseService::run([key](SqliteDatabase& db) {
            return db.scalar(QStringLiteral("SELECT value FROM settings WHERE key = ?"), {key}).toString();
        }));
    }
    // A failed ASSERT leaves only this helper: the calling test is marked as failed but runs on.
    void waitForScan(SettingsScreen* screen) {
        ASSERT_TRUE(QTest::qWaitFor([screen] { return !screen->loadingVoices(); }, 10000));
    }

    StubCommands stubs;
    QList<Pair> accountUpdates;
    QList<ThemeMode> themeCalls;
    QList<Pair> localeCalls;
    // Declared before app, so it is destroyed after it: MyApp is handed a pointer to this object.
    DesktopColorScheme noDesktop{QDBusConnection(QStringLiteral("no-bus"))};
    std::unique_ptr<MyApp> app;
};

// Labels, keys and offsets are plain functions, so they are tested without a window or a database.
TEST(LanguageTable, LabelsKeysAndLocales) {
    // One more than the 18 languages offered below: Arabic has a label but no place in the dialog.
    EXPECT_EQ(languagePresentations().size(), 19);
    QStringList offered;
    for (const AppLocale& locale : dialogLocales()) offered << localeKeyFromLocale(locale);
    // The joined text pins the order as well as the content. The keyboard test relies on this
    // order: English is first, and German is followed by Japanese and French.
    EXPECT_EQ(offered.join(','), "en,de,ja,fr,ko,zh_TW,it,es,nl,pt,pl,tr,id,vi,zh,hi,ru,bn");

    // A key is matched whole where it can be, so zh and zh_TW get different labels, and otherwise
    // by its language. A language without any label shows its code in title case, so sv_SE becomes
    // "Sv".
    struct Case {
        const char* key;
        const char* label;
    } cases[] = {
        {"de", "🇩🇪 German - Deutsch"},
        {"zh_TW", "🇹🇼 Traditional Chinese - 繁體中文"},
        {"zh", "🇨🇳 Simplified Chinese - 简体中文"},
        {"pt_BR", "🇧🇷 Portuguese - Português"},  // found by its language alone
        {"pt_PT", "🇧🇷 Portuguese - Português"},
        {"ar", "🇸🇦 Arabic - العربية"},  // labelled, though not offered
        {"sv_SE", "Sv"},
        {"zh_Hant_TW", "🇹🇼 Traditional Chinese - 繁體中文"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(localeLabel(localeFromKey(QString::fromUtf8(c.key))), QString::fromUtf8(c.label)) << c.key;
    }
    // The country is the part after the last "_".
    const AppLocale threeParts = localeFromKey(QStringLiteral("zh_Hant_TW"));
    // The script part is dropped, so a three-part key does not survive the round trip: zh_Hant_TW
    // is written back as zh_TW.
    EXPECT_EQ(threeParts.languageCode(), "zh");
    EXPECT_EQ(threeParts.countryCode(), "TW");
    EXPECT_EQ(localeKeyFromLocale(threeParts), "zh_TW");
    EXPECT_EQ(localeKeyFromLocale(localeFromKey(QStringLiteral("de"))), "de");
    EXPECT_EQ(titleCase(QStringLiteral("sv")), "Sv");
    EXPECT_EQ(titleCase(QStringLiteral("hELLO wORLD")), "Hello World");
    EXPECT_EQ(titleCase(QString()), "");

    // Offsets are in seconds and cut to whole hours towards zero: -12600 is -3.5 hours and gives
    // -3, 19800 is 5.5 hours and gives +5. An offset of -1800 is cut to zero and takes the plus
    // sign, so "UTC-0" does not appear.
    EXPECT_EQ(SettingsScreen::timeZoneText(-(3 * 3600 + 1800)), "UTC-3");
    EXPECT_EQ(SettingsScreen::timeZoneText(5 * 3600 + 1800), "UTC+5");
    EXPECT_EQ(SettingsScreen::timeZoneText(0), "UTC+0");
    EXPECT_EQ(SettingsScreen::timeZoneText(-1800), "UTC+0");
    EXPECT_EQ(SettingsScreen::timeZoneText(8 * 3600), "UTC+8");
    EXPECT_EQ(SettingsScreen::timeZoneText(-5 * 3600), "UTC-5");
}

TEST(LanguageTable, AutomaticSubtitleFollowsTheSystemLocale) {
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
    {
        // Each ScopedEnv lives in its own block, so one simulated system language is gone before
        // the next is set.
        ScopedEnv language("LANGUAGE", "de_DE");
        EXPECT_EQ(languageSubtitle(QStringLiteral("auto")), QString::fromUtf8("Auto - 🇩🇪 German - Deutsch"));
        // The key "auto" resolves to the system's locale with its country, while the subtitle
        // above needs only the language to find its label.
        EXPECT_EQ(localeKeyFromLocale(localeFromKey(QStringLiteral("auto"))), "de_DE");
    }
    {
        ScopedEnv language("LANGUAGE", "sv_SE");
        EXPECT_EQ(languageSubtitle(QStringLiteral("auto")), "Auto - Sv");
    }
    // No language at all: the English the program then shows, not the locale's name "C".
    for (const char* none : {"C", "C.UTF-8", "POSIX"}) {
        // LANGUAGE is emptied as well, or a value from the machine running the test could still
        // name a language while LC_ALL says there is none.
        ScopedEnv language("LANGUAGE", "");
        ScopedEnv all("LC_ALL", none);
        EXPECT_EQ(languageSubtitle(QStringLiteral("auto")), QString::fromUtf8("Auto - 🇺🇸 English - English"))
            << none;
    }
    EXPECT_EQ(languageSubtitle(QStringLiteral("zh_TW")), QString::fromUtf8("🇹🇼 Traditional Chinese - 繁體中文"));
}

// Labels fall back to the language alone but the highlight does not: pt_BR is labelled as
// Portuguese elsewhere, yet no row is selected for it, because the row's key is pt. In the same
// way zh must not light up the zh_TW row.
TEST_F(SettingsScreenTest, LanguageDialogHighlightsTheCurrentKeyOnly) {
    struct Case {
        const char* key;
        bool autoSelected;
        const char* selectedRow;  // none: no language row
    } cases[] = {{"auto", true, nullptr}, {"zh_TW", false, "zh_TW"}, {"zh", false, "zh"}, {"pt_BR", false, nullptr}};
    for (const Case& c : cases) {
        showLanguageDialog(window.get(), QString::fromLatin1(c.key), {});
        QCoreApplication::processEvents();
        auto* shown = dialog<LanguageDialog>();
        ASSERT_TRUE(shown) << c.key;
        EXPECT_EQ(shown->autoRow()->isSelected(), c.autoSelected) << c.key;
        QStringList selected;
        for (SettingChoiceRow* row : shown->languageRows()) {
            // A row carries its key in its object name, so cutting the prefix from
            // "languageRow_zh_TW" leaves "zh_TW".
            if (row->isSelected()) selected << row->objectName().mid(QStringLiteral("languageRow_").size());
        }
        EXPECT_EQ(selected, c.selectedRow ? QStringList{QString::fromLatin1(c.selectedRow)} : QStringList()) << c.key;
        // The automatic row is not counted among the language rows.
        EXPECT_EQ(shown->languageRows().size(), 18);
        // The dialog is dismissed and really deleted before the next case, so that the next lookup
        // cannot find the old one.
        host->dismissTop();
        flushDeletes();
    }
}

TEST_F(SettingsScreenTest, LanguageDialogChoosesByClickOrKeyboardAndClosingChoosesNothing) {
    QList<Pair> chosen;
    // Here the language key comes first and the locale second, the reverse of the pairs in
    // localeCalls.
    const auto record = [&chosen](QString key, AppLocale locale) { chosen.append({key, localeKeyFromLocale(locale)}); };

    showLanguageDialog(window.get(), QStringLiteral("auto"), record);
    QCoreApplication::processEvents();
    LanguageDialog* shown = dialog<LanguageDialog>();
    ASSERT_TRUE(shown);
    QTest::mouseClick(shown->findChild<SettingChoiceRow*>("languageRow_zh_TW"), Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(chosen, (QList<Pair>{{"zh_TW", "zh_TW"}}));
    EXPECT_EQ(host->dialogCount(), 0);

    // Escape, the close button and a click beside it choose nothing.
    showLanguageDialog(window.get(), QStringLiteral("auto"), record);
    QCoreApplication::processEvents();
    // The key goes to whatever has the focus, so this also needs the dialog to have taken the
    // focus when it opened.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    flushDeletes();
    showLanguageDialog(window.get(), QStringLiteral("auto"), record);
    QCoreApplication::processEvents();
    QTest::mouseClick(host->topPanel()->findChild<QAbstractButton*>("dialogCloseButton"), Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(host->dialogCount(), 0);
    // Still only the click on the Chinese row from before: neither way of closing called the
    // callback.
    EXPECT_EQ(chosen.size(), 1);

    // The keyboard starts on the current choice: from German, Down twice is French.
    showLanguageDialog(window.get(), QStringLiteral("de"), record);
    QCoreApplication::processEvents();
    ASSERT_TRUE(dialog<LanguageDialog>());
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "languageRow_de");
    // The path is German, Japanese, French, back to Japanese and French again, so movement in both
    // directions is covered before the choice is made.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "languageRow_fr");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    flushDeletes();
    EXPECT_EQ(chosen.last(), Pair("fr", "fr"));

    // Up from the first language reaches the automatic row, which hands the system locale.
    ScopedEnv language("LANGUAGE", "ko_KR");
    // English is the first language row, so a single Up leaves the list for the row above it.
    showLanguageDialog(window.get(), QStringLiteral("en"), record);
    QCoreApplication::processEvents();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "autoLanguageRow");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    flushDeletes();
    // The key stays "auto", so the choice goes on following the system, while the locale is the
    // one the system names at this moment.
    EXPECT_EQ(chosen.last(), Pair("auto", "ko_KR"));
}

// Follows a choice all the way through the real shell: the interface language, the stored key, the
// account update and the page's own row. It is then repeated for the automatic row and for
// English.
TEST_F(SettingsScreenTest, ChoosingALanguageSwitchesStoresAndTellsTheAccount) {
    SettingsScreen* screen = shell();
    ASSERT_TRUE(screen);
    // A fixed offset makes the time zone sent to the account independent of the machine: -12600
    // seconds become "UTC-3".
    screen->setUtcOffsetSourceForTesting([] { return -(3 * 3600 + 1800); });
    QTest::mouseClick(screen->tile(SettingsScreen::language), Qt::LeftButton);
    auto* shown = dialog<LanguageDialog>();
    ASSERT_TRUE(shown);
    QTest::mouseClick(shown->findChild<SettingChoiceRow*>("languageRow_zh_TW"), Qt::LeftButton);
    // Waits for the stored key before it is read; flushDeletes() then lets the closed dialog go,
    // so that none is counted.
    settle();
    flushDeletes();
    EXPECT_EQ(app->dialogHost()->dialogCount(), 0);
    EXPECT_EQ(AppLocalizations::of().localeName(), "zh_TW");
    EXPECT_EQ(app->languageKey(), "zh_TW");
    EXPECT_EQ(stored(QStringLiteral("locale")), "zh_TW");
    EXPECT_EQ(accountUpdates, (QList<Pair>{{"zh_TW", "UTC-3"}}));
    // The same page, in the new language.
    EXPECT_EQ(app->scaffold()->currentScreen(), screen);
    EXPECT_EQ(screen->languageKey(), "zh_TW");
    EXPECT_EQ(screen->tile(SettingsScreen::language)->title(), AppLocalizations::of().language());
    EXPECT_EQ(screen->tile(SettingsScreen::language)->subtitle(), QString::fromUtf8("🇹🇼 Traditional Chinese - 繁體中文"));

    ScopedEnv language("LANGUAGE", "de_DE");
    // 19800 seconds is five and a half hours, sent to the account as "UTC+5".
    screen->setUtcOffsetSourceForTesting([] { return 5 * 3600 + 1800; });
    QTest::mouseClick(screen->tile(SettingsScreen::language), Qt::LeftButton);
    QTest::mouseClick(dialog<LanguageDialog>()->autoRow(), Qt::LeftButton);
    settle();
    EXPECT_EQ(stored(QStringLiteral("locale")), "auto");
    // For the automatic choice the account is told "en", although the interface itself turns
    // German and the stored key is "auto".
    EXPECT_EQ(accountUpdates.last(), Pair("en", "UTC+5"));
    EXPECT_EQ(AppLocalizations::of().localeName(), "de");
    // Only the word for "automatic" is translated; the language label keeps its English and native
    // names in every interface language.
    EXPECT_EQ(screen->tile(SettingsScreen::language)->subtitle(), QString::fromUtf8("Automatisch - 🇩🇪 German - Deutsch"));

    screen->setUtcOffsetSourceForTesting([] { return 0; });
    QTest::mouseClick(screen->tile(SettingsScreen::language), Qt::LeftButton);
    QTest::mouseClick(dialog<LanguageDialog>()->findChild<SettingChoiceRow*>("languageRow_en"), Qt::LeftButton);
    settle();
    EXPECT_EQ(accountUpdates.last(), Pair("en", "UTC+0"));
}

TEST_F(SettingsScreenTest, ThemeDialogAppliesStoresAndClosesAndTheSwitchStaysOpen) {
    SettingsScreen* screen = shell();
    ASSERT_TRUE(screen);
    QSignalSpy refreshed(screen, &SettingsScreen::refreshed);
    // Choosing a mode closes the dialog, so each choice opens a new one and earlier pointers must
    // not be used again.
    const auto openTheme = [&] {
        QTest::mouseClick(screen->tile(SettingsScreen::theme), Qt::LeftButton);
        return dialog<ThemeDialog>();
    };
    ThemeDialog* shown = openTheme();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->modeRows().size(), 3);
    QTest::mouseClick(shown->modeRows()[0], Qt::LeftButton);  // system: the desktop says nothing: light
    settle();
    EXPECT_EQ(app->themeMode(), ThemeMode::system);
    EXPECT_FALSE(AppTheme::isDark());

    shown = openTheme();
    EXPECT_TRUE(shown->modeRows()[0]->isSelected());
    QTest::mouseClick(shown->modeRows()[2], Qt::LeftButton);
    settle();
    flushDeletes();
    EXPECT_TRUE(AppTheme::isDark());
    EXPECT_EQ(stored(QStringLiteral("themeMode")), "dark");
    EXPECT_TRUE(screen->themeLine()->text().startsWith("Dark"));
    EXPECT_EQ(app->dialogHost()->dialogCount(), 0);

    // The mode already selected still stores, refreshes and closes.
    await(DatabaseService::setSetting(QStringLiteral("themeMode"), QStringLiteral("x")));
    shown = openTheme();
    EXPECT_TRUE(shown->modeRows()[2]->isSelected());
    // Cleared so that only refreshes caused by the coming choice are counted. The check asks for
    // at least one, as the number is not part of the rule.
    refreshed.clear();
    // Works without moving first because the dialog opens with the focus on the selected row, here
    // the dark one.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    settle();
    flushDeletes();
    EXPECT_EQ(stored(QStringLiteral("themeMode")), "dark");
    EXPECT_GE(refreshed.size(), 1);
    EXPECT_EQ(app->dialogHost()->dialogCount(), 0);

    // The colourful switch twice: the setting as before, the dialog open, the line refreshed each time.
    const bool before = AppSettings::instance().colorfulModeEnabled();
    shown = openTheme();
    ToggleSwitch* toggle = shown->colorfulSwitch();
    EXPECT_EQ(toggle->isChecked(), before);
    for (int i = 1; i <= 2; ++i) {
        QTest::mouseClick(toggle, Qt::LeftButton);
        settle();
        const bool now = i == 1 ? !before : before;
        EXPECT_EQ(AppSettings::instance().colorfulModeEnabled(), now);
        EXPECT_EQ(toggle->isChecked(), now);
        EXPECT_EQ(screen->themeLine()->colorfulHighlighted(), now);
        EXPECT_EQ(stored(QStringLiteral("colorful_mode")), now ? "true" : "false");
    }
    // The same object is still on top: unlike a mode row, the switch neither closes the dialog nor
    // replaces it.
    EXPECT_EQ(dialog<ThemeDialog>(), shown);
    // The theme dialog never writes the older boolean.
    EXPECT_EQ(stored(QStringLiteral("darkMode")), "");
}

TEST_F(SettingsScreenTest, ImportedThemeAndLanguage) {
    ScopedEnv language("LANGUAGE", "de_DE");
    // A themeMode with text in it wins over darkMode, so "light" stays light beside darkMode true.
    // An empty or absent themeMode falls back to darkMode, which counts only as a real boolean:
    // the text "false" changes nothing. A null locale is treated as absent.
    struct Case {
        const char* name;
        QVariantMap configuration;
        std::optional<ThemeMode> theme;
        std::optional<Pair> locale;  // (locale key, language key)
    } cases[] = {
        {"system", {{"themeMode", "system"}}, ThemeMode::system, {}},
        {"an old auto is dark", {{"themeMode", "auto"}}, ThemeMode::dark, {}},
        {"light", {{"themeMode", "light"}, {"darkMode", true}}, ThemeMode::light, {}},
        {"empty mode, darkMode true", {{"themeMode", ""}, {"darkMode", true}}, ThemeMode::dark, {}},
        {"darkMode false", {{"darkMode", false}}, ThemeMode::light, {}},
        {"darkMode as text", {{"darkMode", "false"}}, {}, {}},
        {"null locale", {{"locale", QVariant()}}, {}, {}},
        {"locale auto", {{"locale", "auto"}}, {}, Pair("de_DE", "auto")},
        {"locale zh_TW", {{"locale", "zh_TW"}, {"themeMode", "dark"}}, ThemeMode::dark, Pair("zh_TW", "zh_TW")},
    };
    // Starts on Japanese, a language no case imports, so a changed key can only come from the
    // import.
    SettingsScreen* screen = page(QStringLiteral("ja"));
    for (const Case& c : cases) {
        // The page is shared by all cases, so its recorded calls are cleared before each one.
        themeCalls.clear();
        localeCalls.clear();
        screen->applyImportedThemeAndLocale(c.configuration);
        // Compared as a count first: Qt's comparison of two empty lists hands memcmp a null pointer.
        ASSERT_EQ(themeCalls.size(), c.theme ? 1 : 0) << c.name;
        if (c.theme) EXPECT_EQ(themeCalls.first(), *c.theme) << c.name;
        EXPECT_EQ(localeCalls, c.locale ? QList<Pair>{*c.locale} : QList<Pair>()) << c.name;
        // After importing "auto" the page keeps "auto" as its key, though the shell was handed
        // de_DE.
        if (c.locale) EXPECT_EQ(screen->languageKey(), c.locale->second) << c.name;
    }
    // Repeated because the last case left the page on zh_TW.
    screen->applyImportedThemeAndLocale({{"locale", "auto"}});
    EXPECT_EQ(screen->tile(SettingsScreen::language)->subtitle(), QString::fromUtf8("Auto - 🇩🇪 German - Deutsch"));
    // Nothing goes to the account and nothing is stored by the page.
    settle();
    EXPECT_TRUE(accountUpdates.isEmpty());
    EXPECT_EQ(stored(QStringLiteral("locale")), "");
}

TEST_F(SettingsScreenTest, RowsVersionAndSignInListener) {
    // The version is forgotten first, or one already loaded by another test could be shown at once
    // and the placeholder would not be seen.
    AuthService::forgetAppVersionForTesting();
    // Built by hand because page() handles events, and the version might arrive before the
    // placeholder is checked.
    auto* screen = new SettingsScreen(QStringLiteral("auto"), ThemeMode::light, {}, {});
    // At once, before any event is handled: the version is not known yet.
    EXPECT_EQ(screen->tile(SettingsScreen::about)->subtitle(), "Version ...");
    window->setCentralWidget(screen);
    ASSERT_TRUE(QTest::qWaitFor([screen] { return screen->tile(SettingsScreen::about)->subtitle() != "Version ..."; }));
    EXPECT_EQ(screen->tile(SettingsScreen::about)->subtitle(), "Version 0.1.0");
    EXPECT_EQ(await(AuthService::appVersion()), "0.1.0");

    // The voice row has no tap action while a scan is running, so the loop below would fail on it
    // without this wait.
    waitForScan(screen);
    // Every row opens its dialog, shows the chevron and takes the focus.
    for (int i = 0; i < SettingsScreen::rowCount; ++i) {
        const auto row = SettingsScreen::Row(i);
        const bool opens = true;
        SettingTile* tile = screen->tile(row);
        EXPECT_EQ(tile->hasTapAction(), opens) << i;
        EXPECT_EQ(tile->showsChevron(), opens) << i;
        EXPECT_EQ(tile->focusPolicy() == Qt::StrongFocus, opens) << i;
        EXPECT_EQ(tile->cursor().shape() == Qt::PointingHandCursor, opens) << i;
        QTest::mouseClick(tile, Qt::LeftButton);
        EXPECT_EQ(host->dialogCount(), opens ? 1 : 0) << i;
        // Closed on every turn, so the count of one always belongs to the row just clicked.
        host->dismissTop();
        flushDeletes();
    }
    EXPECT_EQ(screen->tile(SettingsScreen::voice)->subtitle(), "Auto");
    EXPECT_EQ(screen->tile(SettingsScreen::piper)->title(), "Piper");
    EXPECT_EQ(screen->tile(SettingsScreen::piper)->subtitle(), "Configure Piper paths");
    EXPECT_EQ(screen->tile(SettingsScreen::configuration)->subtitle(), "Import & export configuration, Data cleanup");
    EXPECT_EQ(screen->profileHeaderColor(), QColor::fromRgbF(0x7C / 255.0, 0x4D / 255.0, 1.0, 0.45));

    QSignalSpy refreshed(screen, &SettingsScreen::refreshed);
    AuthService::notifyListeners();
    EXPECT_EQ(refreshed.size(), 1);
    // The page has to take its listener away when it is destroyed; otherwise the notification
    // below would call into a deleted page.
    delete screen;
    // The key is free again: a new listener under it is the only one told.
    int told = 0;
    AuthService::addListener(SettingsScreen::kListenerKey, [&told] { ++told; });
    AuthService::notifyListeners();
    EXPECT_EQ(told, 1);
    // The callback refers to a local variable, so it must not stay registered after the test ends.
    AuthService::removeListener(SettingsScreen::kListenerKey);
}

// Both values are stored before the page is built, and its rows are checked right after: they must
// be there on first show and not wait for the voice scan.
TEST_F(SettingsScreenTest, StoredVoiceAndPiperCommandShowInTheirRows) {
    await(DatabaseService::setSetting(QStringLiteral("ttsVoice"), QStringLiteral("en-gb")));
    await(DatabaseService::setSetting(QStringLiteral("piperCommandPath"), QStringLiteral("/opt/piper/piper")));
    SettingsScreen* screen = page();
    EXPECT_EQ(screen->tile(SettingsScreen::voice)->subtitle(), "en-gb");
    EXPECT_EQ(screen->tile(SettingsScreen::piper)->subtitle(), "/opt/piper/piper");
    waitForScan(screen);
}

TEST_F(SettingsScreenTest, VoiceAndPiperRowsOpenTheirDialogsAndShowTheirChoice) {
    StubCommands::Options espeak;
    espeak.stdoutText = "Pty Language Age/Gender VoiceName          File          Other Languages\n"
                        " 5  en-gb           M  english              default\n";
    // Keeps the scan running for about two seconds, long enough to check the row while it is still
    // loading.
    espeak.extraScript = QStringLiteral("sleep 2");
    stubs.add(QStringLiteral("espeak"), espeak);
    SettingsScreen* screen = page();
    SettingTile* voiceRow = screen->tile(SettingsScreen::voice);
    // While the first scan runs there is nothing to choose from: no chevron, no dialog.
    ASSERT_TRUE(screen->loadingVoices());
    EXPECT_FALSE(voiceRow->hasTapAction());
    EXPECT_FALSE(voiceRow->showsChevron());
    QTest::mouseClick(voiceRow, Qt::LeftButton);
    EXPECT_EQ(host->dialogCount(), 0);
    waitForScan(screen);
    EXPECT_TRUE(voiceRow->showsChevron());

    QTest::mouseClick(voiceRow, Qt::LeftButton);
    auto* voices = dialog<TtsVoiceDialog>();
    ASSERT_NE(voices, nullptr);
    // Its one language section opened, then its voice chosen.
    QWidget* section = voices->findChild<QWidget*>(QLatin1String(TtsVoiceDialog::kSection));
    ASSERT_NE(section, nullptr);
    QTest::mouseClick(section, Qt::LeftButton);
    flushDeletes();
    QWidget* english = nullptr;
    // Searched again after the section was opened. Rows can exist without being visible, so only a
    // visible one is taken for the click.
    for (QWidget* row : voices->findChildren<QWidget*>(QLatin1String(TtsVoiceDialog::kVoiceRow))) {
        if (row->property("voiceId").toString() == "english" && row->isVisible()) english = row;
    }
    ASSERT_NE(english, nullptr);
    QTest::mouseClick(english, Qt::LeftButton);
    settle();
    // The voice is known by its VoiceName column, "english", and not by its language, "en-gb".
    EXPECT_EQ(voiceRow->subtitle(), "english");
    EXPECT_EQ(screen->selectedVoice(), "english");
    flushDeletes();

    // Piper: the saved command shows in its row at once.
    QTemporaryDir models;
    // An empty file is enough for a model, as the stubbed command never reads it.
    QFile model(models.filePath(QStringLiteral("voice.onnx")));
    ASSERT_TRUE(model.open(QIODevice::WriteOnly));
    model.close();
    const QString piper = stubs.add(QStringLiteral("piper"), {.stdoutText = "1.2.0\n"});
    QTest::mouseClick(screen->tile(SettingsScreen::piper), Qt::LeftButton);
    auto* piperDialog = dialog<PiperDialog>();
    ASSERT_NE(piperDialog, nullptr);
    piperDialog->commandField()->setText(piper);
    piperDialog->directoryField()->setText(models.path());
    QTest::mouseClick(piperDialog->saveButton(), Qt::LeftButton);
    // The row changes some time after the click on Save, so its text is waited for and not checked
    // at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->tile(SettingsScreen::piper)->subtitle() == piper; }, 10000));
    EXPECT_EQ(screen->piperModelDir(), models.path());
    waitForScan(screen);
}

TEST_F(SettingsScreenTest, VoiceScanFindsEspeakVoicesAfterThePageShows) {
    StubCommands::Options espeak;
    // Three lines of output give two voices: the header line is not taken for one, and the order
    // of the rest is kept.
    espeak.stdoutText = "Pty Language Age/Gender VoiceName          File          Other Languages\n"
                        " 5  af              M  afrikaans            other/af\n"
                        " 5  en-gb           M  english              default\n";
    stubs.add(QStringLiteral("espeak"), espeak);
    // The page shows before the scan has ended.
    auto* screen = new SettingsScreen(QStringLiteral("auto"), ThemeMode::light, {}, {});
    window->setCentralWidget(screen);
    // Checked before any event is handled, so the scan cannot have reported yet and the list must
    // be empty.
    EXPECT_TRUE(screen->loadingVoices());
    EXPECT_TRUE(screen->ttsVoices().isEmpty());
    waitForScan(screen);
    ASSERT_EQ(screen->ttsVoices().size(), 2);
    EXPECT_EQ(screen->ttsVoices()[1].id, "english");
}

// The configuration row opens the dialog; an import through it applies theme and language at once.
TEST_F(SettingsScreenTest, ConfigurationImportAppliesThemeAndLanguage) {
    FakeFileDialogs files;
    const QString path = home.path() + QStringLiteral("/config.json");
    test_support::writeAll(path, R"({"themeMode":"dark","locale":"zh_TW"})");
    // Set before the row is clicked, because the import asks for a file as soon as it starts.
    files.answer(path);
    SettingsScreen* screen = page();
    waitForScan(screen);
    QTest::mouseClick(screen->tile(SettingsScreen::configuration), Qt::LeftButton);
    auto* configuration = dialog<ConfigurationDialog>();
    ASSERT_TRUE(configuration);
    QTest::mouseClick(configuration->row(ConfigurationDialog::importConfiguration), Qt::LeftButton);
    // Only the theme call is waited for, so the language call must have come by the time this wait
    // ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !themeCalls.isEmpty(); }, 10000));
    EXPECT_EQ(themeCalls, QList<ThemeMode>{ThemeMode::dark});
    EXPECT_EQ(localeCalls, (QList<Pair>{Pair("zh_TW", "zh_TW")}));
    // The page's callbacks only record here, so this value was written by the import itself.
    EXPECT_EQ(stored(QStringLiteral("themeMode")), "dark");
}

// A configuration file may not plant a command: the Piper paths and the sync engine's keys
// are never imported, so neither the page's voice scan nor the next start runs anything.
TEST_F(SettingsScreenTest, ImportedConfigurationNeverPlantsAPiperCommand) {
    StubCommands::Options answers;
    answers.stdoutText = "piper 1.2\n";
    // The planted command really exists and its calls are recorded, so a run would be noticed and
    // could not just fail unseen.
    const QString piper = stubs.add(QStringLiteral("planted-piper"), answers);
    const QString models = home.path() + QStringLiteral("/models");
    ASSERT_TRUE(QDir().mkpath(models));
    QFile model(models + QStringLiteral("/voice.onnx"));
    ASSERT_TRUE(model.open(QIODevice::WriteOnly));
    model.close();

    // themeMode is the control: it may be imported, and finding it stored later shows that the
    // import ran and did not simply reject everything.
    QVariantMap imported{{"piperCommandPath", piper}, {"piperModelDir", models}, {"themeMode", "light"}};
    QMap<QString, QString> before;
    // Plants a value for each key that must not be imported and notes what was stored before.
    // Comparing with that later, and not with empty text, also holds for keys that already have a
    // value.
    for (const QString& key : SettingsImport::neverImported()) {
        if (!imported.contains(key)) imported.insert(key, QStringLiteral("planted"));
        before.insert(key, stored(key));
    }
    // Pins the size of the list, so adding or dropping a key makes this test fail until the number
    // is changed too.
    EXPECT_EQ(SettingsImport::neverImported().size(), 20);
    await(DatabaseService::importSettings(imported));
    EXPECT_EQ(stored(QStringLiteral("themeMode")), "light");

    SettingsScreen* screen = page();
    waitForScan(screen);
    EXPECT_EQ(screen->tile(SettingsScreen::piper)->subtitle(), "Configure Piper paths");
    // A restart: the profile opened again and the shell's start-up.
    window.reset();
    flushDeletes();
    await(DatabaseService::close());
    await(DatabaseService::init(QStringLiteral("00000000")));
    SettingsScreen* restarted = shell();
    ASSERT_TRUE(restarted);
    waitForScan(restarted);
    // A little extra time for a command started late, since the next check is that nothing ran.
    QTest::qWait(50);
    EXPECT_TRUE(stubs.calls(QStringLiteral("planted-piper")).isEmpty());
    for (auto it = before.cbegin(); it != before.cend(); ++it) EXPECT_EQ(stored(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(restarted->tile(SettingsScreen::piper)->subtitle(), "Configure Piper paths");
    // Nor does the configuration export carry them.
    for (const QString& key : SettingsImport::neverImported()) {
        // Each key is given a value first; without one its absence from the export would prove
        // nothing.
        await(DatabaseService::setSetting(key, QStringLiteral("local")));
        EXPECT_FALSE(DatabaseService::exportSettings().contains(key)) << key.toStdString();
    }
}

// The counterpart of the import test: the same two settings, stored directly and not through an
// import, do lead to the command being run.
TEST_F(SettingsScreenTest, PiperPathsStoredByTheirDialogStillRun) {
    StubCommands::Options answers;
    answers.stdoutText = "piper 1.2\n";
    const QString piper = stubs.add(QStringLiteral("piper-here"), answers);
    const QString models = home.path() + QStringLiteral("/models");
    // The folder holds no model, so the version query must not depend on finding one.
    ASSERT_TRUE(QDir().mkpath(models));
    await(DatabaseService::setSetting(QStringLiteral("piperCommandPath"), piper));
    await(DatabaseService::setSetting(QStringLiteral("piperModelDir"), models));
    SettingsScreen* screen = page();
    waitForScan(screen);
    EXPECT_EQ(screen->tile(SettingsScreen::piper)->subtitle(), piper);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !stubs.calls(QStringLiteral("piper-here")).isEmpty(); }, 10000));
    EXPECT_EQ(stubs.calls(QStringLiteral("piper-here")).first().args, QStringList{"--version"});
}

// The first line starting with "version:" counts. The space after the colon may be missing, a
// build suffix such as "+5" is kept, and a line without a value gives no version and not an empty
// one.
TEST(AppVersion, ManifestLines) {
    struct Case {
        const char* text;
        std::optional<QString> version;
    } cases[] = {
        {"name: quibbet\nversion: 2.3.4+5\n", QStringLiteral("2.3.4+5")},
        {"version:1.0", QStringLiteral("1.0")},
        {"  version: 1.0\n", std::nullopt},  // not at the start of a line
        {"version:\n", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe garbage \0 version", std::nullopt},
        {"version: 1\nversion: 2\n", QStringLiteral("1")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AuthService::versionFromManifest(QString::fromUtf8(c.text)), c.version) << c.text;
    }
}

TEST_F(SettingsScreenTest, PageKeepsItsPlaceAcrossThemeAndLanguageChanges) {
    SettingsScreen* screen = shell();
    ASSERT_TRUE(screen);
    // Small enough that the page has to scroll. The assertion on the maximum matters: at zero the
    // position check would pass without testing anything.
    app->resize(500, 400);
    QCoreApplication::processEvents();
    QScrollBar* bar = screen->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    const int position = bar->value();
    // Both changes go through the shell, which must update the page it has; a rebuilt page would
    // be another object and start at the top.
    app->changeTheme(ThemeMode::light);
    app->changeLocale(AppLocale(QStringLiteral("bn")), QStringLiteral("bn"));
    QCoreApplication::processEvents();
    EXPECT_EQ(app->scaffold()->currentScreen(), screen);
    EXPECT_EQ(bar->value(), position);
    EXPECT_EQ(screen->themeMode(), ThemeMode::light);
    EXPECT_EQ(screen->tile(SettingsScreen::fsrs)->title(), AppLocalizations::of().fsrsSettings());
    // Wide windows: the cards at most 720 wide, centred.
    app->resize(1280, 800);
    QCoreApplication::processEvents();
    QWidget* column = screen->cardColumn();
    EXPECT_EQ(column->width(), SettingsScreen::kMaxCardWidth);
    const int left = column->mapTo(screen, QPoint(0, 0)).x();
    // Centred to within 12 pixels: on a screen 1000 wide the column of 720 should start near (1000
    // - 720) / 2 = 140, so 128 to 152 passes.
    EXPECT_NEAR(left, (screen->width() - column->width()) / 2, 12);
}

// Two themes, two widths and two languages make eight looks, each saved as three pictures: the
// page, the language dialog and the theme dialog.
TEST_F(SettingsScreenTest, Screenshots) {
    for (bool dark : {false, true}) {
        for (int width : {500, 1280}) {
            for (const char* locale : {"ja", "bn"}) {
                const QString look =
                    QStringLiteral("%1_%2_%3").arg(dark ? "dark" : "light").arg(width).arg(QLatin1String(locale));
                // The look is applied before the page is built, so the page starts with the right
                // theme, size and language.
                applyLook(dark, QSize(width, 820), locale);
                SettingsScreen* screen = page(QString::fromLatin1(locale), dark ? ThemeMode::dark : ThemeMode::light);
                waitForScan(screen);
                // Waits until the version has replaced its "..." placeholder, or the picture would
                // depend on timing.
                EXPECT_TRUE(QTest::qWaitFor(
                    [screen] { return !screen->tile(SettingsScreen::about)->subtitle().endsWith("..."); }));
                saveScreenshot(window.get(), QStringLiteral("settings_screen_") + look);
                // A long subtitle is cut with the whole text as its tooltip.
                AutoTooltipText* configuration = screen->tile(SettingsScreen::configuration)->subtitleLabel();
                // Checked at the narrow width only. A subtitle that fits passes as it is; one that
                // is cut must offer its whole text.
                if (width == 500) {
                    EXPECT_TRUE(!configuration->isCut() || configuration->fullTextTooltip() == configuration->text());
                }

                showLanguageDialog(screen, QString::fromLatin1(locale), {});
                QCoreApplication::processEvents();
                saveScreenshot(window.get(), QStringLiteral("language_dialog_") + look);
                // The language dialog is removed completely before the theme dialog opens, so that
                // it does not show up in the next picture.
                host->dismissTop();
                flushDeletes();
                showThemeDialog(screen, dark ? ThemeMode::dark : ThemeMode::light, {}, {});
                QCoreApplication::processEvents();
                saveScreenshot(window.get(), QStringLiteral("theme_dialog_") + look);
                host->dismissTop();
                flushDeletes();
            }
        }
    }
}

}  // namespace
