#include "storage/fts_row_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "storage/fts_doclist.h"
#include "storage/sqlite_database.h"
#include "storage/tuning.h"

namespace {

constexpr const char* kRankFunction = "quibbet_match";
constexpr const char* kRunPointerType = "quibbet-match-run";

// What one ranking statement gathers: the table figures bm25 takes once per statement,
// and for each match its token count and its hits per phrase.
struct MatchRun {
    FtsTokenCounts* tokenCounts = nullptr;
    bool started = false;
    int phrases = 0;
    int columns = 0;
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    std::vector<sqlite3_int64> phraseHits;  // for more than one phrase
    std::vector<qint64>& rowids;
    std::vector<int>& rowTokens;
    std::vector<int>& frequencies;  // `phrases` per match
    // Set when the first row gathered every match through FTS5 directly; the statement then
    // stops after that row.
    bool gatheredAll = false;
};

int countHit(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
    ++*static_cast<sqlite3_int64*>(hits);
    return SQLITE_OK;
}

using fts_doclist::readVarint;

// The hits of one phrase in the current row. bm25() counts them through the row's instance
// list, which FTS5 builds by merging the position lists of every phrase; the phrase's own
// list has the same entries. Each entry is a position varint; a varint 1 starts another
// column and is followed by its number. A list that does not read so is reported as FTS5
// reports it.
int countHits(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase, int columns, int* hits) {
    Fts5PhraseIter it;
    int column = 0;
    int offset = 0;
    const int rc = api->xPhraseFirst(fts, phrase, &it, &column, &offset);
    if (rc != SQLITE_OK) return rc;
    *hits = 0;
    if (column < 0) return SQLITE_OK;
    if (column >= columns) return SQLITE_CORRUPT_VTAB;
    // xPhraseFirst has read the first entry; the rest lies between `a` and `b`. Read here
    // rather than through xPhraseNext: a short prefix has a hundred thousand hits.
    int n = 1;
    const unsigned char* p = it.a;
    while (p < it.b) {
        quint64 value = *p;
        int read = value < 0x80 ? 1 : readVarint(p, it.b, value);
        if (read == 0) return SQLITE_CORRUPT_VTAB;
        p += read;
        if (static_cast<quint32>(value) != 1) {
            ++n;
            continue;
        }
        read = readVarint(p, it.b, value);
        if (read == 0 || value >= static_cast<quint64>(columns)) return SQLITE_CORRUPT_VTAB;
        p += read;
    }
    *hits = n;
    return SQLITE_OK;
}

// Adds the current row of `fts` to the run: its hits per phrase and its token count. It reads
// what bm25() reads, except the token count of a row already held.
int addMatch(const Fts5ExtensionApi* api, Fts5Context* fts, MatchRun* run) {
    for (int phrase = 0; phrase < run->phrases; ++phrase) {
        int hits = 0;
        const int rc = countHits(api, fts, phrase, run->columns, &hits);
        if (rc != SQLITE_OK) return rc;
        run->frequencies.push_back(hits);
    }
    const qint64 rowid = api->xRowid(fts);
    int tokens = run->tokenCounts->find(rowid);
    if (tokens < 0) {
        const int rc = api->xColumnSize(fts, -1, &tokens);
        if (rc != SQLITE_OK) return rc;
        run->tokenCounts->set(rowid, tokens);
    }
    run->rowids.push_back(rowid);
    run->rowTokens.push_back(tokens);
    return SQLITE_OK;
}

int addPhraseMatch(const Fts5ExtensionApi* api, Fts5Context* fts, void* run) {
    return addMatch(api, fts, static_cast<MatchRun*>(run));
}

// Gathers matches for MatchRun, called by the statement for each matching row. With one
// phrase the rows matching the expression are the rows matching that phrase, and the first
// row walks them all through FTS5 itself: a short prefix matches most of the collection,
// and stepping the statement once per match costs several times the ranking.
void gatherMatch(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                 sqlite3_value** argv) {
    auto* run = argc == 1 ? static_cast<MatchRun*>(sqlite3_value_pointer(argv[0], kRunPointerType)) : nullptr;
    if (!run) {
        sqlite3_result_error(context, "quibbet_match: no run", -1);
        return;
    }
    int rc = SQLITE_OK;
    if (!run->started) {
        run->started = true;
        run->phrases = api->xPhraseCount(fts);
        run->columns = api->xColumnCount(fts);
        rc = api->xRowCount(fts, &run->rows);
        if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &run->tokens);
        // With one phrase its hits are exactly the rows matched, counted as they are gathered.
        for (int i = 0; rc == SQLITE_OK && run->phrases > 1 && i < run->phrases; ++i) {
            sqlite3_int64 hits = 0;
            rc = api->xQueryPhrase(fts, i, &hits, countHit);
            run->phraseHits.push_back(hits);
        }
        if (rc == SQLITE_OK && run->phrases == 1) {
            rc = api->xQueryPhrase(fts, 0, run, addPhraseMatch);
            run->gatheredAll = rc == SQLITE_OK;
        }
    }
    if (rc == SQLITE_OK && !run->gatheredAll) rc = addMatch(api, fts, run);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    sqlite3_result_null(context);
}

