#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <optional>

#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "screens/add_import_screen.h"
#include "screens/my_app.h"
#include "screens/review_screen.h"
#include "screens/settings_screen.h"
#include "screens/statistics_screen.h"
#include "services/tts_service.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/fake_desktop_portal.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/temp_home.h"
#include "sync/sync_service.h"
#include "utils/desktop_color_scheme.h"
#include "utils/errors.h"
#include "utils/navigator_key.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"
#include "widgets/fast_paste_editor.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/responsive_scaffold.h"

using test_support::await;

namespace {

// Records what the root view asks of the sync engine.
class RecordingSync : public SyncService {
public:
    // Holds the reason of each request in order, including one that then fails.
    QList<SyncReason> requests;
    int goActiveCalls = 0;
    int goIdleCalls = 0;
    // One word for each conflict method called, in order, so tests can tell which choice reached
    // the engine.
    QStringList answers;
    // Works for one request: the next call to requestSync() clears it and fails, and the call
    // after that succeeds again.
    bool failNextRequest = false;

    void goActive() override { ++goActiveCalls; }
    void goIdle() override { ++goIdleCalls; }
    QCoro::Task<bool> requestSync(SyncReason reason, bool) override {
        requests << reason;
        // exchange() reads the flag and clears it in one step, before the throw. In a coroutine
        // the exception is kept in the task and reaches whoever awaits it, as a failure of a real
        // sync would.
        if (std::exchange(failNextRequest, false)) throw StateError(QStringLiteral("offline"));
        co_return true;
    }
    QCoro::Task<void> resolveConflictCloud() override {
        answers << QStringLiteral("cloud");
        co_return;
    }
    QCoro::Task<void> resolveConflictLocal() override {
        answers << QStringLiteral("local");
        co_return;
    }
    QCoro::Task<void> cancelSyncConflict() override {
        answers << QStringLiteral("disable");
        co_return;
    }
};

class MyAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        SyncService::setInstanceForTesting(&sync);
        FloatingSnackBarService::instance().setNavigator(nullptr);
        FloatingSnackBarService::instance().setNavigatorKey(&navigatorKey());
        AppSettings::instance().autoSyncNotifier().setValue(false);
        await(DatabaseService::init(QStringLiteral("00000000")));
    }

    void TearDown() override {
        app.reset();
        flush();
        await(DatabaseService::close());
        SyncService::setInstanceForTesting(nullptr);
        AppSettings::instance().autoSyncNotifier().setValue(false);
        TTSService::currentVoice.reset();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        AppTheme::apply(false);
    }

    // Objects passed to deleteLater() are not reliably destroyed by processEvents() outside a
    // running event loop, so their deletion events are sent explicitly. The second pass handles
    // what those deletions have posted in turn.
    static void flush() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // Shows the window and waits until it is exposed and active, so that clicks and keys reach it.
    // The new window is built before the old one is released, so a test that starts again should
    // reset `app` first. A scheme passed in has to outlive the window.
    MyApp& start(DesktopColorScheme* scheme = nullptr) {
        app = std::make_unique<MyApp>(scheme ? scheme : &noDesktop);
        app->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        app->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(app.get()));
        return *app;
    }

    DialogHost* host() const { return app->dialogHost(); }
    // Gives the first direct child widget of the topmost dialog panel, or null when no dialog is
    // open.
    QWidget* dialogContent() const {
        QWidget* panel = host()->topPanel();
        return panel ? panel->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    }
    // Clicks near the lower left corner, away from the panel: with a layer 600 pixels high the
    // point is (8, 592). A dialog must be open, since the top panel is used without a check.
    void clickBackdrop() {
        QWidget* layer = host()->topPanel()->parentWidget();
        QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(8, layer->height() - 8));
        flush();
    }

    TempHome home;
    ManualTimers timers;
    RecordingSync sync;
    // No bus: the desktop never answers.
    DesktopColorScheme noDesktop{QDBusConnection(QStringLiteral("no-bus"))};
    std::unique_ptr<MyApp> app;
};

