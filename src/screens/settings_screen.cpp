#include "screens/settings_screen.h"

SettingsScreen::SettingsScreen(QString languageKey, ThemeMode themeMode,
                               std::function<void(ThemeMode)> onThemeChanged,
                               std::function<void(AppLocale, QString languageKey)> onLocaleChanged, QWidget* parent)
    : QWidget(parent),
      m_languageKey(std::move(languageKey)),
      m_themeMode(themeMode),
      m_onThemeChanged(std::move(onThemeChanged)),
      m_onLocaleChanged(std::move(onLocaleChanged)) {
    setObjectName(QStringLiteral("settingsScreen"));
}