// A row's token count over all columns from its docsize entry; none when the entry does not
// read as FTS5 reads it (FTS5 then reports it).
std::optional<int> rowTokenCount(QByteArrayView entry, int columns) {
    const auto* p = reinterpret_cast<const unsigned char*>(entry.data());
    const auto* end = p + entry.size();
    int total = 0;
    for (int column = 0; column < columns; ++column) {
        quint64 value = 0;
        const int read = readVarint(p, end, value);
        if (read == 0) return std::nullopt;
        p += read;
        total += static_cast<int>(static_cast<quint32>(value));
    }
    if (p != end) return std::nullopt;
    return total;
}

// The prefix-index key of an expression that is one word of two or three ASCII letters or
// digits taken as a prefix ("qu"*): unicode61 keeps such a word as it is, and the table has
// a prefix index for each of these lengths, the first for two characters.
std::optional<QByteArray> prefixIndexKey(const QString& expression) {
    const qsizetype letters = expression.size() - 3;
    if (letters < 2 || letters > 3 || !expression.startsWith(QLatin1Char('"')) ||
        !expression.endsWith(QLatin1String("\"*"))) {
        return std::nullopt;
    }
    QByteArray key(1, static_cast<char>('0' + letters - 1));
    for (qsizetype i = 1; i <= letters; ++i) {
        const char16_t c = expression.at(i).unicode();
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))) return std::nullopt;
        key.append(static_cast<char>(c));
    }
    return key;
}

// Token counts a ranking from the pages reads itself; with more unheld, FTS5 ranks.
constexpr int kMaxUnheldCounts = 2000;

// The table as the reader of its pages expects it: those prefix indexes, positions kept.
constexpr const char* kPrefixIndexedTable =
    "CREATE VIRTUAL TABLE cards_fts USING fts5(card_id UNINDEXED, front_text, back_text, group_text, "
    "tokenize='unicode61', prefix='2 3')";

fts5_api* fts5Api(SqliteDatabase& db) {
    fts5_api* api = nullptr;
    try {
        SqliteStatement statement(db, QStringLiteral("SELECT fts5(?1)"));
        statement.bindPointer(1, static_cast<void*>(&api), "fts5_api_ptr");
        statement.step();
    } catch (const SqliteError&) {
        return nullptr;
    }
    return api;
}