TEST_F(MyAppTest, StoredSettingsChooseThemeAndLanguage) {
    PrivateSessionBus bus;
    const QByteArray savedLanguage = qgetenv("LANGUAGE");
    // With no stored locale the language comes from the environment, so it is fixed to German
    // here; the expected texts then don't depend on the machine.
    qputenv("LANGUAGE", "de");

    // One row holds the stored settings, what the desktop reports, and the theme and language that
    // must follow from them.
    struct Case {
        const char* name;
        QVariantMap stored;
        // As the rows below use it, 1 stands for a dark desktop and 2 for a light one.
        std::optional<uint> desktop;  // the portal's color-scheme; none = no portal
        ThemeMode mode;
        bool dark;
        QString key, language, country, statistics;
    };
    const QVariantMap none;
    // The rows pin an order of precedence. A themeMode text wins over darkMode even if it is
    // unknown: "sepia" with darkMode false still gives dark. When themeMode is missing or is not a
    // text, darkMode decides, so 1 with darkMode false gives light. With neither stored the theme
    // is dark, while "system" without an answer from the desktop is light.
    const Case cases[] = {
        {"nothing stored", none, std::nullopt, ThemeMode::dark, true, "auto", "de", "", "Statistiken"},
        {"light", {{"themeMode", "light"}}, std::nullopt, ThemeMode::light, false, "auto", "de", "", "Statistiken"},
        {"dark beats darkMode", {{"themeMode", "dark"}, {"darkMode", false}}, std::nullopt, ThemeMode::dark, true,
         "auto", "de", "", "Statistiken"},
        {"system, desktop dark", {{"themeMode", "system"}}, 1u, ThemeMode::system, true, "auto", "de", "",
         "Statistiken"},
        {"system, desktop light", {{"themeMode", "system"}}, 2u, ThemeMode::system, false, "auto", "de", "",
         "Statistiken"},
        {"system, no portal", {{"themeMode", "system"}}, std::nullopt, ThemeMode::system, false, "auto", "de", "",
         "Statistiken"},
        {"unknown theme text", {{"themeMode", "sepia"}, {"darkMode", false}}, std::nullopt, ThemeMode::dark, true,
         "auto", "de", "", "Statistiken"},
        {"only darkMode false", {{"darkMode", false}}, std::nullopt, ThemeMode::light, false, "auto", "de", "",
         "Statistiken"},
        {"theme not a text", {{"themeMode", 1}, {"darkMode", false}}, std::nullopt, ThemeMode::light, false, "auto",
         "de", "", "Statistiken"},
        {"traditional Chinese", {{"locale", "zh_TW"}}, std::nullopt, ThemeMode::dark, true, "zh_TW", "zh", "TW",
         QString::fromUtf8("統計")},
        {"Chinese", {{"locale", "zh"}}, std::nullopt, ThemeMode::dark, true, "zh", "zh", "",
         QString::fromUtf8("统计")},
        {"English", {{"locale", "en"}, {"themeMode", "light"}}, std::nullopt, ThemeMode::light, false, "en", "en", "",
         "Statistics"},
    };
    int profile = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a private bus the "system" rows are passed over; the others need no desktop and
        // still run.
        if (c.mode == ThemeMode::system && !bus.available()) continue;
        // A fresh profile, read back from its table as at a start.
        const QString uid = QString::number(++profile);
        await(DatabaseService::close());
        await(DatabaseService::init(uid));
        for (auto it = c.stored.begin(); it != c.stored.end(); ++it) await(DatabaseService::setSetting(it.key(), *it));
        // Closing and opening again makes the window start from what is in the table, not from
        // values left in memory by setSetting().
        await(DatabaseService::close());
        await(DatabaseService::init(uid));

        std::unique_ptr<FakeDesktopPortal> portal;
        std::unique_ptr<DesktopColorScheme> desktop;
        if (c.mode == ThemeMode::system) {
            // The portal is put on the bus before the client that asks it. In the row without a
            // portal nobody answers, and the client has to finish its refresh all the same.
            if (c.desktop) portal = std::make_unique<FakeDesktopPortal>(bus.connect(), c.desktop);
            desktop = std::make_unique<DesktopColorScheme>(bus.connect());
        }
        MyApp& shown = start(desktop.get());
        if (desktop) {
            // The answer arrives after the window is up; the theme follows it.
            QSignalSpy answered(desktop.get(), &DesktopColorScheme::refreshed);
            desktop->refresh();
            ASSERT_TRUE(answered.wait(5000));
        }
        EXPECT_EQ(shown.themeMode(), c.mode);
        EXPECT_EQ(shown.showsDarkTheme(), c.dark);
        EXPECT_EQ(AppTheme::isDark(), c.dark);
        EXPECT_EQ(shown.languageKey(), c.key);
        EXPECT_EQ(shown.locale().languageCode(), c.language);
        EXPECT_EQ(shown.locale().countryCode(), c.country);
        EXPECT_EQ(AppLocalizations::of().statistics(), c.statistics);
        EXPECT_EQ(shown.windowTitle(), "quibbet");
        EXPECT_EQ(shown.scaffold()->selectedIndex(), 0);
        EXPECT_EQ(shown.scaffold()->currentScreen()->objectName(), "statisticsScreen");
        // The window holds a pointer to this round's colour scheme, so it must be gone before the
        // scheme is destroyed at the end of the round.
        app.reset();
        flush();
    }
    // The environment belongs to the whole process, so the earlier value is put back for later
    // tests.
    qputenv("LANGUAGE", savedLanguage);
}

