/*
 * Judges addresses, passwords and codes by form alone; the password verdict and the strength
 * rating share the same small tests, so changing one test moves both.
 */
#include "utils/auth_rules.h"

#include <QRegularExpression>

namespace {

// Both ends of the range count, and empty text gives false.
bool containsAny(const QString& text, QChar from, QChar to) {
    for (const QChar c : text) {
        if (c >= from && c <= to) return true;
    }
    return false;
}

}  // namespace

namespace AuthRules {

bool isEmailValid(const QString& email) {
    // Wider than one label after "@": sub-domains, hyphens and "+" tags are real addresses.
    static const QRegularExpression pattern(
        QStringLiteral(R"(\A[A-Za-z0-9_.+\-]+@[A-Za-z0-9_\-]+(\.[A-Za-z0-9_\-]+)+\z)"));
    // Trimming serves this test only; the caller's string keeps its blanks.
    return pattern.match(email.trimmed()).hasMatch();
}

// Counts UTF-16 units, so a character outside the basic plane counts as two.
bool hasPasswordLength(const QString& password) { return password.size() >= 8; }
bool hasPasswordUpper(const QString& password) { return containsAny(password, u'A', u'Z'); }
bool hasPasswordLower(const QString& password) { return containsAny(password, u'a', u'z'); }
bool hasPasswordDigit(const QString& password) { return containsAny(password, u'0', u'9'); }

bool isPasswordValid(const QString& password) {
    return hasPasswordLength(password) && hasPasswordUpper(password) && hasPasswordLower(password) &&
           hasPasswordDigit(password);
}

PasswordStrength passwordStrength(const QString& password) {
    const int classes = int(hasPasswordUpper(password)) + int(hasPasswordLower(password)) + int(hasPasswordDigit(password));
    // "Abc1" has all three classes yet is weak for its length; "abcdefg1" has two and goes on to
    // medium.
    if (!hasPasswordLength(password) || classes < 2) return PasswordStrength::weak;
    return classes == 3 ? PasswordStrength::strong : PasswordStrength::medium;
}

bool isCodeComplete(const QString& code) { return code.size() == kCodeLength; }

}  // namespace AuthRules
