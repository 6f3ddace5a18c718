#include <gtest/gtest.h>

#include "utils/auth_rules.h"

TEST(AuthRules, EmailAddresses) {
    const std::pair<const char*, bool> cases[] = {
        // One label, one dot, one label; dots, dashes and underscores before "@".
        {"ann@example.org", true},
        {"ann.lee_2-x@example.org", true},
        {"  ann@example.org\t", true},
        // Real addresses a single-label domain rule would refuse.
        {"a+b@x.org", true},
        {"a@mail.example.org", true},
        {"a@my-firm.com", true},
        {"A.B@Sub.Example.CO.uk", true},
        // Still refused.
        {"", false},
        {"ann", false},
        {"ann@example", false},
        {"ann@example.", false},
        {"ann@example..org", false},
        {"ann@.example.org", false},
        {"ann@exa mple.org", false},
        {"an n@example.org", false},
        {"ann@bob@example.org", false},
        {"@example.org", false},
        {"ann@example.org\nx@y.z", false},
        {"ann@exämple.org", false},
    };
    for (const auto& [email, valid] : cases) EXPECT_EQ(AuthRules::isEmailValid(QString::fromUtf8(email)), valid) << email;
}

TEST(AuthRules, PasswordValidityAndStrength) {
    struct Case {
        const char* password;
        bool valid;
        PasswordStrength strength;
    };
    const Case cases[] = {
        {"", false, PasswordStrength::weak},
        {"Abcde12", false, PasswordStrength::weak},        // 7 characters, all three kinds
        {"abcdefgh", false, PasswordStrength::weak},       // one kind
        {"12345678", false, PasswordStrength::weak},
        {"Abcdefgh", false, PasswordStrength::medium},     // no digit
        {"abcdefg1", false, PasswordStrength::medium},     // no capital
        {"ABCDEFG1", false, PasswordStrength::medium},     // no small letter
        {"Abcdefg1", true, PasswordStrength::strong},
        {" Abcdef1 ", true, PasswordStrength::strong},     // as typed: blanks count
        {"ÄÖÜäöüß1", false, PasswordStrength::weak},       // only ASCII letters count
        {"Pässwört1", true, PasswordStrength::strong},
    };
    for (const Case& c : cases) {
        const QString password = QString::fromUtf8(c.password);
        EXPECT_EQ(AuthRules::isPasswordValid(password), c.valid) << c.password;
        EXPECT_EQ(AuthRules::passwordStrength(password), c.strength) << c.password;
    }
}

TEST(AuthRules, CodeCompleteness) {
    EXPECT_TRUE(AuthRules::isCodeComplete(QStringLiteral("123456")));
    EXPECT_TRUE(AuthRules::isCodeComplete(QStringLiteral("abc 12")));  // any six characters
    EXPECT_FALSE(AuthRules::isCodeComplete(QStringLiteral("12345")));
    EXPECT_FALSE(AuthRules::isCodeComplete(QStringLiteral("1234567")));
    // Forms that trim first accept a code with blanks around it; as typed it is too long.
    EXPECT_TRUE(AuthRules::isCodeComplete(QStringLiteral(" 123456 ").trimmed()));
    EXPECT_TRUE(AuthRules::isCodeComplete(QStringLiteral(" 12345")));  // six as typed
    EXPECT_FALSE(AuthRules::isCodeComplete(QStringLiteral(" 12345").trimmed()));
}
