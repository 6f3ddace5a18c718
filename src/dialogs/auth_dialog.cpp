/*
 * Builds the sign-in dialog, which serves signing in, signing up and resetting a password from one
 * set of widgets, and sends the matching account requests. The constructor creates the widgets for
 * all three modes once; switchMode then picks the mode, and refresh derives texts, colours,
 * visibility and enabled states from the fields and a few flags. Input changes and request results
 * end in refresh, so code that changes a flag must let it run afterwards. Requests run through
 * startTask with a success and a failure callback, and failures become display text in
 * failureText. One countdown limits how soon a code can be sent again, and sign-up and reset share
 * it.
 */
#include "dialogs/auth_dialog.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

#include "services/auth_service.h"
#include "utils/api_client_factory.h"
#include "utils/auth_rules.h"
#include "utils/errors.h"
#include "utils/start_task.h"
#include "utils/timers.h"
#include "widgets/app_theme.h"
#include "widgets/auth_fields.h"
#include "widgets/cloud_failure.h"
#include "widgets/dialog_host.h"
#include "widgets/dialog_title_bar.h"
#include "widgets/progress_indicator.h"
#include "widgets/settings_dialog_frame.h"

namespace {

using Text = QString (AppLocalizations::*)() const;

// The service's error codes that have a text of their own.
const std::pair<const char*, Text> kErrorCodes[] = {
    {"invalid_credentials", &AppLocalizations::invalidCredentials},
    {"user_not_found", &AppLocalizations::userNotFound},
    {"invalid_email", &AppLocalizations::invalidEmail},
    {"validation_failed", &AppLocalizations::validationFailed},
    {"over_email_send_rate_limit", &AppLocalizations::rateLimitExceeded},
    {"email_not_confirmed", &AppLocalizations::emailNotConfirmed},
    {"email_exists", &AppLocalizations::emailExists},
    {"user_banned", &AppLocalizations::userBanned},
    {"expired", &AppLocalizations::codeExpired},
};

// These are link targets inside the agreement label, not addresses. The linkActivated handler
// compares against kTermsLink and treats every other target as the privacy page, so a third link
// would need its own case there.
const QString kTermsLink = QStringLiteral("terms");
const QString kPrivacyLink = QStringLiteral("privacy");

// The button has no text yet: refresh fills in the three mode links, because their texts are set
// again on each pass, while the resend button gets its text once in the constructor.
QPushButton* textLink(const QString& name) {
    auto* link = new QPushButton;
    link->setObjectName(name);
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    return link;
}

// Callers fill the block through block->layout(). The zero margins keep nested blocks flush with
// the page, so the distance between blocks comes from the page layout's spacing alone.
QWidget* column(QWidget* parent, int spacing) {
    auto* block = new QWidget(parent);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return block;
}

}  // namespace

// Tries the most exact match first: the whole trimmed text against the code table, then two known
// phrases anywhere in the text, then the text as it came. For example, " user_banned " gives the
// userBanned text, while "user_banned: x" matches nothing and is returned unchanged. Text that is
// empty or only blanks gives errorUnknown.
QString mapAuthError(const std::exception& error, const AppLocalizations& l10n) {
    const QString text = errorText(error);
    const QString code = text.trimmed();
    for (const auto& [name, message] : kErrorCodes) {
        if (code == QLatin1String(name)) return (l10n.*message)();
    }
    // A substring test, since these are sentences that may come with other words around them. The
    // table above needs equality.
    if (text.contains(QLatin1String("Email already registered"))) return l10n.emailExists();
    if (text.contains(QLatin1String("Failed to send OTP"))) return l10n.errorFailedToSendOtp();
    return code.isEmpty() ? l10n.errorUnknown() : text;
}

// Rethrowing is the way to get at the exception's type. The pointer must hold an exception,
// because rethrowing a null one is undefined.
QString mapAuthError(const std::exception_ptr& error, const AppLocalizations& l10n) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Picks the overload for std::exception above, so this is not a recursion.
        return mapAuthError(e, l10n);
    } catch (...) {
        // Something thrown that is not a std::exception has no text to read.
        return l10n.errorUnknown();
    }
}

// resetPassword leaves the switch and shares the final return, so the function returns a title on
// every path.
QString AuthDialog::titleOf(AuthMode mode, const AppLocalizations& l10n) {
    switch (mode) {
        case AuthMode::signIn: return l10n.signInTitle();
        case AuthMode::signUp: return l10n.signUp();
        case AuthMode::resetPassword: break;
    }
    return l10n.resetPassword();
}

