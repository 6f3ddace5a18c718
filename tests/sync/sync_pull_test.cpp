/*
 * Runs syncs against a fake cloud service and a real profile database, then checks what the pull
 * stored, how far each read cursor moved and what the run reported. A typical test empties both
 * sides with freshProfile(), seeds the service through put(), runs sync() and reads the result
 * back through cell(), scalar() or the service's request log. The engine's beforePull and
 * beforeDownload hooks place local writes or checks at an exact point inside a run. One test skips
 * the service and hands pages of logs straight to the database function that stores them.
 */
#include "sync_run_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QUrlQuery>

#include "storage/fts_backfill.h"
#include "storage/media_service.h"

using test_support::await;

namespace {

// Times here are milliseconds. Tests add small offsets to this base so that items have known,
// mostly distinct times and a cursor can be traced to one item: kTen + 499 is the 500th item of a
// series that starts at kTen.
constexpr qint64 kTen = 1'767'261'600'000;  // 10:00:00.000
constexpr qint64 kHour = 3'600'000;
// This path is a textual prefix of the log path below. A match by prefix therefore takes in log
// requests too, while queries() compares whole paths and keeps the two apart.
const QString kCardsPath = QStringLiteral("/v1/cards");
const QString kLogsPath = QStringLiteral("/v1/cardsrecord");

// One time fills next_review, created_at and updated_at, as a double, which holds a 13-digit
// millisecond count exactly. The item starts with reps 0, so a higher count found after a pull was
// calculated from review logs. A null deleted_at makes it a live card; tests overwrite single keys
// to get deletions or malformed items.
QJsonObject remoteCard(const QString& id, const QString& back, qint64 updatedAt, const QString& groupId = kDefaultGroupId) {
    return QJsonObject{{"id", id},
                       {"owner_id", "1001"},
                       {"front", "front " + id},
                       {"back", back},
                       {"group_id", groupId},
                       {"reps", 0},
                       {"stability", 0.0},
                       {"difficulty", 2.5},
                       {"elapsed_days", 0},
                       {"scheduled_days", 0},
                       {"lapses", 0},
                       {"state", 0},
                       {"next_review", double(updatedAt)},
                       {"created_at", double(updatedAt)},
                       {"updated_at", double(updatedAt)},
                       {"last_review", QJsonValue::Null},
                       {"deleted_at", QJsonValue::Null}};
}

// The review time lies one second before the service's time. A log cursor wrongly taken from
// review_at would thus be off by 1000 and fail the exact comparisons in the cursor tests.
QJsonObject remoteLog(const QString& id, const QString& cardId, qint64 serverCreatedAt, qint64 rating = 3) {
    return QJsonObject{{"id", id},
                       {"card_id", cardId},
                       {"owner_id", "1001"},
                       {"rating", double(rating)},
                       {"review_at", double(serverCreatedAt - 1000)},
                       {"interval_before", 0},
                       {"interval_after", 1},
                       {"state", 1},
                       {"updated_at", double(serverCreatedAt)},
                       {"duration", 4},
                       {"is_new_card", 1},
                       {"server_created_at", double(serverCreatedAt)}};
}

QJsonObject remoteGroup(const QString& id, const QString& name, qint64 updatedAt) {
    return QJsonObject{{"id", id}, {"name", name}, {"updated_at", double(updatedAt)}, {"deleted_at", QJsonValue::Null}};
}

}  // namespace

// The using declarations make these fixture members public. The table's lambdas reach them through
// a SyncPullTest reference from inside a class derived from it, and C++ refuses protected access
// through a reference to the base.
class SyncPullTest : public SyncRunTest {
public:
    using SyncRunTest::cloud;
    using SyncRunTest::engine;
    using SyncRunTest::hasLine;
    using SyncRunTest::localLogs;
    using SyncRunTest::requests;
    using SyncRunTest::scalar;
    using SyncRunTest::timers;

    // A fresh profile of a fresh service user; its review history counts as already sent.
    void freshProfile(int n) {
        // The old database is closed before the user changes. The order of the next steps matters
        // as well: the service has to hand out the uid before the sign-in uses it, and the
        // signed-in user is part of the name the new database is opened under.
        await(DB::close());
        cloud.reset();
        cloud.setClock(timers.nowMs());
        uid = cloud.addUser(account_test::kEmail, account_test::kPassword);
        signedIn.uid = uid;
        signedIn.signIn();
        AuthService::setUser(signedIn.user());
        // The number gives each row of a table a database name of its own, so rows stored for one
        // case cannot be read by the next.
        await(DB::init(signedIn.user() + QString::number(n)));
        await(engine.resetSyncTimestamp());
        // Settings live in the profile's own database, so both flags can be set only once it is
        // open.
        await(DB::setSetting("cardsrecord_sync_backfill_v1_done", true));
        await(DB::setSetting("cardsrecord_sync_backfill_v2_done", true));
        // Hooks, media and recorded lines outlive a profile switch. Without clearing them, a hook
        // left by one row would write its card into the next row's pull, and hasLine() could match
        // a message of an earlier run.
        engine.beforePull = nullptr;
        engine.beforeDownload = nullptr;
        engine.mediaDownloads.clear();
        engine.cloudMedia.clear();
        lines.clear();
    }
    // The item goes to the service as given, which lets tests plant malformed objects. A second
    // put with the same id serves as a later change of that item.
    void put(const QString& kind, const QJsonObject& item) { cloud.putRawItem(uid, kind, item); }
    // The statement and its values are captured by copy, so the database job owns what it reads.
    // The call waits for that job and returns one value.
    QVariant cell(const QString& sql, const QVariantList& params = {}) {
        return await(DB::run([sql, params](SqliteDatabase& db) { return db.scalar(sql, params); }));
    }
    QString back(const QString& id) { return cell("SELECT back FROM cards WHERE id = ?", {id}).toString(); }
    qint64 syncedFlag(const QString& id) { return cell("SELECT synced FROM cards WHERE id = ?", {id}).toLongLong(); }
    qint64 updatedAt(const QString& id) { return cell("SELECT updated_at FROM cards WHERE id = ?", {id}).toLongLong(); }
    // The local copy, written just before the pull: this back, this time, synced or not.
    void localCopyBeforePull(const QString& id, const QString& text, qint64 at, bool synced) {
        // Writing from the hook, not before sync(), matters for unsynced copies: a run sends local
        // changes before it pulls, so a copy written earlier could already be sent and marked
        // synced. The closure stays in engine.beforePull during the run, which keeps its captures
        // alive across the co_awaits.
        engine.beforePull = [id, text, at, synced]() -> QCoro::Task<void> {
            FlashCard card = FlashCard::fromRemoteMap(remoteCard(id, text, at).toVariantMap());
            co_await DB::storePulledCards({card});
            // The card is first stored as if it had been pulled; this update then forces the exact
            // time and flag the case needs, whatever the store chose.
            co_await DB::run([id, at, synced](SqliteDatabase& db) {
                db.execute("UPDATE cards SET updated_at = ?, synced = ? WHERE id = ?", {at, synced ? 1 : 0, id});
            });
        };
    }
    // The query values of the requests of this method and path, in order.
    QList<QUrlQuery> queries(const QByteArray& method, const QString& path) const {
        // The log covers requests since the service was last reset or its log cleared, so after
        // several runs the result holds the reads of all of them.
        QList<QUrlQuery> out;
        for (const auto& r : cloud.requestLog()) {
            if (r.method == method && r.path == path) out.append(QUrlQuery(r.query));
        }
        return out;
    }
    // A query without this item gives 0, because the empty text converts to 0.
    qint64 sinceOf(const QUrlQuery& q) const { return q.queryItemValue("since").toLongLong(); }
};

