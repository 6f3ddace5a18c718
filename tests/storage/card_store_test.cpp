/*
 * Drives the card store through DatabaseService and compares what a write leaves in the SQLite
 * table, the card cache and the full-text index. The calls are coroutines, which await runs to
 * their end, while onDb reaches the same database with plain SQL to read rows, damage them or
 * install triggers that make a write fail half way. Tests share the fixture's state: now is the
 * clock they move by hand, and cardsRaised() and callbacks count two separate kinds of notice, so
 * resetCounts() has to come before the step being counted. Where lasting storage matters, reopen()
 * closes the profile and loads it again before the checks are repeated.
 */
#include "services/card_store_fixture.h"

#include <QRandomGenerator>
#include <QSemaphore>

#include <QBuffer>
#include <QImage>

#include "models/review_log.h"
#include "support/image_server.h"
#include "support/wait_until.h"

using test_support::await;

namespace {

// Keeps the order of the list, so comparing the result with expected ids checks the sorting as
// well as the contents.
QStringList ids(const QList<FlashCard>& cards) {
    QStringList out;
    for (const FlashCard& c : cards) out.append(c.id());
    return out;
}

}  // namespace

// Follows one card through add, refusal, replacement, update, soft deletion and reopening. The
// steps build on each other: c1 is read once near the top and that copy is edited later, and the
// ids and times checked after the reopening come from the earlier writes.
TEST_F(CardStoreTest, CardLifecycleSurvivesCloseAndReopen) {
    resetCounts();
    // Decomposed e + combining acute: stored composed (NFC), trimmed, owned by the profile.
    await(DatabaseService::addCard(FlashCard({.id = QString("c1"),
                                              .ownerId = QString("someone"),
                                              .front = QString("  Cafe\u0301 au lait \n"),
                                              .back = QString("\tcoffee "),
                                              .groupId = QString(""),
                                              .synced = true})));
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(callbacks, 1);
    auto c1 = await(DatabaseService::getCard("c1"));
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1->front(), QString("Caf\u00e9 au lait"));
    EXPECT_EQ(c1->back(), "coffee");
    // The owner, the empty group id and the synced flag given by the caller are not taken over:
    // the store puts its own owner, the default group with its name, and an unsynced state in
    // their place.
    EXPECT_EQ(c1->ownerId(), QString("00000000"));
    EXPECT_EQ(c1->groupId(), kDefaultGroupId);
    EXPECT_EQ(c1->group(), "Default");
    EXPECT_FALSE(c1->synced());
    EXPECT_EQ(c1->updatedAt(), now);
    EXPECT_EQ(search("café"), QStringList{"c1"});

    // Both sides empty after trimming: refused, nothing written, counted or announced.
    resetCounts();
    // Written as try and catch instead of EXPECT_THROW because the message is checked too; the
    // ADD_FAILURE line is reached only if no exception came.
    try {
        await(DatabaseService::addCard(makeCard(" \n ", "\t", kDefaultGroupId, QString("empty"))));
        ADD_FAILURE() << "accepted an empty card";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.message(), "Card must have at least front text");
    }
    EXPECT_EQ(cardsRaised(), 0);
    EXPECT_EQ(callbacks, 0);
    // Still 1, the row of c1, which shows that the refused card left no row behind.
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar("SELECT count(*) FROM cards").toLongLong(); }), 1);

    // Adding an id that has a row replaces it: one cached card, one full-text row.
    await(DatabaseService::addCard(makeCard("Café au lait", "milk coffee", kDefaultGroupId, QString("c1"))));
    EXPECT_EQ(DatabaseService::cardsCache().size(), 1);
    EXPECT_EQ(ftsRows("c1"), 1);

    // The clock is moved between writes so that their change times differ; without it the order of
    // the cards and the check of saved.updatedAt() would prove little.
    now += 1000;
    await(DatabaseService::addCard(makeCard("second", "card", kDefaultGroupId, QString("c2"))));
    now += 1000;
    // The copy was read before the back became "milk coffee", and the whole card is written from
    // it. The search for "milk" that follows must therefore find nothing, which shows that the
    // index lost the replaced text along with the row.
    const FlashCard saved = await(DatabaseService::updateCard(c1->copyWith({.back = QString(" espresso ")})));
    EXPECT_EQ(saved.back(), "espresso");
    EXPECT_EQ(saved.updatedAt(), now);
    EXPECT_EQ(await(DatabaseService::getCard("c1"))->back(), "espresso");
    EXPECT_EQ(search("espresso"), QStringList{"c1"});
    EXPECT_TRUE(search("milk").isEmpty());

    // Updating a card without a row changes no row and caches nothing, yet announces.
    resetCounts();
    await(DatabaseService::updateCard(makeCard("ghost", "x", kDefaultGroupId, QString("ghost"))));
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(callbacks, 1);
    EXPECT_FALSE(await(DatabaseService::getCard("ghost")));
    EXPECT_TRUE(search("ghost").isEmpty());

    // A soft-deleted card is seen by getCard only.
    const qint64 updatedBefore = saved.updatedAt();
    now += 1000;
    await(DatabaseService::deleteCard("c1"));
    auto gone = await(DatabaseService::getCard("c1"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->deletedAt(), now);
    EXPECT_FALSE(gone->synced());
    EXPECT_EQ(gone->updatedAt(), updatedBefore);
    EXPECT_EQ(ids(await(DatabaseService::getAllCards())), QStringList{"c2"});
    EXPECT_EQ(ids(DatabaseService::getCardsByGroup("Default")), QStringList{"c2"});
    EXPECT_EQ(ids(await(DatabaseService::getRecentAddedCards())), QStringList{"c2"});
    EXPECT_EQ(DatabaseService::getCardsCountInGroup("Default"), 1);
    EXPECT_TRUE(search("espresso").isEmpty());
    EXPECT_EQ(ftsRows("c1"), 0);

    // During a sync run writes are counted but not announced.
    resetCounts();
    // The flag belongs to DatabaseService and not to this test, so it has to be set back below, or
    // the later writes would go unannounced too.
    DatabaseService::syncInProgress = true;
    await(DatabaseService::addCard(makeCard("during sync", "x", kDefaultGroupId, QString("c3"))));
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(callbacks, 0);
    DatabaseService::syncInProgress = false;

    reopen();
    EXPECT_EQ(ids(await(DatabaseService::getAllCards())), (QStringList{"c2", "c3"}));
    // The unsynced deletion is still cached, so getCard still sees it.
    ASSERT_TRUE(await(DatabaseService::getCard("c1")));
    EXPECT_EQ(await(DatabaseService::getCard("c1"))->deletedAt(), updatedBefore + 1000);
    EXPECT_EQ(await(DatabaseService::getCard("c3"))->front(), "during sync");
    EXPECT_EQ(search("sync"), QStringList{"c3"});
    // The reader by ids leaves out both the soft-deleted c1 and the unknown id without failing,
    // unlike getCard, which still returns c1.
    EXPECT_EQ(ids(await(DatabaseService::fetchCardsByIds({"c1", "c2", "c3", "nope"}))), (QStringList{"c2", "c3"}));
}

