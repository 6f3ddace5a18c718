// Previews of imports and exports: what a file or a selection of groups holds, counted the
// way the import or export will count it.
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <zip.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exchange/csv_row_stream.h"
#include "exchange/import_export_service.h"
#include "exchange/package_archive.h"
#include "exchange/text_service.h"
#include "exchange/text_service_files.h"
#include "models/card_id.h"
#include "storage/huge_pages.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"
#include "utils/side_by_side.h"

namespace {

const QString kDefaultAuthor = QStringLiteral("quibbet");

// The cards of a cards file as the import reads them, reduced to what a preview shows.
struct RecordCounts {
    qint64 cards = 0;
    qint64 reviewed = 0;  // records with a readable review time
    QStringList groups;   // final group names in order of first appearance
    QMap<QString, qint64> groupCardCounts;
    // Card id -> index in `groups`, the later record winning; kept only when asked for.
    QHash<CardId, qint32> groupOfCard;
    bool byCard = false;

    void add(const QString& group, const std::optional<QString>& id) {
        ++cards;
        const qint32 index = indexOf(group);
        ++groupCardCounts[group];
        if (byCard && id && !id->isEmpty()) groupOfCard.insert(CardId(*id), index);
    }

    // Takes in the counts of the records that follow these.
    void append(RecordCounts&& later) {
        cards += later.cards;
        reviewed += later.reviewed;
        QList<qint32> indexes;
        indexes.reserve(later.groups.size());
        for (const QString& group : std::as_const(later.groups)) {
            indexes.append(indexOf(group));
            groupCardCounts[group] += later.groupCardCounts.value(group);
        }
        for (auto it = later.groupOfCard.cbegin(); it != later.groupOfCard.cend(); ++it)
            groupOfCard.insert(it.key(), indexes.at(it.value()));
    }

private:
    QHash<QString, qint32> groupIndex;

