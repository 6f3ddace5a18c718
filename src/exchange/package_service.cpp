/*
 * Packs the cards, review logs and media of a profile into one ZIP archive, brings such an archive
 * back in, and clears away what killed runs left on disk. Export runs the CSV writers beside a
 * VACUUM, plans the media on a worker and hands the entries to package_archive::write. Import
 * unpacks into a temporary directory and stores the cards first, because the logs and media taken
 * afterwards are chosen by the cards then stored. Caches are read on the calling thread and passed
 * to workers. Cleaning up relies on the same file names, notes and process ids that export and
 * import write.
 */
#include "exchange/package_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cerrno>
#include <memory>

#include "exchange/import_export_service.h"
#include "exchange/package_archive.h"
#include "exchange/text_service_files.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/media_service.h"
#include "utils/clock.h"
#include "utils/off_main_thread.h"
#include "utils/screen_awake.h"

namespace {

using Progress = std::function<void(qsizetype, qsizetype)>;

// Sends progress on the scale of 100 that export and import share: `done` is a position on that
// scale, not a count of items. Without a callback nothing happens.
void report(const Progress& onProgress, qsizetype done) {
    if (onProgress) onProgress(done, 100);
}

// Data rows of a CSV file written by our own writers (one line per row after the header).
qint64 dataLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Could not read ") + path);
    qint64 lines = 0;
    // True while the last byte read is not a newline, which means a final row without its line end
    // that the newline count misses.
    bool pending = false;
    QByteArray buffer(package_archive::kBufferBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(buffer.data(), buffer.size());
        if (got < 0) throw FileSystemError(QStringLiteral("Could not read ") + path);
        if (got == 0) break;
        lines += std::count(buffer.constData(), buffer.constData() + got, '\n');
        pending = buffer[got - 1] != '\n';
    }
    if (pending) ++lines;
    // Takes off the header. A header and 3 rows have 4 newlines, giving 3; without the final
    // newline there are 3, `pending` makes it 4, and the result is again 3. An empty file would
    // give -1, so the result stops at 0.
    return std::max<qint64>(0, lines - 1);
}

// Builds the destination used when the caller gave no savePath, and creates its folder. Groups `A`
// and `B` are joined to `A_B` and then sanitized, no groups give `all`, and the local time to the
// second follows.
QCoro::Task<QString> defaultExportPath(std::optional<QStringList> groupIds) {
    const QString dir = co_await text_files::configDirPath(QStringLiteral("exports"));
    if (!QDir().mkpath(dir)) throw FileSystemError(QStringLiteral("Could not create ") + dir);
    const QString groups = groupIds && !groupIds->isEmpty()
                               ? TextService::sanitizeFileName(groupIds->join(QLatin1Char('_')))
                               : QStringLiteral("all");
    const QString stamp = QDateTime::fromMSecsSinceEpoch(Clock::nowMs()).toString(QStringLiteral("yyyyMMdd_HHmmss"));
    co_return dir + QStringLiteral("/quibbet_group_") + groups + QLatin1Char('_') + stamp + QStringLiteral(".zip");
}

// Expects a name already in lower case, since the extensions are compared by case: `cat.png` gives
// `cat`, while `cat.gif` stays whole. planMedia uses it to match files against references that
// carry no extension.
QString withoutPictureExtension(const QString& lowerName) {
    for (const char* ext : {".jpg", ".jpeg", ".png", ".webp"}) {
        if (lowerName.endsWith(QLatin1String(ext))) return lowerName.chopped(qsizetype(qstrlen(ext)));
    }
    return lowerName;
}

// `entries` and `progressAfter` run in parallel, one value per entry, so a worker can build the
// plan and exportPackage can report the values later. `bytes` is summed separately from the
// directory listing, not from `entries`.
struct MediaPlan {
    QList<package_archive::WriteEntry> entries;
    QList<qsizetype> progressAfter;  // the progress value after each entry's reference
    qint64 bytes = 0;
};

// The media entries of an export: one per distinct file a reference names (a second
// reference to the same file, in any case, would make a duplicate entry the reader refuses).
MediaPlan planMedia(const QStringList& refs, const QString& mediaDir) {
    MediaPlan plan;
    // `names` takes each file name referred to, found on disk or not; `added` takes just those
    // that became an entry. Both hold lower case, so `Cat.png` and `cat.png` count as one.
    QSet<QString> names;
    QSet<QString> added;
    qsizetype handled = 0;
    for (const QString& ref : refs) {
        const std::optional<QString> name = MediaService::fileNameFromRef(ref);
        if (!name) continue;
        names.insert(name->toLower());
        ++handled;
        const std::optional<QString> path = MediaService::mediaFilePath(mediaDir, *name);
        const QFileInfo info(path.value_or(QString()));
        if (path && info.isFile() && !added.contains(name->toLower())) {
            added.insert(name->toLower());
            plan.entries.append({package_archive::kMediaFolder + info.fileName(), *path, {}});
            // Places the entry between 50 and 80: with 4 references the first gives 50 + 30 / 4 =
            // 57 and the fourth 80. A reference that yields no file name does not raise `handled`,
            // so the last value may stay below 80.
            plan.progressAfter.append(50 + (handled * 30) / refs.size());
        }
    }
    // The size for the meta file comes from one listing of the directory. A file counts when its
    // name, or its name without a picture extension, is referred to, so a reference to `cat`
    // counts `cat.png`. Symbolic links are left out.
    const QFileInfoList files = QDir(mediaDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo& file : files) {
        const QString lower = file.fileName().toLower();
        if (names.contains(lower) || names.contains(withoutPictureExtension(lower))) plan.bytes += file.size();
    }
    return plan;
}

