// The offer to save the guest cards after a sign-in, driven through the root view with the
// real profile manager, backup service and packages, and answered file dialogs.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>

#include <memory>
#include <optional>

#include "dialogs/guest_backup_dialog.h"
#include "exchange/import_export_service.h"
#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "models/flash_card.h"
#include "screens/my_app.h"
#include "screens/statistics_screen.h"
#include "services/guest_backup_service.h"
#include "services/profile_manager.h"
#include "services/storage_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "support/async.h"
#include "support/fake_file_dialogs.h"
#include "support/locked_directory.h"
#include "support/manual_timers.h"
#include "support/screenshot.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/widget_fixture.h"
#include "sync/sync_service.h"
#include "utils/desktop_color_scheme.h"
#include "utils/navigator_key.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_host.h"
#include "widgets/floating_snack_bar.h"

using test_support::await;
using test_support::waitUntil;

namespace {

// The guest profile's uid doubles as the name of its folder under the root directory: SetUp
// expects it as the current uid and guestDir() builds its path from it.
const QString kGuest = QStringLiteral("00000000");
const QString kUser = QStringLiteral("4242");

ProfileManager& profiles() { return ProfileManager::instance(); }

// Text and type are copied out of the card, so an entry can still be read after the card itself is
// gone.
struct Shown {
    QString text;
    SnackBarType type;
};

// Every floating message as it appears, also those replaced at once by the next.
class MessageLog : public QObject {
public:
    // A filter on the application object sees the events of every widget, so cards need not be
    // known beforehand. Only cards shown during the log's lifetime count, which is why the tests
    // create it just before the click on the backup button.
    MessageLog() { qApp->installEventFilter(this); }
    ~MessageLog() override { qApp->removeEventFilter(this); }
    // In order of appearance, so the last entry is the newest message.
    QList<Shown> shown;
    QStringList texts() const {
        QStringList out;
        for (const Shown& s : shown) out << s.text;
        return out;
    }

protected:
    // Picks out the Show events of message cards; the cast gives null for any other object.
    // Returning false passes the event on to its target, so watching changes nothing on screen.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (auto* card = qobject_cast<TopSnackBarCard*>(watched))
                shown.append({card->text(), card->type()});
        }
        return false;
    }
};

class GuestBackupPromptTest : public ::testing::Test {
protected:
    // The services are singletons that outlive a test, so they are reset before init() opens a
    // profile. The final assertion matters because addGuestCards() writes into whichever profile
    // is open; if it fails, the test body does not run.
    void SetUp() override {
        resetServices();
        FloatingSnackBarService::instance().setNavigator(nullptr);
        FloatingSnackBarService::instance().setNavigatorKey(&navigatorKey());
        AppSettings::instance().autoSyncNotifier().setValue(false);
        AppTheme::apply(false);
        await(profiles().init());
        ASSERT_EQ(DatabaseService::currentUid(), kGuest);
    }

    // The window goes first, and flush() carries out its pending deletions, so that no widget is
    // left when the database closes and the services are reset. Locale and theme are put back
    // because the Screenshots test ends on an Arabic, dark look.
    void TearDown() override {
        app.reset();
        flush();
        await(DatabaseService::close());
        resetServices();
        LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
        AppTheme::apply(false);
    }

    static void resetServices() {
        profiles().resetForTesting();
        StorageService::instance().resetForTesting();
        AppSettings::instance().resetForTesting();
        GlobalConfigService::instance().resetForTesting();
        AppPathProvider::instance().resetForTesting();
    }

