/*
 * Copies a whole SQLite database between a file and an open connection through the backup API, and
 * undoes a snapshot restore that was cut short. writeBack and copyAside are the same copy in
 * opposite directions, each with a second connection opened just for it. recoverInterrupted goes
 * by one sign, a copy under its final name, and deletes it only after the data are back, so a
 * crash on the way makes the next opening start over.
 */
#include "storage/restore_copy.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <sqlite3.h>

#include "storage/sqlite_database.h"

namespace {

// Copies the whole database of `source` over that of `target`, in one step.
void copyDatabase(sqlite3* target, sqlite3* source) {
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    if (!backup) throw SqliteError(QString::fromUtf8(sqlite3_errmsg(target)), sqlite3_errcode(target));
    const int rc = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    // A complete step answers SQLITE_DONE, not SQLITE_OK. A busy or locked step is not reported
    // again by sqlite3_backup_finish, so the step's own code is looked at first.
    const int failed = rc != SQLITE_DONE ? rc : finished;
    if (failed != SQLITE_OK) throw SqliteError(QString::fromUtf8(sqlite3_errmsg(target)), failed);
}

}  // namespace

namespace restore_copy {

QString pathOf(const SqliteDatabase& db) { return db.path() + kSuffix; }

QStringList databaseFiles(const QString& path) {
    QStringList files;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) files << path + QLatin1String(suffix);
    return files;
}

void removeDatabaseFiles(const QString& path) {
    for (const QString& file : databaseFiles(path)) QFile::remove(file);
}

void writeBack(SqliteDatabase& db, const QString& copyPath) {
    sqlite3* source = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(copyPath).constData(), &source, SQLITE_OPEN_READONLY, nullptr);
    // Set before the check, as a failed sqlite3_open_v2 can still leave a handle to close.
    const auto closeSource = qScopeGuard([&source] { sqlite3_close(source); });
    if (rc != SQLITE_OK) {
        throw SqliteError(QStringLiteral("Could not open %1: %2").arg(copyPath, QString::fromUtf8(sqlite3_errmsg(source))), rc);
    }
    copyDatabase(db.handle(), source);
}

void copyAside(SqliteDatabase& db, const QString& path) {
    sqlite3* target = nullptr;
    int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const auto closeTarget = qScopeGuard([&target] { sqlite3_close(target); });
    if (rc == SQLITE_OK) rc = sqlite3_exec(target, "PRAGMA journal_mode = OFF", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        throw SqliteError(QStringLiteral("Could not create %1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(target))), rc);
    }
    copyDatabase(target, db.handle());
}

bool recoverInterrupted(SqliteDatabase& db) {
    const QString copy = pathOf(db);
    // Removed even when there is no copy to put back: a file still under this name was not
    // finished.
    removeDatabaseFiles(copy + QStringLiteral(".part"));
    if (!QFileInfo::exists(copy)) return false;
    writeBack(db, copy);
    // The cloud may have been wiped before the restore began.
    db.exec(QStringLiteral("UPDATE cards SET synced = 0; UPDATE cardsrecord SET synced = 0; UPDATE groups SET synced = 0;"));
    removeDatabaseFiles(copy);
    qWarning("[ImportExportService] A snapshot restore was interrupted; the data from before it were put back");
    return true;
}

}  // namespace restore_copy
