/*
 * Drives the account service against a fake cloud server over TLS, with a temporary home holding
 * the profiles. Signing in moves from the guest to the user's profile, stores the token in that
 * profile's configuration file and tells the listeners; signing out, a password reset or a
 * rejected token goes the other way. Most tests therefore compare four things: the current
 * profile, the held token, the file and the listeners heard. Faults on single request paths bring
 * about refusals, hangs and broken answers. Services are process-wide, so the fixture resets them
 * around each test.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QTimer>
#include <QJsonObject>
#include <QSettings>
#include <QSslCertificate>
#include <QSysInfo>

#include <chrono>
#include <functional>

#include "account_fixture.h"
#include "cloud_fixture.h"
#include "models/app_settings.h"
#include "services/activity_log.h"
#include "services/auth_service.h"
#include "services/profile_manager.h"
#include "services/storage_service.h"
#include "storage/app_path_provider.h"
#include "storage/database_service.h"
#include "storage/global_config_service.h"
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/files.h"
#include "support/manual_timers.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "sync/remote_provider.h"
#include "sync/remote_provider_access.h"
#include "utils/api_client_factory.h"
#include "utils/http_connection_factory.h"

using account_test::configFile;
using account_test::configOf;
using account_test::kEmail;
using account_test::kGuest;
using account_test::kPassword;
using account_test::resetServices;
using cloud_test::asValue;
using cloud_test::failureOf;
using cloud_test::runAdvancing;
using test_support::await;
using test_support::permissions;
using test_support::readAll;
using test_support::writeAll;
using Fault = FakeCloudService::Fault;
using namespace std::chrono_literals;

namespace {

using test_support::waitUntil;

// A coroutine of its own: a lambda's captures would be gone before it resumes.
QCoro::Task<void> checkSession(bool* done) {
    co_await AuthService::validateSession();
    *done = true;
}

class AuthServiceTest : public ::testing::Test {
protected:
    // The server has to run, and its certificate authority and address be registered, before the
    // profile manager starts and requests go out. The shortened time limits let tests with a
    // hanging service finish quickly.
    void SetUp() override {
        resetServices();
        ASSERT_TRUE(cloud.start(FakeCloudService::Options{.tls = true}));
        HttpConnectionFactory::setExtraCaCertificatesForTesting(QSslCertificate::fromData(FakeCloudService::caCertificatePem()));
        ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
        AuthService::setTimeoutsForTesting(800ms, 300ms);
        RemoteProvider::setTimeoutsForTesting(500ms, 500ms);
        uid = cloud.addUser(kEmail, kPassword, QStringLiteral("Ann"));
        await(ProfileManager::instance().init());
        // Two listeners record their keys, so tests see that both are told, once each and in order
        // of registration.
        for (const char* key : {"a", "b"}) {
            AuthService::addListener(QString::fromLatin1(key), [this, key] { heard.append(QString::fromLatin1(key)); });
        }
    }
    void TearDown() override {
        AuthService::removeListener("a");
        AuthService::removeListener("b");
        // The database is closed while the services still stand and before the temporary home goes
        // away with the fixture.
        await(DatabaseService::close());
        resetServices();
        HttpConnectionFactory::setExtraCaCertificatesForTesting({});
        ApiClientFactory::setBaseUrlForTesting({});
        RemoteProvider::restoreTimeouts();
    }

    QString user() const { return QString::number(uid); }
    // Only this fault (when any) on requests to path.
    void failOn(const QString& path, std::optional<Fault> fault) {
        cloud.clearFaults();
        if (!fault) return;
        fault->pathPrefix = path;
        cloud.addFault(*fault);
    }
    // Forgets the notifications of the sign-in itself, so a test counts only what comes later. A
    // failed assertion in here ends the helper, not the test.
    void signIn() {
        await(AuthService::signInWithPassword(kEmail, kPassword));
        ASSERT_EQ(ProfileManager::instance().currentUid(), user());
        heard.clear();
    }
    // The state a user sees: profile, token held, token on disk.
    void expectGuest(const QString& userFile) {
        EXPECT_EQ(ProfileManager::instance().currentUid(), kGuest);
        EXPECT_FALSE(AuthService::sessionToken());
        EXPECT_FALSE(AuthService::userId());
        EXPECT_FALSE(configOf(userFile).contains("session_token"));
    }

    TempHome home;
    FakeCloudService cloud;
    qint64 uid = 0;
    QStringList heard;
};

}  // namespace

TEST_F(AuthServiceTest, SignInFromTheGuestProfile) {
    cloud.setMcpHints(QJsonObject{{"mcp_title", "From the service"}});
    await(AuthService::signInWithPassword(kEmail, kPassword));

    const std::optional<QString> token = AuthService::sessionToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(ProfileManager::instance().currentUid(), user());
    EXPECT_EQ(AuthService::userId(), user());
    EXPECT_EQ(AuthService::userEmail(), kEmail);
    EXPECT_EQ(AuthService::userNickname(), "Ann");
    // The token belongs in the user's own file with access for the owner only; the guest's file
    // stays an empty object.
    EXPECT_EQ(configOf(user()).value("session_token").toString(), *token);
    EXPECT_EQ(configOf(user()).value("user_email").toString(), kEmail);
    EXPECT_EQ(permissions(configFile(user())), 0600);
    EXPECT_EQ(readAll(configFile(kGuest)), "{}");
    EXPECT_EQ(heard, (QStringList{"a", "b"}));
    EXPECT_EQ(AppSettings::instance().getMcpHint("mcp_title", {}), "From the service");

    // The sign-in went with the request headers and the body's two members, no token.
    const auto* signin = &cloud.requestLog().first();
    EXPECT_EQ(signin->path, "/v1/u/signin");
    // Compared as exact text, so both the order of the members and the absence of further ones are
    // checked.
    EXPECT_EQ(signin->body, R"({"email":"ann@example.org","password":"pw-Ann-secret-1"})");
    EXPECT_FALSE(signin->header("authorization"));
    EXPECT_TRUE(signin->header("x-app-language"));
    EXPECT_TRUE(signin->header("x-timezone").value_or("").startsWith("UTC"));
    // The profile refresh after it carries the new token.
    EXPECT_EQ(cloud.requestLog().last().header("authorization"), "Bearer " + token->toLatin1());
}

// Refusals name the service's error or a fixed text, and change nothing.
TEST_F(AuthServiceTest, SignInFailures) {
    // Besides the failure text, a row states how many requests the service saw and which waits lay
    // between them.
    struct Row {
        std::optional<Fault> fault;
        QString password;
        QString failure;
        int requests;
        QList<qint64> waits;
    };
    // Only the two server errors, 503 and 500, are tried again: three requests with 2000 ms
    // between them, hence two waits. A refusal or a malformed answer with status 200 is final
    // after one.
    const Row rows[] = {
        {std::nullopt, "wrong", "invalid_credentials", 1, {}},
        {Fault::answer(401, "{}"), kPassword, "Invalid credentials", 1, {}},
        {Fault::answer(401, R"({"error":7})"), kPassword, "Invalid credentials", 1, {}},
        {Fault::answer(503, R"({"error":"Server error"})", -1), kPassword, "Server error", 3, {2000, 2000}},
        {Fault::answer(500, "<html>Server error</html>", -1), kPassword, "The account service answered with something that is not JSON", 3, {2000, 2000}},
        {Fault::answer(200, "{}"), kPassword, "The account service's sign-in answer lacks a token or a user id", 1, {}},
        {Fault::answer(200, R"({"token":"t","user":{"id":"x"}})"), kPassword, "The account service's sign-in answer lacks a token or a user id", 1, {}},
        {Fault::answer(200, "[]"), kPassword, "The account service answered with JSON that is not an object", 1, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failure.toStdString());
        cloud.clearLog();
        failOn("/v1/u/signin", row.fault);
        // The retry waits are stepped through by hand and collected, so the rows with two waits do
        // not cost four real seconds.
        ManualTimers timers;
        QList<qint64> waits;
        const QString failure = failureOf([&] { runAdvancing(asValue(AuthService::signInWithPassword(kEmail, row.password)), timers, &waits); });
        // Only the beginning is compared, which leaves room for details after the fixed text.
        EXPECT_TRUE(failure.startsWith(row.failure)) << failure.toStdString();
        EXPECT_EQ(cloud.requestLog().size(), row.requests);
        EXPECT_EQ(waits, row.waits);
        // Each row starts from the guest profile, which holds only because the failure before it
        // changed nothing.
        expectGuest(kGuest);
        EXPECT_TRUE(heard.isEmpty());
    }
}

TEST_F(AuthServiceTest, SignUpAndPasswordResetWithCodes) {
    const QString newcomer = QStringLiteral("bo@example.org");
    await(AuthService::sendSignupOtp(newcomer));
    EXPECT_EQ(failureOf([&] { await(AuthService::verifySignupOtp(newcomer, "000000x", "pw-Bo-1")); }), "invalid_otp");
    EXPECT_EQ(failureOf([&] { await(AuthService::sendSignupOtp(kEmail)); }), "email_exists");
    await(AuthService::verifySignupOtp(newcomer, cloud.lastCode(newcomer), "pw-Bo-1"));
    // The service assigns the id when the code is accepted, so it can be looked up only after that
    // step.
    const QString bo = QString::number(cloud.userByEmail(newcomer)->id);
    EXPECT_EQ(ProfileManager::instance().currentUid(), bo);
    EXPECT_EQ(AuthService::userEmail(), newcomer);
    EXPECT_EQ(heard, (QStringList{"a", "b"}));

    // A reset while signed in ends on the guest profile; the new password signs in.
    heard.clear();
    await(AuthService::sendPasswordResetOtp(newcomer));
    EXPECT_EQ(failureOf([&] { await(AuthService::verifyPasswordResetOtp(newcomer, "pw-Bo-2", "bad")); }), "invalid_otp");
    // A refused reset must not sign anyone out; only the accepted one below ends on the guest
    // profile.
    EXPECT_EQ(ProfileManager::instance().currentUid(), bo);
    await(AuthService::verifyPasswordResetOtp(newcomer, "pw-Bo-2", cloud.lastCode(newcomer)));
    // Resetting the password also drops the held session, so the token disappears from memory and
    // from this user's file.
    expectGuest(bo);
    EXPECT_EQ(heard, (QStringList{"a", "b"}));
    await(AuthService::signInWithPassword(newcomer, "pw-Bo-2"));
    EXPECT_EQ(ProfileManager::instance().currentUid(), bo);

    // Refusals without an error text get the fixed ones.
    for (const auto& [path, call, text] : std::initializer_list<std::tuple<const char*, std::function<void()>, const char*>>{
             {"/v1/u/signup", [&] { await(AuthService::sendSignupOtp("c@example.org")); }, "Failed to send OTP"},
             {"/v1/u/verify", [&] { await(AuthService::verifySignupOtp("c@example.org", "1", "p")); }, "Failed to verify OTP"},
             {"/v1/u/resetpw", [&] { await(AuthService::sendPasswordResetOtp(kEmail)); }, "Failed to send OTP"},
             {"/v1/u/resetpw", [&] { await(AuthService::verifyPasswordResetOtp(kEmail, "p", "1")); }, "Failed to reset password"},
         }) {
        // An empty object carries no error text, so the service's fixed wording is used. Both
        // resetpw rows share a path but call different methods, and each has its own text.
        Fault f = Fault::answer(400, "{}");
        f.pathPrefix = QString::fromLatin1(path);
        cloud.addFault(f);
        EXPECT_EQ(failureOf(call), text);
    }
    EXPECT_EQ(ProfileManager::instance().currentUid(), bo);
}

TEST_F(AuthServiceTest, SignOutReachesTheGuestEvenWhenTheServiceHangs) {
    signIn();
    // Copied before signing out, because afterwards the service no longer holds it and the request
    // header could not be compared.
    const QString token = *AuthService::sessionToken();
    await(AuthService::signOut());
    expectGuest(user());
    EXPECT_EQ(heard, (QStringList{"a", "b"}));
    EXPECT_EQ(cloud.requestLog().last().header("authorization"), "Bearer " + token.toLatin1());
    // The service forgot the token.
    EXPECT_EQ(cloud.requestLog().last().path, "/v1/u/signout");

    signIn();
    // The sign-out request now gets no answer. The local sign-out must still finish, well within
    // the limit given to the wait, and leave the same guest state.
    Fault hang = Fault::of(Fault::Kind::Hold, -1);
    hang.pathPrefix = "/v1/u/signout";
    cloud.addFault(hang);
    await(AuthService::signOut(), 3000);
    expectGuest(user());

    // Signed out already: nothing is sent.
    cloud.clearLog();
    // With no token held there is nothing to revoke, so no request is made.
    await(AuthService::signOut());
    EXPECT_TRUE(cloud.requestLog().isEmpty());
}

// What start-up makes of the configuration file it finds.
TEST_F(AuthServiceTest, StartUpReadsTheConfigurationFile) {
    // The file supplies the token, the email and the avatar version; the user id comes from the
    // settings table instead. Unreadable files and members of the wrong type count as absent and
    // do not stop the start.
    struct Row {
        QByteArray file;
        std::optional<qint64> storedUid;
        std::optional<QString> token;
        std::optional<QString> email;
        QString avatarUrlEnd;  // empty: no avatar address
    };
    // An avatar address needs a stored id. Its version is taken from a number or from a text of
    // digits, as with 1700 and "1700"; a text such as "soon" gives the same result as a missing
    // member.
    const Row rows[] = {
        {R"({"session_token":"t1","user_email":"a@b.c"})", std::nullopt, "t1", "a@b.c", {}},
        {"", std::nullopt, std::nullopt, std::nullopt, {}},
        {"[1,2]", std::nullopt, std::nullopt, std::nullopt, {}},
        {"{not json", std::nullopt, std::nullopt, std::nullopt, {}},
        {R"({"session_token":5,"user_email":["x"]})", std::nullopt, std::nullopt, std::nullopt, {}},
        {R"({"session_token":null})", std::nullopt, std::nullopt, std::nullopt, {}},
        {R"({"session_token":"t2"})", 42, "t2", std::nullopt, "/a/42?v=1715400000000"},
        {R"({"session_token":"t3","avatar_v":1700})", 42, "t3", std::nullopt, "/a/42?v=1700"},
        {R"({"session_token":"t3","avatar_v":"1700"})", 42, "t3", std::nullopt, "/a/42?v=1700"},
        {R"({"session_token":"t3","avatar_v":"soon"})", 42, "t3", std::nullopt, "/a/42?v=1715400000000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file.constData());
        writeAll(configFile(kGuest), row.file);
        // A row without an id stores a null value, which wipes the id left by an earlier row.
        await(DatabaseService::setSetting("internal_uid", row.storedUid ? QVariant(*row.storedUid) : QVariant()));
        // File and table are prepared first; dropping the held state then forces init to read both
        // afresh, as a new process would.
        AuthService::resetForTesting();
        await(AuthService::init());
        EXPECT_EQ(AuthService::sessionToken(), row.token);
        EXPECT_EQ(AuthService::userEmail(), row.email);
        EXPECT_EQ(AuthService::userId(), row.storedUid ? std::optional<QString>(QString::number(*row.storedUid)) : std::nullopt);
        if (row.avatarUrlEnd.isEmpty()) {
            EXPECT_EQ(AuthService::avatarUrl(), QString());
        } else {
            EXPECT_TRUE(AuthService::avatarUrl().endsWith(row.avatarUrlEnd)) << AuthService::avatarUrl().toStdString();
        }
    }
}

// A sign-in kept by an old version in the preference store moves into the profile's file.
TEST_F(AuthServiceTest, LegacySignInMovesIntoTheFile) {
    const QString ini = AppPathProvider::instance().rootDirectory() + "/preferences.ini";
    {
        // The inner scope destroys this object, so the old values are written out before init
        // looks for them.
        QSettings prefs(ini, QSettings::IniFormat);
        prefs.setValue("session_token", "legacy-token");
        prefs.setValue("user_email", "old@example.org");
        prefs.setValue("avatar_v", 1234);
        prefs.sync();
    }
    // The profile's file exists but holds no sign-in, so the values have to come from the
    // preference store.
    writeAll(configFile(kGuest), "{}");
    AuthService::resetForTesting();
    await(AuthService::init());
    EXPECT_EQ(AuthService::sessionToken(), "legacy-token");
    EXPECT_EQ(AuthService::userEmail(), "old@example.org");
    const QJsonObject file = configOf(kGuest);
    EXPECT_EQ(file.value("session_token").toString(), "legacy-token");
    EXPECT_EQ(file.value("avatar_v").toInteger(), 1234);
    EXPECT_EQ(permissions(configFile(kGuest)), 0600);
    QSettings prefs(ini, QSettings::IniFormat);
    // Moving means the old copy goes: a token left here would be stored in a second place.
    EXPECT_FALSE(prefs.contains("session_token"));
    EXPECT_FALSE(prefs.contains("user_email"));
    EXPECT_FALSE(prefs.contains("avatar_v"));
}

// The check after start: only a 401 for the token still held signs the user out.
TEST_F(AuthServiceTest, SessionCheckAnswers) {
    struct Row {
        std::optional<Fault> fault;
        bool signedOut;
    };
    // Only the plain 401 ends the session. Server errors, a dropped or hanging connection, a
    // negative answer with status 200 and text that is not JSON all leave the user signed in.
    const Row rows[] = {
        {Fault::answer(401, "{}"), true},
        {Fault::answer(500, "{}"), false},
        {Fault::of(Fault::Kind::Drop, -1), false},
        {Fault::of(Fault::Kind::Hold, -1), false},
        {Fault::answer(200, R"({"success":false,"user":{"id":1}})"), false},
        {Fault::answer(200, "not json"), false},
        {std::nullopt, false},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(index++);
        // A new sign-in is needed only after the row that signed the user out; the others go on
        // with the session they have.
        if (!AuthService::sessionToken()) signIn();
        heard.clear();
        // Set after the sign-in, so the fault does not disturb the requests that belong to it.
        failOn("/v1/u/me", row.fault);
        await(AuthService::validateSession(), 5000);
        cloud.clearFaults();
        // Lets go of the request from the hanging row, so it does not stay open on the server
        // during later rows.
        cloud.releaseHeld();
        if (row.signedOut) {
            expectGuest(user());
            EXPECT_EQ(heard, (QStringList{"a", "b"}));
        } else {
            EXPECT_EQ(ProfileManager::instance().currentUid(), user());
            EXPECT_TRUE(AuthService::sessionToken());
            EXPECT_TRUE(configOf(user()).contains("session_token"));
            EXPECT_TRUE(heard.isEmpty());
        }
    }
    // A good answer stores the id and the avatar version in the user's profile.
    EXPECT_EQ(AuthService::userId(), user());
    // The last row has no fault, so its good answer is what stored these. An absent setting would
    // read as 0 here and fail the comparison.
    EXPECT_EQ(DatabaseService::getSettingValue("internal_uid").value_or(QVariant()).toLongLong(), uid);
    EXPECT_GT(configOf(user()).value("avatar_v").toInteger(), 0);
}

// Signed out: the check sends nothing, yet builds the device headers later requests carry.
TEST_F(AuthServiceTest, SessionCheckWithoutTokenOnlyBuildsHeaders) {
    // A file made for this test, so the device text does not depend on the system running it. It
    // carries two names, and the header must show the pretty one.
    const QString osRelease = home.path() + "/os-release";
    writeAll(osRelease, "NAME=X\nPRETTY_NAME=\"Testix 7\"\n");
    AuthService::setOsReleasePathForTesting(osRelease);
    const QString version = await(AuthService::appVersion());
    // Must come before the next request: the headers are built in this call even though it sends
    // nothing.
    await(AuthService::validateSession());
    EXPECT_TRUE(cloud.requestLog().isEmpty());
    await(AuthService::sendSignupOtp("d@example.org"));
    const auto& sent = cloud.requestLog().last();
    EXPECT_TRUE(sent.header("x-device-model").value_or("").startsWith("Testix 7 (Kernel "));
    EXPECT_EQ(sent.header("x-os-platform"), QByteArray("Linux"));
    EXPECT_EQ(sent.header("x-app-version"), version.toUtf8());
}

// A slow 401 for a token that has since been replaced leaves the new sign-in alone.
TEST_F(AuthServiceTest, LateRejectionOfAnOldTokenIsIgnored) {
    // Puts an unknown token into the guest's file and restarts the service, so the check below
    // runs with a session that is bound to be refused.
    writeAll(configFile(kGuest), R"({"session_token":"stale-token"})");
    AuthService::resetForTesting();
    await(AuthService::init());
    Fault hold = Fault::of(Fault::Kind::Hold);
    hold.pathPrefix = "/v1/u/me";
    cloud.addFault(hold);
    bool checked = false;
    // The coroutine runs at once up to its first suspension and goes on from the event loop. The
    // task is kept in a variable while the test signs in.
    QCoro::Task<void> check = checkSession(&checked);
    // Let the check's request reach the service before signing in.
    waitUntil([&] { return cloud.heldCount() > 0; });
    ASSERT_EQ(cloud.heldCount(), 1);
    await(AuthService::signInWithPassword(kEmail, kPassword));
    // Only now does the answer for the stale token arrive, when a different token is held.
    // Comparing the two is what protects the new session.
    cloud.releaseHeld();
    waitUntil([&] { return checked; });
    ASSERT_TRUE(checked);
    EXPECT_EQ(ProfileManager::instance().currentUid(), user());
    EXPECT_TRUE(AuthService::sessionToken());
    // Having some token is not enough; it must be the one from the new sign-in.
    EXPECT_NE(AuthService::sessionToken(), "stale-token");
    EXPECT_TRUE(configOf(user()).contains("session_token"));
}

TEST(AuthServiceLabels, TimezoneLanguageAndDevice) {
    // Offsets are in seconds and cut toward zero to whole hours: 19,800 gives UTC+5, -12,600 gives
    // UTC-3 and not -4, and -1800 gives UTC+0 without a minus sign.
    const std::pair<int, const char*> offsets[] = {{0, "UTC+0"},         {8 * 3600, "UTC+8"},   {-5 * 3600, "UTC-5"},
                                                   {5 * 3600 + 1800, "UTC+5"}, {-(3 * 3600 + 1800), "UTC-3"}, {-1800, "UTC+0"}};
    for (const auto& [offset, label] : offsets) EXPECT_EQ(AuthService::timezoneLabel(offset), label) << offset;

    // Only the part before the underscore is sent. "auto", a missing setting and a value that is
    // not text all yield the second argument.
    EXPECT_EQ(AuthService::requestLanguage(QStringLiteral("pt_BR"), "en"), "pt");
    EXPECT_EQ(AuthService::requestLanguage(QStringLiteral("zh_Hant"), "en"), "zh");
    EXPECT_EQ(AuthService::requestLanguage(QStringLiteral("de"), "en"), "de");
    EXPECT_EQ(AuthService::requestLanguage(QStringLiteral("auto"), "he"), "he");
    EXPECT_EQ(AuthService::requestLanguage(QVariant(), "he"), "he");
    EXPECT_EQ(AuthService::requestLanguage(QVariant(3), "fr"), "fr");

    const QString kernel = QStringLiteral("6.1.0-18-amd64 #1 SMP");
    // The first PRETTY_NAME wins, and of the kernel text only the part before the first space is
    // used.
    EXPECT_EQ(AuthService::deviceDescription(QByteArray("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nPRETTY_NAME=\"Other\""), kernel),
              "Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-18-amd64)");
    // An empty PRETTY_NAME does not fall back to NAME; the text becomes plain "Linux".
    EXPECT_EQ(AuthService::deviceDescription(QByteArray("NAME=Debian\nPRETTY_NAME=\"\"\n"), kernel), "Linux (Kernel 6.1.0-18-amd64)");
    EXPECT_EQ(AuthService::deviceDescription(QByteArray(), kernel), "Linux (Kernel 6.1.0-18-amd64)");
    // No content at all differs from empty content: here the kernel text is shown in full, without
    // the word Kernel.
    EXPECT_EQ(AuthService::deviceDescription(std::nullopt, kernel), "Linux (6.1.0-18-amd64 #1 SMP)");
}

// No password, code or token in any line written, failure text or activity entry.
TEST_F(AuthServiceTest, SecretsStayOutOfMessages) {
    // Capturing starts before the first request, so messages from each step below are included.
    cloud_test::CapturedMessages captured;
    QStringList failures;
    auto keep = [&](const std::function<void()>& call) { failures.append(failureOf(call)); };
    // The wrong password contains the real one, so a message that echoed the input would be caught
    // by the search below.
    keep([&] { await(AuthService::signInWithPassword(kEmail, "wrong-" + kPassword)); });
    await(AuthService::signInWithPassword(kEmail, kPassword));
    // Read while signed in, because the password reset further down ends the session.
    const QString token = *AuthService::sessionToken();
    Fault broken = Fault::answer(500, "oops");
    broken.pathPrefix = "/v1/cards";
    cloud.addFault(broken);
    keep([&] { await(RemoteProviderTestAccess::getJsonList("/v1/cards")); });
    Fault hang = Fault::of(Fault::Kind::Hold, -1);
    hang.pathPrefix = "/v1/cards";
    cloud.addFault(hang);
    ManualTimers timers;
    // The hanging request is brought to its failure by stepping the timers instead of waiting for
    // them.
    keep([&] { runAdvancing(RemoteProviderTestAccess::getJsonList("/v1/cards"), timers); });
    cloud.clearFaults();
    await(AuthService::sendPasswordResetOtp(kEmail));
    const QString code = cloud.lastCode(kEmail);
    // The same trick with the code: one digit more makes it wrong, yet the real code is still
    // inside it.
    keep([&] { await(AuthService::verifyPasswordResetOtp(kEmail, "pw-new-secret-2", code + "9")); });
    await(AuthService::verifyPasswordResetOtp(kEmail, "pw-new-secret-2", code));

    // Joins the three places a secret could surface: written messages, failure texts, and the
    // activity entries with their error parts.
    QStringList everything = captured.all() + failures;
    for (const LogEntry& entry : CloudLogger::instance().entries()) everything.append(entry.message() + entry.error().value_or(QString()));
    // Without any captured line the loop below would have little to search and could pass for the
    // wrong reason.
    ASSERT_FALSE(captured.all().isEmpty());
    for (const QString& line : everything) {
        for (const QString& secret : {kPassword, QStringLiteral("pw-new-secret-2"), code, token}) {
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        }
    }
    // Shows that the capture did cover a sign-in, so the missing secrets are not due to missing
    // messages.
    EXPECT_TRUE(captured.all().join('\n').contains("[AuthService] signing in at " + cloud.baseUrl()));
}
