/*
 * Reads a locale from a setting value or from the process environment and hands its codes back in
 * current form. The two static readers only split text and store the pieces as they came;
 * deprecated codes are replaced on each read through the getters, which toString uses as well.
 * Neither reader sets a script.
 */
#include "l10n/app_locale.h"

#include <QStringList>

#include <utility>

namespace {

QString canonical(const QString& code, std::initializer_list<std::pair<const char16_t*, const char16_t*>> map) {
    for (const auto& [deprecated, current] : map) {
        if (code == QStringView(deprecated)) return QString::fromUtf16(current);
    }
    return code;
}

// "de_AT.UTF-8@euro" -> language "de", country "AT".
AppLocale fromPosixName(const QString& name) {
    QString base = name;
    // Both marks are searched for on their own, so "de@euro" without a codeset still becomes "de".
    for (const QChar end : {u'.', u'@'}) {
        const qsizetype cut = base.indexOf(end);
        if (cut >= 0) base.truncate(cut);
    }
    const qsizetype sep = base.indexOf(u'_');
    if (sep < 0) return AppLocale(base);
    return AppLocale(base.left(sep), base.mid(sep + 1));
}

}  // namespace

AppLocale::AppLocale(QString languageCode, QString countryCode, QString scriptCode)
    : m_language(std::move(languageCode)), m_country(std::move(countryCode)), m_script(std::move(scriptCode)) {}

AppLocale AppLocale::fromSetting(const QString& value) {
    const qsizetype sep = value.indexOf(u'_');
    if (sep < 0) return AppLocale(value);
    return AppLocale(value.left(sep), value.mid(sep + 1));
}

AppLocale AppLocale::system() {
    // LANGUAGE may hold a list: "de:en" gives "de". An unset variable or an empty first entry
    // falls through to the variables below.
    const QString language = qEnvironmentVariable("LANGUAGE").section(u':', 0, 0);
    if (!language.isEmpty()) return fromPosixName(language);
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(variable);
        if (!value.isEmpty()) return fromPosixName(value);
    }
    return AppLocale(QStringLiteral("C"));
}

QString AppLocale::languageCode() const {
    return canonical(m_language, {{u"in", u"id"}, {u"iw", u"he"}, {u"ji", u"yi"}, {u"jw", u"jv"}, {u"mo", u"ro"}});
}

QString AppLocale::countryCode() const {
    return canonical(m_country,
                     {{u"BU", u"MM"}, {u"DD", u"DE"}, {u"FX", u"FR"}, {u"TP", u"TL"}, {u"YD", u"YE"}, {u"ZR", u"CD"}});
}

QString AppLocale::toString() const {
    QStringList parts{languageCode()};
    if (!m_script.isEmpty()) parts << m_script;
    // Read through the getter, so the country "DD" is written as "DE".
    const QString country = countryCode();
    if (!country.isEmpty()) parts << country;
    return parts.join(u'_');
}
