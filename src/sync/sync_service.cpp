/*
 * Decides when a profile syncs and keeps long tasks from overlapping. Card writes, the periodic
 * tick, startup and the conflict answers go through requestSync, which drops automatic requests
 * while auto sync is off and hands the rest to syncDataInternal. The task lock is one state plus a
 * holding number; TaskLock objects carry that number, and a watchdog frees the lock when its
 * holder shows no progress. Pull cursors, the last sync time and the sync epoch belong to the
 * current profile, so forgetProfile drops their in-memory copies when the uid changes. Listeners
 * learn of changes through the notifiers.
 */
#include "sync/sync_service.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdlib>
#include <utility>

#include "models/app_settings.h"
#include "services/activity_log.h"
#include "services/app_settings_service.h"
#include "services/profile_manager.h"
#include "storage/database_service.h"
#include "sync/remote_provider.h"
#include "utils/api_client_factory.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/logger.h"
#include "utils/start_task.h"
#include "utils/timers.h"

namespace {
// The QPointer turns null when a test's engine is destroyed, and instance() then falls back to the
// process's own engine.
QPointer<SyncService>& replacement() {
    static QPointer<SyncService> service;
    return service;
}

const QString kSyncEpochKey = QStringLiteral("sync_epoch");

// "0:15:00.000000": hours, minutes and seconds with six decimals.
QString clockDuration(qint64 ms) {
    // For 3,725,042 ms this is 3,725 s: 1 hour, 62 % 60 = 2 minutes, 5 seconds and 42 * 1000 =
    // 42000 padded to six digits, giving "1:02:05.042000".
    const qint64 seconds = ms / 1000;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000 * 1000, 6, 10, QLatin1Char('0'));
}

// The status and body of the service's answer that a failure carries, if any.
struct Answer {
    int status;
    QByteArray body;
};
// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null, so callers
// test it first. Status and body are copied out, and failures of other types give no answer.
std::optional<Answer> answerOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpStatusError& e) {
        return Answer{e.status(), e.body()};
    } catch (...) {
        return std::nullopt;
    }
}
}  // namespace

QString toString(SyncStatus value) {
    // Indexed by the enum's value: the names must stay in the order of the enumerators, here and
    // in the three functions below.
    static const char* const names[] = {"idle", "syncing", "success", "error"};
    return QStringLiteral("SyncStatus.") + QLatin1String(names[int(value)]);
}

QString toString(SyncReason value) {
    static const char* const names[] = {"manual", "dataChange", "periodic", "startup", "resume"};
    return QStringLiteral("SyncReason.") + QLatin1String(names[int(value)]);
}

QString toString(TaskLockState value) {
    static const char* const names[] = {"idle", "syncing", "backingUp", "exporting", "importing", "wiping"};
    return QStringLiteral("TaskLockState.") + QLatin1String(names[int(value)]);
}

QString toString(SyncConflictState value) {
    static const char* const names[] = {"none", "pending", "cancelled", "resolvedLocal", "resolvedCloud"};
    return QStringLiteral("SyncConflictState.") + QLatin1String(names[int(value)]);
}

// ---- TaskLock ----

TaskLock::TaskLock(TaskLock&& other) noexcept
    : m_service(std::move(other.m_service)), m_holding(std::exchange(other.m_holding, 0)) {}

// Frees the lock this object holds before taking over the other's. Without the self check,
// assigning an object to itself would release its own lock.
TaskLock& TaskLock::operator=(TaskLock&& other) noexcept {
    if (this != &other) {
        release();
        m_service = std::move(other.m_service);
        m_holding = std::exchange(other.m_holding, 0);
    }
    return *this;
}

// False too once the engine is gone, since the QPointer is null by then.
bool TaskLock::isHeld() const { return m_service && m_service->holds(m_holding); }

void TaskLock::touch() {
    if (isHeld()) m_service->restartWatchdog();
}

// May be called repeatedly, and on a moved-from object: free() ignores the number 0 and numbers
// that are no longer current. If the watchdog dropped holding 4 and another task took 5, releasing
// 4 leaves 5 alone.
void TaskLock::release() {
    if (m_service) m_service->free(m_holding);
    m_service = nullptr;
    m_holding = 0;
}

