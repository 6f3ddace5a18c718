// The cards CSV: its writer and its reader.
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "exchange/csv_row_stream.h"
#include "exchange/text_service.h"
#include "exchange/text_service_files.h"
#include "models/iso_instant.h"
#include "storage/database_service.h"
#include "utils/card_text_limit.h"
#include "utils/clock.h"
#include "utils/errors.h"
#include "utils/off_main_thread.h"
#include "utils/side_by_side.h"

namespace {

constexpr qint64 kDayMs = 86'400'000;
// The scheduler keeps a card's difficulty within 1 to 10; 0 is a new card's in some files.
constexpr double kMaxDifficulty = 10;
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
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        return std::nullopt;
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
    if (error != std::errc() || end != ascii.constData() + ascii.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Halves away from zero; nothing when the result does not fit 32 bits.
std::optional<qint64> roundedDays(double days) {
    const double r = std::round(days);
    if (!(r >= std::numeric_limits<qint32>::min() && r <= std::numeric_limits<qint32>::max()))
        return std::nullopt;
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
                    m_failedAt = start - 1;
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
    // Where the quote that is never closed stands.
    qsizetype failedAt() const { return m_failedAt; }
    // Where the next row starts.
    qsizetype position() const { return m_pos; }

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
    qsizetype m_failedAt = -1;
    std::deque<QString> m_owned;
};

bool allEmpty(const QList<QStringView>& row) {
    for (const QStringView cell : row) {
        if (!cell.isEmpty()) return false;
    }
    return true;
}

// ---- Rows to records ----

// The columns the reader uses.
enum Column {
    cFront,
    cBack,
    cGroup,
    cCardId,
    cGroupId,
    cReps,
    cRepetition,
    cStability,
    cDifficulty,
    cLapses,
    cState,
    cScheduledDays,
    cInterval,
    cNextReview,
    cCreatedAt,
    cUpdatedAt,
    cDeletedAt,
    cReviewedAt,
    cEf,
    cColumnCount
};

const char* const kColumnNames[cColumnCount] = {"front",      "back",        "group",      "card_id",
                                                "group_id",   "reps",        "repetition", "stability",
                                                "difficulty", "lapses",      "state",      "scheduled_days",
                                                "interval",   "next_review", "created_at", "updated_at",
                                                "deleted_at", "reviewed_at", "ef"};

class RowReader {
public:
    explicit RowReader(const CsvParseRequest& request) : m_request(request) {
        std::fill(m_at, m_at + cColumnCount, -1);
    }

    // A row refused, by the position in the text where it starts.
    struct Refusal {
        qsizetype at = 0;
        QString reason;
        QString group;
    };

    // The first kept row decides whether the file has a header row. `at` is where the row
    // starts in the text. The row when it becomes a card; a refused row goes to `refused`.
    std::optional<CsvCardRow> add(const QList<QStringView>& cells, qsizetype at, QList<Refusal>& refused) {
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
                return std::nullopt;
            }
        }
        std::optional<CsvCardRow> row = m_hasHeader ? fromHeaderRow(cells) : fromPlainRow(cells);
        if (!row) return std::nullopt;
        QString reason = refusalOf(*row);
        if (reason.isEmpty()) return row;
        refused.append({at, std::move(reason), std::move(row->group)});
        return std::nullopt;
    }

private:
    // Why the row may not become a card: the rules every write of a card keeps (empty when
    // it may). Times are already within the readable years, or absent.
    static QString refusalOf(const CsvCardRow& row) {
        if (cardSideTooLong(row.front)) return QStringLiteral("the front is longer than 1 MiB");
        if (cardSideTooLong(row.back)) return QStringLiteral("the back is longer than 1 MiB");
        if (row.state < 0 || row.state > 3) return QStringLiteral("state %1 is not 0 to 3").arg(row.state);
        if (row.reps < 0) return QStringLiteral("reps %1 is negative").arg(row.reps);
        if (row.lapses < 0) return QStringLiteral("lapses %1 is negative").arg(row.lapses);
        if (row.scheduledDays < 0)
            return QStringLiteral("scheduled days %1 is negative").arg(row.scheduledDays);
        if (!std::isfinite(row.stability) || row.stability < 0)
            return QStringLiteral("stability %1 is negative").arg(row.stability);
        if (!std::isfinite(row.difficulty) || row.difficulty < 0 || row.difficulty > kMaxDifficulty)
            return QStringLiteral("difficulty %1 is not 0 to 10").arg(row.difficulty);
        return {};
    }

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
        const bool history =
            reviewedAt || row.reps > 0 || stability.value_or(0) > 0 || scheduled.value_or(0) > 0;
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
        return TextService::normalizeGroupForKey(TextService::resolveFinalGroup(
            trimmedView(cell).toString(), m_request.forceGroup, m_request.defaultGroup));
    }

    const CsvParseRequest& m_request;
    bool m_started = false;
    bool m_hasHeader = false;
    qsizetype m_at[cColumnCount];
};

// ---- Writing ----

// Threads formatting an export at most, and the cards of each block they take.
constexpr int kExportThreads = 4;
constexpr qsizetype kExportBlock = 5000;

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

