#pragma once

#include <QString>
#include <QWidget>

#include <functional>

#include "l10n/app_locale.h"
#include "widgets/theme_mode.h"

class QAbstractButton;

// The Settings section. So far a page with the integrations row, holding what the
// application shell hands it.
class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    // languageKey: "auto", a language code, or language and country joined by "_".
    SettingsScreen(QString languageKey, ThemeMode themeMode, std::function<void(ThemeMode)> onThemeChanged,
                   std::function<void(AppLocale, QString languageKey)> onLocaleChanged, QWidget* parent = nullptr);

    const QString& languageKey() const { return m_languageKey; }
    ThemeMode themeMode() const { return m_themeMode; }
    QAbstractButton* integrationsTile() const { return m_integrationsTile; }

private:
    QAbstractButton* _buildSettingTile(const QString& icon, const QString& title, const QString& subtitle,
                                       std::function<void()> onTap);

    QString m_languageKey;
    ThemeMode m_themeMode;
    std::function<void(ThemeMode)> m_onThemeChanged;
    std::function<void(AppLocale, QString)> m_onLocaleChanged;
    QAbstractButton* m_integrationsTile = nullptr;
};
