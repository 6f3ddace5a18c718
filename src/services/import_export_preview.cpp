// Previews of imports and exports: what a file or a selection of groups holds, counted the
// way the import or export will count it.
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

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

// Author shown when a file names none: for text files, and for archives whose meta file has no
// author key.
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
        // Has to come before the increment, which creates the key; after it a new group would look
        // known and never reach `groups`.
        if (!groupCardCounts.contains(group)) groups.append(group);
        ++groupCardCounts[group];
        // A card without an id still counts, but no log can be matched to it. A repeated id counts
        // each time while its logs go to the last group: rows (x, A) and (x, B) give two cards and
        // x -> B.
        if (id && !id->isEmpty()) groupOfCard.insert(*id, group);
    }
};

// Trimmed as TextService::trimText trims, in place: a large text is not copied.
void trimInPlace(QString& text) {
    // U+FEFF, the byte order mark, is not a space to QChar::isSpace, so it is tested by itself.
    const auto blank = [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); };
    qsizetype end = text.size();
    while (end > 0 && blank(text.at(end - 1))) --end;
    // The tail goes first, so that removing the head has fewer characters to move.
    text.truncate(end);
    qsizetype begin = 0;
    while (begin < text.size() && blank(text.at(begin))) ++begin;
    if (begin > 0) text.remove(0, begin);
}

// Takes the text by value so that a caller can move it in and the parser can take it over. The
// Anki test runs on the untrimmed text; that branch leaves `reviewed` at 0 and maps no card ids.
RecordCounts countRecords(QString text, qint64 nowMs) {
    RecordCounts out;
    if (TextService::isAnkiTxtFormat(text)) {
        for (const AnkiNote& note : TextService::readAnkiNotes(text).notes) out.add(note.deck, std::nullopt);
        return out;
    }
    trimInPlace(text);
    if (text.isEmpty()) return out;
    // `text` is moved from here on and must not be read again.
    for (const CsvCardRow& row : TextService::_parseCsvContent({std::move(text), QStringLiteral("Default"), std::nullopt, nowMs})) {
        out.add(row.group, row.id);
        if (row.lastReview) ++out.reviewed;
    }
    return out;
}

struct ZipCloser {
    // Closes the archive without writing anything back; the handles here are opened read-only, so
    // there is no change to lose.
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
    // Drops the result of zip_fclose, which suits early exits only. streamEntry takes the handle
    // out of the pointer when it needs that result.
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
        // With a limit, the last read is cut to what is left: limit 100 with 80 bytes read asks
        // for at most 20 more.
        const qint64 room = limit ? std::min<qint64>(buffer.size(), *limit - total) : buffer.size();
        const zip_int64_t got = zip_fread(in.get(), buffer.data(), zip_uint64_t(room));
        if (got < 0) throw PackageError(QStringLiteral("The archive entry \"%1\" is damaged").arg(entry.name));
        if (got == 0) break;
        total += got;
        // Checked before the piece reaches the sink, so no sink sees more bytes than declared, and
        // an entry that inflates far beyond its size is stopped within one buffer.
        if (total > entry.size) {
            throw PackageError(QStringLiteral("The archive entry \"%1\" holds more than its declared size").arg(entry.name));
        }
        sink(buffer.constData(), qsizetype(got));
    }
    // A limited read ends here without the size and checksum tests, since the rest of the entry
    // was not read.
    if (limit) return;
    if (total != entry.size) {
        throw PackageError(QStringLiteral("The archive entry \"%1\" holds less than its declared size").arg(entry.name));
    }
    // release() takes the handle from the smart pointer, which would otherwise close it a second
    // time. The close has to be explicit because its result can still report an error.
    if (zip_fclose(in.release()) != 0) {
        throw PackageError(QStringLiteral("The archive entry \"%1\" is damaged (checksum)").arg(entry.name));
    }
}