// Passes the conflict question on to `inner` and sets `*refused` when the answer is empty, which
// lets importFiles tell an import that was called off from one that merely stored nothing. The
// parameters are taken by value because the coroutine may resume after the lambda that called it
// has returned.
QCoro::Task<std::optional<ImportConflictResult>> askNoting(OnConflictCheck inner, std::shared_ptr<bool> refused,
                                                           qsizetype count, AppLocalizations l10n) {
    std::optional<ImportConflictResult> answer = co_await inner(count, std::move(l10n));
    if (!answer) *refused = true;
    co_return answer;
}

// The group ids of the named groups, compared as the cards import compares names (trimmed,
// any case) so that logs and media follow the rows that were taken; a name that is no group's
// is taken as a group id. Nothing for no names: every group.
std::optional<QSet<QString>> groupIdsOf(const std::optional<QStringList>& groups) {
    if (!groups || groups->isEmpty()) return std::nullopt;
    QSet<QString> groupIds;
    for (const QString& wanted : std::as_const(*groups)) {
        const QString key = TextService::trimText(wanted).toLower();
        // Several groups can share one key, as names differing only in case or outer spaces do,
        // and all of them are taken: a wanted ` BIO` selects both `Bio` and `bio`.
        QStringList names;
        for (const QString& name : DatabaseService::getGroups()) {
            if (TextService::trimText(name).toLower() == key) names << name;
        }
        if (names.isEmpty()) names << wanted;
        for (const QString& name : std::as_const(names)) {
            // A name the map does not hold stands for itself; this is how a group id given in
            // place of a name gets through.
            groupIds.insert(DatabaseService::groupNameToUuid().value(name, name));
        }
    }
    return groupIds;
}

// The ids of the live cards of the groups (all live cards without groups), gathered on a
// worker from a shared copy of the cache.
QCoro::Task<QSet<QString>> liveCardIds(std::optional<QStringList> groups) {
    // Both captures are evaluated here, before the worker starts, so the worker reads its own
    // `cards` and `groupIds` and makes no call to DatabaseService.
    co_return co_await offMainThread([cards = DatabaseService::cardsCache(), groupIds = groupIdsOf(groups)] {
        QSet<QString> ids;
        for (const FlashCard& card : cards) {
            if (!card.deletedAt() && (!groupIds || groupIds->contains(card.groupId()))) ids.insert(card.id());
        }
        return ids;
    });
}

// The media step: the media the imported cards use are added to the profile, straight from
// the archive when `archive` is given, else from the files unpacked already. Failures are
// told in the outcome.
QCoro::Task<package_archive::MediaOutcome> storeMedia(QString archive, QStringList unpacked,
                                                      std::optional<QStringList> groups) {
    package_archive::MediaOutcome outcome;
    std::optional<QString> failure;
    try {
        co_await MediaService::instance().init(GlobalConfigService::instance().currentUid());
        const std::optional<QString> mediaDir = co_await MediaService::instance().getMediaDirectory();
        // Without a media directory the outcome stays empty, which importFiles reads as nothing
        // added and no failure.
        if (!mediaDir) co_return outcome;
        // Taken from the stored cards, so this step has to follow the card import; run earlier, it
        // would count the media of new cards as unused.
        QSet<QString> names = co_await PackageService::usedMediaNames(std::move(groups));
        if (!archive.isEmpty()) {
            co_return co_await offMainThread([archive, dir = *mediaDir, names = std::move(names)] {
                return package_archive::addMedia(archive, dir, names);
            });
        }
        outcome =
            co_await offMainThread([files = std::move(unpacked), dir = *mediaDir, names = std::move(names)] {
                package_archive::MediaOutcome out;
                QStringList used;
                qint64 bytes = 0;
                for (const QString& file : files) {
                    const QString name = QFileInfo(file).fileName();
                    // Three cases: a file no card uses is counted as unused, one whose name is
                    // free is kept for adding, and one whose name is already taken enters no
                    // count, so it is not reported as missing later.
                    if (!package_archive::usedBy(names, name)) {
                        ++out.unused;
                    } else if (package_archive::freeMediaPath(dir, name)) {
                        used << file;
                        bytes += QFileInfo(file).size();
                    }
                }
                out.wanted = used.size();
                if (used.isEmpty()) return out;
                // Caught inside the worker so that `wanted` and `unused` reach the caller together
                // with the failure. The outer catch has no counts to give, and importFiles needs
                // `wanted` to say how many files were not stored.
                try {
                    if (!QDir().mkpath(dir)) throw FileSystemError(QStringLiteral("Could not create ") + dir);
                    // Files on the same disk are linked in and take no more room.
                    struct stat from {};
                    // The first file stands for the rest, which are taken to lie on the same file
                    // system. If either stat call fails, `sameDisk` is false and the free space is
                    // checked.
                    struct stat to {};
                    const bool sameDisk =
                        ::stat(QFile::encodeName(QFileInfo(used.first()).absolutePath()).constData(),
                               &from) == 0 &&
                        ::stat(QFile::encodeName(dir).constData(), &to) == 0 && from.st_dev == to.st_dev;
                    const qint64 free = package_archive::freeBytes(dir);
                    // freeBytes gives -1 when the space is unknown; the copy is then tried rather
                    // than refused.
                    if (!sameDisk && free >= 0 && bytes > free) {
                        throw FileSystemError(
                            QStringLiteral(
                                "There is not enough free space for the media files (%1 needed, %2 free)")
                                .arg(ImportExportService::formatBytes(bytes),
                                     ImportExportService::formatBytes(free)));
                    }
                    out.added = PackageService::copyMediaFiles(used, dir);
                } catch (const std::exception& e) {
                    out.failure = errorText(e);
                }
                return out;
            });
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) outcome.failure = *failure;
    co_return outcome;
}

