// The cards CSV: its writer and its reader.
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QMetaObject>
#include <QThread>

#include <charconv>
#include <deque>
#include <cmath>
#include <ctime>
#include <limits>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "services/database_service.h"
#include "services/database_log_rows.h"
#include "services/database_worker.h"
#include "services/text_service.h"
#include "models/iso_instant.h"
#include "services/text_service_files.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"

namespace {

constexpr qint64 kDayMs = 86'400'000;
// The last millisecond of the year 9999 (UTC).
constexpr qint64 kLastReadableMs = 253'402'300'799'999;

const QString kBr = QStringLiteral("<br>");

// ---- Values ----

QString trimmed(const QString& text) { return TextService::trimText(text); }

using text_files::blank;
using text_files::trimmedView;

// A whole number that fits 32 bits: optional sign, digits, white space around.
std::optional<qint64> readIntCell(QStringView cell) {
    const QStringView t = trimmedView(cell);
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) negative = t[i++] == u'-';
    if (i == t.size()) return std::nullopt;
    qint64 value = 0;
    for (; i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c - u'0');
        if (value > qint64(std::numeric_limits<qint32>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max()) return std::nullopt;
    return value;
}

// A finite decimal: optional sign, digits with an optional point, an optional exponent.
std::optional<double> readDecimal(QStringView cell) {
    const QStringView t = trimmedView(cell);
    if (t.isEmpty() || t.size() > 400) return std::nullopt;
    // Checked first, so what reaches the converter is plain ASCII of at most 400 characters.
    struct Ascii {
        char data[402];
        qsizetype n = 0;
        void append(char c) { data[n++] = c; }
        const char* constData() const { return data; }
        qsizetype size() const { return n; }
    } ascii;
    qsizetype i = 0;
    if (t[0] == u'+' || t[0] == u'-') {
        if (t[0] == u'-') ascii.append('-');
        ++i;
    }
    bool digits = false;
    bool point = false;
    bool exponent = false;
    bool exponentDigits = false;
    for (; i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        if (c >= u'0' && c <= u'9') {
            (exponent ? exponentDigits : digits) = true;
        } else if (c == u'.' && !point && !exponent) {
            point = true;
        } else if ((c == u'e' || c == u'E') && digits && !exponent) {
            exponent = true;
            if (i + 1 < t.size() && (t[i + 1] == u'+' || t[i + 1] == u'-')) {
                ascii.append(char(c));
                ++i;
                ascii.append(char(t[i].unicode()));
                continue;
            }
        } else {
            return std::nullopt;
        }
        ascii.append(char(c));
    }
    if (!digits || (exponent && !exponentDigits)) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(ascii.constData(), ascii.constData() + ascii.size(), value);
    if (error != std::errc() || end != ascii.constData() + ascii.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Halves away from zero; nothing when the result does not fit 32 bits.
std::optional<qint64> roundedDays(double days) {
    const double r = std::round(days);
    if (!(r >= std::numeric_limits<qint32>::min() && r <= std::numeric_limits<qint32>::max())) return std::nullopt;
    return static_cast<qint64>(r);
}

QString sideFromCell(QStringView cell) {
    if (!cell.contains(kBr)) return trimmedView(cell).toString();
    QString side = cell.toString();
    side.replace(kBr, QStringLiteral("\n"));
    return trimmed(side);
}

std::optional<QString> idFromCell(QStringView cell) {
    const QStringView t = trimmedView(cell);
    if (t.isEmpty()) return std::nullopt;
    return t.toString();
}

std::optional<qint64> readTime(QStringView cell) {
    const std::optional<qint64> ms = RecordValues::parseIsoInstant(trimmedView(cell));
    // Outside these years a time would not load again; it counts as absent.
    if (!ms || *ms < 0 || *ms > kLastReadableMs) return std::nullopt;
    return ms;
}

// ---- Decoding (RFC 4180 with a chosen delimiter) ----

// Candidates in the order that wins ties.
constexpr char16_t kDelimiters[] = {u',', u';', u'\t', u'|'};

// The delimiter of the text (line feeds only). Characters inside double quotes are not
// counted: a file whose cells hold many semicolons or tabs is still read by its commas.
char16_t detectDelimiter(QStringView text) {
    bool occurs[4] = {};
    for (const QChar c : text) {
        for (int k = 0; k < 4; ++k) occurs[k] |= c.unicode() == kDelimiters[k];
    }
    qint64 score[4] = {};
    qint64 previous[4] = {-1, -1, -1, -1};
    qint64 counts[4] = {};
    bool quoted = false;
    int line = 0;
    const auto endLine = [&] {
        for (int k = 0; k < 4; ++k) {
            if (counts[k] > 0) {
                score[k] += counts[k];
                if (previous[k] == counts[k]) score[k] += 2;
                previous[k] = counts[k];
            }
            counts[k] = 0;
        }
        ++line;
    };
    for (qsizetype i = 0; i < text.size() && line < 10; ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'"') {
            quoted = !quoted;
        } else if (c == u'\n') {
            // A line break inside quotes belongs to the cell, but the line still counts.
            endLine();
        } else if (!quoted) {
            for (int k = 0; k < 4; ++k) counts[k] += c == kDelimiters[k];
        }
    }
    if (line < 10) endLine();
    int best = -1;
    for (int k = 0; k < 4; ++k) {
        if (occurs[k] && (best < 0 || score[k] > score[best])) best = k;
    }
    return best < 0 ? u',' : kDelimiters[best];
}

// Reads rows one at a time in one pass. A quote opens a quoted cell only at the start of a
// cell; inside it "" is one quote and a lone quote closes it; what follows a closing quote
// up to the delimiter is kept as it stands, as is a quote inside an unquoted cell. Cells are
// views into the text, or into the row's own copies where quotes had to be undone.
class CsvDecoder {
public:
    CsvDecoder(QStringView text, char16_t delimiter) : m_text(text), m_delimiter(delimiter) {}

    // The next row; false at the end of the text. A quote still open at the end sets failed().
    // The views stay valid until the next call.
    bool next(QList<QStringView>& row) {
        row.clear();
        m_owned.clear();
        if (m_pos >= m_text.size()) return false;
        const QChar* p = m_text.data();
        const qsizetype n = m_text.size();
        while (true) {
            QString* copy = nullptr;  // set once the cell cannot be a plain view
            QStringView view;
            if (m_pos < n && p[m_pos] == u'"') {
                ++m_pos;
                const qsizetype start = m_pos;
                bool closed = false;
                while (m_pos < n) {
                    const qsizetype run = m_pos;
                    while (m_pos < n && p[m_pos] != u'"') ++m_pos;
                    if (copy) copy->append(p + run, m_pos - run);
                    if (m_pos == n) break;
                    if (m_pos + 1 < n && p[m_pos + 1] == u'"') {
                        if (!copy) copy = &own(QStringView(p + start, m_pos - start));
                        copy->append(u'"');
                        m_pos += 2;
                        continue;
                    }
                    if (!copy) view = QStringView(p + start, m_pos - start);
                    ++m_pos;
                    closed = true;
                    break;
                }
                if (!closed) {
                    m_failed = true;
                    row.append(copy ? QStringView(*copy) : QStringView(p + start, n - start));
                    return true;
                }
                if (m_pos < n && p[m_pos] != m_delimiter && p[m_pos] != u'\n' && !copy) copy = &own(view);
            }
            const qsizetype start = m_pos;
            while (m_pos < n && p[m_pos] != m_delimiter && p[m_pos] != u'\n') ++m_pos;
            if (copy) {
                copy->append(p + start, m_pos - start);
                row.append(QStringView(*copy));
            } else if (view.data()) {
                row.append(view);
            } else {
                row.append(QStringView(p + start, m_pos - start));
            }
            if (m_pos >= n) return true;
            if (p[m_pos++] == u'\n') return true;
            if (m_pos >= n) {
                // A delimiter at the very end leaves one more, empty cell.
                row.append(QStringView());
                return true;
            }
        }
    }
    bool failed() const { return m_failed; }

private:
    // A copy the row owns; its characters stay where they are when the list grows.
    QString& own(QStringView start) {
        m_owned.push_back(start.toString());
        return m_owned.back();
    }

    QStringView m_text;
    char16_t m_delimiter;
    qsizetype m_pos = 0;
    bool m_failed = false;
    std::deque<QString> m_owned;
};

bool isBlank(QStringView line) {
    for (const QChar c : line) {
        if (!blank(c)) return false;
    }
    return true;
}

bool allEmpty(const QList<QStringView>& row) {
    for (const QStringView cell : row) {
        if (!cell.isEmpty()) return false;
    }
    return true;
}

// ---- Rows to records ----

// The columns the reader uses.
enum Column {
    cFront, cBack, cGroup, cCardId, cGroupId, cReps, cRepetition, cStability, cDifficulty, cLapses, cState,
    cScheduledDays, cInterval, cNextReview, cCreatedAt, cUpdatedAt, cDeletedAt, cReviewedAt, cEf, cColumnCount
};

const char* const kColumnNames[cColumnCount] = {
    "front", "back", "group", "card_id", "group_id", "reps", "repetition", "stability", "difficulty", "lapses",
    "state", "scheduled_days", "interval", "next_review", "created_at", "updated_at", "deleted_at", "reviewed_at", "ef"};

class RowReader {
public:
    explicit RowReader(const CsvParseRequest& request) : m_request(request) { std::fill(m_at, m_at + cColumnCount, -1); }

    // The first kept row decides whether the file has a header row.
    void add(const QList<QStringView>& cells, QList<CsvCardRow>& out) {
        if (!m_started) {
            m_started = true;
            QStringList texts;
            for (const QStringView cell : cells) texts.append(cell.toString());
            if (TextService::detectHeader(texts)) {
                // When a name occurs twice, the later column wins.
                for (qsizetype k = 0; k < texts.size(); ++k) {
                    const QString name = trimmed(texts[k]).toLower();
                    for (int c = 0; c < cColumnCount; ++c) {
                        if (name == QLatin1String(kColumnNames[c])) m_at[c] = k;
                    }
                }
                m_hasHeader = true;
                return;
            }
        }
        if (std::optional<CsvCardRow> row = m_hasHeader ? fromHeaderRow(cells) : fromPlainRow(cells)) {
            out.append(std::move(*row));
        }
    }

private:
    // The cell of a column; nothing when the file has no such column or the row is short.
    std::optional<QStringView> cell(const QList<QStringView>& cells, Column column) const {
        const qsizetype at = m_at[column];
        if (at < 0 || at >= cells.size()) return std::nullopt;
        return cells[at];
    }

    std::optional<CsvCardRow> fromHeaderRow(const QList<QStringView>& cells) const {
        const auto text = [&](Column column) { return cell(cells, column).value_or(QStringView()); };
        const auto either = [&](Column column, Column other) {
            const std::optional<QStringView> value = cell(cells, column);
            return value ? *value : text(other);
        };
        CsvCardRow row;
        row.front = sideFromCell(text(cFront));
        if (row.front.isEmpty()) return std::nullopt;
        row.back = sideFromCell(text(cBack));
        row.id = idFromCell(text(cCardId));
        row.groupId = idFromCell(text(cGroupId));
        row.group = finalGroup(text(cGroup));

        const std::optional<qint64> reps = readIntCell(either(cReps, cRepetition));
        const std::optional<double> stability = readDecimal(text(cStability));
        const std::optional<double> scheduled = readDecimal(either(cScheduledDays, cInterval));
        const std::optional<qint64> reviewedAt = readTime(text(cReviewedAt));
        row.reps = reps.value_or(0);
        row.stability = stability.value_or(0);
        row.difficulty = readDecimal(text(cDifficulty)).value_or(2.5);
        row.lapses = readIntCell(text(cLapses)).value_or(0);
        row.state = readIntCell(text(cState)).value_or(0);
        row.scheduledDays = scheduled ? roundedDays(*scheduled).value_or(0) : 0;

        // An SM-2 file: the ease factor gives the difficulty and ten times it the stability.
        if (row.stability == 0 && !trimmedView(text(cEf)).isEmpty()) {
            std::optional<double> ef = readDecimal(text(cEf));
            if (!ef || !std::isfinite(*ef * 10)) ef = 2.5;
            row.difficulty = *ef;
            row.stability = *ef * 10;
        }

        const qint64 now = m_request.nowMs;
        // The stability as parsed counts here, before the SM-2 rule.
        const bool history = reviewedAt || row.reps > 0 || stability.value_or(0) > 0 || scheduled.value_or(0) > 0;
        row.nextReview = history ? readTime(text(cNextReview)).value_or(now + kDayMs) : now;
        row.lastReview = reviewedAt;
        row.createdAt = readTime(text(cCreatedAt)).value_or(now);
        row.updatedAt = readTime(text(cUpdatedAt)).value_or(now);
        row.deletedAt = readTime(text(cDeletedAt));
        return row;
    }

    std::optional<CsvCardRow> fromPlainRow(const QList<QStringView>& cells) const {
        CsvCardRow row;
        QStringView groupCell;
        if (cells.size() >= 4) {
            row.id = idFromCell(cells[0]);
            row.front = sideFromCell(cells[1]);
            row.back = sideFromCell(cells[2]);
            groupCell = cells[3];
        } else {
            row.front = sideFromCell(cells[0]);
            // Commas that split an unquoted back are put back.
            if (cells.size() > 1) {
                QString back = cells[1].toString();
                for (qsizetype k = 2; k < cells.size(); ++k) back += u',' + cells[k].toString();
                row.back = sideFromCell(back);
            }
        }
        if (row.front.isEmpty()) return std::nullopt;
        row.group = finalGroup(groupCell);
        row.nextReview = m_request.nowMs;
        row.createdAt = m_request.nowMs;
        row.updatedAt = m_request.nowMs;
        return row;
    }

    QString finalGroup(QStringView cell) const {
        return TextService::_normalizeGroupForKey(
            TextService::_resolveFinalGroup(trimmedView(cell).toString(), m_request.forceGroup, m_request.defaultGroup));
    }

    const CsvParseRequest& m_request;
    bool m_started = false;
    bool m_hasHeader = false;
    qsizetype m_at[cColumnCount];
};

// ---- Writing ----

// Threads formatting an export at most, and the cards each formats per block.
constexpr int kExportThreads = 4;
constexpr qsizetype kExportBlockPerThread = 5000;

void appendCell(QString& out, const QString& value) {
    bool quote = false;
    for (const QChar c : value) {
        if (c == u',' || c == u'\n' || c == u'\r' || c == u'"') {
            quote = true;
            break;
        }
    }
    if (!value.isEmpty() && (blank(value.front()) || blank(value.back()))) quote = true;
    if (!quote) {
        out += value;
        return;
    }
    out += u'"';
    for (const QChar c : value) {
        if (c == u'"') out += u'"';
        out += c;
    }
    out += u'"';
}

// The text columns never hold a line break.
QString oneLine(const QString& side) {
    if (!side.contains(u'\n') && !side.contains(u'\r')) return side;
    QString out = side;
    out.remove(u'\r');
    out.replace(u'\n', kBr);
    return out;
}

QString decimalText(double value) {
    char buffer[400];
    // Fixed notation with the fewest digits that read back to the same double.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc()) return QString::number(value, 'g', 17);
    QString text = QString::fromLatin1(buffer, end - buffer);
    if (std::isfinite(value) && !text.contains(u'.')) text += QStringLiteral(".0");
    return text;
}

void appendTwo(QString& out, int v) {
    out += QChar(u'0' + v / 10);
    out += QChar(u'0' + v % 10);
}

struct NewestLog {
    qint64 rating;
    qint64 intervalBefore;
    qint64 intervalAfter;
    qint64 reviewedAt;
};

// The newest log of each of the given cards, as getCardRecord(id, {.limit = 1}) answers it:
// the greatest review time by SQLite's ordering, the first row among equal times; a card
// whose newest row cannot be read has none.
QHash<QString, NewestLog> newestLogs(SqliteDatabase& db, const QList<FlashCard>& cards) {
    std::vector<QByteArray> keys;
    keys.reserve(cards.size());
    for (const FlashCard& card : cards) keys.push_back(card.id().toUtf8());
    struct Chosen {
        qint64 rowid = -1;
        int rank = -1;  // null 0, number 1, text or blob 2
        qint64 integer = 0;
        double real = 0;
        bool isReal = false;
        QByteArray bytes;
        // Read as stored (see isPlainLogRow): its values are taken from the scan.
        bool plain = false;
        NewestLog values{};
    };
    std::unordered_map<std::string_view, Chosen> chosen;
    chosen.reserve(keys.size());
    for (const QByteArray& key : keys) chosen.emplace(std::string_view(key.constData(), key.size()), Chosen{});
    // SQLite's order of review times: null, then numbers, then texts and blobs.
    const auto compare = [](const Chosen& a, const Chosen& b) {
        if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
        if (a.rank == 1) {
            if (!a.isReal && !b.isReal) return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
            const double x = a.isReal ? a.real : double(a.integer);
            const double y = b.isReal ? b.real : double(b.integer);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        if (a.rank == 2) return a.bytes < b.bytes ? -1 : a.bytes > b.bytes ? 1 : 0;
        return 0;
    };
    // One pass over the table's rows: the chosen row's values come along, instead of a
    // lookup per card afterwards (each one a random page read).
    constexpr int kTime = 4;
    constexpr int kRowid = 12;
    db.forEach(QStringLiteral("SELECT %1, rowid FROM cardsrecord").arg(database_detail::logColumns()), {},
               [&](const SqliteStatement& row) {
                   const QByteArrayView card = row.bytes(1);
                   const auto it = chosen.find(std::string_view(card.data(), size_t(card.size())));
                   if (it == chosen.end()) return;
                   Chosen candidate;
                   candidate.rowid = row.int64(kRowid);
                   if (row.isNull(kTime)) {
                       candidate.rank = 0;
                   } else if (row.isInteger(kTime)) {
                       candidate.rank = 1;
                       candidate.integer = row.int64(kTime);
                   } else if (row.isNumber(kTime)) {
                       candidate.rank = 1;
                       candidate.isReal = true;
                       candidate.real = row.real(kTime);
                   } else {
                       candidate.rank = 2;
                       candidate.bytes = row.bytes(kTime).toByteArray();
                   }
                   // The newest time wins; of equal times the first row of the table.
                   Chosen& current = it->second;
                   if (current.rowid >= 0) {
                       const int order = compare(candidate, current);
                       if (order < 0 || (order == 0 && candidate.rowid > current.rowid)) return;
                   }
                   // A card id stored as a number is read back as its text by readLogs.
                   candidate.plain = !row.isNumber(1) && database_detail::isPlainLogRow(row);
                   if (candidate.plain) candidate.values = {row.int64(3), row.int64(5), row.int64(6), row.int64(kTime)};
                   current = std::move(candidate);
               });
    QHash<QString, NewestLog> out;
    out.reserve(qsizetype(chosen.size()));
    QList<qint64> unusual;
    for (const auto& [card, pick] : chosen) {
        if (pick.rowid < 0) continue;
        if (pick.plain) {
            out.insert(QString::fromUtf8(card.data(), qsizetype(card.size())), pick.values);
        } else {
            unusual.append(pick.rowid);
        }
    }
    // Rows stored in another form are read the way getCardRecord reads them.
    const qsizetype chunk = database_detail::idsPerStatement(db, 0);
    for (qsizetype from = 0; from < unusual.size(); from += chunk) {
        const QList<qint64> part = unusual.mid(from, chunk);
        QVariantList params;
        params.reserve(part.size());
        for (const qint64 id : part) params.append(id);
        const QList<ReviewLog> logs = database_detail::readLogs(
            db, QStringLiteral("WHERE rowid IN (%1)").arg(database_detail::placeholders(part.size())), params);
        for (const ReviewLog& log : logs) {
            out.insert(log.cardId(), {log.rating(), log.intervalBefore(), log.intervalAfter(), log.reviewedAt()});
        }
    }
    return out;
}

void postProgress(const std::function<void(qsizetype, qsizetype)>& onProgress, qsizetype done, qsizetype total) {
    if (!onProgress) return;
    // Progress is reported on the main loop, before the export's own result arrives there.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [onProgress, done, total] { onProgress(done, total); }, Qt::QueuedConnection);
}

}  // namespace

// ---- TextService: cards CSV ----

const QStringList& TextService::csvColumns() {
    static const QStringList columns = {
        QStringLiteral("front"),          QStringLiteral("back"),         QStringLiteral("group"),
        QStringLiteral("card_id"),        QStringLiteral("group_id"),     QStringLiteral("reps"),
        QStringLiteral("stability"),      QStringLiteral("difficulty"),   QStringLiteral("lapses"),
        QStringLiteral("state"),          QStringLiteral("scheduled_days"), QStringLiteral("next_review"),
        QStringLiteral("elapsed_days"),   QStringLiteral("last_review"),  QStringLiteral("created_at"),
        QStringLiteral("updated_at"),     QStringLiteral("deleted_at"),   QStringLiteral("rating"),
        QStringLiteral("interval_before"), QStringLiteral("interval_after"), QStringLiteral("reviewed_at")};
    return columns;
}

bool TextService::detectHeader(const QStringList& cells) {
    for (const QString& cell : cells) {
        if (trimmed(cell).toLower() == u"front") return true;
    }
    return false;
}

QString TextService::_resolveFinalGroup(const QString& groupCell, const std::optional<QString>& forceGroup,
                                        const QString& defaultGroup) {
    if (forceGroup && !trimmed(*forceGroup).isEmpty()) return *forceGroup;
    const QString cell = trimmed(groupCell);
    if (!cell.isEmpty()) return cell;
    return defaultGroup;
}

QString TextService::_normalizeGroupForKey(const QString& name) {
    const QString t = trimmed(name);
    return t.isEmpty() ? DatabaseService::kDefaultGroupName : t;
}

QStringList TextService::parseCSVLine(const QString& line) {
    QStringList fields;
    QString field;
    bool quoted = false;
    const QChar* p = line.constData();
    const qsizetype n = line.size();
    qsizetype i = 0;
    while (i < n) {
        // A run of ordinary characters is copied at once.
        const qsizetype start = i;
        while (i < n && p[i] != u'"' && (quoted || p[i] != u',')) ++i;
        field.append(p + start, i - start);
        if (i == n) break;
        if (p[i] == u',') {
            fields.append(field);
            field.clear();
        } else if (!quoted) {
            quoted = true;
        } else if (i + 1 < n && p[i + 1] == u'"') {
            field += u'"';
            ++i;
        } else {
            quoted = false;
        }
        ++i;
    }
    fields.append(field);
    return fields;
}

QString TextService::sanitizeFileName(const QString& name) {
    QString out = name;
    for (QChar& c : out) {
        switch (c.unicode()) {
            case u'\\':
            case u'/':
            case u':':
            case u'*':
            case u'?':
            case u'"':
            case u'<':
            case u'>':
            case u'|':
                c = u'_';
                break;
            default:
                break;
        }
    }
    return out;
}

QString TextService::_formatTimestamp(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss"));
}

QCoro::Task<QString> TextService::_saveToConfigDir(QString fileName, QString content) {
    const QString path = co_await text_files::configDirPath(fileName);
    co_await offMainThread([path, content] {
        text_files::StreamedFile file(path);
        file.write(content.toUtf8());
        file.commit();
        return true;
    });
    co_return path;
}

std::optional<qint64> TextService::readCsvInt(const QString& cell) { return readIntCell(cell); }

std::optional<qint64> TextService::readCsvTime(const QString& cell) { return readTime(cell); }

QString TextService::formatCsvTime(qint64 ms) {
    const qint64 seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const int millis = static_cast<int>(ms - seconds * 1000);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    long offset = localtime_r(&t, &local) ? local.tm_gmtoff : 1;
    // An offset of odd seconds (old local mean times) has no ISO form: such times go as UTC.
    if (offset % 60 != 0) {
        offset = 0;
        gmtime_r(&t, &local);
    }
    QString out;
    out.reserve(29);
    const qint64 year = qint64(local.tm_year) + 1900;
    if (year < 0 || year > 9999) out += year < 0 ? u'-' : u'+';
    const QString digits = QString::number(std::abs(year));
    out += QString(std::max<qsizetype>(0, 4 - digits.size()), u'0') + digits;
    out += u'-';
    appendTwo(out, local.tm_mon + 1);
    out += u'-';
    appendTwo(out, local.tm_mday);
    out += u'T';
    appendTwo(out, local.tm_hour);
    out += u':';
    appendTwo(out, local.tm_min);
    out += u':';
    appendTwo(out, local.tm_sec);
    out += u'.';
    out += QChar(u'0' + millis / 100);
    appendTwo(out, millis % 100);
    const long minutes = std::abs(offset) / 60;
    out += offset < 0 ? u'-' : u'+';
    appendTwo(out, static_cast<int>(minutes / 60));
    out += u':';
    appendTwo(out, static_cast<int>(minutes % 60));
    return out;
}

QList<CsvCardRow> TextService::_parseCsvContent(const CsvParseRequest& request) {
    // Large texts are copied only when they hold carriage returns.
    QString normalized;
    QStringView text(request.content);
    if (text.contains(u'\r')) {
        normalized = request.content;
        normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        normalized.replace(u'\r', u'\n');
        text = normalized;
    }
    if (text.startsWith(QChar(0xFEFF))) text = text.mid(1);

    // "sep=;" as a spreadsheet writes it: the delimiter, not a row.
    char16_t delimiter = 0;
    const qsizetype firstEnd = text.indexOf(u'\n');
    const QStringView first = firstEnd < 0 ? text : text.left(firstEnd);
    if (first.size() == 5 && first.left(4).compare(QLatin1String("sep="), Qt::CaseInsensitive) == 0 &&
        first[4] != u'"') {
        delimiter = first[4].unicode();
        text = firstEnd < 0 ? QStringView() : text.mid(firstEnd + 1);
    }
    if (delimiter == 0) delimiter = detectDelimiter(text);

    QList<CsvCardRow> out;
    {
        RowReader reader(request);
        CsvDecoder decoder(text, delimiter);
        QList<QStringView> cells;
        while (decoder.next(cells)) {
            if (decoder.failed()) break;
            if (!allEmpty(cells)) reader.add(cells, out);
        }
        if (!decoder.failed()) return out;
    }

    // A quote left open: each line is read by itself instead.
    qDebug("[TextService] CSV decoding failed (a quoted cell is never closed); reading line by line");
    out.clear();
    RowReader reader(request);
    int reported = 0;
    qsizetype skipped = 0;
    qsizetype from = 0;
    while (from <= text.size()) {
        qsizetype end = text.indexOf(u'\n', from);
        if (end < 0) end = text.size();
        const QStringView line = text.mid(from, end - from);
        from = end + 1;
        if (isBlank(line)) continue;
        CsvDecoder decoder(line, delimiter);
        QList<QStringView> cells;
        decoder.next(cells);
        if (decoder.failed()) {
            if (reported++ < 20) qDebug().noquote() << "[TextService] CSV line skipped:" << line.left(80);
            ++skipped;
            continue;
        }
        if (!allEmpty(cells)) reader.add(cells, out);
    }
    if (skipped > 20) qDebug("[TextService] %lld CSV lines skipped in all", static_cast<long long>(skipped));
    return out;
}

QCoro::Task<QList<CsvCardRow>> TextService::parseCsvInBackground(CsvParseRequest request) {
    if (request.nowMs == 0) request.nowMs = Clock::nowMs();
    co_return co_await offMainThread([request = std::move(request)] { return _parseCsvContent(request); });
}

QCoro::Task<std::optional<QString>> TextService::exportToCSV(QList<FlashCard> cards, CsvExportOptions options) {
    if (cards.isEmpty()) co_return std::nullopt;
    try {
        // What the workers need from the main loop: the group names (a shared copy) and the
        // target path; everything per card happens on them.
        QHash<QString, QString> groupNames = DatabaseService::groupUuidToName();
        QHash<QString, NewestLog> logs;
        if (options.databasePath) {
            std::tie(groupNames, logs) = co_await DatabaseWorker::instance().run([cards, path = *options.databasePath] {
                SqliteDatabase db(path);
                db.exec(QStringLiteral("PRAGMA query_only = ON"));
                QHash<QString, QString> names;
                db.forEach(QStringLiteral("SELECT id, name FROM groups"), {},
                           [&names](const SqliteStatement& row) { names.insert(row.text(0), row.text(1)); });
                return std::make_pair(names, newestLogs(db, cards));
            });
        } else if (DatabaseService::isOpen()) {
            logs = co_await DatabaseService::run([cards](SqliteDatabase& db) { return newestLogs(db, cards); });
        }
        QString path;
        if (options.savePath) {
            path = *options.savePath;
        } else {
            const QString name = options.fileName.value_or(QStringLiteral("quibbet_export_") +
                                                           _formatTimestamp(Clock::nowMs()) + QStringLiteral(".csv"));
            path = co_await text_files::configDirPath(name);
        }
        auto onProgress = options.onProgress;
        co_await offMainThread([cards = std::move(cards), logs = std::move(logs), groupNames, path, onProgress] {
            tzset();
            text_files::StreamedFile file(path);
            file.write(csvColumns().join(u',').toUtf8());
            const qsizetype total = cards.size();
            // Each card's line, a line feed first.
            const auto format = [&](qsizetype from, qsizetype to) {
                QString chunk;
                for (qsizetype i = from; i < to; ++i) {
                    const FlashCard& card = cards.at(i);
                    chunk += u'\n';
                    appendCell(chunk, oneLine(card.front()));
                    chunk += u',';
                    appendCell(chunk, oneLine(card.back()));
                    chunk += u',';
                    appendCell(chunk, oneLine(groupNames.value(card.groupId(), DatabaseService::kDefaultGroupName)));
                    chunk += u',';
                    appendCell(chunk, card.id());
                    chunk += u',';
                    appendCell(chunk, card.groupId());
                    chunk += u',';
                    chunk += QString::number(card.reps());
                    chunk += u',';
                    chunk += decimalText(card.stability());
                    chunk += u',';
                    chunk += decimalText(card.difficulty());
                    chunk += u',';
                    chunk += QString::number(card.lapses());
                    chunk += u',';
                    chunk += QString::number(card.state());
                    chunk += u',';
                    chunk += QString::number(card.scheduledDays());
                    chunk += u',';
                    chunk += formatCsvTime(card.nextReview());
                    chunk += u',';
                    chunk += QString::number(card.elapsedDays());
                    chunk += u',';
                    if (card.lastReview()) chunk += formatCsvTime(*card.lastReview());
                    chunk += u',';
                    chunk += formatCsvTime(card.createdAt());
                    chunk += u',';
                    chunk += formatCsvTime(card.updatedAt());
                    chunk += u',';
                    if (card.deletedAt()) chunk += formatCsvTime(*card.deletedAt());
                    const auto log = logs.constFind(card.id());
                    if (log != logs.constEnd()) {
                        chunk += u',';
                        chunk += QString::number(log->rating);
                        chunk += u',';
                        chunk += QString::number(log->intervalBefore);
                        chunk += u',';
                        chunk += QString::number(log->intervalAfter);
                        chunk += u',';
                        chunk += formatCsvTime(log->reviewedAt);
                    } else {
                        chunk += QStringLiteral(",,,,");
                    }
                }
                return chunk.toUtf8();
            };
            // A block of cards at a time, its parts formatted side by side and written in order.
            const int parts = std::clamp(QThread::idealThreadCount(), 1, kExportThreads);
            const qsizetype block = kExportBlockPerThread * parts;
            for (qsizetype from = 0; from < total; from += block) {
                const qsizetype to = std::min(total, from + block);
                const qsizetype step = (to - from + parts - 1) / parts;
                std::vector<QByteArray> pieces(static_cast<size_t>(parts));
                std::vector<std::thread> helpers;
                for (int p = 1; p < parts; ++p) {
                    helpers.emplace_back([&, p] {
                        pieces[size_t(p)] = format(std::min(to, from + p * step), std::min(to, from + (p + 1) * step));
                    });
                }
                pieces[0] = format(from, std::min(to, from + step));
                for (std::thread& helper : helpers) helper.join();
                for (const QByteArray& piece : pieces) file.write(piece);
                for (qsizetype i = (from + 99) / 100 * 100; i < to; i += 100) postProgress(onProgress, i + 1, total);
            }
            file.commit();
            postProgress(onProgress, total, total);
            return true;
        });
        co_return path;
    } catch (const std::exception& e) {
        throw QuibbetError(QStringLiteral("Failed to export CSV: ") + errorText(e));
    }
}
