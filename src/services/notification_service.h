#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

#include "models/notification_item.h"
#include "utils/value_notifier.h"

class NotificationServiceTestAccess;

// Desktop notifications, study reminders and the notification inbox. One per process.
//
// Desktop notifications go to the notification daemon on the session bus; when it refuses or
// does not answer, `notify-send` shows them. The inbox is the profile's `notifications` table,
// filled from the cloud service; one timer waits for every stored notification still to come.
class NotificationService : public QObject {
    Q_OBJECT

public:
    static NotificationService& instance();

    // How long the daemon may take to answer a call.
    static constexpr qint64 kBusTimeoutMs = 5000;
    static constexpr std::chrono::milliseconds kNotifySendTimeout{10000};
    // Longest single timer: QTimer counts in int milliseconds (24.8 days), so longer waits
    // are armed in steps.
    static constexpr qint64 kLongestTimerMs = 24LL * 24 * 3600 * 1000;
    static inline const QString kReminderType = QStringLiteral("REMINDER");

    // The visible inbox: notifications due by the last reload, not deleted by the user.
    Notifier<QList<NotificationItem>>& inboxNotifier() { return m_inboxNotifier; }
    // The desktop notification step of init has run (whether the daemon answered, failed,
    // stayed silent or there is no bus); study reminders are armed only then.
    bool pluginReady() const { return m_pluginReady; }
    bool reminderPending() const { return !m_reminderTimer.isNull(); }

    // Runs once: the daemon (bounded), the local inbox and its timers, the study reminder, an
    // inbox fetch in the background. Absorbs the failures of these steps.
    QCoro::Task<void> init();

    // While signed in: fetches the cloud's notifications, reconciles the table and reloads the
    // inbox. Never fails; a call while a fetch runs waits for that fetch.
    QCoro::Task<void> syncNotifications();
    // Publishes the visible rows on inboxNotifier.
    QCoro::Task<void> loadLocalInbox();
    // The decoded JSON array; anything else fails.
    static QJsonArray parseNotificationPayload(const QByteArray& data);

    // The texts of a study reminder.
    struct ReminderTexts {
        QString title;
        QString body;
    };
    // Re-arms the study reminder from the reminder settings: with the given texts (kept for the
    // reminders after it), or with the default title and a body counting the due cards.
    // Nothing when !pluginReady().
    QCoro::Task<void> updateStudyReminders(std::optional<ReminderTexts> texts = std::nullopt);

    // The next moment after `now` on `day` (0 = Monday) at hour:minute local time; hours and
    // minutes beyond range carry over into the next days. Invalid when no such date exists.
    static QDateTime nextWeekday(const QDateTime& now, int day, qint64 hour, qint64 minute);
    // The average review time per card in seconds: today's, else the last 30 days', else 12.
    QCoro::Task<qint64> fetchAverageSecondsPerCard();
    // "3 new, 10 recall · ~2 min".
    static QString reminderBody(qint64 fresh, qint64 recall, qint64 averageSeconds);
    // The default reminder: "Time to review" and the counts of now.
    QCoro::Task<ReminderTexts> defaultReminderTexts();

    // Tests: the bus the daemon is looked for on (a disconnected one: no bus), the fetch
    // time-out, and a fresh state (timers cancelled, init not run).
    void setBusForTesting(const QDBusConnection& bus);
    void setFetchTimeoutForTesting(std::chrono::milliseconds timeout) { m_fetchTimeout = timeout; }
    void resetForTesting();

private:
    friend class NotificationServiceTestAccess;

    NotificationService();

    QCoro::Task<void> initDesktopNotifications();
    QCoro::Task<void> runSync();
    QCoro::Task<void> handleInboxCloudItem(quint64 generation, NotificationItem item, bool isNew);
    void scheduleInboxNotification(const NotificationItem& item);
    QCoro::Task<void> rescheduleInboxNotifications();
    void cancelStaleInboxTimers();
    void cancelInboxTimer(qint64 id);
    void cancelAllInboxTimers();
    QCoro::Task<void> showDueInboxNotification(NotificationItem item, quint64 generation);
    QCoro::Task<void> sendLinuxNotify(NotificationItem item);
    QCoro::Task<void> cleanupLegacyReminderRows();
    // `given`: the texts came from the caller (the reminder dialog), not counted here; the
    // next reminder keeps them.
    void updateRemindersLinux(const ReminderTexts& texts, bool given);
    QCoro::Task<void> showReminder(ReminderTexts texts, bool given);
    void publishInbox(QList<NotificationItem> items);

    // Shows a desktop notification; the daemon's id when the daemon took it.
    QCoro::Task<std::optional<uint>> showDesktopNotification(QString title, QString body);
    // Closes the desktop notification shown for an inbox item in this run, if any.
    void cancelDesktopNotification(qint64 inboxId);
    // The reply, or nothing when none came within kBusTimeoutMs (timed by Timers).
    QCoro::Task<std::optional<QDBusMessage>> callDaemon(QDBusMessage call);

    // Calls `fire` once the clock has reached `dueMs`, in timer steps of at most
    // kLongestTimerMs. Deleting the returned handle (a child of this) cancels it.
    QObject* armAt(qint64 dueMs, std::function<void(QObject* handle)> fire);
    void armStep(QObject* handle, qint64 dueMs, std::function<void(QObject* handle)> fire);

    void onProfileSwitch();
    void onProfileOpened();
    QCoro::Task<void> reloadForProfile();

    Notifier<QList<NotificationItem>> m_inboxNotifier;
    QDBusConnection m_bus;
    bool m_initStarted = false;
    bool m_pluginReady = false;
    // The daemon answered the readiness call: Notify is worth trying.
    bool m_daemonAnswers = false;
    QStringList m_capabilities;
    QPointer<QObject> m_reminderTimer;
    QHash<qint64, QPointer<QObject>> m_inboxTimers;
    // Inbox id -> the daemon's id of the desktop notification shown for it in this run.
    QHash<qint64, uint> m_shownIds;
    int m_showsInFlight = 0;
    std::chrono::milliseconds m_fetchTimeout{15000};
    // The running fetch, for callers that arrive meanwhile.
    struct SyncRun;
    std::shared_ptr<SyncRun> m_syncRun;
};
