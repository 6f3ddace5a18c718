#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

#include "utils/value_notifier.h"

// Why a sync was requested.
enum class SyncReason { manual, dataChange, periodic, startup, resume };

// Which task holds the one-task lock; idle = free.
enum class TaskLockState { idle, syncing, backingUp, exporting, importing, wiping };

// The sync-epoch conflict and the user's answer.
enum class SyncConflictState { none, pending, cancelled, resolvedLocal, resolvedCloud };

// A message from the sync engine to the root view.
struct SyncNotice {
    QString message;
    bool isError = true;
    QString code;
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

// The sync engine: one per process. So far only what the application shell calls; the
// engine itself does nothing yet.
class SyncService : public QObject {
    Q_OBJECT
public:
    static SyncService& instance();
    // Puts another engine in place of the process's one (none restores it), so tests can
    // record what the shell asks for.
    static void setInstanceForTesting(SyncService* service);

    SyncService() = default;
    ~SyncService() override = default;

    Notifier<TaskLockState>& lockStateNotifier() { return m_lockStateNotifier; }
    SyncNoticeNotifier& noticeNotifier() { return m_noticeNotifier; }
    Notifier<SyncConflictState>& conflictNotifier() { return m_conflictNotifier; }
    // Raised by one after every successful sync run.
    CounterNotifier& syncCounter() { return m_syncCounter; }

    // Immediate sync (reason startup) and the periodic tick.
    virtual void enableAutoSync();
    // Immediate backup check and the hourly one.
    virtual void enableAutoBackup();
    // While signed in, at most once a day: fetches referenced media files missing locally.
    virtual QCoro::Task<void> runDailySelfHeal();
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

private:
    Notifier<TaskLockState> m_lockStateNotifier{TaskLockState::idle};
    SyncNoticeNotifier m_noticeNotifier;
    Notifier<SyncConflictState> m_conflictNotifier{SyncConflictState::none};
    CounterNotifier m_syncCounter;
};