// Writes the same 2000 ids three times: first as new cards, then under the ignore rule, then under
// replace. The notifier rises by one for a whole bulk write, also for the one in which every card
// is ignored, and the callback does not run for any of them.
TEST_F(CardStoreTest, BulkInsertWithIgnoreAndReplace) {
    QList<FlashCard> cards;
    for (int i = 0; i < 2000; ++i)
        cards.append(makeCard(QString("word%1 alpha").arg(i), "back", kDefaultGroupId, QString("b%1").arg(i)));
    resetCounts();
    await(DatabaseService::addCardsBulk(cards));
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(DatabaseService::cardsCache().size(), 2000);

    // Ignore: existing rows stay, and so does the cache.
    QList<FlashCard> changed;
    for (const FlashCard& c : cards) changed.append(c.copyWith({.front = c.front() + " beta"}));
    await(DatabaseService::addCardsBulk(changed, ConflictAlgorithm::ignore));
    EXPECT_EQ(cardsRaised(), 2);
    EXPECT_EQ(await(DatabaseService::getCard("b7"))->front(), "word7 alpha");
    EXPECT_TRUE(search("beta").isEmpty());

    // Replace: rows, cache and index take the new text.
    const qint64 updatedBefore = await(DatabaseService::getCard("b7"))->updatedAt();
    await(DatabaseService::addCardsBulk(changed, ConflictAlgorithm::replace));
    EXPECT_EQ(cardsRaised(), 3);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(await(DatabaseService::getCard("b7"))->front(), "word7 alpha beta");
    // The test does not move the clock between these writes, so a time taken straight from now
    // would be equal. The store has to move a rewritten card's change time past the one it had.
    EXPECT_GT(await(DatabaseService::getCard("b7"))->updatedAt(), updatedBefore);
    // The limit of 5000 lies above the 2000 expected matches, so the size is a true count and not
    // the limit.
    EXPECT_EQ(search("beta", 5000).size(), 2000);

    // A refused card ends the whole bulk insert before anything is written.
    QList<FlashCard> withEmpty{makeCard("fine", "x", kDefaultGroupId, QString("fine")), makeCard(" ", " ")};
    // The good card stands before the refused one, so a store that wrote cards as it went would
    // leave "fine" behind.
    EXPECT_THROW(await(DatabaseService::addCardsBulk(withEmpty)), ArgumentError);
    EXPECT_FALSE(await(DatabaseService::getCard("fine")));
    // Also in a list long enough to be prepared on several threads, the refused card last.
    QList<FlashCard> longWithEmpty;
    for (int i = 0; i < 3000; ++i)
        longWithEmpty.append(makeCard(QString("long%1").arg(i), "x", kDefaultGroupId, QString("long%1").arg(i)));
    longWithEmpty.append(makeCard(" ", " "));
    EXPECT_THROW(await(DatabaseService::addCardsBulk(longWithEmpty)), ArgumentError);
    EXPECT_FALSE(await(DatabaseService::getCard("long0")));
    EXPECT_EQ(DatabaseService::cardsCache().size(), 2000);

    reopen();
    EXPECT_EQ(DatabaseService::cardsCache().size(), 2000);
    // Reads the table past the cache, so that the loop below compares two independent views. Equal
    // sizes together with a matching front for each cached card mean that neither side holds a
    // card the other lacks.
    const auto table = onDb([](SqliteDatabase& db) {
        QHash<QString, QString> fronts;
        db.forEach("SELECT id, front FROM cards", {},
                   [&](const SqliteStatement& row) { fronts.insert(row.text(0), row.text(1)); });
        return fronts;
    });
    EXPECT_EQ(table.size(), 2000);
    for (const FlashCard& c : DatabaseService::cardsCache()) ASSERT_EQ(table.value(c.id()), c.front()) << c.id().toStdString();
    EXPECT_EQ(search("word1999"), QStringList{"b1999"});
    // One index row for each card: the replacing write removed the old rows, otherwise up to 4000
    // would be counted here.
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar("SELECT count(*) FROM cards_fts").toLongLong(); }), 2000);
}

