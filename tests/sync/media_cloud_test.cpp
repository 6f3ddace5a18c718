// MediaService's cloud transfers against the fake cloud: uploads, downloads, deletions, retries,
// refusals and the names that must never reach a path or a request.

#include <QFile>
#include <QSignalSpy>
#include <QUrl>

#include <unistd.h>

#include "media_sync_fixture.h"

using cloud_test::failureOf;

namespace {

// Exercises single-file media transfers against the fake service and checks the result, the
// requests sent and the files left in the media directory. Uploads take a text with a media
// reference and throw when the service refuses; downloads and deletions take a bare name and
// report failure as an empty result or false. A typical test puts files on one side, queues
// faults, runs the transfer and compares both sides. Faults, the request log, the test limits and
// the record of a sent notice persist between calls, so tests that reuse them clear or restore
// them in between.
class MediaCloud : public MediaCloudTest {};

}  // namespace

TEST_F(MediaCloud, UploadRetriesGatewayErrorsAndReportsRefusals) {
    // One row per service behaviour, with the expected error text, number of requests and pauses
    // in milliseconds. Gateway answers 502 and 504 are tried again after 2000, up to three
    // requests: three times 502 gives two pauses and then the error. The other refusals end after
    // one request.
    const struct {
        const char* what;
        QList<Fault> faults;
        std::optional<QString> failure;  // none: true
        int posts;
        QList<qint64> waits;
    } cases[] = {
        {"plain", {}, std::nullopt, 1, {}},
        {"502, 502, 200", {Fault::answer(502, {}, 2)}, std::nullopt, 3, {2000, 2000}},
        {"504 then 201", {Fault::answer(504), Fault::answer(201, "{}")}, std::nullopt, 2, {2000}},
        {"502 three times", {Fault::answer(502, {}, 3)}, QStringLiteral("Upload failed: 502"), 3, {2000, 2000}},
        {"502 with a body", {Fault::answer(502, " gateway \n", 3)}, QStringLiteral("Upload failed: 502: gateway"), 3, {2000, 2000}},
        {"413 too big", {Fault::answer(413, "too big \n")}, QStringLiteral("Upload failed: 413: too big"), 1, {}},
        {"401", {Fault::answer(401, "{\"error\":\"expired\"}")}, QStringLiteral("Upload failed: 401: {\"error\":\"expired\"}"), 1, {}},
        {"429", {Fault::answer(429)}, QStringLiteral("Upload failed: 429"), 1, {}},
        {"500", {Fault::answer(500)}, QStringLiteral("Upload failed: 500"), 1, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QStringLiteral("f%1.jpg").arg(n++);
        const QByteArray bytes = QByteArray("picture ") + name.toUtf8();
        writeFile(name, bytes);
        cloud.clearLog();
        // Drops what an earlier row may have left unused, so each row meets only its own faults.
        cloud.clearFaults();
        // Taken by value because the table is const and each fault is narrowed here to uploads.
        for (Fault f : c.faults) {
            f.method = "POST";
            f.pathPrefix = QStringLiteral("/v1/media");
            cloud.addFault(f);
        }
        QList<qint64> waits;
        std::optional<QString> failure;
        try {
            // A refusal arrives as an exception whose text is compared below. Without one, failure
            // stays empty, which is what the successful rows expect.
            EXPECT_TRUE(run(media.uploadToCloud(QStringLiteral("[media:image:%1]").arg(name)), &waits));
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(requestsTo(QStringLiteral("/v1/media"), "POST").size(), c.posts);
        EXPECT_EQ(waits, c.waits);
        // The stored bytes are compared only for the row without faults. In the 504 row even the
        // success is a queued answer, so it says nothing about what was stored.
        const bool stored = !c.failure && c.faults.isEmpty();
        if (stored) EXPECT_EQ(cloud.mediaFile(uid, name), bytes);
    }
    // The multipart form: the file under its name, and the name as a text field.
    const auto posts = requestsTo(QStringLiteral("/v1/media"), "POST");
    // The log is cleared at the start of every row, so these are the requests of the ninth and
    // last one. Names count from 0, hence f8.jpg; its body is logged although the answer was 500.
    ASSERT_FALSE(posts.isEmpty());
    const QByteArray body = posts.last().body;
    EXPECT_TRUE(body.contains("name=\"file\"; filename=\"f8.jpg\"")) << body.toStdString();
    EXPECT_TRUE(body.contains("name=\"filename\"")) << body.toStdString();
    // Compares the scheme alone, seven characters with the space, so the check does not depend on
    // the token.
    EXPECT_EQ(posts.last().header("Authorization").value_or(QByteArray()).left(7), QByteArray("Bearer "));
}

TEST_F(MediaCloud, UploadSkipsWithoutRequest) {
    writeFile(QStringLiteral("x.jpg"), "x");
    // A link inside the directory to a file elsewhere is never read.
    QFile secret(home.path() + QStringLiteral("/secret.txt"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("secret");
    secret.close();
    // Must succeed: without the link, link.jpg would be skipped as a missing file and the check
    // below would pass for the wrong reason.
    ASSERT_EQ(::symlink(QFile::encodeName(secret.fileName()).constData(), QFile::encodeName(dir + "/link.jpg").constData()), 0);

    // The first form names a file that exists but is not a reference this call uploads. The others
    // have no file, a link, a path or no reference at all. Each gives false and not an exception.
    for (const char* ref : {"media/x.jpg", "[media:image:missing.jpg]", "[media:image:link.jpg]", "[media:image:../x.jpg]",
                            "media:/etc/passwd", "[media:image:..]", "plain text"}) {
        SCOPED_TRACE(ref);
        EXPECT_FALSE(run(media.uploadToCloud(QString::fromUtf8(ref))));
    }
    AuthService::setSessionToken(std::nullopt);
    EXPECT_FALSE(run(media.uploadToCloud(QStringLiteral("[media:image:x.jpg]"))));
    // The log is not cleared in between, so a single zero covers the references above and the
    // signed-out attempt.
    EXPECT_EQ(mediaRequests(), 0);
}

TEST_F(MediaCloud, DownloadWritesWholeFilesOnly) {
    const QByteArray big(300 * 1024, 'b');
    cloud.putMedia(uid, QStringLiteral("ok.jpg"), big);
    for (const char* name : {"late.jpg", "drop.jpg", "cut.jpg", "hang.jpg", "huge.jpg", "denied.jpg", "busy.jpg"})
        cloud.putMedia(uid, QString::fromLatin1(name), "some bytes");
    // Replaces the short content put by the loop: 4096 bytes exceed the limit of 1000 set further
    // down, while the 10 bytes of the others stay below it and fail for their own reasons.
    cloud.putMedia(uid, QStringLiteral("huge.jpg"), QByteArray(4096, 'h'));

    // Present locally: no request at all.
    writeFile(QStringLiteral("here.jpg"), "local");
    EXPECT_EQ(run(media.downloadFromCloud(QStringLiteral("here.jpg"))), dir + QStringLiteral("/here.jpg"));
    EXPECT_EQ(mediaRequests(), 0);

    EXPECT_EQ(run(media.downloadFromCloud(QStringLiteral("ok.jpg"))), dir + QStringLiteral("/ok.jpg"));
    EXPECT_EQ(bytesOf(QStringLiteral("ok.jpg")), big);

    // 502, 502, then the file.
    cloud.addFault([] { Fault f = Fault::answer(502, {}, 2); f.pathPrefix = QStringLiteral("/v1/media/download/late"); return f; }());
    QList<qint64> waits;
    EXPECT_TRUE(run(media.downloadFromCloud(QStringLiteral("late.jpg")), &waits));
    // Two failed answers mean two pauses, and the third request brings the file.
    EXPECT_EQ(waits, (QList<qint64>{2000, 2000}));
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/media/download/late")).size(), 3);

    // Failures leave nothing behind, not even the temporary file.
    const auto fault = [this](const char* prefix, Fault f) {
        // Matches by the start of the name, so "drop" applies to drop.jpg and leaves the other
        // files alone.
        f.pathPrefix = QStringLiteral("/v1/media/download/") + QLatin1String(prefix);
        cloud.addFault(f);
    };
    fault("drop", Fault::of(Fault::Kind::Drop, -1));
    fault("cut", Fault::of(Fault::Kind::Cut, -1));
    fault("hang", Fault::of(Fault::Kind::Hold, -1));
    fault("busy", Fault::answer(502, {}, 3));
    fault("denied", Fault::answer(401, "{\"error\":\"expired\"}"));
    // Keeps the held request from stalling the test for the normal timeout.
    media.setCloudTimeoutForTesting(std::chrono::milliseconds(300));
    media.setDownloadLimitsForTesting(MediaService::kDownloadTimeout, 1000);
    for (const char* name : {"drop.jpg", "cut.jpg", "hang.jpg", "huge.jpg", "denied.jpg", "busy.jpg", "absent.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(media.downloadFromCloud(QString::fromLatin1(name))), std::nullopt);
        EXPECT_FALSE(present(QString::fromLatin1(name)));
    }
    // The full listing shows what the checks by name cannot: a partial download left under some
    // temporary name would appear here.
    EXPECT_EQ(entries(), (QStringList{"here.jpg", "late.jpg", "ok.jpg"}));
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/media/download/busy")).size(), 3);

    // The next attempt, with the faults gone, completes.
    cloud.clearFaults();
    // The request for hang.jpg is still held by the service and is let go before the same file is
    // asked for again.
    cloud.releaseHeld();
    // Puts the normal size limit back; with 1000 still in force, huge.jpg would fail again.
    media.setDownloadLimitsForTesting(MediaService::kDownloadTimeout, MediaService::kMaxDownloadBytes);
    for (const char* name : {"drop.jpg", "cut.jpg", "hang.jpg", "huge.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(run(media.downloadFromCloud(QString::fromLatin1(name))));
        EXPECT_EQ(bytesOf(QString::fromLatin1(name)), cloud.mediaFile(uid, QString::fromLatin1(name)));
    }
}

TEST_F(MediaCloud, StorageRefusalsRaiseOneNotice) {
    cloud.putMedia(uid, QStringLiteral("a.jpg"), "aaaa");
    cloud.putMedia(uid, QStringLiteral("b.jpg"), "bbbb");
    // Both files are 4 bytes long, so each download goes over this limit.
    cloud.user(uid)->downloadLimit = 1;
    int notices = 0;
    QObject::connect(&engine->noticeNotifier(), &SyncNoticeNotifier::changed, [&] { ++notices; });
    EXPECT_EQ(run(media.downloadFromCloud(QStringLiteral("a.jpg"))), std::nullopt);
    EXPECT_EQ(run(media.downloadFromCloud(QStringLiteral("b.jpg"))), std::nullopt);
    // The first refusal does not stop the second request. Just the notice is held back, by the
    // flag checked below.
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/media/download/")).size(), 2);
    EXPECT_EQ(notices, 1);
    ASSERT_TRUE(engine->noticeNotifier().value());
    EXPECT_EQ(engine->noticeNotifier().value()->code, QStringLiteral("downloadOverLimit"));
    // The notice carries a code and no text, so whoever shows it has to find the wording from the
    // code.
    EXPECT_TRUE(engine->noticeNotifier().value()->message.isEmpty());
    EXPECT_TRUE(media.downloadOverLimitNoticeSent);
    EXPECT_FALSE(present(QStringLiteral("a.jpg")));
}

TEST_F(MediaCloud, HostileAndOddNames) {
    // Unsafe names: no request, nothing written anywhere.
    for (const QString& name : {QStringLiteral("../../.config/autostart/x.desktop"), QStringLiteral("/etc/passwd"),
                                QStringLiteral(".."), QStringLiteral("."), QStringLiteral("a/b.jpg"), QStringLiteral("a\\b.jpg"),
                                QStringLiteral("x") + QChar(0) + QStringLiteral("y.jpg")}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(run(media.downloadFromCloud(name)), std::nullopt);
        EXPECT_FALSE(run(media.deleteFromCloud(name)));
    }
    // One count for the whole loop: neither the download nor the deletion of these names sent a
    // request.
    EXPECT_EQ(mediaRequests(), 0);
    EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/.config/autostart/x.desktop")));
    EXPECT_TRUE(entries().isEmpty());

    // Odd but safe names travel as one percent-encoded segment and land under their own name.
    const QString longName = QString(251, QLatin1Char('n')) + QStringLiteral(".jpg");
    const struct {
        QString name;
        // Null means that the path is not compared, as for the long name. The row with %2F shows
        // that the percent sign itself is encoded, giving %252F, so the service does not read it
        // as a slash.
        const char* encoded;
    } odd[] = {
        {QStringLiteral("a?b.jpg"), "a%3Fb.jpg"},
        {QStringLiteral("a#b.jpg"), "a%23b.jpg"},
        {QStringLiteral("a%2Fb.jpg"), "a%252Fb.jpg"},
        {QStringLiteral("a\"b.jpg"), "a%22b.jpg"},
        {QStringLiteral("a b.jpg"), "a%20b.jpg"},
        {QStringLiteral("ü.jpg"), "%C3%BC.jpg"},
        {longName, nullptr},
    };
    for (const auto& c : odd) {
        SCOPED_TRACE(c.name.toStdString());
        const QByteArray bytes = "bytes of " + c.name.toUtf8();
        cloud.putMedia(uid, c.name, bytes);
        // Needed for the count below, as earlier rows have sent downloads too.
        cloud.clearLog();
        ASSERT_TRUE(run(media.downloadFromCloud(c.name)));
        EXPECT_EQ(bytesOf(c.name), bytes);
        const auto gets = requestsTo(QStringLiteral("/v1/media/download/"));
        ASSERT_EQ(gets.size(), 1);
        if (c.encoded) EXPECT_EQ(gets[0].path, QStringLiteral("/v1/media/download/") + QLatin1String(c.encoded));

        // Back up under the same name.
        cloud.clearLog();
        // Shortened because the prefix would push the long name to 258 characters, past what the
        // file system takes; 200 and the prefix make 203.
        const QString uploaded = QStringLiteral("up-") + c.name.left(200);
        writeFile(uploaded, bytes);
        EXPECT_TRUE(run(media.uploadToCloud(QStringLiteral("[media:image:") + uploaded + QLatin1Char(']'))));
        EXPECT_EQ(cloud.mediaFile(uid, uploaded), bytes);

        EXPECT_TRUE(run(media.deleteFromCloud(c.name)));
        EXPECT_TRUE(cloud.mediaFile(uid, c.name).isEmpty());
    }
    // A name the service refuses fails that file only.
    const QString tooLong = QString(300, QLatin1Char('z'));
    EXPECT_EQ(run(media.downloadFromCloud(tooLong)), std::nullopt);
    EXPECT_FALSE(present(tooLong));
}

TEST_F(MediaCloud, DeleteFromCloud) {
    cloud.putMedia(uid, QStringLiteral("a.jpg"), "a");
    EXPECT_TRUE(run(media.deleteFromCloud(QStringLiteral("a.jpg"))));
    EXPECT_TRUE(cloud.mediaNames(uid).isEmpty());
    cloud.switches().notFoundOnUnknownDelete = true;
    // The switch makes the service answer 404 for a name it does not hold, and that still counts
    // as deleted.
    EXPECT_TRUE(run(media.deleteFromCloud(QStringLiteral("gone.jpg"))));  // gone either way
    cloud.addFault(Fault::answer(500));
    EXPECT_FALSE(run(media.deleteFromCloud(QStringLiteral("b.jpg"))));
    // One request each for a.jpg, gone.jpg and b.jpg. The 500 was not tried again, unlike the
    // gateway errors of uploads and downloads.
    EXPECT_EQ(requestsTo(QStringLiteral("/v1/media/"), "DELETE").size(), 3);  // no retries
    cloud.addFault(Fault::of(Fault::Kind::Drop, -1));
    EXPECT_FALSE(run(media.deleteFromCloud(QStringLiteral("b.jpg"))));
    cloud.clearFaults();
    // From here the log must stay empty: an empty name and a missing session both end in false
    // before anything is sent.
    cloud.clearLog();
    EXPECT_FALSE(run(media.deleteFromCloud(QString())));
    AuthService::setSessionToken(std::nullopt);
    EXPECT_FALSE(run(media.deleteFromCloud(QStringLiteral("c.jpg"))));
    EXPECT_EQ(mediaRequests(), 0);
}

TEST_F(MediaCloud, FailureCounts) {
    media.recordSyncFailure(QStringLiteral("a.jpg"));
    media.recordSyncFailure(QStringLiteral("a.jpg"));
    media.recordSyncFailure(QStringLiteral("b.jpg"));
    // Each recorded failure adds one under the file's name, and clearing removes the entry instead
    // of setting it to 0.
    EXPECT_EQ(media.syncFailures.value(QStringLiteral("a.jpg")), 2);
    media.clearSyncFailure(QStringLiteral("a.jpg"));
    EXPECT_FALSE(media.syncFailures.contains(QStringLiteral("a.jpg")));
    media.updateSyncFailures({{QStringLiteral("c.jpg"), 4}});
    // The update replaces the whole map and does not merge: b.jpg still had a count of 1 and is
    // gone afterwards.
    EXPECT_EQ(media.syncFailures, (QHash<QString, int>{{QStringLiteral("c.jpg"), 4}}));
}