// ---- One table over the pull's rules ----

TEST_F(SyncPullTest, PullTable) {
    // The lambdas capture nothing and get the fixture as an argument, so the whole table can be
    // built before any row's profile exists. The check runs only after a sync that reported no
    // failure.
    struct Row {
        const char* name;
        std::function<void(SyncPullTest&)> arrange;
        std::function<void(SyncPullTest&)> check;
    };
    const QList<Row> rows = {
        {"a profile that never synced pulls every group, card and log",
         [](SyncPullTest& t) {
             t.put("groups", remoteGroup("g1", "Verbs", kTen));
             t.put("cards", remoteCard("a", "back a", kTen, "g1"));
             // No group on the service has this id. The card must still be stored, and it ends up
             // in the Default group.
             t.put("cards", remoteCard("b", "back b", kTen + 1, "nowhere"));
             // Three logs for card a, whose item says reps 0, should leave it with reps 3; card b
             // gets none.
             for (int i = 0; i < 3; ++i)
                 t.put("logs", remoteLog(QStringLiteral("l%1").arg(i), "a", kTen + i));
         },
         [](SyncPullTest& t) {
             EXPECT_EQ(DB::getGroupUuid("Verbs"), QString("g1"));
             EXPECT_EQ(t.back("a"), "back a");
             EXPECT_EQ(t.updatedAt("a"), kTen);
             EXPECT_EQ(t.updatedAt("b"), kTen + 1);
             EXPECT_EQ(t.syncedFlag("a"), 1);
             // The stored owner is compared with the user of the open profile, not with the
             // owner_id text of the remote item.
             EXPECT_EQ(t.cell("SELECT owner_id FROM cards WHERE id = 'a'").toString(), *DB::currentUid());
             for (const FlashCard& card : DB::cardsCache()) {
                 if (card.id() == "b") EXPECT_EQ(card.group(), "Default");
             }
             EXPECT_EQ(t.scalar("SELECT count(*) FROM cardsrecord WHERE ranked = 1 AND synced = 1"), 3);
             // Recalculated from the pulled logs, keeping the service's time.
             EXPECT_EQ(t.cell("SELECT reps FROM cards WHERE id = 'a'").toLongLong(), 3);
         }},
        {"same millisecond: the local copy stays and is marked synced",
         [](SyncPullTest& t) {
             t.put("cards", remoteCard("a", "remote", kTen));
             // The local copy starts unsynced, so a flag of 1 afterwards shows that the run set
             // it. Equal times count as the same version: the local text is kept and nothing is
             // left to send.
             t.localCopyBeforePull("a", "local", kTen, false);
         },
         [](SyncPullTest& t) {
             EXPECT_EQ(t.back("a"), "local");
             EXPECT_EQ(t.syncedFlag("a"), 1);
         }},
        {"remote one millisecond newer replaces the local copy, synced",
         [](SyncPullTest& t) {
             t.put("cards", remoteCard("a", "remote", kTen + 1));
             // The times differ by the smallest possible step, which pins the comparison: kTen + 1
             // against kTen is enough for the remote card to win.
             t.localCopyBeforePull("a", "local", kTen, true);
         },
         [](SyncPullTest& t) {
             EXPECT_EQ(t.back("a"), "remote");
             EXPECT_EQ(t.syncedFlag("a"), 1);
             EXPECT_EQ(t.updatedAt("a"), kTen + 1);
         }},
        {"local one millisecond newer and unsynced stays unsynced",
         [](SyncPullTest& t) {
             t.put("cards", remoteCard("a", "remote", kTen));
             // The flag has to stay 0 here. Marking the card synced would keep the newer local
             // text from ever being sent.
             t.localCopyBeforePull("a", "local", kTen + 1, false);
         },
         [](SyncPullTest& t) {
             EXPECT_EQ(t.back("a"), "local");
             EXPECT_EQ(t.syncedFlag("a"), 0);
             EXPECT_EQ(t.updatedAt("a"), kTen + 1);
         }},
        {"a remote deletion of a card unknown here is no failure; a known one is removed",
         [](SyncPullTest& t) {
             // A deletion travels as an ordinary card with deleted_at set. Card x has no local
             // row, so there is nothing to remove and no row may appear. Card k was deleted at
             // kTen + 5, after its local copy's time kTen, so the deletion wins.
             QJsonObject gone = remoteCard("x", "gone", kTen);
             gone.insert("deleted_at", double(kTen));
             t.put("cards", gone);
             QJsonObject known = remoteCard("k", "gone", kTen + 5);
             known.insert("deleted_at", double(kTen + 5));
             t.put("cards", known);
             t.localCopyBeforePull("k", "local", kTen, true);
         },
         [](SyncPullTest& t) {
             EXPECT_EQ(t.scalar("SELECT count(*) FROM cards WHERE id IN ('x', 'k')"), 0);
         }},
        {"a full page of cards goes on after its last card; a short one ends",
         [](SyncPullTest& t) {
             // A full page is 500 cards, so 501 leave one for a second page. The ids are
             // zero-padded to keep their text order the same as their time order, p000 to p500.
             for (int i = 0; i < 501; ++i)
                 t.put("cards", remoteCard(QStringLiteral("p%1").arg(i, 3, 10, QChar('0')), "b", kTen + i));
         },
         [](SyncPullTest& t) {
             const QList<QUrlQuery> reads = t.queries("GET", kCardsPath);
             ASSERT_EQ(reads.size(), 2);
             // The first read has only a start time. The next one names the last card received,
             // p499, together with its time kTen + 499. It brings p500 alone, and a page of 1 is
             // short of 500, so no third read follows.
             EXPECT_FALSE(reads.at(0).hasQueryItem("last_id"));
             EXPECT_EQ(reads.at(1).queryItemValue("last_id"), "p499");
             EXPECT_EQ(t.sinceOf(reads.at(1)), kTen + 499);
             EXPECT_EQ(t.scalar("SELECT count(*) FROM cards WHERE synced = 1"), 501);
         }},
        {"the media of a pulled card arrive before it is stored; a failed one does not stop it",
         [](SyncPullTest& t) {
             // The media service must be set up for the new profile before the run, since the
             // downloaded file is looked for in its directory afterwards.
             await(MediaService::instance().init(*DB::currentUid()));
             t.engine.cloudMedia.insert("a1.png", "png bytes");
             t.put("cards", remoteCard("m", "see [media:image:a1.png]", kTen));
             t.put("cards", remoteCard("n", "see [media:image:missing.png]", kTen + 1));
             // The check runs at both downloads. At the second one the first file has already been
             // handled, and still neither card may be in the table, so the page's cards wait for
             // all of its media.
             t.engine.beforeDownload = [&t](QString) -> QCoro::Task<void> {
                 EXPECT_EQ(t.scalar("SELECT count(*) FROM cards WHERE id IN ('m', 'n')"), 0);
                 co_return;
             };
         },
         [](SyncPullTest& t) {
             // Both files are tried, in the order of their cards. The service has no bytes for
             // missing.png, yet card n is stored like card m.
             EXPECT_EQ(t.engine.mediaDownloads, QStringList({"a1.png", "missing.png"}));
             const std::optional<QString> dir = await(MediaService::instance().getMediaDirectory());
             ASSERT_TRUE(dir);
             EXPECT_TRUE(QFileInfo::exists(*dir + "/a1.png"));
             EXPECT_EQ(t.scalar("SELECT count(*) FROM cards WHERE id IN ('m', 'n')"), 2);
         }},
        {"the log cursor starts five seconds early",
         [](SyncPullTest&) {
             await(DB::setSetting("logs_pull_cursor_ms", QVariant::fromValue<qlonglong>(1'700'000'000'000)));
         },
         [](SyncPullTest& t) {
             const QList<QUrlQuery> reads = t.queries("GET", kLogsPath);
             ASSERT_EQ(reads.size(), 1);
             // The start is the cursor less 5,000 ms: 1,700,000,000,000 becomes 1,699,999,995,000.
             // Logs in that overlap may be read twice, which does no harm because known ids are
             // skipped.
             EXPECT_EQ(t.sinceOf(reads.at(0)), 1'699'999'995'000);
         }},
        {"without a cursor the logs start a day before the last sync",
         [](SyncPullTest&) { await(DB::setLastSyncTimestamp(kTen + 2 * kHour)); },
         [](SyncPullTest& t) {
             const QList<QUrlQuery> reads = t.queries("GET", kLogsPath);
             ASSERT_EQ(reads.size(), 1);
             // The last sync is set to two hours after kTen, so the start falls 22 hours before
             // kTen. This fallback applies because a fresh profile has no log cursor yet.
             EXPECT_EQ(t.sinceOf(reads.at(0)), kTen + 2 * kHour - 24 * kHour);
         }},
        {"a full page goes on from its latest log and the cursor ends at the last one",
         [](SyncPullTest& t) {
             t.put("cards", remoteCard("a", "b", kTen));
             for (int i = 0; i < 501; ++i)
                 t.put("logs", remoteLog(QStringLiteral("f%1").arg(i, 3, 10, QChar('0')), "a", kTen + i));
         },
         [](SyncPullTest& t) {
             const QList<QUrlQuery> reads = t.queries("GET", kLogsPath);
             ASSERT_EQ(reads.size(), 2);
             // Inside one run the next page starts exactly at the latest time of the page before,
             // without the five seconds taken off at the start of a run. Should f499 come again at
             // that boundary, its id is known and the table still ends with 501 rows.
             EXPECT_EQ(t.sinceOf(reads.at(1)), kTen + 499);
             EXPECT_EQ(DB::readSetting<qint64>("logs_pull_cursor_ms"), kTen + 500);
             EXPECT_EQ(t.localLogs(), 501);
         }},
        {"300 logs of 40 cards recalculate those cards and move the cursor to the latest",
         [](SyncPullTest& t) {
             for (int c = 0; c < 40; ++c)
                 t.put("cards", remoteCard(QStringLiteral("r%1").arg(c), "b", kTen + c));
             // 300 logs spread over 40 cards make 7 full rounds and 20 more, so r0 to r19 get 8
             // logs each and r20 to r39 get 7. That is where the 8 for r0 below comes from.
             for (int i = 0; i < 300; ++i)
                 t.put("logs",
                       remoteLog(QStringLiteral("q%1").arg(i), QStringLiteral("r%1").arg(i % 40), kTen + i));
         },
         [](SyncPullTest& t) {
             // Logs and cards keep separate cursors, each at the time of its own latest item: the
             // 300th log at kTen + 299 and the 40th card at kTen + 39.
             EXPECT_EQ(DB::readSetting<qint64>("logs_pull_cursor_ms"), kTen + 299);
             EXPECT_EQ(DB::readSetting<qint64>("cards_pull_cursor_ms"), kTen + 39);
             EXPECT_EQ(t.scalar("SELECT count(*) FROM cards WHERE reps > 0"), 40);
             EXPECT_EQ(t.cell("SELECT reps FROM cards WHERE id = 'r0'").toLongLong(), 8);
             // The derived schedules kept each card's time and synced state.
             EXPECT_EQ(t.updatedAt("r0"), kTen);
             EXPECT_EQ(t.scalar("SELECT count(*) FROM cards WHERE synced = 1"), 40);
         }},
        {"a known review log is skipped and never overwritten",
         [](SyncPullTest& t) {
             t.put("cards", remoteCard("a", "b", kTen));
             // The service says rating 1 and the local row says 2 for the same id, so the rating
             // found afterwards tells which of the two was kept.
             t.put("logs", remoteLog("known", "a", kTen, 1));
             t.put("logs", remoteLog("new", "a", kTen + 1, 1));
             t.engine.beforePull = []() -> QCoro::Task<void> {
                 co_await DB::bulkUpsertLogs({ReviewLog({.id = "known", .cardId = "a", .rating = 2, .reviewedAt = kTen,
                                                         .intervalBefore = 0, .intervalAfter = 1, .synced = true, .duration = 3,
                                                         .isNewCard = false})});
             };
         },
         [](SyncPullTest& t) {
             EXPECT_EQ(t.cell("SELECT rating FROM cardsrecord WHERE id = 'known'").toLongLong(), 2);
             EXPECT_EQ(t.cell("SELECT rating FROM cardsrecord WHERE id = 'new'").toLongLong(), 1);
             EXPECT_TRUE(t.hasLine("Downloaded 1 logs, skipped 1..."));
         }},
        {"501 group changes all arrive over two pages",
         [](SyncPullTest& t) {
             for (int i = 0; i < 501; ++i)
                 t.put("groups",
                       remoteGroup(QStringLiteral("g%1").arg(i), QStringLiteral("G%1").arg(i), kTen + i));
         },
         [](SyncPullTest& t) {
             EXPECT_EQ(t.scalar("SELECT count(*) FROM groups WHERE id LIKE 'g%'"), 501);
             // G500 is the last of the 501 changes and lies beyond the first page, so resolving
             // its name shows that the second page reached the name lookup as well as the table.
             EXPECT_EQ(DB::getGroupUuid("G500"), QString("g500"));
             EXPECT_GE(t.requests("GET", "/v1/groups"), 2);
         }},
    };
    for (qsizetype n = 0; n < rows.size(); ++n) {
        const Row& row = rows.at(n);
        SCOPED_TRACE(row.name);
        // The profile has to be renewed before arrange runs, because it also wipes the service and
        // the hooks that arrange fills.
        freshProfile(static_cast<int>(n));
        row.arrange(*this);
        const std::optional<QString> failure = sync();
        // A failed run ends the whole test here, since a check against a half-finished pull would
        // report misleading differences.
        ASSERT_FALSE(failure.has_value()) << failure->toStdString();
        row.check(*this);
    }
}

