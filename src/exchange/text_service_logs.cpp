// The review-log CSV (cardsrecord.csv): its writer and its reader.
#include <QDebug>
#include <QFile>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "exchange/import_export_service.h"
#include "exchange/text_service.h"
#include "exchange/text_service_files.h"
#include "storage/database_service.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"

namespace {

constexpr qsizetype kLogBatch = 5000;
// Batches of lines read side by side while the ones before them are stored.
constexpr size_t kBatchesRead = 4;
constexpr qsizetype kExportPage = 5000;

const QString kLogHeader = QStringLiteral(
    "id,card_id,rating,reviewed_at,interval_before,interval_after,duration,is_new_card,state\n");

QString ratingWord(qint64 rating) {
    if (rating <= 0) return QStringLiteral("again");
    if (rating == 1) return QStringLiteral("hard");
    if (rating == 2) return QStringLiteral("good");
    return QStringLiteral("easy");
}

// An identifier field: quoted, quotes doubled, no line break; an empty one is left bare.
void appendIdField(QString& out, const QString& id) {
    if (id.isEmpty()) return;
    QString value = id;
    value.remove(u'\r');
    value.replace(u'\n', QStringLiteral("<br>"));
    value.replace(u'"', QStringLiteral("\"\""));
    out += u'"';
    out += value;
    out += u'"';
}

QByteArray encodeLogs(const QList<ReviewLog>& logs) {
    tzset();  // the zone of this moment, as the rest of the program sees it
    QString text;
    for (const ReviewLog& log : logs) {
        appendIdField(text, log.id());
        text += u',';
        appendIdField(text, log.cardId());
        text += u',';
        text += ratingWord(log.rating());
        text += u',';
        text += TextService::formatCsvTime(log.reviewedAt());
        text += u',';
        text += QString::number(log.intervalBefore());
        text += u',';
        text += QString::number(log.intervalAfter());
        text += u',';
        text += QString::number(log.duration());
        text += log.isNewCard() ? QStringLiteral(",1,") : QStringLiteral(",0,");
        text += QString::number(log.state());
        text += u'\n';
    }
    return text.toUtf8();
}

// One page of the log table after the rowid `after`, in rowid order; no `last` past the end.
struct LogPage {
    std::optional<qint64> last;
    QList<ReviewLog> logs;
};

LogPage readLogPage(SqliteDatabase& db, qint64 after) {
    LogPage out;
    const QVariant last =
        db.scalar(QStringLiteral("SELECT max(r) FROM (SELECT rowid AS r FROM cardsrecord WHERE rowid > ? "
                                 "ORDER BY rowid LIMIT ?)"),
                  {after, kExportPage});
    if (last.isNull()) return out;
    out.last = last.toLongLong();
    out.logs = DatabaseService::readLogs(db, QStringLiteral("WHERE rowid > ? AND rowid <= ? ORDER BY rowid"),
                                         {after, *out.last});
    return out;
}

// Appends the page's logs (of the wanted cards only, when given) to the file, the header
// before the first.
void writeLogPage(text_files::StreamedFile& file, const QList<ReviewLog>& logs,
                  const std::optional<QSet<QString>>& wanted) {
    QList<ReviewLog> kept;
    if (wanted) {
        for (const ReviewLog& log : logs) {
            if (wanted->contains(log.cardId())) kept.append(log);
        }
    }
    const QByteArray bytes = encodeLogs(wanted ? kept : logs);
    if (bytes.isEmpty()) return;
    if (!file.opened()) file.write(kLogHeader.toUtf8());
    file.write(bytes);
}

// The lines of a file or of a text, as UTF-8 bytes: split at line feeds, carriage-return and
// line-feed pairs and lone carriage returns. Used from one thread at a time.
class LineSource {
public:
    static std::shared_ptr<LineSource> ofFile(const QString& path) {
        auto source = std::shared_ptr<LineSource>(new LineSource);
        source->m_path = path;
        return source;
    }
    static std::shared_ptr<LineSource> ofBytes(QByteArray bytes) {
        auto source = std::shared_ptr<LineSource>(new LineSource);
        source->m_bytes = std::move(bytes);
        return source;
    }
    ~LineSource() {
        if (m_file) std::fclose(m_file);
        std::free(m_buffer);
    }

