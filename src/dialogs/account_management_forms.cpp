/*
 * Builds a panel of three expandable rows, each of which creates an account form when opened and
 * discards it when closed. The forms share one cycle: an edit calls refresh(), which derives
 * errors, visibility and the button's state from the fields and a few flags, and a click calls
 * handleSubmit(), which hands a request to run(). That function sets the busy flag, then either
 * calls the success step or turns the failure text into a translated message. Changing the e-mail
 * and deleting the account take two submits, the first to send a code and the second to confirm
 * it, with m_codeSent telling them apart.
 */
#include "dialogs/account_management_forms.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <initializer_list>

#include "services/auth_service.h"
#include "utils/auth_rules.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/app_icons.h"
#include "widgets/app_theme.h"
#include "widgets/auth_fields.h"
#include "widgets/dialog_host.h"

namespace {

// Case-sensitive substring search, true at the first mark found. A caller that wants to ignore
// case lowers the text first and passes marks in lower case, as parseEmailError() does.
bool containsAny(const QString& text, std::initializer_list<const char*> marks) {
    for (const char* mark : marks) {
        if (text.contains(QLatin1String(mark))) return true;
    }
    return false;
}

QLabel* noticeLabel(const QString& text) {
    auto* label = new QLabel;
    // Plain text keeps Qt from reading anything in the string as rich text markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(text);
    QFont font = label->font();
    font.setPixelSize(13);
    label->setFont(font);
    return label;
}

// Called from the forms' destructors while the fields still exist, because QWidget deletes its
// children only after the derived destructor has run.
void clearSecrets(std::initializer_list<QLineEdit*> fields) {
    for (QLineEdit* field : fields) {
        // Clearing emits textChanged, which watch() ties to refresh(). Without the blocker each
        // clear would recompute the whole form in the middle of its destruction.
        const QSignalBlocker quiet(field);
        field->clear();
    }
}

}  // namespace

// Binds the forms to the real service, while another set of callables can be passed in its place.
// The forms call the five request functions without testing them, so those must be set. Only
// userEmail and signOut are tested first and may be left empty.
AccountRequests AccountRequests::fromAuthService() {
    return AccountRequests{
        .updatePassword = &AuthService::updatePassword,
        .sendEmailUpdateOtp = &AuthService::sendEmailUpdateOtp,
        .verifyEmailUpdateOtp = &AuthService::verifyEmailUpdateOtp,
        .sendDeleteAccountOTP = &AuthService::sendDeleteAccountOTP,
        .confirmDeleteAccount = &AuthService::confirmDeleteAccount,
        .userEmail = &AuthService::userEmail,
        .signOut = &AuthService::signOut,
    };
}

// ---- Common ----

AccountForm::AccountForm(AccountRequests requests, std::function<void()> onDone, QWidget* parent)
    : QWidget(parent), m_requests(std::move(requests)), m_onDone(std::move(onDone)) {
    // The helpers below cast layout() back to QVBoxLayout, so the layout installed here must stay
    // of that type. refresh() is not called yet because the derived form has not created its
    // widgets; each derived constructor calls it as its last step.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 8, 16, 16);
    column->setSpacing(4);
}

// Appends caption, field and error line in that order, so the order of calls in a constructor is
// the order on screen. `error` may be null for a field without one.
void AccountForm::addField(const QString& caption, QWidget* field, QLabel* error) {
    auto* column = static_cast<QVBoxLayout*>(layout());
    QLabel* label = fieldCaption(caption);
    nameField(field, caption);
    // Only a caption with something above it gets the 8 pixel gap. In the deletion form the
    // checkbox row comes first, so its password caption gets one too.
    if (column->count() > 0) label->setContentsMargins(0, 8, 0, 0);
    column->addWidget(label);
    column->addWidget(field);
    if (error) column->addWidget(error);
}

