// The cards CSV import pipeline: a file or text of any size becomes stored cards, chunk by
// chunk, with the duplicate question asked once.
#include <QCoro/QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "exchange/csv_row_stream.h"
#include "exchange/text_service.h"
#include "exchange/text_service_files.h"
#include "storage/database_service.h"
#include "storage/heap_policy.h"
#include "storage/huge_pages.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"

namespace {

// Chunks stored in one transaction by imports of more than kRowsForJointWrites rows, and of
// more than kRowsForLargeWrites rows; smaller ones store each chunk on its own. Random ids
// spread every write over most of the id index, so each commit rewrites nearly all of it:
// fewer, larger writes rewrite it less often.
constexpr qsizetype kChunksPerWrite = 10;
constexpr qsizetype kRowsForJointWrites = 10'000;
constexpr qsizetype kChunksPerLargeWrite = 40;
constexpr qsizetype kRowsForLargeWrites = 50'000;

QCoro::Task<void> yieldToEventLoop() { co_await QCoro::sleepFor(std::chrono::milliseconds(0)); }

bool startsWith(const QByteArray& bytes, std::initializer_list<unsigned char> mark) {
    if (bytes.size() < qsizetype(mark.size())) return false;
    qsizetype i = 0;
    for (const unsigned char b : mark) {
        if (static_cast<unsigned char>(bytes[i++]) != b) return false;
    }
    return true;
}

// What a file that is not UTF-8 looks like instead, when its byte-order mark tells.
QString otherEncoding(const QByteArray& bytes) {
    if (startsWith(bytes, {0xFF, 0xFE, 0x00, 0x00}) || startsWith(bytes, {0x00, 0x00, 0xFE, 0xFF}))
        return QStringLiteral("UTF-32");
    if (startsWith(bytes, {0xFF, 0xFE}) || startsWith(bytes, {0xFE, 0xFF})) return QStringLiteral("UTF-16");
    return {};
}

// A file is read in pieces of this size.
constexpr qint64 kReadPieceBytes = 4 << 20;

void report(const std::function<void(qsizetype, qsizetype)>& onProgress, qsizetype done, qsizetype total) {
    if (onProgress) onProgress(done, total);
}

}  // namespace

