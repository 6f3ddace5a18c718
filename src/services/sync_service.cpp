/*
 * Hands out the process-wide sync engine or a test's substitute; the engine's operations are empty
 * and its coroutines finish without suspending.
 */
#include "services/sync_service.h"

#include <QPointer>

namespace {
// Does not own the substitute; QPointer turns null when that object is destroyed, so instance()
// then falls back to the real engine.
QPointer<SyncService>& replacement() {
    static QPointer<SyncService> service;
    return service;
}
}  // namespace

SyncService& SyncService::instance() {
    // Tested before the static below, so the real engine is not built while a substitute is set.
    if (SyncService* other = replacement()) return *other;
    // Never destroyed: timers and listeners may reach it while the program ends.
    static SyncService* const service = new SyncService;
    return *service;
}

void SyncService::setInstanceForTesting(SyncService* service) { replacement() = service; }

void SyncService::enableAutoSync() {}

void SyncService::enableAutoBackup() {}

QCoro::Task<void> SyncService::runDailySelfHeal() { co_return; }

void SyncService::goActive() {}

void SyncService::goIdle() {}

void SyncService::triggerSync() {}

// False tells the caller that no sync ran, even with force set.
QCoro::Task<bool> SyncService::requestSync(SyncReason, bool) { co_return false; }

QCoro::Task<void> SyncService::resolveConflictCloud() { co_return; }

QCoro::Task<void> SyncService::resolveConflictLocal() { co_return; }

QCoro::Task<void> SyncService::cancelSyncConflict() { co_return; }
