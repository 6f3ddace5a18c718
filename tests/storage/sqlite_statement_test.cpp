/*
 * Checks the typed binds of SqliteStatement against bind() with a QVariant, and that they refuse a
 * parameter number the SQL doesn't have. Each case inserts one row through either path into the
 * same table of a database in a temporary directory, then reads both rows back with stored() and
 * compares them. Both statements live through all the cases, so the order of reset, bind, step and
 * reading the rowid matters on every round.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sqlite3.h>

#include <functional>
#include <limits>

#include "storage/sqlite_database.h"

namespace {

// What a stored value reads back as: its SQLite type and its text form.
std::pair<QString, QString> stored(SqliteDatabase& db, qint64 rowid) {
    // The table's column has no declared type, so SQLite converts nothing on insert and typeof()
    // reports the type that was really bound. quote() alone would show a number and a text
    // differently too, but the pair makes a failure easier to read.
    const QVariantMap row = db.query(QStringLiteral("SELECT typeof(v) AS t, quote(v) AS q FROM t WHERE rowid = ?"),
                                     {rowid})
                                .value(0);
    return {row.value(QStringLiteral("t")).toString(), row.value(QStringLiteral("q")).toString()};
}

// The typed binds store each value exactly as bind() with the same value in a QVariant does,
// also when the statement is reset and bound again for the next row (the texts it holds are
// replaced, never read after being freed).
TEST(SqliteStatementTest, TypedBindsStoreWhatVariantBindsStore) {
    QTemporaryDir dir;
    SqliteDatabase db(dir.filePath(QStringLiteral("t.db")));
    db.exec(QStringLiteral("CREATE TABLE t (v)"));
    const QString longText(100'000, u'x');
    const struct {
        const char* name;
        QVariant value;
        std::function<void(SqliteStatement&)> bindTyped;
    } cases[] = {
        {"text", QStringLiteral("plain"), [](SqliteStatement& s) { s.bindText(1, QStringLiteral("plain")); }},
        {"unicode", QStringLiteral("caf\u00e9 \U0001F600 \u4e2d"),
         [](SqliteStatement& s) { s.bindText(1, QStringLiteral("caf\u00e9 \U0001F600 \u4e2d")); }},
        {"empty text", QString(QLatin1String("")), [](SqliteStatement& s) { s.bindText(1, QString(QLatin1String(""))); }},
        {"null text", QString(), [](SqliteStatement& s) { s.bindText(1, QString()); }},
        {"text with a NUL", QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b"),
         [](SqliteStatement& s) { s.bindText(1, QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b")); }},
        {"long text", longText, [&longText](SqliteStatement& s) { s.bindText(1, longText); }},
        {"largest integer", std::numeric_limits<qint64>::max(),
         [](SqliteStatement& s) { s.bindInt64(1, std::numeric_limits<qint64>::max()); }},
        {"smallest integer", std::numeric_limits<qint64>::min(),
         [](SqliteStatement& s) { s.bindInt64(1, std::numeric_limits<qint64>::min()); }},
        {"real", 2.5, [](SqliteStatement& s) { s.bindDouble(1, 2.5); }},
        {"negative zero", -0.0, [](SqliteStatement& s) { s.bindDouble(1, -0.0); }},
        {"null", QVariant(), [](SqliteStatement& s) { s.bindNull(1); }},
    };
    SqliteStatement viaVariant(db, QStringLiteral("INSERT INTO t (v) VALUES (?)"));
    SqliteStatement typed(db, QStringLiteral("INSERT INTO t (v) VALUES (?)"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SQLite refuses a bind on a statement that was stepped and not yet reset, so the reset
        // comes first; in the first round it has nothing to undo.
        viaVariant.reset();
        viaVariant.bind(1, c.value);
        viaVariant.step();
        // The connection remembers only its latest insert, so this must be read before the typed
        // insert runs. In the new table the first case gets rowids 1 and 2, the second 3 and 4.
        const qint64 expected = sqlite3_last_insert_rowid(db.handle());
        typed.reset();
        // The joined text with a NUL is a temporary that is gone once this call returns, before
        // step() reads the parameter.
        c.bindTyped(typed);
        typed.step();
        const qint64 actual = sqlite3_last_insert_rowid(db.handle());
        EXPECT_EQ(stored(db, actual), stored(db, expected));
    }
}

// Parameters count from 1 and the SQL has a single one, so 0 and 2 are the nearest numbers outside
// the range on either side.
TEST(SqliteStatementTest, TypedBindsRefuseAParameterOutOfRange) {
    QTemporaryDir dir;
    SqliteDatabase db(dir.filePath(QStringLiteral("t.db")));
    db.exec(QStringLiteral("CREATE TABLE t (v)"));
    SqliteStatement insert(db, QStringLiteral("INSERT INTO t (v) VALUES (?)"));
    EXPECT_THROW(insert.bindText(0, QStringLiteral("x")), SqliteError);
    EXPECT_THROW(insert.bindText(2, QStringLiteral("x")), SqliteError);
    EXPECT_THROW(insert.bindInt64(2, 1), SqliteError);
    EXPECT_THROW(insert.bindDouble(2, 1), SqliteError);
    EXPECT_THROW(insert.bindNull(2), SqliteError);
}

}  // namespace
