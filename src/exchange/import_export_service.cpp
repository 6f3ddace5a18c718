#include "exchange/import_export_service.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <memory>

#include "exchange/package_archive.h"
#include "exchange/package_service.h"
#include "exchange/text_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "storage/heap_policy.h"
#include "storage/media_service.h"
#include "storage/restore_copy.h"
#include "utils/clock.h"
#include "utils/off_main_thread.h"
#include "utils/screen_awake.h"

namespace {

using Progress = ImportExportService::Progress;

// How much of a snapshot's cards file the restore's check reads before the whole of it.
constexpr qint64 kCheckedHeadBytes = qint64(1) << 20;

void report(const Progress& onProgress, qsizetype done) {
    if (onProgress) onProgress(done, 100);
}

// How many cards a cards text holds, as the import reads it.
qsizetype cardsInText(QString text) {
    if (TextService::isAnkiTxtFormat(text)) return TextService::readAnkiNotes(text).notes.size();
    CsvParseRequest request{TextService::trimText(text), QStringLiteral("Default"), std::nullopt, Clock::nowMs()};
    // The text is read once: its untrimmed copy goes before the rows are made.
    text = QString();
    return TextService::parseCsvContent(request).size();
}

// Whether the cards file of a package holds a card as the import reads it. Its first lines
// are read first, cut after a whole line outside any quote: a card there is a card of the
// whole file, and the whole file, parsed, is held only when they show none.
bool holdsACard(const QString& csvPath) {
    QFile file(csvPath);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Could not read ") + csvPath);
    QByteArray head = file.read(kCheckedHeadBytes + 1);
    if (file.error() != QFileDevice::NoError) throw FileSystemError(QStringLiteral("Could not read ") + csvPath);
    file.close();
    if (head.size() > kCheckedHeadBytes) {
        qsizetype cut = -1;
        bool quoted = false;
        for (qsizetype i = 0; i < kCheckedHeadBytes; ++i) {
            if (head[i] == '"') quoted = !quoted;
            else if (head[i] == '\n' && !quoted) cut = i + 1;
        }
        if (cut > 0) {
            head.truncate(cut);
            if (cardsInText(QString::fromUtf8(std::exchange(head, {}))) > 0) return true;
        }
    }
    head = QByteArray();
    return cardsInText(TextService::readUtf8File(csvPath)) > 0;
}

// The restore's check of the file: the archive check, then the cards CSV, unpacked into
// `directory`, read as the import reads it to at least one card. Answers the CSV's path.
QString checkUnpacked(const QString& file, const QString& directory) {
    if (!QFileInfo(file).isFile()) throw NotFoundError(QStringLiteral("The file %1 does not exist").arg(file));
    const package_archive::Extracted extracted = package_archive::extract(file, directory, {});
    if (extracted.cardsCsv.isEmpty()) throw PackageError(QStringLiteral("The snapshot holds no cards file"));
    if (!holdsACard(extracted.cardsCsv)) throw PackageError(QStringLiteral("The snapshot holds no card"));
    return extracted.cardsCsv;
}

std::unique_ptr<QTemporaryDir> unpackingDirectory() {
    auto directory = std::make_unique<QTemporaryDir>(PackageService::unpackingTemplate());
    if (!directory->isValid()) {
        throw FileSystemError(QStringLiteral("Could not create a temporary directory: ") + directory->errorString());
    }
    return directory;
}

// Clears the data for a restore. They stay whole in the restore's copy until it ends, so
// overwriting each page they held as well (SQLite's secure delete) would hide nothing and
// only write the whole database out once more.
QCoro::Task<void> clearKeptInCopy() {
    const QString secureDelete = co_await DatabaseService::run([](SqliteDatabase& db) {
        const qint64 mode = db.scalar(QStringLiteral("PRAGMA secure_delete")).toLongLong();
        db.exec(QStringLiteral("PRAGMA secure_delete = FAST"));
        return mode == 2 ? QStringLiteral("FAST") : QString::number(mode);
    });
    std::exception_ptr failure;
    try {
        co_await DatabaseService::clearAllCardData();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await DatabaseService::run(
        [secureDelete](SqliteDatabase& db) { db.exec(QStringLiteral("PRAGMA secure_delete = ") + secureDelete); });
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> putBack(QString copy) {
    co_await DatabaseService::runWithFts([copy](SqliteDatabase& db, FtsRowIndex& rows) {
        restore_copy::writeBack(db, copy);
        rows.invalidate();
        return true;
    });
    co_await DatabaseService::loadSettingsFromDatabase();
    co_await DatabaseService::loadGroupCache();
    co_await DatabaseService::loadCache();
    co_await DatabaseService::resumeFtsCatchUp();
    DatabaseService::cardsNotifier().raise();
    DatabaseService::logsNotifier().raise();
    DatabaseService::groupsNotifier().raise();
    co_await PackageService::discard(restore_copy::databaseFiles(copy));
}

// The report of the live cards of the named groups and the media they use (author and texts
// left to the caller), with the cards themselves when `keepCards`. The names are taken as
// DatabaseService::getCardsByGroup takes them.
struct Selection {
    DataPackageReport report;
    QList<FlashCard> cards;
    QList<QFileInfo> media;
};

// The named groups' cards found in a copy of the cache, grouped by group id: each name points
// at the slot of its group, names that resolve to one group share it.
struct SelectionScan {
    QList<qsizetype> slotOfName;
    QList<QStringList> idsOfSlot;
    QList<QList<FlashCard>> cardsOfSlot;  // only when the cards are kept
    // Only cards whose texts can hold a media reference matter to the media selection.
    QList<FlashCard> mediaCards;
};

SelectionScan scanSelection(const QList<FlashCard>& cache, const QStringList& groupIds, bool keepCards) {
    SelectionScan out;
    QHash<QString, qsizetype> slotOfGroupId;
    for (const QString& groupId : groupIds) {
        const auto found = slotOfGroupId.constFind(groupId);
        if (found != slotOfGroupId.constEnd()) {
            out.slotOfName.append(*found);
            continue;
        }
        const qsizetype slot = slotOfGroupId.size();
        slotOfGroupId.insert(groupId, slot);
        out.slotOfName.append(slot);
    }
    out.idsOfSlot.resize(slotOfGroupId.size());
    if (keepCards) out.cardsOfSlot.resize(slotOfGroupId.size());
    for (const FlashCard& card : cache) {
        if (card.deletedAt()) continue;
        const auto slot = slotOfGroupId.constFind(card.groupId());
        if (slot == slotOfGroupId.constEnd()) continue;
        out.idsOfSlot[*slot].append(card.id());
        if (keepCards) out.cardsOfSlot[*slot].append(card);
        if (card.front().contains(QLatin1String("media")) || card.back().contains(QLatin1String("media"))) {
            out.mediaCards.append(card);
        }
    }
    return out;
}

QCoro::Task<Selection> selectGroups(QStringList groupNames, DataPackageType type, bool keepCards) {
    Selection out;
    out.report.packageType = type;
    out.report.groups = groupNames;
    // Each name resolved as getCardsByGroup resolves it.
    QStringList groupIds;
    for (const QString& name : std::as_const(groupNames)) groupIds.append(DatabaseService::groupNameToUuid().value(name, name));
    // The review logs are counted off the window's thread while a copy of the cache is scanned
    // on another: neither holds up the window.
    const QList<FlashCard> cache = DatabaseService::cardsCache();
    std::optional<QCoro::Task<DatabaseService::LogCounts>> logsJob;
    if (!cache.isEmpty() && !groupIds.isEmpty()) {
        logsJob = DatabaseService::logCountsPerCard();
    }
    SelectionScan scan =
        co_await offMainThread([cache, groupIds, keepCards] { return scanSelection(cache, groupIds, keepCards); });

    const std::optional<QString> mediaDir =
        scan.mediaCards.isEmpty() ? std::nullopt : co_await MediaService::instance().getMediaDirectory();
    if (mediaDir) {
        out.media = co_await offMainThread(
            [mediaCards = std::move(scan.mediaCards), dir = *mediaDir] { return ImportExportService::selectMedia(mediaCards, dir); });
    }
    out.report.mediaCount = out.media.size();
    for (const QFileInfo& file : std::as_const(out.media)) out.report.mediaBytes += file.size();

    DatabaseService::LogCounts logsPerCard;
    if (logsJob) logsPerCard = co_await std::move(*logsJob);
    struct Tally {
        QList<qint64> logsOfSlot;
        qint64 logs = 0;
    };
    const Tally tally = co_await offMainThread([&scan, logsPerCard = std::move(logsPerCard)] {
        Tally t;
        for (const QStringList& ids : std::as_const(scan.idsOfSlot)) {
            qint64 logs = 0;
            for (const QString& id : ids) logs += logsPerCard.value(id);
            t.logsOfSlot.append(logs);
            // Each card is in one slot, so a name given twice counts its logs once here.
            t.logs += logs;
        }
        return t;
    });
    out.report.logCount = tally.logs;
    for (qsizetype i = 0; i < groupNames.size(); ++i) {
        const qsizetype slot = scan.slotOfName[i];
        out.report.cards += scan.idsOfSlot[slot].size();
        out.report.groupLogCounts.insert(groupNames[i], tally.logsOfSlot[slot]);
        if (keepCards) out.cards += scan.cardsOfSlot[slot];
    }
    co_return out;
}

}  // namespace

QString dataPackageTypeName(DataPackageType type) {
    switch (type) {
    case DataPackageType::zip:
        return QStringLiteral("zip");
    case DataPackageType::qbs:
        return QStringLiteral("qbs");
    case DataPackageType::csv:
        return QStringLiteral("csv");
    case DataPackageType::txt:
        return QStringLiteral("txt");
    }
    return QStringLiteral("zip");
}

std::optional<DataPackageType> dataPackageTypeFromName(const QString& name) {
    for (const DataPackageType type : {DataPackageType::zip, DataPackageType::qbs, DataPackageType::csv, DataPackageType::txt}) {
        if (dataPackageTypeName(type) == name) return type;
    }
    return std::nullopt;
}

QString ImportExportService::formatBytes(qint64 bytes) {
    constexpr qint64 kKb = 1024;
    constexpr qint64 kMb = kKb * 1024;
    constexpr qint64 kGb = kMb * 1024;
    if (bytes >= kGb) return QString::number(double(bytes) / double(kGb), 'f', 1) + QStringLiteral(" GB");
    if (bytes >= kMb) return QString::number(double(bytes) / double(kMb), 'f', 1) + QStringLiteral(" MB");
    if (bytes >= kKb) return QString::number(double(bytes) / double(kKb), 'f', 1) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" B");
}

QString ImportExportService::buildMeta(const DataPackageReport& report) {
    QString text;
    text += QStringLiteral("# type: ") + dataPackageTypeName(report.packageType) + QLatin1Char('\n');
    text += QStringLiteral("# groups: ") + report.groups.join(QLatin1Char(',')) + QLatin1Char('\n');
    text += QStringLiteral("# cards: ") + QString::number(report.cards) + QLatin1Char('\n');
    text += QStringLiteral("# cardsrecord: ") + QString::number(report.logCount) + QLatin1Char('\n');
    text += QStringLiteral("# media: ") + QString::number(report.mediaCount) + QLatin1Char('(') +
            formatBytes(report.mediaBytes) + QStringLiteral(")\n");
    text += QStringLiteral("# author: ") + report.author + QLatin1Char('\n');
    text += QStringLiteral("# language: ") + report.language + QLatin1Char('\n');
    text += QStringLiteral("# source: ") + report.source + QLatin1Char('\n');
    text += QStringLiteral("# description: ") + report.description + QLatin1Char('\n');
    return text;
}

QMap<QString, QString> ImportExportService::parseMeta(const QString& text) {
    static const QRegularExpression metaLine(QStringLiteral("^#\\s*(\\w+):\\s*(.*)\\r?"));
    static const QRegularExpression breaks(QStringLiteral("\\r\\n|\\n|\\r"));
    QMap<QString, QString> out;
    for (const QString& line : text.split(breaks)) {
        const QRegularExpressionMatch match = metaLine.match(line, 0, QRegularExpression::NormalMatch,
                                                             QRegularExpression::AnchorAtOffsetMatchOption);
        if (!match.hasMatch() || match.capturedLength(1) == 0) continue;
        out.insert(match.captured(1).toLower(), match.captured(2).trimmed());
    }
    return out;
}

QList<QFileInfo> ImportExportService::selectMedia(const QList<FlashCard>& cards, const QString& mediaDirectory) {
    QSet<QString> names;
    for (const FlashCard& card : cards) {
        for (const QString& side : {card.front(), card.back()}) {
            // Every reference form holds this word; most sides hold none.
            if (!side.contains(QLatin1String("media"))) continue;
            for (const QString& ref : MediaService::extractMediaReferences(side)) {
                if (const auto name = MediaService::fileNameFromRef(ref)) names.insert(name->toLower());
            }
        }
    }
    QList<QFileInfo> selected;
    if (names.isEmpty() || !QFileInfo(mediaDirectory).isDir()) return selected;
    const QFileInfoList files = QDir(mediaDirectory).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo& file : files) {
        const QString lower = file.fileName().toLower();
        QString bare = lower;
        for (const char* ext : {".jpg", ".jpeg", ".png", ".webp"}) bare.remove(QLatin1String(ext));
        if (names.contains(lower) || names.contains(bare)) selected.append(file);
    }
    return selected;
}

