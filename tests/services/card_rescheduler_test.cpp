#include <gtest/gtest.h>

#include "card_store_fixture.h"
#include "models/app_settings.h"
#include "models/fsrs_scheduler.h"
#include "services/card_rescheduler.h"

namespace {

using test_support::await;

constexpr qint64 kDay = 86'400'000;

// The scheduling fields of a seeded card.
struct Schedule {
    qint64 reps = 0;
    double stability = 0;
    double difficulty = 2.5;
    qint64 elapsedDays = 0;
    qint64 scheduledDays = 0;
    qint64 lapses = 0;
    std::optional<qint64> nextReview{};
    std::optional<qint64> lastReview{};
};

class CardReschedulerTest : public CardStoreTest {
public:
    void SetUp() override {
        CardStoreTest::SetUp();
        AppSettings::instance().resetForTesting();
        // The middle of the fuzz range: no change, so results can be predicted.
        AppSettings::setRandomSourceForTesting([] { return 0.5; });
    }
    void TearDown() override {
        AppSettings::setRandomSourceForTesting({});
        AppSettings::instance().resetForTesting();
        CardStoreTest::TearDown();
    }

    // Stored as synced, the way a card looks after a sync.
    void seed(const QList<FlashCard>& cards) {
        await(DatabaseService::addCardsBulk(cards));
        QStringList ids;
        for (const FlashCard& card : cards) ids.append(card.id());
        await(DatabaseService::markCardsAsSynced(ids));
    }

    static FlashCard card(const QString& id, qint64 state, const Schedule& s = {}) {
        return FlashCard({.id = id,
                          .front = QStringLiteral("front ") + id,
                          .back = QStringLiteral("back"),
                          .groupId = kDefaultGroupId,
                          .reps = s.reps,
                          .stability = s.stability,
                          .difficulty = s.difficulty,
                          .elapsedDays = s.elapsedDays,
                          .scheduledDays = s.scheduledDays,
                          .lapses = s.lapses,
                          .state = state,
                          .nextReview = s.nextReview,
                          .lastReview = s.lastReview});
    }