// Creates the message line and the button, which every refresh() dereferences, so it must run
// before the first refresh() or setMessage(). The button has no label yet: the password form sets
// it once in its constructor, the other two on each refresh.
void AccountForm::addFooter() {
    auto* column = static_cast<QVBoxLayout*>(layout());
    m_messageLine = new QLabel;
    m_messageLine->setObjectName(QStringLiteral("messageLine"));
    m_messageLine->setTextFormat(Qt::PlainText);
    m_messageLine->setWordWrap(true);
    QFont font = m_messageLine->font();
    font.setPixelSize(12);
    m_messageLine->setFont(font);
    m_messageLine->hide();
    column->addSpacing(8);
    column->addWidget(m_messageLine);
    m_button = new BusyButton;
    m_button->setObjectName(QStringLiteral("submitButton"));
    column->addWidget(m_button);
}

// Hands the created widgets back through the reference parameters, so that the derived form can
// keep them in its own members. Notice, caption, field and error sit in one container, which lets
// refresh() show or hide the whole second step with a single setVisible().
void AccountForm::addCodeBlock(const QString& notice, QWidget*& block, QLabel*& noticeLine, CodeField*& code,
                               QLabel*& error) {
    const AppLocalizations l10n = AppLocalizations::of();
    block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(4);
    noticeLine = noticeLabel(notice);
    noticeLine->setObjectName(QStringLiteral("notice"));
    column->addWidget(noticeLine);
    column->addWidget(fieldCaption(l10n.otpCode()));
    code = new CodeField;
    code->setObjectName(QStringLiteral("codeField"));
    nameField(code, l10n.otpCode());
    column->addWidget(code);
    error = fieldError();
    column->addWidget(error);
    layout()->addWidget(block);
}

void AccountForm::watch(std::initializer_list<QLineEdit*> fields) {
    for (QLineEdit* field : fields) {
        connect(field, &QLineEdit::textChanged, this, [this] { refresh(); });
        // Return goes through the button, so the keyboard obeys the same conditions as the mouse:
        // nothing is sent while a request runs or a field is unfit.
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (m_button->isEnabled()) m_button->click();
        });
    }
}

// The message is stored rather than written to the label, since refresh() rewrites the label from
// m_message and m_success each time. It therefore stays through later edits until another call
// replaces it.
void AccountForm::setMessage(const QString& message, bool success) {
    m_message = message;
    m_success = success;
    refresh();
}

void AccountForm::setBusy(bool busy) {
    m_busy = busy;
    refresh();
}

// Common path of all requests. `onSuccess` is the form's next step, and `mapper` turns the
// service's failure text into a translated message.
void AccountForm::run(QCoro::Task<void> request, std::function<void()> onSuccess, Mapper mapper) {
    // Set before setMessage(), whose refresh() then disables the button and removes the previous
    // message in one pass.
    m_busy = true;
    setMessage(QString());
    startTask(this, std::move(request),
              [this, onSuccess = std::move(onSuccess)] {
                  // Cleared before the success step, because succeed() refreshes through
                  // setMessage() and would otherwise draw the form as still busy.
                  m_busy = false;
                  onSuccess();
                  // Needed for success steps that only change a flag: the one that sets m_codeSent
                  // does not refresh, and the code block would stay hidden without this call. The
                  // form must still exist here, which is why succeed() postpones the closing
                  // callback.
                  refresh();
              },
              [this, mapper](const QString& failure) {
                  m_busy = false;
                  setMessage(mapper(failure, AppLocalizations::of()));
              });
}

void AccountForm::succeed(const QString& message) {
    setMessage(message, true);
    finishLater();
}

// Leaves the success message readable for kSuccessDelayMs before the owner's callback runs.
// Without a callback the form simply stays open with its message.
void AccountForm::finishLater() {
    if (!m_onDone) return;
    // The callback is copied into the timer's lambda because it may lead to the form being
    // destroyed, and m_onDone with it, while the call is still running.
    Timers::singleShot(kSuccessDelayMs, this, [done = m_onDone] { done(); });
}