// ---- The engine ----

SyncService& SyncService::instance() {
    if (SyncService* other = replacement()) return *other;
    // Never destroyed: timers and listeners may reach it while the program ends.
    static SyncService* const service = new SyncService;
    return *service;
}

void SyncService::setInstanceForTesting(SyncService* service) { replacement() = service; }

SyncService::SyncService() {
    m_uidConnection = connect(&ProfileManager::instance().uidNotifier(), &ValueNotifier::changed, this,
                              &SyncService::forgetProfile);
}

// Disconnects while the members still exist; QObject's own cleanup comes after they are destroyed.
// The callback is global, so an engine that did not install it leaves it alone.
SyncService::~SyncService() {
    disconnect(m_uidConnection);
    if (m_hookInstalled) DatabaseService::dataChangedCallback = nullptr;
}

TaskLock SyncService::tryAcquireLock(TaskLockState state) { return take(state); }

// A refusal comes back as an empty TaskLock; unless silent, it is also published as a "taskBusy"
// notice.
TaskLock SyncService::acquireLockInternal(TaskLockState state, bool silent) {
    TaskLock lock = take(state);
    if (!lock && !silent) m_noticeNotifier.setValue(SyncNotice{{}, true, QStringLiteral("taskBusy")});
    return lock;
}

// Both ways to acquire the lock end here. There is no waiting: a taken lock is refused at once.
// Asking for idle is refused as well, which still matters where Q_ASSERT is compiled out.
TaskLock SyncService::take(TaskLockState state) {
    Q_ASSERT(state != TaskLockState::idle);
    if (m_lockState != TaskLockState::idle || state == TaskLockState::idle) return {};
    m_lockState = state;
    // Numbers start at 1 and go up with each holding, so 0 can mean "none" and a late release
    // cannot match a newer holder.
    m_holding = ++m_lastHolding;
    m_lockStateNotifier.setValue(state);
    restartWatchdog();
    Logger::error(QStringLiteral("LOCK"), QStringLiteral("Acquired ") + toString(state));
    return TaskLock(this, m_holding);
}

// State and timer are settled before listeners hear of it. A listener may take the lock at once,
// and cancelling the timer afterwards would remove the new holder's watchdog.
void SyncService::free(quint64 holding) {
    if (!holds(holding)) return;
    m_holding = 0;
    m_lockState = TaskLockState::idle;
    cancelTimer(m_lockTimeoutTimer);
    m_lockStateNotifier.setValue(TaskLockState::idle);
}

void SyncService::restartWatchdog() {
    cancelTimer(m_lockTimeoutTimer);
    m_lockTimeoutTimer = Timers::singleShot(kLockTimeoutMs, this, [this] { onWatchdog(); });
}

void SyncService::onWatchdog() {
    // This runs inside the timer's callback, so the pointer is let go without deleting the timer.
    m_lockTimeoutTimer = nullptr;
    if (m_lockState == TaskLockState::idle) return;
    const QString line = QStringLiteral("Task lock timed out after %1, forcing release. State was: %2")
                             .arg(clockDuration(kLockTimeoutMs), toString(m_lockState));
    Logger::error(QStringLiteral("LOCK"), line);
    // The debug logger is switched off; a lost lock is worth a line regardless.
    qWarning().noquote() << QStringLiteral("[SyncService] ") + line;
    // The old TaskLock keeps its number and still converts to true, but isHeld() now answers
    // false, and its later release does nothing.
    m_holding = 0;
    m_lockState = TaskLockState::idle;
    m_lockStateNotifier.setValue(TaskLockState::idle);
}

void SyncService::cancelTimer(QPointer<QObject>& timer) {
    delete timer.data();
    timer = nullptr;
}

// The cursors have to go along with the time: pullStart prefers a stored cursor, so one left
// behind would keep the next pull incremental.
QCoro::Task<void> SyncService::resetSyncTimestamp() {
    m_lastSyncTime.reset();
    co_await DatabaseService::setSetting(QStringLiteral("last_sync_timestamp"), QVariant());
    for (const QString& key : pullCursorKeys()) co_await DatabaseService::setSetting(key, QVariant());
}

