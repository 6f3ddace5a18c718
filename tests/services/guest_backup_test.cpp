// Removing the guest profile directory after its cards were saved.

#include <QDir>
#include <QFile>

#include "models/review_log.h"
#include "package_fixture.h"
#include "services/auth_service.h"
#include "services/guest_backup_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "support/async.h"
#include "support/locked_directory.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using test_support::await;

// Walks one temporary home through four states in order: no guest directory, guest profile open,
// another profile open with the root locked, and the same without the lock. Each state builds on
// the files the previous one left, so the steps cannot be reordered.
TEST(GuestBackup, DeleteGuestDirectory) {
    TempHome home;
    const QString guest = QString::fromLatin1(AppPathProvider::kGuestUid);
    // No guest directory: nothing to do.
    const QString root = await(AppPathProvider::instance().getRootDirectory());
    const QString dir = root + QLatin1Char('/') + guest;
    // Stops here if the directory already exists, because the true result expected next has to
    // come from its absence: deleting what isn't there counts as success.
    ASSERT_FALSE(QFileInfo::exists(dir));
    EXPECT_TRUE(await(GuestBackupService::deleteGuestDirectory()));

    // The guest profile open: refused, nothing removed.
    await(DatabaseService::init(guest));
    // Written straight to disk beside the database, so the directory holds more than one file and
    // a partial deletion would show up in the later checks.
    QFile media(dir + QStringLiteral("/media.bin"));
    ASSERT_TRUE(media.open(QIODevice::WriteOnly));
    media.write("x");
    media.close();
    // With no cards in the profile, the refusal that follows is down to the profile being open,
    // not to cards still waiting to be saved.
    EXPECT_EQ(await(GuestBackupService::countGuestCards()), 0);
    EXPECT_FALSE(await(GuestBackupService::deleteGuestDirectory()));
    EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/quibbet.db")));

    // Another profile open, but the profiles' folder keeps its entries: refused, and the
    // guest directory is left whole, not half emptied.
    await(DatabaseService::init(QStringLiteral("4242")));
    {
        // The checks depend on held: without an effective lock the deletion would be free to
        // succeed and the expected refusal would fail. The enclosing block ends the guard's life
        // before the deletion that has to work.
        LockedDirectory locked(root);
        if (locked.held) {
            EXPECT_FALSE(await(GuestBackupService::deleteGuestDirectory()));
            EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/quibbet.db")));
            EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/media.bin")));
        }
    }

    // Then the guest directory goes with everything in it, and nothing is left beside it.
    EXPECT_TRUE(await(GuestBackupService::deleteGuestDirectory()));
    // The filter keeps every name containing the guest uid, hidden entries included, so a
    // directory renamed aside with a prefix or suffix would be caught as well as one under its
    // plain name.
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).filter(guest), QStringList());
    EXPECT_FALSE(QFileInfo::exists(dir));
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/4242/quibbet.db")));
    EXPECT_EQ(await(GuestBackupService::countGuestCards()), 0);
    await(DatabaseService::close());
}