    qint32 indexOf(const QString& group) {
        const auto found = groupIndex.constFind(group);
        if (found != groupIndex.constEnd()) return *found;
        groups.append(group);
        groupCardCounts.insert(group, 0);
        return groupIndex.insert(group, qint32(groups.size() - 1)).value();
    }
};

// Counted as the import reads the rows, a chunk at a time, in parts side by side for a large
// file: the rows are never all held at once.
RecordCounts countRecords(QString text, qint64 nowMs, bool byCard) {
    RecordCounts out;
    out.byCard = byCard;
    if (TextService::isAnkiTxtFormat(text)) {
        for (const AnkiNote& note : TextService::readAnkiNotes(text).notes) out.add(note.deck, std::nullopt);
        return out;
    }
    text_files::trimInPlace(text);
    text_files::normalizeBreaksInPlace(text);
    if (text.isEmpty()) return out;
    const CsvRowStream stream = CsvRowStream::scan(std::exchange(text, {}), nowMs, {});
    const qsizetype rows = stream.rowCount();
    constexpr qsizetype kRowsAtOnce = 10 * TextService::kImportChunkRows;
    const int parts = rows < 4 * kRowsAtOnce ? 1 : std::clamp(QThread::idealThreadCount(), 1, 4);
    const qsizetype perPart = (rows / parts + kRowsAtOnce) / kRowsAtOnce * kRowsAtOnce;
    std::vector<RecordCounts> counted(static_cast<size_t>(parts));
    sideBySide(parts, [&](int part) {
        RecordCounts& mine = counted[size_t(part)];
        mine.byCard = byCard;
        const qsizetype end = std::min(rows, (part + 1) * perPart);
        for (qsizetype first = part * perPart; first < end; first += kRowsAtOnce) {
            for (const CsvCardRow& row : stream.rows(first, std::min(kRowsAtOnce, end - first))) {
                mine.add(row.group, row.id);
                if (row.lastReview) ++mine.reviewed;
            }
        }
    });
    for (RecordCounts& part : counted) out.append(std::move(part));
    return out;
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

// Copies of keys in blocks that never move, so views of them stay valid.
class KeyStore {
public:
    std::string_view keep(std::string_view key) {
        if (m_blocks.empty() || m_used + key.size() > m_blockSize) {
            const size_t size = std::max(kBlockBytes, key.size());
            m_blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
            m_blockSize = size;
            m_used = 0;
        }
        char* at = m_blocks.back().get() + m_used;
        std::memcpy(at, key.data(), key.size());
        m_used += key.size();
        return {at, key.size()};
    }

private:
    // A stripe of the shared counts holds a few thousand ids.
    static constexpr size_t kBlockBytes = size_t(64) << 10;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    size_t m_blockSize = 0;
    size_t m_used = 0;
};

// The card id of a review-log line as UTF-8: a view into the line, or into `scratch` when the
// cell had to be unquoted or trimmed.
std::optional<QByteArrayView> logLineCardIdBytes(QByteArrayView line, QByteArray& scratch);

using IdCounts = std::unordered_map<std::string_view, qint64>;

// Logs by card id, counted by several threads at once into one table: a separate table for
// each thread would hold every card id once per thread. The ids are spread over stripes,
// each with its own lock.
class SharedIdCounts {
public:
    void add(std::string_view id) {
        Stripe& stripe = m_stripes[std::hash<std::string_view>{}(id) % kStripes];
        std::lock_guard lock(stripe.mutex);
        const auto found = stripe.counts.find(id);
        if (found != stripe.counts.end()) {
            ++found->second;
        } else {
            stripe.counts.emplace(stripe.keys.keep(id), 1);
        }
    }

    // Only once no thread adds any more.
    template <typename F>
    void forEach(F visit) const {
        for (const Stripe& stripe : m_stripes) {
            for (const auto& [id, n] : stripe.counts) visit(id, n);
        }
    }

private:
    static constexpr size_t kStripes = 64;
    struct Stripe {
        std::mutex mutex;
        KeyStore keys;
        IdCounts counts;  // keys held by `keys`
    };
    std::array<Stripe, kStripes> m_stripes;
};

// The review-log file as the log import reads it: the first non-blank line naming "card_id" or
// "rating" is its header; a line counts when it reads as a log. The file is cut at line ends into
// pieces that a few threads count at once.
struct LogPiece {
    QByteArray bytes;
    qint64 offset = 0;  // of its first byte in the file
    qsizetype index = 0;
    bool last = false;
};

// What a piece leaves to be settled in file order: its first non-blank line, which may be the
// header, and the first byte that is not UTF-8.
struct PieceOutcome {
    std::optional<QByteArray> firstLine;
    std::optional<qint64> firstBad;
    std::optional<QString> failure;  // the piece could not be counted (out of memory)
};

bool isBlankLine(QByteArrayView line) { return TextService::trimText(QString::fromUtf8(line)).isEmpty(); }

bool isLogHeader(QByteArrayView line) {
    const QString lower = QString::fromUtf8(line).toLower();
    return lower.contains(QLatin1String("card_id")) || lower.contains(QLatin1String("rating"));
}

class LogCounter {
public:
    explicit LogCounter(SharedIdCounts& logsOfCard) : m_logsOfCard(logsOfCard) {}

    qint64 logs = 0;

    void count(QByteArrayView line) {
        const std::optional<QByteArrayView> cardId = logLineCardIdBytes(line, m_scratch);
        if (!cardId) return;
        ++logs;
        // Counted by the id's bytes: a million lines make no text of their own.
        m_logsOfCard.add(std::string_view(cardId->data(), size_t(cardId->size())));
    }

    // A piece begins at a line start, so it is UTF-8 by itself exactly when the file is up to it.
    PieceOutcome piece(const LogPiece& piece) {
        PieceOutcome out;
        text_files::Utf8Check check;
        if (!check.feed(piece.bytes.constData(), piece.bytes.size()) || (piece.last && !check.finish())) {
            out.firstBad = piece.offset + check.firstBad();
            return out;
        }
        const QByteArrayView bytes(piece.bytes);
        qsizetype from = 0;
        while (from < bytes.size()) {
            qsizetype end = bytes.indexOf('\n', from);
            if (end < 0) end = bytes.size();
            const QByteArrayView line = bytes.sliced(from, end - from);
            if (!out.firstLine) {
                if (!isBlankLine(line)) out.firstLine = line.toByteArray();
            } else {
                count(line);
            }
            from = end + 1;
        }
        return out;
    }

private:
    SharedIdCounts& m_logsOfCard;
    QByteArray m_scratch;
};

// The review-log entry counted on a thread of its own, with its own handle on the archive.
struct LogTally {
    qint64 logs = 0;
    std::shared_ptr<SharedIdCounts> logsOfCard;
    std::optional<QString> error;
};

QString notUtf8(qint64 byte) { return QStringLiteral("The review-log file is not UTF-8 text (byte %1)").arg(byte); }

LogTally countLogs(const QString& path, const package_archive::Entry& entry) {
    LogTally out;
    const int threads = std::clamp(QThread::idealThreadCount() - 1, 1, 3);
    auto logsOfCard = std::make_shared<SharedIdCounts>();
    std::vector<LogCounter> counters;
    counters.reserve(size_t(threads));
    for (int k = 0; k < threads; ++k) counters.emplace_back(*logsOfCard);
    std::vector<PieceOutcome> outcomes;
    std::deque<LogPiece> queue;
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    std::vector<std::thread> workers;
    const auto stop = [&] {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        changed.notify_all();
        for (std::thread& worker : workers) worker.join();
        workers.clear();
    };
    try {
        for (LogCounter& counter : counters) {
            workers.emplace_back([&, counter = &counter] {
                for (;;) {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return closed || !queue.empty(); });
                    if (queue.empty()) return;
                    LogPiece piece = std::move(queue.front());
                    queue.pop_front();
                    changed.notify_all();
                    lock.unlock();
                    PieceOutcome outcome;
                    try {
                        outcome = counter->piece(piece);
                    } catch (const std::exception& e) {
                        outcome.failure = errorText(e);
                    }
                    lock.lock();
                    outcomes[size_t(piece.index)] = std::move(outcome);
                }
            });
        }
    } catch (const std::system_error& e) {
        stop();
        out.error = QStringLiteral("No thread to count the review logs: %1").arg(QString::fromLocal8Bit(e.what()));
        return out;
    }
    const auto hand = [&](LogPiece piece) {
        std::unique_lock lock(mutex);
        // A few pieces wait at most, so the file is never held whole.
        changed.wait(lock, [&] { return queue.size() < size_t(threads); });
        outcomes.emplace_back();
        queue.push_back(std::move(piece));
        changed.notify_all();
    };
    LogPiece current;
    qsizetype pieces = 0;
    std::optional<QString> readError;
    try {
        int code = 0;
        std::unique_ptr<zip_t, ZipCloser> za(zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &code));
        if (!za) throw PackageError(QStringLiteral("The archive cannot be read"));
        streamEntry(za.get(), entry, std::nullopt, [&](const char* data, qsizetype size) {
            current.bytes.append(data, size);
            const qsizetype cut = current.bytes.lastIndexOf('\n');
            if (current.bytes.size() < package_archive::kBufferBytes || cut < 0) return;
            LogPiece next{current.bytes.mid(cut + 1), current.offset + cut + 1, 0, false};
            current.bytes.truncate(cut + 1);
            current.index = pieces++;
            hand(std::move(current));
            current = std::move(next);
        });
    } catch (const std::exception& e) {
        readError = errorText(e);
    }
    if (!readError) {
        current.index = pieces++;
        current.last = true;
        hand(std::move(current));
    }
    stop();

    // Settled in file order, as one reader going through the file would meet them.
    for (const PieceOutcome& outcome : outcomes) {
        if (outcome.firstBad) {
            out.error = notUtf8(*outcome.firstBad);
            return out;
        }
        if (outcome.failure) {
            out.error = outcome.failure;
            return out;
        }
    }
    if (readError) {
        // What was read before the failure was checked before it.
        text_files::Utf8Check check;
        if (!check.feed(current.bytes.constData(), current.bytes.size())) {
            out.error = notUtf8(current.offset + check.firstBad());
        } else {
            out.error = readError;
        }
        return out;
    }
    LogCounter& first = counters.front();
    bool sawHeaderLine = false;
    for (const PieceOutcome& outcome : outcomes) {
        if (!outcome.firstLine) continue;
        if (!sawHeaderLine) {
            sawHeaderLine = true;
            if (isLogHeader(*outcome.firstLine)) continue;
        }
        first.count(*outcome.firstLine);
    }
    for (const LogCounter& counter : counters) out.logs += counter.logs;
    out.logsOfCard = std::move(logsOfCard);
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
    if (listing.logsCsv) logsJob = QtConcurrent::run([path, entry = *listing.logsCsv] { return countLogs(path, entry); });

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
        // Decoded as it is inflated: the bytes are never held whole beside the text.
        // UTF-8 never takes fewer bytes than UTF-16 takes units, so the declared size is room enough.
        QString text(qsizetype(listing.cardsCsv->size), Qt::Uninitialized);
        adviseHugePages(text.data(), size_t(text.size()) * sizeof(QChar));
        QChar* end = text.data();
        text_files::Utf8Check check;
        QStringDecoder decoder(QStringDecoder::Utf8);
        streamEntry(za.get(), *listing.cardsCsv, std::nullopt, [&](const char* data, qsizetype size) {
            if (!check.feed(data, size)) {
                throw PackageError(QStringLiteral("The cards file is not UTF-8 text (byte %1)").arg(check.firstBad()));
            }
            end = decoder.appendToBuffer(end, QByteArrayView(data, size));
        });
        if (!check.finish()) {
            throw PackageError(QStringLiteral("The cards file is not UTF-8 text (byte %1)").arg(check.firstBad()));
        }
        text.truncate(end - text.constData());
        text.squeeze();
        records = countRecords(std::move(text), nowMs, true);
    }

    LogTally logs = logsJob.isValid() ? logsJob.takeResult() : LogTally{};
    if (logs.error) throw PackageError(*logs.error);
    QMap<QString, qint64> groupLogCounts;
    if (logs.logsOfCard) {
        logs.logsOfCard->forEach([&](std::string_view id, qint64 count) {
            const auto group =
                records.groupOfCard.constFind(CardId(QString::fromUtf8(id.data(), qsizetype(id.size()))));
            if (group != records.groupOfCard.constEnd()) groupLogCounts[records.groups.at(*group)] += count;
        });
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
    // The cards the import would store: the meta file's count is not taken over the file's.
    report.cards = records.cards;
    report.mediaCount = listing.media.size();
    for (const package_archive::Entry& entry : listing.media) report.mediaBytes += entry.size;
    report.logCount = logs.logs;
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
    const bool anki = ankiFile || TextService::isAnkiTxtFormat(text);
    report.packageType = anki ? DataPackageType::txt : DataPackageType::csv;
    RecordCounts records;
    if (anki) {
        for (const AnkiNote& note : TextService::readAnkiNotes(text).notes) records.add(note.deck, std::nullopt);
        if (records.groups.isEmpty()) records.groups.append(QStringLiteral("Default"));
    } else {
        records = countRecords(std::move(text), nowMs, false);
        report.logCount = records.reviewed;
    }
    report.groups = records.groups;
    report.cards = records.cards;
    report.groupCardCounts = records.groupCardCounts;
    return report;
}

}  // namespace

