#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>

#include "exchange/import_export_service.h"
#include "exchange/text_service.h"
#include "models/flash_card.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "storage/global_config_service.h"
#include "storage/sqlite_database.h"
#include "support/async.h"
#include "support/kill_process.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

// A large card write stores its cards and returns; their full-text rows are written on the
// worker afterwards. Meanwhile searches answer from the cached cards with what the complete
// index answers, and writes to those cards end up in the index as stored.
namespace {

using test_support::await;

const QString kUid = QStringLiteral("00000000");
const char* const kChildHome = "QUIBBET_FTS_CHILD_HOME";
const char* const kChildMode = "QUIBBET_FTS_CHILD_MODE";
constexpr int kChildCards = 3000;

QString cardId(int i) { return QStringLiteral("b%1").arg(i, 4, 10, QLatin1Char('0')); }

// Fronts from a few words and a CJK phrase, so that words, prefixes and substrings each find
// a different share of the cards.
QList<FlashCard> bulkCards(int count) {
    static const char* const words[] = {"alpha", "beta", "gamma", "betamax", "delta"};
    QList<FlashCard> cards;
    for (int i = 0; i < count; ++i) {
        QString front = QString::fromLatin1(words[i % 5]) + QLatin1Char(' ') + QString::fromLatin1(words[(i / 5) % 5]);
        if (i % 7 == 0) front += QStringLiteral(" 我们学习中文");
        cards.append(FlashCard({.id = cardId(i),
                                .front = front,
                                .back = QStringLiteral("back %1").arg(i),
                                .groupId = kDefaultGroupId}));
    }
    return cards;
}

// Queries the cached cards' substring scan and the index answer alike: words, two words in
// their order, a prefix, a CJK part of a word (always the scan).
const QStringList kQueries = {QStringLiteral("alpha"), QStringLiteral("back 1"), QStringLiteral("bet"),
                              QStringLiteral("betamax"), QStringLiteral("学习")};

// Each query's ids, sorted: the cached cards and the index rank alike cards differently.
QList<QStringList> searchAll() {
    QList<QStringList> out;
    for (const QString& query : kQueries) {
        QStringList ids = await(DatabaseService::searchCardIds(query, 100'000));
        ids.sort();
        out.append(ids);
    }
    return out;
}

template <typename F>
auto onDb(F job) {
    return await(DatabaseService::run(std::move(job)));
}

// The index's own check, and rows per live card.
struct IndexFacts {
    qint64 rows = 0;
    qint64 distinctCards = 0;
    qint64 liveCards = 0;
    qint64 rowsOfDeadCards = 0;
    bool bookkeepingLeft = false;
};

IndexFacts indexFacts(SqliteDatabase& db) {
    db.exec(QStringLiteral("INSERT INTO cards_fts(cards_fts) VALUES('integrity-check')"));
    return {
        db.scalar(QStringLiteral("SELECT count(*) FROM cards_fts")).toLongLong(),
        db.scalar(QStringLiteral("SELECT count(DISTINCT card_id) FROM cards_fts")).toLongLong(),
        db.scalar(QStringLiteral("SELECT count(*) FROM cards WHERE deleted_at IS NULL")).toLongLong(),
        db.scalar(QStringLiteral("SELECT count(*) FROM cards_fts f WHERE NOT EXISTS (SELECT 1 FROM cards c "
                                 "WHERE c.id = f.card_id AND c.deleted_at IS NULL)"))
            .toLongLong(),
        db.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name IN ('fts_pending', "
                                 "'fts_pending_rows', 'fts_backfill')"))
                .toLongLong() > 0};
}

// The cards recorded as waiting for their full-text rows: by id, and by their range of rowids.
qint64 pendingCards(SqliteDatabase& db) {
    const auto exists = [&db](const char* table) {
        return db.scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = ?"),
                         {QString::fromLatin1(table)})
                   .toLongLong() > 0;
    };
    qint64 cards = 0;
    if (exists("fts_pending"))
        cards += db.scalar(QStringLiteral("SELECT count(*) FROM fts_pending")).toLongLong();
    if (exists("fts_pending_rows")) {
        cards += db.scalar(QStringLiteral("SELECT count(*) FROM cards c JOIN fts_pending_rows p "
                                          "ON c.rowid > p.after_rowid AND c.rowid <= p.last_rowid"))
                     .toLongLong();
    }
    return cards;
}

void expectComplete(const IndexFacts& facts) {
    EXPECT_EQ(facts.rows, facts.liveCards);
    EXPECT_EQ(facts.distinctCards, facts.liveCards);
    EXPECT_EQ(facts.rowsOfDeadCards, 0);
    EXPECT_FALSE(facts.bookkeepingLeft);
}

bool waitForIndex() {
    return test_support::waitUntil([] { return !FtsBackfill::isPending(); }, 60000);
}

class FtsCatchUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        FtsBackfill::setDeferredWriteSizeForTesting(100);
        FtsBackfill::setChunkSizeForTesting(16);
        FtsBackfill::setPendingChunkSizeForTesting(16);
        await(DatabaseService::init(kUid));
        ASSERT_TRUE(DatabaseService::ftsAvailable());
    }
    void TearDown() override {
        FtsBackfill::holdForTesting(false);
        await(DatabaseService::close());
        FtsBackfill::setChunkSizeForTesting(2000);
        FtsBackfill::setPendingChunkSizeForTesting(FtsBackfill::kPendingChunkSize);
        FtsBackfill::setDeferredWriteSizeForTesting(10'000);
    }

    TempHome home;
};

}  // namespace

