/*
 * Runs the application's main window: it reads the stored language, theme and speech settings,
 * builds the four-section navigation, and turns sync and profile events into dialogs and snack
 * bars. Settings are loaded before the scaffold, because the section factories capture them;
 * changeTheme and changeLocale alter the fields and then go through rebuild, which hands the
 * scaffold a new section list. While the profile is loading the sections show a placeholder, and
 * showProfile swaps in the real screen and starts the first sync. The selected section, review
 * tab, review group and zen mode are notifiers shared by pointer with the scaffold or the screens,
 * so they must outlive both. The coroutines may outlast the window, so they hold a QPointer to it
 * and check it after a suspension before touching members.
 */
#include "screens/my_app.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

#include "dialogs/guest_backup_dialog.h"
#include "exchange/import_export_service.h"
#include "l10n/app_localizations.h"
#include "l10n/localization_scope.h"
#include "models/app_settings.h"
#include "screens/add_import_screen.h"
#include "screens/review_screen.h"
#include "screens/settings_screen.h"
#include "screens/statistics_cache.h"
#include "screens/statistics_screen.h"
#include "services/guest_backup_service.h"
#include "services/notification_service.h"
#include "services/profile_manager.h"
#include "services/review_session_recorder.h"
#include "services/tts_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "sync/sync_service.h"
#include "utils/clock.h"
#include "utils/desktop_color_scheme.h"
#include "utils/errors.h"
#include "utils/navigator_key.h"
#include "utils/start_task.h"
#include "utils/startup_marks.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/dialog_button.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/file_dialogs.h"
#include "widgets/floating_snack_bar.h"
#include "widgets/progress_indicator.h"
#include "widgets/responsive_scaffold.h"

namespace {

// For the launch benchmark: once the navigation has been drawn, where a click switches to
// another section and where one comes back; and when that switch has been made.
class NavigationMarks : public QObject {
public:
    // Needs two live navigation items; the parent owns this object, so the caller keeps no pointer
    // to it.
    NavigationMarks(QWidget* target, QWidget* back, QObject* parent)
        : QObject(parent), m_target(target), m_back(back) {
        target->installEventFilter(this);
    }

protected:
    // Acts on the first paint only, since the filter removes itself there. The filter sees the
    // event before the widget does, so the positions are read in a zero timer, once that paint has
    // been handled. Returning false lets the event go on to the widget. The mark carries four
    // numbers, x and y of the target's centre and then of the way back, in global coordinates.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_target && event->type() == QEvent::Paint) {
            m_target->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {
                const QPoint at = m_target->mapToGlobal(m_target->rect().center());
                const QPoint back = m_back->mapToGlobal(m_back->rect().center());
                startupMark("navigation", QStringLiteral("%1 %2 %3 %4")
                                              .arg(at.x())
                                              .arg(at.y())
                                              .arg(back.x())
                                              .arg(back.y())
                                              .toLatin1()
                                              .constData());
            });
        }
        return false;
    }

private:
    QWidget* m_target;
    QWidget* m_back;
};

// A stored value's text form; none when nothing (or null) is stored.
std::optional<QString> storedText(const QString& key) {
    const std::optional<QVariant> value = DatabaseService::getSettingValue(key);
    // A stored null counts as absent, so callers keep their defaults; a stored empty text is still
    // returned as a value.
    if (!value || value->isNull()) return std::nullopt;
    return value->toString();
}

QLabel* messageLabel(const QString& text) {
    auto* label = new QLabel(text);
    // Plain text keeps characters such as < in a message from being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A question dialog: the header above a scrollable body.
QWidget* noticeDialog(DialogTitleBar* header, QWidget* body) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width, so wrapped labels break their lines instead of asking
    // for the horizontal bar that is switched off below.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Clears the background of the scroll area, its viewport and the body, so that what lies
    // behind the dialog's content shows through.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    body->setContentsMargins(20, 16, 20, 20);
    scroll->setWidget(body);
    column->addWidget(scroll, 1);
    return content;
}

}  // namespace