    // processEvents() alone does not carry out deleteLater() when no event loop is running, so the
    // deferred deletions are sent explicitly. The second pass handles whatever those deletions
    // posted.
    static void flush() {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    // Cards of the open (guest) profile: `live` of them, and `deleted` soft-deleted ones.
    static void addGuestCards(int live, int deleted = 0) {
        QList<FlashCard> cards;
        for (int i = 0; i < live + deleted; ++i) {
            cards.append(FlashCard({.id = QStringLiteral("g%1").arg(i),
                                    .front = QStringLiteral("guest front %1").arg(i),
                                    .back = QStringLiteral("guest back, \"quoted\"\nand a second line"),
                                    .groupId = QString(kDefaultGroupId)}));
        }
        await(DatabaseService::bulkUpsertCards(cards));
        // Deletion works on cards already stored, so all are written first and the tail is deleted
        // after. With (3, 1), g0 to g3 are written and g3 is deleted; with (0, 2), both g0 and g1
        // are deleted and none stays live.
        for (int i = live; i < live + deleted; ++i)
            await(DatabaseService::deleteCard(QStringLiteral("g%1").arg(i)));
    }

    static QString guestDir() {
        return AppPathProvider::instance().rootDirectory() + QLatin1Char('/') + kGuest;
    }
    // Looks at the file and not at the open database, so it also works while the signed-in user's
    // profile is open.
    static bool guestDatabaseExists() {
        return QFileInfo::exists(guestDir() + QStringLiteral("/quibbet.db"));
    }
    // Only the exact string "true" counts as stored; any other value reads as not stored.
    static bool noMorePromptStored() {
        return GlobalConfigService::instance().getValue(GlobalConfigService::kGuestBackupNoMorePromptKey) ==
               QLatin1String("true");
    }

    MyApp& start() {
        app = std::make_unique<MyApp>(&noDesktop);
        app->show();
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void and this one returns the window.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        app->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(app.get()));
        return *app;
    }

    // Waits for the profile switch to end, then flushes, so that a prompt raised by the switch is
    // already open when the caller checks prompt().
    void signIn() {
        await(profiles().handleAuthChange(kUser));
        flush();
    }
    // No uid means nobody is signed in. Tests that sign in repeatedly call this in between, so
    // that each sign-in starts from the guest profile again.
    void signOut() {
        await(profiles().handleAuthChange(std::nullopt));
        flush();
    }

public:
    // Public because the dismissal lambdas reach host() and prompt() through a reference to the
    // fixture, and a derived test class may not use its base's protected members that way.
    DialogHost* host() const { return app->dialogHost(); }
    // Null when no dialog is open or when the top one is not this prompt. Looked up anew on each
    // call, as every prompt is a different widget; do not keep the pointer across a dismissal.
    GuestBackupDialog* prompt() const {
        QWidget* panel = host()->topPanel();
        return panel ? panel->findChild<GuestBackupDialog*>() : nullptr;
    }
    // At its leading end: a check box row is wider than its box and label.
    void click(QAbstractButton* button) {
        // Half the height in from the leading edge lands on the box itself. For a row 300 wide and
        // 24 high, x is 12 in a left-to-right layout and 288 in a right-to-left one.
        const int inset = button->height() / 2;
        const int x = button->isRightToLeft() ? button->width() - inset : inset;
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(x, inset));
        flush();
    }

protected:
    // The flow has withdrawn the request and is ready for the next.
    bool finished() {
        // Waits up to 30 seconds for the flow to end, as the backup runs asynchronously. On a
        // timeout the result is false without a look at the request.
        return waitUntil([&] { return !app->guestDialogShowing(); }, 30000) &&
               !profiles().guestMergeNotifier().value().has_value();
    }

    // Members are destroyed in reverse order, so the temporary home outlasts everything declared
    // below it, and noDesktop outlives the window that holds a pointer to it.
    TempHome home;
    // Time moves only when a test calls advance(), which lets message durations be checked to the
    // millisecond.
    ManualTimers timers;
    FakeFileDialogs dialogs;
    // A connection name that was never registered gives a disconnected bus, so the colour scheme
    // of the machine running the tests does not come in.
    DesktopColorScheme noDesktop{QDBusConnection(QStringLiteral("no-bus"))};
    std::unique_ptr<MyApp> app;
};

