#pragma once

#include <QList>
#include <QString>
#include <QStringView>
#include <QVariant>

#include <initializer_list>
#include <memory>

#include "l10n/app_locale.h"
#include "l10n/l10n_keys.h"

struct L10nTable;
class AppLocalizationsDelegate;

namespace l10n {

// Text forms of the parameters a message takes.
QString intText(qint64 value);          // decimal digits, "-" when negative, no grouping
QString doubleText(double value);       // shortest text that reads back the same: "1.5", "2.0", "0.25"
QString objectText(const QVariant& value);  // a text as is, a number as above

// One parameter of a message: the placeholder's name and its text form.
struct Arg {
    QStringView name;
    QString value;
};

}  // namespace l10n

// The texts of one locale: one member per message key, so that a misspelt key does not
// compile. The texts are tables loaded once per locale from the data files under
// src/l10n/data; an instance is a cheap handle to one of them and may be copied freely.
// The key "delete" is `delete_()`, since the plain name is a C++ keyword.
class AppLocalizations {
public:
#include "l10n/app_localizations_members.inc"

    // The locale's text of a key; methods give their template with the placeholders.
    QString text(L10nKey key) const;

    // The template of `key` with every "{name}" of `args` replaced by its value, in one
    // pass from left to right: a value is never scanned again, so a value holding
    // "{count}" or "%1" stays as it is. A brace that names no argument is kept.
    QString format(L10nKey key, std::initializer_list<l10n::Arg> args) const;

    // The locale the texts belong to: "de", "zh", "zh_TW", ...
    QString localeName() const;

    // The catalogue the user interface shows now (see LocalizationScope).
    static AppLocalizations of();

    // bn, de, en, es, fr, hi, id, it, ja, ko, nl, pl, pt, ru, tr, vi, zh, zh_TW.
    static QList<AppLocale> supportedLocales();

    static const AppLocalizationsDelegate delegate;

private:
    friend AppLocalizations lookupAppLocalizations(const AppLocale& locale);
    explicit AppLocalizations(std::shared_ptr<const L10nTable> table);

    std::shared_ptr<const L10nTable> m_table;
};

// The catalogue for a locale: "zh" with the country "TW" gives traditional Chinese, any
// other locale the first supported language equal to its canonical language code.
// Throws ArgumentError for a language without texts.
AppLocalizations lookupAppLocalizations(const AppLocale& locale);

class AppLocalizationsDelegate {
public:
    // True when the canonical language code has texts; country and script play no part.
    bool isSupported(const AppLocale& locale) const;
    // The catalogue for the locale, at once (see lookupAppLocalizations).
    AppLocalizations load(const AppLocale& locale) const;
};
