// The clean-up of media files no live card names: what it keeps, what it deletes, what it
// reports to the service and when it refuses to run.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "media_sync_fixture.h"
#include "sync/remote_provider.h"

namespace {

class MediaCleanup : public MediaCloudTest {
protected:
    // a.jpg, b.png and c.mp3, two days old, on this device and in the cloud.
    void threeFiles() {
        writeFile(QStringLiteral("a.jpg"), "aaaa", kTwoDays);
        writeFile(QStringLiteral("b.png"), "bbbbbb", kTwoDays);
        writeFile(QStringLiteral("c.mp3"), QByteArray(1234, 'c'), kTwoDays);
        for (const char* name : {"a.jpg", "b.png", "c.mp3"}) cloud.putMedia(uid, QString::fromLatin1(name), name);
    }
    qint64 clean() { return run(media.deleteInvalidMedia()); }
    QJsonArray reported() const {
        QJsonArray ids;
        for (const auto& r : requestsTo(QStringLiteral("/v1/media"), "PATCH")) {
            for (const QJsonValue& v : QJsonDocument::fromJson(r.body).object().value("ids").toArray()) ids.append(v);
        }
        return ids;
    }
};

}  // namespace

TEST_F(MediaCleanup, DeletesOnlyUnreferencedFiles) {
    threeFiles();
    addCards({{QStringLiteral("x [media:image:a.jpg]"), QStringLiteral("media://b.png")}});
    EXPECT_EQ(clean(), 1234);
    EXPECT_EQ(entries(), (QStringList{"a.jpg", "b.png"}));
    // Reported redundant, not deleted one by one: the service decides.
    EXPECT_EQ(reported(), QJsonArray{"c.mp3"});
    EXPECT_TRUE(requestsTo(QStringLiteral("/v1/media/"), "DELETE").isEmpty());
    EXPECT_EQ(cloud.mediaNames(uid, true), QStringList{"c.mp3"});
}

TEST_F(MediaCleanup, EveryReferenceFormKeepsTheFile) {
    int n = 0;
    for (const char* text : {"[media:audio:c.mp3]", "[media:c.mp3]", "media/c.mp3", "media:c.mp3", "media:/c.mp3", "media://c.mp3"}) {
        SCOPED_TRACE(text);
        writeFile(QStringLiteral("c.mp3"), "c", kTwoDays);
        const QString prefix = QStringLiteral("t%1-").arg(n++);
        addCards({{QString::fromUtf8(text), QString()}}, prefix);
        cloud.clearLog();
        EXPECT_EQ(clean(), 0);
        EXPECT_TRUE(present(QStringLiteral("c.mp3")));
        EXPECT_EQ(mediaRequests(), 0);
        test_support::await(DB::deleteCard(prefix + QStringLiteral("0")));
    }
}

TEST_F(MediaCleanup, SoftDeletedCardsProtectNothing) {
    threeFiles();
    addCards({{QStringLiteral("[media:image:a.jpg]"), QStringLiteral("[media:image:b.png]")}, {QStringLiteral("[media:c.mp3]"), QString()}});
    test_support::await(DB::deleteCard(QStringLiteral("m1")));
    EXPECT_EQ(clean(), 1234);
    EXPECT_FALSE(present(QStringLiteral("c.mp3")));
}

TEST_F(MediaCleanup, WithoutTokenLocalOnly) {
    threeFiles();
    AuthService::setSessionToken(std::nullopt);
    EXPECT_EQ(clean(), 4 + 6 + 1234);
    EXPECT_TRUE(entries().isEmpty());
    EXPECT_EQ(mediaRequests(), 0);
}

TEST_F(MediaCleanup, NothingToDoAndRefusals) {
    threeFiles();
    addCards({{QStringLiteral("[media:image:a.jpg] [media:image:b.png] [media:c.mp3]"), QString()}});
    // A file inserted by an open editor a moment ago stays, whatever names it yet.
    writeFile(QStringLiteral("fresh.jpg"), "fresh");
    writeFile(QStringLiteral("day-old.jpg"), "day", MediaService::kOrphanMinAgeMs - 60'000);
    EXPECT_EQ(clean(), 0);
    EXPECT_EQ(mediaRequests(), 0);
    EXPECT_EQ(entries().size(), 5);

    // Another task holds the lock: nothing is touched.
    writeFile(QStringLiteral("old.jpg"), "old", kTwoDays);
    {
        TaskLock sync = engine->tryAcquireLock(TaskLockState::syncing);
        ASSERT_TRUE(sync);
        EXPECT_EQ(clean(), 0);
        EXPECT_TRUE(present(QStringLiteral("old.jpg")));
    }
    // The clean-up holds the lock while it works and frees it after.
    EXPECT_EQ(engine->lockState(), TaskLockState::idle);

    // The card store closed: every card would look absent, so nothing happens.
    test_support::await(DB::close());
    EXPECT_EQ(clean(), 0);
    EXPECT_TRUE(present(QStringLiteral("old.jpg")));
    EXPECT_TRUE(present(QStringLiteral("a.jpg")));
    test_support::await(DB::init(signedIn.user()));
    EXPECT_EQ(clean(), 3);
    EXPECT_FALSE(present(QStringLiteral("old.jpg")));
    EXPECT_EQ(engine->lockState(), TaskLockState::idle);
}

TEST_F(MediaCleanup, ReportFailureStillFreesLocally) {
    threeFiles();
    cloud.addFault(Fault::answer(500));
    EXPECT_EQ(clean(), 4 + 6 + 1234);
    EXPECT_TRUE(entries().isEmpty());
    EXPECT_EQ(cloud.mediaNames(uid, true), QStringList());
}

TEST_F(MediaCleanup, ImageSharedWithAnotherDeviceSurvives) {
    // Device A's card in the cloud uses the image; this device (B) had a card with it too.
    const QByteArray image("shared image bytes");
    cloud.putMedia(uid, QStringLiteral("shared.jpg"), image);
    FlashCard onA({.id = QStringLiteral("a-card"), .front = QStringLiteral("[media:image:shared.jpg]"), .back = QStringLiteral("b"),
                   .groupId = QString(kDefaultGroupId)});
    run(RemoteProvider::upsertCards({onA}, signedIn.user()));
    writeFile(QStringLiteral("shared.jpg"), image, kTwoDays);
    addCards({{QStringLiteral("[media:image:shared.jpg]"), QString()}}, QStringLiteral("b"));

    // B deletes its card and cleans up; the service then clears what is redundant.
    test_support::await(DB::deleteCard(QStringLiteral("b0")));
    EXPECT_EQ(clean(), image.size());
    EXPECT_FALSE(present(QStringLiteral("shared.jpg")));
    run(RemoteProvider::clearRedundantMedia());
    EXPECT_EQ(cloud.mediaFile(uid, QStringLiteral("shared.jpg")), image);

    // Device C, with A's card, still gets the image.
    EXPECT_TRUE(run(media.downloadFromCloud(QStringLiteral("shared.jpg"))));
    EXPECT_EQ(bytesOf(QStringLiteral("shared.jpg")), image);
}
