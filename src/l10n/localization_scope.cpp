/*
 * Holds the catalogue in use and keeps Qt's translator in step with it. A new setting is resolved
 * and stored, Qt's translations follow, and only then is the change announced, so slots that call
 * AppLocalizations::of() already get the new texts.
 */
#include "l10n/localization_scope.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

LocalizationScope& LocalizationScope::instance() {
    // Never destroyed: windows may still read it while the program shuts down.
    static LocalizationScope* const scope = new LocalizationScope;
    return *scope;
}

// m_setting is declared before m_localizations, so it is set by the time resolve reads it.
LocalizationScope::LocalizationScope()
    : m_setting(QStringLiteral("auto")), m_localizations(resolve(m_setting)) {
    installQtTranslations();
}

AppLocalizations LocalizationScope::resolve(const QString& setting) {
    const AppLocale locale = setting == u"auto" ? AppLocale::system() : AppLocale::fromSetting(setting);
    // Asked first because load throws for a language without texts.
    if (AppLocalizations::delegate.isSupported(locale)) return AppLocalizations::delegate.load(locale);
    return AppLocalizations::delegate.load(AppLocale(QStringLiteral("en")));
}

void LocalizationScope::setLocaleSetting(const QString& value) {
    m_setting = value;
    AppLocalizations next = resolve(value);
    const bool differs = next.localeName() != m_localizations.localeName();
    m_localizations = std::move(next);
    // Not tied to `differs`: if no application object existed at construction, the recorded locale
    // is still empty, and setting the same locale again installs the translations without emitting
    // `changed`.
    if (m_qtTranslationsLocale != m_localizations.localeName()) installQtTranslations();
    if (differs) emit changed();
}

void LocalizationScope::installQtTranslations() {
    if (!QCoreApplication::instance()) return;
    if (m_qtTranslator) {
        QCoreApplication::removeTranslator(m_qtTranslator);
        delete m_qtTranslator;
        m_qtTranslator = nullptr;
    }
    // Recorded even if loading fails below, so setLocaleSetting does not retry until the locale
    // changes.
    m_qtTranslationsLocale = m_localizations.localeName();
    auto* translator = new QTranslator(this);
    // Qt ships no texts for some of our languages (Bengali, Hindi, ...); they keep Qt's English.
    if (translator->load(QLocale(m_qtTranslationsLocale), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
        m_qtTranslator = translator;
    } else {
        delete translator;
    }
}

AppLocalizations AppLocalizations::of() {
    return LocalizationScope::instance().localizations();
}
