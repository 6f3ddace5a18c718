/*
 * Forwards calls from tests straight to the private members of one SyncService, adding no logic of
 * its own. A test wraps a live service, sets state or starts a step through the wrapper, and then
 * looks at the service itself. Instance calls act on that shared service, while the static ones
 * (error sorting, date text, parsing) need none.
 */
#pragma once

// The sync engine's private steps and state that tests drive or set.
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <exception>
#include <optional>

#include "sync/sync_service.h"

class SyncServiceTestAccess {
public:
    // Dereferenced at once and kept as a reference: the pointer must not be null, and the service
    // has to outlive this object and the tasks started through it.
    explicit SyncServiceTestAccess(SyncService* service) : m_service(*service) {}

    // Sets the published run state as a run does.
    void setOutcome(SyncStatus status, std::optional<QString> error) {
        // Assigned directly, so this function emits no signal of its own.
        m_service.m_status = status;
        m_service.m_lastError = std::move(error);
    }

    // A dropped lock would be destroyed at the end of the statement, hence nodiscard.
    [[nodiscard]] TaskLock acquireLockInternal(TaskLockState state, bool silent) {
        return m_service.acquireLockInternal(state, silent);
    }
    QCoro::Task<void> storeLastSyncTime(qint64 ms) { return m_service.storeLastSyncTime(ms); }
    QCoro::Task<bool> checkTimeDrift() { return m_service.checkTimeDrift(); }
    void noteNetworkFailure(const std::exception_ptr& failure) { m_service.noteNetworkFailure(failure); }
    void noteNetworkOk() { m_service.noteNetworkOk(); }
    void emitSyncProgress(const QString& phase, bool indeterminate = false, bool isBackup = false,
                          std::optional<double> progress = std::nullopt) {
        m_service.emitSyncProgress(phase, indeterminate, isBackup, progress);
    }
    void clearSyncProgress() { m_service.clearSyncProgress(); }
    QCoro::Task<CardRepository> buildRepository() { return m_service.buildRepository(); }

    static bool isNetworkError(const std::exception_ptr& failure) { return SyncService::isNetworkError(failure); }
    static bool isBannedError(const std::exception_ptr& failure) { return SyncService::isBannedError(failure); }
    static bool isQuotaExceededError(const std::exception_ptr& failure) {
        return SyncService::isQuotaExceededError(failure);
    }
    static QString formatIsoDate(qint64 ms) { return SyncService::formatIsoDate(ms); }
    static BackupEntry buildBackupEntryFromJson(const QJsonObject& item) {
        return SyncService::buildBackupEntryFromJson(item);
    }
    static QSet<QString> extractReferencedFiles(const QString& text) {
        return SyncService::extractReferencedFiles(text);
    }

private:
    SyncService& m_service;
};
