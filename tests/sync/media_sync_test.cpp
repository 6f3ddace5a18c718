// The run's media steps against the fake cloud: uploads with a card, the redundant report and
// the media inventory with its budget, pauses, progress and persisted state.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include "media_sync_fixture.h"
#include "sync/card_repository.h"
#include "sync_service_access.h"

namespace {

// Short forms of the engine's media steps, each run to its end on the manual clock.
class MediaSync : public MediaCloudTest {
protected:
    // The id is the same each time, which does no harm as these cards are handed straight to the
    // upload and not stored.
    FlashCard card(const QString& front, const QString& back = QStringLiteral("back")) {
        return FlashCard({.id = QStringLiteral("k"), .front = front, .back = back, .groupId = QString(kDefaultGroupId)});
    }
    bool upload(const FlashCard& c) { return run(engine->uploadCardMedia(c, CardRepository())); }
    void inventory(bool automatic = false, QList<QPair<int, int>>* calls = nullptr, QList<qint64>* waits = nullptr) {
        // The callback copies the pointer, so the list must outlive the run; with null the
        // progress is dropped.
        run(engine->syncMediaInventory(CardRepository(), automatic,
                                        [calls](int done, int total) {
                                            if (calls) calls->append({done, total});
                                        }),
            waits);
    }
    // Reads the counts from the setting rather than from the engine. Text that is not a JSON
    // object gives an empty object.
    QJsonObject storedRetries() {
        return QJsonDocument::fromJson(DB::getSetting<QString>(QStringLiteral("media_retry_cache")).toUtf8()).object();
    }
};

}  // namespace

// Follows the upload of one card from no references, through missing and present files, to a
// repeat that has nothing left to send.
TEST_F(MediaSync, UploadWithCard) {
    writeFile(QStringLiteral("a.jpg"), "aaa");
    writeFile(QStringLiteral("b.mp3"), "bbb");
    writeFile(QStringLiteral("c.png"), "ccc");
    cloud.putMedia(uid, QStringLiteral("c.png"), "ccc");

    // No references: true without a request.
    EXPECT_TRUE(upload(card(QStringLiteral("plain"))));
    // A file missing locally is not even checked.
    EXPECT_TRUE(upload(card(QStringLiteral("[media:image:gone.jpg]"))));
    // The log was not cleared in between, so this covers both cards above.
    EXPECT_EQ(mediaRequests(), 0);

    // a and b are checked and sent, c is checked only; the same file named twice goes once.
    EXPECT_TRUE(upload(card(QStringLiteral("[media:image:a.jpg] [media:image:c.png] media:a.jpg"),
                            QStringLiteral("[media:audio:b.mp3] media/x.jpg"))));
    // The three checks are for a.jpg, c.png and b.mp3. The second mention of a.jpg adds none, and
    // "media/x.jpg" has no colon and is not a reference.
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/media/exists")).size(), 3);
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/media"), "POST").size(), 2);
    EXPECT_EQ(cloud.mediaFile(uid, QStringLiteral("a.jpg")), QByteArray("aaa"));
    EXPECT_EQ(cloud.mediaFile(uid, QStringLiteral("b.mp3")), QByteArray("bbb"));

    // Already there now: nothing sent again.
    cloud.clearLog();
    // Clearing the log leaves the cloud's files, so the check now finds a.jpg.
    EXPECT_TRUE(upload(card(QStringLiteral("[media:image:a.jpg]"))));
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/media"), "POST").size(), 0);
}