TEST_F(MyAppTest, SpeechSettingsReachTheSpeechService) {
    // Stored before the window is made, because the voice is expected to be handed over during
    // start().
    await(DatabaseService::setSetting(QStringLiteral("ttsVoice"), QStringLiteral("en-us")));
    start();
    EXPECT_EQ(TTSService::currentVoice, QStringLiteral("en-us"));
}

TEST_F(MyAppTest, ThemeAndLanguageChangesFromTheSettingsScreen) {
    MyApp& shown = start();
    ASSERT_TRUE(AppTheme::isDark());
    shown.changeTheme(ThemeMode::light);
    EXPECT_FALSE(AppTheme::isDark());

    shown.changeLocale(AppLocale(QStringLiteral("ja")), QStringLiteral("ja"));
    // Read back without any waiting, so the new locale must be readable by the time changeLocale()
    // returns.
    EXPECT_EQ(DatabaseService::getSetting<QString>(QStringLiteral("locale")), "ja");
    EXPECT_EQ(AppLocalizations::of().settings(), QString::fromUtf8("設定"));
    EXPECT_EQ(shown.windowTitle(), "quibbet");

    // The settings screen is made with what holds now.
    shown.selectedIndexNotifier().setValue(3);
    auto* settings = qobject_cast<SettingsScreen*>(shown.scaffold()->currentScreen());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->themeMode(), ThemeMode::light);
    EXPECT_EQ(settings->languageKey(), "ja");
}