// Shared by every form's refresh: the message line's text and colour.
static void showMessage(QLabel* line, const QString& message, bool success) {
    line->setText(message);
    // An empty message hides the line, so it takes up no room in the column.
    line->setVisible(!message.isEmpty());
    AppTheme::setTextColor(line, success ? authSuccessColor() : authErrorColor());
}

// ---- Password ----

ChangePasswordForm::ChangePasswordForm(AccountRequests requests, std::function<void()> onSuccess, QWidget* parent)
    : AccountForm(std::move(requests), std::move(onSuccess), parent) {
    setObjectName(QStringLiteral("changePasswordForm"));
    const AppLocalizations l10n = AppLocalizations::of();
    m_current = new SecretField;
    m_current->setObjectName(QStringLiteral("currentPasswordField"));
    m_currentError = fieldError();
    addField(l10n.currentPassword(), m_current, m_currentError);
    m_new = new SecretField;
    m_new->setObjectName(QStringLiteral("newPasswordField"));
    m_newError = fieldError();
    addField(l10n.newPassword(), m_new, m_newError);
    m_strength = new StrengthRow;
    m_strength->setObjectName(QStringLiteral("strengthRow"));
    layout()->addWidget(m_strength);
    m_confirm = new SecretField;
    m_confirm->setObjectName(QStringLiteral("confirmField"));
    m_confirmError = fieldError();
    addField(l10n.confirmNewPassword(), m_confirm, m_confirmError);
    addFooter();
    m_button->setLabel(l10n.confirmChange());
    watch({m_current, m_new, m_confirm});
    connect(m_button, &QPushButton::clicked, this, [this] { handleSubmit(); });
    // Brings the new widgets into their empty state: no errors, strength row hidden, button
    // disabled.
    refresh();
}

ChangePasswordForm::~ChangePasswordForm() { clearSecrets({m_current, m_new, m_confirm}); }

// Recomputes everything from the current text, so it can run at any time and in any order. Errors
// appear only under fields that hold something, which keeps an untouched form free of them.
void ChangePasswordForm::refresh() {
    const AppLocalizations l10n = AppLocalizations::of();
    const QString current = m_current->text();
    const QString fresh = m_new->text();
    const QString confirm = m_confirm->text();
    // Marked, though a current password from before the rules may still be changed.
    setFieldError(m_currentError, l10n.passwordRequirements(), !current.isEmpty() && !AuthRules::isPasswordValid(current));
    setFieldError(m_newError, l10n.passwordRequirements(), !fresh.isEmpty() && !AuthRules::isPasswordValid(fresh));
    m_strength->setStrength(AuthRules::passwordStrength(fresh));
    m_strength->setVisible(!fresh.isEmpty());
    // Compared on every edit of either field, so changing the new password after confirming it
    // brings the mismatch back. With "abc" confirmed and the new one extended to "abcd", the error
    // shows and the button goes off.
    setFieldError(m_confirmError, l10n.passwordsDoNotMatch(), !confirm.isEmpty() && confirm != fresh);
    showMessage(m_messageLine, m_message, m_success);
    m_button->setBusy(m_busy, true);
    // The current password only has to be non-empty, while the new one must meet the rules and
    // match its confirmation.
    m_button->setEnabled(!m_busy && !current.isEmpty() && AuthRules::isPasswordValid(fresh) && fresh == confirm);
}

void ChangePasswordForm::handleSubmit() {
    run(m_requests.updatePassword(m_current->text(), m_new->text()),
        [this] { succeed(AppLocalizations::of().changePasswordSuccess()); }, &parseAuthError);
}

