#include "services/guest_backup_service.h"

#include <QDir>
#include <QFileInfo>

#include "services/app_path_provider.h"
#include "services/database_service.h"
#include "services/database_worker.h"
#include "utils/off_main_thread.h"
#include "utils/sqlite_database.h"

QCoro::Task<int> GuestBackupService::countGuestCards() {
    const QString dir =
        co_await AppPathProvider::instance().getProfileDirectory(QString::fromLatin1(AppPathProvider::kGuestUid));
    const QString path = dir + QStringLiteral("/quibbet.db");
    // Opening would create an empty database; a missing file simply holds no cards.
    if (!QFileInfo::exists(path)) co_return 0;
    // A connection of its own on the database worker: the guest database may be the open one.
    const int count = co_await DatabaseWorker::instance().run([path]() -> int {
        SqliteDatabase db(path);
        const QVariant count = db.scalar(QStringLiteral("SELECT COUNT(*) AS count FROM cards WHERE deleted_at IS NULL"));
        return count.isValid() ? count.toInt() : 0;
    });
    co_return count;
}

// Not built yet.
QCoro::Task<std::optional<QString>> GuestBackupService::backupGuestPackage(QString) { co_return std::nullopt; }

QCoro::Task<bool> GuestBackupService::deleteGuestDirectory() {
    const QString guest = QString::fromLatin1(AppPathProvider::kGuestUid);
    // Never from under the open profile: its database and media would go mid-use.
    if (DatabaseService::currentUid() == guest) co_return false;
    const QString dir = co_await AppPathProvider::instance().getRootDirectory() + QLatin1Char('/') + guest;
    if (!QFileInfo(dir).exists()) co_return true;
    const bool removed = co_await offMainThread([dir] { return QDir(dir).removeRecursively(); });
    co_return removed;
}
