/*
 * Runs SQL against temporary databases and checks which writes move the fingerprint of cards and
 * logs, and which listeners hear of a changed row. The first test walks a table of cases, taking
 * the fingerprint before and after the SQL of each on a new file. The caller hands in a generation
 * number with the connection; the second test shows that this number alone is not what keeps two
 * connections apart. The last test works on the listeners without the fingerprint.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>

#include "storage/card_log_changes.h"
#include "storage/sqlite_database.h"
#include "support/temp_home.h"

namespace {

// Both cards start with updated_at 1, so their count is 2 and the sum is 2; the case that writes 2
// and 0 keeps both figures and still has to move the fingerprint.
constexpr const char* kSchema =
    "CREATE TABLE cards (id TEXT PRIMARY KEY, front TEXT, updated_at INTEGER, deleted_at INTEGER);"
    "CREATE TABLE cardsrecord (id TEXT PRIMARY KEY, card_id TEXT, rating INTEGER);"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
    "INSERT INTO cards VALUES ('a', 'front a', 1, NULL), ('b', 'front b', 1, NULL);"
    "INSERT INTO cardsrecord VALUES ('l1', 'a', 3), ('l2', 'b', 1);"
    "INSERT INTO settings VALUES ('x', '1');";

struct Case {
    const char* name;
    // Runs on the counted connection, or on a second one of the same file.
    const char* sql;
    bool otherConnection;
    // Whether the fingerprint has to differ afterwards. A write from another connection is
    // expected to move it even when only settings was written.
    bool changed;
};

}  // namespace

// The fingerprint moves with every change of the cards or the logs, however it is made, and
// stays put through changes of other tables: those leave the schedules as they were.
TEST(CardAndLogChangesTest, MovesWithEveryChangeOfCardsOrLogsAndNothingElse) {
    // SQLite calls no update hook for rows taken out by a DELETE without WHERE, nor for the old
    // row of an INSERT OR REPLACE, so these have cases of their own. A change rolled back is
    // expected to move the fingerprint though the rows end as they began.
    const Case cases[] = {
        {"nothing", "SELECT 1", false, false},
        {"a setting written", "UPDATE settings SET value = '2'", false, false},
        {"a setting from another connection", "UPDATE settings SET value = '3'", true, true},
        {"a card's time, count and sum kept", "UPDATE cards SET updated_at = 2 WHERE id = 'a'; "
                                              "UPDATE cards SET updated_at = 0 WHERE id = 'b'",
         false, true},
        {"a card's text", "UPDATE cards SET front = 'other' WHERE id = 'a'", false, true},
        {"a card deleted softly", "UPDATE cards SET deleted_at = 5 WHERE id = 'b'", false, true},
        {"a card removed", "DELETE FROM cards WHERE id = 'b'", false, true},
        {"a card replaced on conflict", "INSERT OR REPLACE INTO cards VALUES ('a', 'front a', 1, NULL)", false, true},
        {"a log's rating", "UPDATE cardsrecord SET rating = 4 WHERE id = 'l1'", false, true},
        {"a log added", "INSERT INTO cardsrecord VALUES ('l3', 'a', 2)", false, true},
        {"a log removed and another added in its place",
         "DELETE FROM cardsrecord WHERE id = 'l2'; INSERT INTO cardsrecord VALUES ('l2', 'b', 1)", false, true},
        {"every log removed at once", "DELETE FROM cardsrecord", false, true},
        {"every card removed at once", "DELETE FROM cards", false, true},
        {"a log from another connection", "INSERT INTO cardsrecord VALUES ('l9', 'b', 2)", true, true},
        {"a change rolled back", "BEGIN; UPDATE cards SET front = 'x'; ROLLBACK", false, true},
    };
    quint64 generation = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const QString path = home.path() + QStringLiteral("/changes.db");
        SqliteDatabase db(path);
        db.exec(QString::fromLatin1(kSchema));
        ++generation;
        const QString before = CardAndLogChanges::fingerprint(db, generation);
        EXPECT_EQ(CardAndLogChanges::fingerprint(db, generation), before) << "asked twice";
        // The second connection opens after the first fingerprint and closes before the next one,
        // so its write is committed when the fingerprint is asked for again.
        if (c.otherConnection) {
            SqliteDatabase other(path);
            other.exec(QString::fromLatin1(c.sql));
        } else {
            db.exec(QString::fromLatin1(c.sql));
        }
        const QString after = CardAndLogChanges::fingerprint(db, generation);
        EXPECT_EQ(after != before, c.changed) << before.toStdString() << " -> " << after.toStdString();
    }
}

// A connection opened later, also at the same address and with as many changes counted,
// never gives an earlier connection's fingerprint.
TEST(CardAndLogChangesTest, ALaterConnectionNeverRepeatsAnEarlierFingerprint) {
    TempHome home;
    const QString path = home.path() + QStringLiteral("/changes.db");
    QString first;
    {
        SqliteDatabase db(path);
        db.exec(QString::fromLatin1(kSchema));
        first = CardAndLogChanges::fingerprint(db, 1000);
    }
    SqliteDatabase db(path);
    EXPECT_NE(CardAndLogChanges::fingerprint(db, 1001), first);
    // The same number as the first connection had, on a file with the same rows: the fingerprint
    // still has to differ.
    EXPECT_NE(CardAndLogChanges::fingerprint(db, 1000), first);
}

// The connection's one update hook serves every listener; a listener set again replaces the
// one of the same owner.
TEST(SqliteDatabaseTest, RowChangesReachEveryListener) {
    TempHome home;
    SqliteDatabase db(home.path() + QStringLiteral("/rows.db"));
    db.exec(QStringLiteral("CREATE TABLE t (v INTEGER)"));
    QStringList first;
    QStringList second;
    int replaced = 0;
    // Listeners are told apart by the address of their owner; both values are 0 and play no part.
    const int ownerA = 0;
    const int ownerB = 0;
    db.setRowChangeListener(&ownerA, [&replaced](int, const char*, const char*, qint64) { ++replaced; });
    db.setRowChangeListener(&ownerA, [&first](int op, const char* database, const char* table, qint64 rowid) {
        first << QStringLiteral("%1 %2.%3 %4").arg(op).arg(QLatin1String(database), QLatin1String(table)).arg(rowid);
    });
    db.setRowChangeListener(&ownerB, [&second](int, const char*, const char* table, qint64) { second << QLatin1String(table); });
    // The row keeps rowid 1 throughout, as v is an ordinary column. The WHERE makes SQLite delete
    // row by row; without it the hook would not be called for the removal.
    db.exec(QStringLiteral("INSERT INTO t VALUES (1); UPDATE t SET v = 2; DELETE FROM t WHERE v = 2"));
    EXPECT_EQ(first, (QStringList{QStringLiteral("%1 main.t 1").arg(SQLITE_INSERT),
                                  QStringLiteral("%1 main.t 1").arg(SQLITE_UPDATE),
                                  QStringLiteral("%1 main.t 1").arg(SQLITE_DELETE)}));
    EXPECT_EQ(second, (QStringList{"t", "t", "t"}));
    EXPECT_EQ(replaced, 0);
}
