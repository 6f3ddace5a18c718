#include <gtest/gtest.h>

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <ctime>

#include "exchange/text_service.h"
#include "exchange/text_service_access.h"
#include "models/review_log.h"
#include "services/card_store_fixture.h"
#include "storage/app_path_provider.h"
#include "support/wait_until.h"
#include "zone_scope.h"

namespace {

using test_support::await;
using DB = DatabaseService;

constexpr qint64 kNow = 1'700'000'000'000;

qint64 utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toMSecsSinceEpoch();
}

TEST(ReviewLogCsvTest, RatingWords) {
    const struct {
        const char* text;
        qint64 rating;
    } cases[] = {{"again", 0}, {"0", 0},       {" Hard", 1}, {"1", 1},    {"Good ", 2}, {"2", 2},   {"EASY", 3},
                 {"3", 3},     {"5", 2},       {"", 2},      {"-1", 2},   {"good!", 2}, {"\uFEFFeasy", 3}};
    for (const auto& c : cases) EXPECT_EQ(parseRating(QString::fromUtf8(c.text)), c.rating) << c.text;
}

TEST(ReviewLogCsvTest, LineReader) {
    const auto line = [](const char* text) { return TextService::readLogLine(QString::fromUtf8(text), kNow); };
    EXPECT_EQ(line("\"l1\",\"c1\",good,2024-03-05T14:07:09.000+01:00,3,8,12,1,2"),
              (LogCsvLine{"l1", "c1", 2, utc(2024, 3, 5, 13, 7, 9), 3, 8, 12, true, 2}));
    // Six fields: no duration, not new, state 0; an unreadable time is the time of the import.
    EXPECT_EQ(line(" l2 , c2 ,Again ,soon,1,2 "), (LogCsvLine{"l2", "c2", 0, kNow, 1, 2, 0, false, 0}));
    EXPECT_EQ(line(",c3,x,,a,99999999999,1.5,01,3"), (LogCsvLine{"", "c3", 2, kNow, 0, 0, 0, true, 3}));
    // Values no review of the program's own could have pass the line over.
    EXPECT_EQ(line(",c3,x,,0,0,0,0,7"), std::nullopt);
    EXPECT_EQ(line(",c3,x,,-1,0,0,0,0"), std::nullopt);
    EXPECT_EQ(line(",c3,x,,0,-2,0,0,0"), std::nullopt);
    EXPECT_EQ(line(",c3,x,,0,0,-3,0,0"), std::nullopt);
    EXPECT_EQ(line("\"a\"\"b\",\"c,d\",easy,1969-12-31T00:00:00Z,1,1,1,2,1"),
              (LogCsvLine{"a\"b", "c,d", 3, kNow, 1, 1, 1, false, 1}));
    EXPECT_EQ(line("a,b,c,d,e"), std::nullopt);
    EXPECT_EQ(line("id, ,good,,0,0"), std::nullopt);
    EXPECT_EQ(line("   "), std::nullopt);
}

class ReviewLogCsvStoreTest : public CardStoreTest {
public:
    void SetUp() override {
        CardStoreTest::SetUp();
        await(DB::addCardsBulk({makeCard(QStringLiteral("one"), QStringLiteral("b"), kDefaultGroupId, QStringLiteral("c1")),
                                makeCard(QStringLiteral("two"), QStringLiteral("b"), kDefaultGroupId, QStringLiteral("c2"))}));
    }

    qint64 storedLogs() {
        return onDb([](SqliteDatabase& db) { return db.scalar(QStringLiteral("SELECT count(*) FROM cardsrecord")).toLongLong(); });
    }

    qsizetype import(const QString& text, QSet<QString> known = {QStringLiteral("c1"), QStringLiteral("c2")}) {
        return await(TextService::importCardsrecordFromContent(text, std::move(known)));
    }

