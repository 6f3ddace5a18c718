#pragma once

#include <QCoro/QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "models/media_manifest_entry.h"
#include "sync/card_repository.h"
#include "utils/value_notifier.h"

// State of the current or last sync run.
enum class SyncStatus { idle, syncing, success, error };

// Why a sync was requested.
enum class SyncReason { manual, dataChange, periodic, startup, resume };

// Which task holds the one-task lock; idle = free.
enum class TaskLockState { idle, syncing, backingUp, exporting, importing, wiping };

// The sync-epoch conflict and the user's answer.
enum class SyncConflictState { none, pending, cancelled, resolvedLocal, resolvedCloud };

// "SyncReason.manual", "TaskLockState.backingUp" and so on: the form of log lines.
QString toString(SyncStatus value);
QString toString(SyncReason value);
QString toString(TaskLockState value);
QString toString(SyncConflictState value);

// A message from the sync engine to the root view.
struct SyncNotice {
    QString message;
    bool isError = true;
    QString code;
};

// One phase of a running sync or backup; no fraction when the phase has no measure.
struct SyncProgress {
    QString phase;
    std::optional<double> progress;
    bool isBackup = false;
    bool operator==(const SyncProgress&) const = default;
};

// Holds the notice waiting to be shown. Notices have no equality: every published notice is
// a change; emptying an empty notifier is not.
class SyncNoticeNotifier : public QObject {
    Q_OBJECT
public:
    const std::optional<SyncNotice>& value() const { return m_value; }
    void setValue(std::optional<SyncNotice> value) {
        if (!value && !m_value) return;
        m_value = std::move(value);
        emit changed();
    }

signals:
    void changed();

private:
    std::optional<SyncNotice> m_value;
};

// The phase of the sync or backup that runs; none while nothing runs.
class SyncProgressNotifier : public QObject {
    Q_OBJECT
public:
    const std::optional<SyncProgress>& value() const { return m_value; }
    void setValue(std::optional<SyncProgress> value) {
        if (value == m_value) return;
        m_value = std::move(value);
        emit changed();
    }

signals:
    void changed();

private:
    std::optional<SyncProgress> m_value;
};

// One cloud backup as the service lists it; createdAt invalid when the service gave no time.
struct BackupEntry {
    QString path;
    QDateTime createdAt;
};

// A backup fetched from the cloud. Its file lives in a temporary folder of its own, removed when
// the last holder lets go of this object.
class DownloadedBackup {
public:
    virtual ~DownloadedBackup() = default;
    virtual QString filePath() const = 0;
};

class SyncService;

// One holding of the task lock. Move-only; false when the lock was refused. It frees the lock
// when released or destroyed, but only while this holding is still the current one: a holder
// the watchdog already dropped cannot free the lock of the task that took it next.
class TaskLock {
public:
    TaskLock() = default;
    ~TaskLock() { release(); }
    TaskLock(TaskLock&& other) noexcept;
    TaskLock& operator=(TaskLock&& other) noexcept;
    TaskLock(const TaskLock&) = delete;
    TaskLock& operator=(const TaskLock&) = delete;

    // Taken (whether or not the watchdog has dropped it since).
    explicit operator bool() const { return m_holding != 0; }
    // Still the current holding: false once released or dropped by the watchdog.
    bool isHeld() const;
    // Shows progress: the watchdog starts its 900 s again.
    void touch();
    void release();

private:
    friend class SyncService;
    TaskLock(SyncService* service, quint64 holding) : m_service(service), m_holding(holding) {}

    QPointer<SyncService> m_service;
    quint64 m_holding = 0;
};

// The sync engine: one per process. It decides when the profile syncs, keeps syncs, backups,
// imports, exports and wipes apart with its task lock and carries out the answers to a
// sync-epoch conflict.
class SyncService : public QObject {
    Q_OBJECT
public:
    static SyncService& instance();
    // Puts another engine in place of the process's one (none restores it), so tests can
    // record what the shell asks for.
    static void setInstanceForTesting(SyncService* service);

