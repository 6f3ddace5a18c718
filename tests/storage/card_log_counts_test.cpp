/*
 * Checks the kept number of logs per card against a fresh GROUP BY of the cardsrecord table. Tests
 * change the logs through the services, through SQL on the worker's connection or through a second
 * SQLite connection, then compare the kept counts with the table. The running number of whole
 * counts tells whether a read caught up with inserts or counted again. One fixture runs its tests
 * with both ways of counting; another holds a count with two semaphores so that writes can land
 * meanwhile.
 */
#include <gtest/gtest.h>

#include <QSemaphore>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <functional>
#include <map>

#include "exchange/import_export_service.h"
#include "services/package_fixture.h"
#include "storage/card_log_counts.h"
#include "support/async.h"

namespace {

using test_support::await;

// The kept counts, and the table's own, in one readable line each.
std::string describe(const QHash<QString, qint64>& counts) {
    // Sorted through a std::map, as a QHash has no fixed order: counts of 1 for b and 2 for a give
    // "a=2 b=1" whichever way the hash holds them.
    std::map<QString, qint64> sorted(counts.keyValueBegin(), counts.keyValueEnd());
    QStringList out;
    for (const auto& [id, n] : sorted) out << id + QLatin1Char('=') + QString::number(n);
    return out.join(QLatin1Char(' ')).toStdString();
}

ReviewLog reviewLog(const QString& cardId, qint64 at, std::optional<QString> id = std::nullopt) {
    return ReviewLog({.id = std::move(id), .cardId = cardId, .rating = 2, .reviewedAt = at, .intervalBefore = 1,
                      .intervalAfter = 3, .duration = 7, .isNewCard = false});
}

class CardLogCountsBase : public PackageTest {
public:
    // The side-by-side setting is not part of the fixture and would carry over into the next test,
    // so it goes back to 0 before the base tears down.
    void TearDown() override {
        card_log_counts::setSideBySideForTesting(0);
        PackageTest::TearDown();
    }

    // An id found only in the kept counts shows in kept, and one that look-ups miss shows in
    // found; comparing both with table catches either.
    struct Read {
        std::string kept;
        std::string table;
        // Each id of the table looked up in the kept counts.
        std::string found;
        qint64 wholeCounts = 0;
    };

    // Groups whose ids read back as the same QString overwrite one another here, so the count of
    // the later group stands rather than their sum.
    static QHash<QString, qint64> tableCounts(SqliteDatabase& db) {
        QHash<QString, qint64> table;
        db.forEach(QStringLiteral("SELECT card_id, count(*) FROM cardsrecord GROUP BY card_id"), {},
                   [&table](const SqliteStatement& row) { table.insert(row.text(0), row.int64(1)); });
        return table;
    }

    QHash<QString, qint64> table() {
        return onDb([](SqliteDatabase& db) { return tableCounts(db); });
    }

    static Read compare(const card_log_counts::Counts& kept, const QHash<QString, qint64>& table) {
        Read out;
        out.kept = describe(kept.toHash());
        out.table = describe(table);
        QHash<QString, qint64> found;
        for (auto it = table.keyBegin(); it != table.keyEnd(); ++it) found.insert(*it, kept.value(*it));
        out.found = describe(found);
        return out;
    }

    void sql(const QString& statements) {
        onDb([statements](SqliteDatabase& db) {
            db.exec(statements);
            return true;
        });
    }

    // Ends with a semicolon so that calls can be joined into one script; the ids are pasted in as
    // they are and must hold no single quote.
    static QString insertLog(const QString& id, const QString& cardId) {
        return QStringLiteral("INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, interval_after, "
                              "updated_at) VALUES ('%1', '%2', 2, 1, 1, 3, 1);")
            .arg(id, cardId);
    }

    qint64 at = 1'700'000'000'000;
};

// Each case runs with the whole table counted on the worker's connection, and counted in three
// parts side by side on connections of their own.
class CardLogCountsTest : public CardLogCountsBase, public ::testing::WithParamInterface<bool> {
public:
    void SetUp() override {
        CardLogCountsBase::SetUp();
        card_log_counts::setSideBySideForTesting(sideBySide() ? 3 : 0);
    }

    static bool sideBySide() { return GetParam(); }