// The exported cards by the UTF-8 bytes of their ids: a flat open-addressing table with the
// ids side by side, since the scan of the log table looks up the card of every row. A card
// gives the position of the first card with its id; ids that are no valid UTF-16 are left out
// (no log is found for them).
class CardIdTable {
public:
    explicit CardIdTable(const QList<FlashCard>& cards)
        : m_seed(QHashSeed::globalSeed()), m_first(size_t(cards.size()), -1) {
        m_starts.reserve(size_t(cards.size()) + 1);
        m_starts.push_back(0);
        for (const FlashCard& card : cards) {
            appendUtf8(card.id());
            m_starts.push_back(qsizetype(m_bytes.size()));
        }
        size_t capacity = 16;
        while (capacity < 2 * size_t(cards.size())) capacity *= 2;
        m_mask = capacity - 1;
        m_slots.assign(capacity, Slot{});
        for (qsizetype i = 0; i < cards.size(); ++i) {
            if (!cards.at(i).id().isValidUtf16()) continue;
            const std::string_view key = keyOf(i);
            const size_t hash = hashOf(key);
            for (size_t at = hash & m_mask;; at = (at + 1) & m_mask) {
                Slot& slot = m_slots[at];
                if (slot.card < 0) {
                    slot = {hash, i};
                    m_first[size_t(i)] = i;
                    break;
                }
                if (slot.hash == hash && keyOf(slot.card) == key) {
                    m_first[size_t(i)] = slot.card;
                    break;
                }
            }
        }
    }

    // Seeded, so that no set of ids chosen in advance makes the probing slow.
    size_t hashOf(std::string_view key) const {
        return qHash(QByteArrayView(key.data(), qsizetype(key.size())), m_seed);
    }

    // The first card with this id; -1 when none.
    qsizetype find(std::string_view key, size_t hash) const {
        for (size_t at = hash & m_mask;; at = (at + 1) & m_mask) {
            const Slot& slot = m_slots[at];
            if (slot.card < 0) return -1;
            if (slot.hash == hash && keyOf(slot.card) == key) return slot.card;
        }
    }
    qsizetype find(std::string_view key) const { return find(key, hashOf(key)); }

    // Lookups in a row are many cache misses; a scan asks for the memory of the next few first.
    void prefetchSlot(size_t hash) const { __builtin_prefetch(&m_slots[hash & m_mask]); }
    // The card find() most likely answers (no probing); -1 when unclear. Its id is fetched.
    qsizetype prefetchLikely(size_t hash) const {
        const Slot& slot = m_slots[hash & m_mask];
        if (slot.card < 0 || slot.hash != hash) return -1;
        __builtin_prefetch(m_bytes.data() + m_starts[size_t(slot.card)]);
        return slot.card;
    }

    // The first card with the id of card `i`; -1 when its id was left out.
    qsizetype firstOf(qsizetype i) const { return m_first[size_t(i)]; }

private:
    struct Slot {
        size_t hash = 0;
        qsizetype card = -1;
    };

    std::string_view keyOf(qsizetype i) const {
        return {m_bytes.data() + m_starts[size_t(i)], size_t(m_starts[size_t(i) + 1] - m_starts[size_t(i)])};
    }

    void appendUtf8(const QString& id) {
        const QChar* p = id.constData();
        for (qsizetype k = 0; k < id.size(); ++k) {
            if (p[k].unicode() >= 0x80) {
                // The ASCII characters before it are the same bytes in UTF-8.
                const QByteArray utf8 = id.toUtf8();
                m_bytes.insert(m_bytes.end(), utf8.constData() + k, utf8.constData() + utf8.size());
                return;
            }
            m_bytes.push_back(char(p[k].unicode()));
        }
    }

    size_t m_seed;
    std::vector<char> m_bytes;
    std::vector<qsizetype> m_starts;
    std::vector<qsizetype> m_first;
    std::vector<Slot> m_slots;
    size_t m_mask = 0;
};

