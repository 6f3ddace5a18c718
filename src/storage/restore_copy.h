#pragma once

#include <QString>
#include <QStringList>

class SqliteDatabase;

// The copy of the profile database a snapshot restore keeps beside it until the restore is
// done: made before the restore writes, copied back if it fails, and found at the next opening
// if the program died halfway.
namespace restore_copy {

// Beside the profile database while a restore runs; found at opening, it is put back.
inline const QString kSuffix = QStringLiteral(".before-restore");

// Where the copy of the open connection's database goes.
QString pathOf(const SqliteDatabase& db);
// The database file and its companions (log, index, journal), the database file first: its
// presence is what marks an unfinished restore.
QStringList databaseFiles(const QString& path);
void removeDatabaseFiles(const QString& path);
// Copies the whole database at `copyPath` over the open connection's own, in one step.
void writeBack(SqliteDatabase& db, const QString& copyPath);
// Copies the open connection's database, page by page, into a new file at `path`; without a
// journal, as the file counts only once it is renamed.
void copyAside(SqliteDatabase& db, const QString& path);

// Worker side, at opening: puts back the data of a restore that never finished (every row then
// unsynced) and removes what such a restore left. Answers whether it did.
bool recoverInterrupted(SqliteDatabase& db);

}  // namespace restore_copy