    // What the table holds, keyed by card id.
    QHash<QString, QVariantMap> rows() {
        return onDb([](SqliteDatabase& db) {
            QHash<QString, QVariantMap> out;
            SqliteStatement select(db, QStringLiteral("SELECT * FROM cards"));
            while (select.step()) out.insert(select.text(0), select.row());
            return out;
        });
    }
    static QVariantMap cached(const QString& id) {
        for (const FlashCard& c : DatabaseService::cardsCache())
            if (c.id() == id) return c.toLocalMap();
        return {};
    }
};

TEST_F(CardReschedulerTest, ReviewAndRelearningCardsGetAGoodReviewNowInOneWrite) {
    const qint64 reviewed = now - 10 * kDay;
    seed({
        card("new", 0),
        card("learning", 1, {.reps = 1, .stability = 2, .difficulty = 5}),
        card("review", 2, {.reps = 4, .stability = 10, .difficulty = 5,
                           .elapsedDays = 3, .scheduledDays = 10, .lapses = 1, .nextReview = now, .lastReview = reviewed}),
        card("relearning", 3, {.reps = 7, .stability = 3, .difficulty = 6,
                               .elapsedDays = 9, .scheduledDays = 10, .lapses = 2, .nextReview = now - kDay,
                               .lastReview = reviewed}),
        card("deleted", 2, {.reps = 2, .stability = 10, .difficulty = 5,
                            .lastReview = reviewed}),
    });
    await(DatabaseService::deleteCard("deleted"));
    const auto before = rows();
    const FlashCard relearning = *await(DatabaseService::getCard("relearning"));
    const FlashCard review = *await(DatabaseService::getCard("review"));

    now += 3 * 3600'000;  // later the same day
    resetCounts();
    EXPECT_EQ(await(CardRescheduler::rescheduleAll()), 2);
    EXPECT_EQ(cardsRaised(), 1);
    EXPECT_EQ(callbacks, 1);

    const auto after = rows();
    for (const char* untouched : {"new", "learning", "deleted"}) EXPECT_EQ(after[untouched], before[untouched]) << untouched;

    const FSRSScheduler scheduler = FSRSScheduler::fromSettings();
    for (const FlashCard& old : {review, relearning}) {
        SCOPED_TRACE(old.id().toStdString());
        const Card good = scheduler.processWithSettings(CardRescheduler::schedulerCard(old), Rating::good);
        QVariantMap expected = before[old.id()];
        expected["stability"] = good.stability;
        expected["difficulty"] = good.difficulty;
        expected["scheduled_days"] = qint64(good.scheduledDays);
        expected["next_review"] = good.due;
        expected["updated_at"] = now;
        expected["synced"] = qint64(0);
        EXPECT_EQ(after[old.id()], expected);
        EXPECT_EQ(good.due % kDay, 0);  // a UTC midnight
        EXPECT_EQ(cached(old.id()), FlashCard::fromMap(after[old.id()]).toLocalMap());
    }
    // The review card was 10 days from a stability of 10: Good gives 32.0267... and 32 days.
    EXPECT_NEAR(after["review"]["stability"].toDouble(), 32.0267, 1e-4);
    EXPECT_EQ(after["review"]["scheduled_days"], 32);
    // Relearning keeps its state, counters and last review; Good moves only the schedule here.
    EXPECT_EQ(after["relearning"]["state"], 3);
    EXPECT_EQ(after["relearning"]["lapses"], 2);
    EXPECT_EQ(after["relearning"]["reps"], 7);
    EXPECT_EQ(after["relearning"]["elapsed_days"], 9);
    EXPECT_EQ(after["relearning"]["last_review"], reviewed);
    EXPECT_EQ(ftsRows("review"), 1);
}

TEST_F(CardReschedulerTest, NothingToRescheduleWritesAndTellsNothing) {
    seed({card("a", 0), card("b", 1, {.reps = 1, .stability = 1})});
    const auto before = rows();
    resetCounts();
    EXPECT_EQ(await(CardRescheduler::rescheduleAll()), 0);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(cardsRaised(), 0);
    EXPECT_EQ(callbacks, 0);
}

TEST_F(CardReschedulerTest, SchedulesOfGoneCardsAreSkippedAndAFailedWriteChangesNothing) {
    seed({card("a", 2, {.reps = 1, .stability = 5}),
          card("b", 2, {.reps = 1, .stability = 5})});
    await(DatabaseService::deleteCard("b"));
    resetCounts();
    EXPECT_EQ(await(DatabaseService::updateCardSchedules({{"a", 7, 4, 7, 7 * kDay}, {"b", 7, 4, 7, 7 * kDay},
                                                         {"missing", 7, 4, 7, 7 * kDay}})),
              1);
    EXPECT_EQ(rows()["a"]["stability"], 7.0);
    EXPECT_EQ(rows()["b"]["stability"], 5.0);
    EXPECT_EQ(callbacks, 1);

    // The second update fails: the first one is rolled back with it.
    seed({card("c", 3, {.reps = 1, .stability = 5})});
    onDb([](SqliteDatabase& db) {
        db.execute("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON cards WHEN OLD.id = 'c' "
                   "BEGIN SELECT RAISE(ABORT, 'cards are read-only'); END");
    });
    const auto before = rows();
    const QVariantMap cachedA = cached("a");
    resetCounts();
    try {
        await(DatabaseService::updateCardSchedules({{"a", 9, 4, 9, 9 * kDay}, {"c", 9, 4, 9, 9 * kDay}}));
        ADD_FAILURE() << "the write did not fail";
    } catch (const std::exception& e) {
        EXPECT_NE(errorText(e).indexOf("cards are read-only"), -1) << e.what();
    }
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(cached("a"), cachedA);
    EXPECT_EQ(cardsRaised(), 0);
    EXPECT_EQ(callbacks, 0);
}

// A batch covering the whole table takes the rebuilding path: the indexes come back exactly
// as they were, and a failure at the last row leaves rows and indexes untouched. Either way
// the log's automatic checkpoint is back on.
TEST_F(CardReschedulerTest, ALargeBatchKeepsEveryIndexAndRollsBackWhole) {
    constexpr int kCount = 5000;
    QList<FlashCard> cards;
    QList<CardSchedule> schedules;
    for (int i = 0; i < kCount; ++i) {
        const QString id = QStringLiteral("card%1").arg(i, 4, 10, QLatin1Char('0'));
        cards.append(card(id, 2, {.reps = 1, .stability = 5}));
        schedules.append({id, 8.0 + i, 4, 8 + i, (8 + i) * kDay});
    }
    seed(cards);
    const auto indexes = [this] {
        return onDb([](SqliteDatabase& db) {
            QStringList out;
            db.forEach(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'cards' "
                                      "ORDER BY name"),
                       {}, [&out](const SqliteStatement& row) { out.append(row.text(0) + QLatin1Char(' ') + row.text(1)); });
            return out;
        });
    };
    const QStringList before = indexes();
    ASSERT_TRUE(before.join(QLatin1Char('\n')).contains(QStringLiteral("next_review")));