    QString writeFile(const QByteArray& bytes) {
        const QString path = dir.filePath(QStringLiteral("cardsrecord.csv"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return path;
    }

    void addLog(const QString& id, const QString& cardId, qint64 rating, qint64 at) {
        await(DB::addReviewLog(ReviewLog({.id = id,
                                          .cardId = cardId,
                                          .rating = rating,
                                          .reviewedAt = at,
                                          .intervalBefore = 1,
                                          .intervalAfter = 4,
                                          .duration = 9,
                                          .isNewCard = rating == 0,
                                          .state = 2})));
    }

    // The log table's indexes with their definitions.
    QStringList logIndexes() {
        return onDb([](SqliteDatabase& db) {
            QStringList out;
            db.forEach(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND "
                                      "tbl_name = 'cardsrecord' ORDER BY name"),
                       {}, [&](const SqliteStatement& row) { out.append(row.text(0) + u'|' + row.text(1)); });
            return out;
        });
    }

    QTemporaryDir dir;
};

TEST_F(ReviewLogCsvStoreTest, ImportRules) {
    const qint64 raised0 = DB::logsNotifier().value();
    const QString text = QStringLiteral(
        "\n  ID,Card_ID,Rating\r\n"
        "\"l1\",\"c1\",good,2024-03-05T14:07:09.000Z,3,8,12,1,2\r"
        "l2,c2,hard,,1,2\n"
        "l3,unknown,good,,1,2\n"
        "l4,c1,good,,1\n"
        ",c2,easy,,0,0\n"
        ",c2,easy,,0,0\n"
        "l1,c1,again,,0,0\n"
        "\n");
    // l1 twice: both stored, the later one wins, both counted; two lines without id get their own.
    EXPECT_EQ(import(text), 5);
    EXPECT_EQ(storedLogs(), 4);
    EXPECT_EQ(DB::logsNotifier().value() - raised0, 1);  // one batch
    const QList<ReviewLog> c1 = await(DB::getCardRecord(QStringLiteral("c1")));
    ASSERT_EQ(c1.size(), 1);
    EXPECT_EQ(c1[0].id(), QStringLiteral("l1"));
    EXPECT_EQ(c1[0].rating(), 0);
    EXPECT_EQ(c1[0].reviewedAt(), now);
    EXPECT_EQ(c1[0].updatedAt(), now);
    EXPECT_FALSE(c1[0].synced());
    const QList<ReviewLog> c2 = await(DB::getCardRecord(QStringLiteral("c2")));
    ASSERT_EQ(c2.size(), 3);
    for (const ReviewLog& log : c2) EXPECT_EQ(log.id().size(), log.id() == u"l2" ? 2 : 32);

    // A second import stores nothing but the lines without an id.
    EXPECT_EQ(import(text), 2);
    EXPECT_EQ(storedLogs(), 6);
    EXPECT_EQ(import(QStringLiteral("l9,c1,good,,1,1"), {}), 0);
    EXPECT_EQ(import(QStringLiteral(" \n ")), 0);
    EXPECT_EQ(import(QStringLiteral("l8,c1,rating,,1,1")), 0);  // the only line is a header
}

// The stored-id check reads each line's ids as the import reads them: ids in every written form
// are found again, into an empty table and into one holding logs.
TEST_F(ReviewLogCsvStoreTest, StoredIdsFoundInEveryForm) {
    const struct {
        const char* name;
        const char* line;
        const char* id;  // as stored
    } cases[] = {
        {"plain", "p1,c1,good,,1,1", "p1"},
        {"quoted with blanks", "\"  p2 \", \" c1 \",good,,1,1", "p2"},
        {"doubled quotes", "\"p\"\"3\",c2,good,,1,1", "p\"3"},
        {"a quote inside", "p\"4,x\",c1,good,,1,1", "p4,x"},
        {"wide blanks", "\u00a0p5\u3000,c1,good,,1,1", "p5"},
        {"a byte-order mark", "\ufeffp6,c2,good,,1,1", "p6"},
        {"letters beyond ASCII", "\u00fc\u0644\U0001F600,c1,good,,1,1", "\u00fc\u0644\U0001F600"},
        {"a card id with blanks", "p8,\t c2 ,good,,1,1", "p8"},
    };
    QString text = QStringLiteral("id,card_id,rating\n");
    for (const auto& c : cases) text += QString::fromUtf8(c.line) + u'\n';
    text += QStringLiteral("p9,unknown,good,,1,1\n \t,c1,good,,1,1\n");  // an unknown card; a blank id

    for (const bool holdsLogs : {false, true}) {
        SCOPED_TRACE(holdsLogs ? "a table holding logs" : "an empty table");
        onDb([](SqliteDatabase& db) {
            db.exec(QStringLiteral("DELETE FROM cardsrecord"));
            return true;
        });
        if (holdsLogs) addLog(QStringLiteral("old"), QStringLiteral("c1"), 1, kNow);
        const qsizetype before = storedLogs();
        EXPECT_EQ(import(text), qsizetype(std::size(cases)) + 1);
        EXPECT_EQ(storedLogs(), before + qsizetype(std::size(cases)) + 1);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(onDb([&](SqliteDatabase& db) {
                          return db.scalar(QStringLiteral("SELECT count(*) FROM cardsrecord WHERE id = ?"),
                                           {QString::fromUtf8(c.id)})
                              .toLongLong();
                      }),
                      1);
        }
        // Again: only the line without an id is new.
        EXPECT_EQ(import(text), 1);
        EXPECT_EQ(storedLogs(), before + qsizetype(std::size(cases)) + 2);
    }
}

