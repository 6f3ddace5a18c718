#include <QApplication>
#include <QEventLoop>
#include <QCoro/QCoroTask>
#include <QDebug>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <exception>
#include <memory>
#include <utility>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "exchange/package_service.h"
#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "localapi/local_api_service.h"
#include "models/app_settings.h"
#include "screens/my_app.h"
#include "screens/startup_failure.h"
#include "screens/statistics_cache.h"
#include "services/activity_log.h"
#include "services/app_settings_service.h"
#include "services/auth_service.h"
#include "services/notification_service.h"
#include "services/profile_manager.h"
#include "services/review_session_recorder.h"
#include "services/sharing_service.h"
#include "services/single_instance.h"
#include "services/storage_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "sync/sync_service.h"
#include "utils/api_client_factory.h"
#include "utils/errors.h"
#include "utils/navigator_key.h"
#include "utils/off_main_thread.h"
#include "utils/openssl_exit.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/app_icons.h"
#include "widgets/floating_snack_bar.h"

namespace {

constexpr qint64 kSelfHealDelayMs = 10'000;
// Bounds of the steps after the first frame. The daemon gets 5 s for each of its two calls.
constexpr qint64 kNotificationsLimitMs = 15'000;
constexpr qint64 kLocalApiLimitMs = 10'000;
constexpr qint64 kSessionCheckLimitMs = 60'000;

void log(const QString& line) { qDebug().noquote() << line; }

QPointer<MyApp> rootView;

// Shared with the screens and kept beyond the window (made by main): the dashboard data and
// the review session's record, flushed at quit.
StatisticsCache* sharedStatistics = nullptr;
ReviewSessionRecorder* sharedRecorder = nullptr;

void showFatalError(const std::exception_ptr& failure);

// The profile opened before its whole-file check ended: a damaged file ends start-up as a
// failed open does.
QCoro::Task<void> watchFileCheck() {
    std::exception_ptr failure;
    try {
        co_await DatabaseService::fileCheckVerdict();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) showFatalError(failure);
}

QCoro::Task<void> startAfterProfile();

// Once after the first frame: the profile's cards are read while the window shows that it is
// loading; the screens and everything that reaches the cards come after.
QCoro::Task<void> postFrameTasks() {
    DatabaseService::endStartUpWrites();
    std::exception_ptr failure;
    try {
        // The dashboard's queries follow the start of the card read on the worker and run
        // while the rows are read beside it; what counts the cards waits for them.
        // What the open left for later (indexes, an upgrade's copies and search index) waits
        // until the dashboard has its data: on the worker it would come between its queries.
        DatabaseService::holdLaterWorkWhileStarting(true);
        auto reading = ProfileManager::instance().finishInit();
        sharedStatistics->preload();
        const auto load = sharedStatistics->storedLoad();
        if (load && !load->isFinished()) {
            QObject::connect(load.get(), &StatisticsPrefetch::finished, qApp,
                             [] { DatabaseService::holdLaterWorkWhileStarting(false); });
        } else {
            DatabaseService::holdLaterWorkWhileStarting(false);
        }
        co_await reading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        showFatalError(failure);
        co_return;
    }
    // Closed while the cards were read: the program is ending.
    if (!DatabaseService::isOpen() || DatabaseService::cardsPending()) co_return;
    if (rootView) rootView->showProfile();
    co_await startAfterProfile();
}

// A step that talks to something outside the process (the session bus, the network, a port):
// it runs beside the others and nothing waits for it. One line tells when it failed, or when it
// has not finished within `limitMs` (it may still finish later); `doneLine` when it finished.
void runBounded(QString step, QCoro::Task<void> task, qint64 limitMs, QString doneLine = {}) {
    auto finished = std::make_shared<bool>(false);
    const QPointer<QObject> watchdog = Timers::singleShot(limitMs, qApp, [step, limitMs, finished] {
        if (!*finished)
            log(QStringLiteral("[main] %1 did not finish within %2 s").arg(step).arg(limitMs / 1000));
    });
    auto end = [finished, watchdog] {
        *finished = true;
        delete watchdog.data();
    };
    startTask(
        qApp, std::move(task),
        [end, doneLine] {
            end();
            if (!doneLine.isEmpty()) log(doneLine);
        },
        [end, step](const QString& error) {
            end();
            log(QStringLiteral("[main] %1 failed: ").arg(step) + error);
        });
}

QCoro::Task<void> startLocalApi() { co_await LocalApiService::instance().start(); }

QCoro::Task<void> startAfterProfile() {
    // The notification daemon, the local API port and the cloud are each on their own: a
    // silent daemon or a slow network holds up none of the others.
    runBounded(QStringLiteral("NotificationService init"), NotificationService::instance().init(),
               kNotificationsLimitMs, QStringLiteral("[main] NotificationService init done"));
    if (AppSettings::instance().localApiEnabled()) {
        runBounded(QStringLiteral("LocalApiService start"), startLocalApi(), kLocalApiLimitMs);
    }

    // A sync reads and writes the cards.
    if (AppSettings::instance().autoSyncEnabled()) SyncService::instance().enableAutoSync();
    if (AppSettings::instance().autoBackupEnabled()) SyncService::instance().enableAutoBackup();
    Timers::singleShot(kSelfHealDelayMs, qApp, [] { SyncService::instance().runDailySelfHeal(); });

    runBounded(QStringLiteral("AuthService.validateSession"), AuthService::validateSession(),
               kSessionCheckLimitMs);
    co_return;
}

void raiseWindow() {
    log(QStringLiteral("[main] A second start asked for the window"));
    if (!rootView) return;  // still starting: the window shows when it is ready
    rootView->setWindowState((rootView->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    rootView->show();
    rootView->raise();
    rootView->activateWindow();
}

// Whether this process holds the single-instance lock: only then is what an earlier run left
// behind known to be nobody's.
bool ownsInstanceLock = false;

// Two instances on one profile would overwrite each other from stale caches. The holder of
// the lock answers later starts; a later start asks it to show its window and ends. Only
// when no lock can be had at all, or its holder does not answer, does it start as well.
// False when this process should end.
bool takeSingleInstance() {
    constexpr int kAskTimeoutMs = 10'000;
    switch (SingleInstance::acquire()) {
    case SingleInstance::Lock::acquired:
        ownsInstanceLock = true;
        SingleInstance::listenForRaiseRequests(raiseWindow);
        break;
    case SingleInstance::Lock::held:
        if (SingleInstance::askRunningInstanceToRaise(kAskTimeoutMs)) {
            log(QStringLiteral("[main] Another instance is running; asked it to show its window"));
            return false;
        }
        log(QStringLiteral("[main] SingleInstance lock failed, continuing anyway"));
        break;
    case SingleInstance::Lock::unavailable:
        log(QStringLiteral("[main] SingleInstance lock failed, continuing anyway"));
        break;
    }
    log(QStringLiteral("[main] SingleInstance OK"));
    return true;
}

// The services come up in a fixed order. Only the steps that may fail without harm are
// guarded; a failure of any other step ends start-up and reaches the caller.
QCoro::Task<void> startUp() {

    // The cards are read after the first frame (postFrameTasks).
    co_await ProfileManager::instance().initWithoutCards();
    log(QStringLiteral("[main] ProfileManager init done"));
    if (DatabaseService::fileCheckPending()) watchFileCheck();

    if (ownsInstanceLock) {
        // Before any import or export can start: what killed ones left behind goes.
        try {
            const QString root = co_await AppPathProvider::instance().getRootDirectory();
            co_await offMainThread([root] { return PackageService::removeLeftovers(root); });
        } catch (...) {
            log(QStringLiteral("[main] Removing leftovers failed: ") + errorText(std::current_exception()));
        }
    }

    co_await StorageService::instance().init();
    log(QStringLiteral("[main] StorageService init done"));

    std::exception_ptr authFailure;
    try {
        co_await AuthService::init();
    } catch (...) {
        authFailure = std::current_exception();
    }
    // C++ exceptions carry no stack trace; the error's text is all there is.
    if (authFailure) log(QStringLiteral("AuthService.init failed: ") + errorText(authFailure));
    log(QStringLiteral("[main] AuthService init done"));

    co_await AppSettingsService::init();
    log(QStringLiteral("[main] AppSettings init done"));

    LocalApiService::instance().setNavigatorKey(&navigatorKey());
    LocalApiService::instance().setSuccessMessageHandler(
        [](const QString& message) { FloatingSnackBarService::instance().showSuccess(message); });
    LocalApiService::instance().init();
    log(QStringLiteral("[main] LocalApiService init done"));

    // The notification service asks the session bus: it starts after the first frame.

    co_await CloudLogger::instance().init();
    log(QStringLiteral("[main] CloudLogger init done"));

    try {
        SharingService::instance();
        FloatingSnackBarService::instance().setNavigatorKey(&navigatorKey());
        rootView = new MyApp(nullptr, nullptr, sharedStatistics, sharedRecorder, true);
        rootView->setAttribute(Qt::WA_DeleteOnClose);
        rootView->show();
    } catch (...) {
        log(QStringLiteral("[main] sharingService.initialize failed: ") + errorText(std::current_exception()));
    }

    if (rootView) {
        rootView->addPostFrameCallback([] { postFrameTasks(); });
    } else {
        // Without a window there is no frame to wait for.
        QTimer::singleShot(0, qApp, [] { postFrameTasks(); });
    }
}

// A failure that ended start-up: the user sees what happened in their language and theme,
// and the program ends with status 1.
void showFatalError(const std::exception_ptr& reported) {
    // One failure is told; what fails because of it afterwards is not.
    static bool shown = false;
    if (std::exchange(shown, true)) return;
    if (rootView) rootView->hide();
    // A damaged file found beside start-up closes the profile under whatever runs then.
    const std::exception_ptr failure = DatabaseService::lastFileCheckFailure() ? DatabaseService::lastFileCheckFailure() : reported;
    qCritical().noquote() << "[main] start-up failed: " + errorText(failure);
    LocalizationScope::instance().setLocaleSetting(MyApp::storedLanguageKey());
    const QString text = startupFailureText(failure);
    qCritical().noquote() << "[main] shown: " + text;
    QApplication::setQuitOnLastWindowClosed(false);
    makeStartupFailureBox(text)->exec();
    QCoreApplication::exit(1);
}

QCoro::Task<void> run() {
    if (!takeSingleInstance()) {
        QCoreApplication::exit(0);
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await startUp();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) showFatalError(failure);
}

QCoro::Task<void> storeAndClose(QEventLoop* loop, bool* done) {
    try {
        co_await sharedRecorder->settlePendingOutcomes();
        if (DatabaseService::isOpen()) co_await DatabaseService::close();
    } catch (...) {
        log(QStringLiteral("[main] Closing the profile failed: ") + errorText(std::current_exception()));
    }
    *done = true;
    loop->quit();
}

// After the window has gone: ratings still waiting out the auto-speak pause are stored now,
// and the profile is closed once every rating is.
void finishPendingWork() {
    constexpr int kLimitMs = 10'000;
    QEventLoop loop;
    bool done = false;
    auto task = storeAndClose(&loop, &done);
    if (done) return;
    QTimer::singleShot(kLimitMs, &loop, &QEventLoop::quit);
    loop.exec();
    if (!done) log(QStringLiteral("[main] Storing the last ratings did not finish in time"));
}

// A desktop session that ends sends SIGTERM: the program ends as when its window is closed,
// with the last ratings stored and the profile closed. The handler only writes a byte; the
// event loop reads it.
int s_termPipe[2] = {-1, -1};

void onTerminate(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(s_termPipe[1], &byte, 1);
}

void quitOnTerminate() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s_termPipe) != 0) return;
    auto* notifier = new QSocketNotifier(s_termPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier] {
        notifier->setEnabled(false);
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(s_termPipe[0], &byte, 1);
        log(QStringLiteral("[main] Asked to end"));
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    leaveOpenSslCleanUpToThreads();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quibbet"));
    QApplication::setOrganizationName(QStringLiteral("quibbet"));
    QApplication::setDesktopFileName(QStringLiteral("app.quibbet"));
    QApplication::setWindowIcon(AppIcons::applicationIcon());
    log(QStringLiteral("[main] QApplication initialized"));
    ApiClientFactory::configureFromEnvironment();
    quitOnTerminate();
    StatisticsCache statistics;
    ReviewSessionRecorder recorder;
    sharedStatistics = &statistics;
    sharedRecorder = &recorder;

    // Inside the event loop, so that a failure can end it.
    QTimer::singleShot(0, &app, [] { run(); });
    const int status = app.exec();
    finishPendingWork();
    return status;
}