// The import of the files of a package unpacked already; its media are read from `archive`
// when given (they were only checked while unpacking), else from `extracted`.
QCoro::Task<PackageImportSummary> importFiles(package_archive::Extracted extracted, bool includeLogs,
                                              bool includeMedia, PackageImportOptions options,
                                              QString archive) {
    // An empty path means the package has no cards CSV. This is checked before anything is stored,
    // so the profile is left as it was.
    if (extracted.cardsCsv.isEmpty()) {
        qDebug("[PackageService] importPackage: no CSV file found");
        throw PackageError(QStringLiteral("The package holds no cards file (quibbet.csv or cards.csv) at its top level"));
    }

    // Shared with askNoting, whose coroutine keeps its own pointer to the flag; it is read once
    // the card import has returned.
    auto refused = std::make_shared<bool>(false);
    ImportOptions cardOptions;
    if (options.onConflictCheck) {
        cardOptions.onConflictCheck = [inner = options.onConflictCheck, refused](qsizetype count, AppLocalizations l10n) {
            return askNoting(inner, refused, count, std::move(l10n));
        };
    }
    if (options.onProgress) {
        cardOptions.onProgress = [onProgress = options.onProgress](qsizetype done, qsizetype total) {
            // Maps the card import's own count onto 40 to 70: 50 of 200 rows give 40 + 1500 / 200
            // = 47. A total of 0 gives 40 instead of a division by zero, and the clamp holds a
            // count beyond the total at 70.
            const qsizetype value = total > 0 ? std::clamp<qsizetype>(40 + (done * 30) / total, 40, 70) : 40;
            onProgress(value, 100);
        };
    }
    cardOptions.selectedGroups = options.selectedGroups;
    cardOptions.conflictLocalizations = options.conflictLocalizations;
    PackageImportSummary summary;
    // Assigns only the base part of the summary; the log and media fields keep their initial
    // values until the steps below fill them.
    static_cast<ImportSummary&>(summary) =
        co_await TextService::importFromPath(extracted.cardsCsv, std::move(cardOptions));
    DatabaseService::cardsNotifier().raise();
    DatabaseService::logsNotifier().raise();
    DatabaseService::groupsNotifier().raise();
    report(options.onProgress, 75);
    // The conflict question got no answer, so the sync reset, the logs and the media are skipped.
    // The notifiers above have been raised in this case too.
    if (*refused) co_return summary;
    // Before the logs: the ones imported are stored unsynced already, and the log table's
    // indexes are built again after their import, in jobs this would wait behind.
    co_await DatabaseService::resetAllSyncStatus();
    co_await DatabaseService::resetLogsSyncStatus();
    co_await DatabaseService::resetGroupsSyncStatus();

    if (includeLogs && !extracted.logsCsv.isEmpty()) {
        std::optional<QString> failure;
        try {
            // Gathered after the card import, so that the ids of cards just stored are among them.
            // When the chosen groups have no live card, the log file is not read at all.
            QSet<QString> ids = co_await liveCardIds(options.selectedGroups);
            if (!ids.isEmpty()) {
                auto refusedLogs = std::make_shared<qsizetype>(0);
                summary.logsImported += co_await TextService::importCardsrecordFromFile(
                    extracted.logsCsv, std::move(ids), refusedLogs);
                summary.logsRefused = *refusedLogs;
            }
            DatabaseService::logsNotifier().raise();
        } catch (const std::exception& e) {
            // A strict caller gets the exception itself, although the cards are stored by then and
            // are not taken back here. Otherwise the failure goes into the summary and the media
            // step still runs.
            if (options.strict) throw;
            failure = errorText(e);
        }
        if (failure) {
            qWarning("[PackageService] import cardsrecord failed: %s", qUtf8Printable(*failure));
            summary.logsFailure = *failure;
        }
    }

    report(options.onProgress, 85);

    if (includeMedia) {
        summary.mediaNamesTooLong = extracted.mediaNamesTooLong;
        const package_archive::MediaOutcome media =
            co_await storeMedia(archive, extracted.media, options.selectedGroups);
        summary.mediaAdded = media.added;
        summary.mediaUnused = media.unused;
        // Both numbers can count the same archive entries, once while unpacking and once in
        // addMedia. The larger is taken, since a sum would report such an entry twice.
        summary.mediaNamesTooLong = std::max(summary.mediaNamesTooLong, media.namesTooLong);
        if (!media.failure.isEmpty()) {
            qWarning("[PackageService] _copyImagesAsync failed: %s", qUtf8Printable(media.failure));
            if (options.strict) throw FileSystemError(media.failure);
            summary.mediaFailure = media.failure;
            // With 10 files wanted and 7 added, 3 are reported as not stored; problems() adds the
            // two numbers again to get its total of 10.
            summary.mediaNotStored = std::max<qint64>(0, media.wanted - media.added);
        }
        if (summary.mediaNamesTooLong > 0) {
            qWarning("[PackageService] %lld media entries skipped: names too long",
                     qlonglong(summary.mediaNamesTooLong));
        }
    }
    report(options.onProgress, 100);
    co_return summary;
}