// An id given twice in one write, beside one stored before: with the ignore rule the first
// is stored and the second and the stored card's are not; with replace the last one stays.
// Table, cache and full-text index agree either way.
TEST_F(CardStoreTest, BulkInsertOfAnIdGivenTwice) {
    await(DatabaseService::addCard(makeCard("stored", "back", kDefaultGroupId, QString("kept"))));
    // Checks one id in the cache, the table and the index. group_concat joins the fronts of all
    // rows with that id, so a second row would show up as text such as "first,second" and fail the
    // comparison.
    const auto check = [this](const QString& id, const QString& front) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(await(DatabaseService::getCard(id))->front(), front);
        EXPECT_EQ(onDb([id](SqliteDatabase& db) {
                      return db.scalar("SELECT group_concat(front) FROM cards WHERE id = ?", {id}).toString();
                  }),
                  front);
        EXPECT_EQ(search(front), QStringList{id});
    };
    await(DatabaseService::addCardsBulk({makeCard("first", "x", kDefaultGroupId, QString("twice")),
                                         makeCard("second", "x", kDefaultGroupId, QString("twice")),
                                         makeCard("other", "x", kDefaultGroupId, QString("kept"))},
                                        ConflictAlgorithm::ignore));
    check("twice", "first");
    check("kept", "stored");
    EXPECT_TRUE(search("second").isEmpty());
    EXPECT_TRUE(search("other").isEmpty());

    await(DatabaseService::addCardsBulk({makeCard("one", "x", kDefaultGroupId, QString("again")),
                                         makeCard("two", "x", kDefaultGroupId, QString("again")),
                                         makeCard("replaced", "x", kDefaultGroupId, QString("kept"))},
                                        ConflictAlgorithm::replace));
    check("again", "two");
    check("kept", "replaced");
    EXPECT_TRUE(search("one").isEmpty());
    // The three ids used in this test are "kept", "twice" and "again"; a repeated id counts once.
    EXPECT_EQ(DatabaseService::cardsCache().size(), 3);
}

// A long write looks for web images on several threads: the cards naming one, first and
// last of the list and on either side of where it is split, get their image stored in the
// profile, each side by itself; no other card is changed.
TEST_F(CardStoreTest, BulkWriteStoresTheImagesOfALongList) {
    ImageServer server;
    server.allowDownloads();
    // A real PNG of two by two pixels is encoded in memory and served by the test's own server, so
    // the download yields a decodable image without any outside host.
    QImage pixel(2, 2, QImage::Format_RGB32);
    pixel.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(pixel.save(&buffer, "PNG"));
    server.route(QStringLiteral("/p.png"), ImageServer::Answer::ok("image/png", png));
    const QString image = QStringLiteral("![p](%1)").arg(server.url(QStringLiteral("/p.png")));
    constexpr int kCount = 4001;
    // Even positions carry the image on the front and odd ones on the back. Here 0, 1000, 2000 and
    // 4000 test the front, and 1001 and 3001 the back.
    const QSet<int> naming{0, 1000, 1001, 2000, 3001, kCount - 1};
    QList<FlashCard> cards;
    for (int i = 0; i < kCount; ++i) {
        const bool front = i % 2 == 0;
        const QString text = naming.contains(i) ? image : QString();
        // Without an image the front ends in a blank, as in "front 5 ", and the back is "back ".
        // The store trims both, which is why the check below expects exactly "front 5|back".
        cards.append(makeCard(QString("front %1 %2").arg(i).arg(front ? text : QString()),
                              QString("back %1").arg(front ? QString() : text), kDefaultGroupId,
                              QString("i%1").arg(i)));
    }
    await(DatabaseService::addCardsBulk(cards));
    for (int i = 0; i < kCount; ++i) {
        const auto stored = await(DatabaseService::getCard(QString("i%1").arg(i)));
        ASSERT_TRUE(stored);
        const QString sides = stored->front() + QLatin1Char('|') + stored->back();
        if (naming.contains(i)) {
            // This has to hold before the next line compares positions: a missing marker has index
            // -1, which would pass for one on the front.
            ASSERT_TRUE(sides.contains("[media:image:")) << i << " " << sides.toStdString();
            // The bar separates the sides, so a marker before it lies on the front. For card 1001
            // the marker comes after the bar, the comparison is false, and so is 1001 % 2 == 0.
            ASSERT_EQ(sides.indexOf("[media:image:") < sides.indexOf('|'), i % 2 == 0) << i;
        } else {
            ASSERT_EQ(sides, QString("front %1|back").arg(i));
        }
    }
}