// Small writes index at once; a large one returns with the index still to fill, and the
// searches give the same ids before the write's cards are indexed, while they are and after.
TEST_F(FtsCatchUpTest, SearchesAgreeBeforeDuringAndAfterTheCatchUp) {
    // Indexed at once: a write below the size, and cards of its own that the large write
    // replaces (their old rows must go) or leaves alone.
    QList<FlashCard> early = bulkCards(60);
    await(DatabaseService::addCardsBulk(early));
    EXPECT_FALSE(FtsBackfill::isPending());
    const QList<QStringList> beforeLarge = searchAll();
    EXPECT_FALSE(beforeLarge.at(0).isEmpty());

    FtsBackfill::holdForTesting(true);
    QList<FlashCard> large = bulkCards(400);
    // Written twice in one list: the last version is the card.
    large.append(large.at(3).copyWith({.front = QStringLiteral("gamma delta twice")}));
    await(DatabaseService::addCardsBulk(large, ConflictAlgorithm::replace));
    EXPECT_TRUE(FtsBackfill::isPending());
    const QList<QStringList> during = searchAll();
    // Each card stored once, the one written twice too.
    EXPECT_EQ(onDb(pendingCards), 400);
    // Its first version ("betamax alpha") is found no more.
    EXPECT_TRUE(beforeLarge.at(3).contains(cardId(3)));
    EXPECT_FALSE(during.at(3).contains(cardId(3)));
    EXPECT_FALSE(during.at(0).contains(cardId(3)));

    FtsBackfill::holdForTesting(false);
    ASSERT_TRUE(waitForIndex());
    EXPECT_EQ(searchAll(), during);
    expectComplete(onDb(indexFacts));
    EXPECT_EQ(onDb([](SqliteDatabase& db) {
                  return db.scalar("SELECT front_text FROM cards_fts WHERE card_id = 'b0003'").toString();
              }),
              QStringLiteral("gamma delta twice"));

    // The same results from a profile whose cards were indexed as written.
    const QList<FlashCard> cached = await(DatabaseService::getAllCards());
    await(DatabaseService::close());
    FtsBackfill::setDeferredWriteSizeForTesting(1'000'000);
    await(DatabaseService::init(QStringLiteral("11111111")));
    await(DatabaseService::addCardsBulk(cached));
    EXPECT_FALSE(FtsBackfill::isPending());
    EXPECT_EQ(searchAll(), during);
}