// The import of a package unpacked into `directory`, which the caller removes. The media are
// only checked here, and added from the archive once the cards that use them are stored.
QCoro::Task<PackageImportSummary> importUnpacked(QString path, QString directory, bool includeLogs,
                                                 bool includeMedia, PackageImportOptions options) {
    report(options.onProgress, 10);
    // With `writeMedia` off, a damaged media entry stops the import before a card is stored, while
    // no disk space goes to files that no card may turn out to use.
    const package_archive::ExtractRequest request{
        .logs = includeLogs, .media = includeMedia, .writeMedia = false};
    package_archive::Extracted extracted = co_await offMainThread(
        [path, directory, request] { return package_archive::extract(path, directory, request); });
    report(options.onProgress, 20);
    // Handing on `path` makes storeMedia read the media from the archive itself, so that file has
    // to stay in place until the import ends.
    co_return co_await importFiles(std::move(extracted), includeLogs, includeMedia, std::move(options), path);
}

}  // namespace

// Binds the data an export needs to the open profile. The functions ask the services when they are
// called, not when the source is built, and exportPackage reaches cards, logs, groups and media
// through them, so another source can stand in for the profile.
PackageSource PackageSource::openProfile() {
    PackageSource source;
    source.cards = [](std::optional<QStringList> names) -> QCoro::Task<QList<FlashCard>> {
        if (!names) return DatabaseService::getAllCards();
        // The names go in as a parameter of the inner coroutine, not as a capture: a parameter is
        // kept in the coroutine's frame, while captures would go with the temporary lambda at the
        // end of the statement.
        return [](QStringList names) -> QCoro::Task<QList<FlashCard>> {
            QList<FlashCard> cards;
            for (const QString& name : names) cards += DatabaseService::getCardsByGroup(name);
            co_return cards;
        }(*names);
    };
    source.groups = [] { return DatabaseService::getGroups(); };
    source.writeCardsCsv = [](QList<FlashCard> cards) { return TextService::exportToCSV(std::move(cards)); };
    source.writeLogsCsv = [](std::optional<QSet<QString>> ids) -> QCoro::Task<std::optional<QString>> {
        // Through a connection of its own: the export's VACUUM holds the profile's thread.
        const QString path = co_await DatabaseService::run([](SqliteDatabase& db) { return db.path(); });
        co_return co_await TextService::exportcardsrecordToCSV(std::move(ids), path);
    };
    source.mediaDirectory = [] { return MediaService::instance().getMediaDirectory(); };
    source.vacuum = [] { return DatabaseService::vacuum(); };
    return source;
}

// Turns the archive writer's 0 to 1 into progress values from `from` up to just below `to`, and
// moves each call from the worker to the application's thread. `closed` is a plain bool read on
// that thread, so it must be set there as well. Without a callback the result is an empty
// function.
std::function<void(double)> PackageService::relayCloseProgress(const std::function<void(qsizetype, qsizetype)>& onProgress,
                                                               qsizetype from, qsizetype to,
                                                               std::shared_ptr<const bool> closed) {
    if (!onProgress) return {};
    auto last = std::make_shared<std::atomic<qsizetype>>(-1);
    return [onProgress, from, to, last, closed = std::move(closed)](double fraction) {
        // From 80 to 100, a fraction of 0.5 gives 90 and 1.0 gives 99, not 100: the value `to` is
        // left for the caller to report once the archive is complete.
        const qsizetype value = std::min(to - 1, from + qsizetype(fraction * double(to - from)));
        // Steps that round to the value sent last are dropped, so a writer reporting thousands of
        // small steps puts at most a few events into the queue. The start value of -1 lets the
        // first one through.
        if (last->exchange(value) == value) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [onProgress, value, closed] {
                // Tested when the event is delivered, not when it is queued, because the export
                // may have ended in between.
                if (!*closed) onProgress(value, 100);
            },
            Qt::QueuedConnection);
    };
}

// Collects the references in the order of their first appearance, the front of a card before its
// back. Duplicates are dropped by exact text, so two spellings of one file both stay; planMedia
// merges those by file name. The number of references becomes the media count in the meta file.
QStringList PackageService::mediaReferences(const QList<FlashCard>& cards) {
    QStringList refs;
    QSet<QString> seen;
    for (const FlashCard& card : cards) {
        for (const QString& side : {card.front(), card.back()}) {
            for (const QString& ref : MediaService::extractMediaReferences(side)) {
                if (!seen.contains(ref)) {
                    seen.insert(ref);
                    refs.append(ref);
                }
            }
        }
    }
    return refs;
}