// Every read of changes goes on from the service's time of what this profile last stored, a
// few seconds early, and never from this device's clock: the clock is far ahead here.
TEST_F(SyncPullTest, ReadsOfChangesGoOnFromTheServicesTimesNotTheDevicesClock) {
    freshProfile(0);
    // The three items have different times, so a cursor that took its value from another kind of
    // item would show up as a wrong number.
    put("groups", remoteGroup("g1", "Verbs", kTen));
    put("cards", remoteCard("a", "back", kTen + 10));
    put("logs", remoteLog("l1", "a", kTen + 20));
    ASSERT_FALSE(sync().has_value());
    EXPECT_EQ(DB::readSetting<qint64>("groups_pull_cursor_ms"), kTen);
    EXPECT_EQ(DB::readSetting<qint64>("cards_pull_cursor_ms"), kTen + 10);
    EXPECT_EQ(DB::readSetting<qint64>("logs_pull_cursor_ms"), kTen + 20);

    // With the log emptied, the first read of each path found below belongs to the second run.
    cloud.clearLog();
    // Two days on the device's clock far exceed the five-second overlap, so a start taken from
    // that clock could not pass for the expected one.
    timers.advance(48 * kHour);
    ASSERT_FALSE(sync().has_value());
    const auto sinceOfFirst = [this](const QString& path) {
        const QList<QUrlQuery> reads = queries("GET", path);
        // Without any read the result is -1, which fails the comparison with a plain number
        // instead of reading from an empty list.
        return reads.isEmpty() ? -1 : sinceOf(reads.first());
    };
    EXPECT_EQ(sinceOfFirst("/v1/groups"), kTen - 5000);
    EXPECT_EQ(sinceOfFirst(kCardsPath), kTen + 10 - 5000);
    EXPECT_EQ(sinceOfFirst(kLogsPath), kTen + 20 - 5000);
}