// Widgets are created without a parent where a layout adopts them later. The signals are connected
// only after all inputs exist, because each of them leads to refresh, which touches widgets of
// every mode.
AuthDialog::AuthDialog(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("authDialog"));
    const AppLocalizations l10n = AppLocalizations::of();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new FittingScrollArea(this);
    outer->addWidget(scroll);
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);

    // E-mail, with the reset mode's "Send" control at its end.
    QWidget* emailBlock = column(page, 4);
    emailBlock->layout()->addWidget(fieldCaption(l10n.email()));
    auto* emailRow = new QHBoxLayout;
    emailRow->setSpacing(8);
    m_email = emailInput();
    nameField(m_email, l10n.email());
    emailRow->addWidget(m_email, 1);
    m_send = new QPushButton(l10n.sendOtp());
    m_send->setObjectName(QStringLiteral("sendButton"));
    m_send->setCursor(Qt::PointingHandCursor);
    m_send->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid palette(highlight); color: palette(highlight);"
                                         " background: transparent; border-radius: 6px; padding: 4px 12px; }"
                                         "QPushButton:disabled { border-color: palette(mid); color: palette(mid); }"));
    emailRow->addWidget(m_send);
    auto* sendSpinner = new ProgressIndicator;
    sendSpinner->setObjectName(QStringLiteral("sendSpinner"));
    sendSpinner->setLook(16, 2, &ColorRoles::primary);
    m_sendSpinner = sendSpinner;
    emailRow->addWidget(m_sendSpinner);
    m_sendCountdown = new QLabel;
    m_sendCountdown->setObjectName(QStringLiteral("sendCountdown"));
    m_sendCountdown->setTextFormat(Qt::PlainText);
    emailRow->addWidget(m_sendCountdown);
    // layout() returns a plain QLayout, which has no addLayout; column made it a QVBoxLayout, so
    // the cast holds.
    static_cast<QVBoxLayout*>(emailBlock->layout())->addLayout(emailRow);
    m_emailError = fieldError();
    m_emailError->setObjectName(QStringLiteral("emailError"));
    emailBlock->layout()->addWidget(m_emailError);
    layout->addWidget(emailBlock);

    // The code: after the e-mail in the reset mode, after the terms in sign-up.
    m_codeSlotReset = column(page, 0);
    layout->addWidget(m_codeSlotReset);

    m_passwordBlock = column(page, 4);
    m_passwordBlock->layout()->addWidget(fieldCaption(l10n.password()));
    m_password = new SecretField;
    m_password->setObjectName(QStringLiteral("passwordField"));
    nameField(m_password, l10n.password());
    m_passwordBlock->layout()->addWidget(m_password);
    m_passwordError = fieldError();
    m_passwordError->setObjectName(QStringLiteral("passwordError"));
    m_passwordBlock->layout()->addWidget(m_passwordError);
    layout->addWidget(m_passwordBlock);

    m_termsRow = new QWidget(page);
    {
        auto* row = new QHBoxLayout(m_termsRow);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        m_terms = new QCheckBox;
        m_terms->setObjectName(QStringLiteral("termsBox"));
        row->addWidget(m_terms, 0, Qt::AlignTop);
        m_agreement = new QLabel;
        m_agreement->setObjectName(QStringLiteral("agreement"));
        m_agreement->setWordWrap(true);
        // The label is rich text because its two links are anchors. That is why refresh escapes
        // the translated parts before joining them.
        m_agreement->setTextFormat(Qt::RichText);
        m_agreement->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        QFont font = m_agreement->font();
        font.setPixelSize(14);
        m_agreement->setFont(font);
        row->addWidget(m_agreement, 1);
    }
    layout->addWidget(m_termsRow);

    m_codeSlotSignUp = column(page, 0);
    layout->addWidget(m_codeSlotSignUp);
    // The code block exists once and moves between the two slots, so what was typed and the
    // connections on the field survive a mode change. It has no parent until the switchMode call
    // that ends the constructor puts it into a slot.
    m_codeBlock = column(nullptr, 4);
    m_codeCaption = fieldCaption(QString());
    m_codeBlock->layout()->addWidget(m_codeCaption);
    m_code = new CodeField;
    m_code->setObjectName(QStringLiteral("codeField"));
    m_codeBlock->layout()->addWidget(m_code);
    m_codeError = fieldError();
    m_codeError->setObjectName(QStringLiteral("codeError"));
    m_codeBlock->layout()->addWidget(m_codeError);

    m_resendRow = new QWidget(page);
    {
        auto* row = new QHBoxLayout(m_resendRow);
        row->setContentsMargins(0, 0, 0, 0);
        row->addStretch(1);
        m_resend = textLink(QStringLiteral("resendButton"));
        m_resend->setText(l10n.authResendCode());
        row->addWidget(m_resend);
        m_resendCountdown = new QLabel;
        m_resendCountdown->setObjectName(QStringLiteral("resendCountdown"));
        m_resendCountdown->setTextFormat(Qt::PlainText);
        QFont small = m_resendCountdown->font();
        small.setPixelSize(12);
        m_resendCountdown->setFont(small);
        row->addWidget(m_resendCountdown);
        row->addStretch(1);
    }
    layout->addWidget(m_resendRow);

    m_resetBlock = column(page, 4);
    m_resetBlock->layout()->addWidget(fieldCaption(l10n.newPassword()));
    m_newPassword = new SecretField;
    m_newPassword->setObjectName(QStringLiteral("newPasswordField"));
    nameField(m_newPassword, l10n.newPassword());
    m_resetBlock->layout()->addWidget(m_newPassword);
    m_strength = new StrengthRow;
    m_strength->setObjectName(QStringLiteral("strengthRow"));
    m_resetBlock->layout()->addWidget(m_strength);
    auto* confirmCaption = fieldCaption(l10n.confirmNewPassword());
    // The column's spacing of 4 plus this top margin of 8 puts 12 pixels above the caption, the
    // same distance the page keeps between its blocks.
    confirmCaption->setContentsMargins(0, 8, 0, 0);
    m_resetBlock->layout()->addWidget(confirmCaption);
    m_confirm = new SecretField;
    m_confirm->setObjectName(QStringLiteral("confirmField"));
    nameField(m_confirm, l10n.confirmNewPassword());
    m_resetBlock->layout()->addWidget(m_confirm);
    m_confirmError = fieldError();
    m_confirmError->setObjectName(QStringLiteral("confirmError"));
    m_resetBlock->layout()->addWidget(m_confirmError);
    layout->addWidget(m_resetBlock);

    m_messageLine = new QLabel;
    m_messageLine->setObjectName(QStringLiteral("messageLine"));
    m_messageLine->setTextFormat(Qt::PlainText);
    m_messageLine->setWordWrap(true);
    m_messageLine->setAlignment(Qt::AlignCenter);
    {
        QFont font = m_messageLine->font();
        font.setPixelSize(12);
        m_messageLine->setFont(font);
    }
    layout->addWidget(m_messageLine);

    m_main = new BusyButton;
    m_main->setObjectName(QStringLiteral("mainButton"));
    layout->addWidget(m_main);

    auto* links = new QHBoxLayout;
    links->setSpacing(4);
    links->addStretch(1);
    m_signInLink = textLink(QStringLiteral("signInLink"));
    m_signUpLink = textLink(QStringLiteral("signUpLink"));
    m_resetLink = textLink(QStringLiteral("resetLink"));
    for (QPushButton* link : {m_signInLink, m_signUpLink, m_resetLink}) links->addWidget(link);
    links->addStretch(1);
    layout->addLayout(links);
    layout->addStretch(1);
    // The page gets its layout and content first and is handed over last; the scroll area then
    // owns it.
    scroll->setWidget(page);

    // Every change of an input shows its consequences at once.
    for (QLineEdit* field : {static_cast<QLineEdit*>(m_email), static_cast<QLineEdit*>(m_password),
                             static_cast<QLineEdit*>(m_code), static_cast<QLineEdit*>(m_newPassword),
                             static_cast<QLineEdit*>(m_confirm)}) {
        connect(field, &QLineEdit::textChanged, this, [this] { refresh(); });
        // Enter goes through the button's own click, so the keyboard obeys the same enabled state
        // as the mouse and reaches the same handler.
        connect(field, &QLineEdit::returnPressed, this, [this] {
            if (m_main->isEnabled() && m_main->isVisible()) m_main->click();
        });
    }
    // A second connection on the same signal: refresh only decides whether the strength row shows,
    // and this one sets the rating it shows.
    connect(m_newPassword, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_strength->setStrength(AuthRules::passwordStrength(text)); });
    connect(m_terms, &QCheckBox::toggled, this, [this] { refresh(); });
    connect(m_agreement, &QLabel::linkActivated, this, [this](const QString& link) {
        startTask(this, launchURL(link == kTermsLink ? ProductLinks::termsPage() : ProductLinks::privacyPage()));
    });
    // The mode is read at the click, not at the time of connecting, so one button can serve all
    // three modes.
    connect(m_main, &QPushButton::clicked, this, [this] {
        if (m_mode == AuthMode::resetPassword) {
            submitReset();
        } else {
            submit();
        }
    });
    connect(m_resend, &QPushButton::clicked, this, [this] { resendSignUpCode(); });
    connect(m_send, &QPushButton::clicked, this, [this] { sendResetCode(); });
    connect(m_signInLink, &QPushButton::clicked, this, [this] { switchMode(AuthMode::signIn); });
    connect(m_signUpLink, &QPushButton::clicked, this, [this] { switchMode(AuthMode::signUp); });
    connect(m_resetLink, &QPushButton::clicked, this, [this] { switchMode(AuthMode::resetPassword); });

    // Gives the code block its first parent and runs the first refresh, without which the
    // mode-dependent texts would be empty. modeChanged is emitted here too, before a caller has
    // had a chance to connect to it.
    switchMode(AuthMode::signIn);
}