// The catch-up writes a segment per step; afterwards they are merged into one in the
// background, and FTS5's stored settings are as before.
TEST_F(FtsCatchUpTest, TheCatchUpLeavesOneSegmentAndTheSettingsAsTheyWere) {
    const auto config = [] {
        return onDb([](SqliteDatabase& db) {
            QStringList rows;
            db.forEach("SELECT k || '=' || v FROM cards_fts_config ORDER BY k", {},
                       [&rows](const SqliteStatement& row) { rows.append(row.text(0)); });
            return rows;
        });
    };
    const QStringList before = config();
    await(DatabaseService::addCardsBulk(bulkCards(300)));
    ASSERT_TRUE(waitForIndex());
    const auto segments = [] {
        return onDb([](SqliteDatabase& db) {
            return db.scalar("SELECT count(DISTINCT segid) FROM cards_fts_idx").toLongLong();
        });
    };
    EXPECT_TRUE(test_support::waitUntil([&] { return segments() == 1; }, 20000)) << segments();
    EXPECT_EQ(config(), before);
    expectComplete(onDb(indexFacts));

    // Large writes in a row, each catch-up starting as the merge after the one before may
    // still be under way (it ends that merge and starts its own): one segment as well.
    QList<FlashCard> more;
    for (int i = 0; i < 300; ++i) {
        more.append(FlashCard({.id = QStringLiteral("more-%1").arg(i),
                               .front = QStringLiteral("alpha more %1").arg(i),
                               .back = "b",
                               .groupId = kDefaultGroupId}));
    }
    FtsBackfill::setPendingChunkSizeForTesting(50);
    await(DatabaseService::addCardsBulk(more.mid(0, 150)));
    ASSERT_TRUE(waitForIndex());
    await(DatabaseService::addCardsBulk(more.mid(150)));
    ASSERT_TRUE(waitForIndex());
    EXPECT_TRUE(test_support::waitUntil([&] { return segments() == 1; }, 20000)) << segments();
    EXPECT_EQ(config(), before);
    expectComplete(onDb(indexFacts));
}

// Edits, moves and deletions of cards whose rows are still to be written: the index ends up
// holding each card as stored, once.
TEST_F(FtsCatchUpTest, CardsChangedWhilePendingAreIndexedAsStored) {
    FtsBackfill::holdForTesting(true);
    await(DatabaseService::addCardsBulk(bulkCards(300)));
    ASSERT_TRUE(FtsBackfill::isPending());

    const FlashCard edited = *await(DatabaseService::getCard(cardId(10)));
    await(DatabaseService::updateCard(edited.copyWith({.front = QStringLiteral("zeta edited")}), edited));
    const QString moved = await(DatabaseService::getOrCreateGroup(QStringLiteral("Moved")));
    await(DatabaseService::moveCardsToGroupImpl({cardId(11), cardId(12)}, moved, 1));
    await(DatabaseService::deleteCards({cardId(13), cardId(14)}));
    // Written again by a small write meanwhile: indexed at once, and again by the catch-up.
    await(DatabaseService::addCardsBulk({FlashCard({.id = cardId(15), .front = QStringLiteral("omega"), .back = "b",
                                                    .groupId = kDefaultGroupId})},
                                        ConflictAlgorithm::replace));
    const QList<QStringList> during = searchAll();
    EXPECT_FALSE(during.at(0).contains(cardId(10)));
    EXPECT_FALSE(during.at(1).contains(cardId(13)));

    FtsBackfill::holdForTesting(false);
    ASSERT_TRUE(waitForIndex());
    EXPECT_EQ(searchAll(), during);
    expectComplete(onDb(indexFacts));
    const auto rows = onDb([](SqliteDatabase& db) {
        QHash<QString, QString> out;
        db.forEach("SELECT card_id, front_text || '|' || group_text FROM cards_fts WHERE card_id IN "
                   "('b0010', 'b0011', 'b0013', 'b0015')",
                   {}, [&out](const SqliteStatement& row) { out.insert(row.text(0), row.text(1)); });
        return out;
    });
    EXPECT_EQ(rows.value(cardId(10)), QStringLiteral("zeta edited|Default"));
    EXPECT_EQ(rows.value(cardId(11)), QStringLiteral("beta gamma|Moved"));
    EXPECT_FALSE(rows.contains(cardId(13)));
    EXPECT_EQ(rows.value(cardId(15)), QStringLiteral("omega|Default"));

    // The rows the catch-up wrote are known by card (the deleted ones written none): later
    // changes replace each card's own row.
    await(DatabaseService::deleteCards({cardId(16), cardId(299)}));
    const FlashCard later = *await(DatabaseService::getCard(cardId(200)));
    await(DatabaseService::updateCard(later.copyWith({.front = QStringLiteral("zeta later")}), later));
    expectComplete(onDb(indexFacts));
    EXPECT_EQ(onDb([](SqliteDatabase& db) {
                  return db.scalar("SELECT group_concat(front_text) FROM cards_fts WHERE card_id = 'b0200'")
                      .toString();
              }),
              QStringLiteral("zeta later"));
}

