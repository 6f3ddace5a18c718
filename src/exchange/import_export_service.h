#pragma once

#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "exchange/package_service.h"
#include "models/flash_card.h"

class SqliteDatabase;

// The kinds of data file the previews and the meta file name.
enum class DataPackageType { zip, qbs, csv, txt };
QString dataPackageTypeName(DataPackageType type);
std::optional<DataPackageType> dataPackageTypeFromName(const QString& name);

// A summary of a package, of a file about to be imported or of an export selection.
struct DataPackageReport {
    DataPackageType packageType = DataPackageType::zip;
    QStringList groups;
    qint64 cards = 0;
    qint64 mediaBytes = 0;
    qint64 mediaCount = 0;
    qint64 logCount = 0;
    QString author;
    QString description;
    QString source;
    QString language;
    QMap<QString, qint64> groupCardCounts;
    QMap<QString, qint64> groupLogCounts;

    bool operator==(const DataPackageReport&) const = default;
};

// Meta files, snapshots and the media a set of cards takes along.
class ImportExportService {
public:
    ImportExportService() = delete;

    using Progress = std::function<void(qsizetype done, qsizetype total)>;

    static inline const QString kRestoreFailed =
        QStringLiteral("Snapshot restore failed; your previous data was kept: ");

    static QString buildMeta(const DataPackageReport& report);
    static QMap<QString, QString> parseMeta(const QString& text);
    static QString formatBytes(qint64 bytes);

    // The files of `mediaDirectory` the cards refer to, in listing order.
    static QList<QFileInfo> selectMedia(const QList<FlashCard>& cards, const QString& mediaDirectory);

    // Writes a snapshot of all live cards, every review log and the media they use into
    // `targetDirectory`; nothing when there is no live card or a file could not be prepared.
    // A failure to write the archive itself, and a full disk, are raised.
    static QCoro::Task<std::optional<QString>> exportSnapshotPackage(QString author, QString description,
                                                                     QString language, Progress onProgress,
                                                                     QString targetDirectory, QString source);
    // The restore's check alone: a readable archive whose cards file holds at least one card.
    // Raises the reason otherwise. Changes nothing.
    static QCoro::Task<void> checkSnapshot(QString file);
    // Replaces all card data with the snapshot's. On any failure the data from before are
    // put back and kRestoreFailed with the cause is raised. `knownEpoch`, the cloud's epoch
    // read by the caller, is stored with the restored data; without it the epoch is asked of
    // `fetchEpoch` (the cloud's, given by the caller), if any.
    // Answers the import's summary: what was stored and what was skipped (media entries whose
    // name no file system holds).
    using EpochFetch = std::function<QCoro::Task<qint64>()>;
    static QCoro::Task<PackageImportSummary> restoreSnapshot(QString file, Progress onProgress = {},
                                                             std::optional<qint64> knownEpoch = std::nullopt,
                                                             EpochFetch fetchEpoch = {});

    // --- Previews (import_export_preview.cpp). None of them changes anything.
    // What a file picked for import holds, read as its import would read it: ".zip" and
    // ".qbs" archives, ".csv" cards files, ".txt" Anki text (any case). Nothing for another
    // extension, an unreadable file or an archive the import would refuse (logged).
    static QCoro::Task<std::optional<DataPackageReport>> analyzeFile(QString file);
    // The same, with the reason when there is no report (logged as analyzeFile logs it).
    struct Inspection {
        std::optional<DataPackageReport> report;
        QString failure;
    };
    static QCoro::Task<Inspection> inspectFile(QString file);
    // The report of the live cards of the named groups with their review logs and media;
    // nothing when a `zip` selection holds no card.
    static QCoro::Task<std::optional<DataPackageReport>> selectionReport(QStringList groupNames, DataPackageType type,
                                                                         QString author, QString description = {},
                                                                         QString language = {}, QString source = {});
    // The export preview of the trimmed, non-empty names; a zero report for `zip` and no name.
    static QCoro::Task<std::optional<DataPackageReport>> estimatePackage(QString author, QStringList groupNames,
                                                                         DataPackageType type);
    // A file's report narrowed to the selected groups (all of it with no card for none).
    static DataPackageReport importSelectionReport(const DataPackageReport& fileReport, const QStringList& selected);

    // Asks where to save (suggested name, accepted extensions); nothing when cancelled.
    using SaveLocationChooser = std::function<QCoro::Task<std::optional<QString>>(QString suggestedName,
                                                                                  QStringList fileTypes)>;
    // Copies `builtFile` to the place the user chooses, replacing a file there whole or not
    // at all. True when saved (`onSaved` gets the path); false when cancelled (no callback)
    // or on failure (`onError` gets the reason). `successText` is the caller's to show.
    static QCoro::Task<bool> deliverFile(std::function<void(QString)> onError, std::function<void(QString)> onSaved,
                                         QString builtFile, QString successText, QString suggestedName,
                                         QStringList fileTypes, SaveLocationChooser chooseLocation);

    // The card id of one review-log line as TextService::readLogLine reads it (nothing where
    // it reads no log), without reading the rest of the line.
    static std::optional<QString> logLineCardId(QByteArrayView line);

    // Bytes of the meta file a preview reads at most.
    static constexpr qint64 kMetaPreviewBytes = 64 * 1024;
};
