// Cloud backups and the daily self-heal: SyncService::fullBackup and its steps, the backup
// list, download and deletion, runDailySelfHeal.

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "exchange/package_service.h"
#include "services/activity_log.h"
#include "services/auth_service.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/media_service.h"
#include "sync/remote_provider.h"
#include "sync/sync_service.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "utils/timers.h"

namespace {

// Packs the signed-in profile's cards into a file, uploads it, trims old cloud backups, and once a
// day fetches media that cards reference but the device lacks. fullBackup runs the checks and
// takes the task lock; createAndUploadBackup then has createBackupPackage write into a temporary
// folder, uploads the result and calls enforceBackupRetention. Each run takes a ProfileMark before
// it first suspends and compares it again later, because the user can sign out or switch profile
// during an await. The done dates are written after the work, so a run that threw leaves its day
// open. Listing, downloading and deleting turn errors into empty, null or false results.
const QString kSelfHealKey = QStringLiteral("last_self_heal_date");
const QString kStorageQuotaFull = QStringLiteral("storageQuotaFull");

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// "2026-3-7": the form the once-a-day notice rule compares.
QString plainDate(const QDate& date) {
    return QStringLiteral("%1-%2-%3").arg(date.year()).arg(date.month()).arg(date.day());
}

// "2026-03-07": the year as is, month and day two digits.
QString dayText(const QDate& date) {
    return QStringLiteral("%1-%2-%3")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

// The day comes out in local time and in the same ten-character form as the start of
// formatIsoDate, so fullBackup can compare the two as plain text. Nullopt means no backup date is
// stored.
std::optional<QString> storedBackupDay() {
    const std::optional<qint64> ms = DatabaseService::lastBackupDate();
    if (!ms) return std::nullopt;
    return dayText(QDateTime::fromMSecsSinceEpoch(*ms).date());
}

// The file name a downloaded backup is saved under: the last segment of the service's path
// when that is one plain file name, else a fixed one.
QString downloadName(const QString& path) {
    // The path comes from the service, so its last segment is checked before it names a local
    // file: "a/b/day.zip" gives "day.zip" if the check accepts it, and a refused name becomes
    // "backup.zip".
    const QString last = path.section(QLatin1Char('/'), -1);
    return MediaService::isSafeMediaFileName(last) ? last : QStringLiteral("backup.zip");
}

// A downloaded backup: its folder goes with the last holder.
class TemporaryBackup : public DownloadedBackup {
public:
    TemporaryBackup(std::unique_ptr<QTemporaryDir> dir, QString file) : m_dir(std::move(dir)), m_file(std::move(file)) {}
    QString filePath() const override { return m_file; }

private:
    // QTemporaryDir deletes its folder when destroyed, so the path from filePath() is good only
    // while this object lives. Keep the shared pointer, not just a copy of the path, for as long
    // as the file is read.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_file;
};

// Thrown when the profile marked at the start is no longer the one in use. It unwinds past the
// remaining steps, above all the write of the done date, which would otherwise land in the next
// profile's database.
class BackupStopped : public StateError {
public:
    using StateError::StateError;
};

}  // namespace

// ---- Helpers ----

QString SyncService::formatIsoDate(qint64 ms) {
    // Local time, zero-padded. The first ten characters are the day key that the once-a-day checks
    // cut off with left(10), so a change of format here breaks them.
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Accepts both spellings of the time field, "createdAt" first. A missing or unreadable time leaves
// createdAt invalid and is no error: the two sorts then treat the entry as made now, and
// checkCloudHasTodayBackup passes over it.
BackupEntry SyncService::buildBackupEntryFromJson(const QJsonObject& item) {
    BackupEntry entry;
    entry.path = item.value(QStringLiteral("path")).toString();
    QString text = item.value(QStringLiteral("createdAt")).toString();
    if (text.isEmpty()) text = item.value(QStringLiteral("created_at")).toString();
    if (!text.isEmpty()) {
        entry.createdAt = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!entry.createdAt.isValid()) entry.createdAt = QDateTime::fromString(text, Qt::ISODate);
    }
    return entry;
}

// The stored date wins over the one in memory. The two differ in form: the stored one is a bare
// day, while m_lastBackupDate is set by fullBackup with the time of day included.
std::optional<QString> SyncService::lastBackupDate() const {
    if (const std::optional<QString> day = storedBackupDay()) return day;
    return m_lastBackupDate;
}

// Take the mark before the first co_await of a run; taken later, it could already describe another
// profile.
SyncService::ProfileMark SyncService::markProfile() { return {DatabaseService::generation(), AuthService::userId()}; }

// Needs the same database generation, the same user and a session that still exists, so a plain
// sign-out fails it too. Ask again after an await before writing to the database or the cloud.
bool SyncService::profileStill(const ProfileMark& mark) {
    return DatabaseService::generation() == mark.generation && AuthService::userId() == mark.uid &&
           AuthService::sessionToken().has_value();
}

// ---- Automatic backups ----

void SyncService::enableAutoBackup() {
    // Cancelling first keeps a second call from leaving two timers running.
    cancelTimer(m_autoBackupTimer);
    // Each backup logs its own failures; the timer has nobody to tell.
    m_autoBackupTimer = Timers::periodic(kAutoBackupIntervalMs, this, [this] {
        startTask(this, fullBackup(true), nullptr, [](const QString&) {});
    });
    // The timer first fires after a whole interval, so one backup is started right away. If
    // today's is already stored, the local day check ends it without a request.
    startTask(this, fullBackup(true), nullptr, [](const QString&) {});
}

// Stops the timer only; a backup already under way runs to its end.
void SyncService::disableAutoBackup() { cancelTimer(m_autoBackupTimer); }

// Force skips both the local and the cloud check for today's backup. The session, clock, quota and
// lock checks still apply, and a full quota is reported each time because the call is not
// automatic.
QCoro::Task<bool> SyncService::exportAndUploadBackup() { co_return co_await fullBackup(false, true); }

// ---- The backup ----

QCoro::Task<bool> SyncService::fullBackup(bool automatic, bool force) {
    diagnostic(QStringLiteral("[SyncService] fullBackup called, auto=%1, force=%2, _lockState=%3")
                   .arg(boolText(automatic), boolText(force), toString(m_lockState)));
    if (!AuthService::sessionToken()) {
        diagnostic(QStringLiteral("[SyncService] fullBackup: user not logged in"));
        co_return false;
    }
    // Everything below is tied to this profile; the mark is compared after the awaits that follow.
    const ProfileMark mark = markProfile();
    const qint64 now = Clock::nowMs();
    const QString today = formatIsoDate(now);
    // At 14:05:09 on 7 March 2026 today is "2026-03-07 14:05:09" and todayKey "2026-03-07", which
    // equals a stored day of "2026-03-07". An empty previous equals no key, so a first backup
    // passes.
    const QString todayKey = today.left(10);
    std::optional<QString> previous = storedBackupDay();
    if (previous && previous->size() >= 10) previous = previous->left(10);
    diagnostic(QStringLiteral("[SyncService] fullBackup: today=%1, previous=%2").arg(today, previous.value_or(QStringLiteral("null"))));
    if (!force && previous == todayKey) {
        diagnostic(QStringLiteral("[SyncService] fullBackup: already backed up today (local check)"));
        co_return false;
    }
    // The clock check after the local day check: a second backup of the day costs no request.
    if (!co_await checkTimeDrift()) {
        diagnostic(QStringLiteral("[SyncService] fullBackup: time drift detected, aborting"));
        co_return false;
    }
    if (!profileStill(mark)) co_return false;
    // Only automatic runs ask the cloud, where another device of the same user may have stored
    // today's backup. A backup the user asks for is made regardless.
    if (!force && automatic) {
        diagnostic(QStringLiteral("[SyncService] fullBackup: checking cloud storage for today's backup"));
        const bool found = co_await checkCloudHasTodayBackup(todayKey);
        if (!profileStill(mark)) co_return false;
        if (found) {
            diagnostic(QStringLiteral("[SyncService] fullBackup: cloud already has today's backup, skipping"));
            m_lastBackupDate = today;
            // Storing the date here lets the next unforced call of the day stop at the local check
            // instead of listing the cloud again.
            co_await DatabaseService::setLastBackupDate(now);
            co_return false;
        }
    }

    // Stays empty if the request fails. The quota test is then skipped and the upload tried
    // anyway, leaving a refusal to the service.
    std::optional<StorageSummary> storage;
    try {
        storage = co_await RemoteProvider::fetchStorageSummary();
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[SyncService] fullBackup: failed to check storage: ") + errorText(e));
    }
    if (!profileStill(mark)) co_return false;
    // Active data and backups count together, and reaching the limit is enough: 60 + 40 against a
    // quota of 100 stops here. A quota of 0 or less turns the test off.
    if (storage && storage->quotaBytes > 0 && storage->activeBytes + storage->backupBytes >= storage->quotaBytes) {
        diagnostic(QStringLiteral("[SyncService] fullBackup: storage quota exceeded"));
        emitAutoBackupNoticeOnce(automatic);
        co_return false;
    }

    diagnostic(QStringLiteral("[SyncService] fullBackup: starting backup process"));
    // Taken only now, so that the requests of the checks above do not hold up other tasks. From
    // here on, each exit has to clear the progress and release the lock.
    TaskLock lock = acquireLockInternal(TaskLockState::backingUp, automatic);
    if (!lock) {
        diagnostic(QStringLiteral("[SyncService] fullBackup: another task in progress, returning false"));
        co_return false;
    }
    emitSyncProgress(QStringLiteral("Backing up..."), true, true);
    const std::optional<QString> userId = AuthService::userId();
    diagnostic(QStringLiteral("[SyncService] fullBackup: userId=") + userId.value_or(QStringLiteral("null")));
    if (!userId) {
        clearSyncProgress();
        lock.release();
        co_return false;
    }

    // C++ allows no co_await inside a catch handler, so the exception is carried out in this
    // pointer and the awaiting part of the error handling runs after the block.
    std::exception_ptr failure;
    try {
        co_await createAndUploadBackup(mark, &lock);
        // The upload took time; without this check the date below could be stored for a different
        // profile.
        if (!profileStill(mark)) throw BackupStopped(QStringLiteral("Backup stopped: the profile was signed out or switched"));
        m_lastBackupDate = today;
        co_await DatabaseService::setLastBackupDate(Clock::nowMs());
        co_await CloudLogger::instance().logBackup(QStringLiteral("Backup completed successfully"));
        noteNetworkOk();
        diagnostic(QStringLiteral("[SyncService] fullBackup: success"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString text = errorText(failure);
        diagnostic(QStringLiteral("[SyncService] fullBackup error: ") + text);
        // Nothing of a signed-out or switched profile goes into the next one's records.
        if (profileStill(mark)) {
            noteNetworkFailure(failure);
            co_await CloudLogger::instance().logError(QStringLiteral("Backup failed"), text);
            QString detail = text;
            try {
                // Rethrown only to reach the concrete type: an HttpStatusError carries the
                // response body, which may name the reason. Other types add nothing to the text.
                std::rethrow_exception(failure);
            } catch (const HttpStatusError& e) {
                detail += QString::fromUtf8(e.body());
            } catch (...) {
            }
            // Spaces are dropped so that both "reason": "storage" and "reason":"storage" match the
            // one pattern below.
            detail.remove(QLatin1Char(' '));
            if (detail.contains(QStringLiteral("\"reason\":\"storage\""))) {
                m_lastError = QStringLiteral("Storage quota exceeded");
                emitAutoBackupNoticeOnce(automatic);
            }
        }
    }
    clearSyncProgress();
    lock.release();
    // Failures of packing and uploading reach the caller as false, not as an exception.
    co_return !failure;
}

// The lock stays owned by fullBackup, which awaits this step, so the pointer remains valid; it is
// touched here but not released. A plain return counts as success there, so a profile without
// cards gets its day marked as well.
QCoro::Task<void> SyncService::createAndUploadBackup(ProfileMark mark, TaskLock* lock) {
    diagnostic(QStringLiteral("[SyncService] createAndUploadBackup: creating backup package"));
    // The package lives only as long as this step, however it ends.
    QTemporaryDir directory(QDir::tempPath() + QStringLiteral("/quibbet_upload_XXXXXX"));
    if (!directory.isValid()) {
        throw FileSystemError(QStringLiteral("Could not create a temporary directory: ") + directory.errorString());
    }
    const std::optional<QString> backupPath = co_await createBackupPackage(directory.path());
    diagnostic(QStringLiteral("[SyncService] createAndUploadBackup: backupPath=") + backupPath.value_or(QStringLiteral("null")));
    if (!backupPath) {
        diagnostic(QStringLiteral("[SyncService] createAndUploadBackup: backupPath is null"));
        co_return;
    }
    const QFileInfo file(*backupPath);
    if (!file.exists()) {
        diagnostic(QStringLiteral("[SyncService] createAndUploadBackup: backup file does not exist"));
        co_return;
    }
    // Packing suspends, and the upload goes out under whatever session is current, so the profile
    // is checked right before it.
    if (!profileStill(mark)) throw BackupStopped(QStringLiteral("Backup stopped: the profile was signed out or switched"));
    lock->touch();
    try {
        diagnostic(QStringLiteral("[SyncService] createAndUploadBackup: uploading %1 bytes").arg(file.size()));
        co_await RemoteProvider::uploadBackupFile(*backupPath);
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[SyncService] createAndUploadBackup error: ") + errorText(e));
        // Rethrown unchanged, since fullBackup needs the original type to read the response body.
        throw;
    }
    diagnostic(QStringLiteral("[SyncService] createAndUploadBackup: upload successful"));
    lock->touch();
    diagnostic(QStringLiteral("[SyncService] createAndUploadBackup: calling enforceBackupRetention"));
    // Runs after the upload, so the new backup is counted and no old one goes before its successor
    // is stored. It keeps its own std::exception errors to itself: a failed clean-up does not make
    // the backup fail.
    co_await enforceBackupRetention(mark);
    diagnostic(QStringLiteral("[SyncService] createAndUploadBackup: enforceBackupRetention completed"));
}

// Gives the package path, or nullopt if there was no card to pack; a failed write with cards
// present throws. Failed database maintenance is logged only, as the package can be made without
// it.
QCoro::Task<std::optional<QString>> SyncService::createBackupPackage(QString directory) {
    const QString uid = AuthService::userId().value_or(GlobalConfigService::instance().currentUid());
    if (!uid.isEmpty()) {
        // On the open database, on its worker: a rating made meanwhile waits behind it instead
        // of meeting a closed database.
        try {
            co_await DatabaseService::performDatabaseMaintenance();
        } catch (const std::exception& e) {
            diagnostic(QStringLiteral("[SyncService] _vacuumDatabase failed: ") + errorText(e));
        }
    }
    PackageSource source = PackageSource::openProfile();
    // Shrunk just above.
    source.vacuum = []() -> QCoro::Task<void> { co_return; };
    // Shared because source is moved into the export while the count is still needed afterwards to
    // tell "no cards" from "not written".
    auto cardCount = std::make_shared<qsizetype>(0);
    // Wraps the original loader to count what it returns. The capture copies the old source.cards
    // before the assignment replaces it, so the wrapper does not call itself. Captures live in the
    // closure and not in the coroutine's frame, so the closure must outlive each call.
    source.cards = [cards = source.cards, cardCount](std::optional<QStringList> names) -> QCoro::Task<QList<FlashCard>> {
        QList<FlashCard> found = co_await cards(std::move(names));
        *cardCount = found.size();
        co_return found;
    };
    PackageExportOptions options;
    options.savePath = directory + QStringLiteral("/quibbet_backup.zip");
    const std::optional<QString> path = co_await PackageService::exportPackage(true, options, std::move(source));
    // Without a path the writer either found no card (nothing to back up) or failed.
    if (!path && *cardCount > 0) throw FileSystemError(QStringLiteral("The backup package could not be written"));
    co_return path;
}

// An automatic run shows the full-storage notice once per calendar day, remembered in memory; a
// run the user started shows it every time and leaves that memory alone.
void SyncService::emitAutoBackupNoticeOnce(bool automatic) {
    if (automatic) {
        const QDate today = QDateTime::fromMSecsSinceEpoch(Clock::nowMs()).date();
        if (m_lastNoticeCode == kStorageQuotaFull && m_lastNoticeDate && plainDate(*m_lastNoticeDate) == plainDate(today)) {
            return;
        }
        m_lastNoticeCode = kStorageQuotaFull;
        m_lastNoticeDate = today;
    }
    m_noticeNotifier.setValue(SyncNotice{{}, true, kStorageQuotaFull});
}

QCoro::Task<void> SyncService::enforceBackupRetention(ProfileMark mark) {
    try {
        const QList<QJsonObject> items = co_await RemoteProvider::listBackups();
        QList<BackupEntry> entries;
        for (const QJsonObject& item : items) {
            BackupEntry entry = buildBackupEntryFromJson(item);
            // An entry without a path cannot be deleted, so it does not count towards the limit
            // either.
            if (!entry.path.isEmpty()) entries.append(std::move(entry));
        }
        // Read once for the whole sort: a clock that moved between comparisons would give undated
        // entries a changing order, which std::stable_sort does not allow.
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(Clock::nowMs());
        std::stable_sort(entries.begin(), entries.end(), [&now](const BackupEntry& a, const BackupEntry& b) {
            // Oldest first. Undated entries count as made now, so they are among the last to be
            // deleted.
            return (a.createdAt.isValid() ? a.createdAt : now) < (b.createdAt.isValid() ? b.createdAt : now);
        });
        // With 10 entries and a limit of 8 this is 2, and indexes 0 and 1, the oldest, go. Below
        // the limit it is negative.
        const qsizetype overflow = entries.size() - kBackupsKept;
        diagnostic(QStringLiteral("[SyncService] enforceBackupRetention: found %1 backups, max retention=8").arg(entries.size()));
        diagnostic(QStringLiteral("[SyncService] enforceBackupRetention: overflow=%1").arg(overflow));
        if (overflow <= 0) {
            diagnostic(QStringLiteral("[SyncService] enforceBackupRetention: no need to delete"));
            co_return;
        }
        diagnostic(QStringLiteral("[SyncService] enforceBackupRetention: deleting %1 old backups").arg(overflow));
        for (qsizetype i = 0; i < overflow; ++i) {
            // Another user's session must not delete by this one's list.
            if (!profileStill(mark)) co_return;
            const QString path = entries.at(i).path;
            diagnostic(QStringLiteral("[SyncService] enforceBackupRetention: deleting ") + path);
            // Caught per file, so one failed deletion does not stop the others. What remains is
            // listed and counted again after the next backup.
            try {
                co_await RemoteProvider::deleteBackup(path);
                diagnostic(QStringLiteral("[SyncService] enforceBackupRetention: deleted ") + path);
            } catch (const std::exception& e) {
                diagnostic(QStringLiteral("[SyncService] Backup retention delete error: ") + errorText(e));
            }
        }
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[SyncService] Backup retention error: ") + errorText(e));
    }
}

// An error reads as "not found", so a failed listing leads to a backup rather than to a skipped
// day.
QCoro::Task<bool> SyncService::checkCloudHasTodayBackup(QString dayKey) {
    try {
        const QList<QJsonObject> items = co_await RemoteProvider::listBackups();
        for (const QJsonObject& item : items) {
            const BackupEntry entry = buildBackupEntryFromJson(item);
            // A backup of unknown time is no proof of today's: counting it would stop the
            // automatic backups for as long as it stays in the cloud.
            if (!entry.createdAt.isValid()) continue;
            // Converted to local time because dayKey is a local day: 23:30 UTC on 7 March is
            // already 8 March at UTC+2.
            if (dayText(entry.createdAt.toLocalTime().date()) == dayKey) co_return true;
        }
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[SyncService] checkCloudHasTodayBackup error: ") + errorText(e));
    }
    co_return false;
}

// ---- The backup list ----

QCoro::Task<QList<BackupEntry>> SyncService::listBackups() {
    // No session, a failed request and an empty cloud all give the same empty list; only the log
    // tells a failure apart.
    if (!AuthService::sessionToken()) co_return {};
    QList<BackupEntry> entries;
    try {
        const QList<QJsonObject> items = co_await RemoteProvider::listBackups();
        for (const QJsonObject& item : items) entries.append(buildBackupEntryFromJson(item));
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[SyncService] listBackups error: ") + errorText(e));
        co_return {};
    }
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(Clock::nowMs());
    std::stable_sort(entries.begin(), entries.end(), [&now](const BackupEntry& a, const BackupEntry& b) {
        // Newest first, the reverse of the retention order, with undated entries near the top.
        // Entries without a path are kept here.
        return (a.createdAt.isValid() ? a.createdAt : now) > (b.createdAt.isValid() ? b.createdAt : now);
    });
    co_return entries;
}

// Gives null on failure. The unique_ptr then still owns the folder and removes it, along with any
// partly written file.
QCoro::Task<std::shared_ptr<DownloadedBackup>> SyncService::downloadBackup(QString path) {
    try {
        auto directory = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quibbet_backup_XXXXXX"));
        if (!directory->isValid()) {
            throw FileSystemError(QStringLiteral("Could not create a temporary directory: ") + directory->errorString());
        }
        // Worked out before the folder is moved into the result, since directory is null after
        // that.
        const QString file = directory->filePath(downloadName(path));
        co_await RemoteProvider::downloadBackupToFile(path, file);
        co_return std::make_shared<TemporaryBackup>(std::move(directory), file);
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[SyncService] downloadBackup error: ") + errorText(e));
    }
    co_return std::shared_ptr<DownloadedBackup>();
}

QCoro::Task<bool> SyncService::deleteBackup(QString path) {
    try {
        co_await RemoteProvider::deleteBackup(path);
        co_return true;
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[SyncService] deleteBackup error: ") + errorText(e));
    }
    co_return false;
}

// ---- The daily self-heal ----

QCoro::Task<void> SyncService::runDailySelfHeal() {
    if (!AuthService::sessionToken()) co_return;
    // Marked before selfHeal first suspends, so a switch at any later point shows.
    const ProfileMark mark = markProfile();
    try {
        co_await selfHeal(mark);
    } catch (const std::exception& e) {
        diagnostic(QStringLiteral("[SyncService] Daily self-heal failed: ") + errorText(e));
    }
}

// Makes one pass a day over the referenced files. The date is stored at the end only, so a pass
// that throws, or returns early for want of a directory or references, is tried again at the next
// call.
QCoro::Task<void> SyncService::selfHeal(ProfileMark mark) {
    const QString today = formatIsoDate(Clock::nowMs());
    const QString last = DatabaseService::getSetting<QString>(kSelfHealKey);
    if (!last.isEmpty() && last.left(10) == today.left(10)) co_return;

    const std::optional<QString> directory = co_await MediaService::instance().getMediaDirectory();
    if (!directory) co_return;
    const QSet<QString> referenced = co_await collectReferencedMediaFiles();
    if (referenced.isEmpty()) co_return;
    // A set has no positions, and the batch pause below counts by index.
    const QStringList names(referenced.begin(), referenced.end());
    for (qsizetype i = 0; i < names.size(); ++i) {
        // Checked for each name, since the download and the pause both suspend and the next file
        // would otherwise be fetched under another user's session.
        if (!profileStill(mark)) throw BackupStopped(QStringLiteral("stopped: the profile was signed out or switched"));
        const std::optional<QString> path = MediaService::mediaFilePath(*directory, names.at(i));
        if (path && !QFileInfo::exists(*path)) {
            // A failed file is tried again on a later day; the pass goes on.
            co_await MediaService::instance().downloadFromCloud(names.at(i));
        }
        // Counts names looked at, not downloads. With a batch of 10, 25 names pause after the 10th
        // and the 20th; 20 names pause only after the 10th, as nothing follows the last one.
        const bool batchEnd = (i + 1) % kSelfHealBatch == 0;
        if (batchEnd && i + 1 < names.size()) co_await Timers::wait(kSelfHealPauseMs, this);
    }
    if (!profileStill(mark)) throw BackupStopped(QStringLiteral("stopped: the profile was signed out or switched"));
    // Stores the time the pass began: one that starts at 23:55 and ends after midnight counts for
    // the earlier day, and the new day still gets its own.
    co_await DatabaseService::setSetting(kSelfHealKey, today);
}