    static constexpr qint64 kLockTimeoutMs = 900'000;
    static constexpr qint64 kDebounceMs = 8'000;
    static constexpr qint64 kAutoSyncIntervalMs = 180'000;
    static constexpr qint64 kIdleAfterMs = 300'000;
    static constexpr qint64 kMaxDriftMs = 60'000;

    SyncService();
    ~SyncService() override;

    // ---- Published state ----

    SyncStatus status() const { return m_status; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    TaskLockState lockState() const { return m_lockState; }
    Notifier<TaskLockState>& lockStateNotifier() { return m_lockStateNotifier; }
    SyncNoticeNotifier& noticeNotifier() { return m_noticeNotifier; }
    SyncProgressNotifier& progressNotifier() { return m_progressNotifier; }
    Notifier<bool>& onlineNotifier() { return m_onlineNotifier; }
    Notifier<SyncConflictState>& conflictNotifier() { return m_conflictNotifier; }
    // Raised by one after every successful sync run.
    CounterNotifier& syncCounter() { return m_syncCounter; }
    qint64 localSyncEpoch() const { return m_localSyncEpoch; }
    bool autoSyncActive() const { return m_autoSyncActive; }
    int networkFailures() const { return m_networkFailures; }
    bool quotaStop() const { return m_quotaStop; }
    QSet<QString>& affectedCardIds() { return m_affectedCardIds; }

    // Receives every diagnostic line of the run besides the debug logger (tests read them).
    void setDiagnosticSinkForTesting(std::function<void(const QString&)> sink) { m_diagnosticSink = std::move(sink); }

    // ---- Task lock ----

    // Takes the lock for a state other than idle; false when another task holds it.
    [[nodiscard]] TaskLock tryAcquireLock(TaskLockState state);
    void releaseLock(TaskLock& lock) { lock.release(); }

    // Forgets the last sync time (memory and settings), so the next run pulls everything.
    QCoro::Task<void> resetSyncTimestamp();
    // Milliseconds of the last successful sync: this process's, else the stored one.
    std::optional<qint64> lastSyncTime() const;

    // ---- Requests and timers ----

    // Immediate sync (reason startup) and the periodic tick.
    virtual void enableAutoSync();
    virtual void disableAutoSync();
    // Immediate backup check and the hourly one.
    virtual void enableAutoBackup();
    virtual void disableAutoBackup();
    // While signed in, at most once a day: fetches referenced media files missing locally.
    virtual QCoro::Task<void> runDailySelfHeal();

    // ---- Cloud backups ----

    // True when a backup was uploaded, or the profile had no card to back up. Automatic backups
    // run once a day; force skips the once-a-day checks.
    virtual QCoro::Task<bool> fullBackup(bool automatic, bool force = false);
    // "Backup now": a forced manual backup.
    virtual QCoro::Task<bool> exportAndUploadBackup();
    // Newest first; empty when signed out or on any failure.
    virtual QCoro::Task<QList<BackupEntry>> listBackups();
    // None on any failure.
    virtual QCoro::Task<std::shared_ptr<DownloadedBackup>> downloadBackup(QString path);
    // True when the cloud no longer holds the backup (a 404 counts as deleted).
    virtual QCoro::Task<bool> deleteBackup(QString path);
    // The day of the stored last backup ("yyyy-MM-dd"), else the local time stamp of the last
    // backup this process made or found ("yyyy-MM-dd HH:mm:ss").
    std::optional<QString> lastBackupDate() const;
    static constexpr int kBackupsKept = 7;
    static constexpr qint64 kAutoBackupIntervalMs = 3'600'000;
    static constexpr int kSelfHealBatch = 50;
    static constexpr qint64 kSelfHealPauseMs = 100;
    virtual void goActive();
    virtual void goIdle();
    // After a card write: while the engine is active, a sync follows shortly.
    virtual void triggerSync();
    // True after a complete run; false when skipped.
    virtual QCoro::Task<bool> requestSync(SyncReason reason, bool force = false);
    // The answers to a sync-epoch conflict.
    virtual QCoro::Task<void> resolveConflictCloud();
    virtual QCoro::Task<void> resolveConflictLocal();
    virtual QCoro::Task<void> cancelSyncConflict();

    // ---- Checks and bookkeeping ----

    // A JSON object from its text or from a value that already is one; TypeError otherwise.
    static QJsonObject parseJsonMap(const QVariant& value);

    // ---- The run's push ----

    // For a deleted group this device holds live: true when the service holds a live twin of
    // its name that it was joined into, and this device joined it too.
    QCoro::Task<bool> joinTwinOfDeletedGroup(QString groupId, QString userId);

    static constexpr int kCardBatch = 500;
    static constexpr int kQuotaSubBatch = 100;
    static constexpr int kLogPushesPerWindow = 20;
    static constexpr qint64 kLogPushWindowMs = 60'000;
    static constexpr qint64 kRateLimitBackOffMs = 60'000;
    static constexpr int kRateLimitBackOffs = 2;
    static inline const QString kCardQuotaText =
        QStringLiteral("The cloud card quota has been reached: further cards were not uploaded.");

    // ---- Media ----

    const QMap<QString, int>& mediaRetryCache() const { return m_mediaRetryCache; }
    std::optional<qint64> lastMediaSyncTime() const { return m_lastMediaSyncTime; }

    static constexpr int kMediaGroup = 3;
    static constexpr qint64 kMediaGroupPauseMs = 100;
    static constexpr int kMediaFailureBudget = 5;
    static constexpr qint64 kMediaSkipMs = 600'000;
    static inline const QString kStorageQuotaText =
        QStringLiteral("The cloud storage quota has been reached: media files were not uploaded.");

    // The synced settings by the account record's member that carries them. Listen mode is
    // left out: it would start speech on another device's open review screen.
    struct SettingsGroup {
        QString member;
        QStringList keys;
    };
    static const QList<SettingsGroup>& syncedSettings();
    // The values agreed at the profile's last settings sync (a JSON object); never synced.
    static inline const QString kSettingsBaseKey = QStringLiteral("settings_sync_base");
    static inline const QString kLogsCursorKey = QStringLiteral("logs_pull_cursor_ms");
    // The service's time of the latest card, group and deletion record this profile stored:
    // reads of changes go on from there, never from this device's clock.
    static inline const QString kCardsCursorKey = QStringLiteral("cards_pull_cursor_ms");
    static inline const QString kGroupsCursorKey = QStringLiteral("groups_pull_cursor_ms");
    static inline const QString kCardTombstonesCursorKey = QStringLiteral("cardstomb_pull_cursor_ms");
    static inline const QString kGroupTombstonesCursorKey = QStringLiteral("groupstomb_pull_cursor_ms");
    static const QStringList& pullCursorKeys();
    // Where a read of changes starts: a few seconds before the stored cursor, so what the
    // service stored in the same moment is read again; without one, a day before the last
    // sync; none on a profile that never synced.
    std::optional<qint64> pullStart(const QString& cursorKey) const;
    // Stores a cursor that moved on; one read again in the overlap stays as it was.
    QCoro::Task<void> advanceCursor(QString key, std::optional<qint64> latest);
    static constexpr qint64 kCursorOverlapMs = 5'000;
    // Logs of cards not held that a log pull keeps to store after reading the cards again.
    static constexpr qsizetype kLogsAwaitingCards = 20'000;
    static constexpr qint64 kFirstPullWindowMs = 86'400'000;
    // Whether a service value may replace the key's setting: its kind and the load rule.
    static bool acceptableSetting(const QString& key, const QJsonValue& value);

protected:
    // Steps that test doubles of the engine replace or drive.

    // The sync run. It takes the lock itself (silent unless manual).
    virtual QCoro::Task<bool> syncDataInternal(SyncReason reason, bool force);
    // The engine's own take: like tryAcquireLock, and unless silent a refusal publishes "taskBusy".
    [[nodiscard]] TaskLock acquireLockInternal(TaskLockState state, bool silent);
    // The pull: groups, cards with their media, review logs. A failed card or log request
    // fails the run; objects that cannot be read are left out with a diagnostic line.
    virtual QCoro::Task<void> syncDownstream(CardRepository repository, QString userId);
    // One media file of a pulled card into the media directory: the local file, or none.
    virtual QCoro::Task<std::optional<QString>> downloadMediaFile(QString fileName);
    // After adopted reminder settings.
    virtual QCoro::Task<void> rearmStudyReminders();
    // The run's media step: uploads the media of unsynced cards, fetches every referenced file
    // missing locally (three at a time, within each file's failure budget) and stores its state.
    virtual QCoro::Task<void> syncMediaInventory(CardRepository repository, bool automatic,
                                                  std::function<void(int, int)> progress);
    // Uploads the card's local media files the service lacks; false when one failed or was
    // refused (also an existence check the service refused as a bad request).
    virtual QCoro::Task<bool> uploadCardMedia(FlashCard card, CardRepository repository);
    // Reports the files (names or references) of cards deleted on the service as redundant;
    // never fails its caller.
    virtual QCoro::Task<void> markRemoteMediaAsRedundant(QStringList files);

private:
    friend class TaskLock;
    friend class SyncServiceTestAccess;

    TaskLock take(TaskLockState state);

    // ---- The run's steps ----

    // Records a successful sync's time in memory and in the settings.
    QCoro::Task<void> storeLastSyncTime(qint64 ms);
    // Local "yyyy-MM-dd HH:mm:ss" of a time; its first 10 characters are the day key.
    static QString formatIsoDate(qint64 ms);
    // One item of the service's backup list; createdAt invalid when it has no readable time.
    static BackupEntry buildBackupEntryFromJson(const QJsonObject& item);

    // False on a clock drift of more than a minute; true when the service time is unreadable.
    QCoro::Task<bool> checkTimeDrift();
    void noteNetworkFailure(const std::exception_ptr& failure);
    void noteNetworkOk();
    static bool isNetworkError(const std::exception_ptr& failure);
    static bool isBannedError(const std::exception_ptr& failure);
    static bool isQuotaExceededError(const std::exception_ptr& failure);
    void emitSyncProgress(const QString& phase, bool indeterminate = false, bool isBackup = false,
                           std::optional<double> progress = std::nullopt);
    void clearSyncProgress();
    QCoro::Task<CardRepository> buildRepository();

    // Applies other devices' deletions, pushes groups, deleted cards, changed cards and review
    // logs. A failure of the card deletion, of a card push other than the quota or of a
    // review-log push is passed on.
    QCoro::Task<void> syncUpstream(CardRepository repository, QString userId, bool force);
    // Other devices' deletions from the stored deletion cursors on. A failed read fails the
    // run before anything is pushed: a card deleted elsewhere must not be sent back as live.
    QCoro::Task<void> syncObituary(CardRepository repository, QString userId);
    // The ranking upload of the run; its failures are reported and the run goes on.
    virtual QCoro::Task<void> uploadRanking();
    // The synced settings against the account record; never fails the run.
    virtual QCoro::Task<void> syncSettings();
    // The inbox: fetches the service's notifications; its failure never fails the run.
    virtual QCoro::Task<void> syncNotifications();
    // The account's lifetime review totals into the users row; never fails the run.
    virtual QCoro::Task<void> syncGlobalStats();
    QCoro::Task<void> syncRemoteGroups(CardRepository repository, QString userId, std::optional<qint64> since);
    // Holds the pull's larger page cache from here to the end of the pull.
    void holdPullPageCache();
    QCoro::Task<void> syncRemoteCards(CardRepository repository, QString userId, std::optional<qint64> since);
    QCoro::Task<void> syncRemoteLogs(CardRepository repository, QString userId, std::optional<qint64> since);
    // Fetches the media files a card side refers to and the profile lacks; never fails.
    QCoro::Task<void> downloadMediaReferences(QString text);

    // The plain file names the media references of one card side name; references without a
    // safe file name are dropped.
    static QSet<QString> extractReferencedFiles(const QString& text);
    // The file names all live cards reference, gathered off the user-interface thread.
    QCoro::Task<QSet<QString>> collectReferencedMediaFiles();
    // Runs `action` on the entries three at a time with a pause after each group, skipping
    // files that failed kMediaFailureBudget times and counting every failure.
    QCoro::Task<void> processMediaQueue(QList<MediaManifestEntry> entries,
                                         std::function<QCoro::Task<bool>(MediaManifestEntry)> action);
    QCoro::Task<void> ensureMediaSyncMetaLoaded();
    QCoro::Task<void> persistMediaSyncState();

    // What a run started with; it stops at its next step once any of it is gone.
    struct RunContext {
        TaskLock* lock = nullptr;
        quint64 generation = 0;
        std::optional<QString> uid;
    };
    QCoro::Task<bool> runSteps(SyncReason reason, bool force);
    QCoro::Task<void> pushGroups(const CardRepository& repository);
    QCoro::Task<void> pushCards(const CardRepository& repository, const QString& userId, bool force);
    QCoro::Task<bool> pushCardBatch(const QList<FlashCard>& batch, const CardRepository& repository,
                                    const QString& userId, bool force, int k, int batches);
    QCoro::Task<void> pushLogs(const QString& userId);
    QCoro::Task<void> paceLogPush(QList<qint64>& pushTimes);
    QCoro::Task<void> recalculate();
    void failRun(const std::exception_ptr& failure, bool sameProfile);
    // Throws when the lock was lost or the profile the run started with is gone.
    void ensureRunCurrent() const;
    bool runProfileCurrent() const;
    // After every completed request: the lock stays held while the run makes progress.
    void requestDone();
    void diagnostic(const QString& line);
    void failureLine(const QString& line);
    bool holds(quint64 holding) const { return holding != 0 && holding == m_holding; }
    void free(quint64 holding);
    void restartWatchdog();
    void onWatchdog();
    void startPeriodicTimer();
    void tick();
    void cancelTimer(QPointer<QObject>& timer);
    void forgetProfile();

    // What a backup or self-heal started with; it stops once the profile is signed out or switched.
    struct ProfileMark {
        quint64 generation = 0;
        std::optional<QString> uid;
    };
    static ProfileMark markProfile();
    static bool profileStill(const ProfileMark& mark);
    QCoro::Task<void> createAndUploadBackup(ProfileMark mark, TaskLock* lock);
    QCoro::Task<std::optional<QString>> createBackupPackage(QString directory);
    QCoro::Task<void> enforceBackupRetention(ProfileMark mark);
    QCoro::Task<bool> checkCloudHasTodayBackup(QString dayKey);
    void emitAutoBackupNoticeOnce(bool automatic);
    QCoro::Task<void> selfHeal(ProfileMark mark);

    SyncStatus m_status = SyncStatus::idle;
    std::optional<QString> m_lastError;
    QSet<QString> m_affectedCardIds;
    // The pull's larger page cache (DatabaseService::PullPageCache), while a pull of more
    // than a page runs.
    std::shared_ptr<void> m_pullPageCache;
    bool m_quotaStop = false;
    std::optional<qint64> m_lastSyncTime;
    qint64 m_localSyncEpoch = 0;
    std::optional<QString> m_lastBackupDate;
    std::optional<qint64> m_lastMediaSyncTime;
    QMap<QString, int> m_mediaRetryCache;
    bool m_mediaMetaLoaded = false;
    QPointer<QObject> m_autoSyncTimer;
    QPointer<QObject> m_autoBackupTimer;
    QPointer<QObject> m_debounceTimer;
    bool m_autoSyncActive = false;
    std::optional<qint64> m_lastActivity;
    std::optional<QString> m_lastNoticeCode;
    std::optional<QDate> m_lastNoticeDate;
    TaskLockState m_lockState = TaskLockState::idle;
    QPointer<QObject> m_lockTimeoutTimer;
    quint64 m_holding = 0;
    quint64 m_lastHolding = 0;
    bool m_hookInstalled = false;
    int m_networkFailures = 0;
    QMetaObject::Connection m_uidConnection;
    std::optional<RunContext> m_run;
    std::function<void(const QString&)> m_diagnosticSink;

    Notifier<TaskLockState> m_lockStateNotifier{TaskLockState::idle};
    SyncNoticeNotifier m_noticeNotifier;
    SyncProgressNotifier m_progressNotifier;
    Notifier<bool> m_onlineNotifier{true};
    Notifier<SyncConflictState> m_conflictNotifier{SyncConflictState::none};
    CounterNotifier m_syncCounter;
};
