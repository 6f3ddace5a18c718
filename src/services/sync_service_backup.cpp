#include "services/sync_service.h"

// Cloud backups and the daily self-heal: not built yet; every call is a no-op.

void SyncService::enableAutoBackup() {}

void SyncService::disableAutoBackup() {}

QCoro::Task<void> SyncService::runDailySelfHeal() { co_return; }

QCoro::Task<bool> SyncService::fullBackup(bool, bool) { co_return false; }

QCoro::Task<bool> SyncService::exportAndUploadBackup() { co_return co_await fullBackup(false, true); }

QCoro::Task<QList<BackupEntry>> SyncService::listBackups() { co_return {}; }

QCoro::Task<std::shared_ptr<DownloadedBackup>> SyncService::downloadBackup(QString) { co_return std::shared_ptr<DownloadedBackup>(); }

QCoro::Task<bool> SyncService::deleteBackup(QString) { co_return false; }