// Adds each file whose name is still free and returns how many were added; names already taken are
// passed over without an error. It throws at the first file that cannot be read or stored, and
// files added before that stay.
qsizetype PackageService::copyMediaFiles(const QStringList& files, const QString& mediaDirectory) {
    qsizetype added = 0;
    QByteArray buffer(package_archive::kBufferBytes, Qt::Uninitialized);
    for (const QString& file : files) {
        // Any entry of that name counts, a dangling link too: nothing is replaced or followed.
        const std::optional<QString> target = package_archive::freeMediaPath(mediaDirectory, QFileInfo(file).fileName());
        if (!target) continue;
        // On the same file system the file itself is linked in, with the mode a copy gets:
        // nothing is copied, and removing the unpacked directory frees nothing. link() never
        // replaces an entry that appeared meanwhile.
        const QByteArray source = QFile::encodeName(file);
        if (::chmod(source.constData(), S_IRUSR | S_IWUSR) == 0 &&
            ::link(source.constData(), QFile::encodeName(*target).constData()) == 0) {
            ++added;
            continue;
        }
        // errno comes from whichever of the two calls above failed, so no other call may come
        // between. EEXIST means the name was taken in the meantime and the file is skipped; other
        // errors, such as EXDEV for a link across file systems, lead to the copy below.
        if (errno == EEXIST) continue;
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Could not read ") + file);
        // Created inside the media directory because link() works only within one file system. The
        // copy grows under this temporary name, so a read or write that fails halfway leaves
        // nothing under the target name.
        QTemporaryFile part(mediaDirectory + QStringLiteral("/.incoming-XXXXXX"));
        if (!part.open()) throw FileSystemError(QStringLiteral("Could not write into ") + mediaDirectory);
        for (;;) {
            const qint64 got = in.read(buffer.data(), buffer.size());
            if (got < 0) throw FileSystemError(QStringLiteral("Could not read ") + file);
            if (got == 0) break;
            if (part.write(buffer.constData(), got) != got) throw FileSystemError(QStringLiteral("Could not write ") + *target);
        }
        // Buffered bytes must reach the file before it gets its final name; otherwise a full disk
        // could show up only after a cut-off file had been added.
        if (!part.flush()) throw FileSystemError(QStringLiteral("Could not write ") + *target);
        // link() never replaces an entry that appeared meanwhile; the temporary name goes
        // with `part`.
        if (::link(QFile::encodeName(part.fileName()).constData(), QFile::encodeName(*target).constData()) == 0) {
            ++added;
        } else if (errno != EEXIST) {
            throw FileSystemError(QStringLiteral("Could not store ") + *target);
        }
    }
    return added;
}