// A card whose row is gone frees its rowid, and a card stored after the large write can take
// it: indexed at once by its own write and again by the catch-up, it still has one row.
TEST_F(FtsCatchUpTest, ACardStoredInARowidOfThePendingRangeIsIndexedOnce) {
    FtsBackfill::holdForTesting(true);
    const QList<FlashCard> large = bulkCards(300);
    await(DatabaseService::addCardsBulk(large));
    ASSERT_TRUE(FtsBackfill::isPending());
    const qint64 lastRowid = onDb([](SqliteDatabase& db) {
        const qint64 rowid = db.scalar("SELECT max(rowid) FROM cards").toLongLong();
        db.execute(QStringLiteral("DELETE FROM cards WHERE rowid = ?"), {rowid});
        return rowid;
    });
    await(DatabaseService::loadCache());
    await(DatabaseService::addCard(FlashCard({.id = QStringLiteral("late-card"),
                                              .front = QStringLiteral("betamax late"),
                                              .back = "b",
                                              .groupId = kDefaultGroupId})));
    EXPECT_EQ(onDb([](SqliteDatabase& db) {
                  return db.scalar("SELECT rowid FROM cards WHERE id = 'late-card'").toLongLong();
              }),
              lastRowid);
    const QList<QStringList> during = searchAll();
    EXPECT_TRUE(during.at(3).contains(QStringLiteral("late-card")));

    FtsBackfill::holdForTesting(false);
    ASSERT_TRUE(waitForIndex());
    EXPECT_EQ(searchAll(), during);
    expectComplete(onDb(indexFacts));
}

// Another profile opened meanwhile stops the steps; the first profile's next open carries on.
TEST_F(FtsCatchUpTest, PendingStateSurvivesAProfileSwitch) {
    FtsBackfill::holdForTesting(true);
    await(DatabaseService::addCardsBulk(bulkCards(200)));
    const QList<QStringList> during = searchAll();
    ASSERT_TRUE(FtsBackfill::isPending());

    await(DatabaseService::init(QStringLiteral("11111111")));
    EXPECT_FALSE(FtsBackfill::isPending());
    FtsBackfill::holdForTesting(false);
    EXPECT_TRUE(searchAll().at(0).isEmpty());

    await(DatabaseService::init(kUid));
    EXPECT_TRUE(FtsBackfill::isPending());
    EXPECT_EQ(searchAll(), during);
    ASSERT_TRUE(waitForIndex());
    EXPECT_EQ(searchAll(), during);
    expectComplete(onDb(indexFacts));
    // Complete from the start when opened again.
    await(DatabaseService::close());
    await(DatabaseService::init(kUid));
    EXPECT_FALSE(FtsBackfill::isPending());
}