AuthDialog::~AuthDialog() {
    // Secrets stay no longer than the dialog.
    for (QLineEdit* field : {static_cast<QLineEdit*>(m_password), static_cast<QLineEdit*>(m_code),
                             static_cast<QLineEdit*>(m_newPassword), static_cast<QLineEdit*>(m_confirm)}) {
        // Clearing a field emits textChanged, which would run refresh for each field while the
        // dialog is being destroyed.
        const QSignalBlocker quiet(field);
        field->clear();
    }
}

// The title label belongs to the surrounding frame and arrives after the constructor's switchMode
// has run, so its text is set at once here and by switchMode from then on. Null is accepted and
// leaves the title alone.
void AuthDialog::setTitleLabel(QLabel* title) {
    m_title = title;
    if (m_title) m_title->setText(titleOf(m_mode, AppLocalizations::of()));
}

// Typed text and m_signUpCodeSent carry over: someone who goes from sign-up to sign-in and back
// lands on the code step again. The message does not, as it belonged to the mode being left.
void AuthDialog::switchMode(AuthMode mode) {
    const AuthMode from = m_mode;
    m_mode = mode;
    m_message.clear();
    // Leaving the reset mode ends its countdown; between sign-in and sign-up it runs on.
    if (from == AuthMode::resetPassword && mode != AuthMode::resetPassword) {
        stopCountdown();
        // stopCountdown ends the ticking but keeps the number. Left at 5, say, it would stay 5
        // with no timer to lower it, and the resend button in sign-up would remain hidden.
        m_countdown = 0;
    }
    QWidget* slot = mode == AuthMode::resetPassword ? m_codeSlotReset : m_codeSlotSignUp;
    // Sign-in and sign-up use the same slot, so the block moves only on the first call and when
    // the reset mode is entered or left.
    if (m_codeBlock->parentWidget() != slot) {
        m_codeBlock->setParent(slot);
        slot->layout()->addWidget(m_codeBlock);
        // setParent hides a widget, so the block must be shown again; whether it can be seen then
        // depends on its slot, which refresh controls.
        m_codeBlock->show();
    }
    if (m_title) m_title->setText(titleOf(mode, AppLocalizations::of()));
    refresh();
    emit modeChanged(mode);
}

