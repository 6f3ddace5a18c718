/*
 * Brings server notifications and the study reminder to the desktop and keeps the inbox list that
 * goes with them. A sync run fetches the server's list and brings the database in line with it,
 * then the inbox is published from the stored rows and a timer is armed for rows still ahead.
 * Showing goes through the D-Bus notification daemon, with notify-send as the fallback. Work that
 * depends on a profile notes DatabaseService::generation() before it suspends and compares it
 * afterwards, so results counted for a closed profile are dropped. init has to run first: until
 * then profile changes are ignored and no reminder is armed.
 */
#include "services/notification_service.h"

#include <QCoro/QCoroFuture>
#include <QDBusPendingCallWatcher>
#include <QDebug>
#include <QFuture>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPromise>

#include <algorithm>
#include <cmath>
#include <memory>

#include "models/app_settings.h"
#include "services/auth_service.h"
#include "services/profile_manager.h"
#include "storage/database_service.h"
#include "utils/api_client_factory.h"
#include "utils/clock.h"
#include "utils/command_runner.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "utils/timers.h"

namespace {

const QString kDaemonService = QStringLiteral("org.freedesktop.Notifications");
const QString kDaemonPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kDaemonInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kIcon = QStringLiteral("dialog-information");
const QString kReminderTitle = QStringLiteral("Time to review");
// Thirty days are 2,592,000,000 ms, more than a 32-bit int holds, so the product has to start from
// a 64-bit literal.
constexpr qint64 kAverageLookBackMs = 30LL * 24 * 3600 * 1000;
constexpr qint64 kFallbackAverageSeconds = 12;
// Hour and minute fall back separately: a stored time of "x:15" becomes 08:15, and "9:x" becomes
// 09:30.
constexpr int kFallbackHour = 8;
constexpr int kFallbackMinute = 30;

// The daemon reads markup in bodies when it lists "body-markup": server text must stay text.
QString escapeMarkup(const QString& text) {
    QString out;
    out.reserve(text.size());
    // One pass over the characters, so the ampersands of the entities written here are not escaped
    // again: "<b>" becomes "&lt;b&gt;".
    for (const QChar c : text) {
        if (c == u'&') {
            out += QStringLiteral("&amp;");
        } else if (c == u'<') {
            out += QStringLiteral("&lt;");
        } else if (c == u'>') {
            out += QStringLiteral("&gt;");
        } else {
            out += c;
        }
    }
    return out;
}

// Division rounded towards minus infinity, where C++ rounds towards zero. For -30 minutes and a
// day of 1440 it gives -1, not 0, so localAt is left with a remainder of 1410, which is 23:30 on
// the day before. b must not be zero.
qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The local wall time `minutes` after the start of `date`'s calendar day, carrying whole days
// over. A wall time the clock skips (spring forward) gives the first moment after the gap.
QDateTime localAt(QDate date, qint64 minutes) {
    const qint64 days = floorDiv(minutes, 24 * 60);
    // Far outside any calendar: no such moment.
    if (std::llabs(days) > 1'000'000) return {};
    date = date.addDays(days);
    if (!date.isValid()) return {};
    // Because the days were rounded down, rest lies between 0 and 1439 and always makes a valid
    // QTime. 1510 minutes are one day and 70 minutes, so 01:10 on the next day.
    const qint64 rest = minutes - days * 24 * 60;
    const QTime time(int(rest / 60), int(rest % 60));
    const QDateTime direct(date, time);
    // A wall time inside a clock change may come back invalid or moved to another hour, so being
    // valid is not enough: date and time must both read as asked.
    if (direct.isValid() && direct.date() == date && direct.time() == time) return direct;
    // The wall clock only moves forward within a day that skips an hour: search the day for
    // the first instant that shows the wanted time or later.
    const auto notBefore = [&](qint64 ms) {
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms);
        return at.date() > date || (at.date() == date && at.time() >= time);
    };
    // The search runs on epoch milliseconds, which have no gaps. hi always satisfies notBefore, at
    // first because the next day has a later date, and each step halves the window while keeping
    // that true.
    qint64 lo = date.startOfDay().toMSecsSinceEpoch();
    qint64 hi = date.addDays(1).startOfDay().toMSecsSinceEpoch();
    while (hi - lo > 1000) {
        const qint64 mid = lo + (hi - lo) / 2;
        if (notBefore(mid)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    // The window is now at most one second wide and clock changes fall on whole seconds, so
    // rounding hi down lands on the change itself. With a gap from 02:00 to 03:00, a wanted 02:30
    // gives 03:00.
    return QDateTime::fromMSecsSinceEpoch(hi - hi % 1000);
}

// Runs a step whose failure is only logged.
QCoro::Task<void> swallowing(const char* step, QCoro::Task<void> task) {
    // The task has already started when it is passed in, and whatever it throws is kept until it
    // is awaited. So failures before its first suspension are caught here too.
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[NotificationService] %1: %2").arg(QLatin1String(step), errorText(e));
    }
}

}  // namespace

