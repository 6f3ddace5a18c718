/*
 * Checks the settings page's profile header with its sync button, its cloud card and the inbox
 * icon, from static text rules up to a whole sign-in, sync and export. Fixture tests usually sign
 * in against a fake cloud first, place the header in a window second, then change the services'
 * notifiers and read what the widgets show. Most sync states are staged by hand through a test
 * access object and a held task lock, while a few tests let a real run go to the fake service.
 * Engine, inbox and locale are process-wide, so the fixtures reset them around the tests.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "dialogs/auth_dialog.h"
#include "dialogs/cloud_services_dialog.h"
#include "dialogs/profile_dialog.h"
#include "dialogs/profile_header.h"
#include "dialogs/sync_log_dialog.h"
#include "dialogs/sync_progress_button.h"
#include "l10n/localization_scope.h"
#include "screens/settings_screen.h"
#include "services/app_settings_service.h"
#include "services/notification_service.h"
#include "support/fake_file_dialogs.h"
#include "support/screenshot.h"
#include "sync/sync_service.h"
#include "sync/sync_service_access.h"
#include "utils/file_bytes.h"
#include "widgets/action_square_button.h"
#include "widgets/auth_fields.h"
#include "widgets/auth_test_fixture.h"
#include "widgets/auto_tooltip_text.h"
#include "widgets/avatar_ring.h"
#include "widgets/inbox_icon_badge.h"

namespace {

// Expected texts are taken from the same localization the widgets use, so a reworded English
// string does not break these tests.
AppLocalizations en() { return LocalizationScope::resolve(QStringLiteral("en")); }

// Wraps the error without throwing it, in the form noteNetworkFailure() takes.
std::exception_ptr connectionRefused() {
    return std::make_exception_ptr(NetworkError(QStringLiteral("Connection refused"), NetworkError::Kind::refused));
}

// A picture for the fake service to hand out as the avatar.
QByteArray picture(QColor color) {
    // RGB32 has no alpha channel, so the picture is opaque whatever alpha the colour carries.
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(color);
    return encodePng(image);
}

// The tests vary only the id and the read flag; the title follows from the id, so item(2, true) is
// a read "Notice 2".
NotificationItem item(qint64 id, bool read) {
    NotificationItem n;
    n.id = id;
    n.title = QStringLiteral("Notice %1").arg(id);
    n.isRead = read;
    return n;
}

// Signing in goes before place() when a test wants the signed-in form from the start. A header
// that is already placed is refreshed with rebuild().
class ProfileHeaderTest : public AuthWidgetTest {
protected:
    // The base fixture is set up first. What follows clears things that outlive a single test: the
    // locale, the avatar cache and the engine's state.
    void SetUp() override {
        AuthWidgetTest::SetUp();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        AvatarRing::clearCacheForTesting();
        resetEngine();
    }
    // The lock goes first, since a button counts as busy for as long as it is held, whatever the
    // outcome says. The base fixture is torn down last, after the shared services are back at
    // their resting values.
    void TearDown() override {
        lock.release();
        NotificationService::instance().inboxNotifier().setValue({});
        resetEngine();
        AuthWidgetTest::TearDown();
    }

    // Brings the engine singleton back to an idle outcome without error text or progress. The last
    // call lifts the offline state that two noted network failures bring about. The stored last
    // sync time is not touched, so tests that store one reset it themselves.
    static void resetEngine() {
        SyncService& engine = SyncService::instance();
        SyncServiceTestAccess access(&engine);
        access.setOutcome(SyncStatus::idle, std::nullopt);
        access.clearSyncProgress();
        access.noteNetworkOk();
    }

    // The header in the window, its openers counting what they are asked to open.
    ProfileHeader* place() {
        // Starts from the real openers and replaces three of them. The sign-in button and the sync
        // log button therefore still open real dialogs, which the tests look up on the host.
        ProfileHeaderOpeners openers = ProfileHeaderOpeners::standard();
        openers.profile = [this](QWidget*, std::function<void()> refresh) {
            ++opened["profile"];
            // Calling an empty std::function throws, so the callback is checked before use.
            if (refresh) refresh();
        };
        openers.inbox = [this](QWidget*) { ++opened["inbox"]; };
        openers.cloudServices = [this](QWidget*, std::function<void()> refresh) {
            ++opened["cloud"];
            if (refresh) refresh();
        };
        auto* box = new QWidget;
        auto* column = new QVBoxLayout(box);
        // An alpha of 115 out of 255 makes the accent about 45 % opaque. The callback counts how
        // often the header asks its page to refresh.
        header = new ProfileHeader(AppTheme::current().surface, QColor(0x7C, 0x4D, 0xFF, 115), [this] { ++refreshes; },
                                   openers);
        column->addWidget(header);
        // The stretch takes up the spare height, so the header stays at the top instead of being
        // pulled over the whole window.
        column->addStretch(1);
        // The window takes ownership and gives up the central widget it had before. A second
        // place() in one test therefore ends the earlier header, and pointers into it must not be
        // used afterwards.
        window->setCentralWidget(box);
        flushDeletes();
        return header;
    }

    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this function,
    // and the calling test goes on.
    void signIn() {
        test_support::await(AuthService::signInWithPassword(kEmail, kPassword));
        ASSERT_TRUE(AuthService::sessionToken().has_value());
    }

    // Asks the header each time instead of keeping a pointer, so a rebuilt header or a second
    // place() cannot leave the tests with an old button.
    SyncProgressButton* button() const { return header->syncButton(); }

    // Not owned here: the window deletes it together with its central widget.
    ProfileHeader* header = nullptr;
    // Calls per replaced opener. Reading a key that is not there yet gives 0, so a test can expect
    // 0 without preparing the entry.
    QMap<QString, int> opened;
    int refreshes = 0;
    // Held as a member so that TearDown() can free it even when a failed assertion ends the test
    // early.
    TaskLock lock;
};

// ---- Header ----

TEST(ProfileHeaderNames, InitialAndDisplayName) {
    // A missing nickname (nullopt) and an empty one are different inputs here, hence the
    // optionals.
    struct Case {
        std::optional<QString> nickname;
        std::optional<QString> email;
        QString initial;
        QString name;
    };
    const Case cases[] = {
        {QStringLiteral("  ann "), QStringLiteral("x@y.z"), QStringLiteral("A"), QStringLiteral("  ann ")},
        {QString(), QStringLiteral("bob@y.z"), QString(), QStringLiteral("bob@y.z")},
        {QStringLiteral("   "), QStringLiteral("bob@y.z"), QString(), QStringLiteral("   ")},
        {std::nullopt, QStringLiteral("bob@y.z"), QStringLiteral("B"), QStringLiteral("bob@y.z")},
        {std::nullopt, std::nullopt, QString(), QString()},
        {QStringLiteral("\U0001D4D0lpha"), std::nullopt, QStringLiteral("\U0001D4D0"), QStringLiteral("\U0001D4D0lpha")},
        {QStringLiteral("émile"), std::nullopt, QStringLiteral("É"), QStringLiteral("émile")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nickname.value_or(QStringLiteral("<none>")).toStdString());
        EXPECT_EQ(ProfileHeader::initialOf(c.nickname, c.email), c.initial);
        EXPECT_EQ(ProfileHeader::displayNameOf(c.nickname, c.email), c.name);
    }
}

// The sign-in button exists in both forms and is merely hidden when signed in. The other parts are
// absent while signed out, so their accessors return null and callers have to check.
TEST_F(ProfileHeaderTest, SignedOutOffersTheSignInOnly) {
    place();
    EXPECT_FALSE(header->signedIn());
    EXPECT_TRUE(header->avatar()->showsPersonIcon());
    // isVisibleTo() asks about the button relative to the header, so the answer does not depend on
    // whether the window itself is on screen.
    EXPECT_TRUE(header->signInButton()->isVisibleTo(header));
    EXPECT_EQ(header->signInButton()->text(), en().signIn());
    EXPECT_EQ(header->signInButton()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(header->nameChip(), nullptr);
    EXPECT_EQ(header->inboxIcon(), nullptr);
    EXPECT_EQ(header->syncButton(), nullptr);
    EXPECT_EQ(header->cloudServicesCard(), nullptr);
    EXPECT_EQ(header->findChildren<SyncProgressButton*>().size(), 0);
    // The avatar opens nothing while signed out.
    header->avatar()->click();
    EXPECT_EQ(opened["profile"], 0);
    EXPECT_NE(header->avatar()->cursor().shape(), Qt::PointingHandCursor);

    header->signInButton()->click();
    flushDeletes();
    // An assertion rather than an expectation, because the next line reaches through the top
    // panel.
    ASSERT_EQ(host->dialogCount(), 1);
    EXPECT_NE(host->topPanel()->findChild<AuthDialog*>(), nullptr);
}

TEST_F(ProfileHeaderTest, SignedInWithoutNicknameShowsTheEmailAndThePersonIcon) {
    signIn();
    // Set to empty rather than left alone: that is the case where the name falls back to the email
    // but the initial does not, so the person icon is shown.
    AuthService::setUserNickname(QString());
    place();
    ASSERT_TRUE(header->signedIn());
    EXPECT_FALSE(header->signInButton()->isVisibleTo(header));
    EXPECT_EQ(header->nameChip()->text(), kEmail);
    // The user has no picture: the load fails and the person icon stays.
    QSignalSpy loaded(header->avatar()->ring(), &AvatarRing::loadFinished);
    EXPECT_FALSE(header->avatar()->ring()->url().isEmpty());
    // wait() reports only a signal that arrives while it waits, so one that the spy has already
    // counted is accepted first.
    ASSERT_TRUE(loaded.count() > 0 || loaded.wait(5000));
    // The signal's first argument tells whether the picture was loaded.
    EXPECT_FALSE(loaded.first().first().toBool());
    EXPECT_TRUE(header->avatar()->showsPersonIcon());
    EXPECT_TRUE(header->avatar()->initial().isEmpty());
}

TEST_F(ProfileHeaderTest, SignedInShowsInitialThenTheImage) {
    signIn();
    AuthService::setUserNickname(QStringLiteral("ann"));
    place();
    EXPECT_EQ(header->nameChip()->text(), QStringLiteral("ann"));
    EXPECT_EQ(header->avatar()->initial(), QStringLiteral("A"));
    EXPECT_FALSE(header->avatar()->showsPersonIcon());

    // The picture reaches the service after the header was built. Emptying the cache and raising
    // the avatar version by 7 make the coming rebuild ask for it instead of staying with the
    // earlier result.
    cloud.user(uid)->avatar = picture(Qt::red);
    AvatarRing::clearCacheForTesting();
    AuthService::setUser(AuthService::userId(), AuthService::avatarVersion() + 7);
    // The spy is set on the ring before rebuild(), so the signal cannot be missed. This also
    // relies on rebuild() keeping the same ring object.
    QSignalSpy loaded(header->avatar()->ring(), &AvatarRing::loadFinished);
    header->rebuild();
    ASSERT_TRUE(loaded.wait(5000));
    EXPECT_TRUE(loaded.first().first().toBool());
    EXPECT_TRUE(header->avatar()->hasImage());
}

TEST_F(ProfileHeaderTest, EveryTappableElementOpensItsDialogWithTheHandPointer) {
    signIn();
    place();
    const QList<QAbstractButton*> tappable = {header->avatar(), header->nameChip(), header->inboxIcon(), header->syncButton(),
                                              header->syncLogButton(), header->cloudServicesCard()};
    // Keyboard and screen reader users need the same access as the mouse, so focus policy and
    // accessible name are checked along with the pointer.
    for (QAbstractButton* element : tappable) {
        SCOPED_TRACE(element->objectName().toStdString());
        EXPECT_EQ(element->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_FALSE(element->accessibleName().isEmpty());
        EXPECT_EQ(element->focusPolicy(), Qt::StrongFocus);
    }
    QTest::mouseClick(header->avatar(), Qt::LeftButton);
    QTest::mouseClick(header->nameChip(), Qt::LeftButton);
    // Avatar and name chip share one opener, hence two calls. Each call ran the refresh callback
    // it was given.
    EXPECT_EQ(opened["profile"], 2);
    EXPECT_EQ(refreshes, 2);  // the profile dialog was handed the refresh callback
    QTest::mouseClick(header->inboxIcon(), Qt::LeftButton);
    EXPECT_EQ(opened["inbox"], 1);
    QTest::mouseClick(header->cloudServicesCard(), Qt::LeftButton);
    EXPECT_EQ(opened["cloud"], 1);
    // Two refreshes from the profile opener and one from the cloud services opener; the inbox
    // opener is given no callback.
    EXPECT_EQ(refreshes, 3);
    EXPECT_EQ(header->syncLogButton()->toolTip(), en().syncLogTitle());
    // place() leaves this opener alone, so the click brings up the real dialog.
    QTest::mouseClick(header->syncLogButton(), Qt::LeftButton);
    flushDeletes();
    ASSERT_EQ(host->dialogCount(), 1);
    EXPECT_NE(host->topPanel()->findChild<SyncLogDialog*>(), nullptr);
}

// The program's own openers: the avatar opens the profile dialog, the card the cloud services.
TEST_F(ProfileHeaderTest, TheStandardOpenersShowTheProfileAndCloudServicesDialogs) {
    signIn();
    header = new ProfileHeader(AppTheme::current().surface, QColor(0x7C, 0x4D, 0xFF, 115), [] {},
                               ProfileHeaderOpeners::standard());
    window->setCentralWidget(header);
    flushDeletes();
    QTest::mouseClick(header->avatar(), Qt::LeftButton);
    // The dialog need not be there right after the click, so the test waits for it instead of
    // looking once.
    ASSERT_TRUE(test_support::waitUntil([&] { return host->dialogCount() == 1; }));
    EXPECT_NE(host->topPanel()->findChild<ProfileDialog*>(), nullptr);
    // The first dialog has to be gone before the next click. Otherwise the count of 1 awaited
    // below would already be met by the profile dialog.
    host->dismissTop();
    flushDeletes();
    QTest::mouseClick(header->cloudServicesCard(), Qt::LeftButton);
    ASSERT_TRUE(test_support::waitUntil([&] { return host->dialogCount() == 1; }));
    EXPECT_NE(host->topPanel()->findChild<CloudServicesDialog*>(), nullptr);
    host->dismissTop();
    flushDeletes();
}

TEST_F(ProfileHeaderTest, CloudServicesCardFollowsTheSwitches) {
    signIn();
    place();
    // Used only until the first switch is changed. After that the card is read from the header
    // again, so the test holds even if the header replaces it.
    CloudServicesCard* card = header->cloudServicesCard();
    EXPECT_EQ(card->titleLabel()->text(), en().backupManagement());
    EXPECT_FALSE(card->autoSyncShown());
    EXPECT_FALSE(card->autoBackupShown());
    test_support::await(AppSettingsService::setAutoBackupEnabled(true));
    EXPECT_TRUE(header->cloudServicesCard()->autoBackupShown());
    EXPECT_FALSE(header->cloudServicesCard()->autoSyncShown());
    // The accessible description names the running backup, so the state is not given by looks
    // alone.
    EXPECT_EQ(header->cloudServicesCard()->accessibleDescription(), en().dailySnapshotLabel());
    test_support::await(AppSettingsService::setAutoBackupEnabled(false));
    EXPECT_FALSE(header->cloudServicesCard()->autoBackupShown());
}

// Nothing here calls rebuild(): the screen has to notice the change of session by itself. Its
// header is fetched anew after each change, because the one held in "shown" may have been
// replaced.
TEST_F(ProfileHeaderTest, SettingsPageSwitchesTheFormAtSignInAndOut) {
    auto* screen = new SettingsScreen(QStringLiteral("en"), ThemeMode::light, {}, {});
    window->setCentralWidget(screen);
    flushDeletes();
    ProfileHeader* shown = screen->profileHeader();
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->signedIn());
    signIn();
    flushDeletes();
    EXPECT_TRUE(screen->profileHeader()->signedIn());
    EXPECT_NE(screen->profileHeader()->syncButton(), nullptr);
    test_support::await(AuthService::signOut());
    flushDeletes();
    EXPECT_FALSE(screen->profileHeader()->signedIn());
    EXPECT_EQ(screen->profileHeader()->syncButton(), nullptr);
}

TEST_F(ProfileHeaderTest, LongNameIsCutWithTheWholeNameAsTooltip) {
    signIn();
    // 20 characters plus 60 times "x" make 80, too long for the chip in a window 500 wide. The
    // tags are there because Qt tooltips treat such text as rich text unless it is made plain.
    const QString name = QStringLiteral("Ann <b>Longname</b> ") + QString(60, QLatin1Char('x'));
    AuthService::setUserNickname(name);
    window->resize(500, 700);
    place();
    flushDeletes();
    NameChip* chip = header->nameChip();
    ASSERT_TRUE(chip->isCut());
    // U+2026 is the single ellipsis character, not three dots.
    EXPECT_TRUE(chip->shownName().endsWith(QChar(0x2026)));
    EXPECT_EQ(chip->toolTip(), plainToolTip(name));
    // The cut has to leave room for the inbox icon, so the chip may not reach past the icon's left
    // edge.
    EXPECT_LE(chip->geometry().right(), header->inboxIcon()->geometry().left());
}

// ---- Sync button against the engine's notifiers ----

TEST(SyncPhaseLabels, Table) {
    const AppLocalizations l10n = en();
    // The engine reports its phases as fixed English texts, which serve as keys here. A text
    // without a translation, such as "Uploading 3 of 9", comes back unchanged, and an empty one
    // stays empty.
    const std::pair<QString, QString> rows[] = {
        {QStringLiteral("Obituary..."), l10n.syncPhaseObituary()},
        {QStringLiteral("Upstream done"), l10n.syncPhaseUpstreamDone()},
        {QStringLiteral("Downstream done"), l10n.syncPhaseDownstreamDone()},
        {QStringLiteral("Settings done"), l10n.syncPhaseSettingsDone()},
        {QStringLiteral("Media..."), l10n.syncPhaseMedia()},
        {QStringLiteral("Stats..."), l10n.syncPhaseStats()},
        {QStringLiteral("Backing up..."), l10n.syncStatusBackingUp()},
        {QStringLiteral("Uploading 3 of 9"), QStringLiteral("Uploading 3 of 9")},
        {QString(), QString()},
    };
    for (const auto& [phase, label] : rows) EXPECT_EQ(SyncProgressButton::localizeSyncPhase(phase, l10n), label);
    // A second language shows that the label comes from the localization passed in.
    const AppLocalizations ja = LocalizationScope::resolve(QStringLiteral("ja"));
    EXPECT_EQ(SyncProgressButton::localizeSyncPhase(QStringLiteral("Media..."), ja), ja.syncPhaseMedia());
}

TEST_F(ProfileHeaderTest, RunShowsItsPhasesAndIgnoresTaps) {
    signIn();
    place();
    SyncService& engine = SyncService::instance();
    SyncServiceTestAccess access(&engine);
    EXPECT_EQ(button()->state(), SyncProgressButton::State::synced);
    // With no sync time stored the label ends in a dash, which is why tests that store one must
    // reset it.
    EXPECT_EQ(button()->text(), en().syncedTime() + QStringLiteral(" -"));
    EXPECT_FALSE(button()->targetFill().alpha() > 0);

    // The test takes the lock itself in place of a run. The button is busy as long as it is held.
    lock = engine.tryAcquireLock(TaskLockState::syncing);
    ASSERT_TRUE(lock);
    access.setOutcome(SyncStatus::syncing, std::nullopt);
    EXPECT_TRUE(button()->isBusy());
    EXPECT_EQ(button()->text(), en().syncStatusSyncing());
    EXPECT_EQ(button()->cursor().shape(), Qt::ArrowCursor);

    // Both spies start after the lock was taken, so that change is not counted and anything they
    // record later comes from the taps.
    QSignalSpy notices(&engine.noticeNotifier(), &SyncNoticeNotifier::changed);
    QSignalSpy lockChanges(&engine.lockStateNotifier(), &ValueNotifier::changed);
    const std::pair<QString, QString> phases[] = {
        {QStringLiteral("Obituary..."), en().syncPhaseObituary()},
        {QStringLiteral("Upstream done"), en().syncPhaseUpstreamDone()},
        {QStringLiteral("Downstream done"), en().syncPhaseDownstreamDone()},
        {QStringLiteral("Settings done"), en().syncPhaseSettingsDone()},
        {QStringLiteral("Stats..."), en().syncPhaseStats()},
    };
    // With true as second argument the progress has no known share: fraction() is empty and the
    // ring spins. The taps are sent in each phase and judged together after the loop.
    for (const auto& [phase, label] : phases) {
        access.emitSyncProgress(phase, true);
        EXPECT_EQ(button()->text(), label);
        EXPECT_FALSE(button()->fraction().has_value());
        EXPECT_EQ(button()->spinAnimation()->state(), QAbstractAnimation::Running);
        QTest::mouseClick(button(), Qt::LeftButton);
    }
    // With false as second argument the last value counts as the share done, here 0.4, and the
    // ring stands still to show it.
    access.emitSyncProgress(QStringLiteral("Media..."), false, false, 0.4);
    EXPECT_EQ(button()->text(), en().syncPhaseMedia());
    ASSERT_TRUE(button()->fraction().has_value());
    EXPECT_DOUBLE_EQ(*button()->fraction(), 0.4);
    EXPECT_NE(button()->spinAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(button()->ringColor(), QColor(0x64, 0xB5, 0xF6));
    QTest::mouseClick(button(), Qt::LeftButton);
    // No tap reached the engine: no refusal notice, the lock untouched.
    EXPECT_EQ(notices.count(), 0);
    EXPECT_EQ(lockChanges.count(), 0);

    // The fill behind the pill moves to blue at 20 % over 400 ms.
    EXPECT_EQ(button()->fillAnimation()->duration(), SyncProgressButton::kFillMs);
    // An alpha of 51 out of 255 is the 20 %.
    EXPECT_EQ(button()->targetFill(), QColor(0x64, 0xB5, 0xF6, 51));
    // Moves the animation straight to its end, so the test need not wait for real time to pass.
    button()->fillAnimation()->setCurrentTime(SyncProgressButton::kFillMs);
    EXPECT_EQ(button()->currentFill(), button()->targetFill());

    // A backup's phase turns ring and fill green.
    access.emitSyncProgress(QStringLiteral("Backing up..."), true, true);
    EXPECT_EQ(button()->text(), en().syncStatusBackingUp());
    EXPECT_EQ(button()->ringColor(), QColor(0x81, 0xC7, 0x84));

    // Success: the last sync time is stored, the lock freed.
    test_support::await(access.storeLastSyncTime(QDateTime::currentMSecsSinceEpoch()));
    access.setOutcome(SyncStatus::success, std::nullopt);
    access.clearSyncProgress();
    // Freed last: the button leaves its busy state only now, and by then outcome and sync time are
    // in place for it to show.
    lock.release();
    EXPECT_EQ(button()->state(), SyncProgressButton::State::synced);
    EXPECT_EQ(button()->text(), en().syncedTime() + QLatin1Char(' ') + en().relativeJustNow());
    EXPECT_EQ(button()->targetFill().alpha(), 0);
    // The stored time would outlast this test, since resetEngine() does not clear it, and the dash
    // expected for a fresh user would no longer appear.
    test_support::await(engine.resetSyncTimestamp());
}

TEST_F(ProfileHeaderTest, FailedRunLeavesSyncFailedWithARedDot) {
    signIn();
    place();
    SyncService& engine = SyncService::instance();
    SyncServiceTestAccess access(&engine);
    lock = engine.tryAcquireLock(TaskLockState::syncing);
    // The markup in the message checks that the tooltip shows it as plain text.
    access.setOutcome(SyncStatus::error, QStringLiteral("HTTP status 500 <b>bad</b>"));
    // Still busy while the lock is held.
    EXPECT_TRUE(button()->isBusy());
    lock.release();
    EXPECT_EQ(button()->state(), SyncProgressButton::State::failed);
    EXPECT_EQ(button()->text(), en().syncFailed());
    EXPECT_EQ(button()->dotColor(), QColor(0xEF, 0x53, 0x50));
    EXPECT_EQ(button()->toolTip(), plainToolTip(QStringLiteral("HTTP status 500 <b>bad</b>")));

    // A run refused by an epoch conflict ends idle: the old sync time shows.
    access.setOutcome(SyncStatus::idle, std::nullopt);
    // Taking and freeing the lock plays a run that leaves no outcome of its own. The button must
    // then go back to synced and not keep the failure from before.
    lock = engine.tryAcquireLock(TaskLockState::syncing);
    lock.release();
    EXPECT_EQ(button()->state(), SyncProgressButton::State::synced);
}

// Three states compete here, and the order is busy, then offline, then failed. The error outcome
// stays underneath, so it comes to light once the network is noted as working again.
TEST_F(ProfileHeaderTest, TwoNetworkFailuresTurnTheButtonOfflineOnceTheLockIsFree) {
    signIn();
    place();
    SyncService& engine = SyncService::instance();
    SyncServiceTestAccess access(&engine);
    lock = engine.tryAcquireLock(TaskLockState::syncing);
    access.noteNetworkFailure(connectionRefused());
    access.noteNetworkFailure(connectionRefused());
    access.setOutcome(SyncStatus::error, QStringLiteral("Connection refused"));
    EXPECT_TRUE(button()->isBusy());
    lock.release();
    EXPECT_EQ(button()->state(), SyncProgressButton::State::offline);
    EXPECT_EQ(button()->text(), en().syncStatusOffline());
    EXPECT_EQ(button()->dotColor(), QColor(0x9E, 0x9E, 0x9E));
    access.noteNetworkOk();
    EXPECT_EQ(button()->state(), SyncProgressButton::State::failed);
}

TEST_F(ProfileHeaderTest, AnImportHoldingTheLockShowsSyncingEndlessly) {
    signIn();
    place();
    // No outcome and no progress is set: holding the lock for another kind of task is enough to
    // make the button busy, with a spinning ring because no share is known.
    lock = SyncService::instance().tryAcquireLock(TaskLockState::importing);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(button()->isBusy());
    EXPECT_EQ(button()->text(), en().syncStatusSyncing());
    EXPECT_FALSE(button()->fraction().has_value());
    EXPECT_EQ(button()->spinAnimation()->state(), QAbstractAnimation::Running);
    lock.release();
    EXPECT_NE(button()->spinAnimation()->state(), QAbstractAnimation::Running);
}

// The real run against the fake service: a tap starts it, the service sees it, and its end
// shows on the button; a run the service answers with 500 leaves "Sync failed".
TEST_F(ProfileHeaderTest, TapOnTheIdleButtonStartsAManualRunWithAutoSyncOff) {
    signIn();
    place();
    // With automatic sync on, a run could start without the tap and the requests below would prove
    // nothing.
    ASSERT_FALSE(AppSettings::instance().autoSyncEnabled());
    const auto runOnce = [this] {
        QSignalSpy lockChanges(&SyncService::instance().lockStateNotifier(), &ValueNotifier::changed);
        // Remembers where the request log ends, so that only the requests of this run are
        // returned.
        const qsizetype before = cloud.requestLog().size();
        QTest::mouseClick(button(), Qt::LeftButton);
        // Taken, then freed.
        EXPECT_TRUE(waitUntil([&] { return lockChanges.count() >= 2; }));
        QStringList paths;
        for (qsizetype i = before; i < cloud.requestLog().size(); ++i) paths << cloud.requestLog().at(i).path;
        return paths;
    };
    EXPECT_TRUE(runOnce().contains(QStringLiteral("/v1/u/me")));
    EXPECT_EQ(SyncService::instance().status(), SyncStatus::success);
    EXPECT_EQ(button()->state(), SyncProgressButton::State::synced);

    // Only paths that begin with this prefix are answered with 500. It is the path the first run
    // was seen to request, so the second run is sure to meet the fault.
    FakeCloudService::Fault fault = FakeCloudService::Fault::answer(500);
    fault.pathPrefix = QStringLiteral("/v1/u/me");
    cloud.addFault(fault);
    runOnce();
    EXPECT_EQ(SyncService::instance().status(), SyncStatus::error);
    EXPECT_EQ(button()->state(), SyncProgressButton::State::failed);
    EXPECT_EQ(button()->text(), en().syncFailed());
}

TEST_F(ProfileHeaderTest, RelativeTimeIsReadAgainEveryMinute) {
    // The manual clock starts at the present time and is in place before the header is built, so
    // that the button's timer follows it.
    ManualTimers timers(QDateTime::currentMSecsSinceEpoch());
    signIn();
    test_support::await(SyncServiceTestAccess(&SyncService::instance()).storeLastSyncTime(timers.nowMs()));
    place();
    EXPECT_EQ(button()->text(), en().syncedTime() + QLatin1Char(' ') + en().relativeJustNow());
    // The sync time was stored at the clock's start, so three refresh periods later it is three
    // minutes old and the text has to say 3.
    timers.advance(3 * SyncProgressButton::kClockRefreshMs);
    EXPECT_EQ(button()->text(), en().syncedTime() + QLatin1Char(' ') + en().relativeMinutesAgo(3));
    // Removes the stored time again, so that later tests start without one.
    test_support::await(SyncService::instance().resetSyncTimestamp());
}

// ---- Inbox icon ----

class InboxIconTest : public WidgetTest {
protected:
    void TearDown() override {
        inbox().setValue({});
        WidgetTest::TearDown();
    }
    // Returned by reference, so that setValue() reaches the listeners of the real inbox.
    static Notifier<QList<NotificationItem>>& inbox() { return NotificationService::instance().inboxNotifier(); }
    InboxIconWithBadge* place() {
        icon = new InboxIconWithBadge;
        window->setCentralWidget(icon);
        flushDeletes();
        return icon;
    }
    InboxIconWithBadge* icon = nullptr;
};

TEST_F(InboxIconTest, AllReadIsAPlainIconWithoutTimer) {
    ManualTimers timers;
    inbox().setValue({item(1, true), item(2, true)});
    place();
    EXPECT_EQ(icon->unreadCount(), 0);
    EXPECT_FALSE(icon->shakeTimerRunning());
    // An icon with nothing to announce must not wake the program, so there may be no pending timer
    // at all.
    EXPECT_TRUE(timers.pendingMs().isEmpty());
    EXPECT_EQ(icon->ringDiameter(), 0);
    EXPECT_EQ(icon->toolTip(), en().inboxTitle());
    EXPECT_EQ(icon->accessibleName(), en().inboxTitle());
}

TEST_F(InboxIconTest, UnreadItemsPulseAndShakeEveryThreeSeconds) {
    ManualTimers timers;
    place();
    EXPECT_TRUE(timers.pendingMs().isEmpty());

    // Set after the icon was placed, so the change has to arrive through the notifier. The first
    // shake comes at once, without waiting for the interval.
    inbox().setValue({item(1, false)});
    EXPECT_EQ(icon->unreadCount(), 1);
    EXPECT_EQ(icon->shakeCount(), 1);
    EXPECT_EQ(icon->pulseAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(icon->shakeAnimation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(timers.pendingMs(), QList<qint64>{InboxIconWithBadge::kShakeEveryMs});

    // Halfway through the pulse the ring is 11 units across at 17.5 % opacity.
    icon->pulseAnimation()->setCurrentTime(InboxIconWithBadge::kPulseMs / 2);
    EXPECT_DOUBLE_EQ(icon->ringDiameter(), 11);
    EXPECT_NEAR(icon->ringOpacity(), 0.175, 1e-9);
    // Jumps to the end of the shake, where the icon has to be back in its place. That also ends
    // the animation, so finding it running after the next interval proves a new start.
    icon->shakeAnimation()->setCurrentTime(InboxIconWithBadge::kShakeMs);
    EXPECT_NEAR(icon->shakeOffset(), 0, 1e-9);

    timers.advance(InboxIconWithBadge::kShakeEveryMs);
    EXPECT_EQ(icon->shakeCount(), 2);
    EXPECT_EQ(icon->shakeAnimation()->state(), QAbstractAnimation::Running);
    timers.advance(InboxIconWithBadge::kShakeEveryMs);
    EXPECT_EQ(icon->shakeCount(), 3);

    // A second unread item: the count only.
    inbox().setValue({item(1, false), item(2, false)});
    EXPECT_EQ(icon->unreadCount(), 2);
    EXPECT_EQ(icon->shakeCount(), 3);
    // Still one timer: further unread items must not add a second one, or the icon would shake too
    // often.
    EXPECT_EQ(timers.pendingMs().size(), 1);

    // The last one read: still, and the next unread starts again from 0.
    inbox().setValue({item(1, true), item(2, true)});
    EXPECT_EQ(icon->unreadCount(), 0);
    EXPECT_FALSE(icon->shakeTimerRunning());
    EXPECT_EQ(icon->shakeCount(), 0);
    EXPECT_EQ(icon->ringDiameter(), 0);
    EXPECT_EQ(icon->shakeOffset(), 0);
    EXPECT_TRUE(timers.pendingMs().isEmpty());
    // Going from none unread to one counts as a new start, so the count is 1 again and not 4.
    inbox().setValue({item(1, true), item(2, true), item(3, false)});
    EXPECT_EQ(icon->shakeCount(), 1);
    EXPECT_EQ(timers.pendingMs().size(), 1);
}

TEST_F(InboxIconTest, DestroyedWithUnreadItemsLeavesNoTimer) {
    ManualTimers timers;
    inbox().setValue({item(1, false)});
    place();
    EXPECT_EQ(icon->shakeCount(), 1);
    EXPECT_EQ(timers.pendingMs().size(), 1);
    // takeCentralWidget() passes ownership to the caller, so the icon is deleted here at once and
    // not at some later event loop turn.
    delete window->takeCentralWidget();
    EXPECT_TRUE(timers.pendingMs().isEmpty());
    timers.advance(10 * InboxIconWithBadge::kShakeEveryMs);  // nothing left to fire
}

// ---- Pictures ----

TEST_F(ProfileHeaderTest, Screenshots) {
    struct Look {
        const char* name;
        bool dark;
        int width;
        const char* locale;
    };
    // Both themes, both widths and both languages occur, without taking all eight combinations.
    const Look looks[] = {{"light_1280", false, 1280, "en"}, {"dark_500", true, 500, "en"}, {"ja_500", false, 500, "ja"},
                          {"ja_dark_1280", true, 1280, "ja"}};
    // Captures by reference and reads the header at the time of the call, because place() replaces
    // it twice in each round.
    const auto shot = [&](const QString& name) {
        flushDeletes();
        saveScreenshot(header, QStringLiteral("profile_header_") + name);
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        applyLook(look.dark, QSize(look.width, 420), look.locale);
        const QString suffix = QLatin1Char('_') + QLatin1String(look.name);
        // A round ends signed in and with a picture on the service, so both are undone before the
        // signed-out form is taken again.
        if (AuthService::sessionToken()) test_support::await(AuthService::signOut());
        cloud.user(uid)->avatar.clear();
        AvatarRing::clearCacheForTesting();
        place();
        shot(QStringLiteral("signed_out") + suffix);

        signIn();
        AuthService::setUserNickname(QStringLiteral("Ann Example with a rather long nickname for the chip"));
        NotificationService::instance().inboxNotifier().setValue({item(1, false)});
        place();
        // Pulse and shake would look different in each run. One is set to a fixed moment and the
        // other stopped, so the picture can be repeated.
        header->inboxIcon()->pulseAnimation()->setCurrentTime(300);
        header->inboxIcon()->shakeAnimation()->stop();
        shot(QStringLiteral("initial_idle") + suffix);

        // Without a nickname the header shows the person icon, which the next pictures need.
        AuthService::setUserNickname(QString());
        header->rebuild();
        SyncService& engine = SyncService::instance();
        SyncServiceTestAccess access(&engine);
        lock = engine.tryAcquireLock(TaskLockState::syncing);
        access.emitSyncProgress(QStringLiteral("Media..."), false, false, 0.6);
        // The fill is put at its end colour; otherwise the picture would catch it somewhere in the
        // change.
        button()->fillAnimation()->setCurrentTime(SyncProgressButton::kFillMs);
        shot(QStringLiteral("icon_busy") + suffix);

        access.setOutcome(SyncStatus::error, QStringLiteral("HTTP status 500"));
        access.clearSyncProgress();
        lock.release();
        shot(QStringLiteral("icon_failed") + suffix);
        // The error outcome is still set, but two network failures take precedence over it, so the
        // button changes from failed to offline.
        access.noteNetworkFailure(connectionRefused());
        access.noteNetworkFailure(connectionRefused());
        shot(QStringLiteral("icon_offline") + suffix);
        resetEngine();

        cloud.user(uid)->avatar = picture(QColor(0x26, 0xA6, 0x9A));
        AuthService::setUserNickname(QStringLiteral("Ann"));
        // A higher version goes with the new picture, so that the rebuild asks for it.
        AuthService::setUser(AuthService::userId(), AuthService::avatarVersion() + 1);
        QSignalSpy loaded(header->avatar()->ring(), &AvatarRing::loadFinished);
        header->rebuild();
        loaded.wait(5000);
        shot(QStringLiteral("image") + suffix);
        NotificationService::instance().inboxNotifier().setValue({});
    }
    // The last look leaves the program in Japanese, while other tests compare with English texts.
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
}

}  // namespace

namespace {

// A new user's way through the page: sign in from the header, sync, read the log, export it.
TEST_F(ProfileHeaderTest, NewUserSignsInSyncsAndExportsTheLog) {
    // Stands in for the file dialogs from the start, so the export below opens no real one.
    FakeFileDialogs dialogs;
    test_support::await(CloudLogger::instance().init());
    auto* screen = new SettingsScreen(QStringLiteral("en"), ThemeMode::light, {}, {});
    window->setCentralWidget(screen);
    flushDeletes();
    QTest::mouseClick(screen->profileHeader()->signInButton(), Qt::LeftButton);
    flushDeletes();
    auto* auth = host->topPanel()->findChild<AuthDialog*>();
    ASSERT_NE(auth, nullptr);
    QTest::keyClicks(auth->emailField(), kEmail);
    auth->passwordField()->setText(kPassword);
    QTest::mouseClick(auth->mainButton(), Qt::LeftButton);
    // Two things have to happen, in whichever order: the page takes up the session and the dialog
    // closes. Clicking the header earlier could meet the dialog instead.
    ASSERT_TRUE(waitUntil([&] { return screen->profileHeader()->signedIn() && host->dialogCount() == 0; }));
    ProfileHeader* shown = screen->profileHeader();
    // The test sets no nickname, so this one comes from the account on the fake service.
    EXPECT_EQ(shown->nameChip()->text(), QStringLiteral("Ann"));
    saveScreenshot(window.get(), QStringLiteral("profile_header_new_user_signed_in"));

    QSignalSpy lockChanges(&SyncService::instance().lockStateNotifier(), &ValueNotifier::changed);
    QTest::mouseClick(shown->syncButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return lockChanges.count() >= 2; }));  // taken and freed
    // Written by the test itself, after the run has ended, so that the last line of the log is
    // known.
    test_support::await(CloudLogger::instance().logSync(QStringLiteral("Sync completed")));

    QTest::mouseClick(shown->syncLogButton(), Qt::LeftButton);
    flushDeletes();
    auto* log = host->topPanel()->findChild<SyncLogDialog*>();
    ASSERT_NE(log, nullptr);
    EXPECT_GE(log->model()->rowCount(), 1);
    const QString path = home.path() + QStringLiteral("/log.txt");
    // The path is laid ready before the click, since the export asks for it during the click.
    dialogs.answer(path);
    QTest::mouseClick(log->exportButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(path); }));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The export puts the newest entry last and adds no line break after it.
    EXPECT_TRUE(QString::fromUtf8(file.readAll()).endsWith(QStringLiteral("[SYNC] Sync completed")));
    saveScreenshot(window.get(), QStringLiteral("profile_header_new_user_log"));
}

}  // namespace