// A null collaborator is replaced: the colour scheme by the shared instance, the cache and the
// recorder by new ones that this window owns. With profileLoading set, the sections show the
// loading page and no startup sync is started here; the caller must then call showProfile.
MyApp::MyApp(DesktopColorScheme* colorScheme, QWidget* parent, StatisticsCache* statisticsCache,
             ReviewSessionRecorder* sessionRecorder, bool profileLoading)
    : QMainWindow(parent),
      m_colorScheme(colorScheme ? colorScheme : &DesktopColorScheme::instance()),
      m_statisticsCache(statisticsCache ? statisticsCache : new StatisticsCache({}, this)),
      m_sessionRecorder(sessionRecorder ? sessionRecorder : new ReviewSessionRecorder(this)),
      m_host(new DialogHost(this)),
      m_addDraft(std::make_shared<AddScreenDraft>()) {
    setObjectName(QStringLiteral("myApp"));
    // The dialog methods below find their host through this key and do nothing while it is empty.
    navigatorKey().setCurrentState(m_host);

    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &MyApp::didChangeAppLifecycleState);
    loadSettings();
    // Before any screen is built: each takes its texts from the stored language at once.
    LocalizationScope::instance().setLocaleSetting(m_languageKey);

    // Must be set before the scaffold exists, because the section factories read it whenever they
    // are asked for a screen.
    m_profileShown = !profileLoading;
    buildScaffold();
    if (profileLoading && startupMarksEnabled()) markNavigation();
    rebuild();

    if (m_colorScheme) {
        connect(m_colorScheme, &DesktopColorScheme::changed, this, [this] {
            // A desktop change matters only while the theme follows the system; a fixed light or
            // dark choice stays as it is.
            if (m_themeMode == ThemeMode::system) applyTheme();
        });
    }
    // Connected after the first rebuild, so the language set during construction does not
    // retranslate a second time.
    connect(&LocalizationScope::instance(), &LocalizationScope::changed, this, &MyApp::retranslate);

    // The bar's badges follow the task lock and the inbox.
    SyncService& sync = SyncService::instance();
    // A signal reports only later changes, so this handler, like the inbox one, is also called
    // once by hand to take in the present state.
    auto followLock = [this, &sync] { m_lockBusy.setValue(sync.lockStateNotifier().value() != TaskLockState::idle); };
    connect(&sync.lockStateNotifier(), &ValueNotifier::changed, this, followLock);
    followLock();
    Notifier<QList<NotificationItem>>& inbox = NotificationService::instance().inboxNotifier();
    auto followInbox = [this, &inbox] {
        const QList<NotificationItem> items = inbox.value();
        // The badge counts unread items: three items of which one is read give 2.
        m_unreadInbox.setValue(static_cast<int>(
            std::count_if(items.begin(), items.end(), [](const NotificationItem& item) { return !item.isRead; })));
    };
    connect(&inbox, &ValueNotifier::changed, this, followInbox);
    followInbox();

    if (!profileLoading && AppSettings::instance().autoSyncEnabled()) {
        startTask(this, runLifecycleSync(SyncReason::startup));
    }

    connect(&ProfileManager::instance().guestMergeNotifier(), &GuestMergeNotifier::changed, this,
            &MyApp::handlePendingGuestMerge);
    connect(&sync.noticeNotifier(), &SyncNoticeNotifier::changed, this, &MyApp::handleSyncNotice);
    connect(&sync.conflictNotifier(), &ValueNotifier::changed, this, &MyApp::handleSyncConflict);

    resize(1024, 720);
}

// The scaffold receives pointers to this window's notifiers, not copies. The tap callback looks up
// the statistics screen when it runs, since none exists until that section has been built.
void MyApp::buildScaffold() {
    ScaffoldBadgeSources badges{&m_lockBusy, &m_unreadInbox};
    m_scaffold = new ResponsiveScaffold(
        sections(), &m_selectedIndexNotifier, &m_zenModeNotifier,
        [this] {
            if (m_statisticsKey) m_statisticsKey->onTabTapped();
        },
        badges);
    setCentralWidget(m_scaffold);
}