// Gathers the matches of a short prefix from the index's pages instead of through FTS5's
// iterators, the figures bm25 takes from the table included. False when the expression, the
// table or its pages are not of the kind the reader knows; the run is then in any state.
bool gatherFromPages(SqliteDatabase& db, const QString& expression, std::optional<bool>& tableKnown,
                     int columns, MatchRun& run) {
    if (!tuning::on(tuning::Knob::ftsDoclist)) return false;
    const std::optional<QByteArray> key = prefixIndexKey(expression);
    if (!key) return false;
    const QString table = QStringLiteral("cards_fts");
    try {
        if (!tableKnown) {
            tableKnown = db.scalar(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'cards_fts'"))
                             .toString() == QLatin1String(kPrefixIndexedTable);
        }
        if (!*tableKnown || !fts_doclist::readable(db, table)) return false;
        fts_doclist::Totals totals;
        if (!fts_doclist::readTotals(db, table, columns, totals)) return false;
        if (!fts_doclist::readTerm(db, table, *key, run.rowids, run.frequencies)) return false;
        run.rowTokens.resize(run.rowids.size());
        // Rows written since the counts were read have theirs read now, a few at most.
        std::unique_ptr<SqliteStatement> docsize;
        int unheld = 0;
        for (size_t i = 0; i < run.rowids.size(); ++i) {
            int tokens = run.tokenCounts->find(run.rowids[i]);
            if (tokens < 0) {
                if (++unheld > kMaxUnheldCounts) return false;
                if (!docsize) {
                    docsize = std::make_unique<SqliteStatement>(
                        db, QStringLiteral("SELECT sz FROM cards_fts_docsize WHERE id = ?"));
                }
                docsize->reset();
                docsize->bind(1, run.rowids[i]);
                if (!docsize->step()) return false;
                const std::optional<int> total = rowTokenCount(docsize->bytes(0), columns);
                if (!total) return false;
                tokens = *total;
                run.tokenCounts->set(run.rowids[i], tokens);
            }
            run.rowTokens[i] = tokens;
        }
        run.started = true;
        run.phrases = 1;
        run.rows = totals.rows;
        run.tokens = totals.tokens;
        return true;
    } catch (const SqliteError&) {
        return false;
    }
}

}  // namespace

void FtsRowIndex::RowsByCard::add(const QString& cardId, qint64 rowid) {
    const std::optional<PackedId> packed = PackedId::of(cardId);
    if (packed) {
        const auto single = m_packed.constFind(*packed);
        if (single == m_packed.constEnd() && !m_other.contains(cardId)) {
            m_packed.insert(*packed, rowid);
            return;
        }
        if (single != m_packed.constEnd()) {
            // A second row of the card: both go by the id's text from now on.
            m_other[cardId].append(*single);
            m_packed.erase(single);
        }
    }
    m_other[cardId].append(rowid);
}

FtsRowIndex::Rowids FtsRowIndex::RowsByCard::take(const QString& cardId) {
    if (const std::optional<PackedId> packed = PackedId::of(cardId)) {
        const auto single = m_packed.constFind(*packed);
        if (single != m_packed.constEnd()) {
            Rowids out{*single};
            m_packed.erase(single);
            return out;
        }
    }
    const auto it = m_other.find(cardId);
    if (it == m_other.end()) return {};
    Rowids out = std::move(*it);
    m_other.erase(it);
    return out;
}

FtsRowIndex::FtsRowIndex() = default;
FtsRowIndex::~FtsRowIndex() = default;

void FtsRowIndex::invalidate() {
    m_tableKnown.reset();
    m_rows.reset();
    m_tokens.reset();
    m_delete.reset();
    m_insert.reset();
}

void FtsRowIndex::load(SqliteDatabase& db) {
    if (m_rows) return;
    RowsByCard rows;
    rows.reserve(static_cast<qsizetype>(db.scalar(QStringLiteral("SELECT count(*) FROM cards_fts")).toLongLong()));
    db.forEach(QStringLiteral("SELECT rowid, card_id FROM cards_fts"), {}, [&rows](const SqliteStatement& row) {
        if (row.isNull(1)) return;
        rows.add(row.text(1), row.int64(0));
    });
    m_rows = std::move(rows);
}

void FtsRowIndex::remove(SqliteDatabase& db, const QString& cardId) {
    load(db);
    const Rowids rowids = m_rows->take(cardId);
    if (rowids.isEmpty()) return;
    if (!m_delete) m_delete = std::make_unique<SqliteStatement>(db, QStringLiteral("DELETE FROM cards_fts WHERE rowid = ?"));
    for (const qint64 rowid : rowids) {
        forgetTokenCount(rowid);
        m_delete->reset();
        m_delete->bind(1, rowid);
        m_delete->step();
    }
}