QCoro::Task<std::optional<DataPackageReport>> ImportExportService::analyzeFile(QString file) {
    co_return (co_await inspectFile(std::move(file))).report;
}

QCoro::Task<ImportExportService::Inspection> ImportExportService::inspectFile(QString file) {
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
            co_return Inspection{
                co_await offMainThread([file, type, nowMs] { return analyzeArchive(file, type, nowMs); }),
                {}};
        }
        if (extension == u".csv" || extension == u".txt") {
            origin = extension == u".csv" ? "analyzeCsv" : "analyzeTxt";
            const bool anki = extension == u".txt";
            co_return Inspection{
                co_await offMainThread([file, anki, nowMs] { return analyzeText(file, anki, nowMs); }), {}};
        }
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!failure)
        co_return Inspection{std::nullopt,
                             QStringLiteral("The file type %1 cannot be imported").arg(extension)};
    qWarning("%s failed: %s", origin, qUtf8Printable(*failure));
    co_return Inspection{std::nullopt, *failure};
}

std::optional<QString> ImportExportService::logLineCardId(QByteArrayView line) {
    QByteArray scratch;
    const std::optional<QByteArrayView> id = logLineCardIdBytes(line, scratch);
    if (!id) return std::nullopt;
    return QString::fromUtf8(*id);
}