// Picks a section other than the open one as the click target: with 0 open it is 1, with 1 open it
// is 2. Nothing is marked unless both items exist.
void MyApp::markNavigation() {
    const int current = m_scaffold->selectedIndex();
    QWidget* item = m_scaffold->navItem(current == 1 ? 2 : 1);
    if (QWidget* back = m_scaffold->navItem(current); item && back) {
        new NavigationMarks(item, back, this);
        // The zero timer puts the mark after the other handlers of this change, so it is timed
        // once the switch itself has been made. It fires on each section change.
        connect(&m_selectedIndexNotifier, &ValueNotifier::changed, this,
                [this] { QTimer::singleShot(0, this, [] { startupMark("section-switch"); }); });
    }
}

QWidget* MyApp::profileLoadingPage() {
    auto* loading = new QWidget;
    loading->setObjectName(QStringLiteral("profileLoading"));
    auto* column = new QVBoxLayout(loading);
    // Equal stretches above and below keep the indicator vertically centred.
    column->addStretch(1);
    column->addWidget(new ProgressIndicator, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return loading;
}

// To be called once the profile's cards can be read; repeated calls return at once. The flag is
// set before the reload, since the factory would otherwise hand out the loading page again.
void MyApp::showProfile() {
    if (m_profileShown) return;
    m_profileShown = true;
    // The section open now (the user may have picked another meanwhile) gets its screen.
    m_scaffold->reloadSection();
    if (AppSettings::instance().autoSyncEnabled()) startTask(this, runLifecycleSync(SyncReason::startup));
}

// Member objects are destroyed before the QWidget base deletes its children. Left to that, the
// scaffold would outlive the notifiers it points to, so it is deleted by hand here.
MyApp::~MyApp() {
    // The sections' screens go before the notifiers they hold.
    delete m_scaffold;
    m_scaffold = nullptr;
}

// Without a stored choice the key is "auto", which loadSettings resolves to the system's locale.
QString MyApp::storedLanguageKey() {
    return DatabaseService::getSetting<QString>(QStringLiteral("locale"), QStringLiteral("auto"));
}

// A text under "themeMode" wins, and one that is neither "light" nor "system" means dark. If there
// is no text there, the boolean "darkMode" decides, with true as its default. So nothing stored at
// all gives dark, and "darkMode" false on its own gives light.
ThemeMode MyApp::storedThemeMode() {
    const std::optional<QVariant> storedTheme = DatabaseService::getSettingValue(QStringLiteral("themeMode"));
    if (storedTheme && storedTheme->typeId() == QMetaType::QString) {
        const QString mode = storedTheme->toString();
        if (mode == u"light") return ThemeMode::light;
        if (mode == u"system") return ThemeMode::system;
        return ThemeMode::dark;
    }
    return DatabaseService::getSetting<bool>(QStringLiteral("darkMode"), true) ? ThemeMode::dark : ThemeMode::light;
}

// In system mode a missing colour scheme counts as light.
bool MyApp::showsDarkTheme(ThemeMode mode, const DesktopColorScheme* colorScheme) {
    switch (mode) {
    case ThemeMode::dark:
        return true;
    case ThemeMode::light:
        return false;
    case ThemeMode::system:
        return colorScheme && colorScheme->prefersDark();
    }
    // Reached only for a value outside the enumerators; it falls back to dark.
    return true;
}

// Fills the fields that the section factories and applyTheme read, so it has to run before either.
// Speech settings that are not stored leave the service's present values alone.
void MyApp::loadSettings() {
    const QString localeValue = storedLanguageKey();
    m_languageKey = localeValue;
    m_locale = localeValue == u"auto" ? AppLocale::system() : AppLocale::fromSetting(localeValue);
    m_themeMode = storedThemeMode();

    if (const auto voice = storedText(QStringLiteral("ttsVoice"))) TTSService::currentVoice = *voice;
    const auto piperCommand = storedText(QStringLiteral("piperCommandPath"));
    const auto piperModels = storedText(QStringLiteral("piperModelDir"));
    // One stored path is enough to set the configuration; the other is then passed as empty.
    if (piperCommand || piperModels) TTSService::setPiperConfig(piperCommand, piperModels);
}

// Null until the statistics section has been built for the first time.
StatisticsScreen* MyApp::statisticsScreen() const { return m_statisticsKey; }

bool MyApp::showsDarkTheme() const { return showsDarkTheme(m_themeMode, m_colorScheme); }

void MyApp::applyTheme() { AppTheme::apply(showsDarkTheme()); }

// Brings the whole window in line with m_languageKey and m_themeMode. The language goes first,
// because retranslate reads its texts from the scope.
void MyApp::rebuild() {
    applyTheme();
    // The scope tells retranslate when the catalogue changes.
    LocalizationScope::instance().setLocaleSetting(m_languageKey);
    // Called even if the language is unchanged: the settings factory holds copies of the language
    // and theme, so after a theme change a new section list is needed for a settings screen built
    // later.
    retranslate();
    // A settings screen that already exists is not built again, so it gets the new values
    // directly.
    if (m_settingsScreen) m_settingsScreen->setRootSettings(m_languageKey, m_themeMode);
}

void MyApp::retranslate() {
    setWindowTitle(AppLocalizations::of().appTitle());
    if (m_scaffold) m_scaffold->setSections(sections());
}

// The order fixes the indices used elsewhere: 0 statistics, 1 review, 2 cards, 3 settings. Screens
// are made by factories that run when one is wanted, so calling this again for new titles builds
// none. The cards factory shares one draft, so each cards screen it builds works on the same
// AddScreenDraft.
QList<NavigationSection> MyApp::sections() {
    const AppLocalizations l10n = AppLocalizations::of();
    QList<NavigationSection> out{
        {l10n.statistics(), AppIcons::statistics,
         [this] {
             auto* screen = new StatisticsScreen(m_statisticsCache, [this] { startReview(); },
                                                 [this](std::optional<QString> group) { setReviewGroup(group); });
             // Remembered so that a tap on the tab and statisticsScreen can reach the current
             // screen.
             m_statisticsKey = screen;
             return screen;
         }},
        {l10n.review(), AppIcons::review,
         [this] {
             // The tab and group notifiers are how startReview and setReviewGroup steer this
             // screen without holding a pointer to it.
             auto* screen = new ReviewScreen(m_sessionRecorder, m_statisticsCache, &m_reviewTabNotifier,
                                             &m_reviewGroupNotifier, &m_zenModeNotifier);
             screen->setObjectName(QStringLiteral("reviewScreen"));
             return screen;
         }},
        {l10n.cardsManagement(), AppIcons::cards,
         [draft = m_addDraft] { return new AddImportScreen(draft); }},
        {l10n.settings(), AppIcons::settings,
         [this, languageKey = m_languageKey, themeMode = m_themeMode] {
             auto* screen = new SettingsScreen(
                 languageKey, themeMode, [this](ThemeMode mode) { changeTheme(mode); },
                 [this](AppLocale locale, QString key) { changeLocale(std::move(locale), std::move(key)); });
             m_settingsScreen = screen;
             return screen;
         }},
    };
    // Until the profile's cards are read, every section shows that it is loading: no screen
    // reaches the cards before. The navigation itself answers at once.
    for (NavigationSection& section : out) {
        // The original factory is moved into the wrapper before the wrapper replaces it. The flag
        // is tested at call time, so lists made during loading yield real screens once showProfile
        // has run.
        section.screen = [this, screen = std::move(section.screen)]() -> QWidget* {
            return m_profileShown ? screen() : profileLoadingPage();
        };
    }
    return out;
}

void MyApp::changeTheme(ThemeMode mode) {
    m_themeMode = mode;
    rebuild();
}

// The window changes language at once and the choice is stored afterwards. If storing fails, the
// error is logged and the new language stays in use for this run.
void MyApp::changeLocale(AppLocale locale, QString languageKey) {
    m_locale = std::move(locale);
    m_languageKey = std::move(languageKey);
    rebuild();
    // The key is a parameter, not a capture: a coroutine copies its parameters into its own frame,
    // while the captures would vanish with this temporary lambda at the first suspension.
    [](QString key) -> QCoro::Task<void> {
        try {
            co_await DatabaseService::setSetting(QStringLiteral("locale"), key);
        } catch (...) {
            qWarning().noquote() << "[MyApp] storing the language failed:" << errorText(std::current_exception());
        }
    }(m_languageKey);
}

void MyApp::startReview() {
    // Stepping to section 0 first makes the next line a real change of value, from 0 to 1, even
    // when review is already open.
    if (m_selectedIndexNotifier.value() == 1) m_selectedIndexNotifier.setValue(0);
    m_selectedIndexNotifier.setValue(1);
    m_reviewTabNotifier.setValue(0);
}

void MyApp::setReviewGroup(std::optional<QString> group) { m_reviewGroupNotifier.setValue(std::move(group)); }

void MyApp::didChangeAppLifecycleState(Qt::ApplicationState state) {
    switch (state) {
    case Qt::ApplicationActive:
        // With automatic sync switched off, becoming active neither wakes the sync service nor
        // requests a sync; going idle below happens whatever the setting.
        if (AppSettings::instance().autoSyncEnabled()) {
            SyncService::instance().goActive();
            // While the cards are still read, showProfile starts the sync.
            if (m_profileShown) startTask(this, runLifecycleSync(SyncReason::resume));
        }
        break;
    case Qt::ApplicationInactive:
    case Qt::ApplicationHidden:
    case Qt::ApplicationSuspended:
        SyncService::instance().goIdle();
        break;
    }
}

// Shared by startup and resume. A call returns without syncing while another is running, or when
// less than kLifecycleSyncIntervalMs has passed since the last one began. The time is taken at the
// start, so a failed sync also counts towards the interval.
QCoro::Task<void> MyApp::runLifecycleSync(SyncReason reason) {
    if (m_lifecycleSyncRunning) co_return;
    const qint64 now = Clock::nowMs();
    if (m_lastLifecycleSync && now - *m_lastLifecycleSync < kLifecycleSyncIntervalMs) co_return;
    // Both before the first suspension, so two quick resumes cannot both pass.
    m_lifecycleSyncRunning = true;
    m_lastLifecycleSync = now;
    QPointer<MyApp> self(this);
    std::exception_ptr failure;
    try {
        co_await SyncService::instance().requestSync(reason);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) qDebug().noquote() << "[MyApp] lifecycle sync failed: " + errorText(failure);
    // The window may have been destroyed during the request, so the flag is reached through the
    // guarded pointer and not through this.
    if (self) self->m_lifecycleSyncRunning = false;
}

// Clearing the notifier at the end can bring control back into this slot; the empty value then
// ends that call at the first check. The notice is copied, so it stays valid throughout.
void MyApp::handleSyncNotice() {
    SyncNoticeNotifier& notifier = SyncService::instance().noticeNotifier();
    const std::optional<SyncNotice> notice = notifier.value();
    if (!notice) return;
    if (navigatorKey().currentState()) {
        const QString& code = notice->code;
        if (code == u"timeDesync") {
            showClockDriftDialog();
        } else if (code != u"taskBusy") {
            // A "taskBusy" notice is dropped without a message, and a code not listed here gets
            // the general sync text.
            const AppLocalizations l10n = AppLocalizations::of();
            QString text;
            if (code == u"storageQuotaFull") {
                text = l10n.storageQuotaFull();
            } else if (code == u"cardQuotaFull") {
                text = l10n.cardQuotaFull();
            } else if (code == u"downloadOverLimit") {
                text = l10n.downloadOverLimit();
            } else if (code == u"userBanned") {
                text = l10n.userBanned();
            } else {
                text = l10n.cloudSyncNotice();
            }
            FloatingSnackBarService::instance().showSnackBar(text, kNoticeMs, true);
        }
    }
    // Each notice is handled once, shown or not.
    notifier.setValue(std::nullopt);
}

void MyApp::showClockDriftDialog() {
    auto* host = qobject_cast<DialogHost*>(navigatorKey().currentState());
    // The key may hold nothing, or something that is not a DialogHost; no dialog is opened in
    // either case.
    if (!host) return;
    const AppLocalizations l10n = AppLocalizations::of();
    const ColorRoles& roles = AppTheme::current();

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setSpacing(16);
    column->addWidget(messageLabel(l10n.timeDesyncMessage()));
    // Qt's own, translated "Close".
    QDialogButtonBox standard(QDialogButtonBox::Close);
    // The standard button belongs to a box that dies with this function, so only its text is taken
    // and a new button is made.
    auto* close = dialogButton(standard.button(QDialogButtonBox::Close)->text(), true);
    close->setObjectName(QStringLiteral("clockDriftClose"));
    connect(close, &QPushButton::clicked, close, [close] { DialogHost::close(close); });
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(close);
    column->addLayout(row);

    auto* header = new DialogTitleBar(l10n.timeDesyncTitle(), roles.primaryContainer, roles.onPrimaryContainer);
    QWidget* content = noticeDialog(header, body);
    content->setObjectName(QStringLiteral("clockDriftDialog"));
    // The dialog only informs, so its result is ignored.
    host->open(content, DialogOptions{}, [](std::optional<QVariant>) {});
}

// Only the pending state opens the dialog, so the changes that follow an answer do not open it
// again.
void MyApp::handleSyncConflict() {
    if (SyncService::instance().conflictNotifier().value() != SyncConflictState::pending) return;
    if (!navigatorKey().currentState()) return;
    showSyncConflictDialog();
}

void MyApp::showSyncConflictDialog() {
    auto* host = qobject_cast<DialogHost*>(navigatorKey().currentState());
    if (!host) return;
    const AppLocalizations l10n = AppLocalizations::of();

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setSpacing(0);
    column->addWidget(messageLabel(l10n.syncConflictMessage()));
    column->addSpacing(16);
    // Each choice closes the dialog first, then answers the engine without waiting for it.
    struct Choice {
        QString name;
        QString text;
        bool filled;
        // A pointer to the member function lets one loop wire up all three answers.
        QCoro::Task<void> (SyncService::*answer)();
    };
    const Choice choices[] = {
        {QStringLiteral("syncConflictCloud"), l10n.syncConflictCloud(), true, &SyncService::resolveConflictCloud},
        {QStringLiteral("syncConflictLocal"), l10n.syncConflictLocal(), true, &SyncService::resolveConflictLocal},
        {QStringLiteral("syncConflictDisable"), l10n.syncConflictDisable(), false, &SyncService::cancelSyncConflict},
    };
    bool first = true;
    for (const Choice& choice : choices) {
        // Puts the gap between buttons but not above the first, where the message has already left
        // 16 pixels.
        if (!first) column->addSpacing(8);
        first = false;
        QPushButton* button = dialogButton(choice.text, choice.filled);
        button->setObjectName(choice.name);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The answer is copied into the handler, because the choices array is gone by the time a
        // button is clicked.
        connect(button, &QPushButton::clicked, button, [button, answer = choice.answer] {
            DialogHost::close(button);
            (SyncService::instance().*answer)();
        });
        column->addWidget(button);
    }

    auto* header = new DialogTitleBar(l10n.syncConflictTitle(), QColor(0xF4, 0x43, 0x36), QColor(Qt::white));
    QWidget* content = noticeDialog(header, body);
    content->setObjectName(QStringLiteral("syncConflictDialog"));
    DialogOptions options;
    // The conflict needs a decision, so the dialog can't be dismissed without one; the third
    // button is the way to settle on neither side.
    options.dismissible = false;
    host->open(content, options, [](std::optional<QVariant>) {});
}

void MyApp::handlePendingGuestMerge() {
    const std::optional<GuestMergeRequest> request = ProfileManager::instance().guestMergeNotifier().value();
    if (!request) return;
    // The request is copied into the coroutine, which goes on after this slot returns and may
    // outlive the notifier's value.
    startTask(this, showGuestBackupDialog(*request));
}

// Runs one prompt at a time: the flag is set before the first suspension and cleared once the
// request has been answered. The merge is declined whether the user dismisses the prompt, refuses
// the backup or accepts it; a backup is finished first, while the guest cards are still the ones
// asked about.
QCoro::Task<void> MyApp::showGuestBackupDialog(GuestMergeRequest request) {
    // The open prompt answers this request too.
    if (m_guestDialogShowing) co_return;
    auto* host = qobject_cast<DialogHost*>(navigatorKey().currentState());
    if (!host) co_return;
    m_guestDialogShowing = true;
    QPointer<MyApp> self(this);
    const std::optional<GuestBackupAnswer> answer =
        co_await GuestBackupDialog::show(host, request.guestCardCount);
    if (!self) co_return;
    ProfileManager& profiles = ProfileManager::instance();
    if (!answer) {
        // Dismissed: the box is not stored.
        profiles.declineGuestMerge();
        m_guestDialogShowing = false;
        co_return;
    }
    if (answer->backup) {
        co_await backupGuestCards();
        if (!self) co_return;
    }
    // Stored only after a real answer, whichever way the backup question went.
    if (answer->dontPrompt) profiles.setGuestBackupNoMorePrompt();
    profiles.declineGuestMerge();
    m_guestDialogShowing = false;
}

// Saves the guest cards to a package the user places, reads it back, and only then deletes the
// guest directory. The steps share one variable, saved, which holds a path only as long as the
// package counts as good: it decides both whether anything is deleted and which message is shown.
QCoro::Task<void> MyApp::backupGuestCards() {
    const AppLocalizations l10n = AppLocalizations::of();
    FloatingSnackBarService& messages = FloatingSnackBarService::instance();
    // The package is written beside the other exports' files: never while one of them runs.
    TaskLock lock = SyncService::instance().tryAcquireLock(TaskLockState::exporting);
    // The lock is a local of the coroutine, so it spans all the awaits below until the coroutine
    // ends. If another task holds it, the user is told to wait and nothing is written.
    if (!lock) {
        messages.showSnackBar(l10n.subSyncingWait(), std::nullopt, true);
        co_return;
    }
    messages.showSnackBar(l10n.guestBackupStarting());
    QPointer<MyApp> self(this);
    std::optional<QString> saved;
    bool deleteFailed = false;
    std::exception_ptr failure;
    try {
        const int count = co_await GuestBackupService::countGuestCards();
        if (!self) co_return;
        // With no cards there is nothing to save; it ends here, before a file is asked for, and
        // leaves the guest directory alone.
        if (count == 0) {
            messages.showSnackBar(l10n.guestBackupNoData());
            co_return;
        }
        // The local time down to the second keeps the suggested names of successive backups apart.
        const QString suggested =
            QStringLiteral("quibbet_package_") +
            QDateTime::fromMSecsSinceEpoch(Clock::nowMs()).toString(QStringLiteral("yyyyMMdd_HHmmss")) +
            QStringLiteral(".zip");
        const std::optional<QString> location = co_await FileDialogs::instance().saveFile(
            l10n.backup(), suggested, {FileFilter{l10n.zipArchive(), {QStringLiteral("zip")}}});
        if (!self) co_return;
        // Without a chosen location saved stays empty, and so the guest cards stay too.
        if (location) saved = co_await GuestBackupService::backupGuestPackage(*location);
        if (!self) co_return;
        if (saved) {
            // Only a package that reads back whole lets the guest cards go.
            const std::optional<DataPackageReport> report = co_await ImportExportService::analyzeFile(*saved);
            // Counted again after writing, so the comparison is with the cards present now. If the
            // package reads back 11 cards and the profile holds 12, or no report comes back, saved
            // is cleared and nothing is deleted.
            const int expected = co_await GuestBackupService::countGuestCards();
            if (!self) co_return;
            if (!report || report->cards != expected) {
                qWarning("[MyApp] the guest package %s does not read back with %d cards; guest profile kept",
                         qUtf8Printable(*saved), expected);
                saved.reset();
            }
        }
    } catch (...) {
        failure = std::current_exception();
        // The exception may come from the read-back, after saved was set; without this reset the
        // directory would be deleted on the strength of an unchecked package.
        saved.reset();
    }
    if (failure) qWarning().noquote() << "[MyApp] guest backup failed:" << errorText(failure);
    if (!self) co_return;
    if (saved) {
        // Has its own try, so that a failed deletion is reported as a clean-up problem and not as
        // a failed backup. A false result and an exception count the same.
        try {
            deleteFailed = !co_await GuestBackupService::deleteGuestDirectory();
        } catch (...) {
            qWarning().noquote() << "[MyApp] deleting the guest profile failed:"
                                 << errorText(std::current_exception());
            deleteFailed = true;
        }
        if (!self) co_return;
    }
    if (!saved) {
        messages.showSnackBar(l10n.guestBackupFailed(), std::nullopt, true);
    } else if (deleteFailed) {
        const QString dir = AppPathProvider::instance().rootDirectory() + QLatin1Char('/') +
                            QString::fromLatin1(AppPathProvider::kGuestUid);
        qWarning("[MyApp] the guest profile %s could not be deleted after its cards were saved to %s",
                 qUtf8Printable(dir), qUtf8Printable(*saved));
        // The package is there; only the clean-up failed, and the next sign-in asks again.
        messages.showSnackBar(l10n.guestBackupSuccess(*saved) + QLatin1Char('\n') +
                                  l10n.storageCleanFailed(QStringLiteral("Could not delete ") + dir),
                              std::nullopt, true);
    } else {
        messages.showSnackBar(l10n.guestBackupSuccess(*saved), kGuestBackupSavedMs);
    }
}

// Callbacks never run inside this call. Before the first paint they wait in the list for it;
// afterwards a zero timer runs them on the next turn of the event loop.
void MyApp::addPostFrameCallback(std::function<void()> callback) {
    m_postFrameCallbacks.append(std::move(callback));
    if (m_firstFrameDrawn) QTimer::singleShot(0, this, &MyApp::runPostFrameCallbacks);
}

// Only the first paint does more than the base class: it sets the flag, writes the launch mark and
// schedules the waiting callbacks.
void MyApp::paintEvent(QPaintEvent* event) {
    QMainWindow::paintEvent(event);
    if (m_firstFrameDrawn) return;
    m_firstFrameDrawn = true;
    startupMark("first-frame");
    qDebug().noquote() << QStringLiteral("[MyApp] first frame: window \"%1\", section %2")
                              .arg(windowTitle())
                              .arg(m_scaffold ? m_scaffold->selectedIndex() : m_selectedIndexNotifier.value());
    // After this paint has reached the screen.
    QTimer::singleShot(0, this, &MyApp::runPostFrameCallbacks);
}

void MyApp::runPostFrameCallbacks() {
    // The list is emptied before the loop, so a callback may add another without disturbing the
    // iteration. Two additions in a row schedule two runs: the first takes both callbacks and the
    // second finds none.
    const QList<std::function<void()>> callbacks = std::exchange(m_postFrameCallbacks, {});
    for (const auto& callback : callbacks) callback();
}