QCoro::Task<std::optional<QString>> PackageService::exportPackage(bool includeLogs, PackageExportOptions options,
                                                                  PackageSource source) {
    qDebug("[PackageService] exportPackage: starting");
    ScreenAwake awake(QStringLiteral("Exporting cards"));
    report(options.onProgress, 0);
    // Declared ahead of the guard that refers to it: locals are destroyed in reverse order, so the
    // list is still there when the guard runs.
    QStringList intermediates;
    // Only when the export is dropped unfinished; else they go on a worker below.
    auto removeIntermediates = qScopeGuard([&intermediates] {
        for (const QString& path : std::as_const(intermediates)) QFile::remove(path);
    });
    std::optional<QString> exported;
    try {
        // An empty list of groups means the same as no list: all cards are exported.
        const bool chosen = options.groupIds && !options.groupIds->isEmpty();
        const QList<FlashCard> cards = co_await source.cards(chosen ? options.groupIds : std::nullopt);
        qDebug("[PackageService] exportPackage: cards.length=%lld", qlonglong(cards.size()));
        if (cards.isEmpty()) {
            qDebug("[PackageService] exportPackage: no cards, returning null");
            co_return std::nullopt;
        }
        // The writers' first reads go to the database thread ahead of the VACUUM; the logs are
        // then read through a connection of their own while it runs, and the cards formatted
        // and the media gathered on workers meanwhile. Every task is awaited whatever
        // happens, so nothing is left running.
        QList<package_archive::WriteEntry> entries;
        std::optional<QCoro::Task<std::optional<QString>>> logsWriting;
        if (includeLogs) {
            QSet<QString> ids = co_await offMainThread([cards] {
                QSet<QString> out;
                out.reserve(cards.size());
                for (const FlashCard& card : cards) out.insert(card.id());
                return out;
            });
            logsWriting.emplace(source.writeLogsCsv(std::move(ids)));
        }
        QCoro::Task<std::optional<QString>> cardsWriting = source.writeCardsCsv(cards);
        QCoro::Task<void> vacuuming = source.vacuum();

        qint64 mediaCount = 0;
        std::optional<MediaPlan> mediaPlan;
        // Kept instead of thrown, because leaving here would abandon the CSV writers and the
        // VACUUM while they run. It is thrown again further down, when all of them have been
        // awaited.
        std::exception_ptr mediaFailure;
        if (options.includeMedia) {
            try {
                const QStringList refs = co_await offMainThread([cards] { return mediaReferences(cards); });
                mediaCount = refs.size();
                const std::optional<QString> mediaDir = refs.isEmpty() ? std::nullopt : co_await source.mediaDirectory();
                if (mediaDir) mediaPlan = co_await offMainThread([refs, dir = *mediaDir] { return planMedia(refs, dir); });
            } catch (...) {
                mediaFailure = std::current_exception();
            }
        }

        std::optional<QString> vacuumFailure;
        // A failed VACUUM does not stop the export; it is logged and the package is written all
        // the same.
        try {
            co_await std::move(vacuuming);
        } catch (const std::exception& e) {
            vacuumFailure = errorText(e);
        }
        if (vacuumFailure) qWarning("[PackageService] VACUUM failed: %s", qUtf8Printable(*vacuumFailure));
        report(options.onProgress, 10);

        std::optional<QString> cardsCsv;
        std::exception_ptr writeFailure;
        try {
            cardsCsv = co_await std::move(cardsWriting);
        } catch (...) {
            writeFailure = std::current_exception();
        }
        std::optional<QString> logsCsv;
        if (logsWriting) {
            try {
                logsCsv = co_await std::move(*logsWriting);
            } catch (...) {
                // The first failure is the one passed on; an error of the log writer is dropped
                // when the cards writer has failed already.
                if (!writeFailure) writeFailure = std::current_exception();
            }
        }
        // Noted before the failure is thrown again: when one writer fails, the finished file of
        // the other is still removed at the end.
        if (cardsCsv) intermediates << *cardsCsv;
        if (logsCsv) intermediates << *logsCsv;
        if (writeFailure) std::rethrow_exception(writeFailure);
        if (cardsCsv) entries.append({package_archive::kCardsCsv, *cardsCsv, {}});
        qint64 logCount = 0;
        if (logsCsv) {
            entries.append({package_archive::kLogsCsv, *logsCsv, {}});
            logCount = co_await offMainThread([path = *logsCsv] { return dataLines(path); });
        }
        report(options.onProgress, 30);

        const QString destination = options.savePath ? *options.savePath : co_await defaultExportPath(options.groupIds);
        // By now both CSV paths are in `intermediates`, so a media failure thrown here leaves no
        // file behind.
        if (mediaFailure) std::rethrow_exception(mediaFailure);
        qint64 mediaBytes = 0;
        if (mediaPlan) {
            mediaBytes = mediaPlan->bytes;
            entries += mediaPlan->entries;
            // The plan was ready before the CSV files were, but its values of 50 and more are sent
            // only here, after the 10 and the 30, so that the progress does not run backwards.
            for (const qsizetype value : std::as_const(mediaPlan->progressAfter)) report(options.onProgress, value);
        }
        report(options.onProgress, 80);

        DataPackageReport meta;
        meta.packageType = DataPackageType::zip;
        meta.groups = source.groups();
        meta.cards = cards.size();
        meta.mediaBytes = mediaBytes;
        meta.mediaCount = mediaCount;
        meta.logCount = logCount;
        meta.author = QStringLiteral("quibbet");
        meta.description = options.description;
        meta.language = options.language;
        meta.source = options.source;
        // The one entry made from bytes in memory; its source path stays empty. It comes last,
        // after the cards, the logs and the media.
        entries.append({package_archive::kMetaFile, {}, ImportExportService::buildMeta(meta).toUtf8()});

        const QString root = co_await AppPathProvider::instance().getRootDirectory();
        auto closed = std::make_shared<bool>(false);
        {
            // Runs when the block ends, by success or by exception. Progress events still waiting
            // in the queue then do nothing, so a late 95 cannot follow the 100 or the call to
            // onFailure.
            const auto markClosed = qScopeGuard([closed] { *closed = true; });
            co_await offMainThread([destination, entries, root,
                                    onClose = relayCloseProgress(options.onProgress, 80, 100, closed)] {
                // The note is on disk before the archive is begun and goes when write returns or
                // throws. It stays behind only if the process dies in between or its removal
                // fails, and removeLeftovers then uses it to find the partial archive.
                const QString note = noteUnfinishedArchive(root, destination);
                const auto forget = qScopeGuard([&note] { QFile::remove(note); });
                package_archive::write(destination, entries, onClose);
                return true;
            });
        }
        report(options.onProgress, 100);
        qDebug("[PackageService] exportPackage: success, exportPath=%s", qUtf8Printable(destination));
        exported = destination;
    } catch (const std::exception& e) {
        // A failure reaches the caller as an empty result plus onFailure, not as an exception. An
        // empty result without that call means there were no cards to export.
        QString why = errorText(e);
        qWarning("[PackageService] exportPackage: error=%s", qUtf8Printable(why));
        // The CSV writers name the file; a full disk is said as such wherever it happened.
        QStringList places{AppPathProvider::instance().rootDirectory()};
        if (options.savePath) places << QFileInfo(*options.savePath).absolutePath();
        // The intermediate CSVs and the archive may lie on different disks, so both places are
        // looked at, the profile's root first. The first one that is full replaces the error text.
        for (const QString& place : std::as_const(places)) {
            if (auto full = package_archive::fullDiskText(place)) {
                why = *full;
                break;
            }
        }
        if (options.onFailure) options.onFailure(why);
    }
    // co_await is not allowed inside a catch block, so the removal on a worker stands after it and
    // serves success and failure alike. The guard is dismissed first because the list it refers to
    // is moved away on the next line.
    removeIntermediates.dismiss();
    co_await discard(std::move(intermediates));
    co_return exported;
}

// The empty archive path makes storeMedia take the media from `files.media`. The files are not
// removed here; media may be hard-linked into the profile, so the caller may delete the unpacked
// files but must not change their content.
QCoro::Task<PackageImportSummary> PackageService::importExtracted(package_archive::Extracted files,
                                                                  bool includeLogs, bool includeMedia,
                                                                  PackageImportOptions options) {
    co_return co_await importFiles(std::move(files), includeLogs, includeMedia, std::move(options),
                                   QString());
}