QByteArray readEntry(zip_t* za, const package_archive::Entry& entry, std::optional<qint64> limit = std::nullopt) {
    QByteArray out;
    // The smaller of size and limit is enough: streamEntry passes on no more than either, so the
    // appends do not reallocate.
    out.reserve(qsizetype(limit ? std::min(entry.size, *limit) : entry.size));
    streamEntry(za, entry, limit, [&out](const char* data, qsizetype size) { out.append(data, size); });
    return out;
}

// The review-log file line by line, as the log import reads it: the first non-blank line
// naming "card_id" or "rating" is its header; a line counts when it reads as a log.
class LogCounter {
public:
    LogCounter() = default;

    // Takes pieces cut anywhere and keeps an unfinished line in m_pending. The pieces "a,b\nc,"
    // and "d\n" yield the lines "a,b" and "c,d". Pieces must come in file order, with finish()
    // after the last.
    void feed(const char* data, qsizetype size) {
        // The check carries its state from piece to piece, so a character split between two of
        // them is accepted. Splitting at '\n' is sound because that byte never occurs inside a
        // longer UTF-8 character.
        if (!m_utf8.feed(data, size)) {
            throw PackageError(QStringLiteral("The review-log file is not UTF-8 text (byte %1)").arg(m_utf8.firstBad()));
        }
        qsizetype from = 0;
        for (;;) {
            const char* end = static_cast<const char*>(std::memchr(data + from, '\n', size_t(size - from)));
            if (!end) break;
            const qsizetype at = end - data;
            if (m_pending.isEmpty()) {
                // A line lying wholly in this piece is viewed in place, without a copy. The view
                // is valid only during the call, as the buffer is reused for the next piece.
                line(QByteArrayView(data + from, at - from));
            } else {
                m_pending.append(data + from, at - from);
                // Cleared only after the call, because line() looks straight into m_pending.
                line(m_pending);
                m_pending.clear();
            }
            from = at + 1;
        }
        m_pending.append(data + from, size - from);
    }

    void finish() {
        // A file that ends in the middle of a character is found only here; feed() has to wait for
        // the remaining bytes.
        if (!m_utf8.finish()) {
            throw PackageError(QStringLiteral("The review-log file is not UTF-8 text (byte %1)").arg(m_utf8.firstBad()));
        }
        // The last line of a file without a final newline is still pending and counts like the
        // others.
        if (!m_pending.isEmpty()) line(m_pending);
        m_pending.clear();
    }

    qint64 logs = 0;
    QHash<QString, qint64> logsOfCard;

private:
    void line(QByteArrayView bytes) {
        // Blank lines before the first text leave m_sawFirst unset. A first line with neither
        // header word falls through and is read as a log, so files without a header lose nothing.
        if (!m_sawFirst) {
            const QString text = QString::fromUtf8(bytes);
            if (TextService::trimText(text).isEmpty()) return;
            m_sawFirst = true;
            const QString lower = text.toLower();
            if (lower.contains(QLatin1String("card_id")) || lower.contains(QLatin1String("rating"))) return;
        }
        const std::optional<QString> cardId = ImportExportService::logLineCardId(bytes);
        if (!cardId) return;
        ++logs;
        // Raised together with `logs`, so the values of this map add up to `logs`.
        ++logsOfCard[*cardId];
    }

    text_files::Utf8Check m_utf8;
    QByteArray m_pending;
    bool m_sawFirst = false;
};

// The review-log entry counted on a thread of its own, with its own handle on the archive.
struct LogTally {
    qint64 logs = 0;
    QHash<QString, qint64> logsOfCard;
    std::optional<QString> error;
};

