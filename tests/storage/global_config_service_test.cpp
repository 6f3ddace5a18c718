/*
 * Exercises the store of program-wide settings, meaning the active uid, the known uids and string
 * values, against real files below a temporary home. A test makes its TempHome, plants whatever
 * files an earlier run would have left, and only then awaits init() on the shared instance,
 * because init() is what reads, converts or moves them. Results are checked through the service
 * and by looking at the directory itself, often with a second QSettings on preferences.ini. Where
 * a value has to come from disk, restart() resets the singletons and runs init() again.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <optional>

#include <sys/stat.h>

#include "storage/app_path_provider.h"
#include "storage/global_config_service.h"
#include "support/async.h"
#include "support/temp_home.h"
#include "utils/errors.h"

using test_support::await;

namespace {

GlobalConfigService& config() { return GlobalConfigService::instance(); }

QString rootPath(const TempHome& home) { return home.path() + QStringLiteral("/.local/share/app.quibbet"); }

// Makes the parent directories first, because QFile does not create them. The file closes when the
// helper returns, so the content is on disk before a following init(). A failed ASSERT_TRUE leaves
// only this helper; the calling test runs on with the failure recorded.
void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
}

// Closes the store and opens it again, as the next start of the program would.
void restart() {
    // Both singletons are reset before init() runs, so the values checked afterwards have to come
    // from the files.
    config().resetForTesting();
    AppPathProvider::instance().resetForTesting();
    await(config().init());
}

}  // namespace

TEST(GlobalConfigService, BeforeInitAnswersDefaultsAndWritesNothing) {
    TempHome home;
    EXPECT_EQ(config().currentUid(), QStringLiteral("00000000"));
    EXPECT_TRUE(config().knownUids().isEmpty());
    EXPECT_FALSE(config().getValue(QStringLiteral("guest_backup_no_more_prompt")).has_value());
    // Before init() the two writers differ: setValue() completes without an error and stores
    // nothing, while setCurrentUid() throws StateError.
    await(config().setValue(QStringLiteral("guest_backup_no_more_prompt"), QStringLiteral("true")));
    EXPECT_THROW(await(config().setCurrentUid(QStringLiteral("42"))), StateError);
    // Even the root directory has to be absent, so neither the getters nor the two attempted
    // writes may create it on the way.
    EXPECT_FALSE(QFileInfo::exists(rootPath(home)));
}

TEST(GlobalConfigService, InitWritesDefaultsAndValuesSurviveARestart) {
    TempHome home;
    await(config().init());
    EXPECT_TRUE(config().isInitialized());
    {
        QSettings store(rootPath(home) + QStringLiteral("/preferences.ini"), QSettings::IniFormat);
        EXPECT_EQ(store.value(QStringLiteral("global_current_active_uid")).toString(), QStringLiteral("00000000"));
        EXPECT_TRUE(store.contains(QStringLiteral("global_known_uids")));
    }
    {
        // The raw bytes are read as well, because QSettings objects on one file within a process
        // can share values that are not written out yet.
        QFile file(rootPath(home) + QStringLiteral("/preferences.ini"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // QSettings can write an empty string list as "@Invalid()". The key has to be there with
        // nothing after the equals sign instead, with either kind of line ending.
        EXPECT_FALSE(text.contains("@Invalid()")) << text.constData();
        EXPECT_TRUE(text.contains("global_known_uids=\n") || text.contains("global_known_uids=\r\n")) << text.constData();
    }
    EXPECT_TRUE(config().knownUids().isEmpty());

    // The third call repeats a uid that is already known. The list must end with two entries, 42
    // before 00000000, and not with three.
    await(config().setCurrentUid(QStringLiteral("42")));
    await(config().setCurrentUid(QStringLiteral("00000000")));
    await(config().setCurrentUid(QStringLiteral("42")));
    await(config().setValue(QStringLiteral("guest_backup_no_more_prompt"), QStringLiteral("true")));

    restart();
    EXPECT_EQ(config().currentUid(), QStringLiteral("42"));
    EXPECT_EQ(config().knownUids(), (QStringList{QStringLiteral("42"), QStringLiteral("00000000")}));
    EXPECT_EQ(config().getValue(QStringLiteral("guest_backup_no_more_prompt")), std::optional(QStringLiteral("true")));
    // A key that was never set gives no value at all, which callers can tell from a stored empty
    // string.
    EXPECT_FALSE(config().getValue(QStringLiteral("missing")).has_value());
}

TEST(GlobalConfigService, LegacyConfigJsonIsTakenOverLineByLine) {
    // Keys are picked up one line at a time. A list that opens on one line and continues on the
    // next yields no known uids, though the current uid beside it is taken. When a key appears
    // twice the last one counts, so "1" and then "2" gives 2. The pieces of [ "3" ,, 4 ] ] lose
    // their quotes, brackets and empty entries and become 3 and 4.
    const struct {
        const char* name;
        QByteArray content;
        // True where nothing was taken from the file: it stays in place and the defaults are
        // stored as on a first start.
        bool fileKept;
        // No value here means that the key must be missing from preferences.ini, while the getter
        // still answers 00000000.
        std::optional<QString> storedCurrent;
        // An empty list and no value differ: the first is a key stored with an empty list, the
        // second a key that is not stored.
        std::optional<QStringList> storedKnown;
    } cases[] = {
        {"one line", R"({"current_active_uid": "42", "known_uids": ["00000000", "42"]})", false, QStringLiteral("42"),
         QStringList{QStringLiteral("00000000"), QStringLiteral("42")}},
        {"list over several lines", "{\n  \"current_active_uid\": \"42\",\n  \"known_uids\": [\n    \"42\"\n  ]\n}\n",
         false, QStringLiteral("42"), std::nullopt},
        {"empty current uid", R"({"current_active_uid": "", "known_uids": ["7"]})", false, std::nullopt,
         QStringList{QStringLiteral("7")}},
        {"later lines win, pieces cleaned",
         "\"current_active_uid\": \"1\"\n\"current_active_uid\" : \"2\", \"known_uids\": [ \"3\" ,, 4 ] ]\n", false,
         QStringLiteral("2"), QStringList{QStringLiteral("3"), QStringLiteral("4")}},
        {"neither key", R"({"theme": "dark"})", false, std::nullopt, std::nullopt},
        {"empty file", "", true, QStringLiteral("00000000"), QStringList{}},
        {"not UTF-8", "{\"current_active_uid\": \"4\xff\"}", true, QStringLiteral("00000000"), QStringList{}},
        // A uid becomes a directory name: a file naming anything else is refused and kept.
        {"current uid not a uid", R"({"current_active_uid": "../x", "known_uids": ["42"]})", true,
         QStringLiteral("00000000"), QStringList{}},
        {"known uid not a uid", R"({"current_active_uid": "42", "known_uids": ["42", "a/b"]})", true,
         QStringLiteral("00000000"), QStringList{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const QString legacy = rootPath(home) + QStringLiteral("/config.json");
        writeFile(legacy, c.content);
        await(config().init());

        EXPECT_EQ(QFileInfo::exists(legacy), c.fileKept);
        QSettings store(rootPath(home) + QStringLiteral("/preferences.ini"), QSettings::IniFormat);
        const QString currentKey = QStringLiteral("global_current_active_uid");
        const QString knownKey = QStringLiteral("global_known_uids");
        // contains() is checked apart from the getters, because these answer the same default
        // whether the key is stored or missing.
        EXPECT_EQ(store.contains(currentKey), c.storedCurrent.has_value());
        EXPECT_EQ(store.contains(knownKey), c.storedKnown.has_value());
        EXPECT_EQ(config().currentUid(), c.storedCurrent.value_or(QStringLiteral("00000000")));
        EXPECT_EQ(config().knownUids(), c.storedKnown.value_or(QStringList{}));
    }
}

// A preference file that cannot be used never keeps the program from starting: it is moved
// aside for the user and the guest profile opens.
TEST(GlobalConfigService, DamagedPreferencesAreMovedAside) {
    // A fixed formula gives the same bytes on every run: 13, then 252, and so on. As 7919 is odd,
    // 256 steps pass through all byte values once, so the 512 bytes hold each value twice, zero
    // bytes and line breaks included.
    QByteArray noise;
    for (int i = 0; i < 512; ++i) noise.append(char((i * 7919 + 13) % 256));
    // QSettings splits an unquoted value at commas, so "42, 43" is read as a string list and
    // cannot serve as a uid.
    const struct {
        const char* name;
        QByteArray content;
    } cases[] = {
        {"random bytes", noise},
        {"uid is a list", "[General]\nglobal_current_active_uid=42, 43\n"},
        {"uid is empty", "[General]\nglobal_current_active_uid=\n"},
        {"uid is a path", "[General]\nglobal_current_active_uid=../x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const QString prefs = rootPath(home) + QStringLiteral("/preferences.ini");
        writeFile(prefs, c.content);
        await(config().init());
        EXPECT_EQ(config().currentUid(), QStringLiteral("00000000"));
        QFile aside(prefs + QStringLiteral(".damaged"));
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        // The file set aside must equal the damaged one byte for byte, so that nothing the user
        // had in it is lost.
        EXPECT_EQ(aside.readAll(), c.content);
        QSettings store(prefs, QSettings::IniFormat);
        EXPECT_EQ(store.value(QStringLiteral("global_current_active_uid")).toString(), QStringLiteral("00000000"));
    }

    // Nor does something that is no file at all: a FIFO would be read for ever.
    TempHome home;
    const QString prefs = rootPath(home) + QStringLiteral("/preferences.ini");
    QDir().mkpath(rootPath(home));
    // Opening a FIFO for reading normally blocks until a writer turns up, and none does here. An
    // init() that simply opened this path would not come back.
    ASSERT_EQ(::mkfifo(QFile::encodeName(prefs).constData(), 0600), 0);
    await(config().init(), 5000);
    EXPECT_EQ(config().currentUid(), QStringLiteral("00000000"));
    EXPECT_TRUE(QFileInfo(prefs + QStringLiteral(".damaged")).exists());
    // isFile() is false for a FIFO, so an ordinary preferences file must have taken its place.
    EXPECT_TRUE(QFileInfo(prefs).isFile());
}

TEST(GlobalConfigService, EveryStartMovesALegacyGuestDirectory) {
    TempHome home;
    const QString legacy = rootPath(home) + QStringLiteral("/guest");
    const QString guest = rootPath(home) + QStringLiteral("/00000000");
    writeFile(legacy + QStringLiteral("/quibbet.db"), "db");
    writeFile(legacy + QStringLiteral("/media/a.png"), "a");
    await(config().init());
    EXPECT_TRUE(QFileInfo(guest + QStringLiteral("/quibbet.db")).isFile());
    EXPECT_TRUE(QFileInfo(guest + QStringLiteral("/media/a.png")).isFile());
    EXPECT_FALSE(QFileInfo::exists(legacy));

    // The second round meets a guest profile that already has a media directory and a database.
    // The legacy directory must be merged into it: b.png arrives, and quibbet.db from the first
    // start stays.
    writeFile(legacy + QStringLiteral("/media/b.png"), "b");
    restart();
    EXPECT_TRUE(QFileInfo(guest + QStringLiteral("/media/b.png")).isFile());
    EXPECT_TRUE(QFileInfo(guest + QStringLiteral("/quibbet.db")).isFile());
    EXPECT_FALSE(QFileInfo::exists(legacy));
}

TEST(GlobalConfigService, FailedGuestMoveLeavesInitToRunAgain) {
    TempHome home;
    const QString legacy = rootPath(home) + QStringLiteral("/guest");
    writeFile(legacy + QStringLiteral("/quibbet.json"), "new");
    // A file where the guest profile's directory should be: the merge cannot proceed.
    writeFile(rootPath(home) + QStringLiteral("/00000000"), "in the way");
    EXPECT_THROW(await(config().init()), FileSystemError);
    // A failed init() must not count as done, or the program would go on with the guest's files
    // still in the old directory.
    EXPECT_FALSE(config().isInitialized());

    QFile::remove(rootPath(home) + QStringLiteral("/00000000"));
    // The same instance is used again without a reset, so the earlier failure must not be
    // remembered as the result.
    await(config().init());
    EXPECT_TRUE(config().isInitialized());
    EXPECT_TRUE(QFileInfo(rootPath(home) + QStringLiteral("/00000000/quibbet.json")).isFile());
}