TEST_F(GuestBackupPromptTest, SignInShowsOnePromptAndDismissingStoresNothing) {
    addGuestCards(3, 1);
    start();
    const AppLocalizations l10n = AppLocalizations::of();
    const std::function<void(GuestBackupPromptTest&)> dismissals[] = {
        [](GuestBackupPromptTest& t) {
            // The panel's parent fills the area around it. The click goes near the bottom left
            // corner, at (8, 892) for a layer 900 high, and so beside the panel.
            QWidget* layer = t.host()->topPanel()->parentWidget();
            QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(8, layer->height() - 8));
        },
        [](GuestBackupPromptTest& t) {
            QTest::mouseClick(t.prompt()->findChild<QToolButton*>(QStringLiteral("dialogCloseButton")),
                              Qt::LeftButton);
        },
        [](GuestBackupPromptTest& t) { QTest::keyClick(t.host()->topPanel(), Qt::Key_Escape); },
    };
    int round = 0;
    for (const auto& dismiss : dismissals) {
        SCOPED_TRACE(round++);
        // Each round has to get a fresh prompt, which also shows that the dismissal of the round
        // before was not remembered.
        signIn();
        ASSERT_TRUE(prompt());
        EXPECT_TRUE(app->guestDialogShowing());
        // Three and not four: the soft-deleted card is not counted.
        EXPECT_EQ(prompt()->subtitle()->text(), l10n.mergeGuestDataSubtitle(3));
        EXPECT_FALSE(prompt()->dontPromptBox()->isChecked());
        // A second request while it is open opens no second prompt.
        profiles().guestMergeNotifier().setValue(GuestMergeRequest{3});
        // Gives a second prompt the chance to open before the dialogs are counted.
        flush();
        EXPECT_EQ(host()->dialogCount(), 1);

        // Dismissed with the box ticked: the request goes, the choice is not kept.
        click(prompt()->dontPromptBox());
        EXPECT_TRUE(prompt()->dontPromptBox()->isChecked());
        dismiss(*this);
        flush();
        EXPECT_EQ(host()->dialogCount(), 0);
        ASSERT_TRUE(finished());
        EXPECT_FALSE(noMorePromptStored());
        EXPECT_TRUE(dialogs.calls().isEmpty());
        EXPECT_TRUE(guestDatabaseExists());
        signOut();
    }
}

TEST_F(GuestBackupPromptTest, CancelKeepsTheGuestCardsAndStoresDontAskAgainOnlyWhenTicked) {
    addGuestCards(2);
    start();
    // Cancel alone: the next sign-in asks again.
    signIn();
    ASSERT_TRUE(prompt());
    click(prompt()->cancelButton());
    ASSERT_TRUE(finished());
    // The box was not ticked, so cancelling stores nothing, and the prompt has to come back after
    // the next sign-in.
    EXPECT_FALSE(noMorePromptStored());
    EXPECT_TRUE(guestDatabaseExists());
    signOut();
    signIn();
    ASSERT_TRUE(prompt());

    // Ticked: stored, and no later sign-in from the guest profile asks.
    click(prompt()->dontPromptBox());
    click(prompt()->cancelButton());
    ASSERT_TRUE(finished());
    EXPECT_TRUE(noMorePromptStored());
    signOut();
    signIn();
    EXPECT_EQ(host()->dialogCount(), 0);
    // With the choice stored, no request is left waiting either, so nothing could open a prompt
    // later.
    EXPECT_FALSE(profiles().guestMergeNotifier().value().has_value());
    EXPECT_TRUE(dialogs.calls().isEmpty());
    EXPECT_TRUE(guestDatabaseExists());
}

