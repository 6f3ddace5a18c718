/*
 * Drives whole sync runs through the engine, the local database and the fake service, and compares
 * what each side holds afterwards. Most tests arrange local data and a fault or a service state,
 * call sync() to the end, then often run once more without the fault to show that nothing was
 * lost. Tests that change the profile in mid-run instead hold a request in the service, act while
 * it waits, and release it. Where rows share one fixture, faults are cleared and held requests
 * released before the next run, or they would leak into it.
 */
#include "sync_run_fixture.h"

#include "models/app_settings.h"
#include "services/profile_manager.h"
#include "support/http_client.h"

using test_support::await;
using test_support::waitUntil;

namespace {

const QString kCardsPath = QStringLiteral("/v1/cards");
const QString kLogsPath = QStringLiteral("/v1/cardsrecord");

// Sets only the method and the path. The fault's count and its number of skipped requests stay as
// the caller made them.
FakeCloudService::Fault on(const QByteArray& method, const QString& path, FakeCloudService::Fault f) {
    f.method = method;
    f.pathPrefix = path;
    return f;
}

}  // namespace

// ---- Outcomes of one run ----

TEST_F(SyncRunTest, OutcomeTable) {
    // The expected values describe the row's own run, not the clean run the loop makes before it.
    struct Row {
        const char* name;
        std::function<void()> arrange;
        SyncStatus status;
        std::optional<QString> lastError;  // "*": any text
        std::optional<QString> notice;
        std::optional<bool> result;  // none: the failure is passed on
    };
    // Lives outside the rows because the lock must still be held while the run tries to start.
    std::optional<TaskLock> other;
    const QList<Row> rows = {
        {"complete", [] {}, SyncStatus::success, std::nullopt, std::nullopt, true},
        {"lock taken", [&] { other.emplace(engine.tryAcquireLock(TaskLockState::backingUp)); }, SyncStatus::success,
         std::nullopt, "taskBusy", false},
        {"no session", [] { AuthService::setSessionToken(std::nullopt); }, SyncStatus::idle,
         "Login required for cloud sync.", std::nullopt, false},
        {"clock drift",
         [&] {
             AppSettings::instance().autoSyncNotifier().setValue(true);
             // Five minutes ahead of the program's clock. The loop sets it back before the next
             // row.
             cloud.setClock(timers.nowMs() + 5 * 60'000);
         },
         SyncStatus::error, "Time drift detected, sync disabled", "timeDesync", false},
        {"no user id", [] { AuthService::setUser(std::nullopt); }, SyncStatus::error, "Missing user ID.", std::nullopt,
         false},
        {"banned", [&] { cloud.user(uid)->banned = true; }, SyncStatus::error, "Account suspended", "userBanned",
         std::nullopt},
        {"storage reason",
         [&] {
             // Without a queued card there would be no POST to meet the fault.
             addCards(1, "s");
             cloud.addFault(on("POST", kCardsPath, FakeCloudService::Fault::answer(413, R"({"reason":"storage"})")));
         },
         SyncStatus::error, "Storage quota exceeded", "storageQuotaFull", std::nullopt},
        {"cards reason",
         [&] {
             addCards(1, "q");
             // The card is accepted first, then its log meets the refusal. Unlike a quota met
             // while pushing cards, this one ends the run with a failure.
             addLogs("q0", 1);
             cloud.addFault(on("POST", kLogsPath, FakeCloudService::Fault::answer(400, R"({"reason":"cards"})")));
         },
         SyncStatus::error, "Card quota exceeded", "cardQuotaFull", std::nullopt},
        {"other failure",
         [&] {
             addCards(1, "o");
             cloud.addFault(on("POST", kCardsPath, FakeCloudService::Fault::answer(500, R"({"error":"down"})")));
         },
         SyncStatus::error, "*", std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts signed in with a fresh engine state.
        signedIn.signIn();
        AuthService::setUser(signedIn.user());
        AppSettings::instance().autoSyncNotifier().setValue(false);
        cloud.setClock(timers.nowMs());
        cloud.clearFaults();
        cloud.user(uid)->banned = false;
        other.reset();
        engine.noticeNotifier().setValue(std::nullopt);
        // A clean run sends what a failed row left queued and brings the status to success. The
        // "lock taken" row relies on that: its run never starts, so the status stays as it was
        // here.
        ASSERT_FALSE(sync().has_value());
        ASSERT_EQ(engine.status(), SyncStatus::success);

        row.arrange();
        const std::optional<QString> failure = sync();
        EXPECT_EQ(engine.status(), row.status);
        // The text is not fixed, but it must be the same one the caller received.
        if (row.lastError == "*") {
            ASSERT_TRUE(engine.lastError().has_value());
            EXPECT_EQ(engine.lastError(), failure);
        } else {
            EXPECT_EQ(engine.lastError(), row.lastError);
        }
        EXPECT_EQ(noticeCode(), row.notice);
        // Tests whether a result is expected, not its value: a row expecting false also comes
        // here, since such a run ends early without throwing.
        if (row.result) {
            EXPECT_FALSE(failure.has_value()) << failure->toStdString();
            EXPECT_EQ(result, *row.result);
        } else {
            EXPECT_TRUE(failure.has_value());
        }
        // Whatever the end, the run leaves nothing held.
        EXPECT_FALSE(DB::syncInProgress);
        EXPECT_FALSE(engine.progressNotifier().value().has_value());
        // Gives back the lock the test itself took, or the check below would find that one.
        other.reset();
        EXPECT_EQ(engine.lockState(), TaskLockState::idle);
    }
}

// ---- The sync epoch ----

TEST_F(SyncRunTest, ServiceEpochAheadRaisesTheConflictAndMovesNoData) {
    addCards(3);
    // The local epoch 4 is behind the service's 5, which makes the run stop and wait for a
    // decision.
    await(DB::setSetting("sync_epoch", QVariant::fromValue<qlonglong>(4)));
    cloud.user(uid)->syncEpoch = 5;
    ASSERT_FALSE(sync().has_value());
    EXPECT_FALSE(result);
    EXPECT_EQ(engine.conflictNotifier().value(), SyncConflictState::pending);
    // A conflict is neither a success nor an error, and sync() reports no failure, only a false
    // result.
    EXPECT_EQ(engine.status(), SyncStatus::idle);
    // The count covers paths starting with /v1/cards, so the tombstones were not read either.
    EXPECT_EQ(dataRequests(), 0);
    EXPECT_EQ(unsyncedCards(), 3);
}

// Only a service epoch ahead of the local one is a conflict. With 5 here and 4 there the run goes
// on, and the local 5 is not lowered to match.
TEST_F(SyncRunTest, LocalEpochAheadProceedsAndKeepsIt) {
    addCards(3);
    await(DB::setSetting("sync_epoch", QVariant::fromValue<qlonglong>(5)));
    cloud.user(uid)->syncEpoch = 4;
    ASSERT_FALSE(sync().has_value());
    EXPECT_TRUE(result);
    EXPECT_EQ(unsyncedCards(), 0);
    EXPECT_EQ(DB::getSetting<qint64>("sync_epoch", 0), 5);
}

// An unreadable epoch ends the run: a device that missed a wipe must not push its old data.
TEST_F(SyncRunTest, UnreadableEpochFailsTheRunBeforeAnyData) {
    using Kind = FakeCloudService::Fault::Kind;
    struct Row {
        const char* name;
        FakeCloudService::Fault fault;
    };
    // The count of -1 keeps the fault in place until it is cleared, so a repeated request cannot
    // slip through.
    const QList<Row> rows = {
        {"status 500", FakeCloudService::Fault::answer(500, "{}", -1)},
        {"dropped", FakeCloudService::Fault::of(Kind::Drop, -1)},
        {"hanging", FakeCloudService::Fault::of(Kind::Hold, -1)},
    };
    // Queued once for all rows: no row may send it, so the last run still finds all of it.
    addCards(2);
    addLogs("c0", 2);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cloud.clearLog();
        cloud.addFault(on("GET", "/v1/u/me", row.fault));
        const std::optional<QString> failure = sync();
        cloud.clearFaults();
        // Ends the request the hanging row left open, so that it does not reach into the next row.
        cloud.releaseHeld();
        EXPECT_TRUE(failure.has_value());
        EXPECT_EQ(engine.status(), SyncStatus::error);
        EXPECT_TRUE(engine.lastError().has_value());
        EXPECT_EQ(dataRequests(), 0);
        EXPECT_EQ(unsyncedCards(), 2);
    }
    // With the epoch readable again the same data goes out, with no repair step in between.
    ASSERT_FALSE(sync().has_value());
    EXPECT_EQ(unsyncedCards(), 0);
    EXPECT_EQ(unsyncedLogs(), 0);
}

// ---- Failures at each step ----

TEST_F(SyncRunTest, FailureAtAnyStepLosesNothingAndTheNextRunCompletes) {
    using Kind = FakeCloudService::Fault::Kind;
    struct Row {
        const char* name;
        QByteArray method;
        QString path;
        FakeCloudService::Fault fault;
        // Whether the faulted run is to end with an error. The run after it must succeed in either
        // case.
        bool runFails;
    };
    const auto status = [](int code) { return FakeCloudService::Fault::answer(code, R"({"error":"refused"})", -1); };
    // Skips one matching request, so the fault starts at the second batch and, with a count of -1,
    // lasts from there on.
    const auto second = [](FakeCloudService::Fault f) {
        f.after = 1;
        return f;
    };
    const auto third = [](FakeCloudService::Fault f) {
        f.after = 2;
        return f;
    };
    // The group push is the one step whose failure does not end the run: the group stays queued
    // and goes out with the next one.
    const QList<Row> rows = {
        {"epoch 401", "GET", "/v1/u/me", status(401), true},
        {"epoch 429", "GET", "/v1/u/me", status(429), true},
        {"epoch dropped", "GET", "/v1/u/me", FakeCloudService::Fault::of(Kind::Drop, -1), true},
        {"epoch hangs", "GET", "/v1/u/me", FakeCloudService::Fault::of(Kind::Hold, -1), true},
        // Nothing is pushed without the deletions made elsewhere.
        {"tombstones", "GET", "/v1/cardstomb", status(500), true},
        {"group push", "POST", "/v1/groups", status(500), false},
        {"card deletion", "DELETE", "/v1/cards/batch", status(500), true},
        {"card batch 2 of 3", "POST", kCardsPath, second(status(500)), true},
        {"log batch 3", "POST", kLogsPath, third(status(500)), true},
        {"log batch 3 dropped", "POST", kLogsPath, third(FakeCloudService::Fault::of(Kind::Drop, -1)), true},
    };
    for (qsizetype n = 0; n < rows.size(); ++n) {
        const Row& row = rows.at(n);
        SCOPED_TRACE(row.name);
        // A fresh profile of the same user each time, and an empty service.
        await(DB::close());
        // The reset also removes the user, so it is added again. Both copies of the id must
        // follow, because the helpers read uid and the sign-in uses signedIn.
        cloud.reset();
        cloud.setClock(timers.nowMs());
        uid = cloud.addUser(account_test::kEmail, account_test::kPassword);
        signedIn.uid = uid;
        signedIn.signIn();
        AuthService::setUser(signedIn.user());
        // Another profile id per row, so no row finds the data of the one before.
        await(DB::init(QString::number(70000 + n)));
        // The engine outlives the row. Its last sync time would otherwise carry over into a
        // profile that has never synced.
        await(engine.resetSyncTimestamp());

        await(DB::addGroup("Verbs"));
        const QString verbs = *DB::getGroupUuid("Verbs");
        // With d1, which stays alive below, 1101 cards are pushed as 500 + 500 + 101, so a second
        // of three batches exists.
        addCards(1100, "c", verbs);
        // 11 cards with 100 logs each: 1100 logs, sent as 500 + 500 + 100.
        for (int i = 0; i < 11; ++i) addLogs(QStringLiteral("c%1").arg(i), 100);
        addCards(2, "d");
        // Gives the card deletion step something to send.
        await(DB::deleteCards({"d0"}));
        // Still counts d0, whose row stays until its deletion is taken. That is why the later
        // checks allow for one card fewer.
        const qint64 cardsBefore = localCards();
        const qint64 logsBefore = localLogs();

        cloud.addFault(on(row.method, row.path, row.fault));
        const std::optional<QString> failure = sync();
        cloud.clearFaults();
        cloud.releaseHeld();
        EXPECT_EQ(failure.has_value(), row.runFails) << failure.value_or("(none)").toStdString();
        EXPECT_EQ(engine.status(), row.runFails ? SyncStatus::error : SyncStatus::success);
        // Only the deleted card may have gone, once the service took its deletion.
        EXPECT_GE(localCards(), cardsBefore - 1);
        // A log is never removed by a failed run, not even when its batch was cut off without an
        // answer.
        EXPECT_EQ(localLogs(), logsBefore);

        ASSERT_FALSE(sync().has_value());
        EXPECT_EQ(engine.status(), SyncStatus::success);
        EXPECT_EQ(unsyncedCards(), 0);
        EXPECT_EQ(unsyncedLogs(), 0);
        EXPECT_EQ(localCards(), cardsBefore - 1);
        // 1100 + d1, each once although some batches were sent twice. d0 never reached the
        // service.
        EXPECT_EQ(cloud.cards(uid).size(), 1101);
        EXPECT_EQ(cloudLiveCards(), 1101);
        EXPECT_EQ(cloud.logs(uid).size(), 1100);
        // Verbs and one more that the profile has without the test adding it.
        EXPECT_EQ(cloud.groups(uid).size(), 2);
    }
}

// ---- Edits and deletions made while their batch is in flight ----

TEST_F(SyncRunTest, EditsWhileTheirBatchIsInFlightStayUnsynced) {
    await(DB::addGroup("Verbs"));
    const QString verbs = *DB::getGroupUuid("Verbs");
    addCards(3, "c", verbs);
    // Two holds, met in turn: groups are pushed before cards, so the first stop is the group
    // request and the second the card batch.
    cloud.addFault(on("POST", "/v1/groups", FakeCloudService::Fault::of(FakeCloudService::Fault::Kind::Hold)));
    cloud.addFault(on("POST", kCardsPath, FakeCloudService::Fault::of(FakeCloudService::Fault::Kind::Hold)));

    auto waiter = std::make_shared<test_support::detail::Waiter>();
    auto out = std::make_shared<std::optional<bool>>();
    // Started by hand, because sync() returns only at the end of the run and leaves no moment to
    // edit.
    auto driver = test_support::detail::drive(engine.requestSync(SyncReason::manual), waiter, out);

    ASSERT_TRUE(waitUntil([&] { return cloud.heldCount() == 1; }));
    // The held request already carries the old name. Its acceptance must not mark the new one as
    // synced.
    await(DB::renameGroup("Verbs", "Irregular verbs"));
    cloud.releaseHeld();
    // Now the card batch is waiting, with all three cards as they were before the edits below.
    ASSERT_TRUE(waitUntil([&] { return cloud.heldCount() == 1; }));
    const FlashCard* card = nullptr;
    for (const FlashCard& c : DB::cardsCache()) {
        if (c.id() == "c1") card = &c;
    }
    ASSERT_NE(card, nullptr);
    const FlashCard edited = card->copyWith({.back = QStringLiteral("edited while in flight")});
    await(DB::updateCard(edited));
    await(DB::deleteCard("c2"));
    cloud.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return waiter->done; }, 10000));
    ASSERT_FALSE(waiter->error);
    EXPECT_TRUE(**out);

    // The edited c1 and the deleted c2. Only c0 is still what the service accepted.
    EXPECT_EQ(unsyncedCards(), 2);
    // The renamed group, for the same reason.
    EXPECT_EQ(scalar("SELECT count(*) FROM groups WHERE synced = 0"), 1);

    ASSERT_FALSE(sync().has_value());
    EXPECT_EQ(unsyncedCards(), 0);
    EXPECT_EQ(localCards(), 2);
    // c2 was stored by the held batch, so its deletion had to be sent by this second run.
    EXPECT_EQ(cloudLiveCards(), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM groups WHERE synced = 0"), 0);
    QString cloudName;
    for (const QJsonValue& g : cloud.groups(uid)) {
        if (g.toObject().value("id").toString() == verbs) cloudName = g.toObject().value("name").toString();
    }
    EXPECT_EQ(cloudName, "Irregular verbs");
    QString cloudBack;
    for (const QJsonValue& c : cloud.cards(uid)) {
        if (c.toObject().value("id").toString() == "c1") cloudBack = c.toObject().value("back").toString();
    }
    EXPECT_EQ(cloudBack, "edited while in flight");
}