// Looks for known fragments from the top and returns at the first hit, so a text holding both
// "Failed to update password" and "Unexpected response" is reported as a failed update.
// Unrecognised text becomes the general error and is not shown to the user.
QString ChangePasswordForm::parseAuthError(const QString& failure, const AppLocalizations& l10n) {
    if (containsAny(failure, {"Invalid login credentials", "invalid_credentials", "Incorrect current password"})) {
        return l10n.incorrectPassword();
    }
    if (failure.contains(QLatin1String("Failed to send"))) return l10n.errorFailedToSendOtp();
    if (failure.contains(QLatin1String("Failed to update password"))) return l10n.errorFailedToUpdatePassword();
    if (failure.contains(QLatin1String("Not logged in"))) return l10n.errorNotLoggedIn();
    if (failure.contains(QLatin1String("Unexpected response"))) return l10n.errorUnexpectedResponse();
    return l10n.errorUnknown();
}

// ---- E-mail ----

ChangeEmailForm::ChangeEmailForm(AccountRequests requests, std::function<void()> onSuccess, QWidget* parent)
    : AccountForm(std::move(requests), std::move(onSuccess), parent) {
    setObjectName(QStringLiteral("changeEmailForm"));
    const AppLocalizations l10n = AppLocalizations::of();
    m_password = new SecretField;
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_passwordError = fieldError();
    addField(l10n.currentPassword(), m_password, m_passwordError);
    m_email = emailInput();
    m_emailError = fieldError();
    addField(l10n.newEmail(), m_email, m_emailError);
    addCodeBlock(l10n.verificationCodeSent(), m_codeBlock, m_notice, m_code, m_codeError);
    addFooter();
    // The code field is watched from the start although it is hidden until a code has been sent.
    watch({m_password, m_email, m_code});
    connect(m_button, &QPushButton::clicked, this, [this] { handleSubmit(); });
    refresh();
}

// The new address is left out, as only the password and the code count as secrets here.
ChangeEmailForm::~ChangeEmailForm() { clearSecrets({m_password, m_code}); }

// The password must stay valid in both steps, the code only in the second. The code is trimmed as
// in handleSubmit(), so one pasted with spaces around it counts as complete.
bool ChangeEmailForm::isButtonEnabled() const {
    return !m_busy && AuthRules::isPasswordValid(m_password->text()) && AuthRules::isEmailValid(m_email->text()) &&
           (!m_codeSent || AuthRules::isCodeComplete(m_code->text().trimmed()));
}

void ChangeEmailForm::refresh() {
    const AppLocalizations l10n = AppLocalizations::of();
    const QString password = m_password->text();
    const QString email = m_email->text();
    const QString code = m_code->text();
    setFieldError(m_passwordError, l10n.passwordRequirements(), !password.isEmpty() && !AuthRules::isPasswordValid(password));
    setFieldError(m_emailError, l10n.invalidEmail(), !email.isEmpty() && !AuthRules::isEmailValid(email));
    // Locked once the code is out, so that the address sent with the code in the second step is
    // the one the code was requested for. m_codeSent is only ever set to true here; starting over
    // with another address takes a new form, as closing and reopening the row provides.
    m_email->setReadOnly(m_codeSent);
    m_codeBlock->setVisible(m_codeSent);
    AppTheme::setTextColor(m_notice, AppTheme::readableText(AppTheme::current().primary, AppTheme::current().surface));
    setFieldError(m_codeError, l10n.otpInvalid(), !code.isEmpty() && !AuthRules::isCodeComplete(code.trimmed()));
    showMessage(m_messageLine, m_message, m_success);
    m_button->setLabel(m_codeSent ? l10n.verifyAndChange() : l10n.sendVerificationCode());
    m_button->setBusy(m_busy, true);
    m_button->setEnabled(isButtonEnabled());
}