// A full page of logs that cannot move the start on fails the run with a message instead of
// ending the pull silently; the cursor stays.
TEST_F(SyncPullTest, AFullLogPageStuckOnOneTimeFailsTheRun) {
    freshProfile(0);
    await(DB::setSetting("logs_pull_cursor_ms", QVariant::fromValue<qlonglong>(kTen)));
    put("cards", remoteCard("a", "b", kTen));
    // The run starts at the cursor less five seconds, kTen - 5000, and all 500 logs carry exactly
    // that time. The page is full, so more may follow, but its latest time equals the start and
    // the next read would repeat the same request.
    for (int i = 0; i < 500; ++i) put("logs", remoteLog(QStringLiteral("s%1").arg(i), "a", kTen - 5000));
    const std::optional<QString> failure = sync();
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(failure->contains("share one service time")) << failure->toStdString();
    EXPECT_EQ(engine.status(), SyncStatus::error);
    // The cursor must not slip back to the page's time, kTen - 5000. The page itself is still
    // stored, and no last sync time is written, since the run did not complete.
    EXPECT_EQ(DB::readSetting<qint64>("logs_pull_cursor_ms"), kTen);
    EXPECT_EQ(localLogs(), 500);
    EXPECT_FALSE(DB::lastSyncTimestamp().has_value());
}