void FtsRowIndex::remove(SqliteDatabase& db, const QStringList& cardIds) {
    load(db);
    QList<qint64> rowids;
    for (const QString& id : cardIds) {
        const Rowids taken = m_rows->take(id);
        rowids.append(QList<qint64>(taken.cbegin(), taken.cend()));
    }
    if (rowids.isEmpty()) return;
    std::sort(rowids.begin(), rowids.end());
    if (!m_delete) m_delete = std::make_unique<SqliteStatement>(db, QStringLiteral("DELETE FROM cards_fts WHERE rowid = ?"));
    for (const qint64 rowid : std::as_const(rowids)) {
        forgetTokenCount(rowid);
        m_delete->reset();
        m_delete->bind(1, rowid);
        m_delete->step();
    }
}

void FtsRowIndex::compactAfterBulk(SqliteDatabase& db) {
    // Small batches leave small segments, which FTS5's own merging handles well.
    constexpr qsizetype kMinRows = 1000;
    if (m_inserted < kMinRows || !m_rows || m_inserted * 4 < m_rows->size()) return;
    mergeSegments(db);
}

void FtsRowIndex::mergeSegments(SqliteDatabase& db) {
    db.exec(QStringLiteral("INSERT INTO cards_fts(cards_fts) VALUES('optimize')"));
}

bool FtsRowIndex::mergeSegmentsStep(SqliteDatabase& db, int pages) {
    // A negative amount merges every segment into one, as 'optimize' does. FTS5 tells that
    // it found nothing to do by changing fewer than two rows.
    const qint64 before = sqlite3_total_changes64(db.handle());
    db.execute(QStringLiteral("INSERT INTO cards_fts(cards_fts, rank) VALUES('merge', ?)"),
               {-std::max(pages, 1)});
    return sqlite3_total_changes64(db.handle()) - before < 2;
}

void FtsRowIndex::insert(SqliteDatabase& db, const QString& cardId, const QString& front, const QString& back,
                         const QString& group) {
    load(db);
    if (!m_insert) {
        m_insert = std::make_unique<SqliteStatement>(
            db, QStringLiteral("INSERT INTO cards_fts(card_id, front_text, back_text, group_text) VALUES (?,?,?,?)"));
    }
    m_insert->reset();
    m_insert->bindAll({cardId, front, back, group});
    m_insert->step();
    const qint64 rowid = sqlite3_last_insert_rowid(db.handle());
    // A rowid freed by a delete can come back.
    forgetTokenCount(rowid);
    m_rows->add(cardId, rowid);
    ++m_inserted;
}

qsizetype FtsRowIndex::insertSelected(SqliteDatabase& db, const QString& select, const QVariantList& params,
                                      const QStringList* cardIds) {
    load(db);
    // FTS5 hands out rowids above the highest, so the new rows are those above it now.
    const QString highest = QStringLiteral("SELECT coalesce(max(id), 0) FROM cards_fts_content");
    const qint64 before = db.scalar(highest).toLongLong();
    db.execute(QStringLiteral("INSERT INTO cards_fts(card_id, front_text, back_text, group_text) ") + select,
               params);
    // As many rows as ids, each one above the one before: the ids' rows, in their order.
    if (cardIds && db.scalar(highest).toLongLong() - before == cardIds->size()) {
        for (qsizetype i = 0; i < cardIds->size(); ++i) {
            const qint64 rowid = before + 1 + i;
            forgetTokenCount(rowid);
            m_rows->add(cardIds->at(i), rowid);
        }
        m_inserted += cardIds->size();
        return cardIds->size();
    }
    qsizetype added = 0;
    db.forEach(QStringLiteral("SELECT id, c0 FROM cards_fts_content WHERE id > ?"), {before},
               [&](const SqliteStatement& row) {
                   const qint64 rowid = row.int64(0);
                   forgetTokenCount(rowid);
                   if (!row.isNull(1)) m_rows->add(row.text(1), rowid);
                   ++added;
               });
    m_inserted += added;
    return added;
}

namespace {
bool s_writeBufferEnabled = true;
// FTS5's own size, for an index that stores none.
constexpr qint64 kDefaultHashSize = 1024 * 1024;
}  // namespace

void FtsWriteBuffer::setEnabledForTesting(bool enabled) { s_writeBufferEnabled = enabled; }