// Sends the code on the first submit and verifies it on the second. The checks are repeated here
// and, unlike the disabled button, give the reason in the message line.
void ChangeEmailForm::handleSubmit() {
    const AppLocalizations l10n = AppLocalizations::of();
    const QString email = m_email->text().trimmed();
    // An unknown address becomes an empty string, which no typed address equals, so the comparison
    // below then lets the request through.
    const QString current = m_requests.userEmail ? m_requests.userEmail().value_or(QString()) : QString();
    const QString code = m_code->text().trimmed();
    if (!AuthRules::isEmailValid(email)) return setMessage(l10n.invalidEmail());
    if (m_codeSent && !AuthRules::isCodeComplete(code)) return setMessage(l10n.otpInvalid());
    if (!m_codeSent && email.compare(current, Qt::CaseInsensitive) == 0) return setMessage(l10n.emailSameAsCurrent());
    if (m_codeSent) {
        run(m_requests.verifyEmailUpdateOtp(email, code), [this] { succeed(AppLocalizations::of().changeEmailSuccess()); },
            &parseEmailError);
    } else {
        // Success just sets the flag; run() refreshes afterwards, which locks the address, shows
        // the code block and relabels the button.
        run(m_requests.sendEmailUpdateOtp(email, m_password->text()), [this] { m_codeSent = true; }, &parseEmailError);
    }
}

QString ChangeEmailForm::parseEmailError(const QString& failure, const AppLocalizations& l10n) {
    // Every mark below must be in lower case, since it is compared with the lowered text.
    const QString text = failure.toLower();
    // The service refuses a wrong password here with "Incorrect current password".
    if (containsAny(text, {"incorrect password", "incorrect current password", "wrong password", "invalid login",
                           "invalid_credentials"})) {
        return l10n.currentPasswordError();
    }
    // The order of the tests matters, because the next one also looks for the bare words "invalid"
    // and "token". "Token has expired or is invalid" gives the expired message here and would be
    // called an invalid code if the two were swapped. The password marks come first for the same
    // reason, as "invalid_credentials" contains "invalid".
    if (containsAny(text, {"otp_expired", "token has expired"})) return l10n.otpExpired();
    if (containsAny(text, {"missing fields", "invalid", "token"})) return l10n.otpInvalid();
    if (containsAny(text, {"already registered", "email_taken"})) return l10n.emailSameAsCurrent();
    return l10n.errorUnknown();
}

// ---- Deletion ----

DeleteAccountForm::DeleteAccountForm(AccountRequests requests, std::function<void()> onDeleted, QWidget* parent)
    : AccountForm(std::move(requests), std::move(onDeleted), parent) {
    setObjectName(QStringLiteral("deleteAccountForm"));
    const AppLocalizations l10n = AppLocalizations::of();
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    m_acknowledge = new QCheckBox;
    m_acknowledge->setObjectName(QStringLiteral("acknowledgeBox"));
    row->addWidget(m_acknowledge, 0, Qt::AlignTop);
    QLabel* warning = noticeLabel(l10n.deleteAccountConfirmDataLoss());
    warning->setObjectName(QStringLiteral("dataLossText"));
    // Overrides the 13 pixels set by noticeLabel() with the smaller size used beside the checkbox.
    QFont small = warning->font();
    small.setPixelSize(12);
    warning->setFont(small);
    AppTheme::setTextColor(warning, AppTheme::readableText(QColor(0xB7, 0x1C, 0x1C), AppTheme::current().surface));
    row->addWidget(warning, 1);
    // The cast is needed because QLayout itself has no addLayout().
    static_cast<QVBoxLayout*>(layout())->addLayout(row);
    m_password = new SecretField;
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_passwordError = fieldError();
    addField(l10n.currentPassword(), m_password, m_passwordError);
    addCodeBlock(l10n.deleteAccountOtpSent(), m_codeBlock, m_notice, m_code, m_codeError);
    addFooter();
    m_button->setDanger(true);
    watch({m_password, m_code});
    // watch() accepts line edits only, so the checkbox gets its own connection.
    connect(m_acknowledge, &QCheckBox::toggled, this, [this] { refresh(); });
    connect(m_button, &QPushButton::clicked, this, [this] { handleSubmit(); });
    refresh();
}

DeleteAccountForm::~DeleteAccountForm() { clearSecrets({m_password, m_code}); }