// One sync run that several callers may wait for. It is held by shared pointers, so the promise
// outlives m_syncRun being reset while someone still waits on its future.
struct NotificationService::SyncRun {
    QPromise<void> done;
};

NotificationService& NotificationService::instance() {
    // Never deleted, so no destructor of the service runs during program exit.
    static NotificationService* const service = new NotificationService;
    return *service;
}

NotificationService::NotificationService() : m_bus(QDBusConnection::sessionBus()) {
    ProfileManager& profiles = ProfileManager::instance();
    // The two signals split a switch: a changed uid clears what belongs to the old profile, and an
    // opened profile loads its own rows and reminders.
    connect(&profiles.uidNotifier(), &ValueNotifier::changed, this, &NotificationService::onProfileSwitch);
    connect(&profiles.openedNotifier(), &ValueNotifier::changed, this, &NotificationService::onProfileOpened);
}

void NotificationService::setBusForTesting(const QDBusConnection& bus) { m_bus = bus; }

void NotificationService::resetForTesting() {
    cancelAllInboxTimers();
    // The member tracks its object, so it turns null by itself after the delete, and deleting a
    // null one does nothing. The other places that drop this timer rely on the same.
    delete m_reminderTimer.data();
    m_initStarted = false;
    m_pluginReady = false;
    m_daemonAnswers = false;
    m_capabilities.clear();
    m_shownIds.clear();
    m_syncRun.reset();
    m_fetchTimeout = std::chrono::milliseconds(15000);
    // No bus until a test hands one over: never the desktop's own daemon.
    m_bus = QDBusConnection(QStringLiteral("quibbet-no-bus"));
    m_showsInFlight = 0;
    m_inboxNotifier.setValue({});
}

// --- start-up

QCoro::Task<void> NotificationService::init() {
    if (m_initStarted) co_return;
    // Set before the first suspension, so a second call returns at once instead of starting
    // everything twice. That caller does not wait for the first call to finish.
    m_initStarted = true;
    // Has to come before the reminders: updateStudyReminders does nothing until m_pluginReady is
    // set in there.
    co_await initDesktopNotifications();
    // Each step on its own: a failing one does not keep the next from running.
    co_await swallowing("loadLocalInbox", loadLocalInbox());
    co_await swallowing("reschedule", rescheduleInboxNotifications());
    co_await swallowing("cleanup", cleanupLegacyReminderRows());
    if (DatabaseService::cardsPending()) {
        // The default texts count the due cards, which wait for the card read that start-up
        // runs after the first frame: awaited here, that would hold up whoever awaits init.
        startTask(this, swallowing("updateStudyReminders", updateStudyReminders()), nullptr, nullptr);
    } else {
        co_await swallowing("updateStudyReminders", updateStudyReminders());
    }
    // Not awaited, so init does not wait for the network.
    startTask(this, syncNotifications(), nullptr, nullptr);
}