    onDb([](SqliteDatabase& db) {
        db.execute("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON cards WHEN OLD.id = 'card4999' "
                   "BEGIN SELECT RAISE(ABORT, 'cards are read-only'); END");
    });
    const auto rowsBefore = rows();
    const auto autoCheckpoint = [this] {
        return onDb([](SqliteDatabase& db) { return db.scalar(QStringLiteral("PRAGMA wal_autocheckpoint")).toLongLong(); });
    };
    const qint64 checkpointEvery = autoCheckpoint();
    // The functions the write reads the schedules through are gone with it, either way.
    const auto functionsLeft = [this] {
        return onDb([](SqliteDatabase& db) {
            int left = 0;
            for (const char* sql :
                 {"SELECT reschedule_row('card0000', NULL)", "SELECT reschedule_value('card0000', 0)"}) {
                try {
                    db.scalar(QString::fromLatin1(sql));
                    ++left;
                } catch (const SqliteError&) {
                }
            }
            return left;
        });
    };
    EXPECT_ANY_THROW(await(DatabaseService::updateCardSchedules(schedules)));
    EXPECT_EQ(rows(), rowsBefore);
    EXPECT_EQ(indexes(), before);
    EXPECT_EQ(autoCheckpoint(), checkpointEvery);
    EXPECT_EQ(functionsLeft(), 0);

    onDb([](SqliteDatabase& db) { db.execute("DROP TRIGGER temp.refuse"); });
    EXPECT_EQ(await(DatabaseService::updateCardSchedules(schedules)), kCount);
    EXPECT_EQ(indexes(), before);
    EXPECT_EQ(autoCheckpoint(), checkpointEvery);
    EXPECT_EQ(functionsLeft(), 0);
    const auto after = rows();
    EXPECT_EQ(after["card0000"]["stability"], 8.0);
    EXPECT_EQ(after["card4999"]["next_review"], qint64(5007) * kDay);
    // The rebuilt index answers as the rows say.
    EXPECT_EQ(onDb([](SqliteDatabase& db) {
                  return db.scalar(QStringLiteral("SELECT id FROM cards INDEXED BY idx_cards_next_review "
                                                  "WHERE next_review = ?"), {qint64(4008) * kDay}).toString();
              }),
              QStringLiteral("card4000"));
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar(QStringLiteral("PRAGMA integrity_check")).toString(); }),
              QStringLiteral("ok"));
}