const QStringList& SyncService::pullCursorKeys() {
    static const QStringList keys{kLogsCursorKey, kCardsCursorKey, kGroupsCursorKey, kCardTombstonesCursorKey,
                                  kGroupTombstonesCursorKey};
    return keys;
}

// A cursor of 1,000,000 gives 995,000. The fallback reaches back a whole day because the last sync
// time comes from this device's clock, which may differ from the service's.
std::optional<qint64> SyncService::pullStart(const QString& cursorKey) const {
    if (const auto cursor = DatabaseService::readSetting<qint64>(cursorKey))
        return *cursor - kCursorOverlapMs;
    // A profile synced before the cursors were kept: its last sync is this device's time.
    if (const auto since = lastSyncTime()) return *since - kFirstPullWindowMs;
    return std::nullopt;
}

std::optional<qint64> SyncService::lastSyncTime() const {
    if (m_lastSyncTime) return m_lastSyncTime;
    return DatabaseService::lastSyncTimestamp();
}

QCoro::Task<void> SyncService::storeLastSyncTime(qint64 ms) {
    // Set before the write, so lastSyncTime() gives the new time while the write is still pending.
    m_lastSyncTime = ms;
    co_await DatabaseService::setLastSyncTimestamp(ms);
}

// Runs when the profile's uid changes. It clears memory, the waiting debounced sync and the
// conflict state; stored settings, the task lock and the periodic timer stay untouched.
void SyncService::forgetProfile() {
    // Nothing of the profile left behind may steer the next one's sync.
    m_lastSyncTime.reset();
    m_localSyncEpoch = 0;
    m_lastBackupDate.reset();
    m_lastMediaSyncTime.reset();
    m_mediaRetryCache.clear();
    m_mediaMetaLoaded = false;
    m_lastNoticeCode.reset();
    m_lastNoticeDate.reset();
    m_affectedCardIds.clear();
    m_quotaStop = false;
    cancelTimer(m_debounceTimer);
    m_conflictNotifier.setValue(SyncConflictState::none);
}

// ---- Requests and timers ----

QCoro::Task<bool> SyncService::requestSync(SyncReason reason, bool force) {
    const bool autoSync = AppSettings::instance().autoSyncEnabled();
    Logger::sync(QStringLiteral("requestSync called, reason=%1, autoSyncEnabled=%2")
                     .arg(toString(reason), autoSync ? QStringLiteral("true") : QStringLiteral("false")));
    // Manual requests pass whatever the setting says. The force flag does not get an automatic
    // request past this check; it is handed on to the run.
    if (reason != SyncReason::manual && !autoSync) {
        Logger::sync(QStringLiteral("Skipped sync (reason=%1) because auto sync is disabled").arg(toString(reason)));
        co_return false;
    }
    co_return co_await syncDataInternal(reason, force);
}

// Each call restarts the wait, so a burst of writes ends in one sync: writes at 0, 3 and 6 s lead
// to one request at 14 s. While the engine is idle or disabled, calls do nothing and do not count
// as activity.
void SyncService::triggerSync() {
    if (!m_autoSyncActive) return;
    m_lastActivity = Clock::nowMs();
    cancelTimer(m_debounceTimer);
    m_debounceTimer = Timers::singleShot(kDebounceMs, this, [this] {
        m_debounceTimer = nullptr;
        startTask(this, requestSync(SyncReason::dataChange));
    });
}

// Calling it again replaces the timer and the callback instead of adding a second set. The startup
// request still goes through the auto-sync setting in requestSync.
void SyncService::enableAutoSync() {
    cancelTimer(m_autoSyncTimer);
    m_autoSyncActive = true;
    m_lastActivity = Clock::nowMs();
    // The callback is global and could outlive this engine, so it holds a guarded pointer.
    QPointer<SyncService> self(this);
    DatabaseService::dataChangedCallback = [self] {
        if (self) self->triggerSync();
    };
    m_hookInstalled = true;
    startPeriodicTimer();
    Logger::sync(QStringLiteral("enableAutoSync called, interval=%1, triggering immediate sync...")
                     .arg(clockDuration(kAutoSyncIntervalMs)));
    startTask(this, requestSync(SyncReason::startup));
}

