#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

class SqliteDatabase;

// Reads the document list of one term straight from the pages of an FTS5 table, without
// FTS5's query machinery: for a short prefix that matches most of the collection, stepping
// FTS5's iterators row by row costs several times what reading the pages does. It knows the
// page layout of FTS5's index version 4 and answers false for anything else it meets (another
// version, a layout it does not expect, a page that does not read), so that the caller asks
// FTS5 instead.
namespace fts_doclist {

// A varint as SQLite and FTS5 write it: seven bits a byte, high bit set on all but the last,
// the ninth byte whole. Answers the bytes read, 0 past the end.
int readVarint(const unsigned char* p, const unsigned char* end, quint64& value);

// The figures bm25() takes from the table: its row count and its token count over all columns.
struct Totals {
    qint64 rows = 0;
    qint64 tokens = 0;
};

// Whether the table's index is laid out as this reader knows: FTS5 index version 4, read
// outside a transaction (inside one, FTS5 may hold changes not yet written to its pages).
bool readable(SqliteDatabase& db, const QString& table);

// The table's totals as FTS5 last stored them; false when they do not read. `columns` is the
// number of the table's columns, indexed or not.
bool readTotals(SqliteDatabase& db, const QString& table, int columns, Totals& totals);

// Every live row holding `key` (the index byte, '0' for the main index and '1' + i for the
// i-th prefix index, followed by the token's bytes) with the number of its hits, in rowid
// order, the newest segment's entry deciding for a row several segments hold. Replaces what
// `rowids` and `hits` held; false (and the vectors in any state) when the index does not read.
bool readTerm(SqliteDatabase& db, const QString& table, const QByteArray& key, std::vector<qint64>& rowids,
              std::vector<int>& hits);

}  // namespace fts_doclist