// A large batch is written in table order, whatever order it comes in: each row still gets
// the schedule its id names, gone and deleted cards get none, and an id named twice ends with
// its last schedule, both counted, as a small batch does it.
TEST_F(CardReschedulerTest, ALargeBatchInAnyOrderGivesEachCardItsOwnSchedule) {
    constexpr int kCount = 5000;
    QList<FlashCard> cards;
    for (int i = 0; i < kCount; ++i) {
        // Random ids: the table's order is not the id index's.
        cards.append(card(FlashCard::generateId(), 2 + i % 2, {.reps = 3, .stability = 5, .lastReview = now - 4 * kDay}));
    }
    seed(cards);
    const QString deleted = cards.at(17).id();
    await(DatabaseService::deleteCard(deleted));
    // One card's row edited just now (behind the cache's back): its new update time is one
    // past its old one.
    const QString edited = cards.at(42).id();
    onDb([id = cards.at(42).id(), t = now + 5000](SqliteDatabase& db) {
        db.execute(QStringLiteral("UPDATE cards SET updated_at = ? WHERE id = ?"), {t, id});
    });
    const auto before = rows();

    // The cards' own order reversed, with an unknown id in the middle.
    QList<CardSchedule> schedules;
    QHash<QString, CardSchedule> scheduleOf;
    for (int i = kCount - 1; i >= 0; --i) {
        const CardSchedule s{cards.at(i).id(), 8.0 + i, 1.0 + i % 9, 8 + i, now + (8 + i) * kDay};
        schedules.append(s);
        scheduleOf.insert(s.id, s);
        if (i == kCount / 2) schedules.append({QStringLiteral("gone"), 1, 1, 1, now});
    }
    EXPECT_EQ(await(DatabaseService::updateCardSchedules(schedules)), kCount - 1);

    const auto after = rows();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after[deleted], before[deleted]);
    for (const FlashCard& c : std::as_const(cards)) {
        if (c.id() == deleted) continue;
        const CardSchedule& s = scheduleOf[c.id()];
        QVariantMap expected = before[c.id()];
        expected["stability"] = s.stability;
        expected["difficulty"] = s.difficulty;
        expected["scheduled_days"] = qint64(s.scheduledDays);
        expected["next_review"] = s.nextReview;
        expected["updated_at"] = std::max(now, expected["updated_at"].toLongLong() + 1);
        expected["synced"] = qint64(0);
        ASSERT_EQ(after[c.id()], expected) << c.id().toStdString();
    }
    EXPECT_EQ(after[edited]["updated_at"], now + 5001);
    QHash<QString, QVariantMap> cache;
    for (const FlashCard& c : DatabaseService::cardsCache()) cache.insert(c.id(), c.toLocalMap());
    for (const FlashCard& c : std::as_const(cards)) {
        if (c.id() == edited) continue;
        ASSERT_EQ(cache[c.id()], FlashCard::fromMap(after[c.id()]).toLocalMap()) << c.id().toStdString();
    }

    // The same id twice.
    const QString twice = cards.at(3).id();
    schedules.append({twice, 99, 9, 99, now + 99 * kDay});
    EXPECT_EQ(await(DatabaseService::updateCardSchedules(schedules)), kCount);
    EXPECT_EQ(rows()[twice]["stability"], 99.0);
    EXPECT_EQ(cache.size(), DatabaseService::cardsCache().size());
    EXPECT_EQ(cached(twice)["stability"], 99.0);
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar(QStringLiteral("PRAGMA integrity_check")).toString(); }),
              QStringLiteral("ok"));
}