QCoro::Task<void> NotificationService::initDesktopNotifications() {
    // Whatever the daemon does, reminders are armed: without it they go to notify-send.
    m_pluginReady = true;
    if (!m_bus.isConnected()) {
        qDebug("[NotificationService] initialize failed: no session bus");
        co_return;
    }
    // Only a probe: what the server says about itself is not used, just whether it replies. An
    // empty optional means that the time ran out, while a refused call arrives as an error
    // message.
    const auto ready = co_await callDaemon(
        QDBusMessage::createMethodCall(kDaemonService, kDaemonPath, kDaemonInterface, QStringLiteral("GetServerInformation")));
    if (!ready) {
        qDebug("[NotificationService] initialize timed out");
        co_return;
    }
    if (ready->type() != QDBusMessage::ReplyMessage) {
        qDebug().noquote() << QStringLiteral("[NotificationService] initialize failed: ") + ready->errorMessage();
        co_return;
    }
    // Until this is set, showDesktopNotification skips the daemon and goes straight to
    // notify-send. A failed capability query below does not take it back.
    m_daemonAnswers = true;
    const auto caps = co_await callDaemon(
        QDBusMessage::createMethodCall(kDaemonService, kDaemonPath, kDaemonInterface, QStringLiteral("GetCapabilities")));
    if (caps && caps->type() == QDBusMessage::ReplyMessage && !caps->arguments().isEmpty()) {
        m_capabilities = caps->arguments().constFirst().toStringList();
    }
}

// Reminders are worked out from the settings and not read from stored rows, so deleting the rows
// of this type loses none.
QCoro::Task<void> NotificationService::cleanupLegacyReminderRows() {
    co_await DatabaseService::deleteNotificationsOfType(DatabaseService::generation(), kReminderType);
}

// --- desktop notifications

QCoro::Task<std::optional<QDBusMessage>> NotificationService::callDaemon(QDBusMessage call) {
    // Joins two possible endings, the bus reply and the time-out, into one future. Whichever calls
    // finish first decides, and the flag turns the later call into a no-op, so the promise gets
    // exactly one result.
    struct Pending {
        QPromise<std::optional<QDBusMessage>> promise;
        bool finished = false;
        QPointer<QObject> timer;
        void finish(std::optional<QDBusMessage> reply) {
            if (finished) return;
            finished = true;
            delete timer.data();
            promise.addResult(std::move(reply));
            promise.finish();
        }
    };
    // Shared by both callbacks, as either may run last.
    auto pending = std::make_shared<Pending>();
    pending->promise.start();
    QFuture<std::optional<QDBusMessage>> future = pending->promise.future();
    // The bus's own time-out comes later: the program's timer decides.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, int(kBusTimeoutMs + 5000)), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, pending] {
        // Deleted later because the watcher is still emitting its signal here. This also runs for
        // a reply after the time-out, so the watcher is cleaned up then as well.
        watcher->deleteLater();
        pending->finish(watcher->reply());
    });
    pending->timer = Timers::singleShot(kBusTimeoutMs, this, [pending] { pending->finish(std::nullopt); });
    co_return co_await future;
}

