#pragma once

#include <QString>

// How hard a new password is to guess, by its length and its kinds of characters.
enum class PasswordStrength { weak, medium, strong };

// The input rules of the sign-in dialog and the account forms. Letters are ASCII and
// case-sensitive throughout.
namespace AuthRules {

// A one-time code has exactly this many characters.
inline constexpr int kCodeLength = 6;

// The trimmed address has one "@" with a local part of letters, digits and "_.+-" before it and
// dot-separated labels of letters, digits, "_" and "-" after it, at least two of them.
bool isEmailValid(const QString& email);

bool hasPasswordLength(const QString& password);
bool hasPasswordUpper(const QString& password);
bool hasPasswordLower(const QString& password);
bool hasPasswordDigit(const QString& password);
// At least 8 characters with a capital, a small letter and a digit, as typed.
bool isPasswordValid(const QString& password);

// weak: fewer than 8 characters or fewer than two of capitals, small letters and digits;
// medium: 8 or more with exactly two; strong: 8 or more with all three.
PasswordStrength passwordStrength(const QString& password);

// Exactly kCodeLength characters, as given (callers trim where their form says so).
bool isCodeComplete(const QString& code);

}  // namespace AuthRules