TEST_F(GuestBackupPromptTest, SavedPackageDeletesTheGuestProfileAndShowsItsPathForFiveSeconds) {
    addGuestCards(3, 1);
    start();
    signIn();
    ASSERT_TRUE(prompt());
    const QString target = home.path() + QStringLiteral("/saved guest cards.zip");
    // The answer is set before the click because the flow asks for a location while it runs.
    dialogs.answer(target);
    MessageLog log;
    click(prompt()->backupButton());
    ASSERT_TRUE(finished());

    const AppLocalizations l10n = AppLocalizations::of();
    ASSERT_EQ(dialogs.calls().size(), 1);
    const FakeFileDialogs::Call& call = dialogs.calls().constFirst();
    EXPECT_TRUE(call.save);
    // The expected name is built from the manual clock, which has not moved since the click.
    // Advancing the timers before this point could change the stamp.
    const QString stamp =
        QDateTime::fromMSecsSinceEpoch(timers.nowMs()).toString(QStringLiteral("yyyyMMdd_HHmmss"));
    EXPECT_EQ(call.suggestedName, QStringLiteral("quibbet_package_") + stamp + QStringLiteral(".zip"));
    EXPECT_EQ(call.filters, (QList<FileFilter>{{l10n.zipArchive(), {QStringLiteral("zip")}}}));

    // The package holds the three live cards; the guest profile is gone.
    const std::optional<DataPackageReport> report = await(ImportExportService::analyzeFile(target));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->cards, 3);
    EXPECT_FALSE(QFileInfo::exists(guestDir()));
    // The names looked for start with a dot, so QDir::Hidden is needed to list them. An empty list
    // means the deletion left no renamed remainder behind.
    EXPECT_EQ(QDir(AppPathProvider::instance().rootDirectory())
                  .entryList({QStringLiteral(".*deleting*")}, QDir::AllEntries | QDir::Hidden),
              QStringList());
    EXPECT_EQ(DatabaseService::currentUid(), kUser);
    // The backup must have given its task lock back, or later tasks would be refused.
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);

    EXPECT_EQ(log.texts(), (QStringList{l10n.guestBackupStarting(), l10n.guestBackupSuccess(target)}));
    EXPECT_EQ(log.shown.constLast().type, SnackBarType::success);
    FloatingSnackBarService& messages = FloatingSnackBarService::instance();
    // The clock has stood still since the message appeared, so 4999 ms leaves it one millisecond
    // short of its end and the next step makes the full 5000.
    timers.advance(4999);
    ASSERT_TRUE(messages.currentEntry());
    EXPECT_EQ(messages.currentEntry()->text(), l10n.guestBackupSuccess(target));
    timers.advance(1);
    EXPECT_FALSE(messages.currentEntry());
}

// Each way the package is not saved (or not saved whole) keeps the guest profile and says
// "Backup failed" until the user closes it; the request is withdrawn all the same.
TEST_F(GuestBackupPromptTest, FailedBackupsKeepTheGuestProfile) {
    addGuestCards(2);
    start();
    struct Case {
        const char* name;
        std::function<std::optional<QString>()> location;  // none: the save dialog is cancelled
        // Whether a file remains at the chosen location although the backup is reported as failed.
        bool packageLeft;
    };
    // The cases run in turn on the same two guest cards, so each one depends on the one before
    // having kept them.
    const Case cases[] = {
        {"save dialog cancelled", [] { return std::nullopt; }, false},
        {"inside the guest profile", [] { return guestDir() + QStringLiteral("/inside.zip"); }, false},
        {"inside it through a link",
         [this] {
             // As text, this path lies outside the guest folder; only resolving the link shows
             // that the package would land inside it.
             QFile::link(guestDir(), home.path() + QStringLiteral("/guest-link"));
             return home.path() + QStringLiteral("/guest-link/linked.zip");
         },
         false},
        {"a folder that does not exist", [this] { return home.path() + QStringLiteral("/missing/x.zip"); },
         false},
        // Written, but the package reader does not take it back (no .zip name).
        {"package does not read back", [this] { return home.path() + QStringLiteral("/no-extension"); },
         true},
    };
    const AppLocalizations l10n = AppLocalizations::of();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signIn();
        ASSERT_TRUE(prompt());
        // Called once per case and its result kept, since the link case creates the link as a side
        // effect.
        const std::optional<QString> location = c.location();
        if (location) {
            dialogs.answer(*location);
        } else {
            dialogs.cancel();
        }
        MessageLog log;
        click(prompt()->backupButton());
        ASSERT_TRUE(finished());
        EXPECT_EQ(log.texts(), (QStringList{l10n.guestBackupStarting(), l10n.guestBackupFailed()}));
        EXPECT_EQ(log.shown.constLast().type, SnackBarType::error);
        if (location) EXPECT_EQ(QFileInfo::exists(*location), c.packageLeft);
        EXPECT_TRUE(guestDatabaseExists());
        // The user's profile is open here, so the count has to come from the guest profile's own
        // database and not from the current one.
        EXPECT_EQ(await(GuestBackupService::countGuestCards()), 2);
        EXPECT_FALSE(QFileInfo::exists(guestDir() + QStringLiteral("/inside.zip")));
        // An error stays until it is closed.
        timers.advance(60'000);
        ASSERT_TRUE(FloatingSnackBarService::instance().currentEntry());
        EXPECT_EQ(FloatingSnackBarService::instance().currentEntry()->text(), l10n.guestBackupFailed());
        EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::idle);
        signOut();
    }
}