// ---- A sign-out during a run ----

TEST_F(SyncRunTest, SignOutDuringARunWritesNothingIntoTheGuestProfile) {
    addCards(3);
    addLogs("c0", 5);
    // Stops the run after it has read the user's cards and before it can mark them, the point
    // where a late write would land in whichever profile is open.
    cloud.addFault(on("POST", kCardsPath, FakeCloudService::Fault::of(FakeCloudService::Fault::Kind::Hold)));
    auto waiter = std::make_shared<test_support::detail::Waiter>();
    auto out = std::make_shared<std::optional<bool>>();
    auto driver = test_support::detail::drive(engine.requestSync(SyncReason::manual), waiter, out);
    ASSERT_TRUE(waitUntil([&] { return cloud.heldCount() == 1; }));

    // The shell's sign-out: session gone, the guest profile opened in its place.
    AuthService::setSessionToken(std::nullopt);
    AuthService::setUser(std::nullopt);
    await(DB::close());
    await(DB::init(account_test::kGuest));
    // A card of the guest's own, so that a wrong mark or a pulled card would show in the counts
    // below.
    addCards(1, "guest");
    cloud.releaseHeld();
    ASSERT_TRUE(waitUntil([&] { return waiter->done; }, 10000));
    // The run must end with an error once its profile is gone, not carry on in the new one.
    EXPECT_TRUE(waiter->error);
    EXPECT_EQ(engine.status(), SyncStatus::error);
    EXPECT_FALSE(DB::syncInProgress);

    EXPECT_EQ(localCards(), 1);
    EXPECT_EQ(localLogs(), 0);
    // The guest's card stays unsynced: the acceptance that came late belonged to the other
    // profile.
    EXPECT_EQ(unsyncedCards(), 1);
    // Nor may the run's closing settings be written, as the guest would then seem to have synced.
    EXPECT_EQ(scalar("SELECT count(*) FROM settings WHERE key IN ('last_sync_timestamp', "
                     "'cardsrecord_sync_backfill_v1_done')"),
              0);
}