// An import stores its rows in many large writes: their rows are written once the run has
// ended, each card's once, and the searches agree throughout.
TEST_F(FtsCatchUpTest, AnImportOfManyLargeWritesIsIndexedAfterIt) {
    FtsBackfill::setDeferredWriteSizeForTesting(500);
    constexpr int kRows = 2001;
    QString text = QStringLiteral("front,back,group\n");
    for (int i = 0; i < kRows; ++i) text += QStringLiteral("alpha front %1,back %1,Imported\n").arg(i);
    FtsBackfill::holdForTesting(true);
    const ImportSummary summary = await(TextService::importFromContent(
        text, {.onConflictCheck = {}, .onProgress = [](qsizetype, qsizetype) {}, .selectedGroups = {}}));
    EXPECT_EQ(summary.added, kRows);
    // Each card either recorded, once, or indexed by a write below the size (the last one).
    const auto [pending, indexed] = onDb([](SqliteDatabase& db) {
        return std::pair(pendingCards(db), db.scalar("SELECT count(*) FROM cards_fts").toLongLong());
    });
    EXPECT_GE(pending, kRows - 500);
    EXPECT_EQ(pending + indexed, kRows);
    const QList<QStringList> during = searchAll();
    EXPECT_EQ(during.at(0).size(), kRows);
    FtsBackfill::holdForTesting(false);
    ASSERT_TRUE(waitForIndex());
    EXPECT_EQ(searchAll(), during);
    expectComplete(onDb(indexFacts));
}

// A restore that fails puts the data from before it back: cards that were still waiting for
// their rows then (the copy was taken during a catch-up) get them, though the steps had ended.
TEST_F(FtsCatchUpTest, CardsWaitingInThePutBackDataAreIndexed) {
    await(DatabaseService::addCardsBulk(bulkCards(50)));
    QTemporaryDir out;
    const auto file = await(ImportExportService::exportSnapshotPackage(QStringLiteral("me"), {}, QStringLiteral("en"),
                                                                       {}, out.path(), {}),
                            60000);
    ASSERT_TRUE(file);
    const QList<QStringList> complete = searchAll();
    ASSERT_FALSE(FtsBackfill::isPending());
    // The state a copy taken in the middle of a catch-up holds; the restore's own write fails.
    onDb([](SqliteDatabase& db) {
        QStringList ids;
        for (int i = 0; i < 30; ++i) ids.append(cardId(i));
        db.exec(QStringLiteral("DELETE FROM cards_fts WHERE card_id < 'b0030'"));
        FtsBackfill::recordPending(db, ids);
        db.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON cards BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        return true;
    });
    // Held, or the two steps of the catch-up may end while the restore still discards its copy.
    FtsBackfill::holdForTesting(true);
    EXPECT_ANY_THROW(await(ImportExportService::restoreSnapshot(*file), 60000));
    EXPECT_TRUE(FtsBackfill::isPending());
    EXPECT_EQ(searchAll(), complete);
    FtsBackfill::holdForTesting(false);
    ASSERT_TRUE(waitForIndex());
    EXPECT_EQ(searchAll(), complete);
    expectComplete(onDb(indexFacts));
}

// Not a test of its own: the process the crash test starts and kills. It writes the cards in
// one large write and reports once the write has returned; "held" keeps the index from being
// filled at all, "partial" reports once some of it is.
TEST(FtsCatchUpCrash, ChildWritesUntilKilled) {
    const QByteArray home = qgetenv(kChildHome);
    if (home.isEmpty()) GTEST_SKIP() << "started only by FtsCatchUpCrash.KillNineAfterTheWrite";
    qputenv("HOME", home);
    AppPathProvider::instance().resetForTesting();
    GlobalConfigService::instance().resetForTesting();
    FtsBackfill::setDeferredWriteSizeForTesting(100);
    FtsBackfill::setChunkSizeForTesting(10);
    FtsBackfill::setPendingChunkSizeForTesting(10);
    const bool held = qgetenv(kChildMode) == "held";
    FtsBackfill::holdForTesting(held);
    await(DatabaseService::init(kUid));
    await(DatabaseService::addCardsBulk(bulkCards(kChildCards)));
    if (!held) {
        test_support::waitUntil([] {
            return onDb([](SqliteDatabase& db) { return db.scalar("SELECT count(*) FROM cards_fts").toLongLong(); }) > 0;
        });
    }
    std::fputs("written\n", stdout);
    std::fflush(stdout);
    for (;;) QThread::sleep(1);
}