// Returns the daemon's id when the daemon took the notification. Without an id, notify-send was
// tried, and what it showed cannot be closed from here later.
QCoro::Task<std::optional<uint>> NotificationService::showDesktopNotification(QString title, QString body) {
    if (m_capabilities.contains(QStringLiteral("body-markup"))) body = escapeMarkup(body);
    if (m_daemonAnswers && m_bus.isConnected()) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kDaemonService, kDaemonPath, kDaemonInterface, QStringLiteral("Notify"));
        // The arguments are typed one by one because D-Bus matches the exact signature. The zero
        // means that no earlier notification is replaced, and -1 leaves the display time to the
        // daemon.
        call << QStringLiteral("quibbet") << uint(0) << kIcon << title << body << QStringList() << QVariantMap()
             << int(-1);
        const auto reply = co_await callDaemon(call);
        // A time-out, an error or a reply without a readable id does not end the attempt: control
        // falls through to notify-send.
        if (reply && reply->type() == QDBusMessage::ReplyMessage && !reply->arguments().isEmpty()) {
            bool ok = false;
            const uint id = reply->arguments().constFirst().toUInt(&ok);
            if (ok) co_return id;
        }
    }
    CommandOptions options;
    options.captureOutput = false;
    options.timeout = kNotifySendTimeout;
    // "--" ends the options: a title that starts with "-" is shown as it is.
    const CommandResult sent =
        co_await runCommand(QStringLiteral("notify-send"),
                            {QStringLiteral("--icon=") + kIcon, QStringLiteral("--"), title, body}, options);
    if (!sent.succeeded()) {
        qDebug().noquote() << QStringLiteral(
                                  "[NotificationService] not shown on the desktop (notify-send: %1)")
                                  .arg(sent.error.isEmpty() ? QStringLiteral("exit %1").arg(sent.exitCode)
                                                            : sent.error);
    }
    co_return std::nullopt;
}

void NotificationService::cancelDesktopNotification(qint64 inboxId) {
    // Only ids the daemon gave us: any other number could close another program's notification.
    const auto it = m_shownIds.constFind(inboxId);
    if (it == m_shownIds.constEnd()) return;
    const uint daemonId = *it;
    // Forgotten before the call goes out and even when the bus is gone, so a second cancel for the
    // same inbox id sends nothing.
    m_shownIds.erase(it);
    if (!m_bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kDaemonService, kDaemonPath, kDaemonInterface,
                                                       QStringLiteral("CloseNotification"));
    call << daemonId;
    // The reply is not awaited, so a slow daemon does not hold up a sync run that closes several
    // notifications.
    m_bus.asyncCall(call, int(kBusTimeoutMs));
}

QCoro::Task<void> NotificationService::sendLinuxNotify(NotificationItem item) {
    const quint64 generation = DatabaseService::generation();
    ++m_showsInFlight;
    std::optional<uint> shown;
    // Failures end here, so the count of shows in flight goes down again after an exception too.
    try {
        shown = co_await showDesktopNotification(item.title, item.body);
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[NotificationService] show failed: ") + errorText(e);
    }
    --m_showsInFlight;
    // Inbox ids mean something only within a profile. If the profile changed while the daemon was
    // answering, recording the id would tie it to an item of the new profile.
    if (shown && generation == DatabaseService::generation()) m_shownIds.insert(item.id, *shown);
}

// --- timers

QObject* NotificationService::armAt(qint64 dueMs, std::function<void(QObject*)> fire) {
    auto* handle = new QObject(this);
    armStep(handle, dueMs, std::move(fire));
    return handle;
}

void NotificationService::armStep(QObject* handle, qint64 dueMs, std::function<void(QObject*)> fire) {
    // A due time in the past gives zero, not a negative wait. A distant one is cut into steps: 2.5
    // times kLongestTimerMs away takes three waits, each measured afresh against the clock.
    const qint64 left = std::clamp<qint64>(dueMs - Clock::nowMs(), 0, kLongestTimerMs);
    Timers::singleShot(left, handle, [this, handle, dueMs, fire = std::move(fire)]() mutable {
        // A timer may fire early (a long wait is armed in steps, coarse timers round): wait on.
        if (Clock::nowMs() < dueMs) {
            armStep(handle, dueMs, std::move(fire));
            return;
        }
        // Deferred, since the callback that runs now was armed on this handle and fire still gets
        // it as a live object.
        handle->deleteLater();
        fire(handle);
    });
}

void NotificationService::cancelInboxTimer(qint64 id) {
    // take removes the entry and yields a null pointer for an unknown id, so cancelling something
    // that was never armed is harmless.
    const QPointer<QObject> timer = m_inboxTimers.take(id);
    delete timer.data();
}

