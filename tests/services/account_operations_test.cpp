/*
 * Drives the account calls of AuthService against a fake cloud server and checks what was sent,
 * what the fake stored, what the device stored and whether listeners were told. The fixture points
 * the API client at the fake, registers a user there and counts listener calls. Most tests begin
 * with signIn, which ends by emptying the request log and the counter, so later checks see only
 * the test's own calls. Canned faults replace the fake's answers on chosen paths, and failureOf
 * turns a thrown error into text to compare.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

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
#include "support/async.h"
#include "support/fake_cloud_service.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "sync/remote_provider.h"
#include "utils/api_client_factory.h"

using account_test::configOf;
using account_test::kEmail;
using account_test::kGuest;
using account_test::kPassword;
using account_test::resetServices;
using cloud_test::asValue;
using cloud_test::failureOf;
using test_support::await;
using Fault = FakeCloudService::Fault;
using namespace std::chrono_literals;

namespace {

// The value of one form field of a multipart body; none when the form lacks it.
std::optional<QByteArray> formField(const QByteArray& body, const QByteArray& name) {
    // The closing quote is part of the marker: a search for avatar must not stop at
    // filename="avatar.jpg", which also contains name="avatar.
    const QByteArray marker = "name=\"" + name + "\"";
    const qsizetype at = body.indexOf(marker);
    if (at < 0) return std::nullopt;
    // A blank line ends the part's headers, and the 4 skips its two line ends. The value then runs
    // up to the line end before the next boundary, so name="nickname", a blank line, Ann and a
    // boundary give Ann.
    const qsizetype start = body.indexOf("\r\n\r\n", at) + 4;
    return body.mid(start, body.indexOf("\r\n--", start) - start);
}

// Each test gets its own fake server and user, but the services are shared by the whole process,
// so whatever SetUp changes in them has to be undone in TearDown.
class AccountOperationsTest : public ::testing::Test {
protected:
    // The base URL has to point at the fake before any service sends a request. The short
    // time-outs let a held request fail in under a second or so instead of stalling the run. The
    // listener is added last, so it does not count calls made during the profile start-up.
    void SetUp() override {
        resetServices();
        ASSERT_TRUE(cloud.start());
        ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
        AuthService::setTimeoutsForTesting(800ms, 300ms);
        RemoteProvider::setTimeoutsForTesting(500ms, 500ms);
        uid = cloud.addUser(kEmail, kPassword, QStringLiteral("Ann"));
        await(ProfileManager::instance().init());
        AuthService::addListener("test", [this] { ++heard; });
    }
    // The listener captures this fixture, so it must be gone before the fixture is destroyed.
    // Clearing the base URL keeps later tests from calling a fake that no longer runs.
    void TearDown() override {
        AuthService::removeListener("test");
        await(DatabaseService::close());
        resetServices();
        ApiClientFactory::setBaseUrlForTesting({});
        RemoteProvider::restoreTimeouts();
    }

    // The profile id of the signed-in account is the fake's numeric user id in decimal.
    QString user() const { return QString::number(uid); }
    // Validation runs before the log and the counter are cleared, so neither its request nor the
    // notifications of signing in show up in a test's counts.
    void signIn() {
        await(AuthService::signInWithPassword(kEmail, kPassword));
        ASSERT_EQ(ProfileManager::instance().currentUid(), user());
        await(AuthService::validateSession());  // the device headers
        heard = 0;
        cloud.clearLog();
    }
    // Answers one request under this path with the given reply in place of the fake's own
    // handling, so the fake's user stays as it was even when the reply says 200.
    void answerOnce(const QString& path, int status, const QByteArray& body) {
        Fault f = Fault::answer(status, body);
        f.pathPrefix = path;
        cloud.addFault(f);
    }
    // Needs at least one request since the log was last cleared. Each call looks at the log
    // afresh, so after another request it gives the newer one.
    const FakeCloudService::LoggedRequest& last() const { return cloud.requestLog().last(); }

    TempHome home;
    FakeCloudService cloud;
    qint64 uid = 0;
    // Listener calls since the last reset to 0; tests set it back before a step whose
    // notifications they count.
    int heard = 0;
};

}  // namespace

TEST_F(AccountOperationsTest, NicknameUpdates) {
    signIn();
    // The outer blanks go, including the ideographic space U+3000, while the inner one stays. The
    // accented letter shows that the name survives the form body as UTF-8.
    await(AuthService::updateProfile(QStringLiteral("  Bob é\u3000")));
    EXPECT_EQ(AuthService::userNickname(), QStringLiteral("Bob é"));
    EXPECT_EQ(DatabaseService::getSettingValue("user_nickname"), QVariant(QStringLiteral("Bob é")));
    EXPECT_EQ(cloud.user(uid)->nickname, QStringLiteral("Bob é"));
    EXPECT_EQ(heard, 1);
    ASSERT_EQ(cloud.requestLog().size(), 1);
    EXPECT_EQ(last().method, "PUT");
    EXPECT_EQ(last().path, "/v1/u/me");
    EXPECT_EQ(formField(last().body, "nickname"), QStringLiteral("Bob é").toUtf8());
    EXPECT_EQ(formField(last().body, "language"), AuthService::currentLanguage().toUtf8());
    EXPECT_EQ(formField(last().body, "timezone"), AuthService::currentTimezone().toUtf8());
    // A nickname change leaves the avatar field out altogether, so the server is not asked to
    // touch the picture.
    EXPECT_FALSE(formField(last().body, "avatar"));
    EXPECT_TRUE(last().header("content-type").value_or("").startsWith("multipart/form-data"));
    EXPECT_EQ(last().header("authorization"), "Bearer " + AuthService::sessionToken()->toLatin1());
    EXPECT_TRUE(last().header("x-app-version"));
    EXPECT_EQ(last().header("x-os-platform"), "Linux");
    EXPECT_TRUE(last().header("x-device-model"));
    // Language and time zone travel as form fields here, so the matching headers are left out; the
    // JSON request of updatePassword does carry x-app-language.
    EXPECT_FALSE(last().header("x-app-language"));
    EXPECT_FALSE(last().header("x-timezone"));
    // The answer's updated_at is the new avatar version.
    EXPECT_EQ(AuthService::avatarVersion(), cloud.user(uid)->updatedAt);
    // JSON numbers are read as doubles. Millisecond times around 1.8e12 lie far below 2^53, so the
    // comparison is exact.
    EXPECT_EQ(configOf(user()).value("avatar_v").toDouble(), double(cloud.user(uid)->updatedAt));

    // Blanks clear it here and there.
    await(AuthService::updateProfile(QStringLiteral(" \t ")));
    EXPECT_FALSE(AuthService::userNickname());
    // A cleared nickname is sent by omitting the field, not by sending it empty, and the fake
    // takes the missing field as removal.
    EXPECT_FALSE(formField(last().body, "nickname"));
    EXPECT_FALSE(cloud.user(uid)->hasNickname);
    // Accepts both a missing setting and a stored null or empty one, since each turns into an
    // empty string.
    EXPECT_EQ(DatabaseService::getSettingValue("user_nickname").value_or(QVariant()).toString(), QString());

    // The version may also arrive as a JSON string; the text 1800000000000 must become the same
    // number.
    answerOnce("/v1/u/me", 200, R"({"updated_at":"1800000000000"})");
    await(AuthService::updateProfile(QStringLiteral("Dee")));
    EXPECT_EQ(AuthService::avatarVersion(), 1'800'000'000'000);
    const QString stored = cloud.user(uid)->nickname;

    // A refusal comes after the local store, and the listeners are not told.
    heard = 0;
    // After this refusal the device says Carl while the server keeps the earlier name, and the
    // avatar version does not move.
    answerOnce("/v1/u/me", 500, "{}");
    EXPECT_EQ(failureOf([] { await(AuthService::updateProfile(QStringLiteral("Carl"))); }), "Profile update rejected by server (500)");
    EXPECT_EQ(AuthService::userNickname(), QStringLiteral("Carl"));
    EXPECT_EQ(cloud.user(uid)->nickname, stored);
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(AuthService::avatarVersion(), 1'800'000'000'000);
}

TEST_F(AccountOperationsTest, AvatarUpload) {
    signIn();
    // Exactly the largest allowed size, which must still pass; one more byte further down must be
    // refused.
    QByteArray processed(AuthService::kMaxAvatarBytes, 'j');
    // Captured by reference, so appending to or chopping the array later changes what the
    // processor returns without installing it again.
    AuthService::setAvatarProcessorForTesting([&processed](const QByteArray&) { return std::optional<QByteArray>(processed); });
    await(AuthService::setAvatar("picked"));
    EXPECT_EQ(cloud.user(uid)->avatar, processed);
    EXPECT_TRUE(last().body.contains("name=\"avatar\"; filename=\"avatar.jpg\""));
    EXPECT_TRUE(last().body.contains("Content-Type: image/jpeg"));
    EXPECT_EQ(formField(last().body, "nickname"), "Ann");
    EXPECT_EQ(AuthService::avatarVersion(), cloud.user(uid)->updatedAt);
    EXPECT_EQ(heard, 1);

    const qint64 version = AuthService::avatarVersion();
    cloud.clearLog();
    processed.append('j');
    EXPECT_EQ(failureOf([] { await(AuthService::setAvatar("picked")); }), "Image too large");
    // An empty result from the processor means that the bytes could not be decoded.
    AuthService::setAvatarProcessorForTesting([](const QByteArray&) { return std::optional<QByteArray>(); });
    EXPECT_EQ(failureOf([] { await(AuthService::setAvatar("picked")); }), "Image decode failed");
    // Both failures are found on the device, before a request is made.
    EXPECT_TRUE(cloud.requestLog().isEmpty());

    // A refused upload keeps the old picture's version and tells nobody.
    processed.chop(1);
    // Installed again because the processor that returns nothing had replaced it; the array is
    // back at the allowed size.
    AuthService::setAvatarProcessorForTesting([&processed](const QByteArray&) { return std::optional<QByteArray>(processed); });
    heard = 0;
    answerOnce("/v1/u/me", 500, "{}");
    EXPECT_EQ(failureOf([] { await(AuthService::setAvatar("picked")); }), "Profile update rejected by server (500)");
    EXPECT_EQ(AuthService::avatarVersion(), version);
    EXPECT_EQ(heard, 0);
    // Taken without a version: one of our own, so the picture is fetched afresh.
    answerOnce("/v1/u/me", 200, "{}");
    await(AuthService::setAvatar("picked"));
    EXPECT_GT(AuthService::avatarVersion(), version);
    EXPECT_EQ(configOf(user()).value("avatar_v").toDouble(), double(AuthService::avatarVersion()));
    EXPECT_EQ(heard, 1);

    // The real processing: a picture becomes a 256 x 256 JPEG; other bytes are no picture.
    AuthService::setAvatarProcessorForTesting({});
    // Twice as wide as high, so a square result shows that the processing does not simply keep the
    // proportions of the source.
    QImage image(600, 300, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    await(AuthService::setAvatar(png));
    const QImage sent = QImage::fromData(cloud.user(uid)->avatar, "JPEG");
    EXPECT_EQ(sent.size(), QSize(256, 256));
    EXPECT_EQ(failureOf([] { await(AuthService::setAvatar("not a picture")); }), "Image decode failed");
}

TEST_F(AccountOperationsTest, SignedOutNothingIsSent) {
    // asValue gives the calls one common task type so that they fit in one array. Wrapping them in
    // functions means that a call starts only when the loop runs it.
    const std::function<QCoro::Task<int>()> ops[] = {
        [] { return asValue(AuthService::updatePassword("a", "b")); },
        [] { return asValue(AuthService::sendEmailUpdateOtp("new@example.org", "a")); },
        [] { return asValue(AuthService::verifyEmailUpdateOtp("new@example.org", "123456")); },
        [] { return asValue(AuthService::sendDeleteAccountOTP("a")); },
        [] { return asValue(AuthService::confirmDeleteAccount("a", "123456")); },
    };
    for (const auto& op : ops) EXPECT_EQ(failureOf([&] { await(op()); }), "Not logged in");
    // Unlike the calls above, this one returns quietly when signed out: an exception here would
    // fail the test.
    await(AuthService::updateLanguageAndTimezone("de", "UTC+1"));
    EXPECT_EQ(failureOf([] { await(RemoteProvider::wipeUserData(kPassword)); }), "Missing access token");
    // The log is not cleared in this test, so this also shows that SetUp itself sends nothing.
    EXPECT_TRUE(cloud.requestLog().isEmpty());
}

TEST_F(AccountOperationsTest, PasswordEmailAndLanguage) {
    signIn();
    EXPECT_EQ(failureOf([] { await(AuthService::updatePassword("wrong", "new-pw-1")); }), "Incorrect current password");
    await(AuthService::updatePassword(kPassword, "new-pw-1"));
    EXPECT_EQ(cloud.user(uid)->password, "new-pw-1");
    EXPECT_EQ(QJsonDocument::fromJson(last().body).object(),
              (QJsonObject{{"currentPassword", kPassword}, {"newPassword", "new-pw-1"}}));
    EXPECT_EQ(last().header("content-type"), "application/json");
    EXPECT_TRUE(last().header("x-app-language"));
    // An error status without an error text falls back to the call's own message, whereas a body
    // that is not JSON is reported as such.
    answerOnce("/v1/u/resetpw", 500, "{}");
    EXPECT_EQ(failureOf([] { await(AuthService::updatePassword("new-pw-1", "x")); }), "Failed to update password");
    answerOnce("/v1/u/resetpw", 502, "<html>gateway</html>");
    EXPECT_TRUE(failureOf([] { await(AuthService::updatePassword("new-pw-1", "x")); }).contains("not JSON"));

    const QString newEmail = QStringLiteral("ann.new@example.org");
    await(AuthService::sendEmailUpdateOtp(newEmail, "new-pw-1"));
    const QString code = cloud.lastCode(newEmail);
    ASSERT_FALSE(code.isEmpty());
    // Picks a code that is sure to be wrong: 000000, unless that is the real one, and then 111111.
    EXPECT_EQ(failureOf([&] { await(AuthService::verifyEmailUpdateOtp(newEmail, code == "000000" ? "111111" : "000000")); }),
              "invalid_otp");
    // Neither asking for a code nor entering a wrong one changes the local address; only the
    // accepted code does.
    EXPECT_EQ(AuthService::userEmail(), kEmail);
    heard = 0;
    await(AuthService::verifyEmailUpdateOtp(newEmail, code));
    EXPECT_EQ(AuthService::userEmail(), newEmail);
    EXPECT_EQ(configOf(user()).value("user_email").toString(), newEmail);
    EXPECT_EQ(cloud.user(uid)->email, newEmail);
    // A changed address is stored in memory and in the config file, but listeners are not told,
    // unlike after a nickname change.
    EXPECT_EQ(heard, 0);
    answerOnce("/v1/u/resetem", 400, "{}");
    EXPECT_EQ(failureOf([&] { await(AuthService::sendEmailUpdateOtp("x@example.org", "new-pw-1")); }), "Failed to send OTP");
    // An empty error text counts as none, so the fallback message is used just as for a body
    // without the field.
    answerOnce("/v1/u/resetem", 400, R"({"error":""})");
    EXPECT_EQ(failureOf([&] { await(AuthService::verifyEmailUpdateOtp("x@example.org", "1")); }), "Failed to verify OTP");

    // Language and time zone: sent as JSON, never a failure.
    cloud.clearLog();
    await(AuthService::updateLanguageAndTimezone("pt", "UTC-3"));
    EXPECT_EQ(cloud.user(uid)->language, "pt");
    EXPECT_EQ(cloud.user(uid)->timezone, "UTC-3");
    EXPECT_EQ(QJsonDocument::fromJson(last().body).object(), (QJsonObject{{"language", "pt"}, {"timezone", "UTC-3"}}));
    // An error status, a dropped connection and a held request must all be swallowed. The fault is
    // cleared after each kind so that the next one acts alone.
    for (const auto kind : {Fault::Kind::Status, Fault::Kind::Drop, Fault::Kind::Hold}) {
        Fault f = Fault::of(kind, -1);
        f.pathPrefix = "/v1/u/me";
        cloud.addFault(f);
        await(AuthService::updateLanguageAndTimezone("fr", "UTC+1"));
        cloud.clearFaults();
    }
    // None of the three attempts to set fr reached the user record, so the value from the
    // successful call remains.
    EXPECT_EQ(cloud.user(uid)->language, "pt");
}

TEST_F(AccountOperationsTest, AccountDeletionEndsOnTheGuestProfile) {
    signIn();
    // Status 200 alone is not success: the body must be JSON and carry the expected content, as
    // this case and the next one show.
    answerOnce("/v1/u/deleteac", 200, R"({"status":"ok"})");
    EXPECT_EQ(failureOf([] { await(AuthService::sendDeleteAccountOTP(kPassword)); }), "Unexpected response");
    answerOnce("/v1/u/deleteac", 200, "sent");
    EXPECT_TRUE(failureOf([] { await(AuthService::sendDeleteAccountOTP(kPassword)); }).contains("not JSON"));
    EXPECT_EQ(failureOf([] { await(AuthService::sendDeleteAccountOTP("wrong")); }), "Incorrect password");
    answerOnce("/v1/u/deleteac", 500, "{}");
    EXPECT_EQ(failureOf([] { await(AuthService::sendDeleteAccountOTP(kPassword)); }), "Failed to send verification code");

    await(AuthService::sendDeleteAccountOTP(kPassword));
    const QString code = cloud.lastCode(kEmail);
    ASSERT_FALSE(code.isEmpty());
    // A refused deletion must leave the user signed in on the same profile, with the code still
    // usable for the second try.
    answerOnce("/v1/u/deleteac", 500, "{}");
    EXPECT_EQ(failureOf([&] { await(AuthService::confirmDeleteAccount(kPassword, code)); }), "Failed to delete account");
    EXPECT_EQ(ProfileManager::instance().currentUid(), user());
    // Looked up while the account still exists, so that the same folder can be checked after the
    // deletion.
    const QString profileDir = await(AppPathProvider::instance().getProfileDirectory(user()));

    await(AuthService::confirmDeleteAccount(kPassword, code));
    EXPECT_EQ(cloud.user(uid), nullptr);
    EXPECT_EQ(ProfileManager::instance().currentUid(), kGuest);
    EXPECT_FALSE(AuthService::sessionToken());
    EXPECT_FALSE(configOf(user()).contains("session_token"));
    // One notification for the whole deletion. The counter was last reset in signIn, so this also
    // proves that the failed attempts above told nobody.
    EXPECT_EQ(heard, 1);
    // Deleting the account removes the session token from the profile's config but leaves the
    // profile folder on disk.
    EXPECT_TRUE(QDir(profileDir).exists());
}

// Every account call under the service's failures: its text or a network error within the
// time-out, sent once, and nothing stored locally.
TEST_F(AccountOperationsTest, FailureModes) {
    signIn();
    // The picked bytes are no real picture, so without this processor setAvatar would fail on
    // decoding and never reach the network.
    QByteArray processed(1000, 'j');
    AuthService::setAvatarProcessorForTesting([processed](const QByteArray&) { return std::optional<QByteArray>(processed); });
    // One account call with the path to disturb and the message expected for an error status.
    // Texts with %1 are built on the device from the status; fault is the server's own error text
    // passed through.
    struct Op {
        const char* name;
        QString path;
        std::function<QCoro::Task<int>()> run;
        QString statusText;  // %1: the status
    };
    // updateProfile stores the name before sending, so it is given Ann, the name the account
    // already has, to leave the local store unchanged.
    const QList<Op> ops{
        {"updateProfile", "/v1/u/me", [] { return asValue(AuthService::updateProfile("Ann")); }, "Profile update rejected by server (%1)"},
        {"setAvatar", "/v1/u/me", [] { return asValue(AuthService::setAvatar("picked")); }, "Profile update rejected by server (%1)"},
        {"updatePassword", "/v1/u/resetpw", [] { return asValue(AuthService::updatePassword(kPassword, "n")); }, "fault"},
        {"sendEmailUpdateOtp", "/v1/u/resetem", [] { return asValue(AuthService::sendEmailUpdateOtp("n@example.org", kPassword)); }, "fault"},
        {"verifyEmailUpdateOtp", "/v1/u/resetem", [] { return asValue(AuthService::verifyEmailUpdateOtp("n@example.org", "1")); }, "fault"},
        {"sendDeleteAccountOTP", "/v1/u/deleteac", [] { return asValue(AuthService::sendDeleteAccountOTP(kPassword)); }, "fault"},
        {"confirmDeleteAccount", "/v1/u/deleteac", [] { return asValue(AuthService::confirmDeleteAccount(kPassword, "1")); }, "fault"},
    };
    // Taken before the first fault and compared after the last, so a change made by any of the 35
    // rounds, 7 calls with 5 faults each, would show.
    const QJsonObject config = configOf(user());
    const qint64 version = AuthService::avatarVersion();
    for (const Op& op : ops) {
        // A 401 must not end the session, because the calls after it still need to be signed in,
        // and neither 500 nor 429 may cause a second request.
        for (const int status : {500, 401, 429}) {
            SCOPED_TRACE(QStringLiteral("%1 answered %2").arg(QLatin1String(op.name)).arg(status).toStdString());
            cloud.clearLog();
            Fault f = Fault::answer(status, R"({"error":"fault"})", -1);
            f.pathPrefix = op.path;
            cloud.addFault(f);
            // With status 429, updateProfile gives "Profile update rejected by server (429)",
            // while updatePassword gives plain "fault".
            EXPECT_EQ(failureOf([&] { await(op.run()); }), op.statusText.contains("%1") ? op.statusText.arg(status) : op.statusText);
            EXPECT_EQ(cloud.requestLog().size(), 1);
            cloud.clearFaults();
        }
        for (const auto kind : {Fault::Kind::Drop, Fault::Kind::Hold}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(QLatin1String(op.name), kind == Fault::Kind::Drop ? "dropped" : "held").toStdString());
            cloud.clearLog();
            Fault f = Fault::of(kind, -1);
            f.pathPrefix = op.path;
            cloud.addFault(f);
            try {
                // The 5000 ms limit lies well above the time-outs set in SetUp, so a held request
                // ends through the service's own time-out first.
                await(op.run(), 5000);
                ADD_FAILURE() << "no failure";
            } catch (const NetworkError& e) {
                // Only a NetworkError is caught; another type would escape and fail the test. The
                // check also tells a lost connection or time-out from an error that the server
                // answered with.
                EXPECT_TRUE(e.isConnectionFailure()) << errorText(e).toStdString();
            }
            // Qt itself sends once more when a kept-alive connection drops; we never do.
            EXPECT_GE(cloud.requestLog().size(), 1);
            EXPECT_LE(cloud.requestLog().size(), kind == Fault::Kind::Drop ? 2 : 1);
            cloud.clearFaults();
        }
    }
    EXPECT_EQ(configOf(user()), config);
    EXPECT_EQ(AuthService::avatarVersion(), version);
    EXPECT_EQ(AuthService::userEmail(), kEmail);
    EXPECT_EQ(ProfileManager::instance().currentUid(), user());
    EXPECT_EQ(heard, 0);
}