// One read transaction over what follows, unless one is open already: both passes of the
// newest-log search see the same rows, and its many small statements skip taking the read
// lock each.
class ReadTransaction {
public:
    explicit ReadTransaction(SqliteDatabase& db) : m_db(db), m_own(!db.inTransaction()) {
        if (m_own) m_db.exec(QStringLiteral("BEGIN"));
    }
    ~ReadTransaction() {
        if (!m_own || !m_db.inTransaction()) return;
        try {
            m_db.exec(QStringLiteral("COMMIT"));
        } catch (const std::exception& e) {
            qWarning("[TextService] ending a read transaction failed: %s", e.what());
        }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    SqliteDatabase& m_db;
    bool m_own;
};

// The newest log of each of the given cards (by their position), as getCardRecord(id,
// {.limit = 1}) answers it: the greatest review time by SQLite's ordering, the first row among
// equal times; a card whose newest row cannot be read has none.
QList<std::optional<NewestLog>> newestLogs(SqliteDatabase& db, const QList<FlashCard>& cards) {
    const CardIdTable table(cards);
    // The row chosen so far for each card. Review times that are texts or blobs (rank 2) are rare
    // and kept aside.
    struct Chosen {
        qint64 rowid = -1;
        qint64 integer = 0;
        double real = 0;
        int rank = -1;  // null 0, number 1, text or blob 2
        bool isReal = false;
    };
    std::vector<Chosen> chosen(size_t(cards.size()));
    std::unordered_map<qsizetype, QByteArray> texts;
    // SQLite's order of review times: null, then numbers, then texts and blobs.
    const auto compare = [](const Chosen& a, const QByteArray& aText, const Chosen& b,
                            const QByteArray& bText) {
        if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
        if (a.rank == 1) {
            if (!a.isReal && !b.isReal) return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
            const double x = a.isReal ? a.real : double(a.integer);
            const double y = b.isReal ? b.real : double(b.integer);
            return x < y ? -1 : x > y ? 1 : 0;
        }
        if (a.rank == 2) return aText < bText ? -1 : aText > bText ? 1 : 0;
        return 0;
    };
    const ReadTransaction snapshot(db);
    {
        // First only the columns that choose a row: reading all of them for every row of a large
        // table costs more than reading the chosen rows again.
        SqliteStatement scan(db, QStringLiteral("SELECT card_id, reviewed_at, rowid FROM cardsrecord"));
        constexpr int kTime = 1;
        // Rows are taken a batch at a time: the table memory of the whole batch is asked for
        // before the first lookup waits for its own.
        constexpr int kBatch = 32;
        struct Pending {
            qsizetype keyAt = 0;
            qsizetype keySize = 0;
            size_t hash = 0;
            Chosen candidate;
            QByteArray text;
        };
        std::array<Pending, kBatch> batch;
        QByteArray keys;
        bool more = true;
        while (more) {
            int n = 0;
            keys.clear();
            while (n < kBatch && (more = scan.step())) {
                Pending& row = batch[size_t(n++)];
                const QByteArrayView card = scan.bytes(0);
                row.keyAt = keys.size();
                row.keySize = card.size();
                keys.append(card);
                row.hash = table.hashOf(std::string_view(card.data(), size_t(card.size())));
                table.prefetchSlot(row.hash);
                Chosen& candidate = row.candidate;
                candidate = Chosen{.rowid = scan.int64(2)};
                if (scan.isNull(kTime)) {
                    candidate.rank = 0;
                } else if (scan.isInteger(kTime)) {
                    candidate.rank = 1;
                    candidate.integer = scan.int64(kTime);
                } else if (scan.isNumber(kTime)) {
                    candidate.rank = 1;
                    candidate.isReal = true;
                    candidate.real = scan.real(kTime);
                } else {
                    candidate.rank = 2;
                    row.text = scan.bytes(kTime).toByteArray();
                }
            }
            for (int k = 0; k < n; ++k) {
                const qsizetype likely = table.prefetchLikely(batch[size_t(k)].hash);
                if (likely >= 0) __builtin_prefetch(&chosen[size_t(likely)]);
            }
            for (int k = 0; k < n; ++k) {
                Pending& row = batch[size_t(k)];
                const qsizetype at =
                    table.find(std::string_view(keys.constData() + row.keyAt, size_t(row.keySize)), row.hash);
                if (at < 0) continue;
                Chosen& current = chosen[size_t(at)];
                const Chosen& candidate = row.candidate;
                // The newest time wins; of equal times the first row of the table.
                if (current.rowid >= 0) {
                    const QByteArray none;
                    const int order =
                        compare(candidate, row.text, current, current.rank == 2 ? texts[at] : none);
                    if (order < 0 || (order == 0 && candidate.rowid > current.rowid)) continue;
                }
                if (candidate.rank == 2) texts[at] = std::move(row.text);
                current = candidate;
            }
        }
    }

    // The chosen rows in table order, each read whole: stepping over the rows between two of
    // them when they lie close, seeking when they do not.
    std::vector<std::pair<qint64, qsizetype>> picks;
    for (qsizetype i = 0; i < cards.size(); ++i) {
        if (chosen[size_t(i)].rowid >= 0) picks.emplace_back(chosen[size_t(i)].rowid, i);
    }
    std::sort(picks.begin(), picks.end());
    QList<std::optional<NewestLog>> byCard(cards.size());
    QList<qint64> unusual;
    {
        constexpr qint64 kStepGap = 8;
        constexpr int kRowid = 12;
        SqliteStatement read(
            db, QStringLiteral("SELECT %1, rowid FROM cardsrecord WHERE rowid >= ? ORDER BY rowid")
                    .arg(DatabaseService::logColumns()));
        size_t next = 0;
        while (next < picks.size()) {
            read.reset();
            read.bind(1, picks[next].first);
            bool any = false;
            while (read.step()) {
                any = true;
                const qint64 rowid = read.int64(kRowid);
                // Picks without a row are passed over (none goes missing within the transaction).
                while (next < picks.size() && picks[next].first < rowid) ++next;
                if (next == picks.size()) break;
                if (picks[next].first == rowid) {
                    const qsizetype at = picks[next].second;
                    // A card id stored as a number is read back as its text by readLogs.
                    if (!read.isNumber(1) && DatabaseService::isPlainLogRow(read)) {
                        byCard[at] = NewestLog{read.int64(3), read.int64(5), read.int64(6), read.int64(4)};
                    } else {
                        unusual.append(rowid);
                    }
                    ++next;
                }
                if (next == picks.size() || picks[next].first - rowid > kStepGap) break;
            }
            if (!any) break;
        }
    }
    // Rows stored in another form are read the way getCardRecord reads them.
    const qsizetype chunk = db.idsPerStatement(0);
    for (qsizetype from = 0; from < unusual.size(); from += chunk) {
        const QList<qint64> part = unusual.mid(from, chunk);
        QVariantList params;
        params.reserve(part.size());
        for (const qint64 id : part) params.append(id);
        const QList<ReviewLog> logs = DatabaseService::readLogs(
            db, QStringLiteral("WHERE rowid IN (%1)").arg(SqliteDatabase::placeholders(part.size())),
            params);
        for (const ReviewLog& log : logs) {
            const QByteArray key = log.cardId().toUtf8();
            const qsizetype at = table.find(std::string_view(key.constData(), size_t(key.size())));
            if (at >= 0) {
                byCard[at] =
                    NewestLog{log.rating(), log.intervalBefore(), log.intervalAfter(), log.reviewedAt()};
            }
        }
    }
    for (qsizetype i = 0; i < cards.size(); ++i) {
        const qsizetype first = table.firstOf(i);
        if (first != i) byCard[i] = first < 0 ? std::nullopt : byCard[first];
    }
    return byCard;
}

int exportThreads() { return std::clamp(QThread::idealThreadCount(), 1, kExportThreads); }

// A block of exported cards' lines without their log columns: UTF-8, each line led by its
// line feed, and where each line ends.
struct CardLines {
    QByteArray text;
    QList<qsizetype> ends;
};

// The lines of all cards, kExportBlock cards to a block, the blocks formatted side by side.
QList<CardLines> formatCardLines(const QList<FlashCard>& cards, const QHash<QString, QString>& groupNames) {
    tzset();  // the zone of this moment, as the rest of the program sees it
    QList<CardLines> blocks((cards.size() + kExportBlock - 1) / kExportBlock);
    CardLines* const data = blocks.data();
    std::atomic<qsizetype> next = 0;
    sideBySide(exportThreads(), [&](int) {
        QString line;
        for (qsizetype b = next++; b < blocks.size(); b = next++) {
            CardLines& block = data[b];
            const qsizetype to = std::min(cards.size(), (b + 1) * kExportBlock);
            for (qsizetype i = b * kExportBlock; i < to; ++i) {
                const FlashCard& card = cards.at(i);
                line.truncate(0);
                line += u'\n';
                appendCell(line, oneLine(card.front()));
                line += u',';
                appendCell(line, oneLine(card.back()));
                line += u',';
                appendCell(line,
                           oneLine(groupNames.value(card.groupId(), DatabaseService::kDefaultGroupName)));
                line += u',';
                appendCell(line, card.id());
                line += u',';
                appendCell(line, card.groupId());
                line += u',';
                line += QString::number(card.reps());
                line += u',';
                line += decimalText(card.stability());
                line += u',';
                line += decimalText(card.difficulty());
                line += u',';
                line += QString::number(card.lapses());
                line += u',';
                line += QString::number(card.state());
                line += u',';
                line += QString::number(card.scheduledDays());
                line += u',';
                line += TextService::formatCsvTime(card.nextReview());
                line += u',';
                line += QString::number(card.elapsedDays());
                line += u',';
                if (card.lastReview()) line += TextService::formatCsvTime(*card.lastReview());
                line += u',';
                line += TextService::formatCsvTime(card.createdAt());
                line += u',';
                line += TextService::formatCsvTime(card.updatedAt());
                line += u',';
                if (card.deletedAt()) line += TextService::formatCsvTime(*card.deletedAt());
                block.text += line.toUtf8();
                block.ends.append(block.text.size());
            }
        }
    });
    return blocks;
}

// The block's lines, each with the columns of its card's newest log; `firstCard` is the
// position of the block's first card.
QByteArray withLogColumns(const CardLines& block, qsizetype firstCard,
                          const QList<std::optional<NewestLog>>& logs) {
    QByteArray out;
    out.reserve(block.text.size() + block.ends.size() * 40);
    qsizetype start = 0;
    for (qsizetype k = 0; k < block.ends.size(); ++k) {
        out.append(block.text.constData() + start, block.ends[k] - start);
        start = block.ends[k];
        const std::optional<NewestLog> log = logs.isEmpty() ? std::nullopt : logs.at(firstCard + k);
        if (!log) {
            out += ",,,,";
            continue;
        }
        out += ',';
        out += QByteArray::number(log->rating);
        out += ',';
        out += QByteArray::number(log->intervalBefore);
        out += ',';
        out += QByteArray::number(log->intervalAfter);
        out += ',';
        out += TextService::formatCsvTime(log->reviewedAt).toUtf8();
    }
    return out;
}

void postProgress(const std::function<void(qsizetype, qsizetype)>& onProgress, qsizetype done,
                  qsizetype total) {
    if (!onProgress) return;
    // Progress is reported on the main loop, before the export's own result arrives there.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [onProgress, done, total] { onProgress(done, total); },
        Qt::QueuedConnection);
}

