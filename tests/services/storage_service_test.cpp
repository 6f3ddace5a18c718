/*
 * Checks how the storage service chooses its mode and how it moves the guest configuration into a
 * signed-in user's file. The tests work on real files below a temporary home and compare the exact
 * text left on both sides after the migration. Since the service is a singleton, the fixture
 * resets it around each test.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>

#include <sys/stat.h>

#include "services/storage_service.h"
#include "storage/app_path_provider.h"
#include "support/async.h"
#include "support/files.h"
#include "support/temp_home.h"

using test_support::await;
using test_support::permissions;
using test_support::readAll;
using test_support::writeAll;

namespace {

// Global because a Qt message handler is a plain function pointer and cannot capture a local list.
QStringList g_messages;

void collect(QtMsgType, const QMessageLogContext&, const QString& message) { g_messages.append(message); }

QString configFile(const QString& uid) { return await(AppPathProvider::instance().getProfileConfigFile(uid)); }

class StorageServiceTest : public ::testing::Test {
protected:
    void SetUp() override { StorageService::instance().resetForTesting(); }
    void TearDown() override { StorageService::instance().resetForTesting(); }
    // As a member it is constructed before SetUp and destroyed after TearDown, so both resets run
    // while the temporary home exists.
    TempHome home;
};

}  // namespace

TEST_F(StorageServiceTest, InitPicksPlaintextOnceAndSaysSo) {
    auto& storage = StorageService::instance();
    g_messages.clear();
    const auto previous = qInstallMessageHandler(collect);
    await(storage.init());
    // The second call must add no message: the list below is compared exactly, so a repeated mode
    // line would fail the test.
    await(storage.init());
    // Restored before the expectations, so that later Qt output goes to the earlier handler again.
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_messages, (QStringList{"[StorageService] skipping libsecret probe on Linux",
                                       "[StorageService] mode=StorageMode.plaintext"}));
    EXPECT_TRUE(storage.initialized());
    EXPECT_EQ(storage.mode(), StorageMode::plaintext);
    EXPECT_EQ(storage.modeNotifier().value(), StorageMode::plaintext);
    EXPECT_EQ(storageModeText(StorageMode::encrypted), "StorageMode.encrypted");
}

TEST_F(StorageServiceTest, GuestConfigurationMovesIntoTheUserFile) {
    struct Case {
        const char* name;
        QByteArray guest;
        std::optional<QByteArray> user;  // nothing: the file does not exist yet
        QByteArray expectedUser;
        QByteArray expectedGuest;
        std::optional<QByteArray> expectedAside = std::nullopt;  // quibbet.json.damaged
    };
    // The first four guest files hold nothing to merge, so both sides stay as they were. In the
    // sign-in case existing user keys keep their position and take the guest's value, so avatar_v
    // stays first but changes from 5 to 1700000000000, written out in full; keys new to the user
    // file follow in guest order. A null session_token leaves "keep" in place, whereas the null
    // under "extra" is copied.
    const Case cases[] = {
        {"guest file empty object", "{}", QByteArray(R"({"a":1})"), R"({"a":1})", "{}"},
        {"guest file empty", "", QByteArray(R"({"a":1})"), R"({"a":1})", ""},
        {"guest file not an object", "[1,2]", QByteArray(R"({"a":1})"), R"({"a":1})", "[1,2]"},
        {"guest file not JSON", "{\"session_token\":", std::nullopt, "", "{\"session_token\":"},
        {"sign-in: union in order, guest wins, types kept",
         R"({"session_token":"tok","user_email":"new@example.com","avatar_v":1700000000000,"a\"b,{c":[1,{"d":2}]})",
         QByteArray(R"({"avatar_v":5, "theme":true, "user_email":"old@example.com", "ratio":1.5})"),
         R"({"avatar_v":1700000000000,"theme":true,"user_email":"new@example.com","ratio":1.5,)"
         R"("session_token":"tok","a\"b,{c":[1,{"d":2}]})",
         "{}"},
        {"new user file", R"({"session_token":"tok","user_email":"e@example.com"})", std::nullopt,
         R"({"session_token":"tok","user_email":"e@example.com"})", "{}"},
        {"user file not JSON is moved aside", R"({"user_email":"e@example.com"})", QByteArray("not json"),
         R"({"user_email":"e@example.com"})", "{}", QByteArray("not json")},
        {"null token is no token, other nulls stay",
         R"({"session_token":null,"user_email":"e@example.com","extra":null})",
         QByteArray(R"({"session_token":"keep"})"), R"({"session_token":"keep","user_email":"e@example.com","extra":null})",
         "{}"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh user per case; the guest file is shared and rewritten each time.
        const QString uid = QString::number(100 + index++);
        const QString guestFile = configFile("00000000");
        writeAll(guestFile, c.guest);
        const QString userDir = await(AppPathProvider::instance().getProfileDirectory(uid));
        const QString userFile = userDir + "/quibbet.json";
        // The file starts out as 0644 so that the later 0600 check shows the migration tightened
        // the mode, not that it was already strict.
        if (c.user) {
            writeAll(userFile, *c.user);
            ::chmod(QFile::encodeName(userFile).constData(), 0644);
        }
        await(StorageService::instance().migrateGuestConfigTo(uid));
        EXPECT_EQ(readAll(userFile).toStdString(), c.expectedUser.toStdString());
        EXPECT_EQ(readAll(guestFile).toStdString(), c.expectedGuest.toStdString());
        const QString aside = userFile + ".damaged";
        // Compared for each case, so an unexpected .damaged file fails too.
        EXPECT_EQ(QFile::exists(aside), c.expectedAside.has_value());
        if (c.expectedAside) EXPECT_EQ(readAll(aside), *c.expectedAside);
        // True only where the migration emptied the guest file. A guest file that was "{}" from
        // the start is left out, because nothing was moved and the modes set up by the test may
        // remain.
        if (c.expectedGuest == "{}" && c.guest != "{}") {
            EXPECT_EQ(permissions(userFile), 0600);
            EXPECT_EQ(permissions(guestFile), 0600);
        }
    }
}

// Source and target are the same file here; merging and then emptying the guest side as usual
// would lose the token.
TEST_F(StorageServiceTest, GuestUidMergesNothing) {
    const QString guestFile = configFile("00000000");
    writeAll(guestFile, R"({"session_token":"tok"})");
    await(StorageService::instance().migrateGuestConfigTo("00000000"));
    EXPECT_EQ(readAll(guestFile), R"({"session_token":"tok"})");
}