// Always refreshes, even when the text stays the same. Callers rely on this: they change m_busy
// first and let this one call show both changes.
void AuthDialog::setMessage(const QString& message) {
    m_message = message;
    refresh();
}

void AuthDialog::setBusy(bool busy) {
    m_busy = busy;
    refresh();
}

// The single rule for when the main button can act. In sign-up it has two stages: with a valid
// address and password, a ticked terms box enables it to send the code; once the code is sent the
// box no longer counts, and the button waits for a complete code.
bool AuthDialog::isMainEnabled() const {
    if (m_busy || !AuthRules::isEmailValid(m_email->text())) return false;
    if (m_mode == AuthMode::resetPassword) {
        const QString fresh = m_newPassword->text();
        // The reset mode asks for the strong rating, while sign-up accepts a password that passes
        // isPasswordValid.
        return AuthRules::isCodeComplete(m_code->text()) &&
               AuthRules::passwordStrength(fresh) == PasswordStrength::strong && !m_confirm->text().isEmpty() &&
               m_confirm->text() == fresh;
    }
    if (m_mode == AuthMode::signIn) return !m_password->text().isEmpty();
    if (!AuthRules::isPasswordValid(m_password->text())) return false;
    return m_signUpCodeSent ? AuthRules::isCodeComplete(m_code->text()) : m_terms->isChecked();
}