namespace {

std::optional<QByteArrayView> logLineCardIdBytes(QByteArrayView line, QByteArray& scratch) {
    // Every double quote flips quoting, which splits fields exactly as parseCSVLine does; the
    // delimiters are ASCII, so the UTF-8 bytes can be scanned as they are.
    bool quoted = false;
    int fields = 1;
    qsizetype idStart = 0;
    qsizetype idEnd = line.size();
    for (qsizetype i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            ++fields;
            if (fields == 2) idStart = i + 1;
            if (fields == 3) idEnd = i;
            if (fields == 6) break;
        }
    }
    if (fields < 6) return std::nullopt;
    const QByteArrayView bytes = line.sliced(idStart, idEnd - idStart);
    // The usual id: printable ASCII at both ends and no quote, nothing to trim or unquote.
    const auto plain = [](char c) { return c > 0x20 && c < 0x7f; };
    if (!bytes.isEmpty() && plain(bytes.front()) && plain(bytes.back()) && !bytes.contains('"')) return bytes;
    const QString cell = TextService::parseCSVLine(QString::fromUtf8(bytes)).value(0);
    const QString id = TextService::trimText(cell);
    if (id.isEmpty()) return std::nullopt;
    scratch = id.toUtf8();
    return QByteArrayView(scratch);
}

}  // namespace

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
            const auto writeFailed = [&path](const QString& why) {
                if (auto full = package_archive::fullDiskText(QFileInfo(path).absolutePath()))
                    throw FileSystemError(*full);
                throw FileSystemError(QStringLiteral("Could not write %1: %2").arg(path, why));
            };
            QFile in(source);
            if (!in.open(QIODevice::ReadOnly)) {
                throw FileSystemError(QStringLiteral("Could not read %1: %2").arg(source, in.errorString()));
            }
            QSaveFile out(path);
            if (!out.open(QIODevice::WriteOnly)) writeFailed(out.errorString());
            QByteArray buffer(qsizetype(package_archive::kBufferBytes), Qt::Uninitialized);
            for (;;) {
                const qint64 got = in.read(buffer.data(), buffer.size());
                if (got < 0) throw FileSystemError(QStringLiteral("Could not read %1: %2").arg(source, in.errorString()));
                if (got == 0) break;
                if (out.write(buffer.constData(), got) != got) writeFailed(out.errorString());
            }
            // A failed last buffered write is seen by flush, not by commit.
            if (!out.flush() || !out.commit()) writeFailed(out.errorString());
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
