#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "models/flash_card.h"
#include "services/package_archive.h"
#include "services/text_service.h"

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
};

struct PackageImportOptions {
    std::optional<QStringList> selectedGroups{};
    OnConflictCheck onConflictCheck{};
    std::function<void(qsizetype done, qsizetype total)> onProgress{};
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
    static QCoro::Task<ImportSummary> importPackage(QString path, bool includeLogs, bool includeMedia,
                                                    PackageImportOptions options = {});
    // The same import of a package package_archive::extract unpacked already, from the
    // cards step on; the caller keeps the screen awake and removes the files.
    static QCoro::Task<ImportSummary> importExtracted(package_archive::Extracted files, bool includeLogs,
                                                      bool includeMedia, PackageImportOptions options = {});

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
    // Removes the files and directories (with all they hold) on a worker: unlinking a large
    // file keeps the calling thread for a while.
    static QCoro::Task<void> discard(QStringList paths);
    // Hands the memory freed so far back to the system, and from the first call on keeps
    // each thread's heap from holding much freed memory: called by the snapshot export and
    // the restore, where a whole collection is read beside what another one freed.
    static void returnFreedMemory();
};