// A page of logs as the worker stores it: which are stored, which skipped, and how the stored
// rows look, over the cases a page can hold. The profile holds one card awaiting deletion, so a
// page of one card's logs reads that card's row and a page of more cards' logs does not.
TEST_F(SyncPullTest, PulledLogPageStoresOnlyNewLogsOfHeldCards) {
    // The review time is kTen, while the log already known to the profile was reviewed an hour
    // earlier. A row that got overwritten would therefore differ in its time too.
    const auto log = [](const QString& id, const QString& cardId, qint64 rating) {
        return ReviewLog({.id = id, .cardId = cardId, .ownerId = QStringLiteral("1001"), .rating = rating,
                          .reviewedAt = kTen, .intervalBefore = 0, .intervalAfter = 1, .updatedAt = kTen + 1,
                          .synced = true, .duration = 4, .isNewCard = false});
    };
    struct Row {
        const char* name;
        QList<ReviewLog> page;
        // In each case stored and skipped add up to the size of the page, so a log is counted once
        // even if two reasons to skip it apply.
        qsizetype stored;
        qsizetype skipped;
        // Holds just the cards that gained a log. In the case of the repeated id, the second copy
        // names card b but is skipped, so the set is a alone.
        QSet<QString> cardIds;
        // Each stored id with its card and rating, in the order the table holds them.
        QStringList rows;
    };
    // Cards a and b are held, d is awaiting deletion and zz does not exist. In the page "k a 2",
    // "known a 1", "k a 0", the first log is stored, the second is already in the table and the
    // third repeats an id from the page itself, which gives 1 stored and 2 skipped.
    const QList<Row> rows{
        {"new logs of held cards, stored in page order", {log("n2", "b", 1), log("n1", "a", 3)}, 2, 0, {"a", "b"},
         {"n2 b 1", "n1 a 3"}},
        {"a known id keeps its row", {log("known", "b", 0), log("n1", "a", 3)}, 1, 1, {"a"}, {"n1 a 3"}},
        {"an id the page repeats is stored once, as it first came", {log("r", "a", 1), log("r", "b", 3)}, 1, 1, {"a"},
         {"r a 1"}},
        {"logs of a deleted card and of an unknown one are skipped", {log("o1", "d", 1), log("o2", "zz", 1)}, 0, 2, {},
         {}},
        {"logs of the deleted card alone, looked up by its row", {log("o1", "d", 1), log("o2", "d", 1)}, 0, 2, {}, {}},
        {"a known id of a card not held counts once", {log("known", "zz", 1), log("known", "d", 1)}, 0, 2, {}, {}},
        {"a page of repeats of one new id and known ids", {log("k", "a", 2), log("known", "a", 1), log("k", "a", 0)},
         1, 2, {"a"}, {"k a 2"}},
        {"an empty page", {}, 0, 0, {}, {}},
    };
    for (qsizetype n = 0; n < rows.size(); ++n) {
        const Row& row = rows.at(n);
        SCOPED_TRACE(row.name);
        freshProfile(static_cast<int>(n));
        // The rows are inserted directly to fix their state exactly. Card d gets a deleted_at and
        // so still has a row, which sets it apart from zz, which has none.
        await(DB::run([](SqliteDatabase& db) {
            for (const char* id : {"a", "b", "d"}) {
                db.execute("INSERT INTO cards (id, front, back, group_id, next_review, created_at, updated_at, deleted_at, synced) "
                           "VALUES (?, 'f', 'b', ?, 1, 1, 1, ?, 1)",
                           {QString::fromLatin1(id), kDefaultGroupId, QLatin1String(id) == QLatin1String("d") ? QVariant(5) : QVariant()});
            }
        }));
        await(DB::bulkUpsertLogs({ReviewLog({.id = "known", .cardId = "a", .rating = 2, .reviewedAt = kTen - kHour,
                                             .intervalBefore = 0, .intervalAfter = 1, .synced = true, .duration = 3,
                                             .isNewCard = false})}));
        // The function runs inside a database job with its own copy of the page, so the outcome
        // depends on nothing but the rows set up above.
        const DatabaseService::PulledLogs out =
            await(DB::run([page = row.page](SqliteDatabase& db) { return DatabaseService::storePulledLogRows(db, page); }));
        EXPECT_EQ(out.stored, row.stored);
        EXPECT_EQ(out.skipped, row.skipped);
        EXPECT_EQ(out.cardIds, row.cardIds);
        // Ordering by rowid shows the order of insertion, which is how the first case can tell
        // that n2 went in before n1. The log known beforehand is left out and checked on its own
        // below.
        const QStringList stored = await(DB::run([](SqliteDatabase& db) {
            QStringList out;
            db.forEach("SELECT id, card_id, rating, ranked FROM cardsrecord WHERE id <> 'known' ORDER BY rowid", {},
                       [&out](const SqliteStatement& r) {
                           out.append(QStringLiteral("%1 %2 %3").arg(r.text(0), r.text(1)).arg(r.int64(2)));
                           EXPECT_EQ(r.int64(3), 1) << r.text(0).toStdString();
                       });
            return out;
        }));
        EXPECT_EQ(stored, row.rows);
        // Card, rating and review time are joined into one text, so a change to any of them in the
        // known row fails a single comparison.
        EXPECT_EQ(cell("SELECT card_id || ' ' || rating || ' ' || reviewed_at FROM cardsrecord WHERE id = 'known'").toString(),
                  QStringLiteral("a 2 %1").arg(kTen - kHour));
    }
}

// The larger page cache of a pull of several pages of cards or logs: on the connection while it is
// held, the connection's own size once it ends, and nothing at all for the next profile when
// it outlives its own.
TEST_F(SyncPullTest, PullPageCacheIsHeldOnlyWhileThePullRuns) {
    using PullPageCache = DatabaseService::PullPageCache;
    // SQLite reports a negative cache_size for a limit in KiB and a positive one for a number of
    // pages, hence the minus sign in front of kCacheKib below.
    const auto cacheSize = [] {
        return await(DB::run([](SqliteDatabase& db) { return db.scalar("PRAGMA cache_size").toLongLong(); }));
    };
    const qint64 own = cacheSize();
    // If the connection already had the larger size, the checks below could not tell a held cache
    // from one given back.
    ASSERT_NE(own, -PullPageCache::kCacheKib);
    {
        // The object's lifetime is what holds the cache: the size changes when it is built and
        // returns when the block ends.
        const PullPageCache held;
        EXPECT_EQ(cacheSize(), -PullPageCache::kCacheKib);
    }
    EXPECT_EQ(cacheSize(), own);

    // 1,001 logs and 601 cards make both kinds run over more than one page of 500, the situation
    // in which the pull takes the larger cache. The size is compared again once the run is over.
    for (int i = 0; i < 1001; ++i) put("logs", remoteLog(QStringLiteral("l%1").arg(i, 4, 10, QChar('0')), "a", kTen + i));
    put("cards", remoteCard("a", "back", kTen));
    for (int i = 0; i < 600; ++i) put("cards", remoteCard(QStringLiteral("c%1").arg(i), "back", kTen + 1 + i));
    const std::optional<QString> failure = sync();
    ASSERT_FALSE(failure.has_value()) << failure->toStdString();
    EXPECT_EQ(localLogs(), 1001);
    EXPECT_EQ(cacheSize(), own);

    // An optional lets the object end at a chosen moment, here after the profile it was built for
    // has been closed and another one opened.
    std::optional<PullPageCache> outliving;
    outliving.emplace();
    freshProfile(1);
    const qint64 next = cacheSize();
    // The object's own connection is gone by now. Ending it must not write the old connection's
    // size to the new one, so the size read just before has to stand.
    outliving.reset();
    EXPECT_EQ(cacheSize(), next);
}

// The group keeps its id and changes only its name, so both the lookup by name and the group order
// have to drop the old name; merely adding the new one would leave two names for g1.
TEST_F(SyncPullTest, RemoteRenameLeavesTheOldNameResolvingToNothing) {
    put("groups", remoteGroup("g1", "Old", timers.nowMs()));
    ASSERT_FALSE(sync().has_value());
    ASSERT_EQ(DB::getGroupUuid("Old"), QString("g1"));
    // The later time makes this the newer version of g1, so the second run takes it over the
    // stored one.
    put("groups", remoteGroup("g1", "New", timers.nowMs() + 1000));
    ASSERT_FALSE(sync().has_value());
    EXPECT_EQ(DB::getGroupUuid("Old"), std::nullopt);
    EXPECT_EQ(DB::getGroupUuid("New"), QString("g1"));
    EXPECT_FALSE(DB::groupOrder().contains("Old"));
    EXPECT_TRUE(DB::groupOrder().contains("New"));
}

