// Removing the guest profile directory after its cards were saved.

#include <QDir>
#include <QFile>

#include "services/app_path_provider.h"
#include "services/database_service.h"
#include "services/guest_backup_service.h"
#include "support/async.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using test_support::await;

TEST(GuestBackup, DeleteGuestDirectory) {
    TempHome home;
    const QString guest = QString::fromLatin1(AppPathProvider::kGuestUid);
    // No guest directory: nothing to do.
    const QString root = await(AppPathProvider::instance().getRootDirectory());
    const QString dir = root + QLatin1Char('/') + guest;
    ASSERT_FALSE(QFileInfo::exists(dir));
    EXPECT_TRUE(await(GuestBackupService::deleteGuestDirectory()));

    // The guest profile open: refused, nothing removed.
    await(DatabaseService::init(guest));
    QFile media(dir + QStringLiteral("/media.bin"));
    ASSERT_TRUE(media.open(QIODevice::WriteOnly));
    media.write("x");
    media.close();
    EXPECT_EQ(await(GuestBackupService::countGuestCards()), 0);
    EXPECT_FALSE(await(GuestBackupService::deleteGuestDirectory()));
    EXPECT_TRUE(QFileInfo::exists(dir + QStringLiteral("/quibbet.db")));

    // Another profile open: the guest directory goes with everything in it.
    await(DatabaseService::init(QStringLiteral("4242")));
    EXPECT_TRUE(await(GuestBackupService::deleteGuestDirectory()));
    EXPECT_FALSE(QFileInfo::exists(dir));
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/4242/quibbet.db")));
    EXPECT_EQ(await(GuestBackupService::countGuestCards()), 0);
    await(DatabaseService::close());
}
