#include "storage/fts_doclist.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "storage/sqlite_database.h"

namespace fts_doclist {

namespace {

// The rowid of a leaf page in the data table: the segment id above the page number, the
// height and the doclist-index flag (both 0 for leaves).
constexpr int kSegmentShift = 31 + 5 + 1;
constexpr qint64 kStructureRowid = 10;
constexpr qint64 kAveragesRowid = 1;

qint64 leafRowid(qint64 segment, qint64 page) { return (segment << kSegmentShift) + page; }

struct Segment {
    qint64 id = 0;
    qint64 firstPage = 0;
    qint64 lastPage = 0;
};

// Reads varints one after another from a byte range; `ok` turns false at the first that does
// not read and stays so.
struct Cursor {
    const unsigned char* p;
    const unsigned char* end;
    bool ok = true;
    quint64 next() {
        quint64 value = 0;
        const int read = ok ? readVarint(p, end, value) : 0;
        if (read == 0) {
            ok = false;
            return 0;
        }
        p += read;
        return value;
    }
};

// The segments of the structure record, newest first: level 0 first, and within a level the
// last segment first, the order in which FTS5 lets a newer entry hide an older one.
bool readSegments(QByteArrayView record, std::vector<Segment>& segments) {
    if (record.size() < 4) return false;
    const auto* data = reinterpret_cast<const unsigned char*>(record.data());
    // A later structure layout starts with this marker after the cookie.
    if (record.size() >= 8 && std::memcmp(data + 4, "\xff\x00\x00\x01", 4) == 0) return false;
    Cursor in{data + 4, data + record.size()};
    const quint64 levels = in.next();
    const quint64 total = in.next();
    in.next();  // write counter
    if (!in.ok || levels > 64 || total > 100'000) return false;
    std::vector<std::vector<Segment>> byLevel(levels);
    quint64 count = 0;
    for (auto& level : byLevel) {
        in.next();  // segments being merged
        const quint64 n = in.next();
        if (!in.ok || n > total) return false;
        for (quint64 i = 0; i < n; ++i) {
            Segment s;
            s.id = static_cast<qint64>(in.next());
            s.firstPage = static_cast<qint64>(in.next());
            s.lastPage = static_cast<qint64>(in.next());
            if (!in.ok || s.id <= 0 || s.id >= (1 << 16) || s.firstPage < 1 ||
                s.lastPage >= (qint64(1) << 31)) {
                return false;
            }
            level.push_back(s);
        }
        count += n;
    }
    if (!in.ok || in.p != in.end || count != total) return false;
    segments.clear();
    for (const auto& level : byLevel) segments.insert(segments.end(), level.rbegin(), level.rend());
    return true;
}

// One leaf page: its header, and the offsets of the terms on it from its footer.
struct Leaf {
    const unsigned char* data = nullptr;
    int size = 0;
    int firstRowid = 0;  // offset of the first rowid before any term, 0 when none
    int footer = 0;      // where the page's data ends
    std::vector<int> terms;

    bool read(QByteArrayView block) {
        data = reinterpret_cast<const unsigned char*>(block.data());
        size = static_cast<int>(block.size());
        if (size < 4) return false;
        firstRowid = (data[0] << 8) | data[1];
        footer = (data[2] << 8) | data[3];
        if (footer < 4 || footer > size) return false;
        if (firstRowid != 0 && (firstRowid < 4 || firstRowid >= footer)) return false;
        terms.clear();
        Cursor in{data + footer, data + size};
        quint64 offset = 0;
        while (in.ok && in.p < in.end) {
            offset += in.next();
            if (!in.ok || offset < 4 || offset >= static_cast<quint64>(footer)) return false;
            if (!terms.empty() && static_cast<int>(offset) <= terms.back()) return false;
            terms.push_back(static_cast<int>(offset));
        }
        return in.ok;
    }
    int firstTerm() const { return terms.empty() ? footer : terms.front(); }
};

// Walks a term's document list through the pages it spans, keeping the entry under way
// across a page break: FTS5 breaks a position list only between two varints.
class DoclistWalk {
public:
    DoclistWalk(std::vector<qint64>& rowids, std::vector<int>& hits) : m_rowids(rowids), m_hits(hits) {}

    // The entries in [p, end); the first rowid read is a whole one when `absolute`.
    bool entries(const unsigned char* p, const unsigned char* end, bool absolute) {
        if (m_left > 0 && !positions(p, end)) return false;
        qint64 rowid = m_rowid;
        while (p < end) {
            quint64 delta = *p;
            int read = delta < 0x80 ? 1 : readVarint(p, end, delta);
            if (read == 0) return false;
            p += read;
            quint64 size = p < end ? *p : 0x80;
            read = size < 0x80 ? 1 : readVarint(p, end, size);
            if (read == 0) return false;
            p += read;
            if (absolute) {
                rowid = static_cast<qint64>(delta);
                absolute = false;
            } else {
                if (delta == 0) return false;
                rowid += static_cast<qint64>(delta);
            }
            const auto length = static_cast<qint64>(size >> 1);
            if (length > end - p) {
                // The list goes on on the next page.
                m_rowid = rowid;
                m_left = length;
                m_count = 0;
                m_column = false;
                return positions(p, end);
            }
            // The common case, kept free of branches the data decides: a short list whole
            // on the page.
            const unsigned char* stop = p + length;
            int count = 0;
            bool column = false;
            while (p < stop) {
                quint64 value = *p;
                if (value < 0x80) {
                    ++p;
                } else {
                    read = readVarint(p, stop, value);
                    if (read == 0) return false;
                    p += read;
                }
                count += static_cast<int>(!column & (value != 1));
                column = !column & (value == 1);
            }
            if (column) return false;
            // An entry without positions marks a deleted row; it is kept to hide older
            // segments' entries for the row.
            m_rowids.push_back(rowid);
            m_hits.push_back(count);
        }
        m_rowid = rowid;
        return true;
    }

    // The part of the position list under way that opens a page, [p, end).
    bool continuation(const unsigned char* p, const unsigned char* end) {
        if (m_left == 0) return p == end;
        if (end - p > m_left) return false;
        return positions(p, end) && p == end;
    }

    bool midEntry() const { return m_left > 0; }

private:
    // Counts the positions of the list under way in [p, end), as far as it goes there.
    bool positions(const unsigned char*& p, const unsigned char* end) {
        const unsigned char* stop = p + std::min<qint64>(m_left, end - p);
        const unsigned char* start = p;
        int count = m_count;
        bool column = m_column;
        while (p < stop) {
            quint64 value = *p;
            if (value < 0x80) {
                ++p;
            } else {
                const int read = readVarint(p, stop, value);
                if (read == 0) return false;
                p += read;
            }
            // A 1 announces a column number, which is no position.
            count += static_cast<int>(!column & (value != 1));
            column = !column & (value == 1);
        }
        m_count = count;
        m_column = column;
        m_left -= p - start;
        if (m_left == 0) {
            if (m_column) return false;
            finish();
        }
        return true;
    }
    void finish() {
        m_rowids.push_back(m_rowid);
        m_hits.push_back(m_count);
    }

    std::vector<qint64>& m_rowids;
    std::vector<int>& m_hits;
    qint64 m_rowid = 0;
    qint64 m_left = 0;
    int m_count = 0;
    bool m_column = false;
};

int compareTerm(const QByteArray& term, const QByteArray& key) {
    const int n = static_cast<int>(std::min(term.size(), key.size()));
    const int c = n == 0 ? 0 : std::memcmp(term.constData(), key.constData(), static_cast<size_t>(n));
    if (c != 0) return c;
    return term.size() < key.size() ? -1 : (term.size() > key.size() ? 1 : 0);
}

// The entries of one segment for `key`, deleted rows included.
bool readSegment(SqliteDatabase& db, const QString& table, const Segment& segment, const QByteArray& key,
                 std::vector<qint64>& rowids, std::vector<int>& hits) {
    // The page on which the key would start, as FTS5 seeks it: the last page whose first term
    // is not above the key; the lowest bit of the stored number flags a doclist index.
    qint64 page = segment.firstPage;
    {
        SqliteStatement find(db, QStringLiteral("SELECT pgno FROM \"%1_idx\" WHERE segid = ? AND term <= ? "
                                                "ORDER BY term DESC LIMIT 1")
                                     .arg(table));
        find.bind(1, segment.id);
        find.bind(2, key);
        if (find.step()) page = std::max(find.int64(0) >> 1, segment.firstPage);
    }
    if (page > segment.lastPage) return true;
    SqliteStatement pages(
        db,
        QStringLiteral("SELECT id, block FROM \"%1_data\" WHERE id BETWEEN ? AND ? ORDER BY id").arg(table));
    pages.bind(1, leafRowid(segment.id, page));
    pages.bind(2, leafRowid(segment.id, segment.lastPage));
    Leaf leaf;
    if (!pages.step() || pages.int64(0) != leafRowid(segment.id, page) || !leaf.read(pages.bytes(1)))
        return false;

    // The key among the page's terms: the first stored whole, each later one as the bytes it
    // shares with the one before and its own.
    QByteArray term;
    int start = -1;
    int end = leaf.footer;
    for (size_t i = 0; i < leaf.terms.size(); ++i) {
        Cursor in{leaf.data + leaf.terms[i], leaf.data + leaf.footer};
        const quint64 shared = i == 0 ? 0 : in.next();
        const quint64 own = in.next();
        if (!in.ok || shared > static_cast<quint64>(term.size()) ||
            own > static_cast<quint64>(in.end - in.p)) {
            return false;
        }
        term.truncate(static_cast<qsizetype>(shared));
        term.append(reinterpret_cast<const char*>(in.p), static_cast<qsizetype>(own));
        const int order = compareTerm(term, key);
        if (order > 0) return true;
        if (order == 0) {
            start = static_cast<int>(in.p - leaf.data) + static_cast<int>(own);
            if (i + 1 < leaf.terms.size()) end = leaf.terms[i + 1];
            break;
        }
    }
    // Not on the page FTS5 would look on: the segment does not hold it.
    if (start < 0) return true;
    if (start > end) return false;

    DoclistWalk walk(rowids, hits);
    if (!walk.entries(leaf.data + start, leaf.data + end, true)) return false;
    // The list ends where the next term starts; at the page's end it may go on.
    if (end < leaf.footer) return !walk.midEntry();
    for (qint64 next = page + 1;; ++next) {
        if (next > segment.lastPage) return !walk.midEntry();
        if (!pages.step() || pages.int64(0) != leafRowid(segment.id, next) || !leaf.read(pages.bytes(1))) {
            return false;
        }
        // A page opens with the rest of the position list under way, then its first rowid,
        // whole, then the entries after it, up to its first term.
        const int firstTerm = leaf.firstTerm();
        const int rest = leaf.firstRowid != 0 ? leaf.firstRowid : firstTerm;
        if (!walk.midEntry() && leaf.firstRowid == 0) return true;  // the page starts another term
        if (!walk.continuation(leaf.data + 4, leaf.data + rest)) return false;
        if (leaf.firstRowid != 0 && walk.midEntry()) return false;
        if (leaf.firstRowid != 0 && !walk.entries(leaf.data + leaf.firstRowid, leaf.data + firstTerm, true)) {
            return false;
        }
        if (firstTerm < leaf.footer) return !walk.midEntry();
    }
}

// Merges an older segment's entries into the newer ones gathered so far; a row both hold
// keeps the newer entry.
void mergeOlder(std::vector<qint64>& rowids, std::vector<int>& hits, const std::vector<qint64>& olderRowids,
                const std::vector<int>& olderHits) {
    std::vector<qint64> outRowids;
    std::vector<int> outHits;
    outRowids.reserve(rowids.size() + olderRowids.size());
    outHits.reserve(rowids.size() + olderRowids.size());
    size_t a = 0;
    size_t b = 0;
    while (a < rowids.size() || b < olderRowids.size()) {
        if (b == olderRowids.size() || (a < rowids.size() && rowids[a] <= olderRowids[b])) {
            if (b < olderRowids.size() && rowids[a] == olderRowids[b]) ++b;
            outRowids.push_back(rowids[a]);
            outHits.push_back(hits[a]);
            ++a;
        } else {
            outRowids.push_back(olderRowids[b]);
            outHits.push_back(olderHits[b]);
            ++b;
        }
    }
    rowids.swap(outRowids);
    hits.swap(outHits);
}

bool ascending(const std::vector<qint64>& rowids) {
    return std::adjacent_find(rowids.begin(), rowids.end(), std::greater_equal<>()) == rowids.end();
}

}  // namespace

int readVarint(const unsigned char* p, const unsigned char* end, quint64& value) {
    value = 0;
    for (int i = 0; i < 9; ++i) {
        if (p + i >= end) return 0;
        if (i == 8) {
            value = (value << 8) | p[i];
            return 9;
        }
        value = (value << 7) | (p[i] & 0x7f);
        if (!(p[i] & 0x80)) return i + 1;
    }
    return 0;
}

bool readable(SqliteDatabase& db, const QString& table) {
    if (!sqlite3_get_autocommit(db.handle())) return false;
    try {
        return db.scalar(QStringLiteral("SELECT v FROM \"%1_config\" WHERE k = 'version'").arg(table))
                   .toLongLong() == 4;
    } catch (const SqliteError&) {
        return false;
    }
}

bool readTotals(SqliteDatabase& db, const QString& table, int columns, Totals& totals) {
    SqliteStatement read(db, QStringLiteral("SELECT block FROM \"%1_data\" WHERE id = ?").arg(table));
    read.bind(1, kAveragesRowid);
    if (!read.step()) return false;
    const QByteArrayView record = read.bytes(0);
    const auto* data = reinterpret_cast<const unsigned char*>(record.data());
    Cursor in{data, data + record.size()};
    totals.rows = static_cast<qint64>(in.next());
    totals.tokens = 0;
    for (int i = 0; i < columns; ++i) totals.tokens += static_cast<qint64>(in.next());
    return in.ok && in.p == in.end && totals.rows > 0;
}

bool readTerm(SqliteDatabase& db, const QString& table, const QByteArray& key, std::vector<qint64>& rowids,
              std::vector<int>& hits) {
    rowids.clear();
    hits.clear();
    std::vector<Segment> segments;
    {
        SqliteStatement read(db, QStringLiteral("SELECT block FROM \"%1_data\" WHERE id = ?").arg(table));
        read.bind(1, kStructureRowid);
        if (!read.step() || !readSegments(read.bytes(0), segments)) return false;
    }
    std::vector<qint64> older;
    std::vector<int> olderHits;
    for (size_t i = 0; i < segments.size(); ++i) {
        std::vector<qint64>& intoRowids = i == 0 ? rowids : older;
        std::vector<int>& intoHits = i == 0 ? hits : olderHits;
        intoRowids.clear();
        intoHits.clear();
        if (!readSegment(db, table, segments[i], key, intoRowids, intoHits) || !ascending(intoRowids))
            return false;
        if (i > 0 && !older.empty()) mergeOlder(rowids, hits, older, olderHits);
    }
    // Rows whose newest entry has no positions are deleted.
    size_t kept = 0;
    for (size_t i = 0; i < rowids.size(); ++i) {
        if (hits[i] == 0) continue;
        rowids[kept] = rowids[i];
        hits[kept] = hits[i];
        ++kept;
    }
    rowids.resize(kept);
    hits.resize(kept);
    return true;
}

}  // namespace fts_doclist