TEST_F(MyAppTest, ResumesRequestAtMostOneSyncPer300Seconds) {
    MyApp& shown = start();
    EXPECT_TRUE(sync.requests.isEmpty());
    AppSettings::instance().autoSyncNotifier().setValue(true);
    // Starting the window may already have counted a call, so counting begins afresh here.
    sync.goActiveCalls = 0;

    const qint64 t0 = timers.nowMs();
    // Offsets count from t0, not from the previous resume: going from 299,999 to 300,000 moves the
    // clock by 1 ms. The signal is emitted by hand, since the offscreen test has no desktop to
    // switch applications.
    auto resumeAt = [&](qint64 offset) {
        timers.advance(t0 + offset - timers.nowMs());
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        flush();
    };
    resumeAt(0);
    resumeAt(299'999);
    // The resume at 0 asks for a sync and the one at 299,999 ms falls inside the interval. The
    // next, at exactly 300,000 ms, is allowed, so the limit is inclusive. goActive() is not
    // limited and is called both times.
    EXPECT_EQ(sync.requests, QList<SyncReason>{SyncReason::resume});
    EXPECT_EQ(sync.goActiveCalls, 2);
    resumeAt(300'000);
    EXPECT_EQ(sync.requests, (QList<SyncReason>{SyncReason::resume, SyncReason::resume}));

    // Auto-sync off: a resume asks nothing, leaving idle always happens.
    AppSettings::instance().autoSyncNotifier().setValue(false);
    // This is 700 seconds after the last request, so the interval cannot be what holds the sync
    // back; the switched-off setting is.
    resumeAt(1'000'000);
    EXPECT_EQ(sync.requests.size(), 2);
    EXPECT_EQ(sync.goActiveCalls, 3);
    sync.goIdleCalls = 0;
    for (auto state : {Qt::ApplicationInactive, Qt::ApplicationHidden, Qt::ApplicationSuspended}) {
        emit qGuiApp->applicationStateChanged(state);
    }
    EXPECT_EQ(sync.goIdleCalls, 3);
    (void)shown;
}

TEST_F(MyAppTest, StartupSyncCountsForTheWindowEvenWhenItFails) {
    AppSettings::instance().autoSyncNotifier().setValue(true);
    // Set before start(), because the window sends its start-up request while it comes up.
    sync.failNextRequest = true;
    MyApp& shown = start();
    flush();
    ASSERT_EQ(sync.requests, QList<SyncReason>{SyncReason::startup});

    // One second short of the limit. The failed start-up request still counts as the last one, so
    // this resume asks for nothing.
    timers.advance(299'000);
    shown.didChangeAppLifecycleState(Qt::ApplicationActive);
    EXPECT_EQ(sync.requests.size(), 1);
    // The failure did not leave the request running.
    timers.advance(1'000);
    // Now 300,000 ms have passed. If the failed request were still taken to be running, this
    // resume would be dropped as well.
    shown.didChangeAppLifecycleState(Qt::ApplicationActive);
    EXPECT_EQ(sync.requests, (QList<SyncReason>{SyncReason::startup, SyncReason::resume}));
}

TEST_F(MyAppTest, NoticesBecomeMessagesOrTheClockDriftDialog) {
    start();
    const AppLocalizations l10n = AppLocalizations::of();
    FloatingSnackBarService& snacks = FloatingSnackBarService::instance();
    const std::pair<QString, QString> messages[] = {
        {"storageQuotaFull", l10n.storageQuotaFull()}, {"cardQuotaFull", l10n.cardQuotaFull()},
        {"downloadOverLimit", l10n.downloadOverLimit()}, {"userBanned", l10n.userBanned()},
        {"", l10n.cloudSyncNotice()},                  {"somethingNew", l10n.cloudSyncNotice()},
    };
    // An empty code and an unknown one both end in the general cloud notice, so a new code from
    // the server still tells the user something.
    for (const auto& [code, text] : messages) {
        SCOPED_TRACE(code.toStdString());
        sync.noticeNotifier().setValue(SyncNotice{QString(), true, code});
        // The window takes the notice out of the notifier as soon as it has handled it, which lets
        // the same code be reported again later.
        EXPECT_FALSE(sync.noticeNotifier().value().has_value());
        ASSERT_TRUE(snacks.currentEntry());
        EXPECT_EQ(snacks.currentEntry()->text(), text);
        EXPECT_EQ(snacks.currentEntry()->type(), SnackBarType::error);
        // The message stands for 3,000 ms: it is still there after 2,999 and gone one millisecond
        // later.
        timers.advance(2'999);
        EXPECT_TRUE(snacks.currentEntry());
        timers.advance(1);
        EXPECT_FALSE(snacks.currentEntry());
    }
    // The loop compares texts that come from the same table on both sides. This literal makes sure
    // that the table is the English one.
    ASSERT_EQ(l10n.storageQuotaFull(),
              "Cloud storage quota has been reached. Turn off auto sync and backup to stop this reminder.");

    // This code is taken out of the notifier like the others but shows neither a message nor a
    // dialog.
    sync.noticeNotifier().setValue(SyncNotice{QString(), true, QStringLiteral("taskBusy")});
    EXPECT_FALSE(sync.noticeNotifier().value().has_value());
    EXPECT_FALSE(snacks.currentEntry());
    EXPECT_EQ(host()->dialogCount(), 0);

    sync.noticeNotifier().setValue(SyncNotice{QString(), true, QStringLiteral("timeDesync")});
    EXPECT_FALSE(sync.noticeNotifier().value().has_value());
    ASSERT_EQ(host()->dialogCount(), 1);
    ASSERT_EQ(dialogContent()->objectName(), "clockDriftDialog");
    QStringList texts;
    for (auto* label : dialogContent()->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(l10n.timeDesyncTitle()));
    EXPECT_TRUE(texts.contains(l10n.timeDesyncMessage()));
    saveScreenshot(app.get(), QStringLiteral("my_app_clock_drift_en_dark"));
    // A click beside it closes it, and so does its button.
    clickBackdrop();
    EXPECT_EQ(host()->dialogCount(), 0);
    sync.noticeNotifier().setValue(SyncNotice{QString(), true, QStringLiteral("timeDesync")});
    QTest::mouseClick(dialogContent()->findChild<QPushButton*>("clockDriftClose"), Qt::LeftButton);
    flush();
    EXPECT_EQ(host()->dialogCount(), 0);
}

TEST_F(MyAppTest, PendingConflictOffersThreeChoicesAndCannotBeClickedAway) {
    start();
    Notifier<SyncConflictState>& conflict = sync.conflictNotifier();
    // Goes through none first, so that pending is a real change of value even when the last round
    // left the notifier at pending.
    auto raise = [&] {
        conflict.setValue(SyncConflictState::none);
        conflict.setValue(SyncConflictState::pending);
        flush();
    };
    // A conflict that is already settled or cancelled must not open a dialog.
    for (auto state : {SyncConflictState::cancelled, SyncConflictState::resolvedLocal}) {
        conflict.setValue(state);
        EXPECT_EQ(host()->dialogCount(), 0);
    }

    raise();
    ASSERT_EQ(host()->dialogCount(), 1);
    ASSERT_EQ(dialogContent()->objectName(), "syncConflictDialog");
    const AppLocalizations l10n = AppLocalizations::of();
    QStringList labels;
    // The close button is a QToolButton, so it is not among these; the list holds the three
    // choices in their order.
    for (auto* button : dialogContent()->findChildren<QPushButton*>()) labels << button->text();
    EXPECT_EQ(labels, (QStringList{l10n.syncConflictCloud(), l10n.syncConflictLocal(), l10n.syncConflictDisable()}));
    saveScreenshot(app.get(), QStringLiteral("my_app_sync_conflict_en_dark"));

    // Unlike the clock dialog, this one stays open after a click beside it, so a stray click
    // cannot dismiss the decision.
    clickBackdrop();
    EXPECT_EQ(host()->dialogCount(), 1);
    QTest::mouseClick(dialogContent()->findChild<QToolButton*>("dialogCloseButton"), Qt::LeftButton);
    flush();
    EXPECT_EQ(host()->dialogCount(), 0);
    // Closing with the button puts the decision off: no answer reaches the engine and the conflict
    // stays pending.
    EXPECT_TRUE(sync.answers.isEmpty());
    EXPECT_EQ(conflict.value(), SyncConflictState::pending);

    const std::pair<const char*, const char*> choices[] = {
        {"syncConflictCloud", "cloud"}, {"syncConflictLocal", "local"}, {"syncConflictDisable", "disable"}};
    for (const auto& [button, answer] : choices) {
        SCOPED_TRACE(button);
        raise();
        ASSERT_EQ(host()->dialogCount(), 1);
        QTest::mouseClick(dialogContent()->findChild<QPushButton*>(button), Qt::LeftButton);
        flush();
        EXPECT_EQ(host()->dialogCount(), 0);
        // With no answer recorded the index is -1, for which value() gives an empty string, so the
        // check fails instead of reading out of range.
        EXPECT_EQ(sync.answers.value(sync.answers.size() - 1), answer);
    }
    // One answer for each choice; a button that called the engine twice would show here.
    EXPECT_EQ(sync.answers.size(), 3);
}

TEST_F(MyAppTest, StartReviewAlwaysNotifiesAndShowsReview) {
    MyApp& shown = start();
    // Collects each value the index notifier reports, which also shows steps that the final index
    // would hide.
    QList<int> seen;
    QObject::connect(&shown.selectedIndexNotifier(), &ValueNotifier::changed, &shown,
                     [&] { seen << shown.selectedIndexNotifier().value(); });

    shown.startReview();
    EXPECT_EQ(seen, QList<int>{1});
    EXPECT_EQ(shown.scaffold()->currentScreen()->objectName(), "reviewScreen");

    seen.clear();
    shown.reviewTabNotifier().setValue(2);
    shown.startReview();
    // Section 1 is already selected, so setting it again would be no change. The index passes
    // through 0 to make listeners hear of it, hence 0 and then 1; from section 0 above a single 1
    // was enough.
    EXPECT_EQ(seen, (QList<int>{0, 1}));
    // Starting a review also brings the inner tab back from 2 to the first one.
    EXPECT_EQ(shown.reviewTabNotifier().value(), 0);
    EXPECT_EQ(shown.scaffold()->selectedIndex(), 1);

    shown.setReviewGroup(QStringLiteral("Spanish"));
    EXPECT_EQ(shown.reviewGroupNotifier().value(), QStringLiteral("Spanish"));
    shown.setReviewGroup(std::nullopt);
    EXPECT_FALSE(shown.reviewGroupNotifier().value().has_value());
}

// Other sections are visited while a card is being written: the Cards section comes back with
// the text, the split and the picked group, and stores nothing until the user saves.
TEST_F(MyAppTest, TheAddScreenDraftSurvivesSectionSwitches) {
    // The group must exist before the window is made, so that the add screen can offer it.
    await(DatabaseService::addGroup(QStringLiteral("Verbs")));
    MyApp& shown = start();
    const auto open = [&](int index) {
        QTest::mouseClick(shown.scaffold()->navItem(index), Qt::LeftButton);
        flush();
        EXPECT_EQ(shown.scaffold()->selectedIndex(), index);
    };
    // Looks the screen up anew on each call, because a section switch replaces it. The result is
    // null while another section is shown.
    const auto addScreen = [&] { return qobject_cast<AddImportScreen*>(shown.scaffold()->currentScreen()); };

    open(2);
    ASSERT_TRUE(addScreen());
    // A QPointer turns null when its object is deleted, which is how the test proves that the old
    // screen is gone; a plain pointer would dangle.
    QPointer<AddImportScreen> first = addScreen();
    first->editor()->textArea()->setFocus();
    QTest::keyClicks(first->editor()->textArea(), QStringLiteral("laufen"));
    QTest::keyClick(first->editor()->textArea(), Qt::Key_Return);
    QTest::keyClicks(first->editor()->textArea(), QStringLiteral("to run"));
    QTest::keyClick(first->editor()->textArea(), Qt::Key_Return);
    QTest::keyClicks(first->editor()->textArea(), QStringLiteral("ich laufe"));
    // The split index is the number of lines that belong to the front: with 2, "laufen" and "to
    // run" form the front and "ich laufe" the back.
    first->editor()->setSplitLineIndex(2);
    first->editor()->onGroupSelected(QStringLiteral("Verbs"));
    ASSERT_EQ(first->selectedGroup(), QStringLiteral("Verbs"));

    for (const int other : {0, 1}) {
        SCOPED_TRACE(other);
        open(other);
        EXPECT_FALSE(first);  // each visit makes the screen anew
        open(2);
        ASSERT_TRUE(addScreen());
        first = addScreen();
        flush();  // the group panel reports its groups
        EXPECT_EQ(addScreen()->editor()->text(), QStringLiteral("laufen\nto run\nich laufe"));
        EXPECT_EQ(addScreen()->editor()->splitIndex(), 2);
        EXPECT_EQ(addScreen()->selectedGroup(), QStringLiteral("Verbs"));
        EXPECT_EQ(addScreen()->editor()->shownGroup(), QStringLiteral("Verbs"));
    }
    // Neither the draft nor the choice of group has reached the database up to here.
    EXPECT_TRUE(DatabaseService::cardsCache().isEmpty());
    EXPECT_EQ(DatabaseService::getLastSavedGroup(), std::nullopt);

    // Saved: the draft is gone, the next visit starts empty.
    addScreen()->editor()->textArea()->setFocus();
    // Ctrl+Return in the text area saves the card, while a plain Return just starts a new line.
    QTest::keyClick(addScreen()->editor()->textArea(), Qt::Key_Return, Qt::ControlModifier);
    // Saving runs on after the key press. The screen is looked up and checked for null in each
    // poll, so the wait holds even if the screen is replaced meanwhile.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return addScreen() && !addScreen()->isLoading() && addScreen()->editor(); }, 5000));
    const QList<FlashCard> stored = DatabaseService::getCardsByGroup(QStringLiteral("Verbs"));
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].front(), QStringLiteral("laufen\nto run"));
    EXPECT_EQ(stored[0].back(), QStringLiteral("ich laufe"));
    // Leaving and coming back makes a new screen, which would bring the draft back if saving had
    // not cleared it.
    open(0);
    open(2);
    flush();
    EXPECT_EQ(addScreen()->editor()->text(), QString());
    EXPECT_EQ(addScreen()->selectedGroup(), QStringLiteral("Verbs"));  // now the stored last group
}

TEST_F(MyAppTest, PostFrameCallbacksRunOnceAfterTheFirstFrame) {
    // Built by hand and not with start(), because the callback has to be registered before the
    // window is shown.
    auto* shown = new MyApp(&noDesktop);
    app.reset(shown);
    int runs = 0;
    shown->addPostFrameCallback([&] { ++runs; });
    flush();
    // Handling events is not enough to run the callback; nothing has been painted yet.
    EXPECT_EQ(runs, 0);
    shown->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
    // QTRY_* only return on failure; gtest must see it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs >= 1; }, 5000));
    EXPECT_EQ(runs, 1);
    // A further repaint must not run the callback a second time.
    shown->update();
    flush();
    EXPECT_EQ(runs, 1);
    // A late registration still runs.
    shown->addPostFrameCallback([&] { ++runs; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return runs >= 2; }, 5000));
    EXPECT_EQ(runs, 2);
}

// Start-up shows the window, with its navigation, while the profile's cards are read: the
// navigation answers at once, but every section shows a progress indicator instead of a screen
// (nothing reaches the cards before they are read) and no sync starts; once the profile is
// shown, the section the user picked meanwhile gets its screen.
TEST_F(MyAppTest, WindowWhileTheProfileLoadsOffersNavigationButNoScreenUntilItIsShown) {
    AppSettings::instance().autoSyncNotifier().setValue(true);
    // The final true opens the window without its profile; showProfile() has to be called to fill
    // it. Auto-sync is on, so a sync that started too early would be recorded.
    app = std::make_unique<MyApp>(&noDesktop, nullptr, nullptr, nullptr, true);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    // Coming to the front while loading is a second way to trigger a sync, and it must not do so
    // yet either.
    app->didChangeAppLifecycleState(Qt::ApplicationActive);
    flush();
    // Counts the screens of all four sections anywhere in the window, hidden ones included, so a
    // screen made too early is found even if it is not visible.
    auto screens = [this] {
        return app->findChildren<StatisticsScreen*>().size() + app->findChildren<ReviewScreen*>().size() +
               app->findChildren<AddImportScreen*>().size() + app->findChildren<SettingsScreen*>().size();
    };
    EXPECT_FALSE(app->profileShown());
    ASSERT_NE(app->scaffold(), nullptr);
    EXPECT_TRUE(app->scaffold()->bottomBar()->isVisible());
    QWidget* loading = app->findChild<QWidget*>(QStringLiteral("profileLoading"));
    ASSERT_NE(loading, nullptr);
    EXPECT_TRUE(loading->isVisible());
    EXPECT_EQ(screens(), 0);
    EXPECT_EQ(app->windowTitle(), AppLocalizations::of().appTitle());
    EXPECT_TRUE(sync.requests.isEmpty());
    saveScreenshot(app.get(), QStringLiteral("my_app_profile_loading_dark"));

    // Each section answers, and shows only that it is loading.
    for (const int index : {2, 3, 1}) {
        QTest::mouseClick(app->scaffold()->navItem(index), Qt::LeftButton);
        flush();
        EXPECT_EQ(app->scaffold()->selectedIndex(), index);
        EXPECT_EQ(app->scaffold()->currentScreen()->objectName(), QStringLiteral("profileLoading"));
        EXPECT_EQ(screens(), 0);
    }
    EXPECT_TRUE(sync.requests.isEmpty());

    app->showProfile();
    flush();
    ASSERT_TRUE(app->profileShown());
    EXPECT_EQ(app->findChild<QWidget*>(QStringLiteral("profileLoading")), nullptr);
    // The loop above ended on section 1, so that choice must survive the change from the loading
    // view to real screens.
    EXPECT_EQ(app->scaffold()->selectedIndex(), 1);
    EXPECT_NE(qobject_cast<ReviewScreen*>(app->scaffold()->currentScreen()), nullptr);
    // The sync held back during loading goes out now, once, with the reason of a start-up and not
    // of a resume.
    EXPECT_EQ(sync.requests, QList<SyncReason>{SyncReason::startup});
    // Shown once.
    QWidget* screen = app->scaffold()->currentScreen();
    // A second call must neither rebuild the current screen nor send another start-up sync.
    app->showProfile();
    flush();
    EXPECT_EQ(app->scaffold()->currentScreen(), screen);
    EXPECT_EQ(sync.requests.size(), 1);
    // Other sections now get their screens.
    QTest::mouseClick(app->scaffold()->navItem(0), Qt::LeftButton);
    flush();
    EXPECT_NE(qobject_cast<StatisticsScreen*>(app->scaffold()->currentScreen()), nullptr);
}

TEST_F(MyAppTest, Screenshots) {
    const std::pair<const char*, ThemeMode> themes[] = {{"light", ThemeMode::light}, {"dark", ThemeMode::dark}};
    for (const char* locale : {"en", "zh_TW"}) {
        for (const auto& [themeName, mode] : themes) {
            MyApp& shown = start();
            // Language and theme are changed on the running window, so the pictures also show that
            // texts and colours already on screen follow a change.
            shown.changeLocale(AppLocale::fromSetting(QString::fromLatin1(locale)), QString::fromLatin1(locale));
            shown.changeTheme(mode);
            flush();
            saveScreenshot(&shown, QStringLiteral("my_app_%1_%2").arg(QString::fromLatin1(locale), themeName));
            // Released before the next start(), so that two windows never exist side by side.
            app.reset();
            flush();
        }
    }
    // A dialog in the CJK locale.
    MyApp& shown = start();
    shown.changeLocale(AppLocale::fromSetting(QStringLiteral("zh_TW")), QStringLiteral("zh_TW"));
    shown.changeTheme(ThemeMode::light);
    // Raised after the language and theme are set, so the dialog is built with both.
    sync.conflictNotifier().setValue(SyncConflictState::pending);
    flush();
    saveScreenshot(&shown, QStringLiteral("my_app_sync_conflict_zh_TW_light"));
}

}  // namespace