// Texts from this many characters are read in parts side by side.
constexpr qsizetype kCharsReadInParts = 1 << 20;
constexpr int kReadThreads = 4;

// The one-based line of the text at `at`, counting from `from` (at line `line`); refusals come
// in text order, so each count goes on from the one before.
struct LineCounter {
    QStringView text;
    qsizetype from = 0;
    qsizetype line = 1;
    qsizetype lineAt(qsizetype at) {
        for (; from < at; ++from) line += text[from] == u'\n';
        return line;
    }
};

[[noreturn]] void refuseOpenQuote(QStringView text, qsizetype at, qsizetype linesBefore) {
    const qsizetype line = LineCounter{text}.lineAt(at) + linesBefore;
    throw ArgumentError(QStringLiteral("the quote that opens on line %1 is never closed").arg(line));
}

struct RowsRead {
    QList<CsvCardRow> rows;
    QList<RowReader::Refusal> refused;
};

// The rows' part of a text and how they are delimited.
struct CsvBody {
    QStringView text;
    char16_t delimiter = u',';
    qsizetype linesBefore = 0;  // lines of the text before the body
};

// The text without its byte-order mark and its "sep=" line, and the delimiter.
CsvBody bodyOf(QStringView text) {
    if (text.startsWith(QChar(0xFEFF))) text = text.mid(1);
    // "sep=;" as a spreadsheet writes it: the delimiter, not a row.
    char16_t delimiter = 0;
    qsizetype linesBefore = 0;
    const qsizetype firstEnd = text.indexOf(u'\n');
    const QStringView first = firstEnd < 0 ? text : text.left(firstEnd);
    if (first.size() == 5 && first.left(4).compare(QLatin1String("sep="), Qt::CaseInsensitive) == 0 &&
        first[4] != u'"') {
        delimiter = first[4].unicode();
        text = firstEnd < 0 ? QStringView() : text.mid(firstEnd + 1);
        linesBefore = 1;
    }
    if (delimiter == 0) delimiter = detectDelimiter(text);
    return {text, delimiter, linesBefore};
}