    // Back to the first line.
    void rewind() {
        m_pos = 0;
        m_pending.clear();
        m_eof = false;
        if (!m_path.isEmpty()) {
            if (m_file) std::fclose(m_file);
            m_file = std::fopen(QFile::encodeName(m_path).constData(), "rb");
            if (!m_file) throw FileSystemError(QStringLiteral("Could not read %1").arg(m_path));
        }
    }

    // Reads the whole input once before anything is stored: checks that it is UTF-8 when
    // asked, and answers how many lines it holds at most.
    qsizetype scan(bool requireUtf8) {
        rewind();
        text_files::Utf8Check check;
        bool ok = true;
        qsizetype breaks = 0;
        const auto feed = [&](const char* data, qsizetype size) {
            if (requireUtf8) ok = check.feed(data, size);
            breaks += std::count_if(data, data + size, [](char c) { return c == '\n' || c == '\r'; });
        };
        if (m_file) {
            std::vector<char> buffer(1 << 16);
            size_t got = 0;
            while (ok && (got = std::fread(buffer.data(), 1, buffer.size(), m_file)) > 0)
                feed(buffer.data(), qsizetype(got));
            if (std::ferror(m_file)) throw FileSystemError(QStringLiteral("Could not read %1").arg(m_path));
        } else {
            feed(m_bytes.constData(), m_bytes.size());
        }
        if (ok && requireUtf8) ok = check.finish();
        if (!ok) {
            throw QuibbetError(
                QStringLiteral("Failed to import review logs: the file is not UTF-8 text (byte %1)")
                    .arg(check.firstBad()));
        }
        rewind();
        return breaks + 1;
    }

    // The next line as UTF-8 bytes; false at the end.
    bool next(QByteArray& line) {
        while (true) {
            const qsizetype cr = m_pending.indexOf('\r');
            if (cr >= 0) {
                line = m_pending.left(cr);
                m_pending.remove(0, cr + 1);
                return true;
            }
            if (m_eof) {
                if (m_pending.isEmpty()) return false;
                line = std::exchange(m_pending, {});
                return true;
            }
            if (!readRawLine(line)) {
                m_eof = true;
                continue;
            }
            // A line feed ends a line; a carriage return before it is the same break.
            if (line.endsWith('\r')) line.chop(1);
            if (!line.contains('\r')) return true;
            m_pending = std::exchange(line, {});
            m_pending.append('\r');
        }
    }

private:
    LineSource() = default;

    // One line without its line feed.
    bool readRawLine(QByteArray& raw) {
        if (m_file) {
            const ssize_t got = ::getline(&m_buffer, &m_capacity, m_file);
            if (got < 0) return false;
            // Into the line's own memory, which the next line reuses.
            raw.resize(got);
            std::memcpy(raw.data(), m_buffer, size_t(got));
        } else {
            if (m_pos >= m_bytes.size()) return false;
            qsizetype end = m_bytes.indexOf('\n', m_pos);
            if (end < 0) end = m_bytes.size();
            raw = m_bytes.mid(m_pos, end - m_pos + (end < m_bytes.size() ? 1 : 0));
            m_pos = end + 1;
        }
        if (raw.endsWith('\n')) raw.chop(1);
        return true;
    }