// Recomputes the whole visible state instead of patching parts of it, so it can run at any time
// and any number of times. Setting the text of an input from here would call it again through
// textChanged.
void AuthDialog::refresh() {
    const AppLocalizations l10n = AppLocalizations::of();
    const bool reset = m_mode == AuthMode::resetPassword;
    const bool signUp = m_mode == AuthMode::signUp;
    const QColor grey = AppTheme::current().onSurfaceVariant;

    const QString email = m_email->text();
    // An empty address is not reported as an error, so a newly opened dialog does not start with a
    // complaint; it just keeps the main button disabled. The other fields follow the same rule.
    setFieldError(m_emailError, l10n.invalidEmail(), !email.isEmpty() && !AuthRules::isEmailValid(email));

    // In the reset mode exactly one of the three controls at the end of the row shows. A countdown
    // of 1 or more wins, even while busy; at 0 the spinner shows while a request runs and the
    // button otherwise.
    m_send->setVisible(reset && m_countdown < 1 && !m_busy);
    m_send->setEnabled(!m_busy && m_countdown <= 0);
    m_sendSpinner->setVisible(reset && m_countdown < 1 && m_busy);
    m_sendCountdown->setVisible(reset && m_countdown >= 1);
    m_sendCountdown->setText(l10n.authResendInSeconds(QString::number(m_countdown)));
    AppTheme::setTextColor(m_sendCountdown, grey);

    m_passwordBlock->setVisible(!reset);
    // Signing in takes any password: an old one may predate the rules.
    const QString password = m_password->text();
    setFieldError(m_passwordError, l10n.passwordRequirements(),
                  signUp && !password.isEmpty() && !AuthRules::isPasswordValid(password));

    m_termsRow->setVisible(signUp);
    // Worked out on each pass from the current surface colour, so a theme change reaches the links
    // through changeEvent.
    const QString linkColor = AppTheme::readableText(QColor(0x1E, 0x88, 0xE5), AppTheme::current().surface).name();
    // The three values go into one arg() call, which replaces them in a single pass, so a percent
    // sign with a digit in a translated text is not taken for a placeholder.
    const auto link = [&](const QString& href, const QString& text) {
        return QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline\">%3</a>")
            .arg(href, linkColor, text.toHtmlEscaped());
    };
    m_agreement->setText(QStringLiteral("<span style=\"color:%1\">").arg(grey.name()) +
                         l10n.signUpAgreementPrefix().toHtmlEscaped() + link(kTermsLink, l10n.termsOfService()) +
                         l10n.signUpAgreementConjunction().toHtmlEscaped() + link(kPrivacyLink, l10n.privacyPolicy()) +
                         l10n.signUpAgreementSuffix().toHtmlEscaped() + QStringLiteral("</span>"));
    // The checkbox has no text of its own, as the agreement sits in a separate label. Assistive
    // tools get the whole sentence here, without markup or escaping.
    m_terms->setAccessibleName(l10n.signUpAgreementPrefix() + l10n.termsOfService() + l10n.signUpAgreementConjunction() +
                               l10n.privacyPolicy() + l10n.signUpAgreementSuffix());

    m_codeSlotReset->setVisible(reset);
    m_codeSlotSignUp->setVisible(signUp && m_signUpCodeSent);
    m_codeCaption->setText(reset ? l10n.otpCode() : l10n.authVerificationCode());
    // Reads the caption back, so it has to follow the line that sets the caption for the mode.
    nameField(m_code, m_codeCaption->text());
    const QString code = m_code->text();
    setFieldError(m_codeError, l10n.otpInvalid(), !code.isEmpty() && !AuthRules::isCodeComplete(code));
    m_resendRow->setVisible(signUp && m_signUpCodeSent);
    // The button and the countdown swap at 1: from 1 up the remaining seconds show, and at 0 the
    // button returns.
    m_resend->setVisible(m_countdown < 1);
    m_resendCountdown->setVisible(m_countdown >= 1);
    m_resendCountdown->setText(l10n.authResendInSeconds(QString::number(m_countdown)));
    AppTheme::setTextColor(m_resendCountdown, grey);

    m_resetBlock->setVisible(reset);
    m_strength->setVisible(!m_newPassword->text().isEmpty());
    const QString confirm = m_confirm->text();
    setFieldError(m_confirmError, l10n.passwordsDoNotMatch(), !confirm.isEmpty() && confirm != m_newPassword->text());

    m_messageLine->setText(m_message);
    AppTheme::setTextColor(m_messageLine, authErrorColor());
    // Held open in sign-in and sign-up so the button does not jump when a message comes.
    m_messageLine->setMinimumHeight(reset ? 0 : m_messageLine->fontMetrics().height());
    m_messageLine->setVisible(!reset || !m_message.isEmpty());

    if (reset) {
        m_main->setLabel(l10n.confirmChange());
    } else if (signUp) {
        m_main->setLabel(m_signUpCodeSent ? l10n.authRegister() : l10n.authSendCode());
    } else {
        m_main->setLabel(l10n.signIn());
    }
    m_main->setBusy(m_busy, reset);
    // isMainEnabled takes m_busy into account, so the button stays disabled during a request
    // whatever the fields hold.
    m_main->setEnabled(isMainEnabled());

    m_signInLink->setText(l10n.signIn());
    m_signUpLink->setText(l10n.signUp());
    m_resetLink->setText(l10n.resetPassword());
    // Each mode hides the link that leads to itself, which leaves two of the three.
    m_signInLink->setVisible(m_mode != AuthMode::signIn);
    m_signUpLink->setVisible(m_mode != AuthMode::signUp);
    m_resetLink->setVisible(!reset);
}

