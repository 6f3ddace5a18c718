/*
 * Tests the account section with its password, e-mail and deletion forms against a fake cloud
 * service. A widget test typically signs in, opens the section in a dialog, unfolds a row to get
 * its form, fills it in, clicks and waits until the form is no longer busy. It then checks the
 * message on the form as well as the state of the fake service. Where the delay after a success
 * matters, ManualTimers lets the test move time by hand. The functions that turn a failure text
 * into a translated message are tested on their own, without widgets.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "dialogs/account_management_forms.h"
#include "l10n/localization_scope.h"
#include "services/cloud_fixture.h"
#include "storage/app_path_provider.h"
#include "support/screenshot.h"
#include "widgets/auth_fields.h"
#include "widgets/auth_test_fixture.h"
#include "widgets/settings_dialog_frame.h"

using Fault = FakeCloudService::Fault;

namespace {

// Expected messages come from the English catalogue and are not written out, so rewording one
// there does not break the tests.
AppLocalizations en() { return LocalizationScope::resolve(QStringLiteral("en")); }

class AccountFormsTest : public AuthWidgetTest {
protected:
    // Also checks that the active profile has switched to the signed-in user, which the later
    // steps take for granted.
    void signIn() {
        test_support::await(AuthService::signInWithPassword(kEmail, kPassword));
        ASSERT_EQ(ProfileManager::instance().currentUid(), user());
    }
    // The section in a dialog of its own, as the profile dialog holds it.
    AccountManagementSection* openSection() {
        // The callback only counts its calls, so a test can tell whether and when the section
        // asked its holder to rebuild.
        section = buildAccountManagementSection(AccountRequests::fromAuthService(), [this] { ++rebuilds; });
        auto* page = new QWidget;
        auto* column = new QVBoxLayout(page);
        column->setContentsMargins(16, 16, 16, 16);
        column->addWidget(section);
        auto* scroll = new FittingScrollArea;
        scroll->setWidget(page);
        host->open(buildDialogFrame(scroll, window.get(), QStringLiteral("Profile")),
                   centeredDialogOptions(window->size()), nullptr);
        flushDeletes();
        return section;
    }
    // Clicks the header as a user would. A click toggles the row, so the row must be collapsed
    // beforehand. The result is null if the row holds no form or one of another type than Form.
    template <typename Form>
    Form* expand(AccountManagementSection::Row row) {
        section->header(row)->click();
        flushDeletes();
        return qobject_cast<Form*>(section->form(row));
    }
    // False means that the form was still busy when the wait gave up. Message and state are worth
    // reading only after this returns true, since a click merely starts the request.
    template <typename Form>
    bool settle(Form* form) {
        return waitUntil([form] { return !form->busy(); });
    }
    // Counts requests by their exact path, which lets a test show that a form refused an input
    // without asking the service.
    int requestsTo(const QString& path) const {
        int n = 0;
        for (const auto& r : cloud.requestLog()) n += r.path == path ? 1 : 0;
        return n;
    }

    // Owned by the dialog it sits in, so it must not be used once that dialog is dismissed.
    // openSection() sets it anew.
    AccountManagementSection* section = nullptr;
    int rebuilds = 0;
};

}  // namespace

TEST(AccountFormMessages, TheThreeMappers) {
    const AppLocalizations l10n = en();
    // One failure text with the message each form should make of it, in the order password change,
    // e-mail change, deletion.
    struct Case {
        const char* failure;
        QString password, email, deletion;
    };
    // The same failure may read differently in each form. "Unexpected response", for example, has
    // its own message in the password form, is unknown to the e-mail form and counts as a code
    // that could not be sent in the deletion form. The empty text at the end checks that all three
    // fall back to the unknown error.
    const Case cases[] = {
        {"Invalid login credentials", l10n.incorrectPassword(), l10n.currentPasswordError(), l10n.errorUnknown()},
        {"invalid_credentials", l10n.incorrectPassword(), l10n.currentPasswordError(), l10n.incorrectPassword()},
        // The service's answer to a wrong current password in the e-mail change.
        {"Incorrect current password", l10n.incorrectPassword(), l10n.currentPasswordError(), l10n.errorUnknown()},
        {"Incorrect password", l10n.errorUnknown(), l10n.currentPasswordError(), l10n.incorrectPassword()},
        {"Wrong password", l10n.errorUnknown(), l10n.currentPasswordError(), l10n.errorUnknown()},
        {"invalid login", l10n.errorUnknown(), l10n.currentPasswordError(), l10n.incorrectPassword()},
        {"Failed to send OTP", l10n.errorFailedToSendOtp(), l10n.errorUnknown(), l10n.errorFailedToSendOtp()},
        {"Failed to send verification code", l10n.errorFailedToSendOtp(), l10n.errorUnknown(), l10n.errorFailedToSendOtp()},
        {"Failed to update password", l10n.errorFailedToUpdatePassword(), l10n.errorUnknown(), l10n.errorUnknown()},
        {"Failed to delete account", l10n.errorUnknown(), l10n.errorUnknown(), l10n.errorFailedToDeleteAccount()},
        {"Not logged in", l10n.errorNotLoggedIn(), l10n.errorUnknown(), l10n.errorNotLoggedIn()},
        {"Unexpected response", l10n.errorUnexpectedResponse(), l10n.errorUnknown(), l10n.errorFailedToSendOtp()},
        {"Please wait 60s", l10n.errorUnknown(), l10n.errorUnknown(), l10n.rateLimitExceeded()},
        {"otp_expired", l10n.errorUnknown(), l10n.otpExpired(), l10n.errorUnknown()},
        {"Token has expired or is invalid", l10n.errorUnknown(), l10n.otpExpired(), l10n.errorUnknown()},
        {"invalid_otp", l10n.errorUnknown(), l10n.otpInvalid(), l10n.errorUnknown()},
        {"missing fields", l10n.errorUnknown(), l10n.otpInvalid(), l10n.errorUnknown()},
        {"Email already registered", l10n.errorUnknown(), l10n.emailSameAsCurrent(), l10n.errorUnknown()},
        {"email_taken", l10n.errorUnknown(), l10n.emailSameAsCurrent(), l10n.errorUnknown()},
        {"", l10n.errorUnknown(), l10n.errorUnknown(), l10n.errorUnknown()},
    };
    for (const Case& c : cases) {
        const QString failure = QString::fromUtf8(c.failure);
        // The failure text is added to the output because a bare mismatch of two messages would
        // not tell which row of the table it came from.
        EXPECT_EQ(ChangePasswordForm::parseAuthError(failure, l10n), c.password) << c.failure;
        EXPECT_EQ(ChangeEmailForm::parseEmailError(failure, l10n), c.email) << c.failure;
        EXPECT_EQ(DeleteAccountForm::mapAuthError(failure, l10n), c.deletion) << c.failure;
    }
}

TEST_F(AccountFormsTest, ChangingThePassword) {
    // Has to exist before the form starts its success delay, so that the delay runs only when the
    // test advances it.
    ManualTimers timers;
    // A current password from before today's rules can still be changed.
    cloud.userByEmail(kEmail)->password = QStringLiteral("old");
    // signIn() would not do here, as it uses kPassword and the account has just been given another
    // one.
    test_support::await(AuthService::signInWithPassword(kEmail, QStringLiteral("old")));
    openSection();
    // A form exists only while its row is unfolded.
    EXPECT_FALSE(section->form(AccountManagementSection::passwordRow));
    auto* form = expand<ChangePasswordForm>(AccountManagementSection::passwordRow);
    ASSERT_TRUE(form);
    const AppLocalizations l10n = en();

    form->currentField()->setText(QStringLiteral("wrong"));
    // For the current password the rules are only a hint. With "wrong" still in this field, the
    // button turns on below as soon as the two new entries agree.
    EXPECT_TRUE(form->currentError()->isVisibleTo(form));
    EXPECT_EQ(form->currentError()->text(), l10n.passwordRequirements());
    form->newField()->setText(QStringLiteral("Newpass1"));
    EXPECT_TRUE(form->strengthRow()->isVisibleTo(form));
    EXPECT_EQ(form->strengthRow()->strength(), PasswordStrength::strong);
    EXPECT_FALSE(form->button()->isEnabled());
    // Differs from the new password in its last character only, which must be enough to keep the
    // button off.
    form->confirmField()->setText(QStringLiteral("Newpass2"));
    EXPECT_TRUE(form->confirmError()->isVisibleTo(form));
    EXPECT_FALSE(form->button()->isEnabled());
    form->confirmField()->setText(QStringLiteral("Newpass1"));
    EXPECT_TRUE(form->button()->isEnabled());

    form->button()->click();
    ASSERT_TRUE(settle(form));
    // The form cannot know the current password, so this refusal comes back from the service after
    // a request.
    EXPECT_EQ(form->message(), "Incorrect password");
    EXPECT_FALSE(form->success());

    // Only this field is typed again: the failed attempt leaves both new entries in place, and the
    // button can be pressed at once.
    form->currentField()->setText(QStringLiteral("old"));
    form->button()->click();
    ASSERT_TRUE(settle(form));
    EXPECT_EQ(form->message(), l10n.changePasswordSuccess());
    EXPECT_TRUE(form->success());
    EXPECT_EQ(form->messageLine()->palette().color(QPalette::WindowText), authSuccessColor());
    EXPECT_EQ(cloud.userByEmail(kEmail)->password, "Newpass1");
    // The inputs stay and the user stays signed in; the callback comes 2 s later.
    EXPECT_EQ(form->newField()->text(), "Newpass1");
    EXPECT_EQ(ProfileManager::instance().currentUid(), user());
    // Stopping one millisecond short and then adding the last one pins the delay to 2000 ms, and
    // the count of 1 shows a single call.
    timers.advance(1999);
    EXPECT_EQ(rebuilds, 0);
    timers.advance(1);
    EXPECT_EQ(rebuilds, 1);

    // Collapsing drops the form and what was typed.
    section->header(AccountManagementSection::passwordRow)->click();
    flushDeletes();
    EXPECT_FALSE(section->form(AccountManagementSection::passwordRow));
    // The old pointer belonged to the form that was dropped, so the new form has to be fetched
    // before anything is read from it.
    form = expand<ChangePasswordForm>(AccountManagementSection::passwordRow);
    ASSERT_TRUE(form);
    EXPECT_TRUE(form->currentField()->text().isEmpty());
    EXPECT_TRUE(form->message().isEmpty());
}

TEST_F(AccountFormsTest, ChangingTheEmail) {
    signIn();
    openSection();
    auto* form = expand<ChangeEmailForm>(AccountManagementSection::emailRow);
    ASSERT_TRUE(form);
    const AppLocalizations l10n = en();
    form->passwordField()->setText(kPassword);
    // Differs from the account's address only in case and outer spaces, so the form has to even
    // these out before it compares.
    form->emailField()->setText(QStringLiteral(" ANN@Example.ORG "));
    ASSERT_TRUE(form->isButtonEnabled());
    form->button()->click();
    EXPECT_EQ(form->message(), l10n.emailSameAsCurrent());
    // The form refuses this by itself: it never becomes busy, and no request for a code goes out.
    EXPECT_FALSE(form->busy());
    EXPECT_EQ(requestsTo("/v1/u/resetem"), 0);

    // A wrong password.
    const QString fresh = QStringLiteral("ann.new@mail.example.org");
    form->emailField()->setText(fresh);
    form->passwordField()->setText(QStringLiteral("Wrong-pass-1"));
    form->button()->click();
    ASSERT_TRUE(settle(form));
    EXPECT_EQ(form->message(), l10n.currentPasswordError());
    // After a wrong password the form stays in its first step, so the same button can ask for the
    // code again.
    EXPECT_FALSE(form->codeSent());

    form->passwordField()->setText(kPassword);
    form->button()->click();
    ASSERT_TRUE(settle(form));
    // From here on the form is in its second step. The address is locked, because the code belongs
    // to it, and the same button now confirms the change.
    ASSERT_TRUE(form->codeSent());
    EXPECT_TRUE(form->message().isEmpty());
    EXPECT_TRUE(form->notice()->isVisibleTo(form));
    EXPECT_TRUE(form->emailField()->isReadOnly());
    EXPECT_EQ(form->button()->text(), l10n.verifyAndChange());
    // The e-mail form counts the code trimmed.
    const QString code = cloud.lastCode(fresh);
    // A space and five characters of the code are six as typed but five when trimmed, so the
    // button stays off.
    form->codeField()->setText(QStringLiteral(" ") + code.left(5));
    EXPECT_FALSE(form->isButtonEnabled());
    EXPECT_TRUE(form->codeError()->isVisibleTo(form));
    form->codeField()->setText(code);
    EXPECT_TRUE(form->isButtonEnabled());

    // An expired code.
    cloud.setClock(cloud.now() + 11 * 60 * 1000);
    // The clock has moved on by 11 * 60 * 1000 = 660,000 ms, or eleven minutes, since the code was
    // sent, and the service now answers that it has expired.
    form->button()->click();
    ASSERT_TRUE(settle(form));
    EXPECT_EQ(form->message(), l10n.otpExpired());
    // A failed confirmation changes nothing: the account keeps its address, and the form stays in
    // the code step with the typed code.
    EXPECT_EQ(cloud.userByEmail(kEmail)->email, kEmail);
    EXPECT_TRUE(form->codeSent());
    EXPECT_EQ(form->codeField()->text(), code);
}

TEST_F(AccountFormsTest, DeletingTheAccount) {
    ManualTimers timers;
    signIn();
    const QString userDir = test_support::await(AppPathProvider::instance().getProfileDirectory(user()));
    // The database's journal files come and go as it is opened and closed.
    const auto kept = [&userDir] {
        QStringList names = QDir(userDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        names.removeIf([](const QString& n) { return n.endsWith(QLatin1String("-wal")) || n.endsWith(QLatin1String("-shm")); });
        return names;
    };
    // Listed before the deletion, to be compared with the same listing at the end.
    const QStringList before = kept();
    // An empty listing would let the final comparison succeed without proving anything.
    ASSERT_FALSE(before.isEmpty());
    openSection();
    auto* form = expand<DeleteAccountForm>(AccountManagementSection::deleteRow);
    ASSERT_TRUE(form);
    const AppLocalizations l10n = en();

    form->passwordField()->setText(kPassword);
    // The password alone does not enable the button; the acknowledgement has to be ticked as well.
    EXPECT_FALSE(form->isButtonEnabled());
    form->acknowledgeBox()->setChecked(true);
    EXPECT_TRUE(form->isButtonEnabled());
    EXPECT_EQ(form->button()->text(), l10n.sendDeleteOTP());
    form->button()->click();
    ASSERT_TRUE(settle(form));
    ASSERT_TRUE(form->codeSent());
    EXPECT_TRUE(form->notice()->isVisibleTo(form));
    EXPECT_EQ(form->button()->text(), l10n.deleteAccountConfirmBtn());

    // Here the code must have six characters as typed, and goes trimmed.
    const QString code = cloud.lastCode(kEmail);
    form->codeField()->setText(QStringLiteral(" ") + code.left(5));
    // The same input that keeps the e-mail form's button off is accepted here, since the space
    // counts as the sixth character.
    EXPECT_TRUE(form->isButtonEnabled());
    form->button()->click();
    ASSERT_TRUE(settle(form));
    // The short code reaches the service and is refused. Which message appears is left open; what
    // matters is that the account still exists.
    EXPECT_NE(form->message(), l10n.deleteAccountSuccess());
    EXPECT_TRUE(cloud.userByEmail(kEmail));
    // The full code still works after the refused attempt, so no new one has to be requested.
    form->codeField()->setText(code);
    form->button()->click();
    ASSERT_TRUE(settle(form));
    EXPECT_EQ(form->message(), l10n.deleteAccountSuccess());
    EXPECT_TRUE(form->success());
    EXPECT_FALSE(cloud.userByEmail(kEmail));
    // The account is gone from the service by now, but the dialog stays open through the delay so
    // that the success message can be read.
    EXPECT_EQ(host->dialogCount(), 1);

    timers.advance(AccountForm::kSuccessDelayMs);
    ASSERT_TRUE(waitUntil([&] { return host->dialogCount() == 0; }));
    // Signing out may go on after the dialog has closed, so the active profile is compared once
    // the session token is gone.
    waitUntil([] { return !AuthService::sessionToken(); });
    EXPECT_EQ(ProfileManager::instance().currentUid(), kGuest);
    // The user's local profile stays as it was.
    EXPECT_EQ(kept(), before);
}

// Nobody signs in here, and the inputs are valid enough for each button to work, so the missing
// session is what stops the forms. The e-mail form shows the unknown error because its mapper has
// no message of its own for "Not logged in".
TEST_F(AccountFormsTest, SignedOutEachFormSaysSo) {
    openSection();
    const AppLocalizations l10n = en();
    auto* password = expand<ChangePasswordForm>(AccountManagementSection::passwordRow);
    password->currentField()->setText(kPassword);
    password->newField()->setText(QStringLiteral("Newpass1"));
    password->confirmField()->setText(QStringLiteral("Newpass1"));
    password->button()->click();
    ASSERT_TRUE(settle(password));
    EXPECT_EQ(password->message(), l10n.errorNotLoggedIn());

    auto* email = expand<ChangeEmailForm>(AccountManagementSection::emailRow);
    email->passwordField()->setText(kPassword);
    email->emailField()->setText(QStringLiteral("x@example.org"));
    email->button()->click();
    ASSERT_TRUE(settle(email));
    EXPECT_EQ(email->message(), l10n.errorUnknown());

    auto* deletion = expand<DeleteAccountForm>(AccountManagementSection::deleteRow);
    deletion->acknowledgeBox()->setChecked(true);
    deletion->passwordField()->setText(kPassword);
    deletion->button()->click();
    ASSERT_TRUE(settle(deletion));
    EXPECT_EQ(deletion->message(), l10n.errorNotLoggedIn());
    // The empty log shows that the forms notice the missing session before they send anything.
    EXPECT_TRUE(cloud.requestLog().isEmpty());
}

TEST_F(AccountFormsTest, NoSecretIsLoggedOrStored) {
    ManualTimers timers;
    // Starts capturing before the sign-in, so that the messages of that step are searched too.
    cloud_test::CapturedMessages messages;
    signIn();
    openSection();
    const QString fresh = QStringLiteral("Changed-pw-55");
    auto* password = expand<ChangePasswordForm>(AccountManagementSection::passwordRow);
    password->currentField()->setText(kPassword);
    password->newField()->setText(fresh);
    password->confirmField()->setText(fresh);
    password->button()->click();
    ASSERT_TRUE(settle(password));
    ASSERT_TRUE(password->success());
    // The timers stand still, so the password form's delayed callback has not run yet and the
    // section is still the one opened above.
    auto* deletion = expand<DeleteAccountForm>(AccountManagementSection::deleteRow);
    deletion->acknowledgeBox()->setChecked(true);
    // The password was changed a moment ago, so the deletion has to be confirmed with the new one.
    deletion->passwordField()->setText(fresh);
    deletion->button()->click();
    ASSERT_TRUE(settle(deletion));
    // Can be read only now, as the service makes the code while it answers the first click.
    const QString code = cloud.lastCode(kEmail);
    deletion->codeField()->setText(code);
    deletion->button()->click();
    ASSERT_TRUE(settle(deletion));
    ASSERT_TRUE(deletion->success());
    timers.advance(AccountForm::kSuccessDelayMs);
    // The search waits until the dialog is closed and the session has ended, so that whatever is
    // logged or written on the way out is covered as well.
    waitUntil([&] { return host->dialogCount() == 0 && !AuthService::sessionToken(); });
    flushDeletes();
    for (const QString& secret : {kPassword, fresh, code}) {
        for (const QString& line : messages.all()) EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        // Comparing with an empty list makes a failure print what was found and not just a count.
        EXPECT_EQ(filesHolding(secret), QStringList()) << secret.toStdString();
    }
}

TEST_F(AccountFormsTest, Screenshots) {
    signIn();
    forEachDialogLook([&](const QString& look) {
        openSection();
        auto* password = expand<ChangePasswordForm>(AccountManagementSection::passwordRow);
        password->currentField()->setText(QStringLiteral("old"));
        password->newField()->setText(QStringLiteral("Abcdefgh"));
        // One letter short of the new password, so the picture includes a mismatch.
        password->confirmField()->setText(QStringLiteral("Abcdefg"));
        flushDeletes();
        saveScreenshot(host->topPanel(), QStringLiteral("account_forms_password_") + look);
        // Folds the row again, so that the next picture shows only the form it is meant for.
        section->setExpanded(AccountManagementSection::passwordRow, false);
        auto* email = expand<ChangeEmailForm>(AccountManagementSection::emailRow);
        email->passwordField()->setText(kPassword);
        email->emailField()->setText(QStringLiteral("ann@example"));
        flushDeletes();
        saveScreenshot(host->topPanel(), QStringLiteral("account_forms_email_") + look);
        section->setExpanded(AccountManagementSection::emailRow, false);
        auto* deletion = expand<DeleteAccountForm>(AccountManagementSection::deleteRow);
        deletion->acknowledgeBox()->setChecked(true);
        deletion->passwordField()->setText(kPassword);
        flushDeletes();
        saveScreenshot(host->topPanel(), QStringLiteral("account_forms_delete_") + look);
        // The section goes with its dialog; the next look builds another one through
        // openSection().
        host->dismissTop();
        flushDeletes();
    });
}