// Refusals (in text order) with the file's line of each.
QList<CsvRowRefusal> linedRefusals(const CsvBody& body, QList<RowReader::Refusal>& refused) {
    QList<CsvRowRefusal> out;
    out.reserve(refused.size());
    LineCounter lines{body.text};
    for (RowReader::Refusal& refusal : refused)
        out.append({lines.lineAt(refusal.at) + body.linesBefore, std::move(refusal.reason),
                    std::move(refusal.group)});
    return out;
}

// The rows of the text, read in one pass; a quoted cell that is never closed throws (see
// refuseOpenQuote). A large text is read in parts side by side: one pass of the decoder alone
// finds where rows start (and whether a quote is left open), then each part is read from such
// a start by a reader that has seen the first row, so the rows come out exactly as from one pass.
RowsRead readAllRows(QStringView text, char16_t delimiter, const CsvParseRequest& request,
                     qsizetype linesBefore) {
    const int parts =
        text.size() < kCharsReadInParts ? 1 : std::clamp(QThread::idealThreadCount(), 1, kReadThreads);
    RowsRead out;
    RowReader reader(request);
    CsvDecoder decoder(text, delimiter);
    QList<QStringView> cells;
    // Here: every row of a small text, or the rows up to the first kept one, which decides
    // whether there is a header row.
    for (qsizetype at = 0; decoder.next(cells); at = decoder.position()) {
        if (decoder.failed()) refuseOpenQuote(text, decoder.failedAt(), linesBefore);
        if (allEmpty(cells)) continue;
        if (std::optional<CsvCardRow> row = reader.add(cells, at, out.refused))
            out.rows.append(std::move(*row));
        if (parts > 1) break;
    }
    if (parts == 1 || decoder.position() >= text.size()) return out;

    const qsizetype first = decoder.position();
    const qsizetype step = (text.size() - first) / parts + 1;
    QList<qsizetype> starts{first};
    // Rows in each part, kept or not: room enough for its kept rows.
    QList<qsizetype> rowsIn{0};
    while (decoder.next(cells)) {
        if (decoder.failed()) refuseOpenQuote(text, decoder.failedAt(), linesBefore);
        ++rowsIn.last();
        if (decoder.position() - starts.last() >= step && decoder.position() < text.size()) {
            starts.append(decoder.position());
            rowsIn.append(0);
        }
    }
    starts.append(text.size());

    // Each part is read into a list of its own; meanwhile one more thread makes the whole list
    // room for every row. The parts are then moved into place, and freed, side by side too:
    // done in turn after the reading, growing the list took about as long as the reading.
    const int partCount = static_cast<int>(rowsIn.size());
    const qsizetype kept = out.rows.size();
    qsizetype room = kept;
    for (const qsizetype rows : std::as_const(rowsIn)) room += rows;
    QList<QList<CsvCardRow>> read(partCount);
    QList<QList<RowReader::Refusal>> refusedIn(partCount);
    QList<CsvCardRow>* const parted = read.data();
    QList<RowReader::Refusal>* const partRefused = refusedIn.data();
    sideBySide(partCount + 1, [&](int part) {
        if (part == partCount) {
            out.rows.resize(room);
            return;
        }
        RowReader partReader = reader;
        const qsizetype base = starts.at(part);
        CsvDecoder partDecoder(text.mid(base, starts.at(part + 1) - base), delimiter);
        QList<QStringView> partCells;
        QList<CsvCardRow>& rows = parted[part];
        rows.reserve(rowsIn.at(part));
        for (qsizetype at = 0; partDecoder.next(partCells); at = partDecoder.position()) {
            if (allEmpty(partCells)) continue;
            if (std::optional<CsvCardRow> row = partReader.add(partCells, base + at, partRefused[part]))
                rows.append(std::move(*row));
        }
    });
    for (const QList<RowReader::Refusal>& refused : std::as_const(refusedIn)) out.refused += refused;
    QList<qsizetype> offsets;
    qsizetype total = kept;
    for (const QList<CsvCardRow>& rows : std::as_const(read)) {
        offsets.append(total);
        total += rows.size();
    }
    if (total > out.rows.size()) out.rows.resize(total);
    CsvCardRow* const placed = out.rows.data();
    sideBySide(partCount, [&](int part) {
        QList<CsvCardRow>& rows = parted[part];
        std::move(rows.begin(), rows.end(), placed + offsets.at(part));
        rows = {};
    });
    out.rows.resize(total);
    return out;
}

}  // namespace