void NotificationService::cancelAllInboxTimers() {
    for (const QPointer<QObject>& timer : std::as_const(m_inboxTimers)) delete timer.data();
    m_inboxTimers.clear();
}

void NotificationService::cancelStaleInboxTimers() {
    // Drops entries whose handle no longer exists; live timers stay armed.
    m_inboxTimers.removeIf([](const auto& entry) { return entry.value().isNull(); });
}

void NotificationService::scheduleInboxNotification(const NotificationItem& item) {
    // Keeps at most one timer per id, so scheduling an item again moves it instead of showing it
    // twice.
    cancelInboxTimer(item.id);
    if (item.scheduled > Clock::nowMs()) {
        const quint64 generation = DatabaseService::generation();
        m_inboxTimers.insert(item.id, armAt(item.scheduled, [this, item, generation](QObject* handle) {
                                 // Removes only its own entry; one that has since been armed for
                                 // the same id must stay cancellable.
                                 if (m_inboxTimers.value(item.id) == handle) m_inboxTimers.remove(item.id);
                                 startTask(this, showDueInboxNotification(item, generation), nullptr, nullptr);
                             }));
        return;
    }
    // Due now or earlier. The inbox is not reloaded on this path: runSync, which leads here,
    // reloads it once after all items.
    startTask(this, sendLinuxNotify(item), nullptr, nullptr);
}

QCoro::Task<void> NotificationService::showDueInboxNotification(NotificationItem item, quint64 generation) {
    // Armed for a profile that is closed since: it is not this profile's notification.
    if (generation != DatabaseService::generation()) co_return;
    co_await sendLinuxNotify(item);
    // loadLocalInbox hides rows until their time has come, so the list is read again for this one
    // to appear.
    co_await swallowing("loadLocalInbox", loadLocalInbox());
}

QCoro::Task<void> NotificationService::rescheduleInboxNotifications() {
    cancelStaleInboxTimers();
    const quint64 generation = DatabaseService::generation();
    const QList<NotificationItem> upcoming =
        co_await DatabaseService::getUpcomingNotifications(generation, Clock::nowMs());
    if (generation != DatabaseService::generation()) co_return;
    const qint64 now = Clock::nowMs();
    for (const NotificationItem& item : upcoming) {
        // Only rows still ahead are passed on, because scheduleInboxNotification shows anything
        // else at once.
        if (item.scheduled > now) scheduleInboxNotification(item);
    }
}

// --- inbox

void NotificationService::publishInbox(QList<NotificationItem> items) {
    // Every reload tells the listeners, also when nothing changed.
    const bool same = m_inboxNotifier.value() == items;
    m_inboxNotifier.setValue(std::move(items));
    // The comparison has to happen before items is moved from; this emit covers the case where the
    // new list equals the old one.
    if (same) emit m_inboxNotifier.changed();
}

QCoro::Task<void> NotificationService::loadLocalInbox() {
    const quint64 generation = DatabaseService::generation();
    QList<NotificationItem> rows = co_await DatabaseService::getInboxNotifications(generation);
    if (generation != DatabaseService::generation()) co_return;
    const qint64 now = Clock::nowMs();
    // A row due exactly now stays in the list, matching scheduleInboxNotification, which shows it
    // at once instead of arming a timer.
    rows.removeIf([now](const NotificationItem& item) { return item.scheduled > now; });
    publishInbox(std::move(rows));
}

// Broken JSON and valid JSON that is not a list both throw, which ends the sync run before it
// changes anything. An empty list is valid and is returned as such.
QJsonArray NotificationService::parseNotificationPayload(const QByteArray& data) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) throw QuibbetError(error.errorString());
    if (!document.isArray()) throw QuibbetError(QStringLiteral("Notifications payload is not a list"));
    return document.array();
}

