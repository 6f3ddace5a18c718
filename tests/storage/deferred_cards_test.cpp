#include <gtest/gtest.h>

#include <QFile>
#include <QTest>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <utility>

#include "services/profile_seed.h"
#include "storage/app_path_provider.h"
#include "storage/database_detail.h"
#include "storage/database_service.h"
#include "storage/database_worker.h"
#include "storage/deferred_cards.h"
#include "support/async.h"

using test_support::await;

namespace {

const QString kGuest = QStringLiteral("00000000");

// Start-up's open: the guest profile without its cards, read afterwards beside the worker.
class DeferredCardsTest : public seed::Profile {
protected:
    void TearDown() override {
        database_detail::setCardRowsPerReadPartForTesting(0);
        seed::Profile::TearDown();
    }

    void reopenWithoutCards() {
        await(DatabaseService::close());
        await(DeferredCards::openWithoutCards(kGuest));
        ASSERT_TRUE(DeferredCards::pending());
        ASSERT_TRUE(DatabaseService::cardsCache().isEmpty());
    }

    // Every cached card as a map, with its group's name, in cache order.
    static QList<QVariantMap> cached() {
        QList<QVariantMap> out;
        for (const FlashCard& card : DatabaseService::cardsCache()) {
            QVariantMap map = card.toJson();
            map.insert(QStringLiteral("group"), card.group());
            out.append(map);
        }
        return out;
    }

    QString databasePath() {
        return await(AppPathProvider::instance().getProfileDirectory(kGuest)) + QStringLiteral("/quibbet.db");
    }

    // Cards of two groups, some deleted (kept only while their deletion is not uploaded), with
    // gaps and a row written again, so that rowid order differs from id order.
    void seedCards() {
        const QString named = addGroup(QStringLiteral("Named"));
        QList<seed::Card> cards;
        for (int i = 0; i < 60; ++i) {
            seed::Card card{.id = QStringLiteral("card-%1").arg((i * 37) % 60, 2, 10, QLatin1Char('0')),
                            .state = i % 3,
                            .reps = i % 4,
                            .nextReview = 1000 * i,
                            .createdAt = i};
            if (i % 5 == 0) card.groupId = named;
            if (i % 7 == 3) card.deletedAt = 500;
            card.synced = i % 2 == 0;
            cards.append(card);
        }
        addCards(cards);
        onDb([](SqliteDatabase& db) {
            db.execute(QStringLiteral("DELETE FROM cards WHERE id IN ('card-11', 'card-48', 'card-22')"));
            db.execute(QStringLiteral("INSERT OR REPLACE INTO cards (id, front, back, group_id, next_review, created_at, "
                                      "updated_at, synced) VALUES ('card-05', 'again', 'b', ?, 5, 5, 5, 1)"),
                       {kDefaultGroupId});
        });
    }
};

}  // namespace

