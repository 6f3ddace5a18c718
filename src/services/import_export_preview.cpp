// Previews of imports and exports: what a file or a selection of groups holds, counted the
// way the import or export will count it.
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>

#include <zip.h>

#include <cstring>
#include <memory>

#include "services/import_export_service.h"
#include "services/package_archive.h"
#include "services/text_service.h"
#include "services/text_service_files.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"

namespace {

const QString kDefaultAuthor = QStringLiteral("quibbet");

// The cards of a cards file as the import reads them, reduced to what a preview shows.
struct RecordCounts {
    qint64 cards = 0;
    qint64 reviewed = 0;  // records with a readable review time
    QStringList groups;   // final group names in order of first appearance
    QMap<QString, qint64> groupCardCounts;
    QHash<QString, QString> groupOfCard;  // card id -> final group, the later record winning

    void add(const QString& group, const std::optional<QString>& id) {
        ++cards;
        if (!groupCardCounts.contains(group)) groups.append(group);
        ++groupCardCounts[group];
        if (id && !id->isEmpty()) groupOfCard.insert(*id, group);
    }
};

RecordCounts countRecords(const QString& text, qint64 nowMs) {
    RecordCounts out;
    if (TextService::isAnkiTxtFormat(text)) {
        for (const AnkiNote& note : TextService::readAnkiNotes(text).notes) out.add(note.deck, std::nullopt);
        return out;
    }
    const QString trimmed = TextService::trimText(text);
    if (trimmed.isEmpty()) return out;
    for (const CsvCardRow& row : TextService::_parseCsvContent({trimmed, QStringLiteral("Default"), std::nullopt, nowMs})) {
        out.add(row.group, row.id);
        if (row.lastReview) ++out.reviewed;
    }
    return out;
}

QString decodeUtf8(const QByteArray& bytes, const QString& what) {
    text_files::Utf8Check check;
    if (!check.feed(bytes.constData(), bytes.size()) || !check.finish()) {
        throw PackageError(QStringLiteral("%1 is not UTF-8 text (byte %2)").arg(what).arg(check.firstBad()));
    }
    return QString::fromUtf8(bytes);
}

struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Streams an entry in pieces to `sink`: the first `limit` bytes, or with no limit all of it,
// held to its declared size and checksum as the import holds it.
template <typename Sink>
void streamEntry(zip_t* za, const package_archive::Entry& entry, std::optional<qint64> limit, Sink sink) {
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, zip_uint64_t(entry.index), 0));
    if (!in) throw PackageError(QStringLiteral("The archive entry \"%1\" cannot be read").arg(entry.name));
    QByteArray buffer(qsizetype(package_archive::kBufferBytes), Qt::Uninitialized);
    qint64 total = 0;
    while (!limit || total < *limit) {
        const qint64 room = limit ? std::min<qint64>(buffer.size(), *limit - total) : buffer.size();
        const zip_int64_t got = zip_fread(in.get(), buffer.data(), zip_uint64_t(room));
        if (got < 0) throw PackageError(QStringLiteral("The archive entry \"%1\" is damaged").arg(entry.name));
        if (got == 0) break;
        total += got;
        if (total > entry.size) {
            throw PackageError(QStringLiteral("The archive entry \"%1\" holds more than its declared size").arg(entry.name));
        }
        sink(buffer.constData(), qsizetype(got));
    }
    if (limit) return;
    if (total != entry.size) {
        throw PackageError(QStringLiteral("The archive entry \"%1\" holds less than its declared size").arg(entry.name));
    }
    if (zip_fclose(in.release()) != 0) {
        throw PackageError(QStringLiteral("The archive entry \"%1\" is damaged (checksum)").arg(entry.name));
    }
}

QByteArray readEntry(zip_t* za, const package_archive::Entry& entry, std::optional<qint64> limit = std::nullopt) {
    QByteArray out;
    out.reserve(qsizetype(limit ? std::min(entry.size, *limit) : entry.size));
    streamEntry(za, entry, limit, [&out](const char* data, qsizetype size) { out.append(data, size); });
    return out;
}

// The review-log file line by line, as the log import reads it: the first non-blank line
// naming "card_id" or "rating" is its header; a line counts when it reads as a log.
class LogCounter {
public:
    LogCounter(const QHash<QString, QString>& groupOfCard, qint64 nowMs) : m_groupOfCard(groupOfCard), m_now(nowMs) {}