void SyncService::disableAutoSync() {
    cancelTimer(m_autoSyncTimer);
    cancelTimer(m_debounceTimer);
    m_autoSyncActive = false;
    if (m_hookInstalled) DatabaseService::dataChangedCallback = nullptr;
    m_hookInstalled = false;
}

void SyncService::startPeriodicTimer() {
    cancelTimer(m_autoSyncTimer);
    m_autoSyncTimer = Timers::periodic(kAutoSyncIntervalMs, this, [this] { tick(); });
}

// With a tick every 180 s and an idle limit of 300 s, an engine last active at 0 s syncs at 180 s
// and goes idle at 360 s.
void SyncService::tick() {
    if (!m_lastActivity || Clock::nowMs() - *m_lastActivity <= kIdleAfterMs) {
        // The run logs its own failures; the tick has nobody to tell.
        startTask(this, requestSync(SyncReason::periodic), nullptr, [](const QString&) {});
        return;
    }
    goIdle();
}

// Unlike disableAutoSync, this leaves the data callback installed; triggerSync ignores it until
// goActive sets the flag again. A debounced sync already waiting still runs.
void SyncService::goIdle() {
    m_autoSyncActive = false;
    cancelTimer(m_autoSyncTimer);
}

// Asks for no sync itself: it restarts the timer and lets card writes count again. While already
// active, it just renews the activity time.
void SyncService::goActive() {
    m_lastActivity = Clock::nowMs();
    if (m_autoSyncActive) return;
    if (!AppSettings::instance().autoSyncEnabled()) return;
    m_autoSyncActive = true;
    startPeriodicTimer();
}


// ---- Conflict answers ----

QCoro::Task<void> SyncService::cancelSyncConflict() {
    // The setting goes off first, so a later goActive finds auto sync disabled and does not
    // restart the timer.
    co_await AppSettingsService::setAutoSyncEnabled(false);
    disableAutoSync();
    m_conflictNotifier.setValue(SyncConflictState::cancelled);
}

// Raises the epoch by one, for example from 4 to 5, on the service first, then in the settings,
// then in memory. If a step throws, the later ones are skipped, so memory keeps the old epoch.
QCoro::Task<void> SyncService::resolveConflictLocal() {
    const qint64 epoch = m_localSyncEpoch + 1;
    try {
        co_await RemoteProvider::updateSyncEpoch(epoch);
        co_await DatabaseService::setSetting(kSyncEpochKey, QVariant::fromValue<qlonglong>(epoch));
        m_localSyncEpoch = epoch;
    } catch (const std::exception& e) {
        // The manual run below meets the conflict again while the epochs disagree.
        qDebug().noquote() << QStringLiteral("[SyncService] Could not raise the sync epoch: ") + errorText(e);
    }
    m_conflictNotifier.setValue(SyncConflictState::resolvedLocal);
    // The manual reason lets this run go ahead even with auto sync off.
    startTask(this, requestSync(SyncReason::manual));
}

// Drops the local cards and then the cursors, so the next pull reads everything again; with
// cursors kept, older cards would not come back. A failure in either step leaves before the
// conflict state changes, whereas an unreadable epoch is logged and the sync is still requested.
QCoro::Task<void> SyncService::resolveConflictCloud() {
    co_await DatabaseService::clearAllCardData();
    co_await resetSyncTimestamp();
    try {
        const qint64 epoch = co_await RemoteProvider::fetchSyncEpoch();
        co_await DatabaseService::setSetting(kSyncEpochKey, QVariant::fromValue<qlonglong>(epoch));
        m_localSyncEpoch = epoch;
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[SyncService] Could not read the sync epoch: ") + errorText(e);
    }
    m_conflictNotifier.setValue(SyncConflictState::resolvedCloud);
    startTask(this, requestSync(SyncReason::manual));
}

// ---- Checks and bookkeeping ----