    Read read() {
        if (sideBySide()) {
            // The kept counts and the table are read in two steps here, which match only because
            // the test writes nothing between them.
            const card_log_counts::Counts kept = await(card_log_counts::current());
            Read out = compare(kept, table());
            out.wholeCounts = card_log_counts::wholeCounts();
            return out;
        }
        return onDb([generation = DatabaseService::generation()](SqliteDatabase& db) {
            Read out = compare(card_log_counts::of(db, generation), tableCounts(db));
            out.wholeCounts = card_log_counts::wholeCounts();
            return out;
        });
    }
};

// Every way logs are written, inserted, moved or removed, each followed by a read of the kept
// counts next to the table's own. `whole` says whether the read may count the whole table:
// after inserts alone it must not.
TEST_P(CardLogCountsTest, KeptCountsFollowEveryChangeOfTheLogs) {
    const QStringList a = addCards(QStringLiteral("A"), 3, QStringLiteral("a"));
    const QStringList b = addCards(QStringLiteral("B"), 2, QStringLiteral("b"));
    addLog(a[0], ++at);
    addLog(a[0], ++at);
    addLog(b[0], ++at);
    QTemporaryDir snapshots;
    std::optional<QString> snapshot;

    struct Step {
        const char* name;
        // True only allows a whole count and does not ask for one; false requires wholeCounts to
        // stay where it was.
        bool whole;
        std::function<void()> change;
    };
    // The steps run in order on one profile and build on each other: imported-1 goes first to
    // b[1], then to a[0], later by REPLACE to b[0], and the snapshot written midway is restored
    // near the end.
    const QList<Step> steps{
        {"nothing changed", false, [] {}},
        {"a review log added", false, [&] { addLog(a[1], ++at); }},
        {"a rating stored with its card", false,
         [&] {
             const FlashCard card = *await(DatabaseService::getCard(a[2]));
             await(DatabaseService::storeReviewOutcome(card, reviewLog(a[2], ++at)));
         }},
        {"logs imported", false,
         [&] { await(DatabaseService::bulkUpsertLogs({reviewLog(b[1], ++at, QStringLiteral("imported-1")), reviewLog(b[1], ++at)})); }},
        {"an imported log moved to another card", true,
         [&] { await(DatabaseService::bulkUpsertLogs({reviewLog(a[0], ++at, QStringLiteral("imported-1"))})); }},
        {"logs pulled", false, [&] { await(DatabaseService::insertPulledLogs({reviewLog(b[0], ++at), reviewLog(QStringLiteral("gone"), ++at, QStringLiteral("orphan"))})); }},
        {"an orphan log pruned", true, [&] { await(DatabaseService::pruneOrphanLogs({QStringLiteral("orphan")})); }},
        {"a card removed for good", true, [&] { await(DatabaseService::removeCardPermanently(a[1])); }},
        {"a log replaced on a conflict of its id", true,
         [&] { sql(QStringLiteral("INSERT OR REPLACE INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, "
                                  "interval_after, updated_at) VALUES ('imported-1', '%1', 2, 1, 1, 3, 1)").arg(b[0])); }},
        {"inserts rolled back", false,
         [&] {
             // The exception ends the transaction and undoes both inserts; it is caught inside the
             // job so that the test goes on. Rows seen going in as rolled-1 and rolled-2 must then
             // not be counted.
             onDb([&](SqliteDatabase& db) {
                 try {
                     db.transaction([&] {
                         db.exec(insertLog(QStringLiteral("rolled-1"), a[2]) + insertLog(QStringLiteral("rolled-2"), b[1]));
                         throw std::runtime_error("no");
                     });
                 } catch (const std::runtime_error&) {
                 }
                 return true;
             });
         }},
        {"a statement failed half-way and the transaction went on", false,
         [&] {
             onDb([&](SqliteDatabase& db) {
                 db.exec(QStringLiteral("BEGIN"));
                 // The second row breaks NOT NULL: the first is taken back with it.
                 EXPECT_THROW(db.exec(QStringLiteral("INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, "
                                                     "interval_before, interval_after, updated_at) VALUES "
                                                     "('half-1', '%1', 2, 1, 1, 3, 1), ('half-2', NULL, 2, 1, 1, 3, 1)")
                                          .arg(a[2])),
                              SqliteError);
                 // By default SQLite takes back the statement that broke the constraint and leaves
                 // the transaction open, so half-1 is gone while after-half is committed: b[0]
                 // gains one log and a[2] none.
                 db.exec(insertLog(QStringLiteral("after-half"), b[0]) + QStringLiteral("COMMIT"));
                 return true;
             });
         }},
        {"a snapshot written", false,
         [&] {
             snapshot = await(ImportExportService::exportSnapshotPackage(QStringLiteral("me"), {}, {}, {}, snapshots.path(), {}),
                              60000);
             ASSERT_TRUE(snapshot);
         }},
        {"more logs than are read one by one", true,
         [&] {
             QString statements = QStringLiteral("BEGIN;");
             for (int i = 0; i < 6'000; ++i) statements += insertLog(QStringLiteral("many-%1").arg(i), b[i % 2]);
             sql(statements + QStringLiteral("COMMIT;"));
         }},
        {"logs written by another connection", true,
         [&] {
             // A handle apart from the worker's connection, whose update hook SQLite does not call
             // for these writes. The busy timeout lets it wait for a lock instead of failing at
             // once.
             sqlite3* other = nullptr;
             ASSERT_EQ(sqlite3_open(QFile::encodeName(dbPath()).constData(), &other), SQLITE_OK);
             sqlite3_busy_timeout(other, 5000);
             // A log moved to another card: neither the number of logs nor the highest rowid moves.
             const QString move = QStringLiteral("UPDATE cardsrecord SET card_id = '%1' WHERE card_id = '%2' AND "
                                                 "rowid = (SELECT min(rowid) FROM cardsrecord WHERE card_id = '%2')")
                                      .arg(b[1], a[0]);
             EXPECT_EQ(sqlite3_exec(other, move.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK);
             // Makes sure a row did move: an UPDATE that matched nothing would also return
             // SQLITE_OK and leave the step without a change.
             EXPECT_EQ(sqlite3_changes(other), 1);
             sqlite3_close(other);
         }},
        {"a large import with the indexes set aside", true,
         [&] {
             const auto suspended = await(DatabaseService::suspendLogIndexes(DatabaseService::kMinLogLoadWithoutIndexes));
             QList<ReviewLog> logs;
             // a[1] was removed for good in an earlier step, so its turn goes to a[0]: i = 0, 1, 2
             // give a[0], a[0], a[2]. Of the 100 logs a[0] gets 67 and a[2] gets 33.
             for (int i = 0; i < 100; ++i) logs << reviewLog(a[i % 3 == 1 ? 0 : i % 3], ++at);
             await(DatabaseService::bulkUpsertLogs(logs));
             await(DatabaseService::rebuildLogIndexes(suspended));
         }},
        {"the snapshot restored", true, [&] { await(ImportExportService::restoreSnapshot(*snapshot), 60000); }},
        {"every log removed at once", true, [&] { await(DatabaseService::clearAllCardData()); }},
        {"a log added to the emptied table", false, [&] { sql(insertLog(QStringLiteral("again"), QStringLiteral("new card"))); }},
        {"every log removed at once, a log added after", true,
         [&] {
             // No read comes between the clearing and the insert, so the new log must not be added
             // on top of the counts from before the clearing.
             await(DatabaseService::clearAllCardData());
             sql(insertLog(QStringLiteral("again-2"), QStringLiteral("newer card")));
         }},
        {"the profile closed and opened", true, [&] { reopen(); }},
    };

    Read before = read();
    ASSERT_EQ(before.kept, before.table);
    for (const Step& step : steps) {
        step.change();
        const Read now = read();
        EXPECT_EQ(now.kept, now.table) << step.name;
        EXPECT_EQ(now.found, now.table) << step.name;
        if (!step.whole) EXPECT_EQ(now.wholeCounts, before.wholeCounts) << step.name << ": counted the whole table";
        // Each step is measured from the one before, so a whole count allowed in one step does not
        // weigh on the next.
        before = now;
    }
}

TEST_P(CardLogCountsTest, CountsReadInsideATransactionAreNotKept) {
    const QStringList a = addCards(QStringLiteral("A"), 1, QStringLiteral("a"));
    addLog(a[0], ++at);
    ASSERT_EQ(read().kept, read().table);
    onDb([&](SqliteDatabase& db) {
        try {
            db.transaction([&] {
                db.exec(insertLog(QStringLiteral("inside"), a[0]));
                // The open transaction sees its own insert, so the answer is 2. It is asked of
                // this connection directly in both ways of counting, as other connections cannot
                // see an uncommitted row.
                EXPECT_EQ(card_log_counts::of(db, DatabaseService::generation()).value(a[0]), 2);
                throw std::runtime_error("no");
            });
        } catch (const std::runtime_error&) {
        }
        return true;
    });
    const Read after = read();
    EXPECT_EQ(after.kept, after.table);
    // The insert was taken back, so a 2 kept from inside the transaction would show here; the
    // expected 1 is written out and does not lean on the table.
    EXPECT_EQ(after.kept, a[0].toStdString() + "=1");
}

// Ids SQLite holds as blobs or as bytes that are not UTF-8 read back as the table's readers
// read them, counted whole each time.
TEST_P(CardLogCountsTest, IdsThatAreNoPlainTextAreCountedAsTheTableReadsThem) {
    // X'41' is a blob with the byte of the text 'A', and SQLite groups the two apart. C3 alone is
    // an unfinished UTF-8 sequence, and in C328 the lead byte is followed by one that cannot
    // continue it.
    sql(QStringLiteral("INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, interval_after, "
                       "updated_at) VALUES ('x1', X'41', 2, 1, 1, 3, 1), ('x2', 'A', 2, 1, 1, 3, 1), "
                       "('x3', CAST(X'C3' AS TEXT), 2, 1, 1, 3, 1), ('x4', CAST(X'C328' AS TEXT), 2, 1, 1, 3, 1)"));
    for (int i = 0; i < 2; ++i) {
        const Read now = read();
        EXPECT_EQ(now.kept, now.table);
        EXPECT_EQ(now.found, now.table);
        sql(insertLog(QStringLiteral("y%1").arg(i), QStringLiteral("A")));
    }
    const Read last = read();
    EXPECT_EQ(last.kept, last.table);
}

// What the data hub shows follows a review made while its counts are kept.
TEST_P(CardLogCountsTest, SelectionReportCountsALogAddedSinceTheLastReport) {
    const QStringList a = addCards(QStringLiteral("A"), 2, QStringLiteral("a"));
    addLog(a[0], ++at);
    const auto report = [] {
        return await(ImportExportService::selectionReport({QStringLiteral("A")}, DataPackageType::zip, QStringLiteral("me")))
            ->logCount;
    };
    EXPECT_EQ(report(), 1);
    addLog(a[1], ++at);
    EXPECT_EQ(report(), 2);
    // The log of a[0] goes with its card, which leaves the one of a[1].
    await(DatabaseService::removeCardPermanently(a[0]));
    EXPECT_EQ(report(), 1);
}

// Ids of every width of UTF-8, around the code points where UTF-16 orders otherwise, each in
// the range of its part.
TEST_P(CardLogCountsTest, IdsOfAnyScriptAreFoundInTheirPart) {
    // UTF-8 bytes sort by code point, UTF-16 units do not: U+1F600 begins with the unit D83D,
    // below E000, yet its bytes start with F0, above the EE of U+E000. A part chosen by comparing
    // QStrings could miss ids that were divided by their bytes.
    const QStringList ids{QStringLiteral("a"), QStringLiteral("Z"), QStringLiteral("\u00e9t\u00e9"), QStringLiteral("\u4e2d"),
                          QStringLiteral("\ud7ff"), QStringLiteral("\ue000"), QStringLiteral("\uffef"),
                          QString::fromUcs4(U"\U0001F600"), QString::fromUcs4(U"\U00010000x"), QStringLiteral("")};
    QString statements = QStringLiteral("BEGIN;");
    for (qsizetype i = 0; i < ids.size(); ++i) {
        // The id at position i gets i + 1 logs, 55 in total, so no two ids share a count and a
        // mix-up shows.
        for (qsizetype n = 0; n <= i; ++n) statements += insertLog(QStringLiteral("log-%1-%2").arg(i).arg(n), ids[i]);
    }
    sql(statements + QStringLiteral("COMMIT;"));
    const Read first = read();
    EXPECT_EQ(first.kept, first.table);
    EXPECT_EQ(first.found, first.table);
    // Caught up with in the part of each id.
    sql(insertLog(QStringLiteral("later-1"), QString::fromUcs4(U"\U0001F600")) + insertLog(QStringLiteral("later-2"), QStringLiteral("\ue000")) +
        insertLog(QStringLiteral("later-3"), QStringLiteral("new")));
    const Read second = read();
    EXPECT_EQ(second.found, second.table);
    EXPECT_EQ(second.kept, second.table);
    // Equal numbers mean the three inserts were added to the kept counts with no new count of the
    // table.
    EXPECT_EQ(second.wholeCounts, first.wholeCounts);
}

INSTANTIATE_TEST_SUITE_P(Counting, CardLogCountsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "SideBySide" : "OnTheWorker"; });

// A count side by side holds the table as it stood when the count began, and leaves the
// worker free for other work meanwhile.
class CardLogCountsWhileCountingTest : public CardLogCountsBase {
public:
    void SetUp() override {
        CardLogCountsBase::SetUp();
        // Runs when a count side by side is under way: it signals entered, then blocks until the
        // test gives a permit. The tests expect the count to hold the table's state by then, so
        // writes made while it is blocked must not show in its result.
        card_log_counts::setSideBySideForTesting(3, [this] {
            entered.release();
            proceed.acquire();
        });
        a = addCards(QStringLiteral("A"), 3, QStringLiteral("a"));
        // Two logs for each of the three cards. The table() call after it asks the table itself
        // and so does not run into the hook.
        for (int i = 0; i < 6; ++i) addLog(a[i % 3], ++at);
        before = describe(table());
    }
    void TearDown() override {
        // A test that stopped early may leave a count blocked; these permits let it finish before
        // the base tears down.
        proceed.release(100);
        CardLogCountsBase::TearDown();
    }

    QSemaphore entered;
    QSemaphore proceed;
    QStringList a;
    std::string before;
};

TEST_F(CardLogCountsWhileCountingTest, AWriteCommittedMeanwhileIsCaughtUpWithAfter) {
    auto first = card_log_counts::current();
    // Returns once the count is under way and held, so the writes below surely land during it.
    entered.acquire();
    // The worker is not held up by the count.
    addLog(a[1], ++at);
    sql(insertLog(QStringLiteral("meanwhile"), QStringLiteral("b")));
    const std::string after = describe(table());
    ASSERT_NE(after, before);
    // Asked after the writes: the count under way is no longer the table's.
    auto second = card_log_counts::current();
    // Released only after the second request, so that one is made while the first count is still
    // held. Ten permits also cover a further count for the second.
    proceed.release(10);
    EXPECT_EQ(describe(await(std::move(first)).toHash()), before);
    EXPECT_EQ(describe(await(std::move(second)).toHash()), after);
    const qint64 whole = card_log_counts::wholeCounts();
    EXPECT_EQ(describe(await(card_log_counts::current()).toHash()), after);
    EXPECT_EQ(card_log_counts::wholeCounts(), whole) << "the inserts were not caught up with";
}

TEST_F(CardLogCountsWhileCountingTest, ChangesThatAreNoInsertMeanwhileCountTheTableAgain) {
    // The number of logs starts at 6 and is 6, 7 and 6 after the three changes; the move leaves it
    // alone, so a check of that number would not notice it.
    const std::vector<std::pair<const char*, std::function<void()>>> changes{
        {"a log moved by the worker's connection",
         [&] { sql(QStringLiteral("UPDATE cardsrecord SET card_id = '%1' WHERE rowid = (SELECT min(rowid) FROM cardsrecord)").arg(a[2])); }},
        {"a log added by another connection",
         [&] {
             sqlite3* other = nullptr;
             ASSERT_EQ(sqlite3_open(QFile::encodeName(dbPath()).constData(), &other), SQLITE_OK);
             sqlite3_busy_timeout(other, 5000);
             EXPECT_EQ(sqlite3_exec(other, insertLog(QStringLiteral("other"), a[0]).toUtf8().constData(), nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(other);
         }},
        {"a log removed", [&] { sql(QStringLiteral("DELETE FROM cardsrecord WHERE rowid = (SELECT max(rowid) FROM cardsrecord)")); }},
    };
    for (const auto& [name, change] : changes) {
        // Drops the kept counts so that the next request has to count; if it were answered from
        // them, the hook would not run and entered.acquire() would wait for ever.
        onDb([](SqliteDatabase&) {
            card_log_counts::forget();
            return true;
        });
        const std::string start = describe(table());
        auto first = card_log_counts::current();
        entered.acquire();
        change();
        const std::string after = describe(table());
        ASSERT_NE(after, start) << name;
        proceed.release();
        EXPECT_EQ(describe(await(std::move(first)).toHash()), start) << name;
        // Counted again, side by side.
        proceed.release();
        // The permit is given beforehand because this thread waits here and could not release the
        // hook meanwhile.
        EXPECT_EQ(describe(await(card_log_counts::current()).toHash()), after) << name;
        // Takes the signal of the second count, which shows that it took place, and leaves entered
        // at 0 for the next pass.
        entered.acquire();
        // No permits are left now, so a further whole count would be held in the hook: this answer
        // has to come from the kept counts.
        EXPECT_EQ(compare(await(card_log_counts::current()), table()).found, after) << name;
    }
}

// Closing the profile ends a count under way; the caller learns the profile is gone.
TEST_F(CardLogCountsWhileCountingTest, ClosingTheProfileEndsACountUnderWay) {
    auto counting = card_log_counts::current();
    entered.acquire();
    // Asked for while the count is held; the permits come only afterwards, so the close meets a
    // count that has not finished. Those left over let the count after reopening run through.
    auto closing = DatabaseService::close();
    proceed.release(10);
    await(std::move(closing));
    EXPECT_THROW(await(std::move(counting)), StateError);
    open();
    EXPECT_EQ(describe(await(card_log_counts::current()).toHash()), before);
}

}  // namespace