QCoro::Task<void> NotificationService::syncNotifications() {
    if (m_syncRun) {
        // The local copy keeps the run alive while this caller waits, since the first caller
        // resets m_syncRun at the end.
        const std::shared_ptr<SyncRun> running = m_syncRun;
        QFuture<void> done = running->done.future();
        co_await done;
        co_return;
    }
    const auto run = std::make_shared<SyncRun>();
    run->done.start();
    // Stored before the first suspension, so calls made during the run join it instead of fetching
    // again. Errors are logged below and not passed on, so those who joined see a normal end even
    // when the run failed.
    m_syncRun = run;
    try {
        co_await runSync();
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[NotificationService] sync error: ") + errorText(e);
    }
    // Reset before the promise finishes: a waiter that resumes and syncs again then starts a new
    // run instead of joining this one. The comparison leaves alone a run that took its place, for
    // example after resetForTesting.
    if (m_syncRun == run) m_syncRun.reset();
    run->done.finish();
}

QCoro::Task<void> NotificationService::runSync() {
    const std::optional<QString> token = co_await AuthService::getSessionToken();
    if (!token || token->isEmpty()) co_return;
    // Everything below belongs to the profile open now; a switch meanwhile ends the run.
    const quint64 generation = DatabaseService::generation();

    ApiClientOptions options;
    options.receiveTimeout = m_fetchTimeout;
    options.connectTimeout = m_fetchTimeout;
    const std::unique_ptr<ApiClient> client = ApiClientFactory::create(options);
    const ApiResponse response = co_await client->get(
        QStringLiteral("/v1/notifications"), {{"Authorization", "Bearer " + token->toUtf8()}}, true);
    if (response.statusCode != 200) co_return;

    const QJsonArray payload = parseNotificationPayload(response.body);
    // An empty list leaves all stored rows alone, while a list with entries deletes the rows it
    // does not name.
    if (payload.isEmpty()) co_return;
    // Every element is read before anything is written: one bad element changes nothing.
    const qint64 fetchedAt = Clock::nowMs();
    QList<NotificationItem> remote;
    remote.reserve(payload.size());
    for (const QJsonValue& value : payload) {
        if (!value.isObject()) throw QuibbetError(QStringLiteral("A notification is not an object"));
        remote.append(NotificationItem::fromRemoteMap(value.toObject().toVariantMap(), fetchedAt));
    }

    QHash<qint64, NotificationItem> local;
    for (const NotificationItem& item :
         co_await DatabaseService::getNotificationsOfType(generation, NotificationItem::kNotificationType)) {
        local.insert(item.id, item);
    }
    QSet<qint64> listed;
    for (const NotificationItem& item : remote) listed.insert(item.id);
    // Walks the copy in memory, so deleting rows from the database on the way does not disturb the
    // iteration.
    for (auto it = local.cbegin(); it != local.cend(); ++it) {
        if (listed.contains(it.key())) continue;
        cancelDesktopNotification(it.key());
        cancelInboxTimer(it.key());
        co_await DatabaseService::deleteNotification(generation, it.key());
    }
    for (const NotificationItem& item : remote) {
        const auto stored = local.constFind(item.id);
        // Three cases: an unknown id is new, a higher ver replaces the stored row, and an equal or
        // lower one changes nothing. With ver 3 stored, a remote 4 is written and shown again, a
        // remote 3 is skipped.
        if (stored == local.cend()) {
            co_await handleInboxCloudItem(generation, item, true);
        } else if (stored->ver < item.ver) {
            co_await handleInboxCloudItem(generation, item, false);
        }
    }
    if (generation != DatabaseService::generation()) co_return;
    co_await loadLocalInbox();
    // Arms timers for all upcoming rows, also those this run did not touch. Items armed a moment
    // ago just have their timer replaced.
    co_await rescheduleInboxNotifications();
}