    QString m_path;
    std::FILE* m_file = nullptr;
    char* m_buffer = nullptr;  // getline's
    size_t m_capacity = 0;
    QByteArray m_bytes;
    qsizetype m_pos = 0;
    QByteArray m_pending;
    bool m_eof = false;
};

// The log id of a line as readLogLine reads it (empty where it has none), when the line is
// used at all (see ImportExportService::logLineCardId): only the first field is read.
QString logLineId(QByteArrayView line) {
    // Quotes flip quoting wherever they stand, as in parseCSVLine.
    bool quoted = false;
    qsizetype end = 0;
    for (; end < line.size(); ++end) {
        if (line[end] == '"') quoted = !quoted;
        if (line[end] == ',' && !quoted) break;
    }
    const QByteArrayView field = line.first(end);
    // The usual id: printable ASCII at both ends and no quote, nothing to trim or unquote.
    const auto plain = [](char c) { return c > 0x20 && c < 0x7f; };
    if (!field.isEmpty() && plain(field.front()) && plain(field.back()) && !field.contains('"')) {
        return QString::fromUtf8(field);
    }
    return TextService::trimText(TextService::parseCSVLine(QString::fromUtf8(field)).value(0));
}

// One line's fields, before the value rules; nothing for a line that is passed over.
std::optional<LogCsvLine> readLogFields(const QString& line, qint64 nowMs) {
    const QString text = TextService::trimText(line);
    if (text.isEmpty()) return std::nullopt;
    const QStringList fields = TextService::parseCSVLine(text);
    if (fields.size() < 6) return std::nullopt;
    LogCsvLine log;
    log.id = TextService::trimText(fields[0]);
    log.cardId = TextService::trimText(fields[1]);
    if (log.cardId.isEmpty()) return std::nullopt;
    log.rating = parseRating(fields[2]);
    log.reviewedAt = TextService::readCsvTime(fields[3]).value_or(nowMs);
    log.intervalBefore = TextService::readCsvInt(fields[4]).value_or(0);
    log.intervalAfter = TextService::readCsvInt(fields[5]).value_or(0);
    if (fields.size() >= 7) log.duration = TextService::readCsvInt(fields[6]).value_or(0);
    if (fields.size() >= 8) log.isNewCard = TextService::readCsvInt(fields[7]) == 1;
    if (fields.size() >= 9) log.state = TextService::readCsvInt(fields[8]).value_or(0);
    return log;
}

// Why a log may not be stored: the rules the program's own reviews keep (empty when it may).
// The review time is within the readable years already.
QString logRefusal(const LogCsvLine& log) {
    if (log.intervalBefore < 0 || log.intervalAfter < 0) return QStringLiteral("a negative interval");
    if (log.duration < 0) return QStringLiteral("a negative duration");
    if (log.state < 0 || log.state > 3) return QStringLiteral("state %1 is not 0 to 3").arg(log.state);
    return {};
}

// What reading a batch of lines gives: the ids it names or the logs it reads.
struct LinePass {
    bool done = false;
    qsizetype usable = 0;   // lines of known cards read (both passes)
    qsizetype refused = 0;  // lines of known cards whose values break the log rules
    QStringList ids;
    QList<ReviewLog> logs;
};

// Lines taken from the input in order, after the header line.
struct LineBatch {
    bool done = false;
    QList<QByteArray> lines;
};

// Takes the lines in batches, in order and from one thread at a time; each batch is then
// read by itself, so that several are read side by side.
class LogReader {
public:
    LogReader(std::shared_ptr<LineSource> source, QSet<QString> knownCardIds, qint64 nowMs)
        : m_source(std::move(source)), m_known(std::move(knownCardIds)), m_now(nowMs) {}

    void start() {
        m_source->rewind();
        m_sawFirst = false;
    }

    // The next `count` lines at most; done at the end of the input.
    LineBatch take(qsizetype count) {
        LineBatch batch;
        batch.lines.reserve(count);
        QByteArray bytes;
        while (batch.lines.size() < count) {
            if (!m_source->next(bytes)) {
                batch.done = true;
                break;
            }
            if (!m_sawFirst) {
                const QString line = QString::fromUtf8(bytes);
                if (TextService::trimText(line).isEmpty()) continue;
                m_sawFirst = true;
                const QString lower = line.toLower();
                if (lower.contains(QLatin1String("card_id")) || lower.contains(QLatin1String("rating")))
                    continue;
            }
            batch.lines.append(bytes);
        }
        return batch;
    }

