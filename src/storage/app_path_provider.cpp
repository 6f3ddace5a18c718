/*
 * Works out the application root and the profile directories below it, creates them, and moves one
 * profile directory into another. The root is resolved once and kept in m_root; the other paths
 * are built on it, and a uid is checked before it is joined to it. A move is a single rename when
 * the target is free; otherwise the source's database is set aside if it would clash, the
 * remaining files are merged and the source is deleted last. Failures are thrown as exceptions,
 * which the task-returning methods deliver when they are awaited.
 */
#include "storage/app_path_provider.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/errors.h"

namespace {

const QString kAppDirName = QStringLiteral("app.quibbet");
const QString kProfileConfigName = QStringLiteral("quibbet.json");
const QString kDatabaseName = QStringLiteral("quibbet.db");

// The profile database and the files SQLite keeps beside it; they only make sense together.
const QStringList& databaseFamily() {
    // SQLite finds these files by appending the suffix to the database name. The -wal file can
    // hold committed data that the main file lacks, so one must not be moved without the other.
    static const QStringList names = {kDatabaseName, kDatabaseName + QStringLiteral("-wal"),
                                      kDatabaseName + QStringLiteral("-shm"),
                                      kDatabaseName + QStringLiteral("-journal")};
    return names;
}

QString errnoText(int error = errno) { return QString::fromLocal8Bit(std::strerror(error)); }

// Exists in any form, a dangling symbolic link included.
bool entryExists(const QString& path) {
    // lstat() examines the link itself, whereas QFileInfo::exists() follows it and reports a
    // dangling link as missing.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Creates one directory with owner-only access; an existing directory is left as it is.
void makePrivateDirectory(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) == 0) {
        // The umask may have taken bits away that the owner needs.
        ::chmod(native.constData(), 0700);
        return;
    }
    // Saved at once, because the QFileInfo call below can overwrite errno.
    const int error = errno;
    // EEXIST also comes back for a plain file or a dangling link of that name, hence the second
    // test. A link to a directory is accepted, as isDir() follows it.
    if (error == EEXIST && QFileInfo(path).isDir()) return;
    throw FileSystemError(QStringLiteral("Could not create the directory %1: %2").arg(path, errnoText(error)));
}

void copyReplacing(const QString& from, const QString& to) {
    const QFileInfo target(to);
    // A link to a directory is not refused; it is replaced like a file.
    if (target.isDir() && !target.isSymLink()) {
        throw FileSystemError(QStringLiteral("Could not copy %1: %2 is a directory").arg(from, to));
    }
    // QFile::copy() does not overwrite, so the old entry has to go first. Removing a link deletes
    // the link and leaves the file it points to untouched.
    if (entryExists(to) && !QFile::remove(to)) {
        throw FileSystemError(QStringLiteral("Could not replace %1").arg(to));
    }
    if (!QFile::copy(from, to)) {
        throw FileSystemError(QStringLiteral("Could not copy %1 to %2").arg(from, to));
    }
}

}  // namespace

AppPathProvider& AppPathProvider::instance() {
    static AppPathProvider provider;
    return provider;
}

// Compares with '0' and '9' directly because QChar::isDigit() would also accept digits of other
// scripts. With neither '/' nor '.' allowed, a uid such as "../x" cannot lead out of the root.
bool AppPathProvider::isValidUid(const QString& uid) {
    if (uid.isEmpty() || uid.size() > 20) return false;
    for (const QChar c : uid) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    }
    return true;
}

void AppPathProvider::requireValidUid(const QString& uid) {
    if (!isValidUid(uid)) throw ArgumentError(QStringLiteral("Invalid profile uid: \"%1\"").arg(uid));
}

void AppPathProvider::resetForTesting() { m_root.reset(); }

QString AppPathProvider::rootDirectory() {
    if (m_root) return *m_root;
    // With HOME=/home/user the root is /home/user/.local/share/app.quibbet. QStandardPaths, and
    // with it XDG_DATA_HOME, is consulted only when HOME is unset or empty.
    const QString home = qEnvironmentVariable("HOME");
    QString path;
    if (!home.isEmpty()) {
        path = home;
        if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
        path += QStringLiteral(".local/share/") + kAppDirName;
    } else {
        path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') + kAppDirName;
    }
    if (!QFileInfo(path).isDir() && !QDir().mkpath(path)) {
        throw FileSystemError(QStringLiteral("Could not create the application directory %1").arg(path));
    }
    // Remembered only after the directory exists, so a failed attempt is repeated at the next
    // call.
    m_root = path;
    return path;
}

QString AppPathProvider::profileDirectory(const QString& uid) {
    // Must come before the path is joined, since the uid becomes a directory name unchanged.
    requireValidUid(uid);
    const QString path = rootDirectory() + QLatin1Char('/') + uid;
    makePrivateDirectory(path);
    return path;
}