// Killed after the write returned and before its index is complete: nothing written is lost,
// and the next open completes the index.
TEST(FtsCatchUpCrash, KillNineAfterTheWrite) {
    for (const char* mode : {"held", "partial"}) {
        SCOPED_TRACE(mode);
        TempHome home;
        QProcess child;
        std::string errors;
        ASSERT_TRUE(test_support::startChildUntil(
            child, QStringLiteral("FtsCatchUpCrash.ChildWritesUntilKilled"),
            {{kChildHome, home.path()}, {kChildMode, QString::fromLatin1(mode)}}, "written\n", &errors))
            << errors;
        test_support::killHard(child);
        ASSERT_TRUE(child.waitForFinished(10000));

        const QString path = await(AppPathProvider::instance().getProfileDirectory(kUid)) + QStringLiteral("/quibbet.db");
        {
            SqliteDatabase db(path);
            EXPECT_EQ(db.scalar("PRAGMA integrity_check").toString(), QStringLiteral("ok"));
            EXPECT_EQ(db.scalar("SELECT count(*) FROM cards").toLongLong(), kChildCards);
            const qint64 indexed = db.scalar("SELECT count(*) FROM cards_fts").toLongLong();
            EXPECT_LT(indexed, kChildCards);
            if (QByteArray(mode) == "held") EXPECT_EQ(indexed, 0);
        }

        FtsBackfill::setChunkSizeForTesting(500);
        FtsBackfill::setPendingChunkSizeForTesting(500);
        await(DatabaseService::init(kUid));
        EXPECT_TRUE(FtsBackfill::isPending());
        const QList<QStringList> during = searchAll();
        const QList<FlashCard> written = bulkCards(kChildCards);
        EXPECT_EQ(during.at(0).size(), std::count_if(written.cbegin(), written.cend(), [](const FlashCard& card) {
                      return card.front().contains(QStringLiteral("alpha"));
                  }));
        ASSERT_TRUE(waitForIndex());
        EXPECT_EQ(searchAll(), during);
        expectComplete(onDb(indexFacts));
        EXPECT_EQ(DatabaseService::cardsCache().size(), kChildCards);
        await(DatabaseService::close());
        FtsBackfill::setChunkSizeForTesting(2000);
        FtsBackfill::setPendingChunkSizeForTesting(FtsBackfill::kPendingChunkSize);
    }
}

// Start-up holds the steps back while its first screen loads, and lets them go when told or,
// when it never is, after a few seconds.
TEST_F(FtsCatchUpTest, StartUpHoldsTheStepsUntilReleasedOrForAWhileAtMost) {
    const auto pendingRows = [] { return onDb(pendingCards); };
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "released" : "never released");
        FtsBackfill::holdWhileStarting(true);
        QElapsedTimer held;
        held.start();
        const int offset = released ? 0 : 1000;
        QList<FlashCard> cards;
        for (int i = 0; i < 200; ++i) {
            cards.append(FlashCard({.id = cardId(i + offset),
                                    .front = QStringLiteral("held %1").arg(i),
                                    .back = QStringLiteral("back"),
                                    .groupId = kDefaultGroupId}));
        }
        await(DatabaseService::addCardsBulk(cards));
        ASSERT_TRUE(FtsBackfill::isPending());
        test_support::waitUntil([] { return false; }, 300);
        EXPECT_EQ(pendingRows(), 200) << "a step ran while held";
        if (released) FtsBackfill::holdWhileStarting(false);
        ASSERT_TRUE(waitForIndex());
        if (!released) EXPECT_GE(held.elapsed(), 4'000);
        expectComplete(onDb(indexFacts));
    }
    FtsBackfill::holdWhileStarting(false);
}