// Separates the failures that make the upload return false from those that leave it as an
// exception.
TEST_F(MediaSync, UploadFailures) {
    writeFile(QStringLiteral("a.jpg"), "aaa");
    writeFile(QStringLiteral("b.jpg"), "bbb");
    const FlashCard both = card(QStringLiteral("[media:image:a.jpg] [media:image:b.jpg]"));

    // A refused upload fails the card, the other file still goes.
    Fault refused = Fault::answer(500, "broken");
    // Limited to POST so that the existence checks still pass and the fault falls on one of the
    // two uploads.
    refused.method = "POST";
    cloud.addFault(refused);
    EXPECT_FALSE(upload(both));
    EXPECT_EQ(cloud.mediaNames(uid).size(), 1);
    EXPECT_FALSE(engine->quotaStop());

    // A name the existence check refuses fails that card only, without an error.
    cloud.clearLog();
    Fault bad = Fault::answer(400, "{\"error\":\"bad checksum\"}");
    bad.pathPrefix = QStringLiteral("/v1/media/exists");
    cloud.addFault(bad);
    // The file has to exist here: a reference without a local file would return true without
    // reaching the check.
    writeFile(QStringLiteral("odd.jpg"), "odd");
    EXPECT_FALSE(upload(card(QStringLiteral("[media:image:odd.jpg]"))));
    EXPECT_TRUE(requestsTo(QStringLiteral("/v1/media"), "POST").isEmpty());
    // The next card goes through, the file refused before included.
    EXPECT_TRUE(upload(both));
    // One file was already in the cloud from the first attempt; this one adds the other.
    EXPECT_EQ(cloud.mediaNames(uid).size(), 2);

    // Any other failed check ends the card with that failure.
    for (Fault f : {Fault::answer(500, {}, -1), Fault::answer(401, {}, -1), Fault::of(Fault::Kind::Hold, -1)}) {
        // A count of -1 keeps the fault in force until clearFaults, so each round must remove its
        // own before the next.
        SCOPED_TRACE(f.status);
        f.pathPrefix = QStringLiteral("/v1/media/exists");
        cloud.addFault(f);
        // Short limits let the held request run into its timeout quickly instead of stalling the
        // test.
        RemoteProvider::setTimeoutsForTesting(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
        // failureOf gives "(no failure)" when nothing was thrown, so any other text means that the
        // check's failure reached the caller.
        EXPECT_NE(cloud_test::failureOf([&] { upload(card(QStringLiteral("[media:image:a.jpg]"))); }), QStringLiteral("(no failure)"));
        cloud.clearFaults();
        cloud.releaseHeld();
    }

    // The storage quota: false, the quota stop, its notice and an error text.
    writeFile(QStringLiteral("big.bin"), QByteArray(5000, 'x'));
    // The file's 5000 bytes exceed the user's 1000, so the upload itself is refused.
    cloud.user(uid)->storageQuota = 1000;
    EXPECT_FALSE(upload(card(QStringLiteral("[media:big.bin]"))));
    EXPECT_TRUE(engine->quotaStop());
    // Asserted, not expected, because the next line dereferences the notice.
    ASSERT_TRUE(engine->noticeNotifier().value());
    EXPECT_EQ(engine->noticeNotifier().value()->code, QStringLiteral("storageQuotaFull"));
    EXPECT_EQ(engine->lastError(), SyncService::kStorageQuotaText);
}

// Checks how references become batches of names, and that this report swallows its own errors.
TEST_F(MediaSync, RedundantReport) {
    for (int i = 0; i < 1001; ++i) cloud.putMedia(uid, QStringLiteral("r%1.jpg").arg(i), "r");
    run(engine->markRemoteMediaAsRedundant({}));
    // Neither string yields a usable name: one has no colon after "media", the other leaves the
    // directory. The list ends up empty and no request is sent, as with an empty list.
    run(engine->markRemoteMediaAsRedundant({QStringLiteral("media/x.jpg"), QStringLiteral("[media:image:../x]")}));
    EXPECT_EQ(mediaRequests(), 0);

    QStringList refs;
    for (int i = 0; i < 1001; ++i) refs << QStringLiteral("[media:image:r%1.jpg]").arg(i);
    // A repeat of r0.jpg makes 1002 references but still 1001 names. They go as 500, 500 and 1; a
    // kept duplicate would make the last batch two names.
    refs << QStringLiteral("[media:image:r0.jpg]");
    run(engine->markRemoteMediaAsRedundant(refs));
    const auto patches = requestsTo(QStringLiteral("/v1/media"), "PATCH");
    ASSERT_EQ(patches.size(), 3);
    EXPECT_EQ(QJsonDocument::fromJson(patches[0].body).object().value("ids").toArray().size(), 500);
    // The last batch holding just r1000.jpg also shows that names keep the order of the
    // references.
    EXPECT_EQ(QJsonDocument::fromJson(patches[2].body).object().value("ids").toArray(), QJsonArray{"r1000.jpg"});
    EXPECT_EQ(cloud.mediaNames(uid, true).size(), 1001);

    // Failures never reach the caller.
    cloud.addFault(Fault::answer(500));
    run(engine->markRemoteMediaAsRedundant({QStringLiteral("a.jpg")}));
    AuthService::setSessionToken(std::nullopt);
    run(engine->markRemoteMediaAsRedundant({QStringLiteral("a.jpg")}));
    // Three patches came from the batches above, so the two failing calls together added only one:
    // a failed report is not sent again, and without a session token no request is made.
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/media"), "PATCH").size(), 4);
}

// Covers a whole inventory: progress figures, uploads, downloads in groups of three, and the time
// stored at the end.
TEST_F(MediaSync, InventoryProgressGroupsAndUploads) {
    // 10 unsynced cards, 2 with media: one sends its local file, four files come down.
    writeFile(QStringLiteral("local.jpg"), "local");
    QList<QPair<QString, QString>> sides;
    sides.append({QStringLiteral("[media:image:local.jpg] [media:image:m1.jpg]"), QStringLiteral("[media:audio:m2.mp3]")});
    sides.append({QStringLiteral("media:m3.jpg"), QStringLiteral("[media:m4.jpg]")});
    for (int i = 0; i < 8; ++i) sides.append({QStringLiteral("text %1").arg(i), QStringLiteral("back")});
    addCards(sides);
    for (const char* name : {"m1.jpg", "m2.mp3", "m3.jpg", "m4.jpg"}) cloud.putMedia(uid, QString::fromLatin1(name), name);

    QList<QPair<int, int>> calls;
    QList<qint64> waits;
    inventory(false, &calls, &waits);
    // Progress has two phases with different totals. Uploads count the 2 cards with media;
    // downloads then count on from the 10 cards, so the 4 files run from 11 to 14 of 14.
    EXPECT_EQ(calls, (QList<QPair<int, int>>{{1, 2}, {2, 2}, {11, 14}, {12, 14}, {13, 14}, {14, 14}}));
    // Four files make a group of three and a group of one, and the last group is followed by a
    // pause too.
    EXPECT_EQ(waits, (QList<qint64>{100, 100}));
    for (const char* name : {"m1.jpg", "m2.mp3", "m3.jpg", "m4.jpg"}) EXPECT_EQ(bytesOf(QString::fromLatin1(name)), QByteArray(name));
    EXPECT_EQ(cloud.mediaFile(uid, QStringLiteral("local.jpg")), QByteArray("local"));
    // The time in memory and the stored setting both match the manual clock as it stands after the
    // run.
    EXPECT_EQ(engine->lastMediaSyncTime(), timers.nowMs());
    EXPECT_EQ(DB::getSetting<qint64>(QStringLiteral("last_media_sync_time")), timers.nowMs());

    // Seven missing files go as 3, 3 and 1, with a pause after each group.
    QList<QPair<QString, QString>> more;
    // The cards get the prefix "s" below; with the default one their ids would be m0 to m6 again
    // and replace the first cards.
    for (int i = 0; i < 7; ++i) {
        const QString name = QStringLiteral("s%1.jpg").arg(i);
        cloud.putMedia(uid, name, name.toUtf8());
        more.append({QStringLiteral("[media:image:") + name + QLatin1Char(']'), QString()});
    }
    addCards(more, QStringLiteral("s"));
    // Without this the four downloads of the first inventory would be counted with the seven.
    cloud.clearLog();
    waits.clear();
    inventory(false, nullptr, &waits);
    EXPECT_EQ(waits, (QList<qint64>{100, 100, 100}));
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/media/download/")).size(), 7);
}

// An automatic inventory is skipped until 600 s after the last one that worked; a manual one is
// not held back.
TEST_F(MediaSync, InventorySkipRule) {
    addCards({{QStringLiteral("[media:image:a.jpg]"), QString()}});
    cloud.putMedia(uid, QStringLiteral("a.jpg"), "a");
    // No earlier time is stored yet, so even an automatic run goes ahead and sets the starting
    // point for the cases.
    inventory(true);
    EXPECT_TRUE(present(QStringLiteral("a.jpg")));
    QFile::remove(dir + QStringLiteral("/a.jpg"));

    const struct {
        const char* what;
        qint64 afterMs;
        bool automatic;
        bool works;
    } cases[] = {
        {"automatic, 599 s later", 599'000, true, false},
        {"automatic, 600 s later", 1'000, true, true},
        {"manual, a moment later", 1, false, true},
    };
    // The cases build on each other. The second advances only 1 s, but the skipped run left the
    // stored time alone, so 599 s + 1 s = 600 s have passed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        timers.advance(c.afterMs);
        // Removed before each case, so that finding the file afterwards proves this run fetched
        // it.
        QFile::remove(dir + QStringLiteral("/a.jpg"));
        const qint64 before = engine->lastMediaSyncTime().value();
        inventory(c.automatic);
        EXPECT_EQ(present(QStringLiteral("a.jpg")), c.works);
        EXPECT_EQ(engine->lastMediaSyncTime().value() != before, c.works);
    }
}

// Each file has a budget of five failed downloads, kept in a setting so that it holds across
// processes.
TEST_F(MediaSync, FailureBudgetAcrossRestarts) {
    addCards({{QStringLiteral("[media:image:never.jpg] [media:image:later.jpg]"), QString()}});
    cloud.putMedia(uid, QStringLiteral("later.jpg"), "later");
    // Two answers of 500 and then normal service: later.jpg fails twice and arrives on the third
    // run. never.jpg was not put in the cloud, so it fails whenever it is asked for.
    Fault busy = Fault::answer(500, {}, 2);
    busy.pathPrefix = QStringLiteral("/v1/media/download/later");
    cloud.addFault(busy);
    // Seven runs are two more than the budget. They are manual, so the 600 s rule does not skip
    // them.
    for (int i = 0; i < 7; ++i) inventory();
    // never.jpg is tried five times and then left alone; later.jpg recovers and its count goes.
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/media/download/never")).size(), 5);
    // The engine's map, the media service's map and the stored setting must agree. A file that
    // arrived is removed from them, not kept with a zero.
    EXPECT_EQ(engine->mediaRetryCache(), (QMap<QString, int>{{QStringLiteral("never.jpg"), 5}}));
    EXPECT_EQ(media.syncFailures, (QHash<QString, int>{{QStringLiteral("never.jpg"), 5}}));
    EXPECT_EQ(storedRetries(), (QJsonObject{{"never.jpg", 5}}));
    EXPECT_TRUE(present(QStringLiteral("later.jpg")));

    // A new process reads the counts back (odd values dropped) and skips the file at once.
    test_support::await(DB::setSetting(QStringLiteral("media_retry_cache"),
                                       QStringLiteral("{\"never.jpg\":5,\"text.jpg\":\"3\",\"odd.jpg\":\"x\",\"neg.jpg\":-2}")));
    // Unregistered first, because the assignment below destroys the old engine and the registered
    // pointer would dangle.
    SyncService::setInstanceForTesting(nullptr);
    engine = std::make_unique<MediaEngine>();
    SyncService::setInstanceForTesting(engine.get());
    // This map belongs to the media service and outlives the engine, so it is emptied by hand to
    // show that the counts come from the setting.
    media.syncFailures.clear();
    cloud.clearLog();
    inventory();
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/media/download/never")).size(), 0);
    // The text "3" is read as the number 3, while "x" and -2 are dropped. text.jpg keeps its count
    // although no card names it.
    EXPECT_EQ(media.syncFailures, (QHash<QString, int>{{QStringLiteral("never.jpg"), 5}, {QStringLiteral("text.jpg"), 3}}));
}

// Contrasts the two kinds of failure: an existence check ends the inventory, a download only costs
// its file one attempt.
TEST_F(MediaSync, InventoryFailuresAndRecovery) {
    writeFile(QStringLiteral("up.jpg"), "up");
    addCards({{QStringLiteral("[media:image:up.jpg]"), QStringLiteral("[media:image:down.jpg]")}});
    cloud.putMedia(uid, QStringLiteral("down.jpg"), "down");
    RemoteProvider::setTimeoutsForTesting(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    // The existence check is reached because up.jpg is present locally and its card is unsynced.
    for (Fault f : {Fault::answer(401, {}, -1), Fault::answer(429, {}, -1), Fault::answer(500, {}, -1),
                    Fault::of(Fault::Kind::Drop, -1), Fault::of(Fault::Kind::Hold, -1)}) {
        SCOPED_TRACE(int(f.kind) * 1000 + f.status);
        f.pathPrefix = QStringLiteral("/v1/media/exists");
        cloud.addFault(f);
        // A failed existence check ends the inventory: nothing is stored as done.
        EXPECT_NE(cloud_test::failureOf([&] { inventory(); }), QStringLiteral("(no failure)"));
        // With no time stored, a failed inventory does not count as the last one under the skip
        // rule.
        EXPECT_EQ(engine->lastMediaSyncTime(), std::nullopt);
        cloud.clearFaults();
        cloud.releaseHeld();
    }
    // Download failures only count against the file.
    media.setCloudTimeoutForTesting(std::chrono::milliseconds(300));
    // Counts the failed downloads. Four faults leave down.jpg at 4, one below the budget of five;
    // one more would make the inventory after the loop leave the file alone.
    int i = 0;
    for (Fault f : {Fault::answer(401, {}, -1), Fault::answer(429, {}, -1), Fault::of(Fault::Kind::Drop, -1),
                    Fault::of(Fault::Kind::Hold, -1)}) {
        SCOPED_TRACE(i);
        f.pathPrefix = QStringLiteral("/v1/media/download/");
        cloud.addFault(f);
        // Not wrapped in failureOf: the inventory has to finish normally although the download
        // failed.
        inventory();
        EXPECT_FALSE(present(QStringLiteral("down.jpg")));
        EXPECT_EQ(engine->mediaRetryCache().value(QStringLiteral("down.jpg")), ++i);
        cloud.clearFaults();
        cloud.releaseHeld();
    }
    // With the faults gone the fifth attempt succeeds, and the file's count is deleted with it.
    inventory();
    EXPECT_EQ(bytesOf(QStringLiteral("down.jpg")), QByteArray("down"));
    EXPECT_EQ(cloud.mediaFile(uid, QStringLiteral("up.jpg")), QByteArray("up"));
    EXPECT_TRUE(engine->mediaRetryCache().isEmpty());
    EXPECT_EQ(entries(), (QStringList{"down.jpg", "up.jpg"}));
}

// Checks the names taken from a text directly, then the same kind of references through stored
// cards.
TEST_F(MediaSync, ReferencedFilesDropUnsafeNames) {
    const struct {
        const char* text;
        QSet<QString> names;
    } cases[] = {
        {"x [media:image:a.jpg] media://b.png media:c.mp3 [media:d.gif] media/e.jpg", {"a.jpg", "b.png", "c.mp3", "d.gif"}},
        {"[media:image:../../.config/autostart/x.desktop] media:/etc/passwd [media:image:..] [media:audio:a/b]", {}},
        {"no media here", {}},
    };
    // In the first case four spellings give a name and "media/e.jpg" gives none. In the second
    // each reference would leave the directory or name a subdirectory, so the set is empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SyncServiceTestAccess::extractReferencedFiles(QString::fromUtf8(c.text)), c.names);
    }
    // Hostile references of stored cards cause no request and write nothing outside.
    addCards({{QStringLiteral("[media:image:../../.config/autostart/x.desktop] media:/etc/passwd"), QStringLiteral("[media:image:..]")}});
    // With no usable name left there is nothing to check or download, hence no media request at
    // all.
    inventory();
    EXPECT_EQ(mediaRequests(), 0);
    EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/.config/autostart/x.desktop")));
    EXPECT_TRUE(entries().isEmpty());
}

// The inventory reads card sides without the reference expression; whatever the text, it must
// find the names the expression and cloudFileName find.
TEST(MediaReferenceScan, AgreesWithThePatternOnRandomTexts) {
    // The reference answer: the expression finds the references and cloudFileName turns each into
    // a name. No name and an empty name are both left out.
    const auto byPattern = [](const QString& text) {
        QSet<QString> names;
        for (const QString& ref : MediaService::extractMediaReferences(text)) {
            if (const std::optional<QString> name = MediaService::cloudFileName(ref); name && !name->isEmpty()) names.insert(*name);
        }
        return names;
    };
    // Fragments that join into whole, broken and nested references. Among them are unusual spaces
    // and separators, a null character and an emoji that takes two UTF-16 units, where a
    // hand-written scan and an expression can easily part ways.
    const QStringList pieces = {
        "media", "[", "]", ":", "/", "//", "image", "audio", "image:", "audio:", " ", "\n", ")", "(", "a", "b.png", "..",
        "\\", "x", "[media:", "media:", "media/", "media::", "%2F", "mediamedia", "\t",
        QString(QChar(0x180E)), QString(QChar(0x85)), QString(QChar(0xA0)), QString(QChar(0x2028)), QString(QChar(0x1C)),
        QString(QChar(0x3000)), QString(QChar(0)), QString::fromUtf8("\xF0\x9F\x98\x80"),
    };
    // The fixed seed gives the same texts on every run, so a disagreement can be reproduced.
    QRandomGenerator random(42);
    for (int i = 0; i < 30000; ++i) {
        QString text;
        // bounded(14) gives 0 to 13, so a text has 1 to 14 pieces and is never built from none.
        const int count = 1 + int(random.bounded(14));
        for (int k = 0; k < count; ++k) text += pieces[int(random.bounded(qsizetype(pieces.size())))];
        // Asserted so that the test stops at the first text that differs and prints it, instead of
        // reporting thousands.
        ASSERT_EQ(SyncServiceTestAccess::extractReferencedFiles(text), byPattern(text)) << text.toStdString();
    }
}

// Goes through requestSync rather than the single steps, to show that a full run includes them.
TEST_F(MediaSync, RunCarriesMediaBothWays) {
    writeFile(QStringLiteral("a.jpg"), "local image");
    cloud.putMedia(uid, QStringLiteral("b.mp3"), "cloud sound");
    addCards({{QStringLiteral("[media:image:a.jpg]"), QStringLiteral("[media:audio:b.mp3]")}});
    EXPECT_TRUE(run(engine->requestSync(SyncReason::manual)));
    EXPECT_EQ(cloud.mediaFile(uid, QStringLiteral("a.jpg")), QByteArray("local image"));
    EXPECT_EQ(bytesOf(QStringLiteral("b.mp3")), QByteArray("cloud sound"));
    EXPECT_TRUE(engine->lastMediaSyncTime());

    // The card deleted here: its files are reported redundant with its deletion.
    test_support::await(DB::deleteCard(QStringLiteral("m0")));
    // Leaves only the second run's requests in the log for the count below.
    cloud.clearLog();
    EXPECT_TRUE(run(engine->requestSync(SyncReason::manual)));
    const auto patches = requestsTo(QStringLiteral("/v1/media"), "PATCH");
    // Both names fit in one batch, so one report is due. Asserted because patches[0] is read next.
    ASSERT_EQ(patches.size(), 1);
    QStringList ids;
    for (const QJsonValue& v : QJsonDocument::fromJson(patches[0].body).object().value("ids").toArray()) ids << v.toString();
    // Sorted because the order of the names within the report does not matter here.
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"a.jpg", "b.mp3"}));
    EXPECT_EQ(cloud.mediaNames(uid, true).size(), 2);
}
