#pragma once

#include <QCoro/QCoroTask>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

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
    // Beside the profile database while a restore runs; found at opening, it is put back.
    static inline const QString kBeforeRestoreSuffix = QStringLiteral(".before-restore");

    static QString buildMeta(const DataPackageReport& report);
    static QMap<QString, QString> parseMeta(const QString& text);
    static QString formatBytes(qint64 bytes);

    // The files of `mediaDirectory` the cards refer to, in listing order.
    static QList<QFileInfo> selectMedia(const QList<FlashCard>& cards, const QString& mediaDirectory);

    // Writes a snapshot of all live cards, every review log and the media they use into
    // `targetDirectory`; nothing when there is no live card or a file could not be prepared.
    // A failure to write the archive itself is raised.
    static QCoro::Task<std::optional<QString>> exportSnapshotPackage(QString author, QString description,
                                                                     QString language, Progress onProgress,
                                                                     QString targetDirectory, QString source);
    // The restore's check alone: a readable archive whose cards file holds at least one card.
    // Raises the reason otherwise. Changes nothing.
    static QCoro::Task<void> checkSnapshot(QString file);
    // Replaces all card data with the snapshot's. On any failure the data from before are
    // put back and kRestoreFailed with the cause is raised.
    static QCoro::Task<void> restoreSnapshot(QString file, Progress onProgress = {});

    // The user's sync epoch from the cloud service, asked after a restore (the remote client's,
    // replaced in tests).
    static std::function<QCoro::Task<qint64>()> fetchSyncEpoch;

    // Worker side, at opening: puts back the data of a restore that never finished (every
    // row then unsynced) and removes what such a restore left. Answers whether it did.
    static bool recoverInterruptedRestore(SqliteDatabase& db);
};
