#pragma once

#include <QHash>
#include <QStringList>
#include <QString>
#include <QVarLengthArray>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "models/card_id.h"
#include "storage/sqlite_database.h"

// One row matching a full-text expression, with the rank `bm25()` gives it.
struct FtsMatch {
    double rank;
    qint64 rowid;
};

// Token counts of full-text rows by rowid. FTS5 hands out rowids one above the highest, so
// an array indexed by rowid stays dense; a row not held (or past the cap) is asked of FTS5.
class FtsTokenCounts {
public:
    static constexpr qint64 kMaxRowid = qint64(1) << 22;
    // The count, or -1 when not held.
    int find(qint64 rowid) const {
        return rowid >= 0 && rowid < static_cast<qint64>(m_counts.size()) ? m_counts[static_cast<size_t>(rowid)] : -1;
    }
    void set(qint64 rowid, int count);
    void forget(qint64 rowid) {
        if (rowid >= 0 && rowid < static_cast<qint64>(m_counts.size())) m_counts[static_cast<size_t>(rowid)] = -1;
    }

private:
    std::vector<int> m_counts;
};

// The rows of the full-text table `cards_fts`, by card id. `card_id` is an unindexed column,
// so deleting by it scans the whole index; this map lets a card's rows be deleted by rowid.
// It lives on the database worker next to the connection and is touched only there, in
// the order statements run. It is read from the table on first use, and dropped after a
// failed transaction so that the next use reads it again.
class FtsRowIndex {
public:
    FtsRowIndex();
    ~FtsRowIndex();
    FtsRowIndex(const FtsRowIndex&) = delete;
    FtsRowIndex& operator=(const FtsRowIndex&) = delete;

    // Deletes every full-text row of the card.
    void remove(SqliteDatabase& db, const QString& cardId);
    // The same for many cards, in rowid order. FTS5 flushes its pending changes whenever a
    // rowid below the last one written is touched, so writers of many cards delete all
    // their rows first and insert afterwards.
    void remove(SqliteDatabase& db, const QStringList& cardIds);
    // Adds one full-text row for the card.
    void insert(SqliteDatabase& db, const QString& cardId, const QString& front, const QString& back,
                const QString& group);
    // Adds one full-text row for each row `select` answers (card id, front, back, group) in
    // one statement: a hundred thousand cards in about a second, against several for rows
    // bound one at a time. Returns how many rows were added.
    // With `cardIds`, the ids of the rows `select` answers, in its order, the new rows are
    // known without reading them back (they are, should the rows written not match them).
    qsizetype insertSelected(SqliteDatabase& db, const QString& select, const QVariantList& params = {},
                             const QStringList* cardIds = nullptr);
    // Starts counting the rows inserted by one transaction.
    void beginBatch() { m_inserted = 0; }
    // When the rows inserted since beginBatch are a large share of the index, merges it into
    // one segment (see mergeSegments).
    void compactAfterBulk(SqliteDatabase& db);
    // FTS5 leaves a large batch as many segments, and later single writes merge with them
    // one big merge at a time: at 100,000 cards a stall of a fifth of a second in the middle
    // of a run of one-card deletions. Merged into one segment, small writes merge among
    // themselves. Costs a rewrite of the index, so only after bulk writes.
    static void mergeSegments(SqliteDatabase& db);
    // The same a bounded piece at a time (about `pages` pages written), so that other work
    // gets through in between. True once nothing is left to merge.
    static bool mergeSegmentsStep(SqliteDatabase& db, int pages);
    // Every row matching the expression, in rowid order, ranked exactly as `bm25()` ranks it.
    // bm25 looks up each matching row's token count in the docsize table, which for a short
    // prefix is most of the time; those counts are held here instead, read on first use and
    // forgotten for every row the writers above touch.
    std::vector<FtsMatch> rankMatches(SqliteDatabase& db, const QString& expression);
    // The best `limit` of those, best first: rank ascending, equal ranks in rowid order, as
    // `ORDER BY rank` gives them.
    std::vector<FtsMatch> bestMatches(SqliteDatabase& db, const QString& expression, size_t limit);
    // Whether the last ranking read its matches from the index's pages (a short prefix) rather
    // than through FTS5's iterators.
    bool lastRankedFromPages() const { return m_lastFromPages; }
    // Forgets the map (and the prepared statements); the next use reads the table again.
    void invalidate();
    // Reads the map now when it is not held yet.
    void load(SqliteDatabase& db);
    bool loaded() const { return m_rows.has_value(); }