// The acknowledgement counts in both steps: unticking the box after the code has arrived disables
// the final button again.
bool DeleteAccountForm::isButtonEnabled() const {
    return m_acknowledge->isChecked() && AuthRules::isPasswordValid(m_password->text()) &&
           (!m_codeSent || AuthRules::isCodeComplete(m_code->text())) && !m_busy;
}

void DeleteAccountForm::refresh() {
    const AppLocalizations l10n = AppLocalizations::of();
    const QString password = m_password->text();
    const QString code = m_code->text();
    setFieldError(m_passwordError, l10n.passwordRequirements(), !password.isEmpty() && !AuthRules::isPasswordValid(password));
    m_codeBlock->setVisible(m_codeSent);
    AppTheme::setTextColor(m_notice, AppTheme::readableText(AppTheme::current().primary, AppTheme::current().surface));
    setFieldError(m_codeError, l10n.otpInvalid(), !code.isEmpty() && !AuthRules::isCodeComplete(code));
    showMessage(m_messageLine, m_message, m_success);
    m_button->setLabel(m_codeSent ? l10n.deleteAccountConfirmBtn() : l10n.sendDeleteOTP());
    m_button->setBusy(m_busy, true);
    m_button->setEnabled(isButtonEnabled());
}

// As with the e-mail, the first submit requests a code and the second acts on it, but here the
// password goes along with both requests.
void DeleteAccountForm::handleSubmit() {
    const AppLocalizations l10n = AppLocalizations::of();
    const QString password = m_password->text();
    if (!AuthRules::isPasswordValid(password)) return setMessage(l10n.passwordRequirements());
    if (m_codeSent) {
        run(m_requests.confirmDeleteAccount(password, m_code->text().trimmed()),
            [this] { succeed(AppLocalizations::of().deleteAccountSuccess()); }, &mapAuthError);
    } else {
        run(m_requests.sendDeleteAccountOTP(password), [this] { m_codeSent = true; }, &mapAuthError);
    }
}

// Works like the password form's parser, on the text as received: the first matching fragment
// decides, and anything else ends as the general error.
QString DeleteAccountForm::mapAuthError(const QString& failure, const AppLocalizations& l10n) {
    if (containsAny(failure, {"Incorrect password", "invalid_credentials", "invalid login"})) return l10n.incorrectPassword();
    if (failure.contains(QLatin1String("Failed to delete account"))) return l10n.errorFailedToDeleteAccount();
    if (failure.contains(QLatin1String("Failed to send"))) return l10n.errorFailedToSendOtp();
    if (failure.contains(QLatin1String("Please wait 60s"))) return l10n.rateLimitExceeded();
    if (failure.contains(QLatin1String("Not logged in"))) return l10n.errorNotLoggedIn();
    if (failure.contains(QLatin1String("Unexpected response"))) return l10n.errorFailedToSendOtp();
    return l10n.errorUnknown();
}

// ---- Section ----

