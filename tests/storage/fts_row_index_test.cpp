#include "storage/fts_row_index.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace {

const QString kHex = QStringLiteral("0123456789abcdef0123456789abcdef");

class FtsRowIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        db = std::make_unique<SqliteDatabase>(dir.filePath(QStringLiteral("fts.db")));
        db->exec(QStringLiteral(
            "CREATE VIRTUAL TABLE cards_fts USING fts5(card_id UNINDEXED, front_text, back_text, "
            "group_text, tokenize='unicode61')"));
    }
    void insertDirectly(const QString& id) {
        db->execute(QStringLiteral("INSERT INTO cards_fts(card_id, front_text, back_text, group_text) VALUES "
                                   "(?, 'f', 'b', 'g')"),
                    {id});
    }
    qint64 rowsOf(const QString& id) {
        return db->scalar(QStringLiteral("SELECT count(*) FROM cards_fts WHERE card_id = ?"), {id})
            .toLongLong();
    }
    qint64 allRows() { return db->scalar(QStringLiteral("SELECT count(*) FROM cards_fts")).toLongLong(); }

    QTemporaryDir dir;
    std::unique_ptr<SqliteDatabase> db;
};

// Ids of every shape a card may carry, each with one or two rows, found by the map read
// from the table and by rows inserted through it; removing one id removes its rows only.
TEST_F(FtsRowIndexTest, RemovesExactlyTheRowsOfEachKindOfId) {
    struct Case {
        QString id;
        int rowsRead;      // rows in the table before the map is read
        int rowsInserted;  // rows added through the map afterwards
    };
    const QList<Case> cases = {
        {kHex, 1, 0},
        {kHex.toUpper(), 1, 0},  // the same digits in capitals: another card
        {QStringLiteral("fedcba9876543210fedcba9876543210"), 2, 0},
        {QStringLiteral("00000000000000000000000000000001"), 1, 1},
        {QStringLiteral("11111111111111111111111111111111"), 0, 2},
        {QStringLiteral("22222222222222222222222222222222"), 0, 1},
        {kHex + QLatin1Char('0'), 1, 0},           // 33 digits
        {kHex.left(31) + QLatin1Char('g'), 1, 1},  // not hex
        {QStringLiteral("capital"), 2, 1},
        {QString(), 1, 0},
        {QStringLiteral("日本語"), 1, 1},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < c.rowsRead; ++i) insertDirectly(c.id);
    }
    FtsRowIndex fts;
    fts.load(*db);
    for (const Case& c : cases) {
        for (int i = 0; i < c.rowsInserted; ++i)
            fts.insert(*db, c.id, QStringLiteral("f"), QStringLiteral("b"), QStringLiteral("g"));
    }
    qint64 left = allRows();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        ASSERT_EQ(rowsOf(c.id), c.rowsRead + c.rowsInserted);
        fts.remove(*db, c.id);
        EXPECT_EQ(rowsOf(c.id), 0);
        left -= c.rowsRead + c.rowsInserted;
        EXPECT_EQ(allRows(), left);
        // Removed once, the id has nothing left to remove.
        fts.remove(*db, c.id);
        EXPECT_EQ(allRows(), left);
    }
}

TEST_F(FtsRowIndexTest, RemovingManyIdsTakesEachCardsRowsAndNoOthers) {
    const QString other = QStringLiteral("abcdefabcdefabcdefabcdefabcdefab");
    insertDirectly(kHex);
    insertDirectly(QStringLiteral("plain"));
    insertDirectly(other);
    FtsRowIndex fts;
    fts.insert(*db, kHex, QStringLiteral("f"), QStringLiteral("b"), QStringLiteral("g"));
    fts.insert(*db, QStringLiteral("plain"), QStringLiteral("f"), QStringLiteral("b"), QStringLiteral("g"));
    fts.remove(*db, QStringList{kHex, QStringLiteral("plain"), QStringLiteral("unknown")});
    EXPECT_EQ(rowsOf(kHex), 0);
    EXPECT_EQ(rowsOf(QStringLiteral("plain")), 0);
    EXPECT_EQ(rowsOf(other), 1);
    // The map stays right after a write that is read again.
    fts.invalidate();
    fts.insert(*db, other, QStringLiteral("f"), QStringLiteral("b"), QStringLiteral("g"));
    fts.remove(*db, other);
    EXPECT_EQ(allRows(), 0);
}

}  // namespace
