#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>

#include "l10n/app_localizations.h"

class BusyButton;
class CodeField;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class SecretField;
class StrengthRow;

// What the sign-in dialog offers.
enum class AuthMode { signIn, signUp, resetPassword };

// The message for a failed sign-in, sign-up or reset request: the catalogue's text for a known
// error code of the service, else the failure's own text (errorUnknown when it has none), with
// the sign-up phrases "Email already registered" and "Failed to send OTP" localized.
QString mapAuthError(const std::exception& error, const AppLocalizations& l10n);
QString mapAuthError(const std::exception_ptr& error, const AppLocalizations& l10n);

// The dialog where a user signs in, registers with an e-mailed code or sets a new password with
// one. It owns only view state; signing in, switching the profile and the rest are
// AuthService's. Closing it drops its state; a request still running completes without
// touching it.
class AuthDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCountdownSeconds = 60;

    explicit AuthDialog(QWidget* parent = nullptr);
    ~AuthDialog() override;

    // The frame's title label, renamed with the mode.
    void setTitleLabel(QLabel* title);

    AuthMode mode() const { return m_mode; }
    QString message() const { return m_message; }
    bool busy() const { return m_busy; }
    int countdown() const { return m_countdown; }
    bool signUpCodeSent() const { return m_signUpCodeSent; }
    bool countdownRunning() const { return m_countdownTimer != nullptr; }

    QLineEdit* emailField() const { return m_email; }
    QLabel* emailError() const { return m_emailError; }
    SecretField* passwordField() const { return m_password; }
    QLabel* passwordError() const { return m_passwordError; }
    QCheckBox* termsBox() const { return m_terms; }
    QLabel* agreementLabel() const { return m_agreement; }
    CodeField* codeField() const { return m_code; }
    QLabel* codeCaption() const { return m_codeCaption; }
    QLabel* codeError() const { return m_codeError; }
    QPushButton* resendButton() const { return m_resend; }
    QLabel* resendCountdown() const { return m_resendCountdown; }
    QPushButton* sendButton() const { return m_send; }
    QLabel* sendCountdown() const { return m_sendCountdown; }
    SecretField* newPasswordField() const { return m_newPassword; }
    StrengthRow* strengthRow() const { return m_strength; }
    SecretField* confirmField() const { return m_confirm; }
    QLabel* confirmError() const { return m_confirmError; }
    QLabel* messageLine() const { return m_messageLine; }
    BusyButton* mainButton() const { return m_main; }
    QPushButton* signInLink() const { return m_signInLink; }
    QPushButton* signUpLink() const { return m_signUpLink; }
    QPushButton* resetLink() const { return m_resetLink; }

    // The title of a mode.
    static QString titleOf(AuthMode mode, const AppLocalizations& l10n);

signals:
    void modeChanged(AuthMode mode);

protected:
    void changeEvent(QEvent* event) override;

private:
    friend class AuthDialogTestAccess;

    void switchMode(AuthMode mode);
    void setMessage(const QString& message);
    void setBusy(bool busy);
    void refresh();
    bool isMainEnabled() const;
    void submit();
    void submitReset();
    void resendSignUpCode();
    void sendResetCode();
    // The countdown's start (startTimer, a name QObject already uses).
    void startCountdown();
    void stopCountdown();
    void close();
    // The message line for a failed request.
    static QString failureText(const std::exception_ptr& error);

    AuthMode m_mode = AuthMode::signIn;
    QString m_message;
    bool m_busy = false;
    int m_countdown = 0;
    QPointer<QObject> m_countdownTimer;
    int m_countdownGeneration = 0;
    bool m_signUpCodeSent = false;

    QPointer<QLabel> m_title;
    QLineEdit* m_email = nullptr;
    QLabel* m_emailError = nullptr;
    QWidget* m_passwordBlock = nullptr;
    SecretField* m_password = nullptr;
    QLabel* m_passwordError = nullptr;
    QWidget* m_termsRow = nullptr;
    QCheckBox* m_terms = nullptr;
    QLabel* m_agreement = nullptr;
    QWidget* m_codeBlock = nullptr;
    QWidget* m_codeSlotReset = nullptr;
    QWidget* m_codeSlotSignUp = nullptr;
    QLabel* m_codeCaption = nullptr;
    CodeField* m_code = nullptr;
    QLabel* m_codeError = nullptr;
    QWidget* m_resendRow = nullptr;
    QPushButton* m_resend = nullptr;
    QLabel* m_resendCountdown = nullptr;
    QPushButton* m_send = nullptr;
    QWidget* m_sendSpinner = nullptr;
    QLabel* m_sendCountdown = nullptr;
    QWidget* m_resetBlock = nullptr;
    SecretField* m_newPassword = nullptr;
    StrengthRow* m_strength = nullptr;
    SecretField* m_confirm = nullptr;
    QLabel* m_confirmError = nullptr;
    QLabel* m_messageLine = nullptr;
    BusyButton* m_main = nullptr;
    QPushButton* m_signInLink = nullptr;
    QPushButton* m_signUpLink = nullptr;
    QPushButton* m_resetLink = nullptr;
};

// Opens the sign-in dialog on the window of `context`, in sign-in mode with empty fields;
// does not wait for it to close.
void showAuthDialog(QWidget* context);