// Turns every standard exception into text in `error`, which analyzeArchive raises again once it
// has joined the job. A libzip handle must not be used by two threads at once, hence the second
// zip_open.
LogTally countLogs(const QString& path, const package_archive::Entry& entry) {
    LogTally out;
    try {
        int code = 0;
        std::unique_ptr<zip_t, ZipCloser> za(zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code));
        if (!za) throw PackageError(QStringLiteral("The archive cannot be read"));
        LogCounter counter;
        streamEntry(za.get(), entry, std::nullopt, [&counter](const char* data, qsizetype size) { counter.feed(data, size); });
        counter.finish();
        // Taken over only after finish() has passed: a tally with an error carries no partial
        // counts.
        out.logs = counter.logs;
        out.logsOfCard = std::move(counter.logsOfCard);
    } catch (const std::exception& e) {
        out.error = errorText(e);
    }
    return out;
}

// Worker side of the archive preview. Throws when the import would refuse the archive.
DataPackageReport analyzeArchive(const QString& path, DataPackageType type, qint64 nowMs) {
    if (!QFileInfo(path).isFile()) throw NotFoundError(QStringLiteral("The file %1 does not exist").arg(path));
    const package_archive::Listing listing = package_archive::check(path);
    int code = 0;
    std::unique_ptr<zip_t, ZipCloser> za(zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code));
    if (!za) throw PackageError(QStringLiteral("The archive cannot be read"));

    // The review logs are counted while the cards file is read.
    QFuture<LogTally> logsJob;
    // The job owns copies of the path and the entry. If the meta or cards file throws below, this
    // function leaves without waiting, and the job may outlive its locals.
    if (listing.logsCsv) logsJob = QtConcurrent::run([path, entry = *listing.logsCsv] { return countLogs(path, entry); });

    QMap<QString, QString> meta;
    if (listing.meta) {
        const QByteArray bytes = readEntry(za.get(), *listing.meta, ImportExportService::kMetaPreviewBytes);
        // A cut meta file may end inside a character; what comes before it must be UTF-8.
        text_files::Utf8Check check;
        // The end check runs only when the whole entry was read. A limit that falls between the
        // two bytes of "é" would otherwise reject a valid file.
        if (!check.feed(bytes.constData(), bytes.size()) || (bytes.size() == listing.meta->size && !check.finish())) {
            throw PackageError(QStringLiteral("The meta file is not UTF-8 text (byte %1)").arg(check.firstBad()));
        }
        meta = ImportExportService::parseMeta(QString::fromUtf8(bytes));
    }

    RecordCounts records;
    if (listing.cardsCsv) {
        // Decoded as it is inflated: the bytes are never held whole beside the text.
        QString text;
        // The byte size is enough room: UTF-8 never needs fewer bytes than UTF-16 needs units (1
        // to 1 for ASCII, 3 to 1 or 4 to 2 beyond), so the text does not grow again while it is
        // filled.
        text.reserve(qsizetype(listing.cardsCsv->size));
        text_files::Utf8Check check;
        QStringDecoder decoder(QStringDecoder::Utf8);
        streamEntry(za.get(), *listing.cardsCsv, std::nullopt, [&](const char* data, qsizetype size) {
            // Has to precede decoding, since the decoder replaces bad bytes with U+FFFD instead of
            // failing.
            if (!check.feed(data, size)) {
                throw PackageError(QStringLiteral("The cards file is not UTF-8 text (byte %1)").arg(check.firstBad()));
            }
            // The decoder holds back a character split between pieces and completes it with the
            // next, so one decoder must serve the whole entry in order.
            text += decoder(QByteArrayView(data, size));
        });
        if (!check.finish()) {
            throw PackageError(QStringLiteral("The cards file is not UTF-8 text (byte %1)").arg(check.firstBad()));
        }
        // Gives back the surplus of the reservation before parsing: 300 bytes of three-byte
        // characters reserve 300 units and fill 100.
        text.squeeze();
        records = countRecords(std::move(text), nowMs);
    }

    // Waits for the log job. It is joined this late because the logs can be assigned to groups
    // only once the cards are known. Without a log entry the future is invalid and the tally stays
    // empty.
    LogTally logs = logsJob.isValid() ? logsJob.result() : LogTally{};
    if (logs.error) throw PackageError(*logs.error);
    QMap<QString, qint64> groupLogCounts;
    for (auto it = logs.logsOfCard.cbegin(); it != logs.logsOfCard.cend(); ++it) {
        const auto group = records.groupOfCard.constFind(it.key());
        // Logs of cards that are not in the cards file belong to no group but stay in the total:
        // of 10 logs with 3 unknown ids, logCount is 10 and the groups add up to 7.
        if (group != records.groupOfCard.constEnd()) groupLogCounts[*group] += it.value();
    }

    DataPackageReport report;
    report.packageType = type;
    // Groups named by the meta file come first, in its order, then those found only in the cards.
    // With "B, A,,B" and cards in A and C the list is B, A, C. B then has no entry in
    // groupCardCounts.
    for (const QString& part : meta.value(QStringLiteral("groups")).split(QLatin1Char(','))) {
        const QString name = part.trimmed();
        if (!name.isEmpty() && !report.groups.contains(name)) report.groups.append(name);
    }
    for (const QString& name : std::as_const(records.groups)) {
        if (!report.groups.contains(name)) report.groups.append(name);
    }
    // The cards the import would store: the meta file's count is not taken over the file's.
    report.cards = records.cards;
    report.mediaCount = listing.media.size();
    for (const package_archive::Entry& entry : listing.media) report.mediaBytes += entry.size;
    report.logCount = logs.logs;
    // Tested with contains() so that an author left empty in the meta file stays empty; only a
    // missing key gets the default.
    report.author = meta.contains(QStringLiteral("author")) ? meta.value(QStringLiteral("author")) : kDefaultAuthor;
    report.description = meta.value(QStringLiteral("description"));
    report.source = meta.value(QStringLiteral("source"));
    report.language = meta.value(QStringLiteral("language"));
    report.groupCardCounts = records.groupCardCounts;
    report.groupLogCounts = groupLogCounts;
    return report;
}

