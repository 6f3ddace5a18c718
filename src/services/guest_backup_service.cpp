#include "services/guest_backup_service.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <memory>

#include "exchange/package_service.h"
#include "exchange/text_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "utils/off_main_thread.h"

QCoro::Task<int> GuestBackupService::countGuestCards() {
    const QString dir =
        co_await AppPathProvider::instance().getProfileDirectory(QString::fromLatin1(AppPathProvider::kGuestUid));
    const QString path = dir + QStringLiteral("/quibbet.db");
    // Opening would create an empty database; a missing file simply holds no cards.
    if (!QFileInfo::exists(path)) co_return 0;
    // A connection of its own on the database worker: the guest database may be the open one.
    const int count = co_await DatabaseService::runOnFile(path, [](SqliteDatabase& db) -> int {
        const QVariant count = db.scalar(QStringLiteral("SELECT COUNT(*) AS count FROM cards WHERE deleted_at IS NULL"));
        return count.isValid() ? count.toInt() : 0;
    });
    co_return count;
}

namespace {

// The guest profile's cards, logs, group names and media, read through a connection of its
// own: the open profile and the shared services stay as they are.
PackageSource guestSource(const QString& databasePath, const QString& mediaDirectory) {
    auto groups = std::make_shared<QStringList>();
    PackageSource source;
    source.cards = [databasePath, groups](std::optional<QStringList>) -> QCoro::Task<QList<FlashCard>> {
        auto [cards, names] = co_await DatabaseService::runOnFile(databasePath, [](SqliteDatabase& db) {
            db.exec(QStringLiteral("PRAGMA query_only = ON"));
            QHash<QString, QString> byId;
            QStringList live;
            db.forEach(QStringLiteral("SELECT id, name, deleted_at FROM groups ORDER BY rowid"), {},
                       [&](const SqliteStatement& row) {
                           byId.insert(row.text(0), row.text(1));
                           if (row.isNull(2)) live << row.text(1);
                       });
            return std::make_pair(DatabaseService::readCards(db, QStringLiteral("deleted_at IS NULL ORDER BY rowid"), {}, byId),
                                  live);
        });
        *groups = names;
        co_return cards;
    };
    source.groups = [groups] { return *groups; };
    source.writeCardsCsv = [databasePath](QList<FlashCard> cards) {
        CsvExportOptions options;
        options.databasePath = databasePath;
        return TextService::exportToCSV(std::move(cards), options);
    };
    source.writeLogsCsv = [databasePath](std::optional<QSet<QString>> ids) {
        return TextService::exportcardsrecordToCSV(std::move(ids), databasePath);
    };
    source.mediaDirectory = [mediaDirectory]() -> QCoro::Task<std::optional<QString>> { co_return mediaDirectory; };
    // Another profile's file: not ours to rewrite.
    source.vacuum = []() -> QCoro::Task<void> { co_return; };
    return source;
}

bool inside(const QString& path, const QString& directory) {
    const QString dir = QDir::cleanPath(QFileInfo(directory).canonicalFilePath());
    const QFileInfo target(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    // The parent resolved, links included: the file itself does not exist yet.
    const QString parent = QFileInfo(target.absolutePath()).canonicalFilePath();
    const QString resolved = parent.isEmpty() ? target.absoluteFilePath() : parent + QLatin1Char('/') + target.fileName();
    return !dir.isEmpty() && (resolved == dir || resolved.startsWith(dir + QLatin1Char('/')));
}

}  // namespace

QCoro::Task<std::optional<QString>> GuestBackupService::backupGuestPackage(QString savePath) {
    try {
        const QString dir =
            co_await AppPathProvider::instance().getProfileDirectory(QString::fromLatin1(AppPathProvider::kGuestUid));
        // The package would go with the guest directory when that is deleted next.
        if (inside(savePath, dir)) {
            qWarning("[GuestBackupService] backupGuestPackage: refused a path inside the guest profile");
            co_return std::nullopt;
        }
        if (co_await countGuestCards() == 0) {
            qDebug("[GuestBackupService] backupGuestPackage: no guest cards");
            co_return std::nullopt;
        }
        PackageExportOptions options;
        options.includeMedia = true;
        options.savePath = savePath;
        co_return co_await PackageService::exportPackage(
            true, options, guestSource(dir + QStringLiteral("/quibbet.db"), dir + QStringLiteral("/media")));
    } catch (const std::exception& e) {
        qWarning("[GuestBackupService] guest package backup failed: %s", qUtf8Printable(errorText(e)));
    }
    co_return std::nullopt;
}

QCoro::Task<bool> GuestBackupService::deleteGuestDirectory() {
    const QString guest = QString::fromLatin1(AppPathProvider::kGuestUid);
    // Never from under the open profile: its database and media would go mid-use.
    if (DatabaseService::currentUid() == guest) co_return false;
    const QString dir = co_await AppPathProvider::instance().getRootDirectory() + QLatin1Char('/') + guest;
    if (!QFileInfo(dir).exists()) co_return true;
    const bool removed = co_await offMainThread([dir] {
        // Moved aside in one step first: a deletion that fails leaves the guest profile whole,
        // never half gone.
        const QFileInfo info(dir);
        const QString aside = info.path() + QStringLiteral("/.") + info.fileName() +
                              QStringLiteral(".deleting-") +
                              QString::number(QDateTime::currentMSecsSinceEpoch());
        if (!QDir().rename(dir, aside)) {
            qWarning("[GuestBackupService] deleteGuestDirectory: could not move %s aside",
                     qUtf8Printable(dir));
            return false;
        }
        if (!QDir(aside).removeRecursively()) {
            qWarning("[GuestBackupService] deleteGuestDirectory: %s was left behind", qUtf8Printable(aside));
        }
        return true;
    });
    co_return removed;
}