QCoro::Task<bool> SyncService::checkTimeDrift() {
    std::optional<qint64> serverMs;
    try {
        serverMs = co_await RemoteProvider::fetchServerTimeMs();
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("[SyncService] Server time unreadable: ") + errorText(e);
    }
    // An unreadable service time does not block the run; a measured drift beyond the limit does.
    if (!serverMs) co_return true;
    const qint64 drift = std::llabs(*serverMs - Clock::nowMs());
    if (drift <= kMaxDriftMs) co_return true;
    // Whole minutes, rounded down: a drift of 150,000 ms is logged as 2 min.
    co_await CloudLogger::instance().logError(QStringLiteral("Time drift: %1 min, sync blocked").arg(drift / 60'000));
    m_noticeNotifier.setValue(SyncNotice{{}, true, QStringLiteral("timeDesync")});
    co_return false;
}

bool SyncService::isNetworkError(const std::exception_ptr& failure) {
    return failure && RemoteProvider::isRetryableNetworkError(failure);
}

// One failure alone does not report offline; the second without a noteNetworkOk() in between does.
// Failures of other kinds neither count nor reset the count.
void SyncService::noteNetworkFailure(const std::exception_ptr& failure) {
    if (!isNetworkError(failure)) return;
    ++m_networkFailures;
    if (m_networkFailures >= 2) m_onlineNotifier.setValue(false);
}

void SyncService::noteNetworkOk() {
    m_networkFailures = 0;
    m_onlineNotifier.setValue(true);
}

// Looks in the body of a 403 answer first, then in the error's own text, which also covers
// failures that carry no answer.
bool SyncService::isBannedError(const std::exception_ptr& failure) {
    if (!failure) return false;
    static const QString suspended = QStringLiteral("Account suspended");
    if (const std::optional<Answer> answer = answerOf(failure);
        answer && answer->status == 403 && QString::fromUtf8(answer->body).contains(suspended)) {
        return true;
    }
    return errorText(failure).contains(suspended);
}

bool SyncService::isQuotaExceededError(const std::exception_ptr& failure) {
    // A suspended account also answers 403, so it is ruled out before the status is read as a
    // quota.
    if (!failure || isBannedError(failure)) return false;
    // Only what the service answered counts: a "403" inside a message (an id, a size) is no quota.
    const std::optional<Answer> answer = answerOf(failure);
    if (!answer) return false;
    if (answer->status == 403) return true;
    // A body that is not a JSON object yields an empty object here, so the reason does not match
    // and the result is false.
    const QJsonObject body = QJsonDocument::fromJson(answer->body).object();
    return body.value(QStringLiteral("reason")).toString() == QStringLiteral("cards");
}

// An indeterminate phase drops any fraction passed with it. The watchdog restarts even when the
// same progress is published again and the notifier stays quiet.
void SyncService::emitSyncProgress(const QString& phase, bool indeterminate, bool isBackup, std::optional<double> progress) {
    m_progressNotifier.setValue(SyncProgress{phase, indeterminate ? std::nullopt : progress, isBackup});
    // Progress shows the holder is alive: a long first push keeps its lock.
    if (m_lockState != TaskLockState::idle) restartWatchdog();
}

void SyncService::clearSyncProgress() { m_progressNotifier.setValue(std::nullopt); }

QCoro::Task<CardRepository> SyncService::buildRepository() { co_return CardRepository(); }

// Text is parsed and must have an object at the top: "[1,2]" is valid JSON and still throws.
// Values already holding an object or a map are converted directly; other types, an invalid
// QVariant among them, throw TypeError.
QJsonObject SyncService::parseJsonMap(const QVariant& value) {
    switch (value.typeId()) {
        case QMetaType::QString:
        case QMetaType::QByteArray: {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(
                value.typeId() == QMetaType::QString ? value.toString().toUtf8() : value.toByteArray(), &error);
            if (error.error != QJsonParseError::NoError) throw TypeError(QStringLiteral("Invalid JSON: ") + error.errorString());
            if (!document.isObject()) throw TypeError(QStringLiteral("The JSON is not an object"));
            return document.object();
        }
        case QMetaType::QJsonObject:
            return value.toJsonObject();
        case QMetaType::QVariantMap:
            return QJsonObject::fromVariantMap(value.toMap());
        default:
            throw TypeError(QStringLiteral("Not a JSON object"));
    }
}
