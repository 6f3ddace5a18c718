#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "utils/auth_rules.h"

class QLabel;
class QToolButton;
class ProgressIndicator;

// The input pieces shared by the sign-in dialog and the account forms.

// A password field: masked, shown in clear only while its eye button is held down (releasing,
// leaving the button or losing focus masks it again), never copied or cut, and marked as
// sensitive for input methods.
class SecretField : public QLineEdit {
    Q_OBJECT
public:
    explicit SecretField(QWidget* parent = nullptr);

    QToolButton* eyeButton() const { return m_eye; }
    bool revealed() const { return echoMode() == QLineEdit::Normal; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void setRevealed(bool on);
    void paintEye();

    QToolButton* m_eye;
};

// A field for an e-mailed code: at most six characters, a digit keyboard hint, and at its end
// the count "n/6", green once six are entered.
class CodeField : public QLineEdit {
    Q_OBJECT
public:
    explicit CodeField(QWidget* parent = nullptr);

    QLabel* counter() const { return m_counter; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void showCount();

    QLabel* m_counter;
};

// The strength of a new password: a thin bar filled a third (red), two thirds (orange) or
// whole (green) and the strength's name beside it in the same colour.
class StrengthRow : public QWidget {
    Q_OBJECT
public:
    explicit StrengthRow(QWidget* parent = nullptr);

    void setStrength(PasswordStrength strength);
    PasswordStrength strength() const { return m_strength; }
    QLabel* label() const { return m_label; }
    static QColor colorOf(PasswordStrength strength);

protected:
    void changeEvent(QEvent* event) override;

private:
    void showStrength();

    class Bar;
    Bar* m_bar;
    QLabel* m_label;
    PasswordStrength m_strength = PasswordStrength::weak;
};

// A full-width button that shows a small spinner while its request runs: before the label,
// or in its place.
class BusyButton : public QPushButton {
    Q_OBJECT
public:
    explicit BusyButton(QWidget* parent = nullptr);

    // The label shown while not busy.
    void setLabel(const QString& label);
    QString label() const { return m_label; }
    void setBusy(bool busy, bool spinnerOnly);
    // Red with white text, for an action that cannot be undone.
    void setDanger(bool danger);
    bool busy() const { return m_busy; }
    ProgressIndicator* spinner() const { return m_spinner; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void placeSpinner();
    void applyStyle();

    QString m_label;
    bool m_busy = false;
    bool m_spinnerOnly = false;
    bool m_danger = false;
    ProgressIndicator* m_spinner;
};

// An e-mail address field, named "emailField".
QLineEdit* emailInput(QWidget* parent = nullptr);
// A caption above a field, in the field's own text colour.
QLabel* fieldCaption(const QString& text, QWidget* parent = nullptr);
// Names a field after its caption for assistive technology; a password field's eye with it.
void nameField(QWidget* field, const QString& caption);
// A small red line under a field, hidden until given a text.
QLabel* fieldError(QWidget* parent = nullptr);
// Shows `text` in the error line, or hides it when `show` is false.
void setFieldError(QLabel* line, const QString& text, bool show);
// Text colours that read on the dialog's surface.
QColor authErrorColor();
QColor authSuccessColor();