// ---- Objects that cannot be stored, and failed requests ----

TEST_F(SyncPullTest, BadObjectsAreLeftOutAndTheRestArrives) {
    put("groups", remoteGroup("g1", "Good", kTen));
    // Each bad object has a single defect, so a skip message can be tied to one rule. This group
    // lacks its name altogether.
    QJsonObject nameless = remoteGroup("g2", "x", kTen);
    nameless.remove("name");
    put("groups", nameless);
    put("cards", remoteCard("good", "back", kTen));
    // Both sides hold nothing but spaces, which counts as a card without text.
    QJsonObject empty = remoteCard("empty", " ", kTen + 1);
    empty.insert("front", "  ");
    put("cards", empty);
    QJsonObject number = remoteCard("number", "back", kTen + 2);
    number.insert("front", 5);
    put("cards", number);
    // Text in place of the time leaves nothing to compare or to move a cursor by, so the card is
    // left out although its front and back are fine.
    QJsonObject yesterday = remoteCard("yesterday", "back", kTen + 3);
    yesterday.insert("updated_at", "yesterday");
    put("cards", yesterday);
    put("logs", remoteLog("l1", "good", kTen));
    QJsonObject badRating = remoteLog("l2", "good", kTen + 1);
    badRating.insert("rating", "x");
    put("logs", badRating);
    // This rating is a proper number but outside the accepted range, a different check from the
    // text rating of l2.
    put("logs", remoteLog("l3", "good", kTen + 2, 4));

    // The second run makes sure the skipped objects neither block later pulls nor slip in when
    // they are read again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::optional<QString> failure = sync();
        ASSERT_FALSE(failure.has_value()) << failure->toStdString();
        EXPECT_EQ(DB::getGroupUuid("Good"), QString("g1"));
        EXPECT_EQ(scalar("SELECT count(*) FROM groups WHERE id = 'g2'"), 0);
        EXPECT_EQ(scalar("SELECT count(*) FROM cards"), 1);
        EXPECT_EQ(back("good"), "back");
        EXPECT_EQ(scalar("SELECT count(*) FROM cardsrecord"), 1);
        if (run == 0) {
            // The next run reads from the last sync on: only the unreadable time sorts before it.
            EXPECT_TRUE(hasLineStarting("Skipped card number:"));
            EXPECT_TRUE(hasLineStarting("Skipped card empty:"));
            EXPECT_TRUE(hasLineStarting("Skipped card yesterday:"));
            EXPECT_TRUE(hasLineStarting("Skipped review log l2:"));
            EXPECT_TRUE(hasLineStarting("Skipped review log l3: rating 4 out of range"));
            EXPECT_TRUE(hasLineStarting("Skipped group g2:"));
        }
        lines.clear();
    }
}

TEST_F(SyncPullTest, FailedPageFailsTheRunLosesNothingAndTheNextRunCompletes) {
    using Kind = FakeCloudService::Fault::Kind;
    struct Row {
        const char* name;
        QString path;
        int after;  // GET requests to the path's prefix let through first
        FakeCloudService::Fault fault;
        int logs = 20;  // on the service; 1,600 make four pages, the later ones asked for ahead
    };
    const auto status = [](int code) { return FakeCloudService::Fault::answer(code, R"({"error":"refused"})", -1); };
    // For the card path, 1 lets the tombstone read through and hits the first page, and 2 hits the
    // second page. For the log path the count is in pages alone: 0 hits the first and 2 the third.
    const QList<Row> rows = {
        // The card path's prefix also matches the tombstone read before the pull.
        {"card page 401", kCardsPath, 1, status(401)},
        {"card page 500", kCardsPath, 1, status(500)},
        {"card page dropped", kCardsPath, 1, FakeCloudService::Fault::of(Kind::Drop, -1)},
        {"card page hangs", kCardsPath, 1, FakeCloudService::Fault::of(Kind::Hold, -1)},
        {"second card page 500", kCardsPath, 2, status(500)},
        {"log page 401", kLogsPath, 0, status(401)},
        {"log page 500", kLogsPath, 0, status(500)},
        {"log page dropped", kLogsPath, 0, FakeCloudService::Fault::of(Kind::Drop, -1)},
        {"log page hangs", kLogsPath, 0, FakeCloudService::Fault::of(Kind::Hold, -1)},
        {"third log page 500", kLogsPath, 2, status(500), 1600},
        {"third log page dropped", kLogsPath, 2, FakeCloudService::Fault::of(Kind::Drop, -1), 1600},
        {"third log page hangs", kLogsPath, 2, FakeCloudService::Fault::of(Kind::Hold, -1), 1600},
    };
    for (qsizetype n = 0; n < rows.size(); ++n) {
        const Row& row = rows.at(n);
        SCOPED_TRACE(row.name);
        freshProfile(static_cast<int>(100 + n));
        // These cards and logs exist only on this device when the run starts. They show whether a
        // failed pull costs local data, and after the second run whether they were sent.
        addCards(3, "mine");
        addLogs("mine0", 2);
        // 600 cards fill one page and part of another, which the case with a failing second page
        // needs.
        for (int i = 0; i < 600; ++i) put("cards", remoteCard(QStringLiteral("r%1").arg(i, 3, 10, QChar('0')), "b", kTen + i));
        // The card number is padded just as in the loop above, so each log names a card that
        // exists. A log of an unknown card would be skipped and the final count would fall short.
        for (int i = 0; i < row.logs; ++i)
            put("logs", remoteLog(QStringLiteral("rl%1").arg(i), QStringLiteral("r%1").arg(i % 600, 3, 10, QChar('0')), kTen + i));

        FakeCloudService::Fault fault = row.fault;
        fault.after = row.after;
        cloud.addFault(faultOn("GET", row.path, fault));
        const std::optional<QString> failure = sync();
        // The faults go first so that the next run meets none; then requests that a hanging case
        // left waiting are let go.
        cloud.clearFaults();
        cloud.releaseHeld();
        EXPECT_TRUE(failure.has_value());
        EXPECT_EQ(engine.status(), SyncStatus::error);
        // Nothing local is lost; what arrived before the failure stays.
        EXPECT_EQ(scalar("SELECT count(*) FROM cards WHERE id LIKE 'mine%'"), 3);
        // The two local logs are the least that must remain. Log pages stored before the failure
        // may add to them, and how many depends on the case.
        EXPECT_GE(localLogs(), 2);
        EXPECT_FALSE(DB::lastSyncTimestamp().has_value());

        ASSERT_FALSE(sync().has_value());
        // 3 local and 600 pulled cards. The exact counts also show that items read again after the
        // failure are not stored twice.
        EXPECT_EQ(localCards(), 603);
        EXPECT_EQ(localLogs(), 2 + row.logs);
        EXPECT_EQ(unsyncedCards(), 0);
    }
}