TEST_F(CardReschedulerTest, ALargeBatchMatchesEachIdByItsBytes) {
    // Ids whose byte order is not their order as text of other kinds: one a prefix of
    // another, cases, digits before letters, ids longer than 32 bytes or alike in their first
    // 8 bytes and more; then accented and CJK letters (several UTF-8 bytes, one UTF-16 unit)
    // and characters beyond the BMP (a surrogate pair in UTF-16 sorts below U+E000..U+FFFF,
    // in UTF-8 above). A batch of ASCII ids is compared as held, any other as UTF-8.
    const QStringList ascii = {QStringLiteral("a"), QStringLiteral("ab"), QStringLiteral("A"), QStringLiteral("a0"),
                               QStringLiteral("z"), QStringLiteral("0123456789abcdef0123456789abcdef0123456789"),
                               QStringLiteral("0123456789abcdef0123456789abcdef012345678"),
                               QStringLiteral("shared-prefix"), QStringLiteral("shared-prefiy")};
    const QStringList other = {QStringLiteral("é"), QStringLiteral("日本"), QStringLiteral("\U0001F600"),
                               QStringLiteral("\uFF21"), QStringLiteral("éééé"), QStringLiteral("éééé日")};
    const qint64 secureDelete = onDb([](SqliteDatabase& db) { return db.scalar(QStringLiteral("PRAGMA secure_delete")).toLongLong(); });
    const qint64 cacheSize = onDb([](SqliteDatabase& db) { return db.scalar(QStringLiteral("PRAGMA cache_size")).toLongLong(); });

    QSet<QString> seeded;
    for (const auto& [stems, separator] : {std::pair{ascii, QLatin1Char('-')}, std::pair{ascii + other, QLatin1Char('~')}}) {
        SCOPED_TRACE(separator.toLatin1());
        QList<FlashCard> cards;
        for (int i = 0; cards.size() < 7000; ++i) {
            cards.append(card(stems.at(i % stems.size()) + separator + QString::number(i / stems.size()), 2,
                              {.reps = 3, .stability = 5, .lastReview = now - 4 * kDay}));
        }
        for (const QString& stem : stems) {
            if (!seeded.contains(stem)) cards.append(card(stem, 2, {.reps = 3, .stability = 5, .lastReview = now - 4 * kDay}));
        }
        for (const FlashCard& c : std::as_const(cards)) seeded.insert(c.id());
        seed(cards);

        // Every fifth card is left out, and ids no card has are named beside their neighbours.
        QList<CardSchedule> schedules;
        QStringList unnamed;
        for (qsizetype i = 0; i < cards.size(); ++i) {
            const QString& id = cards.at(i).id();
            if (i % 5 == 0) {
                unnamed.append(id);
                schedules.append({id + QLatin1Char('!'), 1, 1, 1, now});
                continue;
            }
            schedules.append({id, 10.0 + double(i), 2.0, 10 + int(i % 50), now + (10 + i % 50) * kDay});
        }
        EXPECT_EQ(await(DatabaseService::updateCardSchedules(schedules)), cards.size() - unnamed.size());

        const auto after = rows();
        for (const CardSchedule& s : std::as_const(schedules)) {
            if (s.id.endsWith(QLatin1Char('!'))) continue;
            ASSERT_EQ(after[s.id]["stability"], s.stability) << s.id.toStdString();
            ASSERT_EQ(after[s.id]["next_review"], s.nextReview) << s.id.toStdString();
            ASSERT_EQ(cached(s.id)["stability"], s.stability) << s.id.toStdString();
        }
        for (const QString& id : std::as_const(unnamed)) {
            ASSERT_EQ(after[id]["stability"], 5.0) << id.toStdString();
            ASSERT_EQ(cached(id)["stability"], 5.0) << id.toStdString();
        }
    }
    // The connection's own settings are back.
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar(QStringLiteral("PRAGMA secure_delete")).toLongLong(); }),
              secureDelete);
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar(QStringLiteral("PRAGMA cache_size")).toLongLong(); }),
              cacheSize);
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar(QStringLiteral("PRAGMA integrity_check")).toString(); }),
              QStringLiteral("ok"));
}

}  // namespace