TEST_F(GuestBackupPromptTest, NoGuestCardsLeftSavesNothing) {
    // Both cards are soft-deleted: the database exists but has no live card, so the sign-in makes
    // no offer.
    addGuestCards(0, 2);
    start();
    signIn();
    EXPECT_EQ(host()->dialogCount(), 0);
    // A request from before the cards went.
    profiles().guestMergeNotifier().setValue(GuestMergeRequest{2});
    flush();
    ASSERT_TRUE(prompt());
    MessageLog log;
    // Unlike a dismissal, pressing the backup button keeps the ticked choice, even when there
    // turns out to be nothing to save.
    click(prompt()->dontPromptBox());
    click(prompt()->backupButton());
    ASSERT_TRUE(finished());
    const AppLocalizations l10n = AppLocalizations::of();
    EXPECT_EQ(log.texts(), (QStringList{l10n.guestBackupStarting(), l10n.guestBackupNoData()}));
    // Nothing to save is reported as a success, and the guest profile is left in place.
    EXPECT_EQ(log.shown.constLast().type, SnackBarType::success);
    EXPECT_TRUE(dialogs.calls().isEmpty());
    EXPECT_TRUE(guestDatabaseExists());
    EXPECT_TRUE(noMorePromptStored());
}

TEST_F(GuestBackupPromptTest, BusyTaskLockRefusesTheBackup) {
    addGuestCards(2);
    start();
    signIn();
    ASSERT_TRUE(prompt());
    // Stands in for a running sync: the test holds the lock through the whole backup attempt until
    // release() at the end.
    TaskLock sync = SyncService::instance().tryAcquireLock(TaskLockState::syncing);
    ASSERT_TRUE(sync);
    // An answer is ready all the same, so a backup that went ahead would leave a file and a
    // recorded call for the checks below to find.
    dialogs.answer(home.path() + QStringLiteral("/never.zip"));
    MessageLog log;
    click(prompt()->backupButton());
    ASSERT_TRUE(finished());
    const AppLocalizations l10n = AppLocalizations::of();
    // The waiting message is the only one. The "starting" text does not appear, so the refusal
    // comes before the backup announces itself.
    EXPECT_EQ(log.texts(), QStringList{l10n.subSyncingWait()});
    EXPECT_EQ(log.shown.constLast().type, SnackBarType::error);
    EXPECT_TRUE(dialogs.calls().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/never.zip")));
    EXPECT_TRUE(guestDatabaseExists());
    // The refused backup must not release or change a lock that belongs to another task.
    EXPECT_EQ(SyncService::instance().lockState(), TaskLockState::syncing);
    sync.release();
}

// The package is saved but the guest profile cannot be removed: the user learns both, the
// guest profile stays whole, and the next sign-in offers it again.
TEST_F(GuestBackupPromptTest, FailingDeletionShowsItsErrorAndTheNextSignInAsksAgain) {
    addGuestCards(2);
    start();
    signIn();
    ASSERT_TRUE(prompt());
    const QString root = AppPathProvider::instance().rootDirectory();
    // A trial lock on a temporary object, which is gone again by the end of this line. Where
    // locking has no effect the deletion would succeed, and the test could not show a failure.
    if (!LockedDirectory(root).held) GTEST_SKIP() << "the profile root cannot be locked on this file system";
    // The profile root keeps its entries from the moment the package is in place: the export
    // has written its files there, the deletion comes after.
    const QString target = home.path() + QStringLiteral("/guest.zip");
    // Watches the folder the package is saved into, since its appearance there marks the point
    // between export and deletion.
    QFileSystemWatcher watcher({home.path()});
    std::unique_ptr<LockedDirectory> locked;
    // The signal can come several times and before the target exists, so the lock is taken once,
    // at the first change that finds the package.
    QObject::connect(&watcher, &QFileSystemWatcher::directoryChanged, app.get(), [&] {
        if (!locked && QFileInfo::exists(target)) locked = std::make_unique<LockedDirectory>(root);
    });
    dialogs.answer(target);
    MessageLog log;
    click(prompt()->backupButton());
    ASSERT_TRUE(finished());
    ASSERT_TRUE(locked && locked->held);
    // Unlocked before the sign-out and sign-in below, which work with profiles under this root,
    // and before the temporary home is removed.
    locked.reset();

    const AppLocalizations l10n = AppLocalizations::of();
    // Fatal on a wrong count, because the next lines read the second entry by index.
    ASSERT_EQ(log.shown.size(), 2);
    EXPECT_EQ(log.shown[1].type, SnackBarType::error);
    // One message carries both results: the success text with the path, a line break, then the
    // deletion error naming the guest folder.
    EXPECT_TRUE(log.shown[1].text.startsWith(l10n.guestBackupSuccess(target) + QLatin1Char('\n')));
    EXPECT_TRUE(log.shown[1].text.contains(
        l10n.storageCleanFailed(QStringLiteral("Could not delete ") + guestDir())));
    EXPECT_TRUE(QFileInfo::exists(target));
    EXPECT_TRUE(guestDatabaseExists());
    EXPECT_EQ(await(GuestBackupService::countGuestCards()), 2);
    EXPECT_FALSE(app->guestDialogShowing());
    TopSnackBarCard* card = FloatingSnackBarService::instance().currentEntry();
    ASSERT_TRUE(card);
    // Jumps to the end of the fade-in so that the screenshot shows the card in full.
    card->fadeIn()->setCurrentTime(card->fadeIn()->duration());
    flush();
    saveScreenshot(app.get(), QStringLiteral("guest_backup_delete_failed_dark"));

    signOut();
    signIn();
    ASSERT_TRUE(prompt());
    EXPECT_EQ(prompt()->subtitle()->text(), l10n.mergeGuestDataSubtitle(2));
}

TEST_F(GuestBackupPromptTest, Screenshots) {
    // No cards and no sign-in are needed here, as each look puts its own request into the
    // notifier.
    start();
    // The section behind the prompt, drawn in full.
    ASSERT_TRUE(waitUntil(
        [&] { return app->statisticsScreen() && app->statisticsScreen()->state()->contentVisible(); }, 10000,
        [&] { timers.advance(100); }));
    const ScreenshotLook looks[] = {
        {"light_wide", false, {1280, 900}, "en"},  {"dark_wide", true, {1280, 900}, "en"},
        {"light_narrow", false, {420, 760}, "en"}, {"dark_narrow", true, {420, 760}, "en"},
        {"ja_narrow", false, {420, 760}, "ja"},    {"ar_dark", true, {800, 700}, "ar"},
    };
    for (const ScreenshotLook& look : looks) {
        SCOPED_TRACE(look.name);
        applyTestLook(app.get(), look.dark, look.size, look.locale);
        profiles().guestMergeNotifier().setValue(GuestMergeRequest{128});
        flush();
        ASSERT_TRUE(prompt());
        prompt()->dontPromptBox()->setChecked(true);
        // The panel takes its height over a few layout passes.
        QWidget* panel = host()->topPanel();
        // The result is not checked: if the panel has not reached its wanted height after two
        // seconds, the screenshot is still taken.
        waitUntil([&] { return panel->height() >= panel->sizeHint().height(); }, 2000);
        flush();
        // The panel is at most 450 wide and at most nine tenths of the window, with one pixel
        // allowed for rounding: 379 at a window width of 420, and 451 at 800 or 1280.
        EXPECT_LE(panel->width(), std::min(450, int(look.size.width() * 0.9)) + 1);
        // Compared in the locale just applied, so a button still showing the previous look's
        // language fails.
        EXPECT_EQ(prompt()->backupButton()->text(), AppLocalizations::of().backup());
        saveScreenshot(app.get(), QStringLiteral("guest_backup_prompt_") + QString::fromLatin1(look.name));
        // Closing the prompt withdraws the request, so the notifier is empty again when the next
        // look sets the same count of 128.
        QTest::keyClick(panel, Qt::Key_Escape);
        ASSERT_TRUE(finished());
    }
}

}  // namespace