// Pages of logs are stored while the next ones are fetched, several in one transaction when they
// queue up, each transaction with the cursor of its pages. A store that fails leaves no later
// page stored and the cursor before its logs; the next run goes on from the stored cursor.
TEST_F(SyncPullTest, AFailedLogStoreLeavesNoLaterPageAndTheCursorBeforeIt) {
    freshProfile(300);
    for (int c = 0; c < 10; ++c) put("cards", remoteCard(QStringLiteral("c%1").arg(c), "b", kTen + c));
    constexpr int kLogs = 4'000;
    constexpr int kFailing = 2'600;  // in the sixth page
    // Each log has a time of its own, so a cursor value names exactly one log: at(999) is kTen +
    // 1999, the time of l0999.
    const auto at = [](int i) { return kTen + 1000 + i; };
    for (int i = 0; i < kLogs; ++i)
        put("logs", remoteLog(QStringLiteral("l%1").arg(i, 4, 10, QChar('0')),
                              QStringLiteral("c%1").arg(i % 10), at(i)));
    // The trigger makes SQLite refuse one particular row, so the store fails partway through the
    // pull although the service answers normally.
    await(DB::run([](SqliteDatabase& db) {
        db.exec(
            "CREATE TRIGGER failing BEFORE INSERT ON cardsrecord WHEN NEW.id = 'l2600' "
            "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    }));
    ASSERT_TRUE(sync().has_value());
    // The value is read from the settings table itself, to see what was written along with the
    // logs.
    const QVariant cursor = cell("SELECT value FROM settings WHERE key = 'logs_pull_cursor_ms'");
    const qint64 stored = localLogs();
    // The logs before the failing one's transaction and no later one, and the cursor names
    // exactly those.
    EXPECT_LT(stored, kFailing);
    // Padded ids sort as text in time order, so this tests for a run without gaps. With 1,000 rows
    // stored, the ids below l1000 must number 1,000 as well; a later page stored out of turn would
    // make the count smaller. How many pages share a transaction varies, so no fixed number is
    // expected.
    EXPECT_EQ(cell("SELECT count(*) FROM cardsrecord WHERE id < ?", {QStringLiteral("l%1").arg(stored, 4, 10, QChar('0'))})
                  .toLongLong(),
              stored);
    if (stored > 0) {
        EXPECT_EQ(cursor.toLongLong(), at(int(stored) - 1));
    } else {
        // If the very first transaction failed, there must be no usable cursor, or the next run
        // would start past logs that were never stored.
        EXPECT_FALSE(cursor.isValid() && !cursor.isNull() && cursor.toLongLong() > 0);
    }

    await(DB::run([](SqliteDatabase& db) { db.exec("DROP TRIGGER failing"); }));
    // The request log goes on across runs, so this count is the index of the second run's first
    // log read.
    const qsizetype readsBefore = queries("GET", kLogsPath).size();
    ASSERT_FALSE(sync().has_value());
    EXPECT_EQ(localLogs(), kLogs);
    const QList<QUrlQuery> logReads = queries("GET", kLogsPath);
    ASSERT_GT(logReads.size(), readsBefore);
    // The overlap before the cursor is read again.
    if (stored > 0) EXPECT_EQ(sinceOf(logReads.at(readsBefore)), at(int(stored) - 1) - 5'000);
    // The setting is read through the settings call and then from the table, and both have to name
    // the last log.
    EXPECT_EQ(DB::readSetting<qint64>("logs_pull_cursor_ms"), at(kLogs - 1));
    EXPECT_EQ(cell("SELECT value FROM settings WHERE key = 'logs_pull_cursor_ms'").toLongLong(),
              at(kLogs - 1));
}

// A pull of many logs into a profile that held none stores them with the log table's secondary
// indexes dropped: the run ends with every index back, also when it fails after the drop, and
// the connection with its own cache and sorting threads (the builds set their own).
TEST_F(SyncPullTest, ALargeLogPullLeavesEveryLogIndexInPlace) {
    // The names are sorted before they are joined, so two results are equal exactly when the sets
    // of index names are, in whatever order the indexes were built again.
    const QString indexes = QStringLiteral(
        "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
        "tbl_name = 'cardsrecord' ORDER BY name)");
    struct Row {
        const char* name;
        int failingPage;  // the log page answered 500, or none
    };
    // The second case lets 26 log pages through, about 13,000 of the 15,000 logs, so the failure
    // comes late in the pull, with most logs received.
    const Row rows[] = {{"whole pull", -1}, {"fails after the drop", 26}};
    for (qsizetype n = 0; n < qsizetype(std::size(rows)); ++n) {
        const Row& row = rows[n];
        SCOPED_TRACE(row.name);
        freshProfile(static_cast<int>(200 + n));
        const QString before = cell(indexes).toString();
        // Guards the comparisons below: without a known index in the list, two empty lists would
        // also count as equal.
        ASSERT_TRUE(before.contains("idx_logs_card_id"));
        // Cache size and thread count are read as one text before the run and compared as one text
        // after it.
        const std::string ownPragmas = cell("SELECT (SELECT cache_size FROM pragma_cache_size) || ' ' || "
                                            "(SELECT threads FROM pragma_threads)")
                                           .toString()
                                           .toStdString();
        for (int c = 0; c < 40; ++c) put("cards", remoteCard(QStringLiteral("c%1").arg(c), "b", kTen + c));
        constexpr int kLogs = 15'000;
        for (int i = 0; i < kLogs; ++i)
            put("logs",
                remoteLog(QStringLiteral("l%1").arg(i), QStringLiteral("c%1").arg(i % 40), kTen + 1000 + i));
        if (row.failingPage >= 0) {
            FakeCloudService::Fault fault =
                FakeCloudService::Fault::answer(500, R"({"error":"refused"})", -1);
            fault.after = row.failingPage;
            cloud.addFault(faultOn("GET", kLogsPath, fault));
        }
        const std::optional<QString> failure = sync();
        cloud.clearFaults();
        EXPECT_EQ(failure.has_value(), row.failingPage >= 0);
        // Builds left queued by a failed run are done before the next job.
        EXPECT_EQ(cell(indexes).toString().toStdString(), before.toStdString());
        // Counts the indexes a second way, through SQLite's own list for the table. The joined
        // text has one comma fewer than it has names, hence the added 1.
        EXPECT_EQ(cell("SELECT count(*) FROM pragma_index_list('cardsrecord')").toLongLong(),
                  before.count(QLatin1Char(',')) + 1);
        EXPECT_EQ(cell("SELECT (SELECT cache_size FROM pragma_cache_size) || ' ' || "
                       "(SELECT threads FROM pragma_threads)")
                      .toString()
                      .toStdString(),
                  ownPragmas);
        // A name in the schema does not yet show that the index serves queries. The fourth column
        // of the plan is its description, which names the index SQLite would use for a search by
        // card.
        const QString plan = await(DB::run([](SqliteDatabase& db) {
            QStringList details;
            db.forEach(QStringLiteral("EXPLAIN QUERY PLAN SELECT * FROM cardsrecord WHERE card_id = ?"),
                       {"c1"}, [&](const SqliteStatement& r) { details.append(r.text(3)); });
            return details.join(' ');
        }));
        EXPECT_TRUE(plan.contains("idx_logs_card_id")) << plan.toStdString();
        if (row.failingPage >= 0) {
            // Pages stored before the failure are kept, so the next run only has to bring the
            // rest. That run must leave the indexes complete too.
            EXPECT_GE(localLogs(), 10'000);
            ASSERT_FALSE(sync().has_value());
            EXPECT_EQ(cell(indexes).toString().toStdString(), before.toStdString());
        }
        EXPECT_EQ(localLogs(), kLogs);
        // 15,000 logs over 40 cards give 375 each. The search by card uses the rebuilt index, so
        // an incomplete one would return fewer.
        EXPECT_EQ(cell("SELECT count(*) FROM cardsrecord WHERE card_id = 'c1'").toLongLong(), kLogs / 40);
    }
}

// A pull of several full pages leaves the search rows of the cards it adds to the catch-up;
// searches find the pulled texts before it ends (from the cached cards) and after, and a
// card it updates loses its old words at once.
TEST_F(SyncPullTest, ALargeCardPullIsFoundBySearchWhileAndAfterItIsIndexed) {
    freshProfile(300);
    // The card exists here with the word quokka and gets a newer remote text, which makes it the
    // one updated card among many added ones.
    localCopyBeforePull("k", "quokka", kTen - 1, true);
    put("cards", remoteCard("k", "xylophone", kTen + 5));
    constexpr int kCards = 1'100;  // two full pages and part of a third
    for (int c = 0; c < kCards; ++c) {
        // One card alone carries the word marmalade. The word back is then left in 1,099 cards,
        // since the updated card k does not contain it either.
        put("cards", remoteCard(QStringLiteral("c%1").arg(c, 4, 10, QLatin1Char('0')),
                                c == 7 ? QStringLiteral("marmalade") : QStringLiteral("back"), kTen + c));
    }
    // Holding the catch-up keeps the search rows of the added cards outstanding, so the state
    // before indexing can be checked without a race.
    FtsBackfill::holdForTesting(true);
    ASSERT_FALSE(sync().has_value());
    const auto found = [](const char* word) {
        // The limit lies well above the 1,101 cards, so the result for the word back is not cut
        // off.
        return await(DB::searchCardIds(QString::fromLatin1(word), 10'000));
    };
    // The same expectations are used before and after indexing: a search must not show which of
    // the two states it is in.
    const auto expectFound = [&] {
        EXPECT_EQ(found("marmalade"), QStringList{"c0007"});
        EXPECT_EQ(found("xylophone"), QStringList{"k"});
        EXPECT_TRUE(found("quokka").isEmpty());
        EXPECT_EQ(found("back").size(), kCards - 1);
    };
    // If the catch-up were already done, the first round of checks would say nothing about
    // searching while it is outstanding.
    EXPECT_TRUE(FtsBackfill::isPending());
    expectFound();
    FtsBackfill::holdForTesting(false);
    ASSERT_TRUE(test_support::waitUntil([] { return !FtsBackfill::isPending(); }, 60000));
    expectFound();
    // The total and the number of distinct cards must both be 1,101. Together they show that no
    // card is missing from the search table and none is in it twice.
    EXPECT_EQ(cell("SELECT count(*) FROM cards_fts").toLongLong(), kCards + 1);
    EXPECT_EQ(cell("SELECT count(DISTINCT card_id) FROM cards_fts").toLongLong(), kCards + 1);
}

// ---- An edit made while the pull waits ----

TEST_F(SyncPullTest, AnEditMadeWhileAMediaDownloadIsPendingIsKeptAndPushedNext) {
    await(MediaService::instance().init(*DB::currentUid()));
    const qint64 now = timers.nowMs();
    // The first run gives the device a synced copy, so the next one deals with a change to a known
    // card.
    put("cards", remoteCard("c", "old", now - 5000));
    ASSERT_FALSE(sync().has_value());
    ASSERT_EQ(back("c"), "old");

    // Another device changed the card and its image; while this device fetches the image the
    // user edits the card.
    put("cards", remoteCard("c", "new [media:image:pic.png]", now + 1000));
    engine.cloudMedia.insert("pic.png", "png");
    // Moves the device's clock to now + 2000, past the remote change at now + 1000, so the edit
    // made during the download comes after it.
    timers.advance(2000);
    // The hook runs after the pull has read the remote card and before it stores it. The store
    // therefore has to judge by the row as it is at that moment; a decision made before the
    // download would overwrite the edit.
    engine.beforeDownload = [](QString) -> QCoro::Task<void> {
        const std::optional<FlashCard> card = co_await DB::getCard("c");
        co_await DB::updateCard(card->copyWith({.back = QStringLiteral("edited here")}));
    };
    ASSERT_FALSE(sync().has_value());
    EXPECT_EQ(back("c"), "edited here");
    // The edit came too late to be sent in this run, so the flag must stay 0 for the next run to
    // pick it up.
    EXPECT_EQ(syncedFlag("c"), 0);

    // Without this, another download in the next run would edit the card again.
    engine.beforeDownload = nullptr;
    ASSERT_FALSE(sync().has_value());
    EXPECT_EQ(syncedFlag("c"), 1);
    QString cloudBack;
    for (const QJsonValue& c : cloud.cards(uid)) {
        if (c.toObject().value("id").toString() == "c") cloudBack = c.toObject().value("back").toString();
    }
    EXPECT_EQ(cloudBack, "edited here");
}
