/*
 * Keeps a map from card id to the rowids of that card in cards_fts, so rows are deleted by rowid
 * without searching the table for the card id. The map is read on first use and then updated along
 * with each insert and removal; after any other change to the table, invalidate() must be called.
 */
#include "services/fts_row_index.h"

#include <sqlite3.h>

#include <algorithm>

#include "utils/sqlite_database.h"

FtsRowIndex::FtsRowIndex() = default;
FtsRowIndex::~FtsRowIndex() = default;

// The prepared statements go too, as they belong to the connection they were made on.
void FtsRowIndex::invalidate() {
    m_rows.reset();
    m_delete.reset();
    m_insert.reset();
}

void FtsRowIndex::load(SqliteDatabase& db) {
    if (m_rows) return;
    QHash<QString, Rowids> rows;
    rows.reserve(static_cast<qsizetype>(db.scalar(QStringLiteral("SELECT count(*) FROM cards_fts")).toLongLong()));
    db.forEach(QStringLiteral("SELECT rowid, card_id FROM cards_fts"), {}, [&rows](const SqliteStatement& row) {
        if (row.isNull(1)) return;
        rows[row.text(1)].append(row.int64(0));
    });
    // Set only once the read is complete: if it throws, the next call starts over.
    m_rows = std::move(rows);
}

void FtsRowIndex::remove(SqliteDatabase& db, const QString& cardId) {
    load(db);
    const auto it = m_rows->find(cardId);
    if (it == m_rows->end()) return;
    if (!m_delete) m_delete = std::make_unique<SqliteStatement>(db, QStringLiteral("DELETE FROM cards_fts WHERE rowid = ?"));
    for (const qint64 rowid : std::as_const(*it)) {
        m_delete->reset();
        m_delete->bind(1, rowid);
        m_delete->step();
    }
    m_rows->erase(it);
}

void FtsRowIndex::remove(SqliteDatabase& db, const QStringList& cardIds) {
    load(db);
    QList<qint64> rowids;
    for (const QString& id : cardIds) {
        const auto it = m_rows->find(id);
        if (it == m_rows->end()) continue;
        rowids.append(QList<qint64>(it->cbegin(), it->cend()));
        // Erasing at once also means that an id listed twice adds its rowids once.
        m_rows->erase(it);
    }
    if (rowids.isEmpty()) return;
    std::sort(rowids.begin(), rowids.end());
    if (!m_delete) m_delete = std::make_unique<SqliteStatement>(db, QStringLiteral("DELETE FROM cards_fts WHERE rowid = ?"));
    for (const qint64 rowid : std::as_const(rowids)) {
        m_delete->reset();
        m_delete->bind(1, rowid);
        m_delete->step();
    }
}

void FtsRowIndex::insert(SqliteDatabase& db, const QString& cardId, const QString& front, const QString& back,
                         const QString& group) {
    // Must come before the insert: loading afterwards would read the new row and then append its
    // rowid again.
    load(db);
    if (!m_insert) {
        m_insert = std::make_unique<SqliteStatement>(
            db, QStringLiteral("INSERT INTO cards_fts(card_id, front_text, back_text, group_text) VALUES (?,?,?,?)"));
    }
    m_insert->reset();
    m_insert->bindAll({cardId, front, back, group});
    m_insert->step();
    (*m_rows)[cardId].append(sqlite3_last_insert_rowid(db.handle()));
}