// Colours written into labels and into the agreement's markup have to be computed anew when the
// palette changes. The m_main test keeps refresh from running before the constructor has created
// the main button.
void AuthDialog::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && m_main) refresh();
}

// ---- Requests ----

void AuthDialog::submit() {
    // One handler for three requests: signing in, sending the sign-up code, and registering with
    // that code. The address is trimmed before it is checked and sent; the password is taken as
    // typed.
    const AppLocalizations l10n = AppLocalizations::of();
    const QString email = m_email->text().trimmed();
    const QString password = m_password->text();
    if (!AuthRules::isEmailValid(email)) return setMessage(l10n.invalidEmail());
    if (password.isEmpty()) return setMessage(l10n.passwordRequired());
    if (m_mode == AuthMode::signUp && !AuthRules::isPasswordValid(password)) return setMessage(l10n.validationFailed());
    // Set before setMessage, whose refresh then shows the busy state and removes the previous
    // message together.
    m_busy = true;
    setMessage(QString());
    // The flag is cleared first, so that the refresh inside setMessage enables the button again
    // along with showing the error.
    const auto failed = [this](const std::exception_ptr& error) {
        m_busy = false;
        setMessage(failureText(error));
    };
    if (m_mode == AuthMode::signIn) {
        // Success leaves m_busy set, because the dialog closes and should take no further input.
        startTask(this, AuthService::signInWithPassword(email, password), [this] { close(); }, failed);
    } else if (m_signUpCodeSent) {
        startTask(this, AuthService::verifySignupOtp(email, m_code->text().trimmed(), password), [this] { close(); },
                  failed);
    } else {
        // Only the address goes out at this stage. The password stays in its field and is read
        // again when the code is submitted, so a change made in between counts.
        startTask(this, AuthService::sendSignupOtp(email),
                  [this] {
                      // The flag and message are assigned directly, since startCountdown ends in a
                      // refresh that shows them with the countdown.
                      m_signUpCodeSent = true;
                      m_busy = false;
                      m_message = AppLocalizations::of().verificationEmailSent();
                      startCountdown();
                  },
                  failed);
    }
}

// Sends to the address in the field at that moment. The countdown starts only on success, so after
// a failure the button remains available for another try.
void AuthDialog::resendSignUpCode() {
    // No busy state: the links and this button stay usable while it runs.
    startTask(
        this, AuthService::sendSignupOtp(m_email->text().trimmed()), [this] { startCountdown(); },
        [this](const std::exception_ptr& error) { setMessage(failureText(error)); });
}