// ---- TextService: cards CSV ----

const QStringList& TextService::csvColumns() {
    static const QStringList columns = {
        QStringLiteral("front"),           QStringLiteral("back"),           QStringLiteral("group"),
        QStringLiteral("card_id"),         QStringLiteral("group_id"),       QStringLiteral("reps"),
        QStringLiteral("stability"),       QStringLiteral("difficulty"),     QStringLiteral("lapses"),
        QStringLiteral("state"),           QStringLiteral("scheduled_days"), QStringLiteral("next_review"),
        QStringLiteral("elapsed_days"),    QStringLiteral("last_review"),    QStringLiteral("created_at"),
        QStringLiteral("updated_at"),      QStringLiteral("deleted_at"),     QStringLiteral("rating"),
        QStringLiteral("interval_before"), QStringLiteral("interval_after"), QStringLiteral("reviewed_at")};
    return columns;
}

bool TextService::detectHeader(const QStringList& cells) {
    for (const QString& cell : cells) {
        if (trimmed(cell).toLower() == u"front") return true;
    }
    return false;
}

QString TextService::resolveFinalGroup(const QString& groupCell, const std::optional<QString>& forceGroup,
                                        const QString& defaultGroup) {
    if (forceGroup && !trimmed(*forceGroup).isEmpty()) return *forceGroup;
    const QString cell = trimmed(groupCell);
    if (!cell.isEmpty()) return cell;
    return defaultGroup;
}