QString TextService::readUtf8File(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) throw NotFoundError(QStringLiteral("File not found: ") + path);
    // Checked before reading: a file this large is no cards file and would only fill memory.
    if (info.size() > kMaxImportFileBytes)
        throw QuibbetError(QStringLiteral("the file is larger than 512 MB"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Could not read %1").arg(path));
    // Decoded piece by piece into text of its final size: the whole file is never held as
    // bytes and text at once. UTF-8 never takes fewer bytes than UTF-16 units.
    QString text(info.size(), Qt::Uninitialized);
    adviseHugePages(text.data(), size_t(text.size()) * sizeof(QChar));
    QChar* out = text.data();
    QStringDecoder decoder(QStringDecoder::Utf8);
    text_files::Utf8Check check;
    QByteArray start;
    // One buffer for every piece: a fresh one each time is fresh memory, a page fault per 4 KiB.
    QByteArray piece;
    qint64 total = 0;
    while (true) {
        piece.resize(kReadPieceBytes);
        piece.resize(std::max<qint64>(0, file.read(piece.data(), kReadPieceBytes)));
        if (file.error() != QFileDevice::NoError)
            throw FileSystemError(QStringLiteral("Could not read %1").arg(path));
        if (piece.isEmpty()) break;
        total += piece.size();
        // A file that grew since it was measured.
        if (total > info.size()) throw QuibbetError(QStringLiteral("the file changed while it was read"));
        if (start.isEmpty()) start = piece.left(4);
        if (!check.feed(piece.constData(), piece.size())) break;
        out = decoder.appendToBuffer(out, piece);
    }
    if (check.firstBad() >= 0 || !check.finish()) {
        const QString other = otherEncoding(start);
        if (!other.isEmpty())
            throw QuibbetError(QStringLiteral("the file is not UTF-8 text (it is %1)").arg(other));
        throw QuibbetError(QStringLiteral("the file is not UTF-8 text (byte %1)").arg(check.firstBad()));
    }
    if (decoder.hasError()) throw QuibbetError(QStringLiteral("the file is not UTF-8 text"));
    text.truncate(out - text.constData());
    return text;
}

QCoro::Task<ImportSummary> TextService::importFromPath(QString path, ImportOptions options) {
    try {
        QString content = co_await offMainThread([path] { return readUtf8File(path); });
        co_return co_await importFromContent(std::move(content), std::move(options));
    } catch (const std::exception& e) {
        throw QuibbetError(QStringLiteral("Failed to import CSV: ") + errorText(e));
    }
}

QCoro::Task<ImportSummary> TextService::importFromContent(QString content, ImportOptions options) {
    co_return co_await parseContent(std::move(content), std::move(options));
}

QCoro::Task<ImportSummary> TextService::parseContent(QString content, ImportOptions options) {
    const auto blank = [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); };
    if (std::all_of(content.cbegin(), content.cend(), blank)) co_return ImportSummary{};
    if (isAnkiTxtFormat(content)) {
        co_return co_await importFromAnkiTxt(std::move(content), std::move(options.onConflictCheck),
                                             std::move(options.onProgress),
                                             std::move(options.conflictLocalizations));
    }

    QSet<QString> wanted;
    const bool filtered = options.selectedGroups && !options.selectedGroups->isEmpty();
    if (filtered) {
        for (const QString& name : std::as_const(*options.selectedGroups))
            wanted.insert(trimText(name.toLower()));
    }
    const auto unwanted = [filtered, wanted](const QString& group) {
        return filtered && !wanted.contains(trimText(group).toLower());
    };
    // Trimmed and scanned on the worker: a long text is never copied on the main loop. The
    // rows are read again a chunk at a time as they are stored, never all held at once.
    const qint64 nowMs = Clock::nowMs();
    const CsvRowStream stream =
        co_await offMainThread([content = std::move(content), nowMs, unwanted]() mutable {
            text_files::trimInPlace(content);
            text_files::normalizeBreaksInPlace(content);
            return CsvRowStream::scan(std::exchange(content, {}), nowMs,
                                      [unwanted](const QString& group) { return !unwanted(group); });
        });
    // Rows refused by the reader (of the groups imported) are skipped, each named by its line.
    ImportSummary refused;
    for (const CsvRowRefusal& refusal : stream.refused()) {
        if (unwanted(refusal.group)) continue;
        ++refused.skipped;
        refused.notes.append(QStringLiteral("Row %1: %2").arg(refusal.line).arg(refusal.reason));
    }
    if (stream.readRows() == 0) {
        report(options.onProgress, 0, 0);
        co_return refused;
    }
    const qsizetype total = std::max<qsizetype>(1, stream.readRows());
    const qsizetype rowCount = stream.rowCount();
    if (rowCount == 0) co_return refused;

    // All of the file's groups at once, each resolved by the first row naming it: a file of
    // thousands of groups is one look-up and one write, not thousands of each.
    QList<DatabaseService::GroupByName> wantedGroups;
    wantedGroups.reserve(stream.namings().size());
    for (const CsvRowStream::Naming& naming : stream.namings())
        wantedGroups.append({naming.name, naming.groupId});
    const QHash<QString, QString> groupMap =
        co_await DatabaseService::resolveGroupsByName(std::move(wantedGroups));

    QSet<QString> groupIds;
    for (const QString& id : std::as_const(groupMap)) groupIds.insert(id);
    const ContentKeys contentKeys = co_await contentKeysOf(groupIds);
    const ConflictMap duplicateRows = co_await findDuplicateStreamRows(stream, groupMap);
    const auto answer = co_await askStrategy(duplicateRows.size(), std::move(options.onConflictCheck),
                                             std::move(options.conflictLocalizations));
    if (!answer) co_return refused + ImportSummary{.skipped = rowCount};

    const ConflictAlgorithm rule = answer->strategy == ImportConflictStrategy::replace
                                       ? ConflictAlgorithm::replace
                                       : ConflictAlgorithm::ignore;
    CopyGroups copyGroups;
    ImportSummary summary = refused;
    // A large import writes its chunks a few to a transaction, each reported once written:
    // every commit rewrites the index pages it touches, and random ids touch many.
    const qsizetype chunksPerWrite = rowCount > kRowsForLargeWrites   ? kChunksPerLargeWrite
                                     : rowCount > kRowsForJointWrites ? kChunksPerWrite
                                                                      : 1;
    // Room for a whole write at once: growing a list of thousands of cards chunk by chunk
    // moves it again and again on this thread.
    const qsizetype rowsPerWrite = std::min(rowCount, chunksPerWrite * kImportChunkRows);
    QList<FlashCard> unwritten;
    unwritten.reserve(rowsPerWrite);
    QList<qsizetype> unreported;
    bool unflushed = false;
    // The next chunks are decided, and their write prepared, while the worker stores the ones
    // before them. A host that failed once is not waited for again in later chunks.
    DatabaseService::BulkWriteRun run(std::make_shared<FailedImageHosts>(), rowCount);
    const auto reportLater = [&options, total](QList<qsizetype> done) {
        return [onProgress = options.onProgress, done = std::move(done), total] {
            for (const qsizetype d : done) report(onProgress, d, total);
        };
    };
    // The rows of one write are read on a worker while the write before them is prepared.
    const auto readWrite = [&stream, rowsPerWrite, rowCount](qsizetype from) {
        return offMainThread([stream, from, rowsPerWrite, rowCount] {
            QList<QList<CsvCardRow>> chunks;
            for (qsizetype at = from; at < std::min(from + rowsPerWrite, rowCount); at += kImportChunkRows)
                chunks.append(stream.rows(at, kImportChunkRows));
            // Read for the last time: the duplicates were found before the first write.
            stream.release(from + rowsPerWrite);
            return chunks;
        });
    };
    std::optional<QCoro::Task<QList<QList<CsvCardRow>>>> nextRead;
    QList<QList<CsvCardRow>> chunks;
    qsizetype chunksFrom = 0;  // the first row of `chunks`
    std::exception_ptr failure;
    try {
        nextRead.emplace(readWrite(0));
        for (qsizetype from = 0; from < rowCount; from += kImportChunkRows) {
            if (from >= chunksFrom + chunks.size() * kImportChunkRows) {
                chunks = co_await std::move(*nextRead);
                nextRead.reset();
                chunksFrom = from;
                if (from + rowsPerWrite < rowCount) nextRead.emplace(readWrite(from + rowsPerWrite));
            }
            ChunkProcessingResult chunk = co_await handleChunkImportWithStrategy(
                std::exchange(chunks[(from - chunksFrom) / kImportChunkRows], {}), groupMap, *answer,
                duplicateRows, from, contentKeys, copyGroups);
            unwritten += std::move(chunk.cards);
            summary = summary + chunk.summary;
            const qsizetype processed = std::min(from + kImportChunkRows, rowCount);
            unreported.append(std::min(processed, total));
            if (unreported.size() < chunksPerWrite && processed < rowCount) {
                co_await yieldToEventLoop();
                continue;
            }
            // Only the last write waits for the disk, and brings the ones before it along. The
            // run holds the next write back until the one before it is stored.
            const bool last = processed >= rowCount;
            if (!unwritten.isEmpty()) unflushed = !last;
            co_await run.add(std::exchange(unwritten, {}), rule,
                             last ? BulkDurability::waitForDisk : BulkDurability::later,
                             reportLater(std::exchange(unreported, {})));
            if (!last) unwritten.reserve(rowsPerWrite);
            // The rows were read on other threads, whose heaps keep what they freed; the cards
            // grow on this one. Handed back as the rows go, the two are not held side by side.
            if (rowCount > kRowsForLargeWrites) {
                co_await offMainThread([] {
                    heap_policy::returnFreedMemory();
                    return true;
                });
            } else {
                co_await yieldToEventLoop();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Awaited also after a failure here: the writes queued must not outlive the import.
    co_await run.finish(failure);
    if (unflushed) co_await DatabaseService::flushToDisk();
    report(options.onProgress, total, total);
    // A read still under way is awaited (it holds the text); rows left over by a failure are
    // freed on a worker: freeing their texts here would stall the window.
    if (nextRead) chunks += co_await std::move(*nextRead);
    co_await offMainThread([chunks = std::move(chunks)]() mutable {
        chunks = {};
        return true;
    });
    co_return summary;
}

QCoro::Task<ChunkProcessingResult> TextService::handleChunkImportWithStrategy(
    QList<CsvCardRow> chunk, const QHash<QString, QString>& groupMap, ImportConflictResult answer,
    const ConflictMap& duplicateRows, qsizetype firstPosition, const ContentKeys& contentKeys,
    CopyGroups& copyGroups) {
    ChunkProcessingResult result;
    result.cards.reserve(chunk.size());
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        const CsvCardRow& row = chunk.at(i);
        const QString groupName = trimText(row.group);
        const CsvRowKey key{row.id.value_or(QString()), trimText(row.front), groupName,
                            groupMap.value(groupName)};
        const CsvRowOutcome outcome =
            co_await decideCsvRow(key, firstPosition + i, answer, duplicateRows, contentKeys, copyGroups);
        result.summary = result.summary + countOne(outcome.count);
        if (!outcome.stored) continue;
        const QString copyName = copyGroups.nameOf(outcome.groupId);
        result.cards.append(FlashCard({.id = outcome.cardId,
                                       .front = key.front,
                                       .back = trimText(row.back),
                                       .groupId = outcome.groupId,
                                       .group = copyName.isEmpty() ? groupName : copyName,
                                       .reps = row.reps,
                                       .stability = row.stability,
                                       .difficulty = row.difficulty,
                                       .elapsedDays = 0,
                                       .scheduledDays = row.scheduledDays,
                                       .lapses = row.lapses,
                                       .state = row.state,
                                       .nextReview = row.nextReview,
                                       .createdAt = row.createdAt,
                                       .updatedAt = row.updatedAt,
                                       .lastReview = row.lastReview,
                                       // Every imported card is live: a deletion time in the
                                       // file would store the card hidden, or delete the card
                                       // it replaces.
                                       .deletedAt = std::nullopt}));
    }
    co_return result;
}