AccountManagementSection::AccountManagementSection(AccountRequests requests, std::function<void()> rebuild,
                                                   QWidget* parent)
    : QWidget(parent), m_requests(std::move(requests)), m_rebuild(std::move(rebuild)) {
    setObjectName(QStringLiteral("accountManagementSection"));
    const AppLocalizations l10n = AppLocalizations::of();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(0);
    // One entry per row, in display order. The Row value also serves as the index into m_headers,
    // m_slots and m_forms and as the number in the header's object name.
    const struct {
        Row row;
        QString title;
        QString icon;
        bool danger;
    } rows[] = {
        {passwordRow, l10n.changePassword(), QStringLiteral("shield"), false},
        {emailRow, l10n.changeEmail(), QStringLiteral("mail"), false},
        {deleteRow, l10n.deleteAccount(), QStringLiteral("trash-2"), true},
    };
    const ColorRoles& roles = AppTheme::current();
    for (const auto& spec : rows) {
        // Draws a divider above each row but the first, which relies on passwordRow heading the
        // table.
        if (spec.row != passwordRow) {
            auto* line = new QWidget;
            line->setFixedHeight(1);
            line->setAutoFillBackground(true);
            QPalette palette = line->palette();
            palette.setColor(QPalette::Window, roles.divider());
            line->setPalette(palette);
            column->addWidget(line);
        }
        auto* header = new QToolButton;
        header->setObjectName(QStringLiteral("header%1").arg(int(spec.row)));
        header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        header->setAutoRaise(true);
        header->setCheckable(true);
        header->setCursor(Qt::PointingHandCursor);
        header->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        header->setMinimumHeight(44);
        header->setText(spec.title);
        const QColor color = spec.danger ? AppTheme::readableText(roles.error, roles.surface) : roles.onSurface;
        header->setIcon(AppIcons::icon(spec.icon, spec.danger ? color : roles.primary, 20));
        header->setStyleSheet(QStringLiteral("QToolButton { text-align: left; padding: 8px 12px; border: none; color: %1; }")
                                  .arg(color.name()));
        // `row` is copied into the lambda because `spec` refers to a local table that is gone by
        // the time a header is clicked.
        connect(header, &QToolButton::toggled, this, [this, row = spec.row](bool open) { setExpanded(row, open); });
        m_headers[spec.row] = header;
        column->addWidget(header);
        // The slot stays in the column for good and holds the form while the row is open, so a
        // form always appears directly beneath its own header.
        auto* slot = new QWidget;
        auto* slotColumn = new QVBoxLayout(slot);
        slotColumn->setContentsMargins(0, 0, 0, 0);
        m_slots[spec.row] = slot;
        column->addWidget(slot);
    }
}

// Reached both from a header's toggled signal and by direct call. Rows are independent: opening
// one leaves the others as they are.
void AccountManagementSection::setExpanded(Row row, bool open) {
    if (m_headers[row]->isChecked() != open) {
        // On a direct call the header has to follow, and the blocker stops its toggled signal from
        // entering this method a second time.
        const QSignalBlocker quiet(m_headers[row]);
        m_headers[row]->setChecked(open);
    }
    // A non-null form means the row is open, so a repeated request changes nothing and keeps what
    // has been typed.
    if (open == bool(m_forms[row])) return;
    if (open) {
        QWidget* form = makeForm(row);
        m_slots[row]->layout()->addWidget(form);
        m_forms[row] = form;
    } else {
        // What was typed goes with the form.
        QWidget* form = m_forms[row];
        // Reset first, so that reopening the row builds a new form even if the old one still
        // awaits deletion. hide() removes it from view at once, as deleteLater() acts only when
        // control returns to the event loop.
        m_forms[row] = nullptr;
        form->hide();
        form->deleteLater();
    }
}

// The form is created without a parent and gets one when setExpanded() adds it to the slot's
// layout. Each form receives its own copy of the requests.
QWidget* AccountManagementSection::makeForm(Row row) {
    switch (row) {
        case passwordRow: return new ChangePasswordForm(m_requests, m_rebuild);
        case emailRow: return new ChangeEmailForm(m_requests, m_rebuild);
        case deleteRow: break;
    }
    // The deletion callback runs after a delay and closes the dialog around this section, so it
    // must not depend on `this`. The guarded pointer turns null if the section is already gone,
    // and signOut is copied beforehand so it can still be called after the close.
    QPointer<AccountManagementSection> self(this);
    auto signOut = m_requests.signOut;
    return new DeleteAccountForm(m_requests, [self, signOut] {
        if (self) DialogHost::close(self);
        // Not awaited: the dialog it could report to is gone.
        if (signOut) startTask(QCoreApplication::instance(), signOut());
    });
}

// Fills only the rounded shape, so the parent's background shows at the corners.
void AccountManagementSection::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(path, AppTheme::current().surfaceContainerLow);
}

AccountManagementSection* buildAccountManagementSection(AccountRequests requests, std::function<void()> rebuild) {
    return new AccountManagementSection(std::move(requests), std::move(rebuild));
}
