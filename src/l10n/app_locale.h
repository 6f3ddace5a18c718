#pragma once

#include <QString>

// A locale as language, script and country codes, exactly as given: unlike QLocale it
// never fills in a guessed country or script, because "zh" alone must stay simplified
// Chinese while only "zh" with the country "TW" selects traditional characters.
class AppLocale {
public:
    AppLocale() = default;
    explicit AppLocale(QString languageCode, QString countryCode = {}, QString scriptCode = {});

    // The value of the `locale` setting other than "auto": "zh_TW" is split at the first
    // "_" into language and country, anything else is a language code alone.
    static AppLocale fromSetting(const QString& value);

    // The system's current locale, read the way the C library picks the language of
    // messages: the first entry of LANGUAGE, else LC_ALL, LC_MESSAGES, LANG. Codeset and
    // modifier ("de_AT.UTF-8@euro") are dropped; nothing set means "C".
    static AppLocale system();

    // Codes with deprecated subtags replaced by their current ones ("in" -> "id").
    QString languageCode() const;
    QString countryCode() const;
    QString scriptCode() const { return m_script; }

    // Language, script and country joined by "_" ("zh_Hant_TW", "fa_IR", "de").
    QString toString() const;

private:
    QString m_language;
    QString m_country;
    QString m_script;
};