// ---- Deletions that share one time ----

TEST_F(SyncRunTest, TombstonePagesStuckAtOneTimeStopWithALine) {
    // 600 cards the service deletes at one moment: a full page whose latest deletion time is
    // the start it was asked from would come back the same for ever.
    const QStringList ids = addCards(600, QStringLiteral("t"));
    // The test talks to the service directly, so the engine learns of these deletions only from
    // the tombstones.
    const test_support::RawHeaders headers{{"Authorization", "Bearer " + cloud.issueToken(uid).toLatin1()},
                                           {"Content-Type", "application/json"}};
    // Cards are posted as an array, deletions as an object of ids, so the body is written by its
    // kind.
    const auto send = [&](const QByteArray& method, const QString& path, const QJsonValue& body) {
        const QByteArray bytes = body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                                                : QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
        return test_support::httpRequest(cloud.port(), method, path, bytes, headers).status;
    };
    // The cards must exist in the service before they can be deleted there.
    for (qsizetype from = 0; from < ids.size(); from += 300) {
        QJsonArray cards;
        for (const QString& id : ids.mid(from, 300)) {
            cards.append(QJsonObject{{"id", id}, {"user_id", QString::number(uid)}, {"front", "f"}, {"back", "b"},
                                     {"group_id", QString(kDefaultGroupId)}, {"reps", 0}, {"stability", 0.0},
                                     {"difficulty", 2.5}, {"elapsed_days", 0}, {"scheduled_days", 0}, {"lapses", 0},
                                     {"state", 0}, {"next_review", 1.0}, {"created_at", 1.0}, {"updated_at", 1.0},
                                     {"last_review", QJsonValue::Null}, {"deleted_at", QJsonValue::Null}});
        }
        ASSERT_EQ(send("POST", kCardsPath, cards), 200);
    }
    for (qsizetype from = 0; from < ids.size(); from += 60) {
        ASSERT_EQ(send("DELETE", QStringLiteral("/v1/cards/batch"),
                       QJsonObject{{"ids", QJsonArray::fromStringList(ids.mid(from, 60))}}),
                  200);
    }
    // The service's clock is not moved during the requests, so this is the deletion time of all
    // 600 cards.
    const qint64 deletedAt = cloud.now();
    // The requests made above must not count as the run's.
    cloud.clearLog();

    // The first run reads from the beginning: the second page is the first again.
    ASSERT_FALSE(sync().has_value());
    EXPECT_TRUE(result);
    EXPECT_EQ(engine.status(), SyncStatus::success);
    // The full page of 500, then the same page again from its latest time. That second answer is
    // what shows there is no progress, and the run still ends as a success.
    EXPECT_EQ(requests("GET", QStringLiteral("/v1/cardstomb")), 2);
    const QString stuck = QStringLiteral("Card tombstones stuck at one deletion time (%1): paging stopped").arg(deletedAt);
    EXPECT_TRUE(hasLine(stuck));
    // The first page's deletions are applied; the other 100 cards stay (the pull brings them).
    EXPECT_EQ(localCards(), 100);
    // The cards kept in memory must lose the deleted ones along with the database.
    EXPECT_EQ(DB::cardsCache().size(), 100);

    // A later run starts a few seconds before that time: the page, then the same page again.
    cloud.clearLog();
    lines.clear();
    ASSERT_FALSE(sync().has_value());
    EXPECT_EQ(engine.status(), SyncStatus::success);
    EXPECT_EQ(requests("GET", QStringLiteral("/v1/cardstomb")), 2);
    EXPECT_TRUE(hasLine(stuck));
}