    // The lines of known cards among `lines`. With `stored`, builds the logs to store (lines
    // of stored ids left out), else only collects their ids. Runs on several threads at once.
    LinePass read(const QList<QByteArray>& lines, const QSet<QString>* stored) const {
        LinePass pass;
        if (stored) pass.logs.reserve(lines.size());
        for (const QByteArray& bytes : lines) {
            if (!stored) {
                // Only the two ids are read here: the card's decides whether the line is used.
                const std::optional<QString> cardId = ImportExportService::logLineCardId(bytes);
                if (!cardId || !m_known.contains(*cardId)) continue;
                ++pass.usable;
                const QString id = logLineId(bytes);
                if (!id.isEmpty()) pass.ids.append(id);
                continue;
            }
            const std::optional<LogCsvLine> read = readLogFields(QString::fromUtf8(bytes), m_now);
            if (!read || !m_known.contains(read->cardId)) continue;
            if (!logRefusal(*read).isEmpty()) {
                ++pass.refused;
                continue;
            }
            ++pass.usable;
            if (!read->id.isEmpty() && stored->contains(read->id)) continue;
            pass.logs.append(ReviewLog({
                .id = read->id.isEmpty() ? std::nullopt : std::optional<QString>(read->id),
                .cardId = read->cardId,
                .rating = read->rating,
                .reviewedAt = read->reviewedAt,
                .intervalBefore = read->intervalBefore,
                .intervalAfter = read->intervalAfter,
                .updatedAt = m_now,
                .duration = read->duration,
                .isNewCard = read->isNewCard,
                .state = read->state,
            }));
        }
        return pass;
    }

private:
    std::shared_ptr<LineSource> m_source;
    const QSet<QString> m_known;
    const qint64 m_now;
    bool m_sawFirst = false;
};

QCoro::Task<qsizetype> importLogs(std::shared_ptr<LineSource> source, QSet<QString> knownCardIds,
                                  bool checkUtf8, std::shared_ptr<qsizetype> refused) {
    if (knownCardIds.isEmpty()) co_return 0;
    const qint64 now = Clock::nowMs();
    auto reader = std::make_shared<LogReader>(source, std::move(knownCardIds), now);
    const bool tableHasLogs = co_await DatabaseService::run([](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT EXISTS (SELECT 1 FROM cardsrecord)")).toBool();
    });
    const qsizetype linesAtMost =
        co_await offMainThread([source, checkUtf8] { return source->scan(checkUtf8); });

    // Which of the ids the file names are stored already: asked before the first insert, in
    // statements of as many ids as SQLite binds. Into a table without logs (a fresh profile)
    // no id can be stored already, so that pass is left out; the count of lines stands in for
    // the count of usable ones, which only decides whether the indexes are built once at the
    // end (a file of many lines and few usable ones has them built over a small table).
    QSet<QString> stored;
    qsizetype usable = tableHasLogs ? 0 : linesAtMost;
    while (tableHasLogs) {
        LinePass pass = co_await offMainThread([reader] {
            LineBatch batch = reader->take(30'000);
            LinePass read = reader->read(batch.lines, nullptr);
            read.done = batch.done;
            return read;
        });
        usable += pass.usable;
        if (!pass.ids.isEmpty()) {
            QStringList ids = std::move(pass.ids);
            stored += co_await DatabaseService::run([ids](SqliteDatabase& db) {
                QSet<QString> found;
                const qsizetype chunk = db.idsPerStatement(0);
                for (qsizetype from = 0; from < ids.size(); from += chunk) {
                    const QStringList part = ids.mid(from, chunk);
                    db.forEach(QStringLiteral("SELECT id FROM cardsrecord WHERE id IN (%1)")
                                   .arg(SqliteDatabase::placeholders(part.size())),
                               QVariantList(part.begin(), part.end()),
                               [&found](const SqliteStatement& row) { found.insert(row.text(0)); });
                }
                return found;
            });
        }
        if (pass.done) break;
    }

    const qsizetype incoming = usable - stored.size();
    const auto storedIds = std::make_shared<const QSet<QString>>(std::move(stored));
    co_await offMainThread([reader] {
        reader->start();
        return true;
    });
    DatabaseService::SuspendedLogIndexes indexes = co_await DatabaseService::suspendLogIndexes(incoming);
    qsizetype count = 0;
    bool unflushed = false;
    std::exception_ptr failure;
    // Batches are taken in order and read on workers, up to kBatchesRead side by side, while
    // the ones before them are stored in order.
    std::deque<QCoro::Task<LinePass>> reading;
    bool allTaken = false;
    const auto takeMore = [&reading, &allTaken, reader, storedIds]() -> QCoro::Task<void> {
        while (!allTaken && reading.size() < kBatchesRead) {
            LineBatch batch = co_await offMainThread([reader] { return reader->take(kLogBatch); });
            allTaken = batch.done;
            reading.push_back(offMainThread([reader, storedIds, lines = std::move(batch.lines)] {
                return reader->read(lines, storedIds.get());
            }));
        }
    };
    try {
        co_await takeMore();
        while (!reading.empty()) {
            LinePass pass = co_await std::move(reading.front());
            reading.pop_front();
            const bool last = reading.empty() && allTaken;
            std::optional<QCoro::Task<void>> storing;
            if (refused) *refused += pass.refused;
            if (!pass.logs.isEmpty()) {
                count += pass.logs.size();
                // Only the last batch waits for the disk, and brings the ones before it along.
                storing.emplace(DatabaseService::upsertLogBatch(
                    std::move(pass.logs), last ? BulkDurability::waitForDisk : BulkDurability::later));
                unflushed = !last;
            }
            std::exception_ptr takeFailure;
            try {
                co_await takeMore();
            } catch (...) {
                takeFailure = std::current_exception();
            }
            if (storing) co_await std::move(*storing);
            if (takeFailure) std::rethrow_exception(takeFailure);
        }
        if (unflushed) co_await DatabaseService::flushToDisk();
    } catch (...) {
        failure = std::current_exception();
    }
    // Reads still running are awaited: nothing is left working on a worker.
    while (!reading.empty()) {
        try {
            co_await std::move(reading.front());
        } catch (...) {
        }
        reading.pop_front();
    }
    // Built after the import returns, an index per job, which the screens' queries come
    // between: over a million logs the eight take seconds, and the logs are stored already.
    DatabaseService::rebuildLogIndexesLater(std::move(indexes));
    if (failure) std::rethrow_exception(failure);
    co_return count;
}

}  // namespace

qint64 parseRating(const QString& text) {
    const QString word = TextService::trimText(text.toLower());
    if (word == u"again" || word == u"0") return 0;
    if (word == u"hard" || word == u"1") return 1;
    if (word == u"good" || word == u"2") return 2;
    if (word == u"easy" || word == u"3") return 3;
    return 2;
}

std::optional<LogCsvLine> TextService::readLogLine(const QString& line, qint64 nowMs) {
    std::optional<LogCsvLine> log = readLogFields(line, nowMs);
    if (log && !logRefusal(*log).isEmpty()) return std::nullopt;
    return log;
}

QCoro::Task<qsizetype> TextService::importCardsrecordFromContent(QString content, QSet<QString> knownCardIds,
                                                                 std::shared_ptr<qsizetype> refused) {
    if (trimText(content).isEmpty()) co_return 0;
    co_return co_await importLogs(LineSource::ofBytes(content.toUtf8()), std::move(knownCardIds), false,
                                  std::move(refused));
}

QCoro::Task<qsizetype> TextService::importCardsrecordFromFile(QString path, QSet<QString> knownCardIds,
                                                              std::shared_ptr<qsizetype> refused) {
    co_return co_await importLogs(LineSource::ofFile(path), std::move(knownCardIds), true,
                                  std::move(refused));
}

QCoro::Task<std::optional<QString>> TextService::exportcardsrecordToCSV(std::optional<QSet<QString>> cardIds,
                                                                        std::optional<QString> databasePath) {
    try {
        if (!databasePath && !DatabaseService::isOpen()) co_return std::nullopt;
        const QString path = co_await text_files::configDirPath(
            QStringLiteral("quibbet_logs_") + formatTimestamp(Clock::nowMs()) + QStringLiteral(".csv"));
        auto file = std::make_shared<text_files::StreamedFile>(path);
        const auto wanted = std::make_shared<const std::optional<QSet<QString>>>(std::move(cardIds));
        // The table in pages of rowids, in the order getAllLogs reads it; each page is read
        // while the one before it is written. Another database file is read on the shared
        // pool through one connection of its own, in one read transaction: one state of the
        // file throughout, and nothing waits for the profile's own queue.
        std::shared_ptr<SqliteDatabase> other;
        if (databasePath) {
            other = co_await offMainThread([path = *databasePath] {
                auto db = std::make_shared<SqliteDatabase>(path);
                db->exec(QStringLiteral("PRAGMA query_only = ON"));
                db->exec(QStringLiteral("BEGIN"));
                return db;
            });
        }
        const auto readPage = [other](qint64 after) -> QCoro::Task<LogPage> {
            const auto read = [after](SqliteDatabase& db) { return readLogPage(db, after); };
            if (!other) co_return co_await DatabaseService::run(read);
            co_return co_await offMainThread([read, other] { return read(*other); });
        };
        LogPage page = co_await readPage(std::numeric_limits<qint64>::min());
        while (page.last) {
            QCoro::Task<LogPage> upcoming = readPage(*page.last);
            std::exception_ptr failure;
            try {
                co_await offMainThread([file, wanted, logs = std::move(page.logs)] {
                    writeLogPage(*file, logs, *wanted);
                    return true;
                });
            } catch (...) {
                failure = std::current_exception();
            }
            // Awaited whatever happened, so nothing is left running.
            page = co_await std::move(upcoming);
            if (failure) std::rethrow_exception(failure);
        }
        const bool written = co_await offMainThread([file] {
            if (!file->opened()) return false;
            file->commit();
            return true;
        });
        if (!written) co_return std::nullopt;
        co_return path;
    } catch (const std::exception& e) {
        throw QuibbetError(QStringLiteral("Failed to export review logs: ") + errorText(e));
    }
}