QCoro::Task<std::optional<QString>> ImportExportService::exportSnapshotPackage(QString author, QString description,
                                                                               QString language, Progress onProgress,
                                                                               QString targetDirectory, QString source) {
    ScreenAwake awake(QStringLiteral("Writing a snapshot"));
    report(onProgress, 0);
    co_await offMainThread([] {
        heap_policy::returnFreedMemory();
        return true;
    });
    const QStringList groups = DatabaseService::getGroups();
    report(onProgress, 10);

    Selection selection = co_await selectGroups(groups, DataPackageType::qbs, true);
    if (selection.cards.isEmpty()) co_return std::nullopt;
    const QList<FlashCard>& cards = selection.cards;
    const QList<QFileInfo>& media = selection.media;
    DataPackageReport meta = std::move(selection.report);
    meta.author = author;
    meta.description = description;
    meta.language = language;
    meta.source = source;
    report(onProgress, 30);

    QStringList intermediates;
    // Only when the export is dropped unfinished; else they go on a worker below.
    auto removeIntermediates = qScopeGuard([&intermediates] {
        for (const QString& path : std::as_const(intermediates)) QFile::remove(path);
    });
    QList<package_archive::WriteEntry> entries;
    std::optional<QString> failure;
    try {
        // The two files are written side by side, the logs read through a connection of
        // their own; both are awaited whatever happens.
        const QString databasePath = co_await DatabaseService::run([](SqliteDatabase& db) { return db.path(); });
        QCoro::Task<std::optional<QString>> logsWriting = TextService::exportcardsrecordToCSV(std::nullopt, databasePath);
        std::optional<QString> cardsCsv;
        std::exception_ptr writeFailure;
        try {
            cardsCsv = co_await TextService::exportToCSV(cards);
        } catch (...) {
            writeFailure = std::current_exception();
        }
        std::optional<QString> logsCsv;
        try {
            logsCsv = co_await std::move(logsWriting);
        } catch (...) {
            if (!writeFailure) writeFailure = std::current_exception();
        }
        if (cardsCsv) intermediates << *cardsCsv;
        if (logsCsv) intermediates << *logsCsv;
        if (writeFailure) std::rethrow_exception(writeFailure);
        if (!cardsCsv) throw QuibbetError(QStringLiteral("no card to write"));
        entries.append({package_archive::kCardsCsv, *cardsCsv, {}});
        if (logsCsv) entries.append({package_archive::kLogsCsv, *logsCsv, {}});
        for (const QFileInfo& file : media) {
            entries.append({package_archive::kMediaFolder + file.fileName(), file.filePath(), {}});
        }
        entries.append({package_archive::kMetaFile, {}, buildMeta(meta).toUtf8()});
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        qWarning("ImportExportService._buildArchive failed: %s", qUtf8Printable(*failure));
        removeIntermediates.dismiss();
        co_await PackageService::discard(std::move(intermediates));
        // A full disk is the user's to fix: said as such rather than as a failed build.
        if (auto full = package_archive::fullDiskText(AppPathProvider::instance().rootDirectory()))
            throw FileSystemError(*full);
        co_return std::nullopt;
    }
    report(onProgress, 70);

    QString file;
    std::exception_ptr writeFailure;
    try {
        if (!QDir().mkpath(targetDirectory)) throw FileSystemError(QStringLiteral("Could not create ") + targetDirectory);
        file = QDir(targetDirectory).filePath(QStringLiteral("quibbet_%1_%2.qbs")
                                                  .arg(dataPackageTypeName(meta.packageType))
                                                  .arg(Clock::nowMs()));
        const QString root = co_await AppPathProvider::instance().getRootDirectory();
        auto closed = std::make_shared<bool>(false);
        const auto markClosed = qScopeGuard([closed] { *closed = true; });
        co_await offMainThread(
            [file, entries, root, onClose = PackageService::relayCloseProgress(onProgress, 70, 100, closed)] {
                const QString note = PackageService::noteUnfinishedArchive(root, file);
                const auto forget = qScopeGuard([&note] { QFile::remove(note); });
                package_archive::write(file, entries, onClose);
                return true;
            });
    } catch (...) {
        writeFailure = std::current_exception();
    }
    removeIntermediates.dismiss();
    co_await PackageService::discard(std::move(intermediates));
    if (writeFailure) std::rethrow_exception(writeFailure);
    report(onProgress, 100);
    co_return file;
}