FtsWriteBuffer::FtsWriteBuffer(SqliteDatabase& db, qint64 bytes) : m_db(db) {
    if (!s_writeBufferEnabled) return;
    const QVariant stored = db.scalar(QStringLiteral("SELECT v FROM cards_fts_config WHERE k = 'hashsize'"));
    m_stored = stored.isValid() && !stored.isNull();
    const qint64 old = m_stored ? stored.toLongLong() : kDefaultHashSize;
    db.execute(QStringLiteral("INSERT INTO cards_fts(cards_fts, rank) VALUES('hashsize', ?)"), {bytes});
    m_old = old;
}

FtsWriteBuffer::~FtsWriteBuffer() {
    if (!m_old) return;
    // Nothing to report from here: a transaction that failed is rolled back with the setting.
    QByteArray restore =
        "INSERT INTO cards_fts(cards_fts, rank) VALUES('hashsize', " + QByteArray::number(*m_old) + ");";
    // Set back in FTS5's memory above; a setting the index did not store is not left stored.
    if (!m_stored) restore += "DELETE FROM cards_fts_config WHERE k = 'hashsize';";
    sqlite3_exec(m_db.handle(), restore.constData(), nullptr, nullptr, nullptr);
}

void FtsTokenCounts::set(qint64 rowid, int count) {
    // A negative count (only from a damaged row) would read as "not held"; FTS5 answers it.
    if (rowid < 0 || rowid >= kMaxRowid || count < 0) return;
    const auto index = static_cast<size_t>(rowid);
    if (index >= m_counts.size()) m_counts.resize(std::max(index + 1, m_counts.size() + m_counts.size() / 4), -1);
    m_counts[index] = count;
}

void FtsRowIndex::forgetTokenCount(qint64 rowid) {
    if (m_tokens) m_tokens->forget(rowid);
}

std::vector<FtsMatch> FtsRowIndex::rankMatches(SqliteDatabase& db, const QString& expression) {
    std::vector<FtsMatch> matches;
    rankInto(db, expression, matches);
    return matches;
}

std::vector<FtsMatch> FtsRowIndex::bestMatches(SqliteDatabase& db, const QString& expression, size_t limit) {
    std::vector<FtsMatch>& ranked = m_buffers.ranked;
    rankInto(db, expression, ranked, limit);
    const auto n = static_cast<std::ptrdiff_t>(std::min(limit, ranked.size()));
    std::partial_sort(ranked.begin(), ranked.begin() + n, ranked.end(), [](const FtsMatch& a, const FtsMatch& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.rowid < b.rowid;
    });
    return std::vector<FtsMatch>(ranked.begin(), ranked.begin() + n);
}

