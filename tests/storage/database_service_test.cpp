/*
 * Checks DatabaseService against real SQLite files in a temporary home: schema creation and
 * upgrades, opening, closing and switching profiles, settings, and the index work that goes on
 * after an open. The service is reached through static calls, so its open profile is shared state;
 * a test calls init itself and the fixture closes it. Upgrade tests write an old file through
 * their own SqliteDatabase while the profile is closed, let init bring it up to date, then read
 * facts back through the service.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "models/flash_card.h"
#include "models/notification_item.h"
#include "models/review_log.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/fts_backfill.h"
#include "support/async.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

using test_support::await;

namespace {

// A temporary HOME with the database closed again at the end.
class DatabaseTest : public ::testing::Test {
protected:
    // gtest calls TearDown before it destroys the fixture's members, so the connection is closed
    // while the temporary directory still exists. Without the close, the profile opened here would
    // still be open when the next test starts.
    void TearDown() override { await(DatabaseService::close()); }

    QString profileDb(const QString& uid) {
        return await(AppPathProvider::instance().getProfileDirectory(uid)) + QStringLiteral("/quibbet.db");
    }

    template <typename F>
    auto onDb(F job) {
        return await(DatabaseService::run(std::move(job)));
    }

    TempHome home;
};

// In LIKE the underscore stands for exactly one character, so 'cards_fts_%' needs something after
// cards_fts: the full-text engine's own side tables such as cards_fts_data drop out while
// cards_fts itself stays. Sorting by name lets the caller compare with a fixed list.
QStringList tables(SqliteDatabase& db) {
    QStringList names;
    for (const auto& row : db.query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                    "'cards_fts_%' ORDER BY name"))
        names.append(row.value("name").toString());
    return names;
}

}  // namespace

TEST_F(DatabaseTest, FreshProfileHasTheWholeSchema) {
    await(DatabaseService::init("00000000"));
    EXPECT_EQ(DatabaseService::currentUid(), QString("00000000"));
    EXPECT_TRUE(DatabaseService::ftsAvailable());
    // The checks below pick the facts by position, so they must follow the order of this list. The
    // pattern 'idx_%' leaves out the sqlite_autoindex entries SQLite makes itself for text primary
    // keys.
    const auto facts = onDb([](SqliteDatabase& db) {
        return QVariantList{QVariant(tables(db)), db.scalar("PRAGMA user_version"), db.scalar("PRAGMA journal_mode"),
                            db.scalar("SELECT name FROM groups WHERE id = '00000000000000000000000000000000'"),
                            db.scalar("SELECT count(*) FROM users WHERE id = '00000000'"),
                            db.scalar("SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'")};
    });
    EXPECT_EQ(facts[0].toStringList(),
              (QStringList{"cards", "cards_fts", "cardsrecord", "groups", "notifications", "settings", "users"}));
    EXPECT_EQ(facts[1].toLongLong(), 22);
    EXPECT_EQ(facts[2].toString(), "wal");
    EXPECT_EQ(facts[3].toString(), "Default");
    EXPECT_EQ(facts[4].toLongLong(), 1);
    // The schema's own indexes and the three covering indexes of the statistics.
    EXPECT_EQ(facts[5].toLongLong(), 8 + 6 + 3 + 1 + 3);
    EXPECT_TRUE(DatabaseService::groupCacheLoaded());
    EXPECT_EQ(DatabaseService::groupOrder(), QStringList{"Default"});
    EXPECT_EQ(DatabaseService::groupNameToUuid().value("Default"), kDefaultGroupId);
}

TEST_F(DatabaseTest, ClosedDatabaseRefusesWithTheExactMessage) {
    // ADD_FAILURE records a missing exception without leaving the lambda. An exception of another
    // type is not caught here and fails the test in gtest, and so does any change to the message
    // text.
    auto expectRefused = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const QuibbetError& e) {
            EXPECT_EQ(e.message(), "Database not initialized. Call DatabaseService.init() first.");
        }
    };
    expectRefused([] { await(DatabaseService::run([](SqliteDatabase& db) { db.exec("SELECT 1"); })); });
    await(DatabaseService::init("00000000"));
    await(DatabaseService::close());
    expectRefused([] { await(DatabaseService::run([](SqliteDatabase& db) { db.exec("SELECT 1"); })); });
    EXPECT_FALSE(DatabaseService::currentUid().has_value());
    EXPECT_TRUE(DatabaseService::cardsCache().isEmpty());
    // Reopening the same profile works.
    await(DatabaseService::init("00000000"));
    EXPECT_TRUE(DatabaseService::isOpen());
}

TEST_F(DatabaseTest, InitTwiceOpensOnceAndASwitchRefusesLateJobs) {
    await(DatabaseService::init("00000000"));
    // The number marks which opening of a profile a caller means. A second init for the open uid
    // must leave it alone, and a switch to another uid must change it.
    const quint64 generation = DatabaseService::generation();
    await(DatabaseService::init("00000000"));
    EXPECT_EQ(DatabaseService::generation(), generation);

    await(DatabaseService::init("42"));
    EXPECT_NE(DatabaseService::generation(), generation);
    EXPECT_EQ(DatabaseService::currentUid(), QString("42"));
    // A job of the first profile never reaches the second one's database.
    EXPECT_THROW(await(DatabaseService::runIn(generation, [](SqliteDatabase& db) {
                     db.execute("INSERT INTO settings (key, value) VALUES ('late', 'x')");
                 })),
                 StateError);
    // The exception alone would not show that the job was kept from writing, so the open database
    // is asked for the row as well.
    EXPECT_FALSE(onDb([](SqliteDatabase& db) {
                     return db.scalar("SELECT value FROM settings WHERE key = 'late'").isValid();
                 }));
}

TEST_F(DatabaseTest, JobsHandedOverBeforeACloseFailInsteadOfTouchingTheNextProfile) {
    await(DatabaseService::init("00000000"));
    // Queue a job, then switch profiles before awaiting it.
    auto late = DatabaseService::run([](SqliteDatabase& db) { return db.path(); });
    // A QCoro task starts when it is called, not when it is awaited, so the job and the switch are
    // both under way before the first await. The job still has to see the profile that was open at
    // its hand-over, although profile 7 is current afterwards.
    auto switching = DatabaseService::init("7");
    const QString path = await(std::move(late));
    await(std::move(switching));
    EXPECT_TRUE(path.endsWith("/00000000/quibbet.db"));
    EXPECT_EQ(DatabaseService::currentUid(), QString("7"));
}

TEST_F(DatabaseTest, OldDatabaseClimbsTheLadder) {
    // A version-9 database: cards with user_id and no group_id, logs without the later columns.
    {
        SqliteDatabase db(profileDb("00000000"));
        // c1 is a live card and c2 a deleted one. The notifications sit in local_notifications
        // with a column action_type, where the upgraded schema has a table notifications with a
        // column actiontype.
        db.exec(
            "CREATE TABLE cards (id TEXT PRIMARY KEY, user_id TEXT, front TEXT NOT NULL, back TEXT NOT NULL, "
            "reps INTEGER DEFAULT 0, stability REAL DEFAULT 0, difficulty REAL DEFAULT 2.5, elapsed_days INTEGER "
            "DEFAULT 0, scheduled_days INTEGER DEFAULT 0, lapses INTEGER DEFAULT 0, state INTEGER DEFAULT 0, "
            "next_review INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_review "
            "INTEGER, deleted_at INTEGER, synced INTEGER DEFAULT 0);"
            "CREATE TABLE cardsrecord (id TEXT PRIMARY KEY, card_id TEXT NOT NULL, rating INTEGER NOT NULL, "
            "reviewed_at INTEGER NOT NULL, interval_before INTEGER NOT NULL, interval_after INTEGER NOT NULL, "
            "state INTEGER DEFAULT 0, updated_at INTEGER NOT NULL);"
            "CREATE TABLE local_notifications (id INTEGER PRIMARY KEY, ver INTEGER NOT NULL DEFAULT 1, type TEXT "
            "NOT NULL DEFAULT 'NOTIFICATION', description TEXT, title TEXT NOT NULL DEFAULT '', body TEXT NOT NULL "
            "DEFAULT '', action_type TEXT NOT NULL DEFAULT 'NONE', action_value TEXT, scheduled_at INTEGER NOT NULL, "
            "expires_at INTEGER, is_read INTEGER NOT NULL DEFAULT 0, is_user_deleted INTEGER NOT NULL DEFAULT 0, "
            "priority INTEGER NOT NULL DEFAULT 0);"
            "INSERT INTO cards (id, user_id, front, back, next_review, created_at, updated_at) VALUES "
            "('c1', '00000000', 'photosynthesis', 'light to sugar', 0, 1, 1),"
            "('c2', '00000000', 'gone', 'x', 0, 1, 1);"
            "UPDATE cards SET deleted_at = 5, synced = 1 WHERE id = 'c2';"
            "INSERT INTO cardsrecord VALUES ('l1', 'c1', 2, 10, 0, 2, 2, 20);"
            "PRAGMA user_version = 9;");
    }
    await(DatabaseService::init("00000000"));
    // The quoted word with a star is a prefix search, so photosynth finds photosynthesis, and
    // group_concat would show a second id if another card matched. The index holds one row because
    // the deleted c2 is left out.
    const auto facts = onDb([](SqliteDatabase& db) {
        return QVariantList{
            db.scalar("PRAGMA user_version"),
            db.scalar("SELECT group_id FROM cards WHERE id = 'c1'"),
            db.scalar("SELECT owner_id FROM cards WHERE id = 'c1'"),
            db.scalar("SELECT group_concat(card_id) FROM cards_fts WHERE cards_fts MATCH '\"photosynth\"*'"),
            db.scalar("SELECT count(*) FROM cards_fts"),
            db.scalar("SELECT ranked FROM cardsrecord WHERE id = 'l1'"),
            db.scalar("SELECT count(*) FROM pragma_table_info('notifications') WHERE name = 'actiontype'"),
            db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'idx_cards_owner_synced'"),
            db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'idx_cards_next_review'"),
        };
    });
    EXPECT_EQ(facts[0].toLongLong(), 22);
    EXPECT_EQ(facts[1].toString(), kDefaultGroupId);
    EXPECT_EQ(facts[2].toString(), "00000000");
    EXPECT_EQ(facts[3].toString(), "c1");
    EXPECT_EQ(facts[4].toLongLong(), 1);
    EXPECT_EQ(facts[5].toLongLong(), 0);
    EXPECT_EQ(facts[6].toLongLong(), 1);
    EXPECT_EQ(facts[7].toLongLong(), 1);
    EXPECT_EQ(facts[8].toLongLong(), 1);
    // ASSERT ends the test on a wrong count, as first() must not be called on an empty list. The
    // deleted c2 is not cached.
    ASSERT_EQ(DatabaseService::cardsCache().size(), 1);
    EXPECT_EQ(DatabaseService::cardsCache().first().group(), "Default");
    const QList<ReviewLog> logs = await(DatabaseService::getAllLogs());
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs.first().rating(), 2);
}

TEST_F(DatabaseTest, GuardedStepsPassOverColumnsThatAlreadyExistAndNewerVersionsAreLeftAlone) {
    {
        // Version 9 but already carrying group_id and owner_id.
        SqliteDatabase db(profileDb("00000000"));
        // SQLite's ALTER TABLE ADD COLUMN fails when the column exists and has no IF NOT EXISTS
        // form, so an upgrade step must look before it adds. Besides the two columns in cards,
        // cardsrecord here already has duration and synced.
        db.exec(
            "CREATE TABLE cards (id TEXT PRIMARY KEY, owner_id TEXT, front TEXT NOT NULL, back TEXT NOT NULL, "
            "group_id TEXT NOT NULL, next_review INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER "
            "NOT NULL, last_review INTEGER, deleted_at INTEGER, synced INTEGER DEFAULT 0, reps INTEGER DEFAULT 0, "
            "stability REAL DEFAULT 0, difficulty REAL DEFAULT 2.5, elapsed_days INTEGER DEFAULT 0, scheduled_days "
            "INTEGER DEFAULT 0, lapses INTEGER DEFAULT 0, state INTEGER DEFAULT 0);"
            "CREATE TABLE cardsrecord (id TEXT PRIMARY KEY, card_id TEXT NOT NULL, rating INTEGER NOT NULL, "
            "reviewed_at INTEGER NOT NULL, interval_before INTEGER NOT NULL, interval_after INTEGER NOT NULL, "
            "state INTEGER DEFAULT 0, updated_at INTEGER NOT NULL, duration INTEGER DEFAULT 0, synced INTEGER "
            "DEFAULT 1);"
            "INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, interval_after, updated_at)"
            " VALUES ('l1', 'c', 0, 1, 0, 1, 1);"
            "PRAGMA user_version = 9;");
    }
    await(DatabaseService::init("00000000"));
    // This row has rating 0 and must come out with ranked 1, while the log with rating 2 in the
    // upgrade test above comes out with 0.
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar("SELECT ranked FROM cardsrecord").toLongLong(); }), 1);
    await(DatabaseService::close());

    // A database written by a newer version: opened without any schema step.
    await(DatabaseService::init("5"));
    await(DatabaseService::close());
    {
        SqliteDatabase db(profileDb("5"));
        // The dropped index is a marker: had init created the schema's indexes, idx_cards_state
        // would be back. The checks below expect it to stay missing while the stored version comes
        // down from 30 to 22.
        db.exec("DROP INDEX idx_cards_state; PRAGMA user_version = 30;");
    }
    await(DatabaseService::init("5"));
    const auto facts = onDb([](SqliteDatabase& db) {
        return QVariantList{db.scalar("PRAGMA user_version"),
                            db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'idx_cards_state'")};
    });
    EXPECT_EQ(facts[0].toLongLong(), 22);
    EXPECT_EQ(facts[1].toLongLong(), 0);
}

// A profile at an older schema whose file lacks tables that schema has (written by other
// means than the upgrades) gets them at its open: the inbox and the totals row work.
TEST_F(DatabaseTest, MissingTablesOfTheSchemaAreMadeAtTheOpen) {
    {
        SqliteDatabase db(profileDb("00000000"));
        // The file has cards, cardsrecord and groups but no users, notifications or settings. Its
        // version 19 says nothing of that, so the open has to make them whatever the version
        // claims.
        db.exec(
            "CREATE TABLE cards (id TEXT PRIMARY KEY, owner_id TEXT, front TEXT NOT NULL, back TEXT NOT NULL, "
            "group_id TEXT NOT NULL, reps INTEGER DEFAULT 0, stability REAL DEFAULT 0, difficulty REAL DEFAULT 2.5, "
            "elapsed_days INTEGER DEFAULT 0, scheduled_days INTEGER DEFAULT 0, lapses INTEGER DEFAULT 0, state "
            "INTEGER DEFAULT 0, next_review INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT "
            "NULL, last_review INTEGER, deleted_at INTEGER, synced INTEGER DEFAULT 0);"
            "CREATE TABLE cardsrecord (id TEXT PRIMARY KEY, card_id TEXT NOT NULL, owner_id TEXT, rating INTEGER "
            "NOT NULL, reviewed_at INTEGER NOT NULL, interval_before INTEGER NOT NULL, interval_after INTEGER NOT "
            "NULL, state INTEGER DEFAULT 0, updated_at INTEGER NOT NULL, duration INTEGER DEFAULT 0, synced INTEGER "
            "DEFAULT 0, is_new_card INTEGER DEFAULT 0);"
            "CREATE TABLE groups (id TEXT PRIMARY KEY, owner_id INTEGER NOT NULL, name TEXT NOT NULL, deleted_at "
            "INTEGER, updated_at INTEGER NOT NULL, synced INTEGER DEFAULT 0);"
            "PRAGMA user_version = 19;");
    }
    await(DatabaseService::init("00000000"));
    const quint64 generation = DatabaseService::generation();
    EXPECT_TRUE(await(DatabaseService::getInboxNotifications(generation)).isEmpty());
    NotificationItem item;
    item.id = 7;
    item.title = QStringLiteral("Hello");
    item.scheduled = 1;
    await(DatabaseService::putNotification(generation, item));
    const QList<NotificationItem> inbox = await(DatabaseService::getInboxNotifications(generation));
    ASSERT_EQ(inbox.size(), 1);
    EXPECT_EQ(inbox.first().title, QStringLiteral("Hello"));
    EXPECT_EQ(onDb([](SqliteDatabase& db) { return db.scalar("SELECT count(*) FROM users").toLongLong(); }), 1);
}

TEST_F(DatabaseTest, SettingsKeepTheirKindsThroughTheTable) {
    await(DatabaseService::init("00000000"));
    // One setting followed through three places: written goes to setSetting, storedText is what
    // the table must then hold, and reloaded is what the cache must give after a close and a new
    // init.
    struct Case {
        const char* key;
        QVariant written;
        const char* storedText;
        QVariant reloaded;
    };
    // The table holds bare text, so a load takes text that is valid JSON as that JSON value and
    // other text as a string. The text 6868 therefore comes back as a number and the quoted q
    // loses its quotes, while hello stays as it was. A whole double is stored as 30.0, because 30
    // would come back as an integer.
    const Case cases[] = {
        {"t_bool", true, "true", true},
        {"t_int", QVariant::fromValue<qlonglong>(5), "5", QVariant::fromValue<qlonglong>(5)},
        {"t_port_text", QString("6868"), "6868", QVariant::fromValue<qlonglong>(6868)},
        {"t_double", 30.0, "30.0", 30.0},
        {"t_retention", 0.9, "0.9", 0.9},
        {"t_null", QVariant(), "", QString("")},
        {"t_text", QString("hello"), "hello", QString("hello")},
        {"t_list", QVariantList{"a", "b"}, "[\"a\",\"b\"]", QVariantList{"a", "b"}},
        {"t_quoted", QString("\"q\""), "\"q\"", QString("q")},
    };
    for (const Case& c : cases) await(DatabaseService::setSetting(c.key, c.written));
    // Raw rows as SQLite holds them; TRUE in capitals is not JSON and stays a text.
    onDb([](SqliteDatabase& db) { db.execute("INSERT INTO settings VALUES ('t_caps', 'TRUE')"); });
    for (const Case& c : cases) {
        EXPECT_EQ(onDb([key = QString(c.key)](SqliteDatabase& db) {
                      return db.scalar("SELECT value FROM settings WHERE key = ?", {key}).toString();
                  }),
                  QString(c.storedText))
            << c.key;
    }
    // Until the next load the cache holds values exactly as given.
    EXPECT_EQ(DatabaseService::getSetting<QString>("t_port_text"), "6868");
    // The cached value is still a QString, so asking for a number gives the default -1. After the
    // reload the same key holds a number, and then asking for text gives the default.
    EXPECT_EQ(DatabaseService::getSetting<qint64>("t_port_text", -1), -1);

    await(DatabaseService::close());
    await(DatabaseService::init("00000000"));
    for (const Case& c : cases) {
        const QVariant got = DatabaseService::getSettingValue(c.key).value_or(QVariant("<absent>"));
        EXPECT_EQ(got, c.reloaded) << c.key;
        // QVariant compares numbers across types, so an int 5 would equal a qlonglong 5; the type
        // ids have to be compared too.
        EXPECT_EQ(got.typeId(), c.reloaded.typeId()) << c.key;
    }
    // The default is false, so true can only come from the stored text TRUE, which is read as a
    // bool on request. An integer is not turned into a double that way: t_int gives its default
    // -1.0.
    EXPECT_TRUE(DatabaseService::getSetting<bool>("t_caps", false));
    EXPECT_EQ(DatabaseService::getSetting<double>("t_double"), 30.0);
    EXPECT_EQ(DatabaseService::getSetting<double>("t_int", -1.0), -1.0);
    EXPECT_EQ(DatabaseService::getSetting<QString>("t_port_text", "none"), "none");

    // Export then import leaves every value and its kind unchanged.
    const auto exported = DatabaseService::exportSettingsInOrder();
    await(DatabaseService::importSettings(exported));
    await(DatabaseService::close());
    await(DatabaseService::init("00000000"));
    for (const auto& [key, value] : exported) {
        const QVariant got = DatabaseService::getSettingValue(key).value_or(QVariant("<absent>"));
        EXPECT_EQ(got, value) << key.toStdString();
        EXPECT_EQ(got.typeId(), value.typeId()) << key.toStdString();
    }
}

TEST_F(DatabaseTest, DatesOfLastSyncAndBackup) {
    EXPECT_FALSE(DatabaseService::lastSyncTimestamp().has_value());
    await(DatabaseService::init("00000000"));
    // These values do not fit in 32 bits and do not end in 000, so a cut to a smaller integer or
    // to whole seconds would show.
    await(DatabaseService::setLastSyncTimestamp(1700000000123));
    await(DatabaseService::setLastBackupDate(1700000000456));
    await(DatabaseService::setLastSavedGroup("Biology"));
    EXPECT_EQ(DatabaseService::lastSyncTimestamp(), 1700000000123);
    // An absent value must replace the stored date; the check after the next init shows that the
    // clearing reached the table too.
    await(DatabaseService::setLastBackupDate(std::nullopt));
    EXPECT_FALSE(DatabaseService::lastBackupDate().has_value());
    await(DatabaseService::close());
    // Closed: the dates read as absent even though the cache still holds them.
    EXPECT_FALSE(DatabaseService::lastSyncTimestamp().has_value());
    await(DatabaseService::init("00000000"));
    EXPECT_EQ(DatabaseService::lastSyncTimestamp(), 1700000000123);
    EXPECT_FALSE(DatabaseService::lastBackupDate().has_value());
    EXPECT_EQ(DatabaseService::getLastSavedGroup(), QString("Biology"));
}

// A profile from before the full-text index opens without waiting for it: the index is filled
// on the worker afterwards, a few cards a step, while searches answer from the cached cards
// with what the index answers once complete. Cards written meanwhile end up indexed once.
TEST_F(DatabaseTest, UpgradedProfileFillsItsIndexAfterOpening) {
    // Hits from the cached cards and from the index are compared with each other, so sorting takes
    // their order out of it. The limit of 100 is above the number of cards and cuts nothing off.
    const auto photoCards = [] {
        QStringList ids = await(DatabaseService::searchCardIds(QStringLiteral("photo"), 100));
        ids.sort();
        return ids;
    };
    await(DatabaseService::init("00000000"));
    // The photo cards are c00, c03 and so on up to c27, ten in all, and deleting c03 leaves the
    // nine expected below.
    for (int i = 0; i < 30; ++i) {
        const QString front = (i % 3 == 0 ? QStringLiteral("photo %1") : QStringLiteral("word %1")).arg(i);
        await(DatabaseService::addCard(
            FlashCard({.id = QStringLiteral("c%1").arg(i, 2, 10, QLatin1Char('0')), .front = front, .back = "b", .groupId = kDefaultGroupId})));
    }
    await(DatabaseService::deleteCard("c03"));
    const QStringList indexed = photoCards();
    ASSERT_EQ(indexed.size(), 9);
    await(DatabaseService::close());
    {
        SqliteDatabase db(profileDb("00000000"));
        db.exec("DROP TABLE cards_fts; PRAGMA user_version = 19;");
    }

    // At 4 cards a step the 29 live cards need 8 steps, which leaves room to close, search and
    // write during the fill. The setting is static and outlives the test, hence the 2000 further
    // down.
    FtsBackfill::setChunkSizeForTesting(4);
    // Closed while filling, the next open carries on.
    await(DatabaseService::init("00000000"));
    await(DatabaseService::close());
    await(DatabaseService::init("00000000"));
    EXPECT_TRUE(FtsBackfill::isPending());
    EXPECT_EQ(photoCards(), indexed);
    // Written while the index fills: a new card, an edit of the last card, a removal.
    await(DatabaseService::addCard(FlashCard({.id = QStringLiteral("c99"), .front = "photo new", .back = "b", .groupId = kDefaultGroupId})));
    // c29 starts as a word card, so the edit has to bring it into the results, and c06 is a photo
    // card that has to leave them. With c99 added, the nine hits become 9 - 1 + 2 = 10.
    const FlashCard last = *await(DatabaseService::getCard("c29"));
    await(DatabaseService::updateCard(last.copyWith({.front = QStringLiteral("photo edited")})));
    await(DatabaseService::deleteCard("c06"));
    QStringList expected = indexed;
    expected.removeOne("c06");
    expected << "c29" << "c99";
    expected.sort();
    EXPECT_EQ(photoCards(), expected);

    ASSERT_TRUE(test_support::waitUntil([] { return !FtsBackfill::isPending(); }, 20000));
    FtsBackfill::setChunkSizeForTesting(2000);
    EXPECT_EQ(photoCards(), expected);
    // The row count and the count of distinct ids agree only if no card was indexed twice, once by
    // its own write and once by the fill. The live cards are 30 - 1 + 1 - 1 = 29: c03 deleted, c99
    // added, c06 deleted. Nothing named fts_backfill may remain once the fill is done.
    const auto facts = onDb([](SqliteDatabase& db) {
        return QVariantList{db.scalar("SELECT count(*) FROM cards_fts"),
                            db.scalar("SELECT count(DISTINCT card_id) FROM cards_fts"),
                            db.scalar("SELECT count(*) FROM cards WHERE deleted_at IS NULL"),
                            db.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'fts_backfill'"),
                            db.scalar("SELECT front_text FROM cards_fts WHERE card_id = 'c29'")};
    });
    EXPECT_EQ(facts[0].toLongLong(), 29);
    EXPECT_EQ(facts[1].toLongLong(), 29);
    EXPECT_EQ(facts[2].toLongLong(), 29);
    EXPECT_EQ(facts[3].toLongLong(), 0);
    EXPECT_EQ(facts[4].toString(), "photo edited");

    // Opened again, the index is complete from the start.
    await(DatabaseService::close());
    await(DatabaseService::init("00000000"));
    EXPECT_FALSE(FtsBackfill::isPending());
    EXPECT_EQ(photoCards(), expected);
}

// Indexes missing over a large table are built after the open, one step at a time on the
// worker: once those steps have run, an upgraded profile has every index a fresh one has.
TEST_F(DatabaseTest, IndexesOfLargeTablesAreBuiltAfterTheOpen) {
    await(DatabaseService::init("00000000"));
    const qint64 freshIndexes = onDb([](SqliteDatabase& db) {
        // One transaction saves a commit for each of the 25,000 rows. The statement is prepared
        // once and has to be reset after a step before it can be bound again.
        db.transaction([&] {
            SqliteStatement log(db, "INSERT INTO cardsrecord (id, card_id, rating, reviewed_at, interval_before, "
                                    "interval_after, updated_at) VALUES (?, 'c', 2, ?, 0, 0, 0)");
            for (int i = 0; i < 25'000; ++i) {
                log.bindAll({QString::number(i), i});
                log.step();
                log.reset();
            }
        });
        return db.scalar("SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'").toLongLong();
    });
    await(DatabaseService::close());
    {
        SqliteDatabase db(profileDb("00000000"));
        db.exec("DROP INDEX idx_logs_owner_synced; DROP INDEX idx_logs_ranked; DROP INDEX idx_logs_reviewed_cover; "
                "PRAGMA user_version = 20;");
    }
    await(DatabaseService::init("00000000"));
    const auto indexes = [this] {
        return onDb([](SqliteDatabase& db) {
            return db.scalar("SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'")
                .toLongLong();
        });
    };
    // EXPECT and not ASSERT, so that after a timeout the facts below still show how many of the
    // three dropped indexes are there.
    EXPECT_TRUE(test_support::waitUntil([&] { return indexes() == freshIndexes; }, 20'000));
    const auto facts = onDb([](SqliteDatabase& db) {
        return QVariantList{
            db.scalar("SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"),
            db.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('idx_logs_owner_synced', 'idx_logs_ranked', "
                      "'idx_logs_reviewed_cover')"),
            db.scalar("PRAGMA user_version"), db.scalar("SELECT count(*) FROM cardsrecord WHERE ranked = 0")};
    });
    EXPECT_EQ(facts[0].toLongLong(), freshIndexes);
    // An equal total could also come from other indexes, so the three dropped ones are counted by
    // name.
    EXPECT_EQ(facts[1].toLongLong(), 3);
    EXPECT_EQ(facts[2].toLongLong(), 22);
    // The logs were written with rating 2, and all of them must read ranked 0 after the upgrade.
    EXPECT_EQ(facts[3].toLongLong(), 25'000);
}