QCoro::Task<void> NotificationService::handleInboxCloudItem(quint64 generation, NotificationItem item, bool isNew) {
    const qint64 now = Clock::nowMs();
    // The moment of expiry itself still counts as valid. An expired item that is new is simply
    // never stored; for a known one, the row, its timer and its desktop notification go as well.
    if (item.expires && now > *item.expires) {
        if (!isNew) {
            co_await DatabaseService::deleteNotification(generation, item.id);
            cancelInboxTimer(item.id);
            cancelDesktopNotification(item.id);
        }
        co_return;
    }
    co_await DatabaseService::putNotification(generation, item);
    // Closes the notification of the earlier version, so an update takes its place instead of
    // appearing beside it.
    cancelDesktopNotification(item.id);
    // Shown without waiting: a slow desktop must not hold up the fetch (and the sync run).
    scheduleInboxNotification(item);
}

// --- study reminders

QString NotificationService::reminderBody(qint64 fresh, qint64 recall, qint64 averageSeconds) {
    const qint64 cards = fresh + recall;
    // Adding 59 rounds up to whole minutes: 3 new and 8 recall at 12 seconds are 132 seconds, and
    // 191 / 60 gives 3. Without any cards the text says 1 minute.
    const qint64 minutes = cards < 1 ? 1 : (cards * averageSeconds + 59) / 60;
    return QStringLiteral("%1 new, %2 recall \u00B7 ~%3 min").arg(fresh).arg(recall).arg(minutes);
}

// Tries three sources in turn: today's reviews, then the last thirty days if they hold more than 5
// reviews, then the fixed value. A query that throws counts as having no data, so the reminder
// still gets a text.
QCoro::Task<qint64> NotificationService::fetchAverageSecondsPerCard() {
    try {
        const QVariantMap today = co_await DatabaseService::getDailyWordStats();
        const qint64 cards = today.value(QStringLiteral("todayReviewCount")).toLongLong();
        const qint64 seconds = today.value(QStringLiteral("todayDurationSeconds")).toLongLong();
        // Rounded to the nearest second: 90 seconds over 4 cards are 22.5, so 23.
        if (cards > 0 && seconds > 0) co_return std::llround(double(seconds) / double(cards));
    } catch (const std::exception&) {
    }
    try {
        const DatabaseService::ReviewTotals recent =
            co_await DatabaseService::getReviewTotalsSince(Clock::nowMs() - kAverageLookBackMs);
        if (recent.count > 5 && recent.durationSeconds > 0) {
            co_return std::llround(double(recent.durationSeconds) / double(recent.count));
        }
    } catch (const std::exception&) {
    }
    co_return kFallbackAverageSeconds;
}

QCoro::Task<NotificationService::ReminderTexts> NotificationService::defaultReminderTexts() {
    const QMap<QString, qint64> due = co_await DatabaseService::getQuickDueSummary();
    const qint64 average = co_await fetchAverageSecondsPerCard();
    // A missing key reads as zero, so a summary without one of the kinds still gives a complete
    // text.
    co_return ReminderTexts{kReminderTitle, reminderBody(due.value(QStringLiteral("new")),
                                                         due.value(QStringLiteral("recall")), average)};
}

QCoro::Task<void> NotificationService::updateStudyReminders(std::optional<ReminderTexts> texts) {
    if (!m_pluginReady) co_return;
    // Remembered because texts is filled in below. Given texts are used again for later reminders,
    // while default ones are counted anew each time.
    const bool given = texts.has_value();
    if (!texts) {
        const quint64 generation = DatabaseService::generation();
        texts = co_await defaultReminderTexts();
        // Counted for a profile that was closed meanwhile: the next profile arms its own.
        if (generation != DatabaseService::generation()) co_return;
    }
    updateRemindersLinux(*texts, given);
}