    // What one ranking gathers per match. Kept between searches: a short prefix matches most
    // of the collection, and fresh arrays of that size cost more in page faults than the ranking.
    struct MatchBuffers {
        std::vector<qint64> rowids;
        std::vector<int> rowTokens;
        std::vector<int> frequencies;  // hits, one per phrase and match
        std::vector<FtsMatch> ranked;
        std::vector<double> heldRanks;  // by hits and token count
    };

    using Rowids = QVarLengthArray<qint64, 1>;

    // The rowids of each card. Most ids are 32 lower-case hex digits with one row each: those
    // are kept as 16 bytes and a rowid, not as a string of their own (a map of 100,000 string
    // keys held as much as the card cache's texts). Any other id, or one with more rows, is
    // kept by its text.
    class RowsByCard {
    public:
        void add(const QString& cardId, qint64 rowid);
        // Removes the card's rowids and returns them; none when it has no rows.
        Rowids take(const QString& cardId);
        qsizetype size() const { return m_packed.size() + m_other.size(); }
        void reserve(qsizetype cards) { m_packed.reserve(cards); }

    private:
        QHash<PackedId, qint64> m_packed;
        QHash<QString, Rowids> m_other;  // holds no id that m_packed holds
    };

private:
    void forgetTokenCount(qint64 rowid);
    // Every match ranked; with `best` below their number, at least the best `best` of them
    // (possibly only those, in no order).
    void rankInto(SqliteDatabase& db, const QString& expression, std::vector<FtsMatch>& matches,
                  size_t best = std::numeric_limits<size_t>::max());

    std::optional<RowsByCard> m_rows;
    // Token count of each full-text row (all columns), by rowid; a row not held is read
    // through FTS5 and then held.
    std::optional<FtsTokenCounts> m_tokens;
    MatchBuffers m_buffers;
    enum class Ranker { Unknown, Registered, Unavailable } m_ranker = Ranker::Unknown;
    std::optional<bool> m_tableKnown;  // whether the table is laid out as the page reader expects
    int m_columns = 0;
    bool m_lastFromPages = false;
    std::unique_ptr<SqliteStatement> m_delete;
    std::unique_ptr<SqliteStatement> m_insert;
    qsizetype m_inserted = 0;
};

// While it lives (inside one transaction), FTS5 keeps the rows written in memory up to `bytes`
// before it writes them out as a segment. At its default of 1 MiB a hundred thousand cards
// become dozens of segments that it merges as it goes and that still want merging after; held
// whole they become one segment, written once. Set back before the commit, so the setting
// stored in the index never changes.
class FtsWriteBuffer {
public:
    FtsWriteBuffer(SqliteDatabase& db, qint64 bytes);
    ~FtsWriteBuffer();
    FtsWriteBuffer(const FtsWriteBuffer&) = delete;
    FtsWriteBuffer& operator=(const FtsWriteBuffer&) = delete;
    // The benchmarks' switch: without it, FTS5's own size.
    static void setEnabledForTesting(bool enabled);

private:
    SqliteDatabase& m_db;
    std::optional<qint64> m_old;
    bool m_stored = false;
};

// Runs `fn` in one transaction on the worker; a failure rolls the table back and makes the
// full-text map read the table again, so table, index and map never disagree. A transaction
// that indexed many rows leaves the index merged.
template <typename F>
void cardTransaction(SqliteDatabase& db, FtsRowIndex& fts, F&& fn) {
    try {
        db.transaction([&] {
            fts.beginBatch();
            std::forward<F>(fn)();
            fts.compactAfterBulk(db);
        });
    } catch (...) {
        fts.invalidate();
        throw;
    }
}
