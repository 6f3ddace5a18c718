#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <initializer_list>
#include <optional>

#include "l10n/app_localizations.h"

class BusyButton;
class CodeField;
class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;
class SecretField;
class StrengthRow;

// The account requests the forms send, each failing with an error that carries the
// service's text or a fixed English one ("Not logged in", ...).
struct AccountRequests {
    std::function<QCoro::Task<void>(QString currentPassword, QString newPassword)> updatePassword;
    std::function<QCoro::Task<void>(QString newEmail, QString currentPassword)> sendEmailUpdateOtp;
    std::function<QCoro::Task<void>(QString newEmail, QString code)> verifyEmailUpdateOtp;
    std::function<QCoro::Task<void>(QString password)> sendDeleteAccountOTP;
    // On success the device is on the guest profile.
    std::function<QCoro::Task<void>(QString password, QString code)> confirmDeleteAccount;
    // The signed-in address, or none.
    std::function<std::optional<QString>()> userEmail;
    std::function<QCoro::Task<void>()> signOut;

    // The signed-in user's operations of the account service.
    static AccountRequests fromAuthService();
};

// The pieces every form has: the message line (green for the form's success, red otherwise),
// the busy flag and the 2-second wait before the success callback.
class AccountForm : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kSuccessDelayMs = 2000;

    QString message() const { return m_message; }
    bool success() const { return m_success; }
    bool busy() const { return m_busy; }
    QLabel* messageLine() const { return m_messageLine; }
    BusyButton* button() const { return m_button; }

protected:
    AccountForm(AccountRequests requests, std::function<void()> onDone, QWidget* parent);

    // A caption, the field and its error line, added to the form's column.
    void addField(const QString& caption, QWidget* field, QLabel* error);
    // The notice that a code went out and the code field under it, added to the column.
    void addCodeBlock(const QString& notice, QWidget*& block, QLabel*& noticeLine, CodeField*& code, QLabel*& error);
    // The message line and the button end the column.
    void addFooter();
    // Every change refreshes the form; Enter presses its button when it can act.
    void watch(std::initializer_list<QLineEdit*> fields);
    void setMessage(const QString& message, bool success = false);
    void setBusy(bool busy);
    using Mapper = QString (*)(const QString& failure, const AppLocalizations& l10n);
    // Sends one request with the form busy meanwhile; then `onSuccess`, or the failure's
    // message through `mapper`. Nothing happens once the form is gone.
    void run(QCoro::Task<void> request, std::function<void()> onSuccess, Mapper mapper);
    // The success message, and the callback 2 s later if the form is still there.
    void succeed(const QString& message);
    void finishLater();
    virtual void refresh() = 0;

    AccountRequests m_requests;
    std::function<void()> m_onDone;
    QString m_message;
    bool m_success = false;
    bool m_busy = false;
    QLabel* m_messageLine = nullptr;
    BusyButton* m_button = nullptr;
};

// Change the password: the current one, a new one with its strength, and its repetition.
class ChangePasswordForm : public AccountForm {
    Q_OBJECT
public:
    ChangePasswordForm(AccountRequests requests, std::function<void()> onSuccess, QWidget* parent = nullptr);
    ~ChangePasswordForm() override;

    SecretField* currentField() const { return m_current; }
    QLabel* currentError() const { return m_currentError; }
    SecretField* newField() const { return m_new; }
    QLabel* newError() const { return m_newError; }
    StrengthRow* strengthRow() const { return m_strength; }
    SecretField* confirmField() const { return m_confirm; }
    QLabel* confirmError() const { return m_confirmError; }

    static QString parseAuthError(const QString& failure, const AppLocalizations& l10n);

private:
    void refresh() override;
    void handleSubmit();

    SecretField* m_current;
    QLabel* m_currentError;
    SecretField* m_new;
    QLabel* m_newError;
    StrengthRow* m_strength;
    SecretField* m_confirm;
    QLabel* m_confirmError;
};

// Change the sign-in address: the password and the new address, then the code sent there.
class ChangeEmailForm : public AccountForm {
    Q_OBJECT
public:
    ChangeEmailForm(AccountRequests requests, std::function<void()> onSuccess, QWidget* parent = nullptr);
    ~ChangeEmailForm() override;

    SecretField* passwordField() const { return m_password; }
    QLabel* passwordError() const { return m_passwordError; }
    QLineEdit* emailField() const { return m_email; }
    QLabel* emailError() const { return m_emailError; }
    QLabel* notice() const { return m_notice; }
    CodeField* codeField() const { return m_code; }
    QLabel* codeError() const { return m_codeError; }
    bool codeSent() const { return m_codeSent; }
    bool isButtonEnabled() const;

    static QString parseEmailError(const QString& failure, const AppLocalizations& l10n);

private:
    void refresh() override;
    void handleSubmit();

    bool m_codeSent = false;
    SecretField* m_password;
    QLabel* m_passwordError;
    QLineEdit* m_email;
    QLabel* m_emailError;
    QLabel* m_notice;
    QWidget* m_codeBlock;
    CodeField* m_code;
    QLabel* m_codeError;
};

// Delete the account: the acknowledgement, the password, then the code e-mailed to the user.
class DeleteAccountForm : public AccountForm {
    Q_OBJECT
public:
    DeleteAccountForm(AccountRequests requests, std::function<void()> onDeleted, QWidget* parent = nullptr);
    ~DeleteAccountForm() override;

    QCheckBox* acknowledgeBox() const { return m_acknowledge; }
    SecretField* passwordField() const { return m_password; }
    QLabel* passwordError() const { return m_passwordError; }
    QLabel* notice() const { return m_notice; }
    CodeField* codeField() const { return m_code; }
    QLabel* codeError() const { return m_codeError; }
    bool codeSent() const { return m_codeSent; }
    bool isButtonEnabled() const;

    static QString mapAuthError(const QString& failure, const AppLocalizations& l10n);

private:
    void refresh() override;
    void handleSubmit();

    bool m_codeSent = false;
    QCheckBox* m_acknowledge;
    SecretField* m_password;
    QLabel* m_passwordError;
    QLabel* m_notice;
    QWidget* m_codeBlock;
    CodeField* m_code;
    QLabel* m_codeError;
};

// The account section of the profile dialog: three collapsible rows (password, e-mail,
// deletion), all collapsed at first. A form exists only while its row is open; closing the
// row drops what was typed. A password or e-mail change calls `rebuild`; a deletion closes
// the dialog the section is in and signs out.
class AccountManagementSection : public QWidget {
    Q_OBJECT
public:
    enum Row { passwordRow, emailRow, deleteRow };

    AccountManagementSection(AccountRequests requests, std::function<void()> rebuild, QWidget* parent = nullptr);

    QToolButton* header(Row row) const { return m_headers[row]; }
    // The form of an open row, or none.
    QWidget* form(Row row) const { return m_forms[row]; }
    void setExpanded(Row row, bool open);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* makeForm(Row row);

    AccountRequests m_requests;
    std::function<void()> m_rebuild;
    QToolButton* m_headers[3] = {};
    QWidget* m_slots[3] = {};
    QPointer<QWidget> m_forms[3];
};

// The section as the profile dialog builds it (_buildAccountManagementSection).
AccountManagementSection* buildAccountManagementSection(AccountRequests requests, std::function<void()> rebuild);