// A large import stores its batches without the secondary indexes and builds them again:
// the table ends as an import through kept indexes leaves it.
TEST_F(ReviewLogCsvStoreTest, LargeImportBuildsTheIndexesAgain) {
    const QStringList indexes = logIndexes();
    ASSERT_GE(indexes.size(), 9);  // the key's own index and the secondary ones
    addLog(QStringLiteral("l7"), QStringLiteral("c1"), 1, kNow - 7'000);

    // Too few logs, or fewer than the table holds: nothing dropped.
    const DB::SuspendedLogIndexes few = await(DB::suspendLogIndexes(DB::kMinLogLoadWithoutIndexes - 1));
    EXPECT_TRUE(few.names.isEmpty());
    EXPECT_EQ(logIndexes(), indexes);
    DB::SuspendedLogIndexes many = await(DB::suspendLogIndexes(DB::kMinLogLoadWithoutIndexes));
    EXPECT_EQ(many.names.size(), indexes.size() - 1);
    EXPECT_EQ(logIndexes().size(), 1);
    // One index built again meanwhile (the maintenance's check) is kept.
    onDb([&](SqliteDatabase& db) {
        db.exec(many.definitions.constFirst());
        return true;
    });
    await(DB::rebuildLogIndexes(std::move(many)));
    EXPECT_EQ(logIndexes(), indexes);

    QByteArray text = "id,card_id,rating\n";
    const qsizetype lines = DB::kMinLogLoadWithoutIndexes + 2'000;
    for (qsizetype i = 0; i < lines; ++i) {
        text += "l" + QByteArray::number(i) + (i % 2 ? ",c1," : ",c2,") + QByteArray::number(i % 4) + "," +
                QDateTime::fromMSecsSinceEpoch(kNow - i * 1000, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1() +
                ",1,2,3,0,2\n";
    }
    text += "x1,unknown,good,,1,1\n";
    EXPECT_EQ(await(TextService::importCardsrecordFromFile(writeFile(text), {QStringLiteral("c1"), QStringLiteral("c2")})),
              lines - 1);  // l7 is stored already
    EXPECT_EQ(storedLogs(), lines);
    // Built again after the import returns, one at a time.
    EXPECT_TRUE(test_support::waitUntil([&] { return logIndexes() == indexes; }, 10'000));
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar(QStringLiteral("PRAGMA integrity_check")).toString(); }),
              QStringLiteral("ok"));
    const QList<ReviewLog> c1 = await(DB::getCardRecord(QStringLiteral("c1")));
    EXPECT_EQ(c1.size(), lines / 2);
    EXPECT_EQ(c1.constFirst().id(), QStringLiteral("l1"));  // the newest first
}

// The indexes are built after the import returns: a profile closed before they are all there
// gets them at its next open, and the import's logs are all kept.
TEST_F(ReviewLogCsvStoreTest, AProfileClosedBeforeItsLogIndexesAreBuiltGetsThemAtItsNextOpen) {
    const QStringList indexes = logIndexes();
    QByteArray text = "id,card_id,rating\n";
    const qsizetype lines = DB::kMinLogLoadWithoutIndexes + 500;
    for (qsizetype i = 0; i < lines; ++i) text += "k" + QByteArray::number(i) + ",c1,good,,1,2\n";
    EXPECT_EQ(await(TextService::importCardsrecordFromFile(writeFile(text), {QStringLiteral("c1")})), lines);
    reopen();
    EXPECT_EQ(logIndexes(), indexes);
    EXPECT_EQ(storedLogs(), lines);
    EXPECT_EQ(onDb([](SqliteDatabase& db) {
                  return db.scalar(QStringLiteral("PRAGMA integrity_check")).toString();
              }),
              QStringLiteral("ok"));
    // Nothing of the closed profile's chain reaches the one open now.
    EXPECT_FALSE(test_support::waitUntil([&] { return logIndexes() != indexes; }, 300));
}

// Into an empty table the line count decides on the indexes: a long file with few usable lines
// stores those and ends with every index in place.
TEST_F(ReviewLogCsvStoreTest, LongFileWithFewUsableLinesIntoAnEmptyTable) {
    const QStringList indexes = logIndexes();
    QByteArray text = "id,card_id,rating\n";
    for (qsizetype i = 0; i < DB::kMinLogLoadWithoutIndexes + 10; ++i) {
        text += "u" + QByteArray::number(i) + (i % 1000 ? ",unknown" : ",c1") + ",good,,1,2\n";
    }
    EXPECT_EQ(await(TextService::importCardsrecordFromFile(writeFile(text), {QStringLiteral("c1"), QStringLiteral("c2")})),
              11);
    EXPECT_EQ(storedLogs(), 11);
    EXPECT_TRUE(test_support::waitUntil([&] { return logIndexes() == indexes; }, 10'000));
    EXPECT_EQ(await(DB::getCardRecord(QStringLiteral("c1"))).size(), 11);
}

// A stored batch writes several logs per statement: the table ends as one statement per log,
// in order, leaves it. Ids come again within one statement, across statements and in the
// rows left over after the last full statement; one has a row from before.
TEST_F(ReviewLogCsvStoreTest, BatchRowsLandInOrderWithTheLastValues) {
    addLog(QStringLiteral("old"), QStringLiteral("c1"), 1, kNow);
    struct Row {
        QString id;
        QString cardId;
        QVariant ownerId;
        qint64 rating;
        qint64 reviewedAt;
        qint64 duration;
        bool isNewCard;
        qint64 ranked;
        bool operator==(const Row&) const = default;
    };
    QList<ReviewLog> batch;
    const qint64 oldRanked = onDb([](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT ranked FROM cardsrecord WHERE id = 'old'")).toLongLong();
    });
    QList<Row> expected = {{QStringLiteral("old"), QStringLiteral("c1"), QString(), 1, kNow, 9, false, oldRanked}};
    const auto idAt = [](int i) {
        switch (i) {
            case 10: return QStringLiteral("n3");     // within one statement
            case 60: return QStringLiteral("n20");    // across statements
            case 105: return QStringLiteral("n104");  // among the rows left over
            case 77: return QStringLiteral("old");    // a row from before keeps its ranked flag
            case 90: return QString();                // an empty id is a text like any other
            default: return QStringLiteral("n%1").arg(i);
        }
    };
    for (int i = 0; i < 107; ++i) {
        const QString id = idAt(i);
        const QString cardId = i % 3 ? QStringLiteral("c1") : QStringLiteral("c2");
        const std::optional<QString> owner =
            i % 5 ? std::nullopt : std::optional<QString>(QStringLiteral("owner ü%1").arg(i));
        batch.append(ReviewLog({.id = id,
                                .cardId = cardId,
                                .ownerId = owner,
                                .rating = i % 4,
                                .reviewedAt = kNow + i,
                                .intervalBefore = 1,
                                .intervalAfter = 2,
                                .updatedAt = kNow,
                                .duration = i,
                                .isNewCard = i % 2 == 0,
                                .state = 1}));
        const Row row{id, cardId, owner ? QVariant(*owner) : QVariant(QString()), i % 4, kNow + i, i, i % 2 == 0, 1};
        auto same = std::find_if(expected.begin(), expected.end(), [&](const Row& r) { return r.id == id; });
        if (same == expected.end()) {
            expected.append(row);
        } else {
            *same = Row{row.id, row.cardId, row.ownerId, row.rating, row.reviewedAt, row.duration, row.isNewCard, same->ranked};
        }
    }
    await(DB::bulkUpsertLogs(batch));
    const QList<Row> stored = onDb([](SqliteDatabase& db) {
        QList<Row> out;
        db.forEach(QStringLiteral("SELECT id, card_id, owner_id, rating, reviewed_at, duration, is_new_card, ranked, "
                                  "typeof(id) FROM cardsrecord ORDER BY rowid"),
                   {}, [&](const SqliteStatement& row) {
                       EXPECT_EQ(row.text(8), QStringLiteral("text"));
                       out.append({row.text(0), row.text(1), row.isNull(2) ? QVariant(QString()) : row.value(2),
                                   row.int64(3), row.int64(4), row.int64(5), row.int64(6) == 1, row.int64(7)});
                   });
        return out;
    });
    ASSERT_EQ(stored.size(), expected.size());
    for (qsizetype i = 0; i < stored.size(); ++i) EXPECT_TRUE(stored[i] == expected[i]) << "row " << i;
    EXPECT_EQ(onDb([](SqliteDatabase& db) {
                  return db.scalar(QStringLiteral("SELECT count(*) FROM cardsrecord WHERE owner_id IS NULL")).toLongLong();
              }),
              qint64(std::count_if(expected.begin(), expected.end(), [](const Row& r) { return r.ownerId.toString().isEmpty(); })));
}

// A file of many batches, read side by side: the rows land in the order of the file, an id
// that comes again far later takes that line's values, lines of unknown cards and lines that
// cannot be read are left out wherever they stand, and the header is read only as the first line.
TEST_F(ReviewLogCsvStoreTest, ManyBatchesLandInFileOrder) {
    QByteArray text = "\n  \nid,card_id,rating,reviewed_at,interval_before,interval_after\n";
    QStringList order;
    QHash<QString, qint64> rating;
    const int lines = 33'000;
    for (int i = 0; i < lines; ++i) {
        if (i % 997 == 5) text += "m" + QByteArray::number(i) + ",unknown,good,,1,2\n";
        if (i % 1499 == 7) text += "broken line\n";
        if (i == 31'000) text += "id,card_id,rating,reviewed_at,interval_before,interval_after\n";
        const bool again = i % 6'000 == 5'999;  // an id of a line far before
        const QString id = again ? QStringLiteral("d%1").arg(i - 5'000) : QStringLiteral("d%1").arg(i);
        text += id.toUtf8() + (i % 2 ? ",c1," : ",c2,") + QByteArray::number(i % 4) + ",,1,2\r\n";
        if (!again) order << id;
        rating[id] = i % 4;
    }
    EXPECT_EQ(await(TextService::importCardsrecordFromFile(writeFile(text), {QStringLiteral("c1"), QStringLiteral("c2")})),
              lines);
    const QList<std::pair<QString, qint64>> stored = onDb([](SqliteDatabase& db) {
        QList<std::pair<QString, qint64>> out;
        db.forEach(QStringLiteral("SELECT id, rating FROM cardsrecord ORDER BY rowid"), {},
                   [&](const SqliteStatement& row) { out.append({row.text(0), row.int64(1)}); });
        return out;
    });
    ASSERT_EQ(stored.size(), order.size());
    for (qsizetype i = 0; i < stored.size(); ++i) {
        ASSERT_EQ(stored[i].first, order[i]) << "row " << i;
        EXPECT_EQ(stored[i].second, rating.value(order[i])) << order[i].toStdString();
    }
}

TEST_F(ReviewLogCsvStoreTest, FileImportRefusesWhatIsNotUtf8) {
    QByteArray latin1 = "id,card_id\nl1,c1,good,,1,1\nl2,c2,gr";
    latin1.append(char(0xFC));
    latin1.append("n,,1,1\n");
    try {
        await(TextService::importCardsrecordFromFile(writeFile(latin1), {QStringLiteral("c1"), QStringLiteral("c2")}));
        FAIL() << "no failure";
    } catch (const QuibbetError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Failed to import review logs: the file is not UTF-8 text (byte 35)"));
    }
    QByteArray binary(4096, '\0');
    QRandomGenerator rng(51);
    for (char& b : binary) b = char(rng.bounded(256));
    binary.prepend("l1,c1,good,,1,1\n");
    EXPECT_THROW(await(TextService::importCardsrecordFromFile(writeFile(binary), {QStringLiteral("c1")})), QuibbetError);
    // A sequence cut off by the end of the file.
    EXPECT_THROW(await(TextService::importCardsrecordFromFile(writeFile("l1,c1,good,,1,1\n\xE2\x82"), {QStringLiteral("c1")})),
                 QuibbetError);
    EXPECT_EQ(storedLogs(), 0);

    EXPECT_EQ(await(TextService::importCardsrecordFromFile(writeFile("\xEF\xBB\xBFl1,c1,good,,1,1\r\nl2,c2,\xC3\xBC,,1,1"),
                                                           {QStringLiteral("c1"), QStringLiteral("c2")})),
              2);
    EXPECT_THROW(await(TextService::importCardsrecordFromFile(dir.filePath(QStringLiteral("missing.csv")), {QStringLiteral("c1")})),
                 QuibbetError);
}

TEST_F(ReviewLogCsvStoreTest, ExportWritesEveryLogAndReadsBack) {
    ZoneScope zone("Europe/Berlin");
    addLog(QStringLiteral("l1"), QStringLiteral("c1"), 2, utc(2024, 10, 27, 0, 30));
    addLog(QStringLiteral("l\"2"), QStringLiteral("c2"), 7, utc(2024, 10, 27, 1, 30));
    addLog(QStringLiteral("l3"), QStringLiteral("c1"), -1, 0);

    EXPECT_EQ(await(TextService::exportcardsrecordToCSV(QSet<QString>{QStringLiteral("nothing")})), std::nullopt);
    const std::optional<QString> path = await(TextService::exportcardsrecordToCSV());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, await(AppPathProvider::instance().getRootDirectory()) + QStringLiteral("/quibbet_logs_") +
                         TextServiceTestAccess::formatTimestamp(now) + QStringLiteral(".csv"));
    QFile file(*path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_EQ(bytes, QByteArray("id,card_id,rating,reviewed_at,interval_before,interval_after,duration,is_new_card,state\n"
                                "\"l1\",\"c1\",good,2024-10-27T02:30:00.000+02:00,1,4,9,0,2\n"
                                "\"l\"\"2\",\"c2\",easy,2024-10-27T02:30:00.000+01:00,1,4,9,0,2\n"
                                "\"l3\",\"c1\",again,1970-01-01T01:00:00.000+01:00,1,4,9,0,2\n"));
    const std::optional<QString> some = await(TextService::exportcardsrecordToCSV(QSet<QString>{QStringLiteral("c2")}));
    ASSERT_TRUE(some);
    QFile part(*some);
    ASSERT_TRUE(part.open(QIODevice::ReadOnly));
    EXPECT_EQ(part.readAll().count('\n'), 2);

    // Read into a fresh profile under another zone: the same instants.
    const QList<ReviewLog> before = await(DB::getAllLogs());
    onDb([](SqliteDatabase& db) { return db.execute(QStringLiteral("DELETE FROM cardsrecord")); });
    zone.to("Asia/Tokyo");
    EXPECT_EQ(import(QString::fromUtf8(bytes)), 3);
    const QList<ReviewLog> after = await(DB::getAllLogs());
    ASSERT_EQ(after.size(), 3);
    for (qsizetype i = 0; i < 3; ++i) {
        EXPECT_EQ(after[i].id(), before[i].id());
        EXPECT_EQ(after[i].reviewedAt(), before[i].reviewedAt());
        EXPECT_EQ(after[i].rating(), std::clamp<qint64>(before[i].rating(), 0, 3));
    }
}

// Pages of the table, read while the one before is written: every log once, in the order the
// store gives them, from the open profile and from its file through a connection of its own.
TEST_F(ReviewLogCsvStoreTest, ExportOverManyPagesKeepsTheStoreOrder) {
    QList<ReviewLog> logs;
    for (int i = 0; i < 12'345; ++i) {
        logs.append(ReviewLog({.id = QStringLiteral("log%1").arg(i),
                               .cardId = QStringLiteral("c%1").arg(i % 7),
                               .rating = i % 4,
                               .reviewedAt = kNow + i,
                               .intervalBefore = 1,
                               .intervalAfter = 3,
                               .updatedAt = kNow,
                               .duration = 5,
                               .isNewCard = false}));
    }
    await(DB::bulkUpsertLogs(logs));
    // Gaps in the rowids, as removals leave them.
    onDb([](SqliteDatabase& db) { return db.execute(QStringLiteral("DELETE FROM cardsrecord WHERE rowid % 1000 = 7")); });
    const QList<ReviewLog> stored = await(DB::getAllLogs());
    ASSERT_EQ(stored.size(), 12'345 - 13);

    const QString file = onDb([](SqliteDatabase& db) { return db.path(); });
    for (const std::optional<QString>& source : {std::optional<QString>(), std::optional<QString>(file)}) {
        const std::optional<QString> path = await(TextService::exportcardsrecordToCSV(std::nullopt, source));
        ASSERT_TRUE(path);
        QFile out(*path);
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = out.readAll().split('\n');
        ASSERT_EQ(lines.size(), stored.size() + 2) << source.value_or("profile").toStdString();
        for (qsizetype i = 0; i < stored.size(); ++i) {
            ASSERT_TRUE(lines[i + 1].startsWith('"' + stored[i].id().toUtf8() + "\",")) << i;
        }
        const std::optional<QString> some = await(TextService::exportcardsrecordToCSV(QSet<QString>{QStringLiteral("c3")}, source));
        ASSERT_TRUE(some);
        QFile part(*some);
        ASSERT_TRUE(part.open(QIODevice::ReadOnly));
        const qsizetype ofC3 = std::count_if(stored.cbegin(), stored.cend(), [](const ReviewLog& log) { return log.cardId() == u"c3"; });
        EXPECT_EQ(part.readAll().count('\n'), ofC3 + 1);
        QFile::remove(*path);
        QFile::remove(*some);
    }
}

}  // namespace