// The check for an unreachable or failing service goes first, because mapAuthError returns text it
// does not recognise as it is, and that would then be displayed.
QString AuthDialog::failureText(const std::exception_ptr& error) {
    const AppLocalizations l10n = AppLocalizations::of();
    // No answer or a failing service reads the same in every mode; the resolver's or the
    // socket's own words go to the log only.
    if (const std::optional<QString> text = cloudFailureText(error, l10n, "AuthDialog")) return *text;
    return mapAuthError(error, l10n);
}

void AuthDialog::sendResetCode() {
    // Repeats the button's own condition, so a call during a request or a running countdown sends
    // nothing.
    if (m_busy || m_countdown > 0) return;
    m_busy = true;
    setMessage(QString());
    startTask(this, AuthService::sendPasswordResetOtp(m_email->text().trimmed()),
              [this] {
                  // No refresh is needed here, as startCountdown does one at its end.
                  m_busy = false;
                  startCountdown();
              },
              [this](const std::exception_ptr& error) {
                  m_busy = false;
                  setMessage(failureText(error));
              });
}

void AuthDialog::submitReset() {
    const AppLocalizations l10n = AppLocalizations::of();
    // Only the repetition is checked again here. Code completeness and password strength rest on
    // isMainEnabled, which gates the button leading here.
    if (m_newPassword->text() != m_confirm->text()) return setMessage(l10n.passwordsDoNotMatch());
    m_busy = true;
    setMessage(QString());
    startTask(this,
              AuthService::verifyPasswordResetOtp(m_email->text().trimmed(), m_newPassword->text().trimmed(),
                                                  m_code->text().trimmed()),
              [this] {
                  showSnackBar(AppLocalizations::of().changePasswordSuccess());
                  close();
              },
              [this](const std::exception_ptr& error) {
                  m_busy = false;
                  setMessage(failureText(error));
              });
}

// ---- Countdown ----

void AuthDialog::startCountdown() {
    // Ends a running countdown first, so a restart never leaves two timers lowering the same
    // number.
    stopCountdown();
    m_countdown = kCountdownSeconds;
    // Each timer remembers the generation it was made in. If that was 3, stopCountdown raises it
    // to 4 and this line to 5; a late tick of the old timer still holds 3 and returns without
    // touching the new countdown.
    const int generation = ++m_countdownGeneration;
    QObject* timer = Timers::periodic(1000, this, [this, generation] {
        // A stopped timer may tick once more before it is gone.
        if (generation != m_countdownGeneration) return;
        if (m_countdown > 0) --m_countdown;
        // Stopping at 0 raises the generation, so this timer's later ticks do nothing. The refresh
        // below still runs and replaces the countdown with the button.
        if (m_countdown <= 0) stopCountdown();
        refresh();
    });
    m_countdownTimer = timer;
    refresh();
}

void AuthDialog::stopCountdown() {
    // Not deleted at once: this may run inside the timer's own tick.
    ++m_countdownGeneration;
    // The pointer may already be empty, when no countdown was started or the last one was stopped;
    // calling this repeatedly is therefore fine.
    if (QObject* timer = m_countdownTimer.data()) timer->deleteLater();
    m_countdownTimer = nullptr;
}

// Hides QWidget::close, which is not virtual: a call through a QWidget pointer would miss this one
// and not go through the dialog host.
void AuthDialog::close() {
    // Also when another dialog opened above this one meanwhile: that one stays.
    DialogHost::close(this);
}

// The dialog is wrapped in a frame, and the frame is what gets shown. The starting title is the
// sign-in one, matching the mode the constructor selects.
void showAuthDialog(QWidget* context) {
    showCenteredDialog(context, [](QWidget* dialogContext, const DialogRebuild&) {
        auto* dialog = new AuthDialog;
        QWidget* frame = buildDialogFrame(dialog, dialogContext, AuthDialog::titleOf(AuthMode::signIn, AppLocalizations::of()));
        // Handing over the bar's label lets switchMode change the title later. Without a title bar
        // the dialog works the same, but the title stays as it was built.
        if (auto* bar = frame->findChild<DialogTitleBar*>()) dialog->setTitleLabel(qobject_cast<QLabel*>(bar->title()));
        return frame;
    });
}