// Worker side of the cards-file and Anki previews.
DataPackageReport analyzeText(const QString& path, bool ankiFile, qint64 nowMs) {
    QString text = TextService::readUtf8File(path);
    DataPackageReport report;
    report.author = kDefaultAuthor;
    // The content can overrule the extension: a .csv file holding an Anki export is reported as
    // txt. The test must come before the text is moved away below.
    const bool anki = ankiFile || TextService::isAnkiTxtFormat(text);
    report.packageType = anki ? DataPackageType::txt : DataPackageType::csv;
    RecordCounts records;
    if (anki) {
        for (const AnkiNote& note : TextService::readAnkiNotes(text).notes) records.add(note.deck, std::nullopt);
        // An Anki file without notes still names one group, with no card and no entry in
        // groupCardCounts.
        if (records.groups.isEmpty()) records.groups.append(QStringLiteral("Default"));
    } else {
        records = countRecords(std::move(text), nowMs);
        // A cards file has no log lines, so the rows with a readable review time stand in: 5 rows
        // of which 2 were reviewed give 2.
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
    // Only the last dot counts, in any case: "cards.old.ZIP" gives ".zip". A name without a dot
    // gives an empty extension, which matches no branch and ends in an answer of none without a
    // warning.
    const QString extension = dot < 0 ? QString() : name.mid(dot).toLower();
    const qint64 nowMs = Clock::nowMs();
    // Set in each branch before the work that can throw, so it is not null when the warning prints
    // it.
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

std::optional<QString> ImportExportService::logLineCardId(QByteArrayView line) {
    // Every double quote flips quoting, which splits fields exactly as parseCSVLine does; the
    // delimiters are ASCII, so the UTF-8 bytes can be scanned as they are.
    bool quoted = false;
    // Counts fields from 1. In "l1,c7,3,0,0,0" the comma at 2 sets idStart to 3, the one at 5 sets
    // idEnd to 5, and the fifth comma makes six fields and ends the scan, leaving "c7".
    int fields = 1;
    qsizetype idStart = 0;
    qsizetype idEnd = line.size();
    for (qsizetype i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            // A doubled quote inside a quoted field flips twice and leaves the state as it was.
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            ++fields;
            if (fields == 2) idStart = i + 1;
            if (fields == 3) idEnd = i;
            if (fields == 6) break;
        }
    }
    // A log needs at least six fields. With that many, both ends of the id have been set by the
    // scan.
    if (fields < 6) return std::nullopt;
    const QByteArrayView bytes = line.sliced(idStart, idEnd - idStart);
    // The usual id: printable ASCII at both ends and no quote, nothing to trim or unquote.
    const auto plain = [](char c) { return c > 0x20 && c < 0x7f; };
    // Only the ends must be ASCII; other characters inside the id are fine. A blank or a non-ASCII
    // character at an end takes the slow path, as it might need trimming.
    if (!bytes.isEmpty() && plain(bytes.front()) && plain(bytes.back()) && !bytes.contains('"')) {
        return QString::fromUtf8(bytes);
    }
    // Only the id field is parsed. A comma inside its quotes does not split it, so the first cell
    // is the whole id.
    const QString cell = TextService::parseCSVLine(QString::fromUtf8(line.sliced(idStart, idEnd - idStart))).value(0);
    QString id = TextService::trimText(cell);
    if (id.isEmpty()) return std::nullopt;
    return id;
}

QCoro::Task<std::optional<DataPackageReport>> ImportExportService::estimatePackage(QString author, QStringList groupNames,
                                                                                   DataPackageType type) {
    QStringList names;
    for (const QString& name : std::as_const(groupNames)) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty()) names.append(trimmed);
    }
    // A zip selection without a usable name is answered as empty here; the other types pass the
    // empty list on to selectionReport.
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
    // With nothing selected only the card count drops to 0; groups, logs and the per-group counts
    // stay those of the file.
    if (selected.isEmpty()) {
        out.cards = 0;
        return out;
    }
    // Media figures and the meta texts remain those of the whole file; groups, cards and logs are
    // rebuilt from the selection. Names must be distinct, as one listed twice is added twice.
    out.groups = selected;
    out.cards = 0;
    out.logCount = 0;
    out.groupCardCounts.clear();
    out.groupLogCounts.clear();
    for (const QString& name : selected) {
        // A name the file does not have counts as 0 and still gets its entries. logCount becomes
        // the sum over groups, so logs without a known card drop out even when every group is
        // selected.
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
        // The user cancelled: neither callback runs.
        if (!target) co_return false;
        // Written beside the target and renamed over it: a replaced file is whole or untouched.
        co_await offMainThread([source = builtFile, path = *target] {
            QFile in(source);
            if (!in.open(QIODevice::ReadOnly)) {
                throw FileSystemError(QStringLiteral("Could not read %1: %2").arg(source, in.errorString()));
            }
            // Until commit() the target is untouched; a throw before it destroys `out`, which
            // discards the temporary file.
            QSaveFile out(path);
            if (!out.open(QIODevice::WriteOnly)) {
                throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, out.errorString()));
            }
            QByteArray buffer(qsizetype(package_archive::kBufferBytes), Qt::Uninitialized);
            for (;;) {
                const qint64 got = in.read(buffer.data(), buffer.size());
                if (got < 0) throw FileSystemError(QStringLiteral("Could not read %1: %2").arg(source, in.errorString()));
                if (got == 0) break;
                // A short write, as on a full disk, counts as a failure.
                if (out.write(buffer.constData(), got) != got) {
                    throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, out.errorString()));
                }
            }
            // Errors in the final flush or rename appear only here, so success must not be
            // reported earlier.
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
    // Called outside the try block, so an exception from the callback is not taken for a failed
    // save.
    if (onSaved) onSaved(*target);
    co_return true;
}