// Gives the file names, in lower case, that the live cards of the groups refer to, or those of all
// live cards when no groups are named. The cache and the group ids are read before the worker
// starts, as in liveCardIds.
QCoro::Task<QSet<QString>> PackageService::usedMediaNames(std::optional<QStringList> groups) {
    co_return co_await offMainThread([cards = DatabaseService::cardsCache(), groupIds = groupIdsOf(groups)] {
        QSet<QString> names;
        for (const FlashCard& card : cards) {
            if (card.deletedAt() || (groupIds && !groupIds->contains(card.groupId()))) continue;
            for (const QString& side : {card.front(), card.back()}) {
                // A cheap test that spares most plain text cards the extraction of references. It
                // relies on a media reference containing `media` in lower case.
                if (!side.contains(QLatin1String("media"))) continue;
                for (const QString& ref : MediaService::extractMediaReferences(side)) {
                    if (const auto name = MediaService::fileNameFromRef(ref)) names.insert(name->toLower());
                }
            }
        }
        return names;
    });
}

// One line for each kind of trouble, and an empty list when the import had none. The texts are
// made from the counters and failures that importFiles put into the summary.
QStringList PackageImportSummary::problems() const {
    QStringList lines;
    if (!logsFailure.isEmpty()) lines << QStringLiteral("The review logs were not stored: ") + logsFailure;
    // The total is put together from both counts: 3 not stored and 7 added read as 3 of 10. The
    // failure text is filled in last, because a `%2` inside it, from a file name for instance,
    // would otherwise be taken for a placeholder.
    if (!mediaFailure.isEmpty()) {
        lines << QStringLiteral("%1 of %2 media files were not stored: %3")
                     .arg(mediaNotStored)
                     .arg(mediaNotStored + mediaAdded)
                     .arg(mediaFailure);
    }
    if (logsRefused > 0) {
        lines << QStringLiteral(
                     "%1 review logs were skipped: their values are out of range (a negative interval or "
                     "duration, a state outside 0 to 3)")
                     .arg(logsRefused);
    }
    if (mediaNamesTooLong > 0) {
        lines << QStringLiteral(
                     "%1 media files were skipped: their names are longer than a file system allows")
                     .arg(mediaNamesTooLong);
    }
    return lines;
}

namespace {

// These two names tie the writers to removeLeftovers: a change applied to one side only would
// leave old folders and partial archives lying about unnoticed.
const QString kUnfinishedFolder = QStringLiteral("unfinished");
const QString kUnpackingPrefix = QStringLiteral("qbs_import_");

}  // namespace

// The process id in the name lets removeLeftovers see whether the import that made the folder is
// still running. Process 4321 gets `qbs_import_4321_` followed by six characters that
// QTemporaryDir fills in; the cleaning code depends on exactly these two parts after the prefix.
QString PackageService::unpackingTemplate() {
    return QDir::tempPath() + QLatin1Char('/') + kUnpackingPrefix + QString::number(::getpid()) +
           QLatin1Char('_') + QStringLiteral("XXXXXX");
}

// Writes a small file holding the path of the archive about to be written and returns the note's
// own path, which the caller removes when the writing ends. If the note cannot be written in full
// it is deleted and an exception stops the export before the archive is begun.
QString PackageService::noteUnfinishedArchive(const QString& rootDirectory, const QString& destination) {
    const QString folder = rootDirectory + QLatin1Char('/') + kUnfinishedFolder;
    if (!QDir().mkpath(folder)) throw FileSystemError(QStringLiteral("Could not create ") + folder);
    QTemporaryFile note(folder + QStringLiteral("/archive-XXXXXX"));
    // The note has to outlive this object, and the process too if that is killed.
    note.setAutoRemove(false);
    // Stored as an absolute path, because a later run may start in another working directory and
    // removeLeftovers ignores relative paths.
    const QByteArray path = QFile::encodeName(QFileInfo(destination).absoluteFilePath());
    if (!note.open() || note.write(path) != path.size() || !note.flush()) {
        note.remove();
        throw FileSystemError(QStringLiteral("Could not write into ") + folder);
    }
    return note.fileName();
}