QDateTime NotificationService::nextWeekday(const QDateTime& now, int day, qint64 hour, qint64 minute) {
    const QDateTime local = now.toLocalTime();
    // Days count from 0 for Monday, while Qt counts from 1, hence the + 1. The second modulo
    // removes negative results: on a Wednesday (3), day 0 gives -2, then 5, and five days on is
    // Monday.
    const int ahead = int(((day + 1 - local.date().dayOfWeek()) % 7 + 7) % 7);
    const QDate base = local.date().addDays(ahead);
    const qint64 minutes = hour * 60 + minute;
    const QDateTime candidate = localAt(base, minutes);
    // An invalid result goes back for the caller to skip. A candidate equal to now is not taken,
    // so a reminder that has just fired is not armed for the same moment again.
    if (!candidate.isValid() || candidate > local) return candidate;
    // The same weekday and wall time a week on (across a clock change too), not 7 × 24 hours.
    return localAt(base.addDays(7), minutes);
}

void NotificationService::updateRemindersLinux(const ReminderTexts& texts, bool given) {
    // Comes before all the early returns, so switching reminders off or storing an unusable time
    // also removes the one already armed.
    delete m_reminderTimer.data();
    const AppSettings& settings = AppSettings::instance();
    if (!settings.reminderEnabled()) return;
    const QStringList parts = settings.reminderTime().split(u':');
    if (parts.size() != 2) return;
    bool ok = false;
    qint64 hour = parts[0].toLongLong(&ok);
    if (!ok) hour = kFallbackHour;
    qint64 minute = parts[1].toLongLong(&ok);
    if (!ok) minute = kFallbackMinute;
    // Beyond any calendar: treated like an unreadable part.
    if (std::llabs(hour) > 1'000'000) hour = kFallbackHour;
    if (std::llabs(minute) > 1'000'000'000) minute = kFallbackMinute;

    const QDateTime now = QDateTime::fromMSecsSinceEpoch(Clock::nowMs());
    QDateTime earliest;
    // Only the nearest of the chosen days gets a timer; showReminder arms the one after it. With
    // no day chosen, earliest stays invalid and nothing is armed.
    for (const int day : settings.reminderDays()) {
        const QDateTime next = nextWeekday(now, day, hour, minute);
        if (next.isValid() && (!earliest.isValid() || next < earliest)) earliest = next;
    }
    if (!earliest.isValid()) return;
    m_reminderTimer = armAt(earliest.toMSecsSinceEpoch(), [this, texts, given](QObject*) {
        // The handle is already marked for deletion when this runs, so the member lets go of it
        // before a new reminder is armed.
        m_reminderTimer = nullptr;
        startTask(this, showReminder(texts, given), nullptr, nullptr);
    });
}

// Shows the reminder and then arms the next one. A failure to show is only logged, because leaving
// early here would end the chain of reminders.
QCoro::Task<void> NotificationService::showReminder(ReminderTexts texts, bool given) {
    try {
        co_await showDesktopNotification(texts.title, texts.body);
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[NotificationService] show failed: ") + errorText(e);
    }
    // The texts the reminder dialog gave (in the user's language) stay for the next one.
    co_await swallowing("updateStudyReminders",
                        given ? updateStudyReminders(std::move(texts)) : updateStudyReminders());
}

// --- profile switches

void NotificationService::onProfileSwitch() {
    if (!m_initStarted) return;
    // Nothing of the profile left behind may show or stay listed.
    cancelAllInboxTimers();
    delete m_reminderTimer.data();
    // The new profile may use the same inbox ids, and a kept entry would let it close a
    // notification that is not its own.
    m_shownIds.clear();
    publishInbox({});
}

void NotificationService::onProfileOpened() {
    if (!m_initStarted) return;
    startTask(this, reloadForProfile(), nullptr, nullptr);
}

// Repeats the steps of init that depend on the profile, in the same order. The daemon is not
// probed again, as its answer holds for every profile.
QCoro::Task<void> NotificationService::reloadForProfile() {
    co_await swallowing("loadLocalInbox", loadLocalInbox());
    co_await swallowing("reschedule", rescheduleInboxNotifications());
    co_await swallowing("updateStudyReminders", updateStudyReminders());
}