void FtsRowIndex::rankInto(SqliteDatabase& db, const QString& expression, std::vector<FtsMatch>& matches,
                           size_t best) {
    matches.clear();
    m_lastFromPages = false;
    if (m_ranker == Ranker::Unknown) {
        fts5_api* api = fts5Api(db);
        const bool ok = api && api->iVersion >= 2 &&
                        api->xCreateFunction(api, kRankFunction, nullptr, gatherMatch, nullptr) == SQLITE_OK;
        m_ranker = ok ? Ranker::Registered : Ranker::Unavailable;
    }
    if (m_ranker == Ranker::Unavailable) {
        db.forEach(QStringLiteral("SELECT rowid, rank FROM cards_fts WHERE cards_fts MATCH ?"), {expression},
                   [&matches](const SqliteStatement& row) { matches.push_back({row.real(1), row.int64(0)}); });
        return;
    }
    if (!m_tokens) {
        FtsTokenCounts counts;
        const int columns = SqliteStatement(db, QStringLiteral("SELECT * FROM cards_fts LIMIT 0")).columnCount();
        m_columns = columns;
        db.forEach(QStringLiteral("SELECT id, sz FROM cards_fts_docsize"), {},
                   [&](const SqliteStatement& row) {
                       if (const std::optional<int> total = rowTokenCount(row.bytes(1), columns))
                           counts.set(row.int64(0), *total);
                   });
        m_tokens = std::move(counts);
    }
    m_buffers.rowids.clear();
    m_buffers.rowTokens.clear();
    m_buffers.frequencies.clear();
    MatchRun run{.tokenCounts = &*m_tokens,
                 .rowids = m_buffers.rowids,
                 .rowTokens = m_buffers.rowTokens,
                 .frequencies = m_buffers.frequencies};
    m_lastFromPages = gatherFromPages(db, expression, m_tableKnown, m_columns, run);
    if (!m_lastFromPages) {
        m_buffers.rowids.clear();
        m_buffers.rowTokens.clear();
        m_buffers.frequencies.clear();
        run.phraseHits.clear();
        run.started = false;
        SqliteStatement statement(db, QStringLiteral("SELECT quibbet_match(cards_fts, ?2) FROM cards_fts "
                                                     "WHERE cards_fts MATCH ?1"));
        statement.bind(1, expression);
        statement.bindPointer(2, &run, kRunPointerType);
        while (statement.step() && !run.gatheredAll) {
        }
    }
    if (run.rowids.empty()) return;
    // bm25() as FTS5 computes it, operation for operation, so the ranks agree to the bit.
    const double k1 = 1.2;
    const double b = 0.75;
    const double avgdl = static_cast<double>(run.tokens) / static_cast<double>(run.rows);
    std::vector<double> idf;
    for (int i = 0; i < run.phrases; ++i) {
        const sqlite3_int64 nRow = run.rows;
        const sqlite3_int64 nHit =
            run.phrases > 1 ? run.phraseHits[static_cast<size_t>(i)] : static_cast<sqlite3_int64>(run.rowids.size());
        double value = std::log((nRow - nHit + 0.5) / (nHit + 0.5));
        if (value <= 0.0) value = 1e-6;
        idf.push_back(value);
    }
    const size_t phrases = static_cast<size_t>(run.phrases);
    const auto score = [&](const int* hits, int tokens) {
        const double D = static_cast<double>(tokens);
        double sum = 0.0;
        for (size_t i = 0; i < phrases; ++i) {
            const double freq = hits[i];
            sum += idf[i] * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / avgdl)));
        }
        return -1.0 * sum;
    };
    if (phrases == 1) {
        // One phrase: the rank depends on the hits and the token count alone, and the many
        // matches of a short prefix share a few pairs of them; each pair is computed once.
        constexpr int kHeldHits = 16;
        constexpr int kHeldTokens = 512;
        std::vector<double>& held = m_buffers.heldRanks;
        held.assign(kHeldHits * kHeldTokens, std::numeric_limits<double>::quiet_NaN());
        // Only the best few wanted: they are kept in a heap whose top is the worst of them,
        // rather than all ranked and sorted. Rows come in rowid order.
        const bool keepBest = best < run.rowids.size();
        if (keepBest && best == 0) return;
        const auto better = [](const FtsMatch& a, const FtsMatch& b) {
            return a.rank != b.rank ? a.rank < b.rank : a.rowid < b.rowid;
        };
        matches.reserve(keepBest ? best : run.rowids.size());
        for (size_t m = 0; m < run.rowids.size(); ++m) {
            const int hits = run.frequencies[m];
            const int tokens = run.rowTokens[m];
            double rank;
            if (hits < kHeldHits && tokens < kHeldTokens) {
                double& slot = held[static_cast<size_t>(hits * kHeldTokens + tokens)];
                if (std::isnan(slot)) slot = score(&hits, tokens);
                rank = slot;
            } else {
                rank = score(&hits, tokens);
            }
            const FtsMatch match{rank, run.rowids[m]};
            if (!keepBest) {
                matches.push_back(match);
            } else if (matches.size() < best) {
                matches.push_back(match);
                std::push_heap(matches.begin(), matches.end(), better);
            } else if (better(match, matches.front())) {
                std::pop_heap(matches.begin(), matches.end(), better);
                matches.back() = match;
                std::push_heap(matches.begin(), matches.end(), better);
            }
        }
        return;
    }
    matches.reserve(run.rowids.size());
    for (size_t m = 0; m < run.rowids.size(); ++m) {
        matches.push_back({score(run.frequencies.data() + m * phrases, run.rowTokens[m]), run.rowids[m]});
    }
}