// The guest's cards, logs and media are written from the guest database itself while the user's
// profile stays open and keeps taking ratings.
TEST(GuestBackup, PackageFromTheGuestDatabaseWhileTheUserStudies) {
    TempHome home;
    using DB = DatabaseService;
    const QString guest = QString::fromLatin1(AppPathProvider::kGuestUid);
    const QString root = await(AppPathProvider::instance().getRootDirectory());
    const QString guestDir = root + QLatin1Char('/') + guest;

    // The guest profile: 3 live cards (one with a picture), one deleted, 2 logs.
    await(DB::init(guest));
    QList<FlashCard> guestCards;
    // Creates g0 to g3. Only g0 refers to a picture, and g3 is deleted right after the insert, so
    // the package should hold g0, g1 and g2.
    for (int i = 0; i < 4; ++i) {
        guestCards.append(FlashCard({.id = QStringLiteral("g%1").arg(i), .front = QStringLiteral("guest %1").arg(i),
                                     .back = i == 0 ? QStringLiteral("[media:image:g.png]") : QStringLiteral("b"),
                                     .groupId = QString(kDefaultGroupId)}));
    }
    await(DB::bulkUpsertCards(guestCards));
    await(DB::deleteCard(QStringLiteral("g3")));
    QList<ReviewLog> guestLogs;
    for (int i = 0; i < 2; ++i) {
        // gl0 belongs to g0 and gl1 to g1, both live cards, so both logs are expected in the
        // package.
        guestLogs.append(ReviewLog({.id = QStringLiteral("gl%1").arg(i), .cardId = QStringLiteral("g%1").arg(i), .rating = 3,
                                    .reviewedAt = 1'700'000'000'000 + i, .intervalBefore = 0, .intervalAfter = 1,
                                    .duration = 3, .isNewCard = true}));
    }
    await(DB::bulkUpsertLogs(guestLogs));
    QDir().mkpath(guestDir + QStringLiteral("/media"));
    QFile picture(guestDir + QStringLiteral("/media/g.png"));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("png-bytes");
    picture.close();

    // The user's profile is the open one.
    const QString user = QStringLiteral("4343");
    // Opening the user's profile takes the guest's place as the current one, so the backup has to
    // reach the guest data without relying on the open database.
    await(DB::init(user));
    QList<FlashCard> userCards;
    for (int i = 0; i < 30; ++i) {
        userCards.append(FlashCard({.id = QStringLiteral("u%1").arg(i), .front = QStringLiteral("user %1").arg(i),
                                    .back = QStringLiteral("b"), .groupId = QString(kDefaultGroupId)}));
    }
    await(DB::bulkUpsertCards(userCards));

    // A path inside the guest directory is refused.
    EXPECT_FALSE(await(GuestBackupService::backupGuestPackage(guestDir + QStringLiteral("/saved.zip"))).has_value());
    // The ".." leaves media but still resolves to x.zip inside the guest directory. A package
    // there would be lost when that directory is deleted.
    EXPECT_FALSE(await(GuestBackupService::backupGuestPackage(guestDir + QStringLiteral("/media/../x.zip"))).has_value());

    const QString target = home.path() + QStringLiteral("/guest.zip");
    // The coroutine reads its captures through the closure object, so the lambda is kept in a
    // named variable that outlives the whole run.
    auto work = [&]() -> QCoro::Task<std::optional<QString>> {
        // A QCoro task starts running when it is called. Holding it without awaiting lets the
        // ratings below interleave with the backup.
        auto backup = GuestBackupService::backupGuestPackage(target);
        for (int i = 0; i < 30; ++i) {
            const FlashCard card = *co_await DB::getCard(QStringLiteral("u%1").arg(i));
            const ReviewLog log({.id = QStringLiteral("ul%1").arg(i), .cardId = card.id(), .rating = 3, .reviewedAt = 1'700'000'100'000,
                                 .intervalBefore = 0, .intervalAfter = 1, .duration = 3, .isNewCard = true});
            // Passes the rated copy, its log and the card as it was read, once for each of u0 to
            // u29.
            co_await DB::storeReviewOutcome(card.copyWith({.reps = 1}), log, card);
        }
        // Awaited only after all 30 ratings are stored; the move is needed because a task cannot
        // be copied.
        co_return co_await std::move(backup);
    };
    EXPECT_EQ(await(work()), target);
    // The backup must not leave the guest profile, or no profile, as the current one.
    EXPECT_EQ(DB::currentUid(), user);

    const QMap<QString, QByteArray> entries = entriesOf(target);
    EXPECT_EQ(entries.value(QStringLiteral("media/g.png")), QByteArray("png-bytes"));
    const QString cards = QString::fromUtf8(entries.value(QStringLiteral("quibbet.csv")));
    // The commas on both sides match a whole CSV field, so an id that merely begins with g0 would
    // not pass for it.
    for (const char* id : {",g0,", ",g1,", ",g2,"}) EXPECT_TRUE(cards.contains(QLatin1String(id))) << id;
    EXPECT_FALSE(cards.contains(QStringLiteral(",g3,")));
    EXPECT_FALSE(cards.contains(QStringLiteral(",u0,")));
    const QString logs = QString::fromUtf8(entries.value(QStringLiteral("cardsrecord.csv")));
    EXPECT_TRUE(logs.contains(QStringLiteral("gl0")) && logs.contains(QStringLiteral("gl1")));
    EXPECT_FALSE(logs.contains(QStringLiteral("ul")));

    // Every rating landed in the user's database, none in the guest's.
    const auto count = [](const QString& sql) {
        // The query text is copied into the job, which therefore does not depend on the caller's
        // string while it runs.
        return await(DB::run([sql](SqliteDatabase& db) { return db.scalar(sql).toLongLong(); }));
    };
    EXPECT_EQ(count(QStringLiteral("SELECT count(*) FROM cardsrecord WHERE id LIKE 'ul%'")), 30);
    {
        // Opens the guest file directly, since the current profile is the user's. The block
        // destroys this second connection before the guest directory is deleted.
        SqliteDatabase guestDb(guestDir + QStringLiteral("/quibbet.db"));
        EXPECT_EQ(guestDb.scalar(QStringLiteral("SELECT count(*) FROM cardsrecord")).toLongLong(), 2);
        EXPECT_EQ(guestDb.scalar(QStringLiteral("SELECT count(*) FROM cards WHERE id LIKE 'u%'")).toLongLong(), 0);
    }

    // Saved: the guest directory can go.
    EXPECT_TRUE(await(GuestBackupService::deleteGuestDirectory()));
    EXPECT_FALSE(QFileInfo::exists(guestDir));
    EXPECT_TRUE(QFileInfo::exists(target));
    await(DB::close());
}

// A missing database and one holding only a deleted card must give the same answer: a count of
// zero and no package path.
TEST(GuestBackup, NoLiveGuestCardsWritesNothing) {
    TempHome home;
    const QString guest = QString::fromLatin1(AppPathProvider::kGuestUid);
    const QString target = home.path() + QStringLiteral("/guest.zip");
    // No guest database at all.
    EXPECT_EQ(await(GuestBackupService::countGuestCards()), 0);
    EXPECT_FALSE(await(GuestBackupService::backupGuestPackage(target)).has_value());
    // Only deleted cards.
    await(DatabaseService::init(guest));
    await(DatabaseService::bulkUpsertCards({FlashCard({.id = QStringLiteral("d"), .front = QStringLiteral("f"),
                                                       .back = QStringLiteral("b"), .groupId = QString(kDefaultGroupId)})}));
    await(DatabaseService::deleteCard(QStringLiteral("d")));
    await(DatabaseService::init(QStringLiteral("4444")));
    EXPECT_EQ(await(GuestBackupService::countGuestCards()), 0);
    EXPECT_FALSE(await(GuestBackupService::backupGuestPackage(target)).has_value());
    // Both attempts used the same target, so this one check covers them both.
    EXPECT_FALSE(QFileInfo::exists(target));
    await(DatabaseService::close());
}
