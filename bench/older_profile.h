/*
 * Writes a synthetic profile database straight through SQLite: the tables first, then groups,
 * cards and review logs, all in one transaction. The rows are tied together by ids computed from
 * their index instead of looked up, so the id formulas for groups, cards and logs must stay in
 * step.
 */
#pragma once

#include <QString>

#include <functional>

#include "storage/sqlite_database.h"

namespace bench_support {

// Lowercase hex padded with zeros to 32 digits: 255 gives thirty zeros and then ff.
inline QString olderProfileCardId(int i) { return QStringLiteral("%1").arg(i, 32, 16, QLatin1Char('0')); }

// `cards` cards in 20 groups and `logs` review logs, written with plain SQL as a version before
// the full-text index left them (schema 19, in write-ahead log mode): the first open builds that index from
// the cards, as it did for such users. `front` and `back` give the card texts (else short fixed ones).
inline void writeOlderProfile(const QString& dbPath, int cards, int logs,
                              const std::function<QString(int)>& front = {},
                              const std::function<QString(int)>& back = {}) {
    SqliteDatabase db(dbPath);
    // As every version left its profile.
    db.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    // One commit covers all the rows, where separate inserts would each commit on their own. The
    // journal mode is set before this because SQLite cannot switch to WAL inside a transaction.
    db.transaction([&] {
        // Plain CREATE TABLE fails on a table that exists, so dbPath must not hold these tables
        // yet.
        db.exec(
            QStringLiteral("CREATE TABLE cards (id TEXT PRIMARY KEY, owner_id TEXT, front TEXT NOT NULL, "
                           "back TEXT NOT NULL, "
                           "group_id TEXT NOT NULL, reps INTEGER DEFAULT 0, stability REAL DEFAULT 0, "
                           "difficulty REAL DEFAULT 2.5, "
                           "elapsed_days INTEGER DEFAULT 0, scheduled_days INTEGER DEFAULT 0, lapses INTEGER "
                           "DEFAULT 0, state "
                           "INTEGER DEFAULT 0, next_review INTEGER NOT NULL, created_at INTEGER NOT NULL, "
                           "updated_at INTEGER NOT "
                           "NULL, last_review INTEGER, deleted_at INTEGER, synced INTEGER DEFAULT 0);"
                           "CREATE TABLE cardsrecord (id TEXT PRIMARY KEY, card_id TEXT NOT NULL, owner_id "
                           "TEXT, rating INTEGER "
                           "NOT NULL, reviewed_at INTEGER NOT NULL, interval_before INTEGER NOT NULL, "
                           "interval_after INTEGER NOT "
                           "NULL, state INTEGER DEFAULT 0, updated_at INTEGER NOT NULL, duration INTEGER "
                           "DEFAULT 0, synced INTEGER "
                           "DEFAULT 0, ranked INTEGER DEFAULT 0, is_new_card INTEGER DEFAULT 0);"
                           "CREATE TABLE groups (id TEXT PRIMARY KEY, owner_id INTEGER NOT NULL, name TEXT "
                           "NOT NULL, deleted_at "
                           "INTEGER, updated_at INTEGER NOT NULL, synced INTEGER DEFAULT 0);"
                           "PRAGMA user_version = 19;"));
        for (int g = 0; g < 20; ++g) {
            // Names no columns, so the values follow the column order of the CREATE TABLE above.
            // Ids start at 1: "Group 0" has the id ending in 01.
            db.execute(QStringLiteral("INSERT INTO groups VALUES (?, 0, ?, NULL, 1, 0)"),
                       {QStringLiteral("%1").arg(g + 1, 32, 10, QLatin1Char('0')),
                        QStringLiteral("Group %1").arg(g)});
        }
        SqliteStatement card(
            db, QStringLiteral("INSERT INTO cards (id, owner_id, front, back, group_id, reps, stability, "
                               "difficulty, state, next_review, created_at, updated_at, last_review, synced) "
                               "VALUES (?, '00000000', ?, ?, ?, 3, 12.5, 5.1, 2, ?, ?, ?, ?, 1)"));
        for (int i = 0; i < cards; ++i) {
            // The group id repeats the formula used for the groups: cards 0 and 20 both go to id
            // 1, "Group 0". Columns left out of the insert, such as lapses and deleted_at, take
            // their defaults.
            card.bindAll(
                {olderProfileCardId(i),
                 front ? front(i) : QStringLiteral("front of card %1 with some words").arg(i),
                 back ? back(i)
                      : QStringLiteral("back of card %1, a longer answer with more words in it").arg(i),
                 QStringLiteral("%1").arg(i % 20 + 1, 32, 10, QLatin1Char('0')), 1700000000000LL + i,
                 1600000000000LL + i, 1650000000000LL + i, 1650000000000LL + i});
            card.step();
            // SQLite takes new bindings on a stepped statement only after a reset.
            card.reset();
        }
        SqliteStatement log(
            db, QStringLiteral("INSERT INTO cardsrecord (id, card_id, owner_id, rating, reviewed_at, "
                               "interval_before, interval_after, state, updated_at, duration, synced, "
                               "is_new_card) VALUES (?, ?, '00000000', ?, ?, 3, 8, 2, ?, 7, 1, 0)"));
        for (int i = 0; i < logs; ++i) {
            // Log ids continue after the card ids, and the logs go round the cards one second
            // apart. With 100 cards, log 205 gets the id for 305, belongs to card 5, has rating 1
            // and is dated 1600000205000. Writing logs needs at least one card, because the card
            // is chosen by i % cards.
            log.bindAll({olderProfileCardId(i + cards), olderProfileCardId(i % cards), i % 4, 1600000000000LL + i * 1000LL,
                         1600000000000LL + i * 1000LL});
            log.step();
            log.reset();
        }
    });
}

}  // namespace bench_support