QCoro::Task<void> ImportExportService::checkSnapshot(QString file) {
    // The unpacked cards file is made and removed on the worker too.
    co_await offMainThread([file] {
        const std::unique_ptr<QTemporaryDir> temporary = unpackingDirectory();
        checkUnpacked(file, temporary->path());
        return true;
    });
}

QCoro::Task<PackageImportSummary> ImportExportService::restoreSnapshot(QString file, Progress onProgress,
                                                                       std::optional<qint64> knownEpoch,
                                                                       EpochFetch fetchEpoch) {
    if (!DatabaseService::isOpen()) throw StateError(DatabaseService::kNotInitialized);
    ScreenAwake awake(QStringLiteral("Importing cards"));
    // Removed with this frame if it is dropped unfinished; else on a worker below.
    const std::unique_ptr<QTemporaryDir> temporary = unpackingDirectory();
    const QString directory = temporary->path();

    // The file is checked on a worker while the database thread copies the data from before
    // aside, under a name that counts only once the check has passed: a failed check leaves
    // nothing behind, a killed one a part the next opening removes.
    struct Copy {
        QString part;
        QString path;
    };
    QCoro::Task<QString> checking = offMainThread([file, directory] {
        heap_policy::returnFreedMemory();
        return checkUnpacked(file, directory);
    });
    QCoro::Task<Copy> copying = DatabaseService::run([](SqliteDatabase& db) {
        Copy copy{restore_copy::pathOf(db) + QStringLiteral(".part"), restore_copy::pathOf(db)};
        restore_copy::removeDatabaseFiles(copy.part);
        restore_copy::copyAside(db, copy.part);
        return copy;
    });
    package_archive::Extracted files;
    std::exception_ptr checkFailure;
    try {
        files.cardsCsv = co_await std::move(checking);
    } catch (...) {
        checkFailure = std::current_exception();
    }
    std::optional<Copy> copied;
    std::exception_ptr copyFailure;
    try {
        copied = co_await std::move(copying);
    } catch (...) {
        copyFailure = std::current_exception();
    }
    if (!checkFailure && !copyFailure &&
        std::rename(QFile::encodeName(copied->part).constData(), QFile::encodeName(copied->path).constData()) != 0) {
        copyFailure = std::make_exception_ptr(
            FileSystemError(QStringLiteral("Could not keep a copy of the database at ") + copied->path));
    }
    if (checkFailure || copyFailure) {
        QStringList leftovers{directory};
        if (copied) leftovers += restore_copy::databaseFiles(copied->part);
        temporary->setAutoRemove(false);
        co_await PackageService::discard(std::move(leftovers));
        std::rethrow_exception(checkFailure ? checkFailure : copyFailure);
    }
    const QString copy = copied->path;
    report(onProgress, 10);

    // The logs and media are unpacked while the data are cleared; media the profile holds
    // under their name already are only checked, as the import would not add them.
    package_archive::ExtractRequest rest{.logs = true, .media = true, .cards = false};
    try {
        co_await MediaService::instance().init(GlobalConfigService::instance().currentUid());
        rest.mediaDirectory = (co_await MediaService::instance().getMediaDirectory()).value_or(QString());
    } catch (const std::exception&) {
        // Everything is unpacked; the import's own media step reports the problem.
    }
    QCoro::Task<package_archive::Extracted> unpacking =
        offMainThread([file, directory, rest] { return package_archive::extract(file, directory, rest); });
    std::exception_ptr clearFailure;
    try {
        co_await clearKeptInCopy();
        // What the old cards held goes back to the system before the new ones are read.
        co_await offMainThread([] {
            heap_policy::returnFreedMemory();
            return true;
        });
    } catch (...) {
        clearFailure = std::current_exception();
    }
    std::exception_ptr unpackFailure;
    try {
        const package_archive::Extracted unpacked = co_await std::move(unpacking);
        files.logsCsv = unpacked.logsCsv;
        files.media = unpacked.media;
        files.mediaNamesTooLong = unpacked.mediaNamesTooLong;
    } catch (...) {
        unpackFailure = std::current_exception();
    }

    PackageImportSummary summary;
    std::optional<QString> failure;
    try {
        if (clearFailure) std::rethrow_exception(clearFailure);
        report(onProgress, 20);
        if (unpackFailure) std::rethrow_exception(unpackFailure);
        PackageImportOptions options;
        options.onProgress = onProgress;
        options.strict = true;
        summary = co_await PackageService::importExtracted(std::move(files), true, true, std::move(options));
        if (co_await DatabaseService::getTotalCardsCount() < 1)
            throw QuibbetError(QStringLiteral("no card was stored"));
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    temporary->setAutoRemove(false);
    co_await PackageService::discard({directory});
    if (failure) {
        qWarning("[ImportExportService] restoreSnapshot failed: %s", qUtf8Printable(*failure));
        co_await putBack(copy);
        throw QuibbetError(kRestoreFailed + *failure);
    }
    co_await PackageService::discard(restore_copy::databaseFiles(copy));

    if (knownEpoch) {
        try {
            co_await DatabaseService::setSetting(QStringLiteral("sync_epoch"), *knownEpoch);
        } catch (const std::exception& e) {
            qWarning("[ImportExportService] storing the sync epoch failed: %s", qUtf8Printable(errorText(e)));
        }
    } else if (fetchEpoch) {
        try {
            const qint64 epoch = co_await fetchEpoch();
            co_await DatabaseService::setSetting(QStringLiteral("sync_epoch"), epoch);
        } catch (const std::exception&) {
            // Signed out or offline: the epoch stays as it was.
        }
    }
    co_return summary;
}

QCoro::Task<std::optional<DataPackageReport>> ImportExportService::selectionReport(QStringList groupNames,
                                                                                   DataPackageType type, QString author,
                                                                                   QString description, QString language,
                                                                                   QString source) {
    Selection selection = co_await selectGroups(std::move(groupNames), type, false);
    if (selection.report.cards == 0 && type == DataPackageType::zip) co_return std::nullopt;
    DataPackageReport report = std::move(selection.report);
    report.author = author;
    report.description = description;
    report.language = language;
    report.source = source;
    co_return report;
}