// The cards read after the first frame, on one connection or split into ranges read side by
// side, are the cards, values and order that a read on the worker gives.
TEST_F(DeferredCardsTest, TheStartUpReadGivesTheCardsAndOrderOfAReadOnTheWorker) {
    seedCards();
    reload();
    const QList<QVariantMap> expected = cached();
    ASSERT_GT(expected.size(), 40);

    const struct {
        const char* name;
        qsizetype rowsPerPart;
    } cases[] = {
        {"a small profile, on the worker", 0},
        {"one connection beside the worker", 40},
        {"two ranges", 20},
        {"four ranges, the most", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        database_detail::setCardRowsPerReadPartForTesting(c.rowsPerPart);
        reopenWithoutCards();
        await(DeferredCards::load());
        EXPECT_FALSE(DeferredCards::pending());
        EXPECT_EQ(cached(), expected);
        // Each live card is found by its id.
        QStringList ids;
        for (const FlashCard& card : DatabaseService::cardsCache()) {
            if (!card.deletedAt()) ids.append(card.id());
        }
        ASSERT_GT(ids.size(), 30);
        QStringList found;
        for (const FlashCard& card : DatabaseService::getCachedCards(ids)) found.append(card.id());
        EXPECT_EQ(found, ids);
    }
}

// A group order that no longer matches the groups is stored again, but the cards read at
// start-up do not wait for that write behind whatever the worker was handed meanwhile (the
// dashboard's queries): they come in while the worker is busy, the order is stored after.
TEST_F(DeferredCardsTest, TheStartUpReadDoesNotWaitForTheGroupOrderWrite) {
    seedCards();
    reload();
    const qsizetype expected = DatabaseService::cardsCache().size();
    onDb([](SqliteDatabase& db) {
        db.exec(QStringLiteral("DELETE FROM settings WHERE key = 'group_order'"));
    });
    database_detail::setCardRowsPerReadPartForTesting(20);
    reopenWithoutCards();

    auto loading = DeferredCards::load();
    std::atomic<bool> release{false};
    DatabaseWorker::instance().post([&release] {
        while (!release.load()) QThread::msleep(2);
    });
    const bool readWhileBusy = QTest::qWaitFor([] { return !DatabaseService::cardsCache().isEmpty(); }, 5000);
    release.store(true);
    await(std::move(loading));
    EXPECT_TRUE(readWhileBusy);
    EXPECT_EQ(DatabaseService::cardsCache().size(), expected);
    const QVariant stored = onDb([](SqliteDatabase& db) {
        return db.scalar(QStringLiteral("SELECT value FROM settings WHERE key = 'group_order'"));
    });
    EXPECT_TRUE(stored.toString().contains(QStringLiteral("Named"))) << stored.toString().toStdString();
}

// What counts the cached cards, asked for before start-up has read them, waits for them
// rather than counting an empty cache.
TEST_F(DeferredCardsTest, CountsOfTheCachedCardsWaitForTheStartUpRead) {
    setNow(seed::localMs(2024, 5, 15, 14, 30));
    const qint64 now = seed::localMs(2024, 5, 15, 14, 30);
    addCards({{.id = "new-due", .nextReview = now - 1000},
              {.id = "new-later", .nextReview = now + 86'400'000 * 3LL},
              {.id = "review-due", .state = 2, .reps = 3, .nextReview = now - 5000},
              {.id = "review-soon", .state = 2, .reps = 1, .nextReview = now + 86'400'000},
              {.id = "relearned", .state = 0, .reps = 2, .nextReview = now - 100}});
    addLogs({{.cardId = "review-due", .reviewedAt = now - 3'600'000, .isNewCard = true}});
    reload();
    const QVariantMap plan = await(DatabaseService::getFuturePlan());
    const GroupPlanSnapshot due = await(DatabaseService::getGroupPlanSnapshot());
    const QVariantMap words = await(DatabaseService::getDailyWordStats());
    ASSERT_NE(due.totals, GroupPlanCounts());

    database_detail::setCardRowsPerReadPartForTesting(2);
    reopenWithoutCards();
    auto planWhileUnread = DatabaseService::getFuturePlan();
    auto dueWhileUnread = DatabaseService::getGroupPlanSnapshot();
    auto wordsWhileUnread = DatabaseService::getDailyWordStats();
    await(DeferredCards::load());
    EXPECT_EQ(await(std::move(planWhileUnread)), plan);
    const GroupPlanSnapshot dueRead = await(std::move(dueWhileUnread));
    EXPECT_EQ(dueRead.totals, due.totals);
    EXPECT_EQ(dueRead.byGroup, due.byGroup);
    EXPECT_EQ(await(std::move(wordsWhileUnread)), words);
}

// A close while the cards are read (the window closed during start-up) ends the read: the
// cache stays empty, the file is closed cleanly, and the next open reads every card.
TEST_F(DeferredCardsTest, ACloseDuringTheStartUpReadEndsIt) {
    seedCards();
    reload();
    const qsizetype count = DatabaseService::cardsCache().size();
    database_detail::setCardRowsPerReadPartForTesting(5);
    for (const bool closedAtOnce : {true, false}) {
        SCOPED_TRACE(closedAtOnce ? "closed at once" : "closed once the read began");
        reopenWithoutCards();
        auto loading = DeferredCards::load();
        if (!closedAtOnce) await(DatabaseService::run([](SqliteDatabase&) {}));
        await(DatabaseService::close());
        await(std::move(loading));
        EXPECT_TRUE(DatabaseService::cardsCache().isEmpty());
        EXPECT_FALSE(QFile::exists(databasePath() + QStringLiteral("-wal")));
        await(DatabaseService::init(kGuest));
        EXPECT_EQ(DatabaseService::cardsCache().size(), count);
    }
}