// Removes the remains of runs that were killed and returns how many items went. The CSVs, the
// exports folder and the notes carry no process id, so this must not run while an export is using
// the same root directory; only the unpacking folders are tested for a living owner.
qsizetype PackageService::removeLeftovers(const QString& rootDirectory) {
    qsizetype removed = 0;
    const auto removeFile = [&removed](const QString& path) {
        if (QFile::remove(path)) ++removed;
    };
    // The export's intermediate CSVs (and what QSaveFile left of them while writing).
    static const QRegularExpression intermediate(QStringLiteral(
        R"(^quibbet_(export|logs)_\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}\.csv(\.[A-Za-z0-9]{6})?$)"));
    const QDir root(rootDirectory);
    // The wildcard only narrows the listing; the expression above decides. A file named
    // `quibbet_notes.csv` passes the first and fails the second, so it stays.
    for (const QString& name :
         root.entryList({QStringLiteral("quibbet_*.csv*")}, QDir::Files | QDir::Hidden)) {
        if (intermediate.match(name).hasMatch()) removeFile(root.filePath(name));
    }
    // The data menu builds its exports there and empties it each time.
    QDir exports(root.filePath(QStringLiteral("exports")));
    if (exports.exists()) {
        // Counted before the removal, by entries at the top level: a subfolder adds 1 however many
        // files it holds.
        removed +=
            exports.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size();
        exports.removeRecursively();
    }
    // Archives being written when the program was killed: only files under the destination's
    // name followed by the program's own suffix.
    const QDir notes(root.filePath(kUnfinishedFolder));
    for (const QString& name : notes.entryList({QStringLiteral("archive-*")}, QDir::Files | QDir::Hidden)) {
        QFile note(notes.filePath(name));
        QByteArray destination;
        if (note.open(QIODevice::ReadOnly)) destination = note.read(8192);
        note.close();
        const QFileInfo target(QFile::decodeName(destination));
        if (!destination.isEmpty() && target.isAbsolute()) {
            // For the destination `a.zip` this matches `a.zip.quibbet-part` and the same name
            // followed by a dot and six letters or digits. The finished `a.zip` does not match and
            // stays.
            const QString partial = target.fileName() + package_archive::kPartialSuffix;
            const QRegularExpression own(QStringLiteral("^") + QRegularExpression::escape(partial) +
                                         QStringLiteral(R"((\.[A-Za-z0-9]{6})?$)"));
            const QDir beside(target.absolutePath());
            for (const QString& found :
                 beside.entryList({partial + QLatin1Char('*')}, QDir::Files | QDir::Hidden)) {
                if (own.match(found).hasMatch()) removeFile(beside.filePath(found));
            }
        }
        // The note goes whether or not a partial archive was found, and also when its content was
        // empty or not an absolute path, so it is not looked at again.
        QFile::remove(note.fileName());
    }
    // Unpacking folders of imports and restores whose process has ended.
    const QDir temp(QDir::tempPath());
    for (const QString& name : temp.entryList({kUnpackingPrefix + QLatin1Char('*')},
                                              QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        // `4321_aB3dE9` splits into the process id and the six random characters. Names of another
        // shape leave `number` false and are passed over. The id must be positive because kill()
        // takes 0 and negative values as process groups.
        const QStringList parts = name.mid(kUnpackingPrefix.size()).split(QLatin1Char('_'));
        bool number = false;
        const qint64 pid = parts.size() == 2 && parts[1].size() == 6 ? parts[0].toLongLong(&number) : 0;
        if (!number || pid <= 0 || pid == ::getpid()) continue;
        // Signal 0 sends nothing and merely tests for the process. Success means it runs, and
        // EPERM that it runs under another user; only ESRCH shows that it has ended.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to know
        const QString path = temp.filePath(name);
        struct stat info {};
        // lstat does not follow links, so a symbolic link bearing such a name is not taken for a
        // folder. Folders of other users in the shared temporary directory are left alone.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::getuid()) {
            continue;
        }
        if (QDir(path).removeRecursively()) ++removed;
    }
    if (removed > 0)
        qDebug("[PackageService] removed %lld leftovers of unfinished imports and exports",
               qlonglong(removed));
    return removed;
}

// Deletes files and whole directories on a worker, so that a large unpacked package does not hold
// up the calling thread. Failures are not reported, and a path that no longer exists changes
// nothing.
QCoro::Task<void> PackageService::discard(QStringList paths) {
    if (paths.isEmpty()) co_return;
    co_await offMainThread([paths = std::move(paths)] {
        for (const QString& path : paths) {
            if (QFileInfo(path).isDir()) {
                QDir(path).removeRecursively();
            } else {
                QFile::remove(path);
            }
        }
        return true;
    });
}

// Unpacks the package into a temporary directory, imports from there and removes the directory
// before returning or throwing. The returned summary can still hold failures of the log and media
// steps unless options.strict is set.
QCoro::Task<PackageImportSummary> PackageService::importPackage(QString path, bool includeLogs,
                                                                bool includeMedia,
                                                                PackageImportOptions options) {
    ScreenAwake awake(QStringLiteral("Importing cards"));
    report(options.onProgress, 0);
    // Removed with this frame if it is dropped unfinished; else on a worker below.
    std::unique_ptr<QTemporaryDir> temporary;
    std::optional<PackageImportSummary> summary;
    std::exception_ptr failure;
    try {
        // A missing path and a directory are both turned away here, before a temporary directory
        // is made.
        if (!QFileInfo(path).isFile())
            throw NotFoundError(QStringLiteral("The file %1 does not exist").arg(path));
        temporary = std::make_unique<QTemporaryDir>(unpackingTemplate());
        if (!temporary->isValid()) {
            throw FileSystemError(QStringLiteral("Could not create a temporary directory: ") + temporary->errorString());
        }
        summary = co_await importUnpacked(path, temporary->path(), includeLogs, includeMedia, std::move(options));
    } catch (const std::exception& e) {
        qWarning("[PackageService] importPackage error: %s", qUtf8Printable(errorText(e)));
        // Held as an exception_ptr because the removal below needs co_await, which a catch block
        // does not allow. Throwing it again afterwards keeps its type, so a caller can still tell
        // a PackageError from a NotFoundError.
        failure = std::current_exception();
    }
    if (temporary && temporary->isValid()) {
        // Switched off so that the destructor does not delete the tree on this thread; discard
        // does it on a worker instead.
        temporary->setAutoRemove(false);
        co_await discard({temporary->path()});
    }
    if (failure) std::rethrow_exception(failure);
    // `summary` is set whenever `failure` is empty, so it can be read here without a test.
    co_return *summary;
}
