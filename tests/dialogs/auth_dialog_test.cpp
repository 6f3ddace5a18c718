/*
 * Drives the auth dialog through its widgets against a fake cloud service and checks the texts and
 * states shown, the requests sent and the profile that ends up current. A test opens the dialog in
 * a host, fills fields and clicks a link or button, then waits for a visible sign that the request
 * has ended: the dialog idle, a code marked as sent, a countdown started or the host empty. Faults
 * and held answers have to be set on the service before the click that sends the request. Expected
 * texts come mostly from the localization catalogue, so rewording an entry does not break the
 * tests. The fields are shared between the modes, so many steps build on the text left by the step
 * before and cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>

#include "dialogs/auth_dialog.h"
#include "l10n/localization_scope.h"
#include "services/cloud_fixture.h"
#include "support/screenshot.h"
#include "utils/auth_rules.h"
#include "widgets/auth_fields.h"
#include "widgets/auth_test_fixture.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/progress_indicator.h"
#include "widgets/settings_dialog_frame.h"

using Fault = FakeCloudService::Fault;

// Lets a test plant a message directly, without having to make a request fail first.
class AuthDialogTestAccess {
public:
    static void setMessage(AuthDialog* dialog, const QString& message) { dialog->setMessage(message); }
};

namespace {

// An address the service does not know yet, unlike kEmail, whose sign-up is refused as already
// registered.
const QString kNewEmail = QStringLiteral("new.user@mail.example.org");
// Has to pass the sign-up and reset rules; a weaker value would keep the main button disabled and
// fail the helpers below.
const QString kNewPassword = QStringLiteral("Fresh-pass-42");

// The English catalogue, resolved independently of the language currently set.
AppLocalizations en() { return LocalizationScope::resolve(QStringLiteral("en")); }

// Adds the dialog under test to the shared window, host and fake cloud. The helpers work on the
// dialog found by the last open().
class AuthDialogTest : public AuthWidgetTest {
protected:
    // Shows the dialog and looks it up in the host's top panel. Returns null if there is no panel
    // or it holds no auth dialog, so callers wrap it in ASSERT_TRUE. Call it again after each
    // close, because the previous pointer is then stale.
    AuthDialog* open() {
        showAuthDialog(window.get());
        flushDeletes();
        QWidget* panel = host->topPanel();
        dialog = panel ? panel->findChild<AuthDialog*>() : nullptr;
        return dialog;
    }
    // Needs an open panel with a title bar whose title is a QLabel; none of these is checked for
    // null.
    QString title() const {
        auto* bar = host->topPanel()->findChild<DialogTitleBar*>();
        return qobject_cast<QLabel*>(bar->title())->text();
    }
    // Replaces both texts at once. The two fields are shared by sign-in and sign-up, so the values
    // survive a switch between them.
    void fill(const QString& email, const QString& password) {
        dialog->emailField()->setText(email);
        dialog->passwordField()->setText(password);
    }
    // Asks whether the widget would be visible if the dialog were, so the answer does not depend
    // on the window really being on screen.
    bool shown(QWidget* w) const { return w->isVisibleTo(dialog); }
    // Sends a sign-up code to `email` and waits for it.
    void sendSignUpCode(const QString& email, ManualTimers* timers = nullptr) {
        // The mode comes first: only in sign-up does the main button send a code.
        dialog->signUpLink()->click();
        fill(email, kNewPassword);
        dialog->termsBox()->setChecked(true);
        ASSERT_TRUE(dialog->mainButton()->isEnabled());
        dialog->mainButton()->click();
        ASSERT_TRUE(waitUntil([&] { return dialog->signUpCodeSent(); }, timers));
    }
    // A sign-in whose answer the service holds back until released.
    void startHeldSignIn() {
        Fault hold = Fault::of(Fault::Kind::Hold);
        // Limits the hold to sign-in requests; requests to other paths are answered as usual.
        hold.pathPrefix = QStringLiteral("/v1/u/signin");
        cloud.addFault(hold);
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_TRUE(open());
        fill(kEmail, kPassword);
        dialog->mainButton()->click();
        // Returns only once the request has reached the service, so whatever the caller does next
        // happens while the sign-in is in flight.
        ASSERT_TRUE(waitUntil([&] { return cloud.heldCount() == 1; }));
    }
    // Compares the whole path, unlike the prefix match of the faults, and keeps the order of the
    // log. The list is empty if nothing was sent there.
    QList<FakeCloudService::LoggedRequest> requestsTo(const QString& path) const {
        QList<FakeCloudService::LoggedRequest> found;
        for (const auto& r : cloud.requestLog()) {
            if (r.path == path) found.append(r);
        }
        return found;
    }

    // Belongs to the widget tree of the host's panel and dies with it; valid from open() until
    // that panel is closed.
    AuthDialog* dialog = nullptr;
};

}  // namespace

// Covers three kinds of text. A code must be the whole text once the outer white space is gone, so
// " user_not_found\n" is recognised. A known phrase also counts inside a longer text, as in
// "Sorry: Email already registered here". Other texts pass through unchanged, and blank ones
// become the unknown error.
TEST(AuthErrorMessages, CodesPhrasesAndOwnTexts) {
    const AppLocalizations l10n = en();
    const std::pair<const char*, QString> cases[] = {
        {"invalid_credentials", l10n.invalidCredentials()},
        {" user_not_found\n", l10n.userNotFound()},
        {"invalid_email", l10n.invalidEmail()},
        {"validation_failed", l10n.validationFailed()},
        {"over_email_send_rate_limit", l10n.rateLimitExceeded()},
        {"email_not_confirmed", l10n.emailNotConfirmed()},
        {"email_exists", l10n.emailExists()},
        {"user_banned", l10n.userBanned()},
        {"expired", l10n.codeExpired()},
        {"Sorry: Email already registered here", l10n.emailExists()},
        {"Failed to send OTP", l10n.errorFailedToSendOtp()},
        // A code inside a longer text is no code; the text is shown as it came.
        {"invalid_credentials, try again", QStringLiteral("invalid_credentials, try again")},
        {"Failed to verify OTP", QStringLiteral("Failed to verify OTP")},
        {"invalid_otp", QStringLiteral("invalid_otp")},
        {"", l10n.errorUnknown()},
        {"  ", l10n.errorUnknown()},
    };
    for (const auto& [text, expected] : cases) {
        // The input is printed on failure, since the loop gives no other hint which row failed.
        EXPECT_EQ(mapAuthError(AuthError(QString::fromUtf8(text)), l10n), expected) << text;
    }
    // The catalogue of the user's language.
    const AppLocalizations de = LocalizationScope::resolve(QStringLiteral("de"));
    EXPECT_EQ(mapAuthError(AuthError(QStringLiteral("Email already registered")), de), de.emailExists());
    // Without this the check above would prove nothing: equal texts in both catalogues would let a
    // mapping that ignores the language pass.
    EXPECT_NE(de.emailExists(), l10n.emailExists());
}

// Takes a single dialog through sign-in, sign-up, reset and back. The order matters, because text
// left by one mode is the starting input of the next.
TEST_F(AuthDialogTest, WhatEachModeEnables) {
    ASSERT_TRUE(open());
    const AppLocalizations l10n = en();
    EXPECT_EQ(dialog->mode(), AuthMode::signIn);
    EXPECT_EQ(title(), l10n.signInTitle());
    QPushButton* main = dialog->mainButton();
    EXPECT_FALSE(main->isEnabled());

    // E-mail: marked only once something is typed.
    EXPECT_FALSE(shown(dialog->emailError()));
    dialog->emailField()->setText(QStringLiteral("ann@example"));
    EXPECT_TRUE(shown(dialog->emailError()));
    EXPECT_EQ(dialog->emailError()->text(), l10n.invalidEmail());
    // Surrounding spaces do not make an address invalid, and the field keeps them; the end of the
    // test compares the untrimmed text.
    dialog->emailField()->setText(QStringLiteral("  a+b@mail.example.org "));
    EXPECT_FALSE(shown(dialog->emailError()));

    // Sign-in takes any non-empty password and marks none.
    dialog->passwordField()->setText(QStringLiteral("old"));
    EXPECT_TRUE(main->isEnabled());
    EXPECT_FALSE(shown(dialog->passwordError()));
    EXPECT_EQ(main->text(), l10n.signIn());

    // Sign-up keeps the rules and wants the terms.
    dialog->signUpLink()->click();
    EXPECT_EQ(title(), l10n.signUp());
    EXPECT_EQ(main->text(), l10n.authSendCode());
    // The "old" typed in sign-in is judged as soon as the mode changes, without a new keystroke.
    EXPECT_TRUE(shown(dialog->passwordError()));
    EXPECT_EQ(dialog->passwordError()->text(), l10n.passwordRequirements());
    EXPECT_FALSE(main->isEnabled());
    dialog->passwordField()->setText(QStringLiteral("Abcdef1"));  // 7 characters
    // "Abcdef1" has an upper-case letter, lower-case letters and a digit, so only its length
    // fails; one more letter in the next value is enough.
    EXPECT_FALSE(main->isEnabled());
    dialog->passwordField()->setText(QStringLiteral("Abcdefg1"));
    EXPECT_FALSE(shown(dialog->passwordError()));
    // E-mail and password are both valid now, so the unticked terms box alone holds the button
    // back.
    EXPECT_FALSE(main->isEnabled());
    EXPECT_TRUE(shown(dialog->termsBox()));
    dialog->termsBox()->setChecked(true);
    EXPECT_TRUE(main->isEnabled());
    // In sign-up the code field stays hidden until a code has been sent.
    EXPECT_FALSE(shown(dialog->codeField()));

    // Reset: a code, a strong new password and its repetition.
    dialog->resetLink()->click();
    EXPECT_EQ(title(), l10n.resetPassword());
    EXPECT_EQ(main->text(), l10n.confirmChange());
    // Reset has its own pair of password fields, so the sign-in password is hidden but not lost.
    EXPECT_FALSE(shown(dialog->passwordField()));
    EXPECT_TRUE(shown(dialog->codeField()));
    EXPECT_TRUE(shown(dialog->sendButton()));
    EXPECT_EQ(dialog->codeCaption()->text(), l10n.otpCode());
    dialog->codeField()->setText(QStringLiteral("12345"));
    // Five characters are already marked as an error, while the counter reads 5/6.
    EXPECT_TRUE(shown(dialog->codeError()));
    EXPECT_EQ(dialog->codeError()->text(), l10n.otpInvalid());
    EXPECT_EQ(dialog->codeField()->counter()->text(), "5/6");
    dialog->codeField()->setText(QStringLiteral("1234567"));
    EXPECT_EQ(dialog->codeField()->text(), "123456");  // at most six
    EXPECT_EQ(dialog->codeField()->counter()->text(), "6/6");
    // The counter changes colour once the code is complete.
    EXPECT_EQ(dialog->codeField()->counter()->palette().color(QPalette::WindowText), authSuccessColor());
    EXPECT_FALSE(shown(dialog->codeError()));
    // With an empty new password there is nothing to rate, so the row stays hidden.
    EXPECT_FALSE(shown(dialog->strengthRow()));
    dialog->newPasswordField()->setText(QStringLiteral("Abcdefgh"));
    EXPECT_TRUE(shown(dialog->strengthRow()));
    // Eight letters without a digit rate as medium; adding "1" makes the password strong, and the
    // four characters of "Abc1" are weak.
    EXPECT_EQ(dialog->strengthRow()->strength(), PasswordStrength::medium);
    EXPECT_EQ(dialog->strengthRow()->label()->text(), l10n.passwordMedium());
    dialog->confirmField()->setText(QStringLiteral("Abcdefgh"));
    // Code, e-mail and the repetition are all in order here, so this shows that a medium password
    // is not enough for a reset.
    EXPECT_FALSE(main->isEnabled());
    dialog->newPasswordField()->setText(QStringLiteral("Abcdefgh1"));
    EXPECT_EQ(dialog->strengthRow()->label()->text(), l10n.passwordStrong());
    // Editing the new password checks the untouched repetition again: "Abcdefgh" no longer equals
    // "Abcdefgh1".
    EXPECT_TRUE(shown(dialog->confirmError()));
    EXPECT_EQ(dialog->confirmError()->text(), l10n.passwordsDoNotMatch());
    EXPECT_FALSE(main->isEnabled());
    dialog->confirmField()->setText(QStringLiteral("Abcdefgh1"));
    EXPECT_FALSE(shown(dialog->confirmError()));
    EXPECT_TRUE(main->isEnabled());
    dialog->newPasswordField()->setText(QStringLiteral("Abc1"));
    EXPECT_EQ(dialog->strengthRow()->strength(), PasswordStrength::weak);
    EXPECT_FALSE(main->isEnabled());

    // The inputs are shared: back in sign-in, e-mail and password are as they were.
    dialog->signInLink()->click();
    EXPECT_EQ(dialog->emailField()->text(), "  a+b@mail.example.org ");
    EXPECT_EQ(dialog->passwordField()->text(), "Abcdefg1");
}

// Follows one countdown across mode switches and a resend. The dialog's timers and the service's
// clock are moved separately, by timers.advance() and cloud.advanceClock().
TEST_F(AuthDialogTest, ModeLinksAndTheSharedCountdown) {
    ManualTimers timers;
    cloud.setClock(1'800'000'000'000);
    ASSERT_TRUE(open());
    const AppLocalizations l10n = en();
    sendSignUpCode(kNewEmail, &timers);
    EXPECT_EQ(dialog->message(), l10n.verificationEmailSent());
    EXPECT_EQ(dialog->messageLine()->text(), l10n.verificationEmailSent());
    EXPECT_EQ(dialog->countdown(), 60);
    EXPECT_TRUE(shown(dialog->codeField()));
    EXPECT_EQ(dialog->codeCaption()->text(), l10n.authVerificationCode());
    EXPECT_EQ(dialog->mainButton()->text(), l10n.authRegister());
    // The countdown label and the resend button take turns in the same role: the label while it
    // runs, the button once it is at 0.
    EXPECT_TRUE(shown(dialog->resendCountdown()));
    EXPECT_FALSE(shown(dialog->resendButton()));
    EXPECT_EQ(dialog->resendCountdown()->text(), "Resend in 60s");
    // Once the code is out, the terms box no longer holds "Register" back; the code does.
    dialog->termsBox()->setChecked(false);
    dialog->codeField()->setText(QStringLiteral("12345"));
    // Five of the six characters keep "Register" disabled; the sixth enables it, although the
    // terms box is now unticked.
    EXPECT_FALSE(dialog->mainButton()->isEnabled());
    dialog->codeField()->setText(QStringLiteral("123456"));
    EXPECT_TRUE(dialog->mainButton()->isEnabled());

    timers.advance(1000);
    EXPECT_EQ(dialog->countdown(), 59);
    EXPECT_EQ(dialog->resendCountdown()->text(), "Resend in 59s");

    // A link to click and the state expected right after it. The countdown value carries over from
    // row to row.
    struct Step {
        QPushButton* link;
        AuthMode mode;
        int countdown;
        bool running;
    };
    // sign-up -> sign-in -> sign-up -> reset -> sign-up: only leaving the reset mode ends the countdown.
    const Step steps[] = {
        {dialog->signInLink(), AuthMode::signIn, 59, true},
        {dialog->signUpLink(), AuthMode::signUp, 59, true},
        {dialog->resetLink(), AuthMode::resetPassword, 59, true},
        {dialog->signUpLink(), AuthMode::signUp, 0, false},
    };
    for (const Step& step : steps) {
        // Planted before every click, so an empty message afterwards proves that the switch itself
        // cleared it.
        AuthDialogTestAccess::setMessage(dialog, QStringLiteral("old message"));
        step.link->click();
        SCOPED_TRACE(int(step.mode));
        EXPECT_EQ(dialog->mode(), step.mode);
        EXPECT_TRUE(dialog->message().isEmpty());
        EXPECT_EQ(dialog->countdown(), step.countdown);
        EXPECT_EQ(dialog->countdownRunning(), step.running);
        // Leaving reset ends the countdown but does not forget the sent code, so sign-up still
        // offers "Register" in the last step.
        EXPECT_TRUE(dialog->signUpCodeSent());
        EXPECT_EQ(dialog->emailField()->text(), kNewEmail);
        // Sign-up and reset share one code field, so the typed code stays through all four
        // switches.
        EXPECT_EQ(dialog->codeField()->text(), "123456");
        if (step.mode == AuthMode::resetPassword) {
            // The sign-up code's countdown stands in for "Send".
            EXPECT_FALSE(shown(dialog->sendButton()));
            EXPECT_TRUE(shown(dialog->sendCountdown()));
            EXPECT_EQ(dialog->sendCountdown()->text(), "Resend in 59s");
        }
    }
    // Back in sign-up with the countdown at 0: "Resend Code" at once.
    EXPECT_TRUE(shown(dialog->resendButton()));
    EXPECT_FALSE(shown(dialog->resendCountdown()));
    EXPECT_EQ(dialog->mainButton()->text(), l10n.authRegister());

    // A resend starts the countdown again; it runs down to "Resend Code" and stops.
    cloud.advanceClock(61'000);
    dialog->resendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return dialog->countdown() == 60; }));
    EXPECT_NE(cloud.lastCode(kNewEmail), QString());
    // The first send and the resend go to the same path, so two requests are expected there.
    EXPECT_EQ(requestsTo("/v1/u/signup").size(), 2);
    // Sixty steps, from 59 down to 0, each checked, so a skipped or doubled tick fails at its own
    // second.
    for (int second = 59; second >= 0; --second) {
        timers.advance(1000);
        ASSERT_EQ(dialog->countdown(), second);
    }
    EXPECT_FALSE(dialog->countdownRunning());
    EXPECT_TRUE(shown(dialog->resendButton()));
    // Time going on after the end must not push the value below 0.
    timers.advance(5000);
    EXPECT_EQ(dialog->countdown(), 0);
}

// The full path of a new user: request a code, enter it, and end signed in with the dialog closed.
TEST_F(AuthDialogTest, SignUpWithTheCodeSignsInAndCloses) {
    ASSERT_TRUE(open());
    sendSignUpCode(QStringLiteral("  ") + kNewEmail + QStringLiteral(" "));
    // Sent trimmed.
    const auto sent = requestsTo("/v1/u/signup");
    // Guards the first() below, which must not be called on an empty list.
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(sent.first().body).object().value("email").toString(), kNewEmail);
    const QString code = cloud.lastCode(kNewEmail);
    ASSERT_EQ(code.size(), 6);
    dialog->codeField()->setText(code.left(5));
    EXPECT_FALSE(dialog->mainButton()->isEnabled());
    dialog->codeField()->setText(code);
    // Enter in a field presses the main button.
    QTest::keyClick(dialog->codeField(), Qt::Key_Return);
    // The dialog closes only after success, so an empty host is the sign that the registration
    // went through.
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 0; }));

    FakeCloudService::User* created = cloud.userByEmail(kNewEmail);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->password, kNewPassword);
    // The profile's uid is the service's numeric user id written as text.
    EXPECT_EQ(ProfileManager::instance().currentUid(), QString::number(created->id));
    EXPECT_EQ(AuthService::userEmail(), kNewEmail);
}

// Runs one failure after another in the same dialog, without reopening it, so it also shows that
// each failure leaves the dialog usable for the next request.
TEST_F(AuthDialogTest, FailuresShowTheirMessage) {
    ManualTimers timers;
    ASSERT_TRUE(open());
    const AppLocalizations l10n = en();

    // A wrong password.
    fill(kEmail, QStringLiteral("Wrong-pass-1"));
    dialog->mainButton()->click();
    // Busy is set within the click, before any event is processed. The waits for "not busy" in
    // these tests rely on that; otherwise they could end before the request began.
    EXPECT_TRUE(dialog->busy());
    EXPECT_FALSE(dialog->mainButton()->isEnabled());
    {
        // The spinner shows on the disabled button's pale fill.
        QColor fill = AppTheme::current().onSurface;
        // The translucent fill takes on the surface below it, so the contrast is measured against
        // the blended colour rather than the fill alone.
        fill.setAlphaF(0.12f);
        const QColor behind = AppTheme::over(fill, AppTheme::current().surface);
        EXPECT_GE(AppTheme::contrast(dialog->mainButton()->spinner()->color(), behind), AppTheme::kLargeContrast);
    }
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }, &timers));
    EXPECT_EQ(dialog->message(), l10n.invalidCredentials());
    // The literal pins the English wording itself; the line above only compares against the
    // catalogue.
    EXPECT_EQ(dialog->messageLine()->text(), "Invalid email or password");
    EXPECT_EQ(ProfileManager::instance().currentUid(), kGuest);
    // The inputs and the mode stay.
    EXPECT_EQ(dialog->mode(), AuthMode::signIn);
    EXPECT_EQ(dialog->passwordField()->text(), "Wrong-pass-1");
    EXPECT_TRUE(dialog->mainButton()->isEnabled());

    // A dropped connection in sign-in shows the network message (after the retries) ...
    cloud.addFault([] {
        // The prefix covers both the sign-in with its retries and the code request of the reset
        // mode, so this one fault serves both until clearFaults().
        Fault f = Fault::of(Fault::Kind::Drop, -1);
        f.pathPrefix = QStringLiteral("/v1/u/");
        return f;
    }());
    dialog->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }, &timers));
    EXPECT_EQ(dialog->message(), l10n.networkError());
    // ... and in the reset mode too.
    dialog->resetLink()->click();
    dialog->sendButton()->click();
    EXPECT_TRUE(shown(dialog->findChild<QWidget*>("sendSpinner")));
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }, &timers));
    EXPECT_EQ(dialog->message(), l10n.networkError());
    // A failed send must not start the countdown, or the user would have to wait before trying
    // again.
    EXPECT_EQ(dialog->countdown(), 0);
    cloud.clearFaults();

    // A refusal that is no connection failure keeps its own mapping in the reset mode too.
    dialog->emailField()->setText(QStringLiteral("nobody@example.org"));
    // The service is reachable again here, so the refusal comes from the unknown address.
    dialog->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }, &timers));
    EXPECT_EQ(dialog->message(), l10n.userNotFound());

    // "Email already registered" in the user's language.
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("de"));
    const AppLocalizations de = LocalizationScope::resolve(QStringLiteral("de"));
    dialog->signUpLink()->click();
    fill(kEmail, kNewPassword);
    dialog->termsBox()->setChecked(true);
    dialog->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }, &timers));
    EXPECT_EQ(dialog->message(), de.emailExists());
    // A refused sign-up stays at the step of asking for a code.
    EXPECT_FALSE(dialog->signUpCodeSent());
    // The setting lives in a singleton and would otherwise carry over into later tests.
    LocalizationScope::instance().setLocaleSetting(QStringLiteral("en"));
}

// Without a network and with a failing service, every mode shows the catalogue's text; the
// resolver's or the socket's own words stay in the log.
TEST_F(AuthDialogTest, NoNetworkAndAFailingServiceShowTheCatalogueTexts) {
    ManualTimers timers;
    const AppLocalizations l10n = en();
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // The system picked a free port for listen(). It has to be read before close(), because a
    // server that no longer listens reports port 0.
    const QUrl nowhere(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();  // a port nobody listens on: the connection is refused
    // The status is used only by the rows that reach the service; the first row never gets an
    // answer.
    const struct {
        const char* name;
        bool noNetwork;
        int status;  // of the failing service
        QString expected;
    } cases[] = {
        {"no network", true, 0, l10n.networkError()},
        {"service answers 500", false, 500, l10n.errorServerTryAgain()},
        {"service answers 503", false, 503, l10n.errorServerTryAgain()},
    };
    // The steps that lead each mode to its first request. The lambdas read the dialog member when
    // they run, so the table can be built before open() has set it.
    const std::pair<const char*, std::function<void()>> modes[] = {
        {"sign-in",
         [this] {
             fill(kEmail, kPassword);
             dialog->mainButton()->click();
         }},
        {"sign-up",
         [this] {
             dialog->signUpLink()->click();
             fill(kNewEmail, kNewPassword);
             dialog->termsBox()->setChecked(true);
             dialog->mainButton()->click();
         }},
        {"reset",
         [this] {
             dialog->resetLink()->click();
             dialog->emailField()->setText(kEmail);
             dialog->sendButton()->click();
         }},
    };
    // Three kinds of failure in three modes give nine rounds, each with a newly opened dialog.
    for (const auto& c : cases) {
        for (const auto& [mode, start] : modes) {
            SCOPED_TRACE(std::string(c.name) + ", " + mode);
            if (c.noNetwork) {
                ApiClientFactory::setBaseUrlForTesting(nowhere);
            } else {
                Fault fault = Fault::answer(c.status, QByteArray(), -1);
                fault.pathPrefix = QStringLiteral("/v1/u/");
                cloud.addFault(fault);
            }
            ASSERT_TRUE(open());
            start();
            // Waits for a message as well as for idleness, so the comparison below does not run on
            // a dialog that has nothing to show yet.
            ASSERT_TRUE(waitUntil([&] { return !dialog->busy() && !dialog->message().isEmpty(); }, &timers));
            EXPECT_EQ(dialog->message(), c.expected);
            EXPECT_EQ(ProfileManager::instance().currentUid(), kGuest);
            // From here the round undoes its setup. A fault or dead address left behind would
            // decide the outcome of the next round.
            host->dismissTop();
            flushDeletes();
            cloud.clearFaults();
            ApiClientFactory::setBaseUrlForTesting(QUrl(cloud.baseUrl()));
        }
    }
}

// Starts signed in on purpose: a reset begun from a user's profile has to drop the session and
// return to guest, not keep the old login.
TEST_F(AuthDialogTest, AResetEndsOnTheGuestProfile) {
    test_support::await(AuthService::signInWithPassword(kEmail, kPassword));
    ASSERT_EQ(ProfileManager::instance().currentUid(), user());
    ASSERT_TRUE(open());
    dialog->resetLink()->click();
    dialog->emailField()->setText(kEmail);
    dialog->sendButton()->click();
    // A countdown at 60 shows that the request was accepted, so the code read below is the one
    // just sent.
    ASSERT_TRUE(waitUntil([&] { return dialog->countdown() == 60; }));
    EXPECT_FALSE(shown(dialog->sendButton()));
    const QString code = cloud.lastCode(kEmail);
    dialog->codeField()->setText(code);
    // Both fields get the same leading space, so they match; the stored password shows that the
    // space was removed before sending.
    dialog->newPasswordField()->setText(QStringLiteral(" ") + kNewPassword);
    dialog->confirmField()->setText(QStringLiteral(" ") + kNewPassword);
    ASSERT_TRUE(dialog->mainButton()->isEnabled());
    dialog->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 0; }));

    // The new password went trimmed.
    EXPECT_EQ(cloud.userByEmail(kEmail)->password, kNewPassword);
    EXPECT_EQ(FloatingSnackBarService::instance().currentMessage(), en().changePasswordSuccess());
    EXPECT_EQ(ProfileManager::instance().currentUid(), kGuest);
    EXPECT_FALSE(AuthService::sessionToken());
}

TEST_F(AuthDialogTest, ClosingDuringASignInLetsItFinish) {
    ASSERT_NO_FATAL_FAILURE(startHeldSignIn());
    // Turns null when the dialog is destroyed, which proves that the dialog is gone before the
    // answer is released.
    QPointer<AuthDialog> gone(dialog);
    host->dismissTop();
    flushDeletes();
    EXPECT_FALSE(gone);
    cloud.releaseHeld();
    // There is no dialog left to ask, so the change of the current profile is the sign that the
    // sign-in has finished.
    ASSERT_TRUE(waitUntil([&] { return ProfileManager::instance().currentUid() == user(); }));
    EXPECT_TRUE(AuthService::sessionToken());
    EXPECT_EQ(host->dialogCount(), 0);
}

TEST_F(AuthDialogTest, ASignInClosesOnlyItsOwnDialog) {
    // Another dialog (the guest-data question, say) opened above this one meanwhile stays.
    ASSERT_NO_FATAL_FAILURE(startHeldSignIn());
    auto* above = new QLabel(QStringLiteral("above"));
    // Opened while the sign-in is held, so the finished dialog is not the top one. Code that
    // simply closed the top would remove this label instead.
    host->open(above, DialogOptions{}, nullptr);
    cloud.releaseHeld();
    // The count drops from two to one whichever dialog closes; only the comparison with the
    // label's panel shows which one stayed.
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 1; }));
    flushDeletes();
    EXPECT_EQ(host->topPanel(), above->parentWidget());
    EXPECT_EQ(ProfileManager::instance().currentUid(), user());
}

TEST_F(AuthDialogTest, TermsAndPrivacyOpenTheSite) {
    QList<QUrl> opened;
    // The opener refers to a local list, so it has to be removed before the test returns.
    setUrlOpenerForTesting([&opened](const QUrl& url) {
        opened.append(url);
        return true;
    });
    ASSERT_TRUE(open());
    dialog->signUpLink()->click();
    // Emitted directly with the link's target, which spares finding the link's position inside the
    // label.
    emit dialog->agreementLabel()->linkActivated(QStringLiteral("terms"));
    emit dialog->agreementLabel()->linkActivated(QStringLiteral("privacy"));
    // The result is left to the ASSERT after the reset; asserting here could return with the
    // opener still pointing at the local list.
    waitUntil([&] { return opened.size() == 2; });
    setUrlOpenerForTesting(nullptr);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0], QUrl(ProductLinks::website + QStringLiteral("/terms")));
    EXPECT_EQ(opened[1], QUrl(ProductLinks::website + QStringLiteral("/privacy")));
    EXPECT_TRUE(dialog->agreementLabel()->text().contains(en().termsOfService()));
}

TEST_F(AuthDialogTest, PasswordFieldsShowOnlyWhileHeldAndNeverCopy) {
    ASSERT_TRUE(open());
    SecretField* field = dialog->passwordField();
    field->setText(QStringLiteral("Secret-pw-9"));
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(field->inputMethodHints() & Qt::ImhSensitiveData);
    QToolButton* eye = field->eyeButton();
    // Press and release are sent separately, because the text may be readable only between them.
    QTest::mousePress(eye, Qt::LeftButton);
    EXPECT_TRUE(field->revealed());
    // Copy and cut are tried while the password is readable. QLineEdit itself refuses both in
    // password echo mode, so trying them on a hidden field would prove little.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    field->setFocus();
    // Without a selection there would be nothing to copy and the check would pass for the wrong
    // reason.
    field->selectAll();
    QTest::keySequence(field, QKeySequence::Copy);
    QTest::keySequence(field, QKeySequence::Cut);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    // A refused cut must not delete the text either.
    EXPECT_EQ(field->text(), "Secret-pw-9");
    QTest::mouseRelease(eye, Qt::LeftButton);
    EXPECT_FALSE(field->revealed());
    // A press that leaves the button hides it too.
    QTest::mousePress(eye, Qt::LeftButton);
    // A move to 50 pixels left of and above the button, with the left button still down. It is
    // sent straight to the button, so the real pointer does not matter.
    QMouseEvent away(QEvent::MouseMove, QPointF(-50, -50), eye->mapToGlobal(QPointF(-50, -50)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(eye, &away);
    EXPECT_FALSE(field->revealed());
    QTest::mouseRelease(eye, Qt::LeftButton);
}

// Runs sign-up, reset and sign-in with messages captured from the start, then searches the
// messages and files for each password and code used.
TEST_F(AuthDialogTest, NoSecretIsLoggedOrStored) {
    cloud_test::CapturedMessages messages;
    // The two passwords differ, so a hit tells which flow let it out.
    const QString signUpPassword = QStringLiteral("Sign-up-pw-31");
    const QString resetPassword = QStringLiteral("Reset-pw-77x");
    QStringList codes;
    ASSERT_TRUE(open());
    // Sign-up, then the same user resets and signs in again.
    dialog->signUpLink()->click();
    fill(kNewEmail, signUpPassword);
    dialog->termsBox()->setChecked(true);
    dialog->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return dialog->signUpCodeSent(); }));
    // Taken right after each send, since lastCode() gives only the latest code and the reset
    // replaces this one.
    codes.append(cloud.lastCode(kNewEmail));
    dialog->codeField()->setText(codes.last());
    dialog->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 0; }));

    ASSERT_TRUE(open());
    dialog->resetLink()->click();
    dialog->emailField()->setText(kNewEmail);
    dialog->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return dialog->countdown() > 0; }));
    codes.append(cloud.lastCode(kNewEmail));
    dialog->codeField()->setText(codes.last());
    dialog->newPasswordField()->setText(resetPassword);
    dialog->confirmField()->setText(resetPassword);
    dialog->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 0; }));

    // The reset ended on the guest profile, so a new sign-in is needed to get a session with the
    // new password.
    ASSERT_TRUE(open());
    fill(kNewEmail, resetPassword);
    dialog->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 0; }));
    ASSERT_TRUE(AuthService::sessionToken());
    flushDeletes();

    // Four secrets in all, two passwords and two codes, searched while the user is still signed
    // in.
    for (const QString& secret : QStringList{signUpPassword, resetPassword} + codes) {
        for (const QString& line : messages.all()) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        EXPECT_EQ(filesHolding(secret), QStringList()) << secret.toStdString();
    }
}

// Saves three pictures of the dialog for each look. The pictures are not compared with anything;
// only the steps leading to them are asserted.
TEST_F(AuthDialogTest, Screenshots) {
    ManualTimers timers;
    cloud.setClock(1'800'000'000'000);
    forEachDialogLook([&](const QString& look) {
        ASSERT_TRUE(open());
        // Sign-in with an error line.
        fill(QStringLiteral("ann@example"), QStringLiteral("secret"));
        AuthDialogTestAccess::setMessage(dialog, AppLocalizations::of().invalidCredentials());
        flushDeletes();
        saveScreenshot(host->topPanel(), QStringLiteral("auth_dialog_signin_") + look);
        // Sign-up with the code sent and the countdown running.
        cloud.advanceClock(120'000);
        // The look is part of the address, so each round signs up a new user instead of repeating
        // an earlier one.
        sendSignUpCode(QStringLiteral("shot.") + look + QStringLiteral("@example.org"), &timers);
        dialog->codeField()->setText(QStringLiteral("1234"));
        // Three ticks from 60, so the picture shows 57 seconds left next to an incomplete code of
        // four characters.
        timers.advance(3000);
        flushDeletes();
        saveScreenshot(host->topPanel(), QStringLiteral("auth_dialog_signup_") + look);
        // Reset with the strength row and a mismatch.
        dialog->resetLink()->click();
        dialog->codeField()->setText(QStringLiteral("123456"));
        dialog->newPasswordField()->setText(QStringLiteral("Abcdefgh"));
        // One letter short of the new password, which shows the mismatch error beside a medium
        // strength row.
        dialog->confirmField()->setText(QStringLiteral("Abcdefg"));
        flushDeletes();
        saveScreenshot(host->topPanel(), QStringLiteral("auth_dialog_reset_") + look);
        host->dismissTop();
        flushDeletes();
    });
}

// One account from registration through reset to the next sign-in, with mouse and key events
// instead of click() and setText().
TEST_F(AuthDialogTest, ANewUserRegistersResetsAndSignsInAgain) {
    // Typed and clicked as a user would; also run under a real X server.
    const QString email = QStringLiteral("first.timer@example.org");
    const QString firstPassword = QStringLiteral("First-pw-12");
    const QString secondPassword = QStringLiteral("Second-pw-34");
    const auto click = [](QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); };
    // Adds to the text already in the field and does not replace it, so a second attempt has to
    // clear the field first.
    const auto type = [](QWidget* w, const QString& text) {
        w->setFocus();
        QTest::keyClicks(w, text);
    };
    cloud.setClock(1'800'000'000'000);

    ASSERT_TRUE(open());
    click(dialog->signUpLink());
    type(dialog->emailField(), email);
    type(dialog->passwordField(), firstPassword);
    click(dialog->termsBox());
    click(dialog->mainButton());
    ASSERT_TRUE(waitUntil([&] { return dialog->signUpCodeSent(); }));
    type(dialog->codeField(), cloud.lastCode(email));
    QTest::keyClick(dialog->codeField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 0; }));
    ASSERT_TRUE(AuthService::sessionToken());
    // Kept to show at the end that the reset and the new sign-in lead back to the same account.
    const QString registered = ProfileManager::instance().currentUid();
    EXPECT_NE(registered, kGuest);

    // Signs out first, so the reset is done by a guest, as someone who forgot the password would
    // do it.
    test_support::await(AuthService::signOut());
    ASSERT_EQ(ProfileManager::instance().currentUid(), kGuest);

    ASSERT_TRUE(open());
    click(dialog->resetLink());
    type(dialog->emailField(), email);
    click(dialog->sendButton());
    ASSERT_TRUE(waitUntil([&] { return dialog->countdown() > 0; }));
    type(dialog->codeField(), cloud.lastCode(email));
    type(dialog->newPasswordField(), secondPassword);
    type(dialog->confirmField(), secondPassword);
    click(dialog->mainButton());
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 0; }));

    ASSERT_TRUE(open());
    type(dialog->emailField(), email);
    // The old password has to be refused now; otherwise the successful sign-in below would not
    // show that the reset replaced it.
    type(dialog->passwordField(), firstPassword);
    QTest::keyClick(dialog->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }));
    EXPECT_EQ(dialog->message(), en().invalidCredentials());
    // Without this the second password would be appended to the rejected one.
    dialog->passwordField()->clear();
    type(dialog->passwordField(), secondPassword);
    QTest::keyClick(dialog->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 0; }));
    EXPECT_EQ(ProfileManager::instance().currentUid(), registered);
}
