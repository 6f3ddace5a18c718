#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "exchange/package_archive.h"
#include "exchange/text_service.h"
#include "models/flash_card.h"

// Where an export reads its cards, review logs, group names and media.
struct PackageSource {
    // The live cards of the named groups in order (each name resolved as a group name, else
    // taken as a group id), or all live cards when no names are given.
    std::function<QCoro::Task<QList<FlashCard>>(std::optional<QStringList> groupNames)> cards;
    std::function<QStringList()> groups;
    // Writers of the intermediate CSV files; nothing when there is nothing to write.
    std::function<QCoro::Task<std::optional<QString>>(QList<FlashCard>)> writeCardsCsv;
    std::function<QCoro::Task<std::optional<QString>>(std::optional<QSet<QString>>)> writeLogsCsv;
    std::function<QCoro::Task<std::optional<QString>>()> mediaDirectory;
    std::function<QCoro::Task<void>()> vacuum;

    // The open profile.
    static PackageSource openProfile();
};

struct PackageExportOptions {
    std::optional<QStringList> groupIds{};
    bool includeMedia = false;
    QString description{};
    QString language{};
    QString source{};
    std::optional<QString> savePath{};
    std::function<void(qsizetype done, qsizetype total)> onProgress{};
    // Told why, when the export fails (it then yields nothing).
    std::function<void(QString reason)> onFailure{};
};

// A package import's counts, and what beyond the cards it could not store and why.
struct PackageImportSummary : ImportSummary {
    qint64 mediaAdded = 0;         // files added to the media directory
    qint64 mediaNotStored = 0;     // files the cards use that the media step did not add
    qint64 mediaUnused = 0;        // entries no imported card uses: left in the package
    qint64 mediaNamesTooLong = 0;  // entries whose name no file system holds: skipped
    qint64 logsRefused = 0;        // review logs of imported cards whose values break the log rules
    QString mediaFailure;          // why the media step stopped; empty when it did not
    QString logsFailure;           // why the review logs were not stored; empty when they were

    // One line per thing not stored, with the reason (the catalogue has no texts for them);
    // empty when everything was stored.
    QStringList problems() const;
};

struct PackageImportOptions {
    std::optional<QStringList> selectedGroups{};
    OnConflictCheck onConflictCheck{};
    std::function<void(qsizetype done, qsizetype total)> onProgress{};
    // The catalogue handed to the conflict callback; English when none.
    std::optional<AppLocalizations> conflictLocalizations{};
    // A restore's import: a failing review-log or media step fails the import too.
    bool strict = false;
};

// ZIP data packages: the cards CSV, optionally the review logs and media, and a meta file.
class PackageService {
public:
    PackageService() = delete;

    // The archive's path, or nothing when there were no cards or the export failed (logged).
    static QCoro::Task<std::optional<QString>> exportPackage(bool includeLogs, PackageExportOptions options = {},
                                                             PackageSource source = PackageSource::openProfile());
    // Raises a clear error when the file is missing, refused by the archive check, holds no
    // cards file at its top or the cards import fails; a refusal of the duplicate question
    // ends it after the cards step.
    // Media and review-log failures do not fail it: the summary tells them.
    static QCoro::Task<PackageImportSummary> importPackage(QString path, bool includeLogs, bool includeMedia,
                                                           PackageImportOptions options = {});
    // The same import of a package package_archive::extract unpacked already, from the
    // cards step on; the caller keeps the screen awake and removes the files.
    static QCoro::Task<PackageImportSummary> importExtracted(package_archive::Extracted files,
                                                             bool includeLogs, bool includeMedia,
                                                             PackageImportOptions options = {});

    // Relays the archive writer's progress (0 to 1, reported on its worker) to `onProgress` on
    // the main loop, as `from` up to just below `to`, each value once. Values still queued
    // once `closed` is set are dropped: the write has ended and the caller reports on.
    static std::function<void(double)> relayCloseProgress(const std::function<void(qsizetype, qsizetype)>& onProgress,
                                                          qsizetype from, qsizetype to, std::shared_ptr<const bool> closed);
    // The media references of the cards, distinct, in order of first appearance.
    static QStringList mediaReferences(const QList<FlashCard>& cards);
    // Copies the files into the media directory without overwriting or following any entry
    // already there; answers how many were added. Runs on a worker.
    static qsizetype copyMediaFiles(const QStringList& files, const QString& mediaDirectory);
    // The media file names (lower case) the live cards of the groups use, all live cards
    // without groups; names as the import compares them.
    static QCoro::Task<QSet<QString>> usedMediaNames(std::optional<QStringList> groups);
    // Removes the files and directories (with all they hold) on a worker: unlinking a large
    // file keeps the calling thread for a while.
    static QCoro::Task<void> discard(QStringList paths);

    // Template of an import's unpacking folder in the temporary directory: "qbs_import_", the
    // process id, "_" and six random characters.
    static QString unpackingTemplate();
    // Notes in `rootDirectory` that an archive is being written to `destination`, so that a
    // killed write's partial file is found; answers the note's path, to remove once the write
    // has ended. Blocking.
    static QString noteUnfinishedArchive(const QString& rootDirectory, const QString& destination);
    // At start: removes what killed exports, imports and restores left behind, and only the
    // program's own names: the intermediate CSVs in `rootDirectory`, its exports folder, the
    // partial archives its notes name, and the unpacking folders of processes that have ended.
    // Blocking; answers how many entries it removed.
    static qsizetype removeLeftovers(const QString& rootDirectory);
};