// ---- A group joined into its twin on another device ----

// Another device joined this profile's group into a twin of the same name with a lower id: it
// moved the cards there and deleted the group. This device joins it too: its cards, and its
// own change to one of them, stay, in the twin.
TEST_F(SyncRunTest, AGroupJoinedIntoItsTwinElsewhereIsJoinedHereNotDeleted) {
    await(DB::addGroup("Verbs"));
    const QString mine = *DB::getGroupUuid("Verbs");
    // Both cards start in the group that is about to vanish, and are synced so that only v0 will
    // carry a local change.
    addCards(2, "v", mine);
    ASSERT_FALSE(sync().has_value());
    ASSERT_EQ(cloudLiveCards(), 2);

    // Moves both clocks on, so that what the other device does is stamped later than this
    // profile's first sync.
    timers.advance(60'000);
    cloud.setClock(timers.nowMs());
    // Almost all zeros, so it compares lower than this profile's own id and the twin is the group
    // that stays.
    const QString twin = QStringLiteral("00000000000000000000000000000001");
    // Writes into the service's store directly, as if the other device had already pushed it.
    cloud.putRawItem(uid, "groups",
                     QJsonObject{{"id", twin},
                                 {"name", "Verbs"},
                                 {"updated_at", double(cloud.now())},
                                 {"deleted_at", QJsonValue::Null}});
    for (const QJsonValue& c : cloud.cards(uid)) {
        QJsonObject card = c.toObject();
        card.insert("group_id", twin);
        // The newer time makes the moved copy win over the one this profile holds.
        card.insert("updated_at", double(cloud.now()));
        cloud.putRawItem(uid, "cards", card);
    }
    const test_support::RawHeaders headers{{"Authorization", "Bearer " + cloud.issueToken(uid).toLatin1()}};
    // Sent as a real request, unlike the items above, so that the service records the deletion
    // itself and hands out its tombstone.
    ASSERT_EQ(test_support::httpRequest(cloud.port(), "DELETE", QStringLiteral("/v1/groups?id=") + mine, {},
                                        headers)
                  .status,
              200);
    // One second past the service's clock: the edit below is newer than the moved copy of v0, so
    // its text must survive the pull.
    timers.advance(1000);
    // Read before the sync, so the edited card still names the old group. The run has to bring the
    // edit and the new group together.
    const std::optional<FlashCard> card = await(DB::getCard("v0"));
    await(DB::updateCard(card->copyWith({.back = QStringLiteral("changed here")})));

    ASSERT_FALSE(sync().has_value());
    // The name now leads to the twin, so the two groups of one name have become one.
    EXPECT_EQ(DB::getGroupUuid("Verbs"), twin);
    // Applying the group's tombstone as a plain deletion would have taken both cards with it, here
    // and in the service.
    EXPECT_EQ(localCards(), 2);
    EXPECT_EQ(cloudLiveCards(), 2);
    for (const FlashCard& c : DB::cardsCache()) EXPECT_EQ(c.groupId(), twin) << c.id().toStdString();
    for (const QJsonValue& c : cloud.cards(uid)) {
        EXPECT_EQ(c.toObject().value("group_id").toString(), twin);
        if (c.toObject().value("id").toString() == "v0")
            EXPECT_EQ(c.toObject().value("back").toString(), "changed here");
    }
}