QString TextService::normalizeGroupForKey(const QString& name) {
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

QString TextService::formatTimestamp(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss"));
}

QCoro::Task<QString> TextService::saveToConfigDir(QString fileName, QString content) {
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

CsvRead TextService::readCsvContent(const CsvParseRequest& request) {
    // Large texts are copied only when they hold carriage returns.
    QString normalized;
    QStringView text(request.content);
    if (text.contains(u'\r')) {
        normalized = request.content;
        normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        normalized.replace(u'\r', u'\n');
        text = normalized;
    }
    const CsvBody body = bodyOf(text);

    // A quote left open would take every line after it into one cell: the whole text is
    // refused (readAllRows throws) rather than rows being merged or guessed at.
    RowsRead read = readAllRows(body.text, body.delimiter, request, body.linesBefore);
    CsvRead out;
    out.rows = std::move(read.rows);
    out.refused = linedRefusals(body, read.refused);
    return out;
}

// ---- CsvRowStream ----

struct CsvRowStream::Data {
    QString text;
    CsvBody body;
    CsvParseRequest request;
    std::function<bool(const QString&)> keep;
    // As it stands after the first row that is not empty (the header row or not).
    std::optional<RowReader> reader;
    // While scanning: where every kImportChunkRows-th kept row starts in the body.
    QList<qsizetype> chunkStarts;
    // Then the body as UTF-8, a piece per chunk: half the memory of the text, which is let
    // go of, and each piece freed once its rows are read for the last time.
    mutable std::mutex piecesLock;
    mutable QList<QByteArray> pieces;
    mutable qsizetype released = 0;  // pieces let go of, from the first
    qsizetype readRows = 0;
    qsizetype rowCount = 0;
    QList<CsvRowRefusal> refused;
    QList<Naming> namings;
    bool anyId = false;

    bool kept(const CsvCardRow& row) const { return !keep || keep(row.group); }
};

namespace {

constexpr qsizetype kStreamChunkRows = TextService::kImportChunkRows;

// What the scan of one part of the body finds.
struct PartScan {
    QList<qsizetype> kept;  // where the kept rows start
    QList<RowReader::Refusal> refused;
    QList<CsvRowStream::Naming> namings;  // the first of each group in the part
    QSet<QString> named;
    qsizetype read = 0;
    bool anyId = false;

    void add(const CsvRowStream::Data& data, RowReader& reader, const QList<QStringView>& cells,
             qsizetype at) {
        const std::optional<CsvCardRow> row = reader.add(cells, at, refused);
        if (!row) return;
        ++read;
        if (!data.kept(*row)) return;
        kept.append(at);
        anyId = anyId || row->id.has_value();
        const QString name = TextService::trimText(row->group);
        if (name.isEmpty() || named.contains(name)) return;
        named.insert(name);
        namings.append({name, row->groupId});
    }
};

// The scan of the whole body, in parts side by side for a large one, as readAllRows reads:
// one pass of the decoder alone finds where rows start and whether a quote is left open.
void scanBody(CsvRowStream::Data& data) {
    const QStringView text = data.body.text;
    const char16_t delimiter = data.body.delimiter;
    const int parts =
        text.size() < kCharsReadInParts ? 1 : std::clamp(QThread::idealThreadCount(), 1, kReadThreads);
    data.reader.emplace(data.request);
    RowReader& reader = *data.reader;
    QList<PartScan> scans(1);
    CsvDecoder decoder(text, delimiter);
    QList<QStringView> cells;
    for (qsizetype at = 0; decoder.next(cells); at = decoder.position()) {
        if (decoder.failed()) refuseOpenQuote(text, decoder.failedAt(), data.body.linesBefore);
        if (allEmpty(cells)) continue;
        scans.first().add(data, reader, cells, at);
        if (parts > 1) break;
    }
    if (parts > 1 && decoder.position() < text.size()) {
        const qsizetype first = decoder.position();
        const qsizetype step = (text.size() - first) / parts + 1;
        QList<qsizetype> starts{first};
        while (decoder.next(cells)) {
            if (decoder.failed()) refuseOpenQuote(text, decoder.failedAt(), data.body.linesBefore);
            if (decoder.position() - starts.last() >= step && decoder.position() < text.size())
                starts.append(decoder.position());
        }
        starts.append(text.size());
        const int partCount = static_cast<int>(starts.size() - 1);
        scans.resize(partCount + 1);
        PartScan* const scanned = scans.data() + 1;
        sideBySide(partCount, [&](int part) {
            RowReader partReader = reader;
            const qsizetype base = starts.at(part);
            CsvDecoder partDecoder(text.mid(base, starts.at(part + 1) - base), delimiter);
            QList<QStringView> partCells;
            for (qsizetype at = 0; partDecoder.next(partCells); at = partDecoder.position()) {
                if (!allEmpty(partCells)) scanned[part].add(data, partReader, partCells, base + at);
            }
        });
    }
    QList<RowReader::Refusal> refused;
    QSet<QString> named;
    for (PartScan& scan : scans) {
        for (const qsizetype at : std::as_const(scan.kept)) {
            if (data.rowCount++ % kStreamChunkRows == 0) data.chunkStarts.append(at);
        }
        scan.kept = {};
        data.readRows += scan.read;
        data.anyId = data.anyId || scan.anyId;
        refused += std::move(scan.refused);
        for (CsvRowStream::Naming& naming : scan.namings) {
            if (named.contains(naming.name)) continue;
            named.insert(naming.name);
            data.namings.append(std::move(naming));
        }
    }
    data.refused = linedRefusals(data.body, refused);
}

// The body from the first kept row on as UTF-8, a piece per chunk.
void keepAsUtf8(CsvRowStream::Data& data) {
    const QStringView text = data.body.text;
    QList<qsizetype> starts = std::exchange(data.chunkStarts, {});
    starts.append(text.size());
    data.pieces.reserve(starts.size() - 1);
    for (qsizetype k = 0; k + 1 < starts.size(); ++k) {
        QByteArray piece = text.mid(starts.at(k), starts.at(k + 1) - starts.at(k)).toUtf8();
        piece.squeeze();
        data.pieces.append(std::move(piece));
    }
}

}  // namespace

CsvRowStream CsvRowStream::scan(QString text, qint64 nowMs, std::function<bool(const QString&)> keep) {
    auto data = std::make_shared<Data>();
    data->text = std::move(text);
    if (data->text.contains(u'\r')) {
        data->text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        data->text.replace(u'\r', u'\n');
    }
    data->body = bodyOf(data->text);
    data->request = {QString(), QStringLiteral("Default"), std::nullopt, nowMs};
    data->keep = std::move(keep);
    scanBody(*data);
    keepAsUtf8(*data);
    data->body.text = {};
    data->text = {};
    CsvRowStream out;
    out.m_data = std::move(data);
    return out;
}

qsizetype CsvRowStream::readRows() const { return m_data ? m_data->readRows : 0; }

qsizetype CsvRowStream::rowCount() const { return m_data ? m_data->rowCount : 0; }

const QList<CsvRowRefusal>& CsvRowStream::refused() const {
    static const QList<CsvRowRefusal> none;
    return m_data ? m_data->refused : none;
}

const QList<CsvRowStream::Naming>& CsvRowStream::namings() const {
    static const QList<Naming> none;
    return m_data ? m_data->namings : none;
}

bool CsvRowStream::anyId() const { return m_data && m_data->anyId; }

void CsvRowStream::release(qsizetype before) const {
    if (!m_data) return;
    const Data& data = *m_data;
    const std::lock_guard<std::mutex> lock(data.piecesLock);
    const qsizetype end = std::min(before / kStreamChunkRows, data.pieces.size());
    for (; data.released < end; ++data.released) data.pieces[data.released] = QByteArray();
}

QList<CsvCardRow> CsvRowStream::rows(qsizetype first, qsizetype count) const {
    QList<CsvCardRow> out;
    if (!m_data || first < 0 || first >= m_data->rowCount || count <= 0) return out;
    const Data& data = *m_data;
    const qsizetype chunk = first / kStreamChunkRows;
    qsizetype skip = first - chunk * kStreamChunkRows;
    out.reserve(std::min(count, data.rowCount - first));
    // The text was scanned whole: every row from a row's start reads as it did then.
    const qsizetype lastChunk = std::min((first + count - 1) / kStreamChunkRows, data.pieces.size() - 1);
    QByteArray bytes;
    {
        const std::lock_guard<std::mutex> lock(data.piecesLock);
        for (qsizetype k = chunk; k <= lastChunk; ++k) {
            if (k < data.released) throw StateError(QStringLiteral("the rows were let go of"));
            bytes += data.pieces.at(k);
        }
    }
    const QString text = QString::fromUtf8(bytes);
    bytes = {};
    CsvDecoder decoder(text, data.body.delimiter);
    RowReader reader = *data.reader;
    QList<RowReader::Refusal> refused;
    QList<QStringView> cells;
    while (out.size() < count && decoder.next(cells)) {
        if (allEmpty(cells)) continue;
        std::optional<CsvCardRow> row = reader.add(cells, 0, refused);
        refused.clear();
        if (!row || !data.kept(*row)) continue;
        if (skip > 0) {
            --skip;
            continue;
        }
        out.append(std::move(*row));
    }
    return out;
}

QList<CsvCardRow> TextService::parseCsvContent(const CsvParseRequest& request) {
    return readCsvContent(request).rows;
}

QCoro::Task<QList<CsvCardRow>> TextService::parseCsvInBackground(CsvParseRequest request) {
    if (request.nowMs == 0) request.nowMs = Clock::nowMs();
    co_return co_await offMainThread([request = std::move(request)] { return parseCsvContent(request); });
}

QCoro::Task<std::optional<QString>> TextService::exportToCSV(QList<FlashCard> cards,
                                                             CsvExportOptions options) {
    if (cards.isEmpty()) co_return std::nullopt;
    try {
        // What the workers need from the main loop: the group names (a shared copy) and the
        // target path; everything per card happens on them.
        QHash<QString, QString> groupNames;
        if (options.databasePath) {
            groupNames = co_await DatabaseService::runOnFile(*options.databasePath, [](SqliteDatabase& db) {
                QHash<QString, QString> names;
                db.forEach(QStringLiteral("SELECT id, name FROM groups"), {},
                           [&names](const SqliteStatement& row) { names.insert(row.text(0), row.text(1)); });
                return names;
            });
        } else {
            groupNames = DatabaseService::groupUuidToName();
        }
        // The cards' own columns are formatted while the newest logs are looked up.
        QCoro::Task<QList<CardLines>> cardLines =
            offMainThread([cards, groupNames] { return formatCardLines(cards, groupNames); });
        QList<std::optional<NewestLog>> logs;
        if (options.databasePath) {
            logs = co_await DatabaseService::runOnFile(*options.databasePath, [cards](SqliteDatabase& db) {
                db.exec(QStringLiteral("PRAGMA query_only = ON"));
                return newestLogs(db, cards);
            });
        } else if (DatabaseService::isOpen()) {
            logs =
                co_await DatabaseService::run([cards](SqliteDatabase& db) { return newestLogs(db, cards); });
        }
        QList<CardLines> blocks = co_await std::move(cardLines);
        QString path;
        if (options.savePath) {
            path = *options.savePath;
        } else {
            const QString name =
                options.fileName.value_or(QStringLiteral("quibbet_export_") +
                                          formatTimestamp(Clock::nowMs()) + QStringLiteral(".csv"));
            path = co_await text_files::configDirPath(name);
        }
        auto onProgress = options.onProgress;
        const qsizetype total = cards.size();
        co_await offMainThread(
            [blocks = std::move(blocks), logs = std::move(logs), total, path, onProgress]() mutable {
                text_files::StreamedFile file(path);
                file.write(csvColumns().join(u',').toUtf8());
                // A round of blocks at a time: each gets its log columns on a thread of its own, and
                // the round is written in order.
                const int parts = exportThreads();
                for (qsizetype first = 0; first < blocks.size(); first += parts) {
                    const qsizetype round = std::min<qsizetype>(parts, blocks.size() - first);
                    std::vector<QByteArray> pieces(static_cast<size_t>(round));
                    CardLines* const data = blocks.data();
                    sideBySide(int(round), [&](int p) {
                        CardLines& block = data[first + p];
                        pieces[size_t(p)] = withLogColumns(block, (first + p) * kExportBlock, logs);
                        block = {};  // written soon: its memory goes back now
                    });
                    for (const QByteArray& piece : pieces) file.write(piece);
                    const qsizetype from = first * kExportBlock;
                    const qsizetype to = std::min(total, (first + round) * kExportBlock);
                    for (qsizetype i = (from + 99) / 100 * 100; i < to; i += 100)
                        postProgress(onProgress, i + 1, total);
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