    void feed(const char* data, qsizetype size) {
        if (!m_utf8.feed(data, size)) {
            throw PackageError(QStringLiteral("The review-log file is not UTF-8 text (byte %1)").arg(m_utf8.firstBad()));
        }
        qsizetype from = 0;
        for (;;) {
            const char* end = static_cast<const char*>(std::memchr(data + from, '\n', size_t(size - from)));
            if (!end) break;
            const qsizetype at = end - data;
            if (m_pending.isEmpty()) {
                line(QByteArrayView(data + from, at - from));
            } else {
                m_pending.append(data + from, at - from);
                line(m_pending);
                m_pending.clear();
            }
            from = at + 1;
        }
        m_pending.append(data + from, size - from);
    }

    void finish() {
        if (!m_utf8.finish()) {
            throw PackageError(QStringLiteral("The review-log file is not UTF-8 text (byte %1)").arg(m_utf8.firstBad()));
        }
        if (!m_pending.isEmpty()) line(m_pending);
        m_pending.clear();
    }

    qint64 logs = 0;
    QMap<QString, qint64> groupLogCounts;

private:
    void line(QByteArrayView bytes) {
        const QString text = QString::fromUtf8(bytes);
        if (!m_sawFirst) {
            if (TextService::trimText(text).isEmpty()) return;
            m_sawFirst = true;
            const QString lower = text.toLower();
            if (lower.contains(QLatin1String("card_id")) || lower.contains(QLatin1String("rating"))) return;
        }
        const std::optional<LogCsvLine> log = TextService::readLogLine(text, m_now);
        if (!log) return;
        ++logs;
        const auto group = m_groupOfCard.constFind(log->cardId);
        if (group != m_groupOfCard.constEnd()) ++groupLogCounts[*group];
    }

    const QHash<QString, QString>& m_groupOfCard;
    qint64 m_now;
    text_files::Utf8Check m_utf8;
    QByteArray m_pending;
    bool m_sawFirst = false;
};

// Worker side of the archive preview. Throws when the import would refuse the archive.
DataPackageReport analyzeArchive(const QString& path, DataPackageType type, qint64 nowMs) {
    if (!QFileInfo(path).isFile()) throw NotFoundError(QStringLiteral("The file %1 does not exist").arg(path));
    const package_archive::Listing listing = package_archive::check(path);
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> za(zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code));
    if (!za) throw PackageError(QStringLiteral("The archive cannot be read"));

    QMap<QString, QString> meta;
    if (listing.meta) {
        const QByteArray bytes = readEntry(za.get(), *listing.meta, ImportExportService::kMetaPreviewBytes);
        // A cut meta file may end inside a character; what comes before it must be UTF-8.
        text_files::Utf8Check check;
        if (!check.feed(bytes.constData(), bytes.size()) || (bytes.size() == listing.meta->size && !check.finish())) {
            throw PackageError(QStringLiteral("The meta file is not UTF-8 text (byte %1)").arg(check.firstBad()));
        }
        meta = ImportExportService::parseMeta(QString::fromUtf8(bytes));
    }

    RecordCounts records;
    if (listing.cardsCsv) {
        const QString text = decodeUtf8(readEntry(za.get(), *listing.cardsCsv),
                                        QStringLiteral("The cards file"));
        records = countRecords(text, nowMs);
    }

    LogCounter logs(records.groupOfCard, nowMs);
    if (listing.logsCsv) {
        streamEntry(za.get(), *listing.logsCsv, std::nullopt,
                    [&logs](const char* data, qsizetype size) { logs.feed(data, size); });
        logs.finish();
    }

    DataPackageReport report;
    report.packageType = type;
    for (const QString& part : meta.value(QStringLiteral("groups")).split(QLatin1Char(','))) {
        const QString name = part.trimmed();
        if (!name.isEmpty() && !report.groups.contains(name)) report.groups.append(name);
    }
    for (const QString& name : std::as_const(records.groups)) {
        if (!report.groups.contains(name)) report.groups.append(name);
    }
    report.cards = records.cards;
    if (report.cards < 1) report.cards = std::max<qint64>(0, meta.value(QStringLiteral("cards")).toLongLong());
    report.mediaCount = listing.media.size();
    for (const package_archive::Entry& entry : listing.media) report.mediaBytes += entry.size;
    report.logCount = logs.logs;
    report.author = meta.contains(QStringLiteral("author")) ? meta.value(QStringLiteral("author")) : kDefaultAuthor;
    report.description = meta.value(QStringLiteral("description"));
    report.source = meta.value(QStringLiteral("source"));
    report.language = meta.value(QStringLiteral("language"));
    report.groupCardCounts = records.groupCardCounts;
    report.groupLogCounts = logs.groupLogCounts;
    return report;
}

