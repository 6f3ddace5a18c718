#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "l10n/app_locale.h"
#include "utils/value_notifier.h"
#include "widgets/theme_mode.h"

struct AddScreenDraft;
class DesktopColorScheme;
class DialogHost;
class ResponsiveScaffold;
class SettingsScreen;
class ReviewSessionRecorder;
class StatisticsCache;
class StatisticsScreen;
struct GuestMergeRequest;
struct NavigationSection;
enum class SyncReason;

// The application's root view: the main window with its theme, language and four sections
// (Statistics, Review, Cards, Settings). It follows the application's lifecycle to drive the
// sync engine and turns what the engine publishes (notices, the sync-epoch conflict) into
// messages and dialogs. Made once by start-up; lives for the whole process.
class MyApp : public QMainWindow {
    Q_OBJECT
public:
    static constexpr qint64 kLifecycleSyncIntervalMs = 300'000;
    static constexpr qint64 kNoticeMs = 3000;
    static constexpr qint64 kGuestBackupSavedMs = 5000;

    // `colorScheme` gives the desktop's preference for the "system" theme; none = the
    // session bus's.
    // `statisticsCache` and `sessionRecorder` are shared with the screens (start-up keeps them
    // beyond the window's life); none = the window's own.
    explicit MyApp(DesktopColorScheme* colorScheme = nullptr, QWidget* parent = nullptr,
                   StatisticsCache* statisticsCache = nullptr, ReviewSessionRecorder* sessionRecorder = nullptr,
                   bool profileLoading = false);
    ~MyApp() override;

    // With `profileLoading` the window shows its navigation at once, and in every section a
    // progress indicator instead of its screen until this is called, once the profile's cards
    // have been read: no screen reaches them before.
    void showProfile();
    bool profileShown() const { return m_profileShown; }

    // Runs `callback` once after the first frame has been drawn (on the next turn of the
    // event loop when that has already happened).
    void addPostFrameCallback(std::function<void()> callback);

    const AppLocale& locale() const { return m_locale; }
    const QString& languageKey() const { return m_languageKey; }
    ThemeMode themeMode() const { return m_themeMode; }
    // The brightness on screen now, after "system" has been resolved.
    bool showsDarkTheme() const;

    // What the stored settings of the open profile ask for (the defaults when none is open);
    // the start-up uses them before the window exists.
    static QString storedLanguageKey();
    static ThemeMode storedThemeMode();
    static bool showsDarkTheme(ThemeMode mode, const DesktopColorScheme* colorScheme);

    Notifier<int>& selectedIndexNotifier() { return m_selectedIndexNotifier; }
    Notifier<bool>& zenModeNotifier() { return m_zenModeNotifier; }
    Notifier<int>& reviewTabNotifier() { return m_reviewTabNotifier; }
    Notifier<std::optional<QString>>& reviewGroupNotifier() { return m_reviewGroupNotifier; }

    ResponsiveScaffold* scaffold() const { return m_scaffold; }
    DialogHost* dialogHost() const { return m_host; }
    StatisticsCache* statisticsCache() const { return m_statisticsCache; }
    ReviewSessionRecorder* sessionRecorder() const { return m_sessionRecorder; }
    // The statistics screen while its section is shown.
    StatisticsScreen* statisticsScreen() const;

    // Called back by the settings screen: shows the theme (the screen stores the setting).
    void changeTheme(ThemeMode mode);
    // Called back by the settings screen: shows the language and stores the setting.
    void changeLocale(AppLocale locale, QString languageKey);
    // Called back by the statistics screen: shows the Review section (always a change for
    // its listeners) on its first tab.
    void startReview();
    // Called back by the statistics screen: the group to review, none = all groups.
    void setReviewGroup(std::optional<QString> group);

    // Active = resumed, Inactive = inactive, Hidden and Suspended = paused.
    void didChangeAppLifecycleState(Qt::ApplicationState state);

    // The guest-data prompt is open, or its backup still runs.
    bool guestDialogShowing() const { return m_guestDialogShowing; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // At most one request per 300 s, and never two at once.
    QCoro::Task<void> runLifecycleSync(SyncReason reason);
    void handleSyncNotice();
    void handleSyncConflict();
    void handlePendingGuestMerge();
    // Offers to save the guest cards as a data package, then withdraws the request.
    QCoro::Task<void> showGuestBackupDialog(GuestMergeRequest request);
    // The backup the prompt's answer asked for, with its messages.
    QCoro::Task<void> backupGuestCards();
    void loadSettings();
    void rebuild();
    void applyTheme();
    void retranslate();
    QList<NavigationSection> sections();
    void buildScaffold();
    // For the launch benchmark: where a click may switch sections once the bar is drawn.
    void markNavigation();
    static QWidget* profileLoadingPage();
    void runPostFrameCallbacks();
    void showClockDriftDialog();
    void showSyncConflictDialog();

    QPointer<DesktopColorScheme> m_colorScheme;
    StatisticsCache* m_statisticsCache;
    ReviewSessionRecorder* m_sessionRecorder;
    DialogHost* m_host;
    // The card being written in the Cards section, kept while other sections are shown.
    std::shared_ptr<AddScreenDraft> m_addDraft;
    ResponsiveScaffold* m_scaffold = nullptr;
    bool m_profileShown = true;

    AppLocale m_locale{QStringLiteral("en")};
    QString m_languageKey = QStringLiteral("auto");
    ThemeMode m_themeMode = ThemeMode::dark;
    Notifier<int> m_reviewTabNotifier{0};
    Notifier<std::optional<QString>> m_reviewGroupNotifier{std::nullopt};
    Notifier<int> m_selectedIndexNotifier{0};
    Notifier<bool> m_zenModeNotifier{false};
    QPointer<StatisticsScreen> m_statisticsKey;
    // The settings page while its section is shown; it follows the theme and language.
    QPointer<SettingsScreen> m_settingsScreen;
    bool m_lifecycleSyncRunning = false;
    std::optional<qint64> m_lastLifecycleSync;
    bool m_guestDialogShowing = false;

    // The navigation bar's badges: the task lock is busy, unread inbox items.
    Notifier<bool> m_lockBusy{false};
    Notifier<int> m_unreadInbox{0};

    bool m_firstFrameDrawn = false;
    QList<std::function<void()>> m_postFrameCallbacks;
};