// A write of thousands of cards into a cache larger than itself prepares them as one save
// each would: trimmed and composed sides, the group's name, change times moved on past the
// cached ones, and nothing written when one card is refused.
TEST_F(CardStoreTest, BulkWriteIntoALargerCachePreparesEachCardAsASaveWould) {
    constexpr int kCached = 3000;
    constexpr int kWritten = 2500;
    QList<FlashCard> first;
    for (int i = 0; i < kCached; ++i) first.append(makeCard(QString("old%1").arg(i), "b", kDefaultGroupId, QString("a%1").arg(i)));
    await(DatabaseService::addCardsBulk(first));
    const QString verbs = await(DatabaseService::getOrCreateGroup("Verbs"));
    const qint64 stored = await(DatabaseService::getCard("a7"))->updatedAt();
    // New cards take the clock as it stands, so all 3000 share this change time. That allows the
    // time read from a7 to serve as the earlier time of a8 further down.
    EXPECT_EQ(stored, now);

    // Half rewrite cached cards, half are new; the clock has not moved.
    QList<FlashCard> second;
    for (int i = 0; i < kWritten; ++i) {
        // Even numbers reuse a cached id and odd ones are new: a0, n1, a2, n3 and so on. Of the
        // 2500 cards 1250 are new, so the cache grows from 3000 to 4250, the kCached + kWritten /
        // 2 checked here and after the later writes.
        const QString id = i % 2 ? QString("n%1").arg(i) : QString("a%1").arg(i);
        second.append(makeCard(QString("  cafe\u0301 %1 \n").arg(i), " back ", verbs, id));
    }
    resetCounts();
    await(DatabaseService::addCardsBulk(second, ConflictAlgorithm::replace));
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(DatabaseService::cardsCache().size(), kCached + kWritten / 2);
    const auto rewritten = await(DatabaseService::getCard("a8"));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->front(), QString("caf\u00e9 8"));
    EXPECT_EQ(rewritten->back(), "back");
    EXPECT_EQ(rewritten->group(), "Verbs");
    // a8 was cached with the time now, and now has not moved, so the rewrite gets the next value,
    // now + 1. The new card n9 has no earlier time to pass and takes now itself.
    EXPECT_EQ(rewritten->updatedAt(), stored + 1);
    EXPECT_FALSE(rewritten->synced());
    const auto added = await(DatabaseService::getCard("n9"));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->updatedAt(), now);
    EXPECT_EQ(added->ownerId(), await(DatabaseService::getCard("a7"))->ownerId());
    // 7 is odd, so the second write created n7 and never touched a7.
    EXPECT_EQ(await(DatabaseService::getCard("a7"))->front(), "old7");

    // Ignore: the cached cards are left as stored.
    QList<FlashCard> ignored;
    // The ids a0 to a2499 are all cached by now, half of them rewritten and half as first stored.
    // The checks take one of each kind, a8 and a7.
    for (int i = 0; i < kWritten; ++i) ignored.append(makeCard("ignored", "x", kDefaultGroupId, QString("a%1").arg(i)));
    await(DatabaseService::addCardsBulk(ignored, ConflictAlgorithm::ignore));
    EXPECT_EQ(await(DatabaseService::getCard("a8"))->front(), QString("caf\u00e9 8"));
    EXPECT_EQ(await(DatabaseService::getCard("a7"))->front(), "old7");

    // One refused card, the last: nothing of the write is stored.
    QList<FlashCard> refused;
    for (int i = 0; i < kWritten; ++i) refused.append(makeCard(QString("r%1").arg(i), "x", kDefaultGroupId, QString("r%1").arg(i)));
    refused.append(makeCard(" ", " "));
    EXPECT_THROW(await(DatabaseService::addCardsBulk(refused)), ArgumentError);
    EXPECT_FALSE(await(DatabaseService::getCard("r0")));
    EXPECT_EQ(DatabaseService::cardsCache().size(), kCached + kWritten / 2);

    reopen();
    const auto table = onDb([](SqliteDatabase& db) {
        // The change time is read along with the front, so the loop below also finds a time that
        // was moved on in one place and not in the other.
        QHash<QString, std::pair<QString, qint64>> rows;
        db.forEach("SELECT id, front, updated_at FROM cards", {},
                   [&](const SqliteStatement& row) { rows.insert(row.text(0), {row.text(1), row.int64(2)}); });
        return rows;
    });
    EXPECT_EQ(table.size(), kCached + kWritten / 2);
    for (const FlashCard& c : DatabaseService::cardsCache()) {
        ASSERT_EQ(table.value(c.id()), std::make_pair(c.front(), c.updatedAt())) << c.id().toStdString();
    }
}

// Moves and deletes lists of cards that include the unknown id "nope", and expects one notice for
// a whole list, not one per card.
TEST_F(CardStoreTest, MovesAndDeletesRaiseOnce) {
    const QString verbs = await(DatabaseService::getOrCreateGroup("Verbs"));
    await(DatabaseService::addCard(makeCard("laufen", "to run", kDefaultGroupId, QString("a"))));
    await(DatabaseService::addCard(makeCard("gehen", "to walk", kDefaultGroupId, QString("b"))));
    // Neither card has the group's name in its text. The same search finds both after the move,
    // which shows that the name is indexed with the card and that a move has to rewrite the index
    // rows.
    EXPECT_TRUE(search("verbs").isEmpty());

    resetCounts();
    now += 5000;
    // The result is 3 although only two of the ids have a row: it counts the ids handed in, not
    // the rows changed. The row count below shows that "nope" did not become a card.
    EXPECT_EQ(await(DatabaseService::moveCardsToGroupImpl({"a", "nope", "b"}, verbs, now)), 3);
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(callbacks, 1);
    for (const QString id : {"a", "b"}) {
        const auto card = await(DatabaseService::getCard(id));
        EXPECT_EQ(card->groupId(), verbs);
        EXPECT_EQ(card->group(), "Verbs");
        EXPECT_EQ(card->updatedAt(), now);
        EXPECT_FALSE(card->synced());
    }
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar("SELECT count(*) FROM cards").toLongLong(); }), 2);
    EXPECT_EQ(search("verbs").size(), 2);
    EXPECT_EQ(search("to", 10, verbs).size(), 2);
    EXPECT_TRUE(search("to", 10, kDefaultGroupId).isEmpty());

    resetCounts();
    // An empty list ends without raising the notifier or running the callback.
    await(DatabaseService::deleteCards({}));
    EXPECT_EQ(cardsRaised(), 0);
    EXPECT_EQ(callbacks, 0);
    await(DatabaseService::deleteCards({"a", "b", "nope"}));
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(await(DatabaseService::getAllCards()).isEmpty());
    EXPECT_TRUE(search("verbs").isEmpty());
    EXPECT_TRUE(await(DatabaseService::getCard("a"))->deletedAt().has_value());
}