// Worker side of the cards-file and Anki previews.
DataPackageReport analyzeText(const QString& path, bool ankiFile, qint64 nowMs) {
    const QString text = TextService::readUtf8File(path);
    DataPackageReport report;
    report.author = kDefaultAuthor;
    const bool anki = ankiFile || TextService::isAnkiTxtFormat(text);
    report.packageType = anki ? DataPackageType::txt : DataPackageType::csv;
    RecordCounts records;
    if (anki) {
        for (const AnkiNote& note : TextService::readAnkiNotes(text).notes) records.add(note.deck, std::nullopt);
        if (records.groups.isEmpty()) records.groups.append(QStringLiteral("Default"));
    } else {
        records = countRecords(text, nowMs);
        report.logCount = records.reviewed;
    }
    report.groups = records.groups;
    report.cards = records.cards;
    report.groupCardCounts = records.groupCardCounts;
    return report;
}

}  // namespace

QCoro::Task<std::optional<DataPackageReport>> ImportExportService::analyzeFile(QString file) {
    const QString name = QFileInfo(file).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot < 0 ? QString() : name.mid(dot).toLower();
    const qint64 nowMs = Clock::nowMs();
    const char* origin = nullptr;
    std::optional<QString> failure;
    try {
        if (extension == u".zip" || extension == u".qbs") {
            origin = "ImportExportService.analyzeArchive";
            const DataPackageType type = extension == u".zip" ? DataPackageType::zip : DataPackageType::qbs;
            co_return co_await offMainThread([file, type, nowMs] { return analyzeArchive(file, type, nowMs); });
        }
        if (extension == u".csv" || extension == u".txt") {
            origin = extension == u".csv" ? "analyzeCsv" : "analyzeTxt";
            const bool anki = extension == u".txt";
            co_return co_await offMainThread([file, anki, nowMs] { return analyzeText(file, anki, nowMs); });
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) qWarning("%s failed: %s", origin, qUtf8Printable(*failure));
    co_return std::nullopt;
}

QCoro::Task<std::optional<DataPackageReport>> ImportExportService::estimatePackage(QString author, QStringList groupNames,
                                                                                   DataPackageType type) {
    QStringList names;
    for (const QString& name : std::as_const(groupNames)) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty()) names.append(trimmed);
    }
    if (names.isEmpty() && type == DataPackageType::zip) {
        DataPackageReport empty;
        empty.packageType = type;
        empty.author = author;
        co_return empty;
    }
    co_return co_await selectionReport(names, type, author);
}

DataPackageReport ImportExportService::importSelectionReport(const DataPackageReport& fileReport,
                                                             const QStringList& selected) {
    DataPackageReport out = fileReport;
    if (selected.isEmpty()) {
        out.cards = 0;
        return out;
    }
    out.groups = selected;
    out.cards = 0;
    out.logCount = 0;
    out.groupCardCounts.clear();
    out.groupLogCounts.clear();
    for (const QString& name : selected) {
        const qint64 cards = fileReport.groupCardCounts.value(name);
        const qint64 logs = fileReport.groupLogCounts.value(name);
        out.cards += cards;
        out.logCount += logs;
        out.groupCardCounts.insert(name, cards);
        out.groupLogCounts.insert(name, logs);
    }
    return out;
}

QCoro::Task<bool> ImportExportService::deliverFile(std::function<void(QString)> onError,
                                                   std::function<void(QString)> onSaved, QString builtFile,
                                                   QString successText, QString suggestedName, QStringList fileTypes,
                                                   SaveLocationChooser chooseLocation) {
    Q_UNUSED(successText);
    std::optional<QString> failure;
    std::optional<QString> target;
    try {
        target = co_await chooseLocation(suggestedName, fileTypes);
        if (!target) co_return false;
        // Written beside the target and renamed over it: a replaced file is whole or untouched.
        co_await offMainThread([source = builtFile, path = *target] {
            QFile in(source);
            if (!in.open(QIODevice::ReadOnly)) {
                throw FileSystemError(QStringLiteral("Could not read %1: %2").arg(source, in.errorString()));
            }
            QSaveFile out(path);
            if (!out.open(QIODevice::WriteOnly)) {
                throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, out.errorString()));
            }
            QByteArray buffer(qsizetype(package_archive::kBufferBytes), Qt::Uninitialized);
            for (;;) {
                const qint64 got = in.read(buffer.data(), buffer.size());
                if (got < 0) throw FileSystemError(QStringLiteral("Could not read %1: %2").arg(source, in.errorString()));
                if (got == 0) break;
                if (out.write(buffer.constData(), got) != got) {
                    throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, out.errorString()));
                }
            }
            if (!out.commit()) throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, out.errorString()));
            return true;
        });
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (failure) {
        qWarning("[ImportExportService] deliverFile failed: %s", qUtf8Printable(*failure));
        if (onError) onError(*failure);
        co_return false;
    }
    if (onSaved) onSaved(*target);
    co_return true;
}
