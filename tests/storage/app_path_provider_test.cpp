/*
 * Checks where the app keeps its files: the root under the home directory, a directory per numeric
 * profile id, and the config files inside. A test puts a TempHome in place before it asks for a
 * path, because the provider is a process-wide singleton that remembers its root, and then
 * compares the answers with the real file system, modes included. Requests with an id that isn't a
 * decimal number must fail before anything is created, and renaming the old guest directory onto
 * an existing profile must merge the two and keep both databases.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "storage/app_path_provider.h"
#include "storage/global_config_service.h"
#include "support/async.h"
#include "support/temp_home.h"
#include "utils/errors.h"

using test_support::await;

namespace {

AppPathProvider& paths() { return AppPathProvider::instance(); }

void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

// The marker lets a table of expected contents state that a file must not exist, and keeps a
// missing file apart from an empty one.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: 0100600 gives
// 0600. A path that stat fails on gives 0, which matches none of the modes the tests expect.
mode_t permissions(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace

TEST(AppPathProvider, RootUnderHomeIsCreatedAndRemembered) {
    TempHome home;
    const QString expected = home.path() + QStringLiteral("/.local/share/app.quibbet");
    EXPECT_EQ(await(paths().getRootDirectory()), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());

    // Moved after the first answer, so the unchanged root below comes from memory and not from
    // HOME.
    qputenv("HOME", QFile::encodeName(home.path() + QStringLiteral("/elsewhere")));
    EXPECT_EQ(await(paths().getRootDirectory()), expected);
    EXPECT_EQ(await(paths().getProfileDirectory(QStringLiteral("42"))), expected + QStringLiteral("/42"));
    EXPECT_EQ(await(paths().getGlobalConfigFile()), expected + QStringLiteral("/config.json"));
    // Asking for the global config path creates no file, unlike asking for a profile's.
    EXPECT_FALSE(QFileInfo::exists(expected + QStringLiteral("/config.json")));
}

TEST(AppPathProvider, EmptyHomeUsesTheApplicationSupportDirectory) {
    TempHome home;
    // HOME is set but empty, which must not yield a root at /.local/share.
    qputenv("HOME", "");
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/support")));
    const QString root = await(paths().getRootDirectory());
    EXPECT_EQ(root, home.path() + QStringLiteral("/support/app.quibbet"));
    EXPECT_TRUE(QFileInfo(root).isDir());
}

TEST(AppPathProvider, NewProfileFilesAreOwnerOnly) {
    TempHome home;
    const QString file = await(paths().getProfileConfigFile(QStringLiteral("42")));
    const QString dir = await(paths().getRootDirectory()) + QStringLiteral("/42");
    EXPECT_EQ(file, dir + QStringLiteral("/quibbet.json"));
    EXPECT_EQ(permissions(dir), mode_t(0700));
    EXPECT_EQ(permissions(file), mode_t(0600));
    EXPECT_EQ(QFileInfo(file).size(), 0);
}

TEST(AppPathProvider, ExistingProfileConfigFileIsLeftAlone) {
    TempHome home;
    const QString file = home.path() + QStringLiteral("/.local/share/app.quibbet/00000000/quibbet.json");
    writeFile(file, R"({"session_token":"t"})");
    // A mode that new files don't get, so a provider that reset it to 0600 would be caught.
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);

    EXPECT_EQ(await(paths().getProfileConfigFile(QStringLiteral("00000000"))), file);
    EXPECT_EQ(readFile(file), QByteArray(R"({"session_token":"t"})"));
    EXPECT_EQ(permissions(file), mode_t(0644));
}

TEST(AppPathProvider, UidsThatAreNotDecimalNumbersNeverBecomePaths) {
    EXPECT_TRUE(AppPathProvider::isValidUid(QStringLiteral("00000000")));
    EXPECT_TRUE(AppPathProvider::isValidUid(QStringLiteral("7")));
    EXPECT_TRUE(AppPathProvider::isValidUid(QStringLiteral("12345678901234567890")));

    TempHome home;
    // Twenty digits pass above and twenty-one are refused here. The last entry is an Arabic-Indic
    // one, a digit to Unicode but not one of 0 to 9.
    const QString refused[] = {QStringLiteral("../x"),  QString(),           QStringLiteral("12a"),
                               QStringLiteral("/etc"),  QStringLiteral(".."), QStringLiteral("1/2"),
                               QStringLiteral(" 1"),    QStringLiteral("guest"),
                               QStringLiteral("123456789012345678901"), QString(QChar(0x0661))};
    const QString guest = QStringLiteral("guest");
    const QString guestUid = QStringLiteral("00000000");
    for (const QString& uid : refused) {
        SCOPED_TRACE(uid.toStdString());
        EXPECT_FALSE(AppPathProvider::isValidUid(uid));
        EXPECT_THROW(await(paths().getProfileDirectory(uid)), ArgumentError);
        EXPECT_THROW(await(paths().getProfileConfigFile(uid)), ArgumentError);
        EXPECT_THROW(await(paths().renameProfileDirectory(guest, uid)), ArgumentError);
        // guest is no valid id, yet a rename accepts it as the source, so it is left out of this
        // check.
        if (uid != guest) {
            EXPECT_THROW(await(paths().renameProfileDirectory(uid, guestUid)), ArgumentError);
        }
        EXPECT_THROW(await(GlobalConfigService::instance().setCurrentUid(uid)), ArgumentError);
    }
    // Refused before anything was touched: not even the root exists.
    EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{QStringLiteral("run"), QStringLiteral("tmp")}));
}

TEST(AppPathProvider, LegacyGuestMergesIntoExistingGuestProfile) {
    TempHome home;
    const QString root = await(paths().getRootDirectory());
    const QString legacy = root + QStringLiteral("/guest");
    const QString guest = root + QStringLiteral("/00000000");
    writeFile(legacy + QStringLiteral("/quibbet.db"), "legacy db");
    writeFile(legacy + QStringLiteral("/quibbet.db-wal"), "legacy wal");
    writeFile(legacy + QStringLiteral("/quibbet.json"), "legacy json");
    writeFile(legacy + QStringLiteral("/media/a.png"), "legacy a");
    writeFile(legacy + QStringLiteral("/media/sub/c.png"), "legacy c");
    writeFile(guest + QStringLiteral("/quibbet.db"), "current db");
    writeFile(guest + QStringLiteral("/quibbet.db-shm"), "current shm");
    writeFile(guest + QStringLiteral("/quibbet.json"), "current json");
    writeFile(guest + QStringLiteral("/media/a.png"), "current a");
    writeFile(guest + QStringLiteral("/media/b.png"), "current b");

    await(paths().renameProfileDirectory(QStringLiteral("guest"), QStringLiteral("00000000")));

    // The guest profile already has a database, so the legacy one is set aside in legacy_guest_db
    // together with its -wal, which belongs to that database and would not fit the current one.
    // For the config and media the legacy copy wins on a clash, as with media/a.png, and files
    // found on one side stay.
    const struct {
        const char* path;
        const char* content;
    } expected[] = {
        {"quibbet.db", "current db"},
        {"quibbet.db-shm", "current shm"},
        {"quibbet.db-wal", "<missing>"},
        {"quibbet.json", "legacy json"},
        {"media/a.png", "legacy a"},
        {"media/b.png", "current b"},
        {"media/sub/c.png", "legacy c"},
        {"legacy_guest_db/quibbet.db", "legacy db"},
        {"legacy_guest_db/quibbet.db-wal", "legacy wal"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(readFile(guest + QLatin1Char('/') + QLatin1String(e.path)), QByteArray(e.content)) << e.path;
    }
    EXPECT_FALSE(QFileInfo::exists(legacy));
}