TEST_F(CardStoreTest, AFailedWriteLeavesTableIndexAndCacheAsTheyWere) {
    await(DatabaseService::addCard(makeCard("apple", "x", kDefaultGroupId, QString("a"))));
    await(DatabaseService::addCard(makeCard("banana", "x", kDefaultGroupId, QString("b"))));
    const QString other = await(DatabaseService::getOrCreateGroup("Other"));
    // The second statement of each write fails.
    onDb([](SqliteDatabase& db) {
        // The WHEN clauses let the first card of each write through and refuse the second. The
        // insert of "c" and the move of "a" therefore succeed at first and have to be undone by
        // the rollback.
        db.exec("CREATE TRIGGER no_boom BEFORE INSERT ON cards WHEN NEW.front = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                "CREATE TRIGGER no_move BEFORE UPDATE OF group_id ON cards WHEN NEW.id = 'b' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    resetCounts();
    EXPECT_THROW(await(DatabaseService::addCardsBulk({makeCard("cherry", "x", kDefaultGroupId, QString("c")),
                                                      makeCard("boom", "x", kDefaultGroupId, QString("d"))})),
                 SqliteError);
    EXPECT_THROW(await(DatabaseService::moveCardsToGroupImpl({"a", "b"}, other, now)), SqliteError);
    EXPECT_EQ(cardsRaised(), 0);
    EXPECT_EQ(callbacks, 0);
    // The card "c" was accepted by the table before the write failed, so this shows that the cache
    // does not take on cards of a write that is rolled back.
    EXPECT_FALSE(await(DatabaseService::getCard("c")));
    EXPECT_EQ(await(DatabaseService::getCard("a"))->groupId(), kDefaultGroupId);
    EXPECT_TRUE(search("cherry").isEmpty());
    EXPECT_TRUE(search("other").isEmpty());
    EXPECT_EQ(onDb([](SqliteDatabase& db) {
                  return db.scalar("SELECT group_concat(id) FROM cards WHERE group_id = ?", {kDefaultGroupId}).toString();
              }),
              "a,b");

    // After the rollback the index is still right: rewriting a card leaves exactly one row.
    await(DatabaseService::addCard(makeCard("cherry", "x", kDefaultGroupId, QString("c"))));
    await(DatabaseService::addCard(makeCard("cherry pie", "x", kDefaultGroupId, QString("c"))));
    EXPECT_EQ(ftsRows("c"), 1);
    EXPECT_EQ(search("pie"), QStringList{"c"});
}

namespace {

// Cards "<prefix>0".. with ids of their own, and first the card "same" written by every write.
QList<FlashCard> runCards(const QString& prefix, int n) {
    QList<FlashCard> cards{CardStoreTest::makeCard(prefix + "same", "b", kDefaultGroupId, QString("same"))};
    for (int i = 0; i < n; ++i)
        cards.append(CardStoreTest::makeCard(prefix + QString::number(i), "b", kDefaultGroupId, prefix + QString::number(i)));
    return cards;
}

QHash<QString, qint64> storedChangeTimes(CardStoreTest& test) {
    return test.onDb([](SqliteDatabase& db) {
        QHash<QString, qint64> times;
        db.forEach("SELECT id, updated_at FROM cards", {},
                   [&](const SqliteStatement& row) { times.insert(row.text(0), row.value(1).toLongLong()); });
        return times;
    });
}

}  // namespace

// Writes queued behind one another while the worker is held: each is stored, cached and
// announced in order, and with the clock standing still each write's change times still come
// after the ones before it, also for a card every write rewrites.
TEST_F(CardStoreTest, BulkWriteRunStoresEveryWriteInOrder) {
    // The semaphore starts without permits, so acquire() blocks the database worker inside this
    // task until the test releases it. Writes started meanwhile can only queue, which makes their
    // order and the waiting of the caller visible.
    QSemaphore release;
    QCoro::Task<void> held = DatabaseService::run([&release](SqliteDatabase&) { release.acquire(); });
    resetCounts();
    QStringList stored;
    QList<qsizetype> cachedWhenStored;
    const QStringList prefixes{"w0 ", "w1 ", "w2 "};
    // The second argument, 3 * 601, equals the number of cards the three writes hand over: 600 of
    // their own and the shared one each.
    DatabaseService::BulkWriteRun run(nullptr, 3 * 601);
    qsizetype added = 0;
    // The coroutine reaches its captures through the lambda object, so addAll has to stay a named
    // local that outlives the task; calling a temporary lambda would leave the captures dangling
    // at the first suspension.
    auto addAll = [&]() -> QCoro::Task<void> {
        for (const QString& prefix : prefixes) {
            // The callback copies prefix because it runs later than this line, when the write has
            // been stored. It notes the cache size at that moment, which shows whether the cache
            // was already up to date when the callback ran.
            co_await run.add(runCards(prefix, 600), ConflictAlgorithm::replace, BulkDurability::later,
                             [&, prefix] {
                                 stored.append(prefix);
                                 cachedWhenStored.append(DatabaseService::cardsCache().size());
                             });
            ++added;
        }
    };
    QCoro::Task<void> adding = addAll();
    // The second write is queued behind the first, which the held worker has not stored: the
    // run holds the caller there rather than take on a third.
    EXPECT_FALSE(test_support::waitUntil([&] { return added > 1; }, 300));
    EXPECT_EQ(added, 1);
    EXPECT_TRUE(stored.isEmpty());
    // The worker has to be let go before adding is awaited: the run waits for the first write, and
    // that write waits for the worker, so the other way round the test would never end.
    release.release();
    await(std::move(held));
    await(std::move(adding));
    await(run.finish());
    await(DatabaseService::flushToDisk());
    EXPECT_EQ(stored, prefixes);
    // The first write caches 601 cards. Each later one adds 600, because "same" is already there,
    // which gives 1201 and 1801.
    EXPECT_EQ(cachedWhenStored, (QList<qsizetype>{601, 1201, 1801}));
    EXPECT_EQ(cardsRaised(), 3);

    const QHash<QString, qint64> times = storedChangeTimes(*this);
    EXPECT_EQ(times.size(), 1801);
    for (int w = 0; w < prefixes.size(); ++w) {
        // The ids of the later writes are new, yet their times are now + 1 and now + 2 and not
        // now. The time is moved on for a whole write and not just for cards that were cached
        // before.
        for (int i = 0; i < 600; ++i) ASSERT_EQ(times.value(prefixes.at(w) + QString::number(i)), now + w) << w << " " << i;
    }
    EXPECT_EQ(times.value("same"), now + 2);
    const auto same = await(DatabaseService::getCard("same"));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->front(), "w2 same");
    EXPECT_EQ(same->updatedAt(), now + 2);
    EXPECT_EQ(search("w2", 5000).size(), 601);
}

// The second of three queued writes fails: the first is kept whole, nothing after the failure
// is stored, cached or announced, and the run ends with that failure.
TEST_F(CardStoreTest, AFailedWriteOfARunStopsTheWritesBehindIt) {
    // The front "w1 7" belongs to the ninth card of the second write, behind "same" and "w1 0" to
    // "w1 6". Eight inserts, the rewriting of "same" among them, are thus accepted first and must
    // be rolled back, which the check for "w0 same" at the end relies on.
    onDb([](SqliteDatabase& db) {
        db.exec("CREATE TRIGGER no_boom BEFORE INSERT ON cards WHEN NEW.front = 'w1 7' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    QSemaphore release;
    QCoro::Task<void> held = DatabaseService::run([&release](SqliteDatabase&) { release.acquire(); });
    resetCounts();
    QStringList stored;
    DatabaseService::BulkWriteRun run;
    auto addAll = [&]() -> QCoro::Task<void> {
        for (const QString& prefix : {QString("w0 "), QString("w1 "), QString("w2 ")}) {
            co_await run.add(runCards(prefix, 600), ConflictAlgorithm::replace, BulkDurability::waitForDisk,
                             [&, prefix] { stored.append(prefix); });
        }
    };
    QCoro::Task<void> adding = addAll();
    release.release();
    await(std::move(held));
    // The caller learns of the failure at its next add, with the write it queued still awaited.
    EXPECT_THROW(await(std::move(adding)), SqliteError);
    EXPECT_THROW(await(run.finish()), SqliteError);
    // Once known, the failure ends the next call too.
    EXPECT_THROW(await(run.add(runCards("w3 ", 10), ConflictAlgorithm::replace, BulkDurability::waitForDisk)),
                 SqliteError);
    EXPECT_THROW(await(run.finish()), SqliteError);

    EXPECT_EQ(stored, QStringList{"w0 "});
    EXPECT_EQ(cardsRaised(), 1);
    // The keys of a QHash come in no fixed order, so both lists are sorted before they are
    // compared.
    QStringList ids = storedChangeTimes(*this).keys();
    ids.sort();
    QStringList expected{"same"};
    for (int i = 0; i < 600; ++i) expected.append("w0 " + QString::number(i));
    expected.sort();
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(DatabaseService::cardsCache().size(), 601);
    EXPECT_EQ(await(DatabaseService::getCard("same"))->front(), "w0 same");
    EXPECT_TRUE(search("w2").isEmpty());
}

// Leaves three logs with the times l1 = 150, l2 = 300 and l3 = 200, the first l1 having been
// replaced. Adding a log raises the notifier for logs but does not run the callback that card
// writes do.
TEST_F(CardStoreTest, ReviewLogsAndTheirFilters) {
    auto log = [](const char* id, const char* card, qint64 at) {
        return ReviewLog({.id = QString(id), .cardId = QString(card), .rating = 2, .reviewedAt = at,
                          .intervalBefore = 0, .intervalAfter = 1, .duration = 5, .isNewCard = false});
    };
    resetCounts();
    await(DatabaseService::addReviewLog(log("l1", "a", 100)));
    await(DatabaseService::addReviewLog(log("l2", "a", 300)));
    await(DatabaseService::addReviewLog(log("l3", "b", 200)));
    // The same id again replaces the log.
    await(DatabaseService::addReviewLog(log("l1", "a", 150)));
    EXPECT_EQ(DatabaseService::logsNotifier().value() > 0, true);
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(await(DatabaseService::getAllLogs()).size(), 3);

    auto idsOf = [](const QList<ReviewLog>& logs) {
        QStringList out;
        for (const ReviewLog& l : logs) out.append(l.id());
        return out;
    };
    struct Case {
        std::optional<QString> card;
        CardRecordFilter filter;
        QStringList expected;
    };
    // The results come newest first: l2 at 300, l3 at 200, l1 at 150. Both bounds include their
    // own value, so l3 appears for since = 200 and for until = 200. A limit of 0 means no logs at
    // all, which differs from leaving the limit unset, and a limit above the number of logs
    // returns them all.
    const Case cases[] = {
        {std::nullopt, {}, {"l2", "l3", "l1"}},
        {QString("a"), {}, {"l2", "l1"}},
        {std::nullopt, {.since = 200}, {"l2", "l3"}},
        {std::nullopt, {.until = 200}, {"l3", "l1"}},
        {std::nullopt, {.limit = 0}, {}},
        {std::nullopt, {.limit = 2}, {"l2", "l3"}},
        {std::nullopt, {.limit = 10}, {"l2", "l3", "l1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(idsOf(await(DatabaseService::getCardRecord(c.card, c.filter))), c.expected);

    reopen();
    EXPECT_EQ(idsOf(await(DatabaseService::getCardRecord(std::nullopt))), (QStringList{"l2", "l3", "l1"}));
}

// With no profile open, readers answer as if the store were empty, while a write raises
// StateError, so that a card is not lost silently.
TEST_F(CardStoreTest, ReadersBeforeAnyProfileIsOpen) {
    await(DatabaseService::close());
    EXPECT_TRUE(await(DatabaseService::getAllCards()).isEmpty());
    EXPECT_EQ(await(DatabaseService::getTotalCardsCount()), 0);
    EXPECT_TRUE(await(DatabaseService::fetchCardsByIds({"x"})).isEmpty());
    EXPECT_TRUE(search("x").isEmpty());
    EXPECT_THROW(await(DatabaseService::addCard(makeCard("x"))), StateError);
}

// A rating is stored whole: the card's new schedule and its log in one transaction.
TEST_F(CardStoreTest, RatingStoresCardAndLogTogetherOrNeither) {
    await(DatabaseService::addCard(makeCard("apple", "x", kDefaultGroupId, QString("a"))));
    const FlashCard before = *await(DatabaseService::getCard("a"));
    auto rating = [](const char* id, qint64 at) {
        return ReviewLog({.id = QString(id), .cardId = QString("a"), .rating = 2, .reviewedAt = at,
                          .intervalBefore = 0, .intervalAfter = 3, .duration = 4, .isNewCard = true});
    };
    // The next review lies 3 * 86'400'000 = 259'200'000 milliseconds ahead, three days, in step
    // with the intervalAfter of 3 in the log.
    const FlashCard rated = before.copyWith({.reps = 1, .stability = 3.2, .state = 2, .nextReview = now + 3 * 86'400'000});

    onDb([](SqliteDatabase& db) {
        // Only the log with the id "refused" is turned down, and nothing stops the change to the
        // card itself. A store that wrote the two in separate transactions could leave the card
        // with reps = 1 and no log.
        db.exec("CREATE TRIGGER no_log BEFORE INSERT ON cardsrecord WHEN NEW.id = 'refused' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    resetCounts();
    EXPECT_THROW(await(DatabaseService::storeReviewOutcome(rated, rating("refused", now))), SqliteError);
    // The old schedule stays, in the table and in the cache; no log is stored.
    EXPECT_EQ(cardsRaised(), 0);
    EXPECT_EQ(await(DatabaseService::getCard("a"))->reps(), 0);
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar("SELECT reps FROM cards WHERE id = 'a'").toLongLong(); }), 0);
    EXPECT_TRUE(await(DatabaseService::getAllLogs()).isEmpty());

    // The notifier is compared with its value just before the call, so the check does not depend
    // on how often it rose earlier.
    const qint64 logs0 = DatabaseService::logsNotifier().value();
    const FlashCard saved = await(DatabaseService::storeReviewOutcome(rated, rating("l1", now)));
    EXPECT_EQ(saved.reps(), 1);
    EXPECT_FALSE(saved.synced());
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(DatabaseService::logsNotifier().value(), logs0 + 1);
    reopen();
    EXPECT_EQ(await(DatabaseService::getCard("a"))->reps(), 1);
    EXPECT_DOUBLE_EQ(await(DatabaseService::getCard("a"))->stability(), 3.2);
    ASSERT_EQ(await(DatabaseService::getAllLogs()).size(), 1);
    EXPECT_EQ(await(DatabaseService::getAllLogs()).first().id(), "l1");
}

// One damaged row never keeps the profile from opening: it stays in its table as it is and
// is left out of the caches with one warning naming it.
TEST_F(CardStoreTest, DamagedRowsAreLeftOutAndEverythingElseOpens) {
    // Good rows stand before and after the damaged ones, so a loader that stopped at the first bad
    // row would miss "good2", and likewise "log2" below.
    for (const char* id : {"good1", "badreps", "badtime", "good2"}) {
        await(DatabaseService::addCard(makeCard(QString("front ") + id, "x", kDefaultGroupId, QString(id))));
    }
    for (const char* id : {"log1", "badlog", "log2"}) {
        await(DatabaseService::addReviewLog(ReviewLog({.id = QString(id), .cardId = QString("good1"), .rating = 2,
                                                       .reviewedAt = now, .intervalBefore = 0, .intervalAfter = 1,
                                                       .duration = 1, .isNewCard = false})));
    }
    onDb([](SqliteDatabase& db) {
        // SQLite keeps text that is not a number as text even in a numeric column, so reps and
        // rating now have the wrong type. The value 9e18 still fits a 64-bit integer, whose limit
        // is about 9.22e18, so that row is damaged by its size and not by its type.
        db.exec("UPDATE cards SET reps = 'x' WHERE id = 'badreps';"
                "UPDATE cards SET created_at = 9e18 WHERE id = 'badtime';"
                "UPDATE cardsrecord SET rating = 'x' WHERE id = 'badlog';");
    });
    // quote() writes a value as an SQL literal, so the text 'x' and a number look different.
    // Comparing this string before and after the reopening would reveal a row that was repaired,
    // converted or deleted.
    const auto rowText = [this] {
        return onDb([](SqliteDatabase& db) {
            return db.scalar("SELECT group_concat(quote(reps) || quote(created_at), ';') FROM cards "
                             "WHERE id IN ('badreps', 'badtime')").toString() +
                   db.scalar("SELECT quote(rating) FROM cardsrecord WHERE id = 'badlog'").toString();
        });
    };
    const QString rowsBefore = rowText();

    // qInstallMessageHandler takes a plain function pointer, so the lambda below cannot capture,
    // and the list has to be static to be reachable from it. It is cleared because a static would
    // keep its contents if the test ran again in the same process.
    static QStringList warnings;
    warnings.clear();
    const auto previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg) warnings.append(text);
    });
    reopen();

    QStringList ids;
    for (const FlashCard& card : await(DatabaseService::getAllCards())) ids.append(card.id());
    EXPECT_EQ(ids, (QStringList{"good1", "good2"}));
    QStringList logIds;
    for (const ReviewLog& log : await(DatabaseService::getAllLogs())) logIds.append(log.id());
    EXPECT_EQ(logIds, (QStringList{"log1", "log2"}));
    // Review logs are read when asked for, not at opening: the damaged one is warned about then.
    qInstallMessageHandler(previous);
    // An ASSERT, because the lines below index three entries and would read past the end of a
    // shorter list.
    ASSERT_EQ(warnings.size(), 3) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings[0].contains("badreps"));
    EXPECT_TRUE(warnings[1].contains("badtime"));
    EXPECT_TRUE(warnings[2].contains("badlog"));
    EXPECT_EQ(rowText(), rowsBefore);
    // The readers that go to the table skip them as well.
    EXPECT_TRUE(await(DatabaseService::fetchCardsByIds({"badreps", "good2"})).size() == 1);
}

// Whatever the user types or pastes, a search answers; it never raises.
TEST_F(CardStoreTest, SearchNeverRaises) {
    await(DatabaseService::addCard(makeCard("alpha beta", "x", kDefaultGroupId, QString("a"))));
    QString lone;
    // A high surrogate without a low one after it, and a low one without a high one before it; the
    // "x" between them keeps the two from forming a valid pair. The string is therefore not valid
    // UTF-16.
    lone.append(QChar(0xD800));
    lone.append(QStringLiteral("x"));
    lone.append(QChar(0xDC00));
    // QString(QChar(0)) holds one character, the NUL, and is not empty. The rest of the list mixes
    // quotes left open, words and signs of the full-text query syntax, a word of a million
    // letters, and a NUL behind Chinese characters.
    QStringList queries = {QString(QChar(0)),
                           QStringLiteral("al") + QChar(0) + QStringLiteral("pha"),
                           lone,
                           QStringLiteral("\"unterminated"),
                           QStringLiteral("alpha AND OR NOT NEAR(beta) *"),
                           QStringLiteral("col:alpha ^beta {front_text}: \"\" - + ( ) ' ;"),
                           QString(1'000'000, QLatin1Char('a')),
                           QStringLiteral("漢字") + QChar(0)};
    // The fixed seed gives the same fifty strings on each run, so a failure can be repeated.
    QRandomGenerator random(17);
    for (int i = 0; i < 50; ++i) {
        QString noise;
        // bounded(0x10000) yields 0 to 0xFFFF, so the noise can contain NULs, control characters
        // and unpaired surrogates.
        for (int j = 0; j < 40; ++j) noise.append(QChar(static_cast<char16_t>(random.bounded(0x10000))));
        queries.append(noise);
    }
    // The NUL is dropped and does not split the word, so this searches for "alpha". It stands
    // before the loop because the loop leaves the full-text index switched off.
    EXPECT_EQ(search(QStringLiteral("al") + QChar(0) + QStringLiteral("pha")), QStringList{"a"});
    for (const QString& query : queries) {
        for (bool fts : {true, false}) {
            DatabaseService::setFtsAvailableForTesting(fts);
            // Only the first 40 characters go into the message, since one of the queries is a
            // million letters long.
            EXPECT_NO_THROW(search(query)) << query.left(40).toStdString();
        }
        // Runs after the inner loop, whose last pass switched the full-text index off, so
        // searchCards is tried in that state.
        EXPECT_NO_THROW(await(DatabaseService::searchCards(query, {}, 10)));
    }
}