QCoro::Task<QString> AppPathProvider::getRootDirectory() { co_return rootDirectory(); }

// The body does not suspend, so the reference to `uid` is not used after the call returns. Adding
// a co_await before its use would require taking it by value.
QCoro::Task<QString> AppPathProvider::getProfileDirectory(const QString& uid) { co_return profileDirectory(uid); }

QCoro::Task<QString> AppPathProvider::getGlobalConfigFile() {
    co_return rootDirectory() + QStringLiteral("/config.json");
}

QCoro::Task<QString> AppPathProvider::getProfileConfigFile(const QString& uid) {
    const QString path = profileDirectory(uid) + QLatin1Char('/') + kProfileConfigName;
    const QByteArray native = QFile::encodeName(path);
    // Created with its final permissions in one step: it will hold the session token.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_EXCL makes open() fail with EEXIST when the name is taken, so an existing configuration is
    // neither truncated nor given new permissions. That case is normal and falls through to
    // returning the path.
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    } else if (errno != EEXIST) {
        throw FileSystemError(QStringLiteral("Could not create %1: %2").arg(path, errnoText()));
    }
    co_return path;
}

QCoro::Task<void> AppPathProvider::renameProfileDirectory(const QString& from, const QString& to) {
    if (from != QLatin1String(kLegacyGuestDirName)) requireValidUid(from);
    requireValidUid(to);
    const QString root = rootDirectory();
    const QString source = root + QLatin1Char('/') + from;
    const QString target = root + QLatin1Char('/') + to;
    // A missing source is not an error, so repeating a completed move does nothing.
    if (!QFileInfo(source).isDir()) co_return;
    if (!entryExists(target)) {
        // Moves the whole tree in one step, with no state in between where files are split over
        // both directories.
        if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0) {
            throw FileSystemError(QStringLiteral("Could not move %1 to %2: %3").arg(source, target, errnoText()));
        }
        co_return;
    }
    // Has to run before the merge, in which the source's files win: quibbet.db would otherwise
    // replace the target's own database.
    keepLegacyDatabaseAside(source, target);
    mergeDirectories(source, target);
    // Reached only when the merge threw nothing. Links that the merge skipped are deleted here
    // along with the rest.
    if (!QDir(source).removeRecursively()) {
        throw FileSystemError(QStringLiteral("Could not delete %1").arg(source));
    }
}

void AppPathProvider::mergeDirectories(const QString& source, const QString& destination) {
    const QDir sourceDir(source);
    if (!sourceDir.exists()) return;
    if (!QFileInfo(destination).isDir() && !QDir().mkpath(destination)) {
        throw FileSystemError(QStringLiteral("Could not create the directory %1").arg(destination));
    }
    // An unreadable directory would list as empty, and the caller would then go on to delete a
    // source whose files were not copied.
    if (!sourceDir.isReadable()) throw FileSystemError(QStringLiteral("Could not list %1").arg(source));
    const QFileInfoList entries =
        sourceDir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        const QString target = destination + QLatin1Char('/') + entry.fileName();
        // Links are not followed: they could point anywhere outside the profile.
        if (entry.isSymLink()) continue;
        if (entry.isDir()) {
            mergeDirectories(entry.filePath(), target);
        } else if (entry.isFile()) {
            copyReplacing(entry.filePath(), target);
        }
    }
}

// When the target already has a database (or stray journal files), the source's database
// must neither replace it nor land beside journal files of another database. It moves as a
// whole into a directory of its own inside the target, so no cards are lost.
void AppPathProvider::keepLegacyDatabaseAside(const QString& source, const QString& target) {
    QStringList moving;
    bool targetHasDatabase = false;
    for (const QString& name : databaseFamily()) {
        if (entryExists(source + QLatin1Char('/') + name)) moving << name;
        if (entryExists(target + QLatin1Char('/') + name)) targetHasDatabase = true;
    }
    // Without a database in the target there is no clash, and the ordinary merge copies the family
    // together.
    if (moving.isEmpty() || !targetHasDatabase) return;

    QString aside = target + QLatin1Char('/') + QLatin1String(kLegacyGuestDbDirName);
    // Takes the first free name: legacy_guest_db, then legacy_guest_db-2, legacy_guest_db-3 and so
    // on, so a database kept earlier is not overwritten.
    for (int n = 2; entryExists(aside); ++n) {
        aside = target + QLatin1Char('/') + QLatin1String(kLegacyGuestDbDirName) + QLatin1Char('-') + QString::number(n);
    }
    makePrivateDirectory(aside);
    for (const QString& name : moving) {
        const QString from = source + QLatin1Char('/') + name;
        const QString to = aside + QLatin1Char('/') + name;
        if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
            throw FileSystemError(QStringLiteral("Could not move %1 to %2: %3").arg(from, to, errnoText()));
        }
    }
    qInfo().noquote() << "[AppPathProvider] legacy guest database kept in" << aside;
}
